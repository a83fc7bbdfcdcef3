// The OpenGL renderer's texture for a unit on a cache hit, with 64 and with
// 4096 textures in the cache (goal: 1 µs or less, the same for both), on
// llvmpipe through EGL.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/quiet_stderr.h"
#include "gpu/gpu.h"
#include "render/pica_gl_internal.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"

namespace {

constexpr uint32_t FCRAM = 0x14000000;  // physical 0x20000000

bool up() {
  static const bool on = [] {
    if (native_reserve_guest_memory() != 0) return false;
    qmbench::QuietStderr quiet;
    return qmtest::gl_start_renderer() == 0;
  }();
  return on;
}

// Unit 0 at an 8x8 RGBA8 texture.
void set_unit(uint32_t address) {
  PicaRegisterFile[0x082] = 8u << 16 | 8;
  PicaRegisterFile[0x083] = 0;
  PicaRegisterFile[0x084] = 0;
  PicaRegisterFile[0x085] = (address + 0x0C000000) / 8;
  PicaRegisterFile[0x08E] = 0;
}

void BM_TextureForUnitHit(benchmark::State& state) {
  if (!up()) return state.SkipWithError("no OpenGL");
  const uint32_t textures = uint32_t(state.range(0));
  pica_gl_release_textures();
  int conflict = 0;
  for (uint32_t i = 0; i < textures; ++i) {
    memset(guest_ptr(FCRAM + i * 256), int(i), 256);
    set_unit(FCRAM + i * 256);
    pica_gl_texture_for_unit(0, &conflict);
  }
  set_unit(FCRAM + textures / 2 * 256);
  pica_gl_texture_for_unit(0, &conflict);
  for (auto _ : state) benchmark::DoNotOptimize(pica_gl_texture_for_unit(0, &conflict));
  state.counters["cached"] = double(pica_gl_texture_cache_count());
}
BENCHMARK(BM_TextureForUnitHit)->Arg(64)->Arg(4096);

}  // namespace
