// The menu's pages through BuildFrame with no renderer, driven with the pad:
// a row gets the navigation focus and the accept button presses it, as a
// player would after moving there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "overlay/menu_layout.h"
#include "overlay/overlay.h"
#include "overlay/overlay_internal.h"
#include "runtime/runtime.h"
#include "tests/overlay/imgui_frame.h"

namespace {

using QM::ControlsView;
using QM::DisplayState;
using QM::MenuSettings;
using QM::Overlay;
using QM::OverlayAction;
namespace Key = QM::OverlayKey;

// These numbers go straight into Overlay::current_tab, so they must stay in step with the menu's
// own page order. No test here opens pages 4 or 5, so those have no name.
enum Tab { kGame = 0, kDisplay = 1, kHud = 2, kControls = 3, kCheats = 6 };

// The host's display record of a game process.
DisplayState GameDisplay() {
  // Every optional row is offered, so a test takes away only what it is about. quick_save_offered
  // is left at its default, which the quick save cases need to be true. Resolution 5 lies well
  // inside the maximum of 10, and renderer_in_use 1 lets the stereo rows be used, where 2 holds
  // them.
  DisplayState d;
  d.max_resolution = 10;
  d.resolution = 5;
  d.picture_rows_offered = d.stereo_offered = d.wide_view_offered = true;
  d.aniso_offered = d.upscaling_offered = d.renderer_offered = true;
  d.renderer_in_use = 1;
  return d;
}

// Seconds shared by every test in the file. Menu::Frame moves it on and some tests set it
// outright, even backwards, so a test that depends on a moment must set it first.
double g_time = 1000;
double FakeTime() { return g_time; }

// One menu, opened on a tab; every action queued before the test's own
// steps is dropped.
struct Menu {
  // The overlay is a single shared object whose state outlives each Menu, so the constructor sets
  // what it needs and the destructor undoes it. Two Menus must not be alive at once.
  Overlay& o = Overlay::Get();
  explicit Menu(int tab, bool launcher = false, const DisplayState& d = GameDisplay(),
                const MenuSettings& s = MenuSettings{}, const ControlsView& c = ControlsView{}) {
    qmtest::MenuContext();
    // Installed before the first frame, so that no frame of the test reads the real clock.
    QM::menu_clock = FakeTime;
    // One frame is built with the menu closed, so that the SetVisible(true) further down is a real
    // opening whatever the previous test left behind.
    o.launcher_mode = false;
    o.SetVisible(false);
    Frame();
    LauncherView view;
    view.is_launcher = launcher;
    view.quit_to_launcher = true;
    view.user_folder = "/home/player/user/";
    o.SetLauncherView(view);
    // The launcher is flagged twice, in the view and on the overlay itself. Both have to agree for
    // the launcher's pages to be tested.
    o.launcher_mode = launcher;
    o.SetDisplayState(d);
    o.SetSettings(s);
    o.SetControls(c);
    // Chosen while the menu is still hidden, so the first visible frame already draws this page
    // and its first row can take the focus.
    o.current_tab = tab;
    o.SetVisible(true);
    // Two frames are built because ImGui settles a new window's focus only after the window has
    // been drawn once.
    Frame();
    Frame();
    o.TakeActions();
  }
  ~Menu() {
    // Closing may queue actions of its own, so the queue is emptied after the last frame. The real
    // clock comes back last because that frame still runs on g_time. The display and controls
    // records are not reset here, as the next constructor sets both.
    o.launcher_mode = false;
    o.SetVisible(false);
    Frame();
    o.TakeActions();
    o.SetSettings(MenuSettings{});
    o.SetLauncherView(LauncherView{});
    QM::menu_clock = QM::MenuNow;
  }
  void Frame() {
    // One frame lasts a sixtieth of a second. Time moves before the frame is built, so a test
    // wanting a frame at an exact moment sets g_time one step earlier.
    g_time += 1.0 / 60;
    o.BuildFrame(1280, 800, nullptr);
  }
  void Tap(int32_t k) {
    // Press and release are queued together, then two frames run so that both, and the focus move
    // or press they cause, have taken effect before the caller looks.
    o.QueueKeyEvent(k, true);
    o.QueueKeyEvent(k, false);
    Frame();
    Frame();
  }
  static ImGuiWindow* Window(const char* prefix) {
    // ImGui keeps windows in this list after they close, hence the test of Active. Names are
    // matched by prefix because ImGui adds a suffix of its own to the names of child windows and
    // combo popups.
    for (ImGuiWindow* w : GImGui->Windows)
      if (strncmp(w->Name, prefix, strlen(prefix)) == 0 && w->Active) return w;
    return nullptr;
  }
  static ImGuiWindow* Page() { return Window("Quillmere##settings/##page"); }
  // Rebuilds the ID ImGui gives a label at the top level of the page, using the page window's ID
  // as the seed. The label must match the drawn one exactly, "##" part included; with "###combo"
  // only the part from "###" on counts, so the button's visible text may change. The page must be
  // on screen, since Page() is null otherwise.
  static ImGuiID Id(const char* label) { return ImHashStr(label, 0, Page()->ID); }
  // An item under PushID(n).
  static ImGuiID Id(int n, const char* label) {
    // Follows PushID(int): the number's bytes are hashed with the page's ID, and the result seeds
    // the label's hash. The same label in rows 200 and 201 thus gives two different IDs.
    return ImHashStr(label, 0, ImHashData(&n, sizeof n, Page()->ID));
  }
  static void Focus(ImGuiID id, ImGuiWindow* w) {
    // ImGui lets the pad activate a focused item only while the navigation highlight is on, so
    // setting the focus alone would make the next press do nothing.
    ImGui::SetFocusID(id, w);
    GImGui->NavDisableHighlight = false;
  }
  // The focus on an item, scrolled into view as the pad's moves would, and
  // its rectangle known for the next move.
  void FocusOn(ImGuiID id, ImGuiWindow* w) {
    Focus(id, w);
    // NavIdIsAlive is set when the focused item is submitted during a frame, so one must be built
    // between setting the focus and asking.
    Frame();
    // A row that is not drawn cannot be pressed: a test saying so names a wrong row.
    EXPECT_TRUE(GImGui->NavIdIsAlive) << "item " << id << " not drawn";
    if (!GImGui->NavIdIsAlive) return;
    // NavRectRel was filled in by the frame just built and is relative to the window, so it is
    // made absolute for the scroll. The frame after it draws the row at its new place.
    ImGui::ScrollToBringRectIntoView(w, ImGui::WindowRectRelToAbs(w, w->NavRectRel[0]));
    Frame();
  }
  // Whether the page drew the item in the last frame.
  bool Shown(ImGuiID id) {
    // This moves the focus, so a test that cares where the focus is must look before calling it.
    // It tells only whether the row was drawn; whether the pad can reach a row is what Down
    // answers.
    Focus(id, Page());
    Frame();
    return GImGui->NavIdIsAlive;
  }
  // Where the pad's down button goes from an item: disabled rows are passed by.
  ImGuiID Down(ImGuiID from) {
    FocusOn(from, Page());
    Tap(Key::GamepadDpadDown);
    return GImGui->NavId;
  }
  // Accept is the right face button throughout these tests, and back is the lower one.
  void Press(ImGuiID id) {
    FocusOn(id, Page());
    Tap(Key::GamepadFaceRight);
  }
  // Opens a choice list and picks the item of that index and name.
  void Choose(ImGuiID combo, int index, const char* name) {
    Press(combo);
    ImGuiWindow* popup = Window("##Combo_");
    // This ends only Choose, not the test that called it, so a list that fails to open is followed
    // by the caller's own failures.
    ASSERT_NE(popup, nullptr);
    // Each item sits under PushID(index) in the popup, so the index and the shown name must both
    // be right. A mismatch is reported by FocusOn as an item not drawn.
    FocusOn(ImHashStr(name, 0, ImHashData(&index, sizeof index, popup->ID)), popup);
    Tap(Key::GamepadFaceRight);
    Frame();  // the closed list hands the focus back
  }
  // Drags a slider with the pad: accept, steps to the right, accept again.
  void Slide(ImGuiID id, int steps, const std::function<void()>& each = nullptr) {
    // The first accept takes hold of the slider and the last lets go. The callback runs after each
    // step while the slider is still held, so it can see values that are not yet final.
    Press(id);
    for (int i = 0; i < steps; ++i) {
      Tap(Key::GamepadDpadRight);
      if (each) each();
    }
    Tap(Key::GamepadFaceRight);
  }
  // The number a slider shows, as its text field opens with it (the pad's
  // input button); the field is closed again unchanged.
  std::string Shows(ImGuiID slider) {
    FocusOn(slider, Page());
    Tap(Key::GamepadFaceUp);
    // ImGui returns this state only if the field being edited belongs to the slider, and null
    // otherwise. A slider whose field did not open therefore gives an empty string, which fails
    // the caller's comparison rather than crashing. InitialTextA is the text as the field opened.
    const ImGuiInputTextState* field = ImGui::GetInputTextState(slider);
    std::string text = field && field->InitialTextA.Data ? field->InitialTextA.Data : "";
    Tap(Key::GamepadFaceRight);
    return text;
  }
  // Taking the actions empties the queue, so each call reports only what came since the last one.
  // Tests also call it and ignore the result to drop the actions of earlier steps.
  std::vector<int> Kinds() {
    std::vector<int> k;
    for (const OverlayAction& a : o.TakeActions()) k.push_back(a.kind);
    return k;
  }
  MenuSettings Settings() { return o.GetSettings(); }
  DisplayState Display() {
    // The record is guarded by the overlay's mutex, so a copy is made under the lock and the
    // caller reads that.
    std::lock_guard<std::mutex> lock(o.overlay_mutex);
    return o.display_record;
  }
};

using Kinds = std::vector<int>;

// ---------------------------------------------------------------------------
// GAME
// ---------------------------------------------------------------------------

TEST(GamePage, ButtonsQueueTheirActionsAndClose) {
  struct Case {
    const char* button;
    Kinds kinds;
    bool stays_open;
  };
  const Case cases[] = {
      {"Resume", {OverlayAction::MenuClosed}, false},
      {"Quick save", {OverlayAction::QuickSave, OverlayAction::MenuClosed}, false},
      {"Quick load", {OverlayAction::QuickLoad, OverlayAction::MenuClosed}, false},
      {"Restart", {OverlayAction::Restart, OverlayAction::MenuClosed}, false},
      {"Quit to the launcher", {OverlayAction::QuitToLauncher, OverlayAction::MenuClosed}, false},
      {"Quit", {OverlayAction::Quit}, true},
  };
  // Each button gets a fresh menu, because all but Quit close it.
  for (const Case& c : cases) {
    Menu m(kGame);
    m.Press(Menu::Id(c.button));
    // The order counts: the button's own action must be queued before MenuClosed.
    EXPECT_EQ(m.Kinds(), c.kinds) << c.button;
    EXPECT_EQ(m.o.visible.load(), c.stays_open) << c.button;
  }
}

TEST(GamePage, ResumeTakesTheFocusAndOptionalButtonsStayAway) {
  Menu m(kGame);
  EXPECT_EQ(GImGui->NavId, Menu::Id("Resume"));

  // No quick save state offered: the pad passes the two action buttons by,
  // while their combo buttons stay.
  DisplayState d = GameDisplay();
  // One flag governs both quick buttons. Going down from Resume then lands on row 200's combo
  // button and next on 201's, the rows for quick save and quick load.
  d.quick_save_offered = false;
  m.o.SetDisplayState(d);
  m.Frame();
  EXPECT_EQ(m.Down(Menu::Id("Resume")), Menu::Id(200, "###combo"));
  EXPECT_EQ(m.Down(Menu::Id(200, "###combo")), Menu::Id(201, "###combo"));

  // A default view does not offer the way back to the launcher, so that button goes while the
  // plain Quit stays.
  LauncherView view;
  m.o.SetLauncherView(view);  // not started by the launcher
  m.Frame();
  EXPECT_FALSE(m.Shown(Menu::Id("Quit to the launcher")));
  EXPECT_TRUE(m.Shown(Menu::Id("Quit")));
}

TEST(GamePage, ThreeDsModeOffersARestartUntilSetBack) {
  // The mode the game is running in. The restart offer shows while the edited setting differs from
  // it, so turning the setting on brings the offer up and turning it off again removes it.
  qm_3ds_mode_on = false;
  Menu m(kGame);
  const ImGuiID restart = Menu::Id("Restart now##original3ds");
  EXPECT_FALSE(m.Shown(restart));
  m.Press(Menu::Id("##original3ds"));
  EXPECT_TRUE(m.Settings().original_3ds);
  EXPECT_TRUE(m.Kinds().empty());  // not a layout value: published without a notice
  EXPECT_TRUE(m.Shown(restart));
  m.Press(Menu::Id("##original3ds"));
  EXPECT_FALSE(m.Settings().original_3ds);
  EXPECT_FALSE(m.Shown(restart));

  // Switched on a third time so that the offer is there to press. The switch queues nothing, so
  // only the restart and the closing are expected.
  m.Press(Menu::Id("##original3ds"));
  m.Press(restart);
  EXPECT_EQ(m.Kinds(), (Kinds{OverlayAction::Restart, OverlayAction::MenuClosed}));
}

TEST(GamePage, QuickRowsStartAndCancelTheirCombos) {
  ControlsView c;
  c.quick_save_combo_text = "Back + A";
  Menu m(kGame, false, GameDisplay(), MenuSettings{}, c);
  m.Press(Menu::Id(200, "###combo"));
  m.Press(Menu::Id(201, "###combo"));
  std::vector<OverlayAction> a = m.o.TakeActions();
  // Both presses start a capture because the record still says that none is running: the page only
  // asks, and the host answers through SetControls.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].kind, OverlayAction::StartCapture);
  EXPECT_EQ(a[0].value, 200);
  EXPECT_EQ(a[1].value, 201);

  // With row 201 being captured, the same button now cancels instead of starting again.
  c.capture = 201;
  m.o.SetControls(c);
  m.Press(Menu::Id(201, "###combo"));
  EXPECT_EQ(m.Kinds(), Kinds{OverlayAction::CancelCapture});
  EXPECT_TRUE(m.o.visible.load());
}

TEST(GamePage, VolumeIsADisplayEdit) {
  DisplayState d = GameDisplay();
  d.volume = 40;
  Menu m(kGame, false, d);
  m.Slide(Menu::Id("##volume"), 3);
  // Three steps of one from 40 give 43.
  EXPECT_EQ(m.Display().volume, 43);
  Kinds k = m.Kinds();
  // How many times the edit is sent is left open. It must be sent at least once, and nothing else
  // may be queued.
  ASSERT_FALSE(k.empty());
  for (int kind : k) EXPECT_EQ(kind, OverlayAction::ApplyDisplay);
}

TEST(LauncherGamePage, LanguageVolumeFolderAndQuit) {
  // The region is a global of the game, so it is saved and put back at the end. The inner blocks
  // close each menu before the region changes again.
  const int region = native_game_region.load();
  native_game_region = 0;
  {
    Menu m(kGame, true);
    // The position in the list is not the stored language: item 2 stores 5 and item 1 stores 2.
    m.Choose(Menu::Id("##language"), 2, "Espa\xC3\xB1ol");
    EXPECT_EQ(m.Settings().language, 5);
    // The literal is split because the "a" that follows is a hexadecimal digit and would otherwise
    // be read as part of the \xA7 escape.
    m.Choose(Menu::Id("##language"), 1, "Fran\xC3\xA7"
                                        "ais");
    EXPECT_EQ(m.Settings().language, 2);
    m.Press(Menu::Id("Open the user folder"));
    m.Press(Menu::Id("Quit"));
    // Choosing a language queued nothing, and Quit here is not followed by MenuClosed.
    EXPECT_EQ(m.Kinds(), (Kinds{OverlayAction::OpenUserFolder, OverlayAction::Quit}));
    EXPECT_TRUE(m.o.visible.load());  // the launcher's window stays
    EXPECT_TRUE(m.Shown(Menu::Id("##volume")));
    // The launcher's pages hold no pause-menu rows.
    EXPECT_FALSE(m.Shown(Menu::Id("Resume")));
  }
  {
    native_game_region = 2;  // the Japanese release has one language
    Menu m(kGame, true);
    EXPECT_FALSE(m.Shown(Menu::Id("##language")));
  }
  native_game_region = region;
}

TEST(LauncherGamePage, ChoiceRowsEditTheFrameWithoutARestartOffer) {
  qm_3ds_mode_on = false;
  // The rows are drawn directly, without the overlay's own frame. This state lives across the
  // frames, so an edit made in one is still there in the next.
  QM::MenuFrameState f;
  f.view.is_launcher = true;
  f.label_width = 300;
  Overlay& o = Overlay::Get();
  o.TakeActions();
  ImGuiID three_ds = 0, skip = 0, restart = 0;
  auto frame = [&] {
    qmtest::MenuFrame([&] {
      QM::DrawLauncherChoiceRows(o, f);
      ImGuiWindow* w = ImGui::GetCurrentWindow();
      // The IDs depend on the window the rows are drawn in, so they are read inside the frame. The
      // first frame below exists to fill them in before any focus is set.
      three_ds = w->GetID("##original3ds");
      skip = w->GetID("##skiplauncher");
      restart = w->GetID("Restart now##original3ds");
    });
  };
  frame();
  for (ImGuiID id : {three_ds, skip}) {
    Menu::Focus(id, ImGui::FindWindowByName("test"));
    // There is no Menu here to queue pad keys, so ImGui's activate input is set by hand: one frame
    // with it held, one with it released.
    ImGui::GetIO().NavInputs[ImGuiNavInput_Activate] = 1;
    frame();
    ImGui::GetIO().NavInputs[ImGuiNavInput_Activate] = 0;
    frame();
  }
  EXPECT_TRUE(f.settings.original_3ds);
  EXPECT_TRUE(f.settings.skip_launcher);
  EXPECT_TRUE(f.settings_changed);
  // The setting is now on while the running mode is off, which on the pause menu's page brings up
  // the offer. In the launcher the focused ID must stay undrawn.
  Menu::Focus(restart, ImGui::FindWindowByName("test"));
  frame();
  EXPECT_FALSE(GImGui->NavIdIsAlive);
  EXPECT_TRUE(o.TakeActions().empty());
}

// ---------------------------------------------------------------------------
// DISPLAY, HUD, CHEATS
// ---------------------------------------------------------------------------

TEST(SettingsPages, EverySwitchEditsItsOwnField) {
  struct Case {
    int tab;
    const char* id;
    // Exactly one of the two member pointers is set in each case, and it names the record in which
    // the switch's field lives.
    bool MenuSettings::*setting;  // or
    bool DisplayState::*display;
    bool inverted;
  };
  const Case cases[] = {
      {kDisplay, "##fullscreen", nullptr, &DisplayState::fullscreen, false},
      {kDisplay, "##aspect43", &MenuSettings::aspect_4_3, nullptr, false},
      {kDisplay, "##fxaa", &MenuSettings::fxaa, nullptr, false},
      {kDisplay, "##smoothpacks", &MenuSettings::smooth_packs, nullptr, false},
      {kDisplay, "##vsync", nullptr, &DisplayState::vsync, false},
      {kDisplay, "##fps", &MenuSettings::show_fps, nullptr, false},
      {kDisplay, "##powersaving", nullptr, &DisplayState::power_saving, false},
      {kDisplay, "##only3ds", &MenuSettings::wide_culling, nullptr, true},
      {kHud, "##hud169", &MenuSettings::hud_within_16_9, nullptr, false},
      {kCheats, "##lives", &MenuSettings::infinite_lives, nullptr, false},
      {kCheats, "##stoptimer", &MenuSettings::stop_timer, nullptr, false},
  };
  for (const Case& c : cases) {
    Menu m(c.tab);
    // The starting value is read rather than assumed, so the test holds for switches that are on
    // by default as well as off.
    const bool before = c.setting ? m.Settings().*c.setting : m.Display().*c.display;
    m.Press(Menu::Id(c.id));
    const bool after = c.setting ? m.Settings().*c.setting : m.Display().*c.display;
    EXPECT_NE(before, after) << c.id;
    if (c.inverted) {
      EXPECT_TRUE(before) << c.id;  // the switch shows the field's negation
    }
    // A display value goes to the host; the view's shape is a layout value,
    // which the game hears of; the rest are published quietly.
    const Kinds want = c.display ? Kinds{OverlayAction::ApplyDisplay}
                       : c.setting == &MenuSettings::aspect_4_3 ? Kinds{OverlayAction::SettingsEdited}
                                                                 : Kinds{};
    EXPECT_EQ(m.Kinds(), want) << c.id;
  }
}

TEST(SettingsPages, FirstRowTakesTheFocus) {
  struct Case {
    int tab;
    const char* id;
  };
  for (const Case& c : {Case{kHud, "##hud169"}, Case{kCheats, "##lives"},
                        Case{kDisplay, "##preset"}}) {
    Menu m(c.tab);
    EXPECT_EQ(GImGui->NavId, Menu::Id(c.id)) << c.id;
  }
  // On a Steam Deck its one-press button stands above the preset list and takes the first focus
  // instead.
  DisplayState deck = GameDisplay();
  deck.steam_deck = true;
  Menu m(kDisplay, false, deck);
  EXPECT_EQ(GImGui->NavId, Menu::Id("Steam Deck: 3x resolution, 60 FPS, V-Sync"));
}

TEST(DisplayPage, WidescreenAndItsWiderShapesGoTogether) {
  Menu m(kDisplay);
  m.Press(Menu::Id("##widescreen"));  // off: the wider shapes go with it
  MenuSettings s = m.Settings();
  EXPECT_FALSE(s.widescreen);
  EXPECT_FALSE(s.ultrawide);
  EXPECT_FALSE(s.fill_16_10);
  EXPECT_EQ(m.Kinds(), Kinds{OverlayAction::SettingsEdited});
  // From all three off, choosing a wider shape must turn widescreen back on with it.
  m.Press(Menu::Id("##ultrawide"));
  s = m.Settings();
  EXPECT_TRUE(s.ultrawide && s.widescreen);
  EXPECT_FALSE(s.fill_16_10);
  // Widescreen goes off first, so that the 16:10 switch also has to bring it back and not merely
  // swap with ultrawide.
  m.Press(Menu::Id("##widescreen"));
  m.Press(Menu::Id("##fill1610"));
  s = m.Settings();
  EXPECT_TRUE(s.fill_16_10 && s.widescreen);
  EXPECT_FALSE(s.ultrawide);

  // 4:3 holds the three still: the pad goes from Fullscreen straight to 4:3.
  m.Press(Menu::Id("##aspect43"));
  EXPECT_EQ(m.Down(Menu::Id("##fullscreen")), Menu::Id("##aspect43"));
}

TEST(DisplayPage, ThreeDsModeHoldsTheViewRows) {
  qm_3ds_mode_on = true;
  {
    // Unlike in the test above, 4:3 is held too, so the pad passes it and stops at the stereo
    // list.
    Menu m(kDisplay);
    EXPECT_EQ(m.Down(Menu::Id("##fullscreen")), Menu::Id("##stereo"));
  }
  {
    Menu m(kHud);
    // Every row is held: none takes the focus, and the pad reaches none.
    m.Tap(Key::GamepadDpadDown);
    m.Tap(Key::GamepadDpadDown);
    for (const char* row : {"##hud169", "##panel", "##backdrop"})
      EXPECT_NE(GImGui->NavId, Menu::Id(row)) << row;
  }
  // A global of the game, put back for later tests once both menus are gone.
  qm_3ds_mode_on = false;
}

TEST(DisplayPage, ResolutionItemsFollowTheMaximum) {
  DisplayState d = GameDisplay();
  // The stored resolution, 7, lies above the maximum of 1, as after a move to a smaller display.
  d.max_resolution = 1;
  d.resolution = 7;
  Menu m(kDisplay, false, d);
  m.Press(Menu::Id("##resolution"));
  ImGuiWindow* popup = Menu::Window("##Combo_");
  ASSERT_NE(popup, nullptr);
  int shown = 0;
  // Tries all eleven names under their own index and counts those the popup really drew. With a
  // maximum of 1 only items 0 and 1 may be there.
  for (int i = 0; i < 11; ++i) {
    Menu::Focus(ImHashStr(QM::kResolutionNames[i], 0, ImHashData(&i, sizeof i, popup->ID)), popup);
    m.Frame();
    shown += GImGui->NavIdIsAlive ? 1 : 0;
  }
  EXPECT_EQ(shown, 2);  // "Match window" and "1x (240p)"
  m.Tap(Key::GamepadFaceDown);  // the back button closes the list, not the menu
  m.Frame();
  EXPECT_TRUE(m.o.visible.load());
  // Opening and leaving the list must not write the lowered value back. Only the choice below
  // replaces the 7.
  EXPECT_EQ(m.Display().resolution, 7);  // shown as 1x until chosen
  m.Choose(Menu::Id("##resolution"), 1, "1x (240p)");
  EXPECT_EQ(m.Display().resolution, 1);
}

TEST(DisplayPage, ChoiceListsStoreTheirValues) {
  Menu m(kDisplay);
  // The items store values rather than positions: item 3 stores 8 samples, item 2 of the pack
  // sizes stores 4, and item 4 of the frame rates stores 144.
  m.Choose(Menu::Id("##aniso"), 3, "8x");
  EXPECT_EQ(m.Display().aniso, 8);
  m.Choose(Menu::Id("##upscaling"), 1, "Linear (lighter)");
  EXPECT_FALSE(m.Display().filter_fsr);
  m.Choose(Menu::Id("##packsize"), 2, "Quarter (a sixteenth)");
  EXPECT_EQ(m.Display().texture_detail, 4);
  m.Choose(Menu::Id("##stereo"), 2, "Side by side (full width)");
  EXPECT_EQ(m.Settings().stereo, 2);
  EXPECT_TRUE(m.Shown(Menu::Id("##stereodepth")));
  // Drops the actions of the choices above, so that the check below sees only what the frame rate
  // queued.
  m.Kinds();
  m.Choose(Menu::Id("##framerate"), 4, "144 FPS");
  EXPECT_EQ(m.Settings().frame_rate, 144);
  EXPECT_EQ(m.Kinds(), Kinds{OverlayAction::ApplyFrameRate});
}

TEST(DisplayPage, StereoNeedsVulkan) {
  DisplayState d = GameDisplay();
  // Any stereo mode but off would show the depth and swap rows, so stereo is set to 1 to make
  // their absence the renderer's doing.
  d.renderer_in_use = 2;
  MenuSettings s;
  s.stereo = 1;
  Menu m(kDisplay, false, d, s);
  EXPECT_FALSE(m.Shown(Menu::Id("##stereodepth")));
  EXPECT_FALSE(m.Shown(Menu::Id("##stereoswap")));
  EXPECT_EQ(m.Down(Menu::Id("##aspect43")), Menu::Id("##fxaa"));  // the list is held
}

TEST(DisplayPage, HdrRowsOnlyWithHdrOutput) {
  MenuSettings s;
  // HDR is wanted in the settings, yet with hdr_mode 0 the display gives no HDR output, and that
  // alone must hide the rows.
  s.hdr = true;
  {
    Menu m(kDisplay, false, GameDisplay(), s);  // hdr_mode 0
    EXPECT_FALSE(m.Shown(Menu::Id("##hdr")));
    EXPECT_FALSE(m.Shown(Menu::Id("##hdrpeak")));
  }
  DisplayState d = GameDisplay();
  d.hdr_mode = 2;
  d.hdr_peak_nits = 1000;
  d.sdr_white_nits = 200;
  Menu m(kDisplay, false, d, s);
  EXPECT_TRUE(m.Shown(Menu::Id("##hdrpeak")));
  const ImGuiID reset = Menu::Id("Reset HDR to the defaults");
  // Both levels are still 0, meaning the display's own, so there is nothing to reset.
  EXPECT_FALSE(m.Shown(reset));
  // The slider starts from the display's own peak.
  m.Slide(Menu::Id("##hdrpeak"), 1);
  EXPECT_GT(m.Settings().hdr_peak, 1000.0f);
  // Moving the peak must not write the paper level too: at 0 it keeps following the display.
  EXPECT_EQ(m.Settings().hdr_paper, 0.0f);
  m.Press(reset);
  // The reset stores 0 rather than the display's 1000, so a later change of display is still
  // followed.
  EXPECT_EQ(m.Settings().hdr_peak, 0.0f);
  EXPECT_EQ(m.Settings().hdr_paper, 0.0f);
  EXPECT_FALSE(m.Shown(reset));
  m.Press(Menu::Id("##hdr"));
  EXPECT_FALSE(m.Settings().hdr);
  EXPECT_FALSE(m.Shown(Menu::Id("##hdrpaper")));
}

// Levels set by hand beyond the sliders show at their top ends: a step down
// from there lands just below the top.
TEST(DisplayPage, HdrLevelsBeyondTheSlidersShowAtTheTop) {
  MenuSettings s;
  s.hdr = true;
  s.hdr_peak = 1e30f;
  s.hdr_paper = 3e38f;
  DisplayState d = GameDisplay();
  d.hdr_mode = 2;
  d.hdr_peak_nits = 1000;
  d.sdr_white_nits = 200;
  Menu m(kDisplay, false, d, s);
  EXPECT_TRUE(m.Shown(Menu::Id("Reset HDR to the defaults")));
  for (const char* slider : {"##hdrpeak", "##hdrpaper"}) {
    // Done by hand because Slide only steps to the right. The last accept lets go of the slider.
    m.Press(Menu::Id(slider));
    m.Tap(Key::GamepadDpadLeft);
    m.Tap(Key::GamepadFaceRight);
  }
  EXPECT_GT(m.Settings().hdr_peak, 3500.0f);
  EXPECT_LT(m.Settings().hdr_peak, 4000.0f);
  EXPECT_GT(m.Settings().hdr_paper, 400.0f);
  EXPECT_LT(m.Settings().hdr_paper, 500.0f);
}

// The sliders show the levels the picture is given: a level set by hand near
// 0 at the dimmest white a display is made for, one past HDR10 at its top,
// and a step from either lands within the slider.
TEST(DisplayPage, HdrSlidersShowTheLevelsInForce) {
  struct Case {
    float peak, paper;
    const char *shown_peak, *shown_paper;
  };
  // Zero and a negative level give the display's own: paper 0 and -1 both show 200. Values within
  // range show as they are, 50 is raised to 80, and 1e30 is lowered to 10000.
  const Case cases[] = {
      {0, 0, "1000", "200"},  // the display's
      {600, 150, "600", "150"}, {1e-36f, 1e-36f, "80", "80"},
      {50, -1, "80", "200"},    {1e30f, 3e38f, "10000", "10000"},
  };
  DisplayState d = GameDisplay();
  d.hdr_mode = 2;
  d.hdr_peak_nits = 1000;
  d.sdr_white_nits = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "peak " << c.peak << ", paper " << c.paper);
    MenuSettings s;
    s.hdr = true;
    s.hdr_peak = c.peak;
    s.hdr_paper = c.paper;
    Menu m(kDisplay, false, d, s);
    EXPECT_EQ(m.Shows(Menu::Id("##hdrpeak")), c.shown_peak);
    EXPECT_EQ(m.Shows(Menu::Id("##hdrpaper")), c.shown_paper);
    EXPECT_EQ(m.Settings().hdr_peak, c.peak) << "shown, not written";
    EXPECT_EQ(m.Settings().hdr_paper, c.paper);
  }
  MenuSettings s;
  s.hdr = true;
  s.hdr_peak = s.hdr_paper = 1e-36f;
  Menu m(kDisplay, false, d, s);
  m.Slide(Menu::Id("##hdrpeak"), 1);
  m.Slide(Menu::Id("##hdrpaper"), 1);
  // Both sliders showed 80, but a step takes the peak into its own range, between 400 and 500,
  // while the paper level only moves a little above 80.
  EXPECT_GT(m.Settings().hdr_peak, 400.0f);
  EXPECT_LT(m.Settings().hdr_peak, 500.0f);
  EXPECT_GT(m.Settings().hdr_paper, 80.0f);
  EXPECT_LT(m.Settings().hdr_paper, 100.0f);
}

