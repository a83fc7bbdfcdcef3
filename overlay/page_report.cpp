// The REPORT page: how to file a bug report, the button that opens GitHub's
// form with the logs folder, and the session logs to choose from.
#include <imgui.h>

#include "overlay/overlay.h"
#include "overlay/widgets.h"

namespace QM {

namespace {
const ImVec4 kLightRed(1.0f, 0.55f, 0.45f, 1.0f);
}  // namespace

void Overlay::DrawReport(const LauncherView& view, const std::function<void()>& focus, float) {
  HelpText(
      "Bug reports go on Quillmere's GitHub Issues, with the log of the play session where the "
      "problem happened. The button opens the bug report form in your browser and the logs "
      "folder: drag the log of that session into the form's Session log box.");
  if (ImGui::Button("Open the bug report form", ImVec2(-FLT_MIN, 0)))
    PushAction(OverlayAction::OpenIssueForm, 0, std::string());
  if (focus) focus();

  SectionHeader("THE SESSIONS' LOGS");
  if (view.logs.empty()) {
    HelpText("No logs yet: each start of the game writes one.");
    return;
  }
  const ImVec4 quiet = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
  for (size_t i = 0; i < view.logs.size(); ++i) {
    const SessionLogEntry& log = view.logs[i];
    ImGui::PushID(int(i));
    ImGui::TextWrapped("%s", log.label.c_str());
    ImGui::SameLine();
    // A session that ended without its closing line is most likely the one to report.
    ImGui::PushStyleColor(ImGuiCol_Text, log.unclean_end ? kLightRed : quiet);
    ImGui::TextWrapped("%s", log.summary.c_str());
    ImGui::PopStyleColor();
    ImGui::PopID();
  }
}

}  // namespace QM
