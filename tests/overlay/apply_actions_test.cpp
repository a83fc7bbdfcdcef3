// The host's once-a-frame applier: actions queued as the menu queues them,
// their effects read back through the runtime's own setters, settings.ini,
// the call log of the launcher's placeholders and a fake xdg-open.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gpu/gpu.h"
#include "hle/hle.h"
#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "overlay/menu_frame.h"
#include "overlay/overlay.h"
#include "overlay_test_util.h"
#include "runtime/runtime.h"
#include "tests/support/wait_for.h"
#include "video/video.h"
#include "video/video_internal.h"

namespace {

using QM::DisplayState;
using QM::Overlay;
using QM::OverlayAction;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The placeholders' call log, set before anything reads it.
const std::string kCallLog = [] {
  // This runs as a static initializer, before main and so before any test. The last argument of
  // setenv replaces a value inherited from the environment.
  std::string path = qmtest::make_program_temp_dir("apply_calls") + "/calls.txt";
  setenv("ZUM_TEST_CALL_LOG", path.c_str(), 1);
  return path;
}();

// The menu's clock during these tests. It moves only when a test assigns it, so deadlines can be
// hit exactly.
double g_now = 1000;
std::vector<std::pair<int, int>> g_resolutions;
std::string g_launcher_calls;  // what reached the launcher's entries, a line each

class Apply : public overlaytest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    unlink(kCallLog.c_str());
    g_now = 1000;
    QM::menu_clock = [] { return g_now; };
    g_resolutions.clear();
    video_window_calls.set_resolution = [](int f, int a) { g_resolutions.emplace_back(f, a); };
    g_launcher_calls.clear();
    overlay_launcher_calls.handle_action = [](int kind, const char*) {
      g_launcher_calls += "HandleLauncherAction " + std::to_string(kind) + "\n";
    };
    overlay_launcher_calls.pack_download = [](int value) {
      g_launcher_calls += "PackDownload " + std::to_string(value) + "\n";
    };
    overlay_launcher_calls.request_fps60_install = [] { g_launcher_calls += "RequestFps60Install\n"; };
    // -1 means that no exit was asked for; 0 cannot serve, since it is the exit code of a plain
    // Quit.
    native_exit_request.store(-1);
    // Drops actions still queued by an earlier test, which the first Frame would otherwise apply.
    Overlay::Get().TakeActions();
    Overlay::Get().SetModsSnapshot({});
  }
  void TearDown() override {
    QM::menu_clock = QM::MenuNow;
    video_window_calls = video_window_default_calls();
    overlay_launcher_calls = overlay_launcher_default_calls();
    QM::SetPackStatus(QM::kJobIdle, "", -1.0f);
    HostFixture::TearDown();
  }
  // One frame with the actions queued as the menu would, each with the menu's
  // display record as it stands.
  void Frame(const std::vector<std::pair<OverlayAction::Kind, int32_t>>& actions = {}) {
    // All the actions are queued before the single apply call, so they are handled within one
    // frame, in the order given.
    for (auto& [kind, value] : actions) Overlay::Get().PushAction(kind, value, "");
    ApplyOverlayActions();
  }
  void QueueDisplay(const DisplayState& d) {
    // The record has to be set before the push, which takes it as it stands. Nothing reaches the
    // runtime until the next Frame.
    Overlay::Get().SetDisplayState(d);
    Overlay::Get().PushDisplayChange();
  }
  static QM::ModsSnapshot Snapshot() {
    // The snapshot is copied out under the overlay's mutex, so the caller can inspect it without
    // holding the lock.
    std::lock_guard<std::mutex> lock(Overlay::Get().overlay_mutex);
    return Overlay::Get().mods_snapshot;
  }
  std::string Native(const std::string& key) {
    std::string raw;
    // "-" stands for a key that is not in the [native] section, which lets one comparison cover
    // both saved and absent keys.
    return IniDocument::Load(path).FindValue("native", key, &raw) ? raw : "-";
  }
  // What a display save must leave of a file written by hand.
  void ExpectHandWrittenKept() {
    const std::string text = overlaytest::ReadFile(path);
    // rfind with position 0 matches only at the very start, so this is a prefix test. Saved keys
    // may therefore appear only after my_note.
    EXPECT_EQ(text.rfind("; written by hand\n[General]\nwidescreen=false\nunknown=1\n\n[native]\n"
                         "my_note=keep\n",
                         0),
              0u)
        << text;
    // The min keeps the start of substr from wrapping below zero when the text is shorter than the
    // expected tail.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), kElsewhere.size())), kElsewhere)
        << text;
  }
  // kHandWritten is built from this string, so it must stay declared first. The leading newline is
  // the blank line that ends [native].
  static inline const std::string kElsewhere = "\n[elsewhere]\n; theirs\nkept=yes\n";
  static inline const std::string kHandWritten =
      "; written by hand\n[General]\nwidescreen=false\nunknown=1\n\n[native]\nmy_note=keep\n" +
      kElsewhere;
};

