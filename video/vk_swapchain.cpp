// The window's swapchain: its format (SDR, HDR10 or scRGB), present mode and
// frame images (with the stereoscopic eyes), and its remakes when the window,
// the surface or a setting changes.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "overlay/overlay.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "video/video_internal.h"

namespace {

// Capacity of the stack array the formats are read into. A surface with a longer list answers
// VK_INCOMPLETE, which is accepted, so the choice is then made among the first 64.
constexpr uint32_t MAX_SURFACE_FORMATS = 64;
constexpr uint32_t MAX_PRESENT_MODES = 16;
// In nits, like the paper white below. Both serve twice: as the levels video_probe_hdr reports for
// the display, and as the fallbacks video_hdr_levels passes along with the settings.
constexpr float DEFAULT_PEAK = 1000.0f;
constexpr float DEFAULT_PAPER = 200.0f;

VkDevice swapchain_device() { return video_vk_shared.device.load(std::memory_order_relaxed); }

const char* present_mode_name(VkPresentModeKHR mode) {
  switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR:
      return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR:
      return "mailbox";
    case VK_PRESENT_MODE_FIFO_KHR:
      return "FIFO";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
      return "FIFO relaxed";
    default:
      return "other";
  }
}

bool offered(const VkPresentModeKHR* modes, uint32_t count, VkPresentModeKHR mode) {
  for (uint32_t i = 0; i < count; ++i) {
    if (modes[i] == mode) return true;
  }
  return false;
}

// The first 5 and every 100th of a rate-limited line.
bool worth_a_line(uint32_t count) { return count <= 5 || count % 100 == 0; }

// Prints l.rest as it stands, so the caller must have filled it in first. It stamps the time that
// the once-a-second limit counts from and cancels a held line, since this one is newer.
void print_swapchain_line(uint32_t width, uint32_t height, double now) {
  VideoVkPresenter::SwapchainLine& l = video_vk.swapchain_line;
  fprintf(stderr, "video: swapchain %ux%u, %s\n", width, height, l.rest);
  l.said = true;
  l.width = width;
  l.height = height;
  l.at = now;
  l.holding = false;
}

// A new swapchain's line, printed when its facts changed; a new size alone (a
// window being resized makes one every tick) at most once a second, the last
// one held back until video_vk_swapchain_line_tick.
void swapchain_line(uint32_t width, uint32_t height, const char* rest) {
  VideoVkPresenter::SwapchainLine& l = video_vk.swapchain_line;
  const double now = video_presenter_calls.now();
  // False before the first line and after a failed creation, which clears said; the line is then
  // printed at once even when the text is equal.
  const bool same_rest = l.said && strcmp(l.rest, rest) == 0;
  if (same_rest && width == l.width && height == l.height) {
    // Back at the size last printed, so a held one is out of date: 800x600 printed, 810x600 held,
    // 800x600 again leaves nothing to say.
    l.holding = false;
  } else if (same_rest && now - l.at < 1.0) {
    // Leaves l.at alone, so the second runs from the last printed line. With a print at 10.0,
    // sizes arriving at 10.3 and 10.6 overwrite each other and the tick prints the later one from
    // 11.0 on.
    l.holding = true;
    l.held_width = width;
    l.held_height = height;
  } else {
    // Copied before printing, because print_swapchain_line reads the text from l.rest and not from
    // an argument.
    snprintf(l.rest, sizeof l.rest, "%s", rest);
    print_swapchain_line(width, height, now);
  }
}

// Only records the loss. The callers then return 0, not an error, and the flag makes
// video_vk_recover_swapchain take the new-surface path instead of a plain remake.
void note_surface_lost(const char* call) {
  VideoVkPresenter& v = video_vk;
  ++v.surface_losses;
  if (worth_a_line(v.surface_losses))
    fprintf(stderr, "video: %s: the window's surface is lost (%u so far): a new one\n", call,
            v.surface_losses);
  v.surface_lost = true;
}

