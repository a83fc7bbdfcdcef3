/*
 * Gives fuzz targets scratch files, a stderr capture, a way to crash on a broken property, and
 * guest memory that is fenced once and zeroed between inputs. The folder, the capture's file and
 * the list of kept pages are made on first use and shared by the whole process. keep_guest_pages
 * fills that list, and clear_guest_memory walks it, zeroing the kept ranges and dropping the gaps
 * between them.
 */
#include "tests/fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace qmfuzz {
namespace {

// One memory file serves every capture, so captures must not overlap: a second one would truncate
// the first one's text. If it cannot be made, captures do nothing and return empty text.
int capture_fd() {
  static int fd = memfd_create("qm-fuzz-stderr", MFD_CLOEXEC);
  return fd;
}

void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

}  // namespace

const std::string& scratch_dir() {
  static const std::string dir = [] {
    struct stat st;
    const char* tmp = getenv("TMPDIR");
    std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                       : tmp && *tmp                                     ? tmp
                                                                         : "/tmp";
    std::string tmpl = base + "/qm-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      perror("fuzz: no scratch folder");
      abort();
    }
    return tmpl;
  }();
  // Registered after dir is built, so the handler runs before dir is destroyed and can still read
  // the path. abort skips exit handlers, so a crashed run leaves its folder behind.
  static const bool removed_at_exit = atexit(remove_scratch) == 0;
  (void)removed_at_exit;
  return dir;
}

std::string scratch_file(const std::string& name) { return scratch_dir() + "/" + name; }

bool write_file(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = (size == 0 || fwrite(data, 1, size, f) == size);
  // fclose comes first so that the file is closed even after a short write, and a failed flush
  // counts as failure.
  return fclose(f) == 0 && ok;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

StderrCapture::StderrCapture() {
  int fd = capture_fd();
  if (fd < 0) return;
  fflush(stderr);
  // Truncating does not move the file offset; without the seek, new text would land after a hole
  // of zeros.
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) return;
  saved_ = dup(2);
  if (saved_ >= 0) dup2(fd, 2);
}

StderrCapture::~StderrCapture() { take(); }

std::string StderrCapture::take() {
  if (saved_ < 0) return {};
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
  int fd = capture_fd();
  std::string text;
  // Descriptor 2 was a duplicate of fd and shares its offset, so the offset is the length written:
  // 40 bytes of messages leave it at 40.
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (end > 0) {
    text.resize(size_t(end));
    if (pread(fd, text.data(), text.size(), 0) != ssize_t(text.size())) text.clear();
  }
  return text;
}

void fail(const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // The fuzzer may have closed stderr: the sanitizer's report goes where it
  // sends its own.
  __sanitizer_report_error_summary(msg);
  abort();
}

void reserve_fenced_guest_memory() {
  if (native_guest_base) return;
  if (native_reserve_guest_memory() != 0) fail("fuzz: no guest space");
  constexpr uint64_t kBelow = 1ull << 30;
  constexpr uint64_t kGuard = 64 * 1024;  // the reservation's own read-only tail
  auto fence = [](uint8_t* at, uint64_t size) {
    // MAP_FIXED_NOREPLACE refuses a taken range. A kernel that does not know the flag treats the
    // address as a hint and may map elsewhere, hence the munmap.
    void* p = mmap(at, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                   -1, 0);
    if (p != MAP_FAILED && p != at) munmap(p, size);
  };
  fence(native_guest_base - kBelow, kBelow);
  fence(native_guest_base + NATIVE_GUEST_SPACE + kGuard, NATIVE_GUEST_SPACE);
}

namespace {

// Page-aligned [begin, end) ranges, sorted and apart.
std::vector<std::pair<uint64_t, uint64_t>>& kept_ranges() {
  static std::vector<std::pair<uint64_t, uint64_t>> ranges;
  return ranges;
}

}  // namespace

void keep_guest_pages(uint32_t address, uint32_t size) {
  constexpr uint64_t kPage = 4096;
  if (size == 0) return;
  auto& ranges = kept_ranges();
  // Rounds outwards to whole pages in 64 bits, so an end at 2^32 does not wrap: 8 bytes at
  // 0x1FF80FFC keep 0x1FF80000 to 0x1FF82000.
  ranges.emplace_back(address & ~(kPage - 1), (uint64_t(address) + size + kPage - 1) & ~(kPage - 1));
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : ranges) {
    // Touching ranges join as well as overlapping ones; the max keeps the longer end when one
    // range lies inside another.
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges = std::move(merged);
}

void clear_guest_memory() {
  if (!native_guest_base) return;
  uint64_t at = 0;
  for (const auto& [begin, end] : kept_ranges()) {
    // Relies on private anonymous memory, whose dropped pages read as zeros at the next touch.
    if (begin > at) madvise(native_guest_base + at, size_t(begin - at), MADV_DONTNEED);
    memset(native_guest_base + begin, 0, size_t(end - begin));
    at = end;
  }
  if (at < NATIVE_GUEST_SPACE) madvise(native_guest_base + at, size_t(NATIVE_GUEST_SPACE - at), MADV_DONTNEED);
}

}  // namespace qmfuzz
