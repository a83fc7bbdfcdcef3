// Widening the game's 5:3 top screen: the projection's aspect among the
// uniforms, the factors that stretch world draws, and the recognition of the
// flat interface draws (HUD boxes kept at the screen's edges, panels that
// span it, copies of the screen, the world map's circle) that must be placed
// rather than stretched. Runs on the thread that runs the command lists.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game.h"
#include "gpu/gpu_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

// Float literals on purpose: the thresholds are compared against float
// arithmetic, so 1/3 and 5:3 land on the same side as the values the draws give.
constexpr float kThird = 1.0f / 3.0f;
constexpr float kFiveThirds = 1.6666666f;
constexpr float kMinW = 0.000001f;
constexpr int kBoxesMax = 256;
constexpr int kUniformDumpsMax = 16;

struct Box {
  float x0, x1, y0, y1;
};

struct UiDebug {
  bool read = false, on = false;
  long first = 0, count = 400;
  double delay = 0, read_at = 0;
  long calls = 0;
  bool anycam = false;
  uint64_t dumped_keys[kUniformDumpsMax];
  int dumped = 0;
};

// State kept between draws and frames. Draws append to recorded; when the next frame's first box
// arrives, pica_ui_box_bounds merges that list into hud, which then guides placement in the new
// frame. The -1 frame numbers cannot equal a widened 32-bit count, so frame 0 counts as new.
struct Widescreen {
  int projection_row = 86;
  float z0 = 0, z1 = 0;
  Box recorded[kBoxesMax];
  int recorded_count = 0;
  Box hud[kBoxesMax];
  int hud_count = 0;
  int64_t hud_frame = -1;
  Box timer{1e30f, -1e30f, 1e30f, -1e30f};
  int64_t timer_frame = -1;
  float timer_width = 0;
  UiDebug debug;
};
Widescreen g_ws;

// Filled by position, so the order has to follow the fields of PicaWidescreenCalls.
const PicaWidescreenCalls kRealCalls = {
    qm_single_screen_active, qm_world_map_shown,
    qm_wide_culling_on,      qm_target_aspect,
    qm_hud_scale,            qm_hud_fit_factors,
    vsgen_shader_key,        pica_texture0_hash_if_enabled,
    native_now_seconds,
};
const PicaWidescreenCalls* g_calls = &kRealCalls;

uint32_t frame_number() { return pica_bottom_transfer_count.load(std::memory_order_relaxed); }

// Recognises a perspective matrix at row r whose picture axes are swapped: the first row scales y,
// the second scales x by a negative factor, and w is -z. Scales of 2.5 and -1.5 give an aspect of
// 2.5 / 1.5 = 1.667. It reads up to row r + 3, so r may not exceed 92 of the 96 rows.
bool projection_at(int r, float* aspect, float* z0, float* z1) {
  const float(*c)[4] = PicaFloatUniforms;
  if (!(c[r][0] == 0.0f && c[r][1] > 0.0f && std::fabs(c[r][2]) < 0.25f && c[r][3] == 0.0f)) {
    return false;
  }
  const float* n = c[r + 1];
  if (!(n[0] < 0.0f && n[1] == 0.0f && std::fabs(n[2]) < 0.25f && n[3] == 0.0f)) return false;
  const float* w = c[r + 3];
  if (!(w[0] == 0.0f && w[1] == 0.0f && w[2] == -1.0f && w[3] == 0.0f)) return false;
  *aspect = -c[r][1] / n[0];
  *z0 = c[r][2];
  *z1 = n[2];
  return true;
}

// NDC bounds {l, o, t, u} and the w range of the listed vertices; false when
// one of them lies at or behind the eye.
bool ndc_bounds(const PicaVertexOut* v, const uint32_t* slots, int n, Box* b, float* w0,
                float* w1) {
  *b = {1e30f, -1e30f, 1e30f, -1e30f};
  *w0 = 1e30f;
  *w1 = -1e30f;
  for (int i = 0; i < n; ++i) {
    const PicaVertexOut& p = v[slots[i]];
    const float w = p.pos[3];
    if (!(w > kMinW)) return false;
    const float x = p.pos[0] / w, y = p.pos[1] / w;
    b->x0 = std::min(b->x0, x);
    b->x1 = std::max(b->x1, x);
    b->y0 = std::min(b->y0, y);
    b->y1 = std::max(b->y1, y);
    *w0 = std::min(*w0, w);
    *w1 = std::max(*w1, w);
  }
  return true;
}