TEST_F(Apply, DisplayChangesReachTheRuntimeAndOnlyChangedKeysAreSaved) {
  UseSettings(kHandWritten);
  OverlayHost& h = overlay_host;
  // The runtime starts from the opposite of each value queued below, so every check afterwards
  // proves that a setter ran.
  video_set_fullscreen(0);
  video_set_vsync(1);
  video_set_resolution(3);
  video_set_option("filter", "fsr");
  native_set_power_saving(0);
  h.start_display.resolution = 3;
  h.current_display = h.start_display;
  // Setting the resolution above may itself have been recorded, so the list is emptied before the
  // frame under test.
  g_resolutions.clear();

  DisplayState d = h.current_display;
  d.fullscreen = true;
  d.resolution = 5;
  d.vsync = false;
  d.filter_fsr = false;
  d.power_saving = true;
  d.volume = 40;
  QueueDisplay(d);
  Frame();
  EXPECT_EQ(video_is_fullscreen(), 1);
  EXPECT_EQ(video_resolution(), 5);
  EXPECT_EQ(video_vsync(), 0);
  EXPECT_EQ(video_filter_is_fsr(), 0);
  EXPECT_EQ(native_power_saving.load(), 1);
  // Exactly one call is expected, carrying the new resolution together with the anisotropy in
  // force.
  EXPECT_EQ(g_resolutions, (std::vector<std::pair<int, int>>{{5, video_aniso()}}));
  EXPECT_EQ(h.current_display, d);
  // The keys expected as "-" were not changed in the menu, so they must not show up in the file.
  for (auto [key, value] : std::vector<std::pair<const char*, const char*>>{
           {"fullscreen", "true"}, {"resolution", "5"}, {"vsync", "false"}, {"filter", "linear"},
           {"power_saving", "true"}, {"volume", "40"}, {"aniso", "-"}, {"texture_detail", "-"},
           {"renderer", "-"}, {"bottom_display", "-"}})
    EXPECT_EQ(Native(key), value) << key;

  ExpectHandWrittenKept();

  // A value put back to its start value is written back too.
  d.volume = h.start_display.volume;
  // The file holds volume=40 by now. Skipping a value because it equals the start value would
  // leave that 40 in place.
  QueueDisplay(d);
  Frame();
  EXPECT_EQ(Native("volume"), std::to_string(h.start_display.volume));
  ExpectHandWrittenKept();
}

