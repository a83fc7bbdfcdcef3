/*
 * Hands built SDL events to RouteOverlayInput and checks the answer, 1 when the event is kept and
 * 0 when it goes on, along with the events left in the overlay's queue. TakeInputEvents empties
 * that queue, so a check sees only what came since the last call. The overlay object outlives a
 * test, which is why the fixture clears it before and after. A running key or combo capture is
 * served ahead of the menu. The last tests cover toggling, the game view rectangle and the display
 * records.
 */
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "overlay_test_util.h"
#include "video/video.h"

namespace {

namespace Key = QM::OverlayKey;
using QM::OverlayInputEvent;

SDL_Event KeyEvent(Uint32 type, SDL_Keycode sym, Uint16 mod = 0, bool repeat = false) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.sym = sym;
  e.key.keysym.mod = mod;
  e.key.repeat = repeat ? 1 : 0;
  return e;
}
SDL_Event PadButton(Uint32 type, int button) {
  SDL_Event e{};
  e.type = type;
  e.cbutton.button = Uint8(button);
  return e;
}
SDL_Event Axis(int axis, int value) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERAXISMOTION;
  e.caxis.axis = Uint8(axis);
  e.caxis.value = Sint16(value);
  return e;
}
SDL_Event Motion(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = x;
  e.motion.y = y;
  return e;
}
// Buttons carry SDL's numbers, 1 left, 2 middle and 3 right; the queue numbers middle 2 and right
// 1.
SDL_Event Click(Uint32 type, int button, int x, int y) {
  SDL_Event e{};
  e.type = type;
  e.button.button = Uint8(button);
  e.button.x = x;
  e.button.y = y;
  return e;
}
// Fills in preciseY alone, since a half notch such as -0.5 has no place in the integer field.
SDL_Event Wheel(float y) {
  SDL_Event e{};
  e.type = SDL_MOUSEWHEEL;
  e.wheel.preciseY = y;
  return e;
}
SDL_Event Text(const char* t) {
  SDL_Event e{};
  e.type = SDL_TEXTINPUT;
  snprintf(e.text.text, sizeof e.text.text, "%s", t);
  return e;
}

// Starts each test with a closed menu, no back end and empty queues; tests open the menu by
// storing to visible directly.
class Routing : public overlaytest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    o.TakeInputEvents();
    o.TakeActions();
    o.visible.store(false);
    o.backend_ready = false;
  }
  void TearDown() override {
    // Undone before the base class tears down; the Overlay object lives on, so a queue left full
    // would show up in the next test.
    o.visible.store(false);
    o.backend_ready = false;
    o.TakeInputEvents();
    o.TakeActions();
    HostFixture::TearDown();
  }
  int Route(const SDL_Event& e) { return RouteOverlayInput(&e, 2.0f, 1.5f); }
  QM::Overlay& o = QM::Overlay::Get();
};

TEST_F(Routing, AClosedMenuPassesEverythingOnButFollowsThePointer) {
  const SDL_Event events[] = {KeyEvent(SDL_KEYDOWN, SDLK_a),
                              KeyEvent(SDL_KEYUP, SDLK_a),
                              PadButton(SDL_CONTROLLERBUTTONDOWN, 0),
                              Axis(0, 30000),
                              Click(SDL_MOUSEBUTTONDOWN, 1, 5, 5),
                              Wheel(1.0f),
                              Text("x")};
  for (const SDL_Event& e : events) EXPECT_EQ(Route(e), 0) << std::hex << e.type;
  EXPECT_TRUE(o.TakeInputEvents().empty());

  // The answer stays 0 although the position is queued. Only (30, 40) is left, scaled by Route's
  // factors to 30 x 2 = 60 and 40 x 1.5 = 60.
  EXPECT_EQ(Route(Motion(10, 20)), 0);
  EXPECT_EQ(Route(Motion(30, 40)), 0);
  std::vector<OverlayInputEvent> q = o.TakeInputEvents();
  ASSERT_EQ(q.size(), 1u) << "a run of positions keeps the latest";
  EXPECT_EQ(q[0].type, OverlayInputEvent::MousePos);
  EXPECT_EQ(q[0].x, 60.0f);
  EXPECT_EQ(q[0].y, 60.0f);
}

