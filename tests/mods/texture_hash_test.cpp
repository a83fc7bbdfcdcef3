// CityHash64 against the published table, the legacy hash against a naive
// model, ETC1 blocks made by hand and the dump's RGBA conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/mods/texture_test_util.h"

namespace {

// The data of CityHash's own test program: 1 MiB from a fixed generator.
std::vector<uint8_t> CityTestData() {
  std::vector<uint8_t> data(1 << 20);
  uint64_t a = 9, b = 777;
  for (size_t i = 0; i < data.size(); ++i) {
    a += b;
    b += a;
    a = (a ^ (a >> 41)) * 0xc3a5c85c97cb3127ull;
    b = (b ^ (b >> 41)) * 0xc3a5c85c97cb3127ull + i;
    data[i] = uint8_t(b >> 37);
  }
  return data;
}

TEST(CityHash64, ReferenceTable) {
  // Rows of version 1.1's table: row i hashes i bytes at offset i * i; the
  // last row hashes all of it. Lengths reach every path of the hash.
  struct Row {
    size_t row;
    uint64_t expected;
  } rows[] = {
      {0, 0x9ae16a3b2f90404full},   {1, 0x541150e87f415e96ull},   {2, 0x0f3786a4b25827c1ull},
      {3, 0xef923a7a1af78eabull},   {4, 0x11df592596f41d88ull},   {5, 0x831f448bdc5600b3ull},
      {7, 0x1b5a063fb4c7f9f1ull},   {8, 0xa0f10149a0e538d6ull},   {12, 0xe3f6828b6017086dull},
      {16, 0x03ead5f21d344056ull},  {17, 0x6abbfde37ee03b5bull},  {20, 0x4182832b52d63735ull},
      {32, 0x0782fa1b08b475e7ull},  {33, 0xc5dc19b876d37a80ull},  {40, 0x4ec0b54cf1566affull},
      {64, 0xe88419922b87176full},  {65, 0x105191e0ec8f7f60ull},  {100, 0x6369163565814de6ull},
      {128, 0xb2e23e8116c2ba9full}, {129, 0x8aa77f52d7868eb9ull}, {200, 0x07fc98006e25cac9ull},
      {298, 0x74c0b8a6821faafeull},
  };
  std::vector<uint8_t> data = CityTestData();
  for (const Row& r : rows) {
    EXPECT_EQ(CityHash64(data.data() + r.row * r.row, r.row), r.expected) << "row " << r.row;
  }
  EXPECT_EQ(CityHash64(data.data(), data.size()), 0x5fb5e48ac7b7fa4full);
  EXPECT_EQ(CityHash64(nullptr, 0), 0x9AE16A3B2F90404Full);
}

// ---------------------------------------------------------------------------
// Legacy hash against a model written texel by texel from the format table.
// ---------------------------------------------------------------------------
const uint32_t kBitsModel[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
const uint32_t kPlainModel[14] = {4, 3, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4};

uint32_t Interleave(uint32_t c, uint32_t r) {
  uint32_t i = 0;
  for (int b = 0; b < 3; ++b) i |= ((c >> b) & 1) << (2 * b) | ((r >> b) & 1) << (2 * b + 1);
  return i;
}

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void ModelTexel(const uint8_t* tile, uint32_t fmt, uint32_t c, uint32_t r, uint8_t* out) {
  uint32_t i = Interleave(c, r);
  const uint8_t* b = tile + i * kBitsModel[fmt] / 8;
  auto rgba = [&](int R, int G, int B, int A) {
    out[0] = uint8_t(R);
    out[1] = uint8_t(G);
    out[2] = uint8_t(B);
    out[3] = uint8_t(A);
  };
  switch (fmt) {
    case 0: case 1: case 2: case 3: case 4:
      memcpy(out, b, kPlainModel[fmt]);
      break;
    case 5: rgba(b[1], b[1], b[1], b[0]); break;
    case 6: rgba(b[1], b[0], 0, 255); break;
    case 7: rgba(b[0], b[0], b[0], 255); break;
    case 8: rgba(0, 0, 0, b[0]); break;
    case 9: rgba((b[0] >> 4) * 17, (b[0] >> 4) * 17, (b[0] >> 4) * 17, (b[0] & 15) * 17); break;
    case 10: case 11: {
      int n = (i % 2 ? tile[i / 2] >> 4 : tile[i / 2]) & 15;
      if (fmt == 10) rgba(n * 17, n * 17, n * 17, 255);
      else rgba(0, 0, 0, n * 17);
      break;
    }
    default: {
      uint32_t block = (r / 4) * 2 + c / 4;
      const uint8_t* p = tile + block * (fmt == 12 ? 8 : 16);
      uint8_t rgb[3];
      DecodeEtc1Block(Le64(fmt == 12 ? p : p + 8), int(c % 4), int(r % 4), rgb);
      int a = fmt == 12 ? 255 : int((Le64(p) >> (4 * (4 * (c % 4) + r % 4))) & 15) * 17;
      rgba(rgb[0], rgb[1], rgb[2], a);
    }
  }
}

uint64_t ModelLegacyHash(const uint8_t* data, uint32_t w, uint32_t h, uint32_t fmt) {
  uint32_t P = kPlainModel[fmt];
  std::vector<uint8_t> pic(size_t(w) * h * P, 0);
  for (uint32_t y = 0; y < h / 8 * 8; ++y) {
    for (uint32_t x = 0; x < w / 8 * 8; ++x) {
      const uint8_t* tile = data + ((y / 8) * (w / 8) + x / 8) * kBitsModel[fmt] * 8;
      ModelTexel(tile, fmt, x % 8, y % 8, &pic[(size_t(h - 1 - y) * w + x) * P]);
    }
  }
  return CityHash64(pic.data(), pic.size());
}

TEST(TextureLegacyHash, MatchesTheModelForEveryFormat) {
  const uint32_t sizes[][2] = {{8, 8}, {12, 16}, {64, 32}};
  for (uint32_t fmt = 0; fmt < 14; ++fmt) {
    for (auto& s : sizes) {
      std::vector<uint8_t> bytes =
          textest::RandomBytes(size_t(s[0]) * s[1] * kBitsModel[fmt] / 8, fmt * 31 + s[0]);
      EXPECT_EQ(TextureLegacyHash(bytes.data(), s[0], s[1], fmt),
                ModelLegacyHash(bytes.data(), s[0], s[1], fmt))
          << "format " << fmt << " at " << s[0] << "x" << s[1];
    }
  }
}

TEST(TextureLegacyHash, FormatsOfOneSizeDifferButTheNewHashDoesNot) {
  std::vector<uint8_t> bytes = textest::RandomBytes(16 * 16 * 2, 5);
  EXPECT_NE(TextureLegacyHash(bytes.data(), 16, 16, 5), TextureLegacyHash(bytes.data(), 16, 16, 3));
  // The new hash is the guest bytes alone, whatever the format says.
  EXPECT_EQ(CityHash64(bytes.data(), TextureGuestBytes(16, 16, 5)),
            CityHash64(bytes.data(), TextureGuestBytes(16, 16, 3)));
}

// ---------------------------------------------------------------------------
// ETC1 blocks made by hand.
// ---------------------------------------------------------------------------
struct Etc1Word {
  uint64_t w = 0;
  Etc1Word& Set(int hi, int lo, uint64_t v) {
    w |= v << lo;
    (void)hi;
    return *this;
  }
  // Texel (x, y): lsb picks the larger modifier, msb makes it negative.
  Etc1Word& Index(int x, int y, int msb, int lsb) {
    int bit = 4 * x + y;
    w |= uint64_t(lsb) << bit | uint64_t(msb) << (16 + bit);
    return *this;
  }
};

TEST(Etc1Block, IndividualAndDifferentialModes) {
  // Individual mode, side by side: first sub-block R F, G 8, B 2; second R 0, G 1, B 3;
  // modifier rows 0 ({2, 8}) and 7 ({47, 183}).
  Etc1Word ind;
  ind.Set(63, 60, 0xF).Set(59, 56, 0x0).Set(55, 52, 0x8).Set(51, 48, 0x1).Set(47, 44, 0x2)
      .Set(43, 40, 0x3).Set(39, 37, 0).Set(36, 34, 7)
      .Index(0, 0, 0, 1).Index(3, 0, 1, 1).Index(2, 1, 0, 0);
  // Differential mode, stacked (flip): bases R 31, G 0, B 16 with deltas +3,
  // -4 and -1, so R and G of the second sub-block leave 0-31 (34 and -4).
  Etc1Word diff;
  diff.Set(63, 59, 31).Set(58, 56, 3).Set(55, 51, 0).Set(50, 48, 4).Set(47, 43, 16)
      .Set(42, 40, 7).Set(39, 37, 1).Set(36, 34, 2).Set(33, 33, 1).Set(32, 32, 1)
      .Index(1, 0, 1, 0).Index(0, 3, 0, 1).Index(3, 2, 0, 0);
  struct Case {
    uint64_t word;
    int x, y;
    uint8_t r, g, b;
  } cases[] = {
      {ind.w, 0, 0, 255, 144, 42},  // +8, clamped at 255
      {ind.w, 3, 0, 0, 0, 0},       // second sub-block, -183, clamped at 0
      {ind.w, 2, 1, 47, 64, 98},    // second sub-block, +47
      {diff.w, 1, 0, 250, 0, 127},  // first sub-block 255, 0, 132, -5
      // The second sub-block's out-of-range sums: 34 widens to 24, -4 to 255; 15 to 123.
      {diff.w, 0, 3, 53, 255, 152},  // +29
      {diff.w, 3, 2, 33, 255, 132},  // +9
  };
  for (const Case& c : cases) {
    uint8_t rgb[3];
    DecodeEtc1Block(c.word, c.x, c.y, rgb);
    EXPECT_EQ(rgb[0], c.r) << c.x << "," << c.y;
    EXPECT_EQ(rgb[1], c.g) << c.x << "," << c.y;
    EXPECT_EQ(rgb[2], c.b) << c.x << "," << c.y;
  }
}

TEST(DetileTexture, Etc1a4BlocksAndAlphaLandWhereTheyBelong) {
  Etc1Word diff;
  diff.Set(63, 59, 31).Set(58, 56, 3).Set(55, 51, 0).Set(50, 48, 4).Set(47, 43, 16)
      .Set(42, 40, 7).Set(39, 37, 1).Set(36, 34, 2).Set(33, 33, 1).Set(32, 32, 1)
      .Index(0, 3, 0, 1);
  std::vector<uint8_t> tex(64, 0);  // one tile, four blocks of 16 bytes
  uint64_t alpha = 0xF | uint64_t(3) << (4 * (4 * 1 + 2));  // (0,0) 15, (1,2) 3
  memcpy(&tex[3 * 16], &alpha, 8);                            // block 3: columns 4-7, rows 4-7
  memcpy(&tex[3 * 16 + 8], &diff.w, 8);
  std::vector<uint8_t> pic(8 * 8 * 4, 0);
  DetileTexture(tex.data(), 8, 8, 13, true, false, pic.data());
  auto at = [&](int x, int y) { return &pic[(y * 8 + x) * 4]; };
  EXPECT_EQ(at(4, 4)[3], 255);
  EXPECT_EQ(at(5, 6)[3], 51);
  EXPECT_EQ(at(4, 5)[3], 0);
  EXPECT_EQ(at(4, 7)[0], 53);  // block texel (0, 3)
  EXPECT_EQ(at(4, 7)[1], 255);
  EXPECT_EQ(at(4, 7)[2], 152);
}

TEST(DetileTexture, DumpConvertsFormatsZeroToFourToRgba) {
  struct Case {
    uint32_t format;
    std::vector<uint8_t> texel;
    uint8_t rgba[4];
  } cases[] = {
      {0, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {1, {1, 2, 3}, {3, 2, 1, 255}},
      {2, {0x21, 0xF8}, {255, 0, 132, 255}},  // R 31, G 0, B 16, A 1
      {2, {0x00, 0x00}, {0, 0, 0, 0}},
      {3, {0xE0, 0x07}, {0, 255, 0, 255}},  // G 63
      {3, {0x10, 0x84}, {132, 130, 132, 255}},  // R 16, G 32, B 16
      {4, {0x34, 0x12}, {17, 34, 51, 68}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> tex;
    for (int i = 0; i < 64; ++i) tex.insert(tex.end(), c.texel.begin(), c.texel.end());
    std::vector<uint8_t> pic(8 * 8 * 4, 0);
    DetileTexture(tex.data(), 8, 8, c.format, true, false, pic.data());
    EXPECT_EQ(std::vector<uint8_t>(pic.begin(), pic.begin() + 4),
              std::vector<uint8_t>(c.rgba, c.rgba + 4))
        << "format " << c.format;
  }
}

}  // namespace
