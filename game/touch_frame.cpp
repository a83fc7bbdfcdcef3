// The touch screen's frame shown on the top screen: every touch frame is
// recorded as the register writes that drew it, and at the next top-screen
// transfer it is replayed into the top picture, either whole over a darkened
// backdrop (a touch menu or the world map's panel) or as four HUD items
// placed around the top screen's timer.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "game/game.h"
#include "game/game_internal.h"
#include "gpu/gpu.h"
#include "overlay/overlay.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

// Register writes are logged from a top-screen transfer to the next touch-screen transfer, which
// swaps the log into g_touch.previous; the following top-screen transfer replays it under a
// placement. The overlay path replays once, while the HUD path first replays to measure each
// draw's box, sorts the boxes into groups and replays again with one placement per group. During a
// replay pica_overlay_key_box takes the measurements and decides which draws are dropped, steered
// by flags in g_touch. That shared state has no lock of its own: the transfer hook holds the pica
// lock around its use.
constexpr uint32_t kCopyArea = 0x18DE0000;
// Size of one half of the copy area. Recording fills one half while the replay reads the other, so
// a new touch frame cannot overwrite data the previous log still points at.
constexpr uint32_t kCopyHalf = 0x20000;
constexpr uint32_t kTopTargetRegs[5] = {0x116, 0x117, 0x11C, 0x11D, 0x11E};
constexpr uint32_t kNotebookHash = 0x0A82E8F0;
// A box side at 0.97 or beyond counts as reaching the picture's edge, which leaves room for quads
// that stop slightly short of 1.
constexpr float kFullBox = 0.97f;
constexpr float kMinW = 1e-6f;
constexpr int kHudLogLines = 8;
constexpr int kHudFrameLogs = 200;
constexpr int kOvTraceDraws = 12;
constexpr int kOvKeysLines = 400;

struct TouchSwitches {
  bool no_copy = getenv("ZUM_QM_NO_TOUCH_COPY") != nullptr;
  int overlay = -1;  // ZUM_QM_OVERLAY, -1 unset
  bool hud_on_top = true;
  bool hud_no_depth = getenv("ZUM_QM_HUD_NO_DEPTH") != nullptr;
  bool hudlog = false;
  int hudlog_level = 0;  // the number it holds, 0 for anything else
  bool ovtrace = getenv("ZUM_QM_OVTRACE") != nullptr;
  bool ovkeys = false;
  double ovkeys_after = 0;
  bool ovskip = false;
  std::vector<uint32_t> ovskip_list;
  TouchSwitches() {
    if (const char* o = getenv("ZUM_QM_OVERLAY")) overlay = atoi(o);
    // Only a value that begins with 0 turns this off; an unset variable leaves it on.
    if (const char* h = getenv("ZUM_QM_HUD_ON_TOP")) hud_on_top = h[0] != '0';
    if (const char* l = getenv("ZUM_QM_HUDLOG")) {
      hudlog = true;
      hudlog_level = atoi(l);
    }
    if (const char* k = getenv("ZUM_QM_OVKEYS")) {
      ovkeys = true;
      ovkeys_after = atof(k);
    }
    if (const char* s = getenv("ZUM_QM_OVSKIP")) {
      ovskip = true;
      ovskip_list = qm_parse_address_list(s);
    }
  }
};

// The corners are clip coordinates after the division by w. They mean something only while valid
// is set; group is an index into TouchState::groups, or kNone for a draw that is not shown as an
// item.
struct KeyBox {
  float x0, x1, y0, y1;
  bool valid;
  uint8_t group;
  uint32_t texture, colour, dims, format;
};

struct TouchState {
  TouchSwitches sw;
  // Recording.
  int frame_ended = 1;
  uint32_t frame_number = 0;
  uint32_t last_draws = 0;
  // Which half of the copy area is being recorded into, 0 or 1; it flips each time a log is handed
  // over for replay.
  int half = 0;
  uint32_t used = 0;
  uint32_t base_line = 80;
  PicaTouchRecord* previous = nullptr;
  uint32_t previous_count = 0, previous_capacity = 0;
  // Replays.
  int measuring = 0, hud_pass = 0, own_drawing = 0, collect_seen = 0, menu_seen = 0;
  // The transform put on each replayed draw. The overlay sets it once for the whole replay, and
  // the HUD pass changes it from draw to draw.
  QmPlacement xf{1, 1, 0, 0};
  QmPlacement placement{1, 1, 0, 0};
  int draw = 0;                                      // number of the draw being replayed
  float vp_hw = 0, vp_hh = 0, vp_ox = 0, vp_oy = 0;  // its viewport before the transform
  uint32_t last_colour = 0;                          // 0x11D as the log last set it
  // HUD items.
  KeyBox boxes[QM_KEY_BOXES];
  // The frame_number whose boxes are held in boxes. While the two are equal, another replay of the
  // same touch frame reuses the boxes and skips the measuring pass.
  uint32_t measured_frame = 0;
  int measured_draws = 0;
  QmPlacement groups[4] = {};
  float timer[4] = {};
  bool timer_valid = false;
  int hud_lines = 0, hud_frame_logs = 0;
  std::string last_hud_string;
  int ovtrace_lines = 0, ovkeys_lines = 0;
  // Below 0 until the first logged draw starts the clock for the delay.
  int64_t ovkeys_start = -1;
};
TouchState g_touch;

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The top screen's target as last seen outside a recording.
void write_back_top_target() {
  const PicaTouchFrame& f = pica_touch_frame;
  for (int i = 0; i < 5; ++i) {
    if (PicaRegisterFile[kTopTargetRegs[i]] != f.top_target[i]) {
      pica_write_reg_full(kTopTargetRegs[i], f.top_target[i]);
    }
  }
}

// The mask has one bit per byte, not per bit. Old 0x11223344, value 0xAABBCCDD and mask 0x5
// replace bytes 0 and 2 and give 0x11BB33DD.
uint32_t masked(uint32_t old, uint32_t value, uint32_t mask) {
  uint32_t bytes = 0;
  for (int i = 0; i < 4; ++i) {
    if (mask & (1u << i)) bytes |= 0xFFu << (8 * i);
  }
  return old ^ ((value ^ old) & bytes);
}

// Sign-extends the low ten bits and drops those above: 0x3FF becomes -1 and 0x200 becomes -512.
int32_t signed10(uint32_t v) { return int32_t(v << 22) >> 22; }
int32_t round_half_away(float v) { return int32_t(std::lround(v)); }

void append(uint32_t reg, uint32_t value, uint32_t mask) {
  pica_touch_log_append(reg, value, mask);
}