TEST_F(Apply, TextureDetailAloneCallsNoSetterAndWritesOnlyItself) {
  for (bool offered : {false, true}) {
    SCOPED_TRACE(offered);
    UseSettings(kHandWritten);
    // A fresh host record keeps the change made in the first pass from counting as already applied
    // in the second.
    overlay_host = OverlayHost{};
    overlay_host.start_display.second_display_offered = offered;
    overlay_host.current_display = overlay_host.start_display;
    native_set_power_saving(0);
    g_resolutions.clear();
    DisplayState d = overlay_host.current_display;
    d.texture_detail = 4;
    QueueDisplay(d);
    Frame();
    EXPECT_TRUE(g_resolutions.empty());
    EXPECT_EQ(native_power_saving.load(), 0);
    std::string expected =
        "; written by hand\n[General]\nwidescreen=false\nunknown=1\n\n[native]\nmy_note=keep\n";
    // When a second display is offered, its key is written too although the menu did not change
    // it.
    if (offered) expected += "bottom_display=false\n";
    expected += "texture_detail=4\n" + kElsewhere;
    // The whole file is compared, so this also pins the place of new keys: at the end of [native],
    // before the blank line that leads to the next section.
    EXPECT_EQ(overlaytest::ReadFile(path), expected);
  }
}

TEST_F(Apply, TheLauncherSavesEveryDisplayKeyAndAppliesNone) {
  overlay_in_launcher.store(true);
  video_set_vsync(1);
  DisplayState d = overlay_host.current_display;
  d.vsync = false;
  d.renderer = 2;
  for (bool offered : {false, true}) {
    SCOPED_TRACE(offered);
    UseSettings(kHandWritten);
    // The flag is set in the queued record and, below, in the host's own record for the second
    // display, so that both agree on what is offered.
    d.renderer_offered = d.second_display_offered = offered;
    overlay_host.current_display.second_display_offered = offered;
    QueueDisplay(d);
    Frame();
    // The queued record asks for vsync off, yet the runtime keeps it on: in the launcher the
    // change goes to the file alone.
    EXPECT_EQ(video_vsync(), 1);
    for (const char* key : {"fullscreen", "resolution", "vsync", "volume", "aniso", "filter",
                            "power_saving", "texture_detail"})
      EXPECT_NE(Native(key), "-") << key;
    // The renderer is saved by name, so value 2 appears as "opengl", and only when a choice of
    // renderer is offered.
    EXPECT_EQ(Native("renderer"), offered ? "opengl" : "-");
    EXPECT_EQ(Native("bottom_display"), offered ? "false" : "-");
    ExpectHandWrittenKept();
  }
}

// Facts the host learnt after the menu queued its change stay the host's.
TEST_F(Apply, AnOlderDisplayActionKeepsNewerHostFacts) {
  DisplayState d = overlay_host.current_display;
  d.volume = 70;
  // The queued record still holds the HDR values from before SetHdrInfo. Copying it whole over the
  // host's record would undo them, so only the menu's own choices, such as the volume, may be
  // taken from it.
  QueueDisplay(d);
  SetHdrInfo(2, 800.0f, 150.0f);
  Frame();
  EXPECT_EQ(overlay_host.current_display.volume, 70);
  EXPECT_EQ(overlay_host.current_display.hdr_mode, 2);
  EXPECT_EQ(overlay_host.current_display.hdr_peak_nits, 800.0f);
}

