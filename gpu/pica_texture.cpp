// PICA texel formats: one texel at a time for the software sampler, whole
// textures tile by tile for the renderers' uploads. Both paths decode through
// the same per-format functions, so they agree texel for texel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

PicaDecodeJob pica_decode_job;

namespace {

constexpr uint32_t kMagenta = 0xFFFF00FFu;
constexpr uint32_t kTexturePoolMin = 0x4000;  // texels; smaller ones stay on the caller

constexpr int kBits[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};

struct Tables {
  uint8_t expand5[32];
  uint8_t expand6[64];
  uint8_t morton_x[64];  // texel i of a tile: x from bits 0, 2, 4
  uint8_t morton_y[64];  // and y from bits 1, 3, 5
};

constexpr Tables make_tables() {
  Tables t{};
  for (int v = 0; v < 32; ++v) t.expand5[v] = uint8_t(v * 255 / 31);
  for (int v = 0; v < 64; ++v) t.expand6[v] = uint8_t(v * 255 / 63);
  for (int i = 0; i < 64; ++i) {
    t.morton_x[i] = uint8_t((i & 1) | (i >> 1 & 2) | (i >> 2 & 4));
    t.morton_y[i] = uint8_t((i >> 1 & 1) | (i >> 2 & 2) | (i >> 3 & 4));
  }
  return t;
}
constexpr Tables kTables = make_tables();

constexpr uint8_t kMortonX8[8] = {0, 1, 4, 5, 16, 17, 20, 21};
constexpr uint8_t kMortonY8[8] = {0, 2, 8, 10, 32, 34, 40, 42};

constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}

inline uint32_t texel_load16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// One texel of formats 0-11 from its bytes; `high` picks the high nibble of
// the 4-bit formats.
template <int F>
inline uint32_t texel(const uint8_t* p, unsigned high) {
  const uint8_t* e5 = kTables.expand5;
  if constexpr (F == 0) {
    return __builtin_bswap32(load32(p));  // stored A, B, G, R
  } else if constexpr (F == 1) {
    return rgba(p[2], p[1], p[0], 255);
  } else if constexpr (F == 2) {
    uint32_t v = texel_load16(p);
    return rgba(e5[v >> 11], e5[v >> 6 & 31], e5[v >> 1 & 31], (v & 1) * 255);
  } else if constexpr (F == 3) {
    uint32_t v = texel_load16(p);
    return rgba(e5[v >> 11], kTables.expand6[v >> 5 & 63], e5[v & 31], 255);
  } else if constexpr (F == 4) {
    uint32_t v = texel_load16(p);
    return rgba((v >> 12) * 17, (v >> 8 & 15) * 17, (v >> 4 & 15) * 17, (v & 15) * 17);
  } else if constexpr (F == 5) {
    return rgba(p[1], p[1], p[1], p[0]);
  } else if constexpr (F == 6) {
    return rgba(p[1], p[0], 0, 255);
  } else if constexpr (F == 7) {
    return rgba(p[0], p[0], p[0], 255);
  } else if constexpr (F == 8) {
    return rgba(0, 0, 0, p[0]);
  } else if constexpr (F == 9) {
    uint32_t i = (p[0] >> 4) * 17;
    return rgba(i, i, i, (p[0] & 15) * 17);
  } else if constexpr (F == 10) {
    uint32_t i = (high ? p[0] >> 4 : p[0] & 15) * 17;
    return rgba(i, i, i, 255);
  } else {
    static_assert(F == 11);
    return rgba(0, 0, 0, (high ? p[0] >> 4 : p[0] & 15) * 17);
  }
}

// --- ETC1 ------------------------------------------------------------------

constexpr int kEtcModifiers[8][2] = {{2, 8},   {5, 17},  {9, 29},   {13, 42},
                                     {18, 60}, {24, 80}, {33, 106}, {47, 183}};

// 5 to 8 bits as (v << 3) | ((v >> 2) & 7). A differential sum can leave
// 0-31 (-4 to 34); the same formula carries on past both ends, written
// without shifting a negative number, and only the final channel is clamped.
constexpr int etc_expand5(int v) { return v * 8 + (((v + 32) >> 2) & 7); }

struct EtcBlock {
  uint32_t index;     // selector bits: low bit m, high bit m + 16
  uint64_t alpha;     // ETC1A4: 4 bits per texel m
  int base[2][3];     // per sub-block, may lie outside 0-255
  const int* mod[2];  // per sub-block: the table row (small, large)
  bool flip, has_alpha;
};