TEST(DisplayPage, RestartOffersInTheGameOnly) {
  {
    Menu m(kDisplay);
    const ImGuiID offer = Menu::Id("Restart now##renderer");
    EXPECT_FALSE(m.Shown(offer));
    // renderer_in_use is already 1 here, and the offer must come all the same. Going back to
    // Automatic takes it away.
    m.Choose(Menu::Id("##renderer"), 1, "Vulkan");
    EXPECT_EQ(m.Display().renderer, 1);
    EXPECT_TRUE(m.Shown(offer));
    m.Choose(Menu::Id("##renderer"), 0, "Automatic");
    EXPECT_FALSE(m.Shown(offer));

    m.Choose(Menu::Id("##packsize"), 1, "Half (a quarter of the memory)");
    // Drops the actions of the choices so far, leaving only those of the restart button.
    m.Kinds();
    m.Press(Menu::Id("Restart now##packsize"));
    EXPECT_EQ(m.Kinds(), (Kinds{OverlayAction::Restart, OverlayAction::MenuClosed}));
  }
  // The launcher stores the choice just the same but offers no restart.
  Menu m(kDisplay, true);
  m.Choose(Menu::Id("##renderer"), 2, "OpenGL");
  EXPECT_EQ(m.Display().renderer, 2);
  EXPECT_FALSE(m.Shown(Menu::Id("Restart now##renderer")));
}

