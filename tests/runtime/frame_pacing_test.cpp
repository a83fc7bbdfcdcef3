#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hle/hle.h"
#include "runtime/game_process_internal.h"
#include "runtime/runtime.h"

TEST(FramePacing, SnapsFpsRequests) {
  const std::pair<int, int> cases[] = {{0, 30},    {29, 30},   {59, 30},  {60, 60},   {75, 60},
                                       {89, 60},   {90, 90},   {119, 90}, {120, 120}, {143, 120},
                                       {144, 144}, {200, 144}, {-5, 30}};
  for (auto [in, want] : cases) EXPECT_EQ(native_snap_fps(in), want) << in;
}

TEST(FramePacing, VBlankEverySecondTickAt120AndEveryTickOtherwise) {
  double acc = 0;
  std::string pattern;
  for (int i = 0; i < 8; ++i) pattern += frame_vblank_due(&acc, 120, false) ? 'V' : '.';
  EXPECT_EQ(pattern, ".V.V.V.V");

  acc = 0;
  int given = 0;
  for (int i = 0; i < 144; ++i) given += frame_vblank_due(&acc, 144, false);
  EXPECT_EQ(given, 60);  // the game still sees 60 a second

  for (int fps : {30, 60}) {
    acc = 0.7;
    EXPECT_TRUE(frame_vblank_due(&acc, fps, false));
    EXPECT_EQ(acc, 0);
  }
  acc = 0;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(frame_vblank_due(&acc, 120, true)) << "fast-forward";
}

TEST(FramePacing, TickPeriods) {
  EXPECT_EQ(frame_tick_period_ns(30, false), 1000000000 / 60);
  EXPECT_EQ(frame_tick_period_ns(60, false), 1000000000 / 60);
  EXPECT_EQ(frame_tick_period_ns(120, false), 1000000000 / 120);
  EXPECT_EQ(frame_tick_period_ns(144, false), 1000000000 / 144);
  EXPECT_EQ(frame_tick_period_ns(60, true), 1000000000 / 180);
}

TEST(FramePacing, LongStallRebasesInsteadOfBursting) {
  const int64_t period = frame_tick_period_ns(60, false);
  int64_t deadline = 0;
  int64_t now = 1000000000;  // the tick took 1 s
  int64_t next = frame_rebase_deadline(deadline + period, now);
  EXPECT_EQ(next, now);
  // Every following tick is due a whole period after the previous one.
  int64_t after = frame_rebase_deadline(next + period, now + 1000);
  EXPECT_EQ(after, next + period);
  // A little late (under 0.25 s) keeps the schedule, so the loop catches up.
  EXPECT_EQ(frame_rebase_deadline(period, period + 200000000), period);
}

TEST(FramePacing, DipComparesWithTheGamesOwnRate) {
  // At 60 FPS the game still makes 30 frames a second: no dip.
  EXPECT_FALSE(frame_rate_is_dip(600, 60, 2.0, 60));
  EXPECT_FALSE(frame_rate_is_dip(600, 60, 2.0, 144));
  EXPECT_TRUE(frame_rate_is_dip(600, 50, 2.0, 60));
  // At 30 FPS the bar is 0.9 x 30 too.
  EXPECT_FALSE(frame_rate_is_dip(600, 54, 2.0, 30));
  EXPECT_TRUE(frame_rate_is_dip(600, 53, 2.0, 30));
  // No frames at all yet is not a dip.
  EXPECT_FALSE(frame_rate_is_dip(0, 0, 2.0, 60));
}

TEST(SettingsPairs, ReadsFlatPairs) {
  std::vector<std::pair<std::string, std::string>> got;
  auto collect = [&](const char* k, const char* v) { got.emplace_back(k, v); };
  native_parse_settings_pairs("{\"scale\": 3, \"mute\": true,\n \"layout\": \"single, wide\"}",
                              collect);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"scale", "3"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"mute", "true"}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"layout", "single, wide"}));

  got.clear();
  native_parse_settings_pairs("{\"a\":1,\"unterminated: 2}", collect);
  EXPECT_EQ(got.size(), 1u) << "a key without its closing quote ends the parse";

  got.clear();
  native_parse_settings_pairs("{\"k\" \"v\"}", collect);
  EXPECT_TRUE(got.empty()) << "no colon ends the parse";

  got.clear();
  native_parse_settings_pairs("{\"q\": \"open", collect);
  EXPECT_TRUE(got.empty()) << "an open quoted value ends the parse";

  got.clear();
  std::string long_key(40, 'k'), long_value(80, 'v');
  native_parse_settings_pairs("\"" + long_key + "\":" + long_value, collect);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.size(), 31u);
  EXPECT_EQ(got[0].second.size(), 63u);
}

