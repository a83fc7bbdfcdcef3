// The menu's widget kit drawn in headless frames: the switch and its knob,
// the percent slider, captions and rules, the mod lists and the restart offer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "overlay/widgets.h"
#include "tests/overlay/imgui_frame.h"

namespace {

using QM::Overlay;
using QM::OverlayAction;
using qmtest::MenuFrame;

// Presses and releases the left button at a point over three frames; body
// draws the widgets each frame.
void Click(ImVec2 at, const std::function<void()>& body) {
  qmtest::Mouse(at, false);
  MenuFrame(body);
  qmtest::Mouse(at, true);
  MenuFrame(body);
  qmtest::Mouse(at, false);
  MenuFrame(body);
  qmtest::Mouse(ImVec2(-100, -100), false);
}

TEST(ToggleSwitch, FlipsOnClickAndTheKnobSlidesAfter) {
  bool value = false;
  int clicks = 0;
  ImRect box;
  float t = -1;
  auto body = [&] {
    clicks += QM::ToggleSwitch("Widescreen##wide", &value) ? 1 : 0;
    box = qmtest::LastItemRect();
    t = ImGui::GetStateStorage()->GetFloat(ImGui::GetID("Widescreen##wide") ^ QM::kSwitchStateKey,
                                           -1);
  };
  // The knob's place lives in the window's storage from one frame to the
  // next: start without it, whatever ran before in this process.
  MenuFrame([] { ImGui::GetStateStorage()->Clear(); });
  MenuFrame(body);
  EXPECT_EQ(t, 0.0f);
  // The label shows without what follows "##" and widens the clickable box.
  EXPECT_GT(box.GetWidth(), 1.75f * ImGui::GetFrameHeight());
  Click(box.GetCenter(), body);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(value);
  // The click frame moved the knob once; nine more frames at 60 per second.
  for (int i = 0; i < 9; ++i) MenuFrame(body);
  EXPECT_NEAR(t, 1 - std::pow(1 - 16.0 / 60, 10), 1e-4);
  EXPECT_NEAR(t, 0.955, 0.001);
  EXPECT_EQ(clicks, 1);
}

TEST(PercentSlider, StoresTheShownPercentAsAFactor) {
  float value = 1.0f;
  bool changed = false;
  ImRect slider;
  auto body = [&] {
    QM::PercentSlider("HUD size", "##hud", &value, 200, &changed);
    slider = qmtest::LastItemRect();
  };
  MenuFrame(body);
  EXPECT_FALSE(changed);
  EXPECT_GT(slider.Min.x, 190);  // the label column comes first
  Click(ImVec2(slider.Max.x - 1, slider.GetCenter().y), body);
  EXPECT_TRUE(changed);
  EXPECT_FLOAT_EQ(value, 1.5f);
  changed = false;
  Click(ImVec2(slider.Min.x + 1, slider.GetCenter().y), body);
  EXPECT_TRUE(changed);
  EXPECT_FLOAT_EQ(value, 0.5f);
  // Any point in between stores a whole percent.
  Click(ImVec2(slider.Min.x + slider.GetWidth() * 0.37f, slider.GetCenter().y), body);
  EXPECT_FLOAT_EQ(value * 100, std::round(value * 100));
  EXPECT_GT(value, 0.5f);
  EXPECT_LT(value, 1.0f);
}

TEST(Captions, SpacedTextRulesAndSectionHeaders) {
  MenuFrame([] {
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    const float plain = QM::SpacedTextWidth(font, 20, "GAME", 0);
    EXPECT_FLOAT_EQ(QM::SpacedTextWidth(font, 20, "GAME", 3), plain + 9);
    EXPECT_FLOAT_EQ(QM::DrawSpacedText(list, font, IM_COL32_WHITE, "GAME", 0, 20,
                                       ImVec2(10, 10), 3),
                    plain + 9);
    // With an outline the text is drawn nine times, the width stays.
    const int before = list->VtxBuffer.Size;
    QM::DrawSpacedText(list, nullptr, IM_COL32_WHITE, "A", 0, 20, ImVec2(10, 40), 0);
    const int once = list->VtxBuffer.Size - before;
    QM::DrawSpacedText(list, nullptr, IM_COL32_WHITE, "A", IM_COL32_BLACK, 20, ImVec2(10, 70), 0);
    EXPECT_EQ(list->VtxBuffer.Size - before - once, 9 * once);

    const int at = list->VtxBuffer.Size;
    QM::DrawFadedRule(list, IM_COL32(255, 209, 41, 200), 100, 300, 50);
    ASSERT_EQ(list->VtxBuffer.Size - at, 8);
    for (int i = at; i < at + 8; ++i) {
      const ImDrawVert& v = list->VtxBuffer[i];
      const int alpha = int(v.col >> IM_COL32_A_SHIFT);
      EXPECT_EQ(alpha, v.pos.x == 200 ? 200 : 0) << v.pos.x;  // full at the middle only
    }

    // The first caption of a page has no gap above it; a later one does.
    const float f = ImGui::GetFontSize();
    const float y0 = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(0);
    QM::SectionHeader("DISPLAY");
    const float first = ImGui::GetCursorPosY();
    QM::SectionHeader("PICTURE");
    const float second = ImGui::GetCursorPosY() - first;
    // (ImGui rounds item heights down to whole pixels.)
    EXPECT_NEAR(first, 1.6f * f + ImGui::GetStyle().ItemSpacing.y, 1.0);
    EXPECT_NEAR(second, 0.35f * f + 1.6f * f + 2 * ImGui::GetStyle().ItemSpacing.y, 1.0);
    (void)y0;
  });
}

QM::ModsSnapshot ThreeMods() {
  QM::ModsSnapshot s;
  s.mod_entries = {{"alpha", "First", true}, {"beta", "Second", false}, {"gamma", "Third", true}};
  return s;
}

struct ModListFrame {
  QM::ModsSnapshot copy;
  int focus_calls = 0;
  int rows = -1;
  ImVec2 top;
  void Draw() {
    Overlay& o = Overlay::Get();
    {
      std::lock_guard<std::mutex> lock(o.overlay_mutex);
      copy = o.mods_snapshot;  // the page's own copy, as the pages take it
    }
    focus_calls = 0;
    top = ImGui::GetCursorScreenPos();
    rows = o.DrawModList(copy, &QM::ModsSnapshot::mod_entries, OverlayAction::ToggleGameMod,
                         OverlayAction::MoveGameModUp, OverlayAction::MoveGameModDown,
                         [this] { ++focus_calls; });
  }
  // Centre of row i's up (0) or down (1) arrow; rows are one frame high.
  ImVec2 Arrow(int i, int which) const {
    const float h = ImGui::GetFrameHeight();
    const ImGuiStyle& s = ImGui::GetStyle();
    const float right = 820 - s.WindowPadding.x;
    const float ax = right - 2 * h - s.ItemSpacing.x;
    return ImVec2(ax + which * (h + s.ItemSpacing.x) + h / 2, top.y + i * (h + s.ItemSpacing.y) + h / 2);
  }
};

TEST(ModList, ArrowsMoveRowsButNeverPastTheEnds) {
  Overlay& o = Overlay::Get();
  o.SetModsSnapshot(ThreeMods());
  o.TakeActions();
  ModListFrame f;
  auto body = [&] { f.Draw(); };
  MenuFrame(body);
  EXPECT_EQ(f.rows, 3);
  EXPECT_EQ(f.focus_calls, 1);

  Click(f.Arrow(0, 0), body);  // row 0's up arrow is off
  Click(f.Arrow(2, 1), body);  // the last row's down arrow is off
  EXPECT_TRUE(o.TakeActions().empty());

  Click(f.Arrow(0, 1), body);
  auto actions = o.TakeActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, OverlayAction::MoveGameModDown);
  EXPECT_EQ(actions[0].value, 0);
  Click(f.Arrow(2, 0), body);
  actions = o.TakeActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, OverlayAction::MoveGameModUp);
  EXPECT_EQ(actions[0].value, 2);
  // The overlay's snapshot shows both moves at once, flags moving with names.
  MenuFrame(body);
  ASSERT_EQ(f.copy.mod_entries.size(), 3u);
  EXPECT_EQ(f.copy.mod_entries[0].name, "beta");
  EXPECT_EQ(f.copy.mod_entries[1].name, "gamma");
  EXPECT_EQ(f.copy.mod_entries[2].name, "alpha");
  EXPECT_FALSE(f.copy.mod_entries[0].enabled);
  EXPECT_TRUE(f.copy.mod_entries[2].enabled);
}

