// The log of guest memory the kernel freed, fed as ControlMemory's free feeds
// it (the log told, then the memory zeroed), with the software renderer:
//  - BM_FreesWithNothingPending/N: N one-byte frees at distinct addresses,
//    every other byte of a region of the linear heap, with no picture of the
//    GPU on its way; counters rss_growth_mb (the process's resident memory
//    after against before, the region's pages committed beforehand),
//    ns_per_free and log_spans (what the log holds after them).
//  - BM_StoreAfterManyFrees: a 1 MiB picture stored with
//    pica_store_picture after one more free far away. Argument 0: the
//    picture was on its way over the first MiB of a region before 512 Ki
//    one-byte frees there (their bytes must keep their zeros: the store
//    walks them); 1: the many frees came with nothing pending and the
//    picture was made after them. Counters stored (0 nothing, 1 the parts
//    not freed since the picture, 2 the whole range) and log_spans.
//  - BM_PublishWithManySpans: a renderer's publication of what is pending
//    when the log keeps many spans. pictures: 1 or 8 pending 1 MiB pictures
//    side by side; freed_under: under how many of them (the last listed)
//    512 Ki one-byte frees, every other byte, made the log keep a span
//    each (512 Ki or 4 Mi spans). after_a_free: 0 the same set published
//    again and again; 1 each publication follows one new one-byte free
//    inside the last picture (only the publication is timed). Counter
//    log_spans.
//
// Each frees run takes a fresh region further up the heap.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/pica_guest_pictures.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kHeap = 0x14000000, kHeapEnd = 0x1B000000;
constexpr uint32_t kFarPage = 0x1B800000;
constexpr uint32_t kStoreBytes = 0x100000;
constexpr int64_t kDefaultFrees = 2000000;

double resident_mb() {
  long size = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Log {
  bool ok = false;
  uint32_t next_region = kHeap;
  Log() {
    if (native_reserve_guest_memory() != 0) return;
    setenv("ZUM_RENDERER", "sw", 1);
    pica_vk_start_renderer();
    // The pages' write table is made at its first use: before any count.
    native_mark_pages_written(kHeap, kHeapEnd);
    ok = pica_vk_state.load() == 0;
  }
};

Log& log_state() {
  static Log log;
  return log;
}

// The next free region of n * 2 bytes (whole MiBs), or 0 when the heap has
// no room left.
uint32_t take_region(int64_t n) {
  Log& log = log_state();
  const uint64_t bytes = (uint64_t(n) * 2 + 0xFFFFF) & ~uint64_t(0xFFFFF);
  if (log.next_region + bytes > kHeapEnd) return 0;
  const uint32_t base = log.next_region;
  log.next_region += uint32_t(bytes);
  return base;
}

// n one-byte frees, every other byte from base on; the seconds they took.
double free_bytes(uint32_t base, int64_t n) {
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t a = base + uint32_t(i) * 2;
    pica_memory_freed(a, a + 1);
    native_zero_guest(a, 1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FreesWithNothingPending(benchmark::State& state) {
  Log& log = log_state();
  if (!log.ok) return state.SkipWithError("no guest memory or no software renderer");
  const int64_t n = state.range(0);
  double growth = 0, seconds = 0;
  // Nothing is on its way to guest memory, as the renderer tells after an
  // entry.
  pica_vk_write_back_all();
  for (auto _ : state) {
    const uint32_t base = take_region(n);
    if (!base) return state.SkipWithError("no heap left for another run");
    // The region's pages committed first: only the log's growth is counted.
    memset(guest_ptr(base), 0xA5, size_t(n) * 2);
    const double before = resident_mb();
    seconds = free_bytes(base, n);
    growth = resident_mb() - before;
    state.SetIterationTime(seconds);
  }
  state.counters["rss_growth_mb"] = growth;
  state.counters["ns_per_free"] = seconds * 1e9 / double(n);
  state.counters["log_spans"] = double(pica_game_log_spans());
}
BENCHMARK(BM_FreesWithNothingPending)
    ->Arg(kDefaultFrees)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_StoreAfterManyFrees(benchmark::State& state) {
  if (!log_state().ok) return state.SkipWithError("no guest memory or no software renderer");
  constexpr int64_t kFrees = kStoreBytes / 2;
  const uint32_t base = take_region(kFrees);
  if (!base) return state.SkipWithError("no heap left");
  const bool before_frees = state.range(0) == 0;
  uint64_t mark = 0;
  if (before_frees) {
    mark = pica_game_log_mark();
    pica_pending_publish({{base, base + kStoreBytes, mark}});
    free_bytes(base, kFrees);
  } else {
    pica_pending_publish({});
    free_bytes(base, kFrees);
    mark = pica_game_log_mark();
    pica_pending_publish({{base, base + kStoreBytes, mark}});
  }
  pica_memory_freed(kFarPage, kFarPage + 0x1000);
  native_zero_guest(kFarPage, 0x1000);
  const std::vector<uint8_t> picture(kStoreBytes, 0x3C);
  PicaStored stored = PICA_STORED_NONE;
  for (auto _ : state) {
    stored = pica_store_picture(base, base + kStoreBytes, mark, [&](uint8_t* out) {
      memcpy(out, picture.data(), kStoreBytes);
    });
    benchmark::ClobberMemory();
  }
  state.counters["stored"] = stored == PICA_STORED_WHOLE ? 2 : stored == PICA_STORED_PART ? 1 : 0;
  state.counters["log_spans"] = double(pica_game_log_spans());
  pica_pending_publish({});
}
BENCHMARK(BM_StoreAfterManyFrees)
    ->ArgName("made_after_the_frees")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

void BM_PublishWithManySpans(benchmark::State& state) {
  if (!log_state().ok) return state.SkipWithError("no guest memory or no software renderer");
  constexpr int64_t kFrees = kStoreBytes / 2;
  constexpr int kMost = 8;
  // One region for every run: each ends with nothing pending, which empties
  // the log.
  static const uint32_t base = take_region(kMost * kFrees);
  if (!base) return state.SkipWithError("no heap left");
  const int count = int(state.range(0)), freed_under = int(state.range(1));
  const bool after_a_free = state.range(2) != 0;
  const uint64_t mark = pica_game_log_mark();
  // Picture i covers the i-th MiB; the last ones listed are those freed under.
  std::vector<PicaPendingPicture> pending;
  for (int i = kMost - count; i < kMost; ++i) {
    const uint32_t at = base + uint32_t(i) * kStoreBytes;
    pending.push_back({at, at + kStoreBytes, mark});
  }
  pica_pending_publish(pending);
  for (int i = kMost - freed_under; i < kMost; ++i)
    free_bytes(base + uint32_t(i) * kStoreBytes, kFrees);
  const uint32_t last = base + uint32_t(kMost - 1) * kStoreBytes;
  uint32_t odd = last + 1;
  for (auto _ : state) {
    if (after_a_free) {
      pica_memory_freed(odd, odd + 1);
      native_zero_guest(odd, 1);
      odd = odd + 2 < last + kStoreBytes ? odd + 2 : last + 1;
    }
    const auto start = std::chrono::steady_clock::now();
    pica_pending_publish(pending);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["log_spans"] = double(pica_game_log_spans());
  pica_pending_publish({});
}
BENCHMARK(BM_PublishWithManySpans)
    ->ArgNames({"pictures", "freed_under", "after_a_free"})
    ->Args({1, 1, 0})
    ->Args({8, 1, 0})
    ->Args({8, 8, 0})
    ->Args({1, 1, 1})
    ->Args({8, 1, 1})
    ->Args({8, 8, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
