// The frame's Vulkan sequence on lavapipe under Xvfb. Each presented picture
// is read back from the swapchain image just before it goes to the window and
// compared with the expected pictures (the OpenGL presenter's, where both
// must agree). Seams stand in for failed submissions, out-of-date and
// suboptimal swapchains, a minimized window and the renderer's captures.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "game/game.h"
#include "gpu/gpu.h"
#include "overlay/overlay.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "tests/video/shots.h"
#include "tests/video/vk_validation.h"
#include "video/video_internal.h"

// X11's names last: its macros (None, Bool, Status) would rename gtest's.
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// --- Read-back of the presented image ---------------------------------------------

struct Readback {
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VideoVkHostBuffer buffer;
  Shot last;
  int presents = 0;
  std::vector<VkResult> present_results;  // answered (in order) after the real present
} g_rb;

void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to) {
  video_vk_image_barrier(cb, image, from, to, VK_ACCESS_MEMORY_WRITE_BIT,
                         VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
}

// Runs a one-off command buffer to its end (the caller holds the queue).
template <typename F>
void run_once(F record) {
  VkDevice dev = video_vk_shared.device.load();
  if (!g_rb.pool) {
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = video_vk.family;
    ASSERT_EQ(vkCreateCommandPool(dev, &pci, nullptr, &g_rb.pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = g_rb.pool;
    ai.commandBufferCount = 1;
    ASSERT_EQ(vkAllocateCommandBuffers(dev, &ai, &g_rb.cb), VK_SUCCESS);
  }
  vkResetCommandBuffer(g_rb.cb, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  vkBeginCommandBuffer(g_rb.cb, &bi);
  record(g_rb.cb);
  vkEndCommandBuffer(g_rb.cb);
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &g_rb.cb;
  ASSERT_EQ(vkQueueSubmit(video_vk.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
  vkQueueWaitIdle(video_vk.queue);
}

VKAPI_ATTR VkResult VKAPI_CALL reading_present(VkQueue queue, const VkPresentInfoKHR* pi) {
  VideoVkPresenter& v = video_vk;
  vkQueueWaitIdle(queue);
  const uint32_t w = v.width, h = v.height;
  if (g_rb.buffer.size < VkDeviceSize(w) * h * 4) {
    static const char* const calls[4] = {"create", "allocate", "bind", "map"};
    video_vk_destroy_host_buffer(&g_rb.buffer);
    video_vk_create_host_buffer(&g_rb.buffer, VkDeviceSize(w) * h * 4,
                                VK_BUFFER_USAGE_TRANSFER_DST_BIT, calls);
  }
  VkImage image = v.images[pi->pImageIndices[0]];
  run_once([&](VkCommandBuffer cb) {
    image_barrier(cb, image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_rb.buffer.buffer, 1,
                           &region);
    image_barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  });
  Shot s;
  s.w = int(w);
  s.h = int(h);
  s.rgb.resize(size_t(w) * h * 3);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    const uint8_t* p = g_rb.buffer.mapped + i * 4;
    s.rgb[i * 3 + 0] = v.blue_first ? p[2] : p[0];
    s.rgb[i * 3 + 1] = p[1];
    s.rgb[i * 3 + 2] = v.blue_first ? p[0] : p[2];
  }
  g_rb.last = std::move(s);
  ++g_rb.presents;
  VkResult r = vkQueuePresentKHR(queue, pi);
  if (!g_rb.present_results.empty()) {
    r = g_rb.present_results.front();
    g_rb.present_results.erase(g_rb.present_results.begin());
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL readable_swapchain(VkDevice dev, const VkSwapchainCreateInfoKHR* ci,
                                                  const VkAllocationCallbacks* a,
                                                  VkSwapchainKHR* out) {
  VkSwapchainCreateInfoKHR copy = *ci;
  copy.imageUsage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  return vkCreateSwapchainKHR(dev, &copy, a, out);
}

// --- Seams ----------------------------------------------------------------------------

struct FrameSeams {
  std::vector<VkResult> submit_results;   // answered instead of submitting
  std::vector<VkResult> acquire_results;  // answered instead of acquiring
  bool zero_extent = false;
  // The renderer's captures: one image per address.
  struct Capture {
    uint32_t address;
    VideoVkImage image;
  };
  std::vector<Capture> captures;
  std::vector<int> locks;
  std::vector<VideoPresentBlock> composite_blocks;  // one per eye the composite pass drew
} g_fs;

VKAPI_ATTR VkResult VKAPI_CALL seam_submit(VkQueue q, uint32_t n, const VkSubmitInfo* si, VkFence f) {
  if (!g_fs.submit_results.empty()) {
    VkResult r = g_fs.submit_results.front();
    g_fs.submit_results.erase(g_fs.submit_results.begin());
    return r;
  }
  return vkQueueSubmit(q, n, si, f);
}

VKAPI_ATTR VkResult VKAPI_CALL seam_acquire(VkDevice d, VkSwapchainKHR s, uint64_t t, VkSemaphore sem,
                                            VkFence f, uint32_t* i) {
  if (!g_fs.acquire_results.empty()) {
    VkResult r = g_fs.acquire_results.front();
    g_fs.acquire_results.erase(g_fs.acquire_results.begin());
    return r;
  }
  return vkAcquireNextImageKHR(d, s, t, sem, f, i);
}

VKAPI_ATTR VkResult VKAPI_CALL seam_capabilities(VkPhysicalDevice pd, VkSurfaceKHR s,
                                                 VkSurfaceCapabilitiesKHR* caps) {
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, s, caps);
  if (g_fs.zero_extent) caps->currentExtent = {0, 0};
  return r;
}

// A display offering HDR10: the swapchain is made in the surface's own
// format (of the same size a pixel) while the presenter believes it HDR10.
VKAPI_ATTR VkResult VKAPI_CALL hdr10_formats(VkPhysicalDevice, VkSurfaceKHR, uint32_t* n,
                                             VkSurfaceFormatKHR* out) {
  static const VkSurfaceFormatKHR offered[2] = {
      {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
      {VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_COLOR_SPACE_HDR10_ST2084_EXT}};
  if (out) memcpy(out, offered, std::min(*n, 2u) * sizeof *out);
  const bool all = !out || *n >= 2;
  *n = all ? 2 : *n;
  return all ? VK_SUCCESS : VK_INCOMPLETE;
}
VKAPI_ATTR VkResult VKAPI_CALL hdr10_stand_in(VkDevice dev, const VkSwapchainCreateInfoKHR* ci,
                                              const VkAllocationCallbacks* a, VkSwapchainKHR* out) {
  VkSwapchainCreateInfoKHR copy = *ci;
  copy.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
  copy.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  return readable_swapchain(dev, &copy, a, out);
}

VKAPI_ATTR void VKAPI_CALL recording_push(VkCommandBuffer cb, VkPipelineLayout layout,
                                          VkShaderStageFlags stages, uint32_t offset, uint32_t size,
                                          const void* values) {
  VideoPresentBlock b{};
  memcpy(&b, values, std::min<size_t>(size, sizeof b));
  g_fs.composite_blocks.push_back(b);
  vkCmdPushConstants(cb, layout, stages, offset, size, values);
}

void fake_lock(int lock) { g_fs.locks.push_back(lock); }
int fake_find(uint32_t address, VkImageView* view, uint32_t* w, uint32_t* h) {
  for (auto& c : g_fs.captures) {
    if (c.address != address) continue;
    *view = c.image.view;
    *w = uint32_t(c.image.width);
    *h = uint32_t(c.image.height);
    return 1;
  }
  return 0;
}

// A capture as the renderer keeps it: on its side, in the general layout.
void add_capture(uint32_t address, const Rgba& texels, int w, int h) {
  FrameSeams::Capture c{address, {}};
  ASSERT_EQ(video_vk_create_image(&c.image, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                                  VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT),
            0);
  static const char* const calls[4] = {"create", "allocate", "bind", "map"};
  VideoVkHostBuffer staging;
  ASSERT_EQ(video_vk_create_host_buffer(&staging, texels.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                        calls),
            0);
  memcpy(staging.mapped, texels.data(), texels.size());
  video_vk_lock_queue();
  run_once([&](VkCommandBuffer cb) {
    image_barrier(cb, c.image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {uint32_t(w), uint32_t(h), 1};
    vkCmdCopyBufferToImage(cb, staging.buffer, c.image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    image_barrier(cb, c.image.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
  });
  video_vk_unlock_queue();
  video_vk_destroy_host_buffer(&staging);
  g_fs.captures.push_back(c);
}

// The OpenGL presenter's expected pictures, except where some sampling points
// fall exactly on the edges of the 1-pixel checks (at a scale of 1.5 and the
// like): there the two APIs round apart, their y axes running opposite ways,
// and the Vulkan frame has an expectation of its own.
void expect_frame(const Shot& got, const std::string& name, int tolerance) {
  static const char* const own[] = {"present_stacked_keep", "present_stacked_stretch",
                                    "present_large_stretch"};
  for (const char* o : own) {
    if (name == o) return expect_golden(got, "vk_" + name, tolerance);
  }
  expect_golden(got, name, tolerance);
}

// --- Fixture -------------------------------------------------------------------------

const char* const kSwitches[] = {"ZUM_NO_VULKAN", "ZUM_VK11", "ZUM_PRESENT_HOLD_MS"};

class VkFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SDL_InitSubSystem(SDL_INIT_VIDEO); }
  void SetUp() override {
    for (const char* s : kSwitches) unsetenv(s);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    video_settings_reset_for_tests();
    video_vk_reset_for_tests();
    video_presenter_calls.create_instance = validated_instance;
    video_presenter_calls.create_swapchain = readable_swapchain;
    video_presenter_calls.surface_capabilities = seam_capabilities;
    video_frame_calls = video_frame_default_calls();
    video_frame_calls.present = reading_present;
    video_frame_calls.submit = seam_submit;
    video_frame_calls.acquire = seam_acquire;
    video_frame_calls.lock_captures = fake_lock;
    video_frame_calls.find_capture = fake_find;
    g_rb = Readback{};
    g_fs = FrameSeams{};
    g_validation.wanted = true;
    g_validation.messages.store(0);
    g_validation.first.clear();
    qm_3ds_mode_on.store(true);
    QM::published_settings.fxaa.store(false);
    QM::published_settings.stereo.store(0);
    QM::published_settings.hdr.store(false);
    QM::published_settings.hdr_peak.store(0);
    QM::published_settings.hdr_paper.store(0);
    video_forget_lost_reason();
    video_present_holds_queue_long.store(0);
    top = TopScreenImage{};
    bottom = BottomScreenImage{};
    memcpy(top.rgba, top_picture().data(), sizeof top.rgba);
    memcpy(bottom.rgba, bottom_picture().data(), sizeof bottom.rgba);
  }
  void TearDown() override {
    EXPECT_EQ(g_validation.messages.load(), 0)
        << "the validation layer spoke: " << g_validation.first;
    VkDevice dev = video_vk_shared.device.load();
    if (dev) {
      vkDeviceWaitIdle(dev);
      for (auto& c : g_fs.captures) video_image_destroy(&c.image);
      video_vk_destroy_host_buffer(&g_rb.buffer);
      vkDestroyCommandPool(dev, g_rb.pool, nullptr);
    }
    g_fs = FrameSeams{};
    drop_messenger();
    video_vk_reset_for_tests();
    video_window_reset_for_tests();
    video_settings_reset_for_tests();
    video_frame_calls = video_frame_default_calls();
    for (const char* s : kSwitches) unsetenv(s);
    qm_3ds_mode_on.store(false);
    QM::published_settings.fxaa.store(false);
    QM::published_settings.stereo.store(0);
    QM::published_settings.hdr.store(false);
    QM::published_settings.hdr_peak.store(0);
    QM::published_settings.hdr_paper.store(0);
  }

  void start(int w = 1280, int h = 720) {
    testing::internal::CaptureStderr();
    int r = video_vk_init(w, h, 0);
    log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << log;
    ASSERT_EQ(video_vk.width, uint32_t(w)) << log;
  }

  // One tick of the sequence with the test pictures in that layout.
  int tick(int layout = VIDEO_LAYOUT_STACKED, int aspect = VIDEO_ASPECT_KEEP,
           int filter = VIDEO_FILTER_NEAREST) {
    video_settings.layout.store(layout);
    video_settings.aspect = aspect;
    video_settings.filter = filter;
    VideoVkFrameInput in{&top_record, &bottom_record, &top, &bottom, false, bottom_needed, 0};
    testing::internal::CaptureStderr();
    int r = video_vk_present_frame(in);
    log += testing::internal::GetCapturedStderr();
    return r;
  }

  ScreenFramebufferRecord top_record{}, bottom_record{};
  bool bottom_needed = true;
  TopScreenImage top;
  BottomScreenImage bottom;
  std::string log;
};

// --- Pictures ---------------------------------------------------------------------------

// Every fixed layout in every aspect mode with the nearest filter, and every
// filter in one layout: the same pictures the OpenGL presenter shows.
TEST_F(VkFrame, FramesMatchTheExpectedPictures) {
  start();
  const char* const layouts[] = {"stacked", "side", "large", "top", "bottom"};
  const char* const aspects[] = {"keep", "integer", "stretch"};
  for (int layout = 0; layout < 5; ++layout) {
    for (int aspect = 0; aspect < 3; ++aspect) {
      ASSERT_EQ(tick(layout, aspect), 1) << log;
      expect_frame(g_rb.last, std::string("present_") + layouts[layout] + "_" + aspects[aspect],
                    0);
    }
  }
  const char* const filters[] = {"nearest", "linear", "sharp", "fsr", "fxaa"};
  for (int filter = 1; filter < 5; ++filter) {
    ASSERT_EQ(tick(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_KEEP, filter), 1) << log;
    expect_frame(g_rb.last, std::string("present_stacked_keep_") + filters[filter], 2);
  }
  EXPECT_EQ(g_rb.presents, 19);
  EXPECT_EQ(video_lost_reason(), nullptr);
}

// The window's pixels as X has them, compared with a picture; the count of
// differing channels.
size_t window_differs_from(const Shot& want) {
  vkDeviceWaitIdle(video_vk_shared.device.load());
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  if (!SDL_GetWindowWMInfo(video_sdl_window, &wm) || wm.subsystem != SDL_SYSWM_X11) {
    ADD_FAILURE() << "no X11 window: " << SDL_GetError();
    return 1;
  }
  Display* display = wm.info.x11.display;
  XSync(display, False);
  XImage* image = XGetImage(display, wm.info.x11.window, 0, 0, unsigned(want.w), unsigned(want.h),
                            AllPlanes, ZPixmap);
  if (!image) {
    ADD_FAILURE() << "XGetImage failed";
    return 1;
  }
  size_t off = 0;
  for (int y = 0; y < want.h; ++y) {
    for (int x = 0; x < want.w; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const int got[3] = {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255)};
      for (int c = 0; c < 3; ++c) {
        if (got[c] != want.at(x, y, c) && off++ == 0)
          ADD_FAILURE() << "first difference at (" << x << ", " << y << ")";
      }
    }
  }
  XDestroyImage(image);
  return off;
}

// What reaches the window is the picture read back from the swapchain image.
TEST_F(VkFrame, WindowShowsThePresentedPicture) {
  start();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(tick(VIDEO_LAYOUT_SIDE, VIDEO_ASPECT_KEEP), 1) << log;
  EXPECT_EQ(window_differs_from(g_rb.last), 0u);
}

// Whole ticks of the frame: both screens decoded from guest memory, drawn in
// the layout and presented; the window shows the same picture.
TEST_F(VkFrame, WholeTicksDrawTheGameScreens) {
  start();
  video_frame_reset_for_tests();
  ASSERT_TRUE(serve_test_screens());
  video_settings.layout.store(VIDEO_LAYOUT_STACKED);
  for (int i = 0; i < 3; ++i) {
    testing::internal::CaptureStderr();
    const int r = video_frame();
    log += testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 1) << log;
  }
  EXPECT_EQ(g_rb.presents, 3) << "nothing counts as unchanged before a game frame";
  expect_frame(g_rb.last, "present_stacked_keep", 0);
  EXPECT_EQ(window_differs_from(g_rb.last), 0u);
  video_frame_reset_for_tests();
}

// A window system that ignores the minimum size may leave the window a few
// pixels, or one: the ticks go on, with the menu closed and open over them.
TEST_F(VkFrame, TinyWindowsKeepTheirTicks) {
  start();
  video_frame_reset_for_tests();
  ASSERT_TRUE(serve_test_screens());
  video_settings.layout.store(VIDEO_LAYOUT_STACKED);
  SDL_SetWindowMinimumSize(video_sdl_window, 1, 1);
  QM::Overlay& menu = QM::Overlay::Get();
  for (bool open : {false, true}) {
    menu.SetVisible(open);
    for (auto [w, h] : {std::pair{25, 23}, {10, 10}, {1, 1}}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << (open ? ", menu open" : ""));
      SDL_SetWindowSize(video_sdl_window, w, h);
      const int presents = g_rb.presents;
      // lavapipe's X11 images need not report the new size at once: the
      // first present answers as a driver that does, so the swapchain follows.
      g_rb.present_results = {VK_SUBOPTIMAL_KHR};
      for (int i = 0; i < 3; ++i) {
        testing::internal::CaptureStderr();
        const int r = video_frame();
        log += testing::internal::GetCapturedStderr();
        ASSERT_EQ(r, 1) << log;
      }
      EXPECT_EQ(video_vk.width, uint32_t(w));
      EXPECT_EQ(video_vk.height, uint32_t(h));
      EXPECT_GT(g_rb.presents, presents);
    }
  }
  menu.SetVisible(false);
  menu.TakeActions();
  EXPECT_EQ(video_lost_reason(), nullptr);
  video_frame_reset_for_tests();
}

// The 1.1 mode (render passes) draws what the 1.3 mode (dynamic rendering) draws.
TEST_F(VkFrame, RenderPassModeDrawsTheSamePicture) {
  start();
  ASSERT_EQ(tick(VIDEO_LAYOUT_SIDE, VIDEO_ASPECT_KEEP, VIDEO_FILTER_SHARP), 1) << log;
  Shot v13 = g_rb.last;
  TearDown();
  SetUp();
  setenv("ZUM_VK11", "1", 1);
  start();
  ASSERT_EQ(pica_vk_vk11_mode.load(), 1);
  ASSERT_EQ(tick(VIDEO_LAYOUT_SIDE, VIDEO_ASPECT_KEEP, VIDEO_FILTER_SHARP), 1) << log;
  EXPECT_TRUE(g_rb.last.rgb == v13.rgb);
}

// Without the GPU presenter the CPU scales both screens, blue first for the
// window's B8G8R8A8 images: the same picture as the nearest filter's.
TEST_F(VkFrame, CpuPathScalesBothScreensBlueFirst) {
  setenv("ZUM_NO_VULKAN", "13", 1);
  start();
  ASSERT_EQ(video_vk_shared.presenter_up.load(), 0);
  ASSERT_TRUE(video_vk.blue_first);
  ASSERT_EQ(tick(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_INTEGER), 1) << log;
  expect_frame(g_rb.last, "present_stacked_integer", 0);
  ASSERT_EQ(tick(VIDEO_LAYOUT_SIDE, VIDEO_ASPECT_KEEP), 1) << log;
  expect_frame(g_rb.last, "vk_cpu_side_keep", 0);
}

// A top screen from the renderer's capture is drawn upright with the base
// filter; the bottom one from its CPU picture gets FXAA (mode 4) when FXAA is
// on. The captures stay locked from recording to the submission.
TEST_F(VkFrame, CaptureUprightAndFxaaOnTheCpuPicture) {
  start();
  video_vk_set_renderer_shares_device(1);
  add_capture(0x18000000, sideways(top_picture(), 400, 2), 480, 800);
  top_record = {0x18000000, 0, 1, 1, 0};
  memset(top.rgba, 0x28, sizeof top.rgba);  // the frame left it: a capture was found
  ASSERT_EQ(tick(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_STRETCH), 1) << log;
  EXPECT_EQ(video_vk_frame_record.top_source, 1);
  expect_frame(g_rb.last, "present_stacked_stretch", 0);
  EXPECT_EQ(g_fs.locks, (std::vector<int>{1, 0}));

  QM::published_settings.fxaa.store(true);
  ASSERT_EQ(tick(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_STRETCH), 1) << log;
  EXPECT_EQ(video_vk_frame_record.filter_top, VIDEO_FILTER_NEAREST);
  EXPECT_EQ(video_vk_frame_record.filter_bottom, VIDEO_FILTER_FXAA);
  // A capture of the wrong shape is not drawn: the decoded picture is.
  g_fs.captures[0].address = 0x18100000;
  add_capture(0x18000000, sideways(top_picture(), 320, 2), 480, 640);
  QM::published_settings.fxaa.store(false);
  ASSERT_EQ(tick(VIDEO_LAYOUT_STACKED, VIDEO_ASPECT_STRETCH), 1) << log;
  EXPECT_EQ(video_vk_frame_record.top_source, 0);
}

// Uploads: the top picture only when no capture can be drawn, the bottom one
// only when needed and not captured, and at least once.
TEST_F(VkFrame, UploadPolicy) {
  start();
  VideoVkFrameRecord& rec = video_vk_frame_record;
  struct Step {
    bool shared, top_capture, bottom_needed, bottom_capture;
    int top_uploads, bottom_uploads;
  } steps[] = {
      {false, false, true, false, 1, 1},
      {false, false, false, false, 1, 0},  // not needed and uploaded before
      {true, true, false, false, 0, 0},    // nothing at all
      {true, true, true, false, 0, 1},
      {true, true, true, true, 0, 0},
      {true, false, true, true, 1, 0},
  };
  add_capture(0x18000000, sideways(top_picture(), 400, 1), 240, 400);
  add_capture(0x18200000, sideways(bottom_picture(), 320, 1), 240, 320);
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.shared << s.top_capture << s.bottom_needed
                                    << s.bottom_capture);
    video_vk_set_renderer_shares_device(s.shared ? 1 : 0);
    top_record = {s.top_capture ? 0x18000000u : 0x19000000u, 0, 2, 1, 0};
    bottom_record = {s.bottom_capture ? 0x18200000u : 0x19000000u, 0, 2, 1, 0};
    bottom_needed = s.bottom_needed;
    const int t0 = rec.top_uploads, b0 = rec.bottom_uploads;
    ASSERT_EQ(tick(), 1) << log;
    EXPECT_EQ(rec.top_uploads - t0, s.top_uploads);
    EXPECT_EQ(rec.bottom_uploads - b0, s.bottom_uploads);
  }
}

// A fresh sequence uploads the bottom picture once even when it is not needed.
TEST_F(VkFrame, BottomPictureUploadedOnceWhenNeverNeeded) {
  start();
  bottom_needed = false;
  ASSERT_EQ(tick(), 1) << log;
  EXPECT_EQ(video_vk_frame_record.bottom_uploads, 1);
  ASSERT_EQ(tick(), 1) << log;
  EXPECT_EQ(video_vk_frame_record.bottom_uploads, 1);
}

TEST_F(VkFrame, StatusBar) {
  start();
  video_status.text = "Layout: stacked";
  video_status.changed = true;
  video_status.end_time = video_now_seconds() + 600;
  bottom_needed = false;
  ASSERT_EQ(tick(VIDEO_LAYOUT_TOP, VIDEO_ASPECT_KEEP), 1) << log;
  expect_frame(g_rb.last, "vk_status_bar", 0);
  ASSERT_EQ(tick(VIDEO_LAYOUT_TOP, VIDEO_ASPECT_KEEP), 1) << log;
  EXPECT_EQ(video_vk_frame_record.status_uploads, 1) << "an unchanged text is uploaded once";
  video_status.end_time = video_now_seconds() - 1;
  ASSERT_EQ(tick(VIDEO_LAYOUT_TOP, VIDEO_ASPECT_KEEP), 1) << log;
  expect_frame(g_rb.last, "present_top_keep", 0);
  video_status = VideoStatusLine{};
}

// Stereoscopic 3D side by side: mode 1 squeezes both eyes into the window's
// width; mode 2 at 1920x1080 shows each 960x540 eye in the middle half.
TEST_F(VkFrame, StereoscopicEyes) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    if (mode == 2) {
      TearDown();
      SetUp();
    }
    QM::published_settings.stereo.store(mode);
    video_vk_set_renderer_shares_device(1);
    start(1920, 1080);
    ASSERT_EQ(video_vk_shared.stereo.load(), mode) << log;
    ASSERT_EQ(tick(VIDEO_LAYOUT_TOP, VIDEO_ASPECT_STRETCH), 1) << log;
    const Shot& s = g_rb.last;
    // Both halves show the same eye picture (no right-eye address).
    for (int y = 0; y < s.h; y += 7)
      for (int x = 0; x < s.w / 2; x += 5)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(s.at(x, y, c), s.at(x + s.w / 2, y, c)) << x << "," << y;
    if (mode == 2) {
      for (int x : {0, 500, 1900}) {
        EXPECT_EQ(s.at(x, 100, 0) + s.at(x, 100, 1) + s.at(x, 100, 2), 0);
        EXPECT_EQ(s.at(x, 1000, 0) + s.at(x, 1000, 1) + s.at(x, 1000, 2), 0);
      }
      // The top screen's white top line sits at the eye's first row.
      EXPECT_EQ(s.at(480, 270, 0), 255);
      EXPECT_EQ(s.at(480, 269, 0), 0);
    } else {
      EXPECT_EQ(s.at(480, 0, 0), 255);
    }
    expect_frame(s, mode == 1 ? "vk_stereo_1" : "vk_stereo_2", 2);
  }
}

// HDR10 levels as the composite pass is given them (paper white, then the
// larger of peak and paper white) and the pictures they give. A level set by
// hand is used as written between the dimmest white a display is made for
// and the top of the PQ curve; 0 or less stands for the display's own.
TEST_F(VkFrame, HdrLevelsTheCompositePassIsGiven) {
  // The views are HDR10 on images of the surface's own format: no validation.
  g_validation.wanted = false;
  video_presenter_calls.surface_formats = hdr10_formats;
  video_presenter_calls.create_swapchain = hdr10_stand_in;
  video_frame_calls.composite_push = recording_push;
  start(640, 360);
  video_vk.colorspace_ext = true;
  testing::internal::CaptureStderr();
  video_probe_hdr();
  log += testing::internal::GetCapturedStderr();
  QM::published_settings.hdr.store(true);

  struct Case {
    float peak, paper;  // as settings.ini holds them
    float given_paper, given_peak;
  };
  const Case cases[] = {
      {0, 0, 200, 1000},  // the display's
      {-5, -1, 200, 1000},
      {1000, 200, 200, 1000},
      {600, 150, 150, 600},
      {1e-36f, 1e-36f, 80, 80},  // a white a display can show, not black
      {80, 80, 80, 80},
      {1000, 1e-36f, 80, 1000},  // a finite expansion, not peak / 1e-36
      {1000, 80, 80, 1000},
      {1e-36f, 0, 200, 200},
      {1e30f, 3e38f, 10000, 10000},  // the top of what HDR10 encodes
      {10000, 10000, 10000, 10000},
      {3e38f, 150, 150, 10000},
      {10000, 150, 150, 10000},
  };
  struct Seen {
    float paper, peak;
    std::vector<uint8_t> picture;
  };
  std::vector<Seen> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "peak " << c.peak << ", paper " << c.paper);
    QM::published_settings.hdr_peak.store(c.peak);
    QM::published_settings.hdr_paper.store(c.paper);
    g_fs.composite_blocks.clear();
    ASSERT_EQ(tick(VIDEO_LAYOUT_TOP, VIDEO_ASPECT_STRETCH), 1) << log;
    ASSERT_EQ(video_vk.hdr_mode, 1) << log;
    ASSERT_EQ(g_fs.composite_blocks.size(), 1u);
    const VideoPresentBlock& b = g_fs.composite_blocks[0];
    EXPECT_EQ(b.mode[0], 1);
    EXPECT_EQ(b.extra[0], c.given_paper);
    EXPECT_EQ(b.extra[1], c.given_peak);
    const uint8_t* raw = g_rb.buffer.mapped;
    seen.push_back({c.given_paper, c.given_peak,
                    std::vector<uint8_t>(raw, raw + size_t(video_vk.width) * video_vk.height * 4)});
  }
  // Levels given alike draw alike, and the top screen's white top line
  // shows (10-bit red of an A2B10G10R10 pixel).
  for (size_t i = 0; i < seen.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (seen[i].paper != seen[j].paper || seen[i].peak != seen[j].peak) continue;
      EXPECT_TRUE(seen[i].picture == seen[j].picture) << "cases " << j << " and " << i;
    }
    uint32_t white;
    memcpy(&white, &seen[i].picture[size_t(video_vk.width / 2) * 4], 4);
    EXPECT_GT(white & 0x3FF, 300u) << "case " << i;
  }
}

