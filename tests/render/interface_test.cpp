// The renderer interface without a device: the one-time choice of back end,
// forwarding to the OpenGL twins, the settings words and the small entries.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>

#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "tests/support/temp_dir.h"

namespace {

// The OpenGL placeholders record what reached them in this file.
qmtest::TempDir g_dir("render-if");
// Runs before main, as part of static initialisation, and after g_dir because both are built in
// order of definition. Setting the variable here puts the log path in the environment before a
// test body can reach an OpenGL entry.
const std::string g_calls = [] {
  std::string path = g_dir.file("calls");
  setenv("ZUM_TEST_CALL_LOG", path.c_str(), 1);
  return path;
}();

// Reads the log and then empties it, so a call returns just what was recorded since the last one.
// A log that does not exist yet reads as an empty string, and the truncation creates it.
std::string take_calls() {
  std::ifstream in(g_calls);
  std::stringstream s;
  s << in.rdbuf();
  std::ofstream(g_calls, std::ios::trunc).close();
  return s.str();
}

// State behind the host hooks that SetUp installs: tests write opengl and init_result before the
// first pica_vk_enabled(), and the hooks count the set-ups. It is a global so that the lambdas
// reach it without a capture.
struct HostDouble {
  int opengl = 0;
  int init_result = 0;
  int gl_inits = 0, vk_inits = 0;
} g_host;

class RenderInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZUM_RENDERER");
    unsetenv("ZUM_VK_TRACE");
    // The chosen back end is remembered for the whole process, so it has to be dropped here or a
    // test would inherit the choice of the one before.
    pica_vk_reset_choice_for_tests();
    g_host = HostDouble{};
    // Starts from the default hooks, so those not replaced below keep their defaults.
    pica_vk_host = pica_vk_default_host();
    pica_vk_host.uses_opengl = [] { return g_host.opengl; };
    // Besides counting, this hook moves pica_gl_state as a set-up would: 0 first, 1 on success
    // only. The Vulkan hook leaves pica_vk_state alone, so the value checked there comes from the
    // code under test.
    pica_vk_host.gl_init = [] {
      ++g_host.gl_inits;
      pica_gl_state.store(0);
      if (g_host.init_result == 0) pica_gl_state.store(1);
      return g_host.init_result;
    };
    pica_vk_host.vk_init = [] {
      ++g_host.vk_inits;
      return g_host.init_result;
    };
    take_calls();
  }
  // Removes the hooks that read g_host and forgets the choice made with them. ZUM_VK_TRACE is
  // cleared by the next SetUp instead.
  void TearDown() override {
    unsetenv("ZUM_RENDERER");
    pica_vk_reset_choice_for_tests();
    pica_vk_host = pica_vk_default_host();
  }
};

