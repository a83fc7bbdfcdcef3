// Differential test of the fallback interpreter against an independent model
// of the console's CPU (libunicorn's ARM1176 with VFP). Random instruction
// words per encoding class meet random register, flag and memory state; one
// step runs in each model, then registers, flags, GE, VFP registers, the FPSCR
// flags and the memory area are compared. Where the interpreter refuses a word
// that the reference runs, the word must be one of the forms the architecture
// leaves open (refusal_reason); where the reference finds a word undefined,
// there is nothing to compare.
//
//   runtime_interp_diff [--seed=N] [--cases=N]   (or QM_INTERP_DIFF_SEED,
//   QM_INTERP_DIFF_CASES); the default seed is fixed, the default case count
//   is 220000 split over ARM, Thumb and VFP.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/guest_cpu.h"
#include "runtime/runtime.h"

namespace {

uint64_t g_seed = 0x51A7E5EEDull;
uint64_t g_cases = 0;  // 0: the default counts

constexpr uint32_t kRegion = 0x10000, kRegionSize = 0x8000, kCode = 0x14000;
constexpr int kImages = 8;

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint32_t u32() { return uint32_t(next() >> 16); }
  uint32_t below(uint32_t n) { return uint32_t((next() >> 11) % n); }
  bool chance(int pct) { return below(100) < uint32_t(pct); }
};

struct State {
  uint32_t r[16];
  uint32_t n, z, c, v, q, ge, thumb;
  uint32_t s[32];
  uint32_t fpscr, tpidruro, tpidrurw;
};

enum Kind { kAlu, kMem, kFp };

struct Case {
  const char* cls;
  bool thumb = false;
  uint8_t code[8] = {};
  int code_len = 4;
  int steps = 1;
  State init{};
  int image = 0;
};

void put_word(Case& k, int i, uint32_t w) { memcpy(k.code + 4 * i, &w, 4); }
void put_half(Case& k, int i, uint16_t h) { memcpy(k.code + 2 * i, &h, 2); }
uint32_t word(const Case& k, int i) {
  uint32_t w;
  memcpy(&w, k.code + 4 * i, 4);
  return w;
}
uint16_t half(const Case& k, int i) {
  uint16_t h;
  memcpy(&h, k.code + 2 * i, 2);
  return h;
}

// ---------------------------------------------------------------------------
// Random state
// ---------------------------------------------------------------------------

uint32_t special_value(Rng& g) {
  static const uint32_t kSpecial[] = {0,          1,          2,          0x7FFFFFFF, 0x80000000,
                                      0xFFFFFFFF, 0xFFFFFFFE, 0x80000001, 0x00008000, 0x00007FFF,
                                      0xFFFF8000, 0x0000FFFF, 0x7FFF7FFF, 0x80008000, 0x7F7F7F7F,
                                      0x80808080, 0x000000FF, 0x00010000, 31,         32,
                                      33,         255,        256,        0x100000FF};
  return kSpecial[g.below(sizeof(kSpecial) / 4)];
}

uint32_t region_address(Rng& g) {
  uint32_t a = kRegion + 0x1000 + g.below(kRegionSize - 0x2000);
  return g.chance(80) ? a & ~3u : a;
}

uint32_t random_float_bits(Rng& g) {
  switch (g.below(10)) {
    case 0: {
      static const uint32_t kF[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000,
                                    0xFF800000, 0x7FC00000, 0x7F800001, 0x00000001, 0x807FFFFF,
                                    0x00800000, 0x7F7FFFFF, 0x4F000000, 0xCF000000, 0x4F800000,
                                    0x3F000000, 0x3FC00000, 0x40200000, 0xBFC00000};
      return kF[g.below(sizeof(kF) / 4)];
    }
    case 1:
      return g.u32();
    case 2: {  // integers in float form, near the conversion limits too
      float f = float(int32_t(g.u32()) >> g.below(32));
      uint32_t b;
      memcpy(&b, &f, 4);
      return b;
    }
    default: {
      uint32_t exp = 127 - 20 + g.below(40);
      return (g.u32() & 0x807FFFFF) | (exp << 23);
    }
  }
}

void random_double(Rng& g, uint32_t* lo, uint32_t* hi) {
  uint64_t b;
  switch (g.below(8)) {
    case 0: {
      static const uint64_t kD[] = {0,
                                    0x8000000000000000ull,
                                    0x3FF0000000000000ull,
                                    0x7FF0000000000000ull,
                                    0xFFF0000000000000ull,
                                    0x7FF8000000000000ull,
                                    0x7FF0000000000001ull,
                                    1,
                                    0x41E0000000000000ull,
                                    0xC1E0000000000000ull,
                                    0x41F0000000000000ull,
                                    0x3FE0000000000000ull,
                                    0x000FFFFFFFFFFFFFull,
                                    0x0010000000000000ull};
      b = kD[g.below(sizeof(kD) / 8)];
      break;
    }
    case 1:
      b = g.next();
      break;
    case 2: {
      double d = double(int32_t(g.u32()) >> g.below(32)) + (g.chance(50) ? 0.5 : 0.0);
      memcpy(&b, &d, 8);
      break;
    }
    default: {
      uint64_t exp = 1023 - 40 + g.below(80);
      b = (g.next() & 0x800FFFFFFFFFFFFFull) | (exp << 52);
      break;
    }
  }
  *lo = uint32_t(b);
  *hi = uint32_t(b >> 32);
}

void random_state(Rng& g, Kind kind, State& s) {
  memset(&s, 0, sizeof s);
  for (int i = 0; i < 15; ++i) {
    uint32_t pick = g.below(100);
    if (kind == kMem) {
      s.r[i] = pick < 70   ? region_address(g)
               : pick < 90 ? g.below(64) * (g.chance(50) ? 4 : 1)
                           : special_value(g);
    } else {
      s.r[i] = pick < 50   ? g.u32()
               : pick < 75 ? special_value(g)
               : pick < 90 ? g.below(40)
                           : region_address(g);
    }
  }
  s.n = g.below(2);
  s.z = g.below(2);
  s.c = g.below(2);
  s.v = g.below(2);
  s.q = g.below(2);
  s.ge = g.below(16);
  for (int i = 0; i < 32; i += 2) {
    if (g.chance(50)) {
      random_double(g, &s.s[i], &s.s[i + 1]);
    } else {
      s.s[i] = random_float_bits(g);
      s.s[i + 1] = random_float_bits(g);
    }
  }
  // Vector length and stride stay 0 (the runtime never sets them); the
  // cumulative exception bits are not kept by the interpreter.
  s.fpscr = (g.u32() & 0xF0000000u) | (g.below(4) << 22) | (g.chance(50) ? 1u << 24 : 0) |
            (g.chance(70) ? 1u << 25 : 0);
  s.tpidruro = g.u32();
  s.tpidrurw = g.u32();
}

