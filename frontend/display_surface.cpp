// A Vulkan instance of its own that drives the leased connector through a
// display-plane surface; its swapchain images are only ever copied to.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "frontend/frontend_internal.h"

using Frontend::Log;

// Brings up a Vulkan output on a leased display in two stages that share second_display_state.
// second_display_make_instance runs first and keeps its messages in a string;
// second_display_bring_up prints them if no instance exists, and otherwise builds everything from
// the physical device to the staging image. The surface comes from the seam when one is set, else
// from the display functions loaded through the instance. Bring-up stops at the first failure and
// leaves what it made in the state, where second_display_teardown finds it by its non-null handles
// and destroys it in dependency order.
SecondDisplayState second_display_state;
// Filled by second_display_load_display_functions from the instance. An entry the driver lacks is
// null, so second_display_create_surface tests the ones it calls before using them.
DisplayFunctions second_display_functions;
// Null means the leased display is driven directly. When set, it replaces both the list of
// instance extensions and the creation of the surface, and the display functions are then not
// loaded by bring-up.
PanelSurfaceSeam* second_display_surface_seam = nullptr;
// The two Vulkan calls second_display_make_instance makes, held as pointers so that they can be
// replaced.
InstanceFunctions second_display_instance_functions = {vkEnumerateInstanceExtensionProperties,
                                                       vkCreateInstance};

namespace {

// The display taken by acquire_drm_display and not yet given back; null when there is nothing to
// release. It is kept apart from the surface because the display can be held while no surface
// exists, after a failure between the two.
VkDisplayKHR g_acquired_display = VK_NULL_HANDLE;
// What making the instance at the start had to say, printed by the display
// thread: the session log is not open yet at the start.
std::string g_instance_lines;

// Each extension builds on the ones before it: the surface type, displays as surfaces, release of
// a display, and acquisition through a DRM file descriptor. The instance is not created unless all
// of them are present.
const char* const kInstanceExtensions[] = {
    "VK_KHR_surface", "VK_KHR_display", "VK_EXT_direct_mode_display", "VK_EXT_acquire_drm_display"};

}  // namespace

// Looks up the display extension calls by name, since the loader does not have to export extension
// functions for direct linking. Lookups are not checked here; second_display_create_surface,
// called at the end with the same arguments, rejects a missing one.
VkSurfaceKHR second_display_load_display_functions(VkInstance instance, VkPhysicalDevice device,
                                                   const LeasedOutput& output) {
  auto get = [&](const char* name) { return vkGetInstanceProcAddr(instance, name); };
  second_display_functions.get_drm_display =
      reinterpret_cast<PFN_vkGetDrmDisplayEXT>(get("vkGetDrmDisplayEXT"));
  second_display_functions.acquire_drm_display =
      reinterpret_cast<PFN_vkAcquireDrmDisplayEXT>(get("vkAcquireDrmDisplayEXT"));
  // The one entry second_display_create_surface does not insist on: without it a surface can still
  // be made, and second_display_release_display skips the call.
  second_display_functions.release_display =
      reinterpret_cast<PFN_vkReleaseDisplayEXT>(get("vkReleaseDisplayEXT"));
  second_display_functions.get_mode_properties =
      reinterpret_cast<PFN_vkGetDisplayModePropertiesKHR>(get("vkGetDisplayModePropertiesKHR"));
  second_display_functions.get_display_properties =
      reinterpret_cast<PFN_vkGetPhysicalDeviceDisplayPropertiesKHR>(
          get("vkGetPhysicalDeviceDisplayPropertiesKHR"));
  second_display_functions.get_plane_properties =
      reinterpret_cast<PFN_vkGetPhysicalDeviceDisplayPlanePropertiesKHR>(
          get("vkGetPhysicalDeviceDisplayPlanePropertiesKHR"));
  second_display_functions.get_plane_displays =
      reinterpret_cast<PFN_vkGetDisplayPlaneSupportedDisplaysKHR>(
          get("vkGetDisplayPlaneSupportedDisplaysKHR"));
  second_display_functions.get_plane_capabilities =
      reinterpret_cast<PFN_vkGetDisplayPlaneCapabilitiesKHR>(
          get("vkGetDisplayPlaneCapabilitiesKHR"));
  second_display_functions.create_plane_surface =
      reinterpret_cast<PFN_vkCreateDisplayPlaneSurfaceKHR>(get("vkCreateDisplayPlaneSurfaceKHR"));
  return second_display_create_surface(instance, device, output);
}

