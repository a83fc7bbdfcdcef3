// The per-tick frame on a real window under Xvfb: events pushed through SDL's
// queue, the menu, the screens and the presenter replaced by doubles, the
// clock driven by the test.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "game/game.h"
#include "gpu/gpu.h"
#include "render/render.h"
#include "settings/settings.h"
#include "tests/support/child.h"
#include "tests/video/input_fixture.h"
#include "video/video_internal.h"

namespace {

struct Doubles {
  double now = 1000.0;
  ScreenFramebufferRecord top{}, bottom{};
  int screens = 0;
  int gl_presents = 0;
  VideoGlFrame last_gl{};
  int toggles = 0;
  bool visible = false, focus = false, capture = false;
  int route_result = 0, routed = 0;
  int saves = 0, loads = 0;
  int submits = 0;
  std::string state_text;
  int actions = 0;
  bool map = false, course = false, pad_style = false;
  std::vector<int> fullscreen_states;
  int gl_reads = 0, vk_reads = 0;
  int gl_read_result = 0;
} d;

SDL_Window* g_window = nullptr;

void install_doubles() {
  d = Doubles{};
  VideoTickCalls& c = video_tick_calls;
  c.now = [] { return d.now; };
  c.get_screens = [](ScreenFramebufferRecord* t, ScreenFramebufferRecord* b) {
    ++d.screens;
    *t = d.top;
    *b = d.bottom;
    return 1;
  };
  c.present_vk = [](const VideoVkFrameInput&) { return 1; };
  c.present_gl = [](const VideoGlFrame& f) {
    ++d.gl_presents;
    d.last_gl = f;
  };
  c.vk_read_bottom = [](uint32_t, BottomScreenImage*) {
    ++d.vk_reads;
    return 0;
  };
  c.gl_read_bottom = [](uint32_t, BottomScreenImage* out) {
    ++d.gl_reads;
    if (d.gl_read_result) memset(out->rgba, 0x77, sizeof out->rgba);
    return d.gl_read_result;
  };
  c.submit_second_display = [](const BottomScreenImage*) { ++d.submits; };
  c.quick_save = [] { ++d.saves; };
  c.quick_load = [] { ++d.loads; };
  c.take_state_status = [](char out[160]) {
    if (d.state_text.empty()) return 0;
    snprintf(out, 160, "%s", d.state_text.c_str());
    d.state_text.clear();
    return 1;
  };
  c.overlay_visible = [] { return d.visible ? 1 : 0; };
  c.overlay_has_focus = [] { return d.focus ? 1 : 0; };
  c.capture_active = [] { return d.capture ? 1 : 0; };
  c.launcher_mode = [] { return 0; };
  c.toggle_overlay = [] {
    ++d.toggles;
    d.visible = !d.visible;
  };
  c.route_input = [](const SDL_Event*, float, float) {
    ++d.routed;
    return d.route_result;
  };
  c.apply_actions = [] { ++d.actions; };
  c.set_fullscreen_state = [](int on) { d.fullscreen_states.push_back(on); };
  c.map_or_course_shown = [] { return d.map || d.course ? 1 : 0; };
  c.in_course = [] { return d.course ? 1 : 0; };
  c.pad_icon_style = [] { return d.pad_style; };
  c.controls_return_check = [](int) {};
}

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS | SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    g_window = SDL_CreateWindow("frame", 0, 0, 800, 600, SDL_WINDOW_HIDDEN);
    ASSERT_NE(g_window, nullptr) << SDL_GetError();
  }
  static void TearDownTestSuite() {
    SDL_DestroyWindow(g_window);
    video_sdl_window = nullptr;
    SDL_Quit();
  }
  void SetUp() override {
    inputtest::install_fakes();
    video_settings_reset_for_tests();
    video_frame_reset_for_tests();
    install_doubles();
    video_sdl_window = g_window;
    video_gl_presents.store(1);
    video_vk_shared.stereo.store(0);
    qm_3ds_mode_on.store(false);
    gsp_top_frame_count.store(0);
    pica_bottom_transfer_count.store(0);
    fi_picture_count.store(0);
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
  void TearDown() override {
    video_controllers_reset_for_tests();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    qm_3ds_mode_on.store(false);
    video_vk_shared.stereo.store(0);
    video_vk.width = video_vk.height = 0;
    video_settings_reset_for_tests();
  }

  static void push(const SDL_Event& e) { ASSERT_EQ(SDL_PushEvent(const_cast<SDL_Event*>(&e)), 1); }
  static void key(SDL_Keycode k, bool down, bool repeat = false, uint16_t mod = 0) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = k;
    e.key.keysym.mod = mod;
    push(e);
  }
  static void button(SDL_JoystickID pad, int b, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.which = pad;
    e.cbutton.button = uint8_t(b);
    e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    push(e);
  }
  static void mouse_button(int x, int y, int b, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = uint8_t(b);
    e.button.x = x;
    e.button.y = y;
    e.button.windowID = SDL_GetWindowID(g_window);
    push(e);
  }
  static void motion(int x, int y, int xrel, uint32_t state) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = xrel;
    e.motion.state = state;
    e.motion.windowID = SDL_GetWindowID(g_window);
    push(e);
  }
  // One tick, at the clock's time.
  static int tick() { return video_frame(); }
  static uint32_t pad() { return input_digital_state(); }
};

