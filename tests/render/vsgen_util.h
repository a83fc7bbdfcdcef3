// Helpers of the translator's tests and benchmark: a clean PICA state, a
// program loaded from text, and a seeded random program generator.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "gpu/gpu_internal.h"
#include "render/vsgen_internal.h"
#include "tests/gpu/pica_asm.h"

namespace vsgen_test {

// Shader memory (END words), uniforms and registers cleared; one attribute, output o0 as
// position, o1 as colour, o2 as texture coordinates 0 and 1.
inline void reset_pica() {
  // END past the program, so that walks through memory nobody wrote stop
  // there (zero words are ADDs).
  for (uint32_t& w : PicaShaderMemory.program) w = 0x22u << 26;
  memset(PicaShaderMemory.descriptors, 0, sizeof PicaShaderMemory.descriptors);
  PicaShaderMemory.generation.fetch_add(1);
  memset(PicaRegisterFile, 0, sizeof(uint32_t) * PICA_REGISTER_COUNT);
  memset(PicaFloatUniforms, 0, sizeof PicaFloatUniforms);
  pica_shader_reset_for_tests();
  PicaRegisterFile[0x2BB] = 0x76543210;
  PicaRegisterFile[0x2BC] = 0xFEDCBA98;
  pica_asm::map_outputs({pica_asm::map_word(0, 1, 2, 3), pica_asm::map_word(8, 9, 10, 11),
                         pica_asm::map_word(12, 13, 14, 15)},
                        0x7);
}

inline void set_attribute_count(int n) {
  PicaRegisterFile[0x202] = (PicaRegisterFile[0x202] & 0x0FFFFFFFu) | uint32_t(n - 1) << 28;
}

inline pica_asm::Program load(const std::string& text, uint32_t entry = 0) {
  pica_asm::Program p = pica_asm::assemble(text);
  p.load(0);
  PicaRegisterFile[0x2BA] = entry;
  return p;
}

// A seeded random program of `words` words: arithmetic on v0-v3, r0-r7 and
// the uniforms (relative reads included), CMP and MOVA, and flow control that
// calls, branches, loops and jumps forwards inside well-formed blocks. With
// `runaway`, some blocks call themselves and jumps go backwards. Arithmetic
// stays off EX2, LG2, RCP and RSQ unless `inexact` is set.
struct RandomProgram {
  std::mt19937 rng;
  bool runaway, inexact;
  std::string text;
  int label = 0;

  RandomProgram(uint32_t seed, bool runaway_, bool inexact_)
      : rng(seed), runaway(runaway_), inexact(inexact_) {}

  int pick(int n) { return int(rng() % uint32_t(n)); }
  std::string reg_src() {
    static const char* kSwizzles[] = {"", ".xxxx", ".yzwx", ".wzyx", ".zzxy", ".wwww"};
    std::string s = pick(5) == 0 ? "-" : "";
    const int k = pick(10);
    if (k < 3) {
      s += "v" + std::to_string(pick(4));
    } else {
      s += "r" + std::to_string(pick(8));
    }
    return s + kSwizzles[pick(6)];
  }
  std::string wide_src() {
    if (pick(3) != 0) return reg_src();
    static const char* kAddress[] = {"", "", "[a0x]", "[a0y]", "[aL]"};
    return std::string(pick(6) == 0 ? "-" : "") + "c" + std::to_string(pick(24)) +
           kAddress[pick(5)] + (pick(2) ? ".yzwx" : "");
  }
  std::string dest() {
    static const char* kMasks[] = {"", ".x", ".xy", ".yw", ".xyz", ".w"};
    return (pick(4) == 0 ? "o" + std::to_string(pick(3)) : "r" + std::to_string(pick(8))) +
           kMasks[pick(6)];
  }
  std::string condition() {
    static const char* kConds[] = {"cx", "!cx", "cy", "!cy", "cx && cy", "cx || !cy", "!cx && cy"};
    return kConds[pick(7)];
  }
  void arithmetic() {
    static const char* kTwo[] = {"add", "dp3", "dp4", "dph", "dst", "mul", "sge", "slt",
                                 "max", "min"};
    static const char* kOne[] = {"mov", "flr", "mov", "litp"};
    static const char* kInexact[] = {"ex2", "lg2", "rcp", "rsq"};
    static const char* kCmp[] = {"eq", "ne", "lt", "le", "gt", "ge", "op6", "op7"};
    const int k = pick(inexact ? 12 : 10);
    if (k < 4) {
      text += std::string(kTwo[pick(10)]) + " " + dest() + ", " + wide_src() + ", " + reg_src();
    } else if (k < 6) {
      text += std::string(kOne[pick(4)]) + " " + dest() + ", " + wide_src();
    } else if (k == 6) {
      text += "mad " + dest() + ", " + reg_src() + ", " + wide_src() + ", " + reg_src();
    } else if (k == 7) {
      text += "cmp " + wide_src() + ", " + kCmp[pick(8)] + ", " + kCmp[pick(8)] + ", " + reg_src();
    } else if (k == 8) {
      text += std::string("mova a0.") + (pick(2) ? "x" : "xy") + ", " + reg_src();
    } else if (k == 9) {
      text += "madi " + dest() + ", " + reg_src() + ", " + reg_src() + ", " + wide_src();
    } else {
      text += std::string(kInexact[pick(4)]) + " " + dest() + ", " + wide_src();
    }
    text += "\n";
  }
  std::string fresh() { return "L" + std::to_string(label++); }