inline EtcBlock etc_block(const uint8_t* p, bool with_alpha) {
  EtcBlock b;
  b.has_alpha = with_alpha;
  b.alpha = with_alpha ? load64(p) : 0;
  if (with_alpha) p += 8;
  b.index = load32(p);
  uint32_t c = load32(p + 4);
  b.flip = c & 1;
  b.mod[0] = kEtcModifiers[c >> 5 & 7];
  b.mod[1] = kEtcModifiers[c >> 2 & 7];
  for (int ch = 0; ch < 3; ++ch) {
    int shift = 24 - 8 * ch;  // red, green, blue fields from the top down
    if (c & 2) {
      int v = int(c >> (shift + 3) & 31);
      int d = int(c >> shift & 7);
      if (d >= 4) d -= 8;
      b.base[0][ch] = etc_expand5(v);
      b.base[1][ch] = etc_expand5(v + d);
    } else {
      b.base[0][ch] = int(c >> (shift + 4) & 15) * 17;
      b.base[1][ch] = int(c >> shift & 15) * 17;
    }
  }
  return b;
}

inline int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Texel (x, y) of a block, 0-3 each, y in stored rows.
inline uint32_t etc_texel(const EtcBlock& b, int x, int y) {
  int sub = b.flip ? y >= 2 : x >= 2;
  int m = x * 4 + y;
  unsigned sel = (b.index >> m & 1) | (b.index >> (m + 15) & 2);
  int mod = b.mod[sub][sel & 1];
  if (sel & 2) mod = -mod;
  uint32_t a = b.has_alpha ? uint32_t(b.alpha >> (4 * m) & 15) * 17 : 255;
  return rgba(clamp255(b.base[sub][0] + mod), clamp255(b.base[sub][1] + mod),
              clamp255(b.base[sub][2] + mod), a);
}

// --- Guest reads -------------------------------------------------------------

// The n bytes at address + offset; where they pass the top of the guest
// space, a copy in scratch with zeros for the missing bytes.
inline const uint8_t* texel_bytes(uint32_t address, uint64_t offset, unsigned n, uint8_t* scratch) {
  uint64_t start = address + offset;
  if (start + n <= NATIVE_GUEST_SPACE) return guest_ptr(uint32_t(start));
  memset(scratch, 0, n);
  if (start < NATIVE_GUEST_SPACE) {
    memcpy(scratch, guest_ptr(uint32_t(start)), size_t(NATIVE_GUEST_SPACE - start));
  }
  return scratch;
}

template <int F>
uint32_t read_texel(uint32_t address, uint64_t index) {
  uint8_t scratch[4];
  const uint8_t* p =
      texel_bytes(address, index * kBits[F] / 8, kBits[F] < 8 ? 1 : kBits[F] / 8, scratch);
  return texel<F>(p, unsigned(index & 1));
}

uint32_t read_etc_texel(uint32_t address, bool with_alpha, uint32_t width, uint32_t x, uint32_t y) {
  uint64_t tile = uint64_t(y / 8) * (width / 8) + x / 8;
  unsigned block = (y / 4 % 2) * 2 + x / 4 % 2;
  unsigned size = with_alpha ? 16 : 8;
  uint8_t scratch[16];
  const uint8_t* p = texel_bytes(address, (tile * 4 + block) * size, size, scratch);
  return etc_texel(etc_block(p, with_alpha), int(x % 4), int(y % 4));
}

// --- Tile rows ---------------------------------------------------------------

// Output rows of tile row t, top-down: stored row 8t + y is picture row h - 1 - 8t - y.
inline void tile_row_outputs(uint32_t* out, int width, int height, int t, uint32_t* rows[8]) {
  for (int y = 0; y < 8; ++y) rows[y] = out + size_t(height - 1 - (8 * t + y)) * size_t(width);
}

template <int F>
void decode_rows(const uint8_t* src, int width, int height, uint32_t* out, int first, int step) {
  constexpr size_t kTileBytes = 64 * kBits[F] / 8;
  const int tiles = width / 8;
  for (int t = first; t < height / 8; t += step) {
    uint32_t* rows[8];
    tile_row_outputs(out, width, height, t, rows);
    const uint8_t* p = src + size_t(t) * size_t(tiles) * kTileBytes;
    for (int tile = 0; tile < tiles; ++tile, p += kTileBytes) {
      const int x0 = tile * 8;
#pragma GCC unroll 64
      for (int i = 0; i < 64; ++i) {
        rows[kTables.morton_y[i]][x0 + kTables.morton_x[i]] =
            texel<F>(p + i * kBits[F] / 8, unsigned(i & 1));
      }
    }
  }
}

