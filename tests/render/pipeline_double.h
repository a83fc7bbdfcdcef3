// A pipeline table for the draw tests until the real one is built: keys are
// compiled only when asked to compile now (queued ones never finish), with
// the flat-colour fragment module and no blending.
#pragma once
#include <memory>
#include <vector>

#include "render/pica_vk_internal.h"

namespace {
std::vector<std::unique_ptr<PipelineRecord>> g_records;
}

PipelineRecord* pica_vk_find_or_queue_pipeline(const PipelineKey& key, int compile_now, int) {
  for (auto& r : g_records)
    if (memcmp(&r->key, &key, sizeof key) == 0) return r.get();
  auto r = std::make_unique<PipelineRecord>();
  r->key = key;
  r->pipeline = VK_NULL_HANDLE;
  r->spot_pipeline = VK_NULL_HANDLE;
  r->state.store(0);
  if (compile_now) {
    r->pipeline = pica_vk_create_pipeline(key);
    r->state.store(1);
    if (getenv("ZUM_VK_PIPE_TRACE"))
      fprintf(stderr, "vk: pipeline compiled on the spot for target %08x\n",
              pica_vk_targets.colour ? pica_vk_targets.colour->address : 0);
  }
  g_records.push_back(std::move(r));
  return g_records.back().get();
}

int pica_vk_pipeline_ready(const PipelineKey& key) {
  PipelineRecord* r = pica_vk_find_or_queue_pipeline(key, 0, 0);
  return r && r->state.load() == 1;
}

void pica_vk_note_spot_compile(double) {}

VkPipeline pica_vk_create_pipeline(const PipelineKey& key) {
  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = reinterpret_cast<VkShaderModule>(key.vs_module);
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = pica_vk.module[PICA_VK_MODULE_FRAGMENT];
  stages[1].pName = "main";
  VkVertexInputBindingDescription binding{0, 88, VK_VERTEX_INPUT_RATE_VERTEX};
  const VkFormat V4 = VK_FORMAT_R32G32B32A32_SFLOAT, V3 = VK_FORMAT_R32G32B32_SFLOAT;
  VkVertexInputAttributeDescription attrs[6] = {{0, 0, V4, 0},  {1, 0, V4, 16}, {2, 0, V4, 32},
                                                {3, 0, V3, 48}, {4, 0, V4, 60}, {5, 0, V3, 76}};
  VkPipelineVertexInputStateCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  if (stages[0].module == pica_vk.module[PICA_VK_MODULE_PASSTHROUGH]) {
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &binding;
    vi.vertexAttributeDescriptionCount = 6;
    vi.pVertexAttributeDescriptions = attrs;
  }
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
  blend.colorWriteMask = key.write_mask;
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
  ri.depthAttachmentFormat = key.has_depth ? pica_vk.depth_format : VK_FORMAT_UNDEFINED;
  ri.stencilAttachmentFormat =
      key.has_depth && pica_vk.depth_has_stencil ? pica_vk.depth_format : VK_FORMAT_UNDEFINED;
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
  pica_vk_fn.CreateGraphicsPipelines(pica_vk.device, pica_vk.pipeline_cache, 1, &pi, nullptr, &p);
  return p;
}

void pica_vk_reset_pipelines_for_tests() {
  for (auto& r : g_records) {
    if (r->pipeline) pica_vk_fn.DestroyPipeline(pica_vk.device, r->pipeline, nullptr);
    if (r->spot_pipeline) pica_vk_fn.DestroyPipeline(pica_vk.device, r->spot_pipeline, nullptr);
  }
  g_records.clear();
}
