// DisplayTransfer: pixel formats, layouts, flip and scaling against hand-made
// pictures and a plain model written here from the console's rules; the fast
// routes against the general one; what the GX command does around it.
#include <gtest/gtest.h>

#include <random>

#include "tests/gpu/gx_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using GxTransfer = PicaFixture;
using Calls = std::vector<std::string>;
using Rgba = std::vector<uint8_t>;

constexpr uint32_t kIn = 0x14100000;
constexpr uint32_t kOut = 0x1F000000;

constexpr uint32_t size_word(uint32_t w, uint32_t h) { return w | h << 16; }
constexpr uint32_t flags_of(int in_format, int out_format, uint32_t bits = 0, int scale = 0) {
  return uint32_t(in_format) << 8 | uint32_t(out_format) << 12 | bits | uint32_t(scale) << 24;
}
constexpr uint32_t kFlip = 1, kLinear = 2, kRaw = 8, kKeep = 0x20;

TEST(GxPixels, UnpackAndPack) {
  struct Case {
    int format;
    std::vector<uint8_t> bytes;
    Rgba rgba;
  };
  const Case unpack[] = {
      {GX_RGBA8, {0x44, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 0x44}},
      {GX_RGB8, {0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 255}},
      {GX_RGB565, {0xFF, 0xFF}, {255, 255, 255, 255}},
      {GX_RGB565, {0x10, 0x84}, {131, 129, 131, 255}},  // 16, 32, 16
      {GX_RGB5A1, {0x01, 0x00}, {0, 0, 0, 255}},
      {GX_RGB5A1, {0x00, 0xF8}, {255, 0, 0, 0}},
      {GX_RGB5A1, {0x3E, 0x00}, {0, 0, 255, 0}},
      {GX_RGBA4, {0x34, 0x12}, {17, 34, 51, 68}},
      {5, {0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}},
  };
  for (const Case& c : unpack) {
    SCOPED_TRACE(c.format);
    uint8_t rgba[4];
    gx_unpack_pixel(c.bytes.data(), c.format, rgba);
    EXPECT_EQ(Rgba(rgba, rgba + 4), c.rgba);
  }
  // Packing keeps the top bits of each channel.
  const uint8_t in[4] = {255, 128, 64, 200};
  const Case pack[] = {
      {GX_RGBA8, {200, 64, 128, 255}, {}}, {GX_RGB8, {64, 128, 255, 0xEE}, {}},
      {GX_RGB565, {0x08, 0xFC, 0xEE}, {}}, {GX_RGB5A1, {0x11, 0xFC, 0xEE}, {}},
      {GX_RGBA4, {0x4C, 0xF8, 0xEE}, {}},  {7, {0xEE}, {}},
  };
  for (const Case& c : pack) {
    SCOPED_TRACE(c.format);
    std::vector<uint8_t> out(c.bytes.size(), 0xEE);
    gx_pack_pixel(out.data(), c.format, in);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST_F(GxTransfer, TiledRgba8ToLinearRgb8ByHand) {
  // Each input pixel's four bytes hold its position in memory.
  for (uint32_t i = 0; i < 64; ++i) memset(guest_ptr(kIn + i * 4), int(i), 4);
  gx_display_transfer_cpu(kIn, kOut, size_word(8, 8), size_word(8, 8), flags_of(0, 1));
  auto at = [](uint32_t x, uint32_t y) { return guest_ptr(kOut)[(y * 8 + x) * 3]; };
  EXPECT_EQ(at(1, 0), 1);
  EXPECT_EQ(at(0, 1), 2);
  EXPECT_EQ(at(2, 0), 4);
  EXPECT_EQ(at(3, 5), 39);
  EXPECT_EQ(at(4, 4), 48);
  EXPECT_EQ(at(7, 7), 63);
}

TEST_F(GxTransfer, FormatsByHand) {
  // One linear pixel each way (bit 1 and bit 5 both set: the output linear too).
  const uint32_t linear = kLinear | kKeep;
  gt_put_word(kIn, 0xFFFF);
  gx_display_transfer_cpu(kIn, kOut, size_word(1, 1), size_word(1, 1),
                          flags_of(GX_RGB565, GX_RGBA8, linear));
  EXPECT_EQ(gt_word(kOut), 0xFFFFFFFFu);
  gt_put_word(kIn, 0x1234);
  gx_display_transfer_cpu(kIn, kOut, size_word(1, 1), size_word(1, 1),
                          flags_of(GX_RGBA4, GX_RGBA8, linear));
  EXPECT_EQ(guest_bytes(kOut, 4), (std::vector<uint8_t>{68, 51, 34, 17}));
  gt_put_word(kIn, 0x11223344);  // A 44, B 33, G 22, R 11
  gx_display_transfer_cpu(kIn, kOut, size_word(1, 1), size_word(1, 1),
                          flags_of(GX_RGBA8, GX_RGB5A1, linear));
  EXPECT_EQ(gt_word(kOut) & 0xFFFF, 2u << 11 | 4u << 6 | 6u << 1 | 0u);
}

TEST_F(GxTransfer, HalvingAveragesOnlySamplesInsideTheInput) {
  // A 5-wide linear input halved both ways into an output 6 wide: output
  // column 2 reads input columns 4 and 5, and column 5 is not there.
  const uint32_t flags = flags_of(GX_RGBA8, GX_RGBA8, kLinear | kKeep, 2);
  memset(guest_ptr(kIn), 0, 5 * 2 * 4);
  auto put_red = [](uint32_t x, uint32_t y, uint8_t r) {
    guest_ptr(kIn + (y * 5 + x) * 4)[3] = r;
    guest_ptr(kIn + (y * 5 + x) * 4)[0] = 255;
  };
  put_red(0, 0, 10), put_red(1, 0, 20), put_red(0, 1, 30), put_red(1, 1, 41);
  put_red(4, 0, 100), put_red(4, 1, 201);
  memset(guest_ptr(kOut), 0xEE, 64);
  gx_display_transfer_cpu(kIn, kOut, size_word(5, 2), size_word(6, 2), flags);
  // The area is 3 x 1, laid out 3 wide.
  EXPECT_EQ(guest_ptr(kOut)[0 * 4 + 3], 25);   // (10 + 20 + 30 + 41) / 4
  EXPECT_EQ(guest_ptr(kOut)[2 * 4 + 3], 150);  // (100 + 201) / 2
  EXPECT_EQ(guest_ptr(kOut)[3 * 4], 0xEE);     // past the area
}

TEST_F(GxTransfer, FlipReadsRowsBottomUp) {
  gt_put_word(kIn, 0x000000AA);
  gt_put_word(kIn + 4, 0x000000BB);
  gx_display_transfer_cpu(kIn, kOut, size_word(1, 2), size_word(1, 2),
                          flags_of(0, 0, kLinear | kKeep | kFlip));
  EXPECT_EQ(gt_word(kOut), 0xBBu);
  EXPECT_EQ(gt_word(kOut + 4), 0xAAu);
}

TEST_F(GxTransfer, RawCopyAndUnsupportedFormats) {
  for (uint32_t i = 0; i < 64; ++i) guest_ptr(kIn)[i] = uint8_t(i);
  memset(guest_ptr(kOut), 0xEE, 64);
  // Raw: 4 x 2 pixels of two bytes, whatever the layout bits say.
  gx_display_transfer_cpu(kIn, kOut, size_word(4, 2), size_word(8, 8),
                          flags_of(GX_RGB565, GX_RGBA8, kRaw | kFlip, 1));
  EXPECT_EQ(guest_bytes(kOut, 16), guest_bytes(kIn, 16));
  EXPECT_EQ(guest_ptr(kOut)[16], 0xEE);

  // They write nothing: no page is stamped.
  memset(guest_ptr(kOut), 0xEE, 64);
  for (auto [in_size, flags, line] : {std::tuple{size_word(4, 4), flags_of(5, 0), "5->0"},
                                      std::tuple{size_word(4, 4), flags_of(0, 7, kRaw), "0->7"},
                                      std::tuple{size_word(0, 4), flags_of(2, 3), "2->3"}}) {
    uint32_t generation = native_page_generation();
    CaptureStderr();
    gx_display_transfer_cpu(kIn, kOut, in_size, size_word(4, 4), flags);
    EXPECT_EQ(GetCapturedStderr(),
              std::string("gsp: DisplayTransfer with unsupported format ") + line + "\n");
    EXPECT_EQ(guest_bytes(kOut, 64), std::vector<uint8_t>(64, 0xEE));
    EXPECT_FALSE(native_pages_written_since(kOut, kOut + 64, generation));
  }
}

// ---------------------------------------------------------------------------
// Every format pair and flag combination against a model
// ---------------------------------------------------------------------------

// Morton order by interleaving bits.
uint64_t model_index(bool tiled, uint32_t x, uint32_t y, uint32_t w) {
  if (!tiled) return uint64_t(y) * w + x;
  uint32_t m = 0;
  for (int b = 0; b < 3; ++b) m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
  return uint64_t(y / 8) * 8 * w + uint64_t(x / 8) * 64 + m;
}

// Channel widths and shifts of the 16-bit formats (r, g, b, a); 0 bits: 255.
struct Layout16 {
  int bits[4], shift[4];
};
const Layout16 kLayouts16[5] = {
    {},
    {},
    {{5, 6, 5, 0}, {11, 5, 0, 0}},
    {{5, 5, 5, 1}, {11, 6, 1, 0}},
    {{4, 4, 4, 4}, {12, 8, 4, 0}},
};
const int kBytes[5] = {4, 3, 2, 2, 2};

Rgba model_unpack(const uint8_t* p, int format) {
  if (format == GX_RGBA8) return {p[3], p[2], p[1], p[0]};
  if (format == GX_RGB8) return {p[2], p[1], p[0], 255};
  uint32_t word = p[0] | p[1] << 8;
  Rgba c(4);
  for (int i = 0; i < 4; ++i) {
    int bits = kLayouts16[format].bits[i];
    uint32_t v = (word >> kLayouts16[format].shift[i]) & ((1u << bits) - 1);
    c[i] = uint8_t(bits ? v * 255 / ((1u << bits) - 1) : 255);
  }
  return c;
}

void model_pack(uint8_t* p, int format, const Rgba& c) {
  if (format == GX_RGBA8) {
    p[0] = c[3], p[1] = c[2], p[2] = c[1], p[3] = c[0];
  } else if (format == GX_RGB8) {
    p[0] = c[2], p[1] = c[1], p[2] = c[0];
  } else {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      // The top bits of the channel; none for a channel the format lacks.
      word |= uint32_t(c[i] >> (8 - kLayouts16[format].bits[i])) << kLayouts16[format].shift[i];
    }
    p[0] = uint8_t(word), p[1] = uint8_t(word >> 8);
  }
}

// The converted transfer between host buffers.
void model_transfer(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, uint32_t in_w,
                    uint32_t in_h, uint32_t out_w, uint32_t out_h, uint32_t flags) {
  const int fi = (flags >> 8) & 7, fo = (flags >> 12) & 7, scale = (flags >> 24) & 3;
  const bool linear_in = flags & kLinear, flip = flags & kFlip;
  const bool tiled_out = bool(flags & kLinear) != bool(flags & kKeep);
  uint32_t sx = scale == 1 || scale == 2 ? 2 : 1, sy = scale == 2 ? 2 : 1;
  uint32_t w = sx == 2 ? out_w / 2 : std::min(in_w, out_w);
  uint32_t h = sy == 2 ? out_h / 2 : sx == 2 ? out_h : std::min(in_h, out_h);
  uint32_t layout = sx == 2 ? out_w / 2 : out_w;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t sum[4] = {}, n = 0;
      for (uint32_t dy = 0; dy < sy; ++dy) {
        for (uint32_t dx = 0; dx < sx; ++dx) {
          uint32_t col = x * sx + dx, row = y * sy + dy;
          if (col >= in_w || row >= in_h) continue;
          if (flip) row = in_h - 1 - row;
          Rgba c = model_unpack(&in[model_index(!linear_in, col, row, in_w) * kBytes[fi]], fi);
          for (int i = 0; i < 4; ++i) sum[i] += c[i];
          ++n;
        }
      }
      if (!n) continue;
      Rgba c(4);
      for (int i = 0; i < 4; ++i) c[i] = uint8_t(sum[i] / n);
      model_pack(&out[model_index(tiled_out, x, y, layout) * kBytes[fo]], fo, c);
    }
  }
}

