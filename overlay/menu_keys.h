// Key codes of the menu's input queue. The ImGui of this build keeps keys as a
// state array (io.KeysDown) with no gamepad keys of its own, so the menu names
// its keys here: each code is an index into that array, and BuildFrame turns
// the gamepad ones into ImGui's navigation inputs.
#pragma once

#include <cstdint>

namespace QM {
enum MenuKey : int32_t {
  MenuKey_None = 0,
  MenuKey_Tab,
  MenuKey_LeftArrow,
  MenuKey_RightArrow,
  MenuKey_UpArrow,
  MenuKey_DownArrow,
  MenuKey_PageUp,
  MenuKey_PageDown,
  MenuKey_Home,
  MenuKey_End,
  MenuKey_Insert,
  MenuKey_Delete,
  MenuKey_Backspace,
  MenuKey_Space,
  MenuKey_Enter,
  MenuKey_Escape,
  MenuKey_KeypadEnter,
  MenuKey_A,
  MenuKey_C,
  MenuKey_V,
  MenuKey_X,
  MenuKey_Y,
  MenuKey_Z,
  MenuKey_F1,
  // Modifiers: held state of ImGui's Ctrl, Shift, Alt and Super.
  MenuKey_ModCtrl,
  MenuKey_ModShift,
  MenuKey_ModAlt,
  MenuKey_ModSuper,
  // Gamepad, in this order: a "pad press" is any key from Start to R3.
  MenuKey_GamepadStart = 256,
  MenuKey_GamepadBack,
  MenuKey_GamepadFaceLeft,
  MenuKey_GamepadFaceRight,  // activates (the player's accept button)
  MenuKey_GamepadFaceUp,
  MenuKey_GamepadFaceDown,  // cancels (the player's back button)
  MenuKey_GamepadDpadLeft,
  MenuKey_GamepadDpadRight,
  MenuKey_GamepadDpadUp,
  MenuKey_GamepadDpadDown,
  MenuKey_GamepadL1,
  MenuKey_GamepadR1,
  MenuKey_GamepadL2,
  MenuKey_GamepadR2,
  MenuKey_GamepadL3,
  MenuKey_GamepadR3,
  MenuKey_GamepadLStickLeft,
  MenuKey_GamepadLStickRight,
  MenuKey_GamepadLStickUp,
  MenuKey_GamepadLStickDown,
  MenuKey_COUNT,
};
static_assert(MenuKey_COUNT <= 512, "menu keys index ImGui's 512-entry key array");
}  // namespace QM
