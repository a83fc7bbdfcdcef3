#!/usr/bin/env python3
"""clang's check of every source that no clang build compiled.

    scripts/clang_syntax.py [--build DIR] [--clang-build DIR] [--jobs N]

The normal build (gcc, build/ or $QM_BUILD_DIR) compiles every source; CI's
clang build (build-asan/) compiles only the programs CI runs there. clang
parses, with -fsyntax-only, each source of the normal build's
compile_commands.json under each set of flags programs build it with (once a
set: flags that name outputs, dependency files, debug information or warnings
aside), unless the clang build compiled it for a program with that set after
the source and every header ninja recorded it reading last changed. A source clang
refuses fails the check, with the programs and clang's errors printed. The
parses run on every core the process may use. The system headers most of
them include (the standard library, GoogleTest, Google Benchmark) are parsed
once per set of flags into a precompiled header, which takes about half of
the work off each source.
"""

import argparse
import collections
import concurrent.futures
import functools
import json
import os
import re
import shlex
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Headers a precompiled header may hold: guarded system headers whose meaning
# no macro of ours changes. One goes in when a quarter of its group's sources
# include it themselves.
PCH_CANDIDATES = [
    "gtest/gtest.h", "gmock/gmock.h", "benchmark/benchmark.h", "algorithm", "array", "atomic",
    "chrono", "cmath", "condition_variable", "cstdint", "cstdio", "cstdlib", "cstring",
    "filesystem", "fstream", "functional", "map", "memory", "mutex", "random", "set", "sstream",
    "string", "thread", "unordered_map", "utility", "vector",
]
INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)
# A source that defines or undefines a macro before its last system include
# may change what a header means: it gets no precompiled header.
MACRO_BEFORE = re.compile(r'^\s*#\s*(define|undef)\b', re.M)


# Flags whose value is the next argument.
PAIRED = {"-o", "-MF", "-MT", "-MQ", "-I", "-D", "-U", "-include", "-imacros", "-isystem",
          "-iquote", "-idirafter", "-isysroot", "-x", "-Xclang", "-target", "--param"}
# What only names the compile's output and its dependency file.
OUTPUT = {"-o", "-c", "-MD", "-MMD", "-MP", "-MF", "-MT", "-MQ"}
# Program names in CMake's object paths.
PROGRAM = re.compile(r"CMakeFiles/([^/]+)\.dir/")
# A record of `ninja -t deps`: an object, then what its compile read, indented.
DEPS_HEAD = re.compile(r"^(\S.*): #deps \d+, deps mtime \d+ \((VALID|STALE)\)$")


def arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def source_of(entry):
    return os.path.normpath(os.path.join(entry["directory"], entry["file"]))


def no_meaning(flag):
    """Flags that change no declaration clang sees under -w: debug information,
    warnings (but -Wp, passes flags to the preprocessor) and how errors look."""
    return (flag.startswith("-g") or (flag.startswith("-W") and not flag.startswith("-Wp,"))
            or flag.startswith("-fdiagnostics-") or flag.endswith("color-diagnostics"))


def clang_command(entry):
    """The entry's compile as clang's syntax check, the key of what it means (a
    source under the same key is parsed once), the key of its group for the
    precompiled header, and its defines."""
    args = arguments(entry)
    cxx = args[0].endswith("++")
    compiler = "clang++" if cxx else "clang"
    units, i = [], 1
    while i < len(args):
        n = 2 if args[i] in PAIRED and i + 1 < len(args) else 1
        units.append(tuple(args[i:i + n]))
        i += n
    source = source_of(entry)
    out, meaning, group, defines = [], [], [], []
    for u in units:
        if u[0] in OUTPUT:
            continue
        out += u
        if len(u) == 1 and os.path.normpath(os.path.join(entry["directory"], u[0])) == source:
            continue
        if not no_meaning(u[0]):
            meaning.append(u)
        if u[0].startswith("-D"):
            defines.append("".join(u))
        elif not u[0].startswith("-I") and u[0] != "-isystem":
            group += u
    return ([compiler, *out, "-fsyntax-only", "-w"],
            (compiler, entry["directory"], source, tuple(meaning)),
            (compiler, tuple(group)), defines)


def output_of(entry):
    if "output" in entry:
        return entry["output"]
    args = arguments(entry)
    return args[args.index("-o") + 1] if "-o" in args[:-1] else None


def program_of(entry):
    output = output_of(entry) or ""
    m = PROGRAM.search(output)
    return m.group(1) if m else output


def clang_build_reads(clang_build):
    """What each object of the clang build read as ninja recorded it (the
    source and every header), by the object's path; None without a record."""
    try:
        r = subprocess.run(["ninja", "-C", clang_build, "-t", "deps"], capture_output=True,
                           text=True)
    except OSError:
        return None
    if r.returncode != 0:
        return None
    reads, current = {}, None
    for line in r.stdout.splitlines():
        head = DEPS_HEAD.match(line)
        if head:
            # STALE: the object changed after the record, which may be out of date.
            current = None
            if head.group(2) == "VALID":
                current = reads.setdefault(os.path.normpath(os.path.join(clang_build,
                                                                         head.group(1))), [])
        elif line.startswith("    ") and current is not None:
            current.append(os.path.normpath(os.path.join(clang_build, line[4:])))
    return reads


