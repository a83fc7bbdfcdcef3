// Render passes and framebuffers of the Vulkan 1.1 mode, where render passes
// stand in for dynamic rendering.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "video/video_internal.h"

namespace {

// Hands out Vulkan render passes and framebuffers by key, creating them on a miss and keeping them
// for reuse. Beginning a pass goes through the framebuffer lookup and then records the command.
// The device must be set before the first lookup, because creation and destruction both use it.
// Framebuffers leave the cache when one of their views is forgotten, while cached render passes
// stay until the final teardown.
constexpr int MAX_RENDER_PASSES = 32;
constexpr int WARN_CAP = 8;

struct RenderPassCacheEntry {
  VkFormat colour_format;
  VkFormat depth_format;  // VK_FORMAT_UNDEFINED: none
  VkImageLayout colour_layout;
  VkAttachmentLoadOp colour_load;
  VkAttachmentLoadOp depth_load;
  VkAttachmentStoreOp depth_store;
  int stencil;
  VkRenderPass pass;
};

struct CachedFramebuffer {
  VkRenderPass pass;
  VkImageView colour, depth;
  uint32_t width, height;
  VkFramebuffer framebuffer;
};

// Both caches under one lock, never held while another lock is taken.
struct Caches {
  std::mutex lock;
  VkDevice device = VK_NULL_HANDLE;
  RenderPassCacheEntry passes[MAX_RENDER_PASSES];
  int pass_count = 0;
  CachedFramebuffer* framebuffers = nullptr;
  int fb_count = 0, fb_capacity = 0;
  // Index of the framebuffer last found or added, or -1 for none. It must stay below fb_count,
  // because the lookup uses it without a bounds check.
  int last_hit = -1;
  std::atomic<int> warned_pass_failed{0}, warned_too_many{0}, warned_fb_failed{0};
} g_cache;

bool same(const CachedFramebuffer& f, VkRenderPass pass, VkImageView colour, VkImageView depth,
          uint32_t width, uint32_t height) {
  return f.pass == pass && f.colour == colour && f.depth == depth && f.width == width &&
         f.height == height;
}

// Builds a pass with one subpass, colour as attachment 0 and optional depth as attachment 1. The
// caller holds g_cache.lock, since the device is read from there.
VkRenderPass create_render_pass(const RenderPassCacheEntry& k) {
  VkAttachmentDescription att[2] = {};
  att[0].format = k.colour_format;
  att[0].samples = VK_SAMPLE_COUNT_1_BIT;
  att[0].loadOp = k.colour_load;
  att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Initial, subpass and final layouts are equal, so the pass changes no layout. The image must
  // already be in this layout when the pass begins.
  att[0].initialLayout = k.colour_layout;
  att[0].finalLayout = k.colour_layout;
  bool has_depth = k.depth_format != VK_FORMAT_UNDEFINED;
  if (has_depth) {
    att[1].format = k.depth_format;
    att[1].samples = VK_SAMPLE_COUNT_1_BIT;
    att[1].loadOp = k.depth_load;
    att[1].storeOp = k.depth_store;
    // Stencil has no operations of its own in the key: it follows the depth ones when the flag is
    // set, and its contents are not preserved otherwise.
    att[1].stencilLoadOp = k.stencil ? k.depth_load : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[1].stencilStoreOp = k.stencil ? k.depth_store : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[1].initialLayout = VK_IMAGE_LAYOUT_GENERAL;
    att[1].finalLayout = VK_IMAGE_LAYOUT_GENERAL;
  }
  VkAttachmentReference colour_ref{0, k.colour_layout};
  VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_GENERAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &colour_ref;
  sub.pDepthStencilAttachment = has_depth ? &depth_ref : nullptr;
  VkRenderPassCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  ci.attachmentCount = has_depth ? 2 : 1;
  ci.pAttachments = att;
  ci.subpassCount = 1;
  ci.pSubpasses = &sub;
  VkRenderPass pass = VK_NULL_HANDLE;
  if (vkCreateRenderPass(g_cache.device, &ci, nullptr, &pass) != VK_SUCCESS) return VK_NULL_HANDLE;
  return pass;
}

}  // namespace

