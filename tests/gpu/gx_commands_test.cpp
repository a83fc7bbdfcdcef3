// GX commands carried out: memory copies, fills, texture copies, cache
// flushes and command lists, with the renderer's calls in their order and
// the page stamps that follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/gpu/gx_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using GxCommands = PicaFixture;
using Calls = std::vector<std::string>;
using Irq = std::pair<int, int>;

constexpr uint32_t kSrc = 0x14100000;
constexpr uint32_t kDst = 0x1F000000;

// Bytes 0, 1, 2, ... at address.
void put_counting(uint32_t address, uint32_t n, uint8_t first = 0) {
  for (uint32_t i = 0; i < n; ++i) guest_ptr(address)[i] = uint8_t(first + i);
}

bool written_since(uint32_t start, uint32_t end, uint32_t generation) {
  return native_pages_written_since(start, end, generation) != 0;
}

TEST_F(GxCommands, MemoryCopy) {
  RendererRecorder renderer;
  put_counting(kSrc, 0x300, 7);
  memset(guest_ptr(kDst), 0xEE, 0x400);
  uint32_t generation = native_page_generation();
  EXPECT_EQ(run_gx(gx_command(0, {kSrc, kDst, 0x300})), Irq(GSP_IRQ_DMA, -1));
  EXPECT_EQ(guest_bytes(kDst, 0x300), guest_bytes(kSrc, 0x300));
  EXPECT_EQ(guest_ptr(kDst)[0x300], 0xEE);
  EXPECT_EQ(renderer.calls, (Calls{"write_back 14100000-14100300", "write_back 1f000000-1f000300",
                                   "invalidate 1f000000-1f000300"}));
  EXPECT_TRUE(written_since(kDst, kDst + 0x300, generation));
  EXPECT_FALSE(written_since(kSrc, kSrc + 0x300, generation));
}

