// A small renderer of ImGui's draw data for dynamic rendering: one pipeline,
// the font atlas as its one texture, and vertex and index buffers per frame
// slot, reused round-robin as ImGui's own renderer does.
#include "overlay/vk_menu_renderer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "menu_frag_spv.h"
#include "menu_vert_spv.h"

namespace QM {

namespace {

// A buffer with its own memory, mapped from creation until Destroy. The all-null state means
// empty, and size is then 0, so Ensure sees it as too small.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  VkDeviceSize size = 0;
};

// The geometry of one Draw call. It must stay untouched until the GPU has finished with that
// frame.
struct Slot {
  Buffer vertices, indices;
};

// All the renderer's state, in one global instance. A non-null device marks it as started, which
// is what Shutdown tests; the device itself is borrowed and not destroyed here. The descriptor set
// has no release of its own, since it goes with its pool.
struct Renderer {
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory{};
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkImage font = VK_NULL_HANDLE;
  VkDeviceMemory font_memory = VK_NULL_HANDLE;
  VkImageView font_view = VK_NULL_HANDLE;
  std::vector<Slot> slots;
  size_t next_slot = 0;
} g_r;

// Bit i of bits says whether memory type i is allowed, and the first allowed type with all the
// wanted flags wins. With bits 0b0110, type 1 device-local and type 2 host-visible and coherent, a
// host request gives 2. On failure *out is left as it was.
bool MemoryType(uint32_t bits, VkMemoryPropertyFlags want, uint32_t* out) {
  for (uint32_t i = 0; i < g_r.memory.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (g_r.memory.memoryTypes[i].propertyFlags & want) == want) {
      *out = i;
      return true;
    }
  return false;
}

// Does not wait for the GPU, so the caller must know that no pending work uses the buffer. Freeing
// the memory also ends its mapping, and the reset makes a second call harmless.
void Destroy(Buffer& b) {
  if (b.buffer) vkDestroyBuffer(g_r.device, b.buffer, nullptr);
  if (b.memory) vkFreeMemory(g_r.device, b.memory, nullptr);
  b = Buffer{};
}

// Expects an empty Buffer, since the handles in it are overwritten. After a failure it is empty
// again and nothing is left allocated.
bool MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, Buffer* b) {
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = size;
  bi.usage = usage;
  if (vkCreateBuffer(g_r.device, &bi, nullptr, &b->buffer) != VK_SUCCESS) return false;
  VkMemoryRequirements mr;
  vkGetBufferMemoryRequirements(g_r.device, b->buffer, &mr);
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = mr.size;
  // The order of the tests matters: MemoryType fills in the index that vkAllocateMemory then
  // reads. Coherent memory lets Draw and UploadFont write with a plain memcpy and no flush.
  if (!MemoryType(mr.memoryTypeBits,
                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                  &ai.memoryTypeIndex) ||
      vkAllocateMemory(g_r.device, &ai, nullptr, &b->memory) != VK_SUCCESS ||
      vkBindBufferMemory(g_r.device, b->buffer, b->memory, 0) != VK_SUCCESS ||
      vkMapMemory(g_r.device, b->memory, 0, VK_WHOLE_SIZE, 0, &b->mapped) != VK_SUCCESS) {
    Destroy(*b);
    return false;
  }
  // Keeps the requested size, not the possibly larger mr.size, because that is what the buffer
  // itself can hold.
  b->size = size;
  return true;
}

// Grows a slot's buffer; the slot's last frame has finished by the time it
// comes round again.
bool Ensure(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage) {
  // A buffer that is large enough is kept and does not shrink. Growing drops the old contents,
  // which is fine because Draw rewrites everything it uses. If creation fails the size is 0, so
  // the next use of the slot tries again.
  if (b.size >= size) return true;
  Destroy(b);
  // The floor of 64 KiB saves small menus from repeated growth: 5000 bytes gets 65536, while
  // 100000 gets exactly 100000.
  return MakeBuffer(std::max<VkDeviceSize>(size, 64 * 1024), usage, &b);
}