constexpr int kBack = SDL_CONTROLLER_BUTTON_BACK, kStart = SDL_CONTROLLER_BUTTON_START,
              kRB = SDL_CONTROLLER_BUTTON_RIGHTSHOULDER;

TEST_F(Frame, QuitEndsTheTickBeforeTheReadBack) {
  key(SDLK_F5, true);
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  push(quit);
  key(SDLK_F8, true);
  EXPECT_EQ(tick(), 0);
  EXPECT_EQ(d.saves, 1);
  EXPECT_EQ(d.loads, 0) << "events after the quit stay queued";
  EXPECT_EQ(d.screens, 0);
  EXPECT_EQ(d.submits, 0);
  EXPECT_EQ(d.gl_presents, 0);
  EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYDOWN), 1);
}

TEST_F(Frame, HotKeysActOncePerPress) {
  // F1 held: one toggle, the repeats and the release go nowhere else.
  key(SDLK_F1, true);
  key(SDLK_F1, true, true);
  key(SDLK_F1, true, true);
  key(SDLK_F1, false);
  // Alt+Return held: one fullscreen toggle.
  key(SDLK_RETURN, true, false, KMOD_LALT);
  key(SDLK_RETURN, true, true, KMOD_LALT);
  key(SDLK_RETURN, false, false, KMOD_LALT);
  key(SDLK_F5, true);
  key(SDLK_F5, true, true);
  key(SDLK_F5, false);
  key(SDLK_F8, true);
  key(SDLK_F8, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.toggles, 1);
  EXPECT_EQ(d.routed, 8) << "F1 never reaches the menu's routing";
  EXPECT_EQ(d.fullscreen_states, std::vector<int>{1});
  EXPECT_EQ(video_is_fullscreen(), 1);
  EXPECT_EQ(video_settings.fullscreen, 1) << "the kind never chosen is the desktop one";
  EXPECT_EQ(d.saves, 1);
  EXPECT_EQ(d.loads, 1);
  EXPECT_EQ(pad() & PAD_A, 0u) << "Alt+Return is no A press";

  // F11 turns it off again.
  key(SDLK_F11, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.fullscreen_states, (std::vector<int>{1, 0}));

  // F9 steps the layouts only with the layouts unlocked.
  const int before = video_settings.layout.load();
  key(SDLK_F9, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_settings.layout.load(), before);
  qm_3ds_mode_on.store(true);
  testing::internal::CaptureStderr();
  key(SDLK_F9, true);
  key(SDLK_F9, true, true);
  ASSERT_EQ(tick(), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(video_settings.layout.load(), (before + 1) % VIDEO_LAYOUT_COUNT);
  EXPECT_NE(err.find("zum: layout "), std::string::npos) << err;
}

TEST_F(Frame, MenuTakesWhatItRoutes) {
  d.route_result = 1;
  key(SDLK_F5, true);
  key(SDLK_f, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.saves, 0);
  EXPECT_EQ(pad() & PAD_A, 0u);
  d.route_result = 0;
  key(SDLK_f, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_A, PAD_A);
}

TEST_F(Frame, BackAndStartOpenTheMenuOncePerHold) {
  testing::internal::CaptureStderr();
  button(1, kBack, true);
  button(1, kStart, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.toggles, 1);
  EXPECT_EQ(pad() & PAD_START, 0u) << "Start is released for the game";
  // Held on: nothing more; Start again after its release re-arms... but the
  // menu is open now, so Back + Start goes to the menu.
  button(1, kStart, false);
  button(1, kStart, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.toggles, 1);
  // Menu closed again: releasing either one re-arms.
  d.visible = false;
  button(1, kStart, false);
  button(1, kStart, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.toggles, 2);
  std::string err = testing::internal::GetCapturedStderr();
  size_t first = err.find("native: settings (gamepad Back + Start)\n");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("native: settings (gamepad Back + Start)\n", first + 1), std::string::npos);
}

