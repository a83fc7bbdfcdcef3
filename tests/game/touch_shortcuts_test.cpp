// Controller shortcuts, tick by tick on a test clock over fixture signatures
// and seen-draw lists: the world map's panel, courses and tabs, the file
// screens' Copy and Erase, the course's item ring and camera arrows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "settings/settings.h"
#include "tests/game/game_test_util.h"

namespace {

constexpr uint32_t kA = 1 << 0, kB = 1 << 1, kSelect = 1 << 2, kRight = 1 << 4, kLeft = 1 << 5,
                   kUp = 1 << 6, kR = 1 << 8, kL = 1 << 9, kCircleRight = 1u << 28;
const std::vector<uint32_t> kWorldMap = {0x249082F4, 0x552492BD};
const std::vector<uint32_t> kCourse = {0x42BB2088, 0xB9677785};
constexpr uint32_t kMenuHash = 0x0573B779;

double g_now = 100.0;

struct Tick {
  uint32_t pad;  // what the game gets
  bool touched;
  int x, y;
  int capture;
  std::string log;
};

class TouchShortcuts : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  void Reset() {
    qm_signature_reset_for_tests();
    qm_touch_shortcuts_reset_for_tests();
    qm_shortcuts_clock = [] { return g_now; };
    qm_3ds_mode_on.store(false);
    g_now = 100.0;
  }
  static void Signature(std::vector<uint32_t> hashes) {
    qm_set_frame_signature(hashes.data(), int(hashes.size()));
  }
  static void Seen(const std::vector<QmSeenDraw>& draws) {
    qm_seen_draws_clear();
    for (const QmSeenDraw& d : draws) qm_seen_draw_add(d.hash, d.x0, d.x1, d.y0, d.y1);
    qm_seen_draws_flip();
  }
  // One input poll: the world map's shortcuts first, the others when they
  // made no touch. dt: seconds since the last tick.
  static Tick Poll(uint32_t pad, double dt = 1.0 / 60) {
    g_now += dt;
    Tick t{pad, false, -1, -1, 0, ""};
    testing::internal::CaptureStderr();
    t.touched = qm_world_map_touch_shortcuts(&t.pad, 0, &t.capture, nullptr, nullptr, &t.x, &t.y);
    if (!t.touched) t.touched = qm_pad_touch_shortcuts(&t.pad, &t.x, &t.y);
    t.log = testing::internal::GetCapturedStderr();
    return t;
  }
  // Five course icons of one size in a row, their row at y 115.
  static std::vector<QmSeenDraw> Courses(std::vector<float> xs) {
    std::vector<QmSeenDraw> d = {{0x92FFF6DA, 20, 300, 110, 120}};
    for (float x : xs) d.push_back({0x11111111, x - 10, x + 10, 100.2f, 129.6f});
    return d;
  }
  static void PullPanelUp() {
    Signature(kWorldMap);
    Poll(kSelect);
    Poll(0);
    ASSERT_TRUE(qm_map_panel_up.load());
  }
};

TEST_F(TouchShortcuts, WorldMapPanelAndWhatReachesTheGame) {
  Signature(kWorldMap);
  Seen(Courses({40, 80, 120, 160, 200}));
  // Panel down: A, L and R reach the game.
  Tick t = Poll(kA | kL | kR);
  EXPECT_EQ(t.pad, kA | kL | kR);
  EXPECT_FALSE(t.touched);
  EXPECT_EQ(t.capture, 0);
  Poll(0);
  // Select pulls it up and never reaches the game.
  t = Poll(kSelect);
  EXPECT_EQ(t.pad, 0u);
  EXPECT_EQ(t.log, "[input] the world map's touch screen pulled up (Select)\n");
  EXPECT_TRUE(qm_map_panel_up.load());
  t = Poll(0);
  EXPECT_EQ(t.capture, 3) << "the game gets neither the D-pad nor the circle pad";
  // Now A, L and R never reach it, and a D-pad press is swallowed until released.
  EXPECT_EQ(Poll(kA | kR).pad, 0u);
  EXPECT_EQ(Poll(kA | kR).pad, 0u);
  Poll(0, 1.0);
  EXPECT_EQ(Poll(kUp).pad, 0u);
  EXPECT_EQ(Poll(kUp).pad, 0u);
  // Select again puts it away.
  Poll(0);
  t = Poll(kSelect);
  EXPECT_EQ(t.log, "[input] the world map's touch screen put away (Select)\n");
  EXPECT_FALSE(qm_map_panel_up.load());
}

