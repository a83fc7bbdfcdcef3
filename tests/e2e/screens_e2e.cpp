// The running executable's window as X shows it: the draw title holds its
// last frame, the window is read with XGetImage and compared with a golden
// picture per screen layout, through the Vulkan presenter and the OpenGL one.
// The frames are drawn by the software renderer, so the pictures are exact;
// the hardware renderers draw the stacked layout within a small tolerance.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/golden.h"
#include "tests/support/sanitizer.h"
#include "tests/support/wait_for.h"

// After gtest: X11's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

const std::string kOut = QM_BUILD_DIR "/e2e/";
const std::string kEmptyModule = QM_BUILD_DIR "/test_modules/qmmod_empty.so";

struct Picture {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

// The window named "Quillmere" under root, searched depth first; 0 when none.
Window find_window(Display* d, Window w) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool ours = strcmp(name, "Quillmere") == 0;
    XFree(name);
    if (ours) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, children[i]);
    if (children) XFree(children);
  }
  return found;
}

// The window's whole content; empty when there is no such window (yet).
Picture grab(Display* d) {
  Picture p;
  XSync(d, False);
  Window w = find_window(d, DefaultRootWindow(d));
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return p;
  XImage* image = XGetImage(d, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!image) return p;
  p.w = uint32_t(a.width);
  p.h = uint32_t(a.height);
  p.rgba.resize(size_t(p.w) * p.h * 4);
  for (uint32_t y = 0; y < p.h; ++y) {
    for (uint32_t x = 0; x < p.w; ++x) {
      const unsigned long px = XGetPixel(image, int(x), int(y));
      uint8_t* o = &p.rgba[(size_t(y) * p.w + x) * 4];
      o[0] = uint8_t(px >> 16), o[1] = uint8_t(px >> 8), o[2] = uint8_t(px), o[3] = 255;
    }
  }
  XDestroyImage(image);
  return p;
}

// Channels that differ by more than the tolerance; all of them when the sizes differ.
size_t channels_off(const Picture& got, const Picture& want, int tolerance) {
  if (got.w != want.w || got.h != want.h) return size_t(-1);
  size_t off = 0;
  for (size_t i = 0; i < got.rgba.size(); ++i) off += std::abs(got.rgba[i] - want.rgba[i]) > tolerance;
  return off;
}

struct Presenter {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  const char* line;      // the log's word that it presents
  const char* renderer;  // the log's word of the renderer that draws
  int tolerance;         // per channel: the GPU's edges and filtering differ a little
};

// The Vulkan renderer drops a draw of a large target while its pipeline is
// still compiling; the held frame is drawn only once, so it must not be one of
// those: pipelines are compiled when first needed. The first list then takes
// seconds on a loaded machine; VBlanks are not held back meanwhile, so the
// title's wait for interrupts does not give up.
const Presenter kPresenters[] = {
    {"Vulkan", {{"ZUM_RENDERER", "sw"}}, "video: presenting with Vulkan", "", 0},
    {"OpenGL", {{"ZUM_RENDERER", "sw"}, {"ZUM_NO_VULKAN", "1"}}, "video: presenting with OpenGL", "", 0},
    {"VulkanRenderer", {{"ZUM_VK_SYNC_PIPES", "1"}, {"ZUM_GX_MAXLAG", "0"}}, "video: presenting with Vulkan",
     "pica_vk: hardware renderer on", 8},
    {"OpenGLRenderer", {{"ZUM_NO_VULKAN", "1"}, {"ZUM_GX_MAXLAG", "0"}}, "video: presenting with OpenGL",
     "pica_gl: hardware renderer on", 8},
};

const char* const kLayouts[] = {"stacked", "side", "large", "top", "bottom", "single"};

class E2eWindow : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(E2eWindow, ShowsTheHeldFrameInTheLayout) {
  if (qmtest::kUnderSanitizer) GTEST_SKIP() << "the software rasteriser is too slow there";
  const Presenter& r = kPresenters[std::get<0>(GetParam())];
  const std::string layout = kLayouts[std::get<1>(GetParam())];
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "no X display";