// The screen-edge offset of an element centred at c: pulled in by the HUD
// scale towards the edge it sits nearer to, the middle third left alone.
float thirds_offset(float c, float scale, float fit) {
  // With scale 0.75 and fit 1, an element centred at -0.8 gets -0.25, so a point at the edge -1
  // lands on -0.75 - 0.25 = -1 again. In general that edge lands on -fit.
  if (c < -kThird) return scale - fit;
  if (c > kThird) return fit - scale;
  return 0.0f;
}

// tc0, tc1 and tc2 lie back to back as six floats.
float* tex_coords(PicaVertexOut& p) { return reinterpret_cast<float*>(&p) + 8; }
// Relies on tc0 starting eight floats into PicaVertexOut; a change of that struct has to keep this
// offset.
const float* tex_coords(const PicaVertexOut& p) { return reinterpret_cast<const float*>(&p) + 8; }

bool corner_box(const Box& b) {
  return (b.x0 + b.x1) * 0.5f > kThird && (b.y0 + b.y1) * 0.5f < -kThird;
}

struct Texture0 {
  bool on;
  uint32_t dims, format, width, height, address;
  uint32_t hash;
  bool hashed;
};

Texture0 texture0() {
  const uint32_t* r = PicaRegisterFile;
  Texture0 t{};
  t.on = r[0x080] & 1;
  t.dims = r[0x082];
  t.format = r[0x08E] & 0xF;
  t.height = t.dims & 0x7FF;
  t.width = (t.dims >> 16) & 0x7FF;
  t.address = pica_guest_address(uint64_t(r[0x085]) * 8);
  return t;
}

// Hashing reads the whole texture, so only once a draw's size and format ask for it.
uint32_t hash_of(Texture0& t) {
  if (!t.hashed) {
    t.hash = g_calls->texture0_hash();
    t.hashed = true;
  }
  return t.hash;
}

bool is_circle(Texture0& t) {
  // dims holds the width in its high half and the height in its low half, so this asks for 128 x
  // 128. The register tests come first to spare other draws the hash.
  if (!t.on || t.dims != 0x00800080 || t.format != 11) return false;
  const uint32_t h = hash_of(t);
  return h == 0xed7fc8edu || h == 0x0d7b4b9fu;
}

bool is_surround_texture(Texture0& t, uint32_t vertices) {
  return t.on && t.dims == 0x00080008 && t.format == 10 && vertices == 24 &&
         hash_of(t) == 0xdc38d7a7u;
}

// Small markers and a screen-filling frame that the widened picture must not show.
bool dropped(Texture0& t, int n, const Box& b) {
  if (!t.on) return false;
  static const struct {
    uint32_t dims, format, hash;
  } kSmall[] = {{0x00400020, 11, 0x64a44b66u}, {0x00200020, 5, 0x257f31fau},
                {0x00080008, 10, 0xdc38d7a7u}};
  // The 8 x 8 entry has the same hash as the surround texture; fewer than 7 vertices here against
  // exactly 24 there keeps the two apart.
  if (n < 7 && b.x1 < 0.0f && b.y0 > 0.3f) {
    for (const auto& k : kSmall) {
      if (t.dims == k.dims && t.format == k.format && hash_of(t) == k.hash) return true;
    }
  }
  return n == 12 && t.dims == 0x00400040 && t.format == 11 && b.x0 < -1.1f && b.y0 < -1.1f &&
         b.x1 > 1.1f && b.y1 > 1.1f && hash_of(t) == 0x93b139ceu;
}

