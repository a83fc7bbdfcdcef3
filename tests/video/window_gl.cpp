// The window and the OpenGL presenter on a real display (llvmpipe under
// Xvfb): the choice of presenter with doubles for Vulkan, the GL bring-up,
// and frames read back from the window and compared with expected pictures.
#include <SDL2/SDL.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/game.h"
#include "gpu/gpu.h"
#include "overlay/overlay.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "tests/support/child.h"
#include "tests/video/shots.h"
#include "video/gl_internal.h"

namespace {

// The swap double reads the window's back buffer first.
struct SwapWatch {
  int swaps = 0;
  int w = 0, h = 0;  // what to read
  Shot last;
} g_swap;

void read_then_swap(SDL_Window* window) {
  ++g_swap.swaps;
  Shot s;
  s.w = g_swap.w;
  s.h = g_swap.h;
  std::vector<uint8_t> up(size_t(s.w * s.h * 3));
  video_gl.ReadBuffer(GL_BACK);
  video_gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
  video_gl.ReadPixels(0, 0, s.w, s.h, GL_RGB, GL_UNSIGNED_BYTE, up.data());
  s.rgb.resize(up.size());
  for (int y = 0; y < s.h; ++y)
    memcpy(&s.rgb[size_t(y * s.w * 3)], &up[size_t((s.h - 1 - y) * s.w * 3)], size_t(s.w * 3));
  g_swap.last = s;
  SDL_GL_SwapWindow(window);
}

// --- Fixture ----------------------------------------------------------------

struct CaptureDouble {
  GLuint texture = 0;
  int32_t w = 0, h = 0;
  GLsync fence = nullptr;
  uint32_t address = 0;
  std::vector<int> locks;
  std::vector<GLsync> present_fences;
} g_capture;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZUM_GL_DEBUG");
    video_reread_display_switches();
    video_window_reset_for_tests();
    video_settings_reset_for_tests();
    video_gl_calls = video_gl_default_calls();
    video_gl_calls.swap = read_then_swap;
    g_swap = SwapWatch{};
    g_capture = CaptureDouble{};
    qm_3ds_mode_on.store(false);
    QM::published_settings.fxaa.store(false);
  }
  void TearDown() override {
    unsetenv("ZUM_GL_DEBUG");
    video_reread_display_switches();
    video_window_reset_for_tests();
    video_settings_reset_for_tests();
    video_gl_calls = video_gl_default_calls();
    qm_3ds_mode_on.store(false);
  }

  // A 1280x720 window (single layout, scale 3) presenting with OpenGL.
  void open_gl() {
    ASSERT_EQ(video_set_option("renderer", "opengl"), 0);
    testing::internal::CaptureStderr();
    int r = video_open(3);
    log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << log;
    ASSERT_EQ(video_uses_opengl(), 1);
  }

  // A frame of the test pictures in a fixed layout (the 3DS mode lets it stand).
  static VideoGlFrame frame(int layout, int aspect, int filter, int w = 1280, int h = 720) {
    qm_3ds_mode_on.store(true);
    video_settings.layout.store(layout);
    video_settings.aspect = aspect;
    VideoGlFrame f{};
    f.width = w;
    f.height = h;
    f.top_pixels = top_picture().data();
    f.bottom_pixels = bottom_picture().data();
    video_layout_screens(w, h, &f.top, &f.bottom);
    f.filter = uint32_t(filter);
    f.fsr_sharpness = 0.25f;
    return f;
  }

  static Shot present(const VideoGlFrame& f) {
    g_swap.w = f.width;
    g_swap.h = f.height;
    video_gl_present(f);
    return g_swap.last;
  }

  std::string log;
};

// --- The choice of presenter ------------------------------------------------

std::vector<std::string> g_calls;
int g_vk_results[2];
int g_vk_calls_made;
int g_gl_result;

