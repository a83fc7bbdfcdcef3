// Screen captures and GPU transfers on the CPU side (lavapipe does the GPU's
// part on other threads; only this thread's CPU time is counted).
// Goals: the bottom read-back's rotation of 307200 bytes in 100 us or less;
// a frame's captures (top and bottom screens, the bottom read back and
// handed over) in 200 us of CPU or less (with argument 1 the title also
// invalidates its data cache over the top framebuffer, to read it with the
// CPU: the reader's cost); the GX thread's time for a 400x240
// TextureCopy and its 2x2 DisplayTransfer on the GPU below that of the CPU
// path (a ratio below 1 at factor 1); the VBlank's landing of a drawn
// 400x240 target's picture, its batch done: the look at whether guest
// memory still holds what the picture was drawn over, the store, and the
// hash after it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "gpu/gpu.h"
#include "hle/ipc.h"
#include "tests/render/vk_renderer.h"
#include "bench/vk_bench.h"

namespace {

using qmtest::VkRenderer;

constexpr uint32_t TARGET = 0x1F000000, TEXTURE = 0x1F100000, SMALL = 0x1F200000;
constexpr uint32_t SCREEN = 0x14000000;

double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Setup {
  qmtest::VkTestDevice* dev = nullptr;
  bool ok = false;
  Setup() {
    setenv("QM_TEST_NO_VALIDATION", "1", 1);
    if (native_reserve_guest_memory() != 0) return;
    dev = VkRenderer::open_device();
    if (!dev->error.empty() || VkRenderer::start() != 0) return;
    pica_vk_state.store(1);
    ok = true;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_BottomRotation(benchmark::State& state) {
  std::vector<uint8_t> readback(PICA_VK_READBACK_BYTES, 0x5A);
  static BottomScreenImage out;
  for (auto _ : state) {
    pica_vk_rotate_bottom(readback.data(), &out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * PICA_VK_READBACK_BYTES);
}
BENCHMARK(BM_BottomRotation)->Unit(benchmark::kMicrosecond);

// One frame's transfers into both screens and the frame's bottom picture.
void BM_CapturesPerFrame(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no Vulkan device");
  bench_make_drawn_target(240, 400);
  static BottomScreenImage picture;
  const bool invalidate = state.range(0) != 0;
  for (auto _ : state) {
    double start = thread_seconds();
    qmtest::run_gx(3, {TARGET, SCREEN, 400u << 16 | 240, 400u << 16 | 240, 0x1000});
    qmtest::run_gx(3, {TARGET, SCREEN + 0x80000, 400u << 16 | 240, 320u << 16 | 240, 0x1000});
    pica_vk_read_bottom_capture(SCREEN + 0x80000, &picture);
    if (invalidate) {
      uint32_t cmd[64] = {0x00090082, SCREEN, 240 * 400 * 3};
      gsp_gpu_service(nullptr, cmd, nullptr);
    }
    state.SetIterationTime(thread_seconds() - start);
  }
}
BENCHMARK(BM_CapturesPerFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The GX thread's time for the effect chain: on the GPU (arg 1) or the CPU.
void BM_CopyAndShrinkChain(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no Vulkan device");
  bench_make_drawn_target(400, 240);
  const bool gpu = state.range(0) != 0;
  for (auto _ : state) {
    pica_vk_state.store(gpu ? 1 : 0);
    double start = thread_seconds();
    qmtest::run_gx(4, {TARGET, TEXTURE, 400 * 240 * 4, 800, 800, 8});
    qmtest::run_gx(3, {TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, 0x2000020});
    state.SetIterationTime(thread_seconds() - start);
    pica_vk_state.store(1);
    // Between frames the renderer submits, the GPU catches up and the
    // VBlank lands what it drew.
    pica_vk_end_list();
    pica_vk_wait_idle();
    pica_vk_retire_write_backs();
  }
}
BENCHMARK(BM_CopyAndShrinkChain)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_VBlankRetire(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no Vulkan device");
  bench_make_drawn_target(400, 240);
  for (auto _ : state) {
    // As the draw leaves the target it drew into.
    pica_vk_setup_targets();
    RenderTarget* t = pica_vk_targets.colour;
    t->drawn_serial = pica_vk_batch.serial;
    pica_vk_end_list();
    pica_vk_fn.DeviceWaitIdle(pica_vk.device);
    const double start = thread_seconds();
    pica_vk_retire_write_backs();
    state.SetIterationTime(thread_seconds() - start);
    if (t->wb_pending) return state.SkipWithError("the picture did not land");
  }
}
BENCHMARK(BM_VBlankRetire)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
