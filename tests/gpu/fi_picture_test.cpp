// Pictures between two game frames: the moment, the blend of each draw's
// uniforms, the re-run of the recorded commands and the report.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>

#include "gpu/gpu_internal.h"
#include "tests/gpu/gx_test_util.h"
#include "tests/gpu/pica_asm.h"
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
  };
  static void frame(const std::vector<Draw>& draws) {
    fi_end_frame(kBottom);
    const GxCommand list = gx_command(1, {0x14000000, 0x10});
    fi_record_gx_command(&list, nullptr, 0);
    for (const Draw& d : draws) {
      memcpy(PicaFloatUniforms, d.rows, sizeof d.rows);
      PicaRegisterFile[0x228] = d.count;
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

TEST_F(FiPictures, ALargeLastTransferStopsBeforeTheCopyAreas) {
  RendererRecorder renderer;
  fi_end_frame(kBottom);
  // 256 x 512 RGBA8 would be 0x80000 bytes: only 0x60000 fit before the copy areas.
  const GxCommand transfer =
      gx_command(3, {0x1F000000, 0x1F300000, 256 | 512 << 16, 256 | 512 << 16, 0x1000});
  fi_record_gx_command(&transfer, nullptr, 0);
  gsp_top_frame_count.fetch_add(1);
  fi_end_frame(400u << 16 | 240);
  memset(guest_ptr(0x1FC60000), 0xAB, 16);
  FiPicture p{};
  ASSERT_EQ(fi_begin_picture(&p, 0.5), 1);
  fi_run_picture(&p);
  fi_end_picture();
  EXPECT_EQ(gt_word(0x1FC60000), 0xABABABABu);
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
