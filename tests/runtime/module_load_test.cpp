// Loading the native code module: the checks, the entry tables and the
// entries file.
#include <cstring>

#include "tests/modules/variants.h"
#include "tests/runtime/module_test_support.h"

namespace {

using namespace variants;

// Loads prebuilt test modules through native_load_module and checks what stays behind in the
// process: the entry lookups, the hook table, the printed text and the entries file. Since all of
// that outlives a test, each one starts by clearing the hooks and the two environment variables,
// and the tests that store an entries path take it back with a null path. The derived suites
// inherit SetUpTestSuite, so guest memory is reserved again for each of them, and the repeat must
// return 0 too.
class ModuleLoad : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    native_hooks_reset();
    unsetenv("ZUM_CALL_TRACE");
    unsetenv("QM_NATIVE_ENTRIES_OUT");
  }
  // Runs the host function for pc and gives the r0 it leaves.
  static uint32_t mark_of(uint32_t pc, int thumb) {
    // The lookup takes the state as its own argument, while native_init_guest_cpu expects it in
    // bit 0 of the address, so pc must be even here. A result of 0 stands for no function found.
    NativeHostFn f = native_find_entry(pc, thumb);
    if (!f) return 0;
    GuestThread t{};
    native_init_guest_cpu(&t, pc | uint32_t(thumb));
    f(&t);
    return t.cpu.r[0];
  }
};

struct RejectCase {
  const char* module;  // null: a path that does not exist
  const char* expect;  // printed text after the path
};

class ModuleReject : public ModuleLoad, public testing::WithParamInterface<RejectCase> {};

TEST_P(ModuleReject, PrintsWhyAndLoadsNothing) {
  // A good module first, so that a failed load visibly drops its tables.
  ASSERT_EQ(load_quietly(test_module("qmmod_ok")), 0);
  // Shows that the tables were filled before the bad load, so the null result at the end means
  // that they were dropped.
  ASSERT_NE(native_find_entry(kArmDup, 0), nullptr);

  const RejectCase& c = GetParam();
  std::string path = c.module ? test_module(c.module) : temp_path("missing.so");
  std::string err;
  EXPECT_EQ(load_quietly(path, nullptr, &err), -1);
  EXPECT_EQ(err.rfind("native: ", 0), 0u) << err;
  // Path and text are searched as one string, so expect has to begin with the character right
  // after the path, a space in the cases below.
  EXPECT_NE(err.find(path + c.expect), std::string::npos) << err;
  EXPECT_EQ(native_find_entry(kArmDup, 0), nullptr);
  EXPECT_EQ(native_has_entry(kArmDup), 0);
}

// Five cases share this text, so they show that a module is refused but not which check refused
// it.
const char kOtherRecompiler[] = " was built for another version of the recompiler\n";

INSTANTIATE_TEST_SUITE_P(
    Matrix, ModuleReject,
    testing::Values(RejectCase{nullptr, " ("},  // "cannot load <path> (<loader text>)"
                    RejectCase{"qmmod_no_symbol", kOtherRecompiler},
                    RejectCase{"qmmod_null_descriptor", kOtherRecompiler},
                    RejectCase{"qmmod_bad_version", kOtherRecompiler},
                    RejectCase{"qmmod_bad_size", kOtherRecompiler},
                    RejectCase{"qmmod_other_identity", kOtherRecompiler},
                    RejectCase{"qmmod_big_region", " describes a code region that does not fit"},
                    RejectCase{"qmmod_wrapping_region",
                               " describes a code region that does not fit"}));

TEST_F(ModuleLoad, CannotOpenNamesTheLoaderError) {
  std::string path = temp_path("missing.so");
  std::string err;
  ASSERT_EQ(load_quietly(path, nullptr, &err), -1);
  EXPECT_EQ(err.rfind("native: cannot load " + path + " (", 0), 0u) << err;
  EXPECT_NE(err.find(")\n"), std::string::npos);
}

