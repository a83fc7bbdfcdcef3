// Shared by the module and run-loop tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "hle/hle.h"
#include "runtime/module_internal.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"

inline std::string test_module(const char* name) {
  return std::string(QM_BUILD_DIR "/test_modules/") + name + ".so";
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A name for a file not yet made, in a folder of the test's own.
inline std::string temp_path(const char* name) {
  return qmtest::make_temp_dir("module") + "/" + name;
}

// Loads a module with stderr captured; returns the load's result.
inline int load_quietly(const std::string& path, const uint8_t* digest = nullptr,
                        std::string* err = nullptr) {
  testing::internal::CaptureStderr();
  int r = native_load_module(path.c_str(), digest);
  std::string text = testing::internal::GetCapturedStderr();
  if (err) *err = text;
  return r;
}
