// Declarations shared only inside the overlay menu: the host's records and
// the steps of its start-up.
#pragma once

#include <atomic>
#include <cstdint>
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
};
extern OverlayHost overlay_host;
// This process is the launcher; read by the video layer, possibly off the main thread.
extern std::atomic<bool> overlay_in_launcher;

// Controls in settings.ini [native_controls] and the CONTROLS page's rows.
void LoadControls();
void SaveControls();
void BuildControlsView();

// Rebuilds the MODS and TEXTURES tabs' snapshot on the calling thread.
void PublishModsSnapshot();

// The folder of the machine's DMI identity files, with a trailing '/'; tests
// point it elsewhere.
extern std::string overlay_dmi_folder;
bool IsSteamDeck();

// 1, 2, 4, 8 or 16: n rounded down to a power of two.
int32_t AnisoFloor(int32_t n);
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
