// gsp::Gpu InvalidateDataCache over a 4 KiB page nothing of the GPU touched,
// on each renderer, with the GX thread started and either idle or in the
// middle of a long command (a stand-in picture that spins 2 ms, asked for
// again as soon as it ends). The game's thread waits for the reply, so
// the time is wall-clock time around the call, waits included. Calls land
// at random moments of the command (a random pause before each).
//
// The back end is chosen once in a process: each case runs in a child of
// its own and hands its call times back; the run reports them as its
// iterations. Counters: median_us, waited (calls over 100 us) and asked
// (calls that posted a write-back to the GX thread). A renderer this
// machine lacks is skipped with the reason.
//
//   xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" build/bench/gx_invalidate_bench
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/quiet_stderr.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "hle/ipc.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"
#include "tests/render/vk_renderer.h"

namespace {

constexpr uint32_t kPage = 0x14790000;  // linear heap, far from every picture
constexpr int kCalls = 400;
constexpr int64_t kCommandNs = 2000000;
constexpr double kWaitedSeconds = 100e-6;
constexpr int kChildSeconds = 120;

enum Renderer { SOFTWARE, VULKAN, OPENGL };
const char* const kRendererNames[] = {"software", "vulkan", "opengl"};

// Sets the named renderer up as the game process would have it; "" or why
// this machine has none.
std::string start_renderer(Renderer kind) {
  if (native_reserve_guest_memory() != 0) return "no guest address space";
  if (kind == SOFTWARE) {
    setenv("ZUM_RENDERER", "sw", 1);
    pica_vk_start_renderer();
    return pica_vk_state.load() == 0 && !pica_gl_active() ? "" : "the software renderer is not on";
  }
  if (kind == VULKAN) {
    setenv("QM_TEST_NO_VALIDATION", "1", 1);
    qmtest::VkTestDevice* dev = qmtest::VkRenderer::open_device();
    if (!dev->error.empty()) return "no Vulkan device: " + dev->error;
    if (qmtest::VkRenderer::start() != 0) return "the Vulkan renderer did not start";
    pica_vk_state.store(1);
    return pica_vk_on() && !pica_gl_active() ? "" : "the Vulkan renderer is not on";
  }
  // OpenGL presents: set up on a thread of its own, its context then taken by
  // the first GX entry on the GX thread.
  setenv("ZUM_NO_PRELOAD", "1", 1);
  if (qmtest::gl_prepare_renderer() != 0) return "no OpenGL";
  pica_vk_host.uses_opengl = [] { return 1; };
  pica_vk_start_renderer();
  return pica_gl_active() ? "" : "the OpenGL renderer did not start";
}

// The long command: what the GX thread is busy with when the game asks.
void spin_command(double) {
  const int64_t end = native_now_ns() + kCommandNs;
  while (native_now_ns() < end) {
  }
}

void invalidate_page() {
  uint32_t cmd[64] = {0x00090082, kPage, 0x1000, 0, 0};
  gsp_gpu_service(nullptr, cmd, nullptr);
}

uint32_t write_back_requests() {
  gsp_lock();
  const uint32_t n = g_gsp.write_back_request;
  gsp_unlock();
  return n;
}

struct Calls {
  std::vector<double> seconds;
  uint32_t asked = 0;
};

Calls time_calls(bool busy) {
  gsp_lock();
  gx_start_thread();
  gsp_unlock();
  std::atomic<bool> stop{false};
  std::thread asker;
  if (busy) {
    gx_set_picture_maker(spin_command);
    asker = std::thread([&stop] {
      while (!stop.load()) gx_request_fi_picture(1000, 0, 0.5);
    });
    while (!g_gsp.gx_busy.load()) std::this_thread::yield();
  }
  // The first write-back on the GX thread takes the OpenGL context.
  for (int i = 0; i < 4; ++i) invalidate_page();
  std::mt19937 rng(11);
  std::uniform_int_distribution<int64_t> pause(0, kCommandNs);
  Calls calls;
  const uint32_t requests = write_back_requests();
  for (int i = 0; i < kCalls; ++i) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(pause(rng)));
    const auto start = std::chrono::steady_clock::now();
    invalidate_page();
    calls.seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  calls.asked = write_back_requests() - requests;
  stop.store(true);
  if (asker.joinable()) asker.join();
  return calls;
}

