// The 3DS pad and touch state: host input gathered under one lock, and once a
// tick written into the game's HID shared memory.
#include <SDL2/SDL_keycode.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game.h"
#include "hle/hle.h"
#include "hle/ipc.h"
#include "runtime/runtime.h"
#include "video/input_internal.h"

namespace {

enum { DIR_UP, DIR_DOWN, DIR_LEFT, DIR_RIGHT };
// Circle-key direction bits.
constexpr uint8_t kBoundKey = 1, kArrowKey = 2;
constexpr int kCircleMax = 156;

// HID shared memory as the game reads it.
constexpr uint32_t kPadWrapTick = 0x00, kPadIndex = 0x10, kPadNow = 0x1C, kPadEntries = 0x28;
constexpr uint32_t kTouchWrapTick = 0xA8, kTouchIndex = 0xB8, kTouchNow = 0xC0,
                   kTouchEntries = 0xC8;
constexpr uint32_t kHidWritten = kTouchEntries + 8 * 8;  // the span written each tick

// Slots of the buttons held through controllers: input + 1, 0 when up.
struct PadSlots {
  uint8_t controller[PAD_BUTTON_COUNT];
  uint8_t joystick[JOYSTICK_BUTTON_COUNT];
  uint8_t trigger[2];
};

struct InputState {
  uint32_t key_bits = 0;
  uint32_t second_key_bits = 0;  // ZL and ZR: the same bits as L and R, held apart
  uint8_t circle_keys[4] = {};   // kBoundKey | kArrowKey per direction
  PadSlots slots = {};
  uint32_t pad_bits = 0;
  bool pad_circle[4] = {};
  uint32_t right_stick_bits = 0;
  int stick_x = 0, stick_y = 0;  // y upwards
  int mouse_turn = 0;
  bool touch_pressed = false;
  int touch_x = 0, touch_y = 0;
  uint32_t last_word = 0;
  KernelObject* block = nullptr;
  KernelObject* event = nullptr;
};
InputState g_in;
// HID updates written so far; the scripted pad names the one its press follows.
std::atomic<uint64_t> g_hid_updates{0};

// Switches, read once.
struct Switches {
  bool trace = false;
  bool from_load = false;
  bool test_pad = false;  // the scripted pad's presses are traced to their HID update
  const char* test_touch = nullptr;
  double test_touch_start = 0;
  bool test_touch_started = false;
  std::atomic<double> last_load{0};
  std::atomic<bool> loaded{false};
};
Switches g_sw;

void read_input_switches() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_sw.trace = getenv("ZUM_INPUT_TRACE") != nullptr;
    g_sw.from_load = getenv("ZUM_TEST_FROM_LOAD") != nullptr;
    g_sw.test_touch = getenv("ZUM_TEST_TOUCH");
    g_sw.test_pad = getenv("ZUM_TEST_PAD") != nullptr;
  });
}

void recompute_pad_bits() {
  uint32_t bits = 0;
  bool circle[4] = {};
  auto take = [&](uint8_t slot) {
    int input = int(slot) - 1;
    if (input < 0 || input >= INPUT_COUNT) return;
    if (input >= INPUT_CIRCLE_UP) {
      circle[input - INPUT_CIRCLE_UP] = true;
    } else {
      bits |= input_pad_bit(input);
    }
  };
  for (uint8_t s : g_in.slots.controller) take(s);
  for (uint8_t s : g_in.slots.joystick) take(s);
  for (uint8_t s : g_in.slots.trigger) take(s);
  g_in.pad_bits = bits;
  memcpy(g_in.pad_circle, circle, sizeof circle);
}

void set_bit(uint32_t* word, uint32_t bit, int on) { *word = on ? *word | bit : *word & ~bit; }
void set_bit8(uint8_t* word, uint8_t bit, int on) {
  *word = on ? uint8_t(*word | bit) : uint8_t(*word & ~bit);
}

// 1, 0 or -1 for a pair of opposite directions.
int axis_of(bool plus, bool minus) { return int(plus) - int(minus); }

