// Pictures between two game frames: the moment, the blend of each draw's
// uniforms, the re-run of the recorded commands and the report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <future>

#include "gpu/gpu_internal.h"
#include "tests/gpu/gx_test_util.h"
#include "tests/gpu/pica_asm.h"
#include "tests/support/child.h"
#include "tools/mkscenes/pica_scene.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

constexpr uint32_t kTop = 400u << 16 | 240, kBottom = 320u << 16 | 240;
double g_now = 100.0;

struct FiPictures : PicaFixture {
  void SetUp() override {
    PicaFixture::SetUp();
    fi_reset_for_tests();
    g_now = 100.0;
    fi_set_clock_for_tests([] { return g_now; });
    CaptureStderr();
    fi_enable(1);
    GetCapturedStderr();
  }
  void TearDown() override {
    fi_reset_for_tests();
    fi_set_clock_for_tests(nullptr);
    gsp_top_frame_count.store(0);
    PicaFixture::TearDown();
  }
  // One frame: each draw sets c0-c2 and the vertex count, then the top transfer.
  struct Draw {
    float rows[3][4];
    uint32_t count = 3;
    uint32_t texture = 0;
  };
  static void frame(const std::vector<Draw>& draws) {
    fi_end_frame(kBottom);
    const GxCommand list = gx_command(1, {0x14000000, 0x10});
    fi_record_gx_command(&list, nullptr, 0);
    for (const Draw& d : draws) {
      memcpy(PicaFloatUniforms, d.rows, sizeof d.rows);
      PicaRegisterFile[0x228] = d.count;
      PicaRegisterFile[0x085] = d.texture;
      fi_on_draw(0);
    }
    g_now += 1.0 / 30;
    gsp_top_frame_count.fetch_add(1);
    fi_end_frame(kTop);
  }
  // Runs draw d of the picture at moment t: the uniforms it draws with.
  static std::vector<float> rerun(const Draw& d) {
    memcpy(PicaFloatUniforms, d.rows, sizeof d.rows);
    PicaRegisterFile[0x228] = d.count;
    PicaRegisterFile[0x085] = d.texture;
    fi_on_draw(0);
    std::vector<float> seen(&PicaFloatUniforms[0][0], &PicaFloatUniforms[3][0]);
    fi_after_draw();
    EXPECT_EQ(memcmp(PicaFloatUniforms, d.rows, sizeof d.rows), 0) << "restored after the draw";
    return seen;
  }
};

struct Row {
  float prev[4], cur[4], d[4];
  bool has_d, depth;
  float expected[4];
  bool left;
};

TEST(FiBlend, RowCases) {
  const float inf = INFINITY;
  const Row cases[] = {
      // Small change relative to the size: blended at t = 0.25.
      {{10, 0, 0, 1}, {11, 0, 0, 1}, {}, false, false, {10.25f, 0, 0, 1}, false},
      // Change 1 over size 1: a jump, left at N with the depth test off.
      {{0, 0, 0, 1}, {1, 0, 0, 1}, {}, false, false, {1, 0, 0, 1}, true},
      {{0, 0, 0, 1}, {5, 0, 0, 1}, {}, false, false, {5, 0, 0, 1}, true},
      // The same change after an earlier motion of 4.5 follows it.
      {{0, 0, 0, 1}, {5, 0, 0, 1}, {4.5f, 0, 0, 0}, true, false, {1.25f, 0, 0, 1}, false},
      // Infinity leaves the run whatever the depth test.
      {{0, 0, 0, 1}, {inf, 0, 0, 1}, {}, false, true, {inf, 0, 0, 1}, true},
      {{0, 0, 0, 1}, {inf, 0, 0, 1}, {inf, 0, 0, 0}, true, false, {inf, 0, 0, 1}, true},
      // NaN components count as no change.
      {{NAN, 0, 0, 1}, {NAN, 0, 0, 1}, {}, false, false, {NAN, 0, 0, 1}, false},
  };
  for (const Row& c : cases) {
    float cur[96][4] = {}, prev[96][4] = {}, d[96][4] = {};
    memcpy(cur[7], c.cur, 16);
    memcpy(prev[7], c.prev, 16);
    memcpy(d[7], c.d, 16);
    int blended;
    const int left = fi_blend_rows(cur, prev, c.has_d ? d : nullptr, 0.25, c.depth, &blended);
    EXPECT_EQ(left, c.left) << c.prev[0] << " -> " << c.cur[0];
    for (int k = 0; k < 4; ++k) {
      if (std::isnan(c.expected[k])) {
        EXPECT_TRUE(std::isnan(cur[7][k]));
      } else {
        EXPECT_EQ(cur[7][k], c.expected[k]) << c.prev[0] << " -> " << c.cur[0] << " [" << k << "]";
      }
    }
  }
}

