// The game keeps the software renderer until the Vulkan renderer is turned
// on for it.
#include "render/pica_vk_internal.h"
#include "stubs/recorder.h"

int pica_vk_start() {
  stub_record("pica_vk_start");
  return -1;
}

// No OpenGL renderer: there are no screen captures to draw from.
void pica_gl_lock_captures(int) {}
int pica_gl_find_capture(uint32_t, uint32_t*, int32_t*, int32_t*, GLsync*) { return 0; }
int pica_gl_read_bottom_capture(uint32_t, BottomScreenImage*) { return 0; }
void pica_gl_set_present_fence(GLsync) {}
