// Fallback interpreter: the VFP unit (coprocessors 10 and 11). Arithmetic
// runs in host floating point under the rounding and flush-to-zero mode the
// run loop derived from FPSCR.
#include <xmmintrin.h>

#include <cmath>

#include "runtime/interp_internal.h"

using namespace interp;

namespace {

float get_s(const GuestCpu* c, unsigned i) {
  float f;
  memcpy(&f, &c->s[i], 4);
  return f;
}
void put_s(GuestCpu* c, unsigned i, float f) { memcpy(&c->s[i], &f, 4); }
double get_d(const GuestCpu* c, unsigned i) {
  double d;
  memcpy(&d, &c->s[2 * i], 8);
  return d;
}
void put_d(GuestCpu* c, unsigned i, double d) { memcpy(&c->s[2 * i], &d, 8); }
uint64_t get_d_bits(const GuestCpu* c, unsigned i) {
  return c->s[2 * i] | (uint64_t(c->s[2 * i + 1]) << 32);
}
void put_d_bits(GuestCpu* c, unsigned i, uint64_t v) {
  c->s[2 * i] = uint32_t(v);
  c->s[2 * i + 1] = uint32_t(v >> 32);
}

// The host SSE mode for an FPSCR value, as the run loop makes it.
void apply_host_mode(uint32_t fpscr) {
  static const uint32_t kRound[4] = {0x0000, 0x4000, 0x2000, 0x6000};
  uint32_t m = _mm_getcsr() & ~0xE040u;
  m |= kRound[(fpscr >> 22) & 3] | 0x1F80;
  if (fpscr & (1u << 24)) m |= 0x8040;
  _mm_setcsr(m);
}

double round_by_mode(double x, unsigned mode) {
  switch (mode) {
    case 1:
      return std::ceil(x);
    case 2:
      return std::floor(x);
    case 3:
      return std::trunc(x);
    default: {
      double f = std::floor(x), diff = x - f;
      if (diff > 0.5) return f + 1;
      if (diff < 0.5) return f;
      return std::fmod(f, 2.0) == 0 ? f : f + 1;
    }
  }
}

uint32_t to_integer(double x, bool is_signed, unsigned mode) {
  if (std::isnan(x)) return 0;
  double r = round_by_mode(x, mode);
  if (is_signed) {
    if (r >= 2147483648.0) return 0x7FFFFFFFu;
    if (r < -2147483648.0) return 0x80000000u;
    return uint32_t(int32_t(r));
  }
  if (r >= 4294967296.0) return 0xFFFFFFFFu;
  if (r < 0) return 0;
  return uint32_t(r);
}

uint32_t compare_flags(double a, double b) {
  if (a != a || b != b) return 0x3;
  if (a == b) return 0x6;
  return a < b ? 0x8 : 0x2;
}

// Both precisions share one body; F is float for coprocessor 10, double for 11.
template <typename F>
int vfp_data(GuestCpu* c, uint32_t insn) {
  constexpr bool dp = sizeof(F) == 8;
  unsigned vd = (insn >> 12) & 15, vn = (insn >> 16) & 15, vm = insn & 15;
  unsigned D = (insn >> 22) & 1, N = (insn >> 7) & 1, M = (insn >> 5) & 1;
  unsigned d = dp ? vd : (vd << 1) | D, n = dp ? vn : (vn << 1) | N, m = dp ? vm : (vm << 1) | M;
  auto get = [c](unsigned i) -> F {
    if constexpr (dp) {
      return get_d(c, i);
    } else {
      return get_s(c, i);
    }
  };
  auto put = [c](unsigned i, F v) {
    if constexpr (dp) {
      put_d(c, i, v);
    } else {
      put_s(c, i, v);
    }
  };
  bool op = insn & 0x40;
  unsigned key = ((insn >> 21) & 4) | ((insn >> 20) & 3);
  switch (key) {
    case 0: {  // VMLA, VMLS: the product is rounded before the addition
      F p = get(n) * get(m);
      put(d, op ? get(d) - p : get(d) + p);
      return 0;
    }
    case 1: {  // VNMLS, VNMLA
      F p = get(n) * get(m);
      put(d, op ? -get(d) - p : -get(d) + p);
      return 0;
    }
    case 2: {  // VMUL, VNMUL
      F p = get(n) * get(m);
      put(d, op ? -p : p);
      return 0;
    }
    case 3:  // VADD, VSUB
      put(d, op ? get(n) - get(m) : get(n) + get(m));
      return 0;
    case 4:  // VDIV
      if (op) return -1;
      put(d, get(n) / get(m));
      return 0;
    case 7:
      break;
    default:
      return -1;
  }
  if (!op) {  // VMOV immediate
    if (insn & 0xB0) return -1;
    uint32_t imm = ((insn >> 12) & 0xF0) | (insn & 15);
    uint32_t a = imm >> 7, b = (imm >> 6) & 1;
    if constexpr (dp) {
      uint64_t v = (uint64_t(a) << 63) | (uint64_t(!b) << 62) | (uint64_t(b ? 0xFF : 0) << 54) |
                   (uint64_t(imm & 0x3F) << 48);
      put_d_bits(c, d, v);
    } else {
      c->s[d] = (a << 31) | (uint32_t(!b) << 30) | ((b ? 0x1Fu : 0u) << 25) | ((imm & 0x3F) << 19);
    }
    return 0;
  }
  bool hi = N;  // bit 7 picks between the two forms of each row
  switch (vn) {
    case 0:  // VMOV register, VABS
      if constexpr (dp) {
        uint64_t v = get_d_bits(c, m);
        put_d_bits(c, d, hi ? v & ~(uint64_t(1) << 63) : v);
      } else {
        c->s[d] = hi ? c->s[m] & 0x7FFFFFFFu : c->s[m];
      }
      return 0;
    case 1:  // VNEG, VSQRT
      if (hi) {
        put(d, std::sqrt(get(m)));
      } else if constexpr (dp) {
        put_d_bits(c, d, get_d_bits(c, m) ^ (uint64_t(1) << 63));
      } else {
        c->s[d] = c->s[m] ^ 0x80000000u;
      }
      return 0;
    case 4:
    case 5: {  // VCMP, VCMPE (the same here), also against zero
      double a = get(d), b = vn == 5 ? 0.0 : double(get(m));
      c->fpscr = (c->fpscr & 0x0FFFFFFFu) | (compare_flags(a, b) << 28);
      return 0;
    }
    case 7:  // VCVT between single and double
      if (!hi) return -1;
      if constexpr (dp) {
        put_s(c, (vd << 1) | D, float(get_d(c, m)));
      } else {
        put_d(c, vd, double(get_s(c, m)));
      }
      return 0;
    case 8: {  // VCVT from a 32-bit integer held in a single register
      uint32_t v = c->s[(vm << 1) | M];
      put(d, hi ? F(int32_t(v)) : F(v));
      return 0;
    }
    case 12:
    case 13: {  // VCVT to a 32-bit integer in a single register
      unsigned mode = hi ? 3 : (c->fpscr >> 22) & 3;
      c->s[(vd << 1) | D] = to_integer(double(get(m)), vn == 13, mode);
      return 0;
    }
    default:
      return -1;
  }
}

}  // namespace

