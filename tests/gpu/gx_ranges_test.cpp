// GX commands and command lists whose ranges run past the end of a guest
// memory region, start outside every region or name sizes of gigabytes:
// nothing is read or written outside the region that holds a range's start,
// nothing wraps round, the renderer and the page stamps see the cut ranges,
// and a command's work follows what it really moves.
// Also built with AddressSanitizer (tests/gpu/gpu.cmake).
#include <gtest/gtest.h>

#include <algorithm>

#include "hle/kernel_internal.h"
#include "tests/gpu/gx_test_util.h"

namespace {

constexpr uint32_t kLow = 0x00001000;  // where a wrapped range would land
constexpr uint32_t kTopPage = 0xFFFFF000;
constexpr uint32_t kMid = 0x1F000000;
constexpr uint32_t kLinear = 0x14000000, kLinearEnd = 0x1C000000;
constexpr uint32_t kVramEnd = 0x1F600000;  // where frame interpolation's shadow begins

class GxRanges : public PicaFixture {
 protected:
  uint32_t generation = 0;
  // The pages past two regions' ends and the top of the space, which no
  // command here may touch.
  static constexpr uint32_t kOutside[] = {kTopPage, kVramEnd, kLinearEnd};
  void SetUp() override {
    PicaFixture::SetUp();
    memset(guest_ptr(0), 0x5A, 0x4000);
    for (uint32_t page : kOutside) memset(guest_ptr(page), 0xEE, 0x1000);
    generation = native_page_generation();
  }
  void expect_outside_untouched() {
    EXPECT_EQ(guest_bytes(0, 0x4000), std::vector<uint8_t>(0x4000, 0x5A));
    EXPECT_FALSE(native_pages_written_since(0, 0x4000, generation));
    for (uint32_t page : kOutside) {
      EXPECT_EQ(guest_bytes(page, 0x1000), std::vector<uint8_t>(0x1000, 0xEE)) << std::hex << page;
      EXPECT_FALSE(native_pages_written_since(page, page + 0xFFF, generation)) << std::hex << page;
    }
  }
  // Every range the renderer was told ends in the first region it reaches
  // (or is empty).
  static void expect_ranges_in_regions(const RendererRecorder& renderer) {
    for (const std::string& call : renderer.calls) {
      const size_t dash = call.find('-');
      if (dash == std::string::npos) continue;
      const uint32_t start = uint32_t(std::stoul(call.substr(dash - 8, 8), nullptr, 16));
      const uint32_t end = uint32_t(std::stoul(call.substr(dash + 1, 8), nullptr, 16));
      EXPECT_LE(start, end) << call;
      GuestRegion r;
      if (start < end) {
        ASSERT_TRUE(guest_memory_reached(start, end, &r)) << call;
        EXPECT_LE(end, r.end) << call;
      }
    }
  }
};

TEST_F(GxRanges, MemoryCopyAcrossARegionEnd) {
  RendererRecorder renderer;
  memset(guest_ptr(kLinear), 0x11, 0x200);
  run_gx(gx_command(0, {kLinear, kVramEnd - 0x80, 0x200}));
  EXPECT_EQ(guest_bytes(kVramEnd - 0x80, 0x80), std::vector<uint8_t>(0x80, 0x11));
  // Only what the destination takes is read.
  EXPECT_EQ(renderer.calls, (std::vector<std::string>{"write_back 14000000-14000080",
                                                      "write_back 1f5fff80-1f600000",
                                                      "invalidate 1f5fff80-1f600000"}));
  EXPECT_TRUE(native_pages_written_since(kVramEnd - 0x80, kVramEnd, generation));
  // From the end of the linear heap: only what lies before its end is read.
  memset(guest_ptr(kMid), 0x33, 0x20);
  run_gx(gx_command(0, {kLinearEnd - 0x10, kMid, 0x1000}));
  EXPECT_EQ(guest_bytes(kMid, 0x10), guest_bytes(kLinearEnd - 0x10, 0x10));
  EXPECT_EQ(guest_bytes(kMid + 0x10, 0x10), std::vector<uint8_t>(0x10, 0x33));
  // From and to the top of the space: no memory there, nothing moves.
  renderer.calls.clear();
  run_gx(gx_command(0, {0xFFFFFFF0, kMid, 0x1000}));
  run_gx(gx_command(0, {kMid, 0xFFFFFF80, 0x200}));
  EXPECT_EQ(guest_bytes(kMid + 0x10, 0x10), std::vector<uint8_t>(0x10, 0x33));
  expect_ranges_in_regions(renderer);
  expect_outside_untouched();
}

TEST_F(GxRanges, FillsAtARegionEnd) {
  RendererRecorder renderer;
  memset(guest_ptr(kLinearEnd - 0x100), 0xEE, 0x100);
  // 32 bits up to the end of VRAM, 24 bits up to the end of the linear heap
  // (42 whole pixels in its last 0x80 bytes, and two bytes of the 43rd).
  run_gx(gx_command(2, {kVramEnd - 0x10, 0x01020304, kVramEnd + 0x10, kLinearEnd - 0x80, 0x0A0B0C0D,
                        kLinearEnd + 0xF0, 0x01000200}));
  EXPECT_EQ(gt_word(kVramEnd - 4), 0x01020304u);
  EXPECT_EQ(guest_bytes(kLinearEnd - 5, 5), (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0D, 0x0C}));
  EXPECT_EQ(renderer.calls[0], "before_fill 1f5ffff0-1f600000");
  EXPECT_EQ(renderer.calls[1], "before_fill 1bffff80-1c000000");
  // One that begins short of VRAM fills its part in VRAM, each byte where the
  // whole fill puts it; the renderer hears of it from its start to the end of
  // its last whole unit (three 3-byte units of its 10 bytes).
  memset(guest_ptr(kMid - 0x10), 0x66, 0x20);
  renderer.calls.clear();
  run_gx(gx_command(2, {kMid - 1, 0x0A0B0C0D, kMid + 9, 0, 0, 0, 0x0100}));
  EXPECT_EQ(guest_bytes(kMid - 1, 10),
            (std::vector<uint8_t>{0x66, 0x0C, 0x0B, 0x0D, 0x0C, 0x0B, 0x0D, 0x0C, 0x0B, 0x66}));
  EXPECT_EQ(renderer.calls[0], "before_fill 1effffff-1f000008");
  // A fill at the top of the space fills nothing.
  run_gx(gx_command(2, {0xFFFFFFF0, 0x01020304, 0xFFFFFFFF, 0, 0, 0, 0x0200}));
  expect_ranges_in_regions(renderer);
  expect_outside_untouched();
}