TEST_F(TouchShortcuts, CoursesOnThePulledUpMap) {
  PullPanelUp();
  Seen(Courses({200, 40, 120, 80, 160}));
  Tick t = Poll(kLeft);  // Left at the first course stays there
  EXPECT_FALSE(t.touched);
  Poll(0);
  Poll(kRight);
  Poll(0);
  t = Poll(kA);
  EXPECT_TRUE(t.touched);
  EXPECT_EQ(t.x, 80);
  EXPECT_EQ(t.y, 115);
  EXPECT_EQ(t.log, "[input] the world map's course 2 of 5 touched at 80, 115 (A)\n");
  float centre[3];
  ASSERT_TRUE(qm_world_map_overlay_rect(centre));
  EXPECT_EQ(centre[0], 80);
  EXPECT_EQ(centre[1], 115);
  EXPECT_EQ(centre[2], 17);
  // The touch lasts 0.12 s.
  EXPECT_TRUE(Poll(kA, 0.1).touched);
  EXPECT_FALSE(Poll(0, 0.03).touched);

  // The circle pad moves too; the last course is the end.
  for (int i = 0; i < 6; ++i) {
    Poll(kCircleRight);
    Poll(0);
  }
  t = Poll(kA);
  EXPECT_EQ(t.x, 200);

  // Without a selection the cursor's course is the start.
  qm_touch_shortcuts_reset_for_tests();
  qm_shortcuts_clock = [] { return g_now; };
  std::vector<QmSeenDraw> seen = Courses({40, 80, 120, 160, 200});
  seen.push_back({0xB912B655, 150, 180, 60, 70});
  Seen(seen);
  Poll(0);
  ASSERT_TRUE(qm_world_map_overlay_rect(centre));
  EXPECT_EQ(centre[0], 160);
}

TEST_F(TouchShortcuts, CourseIconsThatCount) {
  PullPanelUp();
  // Two icons 5 pixels apart are one course.
  Seen(Courses({40, 45, 120, 160}));
  for (int i = 0; i < 5; ++i) {
    Poll(kRight);
    Poll(0);
  }
  Tick t = Poll(kA);
  EXPECT_EQ(t.log, "[input] the world map's course 3 of 3 touched at 160, 115 (A)\n");

  // Fewer than three of one size: no courses, A does nothing, R and L still
  // switch tabs (W3 at x 100: tab index 2).
  Seen({{0x92FFF6DA, 20, 300, 110, 120},
        {0x11111111, 30, 50, 100, 130},
        {0x11111111, 70, 90, 100, 130},
        {0xD29BD3FF, 85, 115, 10, 30}});
  Poll(0, 1.0);
  t = Poll(kA);
  EXPECT_FALSE(t.touched);
  float centre[3];
  EXPECT_FALSE(qm_world_map_overlay_rect(centre));
  Poll(0);
  t = Poll(kR);
  EXPECT_TRUE(t.touched);
  EXPECT_EQ(t.x, 140);
  EXPECT_EQ(t.y, 20);
  EXPECT_EQ(t.log, "[input] the world map's tab W4 touched (RB)\n");
  Poll(0, 1.0);
  t = Poll(kL);
  EXPECT_EQ(t.x, 60);
  EXPECT_EQ(t.log, "[input] the world map's tab W2 touched (LB)\n");

  // W8, the last tab: R does nothing, L touches W7.
  Seen({{0xD29BD3FF, 285, 315, 10, 30}});
  Poll(0, 1.0);
  EXPECT_FALSE(Poll(kR).touched);
  Poll(0);
  t = Poll(kL);
  EXPECT_EQ(t.x, 260);
}

