// The Vulkan renderer's fills, transfers and screen captures are not built
// yet: draws and transfers are left to the CPU path, and the game keeps
// the software renderer.
#include "render/pica_vk_internal.h"
#include "stubs/recorder.h"

int pica_vk_start() {
  stub_record("pica_vk_start");
  return -1;
}

void pica_vk_gpu_fill(uint32_t, uint32_t, uint32_t, int) {}
void pica_vk_gpu_before_fill(uint32_t, uint32_t) {}
void pica_vk_gpu_forget_range(uint32_t, uint32_t) {}
void pica_vk_gpu_write_back_range(uint32_t, uint32_t) {}
void pica_vk_gpu_write_back_all() {}
void pica_vk_gpu_retire_write_backs() {}
void pica_vk_gpu_mark_depth_read(uint32_t, uint32_t) {}
void pica_vk_gpu_invalidate_captures(uint32_t, uint32_t) {}
int pica_vk_gpu_texture_copy(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int pica_vk_gpu_display_transfer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
int pica_vk_gpu_screen_transfer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

// No render targets: no screen captures either.
void pica_vk_lock_captures(int) {}
int pica_vk_find_capture(uint32_t, VkImageView*, uint32_t*, uint32_t*) { return 0; }
