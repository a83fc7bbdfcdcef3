// The small file functions the mods code shares, and opening a folder on the desktop.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "mods/mods.h"
#include "mods/mods_internal.h"

extern char** environ;

namespace {

constexpr size_t kTextFileLimit = size_t(8) << 20;

// Mods are user-placed: a FIFO or device under a mod's name must never block
// the boot or the menu's scanner thread, so only regular files are opened, and
// without waiting (O_NONBLOCK) in case the path changes between the checks.
int OpenRegularFile(const char* path, struct stat* st) {
  if (stat(path, st) != 0 || !S_ISREG(st->st_mode)) return -1;
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Like read(2) but retried on interruption: the byte count, or -1.
ssize_t ReadSome(int fd, void* dst, size_t size) {
  for (;;) {
    ssize_t got = read(fd, dst, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadFileBytes(const char* path, std::vector<uint8_t>& out, uint64_t max_size) {
  struct stat st;
  int fd = OpenRegularFile(path, &st);
  if (fd < 0) return false;
  uint64_t size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
  if (size > max_size) {
    close(fd);
    return false;
  }
  out.assign(size_t(size), 0);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ReadSome(fd, out.data() + done, out.size() - done);
    if (got <= 0) break;
    done += size_t(got);
  }
  close(fd);
  return done == out.size();
}

std::string ReadTextFile(const std::string& path) {
  std::string text;
  struct stat st;
  int fd = OpenRegularFile(path.c_str(), &st);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    ssize_t got = ReadSome(fd, chunk, sizeof chunk);
    if (got <= 0 || text.size() >= kTextFileLimit) break;
    text.append(chunk, size_t(got));
  }
  close(fd);
  return text;
}

void OpenWithDesktop(const std::string& path) {
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  // xdg-open may outlive the call by seconds (it waits for the file manager on
  // some desktops): a waiter thread reaps it so no zombie is left behind.
  try {
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    waitpid(pid, nullptr, WNOHANG);
  }
}
