// Vertex input: the short float formats checked against their definitions
// for every value, the attribute loaders (types, alignment, skips, fixed and
// default attributes), addresses that wrap, the renderers' layout and batch
// load, and the immediate-mode vertices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/gpu/gx_test_util.h"

namespace {

using PicaVertex = PicaFixture;

uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// sign x 2^(exponent - bias) x 1.mantissa, with an all-ones exponent for
// infinity and NaN and a zero magnitude for zero: no subnormals.
float by_definition(uint32_t v, int mantissa_bits, int exponent_bits, int bias) {
  const uint32_t sign = (v >> (mantissa_bits + exponent_bits)) & 1;
  const uint32_t exponent = (v >> mantissa_bits) & ((1u << exponent_bits) - 1);
  const uint32_t mantissa = v & ((1u << mantissa_bits) - 1);
  float magnitude;
  if (exponent == 0 && mantissa == 0) {
    magnitude = 0.0f;
  } else if (exponent == (1u << exponent_bits) - 1) {
    magnitude = mantissa ? std::nanf("") : INFINITY;
  } else {
    magnitude = std::ldexp(1.0f + std::ldexp(float(mantissa), -mantissa_bits),
                           int(exponent) - bias);
  }
  return sign ? -magnitude : magnitude;
}

TEST(PicaFloatFormats, EveryValueMatchesItsDefinition) {
  struct Format {
    const char* name;
    float (*convert)(uint32_t);
    int mantissa, exponent, bias;
  } formats[] = {
      {"float24", pica_float24_to_float, 16, 7, 63},
      {"float20", pica_float20_to_float, 12, 7, 63},
      {"float16", pica_float16_to_float, 10, 5, 15},
  };
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const uint32_t count = 1u << (1 + f.exponent + f.mantissa);
    uint32_t wrong = 0, first_wrong = 0;
    for (uint32_t v = 0; v < count; ++v) {
      const float got = f.convert(v), want = by_definition(v, f.mantissa, f.exponent, f.bias);
      const bool ok = std::isnan(want) ? std::isnan(got) && ((bits(got) & 0x007FFFFF) ==
                                                             ((v & ((1u << f.mantissa) - 1))
                                                              << (23 - f.mantissa)))
                                       : bits(got) == bits(want);
      if (!ok && wrong++ == 0) first_wrong = v;
    }
    EXPECT_EQ(wrong, 0u) << "first at " << std::hex << first_wrong;
    // Bits above the format are ignored.
    EXPECT_EQ(bits(f.convert(0xFF000000u | 1)), bits(f.convert(1)));
  }
  EXPECT_EQ(bits(pica_float24_to_float(0x800000)), 0x80000000u);
  EXPECT_EQ(pica_float24_to_float(0x7F0000), INFINITY);
  EXPECT_EQ(pica_float24_to_float(0x000001), std::ldexp(1.0f + std::ldexp(1.0f, -16), -63));
}

constexpr uint32_t kBuffer = 0x14200000;  // guest address; physical 0x20200000
constexpr uint32_t kBufferPhysical = kBuffer + 0x0C000000;

void put(uint32_t address, const void* data, size_t n) { memcpy(guest_ptr(address), data, n); }

// Loader j: its buffer at offset from the base, its component codes, stride
// and component count.
void set_loader(int j, uint32_t offset, std::vector<uint32_t> codes, uint32_t stride) {
  uint32_t lo = 0, hi = 0;
  for (size_t k = 0; k < codes.size(); ++k) {
    if (k < 8) {
      lo |= codes[k] << (4 * k);
    } else {
      hi |= codes[k] << (4 * (k - 8));
    }
  }
  PicaRegisterFile[0x203 + 3 * j] = offset;
  PicaRegisterFile[0x204 + 3 * j] = lo;
  PicaRegisterFile[0x205 + 3 * j] = hi | stride << 16 | uint32_t(codes.size()) << 28;
}
// Attribute a: type (0 s8, 1 u8, 2 s16, 3 float) and component count.
void set_format(int a, uint32_t type, uint32_t components) {
  const uint32_t nibble = type | (components - 1) << 2;
  uint32_t& reg = PicaRegisterFile[a < 8 ? 0x201 : 0x202];
  const int shift = 4 * (a < 8 ? a : a - 8);
  reg = (reg & ~(0xFu << shift)) | nibble << shift;
}
void set_count(uint32_t attributes) {
  PicaRegisterFile[0x202] = (PicaRegisterFile[0x202] & 0x0FFFFFFF) | (attributes - 1) << 28;
}