TEST_F(GxTransfer, EveryFormatPairAndFlagCombinationMatchesTheModel) {
  struct Sizes {
    uint32_t in_w, in_h, out_w, out_h;
  };
  // The last: halving an odd height leaves a last output row of one input row.
  const Sizes sizes[] = {{16, 16, 16, 16}, {12, 10, 10, 12}, {8, 24, 24, 8}, {10, 7, 10, 8}};
  std::mt19937 rng(3);
  int cases = 0;
  for (const Sizes& s : sizes) {
    // Room for the largest index a tiled picture of these sides can reach.
    const uint32_t in_bytes = 32 * 32 * 4, out_bytes = 32 * 32 * 4;
    for (int fi = 0; fi < 5; ++fi) {
      for (int fo = 0; fo < 5; ++fo) {
        for (uint32_t bits = 0; bits < 8; ++bits) {
          for (int scale = 0; scale < 3; ++scale) {
            const uint32_t flags = flags_of(
                fi, fo, (bits & 1 ? kFlip : 0) | (bits & 2 ? kLinear : 0) | (bits & 4 ? kKeep : 0),
                scale);
            SCOPED_TRACE(testing::Message()
                         << std::hex << "flags " << flags << " sizes " << s.in_w << "x" << s.in_h
                         << " -> " << s.out_w << "x" << s.out_h);
            std::vector<uint8_t> in(in_bytes), out(out_bytes);
            for (auto& b : in) b = uint8_t(rng());
            for (auto& b : out) b = uint8_t(rng());
            put_guest_bytes(kIn, in);
            put_guest_bytes(kOut, out);
            model_transfer(in, out, s.in_w, s.in_h, s.out_w, s.out_h, flags);
            gx_display_transfer_cpu(kIn, kOut, size_word(s.in_w, s.in_h),
                                    size_word(s.out_w, s.out_h), flags);
            ASSERT_EQ(guest_bytes(kOut, out_bytes), out);
            ++cases;
          }
        }
      }
    }
  }
  EXPECT_EQ(cases, 4 * 25 * 8 * 3);
}

