// Where the picture lands on the panel, how it is turned, how panel touches
// come back to the bottom screen, whether the display runs at all, and the
// bring-up on a driver that cannot drive a leased connector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "frontend/frontend_internal.h"
#include "render/render.h"
#include "video/video.h"

using testing::AnyOf;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {
// input_touch reports itself with this on; read once, so before any test.
const int g_trace = (setenv("ZUM_INPUT_TRACE", "1", 1), 0);

// The right and bottom edges lie one past the picture: with x1 at 1680 the last column is 1679.
struct Rect {
  int x0, y0, x1, y1;
  bool operator==(const Rect&) const = default;
};
// Lets a failed comparison print readable corners, such as 240,0..1680,1080, instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Rect& r) {
  return o << r.x0 << "," << r.y0 << ".." << r.x1 << "," << r.y1;
}
// Also checks the depth range on every call, because a blit of a flat image has to span exactly 0
// to 1.
Rect RectOf(uint32_t w, uint32_t h, int rotation) {
  DisplayRect d = second_display_destination_rect(w, h, rotation);
  EXPECT_EQ(d.z0, 0);
  EXPECT_EQ(d.z1, 1);
  return {d.x0, d.y0, d.x1, d.y1};
}
}  // namespace

// The picture keeps 4:3 and is centred. At 1920x1080 it is 1440 wide, which leaves 480, so 240 on
// either side. At 1001x600 it is 800 wide and leaves 201: 100 go to the left and 101 to the right,
// and a half turn swaps them, so x0 becomes 101.
TEST(PanelPicture, DestinationRectangle) {
  struct Case {
    uint32_t w, h;
    int rotation;
    Rect want;
  } cases[] = {
      {1920, 1080, 0, {240, 0, 1680, 1080}},
      {1080, 1920, 90, {0, 240, 1080, 1680}},
      {1080, 1920, 270, {0, 240, 1080, 1680}},
      {1001, 600, 0, {100, 0, 900, 600}},
      {1001, 600, 180, {101, 0, 901, 600}},
      // The odd leftover lies after the picture upright, so turned it sits
      // on the side the upright right edge went to.
      {600, 1001, 90, {0, 101, 600, 901}},
      {600, 1001, 270, {0, 100, 600, 900}},
      {800, 1000, 0, {0, 200, 800, 800}},      // taller than 4:3: bars above and below
      {1920, 1080, 45, {240, 0, 1680, 1080}},  // acts as upright
      {640, 480, 0, {0, 0, 640, 480}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RectOf(c.w, c.h, c.rotation), c.want) << c.w << "x" << c.h << " r" << c.rotation;
}

TEST(PanelPicture, TurnsPixelsOnTheWayToStaging) {
  // 320 by 240 pixels of 4 bytes make 307200, and a quarter turn changes the row length but not
  // the total.
  std::vector<uint8_t> picture(307200), staging(307200);
  // Each pixel carries its own coordinates.
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      // The column needs two bytes because it runs to 319, stored as 63 and 1, while the row fits
      // in one.
      uint8_t* p = &picture[(y * 320 + x) * 4];
      p[0] = uint8_t(x), p[1] = uint8_t(x >> 8), p[2] = uint8_t(y), p[3] = 255;
    }
  // Picture pixel (x, y) must turn up at staging pixel (u, v). For 90 that is u = y and v = 319 -
  // x, so (10, 20) goes to (20, 309). For 270 it is u = 239 - y and v = x, which gives (219, 10).
  // A rotation of 45 copies upright.
  struct Case {
    int rotation;
    uint32_t width;  // staging row length
    uint32_t x, y, u, v;
  } cases[] = {
      {0, 320, 0, 0, 0, 0},         {0, 320, 319, 239, 319, 239}, {90, 240, 0, 0, 0, 319},
      {90, 240, 319, 239, 239, 0},  {90, 240, 10, 20, 20, 309},   {180, 320, 0, 0, 319, 239},
      {180, 320, 10, 20, 309, 219}, {270, 240, 0, 0, 239, 0},     {270, 240, 10, 20, 219, 10},
      {45, 320, 10, 20, 10, 20},
  };
  for (const auto& c : cases) {
    second_display_turn_picture(picture.data(), c.rotation, staging.data());
    // The row length has to be that of the turned picture, 240 for a quarter turn, or the offset
    // would point into another row.
    const uint8_t* p = &staging[(c.v * c.width + c.u) * 4];
    EXPECT_EQ(p[0] | p[1] << 8, int(c.x)) << "r" << c.rotation;
    EXPECT_EQ(p[2], c.y) << "r" << c.rotation;
  }
}