// Turns the leased connector into a surface: finds its display, acquires it, then picks a mode, a
// plane and an alpha mode for it. A null result means failure, with the reason logged. A failure
// after the acquisition leaves the display held until second_display_release_display runs.
VkSurfaceKHR second_display_create_surface(VkInstance instance, VkPhysicalDevice device,
                                           const LeasedOutput& output) {
  if (!second_display_functions.get_drm_display || !second_display_functions.acquire_drm_display ||
      !second_display_functions.get_mode_properties ||
      !second_display_functions.get_display_properties ||
      !second_display_functions.get_plane_properties ||
      !second_display_functions.get_plane_displays ||
      !second_display_functions.get_plane_capabilities ||
      !second_display_functions.create_plane_surface) {
    Log("VK_EXT_acquire_drm_display is not supported by this driver");
    return VK_NULL_HANDLE;
  }
  VkDisplayKHR display = VK_NULL_HANDLE;
  if (second_display_functions.get_drm_display(device, output.lease_fd, output.connector_id,
                                               &display) != VK_SUCCESS ||
      !display) {
    Log("vkGetDrmDisplayEXT failed");
    return VK_NULL_HANDLE;
  }
  if (second_display_functions.acquire_drm_display(device, output.lease_fd, display) !=
      VK_SUCCESS) {
    Log("vkAcquireDrmDisplayEXT failed");
    return VK_NULL_HANDLE;
  }
  // Recorded as soon as the acquisition succeeds and before the checks below, so that any later
  // return still leaves teardown a display to release.
  g_acquired_display = display;

  uint32_t n = 0;
  // The usual two calls: the first gets the count, the second fills the array. The second may
  // write fewer entries and lowers n to match, so the resize drops the unwritten tail. The same
  // pattern serves displays and planes below.
  second_display_functions.get_mode_properties(device, display, &n, nullptr);
  std::vector<VkDisplayModePropertiesKHR> modes(n);
  if (n) second_display_functions.get_mode_properties(device, display, &n, modes.data());
  modes.resize(n);
  if (modes.empty()) {
    Log("Leased display has no modes");
    return VK_NULL_HANDLE;
  }
  const VkDisplayModePropertiesKHR* mode = nullptr;
  // The size must match the lease exactly, and the first match wins whatever its refresh rate. For
  // a 1920x1080 lease, a 1280x720 mode is passed over and the first 1920x1080 one is taken. The
  // pointer stays valid because modes is not changed again.
  for (const auto& m : modes) {
    if (m.parameters.visibleRegion.width == output.width &&
        m.parameters.visibleRegion.height == output.height) {
      mode = &m;
      break;
    }
  }
  if (!mode) {
    Log("Leased display has no {}x{} mode", output.width, output.height);
    return VK_NULL_HANDLE;
  }

  n = 0;
  second_display_functions.get_display_properties(device, &n, nullptr);
  std::vector<VkDisplayPropertiesKHR> displays(n);
  if (n) second_display_functions.get_display_properties(device, &n, displays.data());
  displays.resize(n);
  // Stays false if the display is missing from the list as well, so that case ends in the same
  // refusal. The surface below is created with the identity transform, which the display has to
  // support.
  bool identity = false;
  for (const auto& d : displays) {
    if (d.display == display)
      identity = (d.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0;
  }
  if (!identity) {
    Log("Leased display does not support the identity transform");
    return VK_NULL_HANDLE;
  }

  n = 0;
  second_display_functions.get_plane_properties(device, &n, nullptr);
  std::vector<VkDisplayPlanePropertiesKHR> planes(n);
  if (n) second_display_functions.get_plane_properties(device, &n, planes.data());
  planes.resize(n);
  int plane = -1;
  // The loop index is the Vulkan plane index, and the search ends at the first plane that lists
  // the display. A plane showing nothing, or already showing this display, is a candidate. With
  // plane 0 on another display and plane 1 idle and supporting ours, plane becomes 1.
  for (uint32_t i = 0; i < planes.size() && plane < 0; ++i) {
    // A plane already showing another display is not ours to take.
    if (planes[i].currentDisplay && planes[i].currentDisplay != display) continue;
    uint32_t count = 0;
    second_display_functions.get_plane_displays(device, i, &count, nullptr);
    std::vector<VkDisplayKHR> supported(count);
    if (count) second_display_functions.get_plane_displays(device, i, &count, supported.data());
    for (uint32_t k = 0; k < count; ++k)
      if (supported[k] == display) plane = int(i);
  }
  if (plane < 0) {
    Log("No display plane supports the leased display");
    return VK_NULL_HANDLE;
  }

  VkDisplayPlaneCapabilitiesKHR caps{};
  second_display_functions.get_plane_capabilities(device, mode->displayMode, uint32_t(plane),
                                                  &caps);
  // Takes the first supported mode in order of preference, with opaque first because it ignores
  // the image's alpha. Global comes next and looks the same with globalAlpha at 1.0 below; the
  // per-pixel modes, where the image's alpha counts, are the last resort.
  VkDisplayPlaneAlphaFlagBitsKHR alpha;
  if (caps.supportedAlpha & VK_DISPLAY_PLANE_ALPHA_OPAQUE_BIT_KHR)
    alpha = VK_DISPLAY_PLANE_ALPHA_OPAQUE_BIT_KHR;
  else if (caps.supportedAlpha & VK_DISPLAY_PLANE_ALPHA_GLOBAL_BIT_KHR)
    alpha = VK_DISPLAY_PLANE_ALPHA_GLOBAL_BIT_KHR;
  else if (caps.supportedAlpha & VK_DISPLAY_PLANE_ALPHA_PER_PIXEL_BIT_KHR)
    alpha = VK_DISPLAY_PLANE_ALPHA_PER_PIXEL_BIT_KHR;
  else if (caps.supportedAlpha & VK_DISPLAY_PLANE_ALPHA_PER_PIXEL_PREMULTIPLIED_BIT_KHR)
    alpha = VK_DISPLAY_PLANE_ALPHA_PER_PIXEL_PREMULTIPLIED_BIT_KHR;
  else {
    Log("Leased display plane advertises no alpha mode");
    return VK_NULL_HANDLE;
  }

  VkDisplaySurfaceCreateInfoKHR ci{};
  ci.sType = VK_STRUCTURE_TYPE_DISPLAY_SURFACE_CREATE_INFO_KHR;
  ci.displayMode = mode->displayMode;
  ci.planeIndex = uint32_t(plane);
  // Keeps the plane at the stacking position it already has instead of asking for a reorder.
  ci.planeStackIndex = planes[size_t(plane)].currentStackIndex;
  ci.transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  ci.globalAlpha = 1.0f;
  ci.alphaMode = alpha;
  // The whole visible region of the mode, so the surface is as large as the panel's picture.
  ci.imageExtent = mode->parameters.visibleRegion;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkResult r = second_display_functions.create_plane_surface(instance, &ci, nullptr, &surface);
  if (r != VK_SUCCESS) {
    Log("vkCreateDisplayPlaneSurfaceKHR failed: {}", int(r));
    return VK_NULL_HANDLE;
  }
  Log("Created DRM display surface: connector {} mode {}x{} plane {}", output.connector_id,
      mode->parameters.visibleRegion.width, mode->parameters.visibleRegion.height, plane);
  return surface;
}

// Allocates from the first memory type that the resource allows and that has all the requested
// flags. With type_bits 0b0110, type 0 is skipped and type 1 is taken if its flags fit, else type
// 2. A failed allocation ends the search without trying later types, and out is set to null so
// that teardown frees nothing. The physical device and the device must already be in the state.
bool second_display_alloc_memory(VkDeviceSize size, uint32_t type_bits, VkMemoryPropertyFlags flags,
                                 VkDeviceMemory* out) {
  SecondDisplayState& s = second_display_state;
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(s.physical_device, &mp);
  for (uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
    if (!(type_bits & (1u << i)) || (mp.memoryTypes[i].propertyFlags & flags) != flags) continue;
    VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, i};
    if (vkAllocateMemory(s.device, &ai, nullptr, out) != VK_SUCCESS) {
      *out = VK_NULL_HANDLE;
      return false;
    }
    return true;
  }
  fprintf(stderr, "second display: no memory of type %#x\n", unsigned(flags));
  return false;
}

