// Software rasteriser on tiny targets computed by hand: coverage rules,
// culling, scissor, slices, depth, stencil, alpha, fog, blending, logic
// operations, write masks, the buffer formats and the guards on addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kColor = 0x1F000000;
constexpr uint32_t kDepth = 0x1F100000;

PicaVertexOut wv(float x, float y, float z = 0.5f, float r = 1, float g = 1, float b = 1,
                 float a = 1) {
  PicaVertexOut v{};
  v.pos[0] = x;
  v.pos[1] = y;
  v.pos[2] = z;
  v.pos[3] = 1;  // 1 / w
  v.color[0] = r;
  v.color[1] = g;
  v.color[2] = b;
  v.color[3] = a;
  return v;
}

struct Counters {
  uint64_t covered, zfail, afail, written;
  static Counters now() {
    return {pica_sw_stats.px_covered, pica_sw_stats.zfail, pica_sw_stats.afail,
            pica_sw_stats.written};
  }
  Counters operator-(const Counters& o) const {
    return {covered - o.covered, zfail - o.zfail, afail - o.afail, written - o.written};
  }
};

struct SwRaster : testing::Test {
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
    memset(guest_ptr(kColor), 0, 0x200000);
    target(8, 8, 0);
    uint32_t* r = PicaRegisterFile;
    r[0x113] = 0xF;       // colour writes
    r[0x107] = 0xF << 8;  // all channels
    r[0x100] = 0;         // logic op 0x102 = copy
    r[0x102] = 3;
    r[0x06D] = 1;  // window depth
    // Stage 0 passes the vertex colour; stages 1-5 pass the previous one.
    for (uint32_t base : {0x0C0u, 0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u}) {
      r[base] = base == 0x0C0 ? 0 : 0x000F000F;
      r[base + 1] = 0;
      r[base + 2] = 0;
    }
  }
  static void target(uint32_t w, uint32_t h, uint32_t format, uint32_t depth_format = 3,
                     uint32_t depth = kDepth) {
    pica_sw_target = PicaSwTarget{kColor, depth, depth_format, format, 0, w, h};
  }
  static void draw(const PicaVertexOut& a, const PicaVertexOut& b, const PicaVertexOut& c,
                   int slice = 0, int slices = 1) {
    pica_sw_rasterize(&a, &b, &c, slice, slices);
  }
  // A w x h rectangle as two triangles sharing the diagonal (0, 0)-(w, h).
  static void square(float w, float h, float z = 0.5f, float r = 1, float g = 1, float b = 1,
                     float a = 1, int slice = 0, int slices = 1) {
    draw(wv(0, 0, z, r, g, b, a), wv(w, 0, z, r, g, b, a), wv(w, h, z, r, g, b, a), slice, slices);
    draw(wv(0, 0, z, r, g, b, a), wv(w, h, z, r, g, b, a), wv(0, h, z, r, g, b, a), slice, slices);
  }
  static uint8_t* at(uint32_t base, uint32_t x, uint32_t y, uint32_t bytes) {
    const PicaSwTarget& t = pica_sw_target;
    return guest_ptr(base) + pica_sw_pixel_index(x, y, t.width, t.height) * bytes;
  }
  static uint32_t rgba8(uint32_t x, uint32_t y) {
    uint32_t v;
    memcpy(&v, at(kColor, x, y, 4), 4);
    return v;  // alpha in the low byte, red in the high one
  }
  static uint8_t red(uint32_t x, uint32_t y) { return at(kColor, x, y, 4)[3]; }
  static uint32_t depth24(uint32_t x, uint32_t y) {
    const uint8_t* p = at(kDepth, x, y, 4);
    return uint32_t(p[0] | p[1] << 8 | p[2] << 16);
  }
  static uint8_t stencil(uint32_t x, uint32_t y) { return at(kDepth, x, y, 4)[3]; }
};