TEST_F(Routing, KeysGoToTheOpenMenuWithTheModifierState) {
  o.visible.store(true);
  EXPECT_EQ(Route(KeyEvent(SDL_KEYDOWN, SDLK_f, KMOD_RSHIFT | KMOD_LCTRL)), 1);
  EXPECT_EQ(Route(KeyEvent(SDL_KEYDOWN, SDLK_f, 0, true)), 1) << "a repeat is swallowed";
  EXPECT_EQ(Route(KeyEvent(SDL_KEYUP, SDLK_F12, KMOD_LALT)), 1);
  EXPECT_EQ(Route(KeyEvent(SDL_KEYDOWN, SDLK_LGUI)), 1);
  std::vector<OverlayInputEvent> q = o.TakeInputEvents();
  // A key event that isn't a repeat queues Ctrl, Shift and Alt first, released ones too, and then
  // the key itself. That is 4 entries for F, none for the repeat, 4 for F12 and 3 for the unmapped
  // Super key: 11 in all. Left and right modifiers count alike.
  struct Want {
    int32_t code;
    bool down;
  } want[] = {{Key::ModCtrl, true},   {Key::ModShift, true}, {Key::ModAlt, false},
              {Key::A + 5, true},     {Key::ModCtrl, false}, {Key::ModShift, false},
              {Key::ModAlt, true},    {Key::F1 + 11, false}, {Key::ModCtrl, false},
              {Key::ModShift, false}, {Key::ModAlt, false}};  // the Super key maps to nothing
  ASSERT_EQ(q.size(), std::size(want));
  for (size_t i = 0; i < q.size(); ++i) {
    EXPECT_EQ(q[i].type, OverlayInputEvent::Key) << i;
    EXPECT_EQ(q[i].code, want[i].code) << i;
    EXPECT_EQ(q[i].down, want[i].down) << i;
  }
}

TEST_F(Routing, KeyMapTable) {
  const struct {
    SDL_Keycode sym;
    int32_t key;
  } cases[] = {{SDLK_BACKSPACE, Key::Backspace},
               {SDLK_RETURN, Key::Enter},
               {SDLK_ESCAPE, Key::Escape},
               {SDLK_DELETE, Key::Delete},
               {SDLK_0, Key::Key0},
               {SDLK_9, Key::Key0 + 9},
               {SDLK_z, Key::A + 25},
               {SDLK_PAGEDOWN, Key::PageDown},
               {SDLK_LEFT, Key::LeftArrow},
               {SDLK_KP_ENTER, Key::KeypadEnter},
               {SDLK_RALT, Key::RightAlt},
               {SDLK_F13, Key::None},
               {SDLK_KP_1, Key::None}};
  o.visible.store(true);
  for (const auto& c : cases) {
    Route(KeyEvent(SDL_KEYDOWN, c.sym));
    std::vector<OverlayInputEvent> q = o.TakeInputEvents();
    // Three modifier entries come first, so a mapped key makes four and sits at index 3; an
    // unmapped one leaves just the three.
    ASSERT_EQ(q.size(), c.key == Key::None ? 3u : 4u) << c.sym;
    if (c.key != Key::None) {
      EXPECT_EQ(q[3].code, c.key) << c.sym;
    }
  }
}

TEST_F(Routing, MouseTextAndWheel) {
  o.visible.store(true);
  EXPECT_EQ(Route(Motion(1, 2)), 1);
  EXPECT_EQ(Route(Click(SDL_MOUSEBUTTONDOWN, 2, 4, 6)), 1);
  EXPECT_EQ(Route(Click(SDL_MOUSEBUTTONUP, 3, 4, 6)), 1);
  EXPECT_EQ(Route(Click(SDL_MOUSEBUTTONDOWN, 5, 8, 8)), 1) << "other buttons stay the menu's";
  EXPECT_EQ(Route(Wheel(-0.5f)), 1);
  EXPECT_EQ(Route(Text("\xC3\xA9")), 1);
  SDL_Event other{};
  other.type = SDL_WINDOWEVENT;
  EXPECT_EQ(Route(other), 0);
  std::vector<OverlayInputEvent> q = o.TakeInputEvents();
  // Six kept events give seven entries: each click queues its position first, and the first
  // click's merges with the motion before it. Later positions stay separate because a button entry
  // lies between. Button 5 adds only its position.
  ASSERT_EQ(q.size(), 7u);
  EXPECT_EQ(q[0].type, OverlayInputEvent::MousePos);
  EXPECT_EQ(q[0].x, 8.0f);  // the click's position replaced the motion's
  EXPECT_EQ(q[0].y, 9.0f);
  EXPECT_EQ(q[1].type, OverlayInputEvent::MouseButton);
  EXPECT_EQ(q[1].code, 2);  // middle
  EXPECT_TRUE(q[1].down);
  EXPECT_EQ(q[2].type, OverlayInputEvent::MousePos);
  EXPECT_EQ(q[3].code, 1);  // right
  EXPECT_FALSE(q[3].down);
  EXPECT_EQ(q[4].type, OverlayInputEvent::MousePos);
  EXPECT_EQ(q[4].x, 16.0f);
  EXPECT_EQ(q[5].type, OverlayInputEvent::MouseWheel);
  EXPECT_EQ(q[5].y, -0.5f);
  EXPECT_EQ(q[6].type, OverlayInputEvent::Char);
  EXPECT_EQ(q[6].code, 0xE9);
}