struct Attr {
  float v[4];
};
std::vector<Attr> load(uint32_t vertex) {
  float a[16][4];
  int n = pica_load_vertex_attributes(vertex, a);
  std::vector<Attr> out;
  for (int i = 0; i < n; ++i) out.push_back(Attr{{a[i][0], a[i][1], a[i][2], a[i][3]}});
  return out;
}
void expect_attr(const Attr& got, std::initializer_list<float> want) {
  int i = 0;
  for (float w : want) EXPECT_EQ(got.v[i++], w) << "component " << i - 1;
}

TEST_F(PicaVertex, ElementTypesAlignmentAndSkips) {
  PicaRegisterFile[0x200] = kBufferPhysical / 8;
  // Vertex 1 of a 32-byte stride: s8 x3 (3 bytes), s16 x2 aligned to 2 (at
  // 4), a skip of 8 after aligning to 4 (8 -> 16), u8 x1 (at 16), float x2
  // aligned to 4 (at 20).
  set_count(4);
  set_format(0, 0, 3);
  set_format(1, 2, 2);
  set_format(2, 1, 1);
  set_format(3, 3, 2);
  set_loader(0, 0, {0, 1, 13, 2, 3}, 32);
  uint8_t v[32] = {};
  const int8_t s8[3] = {-1, 2, -128};
  memcpy(v, s8, 3);
  const int16_t s16[2] = {-300, 7};
  memcpy(v + 4, s16, 4);
  v[16] = 200;
  const float f[2] = {1.5f, -2.25f};
  memcpy(v + 20, f, 8);
  put(kBuffer + 32, v, 32);
  memset(guest_ptr(kBuffer), 0x55, 32);

  std::vector<Attr> a = load(1);
  ASSERT_EQ(a.size(), 4u);
  expect_attr(a[0], {-1, 2, -128, 1});
  expect_attr(a[1], {-300, 7, 0, 1});
  expect_attr(a[2], {200, 0, 0, 1});
  expect_attr(a[3], {1.5f, -2.25f, 0, 1});
}

TEST_F(PicaVertex, FixedDefaultAndReplacedAttributes) {
  PicaRegisterFile[0x200] = kBufferPhysical / 8;
  set_count(16);
  // Attribute 2 fixed; attribute 5 fixed and loaded too; attribute 0 named by
  // two loaders (the later wins); attribute 1 named by none; attributes 12-15
  // have no loader code and stay at their default.
  for (int a = 0; a < 12; ++a) set_format(a, 3, 4);
  PicaRegisterFile[0x202] |= (1u << (16 + 2)) | (1u << (16 + 5));
  const float fixed2[4] = {9, 8, 7, 6}, fixed5[4] = {5, 5, 5, 5};
  memcpy(g_pica_ports.fixed_attributes[2], fixed2, 16);
  memcpy(g_pica_ports.fixed_attributes[5], fixed5, 16);
  set_loader(0, 0, {0, 5}, 32);
  set_loader(1, 0x100, {0}, 16);
  const float first[8] = {1, 1, 1, 1, 2, 2, 2, 2}, second[4] = {3, 3, 3, 3};
  put(kBuffer, first, 32);
  put(kBuffer + 0x100, second, 16);

  std::vector<Attr> a = load(0);
  ASSERT_EQ(a.size(), 16u);
  expect_attr(a[0], {3, 3, 3, 3});
  expect_attr(a[1], {0, 0, 0, 1});
  expect_attr(a[2], {9, 8, 7, 6});
  expect_attr(a[5], {2, 2, 2, 2});
  for (int i = 12; i < 16; ++i) expect_attr(a[i], {0, 0, 0, 1});
}

