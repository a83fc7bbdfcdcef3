// Presentation and input: declarations shared by the files of video/ (and its tests).
#pragma once

#include <vulkan/vulkan_core.h>

#include "video/video.h"

// Vulkan entry points the shared services call through; each starts as the
// loader's, and tests put failing ones in their place.
struct VideoVkCalls {
  PFN_vkGetDeviceProcAddr get_device_proc_addr;
  PFN_vkQueueSubmit queue_submit;
  PFN_vkCreateDescriptorPool create_descriptor_pool;
  PFN_vkAllocateDescriptorSets allocate_descriptor_sets;
  PFN_vkCreateFramebuffer create_framebuffer;
};
extern VideoVkCalls video_vk_calls;

// The presenter's side of the shared queue: returns holding the queue lock with
// the held batches flushed; the release flushes again, then lets the queue go.
void video_vk_lock_queue();
void video_vk_unlock_queue();

// The framebuffer that video_vk_begin_render_pass would begin, made and cached
// on a miss; null on failure.
VkFramebuffer video_vk_framebuffer(VkRenderPass pass, VkImageView colour, VkImageView depth,
                                   uint32_t width, uint32_t height);

int video_vk_cached_framebuffer_count();
int video_vk_cached_render_pass_count();

// Switches of the shared services are read once; this makes the next use read
// them again (tests).
void video_vk_reread_switches();

// A switch that counts as on when set (any value), read once into cache (-1 unread).
bool video_switch_on(std::atomic<int>& cache, const char* name);
extern std::atomic<int> video_switch_gx_submit_wait;  // ZUM_GX_SUBMIT_WAIT
extern std::atomic<int> video_switch_no_diag;         // ZUM_VK_NO_DIAG

// Prints a warning while count stays below cap (one counter per message).
void video_warn_capped(std::atomic<int>& count, int cap, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
