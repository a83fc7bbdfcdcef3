#pragma once

#include <cstdint>

uint32_t host_int_work(uint32_t seed);
uint32_t host_float_work(uint32_t seed);
uint64_t host_double_work(uint32_t seed);

// The guest's VFP runs with its FPSCR of 0x03C00000: rounding toward zero,
// flush to zero, default NaN. Code in that mode sets the host's SSE mode to
// match for its duration; libgcc's soft floating point (Thumb) rounds to
// nearest whatever the FPSCR says.
class HostFpMode {
 public:
  enum Kind { kGuestVfp, kNearest };
  explicit HostFpMode(Kind kind);
  ~HostFpMode();
  HostFpMode(const HostFpMode&) = delete;
  HostFpMode& operator=(const HostFpMode&) = delete;

 private:
  uint32_t saved_;
};

// sqrt(2.0) and sqrtf(3.0f) as bit patterns, in the current mode.
uint64_t host_sqrt2_bits();
uint32_t host_sqrtf3_bits();
