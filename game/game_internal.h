// Shared by the game layer's own files (and its tests): guest memory access,
// the hook installation helpers, the hook callbacks and the debug switches.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "render/render.h"
#include "runtime/runtime.h"

struct GuestThread;

// ---------------------------------------------------------------------------
// Guest memory as the hooks see it
// ---------------------------------------------------------------------------
// Where the game keeps its code, heap and data.
constexpr uint32_t kQmGuestLow = 0x00100000;
constexpr uint32_t kQmGuestHigh = 0x1FFFFFFF;

inline bool qm_guest_valid(uint32_t address) {
  return address >= kQmGuestLow && address <= kQmGuestHigh;
}
// A pointer p about to be read at offset k: non-zero, and p + k valid
// without wrapping.
inline bool qm_guest_readable(uint32_t p, uint32_t k) {
  const uint64_t a = uint64_t(p) + k;
  return p != 0 && a >= kQmGuestLow && a <= kQmGuestHigh;
}

// Reads and writes that never leave the guest space, whatever the address.
// The writes go through the host's one way into guest memory, so that they
// stand over pictures on their way there.
inline uint32_t qm_read32(uint32_t a) {
  uint32_t v = 0;
  if (guest_range_ok(a, 4)) memcpy(&v, guest_ptr(a), 4);
  return v;
}
inline void qm_write32(uint32_t a, uint32_t v, bool code = false) {
  if (guest_range_ok(a, 4)) pica_game_write(a, &v, 4, code);
}
inline int16_t qm_read16s(uint32_t a) {
  int16_t v = 0;
  if (guest_range_ok(a, 2)) memcpy(&v, guest_ptr(a), 2);
  return v;
}
inline void qm_write16(uint32_t a, uint16_t v) {
  if (guest_range_ok(a, 2)) pica_game_write(a, &v, 2);
}
inline uint8_t qm_read8(uint32_t a) { return guest_range_ok(a, 1) ? *guest_ptr(a) : 0; }
inline float qm_float(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}
inline uint32_t qm_bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// ---------------------------------------------------------------------------
// Installation helpers
// ---------------------------------------------------------------------------
struct QmCodeWord {
  uint32_t address;
  uint32_t word;
};
// True when every listed instruction word is in place.
bool qm_words_match(const QmCodeWord* words, int count);
template <int N>
bool qm_words_match(const QmCodeWord (&words)[N]) {
  return qm_words_match(words, N);
}
// native_add_hook, with one line naming the address when the table is full.
bool qm_add_hook(uint32_t address, NativeHookFn fn);

// Parses a hexadecimal number (an optional 0x, then at least one digit) at
// *text after any blanks; advances *text past it. False without digits or
// past 32 bits.
bool qm_parse_hex(const char** text, uint32_t* out);
// A list of hexadecimal guest addresses separated by commas; it ends at the
// end of the text or at the first item without digits.
std::vector<uint32_t> qm_parse_address_list(const char* text);

// The test hooks' clock (input_test_clock's form); tests put in their own.
typedef int (*QmTestClock)(double start, double* seconds);
extern QmTestClock qm_test_clock;

// ---------------------------------------------------------------------------
// Cheats, the job-queue mend, the vsync override and the guest-call trap
// ---------------------------------------------------------------------------
extern std::atomic<int32_t> qm_timer_hold;

void qm_cheat_timer_freeze_step(GuestThread* t);
void qm_cheat_timer_note_start(GuestThread* t);
void qm_cheat_timer_hold(GuestThread* t);
void qm_cheat_keep_life(GuestThread* t);
void qm_cheat_timer_reset();

void qm_jobq_note_lookup(GuestThread* t);
void qm_jobq_note_enqueue(GuestThread* t);
void qm_jobq_mend_double_queue(GuestThread* t);

void qm_vsync_override(GuestThread* t);

// Queues a guest call for the next trap (fn bit 0: Thumb). Nothing in the
// running game queues calls; tests do.
void qm_guest_call_push(uint32_t fn, uint32_t r0, uint32_t r1, float s0);
size_t qm_guest_call_pending();

