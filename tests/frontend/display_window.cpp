// The whole second display on lavapipe: the display thread leases from the
// fake compositor, sets the output up over the fake libdrm, and presents to an
// X window standing in for the panel; the window's pixels are checked.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "frontend/frontend.h"
#include "frontend/frontend_internal.h"
#include "render/render.h"
#include "tests/frontend/fake_drm.h"
#include "tests/frontend/lease_fixture.h"
#include "tests/support/child.h"
#include "tests/support/wait_for.h"
#include "video/video.h"
#include "video/video_internal.h"

// X11's names last: its macros would rename gtest's.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using testing::HasSubstr;

namespace {

struct Rgb {
  int r, g, b;
  bool near(const Rgb& o) const {
    return std::abs(r - o.r) < 24 && std::abs(g - o.g) < 24 && std::abs(b - o.b) < 24;
  }
};
std::ostream& operator<<(std::ostream& o, const Rgb& c) {
  return o << "(" << c.r << "," << c.g << "," << c.b << ")";
}

const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255},
    kBlack{0, 0, 0};

// Quadrants: red top-left, green top-right, blue bottom-left, white bottom-right.
void Quadrants(BottomScreenImage& p) {
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      const Rgb& c = y < 120 ? (x < 160 ? kRed : kGreen) : (x < 160 ? kBlue : kWhite);
      uint8_t* q = &p.rgba[(y * 320 + x) * 4];
      q[0] = uint8_t(c.r), q[1] = uint8_t(c.g), q[2] = uint8_t(c.b), q[3] = 255;
    }
}

class DisplayWindow : public qmtest::LeaseTest {
 protected:
  // TearDown also runs after a failed SetUp: it undoes only what was done.
  void SetUp() override {
    saved = Frontend::drm_api;
    LeaseTest::SetUp();
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0)
        << SDL_GetError() << ": these tests need an X display (xvfb-run -a)";
    start(offering({{"eDP-1", qmtest::kConnector}}));
    setenv("QM_SECOND_DISPLAY_TOUCH", "off", 1);
    unsetenv("QM_SECOND_DISPLAY_CONNECTOR");
    // The validation layer, where installed, reports on stdout.
    if (!getenv("QM_TEST_NO_VALIDATION"))
      setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    testing::internal::CaptureStdout();
    capturing = true;
  }
  void TearDown() override {
    if (thread.joinable()) {
      compositor->finish_leases();
      thread.join();
    }
    second_display_acquire_image = vkAcquireNextImageKHR;
    if (capturing) {
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_THAT(out, testing::Not(HasSubstr("Validation"))) << out;
    }
    unsetenv("VK_INSTANCE_LAYERS");
    second_display_surface_seam = nullptr;
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
    Frontend::drm_api = saved;
    unsetenv("QM_SECOND_DISPLAY_ROTATION");
    LeaseTest::TearDown();
  }

  // A window of the panel's mode size stands in for the panel.
  void start_thread(int width, int height, const char* rotation) {
    qmtest::ResetFakeDrm(uint16_t(width), uint16_t(height));
    setenv("QM_SECOND_DISPLAY_ROTATION", rotation, 1);
    window = SDL_CreateWindow("panel", 0, 0, width, height, SDL_WINDOW_VULKAN | SDL_WINDOW_SHOWN);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    unsigned n = 0;
    SDL_Vulkan_GetInstanceExtensions(window, &n, nullptr);
    seam.instance_extensions.resize(n);
    SDL_Vulkan_GetInstanceExtensions(window, &n, seam.instance_extensions.data());
    seam.create = [this](VkInstance instance, VkPhysicalDevice, const LeasedOutput&) {
      VkSurfaceKHR surface = VK_NULL_HANDLE;
      return SDL_Vulkan_CreateSurface(window, instance, &surface) ? surface : VK_NULL_HANDLE;
    };
    second_display_surface_seam = &seam;
    second_display_make_instance();  // as the game's start makes it
    thread = std::thread([this] {
      second_display_thread();
      thread_ended = true;
    });
  }

  void run(int width, int height, const char* rotation) {
    start_thread(width, height, rotation);
    ASSERT_TRUE(
        qmtest::wait_for([] { return video_settings.bottom_elsewhere.load() == 1; }, 20000));
    EXPECT_TRUE(second_display_up());
    EXPECT_EQ(second_display_panel_offered(), 1);
  }

  Rgb pixel(int x, int y) {
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(window, &wm)) return {-1, -1, -1};
    Display* d = wm.info.x11.display;
    XSync(d, False);
    XImage* image = XGetImage(d, wm.info.x11.window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
  }

  // Each spot shows its colour once the picture reached the window.
  void expect_spots(const std::vector<std::pair<SDL_Point, Rgb>>& spots) {
    bool all = qmtest::wait_for(
        [&] {
          for (auto& [at, want] : spots)
            if (!pixel(at.x, at.y).near(want)) return false;
          return true;
        },
        10000);
    if (!all) {
      for (auto& [at, want] : spots)
        EXPECT_TRUE(pixel(at.x, at.y).near(want))
            << "at " << at.x << "," << at.y << " " << pixel(at.x, at.y) << " want " << want;
    }
  }

  Frontend::DrmApi saved;
  bool capturing = false;
  PanelSurfaceSeam seam;
  SDL_Window* window = nullptr;
  std::thread thread;
  std::atomic<bool> thread_ended{false};
};

}  // namespace

