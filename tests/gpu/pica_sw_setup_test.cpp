// Software triangle set-up: clipping against the seven planes, the viewport
// transform, the fan into the triangle queue and the statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "tools/mkscenes/pica_scene.h"

namespace {

// The same red value goes into a colour, a texture coordinate and a view component, so one
// argument lets a test check three attributes at once. Everything else is zero.
PicaVertexOut vertex(float x, float y, float z, float w, float red = 0) {
  PicaVertexOut v{};
  v.pos[0] = x;
  v.pos[1] = y;
  v.pos[2] = z;
  v.pos[3] = w;
  v.color[0] = red;
  v.tc0[0] = red;
  v.view[2] = red;
  return v;
}

// Copies the global counters on construction. Tests compare differences against this copy, so they
// don't depend on the counters starting at zero.
struct Snapshot {
  uint64_t setup, drawn, rejected[7];
  explicit Snapshot() {
    setup = pica_sw_stats.tris_setup;
    drawn = pica_sw_stats.tris_drawn;
    for (int i = 0; i < 7; ++i) rejected[i] = pica_sw_stats.clip_rejected[i];
  }
};

struct SwSetup : testing::Test {
  void SetUp() override {
    // Clearing every register first also puts the viewport origin in 0x068 at (0, 0), so a test
    // that leaves it alone gets window coordinates starting at zero.
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
    // A 400 x 240 viewport: half sides 200 and 120, depth scale -1, offset 0.
    PicaRegisterFile[0x041] = pica_scene_f24(200);
    PicaRegisterFile[0x043] = pica_scene_f24(120);
    PicaRegisterFile[0x04D] = pica_scene_f24(-1);
    PicaRegisterFile[0x04E] = 0;
    pica_sw_queue.count = 0;
    pica_sw_setup_reset_for_tests();
  }
  static uint64_t queued() { return pica_sw_queue.count; }
  // Meaningful only for i below queued(): entries past the count may be left over from an earlier
  // test, because SetUp resets the count and not the array.
  static const PicaSwTriangle& tri(uint64_t i) { return pica_sw_queue.triangles[i]; }
};

TEST_F(SwSetup, ATriangleInsideIsQueuedOnceInWindowSpace) {
  const Snapshot before;
  // Only a has w = 2, so it alone shows the division: depth is -0.5 / 2 x -1 = 0.25, the w slot is
  // 0.5, and red is 0.5 x 0.5 = 0.25. Vertices b and c sit exactly on clip planes and must pass
  // unclipped.
  const PicaVertexOut a = vertex(0, 0, -0.5f, 2, 0.5f), b = vertex(1, 0, -1, 1, 1),
                      c = vertex(0, 1, -0.25f, 1, 0);
  pica_sw_setup_triangle(&a, &b, &c);
  ASSERT_EQ(queued(), 1u);
  const PicaSwTriangle& t = tri(0);
  // x = (x / w + 1) x 200, y = (y / w + 1) x 120, depth = z / w x -1, w slot 1 / w.
  EXPECT_FLOAT_EQ(t.v[0].pos[0], 200);
  EXPECT_FLOAT_EQ(t.v[0].pos[1], 120);
  EXPECT_FLOAT_EQ(t.v[0].pos[2], 0.25f);
  EXPECT_FLOAT_EQ(t.v[0].pos[3], 0.5f);
  EXPECT_FLOAT_EQ(t.v[0].color[0], 0.25f);  // attributes times 1 / w
  EXPECT_FLOAT_EQ(t.v[0].view[2], 0.25f);
  EXPECT_FLOAT_EQ(t.v[1].pos[0], 400);
  EXPECT_FLOAT_EQ(t.v[1].pos[2], 1);
  EXPECT_FLOAT_EQ(t.v[2].pos[1], 240);
  EXPECT_EQ(pica_sw_stats.tris_setup - before.setup, 1u);
  EXPECT_EQ(pica_sw_stats.tris_drawn - before.drawn, 1u);
}

TEST_F(SwSetup, TheViewportOriginIsSignedTenBits) {
  PicaRegisterFile[0x068] = 0x3FFu | 5u << 16;  // x -1, y 5
  // Vertex a is the corner (-1, -1), which maps to (0, 0) before the origin is added, so its
  // window position is the origin itself.
  const PicaVertexOut a = vertex(-1, -1, 0, 1), b = vertex(1, -1, 0, 1), c = vertex(-1, 1, 0, 1);
  pica_sw_setup_triangle(&a, &b, &c);
  ASSERT_EQ(queued(), 1u);
  EXPECT_FLOAT_EQ(tri(0).v[0].pos[0], -1);
  EXPECT_FLOAT_EQ(tri(0).v[0].pos[1], 5);
}

// Each case lies wholly outside one plane and inside or on the other six, so the counter that
// moves identifies the plane. In the last case x, y and z are 0, which satisfies the other planes
// for any w >= 0, leaving only the minimum w to reject it.
TEST_F(SwSetup, RejectionsAreCountedAtTheFirstPlaneThatEmptiesTheTriangle) {
  struct Case {
    PicaVertexOut a, b, c;
    int plane;
  } cases[] = {
      {vertex(2, 0, 0, 1), vertex(3, 0, 0, 1), vertex(2, 1, 0, 1), 0},
      {vertex(-2, 0, 0, 1), vertex(-3, 0, 0, 1), vertex(-2, 1, 0, 1), 1},
      {vertex(0, 2, 0, 1), vertex(0, 3, 0, 1), vertex(1, 2, 0, 1), 2},
      {vertex(0, -2, 0, 1), vertex(0, -3, 0, 1), vertex(1, -2, 0, 1), 3},
      {vertex(0, 0, 0.5f, 1), vertex(0.5f, 0, 0.1f, 1), vertex(0, 0.5f, 0.2f, 1), 4},
      {vertex(0, 0, -2, 1), vertex(0.5f, 0, -3, 1), vertex(0, 0.5f, -2, 1), 5},
      {vertex(0, 0, 0, 5e-6f), vertex(0, 0, 0, 1e-6f), vertex(0, 0, 0, 0), 6},
  };
  for (const Case& k : cases) {
    const Snapshot before;
    pica_sw_setup_triangle(&k.a, &k.b, &k.c);
    for (int p = 0; p < 7; ++p) {
      // All seven counters are compared, so a triangle also counted at a second plane would fail
      // here.
      EXPECT_EQ(pica_sw_stats.clip_rejected[p] - before.rejected[p], p == k.plane ? 1u : 0u)
          << "case of plane " << k.plane << ", counter " << p;
    }
    EXPECT_EQ(pica_sw_stats.tris_setup - before.setup, 1u);
    EXPECT_EQ(pica_sw_stats.tris_drawn - before.drawn, 0u);
  }
  // The queue is not emptied between cases, so this one check covers all seven.
  EXPECT_EQ(queued(), 0u);
}

TEST_F(SwSetup, AVertexOnAPlaneIsInsideAndGivesAZeroAreaTriangle) {
  // Vertex a lies on x = w; its neighbour b is outside, c inside.
  const PicaVertexOut a = vertex(1, 0, 0, 1), b = vertex(2, 0.5f, 0, 1), c = vertex(0, 0.5f, 0, 1);
  // The edge from a to b meets the plane at a itself, and the edge from b to c meets it at (1,
  // 0.5). The polygon is a, a, (1, 0.5), c: four corners, hence two triangles. The degenerate one
  // is queued, not dropped.
  pica_sw_setup_triangle(&a, &b, &c);
  ASSERT_EQ(queued(), 2u);
  // The polygon holds a twice: the first fanned triangle is (a, a, ...).
  EXPECT_EQ(memcmp(&tri(0).v[0], &tri(0).v[1], sizeof(PicaVertexOut)), 0);
}

TEST_F(SwSetup, TwoPlanesMakeAPentagonOfThreeTrianglesSharingTheFirstVertex) {
  const Snapshot before;
  // The corner c pokes out through x = w and y = w around (1, 1).
  const PicaVertexOut a = vertex(-0.5f, 0.5f, 0, 1), b = vertex(0.5f, -0.5f, 0, 1),
                      c = vertex(3, 3, 0, 1);
  // Clipping at x = w turns c into (1, 0.2) and (1, 1.57). Clipping at y = w then replaces the
  // latter with (1, 1) and (0.2, 1). With a and b that makes five corners, and a fan of 5 - 2 = 3
  // triangles.
  pica_sw_setup_triangle(&a, &b, &c);
  ASSERT_EQ(queued(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(memcmp(&tri(i).v[0], &tri(0).v[0], sizeof(PicaVertexOut)), 0);
  }
  EXPECT_FLOAT_EQ(tri(0).v[0].pos[0], 100);  // a itself
  // The statistic counts the submitted triangle once, although three pieces were queued.
  EXPECT_EQ(pica_sw_stats.tris_drawn - before.drawn, 1u);
  // Every clipped corner lies inside the window.
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_LE(tri(i).v[k].pos[0], 400.0f + 1e-3f);
      EXPECT_LE(tri(i).v[k].pos[1], 240.0f + 1e-3f);
    }
  }
}

