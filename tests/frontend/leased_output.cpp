// The leased output over a fake libdrm: the mode it takes, the CRTC link it
// commits, the rotation it settles on, the touch reader it starts, liveness.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <array>
#include <cstring>
#include <map>

#include "frontend/frontend_internal.h"
#include "tests/frontend/fake_drm.h"
#include "tests/frontend/lease_fixture.h"
#include "tests/support/wait_for.h"

using qmtest::FakeConnector;
using testing::HasSubstr;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using namespace qmtest;

namespace {

// Leases an output from the fake compositor through a fake libdrm and checks the result, the
// commit and the messages. The fixture swaps the global table of DRM calls for fakes, and each
// test shapes g_drm before it calls lease, which fills out and log. Tests that lease several times
// release in between, since the lease, its client and its touch reader are global. The teardown
// releases what is left and expects the fake to count no live objects.
FakeProperty Orientation(const char* current) {
  FakeProperty p{9,
                 "panel orientation",
                 0,
                 {{0, "Normal"}, {1, "Upside Down"}, {2, "Left Side Up"}, {3, "Right Side Up"}}};
  // The property carries the number of an entry, not its name: "Left Side Up" is stored as 2.
  for (auto& e : p.enums)
    if (e.second == current) p.value = e.first;
  return p;
}

class LeasedOutputTest : public qmtest::LeaseTest {
 protected:
  void SetUp() override {
    LeaseTest::SetUp();
    saved = Frontend::drm_api;
    g_drm = FakeDrm{};
    // The preferred mode stands second, so a choice of simply the first one would show up as
    // 1920x1080.
    g_drm.modes = {Mode(1920, 1080, false), Mode(1080, 1920, true)};
    g_drm.props[kConnector] = {{1, "CRTC_ID", 0, {}}};
    g_drm.props[kCrtc] = {{2, "MODE_ID", 0, {}}, {3, "ACTIVE", 0, {}}};
    InstallFakes();
    // An empty folder stands in for the input devices, so the touch reader cannot pick up real
    // hardware of the machine running the test.
    Frontend::touch_device_ops().folder = no_devices.path();
    // The wanted connector is offered second, behind an HDMI one, though lease names no connector.
    start(offering({{"HDMI-A-1", 3}, {"eDP-1", kConnector}}));
  }
  void TearDown() override {
    // The release has to come before the count, as a held lease may still own objects, and before
    // the real calls are put back, so that the cleanup runs through the fakes that made them.
    second_display_release_lease();
    EXPECT_EQ(g_drm.live_objects, 0);
    Frontend::drm_api = saved;
    Frontend::touch_device_ops().folder = "/dev/input";
    LeaseTest::TearDown();
  }
  // Only what is printed during the call lands in log. The null first argument leaves the choice
  // of connector to the code, and a rotation of -1 asks it to consult the panel.
  bool lease(int rotation, const char* touch = nullptr) {
    CaptureStderr();
    bool ok = second_display_lease_output(nullptr, rotation, touch, &out);
    log = GetCapturedStderr();
    return ok;
  }

  Frontend::DrmApi saved;
  qmtest::TempDir no_devices{"input"};
  LeasedOutput out;
  std::string log;
};

}  // namespace

TEST_F(LeasedOutputTest, TakesThePreferredModeAndLinksTheConnector) {
  ASSERT_TRUE(lease(0)) << log;
  EXPECT_EQ(out.width, 1080u);
  EXPECT_EQ(out.height, 1920u);
  EXPECT_EQ(out.connector_id, kConnector);
  EXPECT_EQ(out.lease_fd, second_display_lease_client()->lease_fd);
  EXPECT_GE(out.lease_fd, 0);
  // Linked and given the mode, left inactive, with a mode set allowed.
  using Row = std::array<uint64_t, 3>;
  // Each row is object, property, value. The connector's CRTC_ID gets the CRTC, MODE_ID gets the
  // blob and ACTIVE gets 0, with the property numbers given in SetUp.
  EXPECT_EQ(g_drm.added,
            (std::vector<Row>{{kConnector, 1, kCrtc}, {kCrtc, 2, kBlob}, {kCrtc, 3, 0}}));
  EXPECT_EQ(g_drm.commit_flags, 0x400u);
  EXPECT_EQ(g_drm.blob_mode.hdisplay, 1080);
  EXPECT_TRUE(g_drm.blob_destroyed);
  EXPECT_THAT(log, HasSubstr("[second-display] drm-lease: linked connector 5 to CRTC 40\n"));
  EXPECT_THAT(log, HasSubstr("drm-lease: secondary output ready, 1080x1920 rotation 0\n"));
}

// With no mode flagged, list order decides, not size: 800x480 wins over the larger 1024x600.
TEST_F(LeasedOutputTest, WithoutAPreferredModeTheFirst) {
  g_drm.modes = {Mode(800, 480, false), Mode(1024, 600, false)};
  ASSERT_TRUE(lease(0));
  EXPECT_EQ(out.width, 800u);
  EXPECT_EQ(out.height, 480u);
}

