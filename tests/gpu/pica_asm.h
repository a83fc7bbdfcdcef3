// A small assembler for PICA vertex shader programs, written from the
// instruction encodings, for tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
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
    // An empty vector's data() may be null, which memcpy must not get.
    if (!words.empty()) memcpy(PicaShaderMemory.program + at, words.data(), words.size() * 4);
    if (!descriptors.empty())
      memcpy(PicaShaderMemory.descriptors, descriptors.data(), descriptors.size() * 4);
    PicaShaderMemory.generation.fetch_add(1);
    PicaRegisterFile[0x2BA] = at;
  }
};

// ---------------------------------------------------------------------------
// Programs from readable lines, one word a line ("//" starts a comment):
//   label:
//   mov o0.xy, -c3.yzwx         destination with a mask, sources with a
//   dp4 o0.x, v0, c4[a0x]       selector (short ones repeat their last letter)
//   dphi r0, v1, c2[aL]         inverted forms: source 2 is the wide one
//   mad r0, v0, c1, r2          MAD: source 2 wide; MADI: source 3 wide
//   mova a0.xy, v0   cmp v0, lt, ge, c1   litp r0, v0
//   nop  end  break  emit  setemit  breakc cx
//   call sub, 3     callc !cx, sub, subend     callu b2, sub, 3
//   ifu b1, else, 2     ifc cx && !cy, else, endif
//   loop i0, last     jmpc cx || cy, target     jmpu b3, target (!b3: when clear)
//   .word 0x40000000
// A count is a number or a label (the count is then label - target). A
// condition is cx, cy, their negations, or two of them with && or ||.
// ---------------------------------------------------------------------------
[[noreturn]] inline void asm_error(int line, const std::string& what) {
  fprintf(stderr, "pica_asm: line %d: %s\n", line, what.c_str());
  abort();
}

inline std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

inline std::vector<std::string> split_operands(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == ',') {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!trim(cur).empty()) out.push_back(trim(cur));
  return out;
}

struct ParsedOperand {
  Operand op;
  uint32_t address = 0;
  uint32_t mask = 0xF;
};

inline ParsedOperand parse_operand(int line, std::string s, bool dest) {
  ParsedOperand p;
  if (!s.empty() && s[0] == '-') {
    p.op.negate = true;
    s = trim(s.substr(1));
  }
  std::string letters;
  bool dotted = false;
  if (size_t dot = s.find('.'); dot != std::string::npos) {
    letters = s.substr(dot + 1);
    s = s.substr(0, dot);
    dotted = true;
  }
  if (size_t br = s.find('['); br != std::string::npos) {
    const std::string a = s.substr(br + 1, s.find(']') - br - 1);
    p.address = a == "a0x" ? 1 : a == "a0y" ? 2 : a == "aL" ? 3 : 0;
    if (!p.address) asm_error(line, "unknown address register " + a);
    s = s.substr(0, br);
  }
  if (s.size() < 2) asm_error(line, "bad register " + s);
  const int n = atoi(s.c_str() + 1);
  switch (s[0]) {
    case 'v': p.op.index = v(n); break;
    case 'r': p.op.index = r(n); break;
    case 'c': p.op.index = c(n); break;
    case 'o': p.op.index = o(n); break;
    case 'a': p.op.index = 0; break;  // MOVA's destination
    default: asm_error(line, "bad register " + s);
  }
  if (dest) {
    if (dotted) p.mask = mask(letters.c_str());  // "r0." writes nothing
  } else if (!letters.empty()) {
    char sw[5] = {0};
    for (int i = 0; i < 4; ++i) sw[i] = letters[std::min<size_t>(i, letters.size() - 1)];
    p.op.selector = sel(sw);
  }
  return p;
}

