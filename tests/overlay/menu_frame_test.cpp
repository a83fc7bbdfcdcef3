// The menu frame's pieces: scale, frame time, FPS samples, style and fonts,
// input replay, hint tokens and log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "game/game.h"
#include "overlay/menu_frame.h"
#include "tests/overlay/imgui_frame.h"

namespace {

using QM::MenuInput;

TEST(MenuFrame, ScaleFollowsTheWindowWithinTheMenuSizeCap) {
  struct Case {
    int w, h;
    float menu_scale, scale;
  } cases[] = {
      {1920, 1080, 1.34f, 1.34f},          // capped by the menu size
      {640, 480, 1.34f, 480.0f / 740.0f},  // the window is smaller than the layout
      {3840, 2160, 1.5f, 2160.0f / 740.0f},
      {8000, 8000, 2.0f, 6.0f},  // the height cap stops at 3 before the setting
      {820, 300, 1.0f, 300.0f / 740.0f},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(QM::MenuScale(c.w, c.h, c.menu_scale), c.scale, 1e-4) << c.w << "x" << c.h;
  // Text shows at 24 x scale pixels: 32.2 at 1920 x 1080.
  EXPECT_NEAR(24.0f * QM::MenuScale(1920, 1080, 1.34f), 32.16f, 0.01f);
}

// ImGui stops the program on a style whose 32-pixel minimum window rounds to
// nothing: a tiny window or a tiny menu size must leave the scale above that.
TEST(MenuFrame, TinyWindowsAndMenuSizesKeepAScaleImGuiTakes) {
  QM::Overlay& o = QM::Overlay::Get();
  qmtest::MenuContext();
  const QM::MenuSettings saved = o.GetSettings();
  const std::pair<int, int> windows[] = {{1280, 800}, {25, 800}, {1280, 23},
                                         {10, 10},    {1, 1},    {0, 0}};
  // NAN fails both range checks below, since comparisons with it are false, so the scale must come
  // out as an ordinary number even for that setting.
  const float sizes[] = {1.34f, 0.1f, 0.01f, 0.0f, -1.0f, NAN, INFINITY};
  for (bool open : {false, true}) {
    for (auto [w, h] : windows) {
      for (float size : sizes) {
        SCOPED_TRACE(testing::Message()
                     << w << "x" << h << ", menu size " << size << ", open " << open);
        const float scale = QM::MenuScale(w, h, size);
        EXPECT_GE(scale, QM::kMinMenuScale);
        EXPECT_LE(scale, 3.0f * 1.5f);
        QM::MenuSettings s = saved;
        s.menu_scale = size;
        o.SetSettings(s);
        o.SetVisible(open);
        // The second frame starts from the style the first one left behind, and NewFrame is where
        // ImGui checks that style.
        o.BuildFrame(w, h, nullptr);
        o.BuildFrame(w, h, nullptr);
        // The scaled size is rounded down, so a scale under 1 / 32 would make it 0: at 0.01, 32 x
        // 0.01 = 0.32 becomes 0.
        EXPECT_GE(ImGui::GetStyle().WindowMinSize.x, 1.0f);
      }
    }
  }
  o.SetVisible(false);
  o.SetSettings(saved);
  // Drops what the visibility changes and frames queued, so that a later test on the same overlay
  // doesn't find it.
  o.TakeActions();
}

TEST(MenuFrame, FrameTimeIsClampedAndFpsSamplesOncePerSecond) {
  // Arguments are now and the last frame's time. The result stays between 0.00001 and 0.25 because
  // ImGui refuses a time step of zero or less, even if the clock stands still or runs backwards.
  EXPECT_DOUBLE_EQ(QM::MenuFrameTime(102.0, 100.0), 0.25);     // a stall
  EXPECT_DOUBLE_EQ(QM::MenuFrameTime(100.0, 100.0), 0.00001);  // the same instant
  EXPECT_DOUBLE_EQ(QM::MenuFrameTime(99.0, 100.0), 0.00001);
  EXPECT_NEAR(QM::MenuFrameTime(100.016, 100.0), 0.016, 1e-9);

  float fps = 0;
  uint64_t frames = 0;
  double at = 10.0;
  EXPECT_FALSE(QM::SampleFps(10.5, 30, &fps, &frames, &at));
  EXPECT_EQ(fps, 0.0f);
  EXPECT_TRUE(QM::SampleFps(11.0, 60, &fps, &frames, &at));
  EXPECT_FLOAT_EQ(fps, 60.0f);
  EXPECT_EQ(frames, 60u);
  EXPECT_DOUBLE_EQ(at, 11.0);
  // The rate comes from the differences since the last sample: (120 - 60) frames over (13 - 11)
  // seconds is 30. The early call at 10.5 changed nothing, so the sample before it counted from
  // 10.0.
  EXPECT_TRUE(QM::SampleFps(13.0, 120, &fps, &frames, &at));
  EXPECT_FLOAT_EQ(fps, 30.0f);
}

TEST(MenuFrame, ContextHasTheMenuConfigurationStyleAndFonts) {
  qmtest::MenuContext();
  ImGuiIO& io = ImGui::GetIO();
  EXPECT_EQ(io.IniFilename, nullptr);
  EXPECT_EQ(io.LogFilename, nullptr);
  EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NavEnableKeyboard);
  EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad);
  EXPECT_TRUE(io.BackendFlags & ImGuiBackendFlags_HasGamepad);
  EXPECT_FLOAT_EQ(io.KeyRepeatDelay, 0.275f);
  EXPECT_FLOAT_EQ(io.KeyRepeatRate, 0.05f);
  EXPECT_EQ(io.KeyMap[ImGuiKey_Escape], QM::OverlayKey::Escape);

