// Shared pieces of the fallback interpreter's ARM, Thumb and VFP decoders.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/guest_cpu.h"
#include "runtime/runtime.h"

namespace interp {

// Internal results of an instruction body: the public step maps kNext to
// "pc = next instruction" and kBranch to "pc already set".
enum : int { kFail = -1, kNext = 0, kSvc = 1, kBranch = 2 };

// Guest memory is reached through the host reservation. A multi-byte access
// that runs past 0xFFFFFFFF wraps to address 0 byte by byte, as the 32-bit bus
// would, so it never touches the read-only guard behind the reservation.
inline uint8_t* host(uint32_t a) { return native_guest_base + a; }

inline uint32_t rd8(uint32_t a) { return *host(a); }
inline uint32_t rd16(uint32_t a) {
  if (__builtin_expect(a == 0xFFFFFFFFu, 0)) return *host(a) | (uint32_t(*host(0)) << 8);
  uint16_t v;
  memcpy(&v, host(a), 2);
  return v;
}
inline uint32_t rd32(uint32_t a) {
  if (__builtin_expect(a > 0xFFFFFFFCu, 0)) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(*host(a + i)) << (8 * i);
    return v;
  }
  uint32_t v;
  memcpy(&v, host(a), 4);
  return v;
}
inline void wr8(uint32_t a, uint32_t v) { *host(a) = uint8_t(v); }
inline void wr16(uint32_t a, uint32_t v) {
  if (__builtin_expect(a == 0xFFFFFFFFu, 0)) {
    *host(a) = uint8_t(v);
    *host(0) = uint8_t(v >> 8);
    return;
  }
  uint16_t h = uint16_t(v);
  memcpy(host(a), &h, 2);
}
inline void wr32(uint32_t a, uint32_t v) {
  if (__builtin_expect(a > 0xFFFFFFFCu, 0)) {
    for (uint32_t i = 0; i < 4; ++i) *host(a + i) = uint8_t(v >> (8 * i));
    return;
  }
  memcpy(host(a), &v, 4);
}

inline uint32_t ror32(uint32_t v, unsigned n) {
  n &= 31;
  return n ? (v >> n) | (v << (32 - n)) : v;
}

inline void set_nz(GuestCpu* c, uint32_t r) {
  c->n = r >> 31;
  c->z = r == 0;
}

// a + b + carry_in with the ARM carry and overflow.
inline uint32_t add_with_carry(uint32_t a, uint32_t b, uint32_t cin, uint32_t* cout,
                               uint32_t* vout) {
  uint64_t wide = uint64_t(a) + b + cin;
  uint32_t r = uint32_t(wide);
  *cout = uint32_t(wide >> 32);
  *vout = ((~(a ^ b) & (a ^ r)) >> 31) & 1;
  return r;
}

// For each NZCV value (N in bit 3), the set of the 16 conditions that pass:
// one table load in place of a branch per condition.
constexpr uint16_t cond_mask_for(unsigned nzcv) {
  bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
  const bool pass[16] = {z,       !z,     c,      !c,           n,           !n,   v,   !v, c && !z,
                         !c || z, n == v, n != v, !z && n == v, z || n != v, true, true};
  uint16_t m = 0;
  for (unsigned i = 0; i < 16; ++i) m |= uint16_t(pass[i] ? 1u << i : 0);
  return m;
}
struct CondTable {
  uint16_t mask[16];
  constexpr CondTable() : mask() {
    for (unsigned i = 0; i < 16; ++i) mask[i] = cond_mask_for(i);
  }
};
inline constexpr CondTable kCondTable{};

inline bool cond_passed(const GuestCpu* c, unsigned cond) {
  unsigned nzcv = ((c->n & 1) << 3) | ((c->z & 1) << 2) | ((c->c & 1) << 1) | (c->v & 1);
  return (kCondTable.mask[nzcv] >> (cond & 15)) & 1;
}

// Shift by an immediate amount (0-31), ARM rules: LSR/ASR #0 mean 32, ROR #0
// is RRX.
inline uint32_t shift_imm(uint32_t v, unsigned type, unsigned amt, uint32_t cin, uint32_t* cout) {
  switch (type) {
    case 0:
      if (amt == 0) {
        *cout = cin;
        return v;
      }
      *cout = (v >> (32 - amt)) & 1;
      return v << amt;
    case 1:
      if (amt == 0) {
        *cout = v >> 31;
        return 0;
      }
      *cout = (v >> (amt - 1)) & 1;
      return v >> amt;
    case 2:
      if (amt == 0) {
        *cout = v >> 31;
        return uint32_t(int32_t(v) >> 31);
      }
      *cout = (v >> (amt - 1)) & 1;
      return uint32_t(int32_t(v) >> amt);
    default:
      if (amt == 0) {  // RRX
        *cout = v & 1;
        return (cin << 31) | (v >> 1);
      }
      *cout = (v >> (amt - 1)) & 1;
      return ror32(v, amt);
  }
}

// Shift by a register amount (its low byte), ARM rules; also the Thumb
// register shifts.
uint32_t shift_by_register(uint32_t v, int type, uint32_t amount, uint32_t cin, uint32_t* cout);

// Switch to the state a loaded or branched-to address asks for (bit 0 set:
// Thumb), as BX does.
inline void interwork(GuestCpu* c, uint32_t target) {
  if (target & 1) {
    c->thumb = 1;
    c->r[15] = target & ~1u;
  } else {
    c->thumb = 0;
    c->r[15] = target & ~3u;
  }
}

// Exclusive monitor: shared by the ARM and Thumb forms.
void excl_load(GuestCpu* c, uint32_t addr, uint64_t value);
// Returns 0 on success, 1 on failure; disarms the monitor.
uint32_t excl_store(GuestCpu* c, uint32_t addr, unsigned size, uint64_t value);

// VFP register transfers and loads/stores (coprocessors 10 and 11). `pc_read`
// is the value an r15 operand reads.
int vfp_transfer(GuestCpu* c, uint32_t insn, uint32_t pc_read);
int vfp_load_store(GuestCpu* c, uint32_t insn, uint32_t pc_read);
int vfp_two_register_move(GuestCpu* c, uint32_t insn);

// The Thumb decoder (state already checked by interp_step).
int thumb_step(GuestCpu* c);

}  // namespace interp
