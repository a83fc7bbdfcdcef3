// The menu window's frame state shared with the page rows, and the video
// presets of the DISPLAY page. Sibling-only.
#pragma once

#include <string>
#include <vector>

#include "overlay/overlay.h"

namespace QM {

// One frame of the menu: working copies of the records and what changed.
struct MenuFrameState {
  MenuSettings settings;
  DisplayState display;
  LauncherView view;
  bool settings_changed = false;
  bool display_changed = false;
  bool tab_changed = false;
  bool just_opened = false;
  bool three_ds_mode = false;
  float scale = 1;
  float label_width = 0;
};

struct VideoPreset {
  const char* name;
  int32_t resolution;
  int32_t aniso;
  bool fsr;
  int32_t frame_rate;
  bool only_3ds_view;
  bool power_saving;
};
extern const VideoPreset kVideoPresets[4];
// Internal-resolution choices by stored value 0..10.
extern const char* const kResolutionNames[11];

// The preset the values match, "Minimum" first; -1 for Custom.
int MatchVideoPreset(const MenuSettings& s, const DisplayState& d);
// Applies preset i (a preset never turns power saving off); false when it
// already matched and nothing changed.
bool ChooseVideoPreset(int i, MenuSettings& s, DisplayState& d);
// Brings the remembered custom values back; false when there are none or
// they are in force already.
bool ChooseCustomVideo(MenuSettings& s, DisplayState& d);
// End of frame: with no preset matching, the custom fields follow the
// current values. True when the settings changed.
bool KeepCustomVideo(MenuSettings& s, const DisplayState& d);
std::string VideoPresetHelp(int preset, const DisplayState& d);
// The "Video preset" combo with its help line; edits the frame's copies.
void DrawVideoPresetRow(MenuFrameState& f, bool takes_focus);

// The pages whose rows edit the frame's copies of the records.
void DrawGamePage(Overlay& o, MenuFrameState& f);  // the game's pause menu
// The launcher home page's "3DS mode" and "Skip the launcher" switches.
void DrawLauncherChoiceRows(Overlay& o, MenuFrameState& f);
// The launcher's GAME rows after its home page: language, volume, user folder, quit.
void DrawLauncherGameRows(Overlay& o, MenuFrameState& f);
void DrawDisplayPage(Overlay& o, MenuFrameState& f);
void DrawHudPage(MenuFrameState& f);
void DrawCheatsPage(MenuFrameState& f);

// Texts of the CONTROLS page: a binding row's button, a quick row's combo
// button (combo 0 or 1), and the reference lines under the bindings.
std::string BindingButtonText(const ControlsView& view, const ControlsView::Row& row);
std::string QuickComboText(const ControlsView& view, int combo);
std::vector<std::string> ControlsReferenceLines(const ControlsView& view);

// Row helpers shared by those pages.
// A restart offer in place of the help line while a value waits for the next
// start (the game only: the launcher starts the game afresh anyway).
void RestartOrHelp(Overlay& o, const MenuFrameState& f, bool waiting, const char* text,
                   const char* button, const char* help);
// While 3DS mode is on: the gold notice at the top of DISPLAY and HUD.
void ThreeDsNotice(const MenuFrameState& f, const char* help);
bool FullWidthButton(const char* label);
// A labelled switch; true when clicked.
bool SwitchRow(const char* label, const char* id, bool* value, float labelWidth);
// A labelled choice list over names; *item is -1 for none. True when chosen.
bool ChoiceRow(const char* label, const char* id, const char* const* names, int count, int* item,
               float labelWidth);

}  // namespace QM