bool write_all(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The child: renderer, calls, then to the pipe: the error's length and text,
// the count asked, the number of calls and their times.
[[noreturn]] void run_child(int fd, Renderer kind, bool busy) {
  qmbench::QuietStderr quiet;  // the drivers' and the renderer's lines
  std::error_code ec;
  const auto folder = std::filesystem::current_path(ec);
  const std::string error = start_renderer(kind);
  Calls calls;
  if (error.empty()) calls = time_calls(busy);
  // The Vulkan test device works in a folder of its own: gone with the child.
  const auto now = std::filesystem::current_path(ec);
  if (!ec && now != folder && now.filename().string().rfind("qm_vk-renderer_", 0) == 0)
    std::filesystem::remove_all(now, ec);
  const uint32_t length = uint32_t(error.size()), count = uint32_t(calls.seconds.size());
  const bool ok = write_all(fd, &length, 4) && write_all(fd, error.data(), length) &&
                  write_all(fd, &calls.asked, 4) && write_all(fd, &count, 4) &&
                  write_all(fd, calls.seconds.data(), count * sizeof(double));
  _exit(ok ? 0 : 1);
}

// Runs one case in a child; "" and the calls, or what went wrong.
std::string run_case(Renderer kind, bool busy, Calls* calls) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    close(fds[0]);
    run_child(fds[1], kind, busy);
  }
  close(fds[1]);
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
  bool late = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) == 0) {
      late = true;
      break;
    }
    char buffer[4096];
    const ssize_t r = read(fds[0], buffer, sizeof buffer);
    if (r <= 0) break;
    bytes.append(buffer, size_t(r));
  }
  close(fds[0]);
  if (late) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (late) return "the child took over " + std::to_string(kChildSeconds) + " s";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed (status " + std::to_string(status) + ")";
  size_t at = 0;
  auto take = [&](void* out, size_t n) {
    if (bytes.size() - at < n) return false;
    memcpy(out, bytes.data() + at, n);
    at += n;
    return true;
  };
  uint32_t length = 0, count = 0;
  if (!take(&length, 4) || bytes.size() - at < length) return "a short answer from the child";
  std::string error = bytes.substr(at, length);
  at += length;
  if (!error.empty()) return error;
  if (!take(&calls->asked, 4) || !take(&count, 4)) return "a short answer from the child";
  calls->seconds.resize(count);
  if (!take(calls->seconds.data(), count * sizeof(double))) return "a short answer from the child";
  return "";
}

void BM_InvalidateDataCache(benchmark::State& state, Renderer kind, bool busy) {
  Calls calls;
  if (const std::string error = run_case(kind, busy, &calls); !error.empty())
    return state.SkipWithError(error.c_str());
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(calls.seconds[i++ % calls.seconds.size()]);
  std::vector<double> sorted = calls.seconds;
  std::sort(sorted.begin(), sorted.end());
  state.counters["median_us"] = sorted[sorted.size() / 2] * 1e6;
  state.counters["waited"] = double(
      std::count_if(sorted.begin(), sorted.end(), [](double s) { return s > kWaitedSeconds; }));
  state.counters["asked"] = double(calls.asked);
}

const bool kRegistered = [] {
  for (Renderer kind : {SOFTWARE, VULKAN, OPENGL})
    for (bool busy : {false, true}) {
      const std::string name = std::string("BM_InvalidateDataCache/") + kRendererNames[kind] +
                               (busy ? "/busy" : "/idle");
      benchmark::RegisterBenchmark(name.c_str(), BM_InvalidateDataCache, kind, busy)
          ->Iterations(kCalls)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
  return true;
}();

}  // namespace
