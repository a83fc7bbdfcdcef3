// The OpenGL draw (pica_gl_draw.cpp) and its data in the draw-data buffer
// (pica_gl_draw_data.cpp).
#pragma once

#include <cstdint>

#include "render/pica_gl_internal.h"

struct PicaViewTransform;

constexpr uint32_t PICA_GL_DRAW_BYTES = 2064;    // the Draw block
constexpr uint32_t PICA_GL_VS_DRAW_BYTES = 2016; // the VsDraw block

// Where one draw's pieces go, as byte offsets in the draw-data buffer.
struct PicaGlDrawLayout {
  uint64_t start;       // the first byte written
  uint64_t draw;        // the Draw block (when written)
  uint64_t vertices;    // CPU-shaded: a multiple of 88
  uint64_t vs_draw;     // GPU-shaded
  uint64_t attributes;  // GPU-shaded: a multiple of 256
  uint64_t indices;
  uint64_t end;
};
PicaGlDrawLayout pica_gl_draw_layout(uint64_t write, uint64_t align, bool reuse_draw,
                                     bool cpu_shaded, uint64_t unique, uint64_t attribute_bytes,
                                     uint64_t index_count);
// The most bytes a draw can take from the write position on.
uint64_t pica_gl_draw_need(uint64_t align, bool cpu_shaded, uint64_t unique,
                           uint64_t attribute_bytes, uint64_t index_count);

// The draw-data buffer's ring and the draw's uploads (GX thread only).
struct PicaGlDrawRing {
  uint32_t buffer = 0;
  uint64_t size = 0;
  uint8_t* map = nullptr;  // mapped for good; null: written per draw
  uint32_t attr_texture = 0, raw_texture = 0;
  uint64_t write = 0;
  uint32_t generation = 0;  // advanced whenever earlier bytes may be overwritten
  int part = 0;
  GLsync fences[4] = {};
  int64_t last_draw_at = -1;
  uint32_t last_draw_generation = 0;
  alignas(16) uint8_t last_draw[PICA_GL_DRAW_BYTES] = {};
  int64_t lut_generation = -1, program_generation = -1;
  // The bound uniform ranges, so an unchanged draw binds nothing.
  int64_t bound_draw = -1, bound_vs = -1;
};
extern PicaGlDrawRing pica_gl_ring;

// Takes a buffer as the draw-data buffer (the set-up's at the first draw;
// tests their own), bound to GL_COPY_WRITE_BUFFER.
void pica_gl_ring_use(uint32_t buffer, uint64_t size, void* map, uint32_t attr_texture,
                      uint32_t raw_texture);
// After a loaded state the program memory is uploaded again.
void pica_gl_forget_program_upload();

struct PicaGlDrawInput {
  const PicaVertexOut* vertices;  // by slot, CPU-shaded; null when the GPU shades
  const uint32_t* input_indices;  // per unique vertex
  const uint32_t* slots;          // per unique vertex
  int unique;
  const uint32_t* corners;  // the unique vertex of each triangle corner
  int index_count;
  // GPU-shaded: the vertex kind and how the attributes come.
  uint32_t kind;
  const PicaGlFetch* fetch;
  PicaViewTransform* view;
  const uint32_t* listed;  // listed transfer copies, for the bloom fade
  int listed_count;
};
struct PicaGlDrawPlace {
  uint64_t index_offset;
  int32_t base_vertex;  // CPU-shaded
};
// Writes the draw's blocks, vertices or attributes and indices and binds the
// uniform ranges; -1 when the draw is dropped.
int pica_gl_put_draw_data(const PicaGlDrawInput& in, PicaGlDrawPlace* out);

// One draw issued at once; pica_gl_draw is it with the ZUM_GL_PROF timing.
void pica_gl_record_draw(const PicaVertexOut* vertices, const uint32_t* input_indices,
                         const uint32_t* slots, int unique, const uint32_t* elements, int count,
                         int mode);