TEST(FiBlend, DepthTestDecidesByHalfTheRun) {
  // Rows 4-6 change; row 5 (and then 6) jumps.
  for (int jumping : {1, 2}) {
    float cur[96][4] = {}, prev[96][4] = {};
    for (int r = 4; r < 7; ++r) {
      prev[r][0] = 100;
      cur[r][0] = 101;
    }
    prev[5][0] = 0, cur[5][0] = 1;
    if (jumping == 2) prev[6][0] = 0, cur[6][0] = 1;
    int blended;
    const int left = fi_blend_rows(cur, prev, nullptr, 0.5, 1, &blended);
    EXPECT_EQ(left, jumping == 2);
    EXPECT_EQ(blended, jumping == 1);
    // A blended run moves every row, the jumping one too.
    EXPECT_EQ(cur[5][0], jumping == 1 ? 0.5f : 1.0f);
    EXPECT_EQ(cur[4][0], jumping == 1 ? 100.5f : 101.0f);
  }
}

TEST_F(FiPictures, MatchedDrawsBlendAndTheRestKeepN) {
  Draw a{{{10, 0, 0, 1}}}, b{{{50, 0, 0, 1}}};
  frame({a, b});
  a.rows[0][0] = 11, b.rows[0][0] = 52;
  Draw extra{{{7, 7, 7, 7}}};
  extra.count = 4;
  frame({a, b, extra});
  FiPicture p{};
  ASSERT_EQ(fi_begin_picture(&p, 0.25), 1);
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(rerun(a)[0], 10.25f);
  EXPECT_EQ(rerun(b)[0], 50.5f);
  EXPECT_EQ(rerun(extra)[0], 7.0f);  // unmatched
  EXPECT_EQ(rerun(a)[0], 11.0f);     // past N's draws
  fi_end_picture();
  EXPECT_EQ(g_fi_counters.handled.load(), 2u);
  EXPECT_EQ(g_fi_counters.blended.load(), 2u);
}

TEST_F(FiPictures, BatchesOfObjectsKeepN) {
  for (uint32_t count : {12u, 18u}) {
    fi_reset_for_tests();
    fi_set_clock_for_tests([] { return g_now; });
    CaptureStderr();
    fi_enable(1);
    GetCapturedStderr();
    Draw d{{{1, 1, 1, 1}, {20, 30, 40, 0}}};
    d.count = count;
    frame({d});
    d.rows[0][0] = 2;
    d.rows[1][0] = 21;  // the object's place: an own row with w 0
    frame({d});
    FiPicture p{};
    ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
    EXPECT_EQ(rerun(d)[0], count == 12 ? 2.0f : 1.5f) << count << " vertices";
    fi_end_picture();
    EXPECT_EQ(g_fi_counters.batches.load(), count == 12 ? 1u : 0u);
  }
}

TEST_F(FiPictures, WithoutTheFrameBeforeThePictureIsFrameN) {
  FiPicture p{};
  EXPECT_EQ(fi_begin_picture(&p, 0.5), 0) << "no frame yet";
  Draw d{{{3, 0, 0, 1}}};
  frame({d});
  ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
  EXPECT_EQ(rerun(d)[0], 3.0f);
  fi_end_picture();
  EXPECT_EQ(g_fi_counters.moments.load(), 1.0);
}

