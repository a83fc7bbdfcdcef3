// Controller buttons that touch the hidden touch screen in the one-screen
// layout: the world map's panel, its courses and tabs; Copy and Erase on the
// file screens; the stocked item and the camera arrows in a course. Also the
// hold on the game's controls after the settings menu.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "overlay/overlay.h"
#include "runtime/runtime.h"

// Each step compares the pad word with the one before it, so a press acts once, and turns certain
// presses into a short timed touch at a point read from the previous frame's draws. It then strips
// the buttons it used from the word, and keeps stripping many of them until they are released. The
// world map and the general pad step keep separate plain state in g_sc. What the overlay needs
// goes out through atomics instead: the mode, the selected course and its position. Both steps
// update their record of held buttons even when they do nothing else, so a button held across a
// change of screen is not taken for a new press.
std::atomic<uint8_t> qm_controls_held_flag{0};
std::atomic<int32_t> qm_shortcut_mode{0};
// All timing goes through this pointer, so a test can swap the clock; the reset at the end of the
// file puts the real one back.
double (*qm_shortcuts_clock)() = native_now_seconds;

namespace {

// 3DS pad bits.
constexpr uint32_t kA = 1u << 0, kB = 1u << 1, kSelect = 1u << 2, kDpadRight = 1u << 4,
                   kDpadLeft = 1u << 5, kR = 1u << 8, kL = 1u << 9;
// Each joins the D-pad bit with the circle's bit for that direction: 0x10 is kDpadRight and
// 0x10000000 the circle. Testing with & therefore accepts either.
constexpr uint32_t kRight = 0x10000010, kLeft = 0x20000020;

// Draw hashes that locate the targets.
constexpr uint32_t kNotebook = 0x0A82E8F0, kNotebookButton = 0x760E3712, kCopyLabel = 0x30D31362,
                   kEraseLabel = 0x7E51BBDE, kMenuButtonFrame = 0x4F79FDD0,
                   kCourseRow = 0x92FFF6DA, kCourseCursor = 0xB912B655, kWorldTab = 0xD29BD3FF;

constexpr double kTapSeconds = 0.12, kArrowGapSeconds = 0.05, kMapGoneSeconds = 0.25;
constexpr float kRingRadius = 17.0f;

// A coordinate of a box the game drew, which may be any float, as a pixel of
// the touch screen's side of `size` pixels.
int on_screen(float v, int size) {
  if (!(v > 0)) return 0;  // NaN too
  // The range is checked before the cast because converting a float too large for int is
  // undefined. With size 320, 100.7 gives 100, while 319.5 and 1e9 both give 319.
  return v < float(size - 1) ? int(v) : size - 1;
}

// A tap with a deadline. One started at 10.00 is given on every pass before 10.12, and a new start
// replaces a running one. The default deadline of 0 means no touch.
struct Touch {
  float x = 0, y = 0;
  double until = 0;
  void start(float px, float py, double now) { x = px, y = py, until = now + kTapSeconds; }
  bool give(double now, int* out_x, int* out_y) const {
    if (now >= until) return false;
    *out_x = on_screen(x, 320);
    *out_y = on_screen(y, 240);
    return true;
  }
};

struct WorldMapState {
  uint32_t previous = 0, held_back = 0;
  // -1 means no choice yet; the next pass with courses then starts from the game's own cursor.
  int selected = -1;
  Touch touch;
};

struct PadState {
  uint32_t previous = 0, held_back = 0;
  Touch touch;
  int last_kind = 0;
  // The first two hold the buttons' state on the last pass. b_consumed keeps B from the game until
  // release, after B has put the panel away.
  bool select_at_entry = false, b_at_entry = false, b_consumed = false;
  double map_seen = 0;
  bool select_on = false;
  int camera = 0;  // 1 right, -1 left
  double gap_until = 0, ring_until = 0;
  int ring_lines = 0, arrow_lines = 0;
};

struct Shortcuts {
  WorldMapState map;
  PadState pad;
};
// Plain data without a lock: another thread must read the atomics below instead.
Shortcuts g_sc;

// What the overlay replay reads of the world map's selection (GX thread).
std::atomic<int> g_published_course{-1};
std::atomic<float> g_published_x{0}, g_published_row{0};

float centre_x(const QmSeenDraw& d) { return (d.x0 + d.x1) / 2; }
float centre_y(const QmSeenDraw& d) { return (d.y0 + d.y1) / 2; }
long rounded(float v) { return std::lround(v); }  // halves away from zero

struct Signature {
  int world_map = 0, course_hud = 0, menu = 0;
};
// Counts how many of the frame's hashes belong to each set. Callers ask for at least two hits for
// the world map or a course, but a single menu hit is enough.
Signature read_signature() {
  uint32_t hashes[QM_SIGNATURE_MAX];
  int n = qm_frame_signature_copy(hashes);
  Signature s;
  for (int i = 0; i < n; ++i) {
    s.world_map += qm_hash_in_set(QM_SET_WORLD_MAP, hashes[i]);
    s.course_hud += qm_hash_in_set(QM_SET_COURSE_HUD, hashes[i]);
    s.menu += qm_hash_in_set(QM_SET_MENU, hashes[i]);
  }
  return s;
}

// Trims the frame's border, most of it at the bottom. A 100 by 50 frame at 0, 0 becomes x 6.8 to
// 93.2 and y 0.75 to 37, so its centre also moves up.
QmTouchRect shrink_button(const QmSeenDraw& f) {
  const float w = f.x1 - f.x0, h = f.y1 - f.y0;
  return {f.x0 + 0.068f * w, f.x1 - 0.068f * w, f.y0 + 0.015f * h, f.y1 - 0.26f * h};
}

bool contains(const QmSeenDraw& f, float x, float y) {
  return x >= f.x0 && x <= f.x1 && y >= f.y0 && y <= f.y1;
}

void put_panel(bool up, const char* why) {
  qm_map_panel_up.exchange(up ? 1 : 0);
  fprintf(stderr, "[input] the world map's touch screen %s (%s)\n", up ? "pulled up" : "put away", why);
}

// The courses on the pulled-up map: the icons of one size in one row.
struct MapView {
  // The defaults mean not drawn: row_y 0, cursor_x -1 and tab -1 are what the callers test for.
  float row_y = 0, cursor_x = -1, tab_y = 0;
  long tab = -1;
  std::vector<float> courses;
};

// Two passes over the draws: the first groups icon-sized boxes by rounded top and bottom, the
// second collects the centres of the largest group.
MapView read_map() {
  std::vector<QmSeenDraw> seen;
  qm_seen_draws_previous(&seen);
  MapView m;
  struct Key {
    long y0, y1;
    int count;
  };
  std::vector<Key> keys;  // in list order
  for (const QmSeenDraw& d : seen) {
    if (d.hash == kCourseRow) m.row_y = centre_y(d);
    if (d.hash == kCourseCursor) m.cursor_x = centre_x(d);
    if (d.hash == kWorldTab) {
      // Turns the tab's centre into an index from 0: a centre of 20 gives 0, 60 gives 1, 100 gives
      // 2.
      m.tab = std::lround((centre_x(d) - 20) / 40);
      m.tab_y = centre_y(d);
    }
    const float w = d.x1 - d.x0, h = d.y1 - d.y0;
    if (d.y0 > 46 && h > 25 && h < 50 && w > 10 && w < 45) {
      const long y0 = rounded(d.y0), y1 = rounded(d.y1);
      auto k = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.y0 == y0 && k.y1 == y1; });
      if (k == keys.end()) {
        keys.push_back({y0, y1, 1});
      } else {
        ++k->count;
      }
    }
  }
  const Key* best = nullptr;
  for (const Key& k : keys) {
    // Strictly greater, so on a tie the group drawn first wins. The pointer stays valid because
    // keys no longer grows.
    if (!best || k.count > best->count) best = &k;
  }
  // Fewer than three boxes are not taken as a row of courses. The row, cursor and tab found so far
  // are still returned, so the tabs work without courses.
  if (!best || best->count < 3) return m;
  for (const QmSeenDraw& d : seen) {
    if (rounded(d.y0) != best->y0 || rounded(d.y1) != best->y1) continue;
    const float x = centre_x(d);
    // Two draws of one icon count once.
    if (std::none_of(m.courses.begin(), m.courses.end(), [&](float c) { return std::fabs(c - x) < 8; })) {
      m.courses.push_back(x);
    }
  }
  // Left to right, so that one step in the index is one step on the screen.
  std::sort(m.courses.begin(), m.courses.end());
  return m;
}

