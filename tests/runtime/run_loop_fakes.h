// Scripted kernel, interpreter and trap handler for run-loop tests.
#pragma once

#include <xmmintrin.h>

#include <functional>
#include <vector>

#include "tests/runtime/module_test_support.h"

// Lets a test drive native_run_guest with scripted answers and then read back what the loop
// called. The lambdas from fake_calls capture nothing, so script and records both live in the one
// global g_fakes. SetUp renews it and installs the fakes in run_loop_calls. A test then fills in
// its script and calls start before run. TearDown puts the default calls back.
struct SvcCall {
  uint32_t num, addr;
  uint64_t executed;
  uint32_t mxcsr;
};

struct RunLoopFakes {
  int depth = 0;
  std::vector<int> depth_calls;
  int preempt_requests = 0;  // answered yes this many times
  int stop_requested = 0;
  int yields = 0;
  std::vector<uint32_t> yield_mxcsr;
  std::vector<uint64_t> yield_executed;
  std::vector<SvcCall> svcs;
  std::function<void(GuestThread*)> on_yield;
  std::function<int(GuestThread*)> step = [](GuestThread*) { return -1; };
  std::function<int(GuestThread*)> step_arm = [](GuestThread*) { return -1; };
  std::function<int(GuestThread*)> trap = [](GuestThread*) { return -1; };
  GuestThread* current = nullptr;
  double now = 0;  // seconds, the function-entry counter's clock
};

inline RunLoopFakes g_fakes;

// MXCSR without its sticky exception flags.
inline uint32_t mode_bits() { return _mm_getcsr() & ~0x3Fu; }

inline RunLoopCalls fake_calls() {
  RunLoopCalls c;
  c.stop_requested = [] { return g_fakes.stop_requested; };
  // With preempt_requests at 2, the first two calls return 1 and later ones 0.
  c.take_preempt_request = [] {
    if (g_fakes.preempt_requests <= 0) return 0;
    --g_fakes.preempt_requests;
    return 1;
  };
  c.yield = [] {
    ++g_fakes.yields;
    g_fakes.yield_mxcsr.push_back(mode_bits());
    // Records 0 when no thread is set, which keeps the three yield records the same length.
    g_fakes.yield_executed.push_back(g_fakes.current ? g_fakes.current->cpu.executed : 0);
    if (g_fakes.on_yield) g_fakes.on_yield(g_fakes.current);
  };
  c.add_dispatch_depth = [](int d) {
    g_fakes.depth += d;
    g_fakes.depth_calls.push_back(d);
  };
  c.svc_enter = [](GuestThread* t, uint32_t num, uint32_t addr) {
    // Copies the count and rounding mode as they stand at the call, since both can change
    // afterwards.
    g_fakes.svcs.push_back({num, addr, t->cpu.executed, mode_bits()});
  };
  c.interp_step = [](GuestThread* t) { return g_fakes.step(t); };
  c.interp_step_arm = [](GuestThread* t) { return g_fakes.step_arm(t); };
  c.guest_call_trap = [](GuestThread* t) { return g_fakes.trap(t); };
  c.now_seconds = [] { return g_fakes.now; };
  return c;
}

class RunLoopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    g_fakes = RunLoopFakes{};
    // Must follow the reset above, which clears current to null.
    g_fakes.current = &t;
    run_loop_calls = fake_calls();
    native_hooks_reset();
    unsetenv("QM_NATIVE_ENTRIES_OUT");
    // The whole register, sticky flags included, unlike host_mxcsr.
    original_mxcsr = _mm_getcsr();
  }
  void TearDown() override {
    run_loop_calls = run_loop_default_calls();
    _mm_setcsr(original_mxcsr);
  }
  void load(const char* name) { ASSERT_EQ(load_quietly(test_module(name)), 0); }
  // A thread at entry that returns to the host when its code returns.
  void start(uint32_t entry) {
    native_init_guest_cpu(&t, entry);
    t.cpu.r[14] = GUEST_RETURN;
  }
  void run() {
    host_mxcsr = mode_bits();
    native_run_guest(&t);
    // Zero only if the loop's depth changes cancel out, such as +1 and then -1.
    EXPECT_EQ(g_fakes.depth, 0);
    EXPECT_EQ(mode_bits(), host_mxcsr);
  }

  GuestThread t{};
  uint32_t host_mxcsr = 0;
  uint32_t original_mxcsr = 0;
};
