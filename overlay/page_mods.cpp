// The MODS and TEXTURES pages: each list in load order with its switches and
// arrows, the folder buttons, the 60 FPS patch and the texture-pack download,
// and the two texture switches. Both draw from a copy of the mods snapshot.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <string>

#include "overlay/overlay.h"
#include "overlay/widgets.h"

namespace QM {

namespace {

// Draws the game mods page and the texture packs page, each from a copy of the shared snapshot
// taken once at the start. A page first adds up the height of everything below its list, gives the
// list the rest, then draws those rows in the same order. Buttons queue actions for the host to
// carry out, and results arrive in a later snapshot. A row added under a list must also be added
// to the sum, or the end of the page is pushed out of view.
constexpr const char* kFps60Help =
    "The game draws 60 frames a second (its play stays at 30); the FPS above fill in between. A "
    "preview by Pellowin, downloaded from its GitHub. Save states made with it on load only with "
    "it on.";

// Measures at the width left at the cursor, so call it where the text will be drawn at that same
// width.
float WrappedHeight(const char* text) {
  return ImGui::CalcTextSize(text, nullptr, false, ImGui::GetContentRegionAvail().x).y;
}

// What the closing note or the restart banner takes under the list.
float ClosingHeight(const ModsSnapshot& s, const char* note) {
  // The banner counts as one line of text; the note may wrap, so its height is measured.
  const ImGuiStyle& style = ImGui::GetStyle();
  return s.restart_needed ? ImGui::GetTextLineHeightWithSpacing()
                          : WrappedHeight(note) + style.ItemSpacing.y;
}

// The list's region takes what the rows below it leave, so that the buttons
// and notes stay in view however long the list grows.
void BeginList(const char* id, float below) {
  const float least = 2 * ImGui::GetFrameHeightWithSpacing();
  // With 400 left and 150 needed below, the list gets 250. With too little left it still gets two
  // rows, and the page grows past the window instead.
  const float height = std::max(ImGui::GetContentRegionAvail().y - below, least);
  // The flattened flag lets the pad move between the list and the buttons outside it. EndChild
  // must follow whatever is drawn inside.
  ImGui::BeginChild(id, ImVec2(0, height), false, ImGuiWindowFlags_NavFlattened);
}

// The pages draw from their own copy: the scanner may replace the snapshot meanwhile.
ModsSnapshot CopySnapshot(Overlay& o) {
  // The copy is made before the lock is released on return, so it can't mix two snapshots.
  std::lock_guard<std::mutex> lock(o.overlay_mutex);
  return o.mods_snapshot;
}

bool ModsButton(const char* label) { return ImGui::Button(label, ImVec2(-FLT_MIN, 0)); }

}  // namespace

void Overlay::DrawGameMods(const std::function<void()>& focus) {
  const ModsSnapshot s = CopySnapshot(*this);
  const ImGuiStyle& style = ImGui::GetStyle();
  const char* note = "Mods load when the game starts.";
  HelpText(
      "Game mods, as 3DS emulators take them: romfs, exefs, code patches. The first one listed "
      "wins where mods overlap.");
  const bool fps60_done = s.fps60_state == kJobInstalled || s.fps60_state == kJobFailed;
  // Points into s, which lives until the end of the function. Once a job has ended, its result
  // takes the place of the description, both in the measuring and in the drawing.
  const char* fps60_help = fps60_done ? s.fps60_status.c_str() : kFps60Help;

  // The extra row is the folder button, which is drawn whether or not there are mods.
  float below = ClosingHeight(s, note) + ImGui::GetFrameHeightWithSpacing();
  if (s.fps60_offered)
    below += ImGui::GetFrameHeightWithSpacing() + WrappedHeight(fps60_help) + style.ItemSpacing.y;
  BeginList("##mods", below);
  if (s.mod_entries.empty())
    ImGui::TextWrapped("No mods yet. Put each mod in its own folder in %s", s.mods_folder.c_str());
  const int rows = DrawModList(s, &ModsSnapshot::mod_entries, OverlayAction::ToggleGameMod,
                               OverlayAction::MoveGameModUp, OverlayAction::MoveGameModDown, focus);
  ImGui::EndChild();

  if (ModsButton("Open the mods folder")) PushAction(OverlayAction::OpenModsFolder, 0, "");
  // An empty list has no row to hold the focus, so the folder button takes it.
  if (rows == 0) focus();

  if (s.fps60_offered) {
    if (s.fps60_state == kJobRunning) {
      // No progress figure is used here: a negative value that changes with time makes ImGui draw
      // a moving bar.
      ImGui::ProgressBar(-float(ImGui::GetTime()), ImVec2(-FLT_MIN, 0), s.fps60_status.c_str());
    } else if (ModsButton(s.fps60_installed ? "Install the 60 FPS patch by Pellowin again"
                                            : "Install the 60 FPS patch by Pellowin (3 KB)")) {
      PushAction(OverlayAction::AddFps60Patch, 1, "");
    }
    HelpText(fps60_help);
  }
  DrawRestartBanner(s, note);
}

void Overlay::DrawTexturePacks(const std::function<void()>& focus) {
  const ModsSnapshot s = CopySnapshot(*this);
  const ImGuiStyle& style = ImGui::GetStyle();
  const char* note = "Packs load when the game starts. Dumps go to user/dump/textures.";
  HelpText("Texture packs: the first one listed wins where packs overlap.");

  char dump_line[160] = {};
  // Settled once, before the height is added up, so the rows reserved and the rows drawn agree
  // even on the frame the dump switch is flipped.
  const bool dump_shown = s.dump_textures && !s.dump_folder.empty();
  if (dump_shown)
    snprintf(dump_line, sizeof dump_line, "%u textures dumped so far, as the game draws them.",
             unsigned(s.dumped_count));
  const bool pack_done = s.pack_state == kJobInstalled || s.pack_state == kJobFailed;

  // Three rows are there in every case: the folder button and the two switches.
  float below = ClosingHeight(s, note) + 3 * ImGui::GetFrameHeightWithSpacing();
  if (dump_shown)
    below += ImGui::GetFrameHeightWithSpacing() + WrappedHeight(dump_line) + style.ItemSpacing.y;
  if (s.pack_download_offered) {
    // One row serves both the download button and the running bar with its Cancel; the result line
    // is added only after the job has ended.
    below += ImGui::GetFrameHeightWithSpacing();
    if (pack_done) below += WrappedHeight(s.pack_status.c_str()) + style.ItemSpacing.y;
  }
  BeginList("##packs", below);
  if (s.pack_entries.empty())
    ImGui::TextWrapped("No texture packs yet. Put each pack in its own folder in %s",
                       s.packs_folder.c_str());
  const int rows =
      DrawModList(s, &ModsSnapshot::pack_entries, OverlayAction::ToggleTexturePack,
                  OverlayAction::MoveTexturePackUp, OverlayAction::MoveTexturePackDown, focus);
  ImGui::EndChild();

  if (ModsButton("Open the texture packs folder"))
    PushAction(OverlayAction::OpenTexturePacksFolder, 0, "");
  if (rows == 0) focus();

  if (s.pack_download_offered) {
    if (s.pack_state == kJobRunning) {
      const float cancel = ImGui::CalcTextSize("Cancel").x + 2 * style.FramePadding.x;
      // Cancel is measured first and the bar takes the rest, less the gap between them.
      const float bar = ImGui::GetContentRegionAvail().x - cancel - style.ItemSpacing.x;
      // Kept at 0 or above, since a negative value would give the moving bar instead of an empty
      // one.
      ImGui::ProgressBar(std::max(s.pack_progress, 0.0f), ImVec2(bar, 0), s.pack_status.c_str());
      ImGui::SameLine();
      if (ImGui::Button("Cancel##pack_download", ImVec2(cancel, 0)))
        PushAction(OverlayAction::PackDownload, 0, "");
    } else if (ModsButton(s.pack_installed
                              ? "Download the ORVANE 4K pack by Tobbe Largant again"
                              : "Download the ORVANE 4K pack by Tobbe Largant (175 MB)")) {
      // The argument tells the two uses of this action apart: 1 starts the download, 0 from Cancel
      // stops it.
      PushAction(OverlayAction::PackDownload, 1, "");
    }
    if (pack_done) HelpText(s.pack_status.c_str());
  }

  const float label_width = 0.4f * ImGui::GetContentRegionAvail().x;
  struct Switch {
    const char* label;
    const char* id;
    bool value;
    bool offered;
    OverlayAction::Kind kind;
    // Names the snapshot field behind the switch, so one loop can edit either of them.
    bool ModsSnapshot::*field;
  } const switches[2] = {
      {"Preload textures", "##preload", s.preload_textures, s.preload_offered,
       OverlayAction::SetPreloadTextures, &ModsSnapshot::preload_textures},
      {"Dump game textures", "##dump", s.dump_textures, s.dump_offered,
       OverlayAction::SetDumpTextures, &ModsSnapshot::dump_textures},
  };
  for (const Switch& row : switches) {
    RowLabel(row.label, label_width);
    ImGui::BeginDisabled(!row.offered);
    bool on = row.value;
    // The page's own copy shows the change at once; the host's next snapshot
    // confirms it. A switch that is off limits may still be reached and
    // activated with the pad: it changes nothing.
    if (ToggleSwitch(row.id, &on) && row.offered)
      PushSnapshotEdit(row.kind, on ? 1 : 0, [field = row.field, on](ModsSnapshot& m) { m.*field = on; });
    ImGui::EndDisabled();
  }

  if (dump_shown) {
    HelpText(dump_line);
    if (ModsButton("Open the dumped textures folder"))
      PushAction(OverlayAction::OpenDumpFolder, 0, "");
  }
  DrawRestartBanner(s, note);
}

}  // namespace QM