// The size is in bytes, not 32-bit words, so callers pass sizeof the array. The result code is not
// returned; MakePipeline tests the handle instead.
VkShaderModule Module(const uint32_t* code, size_t bytes) {
  VkShaderModuleCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  ci.codeSize = bytes;
  ci.pCode = code;
  VkShaderModule m = VK_NULL_HANDLE;
  vkCreateShaderModule(g_r.device, &ci, nullptr, &m);
  return m;
}

// Builds the sampler, both layouts and the pipeline, stopping at the first failure. What was
// already made stays in g_r for VkMenuRendererInit to release through Shutdown. The format must
// equal that of the colour attachment the menu is drawn into.
bool MakePipeline(VkFormat format) {
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  si.maxLod = 1;
  if (vkCreateSampler(g_r.device, &si, nullptr, &g_r.sampler) != VK_SUCCESS) return false;
  // The sampler is built into the set layout as an immutable one, so it has to outlive the layout;
  // Shutdown destroys it afterwards.
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                       VK_SHADER_STAGE_FRAGMENT_BIT, &g_r.sampler};
  VkDescriptorSetLayoutCreateInfo dl{};
  dl.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  dl.bindingCount = 1;
  dl.pBindings = &binding;
  if (vkCreateDescriptorSetLayout(g_r.device, &dl, nullptr, &g_r.set_layout) != VK_SUCCESS)
    return false;
  // Sixteen bytes: scale x and y, then translation x and y, in the order Draw fills its block.
  VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
  VkPipelineLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  li.setLayoutCount = 1;
  li.pSetLayouts = &g_r.set_layout;
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &range;
  if (vkCreatePipelineLayout(g_r.device, &li, nullptr, &g_r.layout) != VK_SUCCESS) return false;

  VkShaderModule vs = Module(spirv_menu_vert, sizeof spirv_menu_vert);
  VkShaderModule fs = Module(spirv_menu_frag, sizeof spirv_menu_frag);
  VkPipelineShaderStageCreateInfo stages[2]{};
  for (auto& s : stages) {
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    s.pName = "main";
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fs;
  VkVertexInputBindingDescription vb{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
  // offsetof keeps these in step with ImDrawVert. The colour is four packed bytes, which UNORM
  // turns into floats from 0 to 1, so 255 arrives as 1.0.
  VkVertexInputAttributeDescription va[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, uint32_t(offsetof(ImDrawVert, pos))},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, uint32_t(offsetof(ImDrawVert, uv))},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, uint32_t(offsetof(ImDrawVert, col))},
  };
  VkPipelineVertexInputStateCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vi.vertexBindingDescriptionCount = 1;
  vi.pVertexBindingDescriptions = &vb;
  vi.vertexAttributeDescriptionCount = 3;
  vi.pVertexAttributeDescriptions = va;
  VkPipelineInputAssemblyStateCreateInfo ia{};
  ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{};
  vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // Counts without pointers, because both are dynamic state: Draw has to set a viewport and a
  // scissor before it draws.
  vp.viewportCount = vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{};
  rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // With culling off, triangles of either winding are drawn.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.lineWidth = 1;
  VkPipelineMultisampleStateCreateInfo ms{};
  ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend{};
  // Ordinary alpha blending for colour: white at alpha 0.5 over black gives 0.5. Alpha itself
  // accumulates coverage, so 0.5 over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
  blend.blendEnable = VK_TRUE;
  blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.colorBlendOp = VK_BLEND_OP_ADD;
  blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.alphaBlendOp = VK_BLEND_OP_ADD;
  blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                         VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  cb.attachmentCount = 1;
  cb.pAttachments = &blend;
  // Left at zero, which turns the depth and stencil tests off: what is drawn later covers what
  // came before, as ImGui's order expects.
  VkPipelineDepthStencilStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dy{};
  dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dy.dynamicStateCount = 2;
  dy.pDynamicStates = dyn;
  // Dynamic rendering has no render pass object to supply the attachment format, so it is chained
  // in through pNext.
  VkPipelineRenderingCreateInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachmentFormats = &format;
  VkGraphicsPipelineCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pi.pNext = &ri;
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &vi;
  pi.pInputAssemblyState = &ia;
  pi.pViewportState = &vp;
  pi.pRasterizationState = &rs;
  pi.pMultisampleState = &ms;
  pi.pDepthStencilState = &ds;
  pi.pColorBlendState = &cb;
  pi.pDynamicState = &dy;
  pi.layout = g_r.layout;
  const bool ok = vs && fs &&
                  vkCreateGraphicsPipelines(g_r.device, VK_NULL_HANDLE, 1, &pi, nullptr,
                                            &g_r.pipeline) == VK_SUCCESS;
  // A finished pipeline no longer needs its shader modules, so they go on success and on failure
  // alike.
  if (vs) vkDestroyShaderModule(g_r.device, vs, nullptr);
  if (fs) vkDestroyShaderModule(g_r.device, fs, nullptr);
  return ok;
}

