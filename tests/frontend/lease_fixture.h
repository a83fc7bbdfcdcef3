// A private Wayland socket folder for each test, with the fake compositor on it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "frontend/frontend_internal.h"
#include "tests/frontend/fake_compositor.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

// Gives a test its own runtime folder and Wayland socket name through the process environment,
// then hosts the fake compositor under that name. SetUp comes first, start follows with the
// connectors that offering wrapped up, and the shared wait limit is set to 5000 on both sides of
// the test.
class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Frontend::LoadDrmLeaseLibraries());
    setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), 1);
    setenv("WAYLAND_DISPLAY", "qm-lease-0", 1);
    unsetenv("GAMESCOPE_WAYLAND_DISPLAY");
    Frontend::lease_wait_ms = 5000;
  }
  void TearDown() override { Frontend::lease_wait_ms = 5000; }

  // A second call destroys the compositor before it, so a reference from an earlier call is dead
  // by then.
  FakeCompositor& start(CompositorSetup setup, const std::string& socket = "qm-lease-0") {
    compositor.reset();  // one socket name per test
    compositor = std::make_unique<FakeCompositor>(socket, std::move(setup));
    EXPECT_TRUE(compositor->ok());
    return *compositor;
  }

  static CompositorSetup offering(std::vector<FakeConnector> connectors) {
    CompositorSetup s;
    s.connectors = std::move(connectors);
    return s;
  }

  TempDir runtime_dir{"wl"};
  std::unique_ptr<FakeCompositor> compositor;
};

}  // namespace qmtest