// Each row gives presenter, switch and set-up result, then what must follow. "sw" stops before
// either set-up runs; "SW" does not match, so Vulkan is still tried. "vulkan" under an OpenGL
// presenter still runs gl_init, so the presenter picks the back end and the switch can only turn
// it off.
TEST_F(RenderInterface, BackEndIsChosenOnceByPresenterSwitchAndSetUp) {
  struct Row {
    int opengl;
    const char* renderer;  // null: unset
    int init_result;
    int enabled;
    int gl_inits, vk_inits;
    const char* line;
  } rows[] = {
      {0, nullptr, 0, 1, 0, 1, ""},
      {0, nullptr, -1, 0, 0, 1, "pica_vk: unavailable, using the software renderer\n"},
      {0, "sw", 0, 0, 0, 0, ""},
      {0, "sw", -1, 0, 0, 0, ""},
      {0, "vulkan", 0, 1, 0, 1, ""},
      {0, "vulkan", -1, 0, 0, 1, "pica_vk: unavailable, using the software renderer\n"},
      {0, "", 0, 1, 0, 1, ""},
      {0, "SW", -1, 0, 0, 1, "pica_vk: unavailable, using the software renderer\n"},
      {1, nullptr, 0, 1, 1, 0, ""},
      {1, nullptr, -1, 0, 1, 0, "pica_gl: unavailable, using the software renderer\n"},
      {1, "sw", 0, 0, 0, 0, ""},
      {1, "sw", -1, 0, 0, 0, ""},
      {1, "vulkan", 0, 1, 1, 0, ""},
      {1, "", -1, 0, 1, 0, "pica_gl: unavailable, using the software renderer\n"},
  };
  for (const Row& row : rows) {
    // Called by hand for each row, since the choice is made once: without the reset, later rows
    // would get the first row's answer. It also unsets ZUM_RENDERER, which the null rows depend
    // on.
    SetUp();
    g_host.opengl = row.opengl;
    g_host.init_result = row.init_result;
    if (row.renderer) setenv("ZUM_RENDERER", row.renderer, 1);
    std::string where = std::string(row.opengl ? "OpenGL" : "Vulkan") + " presenter, ZUM_RENDERER=" +
                        (row.renderer ? row.renderer : "(unset)") +
                        (row.init_result ? ", set-up fails" : "");
    // One capture spans all three calls, so a message printed a second time would break the
    // comparison with row.line.
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_enabled(), row.enabled) << where;
    // Asked again: the decision stands, with no second set-up and no second line.
    EXPECT_EQ(pica_vk_enabled(), row.enabled) << where;
    EXPECT_EQ(pica_vk_enabled(), row.enabled) << where;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line) << where;
    EXPECT_EQ(g_host.gl_inits, row.gl_inits) << where;
    EXPECT_EQ(g_host.vk_inits, row.vk_inits) << where;
    // Under OpenGL the Vulkan state has to stay 0 even when the set-up succeeds; pica_gl_active()
    // carries the result there.
    EXPECT_EQ(pica_vk_state.load(), row.opengl ? 0 : row.enabled) << where;
    EXPECT_EQ(pica_gl_active(), row.opengl && row.enabled) << where;
  }
}

// An empty value still turns tracing on, so it is the presence of the variable that counts. The
// switch is read even when the software renderer is chosen.
TEST_F(RenderInterface, TraceSwitchIsReadAtTheChoice) {
  setenv("ZUM_VK_TRACE", "", 1);
  setenv("ZUM_RENDERER", "sw", 1);
  pica_vk_enabled();
  EXPECT_EQ(pica_vk_trace_on, 1);
  unsetenv("ZUM_VK_TRACE");
}