TEST_F(WindowTest, VulkanFirstThenOpenGLThenVulkanWithoutTheAllowance) {
  struct Case {
    const char* renderer;
    int vk_first, gl, vk_retry;
    int result;
    std::vector<std::string> calls;
  } cases[] = {
      {"auto", 0, 0, 0, 0, {"vk 853x480 allow 1"}},
      // Refused for OpenGL, OpenGL fails: Vulkan again, without the allowance.
      {"auto",
       1,
       -1,
       0,
       0,
       {"vk 853x480 allow 1", "vk teardown", "gl 853x480", "gl close", "vk 853x480 allow 0"}},
      {"auto",
       1,
       -1,
       -1,
       -1,
       {"vk 853x480 allow 1", "vk teardown", "gl 853x480", "gl close", "vk 853x480 allow 0",
        "vk teardown"}},
      {"auto", -1, -1, 0, -1, {"vk 853x480 allow 1", "vk teardown", "gl 853x480", "gl close"}},
      {"auto", 1, 0, 0, 0, {"vk 853x480 allow 1", "vk teardown", "gl 853x480"}},
      {"vulkan", -1, 0, 0, -1, {"vk 853x480 allow 0", "vk teardown"}},
      {"opengl", 0, 0, 0, 0, {"gl 853x480"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.renderer) + " " + std::to_string(c.vk_first) + " " +
                 std::to_string(c.gl) + " " + std::to_string(c.vk_retry));
    video_window_reset_for_tests();
    video_settings_reset_for_tests();
    ASSERT_EQ(video_set_option("renderer", c.renderer), 0);
    g_calls.clear();
    g_vk_results[0] = c.vk_first;
    g_vk_results[1] = c.vk_retry;
    g_vk_calls_made = 0;
    g_gl_result = c.gl;
    video_window_calls.vk_init = [](int w, int h, int allow) {
      g_calls.push_back("vk " + std::to_string(w) + "x" + std::to_string(h) + " allow " +
                        std::to_string(allow));
      return g_vk_results[g_vk_calls_made++ > 0];
    };
    video_window_calls.vk_teardown = [] { g_calls.push_back("vk teardown"); };
    video_window_calls.gl_init = [](SDL_Window* window, char* error, size_t size) {
      int w = 0, h = 0;
      SDL_GetWindowSize(window, &w, &h);
      g_calls.push_back("gl " + std::to_string(w) + "x" + std::to_string(h));
      if (g_gl_result != 0) snprintf(error, size, "a test refuses");
      return g_gl_result;
    };
    video_window_calls.gl_close = [] { g_calls.push_back("gl close"); };
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_open(2), c.result);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_calls, c.calls);
    std::string renderer = c.renderer;
    bool gl = c.gl == 0 && (renderer == "opengl" || (renderer == "auto" && c.vk_first != 0));
    EXPECT_EQ(video_uses_opengl(), gl ? 1 : 0);
    EXPECT_EQ(video_window() != nullptr, gl);
    if (gl) {
      EXPECT_NE(out.find("video: presenting with OpenGL\nvideo: display: the window windowed, "
                         "853x480;"),
                std::string::npos)
          << out;
    }
    if (c.gl != 0 && c.vk_first != 0 && renderer == "auto") {
      EXPECT_NE(out.find("video: OpenGL: a test refuses\n"), std::string::npos) << out;
      EXPECT_STREQ(video_gl_error, "a test refuses");
    }
  }
}

TEST_F(WindowTest, SteamsPrecachingLayerIsLeftOut) {
  setenv("ENABLE_VK_LAYER_VALVE_steam_fossilize_1", "1", 1);
  unsetenv("DISABLE_VK_LAYER_VALVE_steam_fossilize_1");
  video_window_calls.vk_init = [](int, int, int) { return 0; };
  testing::internal::CaptureStderr();
  EXPECT_EQ(video_open(1), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "video: Steam's shader pre-caching layer left out (the game keeps its own "
                "pipeline cache)\n"),
            std::string::npos);
  EXPECT_STREQ(getenv("DISABLE_VK_LAYER_VALVE_steam_fossilize_1"), "1");
  unsetenv("ENABLE_VK_LAYER_VALVE_steam_fossilize_1");
  unsetenv("DISABLE_VK_LAYER_VALVE_steam_fossilize_1");
}

