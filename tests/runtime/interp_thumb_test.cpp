// Edge cases of the Thumb decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "runtime/guest_cpu.h"
#include "runtime/runtime.h"

namespace {

// Executes one Thumb instruction per table row and checks the registers, flags and memory it
// leaves. The test writes the row's halfwords at kCode, runs its setup, takes a copy of the CPU,
// calls interp_step once and compares the return value before the row's own check. The rows expect
// 0 for an instruction that ran, 1 for an svc and -1 for a refused one. A refused instruction must
// leave the CPU exactly as the copy has it.
constexpr uint32_t kCode = 0x00100000, kData = 0x00200000;

// Either function may be null, and the test then skips it. A row that tests its second halfword
// has to move r15 to kCode + 2 in setup, because the fixture starts at kCode.
struct ThumbCase {
  const char* name;
  std::vector<uint16_t> code;
  std::function<void(GuestCpu&)> setup;
  int result;
  std::function<void(const GuestCpu&)> check;
};

void PrintTo(const ThumbCase& c, std::ostream* os) { *os << c.name; }

// Takes a guest address, which is an offset from native_guest_base; memcpy makes any alignment
// acceptable.
uint32_t rd32(uint32_t a) {
  uint32_t v;
  memcpy(&v, native_guest_base + a, 4);
  return v;
}
void wr32(uint32_t a, uint32_t v) { memcpy(native_guest_base + a, &v, 4); }

class InterpThumb : public testing::TestWithParam<ThumbCase> {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    // Registers and flags start at zero, so a row that expects a set flag without presetting it
    // proves that the instruction set it.
    memset(&cpu, 0, sizeof cpu);
    cpu.r[15] = kCode;
    cpu.thumb = 1;
    cpu.mode = 16;
    // Removes the words an earlier row stored, so that a load or store check can't pass on old
    // data.
    memset(native_guest_base + kData, 0, 0x1000);
  }
  GuestCpu cpu;
};

TEST_P(InterpThumb, Runs) {
  const ThumbCase& c = GetParam();
  for (size_t i = 0; i < c.code.size(); ++i)
    memcpy(native_guest_base + kCode + 2 * i, &c.code[i], 2);
  if (c.setup) c.setup(cpu);
  GuestCpu before = cpu;
  // The fixture holds a bare GuestCpu, so this cast depends on the CPU state being the first thing
  // in GuestThread and on interp_step using nothing behind it.
  int r = interp_step(reinterpret_cast<GuestThread*>(&cpu));
  EXPECT_EQ(r, c.result);
  if (r < 0) {
    EXPECT_EQ(memcmp(&before, &cpu, sizeof cpu), 0) << "a refused instruction changed the thread";
  }
  if (c.check) c.check(cpu);
}

void flags(GuestCpu& c, uint32_t n, uint32_t z, uint32_t cf, uint32_t v) {
  c.n = n;
  c.z = z;
  c.c = cf;
  c.v = v;
}