TEST_F(Frame, QuickSaveComboOncePerHoldAndPerController) {
  testing::internal::CaptureStderr();
  button(1, kRB, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_R, PAD_R);
  button(1, kBack, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.saves, 1);
  EXPECT_EQ(pad() & PAD_R, 0u) << "the combo's other button is released for the game";
  // Still held: no second save. Back released and pressed again: a second.
  button(1, kBack, false);
  button(1, kBack, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.saves, 2);
  // Never a Select: Back was part of the combo that fired.
  button(1, kBack, false);
  ASSERT_EQ(tick(), 1);
  d.now += 1;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_SELECT, 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("native: quick save (gamepad combo)\n"), std::string::npos) << err;

  // Another controller starts the tracking afresh: RB on one, Back on the other.
  button(1, kRB, false);
  button(1, kRB, true);
  button(2, kBack, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.saves, 2);
}

TEST_F(Frame, BackAloneGivesASelectTapAtItsRelease) {
  button(1, kBack, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_SELECT, 0u) << "Select waits for the release";
  d.now += 0.5;
  button(1, kBack, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_SELECT, PAD_SELECT);
  d.now += 0.11;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_SELECT, PAD_SELECT);
  d.now += 0.02;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_SELECT, 0u) << "released 0.12 s after the tap";
}

TEST_F(Frame, SelectLayoutSettingsAndOn) {
  video_settings.select_layout = 2;
  // The key bound to Select toggles the menu, once per press...
  key(SDLK_BACKSPACE, true);
  key(SDLK_BACKSPACE, true, true);
  key(SDLK_BACKSPACE, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.toggles, 1);
  EXPECT_EQ(d.routed, 0);
  // ... unless the menu wants typed text.
  d.focus = true;
  key(SDLK_BACKSPACE, true);
  key(SDLK_BACKSPACE, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.toggles, 1);
  EXPECT_EQ(d.routed, 2);
  d.focus = false;
  d.visible = false;
  // Back toggles at its release, not when a combo fired meanwhile.
  button(1, kBack, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.toggles, 1);
  button(1, kBack, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.toggles, 2);
  d.visible = false;
  button(1, kBack, true);
  button(1, kRB, true);
  button(1, kBack, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.saves, 1);
  EXPECT_EQ(d.toggles, 2);
  EXPECT_EQ(pad() & PAD_SELECT, 0u);

  // `on`: Select steps the layouts at its release.
  button(1, kRB, false);
  video_settings.select_layout = 1;
  const int before = video_settings.layout.load();
  button(1, kBack, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_settings.layout.load(), before);
  button(1, kBack, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_settings.layout.load(), (before + 1) % VIDEO_LAYOUT_COUNT);
  EXPECT_EQ(pad() & PAD_SELECT, 0u);
}

