// The touch frame on the top screen, on the real PICA front end with a
// recorder in the renderer's place: recording with copied draw buffers, the
// transfer state machine (frame N drawn into frame N + 1), the overlay replay
// with its transform, backdrop, skips and seen draws, the HUD items placed
// around the timer, and the decisions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "gpu/gpu_internal.h"
#include "overlay/overlay.h"
#include "settings/settings.h"
#include "tests/game/touch_frame_util.h"
#include "tests/gpu/pica_draw_util.h"

namespace {

using namespace touchtest;

constexpr uint32_t kMap1 = 0x249082F4, kMap2 = 0x552492BD;
constexpr uint32_t kBlock1 = 0xFFB245FA, kBlock2 = 0xAF0B94E4;

struct Drawn {
  std::vector<std::array<float, 2>> xy;  // x/w, y/w of each distinct vertex
  uint32_t r41, r43, r68, r65, r66, r67, r107, colour;
  bool dropped;
  std::array<float, 4> rgba;  // the first vertex's colour
};

const char* const kSwitches[] = {"ZUM_QM_OVERLAY",      "ZUM_QM_HUD_ON_TOP", "ZUM_QM_NO_TOUCH_COPY",
                                 "ZUM_QM_HUD_NO_DEPTH", "ZUM_QM_OVSKIP",     "ZUM_QM_HUDLOG",
                                 "ZUM_QM_OVTRACE",      "ZUM_QM_OVKEYS"};

struct Touch : PicaFixture {
  static Touch*& current() {
    static Touch* t = nullptr;
    return t;
  }
  std::vector<Drawn> drawn;
  int hardware = 1;
  int triangles = 0;
  static int timer_box(float box[4]) {
    if (!current()->timer_on) return 0;
    memcpy(box, current()->timer, sizeof current()->timer);
    return 1;
  }
  bool timer_on = false;
  float timer[4] = {0.92f, 0.98f, -0.98f, -0.90f};

  PicaDrawCalls calls = {
      [] { return current()->hardware; },
      [] { return 0; },
      [] { return 1; },
      [](const PicaVertexOut* v, const uint32_t*, const uint32_t* slots, int distinct,
         const uint32_t*, int, int) {
        const uint32_t* r = PicaRegisterFile;
        Drawn d{{},       r[0x041], r[0x043], r[0x068], r[0x065], r[0x066],
                r[0x067], r[0x107], r[0x11D], false,    {}};
        for (int i = 0; i < distinct; ++i) {
          const float* p = v[slots[i]].pos;
          d.xy.push_back({p[0] / p[3], p[1] / p[3]});
        }
        if (distinct > 0) memcpy(d.rgba.data(), v[slots[0]].color, sizeof d.rgba);
        d.dropped = pica_overlay_key_box(v, slots, distinct) != 0;
        current()->drawn.push_back(d);
      },
      [] { return 0; },
      [] { return 0; },
      [] { return 0; },
      [] { return 0; },
      [] { return 0.0f; },
      [](float*, float*, const float*) { return 0; },
      [](int, int, int) {},
      [](const PicaVertexOut*, const PicaVertexOut*, const PicaVertexOut*) {
        ++current()->triangles;
      },
      [](int, int) {},
  };

  void SetUp() override {
    for (const char* s : kSwitches) unsetenv(s);
    PicaFixture::SetUp();
    current() = this;
    Restart();
  }
  void TearDown() override {
    pica_set_draw_calls(nullptr);
    qm_hud_timer_source = pica_hud_timer_box;
    for (const char* s : kSwitches) unsetenv(s);
    QM::published_settings.panel_scale.store(1.0f);
    QM::published_settings.menu_backdrop.store(0.5f);
    qm_3ds_mode_on.store(false);
    qm_touch_frame_reset_for_tests();
    qm_signature_reset_for_tests();
    qm_layout_reset_for_tests();
    PicaFixture::TearDown();
    current() = nullptr;
  }
  // Everything back to the start, the switches read again.
  void Restart() {
    pica_reset_for_tests();
    qm_touch_frame_reset_for_tests();
    qm_signature_reset_for_tests();
    qm_layout_reset_for_tests();
    set_up_pass_through(0);
    pica_set_draw_calls(&calls);
    qm_hud_timer_source = timer_box;
    drawn.clear();
  }

