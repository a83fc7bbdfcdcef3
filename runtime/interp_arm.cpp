// Fallback interpreter: the ARM instruction set of the guest's ARMv6K core,
// one instruction per call. Every body validates its encoding before it
// changes anything, so a refused instruction leaves the thread untouched.
#include <algorithm>

#include "runtime/interp_internal.h"

using namespace interp;

namespace {

// ---------------------------------------------------------------------------
// Operands and flags
// ---------------------------------------------------------------------------

inline uint32_t sext8(uint32_t v) { return uint32_t(int32_t(int8_t(v))); }
inline uint32_t sext16(uint32_t v) { return uint32_t(int32_t(int16_t(v))); }
inline int32_t lo16s(uint32_t v) { return int16_t(v); }
inline int32_t hi16s(uint32_t v) { return int16_t(v >> 16); }

// Saturates a 64-bit result to 32 bits, setting Q when it had to.
inline int32_t saturate_q(GuestCpu* c, int64_t r) {
  // The sum or difference of two int32 values always fits in int64, so the caller's arithmetic is
  // exact and the clamp sees the true result. Q is sticky here: this function sets it and nothing
  // in it clears it, so an in-range result leaves an earlier 1 in place.
  if (r > INT32_MAX) {
    c->q = 1;
    return INT32_MAX;
  }
  if (r < INT32_MIN) {
    c->q = 1;
    return INT32_MIN;
  }
  return int32_t(r);
}

inline int32_t sat_add(GuestCpu* c, int32_t a, int32_t b) { return saturate_q(c, int64_t(a) + b); }
inline int32_t sat_sub(GuestCpu* c, int32_t a, int32_t b) { return saturate_q(c, int64_t(a) - b); }

// A wrapping 32-bit accumulation that sets Q when it overflows.
inline int32_t add_set_q(GuestCpu* c, int32_t a, int32_t b) {
  int64_t r = int64_t(a) + b;
  // Truncating to 32 bits and widening again only gives back the same number when the sum fitted.
  // 0x7FFFFFFF + 1 is 2147483648 as int64 but comes back as -2147483648, so Q is set while the
  // wrapped value is still returned.
  if (r != int64_t(int32_t(r))) c->q = 1;
  return int32_t(uint32_t(r));
}

// Signed saturation to `bits` bits (1-32).
inline int32_t ssat(GuestCpu* c, int64_t v, unsigned bits) {
  // For bits = 8 this gives hi = 127 and lo = -128. The limits are built in 64 bits so that bits =
  // 32 also works; bits = 0 would shift by a negative count, which is why callers pass the encoded
  // field plus one.
  int64_t hi = (int64_t(1) << (bits - 1)) - 1, lo = -(int64_t(1) << (bits - 1));
  if (v > hi) {
    c->q = 1;
    return int32_t(hi);
  }
  if (v < lo) {
    c->q = 1;
    return int32_t(lo);
  }
  return int32_t(v);
}

// Unsigned saturation to `bits` bits (0-31).
inline uint32_t usat(GuestCpu* c, int64_t v, unsigned bits) {
  // For bits = 5 the ceiling is 31. bits = 0 is legal and gives a ceiling of 0, so a positive
  // input becomes 0 and still sets Q.
  int64_t hi = (int64_t(1) << bits) - 1;
  if (v > hi) {
    c->q = 1;
    return uint32_t(hi);
  }
  if (v < 0) {
    c->q = 1;
    return 0;
  }
  return uint32_t(v);
}

// The 16 data-processing operations; `a` is the first operand as read.
int data_processing(GuestCpu* c, uint32_t insn, uint32_t a, uint32_t b, uint32_t shifter_carry) {
  unsigned op = (insn >> 21) & 15;
  bool s = insn & (1u << 20);
  unsigned rd = (insn >> 12) & 15;
  bool test = (op >> 2) == 2;  // TST, TEQ, CMP, CMN
  // With S set and r15 as destination, the architecture restores CPSR from SPSR as an exception
  // return. No SPSR is modelled here, so the form is refused before anything is written. The
  // compare group writes no register and is exempt.
  if (rd == 15 && s && !test) return kFail;
  // cf and vf start as the values the flags should take if no adder runs, so the logical cases
  // need not touch them.
  uint32_t r, cf = shifter_carry, vf = c->v;
  bool logical = false;
  switch (op) {
    case 0:
    case 8:
      r = a & b;
      logical = true;
      break;
    case 1:
    case 9:
      r = a ^ b;
      logical = true;
      break;
    case 2:
    case 10:
      // Subtraction is a + ~b + 1, which makes the carry mean "no borrow". 5 - 3 is 5 + 0xFFFFFFFC
      // + 1 = 0x100000002, so the result is 2 with C = 1; 3 - 5 gives 0xFFFFFFFE with C = 0. The
      // reverse forms swap a and b.
      r = add_with_carry(a, ~b, 1, &cf, &vf);
      break;
    case 3:
      r = add_with_carry(b, ~a, 1, &cf, &vf);
      break;
    case 4:
    case 11:
      r = add_with_carry(a, b, 0, &cf, &vf);
      break;
    case 5:
      r = add_with_carry(a, b, c->c, &cf, &vf);
      break;
    case 6:
      // The current carry takes the place of the constant 1, so a clear C subtracts one more. This
      // continues the borrow of a multi-word subtraction.
      r = add_with_carry(a, ~b, c->c, &cf, &vf);
      break;
    case 7:
      r = add_with_carry(b, ~a, c->c, &cf, &vf);
      break;
    case 12:
      r = a | b;
      logical = true;
      break;
    case 13:
      r = b;
      logical = true;
      break;
    case 14:
      r = a & ~b;
      logical = true;
      break;
    default:
      r = ~b;
      logical = true;
      break;
  }
  if (s) {
    set_nz(c, r);
    c->c = cf;
    // Logical operations leave V as it was, although they do update C from the shifter.
    if (!logical) c->v = vf;
  }
  if (test) return kNext;
  if (rd == 15) {
    // Writing r15 here stays in ARM state: the low two bits are dropped and bit 0 does not select
    // Thumb, unlike interwork(). kBranch tells arm_step to leave the new pc alone.
    c->r[15] = r & ~3u;
    return kBranch;
  }
  c->r[rd] = r;
  return kNext;
}

// Bit 4 picks the shift source: a register's low byte or a 5-bit immediate. The two need different
// helpers because a register amount of 0 means no shift, while an immediate 0 encodes LSR #32, ASR
// #32 or RRX.
int dp_register(GuestCpu* c, uint32_t insn) {
  unsigned rm = insn & 15, type = (insn >> 5) & 3, rn = (insn >> 16) & 15;
  uint32_t b, cout;
  if (insn & 0x10) {
    // Register-specified shift: r15 operands read the address + 12.
    uint32_t m = c->r[rm] + (rm == 15 ? 4 : 0);
    // arm_step has already set r15 to the instruction address + 8, so adding 4 yields the + 12
    // that this form reads.
    uint32_t a = c->r[rn] + (rn == 15 ? 4 : 0);
    b = shift_by_register(m, int(type), c->r[(insn >> 8) & 15] & 0xFF, c->c, &cout);
    return data_processing(c, insn, a, b, cout);
  }
  b = shift_imm(c->r[rm], type, (insn >> 7) & 31, c->c, &cout);
  return data_processing(c, insn, c->r[rn], b, cout);
}

int dp_immediate(GuestCpu* c, uint32_t insn) {
  // The 4-bit field counts rotations in steps of two. An immediate of 0xFF with field 4 rotates
  // right by 8 and gives 0xFF000000.
  unsigned rot = ((insn >> 8) & 15) * 2;
  uint32_t b = ror32(insn & 0xFF, rot);
  // A real rotation copies the top bit of the constant into the carry. With no rotation the old C
  // passes through, so MOVS with a small constant leaves C unchanged.
  uint32_t cout = rot ? b >> 31 : c->c;
  return data_processing(c, insn, c->r[(insn >> 16) & 15], b, cout);
}

// ---------------------------------------------------------------------------
// Status moves, branches by register, CLZ, saturating and 16-bit multiplies
// ---------------------------------------------------------------------------

uint32_t read_cpsr(const GuestCpu* c) {
  return (c->n << 31) | (c->z << 30) | (c->c << 29) | (c->v << 28) | (c->q << 27) |
         ((c->ge & 15) << 16) | c->mode;
}

// Bits 3 and 2 of mask select the flag byte and the GE byte. The other two mask bits are ignored,
// so an attempt to change the mode or control bits has no effect, and a mask of 0 changes nothing.
void write_cpsr(GuestCpu* c, uint32_t v, unsigned mask) {
  if (mask & 8) {
    c->n = v >> 31;
    c->z = (v >> 30) & 1;
    c->c = (v >> 29) & 1;
    c->v = (v >> 28) & 1;
    c->q = (v >> 27) & 1;
  }
  if (mask & 4) c->ge = (v >> 16) & 15;
}

// Handles the encodings that would be TST, TEQ, CMP or CMN with S clear. op2 (bits 7-4) chooses
// the family and op (bits 22-21) the member. Registers rd and rn swap roles between families: the
// 16-bit multiplies write rn and accumulate from rd.
int arm_misc(GuestCpu* c, uint32_t insn, uint32_t addr) {
  unsigned op = (insn >> 21) & 3, op2 = (insn >> 4) & 15;
  unsigned rd = (insn >> 12) & 15, rm = insn & 15, rn = (insn >> 16) & 15;
  if (op2 & 8) {
    if (op2 & 1) return kFail;
    // Signed 16-bit multiplies: x = bit 5 picks Rm's half, y = bit 6 Rs's.
    unsigned rs = (insn >> 8) & 15;
    bool x = insn & 0x20, y = insn & 0x40;
    int32_t ms = x ? hi16s(c->r[rm]) : lo16s(c->r[rm]);
    int32_t ss = y ? hi16s(c->r[rs]) : lo16s(c->r[rs]);
    switch (op) {
      case 0: {  // SMLAxy
        if (rn == 15) return kFail;
        // The product cannot overflow: its largest magnitude is -32768 * -32768 = 0x40000000. Only
        // the accumulation can, and it wraps and sets Q instead of saturating.
        c->r[rn] = uint32_t(add_set_q(c, ms * ss, int32_t(c->r[rd])));
        return kNext;
      }
      case 1: {  // SMLAWy / SMULWy
        if (rn == 15) return kFail;
        // A 32 x 16 bit product needs up to 48 bits, so it is formed in 64 and the low 16 are
        // dropped. What remains fits in 32 bits.
        int64_t p = (int64_t(int32_t(c->r[rm])) * ss) >> 16;
        // In this group bit 5 does not select a half of Rm, which is used whole. It tells the
        // plain multiply from the accumulating one, and only the latter can set Q.
        if (x) {
          c->r[rn] = uint32_t(p);
        } else {
          c->r[rn] = uint32_t(add_set_q(c, int32_t(p), int32_t(c->r[rd])));
        }
        return kNext;
      }
      case 2: {  // SMLALxy
        if (rn == 15 || rd == 15) return kFail;
        uint64_t acc = (uint64_t(c->r[rn]) << 32) | c->r[rd];
        // The signed product is sign-extended to 64 bits before it becomes unsigned, so a negative
        // product subtracts from the accumulator. Overflow wraps modulo 2^64 and leaves Q alone.
        acc += uint64_t(int64_t(ms * ss));
        c->r[rd] = uint32_t(acc);
        c->r[rn] = uint32_t(acc >> 32);
        return kNext;
      }
      default:  // SMULxy
        if (rn == 15) return kFail;
        c->r[rn] = uint32_t(ms * ss);
        return kNext;
    }
  }
  switch (op2) {
    case 0:
      if (insn & (1u << 22)) return kFail;  // SPSR
      if (op & 1) {                         // MSR from a register
        // Bits 19-16 hold the field mask here, not a register number.
        write_cpsr(c, c->r[rm], (insn >> 16) & 15);
        return kNext;
      }
      if (rd == 15) return kFail;
      c->r[rd] = read_cpsr(c);
      return kNext;
    case 1:
      if (op == 1) {  // BX
        interwork(c, c->r[rm]);
        return kBranch;
      }
      if (op == 3) {  // CLZ
        if (rd == 15) return kFail;
        uint32_t v = c->r[rm];
        // __builtin_clz is undefined for 0, so the architectural answer of 32 is supplied
        // separately.
        c->r[rd] = v ? uint32_t(__builtin_clz(v)) : 32;
        return kNext;
      }
      return kFail;
    case 3:
      if (op != 1) return kFail;
      {  // BLX register
        // The target is read before r14 is overwritten, so that BLX r14 jumps to the old link
        // value and not to the return address.
        uint32_t target = c->r[rm];
        c->r[14] = addr + 4;
        interwork(c, target);
        return kBranch;
      }
    case 5: {  // QADD, QSUB, QDADD, QDSUB
      if (rd == 15) return kFail;
      int32_t a = int32_t(c->r[rm]), b = int32_t(c->r[rn]);
      // The doubling forms saturate twice, and either step can set Q. Doubling 0x40000000 already
      // clamps to 0x7FFFFFFF before a is brought in.
      if (op & 2) b = sat_add(c, b, b);
      c->r[rd] = uint32_t((op & 1) ? sat_sub(c, a, b) : sat_add(c, a, b));
      return kNext;
    }
    default:
      return kFail;
  }
}

// ---------------------------------------------------------------------------
// Multiplies, swaps and exclusive access (bits 7-4 = 1001)
// ---------------------------------------------------------------------------

int arm_mul_group(GuestCpu* c, uint32_t insn) {
  unsigned rd = (insn >> 16) & 15, rn = (insn >> 12) & 15, rs = (insn >> 8) & 15, rm = insn & 15;
  bool s = insn & (1u << 20);
  switch ((insn >> 20) & 0xFF) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03: {  // MUL, MLA
      if (rd == 15) return kFail;
      uint32_t r = c->r[rm] * c->r[rs];
      if (insn & (1u << 21)) r += c->r[rn];
      c->r[rd] = r;
      if (s) set_nz(c, r);
      return kNext;
    }
    case 0x04: {  // UMAAL
      if (rd == 15 || rn == 15) return kFail;
      // This sum cannot overflow 64 bits: the largest product, (2^32 - 1)^2, plus two values of
      // 2^32 - 1 is exactly 2^64 - 1.
      uint64_t r = uint64_t(c->r[rm]) * c->r[rs] + c->r[rn] + c->r[rd];
      c->r[rn] = uint32_t(r);
      c->r[rd] = uint32_t(r >> 32);
      return kNext;
    }
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F: {
      // UMULL, UMLAL, SMULL, SMLAL: RdHi = bits 19-16, RdLo = bits 15-12.
      if (rd == 15 || rn == 15) return kFail;
      uint64_t r;
      if (insn & (1u << 22)) {
        // Both factors are sign-extended so the upper word is right for negative inputs. The cast
        // to unsigned lets the accumulation below wrap with defined behaviour.
        r = uint64_t(int64_t(int32_t(c->r[rm])) * int32_t(c->r[rs]));
      } else {
        r = uint64_t(c->r[rm]) * c->r[rs];
      }
      if (insn & (1u << 21)) r += (uint64_t(c->r[rd]) << 32) | c->r[rn];
      c->r[rn] = uint32_t(r);
      c->r[rd] = uint32_t(r >> 32);
      if (s) {
        // N comes from bit 63 and Z covers the full 64-bit result, so set_nz(), which looks at one
        // word, would not do. C and V are left as they were.
        c->n = uint32_t(r >> 63);
        c->z = r == 0;
      }
      return kNext;
    }
    case 0x10:
    case 0x14: {  // SWP, SWPB
      if (rd == 15 || rn == 15 || rm == 15) return kFail;
      // Address and new value are copied out first because the destination rn may be the same
      // register as either of them.
      uint32_t a = c->r[rd], v = c->r[rm];
      if (insn & (1u << 22)) {
        uint32_t old = rd8(a);
        wr8(a, v);
        c->r[rn] = old;
      } else {
        uint32_t old = rd32(a);
        wr32(a, v);
        c->r[rn] = old;
      }
      return kNext;
    }
    case 0x18:
    case 0x1A:
    case 0x1C:
    case 0x1E: {  // STREX, STREXD, STREXB, STREXH
      // Bits 22-21 index the access size in bytes: 0 is a word, 1 a doubleword, 2 a byte and 3 a
      // halfword. The load cases use the same table.
      unsigned size = (const unsigned[]){4, 8, 1, 2}[(insn >> 21) & 3];
      if (rd == 15 || rn == 15 || rm == 15) return kFail;
      // A doubleword uses the pair rm, rm + 1, which must start at an even register. r14 is
      // excluded as well because its partner would be r15.
      if (size == 8 && ((rm & 1) || rm == 14)) return kFail;
      uint64_t v = c->r[rm];
      if (size == 8) v |= uint64_t(c->r[rm + 1]) << 32;
      // The status goes to rn: 0 when the store happened, 1 when it did not. A guest retry loop
      // branches on this value.
      c->r[rn] = excl_store(c, c->r[rd], size, v);
      return kNext;
    }
    case 0x19:
    case 0x1B:
    case 0x1D:
    case 0x1F: {  // LDREX, LDREXD, LDREXB, LDREXH
      unsigned size = (const unsigned[]){4, 8, 1, 2}[(insn >> 21) & 3];
      if (rd == 15 || rn == 15) return kFail;
      if (size == 8 && ((rn & 1) || rn == 14)) return kFail;
      // The address is saved because the loaded value may overwrite its own base register, and
      // excl_load() below still needs the original.
      uint32_t a = c->r[rd];
      uint64_t v;
      switch (size) {
        case 1:
          v = rd8(a);
          break;
        case 2:
          v = rd16(a);
          break;
        case 4:
          v = rd32(a);
          break;
        default:
          v = rd32(a) | (uint64_t(rd32(a + 4)) << 32);
          break;
      }
      c->r[rn] = uint32_t(v);
      if (size == 8) c->r[rn + 1] = uint32_t(v >> 32);
      // The monitor remembers the loaded value as well as the address, since excl_store() decides
      // success by comparing memory with that value.
      excl_load(c, a, v);
      return kNext;
    }
    default:
      return kFail;
  }
}

