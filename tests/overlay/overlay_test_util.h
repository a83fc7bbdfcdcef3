// Helpers shared by the overlay's tests: a settings file of the test's own and
// the host state as a new process has it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "game/game.h"
#include "mods/mods.h"
#include "overlay/overlay_internal.h"
#include "settings/settings.h"
#include "tests/settings/settings_test_util.h"
#include "tests/support/temp_dir.h"
#include "video/input_internal.h"

namespace overlaytest {

using settings_test::ReadFile;
using settings_test::WriteFile;

// A fresh user folder with its qm/settings.ini, loaded as the process's
// settings file: the mods folders and the quick states, which go one level
// above the settings, stay in the test's folder.
class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    input_bindings_reset_for_tests();
    qm_buttons_settings_changed(false);
    overlay_host = OverlayHost{};
    overlay_in_launcher.store(false);
    std::filesystem::create_directories(dir.file("qm"));
    SetModPaths((dir.path() + "/").c_str(), path.c_str(), "");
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
  std::string path = dir.file("qm/settings.ini");
};

}  // namespace overlaytest
