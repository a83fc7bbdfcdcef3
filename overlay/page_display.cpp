// The DISPLAY tab: view shape, HDR, 3D, picture, resolution and frame rate,
// and the rows for slower computers.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "overlay/menu_layout.h"
#include "overlay/overlay_internal.h"
#include "overlay/widgets.h"

namespace QM {

namespace {

// Draws the picture options as groups of rows that edit the frame state in place. Values in
// f.settings raise settings_changed and values in f.display raise display_changed, and a row has
// to raise the flag of the record it wrote. DrawDisplayPage calls the groups from top to bottom; a
// group leaves out or greys the rows that the display state does not offer. Choice rows work on an
// index, which the paired name and value tables turn into the stored number.
const char* const kAnisoNames[5] = {"Off", "2x", "4x", "8x", "16x"};
// Paired with kAnisoNames by position: index 3 is "8x" here and there. The other value tables
// below pair with their names in the same way, so an entry must be added to both at the same
// place.
const int32_t kAnisoValues[5] = {1, 2, 4, 8, 16};
const char* const kUpscalingNames[2] = {"FSR 1 (sharper)", "Linear (lighter)"};
const char* const kFrameRateNames[5] = {"30 FPS (original)", "60 FPS", "90 FPS", "120 FPS",
                                        "144 FPS"};
const int32_t kFrameRates[5] = {30, 60, 90, 120, 144};
const char* const kStereoNames[3] = {"Off", "Side by side (half width)",
                                     "Side by side (full width)"};
const char* const kPackSizeNames[3] = {"Full", "Half (a quarter of the memory)",
                                       "Quarter (a sixteenth)"};
const int32_t kPackSizes[3] = {1, 2, 4};
const char* const kRendererNames[3] = {"Automatic", "Vulkan", "OpenGL"};

// Gives -1 for a value that is not in the table, such as a frame rate of 75 set by hand. The
// choice row then starts with no entry selected, and the stored value stays until the player picks
// one.
int IndexOf(const int32_t* values, int count, int32_t v) {
  for (int i = 0; i < count; ++i)
    if (values[i] == v) return i;
  return -1;
}

// An int slider over a value kept as a float; true when moved. It shows the
// level the picture is given, so a level set by hand beyond the slider shows
// as the presenter uses it, past either end.
bool NitsSlider(const char* label, const char* id, float* value, float fallback, SettingRange range,
                float labelWidth) {
  RowLabel(label, labelWidth);
  ImGui::SetNextItemWidth(-FLT_MIN);
  const float shown = qm_settings_hdr_level(*value, fallback);
  // The cap comes before the conversion because turning a float beyond int's range into an int is
  // undefined. A nan fails the comparison and shows as 0.
  int v = shown > 0 ? int(std::min(shown, 1e9f)) : 0;
  if (!ImGui::SliderInt(id, &v, int(range.lo), int(range.hi), "%d nits")) return false;
  *value = float(v);
  return true;
}

void ViewRows(MenuFrameState& f) {
  MenuSettings& s = f.settings;
  const float lw = f.label_width;
  // Widescreen and its two wider shapes switch each other on and off, and
  // all three wait while the 3DS's own view or 4:3 is in force.
  ImGui::BeginDisabled(f.three_ds_mode || s.aspect_4_3);
  if (SwitchRow("Widescreen (16:9)", "##widescreen", &s.widescreen, lw)) {
    // Both wider shapes need widescreen, so they go off with it; the rows below turn it on in
    // their turn. Switching widescreen back on does not bring them back.
    if (!s.widescreen) s.ultrawide = s.fill_16_10 = false;
    f.settings_changed = true;
  }
  if (f.display.wide_view_offered) {
    if (SwitchRow("Ultrawide (up to 32:9)", "##ultrawide", &s.ultrawide, lw)) {
      if (s.ultrawide) s.widescreen = true;
      f.settings_changed = true;
    }
    HelpText(
        "In play, a window wider than 16:9 shows more of the level. It needs Widescreen (16:9), "
        "which it turns on.");
    if (SwitchRow("Fill 16:10 screens", "##fill1610", &s.fill_16_10, lw)) {
      if (s.fill_16_10) s.widescreen = true;
      f.settings_changed = true;
    }
    HelpText(
        "In play, a window taller than 16:9, down to 16:10 (Steam Deck, most laptops, a Mac in "
        "fullscreen), shows more of the level above and below instead of bars. It needs "
        "Widescreen (16:9), which it turns on.");
  }
  // Closed before the 4:3 row, which must stay usable while 4:3 is on: inside the block above, the
  // switch would disable itself and could not be turned off again. Only 3DS mode greys it.
  ImGui::EndDisabled();
  if (f.display.wide_view_offered) {
    ImGui::BeginDisabled(f.three_ds_mode);
    if (SwitchRow("4:3 mode", "##aspect43", &s.aspect_4_3, lw)) f.settings_changed = true;
    HelpText(
        "A 4:3 view: the 3DS's width with a quarter more of the level above and below. It fills "
        "a 4:3 screen, with bars at the sides of a wider one. Widescreen, ultrawide and Fill "
        "16:10 wait while it's on.");
    ImGui::EndDisabled();
  }
}

void HdrRows(MenuFrameState& f) {
  MenuSettings& s = f.settings;
  const DisplayState& d = f.display;
  const float lw = f.label_width;
  if (d.hdr_mode == 0) return;
  // Mode 1 is HDR output the host shows but cannot switch.
  ImGui::BeginDisabled(d.hdr_mode == 1);
  if (SwitchRow("HDR", "##hdr", &s.hdr, lw)) f.settings_changed = true;
  ImGui::EndDisabled();
  if (!s.hdr) return;
  // 0 stands for the display's own values, which the sliders show until moved.
  if (NitsSlider("HDR highlights", "##hdrpeak", &s.hdr_peak, d.hdr_peak_nits, kHdrPeakRange, lw))
    f.settings_changed = true;
  if (NitsSlider("HDR paper white", "##hdrpaper", &s.hdr_paper, d.sdr_white_nits, kHdrPaperRange,
                 lw))
    f.settings_changed = true;
  HelpText("Highlights: the brightest lights and glows. Paper white: the game's white, menus and HUD.");
  // A value above 0 is one the player has set, so the button and the list of defaults appear only
  // when there is something to reset. Writing 0 hands both levels back to the display's own
  // values.
  if (s.hdr_peak > 0 || s.hdr_paper > 0) {
    RowLabel("", lw);
    if (FullWidthButton("Reset HDR to the defaults")) {
      s.hdr_peak = s.hdr_paper = 0;
      f.settings_changed = true;
    }
    char text[160];
    snprintf(text, sizeof text,
             "The defaults: highlights at %d nits (the display's peak, up to 1000), paper white at "
             "%d nits (Windows' SDR content brightness).",
             int(d.hdr_peak_nits), int(d.sdr_white_nits));
    HelpText(text);
  }
}

void StereoRows(MenuFrameState& f) {
  MenuSettings& s = f.settings;
  const float lw = f.label_width;
  if (!f.display.stereo_offered) return;
  const bool opengl = f.display.renderer_in_use == 2;
  ImGui::BeginDisabled(opengl);
  // A stored mode outside 0 to 2 selects no entry instead of indexing past the names. The second
  // test below keeps a repeated pick of the current mode from counting as a change.
  int item = s.stereo >= 0 && s.stereo <= 2 ? s.stereo : -1;
  if (ChoiceRow("Stereoscopic 3D", "##stereo", kStereoNames, 3, &item, lw) && item != s.stereo) {
    s.stereo = item;
    f.settings_changed = true;
  }
  ImGui::EndDisabled();
  HelpText(opengl ? "Needs Vulkan: set Graphics API to Automatic or Vulkan, then restart."
                  : "The game's own 3D, as a 3DS shows it with its 3D slider up, for 3D TVs, Acer "
                    "SpatialLabs displays and VR headsets. Half width squeezes each eye into half "
                    "the screen (3D TVs, SpatialLabs). Full width gives each eye half the window "
                    "at its own shape (VR players, a window twice as wide).");
  // Depth and eye order matter only while a stereo mode is on and can be drawn, so they are left
  // out otherwise.
  if (s.stereo == 0 || opengl) return;
  RowLabel("3D depth", lw);
  ImGui::SetNextItemWidth(-FLT_MIN);
  // Rounded, not cut off, because a depth stored as a float may lie just under its percentage:
  // 0.349999 shows as 35, where truncation would give 34.
  int percent = int(std::lround(100.0f * s.stereo_depth));
  if (ImGui::SliderInt("##stereodepth", &percent, 10, 100, "%d%%")) {
    s.stereo_depth = float(percent) / 100.0f;
    f.settings_changed = true;
  }
  if (SwitchRow("Swap eyes", "##stereoswap", &s.stereo_swap, lw)) f.settings_changed = true;
  HelpText(
      "3D depth is the 3DS's 3D slider. Swap eyes puts the right eye's picture on the left, for "
      "cross-eyed viewing or a display that takes the eyes the other way round.");
}

void PictureRows(MenuFrameState& f) {
  MenuSettings& s = f.settings;
  const float lw = f.label_width;
  if (!f.display.picture_rows_offered) return;
  if (SwitchRow("Anti-aliasing (FXAA)", "##fxaa", &s.fxaa, lw)) f.settings_changed = true;
  HelpText(
      "Smooths the game's jagged edges, before the picture is scaled to the window. A higher "
      "internal resolution smooths them too, at a higher cost.");
  if (SwitchRow("Smooth texture packs", "##smoothpacks", &s.smooth_packs, lw))
    f.settings_changed = true;
  HelpText(
      "A texture pack's textures filtered smoothly, also where the game shows its own with sharp "
      "pixels.");
  PercentSlider("Brightness", "##brightness", &s.brightness, lw, &f.settings_changed);
  PercentSlider("Contrast", "##contrast", &s.contrast, lw, &f.settings_changed);
  PercentSlider("Saturation", "##saturation", &s.saturation, lw, &f.settings_changed);
  // The exact comparison works with the reset below, which writes exactly 1.0, so the button goes
  // away in the next frame.
  if (s.brightness != 1.0f || s.contrast != 1.0f || s.saturation != 1.0f) {
    RowLabel("", lw);
    if (FullWidthButton("Colors as the game draws them")) {
      s.brightness = s.contrast = s.saturation = 1.0f;
      f.settings_changed = true;
    }
  }
}

void QualityRows(MenuFrameState& f) {
  MenuSettings& s = f.settings;
  DisplayState& d = f.display;
  const float lw = f.label_width;
  // The highest level counts from 0, so one is added to get the number of entries: a maximum of 4
  // offers five. At least two are offered and at most 11, which kResolutionNames has to provide.
  const int shown = std::clamp(d.max_resolution + 1, 2, 11);
  // Clamps what is shown, not what is stored. With five entries a stored level of 7 shows as the
  // last, index 4, and d.resolution keeps its 7 until an entry is picked.
  int item = std::clamp(d.resolution, 0, shown - 1);
  if (ChoiceRow("Internal resolution", "##resolution", kResolutionNames, shown, &item, lw) &&
      item != d.resolution) {
    d.resolution = item;
    f.display_changed = true;
  }
  if (d.aniso_offered) {
    // The row shows the value AnisoFloor gives, but the test below compares with the stored one.
    // Picking the entry already shown can therefore still replace a stored value that differs from
    // it.
    item = IndexOf(kAnisoValues, 5, AnisoFloor(d.aniso));
    if (ChoiceRow("Anisotropic filtering", "##aniso", kAnisoNames, 5, &item, lw) &&
        kAnisoValues[item] != d.aniso) {
      d.aniso = kAnisoValues[item];
      f.display_changed = true;
    }
  }
  if (d.upscaling_offered) {
    item = d.filter_fsr ? 0 : 1;
    if (ChoiceRow("Upscaling", "##upscaling", kUpscalingNames, 2, &item, lw) &&
        (item == 0) != d.filter_fsr) {
      // Index 0 is the FSR entry of kUpscalingNames, so the names' order decides what this bool
      // means.
      d.filter_fsr = item == 0;
      f.display_changed = true;
    }
  }
  item = IndexOf(kFrameRates, 5, s.frame_rate);
  if (ChoiceRow("Frame rate", "##framerate", kFrameRateNames, 5, &item, lw) &&
      kFrameRates[item] != s.frame_rate) {
    s.frame_rate = kFrameRates[item];
    f.settings_changed = true;
  }
  // V-Sync belongs to the display state and Show FPS to the settings, so these neighbours raise
  // different flags.
  if (SwitchRow("V-Sync", "##vsync", &d.vsync, lw)) f.display_changed = true;
  if (SwitchRow("Show FPS", "##fps", &s.show_fps, lw)) f.settings_changed = true;
  RowLabel("Menu size", lw);
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (ImGui::SliderFloat("##menu", &s.menu_scale, kMenuScaleRange.lo, kMenuScaleRange.hi, "%.2f"))
    f.settings_changed = true;
}

void SlowComputerRows(Overlay& o, MenuFrameState& f) {
  MenuSettings& s = f.settings;
  DisplayState& d = f.display;
  const float lw = f.label_width;
  // Ends the whole group, so the texture pack size and the graphics API are not offered either.
  if (!d.upscaling_offered) return;
  ImGui::Spacing();
  SeparatorCaption("For slower computers");
  if (SwitchRow("Power-saving waits", "##powersaving", &d.power_saving, lw))
    f.display_changed = true;
  HelpText(
      "While the game waits (for the next frame, for the graphics), it sleeps instead of checking "
      "in a loop: more of a slow processor for the game, and on a handheld or laptop more power "
      "for the graphics. On by default with 4 processor threads or fewer.");
  // The switch is worded as the opposite of the stored setting, so it works on an inverted local
  // that is turned round again when written back.
  bool only_3ds = !s.wide_culling;
  if (SwitchRow("Draw only the 3DS's view", "##only3ds", &only_3ds, lw)) {
    s.wide_culling = !only_3ds;
    f.settings_changed = true;
  }
  HelpText(
      "With widescreen or ultrawide, the game draws only what the 3DS's own screen would show, so "
      "enemies, coins and blocks at the sides appear as they come within it: fewer draws. A "
      "taller view (4:3 mode, Fill 16:10) then keeps the 3DS's framing.");

  // Thresholds instead of a table search, so a size set by hand still selects an entry: 3 shows as
  // Half and 8 as Quarter. Picking an entry stores exactly 1, 2 or 4.
  int item = d.texture_detail >= 4 ? 2 : d.texture_detail >= 2 ? 1 : 0;
  if (ChoiceRow("Texture pack size", "##packsize", kPackSizeNames, 3, &item, lw) &&
      kPackSizes[item] != d.texture_detail) {
    d.texture_detail = kPackSizes[item];
    f.display_changed = true;
  }
  // Compares with the value the process started with, not with the last edit, so putting the old
  // size back ends the need for a restart. The "##" endings of the two restart labels give the
  // buttons different ImGui ids, as both can be on screen at once.
  RestartOrHelp(o, f, d.texture_detail != d.texture_detail_at_start,
                "Restart the game to load the packs at this size.", "Restart now##packsize",
                "Texture pack images are shrunk as they load, never below the game's own size: "
                "less graphics memory and less to upload, for graphics with 2 GB or less. Applies "
                "when the game starts.");

  if (!d.renderer_offered) return;
  item = d.renderer >= 0 && d.renderer <= 2 ? d.renderer : -1;
  if (ChoiceRow("Graphics API", "##renderer", kRendererNames, 3, &item, lw) && item != d.renderer) {
    d.renderer = item;
    f.display_changed = true;
  }
  RestartOrHelp(o, f, d.renderer != d.renderer_at_start, "Restart the game to use it.",
                "Restart now##renderer",
                d.renderer_in_use == 2
                    ? "In use: OpenGL, for graphics without Vulkan 1.3 (no HDR with it). Automatic "
                      "uses Vulkan where it can."
                    : "Automatic uses Vulkan where the graphics have Vulkan 1.3, else OpenGL 3.3 "
                      "(no HDR with it).");
}

}  // namespace

// Draws nothing outside 3DS mode. The caller passes the help because what 3DS mode holds back
// differs by page, while the gold line is shared and names the GAME tab only as the place to look.
void ThreeDsNotice(const MenuFrameState& f, const char* help) {
  if (!f.three_ds_mode) return;
  ImGui::PushStyleColor(ImGuiCol_Text, kGoldF);
  ImGui::TextWrapped("%s", f.view.is_launcher ? "3DS mode is on (GAME tab)." : "In 3DS mode (GAME tab).");
  ImGui::PopStyleColor();
  HelpText(help);
  ImGui::Spacing();
}

void DrawDisplayPage(Overlay& o, MenuFrameState& f) {
  MenuSettings& s = f.settings;
  DisplayState& d = f.display;
  ThreeDsNotice(f,
                "It shows the 3DS's 5:3 view: widescreen, ultrawide, Fill 16:10 and 4:3 mode wait "
                "until it's off.");
  if (d.steam_deck) {
    if (FullWidthButton("Steam Deck: 3x resolution, 60 FPS, V-Sync")) {
      // Each record is compared before it is written, so a click when everything is already set
      // raises no flag, and one that changes only the frame rate leaves display_changed alone.
      if (d.resolution != 3 || !d.vsync) {
        d.resolution = 3;
        d.vsync = true;
        f.display_changed = true;
      }
      if (s.frame_rate != 60) {
        s.frame_rate = 60;
        f.settings_changed = true;
      }
    }
    FocusRow(&f.just_opened, &f.tab_changed);
    // Worked out after the button, so the text already says "In use" in the frame of the click.
    HelpText(d.resolution == 3 && d.vsync && s.frame_rate == 60
                 ? "In use: 3x internal resolution, 60 FPS, V-Sync. For even frames, set the "
                   "Deck's refresh rate to 60 Hz (Quick Access menu, Performance)."
                 : "Sets 3x internal resolution (the Deck's 720p), 60 FPS and V-Sync. For even "
                   "frames, set the Deck's refresh rate to 60 Hz (Quick Access menu, "
                   "Performance).");
    ImGui::Spacing();
  }
  // Without the Deck button above, this is the page's first row, and the argument is true just
  // then; with the button, FocusRow has already been called for that one.
  DrawVideoPresetRow(f, !d.steam_deck);
  if (SwitchRow("Fullscreen", "##fullscreen", &d.fullscreen, f.label_width))
    f.display_changed = true;
  ViewRows(f);
  HdrRows(f);
  StereoRows(f);
  PictureRows(f);
  QualityRows(f);
  SlowComputerRows(o, f);
}

}  // namespace QM
