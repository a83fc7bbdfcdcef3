// Render-target pixel rules without a device: the change hash, the tiled
// layout, physical addresses, element conversions both ways, and the range
// change test over page generations.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"

namespace {

// The hash written out as plainly as possible, byte by byte.
uint64_t reference_hash(const std::vector<uint8_t>& bytes) {
  const uint64_t P = 0x100000001B3ull;
  uint64_t lane[4] = {uint64_t(bytes.size()) ^ 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full,
                      0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull};
  size_t off = 0;
  for (; off + 32 <= bytes.size(); off += 32) {
    for (int k = 0; k < 4; ++k) {
      uint64_t w = 0;
      for (int i = 7; i >= 0; --i) w = w << 8 | bytes[off + 8 * k + i];
      lane[k] ^= w;
      lane[k] *= P;
      lane[k] ^= lane[k] >> 29;
    }
  }
  uint64_t h = lane[0] ^ ((lane[1] * 0x9E3779B97F4A7C15ull) ^ (lane[2] * 0xC2B2AE3D27D4EB4Full)) ^
               (lane[3] * 0x165667B19E3779F9ull);
  for (; off < bytes.size(); ++off) h = (h ^ bytes[off]) * P;
  return h;
}

TEST(TargetPixels, HashVectors) {
  EXPECT_EQ(pica_vk_hash64("", 0), 0x9123FEDC202DD024ull);
  EXPECT_EQ(pica_vk_hash64("abc", 3), 0xC3061E8EF94ED889ull);
}

TEST(TargetPixels, HashMatchesAPlainReferenceOnRandomInput) {
  std::mt19937 rng(30);
  for (size_t length : {1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 4096u, 5000u}) {
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    EXPECT_EQ(pica_vk_hash64(bytes.data(), uint32_t(length)), reference_hash(bytes)) << length;
    // A change of any single bit shows.
    uint64_t before = pica_vk_hash64(bytes.data(), uint32_t(length));
    bytes[rng() % length] ^= uint8_t(1u << (rng() % 8));
    EXPECT_NE(pica_vk_hash64(bytes.data(), uint32_t(length)), before) << length;
  }
}

TEST(TargetPixels, TileOffsets) {
  struct Case {
    uint32_t x, y, width, index;
  } cases[] = {
      {0, 0, 400, 0},    {1, 0, 400, 1},         {0, 1, 400, 2},     {1, 1, 400, 3},
      {2, 0, 400, 4},    {7, 7, 400, 63},        {8, 0, 400, 64},    {0, 8, 400, 3200},
      {9, 9, 400, 3267}, {399, 239, 400, 95999}, {4, 6, 8, 16 + 40}, {15, 15, 16, 255},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pica_vk_tile_index(c.x, c.y, c.width), c.index) << c.x << "," << c.y;
  // Every element of a 16 x 16 buffer is hit once.
  std::vector<int> hits(256);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) ++hits[pica_vk_tile_index(x, y, 16)];
  for (int h : hits) EXPECT_EQ(h, 1);
}

TEST(TargetPixels, PhysicalToGuestEdges) {
  struct Case {
    uint32_t physical, guest;
  } cases[] = {
      {0x18000000, 0x1F000000}, {0x18E1FFFF, 0x1FE1FFFF}, {0x18E20000, 0},
      {0x17FFFFFF, 0},          {0x20000000, 0x14000000}, {0x27FFFFFF, 0x1BFFFFFF},
      {0x28000000, 0},          {0x1FFFFFFF, 0},          {0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pica_vk_guest_address(c.physical), c.guest) << std::hex << c.physical;
}

TEST(TargetPixels, SizesByFormat) {
  const uint32_t colour[8] = {4, 3, 2, 2, 2, 4, 4, 4};
  for (int f = 0; f < 8; ++f) EXPECT_EQ(pica_vk_colour_bytes(f), colour[f]);
  const uint32_t depth[4] = {2, 3, 3, 4};
  for (int f = 0; f < 4; ++f) EXPECT_EQ(pica_vk_depth_bytes(f), depth[f]);
}

TEST(TargetPixels, EncoderVectors) {
  uint8_t out[4] = {};
  const uint8_t texel[4] = {255, 128, 64, 255};
  pica_vk_encode_colour(3, texel, out);
  EXPECT_EQ(out[0] | out[1] << 8, 0xFC08);
  pica_vk_encode_colour(0, texel, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\xFF\x40\x80\xFF", 4));
  // D16 from an integer device depth.
  pica_vk_encode_depth(0, 0xFFFFFF, 0, 0, out);
  EXPECT_EQ(out[0] | out[1] << 8, 0xFFFF);
  pica_vk_encode_depth(0, 0x800000, 0, 0, out);
  EXPECT_EQ(out[0] | out[1] << 8, 0x8000);
  // The top byte of the device word is not depth.
  pica_vk_encode_depth(3, 0xAB123456, 0, 0x5A, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), std::string("\x56\x34\x12\x5A", 4));
}

// Every guest element of every colour format survives decode and encode.
TEST(TargetPixels, ColourRoundTripsEveryElement) {
  for (int format = 0; format <= 4; ++format) {
    const uint32_t bpp = pica_vk_colour_bytes(format);
    const uint64_t count = bpp == 2 ? 0x10000 : 0x1000000;
    for (uint64_t v = 0; v < count; v += (bpp == 2 ? 1 : 7)) {
      uint8_t e[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 3 ^ v)};
      uint8_t rgba[4], back[4] = {};
      pica_vk_decode_target_pixel(format, 0, e, rgba);
      pica_vk_encode_colour(format, rgba, back);
      ASSERT_EQ(memcmp(e, back, bpp), 0) << "format " << format << " value " << v;
    }
  }
}