// ---------------------------------------------------------------------------
// Loads and stores
// ---------------------------------------------------------------------------

int arm_extra_load_store(GuestCpu* c, uint32_t insn) {
  bool p = insn & (1u << 24), u = insn & (1u << 23), w = insn & (1u << 21), l = insn & (1u << 20);
  unsigned rn = (insn >> 16) & 15, rd = (insn >> 12) & 15, sh = (insn >> 5) & 3;
  // Post-indexing with W set would be an unprivileged form, which this encoding group does not
  // provide here.
  if (!p && w) return kFail;
  bool wb = !p || w;
  if (wb && rn == 15) return kFail;
  // The 8-bit immediate is split around the opcode bits: 0xA in bits 11-8 and 4 in bits 3-0 give
  // 0xA4. Otherwise bits 3-0 name an offset register, which is used unshifted.
  uint32_t off = (insn & (1u << 22)) ? (((insn >> 4) & 0xF0) | (insn & 15)) : c->r[insn & 15];
  uint32_t base = c->r[rn];
  uint32_t offaddr = u ? base + off : base - off;
  // Pre-indexing accesses the adjusted address; post-indexing accesses the old base and applies
  // the offset only to the write-back.
  uint32_t ea = p ? offaddr : base;
  if (l) {
    if (rd == 15) return kFail;
    uint32_t v = sh == 1 ? rd16(ea) : sh == 2 ? sext8(rd8(ea)) : sext16(rd16(ea));
    // Write-back comes before the destination is set, so when both are the same register the
    // loaded value wins.
    if (wb) c->r[rn] = offaddr;
    c->r[rd] = v;
    return kNext;
  }
  if (sh == 1) {  // STRH
    // Memory is written before the base is updated, so storing the base register itself stores its
    // old value.
    wr16(ea, c->r[rd]);
    if (wb) c->r[rn] = offaddr;
    return kNext;
  }
  // Doubleword transfers use rd and rd + 1: rd must be even, and r14 would pull in r15.
  if ((rd & 1) || rd == 14) return kFail;
  if (sh == 2) {  // LDRD
    // Both words are read before a register changes, and ea was computed earlier, so the pair may
    // overlap the base or offset register.
    uint32_t lo = rd32(ea), hi = rd32(ea + 4);
    if (wb) c->r[rn] = offaddr;
    c->r[rd] = lo;
    c->r[rd + 1] = hi;
  } else {  // STRD
    wr32(ea, c->r[rd]);
    wr32(ea + 4, c->r[rd + 1]);
    if (wb) c->r[rn] = offaddr;
  }
  return kNext;
}

