// SHA-256 (FIPS 180-4) of a buffer or a file: the native module's code check,
// the NCCH ExHeader check and the launcher's download checks.
#include <cpuid.h>
#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/dump_internal.h"
#include "runtime/runtime.h"

namespace {

// Computes SHA-256 digests of memory or of a file's contents. Data goes through init, any number
// of updates and then final; update cuts the input into 64-byte blocks and passes them to
// sha256_blocks, which runs either the portable rounds or the x86 SHA instructions. Both work on
// the same eight state words and round constants, so they are interchangeable between calls. The
// buffer and file functions wrap that sequence.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: 0 would shift by 32, which is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Bytes 61 62 63 80 give 0x61626380. The casts come before the shifts so that a high byte never
// shifts into the sign bit of an int.
inline uint32_t load_be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

void sha256_transform(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  // Each further word needs only earlier ones: w[16] comes from w[0], w[1], w[9] and w[14]. The
  // sums wrap modulo 2^32, as the algorithm requires.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // Eight rounds per pass with the roles of the words rotated instead of the
  // words moved.
#define QM_SHA_ROUND(a, b, c, d, e, f, g, h, i)                                                \
  do {                                                                                         \
    uint32_t t1 =                                                                              \
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kRound[i] + w[i]; \
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));        \
    d += t1;                                                                                   \
    h = t1 + t2;                                                                               \
  } while (0)
  // A round changes only the words passed as d and h, so the next call names the old h as its a.
  // After eight rounds the names are back where they started and the body can repeat.
  for (int i = 0; i < 64; i += 8) {
    QM_SHA_ROUND(a, b, c, d, e, f, g, h, i);
    QM_SHA_ROUND(h, a, b, c, d, e, f, g, i + 1);
    QM_SHA_ROUND(g, h, a, b, c, d, e, f, i + 2);
    QM_SHA_ROUND(f, g, h, a, b, c, d, e, i + 3);
    QM_SHA_ROUND(e, f, g, h, a, b, c, d, i + 4);
    QM_SHA_ROUND(d, e, f, g, h, a, b, c, i + 5);
    QM_SHA_ROUND(c, d, e, f, g, h, a, b, i + 6);
    QM_SHA_ROUND(b, c, d, e, f, g, h, a, i + 7);
  }
#undef QM_SHA_ROUND
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

namespace {

void blocks_portable(uint32_t state[8], const uint8_t* p, size_t n) {
  for (; n; --n, p += 64) sha256_transform(state, p);
}

// The SHA extensions of x86 (two rounds per instruction); state kept as
// ABEF/CDGH pairs as the instructions want them.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_sha_ni(uint32_t state[8], const uint8_t* p,
                                                               size_t n) {
  // Reverses the bytes within each 32-bit lane, the vector counterpart of load_be32.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  // Named from the high lane down, tmp becomes CDAB and the next load EFGH; the align then joins
  // AB with EF, and the blend CD with GH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i cdgh =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
  for (; n; --n, p += 64) {
    __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i m[16];
    // Each pass does four rounds, and m[j] holds schedule words 4j to 4j+3.
    for (int j = 0; j < 16; ++j) {
      if (j < 4) {
        m[j] =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j)), swap);
      } else {
        // The align picks the words seven back: for j = 4 these are w[9] to w[12]. msg1 supplies
        // the terms from 16 and 15 back, msg2 the one from two back.
        __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(m[j - 4], m[j - 3]),
                                  _mm_alignr_epi8(m[j - 1], m[j - 2], 4));
        m[j] = _mm_sha256msg2_epu32(x, m[j - 1]);
      }
      __m128i k =
          _mm_add_epi32(m[j], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * j)));
      // The instruction uses only the low two words of k, so the second call moves the upper two
      // down. Two rounds turn the old ABEF into the new CDGH, hence the results land in
      // alternating variables.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(k, 0x0E));
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  // Undoes the lane order from the start, so that state again holds a to h in memory order.
  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));
}

using BlocksFn = void (*)(uint32_t*, const uint8_t*, size_t);

