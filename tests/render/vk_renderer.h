// The Vulkan renderer on a headless test device that stands in for the
// presenter's: the renderer's set-up, render targets, a flat-colour pipeline
// and recorded draws, for the renderer's tests and benchmarks.
#pragma once

#include <unistd.h>
#include <vulkan/vulkan_core.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/video/vk_device.h"
#include "video/video_internal.h"

namespace qmtest {

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = uint8_t(rng());
  return v;
}

// Guest bytes written as the CPU would (pages marked), and read.
inline void put_guest(uint32_t address, const std::vector<uint8_t>& bytes) {
  memcpy(guest_ptr(address), bytes.data(), bytes.size());
  native_mark_pages_written(address, address + uint32_t(bytes.size()));
}
inline std::vector<uint8_t> get_guest(uint32_t address, size_t n) {
  return std::vector<uint8_t>(guest_ptr(address), guest_ptr(address) + n);
}

// One GX command through the runner, as the game's queue would hand it over.
inline void run_gx(uint8_t id, std::initializer_list<uint32_t> params) {
  GxCommand c{};
  c.id = id;
  int i = 0;
  for (uint32_t p : params) c.p[i++] = p;
  int irq[2];
  gx_run_command(&c, nullptr, irq);
}

class VkRenderer {
 public:
  // Synchronization validation too, when the validation layer is there.
  // The renderer reads and writes its cache files in the current folder
  // (zum_pipelines.bin whatever the preload switch says): each program works
  // in a folder of its own, never in one that other test programs share.
  static VkTestDevice* open_device() {
    static const std::string folder = make_program_temp_dir("vk-renderer");
    if (!folder.empty() && chdir(folder.c_str()) != 0) perror("chdir");
    auto* dev = new VkTestDevice(true, true, true);
    if (dev->error.empty()) {
      video_vk_init_push_descriptors(dev->device, dev->push_descriptors);
      video_vk_share_queue(dev->queue);
      video_vk_set_cache_device(dev->device);
    }
    device_ = dev;
    return dev;
  }

  // What the presenter would say of its device.
  static inline uint32_t driver_id = 0, driver_version = 0;

  // The renderer's host: the test device lent, no OpenGL, sleeps counted.
  static inline uint64_t sleeps = 0;
  static void lend_device() {
    pica_vk_host = pica_vk_default_host();
    pica_vk_host.uses_opengl = [] { return 0; };
    pica_vk_host.device_handles = [](VkPhysicalDevice* p, VkDevice* d, VkQueue* q, uint32_t* f) {
      *p = device_->physical;
      *d = device_->device;
      *q = device_->queue;
      *f = device_->family;
      return 0;
    };
    pica_vk_host.driver_id = [] { return driver_id; };
    pica_vk_host.driver_version = [] { return driver_version; };
    pica_vk_host.load_store_none = [] { return 0; };
    pica_vk_host.sleep_ns = [](int64_t) { ++sleeps; };
  }

  // Forgets the renderer, then sets it up again on the test device.
  static int start() {
    stop();
    setenv("ZUM_NO_PRELOAD", "1", 1);
    lend_device();
    return pica_vk_init();
  }

  // Submits that fail, as a driver's can.
  static VKAPI_ATTR VkResult VKAPI_CALL failing_submit(VkQueue, uint32_t, const VkSubmitInfo*,
                                                      VkFence) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  // Ends the open batch with its work lost: its own submit fails, or
  // (kicked) that of a part kicked early while the rest goes out as usual.
  static void lose_batch(bool kicked) {
    video_vk_calls.queue_submit = failing_submit;
    if (kicked) {
      pica_vk_kick_batch();
    } else {
      pica_vk_end_list();
    }
    video_vk_calls.queue_submit = vkQueueSubmit;
    if (kicked) pica_vk_end_list();
  }

  static void stop() {
    destroy_pipelines();
    pica_vk_reset_for_tests();
    pica_vk_fn = pica_vk_default_functions();
    pica_vk_host = pica_vk_default_host();
    driver_id = driver_version = 0;
    sleeps = 0;
  }