int arm_load_store(GuestCpu* c, uint32_t insn) {
  bool p = insn & (1u << 24), u = insn & (1u << 23), b = insn & (1u << 22), w = insn & (1u << 21),
       l = insn & (1u << 20);
  unsigned rn = (insn >> 16) & 15, rd = (insn >> 12) & 15;
  bool wb = !p || w;  // post-indexed forms (also the unprivileged ones) always write back
  if (wb && rn == 15) return kFail;
  // A byte load into r15 is refused, while a word load into r15 is accepted below as an
  // interworking branch.
  if (l && b && rd == 15) return kFail;
  uint32_t off;
  if (insn & (1u << 25)) {
    uint32_t unused;
    // Addressing uses the same shifter as data processing, but its carry is discarded because
    // loads and stores do not change flags. The current C still matters as input for RRX.
    off = shift_imm(c->r[insn & 15], (insn >> 5) & 3, (insn >> 7) & 31, c->c, &unused);
  } else {
    off = insn & 0xFFF;
  }
  uint32_t base = c->r[rn];
  uint32_t offaddr = u ? base + off : base - off;
  uint32_t ea = p ? offaddr : base;
  if (l) {
    uint32_t v = b ? rd8(ea) : rd32(ea);
    // The base is updated ahead of the result. This lets the loaded value win if rd is the base,
    // and completes a stack pop before the branch when rd is 15.
    if (wb) c->r[rn] = offaddr;
    if (rd == 15) {
      interwork(c, v);
      return kBranch;
    }
    c->r[rd] = v;
    return kNext;
  }
  if (b) {
    wr8(ea, c->r[rd]);
  } else {
    wr32(ea, c->r[rd]);
  }
  if (wb) c->r[rn] = offaddr;
  return kNext;
}

