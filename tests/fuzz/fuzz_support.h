// What the fuzz targets share: a scratch folder, stderr capture, property
// checks that end the run, the fenced guest space and a reader of inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qmfuzz {

// A folder of this process for the files a target writes (in memory when
// /dev/shm exists), removed at exit.
const std::string& scratch_dir();
std::string scratch_file(const std::string& name);
bool write_file(const std::string& path, const void* data, size_t size);
// The whole file; empty when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

// Collects what the code under test writes to stderr meanwhile.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Ends the capture; the text written since it began.
  std::string take();

 private:
  int saved_ = -1;
};

// A property that must hold did not: the message goes to the fuzzer's report
// and the run ends as a crash.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define QM_FUZZ_CHECK(cond, ...)      \
  do {                                \
    if (!(cond)) ::qmfuzz::fail(__VA_ARGS__); \
  } while (0)

// The guest space, with inaccessible address space right below and above it
// where the system leaves it free: a host access that leaves the guest space
// by a small or a 32-bit-sized step faults instead of touching other memory.
void reserve_fenced_guest_memory();
// Brings the whole guest space back to zeros for the next run. Pages most
// runs write are kept mapped and cleared by hand (a page fault and a drop
// cost tens of microseconds each); every other page is dropped, which costs
// nothing where nothing was written.
void keep_guest_pages(uint32_t address, uint32_t size);
void clear_guest_memory();

// Reads an input from the front; past its end every value is zero.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  template <class T>
  T take() {
    T v{};
    size_t n = left_ < sizeof v ? left_ : sizeof v;
    memcpy(&v, p_, n);
    p_ += n;
    left_ -= n;
    return v;
  }
  // Up to n bytes, fewer at the end.
  const uint8_t* bytes(size_t n, size_t* got) {
    *got = left_ < n ? left_ : n;
    const uint8_t* at = p_;
    p_ += *got;
    left_ -= *got;
    return at;
  }
  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

}  // namespace qmfuzz
