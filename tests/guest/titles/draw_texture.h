// The draw title's cube texture, shared with the tests that look for it: 32x32
// checks with a bright corner, so that a turned or mirrored texture shows.
#pragma once

#include <stdint.h>

#define DRAW_TEX_SIZE 32

// The colour of texel (x, y), y from the top of the picture.
static inline void draw_texel_rgb(uint32_t x, uint32_t y, uint8_t rgb[3]) {
  uint32_t on = ((x >> 2) ^ (y >> 2)) & 1;
  rgb[0] = on ? 230 : 40;
  rgb[1] = on ? 220 : (uint8_t)(60 + x * 4);
  rgb[2] = on ? 200 : (uint8_t)(60 + y * 4);
  if (x < 8 && y < 8) rgb[0] = 255, rgb[1] = 40, rgb[2] = 40;
}