// Gives the acquired display back and forgets it, so a second call does nothing. It also does
// nothing when the surface came from the seam, as no display was acquired here. The instance must
// still exist.
void second_display_release_display(VkPhysicalDevice device) {
  if (g_acquired_display && second_display_functions.release_display)
    second_display_functions.release_display(device, g_acquired_display);
  g_acquired_display = VK_NULL_HANDLE;
}

// Chooses the swapchain's settings from what the surface offers, without calling Vulkan. formats
// must hold at least one entry, since the first is the fallback; bring-up refuses an empty list
// beforehand. modes may be empty.
SwapchainChoice second_display_choose_swapchain(const VkSurfaceCapabilitiesKHR& caps,
                                                const VkSurfaceFormatKHR* formats,
                                                uint32_t format_count,
                                                const VkPresentModeKHR* modes, uint32_t mode_count,
                                                const LeasedOutput& output) {
  SwapchainChoice c{};
  c.format = formats[0];
  for (uint32_t i = 0; i < format_count; ++i)
    if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM) c.format = formats[i];
  c.extent = caps.currentExtent;
  // Vulkan reports a width of 0xFFFFFFFF when the surface takes its size from the swapchain; the
  // lease's size is used then. Any other value is the surface's real size and is kept.
  if (c.extent.width == 0xFFFFFFFFu) c.extent = {output.width, output.height};
  // The minimum: every image more is a picture more of latency.
  c.image_count = caps.minImageCount < 8 ? caps.minImageCount : 8;
  c.composite_alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  // Without opaque, the lowest supported bit is taken. If the mask is 0xC, bits 1 and 2 fail and
  // bit 4 is chosen. The loop ends when the shift pushes the bit out and leaves zero, in which
  // case opaque stays.
  if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)) {
    for (uint32_t bit = 1; bit; bit <<= 1) {
      if (caps.supportedCompositeAlpha & bit) {
        c.composite_alpha = VkCompositeAlphaFlagBitsKHR(bit);
        break;
      }
    }
  }
  // FIFO is the mode Vulkan requires every surface to support, so it needs no check. Mailbox
  // replaces it when listed, because a newer picture then takes the place of a waiting one instead
  // of queueing behind it.
  c.present_mode = VK_PRESENT_MODE_FIFO_KHR;
  for (uint32_t i = 0; i < mode_count && i < 8; ++i)
    if (modes[i] == VK_PRESENT_MODE_MAILBOX_KHR) c.present_mode = VK_PRESENT_MODE_MAILBOX_KHR;
  return c;
}

