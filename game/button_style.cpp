// Which buttons the player is shown: the style follows the device used last
// (keyboard and mouse, or a controller's maker), and the words derived from it
// tell the icon sheets, the font glyphs, the input mapping and the menu which
// letter, symbol or key to show for each 3DS button.
#include <SDL2/SDL_gamecontroller.h>
#include <SDL2/SDL_keyboard.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "game/game.h"
#include "game/game_internal.h"
#include "video/video.h"

// Turns the device in use into a style number and seven packed words that other code can read
// without a lock to draw its button prompts. qm_buttons_update_style picks the style, with
// QM_BUTTON_ICONS ahead of the device, and qm_buttons_set_style rebuilds the words from the
// current bindings and publishes them. A changed confirm setting, a changed icon context and
// qm_buttons_refresh lead back into qm_buttons_set_style, which raises the counter last so that a
// reader can poll it. Labels are not among the words: they are worked out from the style and the
// bindings at the time of the call.
std::atomic<int32_t> qm_button_style{QM_BUTTONS_UNKNOWN};
// Two bits per input, A in the lowest field, then B, X and Y; a field holds the letter to draw, 0
// to 3. 0xE4 is 11 10 01 00 in binary, so field i holds i and A is drawn as A.
std::atomic<int32_t> qm_icon_face_map{0xE4};
std::atomic<int32_t> qm_menu_face_map{0xE4};
// Three bits per input, A lowest: 0 for no symbol, otherwise the number of the face button plus 1.
// Both words stay 0 unless the style is PlayStation.
std::atomic<int32_t> qm_icon_symbols{0};
std::atomic<int32_t> qm_menu_symbols{0};
// One character per byte, the first input in the lowest byte, and 0 where a key has no single
// character to show. The keyboard style fills these three words and the other styles clear them.
std::atomic<int32_t> qm_face_keys{0};
std::atomic<int32_t> qm_shoulder_keys{0};
std::atomic<int32_t> qm_dpad_keys{0};
// Starts at 1, so a reader that holds 0 for "nothing built yet" finds a difference at its first
// look.
std::atomic<int32_t> qm_icons_counter{1};
// Null until the first qm_buttons_update_style, so a caller has to test the pointer before calling
// through it.
std::atomic<QmLabelFn> qm_keycap_label_fn{nullptr};
std::atomic<QmLabelFn> qm_button_label_3ds_fn{nullptr};
std::atomic<QmLabelFn> qm_button_label_hint_fn{nullptr};

