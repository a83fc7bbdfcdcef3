// svc round trip without contention, and the run token's hand-over between
// two threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "hle/kernel_internal.h"
#include "runtime/runtime.h"

namespace {

GuestThread* setup_thread(int priority) {
  native_reserve_guest_memory();
  kernel_init();
  kernel_lock();
  GuestThread* t = kernel_thread_new();
  kernel_unlock();
  t->priority = priority;
  guest_cpu(t)->tpidruro = kernel_tls_address(t->slot);
  return t;
}

// svc_enter of GetSystemTick: dispatch, then the token check after the svc.
void BM_SvcRoundTrip(benchmark::State& state) {
  static GuestThread* t = setup_thread(30);
  kernel_set_current_thread(t);
  kernel_lock();
  g_kernel.holder.store(nullptr);
  kernel_wait_token(t);
  kernel_unlock();
  for (auto _ : state) {
    svc_enter(t, 0x28, 0x00100000);
    benchmark::DoNotOptimize(guest_cpu(t)->r[0]);
  }
  kernel_set_current_thread(nullptr);
}
BENCHMARK(BM_SvcRoundTrip);

// The holder gives the token up; the time until the waiting thread holds it.
void BM_TokenHandOver(benchmark::State& state) {
  static GuestThread* a = setup_thread(50);
  static GuestThread* b = setup_thread(50);
  kernel_set_current_thread(a);
  kernel_lock();
  g_kernel.holder.store(nullptr);
  kernel_wait_token(a);
  kernel_unlock();
  std::atomic<int64_t> stamp{0}, latency{0};
  std::atomic<int> got{0}, done{0};
  std::thread helper([&] {
    kernel_set_current_thread(b);
    for (;;) {
      kernel_reacquire_token();
      if (done.load()) {
        kernel_release_token_for("bench");
        return;
      }
      latency.store(native_now_ns() - stamp.load());
      got.store(1);
      kernel_release_token_for("bench");
      // Wait until the sample is taken: taking the token straight back would
      // race the holder and stretch the sample by a whole round.
      while (got.load() && !done.load()) std::this_thread::yield();
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    // Hand over once b waits for the token (watching for it, or asleep).
    while (!b->token_wanted.load()) std::this_thread::yield();
    got.store(0);
    stamp.store(native_now_ns());
    kernel_release_token_for("bench");
    while (!got.load()) {
    }
    kernel_reacquire_token();
    double s = double(latency.load()) / 1e9;
    got.store(0);
    samples.push_back(s);
    state.SetIterationTime(s);
  }
  done.store(1);
  kernel_release_token_for("bench");
  helper.join();
  kernel_set_current_thread(nullptr);
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2] * 1e6;
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e6;
  }
}
BENCHMARK(BM_TokenHandOver)->UseManualTime()->Iterations(20000);

}  // namespace
