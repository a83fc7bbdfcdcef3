// The vertex shader interpreter: every arithmetic opcode and both source
// forms, operand selectors, negation and write masks, relative uniform
// reads, comparisons, every flow-control form, nesting and step limits, and
// the output map into the shaded vertex.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "tests/gpu/gx_test_util.h"
#include "tests/gpu/pica_asm.h"

using namespace pica_asm;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using PicaShader = PicaFixture;

constexpr float kInf = std::numeric_limits<float>::infinity();
// The payload does not matter, since same() accepts a NaN wherever a NaN is wanted.
const float kNaN = std::nanf("");

// An aggregate, so a case table can give it as {{1, 2, 3, 4}}. Components left out are zero, and
// {} is the zero vector.
struct Vec4 {
  float v[4];
};

// Copies the bytes because a float comparison would take -0 and +0 as equal, and several tests
// here turn on the sign of a zero.
uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Equal bit for bit (so -0 differs from +0 and a NaN equals a NaN).
::testing::AssertionResult same(const float* got, const Vec4& want) {
  for (int i = 0; i < 4; ++i) {
    // NaNs are matched by class before the bit comparison, so two NaNs with different payloads
    // still count as equal.
    bool nan_both = std::isnan(got[i]) && std::isnan(want.v[i]);
    if (!nan_both && bits(got[i]) != bits(want.v[i])) {
      return ::testing::AssertionFailure()
             << "component " << i << ": got (" << got[0] << " " << got[1] << " " << got[2] << " "
             << got[3] << "), want (" << want.v[0] << " " << want.v[1] << " " << want.v[2] << " "
             << want.v[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Runs a program on a fresh state with v0, v1, v2 set.
PicaShaderState run(const Program& p, Vec4 v0 = {}, Vec4 v1 = {}, Vec4 v2 = {}) {
  p.load();
  PicaShaderState s;
  // Clearing the whole state is what lets the tests expect 0 in an output component that the
  // program never wrote, and lets temporaries such as r0 start a sum from 0.
  memset(&s, 0, sizeof s);
  memcpy(s.input[0], v0.v, 16);
  memcpy(s.input[1], v1.v, 16);
  memcpy(s.input[2], v2.v, 16);
  pica_shader_run(&s);
  return s;
}

// One row of an opcode table: the program runs once on v0 to v2, and o0 must then equal want in
// all four components.
struct ArithmeticCase {
  const char* name;
  Program program;  // writes o0
  Vec4 v0, v1, v2;
  Vec4 want;
};

// A one-instruction program that writes all of o0 and ends. The second operand is passed for
// one-source opcodes as well, so EX2 or MOV rows carry v1 without it affecting the wanted result.
Program one(uint32_t code, Operand a = {v(0)}, Operand b = {v(1)}) {
  Program p;
  p.op(code, o(0), "xyzw", a, b).end();
  return p;
}
Program inverted(uint32_t code) {
  // Source 1 narrow (v0), source 2 wide: c0 holds what v1 would.
  Program p;
  p.opi(code, o(0), "xyzw", {v(0)}, {c(0)}).end();
  return p;
}

TEST_F(PicaShader, ArithmeticOpcodes) {
  const Vec4 a = {{1, 2, 3, 4}}, b = {{10, 20, 30, 40}};
  // c0 repeats b, so the inverted forms, which read c0 as source 2, must give the same numbers as
  // the plain forms reading v1: DPH and DPHI both give 10 + 40 + 90 + 40 = 180.
  set_uniform(0, 10, 20, 30, 40);
  Program mad, madi;
  mad.mad(o(0), "xyzw", {v(0)}, {v(1)}, {v(2)}).end();
  madi.madi(o(0), "xyzw", {v(0)}, {v(1)}, {v(2)}).end();
  // Scalar opcodes read x only and fill every component, so their rows put 9 in the other inputs
  // to expose a wrong read. MAX and MIN behave as "s1 if it compares greater (or less), else s2",
  // which is why a NaN on either side yields s2. The unassigned opcodes must leave o0 at the zeros
  // run() put there.
  const ArithmeticCase cases[] = {
      {"ADD", one(ADD), a, b, {}, {{11, 22, 33, 44}}},
      {"DP3", one(DP3), a, b, {}, {{140, 140, 140, 140}}},
      {"DP4", one(DP4), a, b, {}, {{300, 300, 300, 300}}},
      {"DPH adds s2.w", one(DPH), a, b, {}, {{180, 180, 180, 180}}},
      {"DPHI", inverted(DPHI), a, {}, {}, {{180, 180, 180, 180}}},
      {"DST", one(DST), a, b, {}, {{1, 40, 3, 40}}},
      {"DSTI", inverted(DSTI), a, {}, {}, {{1, 40, 3, 40}}},
      {"EX2 of x", one(EX2), {{3, 9, 9, 9}}, {}, {}, {{8, 8, 8, 8}}},
      {"LG2 of x", one(LG2), {{8, 9, 9, 9}}, {}, {}, {{3, 3, 3, 3}}},
      {"LITP clamps", one(LITP), {{-1, 2, 5, 200}}, {}, {},
       {{0, 2, 5, std::bit_cast<float>(0x42FFFE01u)}}},
      {"LITP low w", one(LITP), {{1, -2, 5, -200}}, {}, {},
       {{1, 0, 5, std::bit_cast<float>(0xC2FFFE01u)}}},
      {"MUL", one(MUL), a, b, {}, {{10, 40, 90, 160}}},
      {"SGE", one(SGE), a, {{1, 3, 2, kNaN}}, {}, {{1, 0, 1, 0}}},
      {"SLT", one(SLT), a, {{1, 3, 2, kNaN}}, {}, {{0, 1, 0, 0}}},
      {"SGEI", inverted(SGEI), {{10, 19, 31, 40}}, {}, {}, {{1, 0, 1, 1}}},
      {"SLTI", inverted(SLTI), {{10, 19, 31, 40}}, {}, {}, {{0, 1, 0, 0}}},
      {"FLR", one(FLR), {{-0.5f, -0.0f, 1e10f, 2.7f}}, {}, {}, {{-1, -0.0f, 1e10f, 2}}},
      {"FLR passes infinity and NaN", one(FLR), {{kInf, -kInf, kNaN, 8388609.0f}}, {}, {},
       {{kInf, -kInf, kNaN, 8388609.0f}}},
      {"MAX: NaN on either side gives s2", one(MAX), {{1, kNaN, 5, -1}}, {{2, 3, kNaN, -2}}, {},
       {{2, 3, kNaN, -1}}},
      {"MIN", one(MIN), {{1, kNaN, 5, -1}}, {{2, 3, kNaN, -2}}, {}, {{1, 3, kNaN, -2}}},
      {"RCP of x", one(RCP), {{4, 9, 9, 9}}, {}, {}, {{0.25f, 0.25f, 0.25f, 0.25f}}},
      {"RSQ of x", one(RSQ), {{16, 9, 9, 9}}, {}, {}, {{0.25f, 0.25f, 0.25f, 0.25f}}},
      {"MOV", one(MOV), a, b, {}, a},
      {"MAD", mad, a, b, {{1, 1, 1, 1}}, {{11, 41, 91, 161}}},
      {"MADI", madi, a, b, {{1, 1, 1, 1}}, {{11, 41, 91, 161}}},
      {"unassigned 0x10", one(0x10), a, b, {}, {}},
      {"unassigned 0x11", one(0x11), a, b, {}, {}},
      {"unassigned 0x14", one(0x14), a, b, {}, {}},
      {"unassigned 0x17", one(0x17), a, b, {}, {}},
      {"unassigned 0x1C", one(0x1C), a, b, {}, {}},
      {"unassigned 0x1F", one(0x1F), a, b, {}, {}},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(c.name);
    PicaShaderState s = run(c.program, c.v0, c.v1, c.v2);
    EXPECT_TRUE(same(s.output[0], c.want));
  }
}

TEST_F(PicaShader, AZeroFactorGivesPositiveZero) {
  Program mad;
  mad.mad(o(0), "xyzw", {v(0)}, {v(1)}, {v(2)}).end();
  // Under plain IEEE rules zero times infinity or NaN is NaN, and -0 * 5 is -0. The wanted
  // products are +0 in every such case, and same() would notice the wrong sign.
  const Vec4 zeros = {{0, -0.0f, 0, 0}};
  const Vec4 others = {{kInf, 5, kNaN, -kInf}};
  // DPH ends at -infinity because s2.w is added without being multiplied, so no zero factor
  // cancels it. MAD returns v2 unchanged since each product is 0.
  const ArithmeticCase cases[] = {
      {"MUL", one(MUL), zeros, others, {}, {{0, 0, 0, 0}}},
      {"MUL other way round", one(MUL), others, zeros, {}, {{0, 0, 0, 0}}},
      {"DP3", one(DP3), zeros, others, {}, {{0, 0, 0, 0}}},
      {"DP4", one(DP4), zeros, others, {}, {{0, 0, 0, 0}}},
      {"DPH", one(DPH), zeros, others, {}, {{-kInf, -kInf, -kInf, -kInf}}},
      {"DST", one(DST), {{9, -0.0f, 7, 9}}, {{9, kInf, 9, 3}}, {}, {{1, 0, 7, 3}}},
      {"MAD", mad, zeros, others, {{1, 2, 3, 4}}, {{1, 2, 3, 4}}},
  };
  for (const ArithmeticCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(run(c.program, c.v0, c.v1, c.v2).output[0], c.want));
  }
}

TEST_F(PicaShader, SelectorsNegationAndWriteMasks) {
  const Vec4 a = {{1, 2, 3, 4}};
  Program p;
  // Each output isolates one feature: o0 a reversed selector, o1 a selector with negation, o2 a
  // partial mask, o3 a masked write over an earlier full one, and o4 negation on both sources at
  // once.
  p.op(MOV, o(0), "xyzw", swz(v(0), "wzyx"))
      .op(MOV, o(1), "xyzw", neg(swz(v(0), "xxyy")))
      .op(MOV, o(2), "xw", {v(0)})
      .op(MOV, r(3), "xyzw", {v(0)})
      .op(MOV, r(3), "y", neg({v(1)}))
      .op(MOV, o(3), "xyzw", {r(3)})
      .op(ADD, o(4), "xyzw", neg({v(1)}), neg(swz(v(1), "yyyy")))
      .end();
  PicaShaderState s = run(p, a, {{0, 0, 7, 8}});
  EXPECT_TRUE(same(s.output[0], {{4, 3, 2, 1}}));
  EXPECT_TRUE(same(s.output[1], {{-1, -1, -2, -2}}));
  // The mask leaves y and z unwritten, so they keep the zeros from run().
  EXPECT_TRUE(same(s.output[2], {{1, 0, 0, 4}}));
  // Negation flips the sign of zeros too.
  EXPECT_TRUE(same(s.output[3], {{1, -0.0f, 3, 4}}));
  // -0 + -0 is -0, but -0 + +0 is +0, so the first two components show that both sources were
  // negated. The others are -7 + -0 and -8 + -0.
  EXPECT_TRUE(same(s.output[4], {{-0.0f, -0.0f, -7, -8}}));
}

TEST_F(PicaShader, RelativeUniformReads) {
  // Each register holds its own index in x and 0 elsewhere, so the x that is read names the
  // register it came from.
  for (int i = 0; i < 96; ++i) set_uniform(i, float(i), 0, 0, 0);
  struct Case {
    const char* name;
    float a0x, a0y;
    // The address value picks the index register: 1 is a0x and 2 is a0y. The register read is base
    // plus that index, as in 10 + trunc(2.7) = 12 or 10 + trunc(-2.7) = 8. Indices outside 0 to 95
    // read (1, 1, 1, 1).
    uint32_t base, address;
    float want_x;  // 1 for the out-of-range reads
  } cases[] = {
      {"a0x", 2.7f, 0, 10, 1, 12},
      {"a0x truncates toward zero", -2.7f, 0, 10, 1, 8},
      {"a0y", 0, 5, 10, 2, 15},
      {"below c0 reads ones", -1, 0, 0, 1, 1},
      {"past c95 reads ones", 10, 0, 90, 1, 1},
      {"c95 itself", 5, 0, 90, 1, 95},
      {"a huge value", 3e9f, 0, 0, 1, 1},
      {"NaN gives 0", kNaN, 0, 7, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    // The namespace is spelled out because the loop variable c hides the operand function of the
    // same name.
    p.op(MOVA, 0, "xy", {v(0)}).op(MOV, o(0), "xyzw", {pica_asm::c(int(c.base))}, {0}, c.address).end();
    PicaShaderState s = run(p, {{c.a0x, c.a0y, 0, 0}});
    EXPECT_EQ(s.output[0][0], c.want_x);
    // c1 also has 1 in x, so x alone could not tell an out-of-range read from a read of c1. c1 has
    // 0 in y, while the out-of-range value has 1.
    if (c.want_x == 1) {
      EXPECT_EQ(s.output[0][1], 1.0f);
    }
  }
  // The address index does not move input or temporary sources.
  Program p;
  p.op(MOVA, 0, "x", {v(0)}).op(MOV, o(0), "xyzw", {v(1)}, {0}, 1).end();
  // v2 is filled with nines so that a source wrongly moved by a0x = 1 would read v2 and fail the
  // comparison.
  EXPECT_TRUE(same(run(p, {{1, 0, 0, 0}}, {{5, 6, 7, 8}}, {{9, 9, 9, 9}}).output[0], {{5, 6, 7, 8}}));
  // MOVA with only y masked leaves a0x alone.
  Program q;
  q.op(MOVA, 0, "y", {v(0)}).end();
  PicaShaderState s = run(q, {{4, 6, 0, 0}});
  // v0.x is 4, so a0x would be 4 if the mask were ignored. It stays at the 0 set by run().
  EXPECT_EQ(s.a0x, 0);
  EXPECT_EQ(s.a0y, 6);
}

TEST_F(PicaShader, InvertedFormsAddressTheirWideSource) {
  for (int i = 0; i < 8; ++i) set_uniform(i, float(i), 1, 1, 1);
  Program p;
  p.op(MOVA, 0, "x", {v(0)}).opi(DPHI, o(0), "xyzw", {v(1)}, {c(2)}, 1).end();
  // c(2 + 3) = (5, 1, 1, 1): (1*5 + 1 + 1) + 1.
  EXPECT_EQ(run(p, {{3, 0, 0, 0}}, {{1, 1, 1, 0}}).output[0][0], 8.0f);
  Program m;
  // The index moves the third source here: v1 * v1 + c(0 + 6) = 2 * 2 + 6 = 10.
  m.op(MOVA, 0, "x", {v(0)}).madi(o(0), "xyzw", {v(1)}, {v(1)}, {c(0)}, 1).end();
  EXPECT_EQ(run(m, {{6, 0, 0, 0}}, {{2, 2, 2, 2}}).output[0][0], 10.0f);
  Program n;
  // In the plain form the index moves the second source instead: v1 * c(0 + 4) + v1 = 2 * 4 + 2 =
  // 10.
  n.op(MOVA, 0, "x", {v(0)}).mad(o(0), "xyzw", {v(1)}, {c(0)}, {v(1)}, 1).end();
  EXPECT_EQ(run(n, {{4, 0, 0, 0}}, {{2, 2, 2, 2}}).output[0][0], 10.0f);
}

TEST_F(PicaShader, Comparisons) {
  struct Case {
    float a, b;
    // Indexed by the operation number, 0 to 7. With a NaN operand only != holds, and -0 equals +0.
    bool want[8];  // == != < <= > >= and the two false ones
  } cases[] = {
      {1, 2, {false, true, true, true, false, false, false, false}},
      {2, 2, {true, false, false, true, false, true, false, false}},
      {3, 2, {false, true, false, false, true, true, false, false}},
      {kNaN, 2, {false, true, false, false, false, false, false, false}},
      {-0.0f, 0, {true, false, false, true, false, true, false, false}},
  };
  for (const Case& c : cases) {
    for (uint32_t op = 0; op < 8; ++op) {
      SCOPED_TRACE(std::to_string(c.a) + " op " + std::to_string(op));
      Program p;
      // x with op, y with the opposite sense's op where it exists.
      p.cmp({v(0)}, op, {v(1)}, op).end();
      // x and y receive the same pair of values and the same operation, so both flags must agree
      // with a single table entry.
      PicaShaderState s = run(p, {{c.a, c.a, 0, 0}}, {{c.b, c.b, 0, 0}});
      EXPECT_EQ(s.cmp_x, c.want[op]);
      EXPECT_EQ(s.cmp_y, c.want[op]);
    }
  }
  // LITP sets the flags from x and y: -0 counts as >= 0.
  Program p;
  p.op(LITP, r(0), "xyzw", {v(0)}).end();
  PicaShaderState s = run(p, {{-0.0f, -1, 0, 0}});
  EXPECT_EQ(s.cmp_x, 1);
  EXPECT_EQ(s.cmp_y, 0);
}

// A program writes o0.x = 1 where its path is right; o0.y marks code after.
struct FlowCase {
  const char* name;
  Program program;
  uint32_t bools;
  Vec4 v0;
  Vec4 want;
};

TEST_F(PicaShader, FlowControl) {
  // c0 is all ones, so a MOV from one_ under a single-letter mask sets one component of o0 as a
  // marker that the instruction ran.
  set_uniform(0, 1, 1, 1, 1);
  const Operand one_ = {c(0)};
  std::vector<FlowCase> cases;
  {
    // main: CALL 4,2; MOV o0.y; END. sub at 4: MOV o0.x; BREAK.
    Program p;
    // Targets are word numbers and each instruction takes one word, so the NOP after END pads word
    // 3 and puts the subroutine at word 4. Adding or removing an instruction means recounting the
    // targets.
    p.flow(CALL, 4, 2).op(MOV, o(0), "y", one_).end().flow(NOP);
    p.op(MOV, o(0), "x", one_).flow(BREAK);
    cases.push_back({"BREAK in a CALL ends only the call", p, 0, {}, {{1, 1, 0, 0}}});
  }
  {
    Program p;
    p.flow(CALL, 4, 2).op(MOV, o(0), "y", one_).end().flow(NOP);
    // Word 4 still writes o0.x, but END at word 5 does not return to the caller, so the MOV of
    // o0.y at word 1 never runs.
    p.op(MOV, o(0), "x", one_).end();
    cases.push_back({"END in a CALL ends the program", p, 0, {}, {{1, 0, 0, 0}}});
  }
  {
    // IFU b0: then [1, 3): MOV o0.x; BREAK. else [3, 3). After at 3: MOV o0.y.
    Program p;
    // With b0 set, BREAK at word 2 is reached with no call or loop around it and stops the program
    // before word 3. With b0 clear, the empty else range leads straight to word 3.
    p.flow_uniform(IFU, 0, 3, 0).op(MOV, o(0), "x", one_).flow(BREAK);
    p.op(MOV, o(0), "y", one_).end();
    cases.push_back({"BREAK in an IF at level 0 ends the program", p, 1, {}, {{1, 0, 0, 0}}});
    cases.push_back({"IFU false takes the else range", p, 0, {}, {{0, 1, 0, 0}}});
  }
  {
    // IFU b1 then [1, 2) MOV o0.x; else [2, 3) MOV o0.z; after at 3.
    Program p;
    // bools = 2 sets b1 and takes the then range. bools = 1 sets only b0, so the else range must
    // run, which would fail if the instruction read the wrong bit.
    p.flow_uniform(IFU, 1, 2, 1).op(MOV, o(0), "x", one_).op(MOV, o(0), "z", one_);
    p.op(MOV, o(0), "y", one_).end();
    cases.push_back({"IFU true runs then, skips else", p, 2, {}, {{1, 1, 0, 0}}});
    cases.push_back({"IFU reads its own boolean", p, 1, {}, {{0, 1, 1, 0}}});
  }
  {
    // CMP sets x from v0.x == 1; IFC on ref_x = 1.
    Program p;
    // The arguments after the range are the x reference, the y reference and the combining mode.
    // The then range is word 2 and the else range is word 3; word 4 runs on both paths.
    p.cmp(one_, 0, {v(0)}, 0).flow(IFC, 3, 1, 1, 0, X).op(MOV, o(0), "x", one_);
    p.op(MOV, o(0), "z", one_).op(MOV, o(0), "y", one_).end();
    cases.push_back({"IFC true", p, 0, {{1, 0, 0, 0}}, {{1, 1, 0, 0}}});
    cases.push_back({"IFC false", p, 0, {{2, 0, 0, 0}}, {{0, 1, 1, 0}}});
  }
  {
    // CALLC and CALLU to a sub that counts its calls in r0.
    Program q;
    // Both calls go to the ADD at word 7, so r0.x counts the calls taken. bools = 8 sets b3 for
    // CALLU, and v0.x = 1 satisfies CALLC, giving 2 when both hold.
    q.cmp(one_, 0, {v(0)}, 0).flow(CALLC, 7, 1, 1, 0, X).flow_uniform(CALLU, 3, 7, 1);
    q.op(MOV, o(0), "x", {r(0)}).op(MOV, o(0), "y", one_).end().flow(NOP);
    q.op(ADD, r(0), "x", one_, {r(0)});
    cases.push_back({"CALLC and CALLU both", q, 8, {{1, 0, 0, 0}}, {{2, 1, 0, 0}}});
    cases.push_back({"CALLC only", q, 0, {{1, 0, 0, 0}}, {{1, 1, 0, 0}}});
    cases.push_back({"CALLU only", q, 8, {{5, 0, 0, 0}}, {{1, 1, 0, 0}}});
  }
  {
    // JMPU to 3 skipping the MOV o0.z: NUM bit 0 = 0 jumps when b2 is set.
    Program p;
    // Word 2 is the MOV of o0.y, so a taken jump skips just the MOV of o0.z at word 1. A 0 in o0.z
    // therefore means the jump was taken.
    p.flow_uniform(JMPU, 2, 2, 0).op(MOV, o(0), "z", one_).op(MOV, o(0), "y", one_).end();
    cases.push_back({"JMPU jumps when set", p, 4, {}, {{0, 1, 0, 0}}});
    cases.push_back({"JMPU falls through when clear", p, 0, {}, {{0, 1, 1, 0}}});
    Program q;
    q.flow_uniform(JMPU, 2, 2, 1).op(MOV, o(0), "z", one_).op(MOV, o(0), "y", one_).end();
    cases.push_back({"JMPU with NUM bit 0 jumps when clear", q, 0, {}, {{0, 1, 0, 0}}});
    cases.push_back({"JMPU with NUM bit 0 falls through when set", q, 4, {}, {{0, 1, 1, 0}}});
  }
  {
    Program p;
    // Operation 4 is >, with the constant on the left: 1 > 0 sets the x flag and jumps to word 3,
    // while 1 > 3 clears it and word 2 writes o0.z.
    p.cmp(one_, 4, {v(0)}, 0).flow(JMPC, 3, 0, 1, 0, X).op(MOV, o(0), "z", one_);
    p.op(MOV, o(0), "y", one_).end();
    cases.push_back({"JMPC taken", p, 0, {{0, 0, 0, 0}}, {{0, 1, 0, 0}}});
    cases.push_back({"JMPC not taken", p, 0, {{3, 0, 0, 0}}, {{0, 1, 1, 0}}});
  }
  {
    Program p;
    // Outside any loop or call, a taken BREAKC ends the program, so nothing is written and the
    // wanted vector is all zero.
    p.cmp(one_, 0, {v(0)}, 0).flow(BREAKC, 0, 0, 1, 0, X).op(MOV, o(0), "y", one_).end();
    cases.push_back({"BREAKC taken", p, 0, {{1, 0, 0, 0}}, {}});
    cases.push_back({"BREAKC not taken", p, 0, {{0, 0, 0, 0}}, {{0, 1, 0, 0}}});
  }
  {
    // Conditions over both flags: x from v0.x == 1, y from v0.y == 1.
    struct Combine {
      const char* name;
      uint32_t combine, ref_x, ref_y;
      Vec4 v0;
      bool taken;
    } combos[] = {
        {"OR, x only", OR, 1, 1, {{1, 0, 0, 0}}, true},
        {"OR, neither", OR, 1, 1, {{0, 0, 0, 0}}, false},
        {"AND, x only", AND, 1, 1, {{1, 0, 0, 0}}, false},
        {"AND, both", AND, 1, 1, {{1, 1, 0, 0}}, true},
        {"X alone", X, 1, 0, {{1, 1, 0, 0}}, true},
        {"X against reference 0", X, 0, 1, {{1, 1, 0, 0}}, false},
        {"Y alone", Y, 0, 1, {{0, 1, 0, 0}}, true},
        {"Y with reference 0 and flag clear", Y, 1, 0, {{1, 0, 0, 0}}, true},
    };
    for (const Combine& k : combos) {
      Program p;
      p.cmp(one_, 0, {v(0)}, 0).flow(JMPC, 3, 0, k.ref_x, k.ref_y, k.combine);
      p.op(MOV, o(0), "z", one_).op(MOV, o(0), "y", one_).end();
      // o0.z is 0 when the jump skipped word 2 and 1 when it fell through. o0.y is 1 either way,
      // showing that the program reached its end.
      cases.push_back({k.name, p, 0, k.v0, {{0, 1, k.taken ? 0.0f : 1.0f, 0}}});
    }
  }
  {
    // LOOP i0: 256 passes adding 1 to r0.
    Program p;
    // The target of LOOP is the last word of its body, inclusive, so 1 means that word 1 alone
    // repeats. The count is X + 1, so i0.x = 255 gives 256 passes.
    p.flow_uniform(LOOP, 0, 1).op(ADD, r(0), "x", one_, {r(0)});
    p.op(MOV, o(0), "x", {r(0)}).op(MOV, o(0), "y", one_).end();
    cases.push_back({"LOOP with X = 255 runs 256 times", p, 0, {}, {{256, 1, 0, 0}}});
  }
  {
    // LOOP i1 from 5, step -1, three passes: r0 += c[aL] for aL = 5, 4, 3.
    Program p;
    // Address value 3 selects aL. The passes read c5, c4 and c3, holding 1, 10 and 100, so the sum
    // 111 has one digit for each register and shows a skipped or repeated one.
    p.flow_uniform(LOOP, 1, 1).op(ADD, r(0), "x", {c(0)}, {r(0)}, 3);
    p.op(MOV, o(0), "x", {r(0)}).end();
    cases.push_back({"LOOP counts aL down with Z = 0xFF", p, 0, {}, {{111, 0, 0, 0}}});
  }
  {
    // A BREAK in the body leaves the loop only.
    Program p;
    // i0 allows 256 passes, but BREAK at word 2 ends the loop in the first, leaving r0.x = 1.
    // Execution goes on at word 3, so o0.y is written too.
    p.flow_uniform(LOOP, 0, 2).op(ADD, r(0), "x", one_, {r(0)}).flow(BREAK);
    p.op(MOV, o(0), "x", {r(0)}).op(MOV, o(0), "y", one_).end();
    cases.push_back({"BREAK inside LOOP leaves only the loop", p, 0, {}, {{1, 1, 0, 0}}});
  }
  {
    Program p;
    p.flow_uniform(LOOP, 0, 1).flow(END);
    p.op(MOV, o(0), "y", one_).end();
    cases.push_back({"END inside LOOP ends the program", p, 0, {}, {}});
  }
  {
    // Nine nested calls: the ninth body acts as END.
    for (int depth : {8, 9}) {
      Program p;
      p.flow(CALL, 4, 1).op(MOV, o(0), "y", one_).end().flow(NOP);
      // The first CALL and the depth - 1 chained ones from word 4 make depth nested calls, each
      // aimed at the word after it and the last at the final NOP. At depth 8 they all return and
      // word 1 writes o0.y; at depth 9 the program stops before that.
      for (int k = 0; k < depth - 1; ++k) p.flow(CALL, uint32_t(5 + k), 1);
      p.flow(NOP);
      cases.push_back({depth == 8 ? "eight nested levels run" : "a ninth level ends the program",
                       p, 0, {}, {{0, depth == 8 ? 1.0f : 0.0f, 0, 0}}});
    }
  }
  {
    Program p;
    p.flow(NOP).flow(EMIT).flow(SETEMIT).op(MOV, o(0), "y", one_).end();
    cases.push_back({"NOP, EMIT and SETEMIT do nothing", p, 0, {}, {{0, 1, 0, 0}}});
  }
  {
    // A CALL whose range starts past its end returns at once.
    Program p;
    // The first range has no words. The second starts at word 4095, the last one, and asks for
    // five, so it would run past the top of the 4096-word memory.
    p.flow(CALL, 4000, 0).flow(CALL, 0x1000 - 1, 5).op(MOV, o(0), "y", one_).end();
    cases.push_back({"empty and clipped CALL ranges", p, 0, {}, {{0, 1, 0, 0}}});
  }

  // The cases above only hold assembled words, so the uniforms they use can be set here, as long
  // as it is before the runs. i0 is (count - 1, start, step) = (255, 0, 0) and i1 is (2, 5, -1).
  set_int_uniform(0, 255, 0, 0);
  set_int_uniform(1, 2, 5, -1);
  set_uniform(3, 100, 0, 0, 0);
  set_uniform(4, 10, 0, 0, 0);
  set_uniform(5, 1, 0, 0, 0);
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Program memory outlasts a case, and a shorter program would leave words of the previous one
    // behind it. This must come before run(), which loads the new program.
    memset(PicaShaderMemory.program, 0, sizeof PicaShaderMemory.program);
    PicaRegisterFile[0x2B0] = c.bools;
    EXPECT_TRUE(same(run(c.program, c.v0).output[0], c.want));
  }
}

TEST_F(PicaShader, ProgramEndsAtTheTopOfShaderMemory) {
  // From 4094: two MOVs, then no END before 4096.
  Program p;
  p.op(MOV, o(0), "x", {v(0)}).op(MOV, o(0), "y", {v(0)});
  p.load(4094);
  PicaShaderState s;
  memset(&s, 0, sizeof s);
  s.input[0][0] = s.input[0][1] = 3;
  pica_shader_run(&s);
  EXPECT_TRUE(same(s.output[0], {{3, 3, 0, 0}}));
  // Entry points with any of bits 12-15 set do not run.
  PicaRegisterFile[0x2BA] = 0x1000;
  // The first run left 3 in o0.x, so without a fresh clear the check for 0 below could not show
  // that the program did not run.
  memset(&s, 0, sizeof s);
  s.input[0][0] = 3;
  pica_shader_run(&s);
  EXPECT_EQ(s.output[0][0], 0.0f);
}

TEST_F(PicaShader, ARunawayProgramStopsAndIsReportedOnce) {
  // MOV o0.x, then a JMPU that jumps to itself forever.
  Program p;
  // With NUM bit 0 set, the jump at word 1 is taken while b0 is clear, and its target is word 1
  // itself.
  p.op(MOV, o(0), "x", {v(0)}).flow_uniform(JMPU, 0, 1, 1).end();
  CaptureStderr();
  PicaShaderState a = run(p, {{5, 0, 0, 0}});
  PicaShaderState b = run(p, {{6, 0, 0, 0}});
  std::string err = GetCapturedStderr();
  // The count goes one past the limit before the run stops. The output written before the endless
  // jump is kept, as the next two checks show.
  EXPECT_EQ(a.steps, PICA_SHADER_STEP_LIMIT + 1);
  EXPECT_EQ(a.output[0][0], 5.0f);
  EXPECT_EQ(b.output[0][0], 6.0f);
  EXPECT_NE(err.find("pica: a vertex shader ran 65536 words for one vertex"), std::string::npos)
      << err;
  // The search starts at position 1 to pass over the prefix of the first message, so any match
  // would be a second report from the other run.
  EXPECT_EQ(err.find("pica:", 1), std::string::npos) << "reported once: " << err;
  // Nested loops 256 x 256 x 256 deep hit the same limit.
  Program q;
  // All three loops use i0, so 256 * 256 * 256 = 16777216 passes would be needed, far above the
  // limit of 65536 words.
  q.flow_uniform(LOOP, 0, 2).flow_uniform(LOOP, 0, 2).flow_uniform(LOOP, 0, 3);
  q.op(ADD, r(0), "x", {r(0)}, {v(0)}).end();
  set_int_uniform(0, 255, 0, 0);
  PicaShaderState l = run(q, {{1, 0, 0, 0}});
  EXPECT_EQ(l.steps, PICA_SHADER_STEP_LIMIT + 1);
}

// The shaded vertex: output registers through the map into semantic slots.
TEST_F(PicaShader, OutputMap) {
  Program p;
  for (int i = 0; i < 7; ++i) p.op(MOV, o(i), "xyzw", {v(i)});
  p.end();
  p.load();
  float attributes[16][4] = {};
  for (int i = 0; i < 7; ++i) {
    // The value names its source: 21 is attribute 2, component 1. A wrong register or component
    // therefore shows up in the number.
    for (int k = 0; k < 4; ++k) attributes[i][k] = float(10 * i + k);
  }
  // Each hex digit, from the lowest, gives the input register for one attribute. This value sends
  // attribute i to v(i).
  PicaRegisterFile[0x2BB] = 0x76543210;
  PicaVertexOut out;

  // The map words hold slot numbers, while want counts floats in PicaVertexOut, and the two
  // differ: slot 8 is float 4, slot 12 is float 8 and slot 4 is float 15. Bit i of enabled lets
  // o(i) take the next map word.
  struct Case {
    const char* name;
    std::vector<uint32_t> maps;
    uint32_t enabled;
    std::vector<std::pair<int, float>> want;  // PicaVertexOut float index, value
  } cases[] = {
      {"position and colour",
       {map_word(0, 1, 2, 3), map_word(8, 9, 10, 11)},
       0x3,
       {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}},
      {"defaults: w and alpha 1, the rest 0",
       {map_word(0, 1, 2, 0x1F)},
       0x1,
       {{3, 1}, {7, 1}, {4, 0}, {8, 0}, {14, 0}}},
      {"a masked-out register takes no map register",
       {map_word(0, 1, 2, 3), map_word(12, 13, 16, 0x1F)},
       0x5,  // o0 and o2: o2 takes the second map
       {{0, 0}, {8, 20}, {9, 21}, {14, 22}}},
      {"0x1F and 24-30 are no slot",
       {map_word(24, 30, 0x1F, 3), map_word(0, 25, 26, 27)},
       0x3,
       {{0, 10}, {1, 0}, {2, 0}, {3, 3}}},
      {"texture coordinates, quaternion and view",
       {map_word(14, 15, 22, 23), map_word(4, 5, 6, 7), map_word(18, 19, 20, 17)},
       0x7,
       {{10, 0}, {11, 1}, {12, 2}, {13, 3}, {15, 10}, {16, 11}, {17, 12}, {18, 13}, {19, 20},
        {20, 21}, {21, 22}}},
      {"only the map registers in use count",
       {map_word(0, 1, 2, 3)},
       0x7F,
       {{0, 0}, {4, 0}, {8, 0}}},
      {"a later register wins a slot",
       {map_word(0, 1, 2, 3), map_word(0, 0x1F, 0x1F, 0x1F)},
       0x3,
       {{0, 10}, {1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    map_outputs(c.maps, c.enabled);
    // out is not cleared between cases, so the zeros and ones wanted for unmapped slots must be
    // written by this call. The first case leaves 1 in float 4, for example, and the second wants
    // 0 there.
    pica_shade_attributes(&out, attributes, 7);
    // Reading the vertex as an array lets the table name fields by position, so reordering or
    // inserting members in PicaVertexOut changes the indices in want.
    const float* f = reinterpret_cast<const float*>(&out);
    for (auto [at, value] : c.want) EXPECT_EQ(f[at], value) << "float " << at;
  }
}

TEST_F(PicaShader, ColoursAreMagnitudesUpToOne) {
  Program p;
  p.op(MOV, o(0), "xyzw", {v(0)}).end();
  p.load();
  map_outputs({map_word(8, 9, 10, 11)}, 0x1);
  float attributes[16][4] = {{-0.5f, 7, kNaN, -0.0f}};
  PicaVertexOut out;
  pica_shade_attributes(&out, attributes, 1);
  // -0.5 becomes 0.5, while 7 and NaN both become 1. The last component must be +0, which same()
  // tells apart from the -0 that went in.
  EXPECT_TRUE(same(out.color, {{0.5f, 1, 1, 0}}));
}

TEST_F(PicaShader, InputPermutation) {
  Program p;
  for (int i = 0; i < 4; ++i) p.op(MOV, o(i), "xyzw", {v(i)});
  p.end();
  p.load();
  // Each output goes to a different group of slots, so v0 to v3 can be read back separately as
  // pos, quat, color and tc0.
  map_outputs({map_word(0, 1, 2, 3), map_word(4, 5, 6, 7), map_word(8, 9, 10, 11),
               map_word(12, 13, 14, 15)},
              0xF);
  float attributes[16][4] = {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}};
  // Attribute 0 -> v3, 1 -> v0, 2 -> v0 (replacing attribute 1); v1 and v2 named by none.
  PicaRegisterFile[0x2BB] = 0x003;
  PicaVertexOut out;
  pica_shade_attributes(&out, attributes, 3);
  // v0 holds attribute 2, the later of the two sent there. v1 and v2 received nothing and read 0,
  // and v3 holds attribute 0.
  EXPECT_EQ(out.pos[0], 3.0f);
  EXPECT_EQ(out.quat[0], 0.0f);
  EXPECT_EQ(out.color[0], 0.0f);
  EXPECT_EQ(out.tc0[0], 1.0f);
}

TEST_F(PicaShader, NanPositionsReportedTwiceWithTheSampleSwitch) {
  Program p;
  p.op(MOV, o(0), "xyzw", {v(0)}).end();
  p.load();
  map_outputs({map_word(0, 1, 2, 3)}, 0x1);
  float attributes[16][4] = {{kNaN, 1, 2, 3}};
  PicaVertexOut out;
  CaptureStderr();
  pica_shade_attributes(&out, attributes, 1);
  setenv("ZUM_SW_SAMPLE", "1", 1);
  // One call without the variable and three with it must produce exactly two reports in all.
  for (int i = 0; i < 3; ++i) pica_shade_attributes(&out, attributes, 1);
  // Removed before the checks, because a failing ASSERT_NE leaves the test at once and would
  // otherwise leave the variable set for later tests.
  unsetenv("ZUM_SW_SAMPLE");
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(std::isnan(out.pos[0]));
  size_t first = err.find("sw: NaN vertex idx=0 entry=0 nattr=1");
  // This has to stop the test on failure: npos + 1 wraps to 0, and the searches below would start
  // again from the beginning.
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("sw: NaN vertex", first + 1), std::string::npos);
  size_t second = err.find("sw: NaN vertex", first + 1);
  EXPECT_EQ(err.find("sw: NaN vertex", second + 1), std::string::npos);
  EXPECT_NE(err.find("    v0=(nan 1 2 3) r0=(0 0 0 0)"), std::string::npos) << err;
  EXPECT_NE(err.find("    uniform mode reg 0x2C0="), std::string::npos);
}

TEST_F(PicaShader, FetchOperandSelectsAndNegates) {
  PicaShaderState s;
  memset(&s, 0, sizeof s);
  s.temp[2][0] = 1;
  s.temp[2][3] = 4;
  s.aL = 2;
  set_uniform(7, 7, 8, 9, 10);
  float out[4];
  // r2 is (1, 0, 0, 4), so wwxx selects (4, 4, 1, 1) before the sign change. The arguments after
  // the selector are the negate flag and the address value.
  pica_sw_fetch_operand(&s, r(2), sel("wwxx"), 1, 0, out);
  EXPECT_TRUE(same(out, {{-4, -4, -1, -1}}));
  // Address value 3 adds aL = 2 to the register number, so asking for c5 reads c7.
  pica_sw_fetch_operand(&s, c(5), sel("xyzw"), 0, 3, out);
  EXPECT_TRUE(same(out, {{7, 8, 9, 10}}));
}

}  // namespace
