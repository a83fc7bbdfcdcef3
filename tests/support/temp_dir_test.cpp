// The tests' temporary folders seen from outside: this program runs its own
// child tests with a temporary folder of their own, some made to fail, and
// looks at what is left there and what was printed.
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace {

// Made before any test runs: the program's.
const std::string kGlobal = qmtest::make_temp_dir("global");

void fail_if_chosen(const char* name) {
  const char* chosen = getenv("QM_TEST_FAIL");
  if (chosen && strcmp(chosen, name) == 0) ADD_FAILURE() << "failing on purpose";
}

// Made by the first test that asks, read by the next.
const std::string& shared_folder() {
  static const std::string folder = [] {
    const qmtest::ProgramFolders shared;
    const std::string made = qmtest::make_temp_dir("shared");
    qmtest::write_file(made + "/cached", "cached");
    return made;
  }();
  return folder;
}

TEST(TempDirChild, DISABLED_MakesAFolderAndRunsAChild) {
  const std::string dir = qmtest::make_temp_dir("own");
  qmtest::write_file(dir + "/file", "own");
  qmtest::ChildCommand c;
  c.args = {"/bin/sh", "-c", "echo child > \"$TMPDIR/left\""};
  EXPECT_EQ(qmtest::run_child(c).exit_code, 0);
  shared_folder();
  fail_if_chosen("own");
}

TEST(TempDirChild, DISABLED_ReadsTheCacheOfAnEarlierTest) {
  EXPECT_EQ(qmtest::read_file(shared_folder() + "/cached"), "cached");
  fail_if_chosen("cache");
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "own" of "qm_own_AbC123".
std::string tag_of(const std::string& name) { return name.substr(3, name.rfind('_') - 3); }

TEST(TempDir, PassingTestsLeaveNothingAndAFailureKeepsWhatItNeeds) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* fail;
    std::vector<std::string> kept;  // the tags of the folders left, sorted
  } cases[] = {
      {"all pass", {}, "", {}},
      // The program's folders stay with any failure: a failing test may have
      // read them.
      {"the maker fails", {}, "own", {"global", "own", "shared", "tmp"}},
      {"the reader fails", {}, "cache", {"global", "shared"}},
      {"the tests listed only", {"--gtest_list_tests"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tmp = qmtest::make_temp_dir("watched");
    qmtest::ChildCommand cmd;
    cmd.args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                "--gtest_filter=TempDirChild.*"};
    cmd.args.insert(cmd.args.end(), c.args.begin(), c.args.end());
    cmd.env = {{"TMPDIR", tmp}, {"QM_TEST_FAIL", c.fail}};
    const qmtest::ChildResult r = qmtest::run_child(cmd);
    EXPECT_EQ(r.exit_code, *c.fail ? 1 : 0) << r.output;

    std::vector<std::string> kept;
    for (const std::string& name : entries(tmp)) {
      kept.push_back(tag_of(name));
      EXPECT_NE(r.output.find("is kept, " + tmp + "/" + name + "\n"), std::string::npos)
          << name << "\n"
          << r.output;
    }
    EXPECT_EQ(kept, c.kept) << r.output;
    for (const std::string& name : entries(tmp)) {
      if (tag_of(name) == "own") {
        EXPECT_EQ(qmtest::read_file(tmp + "/" + name + "/file"), "own");
      } else if (tag_of(name) == "tmp") {
        // The shell's TMPDIR was a folder of its own, made beside the child test's.
        EXPECT_EQ(qmtest::read_file(tmp + "/" + name + "/left"), "child\n");
      }
    }
  }
}

}  // namespace
