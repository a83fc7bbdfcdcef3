// Reads of the layered RomFS image: the head from memory, file data from the
// game's RomFS, a host file (one kept open) or memory, zeros in the padding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "runtime/runtime.h"

namespace {

// Published once at boot, before any guest thread reads; replaced only by tests.
std::atomic<LayeredFS*> g_current{nullptr};

// Per thread: whether a game read failed inside the current LayeredFSRead,
// and why the thread's last game read failed.
thread_local bool t_read_failed = false;
thread_local char t_read_reason[256] = "";

// A file that vanished or broke after the build is read many times over:
// the first five failures are told, then every 100th.
void CannotRead(LayeredFS::FileNode* f) {
  const uint32_t n = ++f->read_failures;
  if (n < 5) {
    fprintf(stderr, "qm: cannot read %s\n", f->disk_path.c_str());
  } else if (n == 5) {
    fprintf(stderr, "qm: cannot read %s (5 failed reads: from here on every 100th is written)\n",
            f->disk_path.c_str());
  } else if (n % 100 == 0) {
    fprintf(stderr, "qm: cannot read %s (failed read %u)\n", f->disk_path.c_str(), n);
  }
}

// Only regular files, opened without waiting: a mod's file may have been
// replaced by a FIFO since the build.
int OpenRegular(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool LayeredFS::ReadGameRomFS(uint64_t offset, uint64_t size, void* dst) {
  if (size > l3_size_ || offset > l3_size_ - size) {
    snprintf(t_read_reason, sizeof t_read_reason, "past the game's own RomFS");
    return false;
  }
  if (dump_read(dump_, l3_offset_ + offset, dst, size_t(size)) != 0) {
    snprintf(t_read_reason, sizeof t_read_reason, "%s", dump_last_error());
    return false;
  }
  return true;
}

void LayeredFS::ReadDiskFile(FileNode* f, uint64_t at, uint64_t n, uint8_t* dst) {
  if (cached_path_ != f->disk_path) {
    if (cached_fd_ >= 0) close(cached_fd_);
    cached_fd_ = OpenRegular(f->disk_path);
    cached_path_ = f->disk_path;  // a failed open is remembered too
    ++disk_opens_;
  }
  uint64_t done = 0;
  while (cached_fd_ >= 0 && done < n) {
    const ssize_t got = pread(cached_fd_, dst + done, size_t(n - done), off_t(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += uint64_t(got);
  }
  if (done < n) {
    memset(dst, 0, size_t(n));
    CannotRead(f);
  }
}

uint64_t LayeredFS::Read(uint64_t offset, uint64_t size, void* dst) {
  std::lock_guard<std::mutex> hold(read_mutex_);
  const uint64_t head = head_.size(), total = Size();
  if (offset >= total || size == 0) return 0;  // dst may be null for nothing
  const uint64_t count = std::min(size, total - offset);
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint64_t done = 0;
  if (offset < head) {
    done = std::min(count, head - offset);
    memcpy(out, head_.data() + offset, size_t(done));
  }
  uint64_t c = offset + done - head;  // position in the data region
  auto it = std::upper_bound(offset_map_.begin(), offset_map_.end(), c,
                             [](uint64_t v, const auto& e) { return v < e.first; });
  if (it != offset_map_.begin()) --it;
  while (done < count && it != offset_map_.end()) {
    const uint64_t e = it->first, want = count - done;
    FileNode* f = it->second;
    if (c < e) {
      const uint64_t zeros = std::min(e - c, want);
      memset(out + done, 0, size_t(zeros));
      done += zeros;
      c += zeros;
      continue;
    }
    const uint64_t k = c - e, padded = (f->size + 15) & ~uint64_t(15);
    const uint64_t n = k < f->size ? std::min(f->size - k, want) : 0;
    const uint64_t span = k < padded ? std::min(padded - k, want) : 0;
    uint8_t* to = out + done;
    switch (f->source) {
      case SourceKind::Game: {
        uint64_t at = f->game_offset + k;
        if (at < f->game_offset) at = UINT64_MAX;
        if (n && !ReadGameRomFS(at, n, to)) {
          // Zeros rather than whatever the game's buffer held before.
          memset(to, 0, size_t(n));
          t_read_failed = true;
        }
        break;
      }
      case SourceKind::DiskFile:
        if (n) ReadDiskFile(f, k, n, to);
        break;
      case SourceKind::Memory:
        if (n) memcpy(to, f->memory.data() + k, size_t(n));  // an empty file has no data()
        break;
      case SourceKind::Removed:
        memset(to, 0, size_t(n));
        break;
    }
    memset(to + n, 0, size_t(span - n));
    done += span;
    c += span;
    ++it;
  }
  memset(out + done, 0, size_t(count - done));
  return count;
}

// ---------------------------------------------------------------------------
// The current image
// ---------------------------------------------------------------------------
LayeredFS* CurrentLayeredFS() { return g_current.load(std::memory_order_acquire); }

int BuildLayeredFSFrom(const std::vector<std::string>& roots, const char* dump_path,
                       uint64_t l3_offset, uint64_t l3_size) {
  std::unique_ptr<LayeredFS> fs;
  const int rc = LayeredFS::Build(roots, dump_path, l3_offset, l3_size, &fs);
  if (fs) delete g_current.exchange(fs.release(), std::memory_order_acq_rel);
  return rc;
}

// The image stays until the process ends: guest threads may still read
// while the process exits, and the system closes its files.
int BuildLayeredFS(const char* dump_path, uint64_t l3_offset, uint64_t l3_size) {
  return BuildLayeredFSFrom(ActiveGameModPaths(), dump_path, l3_offset, l3_size);
}

void DropLayeredFS() { delete g_current.exchange(nullptr, std::memory_order_acq_rel); }

bool LayeredFSActive() { return CurrentLayeredFS() != nullptr; }

uint64_t LayeredFSSize() {
  LayeredFS* fs = CurrentLayeredFS();
  return fs ? fs->Size() : 0;
}

uint64_t LayeredFSRead(uint64_t offset, uint64_t size, void* dst) {
  LayeredFS* fs = CurrentLayeredFS();
  if (!fs) return 0;
  t_read_failed = false;
  const uint64_t count = fs->Read(offset, size, dst);
  if (t_read_failed) ReportRomFSReadFailure(offset, size, t_read_reason);
  return count;
}

const char* RomFSReadFailureReason() { return t_read_reason; }

uint64_t RomFSImageSize() {
  LayeredFS* fs = CurrentLayeredFS();
  return fs ? fs->Size() : native_game_dump ? native_romfs_size : 0;
}

bool ReadRomFS(uint64_t offset, uint64_t size, void* dst) {
  if (LayeredFS* fs = CurrentLayeredFS()) {
    const bool failed_before = t_read_failed;
    t_read_failed = false;
    const bool ok = fs->Read(offset, size, dst) == size && !t_read_failed;
    t_read_failed = failed_before;
    return ok;
  }
  if (!native_game_dump || size > native_romfs_size || offset > native_romfs_size - size)
    return false;
  return dump_read(native_game_dump, native_romfs_offset + offset, dst, size_t(size)) == 0;
}
