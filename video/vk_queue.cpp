// The Vulkan queue shared by the presenter (main thread) and the renderer (GX
// thread), with the GX batches held while a long present has the queue.
#include <cstdio>
#include <mutex>

#include "runtime/runtime.h"
#include "video/video_internal.h"

PresenterStats video_presenter_stats;
std::atomic<int> video_present_holds_queue_long{0};

namespace {

constexpr int FAILURE_LINES = 5;
const char* const WAITING = "waiting for the Vulkan queue (presenting uses it too)";
const char* const USING = "using the Vulkan queue";

struct QueueShare {
  std::atomic<VkQueue> queue{VK_NULL_HANDLE};
  std::mutex queue_lock;  // first
  std::mutex held_lock;   // then this one
  HeldSubmission held[VIDEO_MAX_HELD_SUBMISSIONS];
  int held_count = 0;
  std::atomic<int> failures{0};
  // The first failure of a held batch, until the GX thread hears of it.
  std::atomic<int32_t> held_failure{VK_SUCCESS};
  // The GX thread's activity while it has the queue for its own work.
  const char* kept_activity = nullptr;
  double kept_since = 0;
} g_q;

VkResult submit(uint32_t count, const VkCommandBuffer* buffers, VkFence fence) {
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = count;
  si.pCommandBuffers = buffers;
  return video_vk_calls.queue_submit(g_q.queue.load(std::memory_order_relaxed), 1, &si, fence);
}

void add_wait(double since) {
  video_presenter_stats.gx_queue_wait_ms.fetch_add((native_now_seconds() - since) * 1000.0,
                                                   std::memory_order_relaxed);
}

}  // namespace

void video_vk_share_queue(VkQueue queue) { g_q.queue.store(queue); }

void video_flush_held_submissions() {
  for (int i = 0; i < g_q.held_count; ++i) {
    const HeldSubmission& h = g_q.held[i];
    VkResult r = submit(uint32_t(h.count), h.buffers, h.fence);
    if (r == VK_SUCCESS) continue;
    if (g_q.failures.fetch_add(1, std::memory_order_relaxed) < FAILURE_LINES)
      fprintf(stderr, "pica_vk: submit failed (%d)\n", r);
    if (r == VK_ERROR_DEVICE_LOST) video_gpu_lost("a held submission of the game's");
    int32_t none = VK_SUCCESS;
    g_q.held_failure.compare_exchange_strong(none, r);
    // Whoever waits on the fence must not wait for ever.
    if (h.fence) video_vk_calls.queue_submit(g_q.queue.load(), 0, nullptr, h.fence);
  }
  g_q.held_count = 0;
}

void video_vk_lock_queue() {
  g_q.queue_lock.lock();
  std::lock_guard<std::mutex> held(g_q.held_lock);
  video_flush_held_submissions();
}

void video_vk_unlock_queue() {
  std::lock_guard<std::mutex> held(g_q.held_lock);
  video_flush_held_submissions();
  g_q.queue_lock.unlock();
}

int32_t video_vk_gx_submit(int count, const VkCommandBuffer* buffers, VkFence fence) {
  // A held batch that failed makes this one fail too, unsent: the caller then
  // treats its batch as lost instead of trusting work that never ran.
  if (g_q.held_failure.load(std::memory_order_relaxed) != VK_SUCCESS)
    return g_q.held_failure.exchange(VK_SUCCESS);
  VkResult r;
  std::unique_lock<std::mutex> held(g_q.held_lock);
  if (g_q.queue_lock.try_lock()) {
    video_flush_held_submissions();
    r = submit(uint32_t(count), buffers, fence);
    g_q.queue_lock.unlock();
    held.unlock();
  } else {
    if (!video_switch_on(video_switch_gx_submit_wait, "ZUM_GX_SUBMIT_WAIT") && count >= 1 &&
        count <= 2 && video_present_holds_queue_long.load(std::memory_order_relaxed) &&
        g_q.held_count < VIDEO_MAX_HELD_SUBMISSIONS) {
      HeldSubmission& h = g_q.held[g_q.held_count++];
      h.buffers[0] = buffers[0];
      h.buffers[1] = count == 2 ? buffers[1] : VK_NULL_HANDLE;
      h.count = count;
      h.fence = fence;
      video_presenter_stats.held_submissions.fetch_add(1, std::memory_order_relaxed);
      return VK_SUCCESS;
    }
    held.unlock();
    double since = 0;
    const char* previous = native_set_activity(ACTIVITY_GX, WAITING, &since);
    double start = native_now_seconds();
    video_vk_lock_queue();
    add_wait(start);
    native_set_activity(ACTIVITY_GX, USING);
    r = submit(uint32_t(count), buffers, fence);
    video_vk_unlock_queue();
    native_put_activity(ACTIVITY_GX, previous, since);
  }
  if (r == VK_ERROR_DEVICE_LOST) video_gpu_lost("a submission of the game's");
  return r;
}

void video_vk_take_queue() {
  double since = 0;
  const char* previous = native_set_activity(ACTIVITY_GX, WAITING, &since);
  double start = native_now_seconds();
  video_vk_lock_queue();
  g_q.kept_activity = previous;
  g_q.kept_since = since;
  add_wait(start);
  native_set_activity(ACTIVITY_GX, USING);
}

void video_vk_give_queue() {
  const char* previous = g_q.kept_activity;
  double since = g_q.kept_since;
  video_vk_unlock_queue();
  native_put_activity(ACTIVITY_GX, previous, since);
}

int video_vk_fence_held(VkFence fence) {
  if (!fence) return 0;
  std::lock_guard<std::mutex> held(g_q.held_lock);
  for (int i = 0; i < g_q.held_count; ++i) {
    if (g_q.held[i].fence == fence) return 1;
  }
  return 0;
}

int32_t video_vk_submit_held_fence(VkFence fence) {
  if (!fence) return VK_SUCCESS;
  if (video_vk_fence_held(fence)) {
    video_vk_take_queue();
    video_vk_give_queue();
  }
  return g_q.held_failure.exchange(VK_SUCCESS);
}
