// The tests' temporary folders: every test makes its folders here, so that a
// passing run leaves nothing behind and a failing one leaves what it needs.
#pragma once

#include <string>

namespace qmtest {

// A fresh empty folder $TMPDIR/qm_<tag>_XXXXXX (/tmp without TMPDIR). It
// belongs to the test that is running: when that test ends it is removed
// with everything in it if the test passed, else kept and its path printed.
// One made while no test runs (a suite's set-up, a global) belongs to the
// program, as make_program_temp_dir's do. "" when it cannot be made.
std::string make_temp_dir(const char* tag);

// A folder that outlives the test that makes it (a cache that later tests of
// the program read): removed when the program ends if every test passed, else
// kept and its path printed. A program without tests (a benchmark) always
// removes it.
std::string make_program_temp_dir(const char* tag);

// While one lives, every folder made (by make_temp_dir too, as the helpers
// that run a child do) is the program's: for a cached run whose folder later
// tests read.
class ProgramFolders {
 public:
  ProgramFolders();
  ~ProgramFolders();
  ProgramFolders(const ProgramFolders&) = delete;
  ProgramFolders& operator=(const ProgramFolders&) = delete;
};

// A test's folder by name, with the paths inside it. The folder belongs to
// the test (see make_temp_dir), not to this object: it stays until the test
// ends, so a failing test's files are still there to be looked at.
class TempDir {
 public:
  explicit TempDir(const char* tag = "test") : path_(make_temp_dir(tag)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace qmtest
