// The memory tools: string search, value scanner, timed writes and the hex
// dump, over planted guest memory with a clock the test steps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "hle/hle.h"
#include "render/pica_guest_pictures.h"
#include "runtime/state_internal.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint32_t kHigh = 0x00500000;  // searched by every tool
constexpr uint32_t kLow = 0x00300000;   // below the string search's floor

// Seconds, as the tools see them. Tests step it through frame_at, so nothing depends on real time.
double g_now = 0;

void put32(uint32_t a, uint32_t v) { memcpy(guest_ptr(a), &v, 4); }
uint32_t get32(uint32_t a) {
  uint32_t v;
  memcpy(&v, guest_ptr(a), 4);
  return v;
}

// The search resumes one character after each hit, so overlapping matches would count too.
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class MemTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    kernel_add_region(kHigh, 0x10000, 3, 5);
    kernel_add_region(kLow, 0x10000, 3, 5);
  }
  void SetUp() override {
    // The environment outlives a test, and one state_memscan call serves the scanner, the pokes
    // and the dump, so a leftover variable would start a second tool in the next test.
    for (const char* v : {"ZUM_QM_FINDSTR", "ZUM_QM_MEMSCAN", "ZUM_QM_MEMSCAN_KIND", "ZUM_QM_POKE",
                          "ZUM_QM_DUMP"}) {
      unsetenv(v);
    }
    memset(guest_ptr(kHigh), 0, 0x10000);
    memset(guest_ptr(kLow), 0, 0x10000);
    state_memscan_reset_for_tests();
    // The lambda reads g_now at each call, so moving the time needs no new clock. Tests that reset
    // the tools midway install it again before their next frame.
    state_tools_clock = [] { return g_now; };
    g_now = 0;
  }
  void TearDown() override { state_memscan_reset_for_tests(); }
  // One frame's tools at a time; what they printed.
  static std::string frame_at(double t) {
    // The time must be set before the call, since the tools decide what is due from the clock.
    // gtest allows one stderr capture at a time, so callers must not hold their own around this.
    g_now = t;
    CaptureStderr();
    state_memscan();
    return GetCapturedStderr();
  }
};

TEST_F(MemTools, FindstrReportsEachStringWithTheWordsAround) {
  memcpy(guest_ptr(kHigh + 0x100), "HELLO", 5);
  put32(kHigh + 0x100 - 32, 0xAABBCCDD);
  memcpy(guest_ptr(kHigh + 2), "HELLO", 5);  // near the range start: fewer words before
  memcpy(guest_ptr(kLow + 0x100), "HELLO", 5);
  // Fifty copies are planted but only 40 reports are expected below: the output for one string is
  // capped.
  for (uint32_t i = 0; i < 50; ++i) memcpy(guest_ptr(kHigh + 0x1000 + i * 8), "MANY", 4);
  setenv("ZUM_QM_FINDSTR", "HELLO|ABSENT|MANY", 1);
  CaptureStderr();
  state_findstr();
  std::string err = GetCapturedStderr();
  // Words are counted from the match itself, not from aligned addresses: 4c4c4548 is "HELL" read
  // as a little-endian word. Only two bytes precede the match in the region, too few for a word,
  // so none is printed before it.
  EXPECT_NE(err.find("findstr: \"HELLO\" at 00500002: 4c4c4548 0000004f 00000000"),
            std::string::npos)
      << err;
  size_t at = err.find("findstr: \"HELLO\" at 00500100: aabbccdd ");
  ASSERT_NE(at, std::string::npos) << err;
  std::string line = err.substr(at, err.find('\n', at) - at);
  // Three spaces stand before the address, then one before each word. 32 + 5 + 32 is 69 bytes,
  // which makes 17 whole words.
  EXPECT_EQ(count_of(line, " "), 3 + 17) << line;  // the match's 5 bytes with 32 on either side
  EXPECT_EQ(count_of(err, "findstr: \"HELLO\" at"), 2)
      << "the range below 0x400000 is not searched";
  EXPECT_NE(err.find("findstr: \"ABSENT\" not found\n"), std::string::npos);
  EXPECT_EQ(count_of(err, "findstr: \"MANY\" at"), 40);
}

