// Video presets: four sets of display values and a remembered "Custom" one.
#include <imgui.h>

#include <algorithm>

#include "overlay/menu_layout.h"
#include "overlay/overlay_internal.h"
#include "overlay/widgets.h"

namespace QM {

// The order matters: MatchVideoPreset treats index 0 as a special case, and the loops and range
// tests here assume four entries.
const VideoPreset kVideoPresets[4] = {
    {"Minimum", 2, 1, false, 30, false, true},
    {"Medium", 4, 1, true, 60, false, false},
    {"High", 6, 8, true, 60, false, false},
    {"Ultra", 9, 16, true, 60, false, false},
};

// Indexed by the resolution value itself: 0 follows the window, and n means n times 240 lines, so
// 9 is 2160.
const char* const kResolutionNames[11] = {
    "Match window", "1x (240p)",  "2x (480p)",  "3x (720p)",       "4x (960p)",  "5x (1200p)",
    "6x (1440p)",   "7x (1680p)", "8x (1920p)", "9x (2160p, 4K)", "10x (2400p)",
};

namespace {

// Caps the preset at what the display state allows, but not below 1: Ultra's 9 becomes 6 when the
// maximum is 6, and a maximum of 0 still gives 1.
int32_t PresetResolution(const VideoPreset& p, const DisplayState& d) {
  return std::min(p.resolution, std::max(1, d.max_resolution));
}

}  // namespace

// Returns the first preset that fits, or -1, which the row shows as Custom. Settings that are not
// offered are left out of the comparison, so presets can coincide: with a maximum of 6 and no
// anisotropic choice, High and Ultra both fit and High is returned.
int MatchVideoPreset(const MenuSettings& s, const DisplayState& d) {
  for (int i = 0; i < 4; ++i) {
    const VideoPreset& p = kVideoPresets[i];
    // Minimum needs exactly 30, while the others take 60 or more, because choosing them keeps a
    // faster rate: 120 can still be High.
    if (i == 0 ? s.frame_rate != 30 : s.frame_rate < 60) continue;
    if (d.resolution != PresetResolution(p, d)) continue;
    if (d.aniso_offered && d.aniso != p.aniso) continue;
    if (d.upscaling_offered &&
        (d.filter_fsr != p.fsr || !s.wide_culling || (i == 0 && !d.power_saving)))
      continue;
    return i;
  }
  return -1;
}

// Returns false and writes nothing for a bad index or a preset that already matches; true tells
// the caller to mark both records changed. From 120 FPS, Medium keeps 120 and Minimum sets 30.
bool ChooseVideoPreset(int i, MenuSettings& s, DisplayState& d) {
  if (i < 0 || i > 3 || MatchVideoPreset(s, d) == i) return false;
  const VideoPreset& p = kVideoPresets[i];
  d.resolution = PresetResolution(p, d);
  if (d.aniso_offered) d.aniso = p.aniso;
  if (d.upscaling_offered) {
    d.filter_fsr = p.fsr;
    s.wide_culling = !p.only_3ds_view;
    if (p.power_saving) d.power_saving = true;
  }
  // A faster rate the user chose stays.
  if (p.frame_rate <= 30 || p.frame_rate > s.frame_rate) s.frame_rate = p.frame_rate;
  return true;
}

// Brings back the values KeepCustomVideo stored. It refuses when nothing was stored, or when no
// preset matches, since the current values are then already the custom ones.
bool ChooseCustomVideo(MenuSettings& s, DisplayState& d) {
  if (!s.custom_video || MatchVideoPreset(s, d) < 0) return false;
  // The maximum may have dropped since the value was stored. Unlike a preset, Custom may hold 0,
  // and std::clamp needs a maximum of at least 0.
  d.resolution = std::clamp(s.custom_resolution, 0, d.max_resolution);
  if (d.aniso_offered) d.aniso = AnisoFloor(s.custom_aniso);
  if (d.upscaling_offered) {
    s.wide_culling = s.custom_wide_culling;
    d.filter_fsr = s.custom_fsr;
    d.power_saving = s.custom_power_saving;
  }
  s.frame_rate = s.custom_frame_rate;
  return true;
}

// Stores the current values as Custom unless they match a preset. It returns true just when the
// stored copy changed, so repeated calls with the same values report nothing new.
bool KeepCustomVideo(MenuSettings& s, const DisplayState& d) {
  if (MatchVideoPreset(s, d) >= 0) return false;
  const bool same = s.custom_resolution == d.resolution && s.custom_aniso == d.aniso &&
                    s.custom_fsr == d.filter_fsr && s.custom_frame_rate == s.frame_rate &&
                    s.custom_wide_culling == s.wide_culling &&
                    s.custom_power_saving == d.power_saving;
  // The flag is tested too, because the first save must happen even if the fields already equal
  // the current values.
  if (s.custom_video && same) return false;
  s.custom_resolution = d.resolution;
  s.custom_aniso = d.aniso;
  s.custom_fsr = d.filter_fsr;
  s.custom_frame_rate = s.frame_rate;
  s.custom_wide_culling = s.wide_culling;
  s.custom_power_saving = d.power_saving;
  s.custom_video = true;
  return true;
}

std::string VideoPresetHelp(int preset, const DisplayState& d) {
  if (preset < 0 || preset > 3)
    return d.upscaling_offered
               ? "Custom: the internal resolution, anisotropic filtering, upscaling, frame rate "
                 "and the options for slower computers as you set them below. They are kept when "
                 "you choose a preset: Custom brings them back."
               : "Custom: the internal resolution and frame rate as you set them below. They are "
                 "kept when you choose a preset: Custom brings them back.";
  const VideoPreset& p = kVideoPresets[preset];
  // Names the capped resolution, not the table's: Ultra with a maximum of 6 reads "6x (1440p)".
  std::string t = kResolutionNames[PresetResolution(p, d)];
  t += " internal resolution";
  if (d.aniso_offered)
    t += p.aniso == 1 ? ", no anisotropic filtering"
                      : ", " + std::to_string(p.aniso) + "x anisotropic filtering";
  if (d.upscaling_offered) t += p.fsr ? ", FSR 1 upscaling" : ", linear upscaling";
  t += ", " + std::to_string(p.frame_rate) + " FPS (a faster rate you chose stays)";
  if (d.upscaling_offered && p.only_3ds_view)
    t += p.power_saving ? "; only the 3DS's view drawn, power-saving waits (below)"
                        : "; only the 3DS's view drawn (below)";
  return t + ".";
}

void DrawVideoPresetRow(MenuFrameState& f, bool takes_focus) {
  // Taken once before the list is drawn, so a choice made in this pass shows in the label and the
  // help text at the next one.
  const int match = MatchVideoPreset(f.settings, f.display);
  RowLabel("Video preset", f.label_width);
  ImGui::SetNextItemWidth(-FLT_MIN);
  const bool open = ImGui::BeginCombo("##preset", match >= 0 ? kVideoPresets[match].name : "Custom");
  if (!open && takes_focus) FocusRow(&f.just_opened, &f.tab_changed);
  if (open) {
    for (int i = 0; i < 4; ++i) {
      if (ImGui::Selectable(kVideoPresets[i].name, match == i) &&
          ChooseVideoPreset(i, f.settings, f.display))
        f.settings_changed = f.display_changed = true;
      if (match == i) ImGui::SetItemDefaultFocus();
    }
    // Greyed out until a custom set has been stored, the same condition under which
    // ChooseCustomVideo refuses.
    ImGui::BeginDisabled(!f.settings.custom_video);
    if (ImGui::Selectable("Custom", match < 0) && ChooseCustomVideo(f.settings, f.display))
      f.settings_changed = f.display_changed = true;
    if (match < 0) ImGui::SetItemDefaultFocus();
    ImGui::EndDisabled();
    ImGui::EndCombo();
  }
  HelpText(VideoPresetHelp(match, f.display).c_str());
}

}  // namespace QM