TEST_F(TouchShortcuts, WhatPutsThePanelAway) {
  PullPanelUp();
  Signature({kWorldMap[0], kWorldMap[1], kMenuHash});
  EXPECT_EQ(Poll(0).log, "[input] the world map's touch screen put away (a menu)\n");
  EXPECT_FALSE(qm_map_panel_up.load());

  PullPanelUp();
  Signature({});
  EXPECT_EQ(Poll(0, 0.2).log, "");
  EXPECT_TRUE(qm_map_panel_up.load()) << "away for 0.2 s";
  Signature(kWorldMap);
  Poll(0);
  Signature({});
  Poll(0, 0.2);
  EXPECT_EQ(Poll(0, 0.1).log, "[input] the world map's touch screen put away (the map left)\n");

  // B puts it away, and stays hidden from the game until released.
  PullPanelUp();
  Tick t = Poll(kB);
  EXPECT_EQ(t.log, "[input] the world map's touch screen put away (B)\n");
  EXPECT_EQ(t.pad, 0u);
  EXPECT_EQ(Poll(kB).pad, 0u);
  Poll(0);
  EXPECT_EQ(Poll(kB).pad, kB) << "a new press, panel down";

  // In the 3DS mode Select is the game's.
  Poll(0);
  qm_3ds_mode_on.store(true);
  t = Poll(kSelect);
  EXPECT_EQ(t.pad, kSelect);
  EXPECT_FALSE(qm_map_panel_up.load());
}

TEST_F(TouchShortcuts, ItemRingAndCameraArrowsInACourse) {
  Signature(kCourse);
  // Tapping Select touches the ring for 0.12 s.
  Tick t = Poll(kSelect);
  EXPECT_TRUE(t.touched);
  EXPECT_EQ(t.x, 160);
  EXPECT_EQ(t.y, 128);
  EXPECT_EQ(t.pad, 0u) << "Select is never the game's in a course";
  EXPECT_EQ(t.log, "[input] stocked item (Select: a touch on its ring)\n");
  EXPECT_TRUE(Poll(0, 0.1).touched);
  EXPECT_FALSE(Poll(0, 0.05).touched);
  // Holding it keeps the touch.
  Poll(kSelect);
  EXPECT_TRUE(Poll(kSelect, 1.0).touched);
  Poll(0, 1.0);

  // Right, then straight to left: a gap of 0.05 s between the two arrows.
  t = Poll(kRight | kUp);
  EXPECT_EQ(t.x, 290);
  EXPECT_EQ(t.y, 165);
  EXPECT_EQ(t.pad, kUp) << "the D-pad's left and right are the shortcut's";
  EXPECT_EQ(t.log, "[input] camera turn right (its arrow held)\n");
  EXPECT_TRUE(Poll(kRight).touched);
  t = Poll(kLeft, 0.01);
  EXPECT_FALSE(t.touched);
  EXPECT_FALSE(Poll(kLeft, 0.03).touched);
  t = Poll(kLeft, 0.025);
  EXPECT_TRUE(t.touched);
  EXPECT_EQ(t.x, 240);
  EXPECT_EQ(t.y, 205);
  EXPECT_FALSE(Poll(0).touched);

  // The ring's line is written 20 times, the last saying so.
  std::string all;
  for (int i = 0; i < 25; ++i) {
    all += Poll(kSelect, 1.0).log;
    Poll(0);
  }
  // Two lines came before these.
  std::vector<std::string> lines = gametest::lines_of(all);
  ASSERT_EQ(lines.size(), 18u) << all;
  EXPECT_EQ(lines.back(), "[input] stocked item (Select: a touch on its ring); no more of these");
  EXPECT_EQ(lines[16], "[input] stocked item (Select: a touch on its ring)");

  // Not a course: nothing.
  Signature({kCourse[0], kMenuHash});
  t = Poll(kSelect | kRight, 1.0);
  EXPECT_FALSE(t.touched);
  EXPECT_EQ(t.pad, kSelect | kRight);
}