// --- Seams ---------------------------------------------------------------------------------

// The one-screen layout: the game layer's view places the top screen, and its
// quads draw fills, the bottom screen and the game's pictures over it.
QmQuad g_quads[4];
void quad_view(QmLayoutView* view, double, float w, float h) {
  *view = QmLayoutView{0, 0, w, h, 0, 0, w, h, g_quads, 4};
}
Rgba g_green(64 * 64 * 4);
int green_picture(int index, const uint8_t** pixels, int* w, int* h) {
  if (index != 1) return 0;
  for (size_t i = 0; i < g_green.size(); i += 4) g_green[i + 1] = g_green[i + 3] = 255;
  *pixels = g_green.data();
  *w = *h = 64;
  return 7;
}

TEST_F(VkFrame, OneScreenLayoutQuads) {
  qm_3ds_mode_on.store(false);
  start();
  g_quads[0] = QmQuad{10, 10, 50, 40, 0, 0, 1, 1, 1, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  g_quads[1] = QmQuad{100, 100, 320, 240, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  g_quads[2] = QmQuad{500, 100, 64, 64, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0};
  g_quads[3] = QmQuad{700, 100, 64, 64, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 3, 5, 0, 0, 0, 0, 0};
  video_frame_calls.layout_frame = quad_view;
  video_frame_calls.game_picture = green_picture;
  ASSERT_EQ(tick(), 1) << log;
  const Shot& s = g_rb.last;
  EXPECT_EQ(s.at(30, 30, 0), 255);
  EXPECT_EQ(s.at(30, 30, 1), 0);
  const uint8_t* b = &bottom_picture()[size_t(110 * 320 + 150) * 4];
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(s.at(250, 210, c), b[c], 2) << c;
  EXPECT_EQ(s.at(530, 130, 1), 255);
  EXPECT_EQ(s.at(530, 130, 0), 0);
  // Index 5 names no picture: the top screen shows through.
  const uint8_t* t = &top_picture()[size_t((130 * 240 / 720) * 400 + 730 * 400 / 1280) * 4];
  EXPECT_NEAR(s.at(730, 130, 0), t[0], 2);
  // The bottom screen is kept as frozen copy 1 in every such tick.
  EXPECT_TRUE(video_vk_pass_images.held_valid[0]);
  EXPECT_FALSE(video_vk_pass_images.held_valid[1]);
}

// A failed submission presents nothing, and the next tick's fence wait returns.
TEST_F(VkFrame, FailedSubmissionSkipsThePresentAndTheNextTickGoesOn) {
  start();
  for (VkResult failure : {VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY}) {
    g_fs.submit_results = {failure};
    const int presents = g_rb.presents;
    ASSERT_EQ(tick(), 1) << log;
    EXPECT_EQ(g_rb.presents, presents);
    ASSERT_EQ(tick(), 1) << log;
    EXPECT_EQ(g_rb.presents, presents + 1);
    expect_frame(g_rb.last, "present_stacked_keep", 0);
  }
  EXPECT_NE(log.find("vkQueueSubmit(queue, 1, &si, fence) failed (-1)"), std::string::npos) << log;
}

TEST_F(VkFrame, OutOfDateAndSuboptimal) {
  start();
  const int remakes = video_vk_frame_record.remakes;
  g_fs.acquire_results = {VK_ERROR_OUT_OF_DATE_KHR};
  const int fails = video_presenter_stats.acquire_fail.load();
  ASSERT_EQ(tick(), 1) << log;
  EXPECT_EQ(video_vk_frame_record.drew, 0);
  EXPECT_EQ(video_presenter_stats.acquire_fail.load(), fails + 1);
  EXPECT_EQ(video_vk_frame_record.remakes, remakes + 1);
  ASSERT_EQ(tick(), 1) << log;
  EXPECT_EQ(video_vk_frame_record.drew, 1);

  // Suboptimal counts a failed present and remakes, at most once a second
  // while the size stays (the clock stands still over the two ticks: a slow
  // build may take a second between them).
  static double clock = 1000.0;
  video_presenter_calls.now = [] { return clock; };
  const int present_fails = video_presenter_stats.present_fail.load();
  g_rb.present_results = {VK_SUBOPTIMAL_KHR, VK_SUBOPTIMAL_KHR};
  ASSERT_EQ(tick(), 1) << log;
  clock += 0.5;
  ASSERT_EQ(tick(), 1) << log;
  EXPECT_EQ(video_presenter_stats.present_fail.load(), present_fails + 2);
  EXPECT_EQ(video_vk_frame_record.remakes, remakes + 2);
  g_rb.present_results = {VK_ERROR_OUT_OF_DATE_KHR};
  ASSERT_EQ(tick(), 1) << log;
  EXPECT_EQ(video_vk_frame_record.remakes, remakes + 3);
  ASSERT_EQ(tick(), 1) << log;
  expect_frame(g_rb.last, "present_stacked_keep", 0);
}

// A zero extent (a minimized window) draws nothing; the picture comes back
// with the window's size.
TEST_F(VkFrame, ZeroExtentDrawsNothingAndComesBack) {
  start();
  g_fs.zero_extent = true;
  ASSERT_EQ(video_vk_remake_swapchain(), 0);
  ASSERT_EQ(video_vk_swapchain_exists(), 0);
  const int presents = g_rb.presents;
  ASSERT_EQ(tick(), 1) << log;
  ASSERT_EQ(tick(), 1) << log;
  EXPECT_EQ(g_rb.presents, presents);
  g_fs.zero_extent = false;
  ASSERT_EQ(tick(), 1) << log;
  EXPECT_EQ(g_rb.presents, presents + 1);
  expect_frame(g_rb.last, "present_stacked_keep", 0);
}

// With presents that hold the queue for long the GX thread's batches are
// held, and go to the queue right after the present.
TEST_F(VkFrame, LongPresentsHoldGxBatches) {
  setenv("ZUM_PRESENT_HOLD_MS", "6", 1);
  start();
  for (int i = 0; i < 40 && !video_present_holds_queue_long.load(); ++i) ASSERT_EQ(tick(), 1);
  ASSERT_EQ(video_present_holds_queue_long.load(), 1);
  EXPECT_NE(log.find("video: presenting holds the queue "), std::string::npos);
  EXPECT_NE(log.find(" ms a frame: the GX thread's submissions are kept meanwhile\n"),
            std::string::npos)
      << log;

  // A GX batch sent while the present holds the queue is held, then flushed.
  VkDevice dev = video_vk_shared.device.load();
  VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
  VkFence fence;
  ASSERT_EQ(vkCreateFence(dev, &fi, nullptr, &fence), VK_SUCCESS);
  VkCommandPool pool;
  VkCommandPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pci.queueFamilyIndex = video_vk.family;
  ASSERT_EQ(vkCreateCommandPool(dev, &pci, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = pool;
  ai.commandBufferCount = 1;
  VkCommandBuffer batch;
  ASSERT_EQ(vkAllocateCommandBuffers(dev, &ai, &batch), VK_SUCCESS);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  vkBeginCommandBuffer(batch, &bi);
  vkEndCommandBuffer(batch);
  int held_during_present = -1;
  static std::function<void()> during;
  during = [&] {
    std::thread gx([&] { EXPECT_EQ(video_vk_gx_submit(1, &batch, fence), 0); });
    gx.join();
    held_during_present = video_vk_fence_held(fence);
  };
  video_frame_calls.present = [](VkQueue q, const VkPresentInfoKHR* pi) {
    during();
    return reading_present(q, pi);
  };
  ASSERT_EQ(tick(), 1);
  EXPECT_EQ(held_during_present, 1);
  EXPECT_EQ(video_vk_fence_held(fence), 0);
  EXPECT_EQ(vkWaitForFences(dev, 1, &fence, VK_TRUE, 5000000000ull), VK_SUCCESS);
  vkDestroyFence(dev, fence, nullptr);
  vkDestroyCommandPool(dev, pool, nullptr);
  during = nullptr;
}

}  // namespace