void put16(uint8_t* p, int v) {
  uint16_t u = uint16_t(v);
  memcpy(p, &u, 2);
}
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// The next ring index; at a wrap to 0 the old wrap tick moves on and the new one is written.
uint32_t next_ring_index(uint8_t* hid, uint32_t index_at, uint32_t tick_at, uint64_t tick) {
  uint32_t index = (get32(hid + index_at) + 1) & 7;
  if (index == 0) {
    memmove(hid + tick_at + 8, hid + tick_at, 8);
    put32(hid + tick_at, uint32_t(tick));
    put32(hid + tick_at + 4, uint32_t(tick >> 32));
  }
  return index;
}

// A touch script entry: its time, and a point or a lift.
struct TouchEntry {
  double t;
  bool press;
  int x, y;
};

// Reads one "time:x:y" or "time:-" entry at *p; false at an entry without a
// number or a colon (reading stops there).
bool read_touch_entry(const char** p, TouchEntry* e) {
  const char* s = *p;
  char* end;
  e->t = strtod(s, &end);
  if (end == s || *end != ':') return false;
  s = end + 1;
  if (*s == '-') {
    e->press = false;
    ++s;
  } else {
    long x = strtol(s, &end, 10);
    if (end == s || *end != ':') return false;
    s = end + 1;
    long y = strtol(s, &end, 10);
    if (end == s) return false;
    e->press = true;
    e->x = int(x);
    e->y = int(y);
    s = end;
  }
  while (*s && *s != ',') ++s;
  if (*s == ',') ++s;
  *p = s;
  return true;
}

// Where the touch script touches at t; false when it gives no touch.
bool script_touch(const char* script, double t, int* x, int* y) {
  TouchEntry last{}, next{};
  bool have_last = false, have_next = false;
  const char* p = script;
  while (*p) {
    TouchEntry e{};
    if (!read_touch_entry(&p, &e)) break;
    if (e.t > t) {
      next = e;
      have_next = true;
      break;
    }
    last = e;
    have_last = true;
  }
  if (!have_last || !last.press) return false;
  *x = last.x;
  *y = last.y;
  if (have_next && next.press && next.t > last.t && last.t >= 0) {
    double f = (t - last.t) / (next.t - last.t);
    *x = int(std::lround(last.x + (next.x - last.x) * f));
    *y = int(std::lround(last.y + (next.y - last.y) * f));
  }
  return true;
}

// The stick scaled into the circle pad's range with a radial dead zone.
void scale_stick(int x, int y, int* cx, int* cy) {
  double d = std::sqrt(double(x) * x + double(y) * y);
  double e = input_dead_zone() * 32768.0 / 100.0;
  if (!(d > e && d > 0)) {
    *cx = *cy = 0;
    return;
  }
  double f = ((d - e) / (32768.0 - e)) / d * 32768.0;
  if (d * f > 32768.0) f = 32768.0 / d;
  *cx = int(std::lround(x * f * kCircleMax / 32768.0));
  *cy = int(std::lround(y * f * kCircleMax / 32768.0));
}

uint32_t circle_direction_bits(int cx, int cy) {
  uint32_t w = 0;
  if (cx > 40) w |= PAD_CIRCLE_RIGHT;
  if (cx < -40) w |= PAD_CIRCLE_LEFT;
  if (cy > 40) w |= PAD_CIRCLE_UP;
  if (cy < -40) w |= PAD_CIRCLE_DOWN;
  return w;
}

// The game's block when it is mapped and the whole span written lies in the guest space.
uint8_t* hid_block_memory() {
  if (!g_in.block || !native_guest_base) return nullptr;
  // The kernel sets the address when the game maps the block.
  uint32_t address = std::atomic_ref<uint32_t>(g_in.block->address).load(std::memory_order_acquire);
  if (address <= 4095 || !guest_range_ok(address, kHidWritten)) return nullptr;
  return guest_ptr(address);
}

bool trace_on() {
  read_input_switches();
  return g_sw.trace;
}

}  // namespace

std::mutex input_mutex;

InputCalls input_default_calls() {
  return InputCalls{kernel_signal_event, kernel_system_tick,           native_now_seconds,
                    qm_controls_held,    qm_world_map_touch_shortcuts, qm_pad_touch_shortcuts,
                    qm_input_touch_stub, qm_buttons_fixed_ab,          qm_buttons_update_style};
}
InputCalls input_calls = input_default_calls();

uint64_t input_hid_update_count() { return g_hid_updates.load(std::memory_order_relaxed); }