// ---------------------------------------------------------------------------
// Camera, field of view and far plane
// ---------------------------------------------------------------------------
void qm_wide_camera_projection(GuestThread* t);
void qm_fov_readback(GuestThread* t);
void qm_far_map_objects(GuestThread* t);
void qm_far_at_scale(GuestThread* t);
// One entry of the field-of-view ring, in degrees (0: empty).
struct QmFovPair {
  float widened, game;
};
QmFovPair qm_fov_ring_entry(int i);
// The aspect scan and patches of one frame (after the first frame's set-up).
void qm_aspect_debug_frame(double now_seconds);

// ---------------------------------------------------------------------------
// Traces and hook logs
// ---------------------------------------------------------------------------
void qm_gxq_trace_issue(GuestThread* t);
void qm_gxq_trace_psc0(GuestThread* t);
void qm_gxq_trace_psc1(GuestThread* t);
void qm_gxq_trace_ppf(GuestThread* t);
void qm_gxq_trace_p3d(GuestThread* t);
void qm_gxq_trace_dma(GuestThread* t);
void qm_gxq_trace_run(GuestThread* t);
void qm_hooklog_args(GuestThread* t);
void qm_hooklog_regs(GuestThread* t);
// The first camera frame's debug set-up: region files, the full-register
// log's start time and its hooks.
void qm_traces_first_frame();

// Forgets every state and cached switch of the game layer, so that a test
// starts as a new process would (the hook table is the runtime's own).
void qm_game_hooks_reset_for_tests();
void qm_cheats_reset_for_tests();
void qm_jobq_reset_for_tests();
void qm_camera_reset_for_tests();
void qm_aspect_debug_reset_for_tests();
void qm_traces_reset_for_tests();
void qm_scene_reset_for_tests();

// ---------------------------------------------------------------------------
// Frame signature, recognised draws and the draws seen in the overlay
// ---------------------------------------------------------------------------
constexpr int QM_SIGNATURE_MAX = 64;
constexpr size_t QM_SEEN_DRAWS_MAX = 512;

// One draw of the overlay replay: its texture-0 hash and its box in
// touch-screen pixels (x 0..320 left to right, y 0..240 top to bottom).
struct QmSeenDraw {
  uint32_t hash;
  float x0, x1, y0, y1;
};
static_assert(sizeof(QmSeenDraw) == 20);

enum QmHashSet : int {
  QM_SET_WORLD_MAP = 0,
  QM_SET_COURSE_HUD = 1,
  QM_SET_MENU = 2,
  QM_SET_OVERLAY_BLOCK = 3,
};
bool qm_hash_in_set(QmHashSet set, uint32_t hash);
// Entries of the current signature that are members of the set (one scan
// under qm_layout_lock).
int qm_signature_members(QmHashSet set);
// Copies the current signature; returns its count (0..64).
int qm_frame_signature_copy(uint32_t out[QM_SIGNATURE_MAX]);
int qm_is_menu_draw(uint32_t hash);
// The world map with its touch screen pulled up and no menu in front.
bool qm_world_map_panel_shown();
// Changed only by the controller shortcuts (atomic exchange); read anywhere.
extern std::atomic<uint8_t> qm_map_panel_up;

// Publishes a closed touch frame's collection list as the signature
// (the "ovsig:" line when it changed).
void qm_publish_signature(const uint32_t* hashes, int count, uint32_t draws);

// The overlay replay's seen-draw lists (qm_seen_lock).
void qm_seen_draws_clear();
void qm_seen_draw_add(uint32_t hash, float x0, float x1, float y0, float y1);
void qm_seen_draws_flip();
// Copies the previous list (the last complete replay) into *out.
void qm_seen_draws_previous(std::vector<QmSeenDraw>* out);

