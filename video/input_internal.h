// Input bindings, the 3DS pad state and the controllers: what the files of
// this area share, and what the frame's event phase calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "video/video.h"

typedef struct _SDL_Joystick SDL_Joystick;
typedef int32_t SDL_JoystickID;

// 3DS pad bits.
enum : uint32_t {
  PAD_A = 1u << 0,
  PAD_B = 1u << 1,
  PAD_SELECT = 1u << 2,
  PAD_START = 1u << 3,
  PAD_RIGHT = 1u << 4,
  PAD_LEFT = 1u << 5,
  PAD_UP = 1u << 6,
  PAD_DOWN = 1u << 7,
  PAD_R = 1u << 8,
  PAD_L = 1u << 9,
  PAD_X = 1u << 10,
  PAD_Y = 1u << 11,
  PAD_TOUCH = 1u << 20,
  PAD_CIRCLE_RIGHT = 1u << 28,
  PAD_CIRCLE_LEFT = 1u << 29,
  PAD_CIRCLE_UP = 1u << 30,
  PAD_CIRCLE_DOWN = 1u << 31,
  PAD_DPAD = PAD_RIGHT | PAD_LEFT | PAD_UP | PAD_DOWN,
  PAD_CIRCLE = PAD_CIRCLE_RIGHT | PAD_CIRCLE_LEFT | PAD_CIRCLE_UP | PAD_CIRCLE_DOWN,
};

// Inputs with a meaning of their own in the pad state.
enum : int {
  INPUT_A = 0,
  INPUT_B = 1,
  INPUT_ZL = 6,
  INPUT_ZR = 7,
  INPUT_SELECT = 9,
  INPUT_DPAD_UP = 10,    // then down, left, right
  INPUT_CIRCLE_UP = 14,  // then down, left, right
};
// Controller buttons past SDL's 0..20.
enum : int { PAD_BUTTON_COUNT = 21, PAD_BUTTON_LT = 100, PAD_BUTTON_RT = 101 };
constexpr int JOYSTICK_BUTTON_COUNT = 12;  // 8..11 are the hat

// What the input code calls outside itself; tests put doubles here.
struct InputCalls {
  void (*signal_event)(KernelObject* event);
  uint64_t (*system_tick)();
  double (*now)();  // seconds on the monotonic clock
  int (*controls_held)();
  int (*world_map_shortcuts)(uint32_t* pad, uint32_t directions, int* capture, int* circle_x,
                             int* circle_y, int* x, int* y);
  int (*pad_shortcuts)(uint32_t* pad, int* x, int* y);
  int (*input_touch_stub)();
  bool (*fixed_ab)();
  void (*update_button_style)(int has_pad, int pad_type);
};
extern InputCalls input_calls;
InputCalls input_default_calls();

// Guards the pad state; the game layer's calls in input_update_hid run under it.
extern std::mutex input_mutex;

// Bindings.
int input_find_key(int32_t keycode);
int input_find_pad_button(int button);
uint32_t input_pad_bit(int input);  // 0 for the circle inputs and past 17
// Whether a value is a controller button that can be bound (0..20, 100, 101).
bool input_pad_button_valid(int32_t button);
// The new pressed state of a trigger; *state keeps it between calls.
int input_trigger_pressed(int side, int value, int* state);
// The right-stick D-pad bits for a stick at (x, y), y upwards, given the bits
// held now; 0 with the mode off.
uint32_t input_right_stick_bits(int x, int y, uint32_t held);

// Pad state.
void input_key_event(int32_t keycode, int pressed);
void input_release_pad();
void input_set_circle_pad(int x, int y);
void input_set_mouse_turn(int direction);
void input_set_right_stick(int x, int y);
void input_clear_right_stick_bits();

// Controllers (the frame's event phase calls these with SDL's numbers).
void video_controller_added(int device_index);
void video_controller_removed(SDL_JoystickID id);
void video_joystick_removed(SDL_JoystickID id);
void video_controller_axis(SDL_JoystickID id, int axis, int16_t value);
// An axis of the plain joystick (events of other joysticks are ignored).
void video_joystick_axis(SDL_JoystickID id, int axis, int16_t value);
// What the frame's event phase asks: -1 without a raw joystick; the first
// open controller with that instance id becomes the active pad.
int32_t video_raw_joystick_id();
void video_activate_pad_of(SDL_JoystickID id);
void video_pad_sticks_to_input();
void video_describe_controller(SDL_Joystick* joystick, int gyro, char out[200]);
// The connection text from the facts SDL gives.
void video_describe_connection(uint16_t vendor, uint16_t product, const char* path, int gyro,
                               char out[200]);
void video_test_pad();
// HID updates written since the start.
uint64_t input_hid_update_count();

// Tests: everything back to its start, switches read again, calls restored
// (controllers: the open handles closed).
void input_bindings_reset_for_tests();
void input_state_reset_for_tests();
void video_controllers_reset_for_tests();
