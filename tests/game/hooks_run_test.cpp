// The cheat and job-queue hooks through the real run loop, on a test module
// whose functions do what the game's timer and job-queue code does.
#include "tests/game/game_test_util.h"
#include "tests/modules/game_code.h"
#include "tests/runtime/run_loop_fakes.h"

namespace {

using namespace gametest;
using namespace gamecode;

constexpr uint32_t kStackTop = 0x00800000;

class HooksRun : public GameTest {
 protected:
  static void SetUpTestSuite() {
    GameTest::SetUpTestSuite();
    ASSERT_EQ(load_quietly(test_module("qmmod_game_code")), 0);
  }
  void SetUp() override {
    GameTest::SetUp();
    g_fakes = RunLoopFakes{};
    g_fakes.current = &t;
    run_loop_calls = fake_calls();
    // A used slice means the thread spins at the freeze: end the run there.
    g_fakes.on_yield = [](GuestThread* th) { th->cpu.r[15] = GUEST_RETURN; };
    put_game_code();
    t.slot = 3;
    kernel_set_current_thread(&t);
  }
  void TearDown() override {
    run_loop_calls = run_loop_default_calls();
    GameTest::TearDown();
  }
  // Calls a function of the module from the host; false when it froze.
  bool call(uint32_t fn, uint32_t r0, uint32_t r1 = 0) {
    native_init_guest_cpu(&t, fn);
    t.cpu.r[0] = r0;
    t.cpu.r[1] = r1;
    t.cpu.r[13] = kStackTop;
    t.cpu.r[14] = GUEST_RETURN;
    const int yields = g_fakes.yields;
    native_run_guest(&t);
    const bool returned = g_fakes.yields == yields;
    if (returned) {
      EXPECT_EQ(t.cpu.r[13], kStackTop);
    }
    return returned;
  }
};

TEST_F(HooksRun, TimerHeldAtTheCoursesStartValue) {
  captured([] { qm_install_cheat_hooks(); });
  constexpr uint32_t kTimer = kHeap + 0x100;
  put(kTimerGlobal, kTimer);
  auto count = [&] { return int32_t(word(kTimer + 0x18)); };
  const uint32_t kTick = uint32_t(-22);

  // Recorded while the cheat is off; the game counts down.
  ASSERT_TRUE(call(kTimerSetup, 400));
  EXPECT_EQ(count(), 8800);
  ASSERT_TRUE(call(kTimerStep, kTick));
  ASSERT_TRUE(call(kTimerStep, kTick));
  EXPECT_EQ(count(), 8756);

  // Switched on mid-course: the step is made with nothing, and the count is
  // raised back to the start value before it.
  qm_extras_mask.store(1 << 7);
  ASSERT_TRUE(call(kTimerStep, kTick));
  EXPECT_EQ(count(), 8800);
  EXPECT_EQ(t.cpu.r[1], 0u);  // the amount the game passed on
  ASSERT_TRUE(call(kTimerStep, kTick));
  EXPECT_EQ(count(), 8800);

  // A start value whose product wraps in the game's 32 bits still holds the cap.
  ASSERT_TRUE(call(kTimerSetup, 195225787));
  EXPECT_EQ(count(), 18);
  ASSERT_TRUE(call(kTimerStep, kTick));
  EXPECT_EQ(count(), int32_t(kTimerCap));

  // Off again: the game's own step, up to its cap.
  qm_extras_mask.store(0);
  ASSERT_TRUE(call(kTimerStep, 1000));
  EXPECT_EQ(count(), int32_t(kTimerCap));
  ASSERT_TRUE(call(kTimerStep, kTick));
  EXPECT_EQ(count(), int32_t(kTimerCap) - 22);
}

using JobQueueRun = HooksRun;

TEST_F(JobQueueRun, RequestQueuedTwiceFreezesTheGameWithoutTheMend) {
  const uint32_t a = queue_entry(0), r = queue_entry(1), b = queue_entry(2);
  make_queue_list({a, r, b});
  EXPECT_FALSE(call(kEnqueue, kQueue, r));
  EXPECT_EQ(t.cpu.r[0], r);
}

TEST_F(JobQueueRun, RequestQueuedTwiceHungAtTheEndOnce) {
  captured([] { qm_install_jobq_mend(); });
  const uint32_t a = queue_entry(0), r = queue_entry(1), b = queue_entry(2), c = queue_entry(3);
  put(kQueueObject + 0x68, kQueue);
  std::string out = captured([&] {
    make_queue_list({a, r, b});
    EXPECT_TRUE(call(kEnqueue, kQueue, r));
    EXPECT_EQ(queue_list(), (std::vector<uint32_t>{a, b, r}));

    make_queue_list({r, a, b});
    EXPECT_TRUE(call(kEnqueueVia, kQueueObject, r));
    EXPECT_EQ(queue_list(), (std::vector<uint32_t>{a, b, r}));

    // A request not in the list is appended as the game does it.
    EXPECT_TRUE(call(kEnqueue, kQueue, c));
    EXPECT_EQ(queue_list(), (std::vector<uint32_t>{a, b, r, c}));
  });
  EXPECT_EQ(lines_of(out).size(), 2u) << out;
}

}  // namespace