TEST_F(GxTransfer, FastRoutesEqualTheGeneralOne) {
  struct Case {
    uint32_t in_w, in_h, out_w, out_h, flags;
  };
  const Case cases[] = {
      // Tiled RGBA8 to linear RGB8 of the same width.
      {8, 8, 8, 8, flags_of(GX_RGBA8, GX_RGB8)},
      {240, 400, 240, 400, flags_of(GX_RGBA8, GX_RGB8)},
      {64, 48, 64, 16, flags_of(GX_RGBA8, GX_RGB8)},  // a taller input
      {240, 320, 240, 320, flags_of(GX_RGBA8, GX_RGB8)},
      // Tiled RGBA8 halved both ways into tiled RGBA8.
      {16, 16, 16, 16, flags_of(GX_RGBA8, GX_RGBA8, kKeep, 2)},
      {240, 400, 240, 400, flags_of(GX_RGBA8, GX_RGBA8, kKeep, 2)},
      {48, 32, 48, 32, flags_of(GX_RGBA8, GX_RGBA8, kKeep, 2)},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h << " flags " << std::hex << c.flags);
    const uint32_t in_bytes = c.in_w * c.in_h * 4, out_bytes = c.out_w * c.out_h * 4;
    std::vector<uint8_t> in(in_bytes), before(out_bytes);
    for (auto& b : in) b = uint8_t(rng());
    for (auto& b : before) b = uint8_t(rng());
    put_guest_bytes(kIn, in);
    put_guest_bytes(kOut, before);
    gx_display_transfer_cpu(kIn, kOut, size_word(c.in_w, c.in_h), size_word(c.out_w, c.out_h),
                            c.flags, 0);
    std::vector<uint8_t> general = guest_bytes(kOut, out_bytes);
    put_guest_bytes(kOut, before);
    gx_display_transfer_cpu(kIn, kOut, size_word(c.in_w, c.in_h), size_word(c.out_w, c.out_h),
                            c.flags, 1);
    EXPECT_EQ(guest_bytes(kOut, out_bytes), general);
  }
}