// A draw whose vertex and index data are copied into the copy area, so the
// replay a frame later still finds them; false when they could not be.
bool record_copied_draw(uint32_t reg, uint32_t value, uint32_t mask) {
  TouchState& s = g_touch;
  // On false the caller logs the bare draw, which then reads the game's own buffers at replay
  // time. A full half ends copying for the rest of the touch frame.
  if (s.sw.no_copy || s.used > kCopyHalf - 1) return false;
  const int indexed = reg == 0x22F;
  // Each half is filled from its start, and used marks the first free byte for the next draw.
  const uint32_t destination = kCopyArea + uint32_t(s.half) * kCopyHalf + s.used;
  uint32_t used = 0, offsets[12], index_offset = 0;
  if (!fi_copy_draw_buffers(indexed, destination, kCopyHalf - s.used, &used, offsets,
                            &index_offset)) {
    return false;
  }
  s.used += used;
  const uint32_t* r = PicaRegisterFile;
  // The log gets a base that points at the copy, the moved offsets, the draw, and then the game's
  // own values again. Without that last part later draws in the log would inherit the copy's
  // addresses, because the game does not know the registers were changed.
  append(0x200, (r[0x200] & 0xE0000000u) | (destination >> 3), 0xF);
  if (indexed) append(0x227, (r[0x227] & 0xF0000000u) | index_offset, 0xF);
  for (int i = 0; i < 12; ++i) {
    const uint32_t loader = 0x203 + 3 * uint32_t(i);
    // Only offsets that moved are logged, but the restore below writes all twelve, so it need not
    // remember which ones changed.
    if (offsets[i] != (r[loader] & 0x0FFFFFFFu)) {
      append(loader, (r[loader] & 0xF0000000u) | offsets[i], 0xF);
    }
  }
  append(reg, value, mask);
  append(0x200, r[0x200], 0xF);
  if (indexed) append(0x227, r[0x227], 0xF);
  for (int i = 0; i < 12; ++i) append(0x203 + 3 * uint32_t(i), r[0x203 + 3 * i], 0xF);
  return true;
}

// ---------------------------------------------------------------------------
// Replaying the log
// ---------------------------------------------------------------------------
struct Tracked {
  // These hold until the log itself writes the registers. The scissor words have no such defaults;
  // the replay loads them from the live registers.
  uint32_t half_width = 0x45E000, half_height = 0x464000;  // 120.0, 160.0
  uint32_t scissor[3];
  uint32_t offset = 0;
};

// Scales and moves the two ten-bit coordinates and keeps the other bits. Word 0x00A00014 holds x
// 20 and y 160; with scale 0.5 and offsets 60 and 100 it becomes x 70 and y 180. The clamp to
// 0..1023 keeps a large result from spilling into its neighbour.
uint32_t scissor_corner(uint32_t word, const QmPlacement& t) {
  auto field = [](float v) { return uint32_t(std::clamp(round_half_away(v), 0, 1023)); };
  const uint32_t x = field(float(word & 0x3FF) * t.sx + t.ox);
  const uint32_t y = field(float((word >> 16) & 0x3FF) * t.sy + t.oy);
  return (word & ~0x03FF03FFu) | y << 16 | x;
}

// The half sizes are only scaled, while the viewport offset and the scissor corners are also
// moved. All of them need the same placement, or the scissor would cut the moved picture in the
// wrong place.
void write_transformed_view(const Tracked& k, const QmPlacement& t) {
  pica_write_reg_full(0x041, qm_float_to_float24(pica_float24_to_float(k.half_width) * t.sx));
  pica_write_reg_full(0x043, qm_float_to_float24(pica_float24_to_float(k.half_height) * t.sy));
  const int32_t x = round_half_away(float(signed10(k.offset & 0x3FF)) * t.sx + t.ox);
  const int32_t y = round_half_away(float(signed10((k.offset >> 16) & 0x3FF)) * t.sy + t.oy);
  pica_write_reg_full(
      0x068, (uint32_t(y) & 0x3FF) << 16 | (uint32_t(x) & 0x3FF) | (k.offset & 0xFC00FC00u));
  pica_write_reg_full(0x065, k.scissor[0]);
  pica_write_reg_full(0x066, scissor_corner(k.scissor[1], t));
  pica_write_reg_full(0x067, scissor_corner(k.scissor[2], t));
}

// Reads the new viewport back from the register file, so it has to come after
// write_transformed_view. Measuring and HUD passes do not use up its twelve lines.
void ovtrace_line(const Tracked& k) {
  TouchState& s = g_touch;
  if (!s.sw.ovtrace || s.ovtrace_lines >= kOvTraceDraws || s.measuring || s.hud_pass) return;
  ++s.ovtrace_lines;
  fprintf(stderr,
          "ovtrace: draw vp %.1f x %.1f off %08x scissor %08x %08x %08x -> vp %.1f x %.1f off %08x "
          "(base %u, place %.1f %.1f %.3f %.3f)\n",
          pica_float24_to_float(k.half_width), pica_float24_to_float(k.half_height), k.offset,
          k.scissor[0], k.scissor[1], k.scissor[2], pica_float24_to_float(PicaRegisterFile[0x041]),
          pica_float24_to_float(PicaRegisterFile[0x043]), PicaRegisterFile[0x068], s.base_line,
          s.xf.ox, s.xf.oy, s.xf.sx, s.xf.sy);
}

}  // namespace

// Fills box as x0, x1, y0, y1 and returns 0 when there is no timer to place the items by. It is a
// pointer so that another source can stand in; the test reset puts the default back.
int (*qm_hud_timer_source)(float box[4]) = pica_hud_timer_box;

