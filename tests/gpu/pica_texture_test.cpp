// Texel formats, the whole-texture decoder and the software texture unit.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kTex = 0x1F000000;  // start of video memory in the guest
// Texture address registers hold physical addresses, while the test writes through guest ones.
// This pair gives the offset between the two for video memory.
constexpr uint32_t kTexPhysical = 0x18000000;

struct Rgba {
  uint32_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
// Red is the lowest byte of a decoded texel and alpha the highest, so 0xFFFF00FF is opaque
// magenta.
Rgba split(uint32_t v) { return {v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24}; }
// Lets gtest print the four channels when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ", " << c.a << ")";
}

void put(uint32_t address, const std::vector<uint8_t>& bytes) {
  memcpy(guest_ptr(address), bytes.data(), bytes.size());
}
void put32(uint32_t address, uint32_t v) { memcpy(guest_ptr(address), &v, 4); }
void put64(uint32_t address, uint64_t v) { memcpy(guest_ptr(address), &v, 8); }

struct Texture : testing::Test {
  // Sampler inherits this, so when both suites run in one process the call is made twice and has
  // to return 0 each time.
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  // Tests rely on bytes they don't write being zero, for example the colour words in the ETC1A4
  // test.
  void SetUp() override { memset(guest_ptr(kTex), 0, 0x100000); }
};

// --- Formats -----------------------------------------------------------------

struct FormatCase {
  int format;
  int x, y;         // the texel read
  uint32_t offset;  // where its bytes lie in an 8x8 texture
  std::vector<uint8_t> bytes;
  Rgba want;
};

// The offset is the Morton index times the texel size: (2, 1) has index 4 + 2 = 6, so four-byte
// texels put it at 24. Five- and six-bit channels are scaled and truncated: 16 x 255 / 31 gives
// 131 and 32 x 255 / 63 gives 129, where repeating the top bits would give 132 and 130.
TEST_F(Texture, EveryFormatFromHandMadeTexels) {
  const FormatCase cases[] = {
      {0, 2, 1, 24, {0x44, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 0x44}},  // index 6
      {1, 1, 2, 27, {0x30, 0x20, 0x10}, {0x10, 0x20, 0x30, 255}},         // index 9
      {2, 0, 0, 0, {0xFF, 0xFF}, {255, 255, 255, 255}},
      {2, 0, 0, 0, {0x01, 0x00}, {0, 0, 0, 255}},
      {2, 0, 1, 4, {0x7E, 0x80}, {131, 8, 255, 0}},    // r 16, g 1, b 31, a 0
      {3, 0, 0, 0, {0x01, 0x84}, {131, 129, 8, 255}},  // r 16, g 32, b 1
      {3, 0, 0, 0, {0xFF, 0xFF}, {255, 255, 255, 255}},
      {4, 1, 0, 2, {0x34, 0x12}, {0x11, 0x22, 0x33, 0x44}},
      {5, 0, 0, 0, {0x40, 0xC0}, {0xC0, 0xC0, 0xC0, 0x40}},
      {6, 0, 0, 0, {0x40, 0xC0}, {0xC0, 0x40, 0, 255}},
      {7, 1, 1, 3, {0x5A}, {0x5A, 0x5A, 0x5A, 255}},
      {8, 0, 0, 0, {0x5A}, {0, 0, 0, 0x5A}},
      {9, 0, 0, 0, {0xA3}, {170, 170, 170, 51}},
      {10, 0, 0, 0, {0xA3}, {0x33, 0x33, 0x33, 255}},  // even texel: low nibble
      {10, 1, 0, 0, {0xA3}, {0xAA, 0xAA, 0xAA, 255}},  // odd texel: high nibble
      {10, 3, 1, 3, {0xA3}, {0xAA, 0xAA, 0xAA, 255}},  // index 7
      {11, 0, 0, 0, {0xA3}, {0, 0, 0, 0x33}},
      {11, 1, 0, 0, {0xA3}, {0, 0, 0, 0xAA}},
      {14, 0, 0, 0, {0x12}, {255, 0, 255, 255}},
      {15, 0, 0, 0, {0x12}, {255, 0, 255, 255}},
  };
  for (const FormatCase& c : cases) {
    // 256 bytes is an 8x8 tile at four bytes per texel, the largest used here. Clearing it removes
    // the previous case's bytes.
    memset(guest_ptr(kTex), 0, 256);
    put(kTex + c.offset, c.bytes);
    EXPECT_EQ(split(pica_decode_texel(kTex, c.format, 8, c.x, c.y)), c.want)
        << "format " << c.format << " texel (" << c.x << ", " << c.y << ")";
  }
}

