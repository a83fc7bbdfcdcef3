/*
 * Looks up the log path once per process, then opens, appends and closes for each call.
 */
#include "stubs/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

void stub_record(const char* name) {
  static const char* path = getenv("ZUM_TEST_CALL_LOG");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[128];
  // Keeps at most 126 characters, which leaves room for the newline.
  size_t n = strnlen(name, sizeof line - 2);
  memcpy(line, name, n);
  line[n++] = '\n';
  ssize_t w = write(fd, line, n);
  (void)w;
  close(fd);
}
