// The 3DS mode is switched on once per process and never off, so it has a
// test program of its own.
#include <gtest/gtest.h>

#include "overlay/overlay.h"
#include "settings/settings.h"
#include "settings_test_util.h"

namespace {

TEST(ThreeDsMode, TurnsTheViewFlagsOffForGood) {
  QM::MenuSettings s;
  s.aspect_4_3 = true;
  s.original_3ds = true;
  s.camera_zoom = 1.4f;
  s.frame_rate = 90;
  QM::Overlay::Get().SetSettings(s);
  EXPECT_TRUE(qm_settings_aspect_4_3());
  EXPECT_TRUE(QM::published_settings.aspect_4_3.load());
  EXPECT_EQ(QM::published_settings.camera_zoom.load(), 1.4f);

  int rc = 0;
  std::string err = settings_test::CaptureStderr([&] { rc = qm_apply_3ds_mode(); });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(err,
            "qm: 3DS mode: both screens (top above bottom) in the 3DS's 5:3 view, the HUD on the "
            "touch screen (widescreen, ultrawide, 16:10 and the camera zoom left off)\n");
  EXPECT_TRUE(qm_3ds_mode_on.load());
  EXPECT_FALSE(qm_settings_aspect_4_3());
  EXPECT_EQ(qm_settings_frame_rate(), 90);

  const QM::PublishedSettings& p = QM::published_settings;
  EXPECT_FALSE(p.widescreen.load());
  EXPECT_FALSE(p.ultrawide.load());
  EXPECT_FALSE(p.fill_16_10.load());
  EXPECT_FALSE(p.aspect_4_3.load());
  EXPECT_EQ(p.camera_zoom.load(), 1.0f);

  // The record itself is unchanged; only its effective form is.
  QM::MenuSettings live = QM::Overlay::Get().GetSettings();
  EXPECT_TRUE(live.aspect_4_3);
  EXPECT_EQ(live.camera_zoom, 1.4f);
  QM::MenuSettings effective;
  QM::NormalizeMenuSettings(effective, live);
  EXPECT_FALSE(effective.aspect_4_3);
  EXPECT_FALSE(effective.widescreen);
  EXPECT_EQ(effective.camera_zoom, 1.0f);

  // Later publishes keep the rules, even with original_3ds switched off in the menu.
  s.original_3ds = false;
  s.aspect_4_3 = false;
  QM::Overlay::Get().SetSettings(s);
  EXPECT_FALSE(p.widescreen.load());
  EXPECT_TRUE(qm_3ds_mode_on.load());
}

}  // namespace
