// Quick save states over about 100 MiB of guest memory: the main thread's
// stall from a save's request until the frame loop is free of it again (the
// request and every tick it touches; goals: 60 ms or less, and the first
// save's within 1.5 times a later one's), as held_ms the part of it for which
// the game's threads are held, and as ready_ms the time from the request to
// the copy's end; the whole save with its file written; and a load (goal:
// 0.4 s or less). Run in this order: the first save maps its buffers afresh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "hle/hle.h"
#include "runtime/runtime.h"
#include "runtime/state_internal.h"
#include "settings/settings.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kHeap = 0x08000000;
constexpr uint32_t kHeapSize = 90u << 20;  // with the fixed ranges: about 100 MiB

struct Fixture {
  bool ok = false;
  std::string dir;  // the saves' folder, removed at exit: each holds a state of tens of MiB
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
    dir = qmtest::make_program_temp_dir("state_bench");
    if (dir.empty()) return;
    LoadSettings((dir + "/user/qm/settings.ini").c_str());
    ok = true;
  }
  // The folder goes after this: no save may still be writing into it.
  ~Fixture() {
    if (!dir.empty()) state_wait_writer();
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

// The main thread's part of a save, as a frame loop sees it: the request,
// then one tick a millisecond until the save is collected. Only the calls
// count; the file is written outside the timing.
void save_stall(benchmark::State& state) {
  if (!fixture().ok) {
    state.SkipWithError("no guest memory");
    return;
  }
  double held_ms = 0, ready_ms = 0, ticks = 0;
  for (auto _ : state) {
    const int64_t asked = native_now_ns();
    state_quick_save();
    int64_t blocked = native_now_ns() - asked;
    while (state_save_pending()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int64_t from = native_now_ns();
      state_tick();
      blocked += native_now_ns() - from;
      ticks++;
    }
    ready_ms += double(native_now_ns() - asked) / 1e6;
    held_ms += double(state_last_save_hold_ns()) / 1e6;
    state.SetIterationTime(double(blocked) / 1e9);
    state_wait_writer();
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["held_ms"] = benchmark::Counter(held_ms, avg);
  state.counters["ready_ms"] = benchmark::Counter(ready_ms, avg);
  state.counters["ticks"] = benchmark::Counter(ticks, avg);
  if (!status_is("Saved")) state.SkipWithError("the save failed");
}
// The first save of a process maps its buffer afresh; later ones reuse it.
void BM_QuickSaveStallFirst(benchmark::State& state) { save_stall(state); }
BENCHMARK(BM_QuickSaveStallFirst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
void BM_QuickSaveStall(benchmark::State& state) { save_stall(state); }
BENCHMARK(BM_QuickSaveStall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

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