TEST(DisplayPage, SteamDeckRowSetsItsThreeValues) {
  DisplayState d = GameDisplay();
  // All three values start out different from the button's: resolution 5, V-Sync off and 120 FPS.
  d.steam_deck = true;
  d.vsync = false;
  MenuSettings s;
  s.frame_rate = 120;
  Menu m(kDisplay, false, d, s);
  m.Press(Menu::Id("Steam Deck: 3x resolution, 60 FPS, V-Sync"));
  EXPECT_EQ(m.Display().resolution, 3);
  EXPECT_TRUE(m.Display().vsync);
  EXPECT_EQ(m.Settings().frame_rate, 60);
  // Resolution and V-Sync travel together in one ApplyDisplay, after the frame rate's own action.
  EXPECT_EQ(m.Kinds(), (Kinds{OverlayAction::ApplyFrameRate, OverlayAction::ApplyDisplay}));
  m.Press(Menu::Id("Steam Deck: 3x resolution, 60 FPS, V-Sync"));
  EXPECT_TRUE(m.Kinds().empty());  // in force already
}

TEST(DisplayPage, ColourRowsComeBackToTheGamesOwn) {
  Menu m(kDisplay);
  const ImGuiID reset = Menu::Id("Colors as the game draws them");
  EXPECT_FALSE(m.Shown(reset));
  m.Slide(Menu::Id("##contrast"), 2);
  // Two steps of 0.01 from 1.0, compared loosely because they are summed in floating point. The
  // reset writes 1.0 outright, so that check is exact.
  EXPECT_FLOAT_EQ(m.Settings().contrast, 1.02f);
  m.Press(reset);
  EXPECT_EQ(m.Settings().contrast, 1.0f);
  EXPECT_FALSE(m.Shown(reset));
}