// Plays the previous touch frame's log into the top target and returns how many draws it held,
// skipped ones included. With measure set, it also stores each draw's texture details, while the
// boxes arrive through pica_overlay_key_box. It changes live registers, so callers save the state
// first and restore it afterwards.
int qm_touch_frame_replay(int measure) {
  TouchState& s = g_touch;
  write_back_top_target();
  Tracked k;
  for (int i = 0; i < 3; ++i) k.scissor[i] = PicaRegisterFile[0x065 + i];
  s.last_colour = pica_touch_frame.top_target[3];
  int draws = 0;
  for (uint32_t e = 0; e < s.previous_count; ++e) {
    const PicaTouchRecord entry = s.previous[e];
    const uint32_t reg = entry.reg;
    if (reg >= 0x110 && reg <= 0x11F) {
      if (reg == 0x11D) s.last_colour = masked(s.last_colour, entry.value, entry.mask);
      // Writes in this range are dropped except for 0x112 to 0x115; otherwise the log would point
      // the output back at the touch screen's target. The value of 0x11D is still followed, for
      // the log output only.
      if (reg < 0x112 || reg > 0x115) continue;
    }
    switch (reg) {
      case 0x041:
        // Viewport and scissor writes are only remembered here. They reach the registers at the
        // next draw, with the placement that draw uses.
        k.half_width = masked(k.half_width, entry.value, entry.mask);
        continue;
      case 0x043:
        k.half_height = masked(k.half_height, entry.value, entry.mask);
        continue;
      case 0x065:
      case 0x066:
      case 0x067:
        k.scissor[reg - 0x065] = masked(k.scissor[reg - 0x065], entry.value, entry.mask);
        continue;
      case 0x068:
        k.offset = masked(k.offset, entry.value, entry.mask);
        continue;
      case 0x22E:
      case 0x22F:
        break;
      default:
        pica_write_reg(reg, entry.value, entry.mask);
        continue;
    }
    // Draws are numbered before any is skipped, so a number means the same draw in the measuring
    // pass and in the HUD pass.
    const int n = draws++;
    if (!measure && s.hud_pass) {
      // kNone is 0xFF, so this one comparison drops draws that belong to no group and also
      // protects the index into groups below.
      if (n >= QM_KEY_BOXES || s.boxes[n].group > 3) continue;
      s.xf = s.groups[s.boxes[n].group];
    }
    if (measure && n < QM_KEY_BOXES) {
      const uint32_t* r = PicaRegisterFile;
      KeyBox& b = s.boxes[n];
      b.texture = r[0x085];
      b.colour = s.last_colour;
      b.dims = r[0x082];
      b.format = r[0x08E] & 0xF;
    }
    // Kept as they were before the transform, so pica_overlay_key_box can turn a box back into
    // touch-screen pixels.
    s.vp_hw = pica_float24_to_float(k.half_width);
    s.vp_hh = pica_float24_to_float(k.half_height);
    s.vp_ox = float(signed10(k.offset & 0x3FF));
    s.vp_oy = float(signed10((k.offset >> 16) & 0x3FF));
    write_transformed_view(k, s.xf);
    if (!measure && s.hud_pass && s.sw.hud_no_depth) {
      pica_write_reg_full(0x107, PicaRegisterFile[0x107] & ~0x1001u);
    }
    ovtrace_line(k);
    // Set before the write that starts the draw, because pica_overlay_key_box uses it to pick the
    // box.
    s.draw = n;
    pica_write_reg(reg, entry.value, entry.mask);
  }
  // Pending work is flushed while the replay's flags are still set, since callers clear them as
  // soon as this returns.
  pica_flush_immediate();
  return draws;
}

// ---------------------------------------------------------------------------
// The game layer's own quads
// ---------------------------------------------------------------------------
namespace {

struct RegValue {
  uint16_t reg;
  uint32_t value;
};

// Vertex program, input and output maps and viewport shared by the helper
// quads (0x2CB up to the depth scale).
constexpr RegValue kQuadProgram[] = {
    {0x2CB, 0xFFA},      {0x2CC, 0x4C00007F}, {0x2CC, 0x4C20107F}, {0x2CC, 0x88000000},
    {0x2D5, 0x7F},       {0x2D6, 0x6C36F},    {0x2BA, 0x7FFF0FFA}, {0x2B9, 0xA0000001},
    {0x2BB, 0x76543210}, {0x2BC, 0xFEDCBA98}, {0x242, 0x1},        {0x201, 0xFF},
    {0x202, 0x10000000}, {0x04F, 0x2},        {0x050, 0x03020100}, {0x051, 0x0B0A0908},
    {0x052, 0x1F1F1F1F}, {0x053, 0x1F1F1F1F}, {0x054, 0x1F1F1F1F}, {0x055, 0x1F1F1F1F},
    {0x056, 0x1F1F1F1F}, {0x2BD, 0x3},        {0x229, 0x0},        {0x041, 0x45E000},
    {0x043, 0x469000},   {0x068, 0x0},        {0x065, 0x0},        {0x04D, 0xBF0000},
    {0x04E, 0x0},
};

// Rows are written in table order, and the order counts: kQuadProgram writes 0x2CC three times in
// a row with different values.
void write_all(const RegValue* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) pica_write_reg_full(rows[i].reg, rows[i].value);
}

// Packs four 24-bit floats into three 32-bit words, last component first. The first word holds all
// of v[3] and the top 8 bits of v[2]; the last word ends with all of v[0].
void write_attribute(const float v[4]) {
  uint32_t f[4];
  for (int i = 0; i < 4; ++i) f[i] = qm_float_to_float24(v[i]);
  pica_write_reg_full(0x233, f[3] << 8 | f[2] >> 16);
  pica_write_reg_full(0x234, f[2] << 16 | f[1] >> 8);
  pica_write_reg_full(0x235, f[1] << 24 | f[0]);
}

// positions holds two floats per vertex, so 2 * count in all. Each vertex sends its position first
// and its colour second, with w fixed at 1 and one z and colour for the whole batch.
void emit_vertices(const float* positions, int count, float z, const float colour[4]) {
  for (int i = 0; i < count; ++i) {
    const float p[4] = {positions[2 * i], positions[2 * i + 1], z, 1.0f};
    write_attribute(p);
    write_attribute(colour);
  }
  pica_write_reg_full(0x245, 1);
  pica_write_reg_full(0x245, 0);
}

// Two triangles that together cover clip space from -1 to 1 on both axes.
constexpr float kFullQuad[12] = {-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};

void draw_depth_reset() {
  write_all(kQuadProgram, std::size(kQuadProgram));
  pica_write_reg_full(0x06D, PicaRegisterFile[0x06D] | 1);
  for (uint32_t reg : {0x040u, 0x080u, 0x08Fu, 0x0E0u}) pica_write_reg_full(reg, 0);
  pica_write_reg_full(0x100, 0xE40000);
  pica_write_reg_full(0x104, 0);
  pica_write_reg_full(0x105, 0);
  pica_write_reg_full(0x107, 0x1011);
  pica_write_reg_full(0x112, 0);
  pica_write_reg_full(0x113, 0);
  pica_write_reg_full(0x114, 3);
  pica_write_reg_full(0x115, 3);
  pica_write_reg_full(0x25E, PicaRegisterFile[0x25E] & ~0x300u);
  pica_write_reg_full(0x232, 0xF);
  const float zero[4] = {0, 0, 0, 0};
  // z of about -0.999 as a float24, written as it is
  const float z = pica_float24_to_float(0xBEFF7C);
  emit_vertices(kFullQuad, 6, z, zero);
}

}  // namespace