// ---------------------------------------------------------------------------
// One-screen layout (main thread) and the touch targets it shows
// ---------------------------------------------------------------------------
// Tells the button icons whether the game shows a menu (every layout frame).
void qm_buttons_set_context(bool input_menus, bool icon_menus);

// A touch target in touch-screen pixels.
struct QmTouchRect {
  float x0, x1, y0, y1;
};
// Which file-screen button a shortcut targets: 0 none, 1 the notebook, 2 Copy,
// 3 Erase. Written by the input poll, read by the overlay replay.
extern std::atomic<int32_t> qm_shortcut_mode;
// The button that qm_shortcut_mode targets, when it is on screen.
bool qm_touch_target_for_mode(QmTouchRect* out);
// The selected world-map course: {x, y, ring radius} in touch-screen pixels.
bool qm_world_map_overlay_rect(float centre[3]);

// Values a 240 x 320 touch frame is placed with over the 240 x 400 top
// screen: framebuffer (x, y) becomes (x * sx + ox, y * sy + oy).
struct QmPlacement {
  float sx, sy, ox, oy;
};
int qm_touch_overlay_mode();
bool qm_hud_on_top();
int qm_overlay_placement(QmPlacement* placement, float* opacity);
int qm_overlay_skip_draw(uint32_t hash, int menu_seen, float x0, float x1, float y0, float y1);

// ---------------------------------------------------------------------------
// The touch frame's replays (GX thread, PICA lock held)
// ---------------------------------------------------------------------------
constexpr int QM_KEY_BOXES = 256;
// Replays the last complete touch frame into the top target; measure 1 is the
// HUD items' measuring pass. Returns the draws replayed.
int qm_touch_frame_replay(int measure);
void pica_overlay_replay();
int pica_hud_items_replay();
// count clip-space (x, y) pairs as a triangle list in one colour over the
// top target.
void pica_draw_helper_quad(const float* positions, int count, const float colour[4]);
// Sign kept, exponent re-biased, mantissa cut to 16 bits.
uint32_t qm_float_to_float24(float v);
// The HUD timer's box on the top screen (pica_hud_timer_box; tests put in their own).
extern int (*qm_hud_timer_source)(float box[4]);

struct PicaTouchRecord;
struct QmTouchDebug {
  uint32_t frame_number, last_draws, previous_count, base_line, used;
  int half, frame_ended, measured_draws;
  const PicaTouchRecord* previous;
  QmPlacement groups[4];
  uint8_t box_groups[QM_KEY_BOXES];  // 0 ring, 1 name, 2 medals, 3 lives, 0xFF none
};
QmTouchDebug qm_touch_debug();

void qm_signature_reset_for_tests();
void qm_layout_reset_for_tests();
void qm_touch_frame_reset_for_tests();

// What a presence sender would report (nothing in this build sends it).
struct QmPresence {
  bool hold;
  std::string scene;
  int32_t change;  // -1: the scene changed since it was last sent
};
QmPresence qm_presence_state();

// ---------------------------------------------------------------------------
// Button style words, icon shapes, icon sheets and font glyphs
// ---------------------------------------------------------------------------
// Beside qm_button_style and qm_icon_face_map (game.h), each written with an
// atomic exchange; qm_icons_counter moves after the words of a change.
extern std::atomic<int32_t> qm_menu_face_map;  // the face map as in menus
extern std::atomic<int32_t> qm_icon_symbols;   // 3 bits per face button: 1 cross .. 4 triangle
extern std::atomic<int32_t> qm_menu_symbols;
extern std::atomic<int32_t> qm_face_keys;      // a key's character per byte: A, B, X, Y
extern std::atomic<int32_t> qm_shoulder_keys;  // L, R
extern std::atomic<int32_t> qm_dpad_keys;      // up, down, left, right
extern std::atomic<int32_t> qm_icons_counter;

void qm_buttons_set_style(int style);
// Applies the style again with the change counter moved.
void qm_buttons_refresh();
// The current style's name of controller button 0..14, 100 or 101; "" else.
const char* qm_button_name(int button);
// The 3DS face input (0..3) whose icon shows the controller button bound to
// input; -1 none, -2 not a controller style. *out_button: that button or -1.
int qm_button_icon_slot(int input, int* out_button);
void qm_buttons_reset_for_tests();