// The lowest-numbered register goes with the lowest address whatever the direction, so a start
// address is computed once and then walked upward.
int arm_load_store_multiple(GuestCpu* c, uint32_t insn) {
  bool p = insn & (1u << 24), u = insn & (1u << 23), w = insn & (1u << 21), l = insn & (1u << 20);
  unsigned rn = (insn >> 16) & 15;
  uint32_t list = insn & 0xFFFF;
  // An empty list is refused, as are the bit 22 forms, which would reach user-bank registers or
  // restore CPSR from SPSR.
  if (list == 0 || (insn & (1u << 22))) return kFail;
  if (w && rn == 15) return kFail;
  uint32_t n = uint32_t(__builtin_popcount(list));
  uint32_t base = c->r[rn];
  // With base 0x1000 and three registers the first access is at 0x1000 (increment after), 0x1004
  // (increment before), 0xFF4 (decrement before) or 0xFF8 (decrement after). Write-back gives
  // 0x100C or 0xFF4.
  uint32_t a = u ? (p ? base + 4 : base) : (p ? base - 4 * n : base - 4 * n + 4);
  uint32_t wbval = u ? base + 4 * n : base - 4 * n;
  if (l) {
    // Values are gathered first, so all memory reads finish before a guest register changes. Only
    // the slots named in list are filled, and the later loops test the same bits before using
    // them.
    uint32_t vals[16];
    for (unsigned i = 0; i < 16; ++i) {
      if (list & (1u << i)) {
        vals[i] = rd32(a);
        a += 4;
      }
    }
    // If the base is itself in the list, the loaded value takes precedence and the write-back is
    // dropped.
    if (w && !(list & (1u << rn))) c->r[rn] = wbval;
    for (unsigned i = 0; i < 15; ++i) {
      if (list & (1u << i)) c->r[i] = vals[i];
    }
    if (list & 0x8000) {
      // r15 goes last and through interwork(), so bit 0 of the loaded word selects Thumb. This is
      // how a function returns by popping its saved link register.
      interwork(c, vals[15]);
      return kBranch;
    }
    return kNext;
  }
  for (unsigned i = 0; i < 16; ++i) {
    if (list & (1u << i)) {
      wr32(a, c->r[i]);
      a += 4;
    }
  }
  // Write-back follows the stores, so a base register in the list is stored with its original
  // value.
  if (w) c->r[rn] = wbval;
  return kNext;
}

// ---------------------------------------------------------------------------
// Media instructions (bits 27-25 = 011, bit 4 = 1)
// ---------------------------------------------------------------------------