TEST_F(ModuleLoad, DigestOfAnotherGameIsRefused) {
  uint8_t other[32];
  // The sum passes 0xFF from i = 16 on and the cast keeps the low byte: other[15] is 0xFF,
  // other[16] is 0x00. The message shows only the first eight bytes, f0 to f7.
  for (int i = 0; i < 32; ++i) other[i] = uint8_t(0xF0 + i);
  std::string path = test_module("qmmod_digest"), err;
  ASSERT_EQ(load_quietly(path, other, &err), -1);
  EXPECT_EQ(err, "native: " + path +
                     " was built from another game file's code (SHA-256 0001020304050607..., "
                     "this one's f0f1f2f3f4f5f6f7...): build the native code again in the "
                     "launcher\n");
  EXPECT_EQ(native_find_entry(kSecond, 0), nullptr);

  // The same file loads once the digest matches, so the refusal above came from the digest alone.
  ASSERT_EQ(load_quietly(path, kDigest), 0);
  EXPECT_EQ(mark_of(kSecond, 0), kMarkSecond);
}

TEST_F(ModuleLoad, WithoutDigestAnyGameLoads) {
  uint8_t any[32];
  memset(any, 0x5A, sizeof any);
  EXPECT_EQ(load_quietly(test_module("qmmod_ok"), any), 0);
}

TEST_F(ModuleLoad, EntryTablesFollowTheirRules) {
  std::string path = test_module("qmmod_ok"), err;
  ASSERT_EQ(load_quietly(path, nullptr, &err), 0);
  EXPECT_EQ(err, "native: " + std::to_string(kCountedEntries) + " entry points in 2 shards from " +
                     path + "\n");
  // Both addresses are listed more than once, and the tables settle that differently: in ARM state
  // the last function wins, in Thumb state the first.
  EXPECT_EQ(mark_of(kArmDup, 0), kMarkArmLast);
  EXPECT_EQ(mark_of(kThumbDup, 1), kMarkThumbFirst);
  EXPECT_EQ(mark_of(kSecond, 0), kMarkSecond);
  // Outside the region, unaligned, wrong state or without a function: nothing.
  EXPECT_EQ(native_find_entry(kOutside, 0), nullptr);
  EXPECT_EQ(native_find_entry(kBase - 4, 0), nullptr);
  EXPECT_EQ(native_find_entry(kNullFn, 0), nullptr);
  EXPECT_EQ(native_find_entry(kArmDup + 2, 0), nullptr);
  // The state is part of the key: an address known in one state gives nothing in the other.
  EXPECT_EQ(native_find_entry(kArmDup, 1), nullptr);
  EXPECT_EQ(native_find_entry(kThumbDup, 0), nullptr);

  // native_has_entry reads the state from bit 0 of the address: kThumbDup | 1 asks for Thumb and
  // is found, plain kThumbDup asks for ARM and is not.
  EXPECT_EQ(native_has_entry(kArmDup), 1);
  EXPECT_EQ(native_has_entry(kThumbDup | 1), 1);
  EXPECT_EQ(native_has_entry(kThumbDup), 0);
  EXPECT_EQ(native_has_entry(kArmDup + 2), 0);
  EXPECT_EQ(native_has_entry(kOutside), 0);
}

