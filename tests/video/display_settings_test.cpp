// Display settings without a window: the option parser, the window size, the
// swap interval, the automatic resolution factor and the small rules of the
// frame loop's getters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "settings/settings.h"
#include "video/video_internal.h"

namespace {

// The hooks installed by SetUp() record here in place of a real renderer. A pair is the resolution
// factor and the anisotropy, so {10, 16} is factor 10 with 16x filtering.
std::vector<std::pair<int, int>> g_resolutions;  // pica_vk_set_resolution calls
std::vector<int> g_intervals;                    // swap intervals set

class DisplaySettings : public ::testing::Test {
 protected:
  // OptionTable and WhenTheBottomScreenIsNeeded also call this by hand between rows, so that a row
  // starts from default settings, unset switches and empty recordings instead of what the row
  // before left.
  void SetUp() override {
    unsetenv("ZUM_DEBUG_LAYOUT");
    unsetenv("ZUM_SEQ");
    unsetenv("ZUM_NO_MESSAGE_BOX");
    qm_3ds_mode_on.store(false);
    SetLauncherMode(0);
    video_settings_reset_for_tests();
    video_gl_presents.store(0);
    g_resolutions.clear();
    g_intervals.clear();
    video_window_calls.set_resolution = [](int f, int a) { g_resolutions.emplace_back(f, a); };
    video_window_calls.gl_set_swap_interval = [](int i) { g_intervals.push_back(i); };
  }
  void TearDown() override {
    qm_3ds_mode_on.store(false);
    SetLauncherMode(0);
    unsetenv("ZUM_DEBUG_LAYOUT");
    unsetenv("ZUM_SEQ");
    unsetenv("ZUM_NO_MESSAGE_BOX");
    video_settings_reset_for_tests();
  }
};

TEST_F(DisplaySettings, OptionTable) {
  const VideoSettings& s = video_settings;
  // A result of 0 means accepted, -1 refused; where a check goes with a refusal, the setting still
  // has its default. Numbers are tested before they are narrowed: 4294967297 is 2^32 + 1 and would
  // wrap to 1, a valid factor. In "1e39:1" the first number is past the largest float, about
  // 3.4e38. Switches are lenient instead: "maybe" is accepted and leaves vsync off.
  struct Case {
    const char* key;
    const char* value;
    int result;
    std::function<void()> check;  // run after the call on fresh settings
  } cases[] = {
      // Outside the 3DS mode every layout is the single one.
      {"layout", "side", 0, [&] { EXPECT_EQ(s.layout.load(), VIDEO_LAYOUT_SINGLE); }},
      {"layout", "sideways", -1, [&] { EXPECT_EQ(s.layout.load(), VIDEO_LAYOUT_SINGLE); }},
      {"Layout", "side", -1, nullptr},
      {"no_such_key", "1", -1, nullptr},
      {"vsync", "maybe", 0, [&] { EXPECT_FALSE(s.vsync); }},
      {"vsync", "true", 0, [&] { EXPECT_TRUE(s.vsync); }},
      {"aniso", "3", -1, [&] { EXPECT_EQ(s.aniso, 1); }},
      {"aniso", "8x", 0, [&] { EXPECT_EQ(s.aniso, 8); }},
      {"aniso", "", -1, nullptr},
      // Checked before narrowing: 2^32 + 4 would wrap to 4.
      {"aniso", "4294967300", -1, [&] { EXPECT_EQ(s.aniso, 1); }},
      {"aniso", "99999999999999999999999", -1, nullptr},
      {"resolution", "11", -1, [&] { EXPECT_EQ(video_resolution(), 1); }},
      {"resolution", "4294967297", -1, [&] { EXPECT_EQ(video_resolution(), 1); }},
      {"resolution", "-1", -1, nullptr},
      {"resolution", "", -1, nullptr},
      {"resolution", "3x", -1, nullptr},
      {"resolution", "0", 0,
       [&] {
         // 0 chooses the automatic factor. Nothing goes to the renderer yet, as that factor
         // depends on the drawable's size, which video_apply_auto_resolution() is given later.
         EXPECT_TRUE(s.auto_resolution);
         EXPECT_EQ(video_resolution(), 0);
         EXPECT_TRUE(g_resolutions.empty());
       }},
      {"resolution", "10", 0,
       [&] {
         EXPECT_EQ(video_resolution(), 10);
         EXPECT_EQ(g_resolutions, (std::vector<std::pair<int, int>>{{10, 1}}));
       }},
      {"window_aspect", "21:9", 0, [&] { EXPECT_NEAR(s.window_aspect, 2.3333f, 1e-4); }},
      {"window_aspect", "3:4", -1, [&] { EXPECT_FLOAT_EQ(s.window_aspect, 16.0f / 9.0f); }},
      {"window_aspect", "2", 0, [&] { EXPECT_FLOAT_EQ(s.window_aspect, 2.0f); }},
      {"window_aspect", "4:1", 0, [&] { EXPECT_FLOAT_EQ(s.window_aspect, 4.0f); }},
      {"window_aspect", "nan", -1, [&] { EXPECT_FLOAT_EQ(s.window_aspect, 16.0f / 9.0f); }},
      {"window_aspect", "inf", -1, nullptr},
      {"window_aspect", "2:nan", -1, nullptr},
      {"window_aspect", "inf:inf", -1, nullptr},
      {"window_aspect", "1e39:1", -1, nullptr},
      {"window_aspect", "4:0", -1, nullptr},
      {"window_aspect", "wide", -1, nullptr},
      {"fsr_sharpness", "", 0, [&] { EXPECT_EQ(s.fsr_sharpness, 0.0f); }},
      {"fsr_sharpness", "1.5", 0, [&] { EXPECT_EQ(s.fsr_sharpness, 1.5f); }},
      {"fsr_sharpness", "nan", -1, [&] { EXPECT_EQ(s.fsr_sharpness, 0.25f); }},
      {"fsr_sharpness", "inf", -1, nullptr},
      {"fsr_sharpness", "2.5", -1, nullptr},
      {"fsr_sharpness", "1x", -1, nullptr},
      {"draw_distance", "3", 0, nullptr},
      {"draw_distance", "4294967297", -1, nullptr},
      {"draw_distance", "0", -1, nullptr},
      {"auto_gameplay", "top", 0, [&] { EXPECT_EQ(s.auto_gameplay.load(), VIDEO_LAYOUT_TOP); }},
      {"auto_gameplay", "auto", -1, [&] { EXPECT_EQ(s.auto_gameplay.load(), VIDEO_LAYOUT_LARGE); }},
      {"filter", "fsr", 0, [&] { EXPECT_EQ(video_filter_is_fsr(), 1); }},
      {"filter", "FSR", -1, [&] { EXPECT_STREQ(video_filter_name(), "nearest"); }},
      {"aspect", "stretch", 0, [&] { EXPECT_EQ(s.aspect, VIDEO_ASPECT_STRETCH); }},
      {"renderer", "opengl", 0, [&] { EXPECT_EQ(s.renderer, VIDEO_RENDERER_OPENGL); }},
      {"select_layout", "settings", 0, [&] { EXPECT_EQ(s.select_layout, 2); }},
      {"select_layout", "on", 0, [&] { EXPECT_EQ(s.select_layout, 1); }},
      {"select_layout", "yes", 0, [&] { EXPECT_EQ(s.select_layout, 0); }},
      {"bottom_display", "on", 0, [&] { EXPECT_EQ(video_bottom_display(), 1); }},
      {"show_fps", "whatever", 0, nullptr},
      {"free_look", "on", 0, nullptr},
      {"gpu_driver", "radv", 0, [&] { EXPECT_STREQ(s.gpu_driver, "radv"); }},
      {"gpu_driver", "../lib/x", -1, [&] { EXPECT_STREQ(s.gpu_driver, ""); }},
  };
  for (auto& c : cases) {
    SetUp();
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    EXPECT_EQ(video_set_option(c.key, c.value), c.result);
    if (c.check) c.check();
  }
  SetUp();
  // 127 characters are the longest name taken. One more is refused whole, not cut short, and the
  // name set before it stays.
  std::string longest(127, 'x');
  EXPECT_EQ(video_set_option("gpu_driver", longest.c_str()), 0);
  EXPECT_EQ(video_set_option("gpu_driver", (longest + "y").c_str()), -1);
  EXPECT_EQ(std::string(s.gpu_driver), longest);
}

TEST_F(DisplaySettings, LayoutOptionHonoursThe3dsModeAndTheDebugSwitch) {
  // In the 3DS mode the option's layout is taken as given. Outside it the same call stores the
  // single layout, as the first row of OptionTable shows, unless ZUM_DEBUG_LAYOUT is set.
  qm_3ds_mode_on.store(true);
  EXPECT_EQ(video_set_option("layout", "side"), 0);
  EXPECT_EQ(video_settings.layout.load(), VIDEO_LAYOUT_SIDE);
  qm_3ds_mode_on.store(false);
  setenv("ZUM_DEBUG_LAYOUT", "0", 1);  // set is on, whatever its value
  // The environment changed after the settings were reset, so the switches are read again before
  // the next option.
  video_reread_display_switches();
  EXPECT_EQ(video_set_option("layout", "large"), 0);
  EXPECT_EQ(video_settings.layout.load(), VIDEO_LAYOUT_LARGE);
}

// "off" keeps the remembered kind: turning fullscreen on returns to it.
TEST_F(DisplaySettings, FullscreenOffKeepsTheKind) {
  EXPECT_EQ(video_set_option("fullscreen", "exclusive"), 0);
  EXPECT_EQ(video_set_option("fullscreen", "off"), 0);
  EXPECT_EQ(video_is_fullscreen(), 0);
  // The argument is on or off, not the kind: 1 brings back the kind chosen last, which is 2 for
  // exclusive. After "borderless" below the same call gives 1.
  video_set_fullscreen(1);
  EXPECT_EQ(video_settings.fullscreen, 2);
  video_set_fullscreen(0);
  EXPECT_EQ(video_set_option("fullscreen", "borderless"), 0);
  video_set_fullscreen(0);
  video_set_fullscreen(1);
  EXPECT_EQ(video_settings.fullscreen, 1);
}

TEST_F(DisplaySettings, AnisotropyRoundsDownAndReachesTheRenderer) {
  // Rounded down to a power of two and kept within 1..16: 7 gives 4, 15 gives 8, 0 is raised to 1
  // and 1000 lowered to 16.
  const std::pair<int, int> cases[] = {{0, 1},  {1, 1},   {3, 2},    {7, 4},
                                       {15, 8}, {16, 16}, {1000, 16}};
  for (auto [n, want] : cases) {
    video_set_aniso(n);
    EXPECT_EQ(video_aniso(), want) << n;
  }
  // Seven calls, seven recordings: a value that changes nothing, such as the 1 that follows 0, is
  // passed on too.
  ASSERT_EQ(g_resolutions.size(), 7u);
  EXPECT_EQ(g_resolutions.back(), std::make_pair(1, 16));
  // The setter pulls 25 back to the largest factor, 10, where the option parser refuses 11
  // outright.
  video_set_resolution(25);
  EXPECT_EQ(video_resolution(), 10);
  EXPECT_EQ(g_resolutions.back(), std::make_pair(10, 16));
}

TEST_F(DisplaySettings, WindowSizes) {
  // Per scale step stacked takes 400x480, side 720x240, large 560x240, top 400x240 and bottom
  // 320x240; single is 240 high and as wide as the aspect asks. Side at 3 would be 2160 wide, more
  // than 1920, so it drops to 2 and 1440x480. Single at 2 is 480 * 16 / 9 = 853.3 wide, rounded to
  // 853. Without a known display, 38 steps of single give 16213x9120, while 39 would be 16640
  // wide, past 16384. 9000000 * 240 is already more than an int holds.
  struct Case {
    int layout, scale;
    float aspect;
    int usable_w, usable_h;  // 0: unknown
    int w, h;
  } cases[] = {
      // 1440 + 52 > 1040: the scale drops to 2 (960 + 52 fits).
      {VIDEO_LAYOUT_STACKED, 3, 16.f / 9, 1920, 1040, 800, 960},
      {VIDEO_LAYOUT_STACKED, 1, 16.f / 9, 320, 200, 400, 480},
      {VIDEO_LAYOUT_AUTO, 3, 16.f / 9, 1920, 1040, 800, 960},
      {VIDEO_LAYOUT_STACKED, 3, 16.f / 9, 0, 0, 1200, 1440},
      {VIDEO_LAYOUT_STACKED, 3, 16.f / 9, 200, 200, 400, 480},
      {VIDEO_LAYOUT_SIDE, 3, 16.f / 9, 1920, 1040, 1440, 480},
      {VIDEO_LAYOUT_LARGE, 4, 16.f / 9, 1920, 1080, 1680, 720},
      {VIDEO_LAYOUT_TOP, 2, 16.f / 9, 1920, 1080, 800, 480},
      {VIDEO_LAYOUT_BOTTOM, 2, 16.f / 9, 1920, 1080, 640, 480},
      // Single: no room kept for a title bar; lowered only when the display
      // cannot hold the window at all.
      {VIDEO_LAYOUT_SINGLE, 3, 16.f / 9, 1280, 720, 1280, 720},
      {VIDEO_LAYOUT_SINGLE, 3, 16.f / 9, 1279, 1040, 853, 480},
      {VIDEO_LAYOUT_SINGLE, 3, 16.f / 9, 640, 480, 427, 240},
      {VIDEO_LAYOUT_SINGLE, 3, 4.f, 640, 480, 960, 240},  // never below 1
      {VIDEO_LAYOUT_SINGLE, 2, 16.f / 9, 0, 0, 853, 480},
      {VIDEO_LAYOUT_SINGLE, 3, 21.f / 9, 0, 0, 1680, 720},
      // Scales no display holds: the largest that fits, and without a known
      // display the largest whose sides stay within 16384 pixels. No int
      // overflow on the way.
      {VIDEO_LAYOUT_SINGLE, 100000, 16.f / 9, 1920, 1040, 1707, 960},
      {VIDEO_LAYOUT_SINGLE, 9000000, 16.f / 9, 1920, 1040, 1707, 960},
      {VIDEO_LAYOUT_SINGLE, 9000000, 16.f / 9, 0, 0, 16213, 9120},
      {VIDEO_LAYOUT_SINGLE, INT32_MAX, 4.f, 0, 0, 16320, 4080},
      {VIDEO_LAYOUT_STACKED, 9000000, 16.f / 9, 1920, 1040, 800, 960},
      {VIDEO_LAYOUT_SIDE, INT32_MAX, 16.f / 9, 1920, 1040, 1440, 480},
      {VIDEO_LAYOUT_STACKED, 100000, 16.f / 9, 0, 0, 13600, 16320},
  };
  for (auto& c : cases) {
    int w = 0, h = 0;
    video_window_size(c.layout, c.scale, c.aspect, c.usable_w, c.usable_h, &w, &h);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.w, c.h))
        << "layout " << c.layout << " scale " << c.scale << " on " << c.usable_w << "x"
        << c.usable_h;
  }
}