namespace {

constexpr int kIdentityMap = 0xE4;
// The IN_ numbers index the bindings, while the BTN_ numbers count buttons as
// SDL_GameControllerButton does. They must not be mixed: 4 is L as an input but Back as a button.
enum { IN_A = 0, IN_B = 1, IN_L = 4, IN_R = 5, IN_DPAD_UP = 10 };
enum { BTN_SOUTH = 0, BTN_EAST = 1, BTN_BACK = 4, BTN_SHOULDER_L = 9, BTN_SHOULDER_R = 10 };

struct ButtonState {
  std::atomic<int32_t> env_style{-1};  // -1: QM_BUTTON_ICONS not read yet
  // The last controller type given to qm_buttons_update_style while no style was forced. It keeps
  // its value when the player turns to the keyboard.
  std::atomic<int32_t> pad_type{0};
  std::atomic<bool> confirm_right{false};
  // Read at call time by qm_buttons_fixed_ab and qm_button_label_3ds; no published word depends on
  // it.
  std::atomic<bool> layout_menus{true};
  // Feeds the icon words through menu_swap_for, so a change here needs them rebuilt.
  std::atomic<bool> icons_menus{true};
  std::atomic<bool> published{false};
  std::atomic<int> trace{-1};
};
ButtonState g_buttons;

// Indexed by the style number, so the order has to follow the QM_BUTTONS_ values.
const char* const kStyleNames[5] = {"unknown", "keyboard", "Xbox", "PlayStation", "Nintendo"};

// Columns: Xbox (also keyboard and unknown), PlayStation, Nintendo.
const char* const kLabels[11][3] = {
    {"A", "Cross", "B"},   {"B", "Circle", "A"},    {"X", "Square", "Y"}, {"Y", "Triangle", "X"},
    {"View", "Create", "-"}, {"Guide", "PS", "Home"}, {"Menu", "Options", "+"},
    {"LS", "L3", "LS"},    {"RS", "R3", "RS"},      {"LB", "L1", "L"},    {"RB", "R1", "R"},
};
const char* const kDpadLabels[4] = {"D-pad up", "D-pad down", "D-pad left", "D-pad right"};
const char* const kTriggerLabels[2][3] = {{"LT", "L2", "ZL"}, {"RT", "R2", "ZR"}};

// Gives the forced style, or 0 for none, which is also the answer to a word it does not know. The
// variable is looked up once and cached; two threads that both find -1 just store the same result
// twice.
int env_style() {
  int s = g_buttons.env_style.load(std::memory_order_relaxed);
  if (s >= 0) return s;
  const char* v = getenv("QM_BUTTON_ICONS");
  s = 0;
  if (v) {
    if (!strcmp(v, "xbox")) s = QM_BUTTONS_XBOX;
    if (!strcmp(v, "playstation") || !strcmp(v, "ps")) s = QM_BUTTONS_PLAYSTATION;
    if (!strcmp(v, "nintendo")) s = QM_BUTTONS_NINTENDO;
    if (!strcmp(v, "keyboard")) s = QM_BUTTONS_KEYBOARD;
  }
  g_buttons.env_style.store(s, std::memory_order_relaxed);
  return s;
}

bool trace_on() {
  int t = g_buttons.trace.load(std::memory_order_relaxed);
  if (t < 0) {
    t = getenv("ZUM_QM_TRACE") ? 1 : 0;
    g_buttons.trace.store(t, std::memory_order_relaxed);
  }
  return t != 0;
}

bool nintendo_pad_type(int type) {
  return type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO ||
         type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT ||
         type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT ||
         type == SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR;
}

// A forced controller style decides alone. A forced keyboard says nothing about the pad, so that
// case falls through to the last controller type, as does no forced style.
bool nintendo_pad() {
  int e = env_style();
  if (e >= QM_BUTTONS_XBOX) return e == QM_BUTTONS_NINTENDO;
  return nintendo_pad_type(g_buttons.pad_type.load(std::memory_order_relaxed));
}

// Xbox is the fallback, so a controller SDL cannot identify gets the Xbox letters.
int style_for_pad(int type) {
  if (type == SDL_CONTROLLER_TYPE_PS3 || type == SDL_CONTROLLER_TYPE_PS4 ||
      type == SDL_CONTROLLER_TYPE_PS5) {
    return QM_BUTTONS_PLAYSTATION;
  }
  return nintendo_pad_type(type) ? QM_BUTTONS_NINTENDO : QM_BUTTONS_XBOX;
}

int column_of(int style) {
  if (style == QM_BUTTONS_PLAYSTATION) return 1;
  return style == QM_BUTTONS_NINTENDO ? 2 : 0;
}

bool face_button(int b) { return b >= 0 && b <= 3; }

// Whether the face maps read the bindings with A and B on the south and east
// buttons: in menus, unless the player confirms on the right or uses a
// Nintendo pad, where the bindings already are the menu's. The icons follow
// what the game shows; the menu word is always computed as in menus.
bool menu_swap_for(int style, bool icons) {
  if (style == QM_BUTTONS_NINTENDO || g_buttons.confirm_right.load(std::memory_order_relaxed)) {
    return false;
  }
  return icons ? g_buttons.icons_menus.load(std::memory_order_relaxed) : true;
}

// Without confirm on the right the answer is fixed by the kind of pad and the bindings are
// ignored. With it, the buttons bound to A and B are used where they can be, and the two results
// always differ.
void accept_and_back(bool nintendo, int* accept, int* back) {
  if (!g_buttons.confirm_right.load(std::memory_order_relaxed)) {
    *accept = nintendo ? BTN_EAST : BTN_SOUTH;
    *back = nintendo ? BTN_SOUTH : BTN_EAST;
    return;
  }
  // Example: with A bound to a shoulder (9), accept falls back to east (1). If B is bound to east
  // too, it would collide, so back becomes south (0).
  int a = input_pad_binding_of(IN_A, 0);
  *accept = face_button(a) ? a : BTN_EAST;
  int b = input_pad_binding_of(IN_B, 0);
  if (face_button(b) && b != *accept) {
    *back = b;
  } else {
    *back = *accept == BTN_SOUTH ? BTN_EAST : BTN_SOUTH;
  }
}

// The character a key shows on a cap: its name when that is one letter or
// digit; the space bar only where a face button allows it.
uint8_t key_character(int32_t keycode, bool space_allowed) {
  if (keycode == -1) return 0;
  if (space_allowed && keycode == SDLK_SPACE) return 0x20;
  const char* name = SDL_GetKeyName(keycode);
  // A second character means a name such as "Left Shift", which does not fit in one byte, so the
  // cap gets no character.
  if (!name || !name[0] || name[1]) return 0;
  char c = name[0];
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? uint8_t(c) : 0;
}

// Packs up to four inputs, since each takes 8 bits of the 32. With L on Q (0x51) and R on E (0x45)
// the word is 0x4551.
int32_t keys_word(const int* inputs, int count, bool space_allowed) {
  const std::atomic<int32_t>* keys = input_key_bindings();
  uint32_t w = 0;
  for (int i = 0; i < count; ++i) {
    w |= uint32_t(key_character(keys[inputs[i]].load(std::memory_order_relaxed), space_allowed))
         << (8 * i);
  }
  return int32_t(w);
}

// Field i of a face map from the buttons bound to A, B, X and Y.
int32_t face_map(bool swap, bool nintendo_letters) {
  // Nintendo's letters are swapped in pairs by position: south is B, east is A, west is Y and
  // north is X.
  static constexpr int kNintendoLetter[4] = {1, 0, 3, 2};
  // Starting from the identity means an input that is not on a face button keeps its own letter.
  uint32_t map = kIdentityMap;
  for (int i = 0; i < 4; ++i) {
    int b = input_pad_binding_of(i, swap ? 1 : 0);
    if (!face_button(b)) continue;
    uint32_t letter = nintendo_letters ? kNintendoLetter[b] : uint32_t(b);
    // Clears the field before filling it, as the identity bits are already there. With A on east
    // (1), B on south (0), and X and Y on 2 and 3, Xbox letters turn 0xE4 into 0xE1.
    map = (map & ~(3u << (2 * i))) | letter << (2 * i);
  }
  return int32_t(map);
}

// Same walk over the bindings as face_map, but adding 1 to the button so that 0 can mean no
// symbol. A on east (1) and B on south (0) give 2 and 1 in the low fields, 2 + (1 << 3) = 10.
int32_t symbol_word(bool swap) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) {
    int b = input_pad_binding_of(i, swap ? 1 : 0);
    if (face_button(b)) w |= uint32_t(b + 1) << (3 * i);  // cross, circle, square, triangle
  }
  return int32_t(w);
}