TEST(FramePacing, LoadShortageOnlyWhenTheGameFallsBehindItsOwnRate) {
  struct Case {
    double game_fps;
    int fps;
    double gx_ms, draw_ms, busy;
    std::string want;
  } cases[] = {
      // A steady 30 at 60 or 144 FPS keeps up, however busy the machine is.
      {30, 60, 30, 30, 8, ""},
      {29, 144, 30, 30, 8, ""},
      {20, 60, 10, 45, 1, "; likely short of: the graphics"},
      {20, 60, 45, 10, 1, "; likely short of: one processor thread (GX commands)"},
      {20, 60, 45, 45, 8, "; likely short of: the graphics"},  // the first that holds
      {20, 60, 10, 10, 7, "; likely short of: the processor (every thread busy)"},
      {20, 60, 10, 10, 6, ""},
      {25, 30, 10, 40, 1, "; likely short of: the graphics"},
      {20, 20, 10, 49, 1, ""},  // at a 20 FPS display the game's own rate is 20
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        frame_load_shortage(c.game_fps, c.fps, 1000.0 / c.game_fps, c.gx_ms, c.draw_ms, c.busy, 8),
        c.want)
        << c.game_fps << " of " << c.fps;
  }
}

TEST(FramePacing, HangReportedOnceAfterThreeChecksWithoutAFrame) {
  FrameHangWatch w;
  std::string got;
  // Not started yet (no frame at all), then frames, then stuck, then moving and stuck again.
  for (uint32_t frames : {0u, 0u, 0u, 0u, 5u, 9u, 9u, 9u, 9u, 9u, 12u, 12u, 12u, 12u, 12u})
    got += frame_hang_due(&w, frames) ? 'H' : '.';
  EXPECT_EQ(got, "........H......");

  FrameHangWatch reset;
  got.clear();
  for (uint32_t frames : {4u, 4u, 4u, 5u, 5u, 5u, 5u})
    got += frame_hang_due(&reset, frames) ? 'H' : '.';
  EXPECT_EQ(got, "......H") << "a new frame starts the count again";
}

TEST(FpsSetters, SnapStoreAndPrintTheFpsLine) {
  unsetenv("ZUM_NO_INTERP");
  testing::internal::CaptureStderr();
  native_set_fps_target(75);
  EXPECT_EQ(native_fps.load(), 60);
  native_set_fps_target(59);
  EXPECT_EQ(native_fps.load(), 30);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[settings] frame interpolation on\n"
            "native: 60 FPS (the game's own 30, the pictures between interpolated)\n"
            "[settings] frame interpolation off\n"
            "native: 30 FPS (the game's own 30)\n");

  // Power saving prints the line again for the current target and leaves it as it is.
  testing::internal::CaptureStderr();
  native_set_fps_target(144);
  native_set_power_saving(7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[settings] frame interpolation on\n"
            "native: 144 FPS (the game's own 30, the pictures between interpolated)\n"
            "[settings] frame interpolation on\n"
            "native: 144 FPS (the game's own 30, the pictures between interpolated)\n");
  EXPECT_EQ(native_power_saving.load(), 1);
  EXPECT_EQ(kernel_power_saving(), 1);
  EXPECT_EQ(native_fps.load(), 144);
  native_set_power_saving(0);
  EXPECT_EQ(native_power_saving.load(), 0);
  EXPECT_EQ(kernel_power_saving(), 0);
}

// Read before any thread starts, so the same value must come out as the
// options loop later gives the video layer.
TEST(SettingsPairs, BottomDisplayOptionAsTheOptionsGiveIt) {
  struct Case {
    std::vector<const char*> args;
    const char* settings;
    const char* want;  // null: not given
  } cases[] = {
      {{"--play"}, "", nullptr},
      {{"--play", "--bottom-display=on"}, "", "on"},
      {{"--bottom_display=1", "--scale=3"}, "", "1"},
      {{"--play"}, "{\"bottom_display\": true}", "true"},
      // The command line comes after the settings file; the last one wins.
      {{"--bottom-display=off"}, "{\"bottom_display\": \"on\"}", "off"},
      {{"--bottom-display=on", "--bottom-display="}, "", ""},
      // A path that looks like the option is a path.
      {{"--dump", "--bottom-display=on"}, "", nullptr},
      {{"--texture-pack", "--bottom-display=on", "--module", "m.so"}, "", nullptr},
      {{"--bottom-displays=on", "-bottom-display=on", "--bottom-display"}, "", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("quillmere")};
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    std::optional<std::string> got =
        native_bottom_display_option(int(argv.size()), argv.data(), c.settings);
    EXPECT_EQ(got.has_value(), c.want != nullptr) << c.args.back();
    if (got && c.want) {
      EXPECT_EQ(*got, c.want) << c.args.back();
    }
  }
}
