#!/usr/bin/env python3
"""scripts/clang_syntax.py against small trees: a normal build's
compile_commands.json written here and a clang build that ninja makes, with
clang on PATH replaced by a wrapper that logs each parse before it runs."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "clang_syntax.py")
CLANG = shutil.which("clang")
NINJA = shutil.which("ninja")

WRAPPER = """#!/bin/sh
printf '%s\\n' "$*" >> "{log}"
exec "{real}" "$@"
"""


class Tree:
    """Sources, a normal build that is only described and a clang build of some programs."""

    def __init__(self, root):
        self.root = root
        self.src = os.path.join(root, "src")
        self.build = os.path.join(root, "build")
        self.clang_build = os.path.join(root, "build-clang")
        self.bin = os.path.join(root, "bin")
        self.log = os.path.join(root, "parses.log")
        for d in (self.src, self.build, self.clang_build, self.bin):
            os.makedirs(d)
        for name in ("clang", "clang++"):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(WRAPPER.format(log=self.log, real=shutil.which(name) or CLANG))
            os.chmod(path, 0o755)
        self.entries = []
        self.edges = []

    def write(self, name, text):
        path = os.path.join(self.src, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def object(self, program, source):
        return f"CMakeFiles/{program}.dir/{source}.o"

    def program(self, name, source, *flags, in_clang_build=False, folder=None):
        """One program's compile of a source, in the build or a folder of it; the clang build
        makes it too when asked."""
        obj = self.object(name, source)
        path = os.path.join(self.src, source)
        directory = os.path.join(self.build, folder) if folder else self.build
        os.makedirs(directory, exist_ok=True)
        self.entries.append({"directory": directory, "file": path,
                             "command": " ".join(["/usr/bin/cc", *flags, "-o", obj, "-c", path])})
        if in_clang_build:
            self.edges.append(f"build {obj}: cc {path}\n  flags = {' '.join(flags)}\n")

    def make(self):
        with open(os.path.join(self.build, "compile_commands.json"), "w") as f:
            json.dump(self.entries, f)
        with open(os.path.join(self.clang_build, "build.ninja"), "w") as f:
            f.write(f"rule cc\n  command = {CLANG} $flags -MD -MF $out.d -c $in -o $out\n"
                    "  depfile = $out.d\n  deps = gcc\n")
            f.writelines(self.edges)
        subprocess.run([NINJA, "-C", self.clang_build], check=True, capture_output=True)

    def clang_object(self, program, source):
        return os.path.join(self.clang_build, self.object(program, source))

    def newer_than(self, path, program, source):
        """Gives a file a time after the clang build's object (no waiting on the clock)."""
        t = os.stat(self.clang_object(program, source)).st_mtime_ns + 10**9
        os.utime(path, ns=(t, t))

    def run(self, *args, cpus=None):
        """The script's exit code, its output and the parses as (source, its -D flags)."""
        if os.path.exists(self.log):
            os.remove(self.log)
        env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"])
        r = subprocess.run([sys.executable, SCRIPT, "--build", self.build, "--clang-build",
                            self.clang_build, *args], env=env, capture_output=True, text=True,
                           preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        parses = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                for line in f:
                    words = line.split()
                    source = next(os.path.basename(w) for w in words if w.startswith(self.src))
                    parses.append((source, tuple(w for w in words if w.startswith("-D"))))
        return r.returncode, r.stdout + r.stderr, sorted(parses)


@unittest.skipUnless(CLANG and NINJA, "needs clang and ninja")
class ClangSyntax(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="clang_syntax_test.")
        self.addCleanup(shutil.rmtree, self.dir)

    def tree(self, name="t"):
        return Tree(os.path.join(self.dir, name))

    def test_each_set_of_flags_a_source_is_built_with_is_parsed_once(self):
        t = self.tree()
        t.write("shared.c", "int shared(void) { return 1; }\n"
                            "#ifdef VARIANT_OK\nint extra(void) { return 2; }\n#endif\n"
                            "#ifdef VARIANT_BAD\n"
                            "int broken(void) { return not_declared_anywhere; }\n#endif\n")
        t.program("plain", "shared.c", "-O2", in_clang_build=True)
        # The same meaning as a set clang compiled, or as one parsed already:
        # output, dependency file, debug information and warnings aside.
        t.program("plain_again", "shared.c", "-O2")
        t.program("ok", "shared.c", "-DVARIANT_OK", "-O2")
        t.program("ok_again", "shared.c", "-DVARIANT_OK", "-O2", "-g", "-Wall", "-MD", "-MT", "x.o",
                  "-MF", "x.o.d")
        t.program("bad", "shared.c", "-DVARIANT_BAD", "-O2")
        t.make()
        code, out, parses = t.run("--jobs", "1")
        self.assertEqual(parses, [("shared.c", ("-DVARIANT_BAD",)),
                                  ("shared.c", ("-DVARIANT_OK",))], out)
        self.assertEqual(code, 1, out)
        self.assertRegex(out, r"refused \S*shared\.c \(bad\)")
        self.assertIn("not_declared_anywhere", out)
        self.assertIn(" 1 refused", out)

    def test_what_a_set_of_flags_means_includes_its_folder_and_preprocessor_flags(self):
        # main.c is built in folder one with -Iinc; a second program builds it again.
        cases = [
            # (what differs, the second program's folder and flags, parses, refused)
            ("warnings and debug information", "one", ("-Iinc", "-Wall", "-g"), 1, False),
            ("a define passed through -Wp,", "one", ("-Iinc", "-Wp,-DVARIANT_BAD"), 2, True),
            ("the folder a relative -I is taken from", "two", ("-Iinc",), 2, True),
        ]
        for i, (what, folder, flags, parses, refused) in enumerate(cases):
            with self.subTest(what):
                t = self.tree(str(i))
                t.write("main.c", '#include "config.h"\n#ifdef VARIANT_BAD\n'
                                  "int broken(void) { return not_declared_anywhere; }\n#endif\n"
                                  "int main(void) { return CONFIG; }\n")
                broken = "#define CONFIG 0\nint clash(void); char clash(void);\n"
                for name, text in [("one", "#define CONFIG 0\n"), ("two", broken)]:
                    os.makedirs(os.path.join(t.build, name, "inc"))
                    with open(os.path.join(t.build, name, "inc", "config.h"), "w") as f:
                        f.write(text)
                t.program("first", "main.c", "-Iinc", folder="one")
                t.program("second", "main.c", *flags, folder=folder)
                t.make()
                code, out, got = t.run("--jobs", "1")
                self.assertEqual(len(got), parses, out)
                self.assertEqual(code, 1 if refused else 0, out)
                if refused:
                    self.assertRegex(out, r"refused \S*main\.c \(second\)")

    def test_a_change_since_the_clang_build_compiled_a_source_has_it_parsed(self):
        # main.c reads outer.h, which reads inner.h; the clang build made main.
        cases = [
            # (what changes after the clang build, parsed, refused)
            ("nothing", None, False, False),
            ("the source", "main.c", True, False),
            ("its header", "outer.h", True, True),
            ("a header its header reads", "inner.h", True, True),
            ("the record of what it read", ".ninja_deps", True, False),
            # The object made again where ninja kept no record: what it read then is
            # unknown (ninja calls the old record stale).
            ("the object, made again unrecorded", "object", True, True),
        ]
        for i, (what, changed, parsed, refused) in enumerate(cases):
            with self.subTest(what):
                t = self.tree(str(i))
                t.write("main.c", '#include "outer.h"\nint main(void) { return OUTER; }\n')
                t.write("outer.h", '#include "inner.h"\n#define OUTER INNER\n')
                t.write("inner.h", "#define INNER 0\n")
                t.program("main", "main.c", "-O2", in_clang_build=True)
                t.make()
                if changed == ".ninja_deps":
                    os.remove(os.path.join(t.clang_build, changed))
                elif changed == "object":
                    t.write("main.c", '#include "other.h"\nint main(void) { return 0; }\n')
                    other = t.write("other.h", "int clash(void); char clash(void);\n")
                    for path in (os.path.join(t.src, "main.c"), other):
                        t.newer_than(path, "main", "main.c")
                    later = os.stat(other).st_mtime_ns + 10**9
                    os.utime(t.clang_object("main", "main.c"), ns=(later, later))
                elif changed:
                    path = os.path.join(t.src, changed)
                    if changed.endswith(".h"):
                        with open(path, "a") as f:
                            f.write("int clash(void); char clash(void);\n")
                    t.newer_than(path, "main", "main.c")
                code, out, parses = t.run("--jobs", "1")
                self.assertEqual(parses, [("main.c", ())] if parsed else [], out)
                self.assertEqual(code, 1 if refused else 0, out)

    def test_jobs_follow_the_cores_the_process_may_use(self):
        usable = sorted(os.sched_getaffinity(0))
        if len(usable) < 2 or (os.cpu_count() or 1) <= 2:
            self.skipTest("needs more than 2 cores, 2 of them usable")
        t = self.tree()
        t.write("one.c", "int one(void) { return 1; }\n")
        t.program("one", "one.c")
        t.make()
        for args, jobs in [((), 2), (("--jobs", "3"), 3)]:
            with self.subTest(args=args):
                code, out, parses = t.run(*args, cpus=set(usable[:2]))
                self.assertEqual(code, 0, out)
                self.assertEqual(re.search(r"on (\d+) cores", out).group(1), str(jobs), out)


if __name__ == "__main__":
    unittest.main()
