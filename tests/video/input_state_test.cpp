// The 3DS pad state written into a HID block in guest memory: circle pad
// scaling, keys and buttons, both rings, touches, the test touch script, the
// game layer's shortcut modes, and blocks that must not be written.
#include <SDL2/SDL_keycode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "game/game.h"
#include "tests/video/input_fixture.h"

namespace {

using inputtest::g;
using inputtest::HidBlock;
using Touch = HidBlock::Touch;

class InputState : public ::testing::Test {
 protected:
  void SetUp() override { inputtest::install_fakes(); }
  void TearDown() override {
    unsetenv("ZUM_TEST_TOUCH");
    unsetenv("ZUM_INPUT_TRACE");
    input_state_reset_for_tests();
  }
};

TEST_F(InputState, StickScalesIntoTheCircleRange) {
  HidBlock hid;
  struct Case {
    int x, y, dead_zone, cx, cy;
    uint32_t bits;
  } cases[] = {
      {32767, 0, 5, 156, 0, PAD_CIRCLE_RIGHT},
      {1000, 0, 5, 0, 0, 0},  // inside the dead zone (1638.4)
      {1700, 0, 5, 0, 0, 0},  // just past it: rounds to 0
      {0, -32768, 5, 0, -156, PAD_CIRCLE_DOWN},
      {-32768, -32768, 0, -110, -110, PAD_CIRCLE_LEFT | PAD_CIRCLE_DOWN},  // the corner is cut
      {6000, 0, 0, 29, 0, 0},  // no direction bit up to 40
      {9000, 0, 0, 43, 0, PAD_CIRCLE_RIGHT},
      {-9000, 9000, 30, -14, 14, 0},
  };
  for (const Case& c : cases) {
    input_set_dead_zone(c.dead_zone);
    input_set_circle_pad(c.x, c.y);
    input_update_hid();
    EXPECT_EQ(hid.circle(), std::make_pair(c.cx, c.cy)) << c.x << ", " << c.y;
    EXPECT_EQ(hid.word(), c.bits) << c.x << ", " << c.y;
  }
}

TEST_F(InputState, KeysAndButtonsMakeTheWord) {
  HidBlock hid;
  input_set_circle_pad(20000, 0);
  input_key_event(SDLK_w, 1);  // the digital circle wins over the stick
  input_update_hid();
  EXPECT_EQ(hid.circle(), std::make_pair(0, 156));
  EXPECT_EQ(hid.word(), PAD_CIRCLE_UP);
  input_key_event(SDLK_w, 0);
  input_key_event(SDLK_LEFT, 1);  // an unbound arrow key
  input_key_event(SDLK_d, 1);     // and the opposite bound key: they cancel
  input_update_hid();
  EXPECT_EQ(hid.circle().first, 92);  // back to the stick
  input_key_event(SDLK_LEFT, 0);
  input_key_event(SDLK_d, 0);

  // L through Q and through Left Shift: letting go of one keeps L.
  input_key_event(SDLK_q, 1);
  input_key_event(SDLK_LSHIFT, 1);
  input_key_event(SDLK_q, 0);
  input_set_circle_pad(0, 0);
  input_update_hid();
  EXPECT_EQ(hid.word(), PAD_L);
  input_key_event(SDLK_LSHIFT, 0);
  input_key_event(SDLK_RETURN, 1);  // unbound Return is A
  input_update_hid();
  EXPECT_EQ(hid.word(), PAD_A);
  input_key_event(SDLK_RETURN, 0);
  input_key_event(SDLK_KP_ENTER, 1);
  EXPECT_EQ(input_digital_state(), PAD_A);
  input_bind_key(0, SDLK_RETURN);  // bound, Return is only what it is bound to
  input_key_event(SDLK_RETURN, 1);
  EXPECT_EQ(input_digital_state(), PAD_A);
  input_bind_key(3, SDLK_RETURN);
  input_key_event(SDLK_RETURN, 1);
  EXPECT_EQ(input_digital_state(), PAD_Y);

  input_reset();
  input_set_mouse_turn(5);
  EXPECT_EQ(input_digital_state(), PAD_RIGHT);
  input_set_mouse_turn(-1);
  input_update_hid();
  EXPECT_EQ(hid.word(), PAD_LEFT);
  input_set_mouse_turn(0);
  // The game layer may turn a sideways circle key into the D-pad.
  input_calls.input_touch_stub = [] { return 1; };
  input_key_event(SDLK_d, 1);
  input_update_hid();
  EXPECT_EQ(hid.word(), PAD_RIGHT);
  EXPECT_EQ(hid.circle(), std::make_pair(0, 0));
}

TEST_F(InputState, ControllerButtonsAndTheirSlots) {
  // Plain joystick buttons 0..11, in both right-stick modes.
  const uint32_t circle_on[12] = {PAD_B,      PAD_A,     PAD_Y, PAD_X, PAD_L, PAD_R,
                                  PAD_SELECT, PAD_START, 0,     0,     0,     0};
  const uint32_t dpad_off[4] = {PAD_UP, PAD_DOWN, PAD_LEFT, PAD_RIGHT};
  for (int mode = 1; mode >= 0; --mode) {
    input_set_right_stick_dpad(mode);
    for (int b = 0; b < 12; ++b) {
      input_joystick_button_event(b, 1);
      uint32_t want = b < 8 ? circle_on[b] : mode ? 0 : dpad_off[b - 8];
      EXPECT_EQ(input_digital_state(), want) << "button " << b << " mode " << mode;
      EXPECT_EQ(input_circle_pad_moved(), b >= 8 && mode) << "button " << b << " mode " << mode;
      input_joystick_button_event(b, 0);
      EXPECT_EQ(input_digital_state(), 0u);
    }
  }
  g.fixed_ab = true;
  input_joystick_button_event(0, 1);
  EXPECT_EQ(input_digital_state(), PAD_A);
  input_joystick_button_event(0, 0);

  // The trigger slots keep the bit that the first button also holds.
  input_pad_button_event(9, 1);    // LB: L
  input_pad_button_event(100, 1);  // LT: L as well
  input_pad_button_event(9, 0);
  EXPECT_EQ(input_digital_state(), PAD_L);
  input_pad_button_event(4, 1);
  input_release_pad();
  EXPECT_EQ(input_digital_state(), 0u);

  // A binding change while a button is held does not leave it held.
  input_pad_button_event(2, 1);  // controller X drives the 3DS Y
  EXPECT_EQ(input_digital_state(), PAD_Y);
  input_bind_pad_button(3, 5);
  EXPECT_EQ(input_digital_state(), 0u);
  input_pad_button_event(2, 0);
  EXPECT_EQ(input_digital_state(), 0u);

  input_set_circle_pad(6000, -6000);
  EXPECT_FALSE(input_circle_pad_moved());
  input_set_circle_pad(0, -6001);
  EXPECT_TRUE(input_circle_pad_moved());
}

TEST_F(InputState, RingsWrapAndCarryPressesOnce) {
  HidBlock hid;
  hid.put64(0x00, 0xAAAA'0000'1111ull);
  hid.put64(0xA8, 0xBBBB'0000'2222ull);
  const uint64_t base = g.tick;
  for (int k = 1; k <= 7; ++k) input_update_hid();
  EXPECT_EQ(hid.pad_index(), 7u);
  EXPECT_EQ(hid.u32(0xB8), 7u);
  EXPECT_EQ(hid.u64(0x00), 0xAAAA'0000'1111ull);
  input_key_event(SDLK_f, 1);
  input_update_hid();  // the eighth: index 0, a new wrap tick
  EXPECT_EQ(hid.pad_index(), 0u);
  EXPECT_EQ(hid.u32(0xB8), 0u);
  EXPECT_EQ(hid.u64(0x08), 0xAAAA'0000'1111ull);
  EXPECT_EQ(hid.u64(0x00), base + 7);
  EXPECT_EQ(hid.u64(0xB0), 0xBBBB'0000'2222ull);
  EXPECT_EQ(hid.u64(0xA8), base + 7);
  EXPECT_EQ(hid.entry_word(0), PAD_A);
  EXPECT_EQ(hid.entry_pressed(0), PAD_A);
  EXPECT_EQ(hid.entry_released(0), 0u);

  input_update_hid();
  EXPECT_EQ(hid.entry_word(1), PAD_A);
  EXPECT_EQ(hid.entry_pressed(1), 0u);  // a press shows once
  input_key_event(SDLK_f, 0);
  input_key_event(SDLK_v, 1);
  input_update_hid();
  EXPECT_EQ(hid.entry_word(2), PAD_Y);
  EXPECT_EQ(hid.entry_pressed(2), PAD_Y);
  EXPECT_EQ(hid.entry_released(2), PAD_A);

  for (int k = 0; k < 5; ++k) input_update_hid();
  EXPECT_EQ(hid.pad_index(), 7u);
  input_update_hid();
  EXPECT_EQ(hid.u64(0x08), base + 7);
  EXPECT_EQ(hid.u64(0x00), base + 15);

  // One signal per update, each after the input lock is let go.
  EXPECT_EQ(g.signals, 16);
  EXPECT_FALSE(g.signalled_under_lock);

  // A reset keeps the last word so that the next entry reports the release.
  input_reset();
  input_update_hid();
  EXPECT_EQ(hid.entry_released(1), PAD_Y);
}

TEST_F(InputState, TouchesInsideTheScreenOnly) {
  HidBlock hid;
  struct Case {
    int pressed, x, y;
    Touch want;
  } cases[] = {
      {1, 319, 239, {319, 239, 1}}, {1, 320, 10, {0, 0, 0}}, {1, 0, 0, {0, 0, 1}},
      {1, -1, -1, {0, 0, 0}},       {1, 10, 240, {0, 0, 0}}, {1, 5, 6, {5, 6, 1}},
      {0, 5, 6, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    input_touch(c.pressed, c.x, c.y);
    input_update_hid();
    EXPECT_EQ(hid.touch(), c.want) << c.pressed << " " << c.x << "," << c.y;
    int i = int(hid.u32(0xB8));
    EXPECT_EQ(hid.u16(0xC8 + 8 * i), c.want.x);
    EXPECT_EQ(hid.u32(0xCC + 8 * i), c.want.valid);
    EXPECT_EQ(hid.word(), c.want.valid ? PAD_TOUCH : 0u);
  }
}

TEST_F(InputState, TestTouchScript) {
  struct Sample {
    double t;
    Touch want;
  };
  const struct {
    const char* script;
    std::vector<Sample> samples;
  } scripts[] = {
      {"1:100:100,2:200:100,3:-",
       {{0.5, {0, 0, 0}},
        {1.0, {100, 100, 1}},
        {1.5, {150, 100, 1}},
        {1.75, {175, 100, 1}},
        {2.5, {200, 100, 1}},
        {2.99, {200, 100, 1}},
        {3.0, {0, 0, 0}},
        {50, {0, 0, 0}}}},
      // Halves go away from zero; a damaged entry ends the script.
      {"0:0:10,1:3:-10,x:5:5,9:9:9", {{0.5, {2, 0, 1}}, {8, {3, uint16_t(-10), 1}}}},
      {"0:1:1,1:-,2:7:7", {{0.5, {1, 1, 1}}, {1.5, {0, 0, 0}}, {2.5, {7, 7, 1}}}},
      // Read in order: an earlier time further on counts once it is reached.
      {"2:50:50,1:60:60", {{1.5, {0, 0, 0}}, {2.5, {60, 60, 1}}}},
  };
  for (const auto& s : scripts) {
    setenv("ZUM_TEST_TOUCH", s.script, 1);
    inputtest::install_fakes();
    HidBlock hid;
    g.now = 100.0;
    input_update_hid();  // the script's clock starts here
    for (const Sample& sample : s.samples) {
      g.now = 100.0 + sample.t;
      input_update_hid();
      EXPECT_EQ(hid.touch(), sample.want) << s.script << " at " << sample.t;
    }
  }
}

TEST_F(InputState, ShortcutsAndTheirCaptureModes) {
  HidBlock hid;
  uint32_t seen_word = 0, seen_directions = 0;
  auto world = [&](int result, int capture, int set_cx, int set_cy) {
    g.world = [=, &seen_word, &seen_directions](uint32_t* pad, uint32_t dirs, int* cap, int* cx,
                                                int* cy, int* x, int* y) {
      seen_word = *pad;
      seen_directions = dirs;
      *cap = capture;
      if (set_cx != INT32_MIN) *cx = set_cx, *cy = set_cy;
      if (result) *x = 50, *y = 60;
      return result;
    };
  };
  constexpr int kNone = INT32_MIN;
  struct Case {
    const char* name;
    std::vector<int32_t> keys;
    int world_result, capture, set_cx, set_cy;
    uint32_t word;
    std::pair<int, int> circle;
    Touch touch;
  } cases[] = {
      {"a world-map touch", {}, 1, 0, kNone, 0, PAD_TOUCH, {0, 0}, {50, 60, 1}},
      {"zero and keep: nothing of the circle or the D-pad",
       {SDLK_w, SDLK_3, SDLK_f},
       0,
       QM_CAPTURE_CIRCLE_ZERO | QM_CAPTURE_CIRCLE_KEEP,
       kNone,
       0,
       PAD_A,
       {0, 0},
       {0, 0, 0}},
      {"keep: the circle the shortcut gave",
       {SDLK_w, SDLK_3},
       0,
       QM_CAPTURE_CIRCLE_KEEP,
       77,
       -90,
       PAD_CIRCLE_RIGHT | PAD_CIRCLE_DOWN,
       {77, -90},
       {0, 0, 0}},
      {"zero alone", {SDLK_w}, 0, QM_CAPTURE_CIRCLE_ZERO, kNone, 0, 0, {0, 0}, {0, 0, 0}},
      {"another mode: the bound circle keys alone",
       {SDLK_w, SDLK_LEFT},
       0,
       4,
       kNone,
       0,
       PAD_CIRCLE_UP,
       {0, 156},
       {0, 0, 0}},
  };
  for (const Case& c : cases) {
    input_reset();
    for (int32_t k : c.keys) input_key_event(k, 1);
    world(c.world_result, c.capture, c.set_cx, c.set_cy);
    input_update_hid();
    EXPECT_EQ(hid.word(), c.word) << c.name;
    EXPECT_EQ(hid.circle(), c.circle) << c.name;
    EXPECT_EQ(hid.touch(), c.touch) << c.name;
  }

  // Another mode with only an arrow held: the stick, not the arrow.
  input_reset();
  input_key_event(SDLK_LEFT, 1);
  input_set_circle_pad(32767, 0);
  world(0, 4, kNone, 0);
  input_update_hid();
  EXPECT_EQ(hid.circle(), std::make_pair(156, 0));

  // The direction word: arrows, the controller's D-pad in circle mode and the
  // word's D-pad count; the bound circle keys do not.
  world(0, 0, kNone, 0);
  const std::pair<std::vector<int32_t>, uint32_t> directions[] = {
      {{SDLK_w}, 0},
      {{SDLK_UP}, PAD_UP},
      {{SDLK_1}, PAD_UP},
      {{SDLK_RIGHT, SDLK_LEFT}, 0},
      {{SDLK_DOWN, SDLK_2}, PAD_DOWN | PAD_LEFT},
  };
  for (const auto& [keys, want] : directions) {
    input_reset();
    for (int32_t k : keys) input_key_event(k, 1);
    input_update_hid();
    EXPECT_EQ(seen_directions, want) << keys.size() << " keys, first " << keys[0];
  }
  input_reset();
  input_pad_button_event(14, 1);  // D-pad right, in circle mode
  input_update_hid();
  EXPECT_EQ(seen_directions, PAD_RIGHT);
  EXPECT_EQ(hid.word(), PAD_CIRCLE_RIGHT);

  // The second shortcut has its say when the first declines; the stored touch
  // is what it is given.
  input_reset();
  input_touch(1, 7, 8);
  int given_x = -1, given_y = -1;
  g.pad = [&](uint32_t* pad, int* x, int* y) {
    given_x = *x;
    given_y = *y;
    *pad |= PAD_X;
    *x = 10;
    *y = 20;
    return 1;
  };
  input_update_hid();
  EXPECT_EQ(std::make_pair(given_x, given_y), std::make_pair(7, 8));
  EXPECT_EQ(hid.touch(), (Touch{10, 20, 1}));
  EXPECT_EQ(hid.word(), PAD_X | PAD_TOUCH);

  // Controls held back: an empty pad and a centred circle, whatever is held.
  g.pad = [](uint32_t*, int*, int*) { return 0; };
  g.controls_held = 1;
  input_key_event(SDLK_f, 1);
  input_key_event(SDLK_UP, 1);
  input_set_circle_pad(30000, 0);
  input_update_hid();
  EXPECT_EQ(seen_word, 0u);
  EXPECT_EQ(seen_directions, 0u);
  EXPECT_EQ(hid.word(), PAD_TOUCH);  // the touch still reaches the game
  EXPECT_EQ(hid.circle(), std::make_pair(0, 0));
  world(0, 4, kNone, 0);
  input_update_hid();
  EXPECT_EQ(hid.circle(), std::make_pair(0, 0));
}

TEST_F(InputState, BlocksOutsideTheGuestSpaceAreNotWritten) {
  const struct {
    uint32_t address;
    bool written;
  } cases[] = {{0, false},          {4095, false},       {4096, true},
               {0xFFFFFF00, false}, {0xFFFFFEF9, false}, {0xFFFFFEF8, true}};
  for (const auto& c : cases) {
    inputtest::install_fakes();
    HidBlock hid(c.address);
    input_key_event(SDLK_f, 1);
    input_update_hid();
    EXPECT_EQ(!hid.untouched(), c.written) << std::hex << c.address;
    EXPECT_EQ(g.signals, c.written ? 1 : 0) << std::hex << c.address;
  }
  inputtest::install_fakes();
  input_update_hid();  // no block at all
  EXPECT_EQ(g.signals, 0);
  HidBlock hid;
  input_set_hid_memory(&hid.block, nullptr);  // no event: written, nothing signalled
  input_update_hid();
  EXPECT_EQ(hid.pad_index(), 1u);
  EXPECT_EQ(g.signals, 0);
}

TEST_F(InputState, TraceLinesAndTheTestClock) {
  setenv("ZUM_INPUT_TRACE", "", 1);
  inputtest::install_fakes();
  testing::internal::CaptureStderr();
  input_touch(1, 5, 6);
  input_touch(0, -1, -1);
  input_pad_button_event(0, 1);
  input_pad_button_event(1, 1);
  input_bind_pad_button(2, 0);
  input_pad_button_event(0, 1);
  input_bind_pad_button(2, -1);
  input_pad_button_event(0, 1);
  input_pad_button_event(0, 0);  // releases are not traced
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "input: touch down 5,6\n"
            "input: touch up -1,-1\n"
            "input: pad A -> 3DS B\n"
            "input: pad B -> 3DS A\n"
            "input: pad A -> 3DS another button\n"
            "input: pad A -> 3DS nothing\n");

  double t = 0;
  g.now = 12.5;
  EXPECT_EQ(input_test_clock(10.0, &t), 0);
  EXPECT_DOUBLE_EQ(t, 2.5);
  setenv("ZUM_TEST_FROM_LOAD", "1", 1);
  inputtest::install_fakes();
  unsetenv("ZUM_TEST_FROM_LOAD");
  g.now = 20.0;
  EXPECT_EQ(input_test_clock(10.0, &t), 1);
  EXPECT_EQ(t, -1.0);
  input_mark_state_loaded();
  g.now = 21.25;
  EXPECT_EQ(input_test_clock(10.0, &t), 1);
  EXPECT_DOUBLE_EQ(t, 1.25);
}

}  // namespace