// ---------------------------------------------------------------------------
// Instruction generators, one per encoding class
// ---------------------------------------------------------------------------

uint32_t cond(Rng& g) { return (g.chance(70) ? 14u : g.below(15)) << 28; }

struct Gen {
  const char* name;
  Kind kind;
  bool thumb;
  void (*make)(Rng&, Case&);
};

void arm(Case& k, uint32_t w) { put_word(k, 0, w); }

// The compare operations have a should-be-zero destination field; keep it
// zero mostly so that the reference decodes them.
uint32_t tidy_compare(Rng& g, uint32_t w) {
  if (((w >> 23) & 3) == 2 && (w & (1u << 20)) && g.chance(85)) w &= ~0xF000u;
  return w;
}

const Gen kArmGens[] = {
    {"dp-imm", kAlu, false,
     [](Rng& g, Case& k) {
       arm(k, tidy_compare(g, cond(g) | 0x02000000 | (g.u32() & 0x01FFFFFF)));
     }},
    {"dp-imm-shift", kAlu, false,
     [](Rng& g, Case& k) {
       uint32_t w = cond(g) | (g.u32() & 0x01FFFFEF);
       if ((w & 0x01900000) == 0x01000000) w |= 1u << 20;
       arm(k, tidy_compare(g, w));
     }},
    {"dp-reg-shift", kAlu, false,
     [](Rng& g, Case& k) {
       uint32_t w = cond(g) | (g.u32() & 0x01FFFF6F) | 0x10;
       if ((w & 0x01900000) == 0x01000000) w |= 1u << 20;
       arm(k, tidy_compare(g, w));
     }},
    {"status", kAlu, false,
     [](Rng& g, Case& k) {
       uint32_t w;
       switch (g.below(3)) {
         case 0:
           w = 0x010F0000 | (g.u32() & 0x0000F000) | (g.chance(10) ? 1u << 22 : 0);
           break;  // MRS
         case 1:
           w = 0x0120F000 | (g.below(16) << 16) | g.below(16);
           break;  // MSR reg
         default:
           w = 0x0320F000 | (g.below(16) << 16) | (g.u32() & 0xFFF);
           break;  // MSR imm
       }
       arm(k, cond(g) | w);
     }},
    {"misc", kAlu, false,
     [](Rng& g, Case& k) {
       static const uint32_t kOp2[] = {0x10, 0x30, 0x50, 0x80, 0xA0, 0xC0, 0xE0};
       uint32_t w = 0x01000000 | (g.below(4) << 21) | (g.u32() & 0x000FFF0F) | kOp2[g.below(7)];
       if ((w & 0xF0) == 0x10 || (w & 0xF0) == 0x30) {
         w = (w & ~0x000FFF00u) | 0x000FFF00;
         if ((w & 0x00600000) == 0x00600000) w = (w & ~0x000F0F00u) | 0x000F0F00;
       }
       if ((w & 0xF0) == 0x50) w &= ~0xF00u;
       arm(k, cond(g) | w);
     }},
    {"multiply", kAlu, false,
     [](Rng& g, Case& k) {
       static const uint32_t kOp[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x09,
                                      0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
       arm(k, cond(g) | (kOp[g.below(13)] << 20) | (g.u32() & 0x000FFF0F) | 0x90);
     }},
    {"load-store", kMem, false,
     [](Rng& g, Case& k) {
       uint32_t w = cond(g) | 0x04000000 | (g.u32() & 0x01FFFFFF);
       if (w & 0x02000000)
         w = (w & ~0x10u & ~0xF80u) | (g.below(4) << 7);  // small shifts of small offsets
       else
         w = (w & ~0xFFFu) | g.below(256);
       arm(k, w);
     }},
    {"load-store-extra", kMem, false,
     [](Rng& g, Case& k) {
       uint32_t w = cond(g) | (g.u32() & 0x01FFFF0F) | 0x90 | ((1 + g.below(3)) << 5);
       if (!(w & (1u << 22))) w &= ~0xF00u;
       arm(k, w);
     }},
    {"load-store-multiple", kMem, false,
     [](Rng& g, Case& k) {
       arm(k, cond(g) | 0x08000000 | (g.u32() & 0x01BFFFFF) | (g.chance(3) ? 1u << 22 : 0));
     }},
    {"branch", kAlu, false,
     [](Rng& g, Case& k) {
       arm(k,
           cond(g) | 0x0A000000 | (g.u32() & 0x01000000) | ((g.below(0x800) - 0x400) & 0xFFFFFF));
     }},
    {"swap-exclusive", kMem, false,
     [](Rng& g, Case& k) {
       uint32_t c = cond(g) & 0xE0000000;  // always-run: a pair of unconditional steps
       uint32_t rn = g.below(13), rt = g.below(12) & ~1u, rd = g.below(13), rs = g.below(13);
       uint32_t size = g.below(4) << 21;
       switch (g.below(4)) {
         case 0:  // SWP, SWPB
           arm(k, c | 0x01000090 | (g.below(2) << 22) | (rn << 16) | (rd << 12) | g.below(13));
           return;
         case 1:  // load-exclusive then store-exclusive
         case 2: {
           uint32_t rb = g.chance(70) ? rn : g.below(13);
           put_word(k, 0, c | 0x01900F9F | size | (rn << 16) | (rt << 12));
           put_word(k, 1, c | 0x01800F90 | size | (rb << 16) | (rs << 12) | (g.below(6) * 2));
           k.code_len = 8;
           k.steps = 2;
           return;
         }
         default:  // CLREX then store-exclusive
           put_word(k, 0, 0xF57FF01F);
           put_word(k, 1, c | 0x01800F90 | size | (rn << 16) | (rs << 12) | (g.below(6) * 2));
           k.code_len = 8;
           k.steps = 2;
           return;
       }
     }},
    {"parallel", kAlu, false,
     [](Rng& g, Case& k) {
       arm(k,
           cond(g) | 0x06000F10 | (g.below(8) << 20) | (g.u32() & 0x000FF00F) | (g.below(8) << 5));
     }},
    {"pack-sat-extend", kAlu, false,
     [](Rng& g, Case& k) {
       uint32_t w = cond(g) | 0x06800010 | (g.below(8) << 20) | (g.u32() & 0x000FFFEF);
       if ((w & 0x70) == 0x70) w &= ~0x300u;  // extension: bits 9-8 are zero
       arm(k, w);
     }},
    {"media-multiply", kAlu, false,
     [](Rng& g, Case& k) {
       uint32_t w =
           cond(g) | 0x07000010 | (g.below(8) << 20) | (g.u32() & 0x000FFF0F) | (g.below(8) << 5);
       if (g.chance(30)) w |= 0xF000;
       if (g.chance(20)) w = (w & 0xF00FFFFF) | 0x07800000;  // USAD8 / USADA8
       arm(k, w & ~((w & 0x07F00000) == 0x07800000 ? 0xE0u : 0u));
     }},
    {"cp15", kAlu, false,
     [](Rng& g, Case& k) {
       uint32_t opc2 = g.chance(80) ? 2 + g.below(2) : g.below(8);
       uint32_t w =
           0x0E100F10 | (g.below(2) << 20) | (13 << 16) | (g.below(15) << 12) | (opc2 << 5);
       if (g.chance(15))
         w = 0x0E070F9A | (g.below(15) << 12) | (g.chance(50) ? 0x0000001A : 0);  // barriers
       arm(k, cond(g) | w);
     }},
    {"unconditional", kMem, false,
     [](Rng& g, Case& k) {
       switch (g.below(5)) {
         case 0:
           arm(k, 0xFA000000 | (g.u32() & 0x01000000) | ((g.below(0x800) - 0x400) & 0xFFFFFF));
           return;
         case 1:
           arm(k, 0xF550F000 | (g.u32() & 0x008F0FFF));
           return;  // PLD immediate
         case 2:
           arm(k, 0xF750F000 | (g.u32() & 0x008F0FEF));
           return;  // PLD register
         case 3:
           arm(k, 0xF57FF01F);
           return;  // CLREX
         default:
           arm(k, g.chance(50) ? 0xF57FF04F | (g.below(3) << 4)
                               : (0xF0000000 | (g.u32() & 0x0FFFFFFF)));
           return;
       }
     }},
    {"svc", kAlu, false,
     [](Rng& g, Case& k) { arm(k, cond(g) | 0x0F000000 | (g.u32() & 0xFFFFFF)); }},
    {"random", kMem, false, [](Rng& g, Case& k) { arm(k, g.u32()); }},
};

const Gen kVfpGens[] = {
    {"vfp-data", kFp, false,
     [](Rng& g, Case& k) {
       static const uint32_t kOpc[] = {0x0, 0x1, 0x2, 0x3, 0x8, 0xB};
       uint32_t opc = kOpc[g.below(6)];
       uint32_t w = cond(g) | 0x0E000A00 | ((opc & 8) << 20) | ((opc & 3) << 20) |
                    (g.u32() & 0x004FF0EF) | (g.below(2) << 8);
       if (opc == 0xB) {
         static const uint32_t kExt[] = {0, 1, 4, 5, 7, 8, 12, 13};
         w = (w & ~0x000F0000u) | (kExt[g.below(8)] << 16) | 0x40;
         if (((w >> 16) & 15) == 5) w &= ~0x2Fu;
         if (((w >> 16) & 15) == 7) w |= 0x80;
       } else if (opc == 0x8) {
         w &= ~0x40u;
       }
       // The console has only d0-d15: a double register number with its top
       // bit set is undefined there, while the interpreter ignores that bit.
       if ((w & 0x100) && g.chance(90)) w &= ~0x004000A0u;
       arm(k, w);
     }},
    {"vfp-transfer", kFp, false,
     [](Rng& g, Case& k) {
       uint32_t rt = g.below(15), w;
       switch (g.below(5)) {
         case 0:
           w = 0x0E000A10 | (g.below(2) << 20) | (g.below(16) << 16) | (rt << 12) |
               (g.below(2) << 7);
           break;
         case 1:
           w = 0x0E000B10 | (g.below(2) << 21) | (g.below(2) << 20) | (g.below(16) << 16) |
               (rt << 12);
           break;
         case 2:
           w = 0x0EF10A10 | (g.chance(30) ? 0xF000 : rt << 12);
           break;  // VMRS FPSCR
         case 3:
           w = 0x0EE10A10 | (rt << 12);
           break;  // VMSR FPSCR
         default:  // two registers
           w = 0x0C400A10 | (g.below(2) << 20) | (g.below(15) << 16) | (rt << 12) |
               (g.below(2) << 8) | (g.below(2) << 5) | g.below(16);
           break;
       }
       arm(k, cond(g) | w);
     }},
    {"vfp-load-store", kMem, false,
     [](Rng& g, Case& k) {
       static const uint32_t kPuw[] = {0x2, 0x3, 0x6, 0x7, 0x9, 0xC, 0xD};  // P U W bits with L
       uint32_t puw = kPuw[g.below(7)] << 1;
       uint32_t p = (puw >> 3) & 1, u = (puw >> 2) & 1, w = (puw >> 1) & 1;
       uint32_t l = g.below(2);
       uint32_t imm = (p && !w) ? g.below(256) : g.below(17);
       uint32_t dp = g.below(2), vd = g.below(16), dbit = g.below(2);
       if (dp && g.chance(90)) dbit = 0;  // d16-d31 do not exist on the console
       if (!(p && !w) && g.chance(85)) {
         // Mostly lists that fit the register file, doubles in pairs of words.
         uint32_t room = dp ? 2 * (16 - vd) : 32 - ((vd << 1) | dbit);
         imm = 1 + g.below(room < 16 ? room : 16);
         if (dp) imm = (imm + 1) & ~1u;
       }
       uint32_t insn = cond(g) | 0x0C000A00 | (p << 24) | (u << 23) | (dbit << 22) | (w << 21) |
                       (l << 20) | ((g.chance(5) ? 15 : g.below(15)) << 16) | (vd << 12) |
                       (dp << 8) | imm;
       arm(k, insn);
     }},
};

void th(Case& k, uint16_t h) {
  k.thumb = true;
  k.code_len = 4;
  put_half(k, 0, h);
  put_half(k, 1, 0xBF00);
}

const Gen kThumbGens[] = {
    {"t-shift-add-sub", kAlu, true, [](Rng& g, Case& k) { th(k, uint16_t(g.u32() & 0x1FFF)); }},
    {"t-imm8", kAlu, true, [](Rng& g, Case& k) { th(k, uint16_t(0x2000 | (g.u32() & 0x1FFF))); }},
    {"t-alu", kAlu, true, [](Rng& g, Case& k) { th(k, uint16_t(0x4000 | (g.u32() & 0x3FF))); }},
    {"t-high-bx", kAlu, true,
     [](Rng& g, Case& k) {
       uint16_t h = uint16_t(0x4400 | (g.u32() & 0x3FF));
       if ((h & 0x300) == 0x300) h &= ~7;
       th(k, h);
     }},
    {"t-literal", kMem, true, [](Rng& g, Case& k) { th(k, uint16_t(0x4800 | (g.u32() & 0x7FF))); }},
    {"t-load-store", kMem, true,
     [](Rng& g, Case& k) {
       static const uint16_t kBase[] = {0x5000, 0x6000, 0x7000, 0x8000, 0x9000};
       th(k, uint16_t(kBase[g.below(5)] | (g.u32() & 0xFFF)));
     }},
    {"t-add-pc-sp", kAlu, true,
     [](Rng& g, Case& k) { th(k, uint16_t(0xA000 | (g.u32() & 0xFFF))); }},
    {"t-misc", kMem, true,
     [](Rng& g, Case& k) {
       static const uint16_t kBase[] = {0xB000, 0xB200, 0xB400, 0xB500, 0xBC00, 0xBD00, 0xBA00};
       uint16_t h = uint16_t(kBase[g.below(7)] | (g.u32() & 0xFF));
       if (g.chance(5)) h = uint16_t(0xB000 | (g.u32() & 0xFFF));
       th(k, h);
     }},
    {"t-multiple", kMem, true,
     [](Rng& g, Case& k) { th(k, uint16_t(0xC000 | (g.u32() & 0xFFF))); }},
    {"t-branch", kAlu, true,
     [](Rng& g, Case& k) {
       switch (g.below(4)) {
         case 0:
           th(k, uint16_t(0xD000 | (g.u32() & 0xFFF)));
           return;
         case 1:
           th(k, uint16_t(0xE000 | (g.u32() & 0x7FF)));
           return;
         default: {  // BL / BLX pairs (and broken pairs)
           k.thumb = true;
           k.code_len = 4;
           put_half(k, 0, uint16_t(0xF000 | ((g.below(64) - 32) & 0x7FF)));
           uint16_t suffix = g.chance(80) ? 0xF800 : g.chance(75) ? 0xE800 : uint16_t(g.u32());
           uint16_t low = uint16_t(g.u32() & 0x7FF);
           if (suffix == 0xE800) low &= ~1;
           put_half(k, 1, uint16_t(suffix | low));
           return;
         }
       }
     }},
    {"t-random", kMem, true, [](Rng& g, Case& k) { th(k, uint16_t(g.u32())); }},
};

// ---------------------------------------------------------------------------
// The two models
// ---------------------------------------------------------------------------

const uc_arm_reg kUcRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};

