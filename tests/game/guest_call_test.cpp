// The guest-call trap at the frame limiter, with a guest program run on the
// interpreter by the real run loop.
#include <cstdio>

#include "tests/game/game_test_util.h"
#include "tests/runtime/module_test_support.h"

namespace {

using namespace gametest;

constexpr uint32_t kEntry = 0x00100000, kStackTop = 0x00800000, kOut = 0x00610000;
constexpr uint32_t kLimiter = 0x156450;
constexpr uint32_t kTrapWord = 0xE7F000F0;
constexpr uint32_t kLimiterFirst = 0xE92D4070;  // push {r4, r5, r6, lr}

// The CPU part as the trap found it and as it left it.
struct TrapSeen {
  int calls = 0;
  GuestCpu before{}, after{};
  int result = 0;
} g_seen;

int watched_trap(GuestThread* t) {
  ++g_seen.calls;
  g_seen.before = t->cpu;
  g_seen.result = qm_guest_call_trap(t);
  g_seen.after = t->cpu;
  return g_seen.result;
}

RunLoopCalls quiet_kernel() {
  RunLoopCalls c = run_loop_default_calls();
  c.stop_requested = [] { return 0; };
  c.take_preempt_request = [] { return 0; };
  c.yield = [] {};
  c.add_dispatch_depth = [](int) {};
  c.svc_enter = [](GuestThread*, uint32_t, uint32_t) { ADD_FAILURE() << "no svc expected"; };
  c.guest_call_trap = watched_trap;
  return c;
}

bool same_cpu(const GuestCpu& a, const GuestCpu& b) { return memcmp(&a, &b, sizeof a) == 0; }

class GuestCall : public GameTest {
 protected:
  static void SetUpTestSuite() {
    GameTest::SetUpTestSuite();
    ASSERT_EQ(load_quietly(test_module("qmmod_empty")), 0);
  }
  void SetUp() override {
    GameTest::SetUp();
    g_seen = TrapSeen{};
    run_loop_calls = quiet_kernel();
    FILE* f = fopen(QM_GUEST_DIR "/guest_limiter_calls.bin", "rb");
    ASSERT_NE(f, nullptr);
    const size_t n = fread(native_guest_base + kEntry, 1, 0x10000, f);
    fclose(f);
    ASSERT_GT(n, 0u);
    memset(native_guest_base + kOut, 0, 0x100);
    // The frame limiter: its first instruction, then r0 + 1 and the return.
    put(kLimiter, kLimiterFirst);
    put(kLimiter + 4, 0xE2800001);  // add r0, r0, #1
    put(kLimiter + 8, 0xE8BD8070);  // pop {r4, r5, r6, pc}
  }
  void TearDown() override {
    run_loop_calls = run_loop_default_calls();
    GameTest::TearDown();
  }
  uint32_t run_program(uint32_t mode) {
    native_init_guest_cpu(&t, kEntry);
    t.cpu.r[0] = mode;
    t.cpu.r[13] = kStackTop;
    t.cpu.r[14] = GUEST_RETURN;
    captured([&] { native_run_guest(&t); });
    EXPECT_EQ(t.cpu.r[15], GUEST_RETURN);
    return t.cpu.r[0];
  }
  void queue_both_callees() {
    const uint32_t table = run_program(0);
    const uint32_t arm = word(table), thumb = word(table + 4);
    ASSERT_EQ(thumb & 1, 1u);
    qm_guest_call_push(arm, 7, 9, 2.5f);
    qm_guest_call_push(thumb, 11, 13, 0.0f);
  }
};

TEST_F(GuestCall, TrapRunsTheQueuedCallsAndGivesTheThreadBackUnchanged) {
  queue_both_callees();
  put(kLimiter, kTrapWord);
  EXPECT_EQ(run_program(1), 42u);  // the limiter ran from its restored first instruction
  EXPECT_EQ(word(kLimiter), kLimiterFirst);
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.result, 0);
  EXPECT_EQ(qm_guest_call_pending(), 0u);

  // Both calls ran with their arguments.
  EXPECT_EQ(word(kOut), 7u);
  EXPECT_EQ(word(kOut + 4), 9u);
  EXPECT_EQ(get_float(kOut + 8), 2.5f);
  EXPECT_EQ(word(kOut + 0x10), 11u);
  EXPECT_EQ(word(kOut + 0x14), 13u);

  // The thread as it was, bit for bit; and it was a state of its own.
  const GuestCpu& before = g_seen.before;
  EXPECT_TRUE(same_cpu(before, g_seen.after));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(before.r[i], g_seen.after.r[i]) << "r" << i;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(before.s[i], g_seen.after.s[i]) << "s" << i;
  EXPECT_EQ(before.r[15], kLimiter);
  EXPECT_EQ(before.r[4], 0x44444444u);
  EXPECT_EQ(before.s[31], 0x3F80001Fu);
  EXPECT_EQ(before.fpscr & 0x0FC00000u, 0x01400000u);
  EXPECT_EQ(before.n, 1u);
  EXPECT_EQ(before.v, 1u);
  EXPECT_EQ(before.z, 0u);
}

TEST_F(GuestCall, TrapWithNothingQueuedOnlyRestoresTheInstruction) {
  put(kLimiter, kTrapWord);
  EXPECT_EQ(run_program(1), 42u);
  EXPECT_EQ(word(kLimiter), kLimiterFirst);
  EXPECT_EQ(g_seen.result, 0);
  EXPECT_EQ(word(kOut), 0u);
}

TEST_F(GuestCall, NotTheTrapChangesNothing) {
  queue_both_callees();
  // The limiter's own first instruction: the program runs through, no call.
  EXPECT_EQ(run_program(1), 42u);
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_EQ(word(kOut), 0u);

  // Asked directly: another pc, Thumb state, or no trap word.
  struct Case {
    const char* name;
    uint32_t pc, thumb, word_there;
  };
  const Case cases[] = {
      {"other pc", kLimiter + 4, 0, kTrapWord},
      {"Thumb", kLimiter, 1, kTrapWord},
      {"no trap word", kLimiter, 0, kLimiterFirst},
  };
  for (const Case& c : cases) {
    put(kLimiter, c.word_there);
    native_init_guest_cpu(&t, kEntry);
    t.cpu.r[15] = c.pc;
    t.cpu.thumb = c.thumb;
    const GuestCpu before = t.cpu;
    EXPECT_EQ(qm_guest_call_trap(&t), -1) << c.name;
    EXPECT_TRUE(same_cpu(before, t.cpu)) << c.name;
    EXPECT_EQ(word(kLimiter), c.word_there) << c.name;
    EXPECT_EQ(qm_guest_call_pending(), 2u) << c.name;
  }
  EXPECT_EQ(word(kOut), 0u);
}

}  // namespace
