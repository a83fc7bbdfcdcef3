// Software path, second half: one queued triangle drawn into the colour,
// depth and stencil buffers in guest memory for one slice of 8-row bands.
// Every pixel centre of the clamped bounding box is tested against the
// edge functions; fragments then pass texturing, lighting and the combiners
// and the per-fragment operations in the PICA200's order.
#include <cmath>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

namespace {

// The two tables spread the bits of x over the even positions and those of y over the odd ones, so
// adding them interleaves the bits without a carry: x = 5 and y = 3 give 17 + 10 = 27.
constexpr uint8_t kMortonX[8] = {0, 1, 4, 5, 16, 17, 20, 21};
constexpr uint8_t kMortonY[8] = {0, 2, 8, 10, 32, 34, 40, 42};
constexpr uint32_t kColorBytes[5] = {4, 3, 2, 2, 2};
constexpr uint32_t kDepthBytes[4] = {2, 3, 3, 4};

inline float raster_clamp01(float v) { return v > 0 ? (v < 1 ? v : 1.0f) : 0.0f; }
// Expects a value already within [0, 1] and rounds to the nearest step, so 0.5 becomes 128.
inline uint32_t unorm8(float c) { return uint32_t(c * 255.0f + 0.5f); }
inline uint16_t raster_load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void raster_store16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline bool compare(unsigned function, float a, float b) {
  switch (function) {
    case 0:
      return false;
    case 1:
      return true;
    case 2:
      return a == b;
    case 3:
      return a != b;
    case 4:
      return a < b;
    case 5:
      return a <= b;
    case 6:
      return a > b;
    default:
      return a >= b;
  }
}
// Callers pass 8-bit values, which a float holds exactly, so equality is still exact.
inline bool compare(unsigned function, uint32_t a, uint32_t b) {
  return compare(function, float(a), float(b));
}

// A buffer of the target: host base and bytes per pixel, or none. A buffer
// that does not lie wholly inside the guest space, or whose address is 0
// (outside memory), is never touched.
struct Buffer {
  uint8_t* base = nullptr;
  uint32_t bytes = 0;
};
Buffer buffer_at(uint32_t address, uint32_t bytes, uint32_t width, uint32_t height) {
  Buffer b;
  const uint64_t size = uint64_t(width) * height * bytes;
  // The sum is done in 64 bits so that it cannot wrap around. A buffer that ends exactly at 4 GiB
  // is accepted.
  if (address == 0 || uint64_t(address) + size > (uint64_t(1) << 32)) return b;
  b.base = guest_ptr(address);
  b.bytes = bytes;
  return b;
}

struct Target {
  Buffer color, depth;
  uint32_t color_format, depth_format, width, height;
};
Target target() {
  const PicaSwTarget& t = pica_sw_target;
  Target o;
  o.width = t.width;
  o.height = t.height;
  // Unknown formats are treated as 0, which also keeps the index into kColorBytes in range.
  o.color_format = t.color_format <= 4 ? t.color_format : 0;
  o.depth_format = t.depth_format & 3;
  o.color = buffer_at(t.color, kColorBytes[o.color_format], t.width, t.height);
  o.depth = buffer_at(t.depth, kDepthBytes[o.depth_format], t.width, t.height);
  return o;
}

// Callers convert signed coordinates to unsigned, so a negative one turns into a huge value and
// fails the same range test. Null is a normal result that the read and write helpers accept.
inline uint8_t* pixel(const Buffer& b, const Target& t, uint32_t x, uint32_t y) {
  if (!b.base || x >= t.width || y >= t.height) return nullptr;
  return b.base + size_t(pica_sw_pixel_index(x, y, t.width, t.height)) * b.bytes;
}

void read_color(const Target& t, const uint8_t* p, float out[4]) {
  if (!p) {
    out[0] = out[1] = out[2] = 0;
    out[3] = 1;
    return;
  }
  switch (t.color_format) {
    case 0:
      // This format is stored with alpha in the lowest byte and red in the highest, so the bytes
      // are read backwards.
      out[0] = float(p[3]) / 255.0f;
      out[1] = float(p[2]) / 255.0f;
      out[2] = float(p[1]) / 255.0f;
      out[3] = float(p[0]) / 255.0f;
      return;
    case 2: {
      const uint32_t v = raster_load16(p);
      out[0] = float(v >> 11) / 31.0f;
      out[1] = float(v >> 6 & 31) / 31.0f;
      out[2] = float(v >> 1 & 31) / 31.0f;
      out[3] = float(v & 1);
      return;
    }
    case 3: {
      const uint32_t v = raster_load16(p);
      out[0] = float(v >> 11) / 31.0f;
      out[1] = float(v >> 5 & 63) / 63.0f;
      out[2] = float(v & 31) / 31.0f;
      out[3] = 1;
      return;
    }
    case 4: {
      const uint32_t v = raster_load16(p);
      out[0] = float(v >> 12) / 15.0f;
      out[1] = float(v >> 8 & 15) / 15.0f;
      out[2] = float(v >> 4 & 15) / 15.0f;
      out[3] = float(v & 15) / 15.0f;
      return;
    }
    default:  // RGB8 is not drawn: opaque black
      out[0] = out[1] = out[2] = 0;
      out[3] = 1;
      return;
  }
}

void write_color(const Target& t, uint8_t* p, const float c[4]) {
  if (!p) return;
  // Each channel is first rounded to 8 bits and then cut down to the format's width: 0.5 becomes
  // 128 and is stored as 16 in a 5-bit field. Inputs must be in [0, 1] already.
  const uint32_t r = unorm8(c[0]), g = unorm8(c[1]), b = unorm8(c[2]), a = unorm8(c[3]);
  switch (t.color_format) {
    case 0:
      p[0] = uint8_t(a);
      p[1] = uint8_t(b);
      p[2] = uint8_t(g);
      p[3] = uint8_t(r);
      return;
    case 2:
      raster_store16(p, (r / 8) << 11 | (g / 8) << 6 | (b / 8) << 1 | (a > 127 ? 1 : 0));
      return;
    case 3:
      raster_store16(p, (r / 8) << 11 | (g / 4) << 5 | b >> 3);
      return;
    case 4:
      raster_store16(p, (r / 16) << 12 | (g / 16) << 8 | (b / 16) << 4 | a >> 4);
      return;
    default:
      return;
  }
}

float read_depth(const Target& t, const uint8_t* p) {
  if (!p) return 0;
  if (t.depth_format == 0) return float(raster_load16(p)) / 65535.0f;
  // Every format except 0 uses the low three bytes; a stencil value in the fourth does not enter
  // the depth.
  return float(uint32_t(p[0] | p[1] << 8 | p[2] << 16)) / 16777215.0f;
}

void write_depth(const Target& t, uint8_t* p, float z) {
  if (!p) return;
  if (t.depth_format == 0) {
    raster_store16(p, uint32_t(z * 65535.0f + 0.5f));
    return;
  }
  // In double: 16777215.5 has no float, and 1.0 would round up to 2^24.
  const uint32_t v = uint32_t(double(z) * 16777215.0 + 0.5);
  // Only three bytes are written, because in format 3 the fourth holds the stencil, which
  // stencil_op updates separately.
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}

// Codes 3 and 4 stop at 255 and 0, while 6 and 7 wrap: incrementing 255 gives 255 with code 3 and
// 0 with code 6.
uint8_t stencil_value(unsigned op, uint8_t stored, uint8_t reference) {
  switch (op) {
    case 1:
      return 0;
    case 2:
      return reference;
    case 3:
      return stored == 255 ? 255 : uint8_t(stored + 1);
    case 4:
      return stored == 0 ? 0 : uint8_t(stored - 1);
    case 5:
      return uint8_t(~stored);
    case 6:
      return uint8_t(stored + 1);
    case 7:
      return uint8_t(stored - 1);
    default:
      return stored;
  }
}

void stencil_op(uint8_t* p, unsigned op, uint8_t stored, uint8_t reference, uint8_t mask) {
  if (!p || mask == 0) return;
  const uint8_t v = stencil_value(op, stored, reference);
  // Bits outside the mask keep their stored value: with mask 0x0F, a new value of 0xFF over 0xA0
  // leaves 0xAF.
  p[3] = uint8_t((mask & v) | (stored & ~mask));
}

// Everything one call reads from the registers.
struct Setup {
  // Filled by decode, except for the box x0 to y1, which bounds sets. Samplers of units that are
  // off and the light block without lighting are not refreshed, so read them only behind their
  // flags.
  Target t;
  int x0, x1, y0, y1;
  bool depth_in_use, depth_test, early_depth, depth_write, stencil_test, z_times_w;
  unsigned depth_function;
  unsigned stencil_function, stencil_fail, stencil_zfail, stencil_pass;
  uint8_t stencil_reference, stencil_compare_mask, stencil_write_mask;
  bool alpha_test;
  unsigned alpha_function, alpha_reference;
  bool fog, fog_flip;
  float fog_color[3];
  bool color_write, blending, logic_clear;
  unsigned color_mask;
  unsigned eq_rgb, eq_alpha, src_rgb, dst_rgb, src_alpha, dst_alpha;
  float blend_constant[4];
  unsigned textures;
  bool unit2_coord1;
  bool lighting;
  int attributes;
  PicaSampler samplers[3];
  PicaTevConfig tev;
  PicaLightConfig light;
};

inline void raster_unpack_rgba8(uint32_t v, float out[4]) {
  for (int c = 0; c < 4; ++c) out[c] = float(v >> (8 * c) & 0xFF) / 255.0f;
}

// The order matters: the target comes first because the depth flags depend on its address and
// format, and the lighting flag must be known before the light registers are decoded.
void decode(Setup& s) {
  const uint32_t* r = PicaRegisterFile;
  s.t = target();
  const bool depth_enabled = (r[0x114] & 3) || (r[0x115] & 3);
  s.depth_in_use = depth_enabled && s.t.depth.base;
  // Only depth format 3 has a stencil byte, so the test is ignored with the others.
  s.stencil_test = s.depth_in_use && (r[0x105] & 1) && s.t.depth_format == 3;
  s.depth_test = s.depth_in_use && (r[0x107] & 1);
  // Depth may be tested before shading only without a stencil test, since a depth failure must
  // otherwise first pass the stencil comparison and then apply its own stencil operation.
  s.early_depth = s.depth_test && !s.stencil_test;
  s.depth_write = s.depth_in_use && (r[0x107] >> 12 & 1);
  s.depth_function = r[0x107] >> 4 & 7;
  s.z_times_w = !(r[0x06D] & 1);
  s.stencil_function = r[0x105] >> 4 & 7;
  // With the write enable off the mask becomes 0, and stencil_op then returns without touching
  // memory.
  s.stencil_write_mask = (r[0x115] & 3) ? uint8_t(r[0x105] >> 8) : 0;
  s.stencil_reference = uint8_t(r[0x105] >> 16);
  s.stencil_compare_mask = uint8_t(r[0x105] >> 24);
  s.stencil_fail = r[0x106] & 7;
  s.stencil_zfail = r[0x106] >> 4 & 7;
  s.stencil_pass = r[0x106] >> 8 & 7;
  s.alpha_test = r[0x104] & 1;
  s.alpha_function = r[0x104] >> 4 & 7;
  s.alpha_reference = r[0x104] >> 8 & 0xFF;
  s.fog = (r[0x0E0] & 7) == 5;
  s.fog_flip = r[0x0E0] >> 16 & 1;
  for (int c = 0; c < 3; ++c) s.fog_color[c] = float(r[0x0E1] >> (8 * c) & 0xFF) / 255.0f;
  s.color_write = (r[0x113] & 15) != 0;
  s.color_mask = r[0x107] >> 8 & 15;
  s.blending = r[0x100] >> 8 & 1;
  s.logic_clear = false;
  // The logic operation counts only while blending is off. Code 6 keeps the destination, expressed
  // as an empty colour mask so that all four channels are restored from it; code 0 writes zeros;
  // code 3 is the plain write that happens anyway.
  if (!s.blending) {
    const unsigned op = r[0x102] & 15;
    if (op == 6) {
      s.color_mask = 0;
    } else if (op == 0) {
      s.logic_clear = true;
    } else if (op != 3) {
      pica_note_logic_op(op);
    }
  }
  s.eq_rgb = r[0x101] & 7;
  s.eq_alpha = r[0x101] >> 8 & 7;
  s.src_rgb = r[0x101] >> 16 & 15;
  s.dst_rgb = r[0x101] >> 20 & 15;
  s.src_alpha = r[0x101] >> 24 & 15;
  s.dst_alpha = r[0x101] >> 28 & 15;
  raster_unpack_rgba8(r[0x103], s.blend_constant);
  s.textures = r[0x080] & 7;
  s.unit2_coord1 = r[0x080] >> 13 & 1;
  for (int u = 0; u < 3; ++u) {
    if (s.textures >> u & 1) pica_sw_sampler_prepare(u, &s.samplers[u]);
  }
  s.lighting = (r[0x08F] & 1) && !(r[0x1C6] & 1);
  // The interpolated floats are the colour at 0-3, texture coordinates from 4, the quaternion at
  // 11-14 and the view vector at 15-17. Without lighting the last seven are not needed.
  s.attributes = s.lighting ? 18 : 11;
  pica_sw_tev_decode(&s.tev);
  if (s.lighting) pica_sw_light_decode(&s.light);
}

// Equations 3 and 4 take the minimum or maximum of the raw values and ignore both factors.
float blend_channel(unsigned equation, float src, float dst, float sf, float df) {
  switch (equation) {
    case 1:
      return src * sf - dst * df;
    case 2:
      return dst * df - src * sf;
    case 3:
      return src < dst ? src : dst;
    case 4:
      return src > dst ? src : dst;
    default:
      return src * sf + dst * df;
  }
}

// Bounding box of the triangle clamped in float, so that any finite
// coordinate converts to an int safely; false when empty.
bool bounds(Setup& s, const PicaVertexOut* v[3]) {
  const uint32_t* r = PicaRegisterFile;
  float lo_x = 0, lo_y = 0;
  float hi_x = float(s.t.width) - 1, hi_y = float(s.t.height) - 1;
  // The scissor rectangle only narrows the box. Both of its corners are inclusive, like the limits
  // width - 1 and height - 1.
  if (r[0x065] & 3) {
    lo_x = float(r[0x066] & 0x3FF);
    lo_y = float(r[0x066] >> 16 & 0x3FF);
    hi_x = std::fmin(hi_x, float(r[0x067] & 0x3FF));
    hi_y = std::fmin(hi_y, float(r[0x067] >> 16 & 0x3FF));
  }
  const float min_x = std::fmin(std::fmin(v[0]->pos[0], v[1]->pos[0]), v[2]->pos[0]);
  const float max_x = std::fmax(std::fmax(v[0]->pos[0], v[1]->pos[0]), v[2]->pos[0]);
  const float min_y = std::fmin(std::fmin(v[0]->pos[1], v[1]->pos[1]), v[2]->pos[1]);
  const float max_y = std::fmax(std::fmax(v[0]->pos[1], v[1]->pos[1]), v[2]->pos[1]);
  const float x0 = std::fmax(std::floor(min_x), lo_x), x1 = std::fmin(std::ceil(max_x), hi_x);
  const float y0 = std::fmax(std::floor(min_y), lo_y), y1 = std::fmin(std::ceil(max_y), hi_y);
  // An empty target ends here too: a width of 0 makes the upper limit -1, below the lower limit of
  // 0.
  if (!(x0 <= x1) || !(y0 <= y1)) return false;
  s.x0 = int(x0);
  s.x1 = int(x1);
  s.y0 = int(y0);
  s.y1 = int(y1);
  return true;
}

}  // namespace