TEST(ModList, ASwitchTogglesItsRowAndOneRowHasNoArrows) {
  Overlay& o = Overlay::Get();
  o.SetModsSnapshot(ThreeMods());
  o.TakeActions();
  ModListFrame f;
  auto body = [&] { f.Draw(); };
  MenuFrame(body);
  const float h = ImGui::GetFrameHeight();
  Click(ImVec2(f.top.x + h, f.Arrow(1, 0).y), body);  // row 1's switch
  auto actions = o.TakeActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, OverlayAction::ToggleGameMod);
  EXPECT_EQ(actions[0].value, 1);
  MenuFrame(body);
  EXPECT_TRUE(f.copy.mod_entries[1].enabled);

  QM::ModsSnapshot one;
  one.mod_entries = {{"solo", "Only one", false}};
  o.SetModsSnapshot(one);
  MenuFrame(body);
  EXPECT_EQ(f.rows, 1);
  EXPECT_EQ(f.focus_calls, 1);
  Click(f.Arrow(0, 0), body);
  Click(f.Arrow(0, 1), body);
  EXPECT_TRUE(o.TakeActions().empty());

  o.SetModsSnapshot(QM::ModsSnapshot{});
  MenuFrame(body);
  EXPECT_EQ(f.rows, 0);
  EXPECT_EQ(f.focus_calls, 0);
}

