// Widening the top screen: the projection's aspect, the widening factors,
// flat top-screen draws, and the interface draws' classification into boxes,
// panels and the rest, with the HUD boxes, the timer box and the vertex fixes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gpu/gx_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// NDC runs from -1 to 1, so the thirds of the screen meet at -1/3 and 1/3. BoxOffsetsByThirds puts
// a box centre on exactly this value to pin down which side the border belongs to.
constexpr float kThird = 1.0f / 3.0f;

// What the game layer and the texture hash answer.
struct Fakes {
  // The defaults are neutral: every scale is 1, so a placement that uses them moves nothing. A
  // test sets only the fields its expectation depends on, and SetUp restores the rest.
  int single_screen = 1, world_map = 1, wide_culling = 0;
  float target_aspect = 1.7777778f;
  float hud_x = 1, hud_y = 1, fit_x = 1, fit_y = 1;
  uint32_t hash = 0;
  double now = 100;
};
// The lambdas below capture nothing, so all they can answer comes through this one object. A test
// may change a field between two calls and the next call sees it.
Fakes g_fake;

// The entries are matched to the members of PicaWidescreenCalls by position alone. The two
// callbacks with float pointers have the same signature, so swapping them would still compile.
// They behave differently: the first overwrites its outputs, the second multiplies what is already
// there and so needs values to start from.
const PicaWidescreenCalls kFakeCalls = {
    [] { return g_fake.single_screen; },
    [] { return g_fake.world_map; },
    [] { return g_fake.wide_culling; },
    [] { return g_fake.target_aspect; },
    [](float* x, float* y) {
      *x = g_fake.hud_x;
      *y = g_fake.hud_y;
    },
    [](float* x, float* y) {
      *x *= g_fake.fit_x;
      *y *= g_fake.fit_y;
    },
    []() -> uint64_t { return 0x1234; },
    [] { return g_fake.hash; },
    [] { return g_fake.now; },
};

// Each test starts from frame 0 with fresh answers and no remembered state. The usual flow is to
// set g_fake and the registers, draw quads through place or record_box, then advance
// pica_bottom_transfer_count to begin a new frame.
struct Widescreen : PicaFixture {
  void SetUp() override {
    PicaFixture::SetUp();
    // A switch exported in the shell that runs the tests would otherwise change classification or
    // write log lines. A test that wants a switch sets it and then calls
    // pica_widescreen_reset_for_tests again, so that the value is read anew.
    for (const char* n : {"ZUM_QM_UIDBG", "ZUM_QM_UIDBG_FROM", "ZUM_QM_UI_ANYCAM", "ZUM_QM_UIDBG_UNI"}) {
      unsetenv(n);
    }
    g_fake = Fakes{};
    pica_set_widescreen_calls(&kFakeCalls);
    pica_widescreen_reset_for_tests();
    pica_bottom_transfer_count.store(0);
    fi_rerun_active.store(0);
    pica_replay_flags.active.store(0);
  }
  void TearDown() override {
    pica_set_widescreen_calls(nullptr);
    pica_widescreen_reset_for_tests();
    pica_bottom_transfer_count.store(0);
    PicaFixture::TearDown();
  }
};

// Vertices and the order they are drawn in are kept apart, as the layout functions take both. A
// draw's vertex count is the number of slots, not the size of v: a plain quad has 4 vertices but
// counts as 6.
struct Quad {
  std::vector<PicaVertexOut> v;
  std::vector<uint32_t> slots;
};

// A rectangle {l, o} x {t, u} in NDC drawn at depth w, as two triangles over
// four vertices.
Quad quad(float l, float o, float t, float u, float w = 1.0f) {
  Quad q;
  const float corners[4][2] = {{l, t}, {o, t}, {l, u}, {o, u}};
  for (const auto& c : corners) {
    PicaVertexOut p{};
    // The position is multiplied by w so that dividing by w gives back the NDC asked for: x 0.5 at
    // w 2 is stored as 1.0. With w 0 the whole position is zero, which serves as the case behind
    // the eye.
    p.pos[0] = c[0] * w;
    p.pos[1] = c[1] * w;
    p.pos[3] = w;
    q.v.push_back(p);
  }
  // Both triangles share the edge between corners 1 and 2. Corner 0 is (l, t) and corner 3 is (o,
  // u), an order the tests that look at v[0] and v[3] rely on.
  q.slots = {0, 1, 2, 2, 1, 3};
  return q;
}

struct Placed {
  int result;
  float xs, ys, xo, yo;
  PicaUiDrawAdjust adjust;
};

// The outputs start at -99, a value no placement here produces, so a test can tell outputs that
// were left alone from ones set to 0 or 1. The classification cases expect -99 for results 0 and
// 3.
Placed place(Quad& q) {
  Placed p{};
  p.xs = p.ys = p.xo = p.yo = -99;
  p.result = pica_ui_layout_debug(q.v.data(), q.slots.data(), int(q.slots.size()), &p.xs, &p.ys,
                                  &p.xo, &p.yo, &p.adjust);
  return p;
}

// Most callers want the side effect: a draw classified as a box is also noted for the current
// frame, and pica_ui_box_bounds later merges those notes into HUD boxes. The draw lies at w 1, so
// it needs no layout camera.
int record_box(float l, float o, float t, float u) {
  Quad q = quad(l, o, t, u);
  return place(q).result;
}