TEST_F(ModuleLoad, GuestCpuGetsPageTableAndCallbacks) {
  ASSERT_EQ(load_quietly(test_module("qmmod_ok")), 0);
  GuestThread t{};
  // A nonzero fill, so that the zeros checked below, the reserved fields among them, must have
  // been written by native_init_guest_cpu.
  memset(&t.cpu, 0xAB, sizeof t.cpu);
  native_init_guest_cpu(&t, 0x00123457);
  GuestCpu& c = t.cpu;
  // Bit 0 of the start address selects Thumb and is removed from pc: 0x00123457 gives 0x00123456
  // and thumb = 1.
  EXPECT_EQ(c.r[15], 0x00123456u);
  EXPECT_EQ(c.thumb, 1u);
  EXPECT_EQ(c.mode, 16u);
  EXPECT_EQ(c.fpscr, 0x03C00000u);
  EXPECT_EQ(c.r[0], 0u);
  EXPECT_EQ(c.executed, 0u);
  EXPECT_EQ(c.reserved0, 0u);
  EXPECT_EQ(c.reserved1, 0u);
  ASSERT_NE(c.page_table, nullptr);
  EXPECT_EQ(c.page_table[0], uint64_t(uintptr_t(native_guest_base)));
  // One entry per 4 KiB page, holding the host address of its first byte: the last index, 0xFFFFF,
  // times 0x1000 is 0xFFFFF000.
  EXPECT_EQ(c.page_table[0xFFFFF], uint64_t(uintptr_t(native_guest_base)) + 0xFFFFF000ull);

  // The callbacks work on guest memory directly.
  const uint32_t a = 0x08000010;
  c.write32(&t, a, 0x11223344);
  EXPECT_EQ(c.read32(&t, a), 0x11223344u);
  // Guest memory is little-endian: 0x11223344 lies as 44 33 22 11, so the half at a + 2 is 0x1122
  // and the byte at a + 1 is 0x33.
  EXPECT_EQ(c.read16(&t, a + 2), 0x1122u);
  EXPECT_EQ(c.read8(&t, a + 1), 0x33u);
  // Narrow writes drop the high bits of the value: 0xABCDEF01 stores EF01 and makes the word
  // 0x1122EF01, then 0x1FF stores FF in the top byte, giving 0xFF22EF01.
  c.write16(&t, a, 0xABCDEF01);
  c.write8(&t, a + 3, 0x1FF);
  EXPECT_EQ(c.read32(&t, a), 0xFF22EF01u);
  // The new value comes before the expected one. Here 4 is expected, the word differs, and nothing
  // is written.
  EXPECT_FALSE(c.cmpxchg32(&t, a, 5, 4));
  EXPECT_EQ(c.read32(&t, a), 0xFF22EF01u);
  EXPECT_TRUE(c.cmpxchg32(&t, a, 5, 0xFF22EF01));
  EXPECT_EQ(c.read32(&t, a), 5u);
  // Expecting 5 in 64 bits needs a zero word at a + 4, so no earlier step may write there.
  EXPECT_TRUE(c.cmpxchg64(&t, a, 0x1122334455667788ull, 5));
  EXPECT_EQ(c.read32(&t, a + 4), 0x11223344u);
  EXPECT_FALSE(c.cmpxchg64(&t, a, 0, 5));
}

struct TraceCase {
  const char* value;
  int hooks;
};

class CallTrace : public ModuleLoad, public testing::WithParamInterface<TraceCase> {};

TEST_P(CallTrace, AddsOneHookPerAddress) {
  setenv("ZUM_CALL_TRACE", GetParam().value, 1);
  ASSERT_EQ(load_quietly(test_module("qmmod_ok")), 0);
  unsetenv("ZUM_CALL_TRACE");
  // The table holds 32: what the trace left free shows how many it took.
  int added = 0;
  while (native_add_hook(0x00900000, native_print_call)) ++added;
  EXPECT_EQ(32 - added, GetParam().hooks);
}

// The numbers are written in decimal but read as hexadecimal, which works because decimal digits
// are valid in both.
std::string many_addresses(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(1000 + i);
  return s;
}
// Must live as long as the tests: the TraceCase below keeps only the pointer from c_str().
const std::string k33 = many_addresses(33);

// An empty item is not simply skipped: 100000,,200000 gives 1 hook, not 2. Of 33 addresses the
// table takes 32, and the load still succeeds.
INSTANTIATE_TEST_SUITE_P(Values, CallTrace,
                         testing::Values(TraceCase{"", 0}, TraceCase{"00100000,1a2b4", 2},
                                         TraceCase{"100000,,200000", 1}, TraceCase{"xyz", 0},
                                         TraceCase{k33.c_str(), 32}));

TEST_F(ModuleLoad, CallTraceHookPrintsTheCall) {
  setenv("ZUM_CALL_TRACE", "200010", 1);
  ASSERT_EQ(load_quietly(test_module("qmmod_ok")), 0);
  unsetenv("ZUM_CALL_TRACE");
  EXPECT_TRUE(native_address_hooked(kArmDup));
  GuestThread t{};
  native_init_guest_cpu(&t, kArmDup);
  t.cpu.r[0] = 1, t.cpu.r[1] = 2, t.cpu.r[2] = 3, t.cpu.r[3] = 0xDEADBEEF, t.cpu.r[14] = 0x104;
  testing::internal::CaptureStderr();
  native_print_call(&t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "call 00200010 r0=00000001 r1=00000002 r2=00000003 r3=deadbeef lr=00000104\n");
}

