// The renderer's embedded SPIR-V: each module in the Vulkan 1.3 build and in
// the SPIR-V 1.3 build of the Vulkan 1.1 mode.
#include <cstdint>

#include "flat_frag_vk11_spv.h"
#include "flat_frag_vk13_spv.h"
#include "halve_comp_vk11_spv.h"
#include "pica_frag_nodepth_vk11_spv.h"
#include "pica_frag_nodepth_vk13_spv.h"
#include "pica_frag_vk11_spv.h"
#include "pica_frag_vk13_spv.h"
#include "pica_vert_vk11_spv.h"
#include "pica_vert_vk13_spv.h"
#include "pica_vs_vert_vk11_spv.h"
#include "pica_vs_vert_vk13_spv.h"
#include "render/pica_vk_internal.h"

namespace {

template <size_t N>
PicaVkSpirv spirv(const uint32_t (&words)[N]) {
  return {words, sizeof words};
}

}  // namespace

PicaVkSpirv pica_vk_module_spirv(int module, int vk11) {
  switch (module) {
    case PICA_VK_MODULE_PASSTHROUGH:
      return vk11 ? spirv(spirv_pica_vert_vk11) : spirv(spirv_pica_vert_vk13);
    case PICA_VK_MODULE_INTERPRETER:
      return vk11 ? spirv(spirv_pica_vs_vert_vk11) : spirv(spirv_pica_vs_vert_vk13);
    default:
      return pica_vk_fragment_spirv(module == PICA_VK_MODULE_FRAGMENT_NO_DEPTH, vk11);
  }
}

PicaVkSpirv pica_vk_flat_fragment_spirv(int vk11) {
  return vk11 ? spirv(spirv_flat_frag_vk11) : spirv(spirv_flat_frag_vk13);
}

PicaVkSpirv pica_vk_halve_spirv() {
  // SPIR-V 1.6 names the work group's size by ids, which wants maintenance4:
  // the 1.3 build serves both modes.
  return spirv(spirv_halve_comp_vk11);
}

PicaVkSpirv pica_vk_fragment_spirv(int no_depth, int vk11) {
  if (no_depth) return vk11 ? spirv(spirv_pica_frag_nodepth_vk11) : spirv(spirv_pica_frag_nodepth_vk13);
  return vk11 ? spirv(spirv_pica_frag_vk11) : spirv(spirv_pica_frag_vk13);
}