TEST_F(SwRaster, PixelAddressesFollowTheTiledBottomUpLayout) {
  // 16 x 16: window row 15 is stored row 0.
  EXPECT_EQ(pica_sw_pixel_index(0, 15, 16, 16), 0u);
  EXPECT_EQ(pica_sw_pixel_index(1, 15, 16, 16), 1u);
  EXPECT_EQ(pica_sw_pixel_index(0, 14, 16, 16), 2u);
  EXPECT_EQ(pica_sw_pixel_index(7, 8, 16, 16), 63u);
  EXPECT_EQ(pica_sw_pixel_index(8, 15, 16, 16), 64u);
  EXPECT_EQ(pica_sw_pixel_index(0, 7, 16, 16), 128u);
  EXPECT_EQ(pica_sw_pixel_index(9, 0, 16, 16), 128u + 64 + 1 + 42);
}

TEST_F(SwRaster, ASharedEdgeThroughPixelCentresIsDrawnByBoth) {
  PicaRegisterFile[0x100] = 1 << 8;                                     // blending
  PicaRegisterFile[0x101] = 1u << 16 | 1u << 20 | 1u << 24 | 1u << 28;  // one + one
  const Counters before = Counters::now();
  square(8, 8, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f);
  const Counters d = Counters::now() - before;
  EXPECT_EQ(d.covered, 72u);  // 64 + the 8 diagonal centres twice
  EXPECT_EQ(d.written, 72u);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      EXPECT_EQ(red(x, y), x == y ? 128 : 64) << x << "," << y;
    }
  }
}

TEST_F(SwRaster, EdgesOffPixelCentresLeaveNoGapAndNoOverlap) {
  // Fans around inner points and a strip-ordered quad cover a 32 x 32
  // square; with additive blending every pixel must be drawn exactly once.
  target(32, 32, 0);
  PicaRegisterFile[0x100] = 1 << 8;
  PicaRegisterFile[0x101] = 1u << 16 | 1u << 20 | 1u << 24 | 1u << 28;
  auto v = [](float x, float y) { return wv(x, y, 0.5f, 0.25f, 0, 0, 1); };
  const PicaVertexOut corners[4] = {v(0, 0), v(32, 0), v(32, 32), v(0, 32)};
  auto check = [&](const char* what) {
    for (uint32_t y = 0; y < 32; ++y) {
      for (uint32_t x = 0; x < 32; ++x) {
        ASSERT_EQ(red(x, y), 64) << what << " at " << x << "," << y;
      }
    }
    memset(guest_ptr(kColor), 0, 32 * 32 * 4);
  };
  for (const PicaVertexOut& m : {v(3.3f, 4.1f), v(13.37f, 9.71f), v(21.2f, 17.9f)}) {
    for (int i = 0; i < 4; ++i) draw(m, corners[i], corners[(i + 1) % 4]);
    check("fan");
  }
  // As a strip draws a quad: (a, b, c), then (c, b, d).
  const PicaVertexOut a = v(-0.5f, -0.37f), b = v(32.6f, -0.2f), c = v(-0.3f, 32.7f),
                      d = v(32.4f, 32.55f);
  draw(a, b, c);
  draw(c, b, d);
  check("strip");
}

TEST_F(SwRaster, CullModesDropOneWinding) {
  // Counter-clockwise in window space (y up): positive area.
  const PicaVertexOut a = wv(0, 0), b = wv(8, 0), c = wv(0, 8);
  const struct {
    uint32_t mode;
    bool positive_drawn, negative_drawn;
  } cases[] = {{0, true, true}, {1, false, true}, {2, true, false}, {3, true, true}};
  for (const auto& k : cases) {
    pica_sw_target.cull = k.mode;
    Counters before = Counters::now();
    draw(a, b, c);
    EXPECT_EQ((Counters::now() - before).covered > 0, k.positive_drawn) << "mode " << k.mode;
    before = Counters::now();
    draw(a, c, b);
    EXPECT_EQ((Counters::now() - before).covered > 0, k.negative_drawn) << "mode " << k.mode;
  }
}

