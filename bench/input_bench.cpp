// The per-tick HID update (the event signal left out): time, and no allocation.
#include <SDL2/SDL_keycode.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "hle/ipc.h"
#include "runtime/runtime.h"
#include "video/input_internal.h"

extern "C" void* __libc_malloc(size_t size);

namespace {
std::atomic<long> g_mallocs{0};
}  // namespace

// Every allocation of the program passes here, operator new's included.
extern "C" void* malloc(size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

void BM_InputUpdateHid(benchmark::State& state) {
  native_reserve_guest_memory();
  static KernelObject block{}, event{};
  block.kind = KOBJ_SHMEM;
  block.address = 0x1000'0000;
  event.kind = KOBJ_EVENT;
  input_set_hid_memory(&block, &event);
  input_calls.signal_event = [](KernelObject*) {};
  input_key_event(SDLK_f, 1);
  input_key_event(SDLK_LSHIFT, 1);
  input_pad_button_event(14, 1);
  input_set_circle_pad(23000, -12000);
  input_set_right_stick(20000, 0);
  input_touch(1, 100, 120);
  input_update_hid();  // switches read, first use done

  long before = g_mallocs.load();
  for (auto _ : state) {
    input_update_hid();
    benchmark::ClobberMemory();
  }
  long allocations = g_mallocs.load() - before;
  state.counters["allocations"] = double(allocations);
  if (allocations) state.SkipWithError("input_update_hid allocated");
}
BENCHMARK(BM_InputUpdateHid);

}  // namespace