template <bool kAlpha>
void decode_etc_rows(const uint8_t* src, int width, int height, uint32_t* out, int first,
                     int step) {
  constexpr size_t kBlockBytes = kAlpha ? 16 : 8;
  const int tiles = width / 8;
  for (int t = first; t < height / 8; t += step) {
    uint32_t* rows[8];
    tile_row_outputs(out, width, height, t, rows);
    const uint8_t* p = src + size_t(t) * size_t(tiles) * 4 * kBlockBytes;
    for (int tile = 0; tile < tiles; ++tile) {
      for (int b = 0; b < 4; ++b, p += kBlockBytes) {
        const EtcBlock block = etc_block(p, kAlpha);
        const int bx = tile * 8 + (b & 1) * 4, by = (b >> 1) * 4;
        for (int y = 0; y < 4; ++y) {
          uint32_t* row = rows[by + y] + bx;
          for (int x = 0; x < 4; ++x) row[x] = etc_texel(block, x, y);
        }
      }
    }
  }
}

using RowDecoder = void (*)(const uint8_t*, int, int, uint32_t*, int, int);
constexpr RowDecoder kRowDecoders[14] = {
    decode_rows<0>,  decode_rows<1>,  decode_rows<2>,         decode_rows<3>,        decode_rows<4>,
    decode_rows<5>,  decode_rows<6>,  decode_rows<7>,         decode_rows<8>,        decode_rows<9>,
    decode_rows<10>, decode_rows<11>, decode_etc_rows<false>, decode_etc_rows<true>,
};

}  // namespace

uint32_t pica_decode_texel(uint32_t address, int format, int width, int x, int y) {
  const uint32_t w = uint32_t(width), ux = uint32_t(x), uy = uint32_t(y);
  if (format == 12 || format == 13) return read_etc_texel(address, format == 13, w, ux, uy);
  const uint64_t index =
      uint64_t(ux / 8) * 64 + uint64_t(uy & ~7u) * w + kMortonX8[ux % 8] + kMortonY8[uy % 8];
  switch (format) {
    case 0:
      return read_texel<0>(address, index);
    case 1:
      return read_texel<1>(address, index);
    case 2:
      return read_texel<2>(address, index);
    case 3:
      return read_texel<3>(address, index);
    case 4:
      return read_texel<4>(address, index);
    case 5:
      return read_texel<5>(address, index);
    case 6:
      return read_texel<6>(address, index);
    case 7:
      return read_texel<7>(address, index);
    case 8:
      return read_texel<8>(address, index);
    case 9:
      return read_texel<9>(address, index);
    case 10:
      return read_texel<10>(address, index);
    case 11:
      return read_texel<11>(address, index);
    default:
      return kMagenta;
  }
}

void pica_decode_texture_tiles(const uint8_t* source, int format, int width, int height,
                               uint32_t* out, int first_row, int row_step) {
  if (format < 0 || format > 13 || row_step < 1) return;
  kRowDecoders[format](source, width, height, out, first_row, row_step);
}

void pica_decode_texture_job(int worker, int workers) {
  const PicaDecodeJob& j = pica_decode_job;
  pica_decode_texture_tiles(j.source, j.format, j.width, j.height, j.out, worker, workers);
}

void pica_decode_texture(uint32_t address, int format, int width, int height, uint32_t* out) {
  if (width <= 0 || height <= 0) return;
  const bool tiled = width % 8 == 0 && height % 8 == 0 && format >= 0 && format <= 13;
  if (!tiled) {
    for (int r = 0; r < height; ++r) {
      uint32_t* row = out + size_t(r) * size_t(width);
      for (int x = 0; x < width; ++x)
        row[x] = pica_decode_texel(address, format, width, x, height - 1 - r);
    }
    return;
  }
  const uint64_t bytes = uint64_t(width) * uint64_t(height) * kBits[format] / 8;
  const uint8_t* source = guest_ptr(address);
  std::vector<uint8_t> copy;
  if (!guest_range_ok(address, bytes)) {
    // A texture that runs off the top of the guest space reads zeros there.
    copy.assign(bytes, 0);
    memcpy(copy.data(), source, size_t(NATIVE_GUEST_SPACE - address));
    source = copy.data();
  }
  if (uint64_t(width) * uint64_t(height) < kTexturePoolMin) {
    pica_decode_texture_tiles(source, format, width, height, out, 0, 1);
    return;
  }
  pica_decode_job = PicaDecodeJob{source, format, width, height, out};
  pica_pool_run(pica_decode_texture_job);
}