int parallel_add_sub(GuestCpu* c, uint32_t insn) {
  unsigned kind = (insn >> 20) & 7, op = (insn >> 5) & 7;
  unsigned rn = (insn >> 16) & 15, rd = (insn >> 12) & 15, rm = insn & 15;
  if (kind == 0 || kind == 4 || op == 5 || op == 6) return kFail;
  if (rd == 15) return kFail;
  bool sign = kind < 4;
  unsigned mode = kind & 3;  // 1 plain (sets GE), 2 saturating, 3 halving
  uint32_t a = c->r[rn], b = c->r[rm], result = 0, ge = 0;
  if (op < 4) {
    auto half = [&](uint32_t v, int i) -> int32_t {
      uint32_t h = (v >> (16 * i)) & 0xFFFF;
      return sign ? int16_t(h) : int32_t(h);
    };
    for (int i = 0; i < 2; ++i) {
      int32_t x = half(a, i), y, sum;
      bool add;
      switch (op) {
        case 0:
          y = half(b, i);
          add = true;
          break;  // ADD16
        case 1:
          // The exchanging forms pair a lane of a with the opposite half of b. For ASX the upper
          // result is a.high + b.low and the lower is a.low - b.high; SAX uses the same pairing
          // with the operations reversed.
          y = half(b, 1 - i);
          add = i == 1;
          break;  // ASX
        case 2:
          y = half(b, 1 - i);
          add = i == 0;
          break;  // SAX
        default:
          y = half(b, i);
          add = false;
          break;  // SUB16
      }
      sum = add ? x + y : x - y;
      int32_t out;
      if (mode == 1) {
        out = sum;
        // GE means "not negative" for signed lanes, carry out for unsigned addition and no borrow
        // for unsigned subtraction. A halfword lane sets two GE bits, one per byte, so that SEL
        // can work bytewise.
        bool g = sign ? sum >= 0 : (add ? sum >= 0x10000 : sum >= 0);
        if (g) ge |= 3u << (2 * i);
      } else if (mode == 2) {
        out = sign ? std::min(std::max(sum, -32768), 32767) : std::min(std::max(sum, 0), 65535);
      } else {
        // Halving shifts the full-width sum, so the carry is kept: unsigned 0xFFFF + 0xFFFF halves
        // to 0xFFFF. For negative sums the shift is arithmetic.
        out = sum >> 1;
      }
      result |= (uint32_t(out) & 0xFFFF) << (16 * i);
    }
  } else {
    bool add = op == 4;
    for (int i = 0; i < 4; ++i) {
      uint32_t xb = (a >> (8 * i)) & 0xFF, yb = (b >> (8 * i)) & 0xFF;
      int32_t x = sign ? int8_t(xb) : int32_t(xb), y = sign ? int8_t(yb) : int32_t(yb);
      int32_t sum = add ? x + y : x - y, out;
      if (mode == 1) {
        out = sum;
        // For unsigned bytes 0xF0 + 0x20 = 0x110: the lane keeps 0x10 and its GE bit is set.
        bool g = sign ? sum >= 0 : (add ? sum >= 0x100 : sum >= 0);
        if (g) ge |= 1u << i;
      } else if (mode == 2) {
        out = sign ? std::min(std::max(sum, -128), 127) : std::min(std::max(sum, 0), 255);
      } else {
        out = sum >> 1;
      }
      result |= (uint32_t(out) & 0xFF) << (8 * i);
    }
  }
  c->r[rd] = result;
  // Only the plain modes define GE. The saturating and halving ones leave the old bits alone, and
  // none of the modes touches Q.
  if (mode == 1) c->ge = ge;
  return kNext;
}

int pack_sat_extend(GuestCpu* c, uint32_t insn) {
  unsigned op1 = (insn >> 20) & 7, op2 = (insn >> 5) & 7;
  unsigned rn = (insn >> 16) & 15, rd = (insn >> 12) & 15, rm = insn & 15;
  if (rd == 15) return kFail;
  // For the pack and saturate forms bit 5 is 0, and bits 11-7 hold a shift amount whose lowest bit
  // overlaps op2's top bit. That is why only the low bit of op2 is tested here.
  if ((op2 & 1) == 0) {
    unsigned imm = (insn >> 7) & 31;
    bool asr = insn & 0x40;
    if (op1 == 0) {  // PKHBT, PKHTB
      uint32_t a = c->r[rn], m = c->r[rm];
      if (asr) {
        // ASR #0 encodes a shift by 32. Shifting an int32 by 32 is undefined in C++, and a shift
        // by 31 fills the word with the sign bit just the same.
        uint32_t sh = uint32_t(int32_t(m) >> (imm ? imm : 31));
        c->r[rd] = (a & 0xFFFF0000u) | (sh & 0xFFFF);
      } else {
        c->r[rd] = (a & 0xFFFF) | ((m << imm) & 0xFFFF0000u);
      }
      return kNext;
    }
    if ((op1 & 2) == 0) return kFail;
    // SSAT, USAT: the saturate position sits in bits 20-16 (bit 20 is op1's low bit).
    unsigned sat = (insn >> 16) & 31;
    // The shift is done in 32 bits before widening, so bits pushed out by LSL are lost and do not
    // count towards saturation.
    int64_t v =
        asr ? int64_t(int32_t(c->r[rm]) >> (imm ? imm : 31)) : int64_t(int32_t(c->r[rm] << imm));
    if (op1 & 4) {
      c->r[rd] = usat(c, v, sat);
    } else {
      // The signed field holds the width minus one (0-31 means 1-32 bits), whereas the unsigned
      // field holds the width itself.
      c->r[rd] = uint32_t(ssat(c, v, sat + 1));
    }
    return kNext;
  }
  if (op2 == 3) {  // extensions; Rn = 15 is the plain form
    if (op1 == 1 || op1 == 5) return kFail;
    // The source is first rotated by 0, 8, 16 or 24 bits, which lets the extension start at any
    // byte.
    uint32_t v = ror32(c->r[rm], ((insn >> 10) & 3) * 8);
    uint32_t acc = rn == 15 ? 0 : c->r[rn];
    uint32_t r;
    switch (op1) {
      case 0: {  // SXTB16 / SXTAB16
        // The two halves are added separately and masked, so a carry out of the low half cannot
        // reach the high one.
        uint32_t lo = (acc + sext8(v)) & 0xFFFF, hi = ((acc >> 16) + sext8(v >> 16)) & 0xFFFF;
        r = lo | (hi << 16);
        break;
      }
      case 2:
        r = acc + sext8(v);
        break;
      case 3:
        r = acc + sext16(v);
        break;
      case 4: {  // UXTB16 / UXTAB16
        uint32_t lo = (acc + (v & 0xFF)) & 0xFFFF, hi = ((acc >> 16) + ((v >> 16) & 0xFF)) & 0xFFFF;
        r = lo | (hi << 16);
        break;
      }
      case 6:
        r = acc + (v & 0xFF);
        break;
      default:
        r = acc + (v & 0xFFFF);
        break;
    }
    c->r[rd] = r;
    return kNext;
  }
  uint32_t m = c->r[rm];
  switch ((op1 << 3) | op2) {
    case (0 << 3) | 5: {  // SEL
      uint32_t a = c->r[rn], r = 0;
      // GE bit i chooses byte i: from Rn when set, from Rm when clear. The bits come from an
      // earlier plain parallel add or subtract, which makes pairs such as USUB8 then SEL a
      // bytewise maximum.
      for (int i = 0; i < 4; ++i) r |= (((c->ge >> i) & 1) ? a : m) & (0xFFu << (8 * i));
      c->r[rd] = r;
      return kNext;
    }
    case (2 << 3) | 1: {  // SSAT16
      unsigned sat = ((insn >> 16) & 15) + 1;
      // Either half can set Q. The mask removes the sign extension of a negative low half, which
      // would otherwise spill into the upper half.
      uint32_t lo = uint32_t(ssat(c, lo16s(m), sat)) & 0xFFFF;
      uint32_t hi = uint32_t(ssat(c, hi16s(m), sat)) & 0xFFFF;
      c->r[rd] = lo | (hi << 16);
      return kNext;
    }
    case (6 << 3) | 1: {  // USAT16
      unsigned sat = (insn >> 16) & 15;
      uint32_t lo = usat(c, lo16s(m), sat), hi = usat(c, hi16s(m), sat);
      c->r[rd] = lo | (hi << 16);
      return kNext;
    }
    case (3 << 3) | 1:
      c->r[rd] = __builtin_bswap32(m);
      return kNext;     // REV
    case (3 << 3) | 5:  // REV16
      c->r[rd] = ((m & 0x00FF00FFu) << 8) | ((m >> 8) & 0x00FF00FFu);
      return kNext;
    case (7 << 3) | 5:
      // Swaps the two low bytes and sign-extends the result: 0x1280 becomes 0x8012 and then
      // 0xFFFF8012. The upper half of the source is ignored.
      c->r[rd] = sext16(((m & 0xFF) << 8) | ((m >> 8) & 0xFF));
      return kNext;
    default:
      return kFail;
  }
}

