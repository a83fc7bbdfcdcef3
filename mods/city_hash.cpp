// CityHash64, version 1.1: the hash that texture-pack file names carry.
// Packs made elsewhere name their files with it, so every step must match
// that version bit for bit (1.0.x gives other values).
#include <cstring>

#include "mods/mods.h"

namespace {

// These values are part of the hash's definition; changing one changes the results.
constexpr uint64_t kK0 = 0xc3a5c85c97cb3127ull;
constexpr uint64_t kK1 = 0xb492b66fbe98f273ull;
constexpr uint64_t kK2 = 0x9ae16a3b2f90404full;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ull;

// Goes through memcpy because the hash reads at offsets that need not be aligned.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;  // the host is little-endian, as the hash expects
}

// Widened to 64 bits so that the shift by 3 in Short loses no high bits.
inline uint64_t Load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// A shift by 64 is undefined, hence the separate case for 0.
inline uint64_t Rot(uint64_t v, int s) { return s == 0 ? v : (v >> s) | (v << (64 - s)); }

// Folds the top 17 bits into the lowest 17, which multiplication alone does not reach.
inline uint64_t Mix47(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t Pair(uint64_t u, uint64_t v, uint64_t mul) {
  uint64_t a = Mix47((u ^ v) * mul);
  uint64_t b = Mix47((v ^ a) * mul);
  return b * mul;
}

inline uint64_t Pair(uint64_t u, uint64_t v) { return Pair(u, v, kMul); }

// Takes 0 to 16 bytes. The loads from the front and the back overlap to cover odd lengths: for n =
// 10 they read bytes 0-7 and 2-9.
uint64_t Short(const uint8_t* s, size_t n) {
  if (n >= 8) {
    uint64_t mul = kK2 + n * 2;
    uint64_t a = Load64(s) + kK2;
    uint64_t b = Load64(s + n - 8);
    uint64_t c = Rot(b, 37) * mul + a;
    uint64_t d = (Rot(a, 25) + b) * mul;
    return Pair(c, d, mul);
  }
  if (n >= 4) {
    uint64_t mul = kK2 + n * 2;
    uint64_t a = Load32(s);
    return Pair(n + (a << 3), Load32(s + n - 4), mul);
  }
  if (n > 0) {
    // First, middle and last byte: for n = 3 these are s[0], s[1] and s[2], for n = 1 all three
    // are s[0].
    uint32_t y = uint32_t(s[0]) + (uint32_t(s[n >> 1]) << 8);
    uint32_t z = uint32_t(n) + (uint32_t(s[n - 1]) << 2);
    return Mix47(y * kK2 ^ z * kK0) * kK2;
  }
  return kK2;
}

uint64_t Medium(const uint8_t* s, size_t n) {  // 17 to 32 bytes
  uint64_t mul = kK2 + n * 2;
  uint64_t a = Load64(s) * kK1;
  uint64_t b = Load64(s + 8);
  // Counted from the end, so for n = 20 the four loads start at 0, 8, 12 and 4.
  uint64_t c = Load64(s + n - 8) * mul;
  uint64_t d = Load64(s + n - 16) * kK2;
  return Pair(Rot(a + b, 43) + Rot(c, 30) + d, a + Rot(b + kK2, 18) + c, mul);
}

uint64_t Long(const uint8_t* s, size_t n) {  // 33 to 64 bytes
  uint64_t mul = kK2 + n * 2;
  uint64_t a = Load64(s) * kK2;
  uint64_t b = Load64(s + 8);
  uint64_t c = Load64(s + n - 24);
  uint64_t d = Load64(s + n - 32);
  uint64_t e = Load64(s + 16) * kK2;
  uint64_t f = Load64(s + 24) * 9;
  uint64_t g = Load64(s + n - 8);
  uint64_t h = Load64(s + n - 16) * mul;
  uint64_t u = Rot(a + g, 43) + (Rot(b, 30) + c) * 9;
  uint64_t v = ((a + g) ^ d) + f + 1;
  // The byte swap brings the well-mixed high bytes of the product down to the low end.
  uint64_t w = __builtin_bswap64((u + v) * mul) + h;
  uint64_t x = Rot(e + f, 42) + c;
  uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
  uint64_t z = e + f + c;
  a = __builtin_bswap64((x + z) * mul + y) + b;
  b = Mix47((z + a) * mul + d + h) * mul;
  return b + x;
}

struct Lane {
  uint64_t first, second;
};

// Mixes 32 bytes into two seeds.
inline Lane Mix32(const uint8_t* s, uint64_t a, uint64_t b) {
  uint64_t w = Load64(s), x = Load64(s + 8), y = Load64(s + 16), z = Load64(s + 24);
  a += w;
  b = Rot(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += Rot(a, 44);
  return {a + z, b + c};
}

}  // namespace

// For size 0 the result is kK2 and data is not read.
uint64_t CityHash64(const void* data, size_t size) {
  const uint8_t* s = static_cast<const uint8_t*>(data);
  size_t n = size;
  if (n <= 16) return Short(s, n);
  if (n <= 32) return Medium(s, n);
  if (n <= 64) return Long(s, n);

  // Longer input: the last 64 bytes seed the state, then whole 64-byte
  // chunks from the start; the last chunk overlaps the seed bytes.
  uint64_t x = Load64(s + n - 40);
  uint64_t y = Load64(s + n - 16) + Load64(s + n - 56);
  uint64_t z = Pair(Load64(s + n - 48) + n, Load64(s + n - 24));
  Lane v = Mix32(s + n - 64, n, z);
  Lane w = Mix32(s + n - 32, y + kK1, x);
  x = x * kK1 + Load64(s);

  // Rounds down to whole chunks, from n - 1 so that an exact multiple leaves its last 64 bytes to
  // the seeds: 128 gives one chunk, 129 gives two. It is at least 64 here, as the do loop
  // requires.
  size_t left = (n - 1) & ~size_t(63);
  do {
    // The order of these steps is part of the hash: later lines use values already changed above,
    // and w is still the old one when v is replaced.
    x = Rot(x + y + v.first + Load64(s + 8), 37) * kK1;
    y = Rot(y + v.second + Load64(s + 48), 42) * kK1;
    x ^= w.second;
    y += v.first + Load64(s + 40);
    z = Rot(z + w.first, 33) * kK1;
    v = Mix32(s, v.second * kK1, x + w.first);
    w = Mix32(s + 32, z + w.second, y + Load64(s + 16));
    uint64_t t = z;
    z = x;
    x = t;
    s += 64;
    left -= 64;
  } while (left != 0);
  return Pair(Pair(v.first, w.first) + Mix47(y) * kK1 + z, Pair(v.second, w.second) + x);
}