TEST_F(SwRaster, ZeroAreaAndOutsideTrianglesTouchNothing) {
  const Counters before = Counters::now();
  draw(wv(0, 0), wv(4, 4), wv(8, 8));        // a line
  draw(wv(20, 20), wv(30, 20), wv(20, 30));  // past the target
  const Counters d = Counters::now() - before;
  EXPECT_EQ(d.covered, 0u);
  EXPECT_EQ(d.written, 0u);
  EXPECT_EQ(rgba8(0, 0), 0u);
}

TEST_F(SwRaster, TheScissorKeepsItsFirstAndLastColumnsAndRows) {
  uint32_t* r = PicaRegisterFile;
  r[0x065] = 1;
  r[0x066] = 2 | 3u << 16;  // first x 2, y 3
  r[0x067] = 5 | 6u << 16;  // last x 5, y 6
  square(8, 8);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x <= 5 && y >= 3 && y <= 6;
      EXPECT_EQ(red(x, y), inside ? 255 : 0) << x << "," << y;
    }
  }
}

TEST_F(SwRaster, SlicesOwnEveryNthBandOfEightRows) {
  target(8, 48, 0);
  for (int slice = 0; slice < 4; ++slice) {
    memset(guest_ptr(kColor), 0, 0x2000);
    square(8, 48, 0.5f, 1, 1, 1, 1, slice, 4);
    for (uint32_t y = 0; y < 48; ++y) {
      const bool mine = int(y / 8) % 4 == slice;
      EXPECT_EQ(red(3, y), mine ? 255 : 0) << "slice " << slice << " row " << y;
    }
  }
  // One slice draws every row.
  memset(guest_ptr(kColor), 0, 0x2000);
  square(8, 48);
  for (uint32_t y = 0; y < 48; ++y) EXPECT_EQ(red(0, y), 255) << y;
}

TEST_F(SwRaster, AlphaTestComparesTheByteValue) {
  uint32_t* r = PicaRegisterFile;
  const struct {
    uint32_t function, reference;
    bool pass;
  } cases[] = {{4, 128, false}, {5, 128, true},  {2, 128, true}, {3, 128, false},
               {6, 127, true},  {7, 129, false}, {0, 0, false},  {1, 255, true}};
  for (const auto& k : cases) {
    r[0x104] = 1 | k.function << 4 | k.reference << 8;
    memset(guest_ptr(kColor), 0, 256);
    const Counters before = Counters::now();
    square(8, 8, 0.5f, 1, 1, 1, 0.5f);  // alpha 0.5 is 128
    const Counters d = Counters::now() - before;
    EXPECT_EQ(d.afail, k.pass ? 0u : 72u) << "function " << k.function;
    EXPECT_EQ(red(1, 0), k.pass ? 255 : 0) << "function " << k.function;
  }
}

TEST_F(SwRaster, DepthTestWriteAndFormats) {
  uint32_t* r = PicaRegisterFile;
  r[0x114] = 3;
  r[0x115] = 3;
  r[0x107] |= 1 | 4u << 4 | 1u << 12;    // test with less, write
  memset(guest_ptr(kDepth), 0xFF, 256);  // far
  square(8, 8, 0.25f);
  EXPECT_EQ(depth24(2, 5), uint32_t(0.25f * 16777215 + 0.5f));
  EXPECT_EQ(stencil(2, 5), 0xFF);  // depth writes keep the stencil byte
  // Farther fragments fail and count.
  memset(guest_ptr(kColor), 0, 256);
  Counters before = Counters::now();
  square(8, 8, 0.5f);
  EXPECT_EQ((Counters::now() - before).zfail, 72u);
  EXPECT_EQ(red(2, 5), 0);
  // 16-bit depth.
  target(8, 8, 0, 0);
  memset(guest_ptr(kDepth), 0xFF, 256);
  square(8, 8, 0.5f);
  uint16_t d16;
  memcpy(&d16, at(kDepth, 1, 1, 2), 2);
  EXPECT_EQ(d16, uint16_t(0.5f * 65535 + 0.5f));
  EXPECT_FLOAT_EQ(pica_sw_read_depth(1, 1), float(d16) / 65535);
}