TEST_F(Routing, StickAndTriggerAxesBecomeAnalogKeys) {
  o.visible.store(true);
  // A stick axis reports both directions, so the one left behind is released: at -16384 left gets
  // 16384 / 32767 = 0.5 and right gets 0. 3000, about 0.09 of full travel, counts as rest on a
  // stick. A trigger keeps its analog value while not down: 10000 gives 0.31 with down false,
  // 20000 gives 0.61 with down true. Axis 6 is kept but queues nothing.
  struct Case {
    int axis, value;
    std::vector<OverlayInputEvent> events;
  } cases[] = {
      {SDL_CONTROLLER_AXIS_LEFTX,
       -16384,
       {{1, Key::GamepadLStickLeft, true, 16384 / 32767.0f, 0},
        {1, Key::GamepadLStickRight, false, 0, 0}}},
      {SDL_CONTROLLER_AXIS_RIGHTY,
       32767,
       {{1, Key::GamepadRStickUp, false, 0, 0}, {1, Key::GamepadRStickDown, true, 1.0f, 0}}},
      {SDL_CONTROLLER_AXIS_LEFTY,
       3000,
       {{1, Key::GamepadLStickUp, false, 0, 0}, {1, Key::GamepadLStickDown, false, 0, 0}}},
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, 20000, {{1, Key::GamepadL2, true, 20000 / 32767.0f, 0}}},
      {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 10000, {{1, Key::GamepadR2, false, 10000 / 32767.0f, 0}}},
      {6, 20000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.axis);
    EXPECT_EQ(Route(Axis(c.axis, c.value)), 1);
    std::vector<OverlayInputEvent> q = o.TakeInputEvents();
    ASSERT_EQ(q.size(), c.events.size());
    for (size_t i = 0; i < q.size(); ++i) {
      EXPECT_EQ(q[i].type, c.events[i].type);
      EXPECT_EQ(q[i].code, c.events[i].code);
      EXPECT_EQ(q[i].down, c.events[i].down);
      EXPECT_FLOAT_EQ(q[i].x, c.events[i].x);
    }
  }
}

TEST_F(Routing, PadButtonsFollowTheAcceptAndBackButtons) {
  o.visible.store(true);
  // Accept and back are asked for at run time; the menu sees the same two keys, face right and
  // face down, whichever buttons they are.
  const int accept = qm_buttons_accept_index(), back = qm_buttons_back_index();
  const struct {
    int button;
    int32_t key;
  } cases[] = {{accept, Key::GamepadFaceRight},
               {back, Key::GamepadFaceDown},
               {SDL_CONTROLLER_BUTTON_X, Key::GamepadFaceLeft},
               {SDL_CONTROLLER_BUTTON_BACK, Key::GamepadBack},
               {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, Key::GamepadL1},
               {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, Key::GamepadDpadRight},
               {SDL_CONTROLLER_BUTTON_GUIDE, Key::None},
               {15, Key::None}};
  for (const auto& c : cases) {
    EXPECT_EQ(Route(PadButton(SDL_CONTROLLERBUTTONDOWN, c.button)), 1);
    EXPECT_EQ(Route(PadButton(SDL_CONTROLLERBUTTONUP, c.button)), 1);
    std::vector<OverlayInputEvent> q = o.TakeInputEvents();
    if (c.key == Key::None) {
      EXPECT_TRUE(q.empty()) << c.button;
      continue;
    }
    ASSERT_EQ(q.size(), 2u) << c.button;
    EXPECT_EQ(q[0].code, c.key) << c.button;
    EXPECT_TRUE(q[0].down);
    EXPECT_FALSE(q[1].down);
  }
}