// ---------------------------------------------------------------------------
// CONTROLS
// ---------------------------------------------------------------------------

ControlsView Controls() {
  ControlsView c;
  c.has_controller = true;
  c.camera_row_offered = c.menu_layout_row_offered = c.stick_rows_offered = true;
  // The first number is the row's ID, used under PushID and sent as the value of a capture. IDs
  // are not positions: 100 is the third field of none of the rows but the ID of the stick row, and
  // 200 and 201 are the quick rows.
  c.rows = {{0, "A (jump)", "Key F"}, {100, "Circle Pad", "Gamepad left stick"},
            {200, "Quick save", "Key F5"}, {201, "Quick load", "Key F8"}};
  return c;
}

TEST(ControlsPage, ButtonsAndSwitchesQueueTheirActions) {
  Menu m(kControls, false, GameDisplay(), MenuSettings{}, Controls());
  EXPECT_EQ(GImGui->NavId, Menu::Id("Gamepad layout"));
  m.Press(Menu::Id("Gamepad layout"));
  m.Press(Menu::Id("Keyboard layout"));
  m.Press(Menu::Id("Camera on the right stick (the D-pad moves Vellik); on by default"));
  m.Press(Menu::Id("Nintendo menu layout (the game's A confirms, as bound below)"));
  m.Press(Menu::Id(0, "###bind"));
  m.Press(Menu::Id(201, "###bind"));
  std::vector<OverlayAction> a = m.o.TakeActions();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].kind, OverlayAction::ResetPadBindings);
  EXPECT_EQ(a[1].kind, OverlayAction::ResetKeyBindings);
  EXPECT_EQ(a[2].kind, OverlayAction::SetCameraOnRightStick);
  // The record says off, so the switch asks for 1, the state it would change to.
  EXPECT_EQ(a[2].value, 1);
  EXPECT_EQ(a[3].kind, OverlayAction::SetNintendoLayout);
  EXPECT_EQ(a[3].value, 1);
  EXPECT_EQ(a[4].kind, OverlayAction::StartCapture);
  EXPECT_EQ(a[4].value, 0);
  EXPECT_EQ(a[5].value, 201);
  // The page changes nothing itself: the host's record still says off.
  EXPECT_FALSE(m.o.controls_view.right_stick_dpad);

  ControlsView c = Controls();
  // Row 0 is a real row, so a capture of 0 means that one is running. None is written as -1.
  c.capture = 0;
  m.o.SetControls(c);
  m.Press(Menu::Id(0, "###bind"));
  EXPECT_EQ(m.Kinds(), Kinds{OverlayAction::CancelCapture});
}

