// The scene from the stage files the game reads, its log line, the name
// reader, and the presence record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "game/game.h"
#include "game/game_internal.h"

namespace {

// Feeds stage and pack paths to the scene and presence functions and checks what comes out: the
// line on stderr, the name, the kind and the presence record. The scene outlives a single call, so
// SetUp resets it before each test, while calls inside one test build on what earlier ones left.
// From captures stderr around one call, so an empty result means that no line was written.
class Scene : public testing::Test {
 protected:
  void SetUp() override { qm_scene_reset_for_tests(); }
  std::string Name() {
    char buffer[64];
    qm_scene_name(buffer, sizeof buffer);
    return buffer;
  }
  std::string From(const char* path) {
    testing::internal::CaptureStderr();
    qm_scene_from_path(path);
    return testing::internal::GetCapturedStderr();
  }
};

// The name is the text before "Stage" and the area comes from the digits after it:
// CourseSelectXStage12a gives CourseSelectX and 12, and no digits give 0. The kind follows how the
// name begins, so Titles is still a title, while the shorter CourseSele falls back to a course.
// There is no reset between rows, so neighbouring rows must differ or the second would log
// nothing.
TEST_F(Scene, StagePaths) {
  const struct {
    const char* path;
    const char* name;
    QmSceneKind kind;
    const char* line;
  } rows[] = {
      {"/StageData/CourseSelectStage1.szs", "CourseSelect", QM_SCENE_WORLD_MAP,
       "[state] scene: CourseSelectStage, area 1 (world map)\n"},
      {"StageData/TitleStage.szs", "Title", QM_SCENE_TITLE,
       "[state] scene: TitleStage, area 0 (title)\n"},
      {"StageData/Demo05Stage2.szs", "Demo05", QM_SCENE_CUTSCENE,
       "[state] scene: Demo05Stage, area 2 (cutscene)\n"},
      {"StageData/DemoStage.szs", "Demo", QM_SCENE_CUTSCENE,
       "[state] scene: DemoStage, area 0 (cutscene)\n"},
      {"StageData/W1Stage3.szs", "W1", QM_SCENE_COURSE,
       "[state] scene: W1Stage, area 3 (course)\n"},
      {"StageData/Stage7.szs", "", QM_SCENE_COURSE, "[state] scene: Stage, area 7 (course)\n"},
      {"StageData/CourseSelectXStage12a.szs", "CourseSelectX", QM_SCENE_WORLD_MAP,
       "[state] scene: CourseSelectXStage, area 12 (world map)\n"},
      {"StageData/CourseSeleStage1.szs", "CourseSele", QM_SCENE_COURSE,
       "[state] scene: CourseSeleStage, area 1 (course)\n"},
      {"StageData/TitlesStageX9.szs", "Titles", QM_SCENE_TITLE,
       "[state] scene: TitlesStage, area 9 (title)\n"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(From(r.path), r.line) << r.path;
    EXPECT_EQ(Name(), r.name) << r.path;
    EXPECT_EQ(qm_scene_kind(), r.kind) << r.path;
  }
}

TEST_F(Scene, PathsThatChangeNothing) {
  ASSERT_NE(From("StageData/W1Stage3.szs"), "");
  // The rejected title paths would turn the kind to title if one were accepted, which the W1
  // course set above makes visible.
  for (const char* path :
       {"StageData/CourseSelect.szs", "Other/TitleStage.szs", "StageData/Stag", "StageData/",
        "//StageData/TitleStage.szs", "stagedata/TitleStage.szs"}) {
    EXPECT_EQ(From(path), "") << path;
    EXPECT_EQ(Name(), "W1") << path;
    EXPECT_EQ(qm_scene_kind(), QM_SCENE_COURSE) << path;
  }
  // A null path must leave W1 area 3 current, or the next check would see a line.
  qm_scene_from_path(nullptr);
  // The same stage and area again: no line.
  EXPECT_EQ(From("/StageData/W1Stage3.szs"), "");
  // A new area alone is enough for a line.
  EXPECT_EQ(From("StageData/W1Stage4.szs"), "[state] scene: W1Stage, area 4 (course)\n");
}

TEST_F(Scene, NameReader) {
  char buffer[16] = "untouched";
  EXPECT_EQ(qm_scene_name(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  From("StageData/CourseSelectStage1.szs");
  // Refilled because the call above emptied it; only then does a size of 0 show that nothing is
  // written.
  strcpy(buffer, "untouched");
  EXPECT_EQ(qm_scene_name(buffer, 0), 12);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(qm_scene_name(buffer, -1), 12);
  // Eight bytes hold seven characters and the terminator, yet the result is still the full length,
  // 12, so a caller can tell that the name was cut.
  EXPECT_EQ(qm_scene_name(buffer, 8), 12);
  EXPECT_STREQ(buffer, "CourseS");
  // The exact fit: 12 characters and the terminator.
  EXPECT_EQ(qm_scene_name(buffer, 13), 12);
  EXPECT_STREQ(buffer, "CourseSelect");
}

TEST_F(Scene, Presence) {
  QmPresence p = qm_presence_state();
  EXPECT_FALSE(p.hold);
  EXPECT_EQ(p.scene, "");
  EXPECT_EQ(p.change, -1);
  qm_discord_hold(1);
  EXPECT_TRUE(qm_presence_state().hold);
  qm_discord_hold(0);
  EXPECT_FALSE(qm_presence_state().hold);
  // Only packs/maps/NAME/NAME.pkg counts, with both names equal and not empty; each of these
  // breaks one part of that.
  for (const char* ignored : {"packs/maps/s1/other.pkg", "packs/maps//.pkg", "packs/maps/s1.pkg",
                              "maps/s1/s1.pkg", "packs/maps/s1/s1.pkgx"}) {
    qm_discord_scenario(ignored);
    EXPECT_EQ(qm_presence_state().scene, "") << ignored;
  }
  qm_discord_scenario("packs/maps/s1/s1.pkg");
  EXPECT_EQ(qm_presence_state().scene, "s1");
  EXPECT_EQ(qm_presence_state().change, -1);
  qm_discord_poll();
  qm_discord_stop();
  EXPECT_EQ(qm_discord_area_name("s1"), nullptr);
}

}  // namespace
