// Which ready program draws: the specialised program of the draw's vertex
// shader and fragment state when it is ready, else the generic program of
// that vertex shader, else a base program, so no draw waits or is dropped.
#include <cstdio>
#include <cstdlib>

#include "gpu/gpu.h"
#include "render/pica_gl_internal.h"
#include "render/pica_pipeline_key.h"
#include "render/render.h"

namespace {

constexpr int kFailedKeys = 64;

struct Choice {
  bool switches_read = false;
  bool no_vsgen = false, cpu_fetch = false, dump = false;
  // The last shader key asked for and its translation (-2 none yet, -1 failed).
  uint64_t memo_key = 0;
  int memo_index = -2;
  // Keys whose translation failed, so coming back to one does not translate
  // it (and count a failure) again.
  uint64_t failed[kFailedKeys];
  int failed_count = 0, failed_next = 0;
};
Choice g_choice;

void read_program_switches() {
  if (g_choice.switches_read) return;
  g_choice.switches_read = true;
  g_choice.no_vsgen = getenv("ZUM_VK_NO_VSGEN") != nullptr;
  g_choice.cpu_fetch = getenv("ZUM_VK_CPU_FETCH") != nullptr;
  g_choice.dump = getenv("ZUM_GL_DUMPVS") != nullptr;
}

bool failed_before(uint64_t key) {
  for (int i = 0; i < g_choice.failed_count; ++i)
    if (g_choice.failed[i] == key) return true;
  return false;
}

void remember_failure(uint64_t key) {
  g_choice.failed[g_choice.failed_next] = key;
  g_choice.failed_next = (g_choice.failed_next + 1) % kFailedKeys;
  if (g_choice.failed_count < kFailedKeys) ++g_choice.failed_count;
}

void dump(uint64_t key, const char* text, uint32_t length) {
  char name[32];
  snprintf(name, sizeof name, "vs_%016llx.vert", (unsigned long long)key);
  if (FILE* f = fopen(name, "wb")) {
    fwrite(text, 1, length, f);
    fclose(f);
  }
}

// The translation of the current vertex shader: its index, or -1.
int translation_for_draw() {
  const uint64_t key = pica_gl_host.shader_key();
  if (g_choice.memo_index != -2 && g_choice.memo_key == key) return g_choice.memo_index;
  g_choice.memo_key = key;
  int index = pica_gl_find_translation(key);
  if (index < 0 && !failed_before(key)) {
    const char* text = nullptr;
    uint32_t length = 0;
    if (pica_gl_host.glsl_for_gl(pica_gl_clip_z, &text, &length) != 0) {
      pica_gl_count_translation(false);
    } else {
      if (g_choice.dump) dump(key, text, length);
      index = pica_gl_add_translation(key, text, length);
    }
    if (index < 0) remember_failure(key);
  }
  g_choice.memo_index = index;
  return index;
}

}  // namespace

PicaGlDrawProgram pica_gl_choose_program(int cpu_shaded) {
  read_program_switches();
  PicaGlDrawProgram c;
  c.no_depth_write = pica_gl_no_depth_write();
  const uint32_t flag = uint32_t(c.no_depth_write);
  uint32_t words[PICA_GL_WORDS];
  uint64_t key = 0;
  const bool specialise = pica_gl_specialize != 0;
  if (specialise) {
    pica_spec_words(words, 1);
    key = pica_gl_fragment_key(words, c.no_depth_write);
  }
  auto request = [&](uint32_t kind) {
    return specialise ? pica_gl_request_program(kind, key, flag, words) : 0u;
  };
  if (cpu_shaded) {
    c.kind = 0;
    c.program = request(0);
    if (!c.program) c.program = pica_gl_base_programs[0][flag];
    return c;
  }
  if (!g_choice.no_vsgen && !pica_gl_no_compiler.load(std::memory_order_acquire)) {
    const int t = translation_for_draw();
    if (t >= 0 && pica_gl_translation(t)->status.load(std::memory_order_acquire) != -1) {
      c.kind = 2 + uint32_t(t);
      c.program = request(c.kind);
      if (!c.program) c.program = pica_gl_request_program(c.kind, flag, flag, nullptr);
      if (c.program) return c;
      c.kind = 1;
      c.program = pica_gl_base_programs[1][flag];
      return c;
    }
  }
  c.kind = 1;
  c.program = request(1);
  if (!c.program) c.program = pica_gl_base_programs[1][flag];
  return c;
}

void pica_gl_plan_draw_fetch(PicaGlFetch* out, uint32_t kind, const uint32_t* vertex_numbers,
                             int unique) {
  read_program_switches();
  const int attributes = pica_attribute_count();
  if (kind < 2 || g_choice.cpu_fetch)
    return pica_gl_plan_fetch(out, nullptr, -1, nullptr, attributes, vertex_numbers, unique, false);
  PicaAttributeStream entries[48];
  float defaults[16][4];
  const int n = pica_attribute_layout(entries, defaults);
  pica_gl_plan_fetch(out, entries, n, defaults, attributes, vertex_numbers, unique, true);
}