TEST_F(MemTools, ScannerStepsNarrowTheCandidates) {
  // Both bounds of r100-200 are inclusive: 100 and 200 stay, 99 and 201 just miss, so with 150
  // three are left.
  const uint32_t values[] = {150, 99, 200, 100, 201};
  for (uint32_t i = 0; i < 5; ++i) put32(kHigh + 4 * i, values[i]);
  setenv("ZUM_QM_MEMSCAN", "5:r100-200,10:!", 1);
  EXPECT_EQ(frame_at(0), "");
  std::string err = frame_at(5);
  EXPECT_NE(err.find("memscan: at 5.0 s, step \"r100-200\": 3 left\n"), std::string::npos) << err;
  EXPECT_NE(err.find("memscan:   00500000 = 150\n"), std::string::npos) << err;
  EXPECT_NE(err.find("memscan:   0050000c = 100\n"), std::string::npos) << err;
  // "!" keeps what differs from the step before. 150 became 151 and stays, while the untouched 200
  // and 100 drop out.
  put32(kHigh, 151);
  put32(kHigh + 4, 150);  // in the range now, but not a candidate
  EXPECT_EQ(frame_at(9), "");
  err = frame_at(10);
  EXPECT_NE(err.find("memscan: at 10.0 s, step \"!\": 1 left\nmemscan:   00500000 = 151\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(frame_at(20), "");

  // Other kinds: f32, its NaNs never candidates.
  state_memscan_reset_for_tests();
  state_tools_clock = [] { return g_now; };
  setenv("ZUM_QM_MEMSCAN_KIND", "f32", 1);
  setenv("ZUM_QM_MEMSCAN", "0:r1-2", 1);
  float f = 1.5f, nan = std::nanf("");
  // The integers left from the first half are tiny fractions when read as f32, far below 1, so 1.5
  // is the only match.
  memcpy(guest_ptr(kHigh + 0x40), &f, 4);
  memcpy(guest_ptr(kHigh + 0x44), &nan, 4);
  err = frame_at(1);
  EXPECT_NE(err.find("step \"r1-2\": 1 left\nmemscan:   00500040 = 1.5\n"), std::string::npos)
      << err;
}

TEST(MemscanCompare, Conditions) {
  // A malformed condition holds for nothing: "=x" does not match 0, "r1" lacks its upper bound,
  // and an unknown or empty condition fails even on equal values.
  struct Case {
    const char* condition;
    double value, previous;
    bool holds;
  } cases[] = {
      {"!", 2, 1, true},       {"!", 1, 1, false},     {"<", 1, 2, true},   {"<", 2, 2, false},
      {">", 3, 2, true},       {">", 2, 3, false},     {"~", 5, 5, true},   {"~", 5, 6, false},
      {"=42", 42, 0, true},    {"=42", 41, 42, false}, {"=x", 0, 0, false}, {"r1-3", 3, 0, true},
      {"r1-3", 0.5, 0, false}, {"r1", 1, 0, false},    {"?", 1, 1, false},  {"", 1, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(state_memscan_compare(c.condition, c.value, c.previous), c.holds)
        << c.condition << " " << c.value << " " << c.previous;
  }
}

TEST_F(MemTools, PokesAreTimedOnceMarkedAndKeptInTheGuestSpace) {
  // Preset to all ones, so that the zero written by the entry without a value can be told from
  // untouched memory.
  put32(0x1000E0, 0xFFFFFFFF);
  setenv("ZUM_QM_POKE",
         "1000a0:u16:7@3!,1000b0:u16:9@3,a0:u32:5,1000c0:f32:2.5,1000d0:u8:300,1000e0:u32,fffffffe:"
         "u32:1,zz,"
         "1000f0:u8:1",
         1);
  frame_at(2);
  EXPECT_EQ(get32(0x1000A0), 0u);
  EXPECT_EQ(get32(0x1000B0), 0u);
  float f;
  memcpy(&f, guest_ptr(0x1000C0), 4);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(get32(0x1000D0), 44u);  // 300 cut to a byte
  EXPECT_EQ(get32(0x1000E0), 0u);   // no value: 0
  frame_at(3);
  EXPECT_EQ(get32(0x1000A0), 7u);
  EXPECT_EQ(get32(0x1000B0), 9u);
  // Clearing both words shows which poke writes again in the next frame: only the one without "!".
  put32(0x1000A0, 0);
  put32(0x1000B0, 0);
  frame_at(4);
  EXPECT_EQ(get32(0x1000A0), 0u) << "marked once";
  EXPECT_EQ(get32(0x1000B0), 9u) << "written every frame";
  // A refused address skips just its own entry, as the entries after it were applied.
  EXPECT_EQ(get32(0xA0), 0u) << "below 0x100000";
  EXPECT_EQ(get32(0x1000F0), 0u) << "the list ends at an entry without its colon";
}

// A poke is a write a renderer's copy of guest memory must see: it stamps
// every page it touches, one byte at a page's start too, and its bytes, no
// others, stand over a picture on its way there.
TEST_F(MemTools, APokeStampsEveryPageItWrites) {
  setenv("ZUM_QM_POKE", "101000:u8:7,102ffe:u32:1", 1);
  const uint32_t before = native_page_generation();
  const uint64_t mark = pica_game_log_mark();
  // The spans hug the poked bytes. The first ends with the byte at 101000 and the fourth holds
  // 102fff, inside the four-byte poke at 102ffe to 103001; the other three stop or start right
  // beside a poke.
  pica_pending_publish({{0x100F00, 0x101001, mark},
                        {0x101001, 0x101100, mark},
                        {0x102F00, 0x102FFE, mark},
                        {0x102FFF, 0x103000, mark},
                        {0x103002, 0x103100, mark}});
  frame_at(1);
  for (uint32_t page : {0x101000u, 0x102000u, 0x103000u})
    EXPECT_TRUE(native_pages_written_since(page, page + 1, before)) << std::hex << page;
  EXPECT_FALSE(native_pages_written_since(0x104000, 0x105000, before));
  EXPECT_EQ(pica_game_log_since(0x101000, 0x101001, mark), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(0x102FFE, 0x103002, mark), PICA_LOGGED_WRITTEN);
  for (uint32_t beside : {0x101001u, 0x102FFDu, 0x103002u})
    EXPECT_EQ(pica_game_log_since(beside, beside + 1, mark), 0) << std::hex << beside;
  EXPECT_EQ(pica_game_log_spans(), 2u);
  // With nothing on its way, a poke every frame leaves nothing in the log.
  pica_pending_publish({});
  // These pokes carry no "!", so they write in all 98 frames, and the log would grow if they were
  // recorded without a picture pending.
  for (int i = 2; i < 100; ++i) frame_at(i);
  EXPECT_EQ(pica_game_log_spans(), 0u);
}

TEST_F(MemTools, DumpPrintsOnceWhenItsTimeComes) {
  for (uint32_t i = 0; i < 20; ++i) guest_ptr(kHigh)[i] = uint8_t(i);
  setenv("ZUM_QM_DUMP", "500000:0x14@1", 1);
  EXPECT_EQ(frame_at(0), "");
  EXPECT_EQ(frame_at(1),
            "dump: 00500000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
            "dump: 00500010: 10 11 12 13\n");
  EXPECT_EQ(frame_at(2), "");
  // In order: no bytes, a length refused although the region is larger, no length at all, and a
  // range that would end at 0x100000010, past the 32-bit space.
  for (const char* off : {"500000:0", "500000:5000", "500000", "fffffff0:32"}) {
    // Each spec starts from reset tools, so its silence can't come from an earlier dump having had
    // its turn.
    state_memscan_reset_for_tests();
    state_tools_clock = [] { return g_now; };
    setenv("ZUM_QM_DUMP", off, 1);
    EXPECT_EQ(frame_at(5), "") << off;
  }
}

}  // namespace
