// Bindings: one input per key or button, combos, trigger and right-stick
// hysteresis, the A/B swap, the controls page's texts, and damaged tables.
#include <SDL2/SDL_keycode.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/video/input_fixture.h"

namespace {

using inputtest::g;

// The tests leave bindings, combos and modes changed and expect the defaults at their start, so
// none may rely on what another left behind.
class InputBindings : public ::testing::Test {
 protected:
  void SetUp() override { inputtest::install_fakes(); }
};

std::string describe(int input) {
  char text[160];
  input_describe_binding(input, text, sizeof text);
  return text;
}

// size can be smaller than the buffer to test cutting, but must not exceed 160. An empty result
// still has to be terminated, as the text is read as a C string.
std::string combo_text(int combo, size_t size = 160) {
  char text[160];
  input_describe_combo(combo, text, size);
  return text;
}

TEST_F(InputBindings, AKeyOrButtonDrivesOneInput) {
  // Both tables are live: the entries read below show later bind calls, and other tests write
  // damaged values straight into them.
  auto keys = input_key_bindings();
  auto pads = input_pad_bindings();
  input_bind_key(2, SDLK_SPACE);  // X takes Space from B
  EXPECT_EQ(keys[2], SDLK_SPACE);
  EXPECT_EQ(keys[1], -1);
  EXPECT_EQ(input_find_key(SDLK_SPACE), 2);
  EXPECT_EQ(describe(1), "Gamepad A");
  input_bind_pad_button(1, -1);
  EXPECT_EQ(describe(1), "Not set");

  input_bind_pad_button(4, 0);  // L takes button A (B's until just now)
  EXPECT_EQ(pads[4], 0);
  EXPECT_EQ(input_find_pad_button(9), -1);  // LB was L's
  // Button 0 moves on from input 4 to input 0, and the loser is left at -1 instead of sharing it.
  input_bind_pad_button(0, 0);
  EXPECT_EQ(pads[4], -1);
  EXPECT_EQ(input_find_pad_button(0), 0);

  // Valid inputs are 0 to 17, so 18 and -1 sit just outside either end and the key must stay
  // unbound.
  input_bind_key(18, SDLK_z);  // no such input
  input_bind_key(-1, SDLK_z);
  EXPECT_EQ(input_find_key(SDLK_z), -1);

  input_default_key_bindings();
  input_default_pad_bindings();
  EXPECT_EQ(input_find_key(SDLK_SPACE), 1);
  EXPECT_EQ(input_find_pad_button(0), 1);
  EXPECT_EQ(input_find_pad_button(9), 4);
}

TEST_F(InputBindings, ABindingChangeReleasesWhatIsHeld) {
  input_key_event(SDLK_f, 1);
  input_pad_button_event(9, 1);
  input_set_circle_pad(20000, 0);
  ASSERT_EQ(input_digital_state(), PAD_A | PAD_L);
  ASSERT_TRUE(input_circle_pad_moved());
  // F is held as A when it is bound to input 5. Its release would then be looked up as input 5 and
  // A could stay stuck, so everything held is dropped, the circle pad included.
  input_bind_key(5, SDLK_f);
  EXPECT_EQ(input_digital_state(), 0u);
  EXPECT_FALSE(input_circle_pad_moved());
}

TEST_F(InputBindings, CombosStayApart) {
  // A mask has one bit per controller button: 0x410 is bits 4 and 10, Back and RB, and 0x210 is
  // bits 4 and 9, Back and LB. Sharing Back is fine; a clash means equal masks.
  EXPECT_EQ(input_combo(0), 0x410u);
  EXPECT_EQ(input_combo(1), 0x210u);
  EXPECT_EQ(combo_text(0), "Back + RB");
  input_set_combo(0, 0x210);  // Back + LB: quick load had it
  EXPECT_EQ(input_combo(0), 0x210u);
  EXPECT_EQ(input_combo(1), 0u);
  EXPECT_EQ(combo_text(1), "");
  input_set_combo(1, 0);  // an empty mask clears nothing else
  EXPECT_EQ(input_combo(0), 0x210u);
  // The combos are 0 and 1. Setting another index is ignored, and reading one gives an empty mask
  // and an empty text.
  input_set_combo(2, 0x1);
  input_set_combo(-1, 0x1);
  EXPECT_EQ(input_combo(2), 0u);
  EXPECT_EQ(combo_text(2), "");

  // Bit 22 belongs to no named button, so it leaves neither a name nor an extra " + " in the text.
  input_set_combo(1, input_button_bit(0) | input_button_bit(20) | input_button_bit(100) |
                         input_button_bit(101) | (1u << 22));
  EXPECT_EQ(combo_text(1), "A + Touchpad + LT + RT");
  EXPECT_EQ(combo_text(1, 10), "A + Touch");  // cut to fit, terminated
}

TEST_F(InputBindings, ButtonBits) {
  // Buttons 0 to 20 map to the bit of the same number, and the trigger codes 100 and 101 to bits
  // 24 and 25. Anything else gives 0, which adds nothing to a mask.
  const std::pair<int, uint32_t> cases[] = {{0, 1u},         {20, 1u << 20},  {21, 0},
                                            {100, 1u << 24}, {101, 1u << 25}, {-1, 0},
                                            {99, 0},         {102, 0}};
  for (auto [button, bit] : cases) EXPECT_EQ(input_button_bit(button), bit) << button;
}

TEST_F(InputBindings, TriggerPressesAndReleasesWithHysteresis) {
  // T is the threshold's percentage of 32767, so 50 gives 16383. A press needs a value above T,
  // while a held trigger lets go at about 60% of T: 9830 still holds and 9829 releases.
  struct Case {
    int threshold, state, value, pressed;
  } cases[] = {
      {50, 0, 16383, 0}, {50, 0, 16384, 1}, {50, 1, 9830, 1},
      {50, 1, 9829, 0},  {5, 0, 3276, 0},   {5, 0, 3277, 1},  // clamped to 10: T = 3276
      {95, 0, 29490, 0}, {95, 0, 29491, 1},                   // clamped to 90: T = 29490
  };
  for (const Case& c : cases) {
    input_set_trigger_threshold(c.threshold);
    int state = c.state;
    // The caller owns the held state: it goes in as the previous result and must come back equal
    // to the new one.
    EXPECT_EQ(input_trigger_pressed(0, c.value, &state), c.pressed)
        << c.threshold << " " << c.state << " " << c.value;
    EXPECT_EQ(state, c.pressed);
  }
  input_set_dead_zone(-3);
  EXPECT_EQ(input_dead_zone(), 0);
  input_set_dead_zone(31);
  EXPECT_EQ(input_dead_zone(), 30);
}

TEST_F(InputBindings, RightStickDrivesTheDpadWithHysteresis) {
  const struct {
    int x, y;
    // Order matters, as the held direction carries over: 12000 keeps the right pressed at 17000,
    // though 15000 was too weak to press, and 10000 releases it. The larger axis wins, and the tie
    // at 16000, -16000 goes to the vertical.
    uint32_t bits;
  } steps[] = {{15000, 15000, 0},         {17000, 3000, PAD_RIGHT}, {12000, 3000, PAD_RIGHT},
               {10000, 3000, 0},          {-3000, 16000, PAD_UP},   {16000, -16000, PAD_DOWN},
               {-16000, -15000, PAD_LEFT}};
  for (const auto& s : steps) {
    input_set_right_stick(s.x, s.y);
    EXPECT_EQ(input_digital_state(), s.bits) << s.x << ", " << s.y;
  }
  input_set_right_stick_dpad(0);
  EXPECT_EQ(input_digital_state(), 0u);  // the mode change drops the held direction
  input_set_right_stick(30000, 0);
  EXPECT_EQ(input_digital_state(), 0u);
}

TEST_F(InputBindings, ControlsPageTexts) {
  auto pads = input_pad_bindings();
  EXPECT_EQ(describe(10), "Key 1, Gamepad right stick up");
  EXPECT_EQ(describe(14), "Key W, Gamepad D-pad up");
  EXPECT_EQ(describe(0), "Key F, Gamepad B");
  EXPECT_EQ(describe(6), "Key Left Shift, Gamepad LT");
  EXPECT_EQ(describe(18), "Not set");
  // An input reached by its own button and by the stick lists both after a single "Gamepad", the
  // button first.
  input_bind_pad_button(13, 9);  // D-pad right on LB
  EXPECT_EQ(describe(13), "Key 3, Gamepad LB / right stick right");
  // In right-stick mode button 12 already drives input 15, so the extra binding must not name it
  // twice.
  input_bind_pad_button(15, 12);  // circle down on the D-pad's own button
  EXPECT_EQ(describe(15), "Key S, Gamepad D-pad down");
  input_bind_key(15, -1);
  EXPECT_EQ(describe(15), "Gamepad D-pad down");

  // With the mode off the D-pad buttons return to inputs 10 to 13. Input 14 is left with its key,
  // while 15 keeps button 12 through the binding made above.
  input_set_right_stick_dpad(0);
  EXPECT_EQ(describe(10), "Key 1, Gamepad D-pad up");
  EXPECT_EQ(describe(14), "Key W");
  EXPECT_EQ(describe(15), "Gamepad D-pad down");
  input_bind_key(16, -1);
  EXPECT_EQ(describe(16), "Not set");
  pads[8] = 15;
  EXPECT_EQ(describe(8), "Key Tab, Gamepad Share");

  // Twelve bytes leave room for 11 characters and the terminator, so the text stops inside
  // "Shift".
  char small[12];
  input_describe_binding(6, small, sizeof small);
  EXPECT_STREQ(small, "Key Left Sh");
}

TEST_F(InputBindings, SwapPutsAAndBOnTheFaceButtons) {
  // X takes button 1 from A, which had it by default, so the swap below has a real conflict to
  // settle.
  input_bind_pad_button(2, 1);  // X on controller button B
  input_bind_pad_button(0, 5);  // A on Guide
  EXPECT_EQ(input_pad_button_to_input(1), 2);
  EXPECT_EQ(input_pad_button_to_input(5), 0);
  EXPECT_EQ(input_pad_binding_of(2, 0), 1);

  // Read live, with no call to apply it. Controller buttons 0 and 1 now mean A and B whatever the
  // table says, so X loses button 1 and has no button left.
  g.fixed_ab = true;
  EXPECT_EQ(input_pad_button_to_input(0), 0);
  EXPECT_EQ(input_pad_button_to_input(1), 1);
  EXPECT_EQ(input_pad_button_to_input(5), -1);  // A's own binding does not count
  EXPECT_EQ(input_pad_button_to_input(3), -1);  // X's old button, free now
  EXPECT_EQ(input_pad_binding_of(0, 1), 0);
  EXPECT_EQ(input_pad_binding_of(1, 1), 1);
  EXPECT_EQ(input_pad_binding_of(2, 1), -1);
  EXPECT_EQ(input_pad_binding_of(18, 1), -1);
  input_pad_button_event(1, 1);
  EXPECT_EQ(input_digital_state(), PAD_B);
  // Releases B with the same mapping that pressed it, so nothing stays held for the checks that
  // follow.
  input_pad_button_event(1, 0);

  // The right-stick mode wins for the D-pad buttons.
  EXPECT_EQ(input_pad_button_to_input(11), 14);
  EXPECT_EQ(input_pad_button_to_input(14), 17);
  input_set_right_stick_dpad(0);
  EXPECT_EQ(input_pad_button_to_input(11), 10);
}

TEST_F(InputBindings, OutOfRangeTableValuesCountAsUnbound) {
  auto keys = input_key_bindings();
  auto pads = input_pad_bindings();
  // What a damaged settings file or the menu may leave in the tables.
  keys[3] = -7;
  // These writes bypass the bind functions and their range checks, so the readers have to reject
  // bad values themselves.
  keys[4] = INT_MIN;
  pads[3] = 55;
  pads[4] = INT_MAX;
  pads[5] = -1000;
  // 21 is one past the last button and 99 one below the first trigger code, the closest misses on
  // either side of the gap.
  pads[6] = 21;
  pads[7] = 99;
  EXPECT_EQ(describe(3), "Not set");
  EXPECT_EQ(describe(4), "Not set");
  // The two halves are judged apart: a damaged button does not cost the input its key.
  EXPECT_EQ(describe(5), "Key E");
  // The value is in the table at input 3, so a plain search would find it. It must be refused
  // before or despite the match.
  EXPECT_EQ(input_find_key(-7), -1);
  EXPECT_EQ(input_find_pad_button(55), -1);
  EXPECT_EQ(input_find_pad_button(21), -1);
  EXPECT_EQ(input_pad_binding_of(3, 0), -1);
  EXPECT_EQ(input_pad_binding_of(4, 1), -1);
  EXPECT_EQ(input_pad_button_to_input(55), -1);
  // 55, 21 and 99 match table entries, so a lookup without a range check would press inputs 3, 6
  // and 7. The extreme values would be dangerous as shift counts or indexes.
  for (int button : {55, 21, 99, -1000, INT_MAX, INT_MIN, 102}) {
    input_pad_button_event(button, 1);
    input_joystick_button_event(button, 1);
  }
  input_key_event(-7, 1);
  input_key_event(INT_MIN, 1);
  EXPECT_EQ(input_digital_state(), 0u);
  // Bits with no button behind them are set here too, and the text must skip them.
  input_set_combo(0, 0xFFFFFFFF);
  EXPECT_EQ(combo_text(0).substr(0, 8), "A + B + ");
  EXPECT_EQ(combo_text(0).size(), 159u);  // every button named, cut at the text's end
}

}  // namespace
