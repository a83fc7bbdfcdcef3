// Game-specific layer: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstdint>

struct GuestThread;

void qm_install_gxq_trace();
void qm_install_hooklog();
void qm_install_cheat_hooks();
void qm_install_jobq_mend();
void qm_install_vsync_override();
void qm_font_glyphs_frame();
void qm_camera_patches_frame(double now_seconds);
void qm_main_loop_stub();
void qm_discord_start(int flag);
void qm_discord_poll();
void qm_discord_stop();
int qm_guest_call_trap(GuestThread* t);
void qm_hooks_reset_after_load();

// ---------------------------------------------------------------------------
// Used by the PICA front end and the GX runner (GX thread, PICA lock held)
// ---------------------------------------------------------------------------
struct PicaVertexOut;
struct ScreenRect;

// Offered every PICA register write before it is stored.
void pica_touch_frame_record(uint32_t reg, uint32_t value, uint32_t mask);
// Every DisplayTransfer before it runs; dimensions are width | height << 16.
void pica_screen_transfer_hook(uint32_t input_address, uint32_t input_dims, uint32_t output_dims);
// 1 drops a replayed touch-frame draw: measured, left out of the overlay, or
// not one of the HUD items. vertices[slots[i]] for i < count.
int pica_overlay_key_box(const PicaVertexOut* vertices, const uint32_t* slots, int count);
// The value a 32-bit GX memory fill uses for its first buffer.
uint32_t qm_adjust_fill_value(uint32_t value);
void qm_set_frame_signature(const uint32_t* hashes, int n);
int qm_world_map_shown();
int qm_in_course();
int qm_map_or_course_shown();
void qm_set_menu_over(int v);
int qm_menu_over();

// ---------------------------------------------------------------------------
// One-screen layout and the draws' wide-screen factors
// ---------------------------------------------------------------------------
// One textured quad of the one-screen layout.
struct QmQuad {
  float x, y, width, height;  // window pixels from the top left
  float src_left, src_top, src_right, src_bottom;
  float opacity, key_low, key_high, mode;
  int32_t feather;        // feather and hard-edges word
  int32_t circle_radius;  // percent
  int32_t source;         // 0 bottom screen, 1 and 2 frozen copies, 3 a game picture
  int32_t picture;        // game-picture index 0..4
  float fill_r, fill_g, fill_b, fill_a;
  int32_t quarter_turns;
};
static_assert(sizeof(QmQuad) == 84);

// What the frame clears and the layout fills each presented frame.
struct QmLayoutView {
  float x, y, width, height;  // viewport, output pixels
  float view_x, view_y, view_right, view_bottom;
  const QmQuad* quads;
  int32_t quad_count;
};

extern std::atomic<float> qm_output_aspect;  // eased width / height of the game view
extern std::atomic<float> qm_map_zoom;

// width and height: the window's drawable size in pixels.
void qm_layout_frame(QmLayoutView* view, double now_seconds, float width, float height);
void qm_fit_output_rect(ScreenRect* top, ScreenRect* bottom, float width, float height);
void qm_set_single_screen(int on);
int qm_single_screen_active();
int qm_three_ds_mode();
int qm_wide_culling_on();
float qm_target_aspect();
void qm_hud_scale(float* a, float* b);
void qm_top_hud_scale(float* a, float* b);
void qm_map_zoom_offset(float* a, float* b);
// Both factors must be 1.0 on entry.
void qm_hud_fit_factors(float* a, float* b);
float qm_world_view_scale(float negated_c1x);
float qm_widescreen_extra_scale();  // always 1.0