// Returns a copy because SDL may reuse the buffer behind SDL_GetKeyName at its next call. An
// unbound input gives an empty string, which the callers test for.
std::string key_name(int input) {
  int32_t keycode = input_key_bindings()[input].load(std::memory_order_relaxed);
  if (keycode == -1) return "";
  const char* name = SDL_GetKeyName(keycode);
  if (!name) return "";
  if (!strcmp(name, "Return")) return "Enter";
  if (!strcmp(name, "Escape")) return "Esc";
  return name;
}

// Joins the names without spaces when each is a single character, as in "WASD". One longer name
// puts spaces between them, as in "W Left Shift S D".
std::string circle_keys_text() {
  static constexpr int kOrder[4] = {14, 16, 15, 17};  // up, left, down, right: W A S D
  std::string names[4];
  bool all_single = true, all_empty = true;
  for (int i = 0; i < 4; ++i) {
    names[i] = key_name(kOrder[i]);
    all_single = all_single && names[i].size() == 1;
    all_empty = all_empty && names[i].empty();
  }
  // With none of the four bound, the text names the arrow keys instead of coming out blank.
  if (all_empty) return "arrows";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i && !all_single) out += ' ';
    out += names[i];
  }
  return out;
}

// Labels are read by the menu while it formats one line: a few calls in a row
// must not overwrite each other, so each gets its own slot of a small ring.
const char* keep(std::string text) {
  // A returned pointer holds through the next seven calls on the same thread; the eighth reuses
  // its slot. A caller that needs the text longer, or on another thread, has to copy it.
  static thread_local std::string ring[8];
  static thread_local unsigned next = 0;
  std::string& slot = ring[next++ % 8];
  slot = std::move(text);
  return slot.c_str();
}

}  // namespace

