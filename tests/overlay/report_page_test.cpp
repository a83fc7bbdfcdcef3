// The REPORT page in headless frames: its texts, the form button, the logs
// with the crashed ones marked, and the refresh when the menu opens on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/menu_frame.h"
#include "overlay/overlay.h"
#include "tests/overlay/imgui_frame.h"

namespace {

using QM::LauncherView;
using QM::Overlay;
using QM::OverlayAction;
using QM::SessionLogEntry;

const ImU32 kLightRed = ImGui::ColorConvertFloat4ToU32(ImVec4(1.0f, 0.55f, 0.45f, 1.0f));

// The page in a frame of its own: the text it wrote, and its focus calls.
struct PageFrame {
  Overlay& o = Overlay::Get();
  LauncherView view;
  std::string text;
  int focus_calls = 0;
  ImRect button;
  void Draw() {
    qmtest::MenuFrame([&] {
      ImGui::LogToBuffer();
      o.DrawReport(
          view,
          [&] {
            ++focus_calls;
            button = qmtest::LastItemRect();
          },
          200);
      text = GImGui->LogBuffer.c_str();
      ImGui::LogFinish();
    });
  }
};

// Vertices of one colour (whatever their alpha) in the frame's draw data:
// text drawn in it.
int VerticesOf(ImU32 colour) {
  int n = 0;
  ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      n += (v.col & ~IM_COL32_A_MASK) == (colour & ~IM_COL32_A_MASK);
  return n;
}

TEST(ReportPage, WithoutLogsOnlyTheHelpTheButtonAndTheNote) {
  PageFrame p;
  p.o.TakeActions();
  p.Draw();
  EXPECT_EQ(p.focus_calls, 1);
  // The section header is drawn as spaced letters, outside the text log.
  EXPECT_EQ(p.text,
            "Bug reports go on Quillmere's GitHub Issues, with the log of the play session where "
            "the problem happened. The button opens the bug report form in your browser and the "
            "logs folder: drag the log of that session into the form's Session log box.\n"
            "[ Open the bug report form ]\n"
            "No logs yet: each start of the game writes one.");
  // Full width, and a click asks for the form.
  EXPECT_GT(p.button.GetWidth(), 700);
  const ImVec2 at = p.button.GetCenter();
  qmtest::Mouse(at, false);
  p.Draw();
  qmtest::Mouse(at, true);
  p.Draw();
  qmtest::Mouse(at, false);
  p.Draw();
  qmtest::Mouse(ImVec2(-100, -100), false);
  const auto actions = p.o.TakeActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, OverlayAction::OpenIssueForm);
  EXPECT_EQ(actions[0].value, 0);
  EXPECT_EQ(actions[0].text, "");
}

TEST(ReportPage, EachLogShowsLabelAndSummaryCrashedOnesInRed) {
  PageFrame p;
  p.view.logs = {
      {"quillmere_b.log", "This session, started 10:00:00", "playing now", false, true},
      {"quillmere_a.log", "Yesterday, 09:00:00", "played 0:12:34", false, false},
  };
  p.Draw();
  EXPECT_EQ(p.text.find("No logs yet"), std::string::npos);
  const size_t first = p.text.find("This session, started 10:00:00");
  const size_t second = p.text.find("Yesterday, 09:00:00");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, p.text.find("playing now"));
  EXPECT_LT(p.text.find("playing now"), second);
  EXPECT_LT(second, p.text.find("played 0:12:34"));
  EXPECT_EQ(VerticesOf(kLightRed), 0);

  p.view.logs[1].summary = "ended without its last line: a crash, a freeze, or the game was ended";
  p.view.logs[1].unclean_end = true;
  p.Draw();
  // Four corners per visible glyph of the summary, and nothing else in red.
  int glyphs = 0;
  for (char c : p.view.logs[1].summary) glyphs += c != ' ';
  EXPECT_EQ(VerticesOf(kLightRed), 4 * glyphs);
}

TEST(ReportPage, OpeningTheMenuOnItRefreshesTheLogsOnce) {
  Overlay& o = Overlay::Get();
  qmtest::MenuContext();
  // A second per reading: the fade-in is over by the second frame.
  static double now = 0;
  double (*const clock)() = QM::menu_clock;
  QM::menu_clock = [] { return now += 1.0; };
  LauncherView view;
  view.has_report = true;
  view.logs = {{"quillmere_a.log", "Today, 08:00:00", "ended without its last line", true, false}};
  o.SetLauncherView(view);
  o.launcher_mode = false;
  o.SetVisible(false);
  o.BuildFrame(1280, 800, nullptr);
  o.current_tab = 7;
  o.SetVisible(true);
  o.TakeActions();
  o.BuildFrame(1280, 800, nullptr);
  std::vector<int> kinds;
  for (const OverlayAction& a : o.TakeActions()) kinds.push_back(a.kind);
  EXPECT_EQ(kinds, std::vector<int>{OverlayAction::RefreshLogs});
  o.BuildFrame(1280, 800, nullptr);
  EXPECT_TRUE(o.TakeActions().empty());
  EXPECT_GT(VerticesOf(kLightRed), 0);  // the page is drawn in the menu
  o.SetVisible(false);
  QM::menu_clock = clock;
}

}  // namespace
