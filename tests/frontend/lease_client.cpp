// The drm-lease client against the fake compositor: which connector it takes,
// how the compositor's answers end an attempt, and the event pump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "frontend/frontend_internal.h"
#include "tests/frontend/lease_fixture.h"
#include "tests/support/wait_for.h"

using Frontend::DrmLeaseClient;
using qmtest::CompositorSetup;
using qmtest::FakeConnector;
using qmtest::LeaseAnswer;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Each {} takes the next argument. Placeholders left over stay in the text and arguments left over
// are dropped. Braces have no escape: in "{{}}" the inner pair is replaced and the outer two stay,
// giving "{a}".
TEST(FrontendLog, FillsPlaceholdersFromTheLeft) {
  struct Case {
    const char* format;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"a {} b {}", {"1", "x"}, "a 1 b x"},
      {"{} and {} and {}", {"1"}, "1 and {} and {}"},
      {"only {}", {"1", "2", "3"}, "only 1"},
      {"{ not {x} {}", {"7"}, "{ not {x} 7"},
      {"end {", {"7"}, "end {"},
      {"{{}}", {"a"}, "{a}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Frontend::FormatLog(c.format, c.args), c.want) << c.format;
  EXPECT_EQ(Frontend::FormatLog("{} {} {}", {Frontend::LogText(-3), Frontend::LogText(size_t(2)),
                                             Frontend::LogText("s")}),
            "-3 2 s");
}

using LeaseClient = qmtest::LeaseTest;

// Each row gives the offer, the name wanted, whether only internal panels count, and the id
// expected. The first match in the order offered wins. A name must match exactly, case included;
// an internal panel needs its type followed by a hyphen, so "LVDS1" and "DPI" are passed over
// while "LVDS-2" and "DPI-1" are taken. A withdrawn connector is never chosen, yet it still counts
// in the "offered" number of the log line.
TEST_F(LeaseClient, ChoosesTheConnector) {
  struct Case {
    std::vector<FakeConnector> offered;
    std::string wanted;
    bool internal_only;
    uint32_t chosen;  // 0: none
    const char* line;
  } cases[] = {
      {{{"HDMI-A-1", 11}, {"eDP-1", 12}}, "", true, 12, "requesting connector 'eDP-1' (id 12)"},
      {{{"LVDS1", 11}, {"DP-1", 12}},
       "",
       true,
       0,
       "no eligible connector offered (wanted 'any internal', 2 offered)"},
      {{{"DSI-1", 11, true}, {"DP-1", 12}, {"LVDS-2", 13}}, "", true, 13, "'LVDS-2' (id 13)"},
      {{{"DSI-1", 11, true}}, "", true, 0, "(wanted 'any internal', 1 offered)"},
      {{{"dsi-1", 11}}, "DSI-1", false, 0, "(wanted 'DSI-1', 1 offered)"},
      {{{"HDMI-A-1", 11}, {"eDP-1", 12}}, "", false, 11, "'HDMI-A-1' (id 11)"},
      {{{"eDP-1", 11}, {"DP-2", 12}}, "DP-2", false, 12, "'DP-2' (id 12)"},
      {{{"DPI", 11}, {"DPI-1", 12}}, "", true, 12, "'DPI-1' (id 12)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto& comp = start(offering(c.offered));
    CaptureStderr();
    bool got;
    uint32_t id;
    int fd;
    {
      // The client lives only in this block, so its id and descriptor number are copied out first.
      // The descriptor is only compared afterwards, never used.
      DrmLeaseClient client;
      got = client.Acquire(c.wanted, c.internal_only, false);
      id = client.connector_id;
      fd = client.lease_fd;
    }
    std::string log = GetCapturedStderr();
    EXPECT_EQ(got, c.chosen != 0) << log;
    EXPECT_THAT(log, HasSubstr(c.line));
    if (c.chosen) {
      EXPECT_EQ(id, c.chosen);
      EXPECT_GE(fd, 0);
      // The whole list is compared, so asking for a second connector would fail the row as well.
      EXPECT_EQ(comp.requested(), std::vector<uint32_t>{c.chosen});
      EXPECT_THAT(log, HasSubstr("acquired lease fd"));
    } else {
      EXPECT_TRUE(comp.requested().empty());
    }
    // Ends this row's compositor before the next row starts its own.
    compositor.reset();
  }
}

// With the last argument true, Acquire succeeds as soon as a suitable connector is offered: no
// lease object is made and the compositor receives no connector request.
TEST_F(LeaseClient, ProbeOnlyAsksNothing) {
  auto& comp = start(offering({{"eDP-1", 5}}));
  CaptureStderr();
  DrmLeaseClient client;
  EXPECT_TRUE(client.Acquire("", true, true));
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("[second-display] drm-lease: connector 'eDP-1' is offered\n"));
  EXPECT_EQ(client.lease, nullptr);
  EXPECT_TRUE(comp.requested().empty());
}

// The compositor answers the submit with finished and no descriptor. The time is checked as well
// as the log, since an attempt that merely waited would also return false.
TEST_F(LeaseClient, RejectionEndsTheAttemptAtOnce) {
  auto s = offering({{"eDP-1", 5}});
  s.answer = LeaseAnswer::Reject;
  start(s);
  CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  DrmLeaseClient client;
  EXPECT_FALSE(client.Acquire("", true, false));
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("DRM lease finished by compositor"));
  EXPECT_THAT(log, HasSubstr("drm-lease: compositor rejected the lease request"));
  EXPECT_LT(ms.count(), 4000);
}