// Destination and accumulator sit in the multiply layout, rd in bits 19-16 and ra in bits 15-12.
// ra = 15 marks the form without an accumulator where one exists; it does not read the pc.
int media_multiply(GuestCpu* c, uint32_t insn) {
  unsigned op1 = (insn >> 20) & 7, op2 = (insn >> 5) & 7;
  unsigned rd = (insn >> 16) & 15, ra = (insn >> 12) & 15, rm = (insn >> 8) & 15, rn = insn & 15;
  if (rd == 15) return kFail;
  uint32_t a = c->r[rn], b = c->r[rm];
  if (op1 == 0 || op1 == 4) {
    if (op2 >= 4) return kFail;
    if (op2 & 1) b = ror32(b, 16);  // X: swap the halves of the second operand
    // The products are held in 64 bits because their sum can leave the 32-bit range: with both
    // operands 0x80008000 the two products of 0x40000000 add up to 0x80000000. That sets Q, and
    // the wrapped value is stored.
    int64_t p1 = int64_t(lo16s(a)) * lo16s(b), p2 = int64_t(hi16s(a)) * hi16s(b);
    int64_t sum = (op2 & 2) ? p1 - p2 : p1 + p2;
    if (op1 == 0) {  // SMLAD, SMLSD, SMUAD, SMUSD
      if (ra != 15) sum += int32_t(c->r[ra]);
      if (sum != int64_t(int32_t(sum))) c->q = 1;
      c->r[rd] = uint32_t(sum);
      return kNext;
    }
    if (ra == 15) return kFail;  // SMLALD, SMLSLD
    // The long forms accumulate modulo 2^64 and do not set Q. rd holds the upper word and ra the
    // lower.
    uint64_t acc = ((uint64_t(c->r[rd]) << 32) | c->r[ra]) + uint64_t(sum);
    c->r[ra] = uint32_t(acc);
    c->r[rd] = uint32_t(acc >> 32);
    return kNext;
  }
  if (op1 == 5) {  // SMMUL, SMMLA, SMMLS
    if (op2 != 0 && op2 != 1 && op2 != 6 && op2 != 7) return kFail;
    bool sub = op2 >= 6;
    // Subtraction without an accumulator is not an instruction, so ra = 15 is refused here
    // although it is valid for the additive form.
    if (sub && ra == 15) return kFail;
    int64_t prod = int64_t(int32_t(a)) * int32_t(b);
    // The accumulator is aligned with the upper half of the product, so the subtraction borrows
    // from the discarded low word too. With ra = 5 and a product of 1 the difference is
    // 0x4FFFFFFFF, giving 4.
    int64_t acc = ra == 15 ? 0 : int64_t(uint64_t(c->r[ra]) << 32);
    uint64_t r = sub ? uint64_t(acc) - uint64_t(prod) : uint64_t(acc) + uint64_t(prod);
    // Adding half of the lowest kept bit rounds to nearest instead of truncating: 0x4FFFFFFFF
    // becomes 0x57FFFFFFF and the result is 5.
    if (op2 & 1) r += 0x80000000u;
    c->r[rd] = uint32_t(r >> 32);
    return kNext;
  }
  return kFail;
}

int arm_media(GuestCpu* c, uint32_t insn) {
  switch ((insn >> 23) & 3) {
    case 0:
      return parallel_add_sub(c, insn);
    case 1:
      return pack_sat_extend(c, insn);
    case 2:
      return media_multiply(c, insn);
    default: {
      // USAD8, USADA8; the bit-field forms and the permanently undefined
      // space do not exist on this core.
      if (((insn >> 20) & 7) != 0 || ((insn >> 5) & 7) != 0) return kFail;
      unsigned rd = (insn >> 16) & 15, ra = (insn >> 12) & 15;
      if (rd == 15) return kFail;
      // All sources are read before rd is written, so the accumulator may also be the destination,
      // as it is in a running sum over a block of pixels.
      uint32_t a = c->r[insn & 15], b = c->r[(insn >> 8) & 15], sum = ra == 15 ? 0 : c->r[ra];
      for (int i = 0; i < 4; ++i) {
        int32_t d = int32_t((a >> (8 * i)) & 0xFF) - int32_t((b >> (8 * i)) & 0xFF);
        sum += uint32_t(d < 0 ? -d : d);
      }
      c->r[rd] = sum;
      return kNext;
    }
  }
}

// ---------------------------------------------------------------------------
// Coprocessor 15 and the supervisor call
// ---------------------------------------------------------------------------

