#!/usr/bin/env python3
"""clang's check of every source that no clang build compiled.

    scripts/clang_syntax.py [--build DIR] [--clang-build DIR] [--jobs N]

The normal build (gcc, build/ or $QM_BUILD_DIR) compiles every source; CI's
clang build (build-asan/) compiles only the programs CI runs there. Each
source of the normal build's compile_commands.json that the clang build has
not compiled for any program since it last changed is parsed by clang once,
with the first program's flags and -fsyntax-only, on every core: a source
clang refuses fails the check, with clang's errors printed. The system
headers most of them include (the standard library, GoogleTest, Google
Benchmark) are parsed once per set of flags into a precompiled header, which
takes about half of the work off each source.
"""

import argparse
import collections
import concurrent.futures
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


def arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def clang_command(entry):
    """The entry's compile as clang's syntax check, and its grouping key."""
    args = arguments(entry)
    cxx = args[0].endswith("++")
    out, key, defines = [], [], []
    skip = False
    for i, a in enumerate(args[1:], 1):
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = a == "-o"
            continue
        if a == "-isystem":
            out += [a, args[i + 1]]
            skip = True
            continue
        out.append(a)
        if a.startswith("-D"):
            defines.append(a)
        elif not a.startswith("-I") and a != entry["file"] and not a.endswith(entry["file"]):
            key.append(a)
    compiler = "clang++" if cxx else "clang"
    return [compiler] + out + ["-fsyntax-only", "-w"], (compiler, tuple(key)), defines


def output_of(entry):
    if "output" in entry:
        return entry["output"]
    args = arguments(entry)
    return args[args.index("-o") + 1] if "-o" in args[:-1] else None


def compiled_by_clang(entry, build, clang_build):
    output = output_of(entry)
    if not clang_build or not output:
        return False
    obj = os.path.join(clang_build, os.path.relpath(entry["directory"], build), output)
    try:
        return os.path.getmtime(obj) >= os.path.getmtime(entry["file"])
    except OSError:
        return False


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
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--no-pch", action="store_true", help="parse every header in every source")
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    clang_build = os.path.abspath(opts.clang_build)
    if not os.path.isdir(clang_build):
        clang_build = None
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)

    start = time.monotonic()
    # A source is parsed once: not at all when the clang build compiled it
    # for some program, else with the first program's flags.
    seen = {e["file"] for e in entries if compiled_by_clang(e, build, clang_build)}
    todo = []
    for e in entries:
        if e["file"] in seen:
            continue
        seen.add(e["file"])
        cmd, key, defines = clang_command(e)
        includes, safe = system_includes(e["file"])
        todo.append({"entry": e, "cmd": cmd, "key": key, "defines": defines,
                     "includes": includes, "safe": safe})
    groups = collections.defaultdict(list)
    for t in todo:
        if t["safe"] and not opts.no_pch:
            groups[t["key"]].append(t)
    pch_dir = os.path.join(build, "clang_syntax")
    os.makedirs(pch_dir, exist_ok=True)

    with concurrent.futures.ThreadPoolExecutor(max(1, opts.jobs)) as pool:
        keys = list(groups)
        pchs = dict(zip(keys, pool.map(lambda i: make_pch(keys[i], groups[keys[i]], pch_dir, i),
                                       range(len(keys)))))

        def check(t):
            cmd = list(t["cmd"])
            pch = pchs.get(t["key"]) if t["safe"] else None
            if pch:
                cmd[1:1] = ["-include-pch", pch]
            r = subprocess.run(cmd, cwd=t["entry"]["directory"], capture_output=True, text=True)
            return t, r

        results = list(pool.map(check, todo))

    refused = [(t, r) for t, r in results if r.returncode != 0]
    for t, r in refused:
        print(f"clang: refused {os.path.relpath(t['entry']['file'], ROOT)}", file=sys.stderr)
        sys.stderr.write(r.stderr)
    cpu = os.times()
    print(f"clang: {len(todo)} sources of {len(entries)} compiles parsed (the rest compiled by "
          f"{os.path.relpath(clang_build, ROOT) if clang_build else 'no clang build'}, or parsed once), "
          f"{len(refused)} refused, in {time.monotonic() - start:.0f} s on {opts.jobs} cores "
          f"({cpu.children_user + cpu.children_system:.0f} s of processor time)")
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main())
