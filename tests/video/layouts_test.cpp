// Screen layouts: the fixed arrangements in each aspect mode, the game
// layer's single view, the bottom screen shown elsewhere and the layout key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "game/game.h"
#include "settings/settings.h"
#include "video/video_internal.h"

namespace {

class Layouts : public ::testing::Test {
 protected:
  // The settings, the 3DS mode flag and the bottom-elsewhere switch are process-wide, so each test
  // starts from a full reset and only then turns the 3DS mode on. Without that mode every layout
  // collapses to the single view.
  void SetUp() override {
    unsetenv("ZUM_DEBUG_LAYOUT");
    video_settings_reset_for_tests();
    qm_3ds_mode_on.store(true);
  }
  void TearDown() override {
    qm_3ds_mode_on.store(false);
    video_settings_reset_for_tests();
  }
};

// Puts a whole rectangle into one string, so a single comparison covers four numbers and the flag.
// %g drops trailing zeros, so 340.0f prints as 340, and rounds to six significant digits, which
// hides tiny float errors.
std::string text(const ScreenRect& r) {
  char buf[96];
  snprintf(buf, sizeof buf, "(%g, %g, %g, %g) %s", double(r.x), double(r.y), double(r.width),
           double(r.height), r.shown ? "shown" : "hidden");
  return buf;
}

TEST_F(Layouts, FixedArrangementsInEachAspectMode) {
  // A 3DS top screen is 400x240 and the bottom 320x240. Stacked in 1280x720 with the aspect kept,
  // the pair of 400x480 scales by min(3.2, 1.5) = 1.5: the top is 600x360 at x = (1280 - 600) / 2
  // = 340. The integer mode floors that to 1 and centres the pair, hence y = 120. Stretching
  // scales each axis alone, by 3.2 and 1.5. A hidden screen still gets a rectangle.
  struct Case {
    int layout, aspect, w, h;
    const char* top;
    const char* bottom;
  } cases[] = {
      {VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, 1280, 720, "(340, 0, 600, 360) shown",
       "(400, 360, 480, 360) shown"},
      {VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_INTEGER, 1280, 720, "(440, 120, 400, 240) shown",
       "(480, 360, 320, 240) shown"},
      {VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_STRETCH, 1280, 720, "(0, 0, 1280, 360) shown",
       "(128, 360, 1024, 360) shown"},
      {VIDEO_LAYOUT_LARGE, VIDEO_ASPECT_STRETCH, 1120, 720, "(0, 0, 800, 720) shown",
       "(800, 360, 320, 360) shown"},
      {VIDEO_LAYOUT_SIDE, VIDEO_ASPECT_KEEP, 1440, 720, "(0, 120, 800, 480) shown",
       "(800, 120, 640, 480) shown"},
      // Below 1 the integer mode keeps the fraction.
      {VIDEO_LAYOUT_TOP, VIDEO_ASPECT_INTEGER, 300, 200, "(0, 10, 300, 180) shown",
       "(30, 190, 240, 180) hidden"},
      {VIDEO_LAYOUT_TOP, VIDEO_ASPECT_INTEGER, 1000, 700, "(100, 110, 800, 480) shown",
       "(180, 590, 640, 480) hidden"},
      {VIDEO_LAYOUT_BOTTOM, VIDEO_ASPECT_KEEP, 1280, 720, "(160, 0, 1200, 720) hidden",
       "(160, 0, 960, 720) shown"},
  };
  for (auto& c : cases) {
    video_settings.layout.store(c.layout);
    video_settings.aspect = c.aspect;
    ScreenRect top, bottom;
    video_layout_screens(c.w, c.h, &top, &bottom);
    // Names the failing row; the two top-only integer rows share this label and differ by their
    // rectangles.
    SCOPED_TRACE("layout " + std::to_string(c.layout) + " aspect " + std::to_string(c.aspect));
    EXPECT_EQ(text(top), c.top);
    EXPECT_EQ(text(bottom), c.bottom);
    EXPECT_EQ(video_current_layout(), c.layout);
  }
}

// Outside the 3DS mode every setting, and under it the single layout (also as
// the automatic-gameplay one), hand the placement to the game layer.
TEST_F(Layouts, SingleIsTheGameLayersView) {
  ScreenRect want_top, want_bottom;
  qm_fit_output_rect(&want_top, &want_bottom, 1000, 700);
  // Set by hand, so the expectation does not hang on what the fitting call leaves in the flag.
  want_top.shown = 1;
  auto check = [&](const char* what) {
    // Both rectangles start with wrong values and the opposite flags, so a field the call forgets
    // to write makes the comparison fail.
    ScreenRect top{1, 1, 1, 1, 0}, bottom{1, 1, 1, 1, 1};
    video_layout_screens(1000, 700, &top, &bottom);
    EXPECT_EQ(text(top), text(want_top)) << what;
    EXPECT_EQ(text(bottom), "(0, 0, 0, 0) hidden") << what;
    EXPECT_EQ(video_current_layout(), VIDEO_LAYOUT_SINGLE) << what;
  };
  qm_3ds_mode_on.store(false);
  for (int layout = 0; layout < VIDEO_LAYOUT_COUNT; ++layout) {
    video_settings.layout.store(layout);
    check(("outside the 3DS mode, layout " + std::to_string(layout)).c_str());
  }
  // Under the 3DS mode this switch forces the top-only layout; outside it the single view must
  // still win.
  video_set_bottom_elsewhere(1);
  check("outside the 3DS mode, the bottom screen elsewhere");
  video_set_bottom_elsewhere(0);
  qm_3ds_mode_on.store(true);
  video_settings.layout.store(VIDEO_LAYOUT_SINGLE);
  check("single");
  video_settings.layout.store(VIDEO_LAYOUT_AUTO);
  video_settings.auto_gameplay.store(VIDEO_LAYOUT_SINGLE);
  video_in_play.store(1);
  check("auto in play");
}

TEST_F(Layouts, AutoFollowsPlay) {
  video_settings.layout.store(VIDEO_LAYOUT_AUTO);
  EXPECT_EQ(video_current_layout(), VIDEO_LAYOUT_STACKED);
  ScreenRect top, bottom;
  video_layout_screens(1280, 720, &top, &bottom);
  EXPECT_EQ(text(top), "(340, 0, 600, 360) shown");
  video_in_play.store(1);
  EXPECT_EQ(video_current_layout(), VIDEO_LAYOUT_LARGE);
  // 1120x480 is exactly an 800x480 top beside a 320x240 bottom, so the scale is 1 and no margins
  // appear. The bottom screen sits at the lower right, at y = 480 - 240.
  video_layout_screens(1120, 480, &top, &bottom);
  EXPECT_EQ(text(top), "(0, 0, 800, 480) shown");
  EXPECT_EQ(text(bottom), "(800, 240, 320, 240) shown");
}

// The second display shows the bottom screen: the top one fills the window.
TEST_F(Layouts, BottomElsewhereShowsTheTopAlone) {
  video_settings.layout.store(VIDEO_LAYOUT_STACKED);
  video_set_bottom_elsewhere(1);
  // The switch overrides the stored layout without changing it, which is why the bottom screen
  // comes back below once it is cleared. The top fits by height: 720 / 240 = 3 gives 1200x720,
  // with (1280 - 1200) / 2 = 40 on each side.
  EXPECT_EQ(video_current_layout(), VIDEO_LAYOUT_TOP);
  ScreenRect top, bottom;
  video_layout_screens(1280, 720, &top, &bottom);
  EXPECT_EQ(text(top), "(40, 0, 1200, 720) shown");
  EXPECT_EQ(bottom.shown, 0);
  video_set_bottom_elsewhere(0);
  video_layout_screens(1280, 720, &top, &bottom);
  EXPECT_EQ(bottom.shown, 1);
}

// The key walks a ring of seven layouts. Starting from single, the seventh press is back at
// single, and two more show that the ring wraps, ending on stacked.
TEST_F(Layouts, NinePressesOfTheLayoutKey) {
  EXPECT_EQ(video_settings.layout.load(), VIDEO_LAYOUT_SINGLE);
  const char* const keys[] = {"auto",   "stacked", "side", "large",  "top",
                              "bottom", "single",  "auto", "stacked"};
  const char* const status[] = {"Layout: auto",          "Layout: stacked",  "Layout: side by side",
                                "Layout: large top",     "Layout: top only", "Layout: bottom only",
                                "Layout: single screen", "Layout: auto",     "Layout: stacked"};
  testing::internal::CaptureStderr();
  std::string lines;
  for (int i = 0; i < 9; ++i) {
    // Cleared before each press, so the press itself has to raise it again.
    video_status.changed = false;
    // Reading the clock before and after the press brackets the moment the 1.5 second end time was
    // computed, so a slow machine cannot fail the test.
    double before = video_now_seconds();
    video_next_layout();
    EXPECT_STREQ(video_status.text, status[i]);
    EXPECT_TRUE(video_status.changed);
    EXPECT_GE(video_status.end_time, before + 1.5);
    EXPECT_LE(video_status.end_time, video_now_seconds() + 1.5);
    lines += std::string("zum: layout ") + keys[i] + "\n";
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), lines);
  EXPECT_EQ(video_settings.layout.load(), VIDEO_LAYOUT_STACKED);
}

}  // namespace