// A scale no display holds: the window the presenter is asked for is the
// largest that fits the display (Xvfb's 1280x1024 here), whatever the layout.
TEST_F(WindowTest, AScaleTheDisplayCannotHoldIsLowered) {
  const struct {
    const char* layout;
    int scale;
    const char* size;
  } cases[] = {
      {"single", 100000, "1280x720"},
      {"single", 9000000, "1280x720"},
      {"single", 2, "853x480"},
      {"stacked", 9000000, "800x960"},
  };
  qm_3ds_mode_on.store(true);  // lets the layout stand
  for (const auto& c : cases) {
    video_window_reset_for_tests();
    video_settings_reset_for_tests();
    ASSERT_EQ(video_set_option("layout", c.layout), 0);
    g_calls.clear();
    video_window_calls.vk_init = [](int w, int h, int) {
      g_calls.push_back(std::to_string(w) + "x" + std::to_string(h));
      return 0;
    };
    EXPECT_EQ(video_open(c.scale), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{c.size}) << c.layout << " " << c.scale;
  }
  qm_3ds_mode_on.store(false);
}

// --- The OpenGL bring-up ----------------------------------------------------

std::vector<int> g_versions_asked;
int g_highest_granted;

SDL_GLContext recording_create_context(SDL_Window* window) {
  int major = 0, minor = 0, share = 0;
  SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &major);
  SDL_GL_GetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, &minor);
  SDL_GL_GetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, &share);
  if (!share) g_versions_asked.push_back(major * 10 + minor);
  if (major * 10 + minor > g_highest_granted) {
    SDL_SetError("refused by the test");
    return nullptr;
  }
  return SDL_GL_CreateContext(window);
}

