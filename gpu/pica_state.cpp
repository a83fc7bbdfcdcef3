// The PICA section of a save state: the register file, shader memory,
// uniforms, attributes, lookup tables and the port cursors, as raw
// little-endian words. Frame interpolation keeps its snapshots in the same form.
#include <cstring>
#include <memory>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

namespace {

struct PicaSection {
  uint32_t registers[PICA_REGISTER_COUNT];
  uint32_t program[4096];
  uint32_t descriptors[128];
  uint32_t program_index, descriptor_index;
  float uniforms[96][4];
  uint32_t uniform_index, uniform_words[4], uniform_count;
  float fixed_attributes[16][4];
  uint32_t attribute_index, attribute_words[3], attribute_count;
  uint32_t lighting[24][256];
  uint32_t fog[128];
  uint32_t lut_entry, lut_table, fog_index;
};
static_assert(sizeof(PicaSection) % 4 == 0);

// The section is raw words in this order, so a copy in memory is its bytes.
void collect(PicaSection* s) {
  const PicaPorts& p = g_pica_ports;
  memcpy(s->registers, PicaRegisterFile, sizeof s->registers);
  memcpy(s->program, PicaShaderMemory.program, sizeof s->program);
  memcpy(s->descriptors, PicaShaderMemory.descriptors, sizeof s->descriptors);
  s->program_index = p.program_index;
  s->descriptor_index = p.descriptor_index;
  memcpy(s->uniforms, PicaFloatUniforms, sizeof s->uniforms);
  s->uniform_index = p.uniform_index;
  memcpy(s->uniform_words, p.uniform_words, sizeof s->uniform_words);
  s->uniform_count = p.uniform_count;
  memcpy(s->fixed_attributes, p.fixed_attributes, sizeof s->fixed_attributes);
  s->attribute_index = p.attribute_index;
  memcpy(s->attribute_words, p.attribute_words, sizeof s->attribute_words);
  s->attribute_count = p.attribute_count;
  memcpy(s->lighting, PicaLookupTables.lighting, sizeof s->lighting);
  memcpy(s->fog, PicaLookupTables.fog, sizeof s->fog);
  s->lut_entry = p.lut_entry;
  s->lut_table = p.lut_table;
  s->fog_index = p.fog_index;
}

// A file or a snapshot may hold any cursor values; each goes back into its
// range so that the next port write stays inside its array. A half-filled
// word buffer with an impossible count starts over.
void apply(const PicaSection& s) {
  PicaPorts& p = g_pica_ports;
  memcpy(PicaRegisterFile, s.registers, sizeof s.registers);
  memcpy(PicaShaderMemory.program, s.program, sizeof s.program);
  memcpy(PicaShaderMemory.descriptors, s.descriptors, sizeof s.descriptors);
  p.program_index = s.program_index & 0xFFF;
  p.descriptor_index = s.descriptor_index & 0x7F;
  memcpy(PicaFloatUniforms, s.uniforms, sizeof s.uniforms);
  p.uniform_index = s.uniform_index & 0xFF;
  memcpy(p.uniform_words, s.uniform_words, sizeof p.uniform_words);
  p.uniform_count = s.uniform_count < 4 ? s.uniform_count : 0;
  memcpy(p.fixed_attributes, s.fixed_attributes, sizeof p.fixed_attributes);
  p.attribute_index = s.attribute_index & 0xF;
  memcpy(p.attribute_words, s.attribute_words, sizeof p.attribute_words);
  p.attribute_count = s.attribute_count < 3 ? s.attribute_count : 0;
  memcpy(PicaLookupTables.lighting, s.lighting, sizeof s.lighting);
  memcpy(PicaLookupTables.fog, s.fog, sizeof s.fog);
  p.lut_entry = s.lut_entry & 0xFF;
  p.lut_table = s.lut_table & 0x1F;
  p.fog_index = s.fog_index & 0x7F;
}

}  // namespace

void pica_save_state(StateWriter* w) {
  auto s = std::make_unique<PicaSection>();
  collect(s.get());
  state_put(w, s.get(), sizeof *s);
}

int pica_load_state(StateReader* r) {
  auto s = std::make_unique<PicaSection>();
  state_get(r, s.get(), sizeof *s);
  if (r->damaged) return -1;
  if (r->check) return 0;
  apply(*s);
  PicaShaderMemory.generation.fetch_add(1);
  PicaLookupTables.generation.fetch_add(1);
  // Vertices that were waiting belong to the state left behind.
  g_pica_immediate.count = 0;
  g_pica_immediate.attribute = 0;
  return 0;
}
