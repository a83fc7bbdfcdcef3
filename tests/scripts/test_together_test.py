#!/usr/bin/env python3
"""cmake/test_together.py against a small tree: which test sources may share
a program and a translation unit, and how they are grouped."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "cmake", "test_together.py")

CLEAN = """#include <gtest/gtest.h>
#include "tests/x/helper.h"
namespace {{
int twice(int v) {{ return v * 2; }}
const int kLimit = 4;
}}  // namespace
TEST({suite}, Doubles) {{ EXPECT_EQ(twice(kLimit), 8); }}
"""

# Each of these, anywhere at file scope of a test or of a tests/ header it
# includes, runs when the program loads and would reach every test of a
# shared program.
ALONE = {
    "setenv": 'static const int g_on = (setenv("QM_TRACE", "1", 1), 0);\n',
    "invoked lambda": "static const bool g_held = [] { return true; }();\n",
    "object made by a call": 'struct Dir { explicit Dir(const char*); };\nstatic Dir g_dir("x");\n',
    "initialiser that calls": "static const int g_n = compute();\n",
    "own main": "int main() { return 0; }\n",
    "C function": 'extern "C" const char* __tsan_default_options() { return ""; }\n',
    "named namespace": "namespace stand_in { int f() { return 1; } }\n",
}


class Tree:
    def __init__(self, root):
        self.root = root
        self.dir = os.path.join(root, "tests", "x")
        os.makedirs(self.dir)
        self.write("helper.h", "#pragma once\ninline int helper() { return 1; }\n")
        os.makedirs(os.path.join(root, "lib"))
        with open(os.path.join(root, "lib", "api.h"), "w") as f:
            f.write("#pragma once\nint library_call(int v);\n")

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def source(self, name, suite, extra=""):
        return self.write(name, CLEAN.format(suite=suite) + extra)

    def choose(self, sources, per=8):
        out = subprocess.run([sys.executable, SCRIPT, "--root", self.root, "--per", str(per)] + sources,
                             capture_output=True, text=True, check=True).stdout
        alone, groups = {}, []
        for line in out.splitlines():
            kind, *rest = line.split("|")
            if kind == "alone":
                alone[os.path.basename(rest[0])] = rest[1]
            else:
                groups.append([os.path.basename(p) for p in rest])
        return alone, groups


class TestTogether(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qm_together_")
        self.tree = Tree(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_source_that_sets_the_process_up_as_it_loads_keeps_its_own_program(self):
        for what, code in ALONE.items():
            with self.subTest(what):
                clean = self.tree.source("a_test.cpp", "A")
                odd = self.tree.source("b_test.cpp", "B", code)
                alone, groups = self.tree.choose([clean, odd])
                self.assertIn("b_test.cpp", alone)
                self.assertNotIn("a_test.cpp", alone)
                self.assertEqual(groups, [["a_test.cpp"]])

    def test_a_header_of_the_tests_that_sets_the_process_up_keeps_its_includer_alone(self):
        self.tree.write("hold.h", "#pragma once\nextern bool g_hold;\n"
                                  "[[maybe_unused]] static const bool g_held = (g_hold = true);\n")
        clean = self.tree.source("a_test.cpp", "A")
        holder = self.tree.source("b_test.cpp", "B")
        with open(holder) as f:
            text = f.read()
        with open(holder, "w") as f:
            f.write('#include "tests/x/hold.h"\n' + text)
        alone, _ = self.tree.choose([clean, holder])
        self.assertIn("b_test.cpp", alone)
        self.assertIn("hold.h", alone["b_test.cpp"])

    def test_an_include_after_code_or_a_stand_in_for_a_library_function_keeps_it_alone(self):
        late = self.tree.write("late_test.cpp", "#define QM_FAST 1\n" + CLEAN.format(suite="L"))
        stand_in = self.tree.source("stand_test.cpp", "S", "int library_call(int v) { return v; }\n")
        alone, _ = self.tree.choose([late, stand_in])
        self.assertIn("include after", alone["late_test.cpp"])
        self.assertIn("library_call", alone["stand_test.cpp"])

    def test_clean_sources_share_programs_of_at_most_per_and_never_a_suite_name(self):
        srcs = [self.tree.source("a_test.cpp", "A"), self.tree.source("b_test.cpp", "B"),
                self.tree.source("c_test.cpp", "A"), self.tree.source("d_test.cpp", "D")]
        alone, groups = self.tree.choose(srcs, per=2)
        self.assertEqual(alone, {})
        self.assertEqual(sorted(sum(groups, [])), ["a_test.cpp", "b_test.cpp", "c_test.cpp", "d_test.cpp"])
        for g in groups:
            self.assertLessEqual(len(g), 2)
            self.assertFalse({"a_test.cpp", "c_test.cpp"} <= set(g), g)

    def test_a_source_that_leaves_a_macro_defined_goes_last_and_one_to_a_program(self):
        srcs = [self.tree.source("m1_test.cpp", "M1", "#define FIELD(x) x\n"),
                self.tree.source("m2_test.cpp", "M2", "#define OTHER 2\n"),
                self.tree.source("p_test.cpp", "P"),
                self.tree.source("u_test.cpp", "U", "#define GONE 1\n#undef GONE\n")]
        alone, groups = self.tree.choose(srcs)
        self.assertEqual(alone, {})
        for g in groups:
            leaving = [s for s in g if s in ("m1_test.cpp", "m2_test.cpp")]
            self.assertLessEqual(len(leaving), 1, g)
            if leaving:
                self.assertEqual(g[-1], leaving[0], g)


if __name__ == "__main__":
    unittest.main()
