// GX commands and command lists whose ranges reach the top of the guest space:
// nothing is read or written past it, nothing wraps round to its bottom, and
// the renderer and the page stamps see ranges clamped to it.
// Also built with AddressSanitizer (tests/gpu/gpu.cmake).
#include <gtest/gtest.h>

#include "tests/gpu/gx_test_util.h"

namespace {

constexpr uint32_t kLow = 0x00001000;  // where a wrapped range would land
constexpr uint32_t kTopPage = 0xFFFFF000;
constexpr uint32_t kMid = 0x1F000000;

class GxRanges : public PicaFixture {
 protected:
  uint32_t generation = 0;
  void SetUp() override {
    PicaFixture::SetUp();
    memset(guest_ptr(0), 0x5A, 0x4000);
    memset(guest_ptr(kTopPage), 0xEE, 0x1000);
    generation = native_page_generation();
  }
  void expect_low_memory_untouched() {
    EXPECT_EQ(guest_bytes(0, 0x4000), std::vector<uint8_t>(0x4000, 0x5A));
    EXPECT_FALSE(native_pages_written_since(0, 0x4000, generation));
  }
  bool top_page_stamped() { return native_pages_written_since(kTopPage, 0xFFFFFFFF, generation); }
};

TEST_F(GxRanges, MemoryCopyAcrossTheTop) {
  RendererRecorder renderer;
  memset(guest_ptr(kMid), 0x11, 0x200);
  run_gx(gx_command(0, {kMid, 0xFFFFFF80, 0x200}));
  EXPECT_EQ(guest_bytes(0xFFFFFF80, 0x80), std::vector<uint8_t>(0x80, 0x11));
  EXPECT_EQ(renderer.calls, (std::vector<std::string>{"write_back 1f000000-1f000200",
                                                      "write_back ffffff80-ffffffff",
                                                      "invalidate ffffff80-ffffffff"}));
  EXPECT_TRUE(top_page_stamped());
  expect_low_memory_untouched();
  // And from the top: only what lies below it is read.
  run_gx(gx_command(0, {0xFFFFFFF0, kMid, 0x1000}));
  EXPECT_EQ(guest_bytes(kMid, 0x10), guest_bytes(0xFFFFFFF0, 0x10));
  expect_low_memory_untouched();
}

TEST_F(GxRanges, FillsEndingAtTheTop) {
  // 32 bits over the last 15 bytes, 24 bits over the 112 bytes below.
  run_gx(gx_command(
      2, {0xFFFFFFF0, 0x01020304, 0xFFFFFFFF, 0xFFFFFF80, 0x0A0B0C0D, 0xFFFFFFF0, 0x01000200}));
  EXPECT_EQ(gt_word(0xFFFFFFF8), 0x01020304u);
  EXPECT_EQ(guest_bytes(0xFFFFFFFC, 3), std::vector<uint8_t>(3, 0xEE));
  EXPECT_EQ(guest_bytes(0xFFFFFFEC, 4), (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0xEE}));
  EXPECT_TRUE(top_page_stamped());
  expect_low_memory_untouched();
}

TEST_F(GxRanges, TextureCopyAcrossTheTop) {
  RendererRecorder renderer;
  memset(guest_ptr(kMid), 0x22, 0x400);
  // Output lines of 0x10 with gaps of 0x10: the extent would end past 2^32.
  run_gx(gx_command(4, {kMid, 0xFFFFFF00, 0x100, 0x00000010, 0x00010001, 0}));
  EXPECT_EQ(renderer.calls[0], "forget ffffff00-ffffffff");
  EXPECT_EQ(renderer.calls[3], "invalidate ffffff00-ffffffff");
  for (uint32_t a = 0xFFFFFF00; a != 0; a += 0x20) {
    EXPECT_EQ(guest_ptr(a)[0], 0x22) << std::hex << a;
    EXPECT_EQ(guest_ptr(a + 0x10)[0], 0xEE) << std::hex << a;
  }
  // The source at the top, with input gaps.
  run_gx(gx_command(4, {0xFFFFFFE0, kMid + 0x1000, 0x100, 0x00010001, 0, 0}));
  EXPECT_EQ(guest_bytes(kMid + 0x1000, 0x10), guest_bytes(0xFFFFFFE0, 0x10));
  EXPECT_TRUE(top_page_stamped());
  expect_low_memory_untouched();
}

TEST_F(GxRanges, DisplayTransfersAcrossTheTop) {
  struct Case {
    const char* name;
    uint32_t input, output, flags;
  };
  const Case cases[] = {
      {"tiled input at the top", 0xFFFFF800, kMid, 0x00001000},
      {"linear output at the top", kMid, 0xFFFFFE00, 0x00000022},
      {"tiled output at the top", kMid, 0xFFFFFE00, 0x00000020},
      {"halved into the top", kMid, 0xFFFFFF00, 0x02000020},
      {"raw copy to the top", kMid, 0xFFFFFF00, 0x00000008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    generation = native_page_generation();
    RendererRecorder renderer;
    run_gx(gx_command(3, {c.input, c.output, 0x00400040, 0x00400040, c.flags}));
    for (const std::string& call : renderer.calls) {
      // Ranges end at or below the top, never wrapped below their start.
      if (call.find('-') == std::string::npos) continue;
      uint32_t start = uint32_t(std::stoul(call.substr(call.find(' ') + 1, 8), nullptr, 16));
      uint32_t end = uint32_t(std::stoul(call.substr(call.find('-') + 1, 8), nullptr, 16));
      EXPECT_LE(start, end) << call;
    }
    expect_low_memory_untouched();
  }
}

TEST_F(GxRanges, CacheFlushAcrossTheTop) {
  run_gx(gx_command(5, {0xFFFFF800, 0x10000, 0, 0, 0, 0}));
  EXPECT_TRUE(top_page_stamped());
  expect_low_memory_untouched();
}

TEST_F(GxRanges, CommandListsNeverRunPastTheTop) {
  // The last 16 bytes hold two commands; the size claims a page more.
  ListBuilder b;
  b.cmd(0x040, {0x40}).cmd(0x041, {0x41, 1, 2});
  b.words.resize(4);
  b.put(0xFFFFFFF0);
  run_gx(gx_command(1, {0xFFFFFFF0, 0x1000}));
  EXPECT_EQ(PicaRegisterFile[0x040], 0x40u);
  EXPECT_EQ(PicaRegisterFile[0x041], 0x41u);
  // A size that would wrap an end computed in 32 bits.
  gt_put_word(0xFFFFFFF8, 0x42);
  gt_put_word(0xFFFFFFFC, 0x000F0042);
  run_gx(gx_command(1, {0xFFFFFFF8, 0xFFFFFFFF}));
  EXPECT_EQ(PicaRegisterFile[0x042], 0x42u);
}

}  // namespace