TEST_F(GxCommands, FillWidths) {
  struct Case {
    uint32_t control, start_offset, length;
    std::vector<uint8_t> expect;  // from the start, then two bytes past the end
  };
  const uint32_t value = 0x44332211;
  const Case cases[] = {
      {0x000, 0, 8, {0x11, 0x22, 0x11, 0x22, 0x11, 0x22, 0x11, 0x22, 0xEE, 0xEE}},
      // 24 bits over 8 bytes: two pixels, the last two bytes left alone.
      {0x100, 0, 8, {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0xEE, 0xEE, 0xEE, 0xEE}},
      {0x200, 0, 10, {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE, 0xEE, 0xEE}},
      {0x300, 1, 8, {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE}},
      // Lengths that are not a power of two units.
      {0x200,
       0,
       12,
       {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44, 0xEE, 0xEE}},
      {0x100, 0, 9, {0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33, 0xEE, 0xEE}},
      // An odd length leaves its last byte.
      {0x000, 0, 5, {0x11, 0x22, 0x11, 0x22, 0xEE, 0xEE, 0xEE}},
      // Other control bits do not matter.
      {0x0FF, 0, 4, {0x11, 0x22, 0x11, 0x22, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.control << " " << c.length);
    memset(guest_ptr(kDst), 0xEE, 32);
    uint32_t start = kDst + c.start_offset;
    gx_fill_memory(start, value, start + c.length, c.control);
    EXPECT_EQ(guest_bytes(start, uint32_t(c.expect.size())), c.expect);
  }
  // No start, or an end not past the start: nothing.
  memset(guest_ptr(kDst), 0xEE, 32);
  gx_fill_memory(kDst, value, kDst, 0x200);
  gx_fill_memory(kDst + 8, value, kDst, 0x200);
  gx_fill_memory(0, value, 0x100, 0x200);
  EXPECT_EQ(guest_bytes(kDst, 16), std::vector<uint8_t>(16, 0xEE));
}

TEST_F(GxCommands, LargeFillRepeatsThePatternToTheEnd) {
  constexpr uint32_t kBytes = 240 * 400 * 3 + 1;
  gx_fill_memory(kDst, 0x00ABCDEF, kDst + kBytes, 0x100);
  const uint8_t* p = guest_ptr(kDst);
  for (uint32_t i = 0; i + 3 <= kBytes; i += 3) {
    ASSERT_EQ(p[i], 0xEF) << i;
    ASSERT_EQ(p[i + 1], 0xCD) << i;
    ASSERT_EQ(p[i + 2], 0xAB) << i;
  }
}

TEST_F(GxCommands, FillCommandBuffersInterruptsAndRendererOrder) {
  struct Case {
    uint32_t start0, start1;
    Irq irq;
  };
  const Case cases[] = {
      {kDst, kDst + 0x100, {GSP_IRQ_PSC0, -1}},
      {0, kDst + 0x100, {GSP_IRQ_PSC1, -1}},
      {kDst, 0, {GSP_IRQ_PSC0, -1}},
      {0, 0, {-1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start0 << " " << c.start1);
    RendererRecorder renderer;
    memset(guest_ptr(kDst), 0xEE, 0x400);
    auto irq = run_gx(gx_command(2, {c.start0, 0x11111111, c.start0 ? c.start0 + 0x10 : 0, c.start1,
                                     0x22222222, c.start1 ? c.start1 + 0x10 : 0, 0x01000200}));
    EXPECT_EQ(irq, c.irq);
    EXPECT_EQ(guest_ptr(kDst)[0], c.start0 ? 0x11 : 0xEE);
    EXPECT_EQ(guest_ptr(kDst + 0x100)[0], c.start1 ? 0x22 : 0xEE);
    if (!c.start0 && !c.start1) {
      EXPECT_TRUE(renderer.calls.empty());
    }
  }
  // Both buffers: both told before either is filled; each then filled on the
  // renderer (bytes per pixel by width code) and its captures invalidated.
  RendererRecorder renderer;
  uint32_t generation = native_page_generation();
  run_gx(gx_command(
      2, {kDst, 0x11111111, kDst + 0x10, kDst + 0x2000, 0x22222222, kDst + 0x2010, 0x03000000}));
  EXPECT_EQ(renderer.calls, (Calls{
                                "before_fill 1f000000-1f000010",
                                "before_fill 1f002000-1f002010",
                                "fill 1f000000-1f000010 11111111 2",
                                "invalidate 1f000000-1f000010",
                                "fill 1f002000-1f002010 22222222 4",
                                "invalidate 1f002000-1f002010",
                            }));
  EXPECT_TRUE(written_since(kDst, kDst + 0x10, generation));
  EXPECT_TRUE(written_since(kDst + 0x2000, kDst + 0x2010, generation));
  EXPECT_FALSE(written_since(kDst + 0x1000, kDst + 0x2000, generation));
}

TEST_F(GxCommands, FillWithBothInterruptsSwitch) {
  ScopedSwitch both("ZUM_GX_FILL_IRQ2", "1");
  EXPECT_EQ(run_gx(gx_command(2, {kDst, 0, kDst + 4, kDst + 8, 0, kDst + 12, 0})),
            Irq(GSP_IRQ_PSC0, GSP_IRQ_PSC1));
  EXPECT_EQ(run_gx(gx_command(2, {0, 0, 0, kDst + 8, 0, kDst + 12, 0})), Irq(GSP_IRQ_PSC1, -1));
}

TEST_F(GxCommands, TextureCopyWithGaps) {
  // 0x40 bytes, input lines of 0x10 with gaps of 0x10, output lines of 0x20
  // without gaps: four runs of 0x10 land back to back.
  RendererRecorder renderer;
  put_counting(kSrc, 0x100);
  memset(guest_ptr(kDst), 0xEE, 0x100);
  uint32_t generation = native_page_generation();
  EXPECT_EQ(run_gx(gx_command(4, {kSrc, kDst, 0x40, 0x00010001, 0x00000002, 0})),
            Irq(GSP_IRQ_PPF, -1));
  std::vector<uint8_t> expect;
  for (uint32_t run = 0; run < 4; ++run) {
    for (uint32_t i = 0; i < 0x10; ++i) expect.push_back(uint8_t(run * 0x20 + i));
  }
  expect.push_back(0xEE);
  EXPECT_EQ(guest_bytes(kDst, 0x41), expect);
  // The source spans its four lines and the three gaps between them.
  EXPECT_EQ(renderer.calls, (Calls{
                                "forget 1f000000-1f000040",
                                "write_back 1f000000-1f000040",
                                "depth_read 14100000-14100070",
                                "invalidate 1f000000-1f000040",
                                "texture_copy 14100000 1f000000 40 00010001 00000002",
                                "write_back 14100000-14100070",
                            }));
  EXPECT_TRUE(written_since(kDst, kDst + 0x40, generation));
}

// What a gapped copy lands first lies under its lines alone: a picture on
// its way in a gap keeps waiting there (the game may have written a byte
// there and not flushed it yet), and so does one past the copy's last byte
// on a line the size ends inside. With nothing on its way anywhere over its
// lines and gaps, one call does.
TEST_F(GxCommands, AGappedTextureCopyLandsOnlyWhatLiesUnderItsLines) {
  struct Case {
    const char* name;
    uint32_t size;
    std::vector<GxSpan> pending;  // pictures on their way
    Calls write_backs;
  };
  const Calls four_lines = {"write_back 1f000000-1f000010", "write_back 1f000030-1f000040",
                            "write_back 1f000060-1f000070", "write_back 1f000090-1f0000a0"};
  const Case cases[] = {
      {"nothing on its way", 0x40, {}, {"write_back 1f000000-1f0000a0"}},
      {"a picture over all of it", 0x40, {{0, 0xFFFFFFFFu}}, four_lines},
      {"a picture in its last line alone", 0x40, {{kDst + 0x95, kDst + 0x96}}, four_lines},
      {"a picture in its second gap alone", 0x40, {{kDst + 0x40, kDst + 0x60}}, four_lines},
      {"a picture past its last byte", 0x40, {{kDst + 0xA0, kDst + 0x100}},
       {"write_back 1f000000-1f0000a0"}},
      {"nothing on its way, 8 bytes into a fifth line", 0x48, {}, {"write_back 1f000000-1f0000c8"}},
      // The size ends 8 bytes into a fifth line, 1 byte into the first, 15
      // bytes into the fourth.
      {"8 bytes into a fifth line",
       0x48,
       {{0, 0xFFFFFFFFu}},
       {"write_back 1f000000-1f000010", "write_back 1f000030-1f000040",
        "write_back 1f000060-1f000070", "write_back 1f000090-1f0000a0",
        "write_back 1f0000c0-1f0000c8"}},
      {"1 byte", 0x01, {{0, 0xFFFFFFFFu}}, {"write_back 1f000000-1f000001"}},
      {"15 bytes into the fourth line",
       0x3F,
       {{0, 0xFFFFFFFFu}},
       {"write_back 1f000000-1f000010", "write_back 1f000030-1f000040",
        "write_back 1f000060-1f000070", "write_back 1f000090-1f00009f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererRecorder renderer;
    renderer.set_pending(c.pending);
    // Input lines of 0x40 and no gap; output lines of 0x10, gaps of 0x20.
    run_gx(gx_command(4, {kSrc + 0x1000, kDst, c.size, 0x00000004, 0x00020001, 0}));
    Calls write_backs;
    for (const std::string& call : renderer.calls)
      if (call.rfind("write_back 1f000", 0) == 0) write_backs.push_back(call);
    EXPECT_EQ(write_backs, c.write_backs);
  }
}

TEST_F(GxCommands, TextureCopyIntoGappedLinesInvalidatesAllItSpans) {
  // Output lines of 0x10 with gaps of 0x20: the copy spans its four lines
  // and the three gaps between them, 0x40 + 3 x 0x20.
  RendererRecorder renderer;
  put_counting(kSrc, 0x40);
  memset(guest_ptr(kDst), 0xEE, 0x100);
  run_gx(gx_command(4, {kSrc, kDst, 0x40, 0x00000010, 0x00020001, 0}));
  // The renderer hears of the lines: what lies in the gaps is not written.
  EXPECT_EQ(renderer.calls[0], "forget 1f000000-1f0000a0 runs 10 every 30");
  const Calls& calls = renderer.calls;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "invalidate 1f000000-1f0000a0"), calls.end());
  for (uint32_t run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    std::vector<uint8_t> line;
    for (uint32_t i = 0; i < 0x10; ++i) line.push_back(uint8_t(run * 0x10 + i));
    EXPECT_EQ(guest_bytes(kDst + run * 0x30, 0x10), line);
    EXPECT_EQ(guest_bytes(kDst + run * 0x30 + 0x10, 0x20), std::vector<uint8_t>(0x20, 0xEE));
  }
}

// Each side stops at the end of the region that holds it, wherever in a
// line or a gap that end falls: after VRAM (the next region) and after the
// linear heap (none) nothing is read or written.
TEST_F(GxCommands, TextureCopyStopsWhereARegionEnds) {
  constexpr uint32_t kVramEnd = 0x1F600000, kHeapEnd = 0x1C000000;
  struct Case {
    const char* name;
    uint32_t source, destination, in_line, out_line;
    uint32_t copied;  // bytes that arrive
  };
  const Case cases[] = {
      {"output lines, the end 8 bytes into a gap", kSrc, kVramEnd - 0xF8, 0x10, 0x00010001, 0x80},
      {"output lines, the end inside a line", kSrc, kVramEnd - 0xE8, 0x10, 0x00010001, 0x78},
      {"input lines, the end 8 bytes into a gap", kHeapEnd - 0xF8, kDst, 0x00010001, 0x10, 0x80},
      {"input lines, the end inside a line", kHeapEnd - 0xE8, kDst, 0x00010001, 0x10, 0x78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(guest_ptr(c.source & ~0xFFFu), 0x11, 0x1000);
    memset(guest_ptr(kDst), 0xEE, 0x400);
    memset(guest_ptr(kVramEnd - 0x200), 0xEE, 0x400);
    run_gx(gx_command(4, {c.source, c.destination, 0x100, c.in_line, c.out_line, 0}));
    const uint32_t window = c.destination == kDst ? kDst : kVramEnd - 0x200;
    const std::vector<uint8_t> after = guest_bytes(window, 0x400);
    EXPECT_EQ(std::count(after.begin(), after.end(), 0x11), ptrdiff_t(c.copied));
    EXPECT_EQ(guest_bytes(kVramEnd, 0x200), std::vector<uint8_t>(0x200, 0xEE));
  }
}

// A GPU copy reads its source's image whole before it writes: over its own
// input (the output before, at, inside or after the input and running into
// it, gapped or not) only the runs in their stated order give the bytes, so
// the renderer is not asked; beside its input it is. Either way the copy
// tells the renderer what it writes, and the engine's bytes stand.
TEST_F(GxCommands, ACopyOverItsOwnInputIsOfferedToNoGpuRoad) {
  struct Case {
    const char* name;
    int32_t output;  // from the input
    uint32_t out_line;
    bool asked;
  };
  constexpr uint32_t kLine = 0x10, kGapped = 0x00010010;  // 0x100 bytes, gaps of 0x10
  const Case cases[] = {
      {"before it, running into it", -0x80, kLine, false},
      {"at it", 0, kLine, false},
      {"inside it", 0x10, kLine, false},
      {"gapped, inside it", 0x100, kGapped, false},
      {"ending where it starts", -0x400, kLine, true},
      {"starting where it ends", 0x400, kLine, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t output = uint32_t(int32_t(kSrc) + c.output);
    const GxCommand copy = gx_command(4, {kSrc, output, 0x400, kLine, c.out_line, 0});
    std::vector<uint8_t> engine;
    for (int gpu = 0; gpu < 2; ++gpu) {
      put_counting(kSrc - 0x1000, 0x3000, 3);
      RendererRecorder renderer;
      renderer.copy_result = gpu;
      run_gx(copy);
      if (!gpu) {
        engine = guest_bytes(kSrc - 0x1000, 0x3000);
        continue;
      }
      int asked = 0;
      for (const std::string& call : renderer.calls) asked += call.rfind("texture_copy", 0) == 0;
      EXPECT_EQ(asked, c.asked ? 1 : 0);
      // A renderer that would claim it never got the chance: the runs stand.
      if (!c.asked) {
        EXPECT_EQ(guest_bytes(kSrc - 0x1000, 0x3000), engine);
      }
    }
  }
}

TEST_F(GxCommands, TextureCopyPlainAndOnTheRenderer) {
  put_counting(kSrc, 0x40);
  memset(guest_ptr(kDst), 0xEE, 0x100);
  // A line width of 0 on either side: one plain copy.
  run_gx(gx_command(4, {kSrc, kDst, 0x30, 0x00050000, 0x00010001, 0}));
  EXPECT_EQ(guest_bytes(kDst, 0x30), guest_bytes(kSrc, 0x30));
  EXPECT_EQ(guest_ptr(kDst)[0x30], 0xEE);
  // Size 0 copies nothing.
  memset(guest_ptr(kDst), 0xEE, 0x100);
  run_gx(gx_command(4, {kSrc, kDst, 0, 0x00010001, 0x00010001, 0}));
  EXPECT_EQ(guest_ptr(kDst)[0], 0xEE);
  // Done on the GPU: guest memory stays, the source is not written back.
  RendererRecorder renderer;
  renderer.copy_result = 1;
  uint32_t generation = native_page_generation();
  run_gx(gx_command(4, {kSrc, kDst, 0x40, 0, 0, 0}));
  EXPECT_EQ(guest_ptr(kDst)[0], 0xEE);
  EXPECT_EQ(renderer.calls.size(), 5u);
  EXPECT_EQ(renderer.calls.back(), "texture_copy 14100000 1f000000 40 00000000 00000000");
  EXPECT_FALSE(written_since(kDst, kDst + 0x40, generation));
}

TEST_F(GxCommands, CacheFlushStampsEachNamedRange) {
  uint32_t generation = native_page_generation();
  EXPECT_EQ(run_gx(gx_command(5, {0x14000000, 0x10, 0x15000000, 0, 0x16000000, 0x2000})),
            Irq(-1, -1));
  EXPECT_TRUE(written_since(0x14000000, 0x14000010, generation));
  EXPECT_FALSE(written_since(0x15000000, 0x15001000, generation));  // size 0
  EXPECT_TRUE(written_since(0x16001000, 0x16002000, generation));
  EXPECT_FALSE(written_since(0x16002000, 0x16003000, generation));
}

TEST_F(GxCommands, UnknownCommand) {
  CaptureStderr();
  EXPECT_EQ(run_gx(gx_command(9, {1, 2, 3})), Irq(-1, -1));
  EXPECT_EQ(GetCapturedStderr(), "gsp: unknown GX command 09\n");
}

TEST_F(GxCommands, CommandListFromASnapshotOrGuestMemory) {
  ListBuilder list;
  list.cmd(0x040, {0x1234});
  list.put(kSrc);
  // A snapshot holds what the game queued; the guest copy changed since.
  auto* snapshot = static_cast<uint32_t*>(malloc(list.bytes()));
  memcpy(snapshot, list.words.data(), list.bytes());
  gt_put_word(kSrc, 0x9999);
  uint32_t before = g_gsp.commands_run.load();
  EXPECT_EQ(run_gx(gx_command(1, {kSrc, list.bytes()}), snapshot), Irq(GSP_IRQ_P3D, -1));
  EXPECT_EQ(PicaRegisterFile[0x040], 0x1234u);
  EXPECT_EQ(g_gsp.commands_run.load(), before + 1);
  run_gx(gx_command(1, {kSrc, list.bytes()}));
  EXPECT_EQ(PicaRegisterFile[0x040], 0x9999u);
  EXPECT_EQ(g_pica_run.list_address.load(), kSrc);
}

TEST_F(GxCommands, ListLogLines) {
  ScopedSwitch log("ZUM_PICA_LISTLOG", "1");
  pica_reset_for_tests();
  ListBuilder list;
  list.cmd(0x040, {1});
  list.put(kSrc);
  auto* snapshot = static_cast<uint32_t*>(malloc(list.bytes()));
  memcpy(snapshot, list.words.data(), list.bytes());
  CaptureStderr();
  run_gx(gx_command(1, {kSrc, 8}), snapshot);
  run_gx(gx_command(1, {kSrc, 8}));
  EXPECT_EQ(GetCapturedStderr(),
            "pica: run list 1 va 14100000 size 8\n"
            "gsp: ran list va 14100000 size 8 (copy), 0 commands still queued\n"
            "gsp: shared memory at 00000000, 0 queues\n"
            "pica: run list 2 va 14100000 size 8\n"
            "gsp: ran list va 14100000 size 8, 0 commands still queued\n");
}

TEST_F(GxCommands, TraceAndCopyLogLines) {
  ScopedSwitch trace("ZUM_GX_TRACE", "1");
  ScopedSwitch copies("ZUM_GX_COPYLOG", "1");
  CaptureStderr();
  run_gx(gx_command(5, {0, 0, 0, 0, 0, 0, 7}));
  for (int i = 0; i < 2; ++i) run_gx(gx_command(4, {kSrc, kDst, 0, 0, 0, 0x8}));
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err,
            "gx: 05 00000000 00000000 00000000 00000000 00000000 00000000 00000007\n"
            "gx: TextureCopy 14100000 -> 1f000000 size 0 in 00000000 out 00000000 flags 00000008\n"
            "gx: 04 14100000 1f000000 00000000 00000000 00000000 00000008 00000000\n"
            "gx: 04 14100000 1f000000 00000000 00000000 00000000 00000008 00000000\n");
}

TEST_F(GxCommands, VideoMemoryDumpOnTheChosenFrame) {
  InTempDir here;
  ScopedSwitch dump("ZUM_GXDUMP", "0");  // no top-screen frame yet: frame 0
  gt_put_word(kDst, 0xCAFEF00D);
  CaptureStderr();
  run_gx(gx_command(5, {0x14000000, 4, 0, 0, 0, 0}));
  run_gx(gx_command(9, {}));
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("gxdump: gxdump_000_05.bin 05 14000000 00000004 00000000 00000000\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("gxdump: gxdump_001_09.bin 09 "), std::string::npos) << err;
  std::string bytes = qmtest::read_file("gxdump_000_05.bin");
  ASSERT_EQ(bytes.size(), 0x600000u);
  uint32_t first;
  memcpy(&first, bytes.data(), 4);
  EXPECT_EQ(first, 0xCAFEF00Du);
}

}  // namespace