// An output over its own input: the general route writes each output pixel
// once all its samples are read, walking rows then columns, so a sample a
// pixel before it has overwritten is read as that pixel left it. A fast route
// must give those bytes too, or leave such a transfer to the general one.
TEST_F(GxTransfer, FastRoutesEqualTheGeneralOneOverTheirOwnInput) {
  struct Case {
    uint32_t w, h, flags;
    int32_t shift;  // of the output from the input, in bytes
  };
  const uint32_t to_rgb8 = flags_of(GX_RGBA8, GX_RGB8);
  const uint32_t halve = flags_of(GX_RGBA8, GX_RGBA8, kKeep, 2);
  const Case cases[] = {
      {16, 16, to_rgb8, 0},     {16, 16, to_rgb8, 0x40}, {16, 16, to_rgb8, 0x100},
      {16, 16, to_rgb8, -0x40}, {32, 8, to_rgb8, 0x2A0}, {16, 16, to_rgb8, 1},
      {16, 16, halve, 0},       {16, 16, halve, 0x100},  {32, 32, halve, 0x800},
      {16, 16, halve, -0x100},  {16, 16, halve, 2},      {32, 16, halve, 0x404},
  };
  constexpr uint32_t kWindow = 0x2000;
  const uint32_t at = kIn + 0x1000;  // the input, with room around it both ways
  std::mt19937 rng(9);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " flags " << std::hex << c.flags
                                    << " output at input + " << std::dec << c.shift);
    std::vector<uint8_t> before(kWindow);
    for (auto& b : before) b = uint8_t(rng());
    const uint32_t out = uint32_t(int64_t(at) + c.shift);
    std::vector<uint8_t> result[2];
    for (int fast : {0, 1}) {
      put_guest_bytes(kIn, before);
      gx_display_transfer_cpu(at, out, size_word(c.w, c.h), size_word(c.w, c.h), c.flags, fast);
      result[fast] = guest_bytes(kIn, kWindow);
    }
    size_t apart = 0;
    for (uint32_t i = 0; i < kWindow; ++i) apart += result[0][i] != result[1][i];
    EXPECT_EQ(apart, 0u) << "bytes apart from the general route's";
  }
}