// On a tie the left one wins. An empty list gives 0, which is no valid index then.
int nearest(const std::vector<float>& xs, float x) {
  int best = 0;
  for (int i = 1; i < int(xs.size()); ++i) {
    if (std::fabs(xs[i] - x) < std::fabs(xs[best] - x)) best = i;
  }
  return best;
}

}  // namespace

// Sets kind to 2 when Copy and Erase are both found, to 1 for a notebook, and leaves it 0
// otherwise. Labels and frames are separate draws, so a label's button is the first frame that
// contains the label's centre.
void qm_touch_targets_find(QmTouchTargets* out) {
  *out = QmTouchTargets{};
  std::vector<QmSeenDraw> seen;
  qm_seen_draws_previous(&seen);
  const QmSeenDraw *copy = nullptr, *erase = nullptr;
  // Starts inside out, so the first notebook draw replaces all four sides and later ones widen the
  // area.
  QmTouchRect area{1e9f, -1e9f, 1e9f, -1e9f};
  bool notebook = false;
  for (const QmSeenDraw& d : seen) {
    if (d.hash == kCopyLabel) copy = &d;
    if (d.hash == kEraseLabel) erase = &d;
    if (d.hash == kNotebook) {
      notebook = true;
      area = {std::min(area.x0, d.x0), std::max(area.x1, d.x1), std::min(area.y0, d.y0),
              std::max(area.y1, d.y1)};
    }
  }
  if (copy && erase) {
    bool copy_found = false, erase_found = false;
    for (const QmSeenDraw& d : seen) {
      if (d.hash != kMenuButtonFrame) continue;
      if (!copy_found && contains(d, centre_x(*copy), centre_y(*copy))) {
        out->copy = shrink_button(d);
        copy_found = true;
      } else if (!erase_found && contains(d, centre_x(*erase), centre_y(*erase))) {
        out->erase = shrink_button(d);
        erase_found = true;
      }
    }
    // With only one frame found, kind stays 0 and the rectangle already written is not picked.
    if (copy_found && erase_found) out->kind = 2;
  } else if (notebook) {
    out->kind = 1;
    out->notebook = area;
    for (const QmSeenDraw& d : seen) {
      const float cy = centre_y(d);
      // The same button may be drawn elsewhere; the first one whose centre lies within the
      // notebook's height is taken.
      if (d.hash == kNotebookButton && cy >= area.y0 && cy <= area.y1) {
        out->notebook_button = {d.x0, d.x1, d.y0, d.y1};
        out->has_button = true;
        break;
      }
    }
  }
}

