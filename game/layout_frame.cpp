// The one-screen layout: once per presented frame it names what the game
// shows, eases the output aspect and the world map's zoom, and letterboxes
// the game view; the draws read the published values through the getters.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "game/game.h"
#include "game/game_internal.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "video/video.h"

// Each frame makes one pass: the scene and menu signals become a state for the log, the settings
// and window size give a target aspect, and the aspect and map zoom move towards their targets by
// elapsed time. The results go into two relaxed atomics that the HUD getters read back, so a
// getter sees the last stored values, not the targets. The memory between passes sits in one plain
// struct without a lock, so passes must not overlap.
std::atomic<float> qm_output_aspect{1.7777778f};
std::atomic<float> qm_map_zoom{1.0f};

namespace {

constexpr float kWide = 1.7777778f;  // 16:9
constexpr float kFiveThree = 1.6666666f;
constexpr float kFourThree = 1.3333334f;
constexpr float kSixteenTen = 1.6f;
constexpr float kUltraWide = 3.5555556f;  // 32:9
constexpr double kEaseSeconds = 0.3;
// Added to every eased step, so the value reaches its target instead of creeping ever closer to
// it.
constexpr float kMinStep = 0.002f;
constexpr double kMaxInterval = 0.1;
// A state must last this many seconds before it is logged, so a brief flicker prints nothing.
constexpr double kStateHold = 0.5;

// Indexed by view_state's result: this order and the numbers returned there must change together.
const char* const kStateNames[8] = {
    "in a course",
    "a course's pause menu",
    "a menu",
    "the world map",
    "the title",
    "a cutscene",
    "a course, its HUD not shown yet (its start)",
    "elsewhere",
};

struct LayoutState {
  int candidate = -1;
  double candidate_since = 0;
  int logged = -1;
  double last_frame = 0;
  float aspect = 0;  // 0 or less: no value yet
  float zoom = 1.0f;
  // Only the variable's presence counts, so a value of 0 turns the zoom on too.
  bool map_zoom_switch = getenv("ZUM_QM_MAP_ZOOM") != nullptr;
};
LayoutState g_layout;

std::atomic<uint8_t> g_single_screen{0};

const QM::PublishedSettings& published() { return QM::published_settings; }
bool on(const std::atomic<bool>& b) { return b.load(std::memory_order_relaxed); }

// Two course HUD members outrank everything else, then an open menu, and only then the scene kind.
// State 6 therefore means a course scene whose HUD has not been recognised.
int view_state() {
  const bool menu_over = qm_menu_over() != 0;
  if (qm_signature_members(QM_SET_COURSE_HUD) >= 2) return menu_over ? 1 : 0;
  if (menu_over) return 2;
  switch (qm_scene_kind()) {
    case QM_SCENE_TITLE:
      return 4;
    case QM_SCENE_WORLD_MAP:
      return 3;
    case QM_SCENE_CUTSCENE:
      return 5;
    case QM_SCENE_COURSE:
      return 6;
    default:
      return 7;
  }
}

// The 4:3 setting wins over widescreen, and only the last steps use the window. A 2560 x 1080
// window gives 2.370 with ultrawide on and is held to 1.778 with it off.
float target_aspect(float width, float height) {
  const QM::PublishedSettings& s = published();
  if (on(s.aspect_4_3)) return kFourThree;
  if (!on(s.widescreen)) return kFiveThree;
  if (height <= 0) return kWide;
  const float lo = on(s.fill_16_10) ? kSixteenTen : kWide;
  const float hi = on(s.ultrawide) ? kUltraWide : kWide;
  const float window = width / height;
  if (window < lo) return lo;
  return window < hi ? window : hi;
}

// A first-order lag towards the target that never overshoots it.
float ease(float value, float target, double dt) {
  if (value == target) return value;
  // Going from 1.7778 to 1.3333 with dt at 1/60 s, the step is 0.4444 * 0.0556 + 0.002, about
  // 0.027.
  const float step = std::fabs(target - value) * float(dt / kEaseSeconds) + kMinStep;
  if (value < target) return value + step < target ? value + step : target;
  return value - step > target ? value - step : target;
}

// Fits the width first and falls back to the height when the bars would not fit. For e = 1.6 in
// 1600 x 1200, h is 1000 and the picture starts at y = 100.
void letterbox(float e, float width, float height, float out[4]) {
  float h = std::floor(width / e), w = width;
  if (height < h) {
    w = std::floor(e * height);
    h = height;
  }
  out[0] = std::floor((width - w) * 0.5f);
  out[1] = std::floor((height - h) * 0.5f);
  out[2] = w;
  out[3] = h;
}

}  // namespace

