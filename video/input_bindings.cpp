// The eighteen 3DS inputs, their key and controller bindings, the gamepad
// combos, the stick and trigger settings, and the controls page's texts.
#include <SDL2/SDL_keyboard.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "video/input_internal.h"

namespace {

// Keeps the tables that tie each emulated input to a key and a controller button, and answers
// lookups both ways: from an input to what drives it, and from a key or button to its input. Each
// setting is an atomic, so reads take no lock. Stored values are checked when read, through key_of
// and pad_of, because callers can write to the tables directly. Right-stick mode and the fixed A
// and B buttons override the stored bindings, and both lookups and texts have to allow for that.
struct InputInfo {
  const char* label;
  const char* stem;
  int32_t key;
  int32_t button;
  uint32_t pad_bit;  // 0 for the circle pad's directions
};

// Rows are indexed by the INPUT_ constants, so the order matters: A and B must be 0 and 1, and the
// D-pad and circle pad rows must each run up, down, left, right. The arithmetic in describe_pad
// and input_pad_button_to_input relies on it. A button of -1 means none.
constexpr InputInfo kInputs[INPUT_COUNT] = {
    {"A (jump)", "a", SDLK_f, 1, PAD_A},
    {"B (jump)", "b", SDLK_SPACE, 0, PAD_B},
    {"X (run)", "x", SDLK_r, 3, PAD_X},
    {"Y (run)", "y", SDLK_v, 2, PAD_Y},
    {"L (crouch)", "l", SDLK_q, 9, PAD_L},
    {"R (crouch)", "r", SDLK_e, 10, PAD_R},
    // The game reads no ZL or ZR: the second buttons drive L and R.
    {"L, second button", "zl", SDLK_LSHIFT, PAD_BUTTON_LT, PAD_L},
    {"R, second button", "zr", SDLK_c, PAD_BUTTON_RT, PAD_R},
    {"Start (pause)", "start", SDLK_TAB, 6, PAD_START},
    {"Select (stocked item)", "select", SDLK_BACKSPACE, 4, PAD_SELECT},
    {"D-pad up (camera)", "up", SDLK_1, 11, PAD_UP},
    {"D-pad down (camera)", "down", SDLK_4, 12, PAD_DOWN},
    {"D-pad left (camera)", "left", SDLK_2, 13, PAD_LEFT},
    {"D-pad right (camera)", "right", SDLK_3, 14, PAD_RIGHT},
    {"Circle Pad up", "circle_up", SDLK_w, -1, 0},
    {"Circle Pad down", "circle_down", SDLK_s, -1, 0},
    {"Circle Pad left", "circle_left", SDLK_a, -1, 0},
    {"Circle Pad right", "circle_right", SDLK_d, -1, 0},
};

// Indexed by button number, the same number that kInputs stores and that gives a button its bit in
// a combo mask.
const char* const kButtonNames[PAD_BUTTON_COUNT] = {
    "A",           "B",     "X",        "Y",        "Back",     "Guide",      "Start",
    "L3",          "R3",    "LB",       "RB",       "D-pad up", "D-pad down", "D-pad left",
    "D-pad right", "Share", "Paddle 1", "Paddle 2", "Paddle 3", "Paddle 4",   "Touchpad"};
const char* const kDirections[4] = {"up", "down", "left", "right"};

constexpr uint32_t kDefaultCombos[2] = {0x410, 0x210};  // Back + RB, Back + LB

struct Bindings {
  std::atomic<int32_t> keys[INPUT_COUNT];
  std::atomic<int32_t> pads[INPUT_COUNT];
  std::atomic<uint32_t> combos[2];
  std::atomic<int> dead_zone;
  std::atomic<int> trigger_threshold;
  std::atomic<int> right_stick_dpad;
  Bindings() { set_defaults(); }
  // Stores value by value, so a reader on another thread may briefly see a mix of old and new
  // settings.
  void set_defaults() {
    for (int i = 0; i < INPUT_COUNT; ++i) {
      keys[i].store(kInputs[i].key);
      pads[i].store(kInputs[i].button);
    }
    for (int i = 0; i < 2; ++i) combos[i].store(kDefaultCombos[i]);
    dead_zone.store(5);
    trigger_threshold.store(50);
    right_stick_dpad.store(1);
  }
};
Bindings g_bind;

bool input_in_range(int input) { return input >= 0 && input < INPUT_COUNT; }

// Keycodes are never negative; anything else the settings file held is no key.
int32_t key_of(int input) {
  int32_t k = g_bind.keys[input].load(std::memory_order_relaxed);
  return k >= 0 ? k : -1;
}

int32_t pad_of(int input) {
  int32_t b = g_bind.pads[input].load(std::memory_order_relaxed);
  return input_pad_button_valid(b) ? b : -1;
}

const char* button_name(int button) {
  if (button >= 0 && button < PAD_BUTTON_COUNT) return kButtonNames[button];
  if (button == PAD_BUTTON_LT) return "LT";
  if (button == PAD_BUTTON_RT) return "RT";
  return "button";
}

bool is_dpad_button(int button) { return button >= 11 && button <= 14; }

// The controller half of a binding's text; empty when the controller drives nothing.
void describe_pad(int input, char* out, size_t size) {
  out[0] = 0;
  int32_t b = pad_of(input);
  bool mode = input_right_stick_dpad() != 0;
  bool dpad_input = input >= INPUT_DPAD_UP && input < INPUT_CIRCLE_UP;
  bool circle_input = input >= INPUT_CIRCLE_UP;
  if (!mode || !(dpad_input || circle_input)) {
    if (b >= 0) snprintf(out, size, "Gamepad %s", button_name(b));
    return;
  }
  // In this mode the D-pad inputs follow the right stick and the circle pad
  // the controller's D-pad, whatever is bound.
  const char* name = "";
  const char* sep = "";
  // A bound D-pad button is left out, because in this mode it moves the circle pad. Any other
  // button still works and is named first, as in "Gamepad LB / right stick up".
  if (b >= 0 && !is_dpad_button(b)) {
    name = button_name(b);
    sep = " / ";
  }
  // Both groups of four run in the order of kDirections, so the low two bits pick the name: the
  // third D-pad input gives 2, "left", and the third circle input 6 & 3 = 2 as well.
  const char* dir = kDirections[(input - INPUT_DPAD_UP) & 3];
  snprintf(out, size, dpad_input ? "Gamepad %s%sright stick %s" : "Gamepad %s%sD-pad %s", name, sep,
           dir);
}

}  // namespace

