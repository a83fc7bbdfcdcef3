// The launcher's GAME page in headless frames: which buttons each launcher
// state offers (found by clicking down a column of the page), the game-file
// field's edits, and the focus that moves onto Play.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "overlay/overlay.h"
#include "tests/overlay/imgui_frame.h"

namespace {

using QM::LauncherView;
using QM::Overlay;
using QM::OverlayAction;
using Kind = OverlayAction::Kind;

constexpr int kWidth = 820, kHeight = 2400;  // tall enough for every row
constexpr float kLabelWidth = 300;

// What a frame hands to the GAME page, with helpers that build on each other: Draw needs an ImGui
// frame under way, Frame supplies one, Click takes three of them, and KindsDownColumn clicks its
// way down the page.
struct Page {
  LauncherView view;
  std::function<void()> focus = [] {};
  float right_edge = 0;  // of the page's content, screen coordinates
  void Draw() {
    // Measured before the page draws, because drawing moves the cursor. It stays 0 until a first
    // frame has run.
    right_edge = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    Overlay::Get().DrawLauncherGame(view, focus, [] {}, kLabelWidth);
  }
  void Frame() {
    qmtest::MenuFrame([this] { Draw(); }, 1.0f / 60, kWidth, kHeight);
  }
  // Hover, press and release each get a frame, since an ImGui button normally fires when the mouse
  // is released over the item it was pressed on. The pointer is then parked off the screen so that
  // it hovers nothing in later frames.
  void Click(ImVec2 at) {
    qmtest::Mouse(at, false);
    Frame();
    qmtest::Mouse(at, true);
    Frame();
    qmtest::Mouse(at, false);
    Frame();
    qmtest::Mouse(ImVec2(-100, -100), false);
  }
  // Every action queued by clicks down the page at x.
  std::set<int> KindsDownColumn(float x) {
    // Actions left over from earlier frames would otherwise be counted as this column's.
    Overlay::Get().TakeActions();
    std::set<int> kinds;
    // The step has to stay below a button's height, or a row could slip between two clicks. At
    // 2400 pixels this makes 300 clicks, or 900 frames, a column. Several clicks may land on the
    // same button, and the set folds them together.
    for (float y = 0; y < kHeight; y += 8) {
      Click(ImVec2(x, y));
      // The actions are taken but not carried out, so the view stays the same through the whole
      // sweep, even after a click on Play or Cancel.
      for (const OverlayAction& a : Overlay::Get().TakeActions()) kinds.insert(a.kind);
    }
    return kinds;
  }
};

// The base that each case alters: a built game that can be played, with a file dialog and both
// builds on offer.
LauncherView Ready() {
  LauncherView v;
  v.is_launcher = true;
  v.product = "Quillmere 0.1.1";
  v.game_path = "/games/brambleton.3ds";
  v.native_state = QM::kNativeReady;
  v.can_play = true;
  v.has_file_dialog = true;
  v.can_build = true;
  v.can_build_android = true;
  v.saves_folder = "/home/u/user/native-save/savedata";
  return v;
}

// Each state is swept twice, near the left and the right end of its rows. A button that fills its
// row turns up in both sets, while a shared row splits: with a file dialog, the saves row gives
// PickSavesFolder on the left and OpenSavesFolder on the right.
TEST(LauncherGamePage, EachStateOffersItsButtons) {
  // Just right of the label column, inside the first widget of a row. These clicks also enter the
  // game-file field, which must queue nothing while its text is unedited.
  const float left = kLabelWidth + 12;
  struct Case {
    const char* name;
    std::function<void(LauncherView&)> change;
    std::set<int> left, right;
  } cases[] = {
      {"ready",
       [](LauncherView&) {},
       {Kind::Play, Kind::BuildNative, Kind::BuildAndroid, Kind::PickSavesFolder},
       {Kind::Play, Kind::BrowseGameFile, Kind::BuildNative, Kind::BuildAndroid,
        Kind::OpenSavesFolder}},
      {"file with a message: nothing to build or play",
       [](LauncherView& v) {
         v.game_message = "This is not a 3DS game file.";
         v.native_state = QM::kNativeNotBuilt;
         // The page takes the view as given, so can_play has to be cleared along with the native
         // state.
         v.can_play = false;
       },
       {Kind::PickSavesFolder},
       {Kind::BrowseGameFile, Kind::OpenSavesFolder}},
      {"no file dialog: the field spans the row, one saves button",
       [](LauncherView& v) { v.has_file_dialog = false; },
       {Kind::Play, Kind::BuildNative, Kind::BuildAndroid, Kind::OpenSavesFolder},
       {Kind::Play, Kind::BuildNative, Kind::BuildAndroid, Kind::OpenSavesFolder}},
      {"building: only its cancel",
       [](LauncherView& v) {
         v.native_state = QM::kNativeBuilding;
         v.build_progress = 0.5f;
         v.can_play = false;
       },
       {Kind::CancelBuild, Kind::PickSavesFolder},
       {Kind::BrowseGameFile, Kind::CancelBuild, Kind::OpenSavesFolder}},
      {"update offered",
       [](LauncherView& v) {
         v.update_state = QM::kUpdateOffered;
         // An installable update shares its row between InstallUpdate and OpenUpdatePage. Without
         // this flag, as in the next case, OpenUpdatePage is found at both ends.
         v.update_installable = true;
       },
       {Kind::InstallUpdate, Kind::Play, Kind::BuildNative, Kind::BuildAndroid,
        Kind::PickSavesFolder},
       {Kind::OpenUpdatePage, Kind::Play, Kind::BrowseGameFile, Kind::BuildNative,
        Kind::BuildAndroid, Kind::OpenSavesFolder}},
      {"update not installable here",
       [](LauncherView& v) { v.update_state = QM::kUpdateOffered; },
       {Kind::OpenUpdatePage, Kind::Play, Kind::BuildNative, Kind::BuildAndroid,
        Kind::PickSavesFolder},
       {Kind::OpenUpdatePage, Kind::Play, Kind::BrowseGameFile, Kind::BuildNative,
        Kind::BuildAndroid, Kind::OpenSavesFolder}},
      {"update installing, no progress known",
       [](LauncherView& v) {
         v.update_state = QM::kUpdateInstalling;
         v.update_installable = true;
         v.update_progress = -1;
       },
       {Kind::Play, Kind::BuildNative, Kind::BuildAndroid, Kind::PickSavesFolder},
       {Kind::Play, Kind::BrowseGameFile, Kind::BuildNative, Kind::BuildAndroid,
        Kind::OpenSavesFolder}},
      {"saves found",
       [](LauncherView& v) {
         v.saves_state = QM::kSavesFound;
         v.saves_source = "/media/sd/saves";
       },
       {Kind::Play, Kind::BuildNative, Kind::BuildAndroid, Kind::ConfirmSavesImport},
       {Kind::Play, Kind::BrowseGameFile, Kind::BuildNative, Kind::BuildAndroid,
        Kind::CancelSavesImport}},
      {"looking for saves",
       [](LauncherView& v) { v.saves_state = QM::kSavesLooking; },
       {Kind::Play, Kind::BuildNative, Kind::BuildAndroid},
       {Kind::Play, Kind::BrowseGameFile, Kind::BuildNative, Kind::BuildAndroid}},
  };
  for (const Case& c : cases) {
    Page page;
    page.view = Ready();
    c.change(page.view);
    EXPECT_EQ(page.KindsDownColumn(left), c.left) << c.name;
    // right_edge is known only because the left column's sweep has already drawn this page; the
    // two lines cannot be swapped.
    EXPECT_EQ(page.KindsDownColumn(page.right_edge - 6), c.right) << c.name;
  }
}

TEST(LauncherGamePage, GameFileFieldQueuesItsTextOnlyAfterAnEdit) {
  Overlay& o = Overlay::Get();
  Page page;
  page.view = Ready();
  page.view.game_path.clear();
  page.view.can_play = false;
  page.view.native_state = QM::kNativeNotBuilt;
  ImRect field;
  // While set, the page's focus callback keeps putting the cursor in the field. It must be off
  // before clicking away, or the field would take the focus straight back.
  bool grab = true;
  // The empty field takes the page's focus; here that puts the cursor in it.
  page.focus = [&] {
    // The callback runs right after the field is drawn, so the last item is the field, and the
    // offset -1 below aims at that same item.
    field = qmtest::LastItemRect();
    if (grab) ImGui::SetKeyboardFocusHere(-1);
  };
  page.Frame();
  // ImGui acts on a keyboard focus request in a following frame, hence the second one.
  page.Frame();
  grab = false;
  ImGui::GetIO().AddInputCharactersUTF8("/tmp/b.3ds");
  page.Frame();
  page.Frame();
  // Emptied after the typing, so the single action found below comes from leaving the field.
  o.TakeActions();
  page.Click(ImVec2(5, kHeight - 5));  // away from the field
  auto actions = o.TakeActions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, OverlayAction::EnterGameFile);
  EXPECT_EQ(actions[0].text, "/tmp/b.3ds");
  // The typed text stays until the launcher hands a path over.
  EXPECT_STREQ(o.game_path_input, "/tmp/b.3ds");