TEST_F(SwSetup, IntersectionsInterpolateEveryAttribute) {
  // Edge from (0, 0) red 0 to (3, 0) red 1 crosses x = w at a third.
  const PicaVertexOut a = vertex(0, 0, 0, 1, 0), b = vertex(3, 0, 0, 1, 1),
                      c = vertex(0, 0.5f, 0, 1, 0);
  pica_sw_setup_triangle(&a, &b, &c);
  ASSERT_GE(queued(), 1u);
  // The flag keeps the test from passing when no corner matches. The crossing is at window (400,
  // 120), and since w is 1 throughout, the multiplication by 1 / w leaves the expected third
  // unchanged.
  bool found = false;
  for (uint64_t i = 0; i < queued(); ++i) {
    for (const PicaVertexOut& v : tri(i).v) {
      if (std::fabs(v.pos[0] - 400) < 1e-3f && std::fabs(v.pos[1] - 120) < 1e-3f) {
        found = true;
        EXPECT_NEAR(v.color[0], 1.0f / 3, 1e-6f);
        EXPECT_NEAR(v.tc0[0], 1.0f / 3, 1e-6f);
        EXPECT_NEAR(v.view[2], 1.0f / 3, 1e-6f);
      }
    }
  }
  EXPECT_TRUE(found);
}