  const std::string dir = qmtest::make_temp_dir("e2e-window");
  qmtest::ChildCommand cmd;
  cmd.args = {QM_BIN,     "--play",   "--dump",     kOut + "draw_hold.3ds",
              "--module", kEmptyModule, "--settings", dir + "/user/qm/settings.ini",
              "--layout=" + layout};
  cmd.cwd = dir;
  cmd.env = {{"SDL_AUDIODRIVER", "dummy"}, {"ZUM_NO_MESSAGE_BOX", "1"}, {"ZUM_LOG_UNBUFFERED", "1"},
             {"ZUM_DEBUG_LAYOUT", "1"}};
  cmd.env.insert(cmd.env.end(), r.env.begin(), r.env.end());
  cmd.timeout_s = 180;
  qmtest::ChildResult result;
  std::atomic<bool> ended{false};
  std::thread child([&] {
    result = qmtest::run_child(cmd);
    ended.store(true);
  });
  auto log = [&] {
    std::vector<std::string> logs = qmtest::read_session_logs(dir);
    return logs.empty() ? std::string() : logs.back();
  };
  const bool held = qmtest::wait_for(
      [&] { return ended.load() || log().find("game: draw: the last frame held") != std::string::npos; },
      150000);

  Picture want;
  const std::string golden = QM_SOURCE_DIR "/tests/e2e/golden/window_" + layout + ".png";
  const bool blessing = qmtest::golden_blessing();
  if (!blessing) {
    ASSERT_TRUE(qmtest::golden_png_read(golden, &want.w, &want.h, &want.rgba)) << golden;
  }
  // The held frame reaches the window at a later tick: the window is read
  // until it shows it (when blessing: until it stays the same for 20 reads).
  Picture got, before;
  int same = 0;
  if (held && !ended.load()) {
    qmtest::wait_for(
        [&] {
          before = std::move(got);
          got = grab(display);
          if (!blessing) return channels_off(got, want, r.tolerance) == 0;
          same = !got.rgba.empty() && got.rgba == before.rgba ? same + 1 : 0;
          return same >= 20;
        },
        30000);
  }
  std::filesystem::create_directories(dir + "/user/native-save/savedata");
  qmtest::write_file(dir + "/user/native-save/savedata/stop.bin.tmp", "stop");
  std::filesystem::rename(dir + "/user/native-save/savedata/stop.bin.tmp",
                          dir + "/user/native-save/savedata/stop.bin");
  child.join();
  XCloseDisplay(display);

  const std::string session = log();
  ASSERT_TRUE(held && !got.rgba.empty()) << "exit " << result.exit_code << "\n" << session << result.output;
  EXPECT_EQ(result.exit_code, 0) << session << result.output;
  EXPECT_NE(session.find("game: draw: let go"), std::string::npos) << session;
  EXPECT_NE(session.find(r.line), std::string::npos) << session;
  EXPECT_NE(session.find(r.renderer), std::string::npos) << session;
  if (blessing) {
    if (!r.tolerance) {
      ASSERT_TRUE(qmtest::golden_png_write(golden, got.w, got.h, got.rgba)) << golden;
    }
    return;
  }
  const size_t off = channels_off(got, want, r.tolerance);
  if (off) {
    const std::string actual = QM_BUILD_DIR "/golden/e2e/window_" + layout + "-" + r.name + "-actual.png";
    std::filesystem::create_directories(QM_BUILD_DIR "/golden/e2e");
    if (!got.rgba.empty()) qmtest::golden_png_write(actual, got.w, got.h, got.rgba);
    ADD_FAILURE() << (off == size_t(-1) ? std::string("the window's size differs")
                                        : std::to_string(off) + " channels off")
                  << " (" << got.w << "x" << got.h << " against " << want.w << "x" << want.h
                  << "); the window was " << actual;
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  return std::string(kPresenters[std::get<0>(info.param)].name) + "_" + kLayouts[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(E2eScreens, E2eWindow,
                         ::testing::Combine(::testing::Range(0, 2), ::testing::Range(0, 6)), case_name);
// The layouts are the presenter's; one is enough to see the renderers' frame.
INSTANTIATE_TEST_SUITE_P(E2eRenderers, E2eWindow,
                         ::testing::Combine(::testing::Range(2, 4), ::testing::Values(0)), case_name);

}  // namespace
