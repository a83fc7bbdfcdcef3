// A frame's screen transfers on the OpenGL renderer, as the GX thread does
// them through the renderer interface (llvmpipe through EGL; only this
// thread's CPU time is counted, and the GPU's part runs on llvmpipe's
// threads): the batch that drew a 240x400 target ends, then its transfers
// into the top screen (RGB8, 240x400) and the bottom one (240x320), each
// also read back for its screen buffer.
// Goal: the two transfers in 0.5 ms of the GX thread or less. With argument 1
// the title then reads its top framebuffer, as a DMA copy would (the
// reader's cost, not the common frame's); with 2 it invalidates its data
// cache over it first, to read it with the CPU.
// BM_GlVBlankRetire: the VBlank's landing of that target's picture, the GPU
// done (the GX thread's entry after the VBlank asked for it): the look at
// whether guest memory still holds what the picture was drawn over, the
// store, and the hash after it.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "bench/quiet_stderr.h"
#include "gpu/gpu.h"
#include "hle/ipc.h"
#include "render/pica_gl_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"
#include "tests/support/temp_dir.h"
#include "video/video.h"
#include "video/video_gl.h"

namespace {

constexpr uint32_t TARGET = 0x1F000000, TOP = 0x14000000, BOTTOM = 0x14080000;
constexpr uint32_t W = 240, H = 400;

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

PicaGlTarget* target() {
  static PicaGlTarget* t = []() -> PicaGlTarget* {
    const std::string dir = qmtest::make_program_temp_dir("gl_capture_bench");
    if (dir.empty() || chdir(dir.c_str()) != 0 || native_reserve_guest_memory() != 0)
      return nullptr;
    qmbench::QuietStderr quiet;
    setenv("ZUM_NO_PRELOAD", "1", 1);
    if (qmtest::gl_start_renderer() != 0) return nullptr;
    video_set_bottom_elsewhere(1);
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < W * H * 4; ++i) guest_ptr(TARGET)[i] = uint8_t(rng());
    PicaGlTarget* made = pica_gl_find_or_create_target(TARGET, W, H, 0, 0);
    if (made) pica_gl_sync_target(made);
    return made;
  }();
  return t;
}

void BM_GlScreenTransfersPerFrame(benchmark::State& state) {
  PicaGlTarget* t = target();
  if (!t) return state.SkipWithError("no OpenGL here");
  const int64_t reader = state.range(0);
  uint32_t order = 1;
  double batch_end = 0;
  for (auto _ : state) {
    // As the draw leaves the target it drew into.
    t->drawn_stamp = t->use_stamp = pica_gl_batch_stamp;
    t->use_order = ++order;
    pica_gl_batch_has_draws = 1;
    const double start = thread_seconds();
    pica_vk_end_list();
    const double flushed = thread_seconds();
    pica_vk_screen_transfer(TARGET, TOP, H << 16 | W, H << 16 | W, 1 << 12);
    pica_vk_screen_transfer(TARGET, BOTTOM, H << 16 | W, 320u << 16 | W, 1 << 12);
    if (reader == 1) pica_vk_write_back_range(TOP, TOP + W * H * 3);
    if (reader == 2) {
      uint32_t cmd[64] = {0x00090082, TOP, W * H * 3};
      gsp_gpu_service(nullptr, cmd, nullptr);
    }
    const double end = thread_seconds();
    batch_end += flushed - start;
    state.SetIterationTime(end - flushed);
    // The GPU catches up between frames.
    video_gl.Finish();
  }
  state.counters["batch_end_us"] = benchmark::Counter(batch_end * 1e6 / double(state.iterations()));
}
void BM_GlVBlankRetire(benchmark::State& state) {
  PicaGlTarget* t = target();
  if (!t) return state.SkipWithError("no OpenGL here");
  uint32_t order = 1;
  for (auto _ : state) {
    t->drawn_stamp = t->use_stamp = pica_gl_batch_stamp;
    t->use_order = ++order;
    pica_gl_batch_has_draws = 1;
    pica_vk_end_list();
    video_gl.Finish();
    const double start = thread_seconds();
    pica_vk_retire_write_backs();
    pica_gl_gx_entry();
    state.SetIterationTime(thread_seconds() - start);
    if (t->readback_pending) return state.SkipWithError("the picture did not land");
  }
}
BENCHMARK(BM_GlVBlankRetire)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_GlScreenTransfersPerFrame)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
