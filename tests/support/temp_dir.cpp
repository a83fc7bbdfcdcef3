#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace qmtest {

namespace {

// The folders not yet settled: the running test's until it ends, the
// program's until it ends.
struct Folders {
  std::mutex lock;
  pid_t pid = getpid();  // a forked child's copy is not its own to settle
  std::vector<std::string> test;
  std::vector<std::string> program;
  int for_program = 0;  // ProgramFolders alive
  bool failed = false;  // a test of the program failed
};

Folders& folders();

// Removes each folder of the list when its owner passed; keeps it and prints
// where it is when it failed.
void settle(std::vector<std::string> Folders::*list, bool passed, const char* whose) {
  Folders& f = folders();
  std::vector<std::string> taken;
  {
    std::lock_guard<std::mutex> hold(f.lock);
    if (getpid() != f.pid) return;
    taken.swap(f.*list);
    f.failed |= !passed;
  }
  for (const std::string& path : taken) {
    if (passed) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    } else {
      printf("%s failed: its folder is kept, %s\n", whose, path.c_str());
    }
  }
  fflush(stdout);
}

class Settler : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    settle(&Folders::test, !info.result()->Failed(), "the test");
  }
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    settle(&Folders::program, unit.Passed() && !folders().failed, "a test of the program");
  }
};

Folders& folders() {
  // Never destroyed: the last settling runs at exit.
  static Folders* f = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Settler);
    // A process that ends without the program's end (one that only lists its
    // tests, a death test's child) removes what it made, unless a test failed.
    atexit([] {
      bool failed;
      {
        std::lock_guard<std::mutex> hold(folders().lock);
        failed = folders().failed;
      }
      settle(&Folders::test, !failed, "a test");
      settle(&Folders::program, !failed, "a test");
    });
    return new Folders;
  }();
  return *f;
}

}  // namespace

std::string make_temp_dir(const char* tag) {
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/qm_" + tag + "_XXXXXX";
  if (!mkdtemp(path.data())) return "";
  Folders& f = folders();
  const bool in_test = ::testing::UnitTest::GetInstance()->current_test_info() != nullptr;
  std::lock_guard<std::mutex> hold(f.lock);
  (in_test && !f.for_program ? f.test : f.program).push_back(path);
  return path;
}

std::string make_program_temp_dir(const char* tag) {
  const ProgramFolders program;
  return make_temp_dir(tag);
}

ProgramFolders::ProgramFolders() {
  std::lock_guard<std::mutex> hold(folders().lock);
  ++folders().for_program;
}

ProgramFolders::~ProgramFolders() {
  std::lock_guard<std::mutex> hold(folders().lock);
  --folders().for_program;
}

}  // namespace qmtest