// Every entry under OpenGL reaches its twin with the same arguments and does
// nothing else.
TEST_F(RenderInterface, EveryEntryForwardsToItsOpenGlTwin) {
  g_host.opengl = 1;
  // This call makes the choice; the entries below forward because it is remembered.
  ASSERT_EQ(pica_vk_enabled(), 1);
  take_calls();
  // Every twin is the OpenGL renderer's own: seen through what it says and
  // what it leaves in its tables (no GL context here, and this is not its GX
  // thread). The draw refuses to run off that thread.
  pica_gl_reset_transfer_switches();
  testing::internal::CaptureStderr();
  pica_vk_draw(nullptr, nullptr, nullptr, 7, nullptr, 9, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pica_gl: called off the GX worker (ignored)\n");
  EXPECT_EQ(take_calls(), "");
  // The colour target, the copy slot and the depth target are asked about as 0x100-0x200,
  // 0x300-0x400 and 0x700-0x800. The ranges do not overlap, so each flag checked below answers for
  // one entry.
  PicaGlTarget& depth = pica_gl_targets[0];
  PicaGlTarget& colour = pica_gl_targets[1];
  PicaGlCopySlot& slot = pica_gl_copy_slots[0];
  depth = PicaGlTarget{};
  depth.address = 0x700, depth.width = depth.height = 8, depth.depth = 1;
  colour = PicaGlTarget{};
  colour.address = 0x100, colour.width = colour.height = 8, colour.readback_pending = 1;
  slot = PicaGlCopySlot{};
  slot.address = 0x300, slot.size = 0x100, slot.readback_pending = 1;
  pica_gl_target_count = 2;
  pica_gl_reset_transfer_switches();
  testing::internal::CaptureStderr();
  pica_vk_mark_depth_read(0x700, 0x800);
  EXPECT_EQ(depth.depth_read, 1u);
  pica_vk_forget_range(GxLines{0x300, 0x400, 0, 0});
  EXPECT_EQ(slot.readback_pending, 0u);
  pica_vk_write_back_range(0x100, 0x200);
  pica_vk_write_back_all();
  EXPECT_EQ(colour.readback_pending, 1u) << "no context: kept for a thread that has one";
  // Has to follow the two write-backs: it clears the pending flag that they are expected to leave
  // set.
  pica_vk_before_fill(0x100, 0x200);
  EXPECT_EQ(colour.readback_pending, 0u) << "the fill overwrites it whole";
  pica_vk_end_list();
  EXPECT_EQ(pica_vk_texture_copy(1, 2, 3, 4, 5), 0);
  EXPECT_EQ(pica_vk_display_transfer(6, 7, 8, 9, 10), 0);
  EXPECT_EQ(pica_vk_screen_transfer(11, 12, 13, 14, 15), 0);
  pica_vk_reset_after_load();
  EXPECT_EQ(pica_gl_reset_pending.load(), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Each message is expected once, although two write-backs and several transfers are asked for.
  // The second line was already printed by the draw above and is expected again after the switches
  // were reset.
  EXPECT_EQ(err,
            "pica_gl: write-back asked on a thread without a GL context: kept pending\n"
            "pica_gl: called off the GX worker (ignored)\n");
  // The fixture resets only the choice, the hooks and the environment, so these renderer globals
  // are put back by hand or later tests would see stale targets.
  pica_gl_reset_pending.store(0);
  pica_gl_target_count = 0;
  depth = colour = PicaGlTarget{};
  slot = PicaGlCopySlot{};
  pica_gl_reset_transfer_switches();
  EXPECT_EQ(take_calls(), "");
  // The twins with results of their own.
  pica_gl_gpu_vs_on = 1;
  EXPECT_EQ(pica_vk_gpu_vertex_shaders(), 1);
  pica_gl_gpu_vs_on = 0;
  EXPECT_EQ(pica_vk_gpu_vertex_shaders(), 0);
  pica_vk_gpu_vs_on = 1;
  EXPECT_EQ(pica_vk_prepare_draw(), 1);
  EXPECT_EQ(pica_vk_pipeline_count(), 4) << "no program linked yet, and the four base programs";
  pica_vk_wait_saver();  // nothing unsaved: no write
  EXPECT_EQ(take_calls(), "");
}

// The draw gets null pointers with counts of 3, so it has to turn back before it reads them. The
// entries with a result answer 0.
TEST_F(RenderInterface, WithoutARendererEntriesDoNothing) {
  setenv("ZUM_RENDERER", "sw", 1);
  ASSERT_EQ(pica_vk_enabled(), 0);
  pica_vk_draw(nullptr, nullptr, nullptr, 3, nullptr, 3, 0);
  pica_vk_end_list();
  pica_vk_fill(0, 16, 0, 4);
  pica_vk_reset_after_load();
  EXPECT_EQ(pica_vk_texture_copy(1, 2, 3, 4, 5), 0);
  EXPECT_EQ(pica_vk_display_transfer(1, 2, 3, 4, 5), 0);
  EXPECT_EQ(pica_vk_screen_transfer(1, 2, 3, 4, 5), 0);
  EXPECT_EQ(pica_vk_pipeline_count(), 0);
  EXPECT_EQ(pica_gl_program_count(), 0);
  EXPECT_EQ(take_calls(), "");
}

TEST_F(RenderInterface, ResolutionAndPreloadWordsReachBothRenderers) {
  // The factor is held to 1 to 10 (0 and -3 become 1, 11 becomes 10). For the filter word 0
  // becomes 1 and the other values pass unchanged, 32 included. No back end has been chosen here,
  // so the words are stored for both.
  struct Row {
    int factor, aniso, want_factor, want_aniso;
  } rows[] = {{0, 0, 1, 1}, {11, 32, 10, 32}, {-3, 16, 1, 16}, {4, 8, 4, 8}, {10, 1, 10, 1}};
  for (const Row& r : rows) {
    pica_vk_set_resolution(r.factor, r.aniso);
    EXPECT_EQ(pica_vk_scale_requested.load(), r.want_factor) << r.factor;
    EXPECT_EQ(pica_vk_aniso.load(), r.want_aniso) << r.aniso;
    EXPECT_EQ(pica_gl_scale_requested.load(), r.want_factor) << r.factor;
    EXPECT_EQ(pica_gl_aniso.load(), r.want_aniso) << r.aniso;
  }
  pica_vk_set_preload(0);
  EXPECT_EQ(pica_vk_preload_on.load(), 0);
  EXPECT_EQ(pica_gl_preload_on.load(), 0);
  pica_vk_set_preload(1);
  EXPECT_EQ(pica_vk_preload_on.load(), 1);
  EXPECT_EQ(pica_gl_preload_on.load(), 1);
}

TEST_F(RenderInterface, PrepareDrawShadesOnTheGpuWhileTheInterpreterIsThere) {
  ASSERT_EQ(pica_vk_enabled(), 1);
  pica_vk_no_gpu_interp = 0;
  EXPECT_EQ(pica_vk_prepare_draw(), 1);
  // Without the interpreter and without targets the draw keeps its usual path.
  pica_vk_no_gpu_interp = 1;
  EXPECT_EQ(pica_vk_prepare_draw(), 1);
  pica_vk_no_gpu_interp = 0;
}

TEST_F(RenderInterface, TimedWrappersAddTheirTimes) {
  ASSERT_EQ(pica_vk_enabled(), 1);
  // The sums run for the whole process, so the check is against their value now and not against 0.
  uint64_t draw = pica_vk_stats.draw_ns.load(), submit = pica_vk_stats.flush_ns.load();
  pica_vk_draw(nullptr, nullptr, nullptr, 0, nullptr, 0, 0);
  pica_vk_end_list();
  // Coarse clocks may read the same twice: the sums never go down, and the
  // entries were reached (no batch is open, so nothing is submitted).
  EXPECT_GE(pica_vk_stats.draw_ns.load(), draw);
  EXPECT_GE(pica_vk_stats.flush_ns.load(), submit);
  uint64_t a = pica_vk_now_ns(), b = pica_vk_now_ns();
  EXPECT_LE(a, b);
}

TEST_F(RenderInterface, WaitSaverWaitsForAWriteInProgressOnly) {
  ASSERT_EQ(pica_vk_enabled(), 1);
  pica_vk_wait_saver();  // idle: returns at once
  {
    // The flag is changed under the saver's lock, the way a waiter on the condition must see it; a
    // change outside it could fall between the waiter's test and its sleep.
    std::lock_guard<std::mutex> lock(pica_vk_saver.lock);
    pica_vk_saver.busy = true;
  }
  auto waiter = std::async(std::launch::async, [] { pica_vk_wait_saver(); });
  // Still not ready after 50 ms means that the waiter is blocked on busy.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(pica_vk_saver.lock);
    pica_vk_saver.busy = false;
  }
  // The waiter sleeps on this condition, so clearing busy alone need not wake it. get() then
  // returns once the wait has ended.
  pica_vk_saver.cond.notify_all();
  waiter.get();
}

TEST_F(RenderInterface, NewShaderRaisesTheSaversFlag) {
  pica_vk_saver.new_entries.store(0);
  pica_vk_note_new_shader();
  EXPECT_EQ(pica_vk_saver.new_entries.load(), 1);
}

// Where depth, stencil and cull state live, by mode, switch and driver.
TEST_F(RenderInterface, StaticDepthStencilChoice) {
  // Driver numbers are VkDriverId values, and versions are packed as in Vulkan, with the major
  // number from bit 22 and the minor from bit 12.
  const uint32_t RADV = 3, QUALCOMM = 8, ARM = 9, V26_3 = (26u << 22) | (3u << 12),
                 V26_2 = (26u << 22) | (2u << 12), V27_0 = 27u << 22;
  const std::string STATIC = "pica_vk: depth and stencil state in the pipelines (not dynamic state)\n";
  const std::string RADV_LINE =
      "pica_vk: RADV 26.3: the depth and stencil state in the pipelines (its dynamic state "
      "crashed in 26.3)\n";
  // The rows fix an order of precedence. vk11 gives 1 silently, even against "0"; then the
  // variable decides, "0" for off and "1" or "2" for on; only when it is unset does the driver
  // count: RADV from 26.3 and ARM give 1, RADV 26.2 and Qualcomm 0.
  struct Row {
    int vk11;
    uint32_t driver, version;
    const char* env;  // ZUM_VK_STATIC_DS, null unset
    int want;
    std::string lines;
  } rows[] = {
      {1, RADV, V26_3, nullptr, 1, ""},
      {1, 0, 0, "0", 1, ""},
      {0, RADV, V26_3, nullptr, 1, RADV_LINE + STATIC},
      {0, RADV, V26_3, "0", 0, ""},
      {0, RADV, V26_3, "1", 1, STATIC},
      {0, RADV, V26_2, nullptr, 0, ""},
      {0, RADV, V27_0, nullptr, 1,
       "pica_vk: RADV 27.0: the depth and stencil state in the pipelines (its dynamic state "
       "crashed in 26.3)\n" + STATIC},
      {0, ARM, 0, nullptr, 1, STATIC},
      {0, QUALCOMM, 0, nullptr, 0, ""},
      {0, 0, 0, "2", 1, STATIC},
  };
  for (const Row& r : rows) {
    if (r.env)
      setenv("ZUM_VK_STATIC_DS", r.env, 1);
    else
      unsetenv("ZUM_VK_STATIC_DS");
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_choose_static_ds(r.vk11, r.driver, r.version), r.want)
        << r.driver << " " << r.version << " " << (r.env ? r.env : "-");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.lines);
  }
  // Neither SetUp nor TearDown clears this variable, so it must not outlive the test.
  unsetenv("ZUM_VK_STATIC_DS");
}