// The last panel pixel of the picture must still give the last screen pixel. At 1920x1080, x 1679
// is 1439 into a picture 1440 wide, and 1439 * 320 / 1440 rounds down to 319. In the same way y
// 1079 gives 239.
TEST(PanelTouch, MapsBackOntoTheBottomScreen) {
  struct Case {
    uint32_t w, h;
    int rotation, x, y;
    bool inside;
    uint32_t sx, sy;
  } cases[] = {
      {1920, 1080, 0, 240, 0, true, 0, 0},         {1920, 1080, 0, 1679, 1079, true, 319, 239},
      {1920, 1080, 0, 239, 500, false, 0, 0},   // left bar
      {1920, 1080, 0, 1680, 500, false, 0, 0},  // right bar, one past the picture
      {1920, 1080, 0, -1, 0, false, 0, 0},      // negative counts as outside
      {1080, 1920, 90, 0, 1679, true, 0, 0},    // the picture's top-left corner
      {1080, 1920, 90, 1079, 240, true, 319, 239}, {1080, 1920, 270, 1079, 240, true, 0, 0},
      {1080, 1920, 270, 0, 1679, true, 319, 239},  {1920, 1080, 180, 1679, 1079, true, 0, 0},
      {1920, 1080, 180, 240, 0, true, 319, 239},   {640, 480, 0, 320, 240, true, 160, 120},
  };
  for (const auto& c : cases) {
    // Values no touch can give, so a hit that forgets to fill them in fails the comparison. After
    // a miss they are not looked at.
    uint32_t sx = 9999, sy = 9999;
    bool got = second_display_map_touch(c.w, c.h, c.rotation, c.x, c.y, &sx, &sy);
    EXPECT_EQ(got, c.inside) << c.w << "x" << c.h << " r" << c.rotation << " " << c.x << "," << c.y;
    if (got && c.inside) {
      EXPECT_EQ(sx, c.sx);
      EXPECT_EQ(sy, c.sy);
    }
  }
}

// A touch on the panel finds the very picture pixel that was drawn there.
TEST(PanelTouch, AgreesWithThePictureOnThePanel) {
  std::vector<uint8_t> picture(307200), staging(307200);
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      uint8_t* p = &picture[(y * 320 + x) * 4];
      p[0] = uint8_t(x), p[1] = uint8_t(x >> 8), p[2] = uint8_t(y);
    }
  for (int rotation : {0, 90, 180, 270}) {
    // A quarter turn swaps the sides of both the panel and the staging image, so the picture fills
    // the same share of the panel in all four rotations.
    const bool side = rotation == 90 || rotation == 270;
    const uint32_t w = side ? 1080 : 1920, h = side ? 1920 : 1080;
    const uint32_t sw = side ? 240 : 320, sh = side ? 320 : 240;
    second_display_turn_picture(picture.data(), rotation, staging.data());
    const Rect r = RectOf(w, h, rotation);
    // Steps of 7 and 5 take a sample of the pixels, which is enough to catch a swapped axis or a
    // mirrored side in each rotation.
    for (uint32_t v = 0; v < sh; v += 7) {
      for (uint32_t u = 0; u < sw; u += 5) {
        // The centre of staging pixel (u, v) once blitted onto the rectangle.
        const int px = r.x0 + int((u * 2 + 1) * uint32_t(r.x1 - r.x0) / (sw * 2));
        // Upright, row 7 gives 15 * 1080 / 480 = 33, and 33 * 240 / 1080 leads back to 7. The
        // centre matters because a pixel is 4.5 panel pixels high: the top edge of row 1 cuts down
        // to 4, which still belongs mostly to row 0.
        const int py = r.y0 + int((v * 2 + 1) * uint32_t(r.y1 - r.y0) / (sh * 2));
        uint32_t sx, sy;
        ASSERT_TRUE(second_display_map_touch(w, h, rotation, px, py, &sx, &sy));
        const uint8_t* p = &staging[(v * sw + u) * 4];
        ASSERT_EQ(sx, uint32_t(p[0] | p[1] << 8)) << "r" << rotation << " at " << px << "," << py;
        ASSERT_EQ(sy, uint32_t(p[2])) << "r" << rotation << " at " << px << "," << py;
      }
    }
  }
}

TEST(PanelTouch, ReachesTheInputLayerOnlyWhileUp) {
  // A zero extent is how the touch code knows the display is down, so this touch must vanish
  // without even a trace line.
  second_display_extent_width = 0;
  second_display_extent_height = 0;
  CaptureStderr();
  second_display_touch(1, 10, 10);
  EXPECT_EQ(GetCapturedStderr(), "");

  second_display_extent_width = 1920;
  second_display_extent_height = 1080;
  second_display_rotation = 0;
  CaptureStderr();
  // The middle of the panel is 720 into a picture 1440 wide, so x is 720 * 320 / 1440 = 160, and y
  // is 540 * 240 / 1080 = 120.
  second_display_touch(1, 960, 540);
  second_display_touch(1, 100, 540);  // a finger down on a bar lifts
  second_display_touch(2, 960, 540);  // only exactly 1 presses
  second_display_touch(0, 960, 540);
  std::string log = GetCapturedStderr();
  EXPECT_EQ(log,
            "input: touch down 160,120\ninput: touch up -1,-1\ninput: touch up -1,-1\n"
            "input: touch up -1,-1\n");
  // The extent is global, so it goes back to zero, or later tests would find a display that seems
  // to be up.
  second_display_extent_width = 0;
  second_display_extent_height = 0;
}

