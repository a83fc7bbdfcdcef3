// Folder entries straight from getdents64, in batches that start small: a
// scan that stops at its first match (is this folder a pack?) then reads a
// handful of entries instead of the 32 KiB batch readdir asks for, which on a
// folder of thousands of textures costs more than the rest of a listing.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "mods/mods_internal.h"

namespace {

constexpr size_t kFirstBatch = 1024;

// The kernel's record: a fixed head, then the NUL-terminated name.
struct KernelDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

}  // namespace

FolderReader::FolderReader(const std::string& path)
    : fd_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      error_(fd_ < 0 ? errno : 0),
      batch_(kFirstBatch) {}

FolderReader::~FolderReader() {
  if (fd_ >= 0) close(fd_);
}

bool FolderReader::Next(const char** name, unsigned char* type) {
  for (;;) {
    if (pos_ >= len_) {
      if (fd_ < 0 || done_) return false;
      ssize_t got;
      do {
        got = getdents64(fd_, buf_, batch_);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        if (got < 0) error_ = errno;
        done_ = true;
        return false;
      }
      pos_ = 0;
      len_ = size_t(got);
      if (batch_ < sizeof buf_) batch_ *= 2;
    }
    const KernelDirent* d = reinterpret_cast<const KernelDirent*>(buf_ + pos_);
    pos_ += d->reclen;
    if (!strcmp(d->name, ".") || !strcmp(d->name, "..")) continue;
    *name = d->name;
    *type = d->type;
    return true;
  }
}