// Mode 1 is the notebook's button, 2 Copy and 3 Erase. A mode that does not fit the kind on screen
// returns false and leaves out untouched.
bool qm_touch_targets_pick(const QmTouchTargets& t, int mode, QmTouchRect* out) {
  if (mode == 1 && t.kind == 1 && t.has_button) {
    *out = t.notebook_button;
  } else if (mode == 2 && t.kind == 2) {
    *out = t.copy;
  } else if (mode == 3 && t.kind == 2) {
    *out = t.erase;
  } else {
    return false;
  }
  return true;
}

bool qm_touch_target_for_mode(QmTouchRect* out) {
  const int mode = qm_shortcut_mode.load();
  if (mode == 0) return false;
  QmTouchTargets t;
  qm_touch_targets_find(&t);
  return qm_touch_targets_pick(t, mode, out);
}

// Fills x, y and radius for the ring. The signature is read again because the published course can
// outlast the map by some frames.
bool qm_world_map_overlay_rect(float centre[3]) {
  if (g_published_course.load() < 0 || !qm_map_panel_up.load()) return false;
  const Signature s = read_signature();
  if (s.world_map < 2 || s.menu > 0) return false;
  const float row = g_published_row.load();
  centre[0] = g_published_x.load();
  centre[1] = row;
  centre[2] = kRingRadius;
  return row > 0;
}

