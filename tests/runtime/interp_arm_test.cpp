// Edge cases of the ARM and VFP interpreter and its reduced step.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "runtime/guest_cpu.h"
#include "runtime/runtime.h"

namespace {

// Runs single ARM and VFP instruction words and compares the resulting CPU record and guest memory
// with hand-worked values. The fixture reserves guest memory, resets the record and points r15 at
// kCode; a test then writes words there, sets its inputs and steps. Table rows drive interp_step
// and the narrower interp_step_arm, and both tests demand that a refused word (-1) leaves the
// record unchanged. Cases that need a chosen host rounding mode or a memory write between two
// steps have tests of their own. The shift and condition helpers are called directly at the end.
constexpr uint32_t kCode = 0x00100000, kData = 0x00200000;

// The words in code go to consecutive addresses from kCode, then setup adjusts the freshly reset
// record, and check sees the state after the last step. Both functions may be null.
struct ArmCase {
  const char* name;
  std::vector<uint32_t> code;
  std::function<void(GuestCpu&)> setup;
  int result;  // of the last step
  std::function<void(const GuestCpu&)> check;
  // Must be raised for a row of several words: the test loops over this count, not over
  // code.size(), so with the default the later words would never run.
  int steps = 1;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of a dump of the struct's bytes.
void PrintTo(const ArmCase& c, std::ostream* os) { *os << c.name; }

// The s registers hold raw bits, so floats go in and out as patterns: 1.0f becomes 0x3F800000.
// memcpy avoids breaking the aliasing rules.
uint32_t fbits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}
// Copies four neighbouring host bytes without wrapping, so the address may be at most 0xFFFFFFFC.
// Tests that cross the top of the guest space go byte by byte instead.
uint32_t rd32(uint32_t a) {
  uint32_t v;
  memcpy(&v, native_guest_base + a, 4);
  return v;
}
void wr32(uint32_t a, uint32_t v) { memcpy(native_guest_base + a, &v, 4); }

class InterpFixture : public testing::Test {
 protected:
  // GoogleTest calls this once per suite, and the suites built on this fixture each count
  // separately, so the reservation has to return 0 again when repeated in one process.
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    // Also clears the flags, the Thumb state and the armed exclusive access, so a case sets only
    // what differs from zero or from the values below.
    memset(&cpu, 0, sizeof cpu);
    cpu.r[15] = kCode;
    // 16 is user mode (0x10); it shows up again in the low bits of the MRS result.
    cpu.mode = 16;
    // Bits 25 and 24 select default NaN and flush to zero, bits 23-22 = 3 round toward zero. Cases
    // that need another rounding overwrite it.
    cpu.fpscr = 0x03C00000;
    // Clears only this part of the data area. Words at kCode and bytes at the two ends of the
    // address space survive from test to test, so a case must write what it runs or reads there.
    memset(native_guest_base + kData, 0, 0x1000);
  }
  // Treats the bare record as a thread, which holds only while GuestCpu lies at the start of
  // GuestThread. Nothing of a thread exists behind it, so code under test must stay within the
  // record.
  GuestThread* t() { return reinterpret_cast<GuestThread*>(&cpu); }
  GuestCpu cpu;
};

class InterpArm : public InterpFixture, public testing::WithParamInterface<ArmCase> {};

TEST_P(InterpArm, Runs) {
  const ArmCase& c = GetParam();
  // Written before setup runs, so a setup function can rely on the code being in place.
  for (size_t i = 0; i < c.code.size(); ++i) wr32(kCode + 4 * uint32_t(i), c.code[i]);
  if (c.setup) c.setup(cpu);
  // Taken after setup, so that the inputs do not count as changes made by the instruction.
  GuestCpu before = cpu;
  int r = 0;
  for (int i = 0; i < c.steps; ++i) r = interp_step(t());
  EXPECT_EQ(r, c.result);
  // The snapshot predates the first step. A row of several steps therefore cannot expect a refusal
  // at the end, because an earlier successful step has already moved r15.
  if (r < 0) {
    EXPECT_EQ(memcmp(&before, &cpu, sizeof cpu), 0) << "a refused instruction changed the thread";
  }
  if (c.check) c.check(cpu);
}