TEST(ControlsPage, WithoutAGamepadTheKeyboardLayoutTakesTheFocus) {
  ControlsView c = Controls();
  c.has_controller = false;
  Menu m(kControls, false, GameDisplay(), MenuSettings{}, c);
  EXPECT_EQ(GImGui->NavId, Menu::Id("Keyboard layout"));
}

TEST(ControlsPage, SlidersShowEveryStepAndSendOneValueOnRelease) {
  Menu m(kControls, false, GameDisplay(), MenuSettings{}, Controls());
  std::vector<int> seen;
  // The callback reads the view under the lock after each step. From a start of 50 the three steps
  // must be visible at once, though the host gets a single action, with 53, on release.
  m.Slide(Menu::Id("##triggerpress"), 3, [&] {
    std::lock_guard<std::mutex> lock(m.o.overlay_mutex);
    seen.push_back(m.o.controls_view.trigger_press);
  });
  EXPECT_EQ(seen, (std::vector<int>{51, 52, 53}));
  std::vector<OverlayAction> a = m.o.TakeActions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, OverlayAction::SetTriggerPress);
  EXPECT_EQ(a[0].value, 53);

  m.Slide(Menu::Id("##stickdead"), 1);
  a = m.o.TakeActions();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, OverlayAction::SetStickDeadZone);
  EXPECT_EQ(a[0].value, 6);
}