int arm_cp15(GuestCpu* c, uint32_t insn) {
  unsigned opc1 = (insn >> 21) & 7, crn = (insn >> 16) & 15, rt = (insn >> 12) & 15;
  unsigned opc2 = (insn >> 5) & 7, crm = insn & 15;
  bool l = insn & (1u << 20);
  if (opc1 != 0) return kFail;
  if (crn == 13 && crm == 0) {
    if (l) {
      if (rt == 15) return kFail;
      if (opc2 == 3) {
        c->r[rt] = c->tpidruro;
        return kNext;
      }
      if (opc2 == 2) {
        c->r[rt] = c->tpidrurw;
        return kNext;
      }
      return kFail;
    }
    if (opc2 == 2) {
      c->tpidrurw = c->r[rt];
      return kNext;
    }
    return kFail;
  }
  // Accepted without effect, whatever operation is named. Reads from c7 are refused because there
  // is no value to return.
  if (crn == 7 && !l) return kNext;  // cache and barrier operations
  return kFail;
}

// Dispatches on bits 27-25 after the condition has passed. It expects arm_step to have set r15 to
// addr + 8, and returns one of the internal k results. addr is passed along for return addresses
// and pc-relative targets.
int arm_execute(GuestCpu* c, uint32_t insn, uint32_t addr) {
  switch ((insn >> 25) & 7) {
    case 0:
      // Bits 7 and 4 both set cannot be a shifted operand, so this test must precede the
      // data-processing decode. Bits 6-5 then separate multiplies and exclusives (00) from the
      // extra loads and stores.
      if ((insn & 0x90) == 0x90) {
        if ((insn & 0x60) == 0) return arm_mul_group(c, insn);
        return arm_extra_load_store(c, insn);
      }
      // This matches the four compare opcodes with S clear. A compare that sets no flags would be
      // useless, so the space holds other instructions, and data_processing() only sees compares
      // with S set.
      if ((insn & 0x01900000) == 0x01000000) return arm_misc(c, insn, addr);
      return dp_register(c, insn);
    case 1:
      if ((insn & 0x01900000) == 0x01000000) {
        if (!(insn & (1u << 21))) return kFail;  // 16-bit immediate moves are not on this core
        if (insn & (1u << 22)) return kFail;     // SPSR
        // A field mask of 0 writes nothing, so the NOP-style hints encoded in this space pass
        // through here without effect.
        write_cpsr(c, ror32(insn & 0xFF, ((insn >> 8) & 15) * 2), (insn >> 16) & 15);
        return kNext;
      }
      return dp_immediate(c, insn);
    case 2:
      return arm_load_store(c, insn);
    case 3:
      // Bit 4 is free in a register-offset load or store, whose shift amount is an immediate, so a
      // 1 there marks the media space.
      if (insn & 0x10) return arm_media(c, insn);
      return arm_load_store(c, insn);
    case 4:
      return arm_load_store_multiple(c, insn);
    case 5: {
      // Shifting left by 8 drops the opcode, and the arithmetic shift right by 6 sign-extends and
      // multiplies by 4. An immediate of 0xFFFFFE gives -8, which cancels the + 8 below and makes
      // the instruction branch to itself.
      uint32_t off = uint32_t(int32_t(insn << 8) >> 6);
      if (insn & (1u << 24)) c->r[14] = addr + 4;
      c->r[15] = addr + 8 + off;
      return kBranch;
    }
    case 6: {
      unsigned cp = (insn >> 8) & 15;
      if (cp != 10 && cp != 11) return kFail;
      // The two-register moves share the load/store space and have to be picked out first.
      if ((insn & 0x0FE00000) == 0x0C400000) return vfp_two_register_move(c, insn);
      return vfp_load_store(c, insn, addr + 8);
    }
    default: {
      if (insn & (1u << 24)) {
        c->exit_reason = GUEST_EXIT_SVC;
        c->svc_number = insn & 0xFFFFFF;
        // arm_step does not adjust r15 for kSvc, so the resume address is set here, past the SVC.
        c->r[15] = addr + 4;
        return kSvc;
      }
      unsigned cp = (insn >> 8) & 15;
      if (cp == 15) return (insn & 0x10) ? arm_cp15(c, insn) : kFail;
      if (cp != 10 && cp != 11) return kFail;
      // Bit 4 separates single register transfers from VFP arithmetic, which goes to its own step
      // routine.
      if (insn & 0x10) return vfp_transfer(c, insn, addr + 8);
      return interp_step_vfp(reinterpret_cast<GuestThread*>(c), insn) < 0 ? kFail : kNext;
    }
  }
}

// Handles condition field 15, which is a separate instruction space and not a condition. Unlike
// arm_execute it returns the public result directly (0 done, -1 refused) and sets r15 itself.
int arm_unconditional(GuestCpu* c, uint32_t insn, uint32_t addr) {
  if ((insn & 0x0E000000) == 0x0A000000) {  // BLX immediate
    // Bit 24 supplies bit 1 of the target, since Thumb code may start at a halfword boundary that
    // the word-scaled offset cannot express.
    uint32_t off = uint32_t(int32_t(insn << 8) >> 6) + ((insn >> 23) & 2);
    c->r[14] = addr + 4;
    c->thumb = 1;
    c->r[15] = addr + 8 + off;
    return 0;
  }
  // The mask leaves the add/subtract bit and the immediate/register bit open. A register form with
  // bit 4 set is not a preload and falls through to be refused. The hint itself does nothing.
  if ((insn & 0xFD70F000) == 0xF550F000 && !((insn & 0x02000000) && (insn & 0x10))) {
    c->r[15] = addr + 4;  // PLD
    return 0;
  }
  if ((insn & 0xFFFFFF00) == 0xF57FF000) {
    if (insn == 0xF57FF01F) c->excl_armed = 0;  // CLREX; the rest are barriers
    c->r[15] = addr + 4;
    return 0;
  }
  return -1;
}