int interp_step_vfp(GuestThread* t, uint32_t insn) {
  if ((insn & 0x0F000E10) != 0x0E000A00) return -1;
  GuestCpu* c = guest_cpu(t);
  return (insn & 0x100) ? vfp_data<double>(c, insn) : vfp_data<float>(c, insn);
}

// MCR/MRC forms: moves between ARM registers and VFP registers or FPSCR.
int interp::vfp_transfer(GuestCpu* c, uint32_t insn, uint32_t) {
  unsigned opc1 = (insn >> 21) & 7, rt = (insn >> 12) & 15, vn = (insn >> 16) & 15;
  bool l = insn & (1u << 20), dp = insn & 0x100;
  if (!dp && opc1 == 7) {
    if (insn & 0xEF) return kFail;
    if (l) {
      uint32_t v;
      switch (vn) {
        case 1:
          if (rt == 15) {  // VMRS APSR_nzcv, FPSCR
            c->n = c->fpscr >> 31;
            c->z = (c->fpscr >> 30) & 1;
            c->c = (c->fpscr >> 29) & 1;
            c->v = (c->fpscr >> 28) & 1;
            return kNext;
          }
          v = c->fpscr;
          break;
        case 0:
          v = 0;
          break;
        case 8:
          v = 0x40000000u;
          break;
        default:
          return kFail;
      }
      if (rt == 15) return kFail;
      c->r[rt] = v;
      return kNext;
    }
    if (rt == 15) return kFail;
    if (vn == 1) {
      c->fpscr = c->r[rt];
      // The new rounding and flush mode takes effect at once, not at the run
      // loop's next yield.
      apply_host_mode(c->fpscr);
    }
    return kNext;
  }
  if (rt == 15 || (insn & 0x6F)) return kFail;
  unsigned reg;
  if (!dp && opc1 == 0) {
    reg = (vn << 1) | ((insn >> 7) & 1);
  } else if (dp && opc1 <= 1) {
    reg = 2 * vn + opc1;  // either half of d_vn
  } else {
    return kFail;
  }
  if (l) {
    c->r[rt] = c->s[reg];
  } else {
    c->s[reg] = c->r[rt];
  }
  return kNext;
}