// Draws count vertices as separate triangles in one flat colour. It overwrites many registers and
// restores none, so the caller needs a SavedState, and own_drawing set if a replay is active.
void pica_draw_helper_quad(const float* positions, int count, const float colour[4]) {
  write_all(kQuadProgram, std::size(kQuadProgram));
  for (uint32_t reg : {0x040u, 0x080u, 0x08Fu, 0x0E0u}) pica_write_reg_full(reg, 0);
  const uint32_t stages[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
  for (int i = 0; i < 6; ++i) {
    pica_write_reg_full(stages[i], i == 0 ? 0x0 : 0xF000F);
    for (uint32_t k = 1; k <= 4; ++k) pica_write_reg_full(stages[i] + k, 0);
  }
  pica_write_reg_full(0x100, 0xE40100);
  pica_write_reg_full(0x101, 0x01760000);
  pica_write_reg_full(0x104, 0);
  pica_write_reg_full(0x105, 0);
  pica_write_reg_full(0x107, 0xF00);
  pica_write_reg_full(0x112, 0xF);
  pica_write_reg_full(0x113, 0xF);
  pica_write_reg_full(0x114, 0);
  pica_write_reg_full(0x115, 0);
  pica_write_reg_full(0x25E, PicaRegisterFile[0x25E] & ~0x300u);
  pica_write_reg_full(0x232, 0xF);
  emit_vertices(positions, count, 0.0f, colour);
}

namespace {

// Swings between 0 and twice the amplitude, 0.9 times a second: pulse(1.5f) runs from 0 to 3.
float pulse(float amplitude) {
  const float t = float(double(monotonic_ns()) / 1e9);
  return std::sin(t * 6.2832f * 0.9f) * amplitude + amplitude;
}

// A point in touch-screen pixels to the top screen's clip coordinates
// through the placement.
void touch_to_clip(const QmPlacement& p, float x, float y, float* out) {
  // The axes swap and both are reversed: touch y drives the first coordinate and touch x the
  // second. With scale 1 and offsets 0 and 40, the touch screen's centre (160, 120) gives fx 120
  // and fy 200, which is clip (0, 0).
  const float fx = (240 - y) * p.sx + p.ox, fy = (320 - x) * p.sy + p.oy;
  out[0] = fx / 120 - 1;
  out[1] = fy / 200 - 1;
}

void draw_brackets(const QmPlacement& p, const QmTouchRect& r) {
  // The brackets stand 3 to 6 pixels outside the target, moving with the pulse.
  const float m = pulse(1.5f) + 3;
  const float X0 = r.x0 - m, X1 = r.x1 + m, Y0 = r.y0 - m, Y1 = r.y1 + m;
  const float arm = 8, thick = 2.6f;
  const QmTouchRect bars[8] = {
      {X0, X0 + arm, Y0, Y0 + thick}, {X0, X0 + thick, Y0, Y0 + arm},
      {X1 - arm, X1, Y0, Y0 + thick}, {X1 - thick, X1, Y0, Y0 + arm},
      {X0, X0 + arm, Y1 - thick, Y1}, {X0, X0 + thick, Y1 - arm, Y1},
      {X1 - arm, X1, Y1 - thick, Y1}, {X1 - thick, X1, Y1 - arm, Y1},
  };
  const float colours[2][4] = {{0.7f, 0.32f, 0.0f, 1.0f}, {0.4f, 0.02f, 0.0f, 1.0f}};
  for (int pass = 0; pass < 2; ++pass) {
    // The first pass draws every bar one pixel larger on each side and the second covers its
    // middle, which leaves an outline in the first colour. All bars of a pass must be done before
    // the next, or the outlines would cut across the joints.
    const float grow = pass == 0 ? 1.0f : 0.0f;
    for (const QmTouchRect& b : bars) {
      float a[2], c[2];
      touch_to_clip(p, b.x0 - grow, b.y0 - grow, a);
      touch_to_clip(p, b.x1 + grow, b.y1 + grow, c);
      // A bar that the placement has squeezed to no width or height is left out.
      if (a[0] == c[0] || a[1] == c[1]) continue;
      const float q[12] = {a[0], a[1], c[0], a[1], c[0], c[1], a[0], a[1], c[0], c[1], a[0], c[1]};
      pica_draw_helper_quad(q, 6, colours[pass]);
    }
  }
}

void draw_ring(const QmPlacement& p, const float centre[3]) {
  const float v = pulse(1.2f);
  const float r = centre[2];
  // The first pass covers one pixel more than the second on both sides, so it shows as the ring's
  // outline. With r = 20 and v = 1 it spans 20 to 25, and the second spans 21 to 24.
  const float inner[2] = {r + v - 1, r + v}, outer[2] = {r + v + 4, r + v + 3};
  const float colours[2][4] = {{0.32f, 0.70f, 0.0f, 1.0f}, {0.02f, 0.40f, 0.0f, 1.0f}};
  constexpr int kSegments = 40;
  const float step = 6.2831853f / kSegments;
  // Each of the 40 segments is two triangles: 6 vertices of 2 floats, so 12 floats per segment.
  float q[kSegments * 12];
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kSegments; ++i) {
      const float a0 = step * i, a1 = step * (i + 1);
      float pi0[2], po0[2], pi1[2], po1[2];
      touch_to_clip(p, centre[0] + inner[pass] * std::cos(a0),
                    centre[1] + inner[pass] * std::sin(a0), pi0);
      touch_to_clip(p, centre[0] + outer[pass] * std::cos(a0),
                    centre[1] + outer[pass] * std::sin(a0), po0);
      touch_to_clip(p, centre[0] + inner[pass] * std::cos(a1),
                    centre[1] + inner[pass] * std::sin(a1), pi1);
      touch_to_clip(p, centre[0] + outer[pass] * std::cos(a1),
                    centre[1] + outer[pass] * std::sin(a1), po1);
      const float t[12] = {pi0[0], pi0[1], po0[0], po0[1], po1[0], po1[1],
                           pi0[0], pi0[1], po1[0], po1[1], pi1[0], pi1[1]};
      memcpy(q + 12 * i, t, sizeof t);
    }
    pica_draw_helper_quad(q, kSegments * 6, colours[pass]);
  }
}

