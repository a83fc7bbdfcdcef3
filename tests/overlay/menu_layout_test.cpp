// The menu window through BuildFrame with no renderer: tabs and their keys,
// closing, the write-back and its notifications; and the video presets.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "overlay/overlay_internal.h"
#include "overlay/menu_layout.h"
#include "overlay/overlay.h"
#include "tests/overlay/imgui_frame.h"

namespace {

using QM::DisplayState;
using QM::MenuSettings;
using QM::Overlay;
using QM::OverlayAction;

// Both offered rows on, values of no preset.
DisplayState Offered() {
  DisplayState d;
  d.aniso_offered = true;
  d.upscaling_offered = true;
  d.max_resolution = 10;
  d.resolution = 5;
  d.aniso = 4;
  d.filter_fsr = false;
  d.power_saving = false;
  return d;
}

TEST(VideoPresets, MatchInOrderAndKeepFasterRates) {
  MenuSettings s;
  DisplayState d = Offered();
  EXPECT_EQ(QM::MatchVideoPreset(s, d), -1);

  s.frame_rate = 144;
  EXPECT_TRUE(QM::ChooseVideoPreset(2, s, d));  // High
  EXPECT_EQ(s.frame_rate, 144);                 // a faster rate the user chose stays
  EXPECT_EQ(d.resolution, 6);
  EXPECT_EQ(d.aniso, 8);
  EXPECT_TRUE(d.filter_fsr);
  EXPECT_EQ(QM::MatchVideoPreset(s, d), 2);
  EXPECT_FALSE(QM::ChooseVideoPreset(2, s, d));  // already in force

  EXPECT_TRUE(QM::ChooseVideoPreset(0, s, d));  // Minimum
  EXPECT_EQ(s.frame_rate, 30);
  EXPECT_TRUE(d.power_saving);
  EXPECT_FALSE(d.filter_fsr);
  EXPECT_EQ(QM::MatchVideoPreset(s, d), 0);
  EXPECT_TRUE(QM::ChooseVideoPreset(1, s, d));  // Medium never turns power saving off
  EXPECT_TRUE(d.power_saving);
  EXPECT_EQ(s.frame_rate, 60);
  EXPECT_EQ(QM::MatchVideoPreset(s, d), 1);

  // A small maximum resolution caps every preset; rows not offered are not compared.
  DisplayState small;
  small.max_resolution = 3;
  small.resolution = 3;
  MenuSettings s60;
  EXPECT_EQ(QM::MatchVideoPreset(s60, small), 1);  // Medium's 4 capped to 3 comes before High's
  small.resolution = 2;
  EXPECT_EQ(QM::MatchVideoPreset(s60, small), -1);  // ... Minimum wants 30 FPS
  s60.frame_rate = 30;
  EXPECT_EQ(QM::MatchVideoPreset(s60, small), 0);
  // Ultra's resolution is capped to 1 when the maximum is 0.
  DisplayState none;
  none.max_resolution = 0;
  MenuSettings u;
  EXPECT_TRUE(QM::ChooseVideoPreset(3, u, none));
  EXPECT_EQ(none.resolution, 1);
}

TEST(VideoPresets, CustomFollowsManualValuesAndComesBack) {
  MenuSettings s;
  DisplayState d = Offered();
  s.frame_rate = 90;
  EXPECT_FALSE(QM::ChooseCustomVideo(s, d));  // nothing remembered yet
  EXPECT_TRUE(QM::KeepCustomVideo(s, d));
  EXPECT_TRUE(s.custom_video);
  EXPECT_EQ(s.custom_resolution, 5);
  EXPECT_EQ(s.custom_aniso, 4);
  EXPECT_FALSE(s.custom_fsr);
  EXPECT_EQ(s.custom_frame_rate, 90);
  EXPECT_FALSE(QM::KeepCustomVideo(s, d));  // nothing new to remember

  EXPECT_TRUE(QM::ChooseVideoPreset(3, s, d));
  EXPECT_FALSE(QM::KeepCustomVideo(s, d));  // a preset matches: custom kept as it was
  EXPECT_TRUE(QM::ChooseCustomVideo(s, d));
  EXPECT_EQ(d.resolution, 5);
  EXPECT_EQ(d.aniso, 4);
  EXPECT_FALSE(d.filter_fsr);
  EXPECT_EQ(s.frame_rate, 90);
  EXPECT_EQ(QM::MatchVideoPreset(s, d), -1);
  EXPECT_FALSE(QM::ChooseCustomVideo(s, d));  // Custom is in force already

  // Remembered values outside what this display takes are brought within it.
  s.custom_aniso = 5;
  s.custom_resolution = 12;
  EXPECT_TRUE(QM::ChooseVideoPreset(1, s, d));
  EXPECT_TRUE(QM::ChooseCustomVideo(s, d));
  EXPECT_EQ(d.aniso, 4);
  EXPECT_EQ(d.resolution, 10);
}

TEST(VideoPresets, HelpLines) {
  DisplayState d = Offered();
  EXPECT_EQ(QM::VideoPresetHelp(1, d),
            "4x (960p) internal resolution, no anisotropic filtering, FSR 1 upscaling, 60 FPS (a "
            "faster rate you chose stays).");
  EXPECT_EQ(QM::VideoPresetHelp(0, d),
            "2x (480p) internal resolution, no anisotropic filtering, linear upscaling, 30 FPS (a "
            "faster rate you chose stays).");
  d.aniso_offered = d.upscaling_offered = false;
  d.max_resolution = 4;
  EXPECT_EQ(QM::VideoPresetHelp(3, d),
            "4x (960p) internal resolution, 60 FPS (a faster rate you chose stays).");
  EXPECT_EQ(QM::VideoPresetHelp(-1, d).rfind("Custom: the internal resolution and frame rate", 0),
            0u);
}

// The menu drawn by BuildFrame with no renderer back end.
struct MenuHarness {
  Overlay& o = Overlay::Get();
  MenuHarness() {
    qmtest::MenuContext();
    o.launcher_mode = false;
    o.SetVisible(true);
    o.TakeActions();
  }
  void Frame() { o.BuildFrame(1280, 800, nullptr); }
  void Tap(int32_t k) {
    o.QueueKeyEvent(k, true);
    o.QueueKeyEvent(k, false);
    Frame();  // the press
    Frame();  // the release
  }
  std::vector<int> Kinds() {
    std::vector<int> k;
    for (const OverlayAction& a : o.TakeActions()) k.push_back(a.kind);
    return k;
  }
};

// The row with the focus, and how far the page area is scrolled.
struct PageFocus {
  ImGuiID row;
  float scroll;
  bool operator==(const PageFocus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PageFocus& f) {
  return out << "row " << f.row << " scrolled " << f.scroll;
}
PageFocus Focus() {
  ImGuiContext& g = *GImGui;
  float scroll = -1;
  for (ImGuiWindow* w : g.Windows) {
    if (strstr(w->Name, "##page")) scroll = w->Scroll.y;
  }
  return {g.NavId, scroll};
}

TEST(MenuWindow, TabKeysWrapAndReportComesAndGoes) {
  MenuHarness m;
  LauncherView view;
  view.has_report = false;
  m.o.SetLauncherView(view);
  m.o.current_tab = 7;
  m.Frame();
  EXPECT_EQ(m.o.current_tab, 0);  // no REPORT tab: back to GAME
  m.Tap(QM::OverlayKey::GamepadL1);
  EXPECT_EQ(m.o.current_tab, 6);
  m.Tap(QM::OverlayKey::GamepadR1);
  EXPECT_EQ(m.o.current_tab, 0);
  m.Tap(QM::OverlayKey::PageUp);
  EXPECT_EQ(m.o.current_tab, 6);

  // Page Up and Page Down open a page as the shoulder buttons do: at its top,
  // its first row holding the focus (DISPLAY with all its rows is longer than
  // the page area).
  DisplayState all = Offered();
  all.picture_rows_offered = all.stereo_offered = all.wide_view_offered = true;
  m.o.SetDisplayState(all);
  struct Keys {
    int32_t shoulder, page, back;
  } const keys[] = {
      {QM::OverlayKey::GamepadR1, QM::OverlayKey::PageDown, QM::OverlayKey::GamepadL1},
      {QM::OverlayKey::GamepadL1, QM::OverlayKey::PageUp, QM::OverlayKey::GamepadR1}};
  for (const Keys& k : keys) {
    SCOPED_TRACE(k.page);
    m.o.current_tab = k.shoulder == QM::OverlayKey::GamepadR1 ? 0 : 2;
    m.Frame();
    m.Tap(k.shoulder);
    ASSERT_EQ(m.o.current_tab, 1);
    const PageFocus want = Focus();
    ASSERT_NE(want.row, 0u);
    EXPECT_EQ(want.scroll, 0.0f);
    m.Tap(k.back);
    m.Tap(k.page);
    ASSERT_EQ(m.o.current_tab, 1);
    EXPECT_EQ(Focus(), want);
    for (int i = 0; i < 3; ++i) m.Frame();
    EXPECT_EQ(Focus(), want) << "and it stays there";
  }
  m.o.current_tab = 6;
  m.Frame();

  // Both in one frame: the next tab wins.
  m.o.QueueKeyEvent(QM::OverlayKey::PageUp, true);
  m.o.QueueKeyEvent(QM::OverlayKey::PageDown, true);
  m.Frame();
  EXPECT_EQ(m.o.current_tab, 0);
  m.o.QueueKeyEvent(QM::OverlayKey::PageUp, false);
  m.o.QueueKeyEvent(QM::OverlayKey::PageDown, false);
  m.Frame();

  view.has_report = true;
  m.o.SetLauncherView(view);
  m.Kinds();
  m.Tap(QM::OverlayKey::GamepadL1);
  EXPECT_EQ(m.o.current_tab, 7);
  EXPECT_EQ(m.Kinds(), std::vector<int>{OverlayAction::RefreshLogs});  // once, on entering
  EXPECT_TRUE(m.o.log_list_empty);
  m.Frame();
  EXPECT_TRUE(m.Kinds().empty());
}

TEST(MenuWindow, CloseKeysCloseTheGameMenuButNotTheLauncher) {
  MenuHarness m;
  m.o.SetLauncherView(LauncherView{});
  m.Frame();
  for (int32_t k : {QM::OverlayKey::Escape, QM::OverlayKey::GamepadFaceDown, QM::OverlayKey::GamepadBack,
                        QM::OverlayKey::GamepadStart}) {
    m.o.SetVisible(true);
    m.Frame();
    m.Kinds();
    m.Tap(k);
    EXPECT_FALSE(m.o.visible.load()) << k;
    EXPECT_EQ(m.Kinds(), std::vector<int>{OverlayAction::MenuClosed}) << k;
  }
  // While closed, nothing stays held for the next opening.
  m.o.QueueKeyEvent(QM::OverlayKey::Escape, true);
  m.Frame();
  EXPECT_FALSE(ImGui::GetIO().KeysDown[QM::OverlayKey::Escape]);

  LauncherView launcher;
  launcher.is_launcher = true;
  m.o.SetLauncherView(launcher);
  m.Frame();
  m.Tap(QM::OverlayKey::Escape);
  EXPECT_TRUE(m.o.visible.load());
  EXPECT_TRUE(m.Kinds().empty());
  m.o.launcher_mode = false;
}

TEST(MenuWindow, EditsGoBackAtTheEndOfTheFrameWithTheirNotifications) {
  MenuHarness m;
  m.o.SetLauncherView(LauncherView{});
  DisplayState d = Offered();
  MenuSettings s;
  s.custom_video = false;
  m.o.SetDisplayState(d);
  m.o.SetSettings(s);
  m.Frame();
  // Values of no preset: the custom fields follow them, published without a
  // layout notification, and no display change is sent.
  MenuSettings now = m.o.GetSettings();
  EXPECT_TRUE(now.custom_video);
  EXPECT_EQ(now.custom_resolution, 5);
  EXPECT_TRUE(m.Kinds().empty());
  m.Frame();
  EXPECT_TRUE(m.Kinds().empty());

  // The DISPLAY page's preset combo with the pad alone: its row takes the
  // focus as the tab comes up, the accept button opens it, up picks Ultra.
  s = m.o.GetSettings();
  s.frame_rate = 30;
  m.o.SetSettings(s);
  m.o.current_tab = 0;
  m.Frame();
  m.Tap(QM::OverlayKey::GamepadR1);
  ASSERT_EQ(m.o.current_tab, 1);
  m.Tap(QM::OverlayKey::GamepadFaceRight);
  m.Tap(QM::OverlayKey::GamepadDpadUp);
  m.Tap(QM::OverlayKey::GamepadFaceRight);
  EXPECT_EQ(m.Kinds(), (std::vector<int>{OverlayAction::ApplyFrameRate, OverlayAction::ApplyDisplay}));
  now = m.o.GetSettings();
  EXPECT_EQ(now.frame_rate, 60);
  std::lock_guard<std::mutex> lock(m.o.overlay_mutex);
  EXPECT_EQ(m.o.display_record.resolution, 9);
  EXPECT_EQ(m.o.display_record.aniso, 16);
  EXPECT_TRUE(m.o.display_record.filter_fsr);
}

}  // namespace