TEST_F(GxRanges, TextureCopyAcrossARegionEnd) {
  RendererRecorder renderer;
  memset(guest_ptr(kMid), 0x22, 0x400);
  memset(guest_ptr(kVramEnd - 0x100), 0x44, 0x100);
  // Output lines of 0x10 with gaps of 0x10: the extent would run past VRAM.
  // The last line that fits ends 0x10 short of its end; the gap is not written.
  run_gx(gx_command(4, {kMid, kVramEnd - 0x100, 0x100, 0x00000010, 0x00010001, 0}));
  EXPECT_EQ(renderer.calls[0], "forget 1f5fff00-1f5ffff0 runs 10 every 20");
  EXPECT_NE(std::find(renderer.calls.begin(), renderer.calls.end(), "invalidate 1f5fff00-1f5ffff0"),
            renderer.calls.end());
  for (uint32_t a = kVramEnd - 0x100; a != kVramEnd; a += 0x20) {
    EXPECT_EQ(guest_ptr(a)[0], 0x22) << std::hex << a;
    EXPECT_EQ(guest_ptr(a + 0x10)[0], 0x44) << std::hex << a;
  }
  // The source at the end of the linear heap, with input gaps: one line, then
  // its gap leaves the heap.
  memset(guest_ptr(kMid + 0x1000), 0x55, 0x40);
  run_gx(gx_command(4, {kLinearEnd - 0x20, kMid + 0x1000, 0x100, 0x00010001, 0x00000001, 0}));
  EXPECT_EQ(guest_bytes(kMid + 0x1000, 0x10), guest_bytes(kLinearEnd - 0x20, 0x10));
  EXPECT_EQ(guest_bytes(kMid + 0x1010, 0x30), std::vector<uint8_t>(0x30, 0x55));
  // To the top of the space, in lines and plain: nothing.
  run_gx(gx_command(4, {kMid, 0xFFFFFF00, 0x100, 0x00000010, 0x00010001, 0}));
  run_gx(gx_command(4, {kMid, 0xFFFFFF00, 0x100, 0, 0, 0}));
  expect_ranges_in_regions(renderer);
  expect_outside_untouched();
}

