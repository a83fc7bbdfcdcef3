// A pipeline table for the draw tests until the real one is built: keys are
// compiled only when asked to compile now (queued ones never finish), with
// the flat-colour fragment module and no blending.
#pragma once
#include <memory>
#include <vector>

#include "render/pica_vk_internal.h"
#include "tests/render/vk_renderer.h"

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
  return qmtest::VkRenderer::make_pipeline(reinterpret_cast<VkShaderModule>(key.vs_module),
                                           key.has_depth, key.write_mask);
}

void pica_vk_reset_pipelines_for_tests() {
  for (auto& r : g_records) {
    if (r->pipeline) pica_vk_fn.DestroyPipeline(pica_vk.device, r->pipeline, nullptr);
    if (r->spot_pipeline) pica_vk_fn.DestroyPipeline(pica_vk.device, r->spot_pipeline, nullptr);
  }
  g_records.clear();
}
