// The validation layer on the presenter's own instance, for the Vulkan
// presenter's tests: put validated_instance in video_presenter_calls.
#pragma once

#include <atomic>
#include <string>

#include "video/video_internal.h"

struct Validation {
  bool wanted = true;
  std::atomic<int> messages{0};
  std::string first;  // what it said first
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkInstance instance = VK_NULL_HANDLE;
};
extern Validation g_validation;

VKAPI_ATTR VkResult VKAPI_CALL validated_instance(const VkInstanceCreateInfo* ci,
                                                  const VkAllocationCallbacks* allocator,
                                                  VkInstance* out);
void drop_messenger();
