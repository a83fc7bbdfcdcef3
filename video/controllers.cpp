// Game controllers: four SDL game controllers, one of them the active pad, and
// one plain joystick; and the scripted test pad on a virtual joystick.
#include <SDL2/SDL.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime.h"
#include "video/input_internal.h"

namespace {

constexpr int kSlots = 4;
constexpr int kAxes = 6;  // SDL's order: left x, left y, right x, right y, left and right trigger
constexpr int kRawAxes = 8;
constexpr int kActivation = 16000;  // an axis past this makes its controller the active pad
const char kTestPadName[] = "ZUM_TEST_PAD";

// A slot is free when pad is null; the other fields only mean something while it is set. The slot
// owns the handle until video_controller_removed or the test reset closes it.
struct ControllerSlot {
  SDL_GameController* pad = nullptr;
  SDL_JoystickID id = -1;
  int type = 0;
  // Last value heard on each axis, kept for inactive pads too, so that a hand-over can take up a
  // stick or trigger already held.
  int16_t axes[kAxes] = {};
};

enum TestPadState { TEST_PAD_UNREAD, TEST_PAD_OFF, TEST_PAD_ON };

// All the state of the real and scripted pads. The default values are the starting state, and
// video_controllers_reset_for_tests returns to them by assigning a fresh object.
struct Controllers {
  ControllerSlot slots[kSlots];
  // Borrowed from one of the slots, never a separate open. It must be cleared or moved when that
  // slot's pad closes.
  SDL_GameController* active = nullptr;
  SDL_Joystick* raw = nullptr;
  SDL_JoystickID raw_id = -1;
  // Already clamped to kRawAxes, so it can serve as the bound for raw_axes.
  int raw_axis_count = 0;
  int16_t raw_axes[kRawAxes] = {};
  // Pressed state of the active pad's left and right triggers, handed by pointer to
  // input_trigger_pressed and compared before and after to find changes.
  int triggers[2] = {};
  // The scripted test pad.
  TestPadState test_state = TEST_PAD_UNREAD;
  int test_pad_only = -1;  // ZUM_TEST_PAD set; -1 not read yet
  const char* script = nullptr;
  SDL_Joystick* test_joystick = nullptr;
  double test_start = 0;
  // The word last put on the virtual joystick; the next call sends only the bits that differ from
  // it.
  uint32_t test_applied = 0;
};
Controllers g_ctl;

const char* type_name(int type) {
  static const char* const kNames[] = {"unknown",       "Xbox 360",      "Xbox One",
                                       "PS3",           "PS4",           "Nintendo Switch Pro",
                                       "virtual",       "PS5",           "Amazon Luna",
                                       "Google Stadia", "NVIDIA Shield", "Joy-Con (L)",
                                       "Joy-Con (R)",   "Joy-Con pair"};
  // A type newer than the table gives "?" instead of reading past its end.
  return type >= 0 && type < int(sizeof kNames / sizeof kNames[0]) ? kNames[type] : "?";
}

const char* or_unknown(const char* s) { return s ? s : "?"; }

// With ZUM_TEST_PAD set the script is the only controller.
bool test_pad_only() {
  // The environment is read once, so a later change goes unnoticed until the reset puts -1 back.
  if (g_ctl.test_pad_only < 0) g_ctl.test_pad_only = getenv("ZUM_TEST_PAD") != nullptr;
  return g_ctl.test_pad_only != 0;
}

ControllerSlot* slot_of_id(SDL_JoystickID id) {
  for (ControllerSlot& s : g_ctl.slots) {
    // Free slots hold id -1, which is also what SDL returns for a bad device index, so the pad
    // test keeps -1 from matching a free slot.
    if (s.pad && s.id == id) return &s;
  }
  return nullptr;
}

ControllerSlot* slot_of_pad(SDL_GameController* pad) {
  // Without this a null pad would match the first free slot.
  if (!pad) return nullptr;
  for (ControllerSlot& s : g_ctl.slots) {
    if (s.pad == pad) return &s;
  }
  return nullptr;
}

void open_controller(int device_index) {
  // A device that is already open keeps its one slot, so a repeated report of it does nothing.
  if (slot_of_id(SDL_JoystickGetDeviceInstanceID(device_index))) return;
  ControllerSlot* slot = nullptr;
  for (ControllerSlot& s : g_ctl.slots) {
    if (!s.pad) {
      slot = &s;
      break;
    }
  }
  if (!slot) return;  // four are open
  SDL_GameController* pad = SDL_GameControllerOpen(device_index);
  if (!pad) return;
  slot->pad = pad;
  slot->type = int(SDL_GameControllerGetType(pad));
  slot->id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
  // Axis events tell only of later changes, so the present positions are read here. A trigger held
  // while the pad is opened then counts at the hand-over.
  for (int a = 0; a < kAxes; ++a) {
    slot->axes[a] = SDL_GameControllerGetAxis(pad, SDL_GameControllerAxis(a));
  }
  int gyro = SDL_GameControllerHasSensor(pad, SDL_SENSOR_GYRO) ? 1 : 0;
  char line[200];
  video_describe_controller(SDL_GameControllerGetJoystick(pad), gyro, line);
  fprintf(stderr, "zum: controller opened: %s (%s; %s)\n", or_unknown(SDL_GameControllerName(pad)),
          type_name(slot->type), line);
  // Only the first pad becomes active by being opened. Later ones wait for an axis past
  // kActivation or a call to video_activate_pad_of.
  if (!g_ctl.active) video_set_active_pad(pad);
}

void open_raw_joystick(int device_index) {
  // The plain joystick is a fallback: it is not opened while a controller is active or another
  // joystick is held.
  if (g_ctl.active || g_ctl.raw) return;
  SDL_Joystick* joy = SDL_JoystickOpen(device_index);
  if (!joy) return;
  g_ctl.raw = joy;
  g_ctl.raw_id = SDL_JoystickInstanceID(joy);
  int axes = SDL_JoystickNumAxes(joy);
  // SDL returns a negative count on error. So -1 becomes 0 axes, and 10 axes become 8.
  g_ctl.raw_axis_count = axes < 0 ? 0 : axes > kRawAxes ? kRawAxes : axes;
  for (int a = 0; a < kRawAxes; ++a) {
    g_ctl.raw_axes[a] = a < g_ctl.raw_axis_count ? SDL_JoystickGetAxis(joy, a) : 0;
  }
  char line[200];
  video_describe_controller(joy, 0, line);
  fprintf(stderr, "zum: controller opened: %s (joystick, %d buttons, %d axes, %d hats; %s)\n",
          or_unknown(SDL_JoystickName(joy)), SDL_JoystickNumButtons(joy), axes,
          SDL_JoystickNumHats(joy), line);
}

// What the pad held goes: the circle pad centred, every button and trigger released.
void release_pad_input() {
  input_set_circle_pad(0, 0);
  input_release_pad();
  g_ctl.triggers[0] = g_ctl.triggers[1] = 0;
}

}  // namespace