// Views exist only for HDR or stereo, so null slots are normal here. Each slot is nulled once
// destroyed, which lets drop_swapchain run again without destroying a view twice.
void destroy_views() {
  VideoVkPresenter& v = video_vk;
  for (VkImageView& view : v.views) {
    if (!view) continue;
    // Must come before the destroy, while the handle still names this view.
    if (pica_vk_vk11_mode.load()) video_vk_forget_framebuffers(view);
    vkDestroyImageView(swapchain_device(), view, nullptr);
    view = VK_NULL_HANDLE;
  }
}

// The swapchain and its views go; the device is idle (or never saw them).
void drop_swapchain() {
  VideoVkPresenter& v = video_vk;
  // The views look into images owned by the swapchain, so they have to go first.
  destroy_views();
  if (v.swapchain) vkDestroySwapchainKHR(swapchain_device(), v.swapchain, nullptr);
  v.swapchain = VK_NULL_HANDLE;
  v.image_count = 0;
}

// Holds the queue while the device goes idle, so that no GX batch runs on
// what is about to change.
void idle_under_the_queue() {
  // Taking the lock also submits the held GX batches, so the wait covers them too. Waiting for the
  // device needs the queues free of other users, which the lock gives.
  video_vk_lock_queue();
  video_vk_wait_idle();
  video_vk_unlock_queue();
}

void set_hdr_metadata(VkSwapchainKHR swapchain) {
  // A function set in video_presenter_calls wins over the driver's own. With neither, HDR goes on
  // without metadata; that is no failure.
  PFN_vkSetHdrMetadataEXT set = video_presenter_calls.set_hdr_metadata;
  if (!set)
    set = reinterpret_cast<PFN_vkSetHdrMetadataEXT>(
        vkGetDeviceProcAddr(swapchain_device(), "vkSetHdrMetadataEXT"));
  if (!set) return;
  float peak, paper;
  video_hdr_levels(&peak, &paper, nullptr);
  VkHdrMetadataEXT m{};
  m.sType = VK_STRUCTURE_TYPE_HDR_METADATA_EXT;
  m.displayPrimaryRed = {0.708f, 0.292f};
  m.displayPrimaryGreen = {0.170f, 0.797f};
  m.displayPrimaryBlue = {0.131f, 0.046f};
  m.whitePoint = {0.3127f, 0.3290f};
  // The peak serves both as the mastering maximum and as the brightest content, and paper white as
  // the frame average, all in nits and taken from the current settings.
  m.maxLuminance = peak;
  m.minLuminance = 0;
  m.maxContentLightLevel = peak;
  m.maxFrameAverageLightLevel = paper;
  set(swapchain_device(), 1, &swapchain, &m);
}

