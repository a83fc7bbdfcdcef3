// The GAME tab's own rows: the pause menu in the game, and the rows around
// the launcher's home page.
#include <imgui.h>

#include <cfloat>
#include <mutex>
#include <string>

#include "overlay/menu_layout.h"
#include "overlay/widgets.h"
#include "runtime/runtime.h"

namespace QM {

namespace {

// Draws the rows of the game's pause menu and the rows around the launcher's home page from the
// same helpers. Each row writes straight into the settings or display values of the frame state
// and raises settings_changed or display_changed only on the frame the user alters it. Buttons
// change nothing themselves: they queue an action on the overlay, and those that end or reload the
// running game, Quit excepted, also hide the menu.
constexpr const char* kThreeDsHelp =
    "The game as the 3DS shows it: both screens, the top one above the touch screen, in the "
    "3DS's 5:3 view, with the game's own HUD and menus on the touch screen: the mouse (or a "
    "touch screen) is the stylus. Your video and texture settings still apply; widescreen, 4:3 "
    "mode and the HUD tab wait while it's on. Off by default.";

void VolumeRow(MenuFrameState& f) {
  RowLabel("Volume", f.label_width);
  // A negative width is measured back from the right edge, so the tiny -FLT_MIN fills the row; 0
  // would give the default width.
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (ImGui::SliderInt("##volume", &f.display.volume, 0, 100, "%d%%")) f.display_changed = true;
}

// The game compares with the mode it started in; the launcher only stores the choice.
void ThreeDsModeRow(Overlay& o, MenuFrameState& f) {
  if (SwitchRow("3DS mode", "##original3ds", &f.settings.original_3ds, f.label_width))
    f.settings_changed = true;
  const bool on = f.settings.original_3ds;
  // Compares the stored choice with the running mode, not with the last click: started off and
  // switched on, the offer appears; switched off again, both are equal and the help returns.
  RestartOrHelp(o, f, on != qm_3ds_mode_on.load(),
                on ? "Restart the game to play in 3DS mode." : "Restart the game to leave 3DS mode.",
                "Restart now##original3ds", kThreeDsHelp);
}

void LanguageChoiceRow(MenuFrameState& f) {
  const int region = native_game_region.load();
  // Region 2 leaves before the table is read, so the stored language stays untouched.
  if (region == 2) {
    RowLabel("Language", f.label_width);
    HelpText("Japanese: the Japanese release has no other.");
    return;
  }
  const char* names[3];
  // Stays -1 when the stored code is none of the three; the list then shows no selection, and
  // nothing is written until the user picks one.
  int item = -1;
  for (int i = 0; i < 3; ++i) {
    names[i] = kLanguageTable[i].name;
    if (kLanguageTable[i].code == f.settings.language) item = i;
  }
  if (ChoiceRow("Language", "##language", names, 3, &item, f.label_width)) {
    f.settings.language = kLanguageTable[item].code;
    f.settings_changed = true;
  }
  HelpText(region == 1 ? "The game's text."
                       : "The game's text. German, Italian and Dutch set the 3DS region to "
                         "Europe, which the game needs for them.");
}

}  // namespace

// Shows one of the two, not both: while a restart is waiting in the game, the offer takes the
// help's place. In the launcher the help stays, as no game is running to restart. A null or empty
// help draws nothing.
void RestartOrHelp(Overlay& o, const MenuFrameState& f, bool waiting, const char* text,
                   const char* button, const char* help) {
  if (waiting && !f.view.is_launcher) {
    if (RestartOffer(text, button)) {
      o.PushAction(OverlayAction::Restart, 0, std::string());
      o.SetVisible(false);
    }
  } else if (help && *help) {
    HelpText(help);
  }
}

bool FullWidthButton(const char* label) { return ImGui::Button(label, ImVec2(-FLT_MIN, 0)); }

bool SwitchRow(const char* label, const char* id, bool* value, float labelWidth) {
  RowLabel(label, labelWidth);
  return ToggleSwitch(id, value);
}

bool ChoiceRow(const char* label, const char* id, const char* const* names, int count, int* item,
               float labelWidth) {
  RowLabel(label, labelWidth);
  ImGui::SetNextItemWidth(-FLT_MIN);
  // True only on the frame of a pick, and only with an index inside the list, so callers may index
  // their table with it directly.
  return ImGui::Combo(id, item, names, count, -1) && *item >= 0 && *item < count;
}

void DrawGamePage(Overlay& o, MenuFrameState& f) {
  VolumeRow(f);
  ThreeDsModeRow(o, f);
  ImGui::Spacing();
  if (FullWidthButton("Resume")) o.SetVisible(false);
  FocusRow(&f.just_opened, &f.tab_changed);

  ControlsView controls;
  {
    // The lock is held for the copy alone; the rows below draw from that copy.
    std::lock_guard<std::mutex> lock(o.overlay_mutex);
    controls = o.controls_view;
  }
  const bool quick = f.display.quick_save_offered;
  o.DrawQuickRow(controls, "Quick save", OverlayAction::QuickSave, 0, quick);
  o.DrawQuickRow(controls, "Quick load", OverlayAction::QuickLoad, 1, quick);

  if (FullWidthButton("Restart")) {
    o.PushAction(OverlayAction::Restart, 0, std::string());
    o.SetVisible(false);
  }
  // The flag is tested first, so without it the button isn't drawn at all.
  if (f.view.quit_to_launcher && FullWidthButton("Quit to the launcher")) {
    o.PushAction(OverlayAction::QuitToLauncher, 0, std::string());
    o.SetVisible(false);
  }
  if (FullWidthButton("Quit")) o.PushAction(OverlayAction::Quit, 0, std::string());
}

void DrawLauncherChoiceRows(Overlay& o, MenuFrameState& f) {
  ThreeDsModeRow(o, f);
  if (SwitchRow("Skip the launcher", "##skiplauncher", &f.settings.skip_launcher, f.label_width))
    f.settings_changed = true;
  HelpText(
      "From the next start, Quillmere goes straight into the game. Quit to the launcher in the "
      "game's menu comes back here; so does an update waiting, or the game failing to start or "
      "crashing. Off by default.");
  ImGui::Spacing();
}

void DrawLauncherGameRows(Overlay& o, MenuFrameState& f) {
  LanguageChoiceRow(f);
  VolumeRow(f);
  ImGui::Spacing();
  if (FullWidthButton("Open the user folder"))
    o.PushAction(OverlayAction::OpenUserFolder, 0, std::string());
  // The joined string is a temporary that lasts until the end of this statement, long enough for
  // the call.
  HelpText(("Saves, settings, game mods and texture packs: " + f.view.user_folder).c_str());
  if (FullWidthButton("Quit")) o.PushAction(OverlayAction::Quit, 0, std::string());
}

}  // namespace QM