  // A fresh style object, because the context's own may already be scaled by frames of other
  // tests.
  ImGuiStyle s;
  QM::ApplyMenuStyle(s);
  EXPECT_EQ(s.WindowPadding.x, 26);
  EXPECT_EQ(s.FramePadding.y, 7);
  const ImVec4 nav = s.Colors[ImGuiCol_NavHighlight];
  EXPECT_FLOAT_EQ(nav.x, 0.93f);
  EXPECT_FLOAT_EQ(s.Colors[ImGuiCol_WindowBg].w, 0.0f);
  EXPECT_FLOAT_EQ(s.Colors[ImGuiCol_Border].w, 0.45f);

  // The first font found on this machine, at 32 px, and the big one at 64.
  if (QM::MenuFontPath().empty()) GTEST_SKIP() << "no system font here";
  ASSERT_GE(io.Fonts->Fonts.Size, 2);
  EXPECT_FLOAT_EQ(io.Fonts->Fonts[0]->FontSize, 32.0f);
  ASSERT_NE(QM::MenuBigFont(), nullptr);
  EXPECT_FLOAT_EQ(QM::MenuBigFont()->FontSize, 64.0f);
}

TEST(MenuFrame, StyleScalingStartsFromTheBaseEveryFrame) {
  qmtest::MenuContext();
  // Each call must scale the base values, not the result of the call before. Padding ends at 26 x
  // 1.34 = 34.84, cut to 34; scaling on top of each other would reach 104.
  for (float scale : {2.0f, 0.5f, 3.0f, 1.34f}) QM::ScaleMenuStyle(scale, QM::kMenuFontSize);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, std::floor(26 * 1.34f));
  EXPECT_FLOAT_EQ(ImGui::GetIO().FontGlobalScale, 1.34f * 24 / 32);
  QM::ScaleMenuStyle(1.0f, QM::kMenuFontSize);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().WindowPadding.x, 26.0f);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().ItemSpacing.y, 9.0f);
}

MenuInput::Event Key(int32_t k, bool down) { return {QM::OverlayInputEvent::Key, k, down, 0, 0}; }

TEST(MenuInputReplay, PressAndReleaseInOneFrameAreSeenOverTwoFrames) {
  qmtest::MenuContext();
  MenuInput input;
  bool pressed_in[2] = {}, down_in[2] = {};
  // ImGui compares key states between frames, so a press and release written before the same
  // NewFrame would go unseen. Replay stops at the release of a key pressed in this batch and holds
  // it and everything after it, which keeps the order.
  EXPECT_FALSE(input.Replay({Key(QM::OverlayKey::PageDown, true), Key(QM::OverlayKey::PageDown, false),
                             {5, 'x', false, 0, 0}}));
  EXPECT_EQ(input.held_over(), 2u);  // the release and the character after it
  for (int f = 0; f < 2; ++f) {
    // Replay has to run before the frame that should see its input; the call with an empty batch
    // delivers what was held over.
    if (f == 1) input.Replay({});
    qmtest::MenuFrame([&] {
      pressed_in[f] = ImGui::IsKeyPressed(QM::OverlayKey::PageDown, false);
      down_in[f] = ImGui::IsKeyDown(QM::OverlayKey::PageDown);
    });
  }
  EXPECT_TRUE(pressed_in[0]);
  EXPECT_TRUE(down_in[0]);
  EXPECT_FALSE(down_in[1]);
  EXPECT_EQ(input.held_over(), 0u);
}

