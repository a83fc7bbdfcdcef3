/*
 * Checks how control bindings and tuning values pass between the settings file and the input
 * layer, and how they become the rows of the menu's controls page. Most tests put the input layer
 * in a known state, write a settings file with UseSettings, run LoadControls or SaveControls, and
 * then read the live values or the file back. The last ones call BuildControlsView and read a copy
 * of the view taken under the overlay's mutex. The bindings sit in shared tables, so a test that
 * needs a certain starting value sets it first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "game/game.h"
#include "overlay/overlay.h"
#include "overlay_test_util.h"
#include "video/video.h"

namespace {

using overlaytest::HostFixture;

// Positions in the key and pad binding tables. The last two are the pair that loading an old file
// fills in.
constexpr int kA = 0, kB = 1, kZl = 6, kZr = 7;

class Controls : public HostFixture {};

int32_t Key(int input) { return input_key_bindings()[input].load(); }
int32_t Pad(int input) { return input_pad_bindings()[input].load(); }

// A file without triggers_bound=true counts as old: a pad binding that is still -1 after loading
// becomes 100 or 101. With the mark, -1 stands as a deliberate "not bound". The two inputs are
// judged apart: in the last case zl_pad=9 is kept while the other one goes from -1 to 101.
TEST_F(Controls, OldFilesGetTheTriggersOnTheSecondButtonsOnce) {
  struct Case {
    const char* file;
    int32_t zl_before;
    int32_t zl_after;
  } cases[] = {
      {"", -1, 100},
      {"[native_controls]\nzl_pad=-1\n", 5, 100},
      {"[native_controls]\nzl_pad=-1\ntriggers_bound=true\n", 5, -1},
      {"[native_controls]\nzl_pad=9\n", -1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The tables outlast each pass of the loop, so every case starts from a reset and then its own
    // values.
    input_bindings_reset_for_tests();
    input_pad_bindings()[kZl].store(c.zl_before);
    input_pad_bindings()[kZr].store(-1);
    UseSettings(c.file);
    LoadControls();
    EXPECT_EQ(Pad(kZl), c.zl_after);
    EXPECT_EQ(Pad(kZr),
              std::string(c.file).find("triggers_bound=true") != std::string::npos ? -1 : 101);
  }
}

// The file has only a [General] section, so each value set by hand here must come through the load
// unchanged.
TEST_F(Controls, AMissingSectionLeavesTheInputLayerAsItWas) {
  input_set_trigger_threshold(70);
  input_set_dead_zone(12);
  input_set_right_stick_dpad(1);
  input_set_combo(0, 0x3);
  qm_buttons_settings_changed(true);
  int32_t a_key = Key(kA);
  UseSettings("[General]\nwidescreen=false\n");
  LoadControls();
  EXPECT_EQ(input_trigger_threshold(), 70);
  EXPECT_EQ(input_dead_zone(), 12);
  EXPECT_EQ(input_right_stick_dpad(), 1);
  EXPECT_EQ(input_combo(0), 0x3u);
  EXPECT_TRUE(qm_buttons_confirm_right());
  EXPECT_EQ(Key(kA), a_key);
}

TEST_F(Controls, LoadTakesTheFileAsItStands) {
  UseSettings(
      "[native_controls]\n"
      "a_key=102\nb_key=102\n"  // one key on two inputs: both keep it
      "b_pad=3\n"
      "trigger_press=95\nstick_deadzone=-4\n"
      "right_stick_dpad=true\nmenu_confirm_right=true\n"
      "quick_save_combo=1040\nquick_load_combo=1040\n"
      "triggers_bound=true\n");
  LoadControls();
  EXPECT_EQ(Key(kA), 102);
  EXPECT_EQ(Key(kB), 102);
  EXPECT_EQ(Pad(kB), 3);
  // 95 is above the upper limit and comes down to 90; the dead zone of -4 is raised to 0 in the
  // same way.
  EXPECT_EQ(input_trigger_threshold(), 90);
  EXPECT_EQ(input_dead_zone(), 0);
  EXPECT_EQ(input_right_stick_dpad(), 1);
  EXPECT_TRUE(qm_buttons_confirm_right());
  // The load combo took the save combo's buttons, so the save combo lost them.
  EXPECT_EQ(input_combo(0), 0u);
  EXPECT_EQ(input_combo(1), 1040u);
}

// 1e12 does not fit in 32 bits and nan is no number, so such keys are passed over. The combo
// differs: -3 can be read but is not a usable mask, so it clears the 0x30 set before instead of
// keeping it.
TEST_F(Controls, NumbersTheTablesCannotHoldKeepTheCurrentValue) {
  int32_t a_key = Key(kA);
  input_set_combo(1, 0x30);
  UseSettings(
      "[native_controls]\na_key=1e12\nb_key=nan\nquick_load_combo=-3\ntriggers_bound=true\n");
  LoadControls();
  EXPECT_EQ(Key(kA), a_key);
  EXPECT_EQ(input_combo(1), 0u) << "a negative mask is no combo";
}

TEST_F(Controls, SaveWritesTheSectionAndLoadReadsItBack) {
  UseSettings("; kept\n[General]\nwidescreen=false\n[native_controls]\nunknown_key=7\n");
  input_bind_key(kA, 'k');
  // An unbound trigger is the hard case for the round trip: unless the save also writes
  // triggers_bound=true, the next load would turn this -1 into 100.
  input_pad_bindings()[kZl].store(-1);
  input_set_trigger_threshold(35);
  input_set_dead_zone(20);
  input_set_combo(0, 0x300);
  input_set_combo(1, 0);
  input_set_right_stick_dpad(1);
  qm_buttons_settings_changed(true);
  SaveControls();

  IniDocument ini = IniDocument::Load(path);
  EXPECT_EQ(ini.GetNumber("native_controls", "a_key", 0), 'k');
  EXPECT_EQ(ini.GetNumber("native_controls", "zl_pad", 0), -1);
  EXPECT_EQ(ini.GetNumber("native_controls", "quick_save_combo", 0), 0x300);
  EXPECT_TRUE(ini.GetBool("native_controls", "triggers_bound", false));
  EXPECT_FALSE(ini.GetBool("General", "widescreen", true)) << "other sections survive";
  EXPECT_EQ(ini.GetNumber("native_controls", "unknown_key", 0), 7);
  EXPECT_NE(overlaytest::ReadFile(path).find("; kept"), std::string::npos);

  // Moves the live bindings and the confirm setting away from the saved ones, so the checks on
  // them below pass only if the load brings them back from the file.
  input_bindings_reset_for_tests();
  qm_buttons_settings_changed(false);
  LoadControls();
  EXPECT_EQ(Key(kA), 'k');
  EXPECT_EQ(Pad(kZl), -1) << "a saved file is no old file";
  EXPECT_EQ(input_trigger_threshold(), 35);
  EXPECT_EQ(input_dead_zone(), 20);
  EXPECT_EQ(input_combo(0), 0x300u);
  EXPECT_EQ(input_combo(1), 0u);
  EXPECT_EQ(input_right_stick_dpad(), 1);
  EXPECT_TRUE(qm_buttons_confirm_right());
}

TEST_F(Controls, AFailedSaveSaysSoOnceAndKeepsTheValues) {
  std::string blocked = path + ".tmp";
  // A directory under the temporary file's name stops it from being opened for writing.
  ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);  // the temporary file cannot be made
  input_set_dead_zone(17);
  testing::internal::CaptureStderr();
  SaveControls();
  std::string err = testing::internal::GetCapturedStderr();
  size_t at = err.find("qm: could not save the controls\n");
  EXPECT_NE(at, std::string::npos) << err;
  // Searching again from just past the first match proves that the message was printed once only.
  EXPECT_EQ(err.find("qm: could not save the controls", at + 1), std::string::npos) << err;
  EXPECT_EQ(input_dead_zone(), 17);
  rmdir(blocked.c_str());
}

// Copies the view while holding the mutex, so the checks can go through its rows without keeping
// the lock.
QM::ControlsView View() {
  QM::Overlay& o = QM::Overlay::Get();
  std::lock_guard<std::mutex> lock(o.overlay_mutex);
  return o.controls_view;
}

// The page has 22 rows: the inputs come first, each with its own index as id, then four extra rows
// from position 18 with ids 100, 101, 200 and 201. The last two are quick save and quick load,
// which show a key and, if a combo is set, the combo after it.
TEST_F(Controls, ViewRowsFollowTheInputLayer) {
  input_set_combo(0, 0);
  input_set_combo(1, 0x410);
  input_set_trigger_threshold(40);
  BuildControlsView();
  QM::ControlsView v = View();
  EXPECT_EQ(v.profile, "quillmere");
  ASSERT_EQ(v.rows.size(), 22u);
  char text[128];
  for (int i = 0; i < INPUT_COUNT; ++i) {
    EXPECT_EQ(v.rows[i].id, i);
    EXPECT_EQ(v.rows[i].label, input_button_label(i));
    input_describe_binding(i, text, sizeof text);
    EXPECT_EQ(v.rows[i].binding, text);
  }
  // Nothing in this test sets the first input's bindings, so this expects the ones in force when
  // the test starts.
  EXPECT_EQ(v.rows[0].binding, "Key F, Gamepad B");
  const int ids[] = {100, 101, 200, 201};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(v.rows[18 + i].id, ids[i]);
  EXPECT_EQ(v.rows[18].label, "Circle Pad");
  EXPECT_EQ(v.rows[19].binding, "Not set");
  EXPECT_EQ(v.rows[20].binding, "Key F5") << "no combo: the key alone";
  EXPECT_TRUE(v.quick_save_combo_text.empty());
  input_describe_combo(1, text, sizeof text);
  EXPECT_EQ(v.quick_load_combo_text, text);
  EXPECT_EQ(v.rows[21].binding, std::string("Key F8, Gamepad ") + text);
  EXPECT_EQ(v.trigger_press, 40);
  EXPECT_EQ(v.capture, -1);
  EXPECT_TRUE(v.camera_row_offered);
  EXPECT_TRUE(v.stick_rows_offered);
}

// One number tells the menu which row is waiting for input. A key capture gives the input's own
// index, a combo capture gives 200 plus the combo's number, so combo 1 becomes 201, and -1 means
// no capture is running. The deadline is passed on in every case.
TEST_F(Controls, ViewShowsTheRunningCapture) {
  struct Case {
    int32_t key, combo;
    int32_t capture;
  } cases[] = {{3, -1, 3}, {-1, 1, 201}, {-1, 0, 200}, {-1, -1, -1}};
  for (const Case& c : cases) {
    overlay_host.key_capture = c.key;
    overlay_host.combo_capture = c.combo;
    overlay_host.combo_capture_deadline = 42.5;
    BuildControlsView();
    EXPECT_EQ(View().capture, c.capture) << c.key << " " << c.combo;
    EXPECT_EQ(View().combo_deadline, 42.5);
  }
}

}  // namespace
