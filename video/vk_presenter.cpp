// The Vulkan presenter's bring-up and teardown: the one instance, surface and
// device of the process, the mode the GPU work runs in, and the presenter's
// fixed objects. The renderer borrows the device and queue from here.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hle/hle.h"
#include "overlay/overlay.h"
#include "runtime/runtime.h"
#include "video/video_internal.h"

// Brings up Vulkan behind an SDL window and tears it down again. video_vk_init runs in a fixed
// order: window, instance, surface, device choice, mode choice, device, drawing objects,
// swapchain, frame objects, overlay. Most results go into video_vk, while the handles and flags
// that are read through atomics go into video_vk_shared. The mode decided on the way (1.3 dynamic
// rendering, 1.1 render passes or CPU scaling) steers how pipelines are built and how images are
// released. The helpers log a failed call, keep its text in video_last_error and return a failure
// that ends the step.
VideoVkShared video_vk_shared;
// Plain fields with no locking of their own. video_vk_device_handles reads some of them only after
// it has seen the atomic gpu_usable set, so they must be filled in before that flag is stored.
VideoVkPresenter video_vk;
// 1 while pipelines are built against render passes, 0 with dynamic rendering or without a GPU
// mode. video_vk_init stores it before the first pipeline is made, because
// video_vk_create_pipeline, start_overlay and video_image_destroy branch on it.
std::atomic<int> pica_vk_vk11_mode{0};

namespace {

int sdl_create_surface(SDL_Window* window, VkInstance instance, VkSurfaceKHR* surface) {
  return SDL_Vulkan_CreateSurface(window, instance, surface) ? 1 : 0;
}

}  // namespace

// The table is filled by position, so its order must follow the fields of VideoPresenterCalls.
// get_features2 is one of the null entries: video_vk_init then looks the function up through the
// instance, which does not exist yet when this table is built.
VideoPresenterCalls video_presenter_default_calls() {
  return {vkCreateInstance,
          nullptr,
          vkGetPhysicalDeviceSurfaceCapabilitiesKHR,
          vkGetPhysicalDeviceSurfaceFormatsKHR,
          vkGetPhysicalDeviceSurfacePresentModesKHR,
          vkCreateSwapchainKHR,
          vkGetSwapchainImagesKHR,
          nullptr,
          vkDeviceWaitIdle,
          sdl_create_surface,
          video_now_seconds};
}
// Calls made through this table can be replaced one by one; video_vk_reset_for_tests puts the
// defaults back. Only part of the bring-up goes through it, for instance vkCreateDevice is called
// directly.
VideoPresenterCalls video_presenter_calls = video_presenter_default_calls();

namespace {

// Caps for the fixed arrays in choose_device. With more devices than this the enumeration returns
// VK_INCOMPLETE, which is positive and so not treated as a failure: the first eight are
// considered.
constexpr uint32_t MAX_DEVICES = 8;
constexpr uint32_t MAX_FAMILIES = 16;
// The array in video_vk_init has one slot more than this, so the colour space extension still fits
// when SDL fills all sixteen.
constexpr unsigned MAX_SDL_EXTENSIONS = 16;
constexpr int WAIT_FAILURE_LINES = 5;
constexpr uint32_t WAIT_RETRIES_AT_ONCE = 1000;

// Asked for at instance level, unlike the load/store names below, which are looked for among the
// device's extensions.
const char* const kColorspaceExtension = "VK_EXT_swapchain_colorspace";
const char* const kLoadStoreNoneKhr = "VK_KHR_load_store_op_none";
const char* const kLoadStoreNoneExt = "VK_EXT_load_store_op_none";

// Switches of the bring-up, read once.
struct PresenterSwitches {
  bool read = false;
  int no_vulkan = 0;  // ZUM_NO_VULKAN: 1 no Vulkan at all, 13 no GPU mode
  bool vk11 = false;  // ZUM_VK11=1
  // Part of a device name or an index, as video_vk_device_score reads it. Longer text is cut to
  // 127 characters; empty means no wish.
  char device[128] = "";
  bool no_robust = false;
  bool no_push = false;
} g_sw;

// ZUM_NO_VULKAN takes exactly "1" or "13" and ignores other text. ZUM_VK11 must parse to the
// number 1. The two ZUM_VK_NO_ switches count as set by their mere presence, so even a value of
// "0" turns them on.
void read_presenter_switches() {
  if (g_sw.read) return;
  g_sw.read = true;
  if (const char* s = getenv("ZUM_NO_VULKAN")) {
    if (!strcmp(s, "1")) g_sw.no_vulkan = 1;
    if (!strcmp(s, "13")) g_sw.no_vulkan = 13;
  }
  if (const char* s = getenv("ZUM_VK11")) g_sw.vk11 = atoi(s) == 1;
  if (const char* s = getenv("ZUM_VK_DEVICE")) snprintf(g_sw.device, sizeof g_sw.device, "%s", s);
  g_sw.no_robust = getenv("ZUM_VK_NO_ROBUST") != nullptr;
  g_sw.no_push = getenv("ZUM_VK_NO_PUSH") != nullptr;
}

const char* device_type_name(int32_t type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return "integrated";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return "discrete";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return "software";
    default:
      return "other";
  }
}

// Accepts digits only, so a sign, a space or an empty string gives false and leaves *out alone. A
// number too big for the type comes back from strtoul as its largest value, which the caller's
// test against the device count then rejects as an index.
bool whole_number(const char* s, unsigned long* out) {
  if (!*s) return false;
  for (const char* p = s; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  }
  *out = strtoul(s, nullptr, 10);
  return true;
}

// Tries the part at each position of the text. strncasecmp stops at the terminating zero, so a
// part longer than what is left simply fails to match. An empty part is found in any text,
// including an empty one, through the last line.
bool contains_without_case(const char* text, const char* part) {
  size_t n = strlen(part);
  for (const char* t = text; *t; ++t) {
    if (strncasecmp(t, part, n) == 0) return true;
  }
  return n == 0;
}

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  for (const VkExtensionProperties& e : list) {
    if (!strcmp(e.extensionName, name)) return true;
  }
  return false;
}

// Returns the first type that the resource allows and that has at least the wanted flags, or -1.
// Bit i of allowed stands for type i: allowed 0b0110 skips type 0 and tests types 1 and 2. Needs
// video_vk.physical, so it works only after choose_device.
int memory_type(uint32_t allowed, VkMemoryPropertyFlags want) {
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(video_vk.physical, &mp);
  for (uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return int(i);
  }
  return -1;
}

// Null before vkCreateDevice has succeeded and after teardown. The relaxed load gives the handle
// alone and orders nothing else, so other threads need a stronger load, as in
// video_vk_device_handles.
VkDevice device() { return video_vk_shared.device.load(std::memory_order_relaxed); }

// --- The presenter's fixed objects -------------------------------------------

VkFormat view_format_of(VkFormat sdr) {
  if (sdr == VK_FORMAT_B8G8R8A8_SRGB) return VK_FORMAT_B8G8R8A8_UNORM;
  if (sdr == VK_FORMAT_R8G8B8A8_SRGB) return VK_FORMAT_R8G8B8A8_UNORM;
  return sdr;
}

