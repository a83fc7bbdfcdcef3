// The OpenGL renderer's small entries of the interface: its settings words,
// the program count and the exit save.
#include "render/pica_gl_internal.h"

std::atomic<int> pica_gl_state{-1};
std::atomic<int> pica_gl_scale_requested{1};
std::atomic<int> pica_gl_aniso{1};
std::atomic<int> pica_gl_preload_on{1};
int pica_gl_gpu_vs_on = 0;

int pica_gl_gpu_vertex_shaders() { return pica_gl_active() && pica_gl_gpu_vs_on; }

void pica_gl_set_resolution(int factor, int aniso) {
  pica_gl_scale_requested.store(factor <= 0 ? 1 : factor > 10 ? 10 : factor);
  pica_gl_aniso.store(aniso <= 0 ? 1 : aniso);
}

void pica_gl_set_preload(int on) { pica_gl_preload_on.store(on); }

int pica_gl_program_count() {
  if (!pica_gl_active()) return 0;
  return pica_gl_ready_programs() + 4;  // and the base programs
}

void pica_gl_save_cache_now() {
  if (pica_gl_active() && pica_gl_unsaved_programs()) pica_gl_save_program_cache();
}