void video_vk_set_cache_device(VkDevice device) {
  std::lock_guard<std::mutex> lock(g_cache.lock);
  g_cache.device = device;
}

VkRenderPass video_vk_render_pass(int32_t colour_format, int32_t colour_layout,
                                  int32_t colour_load_op, int32_t depth_format, int stencil,
                                  int32_t depth_load_op, int32_t depth_store_op) {
  RenderPassCacheEntry k{VkFormat(colour_format), VkFormat(depth_format),
                         VkImageLayout(colour_layout), VkAttachmentLoadOp(colour_load_op),
                         VkAttachmentLoadOp(depth_load_op), VkAttachmentStoreOp(depth_store_op),
                         stencil ? 1 : 0, VK_NULL_HANDLE};
  // Without depth the other depth fields have no effect, so they are set to fixed values. Two
  // calls that differ only in depth_load_op then share one entry instead of filling two slots.
  if (k.depth_format == VK_FORMAT_UNDEFINED) {
    k.stencil = 0;
    k.depth_load = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    k.depth_store = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  }
  std::lock_guard<std::mutex> lock(g_cache.lock);
  for (int i = 0; i < g_cache.pass_count; ++i) {
    const RenderPassCacheEntry& e = g_cache.passes[i];
    if (e.colour_format == k.colour_format && e.depth_format == k.depth_format &&
        e.colour_layout == k.colour_layout && e.colour_load == k.colour_load &&
        e.depth_load == k.depth_load && e.depth_store == k.depth_store && e.stencil == k.stencil)
      return e.pass;
  }
  // Creation happens under the lock, so two threads missing on the same key cannot both add it.
  VkRenderPass pass = create_render_pass(k);
  if (!pass) {
    video_warn_capped(g_cache.warned_pass_failed, WARN_CAP, "video: render pass creation failed\n");
    return VK_NULL_HANDLE;
  }
  if (g_cache.pass_count == MAX_RENDER_PASSES) {
    video_warn_capped(g_cache.warned_too_many, WARN_CAP, "video: too many render passes\n");
    return pass;
  }
  k.pass = pass;
  g_cache.passes[g_cache.pass_count++] = k;
  return pass;
}

// Returns a framebuffer the cache owns, or null on failure; callers must not destroy it.
VkFramebuffer video_vk_framebuffer(VkRenderPass pass, VkImageView colour, VkImageView depth,
                                   uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> lock(g_cache.lock);
  // Tries the previous result first, which spares repeated requests for the same targets the
  // linear scan.
  int last = g_cache.last_hit;
  if (last >= 0 && same(g_cache.framebuffers[last], pass, colour, depth, width, height))
    return g_cache.framebuffers[last].framebuffer;
  for (int i = 0; i < g_cache.fb_count; ++i) {
    if (same(g_cache.framebuffers[i], pass, colour, depth, width, height)) {
      g_cache.last_hit = i;
      return g_cache.framebuffers[i].framebuffer;
    }
  }
  VkImageView views[2] = {colour, depth};
  VkFramebufferCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  ci.renderPass = pass;
  // This count must match the pass, so depth has to be given exactly when the pass was made with a
  // depth format.
  ci.attachmentCount = depth ? 2 : 1;
  ci.pAttachments = views;
  ci.width = width;
  ci.height = height;
  ci.layers = 1;
  VkFramebuffer fb = VK_NULL_HANDLE;
  if (video_vk_calls.create_framebuffer(g_cache.device, &ci, nullptr, &fb) != VK_SUCCESS) {
    video_warn_capped(g_cache.warned_fb_failed, WARN_CAP, "video: framebuffer creation failed (%ux%u)\n",
                      width, height);
    return VK_NULL_HANDLE;
  }
  // Capacity goes from 0 to 64, then 128, 256 and so on.
  if (g_cache.fb_count == g_cache.fb_capacity) {
    int capacity = g_cache.fb_capacity ? g_cache.fb_capacity * 2 : 64;
    void* grown = realloc(g_cache.framebuffers, sizeof(CachedFramebuffer) * size_t(capacity));
    // A failed realloc leaves the old array valid, so the cache stays intact. The new framebuffer
    // is destroyed because no entry would own it.
    if (!grown) {
      vkDestroyFramebuffer(g_cache.device, fb, nullptr);
      return VK_NULL_HANDLE;
    }
    g_cache.framebuffers = static_cast<CachedFramebuffer*>(grown);
    g_cache.fb_capacity = capacity;
  }
  g_cache.framebuffers[g_cache.fb_count] = {pass, colour, depth, width, height, fb};
  g_cache.last_hit = g_cache.fb_count++;
  return fb;
}

