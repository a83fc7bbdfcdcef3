// The pipeline key of a draw: what the blend, write-mask and mode registers
// select, the fragment shader's specialisation words, and in the static mode
// the depth, stencil and cull state.
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "render/pica_vk_internal.h"

namespace {

inline uint32_t key_reg(int index) { return PicaRegisterFile[index]; }

// PICA compare functions to Vulkan compare ops.
constexpr int32_t COMPARE_OP[8] = {0, 7, 2, 5, 1, 3, 4, 6};

std::atomic<int> g_nospec{-1}, g_nocull{-1};

int switch_once(std::atomic<int>& word, const char* name) {
  int v = word.load(std::memory_order_relaxed);
  if (v < 0) {
    v = getenv(name) ? 1 : 0;
    word.store(v, std::memory_order_relaxed);
  }
  return v;
}

uint8_t write_mask() {
  if ((key_reg(0x113) & 0xF) == 0) return 0;  // colour writes off
  const uint8_t mask = uint8_t((key_reg(0x107) >> 8) & 0xF);
  if (key_reg(0x100) >> 8 & 1) return mask;
  const unsigned op = key_reg(0x102) & 0xF;
  if (op == 6) return 0;  // no-op
  // Clear and copy draw as they are; the rest draw as a copy.
  if (op != 0 && op != 3) pica_note_logic_op(op);
  return mask;
}

// No depth output is needed when the rasteriser's own depth already is the
// PICA depth: z-buffer mode, a depth scale of -1.0 and an offset of 0.
uint8_t no_frag_depth() {
  if (pica_vk.debug_mode == PICA_VK_DBG_NOFRAGDEPTH) return 1;
  return (key_reg(0x06D) & 1) && (key_reg(0x04D) & 0xFFFFFF) == 0xBF0000 &&
         (key_reg(0x04E) & 0x7FFFFF) == 0;
}

}  // namespace

int pica_vk_nospec() { return switch_once(g_nospec, "ZUM_VK_NOSPEC"); }

void pica_vk_reread_key_switches() {
  g_nospec.store(-1);
  g_nocull.store(-1);
}

void pica_vk_depth_stencil_state(DepthStencilState* out) {
  DepthStencilState& ds = *out;
  ds = DepthStencilState{};
  switch (key_reg(0x040) & 3) {
    case 1: ds.cull_mode = 2; break;  // back faces
    case 2: ds.cull_mode = 1; break;  // front faces
    default: ds.cull_mode = 0; break;
  }
  if (switch_once(g_nocull, "ZUM_VK_NOCULL")) ds.cull_mode = 0;
  const RenderTarget* depth = pica_vk_targets.depth;
  const bool access = depth && ((key_reg(0x114) | key_reg(0x115)) & 3) != 0;
  const uint32_t depth_reg = key_reg(0x107), stencil = key_reg(0x105), ops = key_reg(0x106);
  ds.depth_compare_op = COMPARE_OP[(depth_reg >> 4) & 7];
  if (access && (depth_reg & 1)) {
    ds.depth_test = 1;
    ds.depth_write = depth_reg >> 12 & 1;
  } else if (access && (depth_reg >> 12 & 1)) {
    // Writes with the test off still write: a test that always passes.
    ds.depth_test = 1;
    ds.depth_write = 1;
    ds.depth_compare_op = 7;
  }
  ds.stencil_test = pica_vk.depth_has_stencil && access && (stencil & 1) && depth->format == 3;
  ds.stencil_compare_op = COMPARE_OP[(stencil >> 4) & 7];
  ds.stencil_reference = uint8_t(stencil >> 16);
  ds.stencil_compare_mask = uint8_t(stencil >> 24);
  ds.stencil_write_mask = (key_reg(0x115) & 3) ? uint8_t(stencil >> 8) : 0;
  ds.stencil_fail_op = int32_t(ops & 7);
  ds.stencil_depth_fail_op = int32_t((ops >> 4) & 7);
  ds.stencil_pass_op = int32_t((ops >> 8) & 7);
}

uint32_t pica_vk_ds_word(const DepthStencilState& ds) {
  uint32_t w = PICA_DS_STATIC | uint32_t(ds.cull_mode & 3);
  if (ds.depth_test) w |= PICA_DS_DEPTH_TEST | uint32_t(ds.depth_compare_op & 7) << 4;
  if (ds.depth_write) w |= PICA_DS_DEPTH_WRITE;
  if (ds.stencil_test) {
    w |= PICA_DS_STENCIL_TEST | uint32_t(ds.stencil_compare_op & 7) << 8 |
         uint32_t(ds.stencil_fail_op & 7) << 11 | uint32_t(ds.stencil_depth_fail_op & 7) << 14 |
         uint32_t(ds.stencil_pass_op & 7) << 17;
  }
  return w;
}

void pica_vk_build_pipeline_key(PipelineKey* key, VkShaderModule module, int gpu_fetch) {
  PipelineKey& k = *key;
  memset(&k, 0, sizeof k);
  k.vs_module = uint64_t(reinterpret_cast<uintptr_t>(module));
  k.blend_on = key_reg(0x100) >> 8 & 1;
  k.blend_func = k.blend_on ? key_reg(0x101) : 0;
  k.write_mask = write_mask();
  k.has_depth = pica_vk_targets.depth != nullptr;
  k.gpu_fetch = gpu_fetch ? 1 : 0;
  k.no_frag_depth = no_frag_depth();
  if (!pica_vk_nospec()) {
    pica_spec_words(k.spec, pica_vk.light_spec);
    if (pica_vk.debug_mode == PICA_VK_DBG_NOLIGHT) {
      k.spec[SC_LIGHT] = 0;
      memset(&k.spec[SC_LC0], 0, (SC_LCFG - SC_LC0 + 1) * sizeof(uint32_t));
    }
    if (pica_vk.debug_mode == PICA_VK_DBG_NOTEX) k.spec[SC_TEXEN] = 0;
  }
  if (pica_vk_static_ds) {
    DepthStencilState ds;
    pica_vk_depth_stencil_state(&ds);
    k.ds_state = pica_vk_ds_word(ds);
  }
}
