// Sends stderr to /dev/null for as long as it lives: benchmarks set up and
// run code that prints a line per call.
#pragma once

#include <unistd.h>

#include <cstdio>

namespace qmbench {

struct QuietStderr {
  int saved = dup(2);
  QuietStderr() {
    FILE* null = fopen("/dev/null", "w");
    if (null) {
      dup2(fileno(null), 2);
      fclose(null);
    }
  }
  ~QuietStderr() {
    dup2(saved, 2);
    close(saved);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

}  // namespace qmbench
