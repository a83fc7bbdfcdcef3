// Declarations shared only inside the overlay menu: the host's records and
// the steps of its start-up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "overlay/overlay.h"

// The host's side of the menu (main thread unless said otherwise).
struct OverlayHost {
  QM::DisplayState start_display;    // what the process started with
  QM::DisplayState current_display;  // follows every applied change
  // Binding captures: at most one of the two is 0 or more.
  int32_t key_capture = -1;           // input 0..17
  int32_t combo_capture = -1;         // 0 quick save, 1 quick load
  double key_capture_deadline = 0;    // steady-clock seconds
  double combo_capture_deadline = 0;  // steady-clock seconds
  bool pad_released = false;          // a frame of the key capture began with no pad button held
  // [native] display keys this process has written (bit per key), so that a
  // value put back to its start value is written back too.
  uint32_t display_keys_written = 0;
  // The download and install states last handed to the menu.
  int32_t pack_seen_state = -1;
  float pack_seen_progress = -2.0f;
  std::string pack_seen_text;
  int32_t fps60_seen_state = -1;
  std::string fps60_seen_text;
};
extern OverlayHost overlay_host;
// This process is the launcher; read by the video layer, possibly off the main thread.
extern std::atomic<bool> overlay_in_launcher;

// Controls in settings.ini [native_controls] and the CONTROLS page's rows.
void LoadControls();
void SaveControls();
void BuildControlsView();

// The launcher's entries the action applier calls; tests put recorders in their place.
struct OverlayLauncherCalls {
  void (*handle_action)(int kind, const char* text);
  void (*pack_download)(int value);  // 0 stops a running download, else starts one
  void (*request_fps60_install)();
};
extern OverlayLauncherCalls overlay_launcher_calls;
OverlayLauncherCalls overlay_launcher_default_calls();

// The MODS and TEXTURES tabs' snapshot: built on the calling thread (any),
// published at once after an edit (main thread), or rescanned off the main
// thread at most once a second while a mods tab shows (the poll, each frame).
void BuildModsSnapshot(QM::ModsSnapshot& out);
void PublishModsSnapshot();
void PollModsScan();
// Ends the scanner thread for good, after the scan under way (any second call
// joins nothing).
void StopModsScanner();
bool ModsScannerStarted();
// Tests: runs on the scanner thread before each scan; and a scanner as new.
extern std::function<void()> mods_scan_hook;
void ModsScannerResetForTests();

// The folder of the machine's DMI identity files, with a trailing '/'; tests
// point it elsewhere.
extern std::string overlay_dmi_folder;
bool IsSteamDeck();

// A settings number truncated toward zero; nan and values outside int32 give fallback.
int32_t IniInt(double v, int32_t fallback);

// The game view in window pixels, all 0 without one; any thread may read them.
extern std::atomic<int32_t> game_view_left;
extern std::atomic<int32_t> game_view_top;
extern std::atomic<int32_t> game_view_right;
extern std::atomic<int32_t> game_view_bottom;

namespace QM {
// Keys of the menu's input events. The numbers are the menu's own, below 512,
// so that the frame can use them as indexes of ImGui's key-state array.
namespace OverlayKey {
enum : int32_t {
  None = 0,
  Tab,
  LeftArrow,
  RightArrow,
  UpArrow,
  DownArrow,
  PageUp,
  PageDown,
  Home,
  End,
  Insert,
  Delete,
  Backspace,
  Space,
  Enter,
  Escape,
  KeypadEnter,
  LeftCtrl,
  LeftShift,
  LeftAlt,
  RightCtrl,
  RightShift,
  RightAlt,
  Key0 = 32,  // to Key9 = 41
  A = 48,     // to Z = 73
  F1 = 80,    // to F12 = 91
  // The modifier state, sent before every key.
  ModCtrl = 100,
  ModShift,
  ModAlt,
  GamepadStart = 110,
  GamepadBack,
  GamepadFaceLeft,
  GamepadFaceRight,
  GamepadFaceUp,
  GamepadFaceDown,
  GamepadDpadLeft,
  GamepadDpadRight,
  GamepadDpadUp,
  GamepadDpadDown,
  GamepadL1,
  GamepadR1,
  GamepadL2,
  GamepadR2,
  GamepadL3,
  GamepadR3,
  GamepadLStickLeft,
  GamepadLStickRight,
  GamepadLStickUp,
  GamepadLStickDown,
  GamepadRStickLeft,
  GamepadRStickRight,
  GamepadRStickUp,
  GamepadRStickDown,
  Count
};
}  // namespace OverlayKey
}  // namespace QM