TEST_F(GxRanges, DisplayTransfersAtRegionEnds) {
  struct Case {
    const char* name;
    uint32_t input, output, flags;
  };
  const Case cases[] = {
      {"tiled input at the linear heap's end", kLinearEnd - 0x800, kMid, 0x00001000},
      {"linear output at VRAM's end", kMid, kVramEnd - 0x200, 0x00000022},
      {"tiled output at VRAM's end", kMid, kVramEnd - 0x200, 0x00000020},
      {"flipped, tiled output at VRAM's end", kMid, kVramEnd - 0x200, 0x00000021},
      {"halved into VRAM's end", kMid, kVramEnd - 0x100, 0x02000020},
      {"raw copy to VRAM's end", kMid, kVramEnd - 0x100, 0x00000008},
      {"tiled input at the top", 0xFFFFF800, kMid, 0x00001000},
      {"tiled output at the top", kMid, 0xFFFFFE00, 0x00000020},
      {"raw copy to the top", kMid, 0xFFFFFF00, 0x00000008},
  };
  for (uint32_t i = 0; i < 0x4000; ++i) guest_ptr(kMid)[i] = uint8_t(i * 7 + (i >> 8));
  constexpr uint32_t kReference = kMid + 0x100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    generation = native_page_generation();
    RendererRecorder renderer;
    run_gx(gx_command(3, {c.input, c.output, 0x00400040, 0x00400040, c.flags}));
    expect_ranges_in_regions(renderer);
    expect_outside_untouched();
    // What lands before VRAM's end is what the whole transfer writes there.
    if (c.output > kMid && c.output < kVramEnd) {
      memset(guest_ptr(kReference), 0, 0x4000);
      run_gx(gx_command(3, {c.input, kReference, 0x00400040, 0x00400040, c.flags}));
      EXPECT_EQ(guest_bytes(c.output, kVramEnd - c.output),
                guest_bytes(kReference, kVramEnd - c.output));
    }
  }
}

// The kernel commits memory at any address below the shared blocks, also
// where the console's table has no region: the GX commands reach what it
// committed as the guest's own code does, and no further.
class GxCommitted : public GxRanges {
 protected:
  static constexpr uint32_t kLowPages = 0x000F0000;  // below the program
  static constexpr uint32_t kGapPages = 0x04000000;  // between the program and the heap
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    kernel_init();
    kernel_lock();
    thread_ = kernel_thread_new();
    kernel_unlock();
  }
  void SetUp() override {
    GxRanges::SetUp();
    forget_commits();
  }
  void TearDown() override {
    forget_commits();
    GxRanges::TearDown();
  }
  static void forget_commits() {
    kernel_lock();
    g_kernel.region_count = 0;
    kernel_publish_regions_locked();
    kernel_unlock();
  }
  // ControlMemory's commit at an address; its result code.
  static uint32_t commit(uint32_t address, uint32_t size) {
    GuestCpu* c = guest_cpu(thread_);
    c->r[0] = 3;
    c->r[1] = address;
    c->r[3] = size;
    svc_dispatch_thread(thread_, 0x01, 0x00100000);
    return c->r[0];
  }
  static inline GuestThread* thread_ = nullptr;
};

