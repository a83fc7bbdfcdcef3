// Screen layouts: where the two 3DS screens go in a window of a given size.
#include <cmath>
#include <cstdio>

#include "game/game.h"
#include "overlay/overlay.h"
#include "video/video_internal.h"

// Works out where the two 3DS screens go in a window. video_current_layout settles which layout
// applies; video_layout_screens then scales that row of the arrangement table into the window, or
// leaves the single layout to the game layer's fitting. video_game_layer_layout runs the game
// layer's frame and, in the single layout, takes the top rectangle from its view. The settings are
// loaded again at each query, so a choice stored by video_next_layout needs no further call.
std::atomic<int> video_in_play{0};
VideoStatusLine video_status;

const char* const video_layout_keys[VIDEO_LAYOUT_COUNT] = {"stacked", "side",   "large", "top",
                                                           "bottom",  "single", "auto"};

namespace {

// A fixed arrangement: its content area and both rectangles in content pixels.
struct Arrangement {
  float w, h;
  ScreenRect top, bottom;
};
// Indexed by layout number, so the rows must keep the order of the first five layout keys; single
// and auto have no row.
const Arrangement kArrangements[5] = {
    {400, 480, {0, 0, 400, 240, 1}, {40, 240, 320, 240, 1}},   // stacked
    {720, 240, {0, 0, 400, 240, 1}, {400, 0, 320, 240, 1}},    // side
    {560, 240, {0, 0, 400, 240, 1}, {400, 120, 160, 120, 1}},  // large
    {400, 240, {0, 0, 400, 240, 1}, {40, 240, 320, 240, 0}},   // top (also bottom elsewhere)
    {320, 240, {0, 0, 400, 240, 0}, {0, 0, 320, 240, 1}},      // bottom
};

const char* const kStatusTexts[VIDEO_LAYOUT_COUNT] = {
    "Layout: stacked",     "Layout: side by side",  "Layout: large top", "Layout: top only",
    "Layout: bottom only", "Layout: single screen", "Layout: auto"};

bool layout_choice_unlocked() {
  return video_switch_on(video_switch_debug_layout, "ZUM_DEBUG_LAYOUT") || qm_three_ds_mode();
}

// Resolves one step: an auto_gameplay that is itself auto comes back unchanged, and
// video_layout_screens then falls back to stacked.
int resolve_auto(int layout) {
  if (layout != VIDEO_LAYOUT_AUTO) return layout;
  return video_in_play.load(std::memory_order_relaxed)
             ? video_settings.auto_gameplay.load(std::memory_order_relaxed)
             : int(VIDEO_LAYOUT_STACKED);
}

ScreenRect place(const ScreenRect& r, float ox, float oy, float sx, float sy) {
  return {ox + r.x * sx, oy + r.y * sy, r.width * sx, r.height * sy, r.shown};
}

}  // namespace

// The order is the precedence: the lock beats everything, and a bottom screen shown elsewhere
// beats the stored choice.
int video_current_layout() {
  if (!layout_choice_unlocked()) return VIDEO_LAYOUT_SINGLE;
  if (video_settings.bottom_elsewhere.load(std::memory_order_relaxed)) return VIDEO_LAYOUT_TOP;
  return resolve_auto(video_settings.layout.load(std::memory_order_relaxed));
}

void video_layout_screens(int width, int height, ScreenRect* top, ScreenRect* bottom) {
  int layout = video_current_layout();
  float fw = float(width), fh = float(height);
  if (layout == VIDEO_LAYOUT_SINGLE) {
    qm_fit_output_rect(top, bottom, fw, fh);
    top->shown = 1;
    bottom->shown = qm_rect_flag_stub();
    return;
  }
  // Keeps the index inside the five rows of the table.
  if (layout < VIDEO_LAYOUT_SIDE || layout > VIDEO_LAYOUT_BOTTOM) layout = VIDEO_LAYOUT_STACKED;
  const Arrangement& a = kArrangements[layout];
  float sx, sy;
  switch (video_settings.aspect) {
    case VIDEO_ASPECT_STRETCH:
      sx = fw / a.w;
      sy = fh / a.h;
      break;
    case VIDEO_ASPECT_INTEGER: {
      // The tighter side decides: stacked in 1000x1100 gives min(2.5, 2.29), floored to 2.
      float s = fminf(fw / a.w, fh / a.h);
      // Below 1 the fraction stays: a small window still shows the content, shrunk.
      if (s >= 1) s = floorf(s);
      sx = sy = s;
      break;
    }
    default:
      sx = sy = fminf(fw / a.w, fh / a.h);
      break;
  }
  float ox = 0, oy = 0;
  if (video_settings.aspect != VIDEO_ASPECT_STRETCH) {
    // Centres the content. In that example the offsets are 100 and 70, and the bottom screen lands
    // at (180, 550) with 640x480.
    ox = (fw - a.w * sx) * 0.5f;
    oy = (fh - a.h * sy) * 0.5f;
  }
  *top = place(a.top, ox, oy, sx, sy);
  *bottom = place(a.bottom, ox, oy, sx, sy);
}

void video_next_layout() {
  int layout = (video_settings.layout.load() + 1) % VIDEO_LAYOUT_COUNT;
  video_settings.layout.store(layout);
  video_status.text = kStatusTexts[layout];
  video_status.changed = true;
  video_status.end_time = video_now_seconds() + 1.5;
  fprintf(stderr, "zum: layout %s\n", video_layout_keys[layout]);
}

// top and bottom are written only in the single layout; otherwise the caller's rectangles stay,
// and the quads and the game view rectangle are dropped. The single-screen flag is set before the
// frame call.
void video_game_layer_layout(QmLayoutView* view, double now, float W, float H, ScreenRect* top,
                             ScreenRect* bottom) {
  *view = QmLayoutView{};
  const bool single = video_current_layout() == VIDEO_LAYOUT_SINGLE;
  qm_set_single_screen(single ? 1 : 0);
  video_frame_calls.layout_frame(view, now, W, H);
  if (!single) {
    view->quad_count = 0;
    SetGameViewRect(nullptr);
    return;
  }
  *top = {view->x, view->y, view->width, view->height, 1};
  bottom->shown = 0;
  const float game_view[4] = {view->view_x, view->view_y, view->view_right - view->view_x,
                              view->view_bottom - view->view_y};
  SetGameViewRect(game_view);
}

// Maps window pixels to -1..1, so x = W / 2 gives 0 and y = 0 gives -1, with no flip. W and H must
// not be zero. flags[3] stays 0.
VideoQmBlock video_qm_block(const QmQuad& q, float W, float H) {
  VideoQmBlock b{};
  b.dst[0] = q.x / W * 2 - 1;
  b.dst[1] = q.y / H * 2 - 1;
  b.dst[2] = (q.x + q.width) / W * 2 - 1;
  b.dst[3] = (q.y + q.height) / H * 2 - 1;
  b.src[0] = q.src_left;
  b.src[1] = q.src_top;
  b.src[2] = q.src_right;
  b.src[3] = q.src_bottom;
  b.style[0] = q.opacity;
  b.style[1] = q.key_low;
  b.style[2] = q.key_high;
  b.style[3] = q.mode;
  b.flags[0] = q.feather;
  b.flags[1] = q.circle_radius;
  b.flags[2] = q.quarter_turns;
  b.color[0] = q.fill_r;
  b.color[1] = q.fill_g;
  b.color[2] = q.fill_b;
  b.color[3] = q.fill_a;
  return b;
}