// A triangle of one depth stores that depth at every pixel it covers, in
// every depth format: the GPU renderers store exactly this, so a pixel one
// unit under (the weights not summing to exactly one) reads back apart.
TEST_F(SwRaster, ATriangleOfOneDepthStoresExactlyThatDepthInEveryFormat) {
  uint32_t* r = PicaRegisterFile;
  r[0x114] = 3;
  r[0x115] = 3;
  r[0x107] |= 1 | 1u << 4 | 1u << 12;  // always, write
  const float depths[] = {1 / 16.0f, 5 / 16.0f, 6 / 16.0f, 7 / 16.0f, 0.5f, 9 / 16.0f,
                          11 / 16.0f, 13 / 16.0f, 15 / 16.0f, 0.1f, 0.3f, 1 / 3.0f,
                          0.7f, 0.999f};
  const uint32_t bytes[] = {2, 3, 3, 4};
  for (uint32_t format = 0; format < 4; ++format) {
    target(32, 32, 0, format);
    for (const float z : depths) {
      memset(guest_ptr(kDepth), 0, 32 * 32 * 4);
      square(32, 32, z);
      draw(wv(0.3f, 1.7f, z), wv(31.1f, 2.9f, z), wv(5.5f, 30.2f, z));
      const uint32_t want = format == 0 ? uint32_t(z * 65535.0f + 0.5f)
                                        : uint32_t(double(z) * 16777215.0 + 0.5);
      int apart = 0;
      for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
          const uint8_t* p = at(kDepth, x, y, bytes[format]);
          const uint32_t got = format == 0 ? uint32_t(p[0] | p[1] << 8)
                                           : uint32_t(p[0] | p[1] << 8 | p[2] << 16);
          apart += got != want;
        }
      EXPECT_EQ(apart, 0) << "depth format " << format << ", depth " << z;
    }
  }
}

TEST_F(SwRaster, DepthTimesWIsClampedToOne) {
  uint32_t* r = PicaRegisterFile;
  r[0x06D] = 0;  // depth times w
  r[0x114] = 3;
  r[0x115] = 3;
  r[0x107] |= 1 | 1u << 4 | 1u << 12;  // always, write
  PicaVertexOut a = wv(0, 0, 0.75f), b = wv(8, 0, 0.75f), c = wv(0, 8, 0.75f);
  a.pos[3] = b.pos[3] = c.pos[3] = 0.5f;  // w = 2: 1.5 clamps to 1
  draw(a, b, c);
  EXPECT_EQ(depth24(0, 0), 16777215u);
  a.pos[3] = b.pos[3] = c.pos[3] = 2.0f;  // w = 0.5
  draw(a, b, c);
  EXPECT_EQ(depth24(0, 0), uint32_t(0.375f * 16777215 + 0.5f));
}

TEST_F(SwRaster, StencilOperations) {
  const struct {
    unsigned op;
    uint8_t stored, want;
  } cases[] = {{0, 7, 7}, {1, 7, 0}, {2, 7, 0x5A},    {3, 255, 255}, {3, 7, 8},
               {4, 0, 0}, {4, 7, 6}, {5, 0x0F, 0xF0}, {6, 255, 0},   {7, 0, 255}};
  for (const auto& k : cases) {
    at(kDepth, 0, 0, 4)[3] = 0;
    pica_sw_stencil_op(0, 0, k.op, k.stored, 0x5A, 0xFF);
    EXPECT_EQ(stencil(0, 0), k.want) << "op " << k.op;
  }
  // The write mask keeps the stored bits it clears; a zero mask stores nothing.
  pica_sw_stencil_op(0, 0, 1, 0xFF, 0, 0x0F);
  EXPECT_EQ(stencil(0, 0), 0xF0);
  at(kDepth, 0, 0, 4)[3] = 0x33;
  pica_sw_stencil_op(0, 0, 2, 0x33, 0x5A, 0);
  EXPECT_EQ(stencil(0, 0), 0x33);
}

