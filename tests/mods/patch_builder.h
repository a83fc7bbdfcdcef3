// Writers of IPS and BPS patches for tests and benchmarks: each record or
// action is given by hand, so a test can make any patch, valid or not.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline uint32_t crc32_of(const Bytes& b, size_t n) { return uint32_t(crc32_z(0, b.data(), n)); }
inline uint32_t crc32_of(const Bytes& b) { return crc32_of(b, b.size()); }

class IpsWriter {
 public:
  IpsWriter& record(uint32_t offset, const Bytes& b) {
    put_be(offset, 3);
    put_be(uint32_t(b.size()), 2);
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  IpsWriter& run(uint32_t offset, uint16_t length, uint8_t value) {
    put_be(offset, 3);
    put_be(0, 2);
    put_be(length, 2);
    bytes_.push_back(value);
    return *this;
  }
  // With the "EOF" end marker.
  Bytes finish() const {
    Bytes out = bytes_;
    out.insert(out.end(), {'E', 'O', 'F'});
    return out;
  }
  // Without it: the records run to the patch's end.
  const Bytes& unterminated() const { return bytes_; }

 private:
  void put_be(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bytes_.push_back(uint8_t(v >> (8 * i)));
  }
  Bytes bytes_ = bytes_of("PATCH");
};

inline void put_bps_number(Bytes& out, uint64_t v) {
  for (;;) {
    uint8_t x = v & 0x7F;
    v >>= 7;
    if (v == 0) {
      out.push_back(0x80 | x);
      return;
    }
    out.push_back(x);
    --v;
  }
}

class BpsWriter {
 public:
  enum Kind { kSourceRead = 0, kTargetRead = 1, kSourceCopy = 2, kTargetCopy = 3 };

  BpsWriter(uint64_t source_size, uint64_t target_size, uint64_t metadata_size = 0)
      : source_size_(source_size) {
    bytes_ = bytes_of("BPS1");
    put_bps_number(bytes_, source_size);
    put_bps_number(bytes_, target_size);
    put_bps_number(bytes_, metadata_size);
  }
  // Also carries out every action, byte by byte, on a model of the output
  // (the data being the source itself), so that finish_modelled() can give
  // the patch its real checksums.
  BpsWriter(const Bytes& source, uint64_t target_size) : BpsWriter(source.size(), target_size) {
    modelled_ = true;
    source_ = source;
    if (target_size > source.size()) source_.resize(target_size);
    output_.assign(source_.size(), 0);
    target_size_ = target_size;
  }
  BpsWriter& source_read(uint64_t length) {
    model(source_.data() + position_, length);
    return command(kSourceRead, length);
  }
  BpsWriter& target_read(const Bytes& b) {
    model(b.data(), b.size());
    command(kTargetRead, b.size());
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // Copies from an absolute position of the source or of the output.
  BpsWriter& source_copy(int64_t from, uint64_t length) {
    return relative(kSourceCopy, length, from - source_rel_);
  }
  BpsWriter& target_copy(int64_t from, uint64_t length) {
    return relative(kTargetCopy, length, from - target_rel_);
  }
  // A copy whose offset moves by delta from where the last one left it.
  BpsWriter& relative(Kind kind, uint64_t length, int64_t delta) {
    command(kind, length);
    put_bps_number(bytes_, delta < 0 ? uint64_t(-delta) << 1 | 1 : uint64_t(delta) << 1);
    int64_t& rel = kind == kSourceCopy ? source_rel_ : target_rel_;
    rel += delta;
    if (modelled_ && kind == kSourceCopy) model(source_.data() + rel, length);
    if (modelled_ && kind == kTargetCopy) {
      for (uint64_t k = 0; k < length; ++k) output_[position_ + k] = output_[rel + k];
      position_ += length;
    }
    rel += int64_t(length);
    return *this;
  }
  Bytes finish_modelled() const { return finish(source_, source_size_, output_, target_size_); }
  const Bytes& modelled_output() const { return output_; }
  Bytes finish(uint32_t source_crc, uint32_t target_crc) const {
    Bytes out = bytes_;
    for (uint32_t v : {source_crc, target_crc, 0u}) {
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    }
    return out;
  }
  // With the checksums of the source's and target's first sizes' bytes.
  Bytes finish(const Bytes& source, size_t source_size, const Bytes& target,
               size_t target_size) const {
    return finish(crc32_of(source, source_size), crc32_of(target, target_size));
  }
  Bytes finish(const Bytes& source, const Bytes& target) const {
    return finish(source, source.size(), target, target.size());
  }

 private:
  BpsWriter& command(Kind kind, uint64_t length) {
    put_bps_number(bytes_, (length - 1) << 2 | kind);
    return *this;
  }
  void model(const uint8_t* from, uint64_t length) {
    if (!modelled_) return;
    std::copy(from, from + length, output_.begin() + position_);
    position_ += length;
  }
  Bytes bytes_;
  int64_t source_rel_ = 0, target_rel_ = 0;
  uint64_t source_size_;
  bool modelled_ = false;
  Bytes source_, output_;
  uint64_t target_size_ = 0, position_ = 0;
};

}  // namespace qmtest
