// Resolving a texture unit whose texture is already cached and unchanged
// (the page generations say so), among 4096 cache entries.
// Goal: 0.5 us or less a unit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "runtime/runtime.h"
#include "tests/render/vk_renderer.h"

namespace {

using qmtest::VkRenderer;

constexpr uint32_t TEX = 0x20000000;  // FCRAM

void set_unit0(uint32_t physical) {
  PicaRegisterFile[0x080] = 1;
  PicaRegisterFile[0x082] = 8u << 16 | 8;
  PicaRegisterFile[0x083] = 0x6;
  PicaRegisterFile[0x084] = 0;
  PicaRegisterFile[0x085] = physical / 8;
  PicaRegisterFile[0x08E] = 0;
}

struct Setup {
  qmtest::VkTestDevice* dev = nullptr;
  bool ok = false;
  Setup() {
    setenv("QM_TEST_NO_VALIDATION", "1", 1);
    if (native_reserve_guest_memory() != 0) return;
    dev = VkRenderer::open_device();
    if (!dev->error.empty() || VkRenderer::start() != 0) return;
    pica_vk_packs.active = [] { return 0; };
    pica_vk_set_texture_budget(8192, 512 * PICA_VK_MIB);
    // 4096 small textures, a batch now and then so the upload ring keeps room.
    for (uint32_t i = 0; i < 4096; ++i) {
      if (i % 512 == 0) {
        if (pica_vk_batch.open) pica_vk_end_batch();
        pica_vk_begin_batch();
      }
      memset(guest_ptr(pica_vk_guest_address(TEX + i * 256)), int(i), 256);
      set_unit0(TEX + i * 256);
      VkDescriptorImageInfo info;
      if (pica_vk_resolve_texture_unit(0, &info) != 0) return;
    }
    pica_vk_end_batch();
    pica_vk_wait_idle();
    ok = pica_vk_texture_cache_count() == 4096;
  }
};

void BM_ResolveUnchangedTexture(benchmark::State& state) {
  static Setup s;
  if (!s.ok) return state.SkipWithError("no renderer");
  pica_vk_begin_batch();
  uint32_t i = 0;
  for (auto _ : state) {
    // A new batch count each time: the page-generation test runs every time.
    ++pica_vk_batch.count;
    set_unit0(TEX + (i++ % 4096) * 256);
    VkDescriptorImageInfo info;
    benchmark::DoNotOptimize(pica_vk_resolve_texture_unit(0, &info));
  }
  pica_vk_end_batch();
}
BENCHMARK(BM_ResolveUnchangedTexture);

}  // namespace