// Fills the state's image list and sizes the list of present semaphores to match. The call is a
// parameter so another function can stand in for the driver's; bring-up passes the real one. The
// device and swapchain must exist. On failure the count is zero, so teardown's semaphore loop has
// nothing to visit.
bool second_display_take_images(PFN_vkGetSwapchainImagesKHR get_images) {
  SecondDisplayState& s = second_display_state;
  // As many slots as the swapchain has images: it may have more than were
  // asked for, and the index acquired may be any of them.
  uint32_t count = 0;
  VkResult r = get_images(s.device, s.swapchain, &count, nullptr);
  if (r == VK_SUCCESS) {
    s.images.assign(count, VK_NULL_HANDLE);
    r = get_images(s.device, s.swapchain, &count, s.images.data());
    if (r == VK_INCOMPLETE) r = VK_SUCCESS;  // the slots hold what was listed
  }
  if (r != VK_SUCCESS) {
    s.images.clear();
    s.image_count = 0;
    fprintf(stderr, "second display: vkGetSwapchainImagesKHR: %d\n", int(r));
    return false;
  }
  // The second call may have returned fewer images than the first one counted, so the list is cut
  // to the number actually written.
  s.images.resize(count);
  s.image_count = count;
  // Null until bring-up creates each one, so that teardown can skip those not reached if creation
  // stops halfway.
  s.present_semaphores.assign(count, VK_NULL_HANDLE);
  return true;
}