TEST_F(SwRaster, StencilTestThenLateDepth) {
  uint32_t* r = PicaRegisterFile;
  r[0x114] = 3;
  r[0x115] = 3;
  // Equal to reference 1 under mask 0xFF; fail: replace, depth fail: increment, pass: invert.
  r[0x105] = 1 | 2u << 4 | 0xFFu << 8 | 1u << 16 | 0xFFu << 24;
  r[0x106] = 2 | 3u << 4 | 5u << 8;
  r[0x107] |= 1 | 4u << 4;  // depth less, no depth write
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      uint8_t* p = at(kDepth, x, y, 4);
      const uint32_t z = x < 4 ? 0 : 0xFFFFFF;  // left half near: depth fails there
      p[0] = uint8_t(z), p[1] = uint8_t(z >> 8), p[2] = uint8_t(z >> 16);
      p[3] = y < 4 ? 1 : 9;  // top rows 0-3 match the reference
    }
  }
  square(8, 8, 0.5f);
  // (Pixels off the shared diagonal, which both triangles draw.)
  EXPECT_EQ(stencil(1, 2), 2);  // stencil pass, depth fail: increment
  EXPECT_EQ(red(1, 2), 0);
  EXPECT_EQ(stencil(6, 1), 0xFE);  // both pass: invert
  EXPECT_EQ(red(6, 1), 255);
  EXPECT_EQ(stencil(6, 5), 1);  // stencil fail: replace by the reference
  EXPECT_EQ(red(6, 5), 0);
}

TEST_F(SwRaster, NoStencilTestWithoutTheStencilFormat) {
  uint32_t* r = PicaRegisterFile;
  target(8, 8, 0, 2);  // 24-bit depth, no stencil
  r[0x114] = 3;
  r[0x115] = 3;
  r[0x105] = 1 | 0u << 4 | 0xFFu << 8;  // never passes, were it run
  square(8, 8);
  EXPECT_EQ(red(3, 3), 255);
}

TEST_F(SwRaster, BlendFactorTable) {
  const float src[4] = {0.1f, 0.2f, 0.3f, 0.4f}, dst[4] = {0.5f, 0.6f, 0.7f, 0.8f},
              k[4] = {0.9f, 0.15f, 0.25f, 0.35f};
  const float want_g[16] = {0,    1,    0.2f,  0.8f,  0.6f,  0.4f,  0.4f, 0.6f,
                            0.8f, 0.2f, 0.15f, 0.85f, 0.35f, 0.65f, 0.2f, 1};
  const float want_a[16] = {0,    1,    0.4f,  0.6f,  0.8f,  0.2f,  0.4f, 0.6f,
                            0.8f, 0.2f, 0.35f, 0.65f, 0.35f, 0.65f, 1,    1};
  for (unsigned code = 0; code < 16; ++code) {
    EXPECT_NEAR(pica_sw_blend_factor(code, 1, src, dst, k), want_g[code], 1e-6f) << code;
    EXPECT_NEAR(pica_sw_blend_factor(code, 3, src, dst, k), want_a[code], 1e-6f) << code;
  }
}

TEST_F(SwRaster, BlendEquations) {
  uint32_t* r = PicaRegisterFile;
  r[0x100] = 1 << 8;
  const struct {
    uint32_t equation;
    uint8_t want;  // red with source 0.5 (factor src alpha 0.5), destination 0.8 (factor 1)
  } cases[] = {{0, 255}, {1, 0}, {2, 140}, {3, 128}, {4, 204}, {5, 255}};
  for (const auto& k : cases) {
    for (uint32_t i = 0; i < 64; ++i) memcpy(guest_ptr(kColor + 4 * i), "\xFF\x00\x00\xCC", 4);
    r[0x101] = k.equation | k.equation << 8 | 6u << 16 | 1u << 20 | 6u << 24 | 1u << 28;
    draw(wv(0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f), wv(8, 0, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f),
         wv(0, 8, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f));
    EXPECT_EQ(red(0, 0), k.want) << "equation " << k.equation;
  }
}