// cx, !cx, cy, !cy, or two joined by && or ||: {ref_x, ref_y, combine}.
inline void parse_condition(int line, const std::string& s, uint32_t* rx, uint32_t* ry,
                            uint32_t* comb) {
  auto term = [&](std::string t, bool* is_x) {
    t = trim(t);
    bool want = true;
    if (!t.empty() && t[0] == '!') {
      want = false;
      t = trim(t.substr(1));
    }
    if (t != "cx" && t != "cy") asm_error(line, "bad condition " + s);
    *is_x = t == "cx";
    return uint32_t(want);
  };
  *rx = *ry = 0;
  size_t at = s.find("&&");
  if (at == std::string::npos) at = s.find("||");
  if (at == std::string::npos) {
    bool is_x;
    const uint32_t ref = term(s, &is_x);
    (is_x ? *rx : *ry) = ref;
    *comb = is_x ? X : Y;
    return;
  }
  bool first_x, second_x;
  const uint32_t a = term(s.substr(0, at), &first_x), b = term(s.substr(at + 2), &second_x);
  if (first_x == second_x) asm_error(line, "a condition joins cx and cy");
  *rx = first_x ? a : b;
  *ry = first_x ? b : a;
  *comb = s.compare(at, 2, "&&") == 0 ? AND : OR;
}