struct Models {
  uc_engine* uc = nullptr;
  int intno = -1;
  std::vector<std::vector<uint8_t>> images;

  int executed = 0, limit = 1;

  // Stops the reference before the instruction after the last one under
  // test, wherever a branch went (its own count overshoots across blocks).
  static void on_code(uc_engine* uc, uint64_t, uint32_t, void* user) {
    auto* self = static_cast<Models*>(user);
    if (self->executed++ >= self->limit) uc_emu_stop(uc);
  }

  static void on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
    static_cast<Models*>(user)->intno = int(intno);
    uc_emu_stop(uc);
  }

  bool open(Rng& g) {
    if (native_reserve_guest_memory() != 0) return false;
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) return false;
    int model = UC_CPU_ARM_1176;
    if (uc_ctl_set_cpu_model(uc, model) != UC_ERR_OK) return false;
    if (uc_mem_map(uc, kRegion, kRegionSize, UC_PROT_ALL) != UC_ERR_OK) return false;
    uint32_t cpacr = 0x00F00000, fpexc = 0x40000000;
    uc_reg_write(uc, UC_ARM_REG_C1_C0_2, &cpacr);
    uc_reg_write(uc, UC_ARM_REG_FPEXC, &fpexc);
    uc_hook h;
    uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0);
    uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, 1, 0);
    images.resize(kImages);
    for (auto& im : images) {
      im.resize(kRegionSize);
      for (auto& b : im) b = uint8_t(g.u32());
    }
    return true;
  }
  ~Models() {
    if (uc) uc_close(uc);
  }

  // Thread ID registers through the coprocessor interface (the non-secure bank
  // that user code reads).
  void set_cp15(uint32_t crn, uint32_t crm, uint32_t opc2, uint32_t v) {
    uc_arm_cp_reg r = {15, 0, 0, crn, crm, 0, opc2, v};
    uc_reg_write(uc, UC_ARM_REG_CP_REG, &r);
  }
  uint32_t get_cp15(uint32_t crn, uint32_t crm, uint32_t opc2) {
    uc_arm_cp_reg r = {15, 0, 0, crn, crm, 0, opc2, 0};
    uc_reg_read(uc, UC_ARM_REG_CP_REG, &r);
    return uint32_t(r.val);
  }

  static uint32_t cpsr_of(const State& s) {
    return (s.n << 31) | (s.z << 30) | (s.c << 29) | (s.v << 28) | (s.q << 27) | (s.ge << 16) |
           (s.thumb << 5) | 0x10;
  }

  // Returns the unicorn error; intno is the exception met, -1 for none.
  // `stop_at` is where the interpreter ended: the reference stops there
  // before running anything (a skipped conditional instruction at a branch
  // target would otherwise slip past the instruction hook).
  uc_err run_reference(const Case& k, State& out, uint32_t stop_at) {
    uc_mem_write(uc, kRegion, images[k.image].data(), kRegionSize);
    uc_mem_write(uc, kCode, k.code, k.code_len);
    // Translated blocks outlive memory writes: drop every block of the area,
    // or a branch would run code of an earlier case.
    uc_ctl_remove_cache(uc, kRegion, kRegion + kRegionSize);
    State s = k.init;
    s.r[15] = kCode;
    uint32_t cpsr = cpsr_of(s) & ~0x20u;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    for (int i = 0; i < 15; ++i) uc_reg_write(uc, kUcRegs[i], &s.r[i]);
    for (int i = 0; i < 32; ++i) uc_reg_write(uc, UC_ARM_REG_S0 + i, &s.s[i]);
    uc_reg_write(uc, UC_ARM_REG_FPSCR, &s.fpscr);
    uint32_t fpexc = 0x40000000;
    uc_reg_write(uc, UC_ARM_REG_FPEXC, &fpexc);
    set_cp15(13, 0, 3, s.tpidruro);
    set_cp15(13, 0, 2, s.tpidrurw);
    intno = -1;
    executed = 0;
    limit = k.steps;
    uc_err err = uc_emu_start(uc, kCode | (k.thumb ? 1 : 0), stop_at, 0, 0);
    for (int i = 0; i < 16; ++i) uc_reg_read(uc, kUcRegs[i], &out.r[i]);
    uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
    out.n = cpsr >> 31;
    out.z = (cpsr >> 30) & 1;
    out.c = (cpsr >> 29) & 1;
    out.v = (cpsr >> 28) & 1;
    out.q = (cpsr >> 27) & 1;
    out.ge = (cpsr >> 16) & 15;
    out.thumb = (cpsr >> 5) & 1;
    for (int i = 0; i < 32; ++i) uc_reg_read(uc, UC_ARM_REG_S0 + i, &out.s[i]);
    uc_reg_read(uc, UC_ARM_REG_FPSCR, &out.fpscr);
    out.tpidruro = get_cp15(13, 0, 3);
    out.tpidrurw = get_cp15(13, 0, 2);
    return err;
  }

  // Runs the interpreter; returns the last step's result.
  int run_interp(const Case& k, GuestCpu& cpu) {
    memcpy(native_guest_base + kRegion, images[k.image].data(), kRegionSize);
    memcpy(native_guest_base + kCode, k.code, size_t(k.code_len));
    memset(&cpu, 0, sizeof cpu);
    const State& s = k.init;
    memcpy(cpu.r, s.r, sizeof cpu.r);
    cpu.r[15] = kCode;
    cpu.n = s.n;
    cpu.z = s.z;
    cpu.c = s.c;
    cpu.v = s.v;
    cpu.q = s.q;
    cpu.ge = s.ge;
    cpu.mode = 16;
    cpu.thumb = k.thumb;
    memcpy(cpu.s, s.s, sizeof cpu.s);
    cpu.fpscr = s.fpscr;
    cpu.tpidruro = s.tpidruro;
    cpu.tpidrurw = s.tpidrurw;
    // The host mode the run loop makes from FPSCR.
    static const uint32_t kRound[4] = {0x0000, 0x4000, 0x2000, 0x6000};
    uint32_t saved = _mm_getcsr();
    uint32_t m = (saved & ~0xE040u) | kRound[(s.fpscr >> 22) & 3] | 0x1F80 |
                 ((s.fpscr & (1u << 24)) ? 0x8040 : 0);
    _mm_setcsr(m);
    int r = 0;
    GuestThread* t = reinterpret_cast<GuestThread*>(&cpu);
    for (int i = 0; i < k.steps; ++i) {
      r = interp_step(t);
      if (r != 0) break;
    }
    _mm_setcsr(saved);
    return r;
  }
};

