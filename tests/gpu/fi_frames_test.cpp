// Recording of top-screen frames, matching against the frame before, the
// written VRAM ranges, the draw-buffer copies and the re-run redirects.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "tests/gpu/gx_test_util.h"
#include "tests/support/child.h"
#include "video/input_internal.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint32_t kTop = 400u << 16 | 240, kBottom = 320u << 16 | 240;

struct FiFrames : PicaFixture {
  void SetUp() override {
    PicaFixture::SetUp();
    fi_reset_for_tests();
    CaptureStderr();
    fi_enable(1);
    EXPECT_EQ(GetCapturedStderr(), "[settings] frame interpolation on\n");
  }
  void TearDown() override {
    fi_reset_for_tests();
    fi_set_clock_for_tests(nullptr);
    PicaFixture::TearDown();
  }
  // A draw with a key made from `shader` and uniform c0.x = `x`.
  static void draw(uint32_t shader, float x, float c1 = 0) {
    PicaRegisterFile[0x2BA] = shader;
    PicaFloatUniforms[0][0] = x;
    PicaFloatUniforms[1][0] = c1;
    fi_on_draw(0);
  }
  static void begin() { fi_record_gx_command(&kList, nullptr, 0); }
  static void end() { fi_end_frame(kTop); }
  // One whole frame of draws (shader, c0.x) after a bottom-screen transfer.
  static void frame(std::initializer_list<std::pair<uint32_t, float>> draws) {
    fi_end_frame(kBottom);
    begin();
    for (auto [s, x] : draws) draw(s, x);
    end();
  }
  static const FiFrame& last() { return g_fi.frames[g_fi.last.load()]; }
  static const FiFrame& recording() { return g_fi.frames[g_fi.slot]; }
  static std::vector<int> matches() { return last().matches; }
  static inline const GxCommand kList = gx_command(1, {0x14000000, 0x10});
};

TEST_F(FiFrames, RepeatedFramesCountOnlyWhenEveryDrawIsEqual) {
  frame({{1, 1}, {2, 2}});
  frame({{1, 1}, {2, 2}});
  EXPECT_EQ(g_fi_counters.repeated_frames.load(), 1u);
  EXPECT_EQ(matches(), (std::vector<int>{0, 1}));
  frame({{1, 1}, {2, 2}, {3, 3}});  // one draw more in N
  frame({{1, 1}, {2, 2}});          // one draw more in N-1
  frame({{1, 1}, {2, 2.5f}});       // same count, one uniform moved
  EXPECT_EQ(g_fi_counters.repeated_frames.load(), 1u);
  EXPECT_EQ(g_fi_counters.matched_frames.load(), 4u);
  EXPECT_FLOAT_EQ(last().draws[1].delta[0][0], 0.5f);
  EXPECT_EQ(last().draws[1].matched, 1);
}

TEST_F(FiFrames, FirstFrameStaysUnmatchedAndLeavesThePeriod) {
  frame({{1, 1}});
  EXPECT_EQ(matches(), (std::vector<int>{-1}));
  EXPECT_EQ(last().draws[0].matched, 0);
  EXPECT_EQ(g_fi.period, 1.0 / 60);
  EXPECT_EQ(g_fi_counters.matched_frames.load(), 0u);
}

TEST_F(FiFrames, EqualCandidatesGoToTheEarlierDrawOfN) {
  frame({{1, 5}});
  // Both draws of N have distance 1 to the one draw of N-1.
  frame({{1, 4}, {1, 6}});
  EXPECT_EQ(matches(), (std::vector<int>{0, -1}));
  // With a second draw of N-1 further away, the later draw takes that one.
  frame({{1, 0}, {1, 100}});
  frame({{1, 1}, {1, 1}});
  EXPECT_EQ(matches(), (std::vector<int>{0, 1}));
}

TEST_F(FiFrames, NanDistancesSortLast) {
  frame({{1, NAN}, {1, 5}});
  frame({{1, 4}});
  EXPECT_EQ(matches(), (std::vector<int>{1}));
}