TEST(ControlsPage, AnotherProfileHasNoQuickRows) {
  ControlsView c = Controls();
  // The quick rows are still in the record here; it is the page that leaves them out for this
  // profile.
  c.profile = "arcade";
  Menu m(kControls, false, GameDisplay(), MenuSettings{}, c);
  EXPECT_TRUE(m.Shown(Menu::Id(0, "###bind")));
  EXPECT_FALSE(m.Shown(Menu::Id(200, "###bind")));
  const std::vector<std::string> lines = QM::ControlsReferenceLines(c);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Settings: F1 or Back + Start        Fullscreen: F11");
}

TEST(ControlsPage, CaptureTexts) {
  // No Menu is made in this test, so the fake clock is installed here and taken out again at the
  // end. The time of 5000 is what the deadlines below are measured from.
  g_time = 5000;
  QM::menu_clock = FakeTime;
  ControlsView c = Controls();
  c.quick_load_combo_text = "L + R";
  struct Case {
    int32_t capture;
    double deadline;
    int row;  // index into c.rows
    const char* text;
  };
  // The countdown rounds up: 5002.2 leaves 2.2 seconds and shows 3. A deadline of 4999 is a second
  // past and shows 0, not a negative number.
  const Case cases[] = {
      {-1, 0, 0, "Key F"},
      {0, 0, 0, "Press a button, trigger or key...   (Esc cancels)"},
      {100, 0, 1, "Move a stick...   (Esc cancels)"},
      {200, 5002.2, 2, "Hold two gamepad buttons or more: 3   (Esc cancels)"},
      // Past the deadline but not yet ended by the host.
      {200, 4999, 2, "Hold two gamepad buttons or more: 0   (Esc cancels)"},
  };
  for (const Case& k : cases) {
    c.capture = k.capture;
    c.combo_deadline = k.deadline;
    EXPECT_EQ(QM::BindingButtonText(c, c.rows[size_t(k.row)]), k.text) << k.capture;
  }
  c.capture = -1;
  EXPECT_EQ(QM::QuickComboText(c, 0), "Set a gamepad combo");
  EXPECT_EQ(QM::QuickComboText(c, 1), "Gamepad L + R");
  // Only the row being captured shows the countdown. The other keeps its combo's text.
  c.capture = 200;
  c.combo_deadline = 4990;
  EXPECT_EQ(QM::QuickComboText(c, 0), "Hold the buttons: 0");
  EXPECT_EQ(QM::QuickComboText(c, 1), "Gamepad L + R");
  QM::menu_clock = QM::MenuNow;
}