TEST_F(Apply, ExitsSaveTheSettingsFirstAndGoInQueueOrder) {
  // exit is the expected exit request: 75 for a restart, 76 for a return to the launcher, 0 for
  // quitting and -1 for none. With two requests in one frame the later one stands, so Restart
  // followed by QuitToLauncher gives 76.
  struct Case {
    std::vector<std::pair<OverlayAction::Kind, int32_t>> actions;
    bool launcher;
    int exit;
  } cases[] = {
      {{{OverlayAction::Restart, 0}}, false, 75},
      {{{OverlayAction::QuitToLauncher, 0}}, false, 76},
      {{{OverlayAction::Quit, 0}}, false, 0},
      {{{OverlayAction::Restart, 0}, {OverlayAction::QuitToLauncher, 0}}, false, 76},
      {{{OverlayAction::QuitToLauncher, 0}}, true, -1},
      {{{OverlayAction::Quit, 0}}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit);
    // The file starts empty, so a [General] section found afterwards can only have come from the
    // save made on the way out.
    UseSettings("");
    native_exit_request.store(-1);
    overlay_in_launcher.store(c.launcher);
    Frame(c.actions);
    EXPECT_EQ(native_exit_request.load(), c.exit);
    // The menu's settings are in the file before the process ends.
    EXPECT_EQ(overlaytest::ReadFile(path).find("[General]") != std::string::npos, !c.launcher);
  }
  // The launcher's Quit and its own kinds go to the launcher's handler.
  Frame({{OverlayAction::Play, 0}, {OverlayAction::CancelMoveUserFolder, 0},
         {OverlayAction::PackDownload, 1}, {OverlayAction::PackDownload, 0},
         {OverlayAction::AddFps60Patch, 1},
         {OverlayAction::Kind(59), 0}});
  // The log is not cleared after the loop, so it also holds what the launcher cases sent, and the
  // launcher flag is still set from the last of them. Kind 59 leaves no line.
  EXPECT_EQ(g_launcher_calls,
            "HandleLauncherAction 6\nHandleLauncherAction 27\nHandleLauncherAction 55\n"
            "PackDownload 1\nPackDownload 0\nRequestFps60Install\n");
}