// SDL sends hat and button events of game controllers as joystick events too:
// only the raw joystick's own reach the pad.
TEST_F(Frame, RawJoystickEventsOnlyFromTheRawJoystick) {
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_UNKNOWN;
  desc.naxes = 2;
  desc.nbuttons = 8;
  desc.nhats = 1;
  desc.name = "stick";
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  const SDL_JoystickID raw = SDL_JoystickGetDeviceInstanceID(index);
  testing::internal::CaptureStderr();
  ASSERT_EQ(tick(), 1);  // the device's arrival opens it
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(video_raw_joystick_id(), raw);

  auto hat = [](SDL_JoystickID which, uint8_t value) {
    SDL_Event e{};
    e.type = SDL_JOYHATMOTION;
    e.jhat.which = which;
    e.jhat.value = value;
    push(e);
  };
  auto joy_button = [](SDL_JoystickID which, int b, bool down) {
    SDL_Event e{};
    e.type = down ? SDL_JOYBUTTONDOWN : SDL_JOYBUTTONUP;
    e.jbutton.which = which;
    e.jbutton.button = uint8_t(b);
    e.jbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    push(e);
  };
  input_set_right_stick_dpad(0);  // the hat is the D-pad
  const SDL_JoystickID other = raw + 100;
  hat(other, SDL_HAT_UP);
  joy_button(other, 1, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad(), 0u);
  hat(raw, SDL_HAT_UP | SDL_HAT_RIGHT);
  joy_button(raw, 1, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad(), PAD_UP | PAD_RIGHT | PAD_A);
  hat(raw, SDL_HAT_CENTERED);
  joy_button(raw, 1, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad(), 0u);
  // Button 6 steps the layouts with `select_layout` on, and is no Select then.
  video_settings.select_layout = 1;
  const int before = video_settings.layout.load();
  joy_button(raw, 6, true);
  joy_button(raw, 6, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_settings.layout.load(), (before + 1) % VIDEO_LAYOUT_COUNT);
  EXPECT_EQ(pad(), 0u);
  video_controllers_reset_for_tests();
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == raw) SDL_JoystickDetachVirtual(i);
  }
}

// The HID block's touch after one update.
inputtest::HidBlock::Touch touch_after(inputtest::HidBlock& hid) {
  input_update_hid();
  return hid.touch();
}

TEST_F(Frame, MouseOnTheBottomScreenTouches) {
  inputtest::HidBlock hid;
  qm_3ds_mode_on.store(true);
  video_settings.layout.store(VIDEO_LAYOUT_STACKED);
  ScreenRect top, bottom;
  video_layout_screens(800, 600, &top, &bottom);
  ASSERT_TRUE(bottom.shown);
  const int bx = int(bottom.x), by = int(bottom.y);
  ASSERT_EQ(float(bx), bottom.x);
  ASSERT_EQ(bottom.width, 400.0f) << "stacked at 800x600: scale 1.25";
  struct Case {
    int stereo;
    int x, y;  // window pixel pressed
    int tx, ty;
  } cases[] = {
      {0, bx, by, 0, 0},
      {0, bx + 200, by + 150, 160, 120},
      {0, bx + 399, by + 299, 319, 239},
      // Half-width stereo: each eye shows the whole layout in half the width.
      {1, (bx + 200) / 2, by + 150, 160, 120},
      {1, 400 + (bx + 200) / 2, by + 150, 160, 120},
      {1, 400 + bx / 2, by, 0, 0},
  };
  for (const Case& c : cases) {
    video_vk_shared.stereo.store(c.stereo);
    mouse_button(c.x, c.y, SDL_BUTTON_LEFT, true);
    ASSERT_EQ(tick(), 1);
    EXPECT_EQ(touch_after(hid), (inputtest::HidBlock::Touch{c.tx, c.ty, 1}))
        << c.stereo << " " << c.x << "," << c.y;
    mouse_button(c.x, c.y, SDL_BUTTON_LEFT, false);
    ASSERT_EQ(tick(), 1);
    EXPECT_EQ(touch_after(hid).valid, 0u);
  }
  // Full-width stereo with halved height: a quarter of the height comes off y.
  video_vk_shared.stereo.store(2);
  video_vk.width = 1920;
  video_vk.height = 1080;
  ASSERT_TRUE(video_stereo_halved_height());
  ScreenRect t2, b2;
  video_layout_screens(400, 300, &t2, &b2);
  const int x = 400 + int(b2.x) + 10, y = 150 + int(b2.y) + 20;
  mouse_button(x, y, SDL_BUTTON_LEFT, true);
  ASSERT_EQ(tick(), 1);
  const int tx = int((float(x - 400) - b2.x) * 320.0f / b2.width);
  const int ty = int((float(y - 150) - b2.y) * 240.0f / b2.height);
  EXPECT_EQ(touch_after(hid), (inputtest::HidBlock::Touch{tx, ty, 1}));
}

