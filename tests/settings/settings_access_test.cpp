/*
 * Checks how a record handed to the overlay reaches its readers: the qm_settings_ getters, the
 * extras mask and the published atomics. Each test fills a MenuSettings, publishes it with
 * SetSettings and asks the readers. The published values are an effective form of the record, with
 * some fields forced or replaced, while the record itself stays as it was given. All of this is
 * process-wide state, so the first test has to see it untouched, and a test that changes the game
 * region puts it back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "overlay/overlay.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "settings_test_util.h"

namespace {

// Replaces the whole live record, so fields a test doesn't set go back to the defaults of its
// local MenuSettings.
void Publish(const QM::MenuSettings& s) { QM::Overlay::Get().SetSettings(s); }

// Must run first: nothing has been published yet in this process.
TEST(PublishedSettings, ValuesBeforeAnyPublish) {
  // The outputs start at -1, a value none of the checks expects, so a getter that returned 0
  // without filling them in would be caught.
  float depth = -1, peak = -1, paper = -1, adjust[4] = {-1, -1, -1, -1};
  int swap = -1;
  EXPECT_EQ(qm_settings_stereo(&depth, &swap), 0);
  EXPECT_EQ(depth, 1.0f);
  EXPECT_EQ(swap, 0);
  EXPECT_EQ(qm_settings_hdr(&peak, &paper), 0);
  EXPECT_EQ(peak, 0.0f);
  EXPECT_EQ(paper, 0.0f);
  EXPECT_FALSE(qm_settings_color_adjust(adjust));
  EXPECT_EQ(qm_settings_fxaa(), 0);
  EXPECT_EQ(qm_settings_smooth_packs(), 0);
  // Before a publish the mask is 0, although a default record has three unlocks on. Publishing
  // that record gives 0x43, as the ExtrasMask test shows.
  EXPECT_EQ(qm_extras_mask.load(), 0);
  EXPECT_EQ(qm_listed_texture_alpha(), 1.0f);
}

TEST(PublishedSettings, FollowTheRecord) {
  QM::MenuSettings s;
  s.fxaa = true;
  s.smooth_packs = true;
  s.stereo = 2;
  s.stereo_depth = 0.4f;
  s.stereo_swap = true;
  s.hdr = true;
  s.hdr_peak = 800;
  s.hdr_paper = 203;
  Publish(s);
  float depth = 0, peak = 0, paper = 0;
  int swap = 0;
  EXPECT_EQ(qm_settings_fxaa(), 1);
  EXPECT_EQ(qm_settings_smooth_packs(), 1);
  EXPECT_EQ(qm_settings_stereo(&depth, &swap), 2);
  EXPECT_EQ(depth, 0.4f);
  EXPECT_EQ(swap, 1);
  EXPECT_EQ(qm_settings_hdr(&peak, &paper), 1);
  EXPECT_EQ(peak, 800.0f);
  EXPECT_EQ(paper, 203.0f);
  // The output pointers are optional: a caller that needs just the stereo mode may pass null for
  // both.
  EXPECT_EQ(qm_settings_stereo(nullptr, nullptr), 2);
}

// The result tells whether any of the three levels differs from 1. NaN is not equal to 1, so it
// counts as an adjustment.
TEST(PublishedSettings, ColorAdjust) {
  struct Case {
    float b, c, s;
    bool any;
  };
  const Case cases[] = {{1.0f, 1.0f, 1.2f, true},
                        {1.0f, 1.0f, 1.0f, false},
                        {0.5f, 1.0f, 1.0f, true},
                        {1.0f, NAN, 1.0f, true}};
  for (const Case& c : cases) {
    QM::MenuSettings s;
    s.brightness = c.b;
    s.contrast = c.c;
    s.saturation = c.s;
    Publish(s);
    float out[4] = {-1, -1, -1, -1};
    EXPECT_EQ(qm_settings_color_adjust(out), c.any) << c.b << " " << c.c << " " << c.s;
    // There is no equality check for out[1]: in the NaN row it would fail even with the value
    // passed through, because NaN is not equal to itself. out[3] is set to 0.
    EXPECT_EQ(out[0], c.b);
    EXPECT_EQ(out[2], c.s);
    EXPECT_EQ(out[3], 0.0f);
  }
}

// Each switch adds its own bit. 0x43 is the three unlocks; without the tarrow and hard modes but
// with infinite_lives it is 0x101, so galleries is 0x01, lives is 0x100 and the other two unlocks
// share 0x42. The last record has no unlocks on, and its three switches add up to 0x94.
TEST(PublishedSettings, ExtrasMask) {
  QM::MenuSettings s;
  Publish(s);
  EXPECT_EQ(qm_extras_mask.load(), 0x43);
  s.unlock_tarrow_mode = false;
  s.unlock_hard_mode = false;
  s.infinite_lives = true;
  Publish(s);
  EXPECT_EQ(qm_extras_mask.load(), 0x101);
  s = QM::MenuSettings();
  s.unlock_galleries = s.unlock_tarrow_mode = s.unlock_hard_mode = false;
  s.tarrow_suit = true;
  s.infinite_missiles = true;
  s.stop_timer = true;
  Publish(s);
  EXPECT_EQ(qm_extras_mask.load(), 0x94);
}

// aspect_4_3 turns the three wide flags off in the published values, though widescreen is on by
// default. A damage_taken of 60 is published as 100, the same fallback as when it is read from a
// file, while 300 is accepted.
TEST(PublishedSettings, ViewFlagsAndDamage) {
  QM::MenuSettings s;
  s.aspect_4_3 = true;
  s.camera_zoom = 1.3f;
  s.damage_taken = 60;
  s.damage_dealt = 300;
  Publish(s);
  const QM::PublishedSettings& p = QM::published_settings;
  EXPECT_FALSE(p.widescreen.load());
  EXPECT_FALSE(p.ultrawide.load());
  EXPECT_FALSE(p.fill_16_10.load());
  EXPECT_TRUE(p.aspect_4_3.load());
  EXPECT_EQ(p.camera_zoom.load(), 1.3f);
  EXPECT_EQ(p.damage_taken.load(), 100);
  EXPECT_EQ(p.damage_dealt.load(), 300);
  EXPECT_TRUE(QM::Overlay::Get().GetSettings().widescreen);  // the record keeps it
}

TEST(LiveSettings, GettersReadTheRecord) {
  QM::MenuSettings s;
  s.frame_rate = 120;
  s.aspect_4_3 = true;
  s.wide_culling = false;
  s.randovania_lan = true;
  Publish(s);
  EXPECT_EQ(qm_settings_frame_rate(), 120);
  EXPECT_TRUE(qm_settings_aspect_4_3());
  EXPECT_FALSE(qm_settings_wide_culling());
  EXPECT_TRUE(qm_settings_randovania_lan());
  // Without original_3ds the 3DS mode stays off.
  EXPECT_EQ(qm_apply_3ds_mode(), 0);
  // The call above must leave the mode off: it cannot be undone within a process, and it would
  // force the view flags for the tests that follow.
  EXPECT_FALSE(qm_3ds_mode_on.load());
  EXPECT_TRUE(qm_settings_aspect_4_3());
}

struct RegionCase {
  int game_region;  // 0 USA, 1 Europe, 2 Japan
  int language;
  int expected_language;
  int expected_region;
};

class RegionTest : public testing::TestWithParam<RegionCase> {};

// The game region is a global outside the record, so it is set by hand and put back to 0 at the
// end. The EXPECT checks don't leave the function, so the reset is reached even when one fails.
TEST_P(RegionTest, LanguageAndRegion) {
  const RegionCase& c = GetParam();
  QM::MenuSettings s;
  s.language = c.language;
  Publish(s);
  native_game_region = c.game_region;
  EXPECT_EQ(qm_settings_language(), c.expected_language);
  EXPECT_EQ(qm_settings_region(), c.expected_region);
  native_game_region = 0;
}

// USA gives region 1 and Europe gives 2, with the language passed through. Japan gives 0 for both,
// whatever the language setting. Language 3 comes back as 3 here because Publish bypasses the file
// reader, which would have turned it into 1.
INSTANTIATE_TEST_SUITE_P(Matrix, RegionTest,
                         testing::Values(RegionCase{0, 1, 1, 1}, RegionCase{0, 2, 2, 1},
                                         RegionCase{0, 5, 5, 1}, RegionCase{0, 3, 3, 1},
                                         RegionCase{1, 2, 2, 2}, RegionCase{1, 5, 5, 2},
                                         RegionCase{2, 2, 0, 0}, RegionCase{2, 5, 0, 0}));

TEST(LanguageTable, Rows) {
  EXPECT_STREQ(QM::kLanguageTable[0].name, "English");
  // The literal is split because a hex escape takes as many hex digits as follow it: without the
  // break, the a of "ais" would be read as part of \xA7.
  EXPECT_STREQ(QM::kLanguageTable[1].name,
               "Fran\xC3\xA7"
               "ais");
  EXPECT_STREQ(QM::kLanguageTable[2].name,
               "Espa\xC3\xB1"
               "ol");
  // A row's index is not its code. The codes are the values of the language setting, so Spanish is
  // row 2 but code 5.
  EXPECT_EQ(QM::kLanguageTable[0].code, 1);
  EXPECT_EQ(QM::kLanguageTable[1].code, 2);
  EXPECT_EQ(QM::kLanguageTable[2].code, 5);
  for (const QM::LanguageRow& row : QM::kLanguageTable) EXPECT_EQ(row.region, 0);
}

}  // namespace