int qm_world_map_touch_shortcuts(uint32_t* pad, uint32_t, int* capture, int*, int*, int* x, int* y) {
  WorldMapState& s = g_sc.map;
  const double now = qm_shortcuts_clock();
  const uint32_t p = *pad;
  const uint32_t pressed = p & ~s.previous;
  // A released button drops out here, so its next press counts afresh.
  s.held_back &= p;
  s.previous = p;
  // Clearing the selection makes the next opening start at the cursor again. The pad word passes
  // through unchanged.
  if (!qm_world_map_panel_shown() || OverlayVisible()) {
    s.selected = -1;
    g_published_course.store(-1);
    return 0;
  }
  *capture = QM_CAPTURE_CIRCLE_ZERO | QM_CAPTURE_CIRCLE_KEEP;
  const MapView m = read_map();
  const int count = int(m.courses.size());
  const uint32_t taken = pressed & 0xF00003F1;  // A, the D-pad, R, L and the circle's directions
  const uint32_t keep = p & (kA | kR | kL);

  if (count > 0) {
    int u = s.selected;
    // Also catches an old index that no longer fits, such as 6 after the row shrank to 4 courses.
    if (u < 0 || u >= count) {
      u = 0;
      if (m.cursor_x >= 0 && count > 1) u = nearest(m.courses, m.cursor_x);
    }
    // The selection stops at the ends instead of wrapping: with 5 courses, Right at index 4 stays
    // at 4.
    if (pressed & kLeft) u = std::max(u - 1, 0);
    if (pressed & kRight) u = std::min(u + 1, count - 1);
    s.selected = u;
    // Runs after the move, so A pressed together with a direction touches the newly selected
    // course.
    if ((pressed & kA) && m.row_y > 0) {
      s.touch.start(m.courses[u], m.row_y, now);
      fprintf(stderr, "[input] the world map's course %d of %d touched at %.0f, %.0f (A)\n", u + 1,
              count, s.touch.x, s.touch.y);
    }
  }
  // Tabs are 40 pixels wide from x = 0, W1 upward; R moves right, L left.
  if ((pressed & (kR | kL)) && m.tab >= 0) {
    // From index 2, centre 100, R touches x = 3 * 40 + 20 = 140, logged as W4. R wins when both
    // are pressed. The selection is dropped because the courses change with the tab.
    if ((pressed & kR) && m.tab + 1 <= 7) {
      s.touch.start(float((m.tab + 1) * 40 + 20), m.tab_y, now);
      s.selected = -1;
      fprintf(stderr, "[input] the world map's tab W%ld touched (%s)\n", m.tab + 2, "RB");
    } else if (!(pressed & kR) && m.tab >= 1 && m.tab <= 8) {
      s.touch.start(float((m.tab - 1) * 40 + 20), m.tab_y, now);
      s.selected = -1;
      fprintf(stderr, "[input] the world map's tab W%ld touched (%s)\n", m.tab, "LB");
    }
  }
  // From their press to their release the game sees none of these, and never A, R or L.
  s.held_back |= taken;
  *pad &= ~(taken | s.held_back | keep);

  const bool valid = count > 0 && s.selected >= 0 && s.selected < count;
  // -1 hides the ring while no courses are found.
  g_published_course.store(count > 0 ? s.selected : -1);
  if (valid) g_published_x.store(m.courses[s.selected]);
  g_published_row.store(m.row_y);
  return s.touch.give(now, x, y) ? 1 : 0;
}