// Interval 1 only in the launcher's window with V-Sync on and at most 60 FPS:
// the game process paces itself.
TEST_F(DisplaySettings, SwapInterval) {
  // All three conditions must hold: the third, fourth and fifth rows each break one of them and
  // get 0. 60 FPS still counts, 61 does not.
  struct Case {
    bool vsync;
    int fps;
    int launcher;
    int interval;
  } cases[] = {{true, 60, 1, 1}, {true, 30, 1, 1},  {true, 60, 0, 0},
               {true, 61, 1, 0}, {false, 60, 1, 0}, {true, 120, 0, 0}};
  for (auto& c : cases) {
    video_settings.vsync = c.vsync;
    video_game_fps = c.fps;
    SetLauncherMode(c.launcher);
    EXPECT_EQ(video_swap_interval(), c.interval) << c.vsync << " " << c.fps << " " << c.launcher;
  }

  // The setters pass it on only while OpenGL presents.
  SetLauncherMode(1);
  video_set_vsync(1);
  EXPECT_TRUE(g_intervals.empty());
  video_gl_presents.store(1);
  video_set_game_rate(60);
  video_set_game_rate(120);
  video_set_vsync(0);
  SetLauncherMode(0);
  video_set_game_rate(60);
  video_set_vsync(1);
  // Each setter call made since OpenGL presents passes on one interval, changed or not: 60 FPS
  // with V-Sync in the launcher gives 1, 120 FPS gives 0, V-Sync off gives 0, and the last two
  // calls are made outside the launcher and give 0. SetLauncherMode() itself passes nothing on.
  EXPECT_EQ(g_intervals, (std::vector<int>{1, 0, 0, 0, 0}));
}