bool is_nan32(uint32_t b) { return (b & 0x7F800000) == 0x7F800000 && (b & 0x7FFFFF); }
bool is_nan64(uint64_t b) {
  return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0xFFFFFFFFFFFFFull);
}

// Whether the VFP data-processing word writes doubles.
bool writes_double(uint32_t insn) {
  bool dp = insn & 0x100;
  if ((insn & 0x0FB00E50) == 0x0EB00A40) {  // extension space
    unsigned opc2 = (insn >> 16) & 15;
    if (opc2 == 7) return !dp;     // conversion writes the other size
    if (opc2 >= 12) return false;  // to integer: a single
  }
  return dp;
}

// Cases whose outcome the architecture leaves open, or where the interpreter
// deliberately differs from the console; their comparison is skipped.
const char* masked(const Case& k) {
  if (k.thumb) return nullptr;
  uint32_t w = word(k, 0);
  if ((w >> 28) == 15) return nullptr;
  unsigned rn = (w >> 16) & 15, rd = (w >> 12) & 15, rs = (w >> 8) & 15, rm = w & 15;
  // Data processing with a register-specified shift and r15 as any operand
  // or the destination: unpredictable; the interpreter reads address + 12.
  if ((w & 0x0E000090) == 0x00000010 && (w & 0x01900000) != 0x01000000 &&
      (rn == 15 || rd == 15 || rs == 15 || rm == 15)) {
    return "register-shifted operand with r15";
  }
  // LDRD with write-back into one of its own destinations: unpredictable.
  if ((w & 0x0E1000F0) == 0x000000D0 && (!(w & (1u << 24)) || (w & (1u << 21))) &&
      (rn == rd || rn == rd + 1)) {
    return "LDRD writes back into a loaded register";
  }
  // LDRD with a register offset that is one of its destinations: unpredictable.
  if ((w & 0x0E5000F0) == 0x000000D0 && (rm == rd || rm == rd + 1))
    return "LDRD offset register loaded";
  // SMLAD whose two products are both 0x8000 * 0x8000: their sum overflows 32
  // bits, but the accumulator can bring the total back in range. The
  // architecture sets Q only when the total overflows (so does the
  // interpreter); this reference version also sets it for the product sum.
  if ((w & 0x0FF000D0) == 0x07000010 && rd != 15 && rm != 15 && rs != 15) {
    uint32_t a = k.init.r[rm], b = k.init.r[rs];
    if (w & 0x20) b = (b >> 16) | (b << 16);
    int64_t p1 = int64_t(int16_t(a)) * int16_t(b),
            p2 = int64_t(int16_t(a >> 16)) * int16_t(b >> 16);
    int64_t total = p1 + p2 + int32_t(k.init.r[rd]);
    if (p1 + p2 > INT32_MAX && total == int64_t(int32_t(total)))
      return "SMLAD Q from the product sum";
  }
  return nullptr;
}

