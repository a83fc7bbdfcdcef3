// The running executable's window as X shows it: the draw title holds its
// last frame, the window is read with XGetImage and compared with a golden
// picture per screen layout, through the Vulkan presenter and the OpenGL one.
// The frames are drawn by the software renderer, so the pictures are exact;
// the hardware renderers draw the stacked layout within a small tolerance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/held_window.h"
#include "tests/support/child.h"
#include "tests/support/golden.h"
#include "tests/support/sanitizer.h"

namespace {

using e2e::Picture;
using e2e::Presenter;

const Presenter& presenter(int i) {
  static const Presenter kPresenters[] = {
      {"Vulkan", {{"ZUM_RENDERER", "sw"}}, "video: presenting with Vulkan", "", 0},
      {"OpenGL",
       {{"ZUM_RENDERER", "sw"}, {"ZUM_NO_VULKAN", "1"}},
       "video: presenting with OpenGL",
       "",
       0},
      e2e::vulkan_renderer(),
      e2e::opengl_renderer(),
  };
  return kPresenters[i];
}

const char* const kLayouts[] = {"stacked", "side", "large", "top", "bottom", "single"};

class E2eWindow : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(E2eWindow, ShowsTheHeldFrameInTheLayout) {
  if (qmtest::kUnderSanitizer) GTEST_SKIP() << "the software rasteriser is too slow there";
  const Presenter& r = presenter(std::get<0>(GetParam()));
  const std::string layout = kLayouts[std::get<1>(GetParam())];

  const std::string dir = qmtest::make_temp_dir("e2e-window");
  qmtest::ChildCommand cmd = e2e::held_title_command(dir, layout, r);

  Picture want;
  const std::string golden = QM_SOURCE_DIR "/tests/e2e/golden/window_" + layout + ".png";
  const bool blessing = qmtest::golden_blessing();
  if (!blessing) {
    ASSERT_TRUE(qmtest::golden_png_read(golden, &want.w, &want.h, &want.rgba)) << golden;
  }
  // When blessing: the window is read until it stays the same for 20 reads.
  Picture before;
  int same = 0;
  e2e::HeldRun run = e2e::run_held(cmd, dir, [&](const Picture& got) {
    if (!blessing) return e2e::channels_off(got, want, r.tolerance) == 0;
    same = got.rgba == before.rgba ? same + 1 : 0;
    before = got;
    return same >= 20;
  });
  const Picture& got = run.picture;

  ASSERT_TRUE(run.held) << "exit " << run.result.exit_code << "\n" << run.log << run.result.output;
  EXPECT_EQ(run.result.exit_code, 0) << run.log << run.result.output;
  EXPECT_NE(run.log.find("game: draw: let go"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(r.line), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(r.renderer), std::string::npos) << run.log;
  if (blessing) {
    if (!r.tolerance) {
      ASSERT_TRUE(qmtest::golden_png_write(golden, got.w, got.h, got.rgba)) << golden;
    }
    return;
  }
  const size_t off = e2e::channels_off(got, want, r.tolerance);
  if (off) {
    const std::string actual = e2e::keep_actual(got, "window_" + layout + "-" + r.name);
    ADD_FAILURE() << (off == size_t(-1) ? std::string("the window's size differs")
                                        : std::to_string(off) + " channels off")
                  << " (" << got.w << "x" << got.h << " against " << want.w << "x" << want.h
                  << "); the window was " << actual;
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  return std::string(presenter(std::get<0>(info.param)).name) + "_" +
         kLayouts[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(E2eScreens, E2eWindow,
                         ::testing::Combine(::testing::Range(0, 2), ::testing::Range(0, 6)), case_name);
// The layouts are the presenter's; one is enough to see the renderers' frame.
INSTANTIATE_TEST_SUITE_P(E2eRenderers, E2eWindow,
                         ::testing::Combine(::testing::Range(2, 4), ::testing::Values(0)), case_name);

}  // namespace