const char* input_button_label(int input) {
  return input_in_range(input) ? kInputs[input].label : "";
}
const char* input_button_key(int input) { return input_in_range(input) ? kInputs[input].stem : ""; }

// Hands out the live table. Values written through it skip the duplicate check and the input_reset
// of bind_unique.
std::atomic<int32_t>* input_key_bindings() { return g_bind.keys; }
std::atomic<int32_t>* input_pad_bindings() { return g_bind.pads; }

void input_default_key_bindings() {
  for (int i = 0; i < INPUT_COUNT; ++i) g_bind.keys[i].store(kInputs[i].key);
}
void input_default_pad_bindings() {
  for (int i = 0; i < INPUT_COUNT; ++i) g_bind.pads[i].store(kInputs[i].button);
}

bool input_pad_button_valid(int32_t button) {
  return (button >= 0 && button < PAD_BUTTON_COUNT) || button == PAD_BUTTON_LT ||
         button == PAD_BUTTON_RT;
}

uint32_t input_pad_bit(int input) { return input_in_range(input) ? kInputs[input].pad_bit : 0; }

int input_find_key(int32_t keycode) {
  // Unbound inputs read as -1, so a search for -1 would otherwise find the first of them.
  if (keycode < 0) return -1;
  for (int i = 0; i < INPUT_COUNT; ++i) {
    // If the table holds a key twice, the input with the lowest number wins.
    if (key_of(i) == keycode) return i;
  }
  return -1;
}

int input_find_pad_button(int button) {
  if (!input_pad_button_valid(button)) return -1;
  for (int i = 0; i < INPUT_COUNT; ++i) {
    if (pad_of(i) == button) return i;
  }
  return -1;
}

namespace {
// A key or button drives one input only: whoever held the value loses it.
void bind_unique(std::atomic<int32_t>* table, int input, int32_t value) {
  if (!input_in_range(input)) return;
  for (int i = 0; i < INPUT_COUNT; ++i) {
    if (table[i].load(std::memory_order_relaxed) == value) table[i].store(-1);
  }
  table[input].store(value);
  // Nothing may stay pressed through a binding that no longer exists.
  input_reset();
}
}  // namespace

void input_bind_key(int input, int32_t keycode) { bind_unique(g_bind.keys, input, keycode); }
void input_bind_pad_button(int input, int32_t button) { bind_unique(g_bind.pads, input, button); }

// The button that drives an input, or -1. With swap set, A and B answer with buttons 0 and 1
// whatever is bound, and another input bound to one of those two gets -1, since the button is
// taken.
int input_pad_binding_of(int input, int swap) {
  if (!input_in_range(input)) return -1;
  if (swap && (input == INPUT_A || input == INPUT_B)) return input;
  int32_t b = pad_of(input);
  if (swap && (b == 0 || b == 1)) return -1;
  return b;
}

int input_pad_button_to_input(int button) {
  if (!input_pad_button_valid(button)) return -1;
  // Comes before the other rules, so the controller's D-pad moves the circle pad whatever it is
  // bound to: button 13 gives INPUT_CIRCLE_UP + 2, circle left.
  if (input_right_stick_dpad() && is_dpad_button(button)) return INPUT_CIRCLE_UP + (button - 11);
  if (input_calls.fixed_ab()) {
    // Button and input numbers agree here, so button 0 is A and 1 is B. Any other button bound to
    // A or B then drives nothing.
    if (button == 0 || button == 1) return button;
    int input = input_find_pad_button(button);
    return input == INPUT_A || input == INPUT_B ? -1 : input;
  }
  return input_find_pad_button(button);
}

