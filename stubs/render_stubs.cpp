#include <time.h>

#include <cstdio>

#include "render/render.h"
#include "stubs/recorder.h"

PicaVkStats pica_vk_stats;

void pica_vk_set_preload(int on) {
  stub_record(on ? "pica_vk_set_preload 1" : "pica_vk_set_preload 0");
}
void pica_vk_wait_saver() { stub_record("pica_vk_wait_saver"); }
int pica_vk_pipeline_count() { return 0; }
void pica_vk_reset_after_load() {}
void pica_vk_write_back_all() {}
void pica_vk_retire_write_backs() {}
void pica_vk_set_resolution(int factor, int aniso) {
  char line[64];
  snprintf(line, sizeof line, "pica_vk_set_resolution %d %d", factor, aniso);
  stub_record(line);
}
// No hardware renderer: there are no screen captures to draw from.
void pica_gl_lock_captures(int) {}
int pica_gl_find_capture(uint32_t, uint32_t*, int32_t*, int32_t*, GLsync*) { return 0; }
void pica_gl_set_present_fence(GLsync) {}
void pica_vk_lock_captures(int) {}
int pica_vk_find_capture(uint32_t, VkImageView*, uint32_t*, uint32_t*) { return 0; }

// No hardware renderer: every GX command and draw is carried out on the CPU.
int pica_vk_enabled() { return 0; }
uint64_t pica_vk_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}
void pica_vk_end_list() {}
void pica_vk_fill(uint32_t, uint32_t, uint32_t, int) {}
void pica_vk_before_fill(uint32_t, uint32_t) {}
void pica_vk_forget_range(uint32_t, uint32_t) {}
void pica_vk_write_back_range(uint32_t, uint32_t) {}
void pica_vk_mark_depth_read(uint32_t, uint32_t) {}
void pica_vk_invalidate_captures(uint32_t, uint32_t) {}
int pica_vk_display_transfer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int pica_vk_screen_transfer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int pica_vk_texture_copy(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
// Draws are shaded on the CPU and reach no renderer.
int pica_vk_gpu_vertex_shaders() { return 0; }
int pica_vk_prepare_draw() { return 0; }
void pica_vk_draw(const PicaVertexOut*, const uint32_t*, const uint32_t*, int, const uint32_t*, int,
                  int) {}