// Runs one instruction located at addr and translates the internal result to the public one: 0 to
// continue, 1 for a supervisor call, -1 for a refusal.
int arm_step(GuestCpu* c, uint32_t insn, uint32_t addr) {
  unsigned cond = insn >> 28;
  if (cond == 15) return arm_unconditional(c, insn, addr);
  if (cond < 14 && !cond_passed(c, cond)) {
    // A failed condition still counts as executed: only the pc moves on.
    c->r[15] = addr + 4;
    return 0;
  }
  c->r[15] = addr + 8;  // what r15 operands read
  int r = arm_execute(c, insn, addr);
  if (r == kNext) {
    c->r[15] = addr + 4;
    return 0;
  }
  if (r == kBranch) return 0;
  if (r == kSvc) return 1;
  // Undoes the + 8 set above, so a refusal leaves the pc on the instruction and the caller can
  // report it or handle it another way.
  c->r[15] = addr;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared routines
// ---------------------------------------------------------------------------

uint32_t interp::shift_by_register(uint32_t v, int type, uint32_t amount, uint32_t cin,
                                   uint32_t* cout) {
  // An amount of 0 changes neither value nor carry. Handling it first also keeps the shifts by
  // amount - 1 and 32 - amount below within the defined range.
  if (amount == 0) {
    *cout = cin;
    return v;
  }
  switch (type) {
    case 0:
      // Amounts go up to 255, and C++ leaves shifts of 32 or more undefined. LSL #32 still moves
      // bit 0 into the carry; beyond that both result and carry are 0.
      if (amount < 32) {
        *cout = (v >> (32 - amount)) & 1;
        return v << amount;
      }
      *cout = amount == 32 ? v & 1 : 0;
      return 0;
    case 1:
      if (amount < 32) {
        *cout = (v >> (amount - 1)) & 1;
        return v >> amount;
      }
      *cout = amount == 32 ? v >> 31 : 0;
      return 0;
    case 2:
      if (amount < 32) {
        *cout = (v >> (amount - 1)) & 1;
        return uint32_t(int32_t(v) >> amount);
      }
      *cout = v >> 31;
      return uint32_t(int32_t(v) >> 31);
    default: {
      // A rotation by a nonzero multiple of 32 returns v unchanged but still sets the carry from
      // bit 31, unlike an amount of 0.
      uint32_t r = ror32(v, amount & 31);
      *cout = r >> 31;
      return r;
    }
  }
}

// A thread holds one reservation at a time, so a second exclusive load replaces the first.
void interp::excl_load(GuestCpu* c, uint32_t addr, uint64_t value) {
  c->excl_addr = addr;
  c->excl_value = value;
  c->excl_armed = 1;
}

// Emulates the exclusive monitor with a compare-and-swap: the store succeeds if the address
// matches the reservation and memory still holds the value read by the exclusive load.
uint32_t interp::excl_store(GuestCpu* c, uint32_t addr, unsigned size, uint64_t value) {
  bool armed = c->excl_armed && c->excl_addr == addr;
  // The reservation is used up whether or not the store succeeds, so a retry has to begin with a
  // new exclusive load.
  c->excl_armed = 0;
  if (!armed) return 1;
  uint64_t expected = c->excl_value;
  if (uint64_t(addr) + size > NATIVE_GUEST_SPACE) {
    // Runs past the top: compare and store byte by byte, wrapping to 0.
    for (unsigned i = 0; i < size; ++i) {
      // The whole range is compared before a byte is written, so a mismatch leaves memory
      // unchanged.
      if (rd8(addr + i) != ((expected >> (8 * i)) & 0xFF)) return 1;
    }
    for (unsigned i = 0; i < size; ++i) wr8(addr + i, uint32_t(value >> (8 * i)));
    return 0;
  }
  uint8_t* p = host(addr);
  bool ok;
  switch (size) {
    case 1: {
      uint8_t e = uint8_t(expected);
      // This is the strong form (weak = false), so it does not fail spuriously. On a mismatch the
      // builtin writes the current value into e, a local copy that is then dropped.
      ok = __atomic_compare_exchange_n(p, &e, uint8_t(value), false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
      break;
    }
    case 2: {
      uint16_t e = uint16_t(expected);
      ok = __atomic_compare_exchange_n(reinterpret_cast<uint16_t*>(p), &e, uint16_t(value), false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
      break;
    }
    case 4: {
      uint32_t e = uint32_t(expected);
      ok = __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(p), &e, uint32_t(value), false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
      break;
    }
    default: {
      uint64_t e = expected;
      ok = __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(p), &e, value, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
      break;
    }
  }
  return ok ? 0 : 1;
}

int interp_condition_passed(const GuestThread* t, int cond) {
  return cond_passed(guest_cpu(t), unsigned(cond) & 15) ? 1 : 0;
}

// The masks reduce the arguments to the widths of the instruction fields. An amount of 0 therefore
// keeps its encoded meaning: 32 for LSR and ASR, RRX for ROR.
uint32_t interp_shift_operand(uint32_t value, int type, int amount, int carry_in, int* carry_out) {
  uint32_t cout;
  uint32_t r =
      shift_imm(value, unsigned(type) & 3, unsigned(amount) & 31, uint32_t(carry_in) & 1, &cout);
  *carry_out = int(cout);
  return r;
}

void interp_store32(uint32_t address, uint32_t value) { wr32(address, value); }

int interp_step(GuestThread* t) {
  GuestCpu* c = guest_cpu(t);
  if (c->thumb) return thumb_step(c);
  uint32_t addr = c->r[15];
  return arm_step(c, rd32(addr), addr);
}

// The reduced step for single ARM instructions that recompiled code hands back.
int interp_step_arm(GuestThread* t) {
  GuestCpu* c = guest_cpu(t);
  if (c->thumb) return -1;
  uint32_t addr = c->r[15];
  uint32_t insn = rd32(addr);
  unsigned cond = insn >> 28;
  if (cond == 15) return -1;
  if (cond < 14 && !cond_passed(c, cond)) {
    c->r[15] = addr + 4;
    return 0;
  }
  bool ok;
  switch ((insn >> 25) & 7) {
    case 5:  // B, BL
      ok = true;
      break;
    case 7:  // VMOV.F32 Sd, Sm
      // The mask leaves only the condition and the register number bits free, so other VFP
      // instructions do not match.
      ok = (insn & 0x0FBF0FD0) == 0x0EB00A40;
      break;
    case 2: {  // LDR, STR, LDRB, STRB with a 12-bit immediate
      bool wb = !(insn & (1u << 24)) || (insn & (1u << 21));
      // r15 is refused as the transfer register for loads and stores alike, and also as a base
      // with write-back. A pc-relative load without write-back is accepted.
      ok = ((insn >> 12) & 15) != 15 && !(wb && ((insn >> 16) & 15) == 15);
      break;
    }
    case 0:  // data processing with an immediate-shifted register
      // Bit 4 clear rules out register-specified shifts as well as the multiplies and extra loads
      // that share this space. Writing r15 is allowed only with S clear.
      ok = !(insn & 0x10) && (insn & 0x01900000) != 0x01000000 &&
           !(((insn >> 12) & 15) == 15 && (insn & (1u << 20)));
      break;
    case 1:  // data processing with an immediate
      ok = (insn & 0x01900000) != 0x01000000 && !(((insn >> 12) & 15) == 15 && (insn & (1u << 20)));
      break;
    default:
      ok = false;
      break;
  }
  if (!ok) return -1;
  return arm_step(c, insn, addr);
}