// Why the interpreter may refuse a word that the reference runs: forms the
// architecture leaves unpredictable (or that a later architecture version
// defines), where the interpreter gives -1 rather than guess, and the
// unconditional instructions it leaves out on purpose (SETEND, CPS, SRS, RFE).
// Any other refusal of a word the reference runs is a fault.
const char* arm_refusal_reason(uint32_t w) {
  unsigned rn = (w >> 16) & 15, rd = (w >> 12) & 15, rs = (w >> 8) & 15, rm = w & 15;
  bool p = w & (1u << 24), wb = !p || (w & (1u << 21)), l = w & (1u << 20);
  if ((w >> 28) == 15) {
    bool blx = (w & 0x0E000000) == 0x0A000000;
    bool pld = (w & 0xFD70F000) == 0xF550F000 && !((w & 0x02000000) && (w & 0x10));
    bool clrex_barrier = (w & 0xFFFFFF00) == 0xF57FF000;
    return blx || pld || clrex_barrier ? nullptr : "unconditional instruction left out";
  }
  switch ((w >> 25) & 7) {
    case 0:
      if ((w & 0x90) == 0x90 && (w & 0x60) == 0) {  // multiplies, swaps, exclusive access
        bool mul = !(w & (1u << 24)), excl_load = (w & 0x01900000) == 0x01900000;
        if (rn == 15 || rd == 15 || (!excl_load && rm == 15) || (mul && rs == 15))
          return "r15 in a multiply, swap or exclusive access";
        if ((w & 0x01E00000) == 0x01A00000 &&
            ((excl_load ? rd : rm) & 1 || (excl_load ? rd : rm) == 14))
          return "doubleword exclusive access with an odd or r14 pair";
        return nullptr;
      }
      if ((w & 0x90) == 0x90) {  // halfword, signed and doubleword transfers
        if (!p && (w & (1u << 21)))
          return "post-indexed halfword form with W (unprivileged, later)";
        if (wb && rn == 15) return "write-back to r15";
        if (l && rd == 15) return "halfword or signed load into r15";
        if (!l && ((w >> 5) & 3) != 1 && rd == 14) return "doubleword transfer of r14 and r15";
        return nullptr;
      }
      if ((w & 0x01900000) == 0x01000000) {  // status moves, BX, CLZ, Q*, 16-bit multiplies
        unsigned op2 = (w >> 4) & 15;
        if (op2 & 8)
          return rn == 15 || rd == 15 || rs == 15 || rm == 15 ? "r15 in a 16-bit multiply"
                                                              : nullptr;
        if (op2 == 0 && (w & (1u << 22))) return "SPSR access in user mode";
        bool clz = op2 == 1 && ((w >> 21) & 3) == 3;
        if ((op2 == 0 && !(w & (1u << 21))) || clz || op2 == 5)
          return rd == 15 ? "r15 as the destination of MRS, CLZ or a saturating add" : nullptr;
        return nullptr;
      }
      [[fallthrough]];
    case 1:
      if ((w & 0x01900000) == 0x01000000)
        return (w & (1u << 22)) ? "SPSR access in user mode" : nullptr;
      return rd == 15 && l && ((w >> 23) & 3) != 2 ? "data processing into r15 with S" : nullptr;
    case 2:
    case 3:
      if (((w >> 25) & 7) == 3 && (w & 0x10)) {  // media instructions
        unsigned group = (w >> 23) & 3, op1 = (w >> 20) & 7, op2 = (w >> 5) & 7;
        if ((group >= 2 ? rn : rd) == 15) return "r15 as the destination of a media instruction";
        if (group == 2 && rd == 15 && (op1 == 4 || (op1 == 5 && op2 >= 6)))
          return "r15 as the low accumulator of SMLALD/SMLSLD or of SMMLS";
        return nullptr;
      }
      if (wb && rn == 15) return "write-back to r15";
      if (l && (w & (1u << 22)) && rd == 15) return "byte load into r15";
      return nullptr;
    case 4:
      if ((w & (1u << 21)) && rn == 15) return "write-back to r15";
      if (w & (1u << 22)) return "user registers or exception return";
      if ((w & 0xFFFF) == 0) return "empty register list";
      return nullptr;
    case 6:
      // CP15 has only single-register transfers here; the reference takes a
      // few two-register and load/store forms (block cache operations).
      if (((w >> 8) & 15) == 15) return "CP15 two-register or load/store transfer";
      if ((w & 0x0FE00000) == 0x0C400000) {  // VMOV of two ARM registers
        bool dp = w & 0x100;
        if (rd == 15 || rn == 15 || (l && rd == rn) || (!dp && ((rm << 1) | ((w >> 5) & 1)) == 31))
          return "two-register VMOV with r15, one register twice or s31";
        return nullptr;
      }
      if ((w & (1u << 21)) && rn == 15) return "write-back to r15";
      if (!(p && !(w & (1u << 21))) && p != bool((w >> 23) & 1)) {  // VLDM, VSTM
        unsigned first = (w & 0x100) ? 2 * rd : (rd << 1) | ((w >> 22) & 1);
        unsigned words = (w & 0x100) ? (w & 0xFE) : (w & 0xFF);
        if (first + words > 32) return "register list past s31";
      }
      return nullptr;
    case 7:
      // (VMRS APSR_nzcv, FPSCR is the one defined use of r15 here.)
      if ((w & 0x01000010) == 0x00000010 && rd == 15 && (w & 0x0FFF0FFF) != 0x0EF10A10)
        return "r15 as a coprocessor transfer register";
      return nullptr;
    default:
      return nullptr;
  }
}