constexpr int kA = 0, kL = 4;

TEST_F(Routing, KeyCaptureBindsTheNextKeyAndSavesIt) {
  // key_capture holds the index of the binding waiting for input, -1 when none does. The menu is
  // closed here, and the capture still takes key events.
  overlay_host.key_capture = kL;
  EXPECT_EQ(CaptureActive(), 1);
  const int32_t l_key = input_key_bindings()[kL].load();
  EXPECT_EQ(Route(KeyEvent(SDL_KEYDOWN, SDLK_g, 0, true)), 1);
  EXPECT_EQ(Route(KeyEvent(SDL_KEYUP, SDLK_g)), 1);
  EXPECT_EQ(overlay_host.key_capture, kL) << "repeats and releases leave the capture running";
  EXPECT_EQ(Route(Motion(3, 3)), 0) << "the pointer still goes on";

  EXPECT_EQ(Route(KeyEvent(SDL_KEYDOWN, SDLK_ESCAPE)), 1);
  EXPECT_EQ(overlay_host.key_capture, -1);
  EXPECT_EQ(input_key_bindings()[kL].load(), l_key) << "Escape changes nothing";

  overlay_host.key_capture = kL;
  // The key moves over: the binding that had it drops to -1, so one key doesn't drive both. The
  // table and the ini file are updated before the call returns.
  EXPECT_EQ(Route(KeyEvent(SDL_KEYDOWN, SDLK_f)), 1);
  EXPECT_EQ(overlay_host.key_capture, -1);
  EXPECT_EQ(input_key_bindings()[kL].load(), SDLK_f);
  EXPECT_EQ(input_key_bindings()[kA].load(), -1) << "A lost the key";
  EXPECT_EQ(IniDocument::Load(path).GetNumber("native_controls", "l_key", 0), SDLK_f);
  EXPECT_EQ(CaptureActive(), 0);
  QM::Overlay& ov = QM::Overlay::Get();
  // Held until the body returns, which is before TearDown uses the overlay again; std::mutex isn't
  // recursive, so no call that locks it may follow here.
  std::lock_guard<std::mutex> lock(ov.overlay_mutex);
  EXPECT_EQ(ov.controls_view.capture, -1) << "the rows were built again";
}

TEST_F(Routing, KeyCaptureTakesPadButtonsAndTriggersOnlyAfterARelease) {
  overlay_host.key_capture = kL;
  const int32_t l_pad = input_pad_bindings()[kL].load();
  // pad_released is still false, so a button or trigger already held when the capture began can't
  // bind itself; both events are swallowed and the capture stays on.
  EXPECT_EQ(Route(PadButton(SDL_CONTROLLERBUTTONDOWN, 3)), 1);
  EXPECT_EQ(Route(Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767)), 1);
  EXPECT_EQ(input_pad_bindings()[kL].load(), l_pad);
  overlay_host.pad_released = true;
  input_set_trigger_threshold(50);
  EXPECT_EQ(Route(Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 16383)), 1);  // 50 % is 16383: not past it
  EXPECT_EQ(Route(Axis(SDL_CONTROLLER_AXIS_LEFTX, 32767)), 1);
  EXPECT_EQ(overlay_host.key_capture, kL);
  // 16384 is the first value past the threshold. The right trigger is stored as 101, clear of the
  // SDL button numbers that plain buttons such as 3 keep.
  EXPECT_EQ(Route(Axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 16384)), 1);
  EXPECT_EQ(input_pad_bindings()[kL].load(), 101);
  EXPECT_EQ(overlay_host.key_capture, -1);

  overlay_host.key_capture = kL;
  EXPECT_EQ(Route(PadButton(SDL_CONTROLLERBUTTONDOWN, 3)), 1);
  EXPECT_EQ(input_pad_bindings()[kL].load(), 3);
  EXPECT_EQ(IniDocument::Load(path).GetNumber("native_controls", "l_pad", 0), 3);
}

