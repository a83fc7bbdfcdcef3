// Four game threads queue and trigger GX work while the main thread gives
// VBlanks and asks for pictures and the GX thread runs what is handed over.
// Also built with AddressSanitizer and ThreadSanitizer (tests/gpu/gpu.cmake).
#include <gtest/gtest.h>

#include <memory>

#include "tests/gpu/gsp_test_util.h"

namespace {

constexpr int kGameThreads = 4;
constexpr int kCommandsEach = 400;

TEST(GxStress, GameThreadsVBlankPicturesAndTheGxThread) {
  GspGame game;
  game.start(kGameThreads);
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::atomic<int> list_interrupts[kGameThreads] = {};

  auto game_thread = [&](int t) {
    GuestCaller caller(1 + t);
    for (int i = 0; i < kCommandsEach; ++i) {
      while (game.queued(t) > 13) std::this_thread::yield();
      switch (i % 4) {
        case 0:  // small: inline, or a wait for the GX thread
          game.enqueue(t, gx_command(1, {0x14100000, 0x100}));
          break;
        case 1:  // too large to wait for
          game.enqueue(t, gx_command(1, {0x14100000, 0x5000}));
          break;
        case 2:
          game.enqueue(t, gx_command(2, {0x1F000000, 0, 0x1F000100}));
          break;
        default:
          game.enqueue(t, gx_command(3, {0x1F000000, 0x1F100000, 0, 0, 0}));
          break;
      }
      if (i % 2 == 1) caller.call(gsp_gpu_service, {0x000C0000});
      for (int id : game.take_interrupts(t)) list_interrupts[t] += id == 5;
    }
    caller.call(gsp_gpu_service, {0x000C0000});
    finished.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kGameThreads; ++t) threads.emplace_back(game_thread, t);

  std::thread main_thread([&] {
    while (!stop.load()) {
      gsp_vblank();
      ScreenFramebufferRecord top, bottom;
      gsp_get_screens(&top, &bottom);
      gx_request_fi_picture(1, 1, 0.5);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  for (auto& th : threads) th.join();
  // Everything queued is run in the end: the last triggers hand it over.
  EXPECT_TRUE(gt_wait_for(
      [&] {
        for (int t = 0; t < kGameThreads; ++t) {
          if (game.queued(t)) return false;
        }
        return !g_gsp.gx_busy.load();
      },
      60000));
  stop.store(true);
  main_thread.join();
  EXPECT_EQ(finished.load(), kGameThreads);
  EXPECT_EQ(g_gsp.commands_run.load(), uint32_t(kGameThreads * kCommandsEach));
  for (int t = 0; t < kGameThreads; ++t) {
    for (int id : game.take_interrupts(t)) list_interrupts[t] += id == 5;
    EXPECT_GT(list_interrupts[t].load(), 0) << t;
  }
  EXPECT_EQ(g_gsp.sync_triggers.load(), 0);
}

}  // namespace