// dims holds the width in its upper half and the height in its lower, so 0x01000200 is 256 x 512.
// The address register counts units of 8 bytes, hence the division. Or-ing in the enable bit
// leaves other texture units as they were.
void set_texture0(uint32_t dims, uint32_t format, uint32_t physical = 0x20100000) {
  PicaRegisterFile[0x080] |= 1;
  PicaRegisterFile[0x082] = dims;
  PicaRegisterFile[0x08E] = format;
  PicaRegisterFile[0x085] = physical / 8;
}

// Writes four consecutive uniforms, so row may be 92 at most: the last register is c95. The scale
// terms a and b sit off the diagonal because the screen's axes are swapped in the framebuffer. The
// final row makes w equal to -z, the mark of a perspective matrix.
void set_projection(int row, float a, float b, float z0, float z1) {
  float(*c)[4] = PicaFloatUniforms;
  const float rows[4][4] = {{0, a, z0, 0}, {b, 0, z1, 0}, {0, 0, 0.5f, 0.25f}, {0, 0, -1, 0}};
  memcpy(c[row], rows, sizeof rows);
}

TEST_F(Widescreen, ProjectionAspectFindsTheMatrixAndKeepsItsOffCentreTerms) {
  EXPECT_EQ(pica_projection_aspect(), 0.0f);
  set_projection(20, 2.0f, -1.0f, 0.1f, 0.2f);
  EXPECT_FLOAT_EQ(pica_projection_aspect(), 2.0f);
  float xo = 0, yo = 0;
  pica_widescreen_adjust(&xo, &yo, 2.0f, 1.0f, 1.0f);
  // With a factor of 2 the x term moves by half of z0, 0.5 x 0.1 = 0.05, and the y term by three
  // quarters of z1, 0.75 x 0.2 = 0.15. These are 1 - 1/2 and 1 - 1/4: y is widened by the square
  // of the factor.
  EXPECT_FLOAT_EQ(xo, 0.5f * 0.1f);
  EXPECT_FLOAT_EQ(yo, 0.75f * 0.2f);

  // Gone: 0, and the old off-centre terms stay.
  PicaFloatUniforms[23][2] = -0.999f;
  // The changed -0.999 sits in the matrix's last row, which must hold -1 for the row to count as a
  // projection. The scales a and b are still intact, so they alone are not enough.
  EXPECT_EQ(pica_projection_aspect(), 0.0f);
  xo = yo = 0;
  pica_widescreen_adjust(&xo, &yo, 2.0f, 1.0f, 1.0f);
  EXPECT_FLOAT_EQ(xo, 0.05f);

  // A shear of 1 or less moves nothing.
  xo = yo = 0;
  pica_widescreen_adjust(&xo, &yo, 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(xo, 0.0f);
  EXPECT_EQ(yo, 0.0f);

  struct Case {
    const char* name;
    int row;
    float a, b, z0;
    float want;
  } cases[] = {
      {"the last row that fits", 92, 1.6666666f, -1.0f, 0.0f, 1.6666666f},
      {"an off-centre term too large", 40, 2.0f, -1.0f, 0.25f, 0.0f},
      {"a positive b", 40, 2.0f, 1.0f, 0.0f, 0.0f},
      {"a zero a", 40, 0.0f, -1.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing all uniforms also removes the matrix of the case before, wherever it stood. Without
    // this a rejected matrix could be hidden by an accepted one at another row.
    memset(PicaFloatUniforms, 0, sizeof PicaFloatUniforms);
    set_projection(c.row, c.a, c.b, c.z0, 0.0f);
    EXPECT_FLOAT_EQ(pica_projection_aspect(), c.want);
  }
  // The first row of a scan wins over a later one once remembered.
  memset(PicaFloatUniforms, 0, sizeof PicaFloatUniforms);
  set_projection(50, 2.0f, -1.0f, 0, 0);
  EXPECT_FLOAT_EQ(pica_projection_aspect(), 2.0f);
  // Row 50 still holds a valid matrix, so the remembered row answers and the aspect stays 2
  // although a lower row now offers 3.
  set_projection(10, 3.0f, -1.0f, 0, 0);
  EXPECT_FLOAT_EQ(pica_projection_aspect(), 2.0f);
}

TEST_F(Widescreen, WideningFactors) {
  struct Case {
    float aspect;
    int wide_culling;
    // kx and ky widen x and y, s is the shear. At aspect 2 the ratio to 5:3 is 1.2; with wide
    // culling that gives kx 1.2, ky 1.2 x 1.2 = 1.44 and s 1.2, without it only ky 1.2. At 1.3333
    // the target aspect sets both: 1.3333 and 1.0667. Aspects within 0.01 of 5:3, or as far off as
    // 0 and 8, give the neutral 1, 1, 0.
    float kx, ky, s;
  } cases[] = {
      {1.6666666f, 1, 1, 1, 0},  // exactly 5:3
      {1.6566666f, 1, 1, 1, 0},
      {1.6766666f, 1, 1, 1, 0},
      {2.0f, 1, 1.2f, 1.44f, 1.2f},
      {2.0f, 0, 1, 1.2f, 0},
      {1.3333f, 0, 1.7777778f / 1.3333f, 1.7777778f / 1.6666666f, 0},
      {1.0f, 0, 1, 1, 0},
      {8.0f, 1, 1, 1, 0},
      {0.0f, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aspect << " wide culling " << c.wide_culling);
    g_fake.wide_culling = c.wide_culling;
    // Starting from -1 proves that the neutral cases write all three outputs instead of leaving
    // them to the caller.
    float kx = -1, ky = -1, s = -1;
    pica_widescreen_scale(&kx, &ky, &s, c.aspect);
    EXPECT_FLOAT_EQ(kx, c.kx);
    EXPECT_FLOAT_EQ(ky, c.ky);
    EXPECT_FLOAT_EQ(s, c.s);
  }
}

TEST_F(Widescreen, FlatTopDraw) {
  // Viewport registers hold half sizes: 120 and 200 describe the 240 x 400 top screen on its side.
  // It runs before every case because a change, such as the replay flag or a texture, would
  // otherwise carry over into the next one.
  auto base = [] {
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
    PicaRegisterFile[0x041] = f24_bits(120.0f);
    PicaRegisterFile[0x043] = f24_bits(200.0f);
    g_fake.single_screen = 1;
    pica_replay_flags.active.store(0);
  };
  // The texture cases bracket the 6 MB of VRAM at physical 0x18000000. As addresses are stored in
  // units of 8 bytes, 0x185FFFF8 is the last one inside and 0x18600000 the first one past it. A
  // draw sampling VRAM is not taken as flat.
  struct Case {
    const char* name;
    void (*change)();
    int want;
  } cases[] = {
      {"flat", [] {}, 1},
      {"two screens", [] { g_fake.single_screen = 0; }, 0},
      {"another viewport", [] { PicaRegisterFile[0x043] = f24_bits(160.0f); }, 0},
      {"depth test", [] { PicaRegisterFile[0x107] = 1; }, 0},
      {"a replay", [] { pica_replay_flags.active.store(1); }, 0},
      {"texture in VRAM", [] { set_texture0(0x00400040, 0, 0x18000000); }, 0},
      {"texture at the end of the VRAM range", [] { set_texture0(0x00400040, 0, 0x185FFFF8); }, 0},
      {"texture past the range", [] { set_texture0(0x00400040, 0, 0x18600000); }, 1},
      {"texture in main memory", [] { set_texture0(0x00400040, 0, 0x20000000); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base();
    c.change();
    EXPECT_EQ(pica_is_flat_top_draw(), c.want);
  }
}

TEST_F(Widescreen, ClassifiesInterfaceDraws) {
  // The two scales differ so that a mix-up of the axes shows in the expected values.
  g_fake.hud_x = 0.8f;
  g_fake.hud_y = 0.9f;
  struct Case {
    const char* name;
    Quad q;
    void (*set_up)();
    // 0 leaves the draw alone, 1 is a box, 2 a panel and 3 a draw to be dropped.
    int want;
    float xs, ys;
  } cases[] = {
      {"no vertices", Quad{}, [] {}, 0, -99, -99},
      {"behind the eye", quad(0, 0.1f, 0, 0.1f, 0.0f), [] {}, 0, -99, -99},
      {"not flat", [] {
         Quad q = quad(0, 0.1f, 0, 0.1f);
         // x, y and w grow together, so the corner stays at the same NDC position and only its
         // depth differs from the other three. The draw is refused for its uneven w alone.
         for (float* f : {q.v[3].pos, q.v[3].pos + 1, q.v[3].pos + 3}) *f *= 1.2f;
         return q;
       }(),
       [] {}, 0, -99, -99},
      {"a box", quad(0.5f, 0.6f, -0.8f, -0.7f), [] {}, 1, 0.8f, 0.9f},
      {"a panel without texture", quad(-1, 1, 0.2f, 0.6f), [] {}, 2, 1, 0.9f},
      {"a copy of the screen", [] {
         // The texture coordinates cover exactly 240 x 400 texels of a 256 x 512 texture, the size
         // of the screen, and the draw keeps scale 1 on both axes. The next case has the same
         // geometry and texture but samples the whole 0 to 1 range, and so becomes a box with the
         // HUD scale.
         Quad q = quad(-1, 1, -1, 1);
         for (auto& p : q.v) {
           p.tc0[0] = p.pos[0] > 0 ? 0.9375f : 0.0f;  // 240 of 256
           p.tc0[1] = p.pos[1] > 0 ? 0.78125f : 0.0f;  // 400 of 512
         }
         return q;
       }(),
       [] { set_texture0(0x01000200, 0); }, 2, 1, 1},
      {"a full-screen picture of another size is a box", [] {
         Quad q = quad(-1, 1, -1, 1);
         for (auto& p : q.v) {
           p.tc0[0] = p.pos[0] > 0 ? 1.0f : 0.0f;
           p.tc0[1] = p.pos[1] > 0 ? 1.0f : 0.0f;
         }
         return q;
       }(),
       [] { set_texture0(0x01000200, 0); }, 1, 0.8f, 0.9f},
      {"a full span with a small texture is a panel", quad(-1, 1, -1, 1),
       [] { set_texture0(0x00200020, 0); }, 2, 1, 1},
      {"the world's circle", quad(-0.5f, 0.5f, -0.5f, 0.5f),
       [] {
         // Size, format and hash together identify the texture. The draw spans neither axis, yet
         // it counts as a panel and still takes the HUD scale on both.
         set_texture0(0x00800080, 11);
         g_fake.hash = 0x0d7b4b9f;
       },
       2, 0.8f, 0.9f},
      {"a marker that is dropped", quad(-0.5f, -0.4f, 0.4f, 0.5f),
       [] {
         set_texture0(0x00200020, 5);
         g_fake.hash = 0x257f31fa;
       },
       3, -99, -99},
      {"the same marker elsewhere", quad(-0.5f, -0.4f, 0.2f, 0.5f),
       [] {
         // The texture is the same as in the case before and only the lower edge moves, from 0.4
         // to 0.2. That turns a dropped draw into an ordinary box, so the position is part of the
         // rule.
         set_texture0(0x00200020, 5);
         g_fake.hash = 0x257f31fa;
       },
       1, 0.8f, 0.9f},
      {"a frame that is dropped", [] {
         Quad q = quad(-1.2f, 1.2f, -1.2f, 1.2f);
         // Doubling the slots makes this a draw of 12 vertices over the same four corners.
         q.slots.insert(q.slots.end(), q.slots.begin(), q.slots.end());
         return q;
       }(),
       [] {
         set_texture0(0x00400040, 11);
         g_fake.hash = 0x93b139ce;
       },
       3, -99, -99},
      {"far away without the layout camera", quad(0.5f, 0.6f, -0.8f, -0.7f, 2.0f), [] {}, 0, -99,
       -99},
      {"far away with the layout camera", quad(0.5f, 0.6f, -0.8f, -0.7f, 2.0f),
       [] {
         // These two uniforms mark the layout camera. With them a draw at w 2 is placed like one
         // at w 1; without them the same quad is left alone.
         PicaFloatUniforms[0][2] = 0.01f;
         PicaFloatUniforms[3][1] = -1.0f;
       },
       1, 0.8f, 0.9f},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
    memset(PicaFloatUniforms, 0, sizeof PicaFloatUniforms);
    g_fake.hash = 0;
    c.set_up();
    Placed p = place(c.q);
    EXPECT_EQ(p.result, c.want);
    EXPECT_FLOAT_EQ(p.xs, c.xs);
    EXPECT_FLOAT_EQ(p.ys, c.ys);
  }
}

TEST_F(Widescreen, AnyCameraSwitchTakesFarDrawsAsBoxes) {
  setenv("ZUM_QM_UI_ANYCAM", "1", 1);
  pica_widescreen_reset_for_tests();
  EXPECT_EQ(record_box(0.5f, 0.6f, -0.8f, -0.7f), 1);
  // No camera uniforms are set here, so the switch by itself lets the draw at w 2 through.
  Quad far = quad(0.5f, 0.6f, -0.8f, -0.7f, 2.0f);
  EXPECT_EQ(place(far).result, 1);
  unsetenv("ZUM_QM_UI_ANYCAM");
}

TEST_F(Widescreen, BoxOffsetsByThirds) {
  g_fake.hud_x = 0.8f;
  g_fake.hud_y = 0.9f;
  g_fake.fit_y = 0.95f;
  // The centre of a box picks its third, and the offset keeps that side's screen edge in place. On
  // the right 0.8 x 1 + 0.2 = 1. At the top the edge lands on the fitted limit: 0.9 x 1 + 0.05 =
  // 0.95. The case from 0.3 to 0.5 starts inside the middle third, but its centre 0.4 lies
  // outside.
  struct Case {
    const char* name;
    float l, o, t, u;
    float xo, yo;
  } cases[] = {
      {"centre exactly at x = 1/3", kThird, kThird, -0.1f, 0.1f, 0, 0},
      {"right of the middle third", 0.3f, 0.5f, -0.1f, 0.1f, 1 - 0.8f, 0},
      {"left", -0.6f, -0.5f, -0.1f, 0.1f, 0.8f - 1, 0},
      {"top", -0.1f, 0.1f, 0.5f, 0.6f, 0, 0.95f - 0.9f},
      {"bottom", -0.1f, 0.1f, -0.6f, -0.5f, 0, 0.9f - 0.95f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quad q = quad(c.l, c.o, c.t, c.u);
    Placed p = place(q);
    EXPECT_EQ(p.result, 1);
    EXPECT_FLOAT_EQ(p.xo, c.xo);
    EXPECT_FLOAT_EQ(p.yo, c.yo);
    EXPECT_EQ(p.adjust.texture_fix, 0);
    EXPECT_EQ(p.adjust.edge_push, 0);
  }
}

TEST_F(Widescreen, RecordedBoxesClusterIntoHudBoxes) {
  // One frame's boxes; the next frame's first box merges them.
  record_box(0.50f, 0.70f, -0.90f, -0.80f);  // A
  // A and B share x 0.58 to 0.70, which is 0.12 of A's 0.20, and they touch at y -0.80, so they
  // join.
  record_box(0.58f, 0.78f, -0.80f, -0.60f);  // B: over half of A's width over it
  record_box(0.70f, 0.95f, -0.90f, -0.80f);  // C: 0.08 over B, under half of B
  record_box(-0.9f, -0.7f, 0.50f, 0.60f);    // D
  record_box(-0.9f, -0.7f, 0.64f, 0.70f);    // E: 0.04 above D, joins it
  record_box(-0.9f, -0.7f, 0.76f, 0.80f);    // F: 0.06 above E, stays apart
  // G ends 0.02 below A but 0.12 below B, so only A is near enough to bring it into the cluster.
  record_box(0.61f, 0.69f, -0.95f, -0.92f);  // G: joins A and B through A
  pica_ui_box_bounds();
  // The four are A with B and G, then C, then D with E, then F.
  ASSERT_EQ(pica_hud_box_count(), 4);
  // The HUD boxes in the order of their first box; each the union of its cluster.
  float dx, dy;
  struct Probe {
    float box[4];
    int want;
  } probes[] = {
      {{0.50f, 0.78f, -0.95f, -0.60f}, 1},  // A, B, G
      {{0.70f, 0.95f, -0.90f, -0.80f}, 1},  // C
      {{0.50f, 0.95f, -0.90f, -0.80f}, 0},  // A and C together are no one box
  };
  for (const Probe& p : probes) EXPECT_EQ(pica_hud_box_match(&dx, &dy, p.box), p.want);

  // The recording list was emptied: nothing to merge next time.
  pica_ui_box_bounds();
  EXPECT_EQ(pica_hud_box_count(), 0);

  // The box merge happens by itself at the first box of a new frame.
  record_box(0.5f, 0.7f, -0.9f, -0.8f);
  // The counter serves as the frame number. The box that follows first merges the one noted in
  // frame 0 and is then noted for frame 1, so the count of 1 does not include it.
  pica_bottom_transfer_count.store(1);
  record_box(-0.1f, 0.1f, -0.1f, 0.1f);
  EXPECT_EQ(pica_hud_box_count(), 1);
}

TEST_F(Widescreen, AtMost256BoxesAFrame) {
  for (int i = 0; i < 300; ++i) {
    // Boxes 0.001 wide and 0.006 apart never overlap in x, so no two of them join and each would
    // give a HUD box of its own. The last starts at x 0.894, still on screen. The 44 past the
    // limit are not noted.
    const float x = -0.9f + 0.006f * float(i);
    record_box(x, x + 0.001f, 0.0f, 0.1f);
  }
  pica_ui_box_bounds();
  EXPECT_EQ(pica_hud_box_count(), 256);
}

TEST_F(Widescreen, HudBoxMatchWithItsMargin) {
  g_fake.hud_x = 0.8f;
  g_fake.hud_y = 0.9f;
  g_fake.fit_x = 1.0f;
  g_fake.fit_y = 0.95f;
  record_box(0.5f, 0.9f, -0.9f, -0.5f);    // the corner region
  record_box(-0.9f, -0.5f, -0.9f, -0.5f);  // bottom left: never matched
  pica_ui_box_bounds();
  // The margin around a HUD box lies between 0.01 and 0.03. A match returns the offsets of a
  // bottom-right box: 1 - 0.8 = 0.2 in x and 0.9 - 0.95 = -0.05 in y.
  struct Case {
    const char* name;
    float box[4];
    int want;
  } cases[] = {
      {"inside", {0.6f, 0.7f, -0.8f, -0.6f}, 1},
      {"0.01 past x1", {0.6f, 0.91f, -0.8f, -0.6f}, 1},
      {"0.03 past x1", {0.6f, 0.93f, -0.8f, -0.6f}, 0},
      {"0.01 below y0", {0.6f, 0.7f, -0.91f, -0.6f}, 1},
      {"0.03 below y0", {0.6f, 0.7f, -0.93f, -0.6f}, 0},
      {"inside the other box", {-0.8f, -0.6f, -0.8f, -0.6f}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float dx = 7, dy = 7;
    EXPECT_EQ(pica_hud_box_match(&dx, &dy, c.box), c.want);
    if (c.want) {
      EXPECT_FLOAT_EQ(dx, 1.0f - 0.8f);
      EXPECT_FLOAT_EQ(dy, 0.9f - 0.95f);
    }
  }

  // A whole draw, its y widened twice as much as its x.
  Quad q = quad(0.3f, 0.35f, -0.2f, -0.15f);
  float dx = 0, dy = 0;
  // Factor 2 takes x from 0.30..0.35 to 0.6..0.7, and y by 2 x 2 from -0.2..-0.15 to -0.8..-0.6,
  // which is inside the corner region. With factor 1 or 0.5 the draw stays left of x 0.5 and
  // matches nothing.
  EXPECT_EQ(pica_hud_draw_bounds(q.v.data(), q.slots.data(), 6, &dx, &dy, 2.0f), 1);
  EXPECT_EQ(pica_hud_draw_bounds(q.v.data(), q.slots.data(), 6, &dx, &dy, 1.0f), 0);
  EXPECT_EQ(pica_hud_draw_bounds(q.v.data(), q.slots.data(), 6, &dx, &dy, 0.5f), 0);
  g_fake.world_map = 0;
  EXPECT_EQ(pica_hud_draw_bounds(q.v.data(), q.slots.data(), 6, &dx, &dy, 2.0f), 0);
  g_fake.world_map = 1;
  // A single vertex with w 0 is enough to refuse the whole draw, as it has no NDC position.
  q.v[0].pos[3] = 0;
  EXPECT_EQ(pica_hud_draw_bounds(q.v.data(), q.slots.data(), 6, &dx, &dy, 2.0f), 0);
}

TEST_F(Widescreen, BoxSnapsToTheMiddleOfItsHudBox) {
  g_fake.hud_y = 0.9f;
  // An element whose parts straddle the y = 1/3 line moves as one.
  record_box(-0.9f, -0.7f, 0.20f, 0.60f);
  pica_ui_box_bounds();
  Quad low = quad(-0.85f, -0.75f, 0.20f, 0.30f);  // centre 0.25, the box's 0.4
  Placed p = place(low);
  EXPECT_EQ(p.result, 1);
  // The part's own centre of 0.25 is in the middle third and would give offset 0. The HUD box
  // around it is centred at 0.4, above 1/3, so the part takes the offset for the top.
  EXPECT_FLOAT_EQ(p.yo, 1.0f - 0.9f);
}

TEST_F(Widescreen, TimerBox) {
  g_fake.hud_x = 0.8f;
  float box[4];
  EXPECT_EQ(pica_hud_timer_box(box), 0);
  // Two digits of a timer in the top-right corner: 0.2 right of the 1/3 line.
  record_box(0.95f, 1.0f, -0.9f, -0.8f);
  record_box(0.85f, 0.95f, -0.9f, -0.8f);
  ASSERT_EQ(pica_hud_timer_box(box), 1);
  const float xo = 1.0f - 0.8f;
  // The box comes back as it will appear after placement: x runs from 0.8 x 0.85 + 0.2 = 0.88 to
  // 1.0, the union of both digits. y is unchanged because hud_y is 1.
  EXPECT_FLOAT_EQ(box[0], 0.8f * 0.85f + xo);
  EXPECT_FLOAT_EQ(box[1], 0.8f * 1.0f + xo);
  EXPECT_FLOAT_EQ(box[2], -0.9f);
  EXPECT_FLOAT_EQ(box[3], -0.8f);
  const float width = box[1] - box[0];

  // Next frame a digit more: a jump over 10 % keeps the width.
  pica_bottom_transfer_count.store(1);
  EXPECT_EQ(pica_hud_timer_box(box), 0) << "no corner draw yet this frame";
  // Scaled, this box is 0.8 x 0.30 = 0.24 wide, twice the 0.12 of the frame before, so the old
  // width stands.
  record_box(0.70f, 1.0f, -0.9f, -0.8f);
  ASSERT_EQ(pica_hud_timer_box(box), 1);
  EXPECT_FLOAT_EQ(box[1] - box[0], width);
  // Within 10 %: the new width is taken.
  pica_bottom_transfer_count.store(2);
  // The scaled width is now 0.112, about 7 % under 0.12, which is close enough to replace it.
  record_box(0.86f, 1.0f, -0.9f, -0.8f);
  ASSERT_EQ(pica_hud_timer_box(box), 1);
  EXPECT_NEAR(box[1] - box[0], 0.8f * 0.14f, 1e-6);

  // A box that does not reach the corner is no timer.
  pica_bottom_transfer_count.store(3);
  record_box(0.4f, 0.5f, -0.9f, -0.8f);
  EXPECT_EQ(pica_hud_timer_box(box), 0);

  // Pictures between frames record nothing.
  pica_bottom_transfer_count.store(4);
  fi_rerun_active.store(1);
  record_box(0.86f, 1.0f, -0.9f, -0.8f);
  // The flag is cleared before asking, so the 0 below comes from the box not having been noted and
  // not from the query being made during a rerun.
  fi_rerun_active.store(0);
  EXPECT_EQ(pica_hud_timer_box(box), 0);
}

TEST_F(Widescreen, PanelPlacement) {
  g_fake.hud_x = 0.8f;
  g_fake.hud_y = 0.9f;
  struct Case {
    const char* name;
    float l, o, t, u;
    float xs, ys, xo, yo;
  } cases[] = {
      // A full-width strip keeps its width and shrinks towards its middle.
      {"full width", -1, 1, 0.2f, 0.6f, 1, 0.9f, 0, (1 - 0.9f) * 0.4f},
      // A full-height column takes the HUD scale and moves by thirds.
      {"full height on the left", -0.9f, -0.5f, -1, 1, 0.8f, 1, 0.8f - 1, 0},
      {"full height in the middle", -0.1f, 0.1f, -1, 1, 0.8f, 1, 0, 0},
      {"the whole screen", -1, 1, -1, 1, 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quad q = quad(c.l, c.o, c.t, c.u);
    Placed p = place(q);
    EXPECT_EQ(p.result, 2);
    EXPECT_FLOAT_EQ(p.xs, c.xs);
    EXPECT_FLOAT_EQ(p.ys, c.ys);
    EXPECT_NEAR(p.xo, c.xo, 1e-6);
    EXPECT_NEAR(p.yo, c.yo, 1e-6);
    EXPECT_EQ(p.adjust.texture_fix, 0) << "no texture unit on";
  }
}

TEST_F(Widescreen, PanelPatternFollowsTheScaledPanel) {
  g_fake.hud_x = 0.8f;
  g_fake.hud_y = 0.9f;
  // A full-width panel whose texture repeats along u (unit 0) and v (unit 1)
  // and is clamped along unit 0's v: u = 2x + 0.5y + 0.25, unit 1 v = -x + 3.
  set_texture0(0x00100010, 0);
  PicaRegisterFile[0x080] |= 2;
  // Bits 12 and up hold the wrap mode along u, bits 8 and up along v. 2 repeats, 3 repeats
  // mirrored and 0 clamps; the test expects both repeating modes to be corrected and the clamped
  // one not.
  PicaRegisterFile[0x083] = 2u << 12 | 0u << 8;
  PicaRegisterFile[0x093] = 0u << 12 | 3u << 8;
  Quad q = quad(-1, 1, 0.2f, 0.6f);
  // The point lies on the same texture plane as the corners, so the fit must still return the
  // exact gradients with five points.
  PicaVertexOut extra{};  // a fifth point, off the rectangle's corners
  extra.pos[0] = 0.3f;
  extra.pos[1] = 0.5f;
  extra.pos[3] = 1;
  q.v.push_back(extra);
  q.slots.push_back(4);
  for (auto& p : q.v) {
    const float x = p.pos[0], y = p.pos[1];
    p.tc0[0] = 2 * x + 0.5f * y + 0.25f;
    p.tc0[1] = 7;
    p.tc1[1] = -x + 3;
  }
  Placed p = place(q);
  ASSERT_EQ(p.result, 2);
  ASSERT_EQ(p.adjust.texture_fix, 1);
  EXPECT_NEAR(p.adjust.x_coef[0], 2.0f, 1e-4);
  EXPECT_NEAR(p.adjust.y_coef[0], 0.5f, 1e-4);
  // The coefficients go by unit, u before v: index 0 and 1 are unit 0, index 3 is v of unit 1.
  EXPECT_EQ(p.adjust.x_coef[1], 0.0f);  // clamped
  EXPECT_NEAR(p.adjust.x_coef[3], -1.0f, 1e-4);
  EXPECT_NEAR(p.adjust.y_coef[3], 0.0f, 1e-4);
  // The panel keeps its full width while the HUD shrinks to 0.8, so its pattern has to repeat 1 /
  // 0.8 = 1.25 times as densely. In y the panel itself already shrinks by 0.9, which leaves
  // nothing to correct.
  EXPECT_FLOAT_EQ(p.adjust.rel_scale_x, 1.0f / 0.8f);
  EXPECT_FLOAT_EQ(p.adjust.rel_scale_y, 1.0f);
  EXPECT_FLOAT_EQ(p.adjust.anchor_y, 0.4f);

  // Applied: a vertex's u grows by its distance from the anchor times the
  // extra scale, along the fitted gradient.
  std::vector<PicaVertexOut> v = q.v;
  pica_widescreen_adjust_vertices(v.data(), int(v.size()), &p.adjust);
  for (size_t i = 0; i < v.size(); ++i) {
    // With the anchor at 0, a vertex at x 1 gives dx 0.25: unit 0's u gains 2 x 0.25 = 0.5 and
    // unit 1's v loses 0.25. Positions do not change, as the panel's own scale is applied
    // elsewhere.
    const float dx = (q.v[i].pos[0] - p.adjust.anchor_x) * (1.0f / 0.8f - 1.0f);
    EXPECT_NEAR(v[i].tc0[0], q.v[i].tc0[0] + 2 * dx, 1e-4);
    EXPECT_EQ(v[i].tc0[1], 7.0f);
    EXPECT_NEAR(v[i].tc1[1], q.v[i].tc1[1] - dx, 1e-4);
    EXPECT_EQ(v[i].pos[0], q.v[i].pos[0]);
  }

  // Points on one line give no plane: no fix.
  Quad line = quad(-1, 1, 0.3f, 0.3f);
  for (auto& pt : line.v) pt.tc0[0] = pt.pos[0];
  Placed flat = place(line);
  EXPECT_EQ(flat.result, 2);
  EXPECT_EQ(flat.adjust.texture_fix, 0);
}

TEST_F(Widescreen, BlackSurroundIsPushedOutward) {
  set_texture0(0x00080008, 10);
  g_fake.hash = 0xdc38d7a7;
  Quad q = quad(-1.05f, 1.05f, -1.05f, 1.05f, 2.0f);
  Quad inner = quad(-0.5f, 0.5f, -0.5f, 0.5f, 2.0f);
  q.v.insert(q.v.end(), inner.v.begin(), inner.v.end());
  q.slots.clear();
  // 24 is the vertex count this texture is recognised with. The slots visit each of the eight
  // vertices three times and are not meant to form sensible triangles.
  for (int i = 0; i < 24; ++i) q.slots.push_back(uint32_t(i % 8));
  Placed p = place(q);
  ASSERT_EQ(p.result, 2);
  ASSERT_EQ(p.adjust.edge_push, 1);
  std::vector<PicaVertexOut> v = q.v;
  pica_widescreen_adjust_vertices(v.data(), int(v.size()), &p.adjust);
  // The push is 20 NDC units, so it is multiplied by w like the position: (-1.05 - 20) x 2 =
  // -42.1. Vertices inside the screen must stay identical to the last bit, or the opening in the
  // middle would change shape.
  EXPECT_FLOAT_EQ(v[0].pos[0], (-1.05f - 20.0f) * 2.0f);
  EXPECT_FLOAT_EQ(v[0].pos[1], (-1.05f - 20.0f) * 2.0f);
  EXPECT_FLOAT_EQ(v[3].pos[0], (1.05f + 20.0f) * 2.0f);
  EXPECT_FLOAT_EQ(v[3].pos[1], (1.05f + 20.0f) * 2.0f);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(memcmp(&v[i], &q.v[i], sizeof v[i]), 0);
}

TEST_F(Widescreen, KnownInterfaceTextures) {
  struct Case {
    const char* name;
    uint32_t dims, format, hash, vertices;
    bool on;
    int want;
  } cases[] = {
      {"circle", 0x00800080, 11, 0xed7fc8ed, 3, true, 1},
      {"circle, second hash", 0x00800080, 11, 0x0d7b4b9f, 3, true, 1},
      {"circle, unit off", 0x00800080, 11, 0xed7fc8ed, 3, false, 0},
      {"circle, other format", 0x00800080, 10, 0xed7fc8ed, 3, true, 0},
      {"surround", 0x00080008, 10, 0xdc38d7a7, 24, true, 1},
      {"surround texture, 23 vertices", 0x00080008, 10, 0xdc38d7a7, 23, true, 0},
      {"other hash", 0x00800080, 11, 0x12345678, 3, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
    set_texture0(c.dims, c.format);
    if (!c.on) PicaRegisterFile[0x080] = 0;
    // Here the vertex count is read from the draw register and not from a slot list. Only the
    // surround depends on it; the circle is recognised with 3.
    PicaRegisterFile[0x228] = c.vertices;
    g_fake.hash = c.hash;
    EXPECT_EQ(pica_is_known_ui_texture(), c.want);
  }
}

TEST_F(Widescreen, DebugLinesForTheChosenCalls) {
  // The first number is the first call to log and the second how many, so this logs calls 1 and 2.
  // Boxes and panels share the one numbering.
  setenv("ZUM_QM_UIDBG", "1,2", 1);
  setenv("ZUM_QM_UIDBG_UNI", "1", 1);
  pica_widescreen_reset_for_tests();
  PicaRegisterFile[0x101] = 0xABC;
  g_pica_run.list_address.store(0x14123450);
  CaptureStderr();
  record_box(0.5f, 0.6f, -0.8f, -0.7f);  // call 0: not logged
  record_box(0.5f, 0.6f, -0.8f, -0.7f);  // 1
  Quad panel = quad(-1, 1, 0.2f, 0.6f);
  place(panel);                          // 2
  record_box(0.5f, 0.6f, -0.8f, -0.7f);  // 3: past the count
  const std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("uidbg: box x 0.500..0.600 y -0.800..-0.700 w 1.0..1.0 scale 1.000 1.000 "
                     "edges 1.000 1.000 -> off 0.000 0.000 (6 vertices, tex 00000000 key 00000000 "
                     "dim 00000000 fmt 0, frame 0, list 14123450, shader 0000000000001234, blend "
                     "00000abc, world aspect 0.000)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("uidbg: shader 0000000000001234 uniforms: c0(0 0 0 0) c1(0 0 0 0)"),
            std::string::npos);
  // c95 followed by the booleans shows that the dump reaches the last float uniform.
  EXPECT_NE(err.find(" c95(0 0 0 0) bool 0000 int0 00000000\n"), std::string::npos);
  EXPECT_NE(err.find("uidbg: panel x -1.000..1.000 y 0.200..0.600 -> scale 1.000 1.000 off 0.000 "
                     "0.000, pattern 0 (6 vertices, tex 00000000 0x0 key 00000000 fmt 0, param "
                     "00000000)\n"),
            std::string::npos)
      << err;
  // Counts the prefix instead of line breaks: one box, one panel and a single dump of uniforms,
  // although both logged calls use the same shader.
  size_t lines = 0;
  for (size_t at = err.find("uidbg: "); at != std::string::npos; at = err.find("uidbg: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << "two calls logged, one shader's uniforms once:\n" << err;
  unsetenv("ZUM_QM_UIDBG");
  unsetenv("ZUM_QM_UIDBG_UNI");
}

TEST_F(Widescreen, DebugLogWaitsForItsDelay) {
  setenv("ZUM_QM_UIDBG", "0,1", 1);
  setenv("ZUM_QM_UIDBG_FROM", "2.5", 1);
  pica_widescreen_reset_for_tests();
  CaptureStderr();
  // The delay runs from this first call, not from program start. At 102.4 only 2.4 s have passed
  // and the log stays silent; 102.5 is exactly 2.5 s later and counts as reached, both numbers
  // being exact in binary.
  record_box(0.5f, 0.6f, -0.8f, -0.7f);  // reads the switch at 100 s
  g_fake.now = 102.4;
  record_box(0.5f, 0.6f, -0.8f, -0.7f);
  EXPECT_EQ(GetCapturedStderr(), "");
  g_fake.now = 102.5;
  CaptureStderr();
  record_box(0.5f, 0.6f, -0.8f, -0.7f);  // call 0 after the delay
  // Calls made during the delay were not numbered, so the one before this was call 0 and used up
  // the count of 1.
  record_box(0.5f, 0.6f, -0.8f, -0.7f);
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("uidbg: box"), 0u) << err;
  EXPECT_EQ(err.find("uidbg: box", 1), std::string::npos) << err;
  unsetenv("ZUM_QM_UIDBG");
  unsetenv("ZUM_QM_UIDBG_FROM");
}

}  // namespace