void input_set_hid_memory(KernelObject* shared_memory, KernelObject* event) {
  std::lock_guard<std::mutex> lock(input_mutex);
  g_in.block = shared_memory;
  g_in.event = event;
}

void input_key_event(int32_t keycode, int pressed) {
  int input = input_find_key(keycode);
  std::lock_guard<std::mutex> lock(input_mutex);
  if (input < 0) {
    switch (keycode) {
      case SDLK_RETURN:
      case SDLK_KP_ENTER:
        set_bit(&g_in.key_bits, PAD_A, pressed);
        break;
      case SDLK_UP:
        set_bit8(&g_in.circle_keys[DIR_UP], kArrowKey, pressed);
        break;
      case SDLK_DOWN:
        set_bit8(&g_in.circle_keys[DIR_DOWN], kArrowKey, pressed);
        break;
      case SDLK_LEFT:
        set_bit8(&g_in.circle_keys[DIR_LEFT], kArrowKey, pressed);
        break;
      case SDLK_RIGHT:
        set_bit8(&g_in.circle_keys[DIR_RIGHT], kArrowKey, pressed);
        break;
      default:
        break;
    }
    return;
  }
  if (input == INPUT_ZL || input == INPUT_ZR) {
    set_bit(&g_in.second_key_bits, input_pad_bit(input), pressed);
  } else if (input >= INPUT_CIRCLE_UP) {
    set_bit8(&g_in.circle_keys[input - INPUT_CIRCLE_UP], kBoundKey, pressed);
  } else {
    set_bit(&g_in.key_bits, input_pad_bit(input), pressed);
  }
}

void input_pad_button_event(int button, int pressed) {
  uint8_t* slot;
  if (button >= 0 && button < PAD_BUTTON_COUNT) {
    slot = &g_in.slots.controller[button];
  } else if (button == PAD_BUTTON_LT || button == PAD_BUTTON_RT) {
    slot = &g_in.slots.trigger[button - PAD_BUTTON_LT];
  } else {
    return;
  }
  int input = pressed ? input_pad_button_to_input(button) : -1;
  if (pressed && (button == 0 || button == 1) && trace_on()) {
    const char* driven = input == INPUT_A   ? "A"
                         : input == INPUT_B ? "B"
                         : input < 0        ? "nothing"
                                            : "another button";
    fprintf(stderr, "input: pad %s -> 3DS %s\n", button == 0 ? "A" : "B", driven);
  }
  std::lock_guard<std::mutex> lock(input_mutex);
  *slot = uint8_t(input + 1);
  recompute_pad_bits();
}

void input_joystick_button_event(int button, int pressed) {
  // A plain joystick's buttons in the usual order of such pads, then the hat.
  static constexpr int8_t kJoystickInputs[JOYSTICK_BUTTON_COUNT] = {1, 0, 3,  2,  4,  5,
                                                                    9, 8, 10, 11, 12, 13};
  if (button < 0 || button >= JOYSTICK_BUTTON_COUNT) return;
  int input = -1;
  if (pressed) {
    input = kJoystickInputs[button];
    if ((button == 0 || button == 1) && input_calls.fixed_ab()) {
      input = button;
    } else if (button >= 8 && input_right_stick_dpad()) {
      input = INPUT_CIRCLE_UP + (button - 8);
    }
  }
  std::lock_guard<std::mutex> lock(input_mutex);
  g_in.slots.joystick[button] = uint8_t(input + 1);
  recompute_pad_bits();
}

void input_release_pad() {
  std::lock_guard<std::mutex> lock(input_mutex);
  g_in.slots = PadSlots{};
  recompute_pad_bits();
}

void input_set_circle_pad(int x, int y) {
  std::lock_guard<std::mutex> lock(input_mutex);
  g_in.stick_x = x;
  g_in.stick_y = y;
}

void input_set_mouse_turn(int direction) {
  std::lock_guard<std::mutex> lock(input_mutex);
  g_in.mouse_turn = direction > 0 ? 1 : direction < 0 ? -1 : 0;
}

void input_set_right_stick(int x, int y) {
  std::lock_guard<std::mutex> lock(input_mutex);
  g_in.right_stick_bits = input_right_stick_bits(x, y, g_in.right_stick_bits);
}

// Caller holds input_mutex.
void input_clear_right_stick_bits() { g_in.right_stick_bits = 0; }

