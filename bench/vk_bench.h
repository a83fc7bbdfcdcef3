// What the Vulkan benchmarks set up alike: a presenter that presents at
// once, and a drawn render target.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "gpu/gpu.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "video/video_internal.h"

// The surface's present modes as a presenter with vsync off would pick
// immediate from: the benchmark times the work, not the display's rate.
inline VKAPI_ATTR VkResult VKAPI_CALL bench_immediate_only(VkPhysicalDevice, VkSurfaceKHR,
                                                           uint32_t* n, VkPresentModeKHR* modes) {
  if (!modes) {
    *n = 2;
    return VK_SUCCESS;
  }
  modes[0] = VK_PRESENT_MODE_IMMEDIATE_KHR;
  modes[1] = VK_PRESENT_MODE_FIFO_KHR;
  *n = 2;
  return VK_SUCCESS;
}

// The presenter's settings, calls and frame state as at start, with vsync
// off and the present modes above; the caller sets its own timed calls.
inline void bench_reset_presenter() {
  video_settings_reset_for_tests();
  video_vk_reset_for_tests();
  video_frame_reset_for_tests();
  video_settings.vsync = false;
  video_presenter_calls.present_modes = bench_immediate_only;
  video_frame_calls = video_frame_default_calls();
}

// A synced w x h RGBA8 target at VRAM's start (guest 0x1F000000) holding
// random bytes, drawn in a batch that has ended and written back.
inline void bench_make_drawn_target(uint32_t w, uint32_t h) {
  constexpr uint32_t kTarget = 0x1F000000;
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < w * h * 4; ++i) guest_ptr(kTarget)[i] = uint8_t(rng());
  native_mark_pages_written(kTarget, kTarget + w * h * 4);
  memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
  PicaRegisterFile[0x11D] = 0x18000000 / 8;
  PicaRegisterFile[0x11E] = w | (h - 1) << 12;
  pica_vk_setup_targets();
  pica_vk_targets.colour->drawn_serial = pica_vk_batch.serial;
  pica_vk_end_list();
  pica_vk_write_back_range(kTarget, kTarget + w * h * 4);
}
