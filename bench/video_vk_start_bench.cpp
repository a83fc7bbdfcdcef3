// The Vulkan presenter's start and its swapchain remake on lavapipe; run under
// xvfb-run. Goals: video_vk_init <= 250 ms with the driver already loaded (a
// second instance keeps it in the process), a remake <= 30 ms.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "bench/quiet.h"
#include "video/video_internal.h"

namespace {

// Keeps the Vulkan driver (and its compiler) loaded between starts, as a
// process that started once before would have it.
VkInstance warm_instance() {
  static VkInstance instance = [] {
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    VkInstance i = VK_NULL_HANDLE;
    vkCreateInstance(&ci, nullptr, &i);
    uint32_t n = 1;
    VkPhysicalDevice pd;
    vkEnumeratePhysicalDevices(i, &n, &pd);
    return i;
  }();
  return instance;
}

bool quiet_start() {
  Quiet quiet;
  return video_vk_init(1280, 720, 1) == 0;
}

void BM_VkInit(benchmark::State& state) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("no display (run under xvfb-run)");
    return;
  }
  warm_instance();
  for (auto _ : state) {
    if (!quiet_start()) {
      state.SkipWithError(video_last_error);
      break;
    }
    state.PauseTiming();
    video_vk_reset_for_tests();
    state.ResumeTiming();
  }
  video_vk_reset_for_tests();
}
BENCHMARK(BM_VkInit)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_VkRemake(benchmark::State& state) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0 || !quiet_start()) {
    state.SkipWithError("no Vulkan window (run under xvfb-run)");
    return;
  }
  {
    Quiet quiet;
    for (auto _ : state) {
      if (video_vk_remake_swapchain() != 0) {
        state.SkipWithError(video_last_error);
        break;
      }
    }
  }
  video_vk_reset_for_tests();
}
BENCHMARK(BM_VkRemake)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