TEST(MenuInputReplay, PadPressAcceptBackAndRelease) {
  qmtest::MenuContext();
  MenuInput input;
  EXPECT_FALSE(input.Replay({Key(QM::OverlayKey::Escape, true)}));
  EXPECT_FALSE(input.Replay({{1, QM::OverlayKey::GamepadLStickLeft, true, 0.6f, 0}}));  // analog
  // Replay answers true for a pad button press, not for a keyboard key or stick movement. The
  // stick value from the earlier call is remembered until FeedNavigation writes it out.
  EXPECT_TRUE(input.Replay({Key(QM::OverlayKey::GamepadFaceRight, true)}));
  input.FeedNavigation();
  ImGuiIO& io = ImGui::GetIO();
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_Activate], 1.0f);  // the accept button activates
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_Cancel], 0.0f);
  EXPECT_FLOAT_EQ(io.NavInputs[ImGuiNavInput_LStickLeft], 0.6f);

  io.MouseDown[0] = true;
  io.KeyCtrl = true;
  // Clears the keys, mouse button and modifier in ImGui's state and also the remembered stick
  // value, so the next FeedNavigation writes 0.
  input.ReleaseAll();
  EXPECT_FALSE(io.KeysDown[QM::OverlayKey::Escape]);
  EXPECT_FALSE(io.KeysDown[QM::OverlayKey::GamepadFaceRight]);
  EXPECT_FALSE(io.MouseDown[0]);
  EXPECT_FALSE(io.KeyCtrl);
  input.FeedNavigation();
  EXPECT_EQ(io.NavInputs[ImGuiNavInput_LStickLeft], 0.0f);
  // Codes outside the table are skipped.
  EXPECT_FALSE(input.Replay({Key(int32_t(9999), true), Key(int32_t(-3), true)}));
}

TEST(MenuInputReplay, AClickWithinOneFrameStillPressesTheButton) {
  qmtest::MenuContext();
  MenuInput input;
  ImRect at;
  // The first frame only finds out where the button lies; the window is fixed in place, so the
  // position holds for the later frames.
  qmtest::MenuFrame([&] {
    ImGui::Button("Restart");
    at = qmtest::LastItemRect();
  });
  const ImVec2 c = at.GetCenter();
  // Position and press reach the first frame and the release waits for the second, where the
  // button reports its click. The third frame shows that it is not reported again.
  input.Replay({{2, 0, false, c.x, c.y}, {3, 0, true, 0, 0}, {3, 0, false, 0, 0}});
  int clicks = 0;
  for (int f = 0; f < 3; ++f) {
    if (f) input.Replay({});
    qmtest::MenuFrame([&] { clicks += ImGui::Button("Restart") ? 1 : 0; });
  }
  EXPECT_EQ(clicks, 1);
}

// The button style of the game layer, set for one test and put back.
struct ButtonStyleScope {
  // These initializers read the current globals before the constructor body overwrites them; the
  // destructor puts them back even when an assertion leaves the test early.
  int32_t style = qm_button_style.load(), face = qm_icon_face_map.load();
  QmLabelFn keycap = qm_keycap_label_fn.load(), label = qm_button_label_3ds_fn.load(),
            hint = qm_button_label_hint_fn.load();
  // A null function means that it isn't published yet. The default face map keeps A and B as they
  // are, while 0xE1 swaps them.
  ButtonStyleScope(int32_t s, QmLabelFn k, QmLabelFn l, QmLabelFn h, int32_t f = 0xE4) {
    qm_button_style = s;
    qm_keycap_label_fn = k;
    qm_button_label_3ds_fn = l;
    qm_button_label_hint_fn = h;
    qm_icon_face_map = f;
  }
  ~ButtonStyleScope() {
    qm_button_style = style;
    qm_keycap_label_fn = keycap;
    qm_button_label_3ds_fn = label;
    qm_button_label_hint_fn = hint;
    qm_icon_face_map = face;
  }
};

std::string Expand(const std::string& s) { return QM::ExpandHintTokens(s.c_str(), s.size()); }

