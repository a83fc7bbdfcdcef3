// Quick save states over about 100 MiB of guest memory: the main thread's
// stall while a save collects (goal: 60 ms or less) and, as held_ms, the part
// of it for which the game's threads are held (goal: the first save's within
// 1.5 times a later one's), the whole save with its file written, and a load
// (goal: 0.4 s or less). Run in this order: the first save maps its buffers
// afresh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "hle/hle.h"
#include "runtime/runtime.h"
#include "runtime/state_internal.h"
#include "settings/settings.h"

namespace {

constexpr uint32_t kHeap = 0x08000000;
constexpr uint32_t kHeapSize = 90u << 20;  // with the fixed ranges: about 100 MiB

struct Fixture {
  bool ok = false;
  std::string dir;  // the saves' folder, removed at the end: each holds a state of tens of MiB
  Fixture() {
    if (native_reserve_guest_memory() != 0) return;
    kernel_init();
    kernel_add_region(kHeap, kHeapSize, 3, 5);
    // Game-like contents: runs of zeros, repeated records and noise.
    uint32_t x = 12345;
    for (uint32_t off = 0; off < kHeapSize; off += 4) {
      x = x * 1103515245u + 12345u;
      uint32_t v = (off >> 12) % 4 == 0 ? 0 : (off >> 12) % 4 == 1 ? (off & 0xFFF) : x;
      memcpy(guest_ptr(kHeap + off), &v, 4);
    }
    char tmpl[] = "/tmp/qm_state_benchXXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    LoadSettings((dir + "/user/qm/settings.ini").c_str());
    ok = true;
  }
  ~Fixture() {
    if (dir.empty()) return;
    state_wait_writer();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool status_is(const char* want) {
  char text[160];
  return state_take_status(text) && strcmp(text, want) == 0;
}

// The main thread's part of a save; the file is written outside the timing.
void save_stall(benchmark::State& state) {
  if (!fixture().ok) {
    state.SkipWithError("no guest memory");
    return;
  }
  double held_ms = 0;
  for (auto _ : state) {
    state_quick_save();
    state.PauseTiming();
    held_ms += double(state_last_save_hold_ns()) / 1e6;
    state_wait_writer();
    state.ResumeTiming();
  }
  state.counters["held_ms"] = benchmark::Counter(held_ms, benchmark::Counter::kAvgIterations);
  if (!status_is("Saved")) state.SkipWithError("the save failed");
}
// The first save of a process maps its buffer afresh; later ones reuse it.
void BM_QuickSaveStallFirst(benchmark::State& state) { save_stall(state); }
BENCHMARK(BM_QuickSaveStallFirst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
void BM_QuickSaveStall(benchmark::State& state) { save_stall(state); }
BENCHMARK(BM_QuickSaveStall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_QuickSaveWritten(benchmark::State& state) {
  if (!fixture().ok) {
    state.SkipWithError("no guest memory");
    return;
  }
  for (auto _ : state) {
    state_quick_save();
    state_wait_writer();
  }
  if (!status_is("Saved")) state.SkipWithError("the save failed");
}
BENCHMARK(BM_QuickSaveWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_QuickLoad(benchmark::State& state) {
  if (!fixture().ok) {
    state.SkipWithError("no guest memory");
    return;
  }
  state_quick_save();
  state_wait_writer();
  for (auto _ : state) state_quick_load();
  if (!status_is("Loaded")) state.SkipWithError("the load failed");
}
BENCHMARK(BM_QuickLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
