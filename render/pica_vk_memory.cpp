// The renderer's Vulkan entry points, its images and host buffers, and its
// capped warnings.
#include <cstdio>
#include <cstring>

#include "render/pica_vk_internal.h"

// Fills a table of Vulkan function pointers, first from the loader's exports and later from one
// device, and the image and buffer helpers call Vulkan through it. Creation follows a fixed order:
// handle, memory requirements, memory type, allocation, bind, then a view or a mapping. Each
// handle goes straight into the caller's struct, so after a -1 the struct still holds what was
// made and the matching destroy function can release it, provided the struct was zeroed
// beforehand. pica_vk.physical and pica_vk.device must be set before anything is created.
PicaVkFunctions pica_vk_default_functions() {
  PicaVkFunctions f{};
#define PICA_VK_LOADER(name) f.name = vk##name;
  PICA_VK_PHYSICAL_FUNCTIONS(PICA_VK_LOADER)
#undef PICA_VK_LOADER
  return f;
}
PicaVkFunctions pica_vk_fn = pica_vk_default_functions();

// Overwrites the entries in the device list with pointers for this device, which skip the loader's
// dispatch; they must not be used with another device. Other entries keep their loader pointers.
void pica_vk_load_device_functions(VkDevice device) {
#define PICA_VK_LOOKUP(name) \
  pica_vk_fn.name = reinterpret_cast<PFN_vk##name>(vkGetDeviceProcAddr(device, "vk" #name));
  PICA_VK_DEVICE_FUNCTIONS(PICA_VK_LOOKUP)
#undef PICA_VK_LOOKUP
}

void pica_vk_warn(PicaVkWarning& w, const char* format, ...) {
  constexpr uint64_t SHOWN = 5;
  // fetch_add returns the old count, so n starts at 1 and is unique to each call, even when
  // threads warn at once.
  uint64_t n = w.count.fetch_add(1, std::memory_order_relaxed) + 1;
  bool decade = false;
  uint64_t decades = 0;  // lines printed at 10, 100, ... up to n
  for (uint64_t d = 10; d <= n; d *= 10) {
    decade |= d == n;
    ++decades;
  }
  // Calls 1 to 5 print, then just 10, 100, 1000 and so on.
  if (n > SHOWN && !decade) return;
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n <= SHOWN) {
    fputs(line, stderr);
    return;
  }
  // One line stands for the ones left out since the last.
  size_t len = strnlen(line, sizeof line);
  // The message's own newline goes, so that the count lands on the same line.
  if (len && line[len - 1] == '\n') line[len - 1] = 0;
  // The current line is already in decades. At n = 100 that is 100 - 5 - 2 = 93 not shown.
  fprintf(stderr, "%s (%llu times so far, %llu of them not shown)\n", line,
          (unsigned long long)n, (unsigned long long)(n - SHOWN - decades));
}