TEST_F(PicaVertex, AttributesPastTheCountAreNotStoredButTakeRoom) {
  PicaRegisterFile[0x200] = kBufferPhysical / 8;
  set_count(1);
  set_format(0, 3, 1);
  set_format(1, 3, 1);
  set_loader(0, 0, {1, 0}, 8);
  const float f[2] = {4, 5};
  put(kBuffer, f, 8);
  std::vector<Attr> a = load(0);
  ASSERT_EQ(a.size(), 1u);
  expect_attr(a[0], {5, 0, 0, 1});
}

TEST_F(PicaVertex, ALoaderReadsTwelveComponentsAtMost) {
  PicaRegisterFile[0x200] = kBufferPhysical / 8;
  set_count(2);
  set_format(0, 1, 1);
  set_format(1, 1, 1);
  // Fifteen components claimed: codes 0 and 1, ten 4-byte skips, and the
  // stride 0x11 and zero bits in the nibbles a 13th-15th code would read
  // (naming attributes 1, 1 and 0 again at later offsets).
  set_loader(0, 0, {0, 1, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12}, 0x11);
  PicaRegisterFile[0x205] = (PicaRegisterFile[0x205] & 0x0FFFFFFF) | 15u << 28;
  uint8_t bytes[64];
  for (int i = 0; i < 64; ++i) bytes[i] = uint8_t(i + 1);
  put(kBuffer, bytes, 64);
  std::vector<Attr> a = load(0);
  expect_attr(a[0], {1, 0, 0, 1});
  expect_attr(a[1], {2, 0, 0, 1});
}

TEST_F(PicaVertex, FetchAddressesWrapInsideTheGuestSpace) {
  // Base at physical 0x18000000 (guest 0x1F000000), stride 16: vertex n lies
  // at 0x1F000000 + 16n modulo 2^32.
  PicaRegisterFile[0x200] = 0x18000000 / 8;
  set_count(1);
  set_format(0, 3, 4);
  set_loader(0, 0, {0}, 16);
  const uint32_t to_low = (0x100000000ull - 0x1F000000 + 0x00200000) / 16;
  const float low[4] = {7, 7, 7, 7};
  put(0x00200000, low, 16);
  expect_attr(load(to_low)[0], {7, 7, 7, 7});
  // The last word of the guest space, then nothing: the rest reads zero.
  set_loader(0, 0xC, {0}, 16);
  const uint32_t to_top = (0xFFFFFFFCu - 0x1F00000C) / 16;
  const float top = 3;
  put(0xFFFFFFFC, &top, 4);
  expect_attr(load(to_top)[0], {3, 0, 0, 0});
  // A base outside both memories reads from guest address 0 on.
  set_loader(0, 0, {0}, 16);
  PicaRegisterFile[0x200] = 0x10000000 / 8;
  const float zero_page[4] = {1, 2, 3, 4};
  put(0x10, zero_page, 16);
  expect_attr(load(1)[0], {1, 2, 3, 4});
}

TEST_F(PicaVertex, LayoutForTheRenderers) {
  PicaRegisterFile[0x200] = kBufferPhysical / 8;
  set_count(3);
  set_format(0, 3, 3);
  set_format(1, 1, 4);
  set_format(2, 2, 2);
  PicaRegisterFile[0x202] |= 1u << (16 + 2);  // fixed, and also loaded
  set_loader(0, 0x40, {0, 1}, 16);
  set_loader(3, 0x80, {14, 2}, 12);
  PicaAttributeStream s[48];
  float defaults[16][4];
  ASSERT_EQ(pica_attribute_layout(s, defaults), 3);
  auto entry = [](const PicaAttributeStream& e) {
    return std::vector<uint32_t>{e.address, e.stride, e.type, e.components, e.attribute, e.loader};
  };
  EXPECT_EQ(entry(s[0]), (std::vector<uint32_t>{kBuffer + 0x40, 16, 3, 3, 0, 0}));
  EXPECT_EQ(entry(s[1]), (std::vector<uint32_t>{kBuffer + 0x40 + 12, 16, 1, 4, 1, 0}));
  EXPECT_EQ(entry(s[2]), (std::vector<uint32_t>{kBuffer + 0x80 + 12, 12, 2, 2, 2, 3}));
  EXPECT_EQ(defaults[0][3], 1.0f);
  EXPECT_EQ(defaults[2][0], g_pica_ports.fixed_attributes[2][0]);
  EXPECT_EQ(pica_attribute_count(), 3);
}

