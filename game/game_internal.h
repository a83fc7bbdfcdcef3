// Shared by the game layer's own files (and its tests): guest memory access,
// the hook installation helpers, the hook callbacks and the debug switches.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
inline uint32_t qm_read32(uint32_t a) {
  uint32_t v = 0;
  if (guest_range_ok(a, 4)) memcpy(&v, guest_ptr(a), 4);
  return v;
}
inline void qm_write32(uint32_t a, uint32_t v) {
  if (guest_range_ok(a, 4)) memcpy(guest_ptr(a), &v, 4);
}
inline int16_t qm_read16s(uint32_t a) {
  int16_t v = 0;
  if (guest_range_ok(a, 2)) memcpy(&v, guest_ptr(a), 2);
  return v;
}
inline void qm_write16(uint32_t a, uint16_t v) {
  if (guest_range_ok(a, 2)) memcpy(guest_ptr(a), &v, 2);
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
