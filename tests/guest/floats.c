// Single and double arithmetic: sums, products, quotients, a Newton square
// root, conversions to and from integers, and comparisons. Run with
// round-to-nearest and no flush to zero on both sides.
#include "guest_program.h"

// Runs float and double calculations and stores raw bit patterns, so the two runs can be compared
// to the last bit and not by a tolerance. A float takes one output word and a double two, low word
// first, which is why w advances by 2 after dbits.
static uint32_t fbits(float f) {
  union {
    float f;
    uint32_t u;
  } v;
  v.f = f;
  return v.u;
}
static void dbits(double d, uint32_t* out) {
  union {
    double d;
    uint64_t u;
  } v;
  v.d = d;
  out[0] = (uint32_t)v.u;
  out[1] = (uint32_t)(v.u >> 32);
}

static double newton_sqrt(double x) {
  double r = x > 1 ? x / 2 : 1;
  // The fixed count needs no convergence test, whatever the starting guess.
  for (int i = 0; i < 60; ++i) r = 0.5 * (r + x / r);
  return r;
}

static float volatile_float(float f) {
  // The volatile load keeps the compiler from folding constants, so the arithmetic happens at run
  // time.
  volatile float v = f;
  return v;
}

QM_GUEST_PROGRAM(float_run) {
  int w = 0;
  float hs = 0;
  for (int i = 1; i <= 2000; ++i) hs += 1.0f / (float)i;
  out[w++] = fbits(hs);
  float p = 1.0f;
  for (int i = 0; i < 300; ++i) p = p * 1.0137f - 0.0021f * p;
  out[w++] = fbits(p);
  double pi = 0;
  for (int i = 0; i < 20000; ++i) pi += (i & 1 ? -4.0 : 4.0) / (2.0 * i + 1.0);
  dbits(pi, out + w);
  w += 2;
  dbits(newton_sqrt(2.0), out + w);
  w += 2;
  dbits(newton_sqrt(12345.678), out + w);
  w += 2;
  double e = 1, term = 1;
  for (int i = 1; i < 25; ++i) {
    term /= i;
    e += term;
  }
  dbits(e, out + w);
  w += 2;
  uint32_t s = 4242, conv = 0, cmp = 0;
  for (int i = 0; i < 500; ++i) {
    // The shift limits n to 24 signed bits, which a float holds exactly, and keeps f and d within
    // int32_t range for the casts below.
    int32_t n = (int32_t)guest_lcg(&s) >> 8;
    float f = (float)n * 0.37f;
    double d = (double)n / 7.0;
    conv = conv * 31 + (uint32_t)(int32_t)f;
    conv = conv * 31 + (uint32_t)(int32_t)d;
    conv = conv * 31 + (uint32_t)(float)(uint32_t)guest_lcg(&s);
    conv = conv * 31 + fbits((float)d);
    double back = (double)f;
    // Appends one base-3 digit: 1 for less, 2 for equal, 0 for greater.
    cmp = cmp * 3 + (back < d) + 2 * (back == d);
    cmp = cmp * 3 + (f > volatile_float(0.0f));
  }
  out[w++] = conv;
  out[w++] = cmp;
  float tiny = volatile_float(1e-20f);
  out[w++] = fbits(tiny * tiny);  // a denormal, kept (no flush)
  out[w++] = fbits(-volatile_float(3.5f));
  out[w++] = fbits(volatile_float(7.0f) / volatile_float(3.0f));
  dbits((double)volatile_float(1.1f) * 3.3, out + w);
  w += 2;
}
