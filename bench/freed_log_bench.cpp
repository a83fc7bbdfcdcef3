// The log of guest memory the kernel freed, fed as ControlMemory's free feeds
// it (the log told, then the memory zeroed), with no picture of the GPU on
// its way (the software renderer):
//  - BM_FreesWithNothingPending/N: N one-byte frees at distinct addresses,
//    every other byte of a region of the linear heap; counters rss_growth_mb
//    (the process's resident memory after against before, the region's pages
//    committed beforehand) and ns_per_free.
//  - BM_StoreAfterManyFrees: a 1 MiB picture stored with
//    pica_store_unless_freed over the first MiB of those frees, after one
//    more free far away. Argument 0: the picture's mark was taken before the
//    many frees (their bytes must keep their zeros); 1: after them (only the
//    far free is newer than the picture). Counter stored: what the store
//    wrote, 0 nothing, 1 the parts not freed since the mark, 2 the whole
//    range.
//
// The log lives as long as the process and cannot be emptied, so each
// frees run (one iteration) takes a fresh region further up the heap, and
// its growth adds to what earlier runs left; the stores follow the first
// run's frees (made here if no frees run came first).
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
  uint64_t mark_before = 0;  // before any free of this process
  uint32_t next_region = kHeap;
  bool freed = false;  // a frees run has been made
  Log() {
    if (native_reserve_guest_memory() != 0) return;
    setenv("ZUM_RENDERER", "sw", 1);
    pica_vk_start_renderer();
    // The pages' write table is made at its first use: before any count.
    native_mark_pages_written(kHeap, kHeapEnd);
    mark_before = pica_freed_mark();
    ok = pica_vk_state.load() == 0;
  }
};

Log& log_state() {
  static Log log;
  return log;
}

// n one-byte frees from the next free region on; the seconds they took, or
// -1 when the heap has no room left for them.
double free_bytes(int64_t n) {
  Log& log = log_state();
  const uint64_t bytes = (uint64_t(n) * 2 + 0xFFFFF) & ~uint64_t(0xFFFFF);
  if (log.next_region + bytes > kHeapEnd) return -1;
  const uint32_t base = log.next_region;
  log.next_region += uint32_t(bytes);
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t a = base + uint32_t(i) * 2;
    pica_memory_freed(a, a + 1);
    native_zero_guest(a, 1);
  }
  log.freed = true;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FreesWithNothingPending(benchmark::State& state) {
  Log& log = log_state();
  if (!log.ok) return state.SkipWithError("no guest memory or no software renderer");
  const int64_t n = state.range(0);
  double growth = 0, seconds = 0;
  for (auto _ : state) {
    // The region's pages committed first: only the log's growth is counted.
    memset(guest_ptr(log.next_region), 0xA5, size_t(n) * 2);
    const double before = resident_mb();
    seconds = free_bytes(n);
    if (seconds < 0) return state.SkipWithError("no heap left for another run");
    growth = resident_mb() - before;
    state.SetIterationTime(seconds);
  }
  state.counters["rss_growth_mb"] = growth;
  state.counters["ns_per_free"] = seconds * 1e9 / double(n);
}
BENCHMARK(BM_FreesWithNothingPending)
    ->Arg(kDefaultFrees)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct Marks {
  uint64_t before = 0, after = 0;
};

// The many frees (unless a run made them), a mark, then the far free.
const Marks& marks() {
  static const Marks m = [] {
    Log& log = log_state();
    if (!log.freed) free_bytes(kDefaultFrees);
    Marks made{log.mark_before, pica_freed_mark()};
    pica_memory_freed(kFarPage, kFarPage + 0x1000);
    native_zero_guest(kFarPage, 0x1000);
    return made;
  }();
  return m;
}

void BM_StoreAfterManyFrees(benchmark::State& state) {
  if (!log_state().ok) return state.SkipWithError("no guest memory or no software renderer");
  const Marks& m = marks();
  const uint64_t mark = state.range(0) ? m.after : m.before;
  const std::vector<uint8_t> picture(kStoreBytes, 0x3C);
  PicaStored stored = PICA_STORED_NONE;
  for (auto _ : state) {
    stored = pica_store_unless_freed(kHeap, kHeap + kStoreBytes, mark, [&](uint8_t* out) {
      memcpy(out, picture.data(), kStoreBytes);
    });
    benchmark::ClobberMemory();
  }
  state.counters["stored"] = stored == PICA_STORED_WHOLE ? 2 : stored == PICA_STORED_PART ? 1 : 0;
}
BENCHMARK(BM_StoreAfterManyFrees)
    ->ArgName("marked_after_frees")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
