// The PICA command-list runner: command parsing, byte masks, consecutive
// writes, padding, lists that end mid-command, jumps and their limits.
#include <gtest/gtest.h>

#include <cstdlib>

#include "render/render.h"
#include "tests/gpu/gx_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using PicaList = PicaFixture;

// The words go value first, then header, then extra values. In a header the low half is the
// register, bits 16-19 are the byte mask, the extra count starts at bit 20, and bit 31 asks for
// consecutive registers. So 0x803F0040 means register 0x040, mask F, three extra values,
// consecutive.
struct RegisterCase {
  const char* name;
  std::vector<uint32_t> words;
  std::vector<std::pair<uint32_t, uint32_t>> expect;  // register, value
};

TEST_F(PicaList, CommandsReachTheirRegisters) {
  const RegisterCase cases[] = {
      {"one value", {1, 0x000F0040}, {{0x040, 1}}},
      // Four consecutive values: 20 bytes plus one padding word, then the next command.
      {"consecutive with padding",
       {0xA0, 0x803F0040, 0xA1, 0xA2, 0xA3, 0xDEAD, 0x55, 0x000F0050},
       {{0x040, 0xA0}, {0x041, 0xA1}, {0x042, 0xA2}, {0x043, 0xA3}, {0x044, 0}, {0x050, 0x55}}},
      {"extra values to one register: the last stays",
       {1, 0x002F0060, 2, 3, 0x77, 0x000F0061},
       {{0x060, 3}, {0x061, 0x77}}},
      {"mask 3 keeps the high half", {0x12345678, 0x00030070}, {{0x070, 0xAAAA5678}}},
      {"mask 5: bytes 0 and 2", {0x12345678, 0x00050070}, {{0x070, 0xAA34AA78}}},
      {"mask 0 writes nothing", {0x12345678, 0x00000070}, {{0x070, 0xAAAAAAAA}}},
      {"mask 8: the top byte", {0x12345678, 0x00080070}, {{0x070, 0x12AAAAAA}}},
      // The consecutive run goes past 0x2FF: the writes beyond are dropped.
      {"past the register file",
       {1, 0x802F02FE, 2, 3, 9, 0x000F0080},
       {{0x2FE, 1}, {0x2FF, 2}, {0x080, 9}}},
      {"register numbers above 0x2FF", {5, 0x000FFFFF, 6, 0x000F0300, 7, 0x000F0081}, {{0x081, 7}}},
      // A trailing word shorter than a command is not run.
      {"trailing half command", {1, 0x000F0082, 2}, {{0x082, 1}}},
  };
  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from cleared registers; the expected 0 in 0x044 depends on it.
    pica_reset_for_tests();
    // A known pattern under the mask cases makes the bytes that were kept visible: mask 3 over it
    // turns 0x12345678 into 0xAAAA5678.
    PicaRegisterFile[0x070] = 0xAAAAAAAA;
    // The runner reads the words through the host pointer, and the guest address is passed beside
    // it. The size is in bytes, hence the factor of 4.
    pica_run_list(c.words.data(), 0x14200000, uint32_t(c.words.size() * 4));
    for (auto [reg, value] : c.expect) EXPECT_EQ(PicaRegisterFile[reg], value) << std::hex << reg;
  }
}

TEST_F(PicaList, ExtraValuesPastTheListsEndAreNotRead) {
  // The header promises four values; the list ends after two. The words that
  // follow in guest memory must stay unread.
  constexpr uint32_t kAt = 0x14300000;
  const uint32_t words[] = {0x10, 0x804F02CC, 0x11, 0x12, 0x13, 0x14, 0x15};
  memcpy(guest_ptr(kAt), words, sizeof words);
  pica_write_reg_full(0x2CB, 0);
  // 16 bytes are four words: the first value, the header and two of the four extra values. That
  // makes three program words, 0x10 to 0x12, and leaves the cursor at 3.
  pica_run_list(reinterpret_cast<const uint32_t*>(guest_ptr(kAt)), kAt, 16);
  EXPECT_EQ(PicaShaderMemory.program[0], 0x10u);
  EXPECT_EQ(PicaShaderMemory.program[1], 0x11u);
  EXPECT_EQ(PicaShaderMemory.program[2], 0x12u);
  EXPECT_EQ(PicaShaderMemory.program[3], 0u);
  EXPECT_EQ(g_pica_ports.program_index, 3u);
}