// llvmpipe offers 4.5: 4.6 is refused and 4.5 granted, for the presenter and
// for the renderer's contexts.
TEST_F(WindowTest, RealBringUpOnLlvmpipe) {
  g_versions_asked.clear();
  g_highest_granted = 99;
  video_gl_calls.create_context = recording_create_context;
  open_gl();
  EXPECT_EQ(g_versions_asked, (std::vector<int>{46, 45})) << log;
  EXPECT_EQ(video_gl_version(), 45);
  EXPECT_NE(log.find("video: OpenGL 4.5 (Core Profile) Mesa "), std::string::npos) << log;
  EXPECT_NE(log.find("(llvmpipe"), std::string::npos) << log;
  EXPECT_NE(log.find("), GLSL 4.50\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("no FSR"), std::string::npos) << log;
  VideoGlObjects o = video_gl_objects();
  EXPECT_TRUE(o.present && o.qm && o.fsr_easu && o.fsr_rcas);
  const void* const* table = reinterpret_cast<const void* const*>(&video_gl);
  for (int i = 0; i < VIDEO_GL_FUNCTION_COUNT; ++i) EXPECT_NE(table[i], nullptr) << i;
  EXPECT_EQ(video_gl_has_extension("GL_ARB_shading_language_packing"), 1);
  EXPECT_EQ(video_gl_has_extension("GL_no_such_extension"), 0);

  // The renderer's threads get their shared contexts; both are kept at close.
  int bound_3d = -1, bound_worker = -1;
  std::thread gx([&] { bound_3d = video_gl_bind_3d_context(); });
  gx.join();
  std::thread worker([&] { bound_worker = video_gl_bind_worker_context(); });
  worker.join();
  EXPECT_EQ(bound_3d, 0);
  EXPECT_EQ(bound_worker, 0);
}

// --- The renderer's contexts and the close ------------------------------------

std::vector<SDL_GLContext> g_deleted;
void recording_delete(SDL_GLContext c) {
  g_deleted.push_back(c);
  SDL_GL_DeleteContext(c);
}
bool deleted(SDL_GLContext c) {
  return std::find(g_deleted.begin(), g_deleted.end(), c) != g_deleted.end();
}

// A renderer context its thread let go of (the set-up at start does) goes
// with the presenter; one a thread still holds stays, marked in use; a
// thread that asks after the close is told the presenter closed.
TEST_F(WindowTest, TheCloseDeletesTheRendererContextsNobodyHolds) {
  g_deleted.clear();
  video_gl_calls.delete_context = recording_delete;
  open_gl();
  SDL_GLContext let_go = nullptr, held = nullptr;
  std::thread set_up([&] {
    ASSERT_EQ(video_gl_bind_3d_context(), 0);
    let_go = SDL_GL_GetCurrentContext();
    video_gl_release_context();
  });
  set_up.join();
  std::thread worker([&] {
    ASSERT_EQ(video_gl_bind_worker_context(), 0);
    held = SDL_GL_GetCurrentContext();
  });
  worker.join();
  ASSERT_TRUE(let_go && held);
  video_gl_close();
  EXPECT_TRUE(deleted(let_go)) << "the 3D context, let go of";
  EXPECT_FALSE(deleted(held)) << "the worker's, still held";
  EXPECT_EQ(video_gl_contexts_in_use(), 1);
  int late = 0;
  std::thread gx([&] { late = video_gl_bind_3d_context(); });
  gx.join();
  EXPECT_EQ(late, -2);
}

// The window closes while the GX thread takes the 3D context: the close
// waits for the bind, so the context made current is never one it deleted,
// and it keeps the context the GX thread now holds.
struct BindRace {
  std::mutex lock;
  std::condition_variable changed;
  bool binding = false, closed = false, bound_a_deleted_context = false;
} g_race;

int make_current_while_closing(SDL_Window* w, SDL_GLContext c) {
  if (c) {
    std::unique_lock<std::mutex> hold(g_race.lock);
    g_race.binding = true;
    g_race.changed.notify_all();
    // A close that does not wait for the bind is over long before this.
    g_race.changed.wait_for(hold, std::chrono::milliseconds(200), [] { return g_race.closed; });
    if (deleted(c)) {
      g_race.bound_a_deleted_context = true;
      return 0;
    }
  }
  return SDL_GL_MakeCurrent(w, c);
}

TEST_F(WindowTest, ACloseDuringTheGxThreadsBindWaitsForIt) {
  g_deleted.clear();
  g_race.binding = g_race.closed = g_race.bound_a_deleted_context = false;
  video_gl_calls.delete_context = recording_delete;
  open_gl();
  video_gl_calls.make_current = make_current_while_closing;
  int bound = -1;
  SDL_GLContext context = nullptr;
  std::thread gx([&] {
    bound = video_gl_bind_3d_context();
    context = SDL_GL_GetCurrentContext();
  });
  {
    std::unique_lock<std::mutex> hold(g_race.lock);
    ASSERT_TRUE(
        g_race.changed.wait_for(hold, std::chrono::seconds(60), [] { return g_race.binding; }));
  }
  video_gl_close();
  {
    std::lock_guard<std::mutex> hold(g_race.lock);
    g_race.closed = true;
    g_race.changed.notify_all();
  }
  gx.join();
  EXPECT_FALSE(g_race.bound_a_deleted_context);
  EXPECT_EQ(bound, 0);
  ASSERT_NE(context, nullptr);
  EXPECT_FALSE(deleted(context)) << "held by the GX thread";
  EXPECT_EQ(video_gl_contexts_in_use(), 1);
}

TEST_F(WindowTest, BringUpFailures) {
  struct Case {
    int highest;          // highest version the double grants
    const char* missing;  // an entry point the loader does not find
    const char* error;
  } cases[] = {
      {99, "glTexBuffer", "OpenGL lacks glTexBuffer"},
      {99, "glGetQueryObjectui64v", "OpenGL lacks glGetQueryObjectui64v"},
      {0, nullptr, "OpenGL 3.3: refused by the test"},
  };
  static const char* missing;
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    video_window_reset_for_tests();
    video_settings_reset_for_tests();
    g_highest_granted = c.highest;
    missing = c.missing;
    video_gl_calls.create_context = recording_create_context;
    video_gl_calls.get_proc = [](const char* name) -> void* {
      if (missing && strcmp(name, missing) == 0) return nullptr;
      return SDL_GL_GetProcAddress(name);
    };
    ASSERT_EQ(video_set_option("renderer", "opengl"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(video_open(1), -1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(video_gl_error, c.error);
    EXPECT_NE(out.find(std::string("video: OpenGL: ") + c.error + "\n"), std::string::npos) << out;
    EXPECT_EQ(video_window(), nullptr);
    EXPECT_EQ(video_uses_opengl(), 0);
  }
}

// Mesa gives its highest core version whatever is asked: a driver of 3.3
// is one that says so.
PFNGLGETINTEGERVPROC g_real_get_integerv;
void APIENTRY get_integerv_of_3_3(GLenum name, GLint* value) {
  if (name == GL_MAJOR_VERSION || name == GL_MINOR_VERSION)
    *value = 3;
  else
    g_real_get_integerv(name, value);
}

// Without the FSR programs (before 4.0) filter 3 draws as filter 2.
TEST_F(WindowTest, OpenGl33HasNoFsrAndDrawsSharpBilinear) {
  video_gl_calls.get_proc = [](const char* name) -> void* {
    void* real = SDL_GL_GetProcAddress(name);
    if (strcmp(name, "glGetIntegerv") != 0) return real;
    g_real_get_integerv = reinterpret_cast<PFNGLGETINTEGERVPROC>(real);
    return reinterpret_cast<void*>(get_integerv_of_3_3);
  };
  open_gl();
  EXPECT_EQ(video_gl_version(), 33);
  EXPECT_NE(log.find("video: no FSR on this OpenGL: sharp bilinear instead\n"), std::string::npos)
      << log;
  VideoGlObjects o = video_gl_objects();
  EXPECT_EQ(o.fsr_easu, 0u);
  EXPECT_EQ(o.fsr_rcas, 0u);
  Shot sharp = present(frame(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, VIDEO_FILTER_SHARP));
  Shot fsr = present(frame(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, VIDEO_FILTER_FSR));
  EXPECT_TRUE(sharp.rgb == fsr.rgb);
  Shot nearest = present(frame(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, VIDEO_FILTER_NEAREST));
  EXPECT_FALSE(nearest.rgb == sharp.rgb);
}

// Repeated driver messages are printed at most five times per message id
// (Mesa gives all its error messages one id).
TEST_F(WindowTest, DebugMessagesAreCappedPerId) {
  setenv("ZUM_GL_DEBUG", "1", 1);
  video_reread_display_switches();
  open_gl();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 20; ++i) video_gl.BindTexture(GL_TEXTURE_2D, 0x7FFF0000);  // never made
  while (video_gl.GetError() != GL_NO_ERROR) {
  }
  std::string out = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0;
       (at = out.find("video: OpenGL says (type 0x824c): ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 5u) << out;
}

// --- Frames -----------------------------------------------------------------

// Every fixed layout in every aspect mode with the nearest filter, and every
// filter in one layout. Nearest is exact; the filters may differ by 2 per
// channel (their sampling positions are float sums).
TEST_F(WindowTest, FramesMatchTheExpectedPictures) {
  open_gl();
  const char* const layouts[] = {"stacked", "side", "large", "top", "bottom"};
  const char* const aspects[] = {"keep", "integer", "stretch"};
  for (int layout = 0; layout < 5; ++layout) {
    for (int aspect = 0; aspect < 3; ++aspect) {
      Shot s = present(frame(layout, aspect, VIDEO_FILTER_NEAREST));
      expect_golden(s, std::string("present_") + layouts[layout] + "_" + aspects[aspect], 0);
    }
  }
  const char* const filters[] = {"nearest", "linear", "sharp", "fsr", "fxaa"};
  for (int filter = 1; filter < 5; ++filter) {
    Shot s = present(frame(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, filter));
    expect_golden(s, std::string("present_stacked_keep_") + filters[filter], 2);
  }
  EXPECT_EQ(g_swap.swaps, 19);
}

// A bless run on a screen smaller than the window (xvfb-run's own default
// is 640x480) would write what the X server left past the screen's edge:
// such a frame is refused with the reason, and nothing is written.
TEST_F(WindowTest, FramesLargerThanTheScreenAreNotBlessed) {
  open_gl();
  SDL_Rect screen;
  ASSERT_EQ(SDL_GetDisplayBounds(0, &screen), 0) << SDL_GetError();
  const std::string name = "not_blessed_probe";
  const std::string path = std::string(QM_SOURCE_DIR) + "/tests/video/golden/" + name + ".png";
  const char* bless = getenv("QM_BLESS_GOLDEN");
  const std::string kept = bless ? bless : "";
  setenv("QM_BLESS_GOLDEN", "1", 1);
  for (auto [w, h] : {std::pair{screen.w + 1, screen.h}, {screen.w, screen.h + 1}}) {
    Shot s;
    s.w = w;
    s.h = h;
    s.rgb.assign(size_t(w) * size_t(h) * 3, 0x80);
    const std::string why = "the screen is " + std::to_string(screen.w) + "x" +
                            std::to_string(screen.h) + ", smaller than the " + std::to_string(w) +
                            "x" + std::to_string(h) + " window";
    EXPECT_NONFATAL_FAILURE(expect_golden(s, name, 0), name + " not blessed: " + why);
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << path;
    unlink(path.c_str());
  }
  EXPECT_EQ(bless_refusal(screen.w, screen.h), "");
  if (bless) {
    setenv("QM_BLESS_GOLDEN", kept.c_str(), 1);
  } else {
    unsetenv("QM_BLESS_GOLDEN");
  }
}

// Whole ticks of the frame on the OpenGL presenter: both screens decoded
// from guest memory, drawn in the layout and swapped.
TEST_F(WindowTest, WholeTicksDrawTheGameScreens) {
  open_gl();
  video_frame_reset_for_tests();
  ASSERT_TRUE(serve_test_screens());
  qm_3ds_mode_on.store(true);
  video_settings.layout.store(VIDEO_LAYOUT_STACKED);
  g_swap.w = 1280;
  g_swap.h = 720;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(video_frame(), 1);
  EXPECT_EQ(g_swap.swaps, 2);
  expect_golden(g_swap.last, "present_stacked_keep", 0);
  video_frame_reset_for_tests();
}

// A window system that ignores the minimum size may leave the window a few
// pixels, or one: the ticks go on, with the menu closed and open over them.
TEST_F(WindowTest, TinyWindowsKeepTheirTicks) {
  open_gl();
  video_frame_reset_for_tests();
  ASSERT_TRUE(serve_test_screens());
  SDL_SetWindowMinimumSize(video_window(), 1, 1);
  QM::Overlay& menu = QM::Overlay::Get();
  for (bool open : {false, true}) {
    menu.SetVisible(open);
    for (auto [w, h] : {std::pair{25, 23}, {10, 10}, {1, 1}}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << (open ? ", menu open" : ""));
      SDL_SetWindowSize(video_window(), w, h);
      g_swap.w = w;
      g_swap.h = h;
      const int swaps = g_swap.swaps;
      for (int i = 0; i < 2; ++i) ASSERT_EQ(video_frame(), 1);
      int dw = 0, dh = 0;
      SDL_GL_GetDrawableSize(video_window(), &dw, &dh);
      EXPECT_EQ(dw, w);
      EXPECT_EQ(dh, h);
      EXPECT_EQ(g_swap.swaps, swaps + 2);
    }
  }
  menu.SetVisible(false);
  menu.TakeActions();
  video_frame_reset_for_tests();
}

TEST_F(WindowTest, StatusBarAndEmptyDrawable) {
  open_gl();
  // A 240-pixel status bar in an 800-pixel frame sits at (280, 12), blended
  // over the black of a frame without screens.
  Rgba status(240 * 22 * 4);
  for (size_t i = 0; i < status.size(); i += 4) {
    status[i] = 0x10;
    status[i + 1] = 0x80;
    status[i + 2] = 0xF0;
    status[i + 3] = 0xD2;
  }
  VideoGlFrame f = frame(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, VIDEO_FILTER_NEAREST, 800, 600);
  f.top.shown = f.bottom.shown = 0;
  f.status_pixels = status.data();
  f.status_width = 240;
  f.status_height = 22;
  f.status_shown = 1;
  Shot s = present(f);
  auto blended = [](int c) { return (c * 0xD2 + 127) / 255; };
  for (auto [x, y] : {std::pair{280, 12}, {519, 12}, {280, 33}, {519, 33}, {400, 20}}) {
    EXPECT_NEAR(s.at(x, y, 0), blended(0x10), 1) << x << "," << y;
    EXPECT_NEAR(s.at(x, y, 1), blended(0x80), 1) << x << "," << y;
    EXPECT_NEAR(s.at(x, y, 2), blended(0xF0), 1) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{279, 12}, {520, 12}, {280, 11}, {280, 34}})
    EXPECT_EQ(s.at(x, y, 2), 0) << x << "," << y;

  // The texture stays: a later frame without new pixels still shows it.
  f.status_pixels = nullptr;
  s = present(f);
  EXPECT_NEAR(s.at(280, 12, 2), blended(0xF0), 1);
  f.status_shown = 0;
  s = present(f);
  EXPECT_EQ(s.at(280, 12, 2), 0);

  // A minimised window: nothing drawn, no swap.
  int swaps = g_swap.swaps;
  f.width = 0;
  f.height = 0;
  video_gl_present(f);
  f.width = 800;
  f.height = 0;
  video_gl_present(f);
  EXPECT_EQ(g_swap.swaps, swaps);
}

// The one-screen layout's quads: the bottom screen through kinds 0 to 2; a
// game picture that does not exist, an index past 4 and an empty quad are
// skipped.
TEST_F(WindowTest, OneScreenLayoutQuads) {
  open_gl();
  auto quad = [](float x, float y, float w, float h, int source, int picture, float mode) {
    QmQuad q{};
    q.x = x;
    q.y = y;
    q.width = w;
    q.height = h;
    q.src_right = q.src_bottom = 1;
    q.opacity = 1;
    q.mode = mode;
    q.source = source;
    q.picture = picture;
    q.fill_r = q.fill_a = 1;
    return q;
  };
  const QmQuad quads[] = {
      quad(0, 0, 320, 240, 0, 0, 0),    // the bottom screen, 1:1
      quad(0, 300, 320, 240, 2, 0, 0),  // the second frozen copy: never made, the bottom screen
      quad(400, 0, 100, 100, 3, 5, 2),  // index past 4
      quad(600, 0, 100, 100, 3, 0, 2),  // no game picture
      quad(800, 0, 0, 100, 1, 0, 2),    // no width
      quad(800, 200, 50, 50, 1, 0, 2),  // a red fill
  };
  QmLayoutView view{};
  view.quads = quads;
  view.quad_count = 6;
  VideoGlFrame f = frame(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, VIDEO_FILTER_NEAREST);
  f.top.shown = f.bottom.shown = 0;
  f.view = &view;
  Shot s = present(f);
  const Rgba& b = bottom_picture();
  for (auto [x, y] : {std::pair{0, 0}, {41, 41}, {50, 45}, {319, 239}, {160, 100}}) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(s.at(x, y, c), b[size_t((y * 320 + x) * 4 + c)]) << x << "," << y;
      EXPECT_EQ(s.at(x, y + 300, c), b[size_t((y * 320 + x) * 4 + c)]) << x << "," << y + 300;
    }
  }
  for (auto [x, y] : {std::pair{450, 50}, {650, 50}, {800, 50}}) EXPECT_EQ(s.at(x, y, 0), 0) << x;
  EXPECT_EQ(s.at(825, 225, 0), 255);
  EXPECT_EQ(s.at(825, 225, 1), 0);
}

// --- Captures from the renderer's context ------------------------------------

void lock_double(int lock) { g_capture.locks.push_back(lock); }
int find_double(uint32_t address, GLuint* texture, int32_t* w, int32_t* h, GLsync* fence) {
  if (address != g_capture.address || !g_capture.texture) return 0;
  *texture = g_capture.texture;
  *w = g_capture.w;
  *h = g_capture.h;
  *fence = g_capture.fence;
  return 1;
}
void present_fence_double(GLsync fence) { g_capture.present_fences.push_back(fence); }

// Fills a capture on the 3D context from a thread of its own and fences it.
void fill_capture_on_the_3d_context(const Rgba& texels, int w, int h) {
  std::thread gx([&] {
    ASSERT_EQ(video_gl_bind_3d_context(), 0) << SDL_GetError();
    const VideoGlApi& gl = video_gl;
    GLuint t = 0;
    gl.GenTextures(1, &t);
    gl.BindTexture(GL_TEXTURE_2D, t);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    g_capture.texture = t;
    g_capture.w = w;
    g_capture.h = h;
    g_capture.fence = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    gl.Flush();
    // The next fill binds it on another thread.
    SDL_GL_MakeCurrent(video_window(), nullptr);
  });
  gx.join();
}

TEST_F(WindowTest, CapturesAreDrawnUprightAndTheWrongShapeIsIgnored) {
  open_gl();
  video_gl_calls.lock_captures = lock_double;
  video_gl_calls.find_capture = find_double;
  video_gl_calls.set_present_fence = present_fence_double;
  Shot from_cpu = present(frame(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, VIDEO_FILTER_NEAREST));

  // The top screen from a capture at twice the resolution, the CPU picture grey:
  // the frame is the one drawn from the CPU picture before.
  fill_capture_on_the_3d_context(sideways(top_picture(), 400, 2), 480, 800);
  Rgba grey(400 * 240 * 4, 0x28);
  VideoGlFrame f = frame(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, VIDEO_FILTER_NEAREST);
  f.top_pixels = grey.data();
  f.top_address = g_capture.address = 0x18000000;
  Shot from_capture = present(f);
  EXPECT_TRUE(from_capture.rgb == from_cpu.rgb);
  EXPECT_EQ(g_capture.locks, (std::vector<int>{1, 0, 1, 0}));
  ASSERT_EQ(g_capture.present_fences.size(), 1u);
  EXPECT_NE(g_capture.present_fences[0], nullptr);

  // 240 by 300 is not the top screen's shape: the CPU picture (grey) shows.
  fill_capture_on_the_3d_context(sideways(bottom_picture(), 320, 1), 240, 300);
  Shot wrong = present(f);
  EXPECT_EQ(g_capture.present_fences.size(), 1u);
  EXPECT_EQ(wrong.at(640, 180, 0), 0x28);
  EXPECT_EQ(wrong.at(640, 180, 1), 0x28);

  // The bottom screen's capture (long side 320) at its own address.
  fill_capture_on_the_3d_context(sideways(bottom_picture(), 320, 1), 240, 320);
  f = frame(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, VIDEO_FILTER_NEAREST);
  Rgba black(320 * 240 * 4, 0);
  f.bottom_pixels = black.data();
  f.bottom_address = g_capture.address = 0x18100000;
  Shot bottom = present(f);
  EXPECT_TRUE(bottom.rgb == from_cpu.rgb);
  EXPECT_EQ(g_capture.present_fences.size(), 2u);
}

}  // namespace