void video_controller_added(int device_index) {
  // Real devices are turned away by name here, before anything is opened, so they cannot disturb a
  // scripted run.
  if (test_pad_only()) {
    const char* name = SDL_JoystickNameForIndex(device_index);
    if (!name || strcmp(name, kTestPadName) != 0) return;
  }
  if (SDL_IsGameController(device_index)) {
    open_controller(device_index);
  } else {
    open_raw_joystick(device_index);
  }
}

void video_joystick_removed(SDL_JoystickID id) {
  if (!g_ctl.raw || id != g_ctl.raw_id) return;
  fprintf(stderr, "zum: controller removed: %s\n", or_unknown(SDL_JoystickName(g_ctl.raw)));
  SDL_JoystickClose(g_ctl.raw);
  g_ctl.raw = nullptr;
  g_ctl.raw_id = -1;
  g_ctl.raw_axis_count = 0;
  release_pad_input();
}

void video_controller_removed(SDL_JoystickID id) {
  ControllerSlot* slot = slot_of_id(id);
  if (!slot) return;
  // Kept in a local because the slot is wiped below, before the handle is closed.
  SDL_GameController* pad = slot->pad;
  fprintf(stderr, "zum: controller removed: %s\n", or_unknown(SDL_GameControllerName(pad)));
  for (ControllerSlot& s : g_ctl.slots) {
    if (s.pad == pad) s = ControllerSlot{};
  }
  SDL_GameControllerClose(pad);
  if (g_ctl.active != pad) return;
  // Cleared before a successor is sought, so video_set_active_pad sees a change of pad. Releasing
  // the input first zeroes the triggers, and a trigger held on the next pad then raises a fresh
  // press.
  g_ctl.active = nullptr;
  release_pad_input();
  for (ControllerSlot& s : g_ctl.slots) {
    if (s.pad) {
      video_set_active_pad(s.pad);
      return;
    }
  }
  // Reached only when no other slot holds a pad.
  input_calls.update_button_style(0, 0);
}