// Steps after the images: the staging buffer without the GPU presenter, else
// the frame images, and the views and composite pipeline for HDR or stereo.
int make_frame_images(int hdr) {
  VideoVkPresenter& v = video_vk;
  // Without the GPU presenter a frame reaches the swapchain through host memory, so one buffer is
  // all that is needed and no image, view or pipeline is made.
  if (!video_vk_shared.presenter_up.load()) {
    static const char* const calls[4] = {
        "vkCreateBuffer(dev, &bi, NULL, &stage)", "vkAllocateMemory(dev, &mai, NULL, &stage_mem)",
        "vkBindBufferMemory(dev, stage, stage_mem, 0)",
        "vkMapMemory(dev, stage_mem, 0, stage_size, 0, (void **)&stage_ptr)"};
    video_vk_destroy_host_buffer(&v.staging);
    // Four bytes a pixel: 1280x720 needs 3,686,400. The cast on the width makes the whole product
    // 64-bit.
    return video_vk_create_host_buffer(&v.staging, VkDeviceSize(v.width) * v.height * 4,
                                       VK_BUFFER_USAGE_TRANSFER_SRC_BIT, calls);
  }
  // All three go before any is made again, because their size follows the window and the mode. A
  // mode that needs fewer, such as plain SDR, thus keeps no leftover second eye or overlay.
  video_image_destroy(&v.scene);
  video_image_destroy(&v.second_eye);
  video_image_destroy(&v.overlay);
  int stereo = video_stereo_wanted();
  video_vk_shared.stereo.store(stereo);
  uint32_t ew, eh;
  video_eye_size(v.width, v.height, stereo, &ew, &eh);
  const VkImageUsageFlags drawn = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  // The scene can be a copy source because plain SDR copies it to the swapchain image. The second
  // eye below is only drawn and sampled.
  if (video_vk_create_image(&v.scene, int(ew), int(eh), v.view_format,
                            drawn | VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0)
    return -1;
  if (stereo) {
    if (video_vk_create_image(&v.second_eye, int(ew), int(eh), v.view_format, drawn) != 0)
      return -1;
    fprintf(
        stderr, "video: stereoscopic 3D: side by side at %s width, each eye %ux%u%s\n",
        stereo == 1 ? "half" : "full", ew, eh,
        eh != v.height ? " (the window's picture at half size, in the middle of its half)" : "");
  } else if (v.stereo_logged > 0) {
    // A positive stereo_logged means the last pass had stereo on, so this line appears once, at
    // the change. A negative one means no pass has got this far yet.
    fprintf(stderr, "video: stereoscopic 3D off\n");
  } else if (v.stereo_logged < 0 && qm_settings_stereo(nullptr, nullptr) != 0) {
    fprintf(stderr, "video: stereoscopic 3D chosen, not shown: it needs the hardware renderer\n");
  }
  // The mode is 0, 1 or 2, so the value is not negative after this and the "not shown" line cannot
  // repeat.
  v.stereo_logged = stereo;
  // Without either the frame draws into the scene image and copies it over.
  if (!hdr && !stereo) return 0;

  if (video_vk_create_image(&v.overlay, int(ew), int(eh), v.view_format,
                            drawn | VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0)
    return -1;
  // The composite pass draws straight into the swapchain images, so each needs a view, in the
  // swapchain's own format and not in view_format as the frame images use.
  for (uint32_t i = 0; i < v.image_count; ++i) {
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = v.images[i];
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = v.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkResult r = vkCreateImageView(swapchain_device(), &vi, nullptr, &v.views[i]);
    if (r != VK_SUCCESS) {
      // Vulkan leaves the handle undefined after a failure; null keeps destroy_views from
      // destroying it. Views made in earlier rounds stay for drop_swapchain to free.
      v.views[i] = VK_NULL_HANDLE;
      return video_vk_failed("vkCreateImageView(dev, &vi, NULL, &sc_views[i])", r);
    }
  }
  // The pipeline is built for one colour format, so a mere resize keeps it and a switch between
  // SDR, HDR10 and scRGB replaces it. Destroying a null pipeline on the first pass does nothing.
  if (!v.composite || v.composite_format != v.format) {
    vkDestroyPipeline(swapchain_device(), v.composite, nullptr);
    const VideoShaderProgram& p = video_shader_program(VIDEO_PROGRAM_COMPOSITE);
    v.composite = video_vk_create_pipeline(p.vertex.spirv, p.vertex.spirv_bytes, p.fragment.spirv,
                                           p.fragment.spirv_bytes, v.format, v.composite_layout,
                                           VIDEO_BLEND_NONE);
    v.composite_format = v.composite ? v.format : VK_FORMAT_UNDEFINED;
    if (!v.composite) {
      const char* what = hdr ? "HDR" : "stereoscopic 3D";
      fprintf(stderr, "video: %s pipeline failed\n", what);
      snprintf(video_last_error, sizeof video_last_error, "the %s pipeline failed", what);
      return -1;
    }
  }
  if (hdr) {
    // Metadata belongs to a swapchain object, not to the window, so it is set again after every
    // HDR remake.
    if (v.hdr_metadata) set_hdr_metadata(v.swapchain);
    fprintf(stderr, "video: HDR output (%s)\n", hdr == 1 ? "HDR10" : "scRGB");
  }
  return 0;
}

}  // namespace

// --- Choices -------------------------------------------------------------------

VideoSurfaceChoice video_surface_choice(const VkSurfaceFormatKHR* formats, uint32_t count) {
  VideoSurfaceChoice c;
  // With an empty list the default choice goes back as it is.
  if (count == 0) return c;
  // The fallback when neither wanted format is offered with the sRGB colour space.
  c.format = formats[0].format;
  c.colour_space = formats[0].colorSpace;
  // B8G8R8A8_UNORM wins over R8G8B8A8_UNORM, which wins over the first.
  for (VkFormat want : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM}) {
    // No break on a match: the outer loop goes from the less wanted format to the more wanted, and
    // a later match overwrites. A surface offering both ends with B8G8R8A8.
    for (uint32_t i = 0; i < count; ++i) {
      if (formats[i].format == want && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
        c.format = want;
        c.colour_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
      }
    }
  }
  // The HDR formats are gathered beside the SDR choice, not instead of it; create_swapchain
  // decides which to use. A format counts only together with its matching colour space.
  for (uint32_t i = 0; i < count; ++i) {
    VkFormat f = formats[i].format;
    VkColorSpaceKHR cs = formats[i].colorSpace;
    if ((f == VK_FORMAT_A2B10G10R10_UNORM_PACK32 || f == VK_FORMAT_A2R10G10B10_UNORM_PACK32) &&
        cs == VK_COLOR_SPACE_HDR10_ST2084_EXT)
      c.hdr10 = f;
    if (f == VK_FORMAT_R16G16B16A16_SFLOAT && cs == VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT)
      c.scrgb = f;
  }
  return c;
}

