// The menu window's frame state shared with the page rows, and the video
// presets of the DISPLAY page. Sibling-only.
#pragma once

#include <string>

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

}  // namespace QM