TEST_F(DisplaySettings, AutomaticResolutionFactor) {
  // The top screen alone, stretched: its height is the drawable's.
  qm_3ds_mode_on.store(true);
  video_settings.layout.store(VIDEO_LAYOUT_TOP);
  video_settings.aspect = VIDEO_ASPECT_STRETCH;
  // The factor is the height over 240, rounded to the nearest with halves going up, and kept
  // within 1..10: 719 / 240 = 2.996 gives 3, 360 / 240 = 1.5 gives 2, but 359 gives 1. 119 would
  // round to 0 and is raised to 1; 2280 / 240 = 9.5 reaches 10, and 4000 is held there.
  const std::pair<int, int> cases[] = {{719, 3}, {119, 1},   {120, 1},   {359, 1},
                                       {360, 2}, {4000, 10}, {2280, 10}, {2279, 9}};
  for (auto [h, factor] : cases) EXPECT_EQ(video_auto_factor(640, h), factor) << h;
  // A 1-pixel top height counts; with the top screen not shown the drawable does.
  video_settings.layout.store(VIDEO_LAYOUT_BOTTOM);
  EXPECT_EQ(video_auto_factor(640, 719), 3);

  // Stacked in 1280x720 keeps a 360-pixel top screen: factor 2, told once.
  video_settings.layout.store(VIDEO_LAYOUT_STACKED);
  video_settings.aspect = VIDEO_ASPECT_KEEP;
  // The second call finds the factor unchanged and sends nothing. At 1280x1440 the two stacked
  // screens are 720 pixels high each, and 720 / 240 = 3 is sent.
  video_apply_auto_resolution(1280, 720);
  video_apply_auto_resolution(1280, 720);
  video_apply_auto_resolution(1280, 1440);
  EXPECT_EQ(g_resolutions, (std::vector<std::pair<int, int>>{{2, 1}, {3, 1}}));
}