TEST_F(Routing, ComboCaptureIgnoresKeysAndPadButEscapeCancels) {
  o.visible.store(true);
  overlay_host.combo_capture = 1;
  EXPECT_EQ(CaptureActive(), 1);
  // These are swallowed without reaching the queue and leave the capture on. A repeated Escape is
  // among them, so it takes a fresh press to cancel.
  const SDL_Event swallowed[] = {KeyEvent(SDL_KEYDOWN, SDLK_f), KeyEvent(SDL_KEYUP, SDLK_f),
                                 PadButton(SDL_CONTROLLERBUTTONDOWN, 0), Axis(0, 32767),
                                 KeyEvent(SDL_KEYDOWN, SDLK_ESCAPE, 0, true)};
  for (const SDL_Event& e : swallowed) EXPECT_EQ(Route(e), 1);
  EXPECT_TRUE(o.TakeInputEvents().empty());
  EXPECT_EQ(overlay_host.combo_capture, 1);
  EXPECT_EQ(Route(Wheel(1.0f)), 1) << "the mouse goes on to the menu";
  EXPECT_EQ(Route(KeyEvent(SDL_KEYDOWN, SDLK_ESCAPE)), 1);
  EXPECT_EQ(overlay_host.combo_capture, -1);
}

TEST_F(Routing, ToggleOpensOnlyADrawnMenu) {
  o.TakeActions();
  ToggleOverlay();
  EXPECT_EQ(OverlayVisible(), 0) << "no back end draws it";
  // The toggle opens the menu only with this set; closing needs no such check here and queues one
  // MenuClosed, while opening queues nothing.
  o.backend_ready = true;
  ToggleOverlay();
  EXPECT_EQ(OverlayVisible(), 1);
  EXPECT_EQ(OverlayHasFocus(), 0);
  o.text_input_active.store(true);
  EXPECT_EQ(OverlayHasFocus(), 1);
  o.text_input_active.store(false);
  EXPECT_TRUE(o.TakeActions().empty());
  ToggleOverlay();
  EXPECT_EQ(OverlayVisible(), 0);
  std::vector<QM::OverlayAction> taken = o.TakeActions();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].kind, QM::OverlayAction::MenuClosed);
}

TEST_F(Routing, GameViewRectangle) {
  // The values are left, top, width and height. Left 10.7 is cut to 10; right is 10.7 + 100.6 =
  // 111.3, stored as 111, where cutting both parts before adding would give 110.
  const float rect[4] = {10.7f, 0.0f, 100.6f, 50.0f};
  SetGameViewRect(rect);
  EXPECT_EQ(game_view_left.load(), 10);
  EXPECT_EQ(game_view_top.load(), 0);
  EXPECT_EQ(game_view_right.load(), 111);
  EXPECT_EQ(game_view_bottom.load(), 50);
  SetGameViewRect(nullptr);
  EXPECT_EQ(game_view_left.load() | game_view_top.load() | game_view_right.load() |
                game_view_bottom.load(),
            0);
}

// Copies the record under overlay_mutex, so the caller can compare it without holding the lock.
QM::DisplayState MenuDisplay() {
  QM::Overlay& o = QM::Overlay::Get();
  std::lock_guard<std::mutex> lock(o.overlay_mutex);
  return o.display_record;
}

TEST_F(Routing, DisplayFactsReachBothRecordsAndTheMenu) {
  SetHdrInfo(2, 800.0f, 250.0f);
  for (const QM::DisplayState* d : {&overlay_host.start_display, &overlay_host.current_display}) {
    EXPECT_EQ(d->hdr_mode, 2);
    EXPECT_EQ(d->hdr_peak_nits, 800.0f);
    EXPECT_EQ(d->sdr_white_nits, 250.0f);
  }
  SetFullscreenState(1);
  EXPECT_TRUE(overlay_host.current_display.fullscreen);
  EXPECT_FALSE(overlay_host.start_display.fullscreen) << "the start record keeps what it had";
  OverlayInitOpenGL();
  EXPECT_EQ(overlay_host.start_display.renderer_in_use, 2);
  // The handles are null and no device is behind the call; what counts is the renderer number, 2
  // after the OpenGL call and 1 after this one.
  OverlayInitVulkan(nullptr, nullptr, nullptr, 0, nullptr, 44, 3, nullptr);
  EXPECT_EQ(overlay_host.start_display.renderer_in_use, 1);
  EXPECT_EQ(overlay_host.current_display.renderer_in_use, 1);
  EXPECT_EQ(MenuDisplay(), overlay_host.current_display);
}

}  // namespace
