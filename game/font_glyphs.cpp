// The game's font has glyphs for the 3DS buttons A, B, X and Y at U+E000 to
// U+E003. A background scan finds the font in guest memory; once a frame the
// four glyphs are redrawn in its sheets as PlayStation symbols or as rings
// around the bound keys' characters, or given back to the game.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "game/game.h"
#include "game/game_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/video.h"

// Finds the button glyphs' cells off the main thread and redraws them on it. At most every two
// seconds qm_font_glyphs_frame starts a scan, which follows each font's headers to its sheets,
// works out the cells and swaps a new list in under the lock. The frame then picks a target for
// each listed cell and saves, draws, redraws or restores its texels. The saved texels must be
// taken before anything is drawn, since both the drawing's size and the way back to the game's
// glyph come from them.
double (*qm_font_glyphs_clock)() = native_now_seconds;

namespace {

// The window is half open: a range may end exactly at kWindowHigh, so the checks below compare
// ends with <= or >.
constexpr uint32_t kWindowLow = 0x14000000, kWindowHigh = 0x18000000;
constexpr uint32_t kFormatA8 = 8, kFormatIA4 = 9, kFormatA4 = 11;
// A target of 0 leaves the game's glyph alone. A key's target is 256 plus its character, so 'A'
// gives 321 and cannot collide with kTargetSymbol.
constexpr uint32_t kTargetSymbol = 1, kTargetKey = 256;

enum IconMode { MODE_FOLLOW, MODE_NONE, MODE_SYMBOLS, MODE_KEYS };

// Scan threads are detached and may still run while the process exits: their
// state is never destroyed.
struct FontState {
  // Guards cells: the scan thread replaces the whole vector that the frame walks and changes.
  std::mutex lock;
  std::vector<FontGlyphCell> cells;
  // Set by the frame before it starts a scan and cleared when the scan ends or its thread cannot
  // start, so frames never have two scans going at once.
  std::atomic<bool> running{false};
  // -1 until the environment has been read, then 0 or 1; atomic because the scan thread asks too.
  std::atomic<int> debug{-1};
  double last_scan = 0;  // main thread
  // -1 until QM_BUTTON_ICONS has been read, then an IconMode.
  int icon_mode = -1;    // main thread
};
FontState& fonts() {
  static FontState* state = new FontState;
  return *state;
}

// Two threads may both find -1 here, but they would store the same answer, so relaxed order is
// enough.
bool debug_on() {
  int d = fonts().debug.load(std::memory_order_relaxed);
  if (d < 0) {
    d = getenv("ZUM_QM_FONTDBG") ? 1 : 0;
    fonts().debug.store(d, std::memory_order_relaxed);
  }
  return d != 0;
}

// Guest memory through 64-bit addresses: a font's numbers may point anywhere.
uint8_t read8(uint64_t a) { return a < NATIVE_GUEST_SPACE ? *guest_ptr(uint32_t(a)) : 0; }
// Built byte by byte as little endian, so an odd address works and bytes past the guest space read
// as zero.
uint16_t read16(uint64_t a) { return uint16_t(read8(a) | read8(a + 1) << 8); }
uint32_t read32(uint64_t a) { return read16(a) | uint32_t(read16(a + 2)) << 16; }
bool magic(uint64_t a, const char* m) {
  for (int i = 0; i < 4; ++i) {
    if (read8(a + i) != uint8_t(m[i])) return false;
  }
  return true;
}
// The scan accepts both CFNT and CFNU, so the fourth letter is left out.
bool font_magic(uint32_t a) {
  return read8(a) == 'C' && read8(a + 1) == 'F' && read8(a + 2) == 'N';
}

// Pointers below the font are offsets from its start.
uint32_t relocate(uint32_t pointer, uint32_t font) { return pointer < font ? font + pointer : pointer; }

// The bytes a sheet's texels take.
uint64_t texel_bytes(uint32_t width, uint32_t height, uint32_t format) {
  // A4 packs two texels in a byte: a 128 x 64 sheet takes 4096 bytes in A4 and 8192 in the other
  // two formats.
  const uint64_t texels = uint64_t(width) * height;
  return format == kFormatA4 ? texels / 2 : texels;
}

// Follows the header to FINF and from there to TGLP, checking bounds and magic before each step.
// The descriptor is partly filled before the last checks, so it only counts when this returns
// true.
bool read_font(uint32_t a, QmFontDescriptor* d) {
  if (uint64_t(a) + 64 > kWindowHigh || read16(a + 4) != 0xFEFF) return false;
  const uint64_t finf = uint64_t(a) + read16(a + 6);
  if (finf + 32 > kWindowHigh || !magic(finf, "FINF")) return false;
  const uint32_t tglp = relocate(read32(finf + 16), a);
  // The pointer leads 8 bytes past the section's magic, so it must be at least kWindowLow + 8 for
  // the magic to lie inside the window.
  if (tglp < kWindowLow + 8 || uint64_t(tglp) + 24 > kWindowHigh || !magic(tglp - 8, "TGLP")) {
    return false;
  }
  d->font = a;
  d->cell_width = read8(tglp);
  d->cell_height = read8(tglp + 1);
  d->sheet_size = read32(tglp + 4);
  d->sheets = read16(tglp + 8);
  d->format = read16(tglp + 10);
  d->cells_per_row = read16(tglp + 12);
  d->cells_per_column = read16(tglp + 14);
  d->sheet_width = read16(tglp + 16);
  d->sheet_height = read16(tglp + 18);
  d->first_sheet = relocate(read32(tglp + 20), a);
  const uint32_t cmap = read32(finf + 24);
  // A zero stays zero: relocating it would give the font's own start, and cmap_lookup takes 0 to
  // mean that there is no map.
  d->first_cmap = cmap ? relocate(cmap, a) : 0;
  if (debug_on()) {
    fprintf(stderr,
            "fontglyphs: font %08x: cell %dx%d, %u sheets of %ux%u format %d (%u x %u cells, %u "
            "bytes) at %08x\n",
            a, int(d->cell_width), int(d->cell_height), d->sheets, d->sheet_width,
            d->sheet_height, int(d->format), d->cells_per_row, d->cells_per_column,
            d->sheet_size, d->first_sheet);
  }
  if (d->format != kFormatA8 && d->format != kFormatIA4 && d->format != kFormatA4) return false;
  // glyph_cell divides by the cell counts, so zeros must stop here.
  if (!d->cells_per_row || !d->cells_per_column || !d->sheet_width || !d->sheet_height) {
    return false;
  }
  // texel_index counts whole 8 x 8 tiles; with a width of 60 it would count 7 tiles a row, and the
  // last columns would land in the next row of tiles.
  if (d->sheet_width % 8 || d->sheet_height % 8) return false;
  // Every texel of a sheet must lie within the sheet's bytes, so that the
  // sheets' span below keeps every cell inside the window.
  if (d->sheet_size < texel_bytes(d->sheet_width, d->sheet_height, d->format)) return false;
  // The product is taken in 64 bits, as a sheet size times a sheet count can pass 32 bits and wrap
  // to a small span.
  return d->first_sheet >= kWindowLow &&
         uint64_t(d->first_sheet) + uint64_t(d->sheet_size) * d->sheets <= kWindowHigh;
}

// A CMAP section that may be read: its 24 bytes inside the window.
bool cmap_section_ok(uint32_t pointer, uint64_t room) {
  // Section pointers lead 8 bytes past the section's start, so a smaller value would wrap below
  // zero. The room is counted from the pointer, not from the start.
  if (pointer < 8) return false;
  const uint32_t start = pointer - 8;
  return start >= kWindowLow && uint64_t(pointer) + room <= kWindowHigh && magic(start, "CMAP");
}

// The glyph index of code point c, or -1.
int cmap_lookup(uint32_t c, const QmFontDescriptor& d) {
  uint32_t pointer = d.first_cmap;
  if (!pointer || !cmap_section_ok(pointer, 16)) return -1;
  // The limit of 64 sections ends a chain that links back to itself.
  for (int n = 0; n < 64; ++n) {
    const uint64_t start = pointer - 8, data = start + 20;
    const uint32_t first = read16(start + 8), last = read16(start + 10);
    const uint32_t method = read16(start + 12);
    if (first <= c && c <= last) {
      // Method 0 stores just the first code point's glyph and the rest follow in order: with first
      // U+E000 at glyph 100, U+E002 is glyph 102.
      if (method == 0) return int(read16(data) + c - first);
      if (method == 1) {
        uint16_t g = read16(data + 2 * uint64_t(c - first));
        // Method 1 holds one index per code point. 0xFFFF means no glyph here, and the search goes
        // on to the next section.
        if (g != 0xFFFF) return g;
      }
    }
    // Method 2 lists pairs of code point and glyph, and is searched whatever range the section
    // states. The cap on count bounds the work when the number read is nonsense.
    if (method == 2) {
      const uint32_t count = std::min<uint32_t>(read16(data), 0x4000);
      for (uint32_t i = 0; i < count; ++i) {
        if (read16(data + 2 + 4 * uint64_t(i)) == c) return read16(data + 4 + 4 * uint64_t(i));
      }
    }
    const uint32_t next = read32(start + 16);
    if (next == 0) break;
    pointer = relocate(next, d.font);
    if (!cmap_section_ok(pointer, 16)) break;
  }
  return -1;
}

bool glyph_cell(const QmFontDescriptor& d, int g, uint32_t* sheet, uint32_t* x, uint32_t* y) {
  // cmap_lookup's -1 ends here, so callers can pass its result straight in.
  if (g < 0) return false;
  const uint64_t per_sheet = uint64_t(d.cells_per_row) * d.cells_per_column;
  const uint64_t sheet_no = uint64_t(g) / per_sheet;
  if (sheet_no >= d.sheets) return false;
  const uint64_t k = uint64_t(g) % per_sheet;
  // Cells stand one texel apart after a one-texel margin: with 24-texel cells, column 2 starts at
  // 2 * 25 + 1 = 51.
  const uint64_t cx = (k % d.cells_per_row) * (d.cell_width + 1) + 1;
  const uint64_t cy = (k / d.cells_per_row) * (d.cell_height + 1) + 1;
  // A cell reaching over the sheet's edge is refused, which lets read_cell and write_cell go
  // without checks of their own.
  if (cx + d.cell_width > d.sheet_width || cy + d.cell_height > d.sheet_height) return false;
  *sheet = uint32_t(d.first_sheet + sheet_no * d.sheet_size);
  *x = uint32_t(cx);
  *y = uint32_t(cy);
  return true;
}

// Sheets are 8 x 8 tiles with their texels in Morton order.
uint64_t texel_index(uint32_t x, uint32_t y, uint32_t sheet_width) {
  // The low three bits of x and y are interleaved, x first: x = 3, y = 1 gives 1 + 2 + 4 = 7.
  const uint32_t m = (x & 1) | (y & 1) << 1 | (x & 2) << 1 | (y & 2) << 2 | (x & 4) << 2 |
                     (y & 4) << 3;
  // Each tile holds 64 texels: in a 128-wide sheet, (10, 8) lies in tile 1 * 16 + 1 = 17, so its
  // index is 64 * 17 + 4 = 1092.
  return 64 * (uint64_t(y / 8) * (sheet_width / 8) + x / 8) + m;
}

struct Sheet {
  uint32_t address, width, format;