void qm_layout_frame(QmLayoutView* view, double now, float width, float height) {
  LayoutState& L = g_layout;

  const int state = view_state();
  if (state != L.candidate) {
    L.candidate = state;
    L.candidate_since = now;
  }
  if (state != L.logged && now - L.candidate_since >= kStateHold) {
    L.logged = state;
    fprintf(stderr, "[state] %s\n", kStateNames[state]);
  }

  const float a = target_aspect(width, height);
  double dt = 0;
  bool jump = false;
  if (L.last_frame > 0) {
    dt = now - L.last_frame;
    L.last_frame = now;
    // A clock that ran backwards snaps to the target, since a negative dt would ease away from it.
    if (dt < 0) {
      jump = true;
      dt = 0;
    } else {
      if (dt > kMaxInterval) dt = kMaxInterval;
      jump = L.aspect <= 0 || dt == 0;
    }
  } else {
    L.last_frame = now;
    jump = true;
  }
  L.aspect = jump ? a : ease(L.aspect, a, dt);
  qm_output_aspect.store(L.aspect, std::memory_order_relaxed);

  float zoom_target = 1.0f;
  if (L.map_zoom_switch && qm_signature_members(QM_SET_WORLD_MAP) >= 2 && L.aspect > kWide) {
    zoom_target = L.aspect / kWide;
  }
  // A first frame, a repeated time or a backward clock leaves dt at 0, and the zoom then takes its
  // target at once.
  L.zoom = dt <= 0 ? zoom_target : ease(L.zoom, zoom_target, dt);
  qm_map_zoom.store(L.zoom, std::memory_order_relaxed);

  const bool menus = qm_menu_over() || qm_signature_members(QM_SET_COURSE_HUD) < 2;
  qm_buttons_set_context(menus, menus);

  float rect[4];
  letterbox(L.aspect, width, height, rect);
  *view = QmLayoutView{};
  view->x = rect[0];
  view->y = rect[1];
  view->width = rect[2];
  view->height = rect[3];
}

void qm_fit_output_rect(ScreenRect* top, ScreenRect* bottom, float width, float height) {
  float rect[4];
  letterbox(qm_output_aspect.load(std::memory_order_relaxed), width, height, rect);
  *top = {rect[0], rect[1], rect[2], rect[3], 0};
  *bottom = {0, 0, 0, 0, 0};
}

void qm_set_single_screen(int on) { g_single_screen.store(on ? 1 : 0, std::memory_order_relaxed); }
int qm_single_screen_active() { return g_single_screen.load(std::memory_order_relaxed); }

int qm_three_ds_mode() { return qm_3ds_mode_on.load(std::memory_order_relaxed) ? 1 : 0; }
int qm_wide_culling_on() { return on(published().wide_culling) ? 1 : 0; }
float qm_target_aspect() { return on(published().widescreen) ? kWide : kFiveThree; }

// At an aspect of 1.3333 with widescreen on, a is 0.75 and b is 0.9375; at 2.3704, a is 1 and b is
// 1.6667 / 2.3704, about 0.703.
void qm_hud_scale(float* a, float* b) {
  const float e = qm_output_aspect.load(std::memory_order_relaxed);
  const float t = qm_target_aspect();
  *a = e / (t > e ? t : e);
  if (e < t) {
    *b = on(published().widescreen) ? 0.9375f : 1.0f;
  } else {
    *b = kFiveThree / e;
  }
}

void qm_top_hud_scale(float* a, float* b) {
  qm_hud_scale(a, b);
  const float z = qm_map_zoom.load(std::memory_order_relaxed);
  *a *= z;
  *b *= z;
}

void qm_map_zoom_offset(float* a, float* b) {
  *a = (qm_map_zoom.load(std::memory_order_relaxed) - 1.0f) * 0.8f;
  *b = 0;
}

void qm_hud_fit_factors(float* a, float* b) {
  const float e = qm_output_aspect.load(std::memory_order_relaxed);
  *a = 1.0f;
  *b = on(published().hud_within_16_9) && e > kWide ? kWide / e : 1.0f;
}

// Questions of the presentation, the draws and the input poll that this game
// always answers the same way.
float qm_world_view_scale(float) { return 1.0f; }
int qm_rect_flag_stub() { return 0; }
int qm_frame_rect_override_stub(float, float, float*, float*) { return 0; }
int qm_present_option_a_stub() { return 0; }
int qm_present_option_b_stub() { return 0; }
void qm_draw_note_stub() {}
int qm_skip_draw_stub(int) { return 0; }
int qm_menu_nav_active() { return 0; }
void qm_menu_nav_release() {}
void qm_menu_nav_move(int, int) {}
void qm_menu_nav_accept(int) {}
void qm_menu_nav_back() {}
int qm_screen_rect_override_stub(int, const uint8_t**, int*, int*) { return 0; }

void qm_layout_reset_for_tests() {
  // Building a fresh LayoutState reads the environment switch again.
  g_layout = LayoutState{};
  qm_output_aspect.store(1.7777778f);
  qm_map_zoom.store(1.0f);
  g_single_screen.store(0);
}
