// Set-up of the Vulkan renderer on the device the presenter lends: the modes,
// the depth format, and every device-level object the draws use.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/mods.h"
#include "render/pica_vk_internal.h"

// Builds the hardware renderer's Vulkan state on a device it borrows from the host, and tears it
// down again for tests. pica_vk_init fetches the device handles and loads the device functions,
// then settles the modes (static depth state, depth format, light specialisation) before it makes
// the objects that depend on them. The helpers write their results into the shared pica_vk,
// pica_vk_sets and pica_vk_batch rather than returning them. A required object that cannot be made
// ends the set-up with -1, while the down-scale pipeline, pipeline cache and query pools are
// optional and simply stay null. pica_vk_reset_for_tests waits for the GPU, destroys the objects,
// and puts the globals back to their defaults.
PicaVkDevice pica_vk;
// Nonzero when depth and stencil state is built into the pipelines instead of set dynamically.
// pica_vk_init chooses it before any pipeline exists.
int pica_vk_static_ds = 0;

namespace {

constexpr uint32_t DRIVER_RADV = 3;          // VK_DRIVER_ID_MESA_RADV
constexpr uint32_t DRIVER_QUALCOMM = 8;      // VK_DRIVER_ID_QUALCOMM_PROPRIETARY
constexpr uint32_t DRIVER_ARM = 9;           // VK_DRIVER_ID_ARM_PROPRIETARY

// One depth format the targets may use. The name is what ZUM_VK_DEPTH is compared with, and a
// device must offer every bit of required for the format to be taken.
struct DepthCandidate {
  const char* name;
  VkFormat format;
  int stencil;
  VkFormatFeatureFlags required;
};
// In order of preference. pica_vk_choose_depth_format relies on d32s8 being at index 0, which it
// skips by starting at 1, and its loop bound of 3 must follow the length of this table.
const DepthCandidate DEPTH_CANDIDATES[] = {
    {"d32s8", VK_FORMAT_D32_SFLOAT_S8_UINT, 1, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT},
    {"d24s8", VK_FORMAT_D24_UNORM_S8_UINT, 1,
     VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_TRANSFER_SRC_BIT |
         VK_FORMAT_FEATURE_TRANSFER_DST_BIT},
    {"d32", VK_FORMAT_D32_SFLOAT, 0, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT},
};

// Indexed by the PICA_VK_DBG_ values, so the order must match them: "simplefs" is 4, for example.
// Entry 0 is the no-debug mode and has no name, so it must not reach strcmp.
const char* const DEBUG_MODES[] = {nullptr,    "scissor", "nodraw",  "half",
                                   "simplefs", "nolight", "notex",   "nofragdepth"};

// Size and usage of one ring buffer. Every batch set gets its own copy of each ring.
struct RingSpec {
  uint64_t size;
  VkBufferUsageFlags usage;
};
// Indexed by ring number, so the order must match the PICA_VK_RING_ constants. The fixed sizes add
// up to 21 MiB for each batch set, with the download ring on top.
const RingSpec RINGS[PICA_VK_RING_COUNT] = {
    {4 * PICA_VK_MIB, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT},
    {1 * PICA_VK_MIB, VK_BUFFER_USAGE_INDEX_BUFFER_BIT},
    {2 * PICA_VK_MIB, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT},
    {1 * PICA_VK_MIB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
    {8 * PICA_VK_MIB, VK_BUFFER_USAGE_TRANSFER_SRC_BIT},
    {0, VK_BUFFER_USAGE_TRANSFER_DST_BIT},  // sized by the depth blit
    {4 * PICA_VK_MIB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
    {1 * PICA_VK_MIB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
};

// Text that does not start with a number gives 0, so a switch set to "yes" reads as off, and "1"
// as on.
long env_number(const char* value) { return strtol(value, nullptr, 10); }

// Fills out with n primary command buffers from the shared pool, which must exist by then. Returns
// the first one, so that callers can test the result as a success flag; null means the allocation
// failed.
VkCommandBuffer allocate_command_buffers(uint32_t n, VkCommandBuffer* out) {
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = pica_vk.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = n;
  if (pica_vk_fn.AllocateCommandBuffers(pica_vk.device, &ai, out) != VK_SUCCESS) return nullptr;
  return out[0];
}

// The fence starts unsignalled, as no flag is given: waiting on it before a submission has used it
// would not return.
bool make_fence(VkFence* out) {
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  return pica_vk_fn.CreateFence(pica_vk.device, &fi, nullptr, out) == VK_SUCCESS;
}

// Makes the pool first, since every command buffer here comes from it, then the buffers and fences
// for the batch sets, the alias copies and the readbacks. Finally it points the current batch at
// set 0.
bool make_command_objects() {
  VkCommandPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets a command buffer be reset on its own. Without this flag only the whole pool could be
  // reset, including buffers the GPU may still be running.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = pica_vk.family;
  if (pica_vk_fn.CreateCommandPool(pica_vk.device, &pi, nullptr, &pica_vk.pool) != VK_SUCCESS)
    return false;
  for (BatchSet& set : pica_vk_sets) {
    if (!allocate_command_buffers(PICA_VK_PAIRS, set.transfer) ||
        !allocate_command_buffers(PICA_VK_PAIRS, set.draw) || !make_fence(&set.fence))
      return false;
  }
  if (!allocate_command_buffers(1, &pica_vk.alias_cb) || !make_fence(&pica_vk.alias_fence))
    return false;
  // Four independent readback slots, each a command buffer with its own fence, so one can be
  // waited for without the others.
  for (int i = 0; i < 4; ++i) {
    if (!allocate_command_buffers(1, &pica_vk.readback_cb[i]) ||
        !make_fence(&pica_vk.readback_fence[i]))
      return false;
  }
  pica_vk_batch.set = 0;
  pica_vk_batch.fence = pica_vk_sets[0].fence;
  // This points at the set's ring array, not at a copy. The buffers do not exist yet: make_rings
  // fills the same array in place later.
  pica_vk_batch.ring = pica_vk_sets[0].ring;
  return true;
}

// Makes the one descriptor set layout and pipeline layout for drawing. Bindings 0 to 4 are seen by
// the fragment stage only and 5 to 7 by the vertex stage only; the numbers must agree with those
// declared in the shaders.
bool make_layouts() {
  const VkShaderStageFlags fs = VK_SHADER_STAGE_FRAGMENT_BIT, vs = VK_SHADER_STAGE_VERTEX_BIT;
  const VkDescriptorSetLayoutBinding bindings[8] = {
      {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, fs, nullptr},          // Draw
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, fs, nullptr},          // Lut
      {2, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fs, nullptr},  // tex0
      {3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fs, nullptr},
      {4, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, fs, nullptr},
      {5, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, vs, nullptr},  // VsDraw
      {6, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, vs, nullptr},  // Prog
      {7, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, vs, nullptr},  // Attrs
  };
  VkDescriptorSetLayoutCreateInfo dl{};
  dl.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  // The flag is only legal where push descriptors are available, and a layout made with it cannot
  // be used to allocate ordinary descriptor sets. make_halve follows the same rule.
  if (video_vk_has_push_descriptors())
    dl.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
  dl.bindingCount = 8;
  dl.pBindings = bindings;
  if (pica_vk_fn.CreateDescriptorSetLayout(pica_vk.device, &dl, nullptr, &pica_vk.set_layout) !=
      VK_SUCCESS)
    return false;
  VkPipelineLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  li.setLayoutCount = 1;
  li.pSetLayouts = &pica_vk.set_layout;
  if (pica_vk_fn.CreatePipelineLayout(pica_vk.device, &li, nullptr, &pica_vk.pipeline_layout) !=
      VK_SUCCESS)
    return false;
  video_vk_register_push_layout(pica_vk.pipeline_layout, pica_vk.set_layout);
  return true;
}

// Vulkan wants the code size in bytes although the code itself is passed as 32-bit words;
// PicaVkSpirv carries both. The caller owns the module.
bool setup_make_module(PicaVkSpirv code, VkShaderModule* out) {
  VkShaderModuleCreateInfo mi{};
  mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  mi.codeSize = code.bytes;
  mi.pCode = code.words;
  return pica_vk_fn.CreateShaderModule(pica_vk.device, &mi, nullptr, out) == VK_SUCCESS;
}

// The down-scale's pipeline. Without it the CPU scales down: not fatal.
void make_halve() {
  PicaVkDevice& d = pica_vk;
  // The entry points may be null. Leaving here keeps d.halve null, as do the early returns below,
  // so a null pipeline is what marks the down-scale as unavailable.
  if (!pica_vk_fn.CreateComputePipelines || !pica_vk_fn.CmdDispatch) return;
  const VkDescriptorSetLayoutBinding bindings[2] = {
      {0, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
  };
  VkDescriptorSetLayoutCreateInfo dl{};
  dl.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  if (video_vk_has_push_descriptors())
    dl.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
  dl.bindingCount = 2;
  dl.pBindings = bindings;
  if (pica_vk_fn.CreateDescriptorSetLayout(d.device, &dl, nullptr, &d.halve_set_layout) !=
      VK_SUCCESS)
    return;
  VkPipelineLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  li.setLayoutCount = 1;
  li.pSetLayouts = &d.halve_set_layout;
  if (pica_vk_fn.CreatePipelineLayout(d.device, &li, nullptr, &d.halve_layout) != VK_SUCCESS)
    return;
  video_vk_register_push_layout(d.halve_layout, d.halve_set_layout);
  VkShaderModule module = VK_NULL_HANDLE;
  if (!setup_make_module(pica_vk_halve_spirv(), &module)) return;
  VkComputePipelineCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  pi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pi.stage.module = module;
  pi.stage.pName = "main";
  pi.layout = d.halve_layout;
  if (pica_vk_fn.CreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &pi, nullptr, &d.halve) !=
      VK_SUCCESS)
    d.halve = VK_NULL_HANDLE;
  // A pipeline does not need its shader module once it has been created, so the module goes
  // whether or not the creation worked.
  pica_vk_fn.DestroyShaderModule(d.device, module, nullptr);
}

// Fills the module table in index order, in the Vulkan 1.1 or 1.3 build. One failure ends the
// set-up, since the draws need these modules.
bool make_modules(int vk11) {
  for (int m = 0; m < PICA_VK_MODULE_COUNT; ++m) {
    if (!setup_make_module(pica_vk_module_spirv(m, vk11), &pica_vk.module[m])) return false;
  }
  return true;
}

// Must run after make_modules, because the simplefs mode replaces modules already in the table. A
// name that matches no entry leaves the mode at none without a message.
void choose_debug_mode(int vk11) {
  pica_vk.debug_mode = PICA_VK_DBG_NONE;
  const char* want = getenv("ZUM_VK_DBG");
  if (!want) return;
  // Starts at 1 to pass over the null name at index 0.
  for (int m = 1; m <= PICA_VK_DBG_NOFRAGDEPTH; ++m) {
    if (strcmp(want, DEBUG_MODES[m]) != 0) continue;
    pica_vk.debug_mode = m;
    fprintf(stderr, "pica_vk: ZUM_VK_DBG=%s: a GPU cost test, the picture is wrong\n", want);
    // The flat module is made before the old ones are destroyed, so a failure here leaves the
    // normal fragment shaders in use.
    if (m == PICA_VK_DBG_SIMPLEFS &&
        setup_make_module(pica_vk_flat_fragment_spirv(vk11), &pica_vk.flat_fragment)) {
      for (int f : {PICA_VK_MODULE_FRAGMENT, PICA_VK_MODULE_FRAGMENT_NO_DEPTH}) {
        pica_vk_fn.DestroyShaderModule(pica_vk.device, pica_vk.module[f], nullptr);
        // Both fragment slots now share one handle. The teardown therefore skips it in the table
        // and destroys it once, separately.
        pica_vk.module[f] = pica_vk.flat_fragment;
      }
    }
    return;
  }
}

// Decides whether lighting is built into each material's shader. ZUM_VK_LIGHT_SPEC wins in either
// direction; without it the answer is yes except on Qualcomm's driver.
void choose_light_spec(uint32_t driver_id) {
  const char* line = "pica_vk: lighting read from the registers, not built into each material's "
                     "shader%s\n";
  if (const char* v = getenv("ZUM_VK_LIGHT_SPEC")) {
    pica_vk.light_spec = env_number(v) != 0;
    if (!pica_vk.light_spec) fprintf(stderr, line, " (ZUM_VK_LIGHT_SPEC=0)");
    return;
  }
  pica_vk.light_spec = driver_id != DRIVER_QUALCOMM;
  if (!pica_vk.light_spec)
    fprintf(stderr, line, " (Qualcomm's Adreno driver; ZUM_VK_LIGHT_SPEC=1 builds it in)");
}

// Tries the saved cache data first. If there is none, or the driver refuses to create a cache from
// it, an empty cache is tried, and if that fails too the handle stays null. No outcome stops the
// set-up.
void make_pipeline_cache() {
  std::vector<uint8_t> data;
  pica_vk_read_pipeline_cache_file(&data);
  VkPipelineCacheCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  ci.initialDataSize = data.size();
  ci.pInitialData = data.data();
  if (!data.empty() && pica_vk_fn.CreatePipelineCache(pica_vk.device, &ci, nullptr,
                                                      &pica_vk.pipeline_cache) == VK_SUCCESS)
    return;
  ci.initialDataSize = 0;
  ci.pInitialData = nullptr;
  if (pica_vk_fn.CreatePipelineCache(pica_vk.device, &ci, nullptr, &pica_vk.pipeline_cache) !=
      VK_SUCCESS)
    pica_vk.pipeline_cache = VK_NULL_HANDLE;  // pipelines are made without one
}

// Needs pica_vk.depth_blit and the scale to be settled, since the download ring's size follows
// from them. That ring is made again when the resolution changes; the others keep their size.
bool make_rings() {
  for (BatchSet& set : pica_vk_sets) {
    for (int r = 0; r < PICA_VK_RING_COUNT; ++r) {
      uint64_t size = r == PICA_VK_RING_DOWNLOAD
                          ? pica_vk_download_ring_size(pica_vk.depth_blit, pica_vk_scale)
                          : RINGS[r].size;
      // The last argument is 1 only for the download ring, the one ring whose usage is as a
      // transfer destination.
      if (pica_vk_create_host_buffer(&set.ring[r], size, RINGS[r].usage,
                                     r == PICA_VK_RING_DOWNLOAD) != 0)
        return false;
    }
  }
  return true;
}

// Also records the device limits. These are stored before the early return because max_image_size
// is needed even where the queue has no timestamps: the target set-up drops draws whose scaled
// target would exceed it.
void make_query_pools() {
  VkPhysicalDeviceProperties props;
  pica_vk_fn.GetPhysicalDeviceProperties(pica_vk.physical, &props);
  pica_vk.timestamp_period = props.limits.timestampPeriod;
  pica_vk.max_image_size = props.limits.maxImageDimension2D;
  uint32_t n = 0;
  pica_vk_fn.GetPhysicalDeviceQueueFamilyProperties(pica_vk.physical, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  pica_vk_fn.GetPhysicalDeviceQueueFamilyProperties(pica_vk.physical, &n, families.data());
  // Zero valid bits means that this queue family cannot write timestamps. The sets then keep null
  // query pools and no GPU time is measured.
  if (pica_vk.family >= n || families[pica_vk.family].timestampValidBits == 0) return;
  pica_vk.timestamp_bits = families[pica_vk.family].timestampValidBits;
  VkQueryPoolCreateInfo qi{};
  qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
  qi.queryCount = PICA_VK_QUERIES;
  for (BatchSet& set : pica_vk_sets) {
    // A set without a pool measures no GPU time.
    if (pica_vk_fn.CreateQueryPool(pica_vk.device, &qi, nullptr, &set.queries) != VK_SUCCESS) {
      set.queries = VK_NULL_HANDLE;
      continue;
    }
    // Room for two 64-bit words per query, so 16 bytes each.
    if (pica_vk_create_host_buffer(&set.times, PICA_VK_QUERIES * 2 * sizeof(uint64_t),
                                   VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1) != 0) {
      // A set has either both the pool and its result buffer or neither, so testing queries alone
      // is enough. A failure in one set does not stop the others.
      pica_vk_destroy_host_buffer(&set.times);
      pica_vk_fn.DestroyQueryPool(pica_vk.device, set.queries, nullptr);
      set.queries = VK_NULL_HANDLE;
      continue;
    }
    memset(set.times.mapped, 0, set.times.size);
  }
}

// Makes a 1x1 opaque white texture. It records into a batch and takes staging memory, so the
// command objects and the rings must already exist.
bool make_blank_texture() {
  if (!pica_vk_batch.open) pica_vk_begin_batch();
  if (pica_vk_create_image(&pica_vk.blank, 1, 1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                           VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                               VK_IMAGE_USAGE_SAMPLED_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT) != 0)
    return false;
  VkCommandBuffer cb = pica_vk_batch.transfer_cb;
  // The copy below names the general layout, so the new image has to be moved there first.
  pica_vk_image_to_general(cb, pica_vk.blank.image, VK_IMAGE_ASPECT_COLOR_BIT);
  VkBuffer buffer;
  VkDeviceSize offset;
  uint8_t* white = static_cast<uint8_t*>(pica_vk_staging_alloc(4, &buffer, &offset));
  if (!white) return false;
  // Four bytes of 0xFF are one RGBA8 texel with every channel at 1.0.
  memset(white, 0xFF, 4);
  VkBufferImageCopy copy{};
  copy.bufferOffset = offset;
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {1, 1, 1};
  pica_vk_fn.CmdCopyBufferToImage(cb, buffer, pica_vk.blank.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                                  &copy);
  // The renderer is not on yet: end it as the list end would.
  pica_vk_end_batch_timed();
  return true;
}

}  // namespace

// Takes the first candidate, in table order, that the device supports. On a device without d32s8
// but with full d24s8 support the result is D24, with stencil, copyable and without blit.
// VK_FORMAT_UNDEFINED means none fitted.
PicaVkDepthChoice pica_vk_choose_depth_format(VkPhysicalDevice physical) {
  const char* want = getenv("ZUM_VK_DEPTH");
  int first = getenv("ZUM_VK_NO_D32S8") ? 1 : 0;
  const char* only = nullptr;  // the one candidate accepted
  // A named format is a demand, not a preference. ZUM_VK_DEPTH=d32 skips d32s8 and rejects d24s8
  // by name; if the device lacks d32 as well, the choice stays undefined and pica_vk_init fails.
  // An empty value counts as unset.
  if (want && *want && strcmp(want, "d32s8") != 0) {
    first = 1;
    only = want;
  } else if (want && *want) {
    only = "d32s8";
  }
  PicaVkDepthChoice choice{VK_FORMAT_UNDEFINED, 0, 0, 0};
  for (int i = first; i < 3; ++i) {
    const DepthCandidate& c = DEPTH_CANDIDATES[i];
    if (only && strcmp(only, c.name) != 0) continue;
    VkFormatProperties fp;
    pica_vk_fn.GetPhysicalDeviceFormatProperties(physical, c.format, &fp);
    VkFormatFeatureFlags have = fp.optimalTilingFeatures;
    // Every required bit must be present; having just some of them is not enough.
    if ((have & c.required) != c.required) continue;
    const VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    // A blit goes through floats: the packed 24-bit format would not keep
    // every depth value, so it is written back at the internal resolution.
    const bool packed = c.format == VK_FORMAT_D24_UNORM_S8_UINT;
    choice = {c.format, c.stencil, packed,
              (have & blit) == blit && !packed && !getenv("ZUM_VK_NO_DEPTH_BLIT")};
    break;
  }
  return choice;
}

// Returns 1 when depth and stencil state must be part of the pipelines. The Vulkan 1.1 mode forces
// it, then ZUM_VK_STATIC_DS decides in either direction, and only then does the driver count.
int pica_vk_choose_static_ds(int vk11, uint32_t driver_id, uint32_t driver_version) {
  if (vk11) return 1;
  int on;
  if (const char* v = getenv("ZUM_VK_STATIC_DS")) {
    // The major version sits from bit 22 up and the minor in the ten bits from bit 12. For 26.3
    // the number is 109064192 plus the patch: shifted by 22 it gives 26, and the masked middle
    // gives 3, so the test holds. 26.2 fails it, and 27.0 passes on the major alone.
    on = env_number(v) != 0;
  } else if (driver_id == DRIVER_RADV &&
             (driver_version >> 22 > 26 ||
              (driver_version >> 22 == 26 && ((driver_version >> 12) & 0x3FF) >= 3))) {
    on = 1;
    fprintf(stderr,
            "pica_vk: RADV %u.%u: the depth and stencil state in the pipelines (its dynamic state "
            "crashed in 26.3)\n",
            driver_version >> 22, (driver_version >> 12) & 0x3FF);
  } else {
    on = driver_id == DRIVER_ARM;
  }
  if (on) fprintf(stderr, "pica_vk: depth and stencil state in the pipelines (not dynamic state)\n");
  return on;
}

// Returns 0 when the renderer is ready and -1 when it cannot run. The order of the steps matters:
// the functions are loaded before the first Vulkan call, the modes are fixed before the objects
// shaped by them, and the rings exist before the blank texture is uploaded.
int pica_vk_init() {
  PicaVkDevice& d = pica_vk;
  if (pica_vk_host.device_handles(&d.physical, &d.device, &d.queue, &d.family) != 0) return -1;
  pica_vk_load_device_functions(d.device);
  int vk11 = pica_vk_vk11_mode.load() ? 1 : 0;
  uint32_t driver_id = pica_vk_host.driver_id();
  pica_vk_static_ds = pica_vk_choose_static_ds(vk11, driver_id, pica_vk_host.driver_version());

  // The switch is phrased positively and the flag negatively, so ZUM_VK_GPU_INTERP=0 sets the
  // flag. When the variable is unset the flag keeps its value.
  if (const char* v = getenv("ZUM_VK_GPU_INTERP")) pica_vk_no_gpu_interp = env_number(v) == 0;
  if (pica_vk_no_gpu_interp)
    fprintf(stderr, "pica_vk: vertex shaders not yet translated run on the CPU (no GPU interpreter)\n");

  PicaVkDepthChoice depth = pica_vk_choose_depth_format(d.physical);
  const char* named = getenv("ZUM_VK_DEPTH") ? " (ZUM_VK_DEPTH)" : "";
  if (depth.format == VK_FORMAT_UNDEFINED) {
    fprintf(stderr, "pica_vk: no depth format for the targets%s\n", named);
    return -1;
  }
  d.depth_format = depth.format;
  d.depth_has_stencil = depth.has_stencil;
  d.depth_copyable = depth.copyable;
  d.depth_blit = depth.blit;
  // Barriers, clears and copies use this mask, and it may name stencil only if the format has it.
  d.depth_aspect = VK_IMAGE_ASPECT_DEPTH_BIT | (depth.has_stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
  if (depth.format == VK_FORMAT_D24_UNORM_S8_UINT)
    fprintf(stderr, "pica_vk: depth targets in D24_UNORM_S8_UINT%s\n",
            *named ? named : " (no D32_SFLOAT_S8_UINT)");
  if (!depth.has_stencil)
    fprintf(stderr, "pica_vk: depth targets in D32_SFLOAT: stencil test unavailable\n");
  d.load_store_none = pica_vk_host.load_store_none() && !getenv("ZUM_VK_DEPTH_LOADSTORE");

  if (!make_command_objects() || !make_layouts() || !make_modules(vk11)) return -1;
  make_halve();
  // The modules must be in place before this call, and it comes ahead of the preload so that no
  // shader is prepared before the debug mode is known.
  choose_debug_mode(vk11);
  choose_light_spec(driver_id);
  make_pipeline_cache();
  if (!make_rings()) return -1;
  pica_vk_gpu_vs_on = getenv("ZUM_VK_CPU_VS") ? 0 : 1;
  make_query_pools();
  if (!make_blank_texture()) return -1;
  TexturePackSetGpuCallbacks(pica_vk_texture_create, pica_vk_texture_release);
  // Placed after the modules, layouts, modes and pipeline cache have been settled. Either the
  // setting or ZUM_NO_PRELOAD can turn it off.
  if (pica_vk_preload_on.load() && !getenv("ZUM_NO_PRELOAD")) pica_vk_preload_shaders();
  fprintf(stderr, "pica_vk: hardware renderer on%s\n",
          vk11 ? " (Vulkan 1.1: render passes, depth and stencil state in the pipelines)" : "");
  // Reached only on success, so a failed set-up never reports a renderer that shares the device.
  video_vk_set_renderer_shares_device(1);
  return 0;
}

// Destroys the Vulkan objects if there is a device, then resets the globals in any case, so it can
// also be called before a set-up or twice in a row. The device itself is lent and is not
// destroyed.
void pica_vk_reset_for_tests() {
  PicaVkDevice& d = pica_vk;
  if (d.device) {
    // Vulkan forbids destroying objects that submitted work still uses, so the GPU has to be idle
    // before anything below goes.
    if (pica_vk_fn.DeviceWaitIdle) pica_vk_fn.DeviceWaitIdle(d.device);
    pica_vk_reset_pipelines_for_tests();
    // Nothing lands any more: the pending pictures go with their buffers.
    for (int i = 0; i < pica_vk_targets.count; ++i) pica_vk_targets.table[i].wb_pending = 0;
    for (int s = 0; s < PICA_VK_SETS; ++s) {
      BatchSet& set = pica_vk_sets[s];
      pica_held_drop_all();
      pica_vk_free_set_objects(s);
      for (HostRing& r : set.ring) pica_vk_destroy_host_buffer(&r);
      if (set.fence) pica_vk_fn.DestroyFence(d.device, set.fence, nullptr);
      if (set.queries) pica_vk_fn.DestroyQueryPool(d.device, set.queries, nullptr);
      pica_vk_destroy_host_buffer(&set.times);
      video_vk_release_descriptor_pools(&set.descriptors);
    }
    for (ScreenCapture& c : pica_vk_captures.slot) pica_vk_destroy_image(&c.image);
    pica_vk_release_capture_resources();
    for (int i = 0; i < pica_vk_targets.count; ++i) {
      pica_vk_destroy_image(&pica_vk_targets.table[i].image);
      pica_vk_destroy_image(&pica_vk_targets.table[i].copy_1x);
    }
    for (GuestAlias& a : pica_vk_aliases) pica_vk_destroy_image(&a.image);
    pica_vk_release_alias_resources();
    pica_vk_release_textures();
    pica_vk_reset_draw_state();
    pica_vk_reset_pipelines_for_tests();
    pica_vk_destroy_image(&d.blank);
    if (d.alias_fence) pica_vk_fn.DestroyFence(d.device, d.alias_fence, nullptr);
    for (VkFence f : d.readback_fence) {
      if (f) pica_vk_fn.DestroyFence(d.device, f, nullptr);
    }
    // Destroying the pool frees its command buffers too, which is why the transfer, draw, alias
    // and readback buffers are not freed one by one.
    if (d.pool) pica_vk_fn.DestroyCommandPool(d.device, d.pool, nullptr);
    for (VkShaderModule m : d.module) {
      // In simplefs mode two slots hold the flat module. Skipping it here avoids destroying the
      // same handle twice.
      if (m && m != d.flat_fragment) pica_vk_fn.DestroyShaderModule(d.device, m, nullptr);
    }
    if (d.flat_fragment) pica_vk_fn.DestroyShaderModule(d.device, d.flat_fragment, nullptr);
    if (d.pipeline_cache) pica_vk_fn.DestroyPipelineCache(d.device, d.pipeline_cache, nullptr);
    if (d.pipeline_layout) pica_vk_fn.DestroyPipelineLayout(d.device, d.pipeline_layout, nullptr);
    if (d.set_layout) pica_vk_fn.DestroyDescriptorSetLayout(d.device, d.set_layout, nullptr);
    if (d.halve) pica_vk_fn.DestroyPipeline(d.device, d.halve, nullptr);
    if (d.halve_layout) pica_vk_fn.DestroyPipelineLayout(d.device, d.halve_layout, nullptr);
    if (d.halve_set_layout)
      pica_vk_fn.DestroyDescriptorSetLayout(d.device, d.halve_set_layout, nullptr);
  }
  // From here on only memory is reset. The handles must have been destroyed by now, as these
  // assignments overwrite the last record of them.
  for (BatchSet& set : pica_vk_sets) set = BatchSet{};
  for (ScreenCapture& c : pica_vk_captures.slot) c = ScreenCapture{};
  for (RenderTarget& t : pica_vk_targets.table) t = RenderTarget{};
  pica_vk_targets.count = 0;
  pica_vk_targets.colour = pica_vk_targets.depth = nullptr;
  pica_vk_targets.use_order = 0;
  for (GuestAlias& a : pica_vk_aliases) a = GuestAlias{};
  // The two arrays belong to the batch and must be freed before the assignment below drops their
  // pointers. Freeing null is harmless when no batch was ever opened.
  free(pica_vk_batch.draws);
  free(pica_vk_batch.emitted);
  pica_vk_batch = PicaVkBatch{};
  // Clears the device handle as well, so that a second call skips the destruction above.
  pica_vk = PicaVkDevice{};
  pica_vk_static_ds = 0;
  // These are the values from before any set-up. Without them, a mode chosen in one test would
  // carry over into the next.
  pica_vk_no_gpu_interp = 0;
  pica_vk_gpu_vs_on = 1;
  pica_vk_scale = 1;
  pica_vk_reread_switches();
}