// Linking is a best effort. Whatever step fails, the lease itself still succeeds, and only the
// message tells of it. The first case is a connector that already has an encoder, which is left as
// it is.
TEST_F(LeasedOutputTest, LinkStepFailuresArePassedOver) {
  struct Case {
    std::function<void()> arrange;
    const char* line;  // null: no line and no commit
  } cases[] = {
      {[] { g_drm.encoder = 12; }, nullptr},
      {[] { g_drm.crtcs.clear(); }, "drm-lease: the lease holds no CRTC"},
      {[] { Frontend::drm_api.set_client_cap = [](int, uint64_t, uint64_t) { return -1; }; },
       "drm-lease: atomic modesetting is unavailable"},
      {[] { g_drm.props[kCrtc].pop_back(); },
       "drm-lease: missing atomic properties for the leased objects"},
      {[] {
         Frontend::drm_api.create_property_blob = [](int, const void*, size_t, uint32_t*) {
           return -12;
         };
       },
       "drm-lease: failed to create the mode blob"},
      {[] { g_drm.commit_result = -13; },
       "drm-lease: failed to link connector 5 to CRTC 40: Permission denied"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "driven");
    g_drm = FakeDrm{};
    g_drm.modes = {Mode(640, 480, true)};
    g_drm.props[kConnector] = {{1, "CRTC_ID", 0, {}}};
    g_drm.props[kCrtc] = {{2, "MODE_ID", 0, {}}, {3, "ACTIVE", 0, {}}};
    // Installed anew for each case, since some cases replace a single call in the table and the
    // next case must not inherit it. It has to precede arrange, or it would undo that replacement.
    InstallFakes();
    c.arrange();
    EXPECT_TRUE(lease(0)) << log;
    EXPECT_THAT(log, Not(HasSubstr("drm-lease: linked")));
    if (c.line)
      EXPECT_THAT(log, HasSubstr(c.line));
    else
      EXPECT_EQ(g_drm.commits, 0);
    second_display_release_lease();
    // A link that stopped halfway must still free what it had read by then.
    EXPECT_EQ(g_drm.live_objects, 0);
  }
}

// A request of 0 or more is taken as given, even 45, and beats the panel's own property. Only -1
// reads the property, where "Left Side Up" gives 90 and "Right Side Up" gives 270, and a missing
// one gives 0 with a hint.
TEST_F(LeasedOutputTest, Rotation) {
  struct Case {
    int request;
    const char* orientation;  // null: no such property
    int want;
    const char* line;
  } cases[] = {
      {0, "Right Side Up", 0, nullptr},
      {-1, "Left Side Up", 90, "drm-lease: panel orientation property gives rotation 90"},
      {-1, "Right Side Up", 270, "drm-lease: panel orientation property gives rotation 270"},
      {-1, "Upside Down", 180, "gives rotation 180"},
      {-1, nullptr, 0,
       "drm-lease: connector reports no panel orientation, assuming unrotated; set "
       "QM_SECOND_DISPLAY_ROTATION if the output is sideways"},
      {45, nullptr, 45, "secondary output ready, 1080x1920 rotation 45"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    g_drm.props[kConnector] = {{1, "CRTC_ID", 0, {}}};
    if (c.orientation) g_drm.props[kConnector].push_back(Orientation(c.orientation));
    ASSERT_TRUE(lease(c.request)) << log;
    EXPECT_EQ(out.rotation, c.want);
    if (c.line)
      EXPECT_THAT(log, HasSubstr(c.line));
    else
      EXPECT_THAT(log, Not(HasSubstr("orientation")));
    second_display_release_lease();
  }
}

TEST_F(LeasedOutputTest, NoModeGivesTheLeaseBack) {
  g_drm.modes.clear();
  EXPECT_FALSE(lease(0));
  EXPECT_THAT(log, HasSubstr("drm-lease: failed to read a mode from the leased connector"));
  EXPECT_EQ(second_display_lease_client(), nullptr);
  // The compositor learns of the destroyed lease over the socket, a little after the call returns,
  // so the test waits for it.
  EXPECT_TRUE(qmtest::wait_for([&] { return compositor->leases_destroyed() == 1; }));
  EXPECT_FALSE(second_display_lease_alive());
}

TEST_F(LeasedOutputTest, TouchReaderOnlyWhenChosen) {
  // The cast gives both list entries one type, without which the loop's list could not be deduced.
  // Null and empty both mean no touch reader.
  for (const char* choice : {(const char*)nullptr, ""}) {
    ASSERT_TRUE(lease(0, choice));
    EXPECT_EQ(second_display_touch_reader(), nullptr);
    second_display_release_lease();
  }
  ASSERT_TRUE(lease(0, "auto"));
  Frontend::DrmLeaseTouch* reader = second_display_touch_reader();
  ASSERT_NE(reader, nullptr);
  // The reader exists even though the folder holds no device, and its panel size is that of the
  // mode taken, 1080x1920.
  EXPECT_EQ(reader->device_choice, "auto");
  EXPECT_EQ(reader->panel.width, 1080u);
  EXPECT_EQ(reader->panel.height, 1920u);
  second_display_release_lease();
  EXPECT_EQ(second_display_touch_reader(), nullptr);
  EXPECT_EQ(second_display_lease_client(), nullptr);
}

TEST_F(LeasedOutputTest, LeaseAliveUntilTheCompositorFinishesIt) {
  EXPECT_FALSE(second_display_lease_alive());
  ASSERT_TRUE(lease(0));
  EXPECT_TRUE(second_display_lease_alive());
  compositor->finish_leases();
  // The end of the lease arrives as an event from the compositor, so liveness drops some time
  // after finish_leases rather than at once.
  EXPECT_TRUE(qmtest::wait_for([] { return !second_display_lease_alive(); }));
}

// A probe accepts any connector for null and a name only if it is offered. Either way it requests
// no lease and leaves no client behind.
TEST_F(LeasedOutputTest, ProbeOnlyAsks) {
  CaptureStderr();
  EXPECT_TRUE(second_display_probe_lease(nullptr));
  EXPECT_FALSE(second_display_probe_lease("DSI-9"));
  std::string text = GetCapturedStderr();
  EXPECT_THAT(text, HasSubstr("connector 'eDP-1' is offered"));
  EXPECT_THAT(text, HasSubstr("(wanted 'DSI-9', 2 offered)"));
  EXPECT_TRUE(compositor->requested().empty());
  EXPECT_EQ(second_display_lease_client(), nullptr);
}
