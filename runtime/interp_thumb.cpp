// Fallback interpreter: the 16-bit Thumb set of the guest core plus the
// BL/BLX halfword pairs. There are no other 32-bit forms and no IT blocks.
#include "runtime/interp_internal.h"

using namespace interp;

namespace {

// Moves the field's top bit up to bit 31 and shifts back arithmetically, so the 11-bit value 0x7FE
// gives 0xFFFFFFFE, that is -2. bits must be 1 to 32.
inline uint32_t sext(uint32_t v, unsigned bits) {
  return uint32_t(int32_t(v << (32 - bits)) >> (32 - bits));
}

void set_nzcv(GuestCpu* c, uint32_t r, uint32_t cf, uint32_t vf) {
  set_nz(c, r);
  c->c = cf;
  c->v = vf;
}

// Subtractions and compares come here as a + ~b + 1, so a set carry means no borrow: 5 - 3 is 5 +
// 0xFFFFFFFC + 1 = 2 with a carry out, while 3 - 5 gives 0xFFFFFFFE without one.
uint32_t add_flags(GuestCpu* c, uint32_t a, uint32_t b, uint32_t cin) {
  uint32_t cf, vf;
  uint32_t r = add_with_carry(a, b, cin, &cf, &vf);
  set_nzcv(c, r, cf, vf);
  return r;
}

int alu(GuestCpu* c, uint16_t h) {
  unsigned rd = h & 7, rm = (h >> 3) & 7;
  // Both operands are read before any write, so rd and rm may be the same register.
  uint32_t a = c->r[rd], b = c->r[rm], r, cf;
  switch ((h >> 6) & 15) {
    case 0:
      r = a & b;
      set_nz(c, r);
      break;
    case 1:
      r = a ^ b;
      set_nz(c, r);
      break;
    case 2:
    case 3:
    case 4:
    case 7: {
      // Indexed by the low three opcode bits: 2 is LSL, 3 LSR, 4 ASR and 7 ROR. The other slots
      // are fillers that these case labels don't reach. The count is the low byte of rm, so it can
      // exceed 31.
      static const int kType[8] = {0, 0, 0, 1, 2, 0, 0, 3};
      r = shift_by_register(a, kType[(h >> 6) & 7], b & 0xFF, c->c, &cf);
      set_nz(c, r);
      c->c = cf;
      break;
    }
    case 5:
      r = add_flags(c, a, b, c->c);
      break;
    case 6:
      // SBC: with the carry clear one more is taken away, so 5 - 3 becomes 5 + 0xFFFFFFFC + 0 = 1.
      r = add_flags(c, a, ~b, c->c);
      break;
    // TST, and CMP and CMN below, return early so that the write to rd at the end is skipped.
    case 8:
      set_nz(c, a & b);
      return kNext;
    case 9:
      r = add_flags(c, 0, ~b, 1);
      break;  // NEG
    case 10:
      add_flags(c, a, ~b, 1);
      return kNext;
    case 11:
      add_flags(c, a, b, 0);
      return kNext;
    case 12:
      r = a | b;
      set_nz(c, r);
      break;
    case 13:
      r = a * b;
      set_nz(c, r);
      break;
    case 14:
      r = a & ~b;
      set_nz(c, r);
      break;
    default:
      r = ~b;
      set_nz(c, r);
      break;
  }
  c->r[rd] = r;
  return kNext;
}

// ADD, CMP, MOV with high registers; BX, BLX. r15 reads the address + 4.
int high_registers(GuestCpu* c, uint16_t h, uint32_t addr) {
  // The fourth bit of rd sits apart, in bit 7. 0x4687 has low bits 7 and bit 7 set, so rd is 15
  // and rm is 0: MOV pc, r0.
  unsigned rm = (h >> 3) & 15, rd = (h & 7) | ((h >> 4) & 8);
  uint32_t m = rm == 15 ? addr + 4 : c->r[rm];
  uint32_t d = rd == 15 ? addr + 4 : c->r[rd];
  switch ((h >> 8) & 3) {
    case 0:
    case 2: {
      uint32_t r = ((h >> 8) & 3) == 0 ? d + m : m;
      if (rd == 15) {
        // ADD and MOV to pc stay in Thumb state: bit 0 is dropped, not used to choose a state as
        // BX does through interwork.
        c->r[15] = r & ~1u;
        return kBranch;
      }
      c->r[rd] = r;
      return kNext;
    }
    case 1:
      add_flags(c, d, ~m, 1);
      return kNext;
    default:
      if (h & 7) return kFail;
      if (h & 0x80) {  // BLX register
        if (rm == 15) return kFail;
        // Bit 0 marks the return address as Thumb code for a later BX lr. The target m was read
        // earlier, so BLX lr still jumps to the old lr.
        c->r[14] = (addr + 2) | 1;
      }
      interwork(c, m);
      return kBranch;
  }
}

int misc(GuestCpu* c, uint16_t h) {
  unsigned rd = h & 7, rm = (h >> 3) & 7;
  switch ((h >> 8) & 15) {
    case 0x0: {  // ADD/SUB sp, #imm7 * 4
      uint32_t imm = (h & 0x7F) * 4;
      c->r[13] = (h & 0x80) ? c->r[13] - imm : c->r[13] + imm;
      return kNext;
    }
    // SXTH, SXTB, UXTH and UXTB, in the order of bits 6 and 7. The flags stay as they are.
    case 0x2: {
      uint32_t v = c->r[rm];
      switch ((h >> 6) & 3) {
        case 0:
          c->r[rd] = uint32_t(int32_t(int16_t(v)));
          break;
        case 1:
          c->r[rd] = uint32_t(int32_t(int8_t(v)));
          break;
        case 2:
          c->r[rd] = v & 0xFFFF;
          break;
        default:
          c->r[rd] = v & 0xFF;
          break;
      }
      return kNext;
    }
    case 0x4:
    case 0x5: {  // PUSH; the registers go to ascending addresses, lr last
      uint32_t list = (h & 0xFF) | ((h & 0x100) ? 0x4000 : 0);
      if (!list) return kFail;
      // sp drops by the whole block first and the stores then climb. PUSH {r4, lr} with sp at
      // 0x1000 has two bits in the list, so sp becomes 0xFF8, r4 goes there and lr to 0xFFC.
      uint32_t a = c->r[13] - 4 * uint32_t(__builtin_popcount(list));
      c->r[13] = a;
      for (unsigned i = 0; i < 15; ++i) {
        if (list & (1u << i)) {
          wr32(a, c->r[i]);
          a += 4;
        }
      }
      return kNext;
    }
    case 0xC:
    case 0xD: {  // POP
      uint32_t list = (h & 0xFF) | ((h & 0x100) ? 0x8000 : 0);
      if (!list) return kFail;
      // vals is filled just at the indexes in the list, and the code below reads it under the same
      // bits.
      uint32_t a = c->r[13], vals[16];
      for (unsigned i = 0; i < 16; ++i) {
        if (list & (1u << i)) {
          vals[i] = rd32(a);
          a += 4;
        }
      }
      c->r[13] = a;
      for (unsigned i = 0; i < 8; ++i) {
        if (list & (1u << i)) c->r[i] = vals[i];
      }
      if (list & 0x8000) {
        // A popped pc goes through interwork like the target of BX, so a return can change to ARM
        // state.
        interwork(c, vals[15]);
        return kBranch;
      }
      return kNext;
    }
    case 0xA: {
      uint32_t v = c->r[rm];
      switch ((h >> 6) & 3) {
        case 0:
          c->r[rd] = __builtin_bswap32(v);
          return kNext;
        case 1:
          // REV16 swaps the bytes within each halfword: 0x11223344 becomes 0x22114433.
          c->r[rd] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
          return kNext;
        case 3:
          // REVSH swaps the low two bytes, then extends the sign: 0x0080 becomes 0x8000 and then
          // 0xFFFF8000.
          c->r[rd] = uint32_t(int32_t(int16_t(((v & 0xFF) << 8) | ((v >> 8) & 0xFF))));
          return kNext;
        default:
          return kFail;
      }
    }
    default:  // CPS, SETEND, BKPT, IT and the hints
      return kFail;
  }
}

int execute(GuestCpu* c, uint16_t h, uint32_t addr) {
  unsigned rd = h & 7, rn = (h >> 3) & 7;
  switch (h >> 13) {
    case 0: {
      unsigned op = (h >> 11) & 3;
      if (op < 3) {  // LSL, LSR, ASR by an immediate
        uint32_t cf;
        // The raw 5-bit count is passed on. In this encoding a count of 0 means 32 for LSR and
        // ASR, which is left to shift_imm.
        uint32_t r = shift_imm(c->r[rn], op, (h >> 6) & 31, c->c, &cf);
        set_nz(c, r);
        c->c = cf;
        c->r[rd] = r;
        return kNext;
      }
      // Bit 10 makes the same three bits a small immediate instead of a register number; bit 9
      // turns the addition into a subtraction.
      uint32_t b = (h & 0x400) ? (h >> 6) & 7 : c->r[(h >> 6) & 7];
      c->r[rd] = (h & 0x200) ? add_flags(c, c->r[rn], ~b, 1) : add_flags(c, c->r[rn], b, 0);
      return kNext;
    }
    case 1: {  // MOV, CMP, ADD, SUB with an 8-bit immediate
      unsigned d = (h >> 8) & 7;
      uint32_t imm = h & 0xFF;
      switch ((h >> 11) & 3) {
        case 0:
          c->r[d] = imm;
          set_nz(c, imm);
          break;
        case 1:
          add_flags(c, c->r[d], ~imm, 1);
          break;
        case 2:
          c->r[d] = add_flags(c, c->r[d], imm, 0);
          break;
        default:
          c->r[d] = add_flags(c, c->r[d], ~imm, 1);
          break;
      }
      return kNext;
    }
    case 2:
      if ((h >> 10) == 0x10) return alu(c, h);
      if ((h >> 10) == 0x11) return high_registers(c, h, addr);
      if ((h >> 11) == 0x09) {  // LDR from the literal pool
        // The pool base is rounded down to a word: at address 0x1002, addr + 4 is 0x1006 and the
        // offset counts from 0x1004.
        c->r[(h >> 8) & 7] = rd32(((addr + 4) & ~3u) + (h & 0xFF) * 4);
        return kNext;
      }
      {
        uint32_t a = c->r[rn] + c->r[(h >> 6) & 7];
        switch ((h >> 9) & 7) {
          case 0:
            wr32(a, c->r[rd]);
            break;
          case 1:
            wr16(a, c->r[rd]);
            break;
          case 2:
            wr8(a, c->r[rd]);
            break;
          case 3:
            c->r[rd] = uint32_t(int32_t(int8_t(rd8(a))));
            break;
          case 4:
            c->r[rd] = rd32(a);
            break;
          case 5:
            c->r[rd] = rd16(a);
            break;
          case 6:
            c->r[rd] = rd8(a);
            break;
          default:
            c->r[rd] = uint32_t(int32_t(int16_t(rd16(a))));
            break;
        }
        return kNext;
      }
    case 3: {  // STR, LDR, STRB, LDRB with an immediate offset
      uint32_t imm = (h >> 6) & 31;
      bool byte = h & 0x1000, load = h & 0x800;
      // Word offsets are scaled by 4 and reach 124 bytes; byte offsets are taken as they are and
      // reach 31.
      uint32_t a = c->r[rn] + (byte ? imm : imm * 4);
      if (byte) {
        if (load)
          c->r[rd] = rd8(a);
        else
          wr8(a, c->r[rd]);
      } else {
        if (load)
          c->r[rd] = rd32(a);
        else
          wr32(a, c->r[rd]);
      }
      return kNext;
    }
    case 4:
      if (!(h & 0x1000)) {  // STRH, LDRH
        uint32_t a = c->r[rn] + ((h >> 6) & 31) * 2;
        if (h & 0x800)
          c->r[rd] = rd16(a);
        else
          wr16(a, c->r[rd]);
        return kNext;
      } else {  // sp-relative
        unsigned d = (h >> 8) & 7;
        uint32_t a = c->r[13] + (h & 0xFF) * 4;
        if (h & 0x800)
          c->r[d] = rd32(a);
        else
          wr32(a, c->r[d]);
        return kNext;
      }
    case 5:
      if (!(h & 0x1000)) {  // ADD Rd, pc/sp, #imm8 * 4
        uint32_t base = (h & 0x800) ? c->r[13] : (addr + 4) & ~3u;
        c->r[(h >> 8) & 7] = base + (h & 0xFF) * 4;
        return kNext;
      }
      return misc(c, h);
    case 6:
      if (!(h & 0x1000)) {  // STMIA Rn!, LDMIA Rn!
        unsigned b = (h >> 8) & 7;
        uint32_t list = h & 0xFF;
        if (!list) return kFail;
        uint32_t a = c->r[b];
        uint32_t end = a + 4 * uint32_t(__builtin_popcount(list));
        if (h & 0x800) {
          uint32_t vals[8];
          for (unsigned i = 0; i < 8; ++i) {
            if (list & (1u << i)) {
              vals[i] = rd32(a);
              a += 4;
            }
          }
          // A base register that is also in the list keeps its loaded value, so the write-back is
          // left out for it.
          if (!(list & (1u << b))) c->r[b] = end;
          for (unsigned i = 0; i < 8; ++i) {
            if (list & (1u << i)) c->r[i] = vals[i];
          }
        } else {
          for (unsigned i = 0; i < 8; ++i) {
            if (list & (1u << i)) {
              wr32(a, c->r[i]);
              a += 4;
            }
          }
          // Written after the stores, so a base register in the list is stored with its old value.
          c->r[b] = end;
        }
        return kNext;
      } else {
        unsigned cond = (h >> 8) & 15;
        if (cond == 14) return kFail;  // permanently undefined
        if (cond == 15) {
          c->exit_reason = GUEST_EXIT_SVC;
          c->svc_number = h & 0xFF;
          // thumb_step leaves pc alone for kSvc, so it is moved past the SVC here.
          c->r[15] = addr + 2;
          return kSvc;
        }
        if (!cond_passed(c, cond)) return kNext;
        // The offset counts halfwords from addr + 4: 0xFE is -2, hence -4 bytes, a branch to
        // itself.
        c->r[15] = addr + 4 + (sext(h & 0xFF, 8) << 1);
        return kBranch;
      }
    default: {
      unsigned op = (h >> 11) & 3;
      if (op == 0) {  // B
        c->r[15] = addr + 4 + (sext(h & 0x7FF, 11) << 1);
        return kBranch;
      }
      if (op != 2) return kFail;  // a BL/BLX suffix on its own
      uint32_t h2 = rd16(addr + 2);
      unsigned kind = h2 >> 11;
      if (kind != 0x1F && kind != 0x1D) return kFail;
      // The first halfword holds the high offset bits and the second the low ones. F000 F802 at
      // 0x1000 gives 0x1004 + 0 + 4 = 0x1008, and lr becomes 0x1005.
      uint32_t target = addr + 4 + (sext(h & 0x7FF, 11) << 12) + ((h2 & 0x7FF) << 1);
      c->r[14] = (addr + 4) | 1;
      if (kind == 0x1F) {
        c->r[15] = target;
      } else {
        c->thumb = 0;
        // BLX enters ARM state, whose instructions are word aligned, so the low two bits are
        // cleared.
        c->r[15] = target & ~3u;
      }
      return kBranch;
    }
  }
}

}  // namespace

// Runs one instruction and returns 0 when it is done, 1 for an SVC and -1 when it can't be
// handled. Handlers that return kNext leave pc to this function; those that branch have set it
// themselves. The kFail paths return before they change a register, so after -1 the guest still
// stands at the refused instruction.
int interp::thumb_step(GuestCpu* c) {
  uint32_t addr = c->r[15];
  int r = execute(c, uint16_t(rd16(addr)), addr);
  switch (r) {
    case kNext:
      c->r[15] = addr + 2;
      return 0;
    case kBranch:
      return 0;
    case kSvc:
      return 1;
    default:
      c->r[15] = addr;
      return -1;
  }
}