TEST_F(FiFrames, TheCandidateWindowFollowsTheCursor) {
  // N-1: draw 0 has key 7, then 60 draws of key 1. N: 60 draws of key 1
  // (moving the cursor to 60), then key 7: draw 0 of N-1 lies 60 behind.
  fi_end_frame(kBottom);
  begin();
  draw(7, 0);
  for (int i = 0; i < 60; ++i) draw(1, float(i));
  end();
  fi_end_frame(kBottom);
  begin();
  for (int i = 0; i < 60; ++i) draw(1, float(i));
  draw(7, 0);
  end();
  EXPECT_EQ(matches()[59], 60);
  EXPECT_EQ(matches()[60], -1);
  // Within 32 behind the cursor it is found.
  fi_end_frame(kBottom);
  begin();
  draw(7, 0);
  for (int i = 0; i < 20; ++i) draw(1, float(i));
  end();
  fi_end_frame(kBottom);
  begin();
  for (int i = 0; i < 20; ++i) draw(1, float(i));
  draw(7, 0);
  end();
  EXPECT_EQ(matches()[20], 0);
}

TEST_F(FiFrames, RecordingStateFollowsTheTransfers) {
  // 400 high with nothing recorded (state 0) ends nothing.
  end();
  EXPECT_EQ(g_fi.last.load(), -1);
  begin();
  draw(1, 1);
  end();
  EXPECT_EQ(g_fi.last.load(), 0);
  // Closed: commands and draws are not recorded, a second 400 does nothing.
  begin();
  draw(2, 2);
  end();
  EXPECT_EQ(g_fi.last.load(), 0);
  EXPECT_EQ(g_fi.before.load(), -1);
  EXPECT_TRUE(recording().draws.empty() || g_fi.recording == 2);
  // 320 high reopens; the three records rotate without sharing.
  for (int k = 0; k < 5; ++k) {
    frame({{1, float(k)}});
    EXPECT_NE(g_fi.last.load(), g_fi.before.load());
    EXPECT_NE(g_fi.slot, g_fi.last.load());
    EXPECT_NE(g_fi.slot, g_fi.before.load());
  }
  EXPECT_EQ(last().draws[0].uniforms[0][0], 4.0f);
  EXPECT_EQ(g_fi.frames[g_fi.before.load()].draws[0].uniforms[0][0], 3.0f);
  // Switching off forgets both frames.
  CaptureStderr();
  fi_enable(0);
  EXPECT_EQ(GetCapturedStderr(), "[settings] frame interpolation off\n");
  EXPECT_EQ(g_fi.last.load(), -1);
  EXPECT_EQ(g_fi.before.load(), -1);
}

TEST_F(FiFrames, WrittenRanges) {
  begin();
  auto ranges = [] {
    std::vector<std::pair<uint32_t, uint32_t>> r;
    for (int i = 0; i < recording().range_count; ++i)
      r.push_back({recording().ranges[i][0], recording().ranges[i][1]});
    return r;
  };
  const GxCommand fill = gx_command(2, {0x1F100000, 0, 0x1F200000, 0, 0, 0, 0x0200});
  fi_record_gx_command(&fill, nullptr, 0);
  fi_record_gx_command(&fill, nullptr, 0);
  EXPECT_EQ(ranges().size(), 1u);
  const GxCommand fill2 = gx_command(2, {0x1F150000, 0, 0x1F250000, 0, 0, 0, 0x0200});
  fi_record_gx_command(&fill2, nullptr, 0);
  const GxCommand copy = gx_command(4, {0x14000000, 0x1F300000, 0x1000, 0, 0, 0});
  fi_record_gx_command(&copy, nullptr, 0);
  const GxCommand to_fcram = gx_command(3, {0x1F000000, 0x14000000, 0, 240 | 400 << 16, 0});
  fi_record_gx_command(&to_fcram, nullptr, 0);
  // A DMA running past VRAM's end is clipped.
  const GxCommand dma = gx_command(0, {0x14000000, 0x1F5FF000, 0x4000});
  fi_record_gx_command(&dma, nullptr, 0);
  // The draw's colour buffer (64x32 at physical 0x18400000) and depth buffer.
  PicaRegisterFile[0x11D] = 0x18400000 / 8;
  PicaRegisterFile[0x11C] = 0x18500000 / 8;
  PicaRegisterFile[0x11E] = 64 | (31 << 12);
  draw(1, 1);
  using R = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(ranges(), (std::vector<R>{{0x1F100000, 0x1F200000},
                                      {0x1F150000, 0x1F250000},
                                      {0x1F300000, 0x1F302000},
                                      {0x1F5FF000, 0x1F600000},
                                      {0x1F400000, 0x1F402000},
                                      {0x1F500000, 0x1F502000}}));
  // Past 64 ranges new ones are dropped.
  for (uint32_t i = 0; i < 80; ++i) {
    const GxCommand c = gx_command(0, {0x14000000, 0x1F000000 + i * 0x100, 0x10});
    fi_record_gx_command(&c, nullptr, 0);
  }
  EXPECT_EQ(recording().range_count, 64);
}

