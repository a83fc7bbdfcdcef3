// Screen captures between the GX thread, the presenter's thread and a game
// thread at once: transfers fill captures and bottom pictures while the
// presenter draws from them and hands fences back. Built with
// ThreadSanitizer, with the capture and transfer sources compiled in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "render/pica_gl_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "tests/render/gl_contexts.h"
#include "tests/render/gl_renderer.h"
#include "video/video_gl.h"

// Clears a VRAM target to one solid colour per round and transfers it to a top and a bottom
// address, while two threads loop until the test's thread sets done. The presenter waits on
// capture fences under the capture lock and counts bottom pictures that mix colours; the game
// thread invalidates and writes back small ranges. The first race reported ends the process with
// code 66, so the final check covers only torn pictures.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:exitcode=66:suppressions=" QM_SOURCE_DIR
         "/tests/render/gl_tsan_suppressions.txt";
}

namespace {

constexpr uint32_t VRAM = 0x1F000000;
constexpr uint32_t TOP = 0x14000000, BOTTOM = 0x14100000;

TEST(GlCapturesRace, PresenterAndGameThreadsAgainstTransfers) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  const int r = qmtest::gl_start_renderer();
  if (r == -2) GTEST_SKIP() << "no OpenGL on this machine";
  ASSERT_EQ(r, 0);
  pica_gl_scale = 1;
  PicaGlTarget* t = pica_gl_find_or_create_target(VRAM, 240, 400, 0, 0);
  ASSERT_TRUE(t);
  ++pica_gl_frame_stamp;
  pica_gl_sync_target(t);

  std::atomic<bool> done{false};
  std::atomic<int> frames{0}, torn{0};
  std::thread presenter([&] {
    ASSERT_EQ(qmtest::gl_contexts_bind(qmtest::GL_CONTEXT_ROOT), 0);
    auto picture = std::make_unique<BottomScreenImage>();
    while (!done.load()) {
      pica_gl_lock_captures(1);
      bool drew = false;
      for (uint32_t address : {TOP, BOTTOM}) {
        uint32_t texture = 0;
        int32_t w = 0, h = 0;
        GLsync fence = nullptr;
        if (!pica_gl_find_capture(address, &texture, &w, &h, &fence)) continue;
        // Makes the GPU wait, not this thread; the fence comes from work in another context.
        if (fence) video_gl.WaitSync(fence, 0, GL_TIMEOUT_IGNORED);
        drew = true;
      }
      if (drew) {
        // Set while the lock is still held. The flush sends the fence to the GPU, as another
        // context could otherwise wait on it forever.
        pica_gl_set_present_fence(video_gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
        video_gl.Flush();
      }
      pica_gl_lock_captures(0);
      if (pica_gl_read_bottom_capture(BOTTOM, picture.get())) {
        // One transfer's picture, whole: every pixel the same colour.
        const uint8_t* p = picture->rgba;
        for (size_t i = 4; i < sizeof picture->rgba; i += 4)
          if (memcmp(p, p + i, 4) != 0) {
            ++torn;
            break;
          }
      }
      pica_gl_retire_write_backs();
      ++frames;
    }
    qmtest::gl_contexts_release();
  });
  std::thread game([&] {
    while (!done.load()) {
      pica_gl_invalidate_captures(TOP, TOP + 16);
      pica_gl_write_back_range(VRAM, VRAM + 64);
    }
  });
  // Runs at least 60 rounds, and on until the presenter has made 10 passes.
  for (int i = 0; i < 60 || frames.load() < 10; ++i) {
    // Neighbouring rounds differ: c goes 0, 1/6 up to 1, then back to 0 at round 7, so a mixed
    // picture shows.
    const float c = float(i % 7) / 6.0f, colour[4] = {c, 1 - c, 0.5f, 1};
    // ClearBufferfv obeys the write masks.
    pica_gl_open_write_masks();
    video_gl.BindFramebuffer(GL_FRAMEBUFFER, pica_gl_framebuffer_for_texture(t->texture));
    // The bind above went straight to GL, so the renderer's record of the bound framebuffer is
    // reset.
    pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
    video_gl.ClearBufferfv(GL_COLOR, 0, colour);
    EXPECT_EQ(pica_gl_screen_transfer(VRAM, TOP, 400u << 16 | 240, 400u << 16 | 240, 1 << 12), 1);
    EXPECT_EQ(pica_gl_screen_transfer(VRAM, BOTTOM, 400u << 16 | 240, 320u << 16 | 240, 1 << 12),
              1);
    pica_gl_flush();
    // If the presenter's bind fails, its ASSERT leaves only the lambda and frames stays 0; this
    // ends the loop.
    if (i > 100000) break;
  }
  done.store(true);
  presenter.join();
  game.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
