// The queue shared by a presenter (the test's thread) and a GX thread, on a
// real queue: batches held while the presenter has the queue, their order,
// their fences and their failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/log_internal.h"
#include "runtime/runtime.h"
#include "tests/video/vk_device.h"
#include "video/video_internal.h"

namespace {

using qmtest::VkTestDevice;

// What reached the queue, in order (command buffers; empty submits as null).
std::mutex g_log_lock;
// Guarded by g_log_lock, since submits arrive both from the test's thread and from the threads
// std::async starts for the GX side.
std::vector<VkCommandBuffer> g_log;
// Command buffers whose submission is to fail. A test adds one before submitting it, while no
// other thread is submitting.
std::set<VkCommandBuffer> g_poisoned;

// Put in the video code's call table in place of vkQueueSubmit. A poisoned submission is refused
// before the driver sees it, so the real queue never signals that call's fence.
VKAPI_ATTR VkResult VKAPI_CALL logging_submit(VkQueue q, uint32_t n, const VkSubmitInfo* si, VkFence f) {
  {
    std::lock_guard<std::mutex> lock(g_log_lock);
    // Poison is looked for in all infos before anything is logged, so a refused call leaves no
    // entry behind. Only the first command buffer of an info is checked: poison a batch by its
    // first buffer.
    for (uint32_t i = 0; i < n; ++i) {
      if (si[i].commandBufferCount && g_poisoned.count(si[i].pCommandBuffers[0]))
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    // A submit without infos can still signal a fence. The null entry makes it visible in the log,
    // which the failure test relies on.
    if (n == 0) g_log.push_back(VK_NULL_HANDLE);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t j = 0; j < si[i].commandBufferCount; ++j) g_log.push_back(si[i].pCommandBuffers[j]);
  }
  // Made outside the log's lock. The log still has the queue's order as long as callers use the
  // queue one at a time, which Vulkan asks of them anyway.
  return vkQueueSubmit(q, n, si, f);
}

class QueueShare : public ::testing::Test {
 public:
  static VkTestDevice* dev;
  static void SetUpTestSuite() {
    dev = new VkTestDevice(false);
    // A device that failed to come up is not shared; SetUp then fails each test with the device's
    // own error.
    if (dev->error.empty()) video_vk_share_queue(dev->queue);
  }
  static void TearDownTestSuite() { delete dev; }

  void SetUp() override {
    ASSERT_TRUE(dev->error.empty()) << dev->error;
    // Set again for each test, so the submits made through the table are seen by the log and can
    // be failed.
    video_vk_calls.queue_submit = logging_submit;
    std::lock_guard<std::mutex> lock(g_log_lock);
    g_log.clear();
    g_poisoned.clear();
  }
  void TearDown() override {
    // The queue must be idle first: a fence or command buffer still in use by a submission may not
    // be destroyed or freed.
    vkQueueWaitIdle(dev->queue);
    for (auto& b : batches_) {
      vkFreeCommandBuffers(dev->device, dev->pool, 1, &b.cb);
      vkDestroyFence(dev->device, b.fence, nullptr);
    }
    video_present_holds_queue_long.store(0);
    // Removed before the switches are read again, so a row that set it does not change the tests
    // after it.
    unsetenv("ZUM_GX_SUBMIT_WAIT");
    video_vk_reread_switches();
  }

