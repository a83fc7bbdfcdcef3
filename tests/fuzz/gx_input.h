// The GX target's input, shared with its seeds: a block count byte (up to
// four), each block a guest address (u32), a length (u32, up to 128 KiB) and
// its bytes; then GX commands of 32 bytes each (up to eight), as the game
// queues them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "tests/fuzz/fuzz_support.h"

namespace qmfuzz {

constexpr size_t kGxBlocks = 4;
constexpr uint32_t kGxBlockMax = 128 << 10;
constexpr size_t kGxCommands = 8;

struct GxBlock {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
};
struct GxInput {
  std::vector<GxBlock> blocks;
  std::vector<GxCommand> commands;
};

inline GxInput read_gx_input(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  GxInput g;
  const size_t blocks = in.take<uint8_t>() % (kGxBlocks + 1);
  for (size_t i = 0; i < blocks; ++i) {
    GxBlock b;
    b.address = in.take<uint32_t>();
    size_t n;
    const uint8_t* bytes = in.bytes(in.take<uint32_t>() % (kGxBlockMax + 1), &n);
    b.bytes.assign(bytes, bytes + n);
    g.blocks.push_back(std::move(b));
  }
  while (in.left() > 0 && g.commands.size() < kGxCommands) {
    GxCommand c{};
    size_t n;
    const uint8_t* bytes = in.bytes(sizeof c, &n);
    memcpy(&c, bytes, n);
    g.commands.push_back(c);
  }
  return g;
}

inline std::vector<uint8_t> gx_input_bytes(const GxInput& g) {
  std::vector<uint8_t> out = {uint8_t(g.blocks.size())};
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  for (const GxBlock& b : g.blocks) {
    put32(b.address);
    put32(uint32_t(b.bytes.size()));
    out.insert(out.end(), b.bytes.begin(), b.bytes.end());
  }
  for (const GxCommand& c : g.commands) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&c);
    out.insert(out.end(), p, p + sizeof c);
  }
  return out;
}

}  // namespace qmfuzz
