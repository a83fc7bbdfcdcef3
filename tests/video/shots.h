// Test pictures and read-back shared by the presenters' tests: the two
// screens' test pictures, RGB frames and their comparison with the expected
// pictures in tests/video/golden (QM_BLESS_GOLDEN=1 writes them anew).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Rgba = std::vector<uint8_t>;

// An RGB picture, rows top down.
struct Shot {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  uint8_t at(int x, int y, int c) const { return rgb[size_t((y * w + x) * 3 + c)]; }
};

// Flat 40x40 cells of distinct colours, a cell of 1-pixel checks and a white
// line along the top and left edges.
Rgba test_picture(int w, int h, int seed);
const Rgba& top_picture();     // 400x240
const Rgba& bottom_picture();  // 320x240
// The screen buffer as the renderer keeps it: on its side, 240 * factor wide,
// long_side * factor high; texel (c, r) is the screen's pixel (W-1-r, 239-c).
Rgba sideways(const Rgba& screen, int long_side, int factor);
// Writes a screen into guest memory as a game leaves it: RGB8, a column of
// 240 pixels per screen column, bottom first, blue first.
void put_guest_screen(uint32_t address, const Rgba& picture, int width);
// Both test pictures in guest memory as the game's screens, and the frame's
// tick given them; false when guest memory could not be had. The menu the
// ticks draw lists the mods folders: they are made in a folder of the test's.
// Call it after video_frame_reset_for_tests.
bool serve_test_screens();
bool read_png(const std::string& path, Shot* out);
bool write_png(const std::string& path, const Shot& s);
// Why a frame read from a w x h window cannot become an expectation: past
// the screen's edge the window reads back what the X server left there.
// Empty when the screen (SDL's display 0) holds it.
std::string bless_refusal(int w, int h);
// Compares a frame with tests/video/golden/<name>.png; every channel within
// tolerance. Blessing refuses a frame by bless_refusal, with a failure.
void expect_golden(const Shot& got, const std::string& name, int tolerance);