// The middle of the bottom screen in an 800x600 window.
std::pair<int, int> bottom_middle() {
  ScreenRect top, bottom;
  video_layout_screens(800, 600, &top, &bottom);
  return {int(bottom.x + bottom.width / 2), int(bottom.y + bottom.height / 2)};
}

TEST_F(Frame, MapClicksAndRightDragTurn) {
  inputtest::HidBlock hid;
  qm_3ds_mode_on.store(true);
  video_settings.layout.store(VIDEO_LAYOUT_STACKED);
  const auto [mx, my] = bottom_middle();
  d.map = true;
  // A click outside the bottom screen on the map: no touch at either end.
  mouse_button(100, 100, SDL_BUTTON_LEFT, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(touch_after(hid).valid, 0u);
  motion(mx, my, 0, SDL_BUTTON_LMASK);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(touch_after(hid).valid, 0u) << "a drag from the map is no touch";
  mouse_button(mx, my, SDL_BUTTON_LEFT, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(touch_after(hid).valid, 0u);
  // Inside: a press and a release.
  mouse_button(mx, my, SDL_BUTTON_LEFT, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(touch_after(hid).valid, 1u);
  mouse_button(mx, my, SDL_BUTTON_LEFT, false);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(touch_after(hid).valid, 0u);

  // A right-button drag in a course turns for 0.15 s.
  d.map = false;
  d.course = true;
  mouse_button(100, 100, SDL_BUTTON_RIGHT, true);
  motion(102, 100, 2, SDL_BUTTON_RMASK);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & (PAD_LEFT | PAD_RIGHT), 0u) << "2 pixels do not turn";
  motion(104, 100, 2, SDL_BUTTON_RMASK);  // 1 left after halving, + 2
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_RIGHT, 0u);
  motion(105, 100, 1, SDL_BUTTON_RMASK);  // 1.5 + 1 = 2.5: still not
  motion(106, 100, 1, SDL_BUTTON_RMASK);  // 3.5: turns
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_RIGHT, PAD_RIGHT);
  d.now += 0.1;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_RIGHT, PAD_RIGHT);
  d.now += 0.06;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_RIGHT, 0u);
  motion(96, 100, -10, SDL_BUTTON_RMASK);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & PAD_LEFT, PAD_LEFT);
  mouse_button(96, 100, SDL_BUTTON_RIGHT, false);
  d.now += 1;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(pad() & (PAD_LEFT | PAD_RIGHT), 0u);
}

TEST_F(Frame, CursorAndGrabAreSetOnlyOnChange) {
  for (int i = 0; i < 5; ++i) {
    d.now += 0.5;
    ASSERT_EQ(tick(), 1);
  }
  EXPECT_EQ(video_tick_record.cursor_calls, 1);
  EXPECT_EQ(video_tick_record.grab_calls, 1);
  d.now += 10;  // idle: the cursor hides, once
  ASSERT_EQ(tick(), 1);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_tick_record.cursor_calls, 2);
  motion(10, 10, 1, 0);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_tick_record.cursor_calls, 3);
}

