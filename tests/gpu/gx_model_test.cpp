// The GX model on the facts it was written from, then the engine against
// it on random commands over random memory.
#include "tests/gpu/gx_model.h"

#include <gtest/gtest.h>

#include "tests/gpu/gx_test_util.h"

namespace {

constexpr uint32_t kBase = 0x1EFF0000;  // the buffer: the end of no memory, then VRAM
constexpr uint32_t kVram = 0x1F000000;

constexpr uint32_t size_word(uint32_t w, uint32_t h) { return w | h << 16; }

struct Fact {
  const char* name;
  GxCommand command;
  // Bytes put into the buffer before, as (address, bytes).
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> put;
  // Bytes expected after, as (address, bytes); and the spans.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expect;
  GxModelSpan read, write;
  size_t written;                           // how many bytes it writes
  std::vector<GxModelRegion> regions = {};  // none: the console's
};

// Each fact over a buffer of 0xEE bytes.
TEST(GxModel, Facts) {
  const uint32_t in = kVram, out = kVram + 0x8000;
  const Fact facts[] = {
      // A 5-wide linear input halved both ways into an output 6 wide: output
      // column 2 averages the two samples of input column 4.
      {"2x2 of an odd width",
       gx_command(3, {in, out, size_word(5, 2), size_word(6, 2), 0x02000022}),
       {{in, {255, 0, 0, 10, 255, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 100}},
        {in + 20, {255, 0, 0, 30, 255, 0, 0, 41, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 201}}},
       {{out, {255, 0, 0, 25}}, {out + 8, {255, 0, 0, 150, 0xEE}}},
       {in, in + 40},
       {out, out + 12},
       12},
      // Tiled to linear: pixel (1, 0) is the second in memory, (0, 1) the
      // third, (2, 0) the fifth. RGB565 0xFFFF is white, RGBA4 0x1234 is
      // 17, 34, 51, 68.
      {"tiled RGB565 into linear RGBA8",
       gx_command(3, {in, out, size_word(8, 2), size_word(8, 2), 0x00000200}),
       {{in, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF8, 0, 0, 0x1F, 0x00}}},
       {{out, {255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0}}, {out + 32, {255, 0, 0, 255}}},
       {in, in + 48},  // (7, 1) is place 23 of the tile
       {out, out + 64},
       64},
      {"RGBA4 into RGBA8",
       gx_command(3, {in, out, size_word(1, 1), size_word(1, 1), 0x00000422}),
       {{in, {0x34, 0x12}}},
       {{out, {68, 51, 34, 17, 0xEE}}},
       {in, in + 2},
       {out, out + 4},
       4},
      // 0x40 bytes from input lines of 0x10 with gaps of 0x10 into output
      // lines of 0x20 without gaps: four runs land back to back.
      {"a TextureCopy with input gaps",
       gx_command(4, {in, out, 0x40, 0x00010001, 0x00000002, 0}),
       {{in, std::vector<uint8_t>(0x10, 1)},
        {in + 0x20, std::vector<uint8_t>(0x10, 2)},
        {in + 0x40, std::vector<uint8_t>(0x10, 3)},
        {in + 0x60, std::vector<uint8_t>(0x10, 4)}},
       {{out, std::vector<uint8_t>(0x10, 1)},
        {out + 0x30, std::vector<uint8_t>(0x10, 4)},
        {out + 0x40, {0xEE}}},
       {in, in + 0x70},
       {out, out + 0x40},
       0x40},
      // A 24-bit fill of 8 bytes writes two pixels.
      {"a 24-bit fill of 8 bytes",
       gx_command(2, {out, 0x44332211, out + 8, 0, 0, 0, 0x100}),
       {},
       {{out, {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0xEE}}},
       {},
       {out, out + 6},
       6},
      // A fill that begins short of VRAM fills its part there, each byte
      // where the whole fill puts it: three units of its 10 bytes.
      {"a fill from before VRAM",
       gx_command(2, {kVram - 1, 0x0A0B0C0D, kVram + 9, 0, 0, 0, 0x100}),
       {},
       {{kVram - 1, {0xEE, 0x0C, 0x0B, 0x0D, 0x0C, 0x0B, 0x0D, 0x0C, 0x0B, 0xEE}}},
       {},
       {kVram, kVram + 8},
       8},
      // A copy over its own source moves the bytes as they were.
      {"a DMA onto itself, shifted",
       gx_command(0, {in, in + 2, 4}),
       {{in, {1, 2, 3, 4}}},
       {{in, {1, 2, 1, 2, 3, 4}}},
       {in, in + 4},
       {in + 2, in + 6},
       4},
      // Output lines of 0x10 with gaps of 0x10 into a region that ends 8
      // bytes into the third gap: the copy stops with the third line.
      {"a TextureCopy into lines a region's end cuts in a gap",
       gx_command(4, {in, out, 0x100, 0x00000010, 0x00010001, 0}),
       {{in, std::vector<uint8_t>(0x100, 7)}},
       {{out + 0x40, std::vector<uint8_t>(0x10, 7)},
        {out + 0x50, std::vector<uint8_t>(0x10, 0xEE)}},
       {in, in + 0x30},
       {out, out + 0x50},
       0x30,
       {{kVram, out + 0x58}}},
  };
  for (const Fact& f : facts) {
    SCOPED_TRACE(f.name);
    std::vector<uint8_t> buffer(0x20000, 0xEE);
    for (const auto& [address, bytes] : f.put)
      std::copy(bytes.begin(), bytes.end(), buffer.begin() + (address - kBase));
    const GxModelResult r =
        gx_model_run(f.command, gx_model_buffer_memory(kBase, &buffer, f.regions));
    for (const GxModelByte& b : r.written) buffer[b.address - kBase] = b.value;
    for (const auto& [address, bytes] : f.expect) {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + (address - kBase),
                                     buffer.begin() + (address - kBase) + bytes.size()),
                bytes)
          << std::hex << address;
    }
    EXPECT_EQ(r.written.size(), f.written);
    if (!f.read.empty() || !r.read.empty()) {
      EXPECT_EQ(r.read.start, f.read.start);
      EXPECT_EQ(r.read.end, f.read.end);
    }
    EXPECT_EQ(r.write[0].start, f.write.start);
    EXPECT_EQ(r.write[0].end, f.write.end);
  }
}

}  // namespace
