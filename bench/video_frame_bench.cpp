// The frame's costs. Goals: decoding a guest screen <= 120 us for the top
// (400x240) and <= 100 us for the bottom (320x240) in every format; on
// lavapipe at 1280x720 with immediate presents (run under xvfb-run), the
// sequence's own CPU time <= 150 us a frame and its entry to the present's
// return p95 <= 6 ms. Whole presenting ticks beside a busy GX thread: the
// main thread's CPU time <= 1 ms a tick (its waits are not CPU time), and
// its longest capture-lock and queue-lock waits <= 2 ms over 600 ticks.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "render/render.h"
#include "runtime/log_internal.h"
#include "runtime/runtime.h"
#include "bench/quiet.h"
#include "bench/vk_bench.h"
#include "video/video_internal.h"

namespace {

// Times the decoder alone, for one screen width and one pixel format per case, with no window or
// Vulkan device needed.
void BM_DecodeGuestScreen(benchmark::State& state) {
  if (native_reserve_guest_memory() != 0) {
    state.SkipWithError("no guest space");
    return;
  }
  const int columns = int(state.range(0));
  const uint32_t format = uint32_t(state.range(1));
  const uint32_t address = 0x18000000;
  // Fills 384000 bytes, enough for 400 columns of 240 pixels at 4 bytes each. As 131 is odd, the
  // pattern runs through all 256 byte values before it repeats.
  for (uint32_t i = 0; i < 400u * 240 * 4; ++i) guest_ptr(address)[i] = uint8_t(i * 131);
  ScreenFramebufferRecord rec{address, 0, format, 1, 0};
  // The output takes 4 bytes a pixel whatever the guest format: 384000 bytes for 400 columns,
  // 307200 for 320. It is allocated once, outside the timing.
  std::vector<uint8_t> out(size_t(columns) * 240 * 4);
  for (auto _ : state) {
    video_decode_guest_screen(rec, columns, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DecodeGuestScreen)
    ->ArgNames({"columns", "format"})
    ->ArgsProduct({{400, 320}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMicrosecond);

// In seconds on the clock of video_now_seconds. timed_present writes it and BM_VkFrame reads it
// after each frame to find where the latency ends.
double g_present_returned;
// Passes the call on and takes the time right after it returns, so that work the sequence does
// after the present stays out of the latency.
VKAPI_ATTR VkResult VKAPI_CALL timed_present(VkQueue q, const VkPresentInfoKHR* pi) {
  VkResult r = vkQueuePresentKHR(q, pi);
  g_present_returned = video_now_seconds();
  return r;
}

// Counts only the time the calling thread runs on a processor. Time spent blocked on a lock, a
// fence or the display is left out, which is why callers take differences of it around a call.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Takes two measures of the same call: the CPU time runs to the call's return, while the latency
// stops when the present itself comes back.
void BM_VkFrame(benchmark::State& state) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("no display (run under xvfb-run)");
    return;
  }
  video_settings_reset_for_tests();
  video_vk_reset_for_tests();
  video_settings.vsync = false;
  // The replaced calls must be in place before video_vk_init, so that the presenter is already set
  // up with the bench's choice of present modes.
  video_presenter_calls.present_modes = bench_immediate_only;
  video_frame_calls = video_frame_default_calls();
  video_frame_calls.present = timed_present;
  {
    Quiet quiet;
    if (video_vk_init(1280, 720, 0) != 0) {
      state.SkipWithError("no Vulkan presenter");
      return;
    }
  }
  // The input below keeps only pointers, so the record and both images have to outlive the loop.
  // Static storage also keeps the images off the stack.
  static TopScreenImage top;
  static BottomScreenImage bottom;
  ScreenFramebufferRecord rec{};
  VideoVkFrameInput in{&rec, &rec, &top, &bottom, false, true, 0};
  std::vector<double> latency;
  double cpu = 0;
  Quiet quiet;
  for (auto _ : state) {
    const double start = video_now_seconds();
    const double c0 = thread_cpu_seconds();
    video_vk_present_frame(in);
    // Read before the push_back, so a reallocation of the vector is not counted as the frame's CPU
    // time.
    cpu += thread_cpu_seconds() - c0;
    latency.push_back(g_present_returned - start);
  }
  std::sort(latency.begin(), latency.end());
  if (!latency.empty()) {
    // With 300 samples the index is 300 * 95 / 100 = 285, the 286th smallest. The division rounds
    // down, so the index stays below the size for any vector that isn't empty.
    state.counters["p95_ms"] = latency[latency.size() * 95 / 100] * 1000.0;
    state.counters["cpu_us"] = cpu / double(latency.size()) * 1e6;
  }
  video_vk_reset_for_tests();
  // The table of calls is global. Putting the defaults back keeps timed_present out of the
  // benchmarks that run next.
  video_frame_calls = video_frame_default_calls();
}
BENCHMARK(BM_VkFrame)->Unit(benchmark::kMillisecond)->Iterations(300);

// A stand-in for the renderer's GX thread: back-to-back submissions on the
// shared queue, each after holding the capture lock as a screen transfer does.
std::mutex g_capture_lock;
// Set before the thread starts and cleared to stop it. The thread looks at it once a round, so it
// may still finish one hold and one submission after the clearing.
std::atomic<bool> g_gx_running{false};
// All in seconds. They are plain doubles because only the hooks and the benchmark use them;
// gx_stand_in touches none of them.
double g_capture_wait_max = 0, g_acquired_at = 0, g_queue_wait_max = 0;

void gx_stand_in() {
  while (g_gx_running.load()) {
    {
      // The inner scope frees the capture lock before the submission, so this thread doesn't hold
      // it while it waits for the queue. The spin keeps the hold close to 100 microseconds, where
      // a sleep could overrun.
      std::lock_guard<std::mutex> hold(g_capture_lock);
      const double until = video_now_seconds() + 100e-6;
      while (video_now_seconds() < until) {
      }
    }
    // A submission without command buffers or a fence: it goes through the shared queue's path but
    // gives the GPU no work.
    video_vk_gx_submit(0, nullptr, VK_NULL_HANDLE);
  }
}

// A nonzero argument takes the lock and 0 gives it back. Only the taking is timed. The mutex must
// be released by the thread that took it, so both calls have to come from the same one.
void timed_capture_lock(int lock) {
  if (!lock) {
    g_capture_lock.unlock();
    return;
  }
  const double start = video_now_seconds();
  g_capture_lock.lock();
  g_capture_wait_max = std::max(g_capture_wait_max, video_now_seconds() - start);
}

VKAPI_ATTR VkResult VKAPI_CALL timed_acquire(VkDevice d, VkSwapchainKHR s, uint64_t t, VkSemaphore sem,
                                             VkFence f, uint32_t* i) {
  VkResult r = vkAcquireNextImageKHR(d, s, t, sem, f, i);
  // Taken after the acquire returns, so waiting for a free swapchain image doesn't count towards
  // the queue wait.
  g_acquired_at = video_now_seconds();
  return r;
}

// Called with the queue lock held: the activity's start is when it was had.
// The span from the acquire holds the recording too, so it bounds the wait.
VKAPI_ATTR VkResult VKAPI_CALL timed_submit(VkQueue q, uint32_t n, const VkSubmitInfo* si, VkFence f) {
  const char* text = nullptr;
  double had = 0;
  native_get_activity(ACTIVITY_MAIN, &text, &had);
  // If the acquire returned at 10.0000 s and the activity began at 10.0015 s, this counts 1.5 ms.
  // Both times must be on the same clock for the difference to mean anything.
  g_queue_wait_max = std::max(g_queue_wait_max, had - g_acquired_at);
  return vkQueueSubmit(q, n, si, f);
}

// The get_screens hook captures nothing, so the records it hands out are kept here.
ScreenFramebufferRecord g_tick_top, g_tick_bottom;

// Runs whole ticks on this thread while gx_stand_in competes for the capture lock and the queue.
// The hooks collect the longest waits, and the thread's CPU clock gives the cost of a tick.
void BM_VkTickBesideGx(benchmark::State& state) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0 || native_reserve_guest_memory() != 0) {
    state.SkipWithError("no display (run under xvfb-run) or no guest space");
    return;
  }
  bench_reset_presenter();
  video_frame_calls.lock_captures = timed_capture_lock;
  // Reports that there is no capture, whatever the address.
  video_frame_calls.find_capture = [](uint32_t, VkImageView*, uint32_t*, uint32_t*) { return 0; };
  video_frame_calls.acquire = timed_acquire;
  video_frame_calls.submit = timed_submit;
  {
    Quiet quiet;
    if (video_vk_init(1280, 720, 0) != 0 || !video_vk_shared.presenter_up.load()) {
      state.SkipWithError("no Vulkan presenter");
      return;
    }
  }
  video_vk_set_renderer_shares_device(1);
  // Both screens in guest memory, RGB8: each tick looks for a capture and decodes.
  g_tick_top = {0x18000000, 0, 1, 1, 0};
  g_tick_bottom = {0x18100000, 0, 1, 1, 0};
  VideoTickCalls& c = video_tick_calls;
  c.get_screens = [](ScreenFramebufferRecord* t, ScreenFramebufferRecord* b) {
    *t = g_tick_top;
    *b = g_tick_bottom;
    return 1;
  };
  // This hook and the two after it do nothing, so the second display, the actions and the bottom
  // screen's read-back add no time to a tick.
  c.submit_second_display = [](const BottomScreenImage*) {};
  c.apply_actions = [] {};
  c.vk_read_bottom = [](uint32_t, BottomScreenImage*) { return 0; };
  // Cleared after the set-up and before the other thread starts, so the maxima cover the measured
  // ticks only.
  g_capture_wait_max = g_queue_wait_max = 0;
  g_gx_running.store(true);
  std::thread gx(gx_stand_in);
  // The counter runs on across benchmarks, so only its growth is reported: 600 if every tick
  // presented.
  const double presented_before = double(video_presenter_stats.presented.load());
  double cpu = 0;
  int ticks = 0;
  Quiet quiet;
  for (auto _ : state) {
    gsp_top_frame_count.fetch_add(1);  // a new game frame: every tick presents
    const double c0 = thread_cpu_seconds();
    video_frame();
    cpu += thread_cpu_seconds() - c0;
    ++ticks;
  }
  g_gx_running.store(false);
  // The thread must have ended before the presenter is reset below, because it submits to the
  // shared queue until then.
  gx.join();
  state.counters["cpu_us"] = ticks ? cpu / ticks * 1e6 : 0;
  state.counters["capture_wait_max_ms"] = g_capture_wait_max * 1000.0;
  state.counters["queue_wait_max_ms"] = g_queue_wait_max * 1000.0;
  state.counters["presented"] = double(video_presenter_stats.presented.load()) - presented_before;
  video_vk_set_renderer_shares_device(0);
  video_vk_reset_for_tests();
  video_frame_calls = video_frame_default_calls();
  video_tick_calls = video_tick_default_calls();
}
BENCHMARK(BM_VkTickBesideGx)->Unit(benchmark::kMillisecond)->Iterations(600);

}  // namespace

