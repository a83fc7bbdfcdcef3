// Integer division through libgcc (the core has no divide instruction):
// signed and unsigned, 32 and 64 bits, quotients and remainders.
#include "guest_program.h"

// Divides generated operands 3000 times and folds quotients and remainders into separate hash
// words, so a mismatch in one of the first eight outputs points to one operation, width and
// signedness. Growing shifts vary the size of the divisors.
QM_GUEST_PROGRAM(divide_run) {
  uint32_t s = 7;
  uint32_t h[8] = {0};
  for (int i = 0; i < 3000; ++i) {
    uint32_t a = guest_lcg(&s), b = guest_lcg(&s) >> (i % 32);
    if (b == 0) b = 3;
    h[0] = h[0] * 31 + a / b;
    h[1] = h[1] * 31 + a % b;
    int32_t sa = (int32_t)a, sb = (int32_t)b * ((i & 1) ? -1 : 1);
    // Skipping -1 avoids INT32_MIN / -1, whose quotient does not fit and is undefined in C.
    if (sb != -1 && sb != 0) {
      h[2] = h[2] * 31 + (uint32_t)(sa / sb);
      h[3] = h[3] * 31 + (uint32_t)(sa % sb);
    }
    uint64_t la = (uint64_t)guest_lcg(&s) << 32;
    la |= guest_lcg(&s);
    uint64_t lb = (uint64_t)guest_lcg(&s) << 32;
    // A shift of 63 leaves a single bit, so the divisor can become zero and needs the replacement
    // below.
    lb = (lb | guest_lcg(&s)) >> (i % 64);
    if (lb == 0) lb = 5;
    uint64_t q = la / lb, r = la % lb;
    h[4] = h[4] * 31 + (uint32_t)q + (uint32_t)(q >> 32);
    h[5] = h[5] * 31 + (uint32_t)r + (uint32_t)(r >> 32);
    int64_t sla = (int64_t)la, slb = (int64_t)lb * ((i & 2) ? -1 : 1);
    if (slb != -1) {
      int64_t sq = sla / slb, sr = sla % slb;
      h[6] = h[6] * 31 + (uint32_t)sq + (uint32_t)((uint64_t)sq >> 32);
      h[7] = h[7] * 31 + (uint32_t)sr + (uint32_t)((uint64_t)sr >> 32);
    }
  }
  for (int i = 0; i < 8; ++i) out[i] = h[i];
  out[8] = 1000000007u / 13u;
}