const ArmCase kArmCases[] = {
    {"AddsIntoPcIsRefused",
     {0xE290F000},
     [](GuestCpu& c) { c.r[0] = 0x2001; },
     -1,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[15], kCode); }},
    {"AddIntoPcClearsLowBitsAndStaysArm",
     {0xE280F000},
     [](GuestCpu& c) { c.r[0] = 0x2003; },
     0,
     [](const GuestCpu& c) {
       // 0x2003 + 0 loses its two low bits and gives 0x2000. Bit 0 does not select Thumb here,
       // unlike in a load into pc.
       EXPECT_EQ(c.r[15], 0x2000u);
       EXPECT_EQ(c.thumb, 0u);
     }},
    {"CmpWithPcDestinationOnlySetsFlags",
     {0xE150F001},
     [](GuestCpu& c) {
       c.r[0] = 5;
       c.r[1] = 5;
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.z, 1u);
       // The destination field holds 15, but a compare writes no register, so r15 just moves on to
       // the next instruction.
       EXPECT_EQ(c.r[15], kCode + 4);
     }},
    {"PostIndexedLoadIntoPcSwitchesToThumb",
     {0xE491F004},  // ldr pc, [r1], #4
     [](GuestCpu& c) {
       c.r[1] = kData;
       wr32(kData, 0x00300001);
     },
     0,
     [](const GuestCpu& c) {
       // Bit 0 of the loaded 0x00300001 selects Thumb and is removed from the address; the base is
       // still moved on by 4.
       EXPECT_EQ(c.r[15], 0x00300000u);
       EXPECT_EQ(c.thumb, 1u);
       EXPECT_EQ(c.r[1], kData + 4);
     }},
    {"LoadIntoBaseWithWriteBackKeepsTheLoadedWord",
     {0xE5B00004},  // ldr r0, [r0, #4]!
     [](GuestCpu& c) {
       // Write-back would leave kData + 4 in r0. The load targets the same register and must win.
       c.r[0] = kData;
       wr32(kData + 4, 0xCAFEF00D);
     },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], 0xCAFEF00Du); }},
    {"LdmWithBaseInListKeepsTheLoadedWord",
     {0xE8B00003},  // ldmia r0!, {r0, r1}
     [](GuestCpu& c) {
       // Same rule for a block load: the written-back base would be kData + 8, but r0 is in the
       // list and keeps the first loaded word.
       c.r[0] = kData;
       wr32(kData, 0x11111111);
       wr32(kData + 4, 0x22222222);
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 0x11111111u);
       EXPECT_EQ(c.r[1], 0x22222222u);
     }},
    {"StmStoresPcAsAddressPlus8",
     {0xE8808000},
     [](GuestCpu& c) { c.r[0] = kData; },
     0,
     [](const GuestCpu&) { EXPECT_EQ(rd32(kData), kCode + 8); }},
    {"LdmWithEmptyListIsRefused", {0xE8900000}, [](GuestCpu& c) { c.r[0] = kData; }, -1, nullptr},
    {"LdmWithUserRegistersIsRefused",
     {0xE8D00003},
     [](GuestCpu& c) { c.r[0] = kData; },
     -1,
     nullptr},
    {"StrexToAnotherAddressFailsAndDisarms",
     {0xE1901F9F, 0xE1842F93},  // ldrex r1,[r0]; strex r2,r3,[r4]
     [](GuestCpu& c) {
       c.r[0] = kData;
       // The load-exclusive marks kData, the store goes to kData + 8. The status in r2 becomes 1,
       // memory stays untouched, and even the failed attempt ends the exclusive access.
       c.r[4] = kData + 8;
       c.r[3] = 0x55;
       wr32(kData, 7);
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[1], 7u);
       EXPECT_EQ(c.r[2], 1u);
       EXPECT_EQ(c.excl_armed, 0u);
       EXPECT_EQ(rd32(kData + 8), 0u);
     },
     2},
    {"StrexAfterLdrexSucceeds",
     {0xE1901F9F, 0xE1802F93},
     [](GuestCpu& c) {
       c.r[0] = kData;
       c.r[3] = 0x55;
       wr32(kData, 7);
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[2], 0u);
       EXPECT_EQ(rd32(kData), 0x55u);
       EXPECT_EQ(c.excl_armed, 0u);
     },
     2},
    {"StrexdAfterLdrexdStoresBothWords",
     {0xE1B02F9F, 0xE1A01F94},  // ldrexd r2,[r0]; strexd r1,r4,[r0]
     [](GuestCpu& c) {
       c.r[0] = kData;
       // A doubleword uses an even register and its successor: r4 goes to the lower address, r5 to
       // the one above it.
       c.r[4] = 0xAAAA0000;
       c.r[5] = 0x0000BBBB;
       wr32(kData, 1);
       wr32(kData + 4, 2);
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[2], 1u);
       EXPECT_EQ(c.r[3], 2u);
       EXPECT_EQ(c.r[1], 0u);
       EXPECT_EQ(rd32(kData), 0xAAAA0000u);
       EXPECT_EQ(rd32(kData + 4), 0x0000BBBBu);
     },
     2},
    {"ClrexDisarms",
     {0xF57FF01F},
     [](GuestCpu& c) { c.excl_armed = 1; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.excl_armed, 0u); }},
    {"CpsIsRefused", {0xF1080080}, nullptr, -1, nullptr},
    {"SrsIsRefused", {0xF96D0513}, nullptr, -1, nullptr},
    {"PldDoesNothing",
     {0xF5D0F020},
     nullptr,
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[15], kCode + 4); }},
    {"BarrierDoesNothing",
     {0xF57FF05F},
     nullptr,
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[15], kCode + 4); }},
    {"BlxImmediateEntersThumbWithHalfword",
     {0xFB000001},
     nullptr,
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.thumb, 1u);
       // The target counts from the instruction's address + 8, plus 4 for the offset field of 1,
       // plus 2 for the halfword bit (bit 24): kCode + 14.
       EXPECT_EQ(c.r[15], kCode + 8 + 4 + 2);
       EXPECT_EQ(c.r[14], kCode + 4);
     }},
    {"FailedConditionSkipsEvenAnUnknownInstruction",
     {0x0C000000},
     [](GuestCpu& c) { c.z = 0; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[15], kCode + 4); }},
    {"SpsrReadIsRefused", {0xE14F0000}, nullptr, -1, nullptr},
    {"MrsReadsFlagsGeAndMode",
     {0xE10F0000},
     [](GuestCpu& c) {
       // N is bit 31, V bit 28, Q bit 27, GE bits 19-16, and the mode adds 0x10: 0x80000000 +
       // 0x10000000 + 0x08000000 + 0x50000 + 0x10 = 0x98050010.
       c.n = 1;
       c.v = 1;
       c.q = 1;
       c.ge = 5;
     },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], 0x98050010u); }},
    {"MsrWithFlagFieldOnlyLeavesGe",
     {0xE128F000},  // msr cpsr_f, r0
     [](GuestCpu& c) {
       // Sets the five flag bits 31-27 and the four GE bits 19-16. The field mask covers just the
       // top byte, so GE must stay 0.
       c.r[0] = 0xF80F0000;
       c.ge = 0;
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.n + c.z + c.c + c.v + c.q, 5u);
       EXPECT_EQ(c.ge, 0u);
     }},
    {"HintsDoNothing",
     {0xE320F003},
     nullptr,
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[15], kCode + 4); }},
    {"RegisterShiftedOperandsReadPcPlus12",
     {0xE08F021F},  // add r0, pc, pc, lsl r2
     [](GuestCpu& c) { c.r[2] = 0; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], 2 * (kCode + 12)); }},
    {"SvcSetsExitReasonAndNumber",
     {0xEF000032},
     nullptr,
     1,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.exit_reason, uint32_t(GUEST_EXIT_SVC));
       EXPECT_EQ(c.svc_number, 0x32u);
       // r15 is already past the svc, so continuing after the call does not run it again.
       EXPECT_EQ(c.r[15], kCode + 4);
     }},
    {"LdrdWithOddRegisterIsRefused",
     {0xE1C010D0},
     [](GuestCpu& c) { c.r[0] = kData; },
     -1,
     nullptr},
    {"ThreadIdRegistersReadAndWrite",
     {0xEE1D0F70, 0xEE0D1F50},  // mrc c13,c0,3 ; mcr c13,c0,2
     [](GuestCpu& c) {
       c.tpidruro = 0x1FF82000;
       c.r[1] = 0x1234;
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 0x1FF82000u);
       EXPECT_EQ(c.tpidrurw, 0x1234u);
     },
     2},
    {"OtherCp15TransfersAreRefused", {0xEE110F10}, nullptr, -1, nullptr},
    {"VcvtOfLargeSingleSaturates",
     {0xEEBD0AC0},  // vcvt.s32.f32 s0, s0 (toward zero)
     [](GuestCpu& c) { c.s[0] = fbits(3e9f); },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.s[0], 0x7FFFFFFFu); }},
    {"VcvtOfNanGivesZero",
     {0xEEBD0AC0},
     [](GuestCpu& c) { c.s[0] = 0x7FC00000; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.s[0], 0u); }},
    {"VcvtUnsignedOfNegativeGivesZero",
     {0xEEBC0AC0},
     [](GuestCpu& c) { c.s[0] = fbits(-5.0f); },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.s[0], 0u); }},
    {"VcvtRoundsByFpscrWithoutTheZeroBit",
     {0xEEBD0A40},  // vcvtr.s32.f32: FPSCR mode
     [](GuestCpu& c) {
       c.s[0] = fbits(2.5f);
       c.fpscr = 0;  // to nearest, ties to even
     },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.s[0], 2u); }},
    {"VcvtRoundsTowardPlusInfinity",
     {0xEEBD0A40},
     [](GuestCpu& c) {
       c.s[0] = fbits(2.25f);
       // Mode 1 rounds up: 2.25 gives 3, where nearest would give 2. The row leaves the host mode
       // alone, so the conversion must take its rounding from the guest's fpscr.
       c.fpscr = 1u << 22;
     },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.s[0], 3u); }},
    {"VcmpWithNanIsUnordered",
     {0xEEB40A60},  // vcmp.f32 s0, s1
     [](GuestCpu& c) {
       c.s[0] = 0x7FC00000;
       c.s[1] = fbits(1.0f);
     },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.fpscr >> 28, 0x3u); }},
    {"VcmpLessKeepsTheRestOfFpscr",
     {0xEEB40A60},
     [](GuestCpu& c) {
       c.s[0] = fbits(-1.0f);
       // -1 < 1 sets N alone: 0x80000000 joins the untouched control bits 0x03C00000.
       c.s[1] = fbits(1.0f);
     },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.fpscr, 0x83C00000u); }},
    {"VmrsToPcCopiesFlags",
     {0xEEF1FA10},
     [](GuestCpu& c) { c.fpscr = 0x63C00000; },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.n, 0u);
       EXPECT_EQ(c.z, 1u);
       EXPECT_EQ(c.c, 1u);
       EXPECT_EQ(c.v, 0u);
     }},
    {"VmrsFpexcReadsEnableBit",
     {0xEEF80A10},
     nullptr,
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], 0x40000000u); }},
    {"OtherVfpSystemRegistersReadFixedValuesAndIgnoreWrites",
     {0xEEE81A10, 0xEEE01A10, 0xEEF80A10, 0xEEF02A10},
     // vmsr fpexc, r1; vmsr fpsid, r1; vmrs r0, fpexc; vmrs r2, fpsid
     [](GuestCpu& c) { c.r[2] = 0xFFFFFFFF; },
     0,
     [](const GuestCpu& c) {
       // r1 is 0 after the reset, so the write tried to clear the enable bit. r2 starts as all
       // ones to show that the second read really stores a zero.
       EXPECT_EQ(c.r[0], 0x40000000u);
       EXPECT_EQ(c.r[2], 0u);
       EXPECT_EQ(c.fpscr, 0x03C00000u);
     },
     4},
    {"DoubleRegisterTopBitIsIgnored",
     {0xEE710BA2},  // vadd.f64 with D, N and M set: d0 = d1 + d2 on this core
     [](GuestCpu& c) {
       // Double dN has its low word in s[2N] and its high word in s[2N+1]. The low words are
       // already 0, so the high word alone makes the value.
       c.s[3] = 0x3FF00000;  // d1 = 1.0
       c.s[5] = 0x40000000;  // d2 = 2.0
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.s[0], 0u);
       EXPECT_EQ(c.s[1], 0x40080000u);  // 3.0
     }},
    {"VmovImmediateExpands",
     {0xEEB70A00, 0xEEB71B00},  // vmov.f32 s0, #1.0 ; vmov.f64 d1, #1.0
     nullptr,
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.s[0], 0x3F800000u);
       EXPECT_EQ(c.s[2], 0u);
       EXPECT_EQ(c.s[3], 0x3FF00000u);
     },
     2},
    {"VmovImmediateWithBit7IsRefused", {0xEEB70A80}, nullptr, -1, nullptr},
    {"VldmPastS31IsRefused", {0xECF0FA02}, [](GuestCpu& c) { c.r[0] = kData; }, -1, nullptr},
    {"VldmOfNothingStillWritesBack",
     {0xECB00A00},
     [](GuestCpu& c) { c.r[0] = kData; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], kData); }},
    {"VpushStoresBelowSp",
     {0xED2D8B04},  // vpush {d8, d9}
     [](GuestCpu& c) {
       // Two doubles take 16 bytes, so sp drops from +0x100 to +0xF0. s16 lands at the lowest
       // address and s19 in the last word, at +0xFC.
       c.r[13] = kData + 0x100;
       c.s[16] = 1;
       c.s[19] = 4;
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[13], kData + 0x100 - 16);
       EXPECT_EQ(rd32(kData + 0xF0), 1u);
       EXPECT_EQ(rd32(kData + 0xFC), 4u);
     }},
    {"StoreAtTheTopWrapsToAddressZero",
     {0xE5810000},
     [](GuestCpu& c) {
       // The unaligned word crosses the end of the 32-bit space. Addresses wrap per byte, so the
       // low two bytes stay at the top and the high two go to 0 and 1.
       c.r[1] = 0xFFFFFFFE;
       c.r[0] = 0xA1B2C3D4;
     },
     0,
     [](const GuestCpu&) {
       EXPECT_EQ(native_guest_base[0xFFFFFFFEu], 0xD4);
       EXPECT_EQ(native_guest_base[0xFFFFFFFFu], 0xC3);
       EXPECT_EQ(native_guest_base[0], 0xB2);
       EXPECT_EQ(native_guest_base[1], 0xA1);
     }},
    {"LoadAtTheTopWrapsToAddressZero",
     {0xE5910000},
     [](GuestCpu& c) {
       c.r[1] = 0xFFFFFFFD;
       native_guest_base[0xFFFFFFFDu] = 0x11;
       native_guest_base[0xFFFFFFFEu] = 0x22;
       native_guest_base[0xFFFFFFFFu] = 0x33;
       native_guest_base[0] = 0x44;
     },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], 0x44332211u); }},
    {"SsatSetsQ",
     {0xE6A70010},  // ssat r0, #8, r0
     [](GuestCpu& c) { c.r[0] = 1000; },
     0,
     [](const GuestCpu& c) {
       // Eight signed bits span -128 to 127, so 1000 is clamped and Q records it.
       EXPECT_EQ(c.r[0], 127u);
       EXPECT_EQ(c.q, 1u);
     }},
    {"SmladSetsQOnlyWhenTheTotalOverflows",
     {0xE7003211},  // smlad r0, r1, r2, r3: the products' sum overflows, the total does not
     [](GuestCpu& c) {
       // Each product is -32768 * -32768 = 2^30 and their sum 2^31 is one too large, but adding
       // the accumulator's -1 gives 0x7FFFFFFF, which fits.
       c.r[1] = 0x80008000;
       c.r[2] = 0x80008000;
       c.r[3] = 0xFFFFFFFF;
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 0x7FFFFFFFu);
       EXPECT_EQ(c.q, 0u);
     }},
    {"ExtensionGroupHoleIsRefused", {0xE6900070}, nullptr, -1, nullptr},
    {"ParallelUndefinedOpIsRefused", {0xE61000B0}, nullptr, -1, nullptr},
};

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, InterpArm, testing::ValuesIn(kArmCases),
                         [](const testing::TestParamInfo<ArmCase>& i) {
                           return std::string(i.param.name);
                         });