// Takes a copy of the GPU state when built and frees it when it goes out of scope. restore()
// starts a new reader at the beginning each time, so it can be called repeatedly. Do not copy one:
// both destructors would free the same buffer.
struct SavedState {
  StateWriter w{};
  SavedState() { pica_save_state(&w); }
  void restore() {
    StateReader r{w.data, w.len, 0, 0};
    pica_load_state(&r);
  }
  ~SavedState() { free(w.data); }
};

}  // namespace

// Works in layers: a darkened backdrop, the touch frame itself, then the brackets and the ring, so
// the marks lie on top. One saved state serves for cleaning up after the backdrop and again at the
// end, which leaves the game's registers as they were found.
void pica_overlay_replay() {
  TouchState& s = g_touch;
  QmPlacement placement;
  float opacity;
  qm_overlay_placement(&placement, &opacity);
  s.placement = placement;
  SavedState saved;
  pica_replay_flags.active.store(1, std::memory_order_relaxed);
  s.menu_seen = 0;
  // A rerun of a frame collects nothing, so the list gathered in the real frame stays as it is.
  s.collect_seen = !fi_rerun_active.load(std::memory_order_relaxed);
  if (s.collect_seen) qm_seen_draws_clear();

  write_back_top_target();
  // While this is set pica_overlay_key_box ignores the draw. The backdrop covers the whole picture
  // and would otherwise be dropped as a full-size draw.
  s.own_drawing = 1;
  if (opacity > 0) {
    const float black[4] = {0, 0, 0, opacity};
    pica_draw_helper_quad(kFullQuad, 6, black);
  }
  s.own_drawing = 0;
  // The quad left its own program and blending in the registers; the log expects the game's values
  // under it.
  saved.restore();
  write_back_top_target();

  s.xf = placement;
  qm_touch_frame_replay(0);
  // Comes after the replay, once all of its draws have been added.
  if (s.collect_seen) qm_seen_draws_flip();
  s.collect_seen = 0;

  s.own_drawing = 1;
  QmTouchRect target;
  if (qm_touch_target_for_mode(&target)) draw_brackets(placement, target);
  float centre[3];
  if (qm_world_map_overlay_rect(centre)) draw_ring(placement, centre);
  pica_flush_immediate();
  s.own_drawing = 0;

  pica_replay_flags.active.store(0, std::memory_order_relaxed);
  saved.restore();
}

// ---------------------------------------------------------------------------
// The HUD items
// ---------------------------------------------------------------------------
namespace {

constexpr const char* kGroupNames[4] = {"ring", "name", "medals", "lives"};
constexpr uint8_t kNone = 0xFF;

// e is the middle of the box on the y axis: above 0.4 is "name", below -0.4 is "lives", and
// anything between is "medals".
uint8_t top_item(float e) { return e > 0.4f ? 1 : e < -0.4f ? 3 : 2; }

// Sorts a draw by where its box lies, without looking at its texture. A box of x 0.7..0.9 and y
// 0.5..0.7 has its middle at 0.8 and 0.6 and becomes group 1, "name". Anything matching no rule is
// kNone and is not drawn.
uint8_t classify(const KeyBox& b) {
  const float f = (b.x0 + b.x1) / 2, e = (b.y0 + b.y1) / 2;
  const bool tall = b.y1 - b.y0 > 1.2f;
  if (b.x0 <= -kFullBox) {
    if (b.x1 >= kFullBox && b.y0 <= -kFullBox) {
      if (b.y1 >= kFullBox) return kNone;
      // With x0 at -0.97, a middle above 0.6 needs x1 beyond 2.17, so only a box that runs far
      // past the other edge passes this test.
      if (!(f > 0.6f) || tall) return kNone;
      return e < -0.4f ? 3 : 2;
    }
    if (!(f > 0.6f) || tall) return kNone;
    return top_item(e);
  }
  if (f > 0.6f) return tall ? kNone : top_item(e);
  if (b.x0 >= -0.8f && b.x1 <= 0.6f && b.y0 >= -0.5f && b.y1 <= 0.5f) return 0;
  return kNone;
}

void hud_logs(bool measured, const float (*group_box)[4]) {
  TouchState& s = g_touch;
  if (!s.sw.hudlog) return;
  const int level = s.sw.hudlog_level;
  // The first eight calls print a line at any level; level 4 goes on printing one for each newly
  // measured touch frame.
  if (s.hud_lines < kHudLogLines || (level == 4 && measured)) {
    ++s.hud_lines;
    std::string line;
    char part[160];
    snprintf(part, sizeof part, "hud: timer x %.3f..%.3f y %.3f..%.3f; %d draws;", s.timer[0],
             s.timer[1], s.timer[2], s.timer[3], s.measured_draws);
    line += part;
    for (int g = 0; g < 4; ++g) {
      const QmPlacement& t = s.groups[g];
      snprintf(part, sizeof part, " %s x %.2f..%.2f y %.2f..%.2f scale %.3f %.3f at %.1f %.1f;",
               kGroupNames[g], group_box[g][0], group_box[g][1], group_box[g][2], group_box[g][3],
               t.sx, t.sy, t.ox, t.oy);
      line += part;
    }
    fprintf(stderr, "%s\n", line.c_str());
  }
  if (!measured) return;
  if (level == 3) {
    for (int i = 0; i < s.measured_draws; ++i) {
      const KeyBox& b = s.boxes[i];
      // The register holds the address in units of eight bytes; only textures inside the range
      // tested below are listed.
      const uint64_t physical = uint64_t(b.texture) * 8;
      if (physical < 0x18000000 || physical >= 0x18600000) continue;
      fprintf(stderr,
              "hud item: touch frame %u draw %d %s x %.3f..%.3f y %.3f..%.3f tex %08x dim %08x "
              "fmt %u\n",
              s.frame_number, i, b.valid ? "box" : "no box", b.x0, b.x1, b.y0, b.y1, b.texture,
              b.dims, b.format);
    }
  } else if (level == 2 && s.hud_frame_logs < kHudFrameLogs) {
    // Counted before the comparison, so frames that repeat the last pattern also use up the limit.
    ++s.hud_frame_logs;
    std::string marks;
    for (int i = 0; i < s.measured_draws; ++i) {
      const KeyBox& b = s.boxes[i];
      marks += b.valid ? (b.group == 0 ? 'R' : '.') : 'u';
    }
    if (marks == s.last_hud_string) return;
    s.last_hud_string = marks;
    fprintf(stderr, "hud frame %u: %s\n", s.frame_number, marks.c_str());
    for (int i = 0; i < s.measured_draws; ++i) {
      const KeyBox& b = s.boxes[i];
      if (b.valid) {
        fprintf(stderr, "  draw %d: x %.3f..%.3f y %.3f..%.3f tex %08x cb %08x -> %s\n", i, b.x0,
                b.x1, b.y0, b.y1, b.texture, b.colour,
                b.group == 0       ? "ring"
                : b.group == kNone ? "none"
                                   : "other");
      } else {
        fprintf(stderr, "  draw %d: no box (a vertex at w <= 0, or none), tex %08x cb %08x\n", i,
                b.texture, b.colour);
      }
    }
  }
}

// Moves each group's box onto the top screen, relative to the timer.
void group_transforms(const float (*box)[4]) {
  TouchState& s = g_touch;
  const float Tx0 = s.timer[0], Tx1 = s.timer[1], Ty0 = s.timer[2];
  // The timer's width on the top screen sets the size: every group is scaled until its box is
  // exactly this wide.
  const float g = Tx1 - Tx0;
  float a, b;
  qm_hud_scale(&a, &b);
  for (int i = 0; i < 4; ++i) {
    QmPlacement& t = s.groups[i];
    // A zero scale marks a group without a placement. pica_hud_items_replay looks for it and drops
    // that group's draws.
    t = QmPlacement{0, 0, 0, 0};
    const float x0 = box[i][0], x1 = box[i][1], y0 = box[i][2], y1 = box[i][3];
    // A group without draws still has its inverted start box, 1e9 to -1e9, and stops here before
    // the division.
    if (!(g > 0) || !(x1 > x0) || !(y1 > y0)) continue;
    // A timer 0.4 wide and a box 0.5 wide give sc = 0.8; with a = 1 and b = 0.75 from the HUD
    // scale, r is 0.6.
    const float sc = g / (x1 - x0), r = sc * b / a;
    t.sx = sc;
    t.sy = r;
    // Puts the middle of the box at 200, half of the top picture's 400: the first term taken off
    // is half the scaled height, the second the scaled start of the box.
    const float ring_oy = 200 - (y1 - y0) * 80 * r - (y0 + 1) * 160 * r;
    // Mirrors the timer across the picture's middle: the box then runs from (1 - Tx1) * 120 to (1
    // - Tx0) * 120.
    const float far_ox = (1 - Tx1) * 120 - (x0 + 1) * 120 * sc;
    switch (i) {
      case 0:
        t.ox = (Tx0 + 1) * 120 - (x0 + 1) * 120 * sc;
        t.oy = ring_oy;
        break;
      case 1:
        t.ox = far_ox;
        // Brings the box's y1 edge to (1 - Ty0) * 200, the mirror image of the timer's y0 edge.
        // The "lives" case instead brings its y0 edge level with the timer's own.
        t.oy = (1 - Ty0) * 200 - (y1 - y0) * 160 * r - (y0 + 1) * 160 * r;
        break;
      case 2:
        t.ox = far_ox;
        t.oy = ring_oy;
        break;
      case 3:
        t.ox = far_ox;
        t.oy = (1 + Ty0) * 200 - (y0 + 1) * 160 * r;
        break;
    }
  }
}

}  // namespace

