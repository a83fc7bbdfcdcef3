// The OpenGL presenter's frame and the layout placement. The GL case needs a
// display: run it under xvfb-run (llvmpipe). Goals: a 1280x720 frame of two
// screens with the nearest filter at p95 <= 8 ms with no allocation after the
// first frame; video_layout_screens <= 100 ns.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "settings/settings.h"
#include "video/gl_internal.h"

namespace {
std::atomic<long> g_allocations{0};
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

namespace {

void BM_LayoutScreens(benchmark::State& state) {
  qm_3ds_mode_on.store(state.range(0) == 0);
  video_settings.layout.store(VIDEO_LAYOUT_STACKED);
  ScreenRect top, bottom;
  int w = 1280;
  for (auto _ : state) {
    video_layout_screens(w, 720, &top, &bottom);
    benchmark::DoNotOptimize(top);
    benchmark::DoNotOptimize(bottom);
    w ^= 1;
  }
  qm_3ds_mode_on.store(false);
}
// 0: a fixed layout (stacked, keep); 1: the game layer's single view.
BENCHMARK(BM_LayoutScreens)->Arg(0)->Arg(1);

void BM_GlPresent(benchmark::State& state) {
  video_settings_reset_for_tests();
  video_set_option("renderer", "opengl");
  if (video_open(3) != 0) {
    state.SkipWithError("no OpenGL window (run under xvfb-run)");
    return;
  }
  std::vector<uint8_t> top(400 * 240 * 4), bottom(320 * 240 * 4);
  for (size_t i = 0; i < top.size(); ++i) top[i] = uint8_t(i * 7);
  for (size_t i = 0; i < bottom.size(); ++i) bottom[i] = uint8_t(i * 13);
  qm_3ds_mode_on.store(true);
  video_settings.layout.store(VIDEO_LAYOUT_STACKED);
  VideoGlFrame f{};
  f.width = 1280;
  f.height = 720;
  f.top_pixels = top.data();
  f.bottom_pixels = bottom.data();
  video_layout_screens(1280, 720, &f.top, &f.bottom);
  f.filter = VIDEO_FILTER_NEAREST;
  // 1: without the swap, to tell the drawing from the copy to the display.
  if (state.range(0) == 1) video_gl_calls.swap = [](SDL_Window*) {};
  video_gl_present(f);  // the first frame makes its textures
  video_gl.Finish();

  std::vector<double> ms;
  ms.reserve(1 << 16);
  long allocations = g_allocations.load();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    video_gl_present(f);
    video_gl.Finish();
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["allocations"] = double(g_allocations.load() - allocations);
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
  qm_3ds_mode_on.store(false);
  video_gl_calls = video_gl_default_calls();
  video_window_reset_for_tests();
}
BENCHMARK(BM_GlPresent)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