uint32_t pica_sw_pixel_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  // Rows are stored from the top while y counts from the bottom, hence the flip. Pixels lie in 8 x
  // 8 tiles of 64: with width 240 and height 400, x = 9 and y = 399 give tile 1 of the first row,
  // index 64 + 1 = 65.
  const uint32_t yy = height - 1 - y;
  return (x >> 3) * 64 + (yy & ~7u) * width + kMortonX[x & 7] + kMortonY[yy & 7];
}

// Looks the target up again on each call, which suits single reads; the triangle loop uses the
// copy in its Setup. A pixel outside the target reads as opaque black.
void pica_sw_read_color(int x, int y, float rgba[4]) {
  const Target t = target();
  read_color(t, pixel(t.color, t, uint32_t(x), uint32_t(y)), rgba);
}

float pica_sw_read_depth(int x, int y) {
  const Target t = target();
  return read_depth(t, pixel(t.depth, t, uint32_t(x), uint32_t(y)));
}

void pica_sw_stencil_op(int x, int y, unsigned op, uint8_t stored, uint8_t reference,
                        uint8_t write_mask) {
  const Target t = target();
  if (t.depth_format != 3) return;
  stencil_op(pixel(t.depth, t, uint32_t(x), uint32_t(y)), op, stored, reference, write_mask);
}