// Creates the instance, or returns at once if there is one. Failure is not returned: it shows as a
// null s.instance, with the reason collected in g_instance_lines for second_display_bring_up to
// print.
void second_display_make_instance() {
  SecondDisplayState& s = second_display_state;
  if (s.instance) return;
  g_instance_lines.clear();
  const PanelSurfaceSeam* seam = second_display_surface_seam;
  const InstanceFunctions& f = second_display_instance_functions;

  // The panel's instance alone goes without the desktop's implicit layers
  // (overlays, capture); the window's, made later, keeps them, the GPU choice
  // of hybrid laptops among them. The loader reads this from the environment
  // only, so it is set around this instance and put back as it was found.
  static const char kVariable[] = "VK_LOADER_LAYERS_DISABLE";
  const char* found = getenv(kVariable);
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the same variable.
  const std::optional<std::string> saved = found ? std::optional<std::string>(found) : std::nullopt;
  setenv(kVariable, "~implicit~", 1);

  // 1. Instance extensions, every missing one named.
  std::vector<const char*> wanted(std::begin(kInstanceExtensions), std::end(kInstanceExtensions));
  if (seam) wanted = seam->instance_extensions;
  uint32_t n = 0;
  f.enumerate_extensions(nullptr, &n, nullptr);
  std::vector<VkExtensionProperties> have(n);
  if (n) f.enumerate_extensions(nullptr, &n, have.data());
  have.resize(n);
  // The search goes on after a missing extension so that one run reports them all. Creation is
  // then skipped, as vkCreateInstance would fail on an unknown extension name anyway.
  bool all = true;
  for (const char* name : wanted) {
    bool got = false;
    for (const auto& e : have) got = got || !strcmp(e.extensionName, name);
    if (!got) {
      g_instance_lines += std::string("second display: the driver has no ") + name + "\n";
      all = false;
    }
  }

  // 2. Instance.
  if (all) {
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "Quillmere second display";
    app.apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = uint32_t(wanted.size());
    ici.ppEnabledExtensionNames = wanted.data();
    const VkResult r = f.create_instance(&ici, nullptr, &s.instance);
    if (r != VK_SUCCESS) {
      // Vulkan does not promise the output's value after a failure, and the rest of the code reads
      // null as no instance.
      s.instance = VK_NULL_HANDLE;
      g_instance_lines += "second display: vkCreateInstance: " + std::to_string(int(r)) + "\n";
    }
  }

  // Reached on success and failure alike, as nothing returns after the variable is set. A variable
  // that did not exist is removed, not set to an empty string, so the environment ends up as it
  // was.
  if (saved)
    setenv(kVariable, saved->c_str(), 1);
  else
    unsetenv(kVariable);
}

