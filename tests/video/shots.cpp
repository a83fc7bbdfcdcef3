/*
 * Draws two fixed test pictures, offers them to the video code as the game's screens, and checks
 * frames against stored PNGs. serve_test_screens reserves guest memory before put_guest_screen
 * writes into it, then installs the hook that gives the tick both screen records. sideways turns a
 * picture into the renderer's layout without guest memory. expect_golden reads the stored picture
 * and reports the channels that differ, or, when blessing, writes the frame unless bless_refusal
 * objects.
 */
#include "tests/video/shots.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "mods/mods.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"
#include "video/video_internal.h"

// Flat 40x40 cells of distinct colours (the grid is not symmetric, so a turned
// or mirrored screen shows), one cell of 1-pixel checks for the filters, and a
// white line along the top and left edges.
Rgba test_picture(int w, int h, int seed) {
  Rgba p(size_t(w * h * 4));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[size_t((y * w + x) * 4)];
      int cx = x / 40, cy = y / 40;
      // Channels wrap at 256. With seed 1, cell (3, 2) gets red 111 + 50 = 161, green 122 + 39 +
      // 20 = 181 and blue 174 + 90 = 264, stored as 8.
      px[0] = uint8_t((cx * 37 + seed * 50) % 256);
      px[1] = uint8_t((cy * 61 + cx * 13 + 20) % 256);
      px[2] = uint8_t((cx * cy * 29 + seed * 90) % 256);
      if (cx == 1 && cy == 1) px[0] = px[1] = px[2] = ((x + y) & 1) ? 255 : 0;
      if (x == 0 || y == 0) px[0] = px[1] = px[2] = 255;
      px[3] = 255;
    }
  }
  return p;
}

const Rgba& top_picture() {
  static Rgba p = test_picture(400, 240, 1);
  return p;
}
const Rgba& bottom_picture() {
  static Rgba p = test_picture(320, 240, 2);
  return p;
}

Rgba sideways(const Rgba& screen, int long_side, int factor) {
  int tw = 240 * factor, th = long_side * factor;
  Rgba t(size_t(tw * th * 4));
  for (int r = 0; r < th; ++r) {
    for (int c = 0; c < tw; ++c) {
      // Integer division repeats each pixel in a factor x factor block. For the 400 wide screen,
      // texel (0, 0) is the bottom right pixel (399, 239).
      int x = long_side - 1 - r / factor, y = 239 - c / factor;
      memcpy(&t[size_t((r * tw + c) * 4)], &screen[size_t((y * long_side + x) * 4)], 4);
    }
  }
  return t;
}

bool serve_test_screens() {
  // Static because the hook below captures nothing and runs after this function has returned. The
  // addresses are 1 MiB apart; the top screen takes 400 * 720 = 288000 bytes.
  static ScreenFramebufferRecord screens[2] = {{0x18000000, 0, 1, 1, 0}, {0x18100000, 0, 1, 1, 0}};
  if (native_reserve_guest_memory() != 0) return false;
  SetModPaths((qmtest::make_temp_dir("mods") + "/").c_str(), "", "");
  put_guest_screen(screens[0].left, top_picture(), 400);
  put_guest_screen(screens[1].left, bottom_picture(), 320);
  video_tick_calls.get_screens = [](ScreenFramebufferRecord* t, ScreenFramebufferRecord* b) {
    *t = screens[0];
    *b = screens[1];
    return 1;
  };
  return true;
}

bool read_png(const std::string& path, Shot* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Set between the two libpng calls: the first fills in the file's own format, and this one makes
  // the second convert to RGB. The buffer size below depends on it.
  image.format = PNG_FORMAT_RGB;
  out->w = int(image.width);
  out->h = int(image.height);
  out->rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

bool write_png(const std::string& path, const Shot& s) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(s.w);
  image.height = png_uint_32(s.h);
  image.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&image, path.c_str(), 0, s.rgb.data(), 0, nullptr) != 0;
}

std::string bless_refusal(int w, int h) {
  SDL_Rect screen;
  if (!SDL_WasInit(SDL_INIT_VIDEO) || SDL_GetDisplayBounds(0, &screen) != 0)
    return "the screen's size is unknown";
  if (w <= screen.w && h <= screen.h) return "";
  return "the screen is " + std::to_string(screen.w) + "x" + std::to_string(screen.h) +
         ", smaller than the " + std::to_string(w) + "x" + std::to_string(h) + " window";
}

// Compares a frame with tests/video/golden/<name>.png; every channel within
// tolerance. QM_BLESS_GOLDEN=1 writes the frame as the new expectation.
void expect_golden(const Shot& got, const std::string& name, int tolerance) {
  std::string path = std::string(QM_SOURCE_DIR) + "/tests/video/golden/" + name + ".png";
  if (getenv("QM_BLESS_GOLDEN")) {
    const std::string refusal = bless_refusal(got.w, got.h);
    if (!refusal.empty()) {
      ADD_FAILURE() << name << " not blessed: " << refusal
                    << " (xvfb-run -a -s \"-screen 0 1280x1024x24 -noreset\" holds it)";
      return;
    }
    ASSERT_TRUE(write_png(path, got)) << path;
    return;
  }
  Shot want;
  ASSERT_TRUE(read_png(path, &want)) << path << " (QM_BLESS_GOLDEN=1 makes it)";
  // The loop below indexes want by got's length, so differing sizes must stop here.
  ASSERT_EQ(want.w, got.w) << name;
  ASSERT_EQ(want.h, got.h) << name;
  int worst = 0;
  size_t over = 0, first = 0;
  for (size_t i = 0; i < got.rgb.size(); ++i) {
    int d = abs(int(got.rgb[i]) - int(want.rgb[i]));
    // over++ runs only for a channel beyond tolerance, so first keeps the index of the earliest
    // one.
    if (d > tolerance && over++ == 0) first = i;
    if (d > worst) worst = d;
  }
  if (over) {
    std::string actual = std::string(QM_BUILD_DIR) + "/" + name + ".actual.png";
    write_png(actual, got);
    // Three channels to a pixel: index 1000 is pixel 333, at (333, 0) in a 400 wide frame.
    size_t px = first / 3;
    ADD_FAILURE() << name << ": " << over << " channels off by more than " << tolerance
                  << " (worst " << worst << "), first at (" << px % size_t(got.w) << ", "
                  << px / size_t(got.w) << "); the frame is in " << actual;
  }
}

void put_guest_screen(uint32_t address, const Rgba& picture, int width) {
  uint8_t* base = guest_ptr(address);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = &picture[(size_t(y) * width + x) * 4];
      // A screen column is 240 * 3 = 720 bytes, bottom pixel first: (0, 239) lies at offset 0, (0,
      // 0) at 717 and (1, 239) at 720.
      uint8_t* q = base + size_t(x) * 720 + size_t(239 - y) * 3;
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
    }
  }
}
