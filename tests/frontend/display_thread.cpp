// The display thread's ends short of a panel, and the probe the menu asks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "frontend/frontend.h"
#include "frontend/frontend_internal.h"
#include "tests/frontend/fake_drm.h"
#include "tests/frontend/lease_fixture.h"
#include "tests/support/wait_for.h"
#include "video/video_internal.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

class DisplayThread : public qmtest::LeaseTest {
 protected:
  void TearDown() override {
    Frontend::drm_api = saved;
    Frontend::touch_device_ops().folder = "/dev/input";
    unsetenv("QM_SECOND_DISPLAY_TOUCH");
    LeaseTest::TearDown();
  }
  // The thread body on a thread of its own (it blocks signals for itself).
  std::string run_thread() {
    CaptureStderr();
    std::thread(second_display_thread).join();
    return GetCapturedStderr();
  }
  Frontend::DrmApi saved = Frontend::drm_api;
  qmtest::TempDir no_devices{"input"};
};

}  // namespace

TEST_F(DisplayThread, NoCompositorNoPanel) {
  setenv("WAYLAND_DISPLAY", "qm-nobody-here", 1);
  second_display_make_instance();  // as the game's start makes it
  std::string log = run_thread();
  EXPECT_THAT(log, HasSubstr("drm-lease: no Wayland display, not using a leased output\n"));
  EXPECT_THAT(
      log, HasSubstr("second display: no panel to lease: the game goes on, on its window only\n"));
  EXPECT_FALSE(second_display_up());
  EXPECT_EQ(video_settings.bottom_elsewhere.load(), 0);
  EXPECT_FALSE(second_display_thread_running());
  EXPECT_TRUE(second_display_state.instance == VK_NULL_HANDLE);
}

// A lease this driver cannot present on: everything made is given back,
// the touch reader stopped, the lease returned to the compositor.
TEST_F(DisplayThread, LeasedButNoSurfaceGivesEverythingBack) {
  qmtest::ResetFakeDrm(1920, 1080);
  Frontend::touch_device_ops().folder = no_devices.path();
  setenv("QM_SECOND_DISPLAY_TOUCH", "auto", 1);
  auto& comp = start(offering({{"eDP-1", qmtest::kConnector}}));
  second_display_make_instance();
  std::string log = run_thread();
  EXPECT_THAT(log, HasSubstr("drm-lease: secondary output ready, 1920x1080 rotation 0\n"));
  EXPECT_THAT(
      log, HasSubstr("second display: no panel to lease: the game goes on, on its window only\n"));
  EXPECT_THAT(log, testing::Not(HasSubstr("second display: up")));
  EXPECT_EQ(second_display_lease_client(), nullptr);
  EXPECT_EQ(second_display_touch_reader(), nullptr);
  EXPECT_TRUE(second_display_state.instance == VK_NULL_HANDLE);
  EXPECT_FALSE(second_display_state.lease_held);
  EXPECT_TRUE(qmtest::wait_for([&] { return comp.leases_destroyed() == 1; }));
  EXPECT_EQ(qmtest::g_drm.live_objects, 0);
}

TEST_F(DisplayThread, ProbeTellsTheMenuAboutAPanel) {
  start(offering({{"HDMI-A-1", 3}, {"eDP-1", qmtest::kConnector}}));
  unsetenv("QM_SECOND_DISPLAY_CONNECTOR");
  CaptureStderr();
  second_display_start_probe();
  bool offered = qmtest::wait_for([] { return second_display_panel_offered() == 1; });
  // Only the first call probes.
  second_display_start_probe();
  std::string log = GetCapturedStderr();
  EXPECT_TRUE(offered) << log;
  EXPECT_THAT(log, HasSubstr("second display: a panel is offered (the Display tab's Bottom screen "
                             "on the second display)\n"));
  EXPECT_TRUE(compositor->requested().empty());
}
