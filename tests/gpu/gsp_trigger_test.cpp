// The trigger: small command lists inline on the game's thread, larger ones
// on the GX thread, with or without waiting; interrupts held meanwhile.
#include <gtest/gtest.h>

#include <regex>

#include "tests/gpu/gsp_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint32_t kList = 0x14100000;

// Commands the GX thread (not an inline trigger) has started.
uint64_t started_by_gx_thread() {
  gsp_lock();
  uint64_t n = g_gsp.trigger_to_start_n;
  gsp_unlock();
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(GspTrigger, NothingQueuedRepliesAtOnceAfterWakingTheGxThread) {
  GspGame game;
  game.start();
  uint32_t* r = game.trigger();
  EXPECT_EQ(r[0], 0x000C0040u);
  EXPECT_EQ(r[1], 0u);
  EXPECT_TRUE(g_gsp.gx_started);
  EXPECT_TRUE(game.take_interrupts(0).empty());
}

TEST(GspTrigger, AListAtTheLimitRunsInlineWhenTheGxThreadIsIdle) {
  GspGame game;
  game.start();
  game.enqueue(0, gx_command(1, {kList, 0x4000}));
  game.enqueue(0, gx_command(2, {0x1F000000, 0, 0x1F001000}));
  game.trigger();
  EXPECT_EQ(game.queued(0), 0u) << "run before the reply";
  EXPECT_EQ(started_by_gx_thread(), 0u) << "on the game's thread";
  EXPECT_EQ(game.take_interrupts(0), (std::vector<int>{5, 0}));
}

TEST(GspTrigger, AListOverTheLimitIsLeftToTheGxThreadWithoutWaiting) {
  GspGame game;
  game.start();
  {
    BusyGxThread busy;
    game.enqueue(0, gx_command(1, {kList, 0x4001}));
    auto t0 = std::chrono::steady_clock::now();
    game.trigger();
    // The waiting path would give up only after 2 s.
    EXPECT_LT(seconds_since(t0), 1.5);
    EXPECT_EQ(game.queued(0), 1u) << "not run inline";
    EXPECT_EQ(g_gsp.sync_triggers.load(), 0);
  }
  // The GX thread takes it once its picture is done.
  EXPECT_TRUE(gt_wait_for([&] { return game.take_interrupts(0) == std::vector<int>{5}; }));
  EXPECT_EQ(game.queued(0), 0u);
}

TEST(GspTrigger, ASmallListWaitsForABusyGxThread) {
  GspGame game;
  game.start();
  auto busy = std::make_unique<BusyGxThread>();
  game.enqueue(0, gx_command(1, {kList, 0x100}));
  Background trigger([&] { game.trigger(); });
  ASSERT_TRUE(gt_wait_for([] { return g_gsp.sync_triggers.load() == 1; }));
  EXPECT_FALSE(trigger.done.load());
  busy.reset();  // the picture ends; the GX thread takes the list
  trigger.join();
  EXPECT_EQ(game.queued(0), 0u) << "the trigger waited for it";
  EXPECT_EQ(game.take_interrupts(0), (std::vector<int>{5}));
}

// The trigger's wait only lets small lists end before the reply, and holds
// every interrupt while it lasts: 2 s in all (of fake time here), even while
// the GX thread is at work.
TEST(GspTrigger, ASmallListsWaitEndsAfterTwoSecondsWhileTheGxThreadWorks) {
  GspGame game;
  game.start();
  BusyGxThread busy;
  game.enqueue(0, gx_command(1, {kList, 0x100}));
  FakeGxClock clock;
  clock.real_wait_ns = 200000;
  Background trigger([&] { game.trigger(); });
  const bool ended =
      gt_wait_for([&] { return trigger.done.load() || clock.now.load() >= 3000000000; }, 60000);
  busy.gate.release();
  trigger.join();
  EXPECT_TRUE(ended);
  EXPECT_GE(clock.now.load(), 2000000000);
  EXPECT_LE(clock.now.load(), 2010000000) << "waited on past 2 s";
  EXPECT_EQ(g_gsp.sync_triggers.load(), 0);
  EXPECT_TRUE(gt_wait_for([&] { return game.take_interrupts(0) == std::vector<int>{5}; }));
}

struct SwitchCase {
  const char* name;
  const char* value;
  bool waits;  // the trigger returns only once the GX thread ran the list
};

class GspTriggerSwitch : public testing::TestWithParam<SwitchCase> {};

TEST_P(GspTriggerSwitch, SmallListOnTheGxThread) {
  const SwitchCase& c = GetParam();
  ScopedSwitch sw(c.name, c.value);
  GspGame game;
  game.start();
  game.enqueue(0, gx_command(1, {kList, 0x10}));
  game.trigger();
  if (c.waits) {
    EXPECT_EQ(game.queued(0), 0u);
  }
  EXPECT_TRUE(gt_wait_for([&] { return started_by_gx_thread() == 1; })) << "never inline";
  EXPECT_TRUE(gt_wait_for([&] { return game.take_interrupts(0) == std::vector<int>{5}; }));
}

INSTANTIATE_TEST_SUITE_P(Switches, GspTriggerSwitch,
                         testing::Values(SwitchCase{"ZUM_GX_NO_INLINE", "1", true},
                                         SwitchCase{"ZUM_GX_SYNC_MAX", "0", false}),
                         [](const testing::TestParamInfo<SwitchCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(GspTrigger, TheLimitIsReadInAnyBase) {
  ScopedSwitch sw("ZUM_GX_SYNC_MAX", "0x20");
  GspGame game;
  game.start();
  game.enqueue(0, gx_command(1, {kList, 0x20}));
  game.trigger();
  EXPECT_EQ(started_by_gx_thread(), 0u);
  game.enqueue(0, gx_command(1, {kList, 0x24}));
  game.trigger();
  EXPECT_TRUE(gt_wait_for([&] { return started_by_gx_thread() == 1; }));
}

// Interrupts raised while a synchronous trigger runs are held and given in
// order when it ends.
struct HeldCase {
  const char* name;
  std::vector<int> raised;
  std::vector<int> delivered;
  int messages;
};

class GspHeldInterrupts : public testing::TestWithParam<HeldCase> {};

TEST_P(GspHeldInterrupts, Batch) {
  const HeldCase& c = GetParam();
  GspGame game;
  game.start();
  CaptureStderr();
  gsp_lock();
  g_gsp.sync_triggers.store(1);
  for (int id : c.raised) gsp_raise_interrupt(id);
  EXPECT_TRUE(game.take_interrupts(0).empty()) << "nothing while held";
  g_gsp.sync_triggers.store(0);
  gsp_deliver_held_interrupts();
  gsp_unlock();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(game.take_interrupts(0), c.delivered);
  int lines = 0;
  for (size_t at = 0; (at = err.find("gsp: interrupt ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, c.messages) << err;
}

std::vector<int> repeated(int id, int n) { return std::vector<int>(size_t(n), id); }

INSTANTIATE_TEST_SUITE_P(
    Table, GspHeldInterrupts,
    testing::Values(HeldCase{"one_vblank_per_screen", {2, 3, 2, 3, 2}, {2, 3}, 0},
                    HeldCase{"lists_twice_both_given", {5, 2, 5}, {5, 2, 5}, 1},
                    HeldCase{"five_messages_at_most", repeated(4, 8), repeated(4, 8), 5}),
    [](const testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

TEST(GspTrigger, TheSixtyFifthHeldInterruptIsDropped) {
  GspGame game;
  game.start();
  gsp_lock();
  g_gsp.sync_triggers.store(1);
  for (int i = 0; i < 70; ++i) gsp_raise_interrupt(i % 2 ? 0 : 1);
  EXPECT_EQ(g_gsp.held_count.load(), 64);
  g_gsp.sync_triggers.store(0);
  gsp_deliver_held_interrupts();
  EXPECT_EQ(g_gsp.held_count.load(), 0);
  gsp_unlock();
}

TEST(GspTrigger, AVBlankDuringAnInlineTriggerComesAfterItsCommands) {
  GspGame game;
  game.start();
  // Two queued commands hold the tick's VBlank; the first command done
  // leaves one and gives it, inside the trigger's held batch.
  game.enqueue(0, gx_command(1, {kList, 0x10}));
  game.enqueue(0, gx_command(1, {kList, 0x10}));
  gsp_vblank();
  EXPECT_EQ(g_gsp.vblank_held.load(), 1);
  EXPECT_TRUE(game.take_interrupts(0).empty());
  CaptureStderr();
  game.trigger();
  GetCapturedStderr();
  EXPECT_EQ(g_gsp.vblank_held.load(), 0);
  EXPECT_EQ(game.take_interrupts(0), (std::vector<int>{5, 2, 3, 5}));
}

TEST(GspTrigger, ListLogNamesTheQueuedLists) {
  ScopedSwitch sw("ZUM_PICA_LISTLOG", "1");
  GspGame game;
  game.start(2);
  game.enqueue(1, gx_command(2, {0x1F000000, 0, 0x1F000100}));
  game.enqueue(1, gx_command(1, {kList, 0x30}));
  CaptureStderr();
  game.trigger();
  std::string err = GetCapturedStderr();
  // The GX thread may have taken the fill before the trigger looks.
  EXPECT_TRUE(std::regex_search(
      err, std::regex("gsp: queued list va 14100000 size 30 \\(queue 1, slot (1/2|0/1), "
                      "thread 7\\)\n")))
      << err;
}

}  // namespace
