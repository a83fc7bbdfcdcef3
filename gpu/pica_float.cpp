// The PICA's short float formats. A zero exponent is a normal number here
// (the GPU has no subnormals), so only an all-zero magnitude is zero.
#include <cstring>

#include "gpu/gpu_internal.h"

namespace {

// sign | exponent | mantissa with the given widths and bias, to a float.
template <int kMantissa, int kExponent, int kBias>
float short_float(uint32_t v) {
  constexpr uint32_t kMagnitude = (1u << (kMantissa + kExponent)) - 1;
  constexpr uint32_t kMaxExponent = (1u << kExponent) - 1;
  uint32_t sign = (v >> (kMantissa + kExponent)) & 1;
  uint32_t exponent = (v >> kMantissa) & kMaxExponent;
  uint32_t mantissa = v & ((1u << kMantissa) - 1);
  uint32_t bits;
  if ((v & kMagnitude) == 0) {
    bits = sign << 31;
  } else if (exponent == kMaxExponent) {
    bits = sign << 31 | 0x7F800000u | mantissa << (23 - kMantissa);
  } else {
    bits = sign << 31 | (exponent + 127 - kBias) << 23 | mantissa << (23 - kMantissa);
  }
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

float pica_float24_to_float(uint32_t v) { return short_float<16, 7, 63>(v); }
float pica_float20_to_float(uint32_t v) { return short_float<12, 7, 63>(v); }
float pica_float16_to_float(uint32_t v) { return short_float<10, 5, 15>(v); }

void pica_float24x4_unpack(const uint32_t words[3], float out[4]) {
  out[3] = pica_float24_to_float(words[0] >> 8);
  out[2] = pica_float24_to_float((words[0] & 0xFF) << 16 | words[1] >> 16);
  out[1] = pica_float24_to_float((words[1] & 0xFFFF) << 8 | words[2] >> 24);
  out[0] = pica_float24_to_float(words[2] & 0xFFFFFF);
}