  // A render target of size x size at 1x in the table, moved to the general
  // layout in the open batch.
  static RenderTarget* make_target(uint32_t address, bool depth, uint32_t size = 16) {
    PicaVkTargets& t = pica_vk_targets;
    RenderTarget* r = &t.table[t.count++];
    *r = RenderTarget{};
    r->address = address;
    r->width = r->height = size;
    r->is_depth = depth;
    r->format = depth ? 3 : 0;
    VkFormat format = depth ? pica_vk.depth_format : VkFormat(VK_FORMAT_R8G8B8A8_UNORM);
    VkImageAspectFlags aspect =
        depth ? pica_vk.depth_aspect : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageUsageFlags usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
        (depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
               : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    if (pica_vk_create_image(&r->image, size, size, 1, format, usage, aspect) != 0) return nullptr;
    if (!pica_vk_batch.open) pica_vk_begin_batch();
    pica_vk_image_to_general(pica_vk_batch.transfer_cb, r->image.image, aspect);
    return r;
  }

  // The flat-colour pipeline for CPU-shaded vertices, with every piece of
  // state the draws set dynamically; with or without the depth format.
  static VkPipeline pipeline(bool depth) {
    VkPipeline& p = depth ? with_depth_ : without_depth_;
    if (!p) p = make_pipeline(pica_vk.module[PICA_VK_MODULE_PASSTHROUGH], depth, 0xF);
    return p;
  }

  static VkSampler sampler() {
    if (!sampler_) {
      VkSamplerCreateInfo si{};
      si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
      vkCreateSampler(pica_vk.device, &si, nullptr, &sampler_);
    }
    return sampler_;
  }

  // One triangle over the whole target in `rgba`, its three vertices at the
  // start of the vertex ring; the indices of draw `tag` at tag x 16 in the
  // index ring.
  static void write_vertices(const float rgba[4]) {
    float* v = reinterpret_cast<float*>(pica_vk_batch.ring[PICA_VK_RING_VERTEX].mapped);
    const float pos[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    for (int i = 0; i < 3; ++i) {
      float* out = v + 22 * i;
      memset(out, 0, 22 * sizeof(float));
      out[0] = pos[i][0];
      out[1] = pos[i][1];
      out[3] = 1;
      memcpy(out + 4, rgba, 4 * sizeof(float));
    }
  }

  static DrawRecord* add_draw(RenderTarget* colour, RenderTarget* depth, uint32_t tag) {
    PicaVkBatch& b = pica_vk_batch;
    uint32_t* idx = reinterpret_cast<uint32_t*>(b.ring[PICA_VK_RING_INDEX].mapped + tag * 16);
    idx[0] = 0;
    idx[1] = 1;
    idx[2] = 2;
    DrawRecord* r = pica_vk_append_draw();
    r->colour = colour;
    r->depth = depth;
    r->pipeline = pipeline(depth != nullptr);
    float size = float(colour->width * uint32_t(pica_vk_scale));
    r->viewport = {0, 0, size, size, 0, 1};
    r->scissor = {{0, 0}, {uint32_t(size), uint32_t(size)}};
    r->cull_mode = VK_CULL_MODE_NONE;
    r->depth_compare_op = VK_COMPARE_OP_ALWAYS;
    r->stencil_compare_op = VK_COMPARE_OP_ALWAYS;
    r->stencil_fail_op = r->stencil_depth_fail_op = r->stencil_pass_op = VK_STENCIL_OP_KEEP;
    r->stencil_compare_mask = r->stencil_write_mask = 0xFF;
    r->buffers[0] = {b.ring[PICA_VK_RING_UNIFORM].buffer, 0, 256};
    r->buffers[1] = {b.ring[PICA_VK_RING_STORAGE1].buffer, 0, 256};
    for (VkDescriptorImageInfo& image : r->images)
      image = {sampler(), pica_vk.blank.view, VK_IMAGE_LAYOUT_GENERAL};
    r->vertex_offset = 0;
    r->index_offset = uint64_t(tag) * 16;
    r->index_count = 3;
    return r;
  }

  // The image's bytes, once the GPU is done with it (the renderer waits idle).
  static std::string read_image(VkImage image, uint32_t width, uint32_t height,
                                VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT,
                                uint32_t bytes_per_pixel = 4, uint32_t level = 0) {
    pica_vk_wait_idle();
    VkDeviceSize size = VkDeviceSize(width) * height * bytes_per_pixel;
    VkBufferRes out = device_->make_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    device_->run([&](VkCommandBuffer cb) {
      VkBufferImageCopy copy{};
      copy.imageSubresource = {aspect, level, 0, 1};
      copy.imageExtent = {width, height, 1};
      vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_GENERAL, out.buffer, 1, &copy);
    });
    std::string bytes(static_cast<const char*>(out.mapped), size);
    device_->destroy(out);
    return bytes;
  }

  // The renderer's fragment modules read the draw's blocks and textures,
  // which the recorded test draws do not bind.
  static VkShaderModule flat_fragment() {
    if (!flat_fragment_) {
      PicaVkSpirv code = pica_vk_flat_fragment_spirv(pica_vk_vk11_mode.load());
      VkShaderModuleCreateInfo mi{};
      mi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
      mi.codeSize = code.bytes;
      mi.pCode = code.words;
      vkCreateShaderModule(pica_vk.device, &mi, nullptr, &flat_fragment_);
    }
    return flat_fragment_;
  }

  // A pipeline with the flat-colour fragment module, no blending and every
  // piece of state the draws set dynamically. The passthrough module takes
  // its vertices as vertex input; any other reads its own.
  static VkPipeline make_pipeline(VkShaderModule vertex, bool depth, uint8_t write_mask) {
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertex;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = flat_fragment();
    stages[1].pName = "main";
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    if (vertex == pica_vk.module[PICA_VK_MODULE_PASSTHROUGH]) vi = pica_vk_cpu_vertex_input();
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = write_mask;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    const VkDynamicState dynamic[] = {
        VK_DYNAMIC_STATE_VIEWPORT,           VK_DYNAMIC_STATE_SCISSOR,
        VK_DYNAMIC_STATE_BLEND_CONSTANTS,    VK_DYNAMIC_STATE_STENCIL_COMPARE_MASK,
        VK_DYNAMIC_STATE_STENCIL_WRITE_MASK, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
        VK_DYNAMIC_STATE_CULL_MODE,          VK_DYNAMIC_STATE_FRONT_FACE,
        VK_DYNAMIC_STATE_DEPTH_TEST_ENABLE,  VK_DYNAMIC_STATE_DEPTH_WRITE_ENABLE,
        VK_DYNAMIC_STATE_DEPTH_COMPARE_OP,   VK_DYNAMIC_STATE_STENCIL_TEST_ENABLE,
        VK_DYNAMIC_STATE_STENCIL_OP};
    VkPipelineDynamicStateCreateInfo dy{};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dy.dynamicStateCount = uint32_t(sizeof dynamic / sizeof dynamic[0]);
    dy.pDynamicStates = dynamic;
    VkFormat colour = VK_FORMAT_R8G8B8A8_UNORM;
    VkPipelineRenderingCreateInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &colour;
    ri.depthAttachmentFormat = depth ? pica_vk.depth_format : VK_FORMAT_UNDEFINED;
    ri.stencilAttachmentFormat =
        depth && pica_vk.depth_has_stencil ? pica_vk.depth_format : VK_FORMAT_UNDEFINED;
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
    pi.layout = pica_vk.pipeline_layout;
    VkPipeline p = VK_NULL_HANDLE;
    vkCreateGraphicsPipelines(pica_vk.device, pica_vk.pipeline_cache, 1, &pi, nullptr, &p);
    return p;
  }

  static void destroy_pipelines() {
    if (!device_ || !device_->device) return;
    vkDeviceWaitIdle(device_->device);
    for (VkPipeline* p : {&with_depth_, &without_depth_}) {
      if (*p) vkDestroyPipeline(device_->device, *p, nullptr);
      *p = VK_NULL_HANDLE;
    }
    if (sampler_) vkDestroySampler(device_->device, sampler_, nullptr);
    sampler_ = VK_NULL_HANDLE;
    if (flat_fragment_) vkDestroyShaderModule(device_->device, flat_fragment_, nullptr);
    flat_fragment_ = VK_NULL_HANDLE;
  }

 private:
  static inline VkTestDevice* device_ = nullptr;
  static inline VkPipeline with_depth_ = VK_NULL_HANDLE, without_depth_ = VK_NULL_HANDLE;
  static inline VkSampler sampler_ = VK_NULL_HANDLE;
  static inline VkShaderModule flat_fragment_ = VK_NULL_HANDLE;

};

}  // namespace qmtest
