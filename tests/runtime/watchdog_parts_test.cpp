// The watchdog's steps driven with a clock of the test's own: long waits,
// slow-frame reports and the lost-GPU decision.
#include <gtest/gtest.h>

#include <string>

#include "runtime/log_internal.h"
#include "runtime/runtime.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Base for tests that pass the time in by hand, so no test has to sleep. The watchdog's state and
// the two activity slots outlive a test, so they are cleared before and after each one; a text
// left in a slot would otherwise show up in the next test's reports.
class WatchdogTest : public testing::Test {
 protected:
  void SetUp() override {
    watchdog_reset();
    native_put_activity(ACTIVITY_MAIN, nullptr, 0);
    native_put_activity(ACTIVITY_GX, nullptr, 0);
  }
  void TearDown() override { SetUp(); }

  // One slot check with its output.
  int check(double now, std::string* out) {
    CaptureStderr();
    // The result says what was reported, as the tests below use it: 0 for nothing, 1 for a wait
    // that reached 5 s, 2 for the repeat at 60 s.
    int r = watchdog_check_slots(now, false);
    *out = GetCapturedStderr();
    return r;
  }
};

TEST_F(WatchdogTest, ALongWaitIsReportedOnceThenOnceMoreAt60Seconds) {
  static const char waiting[] = "waiting for the Vulkan queue";
  // The wait begins at 100.0, so 104.9 is 4.9 s and still quiet, 105.0 reaches the 5 s limit
  // exactly, and 160.0 reaches 60 s. After that second report the same wait stays quiet, even at
  // 600.0.
  native_put_activity(ACTIVITY_MAIN, waiting, 100.0);
  std::string out;
  EXPECT_EQ(check(104.9, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(check(105.0, &out), 1);
  EXPECT_EQ(out,
            "watchdog: the main thread has been waiting for the Vulkan queue for 5 s\n"
            "watchdog:   the main thread: waiting for the Vulkan queue (for 5.0 s)\n"
            "watchdog:   the GX thread: nothing that waits\n");
  EXPECT_EQ(check(120.0, &out), 0);
  EXPECT_EQ(check(159.9, &out), 0);
  EXPECT_EQ(check(160.0, &out), 2);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "watchdog: the main thread has been waiting for the Vulkan queue for 60 s (still)\n");
  EXPECT_EQ(check(600.0, &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(WatchdogTest, ANewTextStartsTheCountAgainAndBothSlotsAreListed) {
  static const char a[] = "presenting (video_frame)";
  static const char b[] = "waiting for frame interpolation's picture";
  static const char gx[] = "running a command list";
  native_put_activity(ACTIVITY_MAIN, a, 10.0);
  native_put_activity(ACTIVITY_GX, gx, 14.0);
  std::string out;
  EXPECT_EQ(check(16.0, &out), 1);  // main only: the GX thread waits 2 s
  EXPECT_NE(out.find("watchdog:   the GX thread: running a command list (for 2.0 s)\n"),
            std::string::npos);
  EXPECT_EQ(out.find("the GX thread has been"), std::string::npos);
  // The main thread was already reported at 16.0, 6 s into its first text. The new text counts
  // from 17.0, so its own report is due at 22.0. The GX thread began at 14.0 and is due at 19.0,
  // which shows that each slot keeps its own count and its own record of what was reported.
  native_put_activity(ACTIVITY_MAIN, b, 17.0);
  EXPECT_EQ(check(18.9, &out), 0);
  EXPECT_EQ(check(19.0, &out), 1);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "watchdog: the GX thread has been running a command list for 5 s\n");
  EXPECT_EQ(check(21.9, &out), 0);
  EXPECT_EQ(check(22.0, &out), 1);
  EXPECT_EQ(
      out.substr(0, out.find('\n') + 1),
      "watchdog: the main thread has been waiting for frame interpolation's picture for 5 s\n");
}

TEST_F(WatchdogTest, LostGpuEndsTheGameAfterSixSecondsUnlessMainTookIt) {
  char text[256];
  // The flag is a global, so it is cleared here and again at the end of the test. While it is 1,
  // the watchdog leaves the ending of the game to whoever set it.
  native_gpu_lost_reported.store(0);
  // The first sighting at 10.0 starts the six seconds. The null at 16.0 ends that count just as it
  // would have run out, so the sighting at 17.0 starts a new one: 22.9 is 5.9 s and too early,
  // 23.0 is 6 s and ends the game. The text names the one who saw the loss.
  EXPECT_FALSE(watchdog_check_gpu_lost(10.0, "the presenter", text, sizeof text));
  EXPECT_FALSE(watchdog_check_gpu_lost(15.9, "the presenter", text, sizeof text));
  EXPECT_FALSE(watchdog_check_gpu_lost(16.0, nullptr, text, sizeof text));  // it came back
  EXPECT_FALSE(watchdog_check_gpu_lost(17.0, "the GX thread", text, sizeof text));
  EXPECT_FALSE(watchdog_check_gpu_lost(22.9, "the GX thread", text, sizeof text));
  EXPECT_TRUE(watchdog_check_gpu_lost(23.0, "the GX thread", text, sizeof text));
  EXPECT_STREQ(
      text, "the GPU was lost (seen by the GX thread), and its driver kept the game from closing");
  // The call that returns true also sets the flag.
  EXPECT_EQ(native_gpu_lost_reported.load(), 1);
  // main already took the flag: the watchdog goes on.
  watchdog_reset();
  // From 0.5 to 7.0 is 6.5 s, past the limit, so only the flag, still 1, can make the second call
  // return false.
  EXPECT_FALSE(watchdog_check_gpu_lost(0.5, "the presenter", text, sizeof text));
  EXPECT_FALSE(watchdog_check_gpu_lost(7.0, "the presenter", text, sizeof text));
  native_gpu_lost_reported.store(0);
}

// Drives the slow-frame step every 25 ms of a made-up clock.
class SlowFrameTest : public WatchdogTest {
 protected:
  GxSlowFrameInfo facts{};
  double now = 1000.0;
  std::string out;

  // Takes one step at each clock value from now up to, but not including, end. Adding 0.025 again
  // and again gathers rounding errors, and the 1e-9 keeps a clock that lands just below end from
  // taking one step too many. Output is added to out, so a test sees all the runs so far.
  void run_until(double end, const char* game_text = "running the game's code") {
    CaptureStderr();
    for (; now < end - 1e-9; now += 0.025) watchdog_slow_frame_step(now, facts, game_text);
    out += GetCapturedStderr();
  }
  void start_frame(uint32_t number) {
    facts.game_frames = number;
    // With the start 10 ms back, the steps see the frame at ages 10, 35, 60, 85 ms and so on. The
    // first 50 ms are not sampled, so the step at 60 ms counts for 10 ms and each later one for 25
    // ms.
    facts.frame_start_ms = now * 1000.0 - 10.0;  // keeps samples off the 50 ms edge
  }
  void slow_frame_ended(uint32_t number, double ms) {
    // The step learns of a finished slow frame from this counter, so the report comes with the
    // next step and not here. The following frame starts at once.
    facts.slow_frames++;
    facts.last_slow_frame = number;
    facts.last_slow_ms = ms;
    start_frame(number);
  }
};

TEST_F(SlowFrameTest, ASlowFrameListsWhatEachThreadDid) {
  static const char presenting[] = "presenting (video_frame)";
  native_put_activity(ACTIVITY_MAIN, presenting, 1.0);
  start_frame(10);
  // Steps run from 1000.0 to 1000.3, where the frame is 310 ms old; less the unsampled 50 ms that
  // gives the ~260 ms of each thread. The 320 ms in the report is simply the length handed to
  // slow_frame_ended.
  run_until(1000.325);
  EXPECT_EQ(out, "");
  slow_frame_ended(11, 320);
  run_until(1000.35);
  EXPECT_EQ(
      out,
      "native: a frame took 320 ms (frame 11): the main thread: presenting (video_frame) ~260 "
      "ms; the GX thread: idle (no GX command to run) ~260 ms; the game's thread: running the "
      "game's code ~260 ms\n");
}

TEST_F(SlowFrameTest, MoreThanFourStatesGoToOtherThings) {
  static const char* const texts[] = {"a", "b", "c", "d", "e", "f"};
  start_frame(1);
  run_until(1000.05);
  // Each text is in place for one step. The first, a, gets the step at 60 ms and so 10 ms; b, c
  // and d get 25 ms each. Four states are named, so e and f are joined as 50 ms of other things.
  // The GX thread, idle all along, shows the sum: 10 + 5 * 25 = 135 ms.
  for (const char* t : texts) {
    native_put_activity(ACTIVITY_MAIN, t, 1.0);
    run_until(now + 0.025);
  }
  slow_frame_ended(2, 210);
  run_until(now + 0.025);
  EXPECT_NE(
      out.find("the main thread: a ~10 ms, b ~25 ms, c ~25 ms, d ~25 ms, other things ~50 ms; "
               "the GX thread: idle (no GX command to run) ~135 ms;"),
      std::string::npos)
      << out;
}

TEST_F(SlowFrameTest, AFrameWithoutSamplesIsNeitherListedNorCounted) {
  start_frame(5);
  run_until(1000.05);  // only the frame's first 50 ms: no sample
  slow_frame_ended(6, 230);
  run_until(now + 0.025);
  EXPECT_EQ(out, "");
  run_until(now + 61.0);  // the minute ends with nothing left out
  EXPECT_EQ(out, "");
}

// Twelve slow frames of 0.3 s fit well inside one minute: ten get a line and two are left for the
// closing count.
TEST_F(SlowFrameTest, TenAMinuteAreListedAndTheRestCounted) {
  start_frame(0);
  for (uint32_t f = 1; f <= 12; f++) {
    run_until(now + 0.3);
    slow_frame_ended(f, 300);
  }
  // A frame is reported by the step after its end, so the twelfth needs this extra step.
  run_until(now + 0.025);
  size_t listed = 0;
  for (size_t p = out.find("native: a frame took"); p != std::string::npos;
       p = out.find("native: a frame took", p + 1))
    listed++;
  EXPECT_EQ(listed, 10u);
  EXPECT_EQ(out.find("more frames"), std::string::npos);
  // The first report comes at about 1000.3, less than 60 s before this point, so the minute has to
  // run from an earlier time than that report.
  run_until(1060.1);
  EXPECT_NE(
      out.find("native: 2 more frames over 200 ms in the last minute (not listed: 10 a minute)\n"),
      std::string::npos);
}

}  // namespace