TEST_F(Texture, TexelsLieInMortonOrderedTiles) {
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = uint8_t(i);
  // Format 7 has one byte per texel and each byte holds its own offset, so the decoded intensity
  // is the index. For (9, 10) in a 16-wide texture, the tile is 1 + 2 = 3, starting at 192, and
  // (1, 2) inside it adds 1 + 8, giving 201.
  put(kTex, bytes);
  struct {
    int x, y, index;
  } const cases[] = {{0, 0, 0},  {1, 0, 1},  {2, 0, 4},    {0, 1, 2},    {3, 5, 39},
                     {7, 7, 63}, {8, 0, 64}, {9, 10, 201}, {15, 15, 255}};
  for (const auto& c : cases) {
    EXPECT_EQ(pica_decode_texel(kTex, 7, 16, c.x, c.y) & 0xFF, uint32_t(c.index))
        << "(" << c.x << ", " << c.y << ")";
  }
}

// --- ETC1 --------------------------------------------------------------------

struct EtcTexel {
  int x, y;
  Rgba want;
};

// Writes one block, selectors in the low word and colours in the high word. Texel (x, y) has
// number m = 4x + y; its selector's low bit is bit m and its high bit is bit 16 + m, so selector 3
// at (3, 1) needs bits 13 and 29.
void expect_block(uint32_t index_word, uint32_t colour_word, const std::vector<EtcTexel>& texels,
                  const char* what) {
  put32(kTex, index_word);
  put32(kTex + 4, colour_word);
  for (const EtcTexel& t : texels) {
    EXPECT_EQ(split(pica_decode_texel(kTex, 12, 8, t.x, t.y)), t.want)
        << what << " texel (" << t.x << ", " << t.y << ")";
  }
}

// The zero block gives 2 because selector 0 of table 0 adds 2 to black. In the differential block,
// red at (2, 0) is 10 - 3 = 7, which expands to 57, and table 7 with selector 1 adds 183 to make
// 240.
TEST_F(Texture, Etc1KnownAnswerBlocks) {
  expect_block(0, 0, {{0, 0, {2, 2, 2, 255}}, {3, 3, {2, 2, 2, 255}}}, "zero block");

  // Individual colours: sub-block 0 (F, 8, 0) table 1, sub-block 1 (0, 4, F)
  // table 7; selectors 2 at m = 6, 3 at m = 13, 1 at m = 8.
  const uint32_t index = 1u << 22 | 1u << 13 | 1u << 29 | 1u << 8;
  // Each of the top three bytes holds a four-bit channel for both sub-blocks, the first in the
  // high nibble. Green 8 expands to 0x88 = 136, and table 1 with selector 0 adds 5, giving the 141
  // expected at (0, 0).
  const uint32_t colours = 0xF0840F3C;
  expect_block(index, colours,
               {{0, 0, {255, 141, 5, 255}},
                {1, 2, {250, 131, 0, 255}},
                {3, 1, {0, 0, 72, 255}},
                {2, 0, {183, 251, 255, 255}},
                {3, 3, {47, 115, 255, 255}}},
               "individual");
  // The same with the flip bit: the sub-blocks are the top and bottom halves.
  expect_block(index, colours | 1,
               {{0, 0, {255, 141, 5, 255}},
                {1, 2, {0, 21, 208, 255}},
                {3, 1, {238, 119, 0, 255}},
                {2, 0, {255, 153, 17, 255}},
                {3, 3, {47, 115, 255, 255}}},
               "flipped");

  // Differential: base (10, 31, 1) with differences (-3, +3, -4), so green
  // reaches 34 and blue -3: they expand to 272 and -17 before the modifier,
  // and only the result is clamped.
  expect_block(1u << 8 | 1u << 12 | 1u << 28, 0x55FB0C1E,
               {{0, 0, {84, 255, 10, 255}},
                {2, 0, {240, 255, 166, 255}},
                {3, 0, {0, 89, 0, 255}},
                {2, 1, {104, 255, 30, 255}}},
               "differential");
}

