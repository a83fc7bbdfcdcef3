// The GPU request-queue trace, the two hook logs and the region files.
#include <climits>
#include <fstream>
#include <sstream>

#include "tests/game/game_test_util.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace gametest;

// Fixture for the trace tests, each of which runs a hook under captured() and checks the text it
// prints. SetUp maps 0x1000 bytes at kHeap for the lists and dump sources that the tests put
// there.
class Traces : public GameTest {
 protected:
  void SetUp() override {
    GameTest::SetUp();
    kernel_add_region(kHeap, 0x1000, 3, 5);
  }
  // The first camera frame, which sets up the full-register log.
  void first_frame() {
    // Switches must be in the environment before this call, since this frame is what reads them.
    captured([] { qm_camera_patches_frame(0); });
  }
  // Places r15 at `pc` and returns what the register log prints, which is an empty string when it
  // stays silent.
  std::string regs_at(uint32_t pc) {
    cpu().r[15] = pc;
    return captured([&] { qm_hooklog_regs(&t); });
  }
};

TEST_F(Traces, RequestQueueLines) {
  cpu().r[14] = 0x00123456;
  EXPECT_EQ(captured([&] { qm_gxq_trace_issue(&t); }), "gxq: issue lr=00123456 (no list)\n");

  constexpr uint32_t kList = kHeap + 0x100, kEntries = kHeap + 0x400;
  put(0x41D040, kList);
  put(kList + 0x18, kEntries);
  put(kList + 0x20, 5);
  put(kList + 0x24, 4);
  put(kList + 0x28, 2);
  // Entries are 28 bytes and done is 2, so entry 2 is the next to finish. Its word 0x00090807
  // splits from the low byte up into type 7, flags 8 and flags 9.
  put(kEntries + 2 * 28, 0x00090807);
  put(0x41CFB0, 0x00000100);  // run 1, auto 0
  put(0x41CFB8, 1);           // stop 1
  EXPECT_EQ(captured([&] { qm_gxq_trace_psc0(&t); }),
            "gxq: PSC0  run 1 auto 0 stop 1 list 08000100 count 5 issued 4 done 2 next-done type 7 "
            "flags 8 9\n");
  // Entry 1024 would start 0x7000 bytes after kEntries, past the region SetUp maps, so type and
  // flags are expected as 255.
  put(kList + 0x28, 1024);
  EXPECT_EQ(
      captured([&] { qm_gxq_trace_run(&t); }),
      "gxq: run   run 1 auto 0 stop 1 list 08000100 count 5 issued 4 done 1024 next-done type "
      "255 flags 255 255\n");
}

TEST_F(Traces, ArgumentLogKeepsTwelveValuesPerBucket) {
  // 0x1000 and 0x1100 share bucket 0.
  std::string out = captured([&] {
    // The two addresses offer 20 different r0 values to one bucket. It prints 12 of them, and the
    // line from 0x1004 makes 13.
    for (uint32_t i = 0; i < 10; ++i) {
      for (uint32_t pc : {0x1000u, 0x1100u}) {
        cpu().r[15] = pc;
        cpu().r[0] = pc + i;
        qm_hooklog_args(&t);
        qm_hooklog_args(&t);  // the same r0 again: no line
      }
    }
    // r0 still holds 0x1109 from the loop; the line appears because this bucket has its own count.
    cpu().r[15] = 0x1004;  // another bucket
    qm_hooklog_args(&t);
  });
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0],
            "hooklog: 001000 r0 00001000 r1 00000000 r2 00000000 r3 00000000 lr 00000000");
  EXPECT_EQ(lines[12].substr(0, 15), "hooklog: 001004");
}

TEST_F(Traces, RegisterLogStopsAtItsLimit) {
  ScopedEnv log("ZUM_QM_HOOKLOG", "1000");
  ScopedEnv max("ZUM_QM_HOOKLOG_MAX", "2");
  first_frame();
  EXPECT_TRUE(native_address_hooked(0x1000));
  // Each value tells its register: 0xd00 shows up as sp and 0xe00 as lr, r12 is not printed, and
  // regs_at replaces r15.
  for (int i = 0; i < 16; ++i) cpu().r[i] = 0x100 * uint32_t(i);
  cpu().s[0] = qm_bits(1.5f);
  cpu().s[3] = qm_bits(-2.0f);
  EXPECT_EQ(regs_at(0x1000),
            "hooklog: pc 001000 lr 000e00 r0 00000000 r1 00000100 r2 00000200 r3 00000300 r4 "
            "00000400 r5 00000500 r6 00000600 r7 00000700 r8 00000800 r9 00000900 r10 00000a00 "
            "r11 00000b00 sp 00000d00 s0-s3 1.5 0 0 -2\n");
  EXPECT_NE(regs_at(0x1000), "");
  // The third call is over the limit of 2.
  EXPECT_EQ(regs_at(0x1000), "");
}

// Zero is a real limit here, not a request for the default or for no limit.
TEST_F(Traces, RegisterLogMaxZeroWritesNothing) {
  ScopedEnv log("ZUM_QM_HOOKLOG", "1000");
  ScopedEnv max("ZUM_QM_HOOKLOG_MAX", "0");
  first_frame();
  EXPECT_EQ(regs_at(0x1000), "");
}

