// The frame's window and controller events: gamepad combos, the menu's input,
// hot keys, the mouse as the touch screen, and keys and buttons to the pad.
#include <SDL2/SDL.h>

#include <cstdio>

#include "game/game.h"
#include "runtime/runtime.h"
#include "video/input_internal.h"
#include "video/video_internal.h"

// Passes each SDL event through a chain of stages, where a stage that uses the event up ends the
// chain. Gamepad combos come first, then early routing (settings keys and pointer remapping), then
// the route_input call, and last the switch that feeds keys, pointer, controller buttons or the
// raw joystick to the pad, the touch screen or the menu. Combos must run first, so that the press
// completing one never reaches the pad. video_events carries what outlives a single event: held
// combo buttons, a Select waiting for its release, a mouse drag or map press.
const char video_activity_poll[] = "reading the window's messages (SDL_PollEvent)";
const char video_activity_event[] = "handling a window or controller event";

VideoEventState video_events;

namespace {

// Shares combo_flags with the two combos' fired bits, which are bits 0 and 1, so it sits at the
// far end of the word.
constexpr uint32_t kBackStartUsed = 1u << 31;
constexpr int kBack = SDL_CONTROLLER_BUTTON_BACK;
constexpr int kStart = SDL_CONTROLLER_BUTTON_START;
constexpr int kLeftStick = SDL_CONTROLLER_BUTTON_LEFTSTICK;
constexpr double kSelectTap = 0.12;

bool input_none() { return native_input_none.load(std::memory_order_relaxed) != 0; }
bool menu_open() { return video_tick_calls.overlay_visible() != 0; }
void keyboard_icons() { input_calls.update_button_style(0, 0); }

// A controller button that drives Select and is part of a combo without
// being the whole of it, or is Back: its Select waits for the release.
bool select_waits_for_release(int button) {
  uint32_t bit = input_button_bit(button);
  for (int c = 0; c < 2; ++c) {
    uint32_t mask = input_combo(c);
    // Example: with a combo mask of 0x30, button bit 0x10 waits, because the other button may
    // still follow. With a mask of just 0x10 it doesn't wait on that combo's account, since the
    // press alone completes it.
    if ((bit & mask) && bit != mask) return true;
  }
  return button == kBack;
}

// Press and release of such a button: true at a release that should act.
bool select_wait_step(bool pressed) {
  VideoEventState& e = video_events;
  if (pressed) {
    e.select_pending = true;
    e.select_fired = false;
    return false;
  }
  // Acts only if the press came through here and no combo fired in between. Back down, Start down,
  // Back up leaves select_fired true, so the release does nothing; a release whose press was
  // swallowed finds select_pending false.
  bool act = e.select_pending && !e.select_fired;
  e.select_pending = false;
  return act;
}

// Sends the pad a release for each button in the mask but one. The last two rounds of the loop
// stand for the two triggers, which are numbered from PAD_BUTTON_LT.
void release_combo_buttons(uint32_t mask, int except) {
  for (int b = 0; b < PAD_BUTTON_COUNT + 2; ++b) {
    int button = b < PAD_BUTTON_COUNT ? b : PAD_BUTTON_LT + (b - PAD_BUTTON_COUNT);
    if (button != except && (input_button_bit(button) & mask)) input_pad_button_event(button, 0);
  }
}

// Gamepad combos. True when the event ends here.
bool track_combos(SDL_JoystickID pad, int button, bool pressed) {
  VideoEventState& e = video_events;
  VideoTickCalls& c = video_tick_calls;
  // Held bits belong to one controller at a time. An event from another one starts afresh, so two
  // controllers can't complete a combo together.
  if (pad != e.combo_pad) {
    e.combo_pad = pad;
    e.combo_held = 0;
    e.combo_flags = 0;
  }
  const uint32_t bit = input_button_bit(button);
  const bool back_or_start = button == kBack || button == kStart;
  // A release re-arms the combos the button belongs to and goes on down the chain, so that a
  // button the pad saw pressed is also seen released.
  if (!pressed) {
    e.combo_held &= ~bit;
    for (int k = 0; k < 2; ++k) {
      if (bit & input_combo(k)) e.combo_flags &= ~(1u << k);
    }
    if (back_or_start) e.combo_flags &= ~kBackStartUsed;
    return false;
  }
  e.combo_held |= bit;
  // Nothing fires here, but the button still counts as held. Marking Back or Start as used keeps
  // one held while the menu closes from opening it again when the other is pressed.
  if (input_none() || menu_open() || c.capture_active() || c.launcher_mode()) {
    if (back_or_start) e.combo_flags |= kBackStartUsed;
    return false;
  }
  if (back_or_start && (e.combo_flags & kBackStartUsed)) return true;
  const uint32_t back_start = input_button_bit(kBack) | input_button_bit(kStart);
  if ((e.combo_held & back_start) == back_start) {
    e.combo_flags |= kBackStartUsed;
    // Back may have gone down first and be waiting for its release; this stops that release from
    // acting as Select as well.
    if (e.select_pending) e.select_fired = true;
    // Start may have gone down first and already be pressed on the pad, so it is let go before the
    // settings open.
    input_pad_button_event(kStart, 0);
    fprintf(stderr, "native: settings (gamepad Back + Start)\n");
    c.toggle_overlay();
    return true;
  }
  for (int k = 0; k < 2; ++k) {
    const uint32_t mask = input_combo(k);
    // Fires when this button belongs to the combo, the whole mask is held and it hasn't fired
    // since one of its buttons was last released. With mask 0x11 and 0x10 held, pressing 0x01
    // makes 0x11 and fires. A mask of 0 never matches.
    if (!(bit & mask) || (e.combo_held & mask) != mask || (e.combo_flags & (1u << k))) continue;
    e.combo_flags |= 1u << k;
    if (e.select_pending) e.select_fired = true;
    // The completing button is left out because its own press ends here and never gets to the pad.
    release_combo_buttons(mask, button);
    fprintf(stderr, "native: %s (gamepad combo)\n", k == 0 ? "quick save" : "quick load");
    if (k == 0) {
      c.quick_save();
    } else {
      c.quick_load();
    }
    return true;
  }
  return false;
}

bool is_f1(const SDL_Event& ev) {
  return (ev.type == SDL_KEYDOWN || ev.type == SDL_KEYUP) && ev.key.keysym.sym == SDLK_F1;
}

// Moves a pointer position from the stereo picture to the layout's window.
void remap_stereo_pointer(int& x, int& y, const VideoTickGeometry& g) {
  // Modes 1 and 2 both put the eyes side by side, so a point in the right half is moved to the
  // left one. At a width of 800, x = 500 becomes 100, and mode 1 then doubles it to 200.
  const int mode = video_stereo_mode();
  if ((mode != 1 && mode != 2) || g.w <= 1) return;
  if (x >= g.w / 2) x -= g.w / 2;
  // Each eye shows the whole layout at half width.
  if (mode == 1) x *= 2;
  if (mode == 2 && video_stereo_halved_height()) y -= g.h / 4;
}

// Early routing. True when the event ends here.
bool route_early(SDL_Event& ev, const VideoTickGeometry& g) {
  VideoTickCalls& c = video_tick_calls;
  if (is_f1(ev)) {
    if (ev.type == SDL_KEYDOWN && !ev.key.repeat) c.toggle_overlay();
    return true;
  }
  const bool settings = video_settings.select_layout == 2;
  if (settings && (ev.type == SDL_KEYDOWN || ev.type == SDL_KEYUP) &&
      input_find_key(ev.key.keysym.sym) == INPUT_SELECT) {
    // With the overlay focused the key goes on to route_input instead of toggling.
    if (c.overlay_has_focus()) return false;
    if (ev.type == SDL_KEYDOWN && !ev.key.repeat) c.toggle_overlay();
    return true;
  }
  const bool button_event =
      ev.type == SDL_CONTROLLERBUTTONDOWN || ev.type == SDL_CONTROLLERBUTTONUP;
  if (button_event && !input_none()) {
    const int button = ev.cbutton.button;
    const bool pressed = ev.type == SDL_CONTROLLERBUTTONDOWN;
    if (settings && input_pad_button_to_input(button) == INPUT_SELECT) {
      if (select_waits_for_release(button)) {
        if (select_wait_step(pressed)) c.toggle_overlay();
      } else if (pressed) {
        c.toggle_overlay();
      }
      return true;
    }
    if (pressed) video_activate_pad_of(ev.cbutton.which);
  }
  if (ev.type == SDL_MOUSEMOTION) {
    // Changes the caller's copy of the event, so route_input and pointer_path both get layout
    // coordinates.
    remap_stereo_pointer(ev.motion.x, ev.motion.y, g);
  } else if (ev.type == SDL_MOUSEBUTTONDOWN || ev.type == SDL_MOUSEBUTTONUP) {
    remap_stereo_pointer(ev.button.x, ev.button.y, g);
  }
  return false;
}

void toggle_fullscreen() {
  video_set_fullscreen(video_is_fullscreen() ? 0 : 1);
  // Asks for the state again after the switch, so what is reported is the mode in force, not the
  // one requested.
  video_tick_calls.set_fullscreen_state(video_is_fullscreen());
}

bool alt_return(const SDL_KeyboardEvent& k) {
  return k.keysym.sym == SDLK_RETURN && (k.keysym.mod & KMOD_ALT);
}

void key_path(const SDL_KeyboardEvent& k, bool pressed) {
  const int32_t key = k.keysym.sym;
  const int input = input_find_key(key);
  // While the menu navigates, presses go to it alone. Releases still reach input_key_event, so a
  // key held since before the menu opened doesn't stay down. Repeats may move the selection but
  // never accept.
  if (qm_menu_nav_active()) {
    const bool accept_key = key == SDLK_RETURN || key == SDLK_KP_ENTER || input == INPUT_A;
    if (pressed) {
      if (key == SDLK_UP || input == INPUT_CIRCLE_UP) qm_menu_nav_move(0, -1);
      if (key == SDLK_DOWN || input == INPUT_CIRCLE_UP + 1) qm_menu_nav_move(0, 1);
      if (key == SDLK_LEFT || input == INPUT_CIRCLE_UP + 2) qm_menu_nav_move(-1, 0);
      if (key == SDLK_RIGHT || input == INPUT_CIRCLE_UP + 3) qm_menu_nav_move(1, 0);
      if (accept_key && !k.repeat) qm_menu_nav_accept(1);
      if (key == SDLK_ESCAPE || input == INPUT_B) qm_menu_nav_back();
      return;
    }
    if (accept_key && !k.repeat) qm_menu_nav_accept(0);
    input_key_event(key, 0);
    return;
  }
  if (k.repeat) return;
  // Fast forward works from this key only while it isn't bound to an input. Slot 0 is the
  // keyboard's, slot 1 the controller's.
  if (key == SDLK_g && input < 0) {
    video_fast_forward_held[0] = pressed;
    return;
  }
  input_key_event(key, pressed ? 1 : 0);
}

void key_event(const SDL_KeyboardEvent& k, bool down) {
  const int32_t key = k.keysym.sym;
  if (down && !k.repeat) {
    keyboard_icons();
    if (alt_return(k) || key == SDLK_F11) {
      toggle_fullscreen();
      return;
    }
    if (key == SDLK_F5) {
      video_tick_calls.quick_save();
      return;
    }
    if (key == SDLK_F8) {
      video_tick_calls.quick_load();
      return;
    }
    if (key == SDLK_F9) {
      if (video_switch_on(video_switch_debug_layout, "ZUM_DEBUG_LAYOUT") || qm_three_ds_mode())
        video_next_layout();
      return;
    }
  }
  // The block above acted on the first press; repeats and releases of the hot keys stop here, so
  // the game's input doesn't see them.
  if (key == SDLK_F5 || key == SDLK_F8 || key == SDLK_F9 || key == SDLK_F11 || alt_return(k))
    return;
  if (key == SDLK_t && input_find_key(key) < 0) {
    if (down && !k.repeat) qm_menu_nav_release();
    return;
  }
  key_path(k, down);
}

void pointer_path(const SDL_Event& ev, const VideoTickGeometry& g) {
  VideoEventState& e = video_events;
  VideoTickCalls& c = video_tick_calls;
  const bool motion = ev.type == SDL_MOUSEMOTION;
  const bool down = ev.type == SDL_MOUSEBUTTONDOWN;
  float x, y;
  bool pressed;
  if (motion) {
    x = float(ev.motion.x);
    y = float(ev.motion.y);
    pressed = (ev.motion.state & SDL_BUTTON_LMASK) != 0;
  } else {
    x = float(ev.button.x);
    y = float(ev.button.y);
    pressed = down && ev.button.button == SDL_BUTTON_LEFT;
  }
  e.mouse_x = x;
  e.mouse_y = y;
  const ScreenRect& b = g.bottom;
  const bool usable = b.shown && b.width >= 1 && b.height >= 1;
  const bool inside = usable && x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
  if (motion) {
    e.last_motion = c.now();
    if (e.right_drag) e.turn_accumulator += float(ev.motion.xrel);
    // Motion matters to the touch screen only as a drag with the left button down, and not when
    // that press began on the map.
    if (!(ev.motion.state & SDL_BUTTON_LMASK) || e.map_press) return;
  } else {
    const bool map = c.map_or_course_shown() != 0;
    if (ev.button.button == SDL_BUTTON_RIGHT) {
      e.right_drag = map && down;
      return;
    }
    // A left press outside the bottom screen while the map shows belongs to the map, and so does
    // its release, wherever the pointer is by then.
    if (ev.button.button == SDL_BUTTON_LEFT && (e.map_press || (down && !inside && map))) {
      e.map_press = down;
      return;
    }
  }
  if (!usable) {
    input_touch(0, -1, -1);
    return;
  }
  if (down && inside) e.touch_began = true;
  // Scales window pixels to the 320 x 240 touch screen. With b.x = 100 and a width of 640, x = 420
  // gives 320 * 320 / 640 = 160. Nothing is clamped here, so a drag that leaves the rectangle can
  // pass values outside that range.
  float tx = (x - b.x) * 320.0f / b.width, ty = (y - b.y) * 240.0f / b.height;
  const bool debug = video_switch_on(video_switch_debug_layout, "ZUM_DEBUG_LAYOUT");
  const bool single = !qm_three_ds_mode() ||
                      ((qm_three_ds_mode() || debug) && !video_settings.bottom_elsewhere.load() &&
                       video_current_layout() == VIDEO_LAYOUT_SINGLE);
  if (single) {
    float ox, oy;
    // When the override declines, the plain scaling above stands.
    if (qm_frame_rect_override_stub(x, y, &ox, &oy)) {
      tx = ox;
      ty = oy;
    }
  }
  input_touch(pressed ? 1 : 0, int(tx), int(ty));
}

void raw_joystick_button(const SDL_JoyButtonEvent& j, bool pressed) {
  VideoTickCalls& c = video_tick_calls;
  // Numbers 8 to 11 are taken by the hat's directions in video_handle_event, so higher buttons
  // must not pass.
  if (j.button > 7) return;
  const int select_layout = video_settings.select_layout;
  if (j.button == 6 && select_layout != 0) {
    if (!pressed) return;
    if (select_layout == 2) {
      c.toggle_overlay();
    } else if (!menu_open()) {
      video_next_layout();
    }
    return;
  }
  if (!menu_open()) input_joystick_button_event(j.button, pressed ? 1 : 0);
}

void button_path(const SDL_ControllerButtonEvent& cb, bool pressed) {
  VideoEventState& e = video_events;
  const int button = cb.button;
  if (qm_menu_nav_active()) {
    if (pressed) {
      if (button == SDL_CONTROLLER_BUTTON_DPAD_UP) qm_menu_nav_move(0, -1);
      if (button == SDL_CONTROLLER_BUTTON_DPAD_DOWN) qm_menu_nav_move(0, 1);
      if (button == SDL_CONTROLLER_BUTTON_DPAD_LEFT) qm_menu_nav_move(-1, 0);
      if (button == SDL_CONTROLLER_BUTTON_DPAD_RIGHT) qm_menu_nav_move(1, 0);
    }
    if (button == qm_buttons_accept_index()) qm_menu_nav_accept(pressed ? 1 : 0);
    if (pressed && button == qm_buttons_back_index()) qm_menu_nav_back();
    input_pad_button_event(button, pressed ? 1 : 0);
    return;
  }
  const bool drives_select = input_pad_button_to_input(button) == INPUT_SELECT;
  const int select_layout = video_settings.select_layout;
  if (select_layout == 1 && drives_select) {
    if (select_waits_for_release(button)) {
      if (select_wait_step(pressed)) video_next_layout();
    } else if (pressed) {
      video_next_layout();
    }
    return;
  }
  if (select_layout == 0 && drives_select && select_waits_for_release(button)) {
    // The press was held back in case a combo followed, so the tap starts at the release. Only the
    // press is sent here; tap_button and tap_release record what must be let go and when.
    if (select_wait_step(pressed)) {
      input_pad_button_event(button, 1);
      e.tap_button = button;
      e.tap_release = video_tick_calls.now() + kSelectTap;
    }
    return;
  }
  if (button == kLeftStick && input_find_pad_button(button) < 0) {
    video_fast_forward_held[1] = pressed;
    return;
  }
  input_pad_button_event(button, pressed ? 1 : 0);
}

}  // namespace