  struct Batch {
    VkCommandBuffer cb;
    VkFence fence;
  };
  // An empty recorded batch with its own fence.
  Batch batch() {
    // Begun and ended with nothing in between: valid to submit, and finished almost as soon as the
    // queue reaches it.
    VkCommandBuffer cb = dev->begin_commands();
    vkEndCommandBuffer(cb);
    // batches_ owns the handles until TearDown. Callers get a copy, so a later batch() that makes
    // the vector grow does not disturb them.
    batches_.push_back({cb, dev->make_fence()});
    return batches_.back();
  }
  // Returns a copy made under the lock, so a test can compare it while submits go on.
  static std::vector<VkCommandBuffer> log() {
    std::lock_guard<std::mutex> lock(g_log_lock);
    return g_log;
  }
  static bool signalled(VkFence f) { return vkGetFenceStatus(dev->device, f) == VK_SUCCESS; }
  // The limit is in nanoseconds, 60 seconds in all: a fence that is never signalled fails the test
  // instead of hanging it.
  static bool wait(VkFence f) { return vkWaitForFences(dev->device, 1, &f, VK_TRUE, 60'000'000'000ull) == VK_SUCCESS; }

  // True once the GX thread blocks for the queue (its activity says so).
  static bool gx_waits_for_queue(std::future<int32_t>& gx) {
    // 600000 rounds of 100 microseconds give the GX thread at least 60 seconds to be seen waiting.
    for (int i = 0; i < 600000; ++i) {
      const char* text = nullptr;
      double since = 0;
      native_get_activity(ACTIVITY_GX, &text, &since);
      if (text && strstr(text, "waiting for the Vulkan queue")) return true;
      // The future serves as the pause between two looks. If it is ready, the call returned
      // without being caught waiting, and no later look could find it blocked.
      if (gx.wait_for(std::chrono::microseconds(100)) == std::future_status::ready) return false;
    }
    return false;
  }

 private:
  std::vector<Batch> batches_;
};

VkTestDevice* QueueShare::dev = nullptr;

TEST_F(QueueShare, UncontendedSubmitsGoStraightToTheQueue) {
  Batch a = batch(), b = batch();
  VkCommandBuffer two[2] = {a.cb, b.cb};
  EXPECT_EQ(video_vk_gx_submit(2, two, b.fence), VK_SUCCESS);
  EXPECT_EQ(log(), (std::vector<VkCommandBuffer>{a.cb, b.cb}));
  EXPECT_TRUE(wait(b.fence));
}

// What a GX submit does while the presenter holds the queue.
struct HoldRow {
  const char* name;
  bool flag;         // the presenter holds the queue for long
  bool submit_wait;  // ZUM_GX_SUBMIT_WAIT
  int buffers;
  // One-buffer batches submitted under the same hold before the row's own, to bring the held list
  // up to its limit.
  int already_held;
  bool held;  // else it waits for the queue
};

// A suite of its own to gtest, so the inherited set-up and tear-down run for it again and dev is a
// new device here.
class QueueHold : public QueueShare, public ::testing::WithParamInterface<HoldRow> {};

TEST_P(QueueHold, HoldsOrWaits) {
  const HoldRow& row = GetParam();
  video_present_holds_queue_long.store(row.flag ? 1 : 0);
  if (row.submit_wait) setenv("ZUM_GX_SUBMIT_WAIT", "1", 1);
  video_vk_reread_switches();
  std::vector<Batch> earlier;
  for (int i = 0; i < row.already_held; ++i) earlier.push_back(batch());
  std::vector<Batch> mine;
  for (int i = 0; i < row.buffers; ++i) mine.push_back(batch());
  std::vector<VkCommandBuffer> cbs;
  for (auto& b : mine) cbs.push_back(b.cb);
  // The whole submission carries one fence, that of the last batch. The fences of the others are
  // never submitted, so nothing may wait for them.
  VkFence fence = mine.back().fence;

  video_vk_lock_queue();  // the presenter's present
  // These run on the thread that has the queue, so they count on being held: the unlock they would
  // otherwise wait for comes further down in this same thread.
  for (auto& b : earlier) ASSERT_EQ(video_vk_gx_submit(1, &b.cb, b.fence), VK_SUCCESS);
  // Needs a thread of its own: a deferred call would not start before gx.get(), and the checks
  // below look at it while the queue is still taken.
  auto gx = std::async(std::launch::async, [&] { return video_vk_gx_submit(row.buffers, cbs.data(), fence); });
  if (row.held) {
    // Ready while the queue is still locked shows that the submit did not wait for it.
    ASSERT_EQ(gx.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a held batch returns at once";
    EXPECT_EQ(video_vk_fence_held(fence), 1);
    EXPECT_TRUE(log().empty()) << "nothing reaches the queue while the presenter has it";
  } else {
    EXPECT_TRUE(gx_waits_for_queue(gx));
    EXPECT_EQ(video_vk_fence_held(fence), 0);
  }
  // Held batches have to go out within this call. In the held rows nothing later submits them
  // before the log is compared.
  video_vk_unlock_queue();
  EXPECT_EQ(gx.get(), VK_SUCCESS);
  // Earlier held batches first, then this one, each exactly once.
  std::vector<VkCommandBuffer> want;
  for (auto& b : earlier) want.push_back(b.cb);
  want.insert(want.end(), cbs.begin(), cbs.end());
  EXPECT_EQ(log(), want);
  EXPECT_TRUE(wait(fence));
  for (auto& b : earlier) EXPECT_TRUE(wait(b.fence));
}

// The rows stand on both sides of each limit: two buffers are held and three are not; with 63
// batches already held the next is the 64th and fits, with 64 it has to wait. The last row is
// FlagSetHolds with the switch on, which turns the result round.
INSTANTIATE_TEST_SUITE_P(
    Rows, QueueHold,
    ::testing::Values(HoldRow{"FlagClearWaits", false, false, 1, 0, false},
                      HoldRow{"FlagSetHolds", true, false, 1, 0, true},
                      HoldRow{"TwoBuffersAreHeld", true, false, 2, 0, true},
                      HoldRow{"The64thIsHeld", true, false, 1, 63, true},
                      HoldRow{"The65thWaits", true, false, 1, 64, false},
                      HoldRow{"ThreeBuffersAreNeverHeld", true, false, 3, 0, false},
                      HoldRow{"SubmitWaitSwitchHoldsNothing", true, true, 1, 0, false}),
    [](const ::testing::TestParamInfo<HoldRow>& info) { return info.param.name; });

TEST_F(QueueShare, WaitingOnAHeldFenceSubmitsItFirst) {
  video_present_holds_queue_long.store(1);
  Batch a = batch();
  video_vk_lock_queue();
  ASSERT_EQ(video_vk_gx_submit(1, &a.cb, a.fence), VK_SUCCESS);
  EXPECT_EQ(video_vk_fence_held(a.fence), 1);
  // A fence that was never submitted cannot signal, so a thread about to wait on a held one must
  // first get its batch to the queue. Here that means waiting until the presenter lets go.
  auto gx = std::async(std::launch::async, [&] {
    int32_t r = video_vk_submit_held_fence(a.fence);
    EXPECT_TRUE(wait(a.fence));
    return r;
  });
  EXPECT_TRUE(gx_waits_for_queue(gx));
  video_vk_unlock_queue();
  EXPECT_EQ(gx.get(), VK_SUCCESS);
  EXPECT_EQ(video_vk_fence_held(a.fence), 0);
  // A null fence names no batch: nothing to submit, and no error.
  EXPECT_EQ(video_vk_submit_held_fence(VK_NULL_HANDLE), VK_SUCCESS);
}

TEST_F(QueueShare, GxFencesSignalInSubmissionOrder) {
  video_present_holds_queue_long.store(1);
  std::vector<Batch> all;
  for (int i = 0; i < 12; ++i) all.push_back(batch());
  // Some go straight, some are held behind a present, some wait for the GX
  // thread's own use of the queue.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(video_vk_gx_submit(1, &all[size_t(i)].cb, all[size_t(i)].fence), VK_SUCCESS);
  video_vk_lock_queue();
  for (int i = 4; i < 8; ++i) ASSERT_EQ(video_vk_gx_submit(1, &all[size_t(i)].cb, all[size_t(i)].fence), VK_SUCCESS);
  video_vk_unlock_queue();
  // The pair the GX thread uses for its own work on the queue. With nothing held any more, it must
  // leave the order of the batches around it alone.
  video_vk_take_queue();
  video_vk_give_queue();
  for (int i = 8; i < 12; ++i) ASSERT_EQ(video_vk_gx_submit(1, &all[size_t(i)].cb, all[size_t(i)].fence), VK_SUCCESS);
  std::vector<VkCommandBuffer> want;
  for (auto& b : all) want.push_back(b.cb);
  EXPECT_EQ(log(), want);
  // A later fence signalled means every earlier one is too.
  EXPECT_TRUE(wait(all.back().fence));
  // Only the last fence is waited for; the others are just polled, so one that lags behind a later
  // fence fails here.
  for (auto& b : all) EXPECT_TRUE(signalled(b.fence));
}

TEST_F(QueueShare, AFailedHeldBatchSignalsItsFenceAndTheNextGxSubmitHearsOfIt) {
  video_present_holds_queue_long.store(1);
  Batch bad = batch(), next = batch(), after = batch();
  g_poisoned.insert(bad.cb);
  video_vk_lock_queue();
  ASSERT_EQ(video_vk_gx_submit(1, &bad.cb, bad.fence), VK_SUCCESS) << "held, not yet tried";
  // The held batch is first tried inside the unlock, on this thread, so the capture has to
  // surround that call. -2 is VK_ERROR_OUT_OF_DEVICE_MEMORY, the result logging_submit gave.
  testing::internal::CaptureStderr();
  video_vk_unlock_queue();
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "pica_vk: submit failed (-2)\n");
  EXPECT_TRUE(wait(bad.fence)) << "nobody waits for ever on a failed batch's fence";

  // The next GX submit fails with it, and its own batch does not go.
  EXPECT_EQ(video_vk_gx_submit(1, &next.cb, next.fence), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_FALSE(signalled(next.fence));
  EXPECT_EQ(video_vk_gx_submit(1, &after.cb, after.fence), VK_SUCCESS) << "reported once";
  // The refused batch logs nothing, the empty submit that signals its fence logs null, next never
  // reaches the queue, and after is logged as usual.
  EXPECT_EQ(log(), (std::vector<VkCommandBuffer>{VK_NULL_HANDLE, after.cb}));
  EXPECT_TRUE(wait(after.fence));

  // A wait on a fence hears of it the same way.
  Batch bad2 = batch();
  g_poisoned.insert(bad2.cb);
  video_vk_lock_queue();
  ASSERT_EQ(video_vk_gx_submit(1, &bad2.cb, bad2.fence), VK_SUCCESS);
  testing::internal::CaptureStderr();
  video_vk_unlock_queue();
  // Ends the capture and drops the text, which was checked for the first failure above.
  testing::internal::GetCapturedStderr();
  // The unlock already tried this batch, so nothing is left to submit: the call only passes on the
  // stored failure, and the second call below finds none.
  EXPECT_EQ(video_vk_submit_held_fence(bad2.fence), VK_ERROR_OUT_OF_DEVICE_MEMORY);
  EXPECT_TRUE(wait(bad2.fence));
  EXPECT_EQ(video_vk_submit_held_fence(bad2.fence), VK_SUCCESS);
}

TEST_F(QueueShare, WaitsAndHeldBatchesAreCounted) {
  // The counters outlive a test, and earlier tests held batches and waited too, so they start from
  // zero here.
  video_presenter_stats.held_submissions = 0;
  video_presenter_stats.gx_queue_wait_ms = 0;
  video_present_holds_queue_long.store(1);
  Batch a = batch(), b = batch();
  video_vk_lock_queue();
  ASSERT_EQ(video_vk_gx_submit(1, &a.cb, a.fence), VK_SUCCESS);
  // Cleared while the queue is still taken: a stays held, but b now has to wait. That gives
  // exactly one held submission and one wait to count.
  video_present_holds_queue_long.store(0);
  auto gx = std::async(std::launch::async, [&] { return video_vk_gx_submit(1, &b.cb, b.fence); });
  ASSERT_TRUE(gx_waits_for_queue(gx));
  video_vk_unlock_queue();
  EXPECT_EQ(gx.get(), VK_SUCCESS);
  EXPECT_EQ(video_presenter_stats.held_submissions.load(), 1.0);
  EXPECT_GT(video_presenter_stats.gx_queue_wait_ms.load(), 0.0);
  const char* text = nullptr;
  double since = 0;
  native_get_activity(ACTIVITY_GX, &text, &since);
  EXPECT_EQ(text, nullptr) << "the GX thread's activity is given back";
}

}  // namespace
