// The GPU cache target's stand-in device, the OpenGL identity its files
// carry, and the sealing of a file's records, shared with its seeds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/pica_cache_seal.h"
#include "render/pica_gl_internal.h"

namespace qmfuzz {

constexpr uint32_t kCacheVendor = 0x10DE, kCacheDevice = 0x2484;
constexpr uint8_t kCacheUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// 256 bytes, zeros after the text.
inline constexpr char kCacheGlIdentity[256] = "fuzz|0000000000000000|(z)|vendor|renderer|4.6";

// Builds a cache file from a body whose records carry no seals: each record
// is sealed as the saver seals it, so that damage inside a record's fields
// reaches the reader past its seal check. Records are delimited as the reader
// delimits them; a short last one is sealed as it is.
class CacheSealer {
 public:
  CacheSealer(const uint8_t* body, size_t size, const void* head, size_t head_size)
      : in_(body), left_(size) {
    const uint8_t* h = static_cast<const uint8_t*>(head);
    out_.assign(h, h + head_size);
  }

  // zum_shaders.bin: the body is the three header words, the shader records
  // (key, size, SPIR-V) and the pipeline records (kind, shader key, key).
  std::vector<uint8_t> shaders() && {
    uint32_t header[3] = {};
    const bool whole = left_ >= sizeof header;
    if (whole) memcpy(header, in_, sizeof header);
    copy(sizeof header);
    if (!whole) return std::move(out_);
    for (uint32_t i = 0; i < header[1] && left_ >= 12; ++i) record(12 + size_t(word(8)));
    for (uint32_t i = 0; i < header[2] && left_ > 0; ++i) record(12 + size_t(header[0]));
    copy(left_);
    return std::move(out_);
  }

  // zum_gl_programs.bin: the body is the translation count and records
  // (key, length, text), then the program count and records (fixed fields,
  // binary).
  std::vector<uint8_t> gl_programs() && {
    constexpr size_t kFixed = 4 + 8 + 8 + 4 + 4 + 4 * PICA_GL_WORDS + 4 + 4;
    uint32_t count = word(0);
    copy(4);
    for (uint32_t i = 0; i < count && left_ >= 12; ++i) record(12 + size_t(word(8)));
    count = word(0);
    copy(4);
    for (uint32_t i = 0; i < count && left_ >= kFixed; ++i) record(kFixed + size_t(word(kFixed - 4)));
    copy(left_);
    return std::move(out_);
  }

 private:
  // The word at `at` bytes ahead, or 0 past the end.
  uint32_t word(size_t at) const {
    uint32_t v = 0;
    if (left_ >= at + 4) memcpy(&v, in_ + at, 4);
    return v;
  }
  void copy(size_t n) {
    n = std::min(n, left_);
    out_.insert(out_.end(), in_, in_ + n);
    in_ += n;
    left_ -= n;
  }
  // n in size_t: a length near 2^32 would wrap to a record of no bytes, and
  // a count of them would seal nothing forever.
  void record(size_t n) {
    const size_t from = out_.size();
    copy(n);
    pica_seal_record(out_, from);
  }

  const uint8_t* in_;
  size_t left_;
  std::vector<uint8_t> out_;
};

}  // namespace qmfuzz