TEST_F(FiFrames, ListWordsAreKeptPerCommand) {
  uint32_t a[4] = {1, 2, 3, 4}, b[2] = {5, 6};
  const GxCommand la = gx_command(1, {0x14000000, 16}), lb = gx_command(1, {0x14001000, 8});
  fi_record_gx_command(&la, a, 16);
  fi_record_gx_command(&lb, b, 8);
  fi_record_gx_command(&lb, nullptr, 8);       // no words given
  fi_record_gx_command(&lb, b, 0x800000 + 8);  // too large a list
  const FiFrame& f = recording();
  ASSERT_EQ(f.commands.size(), 4u);
  EXPECT_EQ(f.commands[1].words_offset, 4u);
  EXPECT_EQ(f.commands[1].words_count, 2u);
  EXPECT_EQ(f.commands[2].words_count, 0u);
  EXPECT_EQ(f.commands[3].words_count, 0u);
  EXPECT_EQ(f.words, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_GT(f.state.len, 0u);  // the PICA state at the frame's first command
}

TEST_F(FiFrames, AFrameThatNeverEndsIsCapped) {
  for (size_t i = 0; i < FI_MAX_COMMANDS; ++i) begin();
  EXPECT_EQ(g_fi.recording, 1);
  begin();
  EXPECT_EQ(g_fi.recording, 2);
  EXPECT_EQ(recording().commands.size(), FI_MAX_COMMANDS);
  fi_end_frame(kBottom);
  begin();
  EXPECT_EQ(recording().commands.size(), 1u);
}

TEST_F(FiFrames, OwnRowsAreThoseThatChanged) {
  frame({{1, 1}});
  fi_end_frame(kBottom);
  begin();
  draw(1, 1, 5);  // c1 differs from the last recorded draw of the frame before
  draw(1, 2, 5);  // c0 differs from the draw before
  end();
  EXPECT_EQ(last().draws[0].own_rows[0], 2u);
  EXPECT_EQ(last().draws[1].own_rows[0], 1u);
  EXPECT_EQ(last().draws[0].own_rows[1] | last().draws[0].own_rows[2], 0u);
}

// Vertex data of n vertices in FCRAM at guest 0x14100000 (physical 0x20100000).
struct Buffers {
  static void loader(int j, uint32_t offset, uint32_t stride, uint32_t components) {
    PicaRegisterFile[0x203 + 3 * j] = offset;
    PicaRegisterFile[0x205 + 3 * j] = components << 28 | stride << 16;
  }
  Buffers(uint32_t count, uint32_t first = 0) {
    memset(PicaRegisterFile + 0x200, 0, 0x30 * 4);
    PicaRegisterFile[0x200] = 0x20100000 / 8;
    PicaRegisterFile[0x228] = count;
    PicaRegisterFile[0x22A] = first;
    for (uint32_t i = 0; i < 0x1000; ++i) guest_ptr(0x14100000)[i] = uint8_t(i * 7);
  }
};

TEST_F(FiFrames, CopyDrawBuffersPacksIndicesAndLoaders) {
  Buffers b(3);
  b.loader(0, 0x100, 12, 3);
  b.loader(1, 0x400, 4, 1);
  b.loader(2, 0x800, 0, 2);  // no stride: reported unchanged
  PicaRegisterFile[0x227] = 1u << 31 | 0x20;
  const uint16_t idx[3] = {0, 4, 2};
  memcpy(guest_ptr(0x14100020), idx, 6);
  uint32_t used = 0, offsets[12], index_offset = 9;
  const uint32_t before = native_page_generation();
  ASSERT_EQ(fi_copy_draw_buffers(1, 0x18C60000, 0x80000, &used, offsets, &index_offset), 1);
  // 6 index bytes -> 16; 5 x 12 = 60 -> 64; 5 x 4 = 20 -> 32.
  EXPECT_EQ(used, 16u + 64 + 32);
  EXPECT_EQ(index_offset, 0u);
  EXPECT_EQ(offsets[0], 16u);
  EXPECT_EQ(offsets[1], 80u);
  EXPECT_EQ(offsets[2], 0x800u);
  EXPECT_EQ(memcmp(guest_ptr(0x1FC60000), idx, 6), 0);
  EXPECT_EQ(memcmp(guest_ptr(0x1FC60000 + 16), guest_ptr(0x14100100), 60), 0);
  EXPECT_EQ(memcmp(guest_ptr(0x1FC60000 + 80), guest_ptr(0x14100400), 20), 0);
  // The copy area's pages are stamped for generation-caching renderers.
  EXPECT_TRUE(native_pages_written_since(0x1FC60000, 0x1FC60070, before));
}

TEST_F(FiFrames, CopyDrawBuffersRefusals) {
  uint32_t used, offsets[12], index_offset;
  auto copy = [&](int indexed, uint32_t room = 0x80000, uint32_t dst = 0x18C60000) {
    return fi_copy_draw_buffers(indexed, dst, room, &used, offsets, &index_offset);
  };
  {
    Buffers b(65537);
    b.loader(0, 0, 4, 1);
    EXPECT_EQ(copy(0), 0) << "too many vertices";
  }
  {
    Buffers b(0);
    EXPECT_EQ(copy(0), 0) << "no vertices";
  }
  {
    Buffers b(4);
    b.loader(0, 0, 4, 1);
    PicaRegisterFile[0x227] = 1u << 31 | (0x07FFFFFC - 0x100000);  // ends past 0x28000000
    EXPECT_EQ(copy(1), 0) << "16-bit indices past FCRAM";
    EXPECT_EQ(copy(0), 1);
  }
  {
    // A first index near 2^32 must not wrap the size into a small one.
    Buffers b(2, 0xFFFFFFFF);
    b.loader(0, 0, 4, 1);
    EXPECT_EQ(copy(0), 0) << "first index wraps";
  }
  {
    Buffers b(0x1000);
    b.loader(0, 0, 0x44, 1);  // 0x44000 bytes > 0x40000
    EXPECT_EQ(copy(0), 0) << "over 0x40000";
  }
  {
    Buffers b(16);
    b.loader(0, 0, 16, 1);
    EXPECT_EQ(copy(0, 255), 0) << "no room";
    EXPECT_EQ(copy(0, 256), 1);
    EXPECT_EQ(copy(0, 256, 0x10000000), 0) << "destination outside both windows";
    PicaRegisterFile[0x200] = 0x18000000 / 8;
    EXPECT_EQ(copy(0), 0) << "vertices in VRAM";
  }
}

TEST_F(FiFrames, DrawsKeepTheirCopiesInTheSlotsArea) {
  Buffers b(4);
  b.loader(0, 0, 8, 2);
  frame({{1, 1}, {1, 2}});
  const FiFrame& f = last();
  const uint32_t area = 0x18C60000 + 0x80000 * uint32_t(g_fi.last.load());
  EXPECT_EQ(f.draws[0].copy_base, area);
  EXPECT_EQ(f.draws[1].copy_base, area + 32);
  EXPECT_EQ(f.copy_used, 64u);
  EXPECT_EQ(g_fi_counters.draws_copied.load(), 2u);
  EXPECT_EQ(g_fi_counters.bytes_copied.load(), 64u);
}

TEST_F(FiFrames, HashesAreFnv1aOverIndicesAndVertices) {
  Buffers b(2);
  b.loader(0, 0x100, 2, 1);
  PicaRegisterFile[0x227] = 0x40;  // 8-bit indices
  guest_ptr(0x14100040)[0] = 1;
  guest_ptr(0x14100040)[1] = 0;
  auto fnv = [](std::initializer_list<uint32_t> v) {
    uint32_t h = 0x811C9DC5u;
    for (uint32_t x : v) h = (h ^ x) * 16777619u;
    return h;
  };
  uint32_t ih;
  const uint32_t vh = fi_hash_draw_buffers(&ih);
  EXPECT_EQ(ih, fnv({1, 0}));
  const uint8_t* v = guest_ptr(0x14100100);
  EXPECT_EQ(vh, fnv({v[0], v[1], v[2], v[3]}));  // stride 2 x (largest 1 + 1)
  // 16-bit indices fold whole values.
  PicaRegisterFile[0x227] = 1u << 31 | 0x40;
  const uint16_t idx[2] = {0x0102, 0};
  memcpy(guest_ptr(0x14100040), idx, 4);
  fi_hash_draw_buffers(&ih);
  EXPECT_EQ(ih, fnv({0x0102, 0}));
  // Index buffer outside both windows: both 0.
  PicaRegisterFile[0x200] = 0x10000000 / 8;
  EXPECT_EQ(fi_hash_draw_buffers(&ih), 0u);
  EXPECT_EQ(ih, 0u);
}

TEST_F(FiFrames, RedirectsMoveOnlyDuringARerun) {
  frame({});
  fi_end_frame(kBottom);
  begin();
  const GxCommand fill = gx_command(2, {0x1F100000, 0, 0x1F200000, 0, 0, 0, 0x0200});
  fi_record_gx_command(&fill, nullptr, 0);
  end();
  const uint32_t colour = 0x18300000 / 8 | 0x30000000;
  EXPECT_EQ(fi_redirect_register(0x11D, colour), colour);
  EXPECT_EQ(fi_redirect_address(0x1F000000), 0x1F000000u);
  fi_rerun_active.store(1);
  struct Case {
    uint32_t reg, value, expected;
  } cases[] = {
      {0x11D, colour, 0x18900000 / 8 | 0x30000000},
      {0x11C, 0x185FFFF8 / 8, 0x18BFFFF8 / 8},
      {0x11D, 0x18600000 / 8, 0x18600000 / 8},  // beyond the 6 MiB of VRAM
      {0x11D, 0x20000000 / 8, 0x20000000 / 8},
      {0x085, 0x18100000 / 8, 0x18700000 / 8},  // a texture the frame drew
      {0x09D, 0x181FFFF8 / 8, 0x187FFFF8 / 8},
      {0x086, 0x18200000 / 8, 0x18200000 / 8},  // outside the written range
      {0x0A0, 0x18100000 / 8, 0x18100000 / 8},  // not an address register
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fi_redirect_register(c.reg, c.value), c.expected)
        << std::hex << c.reg << " " << c.value;
  }
  EXPECT_EQ(fi_redirect_address(0x1F000000), 0x1F600000u);
  EXPECT_EQ(fi_redirect_address(0x1F5FFFFF), 0x1FBFFFFFu);
  EXPECT_EQ(fi_redirect_address(0x1F600000), 0x1F600000u);
  EXPECT_EQ(fi_redirect_written_address(0x1F100000), 0x1F700000u);
  EXPECT_EQ(fi_redirect_written_address(0x1F200000), 0x1F200000u);
  fi_rerun_active.store(0);
}