TEST_F(Apply, CapturesStartTimeOutAndNeverRunTogether) {
  OverlayHost& h = overlay_host;
  struct Case {
    // Values from 200 up start a combo capture, so 201 gives combo 1, while smaller ones name a
    // key row. 17 is accepted, but 18 and 199 are refused and leave the capture of 17 running.
    // Starting one sort of capture ends the other: 201 clears key 3, and 17 clears the combo.
    int32_t value;
    int32_t key, combo, view;
  } cases[] = {{3, 3, -1, 3}, {201, -1, 1, 201}, {17, 17, -1, 17}, {18, 17, -1, 17}, {199, 17, -1, 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The shown rows are emptied first, so a correct capture value in them proves that this frame
    // rebuilt them.
    Overlay::Get().SetControls({});
    Frame({{OverlayAction::StartCapture, c.value}});
    EXPECT_EQ(h.key_capture, c.key);
    EXPECT_EQ(h.combo_capture, c.combo);
    // The rows are rebuilt even when nothing started.
    EXPECT_EQ(Overlay::Get().controls_view.capture, c.view);
  }
  // A key capture lasts 8 on the menu clock: started at 1000, it is still alive at 1008 and gone
  // at 1008.001.
  EXPECT_EQ(h.key_capture_deadline, g_now + 8);
  g_now += 8;
  Frame();
  EXPECT_EQ(h.key_capture, 17) << "the deadline itself is not past";
  g_now += 0.001;
  Frame();
  EXPECT_EQ(h.key_capture, -1);
  EXPECT_EQ(Overlay::Get().controls_view.capture, -1);

  // Both actions run in one frame in queue order, so the cancel finds the capture that was just
  // started.
  Frame({{OverlayAction::StartCapture, 200}, {OverlayAction::CancelCapture, 0}});
  EXPECT_EQ(h.combo_capture, -1);
}

// A virtual pad held as a player would: the combo is read at its deadline,
// and a key capture waits for all buttons up before the pad may bind.
TEST_F(Apply, CombosAreReadFromTheHeldButtonsAtTheirTime) {
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
  ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS), 0) << SDL_GetError();
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = 6;
  desc.nbuttons = 15;
  // Each mask has one bit per button or axis present: 15 buttons give 0x7FFF and 6 axes give 0x3F.
  desc.button_mask = (1u << 15) - 1;
  desc.axis_mask = (1u << 6) - 1;
  desc.name = "apply pad";
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  // The controller layer opens the pad as it arrives and makes it the active one.
  CaptureStderr();
  // No main loop runs here, so the test pumps the events itself and hands the arrival of the pad
  // to the controller layer.
  for (SDL_Event e; SDL_PollEvent(&e);)
    if (e.type == SDL_CONTROLLERDEVICEADDED) video_controller_added(e.cdevice.which);
  GetCapturedStderr();
  // This looks up a controller that is already open and gives null otherwise, so the check below
  // also proves that the layer opened the pad.
  SDL_GameController* pad = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
  ASSERT_NE(pad, nullptr) << SDL_GetError();
  ASSERT_EQ(video_has_controller(), 1);
  auto hold = [&](std::vector<int> buttons) {
    // All 15 buttons are released first, so the list given is the complete state and not an
    // addition to the previous one.
    for (int b = 0; b < 15; ++b) SDL_JoystickSetVirtualButton(SDL_GameControllerGetJoystick(pad), b, 0);
    for (int b : buttons) SDL_JoystickSetVirtualButton(SDL_GameControllerGetJoystick(pad), b, 1);
    // SDL takes over the virtual button values only on an update; without it the next Frame would
    // still see the old ones.
    SDL_JoystickUpdate();
  };

  const uint32_t before = input_combo(0);
  hold({0});
  g_now = 2000;
  Frame({{OverlayAction::StartCapture, 200}});
  hold({0, 1});
  // A combo capture lasts 5: started at 2000, it is still open at 2004.5 and is read at 2005.
  // Unlike a key capture, it ends on the deadline itself.
  g_now = 2004.5;
  Frame();
  EXPECT_EQ(overlay_host.combo_capture, 0) << "not yet";
  // Whatever is held at the deadline counts, not what was held before.
  hold({0});
  g_now = 2005;
  CaptureStderr();
  Frame();
  // Only button 0 is down at the deadline, so the pair held half a unit earlier does not count and
  // the old combo stays.
  EXPECT_EQ(GetCapturedStderr().rfind("qm: quick save combo unchanged (not two buttons or more): ", 0),
            0u);
  EXPECT_EQ(input_combo(0), before);

  // Both buttons are held from before the start until the deadline, so they form the new combo,
  // which is also saved.
  hold({2, 3});
  Frame({{OverlayAction::StartCapture, 201}});
  g_now += 5;
  CaptureStderr();
  Frame();
  EXPECT_EQ(GetCapturedStderr().rfind("qm: quick load combo set to ", 0), 0u);
  EXPECT_EQ(input_combo(1), input_button_bit(2) | input_button_bit(3));
  EXPECT_NE(overlaytest::ReadFile(path).find("quick_load_combo="), std::string::npos);

  // The button that chose the row is still down: the pad binds nothing yet.
  Frame({{OverlayAction::StartCapture, 4}});
  // Buttons 2 and 3 are still held from the combo, so the capture keeps waiting, however many
  // frames pass, until a frame finds them all up.
  EXPECT_FALSE(overlay_host.pad_released);
  Frame();
  EXPECT_FALSE(overlay_host.pad_released);
  hold({});
  Frame();
  EXPECT_TRUE(overlay_host.pad_released);

  // Tear-down goes from user to owner: the layer lets go of the pad, then the device is detached,
  // then SDL shuts down.
  video_controllers_reset_for_tests();
  SDL_JoystickDetachVirtual(index);
  SDL_Quit();
}

TEST_F(Apply, ControlsKindsApplyThenSaveAndRebuildTheRows) {
  Frame({{OverlayAction::SetTriggerPress, 95}, {OverlayAction::SetStickDeadZone, 12},
         {OverlayAction::SetCameraOnRightStick, 1}, {OverlayAction::SetNintendoLayout, 1}});
  // The 95 asked for is limited to 90, and the rebuilt rows show that limited value, not the one
  // the menu sent.
  EXPECT_EQ(input_trigger_threshold(), 90);
  EXPECT_EQ(input_dead_zone(), 12);
  const QM::ControlsView& v = Overlay::Get().controls_view;
  EXPECT_EQ(v.trigger_press, 90);
  EXPECT_TRUE(v.menu_confirm_right);
  IniDocument ini = IniDocument::Load(path);
  EXPECT_EQ(ini.GetNumber("native_controls", "stick_deadzone", 0), 12);
  EXPECT_TRUE(ini.GetBool("native_controls", "right_stick_dpad", false));
}