namespace {

// The loader as the panel's instance meets it: the extensions it offers, and
// the environment it reads as the instance is made.
struct FakeLoader {
  std::vector<std::string> extensions = {"VK_KHR_surface", "VK_KHR_display",
                                         "VK_EXT_direct_mode_display",
                                         "VK_EXT_acquire_drm_display"};
  VkResult create_result = VK_SUCCESS;
  // Counts every attempt to create an instance, the failing ones included.
  int made = 0;
  std::optional<std::string> layers_disabled;  // VK_LOADER_LAYERS_DISABLE then
  uint32_t layer_count = 0;
  uint32_t extension_count = 0;
} g_loader;

// Only compared, not used as a real instance, so any value other than null will do.
const VkInstance kFakeInstance = reinterpret_cast<VkInstance>(uintptr_t(0x77));

// Keeps unset apart from set but empty, a difference the tests on restoring the variable depend
// on.
std::optional<std::string> LayersDisabled() {
  const char* v = getenv("VK_LOADER_LAYERS_DISABLE");
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void SetLayersDisabled(const std::optional<std::string>& v) {
  if (v)
    setenv("VK_LOADER_LAYERS_DISABLE", v->c_str(), 1);
  else
    unsetenv("VK_LOADER_LAYERS_DISABLE");
}

// Replaces the two loader calls with fakes driven by g_loader, so the tests see how the instance
// is asked for without a driver. The fakes must not capture anything, as they are stored as plain
// function pointers, which is why their state is global.
class PanelInstance : public testing::Test {
 protected:
  void SetUp() override {
    g_loader = FakeLoader{};
    auto& f = second_display_instance_functions;
    f.enumerate_extensions = [](const char*, uint32_t* n, VkExtensionProperties* out) {
      if (!out) {
        *n = uint32_t(g_loader.extensions.size());
        return VK_SUCCESS;
      }
      *n = std::min(*n, uint32_t(g_loader.extensions.size()));
      // Follows Vulkan's two-call pattern: a null array asks for the count, and the second call
      // fills no more entries than the caller has room for.
      for (uint32_t i = 0; i < *n; ++i) {
        out[i] = VkExtensionProperties{};
        // The entry was zeroed just before and the copy stops one short of the array, so the name
        // is terminated whatever its length.
        strncpy(out[i].extensionName, g_loader.extensions[i].c_str(),
                VK_MAX_EXTENSION_NAME_SIZE - 1);
      }
      return VK_SUCCESS;
    };
    f.create_instance = [](const VkInstanceCreateInfo* ci, const VkAllocationCallbacks*,
                           VkInstance* out) {
      ++g_loader.made;
      // The environment is read inside the call because the special value is there only while the
      // instance is being made. Afterwards the variable is back to what it was.
      g_loader.layers_disabled = LayersDisabled();
      g_loader.layer_count = ci->enabledLayerCount;
      g_loader.extension_count = ci->enabledExtensionCount;
      *out = g_loader.create_result == VK_SUCCESS ? kFakeInstance : VK_NULL_HANDLE;
      return g_loader.create_result;
    };
  }
  void TearDown() override {
    second_display_instance_functions = saved;
    // Drops the made-up handle from the global state, so later tests cannot hand it to real Vulkan
    // calls.
    second_display_state = SecondDisplayState{};
    unsetenv("VK_LOADER_LAYERS_DISABLE");
    unsetenv("QM_SECOND_DISPLAY");
  }
  // Initialised when the fixture is constructed, which is before SetUp overwrites the table, so it
  // holds the real functions.
  const InstanceFunctions saved = second_display_instance_functions;
};

}  // namespace

// Unset or empty leaves the decision to the option. Exactly "1" turns the display on, and any
// other text turns it off whatever the option says. "11" is there to catch a comparison that looks
// at the first character only.
TEST_F(PanelInstance, EnvironmentDecides) {
  struct Case {
    const char* value;  // null: unset
    bool setting;
    bool want;
  } cases[] = {
      {nullptr, false, false}, {nullptr, true, true}, {"", true, true},
      {"", false, false},      {"1", false, true},    {"true", true, false},
      {"yes", true, false},    {"0", true, false},    {"11", true, false},
  };
  for (const auto& c : cases) {
    if (c.value)
      setenv("QM_SECOND_DISPLAY", c.value, 1);
    else
      unsetenv("QM_SECOND_DISPLAY");
    ASSERT_EQ(video_set_option("bottom_display", c.setting ? "on" : "off"), 0);
    EXPECT_EQ(second_display_wanted(), c.want) << (c.value ? c.value : "(unset)") << c.setting;
    // The same choice, made before any thread starts, makes the panel's
    // instance; the window's sees the environment as it was.
    g_loader = FakeLoader{};
    // An instance is made only once per state, so without this reset the count for the next case
    // would stay at 0.
    second_display_state = SecondDisplayState{};
    SetLayersDisabled("theirs");
    second_display_prepare_instance();
    EXPECT_EQ(g_loader.made, c.want ? 1 : 0) << (c.value ? c.value : "(unset)") << c.setting;
    EXPECT_EQ(LayersDisabled(), std::string("theirs"))
        << (c.value ? c.value : "(unset)") << c.setting;
  }
  unsetenv("VK_LOADER_LAYERS_DISABLE");
  // The last case left the option on, so the variable has to say "0" for the start to stop at its
  // message instead of launching the display.
  setenv("QM_SECOND_DISPLAY", "0", 1);
  CaptureStderr();
  second_display_start();
  EXPECT_EQ(GetCapturedStderr(),
            "second display: off (the Display tab's Bottom screen on the second display, or "
            "QM_SECOND_DISPLAY=1)\n");
  unsetenv("QM_SECOND_DISPLAY");
}

// Once the game runs, threads read the environment without a lock: the start
// (after the window) must not write it. Run in a child of its own, as the
// display thread it starts outlives the call.
TEST(SecondDisplayDeathTest, StartLeavesTheEnvironmentAlone) {
  // In this style the child runs the test binary afresh up to this test, instead of forking a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("QM_SECOND_DISPLAY", "1", 1);
  unsetenv("VK_LOADER_LAYERS_DISABLE");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("GAMESCOPE_WAYLAND_DISPLAY");
  EXPECT_EXIT(
      {
        second_display_start();
        _exit(getenv("VK_LOADER_LAYERS_DISABLE") ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("QM_SECOND_DISPLAY");
}

// Only the panel's instance goes without the desktop's implicit layers: the
// window's instance, made later, must find the variable exactly as the user
// left it, unset or set (the GPU choice of hybrid laptops is such a layer).
TEST_F(PanelInstance, OnlyThePanelsInstanceGoesWithoutTheDesktopsLayers) {
  setenv("QM_SECOND_DISPLAY", "1", 1);
  // Unset, empty and a real value are three separate cases: an empty value has to come back as
  // empty, not as unset.
  const std::optional<std::string> befores[] = {std::nullopt, "", "VK_LAYER_MESA_overlay"};
  for (const auto& before : befores) {
    const std::string what = before ? "before \"" + *before + "\"" : "before unset";
    g_loader = FakeLoader{};
    second_display_state = SecondDisplayState{};
    SetLayersDisabled(before);
    second_display_prepare_instance();
    EXPECT_EQ(LayersDisabled(), before) << what;
    EXPECT_EQ(g_loader.made, 1) << what;
    // This is what the loader saw during creation, against the value checked above, which is what
    // everyone sees after it.
    EXPECT_EQ(g_loader.layers_disabled, std::string("~implicit~")) << what;
    EXPECT_EQ(g_loader.layer_count, 0u) << what;
    // The four extensions the fake offers are all enabled, and none besides.
    EXPECT_EQ(g_loader.extension_count, 4u) << what;
    EXPECT_EQ(second_display_state.instance, kFakeInstance) << what;
    // Made once: a second call leaves the instance and the variable alone.
    second_display_prepare_instance();
    EXPECT_EQ(g_loader.made, 1) << what;
    EXPECT_EQ(LayersDisabled(), before) << what;
  }
}

// The start runs before the session log is open: what went wrong in making
// the instance is told by the display thread's bring-up, once it has a panel.
TEST_F(PanelInstance, WhatWentWrongAtTheStartIsToldByTheBringUp) {
  // Both missing extensions are named, so the check does not stop at the first. The -9 in the
  // other case is the numeric value of VK_ERROR_INCOMPATIBLE_DRIVER.
  struct Case {
    std::function<void()> arrange;
    const char* lines;
  } cases[] = {
      {[] {
         g_loader.extensions = {"VK_KHR_surface", "VK_KHR_display"};
       },
       "second display: the driver has no VK_EXT_direct_mode_display\n"
       "second display: the driver has no VK_EXT_acquire_drm_display\n"},
      {[] { g_loader.create_result = VK_ERROR_INCOMPATIBLE_DRIVER; },
       "second display: vkCreateInstance: -9\n"},
  };
  // An empty output is enough, since the bring-up must fail on the missing instance before it
  // needs a panel.
  const LeasedOutput out;
  for (const auto& c : cases) {
    g_loader = FakeLoader{};
    c.arrange();
    SetLayersDisabled("theirs");
    CaptureStderr();
    second_display_make_instance();
    EXPECT_EQ(GetCapturedStderr(), "");
    // The variable is put back on the failing paths too, whether creation failed or was given up
    // before.
    EXPECT_EQ(LayersDisabled(), std::string("theirs"));
    EXPECT_TRUE(second_display_state.instance == VK_NULL_HANDLE);
    CaptureStderr();
    EXPECT_FALSE(second_display_bring_up(out));
    EXPECT_EQ(GetCapturedStderr(), c.lines);
  }
  // A thread started without the start's step.
  CaptureStderr();
  // No state is reset in between, so this also shows that the earlier failure was told once and
  // then forgotten: the same call now gives the general line.
  EXPECT_FALSE(second_display_bring_up(out));
  EXPECT_EQ(GetCapturedStderr(), "second display: no instance was made at the start\n");
}

TEST(SecondDisplay, NothingHandedOverWhileDown) {
  static BottomScreenImage picture;
  memset(picture.rgba, 0x5a, sizeof picture.rgba);
  // The counter is global and may have moved already, so the test compares it with its own earlier
  // value, not with zero.
  const uint64_t before = second_display_frame_counter();
  second_display_submit_frame(&picture);
  EXPECT_EQ(second_display_frame_counter(), before);
}

TEST(SecondDisplay, ProbeWithoutAWaylandDisplay) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("GAMESCOPE_WAYLAND_DISPLAY");
  // The answer is 0 before a probe has been started and has to stay 0 after one that had no
  // display name to go by.
  EXPECT_EQ(second_display_panel_offered(), 0);
  second_display_start_probe();
  EXPECT_EQ(second_display_panel_offered(), 0);
}

// This driver offers the display extensions but cannot drive a connector of a
// lease that is no DRM device: the bring-up stops with its line and the
// teardown gives back whatever was made.
TEST(PanelSurface, BringUpFailsCleanlyWithoutAPanel) {
  LeasedOutput out;
  // A valid descriptor that is no DRM device, so the failure comes from the driver's own check and
  // not from a closed or negative number.
  out.lease_fd = memfd_create("qm-not-drm", MFD_CLOEXEC);
  out.connector_id = 5;
  out.width = 1920;
  out.height = 1080;
  CaptureStderr();
  // No fakes are installed here, so this talks to whatever loader and driver the machine has. That
  // is why several messages are accepted below.
  second_display_make_instance();
  EXPECT_FALSE(second_display_bring_up(out));
  second_display_teardown();
  std::string log = GetCapturedStderr();
  // The descriptor belongs to the test, and it is closed only after the teardown, which may still
  // need it to give back a display.
  close(out.lease_fd);
  EXPECT_THAT(log, AnyOf(HasSubstr("[second-display] vkGetDrmDisplayEXT failed"),
                         HasSubstr("[second-display] VK_EXT_acquire_drm_display is not supported"),
                         HasSubstr("second display: the driver has no "),
                         HasSubstr("[second-display] vkAcquireDrmDisplayEXT failed")))
      << log;
  EXPECT_TRUE(second_display_state.device == VK_NULL_HANDLE);
  second_display_state = SecondDisplayState{};
}

TEST(PanelSurface, SwapchainParameters) {
  LeasedOutput out;
  out.width = 1920;
  out.height = 1080;
  // The height is always 600, so the results show whether the surface's size or the leased mode's
  // size was used.
  auto caps = [](uint32_t min_images, uint32_t width, VkCompositeAlphaFlagsKHR alpha) {
    VkSurfaceCapabilitiesKHR c{};
    c.minImageCount = min_images;
    c.currentExtent = {width, 600};
    c.supportedCompositeAlpha = alpha;
    return c;
  };
  // The wanted format comes second and with an unusual colour space, so the choice has to go by
  // format alone and carry along the colour space listed with it.
  const VkSurfaceFormatKHR with_bgra[] = {
      {VK_FORMAT_R8G8B8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
      {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT}};
  const VkSurfaceFormatKHR without[] = {
      {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT},
      {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  // Mailbox stands ninth, behind eight others. The expected answer is plain FIFO, so a mailbox
  // mode that far down the list is not picked up.
  std::vector<VkPresentModeKHR> mailbox_ninth(8, VK_PRESENT_MODE_FIFO_RELAXED_KHR);
  mailbox_ninth.push_back(VK_PRESENT_MODE_MAILBOX_KHR);
  const VkPresentModeKHR mailbox_second[] = {VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR};

  // A width of 0xFFFFFFFF means the surface has no size of its own, and then the 600 is ignored as
  // well: the extent is the mode's 1920x1080.
  SwapchainChoice c = second_display_choose_swapchain(
      caps(2, 0xFFFFFFFFu, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR),
      with_bgra, 2, mailbox_second, 2, out);
  EXPECT_EQ(c.format.format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(c.format.colorSpace, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT);
  EXPECT_EQ(c.extent.width, 1920u);  // the surface leaves the size to the swapchain
  EXPECT_EQ(c.extent.height, 1080u);
  EXPECT_EQ(c.image_count, 2u);
  EXPECT_EQ(c.composite_alpha, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
  EXPECT_EQ(c.present_mode, VK_PRESENT_MODE_MAILBOX_KHR);

  // Everything falls back here. Without the wanted format the first one listed is taken, without
  // opaque alpha the post-multiplied bit is chosen over inherit, and the surface's own 800x600 is
  // used.
  c = second_display_choose_swapchain(
      caps(10, 800,
           VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR),
      without, 2, mailbox_ninth.data(), uint32_t(mailbox_ninth.size()), out);
  EXPECT_EQ(c.format.format, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
  EXPECT_EQ(c.format.colorSpace, VK_COLOR_SPACE_HDR10_ST2084_EXT);
  EXPECT_EQ(c.extent.width, 800u);
  EXPECT_EQ(c.extent.height, 600u);
  // The count asked for stops at 8 even though the surface's minimum is 10.
  EXPECT_EQ(c.image_count, 8u);
  EXPECT_EQ(c.composite_alpha, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR);
  EXPECT_EQ(c.present_mode, VK_PRESENT_MODE_FIFO_KHR);
}

namespace {

// A swapchain of `made` images, listed the way Vulkan lists them.
uint32_t g_made_images = 0;
VkResult g_list_result = VK_SUCCESS;
// With a null array it reports the count. Otherwise it fills what fits and returns VK_INCOMPLETE
// if images were left out, so a caller with too small an array is found out.
VkResult ListImages(VkDevice, VkSwapchainKHR, uint32_t* count, VkImage* images) {
  if (g_list_result != VK_SUCCESS) return g_list_result;
  if (!images) {
    *count = g_made_images;
    return VK_SUCCESS;
  }
  const uint32_t n = std::min(*count, g_made_images);
  // Image i gets the handle 0x100 + i, so a test can tell from a slot's content whether it holds
  // the right image.
  for (uint32_t i = 0; i < n; ++i) images[i] = reinterpret_cast<VkImage>(uintptr_t(0x100 + i));
  *count = n;
  return n < g_made_images ? VK_INCOMPLETE : VK_SUCCESS;
}

}  // namespace

// A driver may make more images than were asked for (a surface whose own
// minimum is above the 8 asked for has to): every one of them gets its slot,
// since the index acquired may be any of them.
TEST(SecondDisplay, EveryImageTheSwapchainHasGetsASlot) {
  SecondDisplayState& s = second_display_state;
  // The sizes lie below, at and above 8, the largest count the swapchain choice asked for, so a
  // fixed array of 8 slots would fail at 10.
  for (uint32_t made : {2u, 8u, 10u, 64u}) {
    g_made_images = made;
    ASSERT_TRUE(second_display_take_images(ListImages)) << made;
    ASSERT_EQ(s.image_count, made);
    for (uint32_t i = 0; i < made; ++i)
      EXPECT_EQ(s.images[i], reinterpret_cast<VkImage>(uintptr_t(0x100 + i)))
          << i << " of " << made;
    s = SecondDisplayState{};
  }
  // A failed listing must report the code, -1 here, and leave the count at 0, so no one walks over
  // slots that were not filled.
  g_list_result = VK_ERROR_OUT_OF_HOST_MEMORY;
  CaptureStderr();
  EXPECT_FALSE(second_display_take_images(ListImages));
  EXPECT_EQ(GetCapturedStderr(), "second display: vkGetSwapchainImagesKHR: -1\n");
  EXPECT_EQ(s.image_count, 0u);
  g_list_result = VK_SUCCESS;
  s = SecondDisplayState{};
}

namespace {

// Turns a plain number into a Vulkan handle that can be compared but must not reach a real driver.
template <typename H>
H Handle(uintptr_t v) {
  return reinterpret_cast<H>(v);
}
const VkDisplayKHR kOurs = Handle<VkDisplayKHR>(0x1001), kOther = Handle<VkDisplayKHR>(0x1002);

// The display and driver the surface code is to meet. Every call succeeds by default, but there
// are no modes or planes until a test adds them, and made and released record what the code did.
struct FakeDisplay {
  bool get_ok = true, acquire_ok = true;
  std::vector<std::array<uint32_t, 3>> modes;  // width, height, refresh
  VkSurfaceTransformFlagsKHR transforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  std::vector<VkDisplayPlanePropertiesKHR> planes;
  std::vector<std::vector<VkDisplayKHR>> plane_displays;
  VkDisplayPlaneAlphaFlagsKHR alpha = VK_DISPLAY_PLANE_ALPHA_OPAQUE_BIT_KHR;
  VkResult create_result = VK_SUCCESS;
  VkDisplaySurfaceCreateInfoKHR made{};
  int released = 0;
} g_display;

// The two-call listing shared by the fakes below. It writes no further than the caller's count or
// the end of the list, whichever comes first, and leaves the count as it was.
template <typename T>
VkResult List(const std::vector<T>& items, uint32_t* n, T* out) {
  if (!out) {
    *n = uint32_t(items.size());
    return VK_SUCCESS;
  }
  for (uint32_t i = 0; i < *n && i < items.size(); ++i) out[i] = items[i];
  return VK_SUCCESS;
}

void InstallDisplayFakes() {
  auto& f = second_display_functions;
  // The handle is written even when the call is set to fail, so the code under test has to go by
  // the result and not by the handle.
  f.get_drm_display = [](VkPhysicalDevice, int32_t, uint32_t, VkDisplayKHR* d) {
    *d = kOurs;
    return g_display.get_ok ? VK_SUCCESS : VK_ERROR_INITIALIZATION_FAILED;
  };
  f.acquire_drm_display = [](VkPhysicalDevice, int32_t, VkDisplayKHR) {
    return g_display.acquire_ok ? VK_SUCCESS : VK_ERROR_INITIALIZATION_FAILED;
  };
  f.release_display = [](VkPhysicalDevice, VkDisplayKHR d) {
    // Counts only releases of the leased display, so giving back the wrong one leaves the count
    // short.
    g_display.released += d == kOurs;
    return VK_SUCCESS;
  };
  f.get_mode_properties = [](VkPhysicalDevice, VkDisplayKHR, uint32_t* n,
                             VkDisplayModePropertiesKHR* out) {
    std::vector<VkDisplayModePropertiesKHR> list;
    for (size_t i = 0; i < g_display.modes.size(); ++i) {
      auto& m = g_display.modes[i];
      // The handle carries the mode's index, 0x2001 for the second one, which lets a test see
      // which mode was chosen.
      list.push_back({Handle<VkDisplayModeKHR>(0x2000 + i), {{m[0], m[1]}, m[2]}});
    }
    return List(list, n, out);
  };
  f.get_display_properties = [](VkPhysicalDevice, uint32_t* n, VkDisplayPropertiesKHR* out) {
    VkDisplayPropertiesKHR other{}, ours{};
    other.display = kOther;
    other.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    ours.display = kOurs;
    ours.supportedTransforms = g_display.transforms;
    // The other display is listed first, so the transforms must be looked up by handle: its
    // identity support must not pass for that of the leased display.
    return List(std::vector<VkDisplayPropertiesKHR>{other, ours}, n, out);
  };
  f.get_plane_properties = [](VkPhysicalDevice, uint32_t* n, VkDisplayPlanePropertiesKHR* out) {
    return List(g_display.planes, n, out);
  };
  f.get_plane_displays = [](VkPhysicalDevice, uint32_t plane, uint32_t* n, VkDisplayKHR* out) {
    // Asking about a plane that was not listed throws here instead of reading past the end.
    return List(g_display.plane_displays.at(plane), n, out);
  };
  f.get_plane_capabilities = [](VkPhysicalDevice, VkDisplayModeKHR, uint32_t,
                                VkDisplayPlaneCapabilitiesKHR* caps) {
    caps->supportedAlpha = g_display.alpha;
    return VK_SUCCESS;
  };
  f.create_plane_surface = [](VkInstance, const VkDisplaySurfaceCreateInfoKHR* ci,
                              const VkAllocationCallbacks*, VkSurfaceKHR* out) {
    // Copied, since the caller's structure is gone by the time the test looks at it.
    g_display.made = *ci;
    *out = Handle<VkSurfaceKHR>(0x3000);
    return g_display.create_result;
  };
}

FakeDisplay WorkingPanel() {
  FakeDisplay d;
  // Two modes share the wanted size and differ in refresh, with the higher rate first, and the
  // smaller mode ahead of both must be skipped.
  d.modes = {{1280, 720, 60000}, {1920, 1080, 144000}, {1920, 1080, 60000}};
  // Plane 0 shows another display (though it could show ours), plane 1 cannot
  // show ours, plane 2 is free and can.
  d.planes = {{kOther, 0}, {VK_NULL_HANDLE, 1}, {VK_NULL_HANDLE, 2}};
  d.plane_displays = {{kOther, kOurs}, {kOther}, {kOurs}};
  // Opaque is left out on purpose, so the choice has to fall on one of the other alpha modes.
  d.alpha = VK_DISPLAY_PLANE_ALPHA_PER_PIXEL_BIT_KHR | VK_DISPLAY_PLANE_ALPHA_GLOBAL_BIT_KHR;
  return d;
}

}  // namespace

// First a panel where everything works, then the same panel with one thing broken at a time, and
// last a driver without the functions. Each failure must return a null surface and print one line.
TEST(PanelSurface, DisplayPlaneSurfaceOnTheLeasedConnector) {
  const DisplayFunctions saved = second_display_functions;
  LeasedOutput out;
  out.lease_fd = 3;
  out.connector_id = 5;
  out.width = 1920;
  out.height = 1080;
  const VkInstance instance = Handle<VkInstance>(0x10);
  const VkPhysicalDevice device = Handle<VkPhysicalDevice>(0x20);
  InstallDisplayFakes();

  g_display = WorkingPanel();
  CaptureStderr();
  VkSurfaceKHR surface = second_display_create_surface(instance, device, out);
  EXPECT_EQ(GetCapturedStderr(),
            "[second-display] Created DRM display surface: connector 5 mode 1920x1080 plane 2\n");
  EXPECT_EQ(surface, Handle<VkSurfaceKHR>(0x3000));
  EXPECT_EQ(g_display.made.displayMode, Handle<VkDisplayModeKHR>(0x2001));  // whatever its refresh
  EXPECT_EQ(g_display.made.planeIndex, 2u);
  EXPECT_EQ(g_display.made.planeStackIndex, 2u);
  // Global alpha is preferred to per-pixel, and with the factor of 1.0 checked below the picture
  // is fully opaque whatever its alpha bytes hold.
  EXPECT_EQ(g_display.made.alphaMode, VK_DISPLAY_PLANE_ALPHA_GLOBAL_BIT_KHR);
  EXPECT_EQ(g_display.made.transform, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR);
  EXPECT_EQ(g_display.made.globalAlpha, 1.0f);
  EXPECT_EQ(g_display.made.imageExtent.width, 1920u);
  second_display_release_display(device);
  second_display_release_display(device);
  EXPECT_EQ(g_display.released, 1);  // given back once

  struct Case {
    std::function<void(FakeDisplay&)> arrange;
    const char* line;
    // Tells whether the failure comes after the display was acquired. From then on it must be
    // given back exactly once, while the two earlier failures leave nothing to release.
    bool acquired;
  } cases[] = {
      {[](FakeDisplay& d) { d.get_ok = false; }, "vkGetDrmDisplayEXT failed", false},
      {[](FakeDisplay& d) { d.acquire_ok = false; }, "vkAcquireDrmDisplayEXT failed", false},
      {[](FakeDisplay& d) { d.modes.clear(); }, "Leased display has no modes", true},
      {[](FakeDisplay& d) {
         d.modes = {{1920, 1200, 60000}};
       },
       "Leased display has no 1920x1080 mode", true},
      {[](FakeDisplay& d) { d.transforms = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR; },
       "Leased display does not support the identity transform", true},
      {[](FakeDisplay& d) { d.planes.resize(2); }, "No display plane supports the leased display",
       true},
      {[](FakeDisplay& d) { d.planes.clear(); }, "No display plane supports the leased display",
       true},
      {[](FakeDisplay& d) { d.alpha = 0; }, "Leased display plane advertises no alpha mode", true},
      {[](FakeDisplay& d) { d.create_result = VK_ERROR_OUT_OF_DEVICE_MEMORY; },
       "vkCreateDisplayPlaneSurfaceKHR failed: -2", true},
  };
  for (auto& c : cases) {
    // A fresh working panel for each case, which also sets the release count back to 0.
    g_display = WorkingPanel();
    c.arrange(g_display);
    CaptureStderr();
    EXPECT_EQ(second_display_create_surface(instance, device, out), VK_NULL_HANDLE);
    EXPECT_EQ(GetCapturedStderr(), std::string("[second-display] ") + c.line + "\n");
    second_display_release_display(device);
    EXPECT_EQ(g_display.released, c.acquired ? 1 : 0) << c.line;
  }

  // With every function pointer null the code has to notice before its first call, as on a driver
  // that lacks the extension.
  second_display_functions = DisplayFunctions{};
  CaptureStderr();
  EXPECT_EQ(second_display_create_surface(instance, device, out), VK_NULL_HANDLE);
  EXPECT_EQ(GetCapturedStderr(),
            "[second-display] VK_EXT_acquire_drm_display is not supported by this driver\n");
  // The table is global, so the real functions go back in for whatever runs next.
  second_display_functions = saved;
}