TEST_F(GxCommitted, CommandsReachWhatTheKernelCommitted) {
  ASSERT_EQ(commit(kGapPages, 0x2000), 0u);
  ASSERT_EQ(commit(kLowPages, 0x1000), 0u);
  RendererRecorder renderer;
  // From committed pages, as the guest's code wrote them.
  for (uint32_t i = 0; i < 0x2000; ++i) guest_ptr(kGapPages)[i] = uint8_t(i * 7 + 3);
  memset(guest_ptr(kMid), 0, 0x3000);
  run_gx(gx_command(0, {kGapPages, kMid, 0x2000}));
  EXPECT_EQ(guest_bytes(kMid, 0x2000), guest_bytes(kGapPages, 0x2000));
  // Into committed pages: the renderer and the page stamps hear of them.
  memset(guest_ptr(kLinear), 0x3C, 0x1000);
  run_gx(gx_command(0, {kLinear, kLowPages, 0x1000}));
  EXPECT_EQ(guest_bytes(kLowPages, 0x1000), std::vector<uint8_t>(0x1000, 0x3C));
  EXPECT_TRUE(native_pages_written_since(kLowPages, kLowPages + 0x1000, generation));
  EXPECT_NE(std::find(renderer.calls.begin(), renderer.calls.end(), "invalidate 000f0000-000f1000"),
            renderer.calls.end());
  // A fill and a raw transfer there.
  run_gx(gx_command(2, {kGapPages, 0x01020304, kGapPages + 0x10, 0, 0, 0, 0x0200}));
  EXPECT_EQ(gt_word(kGapPages + 0xC), 0x01020304u);
  memset(guest_ptr(kLinear + 0x1000), 0x5D, 0x40);
  run_gx(gx_command(3, {kLinear + 0x1000, kLowPages + 0x100, 0x00040004, 0x00040004, 0x8}));
  EXPECT_EQ(guest_bytes(kLowPages + 0x100, 0x40), std::vector<uint8_t>(0x40, 0x5D));
  // A larger size moves what was committed and stops at its end.
  g_gx_work.bytes.store(0);
  memset(guest_ptr(kGapPages + 0x2000), 0xEE, 0x1000);
  run_gx(gx_command(0, {kLinear, kGapPages, 0x10000}));
  EXPECT_EQ(g_gx_work.bytes.load(), 0x2000u);
  EXPECT_EQ(guest_bytes(kGapPages + 0x2000, 0x1000), std::vector<uint8_t>(0x1000, 0xEE));
  expect_ranges_in_regions(renderer);
  expect_outside_untouched();
}

TEST_F(GxRanges, CacheFlushAtARegionEnd) {
  run_gx(gx_command(5, {kVramEnd - 0x800, 0x10000, 0xFFFFF800, 0x10000, 0, 0}));
  EXPECT_TRUE(native_pages_written_since(kVramEnd - 0x800, kVramEnd, generation));
  expect_outside_untouched();
}

