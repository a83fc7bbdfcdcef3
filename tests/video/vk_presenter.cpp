// The Vulkan presenter on lavapipe under Xvfb: its starts in the three modes,
// the refusal that lets OpenGL try first, the swapchain's remakes (window
// size, V-Sync and frame rate, a lost surface, failures), stereoscopic 3D and
// HDR (through made-up surface formats: the X11 surface offers sRGB only).
// The validation layer watches every start where it is installed.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "tests/video/vk_validation.h"
#include "video/video_internal.h"

namespace {

// --- Surface and swapchain doubles ------------------------------------------------

struct Seams {
  // Capabilities: 0 as they are, 1 zero extent, 2 surface lost, 3 no copy target,
  // 4 nine images at least.
  int capabilities = 0;
  std::vector<VkSurfaceFormatKHR> formats;  // empty: the surface's own
  std::vector<VkResult> create_results;     // answered (in order) before real creations
  // Swaps the format inside fake_create, after the request is recorded. The presenter goes on
  // believing it has an HDR swapchain while the X11 surface gets a format it can really make.
  bool real_format = false;  // create with the surface's own SDR format (HDR stand-in)
  // Counts the calls to fake_create, scripted refusals included. It goes back to 0 whenever a
  // fresh Seams is assigned, so a test can count one step at a time.
  int creates = 0;
  // What the presenter asked for, copied before any format is swapped. The copy is shallow: its
  // pointers belong to the caller and may be stale later, so tests read plain values and handles
  // from it.
  VkSwapchainCreateInfoKHR last_create{};
  // Makes the image query end as if the swapchain held more images than the caller's array,
  // without having to build such a swapchain.
  bool images_incomplete = false;
  int metadata_calls = 0;
  VkHdrMetadataEXT metadata{};
} g_seam;

// Asks the real surface first and then bends single fields, so all the other capabilities stay
// true for this display. Only the lost surface is answered without asking, and then caps is left
// unwritten, as a failing call may leave it.
VKAPI_ATTR VkResult VKAPI_CALL fake_capabilities(VkPhysicalDevice pd, VkSurfaceKHR s,
                                                 VkSurfaceCapabilitiesKHR* caps) {
  if (g_seam.capabilities == 2) return VK_ERROR_SURFACE_LOST_KHR;
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(pd, s, caps);
  if (g_seam.capabilities == 1) caps->currentExtent = {0, 0};
  if (g_seam.capabilities == 3) caps->supportedUsageFlags &= ~VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (g_seam.capabilities == 4) {
    // A maximum of 0 means "no upper limit" in Vulkan. A minimum of 9 is therefore a consistent
    // answer, and if the presenter still asks for 8 that limit is its own.
    caps->minImageCount = 9;
    caps->maxImageCount = 0;
  }
  return r;
}

// Follows Vulkan's two-call protocol: a null array asks for the count, and a second call fills the
// array. With an empty list the real surface answers, so tests that don't care about formats need
// no setup.
VKAPI_ATTR VkResult VKAPI_CALL fake_formats(VkPhysicalDevice pd, VkSurfaceKHR s, uint32_t* n,
                                            VkSurfaceFormatKHR* out) {
  if (g_seam.formats.empty()) return vkGetPhysicalDeviceSurfaceFormatsKHR(pd, s, n, out);
  uint32_t count = uint32_t(g_seam.formats.size());
  if (!out) {
    *n = count;
    return VK_SUCCESS;
  }
  // On entry *n is the room in the caller's array. With three formats and room for two, two are
  // copied, *n becomes 2 and the result is VK_INCOMPLETE; with room for five, three are copied and
  // the result is VK_SUCCESS.
  uint32_t given = *n < count ? *n : count;
  memcpy(out, g_seam.formats.data(), given * sizeof *out);
  *n = given;
  return given < count ? VK_INCOMPLETE : VK_SUCCESS;
}

// Records the request, then answers from the scripted results while there are any, and after that
// creates for real. A scripted answer leaves *out untouched, so the list is meant for errors, not
// for VK_SUCCESS.
VKAPI_ATTR VkResult VKAPI_CALL fake_create(VkDevice dev, const VkSwapchainCreateInfoKHR* ci,
                                           const VkAllocationCallbacks* a, VkSwapchainKHR* out) {
  ++g_seam.creates;
  g_seam.last_create = *ci;
  if (!g_seam.create_results.empty()) {
    VkResult r = g_seam.create_results.front();
    // Each scripted result serves one call. A list with a single error therefore makes the first
    // attempt fail and lets a retry within the same step reach the real driver.
    g_seam.create_results.erase(g_seam.create_results.begin());
    return r;
  }
  // The formats are changed in a copy, so neither the caller's structure nor last_create shows the
  // swap, and tests can still check which HDR format was requested.
  VkSwapchainCreateInfoKHR copy = *ci;
  if (g_seam.real_format) {
    copy.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    copy.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  }
  return vkCreateSwapchainKHR(dev, &copy, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL fake_images(VkDevice dev, VkSwapchainKHR sc, uint32_t* n,
                                           VkImage* images) {
  if (g_seam.images_incomplete) {
    VkResult r = vkGetSwapchainImagesKHR(dev, sc, n, images);
    // Only a success is turned into VK_INCOMPLETE; a real error passes through. The images were
    // really written, so the presenter has a live swapchain to dispose of when it treats this as a
    // failure.
    return r == VK_SUCCESS ? VK_INCOMPLETE : r;  // as a swapchain of more than the 8 asked for
  }
  return vkGetSwapchainImagesKHR(dev, sc, n, images);
}

VKAPI_ATTR void VKAPI_CALL fake_metadata(VkDevice, uint32_t n, const VkSwapchainKHR*,
                                         const VkHdrMetadataEXT* m) {
  // Adds the number of swapchains, not of calls; the two agree while the presenter passes one
  // swapchain at a time. Of the metadata, the first entry is kept.
  g_seam.metadata_calls += int(n);
  g_seam.metadata = *m;
}

// Without dynamic rendering, as a Vulkan 1.2-class driver would report.
VKAPI_ATTR void VKAPI_CALL features_without_dynamic_rendering(VkPhysicalDevice pd,
                                                              VkPhysicalDeviceFeatures2* f) {
  // The real driver fills the chain first, and the walk afterwards clears one bit. In the other
  // order the driver would write the true value back over it.
  vkGetPhysicalDeviceFeatures2(pd, f);
  for (auto* s = static_cast<VkBaseOutStructure*>(f->pNext); s; s = s->pNext) {
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES)
      reinterpret_cast<VkPhysicalDeviceVulkan13Features*>(s)->dynamicRendering = VK_FALSE;
  }
}

// At namespace scope so that a lambda without captures can read it; the clock seam then takes that
// lambda as a plain function pointer.
double g_now = 0;  // the presenter's clock where a test sets it

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search goes on one character after the last match, so overlapping matches count too. The
  // phrases searched for here cannot overlap themselves, so the result is the number of lines that
  // contain them.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Environment variables that change how the presenter starts. They are cleared before and after
// each test, so neither the caller's shell nor an earlier case can choose the mode.
const char* const kSwitches[] = {"ZUM_NO_VULKAN", "ZUM_VK11", "ZUM_VK_DEVICE", "ZUM_VK_NO_ROBUST",
                                 "ZUM_VK_NO_PUSH"};

// Gives every test a presenter reset to its start, with the doubles above in place of the Vulkan
// entry points. Tests call start() for the first start and logged() for later steps; both leave
// the step's output in `log`.
class VkPresenter : public ::testing::Test {
 protected:
  // One reference to SDL's video for the whole program keeps the display
  // open: Xvfb resets when its last client leaves, and a test that reopens
  // the display could meet it in the middle of that.
  static void SetUpTestSuite() { SDL_InitSubSystem(SDL_INIT_VIDEO); }
  // The settings and presenter are reset before the doubles go in, and the recorder and counters
  // are cleared last, so a test begins with untouched surface answers and no messages.
  void SetUp() override {
    for (const char* s : kSwitches) unsetenv(s);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    video_settings_reset_for_tests();
    video_vk_reset_for_tests();
    video_presenter_calls.create_instance = validated_instance;
    video_presenter_calls.surface_capabilities = fake_capabilities;
    video_presenter_calls.surface_formats = fake_formats;
    video_presenter_calls.create_swapchain = fake_create;
    video_presenter_calls.swapchain_images = fake_images;
    video_presenter_calls.set_hdr_metadata = fake_metadata;
    g_seam = Seams{};
    g_validation.wanted = true;
    // TearDown expects this count to be 0 still. A test that provokes an error on purpose does so
    // through the doubles, which answer before the layer sees a wrong call.
    g_validation.messages.store(0);
    g_validation.first.clear();
    // These settings are global to the program. Zero levels for the peak and the paper white leave
    // the choice to the display's values, which the HDR test relies on for its first remake.
    QM::published_settings.stereo.store(0);
    QM::published_settings.hdr.store(false);
    QM::published_settings.hdr_peak.store(0);
    QM::published_settings.hdr_paper.store(0);
  }
  void TearDown() override {
    // Read before anything is taken down, so the count covers the test's own work. Messages of the
    // teardown that follows are not in it, and SetUp clears the count again.
    EXPECT_EQ(g_validation.messages.load(), 0)
        << "the validation layer spoke: " << g_validation.first;
    // The messenger is a child of the instance, and Vulkan wants children destroyed before their
    // instance, so it goes before the presenter's reset.
    drop_messenger();
    video_vk_reset_for_tests();
    video_window_reset_for_tests();
    video_settings_reset_for_tests();
    for (const char* s : kSwitches) unsetenv(s);
    QM::published_settings.stereo.store(0);
    QM::published_settings.hdr.store(false);
  }

  // video_vk_init with its log.
  int start(int allow_opengl) {
    // Google Test allows one stderr capture at a time, so a step run through start() or logged()
    // must not start a capture of its own. The captured text no longer reaches the console, which
    // is why the checks print `log` when they fail.
    testing::internal::CaptureStderr();
    int r = video_vk_init(853, 480, allow_opengl);
    log = testing::internal::GetCapturedStderr();
    return r;
  }

  // A remake (or any step) with its log.
  template <typename F>
  int logged(F step) {
    // Takes anything callable that returns an int, a presenter function or a lambda. `log` is
    // replaced, not appended to, so a test that needs the output of several steps has to collect
    // it itself.
    testing::internal::CaptureStderr();
    int r = step();
    log = testing::internal::GetCapturedStderr();
    return r;
  }

  std::string log;
};

// --- Pictures through the presenter's own objects ----------------------------------

void image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  // Waits for all earlier work and makes its writes visible to everything after. That is slower
  // than a barrier made for one use, but one helper then serves the upload, the draw and the
  // read-back.
  b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  // Coming from VK_IMAGE_LAYOUT_UNDEFINED lets the driver drop the old contents, so it suits
  // images about to be written whole. With the same layout on both sides the barrier just orders
  // the memory accesses.
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       0, 0, nullptr, 0, nullptr, 1, &b);
}

