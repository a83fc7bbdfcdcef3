// The launcher's home page: the update offer, Play, the game file, the native
// code and the saves import. It reads the launcher's view and queues actions;
// the launcher does the work.
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cstdio>
#include <string>

#include "overlay/menu_layout.h"
#include "overlay/overlay.h"
#include "overlay/widgets.h"

namespace QM {

namespace {

// Draws the launcher's home page top to bottom from a read-only view: update offer, Play, the
// caller's rows, game file, native code, saves. Clicks and finished edits become queued actions,
// and the page shows their outcome when a later view carries it. Between frames it keeps only the
// typed path, the path last shown and the state that steers the focus to Play. The focus callback
// runs at most once a frame, on the control the user needs next.
const ImVec4 kLightRedF(1.0f, 0.55f, 0.45f, 1.0f);

// Indexed by the native state, so the order must follow the state's values and the count must
// match the range check where it is read.
const char* const kNativeStateText[6] = {"Not built yet",
                                         "Ready",
                                         "Built by another version: rebuild it",
                                         "Building...",
                                         "The build failed",
                                         "Built from another release: rebuild it"};

// Kept across frames (drawing thread only).
struct GamePage {
  // Frames left in which Play may still claim the focus; 0 leaves the focus to the user.
  int32_t focus_countdown = 0;
  // Last frame's can_play, kept to notice the change from false to true.
  bool could_play = false;
} g_page;

void StatusLine(const ImVec4& colour, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // The text goes through "%s" so that a percent sign in a path or message isn't read as a format.
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

bool SizedButton(const char* label, float width) { return ImGui::Button(label, ImVec2(width, 0)); }

}  // namespace

// The three focus calls exclude each other: Play when it can be pressed, the path field when there
// is no path, the build button when the path is usable but Play isn't ready.
void Overlay::DrawLauncherGame(const LauncherView& view, const std::function<void()>& focus,
                               const std::function<void()>& rows, float labelWidth) {
  const ImGuiStyle& style = ImGui::GetStyle();
  auto push = [this](OverlayAction::Kind kind, std::string text = std::string()) {
    PushAction(kind, 0, std::move(text));
  };

  // The update offer.
  if (view.update_state != kUpdateNone) {
    StatusLine(kGoldF, "Quillmere " + view.update_version + " is available.");
    if (view.update_state == kUpdateInstalling) {
      // A negative progress means there is no figure to show, so the bar is left out.
      if (view.update_progress >= 0) ImGui::ProgressBar(view.update_progress, ImVec2(-FLT_MIN, 0));
    } else if (!view.update_installable) {
      if (SizedButton("Open the download page", -FLT_MIN)) push(OverlayAction::OpenUpdatePage);
    } else {
      // Two equal buttons with one gap: 408 wide with a gap of 8 gives 200 each.
      const float w = (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) / 2;
      if (SizedButton(view.update_state == kUpdateFailed ? "Try again" : "Update now", w))
        push(OverlayAction::InstallUpdate);
      ImGui::SameLine();
      if (SizedButton("What's new", w)) push(OverlayAction::OpenUpdatePage);
    }
    if (!view.update_status.empty()) {
      if (view.update_state == kUpdateFailed) {
        StatusLine(kLightRedF, view.update_status);
      } else {
        HelpText(view.update_status.c_str());
      }
    }
    ImGui::Separator();
    ImGui::Spacing();
  }

  // Play, drawn in its hovered colour so that it stands out.
  ImGui::PushStyleColor(ImGuiCol_Button, style.Colors[ImGuiCol_ButtonHovered]);
  ImGui::BeginDisabled(!view.can_play);
  if (ImGui::Button("Play", ImVec2(-FLT_MIN, 1.7f * ImGui::GetFrameHeight())))
    push(OverlayAction::Play);
  ImGui::EndDisabled();
  ImGui::PopStyleColor();

  // A gamepad user who just finished a build lands on Play; once Play had
  // the focus, moving away from it is the user's choice.
  const ImGuiID play = ImGui::GetItemID();
  // Armed when the window appears or Play becomes available. The count runs down only while Play
  // is available, so a wait for a build doesn't use it up.
  if (ImGui::IsWindowAppearing() || (view.can_play && !g_page.could_play))
    g_page.focus_countdown = 30;
  if (view.can_play) {
    focus();
    if (g_page.focus_countdown > 0) {
      ImGuiContext& g = *GImGui;
      // Focus is asked for again each frame until it is seen on Play, for 30 frames at most; the
      // first hit ends it.
      if (g.NavId == play) {
        g_page.focus_countdown = 0;
      } else {
        --g_page.focus_countdown;
        ImGui::SetFocusID(play, g.CurrentWindow);
        g.NavDisableHighlight = false;
      }
    }
  }
  // Stored after the comparison above; earlier, the change would never be seen.
  g_page.could_play = view.can_play;

  rows();
  ImGui::Spacing();

  // The game file: the field keeps the user's typing until it is left; a new
  // path from the launcher replaces it.
  if (view.game_path != game_path_shown) {
    game_path_shown = view.game_path;
    snprintf(game_path_input, sizeof game_path_input, "%s", view.game_path.c_str());
  }
  RowLabel("Game file", labelWidth);
  // Leaves room for Browse: with text 70 wide, padding 4 and a gap of 8, a width of 400 gives the
  // field 314.
  float field = ImGui::GetContentRegionAvail().x;
  if (view.has_file_dialog)
    field -= ImGui::CalcTextSize("Browse...").x + 2 * style.FramePadding.x + style.ItemSpacing.x;
  ImGui::SetNextItemWidth(field);
  ImGui::InputTextWithHint("##game",
                           "Brambleton (USA, revision 1), a decrypted .3ds, .cci, .cxi or .zcci",
                           game_path_input, sizeof game_path_input);
  // Fires once, when an edited field is left, not at each key. It asks about the last item, so it
  // must stay right behind the field.
  if (ImGui::IsItemDeactivatedAfterEdit()) push(OverlayAction::EnterGameFile, game_path_input);
  if (!view.can_play && view.game_path.empty()) focus();
  if (view.has_file_dialog) {
    ImGui::SameLine();
    if (ImGui::Button("Browse...")) push(OverlayAction::BrowseGameFile);
  }
  if (!view.game_message.empty()) {
    ImGui::SetCursorPosX(labelWidth);
    StatusLine(kLightRedF, view.game_message);
  }

  // The native code.
  const int32_t state = view.native_state;
  // A path counts as usable only while the launcher has no complaint about it; both build buttons
  // depend on this.
  const bool file_usable = !view.game_path.empty() && view.game_message.empty();
  RowLabel("Native code", labelWidth);
  // A state outside the table gives an empty text instead of a read past its end.
  const char* state_text = state >= 0 && state < 6 ? kNativeStateText[state] : "";
  StatusLine(state == kNativeReady      ? kGreenF
             : state == kNativeBuilding ? style.Colors[ImGuiCol_Text]
                                        : kLightRedF,
             state_text);
  ImGui::SetCursorPosX(labelWidth);
  // The group keeps its starting position as the left edge, so the lines inside stay in the column
  // beside the label.
  ImGui::BeginGroup();
  float w = ImGui::GetContentRegionAvail().x;
  if (state == kNativeBuilding) {
    if (view.build_progress >= 0) ImGui::ProgressBar(view.build_progress, ImVec2(w, 0));
    if (SizedButton("Cancel", w)) push(OverlayAction::CancelBuild);
  } else if (view.can_build) {
    ImGui::BeginDisabled(!file_usable);
    if (SizedButton(state == kNativeNotBuilt ? "Build the native code" : "Rebuild the native code",
                    w))
      push(OverlayAction::BuildNative);
    ImGui::EndDisabled();
    if (!view.can_play && file_usable) focus();
  }
  if (!view.build_status.empty()) HelpText(view.build_status.c_str());
  if (state == kNativeReady && !view.direct_script.empty())
    HelpText(
        ("To play without this menu, start " + view.direct_script + " in the program's folder.")
            .c_str());
  // Hidden during a build, when Cancel is the only button in this group.
  if (view.can_build_android && state != kNativeBuilding) {
    ImGui::Spacing();
    ImGui::BeginDisabled(!file_usable);
    if (SizedButton("Build for Android", w)) push(OverlayAction::BuildAndroid);
    ImGui::EndDisabled();
    HelpText(!view.android_status.empty()
                 ? view.android_status.c_str()
                 : "The native code for Quillmere's Android app, from the same game file: a few "
                   "minutes, then copied to the phone or handheld.");
  }
  ImGui::EndGroup();
  ImGui::Spacing();

  // The saves import.
  RowLabel("Saves", labelWidth);
  ImGui::BeginGroup();
  // Half the width for each button of a pair; the lone button further down ignores it and fills
  // the row.
  w = (ImGui::GetContentRegionAvail().x - style.ItemSpacing.x) / 2;
  if (view.saves_state == kSavesFound) {
    StatusLine(kGoldF, "Import the saves in " + view.saves_source + "?");
    HelpText(view.saves_found.c_str());
    HelpText(
        "They replace all three files here. The current ones are kept in "
        "user/qm/save-backups.");
    // ImGui makes the ID from "###" onward only, so this button and "Import saves..." count as the
    // same control, and the focus holds its place when the question appears or goes. The second
    // button of the pair works likewise.
    if (SizedButton("Import###saves_a", w)) push(OverlayAction::ConfirmSavesImport);
    ImGui::SameLine();
    if (SizedButton("Cancel###saves_b", w)) push(OverlayAction::CancelSavesImport);
  } else {
    // While a folder is being searched, a second import can't be started.
    ImGui::BeginDisabled(view.saves_state == kSavesLooking);
    if (view.has_file_dialog) {
      if (SizedButton("Import saves...###saves_a", w)) push(OverlayAction::PickSavesFolder);
      ImGui::SameLine();
      if (SizedButton("Open saves folder###saves_b", w)) push(OverlayAction::OpenSavesFolder);
    } else if (SizedButton("Open saves folder###saves_b", -FLT_MIN)) {
      push(OverlayAction::OpenSavesFolder);
    }
    ImGui::EndDisabled();
    if (view.saves_state == kSavesImported) {
      StatusLine(kGreenF, view.saves_status);
    } else if (view.saves_state == kSavesFailed) {
      StatusLine(kLightRedF, view.saves_status);
    } else if (view.saves_state == kSavesLooking) {
      HelpText(view.saves_status.c_str());
    } else if (view.has_file_dialog) {
      HelpText(
          "From a 3DS (a Checkpoint or JKSM backup) or another 3DS emulator: choose the "
          "folder they are in.");
    } else {
      HelpText(("From a 3DS or another emulator: copy its profile0, profile1 and profile2 "
                "folders into " +
                view.saves_folder + ".")
                   .c_str());
    }
  }
  ImGui::EndGroup();
  ImGui::Spacing();

  HelpText((view.product +
            ": the game's code runs as native code built from your own dump, on a small 3DS "
            "runtime of its own. Nothing of the game comes with this program.")
               .c_str());
  ImGui::Separator();
}

}  // namespace QM
