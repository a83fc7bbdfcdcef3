// Pipeline keys as the Vulkan renderer stores them in zum_shaders.bin, for the
// cache-file tests and the fuzz seeds.
#pragma once

#include <cstdint>

#include "render/pica_pipeline_key.h"

namespace qmtest {

// A key as this build makes them: CPU-shaded for kind 0, GPU-shaded else.
inline PipelineKey stored_key(uint32_t kind, uint32_t n) {
  PipelineKey k{};
  k.gpu_fetch = kind != 0;
  k.write_mask = 0xF;
  k.spec[SC_ON] = 1;
  k.spec[SC_SRC0] = n & 0x0FFF0FFF;
  k.spec[SC_OPS0] = (n >> 3) & 0x777;
  return k;
}

}  // namespace qmtest
