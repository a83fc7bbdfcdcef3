// The GX thread's time for the end of a command list on the Vulkan renderer
// beside the real presenter on the same device (lavapipe, under xvfb-run):
// the list's batch is submitted, then what is pending on its way to guest
// memory is published, and that publication looks at the screen captures.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" build/bench/gx_publish_bench
//
// BM_ListEndsBesidePresenter/presenter:P: this thread is the GX thread. Each
// iteration waits a random 0-1 ms, publishes alone, waits a random 0-1 ms
// again, then ends a list whose 240x400 target is marked drawn (no draw
// recorded: the end submits the batch and schedules the target's
// download); every eighth list closes a frame with the
// transfers of that target into the top (RGB8 240x400) and bottom (240x320)
// screens, captured on the GPU and pending until read. P 1: a presenter
// thread runs the main loop's tick at 60 Hz (video_frame, immediate
// presents, the default one-screen layout: the top screen drawn from its
// capture); P 0: it is idle. The time is the list end's wall time.
//
// Counters, in us but for the counts:
//  - list_median, list_p99, list_max: the list's end;
//  - batch_p99, batch_max: the batch's own end within it;
//  - publish_median, publish_p99, publish_max: the rest (the publication);
//    publish_waited: how many of those took over 50 us;
//  - alone_p99, alone_max: the publication by itself (after an entry that
//    changes nothing: a forget of an empty range); alone_waited:
//    how many took over 50 us, and of those alone_blocked: the thread slept
//    (a lock's wait), alone_preempted: the scheduler took its core;
//  - transfer_median, transfer_max: a frame's two screen transfers;
//  - hold_median, hold_p99, hold_max: the longest span the presenter held
//    the capture lock in each tick; queue_wait_p99, queue_wait_max: the part
//    of it its submission waited for the queue (from the end of its
//    recording); submit_p99, submit_max: its vkQueueSubmit, the span's last
//    part; read_bottom_max: its longest bottom-screen read-back, which takes
//    that lock (its wait included);
//  - presented: frames; captured: screen transfers that ran on the GPU.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/quiet.h"
#include "bench/vk_bench.h"
#include "gpu/gpu.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "runtime/log_internal.h"
#include "runtime/runtime.h"
#include "tests/render/vk_renderer.h"
#include "tests/support/temp_dir.h"
#include "video/video_internal.h"

namespace {

constexpr uint32_t TARGET = 0x1F000000, TOP = 0x14000000, BOTTOM = 0x14080000;
constexpr uint32_t W = 240, H = 400;
constexpr int kLists = 2400, kListsPerFrame = 8;
constexpr double kWaited = 50e-6;
constexpr double kTick = 1.0 / 60;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// The presenter's capture-lock spans, from having it to letting it go: a
// tick takes it briefly to look at the top capture, then for its recording
// and submission; each tick's longest span is kept.
struct Holds {
  std::mutex lock;  // over the lists of ticks
  std::vector<double> seconds, read_bottom, queue_waits, submits;
  // This tick's, the presenter thread's own.
  double since = 0, longest = 0, reading = 0, recorded = 0, queue_wait = 0, submit = 0;
  void new_tick() { longest = reading = recorded = queue_wait = submit = 0; }
} g_holds;

void (*g_overlay_render)(VkCommandBuffer, int, int);

// The overlay is the recording's last pass: the span after it, to the
// submission, is the wait for the queue that the GX thread submits on.
void timed_overlay_render(VkCommandBuffer cb, int width, int height) {
  g_overlay_render(cb, width, height);
  g_holds.recorded = now_seconds();
}

// Called with the queue lock held: the activity's start is when it was had.
VKAPI_ATTR VkResult VKAPI_CALL timed_submit(VkQueue q, uint32_t n, const VkSubmitInfo* si,
                                            VkFence f) {
  const char* text = nullptr;
  double had = 0;
  if (native_get_activity(ACTIVITY_MAIN, &text, &had) && g_holds.recorded > 0)
    g_holds.queue_wait = std::max(0.0, had - g_holds.recorded);
  const double start = now_seconds();
  const VkResult r = vkQueueSubmit(q, n, si, f);
  g_holds.submit = now_seconds() - start;
  return r;
}

// The bottom screen's read-back taken under the capture lock, its wait
// for the lock included.
int timed_read_bottom(uint32_t address, BottomScreenImage* out) {
  const double start = now_seconds();
  const int read = pica_vk_read_bottom_capture(address, out);
  g_holds.reading = std::max(g_holds.reading, now_seconds() - start);
  return read;
}

void timed_capture_lock(int lock) {
  if (lock) {
    pica_vk_lock_captures(1);
    g_holds.since = now_seconds();
    return;
  }
  g_holds.longest = std::max(g_holds.longest, now_seconds() - g_holds.since);
  pica_vk_lock_captures(0);
}

// The presenter, on a thread of its own: it makes the window there and
// runs the main loop's ticks there.
struct Presenter {
  std::thread thread;
  std::atomic<int> state{0};  // 1 up, -1 none
  std::atomic<bool> presenting{false}, stop{false};
  std::atomic<int> presented{0};

