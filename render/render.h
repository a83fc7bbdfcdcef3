// Hardware renderers: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstdint>

void pica_vk_set_preload(int on);
void pica_vk_wait_saver();
int pica_vk_pipeline_count();
void pica_vk_reset_after_load();

// The renderer's running totals (times in µs where named _us, else ns).
struct PicaVkStats {
  std::atomic<uint64_t> draws, batches, target_uploads, texture_uploads;
  std::atomic<uint32_t> vs_compiled, vs_failed;
  std::atomic<uint64_t> passes, passes_no_depth, vertices, indices;
  std::atomic<uint64_t> bytes_hashed, bytes_hashed_unneeded, geometry_shader_draws;
  std::atomic<uint64_t> gpu_us, gpu_depth_us, gpu_no_depth_us, fence_wait_us;
  std::atomic<uint64_t> wait_textures_ns, wait_gx_ns, wait_desc_a_ns, wait_desc_b_ns;
  std::atomic<uint64_t> texture_ns, wait_gpu_ns, list_ns, draw_ns, flush_ns, write_back_ns,
      hash_ns;
};
extern PicaVkStats pica_vk_stats;