TEST_F(Texture, Etc1a4TakesAlphaFromItsAlphaWord) {
  // The alpha word comes first in the 16-byte block and the colour word stays zero, hence 2 in
  // every channel. Texel (1, 2) has m = 6, takes nibble 6 counted from the low end, and gets alpha
  // 6 x 17 = 102.
  put64(kTex, 0xFEDCBA9876543210ull);  // texel m has alpha m x 17
  for (int x = 0; x < 4; ++x) {
    for (int y = 0; y < 4; ++y) {
      EXPECT_EQ(split(pica_decode_texel(kTex, 13, 8, x, y)),
                (Rgba{2, 2, 2, uint32_t(x * 4 + y) * 17}))
          << "(" << x << ", " << y << ")";
    }
  }
}

TEST_F(Texture, EtcBlocksInTilesAndTheirPlaceInThePicture) {
  // 8x16 ETC1: two tiles of four blocks, block k flat red k x 17 + 2.
  for (uint32_t k = 0; k < 8; ++k) put32(kTex + 8 * k + 4, k << 28 | k << 24);
  // Blocks run left to right, then down, within a tile. Stored (5, 9) is in the second tile, at
  // (5, 1) there, so its block is 4 + 1 = 5 and its red is 5 x 17 + 2 = 87.
  struct {
    int x, y;
    uint32_t block;
  } const cases[] = {{0, 0, 0}, {5, 2, 1}, {1, 6, 2}, {6, 6, 3}, {5, 9, 5}, {2, 13, 6}, {7, 15, 7}};
  std::vector<uint32_t> picture(8 * 16);
  pica_decode_texture(kTex, 12, 8, 16, picture.data());
  for (const auto& c : cases) {
    const Rgba want{c.block * 17 + 2, 2, 2, 255};
    EXPECT_EQ(split(pica_decode_texel(kTex, 12, 8, c.x, c.y)), want)
        << "(" << c.x << ", " << c.y << ")";
    // The decoder writes the picture upside down relative to storage: stored row 15 becomes
    // picture row 0.
    EXPECT_EQ(split(picture[(15 - c.y) * 8 + c.x]), want) << "picture at stored row " << c.y;
  }
}

// --- Whole textures ----------------------------------------------------------

std::vector<uint32_t> texel_by_texel(uint32_t address, int format, int w, int h) {
  // Builds the reference picture from single-texel reads, with the same row reversal as
  // pica_decode_texture, so the two results compare directly.
  std::vector<uint32_t> out(size_t(w) * h);
  for (int r = 0; r < h; ++r) {
    for (int x = 0; x < w; ++x)
      out[r * w + x] = pica_decode_texel(address, format, w, x, h - 1 - r);
  }
  return out;
}

void fill_random(uint32_t address, size_t n, uint32_t seed) {
  // The fixed seed makes the bytes the same on every run, so a failure can be reproduced.
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i) *guest_ptr(address + uint32_t(i)) = uint8_t(rng());
}

TEST_F(Texture, TilePathEqualsTexelPathOnRandomData) {
  // All sides are multiples of 8, so whole tiles can be decoded. The last size has 0x4000 texels
  // and also takes the path shared with the pool.
  const int sizes[][2] = {{8, 8}, {24, 16}, {64, 128}, {128, 128}};
  for (int format = 0; format <= 13; ++format) {
    for (const auto& s : sizes) {
      // Four bytes per texel is enough for the widest format; narrower ones read only the
      // beginning.
      fill_random(kTex, size_t(s[0]) * s[1] * 4, uint32_t(format * 1000 + s[0]));
      std::vector<uint32_t> tiles(size_t(s[0]) * s[1]);
      pica_decode_texture(kTex, format, s[0], s[1], tiles.data());
      ASSERT_EQ(tiles, texel_by_texel(kTex, format, s[0], s[1]))
          << "format " << format << ", " << s[0] << "x" << s[1];
    }
  }
}