float pica_sw_blend_factor(unsigned code, int channel, const float src[4], const float dst[4],
                           const float constant[4]) {
  const int c = channel & 3;
  switch (code & 15) {
    case 0:
      return 0;
    case 2:
      return src[c];
    case 3:
      return 1 - src[c];
    case 4:
      return dst[c];
    case 5:
      return 1 - dst[c];
    case 6:
      return src[3];
    case 7:
      return 1 - src[3];
    case 8:
      return dst[3];
    case 9:
      return 1 - dst[3];
    case 10:
      return constant[c];
    case 11:
      return 1 - constant[c];
    case 12:
      return constant[3];
    case 13:
      return 1 - constant[3];
    case 14:
      // The colour channels use the smaller of source alpha and the room left in destination
      // alpha, while alpha itself uses 1.
      return c == 3 ? 1.0f : std::fmin(src[3], 1 - dst[3]);
    default:
      return 1;  // 1 and 15
  }
}

// Draws only the rows whose band number modulo slices equals slice. Calls for the same triangle
// with different slice numbers therefore touch separate rows, and all of them together cover it.
void pica_sw_rasterize(const PicaVertexOut* a, const PicaVertexOut* b, const PicaVertexOut* c,
                       int slice, int slices) {
  const float x0 = a->pos[0], y0 = a->pos[1];
  const float x1 = b->pos[0], y1 = b->pos[1];
  const float x2 = c->pos[0], y2 = c->pos[1];
  // Twice the signed area; the sign gives the winding. (0,0), (4,0), (0,4) yields 16, and swapping
  // two vertices yields -16. Zero must be rejected because the weights are divided by it.
  const float area = (y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0);
  if (area == 0 || !std::isfinite(area)) return;
  const uint32_t cull = pica_sw_target.cull;
  if ((cull == 1 && area > 0) || (cull == 2 && area < 0)) return;

  // One Setup per thread, reused between calls, so that slices drawn on different threads do not
  // share it.
  static thread_local Setup s;
  decode(s);
  const PicaVertexOut* v[3] = {a, b, c};
  uint64_t covered = 0, zfail = 0, afail = 0, written = 0;
  // Must follow decode, because the box is clamped to the target size stored there.
  if (!bounds(s, v)) return;
  if (slices < 1) slices = 1;

  // Treats the floats from color onwards as one array of up to 18, so the interpolated members of
  // the vertex must stay contiguous and in the order the f indices below expect.
  const float* attr[3] = {&a->color[0], &b->color[0], &c->color[0]};
  const float rw[3] = {a->pos[3], b->pos[3], c->pos[3]};
  const float z[3] = {a->pos[2], b->pos[2], c->pos[2]};
  const int attributes = s.attributes;

  // Units that are off and the colours of lighting that is off stay as set
  // here for every fragment.
  PicaSwFragmentInputs in{};
  for (float* t : in.texture) t[3] = 1;

  for (int y = s.y0; y <= s.y1; ++y) {
    if ((y / 8) % slices != slice) {
      // Jumps to the band's last row and lets the loop's increment enter the next band: from y =
      // 10 it goes to 15, then 16. Starting in the middle of a band works the same way.
      y = (y / 8) * 8 + 7;  // the rest of this band
      continue;
    }
    const float py = float(y) + 0.5f;
    const float e1y = y1 - py, e2y = y2 - py, e0y = y0 - py;
    for (int x = s.x0; x <= s.x1; ++x) {
      const float px = float(x) + 0.5f;
      // Each weight is an edge function over the area; the test looks at the
      // edge functions' signs before dividing. The third edge is tested by
      // its own function, not as 1 - w0 - w1: a neighbour sharing that edge
      // computes exactly its negation, so no pixel along it is missed by both.
      const float e0 = (x1 - px) * e2y - e1y * (x2 - px);
      const float e1 = e0y * (x2 - px) - (x0 - px) * e2y;
      const float e2 = (x0 - px) * e1y - e0y * (x1 - px);
      // The signs are compared according to the winding, so both orientations can be drawn. Zero
      // counts as inside, and the negated form also rejects a pixel whose edge values are NaN.
      if (area > 0 ? !(e0 >= 0 && e1 >= 0 && e2 >= 0) : !(e0 <= 0 && e1 <= 0 && e2 <= 0)) {
        continue;
      }
      const float w0 = e0 / area, w1 = e1 / area;
      const float w2 = 1 - w0 - w1;
      ++covered;

      // Undoes the perspective weighting. A quantity stored as A x pos[3] at all three vertices
      // comes back as exactly A, up to rounding, once multiplied by this.
      const float wp = 1.0f / (w0 * rw[0] + w1 * rw[1] + w2 * rw[2]);
      // The same weighted sum, taken from the third vertex: a triangle of one
      // depth gets exactly that depth at every pixel, as the GPU renderers
      // store it; w0 z0 + w1 z1 + w2 z2 can land one unit of 24 bits under.
      float depth = z[2] + w0 * (z[0] - z[2]) + w1 * (z[1] - z[2]);
      if (s.z_times_w) depth *= wp;
      depth = raster_clamp01(depth);

      uint8_t* dp = s.depth_in_use ? pixel(s.t.depth, s.t, uint32_t(x), uint32_t(y)) : nullptr;
      // Rejecting here saves the texture, lighting and combiner work. Nothing has been written
      // yet, so a fragment dropped later by the alpha test leaves the depth buffer unchanged.
      if (s.early_depth && !compare(s.depth_function, depth, read_depth(s.t, dp))) {
        ++zfail;
        continue;
      }

      float f[18];
      for (int k = 0; k < attributes; ++k) {
        f[k] = (w0 * attr[0][k] + w1 * attr[1][k] + w2 * attr[2][k]) * wp;
      }
      for (int k = 0; k < 4; ++k) in.vertex[k] = raster_clamp01(f[k]);
      if (s.textures & 1) pica_sw_sampler_sample(s.samplers[0], f[4], f[5], in.texture[0]);
      if (s.textures & 2) pica_sw_sampler_sample(s.samplers[1], f[6], f[7], in.texture[1]);
      if (s.textures & 4) {
        // Unit 2 can borrow the coordinates of unit 1, at f[6] and f[7], in place of its own at
        // f[8] and f[9].
        const int k = s.unit2_coord1 ? 6 : 8;
        pica_sw_sampler_sample(s.samplers[2], f[k], f[k + 1], in.texture[2]);
      }
      if (s.lighting) {
        // Has to come after the samplers, since a bump map is read from in.texture, and before the
        // combiners, which take the primary and secondary colours it fills in.
        pica_sw_light_run(s.light, &f[11], &f[15], in.texture, in.primary, in.secondary);
      }
      float color[4];
      pica_sw_tev_run(s.tev, in, color);

      // Alpha is compared as an 8-bit integer, the unit of the reference: 0.5 is tested as 128.
      if (s.alpha_test && !compare(s.alpha_function, unorm8(color[3]), s.alpha_reference)) {
        ++afail;
        continue;
      }

      if (s.fog) {
        // The table has 128 entries over the depth range: 0.5 gives entry 64 with fraction 0. A
        // depth of 1 gives 128, clamped to entry 127 with fraction 1, so it lands on the end of
        // the last entry.
        const float fs = (s.fog_flip ? 1 - depth : depth) * 128.0f;
        const float fi = std::fmin(std::fmax(std::floor(fs), 0.0f), 127.0f);
        const float fraction = fs - fi;
        const uint32_t e = PicaLookupTables.fog[int(fi)];
        // The low 13 bits are a signed step to the next entry, sign-extended by the pair of
        // shifts; the 11 bits above them are the base value.
        const float delta = float(int32_t(e << 19) >> 19);
        const float ff =
            raster_clamp01(float(e >> 13 & 2047) / 2047.0f + fraction * delta / 2047.0f);
        // A factor of 1 keeps the fragment's colour and 0 replaces it with the fog colour. Alpha
        // is not changed.
        for (int k = 0; k < 3; ++k) color[k] = color[k] * ff + s.fog_color[k] * (1 - ff);
      }

      if (s.stencil_test) {
        const uint8_t stored = dp ? dp[3] : 0;
        const uint8_t ref = s.stencil_reference;
        const uint8_t m = s.stencil_compare_mask;
        // The reference is the left operand: function 4 passes when the masked reference is less
        // than the masked stored value.
        if (!compare(s.stencil_function, uint32_t(ref & m), uint32_t(stored & m))) {
          stencil_op(dp, s.stencil_fail, stored, ref, s.stencil_write_mask);
          continue;
        }
        // This is the depth test that early_depth left out. Exactly one of the three stencil
        // operations runs per fragment: stencil failure, depth failure or pass.
        if (s.depth_test && !compare(s.depth_function, depth, read_depth(s.t, dp))) {
          stencil_op(dp, s.stencil_zfail, stored, ref, s.stencil_write_mask);
          ++zfail;
          continue;
        }
        stencil_op(dp, s.stencil_pass, stored, ref, s.stencil_write_mask);
      }

      if (s.color_write) {
        uint8_t* cp = pixel(s.t.color, s.t, uint32_t(x), uint32_t(y));
        float dst[4];
        // The destination is read only when blending or a partial mask will use it; otherwise dst
        // stays unset and must not be read.
        const bool need_dst = s.blending || s.color_mask != 15;
        if (need_dst) read_color(s.t, cp, dst);
        if (s.blending) {
          // Results go to a separate array because the factors of later channels still need the
          // unblended source colour, its alpha in particular.
          float out[4];
          for (int k = 0; k < 4; ++k) {
            const bool alpha = k == 3;
            const float sf = pica_sw_blend_factor(alpha ? s.src_alpha : s.src_rgb, k, color, dst,
                                                  s.blend_constant);
            const float df = pica_sw_blend_factor(alpha ? s.dst_alpha : s.dst_rgb, k, color, dst,
                                                  s.blend_constant);
            out[k] = raster_clamp01(
                blend_channel(alpha ? s.eq_alpha : s.eq_rgb, color[k], dst[k], sf, df));
          }
          memcpy(color, out, sizeof color);
        } else if (s.logic_clear) {
          color[0] = color[1] = color[2] = color[3] = 0;
        }
        if (s.color_mask != 15) {
          for (int k = 0; k < 4; ++k) {
            // Masked channels take back what was read from the buffer, after blending, so the
            // pixel can be written whole.
            if (!(s.color_mask >> k & 1)) color[k] = dst[k];
          }
        }
        write_color(s.t, cp, color);
        ++written;
      }
      // Depth is written last, when no test can drop the fragment any more, and independently of
      // whether colour writes are on.
      if (s.depth_write) write_depth(s.t, dp, depth);
    }
  }
  PicaSwStats& st = pica_sw_stats;
  // Counts are gathered in locals and added once per call, which keeps atomic operations out of
  // the pixel loop. Relaxed order is enough because these totals guard no other data.
  if (covered) st.px_covered.fetch_add(covered, std::memory_order_relaxed);
  if (zfail) st.zfail.fetch_add(zfail, std::memory_order_relaxed);
  if (afail) st.afail.fetch_add(afail, std::memory_order_relaxed);
  if (written) st.written.fetch_add(written, std::memory_order_relaxed);
}
