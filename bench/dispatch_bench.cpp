// Dispatch through a chain of trivial ARM host functions: the run loop's
// per-call cost (lookup, hook-mask test, counter state, call, exit test).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "hle/hle.h"
#include "runtime/module_internal.h"
#include "runtime/runtime.h"

namespace {

bool load_chain() {
  static int loaded = -1;
  if (loaded < 0) {
    loaded = native_reserve_guest_memory() == 0 &&
             native_load_module(QM_BUILD_DIR "/test_modules/qmmod_chain.so") == 0;
    // No kernel here: nothing to stop, preempt or yield to.
    run_loop_calls.stop_requested = [] { return 0; };
    run_loop_calls.take_preempt_request = [] { return 0; };
    run_loop_calls.yield = [] {};
    run_loop_calls.add_dispatch_depth = [](int) {};
  }
  return loaded == 1;
}

void BM_DispatchArmChain(benchmark::State& state) {
  if (!load_chain()) {
    state.SkipWithError("cannot load the chain module");
    return;
  }
  const uint32_t rounds = uint32_t(state.range(0));
  GuestThread t{};
  for (auto _ : state) {
    native_init_guest_cpu(&t, 0x00100000);
    t.cpu.r[14] = GUEST_RETURN;
    t.cpu.r[0] = rounds;
    native_run_guest(&t);
    benchmark::DoNotOptimize(t.cpu.r[15]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * rounds * 64);
}
BENCHMARK(BM_DispatchArmChain)->Arg(1)->Arg(1000);

// The same with a hook registered at an address that shares the chain's
// mask bits, so every dispatch scans the hook list and finds nothing.
void BM_DispatchArmChainMaskCollision(benchmark::State& state) {
  if (!load_chain()) {
    state.SkipWithError("cannot load the chain module");
    return;
  }
  static bool hooked = false;
  if (!hooked) {
    for (uint32_t i = 0; i < 64; ++i) native_add_hook(0x00200000 + 4 * i, [](GuestThread*) {});
    hooked = true;
  }
  GuestThread t{};
  for (auto _ : state) {
    native_init_guest_cpu(&t, 0x00100000);
    t.cpu.r[14] = GUEST_RETURN;
    t.cpu.r[0] = 1000;
    native_run_guest(&t);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000 * 64);
}
BENCHMARK(BM_DispatchArmChainMaskCollision);

}  // namespace