// ---------------------------------------------------------------------------
// The GX command around it
// ---------------------------------------------------------------------------

TEST_F(GxTransfer, CommandTellsTheRendererThenWorksInGuestMemory) {
  RendererRecorder renderer;
  memset(guest_ptr(kIn), 0x80, 8 * 8 * 4);
  uint32_t generation = native_page_generation();
  const GxCommand c = gx_command(3, {kIn, kOut, size_word(8, 8), size_word(8, 8), flags_of(0, 1)});
  EXPECT_EQ(run_gx(c), (std::pair<int, int>{GSP_IRQ_PPF, -1}));
  EXPECT_EQ(renderer.calls, (Calls{
                                "depth_read 14100000-14100100",
                                "invalidate 1f000000-1f0000c0",
                                "display_transfer 14100000 1f000000 00080008 00080008 00001000",
                                "screen_transfer 14100000 1f000000 00080008 00080008 00001000",
                                "write_back 14100000-14100100",
                                "write_back 1f000000-1f0000c0",
                            }));
  EXPECT_EQ(guest_ptr(kOut)[0], 0x80);
  EXPECT_TRUE(native_pages_written_since(kOut, kOut + 0x100, generation));
}

// A GPU road reads the input whole before it writes: over its own input
// (the output at, just before or inside it) the CPU's walk gives the bytes
// in the stated order, so no road is asked; beside its input both are.
// Whichever road takes it, the screen picture of its output goes.
TEST_F(GxTransfer, ATransferOverItsOwnInputIsOfferedToNoGpuRoad) {
  struct Case {
    const char* name;
    uint32_t output;
    bool asked;
  };
  const Case cases[] = {
      {"at its input", kIn, false},
      {"inside its input", kIn + 0x40, false},
      {"ending inside its input", kIn - 0x80, false},
      {"just past its input", kIn + 0x100, true},
      {"ending where its input starts", kIn - 0xC0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererRecorder renderer;
    const GxCommand t =
        gx_command(3, {kIn, c.output, size_word(8, 8), size_word(8, 8), flags_of(0, 1)});
    EXPECT_EQ(run_gx(t), (std::pair<int, int>{GSP_IRQ_PPF, -1}));
    int asked = 0;
    for (const std::string& call : renderer.calls)
      asked += call.rfind("screen_transfer", 0) == 0 || call.rfind("display_transfer", 0) == 0;
    EXPECT_EQ(asked, c.asked ? 2 : 0);
    char dropped[40];
    snprintf(dropped, sizeof dropped, "invalidate %08x-%08x", c.output, c.output + 8 * 8 * 3);
    EXPECT_NE(std::find(renderer.calls.begin(), renderer.calls.end(), dropped),
              renderer.calls.end());
  }
}

// A down-scale's output is a texture the draws may fade by the constant
// colour: it is listed whichever road takes the transfer, also over its own
// input, where no GPU road may.
TEST_F(GxTransfer, ADownScaleIsListedWhicheverRoadTakesIt) {
  struct Case {
    const char* name;
    uint32_t output, flags;
    int gpu;  // what the renderer's down-scale answers
    bool listed;
  };
  const uint32_t halve = flags_of(0, 0) | 0x2000020, plain = flags_of(0, 0) | 0x20;
  const Case cases[] = {
      {"taken by the GPU", kOut, halve, 1, true},
      {"left to the CPU", kOut, halve, 0, true},
      {"over its own input", kIn + 0x40, halve, 1, true},
      {"halving the width alone", kOut, flags_of(0, 0) | 0x1000020, 0, true},
      {"no scaling", kOut, plain, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererRecorder renderer;
    renderer.display_result = c.gpu;
    run_gx(gx_command(3, {kIn, c.output, size_word(16, 16), size_word(16, 16), c.flags}));
    char listed[24];
    snprintf(listed, sizeof listed, "list %08x", c.output);
    EXPECT_EQ(std::count(renderer.calls.begin(), renderer.calls.end(), listed), c.listed ? 1 : 0);
  }
}

// The renderer hears of the bytes each side spans in its own format: a
// picture just past them is neither read nor covered by the transfer.
TEST_F(GxTransfer, TheRendererHearsOfTheBytesEachSideSpansInItsFormat) {
  struct Case {
    const char* name;
    uint32_t in_size, out_size, flags;
    const char* input;
    const char* output;
  } cases[] = {
      {"RGBA8 to RGB8", size_word(8, 8), size_word(8, 8), flags_of(0, 1), "14100000-14100100",
       "1f000000-1f0000c0"},
      {"RGB565 to RGBA8", size_word(8, 8), size_word(8, 8), flags_of(2, 0), "14100000-14100080",
       "1f000000-1f000100"},
      // Four rows of a tile take its first 32 places.
      {"linear RGB8 to tiled RGBA4, four rows", size_word(8, 4), size_word(8, 4),
       flags_of(1, 4, kLinear), "14100000-14100060", "1f000000-1f000040"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererRecorder renderer;
    gx_display_transfer_cpu(kIn, kOut, c.in_size, c.out_size, c.flags);
    EXPECT_EQ(renderer.calls,
              (Calls{std::string("write_back ") + c.input, std::string("write_back ") + c.output}));
  }
}

// A raw transfer moves the input's width x height x bytes per pixel, however
// large the output it names: the renderer writes back, drops the captures of
// and the page stamps mark exactly the bytes it moved.
TEST_F(GxTransfer, RawCommandTellsTheRangeItMoved) {
  struct Case {
    const char* name;
    uint32_t in_size, out_size, flags, moved;
  };
  const Case cases[] = {
      {"RGBA8 of 64 x 64 into an output named 8 x 8", size_word(64, 64), size_word(8, 8),
       flags_of(GX_RGBA8, GX_RGBA8, kRaw), 0x4000},
      {"RGB565 of 8 x 8 into an output named 64 x 64", size_word(8, 8), size_word(64, 64),
       flags_of(GX_RGB565, GX_RGBA8, kRaw), 0x80},
  };
  constexpr uint32_t kWatched = 0x8000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t i = 0; i < kWatched; ++i) guest_ptr(kIn)[i] = uint8_t(i * 13 + 1);
    memset(guest_ptr(kOut), 0xEE, kWatched);
    const uint32_t generation = native_page_generation();
    RendererRecorder renderer;
    run_gx(gx_command(3, {kIn, kOut, c.in_size, c.out_size, c.flags}));
    EXPECT_EQ(guest_bytes(kOut, c.moved), guest_bytes(kIn, c.moved));
    EXPECT_EQ(guest_bytes(kOut + c.moved, kWatched - c.moved),
              std::vector<uint8_t>(kWatched - c.moved, 0xEE));
    char in_range[32], out_range[32];
    snprintf(in_range, sizeof in_range, "%08x-%08x", kIn, kIn + c.moved);
    snprintf(out_range, sizeof out_range, "%08x-%08x", kOut, kOut + c.moved);
    ASSERT_GE(renderer.calls.size(), 4u);
    EXPECT_EQ(renderer.calls[1], std::string("invalidate ") + out_range);
    EXPECT_EQ(Calls(renderer.calls.begin() + 4, renderer.calls.end()),
              (Calls{std::string("write_back ") + in_range, std::string("write_back ") + out_range}));
    // The first page stands for a small move; the last page moved, and the one past it.
    EXPECT_TRUE(native_pages_written_since(kOut + c.moved - 1, kOut + c.moved, generation));
    EXPECT_FALSE(native_pages_written_since((kOut + c.moved + 0xFFF) & ~0xFFFu, kOut + kWatched,
                                            generation));
  }
}

// An output with holes is told to the renderer run by run, so that a
// picture on its way to a hole stays there; with no picture on its way over
// the output, as one range.
TEST_F(GxTransfer, AnOutputWithHolesIsToldRunByRunOnlyWhenAPictureIsPendingThere) {
  struct Case {
    const char* name;
    uint32_t output, in_size, out_size, flags;
    uint32_t written;  // bytes the transfer writes
  };
  const Case cases[] = {
      {"rows narrower than their layout", kOut, size_word(8, 8), size_word(16, 8),
       flags_of(GX_RGBA8, GX_RGB8), 8 * 8 * 3},
      {"a tile column written in part", kOut, size_word(12, 8), size_word(12, 8),
       flags_of(GX_RGBA8, GX_RGBA8, kKeep), 12 * 8 * 4},
      // Four rows of 24 bytes and two pixels of the fifth before VRAM ends.
      {"rows a region's end cuts", 0x1F600000 - 200, size_word(8, 8), size_word(16, 8),
       flags_of(GX_RGBA8, GX_RGB8), 4 * 24 + 6},
  };
  for (const Case& c : cases) {
    for (int pending : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << (pending ? ", pending" : ", none pending"));
      const GxSpan out =
          gx_plan_display_transfer(kIn, c.output, c.in_size, c.out_size, c.flags).write;
      RendererRecorder renderer;
      renderer.set_pending_everywhere(pending);
      gx_display_transfer_cpu(kIn, c.output, c.in_size, c.out_size, c.flags);
      char asked[40], whole[40];
      snprintf(asked, sizeof asked, "pending %08x-%08x", out.start, out.end);
      snprintf(whole, sizeof whole, "write_back %08x-%08x", out.start, out.end);
      ASSERT_GE(renderer.calls.size(), 3u);
      // The input's write-back, then the question over the whole output.
      EXPECT_EQ(renderer.calls[1], asked);
      const Calls told(renderer.calls.begin() + 2, renderer.calls.end());
      if (!pending) {
        EXPECT_EQ(told, Calls{whole});
        continue;
      }
      uint32_t bytes = 0;
      for (const std::string& t : told) {
        uint32_t start = 0, end = 0;
        ASSERT_EQ(sscanf(t.c_str(), "write_back %x-%x", &start, &end), 2) << t;
        EXPECT_TRUE(start >= out.start && end <= out.end && start < end) << t;
        bytes += end - start;
      }
      EXPECT_GE(told.size(), 2u);
      EXPECT_EQ(bytes, c.written);
    }
  }
}

TEST_F(GxTransfer, CommandLeavesGuestMemoryWhenNotNeeded) {
  const GxCommand to_bottom =
      gx_command(3, {kIn, kOut, size_word(240, 320), size_word(240, 320), flags_of(0, 1)});
  const GxCommand to_top =
      gx_command(3, {kIn, kOut, size_word(240, 400), size_word(240, 400), flags_of(0, 1)});
  struct Case {
    const char* name;
    GxCommand command;
    int display, screen;
  };
  const Case cases[] = {
      {"bottom screen nobody shows", to_bottom, 0, 0},
      {"a blit on the renderer", to_top, 1, 0},
      {"a screen capture on the renderer", to_top, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererRecorder renderer;
    renderer.display_result = c.display;
    renderer.screen_result = c.screen;
    memset(guest_ptr(kIn), 0x80, 64);
    memset(guest_ptr(kOut), 0xEE, 64);
    EXPECT_EQ(run_gx(c.command), (std::pair<int, int>{GSP_IRQ_PPF, -1}));
    EXPECT_EQ(guest_ptr(kOut)[0], 0xEE);
    EXPECT_EQ(renderer.calls.back().substr(0, 6), c.display ? "displa" : "screen");
  }
}

}  // namespace