VideoSurfaceChoice video_choose_surface_format() {
  VideoVkPresenter& v = video_vk;
  VkSurfaceFormatKHR formats[MAX_SURFACE_FORMATS];
  uint32_t n = MAX_SURFACE_FORMATS;
  if (!v.physical || !v.surface) return {};
  VkResult r = video_presenter_calls.surface_formats(v.physical, v.surface, &n, formats);
  // VK_INCOMPLETE still filled the array, so its entries are used. After another error the count
  // means nothing, and 0 leads to the default choice.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) n = 0;
  return video_surface_choice(formats, n);
}

void video_probe_hdr() {
  VideoVkPresenter& v = video_vk;
  VideoSurfaceChoice c = video_choose_surface_format();
  bool hdr_format = c.hdr10 != VK_FORMAT_UNDEFINED || c.scrgb != VK_FORMAT_UNDEFINED;
  // 2 when HDR can be offered, else 0. create_swapchain turns HDR on only at 2, so this probe has
  // to run before a swapchain can be HDR.
  int offer = v.colorspace_ext && hdr_format && !pica_vk_vk11_mode.load() ? 2 : 0;
  // Nothing new to tell: the log line and SetHdrInfo are left for real changes, so probing
  // repeatedly is cheap in both.
  if (offer == v.hdr_offer && v.display_peak == DEFAULT_PEAK && v.sdr_white == DEFAULT_PAPER)
    return;
  fprintf(stderr,
          "video: HDR %s (display peak %.0f nits, SDR white %.0f nits; swapchain HDR10 %s, "
          "scRGB %s)\n",
          offer == 2 ? "possible" : "not available", double(DEFAULT_PEAK), double(DEFAULT_PAPER),
          c.hdr10 ? "yes" : "no", c.scrgb ? "yes" : "no");
  v.hdr_offer = offer;
  v.display_peak = DEFAULT_PEAK;
  v.sdr_white = DEFAULT_PAPER;
  SetHdrInfo(offer, DEFAULT_PEAK, DEFAULT_PAPER);
}

