// The per-tick frame when nothing changed (the skip path). Goals: <= 0.4 ms
// with both screens decoded from guest memory, <= 30 us with the top screen
// drawn from a capture and the bottom one not needed.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstring>

#include "gpu/gpu.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/video_internal.h"

namespace {

ScreenFramebufferRecord g_top, g_bottom;
int g_presents = 0;

void set_up(bool from_capture) {
  video_frame_reset_for_tests();
  video_settings_reset_for_tests();
  VideoTickCalls& c = video_tick_calls;
  // A clock that stands still: every tick after the first falls within 0.1 s.
  c.now = [] { return 100.0; };
  c.get_screens = [](ScreenFramebufferRecord* t, ScreenFramebufferRecord* b) {
    *t = g_top;
    *b = g_bottom;
    return 1;
  };
  c.present_vk = [](const VideoVkFrameInput&) {
    ++g_presents;
    return 1;
  };
  c.present_gl = [](const VideoGlFrame&) { ++g_presents; };
  c.submit_second_display = [](const BottomScreenImage*) {};
  c.apply_actions = [] {};
  c.vk_read_bottom = [](uint32_t, BottomScreenImage*) { return 0; };
  c.gl_read_bottom = [](uint32_t, BottomScreenImage*) { return 0; };
  gsp_top_frame_count.store(7);
  if (from_capture) {
    // Vulkan presents with the renderer on its device; a 2x capture of the top screen.
    video_gl_presents.store(0);
    video_vk_shared.presenter_up.store(1);
    video_vk_set_renderer_shares_device(1);
    video_frame_calls.lock_captures = [](int) {};
    video_frame_calls.find_capture = [](uint32_t, VkImageView*, uint32_t* w, uint32_t* h) {
      *w = 480;
      *h = 800;
      return 1;
    };
    g_top = {0x18000000, 0, 1, 1, 0};
    video_settings.bottom_display.store(0);
  } else {
    video_gl_presents.store(1);
    g_top = {0x18000000, 0, 1, 1, 0};
    g_bottom = {0x18100000, 0, 1, 1, 0};
    video_settings.bottom_display.store(1);
  }
}

void BM_SkippedTick(benchmark::State& state) {
  if (native_reserve_guest_memory() != 0 || SDL_Init(SDL_INIT_EVENTS) != 0) {
    state.SkipWithError("no guest space or no SDL");
    return;
  }
  const bool from_capture = state.range(0) != 0;
  set_up(from_capture);
  video_frame();  // the first tick presents
  g_presents = 0;
  for (auto _ : state) video_frame();
  state.counters["presents"] = double(g_presents);
  video_vk_shared.presenter_up.store(0);
  video_vk_set_renderer_shares_device(0);
  SDL_Quit();
}
BENCHMARK(BM_SkippedTick)->ArgName("top_capture")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
