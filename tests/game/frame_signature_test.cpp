// The frame signature and its hash sets, the world map's fill, the published
// collection with its "ovsig:" line, and the seen-draw lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "settings/settings.h"

namespace {

// Feeds lists of 32-bit hashes to the game layer and checks what it concludes from them: map or
// course on screen, a changed fill value, and the lines it logs. Set hands a list over directly,
// while Publish takes the publishing path and returns its stderr text; both replace the one
// current signature that the queries read. That state outlives a test, so the fixture resets it
// before and after each one. The seen-draw lists are separate: draws are added after a clear and
// become readable at the flip.
constexpr uint32_t kMap1 = 0x249082F4, kMap2 = 0x552492BD;
constexpr uint32_t kHud1 = 0x42BB2088, kHud2 = 0xB9677785;
constexpr uint32_t kMenu = 0xE581D045;
constexpr uint32_t kOther = 0x12345678;

class Signature : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZUM_QM_OVSIG");
    unsetenv("ZUM_QM_SEENLOG");
    qm_signature_reset_for_tests();
    SetScene("StageData/TitleStage.szs");
  }
  void TearDown() override {
    qm_3ds_mode_on.store(false);
    qm_scene_reset_for_tests();
    qm_signature_reset_for_tests();
  }
  void Set(std::vector<uint32_t> h) { qm_set_frame_signature(h.data(), int(h.size())); }
  // Captures stderr just to drop it. gtest allows one stderr capture at a time, so neither this
  // nor Publish may be called inside another capture.
  void SetScene(const char* path) {
    testing::internal::CaptureStderr();
    qm_scene_from_path(path);
    testing::internal::GetCapturedStderr();
  }
  std::string Publish(std::vector<uint32_t> h, uint32_t draws) {
    testing::internal::CaptureStderr();
    qm_publish_signature(h.data(), int(h.size()), draws);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(Signature, SetTests) {
  const struct {
    std::vector<uint32_t> hashes;
    int map, course, panel;
  } rows[] = {
      {{}, 0, 0, 0},
      {{kMap1, kOther}, 0, 0, 0},
      {{kOther, kMap1, kMap2}, 1, 0, 1},
      {{kHud1, kOther}, 0, 0, 0},
      {{kHud2, kHud1}, 0, 1, 0},
      {{kMap1, kMap2, kMenu}, 1, 0, 0},
      {{kMap1, kMap2, 0x0573B779}, 1, 0, 0},
      {{kMap1, kHud1, kMap2, kHud2}, 1, 1, 1},
  };
  // Held up for the whole table, so the panel column depends on the hashes alone: both map hashes
  // give 1, and adding kMenu or 0x0573B779 turns it to 0 while the map still counts as shown.
  qm_map_panel_up.store(1);
  for (const auto& r : rows) {
    Set(r.hashes);
    std::string what = testing::PrintToString(r.hashes);
    EXPECT_EQ(qm_world_map_shown(), r.map) << what;
    EXPECT_EQ(qm_in_course(), r.course) << what;
    EXPECT_EQ(qm_map_or_course_shown(), r.course) << what;
    EXPECT_EQ(qm_world_map_panel_shown(), bool(r.panel)) << what;
  }
  // The pulled-up panel is a flag of its own: the map alone is not enough.
  Set({kMap1, kMap2});
  qm_map_panel_up.store(0);
  EXPECT_FALSE(qm_world_map_panel_shown());

  // With an empty signature only the scene says "world map".
  Set({});
  SetScene("StageData/CourseSelectStage1.szs");
  EXPECT_EQ(qm_map_or_course_shown(), 1);
  EXPECT_EQ(qm_world_map_shown(), 0);

  EXPECT_EQ(qm_is_menu_draw(kMenu), 1);
  EXPECT_EQ(qm_is_menu_draw(0x4F79FDD0), 1);
  EXPECT_EQ(qm_is_menu_draw(kMap1), 0);
  EXPECT_EQ(qm_is_menu_draw(0), 0);
}

TEST_F(Signature, KeepsTheFirst64) {
  std::vector<uint32_t> h;
  for (uint32_t i = 0; i < 64; ++i) h.push_back(0x1000 + i);
  h.push_back(kMap1);
  h.push_back(kMap2);
  for (uint32_t i = 0; i < 4; ++i) h.push_back(0x2000 + i);
  Set(h);
  uint32_t out[QM_SIGNATURE_MAX];
  // Must be an ASSERT: out is uninitialised, so after a shorter copy out[63] would be garbage.
  ASSERT_EQ(qm_frame_signature_copy(out), 64);
  EXPECT_EQ(out[63], 0x103Fu);
  EXPECT_EQ(qm_world_map_shown(), 0) << "the map hashes came after the 64th";
}

TEST_F(Signature, WorldMapFill) {
  EXPECT_EQ(qm_adjust_fill_value(0x0000FFFF), 0x0000FFFFu);
  Set({kMap1, kMap2});
  // Just the upper half changes, 0x0000 to 0xD1FB. The two values after it show that other fills
  // pass through even with the map shown.
  EXPECT_EQ(qm_adjust_fill_value(0x0000FFFF), 0xD1FBFFFFu);
  EXPECT_EQ(qm_adjust_fill_value(0x00FFFFFF), 0x00FFFFFFu);
  EXPECT_EQ(qm_adjust_fill_value(0xFFFF0000), 0xFFFF0000u);
  qm_3ds_mode_on.store(true);
  EXPECT_EQ(qm_adjust_fill_value(0x0000FFFF), 0x0000FFFFu);
}

TEST_F(Signature, PublishingAndItsLine) {
  setenv("ZUM_QM_OVSIG", "", 1);
  qm_signature_reset_for_tests();
  EXPECT_EQ(Publish({kHud1, kOther}, 7), "ovsig: 7 draws, 2 textures: 42bb2088 12345678\n");
  EXPECT_EQ(qm_in_course(), 0);
  // The same hashes in another order: no line, but published all the same.
  EXPECT_EQ(Publish({kOther, kHud1}, 9), "");
  uint32_t out[QM_SIGNATURE_MAX];
  ASSERT_EQ(qm_frame_signature_copy(out), 2);
  // The order is that of the latest publish, so the stored list was replaced although no line was
  // written.
  EXPECT_EQ(out[0], kOther);
  // A subset is a change.
  EXPECT_EQ(Publish({kOther}, 1), "ovsig: 1 draws, 1 textures: 12345678\n");
  // The first 30 characters end two digits into the first hash, 42bb2088.
  EXPECT_EQ(Publish({kHud1, kHud2, kOther}, 3).substr(0, 30), "ovsig: 3 draws, 3 textures: 42");
  EXPECT_EQ(qm_in_course(), 1);

  unsetenv("ZUM_QM_OVSIG");
  qm_signature_reset_for_tests();
  EXPECT_EQ(Publish({kHud1, kOther}, 7), "");
}

TEST_F(Signature, SeenDrawLists) {
  std::vector<QmSeenDraw> got;
  qm_seen_draws_clear();
  // One more than a list holds: hashes 0 to 511 are kept and the 513th draw, hash 512, is dropped.
  for (int i = 0; i < 513; ++i) qm_seen_draw_add(uint32_t(i), float(i), 1, 2, 3);
  qm_seen_draws_previous(&got);
  EXPECT_TRUE(got.empty()) << "only a flip makes a list readable";
  qm_seen_draws_flip();
  qm_seen_draws_previous(&got);
  ASSERT_EQ(got.size(), 512u);
  EXPECT_EQ(got.back().hash, 511u);
  EXPECT_EQ(got.back().x0, 511.0f);

  // The next replay fills the old previous list; the one just read stays.
  qm_seen_draws_clear();
  qm_seen_draw_add(kMenu, 10, 20, 30, 40);
  qm_seen_draws_previous(&got);
  EXPECT_EQ(got.size(), 512u);
  qm_seen_draws_flip();
  qm_seen_draws_previous(&got);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hash, kMenu);
  EXPECT_EQ(got[0].y1, 40.0f);
}

TEST_F(Signature, SeenLogOncePerCount) {
  setenv("ZUM_QM_SEENLOG", "1", 1);
  qm_signature_reset_for_tests();
  auto replay = [](uint32_t hash) {
    testing::internal::CaptureStderr();
    qm_seen_draws_clear();
    // The bounds go in as x0, x1, y0, y1, as the expected line shows. 1.25 is exact in binary and
    // halfway, so one decimal rounds to the even digit, 1.2.
    qm_seen_draw_add(hash, 1.25f, 2, 3, 4.5f);
    qm_seen_draws_flip();
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(replay(kMenu), "seen: 1 draws\n  e581d045 x 1.2..2.0 y 3.0..4.5\n");
  EXPECT_EQ(replay(kOther), "") << "same count, other draws";
  // The count falls from 1 to 0, which is a change, so even an empty list gets its line.
  testing::internal::CaptureStderr();
  qm_seen_draws_clear();
  qm_seen_draws_flip();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "seen: 0 draws\n");
  unsetenv("ZUM_QM_SEENLOG");
}

}  // namespace