TEST_F(Texture, OddSizesAndUnknownFormatsGoTexelByTexel) {
  // The first four cases have a side that is not a multiple of 8. The last two have whole tiles
  // but no known format.
  const struct {
    int format, w, h;
  } cases[] = {{7, 64, 4}, {7, 12, 16}, {12, 12, 16}, {0, 4, 8}, {14, 8, 8}, {15, 16, 16}};
  for (const auto& c : cases) {
    fill_random(kTex, 4096, uint32_t(c.w * 7 + c.h));
    std::vector<uint32_t> out(size_t(c.w) * c.h);
    pica_decode_texture(kTex, c.format, c.w, c.h, out.data());
    EXPECT_EQ(out, texel_by_texel(kTex, c.format, c.w, c.h))
        << "format " << c.format << ", " << c.w << "x" << c.h;
  }
  // 12 wide: the top-left texel is stored row 15, at index 96 + Y(7) = 138.
  std::vector<uint32_t> out(12 * 16);
  // Memory still holds the random bytes of the last case. The second row of tiles starts at 12 x 8
  // = 96, and row 7 within a tile adds 2 + 8 + 32 = 42.
  pica_decode_texture(kTex, 7, 12, 16, out.data());
  EXPECT_EQ(out[0] & 0xFF, *guest_ptr(kTex + 138));
  pica_decode_texture(kTex, 14, 8, 8, out.data());
  EXPECT_EQ(out[63], 0xFFFF00FFu);
}

TEST_F(Texture, EmptyTexturesWriteNothing) {
  // The marker value shows up any write, even of a single texel, for zero width, zero height and
  // negative width.
  std::vector<uint32_t> out(64, 0xDEADBEEF);
  pica_decode_texture(kTex, 0, 0, 32, out.data());
  pica_decode_texture(kTex, 0, 32, 0, out.data());
  pica_decode_texture(kTex, 0, -8, 8, out.data());
  EXPECT_EQ(out, std::vector<uint32_t>(64, 0xDEADBEEF));
}

TEST_F(Texture, TileRowBandsTogetherMakeTheWholePicture) {
  const int w = 32, h = 56;  // seven tile rows over three workers
  std::vector<uint8_t> source(size_t(w) * h * 4);
  std::mt19937 rng(7);
  for (uint8_t& b : source) b = uint8_t(rng());
  for (int format : {0, 3, 10, 12, 13}) {
    std::vector<uint32_t> whole(size_t(w) * h), banded(size_t(w) * h, 0xDEADBEEF);
    // Worker 0 of 1 decodes every tile row, giving the reference. This function takes a host
    // pointer, so the source needs no guest memory.
    pica_decode_texture_tiles(source.data(), format, w, h, whole.data(), 0, 1);

    // Worker 1 of 3 alone writes tile rows 1 and 4: picture rows h-1-8 .. h-16
    // and h-33 .. h-40.
    pica_decode_job = PicaDecodeJob{source.data(), format, w, h, banded.data()};
    pica_decode_texture_job(1, 3);
    for (int r = 0; r < h; ++r) {
      // Picture rows run opposite to tile rows: with h = 56, tile row 1 covers picture rows 40 to
      // 47. Worker 1 of 3 takes rows 1 and 4; the next, 7, is past the last tile row.
      const int tile_row = (h - 1 - r) / 8;
      const bool mine = tile_row == 1 || tile_row == 4;
      for (int x = 0; x < w; ++x) {
        // A texel counts as written when it differs from the marker, so this catches both gaps in
        // the worker's own rows and writes into another's.
        ASSERT_EQ(banded[r * w + x] != 0xDEADBEEF, mine) << "format " << format << " row " << r;
      }
    }
    // Worker 0 adds tile rows 0, 3 and 6 and worker 2 adds 2 and 5, which completes the picture.
    for (int worker : {0, 2}) pica_decode_texture_job(worker, 3);
    EXPECT_EQ(banded, whole) << "format " << format;
  }
}

TEST_F(Texture, LargeTexturesAreSharedWithThePool) {
  std::vector<uint32_t> out(128 * 128);
  // Clears what an earlier test may have left, because the job's output pointer is how this test
  // tells whether the decode was shared. It stays set after the call returns.
  pica_decode_job = {};
  pica_decode_texture(kTex, 0, 120, 128, out.data());  // 0x3C00 texels
  EXPECT_EQ(pica_decode_job.out, nullptr);
  pica_decode_texture(kTex, 0, 128, 128, out.data());  // 0x4000 texels
  EXPECT_EQ(pica_decode_job.out, out.data());
}

// The read-only guard past the guest space made unreadable, so that a read
// past the top faults instead of finding zeros.
struct GuardClosed {
  GuardClosed() { mprotect(guest_ptr(0) + NATIVE_GUEST_SPACE, 4096, PROT_NONE); }
  ~GuardClosed() { mprotect(guest_ptr(0) + NATIVE_GUEST_SPACE, 4096, PROT_READ); }
};