void input_touch(int pressed, int x, int y) {
  if (trace_on()) fprintf(stderr, "input: touch %s %d,%d\n", pressed ? "down" : "up", x, y);
  std::lock_guard<std::mutex> lock(input_mutex);
  if (pressed && x >= 0 && x < 320 && y >= 0 && y < 240) {
    g_in.touch_pressed = true;
    g_in.touch_x = x;
    g_in.touch_y = y;
  } else {
    g_in.touch_pressed = false;
  }
}

int input_circle_pad_moved() {
  std::lock_guard<std::mutex> lock(input_mutex);
  for (int d = 0; d < 4; ++d) {
    if (g_in.circle_keys[d] || g_in.pad_circle[d]) return 1;
  }
  return std::abs(g_in.stick_x) > 6000 || std::abs(g_in.stick_y) > 6000;
}

uint32_t input_digital_state() {
  std::lock_guard<std::mutex> lock(input_mutex);
  uint32_t w = g_in.key_bits | g_in.second_key_bits | g_in.pad_bits | g_in.right_stick_bits;
  if (g_in.mouse_turn > 0) w |= PAD_RIGHT;
  if (g_in.mouse_turn < 0) w |= PAD_LEFT;
  return w;
}

void input_reset() {
  std::lock_guard<std::mutex> lock(input_mutex);
  // The block, the event and the last word stay: the next update reports the releases.
  InputState fresh;
  fresh.block = g_in.block;
  fresh.event = g_in.event;
  fresh.last_word = g_in.last_word;
  g_in = fresh;
}

void input_mark_state_loaded() {
  g_sw.last_load.store(input_calls.now());
  g_sw.loaded.store(true);
}

int input_test_clock(double start, double* seconds) {
  read_input_switches();
  double t;
  if (g_sw.from_load) {
    t = g_sw.loaded.load() ? input_calls.now() - g_sw.last_load.load() : -1.0;
  } else {
    t = input_calls.now() - start;
  }
  if (seconds) *seconds = t;
  return g_sw.from_load ? 1 : 0;
}