  // A block of about n words; depth limits nesting. Subroutines go to `subs`.
  void block(int n, int depth, std::string* subs) {
    while (n > 0) {
      const int k = pick(depth > 0 ? 16 : 10);
      if (k < 9 || n < 3) {
        arithmetic();
        --n;
        continue;
      }
      const int inner = 1 + pick(std::min(n, 6));
      if (k == 9) {  // forward jump, or backward in a runaway
        const std::string l = fresh();
        if (runaway && pick(3) == 0) {
          text += l + ":\n";
          arithmetic();
          text += (pick(2) ? "jmpc " + condition() : std::string("jmpu b") + std::to_string(pick(4))) +
                  ", " + l + "\n";
        } else {
          text += (pick(2) ? "jmpc " + condition() : std::string(pick(2) ? "jmpu b" : "jmpu !b") +
                                                         std::to_string(pick(4))) +
                  ", " + l + "\n";
          block(inner, depth, subs);
          text += l + ":\n";
        }
      } else if (k <= 11) {  // IF
        const std::string e = fresh(), f = fresh();
        text += (pick(2) ? "ifc " + condition() : "ifu b" + std::to_string(pick(4))) + ", " + e +
                ", " + f + "\n";
        block(inner, depth - 1, subs);
        text += e + ":\n";
        block(1 + pick(3), depth - 1, subs);
        text += f + ":\n";
      } else if (k <= 13) {  // LOOP
        const std::string last = fresh();
        text += "loop i" + std::to_string(pick(4)) + ", " + last + "\n";
        block(inner, depth - 1, subs);
        if (pick(3) == 0) text += "breakc " + condition() + "\n";
        text += last + ":\n";
        arithmetic();
      } else {  // CALL of a subroutine placed after the program
        const std::string s = fresh(), e = fresh();
        const int kind = pick(3);
        text += (kind == 0 ? std::string("call ")
                 : kind == 1 ? "callc " + condition() + ", "
                             : "callu b" + std::to_string(pick(4)) + ", ") +
                s + ", " + e + "\n";
        std::string saved;
        saved.swap(text);
        text += s + ":\n";
        if (runaway && pick(4) == 0) text += "call " + s + ", " + e + "\n";
        block(1 + pick(4), depth - 1, subs);
        if (pick(4) == 0) text += "break\n";
        text += e + ":\n";
        *subs += text;
        text.swap(saved);
      }
      n -= inner + 1;
    }
  }

  std::string make(int words, int depth = 4) {
    std::string subs;
    text.clear();
    block(words, depth, &subs);
    text += "end\n" + subs + "end\n";
    return text;
  }
};

// Integer uniforms with small loop counts so that nested loops stay short.
inline void random_uniforms(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> f(-4.0f, 4.0f);
  for (int i = 0; i < 96; ++i) {
    for (int c = 0; c < 4; ++c) {
      PicaFloatUniforms[i][c] = rng() % 8 == 0 ? 0.0f : f(rng);
    }
  }
  PicaRegisterFile[0x2B0] = rng() & 0xFFFF;
  for (int i = 0; i < 4; ++i) {
    pica_asm::set_int_uniform(i, rng() % 3, rng() % 8, int8_t(int(rng() % 5) - 2));
  }
}

}  // namespace vsgen_test