// The product of a multiply-accumulate is rounded before the addition.
TEST_F(InterpFixture, MultiplyAccumulateIsNotFused) {
  wr32(kCode, 0xEE000A41);  // vmls.f32 s0, s0, s2: s0 - s0*s2
  // a is 1 + 2^-12, whose exact square 1 + 2^-11 + 2^-24 is a tie that rounds to 1 + 2^-11.
  // Rounding first gives -2^-12; a fused operation would keep the extra -2^-24.
  float a = 1.0f + 1.0f / 4096;
  cpu.s[0] = fbits(a);
  cpu.s[2] = fbits(a);
  cpu.fpscr = 0;
  uint32_t saved = _mm_getcsr();
  // Clears the host's rounding, flush-to-zero and denormals-are-zero bits to match the fpscr of 0,
  // and masks the floating-point exceptions. The old value comes back after the step.
  _mm_setcsr((saved & ~0xE040u) | 0x1F80);
  ASSERT_EQ(interp_step(t()), 0);
  _mm_setcsr(saved);
  // volatile forces the product into a rounded float, so the compiler cannot fuse the expected
  // value itself.
  volatile float p = a * a;  // rounded product
  float want = a - p;
  float got;
  memcpy(&got, &cpu.s[0], 4);
  EXPECT_EQ(got, want);
  // Checks that the inputs can tell the two apart: the square needs 25 bits, so the double
  // expression is exact and equals what a fused step would return.
  EXPECT_NE(double(got), double(a) - double(a) * double(a));
}