// Whether this call is one of those ZUM_QM_UIDBG asks to log.
bool debug_this_call() {
  UiDebug& d = g_ws.debug;
  // The environment is read on the first call. anycam is set here as well, so pica_ui_layout_debug
  // has to call this before it tests that flag, even with logging off.
  if (!d.read) {
    d.read = true;
    d.anycam = getenv("ZUM_QM_UI_ANYCAM") != nullptr;
    if (const char* s = getenv("ZUM_QM_UIDBG")) {
      char* end;
      // A value of 100,20 logs calls 100 to 119. Without a leading number end stays at s and
      // logging remains off.
      d.first = strtol(s, &end, 10);
      d.on = end != s;
      if (*end == ',') d.count = strtol(end + 1, nullptr, 10);
    }
    if (const char* f = getenv("ZUM_QM_UIDBG_FROM")) d.delay = strtod(f, nullptr);
    d.read_at = g_calls->now();
  }
  if (!d.on) return false;
  if (d.delay > 0 && g_calls->now() - d.read_at < d.delay) return false;
  const long number = d.calls++;
  return number >= d.first && number - d.first < d.count;
}

// The layout camera of the interface: an orthographic matrix in c0-c3.
bool layout_camera() {
  const float(*c)[4] = PicaFloatUniforms;
  return c[0][0] == 0.0f && c[0][1] == 0.0f && c[0][2] > 0.0f && c[0][3] == 0.0f &&
         c[3][1] == -1.0f && c[3][2] == 0.0f && c[3][3] == 0.0f;
}

// Least squares of coordinate = A x + B y + K over the NDC positions.
bool fit_plane(const PicaVertexOut* v, const uint32_t* slots, int n, int coord, float* a,
               float* b) {
  // Sums for the normal equations of the fit, in double, since the determinants subtract products
  // of similar size. K is not solved for: the caller needs just the slopes A and B.
  double sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0, sxc = 0, syc = 0, sc = 0;
  for (int i = 0; i < n; ++i) {
    const PicaVertexOut& p = v[slots[i]];
    const double x = p.pos[0] / p.pos[3], y = p.pos[1] / p.pos[3];
    const double c = tex_coords(p)[coord];
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    sx += x;
    sy += y;
    sxc += x * c;
    syc += y * c;
    sc += c;
  }
  const double nn = n;
  const double det = sxx * (syy * nn - sy * sy) - sxy * (sxy * nn - sy * sx) + sx * (sxy * sy - syy * sx);
  // The determinant is near zero when the points lie on a line or coincide, which leaves no unique
  // plane. a and b then keep what the caller put there.
  if (!(std::fabs(det) > 1e-9)) return false;
  const double det_a = sxc * (syy * nn - sy * sy) - sxy * (syc * nn - sy * sc) + sx * (syc * sy - syy * sc);
  const double det_b = sxx * (syc * nn - sc * sy) - sxc * (sxy * nn - sy * sx) + sx * (sxy * sc - syc * sx);
  *a = float(det_a / det);
  *b = float(det_b / det);
  return true;
}

void dump_uniforms_once(uint64_t key) {
  UiDebug& d = g_ws.debug;
  if (!getenv("ZUM_QM_UIDBG_UNI") || d.dumped >= kUniformDumpsMax) return;
  for (int i = 0; i < d.dumped; ++i) {
    if (d.dumped_keys[i] == key) return;
  }
  d.dumped_keys[d.dumped++] = key;
  std::string line;
  char part[160];
  snprintf(part, sizeof part, "uidbg: shader %016llx uniforms:", (unsigned long long)key);
  line += part;
  for (int i = 0; i < 96; ++i) {
    const float* c = PicaFloatUniforms[i];
    snprintf(part, sizeof part, " c%d(%g %g %g %g)", i, c[0], c[1], c[2], c[3]);
    line += part;
  }
  snprintf(part, sizeof part, " bool %04x int0 %08x\n", PicaRegisterFile[0x2B0] & 0xFFFF,
           PicaRegisterFile[0x2B1]);
  line += part;
  fputs(line.c_str(), stderr);
}

}  // namespace

// Returns the aspect of the projection among the uniforms, or 0 if no row matches. It also saves
// the z terms that pica_widescreen_adjust uses, so it has to run first for the same uniforms; a
// failed search leaves the former terms.
float pica_projection_aspect() {
  Widescreen& s = g_ws;
  float aspect, z0, z1;
  int found = -1;
  if (s.projection_row <= 92 && projection_at(s.projection_row, &aspect, &z0, &z1)) {
    found = s.projection_row;
  } else {
    for (int r = 0; r <= 92 && found < 0; ++r) {
      if (projection_at(r, &aspect, &z0, &z1)) found = r;
    }
  }
  if (found < 0) return 0.0f;
  s.projection_row = found;
  s.z0 = z0;
  s.z1 = z1;
  return aspect;
}