TEST_F(FiPictures, MomentAndTheShownPicture) {
  EXPECT_EQ(fi_picture_moment(), -1) << "no frame";
  Draw d{{{3, 0, 0, 1}}};
  frame({d});
  frame({d});
  // Half a period after the frame's (smoothed) end.
  const double period = g_fi.published_period.load();
  g_now = g_fi.last_smoothed_time.load() + period / 2;
  EXPECT_NEAR(fi_picture_moment(), 0.5, 1e-9);
  g_now += 10;
  EXPECT_EQ(fi_picture_moment(), 1.0);
  gsp_top_frame_count.fetch_add(1);
  EXPECT_EQ(fi_picture_moment(), 1.0) << "one swap later still the same frame";
  gsp_top_frame_count.fetch_add(1);
  EXPECT_EQ(fi_picture_moment(), -1) << "two swaps later the frame is stale";
  gsp_top_frame_count.fetch_sub(2);

  EXPECT_EQ(fi_picture_current(), 0) << "no picture made yet";
  FiPicture p{};
  ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
  fi_end_picture();
  EXPECT_EQ(fi_picture_current(), 1);
  g_now += 0.2;
  EXPECT_EQ(fi_picture_current(), 1);
  g_now += 0.1;
  EXPECT_EQ(fi_picture_current(), 0) << "0.3 s after the picture";
}

TEST_F(FiPictures, TheMainThreadNeverWaitsForAPictureInProgress) {
  frame({Draw{{{3, 0, 0, 1}}}});
  FiPicture p{};
  ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);  // holds the lock, as the GX thread does
  auto main_thread = std::async(std::launch::async, [] {
    fi_picture_moment();
    fi_picture_current();
    fi_frame_had_menu_over();
    fi_frame_had_hud_replay();
    CaptureStderr();
    fi_print_perf(1, 0, 0, 0);
    GetCapturedStderr();
  });
  EXPECT_EQ(main_thread.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  fi_end_picture();
  main_thread.wait();
}