int video_handle_event(const SDL_Event& event, const VideoTickGeometry& g) {
  VideoTickCalls& c = video_tick_calls;
  VideoEventState& e = video_events;
  if (event.type == SDL_QUIT) return 0;
  SDL_Event ev = event;

  if (ev.type == SDL_CONTROLLERBUTTONDOWN || ev.type == SDL_CONTROLLERBUTTONUP) {
    if (track_combos(ev.cbutton.which, ev.cbutton.button, ev.type == SDL_CONTROLLERBUTTONDOWN))
      return 1;
  } else if (ev.type == SDL_CONTROLLERAXISMOTION &&
             ev.caxis.axis >= SDL_CONTROLLER_AXIS_TRIGGERLEFT) {
    const int side = ev.caxis.axis - SDL_CONTROLLER_AXIS_TRIGGERLEFT;
    // Read before the call below, which gets the address of this same state. Only a change counts
    // as a press or release, so a trigger moving while held doesn't repeat one.
    const int before = e.combo_triggers[side];
    const int now = input_trigger_pressed(side, ev.caxis.value, &e.combo_triggers[side]);
    if (now != before && track_combos(ev.caxis.which, PAD_BUTTON_LT + side, now != 0)) return 1;
  }

  if (!c.capture_active() && route_early(ev, g)) return 1;
  if (c.route_input(&ev, g.scale_x, g.scale_y)) return 1;

  const bool raw_from_it = !input_none() && video_raw_joystick_id() >= 0;
  switch (ev.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      key_event(ev.key, ev.type == SDL_KEYDOWN);
      break;
    case SDL_MOUSEBUTTONDOWN:
      keyboard_icons();
      pointer_path(ev, g);
      break;
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEMOTION:
      pointer_path(ev, g);
      break;
    case SDL_MOUSEWHEEL:
      keyboard_icons();
      break;
    case SDL_JOYAXISMOTION:
      if (raw_from_it) video_joystick_axis(ev.jaxis.which, ev.jaxis.axis, ev.jaxis.value);
      break;
    case SDL_JOYHATMOTION:
      // SDL sends these for game controllers too: only the raw joystick's count.
      if (raw_from_it && ev.jhat.which == video_raw_joystick_id()) {
        static const uint8_t kHatBits[4] = {SDL_HAT_UP, SDL_HAT_DOWN, SDL_HAT_LEFT, SDL_HAT_RIGHT};
        for (int i = 0; i < 4; ++i)
          input_joystick_button_event(8 + i, (ev.jhat.value & kHatBits[i]) ? 1 : 0);
      }
      break;
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
      if (raw_from_it && ev.jbutton.which == video_raw_joystick_id())
        raw_joystick_button(ev.jbutton, ev.type == SDL_JOYBUTTONDOWN);
      break;
    case SDL_JOYDEVICEADDED:
    case SDL_CONTROLLERDEVICEADDED:
      // SDL gives a device index in added events but an instance id in removed ones, so the two
      // can't be matched directly.
      if (!input_none()) video_controller_added(ev.jdevice.which);
      break;
    case SDL_JOYDEVICEREMOVED:
      video_joystick_removed(ev.jdevice.which);
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      video_controller_removed(ev.cdevice.which);
      break;
    case SDL_CONTROLLERAXISMOTION:
      if (!input_none()) video_controller_axis(ev.caxis.which, ev.caxis.axis, ev.caxis.value);
      break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      if (!input_none()) button_path(ev.cbutton, ev.type == SDL_CONTROLLERBUTTONDOWN);
      break;
    default:
      break;
  }
  return 1;
}
