// The Vulkan draw on the CPU (lavapipe device): recording one CPU-shaded draw
// of 100 vertices with the state unchanged and with both uniform blocks
// changed, and a scripted 300-draw frame into a 400x240 target after warm-up.
// Goals: 3 us a draw unchanged, 6 us when both blocks change; after warm-up
// no pipeline compiled on the spot for 400x240 targets and no fence wait at
// set reuse.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "runtime/runtime.h"
#include "tests/render/pipeline_double.h"
#include "tests/render/vk_renderer.h"

namespace {

using qmtest::VkRenderer;

constexpr uint32_t COLOUR = 0x18000000;

uint32_t to_f24(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return (b >> 31) << 23 | (((b >> 23) & 0xFF) - 64) << 16 | ((b >> 7) & 0xFFFF);
}

void set_scene() {
  memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
  PicaRegisterFile[0x11D] = COLOUR / 8;
  PicaRegisterFile[0x11E] = 400 | 239 << 12;
  PicaRegisterFile[0x041] = to_f24(200);
  PicaRegisterFile[0x043] = to_f24(120);
  PicaRegisterFile[0x100] = 0x00E40100;
  PicaRegisterFile[0x101] = 0x01010000;
  PicaRegisterFile[0x107] = 0xF00;
  PicaRegisterFile[0x112] = PicaRegisterFile[0x113] = 0xF;
}

struct Mesh {
  std::vector<PicaVertexOut> v;
  std::vector<uint32_t> input, slots, elements;
  Mesh() {
    for (uint32_t i = 0; i < 100; ++i) {
      PicaVertexOut o{};
      o.pos[0] = float(i % 10) / 5 - 1;
      o.pos[1] = float(i / 10) / 5 - 1;
      o.pos[3] = 1;
      o.color[0] = o.color[3] = 1;
      v.push_back(o);
      input.push_back(i);
      slots.push_back(i);
    }
    for (uint32_t i = 0; i + 2 < 100; ++i) elements.insert(elements.end(), {i, i + 1, i + 2});
  }
  void draw() const {
    pica_vk_record_draw(v.data(), input.data(), slots.data(), 100, elements.data(),
                        int(elements.size()), 0);
  }
};

struct Setup {
  qmtest::VkTestDevice* dev = nullptr;
  bool ok = false;
  Setup() {
    setenv("QM_TEST_NO_VALIDATION", "1", 1);
    setenv("ZUM_VK_NOSPEC", "1", 1);
    if (native_reserve_guest_memory() != 0) return;
    dev = VkRenderer::open_device();
    if (!dev->error.empty() || VkRenderer::start() != 0) return;
    pica_vk_state.store(1);
    set_scene();
    // The pipeline compiled before the timing starts.
    setenv("ZUM_VK_SYNC_PIPES", "1", 1);
    Mesh().draw();
    pica_vk_end_list();
    unsetenv("ZUM_VK_SYNC_PIPES");
    pica_vk_reset_draw_state();
    ok = pica_vk_stats.draws.load() == 1;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_RecordDrawUnchanged(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no renderer");
  Mesh m;
  set_scene();
  uint32_t n = 0;
  for (auto _ : state) {
    if (++n % 150 == 0) {  // below the kick threshold: the recording alone
      state.PauseTiming();
      pica_vk_end_list();
      state.ResumeTiming();
    }
    m.draw();
  }
  pica_vk_end_list();
}
BENCHMARK(BM_RecordDrawUnchanged);

void BM_RecordDrawBothBlocksChange(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no renderer");
  Mesh m;
  set_scene();
  uint32_t n = 0;
  for (auto _ : state) {
    if (++n % 400 == 0) {
      state.PauseTiming();
      pica_vk_end_list();
      state.ResumeTiming();
    }
    // A constant colour and a float uniform: both blocks differ.
    PicaRegisterFile[0x0C3] = n;
    PicaFloatUniforms[0][0] = float(n);
    m.draw();
  }
  pica_vk_end_list();
}
BENCHMARK(BM_RecordDrawBothBlocksChange);

PicaVkFunctions g_real;
std::atomic<int> g_compiled{0};
VKAPI_ATTR VkResult VKAPI_CALL counting_pipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                  const VkGraphicsPipelineCreateInfo* ci,
                                                  const VkAllocationCallbacks* a, VkPipeline* p) {
  g_compiled += int(n);
  return g_real.CreateGraphicsPipelines(d, c, n, ci, a, p);
}

// 300 draws into a 400x240 target per frame, the list ended once a frame;
// seven constant colours, so seven uniform blocks a frame.
void BM_Frame300Draws(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("no renderer");
  Mesh m;
  set_scene();
  g_real = pica_vk_fn;
  pica_vk_fn.CreateGraphicsPipelines = counting_pipelines;
  g_compiled = 0;
  uint64_t draws = pica_vk_stats.draws.load();
  uint64_t waited = pica_vk_stats.wait_desc_b_ns.load();
  for (auto _ : state) {
    gsp_top_frame_count.fetch_add(1);
    for (int i = 0; i < 300; ++i) {
      PicaRegisterFile[0x0C3] = uint32_t(i % 7);
      m.draw();
    }
    pica_vk_end_list();
  }
  pica_vk_fn = g_real;
  // Every draw recorded, no pipeline made during the frames, and what the
  // set reuse waited (a set comes back twelve frames later).
  state.counters["recorded"] =
      double(pica_vk_stats.draws.load() - draws) / double(state.iterations() * 300);
  state.counters["compiled"] = g_compiled.load();
  state.counters["set_wait_us_per_frame"] =
      double(pica_vk_stats.wait_desc_b_ns.load() - waited) * 1e-3 / double(state.iterations());
}
BENCHMARK(BM_Frame300Draws)->Unit(benchmark::kMicrosecond);

}  // namespace