double g_frame_clock;

TEST_F(FiFrames, SmoothedClockFollowsThePeriod) {
  fi_set_clock_for_tests([] { return g_frame_clock; });
  // The frame's smoothed time.
  auto frame_at = [](double now) {
    g_frame_clock = now;
    frame({{1, 1}});
    return last().smoothed_time;
  };
  EXPECT_EQ(frame_at(100.0), 100.0) << "first frame: now";
  // 0.2 s later: the period is left alone, and so far from the expected
  // time the clock is now.
  EXPECT_EQ(frame_at(100.2), 100.2);
  EXPECT_EQ(g_fi.period, 1.0 / 60);
  // 20 ms: the period moves to 17 ms; 3 ms late (over a tenth of it) takes half.
  EXPECT_NEAR(frame_at(100.22), 100.217 + 0.5 * 0.003, 1e-9);
  EXPECT_NEAR(g_fi.period, 0.017, 1e-12);
  // 17 ms: 1.5 ms late (under a tenth) takes a tenth.
  EXPECT_NEAR(frame_at(100.237), 100.2185 + 0.017 + 0.1 * 0.0015, 1e-9);
  EXPECT_NEAR(g_fi.period, 0.017, 1e-12);
}

}  // namespace

namespace {

// Run in a child with the trace switches set (they are read once).
TEST_F(FiFrames, DISABLED_DrawLogChild) {
  std::vector<std::pair<uint32_t, float>> draws;
  for (int i = 0; i < 300; ++i) draws.push_back({uint32_t(i % 3), float(i)});
  for (int k = 0; k < 3; ++k) {
    fi_end_frame(kBottom);
    begin();
    for (auto [s, x] : draws) draw(s, x + float(k));
    end();
  }
}

TEST(FiTrace, DrawLogLinesStopAtTheLimit) {
  const qmtest::ChildResult r = qmtest::run_own_test(
      "FiFrames.DISABLED_DrawLogChild", {{"ZUM_FI_TRACE", "0.5"}, {"ZUM_FI_DRAWLOG", "0-1000"}});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  size_t lines = 0, matched = 0;
  for (size_t at = 0; (at = r.output.find("fi draw ", at)) != std::string::npos; ++at) ++lines;
  for (size_t at = 0; (at = r.output.find("<- ", at)) != std::string::npos; ++at) ++matched;
  // The first frame has none before it; the second prints 300 lines, the third 100.
  EXPECT_EQ(lines, 400u);
  EXPECT_EQ(matched, 400u);
  EXPECT_NE(r.output.find("fi draw 0 of 300, key 0 0 0 0 0 0: <- 0 (distance 1); own rows c0-0"),
            std::string::npos)
      << r.output.substr(0, 2000);
}


double g_clock_now;

// Run in a child with ZUM_FI_TRACE=20 and ZUM_TEST_FROM_LOAD: lines are due
// from 20 to 21.5 seconds after the last load.
TEST_F(FiFrames, DISABLED_TraceWindowChild) {
  input_calls.now = [] { return g_clock_now; };
  float x = 0;
  auto frame_at = [&](double now, float step) {
    g_clock_now = now;
    x += step;
    frame({{1, x}});
  };
  frame_at(0, 0);
  frame_at(5, 1);  // before any load: no line
  g_clock_now = 100;
  input_mark_state_loaded();
  frame_at(119.9, 2);
  frame_at(120.0, 3);
  frame_at(121.4, 4);
  frame_at(121.5, 5);
}

TEST(FiTrace, LinesFromASetMomentAfterTheLoad) {
  const qmtest::ChildResult r = qmtest::run_own_test(
      "FiFrames.DISABLED_TraceWindowChild",
      {{"ZUM_FI_TRACE", "20"}, {"ZUM_TEST_FROM_LOAD", "1"}, {"ZUM_FI_DRAWLOG", "0"}});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  size_t lines = 0;
  for (size_t at = 0; (at = r.output.find("fi draw ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << r.output;
  EXPECT_NE(r.output.find("<- 0 (distance 3)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("<- 0 (distance 4)"), std::string::npos) << r.output;
}

}  // namespace
