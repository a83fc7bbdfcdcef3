// Descriptor pushing with or without VK_KHR_push_descriptor.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "video/video_internal.h"

// Gives draws their descriptors through one call, video_vk_push_descriptors, whether or not the
// device has the push extension. With it the call goes straight to the driver; without it a set is
// allocated from the caller's pools, filled with the writes and bound. The fallback finds the set
// layout in a table that init clears, so init comes first, then the registered layouts, then the
// pushes. A pool list belongs to its caller and has no lock, so only one thread at a time may use
// it.
VideoVkCalls video_vk_calls = {vkGetDeviceProcAddr, vkQueueSubmit, vkCreateDescriptorPool,
                               vkAllocateDescriptorSets, vkCreateFramebuffer};

namespace {

constexpr int MAX_LAYOUTS = 16;
constexpr uint32_t MAX_WRITES = 16;
constexpr int DESCRIPTOR_WARN_CAP = 8;

// The lock guards pairs and pair_count alone. The handles and counters are atomics, so a push with
// the extension takes no lock.
struct PushState {
  std::atomic<VkDevice> device{VK_NULL_HANDLE};
  std::atomic<PFN_vkCmdPushDescriptorSetKHR> push{nullptr};
  std::mutex layout_lock;
  struct Pair {
    VkPipelineLayout layout;
    VkDescriptorSetLayout set_layout;
  } pairs[MAX_LAYOUTS];
  int pair_count = 0;
  std::atomic<int> warned_unknown{0}, warned_no_pool{0}, warned_no_set{0};
} g_push;

// Gives null for a layout that was not registered; if one was registered twice, the first entry
// wins.
VkDescriptorSetLayout set_layout_of(VkPipelineLayout layout) {
  std::lock_guard<std::mutex> lock(g_push.layout_lock);
  for (int i = 0; i < g_push.pair_count; ++i) {
    if (g_push.pairs[i].layout == layout) return g_push.pairs[i].set_layout;
  }
  return VK_NULL_HANDLE;
}

// Makes pool->pools[pool->current] when it does not exist yet.
bool ensure_current_pool(PushDescriptorPool* pool) {
  if (pool->current < pool->made) return true;
  // The array doubles from 4 to 8 to 16. If realloc fails, the old array and its pools stay as
  // they were.
  if (pool->made == pool->capacity) {
    int32_t capacity = pool->capacity ? pool->capacity * 2 : 4;
    void* grown = realloc(pool->pools, sizeof(VkDescriptorPool) * size_t(capacity));
    if (!grown) return false;
    pool->pools = static_cast<VkDescriptorPool*>(grown);
    pool->capacity = capacity;
  }
  // Shared by all sets of one pool, so one type can run out before maxSets is reached. The
  // allocation then fails and the push moves on to the next pool.
  const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 512},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 768},
      {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 768},
      {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 64},
  };
  // The flags stay 0, so a set cannot be freed singly: only a reset of the whole pool takes it
  // back.
  VkDescriptorPoolCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  ci.maxSets = VIDEO_SETS_PER_POOL;
  ci.poolSizeCount = 4;
  ci.pPoolSizes = sizes;
  VkDescriptorPool made = VK_NULL_HANDLE;
  if (video_vk_calls.create_descriptor_pool(g_push.device.load(), &ci, nullptr, &made) !=
      VK_SUCCESS) {
    video_warn_capped(g_push.warned_no_pool, DESCRIPTOR_WARN_CAP, "video: no descriptor pool\n");
    return false;
  }
  pool->pools[pool->made++] = made;
  return true;
}

}  // namespace

void video_vk_init_push_descriptors(VkDevice device, int extension_enabled) {
  g_push.device.store(device);
  {
    // Layouts of an earlier device mean nothing on this one.
    std::lock_guard<std::mutex> lock(g_push.layout_lock);
    g_push.pair_count = 0;
  }
  PFN_vkCmdPushDescriptorSetKHR fn = nullptr;
  if (extension_enabled) {
    fn = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
        video_vk_calls.get_device_proc_addr(device, "vkCmdPushDescriptorSetKHR"));
  }
  g_push.push.store(fn);
  if (!fn) fprintf(stderr, "video: no push descriptors: descriptor sets stand in for them\n");
}