// Each triangle has its own y in vertex c, so an entry lost or moved while the queue grows shows
// up as a wrong coordinate. The indices checked lie at the start and on both sides of 4096; entry
// 4096 gives (0.5 + 1) x 120 = 180.
TEST_F(SwSetup, TheQueueDoublesAndKeepsWhatItHeld) {
  const PicaVertexOut a = vertex(0, 0, 0, 1), b = vertex(1, 0, 0, 1);
  for (int i = 0; i < 4097; ++i) {
    const PicaVertexOut c = vertex(0, float(i) / 8192, 0, 1);
    pica_sw_setup_triangle(&a, &b, &c);
  }
  ASSERT_EQ(queued(), 4097u);
  EXPECT_GE(pica_sw_queue.capacity, 8192u);
  for (int i : {0, 1, 4095, 4096}) {
    EXPECT_FLOAT_EQ(tri(i).v[2].pos[1], (float(i) / 8192 + 1) * 120) << i;
  }
}

TEST_F(SwSetup, NonFiniteWindowCoordinatesDropTheTriangle) {
  PicaRegisterFile[0x041] = 0x7F0000;  // exponent 127: infinity
  const Snapshot before;
  // These vertices are all inside the clip volume, so nothing is rejected by a plane. The triangle
  // counts as set up and is dropped only after the viewport transform.
  const PicaVertexOut a = vertex(0, 0, 0, 1), b = vertex(1, 0, 0, 1), c = vertex(0, 1, 0, 1);
  pica_sw_setup_triangle(&a, &b, &c);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(pica_sw_stats.tris_setup - before.setup, 1u);
  EXPECT_EQ(pica_sw_stats.tris_drawn - before.drawn, 0u);
  // A NaN position from the shader as well.
  PicaRegisterFile[0x041] = pica_scene_f24(200);
  // The viewport is finite again, so the NaN alone must cause the drop.
  const PicaVertexOut n = vertex(NAN, 0, 0, 1);
  pica_sw_setup_triangle(&n, &b, &c);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(SwSetup, SampleLinesOnlyWithTheSwitch) {
  const PicaVertexOut a = vertex(0, 0, 0, 1), b = vertex(1, 0, 0, 1), c = vertex(0, 1, 0, 1);
  const PicaVertexOut out = vertex(5, 5, 0, 1);
  // Clears a value inherited from the environment, which would make the silent half of the test
  // fail.
  unsetenv("ZUM_SW_SAMPLE");
  testing::internal::CaptureStderr();
  pica_sw_setup_triangle(&a, &b, &c);
  pica_sw_setup_triangle(&out, &out, &out);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The switch is turned on after two calls have already run without it, so set-up must notice a
  // change within the same process.
  setenv("ZUM_SW_SAMPLE", "1", 1);
  testing::internal::CaptureStderr();
  // The two silent calls above count towards the first eight, which leaves 8 - 2 = 6 position
  // lines. The silent rejection does not use up the separate limit of eight rejection lines.
  for (int i = 0; i < 8; ++i) pica_sw_setup_triangle(&a, &b, &c);
  for (int i = 0; i < 10; ++i) pica_sw_setup_triangle(&out, &out, &out);
  const std::string text = testing::internal::GetCapturedStderr();
  unsetenv("ZUM_SW_SAMPLE");
  // Six position samples in all (the first eight calls and then none), then
  // eight rejections.
  size_t pos = 0, samples = 0, rejected = 0;
  while ((pos = text.find("sw: pos (", pos)) != std::string::npos) ++samples, ++pos;
  // The previous search ended with pos at npos, so it has to restart from the beginning of the
  // text.
  pos = 0;
  while ((pos = text.find("sw: rejected p0 (5 5 0 1) (5 5 0 1)\n", pos)) != std::string::npos) {
    ++rejected, ++pos;
  }
  EXPECT_EQ(samples, 6u);
  EXPECT_EQ(rejected, 8u);
  EXPECT_NE(text.find("sw: pos (0 0 0 1) (1 0 0 1)\n"), std::string::npos);
}

}  // namespace
