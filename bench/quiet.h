// Benchmarks that start the presenter keep its stderr lines out of their table.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// stderr goes to /dev/null while one lives.
struct Quiet {
  int saved;
  Quiet() {
    fflush(stderr);
    saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~Quiet() {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }
};