namespace {

// The pulled-up map's panel: Select and B on the map, and what puts it away.
void panel_step(PadState& s, uint32_t* pad, const Signature& sig) {
  const bool select = *pad & kSelect, b = *pad & kB;
  const bool wm = sig.world_map >= 2;
  const bool overlay = OverlayVisible() != 0;
  const bool up = qm_map_panel_up.load() != 0;
  // A menu puts the panel away at once, without the delay used when the map merely disappears.
  if (sig.menu > 0) {
    const double t = qm_shortcuts_clock();
    if (wm || overlay) s.map_seen = t;
    if (up) put_panel(false, "a menu");
  } else if (overlay || !wm) {
    const double t = qm_shortcuts_clock();
    if (wm || overlay) s.map_seen = t;
    // A short gap in the map's draws must not close the panel. If the map was last seen at 5.00,
    // the panel stays at 5.20 and goes at 5.26. The settings overlay counts as seeing the map.
    if (up && t - s.map_seen > kMapGoneSeconds) put_panel(false, "the map left");
  } else {
    s.map_seen = qm_shortcuts_clock();
    if (!qm_three_ds_mode()) {
      // Only a fresh press toggles; without the test against the last pass, a held Select would
      // flip the panel every pass.
      if (select && !s.select_at_entry) {
        put_panel(!up, "Select");
      } else if (b && up && !s.b_at_entry) {
        s.b_consumed = true;
        put_panel(false, "B");
      }
      if (!b) s.b_consumed = false;
      *pad &= ~kSelect;
      // The flag is read again because put_panel may just have changed it. B stays hidden while
      // the panel is up and until the press that closed it is released.
      if (qm_map_panel_up.load() || s.b_consumed) *pad &= ~kB;
    }
  }
  // Stored on every path, so Select held while leaving a menu does not open the panel on the map.
  s.select_at_entry = select;
  s.b_at_entry = b;
}

// The format needs two %s, one for what and one for the ending, which is filled only on the last
// line allowed.
void capped_line(int* count, int cap, const char* format, const char* what) {
  if (*count >= cap) return;
  ++*count;
  fprintf(stderr, format, what, *count == cap ? "; no more of these" : "");
}

// The item ring and the camera arrows of a course.
int course_step(PadState& s, uint32_t* pad, const Signature& sig, double t, int* x, int* y) {
  const bool select = *pad & kSelect;
  // Outside a course the arrow is forgotten, but Select is still followed, so holding it on entry
  // does not use the item.
  if (sig.menu > 0 || sig.course_hud < 2) {
    s.camera = 0;
    s.select_on = select;
    return 0;
  }
  // Right wins when both directions are held.
  const int v = (*pad & kDpadRight) ? 1 : (*pad & kDpadLeft) ? -1 : 0;
  *pad &= ~(kSelect | kDpadRight | kDpadLeft);
  auto touch = [&](int px, int py) {
    *x = px;
    *y = py;
    return 1;
  };
  // The ring's tap runs its full time even if Select is let go early; after that a held arrow gets
  // its touch back.
  auto ring_check = [&] {
    if (t < s.ring_until) return touch(160, 128);
    if (v == 0) return 0;
    return v > 0 ? touch(290, 165) : touch(240, 205);
  };
  if (select && !s.select_on) {
    s.ring_until = t + kTapSeconds;
    // A touch that jumped from arrow to ring could look like one drag, so it is lifted first. With
    // an arrow held and Select pressed at 2.00, there is no touch until 2.05, then the ring until
    // at least 2.12.
    if (s.camera != 0) s.gap_until = t + kArrowGapSeconds;
    capped_line(&s.ring_lines, 20, "[input] stocked item (Select: a touch on its ring)%s%s\n", "");
  }
  s.select_on = select;
  if (v == s.camera) {
    if (t < s.gap_until) return 0;
    return select ? touch(160, 128) : ring_check();
  }
  // Switching straight from one arrow to the other lifts the touch, so the
  // game sees two.
  if (v != 0) {
    capped_line(&s.arrow_lines, 10, "[input] camera turn %s (its arrow held)%s\n", v > 0 ? "right" : "left");
    if (s.camera != 0) s.gap_until = t + kArrowGapSeconds;
  }
  // Stored before the gap is tested, so the next pass takes the branch above and waits out the gap
  // without starting another.
  s.camera = v;
  if (t < s.gap_until) return 0;
  return select ? touch(160, 128) : ring_check();
}

}  // namespace