TEST_F(Frame, SkipRule) {
  gsp_top_frame_count.store(5);
  VideoTickRecord& r = video_tick_record;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(r.presented, 1);
  // Nothing new within 0.1 s: no drawing.
  d.now += 0.05;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(r.skipped, 1);
  // The floor: 0.1 s after the last presentation it draws again.
  d.now += 0.06;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(r.presented, 2);
  struct Step {
    const char* what;
    void (*change)();
  } steps[] = {
      {"a new game frame", [] { gsp_top_frame_count.fetch_add(1); }},
      {"an interpolated picture", [] { fi_picture_count.fetch_add(1); }},
      {"a forced redraw", [] { video_vk.forced_redraw = true; }},
      {"a status text", [] { d.state_text = "Saved"; }},
      {"the menu open", [] { d.visible = true; }},
      {"the menu closed after", [] { d.visible = false; }},
  };
  for (const Step& s : steps) {
    d.now += 0.01;
    ASSERT_EQ(tick(), 1);
    const int before = r.presented;
    s.change();
    d.now += 0.01;
    ASSERT_EQ(tick(), 1);
    EXPECT_EQ(r.presented, before + 1) << s.what;
  }
  // A bottom-screen update counts only while the bottom screen is shown.
  d.now += 0.01;
  ASSERT_EQ(tick(), 1);
  int before = r.presented;
  pica_bottom_transfer_count.fetch_add(1);
  d.now += 0.01;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(r.presented, before) << "single screen";
  // A game frame count of 0 (nothing shown yet) always draws.
  gsp_top_frame_count.store(0);
  before = r.presented;
  d.now += 0.01;
  ASSERT_EQ(tick(), 1);
  d.now += 0.01;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(r.presented, before + 2);
}

TEST_F(Frame, InPlayAfterMovementAndOutOnStartTouchOrIdle) {
  video_settings.layout.store(VIDEO_LAYOUT_AUTO);
  inputtest::HidBlock hid;
  auto run_until_in_play = [&] {
    key(SDLK_w, true);
    ASSERT_EQ(tick(), 1);
    d.now += 1.1;
    ASSERT_EQ(tick(), 1);
    EXPECT_EQ(video_in_play.load(), 0);
    d.now += 0.15;
    ASSERT_EQ(tick(), 1);
    EXPECT_EQ(video_in_play.load(), 1);
    key(SDLK_w, false);
    ASSERT_EQ(tick(), 1);
  };
  run_until_in_play();
  key(SDLK_TAB, true);  // Start
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_in_play.load(), 0);
  key(SDLK_TAB, false);

  // A run broken off starts again from its beginning.
  key(SDLK_w, true);
  ASSERT_EQ(tick(), 1);
  d.now += 1.0;
  key(SDLK_w, false);
  ASSERT_EQ(tick(), 1);
  key(SDLK_w, true);
  d.now += 0.5;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_in_play.load(), 0);
  key(SDLK_w, false);
  ASSERT_EQ(tick(), 1);

  run_until_in_play();
  d.now += 7.9;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_in_play.load(), 1);
  d.now += 0.2;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_in_play.load(), 0) << "8 s without movement";

  // In the 3DS mode a touch that begins on the bottom screen ends it too.
  qm_3ds_mode_on.store(true);
  video_settings.auto_gameplay.store(VIDEO_LAYOUT_STACKED);
  run_until_in_play();
  const auto [mx, my] = bottom_middle();
  mouse_button(mx, my, SDL_BUTTON_LEFT, true);
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_in_play.load(), 0);
}