const char* thumb_refusal_reason(uint16_t h, uint16_t h2) {
  if ((h & 0xF800) == 0xF000)
    return (h2 >> 11) == 0x1F || (h2 >> 11) == 0x1D ? nullptr : "32-bit Thumb-2 encoding";
  if (h >= 0xE800) return "32-bit Thumb-2 encoding";
  if ((h & 0xF500) == 0xB100) return "CBZ or CBNZ (Thumb-2)";
  if ((h & 0xFF00) == 0xBF00) return "IT or a hint (Thumb-2)";
  if ((h & 0xFFC0) == 0xB640) return "CPS or SETEND";
  if ((h & 0xFF00) == 0x4700 && ((h & 7) || h == 0x47F8))
    return "BX or BLX with low bits set, or BLX pc";
  if ((h & 0xF600) == 0xB400 && (h & 0x1FF) == 0) return "empty PUSH or POP";
  if ((h & 0xF000) == 0xC000 && (h & 0xFF) == 0) return "empty LDMIA or STMIA";
  return nullptr;
}

const char* refusal_reason(const Case& k) {
  if (k.thumb) return thumb_refusal_reason(half(k, 0), half(k, 1));
  for (int i = 0; i < k.steps; ++i) {
    if (const char* why = arm_refusal_reason(word(k, i))) return why;
  }
  return nullptr;
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}

