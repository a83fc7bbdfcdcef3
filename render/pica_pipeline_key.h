// The fragment shader's specialisation words and the record that names a
// Vulkan pipeline. Plain integers only: the OpenGL renderer includes this for
// the words without pulling Vulkan in.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int PICA_SPEC_WORDS = 38;

// Constant ids of the fragment shader (word i is the constant with id i).
enum PicaSpecWord : int {
  SC_ON = 0,
  SC_SRC0 = 1,   // 1-6: combiner sources
  SC_OPS0 = 7,   // 7-12: operands
  SC_CMB0 = 13,  // 13-18: combine modes
  SC_SCL0 = 19,  // 19-24: scales
  SC_BUFCFG = 25,
  SC_ALPHA = 26,
  SC_TEXEN = 27,
  SC_LIGHT = 28,
  SC_ZBUF = 29,
  SC_LC0 = 30,
  SC_LC1 = 31,
  SC_LNUM = 32,
  SC_LPERM = 33,
  SC_LABS = 34,
  SC_LIN = 35,
  SC_LSCL = 36,
  SC_LCFG = 37,
};
// SC_LNUM of a lit draw whose lighting is read from the registers.
constexpr uint32_t PICA_SC_LNUM_UNSPECIALISED = 0x80000000u;

// Words 0-37 from the PICA registers with SC_ON = 1. Only register bits that
// select code in the fragment shader are kept, so draws that differ in
// colours, reference values or table contents share their words. Without
// light specialisation a lit draw gets SC_LNUM = 0x80000000 and no other
// lighting word.
void pica_spec_words(uint32_t words[PICA_SPEC_WORDS], int specialise_lighting);

// Wrap mode of a texture unit's parameter register, 0-3 (clamp to edge, clamp
// to border, repeat, mirrored repeat): S from bits 12-14, T from bits 8-10.
// The hardware's modes 4 and 5 clamp like 0 and 1; 6 and 7 repeat.
int pica_texture_wrap(uint32_t parameters, int t_axis);

// ---------------------------------------------------------------------------
// The pipeline key: 176 bytes, compared and hashed whole, stored in the shader
// cache, so every byte is defined (all not named are zero).
// ---------------------------------------------------------------------------
struct PipelineKey {
  uint64_t vs_module;    // the vertex module's handle; 0 in saved records
  uint32_t blend_func;   // register 0x101 while blending, else 0
  uint8_t blend_on;      // 1 blending, 0 logic op
  uint8_t write_mask;    // bits 0-3 = R, G, B, A
  uint8_t has_depth;     // a depth target is bound
  uint8_t gpu_fetch;     // the vertex shader fetches raw attributes
  uint8_t no_frag_depth; // the fragment shader without depth output
  uint8_t zero[3];
  uint32_t spec[PICA_SPEC_WORDS];
  uint32_t ds_state;  // static depth-stencil word, 0 with dynamic state
};
static_assert(sizeof(PipelineKey) == 176);
static_assert(offsetof(PipelineKey, blend_func) == 8);
static_assert(offsetof(PipelineKey, blend_on) == 12);
static_assert(offsetof(PipelineKey, write_mask) == 13);
static_assert(offsetof(PipelineKey, has_depth) == 14);
static_assert(offsetof(PipelineKey, gpu_fetch) == 15);
static_assert(offsetof(PipelineKey, no_frag_depth) == 16);
static_assert(offsetof(PipelineKey, spec) == 20);
static_assert(offsetof(PipelineKey, ds_state) == 172);

constexpr uint32_t PICA_KEY_BYTES = 176;
constexpr uint32_t PICA_OLD_KEY_BYTES = 144;  // written by earlier builds

// The older 144-byte form to the current one: 0, or -1 for a lit record
// (it lacks the lighting words).
int pica_convert_old_key(const uint8_t old[PICA_OLD_KEY_BYTES], PipelineKey* out);

// ds_state: bits 0-1 cull mode, 2 depth test, 3 depth write, 4-6 compare op
// (with the test), 7 stencil test, 8-10 stencil compare, 11-13 fail,
// 14-16 depth-fail, 17-19 pass (with the stencil test), 31 always set.
constexpr uint32_t PICA_DS_STATIC = 0x80000000u;
constexpr uint32_t PICA_DS_DEPTH_TEST = 1u << 2;
constexpr uint32_t PICA_DS_DEPTH_WRITE = 1u << 3;
constexpr uint32_t PICA_DS_STENCIL_TEST = 1u << 7;