// Works out each word in locals first and publishes afterwards, so the slow part, reading bindings
// and key names, is over before a reader can see a change. The words that a style does not use go
// back to their defaults, which clears what the previous style left.
void qm_buttons_set_style(int style) {
  const bool icon_swap = menu_swap_for(style, true);
  const bool menu_swap = menu_swap_for(style, false);

  int32_t icon_map = kIdentityMap, menu_map = kIdentityMap;
  int32_t icon_symbols = 0, menu_symbols = 0, face_keys = 0, shoulder_keys = 0, dpad_keys = 0;
  switch (style) {
    case QM_BUTTONS_XBOX:
      icon_map = face_map(icon_swap, false);
      menu_map = face_map(menu_swap, false);
      break;
    case QM_BUTTONS_NINTENDO:
      // No swap for either word here: menu_swap_for refuses it for this style, so the icons and
      // the menu share one map.
      icon_map = menu_map = face_map(false, true);
      break;
    case QM_BUTTONS_PLAYSTATION:
      // The face maps stay at the identity for this style; the symbol words carry the bindings
      // instead.
      icon_symbols = symbol_word(icon_swap);
      menu_symbols = symbol_word(menu_swap);
      break;
    case QM_BUTTONS_KEYBOARD: {
      static constexpr int kFace[4] = {0, 1, 2, 3};
      static constexpr int kShoulders[2] = {IN_L, IN_R};
      static constexpr int kDpad[4] = {IN_DPAD_UP, IN_DPAD_UP + 1, IN_DPAD_UP + 2, IN_DPAD_UP + 3};
      face_keys = keys_word(kFace, 4, true);
      shoulder_keys = keys_word(kShoulders, 2, false);
      dpad_keys = keys_word(kDpad, 4, false);
      break;
    }
    default:
      break;
  }

  bool changed = false;
  // The exchange runs whatever changed already holds, because |= does not short-circuit. With || a
  // word after the first changed one would not be stored.
  auto put = [&](std::atomic<int32_t>& word, int32_t v) { changed |= word.exchange(v) != v; };
  put(qm_icon_face_map, icon_map);
  put(qm_menu_face_map, menu_map);
  put(qm_icon_symbols, icon_symbols);
  put(qm_menu_symbols, menu_symbols);
  put(qm_face_keys, face_keys);
  put(qm_shoulder_keys, shoulder_keys);
  put(qm_dpad_keys, dpad_keys);
  const int32_t old_style = qm_button_style.exchange(style);
  // After every word: a reader that sees the new count sees the new words.
  if (changed || old_style != style) qm_icons_counter.fetch_add(1);
  // The range test keeps an unknown style number from indexing past kStyleNames.
  if (old_style != style && style >= 0 && style <= 4) {
    fprintf(stderr, "qm: buttons: %s\n", kStyleNames[style]);
  }
}

// Called with the device in use; repeated calls with the same one are harmless, since the counter
// moves on a real change alone. A forced style wins over the device, and then pad_type is not
// recorded.
void qm_buttons_update_style(int has_pad, int pad_type) {
  if (!g_buttons.published.exchange(true)) {
    qm_keycap_label_fn.exchange(qm_keycap_label);
    qm_button_label_3ds_fn.exchange(qm_button_label_3ds);
    qm_button_label_hint_fn.exchange(qm_button_label_hint);
  }
  int fixed = env_style();
  if (fixed != 0) {
    qm_buttons_set_style(fixed);
  } else if (!has_pad) {
    qm_buttons_set_style(QM_BUTTONS_KEYBOARD);
  } else {
    g_buttons.pad_type.store(pad_type, std::memory_order_relaxed);
    qm_buttons_set_style(style_for_pad(pad_type));
  }
}