// Builds the output in numbered steps, each relying on handles from the earlier ones. False means
// a step failed; the objects made so far stay in the state for second_display_teardown. The
// instance must come from second_display_make_instance.
bool second_display_bring_up(const LeasedOutput& output) {
  SecondDisplayState& s = second_display_state;
  PanelSurfaceSeam* seam = second_display_surface_seam;

  // 1-2. The instance made at the start.
  if (!s.instance) {
    // The collected lines are printed once and then cleared, so a further attempt without an
    // instance prints the general message.
    fputs(g_instance_lines.empty() ? "second display: no instance was made at the start\n"
                                   : g_instance_lines.c_str(),
          stderr);
    g_instance_lines.clear();
    return false;
  }

  // 3. The first physical device listed.
  uint32_t count = 1;
  // Room for one device makes Vulkan return VK_INCOMPLETE when there are more, which is fine here.
  // The count check catches a success that listed none.
  VkResult r = vkEnumeratePhysicalDevices(s.instance, &count, &s.physical_device);
  if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || count != 1) {
    s.physical_device = VK_NULL_HANDLE;
    fprintf(stderr, "second display: vkEnumeratePhysicalDevices: %d\n", int(r));
    return false;
  }

  // 4. Surface.
  s.surface = seam ? seam->create(s.instance, s.physical_device, output)
                   : second_display_load_display_functions(s.instance, s.physical_device, output);
  // The surface has to exist before the queue family is chosen, because presentation support is
  // asked for per family and surface.
  if (!s.surface) return false;

  // 5. A queue family that presents on the panel and can copy.
  uint32_t families = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(s.physical_device, &families, nullptr);
  std::vector<VkQueueFamilyProperties> fp(families);
  vkGetPhysicalDeviceQueueFamilyProperties(s.physical_device, &families, fp.data());
  int family = -1;
  // Takes the first family that passes both tests. The single queue made from it does the copying
  // and the presenting, so swapchain images never change owner between families, as exclusive
  // sharing would otherwise require.
  for (uint32_t i = 0; i < families && family < 0; ++i) {
    VkBool32 ok = VK_FALSE;
    vkGetPhysicalDeviceSurfaceSupportKHR(s.physical_device, i, s.surface, &ok);
    if (ok &&
        (fp[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT)))
      family = int(i);
  }
  if (family < 0) {
    fprintf(stderr, "second display: no queue family presents on the panel\n");
    return false;
  }

  // 6. Device.
  const float priority = 0.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = uint32_t(family);
  qci.queueCount = 1;
  // 0.0 is the lowest priority a queue can have. The pointer refers to a local that only has to
  // live until vkCreateDevice returns.
  qci.pQueuePriorities = &priority;
  const char* swapchain_ext = "VK_KHR_swapchain";
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = 1;
  dci.ppEnabledExtensionNames = &swapchain_ext;
  r = vkCreateDevice(s.physical_device, &dci, nullptr, &s.device);
  if (r != VK_SUCCESS) {
    s.device = VK_NULL_HANDLE;
    fprintf(stderr, "second display: vkCreateDevice: %d\n", int(r));
    return false;
  }
  vkGetDeviceQueue(s.device, uint32_t(family), 0, &s.queue);

  // 7. One command buffer, reset before each picture.
  VkCommandPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets the one command buffer be reset by itself; without this flag only the pool as a whole
  // could be reset. Teardown destroys the pool, which frees the buffer with it.
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = uint32_t(family);
  if (vkCreateCommandPool(s.device, &pci, nullptr, &s.command_pool) != VK_SUCCESS) {
    s.command_pool = VK_NULL_HANDLE;
    return false;
  }
  VkCommandBufferAllocateInfo cai{};
  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = s.command_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(s.device, &cai, &s.command_buffer) != VK_SUCCESS) return false;

  // 8. Capabilities: the images must take copies.
  VkSurfaceCapabilitiesKHR caps;
  r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(s.physical_device, s.surface, &caps);
  if (r != VK_SUCCESS) {
    fprintf(stderr, "second display: surface capabilities: %d\n", int(r));
    return false;
  }
  // Pictures reach the panel by transfer commands alone, so a surface whose images refuse that
  // usage can't be used. The swapchain below asks for no other usage.
  if (!(caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) {
    fprintf(stderr, "second display: the panel's images can't be copied to\n");
    return false;
  }

  // 9. Format: B8G8R8A8_UNORM when offered, else the first.
  uint32_t nf = 32;
  VkSurfaceFormatKHR formats[32];
  // VK_INCOMPLETE means more than 32 formats exist; the first 32 are enough to choose from. Zero
  // formats is refused because second_display_choose_swapchain reads the first entry.
  r = vkGetPhysicalDeviceSurfaceFormatsKHR(s.physical_device, s.surface, &nf, formats);
  if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || nf == 0) {
    fprintf(stderr, "second display: surface formats: %d\n", int(r));
    return false;
  }
  uint32_t nm = 8;
  VkPresentModeKHR modes[8];
  VkResult mr = vkGetPhysicalDeviceSurfacePresentModesKHR(s.physical_device, s.surface, &nm, modes);
  // A failed query is not fatal: with no modes listed, the choice falls back to FIFO.
  if (mr != VK_SUCCESS && mr != VK_INCOMPLETE) nm = 0;
  const SwapchainChoice choice =
      second_display_choose_swapchain(caps, formats, nf, modes, nm, output);
  const VkSurfaceFormatKHR format = choice.format;
  const VkExtent2D extent = choice.extent;
  const VkPresentModeKHR present_mode = choice.present_mode;

  // 11. Swapchain.
  VkSwapchainCreateInfoKHR sci{};
  sci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  sci.surface = s.surface;
  sci.minImageCount = choice.image_count;
  sci.imageFormat = format.format;
  sci.imageColorSpace = format.colorSpace;
  sci.imageExtent = extent;
  sci.imageArrayLayers = 1;
  sci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  sci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The panel is not asked to turn anything. Rotation is handled through the staging size and
  // destination rectangle set in step 16.
  sci.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  sci.compositeAlpha = choice.composite_alpha;
  sci.presentMode = present_mode;
  sci.clipped = VK_TRUE;
  r = vkCreateSwapchainKHR(s.device, &sci, nullptr, &s.swapchain);
  if (r != VK_SUCCESS) {
    s.swapchain = VK_NULL_HANDLE;
    fprintf(stderr, "second display: vkCreateSwapchainKHR: %d\n", int(r));
    return false;
  }
  s.swapchain_format = int32_t(format.format);

  // 12. Images.
  if (!second_display_take_images(vkGetSwapchainImagesKHR)) return false;

  // 13. Synchronisation; the fence starts signalled so the first step goes ahead.
  VkSemaphoreCreateInfo semi{};
  semi.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  // One semaphore is enough for acquiring, but the present semaphores are one per image: the
  // presentation engine may still be waiting on one until its image is acquired again, so they are
  // indexed by image and not shared.
  if (vkCreateSemaphore(s.device, &semi, nullptr, &s.acquire_semaphore) != VK_SUCCESS) {
    s.acquire_semaphore = VK_NULL_HANDLE;
    return false;
  }
  for (uint32_t i = 0; i < s.image_count; ++i) {
    if (vkCreateSemaphore(s.device, &semi, nullptr, &s.present_semaphores[i]) != VK_SUCCESS) {
      s.present_semaphores[i] = VK_NULL_HANDLE;
      return false;
    }
  }
  VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, VK_FENCE_CREATE_SIGNALED_BIT};
  if (vkCreateFence(s.device, &fci, nullptr, &s.fence) != VK_SUCCESS) {
    s.fence = VK_NULL_HANDLE;
    return false;
  }

  // 14.
  fprintf(stderr,
          "second display: swapchain %ux%u, %u images (%u to %u), format %d, present mode %d\n",
          extent.width, extent.height, s.image_count, caps.minImageCount, caps.maxImageCount,
          int(format.format), int(present_mode));

  // 15. The scaling is one linear blit.
  VkFormatProperties src_fp, dst_fp;
  // Checks both ends of the blit from the RGBA staging image to the swapchain image. The source
  // needs both bits, blit source and linear filtering, so having just one fails the comparison.
  // Optimal tiling is the set that matters, as the staging image is created with it.
  vkGetPhysicalDeviceFormatProperties(s.physical_device, VK_FORMAT_R8G8B8A8_UNORM, &src_fp);
  vkGetPhysicalDeviceFormatProperties(s.physical_device, format.format, &dst_fp);
  const VkFormatFeatureFlags src_need =
      VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  if ((src_fp.optimalTilingFeatures & src_need) != src_need ||
      !(dst_fp.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT)) {
    fprintf(stderr,
            "second display: the GPU can't scale the picture onto the panel (blit features %#x, "
            "%#x)\n",
            unsigned(src_fp.optimalTilingFeatures), unsigned(dst_fp.optimalTilingFeatures));
    return false;
  }

  // 16. Where the picture goes, and its turned size.
  const int32_t rotation = output.rotation;
  const bool sideways = rotation == 90 || rotation == 270;
  // A quarter turn swaps the sides: at 90 or 270 the picture is 240x320, at 0 or 180 it is
  // 320x240. The pixel count is equal, so the fixed 320 * 240 * 4 = 307200 byte buffer holds
  // either.
  s.staging_width = sideways ? 240 : 320;
  s.staging_height = sideways ? 320 : 240;
  s.destination_rect = second_display_destination_rect(extent.width, extent.height, rotation);
  // Published outside the state as well, together with the panel's size; teardown sets the size
  // back to zero.
  second_display_rotation = rotation;
  second_display_extent_width = extent.width;
  second_display_extent_height = extent.height;

  // 17. Staging buffer, mapped for the display's whole life, starting black.
  VkBufferCreateInfo bci{};
  bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bci.size = 320 * 240 * 4;
  bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(s.device, &bci, nullptr, &s.staging_buffer) != VK_SUCCESS) {
    s.staging_buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(s.device, s.staging_buffer, &req);
  // Host-visible memory can be mapped, and coherent memory makes writes through the mapping reach
  // the GPU without explicit flushes. The mapping is never undone by hand, since freeing the
  // memory in teardown unmaps it.
  if (!second_display_alloc_memory(
          req.size, req.memoryTypeBits,
          VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
          &s.staging_buffer_memory))
    return false;
  if (vkBindBufferMemory(s.device, s.staging_buffer, s.staging_buffer_memory, 0) != VK_SUCCESS)
    return false;
  void* mapped = nullptr;
  if (vkMapMemory(s.device, s.staging_buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
    return false;
  s.staging_mapping = static_cast<uint8_t*>(mapped);
  memset(s.staging_mapping, 0, 320 * 240 * 4);

  // 18. Staging image.
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {s.staging_width, s.staging_height, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The image is written from the staging buffer and then read as the source of the blit, hence
  // both transfer usages.
  ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The contents are undefined at first, so the image has to be moved to a transfer layout before
  // the first copy into it.
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (vkCreateImage(s.device, &ii, nullptr, &s.staging_image) != VK_SUCCESS) {
    s.staging_image = VK_NULL_HANDLE;
    return false;
  }
  vkGetImageMemoryRequirements(s.device, s.staging_image, &req);
  if (!second_display_alloc_memory(req.size, req.memoryTypeBits,
                                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &s.staging_image_memory))
    return false;
  // The last step's result is the result of the whole bring-up.
  return vkBindImageMemory(s.device, s.staging_image, s.staging_image_memory, 0) == VK_SUCCESS;
}

// Works on a complete bring-up and on one that stopped partway, because each handle is tested
// before it is destroyed. Children go before parents: everything made from the device first, then
// the device, the surface, the acquired display and finally the instance.
void second_display_teardown() {
  SecondDisplayState& s = second_display_state;
  if (s.device) {
    // Queued work may still use the buffer, image and semaphores, and Vulkan forbids destroying
    // objects in use, so the device has to finish first.
    vkDeviceWaitIdle(s.device);
    if (s.staging_buffer) vkDestroyBuffer(s.device, s.staging_buffer, nullptr);
    if (s.staging_buffer_memory) vkFreeMemory(s.device, s.staging_buffer_memory, nullptr);
    if (s.staging_image) vkDestroyImage(s.device, s.staging_image, nullptr);
    if (s.staging_image_memory) vkFreeMemory(s.device, s.staging_image_memory, nullptr);
    if (s.fence) vkDestroyFence(s.device, s.fence, nullptr);
    for (uint32_t i = 0; i < s.image_count; ++i)
      if (s.present_semaphores[i]) vkDestroySemaphore(s.device, s.present_semaphores[i], nullptr);
    if (s.acquire_semaphore) vkDestroySemaphore(s.device, s.acquire_semaphore, nullptr);
    if (s.command_pool) vkDestroyCommandPool(s.device, s.command_pool, nullptr);
    if (s.swapchain) vkDestroySwapchainKHR(s.device, s.swapchain, nullptr);
    vkDestroyDevice(s.device, nullptr);
  }
  if (s.instance) {
    // The surface goes after its swapchain, destroyed above, and before the display it shows on is
    // released. Both need the instance, which is therefore destroyed last.
    if (s.surface) vkDestroySurfaceKHR(s.instance, s.surface, nullptr);
    if (s.physical_device) second_display_release_display(s.physical_device);
    vkDestroyInstance(s.instance, nullptr);
  }
  second_display_extent_width = 0;
  second_display_extent_height = 0;
}