// The float path is exact for every 24-bit and 16-bit depth: the GPU keeps
// the nearest float, the write-back rounds in double.
TEST(TargetPixels, DepthRoundTripsEveryValue) {
  for (int format : {0, 2}) {
    const uint32_t count = format == 0 ? 0x10000 : 0x1000000;
    for (uint32_t v = 0; v < count; ++v) {
      uint8_t e[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 0};
      uint8_t word[4], back[4] = {};
      pica_vk_decode_target_pixel(format, 1, e, word);
      uint32_t w;
      memcpy(&w, word, 4);
      pica_vk_encode_depth(format, w, 1, 0, back);
      ASSERT_EQ(memcmp(e, back, format == 0 ? 2 : 3), 0) << "float, format " << format << " " << v;
    }
  }
  // D16 through an integer device depth, as the upload widens it.
  for (uint32_t v = 0; v < 0x10000; ++v) {
    uint32_t word = pica_vk_widen_d16(v);
    uint8_t back[2];
    pica_vk_encode_depth(0, word, 0, 0, back);
    ASSERT_EQ(uint32_t(back[0] | back[1] << 8), v);
  }
  // Out-of-range floats are clamped, NaN gives 0.
  uint8_t out[3];
  for (float f : {-0.5f, 2.0f, __builtin_nanf("")}) {
    uint32_t w;
    memcpy(&w, &f, 4);
    pica_vk_encode_depth(2, w, 1, 0, out);
    EXPECT_EQ(uint32_t(out[0] | out[1] << 8 | out[2] << 16), f > 1 ? 0xFFFFFFu : 0u) << f;
  }
}

class RangeHash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
};

TEST_F(RangeHash, PageGenerationsFirstThenTheHash) {
  const uint32_t address = 0x14100000, size = 0x3000;
  memset(guest_ptr(address), 0x11, size);
  uint64_t hash = 0;
  uint32_t generation = 0;
  // No generation yet: hashed, and a first hash counts as a change.
  EXPECT_EQ(pica_vk_check_range_hash(address, size, &hash, &generation, "target"), 1);
  EXPECT_EQ(hash, pica_vk_hash64(guest_ptr(address), size));
  // Untouched pages: no hash needed.
  uint64_t hashed = pica_vk_stats.bytes_hashed.load();
  EXPECT_EQ(pica_vk_check_range_hash(address, size, &hash, &generation, "target"), 0);
  EXPECT_EQ(pica_vk_stats.bytes_hashed.load(), hashed);
  // Written with the same bytes: hashed, unchanged.
  native_mark_pages_written(address + 0x1000, address + 0x1001);
  EXPECT_EQ(pica_vk_check_range_hash(address, size, &hash, &generation, "target"), 0);
  EXPECT_EQ(pica_vk_stats.bytes_hashed.load(), hashed + size);
  // Written with new bytes: a change, and the new hash is kept.
  guest_ptr(address)[size - 1] = 0x22;
  native_mark_pages_written(address + size - 1, address + size);
  EXPECT_EQ(pica_vk_check_range_hash(address, size, &hash, &generation, "target"), 1);
  EXPECT_EQ(pica_vk_check_range_hash(address, size, &hash, &generation, "target"), 0);
  // A write the tracking did not see goes unnoticed without the hash check.
  guest_ptr(address)[5] = 0x33;
  EXPECT_EQ(pica_vk_check_range_hash(address, size, &hash, &generation, "target"), 0);
}

}  // namespace