// Forces a new count even if the rebuilt words come out the same, for readers that keep more than
// the words. Before a first style there is nothing to rebuild.
void qm_buttons_refresh() {
  int style = qm_button_style.load();
  if (style == QM_BUTTONS_UNKNOWN) return;
  // A face map uses the low 8 bits, so -1 cannot equal a real one and the rebuild has to report a
  // change.
  qm_icon_face_map.exchange(-1);
  qm_buttons_set_style(style);
}

// The flag is stored even when no style is known yet; the first qm_buttons_set_style then picks it
// up.
void qm_buttons_settings_changed(bool on) {
  bool was = g_buttons.confirm_right.exchange(on);
  int style = qm_button_style.load();
  if (was != on && style != QM_BUTTONS_UNKNOWN) qm_buttons_set_style(style);
}

bool qm_buttons_confirm_right() { return g_buttons.confirm_right.load(); }

void qm_buttons_set_context(bool input_menus, bool icon_menus) {
  bool layout_was = g_buttons.layout_menus.exchange(input_menus);
  bool icons_was = g_buttons.icons_menus.exchange(icon_menus);
  if (layout_was == input_menus && icons_was == icon_menus) return;
  if (trace_on()) {
    fprintf(stderr, "qm: buttons: %s layout, icons %s\n", input_menus ? "menus'" : "play",
            icon_menus ? "menus'" : "play");
  }
  int style = qm_button_style.load();
  // A change of layout alone needs no rebuild, because the functions that use it read the flag at
  // each call.
  if (style != QM_BUTTONS_UNKNOWN && icons_was != icon_menus) qm_buttons_set_style(style);
}

bool qm_buttons_pad_style() {
  int s = qm_button_style.load(std::memory_order_relaxed);
  return s == QM_BUTTONS_XBOX || s == QM_BUTTONS_PLAYSTATION || s == QM_BUTTONS_NINTENDO;
}

// True when A and B sit on south and east whatever the player bound. It asks nintendo_pad, which
// knows the forced style or the last controller, so the answer does not turn with the style while
// the keyboard is in use.
bool qm_buttons_fixed_ab() {
  return !nintendo_pad() && !g_buttons.confirm_right.load(std::memory_order_relaxed) &&
         g_buttons.layout_menus.load(std::memory_order_relaxed);
}

int qm_buttons_accept_index() {
  int accept, back;
  accept_and_back(nintendo_pad(), &accept, &back);
  return accept;
}

int qm_buttons_back_index() {
  int accept, back;
  accept_and_back(nintendo_pad(), &accept, &back);
  return back;
}

int qm_icons_generation() { return qm_icons_counter.load(); }

// Buttons 0 to 10 come from kLabels, 11 to 14 are the D-pad, and 100 and 101 stand for the
// triggers. Other numbers, -1 for no button included, give an empty string, so a caller need not
// test first.
const char* qm_button_name(int button) {
  int column = column_of(qm_button_style.load(std::memory_order_relaxed));
  if (button >= 0 && button <= BTN_SHOULDER_R) return kLabels[button][column];
  if (button >= 11 && button <= 14) return kDpadLabels[button - 11];
  if (button == 100 || button == 101) return kTriggerLabels[button - 100][column];
  return "";
}

const char* qm_button_label_3ds(int input) {
  if (input < 0 || input >= INPUT_COUNT) return "";
  // Same rule as qm_buttons_fixed_ab, but judged by the style shown, so that the label agrees with
  // the icons beside it.
  bool swap = qm_button_style.load(std::memory_order_relaxed) != QM_BUTTONS_NINTENDO &&
              !g_buttons.confirm_right.load(std::memory_order_relaxed) &&
              g_buttons.layout_menus.load(std::memory_order_relaxed);
  int b = input_pad_binding_of(input, swap ? 1 : 0);
  return b < 0 ? "" : qm_button_name(b);
}

