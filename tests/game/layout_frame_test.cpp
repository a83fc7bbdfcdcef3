// The one-screen layout frame: target aspect, easing, map zoom, view state
// log, letterboxed rectangle and the factors the draws read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "video/video.h"

namespace {

// A view is recognised only when both of its values are in the frame's signature. The tests pass a
// count of 1 to leave a view without changing the array.
constexpr uint32_t kMap1 = 0x249082F4, kMap2 = 0x552492BD;
constexpr uint32_t kHud1 = 0x42BB2088, kHud2 = 0xB9677785;

// TargetAspectFromSettings fills these by position, so the order of the first four must stay.
// hud_within_16_9 is left out there and keeps its false.
struct Settings {
  bool widescreen = true, ultrawide = true, fill_16_10 = true, aspect_4_3 = false;
  bool hud_within_16_9 = false;
};

class Layout : public testing::Test {
 protected:
  // The settings, the signature, the scene and the layout are global, so TearDown runs the same
  // steps to keep one test's values from the next.
  void SetUp() override {
    unsetenv("ZUM_QM_MAP_ZOOM");
    Use(Settings{});
    qm_signature_reset_for_tests();
    qm_scene_reset_for_tests();
    qm_layout_reset_for_tests();
  }
  void TearDown() override { SetUp(); }
  static void Use(const Settings& s) {
    QM::PublishedSettings& p = QM::published_settings;
    p.widescreen.store(s.widescreen);
    p.ultrawide.store(s.ultrawide);
    p.fill_16_10.store(s.fill_16_10);
    p.aspect_4_3.store(s.aspect_4_3);
    p.hud_within_16_9.store(s.hud_within_16_9);
  }
  // The sevens and the quad count of 3 are junk put in beforehand, so that a zero found afterwards
  // was written by qm_layout_frame().
  QmLayoutView Frame(double now, float w, float h) {
    QmLayoutView v;
    v.view_x = v.view_y = v.view_right = v.view_bottom = 7;
    v.quad_count = 3;
    qm_layout_frame(&v, now, w, h);
    return v;
  }
  static std::vector<float> Rect(const QmLayoutView& v) { return {v.x, v.y, v.width, v.height}; }
  // Swallows what the scene change prints, so that it does not mix with the test's output.
  static void Scene(const char* path) {
    testing::internal::CaptureStderr();
    qm_scene_from_path(path);
    testing::internal::GetCapturedStderr();
  }
};

TEST_F(Layout, RectanglesOnceEased) {
  // At 1024x768 the aspect is held at 1.6: the height is 1024 / 1.6 = 640 and the bars are (768 -
  // 640) / 2 = 64. Without ultrawide, 3840x1080 gets a 1920 wide picture at x = (3840 - 1920) / 2
  // = 960.
  const struct {
    float w, h;
    bool ultrawide;
    std::vector<float> rect;
    float aspect;
  } rows[] = {
      {1920, 1080, true, {0, 0, 1920, 1080}, 1.7777778f},
      {1024, 768, true, {0, 64, 1024, 640}, 1.6f},
      {3840, 1080, false, {960, 0, 1920, 1080}, 1.7777778f},
      {3840, 1080, true, {0, 0, 3840, 1080}, 3.5555556f},
      {800, 2000, true, {0, 750, 800, 500}, 1.6f},
  };
  for (const auto& r : rows) {
    qm_layout_reset_for_tests();
    Settings s;
    s.ultrawide = r.ultrawide;
    Use(s);
    QmLayoutView v = Frame(1.0, r.w, r.h);
    // The first frame takes the target at once.
    EXPECT_EQ(Rect(v), r.rect) << r.w << "x" << r.h;
    EXPECT_FLOAT_EQ(qm_output_aspect.load(), r.aspect);
    EXPECT_EQ(v.view_x, 0);
    EXPECT_EQ(v.view_bottom, 0);
    EXPECT_EQ(v.quads, nullptr);
    EXPECT_EQ(v.quad_count, 0);
    // The output rectangle must agree with the frame's. With one screen the bottom one is empty.
    ScreenRect top, bottom;
    qm_fit_output_rect(&top, &bottom, r.w, r.h);
    EXPECT_EQ((std::vector<float>{top.x, top.y, top.width, top.height}), r.rect);
    EXPECT_EQ(bottom.width, 0);
  }
}

// In row order: 4:3 wins over ultrawide; widescreen off gives 5:3; a height of 0 falls back to
// 16:9; without fill_16_10 a narrow window gets 16:9; with it, 1000x800 (1.25) is raised to 1.6;
// 2100x900 keeps its own ratio.
TEST_F(Layout, TargetAspectFromSettings) {
  const struct {
    Settings s;
    float w, h, aspect;
  } rows[] = {
      {{true, true, true, true}, 3840, 1080, 1.3333334f},
      {{false, true, true, false}, 3840, 1080, 1.6666666f},
      {{true, true, true, false}, 1000, 0, 1.7777778f},
      {{true, true, false, false}, 1024, 768, 1.7777778f},
      {{true, true, true, false}, 1000, 800, 1.6f},
      {{true, true, true, false}, 2100, 900, 2100.0f / 900.0f},
  };
  for (const auto& r : rows) {
    qm_layout_reset_for_tests();
    Use(r.s);
    Frame(5.0, r.w, r.h);
    EXPECT_FLOAT_EQ(qm_output_aspect.load(), r.aspect) << r.w << "x" << r.h;
  }
}

TEST_F(Layout, Easing) {
  Frame(10.0, 1920, 1080);
  const double dt = 1.0 / 60;
  // Each frame moves by dt / 0.3 of the remaining distance plus 0.002. At 60 Hz the first step is
  // 0.1777778 / 18 + 0.002 = 0.0118765, which gives 1.76590.
  const float expect[] = {1.76590f, 1.75468f, 1.74409f};
  for (int i = 0; i < 3; ++i) {
    Frame(10.0 + dt * (i + 1), 1024, 768);
    EXPECT_NEAR(qm_output_aspect.load(), expect[i], 5e-6) << "frame " << i + 1;
  }
  // Arrives without passing the target.
  for (int i = 3; i < 40; ++i) Frame(10.0 + dt * (i + 1), 1024, 768);
  // Exact equality holds because the fixed 0.002 closes the last gap and the step stops at the
  // target; a purely proportional step would only come near it.
  EXPECT_EQ(qm_output_aspect.load(), 1.6f);

  // A 2 s gap counts as 0.1 s: a third of the way plus 0.002.
  qm_layout_reset_for_tests();
  Frame(10.0, 1920, 1080);
  Frame(12.0, 1024, 768);
  const float g = 1.7777778f;
  EXPECT_NEAR(qm_output_aspect.load(), g - ((g - 1.6f) / 3 + 0.002f), 1e-6);

  // The same time twice, or time going back, jumps to the target.
  Frame(12.0, 1920, 1080);
  EXPECT_EQ(qm_output_aspect.load(), 1.7777778f);
  // A normal step after the jump eases again, from 1.7778 to about 1.766, so the jump backwards
  // below has a distance to cover.
  Frame(12.0 + dt, 1024, 768);
  EXPECT_GT(qm_output_aspect.load(), 1.7f);
  Frame(11.0, 1024, 768);
  EXPECT_EQ(qm_output_aspect.load(), 1.6f);
}

TEST_F(Layout, WorldMapZoom) {
  const uint32_t map[] = {kMap1, kMap2};
  qm_set_frame_signature(map, 2);
  Frame(1.0, 2520, 1080);  // 21:9
  for (int i = 1; i < 60; ++i) Frame(1.0 + i / 60.0, 2520, 1080);
  EXPECT_EQ(qm_map_zoom.load(), 1.0f) << "without the switch";

  setenv("ZUM_QM_MAP_ZOOM", "1", 1);
  qm_layout_reset_for_tests();
  Frame(1.0, 2520, 1080);
  // 2520 / 1080 is 2.3333, so the zoom is 2.3333 / 1.7778 = 1.3125 and the first offset (1.3125 -
  // 1) * 0.8 = 0.25.
  const float e = qm_output_aspect.load();
  EXPECT_FLOAT_EQ(qm_map_zoom.load(), e / 1.7777778f) << "the first frame jumps";
  float a, b;
  qm_map_zoom_offset(&a, &b);
  EXPECT_FLOAT_EQ(a, (e / 1.7777778f - 1) * 0.8f);
  EXPECT_EQ(b, 0);
  // Off the map the zoom eases back to 1.
  qm_set_frame_signature(map, 1);
  Frame(1.0 + 1 / 60.0, 2520, 1080);
  // Strictly between the two values: leaving the map must start an ease, not a jump.
  EXPECT_GT(qm_map_zoom.load(), 1.0f);
  EXPECT_LT(qm_map_zoom.load(), e / 1.7777778f);
  for (int i = 2; i < 80; ++i) Frame(1.0 + i / 60.0, 2520, 1080);
  EXPECT_EQ(qm_map_zoom.load(), 1.0f);
}

// A state is logged once it has lasted half a second, and only if it differs from the last one
// logged. Seen first at 1.0, the course is still silent at 1.4 and logged at 1.5; at 3.0 it is not
// repeated.
TEST_F(Layout, ViewStateLoggedAfterHalfASecond) {
  Scene("StageData/W1Stage1.szs");
  auto frame = [&](double now) {
    testing::internal::CaptureStderr();
    Frame(now, 1920, 1080);
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(frame(1.0), "");
  EXPECT_EQ(frame(1.4), "");
  EXPECT_EQ(frame(1.5), "[state] a course, its HUD not shown yet (its start)\n");
  EXPECT_EQ(frame(3.0), "");
  // The HUD flickers on for less than half a second: never logged.
  const uint32_t hud[] = {kHud1, kHud2};
  qm_set_frame_signature(hud, 2);
  EXPECT_EQ(frame(3.1), "");
  EXPECT_EQ(frame(3.5), "");
  // Back at 3.6 to the state logged before, so even 0.9 s later nothing is printed.
  qm_set_frame_signature(hud, 1);
  EXPECT_EQ(frame(3.6), "");
  EXPECT_EQ(frame(4.5), "");
  // The pause menu over the course.
  qm_set_frame_signature(hud, 2);
  // Set before the next frame together with the HUD, so the frame at 5.0 sees one new state, the
  // pause menu, and its half second starts there.
  qm_set_menu_over(1);
  EXPECT_EQ(frame(5.0), "");
  EXPECT_EQ(frame(5.6), "[state] a course's pause menu\n");
  qm_set_menu_over(0);
  EXPECT_EQ(frame(5.7), "");
  EXPECT_EQ(frame(6.3), "[state] in a course\n");
}

// With g = 16/9, or 5/3 when widescreen is off, the rows follow a = min(1, e / g) and b = (5/3) /
// max(e, g). For e = 1.6 that is a = 0.9 and b = 0.9375. fit_b differs from 1 only with
// hud_within_16_9 on a picture wider than 16:9: 1.7778 / 3.5556 = 0.5.
TEST_F(Layout, HudFactors) {
  const struct {
    float e;
    bool widescreen, within;
    float a, b, fit_b;
  } rows[] = {
      {1.7777778f, true, false, 1, 0.9375f, 1},    {2.0f, true, false, 1, 0.8333333f, 1},
      {1.6f, true, false, 0.9f, 0.9375f, 1},       {1.6f, false, false, 0.96f, 1.0f, 1},
      {3.5555556f, true, true, 1, 0.46875f, 0.5f}, {1.7777778f, true, true, 1, 0.9375f, 1},
  };
  for (const auto& r : rows) {
    Settings s;
    s.widescreen = r.widescreen;
    s.hud_within_16_9 = r.within;
    Use(s);
    // Stored directly, without a frame, so no easing or window size takes part.
    qm_output_aspect.store(r.e);
    float a, b;
    qm_hud_scale(&a, &b);
    EXPECT_NEAR(a, r.a, 1e-6) << r.e;
    EXPECT_NEAR(b, r.b, 1e-6) << r.e;
    qm_map_zoom.store(1.5f);
    float ta, tb;
    qm_top_hud_scale(&ta, &tb);
    EXPECT_FLOAT_EQ(ta, a * 1.5f);
    EXPECT_FLOAT_EQ(tb, b * 1.5f);
    float fa = 0, fb = 0;
    qm_hud_fit_factors(&fa, &fb);
    EXPECT_EQ(fa, 1.0f);
    EXPECT_NEAR(fb, r.fit_b, 1e-6) << r.e;
  }
  Use(Settings{});
  // No frame has been laid out since the reset, so only the settings decide: 16:9, or 5:3 with
  // widescreen off.
  EXPECT_EQ(qm_target_aspect(), 1.7777778f);
  Settings off;
  off.widescreen = false;
  Use(off);
  EXPECT_EQ(qm_target_aspect(), 1.6666666f);
}

TEST_F(Layout, SingleScreenAndThreeDsFlags) {
  EXPECT_EQ(qm_single_screen_active(), 0);
  // A value other than 0 or 1 reads back as 1.
  qm_set_single_screen(5);
  EXPECT_EQ(qm_single_screen_active(), 1);
  qm_set_single_screen(0);
  EXPECT_EQ(qm_single_screen_active(), 0);
  EXPECT_EQ(qm_three_ds_mode(), 0);
  qm_3ds_mode_on.store(true);
  EXPECT_EQ(qm_three_ds_mode(), 1);
  qm_3ds_mode_on.store(false);
  QM::published_settings.wide_culling.store(false);
  EXPECT_EQ(qm_wide_culling_on(), 0);
  // Use() does not touch wide_culling, so the test itself has to leave it on for those that
  // follow.
  QM::published_settings.wide_culling.store(true);
  EXPECT_EQ(qm_wide_culling_on(), 1);
}

}  // namespace