void video_controller_axis(SDL_JoystickID id, int axis, int16_t value) {
  ControllerSlot* slot = slot_of_id(id);
  if (!slot || axis < 0 || axis >= kAxes) return;
  // Stored before the activation test, because the hand-over reads this array and must see the
  // value that caused it.
  slot->axes[axis] = value;
  if (slot->pad != g_ctl.active) {
    // Drift on an idle pad stays below this: 16000 leaves the active pad alone, 16001 or -16001
    // takes over.
    if (value >= -kActivation && value <= kActivation) return;
    video_set_active_pad(slot->pad);
  }
  if (axis >= SDL_CONTROLLER_AXIS_TRIGGERLEFT) {
    // The trigger axes are the last two, so this gives 0 for left and 1 for right, the same order
    // as PAD_BUTTON_LT and the button after it.
    int side = axis - SDL_CONTROLLER_AXIS_TRIGGERLEFT;
    int before = g_ctl.triggers[side];
    int now = input_trigger_pressed(side, value, &g_ctl.triggers[side]);
    // A trigger sends many values during one pull; an event goes out only when the pressed state
    // flips.
    if (now != before) input_pad_button_event(PAD_BUTTON_LT + side, now);
  } else {
    video_pad_sticks_to_input();
  }
}

void video_joystick_axis(SDL_JoystickID id, int axis, int16_t value) {
  if (!g_ctl.raw || id != g_ctl.raw_id) return;
  if (axis >= 0 && axis < g_ctl.raw_axis_count) g_ctl.raw_axes[axis] = value;
  video_pad_sticks_to_input();
}

void video_set_active_pad(SDL_GameController* pad) {
  ControllerSlot* slot = slot_of_pad(pad);
  // A pad that is null or not in a slot changes nothing, so this cannot be used to clear the
  // active pad.
  if (!slot) return;
  if (pad != g_ctl.active) {
    // Only the active pad's axes are heard, so a hand-over lets go of the
    // triggers the old pad held and takes up the new pad's sticks and triggers.
    g_ctl.active = pad;
    for (int side = 0; side < 2; ++side) {
      int was = g_ctl.triggers[side];
      // The old pad's state is dropped before the new pad's value is judged, so the result depends
      // on the new pad alone. If both hold the trigger, was and now agree and no event is sent.
      g_ctl.triggers[side] = 0;
      int now = input_trigger_pressed(side, slot->axes[SDL_CONTROLLER_AXIS_TRIGGERLEFT + side],
                                      &g_ctl.triggers[side]);
      if (now != was) input_pad_button_event(PAD_BUTTON_LT + side, now);
    }
    video_pad_sticks_to_input();
  }
  // Sent even when the pad was active already; only the axis hand-over above is skipped in that
  // case.
  input_calls.update_button_style(1, slot->type);
}

