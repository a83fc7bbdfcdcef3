// The Vulkan renderer's batch work on the CPU (lavapipe device): turning
// recorded draws into passes and commands, ending a batch, and what the timed
// interface wrappers add to a bare call.
// Goals: flush and emit at most 1.5 us a draw (1000 draws, 3 targets);
// end_batch with 10 drawn targets at most 150 us, waits excluded; the timed
// wrappers add at most 100 ns.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/render/vk_renderer.h"

namespace {

using qmtest::VkRenderer;

// One renderer for the whole program, with targets of 400x240's order.
struct Setup {
  qmtest::VkTestDevice* dev = nullptr;
  std::vector<RenderTarget*> targets;
  bool ok = false;
  Setup() {
    setenv("QM_TEST_NO_VALIDATION", "1", 1);
    dev = VkRenderer::open_device();
    if (!dev->error.empty() || VkRenderer::start() != 0) return;
    for (uint32_t i = 0; i < 10; ++i)
      targets.push_back(VkRenderer::make_target(0x1F000000 + i * 0x100000, false, 64));
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    VkRenderer::write_vertices(grey);
    pica_vk_end_batch();
    pica_vk_wait_idle();
    ok = true;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void fresh_batch() {
  pica_vk_wait_idle();
  pica_vk_begin_batch();
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
  VkRenderer::write_vertices(grey);
}

void BM_FlushAndEmit1000DrawsInto3Targets(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no renderer");
  for (auto _ : state) {
    state.PauseTiming();
    fresh_batch();
    state.ResumeTiming();
    for (uint32_t i = 0; i < 1000; ++i) VkRenderer::add_draw(s.targets[i % 3], nullptr, i % 64);
    pica_vk_flush_draws();
    state.PauseTiming();
    pica_vk_end_batch();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FlushAndEmit1000DrawsInto3Targets)->Unit(benchmark::kMicrosecond);

void BM_EndBatchWith10DrawnTargets(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no renderer");
  for (auto _ : state) {
    state.PauseTiming();
    // Idle first: the set due after this batch is never waited for.
    fresh_batch();
    for (uint32_t i = 0; i < 10; ++i) VkRenderer::add_draw(s.targets[i], nullptr, i);
    state.ResumeTiming();
    pica_vk_end_batch();
  }
}
BENCHMARK(BM_EndBatchWith10DrawnTargets)->Unit(benchmark::kMicrosecond);

// The wrappers around a draw and a list end that record nothing.
void BM_BareDraw(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no renderer");
  for (auto _ : state) pica_vk_record_draw(nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
}
BENCHMARK(BM_BareDraw);

void BM_TimedDraw(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no renderer");
  pica_vk_state.store(1);
  for (auto _ : state) pica_vk_draw(nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
}
BENCHMARK(BM_TimedDraw);

void BM_BareEndBatch(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no renderer");
  pica_vk_wait_idle();
  for (auto _ : state) pica_vk_end_batch();  // no batch open
}
BENCHMARK(BM_BareEndBatch);

void BM_TimedEndList(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no renderer");
  pica_vk_state.store(1);
  for (auto _ : state) pica_vk_end_list();
}
BENCHMARK(BM_TimedEndList);

}  // namespace