TEST_F(DisplaySettings, WhenTheBottomScreenIsNeeded) {
  // Outside the 3DS mode the layout setting does not count, so even stacked gives 0. There one
  // reason alone is enough for 1: the screen shown elsewhere, a bottom display, ZUM_SEQ or
  // ZUM_DEBUG_LAYOUT. In the 3DS mode the layout decides, and the automatic one depends on the
  // moment: in play it follows auto_gameplay, so single gives 0 and large 1, while out of play the
  // bottom screen is needed even with single there.
  struct Case {
    bool three_ds, debug_layout, elsewhere;
    int layout;
    bool in_play;
    int auto_gameplay;
    bool bottom_display, seq;
    int needed;
  } cases[] = {
      {false, false, false, VIDEO_LAYOUT_SINGLE, false, 2, false, false, 0},
      {false, false, false, VIDEO_LAYOUT_STACKED, false, 2, false, false, 0},
      {false, false, false, VIDEO_LAYOUT_SINGLE, false, 2, true, false, 1},
      {false, false, true, VIDEO_LAYOUT_SINGLE, false, 2, false, false, 1},
      {false, false, false, VIDEO_LAYOUT_SINGLE, false, 2, false, true, 1},
      {false, true, false, VIDEO_LAYOUT_TOP, false, 2, false, false, 1},
      {true, false, false, VIDEO_LAYOUT_STACKED, false, 2, false, false, 1},
      {true, false, false, VIDEO_LAYOUT_SINGLE, false, 2, false, false, 0},
      {true, false, true, VIDEO_LAYOUT_SINGLE, false, 2, false, false, 1},
      {true, false, false, VIDEO_LAYOUT_AUTO, false, VIDEO_LAYOUT_SINGLE, false, false, 1},
      {true, false, false, VIDEO_LAYOUT_AUTO, true, VIDEO_LAYOUT_SINGLE, false, false, 0},
      {true, false, false, VIDEO_LAYOUT_AUTO, true, VIDEO_LAYOUT_LARGE, false, false, 1},
  };
  for (auto& c : cases) {
    SetUp();
    qm_3ds_mode_on.store(c.three_ds);
    // Set after SetUp(), which unsets both switches. Being set is what counts: ZUM_SEQ with the
    // value 0 still asks for the bottom screen.
    if (c.debug_layout) setenv("ZUM_DEBUG_LAYOUT", "", 1);
    if (c.seq) setenv("ZUM_SEQ", "0", 1);
    video_set_bottom_elsewhere(c.elsewhere);
    video_settings.layout.store(c.layout);
    video_in_play.store(c.in_play);
    video_settings.auto_gameplay.store(c.auto_gameplay);
    video_settings.bottom_display.store(c.bottom_display);
    EXPECT_EQ(video_needs_bottom_screen(), c.needed)
        << c.three_ds << c.debug_layout << c.elsewhere << " layout " << c.layout << " play "
        << c.in_play << " auto " << c.auto_gameplay << " display " << c.bottom_display << " seq "
        << c.seq;
    unsetenv("ZUM_DEBUG_LAYOUT");
    unsetenv("ZUM_SEQ");
  }
}