// Index 0 is asked for {A} and 101 for {Move}; the odd texts show in the result which index was
// used.
const char* Keycap(int i) {
  switch (i) {
    case 0: return "K";
    case 101: return "WASD";
    default: return "";  // no key-cap: the fallback shows
  }
}
const char* Label3ds(int i) {
  static const char* const k[] = {"Cross", "Circle", "Square", "Triangle", "L1", "R1",
                                  "L2",    "R2",     "Options", "Share"};
  return i < 10 ? k[i] : "";
}
const char* Hint(int i) {
  static const char* const k[] = {"S",   "E",     "W",      "N",      "L1",      "R1",
                                  "L3",  "Share", "L-stick", "D-pad", "Cross",   "Circle"};
  return i < 12 ? k[i] : "";
}

TEST(HintTokens, GenericKeyboardAndControllerTexts) {
  const std::string line = "{Choose} choose     {Back} back";
  {
    ButtonStyleScope scope(QM_BUTTONS_UNKNOWN, nullptr, nullptr, nullptr);
    EXPECT_EQ(Expand(line), "A choose     B back");
    EXPECT_EQ(Expand("{Tap} {Leave} {Tabs} {Close} {ZL}"),
              "A / Enter B / Esc LB / RB Back + Start or F1 ZL");
    // An unknown name loses its braces and shows as plain text, and a brace that is never closed
    // stays as it is.
    EXPECT_EQ(Expand("{Whatever} and {"), "Whatever and {");
    EXPECT_EQ(Expand("a { b } c"), "a  b  c");
    EXPECT_EQ(Expand(""), "");
  }
  {
    // Keyboard without its key-cap function yet: still generic.
    ButtonStyleScope scope(QM_BUTTONS_KEYBOARD, nullptr, Label3ds, Hint);
    EXPECT_EQ(Expand("{Choose}"), "A");
  }
  {
    ButtonStyleScope scope(QM_BUTTONS_KEYBOARD, Keycap, Label3ds, Hint);
    // {B} finds an empty key-cap and falls back to the letter, whereas {Choose} and {Tabs} name
    // fixed keyboard keys.
    EXPECT_EQ(Expand("{A} {B} {Choose} {Move} {Stick} {Tabs} {Close} {Touch}"),
              "K B Enter WASD Arrows PgUp / PgDn F1 Tab");
  }
  {
    // A controller style before its label functions are published is generic.
    ButtonStyleScope scope(QM_BUTTONS_PLAYSTATION, nullptr, Label3ds, nullptr);
    EXPECT_EQ(Expand("{Back}"), "B");
  }
  {
    ButtonStyleScope scope(QM_BUTTONS_PLAYSTATION, nullptr, Label3ds, Hint);
    EXPECT_EQ(Expand(line), "Cross choose     Circle back");
    EXPECT_EQ(Expand("{Y} {Start} {Move} {Tabs} {Close} {Touch} {Odd}"),
              "Triangle Options D-pad / L-stick L1 / R1 Share + Options or F1 L3 Odd");
  }
}

TEST(HintTokens, FaceLettersFollowTheLayoutWhenTheyStandAlone) {
  // A and B swapped (Nintendo-style menus), X and Y kept.
  ButtonStyleScope scope(QM_BUTTONS_UNKNOWN, nullptr, nullptr, nullptr, 0xE1);
  // Both letters change in a single pass; replacing A first and then B would turn the new B back
  // into A.
  EXPECT_EQ(QM::SwapFaceLetters("A to jump, B to run"), "B to jump, A to run");
  // Only a letter with no letter or digit beside it is swapped, so the full stop after B doesn't
  // protect it.
  EXPECT_EQ(QM::SwapFaceLetters("Arrows A1 xA B."), "Arrows A1 xA A.");
  EXPECT_EQ(QM::SwapFaceLetters("X/Y"), "X/Y");
  EXPECT_EQ(Expand("{Choose} {Back} {Tap}"), "B A B / Enter");
}

TEST(MenuLog, LinesCarryCategoryLevelAndArgument) {
  testing::internal::CaptureStderr();
  QM::LogMessage("Error", "Frontend", "Settings overlay: initialization failed");
  QM::CheckVkResult(-4);
  QM::CheckVkResult(0);
  // One argument fills the first pair of braces and the second pair is printed as it stands. The
  // result 0 above prints nothing.
  QM::LogMessage("Error", "Frontend", "two {} and {}", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "qm: Frontend <Error> Settings overlay: initialization failed\n"
            "qm: Frontend <Error> Settings overlay Vulkan error -4\n"
            "qm: Frontend <Error> two 7 and {}\n");
}

}  // namespace