TEST_F(PicaVertex, LayoutKeepsTheFirst48Entries) {
  PicaRegisterFile[0x200] = kBufferPhysical / 8;
  set_count(12);
  for (int a = 0; a < 12; ++a) set_format(a, 1, 1);
  // Twelve loaders of twelve components: 144 in all.
  for (int j = 0; j < 12; ++j) {
    set_loader(j, 0x1000 * uint32_t(j), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12);
  }
  PicaAttributeStream s[48];
  float defaults[16][4];
  ASSERT_EQ(pica_attribute_layout(s, defaults), 48);
  EXPECT_EQ(s[47].loader, 3);
  EXPECT_EQ(s[47].attribute, 11);
  // The shading path reads them all: attribute 0 comes from the last loader.
  put(kBuffer + 0xB000, "\x63", 1);
  float a[16][4];
  ASSERT_EQ(pica_load_vertex_attributes(0, a), 12);
  EXPECT_EQ(a[0][0], 99.0f);
}

TEST_F(PicaVertex, BatchLoadEqualsOneByOne) {
  PicaRegisterFile[0x200] = kBufferPhysical / 8;
  set_count(3);
  set_format(0, 3, 3);
  set_format(1, 0, 4);
  set_loader(0, 0, {0, 1}, 16);
  std::vector<uint8_t> bytes(16 * 8);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37);
  put(kBuffer, bytes.data(), bytes.size());
  const uint32_t indices[4] = {5, 0, 7, 5};
  float batch[4 * 3][4];
  pica_load_vertices(indices, 4, batch);
  for (int k = 0; k < 4; ++k) {
    float one[16][4];
    ASSERT_EQ(pica_load_vertex_attributes(indices[k], one), 3);
    EXPECT_EQ(memcmp(batch[3 * k], one, sizeof(float[3][4])), 0) << k;
  }
}

TEST_F(PicaVertex, ImmediateModeVertices) {
  // Sixteen attributes claimed: twelve are stored per vertex.
  PicaRegisterFile[0x242] = 15;
  for (int v = 0; v < 2; ++v) {
    for (int a = 0; a < 12; ++a) {
      for (int c = 0; c < 4; ++c) g_pica_immediate.vertices[v][a][c] = float(100 * v + 10 * a + c);
    }
  }
  g_pica_immediate.count = 2;
  g_pica_immediate.drawing = 1;
  EXPECT_EQ(pica_attribute_count(), 16);
  PicaAttributeStream s[48];
  float defaults[16][4];
  EXPECT_EQ(pica_attribute_layout(s, defaults), -1);
  float a[16][4];
  EXPECT_EQ(pica_load_vertex_attributes(1, a), 12);
  EXPECT_EQ(a[11][3], 213.0f);
  // The batch load fills the four without storage with (0, 0, 0, 1).
  float batch[2 * 16][4];
  memset(batch, 0xFF, sizeof batch);
  const uint32_t indices[2] = {1, 0};
  pica_load_vertices(indices, 2, batch);
  EXPECT_EQ(batch[0][0], 100.0f);
  EXPECT_EQ(batch[16][0], 0.0f);
  for (int k = 0; k < 2; ++k) {
    for (int i = 12; i < 16; ++i) {
      const float* v = batch[16 * k + i];
      EXPECT_TRUE(v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 1) << k << " " << i;
    }
  }
  g_pica_immediate.drawing = 0;
}

}  // namespace