// Returns 1 when the items were replayed and 0 when there is no timer to place them by; in that
// case no GPU state has been touched. The order is fixed: measure, group, place, reset the depth,
// then draw.
int pica_hud_items_replay() {
  TouchState& s = g_touch;
  // A rerun does not ask for the timer again but uses the box from the last real frame, if that
  // frame had one.
  if (fi_rerun_active.load(std::memory_order_relaxed)) {
    if (!s.timer_valid) return 0;
  } else {
    float box[4];
    if (!qm_hud_timer_source(box)) {
      s.timer_valid = false;
      return 0;
    }
    memcpy(s.timer, box, sizeof box);
    s.timer_valid = true;
  }

  SavedState saved;
  pica_replay_flags.active.store(1, std::memory_order_relaxed);
  s.xf = QmPlacement{1, 1, 0, 0};
  const bool measure = s.frame_number != s.measured_frame;
  if (measure) {
    s.measuring = 1;
    // A draw that yields no box never reports back, so without this it would keep the box of an
    // earlier touch frame.
    for (KeyBox& b : s.boxes) b.valid = false;
    const int n = qm_touch_frame_replay(1);
    s.measuring = 0;
    s.measured_frame = s.frame_number;
    s.measured_draws = std::min(n, QM_KEY_BOXES);
  }

  float group_box[4][4];
  for (auto& g : group_box) {
    // Starts inside out, so the first box replaces all four limits and a group without draws can
    // be recognised.
    g[0] = 1e9f, g[1] = -1e9f, g[2] = 1e9f, g[3] = -1e9f;
  }
  for (int i = 0; i < QM_KEY_BOXES; ++i) {
    KeyBox& b = s.boxes[i];
    b.group = i < s.measured_draws && b.valid ? classify(b) : kNone;
    if (b.group == kNone) continue;
    float* g = group_box[b.group];
    g[0] = std::min(g[0], b.x0);
    g[1] = std::max(g[1], b.x1);
    g[2] = std::min(g[2], b.y0);
    g[3] = std::max(g[3], b.y1);
  }
  group_transforms(group_box);
  hud_logs(measure, group_box);
  for (int i = 0; i < QM_KEY_BOXES; ++i) {
    KeyBox& b = s.boxes[i];
    // Without this the draws of an unplaced group would be replayed at scale zero.
    if (b.group != kNone && s.groups[b.group].sx == 0) b.group = kNone;
  }
  // Undoes what the measuring replay did to the registers; when the boxes were reused nothing has
  // changed yet.
  if (measure) saved.restore();

  if (!s.sw.hud_no_depth) {
    write_back_top_target();
    s.own_drawing = 1;
    draw_depth_reset();
    s.own_drawing = 0;
    pica_flush_immediate();
    saved.restore();
  }

  s.hud_pass = 1;
  pica_replay_flags.draw_pass.store(1, std::memory_order_relaxed);
  qm_touch_frame_replay(0);
  s.hud_pass = 0;
  pica_replay_flags.draw_pass.store(0, std::memory_order_relaxed);
  pica_replay_flags.active.store(0, std::memory_order_relaxed);
  saved.restore();
  return 1;
}

