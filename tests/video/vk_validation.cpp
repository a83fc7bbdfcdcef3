/*
 * Wraps instance creation so that the Khronos validation layer reports warnings and errors while a
 * test runs. validated_instance adds the layer and a debug messenger, whose callback counts
 * messages in g_validation and echoes them to stderr. drop_messenger uses the instance and
 * messenger handles kept there, so it must run before that instance is destroyed.
 */
#include "tests/video/vk_validation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
bool layer_installed() {
  uint32_t n = 0;
  vkEnumerateInstanceLayerProperties(&n, nullptr);
  std::vector<VkLayerProperties> layers(n);
  vkEnumerateInstanceLayerProperties(&n, layers.data());
  for (auto& l : layers) {
    if (!strcmp(l.layerName, "VK_LAYER_KHRONOS_validation")) return true;
  }
  return false;
}

VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  // fetch_add returns the old count, so only the message that finds 0 is stored; later ones just
  // raise the count.
  if (g_validation.messages.fetch_add(1) == 0) g_validation.first = data->pMessage;
  fprintf(stderr, "validation: %s\n", data->pMessage);
  // VK_FALSE lets the Vulkan call that caused the message carry on.
  return VK_FALSE;
}

}  // namespace

Validation g_validation;

VKAPI_ATTR VkResult VKAPI_CALL validated_instance(const VkInstanceCreateInfo* ci,
                                                  const VkAllocationCallbacks* allocator,
                                                  VkInstance* out) {
  // Setting the variable to anything, even an empty value, selects the plain path, which leaves
  // messenger and instance untouched.
  if (!g_validation.wanted || !layer_installed() || getenv("QM_TEST_NO_VALIDATION"))
    return vkCreateInstance(ci, allocator, out);
  VkInstanceCreateInfo copy = *ci;
  // The caller's list is const, so it is copied and extended: two extensions become three. The
  // vector must outlive vkCreateInstance, which reads its data.
  std::vector<const char*> extensions(ci->ppEnabledExtensionNames,
                                      ci->ppEnabledExtensionNames + ci->enabledExtensionCount);
  extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  const char* layer = "VK_LAYER_KHRONOS_validation";
  copy.enabledLayerCount = 1;
  copy.ppEnabledLayerNames = &layer;
  copy.enabledExtensionCount = uint32_t(extensions.size());
  copy.ppEnabledExtensionNames = extensions.data();
  VkResult r = vkCreateInstance(&copy, allocator, out);
  if (r != VK_SUCCESS) return r;
  // Extension functions are looked up through the new instance, so this has to follow its
  // creation.
  auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(*out, "vkCreateDebugUtilsMessengerEXT"));
  VkDebugUtilsMessengerCreateInfoEXT mi{};
  mi.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
  mi.pfnUserCallback = on_message;
  if (create) create(*out, &mi, nullptr, &g_validation.messenger);
  g_validation.instance = *out;
  return VK_SUCCESS;
}

void drop_messenger() {
  if (!g_validation.messenger) return;
  auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(g_validation.instance, "vkDestroyDebugUtilsMessengerEXT"));
  if (destroy) destroy(g_validation.instance, g_validation.messenger, nullptr);
  // Clearing the handle makes a second call return early instead of destroying twice.
  g_validation.messenger = VK_NULL_HANDLE;
}