// Returns 1 once the begin command is recorded. On 0 nothing was recorded, so the caller must
// neither draw nor end the pass.
int video_vk_begin_render_pass(VkCommandBuffer cb, VkRenderPass pass, VkImageView colour,
                               VkImageView depth, uint32_t width, uint32_t height,
                               const VkClearValue* clear) {
  VkFramebuffer fb = video_vk_framebuffer(pass, colour, depth, width, height);
  if (!fb) return 0;
  VkRenderPassBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  bi.renderPass = pass;
  bi.framebuffer = fb;
  bi.renderArea = {{0, 0}, {width, height}};
  // Clear values are indexed by attachment, so the single value applies to colour, attachment 0.
  bi.clearValueCount = clear ? 1 : 0;
  bi.pClearValues = clear;
  vkCmdBeginRenderPass(cb, &bi, VK_SUBPASS_CONTENTS_INLINE);
  return 1;
}

// Call this before destroying a view: the driver may reuse its handle value, and an old entry
// would then match a different view. The GPU must have finished with the framebuffers concerned.
void video_vk_forget_framebuffers(VkImageView view) {
  // A null view would match the depth field of every colour-only framebuffer and drop them all.
  if (!view) return;
  std::lock_guard<std::mutex> lock(g_cache.lock);
  for (int i = 0; i < g_cache.fb_count;) {
    CachedFramebuffer& f = g_cache.framebuffers[i];
    if (f.colour == view || f.depth == view) {
      vkDestroyFramebuffer(g_cache.device, f.framebuffer, nullptr);
      // The last entry fills the gap and i stays put so that it is tested too. With 5 entries,
      // removing index 1 moves entry 4 there and leaves 4.
      f = g_cache.framebuffers[--g_cache.fb_count];
    } else {
      ++i;
    }
  }
  // Entries may have moved or gone, so the remembered index can no longer be used.
  g_cache.last_hit = -1;
}

int video_vk_cached_framebuffer_count() {
  std::lock_guard<std::mutex> lock(g_cache.lock);
  return g_cache.fb_count;
}

int video_vk_cached_render_pass_count() {
  std::lock_guard<std::mutex> lock(g_cache.lock);
  return g_cache.pass_count;
}

// Needs the GPU to be done with all cached objects. Counts, capacity and last_hit are reset, so
// later lookups start from empty caches, with the device handle kept.
void video_vk_destroy_caches() {
  std::lock_guard<std::mutex> lock(g_cache.lock);
  for (int i = 0; i < g_cache.fb_count; ++i)
    vkDestroyFramebuffer(g_cache.device, g_cache.framebuffers[i].framebuffer, nullptr);
  free(g_cache.framebuffers);
  g_cache.framebuffers = nullptr;
  g_cache.fb_count = g_cache.fb_capacity = 0;
  g_cache.last_hit = -1;
  for (int i = 0; i < g_cache.pass_count; ++i)
    vkDestroyRenderPass(g_cache.device, g_cache.passes[i].pass, nullptr);
  g_cache.pass_count = 0;
}
