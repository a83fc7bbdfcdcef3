// The VBlank: held back while GX work is outstanding, the framebuffer info
// it takes, the relay queues it writes and the frame timing of the swaps.
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "tests/gpu/gsp_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// No test here writes a list at this address: the commands naming it are only queued, popped by
// hand and marked done.
constexpr uint32_t kList = 0x14100000;

// One row of the lag table. A VBlank goes out while the number of queued commands is at or below
// the limit: with "3", three queued still deliver and four hold. "0" and "-1" switch the holding
// off, so nine queued commands make no difference.
struct LagCase {
  const char* max_lag;  // null: the default (1)
  int queued;
  bool delivered;
};

class GspVBlankLag : public testing::TestWithParam<LagCase> {};

TEST_P(GspVBlankLag, HeldOrDelivered) {
  const LagCase& c = GetParam();
  // Built only for rows that name a limit, so a null row runs on the default. Declared ahead of
  // the game, the switch is set before the game starts and outlives it.
  std::unique_ptr<ScopedSwitch> sw;
  if (c.max_lag) sw = std::make_unique<ScopedSwitch>("ZUM_GX_MAXLAG", c.max_lag);
  GspGame game;
  game.start();
  for (int i = 0; i < c.queued; ++i) game.enqueue(0, gx_command(1, {kList, 0x10}));
  gsp_vblank();
  EXPECT_EQ(g_gsp.vblank_held.load(), c.delivered ? 0 : 1);
  // A delivered VBlank puts two ids in the relay queue, 2 then 3; a held one puts in neither.
  const std::vector<int> given = {2, 3}, none;
  EXPECT_EQ(game.take_interrupts(0), c.delivered ? given : none);
  // A held VBlank still counts here, so this total does not depend on the row.
  EXPECT_EQ(gx_frame_stats.vblanks.load(), 1u);
  EXPECT_EQ(gx_frame_stats.vblanks_held.load(), c.delivered ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, GspVBlankLag,
                         testing::Values(LagCase{nullptr, 0, true}, LagCase{nullptr, 1, true},
                                         LagCase{nullptr, 2, false}, LagCase{"0", 9, true},
                                         LagCase{"-1", 9, true}, LagCase{"3", 3, true},
                                         LagCase{"3", 4, false}));

TEST(GspVBlank, AHeldVBlankIsGivenOnceACommandLeavesOneQueued) {
  GspGame game;
  game.start();
  for (int i = 0; i < 3; ++i) game.enqueue(0, gx_command(1, {kList, 0x10}));
  gsp_vblank();
  gsp_vblank();  // still held: one VBlank is owed, not two
  EXPECT_EQ(g_gsp.vblank_held.load(), 1);
  gsp_lock();
  GxCommand c;
  int thread, slot;
  // One interrupt per command: the -1 fills the second place and adds nothing to the queue, as the
  // ids taken at the end show.
  const int irq[2] = {5, -1};
  ASSERT_TRUE(gx_pop_command(&c, &thread, &slot));
  gx_command_done(1, native_now_ns(), irq);  // two left: still held
  EXPECT_EQ(g_gsp.vblank_held.load(), 1);
  ASSERT_TRUE(gx_pop_command(&c, &thread, &slot));
  gx_command_done(1, native_now_ns(), irq);  // one left: given now
  gsp_unlock();
  EXPECT_EQ(g_gsp.vblank_held.load(), 0);
  // Each completion writes its own 5 first. The second one brings the queue down to the default
  // limit of 1, so the owed 2 and 3 follow its 5.
  EXPECT_EQ(game.take_interrupts(0), (std::vector<int>{5, 5, 2, 3}));
  // The two counters differ on purpose: both held calls are counted below, yet a single VBlank was
  // given.
  EXPECT_EQ(g_gsp.vblanks_given.load(), 1u);
  EXPECT_EQ(gx_frame_stats.vblanks_held.load(), 2u);
}

TEST(GspVBlank, WithoutABlockTheVBlankIsCountedAndNothingWritten) {
  GspGame game;
  game.register_thread();  // not mapped yet
  // A non-zero word is planted so that the 0 read back proves the VBlank wrote the slider.
  gt_put_word(0x1FF81080, 0xDEADBEEF);
  gsp_vblank();
  EXPECT_EQ(g_gsp.vblanks_given.load(), 1u);
  EXPECT_EQ(gt_word(0x1FF81080), 0u) << "no stereoscopic mode: the slider reads 0";
  EXPECT_EQ(gt_word(kBlockAddress), 0u);
}

TEST(GspVBlank, AFullRelayQueueSetsItsOverflowByteAndStillSignals) {
  GspGame game;
  uint32_t event = 0;
  game.register_thread(&event);
  game.map_block();
  // The ring starts part-way round so the ids wrap past its end.
  gt_put_word(game.relay(0), 50);
  gsp_lock();
  // The ring has 52 places. From place 50, ids 0 and 1 go to places 50 and 51, id 2 to place 0,
  // and the last push to place 49, which fills it.
  for (int i = 0; i < 52; ++i) gsp_push_interrupt(i % 7);
  gsp_unlock();
  EXPECT_EQ((gt_word(game.relay(0)) >> 8) & 0xFF, 52u);
  EXPECT_EQ(guest_ptr(game.relay(0))[GSP_RELAY_RING + 50], 0);
  EXPECT_EQ(guest_ptr(game.relay(0))[GSP_RELAY_RING + 0], 2) << "the third id wrapped round";
  KernelObject* e = kernel_handle_lookup(event);
  // Cleared after the 52 pushes, so a signal seen below can come only from the one that finds the
  // queue full.
  e->signalled = 0;
  gsp_lock();
  gsp_push_interrupt(6);
  gsp_unlock();
  // The queue's first word packs the read position in its low byte, the count in the next and the
  // overflow mark in the third. A refused push changes the mark alone.
  uint32_t head = gt_word(game.relay(0));
  EXPECT_EQ((head >> 16) & 0xFF, 1u) << "overflow";
  EXPECT_EQ((head >> 8) & 0xFF, 52u);
  EXPECT_EQ(head & 0xFF, 50u);
  EXPECT_EQ(e->signalled, 1);
  bool overflow = false;
  std::vector<int> ids = game.take_interrupts(0, &overflow);
  EXPECT_TRUE(overflow);
  ASSERT_EQ(ids.size(), 52u);
  // 51 % 7 is 2 while the refused push carried 6, so a 6 here would mean a queued id had been
  // overwritten.
  EXPECT_EQ(ids[51], 51 % 7) << "the 53rd id is lost";
}

TEST(GspVBlank, EveryRegisteredThreadGetsEachInterrupt) {
  GspGame game;
  game.start(3);
  gsp_vblank();
  for (int t = 0; t < 3; ++t) EXPECT_EQ(game.take_interrupts(t), (std::vector<int>{2, 3})) << t;
  for (uint32_t h : {game.events[0], game.events[1], game.events[2]}) {
    EXPECT_EQ(kernel_handle_lookup(h)->signalled, 1);
  }
}

TEST(GspVBlank, FramebufferInfoIsTakenFromTheActiveEntry) {
  GspGame game;
  game.start(2);
  // Top screen: entry 1 active, stereo bit set. Bottom: the same bit is ignored.
  game.put_fbinfo(0, 0, 1, 0x14100000, 0x14200000, 960, 0x21);
  game.put_fbinfo(0, 1, 0, 0x14300000, 0x14400000, 720, 0x22);
  gsp_vblank();
  ScreenFramebufferRecord top{}, bottom{};
  EXPECT_EQ(gsp_get_screens(&top, &bottom), 1);
  // 0x21 splits into format 1 and the stereo bit 0x20, which keeps the second address. Below, 0x22
  // gives format 2 and a second address of 0, although 0x14400000 was supplied.
  EXPECT_EQ(fields_of(top), (std::vector<uint32_t>{0x14100000, 960, 1, 1, 0x14200000}));
  EXPECT_EQ(fields_of(bottom), (std::vector<uint32_t>{0x14300000, 720, 2, 1, 0}));
  EXPECT_EQ(guest_ptr(game.fbinfo(0, 0))[1], 0) << "update flag cleared";
  EXPECT_EQ(guest_ptr(game.fbinfo(0, 1))[1], 0);
  // Both screens had new info, but only the top one's advances this count.
  EXPECT_EQ(gsp_top_frame_count.load(), 1u);
  // No new info: no new frame.
  gsp_vblank();
  EXPECT_EQ(gsp_top_frame_count.load(), 1u);
  // Two threads with new info: the later one's wins, one frame.
  game.put_fbinfo(0, 0, 0, 0x14500000, 0, 960, 0);
  game.put_fbinfo(1, 0, 0, 0x14600000, 0, 960, 0);
  gsp_vblank();
  gsp_get_screens(&top, nullptr);
  EXPECT_EQ(top.left, 0x14600000u);
  EXPECT_EQ(gsp_top_frame_count.load(), 2u);
}

TEST(GspVBlank, FrameTimingCountsLongFramesAndClearsTheLoopsLongestPass) {
  ScopedSwitch hitch("ZUM_HITCH", "30");
  GspGame game;
  game.start();
  // A swap needs fresh top-screen info before its VBlank; without it no new frame would be counted
  // or timed.
  auto swap = [&] {
    game.put_fbinfo(0, 0, 0, 0x14100000, 0, 960, 0);
    gsp_vblank();
  };
  swap();
  GxSlowFrameInfo info{};
  gx_slow_frame_info(&info);
  EXPECT_EQ(info.game_frames, 1u);
  EXPECT_GT(info.frame_start_ms, 0);
  // Planted between the swaps: the second one prints them as "VBlank 5.0" and "longest pass 7.0
  // ms", then resets both to 0.
  native_step_max_ms[1].store(5);
  native_tick_max_gap_ms.store(7);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  CaptureStderr();
  swap();
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("hitch: at "), std::string::npos) << err;
  EXPECT_NE(err.find(" frame 2 took "), std::string::npos) << err;
  EXPECT_NE(err.find("main loop longest pass 7.0 ms (input 0.0, VBlank 5.0, "), std::string::npos)
      << err;
  EXPECT_EQ(native_step_max_ms[1].load(), 0);
  EXPECT_EQ(native_tick_max_gap_ms.load(), 0);
  // The thresholds overlap, so one frame of 60 ms or more counts in all three. The first swap adds
  // nothing, having no earlier swap to be measured from.
  EXPECT_EQ(gx_frame_stats.over10.load(), 1u);
  EXPECT_EQ(gx_frame_stats.over20.load(), 1u);
  EXPECT_EQ(gx_frame_stats.over50.load(), 1u);
  EXPECT_EQ(gx_frame_stats.over50_this_check.load(), 1u);
  // A sleep may overrun but not fall short, so the measured times are checked from below only.
  EXPECT_GE(gx_frame_stats.frame_max_ms.load(), 60);
  gx_slow_frame_info(&info);
  // 60 ms is long enough for the hitch line but not for a slow frame; the 210 ms wait below is.
  EXPECT_EQ(info.slow_frames, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(210));
  swap();
  gx_slow_frame_info(&info);
  EXPECT_EQ(info.game_frames, 3u);
  EXPECT_EQ(info.slow_frames, 1u);
  // A long frame carries the number of the swap that ends it, here the third.
  EXPECT_EQ(info.last_slow_frame, 3u);
  EXPECT_GE(info.last_slow_ms, 210);
}

TEST(GspVBlank, TimelineLinesNameHeldAndGivenVBlanks) {
  ScopedSwitch timeline("ZUM_GX_TIMELINE", "1");
  GspGame game;
  game.start();
  game.enqueue(0, gx_command(1, {kList, 0x10}));
  game.enqueue(0, gx_command(1, {kList, 0x10}));
  // Capturing starts after the commands are queued, so the text holds only what the VBlank prints.
  // Two queued exceed the default limit of 1, and that queue length is the lag in the line.
  CaptureStderr();
  gsp_vblank();
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("gxt: "), std::string::npos);
  EXPECT_NE(err.find(" vblank held (lag 2)\n"), std::string::npos) << err;
}

}  // namespace