// The store-exclusive compares memory with what the load-exclusive read:
// another value stored in between (by another thread) makes it fail, while
// the same value written back goes unseen (there is no global monitor).
TEST_F(InterpFixture, StrexComparesWithTheValueLdrexRead) {
  // The cast wraps each byte address, so a word at 0xFFFFFFFE continues at address 0, where wr32
  // would run on past the end of the guest space.
  auto put = [](uint32_t a, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) native_guest_base[uint32_t(a + i)] = uint8_t(v >> (8 * i));
  };
  auto get = [](uint32_t a) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(native_guest_base[uint32_t(a + i)]) << (8 * i);
    return v;
  };
  // between is stored after the load-exclusive, status is expected in r2, and after is the final
  // word: 0x55 from r3 on success, otherwise the value of between.
  struct Row {
    const char* name;
    uint32_t addr, between, status, after;
  } rows[] = {
      {"another value stored", kData, 8, 1, 8},
      {"the same value stored", kData, 7, 0, 0x55},
      {"across the top of the space", 0xFFFFFFFE, 7, 0, 0x55},
      {"changed across the top", 0xFFFFFFFE, 0x107, 1, 0x107},
  };
  wr32(kCode, 0xE1901F9F);      // ldrex r1, [r0]
  wr32(kCode + 4, 0xE1802F93);  // strex r2, r3, [r0]
  for (const Row& r : rows) {
    // Returns r15 to the first instruction and clears the registers for the next row. The two code
    // words stay, since the reset touches only memory at kData.
    SetUp();
    cpu.r[0] = r.addr;
    cpu.r[3] = 0x55;
    put(r.addr, 7);
    ASSERT_EQ(interp_step(t()), 0) << r.name;
    EXPECT_EQ(cpu.r[1], 7u) << r.name;
    // Writes straight to memory without touching excl_armed, as another thread would, so only the
    // comparison of values can notice it.
    put(r.addr, r.between);
    ASSERT_EQ(interp_step(t()), 0) << r.name;
    EXPECT_EQ(cpu.r[2], r.status) << r.name;
    EXPECT_EQ(get(r.addr), r.after) << r.name;
    EXPECT_EQ(cpu.excl_armed, 0u) << r.name;
  }
}