void video_hdr_levels(float* peak, float* paper, bool* display_values) {
  float p = 0, w = 0;
  qm_settings_hdr(&p, &w);
  // True when neither level was set by the user. Written as !(x > 0), so zero, negative and NaN
  // all count as unset.
  if (display_values) *display_values = !(p > 0) && !(w > 0);
  *peak = qm_settings_hdr_level(p, DEFAULT_PEAK);
  *paper = qm_settings_hdr_level(w, DEFAULT_PAPER);
}

// True when FIFO can be chosen without asking the surface. The 1 Hz of slack accepts displays just
// under the rate: 120 fps at 119.88 Hz passes (120.88 >= 120), 120 fps at 60 Hz does not. An
// unknown refresh (0) passes only up to 60 fps.
bool video_present_fifo_at_once(int vsync, int fps, double refresh) {
  return vsync && (fps <= 60 || (refresh > 0 && refresh + 1 >= fps));
}

VkPresentModeKHR video_present_mode_of(int vsync, const VkPresentModeKHR* modes, uint32_t count) {
  if (count == 0) return VK_PRESENT_MODE_FIFO_KHR;
  // Mailbox is taken with vsync on or off: it does not tear, and a new frame replaces the waiting
  // one instead of queueing behind it.
  if (offered(modes, count, VK_PRESENT_MODE_MAILBOX_KHR)) return VK_PRESENT_MODE_MAILBOX_KHR;
  // Immediate may tear, so vsync stops here. FIFO needs no check against the list, because Vulkan
  // requires each surface that can present to support it.
  if (vsync) return VK_PRESENT_MODE_FIFO_KHR;
  if (offered(modes, count, VK_PRESENT_MODE_IMMEDIATE_KHR)) return VK_PRESENT_MODE_IMMEDIATE_KHR;
  return VK_PRESENT_MODE_FIFO_KHR;
}

int video_choose_present_mode() {
  int vsync = video_vsync();
  // Settled before the query, so the usual vsync case does not depend on what the surface answers.
  if (video_present_fifo_at_once(vsync, video_game_fps, video_display_refresh()))
    return VK_PRESENT_MODE_FIFO_KHR;
  VkPresentModeKHR modes[MAX_PRESENT_MODES];
  uint32_t n = MAX_PRESENT_MODES;
  VkResult r = video_presenter_calls.present_modes(video_vk.physical, video_vk.surface, &n, modes);
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) n = 0;
  return video_present_mode_of(vsync, modes, n);
}

// Size of the image one eye is drawn into. Mode 2 at 1920x1080 gives a half of 960; 4 * 1080 =
// 4320 is above 3 * 960 = 2880, so the eye is 960x540. At 3840x1080 the half is 1920, 4320 is
// below 5760, and the eye keeps 1080 lines.
void video_eye_size(uint32_t width, uint32_t height, int stereo, uint32_t* eye_w, uint32_t* eye_h) {
  *eye_w = width;
  *eye_h = height;
  // Off and mode 1 draw at the window's full size; in mode 1 each eye is narrowed only when it is
  // shown.
  if (stereo != 2) return;
  *eye_w = width / 2 > 0 ? width / 2 : 1;
  // A picture much wider than high keeps its height; else it is shown at half size.
  if (height > 1 && 4.0f * float(height) > 3.0f * float(*eye_w)) *eye_h = height / 2;
}

int video_stereo_wanted() {
  // Either flag missing means 0 whatever the setting says; make_frame_images then logs that stereo
  // was chosen but is not shown.
  if (!video_vk_shared.gpu_usable.load() || !video_vk_shared.renderer_shares.load()) return 0;
  int mode = qm_settings_stereo(nullptr, nullptr);
  return mode == 1 || mode == 2 ? mode : 0;
}

