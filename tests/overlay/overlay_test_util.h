// Helpers shared by the overlay's tests: a settings file of the test's own and
// the host state as a new process has it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "game/game.h"
#include "overlay/overlay_internal.h"
#include "settings/settings.h"
#include "tests/settings/settings_test_util.h"
#include "tests/support/temp_dir.h"
#include "video/input_internal.h"

namespace overlaytest {

using settings_test::ReadFile;
using settings_test::WriteFile;

// settings.ini in a fresh folder, loaded as the process's settings file.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    input_bindings_reset_for_tests();
    qm_buttons_settings_changed(false);
    overlay_host = OverlayHost{};
    overlay_in_launcher.store(false);
    UseSettings("");
  }
  void TearDown() override {
    overlay_in_launcher.store(false);
    LoadSettings("");
  }
  void UseSettings(const std::string& text) {
    WriteFile(path, text);
    LoadSettings(path.c_str());
  }
  qmtest::TempDir dir{"overlay"};
  std::string path = dir.file("settings.ini");
};

}  // namespace overlaytest