void input_set_right_stick_dpad(int on) {
  // The mode and the held direction bits change under one lock; a direction held at the switch
  // would otherwise stay pressed with nothing left to release it.
  std::lock_guard<std::mutex> lock(input_mutex);
  g_bind.right_stick_dpad.store(on ? 1 : 0);
  input_clear_right_stick_bits();
}
int input_right_stick_dpad() { return g_bind.right_stick_dpad.load(std::memory_order_relaxed); }

uint32_t input_right_stick_bits(int x, int y, uint32_t held) {
  if (!input_right_stick_dpad()) return 0;
  int ax = std::abs(x), ay = std::abs(y);
  int m = std::max(ax, ay);
  // Hysteresis: a direction comes past 16000 and lasts down to 11000.
  if (m < (held ? 11000 : 16000)) return 0;
  // Gives one direction at a time, never a diagonal; when both axes are equal the vertical one
  // wins.
  if (ay < ax) return x > 0 ? PAD_RIGHT : PAD_LEFT;
  return y > 0 ? PAD_UP : PAD_DOWN;
}

// Values outside 0 to 30 are pulled to the nearest end, so readers need no check of their own.
void input_set_dead_zone(int percent) { g_bind.dead_zone.store(std::clamp(percent, 0, 30)); }
int input_dead_zone() { return g_bind.dead_zone.load(std::memory_order_relaxed); }
void input_set_trigger_threshold(int percent) {
  g_bind.trigger_threshold.store(std::clamp(percent, 10, 90));
}
int input_trigger_threshold() { return g_bind.trigger_threshold.load(std::memory_order_relaxed); }

// The caller keeps one state per trigger, starting at 0, and passes it in each time.
int input_trigger_pressed(int, int value, int* state) {
  int t = input_trigger_threshold() * 32767 / 100;
  // Releasing needs a lower value than pressing. At 50 percent, t is 16383: the trigger goes down
  // above 16383 and comes up at 9829 or below, so a finger resting near the threshold does not
  // make it chatter.
  int pressed = *state ? value > (6 * t) / 10 : value > t;
  *state = pressed;
  return pressed;
}

// The triggers take bits 24 and 25, apart from the ordinary buttons, and input_describe_combo has
// to decode the same layout. An unknown button gives 0, which adds nothing to a mask.
uint32_t input_button_bit(int button) {
  if (button >= 0 && button < PAD_BUTTON_COUNT) return 1u << button;
  if (button == PAD_BUTTON_LT) return 1u << 24;
  if (button == PAD_BUTTON_RT) return 1u << 25;
  return 0;
}

uint32_t input_combo(int combo) {
  if (combo < 0 || combo > 1) return 0;
  return g_bind.combos[combo].load(std::memory_order_relaxed);
}

void input_set_combo(int combo, uint32_t mask) {
  if (combo < 0 || combo > 1) return;
  // One set of buttons cannot both save and load.
  if (mask && g_bind.combos[1 - combo].load() == mask) g_bind.combos[1 - combo].store(0);
  g_bind.combos[combo].store(mask);
}

void input_describe_binding(int input, char* out, size_t size) {
  if (!out || !size) return;
  if (!input_in_range(input)) {
    snprintf(out, size, "Not set");
    return;
  }
  char key[64] = "";
  if (int32_t k = key_of(input); k >= 0) {
    const char* name = SDL_GetKeyName(k);
    // SDL gives an empty name for a key it does not know; the question mark shows that something
    // is bound all the same.
    snprintf(key, sizeof key, "Key %s", name && *name ? name : "?");
  }
  char pad[48];
  describe_pad(input, pad, sizeof pad);
  if (!key[0] && !pad[0]) {
    snprintf(out, size, "Not set");
    return;
  }
  // The comma appears only between two halves. By default A reads "Key F, Gamepad B", because its
  // button number is 1.
  snprintf(out, size, "%s%s%s", key, key[0] && pad[0] ? ", " : "", pad);
}

void input_describe_combo(int combo, char* out, size_t size) {
  if (!out || !size) return;
  out[0] = 0;
  uint32_t mask = input_combo(combo);
  size_t used = 0;
  bool first = true;
  // Goes by rising bit, so 0x410 reads "Back + RB" however it was entered. Bits that stand for no
  // button are passed over.
  for (int bit = 0; bit < 26 && used < size; ++bit) {
    if (!(mask & (1u << bit))) continue;
    int button = bit < PAD_BUTTON_COUNT ? bit
                 : bit == 24            ? PAD_BUTTON_LT
                 : bit == 25            ? PAD_BUTTON_RT
                                        : -1;
    if (button < 0) continue;
    int n = snprintf(out + used, size - used, "%s%s", first ? "" : " + ", button_name(button));
    if (n < 0) break;
    // snprintf returns the length it wanted, so a text that is cut pushes used to size or beyond
    // and ends the loop; the output stays terminated.
    used += size_t(n);
    first = false;
  }
}

void input_bindings_reset_for_tests() { g_bind.set_defaults(); }
