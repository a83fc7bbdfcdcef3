// A small assembler for PICA vertex shader programs, written from the
// instruction encodings, for tests and benchmarks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu_internal.h"

namespace pica_asm {

// Source indices: v0-v15, r0-r15, c0-c95. Destinations: o0-o15, r0-r15.
constexpr uint32_t v(int i) { return uint32_t(i); }
constexpr uint32_t r(int i) { return 0x10u + uint32_t(i); }
constexpr uint32_t c(int i) { return 0x20u + uint32_t(i); }
constexpr uint32_t o(int i) { return uint32_t(i); }

// "xyzw"-style selector: four component letters.
constexpr uint32_t sel(const char* s) {
  uint32_t out = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t comp = s[i] == 'x' ? 0 : s[i] == 'y' ? 1 : s[i] == 'z' ? 2 : 3;
    out |= comp << (6 - 2 * i);
  }
  return out;
}
// Write mask from letters that are present ("xz" writes x and z).
constexpr uint32_t mask(const char* s) {
  uint32_t out = 0;
  for (; *s; ++s) out |= *s == 'x' ? 8 : *s == 'y' ? 4 : *s == 'z' ? 2 : *s == 'w' ? 1 : 0;
  return out;
}

struct Operand {
  uint32_t index;
  uint32_t selector = sel("xyzw");
  bool negate = false;
};
inline Operand neg(Operand op) {
  op.negate = !op.negate;
  return op;
}
inline Operand swz(uint32_t index, const char* s) { return Operand{index, sel(s), false}; }

enum Op : uint32_t {
  ADD = 0x00, DP3 = 0x01, DP4 = 0x02, DPH = 0x03, DST = 0x04, EX2 = 0x05, LG2 = 0x06,
  LITP = 0x07, MUL = 0x08, SGE = 0x09, SLT = 0x0A, FLR = 0x0B, MAX = 0x0C, MIN = 0x0D,
  RCP = 0x0E, RSQ = 0x0F, MOVA = 0x12, MOV = 0x13, DPHI = 0x18, DSTI = 0x19, SGEI = 0x1A,
  SLTI = 0x1B, BREAK = 0x20, NOP = 0x21, END = 0x22, BREAKC = 0x23, CALL = 0x24, CALLC = 0x25,
  CALLU = 0x26, IFU = 0x27, IFC = 0x28, LOOP = 0x29, EMIT = 0x2A, SETEMIT = 0x2B, JMPC = 0x2C,
  JMPU = 0x2D,
};
enum Cond : uint32_t { OR = 0, AND = 1, X = 2, Y = 3 };

// A 5-bit source field names only v0-v15 and r0-r15.
inline uint32_t narrow(const Operand& a) {
  if (a.index >= 0x20) {
    fprintf(stderr, "pica_asm: a uniform in a narrow source field\n");
    abort();
  }
  return a.index;
}

struct Program {
  std::vector<uint32_t> words;
  std::vector<uint32_t> descriptors;

