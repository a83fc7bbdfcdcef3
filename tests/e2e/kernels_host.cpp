// The compute title's kernels built for the host: the values the guest
// must print.
#include "tests/e2e/kernels_host.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#define KFN(name) host_##name
#include "tests/guest/titles/compute_kernels.inc"

HostFpMode::HostFpMode(Kind kind) : saved_(_mm_getcsr()) {
  uint32_t m = saved_ & ~0xE040u;  // rounding, flush to zero, denormals are zero
  if (kind == kGuestVfp) m |= 0x6000u | 0x8040u;
  _mm_setcsr(m);
}

HostFpMode::~HostFpMode() { _mm_setcsr(saved_); }

uint64_t host_sqrt2_bits() {
  volatile double two = 2.0;
  double r = std::sqrt(two);
  uint64_t bits;
  memcpy(&bits, &r, 8);
  return bits;
}

uint32_t host_sqrtf3_bits() {
  volatile float three = 3.0f;
  float r = std::sqrt(three);
  uint32_t bits;
  memcpy(&bits, &r, 4);
  return bits;
}