TEST_F(PicaList, CountsRunsAndKnowsTheListBeingRun) {
  ListBuilder().cmd(0x040, {1}).run(0x14200000);
  ListBuilder().cmd(0x040, {2}).run(0x14200100);
  unsigned lists = 0, draws = 0;
  pica_counts(&lists, &draws);
  EXPECT_EQ(lists, 2u);
  EXPECT_EQ(draws, 0u);
  // The address stays readable after the run has ended and names the latest list.
  EXPECT_EQ(g_pica_run.list_address.load(), 0x14200100u);
}

TEST_F(PicaList, TimedRunsAddToTheRenderersListTime) {
  // The counter is not assumed to start at zero, so the test compares with its value before the
  // run. The strict increase needs a list long enough to show on the clock.
  uint64_t before = pica_vk_stats.list_ns.load();
  ListBuilder b;
  for (int i = 0; i < 2000; ++i) b.cmd(0x040, {uint32_t(i)});
  pica_run_list_timed(b.words.data(), 0x14200000, b.bytes());
  EXPECT_GT(pica_vk_stats.list_ns.load(), before);
  EXPECT_EQ(PicaRegisterFile[0x040], 1999u);
}

// ---------------------------------------------------------------------------
// Jumps
// ---------------------------------------------------------------------------

constexpr uint32_t kVramList = 0x1F100000;   // physical 0x18100000
// The two memories translate differently: here physical is guest plus 0x0C000000, while for video
// memory it is guest minus 0x07000000.
constexpr uint32_t kFcramList = 0x14400000;  // physical 0x20400000

// Points jump register pair k at a physical address and size.
ListBuilder& aim(ListBuilder& b, int k, uint32_t physical, uint32_t size) {
  // Both registers count in units of eight bytes, so an address or size that is not a multiple of
  // 8 loses its remainder: 0x18100000 is stored as 0x03020000. This only sets the target; the jump
  // happens on a write to 0x23C + k.
  return b.cmd(0x23A + k, {physical / 8}).cmd(0x238 + k, {size / 8});
}

TEST(PicaPhysical, VideoAndMainMemoryOnly) {
  // The pairs sit on both sides of each range's limits, and 0 stands for no guest address.
  // 0x118000000 would turn into the valid 0x18000000 if the argument were cut to 32 bits.
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0x18000000, 0x1F000000}, {0x18E1FFFF, 0x1FE1FFFF}, {0x18E20000, 0},
      {0x17FFFFFF, 0},          {0x20000000, 0x14000000}, {0x27FFFFFF, 0x1BFFFFFF},
      {0x28000000, 0},          {0x118000000ull, 0},      {0, 0},
  };
  for (auto [physical, guest] : cases)
    EXPECT_EQ(pica_guest_address(physical), guest) << std::hex << physical;
}