TEST_F(DisplayWindow, UprightPictureLetterboxedAndTheLeaseEnding) {
  testing::internal::CaptureStderr();
  run(640, 360, "0");
  // Black until a picture arrives; then the 4:3 picture in x 80..560.
  expect_spots({{{320, 180}, kBlack}});
  static BottomScreenImage picture;
  Quadrants(picture);
  second_display_submit_frame(&picture);
  expect_spots({{{40, 180}, kBlack},
                {{600, 180}, kBlack},
                {{140, 60}, kRed},
                {{500, 60}, kGreen},
                {{140, 300}, kBlue},
                {{500, 300}, kWhite}});
  // The same picture again wakes nobody.
  const uint64_t counter = second_display_frame_counter();
  second_display_submit_frame(&picture);
  EXPECT_EQ(second_display_frame_counter(), counter);

  compositor->finish_leases();
  thread.join();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("second display: up: the bottom screen is on the leased panel\n"));
  EXPECT_THAT(
      log, HasSubstr("second display: the panel is gone: the game goes on, on its window only\n"));
  EXPECT_THAT(log, HasSubstr("second display: swapchain 640x360, "));
  EXPECT_EQ(video_settings.bottom_elsewhere.load(), 0);
  EXPECT_FALSE(second_display_up());
  EXPECT_TRUE(second_display_state.device == VK_NULL_HANDLE);
  EXPECT_EQ(second_display_lease_client(), nullptr);
  EXPECT_TRUE(qmtest::wait_for([&] { return compositor->leases_destroyed() == 1; }));
  // Down again: pictures are no longer handed over.
  picture.rgba[0] ^= 1;
  second_display_submit_frame(&picture);
  EXPECT_EQ(second_display_frame_counter(), counter);
}

TEST_F(DisplayWindow, TurnedPanel) {
  run(360, 640, "90");
  static BottomScreenImage picture;
  Quadrants(picture);
  picture.rgba[0] ^= 1;  // differs from the last test's picture
  second_display_submit_frame(&picture);
  // Upright 640x360 turned a quarter: the picture fills y 80..560, its top
  // edge along the panel's left side.
  expect_spots({{{180, 40}, kBlack},
                {{180, 600}, kBlack},
                {{90, 440}, kRed},
                {{90, 200}, kGreen},
                {{270, 440}, kBlue},
                {{270, 200}, kWhite}});
}

// A driver that hands out an index past the swapchain's images: the step
// stops before it touches a slot it does not have, and the game keeps the
// bottom screen in its window.
TEST_F(DisplayWindow, AcquiredIndexPastTheImagesEndsTheDisplay) {
  static std::atomic<uint32_t> handed_out{0};
  second_display_acquire_image = [](VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence,
                                    uint32_t* index) {
    *index = second_display_state.image_count;
    handed_out = *index;
    return VK_SUCCESS;
  };
  testing::internal::CaptureStderr();
  start_thread(640, 360, "0");
  const bool ended = qmtest::wait_for([&] { return thread_ended.load(); }, 20000);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << log;
  thread.join();
  const std::string n = std::to_string(handed_out.load());
  EXPECT_THAT(log, HasSubstr("second display: acquire: image " + n + " of " + n + "\n"));
  EXPECT_THAT(
      log, HasSubstr("second display: no panel to lease: the game goes on, on its window only\n"));
  EXPECT_THAT(log, testing::Not(HasSubstr("second display: up")));
  EXPECT_EQ(video_settings.bottom_elsewhere.load(), 0);
  EXPECT_FALSE(second_display_up());
  EXPECT_TRUE(second_display_state.device == VK_NULL_HANDLE);
}

// Run without a display, a case fails with the reason, and the fixture's
// TearDown after the failed SetUp leaves the program whole.
TEST(DisplayWindowWithoutX, ACaseFailsWithItsReason) {
  qmtest::ChildCommand c;
  c.args = {"/proc/self/exe", "--gtest_filter=DisplayWindow.TurnedPanel"};
  c.unset_env = {"DISPLAY"};
  const qmtest::ChildResult r = qmtest::run_child(c);
  EXPECT_EQ(r.signal, 0) << r.output;
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("these tests need an X display (xvfb-run -a)"));
  EXPECT_THAT(r.output, HasSubstr("[  FAILED  ] DisplayWindow.TurnedPanel"));
}
