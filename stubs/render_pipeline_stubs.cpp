// The pipeline table and its compile workers are not built yet: no key has a
// pipeline, so the Vulkan draw records nothing.
#include "render/pica_vk_internal.h"

PipelineRecord* pica_vk_find_or_queue_pipeline(const PipelineKey&, int, int) { return nullptr; }
int pica_vk_pipeline_ready(const PipelineKey&) { return 0; }
VkPipeline pica_vk_create_pipeline(const PipelineKey&) { return VK_NULL_HANDLE; }
void pica_vk_note_spot_compile(double) {}
void pica_vk_reset_pipelines_for_tests() {}