TEST_F(Texture, ReadsStopAtTheTopOfTheGuestSpace) {
  GuardClosed guard;
  const uint32_t top = 0xFFFFFF00;  // 256 bytes: tile 0 of a 16x16 RGBA8 texture
  memset(guest_ptr(top), 0xFF, 256);
  std::vector<uint32_t> out(16 * 16);
  pica_decode_texture(top, 0, 16, 16, out.data());
  for (int r = 0; r < 16; ++r) {
    for (int x = 0; x < 16; ++x) {
      // Tile 0 holds stored rows 0 to 7, which are picture rows 8 to 15. The other three tiles lie
      // past the top and must read as zero rather than wrap round to address 0.
      EXPECT_EQ(out[r * 16 + x], r >= 8 && x < 8 ? 0xFFFFFFFFu : 0u) << r << ", " << x;
    }
  }
  EXPECT_EQ(out, texel_by_texel(top, 0, 16, 16));
  std::vector<uint32_t> odd(12 * 16);
  pica_decode_texture(top, 5, 12, 16, odd.data());  // texel by texel
  // Stored row 15 has index 138, which at two bytes per texel is offset 276, beyond the 256 bytes
  // that exist.
  EXPECT_EQ(odd[0], 0u);

  // ETC1A4: the alpha word of block 0 fits, its colours do not.
  const uint32_t last = 0xFFFFFFF8;
  memset(guest_ptr(last), 0xFF, 8);
  // Missing colours read as zero, which decodes to 2, 2, 2, while the alpha word is still used. At
  // x = 4 the next block lies wholly outside, so alpha is 0 as well.
  EXPECT_EQ(split(pica_decode_texel(last, 13, 8, 0, 0)), (Rgba{2, 2, 2, 255}));
  EXPECT_EQ(split(pica_decode_texel(last, 13, 8, 4, 0)), (Rgba{2, 2, 2, 0}));
  EXPECT_EQ(pica_decode_texel(last, 0, 8, 7, 7), 0u);
}

// --- Sampling ----------------------------------------------------------------

// A 4x4 I8 texture on unit 0 whose texel at stored row ys has intensity
// 10 x + 60 ys + 5; window row y is stored row 3 - y.
struct Sampler : Texture {
  static uint32_t value(int x, int y) { return uint32_t(10 * x + 60 * (3 - y) + 5); }
  void SetUp() override {
    Texture::SetUp();
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
    // Morton offsets of columns and rows 0 to 3 within a tile. The row index is flipped so that
    // value() can be written in window rows.
    const int X[4] = {0, 1, 4, 5}, Y[4] = {0, 2, 8, 10};
    for (int x = 0; x < 4; ++x) {
      for (int y = 0; y < 4; ++y) *guest_ptr(kTex + X[x] + Y[3 - y]) = uint8_t(value(x, y));
    }
    // Parameter value 0 means nearest filtering with clamping on both axes. The border's red is
    // 0x10, which no texel has, since every texel value ends in 5.
    set_unit(0, kTex, 4, 4, 7, 0, 0x80402010);
  }
  // The register file is global, so leftovers would reach whichever test runs next.
  void TearDown() override { memset(PicaRegisterFile, 0, sizeof PicaRegisterFile); }
  // guest: in video memory, or main memory's first page.
  static void set_unit(int unit, uint32_t guest, int w, int h, int format, uint32_t params,
                       uint32_t border) {
    const uint32_t physical = guest >= kTex ? guest - kTex + kTexPhysical : guest + 0x0C000000;
    const uint32_t base[3] = {0x080, 0x090, 0x098};
    const uint32_t format_reg[3] = {0x08E, 0x096, 0x09E};
    uint32_t* r = PicaRegisterFile + base[unit];
    r[1] = border;
    r[2] = uint32_t(w) << 16 | uint32_t(h);
    r[3] = params;
    // The register counts in units of 8 bytes, so a texture must start on a multiple of 8.
    r[5] = physical / 8;
    PicaRegisterFile[format_reg[unit]] = uint32_t(format);
  }
  static std::vector<float> sample(int unit, float s, float t) {
    float c[4];
    pica_sw_sample_texture(unit, s, t, c);
    return {c[0], c[1], c[2], c[3]};
  }
  static float red(float s, float t) { return sample(0, s, t)[0]; }
  // Texel x of window row 0 as nearest sampling finds it: its value, or
  // -1 for the border colour.
  static int nearest_x(int x) {
    // Adding 0.5 aims at the texel's centre, and t = 0.125 is the centre of window row 0. That row
    // holds 10 x + 185, which the last line undoes to recover x.
    float r = red((float(x) + 0.5f) / 4, 0.125f);
    if (r == 0x10 / 255.0f) return -1;
    return int(std::lround(r * 255) - 5 - 180) / 10;
  }
  static int nearest_y(int y) {
    float r = red(0.125f, (float(y) + 0.5f) / 4);
    if (r == 0x10 / 255.0f) return -1;
    // Column 0 holds 60 (3 - y) + 5, so dividing by 60 gives the stored row and subtracting from 3
    // gives the window row.
    return 3 - int(std::lround(r * 255) - 5) / 60;
  }
};

