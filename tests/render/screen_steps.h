// The game's steps that reach what the GPU draws into guest memory (GX
// commands, its CPU's writes and cache calls, a service's write, the
// kernel's free, a VBlank), and the renderer a child of a test program runs
// them on: for the tests that compare the guest bytes each renderer leaves
// with the software renderer's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "gpu/gpu_internal.h"
#include "hle/hle.h"
#include "hle/ipc.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "render/vsgen_internal.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"
#include "tests/render/vk_renderer.h"
#include "tools/mkscenes/pica_scene.h"
#include "video/video.h"
#include "video/video_gl.h"

namespace qmtest::screen {

// A page far from every picture: a copy there gives OpenGL an entry.
constexpr uint32_t ELSEWHERE = 0x14790000;

// "software", "vulkan" or "opengl", as the child started it.
inline std::string renderer_kind;
inline VkTestDevice* vk_device = nullptr;

inline void gx(uint8_t id, std::initializer_list<uint32_t> params) { run_gx(id, params); }

// Writes a scene's memory and runs its list on the GX thread's road.
inline void run_scene(const PicaScene& s) {
  for (const PicaSceneBlock& b : s.memory)
    memcpy(guest_ptr(b.address), b.bytes.data(), b.bytes.size());
  memcpy(guest_ptr(s.list_address), s.list.data(), s.list.size() * 4);
  gx(1, {s.list_address, uint32_t(s.list.size() * 4)});
}
// Flat boxes into a w x h RGBA8 buffer at `address`, by a command list the GX
// thread runs.
inline void draw(uint32_t address, uint32_t w, uint32_t h, const std::vector<PicaSceneBox>& boxes) {
  run_scene(pica_scene_flat_boxes("boxes", address, w, h, 0, boxes));
}
inline void dma(uint32_t from, uint32_t to, uint32_t size) { gx(0, {from, to, size}); }
inline void cpu_write(uint32_t address, uint32_t size, uint8_t value) {
  memset(guest_ptr(address), value, size);
}
// ControlMemory's free, as the kernel does it.
inline void free_memory(uint32_t start, uint32_t end) { kernel_free_memory(start, end - start); }
// A TextureCopy of `size` bytes in runs of `width` bytes, `gap` bytes apart
// in the output (0: one piece).
inline void texture_copy(uint32_t from, uint32_t to, uint32_t size, uint32_t width = 0,
                         uint32_t gap = 0) {
  gx(4, {from, to, size, width / 16, width / 16 | (gap / 16) << 16, 8});
}
// gsp::Gpu InvalidateDataCache: the CPU is about to read [address, +size).
inline void invalidate_data_cache(uint32_t address, uint32_t size) {
  uint32_t cmd[64] = {0x00090082, address, size, 0, 0};
  gsp_gpu_service(nullptr, cmd, nullptr);
}
// gsp::Gpu FlushDataCache: the CPU wrote [address, +size) for the GPU.
inline void flush_data_cache(uint32_t address, uint32_t size) {
  uint32_t cmd[64] = {0x00080082, address, size, 0, 0};
  gsp_gpu_service(nullptr, cmd, nullptr);
}
// cfg's GetConfigInfoBlk2 fills a buffer of the game's with a block (the
// stereo calibration: eight words, then zeros).
inline void service_fills(uint32_t address, uint32_t size) {
  uint32_t cmd[64] = {0x00010082, size, 0x00050005, (size << 4) | 0xC, address};
  cfg_handle_request(nullptr, cmd, nullptr);
}
// The GX queue's cache flush (command 5) of one range.
inline void gx_cache_flush(uint32_t address, uint32_t size) { gx(5, {address, size, 0, 0, 0, 0}); }
// A VBlank while the GX thread is idle: the renderer lands what the GPU has
// finished. The GPU is let finish first, so that the landing does not hang on
// its speed; OpenGL lands at its next entry, which a copy elsewhere gives.
inline void vblank() {
  if (renderer_kind == "vulkan") pica_vk_fn.DeviceWaitIdle(pica_vk.device);
  if (renderer_kind == "opengl") video_gl.Finish();
  pica_vk_retire_write_backs();
  dma(ELSEWHERE, ELSEWHERE + 0x1000, 0x100);
}

// Sets the renderer up; false (with the reason printed) when this machine has
// none of that kind.
inline bool start_renderer(const std::string& kind) {
  renderer_kind = kind;
  // The GX runner would skip a bottom screen that nobody shows.
  video_set_bottom_elsewhere(1);
  if (kind == "software") {
    setenv("ZUM_RENDERER", "sw", 1);
    return true;
  }
  setenv("ZUM_NO_PRELOAD", "1", 1);
  if (kind == "vulkan") {
    vk_device = VkRenderer::open_device();
    if (!vk_device->error.empty()) {
      printf("unavailable: %s\n", vk_device->error.c_str());
      return false;
    }
    setenv("ZUM_VK_CPU_VS", "1", 1);
    setenv("ZUM_VK_SYNC_PIPES", "1", 1);
    setenv("ZUM_VSGEN_SYNC", "1", 1);
    vsgen_reset_switches_for_tests();
    if (VkRenderer::start() != 0) return false;
    pica_vk_state.store(1);
    return true;
  }
  setenv("QM_TEST_GL_PICA_SHADERS", "1", 1);
  const int r = gl_start_renderer();
  if (r == -2) {
    printf("unavailable: no OpenGL\n");
    return false;
  }
  pica_vk_host.uses_opengl = [] { return 1; };
  pica_vk_host.gl_init = pica_gl_start;
  return r == 0;
}

}  // namespace qmtest::screen