// ---------------------------------------------------------------------------
// The key box of every replayed draw
// ---------------------------------------------------------------------------
int pica_overlay_key_box(const PicaVertexOut* vertices, const uint32_t* slots, int count) {
  TouchState& s = g_touch;
  // A result of 1 drops the draw and 0 lets it through. Outside a replay, and for the helper
  // quads, nothing is judged.
  if (!pica_replay_active() || s.own_drawing || !vertices) return 0;
  float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
  for (int i = 0; i < count; ++i) {
    const float* p = vertices[slots[i]].pos;
    // A vertex at or behind w = 0 has no usable position after the division, so the draw gets no
    // box. Measuring and HUD passes drop such a draw, while the overlay still shows it.
    if (!(p[3] > kMinW)) return s.measuring || s.hud_pass ? 1 : 0;
    const float x = p[0] / p[3], y = p[1] / p[3];
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  }
  if (s.measuring) {
    if (s.draw < QM_KEY_BOXES && count > 0) {
      KeyBox& b = s.boxes[s.draw];
      b.x0 = x0, b.x1 = x1, b.y0 = y0, b.y1 = y1;
      b.valid = true;
    }
    // Dropped even when measured, since the measuring pass must leave no picture behind.
    return 1;
  }
  if (s.hud_pass) return s.draw >= QM_KEY_BOXES || s.boxes[s.draw].group == kNone ? 1 : 0;
  if (count <= 0) return 0;
  // A draw that fills the whole touch picture would hide the darkened game behind the overlay, so
  // it is left out.
  if (x0 <= -kFullBox && x1 >= kFullBox && y0 <= -kFullBox && y1 >= kFullBox) return 1;

  const uint32_t hash = (PicaRegisterFile[0x080] & 1) ? pica_texture0_hash() : 0;
  if (s.sw.ovkeys && s.ovkeys_lines < kOvKeysLines) {
    const int64_t now = monotonic_ns();
    if (s.ovkeys_start < 0) s.ovkeys_start = now;
    if (s.sw.ovkeys_after <= 1 || double(now - s.ovkeys_start) / 1e9 >= s.sw.ovkeys_after) {
      ++s.ovkeys_lines;
      fprintf(stderr, "ovkeys: %08x box x %.2f..%.2f y %.2f..%.2f (%u vertices)\n", hash, x0, x1,
              y0, y1, unsigned(count));
    }
  }
  // Stays set for the rest of the replay, and is set before the skip decision so that the first
  // menu draw already counts itself.
  if (qm_is_menu_draw(hash)) s.menu_seen = 1;
  if (s.collect_seen) {
    // Undoes the viewport and the screen's rotation, so the largest y gives the smallest x. With
    // vp_hh 160 and vp_oy 0, a box of y 0..0.5 covers touch x 80 to 160.
    qm_seen_draw_add(hash, 320 - ((y1 + 1) * s.vp_hh + s.vp_oy),
                     320 - ((y0 + 1) * s.vp_hh + s.vp_oy), 240 - ((x1 + 1) * s.vp_hw + s.vp_ox),
                     240 - ((x0 + 1) * s.vp_hw + s.vp_ox));
  }
  return qm_overlay_skip_draw(hash, s.menu_seen, x0, x1, y0, y1);
}

// ---------------------------------------------------------------------------
// Decisions
// ---------------------------------------------------------------------------
int qm_touch_overlay_mode() {
  // The first rule that applies decides: the environment override, then 3DS mode, the world map's
  // panel, the blocking set and last the menu set.
  if (g_touch.sw.overlay >= 0) return g_touch.sw.overlay;
  if (qm_three_ds_mode()) return 0;
  if (qm_world_map_panel_shown()) return 1;
  if (qm_signature_members(QM_SET_OVERLAY_BLOCK) >= 2) return 0;
  return qm_signature_members(QM_SET_MENU) > 0 ? 1 : 0;
}

// One menu hash in the touch frame's signature is enough to refuse; otherwise at least two course
// HUD hashes are needed.
bool qm_hud_on_top() {
  if (!g_touch.sw.hud_on_top || qm_three_ds_mode()) return false;
  uint32_t h[QM_SIGNATURE_MAX];
  const int n = qm_frame_signature_copy(h);
  int course = 0;
  for (int i = 0; i < n; ++i) {
    if (qm_hash_in_set(QM_SET_MENU, h[i])) return false;
    course += qm_hash_in_set(QM_SET_COURSE_HUD, h[i]);
  }
  return course >= 2;
}

// Centres the scaled 240 x 320 touch picture in the 240 x 400 top one. At 16:9 with widescreen on
// and a panel scale of 1, a is 0.9 and c is 0.9375 * 0.9 = 0.84375, so the offsets are 12 and 65.
// The panel factor stays within 0.45 and 0.9.
int qm_overlay_placement(QmPlacement* placement, float* opacity) {
  const QM::PublishedSettings& p = QM::published_settings;
  const float panel = p.panel_scale.load(std::memory_order_relaxed);
  const float s = panel < 0.5f ? 0.45f : panel > 1.0f ? 0.9f : 0.9f * panel;
  float a, c;
  qm_hud_scale(&a, &c);
  a *= s;
  c *= s;
  *placement = QmPlacement{a, c, (240 - 240 * a) * 0.5f, (400 - 320 * c) * 0.5f};
  const float o = p.menu_backdrop.load(std::memory_order_relaxed);
  *opacity = o < 0 ? 0.0f : o > 1 ? 1.0f : o;
  return 1;
}

