// What the menu queued, carried out once per frame on the main thread, with
// the host's upkeep around it: the FPS counter's frame count, the launcher
// view, the second display's offer, binding captures, the download and
// install states, and the mods rescan.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "game/game.h"
#include "gpu/gpu.h"
#include "hle/hle.h"
#include "launcher/launcher.h"
#include "mods/mods.h"
#include "overlay/menu_frame.h"
#include "overlay/overlay_internal.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "stubs/recorder.h"
#include "video/video.h"

namespace {

using QM::DisplayState;
using QM::OverlayAction;

// Drains the menu's queue: ApplyOverlayActions hands each action to Apply, which picks the
// display, mod, capture or launcher code by its kind. Most of the state is in overlay_host:
// current_display is the record in force, and start_display is the baseline that decides which
// settings.ini keys a running game writes. Capture deadlines are checked before the actions, so a
// capture begun in one frame is first checked in the next. Job states are compared with those last
// seen, and the menu hears of them only on a change.
const char kNativeSection[] = "native";

// A test's player: ZUM_TEST_STUB_EXIT="<frames>,<code>" queues the menu's
// exit at that frame (75 Restart, 76 QuitToLauncher, 0 Quit; another code is
// asked for as it is; a negative one closes the window) and records
// "frames N vblanks N after-stall N" in the test's call log.
struct TestExit {
  // Compared with a count that is 1 on the first call; a negative number turns the switch off.
  long at = -1;
  int code = 0;
  long frames = 0;
  // The time of the previous call; -1 means there was none, so the first frame cannot end a gap.
  double last = -1;
  double stall_end = -1;       // the end of the last gap over half a second
  long frames_after_stall = 0;  // within 200 ms of it
};

// The variable is read at the first call only, and both numbers must parse: "600,75" means Restart
// at frame 600, while "600" alone gives null. The object is never freed, since later frames go on
// counting in it.
TestExit* TestExitSwitch() {
  static TestExit* t = [] {
    const char* s = getenv("ZUM_TEST_STUB_EXIT");
    TestExit probe;
    if (!s || sscanf(s, "%ld,%d", &probe.at, &probe.code) != 2 || probe.at < 0)
      return static_cast<TestExit*>(nullptr);
    return new TestExit(probe);
  }();
  return t;
}

// CLOCK_MONOTONIC does not jump when the wall clock is set, so a gap measured with it is a real
// pause between frames.
double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void RunTestExit() {
  TestExit* t = TestExitSwitch();
  if (!t) return;
  ++t->frames;
  const double now = MonotonicSeconds();
  // The frame that ends a gap is counted too: one at 10.0 s after one at 9.2 s sets stall_end to
  // 10.0, and it and the frames up to 10.2 s add to the count.
  if (t->last >= 0 && now - t->last > 0.5) t->stall_end = now;
  t->last = now;
  if (t->stall_end >= 0 && now - t->stall_end <= 0.2) ++t->frames_after_stall;
  // Equality makes the exit fire once, although the calls and the counting go on.
  if (t->frames != t->at) return;
  char line[96];
  snprintf(line, sizeof line, "frames %ld vblanks %ld after-stall %ld", t->frames,
           long(gx_frame_stats.vblanks.load()), t->frames_after_stall);
  stub_record(line);
  QM::Overlay& o = QM::Overlay::Get();
  switch (t->code) {
    case 75:
      o.PushAction(OverlayAction::Restart, 0, std::string());
      return;
    case 76:
      o.PushAction(OverlayAction::QuitToLauncher, 0, std::string());
      return;
    case 0:
      o.PushAction(OverlayAction::Quit, 0, std::string());
      return;
    default:
      break;
  }
  // Goes straight to the exit request, past the queue and the SaveSettings that ExitGame does.
  if (t->code > 0) {
    native_request_exit(t->code);
    return;
  }
  // SDL_PushEvent copies the event into its queue, so a local is enough.
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
}

// Fields the host alone knows. An action's copy is the menu's record as it
// was when queued, and the host may have learnt newer facts since.
void KeepHostFacts(DisplayState& a, const DisplayState& c) {
  // SetHdrInfo and SetRendererInUse may have written to the host's record after the action was
  // queued; without these copies the action would put the old values back.
  a.hdr_mode = c.hdr_mode;
  a.hdr_peak_nits = c.hdr_peak_nits;
  a.sdr_white_nits = c.sdr_white_nits;
  a.renderer_in_use = c.renderer_in_use;
  a.second_display_offered = c.second_display_offered;
}

// 0 and unknown numbers become "auto", which ReadRendererChoice reads back as 0.
const char* RendererName(int32_t r) { return r == 1 ? "vulkan" : r == 2 ? "opengl" : "auto"; }

// The [native] display keys; bit i of display_keys_written is key i.
enum DisplayKey { kFullscreen, kResolution, kVsync, kVolume, kAniso, kFilter, kPowerSaving,
                  kBottomDisplay, kTextureDetail, kRenderer };

// The game writes a key when it differs from what the process started with
// (which may have come from the command line), or when it wrote it before:
// a value put back must not leave the earlier one in the file.
void SaveDisplay(bool launcher) {
  OverlayHost& h = overlay_host;
  const DisplayState& d = h.current_display;
  const DisplayState& s = h.start_display;
  // Loaded afresh because SaveControls and SetDumpTextures write the same file; an older copy
  // would undo their keys.
  IniDocument ini = IniDocument::Load(qm_settings_path());
  // In the launcher each key asked about is due. In a game started with vsync on, turning it off
  // differs, so it is written and its bit set; turning it on again no longer differs, but the bit
  // still gets it written, and the file says on again.
  auto due = [&](DisplayKey key, bool differs) {
    if (!launcher && !differs && !(h.display_keys_written & (1u << key))) return false;
    h.display_keys_written |= 1u << key;
    return true;
  };
  if (due(kFullscreen, d.fullscreen != s.fullscreen))
    ini.SetBool(kNativeSection, "fullscreen", d.fullscreen);
  if (due(kResolution, d.resolution != s.resolution))
    ini.SetNumber(kNativeSection, "resolution", d.resolution);
  if (due(kVsync, d.vsync != s.vsync)) ini.SetBool(kNativeSection, "vsync", d.vsync);
  if (due(kVolume, d.volume != s.volume)) ini.SetNumber(kNativeSection, "volume", d.volume);
  if (due(kAniso, d.aniso != s.aniso)) ini.SetNumber(kNativeSection, "aniso", d.aniso);
  if (due(kFilter, d.filter_fsr != s.filter_fsr))
    ini.SetString(kNativeSection, "filter", d.filter_fsr ? "fsr" : "linear");
  if (due(kPowerSaving, d.power_saving != s.power_saving))
    ini.SetBool(kNativeSection, "power_saving", d.power_saving);
  // Not asked through due: while a second display is on offer, the choice is written at each save,
  // whatever it was at the start.
  if (d.second_display_offered) ini.SetBool(kNativeSection, "bottom_display", d.bottom_display);
  if (due(kTextureDetail, d.texture_detail != s.texture_detail))
    ini.SetNumber(kNativeSection, "texture_detail", d.texture_detail);
  // The offer is tested first because due sets the key's bit as a side effect.
  if ((!launcher || d.renderer_offered) && due(kRenderer, d.renderer != s.renderer))
    ini.SetString(kNativeSection, "renderer", RendererName(d.renderer));
  // A failed save is only reported. The record and the key bits stay, so the next save writes the
  // same keys again.
  if (!ini.Save()) fprintf(stderr, "qm: could not save the display settings\n");
}

// The record is taken by value, since the host's facts are written into it before it becomes the
// current one.
void ApplyDisplay(DisplayState a, bool launcher) {
  OverlayHost& h = overlay_host;
  const DisplayState c = h.current_display;
  KeepHostFacts(a, c);
  // Texture detail and the renderer take effect at the next start.
  if (!launcher) {
    // Only what differs from the old record is passed on, so a change of volume leaves the window
    // and the picture alone. In the launcher the record is just kept and saved.
    if (a.fullscreen != c.fullscreen) video_set_fullscreen(a.fullscreen);
    if (a.resolution != c.resolution) video_set_resolution(a.resolution);
    if (a.vsync != c.vsync) video_set_vsync(a.vsync);
    // The menu counts in percent: 80 becomes 0.8.
    if (a.volume != c.volume) dsp_set_volume(float(a.volume) / 100.0f);
    if (a.aniso != c.aniso) video_set_aniso(a.aniso);
    if (a.filter_fsr != c.filter_fsr) video_set_option("filter", a.filter_fsr ? "fsr" : "linear");
    if (a.power_saving != c.power_saving) native_set_power_saving(a.power_saving);
    if (a.bottom_display != c.bottom_display)
      video_set_option("bottom_display", a.bottom_display ? "on" : "off");
  }
  // Must come before SaveDisplay, which reads current_display and not this function's argument.
  h.current_display = a;
  SaveDisplay(launcher);
}

void ExitGame(int code) {
  // Saved before the exit is asked for, so that the launcher finds the menu's settings in the file
  // when it loads them again after the game.
  SaveSettings();
  native_request_exit(code);
}

// Kinds 16..22: the row at index toggled (edit 0) or moved up (1) or down
// (2), then a new snapshot either way.
void EditModList(bool packs, int edit, int32_t index) {
  // The list is fetched now and may differ from the one the menu drew. An index outside it changes
  // nothing, and the new snapshot brings the menu up to date.
  std::vector<ModEntry> list = packs ? ListTexturePacks() : ListGameMods();
  if (index >= 0 && size_t(index) < list.size()) {
    const ModEntry& e = list[size_t(index)];
    // The row's own enabled flag is turned round, not a value sent by the menu. Moving takes a
    // step of -1 for up and 1 for down.
    if (edit == 0) {
      (packs ? SetTexturePackEnabled : SetGameModEnabled)(e.name, !e.enabled);
    } else {
      (packs ? MoveTexturePack : MoveGameMod)(e.name, edit == 1 ? -1 : 1);
    }
  }
  PublishModsSnapshot();
}

void SetDumpTextures(bool on, bool launcher) {
  IniDocument ini = IniDocument::Load(qm_settings_path());
  ini.SetBool(kNativeSection, "dump_textures", on);
  if (!ini.Save()) fprintf(stderr, "qm: could not save the texture dumping setting\n");
  // In the launcher the choice only goes to the file.
  if (!launcher) SetTextureDumping(on);
  PublishModsSnapshot();
}

// Values below INPUT_COUNT are inputs to bind; 200 and 201 are the quick save and quick load rows
// that BuildControlsView adds. Another value leaves a running capture as it is.
void StartCapture(int32_t value) {
  OverlayHost& h = overlay_host;
  if (value >= 0 && value < INPUT_COUNT) {
    h.key_capture = value;
    // Makes RouteKeyCapture ignore the pad until UpdateCaptures has seen it let go; otherwise the
    // press that chose the row could bind itself.
    h.pad_released = false;
    // Each branch ends the other kind of capture, so at most one runs.
    h.combo_capture = -1;
    h.key_capture_deadline = QM::menu_clock() + 8.0;
  } else if (value == 200 || value == 201) {
    // Row 200 becomes combo 0, quick save, and 201 becomes combo 1, quick load.
    h.combo_capture = value - 200;
    h.key_capture = -1;
    h.combo_capture_deadline = QM::menu_clock() + 5.0;
  }
  BuildControlsView();
}

// Single kinds are handled first, then two ranges of kinds compared by value, so the order of
// OverlayAction's values matters here.
void Apply(const OverlayAction& a, bool launcher) {
  switch (a.kind) {
    case OverlayAction::ApplyDisplay:
      ApplyDisplay(a.display, launcher);
      return;
    case OverlayAction::MenuClosed:
      SaveSettings();
      return;
    case OverlayAction::QuickSave:
      state_quick_save();
      return;
    case OverlayAction::QuickLoad:
      state_quick_load();
      return;
    case OverlayAction::Restart:
      ExitGame(75);
      return;
    case OverlayAction::Quit:
      // The launcher deals with its own closing; a game ends with code 0, which sets it apart from
      // 75 for Restart and 76 for QuitToLauncher.
      if (launcher) {
        overlay_launcher_calls.handle_action(a.kind, nullptr);
      } else {
        ExitGame(0);
      }
      return;
    case OverlayAction::StartCapture:
      StartCapture(a.value);
      return;
    case OverlayAction::CancelCapture:
      overlay_host.key_capture = overlay_host.combo_capture = -1;
      BuildControlsView();
      return;
    case OverlayAction::ApplyFrameRate:
      if (!launcher) {
        QM::MenuSettings in = QM::Overlay::Get().GetSettings(), out;
        // The frame rate is taken from the normalized settings, not from the menu's raw ones.
        native_set_fps_target(QM::NormalizeMenuSettings(out, in).frame_rate);
      }
      return;
    case OverlayAction::ToggleGameMod:
    case OverlayAction::MoveGameModUp:
    case OverlayAction::MoveGameModDown:
      // The subtraction gives 0, 1 and 2 only while toggle, up and down keep neighbouring values
      // in this order.
      EditModList(false, a.kind - OverlayAction::ToggleGameMod, a.value);
      return;
    case OverlayAction::ToggleTexturePack:
    case OverlayAction::MoveTexturePackUp:
    case OverlayAction::MoveTexturePackDown:
      EditModList(true, a.kind - OverlayAction::ToggleTexturePack, a.value);
      return;
    case OverlayAction::OpenModsFolder:
      OpenWithDesktop(GameModsFolder());
      return;
    case OverlayAction::OpenTexturePacksFolder:
      OpenWithDesktop(TexturePacksFolder());
      return;
    case OverlayAction::OpenDumpFolder: {
      const std::string folder = TextureDumpFolder();
      std::error_code ignored;
      // The folder may not exist before anything has been dumped. An error is dropped and the
      // opening is tried all the same.
      std::filesystem::create_directories(folder, ignored);
      OpenWithDesktop(folder);
      return;
    }
    case OverlayAction::SetDumpTextures:
      SetDumpTextures(a.value != 0, launcher);
      return;
    case OverlayAction::QuitToLauncher:
      if (!launcher) ExitGame(76);
      return;
    case OverlayAction::PackDownload:
      overlay_launcher_calls.pack_download(a.value);
      return;
    case OverlayAction::AddFps60Patch:
      overlay_launcher_calls.request_fps60_install();
      return;
    default:
      break;
  }
  // Each kind in this range changes one part of the controls, then shares the save and the rebuilt
  // page below.
  if (a.kind >= OverlayAction::ResetPadBindings && a.kind <= OverlayAction::SetStickDeadZone) {
    switch (a.kind) {
      case OverlayAction::ResetPadBindings:
        input_default_pad_bindings();
        break;
      case OverlayAction::ResetKeyBindings:
        input_default_key_bindings();
        break;
      case OverlayAction::SetCameraOnRightStick:
        input_set_right_stick_dpad(a.value);
        break;
      case OverlayAction::SetNintendoLayout:
        qm_buttons_settings_changed(a.value != 0);
        break;
      case OverlayAction::SetTriggerPress:
        input_set_trigger_threshold(a.value);
        break;
      // Takes whatever the range has left, so a kind added inside it without a case of its own
      // would set the dead zone.
      default:
        input_set_dead_zone(a.value);
        break;
    }
    SaveControls();
    BuildControlsView();
    return;
  }
  if (a.kind >= OverlayAction::Play && a.kind <= OverlayAction::CancelMoveUserFolder)
    overlay_launcher_calls.handle_action(a.kind, a.text.c_str());
  // SettingsEdited and SetPreloadTextures need nothing; unknown kinds are dropped.
}

void UpdateCaptures() {
  OverlayHost& h = overlay_host;
  const double now = QM::menu_clock();
  if (h.key_capture >= 0) {
    // Once raised, the flag stays up for the rest of the capture, and the next press is the one
    // that binds.
    if (!h.pad_released && video_pad_button_held() == 0) h.pad_released = true;
    if (now > h.key_capture_deadline) {
      h.key_capture = -1;  // timed out: nothing bound
      BuildControlsView();
    }
  }
  if (h.combo_capture < 0 || now < h.combo_capture_deadline) return;
  const uint32_t mask = video_pad_buttons();
  const char* result = "unchanged (not two buttons or more): ";
  // Taking away the lowest set bit leaves something only if two or more are set: 0x30 & 0x2f is
  // 0x20 and passes, while 0x20 & 0x1f is 0, so a single button keeps the old combo.
  if (mask != 0 && (mask & (mask - 1)) != 0) {
    input_set_combo(h.combo_capture, mask);
    SaveControls();
    result = "set to ";
  }
  char text[96] = {};
  // Asked of the input layer after the change, so the log names the combo in force whether or not
  // it was replaced.
  input_describe_combo(h.combo_capture, text, sizeof text);
  fprintf(stderr, "qm: %s combo %s%s\n", h.combo_capture == 0 ? "quick save" : "quick load",
          result, text[0] ? text : "none");
  h.combo_capture = -1;
  BuildControlsView();
}

// strnlen stops at size, so a text that fills the buffer without a terminator is not read past its
// end.
std::string StatusText(const char* buffer, size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

// A job that has just installed a pack changes the TEXTURES list: a whole new
// snapshot (which carries the status too) instead of the status alone.
void PassPackStatus() {
  OverlayHost& h = overlay_host;
  char text[256] = {};
  float progress = -1.0f;
  const int32_t state = GetPackDownloadStatus(text, sizeof text, &progress);
  std::string status = StatusText(text, sizeof text);
  // Progress is compared too, as it can move while the state and the text stay the same.
  if (state == h.pack_seen_state && progress == h.pack_seen_progress && status == h.pack_seen_text)
    return;
  const int32_t last = h.pack_seen_state;
  h.pack_seen_state = state;
  h.pack_seen_progress = progress;
  h.pack_seen_text = status;
  // With -1 as the last state, an installed pack is not taken for a job that has just finished,
  // and the status alone is sent.
  if (state == QM::kJobInstalled && last != QM::kJobInstalled && last != -1) {
    PublishModsSnapshot();
  } else {
    QM::Overlay::Get().SetPackDownloadStatus(state, status, PackInstalled(), progress);
  }
}

// Follows the rule of PassPackStatus, with no progress to compare.
void PassFps60Status() {
  OverlayHost& h = overlay_host;
  char text[256] = {};
  const int32_t state = GetFps60InstallStatus(text, sizeof text);
  std::string status = StatusText(text, sizeof text);
  if (state == h.fps60_seen_state && status == h.fps60_seen_text) return;
  const int32_t last = h.fps60_seen_state;
  h.fps60_seen_state = state;
  h.fps60_seen_text = status;
  if (state == QM::kJobInstalled && last != QM::kJobInstalled && last != -1) {
    PublishModsSnapshot();
  } else {
    QM::Overlay::Get().SetFps60Status(state, status, Fps60PatchInstalled());
  }
}

}  // namespace

OverlayLauncherCalls overlay_launcher_default_calls() {
  return {HandleLauncherAction, static_cast<void (*)(int)>(StartPackDownload), RequestFps60Install};
}
// A variable, so other functions can be put in its place. Apply calls through it without a test,
// so each entry must be set.
OverlayLauncherCalls overlay_launcher_calls = overlay_launcher_default_calls();

void ApplyOverlayActions() {
  // Read once, so that the whole frame's actions are applied in the same mode.
  const bool launcher = overlay_in_launcher.load();
  OverlayHost& h = overlay_host;
  QM::Overlay& o = QM::Overlay::Get();

  // Interpolated pictures count as shown frames, except in stereo, which shows game frames.
  QM::shown_frame_count = fi_enabled() && video_stereo_mode() == 0 ? fi_picture_count.load()
                                                                    : gsp_top_frame_count.load();
  if (!launcher) RefreshLauncherView();

  // The offer is made once and not taken back here. From then on SaveDisplay writes bottom_display
  // at each save.
  if (!h.current_display.second_display_offered && second_display_panel_offered() != 0) {
    h.start_display.second_display_offered = true;
    h.current_display.second_display_offered = true;
    o.SetDisplayState(h.current_display);
  }
  UpdateCaptures();

  // Runs before TakeActions, so an exit it queues is carried out in this same frame.
  RunTestExit();
  for (const OverlayAction& a : o.TakeActions()) Apply(a, launcher);

  // Comes after the actions, so a job state they have changed can reach the menu in this frame.
  PassPackStatus();
  PassFps60Status();
  PollModsScan();
}
