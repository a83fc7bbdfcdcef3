// The game's three textures that hold the 3DS button icons: recognised at
// upload by size, format and content hash, and redrawn in the decoded picture
// to show the player's own controls before the renderer uploads it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "mods/mods.h"
#include "runtime/runtime.h"

namespace {

enum { CELL_A, CELL_B, CELL_X, CELL_Y, CELL_L, CELL_R, CELL_UP, CELL_DOWN, CELL_LEFT, CELL_RIGHT };

constexpr QmIconSheet kGameSheets[3] = {
    {0x5223C28BC4470EB0ull,
     512,
     256,
     5,
     {{23, 204}, {87, 143}, {25, 221}, {105, 139}, {2, 226}, {63, 159}, {-1, -1}, {-1, -1},
      {-1, -1}, {-1, -1}}},
    {0xB0F410A02C69F9ABull,
     1024,
     512,
     7,
     {{706, 66}, {691, 66}, {706, 51}, {691, 51}, {720, 66}, {720, 51}, {676, 66}, {661, 66},
      {661, 51}, {676, 51}}},
    {0x6EFC9BD1FD290C7Aull,
     512,
     256,
     0,
     {{415, 46}, {426, 31}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
      {-1, -1}}},
};

constexpr uint32_t kBitsPerTexel[16] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8, 0, 0};

const QmIconSheet* g_sheets = kGameSheets;

// Hashes already reported as no sheet (GX thread only).
struct MissTrace {
  int on = -1;
  uint64_t hashes[32];
  int count = 0;
};
MissTrace g_trace;

void trace_miss(size_t record, uint32_t w, uint32_t h, uint32_t format, uint64_t hash) {
  if (g_trace.on < 0) g_trace.on = getenv("ZUM_QM_TRACE") ? 1 : 0;
  if (!g_trace.on || g_trace.count >= 32) return;
  for (int i = 0; i < g_trace.count; ++i) {
    if (g_trace.hashes[i] == hash) return;
  }
  g_trace.hashes[g_trace.count++] = hash;
  fprintf(stderr, "qm: not icon sheet %zu: %ux%u fmt %d hash %016llx\n", record, w, h,
          int(format), (unsigned long long)hash);
}

// Texels inside the guest space must end inside it too.
bool span_readable(const uint8_t* p, uint64_t size) {
  if (!native_guest_base || p < native_guest_base || p >= native_guest_base + NATIVE_GUEST_SPACE) {
    return true;
  }
  return uint64_t(p - native_guest_base) + size <= NATIVE_GUEST_SPACE;
}

// The decoded picture: RGBA8, rows from the bottom. Blocks are taken and put
// with their rows from the top, as the sheet's cells are given.
struct Picture {
  uint8_t* px;
  int64_t w, h;

  bool holds(int64_t x, int64_t y, int64_t bw, int64_t bh) const {
    return x >= 0 && y >= 0 && x + bw <= w && y + bh <= h;
  }
  uint8_t* row(int64_t y_from_top, int64_t x) const { return px + 4 * ((h - 1 - y_from_top) * w + x); }
  std::vector<uint8_t> take(int64_t x, int64_t y, int bw, int bh) const {
    std::vector<uint8_t> out(size_t(4) * bw * bh);
    for (int r = 0; r < bh; ++r) memcpy(&out[size_t(4) * r * bw], row(y + r, x), size_t(4) * bw);
    return out;
  }
  void put(int64_t x, int64_t y, int bw, int bh, const std::vector<uint8_t>& block) const {
    for (int r = 0; r < bh; ++r) memcpy(row(y + r, x), &block[size_t(4) * r * bw], size_t(4) * bw);
  }
};

// A cell's corner at the picture's scale, when the sheet has the cell and the
// block lies in the picture.
bool cell_at(const QmIconSheet& s, const Picture& p, int s_, int cell, int bw, int bh, int64_t* x,
             int64_t* y) {
  if (s.cells[cell][0] < 0 || s.cells[cell][1] < 0) return false;
  *x = int64_t(s.cells[cell][0]) * s_;
  *y = int64_t(s.cells[cell][1]) * s_;
  return p.holds(*x, *y, bw, bh);
}

void draw_on(const std::vector<uint8_t>& reference, std::vector<uint8_t>* output, int bw, int bh,
             const std::vector<float>* glyph, int symbol) {
  qm_icon_draw_face(reference.data(), output->data(), bw, bh,
                    qm_icon_shape_in_block(glyph, symbol, bw, bh));
}

}  // namespace

int qm_icon_sheet_match(const uint8_t* texels, uint32_t width, uint32_t height, uint32_t format) {
  if (!texels) return 0;
  const uint64_t size = uint64_t(width) * height * kBitsPerTexel[format % 16] / 8;
  bool hashed = false;
  uint64_t hash = 0;
  for (size_t i = 0; i < 3; ++i) {
    const QmIconSheet& s = g_sheets[i];
    if (s.width != width || s.height != height || s.format != format) continue;
    if (!hashed) {
      if (!span_readable(texels, size)) return 0;
      hash = CityHash64(texels, size);
      hashed = true;
    }
    if (hash == s.hash) return int(i + 1);
    trace_miss(i + 1, width, height, format, hash);
  }
  return 0;
}