TEST(ControlsPage, ReferenceLinesFollowTheButtonStyle) {
  // The button style is a global of the game, so it is saved and put back at the end.
  const int32_t style = qm_button_style.load();
  ControlsView c = Controls();
  c.right_stick_dpad = true;
  qm_button_style = QM_BUTTONS_UNKNOWN;
  EXPECT_EQ(QM::ControlsReferenceLines(c).size(), 4u);
  qm_button_style = QM_BUTTONS_KEYBOARD;
  EXPECT_EQ(QM::ControlsReferenceLines(c).back(),
            "Camera: the D-pad's Left and Right keys, or drag with the right mouse button");
  qm_button_style = QM_BUTTONS_XBOX;
  std::vector<std::string> lines = QM::ControlsReferenceLines(c);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[4].find("(the rows above are for play)"), std::string::npos);
  EXPECT_EQ(lines[5], "Camera: the right stick        The D-pad moves Vellik, as the left stick");
  // With confirm on the right button the note about the rows above is not needed, and without the
  // camera on the right stick its line goes too, which leaves five.
  c.menu_confirm_right = true;
  c.right_stick_dpad = false;
  lines = QM::ControlsReferenceLines(c);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].find("(the rows above"), std::string::npos);
  qm_button_style = style;
}

// ---------------------------------------------------------------------------
// Start banner
// ---------------------------------------------------------------------------