TEST_F(InterpFixture, VmsrChangesTheHostRoundingAtOnce) {
  wr32(kCode, 0xEEE10A10);      // vmsr fpscr, r0
  wr32(kCode + 4, 0xEE300A01);  // vadd.f32 s0, s0, s2
  cpu.r[0] = 1u << 22;          // toward +infinity
  cpu.s[0] = fbits(1.0f);
  // Far below half the spacing of floats above 1, so nearest would return 1.0 unchanged, while
  // rounding up gives the next float, one bit pattern higher.
  cpu.s[2] = fbits(1e-10f);
  uint32_t saved = _mm_getcsr();
  // The host starts in nearest mode, so the rounded-up sum can only come from the vmsr step having
  // switched it.
  _mm_setcsr((saved & ~0xE040u) | 0x1F80);  // nearest
  ASSERT_EQ(interp_step(t()), 0);
  ASSERT_EQ(interp_step(t()), 0);
  _mm_setcsr(saved);
  EXPECT_EQ(cpu.s[0], fbits(1.0f) + 1);
}

// ---------------------------------------------------------------------------
// Reduced step for single instructions handed back by recompiled code
// ---------------------------------------------------------------------------

struct ReducedCase {
  const char* name;
  uint32_t insn;
  int result;
};

class InterpStepArm : public InterpFixture, public testing::WithParamInterface<ReducedCase> {};