const ThumbCase kThumbCases[] = {
    {"MovsZeroSetsZClearsNKeepsCV",
     {0x2000},
     [](GuestCpu& c) { flags(c, 1, 0, 1, 1); },
     0,
     [](const GuestCpu& c) {
       // Setup gave N and Z the opposite of these values, so an instruction that left them alone
       // would fail; C and V were 1 and must survive.
       EXPECT_EQ(c.n, 0u);
       EXPECT_EQ(c.z, 1u);
       EXPECT_EQ(c.c, 1u);
       EXPECT_EQ(c.v, 1u);
       EXPECT_EQ(c.r[15], kCode + 2);
     }},
    {"BxPcContinuesInArmAtAlignedAddressPlus4",
     {0x4778},
     nullptr,
     0,
     [](const GuestCpu& c) {
       // Reading pc gives the instruction's address plus 4. That value has bit 0 clear, which
       // selects ARM state.
       EXPECT_EQ(c.thumb, 0u);
       EXPECT_EQ(c.r[15], kCode + 4);
     }},
    {"BxPcFromAHalfwordAddressAligns",
     {0xBF00, 0x4778},
     [](GuestCpu& c) { c.r[15] = kCode + 2; },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.thumb, 0u);
       // From kCode + 2 pc reads as kCode + 6, which is rounded down to a word boundary because
       // the next instruction is ARM.
       EXPECT_EQ(c.r[15], kCode + 4);
     }},
    {"BlxRegisterSetsLrWithThumbBit",
     {0x4788},
     [](GuestCpu& c) { c.r[1] = 0x00300001; },
     0,
     [](const GuestCpu& c) {
       // The link is the next instruction's address with bit 0 set, so that a later return through
       // lr comes back in Thumb state.
       EXPECT_EQ(c.r[14], (kCode + 2) | 1);
       EXPECT_EQ(c.r[15], 0x00300000u);
       EXPECT_EQ(c.thumb, 1u);
     }},
    {"PopPcOfEvenValueEntersArm",
     {0xBD00},
     [](GuestCpu& c) {
       c.r[13] = kData;
       wr32(kData, 0x00300006);
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.thumb, 0u);
       // 0x00300006 has bit 0 clear, so the state becomes ARM and bit 1 is dropped as well to give
       // a word address.
       EXPECT_EQ(c.r[15], 0x00300004u);
       EXPECT_EQ(c.r[13], kData + 4);
     }},
    {"PopPcOfOddValueStaysThumb",
     {0xBD01},
     [](GuestCpu& c) {
       c.r[13] = kData;
       wr32(kData, 7);
       wr32(kData + 4, 0x00300003);
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 7u);
       EXPECT_EQ(c.thumb, 1u);
       // Bit 0 of 0x00300003 selects Thumb and is then removed. Bit 1 stays, since a Thumb address
       // needs only halfword alignment.
       EXPECT_EQ(c.r[15], 0x00300002u);
       EXPECT_EQ(c.r[13], kData + 8);
     }},
    {"PushStoresLrLastAtTheTop",
     {0xB503},
     [](GuestCpu& c) {
       c.r[13] = kData + 0x100;
       c.r[0] = 1;
       c.r[1] = 2;
       c.r[14] = 3;
     },
     0,
     [](const GuestCpu& c) {
       // Three registers take 12 bytes, so sp ends at kData + 0xF4, with the lowest register at
       // the lowest address.
       EXPECT_EQ(c.r[13], kData + 0x100 - 12);
       EXPECT_EQ(rd32(kData + 0xF4), 1u);
       EXPECT_EQ(rd32(kData + 0xF8), 2u);
       EXPECT_EQ(rd32(kData + 0xFC), 3u);
     }},
    {"LdmiaWithBaseInListKeepsTheLoadedWord",
     {0xC801},  // ldmia r0!, {r0}
     [](GuestCpu& c) {
       // r0 is both base and destination: writing back kData + 4 after the load would destroy the
       // loaded word.
       c.r[0] = kData;
       wr32(kData, 0xABCD1234);
     },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], 0xABCD1234u); }},
    {"StmiaAlwaysWritesBack",
     {0xC006},  // stmia r0!, {r1, r2}
     [](GuestCpu& c) {
       c.r[0] = kData;
       c.r[1] = 5;
       c.r[2] = 6;
     },
     0,
     [](const GuestCpu& c) {
       // Two words were stored, so the base moves by 8 and r2, the second one, lies at kData + 4.
       EXPECT_EQ(c.r[0], kData + 8);
       EXPECT_EQ(rd32(kData + 4), 6u);
     }},
    {"LdmiaEmptyListIsRefused", {0xC800}, [](GuestCpu& c) { c.r[0] = kData; }, -1, nullptr},
    {"LslsByRegister33GivesZeroAndClearsC",
     {0x4088},  // lsls r0, r1
     [](GuestCpu& c) {
       c.r[0] = 0xFFFFFFFF;
       c.r[1] = 33;
       // Carry is preset so that the check can see it cleared: past a shift of 32, even the last
       // bit shifted out is zero.
       c.c = 1;
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 0u);
       EXPECT_EQ(c.c, 0u);
       EXPECT_EQ(c.z, 1u);
     }},
    {"LslsByRegister32TakesBit0",
     {0x4088},
     [](GuestCpu& c) {
       c.r[0] = 0x00000001;
       // At exactly 32 the result is zero, but the last bit shifted out is the old bit 0, here 1,
       // and it becomes the carry.
       c.r[1] = 32;
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 0u);
       EXPECT_EQ(c.c, 1u);
     }},
    {"LslsBy256KeepsValueAndCarry",
     {0x4088},
     [](GuestCpu& c) {
       c.r[0] = 0x80000001;
       // Only the low byte of the shift register counts. 256 has a low byte of 0, so value and
       // carry stay, while N still follows bit 31.
       c.r[1] = 256;
       c.c = 1;
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 0x80000001u);
       EXPECT_EQ(c.c, 1u);
       EXPECT_EQ(c.n, 1u);
     }},
    {"RorsByRegisterTakesModulo32",
     {0x41C8},  // rors r0, r1
     [](GuestCpu& c) {
       c.r[0] = 0x00000003;
       // 33 modulo 32 is 1, and 3 rotated right by one is 0x80000001. The carry is a copy of the
       // result's bit 31.
       c.r[1] = 33;
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 0x80000001u);
       EXPECT_EQ(c.c, 1u);
     }},
    {"NegOfZeroSetsCarry",
     {0x4248},
     [](GuestCpu& c) { c.r[1] = 0; },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 0u);
       // 0 - 0 needs no borrow, and ARM sets C on a subtraction when there is no borrow.
       EXPECT_EQ(c.c, 1u);
       EXPECT_EQ(c.z, 1u);
     }},
    {"MulSetsOnlyNAndZ",
     {0x4348},
     [](GuestCpu& c) {
       // The product is 2 to the power 32, whose low 32 bits are zero; that sets Z although
       // neither factor is zero.
       c.r[0] = 0x10000;
       c.r[1] = 0x10000;
       flags(c, 1, 0, 1, 1);
     },
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.r[0], 0u);
       EXPECT_EQ(c.z, 1u);
       EXPECT_EQ(c.n, 0u);
       EXPECT_EQ(c.c, 1u);
       EXPECT_EQ(c.v, 1u);
     }},
    {"MovIntoPcStaysThumb",
     {0x4687},
     [](GuestCpu& c) { c.r[0] = 0x00300005; },
     0,
     [](const GuestCpu& c) {
       // Unlike bx, a mov into pc drops bit 0 of 0x00300005 without using it to choose the state.
       EXPECT_EQ(c.r[15], 0x00300004u);
       EXPECT_EQ(c.thumb, 1u);
     }},
    {"LiteralLoadUsesAlignedPc",
     {0xBF00, 0x4801},  // at kCode + 2: ldr r0, [pc, #4]
     [](GuestCpu& c) {
       c.r[15] = kCode + 2;
       // pc reads as kCode + 6, is rounded down to kCode + 4, and the offset of 4 then gives kCode
       // + 8.
       wr32(kCode + 8, 0x12345678);
     },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], 0x12345678u); }},
    {"AddFromPcUsesAlignedPc",
     {0xBF00, 0xA001},
     [](GuestCpu& c) { c.r[15] = kCode + 2; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], kCode + 8); }},
    {"ItIsRefused", {0xBF08}, nullptr, -1, [](const GuestCpu& c) { EXPECT_EQ(c.r[15], kCode); }},
    {"Thumb2PushIsRefused", {0xE92D, 0x4070}, nullptr, -1, nullptr},
    {"Thumb2LoadIsRefused", {0xF8D0, 0x1004}, nullptr, -1, nullptr},
    {"BlWithBadSuffixIsRefused", {0xF000, 0xBF00}, nullptr, -1, nullptr},
    {"BlSuffixAloneIsRefused", {0xF800}, nullptr, -1, nullptr},
    {"BlPairBranchesAndLinks",
     {0xF000, 0xF802},
     nullptr,
     0,
     [](const GuestCpu& c) {
       // The pair is 4 bytes long and pc reads as kCode + 4, to which the offset of 4 is added.
       // The link points behind both halfwords.
       EXPECT_EQ(c.r[15], kCode + 4 + 4);
       EXPECT_EQ(c.r[14], (kCode + 4) | 1);
       EXPECT_EQ(c.thumb, 1u);
     }},
    {"BlPairReachesBackwards",
     {0xF7FF, 0xFFFE},
     nullptr,
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[15], kCode); }},
    {"BlxPairEntersArmAligned",
     {0xF000, 0xE803},
     nullptr,
     0,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.thumb, 0u);
       // kCode + 10 is 0x0010000A; the ARM target is rounded down to 0x00100008.
       EXPECT_EQ(c.r[15], (kCode + 4 + 6) & ~3u);
       EXPECT_EQ(c.r[14], (kCode + 4) | 1);
     }},
    {"ConditionalBranchTaken",
     {0xD0FE},
     [](GuestCpu& c) { c.z = 1; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[15], kCode); }},
    {"ConditionalBranchNotTaken",
     {0xD0FE},
     [](GuestCpu& c) { c.z = 0; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[15], kCode + 2); }},
    {"PermanentlyUndefinedIsRefused", {0xDE00}, nullptr, -1, nullptr},
    {"SvcSetsExitReason",
     {0xDF2A},
     nullptr,
     1,
     [](const GuestCpu& c) {
       EXPECT_EQ(c.exit_reason, uint32_t(GUEST_EXIT_SVC));
       EXPECT_EQ(c.svc_number, 0x2Au);
       // pc is already past the svc when the step returns, so going on from this state doesn't
       // execute it again.
       EXPECT_EQ(c.r[15], kCode + 2);
     }},
    {"RevOp2IsRefused", {0xBA88}, nullptr, -1, nullptr},
    {"RevshSignExtends",
     {0xBAC8},
     [](GuestCpu& c) { c.r[1] = 0x000080FF; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], 0xFFFFFF80u); }},
    {"SxtbSignExtends",
     {0xB248},
     [](GuestCpu& c) { c.r[1] = 0x1280; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[0], 0xFFFFFF80u); }},
    {"SubSpByImmediate",
     {0xB082},
     [](GuestCpu& c) { c.r[13] = 0x1000; },
     0,
     [](const GuestCpu& c) { EXPECT_EQ(c.r[13], 0x1000u - 8); }},
    {"CpsIsRefused", {0xB662}, nullptr, -1, nullptr},
    {"BkptIsRefused", {0xBE01}, nullptr, -1, nullptr},
    {"SetendIsRefused", {0xB650}, nullptr, -1, nullptr},
    {"CmpHighRegistersSetsFlags",
     {0x45C8},  // cmp r8, r9
     [](GuestCpu& c) {
       c.r[8] = 1;
       c.r[9] = 2;
     },
     0,
     [](const GuestCpu& c) {
       // 1 - 2 is negative, which sets N, and it borrows, which clears C.
       EXPECT_EQ(c.n, 1u);
       EXPECT_EQ(c.c, 0u);
     }},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Table, InterpThumb, testing::ValuesIn(kThumbCases),
                         [](const testing::TestParamInfo<ThumbCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
