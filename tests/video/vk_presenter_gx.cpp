// The presenter's swapchain remakes and its close against a GX thread that
// keeps submitting on the shared queue: no GX batch reaches the queue while
// the device is waited idle, and the batches arrive in the GX thread's order.
// Built with ThreadSanitizer (with the presenter's and the queue's sources).
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "video/video_internal.h"

extern "C" const char* __tsan_default_options() { return "halt_on_error=1:exitcode=66"; }

namespace {

constexpr uint32_t RING = 64;

struct Watch {
  std::atomic<int> in_idle_wait{0};
  std::atomic<int> submits_while_idle{0};
  std::atomic<long> attempts{0};  // GX submits begun
  std::mutex log_lock;
  std::vector<VkCommandBuffer> submitted;
} g_watch;

VKAPI_ATTR VkResult VKAPI_CALL watched_idle(VkDevice dev) {
  g_watch.in_idle_wait.store(1);
  // Let the GX thread try to submit while the queue is held for the wait:
  // its batch must be held, not sent.
  long seen = g_watch.attempts.load();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_watch.attempts.load() < seen + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  VkResult r = vkDeviceWaitIdle(dev);
  g_watch.in_idle_wait.store(0);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL watched_submit(VkQueue q, uint32_t n, const VkSubmitInfo* si,
                                              VkFence f) {
  if (g_watch.in_idle_wait.load()) g_watch.submits_while_idle.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(g_watch.log_lock);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t j = 0; j < si[i].commandBufferCount; ++j)
        g_watch.submitted.push_back(si[i].pCommandBuffers[j]);
  }
  return vkQueueSubmit(q, n, si, f);
}

TEST(VkPresenterGx, RemakesAndCloseHoldTheGxBatchesInOrder) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  video_settings_reset_for_tests();
  video_presenter_calls.device_wait_idle = watched_idle;
  video_vk_calls.queue_submit = watched_submit;
  testing::internal::CaptureStderr();
  int started = video_vk_init(853, 480, 1);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(started, 0) << log;

  VkPhysicalDevice pd;
  VkDevice dev;
  VkQueue queue;
  uint32_t family;
  ASSERT_EQ(video_vk_device_handles(&pd, &dev, &queue, &family), 0);
  VkCommandPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pci.queueFamilyIndex = family;
  VkCommandPool pool;
  ASSERT_EQ(vkCreateCommandPool(dev, &pci, nullptr, &pool), VK_SUCCESS);
  std::vector<VkCommandBuffer> ring(RING);
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = RING;
  ASSERT_EQ(vkAllocateCommandBuffers(dev, &ai, ring.data()), VK_SUCCESS);
  for (VkCommandBuffer cb : ring) {
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT;
    vkBeginCommandBuffer(cb, &bi);
    vkEndCommandBuffer(cb);
  }

  // Presenting holds the queue long: GX batches are held meanwhile.
  video_present_holds_queue_long.store(1);
  double held_before = video_presenter_stats.held_submissions.load();
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::thread gx([&] {
    for (long n = 0; !stop.load(); ++n) {
      g_watch.attempts.fetch_add(1);
      VkCommandBuffer cb = ring[size_t(n) % RING];
      EXPECT_EQ(video_vk_gx_submit(1, &cb, VK_NULL_HANDLE), VK_SUCCESS);
      sent.store(n + 1);
      // About a GX thread's pace; a tight loop only floods the queue.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(video_vk_remake_swapchain(), 0);
    video_vk.surface_lost = true;
    EXPECT_EQ(video_vk_recover_swapchain(), 0);  // a new surface, under the same locks
  }
  video_close();
  log = testing::internal::GetCapturedStderr();
  stop.store(true);
  gx.join();
  // Whatever is still held goes now.
  video_vk_lock_queue();
  video_vk_unlock_queue();
  vkQueueWaitIdle(queue);

  EXPECT_EQ(g_watch.submits_while_idle.load(), 0) << "a GX batch ran during an idle wait";
  EXPECT_GT(video_presenter_stats.held_submissions.load(), held_before)
      << "the GX thread never met the held queue";
  std::lock_guard<std::mutex> lock(g_watch.log_lock);
  ASSERT_EQ(long(g_watch.submitted.size()), sent.load());
  for (size_t i = 0; i < g_watch.submitted.size(); ++i) {
    ASSERT_EQ(g_watch.submitted[i], ring[i % RING]) << "batch " << i << " out of order";
  }
}

}  // namespace
