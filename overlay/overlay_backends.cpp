// The menu's two renderer back ends: Vulkan (ImGui's own inside the
// presenter's render pass, the menu's own under dynamic rendering) and
// ImGui's OpenGL 3 (into the current framebuffer).
#include <imgui.h>
#include <vulkan/vulkan.h>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_vulkan.h>

#include <algorithm>

#include "overlay/menu_frame.h"
#include "overlay/overlay.h"
#include "overlay/vk_menu_renderer.h"

namespace QM {

namespace {

// What the Vulkan back end made beside ImGui's own objects.
struct VulkanBackend {
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  bool dynamic_rendering = false;  // the menu's own renderer draws
} g_vk;

void ReportVk(VkResult r) { CheckVkResult(int(r)); }

// ImGui's font texture goes up through a one-off command buffer on the
// shared queue.
bool UploadFonts(const OverlayVulkanInit& init) {
  const bool ok = VkSubmitOnce(init, ImGui_ImplVulkan_CreateFontsTexture);
  ImGui_ImplVulkan_DestroyFontUploadObjects();
  return ok;
}

void DestroyPool() {
  if (g_vk.pool) vkDestroyDescriptorPool(g_vk.device, g_vk.pool, nullptr);
  g_vk = VulkanBackend{};
}

}  // namespace

void Overlay::InitVulkan(const OverlayVulkanInit& init) {
  ImGui::SetCurrentContext(imgui_context);
  // This ImGui calls Vulkan through the loader directly; the host's loader
  // function still decides whether the menu may draw at all.
  const bool loaded =
      init.get_instance_proc_addr && init.instance &&
      init.get_instance_proc_addr(init.instance, "vkCmdDrawIndexed") != nullptr &&
      ImGui_ImplVulkan_LoadFunctions(
          [](const char* name, void* user) {
            auto* i = static_cast<const OverlayVulkanInit*>(user);
            return i->get_instance_proc_addr(i->instance, name);
          },
          const_cast<OverlayVulkanInit*>(&init));
  if (!loaded) {
    LogMessage("Error", "Frontend", "Settings overlay: Vulkan functions unavailable");
    return;
  }
  // ImGui's Vulkan renderer of this build draws only inside a render pass.
  if (!init.render_pass) {
    if (!VkMenuRendererInit(init)) {
      LogMessage("Error", "Frontend", "Settings overlay: initialization failed");
      return;
    }
    g_vk = VulkanBackend{init.device, VK_NULL_HANDLE, true};
    backend_ready = true;
    backend_opengl = false;
    last_frame_time = menu_clock();
    return;
  }
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8};
  VkDescriptorPoolCreateInfo dp{};
  dp.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  dp.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  dp.maxSets = 8;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = &size;
  g_vk.device = init.device;
  if (vkCreateDescriptorPool(init.device, &dp, nullptr, &g_vk.pool) != VK_SUCCESS) {
    g_vk = VulkanBackend{};
    LogMessage("Error", "Frontend", "Settings overlay: initialization failed");
    return;
  }
  ImGui_ImplVulkan_InitInfo info{};
  info.Instance = init.instance;
  info.PhysicalDevice = init.physical_device;
  info.Device = init.device;
  info.QueueFamily = init.queue_family;
  info.Queue = init.queue;
  info.PipelineCache = VK_NULL_HANDLE;
  info.DescriptorPool = g_vk.pool;
  info.Subpass = 0;
  info.MinImageCount = 2;
  info.ImageCount = std::max(init.image_count + 1, 3u);
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.CheckVkResultFn = ReportVk;
  if (!ImGui_ImplVulkan_Init(&info, init.render_pass)) {
    DestroyPool();
    LogMessage("Error", "Frontend", "Settings overlay: initialization failed");
    return;
  }
  if (!UploadFonts(init)) {
    ImGui_ImplVulkan_Shutdown();
    DestroyPool();
    LogMessage("Error", "Frontend", "Settings overlay: initialization failed");
    return;
  }
  backend_ready = true;
  backend_opengl = false;
  last_frame_time = menu_clock();
}

void Overlay::InitOpenGL() {
  ImGui::SetCurrentContext(imgui_context);
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
    LogMessage("Error", "Frontend", "Settings overlay: OpenGL initialization failed");
    return;
  }
  backend_ready = true;
  backend_opengl = true;
  last_frame_time = menu_clock();
}

void Overlay::RenderVulkanFrame(VkCommandBuffer cmd, int width, int height) {
  if (!backend_ready || backend_opengl) return;
  if (g_vk.dynamic_rendering) {
    BuildFrame(width, height, nullptr);
    VkMenuRendererDraw(ImGui::GetDrawData(), cmd);
    return;
  }
  BuildFrame(width, height, ImGui_ImplVulkan_NewFrame);
  ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), cmd, VK_NULL_HANDLE);
}

void Overlay::RenderOpenGLFrame(int width, int height) {
  if (!backend_ready || !backend_opengl) return;
  BuildFrame(width, height, ImGui_ImplOpenGL3_NewFrame);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void Overlay::Shutdown() {
  if (!backend_ready) return;
  ImGui::SetCurrentContext(imgui_context);
  if (backend_opengl) {
    ImGui_ImplOpenGL3_Shutdown();
  } else {
    // The host has waited for the menu's last frame before it shuts us down.
    if (g_vk.dynamic_rendering) {
      VkMenuRendererShutdown();
      g_vk = VulkanBackend{};
    } else {
      ImGui_ImplVulkan_Shutdown();
      DestroyPool();
    }
  }
  backend_ready = false;
  backend_opengl = false;
}

}  // namespace QM