// "5" gives 5 seconds and mode 1, "5,fail" gives mode 2. "abc" and "5x" give -1 and leave both
// outputs untouched.
int video_parse_surface_lost_switch(const char* text, double* seconds, int* mode) {
  char* end = nullptr;
  double s = strtod(text, &end);
  if (end == text) return -1;
  if (*end == 0) {
    *mode = 1;
  } else if (strcmp(end, ",fail") == 0) {
    *mode = 2;
  } else {
    return -1;
  }
  *seconds = s;
  return 0;
}

// Works once: the next create_swapchain that gets as far as creating fails on purpose and sets it
// back to 0. Mode 1 plays a lost surface, any other nonzero mode a plain failure.
void video_vk_set_test_surface_lost(int mode) { video_vk.test_surface_lost = mode; }

int video_vk_swapchain_exists() { return video_vk.swapchain ? 1 : 0; }

// --- The swapchain --------------------------------------------------------------

namespace {

// Returns 0 also when there is no swapchain afterwards: a lost surface or a minimized window is
// not an error. Callers that need one must ask video_vk_swapchain_exists.
int create_swapchain() {
  VideoVkPresenter& v = video_vk;
  VkDevice dev = swapchain_device();
  VkSurfaceCapabilitiesKHR caps{};
  VkResult r = video_presenter_calls.surface_capabilities(v.physical, v.surface, &caps);
  if (r == VK_ERROR_SURFACE_LOST_KHR) {
    note_surface_lost("vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
    return 0;
  }
  if (r != VK_SUCCESS) return video_vk_failed("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", r);
  if (!(caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
    fprintf(stderr, "video: swapchain cannot be a copy target\n");
    snprintf(video_last_error, sizeof video_last_error, "the swapchain cannot be a copy target");
    return -1;
  }

  VideoSurfaceChoice sc = video_choose_surface_format();
  int hdr = 0;
  VkFormat format = sc.format;
  VkColorSpaceKHR colour_space = sc.colour_space;
  // HDR needs the user's setting, the probe's offer, the GPU presenter and mode13 together. HDR10
  // is preferred to scRGB; with neither offered the SDR choice stands.
  if (qm_settings_hdr(nullptr, nullptr) && v.hdr_offer == 2 &&
      video_vk_shared.presenter_up.load() && v.mode13) {
    if (sc.hdr10) {
      hdr = 1;
      format = sc.hdr10;
      colour_space = VK_COLOR_SPACE_HDR10_ST2084_EXT;
    } else if (sc.scrgb) {
      hdr = 2;
      format = sc.scrgb;
      colour_space = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
    }
  }

  VkExtent2D extent = caps.currentExtent;
  // Vulkan's mark for a surface that takes its size from the swapchain, so the window's size in
  // pixels is asked for instead.
  if (extent.width == 0xFFFFFFFFu) {
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(video_sdl_window, &w, &h);
    extent = {uint32_t(w > 0 ? w : 0), uint32_t(h > 0 ? h : 0)};
  }
  if (extent.width == 0 || extent.height == 0) {
    // Minimized: nothing to present into until the window has a size again.
    drop_swapchain();
    // The zero size goes with the dropped swapchain. The surface is kept, so a later remake can
    // start from it.
    v.width = v.height = 0;
    return 0;
  }

  // One above the minimum, so that acquiring an image waits less on the presentation engine. A
  // maximum of 0 means no limit: minimum 2 with maximum 0 gives 3, minimum 3 with maximum 3 gives
  // 3.
  uint32_t count = caps.minImageCount + 1;
  if (caps.maxImageCount && count > caps.maxImageCount) count = caps.maxImageCount;
  // v.images and v.views are fixed arrays of this size.
  if (count > VIDEO_MAX_SWAPCHAIN_IMAGES) count = VIDEO_MAX_SWAPCHAIN_IMAGES;
  VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  for (VkCompositeAlphaFlagBitsKHR a :
       {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
        VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR}) {
    if (caps.supportedCompositeAlpha & a) {
      alpha = a;
      break;
    }
  }
  VkSwapchainCreateInfoKHR ci{};
  ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  ci.surface = v.surface;
  ci.minImageCount = count;
  ci.imageFormat = format;
  ci.imageColorSpace = colour_space;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  // Colour attachment for the composite pass of HDR and stereo, copy target for the other paths.
  ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = caps.currentTransform;
  ci.compositeAlpha = alpha;
  ci.presentMode = VkPresentModeKHR(video_choose_present_mode());
  ci.clipped = VK_TRUE;
  ci.oldSwapchain = v.swapchain;
  v.present_mode = ci.presentMode;

  VkSwapchainKHR swap = VK_NULL_HANDLE;
  if (v.test_surface_lost) {
    r = v.test_surface_lost == 1 ? VK_ERROR_SURFACE_LOST_KHR : VK_ERROR_INITIALIZATION_FAILED;
    fprintf(stderr, "test: ZUM_TEST_SURFACE_LOST: the swapchain refused (%d)\n", r);
    v.test_surface_lost = 0;
  } else {
    r = video_presenter_calls.create_swapchain(dev, &ci, nullptr, &swap);
    // Only without a swapchain of our own, since then it is not ours that occupies the window. The
    // surface is made anew and creation tried once more; a second refusal is handled like any
    // other failure below.
    if (r == VK_ERROR_NATIVE_WINDOW_IN_USE_KHR && !v.swapchain) {
      fprintf(stderr,
              "video: vkCreateSwapchainKHR: the window is in use (images %u of %u-%u, %ux%u, "
              "format %d, color space %d, usage %#x of %#x, transform %#x of %#x, alpha %#x, "
              "present mode %d): its surface again\n",
              count, caps.minImageCount, caps.maxImageCount, extent.width, extent.height, format,
              colour_space, ci.imageUsage, caps.supportedUsageFlags, ci.preTransform,
              caps.supportedTransforms, alpha, ci.presentMode);
      vkDestroySurfaceKHR(video_vk_shared.instance.load(), v.surface, nullptr);
      v.surface = VK_NULL_HANDLE;
      if (!video_presenter_calls.create_surface(video_sdl_window, video_vk_shared.instance.load(),
                                                &v.surface)) {
        v.surface = VK_NULL_HANDLE;
        snprintf(video_last_error, sizeof video_last_error, "surface: %s", SDL_GetError());
        fprintf(stderr, "video: %s\n", video_last_error);
        return -1;
      }
      // The create info still names the destroyed surface.
      ci.surface = v.surface;
      r = video_presenter_calls.create_swapchain(dev, &ci, nullptr, &swap);
    }
  }
  // The old swapchain was handed over (retired) even by a failed attempt: it
  // cannot be presented to any more, so none is left.
  drop_swapchain();
  if (r == VK_ERROR_SURFACE_LOST_KHR) {
    note_surface_lost("vkCreateSwapchainKHR");
    return 0;
  }
  if (r != VK_SUCCESS) return video_vk_failed("vkCreateSwapchainKHR(dev, &ci, NULL, &swap)", r);
  // The presenter's size, format and HDR mode change only from here on, once a swapchain exists to
  // match them.
  v.swapchain = swap;
  v.width = extent.width;
  v.height = extent.height;
  v.format = format;
  v.colour_space = colour_space;
  v.hdr_mode = hdr;

  uint32_t n = VIDEO_MAX_SWAPCHAIN_IMAGES;
  r = video_presenter_calls.swapchain_images(dev, swap, &n, v.images);
  // More images than the arrays hold answers VK_INCOMPLETE: a failure too.
  if (r != VK_SUCCESS) {
    // v.swapchain is already set, so this destroys the new swapchain as well and leaves none half
    // set up.
    drop_swapchain();
    return video_vk_failed("vkGetSwapchainImagesKHR(dev, swap, &sc_count, sc_images)", r);
  }
  v.image_count = n;
  char hdr_text[128] = ", SDR";
  if (hdr) {
    float peak, paper;
    bool display_values;
    video_hdr_levels(&peak, &paper, &display_values);
    snprintf(hdr_text, sizeof hdr_text,
             ", HDR on (%s, highlights %.0f nits, paper white %.0f nits%s)",
             hdr == 1 ? "HDR10" : "scRGB", double(peak), double(paper),
             display_values ? ": the display's" : "");
  }
  char rest[192];
  // The size is left out on purpose: swapchain_line compares this text to tell a mere resize from
  // a change of image count, present mode or HDR, which is printed at once.
  snprintf(rest, sizeof rest, "%u images (at least %u), %s%s", n, caps.minImageCount,
           present_mode_name(v.present_mode), hdr_text);
  swapchain_line(v.width, v.height, rest);
  v.blue_first = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
  return make_frame_images(hdr);
}

}  // namespace

int video_vk_create_swapchain() {
  const int r = create_swapchain();
  // A swapchain that could not be made: the next one's line is printed
  // whatever it says, so that the log shows it back.
  if (!video_vk.swapchain) video_vk.swapchain_line.said = false;
  return r;
}

// Has to be called regularly: the last size of a resize is printed from here when no further
// swapchain comes.
void video_vk_swapchain_line_tick() {
  VideoVkPresenter::SwapchainLine& l = video_vk.swapchain_line;
  if (!l.holding) return;
  const double now = video_presenter_calls.now();
  if (now - l.at >= 1.0) print_swapchain_line(l.held_width, l.held_height, now);
}

int video_vk_new_surface() {
  VideoVkPresenter& v = video_vk;
  // Cleared before the work, so that a loss met while making the new swapchain sets it again and
  // the next recovery starts over.
  v.surface_lost = false;
  double since = 0;
  const char* previous =
      native_set_activity(ACTIVITY_MAIN, "making the window's surface again", &since);
  video_last_error[0] = 0;
  idle_under_the_queue();
  // Vulkan wants a surface's swapchains destroyed before the surface, and the idle wait above
  // makes destroying them allowed.
  drop_swapchain();
  VkInstance instance = video_vk_shared.instance.load();
  vkDestroySurfaceKHR(instance, v.surface, nullptr);
  v.surface = VK_NULL_HANDLE;
  int result;
  if (!video_presenter_calls.create_surface(video_sdl_window, instance, &v.surface)) {
    v.surface = VK_NULL_HANDLE;
    snprintf(video_last_error, sizeof video_last_error, "the window's surface: %s", SDL_GetError());
    fprintf(stderr, "video: surface: %s\n", SDL_GetError());
    result = -1;
  } else {
    VkBool32 presentable = VK_FALSE;
    // The answer only goes into the log line; it does not stop the swapchain from being made.
    vkGetPhysicalDeviceSurfaceSupportKHR(v.physical, v.family, v.surface, &presentable);
    ++v.new_surfaces;
    if (worth_a_line(v.new_surfaces))
      fprintf(stderr, "video: the window's surface again (presentable %d, %u so far)\n",
              presentable ? 1 : 0, v.new_surfaces);
    v.forced_redraw = true;
    result = video_vk_create_swapchain();
  }
  // Reached on failure too, which is why the result is kept in a variable: an early return would
  // leave the activity text in place.
  native_put_activity(ACTIVITY_MAIN, previous, since);
  return result;
}

// Keeps the surface and hands the present swapchain over as the old one, unlike
// video_vk_new_surface, which drops both first.
int video_vk_remake_swapchain() {
  double since = 0;
  const char* previous = native_set_activity(ACTIVITY_MAIN, "remaking the swapchain", &since);
  video_last_error[0] = 0;
  idle_under_the_queue();
  int result = video_vk_create_swapchain();
  // New images hold no picture yet, so a frame has to be drawn even if the game has nothing new.
  video_vk.forced_redraw = true;
  native_put_activity(ACTIVITY_MAIN, previous, since);
  return result;
}

int video_vk_recover_swapchain() {
  return video_vk.surface_lost ? video_vk_new_surface() : video_vk_remake_swapchain();
}