void input_update_hid() {
  std::unique_lock<std::mutex> lock(input_mutex);
  uint8_t* hid = hid_block_memory();
  if (!hid) return;
  read_input_switches();
  const InputState& s = g_in;

  // Circle keys: bound keys and arrows alike, and the controller's D-pad in its circle mode.
  auto held = [&](int d) { return s.circle_keys[d] != 0 || s.pad_circle[d]; };
  int dx = axis_of(held(DIR_RIGHT), held(DIR_LEFT));
  int dy = axis_of(held(DIR_UP), held(DIR_DOWN));
  bool digital = dx || dy;
  int sx, sy;
  scale_stick(s.stick_x, s.stick_y, &sx, &sy);

  uint32_t word = s.key_bits | s.second_key_bits | s.pad_bits | s.right_stick_bits;
  int cx = digital ? dx * kCircleMax : sx;
  int cy = digital ? dy * kCircleMax : sy;
  if (s.mouse_turn > 0) word |= PAD_RIGHT;
  if (s.mouse_turn < 0) word |= PAD_LEFT;
  if (digital && s.mouse_turn == 0 && dx && input_calls.input_touch_stub()) {
    cx = 0;
    word |= dx > 0 ? PAD_RIGHT : PAD_LEFT;
  }

  bool held_back = input_calls.controls_held() != 0;
  uint32_t directions = 0;
  if (held_back) {
    word = 0;
    cx = cy = 0;
  } else {
    word |= circle_direction_bits(cx, cy);
    // Only arrows and the controller count here, not the bound circle keys.
    auto arrow = [&](int d) { return (s.circle_keys[d] & kArrowKey) || s.pad_circle[d]; };
    int ax = axis_of(arrow(DIR_RIGHT), arrow(DIR_LEFT));
    int ay = axis_of(arrow(DIR_UP), arrow(DIR_DOWN));
    if (ax > 0) directions |= PAD_RIGHT;
    if (ax < 0) directions |= PAD_LEFT;
    if (ay > 0) directions |= PAD_UP;
    if (ay < 0) directions |= PAD_DOWN;
    directions |= word & PAD_DPAD;
  }

  bool touch = s.touch_pressed;
  int tx = s.touch_x, ty = s.touch_y;
  int capture = 0;
  int script_x = 0, script_y = 0;
  bool script = false;
  if (g_sw.test_touch) {
    if (!g_sw.test_touch_started) {
      g_sw.test_touch_started = true;
      g_sw.test_touch_start = input_calls.now();
    }
    double t;
    input_test_clock(g_sw.test_touch_start, &t);
    script = script_touch(g_sw.test_touch, t, &script_x, &script_y);
  }
  // A shortcut's touch, else the script's, else the stored one.
  bool shortcut = input_calls.world_map_shortcuts(&word, directions, &capture, &cx, &cy, &tx, &ty);
  if (!shortcut) {
    tx = s.touch_x;
    ty = s.touch_y;
    shortcut = input_calls.pad_shortcuts(&word, &tx, &ty);
  }
  if (shortcut || script) {
    touch = true;
    if (!shortcut) tx = script_x, ty = script_y;
  } else {
    tx = s.touch_x;
    ty = s.touch_y;
  }

  if (capture) {
    // The shortcut has the circle pad: the game gets its own view of it.
    word &= ~(PAD_DPAD | PAD_CIRCLE);
    bool keep = capture & QM_CAPTURE_CIRCLE_KEEP;
    if (s.mouse_turn == 0 && !keep && digital && !held_back) {
      auto bound = [&](int d) { return (s.circle_keys[d] & kBoundKey) != 0; };
      int kx = axis_of(bound(DIR_RIGHT), bound(DIR_LEFT));
      int ky = axis_of(bound(DIR_UP), bound(DIR_DOWN));
      cx = kx || ky ? kx * kCircleMax : sx;
      cy = kx || ky ? ky * kCircleMax : sy;
    }
    if (capture & QM_CAPTURE_CIRCLE_ZERO) {
      cx = cy = 0;
    } else {
      word |= circle_direction_bits(cx, cy);
    }
  }
  if (touch) word |= PAD_TOUCH;

  uint64_t tick = input_calls.system_tick();
  uint32_t pressed = word & ~g_in.last_word;
  uint32_t released = g_in.last_word & ~word;
  uint32_t i = next_ring_index(hid, kPadIndex, kPadWrapTick, tick);
  uint8_t* e = hid + kPadEntries + 16 * i;
  put32(e, word);
  put32(e + 4, pressed);
  put32(e + 8, released);
  put16(e + 12, cx);
  put16(e + 14, cy);
  put32(hid + kPadNow, word);
  put16(hid + kPadNow + 4, cx);
  put16(hid + kPadNow + 6, cy);
  put32(hid + kPadIndex, i);
  g_in.last_word = word;

  if (!touch) tx = ty = 0;
  i = next_ring_index(hid, kTouchIndex, kTouchWrapTick, tick);
  e = hid + kTouchEntries + 8 * i;
  put16(e, tx);
  put16(e + 2, ty);
  put32(e + 4, touch ? 1 : 0);
  put16(hid + kTouchNow, tx);
  put16(hid + kTouchNow + 2, ty);
  put32(hid + kTouchNow + 4, touch ? 1 : 0);
  put32(hid + kTouchIndex, i);

  KernelObject* event = g_in.event;
  // Counted only for the scripted pad's trace: nothing else reads it.
  const uint64_t update =
      g_sw.test_pad ? g_hid_updates.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
  // The kernel lock is taken to signal: never under the input lock.
  lock.unlock();
  if (g_sw.test_pad && pressed) {
    fprintf(stderr, "input: HID update %llu at tick %llu carries the press %#x\n",
            (unsigned long long)update, (unsigned long long)tick, pressed);
  }
  if (event) input_calls.signal_event(event);
}

void input_state_reset_for_tests() {
  read_input_switches();  // so that a later first use cannot read them over again
  std::lock_guard<std::mutex> lock(input_mutex);
  g_in = InputState{};
  g_sw.trace = getenv("ZUM_INPUT_TRACE") != nullptr;
  g_sw.from_load = getenv("ZUM_TEST_FROM_LOAD") != nullptr;
  g_sw.test_touch = getenv("ZUM_TEST_TOUCH");
  g_sw.test_touch_started = false;
  g_sw.loaded.store(false);
  g_sw.last_load.store(0);
  input_calls = input_default_calls();
}