  // In and out again without typing: nothing.
  grab = true;
  page.Frame();
  page.Frame();
  grab = false;
  page.Click(ImVec2(5, kHeight - 5));
  EXPECT_TRUE(o.TakeActions().empty());

  // A new path from the launcher replaces the field's text.
  page.view.game_path = "/games/chosen.3ds";
  page.Frame();
  EXPECT_STREQ(o.game_path_input, "/games/chosen.3ds");
  // An ImRect starts with no width, so this shows that the callback did run and the steps above
  // had a real field to work on.
  EXPECT_GT(field.GetWidth(), 0);
}

TEST(LauncherGamePage, PlayTakesTheFocusOnceWhenItBecomesPossible) {
  Page page;
  page.view = Ready();
  page.view.can_play = false;
  page.view.native_state = QM::kNativeBuilding;
  ImGuiID play = 0, browse = 0;
  // Page::Frame is not used here because the ids depend on the window they are computed in, so
  // GetID has to run inside the same frame as the page.
  auto frame = [&] {
    qmtest::MenuFrame(
        [&] {
          page.Draw();
          play = ImGui::GetID("Play");
          browse = ImGui::GetID("Browse...");
        },
        1.0f / 60, kWidth, kHeight);
  };
  // While the game cannot be played, the focus must not settle on Play.
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_NE(GImGui->NavId, play);

  // The build finished: Play gets the focus within the countdown.
  page.view.can_play = true;
  page.view.native_state = QM::kNativeReady;
  int frames = 0;
  // The limit turns a focus that never arrives into a failed expectation instead of an endless
  // loop.
  while (GImGui->NavId != play && frames < 30) {
    frame();
    ++frames;
  }
  EXPECT_EQ(GImGui->NavId, play);
  frame();  // the page sees Play holding the focus
  // The user moves on; the page leaves the focus where the user put it.
  ImGui::SetFocusID(browse, ImGui::FindWindowByName("test"));
  // Longer than the 30 frames allowed above, so a countdown that was still running or had started
  // again would have time to pull the focus back to Play.
  for (int i = 0; i < 40; ++i) frame();
  EXPECT_EQ(GImGui->NavId, browse);
}

}  // namespace
