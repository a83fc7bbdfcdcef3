// A touch frame as the game draws it, on the real PICA front end: the top
// screen's target, the touch screen's frame of one quad per draw, and the
// display transfers that record it and replay it into the next top picture.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "gpu/gpu.h"
#include "tests/gpu/pica_draw_util.h"

namespace touchtest {

constexpr uint32_t kTopGuest = 0x1F000000;  // set_up_pass_through's colour target
constexpr uint32_t kTouchPhysical = 0x18200000;
constexpr uint32_t kTouchGuest = kTouchPhysical + 0x07000000;
constexpr uint32_t kTopDims = 240 | 400u << 16, kTouchDims = 240 | 320u << 16;
constexpr uint32_t kHud1 = 0x42BB2088, kHud2 = 0xB9677785, kMenu = 0xE581D045;

using Quads = std::vector<std::array<float, 4>>;  // x0, x1, y0, y1 in clip coordinates

// Five draws: a full-screen background, the ring in the middle and, in the
// top fifth, the name at the left, the medals and the lives at the right.
inline const Quads kHudFrame = {
    {-1, 1, -1, 1},
    {-0.4f, 0.4f, -0.3f, 0.3f},
    {0.7f, 0.9f, 0.5f, 0.9f},
    {0.7f, 0.9f, -0.1f, 0.1f},
    {0.7f, 0.9f, -0.9f, -0.6f},
};

// Six vertices of a quad at vertex `first` of the game's buffer.
inline void put_quad(uint32_t first, float x0, float x1, float y0, float y1) {
  const float q[6][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}};
  for (int i = 0; i < 6; ++i) {
    const float v[4] = {q[i][0], q[i][1], 0, 1};
    memcpy(guest_ptr(kDrawBuffer + 16 * (first + i)), v, 16);
  }
}

// A draw as a command list would make it.
inline void game_draw(uint32_t first) {
  pica_write_reg_full(0x228, 6);
  pica_write_reg_full(0x22A, first);
  pica_write_reg_full(0x25E, 0);
  pica_write_reg_full(0x22E, 1);
}

// A draw into the top screen, which makes it the known top target.
inline void top_draw() {
  pica_write_reg_full(0x11D, 0x18000000 / 8);
  pica_write_reg_full(0x11E, 240 | 399 << 12);
  put_quad(60, -0.1f, 0.1f, -0.1f, 0.1f);
  game_draw(60);
}

inline void top_transfer() { pica_screen_transfer_hook(kTopGuest, kTopDims, kTopDims); }
inline void touch_transfer() { pica_screen_transfer_hook(kTouchGuest, kTouchDims, kTouchDims); }

// The touch screen's frame: its target, its viewport, then one draw per quad.
inline void touch_frame(const Quads& quads, uint32_t offset = 0, uint32_t scissor1 = 0,
                        uint32_t scissor2 = 0) {
  pica_write_reg_full(0x11D, kTouchPhysical / 8);
  pica_write_reg_full(0x11E, 240 | 319 << 12);
  pica_write_reg_full(0x041, f24_bits(120));
  pica_write_reg_full(0x043, f24_bits(160));
  pica_write_reg_full(0x068, offset);
  pica_write_reg_full(0x065, 0);
  pica_write_reg_full(0x066, scissor1);
  pica_write_reg_full(0x067, scissor2);
  pica_write_reg_full(0x238, 0x1234);  // a list size: never replayed
  for (size_t i = 0; i < quads.size(); ++i) {
    put_quad(uint32_t(6 * i), quads[i][0], quads[i][1], quads[i][2], quads[i][3]);
    game_draw(uint32_t(6 * i));
  }
}

// A top picture, then a touch frame recorded and closed, and the signature
// set when one is given; the next top transfer replays it.
inline void record_touch_frame(const Quads& quads, const std::vector<uint32_t>& signature = {}) {
  top_draw();
  top_transfer();
  touch_frame(quads);
  touch_transfer();
  if (!signature.empty()) qm_set_frame_signature(signature.data(), int(signature.size()));
}

}  // namespace touchtest