namespace {

// GPU time of one screen pass at 1280x720 by timestamp queries, per filter:
// nearest, sharp bilinear, FXAA, and FSR's upscale plus sharpening. Kept as
// baselines: sharp <= 1.3x, FXAA <= 2x, FSR <= 5x the nearest pass.
double pass_gpu_ms(int filter, VkQueryPool pool, double period_ns) {
  // Records one upload and one screen pass between two timestamps, submits them and waits for the
  // GPU. The return value is in milliseconds.
  VideoVkPresenter& v = video_vk;
  VkDevice dev = video_vk_shared.device.load();
  VkCommandBuffer cb = v.command_buffer;
  // Allowed only when the GPU is done with the buffer; the queue's idle wait at the end of the
  // previous call sees to that.
  vkResetCommandBuffer(cb, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  vkBeginCommandBuffer(cb, &bi);
  // A query must be reset before it is written again, and the reset has to be recorded outside a
  // render pass.
  vkCmdResetQueryPool(cb, pool, 0, 2);
  video_vk_upload_image(v.cpu_top, VIDEO_UPLOAD_TOP);
  vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, pool, 0);
  ScreenRect rect{0, 0, float(v.scene.width), float(v.scene.height), 1};
  // FSR needs two passes. The upscale is recorded before rendering to the scene begins, as render
  // passes can't nest, and the sharpening draw then reads fsr[0]. The other filters draw straight
  // from the uploaded picture.
  if (filter == VIDEO_FILTER_FSR) video_vk_upscale_pass(0, v.cpu_top, &rect);
  video_vk_begin_image_rendering(v.scene, VK_ATTACHMENT_LOAD_OP_CLEAR, 1);
  const VideoVkImage& src = filter == VIDEO_FILTER_FSR ? video_vk_pass_images.fsr[0] : v.cpu_top;
  const float extra[4] = {0.25f, 0, 0, 0};
  video_vk_draw_quad(v.pipelines[filter == VIDEO_FILTER_FSR ? VIDEO_PIPE_FSR_SHARPEN : VIDEO_PIPE_PLAIN],
                     src.view, float(src.width), float(src.height),
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, float(v.scene.width),
                     float(v.scene.height), rect, filter == VIDEO_FILTER_FSR ? 0 : filter, 0,
                     filter == VIDEO_FILTER_FSR ? extra : nullptr, 0);
  video_vk_end_rendering();
  vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, pool, 1);
  vkEndCommandBuffer(cb);
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  // Vulkan wants access to a queue to be serialised for the submission and for the idle wait
  // alike, so the lock spans both.
  video_vk_lock_queue();
  vkQueueSubmit(v.queue, 1, &si, VK_NULL_HANDLE);
  vkQueueWaitIdle(v.queue);
  video_vk_unlock_queue();
  uint64_t t[2] = {};
  vkGetQueryPoolResults(dev, pool, 0, 2, sizeof t, t, sizeof t[0],
                        VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
  // The period is in nanoseconds a tick: 50000 ticks of 10 ns are 500000 ns, or 0.5 ms.
  return double(t[1] - t[0]) * period_ns * 1e-6;
}

void BM_PassCost(benchmark::State& state) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("no display (run under xvfb-run)");
    return;
  }
  video_settings_reset_for_tests();
  video_vk_reset_for_tests();
  {
    Quiet quiet;
    if (video_vk_init(1280, 720, 0) != 0 || !video_vk_shared.presenter_up.load()) {
      state.SkipWithError("no Vulkan presenter");
      return;
    }
  }
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(video_vk.physical, &props);
  VkQueryPoolCreateInfo qi{};
  qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
  qi.queryCount = 2;
  VkQueryPool pool;
  vkCreateQueryPool(video_vk_shared.device.load(), &qi, nullptr, &pool);
  const int filter = int(state.range(0));
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    total += pass_gpu_ms(filter, pool, double(props.limits.timestampPeriod));
    ++n;
  }
  // The figure to compare between filters. The benchmark's own time also holds the recording and
  // the wait for the GPU.
  state.counters["gpu_ms"] = n ? total / n : 0;
  // The pool belongs to the device, so it goes before the presenter is reset. No pass is still
  // using it, as each one waited for the queue to be idle.
  vkDestroyQueryPool(video_vk_shared.device.load(), pool, nullptr);
  video_vk_reset_for_tests();
}
BENCHMARK(BM_PassCost)
    ->ArgName("filter")
    ->Arg(VIDEO_FILTER_NEAREST)
    ->Arg(VIDEO_FILTER_SHARP)
    ->Arg(VIDEO_FILTER_FXAA)
    ->Arg(VIDEO_FILTER_FSR)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
