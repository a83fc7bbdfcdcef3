// The game's steps that reach what the GPU draws into guest memory (GX
// commands, its CPU's writes and cache calls, a service's write, the
// kernel's free, a VBlank), and the renderer a child of a test program runs
// them on: for the tests that compare the guest bytes each renderer leaves
// with the software renderer's.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu_internal.h"
#include <netinet/in.h>
#include <unistd.h>
#include <poll.h>
#include <sys/socket.h>

#include "hle/fs/fs_internal.h"
#include "hle/hle.h"
#include "hle/ipc.h"
#include "hle/kernel_internal.h"
#include "hle/services/soc_internal.h"
#include "tests/hle/services_guest.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "render/vsgen_internal.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"
#include "tests/support/temp_dir.h"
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

// The road GX commands take: none, the runner on this thread; else, e.g.,
// the game's queue and the GX thread (tests/render/gx_queue_steps.h).
inline void (*gx_road)(uint8_t id, std::initializer_list<uint32_t> params) = nullptr;
inline void gx(uint8_t id, std::initializer_list<uint32_t> params) {
  if (gx_road)
    gx_road(id, params);
  else
    run_gx(id, params);
}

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
// The scene's boxes drawn again, in the same list, into the buffer at
// `address` (in FCRAM); `setup` writes what differs besides the address.
inline void draw_again_into(PicaScene* s, uint32_t address, size_t boxes,
                            const std::function<void(PicaListBuilder&)>& setup = {}) {
  PicaListBuilder again;
  again.write(0x11D, (address + 0x0C000000) / 8);  // FCRAM's physical address in 8-byte units
  if (setup) setup(again);
  again.write(0x227, 0);
  again.write(0x228, uint32_t(boxes * 6));
  again.write(0x22A, 0);
  again.write(0x25E, 0, 0x2);
  again.write(0x22E, 1);
  s->list.insert(s->list.end(), again.words().begin(), again.words().end());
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
// Where the GX thread holds OpenGL's context (the game's queue), the VBlank
// is asked on that thread once the GPU has finished, at the first renderer
// call of the copy elsewhere: asked from here, it would land only what the
// GPU happened to have finished when the GX thread next came in.
inline std::atomic<bool> vblank_asked{false};
inline const GxRendererCalls* vblank_on_gx_thread() {
  static const GxRendererCalls calls = [] {
    GxRendererCalls c = gx_renderer();
    c.write_back_range = [](uint32_t start, uint32_t end) {
      if (vblank_asked.exchange(false)) {
        if (pica_gl_context_current()) video_gl.Finish();
        pica_vk_retire_write_backs();
      }
      pica_vk_write_back_range(start, end);
    };
    return c;
  }();
  return &calls;
}
// A VBlank while the GX thread is idle: the renderer lands what the GPU has
// finished. The GPU is let finish first, so that the landing does not hang on
// its speed; OpenGL lands at its next entry, which a copy elsewhere gives.
inline void vblank() {
  if (renderer_kind == "opengl" && !pica_gl_context_current()) {
    vblank_asked.store(true);
    gx_set_renderer_calls(vblank_on_gx_thread());
    dma(ELSEWHERE, ELSEWHERE + 0x1000, 0x100);
    gx_set_renderer_calls(nullptr);
    return;
  }
  if (renderer_kind == "vulkan") pica_vk_fn.DeviceWaitIdle(pica_vk.device);
  if (renderer_kind == "opengl" && pica_gl_context_current()) video_gl.Finish();
  pica_vk_retire_write_backs();
  dma(ELSEWHERE, ELSEWHERE + 0x1000, 0x100);
}

// fs:USER: [from, +size) written by the game to a save file through the
// service, then read back into `to`.
inline void fs_round_trip(GuestCaller& g, uint32_t from, uint32_t size, uint32_t to) {
  static const std::string save = qmtest::make_program_temp_dir("screen_steps_save");
  setenv("ZUM_SAVE_DIR", save.c_str(), 1);
  fs_reset_for_tests();
  uint32_t* r = g.call(fs_user_handle_request, {0x080C00C2, 4, 1, 0, 0, 0});  // OpenArchive
  const uint32_t slot = r[2];
  const uint32_t path = g.put_text("/picture.bin");
  r = g.call(fs_user_handle_request,
             {0x080201C2, 0, slot, 0, 3, 13, 7, 0, 0, path});  // OpenFile, created
  KernelObject* file = kernel_handle_lookup(r[3]);
  g.call(fs_file_handle_request, {0x08030102, 0, 0, size, 0, size << 4 | 0xA, from}, file);
  g.call(fs_file_handle_request, {0x080200C2, 0, 0, size, size << 4 | 0xC, to}, file);
  g.call(fs_file_handle_request, {0x08080000}, file);  // Close
}
// soc:U: [from, +size) sent by one of the game's sockets, received by
// another into `to`.
inline void socket_round_trip(GuestCaller& g, uint32_t from, uint32_t size, uint32_t to) {
  const uint32_t rx = g.call(soc_handle_request, {0x00020000, 2, 2, 0})[2];
  const uint32_t tx = g.call(soc_handle_request, {0x00020000, 2, 2, 0})[2];
  const uint8_t any[8] = {8, 2, 0, 0, 127, 0, 0, 1};
  g.call(soc_handle_request, {0x00050084, rx, 8, 0x20, 0, 0, g.put(any, 8)});
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(soc_host_socket(rx), reinterpret_cast<sockaddr*>(&bound), &length);
  uint8_t address[8] = {8, 2, 0, 0, 127, 0, 0, 1};
  memcpy(address + 2, &bound.sin_port, 2);
  g.call(soc_handle_request,
         {0x000A0106, tx, size, 0, 8, 0x20, 0, size << 4 | 0xA, from, 0, g.put(address, 8)});
  // The bytes come back as the host's reads for the game do: through the
  // write door.
  std::vector<uint8_t> got(size);
  pollfd p{soc_host_socket(rx), POLLIN, 0};
  const ssize_t n = poll(&p, 1, 30000) == 1 ? recv(p.fd, got.data(), size, MSG_DONTWAIT) : -1;
  if (n > 0) pica_game_write(to, got.data(), uint64_t(n));
  for (uint32_t fd : {rx, tx}) g.call(soc_handle_request, {0x000B0042, fd, 0x20});
}

// The OpenGL renderer keeps its program cache in the current folder: each
// program in a folder of its own, never one that other test programs share.
inline void enter_own_gl_folder() {
  static const std::string folder = qmtest::make_program_temp_dir("gl-renderer");
  if (!folder.empty() && chdir(folder.c_str()) != 0) perror("chdir");
}

// Sets the renderer up; false, with "unavailable: <why>" printed, when this
// machine has none of that kind: the parents skip that renderer then. A
// renderer the machine has that does not start fails the calling test, so
// that a child returning at once is never taken for one that ran everything.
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
    if (VkRenderer::start() != 0) {
      ADD_FAILURE() << "the Vulkan renderer did not start on a machine that has a device";
      return false;
    }
    pica_vk_state.store(1);
    return true;
  }
  setenv("QM_TEST_GL_PICA_SHADERS", "1", 1);
  enter_own_gl_folder();
  const int r = gl_start_renderer();
  if (r == -2) {
    printf("unavailable: no OpenGL\n");
    return false;
  }
  if (r != 0) {
    ADD_FAILURE() << "the OpenGL renderer did not start on a machine that has OpenGL (" << r << ")";
    return false;
  }
  pica_vk_host.uses_opengl = [] { return 1; };
  pica_vk_host.gl_init = pica_gl_start;
  return true;
}

}  // namespace qmtest::screen
