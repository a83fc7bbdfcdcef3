// Guest texture formats, de-tiling, the ETC1 block decoder and the legacy
// texture hash. Packs made elsewhere carry these hashes in their file names,
// so the tiling, the conversions and the row order must match exactly.
#include <cstring>
#include <vector>

#include "mods/texture_pack_internal.h"

namespace {

constexpr uint8_t kBits[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
constexpr uint8_t kPlainBytes[14] = {4, 3, 2, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr uint8_t kMortonX[8] = {0, 1, 4, 5, 16, 17, 20, 21};
constexpr uint8_t kMortonY[8] = {0, 2, 8, 10, 32, 34, 40, 42};
constexpr int kEtc1Modifiers[8][2] = {{2, 8},   {5, 17},  {9, 29},  {13, 42},
                                      {18, 60}, {24, 80}, {33, 106}, {47, 183}};

inline uint8_t Clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// A 5-bit colour widened to 8 bits. Differential sums can leave 0-31; they
// go through the same formula (its right shift on the low 8 bits) rather
// than being rejected.
inline int Widen5(int v) {
  uint32_t u = uint32_t(v);
  return int(((u << 3) | ((u & 0xFF) >> 2)) & 0xFF);
}

inline uint64_t Bits(uint64_t w, int hi, int lo) { return (w >> lo) & ((1ull << (hi - lo + 1)) - 1); }

// The two sub-block colours and modifier pairs of one ETC1 colour word.
struct Etc1Block {
  uint64_t word;
  bool flip;
  int colour[2][3];
  const int* modifiers[2];

  explicit Etc1Block(uint64_t w) : word(w) {
    flip = Bits(w, 32, 32) != 0;
    modifiers[0] = kEtc1Modifiers[Bits(w, 39, 37)];
    modifiers[1] = kEtc1Modifiers[Bits(w, 36, 34)];
    if (Bits(w, 33, 33) == 0) {
      for (int ch = 0; ch < 3; ++ch) {
        int hi = 63 - ch * 8;
        colour[0][ch] = int(Bits(w, hi, hi - 3)) * 17;
        colour[1][ch] = int(Bits(w, hi - 4, hi - 7)) * 17;
      }
    } else {
      for (int ch = 0; ch < 3; ++ch) {
        int hi = 63 - ch * 8;
        int base = int(Bits(w, hi, hi - 4));
        int delta = int(Bits(w, hi - 5, hi - 7));
        if (delta >= 4) delta -= 8;
        colour[0][ch] = Widen5(base);
        colour[1][ch] = Widen5(base + delta);
      }
    }
  }

  void Texel(int x, int y, uint8_t rgb[3]) const {
    int sub = (flip ? y >= 2 : x >= 2) ? 1 : 0;
    int bit = 4 * x + y;
    int pick = int((word >> bit) & 1);
    int negative = int((word >> (16 + bit)) & 1);
    int m = modifiers[sub][pick];
    if (negative) m = -m;
    for (int ch = 0; ch < 3; ++ch) rgb[ch] = Clamp255(colour[sub][ch] + m);
  }
};

inline uint64_t BlockLoad64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

inline void Put4(uint8_t* o, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  o[0] = r;
  o[1] = g;
  o[2] = b;
  o[3] = a;
}

inline uint8_t Widen6(uint32_t v) { return uint8_t((v << 2) | (v >> 4)); }

// One texel of formats 0-9 from its guest bytes. rgba selects the dump's
// RGBA8 form for formats 0-4; otherwise they keep their guest bytes.
inline void ConvertTexel(uint32_t format, const uint8_t* b, bool rgba, uint8_t* o) {
  if (format <= 4 && !rgba) {
    memcpy(o, b, kPlainBytes[format]);
    return;
  }
  uint32_t v = 0;  // the value of a 16-bit texel; 8-bit texels have no second byte
  if (format >= 2 && format <= 4) v = b[0] | uint32_t(b[1]) << 8;
  switch (format) {
    case 0:
      Put4(o, b[3], b[2], b[1], b[0]);
      break;
    case 1:
      Put4(o, b[2], b[1], b[0], 255);
      break;
    case 2:
      Put4(o, uint8_t(Widen5((v >> 11) & 31)), uint8_t(Widen5((v >> 6) & 31)),
           uint8_t(Widen5((v >> 1) & 31)), (v & 1) ? 255 : 0);
      break;
    case 3:
      Put4(o, uint8_t(Widen5((v >> 11) & 31)), Widen6((v >> 5) & 63), uint8_t(Widen5(v & 31)),
           255);
      break;
    case 4:
      Put4(o, uint8_t(((v >> 12) & 15) * 17), uint8_t(((v >> 8) & 15) * 17),
           uint8_t(((v >> 4) & 15) * 17), uint8_t((v & 15) * 17));
      break;
    case 5:
      Put4(o, b[1], b[1], b[1], b[0]);
      break;
    case 6:
      Put4(o, b[1], b[0], 0, 255);
      break;
    case 7:
      Put4(o, b[0], b[0], b[0], 255);
      break;
    case 8:
      Put4(o, 0, 0, 0, b[0]);
      break;
    default: {  // 9, IA4
      uint8_t i = uint8_t((b[0] >> 4) * 17);
      Put4(o, i, i, i, uint8_t((b[0] & 15) * 17));
      break;
    }
  }
}

// One 8x8 tile into 64 texels, row r and column c at index r * 8 + c, each
// `bytes` wide.
void DecodeTile(const uint8_t* tile, uint32_t format, bool rgba, uint32_t bytes, uint8_t* out) {
  if (format <= 9) {
    uint32_t step = kBits[format] / 8;
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        ConvertTexel(format, tile + (kMortonX[c] + kMortonY[r]) * step, rgba,
                     out + (r * 8 + c) * bytes);
      }
    }
    return;
  }
  if (format <= 11) {
    for (int r = 0; r < 8; ++r) {
      for (int c = 0; c < 8; ++c) {
        int i = kMortonX[c] + kMortonY[r];
        uint8_t n = (i & 1) ? tile[i >> 1] >> 4 : tile[i >> 1] & 15;
        uint8_t v = uint8_t(n * 17);
        uint8_t* o = out + (r * 8 + c) * 4;
        if (format == 10) Put4(o, v, v, v, 255);
        else Put4(o, 0, 0, 0, v);
      }
    }
    return;
  }
  // ETC1 and ETC1A4: four 4x4 blocks, each decoded once.
  uint32_t block_bytes = format == 12 ? 8 : 16;
  for (int blk = 0; blk < 4; ++blk) {
    const uint8_t* p = tile + blk * block_bytes;
    uint64_t alpha = format == 13 ? BlockLoad64(p) : ~0ull;
    Etc1Block block(BlockLoad64(format == 13 ? p + 8 : p));
    int c0 = (blk & 1) * 4, r0 = (blk >> 1) * 4;
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        uint8_t* o = out + ((r0 + y) * 8 + c0 + x) * 4;
        block.Texel(x, y, o);
        o[3] = uint8_t(((alpha >> (4 * (4 * x + y))) & 15) * 17);
      }
    }
  }
}

}  // namespace