TEST_F(FiPictures, TheRerunDrawsIntoTheShadowAndThePicture) {
  RendererRecorder renderer;
  // N: a fill of its colour buffer, then the top-screen transfer from it.
  fi_end_frame(kBottom);
  const GxCommand fill = gx_command(2, {0x1F000000, 0x11223344, 0x1F000100, 0, 0, 0, 0x0200});
  const GxCommand transfer =
      gx_command(3, {0x1F000000, 0x1F300000, 240 | 400 << 16, 240 | 400 << 16, 0x1000});
  fi_record_gx_command(&fill, nullptr, 0);
  fi_record_gx_command(&transfer, nullptr, 0);
  gsp_top_frame_count.fetch_add(1);
  fi_end_frame(kTop);
  memset(guest_ptr(0x1F000000), 0, 0x100);
  FiPicture p{};
  ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
  fi_run_picture(&p);
  fi_end_picture();
  EXPECT_EQ(fi_rerun_active.load(), 0);
  // The game's buffer is untouched; the shadow got the fill.
  EXPECT_EQ(gt_word(0x1F000000), 0u);
  EXPECT_EQ(gt_word(0x1F600000), 0x11223344u);
  bool seen = false;
  for (const std::string& call : renderer.calls) {
    if (call.rfind("display_transfer", 0) == 0) {
      EXPECT_EQ(call, "display_transfer 1f600000 1fc00000 019000f0 019000f0 00001000");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// A list runs again exactly as far as it was recorded, whatever its size
// word says: one at the end of a region ran only to that end in the game's
// frame, as did one in the last bytes of guest memory, and one outside every
// region not at all.
TEST_F(FiPictures, AListRunsAgainAsFarAsItWasRecorded) {
  struct Case {
    const char* name;
    uint32_t address, size;
    uint64_t words;
  } cases[] = {
      {"at the end of the linear heap", 0x1BFFFF00, 0xFFFFFFF8, 0x40},
      {"at the top of guest memory", 0x1FFFFF00, 0xFFFFFFF8, 0x40},
      {"at the top of the guest space", 0xFFFFFF00, 0xFFFFFFF8, 0},
      {"of an odd size", 0x14000000, 0x13, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fi_end_frame(kBottom);
    g_pica_run.words.store(0);
    run_gx(gx_command(1, {c.address, c.size}));
    EXPECT_EQ(g_pica_run.words.load(), c.words) << "in the game's frame";
    gsp_top_frame_count.fetch_add(1);
    fi_end_frame(kTop);
    FiPicture p{};
    ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
    g_pica_run.words.store(0);
    fi_run_picture(&p);
    fi_end_picture();
    EXPECT_EQ(g_pica_run.words.load(), c.words) << "in the picture";
  }
}

// The picture's transfer writes only its own area, below the copy areas
// that hold the recorded vertices, whatever the flags and sizes: a raw copy
// goes by the input's size, a tiled output by whole 8-row stripes.
TEST_F(FiPictures, TheLastTransferWritesOnlyThePicturesArea) {
  constexpr uint32_t kInput = 0x1F000000, kShadowInput = kInput + 0x600000;
  constexpr uint32_t kPicture = 0x1FC00000, kPictureEnd = 0x1FC60000;
  // Watched: the top of the shadow below the picture, and everything above
  // it up to the end of the kernel's pages (copy areas, DSP memory, shared page).
  constexpr uint32_t kWatchLow = 0x1FB00000, kWatchHigh = 0x20000000;
  constexpr uint8_t kUntouched = 0xA5;
  struct Case {
    const char* name;
    uint32_t width, height, flags;
  } cases[] = {
      {"linear RGB8 output of 256 x 512", 256, 512, 0x1000},
      {"raw RGBA8 of 512 x 512", 512, 512, 0x8},
      {"raw RGBA8 of 1024 x 1024, past the copy areas", 1024, 1024, 0x8},
      {"raw RGB565 to RGBA8 of 1024 x 1024", 1024, 1024, 0x0208},
      {"linear to tiled of 400 x 480", 400, 480, 0x2},
      {"tiled to tiled of 240 x 1000", 240, 1000, 0x20},
      {"halved, tiled, of 1000 x 1000", 1000, 1000, 0x02000020},
  };
  for (uint32_t i = 0; i < 0x400000; i += 4) gt_put_word(kShadowInput + i, i * 2654435761u | 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererRecorder renderer;
    fi_end_frame(kBottom);
    const uint32_t size = c.width | c.height << 16;
    const GxCommand transfer = gx_command(3, {kInput, 0x1F300000, size, size, c.flags});
    fi_record_gx_command(&transfer, nullptr, 0);
    gsp_top_frame_count.fetch_add(1);
    fi_end_frame(kTop);
    memset(guest_ptr(kWatchLow), kUntouched, kWatchHigh - kWatchLow);
    FiPicture p{};
    ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
    fi_run_picture(&p);
    fi_end_picture();
    EXPECT_NE(gt_word(kPicture), 0xA5A5A5A5u) << "the picture was written";
    uint32_t first_written = 0;
    for (uint32_t a = kWatchLow; a < kWatchHigh && !first_written; ++a) {
      if ((a < kPicture || a >= kPictureEnd) && guest_ptr(a)[0] != kUntouched) first_written = a;
    }
    EXPECT_EQ(first_written, 0u) << std::hex << "written outside the picture at " << first_written;
  }
}

// The cut itself, as the renderer is asked for the transfer: the picture's
// memory region would hide a cut too short or missing in guest memory, but
// a renderer carrying the transfer out on the GPU goes by the sizes alone.
TEST_F(FiPictures, TheLastTransferIsCutToThePicturesArea) {
  struct Case {
    const char* name;
    uint32_t in_size, out_size, flags;
    uint32_t cut_in, cut_out;
  } cases[] = {
      {"the top screen fits", 240 | 400 << 16, 240 | 400 << 16, 0x1000, 240 | 400 << 16,
       240 | 400 << 16},
      // 256 x 4 bytes a row: 384 rows fill the 0x60000 bytes.
      {"linear RGB8 output of 256 x 512", 256 | 512 << 16, 256 | 512 << 16, 0x1000, 256 | 512 << 16,
       256 | 384 << 16},
      // A raw copy goes by its input: 192 rows of 512 x 4 bytes, or of 1024 x 2.
      {"raw RGBA8 of 512 x 512", 512 | 512 << 16, 512 | 512 << 16, 0x8, 512 | 192 << 16,
       512 | 512 << 16},
      {"raw RGB565 of 1024 x 1024", 1024 | 1024 << 16, 1024 | 1024 << 16, 0x0208, 1024 | 192 << 16,
       1024 | 1024 << 16},
      {"raw RGBA8 of 64 x 64 naming a larger output", 64 | 64 << 16, 1024 | 1024 << 16, 0x8,
       64 | 64 << 16, 1024 | 1024 << 16},
      // Tiled outputs in whole 8-row stripes: 245 rows fit, 240 are written.
      {"linear to tiled of 400 x 480", 400 | 480 << 16, 400 | 480 << 16, 0x2, 400 | 480 << 16,
       400 | 240 << 16},
      {"tiled to tiled of 240 x 1000", 240 | 1000 << 16, 240 | 1000 << 16, 0x20, 240 | 1000 << 16,
       240 | 408 << 16},
      // Halved both ways, stripes of the halved rows: 98 rows fit, 96 are kept.
      {"halved, tiled, of 1000 x 1000", 1000 | 1000 << 16, 1000 | 1000 << 16, 0x02000020,
       1000 | 1000 << 16, 1000 | 96 << 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RendererRecorder renderer;
    fi_end_frame(kBottom);
    const GxCommand transfer =
        gx_command(3, {0x1F000000, 0x1F300000, c.in_size, c.out_size, c.flags});
    fi_record_gx_command(&transfer, nullptr, 0);
    gsp_top_frame_count.fetch_add(1);
    fi_end_frame(kTop);
    FiPicture p{};
    ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
    fi_run_picture(&p);
    fi_end_picture();
    char want[96];
    snprintf(want, sizeof want, "display_transfer 1f600000 1fc00000 %08x %08x %08x", c.cut_in,
             c.cut_out, c.flags);
    const auto asked = std::find_if(
        renderer.calls.begin(), renderer.calls.end(),
        [](const std::string& call) { return call.rfind("display_transfer", 0) == 0; });
    ASSERT_NE(asked, renderer.calls.end());
    EXPECT_EQ(*asked, want);
  }
}

TEST_F(FiPictures, Report) {
  Draw a{{{10, 0, 0, 1}}};
  frame({a});
  a.rows[0][0] = 11;
  frame({a});
  FiPicture p{};
  ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
  rerun(a);
  fi_end_picture();
  CaptureStderr();
  fi_print_perf(3, 1, 1, 0);
  fi_print_perf(2, 0, 0, 0);
  const std::string out = GetCapturedStderr();
  EXPECT_NE(out.find("[perf] frame interpolation: 1 pictures (3 asked, 1 not in time: 1 begun by "
                     "half the tick, 0 behind the picture before), 100.0% of their matched draws "
                     "blended (0 jumps, 0 batches of objects as in N), 0.00 ms each on the GX "
                     "thread, moments 0.50 on average; 0 of the game's 1 frames drew the one "
                     "before again\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[perf] frame interpolation: no pictures (2 asked)\n"), std::string::npos);
}

}  // namespace

// End to end on the software rasteriser: a triangle placed by uniform c0 is
// drawn in two game frames; the picture halfway between them must equal the
// frame drawn with c0 halfway, and the screens switch to it for 0.25 s.
namespace {

constexpr uint32_t kColour = 0x1F000000, kVerts = 0x14100000, kOutput = 0x14800000;
constexpr uint32_t kSide = 64, kBytes = kSide * kSide * 4;

struct FiEndToEnd : FiPictures {
  void SetUp() override {
    FiPictures::SetUp();
    using namespace pica_asm;
    uint32_t* r = PicaRegisterFile;
    r[0x11D] = (kColour - 0x07000000) / 8;
    r[0x11C] = 0x18200000 / 8;
    r[0x117] = 0;
    r[0x116] = 3;
    r[0x11E] = kSide | (kSide - 1) << 12;
    r[0x041] = pica_scene_f24(kSide / 2.0f);
    r[0x043] = pica_scene_f24(kSide / 2.0f);
    r[0x04D] = pica_scene_f24(-1);
    r[0x06D] = 1;
    r[0x113] = 0xF;
    r[0x102] = 3;
    r[0x107] = 0xF00;
    static constexpr uint32_t kStage[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    for (int i = 0; i < 6; ++i) r[kStage[i]] = i == 0 ? 0 : (0x00F | 0x00F << 16);
    const float verts[3][8] = {{-0.5f, -0.5f, -0.5f, 1, 1, 0, 0, 1},
                               {0.5f, -0.5f, -0.5f, 1, 1, 0, 0, 1},
                               {0.0f, 0.5f, -0.5f, 1, 1, 0, 0, 1}};
    memcpy(guest_ptr(kVerts), verts, sizeof verts);
    r[0x200] = (kVerts + 0x0C000000) / 8;
    r[0x201] = 0xFF;
    r[0x202] = 1u << 28;
    r[0x203] = 0;
    r[0x204] = 0x10;
    r[0x205] = 32u << 16 | 2u << 28;
    Program p;
    p.op(ADD, o(0), "xyzw", {c(0)}, {v(0)});
    p.op(MOV, o(1), "xyzw", {v(1)});
    p.end();
    p.load();
    r[0x2BB] = 0x76543210;
    r[0x2BC] = 0xFEDCBA98;
    map_outputs({0x03020100, 0x0B0A0908}, 3);
  }
  // One game frame: clear, the list that draws, the top-screen transfer.
  static void game_frame(float x) {
    fi_end_frame(kBottom);
    pica_asm::set_uniform(0, x, 0, 0, 0);
    PicaListBuilder list;
    list.write(0x227, 0);
    list.write(0x228, 3);
    list.write(0x22A, 0);
    list.write(0x25E, 0, 0x2);
    list.write(0x22E, 1);
    const std::vector<uint32_t>& w = list.words();
    auto* words = static_cast<uint32_t*>(malloc(w.size() * 4));
    memcpy(words, w.data(), w.size() * 4);
    run_gx(gx_command(2, {kColour, 0x202020FF, kColour + kBytes, 0, 0, 0, 0x0200}));
    run_gx(gx_command(1, {0x14000000, uint32_t(w.size() * 4)}), words);
    gsp_top_frame_count.fetch_add(1);
    g_now += 1.0 / 30;
    run_gx(gx_command(3, {kColour, kOutput, kSide | kSide << 16, kSide | 400u << 16, 0}));
  }
  static std::vector<uint8_t> picture(uint32_t at) { return guest_bytes(at, kBytes); }
};

TEST_F(FiEndToEnd, HalfwayPictureEqualsTheFrameDrawnHalfway) {
  game_frame(-0.25f);
  const std::vector<uint8_t> before = picture(kOutput);
  game_frame(0.25f);
  const std::vector<uint8_t> frame_n = picture(kOutput), game_buffer = picture(kColour);
  ASSERT_NE(before, frame_n) << "the triangle moved";

  ScreenFramebufferRecord top{};
  g_gsp.records[0] = {0x14100000, 960, 1, 1, 0};
  gsp_get_screens(&top, nullptr);
  EXPECT_EQ(top.left, 0x14100000u) << "no picture yet: the game's own frame";

  FiPicture p{};
  ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
  fi_run_picture(&p);
  fi_end_picture();
  const std::vector<uint8_t> halfway = picture(0x1FC00000);
  EXPECT_EQ(picture(kColour), game_buffer) << "the game's colour buffer is untouched";
  EXPECT_EQ(picture(kOutput), frame_n) << "the game's framebuffer is untouched";

  gsp_get_screens(&top, nullptr);
  EXPECT_EQ(top.left, 0x1FC00000u);
  g_now += 0.3;
  gsp_get_screens(&top, nullptr);
  EXPECT_EQ(top.left, 0x14100000u) << "0.3 s later the game's own frame again";

  // The reference: the same frame drawn with c0 halfway.
  CaptureStderr();
  fi_enable(0);
  GetCapturedStderr();
  game_frame(0.0f);
  const std::vector<uint8_t> reference = picture(kOutput);
  EXPECT_NE(reference, frame_n);
  EXPECT_TRUE(halfway == reference) << "the picture at t = 0.5 is the halfway frame";
}

}  // namespace

// The picture side's switches are read once per process: these tests run a
// child of this program with them set.
namespace {

TEST_F(FiPictures, DISABLED_HeldDrawsChild) {
  // Every draw's c0.x moves by 2: blended at t = 0.5 it moves by 1.
  const uint32_t textures[7] = {0, 0, 0, 0xABC, 0, 0x1F0000, 0};
  std::vector<Draw> draws(7);
  for (int i = 0; i < 7; ++i) {
    draws[i] = Draw{{{100.0f + 10 * i, 0, 0, 1}}};
    draws[i].texture = textures[i];
  }
  // Would be a batch of objects (12 vertices, a place row of its own).
  draws[6] = Draw{{{100, 1, 1, 1}, {20, 30, 40, 0}}};
  draws[6].count = 12;
  frame(draws);
  for (Draw& d : draws) d.rows[0][0] += 2;
  draws[6].rows[1][0] = 21;
  frame(draws);
  FiPicture p{};
  ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
  // 1 and 2 held by number, 3 and 5 by texture.
  const float want[7] = {101, 112, 122, 132, 141, 152, 101};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rerun(draws[i])[0], want[i]) << "draw " << i;
  fi_end_picture();
  EXPECT_EQ(g_fi_counters.handled.load(), 3u) << "held draws are not counted";
  EXPECT_EQ(g_fi_counters.batches.load(), 0u);
}

TEST(FiSwitches, HeldDrawsKeepTheFramesValues) {
  const qmtest::ChildResult r = qmtest::run_own_test(
      "FiPictures.DISABLED_HeldDrawsChild",
      {{"ZUM_FI_HOLD", "1-2"}, {"ZUM_FI_HOLD_TEX", "1f0000,abc"}, {"ZUM_FI_BATCHES", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Four indexed draws of a frame: 0 from FCRAM (its buffers copied), 1 and 2
// from VRAM (not copied), 3 a batch of objects. Vertices at the base, 8-bit
// indices 0x100 + 0x40 k past it.
constexpr uint32_t kTraceBase[4] = {0x14100000, 0x1F100000, 0x1F200000, 0x14200000};
uint32_t trace_indices(int k) { return kTraceBase[k] + 0x100 + 0x40 * uint32_t(k); }

void trace_draw(int k, int frame) {
  uint32_t* r = PicaRegisterFile;
  memset(r + 0x200, 0, 0x30 * 4);
  const uint32_t base = kTraceBase[k];
  r[0x200] = (base >= 0x1F000000 ? base - 0x07000000 : base + 0x0C000000) / 8;
  r[0x227] = trace_indices(k) - base;
  r[0x228] = k == 3 ? 12 : 3;
  r[0x205] = 1u << 28 | 4u << 16;
  r[0x2BA] = r[0x085] = r[0x11D] = r[0x11C] = r[0x107] = 0;
  memset(PicaFloatUniforms, 0, sizeof(float) * 96 * 4);
  float(*u)[4] = PicaFloatUniforms;
  if (k == 0) {
    // c0 jumps from 0 to 1; the frame before's c3 holds the new value.
    u[0][0] = float(frame), u[0][3] = 1;
    u[3][0] = 1, u[3][3] = 1;
  } else if (k == 3) {
    u[0][0] = 100.0f + 2 * float(frame), u[0][1] = u[0][2] = u[0][3] = 1;
    u[1][0] = 20.0f + float(frame), u[1][1] = 30, u[1][2] = 40;
  } else {
    u[0][0] = 5.0f + float(k), u[0][3] = 1;
  }
}

TEST_F(FiPictures, DISABLED_TraceLinesChild) {
  for (int k = 0; k < 4; ++k) {
    for (uint32_t i = 0; i < 64; ++i) guest_ptr(kTraceBase[k])[i] = uint8_t(i + 1);
    for (int i = 0; i < 12; ++i) guest_ptr(trace_indices(k))[i] = uint8_t(i % (k == 3 ? 12 : 3));
  }
  for (int f = 0; f < 2; ++f) {
    fi_end_frame(kBottom);
    const GxCommand list = gx_command(1, {0x14000000, 0x10});
    fi_record_gx_command(&list, nullptr, 0);
    for (int k = 0; k < 4; ++k) {
      trace_draw(k, f);
      fi_on_draw(1);
    }
    g_now += 1.0 / 30;
    gsp_top_frame_count.fetch_add(1);
    fi_end_frame(kTop);
  }
  // The game changes its buffers after the frame: draw 0 runs again from
  // its copy, 1 sees new vertices, 2 new indices (the largest unchanged).
  guest_ptr(kTraceBase[0])[0] ^= 0xFF;
  guest_ptr(trace_indices(0))[0] = 2;
  guest_ptr(kTraceBase[1])[0] ^= 0xFF;
  guest_ptr(trace_indices(2))[0] = 1;
  guest_ptr(trace_indices(2))[1] = 0;
  // 167 pictures of three checked draws: the 500th check prints the sums.
  for (int picture = 0; picture < 167; ++picture) {
    FiPicture p{};
    ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
    for (int k = 0; k < 4; ++k) {
      trace_draw(k, 1);
      fi_on_draw(1);
      fi_after_draw();
    }
    fi_end_picture();
  }
}

TEST(FiSwitches, TraceLines) {
  const qmtest::ChildResult r =
      qmtest::run_own_test("FiPictures.DISABLED_TraceLinesChild", {{"ZUM_FI_TRACE", "0.5"},
                                                                   {"ZUM_FI_VBCHECK", "0-2"},
                                                                   {"ZUM_FI_RUNLOG", "1"},
                                                                   {"ZUM_FI_BATCHLOG", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = 0; (at = r.output.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::string head = r.output.substr(0, 3000);
  EXPECT_EQ(count("fi buffers: draw 0 "), 0u) << head;
  EXPECT_EQ(count("fi buffers: draw 1 (key 0 0 140 3) run again with its vertices changed since "
                  "its frame was recorded\n"),
            167u)
      << head;
  EXPECT_EQ(count("fi buffers: draw 2 (key 0 0 180 3) run again with its indices changed since "
                  "its frame was recorded\n"),
            167u)
      << head;
  EXPECT_EQ(count("fi buffers: 167 draws run again with their buffers as recorded, 333 changed\n"),
            1u)
      << head;
  EXPECT_EQ(count("fi run: draw 0 c0-0: 1 changed, 1 jump, depth 0, kept 1: c0 (0 0 0 1)->(1 0 0 "
                  "1) | in place 1, best elsewhere +3: 0\n"),
            167u)
      << head;
  EXPECT_EQ(count("fi batch: draw 3 (1 places), key 0 0 1c0 c 0 0: c1 (21 30 40)\n"), 167u) << head;
  EXPECT_EQ(count("fi: picture at 0.500: 4 of 4 draws run again, 0 blended, 2 with a jump\n"), 167u)
      << head;
}

}  // namespace
