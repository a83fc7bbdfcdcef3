// Costs of the Vulkan services shared by the presenter and the renderer.
#include <benchmark/benchmark.h>

#include <thread>

#include "tests/video/vk_device.h"
#include "video/video_internal.h"

namespace {

// Made on first use and then shared by all the benchmarks below, so creating the device is not
// repeated for each.
qmtest::VkTestDevice& device() {
  static qmtest::VkTestDevice dev(true);
  return dev;
}

// Reports success without looking at its arguments, which lets the benchmarks pass a command
// buffer handle that names no real object.
VKAPI_ATTR VkResult VKAPI_CALL no_submit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) { return VK_SUCCESS; }

// The queue work itself stands aside: what is left is the sharing's own cost.
void BM_GxSubmitUncontended(benchmark::State& state) {
  auto& dev = device();
  video_vk_share_queue(dev.queue);
  // The table of calls is global, so it is copied here and put back at the end; otherwise later
  // users would keep the empty submit.
  VideoVkCalls saved = video_vk_calls;
  video_vk_calls.queue_submit = no_submit;
  VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x10));
  for (auto _ : state) benchmark::DoNotOptimize(video_vk_gx_submit(1, &cb, VK_NULL_HANDLE));
  video_vk_calls = saved;
}
BENCHMARK(BM_GxSubmitUncontended);

// Measures a submission made while another thread holds the queue. The lock is handed back and
// taken again with the clock stopped, after every VIDEO_MAX_HELD_SUBMISSIONS submissions.
void BM_GxSubmitHeld(benchmark::State& state) {
  auto& dev = device();
  video_vk_share_queue(dev.queue);
  VideoVkCalls saved = video_vk_calls;
  video_vk_calls.queue_submit = no_submit;
  video_present_holds_queue_long.store(1);
  VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x10));
  std::atomic<int> phase{0};  // 1: presenter holds the queue, 2: let it go, 0: let go
  // The benchmark stores 1 to ask for the lock and the thread answers 3 once it has it. The
  // benchmark stores 2 to ask for its release and the thread answers 0. A negative value ends the
  // thread.
  std::thread presenter([&] {
    for (;;) {
      while (phase.load() == 0) std::this_thread::yield();
      if (phase.load() < 0) return;
      video_vk_lock_queue();
      phase.store(3);
      while (phase.load() == 3) std::this_thread::yield();
      video_vk_unlock_queue();
      // Tested after the unlock, so the thread doesn't leave with the queue still locked.
      if (phase.load() < 0) return;
      phase.store(0);
    }
  });
  // Starting at the limit sends the first iteration into the branch that has the lock taken. The
  // phase is still 0 then, so there is nothing to release first.
  int held = VIDEO_MAX_HELD_SUBMISSIONS;
  for (auto _ : state) {
    if (held == VIDEO_MAX_HELD_SUBMISSIONS) {
      state.PauseTiming();
      if (phase.load() == 3) {
        phase.store(2);
        while (phase.load() != 0) std::this_thread::yield();
      }
      phase.store(1);
      while (phase.load() != 3) std::this_thread::yield();
      held = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(video_vk_gx_submit(1, &cb, VK_NULL_HANDLE));
    ++held;
  }
  phase.store(-1);
  // The thread uses phase by reference, so it must end before this function returns.
  presenter.join();
  video_present_holds_queue_long.store(0);
  video_vk_calls = saved;
}
BENCHMARK(BM_GxSubmitHeld);

struct PushSetup {
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  qmtest::VkImageRes image;
  PushSetup() {
    // Calling device() here completes the device first, so at exit it is destroyed after this
    // object.
    auto& dev = device();
    video_vk_init_push_descriptors(dev.device, 0);
    video_vk_set_cache_device(dev.device);
    dev.make_sampler_layout(&set_layout, &layout);
    video_vk_register_push_layout(layout, set_layout);
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    vkCreateSampler(dev.device, &si, nullptr, &sampler);
    image = dev.make_image(4, 4, VK_FORMAT_R8G8B8A8_UNORM,
                           VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  }
};
PushSetup& push_setup() {
  static PushSetup s;
  return s;
}

void BM_FallbackPush(benchmark::State& state) {
  auto& s = push_setup();
  auto& dev = device();
  PushDescriptorPool pool;
  // The write below points to this structure, so it has to stay alive for every push.
  VkDescriptorImageInfo info{s.sampler, s.image.view, VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet w{};
  w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &info;
  VkCommandBuffer cb = dev.begin_commands();
  int n = 0;
  for (auto _ : state) {
    video_vk_push_descriptors(&pool, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout, 0, 1, &w);
    if (++n == 1024) {  // a frame's worth, then the pools are reused
      state.PauseTiming();
      vkEndCommandBuffer(cb);
      vkFreeCommandBuffers(dev.device, dev.pool, 1, &cb);
      // The command buffer that refers to the descriptor sets is freed first. It was recorded but
      // not submitted, so there is no GPU work to wait for.
      video_vk_reset_descriptor_pools(&pool);
      cb = dev.begin_commands();
      n = 0;
      state.ResumeTiming();
    }
  }
  vkEndCommandBuffer(cb);
  vkFreeCommandBuffers(dev.device, dev.pool, 1, &cb);
  video_vk_release_descriptor_pools(&pool);
}
BENCHMARK(BM_FallbackPush);

void BM_RenderPassCacheHit(benchmark::State& state) {
  // Needed for its side effect: it gives the cache its device.
  push_setup();
  for (int i = 0; i < 8; ++i)  // a few entries ahead of the one asked for
    video_vk_render_pass(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_GENERAL, i % 3, 0, 0, 0, 0);
  // The warm-up leaves three different load ops for another format. The first iteration asks for
  // this pass for the first time, and the later ones repeat the same key.
  for (auto _ : state)
    benchmark::DoNotOptimize(video_vk_render_pass(VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_LAYOUT_GENERAL,
                                                  VK_ATTACHMENT_LOAD_OP_LOAD, 0, 0, 0, 0));
}
BENCHMARK(BM_RenderPassCacheHit);

void BM_FramebufferCacheHit(benchmark::State& state) {
  auto& s = push_setup();
  VkRenderPass pass = video_vk_render_pass(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_GENERAL,
                                           VK_ATTACHMENT_LOAD_OP_LOAD, 0, 0, 0, 0);
  // The pass has the image's format, and 4 by 4 is the image's size. The first call makes the
  // entry that the rest look up.
  for (auto _ : state) benchmark::DoNotOptimize(video_vk_framebuffer(pass, s.image.view, VK_NULL_HANDLE, 4, 4));
}
BENCHMARK(BM_FramebufferCacheHit);

}  // namespace