inline Program assemble(const std::string& text, uint32_t origin = 0) {
  std::vector<std::pair<int, std::string>> lines;
  std::map<std::string, uint32_t> labels;
  {
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
      ++number;
      if (size_t cm = raw.find("//"); cm != std::string::npos) raw = raw.substr(0, cm);
      std::string l = trim(raw);
      while (true) {  // labels, one or more, may lead a line
        size_t colon = l.find(':');
        if (colon == std::string::npos || l.find(' ') < colon) break;
        labels[trim(l.substr(0, colon))] = origin + uint32_t(lines.size());
        l = trim(l.substr(colon + 1));
      }
      if (!l.empty()) lines.emplace_back(number, l);
    }
  }
  auto address = [&](int line, const std::string& s) -> uint32_t {
    if (labels.count(s)) return labels[s];
    char* endp = nullptr;
    const unsigned long n = strtoul(s.c_str(), &endp, 0);
    if (s.empty() || *endp) asm_error(line, "unknown label " + s);
    return uint32_t(n);
  };
  auto count = [&](int line, const std::string& s, uint32_t target) -> uint32_t {
    if (labels.count(s)) return labels[s] - target;
    return address(line, s);
  };
  auto uniform = [&](int line, const std::string& s, char kind) -> uint32_t {
    if (s.size() < 2 || s[0] != kind) asm_error(line, "bad uniform " + s);
    return uint32_t(atoi(s.c_str() + 1));
  };
  static const std::map<std::string, uint32_t> kOps = {
      {"add", ADD}, {"dp3", DP3}, {"dp4", DP4}, {"dph", DPH}, {"dst", DST}, {"ex2", EX2},
      {"lg2", LG2}, {"litp", LITP}, {"mul", MUL}, {"sge", SGE}, {"slt", SLT}, {"flr", FLR},
      {"max", MAX}, {"min", MIN}, {"rcp", RCP}, {"rsq", RSQ}, {"mova", MOVA}, {"mov", MOV},
      {"dphi", DPHI}, {"dsti", DSTI}, {"sgei", SGEI}, {"slti", SLTI}};
  static const std::map<std::string, uint32_t> kCmp = {{"eq", 0}, {"ne", 1}, {"lt", 2},
                                                       {"le", 3}, {"gt", 4}, {"ge", 5},
                                                       {"op6", 6}, {"op7", 7}};
  Program prog;
  for (const auto& entry : lines) {
    // Named copies, not a structured binding: clang 14 cannot capture one.
    const int line = entry.first;
    const std::string& l = entry.second;
    const size_t sp = l.find_first_of(" \t");
    const std::string name = l.substr(0, sp);
    const std::vector<std::string> args =
        sp == std::string::npos ? std::vector<std::string>{} : split_operands(l.substr(sp + 1));
    auto need = [&](size_t n) {
      if (args.size() != n) asm_error(line, name + " takes " + std::to_string(n) + " operands");
    };
    if (name == ".word") {
      need(1);
      prog.word(address(line, args[0]));
    } else if (name == "end" || name == "break" || name == "nop" || name == "emit" ||
               name == "setemit") {
      need(0);
      prog.flow(name == "end" ? END : name == "break" ? BREAK : name == "nop" ? NOP
                : name == "emit" ? EMIT : SETEMIT);
    } else if (name == "breakc") {
      need(1);
      uint32_t rx, ry, cb;
      parse_condition(line, args[0], &rx, &ry, &cb);
      prog.flow(BREAKC, 0, 0, rx, ry, cb);
    } else if (name == "call") {
      need(2);
      const uint32_t t = address(line, args[0]);
      prog.flow(CALL, t, count(line, args[1], t));
    } else if (name == "callc" || name == "ifc" || name == "jmpc") {
      need(name == "jmpc" ? 2 : 3);
      uint32_t rx, ry, cb;
      parse_condition(line, args[0], &rx, &ry, &cb);
      const uint32_t t = address(line, args[1]);
      const uint32_t n = name == "jmpc" ? 0 : count(line, args[2], t);
      prog.flow(name == "callc" ? CALLC : name == "ifc" ? IFC : JMPC, t, n, rx, ry, cb);
    } else if (name == "callu" || name == "ifu") {
      need(3);
      const uint32_t t = address(line, args[1]);
      prog.flow_uniform(name == "callu" ? CALLU : IFU, uniform(line, args[0], 'b'), t,
                        count(line, args[2], t));
    } else if (name == "jmpu") {
      need(2);
      const bool when_clear = args[0][0] == '!';
      prog.flow_uniform(JMPU, uniform(line, when_clear ? args[0].substr(1) : args[0], 'b'),
                        address(line, args[1]), when_clear ? 1 : 0);
    } else if (name == "loop") {
      need(2);
      prog.flow_uniform(LOOP, uniform(line, args[0], 'i'), address(line, args[1]));
    } else if (name == "cmp") {
      need(4);
      const ParsedOperand a = parse_operand(line, args[0], false);
      const ParsedOperand b = parse_operand(line, args[3], false);
      if (!kCmp.count(args[1]) || !kCmp.count(args[2])) asm_error(line, "bad comparison");
      prog.cmp(a.op, kCmp.at(args[1]), b.op, kCmp.at(args[2]), a.address);
    } else if (name == "mad" || name == "madi") {
      need(4);
      const ParsedOperand d = parse_operand(line, args[0], true);
      const ParsedOperand a = parse_operand(line, args[1], false);
      const ParsedOperand b = parse_operand(line, args[2], false);
      const ParsedOperand c3 = parse_operand(line, args[3], false);
      char m[5] = {0};
      for (int i = 0, n = 0; i < 4; ++i) {
        if (d.mask >> (3 - i) & 1) m[n++] = "xyzw"[i];
      }
      if (name == "mad") {
        prog.mad(d.op.index, m, a.op, b.op, c3.op, b.address);
      } else {
        prog.madi(d.op.index, m, a.op, b.op, c3.op, c3.address);
      }
    } else if (kOps.count(name)) {
      const uint32_t code = kOps.at(name);
      if (args.size() < 2 || args.size() > 3) asm_error(line, name + ": bad operands");
      const ParsedOperand d = parse_operand(line, args[0], true);
      const ParsedOperand a = parse_operand(line, args[1], false);
      const ParsedOperand b =
          args.size() == 3 ? parse_operand(line, args[2], false) : ParsedOperand{};
      char m[5] = {0};
      for (int i = 0, n = 0; i < 4; ++i) {
        if (d.mask >> (3 - i) & 1) m[n++] = "xyzw"[i];
      }
      if (code >= DPHI && code <= SLTI) {
        prog.opi(code, d.op.index, m, a.op, b.op, b.address);
      } else {
        prog.op(code, d.op.index, m, a.op, b.op, a.address);
      }
    } else {
      asm_error(line, "unknown instruction " + name);
    }
  }
  return prog;
}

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
