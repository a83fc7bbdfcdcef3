// The GPU interpreter on the Vulkan renderer (lavapipe): a list of small
// draws (6 vertices each) with the program's translation withheld, run and
// waited for until its picture is back in guest memory. Arg: draws in the
// list; the time of one draw is the difference to the list of one, per draw.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "bench/interp_list.h"
#include "bench/quiet_stderr.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "tests/render/vk_renderer.h"
#include "tests/support/golden.h"

namespace {

using qmtest::VkRenderer;

bool up() {
  static const bool on = [] {
    qmbench::QuietStderr quiet;
    setenv("QM_TEST_NO_VALIDATION", "1", 1);
    setenv("ZUM_VK_NO_VSGEN", "1", 1);  // no translation: every draw is interpreted
    setenv("ZUM_VK_SYNC_PIPES", "1", 1);
    if (native_reserve_guest_memory() != 0) return false;
    qmtest::VkTestDevice* dev = VkRenderer::open_device();
    if (!dev->error.empty() || VkRenderer::start() != 0) return false;
    pica_vk_state.store(1);
    return true;
  }();
  return on;
}

const qmtest::GoldenRenderer kVulkan = {
    "vulkan",
    [] {
      pica_vk_drop_targets(0);
      native_mark_all_pages_written();
    },
    [] { pica_vk_write_back_overlapping(0, 0xFFFFFFFF, nullptr); }, 0};

void BM_InterpretedList(benchmark::State& state) {
  if (!up()) return state.SkipWithError("no Vulkan renderer");
  const int draws = int(state.range(0));
  const PicaScene scene = qmbench::interp_list_scene(draws);
  qmtest::golden_render(scene, kVulkan);  // the pipeline made before the timing
  const uint64_t before = pica_vk_stats.draws.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) qmtest::golden_render(scene, kVulkan);
  const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
  const double n = double(state.iterations() * uint64_t(draws));
  state.counters["ms_per_draw"] = ms.count() / n;
  // 1 when every draw of the list reached the renderer.
  state.counters["drawn"] = double(pica_vk_stats.draws.load() - before) / n;
}
BENCHMARK(BM_InterpretedList)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