std::string describe_state(const State& s, bool vfp) {
  std::string o;
  for (int i = 0; i < 16; ++i) o += " r" + std::to_string(i) + "=" + hex(s.r[i]);
  char b[128];
  snprintf(b, sizeof b, " nzcvq=%u%u%u%u%u ge=%x T=%u fpscr=%08x", s.n, s.z, s.c, s.v, s.q, s.ge,
           s.thumb, s.fpscr);
  o += b;
  if (vfp) {
    for (int i = 0; i < 32; ++i) o += " s" + std::to_string(i) + "=" + hex(s.s[i]);
  }
  return o;
}

// Compares the interpreter's record with the reference state; empty when equal.
std::string compare(const Case& k, const GuestCpu& cpu, const State& ref) {
  std::string d;
  for (int i = 0; i < 16; ++i) {
    // An interworking branch to ARM state at an address with bit 1 set is
    // left open by the architecture; the interpreter clears bits 0-1.
    if (i == 15 && !ref.thumb && !cpu.thumb && (ref.r[15] & 2) && cpu.r[15] == (ref.r[15] & ~3u))
      continue;
    if (cpu.r[i] != ref.r[i])
      d += " r" + std::to_string(i) + ":" + hex(cpu.r[i]) + "/" + hex(ref.r[i]);
  }
  auto flag = [&](const char* name, uint32_t a, uint32_t b) {
    if (a != b) d += std::string(" ") + name + ":" + std::to_string(a) + "/" + std::to_string(b);
  };
  flag("N", cpu.n, ref.n);
  flag("Z", cpu.z, ref.z);
  flag("C", cpu.c, ref.c);
  flag("V", cpu.v, ref.v);
  flag("Q", cpu.q, ref.q);
  flag("GE", cpu.ge, ref.ge);
  flag("T", cpu.thumb, ref.thumb);
  // NaN results: the host's default NaN differs in sign and payload from the
  // console's, so two NaNs count as equal.
  // Flush to zero: the host flushes a result that is tiny after rounding, the
  // console one that is tiny before it, so a result just below the smallest
  // normal that rounds up to it is that normal here and zero there.
  uint32_t insn = k.thumb ? 0 : word(k, 0);
  bool fp_data = !k.thumb && (insn & 0x0F000E10) == 0x0E000A00;
  bool dbl = fp_data && writes_double(insn);
  bool fz = k.init.fpscr & (1u << 24);
  for (int i = 0; i < 32; ++i) {
    if (cpu.s[i] == ref.s[i]) continue;
    if (fp_data) {
      if (dbl) {
        int e = i & ~1;
        uint64_t a = cpu.s[e] | (uint64_t(cpu.s[e + 1]) << 32),
                 b = ref.s[e] | (uint64_t(ref.s[e + 1]) << 32);
        if (is_nan64(a) && is_nan64(b)) continue;
        if (fz && (a & ~(1ull << 63)) == 0x0010000000000000ull && b == (a & (1ull << 63))) continue;
      } else if (is_nan32(cpu.s[i]) && is_nan32(ref.s[i])) {
        continue;
      } else if (fz && (cpu.s[i] & 0x7FFFFFFF) == 0x00800000 &&
                 ref.s[i] == (cpu.s[i] & 0x80000000)) {
        continue;
      }
    }
    d += " s" + std::to_string(i) + ":" + hex(cpu.s[i]) + "/" + hex(ref.s[i]);
  }
  // NZCV and the control bits the interpreter honours.
  const uint32_t kFpscrMask = 0xF3C00000u;
  if ((cpu.fpscr & kFpscrMask) != (ref.fpscr & kFpscrMask))
    d += " fpscr:" + hex(cpu.fpscr) + "/" + hex(ref.fpscr);
  if (cpu.tpidrurw != ref.tpidrurw) d += " tpidrurw:" + hex(cpu.tpidrurw) + "/" + hex(ref.tpidrurw);
  return d;
}

struct Stats {
  uint64_t cases = 0, compared = 0, faulted = 0, masked = 0, both_refused = 0, interp_refused = 0,
           core_undefined = 0, mismatches = 0;
};

