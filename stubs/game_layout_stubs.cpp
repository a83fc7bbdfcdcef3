// The game layer's one-screen layout is not built: its view is the window
// letterboxed to the published output aspect, and its fixed answers are 0.
#include <cmath>

#include "game/game.h"
#include "settings/settings.h"
#include "video/video.h"

int qm_three_ds_mode() { return qm_3ds_mode_on.load(std::memory_order_relaxed) ? 1 : 0; }

void qm_fit_output_rect(ScreenRect* top, ScreenRect* bottom, float width, float height) {
  float e = qm_output_aspect.load(std::memory_order_relaxed);
  float h = floorf(width / e), w = width;
  if (height < h) {
    w = floorf(e * height);
    h = height;
  }
  *top = {floorf((width - w) * 0.5f), floorf((height - h) * 0.5f), w, h, 0};
  *bottom = {0, 0, 0, 0, 0};
}

// No one-screen quads: the view stays as the frame cleared it.
void qm_layout_frame(QmLayoutView*, double, float, float) {}
void qm_set_single_screen(int) {}

int qm_rect_flag_stub() { return 0; }
int qm_present_option_a_stub() { return 0; }
int qm_present_option_b_stub() { return 0; }
int qm_screen_rect_override_stub(int, const uint8_t**, int*, int*) { return 0; }
int qm_single_screen_active() { return 0; }
int qm_world_map_shown() { return 0; }
// Widescreen off: the 5:3 target, no wide culling, the HUD left at full size.
int qm_wide_culling_on() { return 0; }
float qm_target_aspect() { return 1.6666666f; }
void qm_hud_scale(float* a, float* b) { *a = *b = 1.0f; }
void qm_hud_fit_factors(float*, float*) {}

// The draw's one-screen hooks: nothing skipped, noted or moved.
int qm_skip_draw_stub(int) { return 0; }
void qm_draw_note_stub() {}
void qm_top_hud_scale(float* a, float* b) { *a = *b = 1.0f; }
void qm_map_zoom_offset(float* a, float* b) { *a = *b = 0.0f; }
float qm_world_view_scale(float) { return 1.0f; }
int pica_overlay_key_box(const PicaVertexOut*, const uint32_t*, int) { return 0; }
