// The pipeline path's CPU costs: building a key from the registers, finding
// it in a full table, handing 16384 records to the cache saver, and the
// preload of 200 pipelines on lavapipe with 4 workers against 1.
// Goals: key build at most 150 ns; table hit at most 300 ns; hand-over of
// 16384 records at most 1 ms; preload with 4 workers at least twice as fast
// as with 1 on 4 cores (compare the two Preload200 lines).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "tests/render/vk_renderer.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::VkRenderer;

// Registers of a lit, textured, blended draw.
void typical_registers() {
  memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
  for (int i = 0x0C0; i < 0x100; ++i) PicaRegisterFile[i] = 0x12345678u * uint32_t(i);
  PicaRegisterFile[0x080] = 0x1003;
  PicaRegisterFile[0x083] = 1 << 12;
  PicaRegisterFile[0x08F] = 1;
  PicaRegisterFile[0x1C2] = 3;
  PicaRegisterFile[0x1C3] = 0x30000058;
  PicaRegisterFile[0x1D9] = 0x3210;
  PicaRegisterFile[0x100] = 0x100;
  PicaRegisterFile[0x113] = 0xF;
  PicaRegisterFile[0x107] = 0xF71;
}

VKAPI_ATTR VkResult VKAPI_CALL fake_create(VkDevice, VkPipelineCache, uint32_t,
                                           const VkGraphicsPipelineCreateInfo*,
                                           const VkAllocationCallbacks*, VkPipeline* out) {
  *out = reinterpret_cast<VkPipeline>(uintptr_t(1));
  return VK_SUCCESS;
}

// A full table of ready CPU-shaded pipelines, no device.
void fill_table() {
  pica_vk = PicaVkDevice{};
  pica_vk.module[PICA_VK_MODULE_PASSTHROUGH] = reinterpret_cast<VkShaderModule>(uintptr_t(0xA0));
  pica_vk_fn = pica_vk_default_functions();
  pica_vk_fn.CreateGraphicsPipelines = fake_create;
  pica_vk_fn.DestroyPipeline = nullptr;
  pica_vk_reset_pipelines_for_tests();
  for (uint32_t n = 0; n < uint32_t(PICA_VK_PIPELINES); ++n) {
    PipelineKey k{};
    k.vs_module = 0xA0;
    k.spec[SC_ON] = 1;
    k.spec[SC_SRC0] = n;
    uint32_t slot;
    pica_vk_lookup_pipeline(k, &slot);
    PipelineRecord* r = pica_vk_add_pipeline(k, slot, n);
    r->pipeline = reinterpret_cast<VkPipeline>(uintptr_t(1));
    r->state.store(1);
  }
}

void BM_BuildKey(benchmark::State& state) {
  typical_registers();
  pica_vk = PicaVkDevice{};
  pica_vk.light_spec = 1;
  PipelineKey k;
  for (auto _ : state) {
    pica_vk_build_pipeline_key(&k, VK_NULL_HANDLE, 1);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_BuildKey);

void BM_TableHit(benchmark::State& state) {
  fill_table();
  PipelineKey k = pica_vk_pipelines.records[9999].key;
  for (auto _ : state) benchmark::DoNotOptimize(pica_vk_find_or_queue_pipeline(k, 0, 0));
}
BENCHMARK(BM_TableHit);

void BM_HandOver16384Records(benchmark::State& state) {
  fill_table();
  qmtest::TempDir dir("bench");
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || chdir(dir.path().c_str()) != 0)
    return state.SkipWithError("no folder");
  for (auto _ : state) {
    state.PauseTiming();
    pica_vk_wait_saver();
    pica_vk_saver.last_hand_over = -1e9;
    pica_vk_saver.pipelines_dirty.store(1);
    state.ResumeTiming();
    pica_vk_offer_to_saver();
  }
  pica_vk_wait_saver();
  if (chdir(cwd) != 0) state.SkipWithError("no way back");
}
BENCHMARK(BM_HandOver16384Records)->Unit(benchmark::kMicrosecond);

// 200 distinct pipelines of the GPU interpreter (its constants change its
// code), compiled without the pipeline cache or Mesa's shader cache.
void BM_Preload200(benchmark::State& state) {
  setenv("QM_TEST_NO_VALIDATION", "1", 1);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  static qmtest::VkTestDevice* dev = VkRenderer::open_device();
  if (!dev->error.empty() || VkRenderer::start() != 0) return state.SkipWithError("no device");
  const VkPipelineCache cache = pica_vk.pipeline_cache;
  pica_vk.pipeline_cache = VK_NULL_HANDLE;
  uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pica_vk_reset_pipelines_for_tests();
    std::vector<uint32_t> list;
    ++round;
    for (uint32_t n = 0; n < 200; ++n) {
      PipelineKey k{};
      k.vs_module = uint64_t(reinterpret_cast<uintptr_t>(pica_vk.module[PICA_VK_MODULE_INTERPRETER]));
      k.gpu_fetch = 1;
      k.write_mask = 0xF;
      k.spec[SC_ON] = 1;
      k.spec[SC_SRC0] = n + 1000 * round;
      uint32_t slot;
      pica_vk_lookup_pipeline(k, &slot);
      list.push_back(uint32_t(pica_vk_add_pipeline(k, slot, 0) - pica_vk_pipelines.records));
    }
    state.ResumeTiming();
    pica_vk_compile_preloaded(list.data(), int(list.size()), int(state.range(0)));
  }
  pica_vk_reset_pipelines_for_tests();
  pica_vk.pipeline_cache = cache;
  VkRenderer::stop();
}
BENCHMARK(BM_Preload200)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
