// The Vulkan renderer's batch work on the CPU (lavapipe device): turning
// recorded draws into passes and commands, ending a batch, and what the timed
// interface wrappers add to a bare call.
// Goals: flush and emit at most 1.5 us a draw (1000 draws, 3 targets);
// end_batch with 10 drawn targets at most 150 us, waits excluded; the timed
// wrappers add at most 100 ns; a list that comes round to a set whose batch
// is done, with ten slow batches queued behind that one, waits for none of
// them (at most 2 ms).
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

// A list whose end comes round to a set again while the sets between hold
// slow batches still queued: the set's own batch is done, and the list must
// not wait for the others.
void BM_ListAfterSetReuseWithBacklog(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) return state.SkipWithError("no renderer");
  static RenderTarget* big = nullptr;
  if (!big) {
    pica_vk_wait_idle();
    big = VkRenderer::make_target(0x1FA00000, false, 256);
    pica_vk_end_batch();
  }
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
  double backlog_done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_batch();
    VkRenderer::add_draw(s.targets[0], nullptr, 0);
    const int first = pica_vk_batch.set;
    pica_vk_end_batch();
    vkWaitForFences(pica_vk.device, 1, &pica_vk_sets[first].fence, VK_TRUE, UINT64_MAX);
    for (int i = 1; i < PICA_VK_SETS - 1; ++i) {
      pica_vk_begin_batch();
      VkRenderer::write_vertices(grey);
      for (uint32_t d = 0; d < 200; ++d) VkRenderer::add_draw(big, nullptr, d);
      pica_vk_end_batch();
    }
    state.ResumeTiming();
    pica_vk_begin_batch();
    VkRenderer::write_vertices(grey);
    VkRenderer::add_draw(s.targets[0], nullptr, 0);
    pica_vk_end_batch();
    state.PauseTiming();
    for (int i = 1; i < PICA_VK_SETS; ++i) {
      const BatchSet& set = pica_vk_sets[(first + i) % PICA_VK_SETS];
      backlog_done += vkGetFenceStatus(pica_vk.device, set.fence) == VK_SUCCESS;
    }
    state.ResumeTiming();
  }
  // Of the eleven batches queued after the set's own, those done when the list ended.
  state.counters["later_batches_done"] = backlog_done / double(state.iterations());
  pica_vk_wait_idle();
}
// Each round queues a second or so of GPU work untimed: a fixed count.
BENCHMARK(BM_ListAfterSetReuseWithBacklog)->Iterations(10)->Unit(benchmark::kMillisecond);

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