TEST_F(Frame, ScreensAreReadEveryTickAndTheSecondDisplayFed) {
  d.top = {0x18000000, 0, 0, 1, 0};
  d.bottom = {0x18100000, 0, 2, 1, 0};
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.submits, 1) << "fed also when the bottom screen is not needed";
  EXPECT_EQ(video_tick_record.bottom_read, 0);
  video_settings.bottom_display.store(1);
  d.now += 1;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.gl_reads, 1) << "an RGB565 capture is read back";
  EXPECT_EQ(video_tick_record.bottom_read, 2) << "nothing read: decoded";
  d.gl_read_result = 1;
  d.now += 1;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_tick_record.bottom_read, 1);
  EXPECT_EQ(video_bottom_picture().rgba[0], 0x77);
  EXPECT_EQ(d.last_gl.bottom_address, 0x18100000u);
  EXPECT_EQ(d.last_gl.top_address, 0u) << "RGBA8 is no capture format";
  // A record without a framebuffer is dark grey.
  d.bottom.updated = 0;
  d.now += 1;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(video_bottom_picture().rgba[0], 0x28);
  EXPECT_EQ(video_bottom_picture().rgba[3], 0xFF);
  EXPECT_EQ(d.submits, 4);
}

TEST_F(Frame, SaveStateStatusIsCutToItsBuffer) {
  d.state_text = std::string(159, 'x');
  ASSERT_EQ(tick(), 1);
  ASSERT_NE(video_status.text, nullptr);
  EXPECT_EQ(std::string(video_status.text), std::string(63, 'x'));
  EXPECT_NE(d.last_gl.status_pixels, nullptr);
  EXPECT_EQ(d.last_gl.status_shown, 1u);
  d.now += 2.1;
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(d.last_gl.status_pixels, nullptr) << "drawn once";
  EXPECT_EQ(d.last_gl.status_shown, 0u) << "gone after 2 s";
}

TEST_F(Frame, SequenceFilesAndTestPattern) {
  std::string dir = qmtest::make_temp_dir("seq");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  setenv("ZUM_SEQ", "1,4,2", 1);
  setenv("ZUM_TESTPATTERN", "", 1);
  video_reread_display_switches();
  d.top = {0x18000000, 0, 0, 0, 0};
  d.bottom = {0x18100000, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) ASSERT_EQ(tick(), 1);
  unsetenv("ZUM_SEQ");
  unsetenv("ZUM_TESTPATTERN");
  video_reread_display_switches();
  ASSERT_EQ(chdir(old), 0);
  // Ticks 1 and 3 of [1, 5) with step 2.
  for (const char* name : {"seq_0000_b_18100000.ppm", "seq_0002_t_18000000.ppm"}) {
    FILE* f = fopen((dir + "/" + name).c_str(), "rb");
    ASSERT_NE(f, nullptr) << name;
    fclose(f);
  }
  for (const char* name : {"seq_0001_b_18100000.ppm", "seq_0004_b_18100000.ppm"}) {
    EXPECT_EQ(access((dir + "/" + name).c_str(), F_OK), -1) << name;
  }
  std::string ppm = qmtest::read_file(dir + "/seq_0000_t_18000000.ppm");
  ASSERT_EQ(ppm.size(), 15u + 400 * 240 * 3);
  EXPECT_EQ(ppm.substr(0, 15), "P6 400 240 255\n");
  EXPECT_EQ(ppm.substr(15, 3), "\x28\x28\x28") << "no framebuffer: grey";
  // The bars go over the pictures after the files are written: row 40 red,
  // row 80 green, row 160 blue, from column 0 to 49.
  auto px = [](int x, int y) {
    const uint8_t* p = video_top_picture().rgba + (size_t(y) * 400 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(px(49, 40), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(px(0, 80), (std::vector<int>{0, 255, 0, 255}));
  EXPECT_EQ(px(0, 239), (std::vector<int>{255, 0, 255, 255}));
  EXPECT_EQ(px(50, 40), (std::vector<int>{0x28, 0x28, 0x28, 255})) << "past the bars";
  EXPECT_EQ(video_bottom_picture().rgba[(40 * 320 + 10) * 4], 255);
}

}  // namespace