TEST_F(Apply, QuickLoadReachesTheStateFiles) {
  char status[160];
  // Messages left from earlier are drained first, so the one taken below must come from this quick
  // load.
  while (state_take_status(status)) {
  }
  Frame({{OverlayAction::QuickLoad, 0}});
  ASSERT_EQ(state_take_status(status), 1);
  EXPECT_STREQ(status, "No quick save yet");
}

TEST_F(Apply, FrameRateAndFrameCount) {
  QM::MenuSettings s = Overlay::Get().GetSettings();
  // The action itself carries 0, so the new rate has to come from the menu's settings, not from
  // the action's value.
  s.frame_rate = 120;
  Overlay::Get().SetSettings(s);
  native_fps.store(30);
  overlay_in_launcher.store(true);
  Frame({{OverlayAction::ApplyFrameRate, 0}});
  EXPECT_EQ(native_fps.load(), 30) << "the launcher runs no game";
  overlay_in_launcher.store(false);
  Frame({{OverlayAction::ApplyFrameRate, 0}});
  EXPECT_EQ(native_fps.load(), 120);

  // The two counters get different values so that the number shown reveals its source: 41 with fi
  // disabled, 97 with it enabled.
  gsp_top_frame_count.store(41);
  fi_picture_count.store(97);
  fi_enable(0);
  Frame();
  EXPECT_EQ(QM::shown_frame_count, 41u);
  fi_enable(1);
  Frame();
  EXPECT_EQ(QM::shown_frame_count, 97u);
  // This switch is global to the program, so it is turned off again for the tests that follow.
  fi_enable(0);
}

class ApplyMods : public Apply {
 protected:
  void SetUp() override {
    Apply::SetUp();
    for (const char* m : {"a", "b", "c"}) MakeDir(GameModsFolder() + m + "/romfs");
  }
  static void MakeDir(const std::string& p) { std::filesystem::create_directories(p); }
  // Lists the names in snapshot order, with a trailing "-" on disabled mods, so one comparison
  // covers both order and state.
  static std::vector<std::string> Shown(const QM::ModsSnapshot& s) {
    std::vector<std::string> out;
    for (auto& e : s.mod_entries) out.push_back(e.name + (e.enabled ? "" : "-"));
    return out;
  }
};

TEST_F(ApplyMods, ListEditsRepublishAndAStrayIndexChangesNothing) {
  // Each index refers to the list as the previous action left it. Index 1 is b, which gets
  // disabled, and then moving a down gives b-, a, c. In the other order the toggle would hit a.
  Frame({{OverlayAction::ToggleGameMod, 1}, {OverlayAction::MoveGameModDown, 0}});
  EXPECT_EQ(Shown(Snapshot()), (std::vector<std::string>{"b-", "a", "c"}));
  // -1 and 3 lie just outside the three mods. The snapshot is emptied first, so the unchanged list
  // can only be seen if it was published again.
  for (int32_t stray : {-1, 3}) {
    Overlay::Get().SetModsSnapshot({});
    Frame({{OverlayAction::MoveGameModUp, stray}});
    EXPECT_EQ(Shown(Snapshot()), (std::vector<std::string>{"b-", "a", "c"})) << stray;
  }
  for (const char* p : {"p", "q"}) {
    MakeDir(TexturePacksFolder() + p);
    overlaytest::WriteFile(TexturePacksFolder() + p + "/t.png", "");
  }
  // The packs start as p, q. Moving index 1 up makes q the first, so the toggle of index 0
  // disables q and not p.
  Frame({{OverlayAction::MoveTexturePackUp, 1}, {OverlayAction::ToggleTexturePack, 0}});
  auto packs = Snapshot().pack_entries;
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].name, "q");
  EXPECT_FALSE(packs[0].enabled);
}