TEST_F(PicaList, JumpsRunTheTargetAndNeverReturn) {
  ListBuilder vram;
  vram.cmd(0x041, {0x41});
  aim(vram, 1, 0x20400000, 16).cmd(0x23D, {1}).cmd(0x042, {0xBAD});
  vram.put(kVramList);
  ListBuilder fcram;
  fcram.cmd(0x043, {0x43}).cmd(0x044, {0x44});
  fcram.put(kFcramList);

  ListBuilder start;
  start.cmd(0x040, {0x40});
  // The size covers the whole target, including its command for 0x042, so only the second jump can
  // keep that command from running.
  aim(start, 0, 0x18100000, vram.bytes());
  // The jump's extra values are not written either.
  start.cmd(0x23C, {1, 2, 3}, 0xF, true).cmd(0x045, {0xBAD});
  start.run(0x14200000);

  EXPECT_EQ(PicaRegisterFile[0x040], 0x40u);
  EXPECT_EQ(PicaRegisterFile[0x041], 0x41u);
  EXPECT_EQ(PicaRegisterFile[0x043], 0x43u);
  EXPECT_EQ(PicaRegisterFile[0x044], 0x44u);
  EXPECT_EQ(PicaRegisterFile[0x042], 0u);
  EXPECT_EQ(PicaRegisterFile[0x045], 0u);
  // The jump write's extra values (2 and 3 for 0x23D and 0x23E) were not written.
  EXPECT_EQ(PicaRegisterFile[0x23D], 1u);
  // This register decides it: the video memory list writes 1 to 0x23D itself, which would hide a
  // stray 2 there, but nothing else writes 0x23E.
  EXPECT_EQ(PicaRegisterFile[0x23E], 0u);
  EXPECT_EQ(g_pica_run.list_address.load(), kFcramList);
  unsigned lists = 0;
  pica_counts(&lists, nullptr);
  EXPECT_EQ(lists, 1u);  // one run, however many jumps
}

TEST_F(PicaList, JumpsNotTakenEndTheRun) {
  struct Case {
    const char* name;
    uint32_t physical, size;
    const char* line;
  };
  // The first two lines show address 0 because those physical addresses have no guest address. The
  // third has a valid target and is refused for its size alone.
  const Case cases[] = {
      {"outside both memories", 0x10000000, 64,
       "pica: list 1: a jump to 00000000 (64 bytes) not taken\n"},
      {"past the end of video memory", 0x18E20000, 64,
       "pica: list 1: a jump to 00000000 (64 bytes) not taken\n"},
      {"size 0", 0x18100000, 0, "pica: list 1: a jump to 1f100000 (0 bytes) not taken\n"},
  };
  ListBuilder target;
  target.cmd(0x046, {0xBAD});
  target.put(kVramList);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the list numbers again, so that each case logs itself as list 1.
    pica_reset_for_tests();
    ListBuilder b;
    aim(b, 0, c.physical, c.size).cmd(0x23C, {1}).cmd(0x047, {0xBAD});
    CaptureStderr();
    b.run();
    EXPECT_EQ(GetCapturedStderr(), c.line);
    EXPECT_EQ(PicaRegisterFile[0x046], 0u);
    EXPECT_EQ(PicaRegisterFile[0x047], 0u);
  }
}

TEST_F(PicaList, JumpSizeKeepsTwentyFourBits) {
  // (0x00200001 x 8) AND 0xFFFFF8 is 8 bytes: one command of the target.
  ListBuilder target;
  // Each command is 8 bytes, so a size of 8 ends the target before the write to 0x047.
  target.cmd(0x046, {0x46}).cmd(0x047, {0xBAD});
  target.put(kVramList);
  ListBuilder b;
  b.cmd(0x23A, {0x18100000 / 8}).cmd(0x238, {0x00200001}).cmd(0x23C, {1});
  b.run();
  EXPECT_EQ(PicaRegisterFile[0x046], 0x46u);
  EXPECT_EQ(PicaRegisterFile[0x047], 0u);
}

TEST_F(PicaList, ASelfJumpStopsAfter4096Jumps) {
  DrawRecorder draws;
  ListBuilder loop;
  // A draw trigger at the head of the list lets the recorder count the passes.
  loop.cmd(0x22E, {1});
  aim(loop, 0, 0x18100000, 0);  // size set below, once the length is known
  loop.cmd(0x23C, {1});
  // Word 4 is the value for 0x238, after the two words for 0x22E and the two for 0x23A. Four
  // commands make 32 bytes, so it becomes 4.
  loop.words[4] = loop.bytes() / 8;
  loop.put(kVramList);
  CaptureStderr();
  pica_run_list(reinterpret_cast<const uint32_t*>(guest_ptr(kVramList)), kVramList, loop.bytes());
  std::string err = GetCapturedStderr();
  EXPECT_EQ(draws.draws.size(), 4097u);  // the first pass and 4096 jumps
  EXPECT_EQ(err, "pica: list 1: a jump to 1f100000 (32 bytes) not taken\n");
  // The next run has a fresh allowance.
  pica_run_list(reinterpret_cast<const uint32_t*>(guest_ptr(kVramList)), kVramList, loop.bytes());
  EXPECT_EQ(draws.draws.size(), 2u * 4097u);
}

