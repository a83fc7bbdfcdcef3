// Helpers shared by the settings store's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace settings_test {

// A fresh folder of the test's (see qmtest::make_temp_dir).
class TempDir : public qmtest::TempDir {
 public:
  TempDir() : qmtest::TempDir("settings") {}
  std::string File(const std::string& name) const { return file(name); }
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs fn with stderr sent to a file and returns what it printed.
inline std::string CaptureStderr(const std::function<void()>& fn) {
  fflush(stderr);
  const std::string path = qmtest::make_temp_dir("stderr") + "/stderr.txt";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int saved = dup(2);
  dup2(fd, 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  return ReadFile(path);
}

}  // namespace settings_test
