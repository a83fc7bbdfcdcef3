// The menu's draw data drawn inside the host's dynamic rendering, which the
// Vulkan renderer of this ImGui build cannot do (it needs a render pass).
// Sibling-only; main thread.
#pragma once

#include <imgui.h>
#include <vulkan/vulkan.h>

#include <functional>

#include "overlay/overlay.h"

namespace QM {

// Pipeline for init.color_format, the font atlas uploaded under
// init.upload_mutex. False (nothing left behind) when any step fails.
bool VkMenuRendererInit(const OverlayVulkanInit& init);
void VkMenuRendererDraw(ImDrawData* data, VkCommandBuffer cmd);
void VkMenuRendererShutdown();
// Records once into a new command buffer and runs it on the host's queue,
// holding init.upload_mutex for the submit and the wait.
bool VkSubmitOnce(const OverlayVulkanInit& init, const std::function<bool(VkCommandBuffer)>& record);

}  // namespace QM