  uint8_t texel(uint32_t x, uint32_t y) const {
    const uint64_t i = texel_index(x, y, width);
    if (format != kFormatA4) return read8(address + i);
    const uint8_t b = read8(address + i / 2);
    // In A4 the even texel is the low half of the byte and the odd one the high half.
    return i & 1 ? b >> 4 : b & 0xF;
  }
  // Sets a texel in the sheet's first n bytes at `at`; the sheet's bytes
  // past them lie past the guest space and are left alone.
  void set(uint8_t* at, uint64_t n, uint32_t x, uint32_t y, uint8_t v) const {
    const uint64_t i = texel_index(x, y, width);
    if (format != kFormatA4) {
      if (i < n) at[i] = v;
      return;
    }
    // n counts bytes while i counts half bytes here, hence the halving before the comparison.
    if (i / 2 >= n) return;
    uint8_t& b = at[i / 2];
    // The other half of the byte is a neighbouring texel, perhaps of another glyph, and must be
    // kept.
    b = i & 1 ? uint8_t((b & 0x0F) | v << 4) : uint8_t((b & 0xF0) | (v & 0xF));
  }
};

Sheet sheet_of(const QmGlyphPlace& p) { return Sheet{p.sheet, p.sheet_width, p.format}; }

// Gives one byte per texel in row order, for A4 too. draw_target uses the same layout, so the
// frame can compare the two vectors directly.
std::vector<uint8_t> read_cell(const QmGlyphPlace& p) {
  const Sheet s = sheet_of(p);
  std::vector<uint8_t> out(size_t(p.cell_width) * p.cell_height);
  for (uint32_t r = 0; r < p.cell_height; ++r) {
    for (uint32_t c = 0; c < p.cell_width; ++c) out[r * p.cell_width + c] = s.texel(p.cell_x + c, p.cell_y + r);
  }
  return out;
}

// The cell's texels change in place through the host's way into guest
// memory: they stand over pictures on their way to the sheet, and the
// renderers upload the sheet again.
void write_cell(const QmGlyphPlace& p, const std::vector<uint8_t>& texels) {
  const Sheet s = sheet_of(p);
  // The range covers the whole sheet, because a cell's rows are scattered over tiles, and is cut
  // where guest space ends.
  const uint64_t bytes =
      std::min(texel_bytes(p.sheet_width, p.sheet_height, p.format), NATIVE_GUEST_SPACE - p.sheet);
  pica_game_write_in_place(p.sheet, bytes, [&](uint8_t* at) {
    for (uint32_t r = 0; r < p.cell_height; ++r) {
      for (uint32_t c = 0; c < p.cell_width; ++c)
        s.set(at, bytes, p.cell_x + c, p.cell_y + r, texels[r * p.cell_width + c]);
    }
  });
}

struct Box {
  // Bounds are inclusive, and these starting values make the first add set all four: columns 4 to
  // 9 are 6 wide.
  int x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;
  bool empty() const { return x1 < 0; }
  void add(int x, int y) {
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
};

// A letter of the font as coverage values 0..1, cut to its ink.
struct Letter {
  std::vector<float> map;
  int w = 0, h = 0;
  float k = 0;  // map texels per unit of the cell's normalised size
};

bool font_letter(const QmFontDescriptor& d, uint8_t ch, Letter* out) {
  uint32_t sheet, x, y;
  if (!glyph_cell(d, cmap_lookup(ch, d), &sheet, &x, &y)) return false;
  const Sheet s{sheet, d.sheet_width, d.format};
  // Coverage in steps of a fifteenth for all three formats: IA4 takes its low half, and A8 drops
  // its low four bits, so 0x80 gives 8 / 15.
  auto level = [&](uint32_t c, uint32_t r) -> float {
    const uint8_t v = s.texel(x + c, y + r);
    if (d.format == kFormatA4) return v / 15.0f;
    if (d.format == kFormatIA4) return (v & 0xF) / 15.0f;
    return (v >> 4) / 15.0f;
  };
  // The thresholds agree across formats, since 48 in A8 is level 3. Fainter texels do not widen
  // the box, but level still keeps those inside it.
  auto ink = [&](uint32_t c, uint32_t r) {
    const uint8_t v = s.texel(x + c, y + r);
    if (d.format == kFormatA4) return v > 2;
    if (d.format == kFormatIA4) return (v & 0xF) > 2;
    return v >= 48;
  };
  Box box;
  for (uint32_t r = 0; r < d.cell_height; ++r) {
    for (uint32_t c = 0; c < d.cell_width; ++c) {
      if (ink(c, r)) box.add(int(c), int(r));
    }
  }
  // A glyph without ink has no box to cut to, so the caller draws the ring alone.
  if (box.empty()) return false;
  out->w = box.x1 - box.x0 + 1;
  out->h = box.y1 - box.y0 + 1;
  out->map.resize(size_t(out->w) * out->h);
  for (int r = 0; r < out->h; ++r) {
    for (int c = 0; c < out->w; ++c) {
      out->map[size_t(r) * out->w + c] = level(uint32_t(box.x0 + c), uint32_t(box.y0 + r));
    }
  }
  // The longer side of the ink spans half the normalised size: a letter 10 texels high gives 0.05,
  // so an offset of 0.1 is two texels from its middle.
  out->k = 0.5f / float(std::max(out->w, out->h));
  return true;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// One sample of a button's PlayStation symbol inside its ring.
float symbol_sample(uint32_t button, float nx, float ny, float r, float ring) {
  float v;
  switch (button) {
    case 0:  // cross, only within its square
      // Without this bound the diagonals would run on through the ring to the cell's corners.
      if (std::fabs(nx) >= 0.2f || std::fabs(ny) >= 0.2f) return ring;
      // In each case v is how far the sample lies inside a stroke of half width 0.055, negative
      // outside. Here 0.7071 turns the sums into distances from the two diagonals.
      v = 0.055f - 0.7071f * std::min(std::fabs(nx + ny), std::fabs(ny - nx));
      break;
    case 1:  // circle
      v = 0.055f - std::fabs(r - 0.18f);
      break;
    case 2:  // triangle, its point towards the cell's first rows
      v = 0.055f - std::min({qm_segment_distance(nx, ny, 0, -0.2f, -0.19f, 0.14f),
                             qm_segment_distance(nx, ny, -0.19f, 0.14f, 0.19f, 0.14f),
                             qm_segment_distance(nx, ny, 0.19f, 0.14f, 0, -0.2f)});
      break;
    default:  // square
      v = 0.055f - std::fabs(std::max(std::fabs(nx), std::fabs(ny)) - 0.16f);
      break;
  }
  // Softens the edge over 0.03: v = 0 gives 0.5, 0.015 and more gives 1, and -0.015 and less gives
  // 0.
  return std::max(ring, clamp01(v / 0.03f + 0.5f));
}

std::vector<uint8_t> draw_target(const FontGlyphCell& cell, uint32_t target) {
  const QmGlyphPlace& p = cell.place;
  const int W = int(p.cell_width), H = int(p.cell_height);
  // Takes about a quarter of full strength as ink in each format, so soft edges do not stretch the
  // measured button.
  auto ink = [&](uint8_t v) {
    if (p.format == kFormatA4) return v > 3;
    if (p.format == kFormatIA4) return (v & 0x0C) != 0;
    return v > 63;
  };
  Box box;
  for (int r = 0; r < H; ++r) {
    for (int c = 0; c < W; ++c) {
      if (ink(cell.saved[size_t(r) * W + c])) box.add(c, r);
    }
  }
  // A saved glyph without ink falls back to the whole cell, as the empty box's bounds would give a
  // useless size and centre.
  if (box.empty()) box = Box{0, W - 1, 0, H - 1};
  // The longer side scales both axes, which keeps the ring round when the old glyph's ink is not
  // square.
  const float D = float(std::max(box.x1 - box.x0 + 1, box.y1 - box.y0 + 1));
  // The 1 is there because the bounds are inclusive: ink in columns 2 to 21 has its centre at 12
  // and a width of 20.
  const float cx = (box.x0 + box.x1 + 1) / 2.0f, cy = (box.y0 + box.y1 + 1) / 2.0f;

  const bool key = target >= kTargetKey;
  const bool blank = target == kTargetKey + ' ';
  Letter letter;
  // False when the font lacks the character; the ring is then drawn empty.
  const bool has_letter =
      key && !blank && font_letter(cell.desc, uint8_t(target - kTargetKey), &letter);

  std::vector<uint8_t> out(size_t(W) * H);
  for (int i = 0; i < H; ++i) {
    for (int j = 0; j < W; ++j) {
      float sum = 0;
      for (int n = 0; n < 16; ++n) {
        // Sixteen samples in a 4 x 4 grid smooth the edges: n = 6 is row 1, column 2, at offsets
        // 0.375 and 0.625 in the texel.
        const float row = i + ((n >> 2) + 0.5f) * 0.25f, col = j + ((n & 3) + 0.5f) * 0.25f;
        const float ny = (row - cy) / D, nx = (col - cx) / D;
        const float r = std::sqrt(nx * nx + ny * ny);
        // A band between radii 0.39 and 0.47, both edges softened: for ink 20 texels across, it
        // runs from 7.8 to 9.4 texels.
        const float ring = clamp01((0.47f - r) / 0.03f + 0.5f) * clamp01((r - 0.39f) / 0.03f + 0.5f);
        float sample = ring;
        if (!key) {
          sample = symbol_sample(p.button, nx, ny, r, ring);
        } else if (blank) {
          const float ax = std::fabs(nx);
          // A space has no ink to copy, so a flat bar with two upturned ends stands for it.
          if ((ax < 0.22f && std::fabs(ny - 0.1f) < 0.05f) ||
              (std::fabs(ax - 0.22f) < 0.05f && ny > -0.02f && ny < 0.15f)) {
            sample = 1;
          }
        } else if (has_letter) {
          // Floor is needed rather than a plain cast, which would turn -0.3 into 0 and smear the
          // letter's first column outwards.
          const int mc = int(std::floor(nx / letter.k + letter.w / 2.0f));
          const int mr = int(std::floor(ny / letter.k + letter.h / 2.0f));
          if (mc >= 0 && mc < letter.w && mr >= 0 && mr < letter.h) {
            sample = std::max(ring, letter.map[size_t(mr) * letter.w + mc]);
          }
        }
        sum += sample;
      }
      const float coverage = sum / 16;
      uint8_t v;
      if (p.format == kFormatA4) {
        v = uint8_t(std::lround(coverage * 15));
      } else if (p.format == kFormatIA4) {
        // The high half is kept at full intensity and the shape goes into the low half alone.
        v = uint8_t(0xF0 | std::lround(coverage * 15));
      } else {
        v = uint8_t(std::lround(coverage * 255));
      }
      out[size_t(i) * W + j] = v;
    }
  }
  return out;
}

// Needs cell->saved to be filled. It keeps the exact texels written, by which the next frame tells
// whether the game has changed the glyph.
void draw_into(FontGlyphCell* cell, uint32_t target) {
  cell->drawn = draw_target(*cell, target);
  write_cell(cell->place, cell->drawn);
  cell->is_drawn = 1;
  cell->drawn_target = target;
  if (debug_on()) {
    const bool symbol = target == kTargetSymbol;
    fprintf(stderr, "fontglyphs: U+%04X drawn as %s%c\n", 0xE000 + cell->place.button,
            symbol ? "the PlayStation symbol" : "the key ", symbol ? ' ' : char(target - kTargetKey));
  }
}

void restore(FontGlyphCell* cell) {
  write_cell(cell->place, cell->saved);
  cell->is_drawn = 0;
  cell->drawn_target = 0;
}

IconMode current_mode() {
  FontState& f = fonts();
  if (f.icon_mode < 0) {
    const char* v = getenv("QM_BUTTON_ICONS");
    f.icon_mode = v && !strcmp(v, "playstation") ? MODE_SYMBOLS
                  : v && !strcmp(v, "keyboard")  ? MODE_KEYS
                                                 : MODE_FOLLOW;
  }
  // An explicit setting wins over the current button style; an unset or unknown value follows the
  // style each frame.
  if (f.icon_mode != MODE_FOLLOW) return IconMode(f.icon_mode);
  const int style = qm_button_style.load(std::memory_order_relaxed);
  return style == QM_BUTTONS_PLAYSTATION ? MODE_SYMBOLS
         : style == QM_BUTTONS_KEYBOARD  ? MODE_KEYS
                                         : MODE_NONE;
}

uint32_t target_for(IconMode mode, uint32_t button) {
  if (mode == MODE_SYMBOLS) return kTargetSymbol;
  if (mode != MODE_KEYS) return 0;
  const int32_t key = input_key_bindings()[button].load(std::memory_order_relaxed);
  // Digits, letters and space have a drawing, and letters become capitals: 'q' gives 256 + 81 =
  // 337. Other keys give 0, which leaves or restores the game's glyph.
  if ((key >= '0' && key <= '9') || key == ' ') return kTargetKey + uint32_t(key);
  if (key >= 'a' && key <= 'z') return kTargetKey + uint32_t(key - 'a' + 'A');
  return 0;
}

}  // namespace

void qm_font_glyphs_scan() {
  // Filled without the lock, so the frame never waits for the walk over 64 MB. It also replaces
  // the list when empty, which drops cells of fonts that are gone.
  std::vector<FontGlyphCell> found;
  if (native_guest_base) {
    std::vector<uint32_t> candidates;
    // Looks at word boundaries only. The letters may turn up by chance in other data, which is why
    // read_font checks every candidate.
    for (uint32_t a = kWindowLow; a < kWindowHigh; a += 4) {
      const uint8_t* p = guest_ptr(a);
      if (p[0] == 'C' && p[1] == 'F' && p[2] == 'N' && (p[3] == 'T' || p[3] == 'U')) {
        candidates.push_back(a);
      }
    }
    for (uint32_t a : candidates) {
      QmFontDescriptor d;
      if (!read_font(a, &d)) continue;
      for (uint32_t button = 0; button < 4; ++button) {
        FontGlyphCell cell{};
        cell.desc = d;
        uint32_t sheet, x, y;
        if (!glyph_cell(d, cmap_lookup(0xE000 + button, d), &sheet, &x, &y)) continue;
        cell.place = {a, sheet, d.sheet_width, d.sheet_height, d.format, x, y, d.cell_width,
                      d.cell_height, button};
        if (debug_on()) {
          fprintf(stderr, "fontglyphs:   U+%04X: sheet %08x cell at %d,%d\n", 0xE000 + button, sheet,
                  int(x), int(y));
        }
        found.push_back(std::move(cell));
      }
    }
  }
  FontState& f = fonts();
  {
    std::lock_guard<std::mutex> hold(f.lock);
    // Cells that stayed in place keep what was drawn into them.
    for (FontGlyphCell& n : found) {
      for (FontGlyphCell& o : f.cells) {
        // Without this handover a drawn cell would come back as undrawn, and the next frame would
        // save our own drawing as the game's original.
        if (o.place.font == n.place.font && o.place.sheet == n.place.sheet &&
            o.place.cell_x == n.place.cell_x && o.place.cell_y == n.place.cell_y) {
          n.saved = std::move(o.saved);
          n.drawn = std::move(o.drawn);
          n.is_drawn = o.is_drawn;
          n.drawn_target = o.drawn_target;
          break;
        }
      }
    }
    f.cells = std::move(found);
  }
  // Cleared last, so whoever waits for this flag finds the new list in place.
  f.running.store(false);
}

void qm_main_loop_stub() {}

void qm_font_glyphs_frame() {
  FontState& f = fonts();
  // Called to read the environment on this thread before a scan thread asks for it.
  debug_on();
  const double now = qm_font_glyphs_clock();
  // The time is tested first: exchange sets the flag, and setting it without starting a scan would
  // block later ones.
  if (now - f.last_scan >= 2.0 && !f.running.exchange(true)) {
    f.last_scan = now;
    try {
      std::thread(qm_font_glyphs_scan).detach();
    } catch (const std::system_error&) {
      f.running.store(false);  // no thread now: the next frame past 2 s tries again
    }
  }
  const IconMode mode = current_mode();
  // Held for the whole pass, because a finishing scan moves the texels out of these cells.
  std::lock_guard<std::mutex> hold(f.lock);
  for (FontGlyphCell& cell : f.cells) {
    // The list can be up to a scan out of date, and writing to a font that has gone would damage
    // whatever took its place.
    if (!font_magic(cell.place.font)) continue;  // the font left memory
    const uint32_t target = target_for(mode, cell.place.button);
    if (cell.is_drawn) {
      // An exact comparison works because draw_target yields values that fit the format, so they
      // read back unchanged.
      if (read_cell(cell.place) != cell.drawn) {
        // The game wrote the glyph again: its texels are the new original.
        cell.is_drawn = 0;
        cell.drawn_target = 0;
      } else if (target == cell.drawn_target) {
        continue;
      } else if (target == 0) {
        restore(&cell);
        continue;
      } else {
        write_cell(cell.place, cell.saved);
        draw_into(&cell, target);
        continue;
      }
    }
    if (target) {
      // Reached for untouched cells and for those the game has just rewritten; the copy must come
      // before the drawing overwrites it.
      cell.saved = read_cell(cell.place);
      draw_into(&cell, target);
    }
  }
}

std::vector<FontGlyphCell> qm_font_glyph_cells() {
  // The lock lasts until the copy is made, so the caller's list is unaffected by later scans.
  std::lock_guard<std::mutex> hold(fonts().lock);
  return fonts().cells;
}

void qm_font_glyphs_reset_for_tests() {
  FontState& f = fonts();
  while (f.running.load()) std::this_thread::yield();
  // Taken only after the wait above: a scan needs this lock to finish, so waiting with it held
  // would never end.
  std::lock_guard<std::mutex> hold(f.lock);
  f.cells.clear();
  f.debug.store(-1);
  f.last_scan = 0;
  f.icon_mode = -1;
  qm_font_glyphs_clock = native_now_seconds;
}