TEST_F(Sampler, NearestFindsEachTexelTopDown) {
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const float v = float(value(x, y)) / 255.0f;
      EXPECT_EQ(sample(0, (float(x) + 0.5f) / 4, (float(y) + 0.5f) / 4),
                (std::vector<float>{v, v, v, 1.0f}))
          << "(" << x << ", " << y << ")";
    }
  }
}

TEST_F(Sampler, WrapModes) {
  // Mirroring repeats every eight texels: 4 to 7 run back from 3 to 0, and 8 is 0 again. On the
  // negative side -1 is 0 and -4 is 3, then -5 is 3 once more.
  struct {
    unsigned mode;
    int c, want;  // want -1: the border colour
  } const cases[] = {
      {0, -1, 0},  {0, 4, 3},  {0, 100, 3},              // clamp
      {1, -1, -1}, {1, 4, -1}, {1, 0, 0},   {1, 3, 3},   // border
      {2, -1, 3},  {2, 4, 0},  {2, 5, 1},   {2, -5, 3},  // repeat
      {3, 4, 3},   {3, 5, 2},  {3, 6, 1},   {3, 7, 0},
      {3, -1, 0},  {3, 8, 0},  {3, -5, 3},               // mirror
      {4, -1, 3},  {5, 4, 0},  {6, 5, 1},   {7, -1, 3},  // repeat again
  };
  for (const auto& c : cases) {
    // Writing the whole register leaves the other axis on clamp and the filter on nearest, so only
    // one wrap mode is tested at a time.
    PicaRegisterFile[0x083] = c.mode << 12;
    EXPECT_EQ(nearest_x(c.c), c.want) << "s: mode " << c.mode << ", texel " << c.c;
    PicaRegisterFile[0x083] = c.mode << 8;
    EXPECT_EQ(nearest_y(c.c), c.want) << "t: mode " << c.mode << ", texel " << c.c;
  }
  PicaRegisterFile[0x083] = 1u << 12;
  // The coordinate is about -0.004 texels. It must be rounded down to -1; truncation towards zero
  // would pick texel 0 and miss the border.
  EXPECT_EQ(red(-0.001f, 0.125f), 0x10 / 255.0f) << "just left of the texture";
}

TEST_F(Sampler, LinearWeighsFourTexels) {
  PicaRegisterFile[0x083] = 2;
  // u = 1.25, v = 1.75: texels x 1-2, rows 1-2, weights 0.25 across and 0.75 down.
  const float want = (0.75f * 0.25f * float(value(1, 1)) + 0.25f * 0.25f * float(value(2, 1)) +
                      0.75f * 0.75f * float(value(1, 2)) + 0.25f * 0.75f * float(value(2, 2))) /
                     255.0f;
  // Linear filtering subtracts half a texel: 1.75 - 0.5 = 1.25 across and 2.25 - 0.5 = 1.75 down.
  // The fraction is the weight of the higher neighbour.
  EXPECT_NEAR(red(1.75f / 4, 2.25f / 4), want, 1e-6);
  EXPECT_NEAR(red(0.625f, 0.375f), float(value(2, 1)) / 255.0f, 1e-6) << "at a texel centre";

  // At s = 0 the left texel of the pair is x = -1: the border colour, half the weight.
  PicaRegisterFile[0x083] = 2 | 1u << 12;
  // Here u is 0 - 0.5 = -0.5, so texels -1 and 0 weigh half each: (8 + 62.5) / 255, about 0.276.
  EXPECT_NEAR(red(0, 0.375f), (0.5f * 0x10 + 0.5f * float(value(0, 1))) / 255.0f, 1e-6);
  const std::vector<float> c = sample(0, 0, 0.375f);
  EXPECT_NEAR(c[3], (0.5f * 0x80 + 0.5f * 255) / 255.0f, 1e-6) << "alpha from both";
}