void run_classes(const Gen* gens, size_t ngens, uint64_t count, uint64_t seed) {
  Rng g{seed * 0x9E3779B97F4A7C15ull + 1};
  Models m;
  ASSERT_TRUE(m.open(g)) << "reference CPU model or guest memory unavailable";
  std::map<std::string, Stats> stats;
  std::map<std::string, std::map<uint32_t, int>> refused_samples;
  std::map<std::string, uint64_t> mask_reasons, refusal_reasons;
  int printed = 0;
  uint64_t failures = 0;
  std::vector<uint8_t> mem_i(kRegionSize), mem_r(kRegionSize);
  for (uint64_t n = 0; n < count; ++n) {
    const Gen& gen = gens[n % ngens];
    Case k;
    k.cls = gen.name;
    k.thumb = gen.thumb;
    k.image = int(g.below(kImages));
    gen.make(g, k);
    random_state(g, gen.kind, k.init);
    k.init.thumb = k.thumb;
    Stats& st = stats[gen.name];
    ++st.cases;

    GuestCpu cpu;
    int r = m.run_interp(k, cpu);
    uint32_t stop_at = (r == 0 && cpu.r[15] != kCode) ? cpu.r[15] : kCode + uint32_t(k.code_len);
    State ref{};
    uc_err err = m.run_reference(k, ref, stop_at);
    if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_READ_PROT ||
        err == UC_ERR_WRITE_PROT || m.intno == 4 || m.intno == 3) {
      ++st.faulted;  // touches memory outside the test area
      continue;
    }
    // A fetch fault at the next pc comes after the instruction completed.
    bool ref_ran = (err == UC_ERR_OK || err == UC_ERR_FETCH_UNMAPPED) && m.intno < 0;
    bool ref_undef = m.intno == 1 || err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION;
    bool ref_svc = m.intno == 2;
    if (m.intno == 7) ref_undef = true;  // BKPT: not run by the interpreter either

    if (r < 0) {
      // Refused: nothing may have changed.
      const uint8_t* im = m.images[k.image].data();
      uint32_t after = kCode + uint32_t(k.code_len);
      bool mem_same = memcmp(native_guest_base + kRegion, im, kCode - kRegion) == 0 &&
                      memcmp(native_guest_base + after, im + (after - kRegion),
                             kRegion + kRegionSize - after) == 0;
      bool pc_same = cpu.r[15] == kCode;
      bool regs_same = memcmp(cpu.r, k.init.r, 15 * 4) == 0 && cpu.n == k.init.n &&
                       cpu.z == k.init.z && cpu.c == k.init.c && cpu.v == k.init.v &&
                       cpu.q == k.init.q && cpu.ge == k.init.ge &&
                       memcmp(cpu.s, k.init.s, sizeof cpu.s) == 0 && cpu.fpscr == k.init.fpscr &&
                       cpu.thumb == k.init.thumb;
      if (!mem_same || !pc_same || !regs_same) {
        ++failures;
        if (printed++ < 30) {
          ADD_FAILURE() << "refused but changed state: " << gen.name << " "
                        << (k.thumb ? "thumb " : "arm ") << hex(word(k, 0))
                        << (k.steps > 1 ? " " + hex(word(k, 1)) : "");
        }
      }
      if (ref_ran && !ref_svc) {
        // Only forms the architecture leaves open (or a later version
        // defines) may be refused where the reference runs them.
        const char* why = refusal_reason(k);
        if (!why) {
          ++st.mismatches;
          ++failures;
          if (printed++ < 40) {
            ADD_FAILURE() << "refused an instruction the reference runs, in " << gen.name << ": "
                          << (k.thumb ? "thumb " : "arm ") << hex(word(k, 0))
                          << (k.steps > 1 || k.thumb ? " " + hex(word(k, 1)) : "")
                          << "\n  before:" << describe_state(k.init, gen.kind == kFp);
          }
          continue;
        }
        ++refusal_reasons[why];
        ++st.interp_refused;
        refused_samples[gen.name][k.thumb ? half(k, 0) : word(k, 0)]++;
      } else {
        ++st.both_refused;
      }
      continue;
    }
    if (ref_undef) {
      // The reference takes most unpredictable forms (should-be-zero fields
      // not zero, r15 or overlapping operands, d16-d31, the barriers and
      // VMOV immediate of later versions) as undefined, while the
      // interpreter runs them by its own rules: nothing to compare.
      ++st.core_undefined;
      refused_samples[std::string(gen.name) + " (core undefined)"]
                     [k.thumb ? half(k, 0) : word(k, 0)]++;
      continue;
    }
    if (const char* why = masked(k)) {
      ++mask_reasons[why];
      ++st.masked;
      continue;
    }
    ++st.compared;
    std::string diff;
    if (ref_svc) {
      if (r != 1) diff += " expected an svc";
      ref.r[15] = cpu.r[15];  // the reference sits at its vector
      ref.thumb = cpu.thumb;
    } else if (r == 1) {
      diff += " svc taken where the reference ran on";
    }
    diff += compare(k, cpu, ref);
    uc_mem_read(m.uc, kRegion, mem_r.data(), kRegionSize);
    if (memcmp(mem_r.data(), native_guest_base + kRegion, kRegionSize) != 0) {
      for (uint32_t i = 0; i < kRegionSize; ++i) {
        if (mem_r[i] != native_guest_base[kRegion + i]) {
          diff += " mem@" + hex(kRegion + i) + ":" + hex(native_guest_base[kRegion + i]) + "/" +
                  hex(mem_r[i]);
          break;
        }
      }
    }
    if (!diff.empty()) {
      ++st.mismatches;
      ++failures;
      if (printed++ < 40) {
        ADD_FAILURE() << "mismatch (interp/reference) in " << gen.name << ": "
                      << (k.thumb ? "thumb " : "arm ") << hex(word(k, 0))
                      << (k.steps > 1 || k.thumb ? " " + hex(word(k, 1)) : "") << ":" << diff
                      << "\n  before:"
                      << describe_state(k.init,
                                        gen.kind == kFp || strncmp(gen.name, "vfp", 3) == 0);
      }
    }
  }
  printf("%-22s %8s %8s %8s %8s %8s %8s %8s %8s\n", "class", "cases", "compared", "mismatch",
         "faulted", "masked", "refused", "both-ref", "core-und");
  for (auto& [name, s] : stats) {
    printf("%-22s %8llu %8llu %8llu %8llu %8llu %8llu %8llu %8llu\n", name.c_str(),
           (unsigned long long)s.cases, (unsigned long long)s.compared,
           (unsigned long long)s.mismatches, (unsigned long long)s.faulted,
           (unsigned long long)s.masked, (unsigned long long)s.interp_refused,
           (unsigned long long)s.both_refused, (unsigned long long)s.core_undefined);
  }
  for (auto& [why, n] : mask_reasons)
    printf("masked: %s: %llu\n", why.c_str(), (unsigned long long)n);
  for (auto& [why, n] : refusal_reasons)
    printf("refused: %s: %llu\n", why.c_str(), (unsigned long long)n);
  if (getenv("QM_INTERP_DIFF_VERBOSE")) {
    for (auto& [name, words] : refused_samples) {
      int shown = 0;
      for (auto& [w, cnt] : words) {
        if (shown++ >= 12) break;
        printf("  %s: %08x x%d\n", name.c_str(), w, cnt);
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

uint64_t count_for(double share, uint64_t fallback) {
  return g_cases ? uint64_t(double(g_cases) * share) : fallback;
}

TEST(InterpDiff, ArmAgainstReference) {
  run_classes(kArmGens, sizeof kArmGens / sizeof kArmGens[0], count_for(0.5, 110000), g_seed);
}

TEST(InterpDiff, ThumbAgainstReference) {
  run_classes(kThumbGens, sizeof kThumbGens / sizeof kThumbGens[0], count_for(0.25, 55000),
              g_seed + 1);
}

TEST(InterpDiff, VfpAgainstReference) {
  run_classes(kVfpGens, sizeof kVfpGens / sizeof kVfpGens[0], count_for(0.25, 55000), g_seed + 2);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* e = getenv("QM_INTERP_DIFF_SEED")) g_seed = strtoull(e, nullptr, 0);
  if (const char* e = getenv("QM_INTERP_DIFF_CASES")) g_cases = strtoull(e, nullptr, 0);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--seed=", 7) == 0) g_seed = strtoull(argv[i] + 7, nullptr, 0);
    if (strncmp(argv[i], "--cases=", 8) == 0) g_cases = strtoull(argv[i] + 8, nullptr, 0);
  }
  return RUN_ALL_TESTS();
}
