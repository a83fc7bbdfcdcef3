// gsp::Gpu FlushDataCache (command 0x08) as a game calls it, through the
// service, with the software renderer and no GX thread: what pictures are
// pending is published by hand, as a renderer would after an entry.
//
//   BM_FlushDataCache/size:S/pending:P  flushes of S bytes (0x800, 0x10000),
//   each the next S bytes of a 1 MiB buffer in the linear heap, wrapping at
//   its end (512 and 16 distinct ranges). P: 0 nothing pending anywhere;
//   1 a 1 MiB picture pending in VRAM, far from the buffer; 2 a picture
//   pending over the whole buffer, made before the flushes (the case whose
//   writes a picture may have to keep). The pending set stays as published
//   for the whole run. Time: ns per call. Counter log_spans: what the game
//   log holds after the run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "gpu/gpu.h"
#include "hle/ipc.h"
#include "render/pica_guest_pictures.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kBuffer = 0x14100000, kBufferBytes = 0x100000;
constexpr uint32_t kFar = 0x1F000000;

bool software_renderer() {
  static const bool ok = [] {
    if (native_reserve_guest_memory() != 0) return false;
    setenv("ZUM_RENDERER", "sw", 1);
    pica_vk_start_renderer();
    // The pages' write table is made at its first use: before any count.
    native_mark_pages_written(kBuffer, kBuffer + kBufferBytes);
    return pica_vk_state.load() == 0;
  }();
  return ok;
}

void flush_data_cache(uint32_t address, uint32_t size) {
  uint32_t cmd[64] = {0x00080082, address, size, 0, 0};
  gsp_gpu_service(nullptr, cmd, nullptr);
}

void BM_FlushDataCache(benchmark::State& state) {
  if (!software_renderer()) return state.SkipWithError("no guest memory or no software renderer");
  const uint32_t size = uint32_t(state.range(0));
  const int64_t pending = state.range(1);
  std::vector<PicaPendingPicture> pictures;
  const uint64_t mark = pica_game_log_mark();
  if (pending == 1) pictures.push_back({kFar, kFar + kBufferBytes, mark});
  if (pending == 2) pictures.push_back({kBuffer, kBuffer + kBufferBytes, mark});
  pica_pending_publish(pictures);
  uint32_t at = 0;
  for (auto _ : state) {
    flush_data_cache(kBuffer + at, size);
    at = (at + size) % kBufferBytes;
  }
  state.counters["log_spans"] = double(pica_game_log_spans());
  pica_pending_publish({});
}
BENCHMARK(BM_FlushDataCache)
    ->ArgNames({"size", "pending"})
    ->ArgsProduct({{0x800, 0x10000}, {0, 1, 2}})
    ->Unit(benchmark::kNanosecond);

}  // namespace