int32_t video_raw_joystick_id() { return g_ctl.raw ? g_ctl.raw_id : -1; }

void video_activate_pad_of(int32_t id) {
  if (ControllerSlot* slot = slot_of_id(id)) video_set_active_pad(slot->pad);
}

void video_pad_sticks_to_input() {
  int cx, cy, rx, ry;
  // An active controller wins over the plain joystick, which may still be open if it was found
  // first.
  if (ControllerSlot* s = slot_of_pad(g_ctl.active)) {
    // SDL's y grows downwards, the 3DS pad's upwards.
    cx = s->axes[0];
    // The negation is done in int, so -32768 becomes 32768, one more than an int16_t holds. Keep
    // these variables wider than the axis type.
    cy = -s->axes[1];
    rx = s->axes[2];
    ry = -s->axes[3];
  } else if (g_ctl.raw) {
    const int16_t* a = g_ctl.raw_axes;
    int n = g_ctl.raw_axis_count;
    // Axes the joystick lacks read as centred. With three axes, a[2] drives rx and ry stays 0;
    // with six, a[3] and a[4] are the right stick.
    cx = n >= 1 ? a[0] : 0;
    cy = n >= 2 ? -a[1] : 0;
    // Six axes put the triggers between the sticks; four or five have them after.
    rx = n >= 6 ? a[3] : n >= 3 ? a[2] : 0;
    ry = n >= 6 ? -a[4] : n >= 4 ? -a[3] : 0;
  } else {
    // With no device the last input stays untouched, so values set from elsewhere are not
    // overwritten.
    return;
  }
  input_set_circle_pad(cx, cy);
  input_set_right_stick(rx, ry);
  native_note_camera_stick(float(rx), float(ry));
}

// Writes one line of ids, connection and gyro into out. The connection is guessed from marks in
// the device path, first match wins. Ids 0x1234 and 0x5 with a null path give "1234:0005,
// connection unknown, no gyro reported".
void video_describe_connection(uint16_t vendor, uint16_t product, const char* path, int gyro,
                               char out[200]) {
  char upper[512];
  size_t n = 0;
  // Upper-cased so the searches below ignore case. A null path gives an empty string, and a path
  // over 511 characters is cut to leave room for the terminator.
  for (; path && path[n] && n < sizeof upper - 1; ++n) {
    upper[n] = char(toupper(static_cast<unsigned char>(path[n])));
  }
  upper[n] = 0;
  auto has = [&](const char* s) { return strstr(upper, s) != nullptr; };
  const char* how;
  // Tested by id before the path, since the path of a virtual pad would say nothing about the real
  // one.
  if (vendor == 0x28DE && product == 0x11FF) {
    how = "Steam Input's virtual pad (the real one is behind Steam)";
  } else if (has("{00001124-") || has("BTHENUM") || has("_VID&0002")) {
    how = "Bluetooth";
  } else if (has("{00001812-") || has("BTHLE")) {
    how = "Bluetooth LE";
  } else if (has("XINPUT")) {
    how = "XInput (USB, Bluetooth or a receiver: Windows does not say)";
  } else if (has("USB") || has("HID#VID_")) {
    how = "USB or a 2.4 GHz receiver";
  } else {
    how = "connection unknown";
  }
  // The 200 matches the size callers must provide; a longer line is cut and still terminated.
  snprintf(out, 200, "%04x:%04x, %s, %s", vendor, product, how,
           gyro ? "a gyro" : "no gyro reported");
}

void video_describe_controller(SDL_Joystick* joystick, int gyro, char out[200]) {
  video_describe_connection(SDL_JoystickGetVendor(joystick), SDL_JoystickGetProduct(joystick),
                            SDL_JoystickPath(joystick), gyro, out);
}

int video_has_controller() { return g_ctl.active || g_ctl.raw; }

int video_pad_button_held() {
  if (!g_ctl.active) return 0;
  for (int b = 0; b < PAD_BUTTON_COUNT; ++b) {
    if (SDL_GameControllerGetButton(g_ctl.active, SDL_GameControllerButton(b))) return 1;
  }
  return 0;
}