TEST_F(DisplaySettings, FastForwardLinesAreCappedAtForty) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(video_fast_forward(), 0);  // no change, no line
  // Two flags can hold fast-forward, and either of them is enough. A line is printed when the
  // answer changes, so the second call here adds none.
  video_fast_forward_held[1] = true;
  EXPECT_EQ(video_fast_forward(), 1);
  EXPECT_EQ(video_fast_forward(), 1);
  video_fast_forward_held[1] = false;
  EXPECT_EQ(video_fast_forward(), 0);
  // 60 more changes on top of the two lines so far: 38 of them are printed and the rest are
  // silent, while the returned state stays right to the end.
  for (int i = 0; i < 60; ++i) {
    video_fast_forward_held[0] = !video_fast_forward_held[0];
    EXPECT_EQ(video_fast_forward(), video_fast_forward_held[0] ? 1 : 0);
  }
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("[input] fast-forward on (3x)\n[input] fast-forward off\n", 0), 0u) << out;
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 40u) << out;
}

TEST_F(DisplaySettings, NoWindowMessageIsPrintedWithTheSwitch) {
  setenv("ZUM_NO_MESSAGE_BOX", "1", 1);
  const std::string head =
      "video: (the message, left out: ZUM_NO_MESSAGE_BOX) Quillmere could not open its window: "
      "it needs a graphics driver\nwith Vulkan or OpenGL 3.3, and this computer has none that can "
      "show one.\n\nInstall your system's Vulkan or OpenGL driver (Mesa's for AMD and\nIntel "
      "graphics, or NVIDIA's own).\n\nReason: ";
  testing::internal::CaptureStderr();
  // No error text has been stored, so the reason is "unknown", and without a log folder the
  // message speaks of "the log".
  video_show_no_window_message(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), head + "unknown\nDetails: the log\n");

  // Both buffers are filled by hand to stand for failed attempts; the message gives this text
  // first and joins the OpenGL one to it with "; OpenGL: ".
  snprintf(video_last_error, sizeof video_last_error,
           "vkCreateInstance(&ici, NULL, &inst) failed (-9)");
  snprintf(video_gl_error, sizeof video_gl_error, "OpenGL 3.3: no visual");
  testing::internal::CaptureStderr();
  video_show_no_window_message("/home/u/user/logs");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            head +
                "vkCreateInstance(&ici, NULL, &inst) failed (-9); OpenGL: OpenGL 3.3: no visual\n"
                "Details: /home/u/user/logs\n");
}

}  // namespace