TEST_F(ApplyMods, DumpSettingIsSavedAndShown) {
  overlay_in_launcher.store(true);
  Frame({{OverlayAction::SetDumpTextures, 1}});
  EXPECT_EQ(Native("dump_textures"), "true");
  EXPECT_TRUE(Snapshot().dump_textures);
  Frame({{OverlayAction::SetDumpTextures, 0}});
  EXPECT_EQ(Native("dump_textures"), "false");
  EXPECT_FALSE(Snapshot().dump_textures);
}

// The folders open with the desktop's opener: a fake one on PATH notes what it got.
TEST_F(ApplyMods, FoldersOpenWithTheDesktop) {
  const std::string bin = dir.file("bin"), seen = dir.file("opened");
  MakeDir(bin);
  overlaytest::WriteFile(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + seen + "'\n");
  // The script needs its execute bit, or the search along PATH would pass over it and could find a
  // real opener.
  chmod((bin + "/xdg-open").c_str(), 0755);
  // Copied into a string at once, because the pointer from getenv may no longer be valid after the
  // setenv below.
  const std::string old_path = getenv("PATH");
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  Frame({{OverlayAction::OpenModsFolder, 0}});
  // The opener runs on its own, so its effect has to be waited for. Waiting here before the second
  // request also fixes the order of the two lines.
  ASSERT_TRUE(qmtest::wait_for([&] { return !overlaytest::ReadFile(seen).empty(); }, 20000));
  Frame({{OverlayAction::OpenDumpFolder, 0}});
  // The first and last newline differ only when the file holds at least two, which means the
  // second call was written in full.
  ASSERT_TRUE(qmtest::wait_for(
      [&] { return overlaytest::ReadFile(seen).find('\n') != overlaytest::ReadFile(seen).rfind('\n'); },
      20000));
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(overlaytest::ReadFile(seen), GameModsFolder() + "\n" + TextureDumpFolder() + "\n");
  // The dump folder is made before it is opened.
  EXPECT_TRUE(std::filesystem::is_directory(TextureDumpFolder()));
}

TEST_F(ApplyMods, AFinishedPackDownloadRepublishesInsteadOfPassingTheStatus) {
  // First seen as installed: the status alone.
  QM::SetPackStatus(QM::kJobInstalled, "Installed.", -1.0f);
  QM::ModsSnapshot marked;
  // Publishing a new snapshot would replace this name with the real folder. As long as "marker" is
  // there, only the download status was passed on.
  marked.mods_folder = "marker";
  Overlay::Get().SetModsSnapshot(marked);
  Frame();
  EXPECT_EQ(Snapshot().mods_folder, "marker");
  EXPECT_EQ(Snapshot().pack_state, QM::kJobInstalled);

  // Puts a running download between the two installed states, so that the next change is one from
  // running to installed.
  QM::SetPackStatus(QM::kJobRunning, "12.0 MB", 0.25f);
  Frame();
  EXPECT_EQ(Snapshot().mods_folder, "marker");
  EXPECT_EQ(Snapshot().pack_state, QM::kJobRunning);
  EXPECT_EQ(Snapshot().pack_progress, 0.25f);
  EXPECT_EQ(Snapshot().pack_status, "12.0 MB");

  // Unchanged: nothing passed (the marker set meanwhile stays).
  Overlay::Get().SetPackDownloadStatus(0, "marker", false, 0);
  Frame();
  EXPECT_EQ(Snapshot().pack_status, "marker");

  QM::SetPackStatus(QM::kJobInstalled, "Installed.", -1.0f);
  // The download finishes in this frame, so the marker gives way to the real folder. The new
  // snapshot must carry the final status as well, or the menu would lose it.
  Frame();
  EXPECT_EQ(Snapshot().mods_folder, GameModsFolder()) << "a whole new snapshot";
  EXPECT_EQ(Snapshot().pack_state, QM::kJobInstalled);
  EXPECT_EQ(Snapshot().pack_status, "Installed.");
}

}  // namespace
