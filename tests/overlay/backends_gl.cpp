// The menu through ImGui's OpenGL 3 back end on llvmpipe (EGL, no display).
#include <gtest/gtest.h>

#include <vector>

#include "overlay/overlay.h"
#include "tests/overlay/menu_pixels.h"
#include "tests/support/egl_gl.h"

namespace {

// An offscreen colour texture behind a framebuffer object. The constructor makes GL calls, so a
// context must already be current, which is why the test checks gl.ok() before it declares one.
struct Target {
  GLuint fbo = 0, texture = 0;
  Target() {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, qmtest::kMenuW, qmtest::kMenuH, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  }
  // Binds the framebuffer as well as clearing it, so the overlay call that follows draws here.
  // After the black clear, a red value of 0 at the centre means nothing was drawn there.
  void Clear() {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glViewport(0, 0, qmtest::kMenuW, qmtest::kMenuH);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  // Rows top to bottom.
  std::vector<uint8_t> Read() {
    const size_t row = size_t(qmtest::kMenuW) * 4;
    std::vector<uint8_t> up(row * qmtest::kMenuH), down(up.size());
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glReadPixels(0, 0, qmtest::kMenuW, qmtest::kMenuH, GL_RGBA, GL_UNSIGNED_BYTE, up.data());
    // glReadPixels starts at the bottom row, so output row y is copied from row kMenuH - 1 - y:
    // row 0 comes from the last one read.
    for (int y = 0; y < qmtest::kMenuH; ++y)
      std::copy_n(&up[row * size_t(qmtest::kMenuH - 1 - y)], row, &down[row * size_t(y)]);
    return down;
  }
};

TEST(OverlayOpenGL, DrawsTheMenuOnlyWhileItsBackEndIsUp) {
  qmtest::EglGl& gl = qmtest::EglGl::get();
  if (!gl.ok()) GTEST_SKIP() << gl.error;
  QM::Overlay& o = QM::Overlay::Get();
  Target t;

  // Before set-up, and through the Vulkan entry, nothing is drawn.
  o.SetVisible(true);
  t.Clear();
  o.RenderOpenGLFrame(qmtest::kMenuW, qmtest::kMenuH);
  o.RenderVulkanFrame(nullptr, qmtest::kMenuW, qmtest::kMenuH);
  EXPECT_EQ(qmtest::PixelAt(t.Read(), qmtest::kMenuW / 2, qmtest::kMenuH / 2).r, 0);

  o.InitOpenGL();
  ASSERT_TRUE(o.backend_ready);
  ASSERT_TRUE(o.backend_opengl);
  qmtest::ShowGameMenu([&] {
    // Clearing inside the callback leaves one frame's picture however often the callback runs.
    t.Clear();
    o.RenderVulkanFrame(nullptr, qmtest::kMenuW, qmtest::kMenuH);  // not this back end's
    o.RenderOpenGLFrame(qmtest::kMenuW, qmtest::kMenuH);
  });
  qmtest::ExpectMenuPicture(t.Read());

  o.Shutdown();
  EXPECT_FALSE(o.backend_ready);
  EXPECT_FALSE(o.backend_opengl);
  o.Shutdown();  // the host may shut down twice
  // The target still holds the menu from before, so without this clear the last check would read
  // old pixels.
  t.Clear();
  o.RenderOpenGLFrame(qmtest::kMenuW, qmtest::kMenuH);
  EXPECT_EQ(qmtest::PixelAt(t.Read(), qmtest::kMenuW / 2, qmtest::kMenuH / 2).r, 0);
}

}  // namespace
