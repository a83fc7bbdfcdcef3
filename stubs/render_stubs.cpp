// The game keeps the software renderer until the Vulkan renderer is turned
// on for it.
#include "render/pica_vk_internal.h"
#include "stubs/recorder.h"

int pica_vk_start() {
  stub_record("pica_vk_start");
  return -1;
}
