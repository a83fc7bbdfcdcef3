// The draw entry: distinct vertices and the index list, primitive assembly,
// the choice of GPU-shaded, CPU-shaded and software paths, dropped draws,
// the debug skips; and the bookkeeping around draws: the texture-0 hash, the
// touch-frame log and signature, the order log, the stereo eyes and the
// logic-op note.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "render/render.h"
#include "tests/gpu/pica_draw_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct PicaDraw : PicaFixture {
  void SetUp() override {
    PicaFixture::SetUp();
    set_up_pass_through(64);
  }
};

// The clock that spaces the lines about cut draws.
double g_clock = 0;
double test_clock() { return g_clock; }

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(PicaDraw, IndexedDrawShadesEachDistinctVertexOnce) {
  DrawCallRecorder rec;
  rec.enabled = 1;  // a hardware renderer that takes CPU-shaded vertices
  struct Case {
    const char* name;
    std::vector<uint32_t> indices;
    bool wide;
    std::vector<uint32_t> distinct;
  } cases[] = {
      {"8-bit", {0, 1, 2, 2, 1, 3}, false, {0, 1, 2, 3}},
      {"16-bit", {40, 5, 40, 33, 5}, true, {40, 5, 33}},
      {"8-bit reads one byte each", {0x101, 2}, false, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.vk.clear();
    draw_indexed(c.indices, c.wide);
    ASSERT_EQ(rec.vk.size(), 1u);
    const auto& d = rec.vk[0];
    EXPECT_TRUE(d.shaded);
    EXPECT_EQ(d.numbers, c.distinct);
    EXPECT_EQ(d.slots, c.distinct);
    std::vector<uint32_t> want_indices;
    for (uint32_t i : c.indices) want_indices.push_back(c.wide ? i : i & 0xFF);
    EXPECT_EQ(d.indices, want_indices);
    for (size_t k = 0; k < d.vertices.size(); ++k) {
      EXPECT_EQ(d.vertices[k].pos[0], float(c.distinct[k]));
      EXPECT_EQ(d.vertices[k].pos[1], float(2 * c.distinct[k]));
    }
  }
}

TEST_F(PicaDraw, PlainDrawsStartAtTheFirstVertex) {
  DrawCallRecorder rec;
  rec.enabled = 1;
  draw(3, 0, 10);
  ASSERT_EQ(rec.vk.size(), 1u);
  EXPECT_EQ(rec.vk[0].numbers, (std::vector<uint32_t>{10, 11, 12}));
  EXPECT_EQ(rec.vk[0].slots, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(rec.vk[0].indices, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(rec.vk[0].vertices[0].pos[0], 10.0f);
}

TEST_F(PicaDraw, TrianglesOfEachTopology) {
  DrawCallRecorder rec;
  using T = std::array<float, 3>;
  struct Case {
    const char* name;
    int topology;
    uint32_t count;
    std::vector<T> want;
  } cases[] = {
      {"list", 0, 7, {{0, 1, 2}, {3, 4, 5}}},
      {"strip keeps its winding", 1, 5, {{0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
      {"fan", 2, 5, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
      {"topology 3 as a list", 3, 6, {{0, 1, 2}, {3, 4, 5}}},
      {"fewer than three vertices", 1, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.triangles.clear();
    rec.rasterize.clear();
    draw(c.count, c.topology);
    EXPECT_EQ(rec.triangles, c.want);
    // Queued triangles are rasterised by every worker, the caller first.
    if (c.want.empty()) {
      EXPECT_TRUE(rec.rasterize.empty());
    } else {
      ASSERT_FALSE(rec.rasterize.empty());
      EXPECT_EQ(int(rec.rasterize.size()), pica_pool_workers());
    }
  }
  // Through the index list: a strip of indices.
  rec.triangles.clear();
  draw_indexed({9, 8, 7, 6}, false, 1);
  EXPECT_EQ(rec.triangles, (std::vector<T>{{9, 8, 7}, {7, 8, 6}}));
}

TEST_F(PicaDraw, SoftwareDrawsGetTheirTarget) {
  DrawCallRecorder rec;
  PicaRegisterFile[0x116] = 3;
  PicaRegisterFile[0x117] = 6u << 16;  // 5-7 are taken as 0
  PicaRegisterFile[0x040] = 2;
  pica_sw_queue.count.store(9);
  draw(3);
  EXPECT_EQ(pica_sw_target.color, 0x1F000000u);
  EXPECT_EQ(pica_sw_target.depth, 0x1F100000u);
  EXPECT_EQ(pica_sw_target.depth_format, 3u);
  EXPECT_EQ(pica_sw_target.color_format, 0u);
  EXPECT_EQ(pica_sw_target.cull, 2u);
  EXPECT_EQ(pica_sw_target.width, 240u);
  EXPECT_EQ(pica_sw_target.height, 400u);
  // The queue was emptied before set-up: one triangle in it now.
  EXPECT_EQ(pica_sw_queue.count.load(), 1u);
  PicaRegisterFile[0x117] = 2u << 16;
  PicaRegisterFile[0x11C] = 0;  // depth outside memory
  draw(3);
  EXPECT_EQ(pica_sw_target.color_format, 2u);
  EXPECT_EQ(pica_sw_target.depth, 0u);
}

TEST_F(PicaDraw, PathChoice) {
  struct Case {
    const char* name;
    int enabled, gpu_shaders, prepare, flat_top, replay, draw_pass;
    const char* want;  // gpu, cpu or sw
  } cases[] = {
      {"no hardware renderer", 0, 1, 1, 0, 0, 0, "sw"},
      {"GPU shading", 1, 1, 1, 0, 0, 0, "gpu"},
      {"renderer shades on the CPU", 1, 0, 1, 0, 0, 0, "cpu"},
      {"pipeline not ready", 1, 1, 0, 0, 0, 0, "cpu"},
      {"flat top-screen draw", 1, 1, 1, 1, 0, 0, "cpu"},
      {"replay measuring", 1, 1, 1, 0, 1, 0, "cpu"},
      {"replay drawing", 1, 1, 1, 0, 1, 1, "gpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawCallRecorder rec;
    rec.enabled = c.enabled;
    rec.gpu_shaders = c.gpu_shaders;
    rec.prepare = c.prepare;
    rec.flat_top = c.flat_top;
    pica_replay_flags.active.store(c.replay);
    pica_replay_flags.draw_pass.store(c.draw_pass);
    draw(3, 1);
    const std::string want = c.want;
    if (want == "sw") {
      EXPECT_TRUE(rec.vk.empty());
      EXPECT_EQ(rec.triangles.size(), 1u);
    } else {
      ASSERT_EQ(rec.vk.size(), 1u);
      EXPECT_EQ(rec.vk[0].shaded, want == "cpu");
      EXPECT_EQ(rec.vk[0].mode, 1);
    }
    EXPECT_EQ(rec.calls.back(), want == "gpu" ? "debug 3 1 0" : "debug 3 1 1");
    // The pipeline is prepared only for a renderer that shades on the GPU.
    EXPECT_EQ(count_of(rec.calls.front(), "prepare"), size_t(c.enabled && c.gpu_shaders));
  }
  pica_replay_flags.active.store(0);
}

TEST_F(PicaDraw, WorldMapDrawInAHudBoxIsShadedOnTheCpu) {
  PicaRegisterFile[0x107] = 1;
  PicaRegisterFile[0x041] = f24_bits(120.0f);
  PicaRegisterFile[0x043] = f24_bits(200.0f);
  struct Case {
    const char* name;
    float aspect;
    int match;
    bool asked;
    float x, y;  // the point asked about, for first vertex 3 = (3, 6, 0, 1)
    bool cpu;
  } cases[] = {
      {"wide projection, in a box", 2.0f, 1, true, 0.6f * 2.0f * 3, 1.44f * 6, true},
      {"wide projection, no box", 2.0f, 0, true, 0.6f * 2.0f * 3, 1.44f * 6, false},
      {"near 5:3", 1.65f, 1, true, 3, 6, true},
      {"narrow projection", 1.5f, 1, false, 0, 0, false},
      {"no projection", 0.0f, 1, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrawCallRecorder rec;
    rec.enabled = rec.gpu_shaders = 1;
    rec.single_screen = rec.hud_boxes = rec.world_map = 1;
    rec.aspect = c.aspect;
    rec.match = c.match;
    draw(3, 0, 3);
    ASSERT_EQ(rec.boxes.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_FLOAT_EQ(rec.boxes[0][0], c.x);
      EXPECT_FLOAT_EQ(rec.boxes[0][1], c.x);
      EXPECT_FLOAT_EQ(rec.boxes[0][2], c.y);
      EXPECT_FLOAT_EQ(rec.boxes[0][3], c.y);
    }
    ASSERT_EQ(rec.vk.size(), 1u);
    EXPECT_EQ(rec.vk[0].shaded, c.cpu);
  }
  // Any condition missing: not asked.
  DrawCallRecorder rec;
  rec.enabled = rec.gpu_shaders = 1;
  rec.single_screen = rec.hud_boxes = rec.world_map = rec.match = 1;
  rec.aspect = 2.0f;
  PicaRegisterFile[0x100] = 3;
  draw(3, 0, 3);
  EXPECT_TRUE(rec.boxes.empty());
  EXPECT_FALSE(rec.vk[0].shaded);
}

TEST_F(PicaDraw, DroppedDraws) {
  DrawCallRecorder rec;
  rec.enabled = 1;
  CaptureStderr();
  PicaRegisterFile[0x11E] = 0 | 399 << 12;  // width 0
  draw(3);
  draw(3);
  PicaRegisterFile[0x11E] = 240 | 399 << 12;
  PicaRegisterFile[0x11D] = 0x10000000 / 8;  // outside both memories
  draw(3);
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(rec.vk.empty());
  EXPECT_EQ(count_of(err, "pica: draw dropped, bad target 0x11D="), 1u) << err;
  EXPECT_NE(err.find("0x11D=03000000 0x11E=0018f000"), std::string::npos) << err;

  PicaRegisterFile[0x11D] = kColorPhysical / 8;
  draw(65537);
  EXPECT_TRUE(rec.vk.empty());
  set_up_pass_through(65536);
  draw(65536);
  ASSERT_EQ(rec.vk.size(), 1u);
  EXPECT_EQ(rec.vk[0].numbers.size(), 65536u);
  EXPECT_EQ(rec.vk[0].vertices[65535].pos[0], 65535.0f);
}

// The pass-through program, but a vertex whose x is at least c0.x spins
// for ever.
void load_spinning_from(float first_spinning) {
  using namespace pica_asm;
  assemble(R"(
      mov o0, v0
      cmp c0, le, le, v0
    spin:
      jmpc cx, spin
      end
  )")
      .load();
  set_uniform(0, first_spinning, 0, 0, 0);
}

// Past the first vertex whose program ran away, a draw's vertices are
// dropped: it draws the primitives before the first index that needs one.
// The same on one thread and on the pool, on the software path and for a
// renderer given the shaded vertices.
TEST_F(PicaDraw, ARunawayVertexEndsItsDraw) {
  struct Case {
    const char* name;
    uint32_t vertices;
    std::vector<uint32_t> indices;  // empty: a plain draw
    float first_spinning;
    size_t count, distinct, triangles;
  } cases[] = {
      {"plain, from vertex 10", 64, {}, 10, 11, 11, 3},
      {"plain on the pool, from vertex 500", 1000, {}, 500, 501, 501, 167},
      {"indexed, from vertex 20", 64, {0, 1, 2, 20, 21, 22, 3, 4, 5}, 10, 4, 4, 1},
      {"none runs away", 64, {}, 1e9f, 64, 64, 21},
  };
  g_clock = 0;
  pica_draw_set_clock_for_tests(test_clock);
  CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_up_pass_through(c.vertices);
    load_spinning_from(c.first_spinning);
    for (int hardware = 0; hardware < 2; ++hardware) {
      DrawCallRecorder rec;
      rec.enabled = hardware;
      if (c.indices.empty()) {
        draw(c.vertices);
      } else {
        draw_indexed(c.indices, true);
      }
      if (hardware) {
        ASSERT_EQ(rec.vk.size(), 1u);
        EXPECT_EQ(rec.vk[0].indices.size(), c.count);
        EXPECT_EQ(rec.vk[0].numbers.size(), c.distinct);
      } else {
        ASSERT_EQ(rec.triangles.size(), c.triangles);
        const float last = c.indices.empty() ? float(3 * c.triangles - 3) : 0.0f;
        EXPECT_EQ(rec.triangles.back(), (std::array<float, 3>{last, last + 1, last + 2}));
      }
    }
  }
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(count_of(err, "pica: a vertex shader ran 65536 words for one vertex"), 1u) << err;
  EXPECT_NE(err.find("stopped; the draw (list 0) keeps 11 of its 64 vertices\n"), std::string::npos)
      << err;
}

// Programs that run long but end draw every vertex, however many words the
// draw runs below its total: on the software path and for a renderer that
// takes vertices shaded here while its pipeline compiles.
TEST_F(PicaDraw, LongProgramsThatEndDrawEveryVertex) {
  using namespace pica_asm;
  struct Case {
    const char* name;
    uint32_t vertices;
    const char* program;
    uint32_t passes;
    uint64_t words_per_vertex;
  } cases[] = {
      {"65536 vertices of a 32-pass loop", 65536, R"(
          mov o0, v0
          loop i0, last
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
        last:
          add r0.x, r0, v0
          end
        )",
       32, 3 + 32 * 8},
      {"6000 vertices of a 256-pass loop", 6000, R"(
          mov o0, v0
          loop i0, last
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
          add r0.x, r0, v0
        last:
          add r0.x, r0, v0
          end
        )",
       256, 3 + 256 * 11},
  };
  CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_up_pass_through(c.vertices);
    assemble(c.program).load();
    set_int_uniform(0, c.passes - 1, 0, 0);
    const uint32_t triangles = c.vertices / 3;
    for (int hardware = 0; hardware < 2; ++hardware) {
      SCOPED_TRACE(hardware ? "renderer, pipeline not ready" : "software");
      DrawCallRecorder rec;
      rec.enabled = rec.gpu_shaders = hardware;
      rec.prepare = 0;
      g_pica_run.shader_words.store(0);
      draw(c.vertices);
      EXPECT_EQ(g_pica_run.shader_words.load(), c.vertices * c.words_per_vertex);
      if (hardware) {
        ASSERT_EQ(rec.vk.size(), 1u);
        EXPECT_EQ(rec.vk[0].indices.size(), c.vertices);
        ASSERT_EQ(rec.vk[0].vertices.size(), c.vertices);
        EXPECT_EQ(rec.vk[0].vertices.back().pos[0], float(c.vertices - 1));
      } else {
        ASSERT_EQ(rec.triangles.size(), triangles);
        const float last = float(3 * triangles - 3);
        EXPECT_EQ(rec.triangles.back(), (std::array<float, 3>{last, last + 1, last + 2}));
      }
    }
  }
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("pica:"), std::string::npos) << err;
}

// Cut draws are told at most once a second, each line with the number of
// draws cut since the one before; draws that are not cut say nothing.
TEST_F(PicaDraw, CutDrawsAreToldAtMostOnceASecond) {
  load_spinning_from(10);
  pica_draw_set_clock_for_tests(test_clock);
  DrawCallRecorder rec;
  struct Step {
    double at;
    bool cut;
    const char* line;  // "": none
  } steps[] = {
      {100.0, true, "keeps 11 of its 64 vertices\n"},
      {100.5, true, ""},
      {100.9, false, ""},
      {100.99, true, ""},
      {101.0, true, "keeps 11 of its 64 vertices; 2 more cut since the last line\n"},
      {101.9, true, ""},
      {109.0, true, "keeps 11 of its 64 vertices; 1 more cut since the last line\n"},
      {109.5, false, ""},
      {200.0, true, "keeps 11 of its 64 vertices\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    g_clock = s.at;
    pica_asm::set_uniform(0, s.cut ? 10 : 1e9f, 0, 0, 0);
    CaptureStderr();
    draw(64);
    const std::string err = GetCapturedStderr();
    if (*s.line) {
      EXPECT_EQ(count_of(err, "\n"), 1u) << err;
      EXPECT_EQ(
          err.find("pica: a vertex shader ran 65536 words for one vertex (entry 000, at 002)"), 0u)
          << err;
      EXPECT_NE(err.find(s.line), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// However many vertices a draw has, its programs run a bounded number of
// words in all: counted, not timed. A program that never ends stops at its
// vertex's limit; a draw whose words pass the total keeps the vertices up to
// the one that passed it, the same on the pool whatever its workers' pace.
TEST_F(PicaDraw, AVertexProgramCostsABoundedAmountPerDraw) {
  using namespace pica_asm;
  constexpr uint32_t kVertices = 65536;
  set_up_pass_through(kVertices);
  struct Case {
    const char* name;
    const char* program;
    uint64_t least_words, most_words;
    size_t triangles;
    const char* line;  // "": none
  } cases[] = {
      {"a program that never ends", R"(
          mov o0, v0
        spin:
          jmpu b0, spin
          end
        )",
       PICA_SHADER_STEP_LIMIT + 1, 1u << 20, 0,
       "pica: a vertex shader ran 65536 words for one vertex (entry 000, at 001) and was "
       "stopped; the draw (list 0) keeps 1 of its 65536 vertices\n"},
      // 256 x (128 + 2) words: under the limit of one vertex, but 2^31 for
      // the draw; 8066 vertices take it past 2^28.
      {"a program of 33283 words", R"(
          mov o0, v0
          loop i0, outer
          loop i1, inner
        inner:
          add r0.x, r0, v0
        outer:
          nop
          end
        )",
       8066ull * 33283, (1ull << 29) + (1u << 22), 8064 / 3,
       "pica: a draw's vertex shaders ran 268460678 words (entry 000), past the 268435456 a "
       "draw may run; the draw (list 0) keeps 8066 of its 65536 vertices\n"},
      {"the pass-through program", "mov o0, v0\nend\n", 2 * kVertices, 2 * kVertices, kVertices / 3,
       ""},
  };
  set_int_uniform(0, 255, 0, 0);
  set_int_uniform(1, 127, 0, 0);
  PicaRegisterFile[0x2B0] = 1;  // b0 set
  pica_draw_set_clock_for_tests(test_clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assemble(c.program).load();
    DrawCallRecorder rec;
    g_pica_run.shader_words.store(0);
    g_clock += 10;
    CaptureStderr();
    draw(kVertices);
    EXPECT_EQ(GetCapturedStderr(), c.line);
    EXPECT_GE(g_pica_run.shader_words.load(), c.least_words);
    EXPECT_LE(g_pica_run.shader_words.load(), c.most_words);
    ASSERT_EQ(rec.triangles.size(), c.triangles);
    if (c.triangles > 0) {
      const float last = float(3 * c.triangles - 3);
      EXPECT_EQ(rec.triangles.back(), (std::array<float, 3>{last, last + 1, last + 2}));
    }
  }
}

TEST_F(PicaDraw, IndexBufferOutsideMemoryDropsTheDraw) {
  DrawCallRecorder rec;
  rec.enabled = 1;
  CaptureStderr();
  PicaRegisterFile[0x200] = 0x10000000 / 8;
  PicaRegisterFile[0x227] = 0x10;
  PicaRegisterFile[0x228] = 3;
  pica_draw(1);
  pica_draw(1);
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(rec.vk.empty());
  EXPECT_EQ(count_of(err, "pica: draw dropped, index buffer at 10000010 outside memory"), 1u)
      << err;
}

TEST_F(PicaDraw, StampWrapClearsTheTable) {
  DrawCallRecorder rec;
  rec.enabled = 1;
  // Slots 0-3 carry stamp 1 from long ago; the next draw's stamp wraps to 1.
  for (int i = 0; i < 4; ++i) g_pica_draw.stamps[i] = 1;
  g_pica_draw.stamp = 0xFFFFFFFF;
  draw_indexed({0, 1, 2, 3, 2}, false);
  ASSERT_EQ(rec.vk.size(), 1u);
  EXPECT_EQ(rec.vk[0].numbers, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(g_pica_draw.stamp, 1u);
}

TEST_F(PicaDraw, SkipSwitches) {
  {
    setenv("ZUM_SKIP", "3-4", 1);
    pica_draw_reset_for_tests();
    unsetenv("ZUM_SKIP");
    DrawCallRecorder rec;
    rec.enabled = 1;
    // Draw k of each swap has k as its first vertex.
    for (int swap = 0; swap < 2; ++swap) {
      gsp_top_frame_count.fetch_add(1);
      for (uint32_t k = 0; k < 7; ++k) draw(3, 0, k);
    }
    std::vector<uint32_t> drawn;
    for (const auto& d : rec.vk) drawn.push_back(d.numbers[0]);
    EXPECT_EQ(drawn, (std::vector<uint32_t>{0, 1, 2, 5, 6, 0, 1, 2, 5, 6}));
  }
  {
    // With a dump frame they are drawn, and in that swap marked for the debug.
    setenv("ZUM_SKIP", "1", 1);
    setenv("ZUM_SKIP_DUMP", "7", 1);
    pica_draw_reset_for_tests();
    unsetenv("ZUM_SKIP");
    unsetenv("ZUM_SKIP_DUMP");
    DrawCallRecorder rec;
    rec.enabled = 1;
    CaptureStderr();
    gsp_top_frame_count.store(6);
    for (int k = 0; k < 3; ++k) draw(3);
    gsp_top_frame_count.store(7);
    for (int k = 0; k < 3; ++k) draw(3);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(rec.vk.size(), 6u);
    EXPECT_EQ(rec.dump_flags, (std::vector<int>{0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(err, "skipdump: frame 7 draw 1\n");
  }
  {
    setenv("ZUM_SKIP_TEX", "1234", 1);
    pica_draw_reset_for_tests();
    unsetenv("ZUM_SKIP_TEX");
    DrawCallRecorder rec;
    rec.enabled = 1;
    PicaRegisterFile[0x085] = 0x1234;
    draw(3);
    PicaRegisterFile[0x085] = 0x1235;
    draw(3);
    EXPECT_EQ(rec.vk.size(), 1u);
  }
  gsp_top_frame_count.store(0);
}

TEST_F(PicaDraw, GeometryShaderDrawsAreCounted) {
  setenv("ZUM_VK_TRACE", "1", 1);
  pica_draw_reset_for_tests();
  unsetenv("ZUM_VK_TRACE");
  DrawCallRecorder rec;
  const uint64_t before = pica_vk_stats.geometry_shader_draws.load();
  PicaRegisterFile[0x229] = 2;
  CaptureStderr();
  draw(6, 2);
  draw(6, 2);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(pica_vk_stats.geometry_shader_draws.load() - before, 2u);
  EXPECT_EQ(err, "sw: geometry-shader draw: 0x229=00000002 topo=2 n=6\n");
}

// ---------------------------------------------------------------------------
// Bookkeeping
// ---------------------------------------------------------------------------
using PicaBook = PicaFixture;

constexpr uint32_t kTexture = 0x1F200000;  // physical 0x18200000

// FNV-1a over 32-bit words as the texture hash defines it.
uint32_t reference_hash(uint32_t dims, uint32_t format, const uint8_t* data, uint32_t words) {
  uint32_t h =
      (((dims & 0x7FF) << 8 | format | ((dims >> 16) & 0x7FF) << 20) & 0x7FFFFFFF) ^ 0x811C9DC5u;
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t w;
    memcpy(&w, data + 4 * i, 4);
    h = (h ^ w) * 16777619u;
  }
  return h;
}

void set_texture(uint32_t width, uint32_t height, uint32_t format) {
  PicaRegisterFile[0x080] = 1;
  PicaRegisterFile[0x082] = height | width << 16;
  PicaRegisterFile[0x085] = (kTexture - 0x07000000) / 8;
  PicaRegisterFile[0x08E] = format;
}

TEST_F(PicaBook, TextureZeroHash) {
  uint8_t* t = guest_ptr(kTexture);
  for (uint32_t i = 0; i < 0x11000; ++i) t[i] = uint8_t(i * 7 + 1);
  // 8 x 8 RGBA8: 256 bytes, 64 words.
  set_texture(8, 8, 0);
  const uint32_t h = pica_texture0_hash();
  EXPECT_EQ(h, reference_hash(0x00080008, 0, t, 64));
  t[256] ^= 0xFF;
  EXPECT_EQ(pica_texture0_hash(), h);
  t[255] ^= 0xFF;
  EXPECT_NE(pica_texture0_hash(), h);
  // 1024 x 1024 RGBA8 reads the first 64 KiB only.
  set_texture(1024, 1024, 0);
  const uint32_t big = pica_texture0_hash();
  EXPECT_EQ(big, reference_hash(0x04000400, 0, t, 0x4000));
  t[0x10000] ^= 0xFF;
  EXPECT_EQ(pica_texture0_hash(), big);
  // 3 x 1 I4 is 12 bits: 1 byte, rounded up to a whole word.
  set_texture(3, 1, 10);
  EXPECT_EQ(pica_texture0_hash(), reference_hash(0x00030001, 10, t, 1));
  // No texture: a size under 8 bits, formats 14 and 15, or outside memory.
  set_texture(1, 1, 10);
  EXPECT_EQ(pica_texture0_hash(), 0u);
  set_texture(8, 8, 14);
  EXPECT_EQ(pica_texture0_hash(), 0u);
  set_texture(8, 8, 0);
  PicaRegisterFile[0x085] = 0x10000000 / 8;
  EXPECT_EQ(pica_texture0_hash(), 0u);
  // Texture unit 0 off.
  set_texture(8, 8, 0);
  EXPECT_NE(pica_texture0_hash_if_enabled(), 0u);
  PicaRegisterFile[0x080] = 0;
  EXPECT_EQ(pica_texture0_hash_if_enabled(), 0u);
}

TEST_F(PicaBook, TouchLogGrowsByDoublingAndStopsAtItsLimit) {
  PicaTouchFrame& f = pica_touch_frame;
  f.recording.store(1);
  for (uint32_t i = 0; i < PICA_TOUCH_LOG_FIRST; ++i) pica_touch_log_append(i & 0x3FF, i, 0xF);
  EXPECT_EQ(f.capacity, PICA_TOUCH_LOG_FIRST);
  pica_touch_log_append(0x2FF, 0xDEADBEEF, 0x3);
  EXPECT_EQ(f.capacity, 2 * PICA_TOUCH_LOG_FIRST);
  EXPECT_EQ(f.log[PICA_TOUCH_LOG_FIRST].reg, 0x2FF);
  EXPECT_EQ(f.log[PICA_TOUCH_LOG_FIRST].value, 0xDEADBEEFu);
  EXPECT_EQ(f.log[PICA_TOUCH_LOG_FIRST].mask, 0x3);
  while (f.count < PICA_TOUCH_LOG_MAX) pica_touch_log_append(1, 2, 0xF);
  EXPECT_EQ(f.capacity, PICA_TOUCH_LOG_MAX);
  EXPECT_EQ(f.full, 0);
  pica_touch_log_append(1, 2, 0xF);
  EXPECT_EQ(f.count, PICA_TOUCH_LOG_MAX);
  EXPECT_EQ(f.full, 1);
  // The frame is still being recorded: it is taken as far as it got.
  EXPECT_EQ(f.recording.load(), 1);
  EXPECT_EQ(f.log[PICA_TOUCH_LOG_MAX - 1].reg, 1);
}

TEST_F(PicaBook, DrawTexturesAndTheTopTarget) {
  PicaTouchFrame& f = pica_touch_frame;
  uint8_t* t = guest_ptr(kTexture);
  memset(t, 0x11, 0x1000);
  // Not recording: a 240 x 400 target is remembered.
  PicaRegisterFile[0x116] = 3;
  PicaRegisterFile[0x11D] = 0x123;
  PicaRegisterFile[0x11E] = 240 | 0x18F << 12;
  pica_note_draw_texture();
  EXPECT_EQ(f.top_target_known, 1);
  EXPECT_EQ(f.top_target[0], 3u);
  EXPECT_EQ(f.top_target[3], 0x123u);
  EXPECT_EQ(f.draws, 0u);
  // Recording: distinct non-zero hashes, every draw counted.
  f.recording.store(1);
  set_texture(8, 8, 0);
  pica_note_draw_texture();
  pica_note_draw_texture();
  set_texture(8, 16, 0);
  pica_note_draw_texture();
  PicaRegisterFile[0x085] = 0;  // outside memory: hash 0
  pica_note_draw_texture();
  set_texture(8, 8, 0);
  PicaRegisterFile[0x080] = 0;  // unit off
  pica_note_draw_texture();
  EXPECT_EQ(f.hash_count, 2u);
  EXPECT_EQ(f.draws, 5u);
  // At 64 hashes no more are taken, but draws still count.
  for (uint32_t w = 1; w <= 70; ++w) {
    set_texture(8 * w, 8, 0);
    pica_note_draw_texture();
  }
  EXPECT_EQ(f.hash_count, uint32_t(PICA_SIGNATURE_MAX));
  EXPECT_EQ(f.draws, 75u);
  // Nothing during a replay.
  pica_replay_flags.active.store(1);
  pica_note_draw_texture();
  EXPECT_EQ(f.draws, 75u);
  pica_replay_flags.active.store(0);
}

TEST_F(PicaBook, OrderLog) {
  setenv("ZUM_QM_ORDER", "0,2", 1);
  pica_draw_reset_for_tests();
  unsetenv("ZUM_QM_ORDER");
  CaptureStderr();
  PicaRegisterFile[0x11E] = 240 | 399 << 12;
  PicaRegisterFile[0x11D] = 0x18000000 / 8;
  pica_order_log_draw();
  pica_order_log_draw();
  PicaRegisterFile[0x11D] = 0x18100000 / 8;
  pica_order_log_draw();
  pica_order_log_transfer(0x1F100000, 0x1F200000, 240 | 400 << 16, 240 | 400 << 16);
  pica_order_log_draw();
  pica_order_log_transfer(1, 2, 3, 4);
  pica_order_log_draw();
  pica_order_log_transfer(1, 2, 3, 4);
  EXPECT_EQ(GetCapturedStderr(),
            "order: 2 draws into 1f000000 240x400\n"
            "order: 1 draws into 1f100000 240x400\n"
            "order: transfer 1f100000 240x400 -> 1f200000 240x400\n"
            "order: 1 draws into 1f100000 240x400\n"
            "order: transfer 00000001 3x0 -> 00000002 4x0\n");
}

TEST_F(PicaBook, StereoEyes) {
  struct Case {
    const char* name;
    std::vector<uint32_t> heights;
    bool both_eyes;
    bool marked;
  } cases[] = {
      {"320 then 400", {320, 400}, false, true},
      {"400 then 400", {400, 400}, false, false},
      {"320, 400, 400", {320, 400, 400}, false, false},
      {"320, 240, 400", {320, 240, 400}, false, false},
      {"320 then 400 with both eyes", {320, 400}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.both_eyes) setenv("ZUM_BOTH_EYES", "1", 1);
    pica_reset_for_tests();
    unsetenv("ZUM_BOTH_EYES");
    for (uint32_t h : c.heights) pica_eyes_after_transfer(240 | h << 16);
    EXPECT_EQ(g_pica_eyes.right_eye_marked, c.marked);
  }
  // A bottom transfer counts a frame and starts the per-frame counts again.
  setenv("ZUM_EYE_LOG", "1", 1);
  pica_reset_for_tests();
  unsetenv("ZUM_EYE_LOG");
  CaptureStderr();
  g_pica_eyes.top_draws = 5;
  g_pica_eyes.left_out = 3;
  pica_eyes_after_transfer(240 | 320 << 16);
  g_pica_eyes.top_draws = 4;
  g_pica_eyes.left_out = 4;  // as many left out as drawn: no line
  pica_eyes_after_transfer(240 | 320 << 16);
  EXPECT_EQ(GetCapturedStderr(),
            "eyes: frame with 5 top draws drawn, 3 left out as the right eye's\n");
  EXPECT_EQ(pica_bottom_transfer_count.load(), 2u);
  EXPECT_EQ(g_pica_eyes.top_draws, 0u);
  EXPECT_EQ(g_pica_eyes.left_out, 0u);
}

TEST_F(PicaBook, LogicOpNotedOncePerOp) {
  CaptureStderr();
  pica_note_logic_op(3);
  pica_note_logic_op(3);
  pica_note_logic_op(15);
  pica_note_logic_op(16);
  EXPECT_EQ(GetCapturedStderr(),
            "pica: logic op 3 drawn as Copy\npica: logic op 15 drawn as Copy\n");
}

}  // namespace
