// The frame's CPU pictures: guest framebuffers decoded (and refused when they
// leave the guest space), the status text with its font, the no-GPU scaler,
// the capture shape test, FSR's rounding and the lost-picture reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "runtime/runtime.h"
#include "video/status_font.h"
#include "video/video_internal.h"

namespace {

struct Px {
  uint8_t r, g, b, a;
  bool operator==(const Px&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Px& p) {
  return o << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
}
Px at(const std::vector<uint8_t>& pic, int columns, int x, int y) {
  const uint8_t* p = &pic[(size_t(y) * columns + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
const Px kGrey{0x28, 0x28, 0x28, 0xFF};

class FramePictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
};

// Column x of the framebuffer starts at address + x * stride and runs from the
// screen's bottom row up: the pixel at position p of column x is row 239 - p.
TEST_F(FramePictures, DecodeTable) {
  const uint32_t base = 0x18000000;
  struct Case {
    const char* name;
    uint32_t format, stride;
    std::vector<uint8_t> bytes;  // the pixel at column 3, position 10
    Px want;
  } cases[] = {
      {"RGBA8 drops the alpha", 0, 0, {0x12, 0x34, 0x56, 0x78}, {0x78, 0x56, 0x34, 255}},
      {"RGB8 with stride 0 reads columns 720 apart", 1, 0, {0x11, 0x22, 0x33}, {0x33, 0x22, 0x11, 255}},
      {"RGB565 0xFFFF", 2, 0, {0xFF, 0xFF}, {248, 252, 248, 255}},
      {"RGB565 green alone", 2, 0, {0xE0, 0x07}, {0, 252, 0, 255}},
      {"RGB5A1", 3, 0, {0x3E, 0xF8}, {248, 0, 248, 255}},
      {"RGBA4 0xF0F0", 4, 0, {0xF0, 0xF0}, {255, 0, 255, 255}},
      {"RGB565 with a wide stride", 2, 1024, {0x1F, 0x00}, {0, 0, 248, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int bpp = c.format == 0 ? 4 : c.format == 1 ? 3 : 2;
    const uint32_t stride = c.stride ? c.stride : uint32_t(bpp) * 240;
    memset(guest_ptr(base), 0, size_t(stride) * 400);
    memcpy(guest_ptr(base + 3 * stride + 10 * uint32_t(bpp)), c.bytes.data(), c.bytes.size());
    ScreenFramebufferRecord rec{base, c.stride, c.format, 1, 0};
    std::vector<uint8_t> pic(400 * 240 * 4, 0xAB);
    video_decode_guest_screen(rec, 400, pic.data());
    EXPECT_EQ(at(pic, 400, 3, 229), c.want);
    EXPECT_EQ(at(pic, 400, 3, 228).a, 255);
    EXPECT_EQ(at(pic, 400, 2, 229), (Px{0, 0, 0, 255}));
  }
}

// Anything that is not a whole framebuffer inside the guest space is grey,
// and nothing past the space is read.
TEST_F(FramePictures, DecodeRefusesWhatIsNoFramebuffer) {
  struct Case {
    const char* name;
    ScreenFramebufferRecord rec;
    int columns;
  } cases[] = {
      {"format 5", {0x18000000, 0, 5, 1, 0}, 400},
      {"format 7", {0x18000000, 0, 7, 1, 0}, 320},
      {"not updated", {0x18000000, 0, 1, 0, 0}, 400},
      {"address 0", {0, 0, 1, 1, 0}, 400},
      {"near the top of the space", {0xFFFFFF00, 0, 0, 1, 0}, 400},
      {"last column past the top", {0xFFFFFFFF - 399 * 960 - 900, 960, 0, 1, 0}, 400},
      {"huge stride", {0x00100000, 0x40000000, 2, 1, 0}, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pic(size_t(c.columns) * 240 * 4, 0);
    video_decode_guest_screen(c.rec, c.columns, pic.data());
    for (int y : {0, 120, 239})
      for (int x : {0, c.columns - 1}) EXPECT_EQ(at(pic, c.columns, x, y), kGrey);
  }
  // The last whole framebuffer at the top of the space still decodes.
  ScreenFramebufferRecord top{uint32_t(0x100000000ull - 320ull * 480), 0, 2, 1, 0};
  memset(guest_ptr(top.left), 0xFF, 320 * 480);
  std::vector<uint8_t> pic(320 * 240 * 4, 0);
  video_decode_guest_screen(top, 320, pic.data());
  EXPECT_EQ(at(pic, 320, 319, 0), (Px{248, 252, 248, 255}));
}

// --- Status text -------------------------------------------------------------

struct Canvas {
  static constexpr int kGuard = 4096;
  int w, h;
  std::vector<uint8_t> bytes;
  Canvas(int width, int height) : w(width), h(height), bytes(size_t(width) * height * 4 + 2 * kGuard) {
    memset(bytes.data(), 0xEE, kGuard);
    memset(bytes.data() + kGuard + size_t(w) * h * 4, 0xEE, kGuard);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      uint8_t* p = pixels() + i * 4;
      p[0] = 0x10, p[1] = 0x18, p[2] = 0x20, p[3] = 0xD2;
    }
  }
  uint8_t* pixels() { return bytes.data() + kGuard; }
  bool guards_untouched() const {
    for (int i = 0; i < kGuard; ++i)
      if (bytes[size_t(i)] != 0xEE || bytes[bytes.size() - 1 - size_t(i)] != 0xEE) return false;
    return true;
  }
  std::vector<uint8_t> cell(int x0, int cw, int ch) {
    std::vector<uint8_t> out;
    for (int y = 0; y < ch; ++y)
      out.insert(out.end(), pixels() + (size_t(y) * w + x0) * 4, pixels() + (size_t(y) * w + x0 + cw) * 4);
    return out;
  }
};

TEST(StatusText, FontHasEveryGlyphAtEverySize) {
  EXPECT_EQ(video_font_glyph(1, 32), video_status_font);
  EXPECT_EQ(video_font_glyph(4, 126) + 2048, video_status_font + VIDEO_FONT_BYTES);
  // Each size is drawn on its own: the 2x glyph is not the 1x one doubled.
  const uint8_t* a1 = video_font_glyph(1, 'A');
  const uint8_t* a2 = video_font_glyph(2, 'A');
  bool doubled = true;
  int inked = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 16; ++x) {
      inked += a2[y * 16 + x] != 0;
      doubled = doubled && a2[y * 16 + x] == a1[(y / 2) * 8 + x / 2];
    }
  EXPECT_FALSE(doubled);
  EXPECT_GT(inked, 20);
  for (int c = 33; c < 127; ++c) {
    int ink = 0;
    for (int i = 0; i < 128; ++i) ink += video_font_glyph(1, c)[i];
    EXPECT_GT(ink, 0) << "glyph " << c;
  }
}

TEST(StatusText, CellsAndUnknownCodes) {
  // Scale 3: each character takes a 24x48 cell; the second starts 24 pixels on.
  Canvas both(96, 48), alone(96, 48), question(96, 48);
  video_draw_status_text(96, 48, both.pixels(), 0, 0, "AB", 3);
  video_draw_status_text(96, 48, alone.pixels(), 24, 0, "B", 3);
  EXPECT_EQ(both.cell(24, 24, 48), alone.cell(24, 24, 48));
  EXPECT_NE(both.cell(0, 24, 48), alone.cell(0, 24, 48));
  EXPECT_EQ(both.cell(48, 48, 48), alone.cell(48, 48, 48)) << "nothing past the second cell";
  // A tab and a code above 126 draw as "?".
  Canvas odd(96, 48);
  video_draw_status_text(96, 48, odd.pixels(), 0, 0, "\t\x80", 3);
  video_draw_status_text(96, 48, question.pixels(), 0, 0, "??", 3);
  EXPECT_EQ(odd.bytes, question.bytes);
  // Blending goes towards white and alpha takes the larger.
  bool white_seen = false;
  for (size_t i = 0; i < size_t(96) * 48; ++i) {
    const uint8_t* p = both.pixels() + i * 4;
    EXPECT_GE(p[3], 0xD2);
    EXPECT_GE(p[0], 0x10);
    white_seen = white_seen || (p[0] == 255 && p[3] == 255);
  }
  EXPECT_TRUE(white_seen);
}

// A 63-character text in a 240-pixel bar starts left of it: it is clipped on
// both sides and above, and nothing around the buffer is written.
TEST(StatusText, WideTextIsClippedOnEverySide) {
  const std::string text(63, 'W');
  for (int scale = 1; scale <= 4; ++scale) {
    SCOPED_TRACE(scale);
    const int w = 240 * scale, h = 22 * scale;
    Canvas c(w, h);
    const int x = (w - scale * 63 * 8) / 2;
    ASSERT_LT(x, 0);
    video_draw_status_text(w, h, c.pixels(), x, 3 * scale, text.c_str(), scale);
    EXPECT_TRUE(c.guards_untouched());
    video_draw_status_text(w, h, c.pixels(), x, -10 * scale, text.c_str(), scale);
    video_draw_status_text(w, h, c.pixels(), w - 4, h - 4, text.c_str(), scale);
    EXPECT_TRUE(c.guards_untouched());
  }
}

// --- No-GPU scaler --------------------------------------------------------------

TEST(CpuScale, NearestWithClippingAndChannelOrder) {
  std::vector<uint8_t> src(400 * 240 * 4);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 400; ++x) {
      uint8_t* p = &src[(size_t(y) * 400 + x) * 4];
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7, p[3] = 0;
    }
  const uint32_t W = 100, H = 60;
  std::vector<uint8_t> dst(W * H * 4, 0);
  // Twice the picture's size, half of it off the left and top.
  video_cpu_scale(dst.data(), W, H, false, src.data(), 400, {-400, -240, 800, 480, 1});
  const uint8_t* p = &dst[(size_t(10) * W + 20) * 4];
  EXPECT_EQ(p[0], uint8_t((400 + 20) / 2));
  EXPECT_EQ(p[1], uint8_t((240 + 10) / 2));
  EXPECT_EQ(p[2], 7);
  EXPECT_EQ(p[3], 255);
  std::vector<uint8_t> bgr(W * H * 4, 0);
  video_cpu_scale(bgr.data(), W, H, true, src.data(), 400, {0, 0, 400, 240, 1});
  p = &bgr[(size_t(3) * W + 5) * 4];
  EXPECT_EQ(p[0], 7);
  EXPECT_EQ(p[2], 5);
  // Not shown, or under a pixel: nothing is drawn (and nothing divides by 0).
  std::vector<uint8_t> none(W * H * 4, 0);
  video_cpu_scale(none.data(), W, H, false, src.data(), 400, {0, 0, 0.9f, 50, 1});
  video_cpu_scale(none.data(), W, H, false, src.data(), 400, {0, 0, 50, 0.5f, 1});
  video_cpu_scale(none.data(), W, H, false, src.data(), 400, {0, 0, 50, 50, 0});
  EXPECT_EQ(none, std::vector<uint8_t>(W * H * 4, 0));
}

// --- Capture shape, FSR rounding, lost reason --------------------------------------

uint32_t g_cap_w, g_cap_h;
int fake_find(uint32_t address, VkImageView* view, uint32_t* w, uint32_t* h) {
  if (address != 0x1F000000) return 0;
  *view = reinterpret_cast<VkImageView>(uintptr_t(0x1234));
  *w = g_cap_w;
  *h = g_cap_h;
  return 1;
}

TEST(CaptureShape, OnItsSideAtTheResolutionFactor) {
  video_frame_calls.find_capture = fake_find;
  struct Case {
    uint32_t w, h, address, format;
    int valid, screen, want;
  } cases[] = {
      {480, 800, 0x1F000000, 1, 1, 400, 1},  // factor 2 top: 800 x 240 = 400 x 480
      {480, 640, 0x1F000000, 1, 1, 400, 0},
      {480, 640, 0x1F000000, 2, 1, 320, 1},  // factor 2 bottom
      {240, 400, 0x1F000000, 2, 1, 400, 1},
      {480, 800, 0x1F000000, 0, 1, 400, 0},  // RGBA8 screens are never captures
      {480, 800, 0x1F000000, 4, 1, 400, 0},
      {480, 800, 0x1F000000, 1, 0, 400, 0},
      {480, 800, 0x1E000000, 1, 1, 400, 0},
      {0, 0, 0x1F000000, 1, 1, 400, 0},
  };
  for (const Case& c : cases) {
    g_cap_w = c.w;
    g_cap_h = c.h;
    EXPECT_EQ(video_capture_matches_screen(c.address, c.format, c.valid, c.screen), c.want)
        << c.w << "x" << c.h << " format " << c.format << " screen " << c.screen;
  }
  video_frame_calls = video_frame_default_calls();
}

TEST(FsrPass, RectanglesUnderAPixelAreHidden) {
  VideoVkImage none;
  ScreenRect thin{10.3f, 20.6f, 0.4f, 100, 1};
  video_vk_upscale_pass(0, none, &thin);
  EXPECT_EQ(thin.shown, 0);
  EXPECT_EQ(thin.x, 10.0f);
  EXPECT_EQ(thin.y, 21.0f);
  ScreenRect flat{0, 0, 100, 0.49f, 1};
  video_vk_upscale_pass(1, none, &flat);
  EXPECT_EQ(flat.shown, 0);
  ScreenRect hidden{0.4f, 0, 100, 100, 0};
  video_vk_upscale_pass(1, none, &hidden);
  EXPECT_EQ(hidden.x, 0.4f) << "a rectangle not shown is left as it is";
}

TEST(LostPicture, ReasonNamesTheStepAndTheFailure) {
  video_forget_lost_reason();
  EXPECT_EQ(video_lost_reason(), nullptr);
  snprintf(video_last_error, sizeof video_last_error, "vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-3)");
  testing::internal::CaptureStderr();
  EXPECT_EQ(video_picture_lost("a swapchain for the window back from a minimize"), 0);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(video_lost_reason(), nullptr);
  const std::string want =
      "a swapchain for the window back from a minimize: vkCreateSwapchainKHR(dev, &ci, NULL, "
      "&swap) failed (-3)";
  EXPECT_EQ(video_lost_reason(), want);
  EXPECT_EQ(log, "video: the picture cannot be shown any more (" + want + ")\n");
  video_last_error[0] = 0;
  testing::internal::CaptureStderr();
  video_picture_lost("the window's new surface");
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(video_lost_reason(), "the window's new surface: see the video lines above");
  // Cut to 384 bytes.
  memset(video_last_error, 'e', sizeof video_last_error - 1);
  video_last_error[sizeof video_last_error - 1] = 0;
  const std::string step(300, 's');
  testing::internal::CaptureStderr();
  video_picture_lost(step.c_str());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(strlen(video_lost_reason()), 383u);
  video_last_error[0] = 0;
  video_forget_lost_reason();
}

}  // namespace
