// The Vulkan renderer's device state for the cache-file tests and the fuzz
// target: no driver behind it (the caller sets the functions it fakes), both
// built-in modules present, preloading on.
#pragma once

#include <cstdint>

#include "render/pica_vk_internal.h"

namespace qmtest {

inline void use_stand_in_vk_device(VkShaderModule passthrough, VkShaderModule interpreter) {
  pica_vk = PicaVkDevice{};
  pica_vk.device = reinterpret_cast<VkDevice>(uintptr_t(0xD0));
  pica_vk.pipeline_cache = reinterpret_cast<VkPipelineCache>(uintptr_t(0xC0));
  pica_vk.module[PICA_VK_MODULE_PASSTHROUGH] = passthrough;
  pica_vk.module[PICA_VK_MODULE_INTERPRETER] = interpreter;
  pica_vk.light_spec = 1;
  pica_vk_static_ds = 0;
  pica_vk_vk11_mode.store(0);
  pica_vk_preload_on.store(1);
}

}  // namespace qmtest