// Distance from a point to the segment a-b.
float qm_segment_distance(float px, float py, float ax, float ay, float bx, float by);
// A stroke glyph: points on a 4 x 6 grid, x then y; -1 for an x ends a line.
// Empty for anything but 'A'-'Z', '0'-'9' and the blank.
const std::vector<float>& qm_stroke_glyph(uint8_t ch);

// A mark to draw on a button face: a stroke glyph, or (without one) a
// PlayStation symbol (1 cross, 2 circle, 3 square, other triangle), of size
// and centre in texels of the block.
struct QmIconShape {
  const std::vector<float>* glyph;  // null or empty: the symbol
  int symbol;
  float size, cx, cy;
};
// The shape of a glyph (or symbol) centred on a w x h block, sized by its
// smaller side.
QmIconShape qm_icon_shape_in_block(const std::vector<float>* glyph, int symbol, int w, int h);
float qm_icon_shape_distance(const QmIconShape& shape, float x, float y);
// Wipes the old mark off a button face read from reference and draws the
// shape in the mark's colour into output (w x h RGBA8, rows from the top).
// A face of too little contrast leaves output as it was.
void qm_icon_draw_face(const uint8_t* reference, uint8_t* output, int width, int height,
                       const QmIconShape& shape);

// A button-icon sheet the icon redraw knows: cells A, B, X, Y, L, R and the
// D-pad's up, down, left, right ({-1, -1}: not on this sheet).
struct QmIconSheet {
  uint64_t hash;
  uint32_t width, height, format;
  int32_t cells[10][2];
};
// Tests put in sheets of their own (3 records); null restores the game's.
void qm_icon_sheets_set_for_tests(const QmIconSheet* sheets);
void qm_icon_sheets_reset_for_tests();

// The font glyph patcher: a font's glyph sheets as found in guest memory, and
// one cell of a button glyph (U+E000..U+E003) in them.
struct QmFontDescriptor {
  uint32_t font, first_sheet, sheet_size, sheets, cells_per_row, cells_per_column, sheet_width,
      sheet_height, first_cmap, format, cell_width, cell_height;
};
struct QmGlyphPlace {
  uint32_t font, sheet, sheet_width, sheet_height, format, cell_x, cell_y, cell_width,
      cell_height, button;
};
struct FontGlyphCell {
  QmFontDescriptor desc;
  QmGlyphPlace place;
  std::vector<uint8_t> saved, drawn;  // one texel per byte, rows of cell_width
  uint8_t is_drawn;
  uint32_t drawn_target;  // 1 the PlayStation symbol, 256 + character a key, 0 nothing
};
void qm_font_glyphs_scan();
// A copy of the cells found (under the font lock).
std::vector<FontGlyphCell> qm_font_glyph_cells();
// The frame step's clock, and a way to keep it from starting scans.
extern double (*qm_font_glyphs_clock)();
void qm_font_glyphs_reset_for_tests();

// ---------------------------------------------------------------------------
// Controller shortcuts to touch targets (main thread)
// ---------------------------------------------------------------------------
// The file-screen targets of one scan of the seen draws, in touch-screen pixels.
struct QmTouchTargets {
  int kind = 0;  // 0 none, 1 a file's notebook, 2 the Copy and Erase choice
  QmTouchRect notebook{}, notebook_button{}, copy{}, erase{};
  bool has_button = false;
};
void qm_touch_targets_find(QmTouchTargets* out);
// Mode 1 the notebook's button, 2 Copy, 3 Erase, when the targets have it.
bool qm_touch_targets_pick(const QmTouchTargets& targets, int mode, QmTouchRect* out);
// The shortcuts' clock: seconds on the monotonic clock.
extern double (*qm_shortcuts_clock)();
void qm_touch_shortcuts_reset_for_tests();