int qm_overlay_skip_draw(uint32_t hash, int menu_seen, float x0, float x1, float y0, float y1) {
  (void)y0;
  (void)y1;
  const TouchSwitches& sw = g_touch.sw;
  // A list from the environment replaces all the rules below, so draws not on it are shown.
  if (sw.ovskip) {
    return std::find(sw.ovskip_list.begin(), sw.ovskip_list.end(), hash) != sw.ovskip_list.end();
  }
  if (hash == kNotebookHash && qm_shortcut_mode.load(std::memory_order_relaxed) == 1) return 1;
  const bool map = qm_signature_members(QM_SET_WORLD_MAP) >= 2;
  const bool course = qm_signature_members(QM_SET_COURSE_HUD) >= 2;
  if (!map && !course) return 0;
  const bool menu = qm_is_menu_draw(hash);
  // On the world map, draws lying wholly beyond x -0.8 are dropped even while its panel is shown,
  // which is why this comes before the panel test.
  if (map && !menu && x1 < -0.8f) return 1;
  if (qm_world_map_panel_shown()) return 0;
  // In a map or course without the panel, whatever comes before the first menu draw is dropped.
  // After it, only other draws that start at x 0.6 or beyond are.
  if (!menu_seen) return 1;
  return !menu && x0 >= 0.6f ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Entry points of the GX thread
// ---------------------------------------------------------------------------
void pica_touch_frame_record(uint32_t reg, uint32_t value, uint32_t mask) {
  if (__builtin_expect(!pica_touch_frame.recording.load(std::memory_order_relaxed), 1)) return;
  // Replayed writes must not enter the log, or each touch frame would contain the one before.
  if (pica_replay_active() || fi_rerun_active.load(std::memory_order_relaxed)) return;
  if (pica_touch_frame.full) return;
  // The subtraction is unsigned, so registers below 0x238 wrap to huge numbers and the single test
  // covers exactly 0x238 to 0x23D.
  if (reg - 0x238 <= 5) return;  // list sizes, addresses and jumps
  if ((reg == 0x22E || reg == 0x22F) && record_copied_draw(reg, value, mask)) return;
  append(reg, value, mask);
}

namespace {

void end_list_after_replay() {
  if (pica_vk_enabled()) pica_vk_end_list();
}

// The transfer has to read the very buffer the replay would draw into, and the log must hold at
// least one draw.
bool replay_possible(uint32_t source, uint32_t colour) {
  const TouchState& s = g_touch;
  return pica_touch_frame.top_target_known && source == colour && s.previous_count > 0 &&
         s.last_draws > 0;
}

void top_screen_transfer(uint32_t source, uint32_t colour) {
  TouchState& s = g_touch;
  PicaTouchFrame& f = pica_touch_frame;
  // Replays at most once per finished touch frame. A second top-screen transfer before the next
  // touch transfer changes neither flag and just starts the recording over.
  if (s.frame_ended) {
    int overlay = 0, hud = 0;
    if (replay_possible(source, colour)) {
      if (qm_touch_overlay_mode()) {
        pica_overlay_replay();
        overlay = 1;
        end_list_after_replay();
      } else if (qm_hud_on_top()) {
        hud = pica_hud_items_replay();
        end_list_after_replay();
      }
    }
    qm_set_menu_over(overlay);
    pica_replay_flags.hud_replayed.store(hud, std::memory_order_relaxed);
  }
  s.frame_ended = 0;
  f.count = 0;
  f.full = 0;
  f.draws = 0;
  f.hash_count = 0;
  s.used = 0;
  f.recording.store(1, std::memory_order_relaxed);
}

void touch_screen_transfer(uint32_t source, uint32_t colour) {
  TouchState& s = g_touch;
  PicaTouchFrame& f = pica_touch_frame;
  if (f.recording.load(std::memory_order_relaxed) && f.draws > 0) {
    // The buffers trade places instead of being copied. Their capacities must be swapped with
    // them, or a later append would trust the wrong size.
    std::swap(f.log, s.previous);
    std::swap(f.capacity, s.previous_capacity);
    s.previous_count = f.count;
    s.last_draws = f.draws;
    ++s.frame_number;
    s.half ^= 1;
    s.used = 0;
    const uint64_t below = uint64_t(source) - colour;
    // A difference of 76800 gives 76800 / 960 = 80, the same as the fallback. Testing source >=
    // colour keeps a wrapped subtraction from being used.
    s.base_line =
        f.top_target_known && source >= colour && below <= 384959 ? uint32_t(below / 960) : 80;
    qm_publish_signature(f.hashes, int(f.hash_count), f.draws);
  }
  // Runs for an empty recording too. In that case the older log stays in previous, and the next
  // top-screen transfer replays it again.
  f.hash_count = 0;
  f.recording.store(0, std::memory_order_relaxed);
  f.count = 0;
  f.full = 0;
  f.draws = 0;
  s.frame_ended = 1;
}

}  // namespace

void pica_screen_transfer_hook(uint32_t source, uint32_t in_dims, uint32_t out_dims) {
  const uint32_t out_h = out_dims >> 16;
  // Only transfers 240 wide count: 400 high is the top screen and 320 the touch screen.
  if ((in_dims & 0xFFFF) != 240 || (out_dims & 0xFFFF) != 240 || (out_h != 400 && out_h != 320)) {
    return;
  }
  pica_lock();
  const PicaTouchFrame& f = pica_touch_frame;
  const uint32_t colour = pica_guest_address(uint64_t(f.top_target[3]) * 8);
  // A rerun repeats what the real frame showed instead of deciding anew, and leaves recording and
  // log untouched. Its comparison uses the redirected colour address.
  if (fi_rerun_active.load(std::memory_order_relaxed)) {
    if (out_h == 400 && replay_possible(source, fi_redirect_address(colour))) {
      if (fi_frame_had_menu_over()) {
        pica_overlay_replay();
        end_list_after_replay();
      } else if (fi_frame_had_hud_replay() && pica_hud_items_replay()) {
        end_list_after_replay();
      }
    }
    pica_unlock();
    return;
  }
  if (out_h == 400) {
    top_screen_transfer(source, colour);
  } else {
    touch_screen_transfer(source, colour);
  }
  pica_unlock();
}

// Goes from 8 exponent and 23 mantissa bits to 7 and 16, cutting the mantissa without rounding.
// 120.0 has exponent 133, which becomes 69 or 0x45, and mantissa 0xE000, so the result is
// 0x45E000. Values too small become a signed zero and values too large a signed infinity.
uint32_t qm_float_to_float24(float v) {
  uint32_t bits;
  memcpy(&bits, &v, 4);
  const uint32_t sign = bits >> 31, exponent = (bits >> 23) & 0xFF, mantissa = bits & 0x7FFFFF;
  if (exponent <= 64) return sign << 23;
  if (exponent > 190) return sign << 23 | 0x7Fu << 16;
  return sign << 23 | (exponent - 64) << 16 | mantissa >> 7;
}

QmTouchDebug qm_touch_debug() {
  const TouchState& s = g_touch;
  QmTouchDebug d{};
  d.frame_number = s.frame_number;
  d.last_draws = s.last_draws;
  d.previous_count = s.previous_count;
  // Still owned by g_touch: the pointer is good only until the next touch-screen transfer or
  // reset.
  d.previous = s.previous;
  d.base_line = s.base_line;
  d.half = s.half;
  d.used = s.used;
  d.frame_ended = s.frame_ended;
  d.measured_draws = s.measured_draws;
  for (int i = 0; i < 4; ++i) d.groups[i] = s.groups[i];
  for (int i = 0; i < QM_KEY_BOXES; ++i) d.box_groups[i] = s.boxes[i].group;
  return d;
}

void qm_touch_frame_reset_for_tests() {
  // Freed first, because the assignment below overwrites the only pointer to it. The fresh
  // TouchState also reads the environment switches again.
  free(g_touch.previous);
  g_touch = TouchState{};
  qm_hud_timer_source = pica_hud_timer_box;
}