// An accepted word is judged by its return value alone; a refused one must leave the record
// identical, so that the caller can still run it another way.
TEST_P(InterpStepArm, RunsOnlyItsSet) {
  const ReducedCase& c = GetParam();
  wr32(kCode, c.insn);
  // Base address for the load and store rows, which keeps their accesses inside the data area.
  cpu.r[1] = kData;
  cpu.z = 0;
  GuestCpu before = cpu;
  EXPECT_EQ(interp_step_arm(t()), c.result);
  if (c.result < 0) {
    EXPECT_EQ(memcmp(&before, &cpu, sizeof cpu), 0);
  }
}

// The reduced set is narrower than interp_step: clrex (0xF57FF01F) and mrs (0xE10F0000) run in
// kArmCases but must be refused here, as must loads into r15 and shifts by a register.
const ReducedCase kReduced[] = {
    {"Branch", 0xEA000010, 0},
    {"BranchWithLink", 0xEB000010, 0},
    {"VmovSingle", 0xEEB00A41, 0},
    {"VaddIsNotInTheSet", 0xEE300A01, -1},
    {"LoadImmediatePostIndexed", 0xE4910004, 0},
    {"StoreByteImmediate", 0xE5C10003, 0},
    {"LoadIntoPcRefused", 0xE591F000, -1},
    {"WriteBackToPcRefused", 0xE5BF0004, -1},
    {"LoadRegisterOffsetRefused", 0xE7910002, -1},
    {"AddImmediate", 0xE2810001, 0},
    {"MovShiftedRegister", 0xE1A00101, 0},
    {"RegisterShiftRefused", 0xE1A00211, -1},
    {"MovsIntoPcRefused", 0xE1B0F000, -1},
    {"MrsHiddenInCompareSpaceRefused", 0xE10F0000, -1},
    {"MultiplyRefused", 0xE0000291, -1},
    {"UnconditionalRefused", 0xF57FF01F, -1},
    {"FailedConditionCompletes", 0x0E000000, 0},  // any word with EQ while Z = 0
};