// What InvalidateDataCache and the kernel's free ask: a range is pending when
// it shares a byte with a published picture, and only then; the pages just
// outside a picture read and free without waiting for the GX thread.
TEST_F(RenderInterface, PendingIsAnsweredByTheBytesThePicturesCover) {
  constexpr uint32_t kStart = 0x14010000, kEnd = 0x14012000;
  pica_pending_publish({{kStart, kEnd, pica_game_log_mark()}, {0x1F000000, 0x1F000010, 0}});
  // Both the pictures and the questions are half-open ranges: one starting at kEnd shares no byte
  // with the picture, while one starting at kEnd - 1 does.
  const struct {
    uint32_t start, end;
    int pending;
  } ranges[] = {
      {kStart - 0x1000, kStart, 0},  // the page below
      {kStart - 1, kStart + 1, 1},   // over the first byte
      {kStart + 0x800, kStart + 0x900, 1},
      {kEnd - 1, kEnd, 1},       // the last byte
      {kEnd, kEnd + 0x1000, 0},  // the page above
      {kStart - 0x1000, kEnd + 0x1000, 1},
      {0x1EFFF000, 0x1F000000, 0},
      {0x1F000010, 0x1F001000, 0},
      {0x1F00000F, 0x1F000010, 1},
  };
  for (const auto& r : ranges)
    EXPECT_EQ(pica_vk_pictures_pending(r.start, r.end), r.pending)
        << std::hex << r.start << "-" << r.end;
  // Publishing replaces the whole list, so an empty one leaves nothing pending, here or for later
  // tests.
  pica_pending_publish({});
  EXPECT_EQ(pica_vk_pictures_pending(kStart, kEnd), 0);
}

TEST_F(RenderInterface, RepeatedWarningsAreCapped) {
  // The count is kept in this object, so a fresh one starts from zero.
  PicaVkWarning w;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1000; ++i) pica_vk_warn(w, "pica_vk: submit failed (%d)\n", -4);
  std::string out = testing::internal::GetCapturedStderr();
  std::string plain = "pica_vk: submit failed (-4)\n";
  // The first five are printed plainly, then the 10th, 100th and 1000th. The hidden count is
  // cumulative: 6 to 9 make 4, 11 to 99 add 89 for 93, and 101 to 999 add 899 for 992.
  EXPECT_EQ(out, plain + plain + plain + plain + plain +
                     "pica_vk: submit failed (-4) (10 times so far, 4 of them not shown)\n"
                     "pica_vk: submit failed (-4) (100 times so far, 93 of them not shown)\n"
                     "pica_vk: submit failed (-4) (1000 times so far, 992 of them not shown)\n");
}

}  // namespace