void pica_widescreen_scale(float* x_scale, float* y_scale, float* shift, float aspect) {
  *x_scale = 1.0f;
  *y_scale = 1.0f;
  *shift = 0.0f;
  // Aspects within about 0.01 of 5:3, those of 8 or more and those of 1 or less keep the identity
  // factors. The last case covers the 0 that pica_projection_aspect returns when it finds nothing.
  if (aspect > 1.6766666f) {
    if (aspect < 8.0f) {
      // Aspect 2 gives k = 1.2: with wide culling on, x 1.2, y 1.44 and shift 1.2; otherwise just
      // y 1.2, with shift left at 0.
      const float k = aspect / kFiveThirds;
      if (g_calls->wide_culling_on()) {
        *x_scale = k;
        *y_scale = k * k;
        *shift = k;
      } else {
        *y_scale = k;
      }
    }
  } else if (aspect > 1.0f && aspect < 1.6566666f) {
    const float t = g_calls->target_aspect();
    *x_scale = t / aspect;
    *y_scale = t / kFiveThirds;
  }
}

void pica_widescreen_adjust(float* x_offset, float* y_offset, float shift, float x_scale,
                            float y_scale) {
  // Without wide culling the shift is 0 and nothing is corrected. At shift 1.2 the saved z terms
  // are weighted by 1 - 1/1.2 = 0.167 in x and 1 - 1/1.44 = 0.306 in y, each times its scale.
  if (!(shift > 1.0f)) return;
  *x_offset += (1.0f - 1.0f / shift) * x_scale * g_ws.z0;
  *y_offset += (1.0f - 1.0f / (shift * shift)) * y_scale * g_ws.z1;
}

int pica_is_flat_top_draw() {
  const uint32_t* r = PicaRegisterFile;
  if (!g_calls->single_screen_active()) return 0;
  if (pica_float24_to_float(r[0x041]) != 120.0f || pica_float24_to_float(r[0x043]) != 200.0f) {
    return 0;
  }
  if (r[0x107] & 1) return 0;
  if (pica_replay_active()) return 0;
  if (!(r[0x080] & 1)) return 1;
  const uint64_t physical = uint64_t(r[0x085]) * 8;
  return physical < 0x18000000 || physical > 0x185FFFFF ? 1 : 0;
}

int pica_hud_box_count() { return g_ws.hud_count; }

int pica_hud_box_match(float* dx, float* dy, const float box[4]) {
  const Widescreen& s = g_ws;
  for (int i = 0; i < s.hud_count; ++i) {
    const Box& h = s.hud[i];
    if (!corner_box(h)) continue;
    if (box[0] >= h.x0 - 0.02f && box[1] <= h.x1 + 0.02f && box[2] >= h.y0 - 0.02f &&
        box[3] <= h.y1 + 0.02f) {
      float sx = 1, sy = 1, fx = 1, fy = 1;
      g_calls->hud_scale(&sx, &sy);
      // The offsets match what thirds_offset gives for the positive outer third in x and the
      // negative one in y, the corner that corner_box selects. dx and dy stay untouched when
      // nothing matches.
      g_calls->hud_fit_factors(&fx, &fy);
      *dy = sy - fy;
      *dx = fx - sx;
      return 1;
    }
  }
  return 0;
}

int pica_hud_draw_bounds(const PicaVertexOut* vertices, const uint32_t* slots, int count, float* dx,
                         float* dy, float scale) {
  if (count <= 0 || !(scale >= 1.0f) || g_ws.hud_count == 0 || !g_calls->world_map_shown()) {
    return 0;
  }
  float box[4] = {1e30f, -1e30f, 1e30f, -1e30f};
  for (int i = 0; i < count; ++i) {
    const PicaVertexOut& p = vertices[slots[i]];
    if (!(p.pos[3] > kMinW)) return 0;
    const float x = p.pos[0] / p.pos[3] * scale, y = p.pos[1] / p.pos[3] * scale * scale;
    box[0] = std::min(box[0], x);
    box[1] = std::max(box[1], x);
    box[2] = std::min(box[2], y);
    box[3] = std::max(box[3], y);
  }
  return pica_hud_box_match(dx, dy, box);
}