// Polls SDL for the active pad's state instead of using the cached axes or g_ctl.triggers. The
// plain joystick is not covered and yields 0.
uint32_t video_pad_buttons() {
  if (!g_ctl.active) return 0;
  uint32_t mask = 0;
  for (int b = 0; b < PAD_BUTTON_COUNT; ++b) {
    if (SDL_GameControllerGetButton(g_ctl.active, SDL_GameControllerButton(b))) {
      mask |= input_button_bit(b);
    }
  }
  // The threshold is a percentage of full travel: 50 gives 16383, and a trigger counts from 16384
  // on.
  int t = input_trigger_threshold() * 32767 / 100;
  if (SDL_GameControllerGetAxis(g_ctl.active, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > t) {
    mask |= input_button_bit(PAD_BUTTON_LT);
  }
  if (SDL_GameControllerGetAxis(g_ctl.active, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > t) {
    mask |= input_button_bit(PAD_BUTTON_RT);
  }
  return mask;
}

// ---------------------------------------------------------------------------
// The scripted test pad
// ---------------------------------------------------------------------------
namespace {

struct ScriptName {
  const char* name;
  int bit;
};
// Names a script may use and their bits in the word. Bits 0 to 14 equal SDL's button numbers,
// which lets video_test_pad pass them straight through; 16 to 19 are the right stick, 24 and 25
// the triggers, 26 to 29 the left stick.
constexpr ScriptName kScriptNames[] = {
    {"a", 0},       {"b", 1},       {"x", 2},      {"y", 3},      {"back", 4},
    {"guide", 5},   {"start", 6},   {"l3", 7},     {"r3", 8},     {"lb", 9},
    {"rb", 10},     {"up", 11},     {"down", 12},  {"left", 13},  {"right", 14},
    {"rright", 16}, {"rleft", 17},  {"rup", 18},   {"rdown", 19}, {"lt", 24},
    {"rt", 25},     {"sright", 26}, {"sleft", 27}, {"sup", 28},   {"sdown", 29},
};

uint32_t script_bit(const char* name, size_t len) {
  for (const ScriptName& n : kScriptNames) {
    // The length is compared first because name points into the script and is not terminated; it
    // also keeps "r" from matching "rb".
    if (strlen(n.name) == len && memcmp(n.name, name, len) == 0) return 1u << n.bit;
  }
  return 0;
}

// The button word of the last entry whose time has come; `word` when none has.
uint32_t script_word(const char* script, double t, uint32_t word) {
  // Entries read "seconds:name+name" with commas between, in rising time order. With
  // "1:a,2:a+b,3:" the word is 0x1 at 1.5 s, 0x3 at 2.5 s and 0 from 3 s on.
  const char* p = script;
  while (*p) {
    char* end;
    double at = strtod(p, &end);
    // The first entry that is malformed or still to come ends the walk, so nothing after it is
    // looked at and the last due word stands.
    if (end == p || *end != ':' || at > t) break;
    p = end + 1;
    // Each entry states everything held from then on; it does not add to the one before. An entry
    // with no names releases all.
    word = 0;
    while (*p && *p != ',') {
      size_t len = strcspn(p, "+,");
      // An unknown name adds no bit and is passed over silently.
      word |= script_bit(p, len);
      p += len;
      if (*p == '+') ++p;
    }
    if (*p == ',') ++p;
  }
  return word;
}

int16_t stick_value(uint32_t word, int plus_bit, int minus_bit) {
  bool plus = word & (1u << plus_bit), minus = word & (1u << minus_bit);
  // Opposite directions held together cancel to 0, as does neither.
  return plus == minus ? 0 : plus ? 32767 : -32767;
}

bool start_test_pad() {
  const char* script = getenv("ZUM_TEST_PAD");
  if (!script) return false;
  // Lets SDL deliver joystick events while the window lacks focus, so a scripted run does not
  // depend on it.
  SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  SDL_VirtualJoystickDesc desc;
  memset(&desc, 0, sizeof desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = kAxes;
  desc.nbuttons = PAD_BUTTON_COUNT;
  desc.button_mask = (1u << PAD_BUTTON_COUNT) - 1;
  desc.axis_mask = (1u << kAxes) - 1;
  desc.name = kTestPadName;
  int index = SDL_JoystickAttachVirtualEx(&desc);
  SDL_Joystick* joy = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
  if (!joy) {
    fprintf(stderr, "native: ZUM_TEST_PAD: %s\n", SDL_GetError());
    return false;
  }
  // The pointer leads into the environment and is not a copy, so the variable must stay unchanged
  // while the script runs.
  g_ctl.script = script;
  g_ctl.test_joystick = joy;
  g_ctl.test_start = input_calls.now();
  return true;
}

}  // namespace

void video_test_pad() {
  if (g_ctl.test_state == TEST_PAD_UNREAD) {
    // Tried once: without the variable, or after a failure, the state is TEST_PAD_OFF and later
    // calls return at once.
    g_ctl.test_state = start_test_pad() ? TEST_PAD_ON : TEST_PAD_OFF;
  }
  if (g_ctl.test_state != TEST_PAD_ON) return;
  double t;
  input_test_clock(g_ctl.test_start, &t);
  // The applied word is passed as the fallback, so nothing changes before the first entry is due.
  uint32_t word = script_word(g_ctl.script, t, g_ctl.test_applied);
  // Going from 0x1 to 0x3 leaves 0x2, so only button 1 is sent and button 0 stays held.
  uint32_t changed = word ^ g_ctl.test_applied;
  if (!changed) return;
  SDL_Joystick* joy = g_ctl.test_joystick;
  for (int b = 0; b <= 14; ++b) {
    if (changed & (1u << b)) SDL_JoystickSetVirtualButton(joy, b, (word >> b) & 1);
  }
  for (int side = 0; side < 2; ++side) {
    uint32_t bit = 1u << (24 + side);
    if (changed & bit) {
      // A released trigger sits at the bottom of the raw axis. SDL maps the whole raw range onto
      // the trigger's 0 to 32767, so a raw 0 would read as half pulled.
      SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_TRIGGERLEFT + side,
                                 word & bit ? 32767 : -32768);
    }
  }
  if (changed & (0xFu << 26)) {
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTX, stick_value(word, 26, 27));
    // Down is the plus direction here because SDL's y grows downwards. "sup" sends -32767, which
    // video_pad_sticks_to_input turns into 32767.
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_LEFTY, stick_value(word, 29, 28));
  }
  if (changed & (0xFu << 16)) {
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_RIGHTX, stick_value(word, 16, 17));
    SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_RIGHTY, stick_value(word, 19, 18));
  }
  fprintf(stderr, "native: ZUM_TEST_PAD at %.1f s: %#x\n", t, word);
  // The press reaches the game at the HID update after this one.
  fprintf(stderr, "input: the test pad's word %#x set after HID update %llu at tick %llu\n", word,
          (unsigned long long)input_hid_update_count(), (unsigned long long)input_calls.system_tick());
  g_ctl.test_applied = word;
}

void video_controllers_reset_for_tests() {
  for (ControllerSlot& s : g_ctl.slots) {
    if (s.pad) SDL_GameControllerClose(s.pad);
  }
  if (g_ctl.raw) SDL_JoystickClose(g_ctl.raw);
  if (SDL_Joystick* joy = g_ctl.test_joystick) {
    // The instance id is taken while the handle is still open; it is what finds the device again
    // below, as detaching needs a device index and indices can shift.
    SDL_JoystickID id = SDL_JoystickInstanceID(joy);
    SDL_JoystickClose(joy);
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
  }
  // Also returns test_state and test_pad_only to unread, so the next test can set ZUM_TEST_PAD
  // differently.
  g_ctl = Controllers{};
}