// VMOV between two ARM registers and a double or two consecutive singles.
int interp::vfp_two_register_move(GuestCpu* c, uint32_t insn) {
  unsigned rt = (insn >> 12) & 15, rt2 = (insn >> 16) & 15, vm = insn & 15;
  bool l = insn & (1u << 20);
  if ((insn & 0xD0) != 0x10 || rt == 15 || rt2 == 15 || (l && rt == rt2)) return kFail;
  unsigned s;
  if (insn & 0x100) {
    s = 2 * vm;
  } else {
    s = (vm << 1) | ((insn >> 5) & 1);
    if (s == 31) return kFail;
  }
  if (l) {
    c->r[rt] = c->s[s];
    c->r[rt2] = c->s[s + 1];
  } else {
    c->s[s] = c->r[rt];
    c->s[s + 1] = c->r[rt2];
  }
  return kNext;
}

// VLDR, VSTR, VLDM, VSTM (VPUSH, VPOP).
int interp::vfp_load_store(GuestCpu* c, uint32_t insn, uint32_t pc_read) {
  bool p = insn & (1u << 24), u = insn & (1u << 23), w = insn & (1u << 21), l = insn & (1u << 20);
  bool dp = insn & 0x100;
  unsigned rn = (insn >> 16) & 15, vd = (insn >> 12) & 15, D = (insn >> 22) & 1;
  uint32_t imm = insn & 0xFF;
  uint32_t base = rn == 15 ? (pc_read & ~3u) : c->r[rn];
  if (p && !w) {  // VLDR, VSTR
    uint32_t a = u ? base + imm * 4 : base - imm * 4;
    if (dp) {
      if (l) {
        c->s[2 * vd] = rd32(a);
        c->s[2 * vd + 1] = rd32(a + 4);
      } else {
        wr32(a, c->s[2 * vd]);
        wr32(a + 4, c->s[2 * vd + 1]);
      }
    } else {
      unsigned s = (vd << 1) | D;
      if (l) {
        c->s[s] = rd32(a);
      } else {
        wr32(a, c->s[s]);
      }
    }
    return kNext;
  }
  if (p == u) return kFail;  // neither increment-after nor decrement-before
  if (w && rn == 15) return kFail;
  // Singles count words; doubles count pairs (an odd count is the old
  // format-1 form whose extra word is skipped).
  unsigned first = dp ? 2 * vd : (vd << 1) | D;
  unsigned words = dp ? (imm & ~1u) : imm;
  if (first + words > 32) return kFail;
  uint32_t a = u ? base : base - imm * 4;
  for (unsigned i = 0; i < words; ++i) {
    if (l) {
      c->s[first + i] = rd32(a + 4 * i);
    } else {
      wr32(a + 4 * i, c->s[first + i]);
    }
  }
  if (w) c->r[rn] = u ? base + imm * 4 : base - imm * 4;
  return kNext;
}