// Hints 0 to 3 name a face button by position, while 10 and 11 name the accept and back buttons.
// For hint 10, Xbox looks up button 0 and Nintendo button 1, and both read "A".
const char* qm_button_label_hint(int hint) {
  int style = qm_button_style.load(std::memory_order_relaxed);
  switch (hint) {
    case 0:
    case 1:
    case 2:
    case 3:
      return qm_button_name(hint);
    case 4:
      return qm_button_name(BTN_SHOULDER_L);
    case 5:
      return qm_button_name(BTN_SHOULDER_R);
    case 6:
      return style == QM_BUTTONS_PLAYSTATION ? "L3" : "LS";
    case 7:
      return qm_button_name(BTN_BACK);
    case 8:
      return "Left stick";
    case 9:
      return "D-pad";
    case 10:
    case 11: {
      int accept, back;
      accept_and_back(style == QM_BUTTONS_NINTENDO, &accept, &back);
      return qm_button_name(hint == 10 ? accept : back);
    }
    default:
      return "";
  }
}

// Numbers below INPUT_COUNT name the key bound to that input; 100 to 103 and up are composed
// texts. Built strings go through keep, while literals can be returned as they are.
const char* qm_keycap_label(int index) {
  if (index >= 0 && index < INPUT_COUNT) return keep(key_name(index));
  switch (index) {
    case 100:
      return keep(circle_keys_text());
    case 101: {
      std::string keys = circle_keys_text();
      // Avoids "arrows / arrows" when circle_keys_text has already fallen back to the arrow keys.
      return keep(keys == "arrows" ? keys : keys + " / arrows");
    }
    case 102:
      return "T";
    case 103: {
      std::string a = key_name(IN_A);
      return keep(a.empty() ? "Enter" : a + " / Enter");
    }
    case 104: {
      std::string b = key_name(IN_B);
      return keep(b.empty() ? "Esc" : b + " / Esc");
    }
    default:
      return "";
  }
}

// Finds which of A, B, X and Y is shown on the button this input is bound to, so that its icon can
// be borrowed. Returns -2 when no controller style is shown and -1 when no slot fits; out_button
// still gets the binding if it was read.
int qm_button_icon_slot(int input, int* out_button) {
  *out_button = -1;
  if (!qm_buttons_pad_style()) return -2;
  if (input < 0 || input >= INPUT_COUNT) return -1;
  int b = input_pad_binding_of(input, 0);
  *out_button = b;
  if (!face_button(b)) return -1;
  const bool swap = menu_swap_for(qm_button_style.load(std::memory_order_relaxed), true);
  for (int i = 0; i < 4; ++i) {
    // The input's own binding is compared with the layout the icons follow. An input on south
    // finds slot 0 while menus put A there, but slot 1 when the player's own B is on south.
    if (input_pad_binding_of(i, swap ? 1 : 0) == b) return i;
  }
  return -1;
}

// Also drops the cached environment values, so a test can set the variables anew, and published,
// so the next update registers the label functions again.
void qm_buttons_reset_for_tests() {
  g_buttons.env_style.store(-1);
  g_buttons.pad_type.store(0);
  g_buttons.confirm_right.store(false);
  g_buttons.layout_menus.store(true);
  g_buttons.icons_menus.store(true);
  g_buttons.published.store(false);
  g_buttons.trace.store(-1);
  qm_button_style.store(QM_BUTTONS_UNKNOWN);
  for (auto* w : {&qm_icon_face_map, &qm_menu_face_map}) w->store(kIdentityMap);
  for (auto* w : {&qm_icon_symbols, &qm_menu_symbols, &qm_face_keys, &qm_shoulder_keys,
                  &qm_dpad_keys}) {
    w->store(0);
  }
  qm_icons_counter.store(1);
  qm_keycap_label_fn.store(nullptr);
  qm_button_label_3ds_fn.store(nullptr);
  qm_button_label_hint_fn.store(nullptr);
}