// Fills the upload buffer's region at `offset` with one colour, copies it into
// `picture`, draws that with the plain pipeline over the whole scene image and
// reads the scene back; true when every pixel has the colour.
bool draw_through_scene(const VideoVkImage& picture, VkDeviceSize offset, const uint8_t rgba[4]) {
  VideoVkPresenter& v = video_vk;
  const uint32_t pw = uint32_t(picture.width), ph = uint32_t(picture.height);
  // Rows are packed without gaps, pw * 4 bytes each, from `offset` on. The last byte written is
  // offset + pw * ph * 4 - 1, which the start test uses to check where the regions end.
  for (uint32_t i = 0; i < pw * ph; ++i) memcpy(v.upload.mapped + offset + i * 4, rgba, 4);
  const uint32_t sw = uint32_t(v.scene.width), sh = uint32_t(v.scene.height);
  static const char* const calls[4] = {"create", "allocate", "bind", "map"};
  VideoVkHostBuffer readback;
  // Four bytes for each pixel of the scene: 853x480 needs 1,637,760 bytes. The buffer is mapped,
  // so the pixels can be compared without another copy.
  if (video_vk_create_host_buffer(&readback, VkDeviceSize(sw) * sh * 4,
                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT, calls) != 0)
    return false;
  VkCommandBuffer cb = v.command_buffer;
  // This is the presenter's own command buffer, which must not be pending when it is reset. The
  // wait for the queue at the end of this function lets it be called twice in a row.
  vkResetCommandBuffer(cb, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  vkBeginCommandBuffer(cb, &bi);
  // Both images start from an undefined layout because both are overwritten: the picture by the
  // copy, the scene by its clear and the draw.
  image_barrier(cb, picture.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
  image_barrier(cb, v.scene.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
  VkBufferImageCopy region{};
  // The row length and image height stay 0, which means tightly packed, just as the loop above
  // filled the buffer.
  region.bufferOffset = offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {pw, ph, 1};
  vkCmdCopyBufferToImage(cb, v.upload.buffer, picture.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  // No layout change, but needed all the same: without it the fragment shader could sample the
  // picture before the copy's writes are visible.
  image_barrier(cb, picture.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
  VkClearValue clear{};
  // Zero in all channels, alpha included. A pixel the draw misses reads back as 0 and fails the
  // comparison, which expects an alpha of 255.
  if (pica_vk_vk11_mode.load()) {
    // Without dynamic rendering the same pass needs a render pass object. It is asked for in the
    // view format, which the scene image has too.
    VkRenderPass pass =
        video_vk_render_pass(v.view_format, VK_IMAGE_LAYOUT_GENERAL, VK_ATTACHMENT_LOAD_OP_CLEAR,
                             VK_FORMAT_UNDEFINED, 0, 0, 0);
    if (!video_vk_begin_render_pass(cb, pass, v.scene.view, VK_NULL_HANDLE, sw, sh, &clear))
      return false;
  } else {
    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.imageView = v.scene.view;
    att.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // The 1.3 way of saying what the render pass says above: one colour attachment, cleared to
    // zero and stored, over the whole scene.
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {sw, sh}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    vkCmdBeginRendering(cb, &ri);
  }
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, v.pipelines[VIDEO_PIPE_PLAIN]);
  // Viewport and scissor are set in the command buffer here, so the same pipeline can draw to a
  // scene of any size, such as the half-size eyes of stereoscopic 3D.
  VkViewport viewport{0, 0, float(sw), float(sh), 0, 1};
  VkRect2D scissor{{0, 0}, {sw, sh}};
  vkCmdSetViewport(cb, 0, 1, &viewport);
  vkCmdSetScissor(cb, 0, 1, &scissor);
  VkDescriptorImageInfo info{v.sampler, picture.view, VK_IMAGE_LAYOUT_GENERAL};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &info;
  // `pool` has to live until the GPU has finished with the draw, so it is released after the queue
  // wait and not when recording ends.
  PushDescriptorPool pool;
  video_vk_push_descriptors(&pool, cb, VK_PIPELINE_BIND_POINT_GRAPHICS, v.picture_layout, 0, 1,
                            &write);
  // The first four values span the whole target from -1 to 1. Then come the picture's size and the
  // scale from picture to scene: a picture 400 wide on a scene 853 wide would give 853 / 400,
  // about 2.13. Nearest filtering keeps a picture of one colour exact.
  VideoPresentBlock block{{-1, -1, 1, 1},
                          {float(pw), float(ph), float(sw) / float(pw), float(sh) / float(ph)},
                          {VIDEO_FILTER_NEAREST, 0, 0, 0},
                          {1, 1, 1, 0}};
  // Vulkan wants the stages named here to cover all those the layout gives this range, so both are
  // listed although the block is pushed once.
  vkCmdPushConstants(cb, v.picture_layout,
                     VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof block,
                     &block);
  // No vertex buffer is bound: the shader places the four corners from the vertex index and the
  // block pushed above.
  vkCmdDraw(cb, 4, 1, 0, 0);
  if (pica_vk_vk11_mode.load())
    vkCmdEndRenderPass(cb);
  else
    vkCmdEndRendering(cb);
  // Orders the attachment writes before the copy that reads them; the image stays in the general
  // layout, which allows both uses.
  image_barrier(cb, v.scene.image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
  VkBufferImageCopy back{};
  back.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  back.imageExtent = {sw, sh, 1};
  vkCmdCopyImageToBuffer(cb, v.scene.image, VK_IMAGE_LAYOUT_GENERAL, readback.buffer, 1, &back);
  vkEndCommandBuffer(cb);
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  // If the submit fails the wait is skipped, and `ok` then keeps the comparison from reading a
  // buffer that was never filled. No fence is needed, because the wait covers the whole queue.
  bool ok = vkQueueSubmit(v.queue, 1, &si, VK_NULL_HANDLE) == VK_SUCCESS &&
            vkQueueWaitIdle(v.queue) == VK_SUCCESS;
  // The queue is idle by now, so no descriptor set from the pool is still in use.
  video_vk_release_descriptor_pools(&pool);
  // The scene is B8G8R8A8 on this surface.
  const uint8_t bgra[4] = {rgba[2], rgba[1], rgba[0], 255};
  // `ok` is part of the loop's condition, so the first wrong pixel ends it, and a failed submit
  // compares nothing.
  for (uint32_t i = 0; ok && i < sw * sh; ++i) ok = memcmp(readback.mapped + i * 4, bgra, 4) == 0;
  video_vk_destroy_host_buffer(&readback);
  return ok;
}

// --- Starts -------------------------------------------------------------------

TEST_F(VkPresenter, StartsInEachMode) {
  struct Case {
    const char* what;
    const char* no_vulkan;
    const char* vk11;
    int allow_opengl;
    int result;
    int mode;  // 13, 11 or 0 (no GPU)
    std::vector<std::string> lines;
  } cases[] = {
      {"Vulkan 1.3",
       nullptr,
       nullptr,
       1,
       0,
       13,
       {"video: Vulkan device llvmpipe", "video: robust buffer access on\n",
        "video: depth left alone by passes that don't use it: no (loaded and stored)\n",
        "video: HDR not available (display peak 1000 nits, SDR white 200 nits; swapchain HDR10 "
        "no, scRGB no)\n",
        "video: swapchain 853x480, ", " images (at least ", "), FIFO, SDR\n",
        "video: presenting with Vulkan\n", "video: display: the window windowed, 853x480;"}},
      {"ZUM_VK11=1, even with OpenGL allowed",
       nullptr,
       "1",
       1,
       0,
       11,
       {"video: Vulkan 1.3 without 1.3's dynamic rendering (0) and demote to helper (0): the "
        "Vulkan 1.1 mode (render passes; push descriptors yes)\n",
        "video: HDR not available", "video: presenting with Vulkan\n"}},
      {"ZUM_NO_VULKAN=13 (the renderer set to vulkan)",
       "13",
       nullptr,
       0,
       0,
       0,
       {"video: no Vulkan 1.3 dynamic rendering: hardware PICA renderer and GPU presenter "
        "unavailable (Vulkan 1.3, dynamic rendering 1, demote to helper 1)\n",
        "video: GPU presenter unavailable, scaling on the CPU (nearest)\n",
        "video: swapchain 853x480, ", "video: presenting with Vulkan\n"}},
      {"ZUM_NO_VULKAN=1", "1", nullptr, 1, -1, -1, {}},
  };
  // All cases run inside one test, so the fixture's reset is done by hand for each. That also
  // checks the validation messages of the case before; those of the last case are left to the
  // test's own TearDown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Set after SetUp, which clears these variables, and before start(), which reads them.
    if (c.no_vulkan) setenv("ZUM_NO_VULKAN", c.no_vulkan, 1);
    if (c.vk11) setenv("ZUM_VK11", c.vk11, 1);
    ASSERT_EQ(start(c.allow_opengl), c.result) << log;
    for (const std::string& line : c.lines)
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    VkPhysicalDevice pd;
    VkDevice dev;
    VkQueue queue;
    uint32_t family = 99;
    int handles = video_vk_device_handles(&pd, &dev, &queue, &family);
    // A mode of -1 marks the start that is refused outright: no window, no device handles and the
    // switch named in the error.
    if (c.mode < 0) {
      EXPECT_STREQ(video_last_error, "ZUM_NO_VULKAN=1");
      EXPECT_EQ(video_window(), nullptr);
      EXPECT_EQ(handles, -1);
      continue;
    }
    EXPECT_STREQ(video_last_error, "");
    ASSERT_NE(video_window(), nullptr);
    const VideoVkPresenter& v = video_vk;
    // Two flags tell three modes apart. Mode 11 sets the first, mode 13 the second, and the
    // presenter that scales on the CPU sets neither.
    EXPECT_EQ(pica_vk_vk11_mode.load(), c.mode == 11 ? 1 : 0);
    EXPECT_EQ(v.mode13, c.mode == 13);
    // Only the 1.1 mode lowers the instance's version. The start without a GPU presenter keeps a
    // 1.3 instance and gives up the GPU work, not the version.
    EXPECT_EQ(v.instance_version, c.mode == 11 ? VK_API_VERSION_1_1 : VK_API_VERSION_1_3);
    EXPECT_EQ(video_vk_swapchain_exists(), 1);
    EXPECT_NE(v.fence, VK_NULL_HANDLE);
    EXPECT_NE(v.command_buffer, VK_NULL_HANDLE);
    for (VkSemaphore s : v.rendered) EXPECT_NE(s, VK_NULL_HANDLE);

    // The facts the renderer reads.
    VkPhysicalDeviceProperties props;
    // The expected values come from the driver itself, so the test holds with whatever version of
    // lavapipe is installed.
    vkGetPhysicalDeviceProperties(v.physical, &props);
    EXPECT_EQ(video_vk_vendor_id(), props.vendorID);
    EXPECT_EQ(video_vk_driver_version(), props.driverVersion);
    EXPECT_EQ(video_vk_driver_id(), uint32_t(VK_DRIVER_ID_MESA_LLVMPIPE));
    EXPECT_EQ(video_vk_load_store_none(), 0) << "lavapipe has neither extension";
    EXPECT_EQ(video_vk_has_checkpoints(), 0);
    // Left without values on purpose: a result of 0 says there is no budget to report, so they are
    // not read.
    uint64_t used, budget, total;
    EXPECT_EQ(video_vk_memory_budget(&used, &budget, &total), 0) << "no VK_EXT_memory_budget";

    // Here the swapchain is fed from a staging buffer of 853 * 480 * 4 = 1,637,760 bytes. The
    // device handles are withheld from the renderer, and no pipeline exists, so the checks of the
    // GPU presenter below are skipped.
    if (c.mode == 0) {
      EXPECT_EQ(handles, -1) << "a device, but no GPU work on it";
      EXPECT_EQ(video_vk_shared.presenter_up.load(), 0);
      EXPECT_EQ(v.staging.size, VkDeviceSize(853 * 480 * 4));
      EXPECT_NE(v.staging.mapped, nullptr);
      EXPECT_EQ(v.pipelines[VIDEO_PIPE_PLAIN], VK_NULL_HANDLE);
      EXPECT_EQ(log.find("video: depth left alone"), std::string::npos) << log;
      continue;
    }
    ASSERT_EQ(handles, 0);
    EXPECT_EQ(dev, video_vk_shared.device.load());
    EXPECT_EQ(pd, v.physical);
    EXPECT_EQ(queue, v.queue);
    EXPECT_EQ(family, v.family);
    // An ASSERT, because the drawing below uses the pipelines and images that exist only when the
    // GPU presenter is up.
    ASSERT_EQ(video_vk_shared.presenter_up.load(), 1);
    for (VkPipeline p : v.pipelines) EXPECT_NE(p, VK_NULL_HANDLE);
    EXPECT_EQ(v.view_format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(v.staging.buffer, VK_NULL_HANDLE) << "the GPU presenter needs no staging buffer";
    EXPECT_EQ(v.upload.size, VkDeviceSize(1029120));
    ASSERT_NE(v.upload.mapped, nullptr);
    EXPECT_EQ(v.scene.width, 853);
    EXPECT_EQ(v.scene.height, 480);
    EXPECT_EQ(v.overlay.format, VK_FORMAT_UNDEFINED) << "neither HDR nor stereo";
    // Top and bottom pictures go through their own parts of the upload buffer,
    // the CPU images, the sampler, the layout and the plain pipeline.
    const uint8_t top[4] = {10, 200, 30, 255}, bottom[4] = {220, 40, 90, 255};
    // Marks everything from the status on, so that a bottom picture written too far shows up as a
    // changed byte. The two pictures have different colours, so one drawn in place of the other
    // fails as well.
    memset(v.upload.mapped + VIDEO_UPLOAD_STATUS, 0x77, VIDEO_UPLOAD_SIZE - VIDEO_UPLOAD_STATUS);
    EXPECT_TRUE(draw_through_scene(v.cpu_top, VIDEO_UPLOAD_TOP, top));
    EXPECT_TRUE(draw_through_scene(v.cpu_bottom, VIDEO_UPLOAD_BOTTOM, bottom));
    // The last pixel of the top picture takes the four bytes before VIDEO_UPLOAD_BOTTOM, so the
    // one at -2 is its blue, 30. It is read after the bottom picture was written, whose blue is
    // 90.
    EXPECT_EQ(v.upload.mapped[VIDEO_UPLOAD_BOTTOM - 2], 30)
        << "the top picture ends before the bottom's";
    EXPECT_EQ(v.upload.mapped[VIDEO_UPLOAD_STATUS], 0x77)
        << "the bottom picture ends before the status";
  }
}

TEST_F(VkPresenter, RefusedForOpenGLThenRenderPassesWhenOpenGLFails) {
  video_presenter_calls.get_features2 = features_without_dynamic_rendering;
  // Three results matter to the caller: 0 for a running presenter, -1 for a failure and 1 for
  // "Vulkan would do, but let OpenGL try first". The last is given only when the argument allows
  // OpenGL.
  EXPECT_EQ(start(1), 1) << log;
  EXPECT_NE(log.find("video: Vulkan 1.3 without 1.3's dynamic rendering (0) and demote to helper "
                     "(1): trying OpenGL\n"),
            std::string::npos)
      << log;
  EXPECT_STREQ(video_last_error, "Vulkan 1.3, without 1.3");
  EXPECT_EQ(video_vk_shared.device.load(), VK_NULL_HANDLE) << "refused before a device is made";
  drop_messenger();
  video_vk_teardown();
  EXPECT_EQ(video_window(), nullptr);
  EXPECT_EQ(video_vk_shared.instance.load(), VK_NULL_HANDLE);

  // Through video_open: OpenGL is tried, fails, and Vulkan runs without 1.3.
  video_window_calls.vk_teardown = [] {
    // video_open takes the refused Vulkan start down by itself, so the messenger has to be dropped
    // inside the replaced teardown, before the instance goes.
    drop_messenger();
    video_vk_teardown();
  };
  // A failure with a text of its own, which must then turn up in the log between the refusal and
  // the second Vulkan start.
  video_window_calls.gl_init = [](SDL_Window*, char* error, size_t size) {
    snprintf(error, size, "a test refuses");
    return -1;
  };
  int r = logged([] { return video_open(2); });
  ASSERT_EQ(r, 0) << log;
  // find() gives npos, the largest value, for a missing line. The two comparisons and the check
  // that `vk11` is not npos therefore prove together that all three lines are there and in this
  // order.
  size_t refused = log.find("trying OpenGL\n");
  size_t gl = log.find("video: OpenGL: a test refuses\n");
  size_t vk11 = log.find("the Vulkan 1.1 mode (render passes; push descriptors yes)\n");
  EXPECT_LT(refused, gl) << log;
  EXPECT_LT(gl, vk11) << log;
  EXPECT_NE(vk11, std::string::npos) << log;
  EXPECT_EQ(video_uses_opengl(), 0);
  EXPECT_EQ(pica_vk_vk11_mode.load(), 1);
  EXPECT_EQ(video_vk_shared.presenter_up.load(), 1);
  const uint8_t top[4] = {1, 2, 3, 255};
  // Drawing shows that the render-pass pipelines work, beyond the flags saying so. The feature
  // double is still in place, so dynamic rendering stays off.
  EXPECT_TRUE(draw_through_scene(video_vk.cpu_top, VIDEO_UPLOAD_TOP, top));
}

TEST_F(VkPresenter, TeardownAfterAFailedStartKeepsTheDevice) {
  // The first swapchain fails after the device has been made, so the teardown meets a
  // half-finished start: a window and a device but no swapchain.
  g_seam.create_results = {VK_ERROR_OUT_OF_DEVICE_MEMORY};
  EXPECT_EQ(start(0), -1) << log;
  EXPECT_STREQ(video_last_error, "vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-2)");
  VkDevice dev = video_vk_shared.device.load();
  ASSERT_NE(dev, VK_NULL_HANDLE);
  // The messenger is not dropped first, unlike in the test above, because the instance lives on
  // here. What the teardown must clear is the shared record, so that nobody goes on using the old
  // handles.
  video_vk_teardown();
  EXPECT_EQ(video_window(), nullptr);
  EXPECT_EQ(video_vk_shared.device.load(), VK_NULL_HANDLE);
  EXPECT_EQ(video_vk_shared.instance.load(), VK_NULL_HANDLE);
  VkPhysicalDevice pd;
  VkQueue q;
  uint32_t f;
  EXPECT_EQ(video_vk_device_handles(&pd, &dev, &q, &f), -1);
  EXPECT_EQ(pica_vk_vk11_mode.load(), 0);
  // The kept device and instance are not ours to destroy any more.
  g_validation.messenger = VK_NULL_HANDLE;
}

// --- The swapchain --------------------------------------------------------------

TEST_F(VkPresenter, ResizeRemakesAtTheNewExtent) {
  // With the clock in the test's hands, the limit of one line a second can be checked without
  // waiting.
  video_presenter_calls.now = [] { return g_now; };
  g_now = 100;
  ASSERT_EQ(start(1), 0) << log;
  VkSwapchainKHR before = video_vk.swapchain;
  g_now = 101;
  SDL_SetWindowSize(video_window(), 640, 400);
  // Cleared by hand, because the start may have set it; the check below then shows that this
  // remake asks for a redraw.
  video_vk.forced_redraw = false;
  ASSERT_EQ(logged(video_vk_remake_swapchain), 0) << log;
  EXPECT_NE(log.find("video: swapchain 640x400, "), std::string::npos) << log;
  EXPECT_EQ(video_vk.width, 640u);
  EXPECT_EQ(video_vk.height, 400u);
  EXPECT_EQ(video_vk.scene.width, 640);
  EXPECT_EQ(g_seam.last_create.oldSwapchain, before) << "the old one handed over";
  EXPECT_TRUE(video_vk.forced_redraw);

  // A window being resized: a new size every tick. Its line comes at most
  // once a second, the last size once the second is over; the same facts
  // again give none.
  std::string lines;
  for (int tick = 1; tick <= 60; ++tick) {
    // From just after 101 to exactly 103, thirty ticks a second. The last line came at 101, so the
    // next ones are due at 102 and 103.
    g_now = 101 + tick / 30.0;
    SDL_SetWindowSize(video_window(), 640 + 4 * tick, 400);
    EXPECT_EQ(logged([] {
                // The tick runs before the remake, as in a frame, so a due line tells the size of
                // the tick before. At 102 (tick 30) that is 640 + 4 * 29 = 756, and at 103 (tick
                // 60) it is 876; the remake to 880 then has to wait.
                video_vk_swapchain_line_tick();
                return video_vk_remake_swapchain();
              }),
              0);
    lines += log;
  }
  EXPECT_EQ(count_of(lines, "video: swapchain "), 2u) << lines;
  EXPECT_NE(lines.find("video: swapchain 756x400, "), std::string::npos) << lines;
  g_now = 103.5;  // the last line came at 103: the last size waits
  logged([] {
    video_vk_swapchain_line_tick();
    return 0;
  });
  EXPECT_EQ(log.find("video: swapchain "), std::string::npos) << log;
  g_now = 104;
  logged([] {
    video_vk_swapchain_line_tick();
    return 0;
  });
  EXPECT_NE(log.find("video: swapchain 880x400, "), std::string::npos) << log;
  // A full second has passed, so the limit no longer holds the line back. It is missing because
  // the remake finds the same facts again.
  g_now = 105;
  logged([] {
    video_vk_swapchain_line_tick();
    return video_vk_remake_swapchain();
  });
  EXPECT_EQ(log.find("video: swapchain "), std::string::npos) << log;
}

TEST_F(VkPresenter, VsyncAlwaysRemakesAndTheFrameRateOnlyOnANewPresentMode) {
  ASSERT_EQ(start(1), 0) << log;
  // The V-Sync steps below depend on this: on a display with a known rate, the present mode chosen
  // for 120 fps could be another one.
  ASSERT_EQ(video_display_refresh(), 0) << "Xvfb tells no refresh rate";
  // The steps build on each other. The 120 fps of the second step still count when V-Sync comes
  // back on, which is why that remake stays with mailbox and has no new line to print.
  struct Step {
    const char* what;
    void (*act)();
    bool remade;
    VkPresentModeKHR mode;
    bool line;  // a new swapchain line: its facts changed
  } steps[] = {
      {"V-Sync off", [] { video_set_vsync(0); }, true, VK_PRESENT_MODE_MAILBOX_KHR, true},
      {"120 fps without V-Sync: mailbox still", [] { video_set_game_rate(120); }, false,
       VK_PRESENT_MODE_MAILBOX_KHR, false},
      {"V-Sync on at 120 fps on an unknown display", [] { video_set_vsync(1); }, true,
       VK_PRESENT_MODE_MAILBOX_KHR, false},
      {"V-Sync on again: remade all the same", [] { video_set_vsync(1); }, true,
       VK_PRESENT_MODE_MAILBOX_KHR, false},
      {"60 fps: FIFO", [] { video_set_game_rate(60); }, true, VK_PRESENT_MODE_FIFO_KHR, true},
      {"30 fps: FIFO still", [] { video_set_game_rate(30); }, false, VK_PRESENT_MODE_FIFO_KHR,
       false},
  };
  for (const Step& s : steps) {
    // Serves as the sign of a remake: a remake sets it, so it is cleared before each step and read
    // after it.
    video_vk.forced_redraw = false;
    logged([&] {
      s.act();
      return 0;
    });
    EXPECT_EQ(video_vk.forced_redraw, s.remade) << s.what;
    EXPECT_EQ(video_vk.present_mode, s.mode) << s.what;
    if (s.line) {
      const char* name = s.mode == VK_PRESENT_MODE_FIFO_KHR ? "FIFO" : "mailbox";
      // Exactly one line: a change of mode must not print the old facts along with the new.
      EXPECT_EQ(count_of(log, "video: swapchain "), 1u) << s.what << "\n" << log;
      EXPECT_NE(log.find(std::string("), ") + name + ", SDR\n"), std::string::npos)
          << s.what << "\n"
          << log;
    } else {
      EXPECT_EQ(log.find("video: swapchain "), std::string::npos) << s.what << "\n" << log;
    }
  }
}

TEST_F(VkPresenter, SurfaceLostTestModeAndRecovery) {
  ASSERT_EQ(start(1), 0) << log;
  // Refused as lost: no swapchain, the flag, and a new surface at the next step.
  video_vk_set_test_surface_lost(1);
  // The result is 0 although there is no swapchain. A lost surface is a state to recover from, not
  // an error, and `surface_lost` tells the next call to make a new surface.
  EXPECT_EQ(logged(video_vk_recover_swapchain), 0) << log;
  EXPECT_NE(log.find("test: ZUM_TEST_SURFACE_LOST: the swapchain refused (-1000000000)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("video: vkCreateSwapchainKHR: the window's surface is lost (1 so far): a "
                     "new one\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(video_vk.surface_lost);
  EXPECT_EQ(video_vk_swapchain_exists(), 0);
  // Taken after the loss and before the recovery, since the first call only sets the flag and the
  // second replaces the surface.
  VkSurfaceKHR old_surface = video_vk.surface;
  EXPECT_EQ(logged(video_vk_recover_swapchain), 0) << log;
  EXPECT_NE(log.find("video: the window's surface again (presentable 1, 1 so far)\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(video_vk.surface_lost);
  EXPECT_EQ(video_vk_swapchain_exists(), 1);
  EXPECT_NE(video_vk.surface, old_surface);
  EXPECT_TRUE(video_vk.forced_redraw);

  // Refused as failed (",fail"): -1 with the call's text, the mode used up.
  video_vk_set_test_surface_lost(2);
  EXPECT_EQ(logged(video_vk_recover_swapchain), -1) << log;
  EXPECT_NE(log.find("test: ZUM_TEST_SURFACE_LOST: the swapchain refused (-3)\n"),
            std::string::npos)
      << log;
  EXPECT_STREQ(video_last_error, "vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-3)");
  EXPECT_EQ(video_vk_swapchain_exists(), 0);
  EXPECT_EQ(logged(video_vk_recover_swapchain), 0) << log;
  EXPECT_EQ(video_vk_swapchain_exists(), 1);
  EXPECT_STREQ(video_last_error, "") << "a remake clears the last error";
}

TEST_F(VkPresenter, SwapchainFailuresLeaveNoRetiredSwapchainBehind) {
  ASSERT_EQ(start(1), 0) << log;
  // The cases run in this order on one presenter, and each starts from what the one before left.
  // The loss at the capabilities is counted as the second for that reason, and the last-but-one
  // finds a swapchain to keep.
  struct Case {
    const char* what;
    int capabilities;
    std::vector<VkResult> creates;
    bool incomplete;
    int result;
    bool exists;
    const char* error;  // the last video error, or null for ""
    const char* line;
  } cases[] = {
      {"a failed creation",
       0,
       {VK_ERROR_OUT_OF_DEVICE_MEMORY},
       false,
       -1,
       false,
       "vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-2)",
       "video: vkCreateSwapchainKHR(dev, &ci, NULL, &swap) failed (-2)\n"},
      {"back again", 0, {}, false, 0, true, nullptr, "video: swapchain 853x480"},
      {"lost at the creation",
       0,
       {VK_ERROR_SURFACE_LOST_KHR},
       false,
       0,
       false,
       nullptr,
       "video: vkCreateSwapchainKHR: the window's surface is lost (1 so far): a new one\n"},
      {"lost at the capabilities",
       2,
       {},
       false,
       0,
       false,
       nullptr,
       "video: vkGetPhysicalDeviceSurfaceCapabilitiesKHR: the window's surface is lost (2 so far)"},
      {"a new surface", 0, {}, false, 0, true, nullptr, "video: the window's surface again"},
      {"more images than 8",
       0,
       {},
       true,
       -1,
       false,
       "vkGetSwapchainImagesKHR(dev, swap, &sc_count, sc_images) failed (5)",
       nullptr},
      {"minimized", 1, {}, false, 0, false, nullptr, nullptr},
      // Without an old swapchain a window in use gets its surface once more.
      {"the window in use",
       0,
       {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR},
       false,
       0,
       true,
       nullptr,
       "video: vkCreateSwapchainKHR: the window is in use (images 4 of 3-0, 853x480, format 44, "
       "color space 0, usage 0x12 of "},
      {"no copy target: the swapchain stays",
       3,
       {},
       false,
       -1,
       true,
       "the swapchain cannot be a copy target",
       "video: swapchain cannot be a copy target\n"},
      {"at least 9 images asks for 8", 4, {}, false, 0, true, nullptr, "video: swapchain 853x480"},
  };
  // Every step goes through the same recovery call; only the doubles' answers differ. The window
  // in use gets one scripted refusal, so the second creation in the same step is real and the
  // swapchain exists afterwards.
  for (const Case& c : cases) {
    g_seam.capabilities = c.capabilities;
    g_seam.create_results = c.creates;
    g_seam.images_incomplete = c.incomplete;
    int r = logged(video_vk_recover_swapchain);
    EXPECT_EQ(r, c.result) << c.what << "\n" << log;
    // After a failure in the creation or the image query no swapchain may be left, not even the
    // old one handed over. The missing copy target is found before the old swapchain is given up,
    // so that one stays.
    EXPECT_EQ(video_vk_swapchain_exists(), c.exists ? 1 : 0) << c.what;
    // A lost surface and a minimized window are not failures, so they leave the error empty and
    // the result 0.
    EXPECT_STREQ(video_last_error, c.error ? c.error : "") << c.what;
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
    }
    if (c.capabilities == 1) {
      EXPECT_EQ(video_vk.width, 0u) << "a minimized window's extent";
      // The counter was reset with the seams after the case before, so 0 here is about this step
      // alone.
      EXPECT_EQ(g_seam.creates, 0) << "nothing is made for a zero extent";
    }
    if (c.capabilities == 4) {
      // The surface wants at least 9 images, but the presenter's array holds 8, so the request is
      // cut to 8. The real surface accepts that number.
      EXPECT_EQ(g_seam.last_create.minImageCount, 8u);
    }
    // Resets the answers and the count of creations, but not the presenter, whose state the next
    // case needs.
    g_seam = Seams{};
  }
}

// --- Stereoscopic 3D and HDR ------------------------------------------------------

TEST_F(VkPresenter, StereoscopicImagesAndTheCompositeOnAnSrgbSurface) {
  // The surface really offers this format, so real_format stays off and the validation layer can
  // watch. The frame is drawn through a UNORM view, while the composite uses the sRGB format
  // itself.
  g_seam.formats = {{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
  QM::published_settings.stereo.store(1);
  ASSERT_EQ(start(1), 0) << log;
  // A reference to the live presenter, not a copy, so the checks after each remake see the new
  // state.
  const VideoVkPresenter& v = video_vk;
  EXPECT_EQ(v.format, VK_FORMAT_B8G8R8A8_SRGB);
  EXPECT_EQ(v.view_format, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_TRUE(v.blue_first);
  // Chosen, but the renderer does not draw on this device: not in force, and
  // the frame's check asks for no remake either.
  EXPECT_NE(log.find("video: stereoscopic 3D chosen, not shown: it needs the hardware renderer\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(video_stereo_mode(), 0);
  EXPECT_EQ(video_stereo_wanted(), 0);
  EXPECT_EQ(v.second_eye.format, VK_FORMAT_UNDEFINED);

  video_vk_set_renderer_shares_device(1);
  // The eye's size is the scene's size. At half width it stays 853x480 and is squeezed when
  // composited; at full width both sides are halved, 853 / 2 = 426 rounded down and 480 / 2 = 240.
  struct Step {
    int menu;
    const char* line;
    int eye_w, eye_h;
  } steps[] = {
      {1, "video: stereoscopic 3D: side by side at half width, each eye 853x480\n", 853, 480},
      {2,
       "video: stereoscopic 3D: side by side at full width, each eye 426x240 (the window's "
       "picture at half size, in the middle of its half)\n",
       426, 240},
      {0, "video: stereoscopic 3D off\n", 853, 480},
  };
  VkPipeline composite = VK_NULL_HANDLE;
  for (const Step& s : steps) {
    QM::published_settings.stereo.store(s.menu);
    // The wanted mode follows the menu at once, while the mode in force changes with the remake.
    // That difference is what lets a frame notice that a remake is due.
    EXPECT_EQ(video_stereo_wanted(), s.menu);
    ASSERT_EQ(logged(video_vk_remake_swapchain), 0) << log;
    EXPECT_NE(log.find(s.line), std::string::npos) << log;
    EXPECT_EQ(video_stereo_mode(), s.menu);
    EXPECT_EQ(v.scene.width, s.eye_w);
    EXPECT_EQ(v.scene.height, s.eye_h);
    EXPECT_EQ(v.scene.format, VK_FORMAT_B8G8R8A8_UNORM);
    bool stereo = s.menu != 0;
    EXPECT_EQ(v.second_eye.format != VK_FORMAT_UNDEFINED, stereo);
    EXPECT_EQ(v.overlay.format != VK_FORMAT_UNDEFINED, stereo);
    // Views of the swapchain's images are needed only where the composite draws into them, so
    // without stereo there must be none.
    for (uint32_t i = 0; i < v.image_count; ++i) EXPECT_EQ(v.views[i] != VK_NULL_HANDLE, stereo);
    if (stereo) {
      EXPECT_EQ(v.second_eye.width, s.eye_w);
      EXPECT_EQ(v.overlay.height, s.eye_h);
      ASSERT_NE(v.composite, VK_NULL_HANDLE);
      EXPECT_EQ(v.composite_format, VK_FORMAT_B8G8R8A8_SRGB) << "the swapchain's own format";
      // Null in the first step, where there is nothing to compare yet. In the second the pipeline
      // must be the same object, as the swapchain's format has not changed.
      if (composite) {
        EXPECT_EQ(v.composite, composite) << "kept while the format stays";
      }
      composite = v.composite;
    }
  }
}

TEST_F(VkPresenter, HdrThroughMadeUpSurfaceFormats) {
  // The swapchain is made in the surface's real format while the presenter
  // believes it HDR, so its views would not match: no validation layer here.
  g_validation.wanted = false;
  // Started in plain SDR with the surface's own formats. The made-up ones are put in afterwards,
  // so they first matter at the probe and the remakes.
  ASSERT_EQ(start(1), 0) << log;
  VideoVkPresenter& v = video_vk;
  const VkSurfaceFormatKHR sdr = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  const VkSurfaceFormatKHR hdr10 = {VK_FORMAT_A2B10G10R10_UNORM_PACK32,
                                    VK_COLOR_SPACE_HDR10_ST2084_EXT};
  const VkSurfaceFormatKHR scrgb = {VK_FORMAT_R16G16B16A16_SFLOAT,
                                    VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};
  g_seam.formats = {sdr, hdr10, scrgb};
  g_seam.real_format = true;

  // Not without the colour-space extension; then possible, said once.
  EXPECT_EQ(logged([] {
              video_probe_hdr();
              return 0;
            }),
            0);
  EXPECT_EQ(log, "") << "unchanged: not available";
  // Set by hand, as this surface brings neither. The first makes the HDR formats count at all, and
  // the second lets the metadata reach the double.
  v.colorspace_ext = true;
  v.hdr_metadata = true;
  logged([] {
    video_probe_hdr();
    return 0;
  });
  EXPECT_EQ(log,
            "video: HDR possible (display peak 1000 nits, SDR white 200 nits; swapchain HDR10 "
            "yes, scRGB yes)\n");
  logged([] {
    video_probe_hdr();
    return 0;
  });
  EXPECT_EQ(log, "") << "said only on a change";
  // The probe remembers its last finding and speaks when it changes, so switching the mode off and
  // on again brings out the refusal.
  pica_vk_vk11_mode.store(1);
  logged([] {
    video_probe_hdr();
    return 0;
  });
  EXPECT_NE(log.find("video: HDR not available"), std::string::npos) << "never in the 1.1 mode";
  pica_vk_vk11_mode.store(0);
  // Probed once more after the mode is restored, so that the remakes below don't start from the
  // refusal just found.
  logged([] {
    video_probe_hdr();
    return 0;
  });

  QM::published_settings.hdr.store(true);
  // HDR10 first, with the display's values.
  ASSERT_EQ(logged(video_vk_remake_swapchain), 0) << log;
  // Both HDR formats are on offer here, and HDR10 is taken first. These values are what was asked
  // for; the real swapchain was made in the SDR format.
  EXPECT_EQ(g_seam.last_create.imageFormat, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
  EXPECT_EQ(g_seam.last_create.imageColorSpace, VK_COLOR_SPACE_HDR10_ST2084_EXT);
  EXPECT_EQ(v.hdr_mode, 1);
  EXPECT_NE(log.find("video: swapchain 853x480, "), std::string::npos) << log;
  EXPECT_NE(log.find(", HDR on (HDR10, highlights 1000 nits, paper white 200 nits: the "
                     "display's)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("video: HDR output (HDR10)\n"), std::string::npos) << log;
  EXPECT_EQ(g_seam.metadata_calls, 1);
  // The peak serves both as the display's maximum and as the brightest content, and the paper
  // white as the frame's average. Both are the display's own values here, as the menu's levels are
  // 0.
  EXPECT_FLOAT_EQ(g_seam.metadata.maxLuminance, 1000);
  EXPECT_FLOAT_EQ(g_seam.metadata.maxContentLightLevel, 1000);
  EXPECT_FLOAT_EQ(g_seam.metadata.maxFrameAverageLightLevel, 200);
  EXPECT_FLOAT_EQ(g_seam.metadata.minLuminance, 0);
  EXPECT_FLOAT_EQ(g_seam.metadata.displayPrimaryRed.x, 0.708f);
  EXPECT_FLOAT_EQ(g_seam.metadata.displayPrimaryGreen.y, 0.797f);
  EXPECT_FLOAT_EQ(g_seam.metadata.displayPrimaryBlue.x, 0.131f);
  EXPECT_FLOAT_EQ(g_seam.metadata.whitePoint.y, 0.3290f);
  EXPECT_NE(v.overlay.format, VK_FORMAT_UNDEFINED) << "the menu is drawn apart for HDR";
  EXPECT_EQ(v.composite_format, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
  EXPECT_NE(v.composite, VK_NULL_HANDLE);
  EXPECT_EQ(v.scene.format, VK_FORMAT_B8G8R8A8_UNORM) << "the frame draws in the view format";

  // A display with scRGB only, and the menu's own values.
  g_seam.formats = {sdr, scrgb};
  // A level other than 0 replaces the display's, so 600 and 150 take the place of 1000 and 200,
  // and the log line no longer ends in "the display's".
  QM::published_settings.hdr_peak.store(600);
  QM::published_settings.hdr_paper.store(150);
  ASSERT_EQ(logged(video_vk_remake_swapchain), 0) << log;
  EXPECT_EQ(g_seam.last_create.imageFormat, VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_EQ(g_seam.last_create.imageColorSpace, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT);
  EXPECT_EQ(v.hdr_mode, 2);
  EXPECT_NE(log.find(", HDR on (scRGB, highlights 600 nits, paper white 150 nits)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("video: HDR output (scRGB)\n"), std::string::npos) << log;
  EXPECT_FLOAT_EQ(g_seam.metadata.maxLuminance, 600);
  EXPECT_FLOAT_EQ(g_seam.metadata.maxFrameAverageLightLevel, 150);
  EXPECT_EQ(v.composite_format, VK_FORMAT_R16G16B16A16_SFLOAT) << "remade for the new format";

  // Levels set by hand past what HDR10 encodes are used at its top; near 0,
  // at the dimmest white a display is made for, so that the display is told
  // of a picture it can show.
  const struct {
    // Both levels end at the same limit: 1e30 and 3e38 come down to 10000, and 1e-36 goes up to
    // 80. A tiny level is not 0, so it must not be taken for "use the display's".
    float set_peak, set_paper, nits;
    const char* line;
  } hand_set[] = {
      {1e30f, 3e38f, 10000, ", HDR on (scRGB, highlights 10000 nits, paper white 10000 nits)\n"},
      {1e-36f, 1e-36f, 80, ", HDR on (scRGB, highlights 80 nits, paper white 80 nits)\n"},
  };
  for (const auto& c : hand_set) {
    SCOPED_TRACE(c.nits);
    QM::published_settings.hdr_peak.store(c.set_peak);
    QM::published_settings.hdr_paper.store(c.set_paper);
    ASSERT_EQ(logged(video_vk_remake_swapchain), 0) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_FLOAT_EQ(g_seam.metadata.maxLuminance, c.nits);
    EXPECT_FLOAT_EQ(g_seam.metadata.maxContentLightLevel, c.nits);
    EXPECT_FLOAT_EQ(g_seam.metadata.maxFrameAverageLightLevel, c.nits);
    float peak = 0, paper = 0;
    // The levels handed to the rest of the program must agree with those in the metadata. They
    // compare exactly, because a limited level is the limit itself and not the result of a
    // calculation.
    video_hdr_levels(&peak, &paper, nullptr);
    EXPECT_EQ(peak, c.nits);
    EXPECT_EQ(paper, c.nits);
  }

  // HDR turned off in the menu: SDR again, no composite views.
  QM::published_settings.hdr.store(false);
  // The surface still offers scRGB and the levels are still set, so the menu's switch alone brings
  // SDR back.
  ASSERT_EQ(logged(video_vk_remake_swapchain), 0) << log;
  EXPECT_EQ(v.hdr_mode, 0);
  EXPECT_EQ(g_seam.last_create.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
  EXPECT_NE(log.find(", SDR\n"), std::string::npos) << log;
  EXPECT_EQ(v.overlay.format, VK_FORMAT_UNDEFINED);
}

}  // namespace
