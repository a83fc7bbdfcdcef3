// The patch target's input, shared with its seeds: the file's kind, the
// code's size and room, then the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace qmfuzz {

enum : uint8_t { kPatchIps = 0, kPatchBps = 1, kPatchCodeBin = 2, kPatchExefsBps = 3 };
constexpr uint32_t kPatchCodeMax = 8192;

struct PatchInput {
  uint8_t kind = 0;
  uint32_t code_size = 0, room = 0;
  std::vector<uint8_t> file;
};

inline PatchInput read_patch_input(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  PatchInput p;
  p.kind = in.take<uint8_t>() & 3;
  p.code_size = in.take<uint16_t>() % kPatchCodeMax;
  p.room = in.take<uint16_t>() % kPatchCodeMax;
  size_t n;
  const uint8_t* file = in.bytes(in.left(), &n);
  p.file.assign(file, file + n);
  return p;
}

inline std::vector<uint8_t> patch_input_bytes(const PatchInput& p) {
  std::vector<uint8_t> out = {p.kind, uint8_t(p.code_size), uint8_t(p.code_size >> 8),
                              uint8_t(p.room), uint8_t(p.room >> 8)};
  out.insert(out.end(), p.file.begin(), p.file.end());
  return out;
}

// The game's code the patches apply to: the same bytes for every size.
inline std::vector<uint8_t> patch_input_code(uint32_t size) {
  std::vector<uint8_t> code(size);
  for (uint32_t i = 0; i < size; ++i) code[i] = uint8_t(i * 7 + (i >> 8) * 13 + 3);
  return code;
}

inline const char* patch_file_name(uint8_t kind) {
  switch (kind) {
    case kPatchIps:
      return "code.ips";
    case kPatchBps:
      return "code.bps";
    case kPatchCodeBin:
      return "code.bin";
    default:
      return "exefs/code.bps";
  }
}

}  // namespace qmfuzz