TEST_F(LeaseClient, EachWaitGivesUpWithItsLine) {
  // Shortens the client's waits, as both cases below have to run one out.
  Frontend::lease_wait_ms = 150;
  {
    auto s = offering({{"eDP-1", 5}});
    // The request is submitted and a lease object made, but neither a descriptor nor finished
    // follows.
    s.answer = LeaseAnswer::Silent;
    start(s);
    CaptureStderr();
    DrmLeaseClient client;
    EXPECT_FALSE(client.Acquire("", true, false));
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("drm-lease: no lease response from the compositor"));
  }
  {
    auto s = offering({{"eDP-1", 5}});
    // The connector arrives complete with its own done; only the device's done is held back. The
    // client must not choose from a list that may still grow.
    s.announce_done = false;
    start(s);
    CaptureStderr();
    DrmLeaseClient client;
    EXPECT_FALSE(client.Acquire("", true, false));
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("drm-lease: lease device never finished enumeration"));
  }
}

TEST_F(LeaseClient, DeviceGlobals) {
  {
    auto s = offering({});
    // The compositor still accepts the connection, so this fails for want of the global and not
    // for want of a display.
    s.devices = 0;
    start(s);
    CaptureStderr();
    DrmLeaseClient client;
    EXPECT_FALSE(client.Acquire("", true, false));
    EXPECT_THAT(GetCapturedStderr(),
                HasSubstr("drm-lease: compositor does not offer wp_drm_lease_device_v1"));
  }
  {
    auto s = offering({{"eDP-1", 5}});
    // Both globals serve the same setup, so the lease succeeds through whichever one is kept.
    s.devices = 2;
    start(s);
    CaptureStderr();
    DrmLeaseClient client;
    EXPECT_TRUE(client.Acquire("", true, false));
    std::string log = GetCapturedStderr();
    size_t first = log.find("ignoring additional lease device global");
    EXPECT_NE(first, std::string::npos) << log;
    // One of the two globals is used and one ignored, so the line must appear exactly once; the
    // search starts one past the first hit to find a repeat.
    EXPECT_EQ(log.find("ignoring additional lease device global", first + 1), std::string::npos);
  }
}

TEST_F(LeaseClient, DisplayChoice) {
  // A gamescope socket that does not exist falls back to the default display.
  setenv("GAMESCOPE_WAYLAND_DISPLAY", "qm-no-such-socket", 1);
  // The one compositor serves all three steps; only the environment changes between them, and a
  // new client is made each time to connect afresh.
  start(offering({{"eDP-1", 5}}));
  {
    DrmLeaseClient client;
    EXPECT_TRUE(client.Acquire("", true, true));
  }
  // The gamescope socket wins over WAYLAND_DISPLAY when it answers.
  setenv("GAMESCOPE_WAYLAND_DISPLAY", "qm-lease-0", 1);
  // WAYLAND_DISPLAY now leads nowhere, so success can only have come through the gamescope name.
  setenv("WAYLAND_DISPLAY", "qm-no-such-socket", 1);
  {
    DrmLeaseClient client;
    EXPECT_TRUE(client.Acquire("", true, true));
  }
  // Leaves only the WAYLAND_DISPLAY that leads nowhere, so there is no display left to fall back
  // to.
  unsetenv("GAMESCOPE_WAYLAND_DISPLAY");
  CaptureStderr();
  {
    DrmLeaseClient client;
    EXPECT_FALSE(client.Acquire("", true, true));
  }
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("drm-lease: no Wayland display, not using a leased output"));
}

TEST_F(LeaseClient, DestroyingTheClientGivesTheLeaseBack) {
  auto& comp = start(offering({{"eDP-1", 5}}));
  {
    DrmLeaseClient client;
    ASSERT_TRUE(client.Acquire("", true, false));
  }
  // The compositor handles the client's going on its own thread, some time after the block ends,
  // so the count is polled. It rises through the lease resource's destructor, whether the client
  // destroyed the lease or just disconnected.
  EXPECT_TRUE(qmtest::wait_for([&] { return comp.leases_destroyed() == 1; }));
}

// Takes one client through a live lease, a finished one and a lost connection. The order matters:
// the finish needs the connection that the last step drops.
TEST_F(LeaseClient, PumpSeesTheEndOfTheLease) {
  auto& comp = start(offering({{"eDP-1", 5}}));
  DrmLeaseClient client;
  ASSERT_TRUE(client.Acquire("", true, false));
  // With no event waiting, the pump has to return without blocking and leave the lease as it is.
  client.PumpEvents();
  EXPECT_FALSE(client.lease_finished);
  comp.finish_leases();
  // The client notices nothing by itself: lease_finished changes only while events are pumped, and
  // the event may still be on its way when finish_leases() returns.
  EXPECT_TRUE(qmtest::wait_for([&] {
    client.PumpEvents();
    return client.lease_finished;
  }));
  // The end of a lease is not the end of the connection, and the two flags keep them apart.
  EXPECT_FALSE(client.pump_failed);

  CaptureStderr();
  comp.drop_clients();
  EXPECT_TRUE(qmtest::wait_for([&] {
    client.PumpEvents();
    return client.pump_failed;
  }));
  std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("drm-lease: Wayland connection failed, event pump disabled"));
  // Once failed, the pump stays quiet.
  CaptureStderr();
  // The earlier capture has already been taken, so this one holds only what a pump after the
  // failure prints.
  client.PumpEvents();
  EXPECT_EQ(GetCapturedStderr(), "");
}