TEST_F(Sampler, EachUnitReadsItsOwnRegisters) {
  memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
  // Unit u: a 1x1 texture of its own, its own border and filter.
  const uint32_t borders[3] = {0xFF000011, 0xFF000022, 0xFF000033};
  for (int u = 0; u < 3; ++u) {
    const uint32_t at = kTex + 0x1000 * uint32_t(u + 1);
    *guest_ptr(at) = uint8_t(0x40 * (u + 1));
    // Only unit 1 uses format 8 and only unit 2 filters linearly, so reading another unit's
    // registers changes the result. All three use border mode on both axes.
    set_unit(u, at, 1, 1, u == 1 ? 8 : 7, (u == 2 ? 2 : 0) | 1u << 12 | 1u << 8, borders[u]);
  }
  EXPECT_EQ(sample(0, 0.5f, 0.5f),
            (std::vector<float>{0x40 / 255.0f, 0x40 / 255.0f, 0x40 / 255.0f, 1}));
  EXPECT_EQ(sample(1, 0.5f, 0.5f), (std::vector<float>{0, 0, 0, 0x80 / 255.0f})) << "A8";
  EXPECT_EQ(sample(0, -0.5f, 0.5f)[0], 0x11 / 255.0f);
  EXPECT_EQ(sample(1, -0.5f, 0.5f)[0], 0x22 / 255.0f);
  EXPECT_EQ(sample(2, 1.5f, 0.5f)[0], 0x33 / 255.0f);
  // Linear on unit 2 alone: at s = 1 the right half of the pair is border.
  EXPECT_NEAR(sample(2, 1.0f, 0.5f)[0], (0.5f * 0xC0 + 0.5f * 0x33) / 255.0f, 1e-6);
  EXPECT_EQ(sample(0, 1.0f, 0.5f)[0], 0x11 / 255.0f) << "nearest on unit 0";
}

TEST_F(Sampler, UnusableTexturesSampleWhite) {
  const std::vector<float> white{1, 1, 1, 1};
  const struct {
    const char* what;
    uint32_t reg, value;
  } cases[] = {
      {"address 0", 0x085, 0},
      {"outside both memories", 0x085, 0x10000000 / 8},
      {"past video memory", 0x085, 0x18E20000 / 8},
      {"zero width", 0x082, 4},
      {"zero height", 0x082, 4u << 16},
      {"format 14", 0x08E, 14},
  };
  for (const auto& c : cases) {
    // Restores the working texture, because each case spoils one register and must be the only
    // thing wrong.
    SetUp();
    PicaRegisterFile[c.reg] = c.value;
    EXPECT_EQ(sample(0, 0.3f, 0.3f), white) << c.what;
  }
  SetUp();
  EXPECT_EQ(sample(3, 0.3f, 0.3f), white) << "unit 3";
  EXPECT_EQ(sample(-1, 0.3f, 0.3f), white) << "unit -1";
  // Main memory is a texture source too.
  *guest_ptr(0x14000000) = 0x99;
  // This address is below video memory, so set_unit uses the main memory offset. SetUp does not
  // clear the byte there, which is why the test resets it itself.
  set_unit(0, 0x14000000, 1, 1, 7, 0, 0);
  EXPECT_EQ(sample(0, 0.5f, 0.5f)[0], 0x99 / 255.0f);
  *guest_ptr(0x14000000) = 0;
}

TEST_F(Sampler, CoordinatesFarOutsideStayFinite) {
  for (unsigned mode : {0u, 1u, 2u, 3u}) {
    for (unsigned linear : {0u, 2u}) {
      PicaRegisterFile[0x083] = linear | mode << 12 | mode << 8;
      // Converting a float to an integer type that cannot hold it is undefined in C++. 3e9 is
      // already beyond a signed 32-bit integer before it is scaled by the texture size.
      for (float s : {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 3e9f}) {
        for (float c : sample(0, s, s)) {
          // Comparisons with NaN are false, so this also fails for a NaN channel.
          EXPECT_TRUE(c >= 0 && c <= 1) << "mode " << mode << " linear " << linear << " s " << s;
        }
      }
    }
  }
}

}  // namespace