TEST_F(ModuleLoad, HookTableRefusesNullAndTheThirtyThird) {
  // The refused null takes no slot, since 32 more hooks still fit.
  EXPECT_EQ(native_add_hook(0x1000, nullptr), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(native_add_hook(0x1000 + 4 * i, native_print_call), 1);
  EXPECT_EQ(native_add_hook(0x2000, native_print_call), 0);
  EXPECT_FALSE(native_address_hooked(0x2000));
  EXPECT_TRUE(native_address_hooked(0x1000 + 4 * 31));
}

// --- the entries file -------------------------------------------------------------

TEST_F(ModuleLoad, EntriesFileListsEachMissOnceWithHeader) {
  std::string path = temp_path("entries.txt");
  native_read_jit_entries(path.c_str());  // missing: no error
  testing::internal::CaptureStderr();
  native_note_interpreted(0x00101000, 0, 0x00100004);
  // Same address, other lr: a miss is known by address and state, so only the first lr is printed.
  native_note_interpreted(0x00101000, 0, 0x00100008);
  native_note_interpreted(0x00102002, 1, 0x00100008);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "native: interpreting 00101000 (ARM): the native code lacks it (lr=00100004)\n"
            "native: interpreting 00102002 (Thumb): the native code lacks it (lr=00100008)\n");
  EXPECT_EQ(read_file(path),
            "# quillmere: code the native code lacked (odd = Thumb), for the next build\n"
            "0x00101000 1\n"
            "0x00102003 1\n");
  native_read_jit_entries(nullptr);
}

TEST_F(ModuleLoad, EntriesAlreadyListedAreNotWrittenAgain) {
  std::string path = temp_path("listed.txt");
  {
    FILE* f = fopen(path.c_str(), "w");
    // 1056771 is 0x00102003, which lists 0x00102002 for Thumb state and leaves the ARM state
    // unlisted.
    fputs("# a comment 0x00103000\n0x00103000 1\n1056771\n0x00104005 1\n", f);
    // A line longer than one read: its tail is not a number of its own.
    fputs(("0x00105000 " + std::string(200, ' ') + "0x00106000\n").c_str(), f);
    fclose(f);
  }
  native_read_jit_entries(path.c_str());
  testing::internal::CaptureStderr();
  native_note_interpreted(0x00103000, 0, 0);  // listed in hexadecimal
  native_note_interpreted(0x00102002, 0, 0);  // 1056770 + 1: Thumb only
  native_note_interpreted(0x00104004, 1, 0);  // listed as odd = Thumb
  native_note_interpreted(0x00105000, 0, 0);
  native_note_interpreted(0x00106000, 0, 0);
  testing::internal::GetCapturedStderr();
  // Only the two that were not listed are appended, without a second header.
  std::string text = read_file(path);
  // The first match is the tail of the long line, since the appended line goes on with a space and
  // a 1. Adding 11 skips its ten characters and the newline.
  EXPECT_EQ(text.substr(text.find("0x00106000\n") + 11), "0x00102002 1\n0x00106000 1\n");
  native_read_jit_entries(nullptr);
}

TEST_F(ModuleLoad, EntriesOutVariableWinsAndEmptyPathWritesNothing) {
  std::string stored = temp_path("stored.txt"), out = temp_path("out.txt");
  native_read_jit_entries(stored.c_str());
  // Set after the path was stored and removed after the first note, so the variable has to be read
  // when a miss is noted.
  setenv("QM_NATIVE_ENTRIES_OUT", out.c_str(), 1);
  testing::internal::CaptureStderr();
  native_note_interpreted(0x00107000, 0, 0);
  unsetenv("QM_NATIVE_ENTRIES_OUT");
  native_read_jit_entries(nullptr);
  native_note_interpreted(0x00107004, 0, 0);
  testing::internal::GetCapturedStderr();
  EXPECT_NE(read_file(out).find("0x00107000 1\n"), std::string::npos);
  EXPECT_EQ(read_file(out).find("0x00107004"), std::string::npos);
  FILE* f = fopen(stored.c_str(), "r");
  EXPECT_EQ(f, nullptr);
  if (f) fclose(f);
}

}  // namespace