// Makes bindings 0 to samplers - 1, one combined image sampler each, for the fragment stage. The
// local array holds two, so samplers must not be above 2.
bool make_set_layout(uint32_t samplers, VkDescriptorSetLayout* out, const char* call) {
  VkDescriptorSetLayoutBinding b[2] = {};
  for (uint32_t i = 0; i < samplers; ++i) {
    b[i].binding = i;
    b[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b[i].descriptorCount = 1;
    b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  VkDescriptorSetLayoutCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  // A layout with this flag can only be used by pushing descriptors, and one without it needs
  // allocated sets. The answer must therefore be settled first: video_vk_init calls
  // video_vk_init_push_descriptors before any layout is made.
  if (video_vk_has_push_descriptors())
    ci.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
  ci.bindingCount = samplers;
  ci.pBindings = b;
  VkResult r = vkCreateDescriptorSetLayout(device(), &ci, nullptr, out);
  if (r != VK_SUCCESS) return video_vk_failed(call, r), false;
  return true;
}

// Uses one push constant range from offset 0, visible to both stages. Code that pushes constants
// with this layout must name both stage flags, since Vulkan wants the flags of each overlapping
// range.
bool make_pipeline_layout(VkDescriptorSetLayout set_layout, uint32_t push_bytes,
                          VkPipelineLayout* out, const char* call) {
  VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                            push_bytes};
  VkPipelineLayoutCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  ci.setLayoutCount = 1;
  ci.pSetLayouts = &set_layout;
  ci.pushConstantRangeCount = 1;
  ci.pPushConstantRanges = &range;
  VkResult r = vkCreatePipelineLayout(device(), &ci, nullptr, out);
  if (r != VK_SUCCESS) return video_vk_failed(call, r), false;
  // Ties the new pipeline layout to its set layout, so this has to follow a successful creation. A
  // layout made without this helper would not be registered.
  video_vk_register_push_layout(*out, set_layout);
  return true;
}

// Row i of the table becomes v.pipelines[i], so the row order is the pipeline numbering that users
// index with, and a new row has to go where its number says. Stops at the first pipeline that
// cannot be made. The two pipeline layouts and v.view_format must exist already.
bool make_pipelines() {
  VideoVkPresenter& v = video_vk;
  struct Row {
    int program;
    bool intermediate;  // R8G8B8A8_UNORM instead of the view format
    int blend;
    VkPipelineLayout layout;
  } rows[VIDEO_PIPE_COUNT] = {
      {VIDEO_PROGRAM_PRESENT, false, VIDEO_BLEND_OVER, v.picture_layout},
      {VIDEO_PROGRAM_FSR_EASU, true, VIDEO_BLEND_OVER, v.picture_layout},
      {VIDEO_PROGRAM_FSR_RCAS, false, VIDEO_BLEND_OVER, v.picture_layout},
      {VIDEO_PROGRAM_PRESENT, true, VIDEO_BLEND_OVER, v.picture_layout},
      {VIDEO_PROGRAM_QM, false, VIDEO_BLEND_OVER, v.quad_layout},
      {VIDEO_PROGRAM_QM, false, VIDEO_BLEND_OVER_KEEP_ALPHA, v.quad_layout},
      {VIDEO_PROGRAM_PRESENT, false, VIDEO_BLEND_OVER_KEEP_ALPHA, v.picture_layout},
  };
  for (int i = 0; i < VIDEO_PIPE_COUNT; ++i) {
    const VideoShaderProgram& p = video_shader_program(rows[i].program);
    v.pipelines[i] = video_vk_create_pipeline(
        p.vertex.spirv, p.vertex.spirv_bytes, p.fragment.spirv, p.fragment.spirv_bytes,
        rows[i].intermediate ? VK_FORMAT_R8G8B8A8_UNORM : v.view_format, rows[i].layout,
        rows[i].blend);
    if (!v.pipelines[i]) return false;
  }
  return true;
}

// Everything the GPU presenter draws with; false leaves it down (the CPU
// scales the screens instead).
bool make_presenter_objects() {
  VideoVkPresenter& v = video_vk;
  // A copy source too: the one-screen layout keeps frozen copies of the bottom picture.
  const VkImageUsageFlags picture = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (video_vk_create_image(&v.cpu_top, 400, 240, VK_FORMAT_R8G8B8A8_UNORM, picture) != 0 ||
      video_vk_create_image(&v.cpu_bottom, 320, 240, VK_FORMAT_R8G8B8A8_UNORM, picture) != 0)
    return false;
  // One text for each step of video_vk_create_host_buffer, in the order create, allocate, bind,
  // map. The helper picks the text by step number for the error message.
  static const char* const upload_calls[4] = {
      "vkCreateBuffer(dev, &bi, NULL, &up_buf)", "vkAllocateMemory(dev, &mai, NULL, &up_mem)",
      "vkBindBufferMemory(dev, up_buf, up_mem, 0)",
      "vkMapMemory(dev, up_mem, 0, bi.size, 0, (void **)&up_ptr)"};
  if (video_vk_create_host_buffer(&v.upload, VIDEO_UPLOAD_SIZE, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                  upload_calls) != 0)
    return false;
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si.magFilter = VK_FILTER_LINEAR;
  si.minFilter = VK_FILTER_LINEAR;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.maxLod = 0;
  VkResult r = vkCreateSampler(device(), &si, nullptr, &v.sampler);
  if (r != VK_SUCCESS)
    return video_vk_failed("vkCreateSampler(dev, &si, NULL, &smp_linear)", r), false;
  // The picture and quad layouts share one set layout and differ only in the size of their push
  // constants. The composite layout has a second sampler and so needs a set layout of its own. The
  // || chain keeps this order: a pipeline layout is tried only once its set layout exists.
  if (!make_set_layout(1, &v.picture_set_layout,
                       "vkCreateDescriptorSetLayout(dev, &dci, NULL, &dsl)") ||
      !make_pipeline_layout(v.picture_set_layout, sizeof(VideoPresentBlock), &v.picture_layout,
                            "vkCreatePipelineLayout(dev, &pli, NULL, &play)") ||
      !make_pipeline_layout(v.picture_set_layout, sizeof(VideoQmBlock), &v.quad_layout,
                            "vkCreatePipelineLayout(dev, &ml, NULL, &play_qm)") ||
      !make_set_layout(2, &v.composite_set_layout,
                       "vkCreateDescriptorSetLayout(dev, &hci, NULL, &dsl_hdr)") ||
      !make_pipeline_layout(v.composite_set_layout, sizeof(VideoPresentBlock), &v.composite_layout,
                            "vkCreatePipelineLayout(dev, &hl, NULL, &play_hdr)"))
    return false;
  return make_pipelines();
}

// Makes one command buffer, one acquire semaphore and one fence, but a semaphore for each entry of
// v.rendered. With a single fence and command buffer, a frame has to be finished before the next
// one is recorded.
bool make_frame_objects() {
  VideoVkPresenter& v = video_vk;
  VkDevice dev = device();
  VkCommandPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets the single command buffer be reset and recorded again on its own; without the flag only
  // the whole pool could be reset.
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = v.family;
  VkResult r = vkCreateCommandPool(dev, &pci, nullptr, &v.command_pool);
  if (r != VK_SUCCESS)
    return video_vk_failed("vkCreateCommandPool(dev, &pci, NULL, &pool)", r), false;
  VkCommandBufferAllocateInfo cai{};
  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = v.command_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  r = vkAllocateCommandBuffers(dev, &cai, &v.command_buffer);
  if (r != VK_SUCCESS)
    return video_vk_failed("vkAllocateCommandBuffers(dev, &cai, &cmdbuf)", r), false;
  VkSemaphoreCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  r = vkCreateSemaphore(dev, &si, nullptr, &v.acquired);
  if (r != VK_SUCCESS)
    return video_vk_failed("vkCreateSemaphore(dev, &si, NULL, &sem_acquire)", r), false;
  for (VkSemaphore& s : v.rendered) {
    r = vkCreateSemaphore(dev, &si, nullptr, &s);
    if (r != VK_SUCCESS)
      return video_vk_failed("vkCreateSemaphore(dev, &si, NULL, &sem_done[i])", r), false;
  }
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Starts signalled, so a wait on the fence before anything was submitted returns at once instead
  // of blocking forever.
  fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  r = vkCreateFence(dev, &fi, nullptr, &v.fence);
  if (r != VK_SUCCESS) return video_vk_failed("vkCreateFence(dev, &fi, NULL, &fence)", r), false;
  return true;
}

// The menu's renderer starts on the shared queue; the GX thread may already submit.
void start_overlay(VkInstance instance) {
  VideoVkPresenter& v = video_vk;
  video_vk_lock_queue();
  VkRenderPass pass = VK_NULL_HANDLE;
  // Only the 1.1 mode has render passes; with dynamic rendering the overlay is given a null pass.
  if (pica_vk_vk11_mode.load())
    pass = video_vk_render_pass(v.view_format, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_FORMAT_UNDEFINED, 0, 0, 0);
  OverlayInitVulkan(instance, v.physical, device(), v.family, v.queue, v.view_format, v.image_count,
                    pass);
  video_vk_unlock_queue();
}

// What is kept of a candidate until the choice is made: its properties, and the queue family that
// can both draw and present.
struct DeviceFacts {
  VkPhysicalDeviceProperties props{};
  uint32_t family = 0;
};

// Steps of video_vk_init that pick the device; -1 when none can show the window.
int choose_device(VkInstance instance, DeviceFacts* out) {
  VideoVkPresenter& v = video_vk;
  VkPhysicalDevice pds[MAX_DEVICES];
  uint32_t np = MAX_DEVICES;
  VkResult r = vkEnumeratePhysicalDevices(instance, &np, pds);
  // Only negative results are errors here. VK_INCOMPLETE is positive and still leaves np valid
  // entries in pds.
  if (r < 0) return video_vk_failed("vkEnumeratePhysicalDevices(inst, &np, pds)", r);
  DeviceFacts facts[MAX_DEVICES];
  const char* names[MAX_DEVICES];
  int32_t types[MAX_DEVICES];
  int presents[MAX_DEVICES];
  for (uint32_t i = 0; i < np; ++i) {
    vkGetPhysicalDeviceProperties(pds[i], &facts[i].props);
    names[i] = facts[i].props.deviceName;
    types[i] = facts[i].props.deviceType;
    presents[i] = 0;
    VkQueueFamilyProperties q[MAX_FAMILIES];
    uint32_t nq = MAX_FAMILIES;
    vkGetPhysicalDeviceQueueFamilyProperties(pds[i], &nq, q);
    // Takes the first family with graphics that can also present to this surface, so one queue
    // serves both jobs and no image has to change owner between families. A device that has the
    // two abilities only in separate families counts as unable to present.
    for (uint32_t f = 0; f < nq && !presents[i]; ++f) {
      VkBool32 ok = VK_FALSE;
      if ((q[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
          vkGetPhysicalDeviceSurfaceSupportKHR(pds[i], f, v.surface, &ok) == VK_SUCCESS && ok) {
        presents[i] = 1;
        facts[i].family = f;
      }
    }
    if (np > 1) {
      fprintf(stderr, "video: Vulkan device %u of %u: %s (%s)%s\n", i, np, names[i],
              device_type_name(types[i]), presents[i] ? "" : ", cannot show the window");
    }
  }
  int chosen = video_vk_choose_device(np, names, types, presents, g_sw.device);
  if (chosen < 0) {
    fprintf(stderr, "video: no Vulkan device can present to the window\n");
    snprintf(video_last_error, sizeof video_last_error,
             "no Vulkan device can show the window (%u found)", np);
    return -1;
  }
  v.physical = pds[chosen];
  v.family = facts[chosen].family;
  *out = facts[chosen];
  return 0;
}

// The chosen device's line, its driver facts.
void describe_device(VkInstance instance, const VkPhysicalDeviceProperties& props) {
  VideoVkPresenter& v = video_vk;
  v.vendor_id = props.vendorID;
  v.driver_version = props.driverVersion;
  v.device_version = props.apiVersion;
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(v.physical, &mp);
  // Sums the device-local heaps: an 8 GB heap and a 256 MB one give 8.25, printed as 8.2 or 8.3 GB
  // with one decimal.
  VkDeviceSize local = 0;
  for (uint32_t i = 0; i < mp.memoryHeapCount; ++i) {
    if (mp.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) local += mp.memoryHeaps[i].size;
  }
  char driver[32], bar[64] = "";
  video_vk_driver_text(props.vendorID, props.driverVersion, driver, sizeof driver);
  if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
    video_vk_bar_text(mp, bar, sizeof bar);
  fprintf(stderr, "video: Vulkan device %s (%s, %.1f GB of graphics memory, driver %s%s)\n",
          props.deviceName, device_type_name(props.deviceType), double(local) / double(1ull << 30),
          driver, bar);
  uint32_t id = 0;
  // The driver properties structure is core from Vulkan 1.2 on, and the query function needs an
  // instance of at least 1.1. If either is too old the id stays 0 and the vendor fallbacks below
  // may fill it.
  if (props.apiVersion >= VK_API_VERSION_1_2 && v.instance_version >= VK_API_VERSION_1_1) {
    auto get = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
        vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceProperties2"));
    if (get) {
      VkPhysicalDeviceDriverProperties dp{};
      dp.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
      VkPhysicalDeviceProperties2 p2{};
      p2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
      p2.pNext = &dp;
      get(v.physical, &p2);
      id = uint32_t(dp.driverID);
    }
  }
  // Fallbacks for devices that report no driver id: the vendor alone decides. Other vendors keep
  // 0, so a caller has to take 0 as unknown.
  if (id == 0 && props.vendorID == 0x13B5) id = VK_DRIVER_ID_ARM_PROPRIETARY;
  if (id == 0 && props.vendorID == 0x5143) id = VK_DRIVER_ID_QUALCOMM_PROPRIETARY;
  v.driver_id = id;
}

}  // namespace

// --- Shared helpers -------------------------------------------------------------

int video_vk_failed(const char* call, int32_t result) {
  fprintf(stderr, "video: %s failed (%d)\n", call, result);
  snprintf(video_last_error, sizeof video_last_error, "%s failed (%d)", call, result);
  return -1;
}

// Repeats attempt until it gives success or a real error, so it can block for as long as the
// driver keeps timing out. The result must be checked by callers that go on to use what they
// waited for. A lost device is passed to video_gpu_lost before the error is returned.
int32_t video_vk_wait_with_retries(const char* call, int32_t (*attempt)(void*), void* arg) {
  VideoVkPresenter& v = video_vk;
  uint32_t retries = 0;
  for (;;) {
    VkResult r = VkResult(attempt(arg));
    if (r == VK_SUCCESS) return r;
    if (r == VK_TIMEOUT || r == VK_ERROR_INITIALIZATION_FAILED) {
      // The notice is printed once, and the flag survives video_vk_teardown, so a second bring-up
      // does not print it again.
      if (!v.waiting_again_said) {
        v.waiting_again_said = true;
        fprintf(stderr, "video: %s returned %d: waiting again (Mali drivers do this)\n", call, r);
      }
      // The first 1000 retries follow at once, which keeps a short wait quick. From retry 1001 on,
      // each is preceded by a sleep of one millisecond, so a long wait does not keep a core busy.
      if (++retries > WAIT_RETRIES_AT_ONCE) kernel_sleep_ns(1000000);
      continue;
    }
    if (v.wait_failure_lines < WAIT_FAILURE_LINES) {
      ++v.wait_failure_lines;
      fprintf(stderr, "video: %s failed (%d)\n", call, r);
    }
    if (r == VK_INCOMPLETE) continue;
    if (r == VK_ERROR_DEVICE_LOST) video_gpu_lost(call);
    return r;
  }
}

// Does nothing without a device. The lambda captures nothing, so it converts to the plain function
// pointer the retry helper takes; the device travels through the void pointer.
void video_vk_wait_idle() {
  VkDevice dev = device();
  if (!dev) return;
  video_vk_wait_with_retries(
      "vkDeviceWaitIdle",
      [](void* d) { return int32_t(video_presenter_calls.device_wait_idle(static_cast<VkDevice>(d))); },
      dev);
}

// Creates the image, gives it device-local memory and makes a colour view, each step running only
// if the one before succeeded; call follows along to name the failing step. im must arrive empty,
// since its old handles would be overwritten, and on failure whatever it holds is freed. Returns 0
// or -1. The image starts in the undefined layout, so it needs a transition before use.
int video_vk_create_image(VideoVkImage* im, int width, int height, VkFormat format,
                          VkImageUsageFlags usage) {
  VkDevice dev = device();
  im->format = format;
  VkImageCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = format;
  ci.extent = {uint32_t(width), uint32_t(height), 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  const char* call = "vkCreateImage(dev, &ci, NULL, &im->img)";
  VkResult r = vkCreateImage(dev, &ci, nullptr, &im->image);
  if (r == VK_SUCCESS) {
    call = "vkAllocateMemory(dev, &ai, NULL, &im->mem)";
    VkMemoryRequirements mr;
    vkGetImageMemoryRequirements(dev, im->image, &mr);
    int type = memory_type(mr.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = mr.size;
    ai.memoryTypeIndex = uint32_t(type);
    // With no fitting memory type the allocation is not tried: type would be -1, and turned into
    // an unsigned index it would be far out of range.
    r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(dev, &ai, nullptr, &im->memory);
  }
  if (r == VK_SUCCESS) {
    call = "vkBindImageMemory(dev, im->img, im->mem, 0)";
    r = vkBindImageMemory(dev, im->image, im->memory, 0);
  }
  if (r == VK_SUCCESS) {
    call = "vkCreateImageView(dev, &vi, NULL, &im->view)";
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = im->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    r = vkCreateImageView(dev, &vi, nullptr, &im->view);
  }
  if (r != VK_SUCCESS) {
    // Vulkan ignores null handles here, so this one path serves a failure at any step. The view
    // needs no release, because creating it is the last step that can fail.
    vkDestroyImage(dev, im->image, nullptr);
    vkFreeMemory(dev, im->memory, nullptr);
    im->image = VK_NULL_HANDLE;
    im->memory = VK_NULL_HANDLE;
    im->view = VK_NULL_HANDLE;
    return video_vk_failed(call, r);
  }
  im->width = width;
  im->height = height;
  return 0;
}

// An undefined format marks an image that was not created, which makes a second call harmless: the
// reset at the end restores that state. An image whose creation failed keeps its format and passes
// this test, but its handles are null. The GPU must be done with the image.
void video_image_destroy(VideoVkImage* im) {
  if (im->format == VK_FORMAT_UNDEFINED) return;
  VkDevice dev = device();
  // A cached framebuffer must not outlive its view.
  if (pica_vk_vk11_mode.load() && im->view) video_vk_forget_framebuffers(im->view);
  vkDestroyImageView(dev, im->view, nullptr);
  vkDestroyImage(dev, im->image, nullptr);
  vkFreeMemory(dev, im->memory, nullptr);
  *im = VideoVkImage{};
}

// Builds a pipeline that draws a triangle strip with no vertex buffers, so the vertex shader has
// to find its corners without attributes. Returns a null handle on failure and writes no message
// itself. In the 1.1 mode the render pass comes from video_vk_render_pass, otherwise the colour
// format is chained in for dynamic rendering.
VkPipeline video_vk_create_pipeline(const uint32_t* vertex, size_t vertex_bytes,
                                    const uint32_t* fragment, size_t fragment_bytes,
                                    VkFormat format, VkPipelineLayout layout, int blend) {
  VkDevice dev = device();
  VkShaderModule modules[2] = {};
  const uint32_t* code[2] = {vertex, fragment};
  size_t bytes[2] = {vertex_bytes, fragment_bytes};
  for (int i = 0; i < 2; ++i) {
    VkShaderModuleCreateInfo mi{};
    mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    mi.codeSize = bytes[i];
    mi.pCode = code[i];
    if (vkCreateShaderModule(dev, &mi, nullptr, &modules[i]) != VK_SUCCESS) {
      // If the first module failed this destroys a null handle, which is allowed; if the second
      // failed it frees the first.
      vkDestroyShaderModule(dev, modules[0], nullptr);
      return VK_NULL_HANDLE;
    }
  }
  VkPipelineShaderStageCreateInfo stages[2] = {};
  for (int i = 0; i < 2; ++i) {
    stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[i].module = modules[i];
    stages[i].pName = "main";
  }
  VkPipelineVertexInputStateCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo ia{};
  ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
  VkPipelineViewportStateCreateInfo vp{};
  vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{};
  rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{};
  ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState att{};
  att.blendEnable = blend != VIDEO_BLEND_NONE;
  att.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  att.colorBlendOp = VK_BLEND_OP_ADD;
  // Colour is blended by source alpha, but alpha has its own rule. Drawing alpha 0.5 over a stored
  // 1.0 leaves 0.5 with VIDEO_BLEND_OVER, as the destination counts zero. With
  // VIDEO_BLEND_OVER_KEEP_ALPHA it gives 0.5 + 0.5 * 1.0 = 1.0, so an opaque target stays opaque.
  att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  att.dstAlphaBlendFactor = blend == VIDEO_BLEND_OVER_KEEP_ALPHA
                                ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA
                                : VK_BLEND_FACTOR_ZERO;
  att.alphaBlendOp = VK_BLEND_OP_ADD;
  att.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                       VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  cb.attachmentCount = 1;
  cb.pAttachments = &att;
  // Viewport and scissor are left out of the pipeline, so a new window size needs no new
  // pipelines. In return they must be set in the command buffer before drawing.
  const VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  ds.dynamicStateCount = 2;
  ds.pDynamicStates = dynamic;
  VkPipelineRenderingCreateInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachmentFormats = &format;
  VkGraphicsPipelineCreateInfo gi{};
  gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  gi.stageCount = 2;
  gi.pStages = stages;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pViewportState = &vp;
  gi.pRasterizationState = &rs;
  gi.pMultisampleState = &ms;
  gi.pColorBlendState = &cb;
  gi.pDynamicState = &ds;
  gi.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  bool ready = true;
  if (pica_vk_vk11_mode.load()) {
    // The pass used for drawing only has to be compatible with this one. Compatibility looks at
    // formats and sample counts, not at load operations or layouts, so the pipeline also fits a
    // pass that clears or loads.
    gi.renderPass =
        video_vk_render_pass(format, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                             VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_FORMAT_UNDEFINED, 0, 0, 0);
    ready = gi.renderPass != VK_NULL_HANDLE;
  } else {
    gi.pNext = &ri;
  }
  if (ready &&
      vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline) != VK_SUCCESS)
    pipeline = VK_NULL_HANDLE;
  // A finished pipeline no longer needs its shader modules, so they are released whether or not
  // the creation worked.
  vkDestroyShaderModule(dev, modules[0], nullptr);
  vkDestroyShaderModule(dev, modules[1], nullptr);
  return pipeline;
}

// Works on a local buffer and copies it to *out only at the end, so a failure leaves *out as it
// was. The memory is host-coherent, so writes through mapped need no flush, and it stays mapped
// until video_vk_destroy_host_buffer. step is the index into calls of the step being tried.
int video_vk_create_host_buffer(VideoVkHostBuffer* out, VkDeviceSize size, VkBufferUsageFlags usage,
                                const char* const calls[4]) {
  VkDevice dev = device();
  VideoVkHostBuffer b;
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  int step = 0;
  VkResult r = vkCreateBuffer(dev, &bi, nullptr, &b.buffer);
  if (r == VK_SUCCESS) {
    step = 1;
    VkMemoryRequirements mr;
    vkGetBufferMemoryRequirements(dev, b.buffer, &mr);
    int type = memory_type(mr.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                  VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = mr.size;
    ai.memoryTypeIndex = uint32_t(type);
    r = type < 0 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkAllocateMemory(dev, &ai, nullptr, &b.memory);
  }
  if (r == VK_SUCCESS) {
    step = 2;
    r = vkBindBufferMemory(dev, b.buffer, b.memory, 0);
  }
  void* mapped = nullptr;
  if (r == VK_SUCCESS) {
    step = 3;
    r = vkMapMemory(dev, b.memory, 0, size, 0, &mapped);
  }
  if (r != VK_SUCCESS) {
    video_vk_destroy_host_buffer(&b);
    return video_vk_failed(calls[step], r);
  }
  b.mapped = static_cast<uint8_t*>(mapped);
  b.size = size;
  *out = b;
  return 0;
}

// Also the cleanup for a half-made buffer: it unmaps only if a mapping was recorded, and the null
// handles are ignored by Vulkan. The reset at the end makes a second call harmless while the
// device exists.
void video_vk_destroy_host_buffer(VideoVkHostBuffer* b) {
  VkDevice dev = device();
  if (b->mapped) vkUnmapMemory(dev, b->memory);
  vkDestroyBuffer(dev, b->buffer, nullptr);
  vkFreeMemory(dev, b->memory, nullptr);
  *b = VideoVkHostBuffer{};
}

// --- Device choice and its texts ------------------------------------------------

int video_vk_device_score(uint32_t index, uint32_t count, const char* name, int32_t type,
                          int can_present, const char* wanted) {
  if (!can_present) return -1;
  if (wanted && *wanted) {
    // A number that can be an index is one; any other text is part of a name.
    unsigned long n = 0;
    // With two devices, "1" picks the device with index 1. "4060" is a number too, but not below
    // 2, so it is searched for in the names instead.
    if (whole_number(wanted, &n) && n < count) {
      if (n == index) return 10;
    } else if (contains_without_case(name, wanted)) {
      return 10;
    }
  }
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return 0;
    default:
      return 1;
  }
}

// Returns the index of the highest score, or -1. Starting at -1 with a strict comparison shuts out
// devices that cannot present, still lets in a software device with its 0, and gives a tie to the
// device listed first.
int video_vk_choose_device(uint32_t count, const char* const* names, const int32_t* types,
                           const int* can_present, const char* wanted) {
  int best = -1, best_score = -1;
  for (uint32_t i = 0; i < count; ++i) {
    int s = video_vk_device_score(i, count, names[i], types[i], can_present[i], wanted);
    if (s > best_score) {
      best = int(i);
      best_score = s;
    }
  }
  return best;
}

// Unpacks the version by the bit layout the vendor uses. In the first layout, 550 << 22 | 5 << 14
// prints as "550.05". In the second, 2 << 22 | 3 << 12 | 7 prints as "2.3.7".
void video_vk_driver_text(uint32_t vendor, uint32_t version, char* out, size_t size) {
  if (vendor == 0x10DE)
    snprintf(out, size, "%u.%02u", version >> 22, (version >> 14) & 0xFF);
  else
    snprintf(out, size, "%u.%u.%u", version >> 22, (version >> 12) & 0x3FF, version & 0xFFF);
}

// Looks for the largest heap that is both on the device and writable by the processor. A 256 MB
// window gives "off (256 MB)", while an 8 GB heap gives "on (8.0 GB)". The limit of 300 MB lies
// just above the classic window size, and exactly 300 MB still counts as off.
void video_vk_bar_text(const VkPhysicalDeviceMemoryProperties& mp, char* out, size_t size) {
  VkDeviceSize largest = 0;
  const VkMemoryPropertyFlags both =
      VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  for (uint32_t i = 0; i < mp.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
    const VkMemoryType& t = mp.memoryTypes[i];
    if ((t.propertyFlags & both) != both || t.heapIndex >= mp.memoryHeapCount) continue;
    if (mp.memoryHeaps[t.heapIndex].size > largest) largest = mp.memoryHeaps[t.heapIndex].size;
  }
  if (largest > VkDeviceSize(300) << 20)
    snprintf(out, size, ", Resizable BAR on (%.1f GB)", double(largest) / double(1ull << 30));
  else if (largest > 0)
    snprintf(out, size, ", Resizable BAR off (%.0f MB)", double(largest) / double(1ull << 20));
  else
    snprintf(out, size, ", no graphics memory the processor writes");
}

// --- Bring-up -------------------------------------------------------------------

int video_vk_init(int width, int height, int allow_opengl) {
  VideoVkPresenter& v = video_vk;
  VideoVkShared& sh = video_vk_shared;
  read_presenter_switches();
  video_last_error[0] = 0;
  if (g_sw.no_vulkan == 1) {
    snprintf(video_last_error, sizeof video_last_error, "ZUM_NO_VULKAN=1");
    return -1;
  }

  native_set_activity(ACTIVITY_MAIN, "opening the window");
  video_sdl_window = video_create_window(width, height, SDL_WINDOW_VULKAN);
  if (!video_sdl_window) {
    snprintf(video_last_error, sizeof video_last_error, "%s", SDL_GetError());
    fprintf(stderr, "video: SDL_CreateWindow: %s\n", video_last_error);
    return -1;
  }

  const char* extensions[MAX_SDL_EXTENSIONS + 1];
  unsigned n_ext = 0;
  SDL_Vulkan_GetInstanceExtensions(video_sdl_window, &n_ext, nullptr);
  // The first call only asks for the number; the cap keeps the second from writing past the array.
  if (n_ext > MAX_SDL_EXTENSIONS) n_ext = MAX_SDL_EXTENSIONS;
  SDL_Vulkan_GetInstanceExtensions(video_sdl_window, &n_ext, extensions);
  {
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> offered(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, offered.data());
    // The second call may report fewer entries than the first, so the list is cut to what was
    // really written.
    offered.resize(n);
    v.colorspace_ext = has_extension(offered, kColorspaceExtension);
    if (v.colorspace_ext) extensions[n_ext++] = kColorspaceExtension;
  }
  // A 1.0 loader does not have vkEnumerateInstanceVersion, so the lookup gives null and this value
  // stands.
  uint32_t loader = VK_API_VERSION_1_0;
  if (auto get_version = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
          vkGetInstanceProcAddr(nullptr, "vkEnumerateInstanceVersion")))
    get_version(&loader);

  native_set_activity(ACTIVITY_MAIN, "creating the Vulkan instance");
  // A 1.0 implementation may refuse a higher version, so it is asked for 1.0. From 1.1 on, a
  // version above the loader's own is accepted: a 1.2 loader still gets 1.3 here. What a device
  // really supports is checked separately through device_version.
  v.instance_version = loader < VK_API_VERSION_1_1 ? VK_API_VERSION_1_0
                       : g_sw.vk11                 ? VK_API_VERSION_1_1
                                                   : VK_API_VERSION_1_3;
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "quillmere";
  app.apiVersion = v.instance_version;
  VkInstanceCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ici.pApplicationInfo = &app;
  ici.enabledExtensionCount = n_ext;
  ici.ppEnabledExtensionNames = extensions;
  VkInstance instance = VK_NULL_HANDLE;
  VkResult r = video_presenter_calls.create_instance(&ici, nullptr, &instance);
  if (r != VK_SUCCESS) return video_vk_failed("vkCreateInstance(&ici, NULL, &inst)", r);
  // Stored as soon as it exists, so teardown can destroy it if a later step fails.
  sh.instance.store(instance);
  if (!video_presenter_calls.create_surface(video_sdl_window, instance, &v.surface)) {
    v.surface = VK_NULL_HANDLE;
    snprintf(video_last_error, sizeof video_last_error, "surface: %s", SDL_GetError());
    fprintf(stderr, "video: %s\n", video_last_error);
    return -1;
  }

  native_set_activity(ACTIVITY_MAIN, "choosing the Vulkan device");
  DeviceFacts chosen;
  if (choose_device(instance, &chosen) != 0) return -1;
  describe_device(instance, chosen.props);

  std::vector<VkExtensionProperties> offered;
  {
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(v.physical, nullptr, &n, nullptr);
    offered.resize(n);
    vkEnumerateDeviceExtensionProperties(v.physical, nullptr, &n, offered.data());
    offered.resize(n);
  }
  bool push_offered = has_extension(offered, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
  bool portability = has_extension(offered, "VK_KHR_portability_subset");
  bool hdr_metadata_offered = has_extension(offered, VK_EXT_HDR_METADATA_EXTENSION_NAME);
  const char* none_ext = has_extension(offered, kLoadStoreNoneKhr)   ? kLoadStoreNoneKhr
                         : has_extension(offered, kLoadStoreNoneExt) ? kLoadStoreNoneExt
                                                                     : nullptr;
  int fault_offered = 0, checkpoints_offered = 0;
  video_vk_find_diag_extensions(offered.data(), uint32_t(offered.size()), &fault_offered,
                                &checkpoints_offered);
  // The extension is read through a properties2 function, which needs a 1.1 instance.
  // video_vk_memory_budget relies on this flag and checks no version itself.
  v.memory_budget = has_extension(offered, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME) &&
                    v.instance_version >= VK_API_VERSION_1_1;

  // The mode: 1.3 with dynamic rendering, else 1.1 with render passes, else the CPU.
  VkPhysicalDeviceFaultFeaturesEXT fault_features{};
  fault_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT;
  VkPhysicalDeviceVulkan13Features f13{};
  f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  // A structure may be chained in only if the device knows its extension, so the fault features
  // are left out otherwise and keep their zeros.
  if (fault_offered) f13.pNext = &fault_features;
  VkPhysicalDeviceFeatures2 f2{};
  f2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  f2.pNext = &f13;
  bool features_read = false;
  // Filling the 1.3 structure needs a 1.3 device. ZUM_VK11=1 skips the query, which leaves
  // dynamic_rendering and demote at 0 and so rules out the 1.3 mode.
  if (v.instance_version >= VK_API_VERSION_1_1 && v.device_version >= VK_API_VERSION_1_3 &&
      !g_sw.vk11) {
    PFN_vkGetPhysicalDeviceFeatures2 get = video_presenter_calls.get_features2;
    if (!get)
      get = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(
          vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceFeatures2"));
    if (get) {
      get(v.physical, &f2);
      features_read = true;
    }
  }
  // Puts the basic features in the same place as the newer query, so the code below can read
  // f2.features on either path.
  if (!features_read) vkGetPhysicalDeviceFeatures(v.physical, &f2.features);
  int dynamic_rendering = features_read && f13.dynamicRendering ? 1 : 0;
  int demote = features_read && f13.shaderDemoteToHelperInvocation ? 1 : 0;
  uint32_t major = VK_API_VERSION_MAJOR(v.device_version);
  uint32_t minor = VK_API_VERSION_MINOR(v.device_version);
  // ZUM_NO_VULKAN=13 makes both modes false, so a device is still created but only for presenting,
  // and the CPU scales. A 1.3 device that lacks one of the two features ends up in the 1.1 mode,
  // unless OpenGL is allowed and tried first.
  v.mode13 = dynamic_rendering && demote && g_sw.no_vulkan != 13;
  bool vk11 = !v.mode13 && v.instance_version >= VK_API_VERSION_1_1 &&
              v.device_version >= VK_API_VERSION_1_1 && g_sw.no_vulkan != 13;
  // Leaves before any device is created, which lets video_vk_teardown destroy the instance too.
  // ZUM_VK11=1 asks for the 1.1 mode by name and so skips this exit.
  if (!v.mode13 && allow_opengl && !g_sw.vk11) {
    fprintf(stderr,
            "video: Vulkan %u.%u without 1.3's dynamic rendering (%d) and demote to helper (%d): "
            "trying OpenGL\n",
            major, minor, dynamic_rendering, demote);
    snprintf(video_last_error, sizeof video_last_error, "Vulkan %u.%u, without 1.3", major, minor);
    return 1;
  }
  bool usable = v.mode13 || vk11;
  pica_vk_vk11_mode.store(vk11 ? 1 : 0);

  // Features: only what the GPU work needs, and none without it.
  VkPhysicalDeviceFeatures enable{};
  VkPhysicalDeviceVulkan13Features enable13{};
  enable13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  VkPhysicalDeviceFaultFeaturesEXT enable_fault{};
  enable_fault.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT;
  VkPhysicalDeviceFeatures2 enable2{};
  enable2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  // deviceFault can only be set if the query above ran, and mode13 requires the same, so a fault
  // feature that was not read is not enabled.
  bool fault_in_use = fault_offered && v.mode13 && fault_features.deviceFault;
  if (usable) {
    if (f2.features.robustBufferAccess && !g_sw.no_robust) {
      enable.robustBufferAccess = VK_TRUE;
      fprintf(stderr, "video: robust buffer access on\n");
    }
    enable.samplerAnisotropy = f2.features.samplerAnisotropy;
    if (v.mode13) {
      enable13.dynamicRendering = VK_TRUE;
      enable13.shaderDemoteToHelperInvocation = VK_TRUE;
      enable2.features = enable;
      // The chain is enable2, then enable13, then enable_fault. The copy into enable2.features has
      // to come after robustness and anisotropy are decided, or they would be lost in the 1.3
      // mode.
      enable2.pNext = &enable13;
      if (fault_in_use) {
        enable_fault.deviceFault = VK_TRUE;
        enable13.pNext = &enable_fault;
      }
    }
  }

  // At most seven slots are filled, since the load/store extension and the portability one exclude
  // each other.
  const char* enabled[16];
  uint32_t n_enabled = 0;
  enabled[n_enabled++] = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  if (fault_in_use) enabled[n_enabled++] = VK_EXT_DEVICE_FAULT_EXTENSION_NAME;
  if (checkpoints_offered)
    enabled[n_enabled++] = VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME;
  if (v.memory_budget) enabled[n_enabled++] = VK_EXT_MEMORY_BUDGET_EXTENSION_NAME;
  // Vulkan requires this extension to be enabled wherever a device offers it.
  if (portability) enabled[n_enabled++] = "VK_KHR_portability_subset";
  v.hdr_metadata = false;
  sh.load_store_none.store(0);
  if (usable) {
    if (push_offered) enabled[n_enabled++] = VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME;
    if (hdr_metadata_offered && v.mode13) {
      enabled[n_enabled++] = VK_EXT_HDR_METADATA_EXTENSION_NAME;
      v.hdr_metadata = true;
    }
    // Drivers behind the portability layer may map "none" to a load anyway.
    if (none_ext && !portability) {
      enabled[n_enabled++] = none_ext;
      sh.load_store_none.store(1);
    }
    fprintf(stderr, "video: depth left alone by passes that don't use it: %s\n",
            sh.load_store_none.load() ? none_ext : "no (loaded and stored)");
  }
  if (vk11) {
    fprintf(stderr,
            "video: Vulkan %u.%u without 1.3's dynamic rendering (%d) and demote to helper (%d): "
            "the Vulkan 1.1 mode (render passes; push descriptors %s)\n",
            major, minor, dynamic_rendering, demote, push_offered && !g_sw.no_push ? "yes" : "no");
  } else if (!usable) {
    fprintf(stderr,
            "video: no Vulkan 1.3 dynamic rendering: hardware PICA renderer and GPU presenter "
            "unavailable (Vulkan %u.%u, dynamic rendering %d, demote to helper %d)\n",
            major, minor, dynamic_rendering, demote);
  }

  native_set_activity(ACTIVITY_MAIN, "creating the Vulkan device");
  float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = v.family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = n_enabled;
  dci.ppEnabledExtensionNames = enabled;
  // Features may be given through the pNext chain or through pEnabledFeatures, but not both.
  // Without a GPU mode neither is set and the device gets no optional features.
  if (v.mode13 && usable)
    dci.pNext = &enable2;
  else if (usable)
    dci.pEnabledFeatures = &enable;
  VkDevice dev = VK_NULL_HANDLE;
  r = vkCreateDevice(v.physical, &dci, nullptr, &dev);
  if (r != VK_SUCCESS) return video_vk_failed("vkCreateDevice(phys, &dci, NULL, &dev)", r);
  sh.device.store(dev);

  native_set_activity(ACTIVITY_MAIN, "setting up the device's functions");
  // Has to come before make_presenter_objects, whose set layouts ask whether push descriptors are
  // available. ZUM_VK_NO_PUSH turns them off here although the extension stays enabled.
  if (usable) video_vk_init_push_descriptors(dev, push_offered && !g_sw.no_push);
  if (vk11) video_vk_set_cache_device(dev);
  vkGetDeviceQueue(dev, v.family, 0, &v.queue);
  video_vk_init_diagnostics(dev, v.queue, fault_in_use, checkpoints_offered);
  video_vk_share_queue(v.queue);
  // Stored only after the queue has been fetched and shared. video_vk_device_handles answers -1
  // until then, so nobody receives a device with an empty queue.
  sh.gpu_usable.store(usable ? 1 : 0);

  native_set_activity(ACTIVITY_MAIN, "reading the window's formats");
  VideoSurfaceChoice formats = video_choose_surface_format();
  v.format = formats.format;
  v.colour_space = formats.colour_space;

  native_set_activity(ACTIVITY_MAIN, "making the presenter (its shaders compiled)");
  if (usable) {
    // The pipelines are built for this format, so it must be set before the next line. For a
    // B8G8R8A8_SRGB surface it becomes B8G8R8A8_UNORM.
    v.view_format = view_format_of(formats.format);
    // A failure here does not end the bring-up: presenter_up stays 0, the overlay is not started,
    // and the CPU scales the screens.
    sh.presenter_up.store(make_presenter_objects() ? 1 : 0);
  }

  native_set_activity(ACTIVITY_MAIN, "checking for HDR");
  video_probe_hdr();
  if (!sh.presenter_up.load())
    fprintf(stderr, "video: GPU presenter unavailable, scaling on the CPU (nearest)\n");

  native_set_activity(ACTIVITY_MAIN, "making the swapchain");
  if (video_vk_create_swapchain() != 0) return -1;

  native_set_activity(ACTIVITY_MAIN, "making the command buffers");
  // Uses the size in pixels, which on a scaled display can be larger than the window size SDL was
  // asked for.
  if (video_settings.auto_resolution) {
    int dw = 0, dh = 0;
    SDL_Vulkan_GetDrawableSize(video_sdl_window, &dw, &dh);
    video_apply_auto_resolution(dw, dh);
  }
  if (!make_frame_objects()) return -1;

  if (sh.presenter_up.load()) {
    native_set_activity(ACTIVITY_MAIN,
                        "starting the overlay (its shaders compiled, its font uploaded)");
    start_overlay(instance);
  }

  native_set_activity(ACTIVITY_MAIN, nullptr);
  fprintf(stderr, "video: presenting with Vulkan\n");
  video_log_display();
  return 0;
}

// --- Teardown and close ---------------------------------------------------------

void video_vk_teardown() {
  VideoVkPresenter& v = video_vk;
  VideoVkShared& sh = video_vk_shared;
  VkInstance instance = sh.instance.load();
  VkDevice dev = sh.device.load();
  if (dev) {
    video_vk_wait_idle();
    video_vk_release_frame_state();
    if (v.swapchain) vkDestroySwapchainKHR(dev, v.swapchain, nullptr);
  }
  if (v.surface) vkDestroySurfaceKHR(instance, v.surface, nullptr);
  // A device stays (the renderer's objects might be made on it), and its instance with it.
  if (!dev && instance) vkDestroyInstance(instance, nullptr);
  if (video_sdl_window) SDL_DestroyWindow(video_sdl_window);
  video_sdl_window = nullptr;
  // Both values are carried over the reset, so the limit of five failure lines and the single
  // notice count for the whole run and not for each bring-up.
  int wait_lines = v.wait_failure_lines;
  bool said = v.waiting_again_said;
  v = VideoVkPresenter{};
  v.wait_failure_lines = wait_lines;
  v.waiting_again_said = said;
  sh.instance.store(VK_NULL_HANDLE);
  sh.device.store(VK_NULL_HANDLE);
  sh.gpu_usable.store(0);
  sh.presenter_up.store(0);
  sh.stereo.store(0);
  sh.load_store_none.store(0);
  pica_vk_vk11_mode.store(0);
}

// Ends presenting at exit: it waits for the GPU and shuts the overlay and SDL down, but destroys
// neither the device nor the window itself. The wait holds the queue lock because vkDeviceWaitIdle
// counts as a use of the device's queues, which other threads may be submitting to.
void video_close() {
  if (video_vk_shared.device.load()) {
    video_vk_lock_queue();
    video_vk_wait_idle();
    video_vk_unlock_queue();
    if (video_vk_shared.presenter_up.load()) OverlayShutdown();
  }
  // The renderer's threads may still be in the driver (a program compiling):
  // closing the display would unload it from under them, so the exit does.
  // Asked after the close, which ends their binding.
  const bool gl = video_uses_opengl();
  if (gl) video_gl_close();
  const bool in_use = gl && video_gl_contexts_in_use();
  if (!in_use) SDL_Quit();
}

// --- What others ask ------------------------------------------------------------

int video_vk_device_handles(VkPhysicalDevice* physical, VkDevice* dev, VkQueue* queue,
                            uint32_t* family) {
  VkDevice d = video_vk_shared.device.load();
  if (!d || !video_vk_shared.gpu_usable.load()) return -1;
  *physical = video_vk.physical;
  *dev = d;
  *queue = video_vk.queue;
  *family = video_vk.family;
  return 0;
}

uint32_t video_vk_vendor_id() { return video_vk.vendor_id; }
uint32_t video_vk_driver_id() { return video_vk.driver_id; }
uint32_t video_vk_driver_version() { return video_vk.driver_version; }
int video_vk_load_store_none() { return video_vk_shared.load_store_none.load(); }
// Any nonzero value is stored as 1, so the getter below returns only 0 or 1. video_vk_teardown
// keeps the value.
void video_vk_set_renderer_shares_device(int shares) {
  video_vk_shared.renderer_shares.store(shares ? 1 : 0);
}
int video_vk_renderer_shares_device() { return video_vk_shared.renderer_shares.load(); }
int video_stereo_mode() { return video_vk_shared.stereo.load(std::memory_order_relaxed); }

// Adds up use, budget and size of the device-local heaps and returns 1, or returns 0 with zeros
// written if nothing can be told. With heaps of 8 GB and 256 MB on the device and 16 GB of system
// memory, total is 8.25 GB.
int video_vk_memory_budget(uint64_t* used, uint64_t* budget, uint64_t* total) {
  VideoVkPresenter& v = video_vk;
  *used = *budget = *total = 0;
  VkInstance instance = video_vk_shared.instance.load();
  if (!v.memory_budget || !v.physical || !instance) return 0;
  // The lookup happens once for each bring-up, and a null result is remembered too. The teardown's
  // reset of video_vk clears the pointer with the instance it came from.
  if (!v.memory_properties2_looked_up) {
    v.memory_properties2_looked_up = true;
    v.memory_properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
        vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceMemoryProperties2"));
  }
  if (!v.memory_properties2) return 0;
  VkPhysicalDeviceMemoryBudgetPropertiesEXT b{};
  b.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
  VkPhysicalDeviceMemoryProperties2 p{};
  p.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
  p.pNext = &b;
  v.memory_properties2(v.physical, &p);
  // The budget arrays have 16 entries, so the count is held to that.
  uint32_t heaps =
      p.memoryProperties.memoryHeapCount < 16 ? p.memoryProperties.memoryHeapCount : 16;
  for (uint32_t i = 0; i < heaps; ++i) {
    if (!(p.memoryProperties.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
    *used += b.heapUsage[i];
    *budget += b.heapBudget[i];
    *total += p.memoryProperties.memoryHeaps[i].size;
  }
  return *total != 0 ? 1 : 0;
}

// --- Tests ----------------------------------------------------------------------

void video_vk_reset_for_tests() {
  VideoVkPresenter& v = video_vk;
  VideoVkShared& sh = video_vk_shared;
  VkDevice dev = sh.device.load();
  VkInstance instance = sh.instance.load();
  if (dev) {
    vkDeviceWaitIdle(dev);
    // The menu's back end holds objects of this device, as in video_close.
    if (sh.presenter_up.load()) OverlayShutdown();
    video_vk_release_frame_state();
    for (VkImageView& view : v.views) {
      // Cached framebuffers refer to the view, so they are dropped before it is destroyed. Only
      // the 1.1 mode has them.
      if (view && pica_vk_vk11_mode.load()) video_vk_forget_framebuffers(view);
      vkDestroyImageView(dev, view, nullptr);
    }
    for (VideoVkImage* im : {&v.cpu_top, &v.cpu_bottom, &v.scene, &v.second_eye, &v.overlay})
      video_image_destroy(im);
    video_vk_destroy_host_buffer(&v.upload);
    video_vk_destroy_host_buffer(&v.staging);
    for (VkPipeline p : v.pipelines) vkDestroyPipeline(dev, p, nullptr);
    vkDestroyPipeline(dev, v.composite, nullptr);
    vkDestroyPipelineLayout(dev, v.picture_layout, nullptr);
    vkDestroyPipelineLayout(dev, v.quad_layout, nullptr);
    vkDestroyPipelineLayout(dev, v.composite_layout, nullptr);
    vkDestroyDescriptorSetLayout(dev, v.picture_set_layout, nullptr);
    vkDestroyDescriptorSetLayout(dev, v.composite_set_layout, nullptr);
    vkDestroySampler(dev, v.sampler, nullptr);
    // Destroying the pool frees its command buffer too, so that needs no call of its own.
    vkDestroyCommandPool(dev, v.command_pool, nullptr);
    vkDestroySemaphore(dev, v.acquired, nullptr);
    for (VkSemaphore s : v.rendered) vkDestroySemaphore(dev, s, nullptr);
    vkDestroyFence(dev, v.fence, nullptr);
    vkDestroySwapchainKHR(dev, v.swapchain, nullptr);
    // Comes after the pipelines and images are gone and before the device, which must outlive
    // whatever was made on it.
    video_vk_destroy_caches();
    vkDestroyDevice(dev, nullptr);
  }
  if (v.surface) vkDestroySurfaceKHR(instance, v.surface, nullptr);
  if (instance) vkDestroyInstance(instance, nullptr);
  if (video_sdl_window) SDL_DestroyWindow(video_sdl_window);
  video_sdl_window = nullptr;
  v = VideoVkPresenter{};
  sh.instance.store(VK_NULL_HANDLE);
  sh.device.store(VK_NULL_HANDLE);
  sh.gpu_usable.store(0);
  sh.presenter_up.store(0);
  sh.stereo.store(0);
  sh.renderer_shares.store(0);
  sh.load_store_none.store(0);
  pica_vk_vk11_mode.store(0);
  // Withdraws the shared queue, whose handle ended with its device.
  video_vk_share_queue(VK_NULL_HANDLE);
  g_sw = PresenterSwitches{};
  video_presenter_calls = video_presenter_default_calls();
}
