// The OpenGL renderer's CPU work around its targets: storing read-back
// pictures into tiled guest memory, and a state apply that changes nothing.
// Goals: a 400x240 RGBA8 and a D24S8 write-back at scale 1 in 0.3 ms or less
// each, the tile walk at least 3 times the pixel walk; an unchanged state
// applied in 100 ns or less.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "render/pica_gl_internal.h"

namespace {

constexpr uint32_t W = 400, H = 240;

std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = uint8_t(rng());
  return v;
}

void BM_StoreRgba8(benchmark::State& state) {
  const bool fast = state.range(0) != 0;
  std::vector<uint8_t> picture = random_bytes(W * H * 4), guest(W * H * 4);
  for (auto _ : state) {
    pica_gl_store_colour(picture.data(), W, H, W, H, 0, guest.data(), W * H * 4, fast);
    benchmark::ClobberMemory();
  }
  state.SetLabel(fast ? "tile walk" : "pixel walk");
}
BENCHMARK(BM_StoreRgba8)->Arg(1)->Arg(0);

void BM_StoreD24S8(benchmark::State& state) {
  std::vector<uint8_t> texels = random_bytes(W * H * 8), guest(W * H * 4);
  // Depths in [0, 1] as the read-back gives them.
  std::mt19937 rng(2);
  for (size_t i = 0; i < W * H; ++i) {
    float d = float(rng() % 16777216) / 16777215.0f;
    memcpy(&texels[i * 8], &d, 4);
  }
  for (auto _ : state) {
    pica_gl_store_depth(texels.data(), W, H, 3, guest.data(), W * H * 4);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StoreD24S8);

void BM_ApplyUnchangedState(benchmark::State& state) {
  PicaGlState s{};
  s.framebuffer = 5;
  s.viewport[2] = 400, s.viewport[3] = 240;
  s.colour_mask = 0xF;
  // As after a first apply: nothing differs, so no GL call is made.
  pica_gl_state_cache.last = s;
  pica_gl_state_cache.valid = 1;
  pica_gl_state_cache.scissor_on = 1;
  pica_gl_bound_framebuffer = s.framebuffer;
  for (auto _ : state) {
    pica_gl_apply_state(s);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ApplyUnchangedState);

}  // namespace
