// The touch frame's replays through the real front end on both hardware
// renderers (OpenGL on llvmpipe in a child of this program, Vulkan on lavapipe
// here): each renderer's draw asks the overlay's key box about every replayed
// draw, so the HUD items' measuring pass draws nothing, the items get their
// groups, full-screen backgrounds stay out of the overlay and the overlay's
// draws are gathered for the controller shortcuts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "gpu/gpu_internal.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "tests/game/touch_frame_util.h"
#include "tests/render/gl_renderer.h"
#include "tests/render/vk_renderer.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace touchtest;

bool g_timer_on = false;
int timer_box(float box[4]) {
  const float timer[4] = {0.92f, 0.98f, -0.98f, -0.90f};
  memcpy(box, timer, sizeof timer);
  return g_timer_on ? 1 : 0;
}

// The front end, the game layer and the switches as at the start; the
// renderer forgets what it drew (`forget`).
void restart(void (*forget)()) {
  pica_reset_for_tests();
  qm_touch_frame_reset_for_tests();
  qm_signature_reset_for_tests();
  qm_layout_reset_for_tests();
  qm_hud_timer_source = timer_box;
  set_up_pass_through(0);
  forget();
}

uint64_t draws() { return pica_vk_stats.draws.load(); }

// Draws the renderer took while the next top transfer replayed the frame.
uint64_t replay_draws() {
  const uint64_t before = draws();
  top_transfer();
  return draws() - before;
}

void check_replays(void (*forget)()) {
  // The overlay: the backdrop and the quad; the full-screen background is
  // left out, and the quad is a seen draw.
  setenv("ZUM_QM_OVERLAY", "1", 1);
  restart(forget);
  record_touch_frame({{-1, 1, -1, 1}, {-0.5f, 0.5f, -0.5f, 0.5f}});
  EXPECT_EQ(replay_draws(), 2u);
  EXPECT_EQ(qm_menu_over(), 1);
  std::vector<QmSeenDraw> seen;
  qm_seen_draws_previous(&seen);
  EXPECT_EQ(seen.size(), 1u);
  if (!seen.empty()) {
    EXPECT_FLOAT_EQ(seen[0].x0, 320 - 1.5f * 160);
    EXPECT_FLOAT_EQ(seen[0].y1, 240 - 0.5f * 120);
  }

  // The HUD items: the measuring pass draws nothing; the depth reset, then
  // the four items in their groups.
  unsetenv("ZUM_QM_OVERLAY");
  restart(forget);
  g_timer_on = true;
  record_touch_frame(kHudFrame, {kHud1, kHud2});
  EXPECT_EQ(replay_draws(), 5u);
  EXPECT_EQ(pica_frame_had_hud_replay(), 1);
  const QmTouchDebug d = qm_touch_debug();
  EXPECT_EQ(d.measured_draws, 5);
  const uint8_t groups[5] = {0xFF, 0, 1, 2, 3};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.box_groups[i], groups[i]) << i;
  // The same touch frame again is not measured again.
  touch_transfer();
  EXPECT_EQ(replay_draws(), 5u);
  g_timer_on = false;
}

TEST(TouchFrameHwChild, DISABLED_OpenGl) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  // A slow run saves the renderer's program cache into the current folder:
  // one of its own, not the one other test programs run in.
  const std::string folder = qmtest::make_temp_dir("touch-frame-gl");
  ASSERT_EQ(chdir(folder.c_str()), 0) << folder;
  setenv("QM_TEST_GL_PICA_SHADERS", "1", 1);
  setenv("ZUM_NO_PRELOAD", "1", 1);
  setenv("ZUM_GL_CPU_VS", "1", 1);
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  pica_vk_host.uses_opengl = [] { return 1; };
  pica_vk_host.gl_init = pica_gl_start;
  check_replays([] { pica_gl_reset_after_load(); });
  pica_gl_flush();
}

TEST(TouchFrameHw, OpenGl) {
  qmtest::ChildCommand c = qmtest::own_test_command("TouchFrameHwChild.DISABLED_OpenGl", {});
  // Only a stall guard, short of the case's own bound so that the child's
  // output is shown: on llvmpipe the child takes seconds alone and minutes
  // on a loaded machine.
  c.timeout_s = 540;
  qmtest::ChildResult r = qmtest::run_own_test(c);
  if (r.output.find("no surfaceless EGL display") != std::string::npos) GTEST_SKIP() << "no OpenGL";
  EXPECT_FALSE(r.timed_out) << "the child stalled";
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST(TouchFrameHw, Vulkan) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  qmtest::VkTestDevice* dev = qmtest::VkRenderer::open_device();
  ASSERT_TRUE(dev->error.empty()) << dev->error;
  setenv("ZUM_VK_CPU_VS", "1", 1);
  setenv("ZUM_VK_SYNC_PIPES", "1", 1);
  ASSERT_EQ(qmtest::VkRenderer::start(), 0);
  pica_vk_state.store(1);
  check_replays([] { pica_vk_drop_targets(0); });
  pica_vk_end_list();
  EXPECT_EQ(dev->validation_messages.load(), 0) << "the validation layer spoke";
  qmtest::VkRenderer::stop();
  pica_vk_state.store(-1);
  unsetenv("ZUM_VK_CPU_VS");
  unsetenv("ZUM_VK_SYNC_PIPES");
  video_vk_destroy_caches();
  delete dev;
}

}  // namespace