int video_vk_has_push_descriptors() { return g_push.push.load() ? 1 : 0; }

void video_vk_register_push_layout(VkPipelineLayout layout, VkDescriptorSetLayout set_layout) {
  std::lock_guard<std::mutex> lock(g_push.layout_lock);
  // A 17th layout is dropped, and without the extension its pushes are then skipped.
  if (g_push.pair_count == MAX_LAYOUTS) {
    fprintf(stderr, "video: too many push descriptor layouts\n");
    return;
  }
  g_push.pairs[g_push.pair_count++] = {layout, set_layout};
}

void video_vk_push_descriptors(PushDescriptorPool* pool, VkCommandBuffer cb, int32_t bind_point,
                               VkPipelineLayout layout, uint32_t set, uint32_t write_count,
                               const VkWriteDescriptorSet* writes) {
  auto point = VkPipelineBindPoint(bind_point);
  if (PFN_vkCmdPushDescriptorSetKHR push = g_push.push.load(std::memory_order_relaxed)) {
    push(cb, point, layout, set, write_count, writes);
    return;
  }
  VkDescriptorSetLayout set_layout = set_layout_of(layout);
  // The local array below holds 16 writes, so a longer list is refused here as well.
  if (!set_layout || write_count > MAX_WRITES) {
    video_warn_capped(g_push.warned_unknown, DESCRIPTOR_WARN_CAP,
                      "video: a push to an unknown layout\n");
    return;
  }
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &set_layout;
  VkDescriptorSet ds = VK_NULL_HANDLE;
  // A full pool moves on to the next one once; a second failure, or any other
  // error, would fail the same way again.
  // Drivers need not refuse a set past a pool's size, so a full pool is known
  // by its count.
  if (pool->used >= VIDEO_SETS_PER_POOL) {
    ++pool->current;
    pool->used = 0;
  }
  for (bool moved = false;; moved = true) {
    if (!ensure_current_pool(pool)) return;
    ai.descriptorPool = pool->pools[pool->current];
    VkResult r = video_vk_calls.allocate_descriptor_sets(g_push.device.load(), &ai, &ds);
    if (r == VK_SUCCESS) break;
    bool full = r == VK_ERROR_OUT_OF_POOL_MEMORY || r == VK_ERROR_FRAGMENTED_POOL;
    if (!full || moved) {
      video_warn_capped(g_push.warned_no_set, DESCRIPTOR_WARN_CAP,
                        "video: no descriptor set for a push (%d): its draw goes without\n", r);
      return;
    }
    // The pool left behind exists, so current is at most equal to made and ensure_current_pool has
    // at most one pool to make.
    ++pool->current;
    pool->used = 0;
  }
  ++pool->used;
  VkWriteDescriptorSet copy[MAX_WRITES];
  for (uint32_t i = 0; i < write_count; ++i) {
    copy[i] = writes[i];
    // Writes meant for a push need not name a set, so each copy is pointed at the new one.
    copy[i].dstSet = ds;
  }
  VkDevice device = g_push.device.load();
  vkUpdateDescriptorSets(device, write_count, copy, 0, nullptr);
  vkCmdBindDescriptorSets(cb, point, layout, set, 1, &ds, 0, nullptr);
}

void video_vk_reset_descriptor_pools(PushDescriptorPool* pool) {
  if (g_push.push.load(std::memory_order_relaxed)) return;
  VkDevice device = g_push.device.load();
  // The pools are kept for reuse. The GPU must be done with their sets, which is why the frame
  // code waits for its fence first.
  for (int32_t i = 0; i < pool->made; ++i) vkResetDescriptorPool(device, pool->pools[i], 0);
  pool->current = 0;
  pool->used = 0;
}

// Destroys on the device last given to init, so it has to run while that device exists.
void video_vk_release_descriptor_pools(PushDescriptorPool* pool) {
  VkDevice device = g_push.device.load();
  for (int32_t i = 0; i < pool->made; ++i) vkDestroyDescriptorPool(device, pool->pools[i], nullptr);
  free(pool->pools);
  *pool = PushDescriptorPool{};
}