// Tests the SHA bit of leaf 7, then SSE4.1 and SSSE3 in leaf 1, since blocks_sha_ni is compiled
// for all three. The order matters: the second query overwrites b.
BlocksFn pick_blocks() {
  unsigned a, b, c, d;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29)) &&
      __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19)) && (c & (1u << 9))) {
    return blocks_sha_ni;
  }
  return blocks_portable;
}

std::atomic<bool> g_force_portable{false};

// The processor is queried once, on the first call, but the flag is read on every call, so a
// switch takes effect even in the middle of a hash.
void sha256_blocks(uint32_t state[8], const uint8_t* p, size_t n) {
  static const BlocksFn fn = pick_blocks();
  (g_force_portable.load(std::memory_order_relaxed) ? blocks_portable : fn)(state, p, n);
}

}  // namespace

void sha256_force_portable(bool on) { g_force_portable.store(on); }

void sha256_init(Sha256* s) {
  memcpy(s->state, kInitial, sizeof kInitial);
  s->total = 0;
  s->used = 0;
}

// Between calls used stays within 0 to 63. With 60 bytes held and 200 arriving, 4 complete the
// held block, 192 are hashed straight from the caller's memory and 4 are kept.
void sha256_update(Sha256* s, const void* data, size_t size) {
  if (size == 0) return;  // data may be null then
  auto* p = static_cast<const uint8_t*>(data);
  s->total += size;
  if (s->used) {
    size_t take = 64 - s->used < size ? 64 - s->used : size;
    memcpy(s->block + s->used, p, take);
    s->used += take;
    p += take;
    size -= take;
    // The block is still partial, so its bytes must wait for more input or for the padding.
    if (s->used < 64) return;
    sha256_blocks(s->state, s->block, 1);
    s->used = 0;
  }
  sha256_blocks(s->state, p, size / 64);
  p += size / 64 * 64;
  size %= 64;
  memcpy(s->block, p, size);
  s->used = size;
}

void sha256_final(Sha256* s, uint8_t out[32]) {
  // Taken before the padding, because sha256_update adds the padding's bytes to total as well.
  uint64_t bits = s->total * 8;
  // 72 bytes cover the longest case: with 56 bytes held pad_len is 64, plus 8 for the length. With
  // 55 held it is 1, just the 0x80 marker.
  uint8_t pad[72] = {0x80};
  // Pad to 56 mod 64, then the length in bits, big-endian.
  size_t pad_len = s->used < 56 ? 56 - s->used : 120 - s->used;
  for (int i = 0; i < 8; ++i) pad[pad_len + i] = uint8_t(bits >> (56 - 8 * i));
  uint64_t total = s->total;
  sha256_update(s, pad, pad_len + 8);
  // Only the message length is restored; state now holds the digest, so the object needs
  // sha256_init before another message.
  s->total = total;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(s->state[i] >> 24);
    out[4 * i + 1] = uint8_t(s->state[i] >> 16);
    out[4 * i + 2] = uint8_t(s->state[i] >> 8);
    out[4 * i + 3] = uint8_t(s->state[i]);
  }
}

void sha256_buffer(const void* data, size_t size, uint8_t out[32]) {
  Sha256 s;
  sha256_init(&s);
  sha256_update(&s, data, size);
  sha256_final(&s, out);
}

void sha256_to_hex(const uint8_t digest[32], char out_hex[65]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    out_hex[2 * i] = kHex[digest[i] >> 4];
    out_hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  out_hex[64] = 0;
}

int sha256_file_hex(const char* path, char out_hex[65]) {
  // Set first so that every failure leaves an empty string.
  out_hex[0] = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  constexpr size_t kChunk = 1 << 20;
  auto* buf = static_cast<uint8_t*>(malloc(kChunk));
  if (!buf) {
    close(fd);
    return -1;
  }
  Sha256 s;
  sha256_init(&s);
  int rc = 0;
  for (;;) {
    ssize_t n = read(fd, buf, kChunk);
    // A signal interrupted the read before any data arrived, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = -1;
      break;
    }
    if (n == 0) break;
    // Short reads are fine, as update accepts pieces of any size.
    sha256_update(&s, buf, size_t(n));
  }
  free(buf);
  close(fd);
  if (rc != 0) return -1;
  uint8_t digest[32];
  sha256_final(&s, digest);
  sha256_to_hex(digest, out_hex);
  return 0;
}