int pica_hud_timer_box(float box[4]) {
  Widescreen& s = g_ws;
  const Box& b = s.timer;
  if (s.timer_frame != int64_t(frame_number()) || !(b.x1 > b.x0)) return 0;
  float fx = 1, fy = 1;
  g_calls->hud_fit_factors(&fx, &fy);
  // The box has to reach the outer tenth of the fitted corner: with factors of 1, x1 at least 0.9
  // and y0 at most -0.9.
  if (b.x1 < 0.9f * fx || b.y0 > -0.9f * fy) return 0;
  // The timer's digits change its measured width; a jump of more than a tenth
  // is a digit coming or going, so the box keeps the width it had.
  const float width = b.x1 - b.x0;
  // With a held width of 0.50, a measured 0.54 is within 0.05 and is taken over, while 0.60 leaves
  // 0.50 in place. The right edge follows the measurement and the left is derived from the held
  // width.
  if (!(s.timer_width > 0.0f) || 0.1f * s.timer_width >= std::fabs(width - s.timer_width)) {
    s.timer_width = width;
  }
  box[0] = b.x1 - s.timer_width;
  box[1] = b.x1;
  box[2] = b.y0;
  box[3] = b.y1;
  return 1;
}

// Groups the recorded boxes with a union-find and stores each group's bounds in hud, then empties
// the recording for the next frame. hud cannot overflow, since there are at most as many groups as
// recorded boxes.
void pica_ui_box_bounds() {
  Widescreen& s = g_ws;
  const int n = s.recorded_count;
  s.hud_count = 0;
  if (n == 0) return;
  int parent[kBoxesMax];
  for (int i = 0; i < n; ++i) parent[i] = i;
  auto root = [&](int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (int i = 0; i < n; ++i) {
    const Box& a = s.recorded[i];
    for (int j = i + 1; j < n; ++j) {
      const Box& b = s.recorded[j];
      const float overlap = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
      const float narrower = std::min(a.x1 - a.x0, b.x1 - b.x0);
      // Boxes join when they share at least half the narrower width and their y gap is at most
      // 0.05. The x ranges 0.2..0.6 and 0.5..0.8 share 0.1, less than half of 0.3, and are not
      // joined directly.
      if (overlap < 0.5f * narrower || a.y0 > b.y1 + 0.05f || b.y0 > a.y1 + 0.05f) continue;
      const int ri = root(i), rj = root(j);
      if (ri != rj) parent[rj] = ri;
    }
  }
  int slot_of[kBoxesMax];
  // Roots get their slots in a pass of their own, because a root can come after its members: 0
  // joined with 2, then 1 with 2, leaves 1 as the root of 0.
  for (int i = 0; i < n; ++i) {
    if (root(i) == i) {
      slot_of[i] = s.hud_count;
      s.hud[s.hud_count++] = s.recorded[i];
    }
  }
  for (int i = 0; i < n; ++i) {
    Box& h = s.hud[slot_of[root(i)]];
    const Box& b = s.recorded[i];
    h = {std::min(h.x0, b.x0), std::max(h.x1, b.x1), std::min(h.y0, b.y0), std::max(h.y1, b.y1)};
  }
  s.recorded_count = 0;
}

// Returns 0 to leave the draw alone, 1 for an interface box, 2 for a shape with its own placement
// and 3 for one to drop. Scales and offsets are written for 1 and 2 only. The order of the tests
// counts: special textures are recognised before the panel and box rules can claim them.
int pica_ui_layout_debug(const PicaVertexOut* vertices, const uint32_t* slots, int count,
                         float* x_scale, float* y_scale, float* x_offset, float* y_offset,
                         PicaUiDrawAdjust* adjust) {
  Widescreen& s = g_ws;
  const uint32_t* r = PicaRegisterFile;
  if (adjust) adjust->texture_fix = adjust->edge_push = 0;
  if (count <= 0) return 0;
  Box b;
  float w0, w1;
  if (!ndc_bounds(vertices, slots, count, &b, &w0, &w1)) return 0;
  if (w1 > 1.15f * w0) return 0;  // not flat

  Texture0 tex = texture0();
  if (dropped(tex, count, b)) return 3;

  float sx = 1, sy = 1, fx = 1, fy = 1;
  g_calls->hud_scale(&sx, &sy);
  g_calls->hud_fit_factors(&fx, &fy);
  const bool log = debug_this_call();

  const float l = b.x0, o = b.x1, t = b.y0, u = b.y1;
  const bool width_full = o - l >= 1.96f, height_full = u - t >= 1.96f;

  if (is_circle(tex)) {
    *x_scale = sx;
    *y_scale = sy;
    *x_offset = *y_offset = 0;
    if (log) {
      fprintf(stderr, "uidbg: the world's circle, x %.3f..%.3f y %.3f..%.3f -> scale %.3f %.3f\n",
              l, o, t, u, sx, sy);
    }
    return 2;
  }
  if (is_surround_texture(tex, uint32_t(count)) && l < -1.0f && t < -1.0f && o > 1.0f &&
      u > 1.0f) {
    *x_scale = sx;
    *y_scale = sy;
    *x_offset = *y_offset = 0;
    if (adjust) {
      adjust->edge_push = 1;
      adjust->edge_x0 = l;
      adjust->edge_x1 = o;
      adjust->edge_y0 = t;
      adjust->edge_y1 = u;
    }
    if (log) {
      fprintf(stderr, "uidbg: the black round the world's circle, x %.3f..%.3f y %.3f..%.3f\n", l,
              o, t, u);
    }
    return 2;
  }

  bool panel = false;
  if (width_full || height_full) {
    panel = true;
    if (tex.on) {
      float u0 = 1e30f, u1 = -1e30f, v0 = 1e30f, v1 = -1e30f;
      for (int i = 0; i < count; ++i) {
        const PicaVertexOut& p = vertices[slots[i]];
        u0 = std::min(u0, p.tc0[0]);
        u1 = std::max(u1, p.tc0[0]);
        v0 = std::min(v0, p.tc0[1]);
        v1 = std::max(v1, p.tc0[1]);
      }
      const bool sized = tex.width >= 64 && tex.height >= 64 && u0 >= -0.01f && u1 <= 1.01f &&
                         v0 >= -0.01f && v1 <= 1.01f;
      // The coordinates have to cut out 240 x 400 texels: on a 256 x 512 texture that is 0.9375 in
      // u and 0.78125 in v.
      const bool screen_sized = sized && std::fabs((u1 - u0) - 240.0f / float(tex.width)) <= 0.01f &&
                                std::fabs((v1 - v0) - 400.0f / float(tex.height)) <= 0.01f;
      if (screen_sized) {
        *x_scale = *y_scale = 1.0f;
        *x_offset = *y_offset = 0;
        if (log) {
          fprintf(stderr, "uidbg: a copy of the screen, x %.3f..%.3f y %.3f..%.3f (tex %08x)\n", l,
                  o, t, u, tex.address);
        }
        return 2;
      }
      // A full-span draw whose texture is at least 64 each way and does not repeat is no panel and
      // goes on to the box rules; tiled, small or untextured ones are panels.
      panel = !sized;
    }
  }

  if (panel) {
    // Along y the edge nearer the centre stays put while the panel shrinks by
    // the HUD scale towards the far screen edge.
    const bool neg = t + u < 0.0f;
    const float e = neg ? u : t;
    float ys, yo;
    if (height_full) {
      // Solved so that e stays and the far edge keeps its overshoot times sy. For t = -1.2, u = 1
      // and sy = 0.75, c = -2.15 / -2.2 = 0.977 and yo = 0.023, so t lands on -1.15, which is -1 -
      // 0.2 * 0.75.
      float c = ((neg ? -1.0f : 1.0f) - e + (neg ? 1.0f + t : u - 1.0f) * sy) / (neg ? t - u : u - t);
      // Raised to sy here and capped at 1 below: a panel that stops just short of the edge can
      // give c above 1 and is left unscaled rather than enlarged.
      c = std::max(c, sy);
      ys = std::min(c, 1.0f);
      yo = (c > 1.0f ? 0.0f : 1.0f - c) * e + 0.0f;  // no -0 in the log
    } else {
      ys = sy;
      // Scales about the panel's own middle: 0.2..0.6 at 0.75 gets an offset of 0.1 and becomes
      // 0.25..0.55.
      yo = (1.0f - sy) * (t + u) * 0.5f;
    }
    float xs, xo, a;
    if (height_full && !width_full) {
      a = (l + o) * 0.5f;
      xs = sx;
      xo = thirds_offset(a, sx, fx);
    } else {
      const bool negx = l + o < 0.0f;
      a = negx ? o : l;
      float c = ((negx ? -1.0f : 1.0f) - a + (negx ? 1.0f + l : o - 1.0f) * sx) / (negx ? l - o : o - l);
      c = std::max(c, sx);
      xs = std::min(c, 1.0f);
      xo = (c > 1.0f ? 0.0f : 1.0f - c) * a + 0.0f;
    }
    *x_scale = xs;
    *y_scale = ys;
    *x_offset = xo;
    *y_offset = yo;
    if (adjust && (r[0x080] & 7)) {
      adjust->anchor_x = a;
      adjust->anchor_y = height_full ? e : (t + u) * 0.5f;
      adjust->rel_scale_x = xs / sx;
      adjust->rel_scale_y = ys / sy;
      memset(adjust->x_coef, 0, sizeof adjust->x_coef);
      memset(adjust->y_coef, 0, sizeof adjust->y_coef);
      static const uint32_t kWrapRegs[3] = {0x083, 0x093, 0x09B};
      for (int unit = 0; unit < 3; ++unit) {
        if (!(r[0x080] >> unit & 1)) continue;
        // A repeating pattern would slide under a scaled panel; its
        // coordinates follow the panel's new size instead.
        for (int coord = 0; coord < 2; ++coord) {
          const uint32_t wrap = (r[kWrapRegs[unit]] >> (coord == 0 ? 12 : 8)) & 7;
          if (wrap != 2 && wrap != 3) continue;
          const int k = unit * 2 + coord;
          // k follows the order of the six floats in tex_coords. A failed fit leaves the zeroed
          // coefficients, so that coordinate stays as it is.
          if (fit_plane(vertices, slots, count, k, &adjust->x_coef[k], &adjust->y_coef[k])) {
            adjust->texture_fix = 1;
          }
        }
      }
    }
    if (log) {
      fprintf(stderr,
              "uidbg: panel x %.3f..%.3f y %.3f..%.3f -> scale %.3f %.3f off %.3f %.3f, pattern %d "
              "(%u vertices, tex %08x %ux%u key %08x fmt %u, param %08x)\n",
              l, o, t, u, xs, ys, xo, yo, adjust ? adjust->texture_fix : 0, unsigned(count),
              tex.address, tex.width, tex.height, tex.on ? hash_of(tex) : 0u, tex.format, r[0x083]);
    }
    return 2;
  }

  // A box of the interface.
  if (!s.debug.anycam && w1 > 1.5f && !layout_camera()) {
    if (log) {
      fprintf(stderr,
              "uidbg: not the interface (no layout camera), x %.3f..%.3f y %.3f..%.3f w %.1f\n", l,
              o, t, u, w1);
    }
    return 0;
  }
  const uint32_t frame = frame_number();
  // The first box of a frame merges the recording made up to then, before it adds itself; the
  // groups then hold for the whole frame.
  if (s.hud_frame != int64_t(frame)) {
    pica_ui_box_bounds();
    s.hud_frame = frame;
  }
  const float cx = (l + o) * 0.5f;
  float cy = (t + u) * 0.5f;
  // Parts of one HUD element move together: the element's middle decides.
  for (int i = 0; i < s.hud_count; ++i) {
    const Box& h = s.hud[i];
    if (cx >= h.x0 && cx <= h.x1 && cy >= h.y0 && cy <= h.y1) {
      cy = (h.y0 + h.y1) * 0.5f;
      break;
    }
  }
  const bool rerun = fi_rerun_active.load(std::memory_order_relaxed) != 0;
  // Recorded before scaling, since later lookups compare the draws' unscaled centres. Reruns add
  // nothing, and a full list just stops recording while the draw is still placed.
  if (!rerun && s.recorded_count < kBoxesMax) s.recorded[s.recorded_count++] = {l, o, t, u};
  const float xo = thirds_offset(cx, sx, fx), yo = thirds_offset(cy, sy, fy);
  *x_scale = sx;
  *y_scale = sy;
  *x_offset = xo;
  *y_offset = yo;
  if (!rerun && cx > kThird && cy < -kThird) {
    if (s.timer_frame != int64_t(frame)) {
      s.timer = {1e30f, -1e30f, 1e30f, -1e30f};
      s.timer_frame = frame;
    }
    Box& tb = s.timer;
    // Unlike recorded, the timer box holds positions after scale and offset, where
    // pica_hud_timer_box compares them with the fitted edges.
    tb.x0 = std::min(tb.x0, sx * l + xo);
    tb.x1 = std::max(tb.x1, sx * o + xo);
    tb.y0 = std::min(tb.y0, sy * t + yo);
    tb.y1 = std::max(tb.y1, sy * u + yo);
  }
  if (log) {
    const uint64_t key = g_calls->shader_key();
    fprintf(stderr,
            "uidbg: box x %.3f..%.3f y %.3f..%.3f w %.1f..%.1f scale %.3f %.3f edges %.3f %.3f -> "
            "off %.3f %.3f (%u vertices, tex %08x key %08x dim %08x fmt %u, frame %u, list %08x, "
            "shader %016llx, blend %08x, world aspect %.3f)\n",
            l, o, t, u, w0, w1, sx, sy, fx, fy, xo, yo, unsigned(count), tex.address,
            tex.on ? hash_of(tex) : 0u, tex.dims, tex.format, frame,
            g_pica_run.list_address.load(std::memory_order_relaxed), (unsigned long long)key,
            r[0x101], pica_projection_aspect());
    dump_uniforms_once(key);
  }
  return 1;
}

void pica_widescreen_adjust_vertices(PicaVertexOut* vertices, int count,
                                     const PicaUiDrawAdjust* adjust) {
  if (!adjust || (!adjust->edge_push && !adjust->texture_fix)) return;
  for (int i = 0; i < count; ++i) {
    PicaVertexOut& p = vertices[i];
    const float w = p.pos[3];
    if (!(w > kMinW)) continue;
    const float x = p.pos[0] / w, y = p.pos[1] / w;
    if (adjust->edge_push) {
      // Far beyond the screen, so the surround still covers it when widened.
      if (x <= adjust->edge_x0 + 0.001f) {
        // Positions are still multiplied by w, so the new value is too. x and y were taken before
        // the push, so the y test and the texture fix use the original place.
        p.pos[0] = (adjust->edge_x0 - 20.0f) * w;
      } else if (x >= adjust->edge_x1 - 0.001f) {
        p.pos[0] = (adjust->edge_x1 + 20.0f) * w;
      }
      if (y <= adjust->edge_y0 + 0.001f) {
        p.pos[1] = (adjust->edge_y0 - 20.0f) * w;
      } else if (y >= adjust->edge_y1 - 0.001f) {
        p.pos[1] = (adjust->edge_y1 + 20.0f) * w;
      }
    }
    if (adjust->texture_fix) {
      // With a rel_scale of 1.25, a vertex 0.4 from the anchor samples as if it lay 0.1 further
      // out.
      const float dx = (x - adjust->anchor_x) * (adjust->rel_scale_x - 1.0f);
      const float dy = (y - adjust->anchor_y) * (adjust->rel_scale_y - 1.0f);
      float* tc = tex_coords(p);
      for (int k = 0; k < 6; ++k) tc[k] += dx * adjust->x_coef[k] + dy * adjust->y_coef[k];
    }
  }
}

int pica_is_known_ui_texture() {
  Texture0 t = texture0();
  // No vertex list is at hand here, so register 0x228 supplies the vertex count for the surround
  // test.
  return is_circle(t) || is_surround_texture(t, PicaRegisterFile[0x228]) ? 1 : 0;
}

void pica_set_widescreen_calls(const PicaWidescreenCalls* calls) {
  g_calls = calls ? calls : &kRealCalls;
}

// Also forgets that the debug environment was read, but leaves g_calls as it was set.
void pica_widescreen_reset_for_tests() { g_ws = Widescreen{}; }