@functools.lru_cache(maxsize=None)
def mtime(path):
    return os.stat(path).st_mtime_ns


def compiled_by_clang(entry, build, clang_build, reads):
    """Whether the clang build made this program's object after the source and
    every header it read last changed."""
    output = output_of(entry)
    if not clang_build or reads is None or not output:
        return False
    obj = os.path.normpath(os.path.join(clang_build, os.path.relpath(entry["directory"], build),
                                        output))
    read = reads.get(obj)
    if read is None:
        return False
    try:
        made = mtime(obj)
        return all(mtime(f) <= made for f in [source_of(entry), *read])
    except OSError:
        return False


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def system_includes(path):
    try:
        with open(path, errors="replace") as f:
            text = f.read()
    except OSError:
        return set(), False
    found = list(INCLUDE.finditer(text))
    if not found:
        return set(), False
    safe = not MACRO_BEFORE.search(text, 0, found[-1].start())
    return {m.group(1) for m in found}, safe


def make_pch(key, members, pch_dir, index):
    """A precompiled header for one group, or None when it is not worth one."""
    compiler, flags = key
    if compiler != "clang++" or len(members) < 8:
        return None
    counts = collections.Counter()
    for m in members:
        counts.update(m["includes"] & set(PCH_CANDIDATES))
    headers = [h for h in PCH_CANDIDATES if counts[h] * 4 >= len(members)]
    if not headers:
        return None
    # The defines every member has; a member's own come after the header.
    common = set(members[0]["defines"])
    for m in members[1:]:
        common &= set(m["defines"])
    header = os.path.join(pch_dir, f"prefix{index}.h")
    with open(header, "w") as f:
        f.writelines(f"#include <{h}>\n" for h in headers)
    pch = header + ".pch"
    cmd = [compiler, *flags, *sorted(common), "-w", "-x", "c++-header", header, "-o", pch]
    if subprocess.run(cmd, capture_output=True).returncode != 0:
        return None
    return pch


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, os.environ.get("QM_BUILD_DIR", "build")))
    parser.add_argument("--clang-build", default=os.path.join(ROOT, "build-asan"))
    parser.add_argument("--jobs", type=int, default=usable_cores())
    parser.add_argument("--no-pch", action="store_true", help="parse every header in every source")
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    clang_build = os.path.abspath(opts.clang_build)
    if not os.path.isdir(clang_build):
        clang_build = None
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)

    start = time.monotonic()
    reads = clang_build_reads(clang_build) if clang_build else None
    if clang_build and reads is None:
        print(f"clang: ninja has no record of what {os.path.relpath(clang_build, ROOT)} compiled "
              "read: every compile is parsed", file=sys.stderr)
    # Each meaning of a source is parsed once, unless the clang build compiled
    # it for some program since the source and its headers last changed.
    todo, by_meaning, covered = [], {}, set()
    scanned = {}
    for e in entries:
        cmd, meaning, group, defines = clang_command(e)
        if compiled_by_clang(e, build, clang_build, reads):
            covered.add(meaning)
        if meaning in by_meaning:
            by_meaning[meaning]["programs"].append(program_of(e))
            continue
        source = source_of(e)
        if source not in scanned:
            scanned[source] = system_includes(source)
        includes, safe = scanned[source]
        by_meaning[meaning] = {"entry": e, "cmd": cmd, "group": group, "defines": defines,
                               "includes": includes, "safe": safe, "programs": [program_of(e)]}
        todo.append(meaning)
    todo = [by_meaning[m] for m in todo if m not in covered]
    groups = collections.defaultdict(list)
    for t in todo:
        if t["safe"] and not opts.no_pch:
            groups[t["group"]].append(t)
    pch_dir = os.path.join(build, "clang_syntax")
    os.makedirs(pch_dir, exist_ok=True)

    with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
        keys = list(groups)
        pchs = dict(zip(keys, pool.map(lambda i: make_pch(keys[i], groups[keys[i]], pch_dir, i),
                                       range(len(keys)))))

        def check(t):
            cmd = list(t["cmd"])
            pch = pchs.get(t["group"]) if t["safe"] else None
            if pch:
                cmd[1:1] = ["-include-pch", pch]
            r = subprocess.run(cmd, cwd=t["entry"]["directory"], capture_output=True, text=True)
            return t, r

        results = list(pool.map(check, todo))

    refused = [(t, r) for t, r in results if r.returncode != 0]
    for t, r in refused:
        print(f"clang: refused {os.path.relpath(source_of(t['entry']), ROOT)} "
              f"({', '.join(t['programs'])})", file=sys.stderr)
        sys.stderr.write(r.stderr)
    cpu = os.times()
    sources = len({source_of(t["entry"]) for t in todo})
    print(f"clang: {len(todo)} parses of {sources} sources, {len(entries)} compiles (the rest "
          f"compiled by {os.path.relpath(clang_build, ROOT) if clang_build else 'no clang build'} "
          f"since they last changed, or as another), "
          f"{len(refused)} refused, in {time.monotonic() - start:.0f} s on {opts.jobs} cores "
          f"({cpu.children_user + cpu.children_system:.0f} s of processor time)")
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