INSTANTIATE_TEST_SUITE_P(Table, InterpStepArm, testing::ValuesIn(kReduced),
                         [](const testing::TestParamInfo<ReducedCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(InterpFixture, ReducedStepRefusesThumbState) {
  // No instruction word is written first, because the refusal must come from the Thumb state and
  // not from what lies at kCode.
  cpu.thumb = 1;
  EXPECT_EQ(interp_step_arm(t()), -1);
}

// ---------------------------------------------------------------------------
// Shared routines
// ---------------------------------------------------------------------------

TEST(InterpShiftOperand, ImmediateRules) {
  // type is the encoded shift, 0 to 3 for LSL, LSR, ASR and ROR, and amount the encoded 0 to 31,
  // where 0 has a special meaning. RRX of 1 with carry in 1 moves the carry to bit 31 and bit 0
  // out: 0x80000000, carry 1.
  struct Row {
    uint32_t v;
    int type, amount, cin;
    uint32_t out;
    int cout;
  } rows[] = {
      {0x80000001, 0, 0, 1, 0x80000001, 1},  // LSL #0 keeps value and carry
      {0x80000001, 0, 1, 0, 0x00000002, 1},
      {0x80000001, 1, 0, 0, 0x00000000, 1},  // LSR #0 is LSR #32
      {0x80000001, 1, 1, 0, 0x40000000, 1},
      {0x80000000, 2, 0, 0, 0xFFFFFFFF, 1},  // ASR #0 is ASR #32
      {0x40000000, 2, 0, 1, 0x00000000, 0},
      {0x80000003, 2, 1, 0, 0xC0000001, 1},
      {0x00000001, 3, 0, 1, 0x80000000, 1},  // ROR #0 is RRX
      {0x00000002, 3, 0, 0, 0x00000001, 0},
      {0x00000003, 3, 1, 0, 0x80000001, 1},
  };
  for (const Row& r : rows) {
    // No row expects -1, so a path that forgets to write the carry fails.
    int cout = -1;
    EXPECT_EQ(interp_shift_operand(r.v, r.type, r.amount, r.cin, &cout), r.out)
        << r.v << " " << r.type;
    EXPECT_EQ(cout, r.cout) << r.v << " " << r.type << " " << r.amount;
  }
}

TEST(InterpCondition, AllSixteenConditions) {
  GuestCpu c{};
  auto t = reinterpret_cast<const GuestThread*>(&c);
  // N Z C V for each row, then the expected result of conditions 0-15.
  struct Row {
    uint32_t n, z, c, v;
    // The character at index i is the result for condition i. With the flags clear, index 0 (EQ)
    // is '0' and index 1 (NE) is '1'. Condition 15 is expected to pass like AL.
    const char* pass;
  } rows[] = {
      {0, 0, 0, 0, "0101010101101011"},  // NE CC PL VC GE GT AL (LS false)
      {1, 1, 1, 1, "1010101001100111"},
      {0, 0, 1, 0, "0110010110101011"},
      {1, 0, 0, 1, "0101101001101011"},
  };
  for (const Row& r : rows) {
    c.n = r.n;
    c.z = r.z;
    c.c = r.c;
    c.v = r.v;
    for (int cond = 0; cond < 16; ++cond) {
      EXPECT_EQ(interp_condition_passed(t, cond), r.pass[cond] - '0')
          << "nzcv " << r.n << r.z << r.c << r.v << " cond " << cond;
    }
  }
}

}  // namespace