void qm_icon_sheet_redraw(int sheet, uint8_t* rgba, uint32_t width, uint32_t height) {
  if (sheet < 1 || sheet > 3 || !rgba) return;
  const QmIconSheet& s = g_sheets[sheet - 1];
  // A texture pack's picture may be larger, but only by a whole factor.
  if (s.width == 0 || width < s.width || width % s.width != 0 ||
      uint64_t(s.width) * height != uint64_t(width) * s.height) {
    return;
  }
  const int k = int(width / s.width);
  // The menu sheet keeps the menus' letters whatever the game shows.
  const bool menu_sheet = sheet == 3;
  const uint32_t map = uint32_t((menu_sheet ? qm_menu_face_map : qm_icon_face_map).load());
  const uint32_t symbols = uint32_t((menu_sheet ? qm_menu_symbols : qm_icon_symbols).load());
  const uint32_t face_keys = uint32_t(qm_face_keys.load());
  const uint32_t shoulder_keys = uint32_t(qm_shoulder_keys.load());
  const uint32_t dpad_keys = uint32_t(qm_dpad_keys.load());
  if (map == 0xE4 && !symbols && !face_keys && !shoulder_keys && !dpad_keys) return;

  const Picture pic{rgba, width, height};
  const int F = 13 * k;  // face and D-pad cells
  int64_t x[10], y[10];
  bool has[10];
  for (int c = 0; c < 10; ++c) {
    int bw = c == CELL_L || c == CELL_R ? 18 * k : F;
    has[c] = cell_at(s, pic, k, c, bw, F, &x[c], &y[c]);
  }

  // Every later step reads the faces as the game drew them.
  std::vector<uint8_t> saved[4];
  for (int c = CELL_A; c <= CELL_Y; ++c) {
    if (has[c]) saved[c] = pic.take(x[c], y[c], F, F);
  }

  for (int c = CELL_A; c <= CELL_Y; ++c) {
    if (!has[c]) continue;
    int from = int(map >> (2 * c)) & 3;
    pic.put(x[c], y[c], F, F, has[from] ? saved[from] : saved[c]);
  }

  if (symbols || face_keys) {
    for (int c = CELL_A; c <= CELL_Y; ++c) {
      const int symbol = int(symbols >> (3 * c)) & 7;
      const std::vector<float>& glyph = qm_stroke_glyph(uint8_t(face_keys >> (8 * c)));
      if ((symbol == 0 && glyph.empty()) || !has[c]) continue;
      std::vector<uint8_t> out = saved[c];
      draw_on(saved[c], &out, F, F, &glyph, symbol);
      pic.put(x[c], y[c], F, F, out);
    }
  }

  if (shoulder_keys) {
    for (int c = CELL_L; c <= CELL_R; ++c) {
      const std::vector<float>& glyph = qm_stroke_glyph(uint8_t(shoulder_keys >> (8 * (c - CELL_L))));
      if (glyph.empty() || !has[c]) continue;
      std::vector<uint8_t> block = pic.take(x[c], y[c], 18 * k, F);
      std::vector<uint8_t> out = block;
      draw_on(block, &out, 18 * k, F, &glyph, 0);
      pic.put(x[c], y[c], 18 * k, F, out);
    }
  }

  // The D-pad's arrows become key caps copied from the A button, margin and all.
  const int M = 15 * k;
  if (dpad_keys && has[CELL_A] && pic.holds(x[CELL_A] - k, y[CELL_A] - k, M, M)) {
    const std::vector<uint8_t> a_square = pic.take(x[CELL_A] - k, y[CELL_A] - k, M, M);
    for (int c = CELL_UP; c <= CELL_RIGHT; ++c) {
      const std::vector<float>& glyph = qm_stroke_glyph(uint8_t(dpad_keys >> (8 * (c - CELL_UP))));
      if (glyph.empty() || !has[c]) continue;
      const std::vector<uint8_t> block = pic.take(x[c], y[c], F, F);
      std::vector<uint8_t> out = block;
      draw_on(saved[CELL_A], &out, F, F, &glyph, 0);
      if (out == block || !pic.holds(x[c] - k, y[c] - k, M, M)) continue;
      pic.put(x[c] - k, y[c] - k, M, M, a_square);
      pic.put(x[c], y[c], F, F, out);
    }
  }
}

float qm_widescreen_extra_scale() { return 1.0f; }

void qm_icon_sheets_set_for_tests(const QmIconSheet* sheets) {
  g_sheets = sheets ? sheets : kGameSheets;
}

void qm_icon_sheets_reset_for_tests() {
  g_sheets = kGameSheets;
  g_trace = MissTrace{};
}