// The panel goes first and may strip Select and B, so previous holds the word after that step, not
// the raw pad. Returns 1 with x and y set while a touch is down.
int qm_pad_touch_shortcuts(uint32_t* pad, int* x, int* y) {
  PadState& s = g_sc.pad;
  const double t0 = qm_shortcuts_clock();
  panel_step(s, pad, read_signature());

  const double t2 = qm_shortcuts_clock();
  const uint32_t pressed = *pad & ~s.previous;
  s.previous = *pad;
  s.held_back &= *pad;
  *pad &= ~s.held_back;
  // A running tap suspends all the rules below. A press made meanwhile is already in previous, so
  // it starts no shortcut afterwards.
  if (s.touch.give(t2, x, y)) return 1;

  // The file screens' targets, while the touch frame is drawn over the view.
  const bool overlay = OverlayVisible() != 0;
  QmTouchTargets targets;
  if (overlay || !qm_menu_over() || qm_three_ds_mode()) {
    targets = QmTouchTargets{};
  } else {
    qm_touch_targets_find(&targets);
  }
  int mode = qm_shortcut_mode.load();
  // The rule is chosen from the targets on screen and the current mode, then carried out below.
  // ENTRY is a notebook not yet selected, NOTEBOOK a selected one, CHOICE the Copy and Erase pair.
  enum { NO_TARGET, ENTRY, NOTEBOOK, CHOICE, NOTHING } rule;
  if (targets.kind != s.last_kind) {
    s.last_kind = targets.kind;
    // Copy is selected as soon as the pair appears, so A works without a direction first.
    if (targets.kind == 2) mode = 2;
    rule = targets.kind == 2 ? CHOICE : targets.kind == 0 ? NO_TARGET : ENTRY;
  } else if (targets.kind == 0) {
    rule = NO_TARGET;
  } else if (mode == 1) {
    if (targets.kind == 1) {
      rule = targets.has_button ? NOTEBOOK : NOTHING;
      if (!targets.has_button) mode = 0;
    } else {
      mode = 0;
      rule = CHOICE;
    }
  } else if (targets.kind == 1) {
    rule = mode == 0 ? ENTRY : NOTEBOOK;
  } else {
    rule = CHOICE;
  }

  if (rule == NO_TARGET) {
    // With the targets gone the mode must not survive, or the overlay could mark a target on the
    // next screen.
    qm_shortcut_mode.exchange(0);
    const Signature sig = read_signature();
    if (overlay || qm_menu_over()) {
      s.camera = 0;
      s.select_on = *pad & kSelect;
      return 0;
    }
    return course_step(s, pad, sig, t0, x, y);
  }

  uint32_t hold = 0;
  auto touch_rect = [&](const QmTouchRect& r) {
    s.touch.start((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2, t2);
  };
  QmTouchRect r;
  if (rule == ENTRY) {
    // Only a Left that selects the notebook is kept from the game; without a button to touch it
    // passes through.
    if ((pressed & kLeft) && targets.has_button) {
      mode = 1;
      hold = pressed & kLeft;
    } else {
      mode = 0;
    }
  } else if (rule == NOTEBOOK) {
    hold = pressed & 0x30000033;  // A, B, Left, Right and the circle's left and right
    // Right in either form, or B, leaves the notebook. This comes before A, so B and A together do
    // not touch it.
    if (pressed & 0x10000012) {
      mode = 0;
    } else if ((pressed & kA) && qm_touch_targets_pick(targets, mode, &r)) {
      touch_rect(r);
      fprintf(stderr, "[input] a file's notebook (Copy / Erase) touched at %.0f, %.0f (A)\n",
              s.touch.x, s.touch.y);
    }
  } else if (rule == CHOICE) {
    // The mode is set before A is handled, so Left with A touches Copy. B is not held back here
    // and reaches the game.
    if (pressed & kLeft) mode = 2;
    if (pressed & kRight) mode = 3;
    if ((pressed & kA) && qm_touch_targets_pick(targets, mode, &r)) {
      touch_rect(r);
      fprintf(stderr, "[input] %s touched at %.0f, %.0f (A)\n", mode == 2 ? "Copy" : "Erase",
              s.touch.x, s.touch.y);
    }
    hold = pressed & 0x30000031;  // A, Left, Right and the circle's left and right
  }
  // Later passes strip these buttons until release; the next line covers the current pass.
  s.held_back |= hold;
  *pad &= ~hold;
  qm_shortcut_mode.exchange(mode);
  return s.touch.give(t2, x, y) ? 1 : 0;
}

int qm_controls_held() { return qm_controls_held_flag.load() ? 1 : 0; }

void qm_controls_return_check(int anything_held) {
  // Waiting until nothing is held keeps the button that closed the settings from also acting in
  // the game.
  if (!qm_controls_held_flag.load() || anything_held || OverlayVisible()) return;
  qm_controls_held_flag.exchange(0);
  fprintf(stderr, "[input] the game has the controls again (the settings closed, nothing held)\n");
}

void qm_touch_shortcuts_reset_for_tests() {
  g_sc = Shortcuts{};
  g_published_course.store(-1);
  g_published_x.store(0);
  g_published_row.store(0);
  qm_shortcut_mode.store(0);
  qm_controls_held_flag.store(0);
  qm_shortcuts_clock = native_now_seconds;
}