namespace {

// Bit i of `allowed` stands for memory type i. A type matches when it has at least the wanted
// flags; -1 means none does.
int memory_type(uint32_t allowed, VkMemoryPropertyFlags want) {
  VkPhysicalDeviceMemoryProperties mp;
  pica_vk_fn.GetPhysicalDeviceMemoryProperties(pica_vk.physical, &mp);
  for (uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
    if ((allowed & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return int(i);
  }
  return -1;
}

// Memory of the first type with `want` (else `fallback`, when non-zero).
bool allocate(const VkMemoryRequirements& mr, VkMemoryPropertyFlags want,
              VkMemoryPropertyFlags fallback, VkDeviceMemory* out) {
  int type = memory_type(mr.memoryTypeBits, want);
  // The fallback covers a missing memory type, not a failed allocation.
  if (type < 0 && fallback) type = memory_type(mr.memoryTypeBits, fallback);
  if (type < 0) return false;
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = mr.size;
  ai.memoryTypeIndex = uint32_t(type);
  return pica_vk_fn.AllocateMemory(pica_vk.device, &ai, nullptr, out) == VK_SUCCESS;
}

}  // namespace

int pica_vk_create_image(GpuImage* out, uint32_t width, uint32_t height, uint32_t levels,
                         VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect) {
  VkDevice device = pica_vk.device;
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {width, height, 1};
  ii.mipLevels = levels;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (pica_vk_fn.CreateImage(device, &ii, nullptr, &out->image) != VK_SUCCESS) return -1;
  VkMemoryRequirements mr;
  pica_vk_fn.GetImageMemoryRequirements(device, out->image, &mr);
  if (!allocate(mr, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, &out->memory)) return -1;
  if (pica_vk_fn.BindImageMemory(device, out->image, out->memory, 0) != VK_SUCCESS) return -1;
  const VkImageUsageFlags viewed = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                   VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  // Vulkan allows a view only on images with a suitable usage, so a transfer-only image succeeds
  // here with its view left null.
  if (!(usage & viewed)) return 0;
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = out->image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {aspect, 0, levels, 0, 1};
  if (pica_vk_fn.CreateImageView(device, &vi, nullptr, &out->view) != VK_SUCCESS) return -1;
  return 0;
}

int pica_vk_create_host_buffer(HostRing* out, VkDeviceSize size, VkBufferUsageFlags usage,
                               int prefer_cached) {
  VkDevice device = pica_vk.device;
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (pica_vk_fn.CreateBuffer(device, &bi, nullptr, &out->buffer) != VK_SUCCESS) return -1;
  VkMemoryRequirements mr;
  pica_vk_fn.GetBufferMemoryRequirements(device, out->buffer, &mr);
  const VkMemoryPropertyFlags host =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // Both choices are host-coherent, so mapped access needs no explicit flush or invalidate. Cached
  // memory makes CPU reads faster.
  VkMemoryPropertyFlags want = prefer_cached ? host | VK_MEMORY_PROPERTY_HOST_CACHED_BIT : host;
  if (!allocate(mr, want, host, &out->memory)) return -1;
  if (pica_vk_fn.BindBufferMemory(device, out->buffer, out->memory, 0) != VK_SUCCESS) return -1;
  void* mapped = nullptr;
  // The mapping stays in place until the memory is freed.
  if (pica_vk_fn.MapMemory(device, out->memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
    return -1;
  out->mapped = static_cast<uint8_t*>(mapped);
  out->size = size;
  out->fill = 0;
  return 0;
}

// The GPU must have finished with the image. Null handles are skipped and the struct is cleared,
// so half-built images and repeated calls are fine.
void pica_vk_destroy_image(GpuImage* image) {
  VkDevice device = pica_vk.device;
  if (image->view) {
    if (pica_vk_vk11_mode.load(std::memory_order_relaxed))
      video_vk_forget_framebuffers(image->view);
    pica_vk_fn.DestroyImageView(device, image->view, nullptr);
  }
  if (image->image) pica_vk_fn.DestroyImage(device, image->image, nullptr);
  if (image->memory) pica_vk_fn.FreeMemory(device, image->memory, nullptr);
  *image = {};
}

void pica_vk_destroy_host_buffer(HostRing* buffer) {
  VkDevice device = pica_vk.device;
  if (buffer->buffer) pica_vk_fn.DestroyBuffer(device, buffer->buffer, nullptr);
  // Freeing mapped memory unmaps it.
  if (buffer->memory) pica_vk_fn.FreeMemory(device, buffer->memory, nullptr);
  *buffer = {};
}

// The old layout UNDEFINED lets the driver discard the contents, so use this on new images or ones
// about to be overwritten whole. The barrier covers transfer writes only; another kind of first
// access needs its own.
void pica_vk_image_to_general(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, 1};
  pica_vk_fn.CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// At factor 2 without depth_blit, 4 * 960000 = 3840000 bytes are added to the base size.
uint64_t pica_vk_download_ring_size(int depth_blit, int factor) {
  uint64_t size = 8 * PICA_VK_MIB;
  // Two 400x240 pictures of depth and stencil (5 bytes a pixel) at the factor.
  if (!depth_blit) size += uint64_t(factor) * uint64_t(factor) * 960000u;
  return size;
}