double g_clock = 0;
// Reports the seconds from `start` to g_clock, so a test moves time by assigning g_clock.
int fake_clock(double start, double* seconds) {
  *seconds = g_clock - start;
  return 0;
}

TEST_F(Traces, RegisterLogSilentAtFirst) {
  qm_test_clock = fake_clock;
  g_clock = 100;
  ScopedEnv log("ZUM_QM_HOOKLOG", "1000");
  ScopedEnv from("ZUM_QM_HOOKLOG_FROM", "5");
  first_frame();
  g_clock = 104.5;
  EXPECT_EQ(regs_at(0x1000), "");
  // Exactly 5 seconds after the first frame already counts; 4.5 did not.
  g_clock = 105;
  EXPECT_NE(regs_at(0x1000), "");
}

TEST_F(Traces, MemoryDumpsAtRegisters) {
  ScopedEnv log("ZUM_QM_HOOKLOG", "1000");
  for (uint32_t i = 0; i < 8; ++i) put(kHeap + 0x10 + 4 * i, 0x11111111 * (i + 1));
  // The region at 0xF0000000 and one where a 32-bit end would wrap to.
  kernel_add_region(0xF0000000, 0x1000, 3, 5);
  // 0xF0000000 + 0x7FFFFFFF wraps to 0x6FFFFFFF, which lies in this region, so a check of the
  // wrapped end alone would wrongly pass.
  kernel_add_region(0x6FFFF000, 0x1000, 3, 5);
  struct Case {
    const char* dump;
    uint32_t r1, r2;
    const char* want;
  };
  // `dump` lists pairs of register number and byte count. Only whole words are printed: 8 bytes
  // give two, while 3 bytes give just the heading.
  const Case cases[] = {
      {"1,8,2,3", kHeap + 0x10, kHeap,
       "hookdump: r1 08000010: 11111111 22222222\nhookdump: r2 08000000:\n"},
      {"2,4", 0, kHeap + 0x14, "hookdump: r2 08000014: 22222222\n"},
      {"1,-8,2,4", kHeap + 0x10, 0x00F00000, ""},  // a negative count; r2 not mapped
      {"1,8", kHeap + 0xFFC, 0, ""},               // past the region's end
      {"1,2147483647", 0xF0000000, 0, ""},         // past the guest space's end
      {"16,4,-1,4", kHeap, kHeap, ""},             // no such register
      {"", kHeap, kHeap, ""},
  };
  for (const Case& c : cases) {
    // Both resets are needed for first_frame to set the log up again with this case's dump list.
    native_hooks_reset();
    qm_game_hooks_reset_for_tests();
    ScopedEnv dump("ZUM_QM_HOOKLOG_DUMP", c.dump);
    first_frame();
    cpu().r[1] = c.r1;
    cpu().r[2] = c.r2;
    std::string out = regs_at(0x1000);
    // Drops the register line that comes before the dumps.
    EXPECT_EQ(out.substr(out.find('\n') + 1), c.want) << c.dump;
  }
}

TEST_F(Traces, RegionFiles) {
  qmtest::TempDir temp("regions");
  const std::string& dir = temp.path();
  kernel_add_region(0x00100000, 0x2000, 5, 4);
  kernel_add_region(0x00400000, 0x1000, 3, 5);
  put(0x00100000, 0xE92D4010);
  // The region's last word, so the check at offset 0xFFC shows the file reaches the end.
  put(0x00400FFC, 0xDEADBEEF);
  const std::string stem = dir + "/mem";
  ScopedEnv env("ZUM_QM_DUMP_TEXT", stem.c_str());
  std::string out = captured([] { qm_camera_patches_frame(0); });
  EXPECT_NE(out.find("qm: region 00400000+1000 written to " + stem + ".00400000\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("qm: region 00100000+2000 written to " + stem + "\n"), std::string::npos);
  const std::string code = qmtest::read_file(stem);
  const std::string data = qmtest::read_file(stem + ".00400000");
  ASSERT_EQ(code.size(), 0x2000u);
  ASSERT_EQ(data.size(), 0x1000u);
  // Words are stored low byte first.
  EXPECT_EQ(code.substr(0, 4), std::string("\x10\x40\x2D\xE9", 4));
  EXPECT_EQ(data.substr(0xFFC), std::string("\xEF\xBE\xAD\xDE", 4));
  EXPECT_TRUE(qmtest::read_file(stem + ".08000000").empty());  // the heap lies above the range

  // A folder that does not exist: skipped without a word.
  native_hooks_reset();
  // Without the resets a silent second frame would prove nothing, as the files were already
  // written once.
  qm_game_hooks_reset_for_tests();
  ScopedEnv missing("ZUM_QM_DUMP_TEXT", (dir + "/none/mem").c_str());
  out = captured([] { qm_camera_patches_frame(0); });
  EXPECT_EQ(out.find("qm: region"), std::string::npos) << out;
}

}  // namespace