TEST_F(GxRanges, CommandListsNeverRunPastARegion) {
  // The last 16 bytes of the linear heap hold two commands; the size claims a page more.
  ListBuilder b;
  b.cmd(0x040, {0x40}).cmd(0x041, {0x41, 1, 2});
  b.words.resize(4);
  b.put(kLinearEnd - 0x10);
  run_gx(gx_command(1, {kLinearEnd - 0x10, 0x1000}));
  EXPECT_EQ(PicaRegisterFile[0x040], 0x40u);
  EXPECT_EQ(PicaRegisterFile[0x041], 0x41u);
  EXPECT_EQ(g_pica_run.words.load(), 4u);
  // A size that would wrap an end computed in 32 bits.
  gt_put_word(kLinearEnd - 8, 0x42);
  gt_put_word(kLinearEnd - 4, 0x000F0042);
  run_gx(gx_command(1, {kLinearEnd - 8, 0xFFFFFFFF}));
  EXPECT_EQ(PicaRegisterFile[0x042], 0x42u);
  EXPECT_EQ(g_pica_run.words.load(), 6u);
  // At the top of the space there is no list to run.
  gt_put_word(0xFFFFFFF8, 0x43);
  gt_put_word(0xFFFFFFFC, 0x000F0043);
  run_gx(gx_command(1, {0xFFFFFFF8, 8}));
  EXPECT_EQ(PicaRegisterFile[0x043], 0u);
  EXPECT_EQ(g_pica_run.words.load(), 6u);
}

// Sizes of gigabytes cost what the regions hold: bytes moved, pixels walked
// and list words run are counted, not timed.
TEST_F(GxRanges, AHostileSizeCostsWhatItMoves) {
  constexpr uint32_t kHuge = 0xFFFFFFFF;  // 65535 x 65535 as a picture size
  struct Case {
    const char* name;
    GxCommand command;
    uint64_t bytes, pixels, words;
  };
  const Case cases[] = {
      {"copy between two addresses without memory",
       gx_command(0, {0x30000000, 0x40000000, 0xC0000000}), 0, 0, 0},
      {"copy from the linear heap's last page", gx_command(0, {kLinearEnd - 0x1000, kMid, kHuge}),
       0x1000, 0, 0},
      {"plain texture copy without memory",
       gx_command(4, {0x20000000, 0x80000000, 0xFFFFFFF0, 0, 0, 0}), 0, 0, 0},
      // Lines of 16 bytes without gaps: as far as VRAM goes.
      {"texture copy in lines into VRAM", gx_command(4, {kLinear, kMid, 0xFFFFFFF0, 1, 1, 0}),
       0x600000, 0, 0},
      {"raw transfer without memory", gx_command(3, {0x30000000, 0x80000000, kHuge, kHuge, 0x8}), 0,
       0, 0},
      {"raw transfer into VRAM", gx_command(3, {kLinear, kMid, kHuge, kHuge, 0x8}), 0x600000, 0, 0},
      {"transfer from no memory", gx_command(3, {0x30000000, kMid, kHuge, kHuge, 0}), 0, 0, 0},
      {"transfer into no memory", gx_command(3, {kLinear, 0x30000000, kHuge, kHuge, 0}), 0, 0, 0},
      // 25 rows of 65535 pixels reach into 6 MiB, the last one cut.
      {"transfer into VRAM", gx_command(3, {kLinear, kMid, kHuge, kHuge, 0}), 0, 25 * 65535ull, 0},
      // Flipped, those rows read the input's bottom rows, past the heap.
      {"flipped transfer into VRAM", gx_command(3, {kLinear, kMid, kHuge, kHuge, 1}), 0, 0, 0},
      {"fill from the linear heap's last page",
       gx_command(2, {kLinearEnd - 0x1000, 0, 0xFFFFFFF0, 0x30000000, 0, 0xF0000000, 0x02000200}),
       0x1000, 0, 0},
      {"list without memory", gx_command(1, {0x30000000, 0xFFFFFFF8}), 0, 0, 0},
      {"list at the linear heap's end", gx_command(1, {kLinearEnd - 0x100, 0xFFFFFFF8}), 0, 0,
       0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_gx_work.bytes.store(0);
    g_gx_work.pixels.store(0);
    g_pica_run.words.store(0);
    run_gx(c.command);
    EXPECT_EQ(g_gx_work.bytes.load(), c.bytes);
    EXPECT_EQ(g_gx_work.pixels.load(), c.pixels);
    EXPECT_EQ(g_pica_run.words.load(), c.words);
  }
  expect_outside_untouched();
}

}  // namespace