// Questions this build answers with fixed values.
int qm_rect_flag_stub();
int qm_frame_rect_override_stub(float mouse_x, float mouse_y, float* out_x, float* out_y);
int qm_present_option_a_stub();
int qm_present_option_b_stub();
void qm_draw_note_stub();
int qm_skip_draw_stub(int candidate);
int qm_menu_nav_active();
void qm_menu_nav_release();
void qm_menu_nav_move(int dx, int dy);
void qm_menu_nav_accept(int pressed);
void qm_menu_nav_back();
int qm_input_touch_stub();
// A picture of the game layer for slot 0..4: a generation (0 none) with RGBA8 pixels.
int qm_screen_rect_override_stub(int slot, const uint8_t** pixels, int* width, int* height);

// ---------------------------------------------------------------------------
// Controls and touch shortcuts (main thread, input lock held)
// ---------------------------------------------------------------------------
extern std::atomic<uint8_t> qm_controls_held_flag;
int qm_controls_held();
void qm_controls_return_check(int anything_held);
// Flags of the capture word: the D-pad and the circle pad's direction bits are
// dropped whenever it is nonzero; ZERO centres the circle pad, KEEP keeps the
// circle values the call returned. 3 (both): the game gets neither this tick.
enum : int { QM_CAPTURE_CIRCLE_ZERO = 1, QM_CAPTURE_CIRCLE_KEEP = 2 };
int qm_world_map_touch_shortcuts(uint32_t* pad, uint32_t buttons2, int* capture, int* circle_x,
                                 int* circle_y, int* x, int* y);
int qm_pad_touch_shortcuts(uint32_t* pad, int* x, int* y);

// ---------------------------------------------------------------------------
// Button icon style, labels and icon sheets
// ---------------------------------------------------------------------------
enum QmButtonStyle : int32_t {
  QM_BUTTONS_UNKNOWN = 0,
  QM_BUTTONS_KEYBOARD = 1,
  QM_BUTTONS_XBOX = 2,
  QM_BUTTONS_PLAYSTATION = 3,
  QM_BUTTONS_NINTENDO = 4,
};
extern std::atomic<int32_t> qm_button_style;   // a QmButtonStyle
extern std::atomic<int32_t> qm_icon_face_map;  // 2 bits per face button, 0xE4 identity

void qm_buttons_update_style(int has_pad, int pad_type);
bool qm_buttons_pad_style();
int qm_buttons_accept_index();
int qm_buttons_back_index();
bool qm_buttons_fixed_ab();
void qm_buttons_settings_changed(bool confirm_right);
bool qm_buttons_confirm_right();
int qm_icons_generation();
const char* qm_keycap_label(int index);
const char* qm_button_label_3ds(int input);
const char* qm_button_label_hint(int hint);
// Published by the first qm_buttons_update_style; null before.
typedef const char* (*QmLabelFn)(int);
extern std::atomic<QmLabelFn> qm_keycap_label_fn;
extern std::atomic<QmLabelFn> qm_button_label_3ds_fn;
extern std::atomic<QmLabelFn> qm_button_label_hint_fn;
// 1..3 for a known button-icon sheet, 0 otherwise.
int qm_icon_sheet_match(const uint8_t* texels, uint32_t width, uint32_t height, uint32_t format);
void qm_icon_sheet_redraw(int sheet, uint8_t* rgba, uint32_t width, uint32_t height);

// ---------------------------------------------------------------------------
// Scene and presence
// ---------------------------------------------------------------------------
enum QmSceneKind : int32_t {
  QM_SCENE_NONE = 0,
  QM_SCENE_TITLE = 1,
  QM_SCENE_WORLD_MAP = 2,
  QM_SCENE_CUTSCENE = 3,
  QM_SCENE_COURSE = 4,
};
// A RomFS path the game has read whole; stage files change the scene.
void qm_scene_from_path(const char* path);
QmSceneKind qm_scene_kind();  // any thread, no lock
// Copies the scene name, cut to size - 1 characters; returns its full length.
int qm_scene_name(char* buffer, int size);
void qm_discord_hold(int on);
// A path "packs/maps/<scene>/<scene>.pkg" sets the presence scene.
void qm_discord_scenario(const char* path);
// Display name of a scene folder, or null.
const char* qm_discord_area_name(const char* folder);