uint32_t TextureFormatBits(uint32_t format) { return format <= 13 ? kBits[format] : 0; }

uint32_t TexturePlainBytes(uint32_t format) { return format <= 13 ? kPlainBytes[format] : 0; }

uint64_t TextureGuestBytes(uint32_t width, uint32_t height, uint32_t format) {
  return uint64_t(width) * height * TextureFormatBits(format) / 8;
}

void DecodeEtc1Block(uint64_t word, int x, int y, uint8_t rgb[3]) {
  Etc1Block(word).Texel(x & 3, y & 3, rgb);
}

void DetileTexture(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format,
                   bool rgba, bool reverse_rows, uint8_t* picture) {
  uint32_t bytes = rgba ? 4 : kPlainBytes[format];
  if (width < 8 || height < 8) return;
  uint32_t tiles_x = width / 8, tiles_y = height / 8;
  uint32_t tile_bytes = kBits[format] * 8;
  uint8_t tile[64 * 4];
  for (uint32_t ty = 0; ty < tiles_y; ++ty) {
    for (uint32_t tx = 0; tx < tiles_x; ++tx) {
      DecodeTile(data + (uint64_t(ty) * tiles_x + tx) * tile_bytes, format, rgba, bytes, tile);
      for (uint32_t r = 0; r < 8; ++r) {
        uint32_t y = 8 * ty + r;
        if (reverse_rows) y = height - 1 - y;
        memcpy(picture + (uint64_t(y) * width + 8 * tx) * bytes, tile + r * 8 * bytes, 8 * bytes);
      }
    }
  }
}

uint64_t TextureLegacyHash(const uint8_t* data, uint32_t width, uint32_t height,
                           uint32_t format) {
  if (format > 13) return 0;
  std::vector<uint8_t> picture(size_t(width) * height * kPlainBytes[format]);
  DetileTexture(data, width, height, format, false, true, picture.data());
  return CityHash64(picture.data(), picture.size());
}