// The banner's box is the first shape on the foreground list: its alpha.
int BannerAlpha() {
  ImDrawList* list = ImGui::GetForegroundDrawList();
  // An empty list gives -1, which tells no banner at all from one that has faded to 0.
  if (list->VtxBuffer.Size == 0) return -1;
  return int((list->VtxBuffer[0].col >> IM_COL32_A_SHIFT) & 0xFF);
}

TEST(StartBanner, SevenSecondsThenATwoSecondFade) {
  Menu m(kGame);
  m.o.SetVisible(false);  // the banner shows with the menu open or closed
  m.Frame();
  m.o.TakeActions();
  g_time = 2000;
  m.o.banner_start = 2000;
  struct Step {
    double at;
    int alpha;
  };
  for (const Step& s : {Step{2000.5, 200}, Step{2006.9, 200}, Step{2008.0, 100}}) {
    // Frame adds a sixtieth of a second, so it is taken off first to build the frame at the exact
    // moment. The fade starts at 2007 and lasts two seconds, so 2008 is halfway and the alpha of
    // 200 has fallen to 100.
    g_time = s.at - 1.0 / 60;
    m.Frame();
    EXPECT_EQ(BannerAlpha(), s.alpha) << s.at;
  }
  m.o.SetVisible(true);
  m.Frame();
  EXPECT_GT(BannerAlpha(), 0);  // beside the menu, still fading
  g_time = 2009.2;
  m.Frame();
  // The banner ends at 2009. The first frame after that sets its start to -1, the mark for no
  // banner.
  EXPECT_EQ(m.o.banner_start.load(), -1.0);
  // The clock goes back into the banner's seven seconds to show that the mark, not the time, keeps
  // it away.
  g_time = 2000;  // gone for good
  m.Frame();
  EXPECT_EQ(m.o.banner_start.load(), -1.0);
}

TEST(StartBanner, NeverInTheLauncher) {
  Menu m(kGame, true);
  m.o.banner_start = g_time;
  m.Frame();
  EXPECT_EQ(BannerAlpha(), -1);
  // Menu's destructor does not touch the banner, so its start is cleared here before later frames
  // leave the launcher.
  m.o.banner_start = -1;
}

}  // namespace
