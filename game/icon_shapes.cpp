// The marks drawn onto the game's button pictures: key characters as line
// drawings and the four PlayStation symbols, as distance functions, and the
// one procedure that wipes a button face and draws a mark on it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "game/game_internal.h"

namespace {

// Polylines on a 4 x 6 grid, y downwards: points "x,y" apart by blanks, lines
// apart by a slash.
struct GlyphText {
  char ch;
  const char* lines;
};
// Coordinates must stay at zero or above, because the parsed list uses a negative x as its pen-up
// mark. The blank's entry is an open tray, so a space still yields a visible mark rather than an
// empty glyph.
constexpr GlyphText kGlyphs[] = {
    {'A', "0,6 0,2 2,0 4,2 4,6 / 0,4 4,4"},
    {'B', "0,0 0,6 3,6 4,5 4,4 3,3 0,3 / 3,3 4,2 4,1 3,0 0,0"},
    {'C', "4,1 3,0 1,0 0,1 0,5 1,6 3,6 4,5"},
    {'D', "0,0 0,6 2,6 4,4 4,2 2,0 0,0"},
    {'E', "4,0 0,0 0,6 4,6 / 0,3 3,3"},
    {'F', "4,0 0,0 0,6 / 0,3 3,3"},
    {'G', "4,1 3,0 1,0 0,1 0,5 1,6 3,6 4,5 4,3 2,3"},
    {'H', "0,0 0,6 / 4,0 4,6 / 0,3 4,3"},
    {'I', "1,0 3,0 / 2,0 2,6 / 1,6 3,6"},
    {'J', "4,0 4,5 3,6 1,6 0,5"},
    {'K', "0,0 0,6 / 4,0 0,4 / 1.4,2.6 4,6"},
    {'L', "0,0 0,6 4,6"},
    {'M', "0,6 0,0 2,3 4,0 4,6"},
    {'N', "0,6 0,0 4,6 4,0"},
    {'O', "1,0 3,0 4,1 4,5 3,6 1,6 0,5 0,1 1,0"},
    {'P', "0,6 0,0 3,0 4,1 4,2 3,3 0,3"},
    {'Q', "1,0 3,0 4,1 4,5 3,6 1,6 0,5 0,1 1,0 / 2.5,4.5 4,6"},
    {'R', "0,6 0,0 3,0 4,1 4,2 3,3 0,3 / 2,3 4,6"},
    {'S', "4,1 3,0 1,0 0,1 0,2 1,3 3,3 4,4 4,5 3,6 1,6 0,5"},
    {'T', "0,0 4,0 / 2,0 2,6"},
    {'U', "0,0 0,5 1,6 3,6 4,5 4,0"},
    {'V', "0,0 2,6 4,0"},
    {'W', "0,0 1,6 2,3 3,6 4,0"},
    {'X', "0,0 4,6 / 4,0 0,6"},
    {'Y', "0,0 2,3 4,0 / 2,3 2,6"},
    {'Z', "0,0 4,0 0,6 4,6"},
    {'0', "1,0 3,0 4,1 4,5 3,6 1,6 0,5 0,1 1,0 / 3.5,1 0.5,5"},
    {'1', "1,1 2,0 2,6 / 1,6 3,6"},
    {'2', "0,1 1,0 3,0 4,1 4,2 0,6 4,6"},
    {'3', "0,1 1,0 3,0 4,1 4,2 3,3 4,4 4,5 3,6 1,6 0,5 / 1.5,3 3,3"},
    {'4', "3,6 3,0 0,4 4,4"},
    {'5', "4,0 0,0 0,3 3,3 4,4 4,5 3,6 1,6 0,5"},
    {'6', "3,0 1,0 0,1 0,5 1,6 3,6 4,5 4,4 3,3 0,3"},
    {'7', "0,0 4,0 1.5,6"},
    {'8', "1,3 0,2 0,1 1,0 3,0 4,1 4,2 3,3 1,3 0,4 0,5 1,6 3,6 4,5 4,4 3,3"},
    {'9', "4,3 1,3 0,2 0,1 1,0 3,0 4,1 4,5 3,6 1,6"},
    {' ', "0,3.2 0,4.8 4,4.8 4,3.2"},
};

// Flattens a line drawing into x, y values with a single -1 for each slash: "0,0 4,0 / 2,0 2,6"
// becomes 0, 0, 4, 0, -1, 2, 0, 2, 6. Text that is not a number ends the parse and keeps what was
// read before it.
std::vector<float> parse_glyph(const char* text) {
  std::vector<float> out;
  const char* p = text;
  while (*p) {
    if (*p == ' ' || *p == ',') {
      ++p;
    } else if (*p == '/') {
      out.push_back(-1.0f);  // pen up
      ++p;
    } else {
      float v = 0;
      const char* end = std::from_chars(p, p + strlen(p), v).ptr;  // not strtof: no locale
      if (end == p) break;
      out.push_back(v);
      p = end;
    }
  }
  return out;
}

struct Point {
  float x, y;
};

float segment_distance(Point p, Point a, Point b) {
  return qm_segment_distance(p.x, p.y, a.x, a.y, b.x, b.y);
}

// Measures to the nearest edge, the last corner joining back to the first, so a point inside is
// not at distance zero and the shape is drawn as an outline.
float polygon_distance(Point p, const Point* corners, int n) {
  float d = 1e9f;
  for (int i = 0; i < n; ++i) d = std::min(d, segment_distance(p, corners[i], corners[(i + 1) % n]));
  return d;
}

float glyph_distance(const QmIconShape& s, Point p) {
  const std::vector<float>& v = *s.glyph;
  // The 4 x 6 grid covers a third of the size across and half of it down, centred on cx, cy: size
  // 12 gives one texel per grid unit.
  const float u = s.size / 12.0f;
  const float ox = s.cx - 2 * u, oy = s.cy - 3 * u;
  auto at = [&](size_t i) { return Point{ox + v[i] * u, oy + v[i + 1] * u}; };
  float best = 1e9f;
  size_t i = 0;
  // A segment needs two whole points, four values, from i on. For 0, 0, 4, 0, -1, 2, 0, 2, 6 the
  // first segment is taken at 0, the pen-up seen from 2 moves i to 5, and the second segment is
  // taken there.
  while (i + 3 < v.size()) {
    if (v[i] < 0) {
      i += 1;
    } else if (v[i + 2] < 0) {
      i += 3;  // the point at i ends its line
    } else {
      best = std::min(best, segment_distance(p, at(i), at(i + 2)));
      i += 2;
    }
  }
  return best;
}

float symbol_distance(const QmIconShape& s, Point p) {
  const float S = s.size, cx = s.cx, cy = s.cy, h = 0.2f * S;
  switch (s.symbol) {
    case 1:
      return std::min(segment_distance(p, {cx - h, cy + h}, {cx + h, cy - h}),
                      segment_distance(p, {cx - h, cy - h}, {cx + h, cy + h}));
    case 2:
      return std::fabs(std::hypot(p.x - cx, p.y - cy) - 0.225f * S);
    case 3: {
      const Point square[4] = {{cx - h, cy - h}, {cx + h, cy - h}, {cx + h, cy + h}, {cx - h, cy + h}};
      return polygon_distance(p, square, 4);
    }
    // Symbol 0 lands here too, so a caller with neither glyph nor symbol has to skip the drawing
    // itself.
    default: {
      // The centre sits slightly low because an equilateral triangle reaches r above it but only
      // half of r below.
      const float r = 0.27f * S, my = cy + 0.03f * S;
      const Point triangle[3] = {
          {cx, my - r}, {cx + 0.866f * r, my + 0.5f * r}, {cx - 0.866f * r, my + 0.5f * r}};
      return polygon_distance(p, triangle, 3);
    }
  }
}

bool is_glyph(const QmIconShape& s) { return s.glyph && !s.glyph->empty(); }

uint8_t mix(uint8_t mark, uint8_t base, float coverage) {
  const float v = (float(mark) - float(base)) * coverage + float(base);
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

float qm_segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  const float dx = bx - ax, dy = by - ay;
  const float len2 = dx * dx + dy * dy;
  // Two equal end points would divide by zero; t = 0 then measures to that point. The clamp below
  // keeps the nearest point on the segment, which gives strokes round ends.
  float t = len2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0f;
  t = std::clamp(t, 0.0f, 1.0f);
  const float ex = ax + t * dx - px, ey = ay + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

const std::vector<float>& qm_stroke_glyph(uint8_t ch) {
  // Built once, on first use, and never freed, so returned references stay valid. Characters
  // without a drawing keep an empty vector, which callers test for.
  static const std::vector<float>* const table = [] {
    auto* t = new std::vector<float>[256];  // lives as long as the process
    for (const GlyphText& g : kGlyphs) t[uint8_t(g.ch)] = parse_glyph(g.lines);
    return t;
  }();
  return table[ch];
}

QmIconShape qm_icon_shape_in_block(const std::vector<float>* glyph, int symbol, int w, int h) {
  return QmIconShape{glyph, symbol, float(std::min(w, h)), w / 2.0f, h / 2.0f};
}

float qm_icon_shape_distance(const QmIconShape& shape, float x, float y) {
  // Fewer than four values hold no segment, so the huge distance leaves every texel uncovered.
  if (is_glyph(shape)) return shape.glyph->size() < 4 ? 1e9f : glyph_distance(shape, {x, y});
  return symbol_distance(shape, {x, y});
}

// The two buffers must not overlap: face and mark point into reference and are read until the last
// row is written.
void qm_icon_draw_face(const uint8_t* reference, uint8_t* output, int w, int h,
                       const QmIconShape& shape) {
  if (w < 8 || h < 8) return;
  auto texel = [&](int r, int c) { return reference + 4 * (size_t(r) * w + c); };
  // Taking the smaller of red and alpha makes a transparent texel count as dark, whatever its
  // colour.
  auto level = [&](int r, int c) { return std::min(texel(r, c)[0], texel(r, c)[3]); };

  // The face's colour is its brightest inner texel, the old mark's the darkest.
  int hi = -1, lo = 256;
  const uint8_t *face = nullptr, *mark = nullptr;
  // Only the middle is searched, columns 3 to 9 of a 13-texel width, which keeps the button's rim
  // and surroundings from being picked as a colour.
  for (int r = h / 4; r <= h - h / 4 - 1; ++r) {
    for (int c = w / 4; c <= w - w / 4 - 1; ++c) {
      int m = level(r, c);
      if (m > hi) hi = m, face = texel(r, c);
      if (m < lo) lo = m, mark = texel(r, c);
    }
  }
  if (!face || hi - lo < 64) return;
  // Half the stroke's width, as distance is tested on both sides of the line: a glyph of size 13
  // gets about 0.8, a stroke some 1.6 texels wide.
  const float t = (is_glyph(shape) ? 0.062f : 0.068f) * shape.size;

  for (int r = 0; r < h; ++r) {
    int first = -1, last = -1;
    for (int c = 0; c < w; ++c) {
      // Only the outermost bright texels of the row count, so a dark old mark between them does
      // not split the span and is painted over with the face colour.
      if (2 * level(r, c) >= hi) {
        if (first < 0) first = c;
        last = c;
      }
    }
    for (int c = 0; c < w; ++c) {
      // The two end texels are left out and keep their reference values, as does a row without
      // bright texels.
      const bool inside = first >= 0 && first < c && c < last;
      const uint8_t* base = inside ? face : texel(r, c);
      float coverage = 0;
      if (inside) {
        int hits = 0;
        for (int i = 0; i < 4; ++i) {
          for (int j = 0; j < 4; ++j) {
            // Sixteen sample points per texel smooth the edge: 4 hits give a coverage of 0.25.
            float d = qm_icon_shape_distance(shape, c + (j + 0.5f) / 4, r + (i + 0.5f) / 4);
            hits += d < t;
          }
        }
        coverage = hits / 16.0f;
      }
      uint8_t* out = output + 4 * (size_t(r) * w + c);
      // Alpha is blended like the colours, and zero coverage returns the base unchanged.
      for (int k = 0; k < 4; ++k) out[k] = mix(mark[k], base[k], coverage);
    }
  }
}