  uint32_t descriptor(uint32_t m, const Operand& a, const Operand& b = {0},
                      const Operand& c3 = {0}) {
    uint32_t d = m | (a.negate ? 0x10 : 0) | a.selector << 5 | (b.negate ? 0x2000 : 0) |
                 b.selector << 14 | (c3.negate ? 0x400000 : 0) | c3.selector << 23;
    for (size_t i = 0; i < descriptors.size(); ++i) {
      if (descriptors[i] == d) return uint32_t(i);
    }
    descriptors.push_back(d);
    return uint32_t(descriptors.size() - 1);
  }
  uint32_t here() const { return uint32_t(words.size()); }
  Program& word(uint32_t w) {
    words.push_back(w);
    return *this;
  }
  // The plain form: source 1 wide (with the address index), source 2 narrow.
  Program& op(uint32_t code, uint32_t dst, const char* m, Operand a, Operand b = {0},
              uint32_t address = 0) {
    uint32_t d = descriptor(mask(m), a, b);
    return word(code << 26 | dst << 21 | address << 19 | a.index << 12 | narrow(b) << 7 | d);
  }
  // The inverted form: source 1 narrow, source 2 wide (with the address index).
  Program& opi(uint32_t code, uint32_t dst, const char* m, Operand a, Operand b,
               uint32_t address = 0) {
    uint32_t d = descriptor(mask(m), a, b);
    return word(code << 26 | dst << 21 | address << 19 | narrow(a) << 14 | b.index << 7 | d);
  }
  Program& cmp(Operand a, uint32_t x_op, Operand b, uint32_t y_op, uint32_t address = 0) {
    uint32_t d = descriptor(0, a, b);
    return word(0x2Eu << 26 | x_op << 24 | y_op << 21 | address << 19 | a.index << 12 |
                narrow(b) << 7 | d);
  }
  // MAD: source 2 wide; MADI: source 3 wide. Descriptors below 32 only.
  Program& mad(uint32_t dst, const char* m, Operand a, Operand b, Operand c3,
               uint32_t address = 0) {
    uint32_t d = descriptor(mask(m), a, b, c3);
    return word(0x38u << 26 | dst << 24 | address << 22 | narrow(a) << 17 | b.index << 10 |
                narrow(c3) << 5 | d);
  }
  Program& madi(uint32_t dst, const char* m, Operand a, Operand b, Operand c3,
                uint32_t address = 0) {
    uint32_t d = descriptor(mask(m), a, b, c3);
    return word(0x30u << 26 | dst << 24 | address << 22 | narrow(a) << 17 | narrow(b) << 12 |
                c3.index << 5 | d);
  }
  // Flow control with a condition on the comparison flags.
  Program& flow(uint32_t code, uint32_t dst = 0, uint32_t num = 0, uint32_t ref_x = 0,
                uint32_t ref_y = 0, uint32_t combine = OR) {
    return word(code << 26 | ref_x << 25 | ref_y << 24 | combine << 22 | dst << 10 | num);
  }
  // Flow control on boolean uniform b (CALLU, IFU, JMPU) or integer uniform i (LOOP).
  Program& flow_uniform(uint32_t code, uint32_t uniform, uint32_t dst = 0, uint32_t num = 0) {
    return word(code << 26 | uniform << 22 | dst << 10 | num);
  }
  Program& end() { return flow(END); }

  // Into shader memory from word `at`.
  void load(uint32_t at = 0) const {
    memcpy(PicaShaderMemory.program + at, words.data(), words.size() * 4);
    memcpy(PicaShaderMemory.descriptors, descriptors.data(), descriptors.size() * 4);
    PicaShaderMemory.generation.fetch_add(1);
    PicaRegisterFile[0x2BA] = at;
  }
};

inline void set_uniform(int i, float x, float y, float z, float w) {
  float* u = PicaFloatUniforms[i];
  u[0] = x;
  u[1] = y;
  u[2] = z;
  u[3] = w;
}

// Integer uniform i: X iterations minus one, start Y, signed step Z.
inline void set_int_uniform(int i, uint32_t x, uint32_t y, int8_t z) {
  PicaRegisterFile[0x2B1 + i] = x | y << 8 | uint32_t(uint8_t(z)) << 16;
}

// One output register per semantic group: o0 position, o1 colour, ...; the
// map registers in use and the output mask.
inline void map_outputs(const std::vector<uint32_t>& maps, uint32_t enabled) {
  PicaRegisterFile[0x04F] = uint32_t(maps.size());
  for (size_t i = 0; i < maps.size(); ++i) PicaRegisterFile[0x050 + i] = maps[i];
  PicaRegisterFile[0x2BD] = enabled;
}
// Map bytes for x, y, z, w.
constexpr uint32_t map_word(uint32_t x, uint32_t y, uint32_t z, uint32_t w) {
  return x | y << 8 | z << 16 | w << 24;
}

}  // namespace pica_asm