TEST_F(PicaList, AtMostFiveNotTakenLinesInTheProgramsLife) {
  ListBuilder b;
  aim(b, 0, 0x10000000, 64).cmd(0x23C, {1});
  CaptureStderr();
  for (int i = 0; i < 7; ++i) b.run();
  std::string err = GetCapturedStderr();
  size_t lines = 0;
  // Stepping one character past each match lets the next search find a later one instead of the
  // same one again.
  for (size_t at = 0; (at = err.find("not taken", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 5u);
}

TEST_F(PicaList, AJumpMarkedOutsideARunDoesNotEndTheNextList) {
  // The game layer's replays write registers outside any run.
  pica_write_reg_full(0x23C, 1);
  // If the earlier mark were still set, the run would stop after its first command and 0x041 would
  // stay 0.
  ListBuilder().cmd(0x040, {1}).cmd(0x041, {2}).run();
  EXPECT_EQ(PicaRegisterFile[0x041], 2u);
}

TEST_F(PicaList, ListLogLines) {
  setenv("ZUM_PICA_LISTLOG", "1", 1);
  // The reset comes after setenv, so the switch is in place when the state starts over, and the
  // list numbers begin at 1 again.
  pica_reset_for_tests();
  ListBuilder target;
  target.cmd(0x046, {1});
  target.put(kVramList);
  ListBuilder b;
  aim(b, 0, 0x18100000, target.bytes()).cmd(0x23C, {1});
  CaptureStderr();
  b.run(0x14200000);
  std::string err = GetCapturedStderr();
  unsetenv("ZUM_PICA_LISTLOG");
  // Sizes in this log are hexadecimal: three commands of 8 bytes are 24, printed as 18. The lines
  // for jumps not taken print theirs in decimal.
  EXPECT_EQ(err,
            "pica: run list 1 va 14200000 size 18\n"
            "pica: list 1 jumps to 1f100000 size 8\n");
}

TEST_F(PicaList, RegisterLogNamesTheWatchedRegisters) {
  setenv("ZUM_PICA_REGLOG", "11d,041", 1);
  pica_reset_for_tests();
  CaptureStderr();
  ListBuilder().cmd(0x11D, {0x03000000}).cmd(0x040, {1}).cmd(0x041, {0x1234}, 0x3).run();
  std::string err = GetCapturedStderr();
  unsetenv("ZUM_PICA_REGLOG");
  // The fb field is the raw value of 0x11D before the write being logged, so the first line still
  // shows 0 and the second shows what the first wrote. The write to 0x040 is not watched and
  // leaves no line.
  EXPECT_EQ(err,
            "pica: list 1 reg 11d = 03000000 mask f (fb 00000000)\n"
            "pica: list 1 reg 041 = 00001234 mask 3 (fb 03000000)\n");
}

TEST_F(PicaList, DumpOfOneListHasEveryWrite) {
  // The dump goes to the current directory under a fixed name, so the temporary directory has to
  // be entered before any list runs.
  InTempDir here;
  setenv("ZUM_PICA_DUMP", "2", 1);
  pica_reset_for_tests();
  ListBuilder().cmd(0x040, {1}).run();
  ListBuilder().cmd(0x040, {2}).cmd(0x041, {0x30}, 0x1).run();
  // A list after the chosen one shows that the dump also stops.
  ListBuilder().cmd(0x040, {3}).run();
  unsetenv("ZUM_PICA_DUMP");
  EXPECT_EQ(qmtest::read_file("pica_dump.txt"), "040 00000002 f\n041 00000030 1\n");
}

}  // namespace