// Moves the font image, with its one mip level and one layer, between layouts. The queue family
// stays the same, so no ownership transfer is asked for.
void Barrier(VkCommandBuffer cb, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
             VkAccessFlags dst, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = g_r.font;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// The atlas goes up through a one-off command buffer on the shared queue.
bool UploadFont(const OverlayVulkanInit& init) {
  // The atlas owns these pixels; they are read here and not freed.
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  // Four bytes per RGBA texel, widened before multiplying so that the product is not computed in
  // int: 512 by 128 gives 262144.
  const VkDeviceSize bytes = VkDeviceSize(w) * VkDeviceSize(h) * 4;
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {uint32_t(w), uint32_t(h), 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (vkCreateImage(g_r.device, &ii, nullptr, &g_r.font) != VK_SUCCESS) return false;
  VkMemoryRequirements mr;
  vkGetImageMemoryRequirements(g_r.device, g_r.font, &mr);
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = mr.size;
  if (!MemoryType(mr.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &ai.memoryTypeIndex) ||
      vkAllocateMemory(g_r.device, &ai, nullptr, &g_r.font_memory) != VK_SUCCESS ||
      vkBindImageMemory(g_r.device, g_r.font, g_r.font_memory, 0) != VK_SUCCESS)
    return false;
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = g_r.font;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = VK_FORMAT_R8G8B8A8_UNORM;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (vkCreateImageView(g_r.device, &vi, nullptr, &g_r.font_view) != VK_SUCCESS) return false;

  // Held in a local and not in g_r, so Shutdown would not find it: it has to be destroyed here
  // whether the upload works or not.
  Buffer staging;
  if (!MakeBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, &staging)) return false;
  memcpy(staging.mapped, pixels, size_t(bytes));
  const bool ok = VkSubmitOnce(init, [&](VkCommandBuffer cb) {
    // UNDEFINED lets the driver discard the old contents, which is right because the copy covers
    // the whole image. Nothing earlier touched it, so there is no source access to wait for.
    Barrier(cb, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
            VK_PIPELINE_STAGE_TRANSFER_BIT);
    // The row length and image height left at 0 mean tightly packed rows, which is how the atlas
    // was copied into the staging buffer.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {uint32_t(w), uint32_t(h), 1};
    vkCmdCopyBufferToImage(cb, staging.buffer, g_r.font, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &copy);
    // Makes the copied texels visible to the fragment shader and leaves the image in the layout
    // that MakeDescriptor names.
    Barrier(cb, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    return true;
  });
  Destroy(staging);
  return ok;
}

// Runs after MakePipeline and UploadFont, because it uses the set layout of the first and the
// image view of the second.
bool MakeDescriptor() {
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
  VkDescriptorPoolCreateInfo dp{};
  dp.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  dp.maxSets = 1;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = &size;
  if (vkCreateDescriptorPool(g_r.device, &dp, nullptr, &g_r.pool) != VK_SUCCESS) return false;
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = g_r.pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &g_r.set_layout;
  if (vkAllocateDescriptorSets(g_r.device, &ai, &g_r.set) != VK_SUCCESS) return false;
  // The layout must be the one the upload's last barrier leaves the image in.
  VkDescriptorImageInfo ii{g_r.sampler, g_r.font_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w{};
  w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w.dstSet = g_r.set;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &ii;
  vkUpdateDescriptorSets(g_r.device, 1, &w, 0, nullptr);
  return true;
}

}  // namespace

// Records, submits and blocks until the GPU has finished, so the caller may free what the commands
// used once it returns true. It works from init alone and needs no running renderer. If record
// returns false, nothing is submitted and the result is false.
bool VkSubmitOnce(const OverlayVulkanInit& init,
                  const std::function<bool(VkCommandBuffer)>& record) {
  VkCommandPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pi.queueFamilyIndex = init.queue_family;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkCommandBufferAllocateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ci.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ci.commandBufferCount = 1;
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Each step runs only if those before it succeeded, and the cleanup at the end tests the
  // handles, so all outcomes leave by the same path.
  bool ok = vkCreateCommandPool(init.device, &pi, nullptr, &pool) == VK_SUCCESS;
  ci.commandPool = pool;
  ok = ok && vkAllocateCommandBuffers(init.device, &ci, &cb) == VK_SUCCESS &&
       vkCreateFence(init.device, &fi, nullptr, &fence) == VK_SUCCESS;
  if (ok) {
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ok = vkBeginCommandBuffer(cb, &bi) == VK_SUCCESS && record(cb) &&
         vkEndCommandBuffer(cb) == VK_SUCCESS;
  }
  if (ok) {
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    // A queue must not be used by two threads at once, so the shared mutex is held through the
    // submit and the wait. The caller must not already hold it, or this would deadlock; a null
    // pointer means no locking.
    std::unique_lock<std::mutex> lock;
    if (init.upload_mutex) lock = std::unique_lock<std::mutex>(*init.upload_mutex);
    ok = vkQueueSubmit(init.queue, 1, &si, fence) == VK_SUCCESS &&
         vkWaitForFences(init.device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
  }
  if (fence) vkDestroyFence(init.device, fence, nullptr);
  // Destroying the pool also frees its command buffer.
  if (pool) vkDestroyCommandPool(init.device, pool, nullptr);
  return ok;
}

// Starts from a clean state, so it can be called again to rebuild everything, provided the GPU has
// finished with the old objects. ImGui's context and fonts must be ready, because the atlas is
// read here.
bool VkMenuRendererInit(const OverlayVulkanInit& init) {
  VkMenuRendererShutdown();
  g_r.device = init.device;
  vkGetPhysicalDeviceMemoryProperties(init.physical_device, &g_r.memory);
  // One more slot than there are images, and at least three: 2 images give 3 slots, 4 give 5. A
  // slot comes round again only after that many draws.
  g_r.slots.resize(std::max(init.image_count + 1, 3u));
  const bool ok = MakePipeline(VkFormat(init.color_format)) && UploadFont(init) && MakeDescriptor();
  if (!ok) {
    VkMenuRendererShutdown();
    return false;
  }
  // Draw binds g_r.set for all commands and does not read this ID back.
  ImGui::GetIO().Fonts->SetTexID(ImTextureID(g_r.set));
  return true;
}

// Records into cmd, which must be inside a dynamic rendering pass with the format given at start.
// Each call that gets past the early returns takes a slot, so more than one call per frame brings
// slots round sooner. Without a pipeline, vertices or a visible area it records nothing.
void VkMenuRendererDraw(ImDrawData* data, VkCommandBuffer cmd) {
  if (!g_r.pipeline || !data || data->TotalVtxCount <= 0) return;
  const float fb_w = data->DisplaySize.x * data->FramebufferScale.x;
  const float fb_h = data->DisplaySize.y * data->FramebufferScale.y;
  if (fb_w <= 0 || fb_h <= 0) return;
  Slot& slot = g_r.slots[g_r.next_slot];
  g_r.next_slot = (g_r.next_slot + 1) % g_r.slots.size();
  const VkDeviceSize vbytes = VkDeviceSize(data->TotalVtxCount) * sizeof(ImDrawVert);
  const VkDeviceSize ibytes = VkDeviceSize(data->TotalIdxCount) * sizeof(ImDrawIdx);
  if (!Ensure(slot.vertices, vbytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
      !Ensure(slot.indices, ibytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT))
    return;
  // Joins all the lists into one vertex and one index buffer. The indices are copied unchanged and
  // still count from the start of their own list; the draw loop makes up for that with vtx_base.
  auto* v = static_cast<ImDrawVert*>(slot.vertices.mapped);
  auto* i = static_cast<ImDrawIdx*>(slot.indices.mapped);
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    memcpy(v, list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    memcpy(i, list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    v += list->VtxBuffer.Size;
    i += list->IdxBuffer.Size;
  }

  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_r.pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_r.layout, 0, 1, &g_r.set, 0,
                          nullptr);
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &slot.vertices.buffer, &offset);
  // ImDrawIdx can be set to 16 or 32 bits when ImGui is built, and the index type has to follow
  // it.
  vkCmdBindIndexBuffer(cmd, slot.indices.buffer, 0,
                       sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  const VkViewport viewport{0, 0, fb_w, fb_h, 0, 1};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  // Maps ImGui's coordinates to -1..1. For a width of 1280 at position 0 the scale is 0.0015625
  // and the translation -1, so x = 640 lands on 0 and 1280 on 1. Both y axes point down, so
  // nothing is flipped.
  const float scale[2] = {2.0f / data->DisplaySize.x, 2.0f / data->DisplaySize.y};
  const float block[4] = {scale[0], scale[1], -1.0f - data->DisplayPos.x * scale[0],
                          -1.0f - data->DisplayPos.y * scale[1]};
  vkCmdPushConstants(cmd, g_r.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof block, block);

  const ImVec2 off = data->DisplayPos, fs = data->FramebufferScale;
  int vtx_base = 0, idx_base = 0;
  for (int n = 0; n < data->CmdListsCount; ++n) {
    const ImDrawList* list = data->CmdLists[n];
    for (const ImDrawCmd& c : list->CmdBuffer) {
      if (c.UserCallback) {
        c.UserCallback(list, &c);
        continue;
      }
      // Moves the clip rectangle into framebuffer pixels: x from 100 to 300 at scale 1.5 becomes
      // 150 to 450. The lower bound of 0 is needed because Vulkan forbids a negative scissor
      // offset.
      const float x0 = std::max(0.0f, (c.ClipRect.x - off.x) * fs.x);
      const float y0 = std::max(0.0f, (c.ClipRect.y - off.y) * fs.y);
      const float x1 = std::min(fb_w, (c.ClipRect.z - off.x) * fs.x);
      const float y1 = std::min(fb_h, (c.ClipRect.w - off.y) * fs.y);
      // An empty or inverted rectangle must be dropped here, since a negative width would not
      // survive the conversion to unsigned below.
      if (x1 <= x0 || y1 <= y0) continue;
      const VkRect2D scissor{{int32_t(x0), int32_t(y0)}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
      vkCmdSetScissor(cmd, 0, 1, &scissor);
      // Offsets in a command count from its own list. After a first list of 400 vertices and 600
      // indices, an IdxOffset of 30 starts at index 630, and 400 is added to each index value.
      vkCmdDrawIndexed(cmd, c.ElemCount, 1, c.IdxOffset + uint32_t(idx_base),
                       int32_t(c.VtxOffset) + vtx_base, 0);
    }
    // Advanced once per list, after all its commands, by the same sizes the copy loop used.
    vtx_base += list->VtxBuffer.Size;
    idx_base += list->IdxBuffer.Size;
  }
}

// Does nothing if the renderer was not started, and also cleans up after a start that failed
// halfway, as each handle is tested. It does not wait, so the GPU must have finished with these
// objects first.
void VkMenuRendererShutdown() {
  if (!g_r.device) return;
  VkDevice d = g_r.device;
  for (Slot& s : g_r.slots) {
    Destroy(s.vertices);
    Destroy(s.indices);
  }
  if (g_r.pool) vkDestroyDescriptorPool(d, g_r.pool, nullptr);
  // The view goes before its image, and the image before the memory it is bound to.
  if (g_r.font_view) vkDestroyImageView(d, g_r.font_view, nullptr);
  if (g_r.font) vkDestroyImage(d, g_r.font, nullptr);
  if (g_r.font_memory) vkFreeMemory(d, g_r.font_memory, nullptr);
  if (g_r.pipeline) vkDestroyPipeline(d, g_r.pipeline, nullptr);
  if (g_r.layout) vkDestroyPipelineLayout(d, g_r.layout, nullptr);
  if (g_r.set_layout) vkDestroyDescriptorSetLayout(d, g_r.set_layout, nullptr);
  if (g_r.sampler) vkDestroySampler(d, g_r.sampler, nullptr);
  // Clears the device and pipeline as well, so a later Draw or a second Shutdown returns at once,
  // and the slot counter starts from 0 again.
  g_r = Renderer{};
}

}  // namespace QM