  void run() {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return state.store(-1);
    bench_reset_presenter();
    video_frame_calls.lock_captures = timed_capture_lock;
    g_overlay_render = video_frame_calls.overlay_render;
    video_frame_calls.overlay_render = timed_overlay_render;
    video_frame_calls.submit = timed_submit;
    if (video_vk_init(1280, 720, 0) != 0 || !video_vk_shared.presenter_up.load())
      return state.store(-1);
    VideoTickCalls& c = video_tick_calls;
    c.get_screens = [](ScreenFramebufferRecord* t, ScreenFramebufferRecord* b) {
      *t = {TOP, 0, 1, 1, 0};
      *b = {BOTTOM, 0, 1, 1, 0};
      return 1;
    };
    c.submit_second_display = [](const BottomScreenImage*) {};
    c.apply_actions = [] {};
    c.vk_read_bottom = timed_read_bottom;
    state.store(1);
    double next = now_seconds();
    while (!stop.load()) {
      if (!presenting.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        next = now_seconds();
        continue;
      }
      gsp_top_frame_count.fetch_add(1);  // a new game frame: the tick presents
      g_holds.new_tick();
      video_frame();
      presented.fetch_add(1);
      {
        std::lock_guard<std::mutex> hold(g_holds.lock);
        g_holds.seconds.push_back(g_holds.longest);
        g_holds.read_bottom.push_back(g_holds.reading);
        g_holds.queue_waits.push_back(g_holds.queue_wait);
        g_holds.submits.push_back(g_holds.submit);
      }
      next += kTick;
      const double left = next - now_seconds();
      if (left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
      else
        next = now_seconds();
    }
  }

  ~Presenter() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

struct Setup {
  Quiet quiet;  // the presenter's and the renderer's lines, from both threads
  Presenter presenter;
  std::string error;
  Setup() {
    const std::string dir = qmtest::make_program_temp_dir("gx_publish_bench");
    if (dir.empty() || chdir(dir.c_str()) != 0) {
      error = "no folder";
      return;
    }
    if (native_reserve_guest_memory() != 0) {
      error = "no guest space";
      return;
    }
    presenter.thread = std::thread([this] { presenter.run(); });
    while (presenter.state.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (presenter.state.load() < 0) {
      error = "no Vulkan presenter (run under xvfb-run)";
      return;
    }
    // The renderer on the presenter's device, as the game process has it.
    setenv("ZUM_NO_PRELOAD", "1", 1);
    pica_vk_host = pica_vk_default_host();
    pica_vk_host.uses_opengl = [] { return 0; };
    if (pica_vk_init() != 0) {
      error = "the Vulkan renderer did not start";
      return;
    }
    pica_vk_state.store(1);
    bench_make_drawn_target(W, H);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void screen_transfers() {
  qmtest::run_gx(3, {TARGET, TOP, H << 16 | W, H << 16 | W, 0x1000});
  qmtest::run_gx(3, {TARGET, BOTTOM, H << 16 | W, 320u << 16 | W, 0x1000});
}

void BM_ListEndsBesidePresenter(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const bool presenting = state.range(0) != 0;
  s.presenter.presenting.store(presenting);
  screen_transfers();
  // The presenter's first ticks make its capture passes' images.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> hold(g_holds.lock);
    g_holds.seconds.clear();
    g_holds.read_bottom.clear();
    g_holds.queue_waits.clear();
    g_holds.submits.clear();
  }
  const int presented_before = s.presenter.presented.load();
  std::mt19937 rng(17);
  std::uniform_int_distribution<int64_t> pause(0, 1000000);
  std::vector<double> lists, batches, publications, transfers, alones;
  int alone_waited = 0, alone_blocked = 0, alone_preempted = 0;
  const uint32_t captures_before = pica_vk_captures.capture_count;
  int n = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(pause(rng)));
    // A publication by itself, at a moment of its own: after an entry that
    // changes nothing.
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    const double alone_start = now_seconds();
    pica_vk_forget_range(GxLines{});
    const double alone = now_seconds() - alone_start;
    getrusage(RUSAGE_THREAD, &after);
    alones.push_back(alone);
    if (alone > kWaited) {
      ++alone_waited;
      if (after.ru_nvcsw > before.ru_nvcsw) ++alone_blocked;
      if (after.ru_nivcsw > before.ru_nivcsw) ++alone_preempted;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(pause(rng)));
    pica_vk_setup_targets();
    pica_vk_targets.colour->drawn_serial = pica_vk_batch.serial;
    const uint64_t flush_before = pica_vk_stats.flush_ns.load();
    const double start = now_seconds();
    pica_vk_end_list();
    const double took = now_seconds() - start;
    const double batch = double(pica_vk_stats.flush_ns.load() - flush_before) * 1e-9;
    state.SetIterationTime(took);
    lists.push_back(took);
    batches.push_back(batch);
    publications.push_back(std::max(0.0, took - batch));
    if (++n % kListsPerFrame == 0) {
      const double t0 = now_seconds();
      screen_transfers();
      transfers.push_back(now_seconds() - t0);
    }
  }
  s.presenter.presenting.store(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> holds, read_bottom, queue_waits, submits;
  {
    std::lock_guard<std::mutex> hold(g_holds.lock);
    holds = g_holds.seconds;
    read_bottom = g_holds.read_bottom;
    queue_waits = g_holds.queue_waits;
    submits = g_holds.submits;
  }
  auto us = [](double seconds) { return seconds * 1e6; };
  state.counters["list_median"] = us(percentile(lists, 0.5));
  state.counters["list_p99"] = us(percentile(lists, 0.99));
  state.counters["list_max"] = us(percentile(lists, 1.0));
  state.counters["batch_p99"] = us(percentile(batches, 0.99));
  state.counters["batch_max"] = us(percentile(batches, 1.0));
  state.counters["publish_median"] = us(percentile(publications, 0.5));
  state.counters["publish_p99"] = us(percentile(publications, 0.99));
  state.counters["publish_max"] = us(percentile(publications, 1.0));
  state.counters["publish_waited"] = double(std::count_if(publications.begin(), publications.end(),
                                                          [](double p) { return p > kWaited; }));
  state.counters["alone_p99"] = us(percentile(alones, 0.99));
  state.counters["alone_max"] = us(percentile(alones, 1.0));
  state.counters["alone_waited"] = alone_waited;
  state.counters["alone_blocked"] = alone_blocked;
  state.counters["alone_preempted"] = alone_preempted;
  state.counters["transfer_median"] = us(percentile(transfers, 0.5));
  state.counters["transfer_max"] = us(percentile(transfers, 1.0));
  state.counters["hold_median"] = us(percentile(holds, 0.5));
  state.counters["hold_p99"] = us(percentile(holds, 0.99));
  state.counters["hold_max"] = us(percentile(holds, 1.0));
  state.counters["queue_wait_p99"] = us(percentile(queue_waits, 0.99));
  state.counters["queue_wait_max"] = us(percentile(queue_waits, 1.0));
  state.counters["submit_p99"] = us(percentile(submits, 0.99));
  state.counters["submit_max"] = us(percentile(submits, 1.0));
  state.counters["read_bottom_max"] = us(percentile(read_bottom, 1.0));
  state.counters["presented"] = double(s.presenter.presented.load() - presented_before);
  state.counters["captured"] = double(pica_vk_captures.capture_count - captures_before);
}
BENCHMARK(BM_ListEndsBesidePresenter)
    ->ArgName("presenter")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kLists)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