  // A touch frame recorded and closed (the signature then set when given),
  // then the next top picture; returns where that picture's draws start.
  size_t FrameThenTop(const Quads& quads, const std::vector<uint32_t>& signature = {}) {
    record_touch_frame(quads, signature);
    const size_t from = drawn.size();
    top_transfer();
    return from;
  }
  // The draws of the last replay (those into the top target), kept or not.
  std::vector<Drawn> Replayed(size_t from) {
    std::vector<Drawn> out;
    for (size_t i = from; i < drawn.size(); ++i) {
      if (drawn[i].colour == 0x18000000 / 8) out.push_back(drawn[i]);
    }
    return out;
  }
};

float f24(uint32_t v) { return pica_float24_to_float(v); }

TEST_F(Touch, Float24) {
  const struct {
    float in;
    uint32_t out;
  } rows[] = {
      {120.0f, 0x45E000},
      {-1.0f, 0xBF0000},
      {1.0f, 0x3F0000},
      {0.0f, 0x000000},
      {-0.0f, 0x800000},
      {1e-20f, 0x000000},
      {-1e-20f, 0x800000},
      {1e30f, 0x7F0000},
      {-1e30f, 0xFF0000},
      {1.0f + 1.0f / 131072, 0x3F0000},  // the 17th mantissa bit is cut, not rounded
      {108.0f, 0x45B000},
  };
  for (const auto& r : rows) EXPECT_EQ(qm_float_to_float24(r.in), r.out) << r.in;
}

TEST_F(Touch, HelperQuadDrawsItsVerticesInItsColour) {
  const float positions[6] = {-1, -0.5f, 0.25f, -0.5f, 0.25f, 1};
  const float colour[4] = {0.7f, 0.32f, 0, 1};
  pica_draw_helper_quad(positions, 3, colour);
  ASSERT_EQ(drawn.size(), 1u);
  const Drawn& d = drawn[0];
  ASSERT_EQ(d.xy.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(d.xy[i][0], positions[2 * i]) << i;
    EXPECT_FLOAT_EQ(d.xy[i][1], positions[2 * i + 1]) << i;
  }
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(d.rgba[c], colour[c], 1e-4) << c;
  EXPECT_EQ(d.r43, 0x469000u) << "the top screen's viewport";
  EXPECT_EQ(d.r107, 0xF00u);
  EXPECT_EQ(PicaRegisterFile[0x101], 0x01760000u);
  EXPECT_EQ(PicaRegisterFile[0x25E] & 0x300, 0u);
}

TEST_F(Touch, RecordingCopiesDrawBuffersIntoAlternatingHalves) {
  top_draw();
  top_transfer();
  touch_frame({{-0.5f, 0.5f, -0.5f, 0.5f}});
  const uint32_t game_base = PicaRegisterFile[0x200];
  touch_transfer();
  QmTouchDebug d = qm_touch_debug();
  ASSERT_EQ(d.frame_number, 1u);
  EXPECT_EQ(d.last_draws, 1u);
  std::vector<uint32_t> regs;
  int draw_at = -1;
  for (uint32_t i = 0; i < d.previous_count; ++i) {
    regs.push_back(d.previous[i].reg);
    if (d.previous[i].reg == 0x22E) draw_at = int(i);
  }
  ASSERT_GE(draw_at, 1);
  EXPECT_EQ(std::count(regs.begin(), regs.end(), 0x238u), 0);
  // Pointed at the first half of the copy area, drawn, then put back.
  EXPECT_EQ(regs[draw_at - 1], 0x200u);
  EXPECT_EQ(d.previous[draw_at - 1].value, 0x18DE0000u >> 3);
  EXPECT_EQ(regs[draw_at + 1], 0x200u);
  EXPECT_EQ(d.previous[draw_at + 1].value, game_base);
  EXPECT_EQ(d.previous_count - draw_at - 1, 13u) << "0x200 and the twelve loaders restored";

  // The next frame's copies go to the other half.
  top_transfer();
  touch_frame({{-0.5f, 0.5f, -0.5f, 0.5f}});
  touch_transfer();
  d = qm_touch_debug();
  bool other_half = false;
  for (uint32_t i = 0; i < d.previous_count; ++i) {
    other_half |= d.previous[i].reg == 0x200 && d.previous[i].value == 0x18E00000u >> 3;
  }
  EXPECT_TRUE(other_half);

  // Without copies the draw is recorded as written.
  setenv("ZUM_QM_NO_TOUCH_COPY", "1", 1);
  Restart();
  top_draw();
  top_transfer();
  touch_frame({{-0.5f, 0.5f, -0.5f, 0.5f}});
  touch_transfer();
  d = qm_touch_debug();
  for (uint32_t i = 0; i < d.previous_count; ++i) EXPECT_NE(d.previous[i].reg, 0x200u);
}

TEST_F(Touch, OverlayOfFrameNIsDrawnIntoFrameNPlusOne) {
  setenv("ZUM_QM_OVERLAY", "1", 1);
  Restart();
  top_draw();
  top_transfer();
  EXPECT_EQ(qm_menu_over(), 0) << "nothing recorded yet";
  // Offset x -10, y 5; scissor corners (20, 30) and (1000, 1010).
  touch_frame({{-1, 1, -1, 1}, {-0.5f, 0.5f, -0.5f, 0.5f}}, (0x3F6u) | 5u << 16, 20 | 30u << 16,
              1000 | 1010u << 16);
  // The game reuses its buffer before the replay: the copy is what is drawn.
  put_quad(6, 0.9f, 0.95f, 0.9f, 0.95f);
  touch_transfer();
  size_t from = drawn.size();
  EXPECT_TRUE(Replayed(from).empty()) << "a touch-screen transfer replays nothing";

  top_transfer();
  std::vector<Drawn> r = Replayed(from);
  ASSERT_EQ(r.size(), 3u) << "backdrop, the full-screen draw (dropped), the quad";
  EXPECT_EQ(qm_menu_over(), 1);
  // The backdrop: the whole top picture, the top screen's own viewport.
  EXPECT_FALSE(r[0].dropped);
  EXPECT_EQ(r[0].r43, 0x469000u);
  EXPECT_EQ(r[0].xy.size(), 6u);
  // Full-screen backgrounds are left out of the overlay.
  EXPECT_TRUE(r[1].dropped);
  // On 16:9 with widescreen on and panel scale 1: sx 0.9, sy 0.84375, 12, 65.
  const Drawn& q = r[2];
  EXPECT_FALSE(q.dropped);
  EXPECT_FLOAT_EQ(f24(q.r41), 108.0f);
  EXPECT_FLOAT_EQ(f24(q.r43), 135.0f);
  EXPECT_EQ(q.r68, 3u | 69u << 16) << std::hex << q.r68;  // -10 * 0.9 + 12, 5 * 0.84375 + 65
  EXPECT_EQ(q.r66, 30u | 90u << 16) << std::hex << q.r66;
  EXPECT_EQ(q.r67, 912u | 917u << 16) << std::hex << q.r67;
  EXPECT_FLOAT_EQ(q.xy[0][0], -0.5f) << "the copied vertices, not the reused buffer";

  // The seen draws: the quad in touch-screen pixels (viewport offset -10, 5).
  std::vector<QmSeenDraw> seen;
  qm_seen_draws_previous(&seen);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FLOAT_EQ(seen[0].x0, 320 - (1.5f * 160 + 5));
  EXPECT_FLOAT_EQ(seen[0].x1, 320 - (0.5f * 160 + 5));
  EXPECT_FLOAT_EQ(seen[0].y0, 240 - (1.5f * 120 - 10));
  EXPECT_FLOAT_EQ(seen[0].y1, 240 - (0.5f * 120 - 10));

  // No new touch frame: the same one is drawn again at the next top picture.
  touch_transfer();
  from = drawn.size();
  top_transfer();
  EXPECT_EQ(Replayed(from).size(), 3u);
  // The PICA state is the game's again.
  EXPECT_EQ(PicaRegisterFile[0x11D], kTouchPhysical / 8);
  EXPECT_EQ(pica_replay_active(), 0);
}

// A picture between two game frames repeats the frame's own decision and
// leaves the recording and the seen draws alone.
TEST_F(Touch, PicturesBetweenFramesRepeatTheFramesDecision) {
  setenv("ZUM_QM_OVERLAY", "1", 1);
  Restart();
  top_draw();
  top_transfer();
  touch_frame({{-0.5f, 0.5f, -0.5f, 0.5f}});
  touch_transfer();
  top_transfer();
  const QmTouchDebug before = qm_touch_debug();
  std::vector<QmSeenDraw> seen;
  qm_seen_draws_clear();
  qm_seen_draw_add(1, 2, 3, 4, 5);  // stays in the current list unless a replay clears it

  g_fi.last.store(0);
  g_fi.last_menu_over.store(1);
  fi_rerun_active.store(1);
  size_t from = drawn.size();
  pica_screen_transfer_hook(kTopGuest + FI_SHADOW_OFFSET, kTopDims, kTopDims);
  EXPECT_EQ(drawn.size() - from, 2u) << "backdrop and the quad";
  // The game's own address is not the re-run's picture.
  from = drawn.size();
  pica_screen_transfer_hook(kTopGuest, kTopDims, kTopDims);
  EXPECT_EQ(drawn.size(), from);
  fi_rerun_active.store(0);
  g_fi.last.store(-1);
  g_fi.last_menu_over.store(0);

  const QmTouchDebug after = qm_touch_debug();
  EXPECT_EQ(after.frame_ended, before.frame_ended);
  EXPECT_EQ(pica_touch_frame.recording.load(), 1);
  qm_seen_draws_flip();
  qm_seen_draws_previous(&seen);
  ASSERT_EQ(seen.size(), 1u) << "not cleared by the re-run";
  EXPECT_EQ(seen[0].hash, 1u);
}

// A touch frame too big for the log: recording stops there, and what was
// recorded is still the frame that is replayed.
TEST_F(Touch, AFrameThatFillsTheLogIsStillTaken) {
  setenv("ZUM_QM_OVERLAY", "1", 1);
  Restart();
  FrameThenTop({{-0.5f, 0.5f, -0.5f, 0.5f}}, {kMenu});
  touch_frame({{-0.2f, 0.2f, -0.2f, 0.2f}});
  while (pica_touch_frame.count < PICA_TOUCH_LOG_MAX) {
    pica_write_reg_full(0x103, 0);  // the blend colour, again and again
  }
  pica_write_reg_full(0x103, 1);  // past the log's end
  touch_frame({{0.6f, 0.7f, 0.6f, 0.7f}});
  touch_transfer();
  QmTouchDebug d = qm_touch_debug();
  EXPECT_EQ(d.frame_number, 2u);
  EXPECT_EQ(d.previous_count, PICA_TOUCH_LOG_MAX);
  EXPECT_EQ(d.last_draws, 2u);

  const size_t from = drawn.size();
  top_transfer();
  std::vector<Drawn> r = Replayed(from);
  ASSERT_EQ(r.size(), 2u) << "the backdrop and the recorded quad, not the one past the end";
  EXPECT_FLOAT_EQ(r[1].xy[0][0], -0.2f) << "the new frame's quad, not the older frame's";

  // The next frame records from the start again.
  touch_frame({{-0.5f, 0.5f, -0.5f, 0.5f}});
  touch_transfer();
  d = qm_touch_debug();
  EXPECT_EQ(d.frame_number, 3u);
  EXPECT_LT(d.previous_count, 100u);
}

TEST_F(Touch, BackdropFollowsTheSetting) {
  setenv("ZUM_QM_OVERLAY", "1", 1);
  for (float backdrop : {-0.2f, 1.7f}) {
    Restart();
    QM::published_settings.menu_backdrop.store(backdrop);
    const size_t from = FrameThenTop({{-0.5f, 0.5f, -0.5f, 0.5f}});
    EXPECT_EQ(Replayed(from).size(), backdrop < 0 ? 1u : 2u) << backdrop;
  }
}

TEST_F(Touch, NoReplayWithoutTheConditions) {
  // Overlay off by the switch and no course: nothing is replayed.
  setenv("ZUM_QM_OVERLAY", "0", 1);
  Restart();
  size_t from = FrameThenTop({{-0.5f, 0.5f, -0.5f, 0.5f}});
  EXPECT_TRUE(Replayed(from).empty());
  EXPECT_EQ(qm_menu_over(), 0);

  // A touch frame without draws is not taken: the last one stays.
  unsetenv("ZUM_QM_OVERLAY");
  Restart();
  FrameThenTop({{-0.5f, 0.5f, -0.5f, 0.5f}});
  touch_frame({});
  touch_transfer();
  EXPECT_EQ(qm_touch_debug().frame_number, 1u);
  EXPECT_EQ(qm_touch_debug().last_draws, 1u);

  // A top transfer from another source than the top target replays nothing.
  setenv("ZUM_QM_OVERLAY", "1", 1);
  Restart();
  top_draw();
  top_transfer();
  touch_frame({{-0.5f, 0.5f, -0.5f, 0.5f}});
  touch_transfer();
  from = drawn.size();
  pica_screen_transfer_hook(kTopGuest + 0x1000, kTopDims, kTopDims);
  EXPECT_TRUE(Replayed(from).empty());
  // Transfers other than 240 wide are not the screens'.
  pica_screen_transfer_hook(kTopGuest, 400 | 240u << 16, 400 | 240u << 16);
  EXPECT_TRUE(Replayed(from).empty());
}

TEST_F(Touch, SoftwarePathLeavesOutWhatTheOverlayLeavesOut) {
  setenv("ZUM_QM_OVERLAY", "1", 1);
  Restart();
  hardware = 0;
  QM::published_settings.menu_backdrop.store(0);
  top_draw();
  top_transfer();
  touch_frame({{-1, 1, -1, 1}, {-0.5f, 0.5f, -0.5f, 0.5f}});
  touch_transfer();
  triangles = 0;
  top_transfer();
  EXPECT_EQ(triangles, 2) << "only the quad: the full-screen draw is left out";
}

TEST_F(Touch, HudItemsAroundTheTimer) {
  timer_on = true;
  size_t from = FrameThenTop(kHudFrame, {kHud1, kHud2});
  EXPECT_EQ(pica_frame_had_hud_replay(), 1);
  EXPECT_EQ(qm_menu_over(), 0);
  std::vector<Drawn> r = Replayed(from);
  // Measuring: all five offered and dropped; then the depth reset; then the
  // four items.
  ASSERT_EQ(r.size(), 10u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(r[i].dropped) << i;
  EXPECT_EQ(r[5].r107, 0x1011u) << "depth written everywhere, colour untouched";
  QmTouchDebug d = qm_touch_debug();
  EXPECT_EQ(d.measured_draws, 5);
  const uint8_t groups[5] = {0xFF, 0, 1, 2, 3};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.box_groups[i], groups[i]) << i;

  // Where each item's box lands on the top screen (clip coordinates).
  const float Tx0 = timer[0], Tx1 = timer[1], Ty0 = timer[2];
  auto top_clip = [](const Drawn& q, float x, float y) {
    const float hw = f24(q.r41), hh = f24(q.r43);
    const float ox = float(int32_t(q.r68 << 22) >> 22), oy = float(int32_t(q.r68 << 6) >> 22);
    return std::array<float, 2>{((x + 1) * hw + ox) / 120 - 1, ((y + 1) * hh + oy) / 200 - 1};
  };
  const float px = 1.0f / 120, py = 1.0f / 200;  // one pixel: offsets are rounded
  for (int i = 6; i < 10; ++i) EXPECT_FALSE(r[i].dropped);
  // The ring: level with the timer and as tall, centred along the screen.
  const auto ring0 = top_clip(r[6], -0.4f, -0.3f), ring1 = top_clip(r[6], 0.4f, 0.3f);
  EXPECT_NEAR(ring0[0], Tx0, px);
  EXPECT_NEAR(ring1[0], Tx1, px);
  EXPECT_NEAR(ring0[1] + ring1[1], 0, 2 * py);
  // The name: at the bottom edge as the timer is at the top, at the far end.
  const auto name0 = top_clip(r[7], 0.7f, 0.5f), name1 = top_clip(r[7], 0.9f, 0.9f);
  EXPECT_NEAR(name0[0], -Tx1, px);
  EXPECT_NEAR(name1[0] - name0[0], Tx1 - Tx0, px);
  EXPECT_NEAR(name1[1], -Ty0, py);
  // The medals: centred.
  const auto med0 = top_clip(r[8], 0.7f, -0.1f), med1 = top_clip(r[8], 0.9f, 0.1f);
  EXPECT_NEAR(med0[0], -Tx1, px);
  EXPECT_NEAR(med0[1] + med1[1], 0, 2 * py);
  // The lives: on the timer's side.
  const auto lives0 = top_clip(r[9], 0.7f, -0.9f);
  EXPECT_NEAR(lives0[0], -Tx1, px);
  EXPECT_NEAR(lives0[1], Ty0, py);

  // The same touch frame again: no second measuring pass.
  touch_transfer();
  from = drawn.size();
  top_transfer();
  EXPECT_EQ(Replayed(from).size(), 5u);

  // No timer this frame: no items, the flag is 0.
  timer_on = false;
  touch_transfer();
  from = drawn.size();
  top_transfer();
  EXPECT_TRUE(Replayed(from).empty());
  EXPECT_EQ(pica_frame_had_hud_replay(), 0);
}

TEST_F(Touch, HudItemsSwitches) {
  setenv("ZUM_QM_HUD_ON_TOP", "0", 1);
  Restart();
  timer_on = true;
  EXPECT_TRUE(Replayed(FrameThenTop(kHudFrame, {kHud1, kHud2})).empty());

  unsetenv("ZUM_QM_HUD_ON_TOP");
  setenv("ZUM_QM_HUD_NO_DEPTH", "1", 1);
  Restart();
  const size_t from = FrameThenTop(kHudFrame, {kHud1, kHud2});
  std::vector<Drawn> r = Replayed(from);
  ASSERT_EQ(r.size(), 9u) << "no depth reset";
  for (int i = 5; i < 9; ++i) EXPECT_EQ(r[i].r107 & 0x1001, 0u) << i;
}

TEST_F(Touch, OverlayMode) {
  const struct {
    std::vector<uint32_t> signature;
    int panel_up, three_ds, mode;
  } rows[] = {
      {{}, 0, 0, 0},
      {{kMenu}, 0, 0, 1},
      {{kMenu, kBlock1}, 0, 0, 1},
      {{kMenu, kBlock1, kBlock2}, 0, 0, 0},
      {{kMap1, kMap2}, 0, 0, 0},
      {{kMap1, kMap2}, 1, 0, 1},
      {{kMap1, kMap2, kBlock1, kBlock2}, 1, 0, 1},
      {{kMenu}, 0, 1, 0},
  };
  for (const auto& r : rows) {
    qm_set_frame_signature(r.signature.data(), int(r.signature.size()));
    qm_map_panel_up.store(uint8_t(r.panel_up));
    qm_3ds_mode_on.store(r.three_ds != 0);
    EXPECT_EQ(qm_touch_overlay_mode(), r.mode) << testing::PrintToString(r.signature);
  }
  qm_3ds_mode_on.store(false);
  for (const char* v : {"0", "1", "7"}) {
    setenv("ZUM_QM_OVERLAY", v, 1);
    Restart();
    qm_set_frame_signature(nullptr, 0);
    EXPECT_EQ(qm_touch_overlay_mode(), atoi(v));
  }
}

TEST_F(Touch, HudOnTop) {
  const struct {
    std::vector<uint32_t> signature;
    bool on;
  } rows[] = {
      {{kHud1, kHud2}, true},
      {{kHud1}, false},
      {{kHud1, kHud2, kMenu}, false},
      {{kMenu, kHud1, kHud2}, false},
  };
  for (const auto& r : rows) {
    qm_set_frame_signature(r.signature.data(), int(r.signature.size()));
    EXPECT_EQ(qm_hud_on_top(), r.on) << testing::PrintToString(r.signature);
  }
  qm_3ds_mode_on.store(true);
  EXPECT_FALSE(qm_hud_on_top());
}

TEST_F(Touch, Placement) {
  const struct {
    float panel, backdrop;
    float sx, sy, ox, oy, opacity;
  } rows[] = {
      {1.0f, 0.5f, 0.9f, 0.84375f, 12.0f, 65.0f, 0.5f},
      {0.3f, -0.2f, 0.45f, 0.421875f, 66.0f, 132.5f, 0.0f},
      {1.5f, 1.7f, 0.9f, 0.84375f, 12.0f, 65.0f, 1.0f},
      {0.5f, 0.25f, 0.45f, 0.421875f, 66.0f, 132.5f, 0.25f},
      // Hand-set values far outside: settings.ini keeps them as written.
      {0.0f, 0.0f, 0.45f, 0.421875f, 66.0f, 132.5f, 0.0f},
      {-1e30f, -3e38f, 0.45f, 0.421875f, 66.0f, 132.5f, 0.0f},
      {3e38f, 1e30f, 0.9f, 0.84375f, 12.0f, 65.0f, 1.0f},
  };
  for (const auto& r : rows) {
    QM::published_settings.panel_scale.store(r.panel);
    QM::published_settings.menu_backdrop.store(r.backdrop);
    QmPlacement p;
    float opacity;
    EXPECT_EQ(qm_overlay_placement(&p, &opacity), 1);
    EXPECT_FLOAT_EQ(p.sx, r.sx) << r.panel;
    EXPECT_FLOAT_EQ(p.sy, r.sy) << r.panel;
    EXPECT_FLOAT_EQ(p.ox, r.ox) << r.panel;
    EXPECT_FLOAT_EQ(p.oy, r.oy) << r.panel;
    EXPECT_FLOAT_EQ(opacity, r.opacity) << r.backdrop;
  }
}

TEST_F(Touch, SkipRules) {
  constexpr uint32_t kNotebook = 0x0A82E8F0, kPlain = 0x11111111;
  const struct {
    std::vector<uint32_t> signature;
    int panel_up;
    uint32_t hash;
    int menu_seen;
    float x0, x1;
    int skip;
  } rows[] = {
      // Neither map nor course: nothing is left out.
      {{kMenu}, 0, kPlain, 0, 0.7f, 0.9f, 0},
      // A course with a menu: everything before the first menu draw, then
      // the non-menu draws in the top fifth.
      {{kHud1, kHud2, kMenu}, 0, kPlain, 0, 0.0f, 0.2f, 1},
      {{kHud1, kHud2, kMenu}, 0, kMenu, 1, 0.7f, 0.9f, 0},
      {{kHud1, kHud2, kMenu}, 0, kPlain, 1, 0.0f, 0.2f, 0},
      {{kHud1, kHud2, kMenu}, 0, kPlain, 1, 0.6f, 0.9f, 1},
      // The world map: the bottom tenth's non-menu draws.
      {{kMap1, kMap2}, 1, kPlain, 0, -1.0f, -0.85f, 1},
      {{kMap1, kMap2}, 1, kMenu, 0, -1.0f, -0.85f, 0},
      // With the panel pulled up nothing else is left out.
      {{kMap1, kMap2}, 1, kPlain, 0, 0.7f, 0.9f, 0},
      {{kMap1, kMap2}, 0, kPlain, 0, 0.0f, 0.2f, 1},
  };
  for (const auto& r : rows) {
    qm_set_frame_signature(r.signature.data(), int(r.signature.size()));
    qm_map_panel_up.store(uint8_t(r.panel_up));
    EXPECT_EQ(qm_overlay_skip_draw(r.hash, r.menu_seen, r.x0, r.x1, 0, 0.5f), r.skip)
        << testing::PrintToString(r.signature) << " " << std::hex << r.hash << " " << r.x0;
  }
  // The notebook's own button while a shortcut targets it.
  qm_set_frame_signature(nullptr, 0);
  EXPECT_EQ(qm_overlay_skip_draw(kNotebook, 1, 0, 0.2f, 0, 0.5f), 0);
  qm_shortcut_mode.store(1);
  EXPECT_EQ(qm_overlay_skip_draw(kNotebook, 1, 0, 0.2f, 0, 0.5f), 1);
  qm_shortcut_mode.store(0);

  // ZUM_QM_OVSKIP replaces the rules: only the listed hashes, none when empty.
  setenv("ZUM_QM_OVSKIP", "", 1);
  Restart();
  const uint32_t course[] = {kHud1, kHud2, kMenu};
  qm_set_frame_signature(course, 3);
  EXPECT_EQ(qm_overlay_skip_draw(kPlain, 0, 0, 0.2f, 0, 0.5f), 0);
  setenv("ZUM_QM_OVSKIP", "11111111,0x22,zz,33", 1);
  Restart();
  EXPECT_EQ(qm_overlay_skip_draw(kPlain, 1, 0, 0.2f, 0, 0.5f), 1);
  EXPECT_EQ(qm_overlay_skip_draw(0x22, 1, 0, 0.2f, 0, 0.5f), 1);
  EXPECT_EQ(qm_overlay_skip_draw(0x33, 1, 0, 0.2f, 0, 0.5f), 0) << "the list ends at zz";
  EXPECT_EQ(qm_overlay_skip_draw(kMenu, 1, 0, 0.2f, 0, 0.5f), 0);
}

}  // namespace
