// Fill rate of the software rasteriser: the corpus's whole textured,
// depth-tested 240 x 400 screen drawn from its command list, with 1 and 2
// workers (fragments per second counted from the covered-pixel total), and
// the set-up of many small triangles.
#include <benchmark/benchmark.h>

#include <cstring>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"
#include "tools/mkscenes/pica_scene.h"

namespace {

const PicaScene& textured_screen() {
  static const PicaScene scene = [] {
    for (PicaScene& s : pica_scene_corpus()) {
      if (s.name == "textured_screen") return s;
    }
    abort();
  }();
  return scene;
}

void load(const PicaScene& scene) {
  pica_reset_for_tests();
  for (const PicaSceneFill& f : scene.fills) {
    for (uint32_t i = 0; i + 4 <= f.size; i += 4) memcpy(guest_ptr(f.address + i), &f.value, 4);
  }
  for (const PicaSceneBlock& b : scene.memory) {
    memcpy(guest_ptr(b.address), b.bytes.data(), b.bytes.size());
  }
  memcpy(guest_ptr(scene.list_address), scene.list.data(), scene.list.size() * 4);
}

// One picture per iteration; the depth test is "less or equal", so every
// picture draws every fragment again.
void BM_TexturedScreen(benchmark::State& state) {
  if (native_reserve_guest_memory() != 0) {
    state.SkipWithError("no guest memory");
    return;
  }
  const PicaScene& scene = textured_screen();
  load(scene);
  pica_pool_set_workers_for_tests(int(state.range(0)));
  const uint64_t before = pica_sw_stats.px_covered.load();
  for (auto _ : state) {
    pica_run_list(reinterpret_cast<const uint32_t*>(guest_ptr(scene.list_address)),
                  scene.list_address, uint32_t(scene.list.size() * 4));
  }
  const uint64_t fragments = pica_sw_stats.px_covered.load() - before;
  state.SetItemsProcessed(int64_t(fragments));
  state.counters["fragments/s per worker"] =
      benchmark::Counter(double(fragments) / double(state.range(0)), benchmark::Counter::kIsRate);
  state.counters["pictures/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  pica_pool_set_workers_for_tests(1);
}
BENCHMARK(BM_TexturedScreen)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Set-up alone: small triangles, one in ten crossing the side planes.
void BM_SetUpTriangles(benchmark::State& state) {
  pica_reset_for_tests();
  PicaRegisterFile[0x041] = pica_scene_f24(120);
  PicaRegisterFile[0x043] = pica_scene_f24(200);
  PicaRegisterFile[0x04D] = pica_scene_f24(-1);
  PicaVertexOut v[3] = {};
  for (auto _ : state) {
    pica_sw_queue.count.store(0);
    for (int i = 0; i < 1000; ++i) {
      const float x = float(i % 100) / 50 - 1, shift = i % 10 == 0 ? 0.5f : 0.01f;
      v[0].pos[0] = x, v[0].pos[1] = 0.2f, v[0].pos[3] = 1;
      v[1].pos[0] = x + shift + 1.0f * (i % 10 == 0), v[1].pos[1] = 0.2f, v[1].pos[3] = 1;
      v[2].pos[0] = x, v[2].pos[1] = 0.23f, v[2].pos[3] = 1;
      pica_sw_setup_triangle(&v[0], &v[1], &v[2]);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SetUpTriangles);

}  // namespace