// --- Sampling ----------------------------------------------------------------

namespace {

struct UnitRegs {
  uint16_t border, dims, params, address, format;
};
constexpr UnitRegs kUnits[3] = {
    {0x081, 0x082, 0x083, 0x085, 0x08E},
    {0x091, 0x092, 0x093, 0x095, 0x096},
    {0x099, 0x09A, 0x09B, 0x09D, 0x09E},
};

using Sampled = PicaSampler;

// A coordinate as a texel number; huge or NaN products must not overflow the
// conversion, and any value past +-2^24 wraps and clamps like the edge.
inline int texel_number(float f) {
  if (std::isnan(f)) return 0;
  f = std::clamp(f, -16777216.0f, 16777216.0f);
  return int(std::floor(f));
}

// The weight of texel x0 + 1, kept in [0, 1] (0 for NaN) where the texel
// number was clamped.
inline float fraction(float c, int x0) {
  float f = c - float(x0);
  return f >= 0 && f <= 1 ? f : f > 1 ? 1.0f : 0.0f;
}

// c wrapped into [0, n); -1 where the border colour stands.
inline int wrap(int c, int n, unsigned mode) {
  switch (mode) {
    case 0:
      return std::clamp(c, 0, n - 1);
    case 1:
      return c < 0 || c >= n ? -1 : c;
    case 3: {
      const int period = 2 * n;
      const int k =
          (period & (period - 1)) == 0 ? c & (period - 1) : ((c % period) + period) % period;
      return k >= n ? 2 * n - 1 - k : k;
    }
    default:
      // Texture sides are powers of two in practice: no division then.
      if ((n & (n - 1)) == 0) return c & (n - 1);
      return ((c % n) + n) % n;
  }
}

inline uint32_t fetch(const Sampled& s, int x, int y) {
  x = wrap(x, s.width, s.wrap_s);
  y = wrap(y, s.height, s.wrap_t);
  if (x < 0 || y < 0) return s.border;
  return pica_decode_texel(s.address, s.format, s.width, x, s.height - 1 - y);
}

inline void add_weighted(float out[4], uint32_t texel, float weight) {
  for (int c = 0; c < 4; ++c) out[c] += float(texel >> (8 * c) & 0xFF) * weight;
}

}  // namespace

void pica_sw_sampler_prepare(int unit, PicaSampler* sampler) {
  Sampled tex{};
  if (unit >= 0 && unit < 3) {
    const UnitRegs& r = kUnits[unit];
    const uint32_t* regs = PicaRegisterFile;
    tex.address = pica_guest_address(uint64_t(regs[r.address]) * 8);
    tex.border = regs[r.border];
    tex.width = int(regs[r.dims] >> 16 & 0x7FF);
    tex.height = int(regs[r.dims] & 0x7FF);
    tex.format = int(regs[r.format] & 15);
    tex.wrap_s = regs[r.params] >> 12 & 7;
    tex.wrap_t = regs[r.params] >> 8 & 7;
    tex.linear = int(regs[r.params] >> 1 & 1);
  }
  tex.usable = tex.address && tex.width && tex.height && tex.format <= 13;
  *sampler = tex;
}

void pica_sw_sampler_sample(const PicaSampler& tex, float s, float t, float rgba_out[4]) {
  if (!tex.usable) {
    for (int c = 0; c < 4; ++c) rgba_out[c] = 1.0f;
    return;
  }
  float sum[4] = {};
  if (!tex.linear) {
    add_weighted(
        sum, fetch(tex, texel_number(s * float(tex.width)), texel_number(t * float(tex.height))),
        1.0f);
  } else {
    const float u = s * float(tex.width) - 0.5f, v = t * float(tex.height) - 0.5f;
    const int x0 = texel_number(u), y0 = texel_number(v);
    const float fx = fraction(u, x0), fy = fraction(v, y0);
    add_weighted(sum, fetch(tex, x0, y0), (1 - fx) * (1 - fy));
    add_weighted(sum, fetch(tex, x0 + 1, y0), fx * (1 - fy));
    add_weighted(sum, fetch(tex, x0, y0 + 1), (1 - fx) * fy);
    add_weighted(sum, fetch(tex, x0 + 1, y0 + 1), fx * fy);
  }
  for (int c = 0; c < 4; ++c) rgba_out[c] = sum[c] / 255.0f;
}

void pica_sw_sample_texture(int unit, float s, float t, float rgba_out[4]) {
  PicaSampler sampler;
  pica_sw_sampler_prepare(unit, &sampler);
  pica_sw_sampler_sample(sampler, s, t, rgba_out);
}