// The file screens, with the touch frame drawn over the view.
TEST_F(TouchShortcuts, NotebookAndCopyOrErase) {
  qm_set_menu_over(1);
  Signature({kMenuHash});
  const std::vector<QmSeenDraw> notebook = {
      {0x0A82E8F0, 20, 150, 40, 120},
      {0x0A82E8F0, 150, 300, 40, 200},
      {0x760E3712, 10, 30, 250, 260},  // outside the notebook: not its button
      {0x760E3712, 240, 280, 160, 180},
  };
  Seen(notebook);
  Tick t = Poll(0);
  EXPECT_EQ(qm_shortcut_mode.load(), 0);
  QmTouchRect r;
  EXPECT_FALSE(qm_touch_target_for_mode(&r));
  // Left chooses the notebook's button (and is the shortcut's), A touches it.
  t = Poll(kLeft);
  EXPECT_EQ(t.pad, 0u);
  EXPECT_EQ(qm_shortcut_mode.load(), 1);
  ASSERT_TRUE(qm_touch_target_for_mode(&r));
  EXPECT_EQ(r.x0, 240);
  EXPECT_EQ(r.y1, 180);
  Poll(0);
  t = Poll(kA);
  EXPECT_TRUE(t.touched);
  EXPECT_EQ(t.x, 260);
  EXPECT_EQ(t.y, 170);
  EXPECT_EQ(t.pad, 0u);
  EXPECT_EQ(t.log, "[input] a file's notebook (Copy / Erase) touched at 260, 170 (A)\n");
  // B gives the choice up, and B is not the game's either.
  Poll(0, 1.0);
  t = Poll(kB);
  EXPECT_EQ(t.pad, 0u);
  EXPECT_EQ(qm_shortcut_mode.load(), 0);
  Poll(0);

  // Copy and Erase on the screen: Copy first, Right for Erase.
  const std::vector<QmSeenDraw> choice = {
      {0x4F79FDD0, 0, 100, 0, 50},  // a frame that holds neither label
      {0x4F79FDD0, 150, 250, 100, 200},
      {0x4F79FDD0, 30, 130, 100, 200},
      {0x30D31362, 60, 100, 120, 140},
      {0x7E51BBDE, 180, 220, 120, 140},
  };
  Seen(choice);
  Poll(0);
  EXPECT_EQ(qm_shortcut_mode.load(), 2);
  ASSERT_TRUE(qm_touch_target_for_mode(&r));
  EXPECT_FLOAT_EQ(r.x0, 30 + 6.8f);
  EXPECT_FLOAT_EQ(r.x1, 130 - 6.8f);
  EXPECT_FLOAT_EQ(r.y0, 100 + 1.5f);
  EXPECT_FLOAT_EQ(r.y1, 200 - 26.0f);
  t = Poll(kRight | kLeft);
  EXPECT_EQ(qm_shortcut_mode.load(), 3) << "Right wins";
  EXPECT_EQ(t.pad, 0u);
  Poll(0);
  t = Poll(kA);
  EXPECT_TRUE(t.touched);
  EXPECT_EQ(t.log, "[input] Erase touched at 200, 138 (A)\n");
  EXPECT_EQ(t.x, 200);
  EXPECT_EQ(t.y, 137);

  // The touch frame no longer over the view: no targets, the mode drops.
  qm_set_menu_over(0);
  Poll(0, 1.0);
  EXPECT_EQ(qm_shortcut_mode.load(), 0);
  EXPECT_EQ(Poll(kA).pad, kA);
}

// The boxes come from the game's vertices, which may lie anywhere: the touch
// stays on the touch screen.
TEST_F(TouchShortcuts, TouchPointsOfFarBoxesStayOnTheScreen) {
  const float nan = std::nanf("");
  const struct {
    float x0, x1, y0, y1;
    int x, y;
  } cases[] = {
      {240, 280, 3e9f, 3e9f, 260, 239},
      {240, 280, -3e9f, -3e9f, 260, 0},
      {1e30f, 1e30f, 160, 180, 319, 170},
      {-1e30f, -1e30f, 160, 180, 0, 170},
      {nan, nan, 160, 180, 0, 170},
      {319.5f, 319.9f, 239.2f, 239.8f, 319, 239},  // the last pixels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << " " << c.y0);
    Reset();
    qm_set_menu_over(1);
    Signature({kMenuHash});
    // The notebook reaches as far as its button does.
    Seen({{0x0A82E8F0, 20, 300, std::min(c.y0, 40.0f), std::max(c.y1, 200.0f)},
          {0x760E3712, c.x0, c.x1, c.y0, c.y1}});
    Poll(0);
    Poll(kLeft);
    Poll(0);
    const Tick t = Poll(kA);
    EXPECT_TRUE(t.touched);
    EXPECT_EQ(t.x, c.x);
    EXPECT_EQ(t.y, c.y);
  }
  qm_set_menu_over(0);
}

TEST_F(TouchShortcuts, ControlsComeBackOnceNothingIsHeld) {
  EXPECT_EQ(qm_controls_held(), 0);
  qm_controls_held_flag.exchange(1);
  EXPECT_EQ(qm_controls_held(), 1);
  testing::internal::CaptureStderr();
  qm_controls_return_check(1);
  EXPECT_EQ(qm_controls_held(), 1);
  qm_controls_return_check(0);
  qm_controls_return_check(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[input] the game has the controls again (the settings closed, nothing held)\n");
  EXPECT_EQ(qm_controls_held(), 0);
}

}  // namespace