TEST(ModList, ALongDescriptionWrapsOnItsOwnIndentedLine) {
  Overlay& o = Overlay::Get();
  QM::ModsSnapshot s;
  s.mod_entries = {{"short", "Fits", true},
                   {"long", std::string(40, 'w') + " " + std::string(40, 'w'), true}};
  o.SetModsSnapshot(s);
  ModListFrame f;
  float after = 0;
  ImRect text;
  MenuFrame([&] {
    f.Draw();
    after = ImGui::GetCursorScreenPos().y - f.top.y;
    text = qmtest::LastItemRect();
  });
  const float h = ImGui::GetFrameHeight(), sy = ImGui::GetStyle().ItemSpacing.y;
  // Two one-line rows would end at 2 rows; the long one adds its text lines.
  EXPECT_GT(after, 2 * (h + sy) + ImGui::GetTextLineHeight());
  EXPECT_NEAR(text.Min.x, f.top.x + h + ImGui::GetStyle().ItemInnerSpacing.x, 0.5f);
  EXPECT_LE(text.Max.x, f.Arrow(0, 0).x);
}

TEST(RestartBanner, OffersARestartOnlyWhenOneIsDue) {
  Overlay& o = Overlay::Get();
  o.TakeActions();
  o.SetVisible(true);
  QM::ModsSnapshot s;
  ImRect last;
  auto body = [&] {
    o.DrawRestartBanner(s, "Changes load when the game starts.");
    last = qmtest::LastItemRect();
  };
  MenuFrame(body);
  Click(last.GetCenter(), body);
  EXPECT_TRUE(o.TakeActions().empty());
  EXPECT_TRUE(o.visible.load());

  s.restart_needed = true;
  MenuFrame(body);
  Click(last.GetCenter(), body);
  const auto actions = o.TakeActions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].kind, OverlayAction::Restart);
  EXPECT_EQ(actions[1].kind, OverlayAction::MenuClosed);
  EXPECT_FALSE(o.visible.load());
}

}  // namespace