TEST_F(SwRaster, LogicOperationsCopyClearAndNoOp) {
  uint32_t* r = PicaRegisterFile;
  for (uint32_t i = 0; i < 64; ++i) memcpy(guest_ptr(kColor + 4 * i), "\x11\x22\x33\x44", 4);
  r[0x102] = 6;  // no-op: pixels rewritten with their own value, still counted
  Counters before = Counters::now();
  square(8, 8);
  EXPECT_EQ((Counters::now() - before).written, 72u);
  EXPECT_EQ(rgba8(4, 4), 0x44332211u);
  r[0x102] = 0;  // clear
  square(8, 8);
  EXPECT_EQ(rgba8(4, 4), 0u);
  r[0x102] = 9;  // any other: copy, noted once
  testing::internal::CaptureStderr();
  square(8, 8, 0.5f, 1, 0, 0, 1);
  square(8, 8, 0.5f, 1, 0, 0, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica: logic op 9 drawn as Copy\n");
  EXPECT_EQ(rgba8(4, 4), 0xFF0000FFu);
}

TEST_F(SwRaster, WriteMaskKeepsClearedChannels) {
  PicaRegisterFile[0x107] = 0x5 << 8;  // red and blue
  for (uint32_t i = 0; i < 64; ++i) memcpy(guest_ptr(kColor + 4 * i), "\x11\x22\x33\x44", 4);
  square(8, 8, 0.5f, 1, 1, 1, 1);
  EXPECT_EQ(rgba8(2, 2), 0xFF33FF11u);
  // Colour writes off: nothing stored or counted.
  PicaRegisterFile[0x113] = 0;
  const Counters before = Counters::now();
  square(8, 8, 0.5f, 0, 0, 0, 0);
  EXPECT_EQ((Counters::now() - before).written, 0u);
  EXPECT_EQ(rgba8(2, 2), 0xFF33FF11u);
}

TEST_F(SwRaster, ColourFormatsStoreAndReadBack) {
  const struct {
    uint32_t format;
    float in[4];
    uint32_t stored;  // the pixel's bytes, little-endian
    float back[4];
  } cases[] = {
      {0, {1, 0.5f, 0, 0.25f}, 0xFF800040u, {1, 128 / 255.f, 0, 64 / 255.f}},
      {2, {1, 0.5f, 0, 0.5f}, 0xF801u | 16u << 6, {1, 16 / 31.f, 0, 1}},  // alpha 128 > 127
      {2, {1, 0.5f, 0, 0.49f}, 0xF800u | 16u << 6, {1, 16 / 31.f, 0, 0}},
      {3, {1, 0.5f, 1, 1}, 0xF800u | 32u << 5 | 31u, {1, 32 / 63.f, 1, 1}},
      {4, {1, 0.5f, 0, 1}, 0xF80Fu, {1, 8 / 15.f, 0, 1}},
  };
  for (const auto& k : cases) {
    target(8, 8, k.format);
    memset(guest_ptr(kColor), 0, 256);
    draw(wv(0, 0, 0.5f, k.in[0], k.in[1], k.in[2], k.in[3]),
         wv(8, 0, 0.5f, k.in[0], k.in[1], k.in[2], k.in[3]),
         wv(0, 8, 0.5f, k.in[0], k.in[1], k.in[2], k.in[3]));
    const uint32_t bytes = k.format == 0 ? 4 : 2;
    uint32_t stored = 0;
    memcpy(&stored, at(kColor, 0, 0, bytes), bytes);
    EXPECT_EQ(stored, k.stored) << "format " << k.format;
    float back[4];
    pica_sw_read_color(0, 0, back);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(back[c], k.back[c], 1e-6f) << k.format << " " << c;
  }
  // RGB8 stores nothing and reads as opaque black.
  target(8, 8, 1);
  memset(guest_ptr(kColor), 0x77, 256);
  square(8, 8);
  EXPECT_EQ(guest_ptr(kColor)[0], 0x77);
  float back[4];
  pica_sw_read_color(0, 0, back);
  EXPECT_EQ(back[0] + back[1] + back[2], 0.0f);
  EXPECT_EQ(back[3], 1.0f);
}

TEST_F(SwRaster, FogMixesByTheTableAtTheDepth) {
  uint32_t* r = PicaRegisterFile;
  r[0x0E0] = 5;
  r[0x0E1] = 0x0000FF;  // red fog
  // Entry 64 (depth 0.5): value 1024 / 2047, difference +1023.
  PicaLookupTables.fog[64] = 1024u << 13 | 1023u;
  square(8, 8, 0.5f + 0.5f / 128, 0, 0, 1, 1);  // index 64, fraction 0.5
  const float f = 1024.0f / 2047 + 0.5f * 1023 / 2047;
  EXPECT_EQ(red(1, 1), uint8_t((1 - f) * 255 + 0.5f));
  EXPECT_EQ(at(kColor, 1, 1, 4)[1], uint8_t(f * 255 + 0.5f));  // blue
  EXPECT_EQ(at(kColor, 1, 1, 4)[0], 255);                      // alpha unchanged
  // Bit 16 indexes by 1 - depth: entry 63, value 0 with no difference: all fog.
  r[0x0E0] |= 1u << 16;
  PicaLookupTables.fog[63] = 0;
  square(8, 8, 0.5f + 0.5f / 128, 0, 0, 1, 1);
  EXPECT_EQ(red(1, 1), 255);
}

TEST_F(SwRaster, AttributesArePerspectiveCorrect) {
  // One vertex with w = 4 (1/w 0.25), attributes premultiplied by 1/w.
  PicaVertexOut a = wv(0, 0, 0.5f, 0, 0, 0), b = wv(8, 0, 0.5f, 0, 0, 0),
                c = wv(0, 8, 0.5f, 0, 0, 0);
  b.pos[3] = 0.25f;
  b.color[0] = 1 * 0.25f;
  b.color[3] = 0.25f;
  a.color[3] = c.color[3] = 1;
  draw(a, b, c);
  // At the centre of (3, 0) the screen weights are a 0.5, b 0.4375, c 0.0625;
  // b's true weight is 0.4375 x 0.25 / (0.5 + 0.4375 x 0.25 + 0.0625).
  const float wb = 0.4375f * 0.25f / (0.5625f + 0.4375f * 0.25f);
  EXPECT_NEAR(red(3, 0), wb * 255 + 0.5f, 1.0f);
}

TEST_F(SwRaster, ADepthBufferAtAddressZeroIsNeverTouched) {
  uint32_t* r = PicaRegisterFile;
  r[0x114] = 3;
  r[0x115] = 3;
  r[0x105] = 1 | 1u << 4 | 0xFFu << 8 | 0x5Au << 16;
  r[0x106] = 2u << 8;
  r[0x107] |= 1 | 1u << 4 | 1u << 12;
  std::vector<uint8_t> low(guest_ptr(0), guest_ptr(0) + 256);
  memset(guest_ptr(0), 0xA5, 256);
  target(8, 8, 0, 3, 0);
  square(8, 8);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(guest_ptr(0)[i], 0xA5) << i;
  EXPECT_EQ(red(1, 1), 255);  // drawn without depth
  memcpy(guest_ptr(0), low.data(), low.size());
}

TEST_F(SwRaster, BuffersThatRunPastTheGuestSpaceAreNotWritten) {
  // A colour buffer whose end would pass 2^32.
  pica_sw_target = PicaSwTarget{0xFFFFFF00u, 0xFFFFFE00u, 3, 0, 0, 64, 64};
  const Counters before = Counters::now();
  square(64, 64);
  EXPECT_EQ((Counters::now() - before).covered, 64u * 64 + 64);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(guest_ptr(0xFFFFFF00u)[i], 0) << i;
}

}  // namespace
