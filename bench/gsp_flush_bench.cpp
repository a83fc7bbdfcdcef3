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
//   BM_FlushesAroundAFramesTarget: 20000 frames, each a 64 KiB target made
//   and published, a flush from just before it to past its end (the end
//   moving on by 16 bytes a frame), the picture stored (its range
//   unchanged) and nothing left pending. Counters log_spans (what the log
//   keeps after the last frame) and last_flush_us (one more such flush with
//   the last frame's target pending, timed alone).
//   BM_SmallFlushesUnderAPicture: 200000 flushes of 32 bytes, one after the
//   other through a 1 MiB buffer and round again, under a picture pending
//   over it. Counters log_spans, log_since_us (one look at the whole
//   buffer) and whole_flush_us (one flush of the whole buffer after them).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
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

double micros_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_FlushesAroundAFramesTarget(benchmark::State& state) {
  if (!software_renderer()) return state.SkipWithError("no guest memory or no software renderer");
  constexpr uint32_t kTarget = kBuffer + 0x1000, kTargetEnd = kTarget + 0x10000;
  pica_pending_publish({});
  // Nothing writes the target: the flushes change none of its bytes.
  const std::vector<uint8_t> base(guest_ptr(kTarget), guest_ptr(kTargetEnd));
  uint32_t frame = 0;
  for (auto _ : state) {
    const uint64_t mark = pica_game_log_mark();
    pica_pending_publish({{kTarget, kTargetEnd, mark}});
    flush_data_cache(kTarget - 0x100, 0x10100 + 16 * (++frame % 0x8000));
    pica_store_picture(kTarget, kTargetEnd, mark, [](uint8_t*) {}, base.data());
    pica_pending_publish({});
  }
  state.counters["log_spans"] = double(pica_game_log_spans());
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{kTarget, kTargetEnd, mark}});
  state.counters["last_flush_us"] =
      micros_of([&] { flush_data_cache(kTarget - 0x100, 0x10100 + 16 * (++frame % 0x8000)); });
  pica_pending_publish({});
}
BENCHMARK(BM_FlushesAroundAFramesTarget)->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_SmallFlushesUnderAPicture(benchmark::State& state) {
  if (!software_renderer()) return state.SkipWithError("no guest memory or no software renderer");
  pica_pending_publish({});
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{kBuffer, kBuffer + kBufferBytes, mark}});
  uint32_t at = 0;
  for (auto _ : state) {
    flush_data_cache(kBuffer + at, 32);
    at = (at + 32) % kBufferBytes;
  }
  state.counters["log_spans"] = double(pica_game_log_spans());
  state.counters["log_since_us"] =
      micros_of([&] { pica_game_log_since(kBuffer, kBuffer + kBufferBytes, mark); });
  state.counters["whole_flush_us"] = micros_of([&] { flush_data_cache(kBuffer, kBufferBytes); });
  pica_pending_publish({});
}
BENCHMARK(BM_SmallFlushesUnderAPicture)->Iterations(200000)->Unit(benchmark::kNanosecond);

}  // namespace
