// What the Vulkan and OpenGL draws compute alike: the view transform of the
// one-screen layout, the two uniform blocks, the triangle list and the
// element-to-vertex mapping.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gx_plan.h"

// The fragment shader's uniform block (std140).
struct PicaDrawBlock {
  uint32_t r[416];  // registers 0x040-0x1DF
  float lpos[8][4], lspot[8][4], latt[8][4];
  float misc[4];
};
static_assert(sizeof(PicaDrawBlock) == 2064);

// The translated vertex shaders' uniform block (std140).
struct PicaVsDrawBlock {
  float c[96][4];
  uint32_t ib[4], iu[4], perm[4];
  uint32_t omap[8];
  uint32_t fa[12][4];
  float fdef[12][4];
  float xf[4];
};
static_assert(sizeof(PicaVsDrawBlock) == 2016);

// The view transform of one draw: clip-space x becomes x * xf[0] + w * xf[2],
// y becomes y * xf[1] + w * xf[3].
struct PicaViewTransform {
  float xf[4] = {1, 1, 0, 0};
  int hud_fit = 0;
  PicaUiDrawAdjust note{};
  bool identity() const { return xf[0] == 1 && xf[1] == 1 && xf[2] == 0 && xf[3] == 0; }
};

// Diagnostics a renderer may hang on the transform's two main paths.
struct PicaViewDiagnostics {
  void (*depth_draw)(const PicaVertexOut* vertices, const uint32_t* slots, int distinct,
                     float aspect);
  void (*flat_draw)(float aspect);
};

// The one-screen layout's transform of a draw; false when the game layer
// leaves the draw out. world_projection: the renderer's remembered negated
// c1.x of the last perspective world draw.
bool pica_view_transform(PicaViewTransform* out, float* world_projection,
                         const PicaVertexOut* vertices, const uint32_t* slots, int distinct,
                         int count, const PicaViewDiagnostics* diagnostics);

// The fragment block from the registers, with the bloom fade of stages that
// modulate a listed transfer copy by the constant colour. Returns the first
// faded stage (its texture address in *faded_address), or -1.
int pica_fill_draw_block(PicaDrawBlock* out, const uint32_t* listed, int listed_count,
                         uint32_t* faded_address);

// VsDraw but for the attribute records, the attribute count and base.
void pica_fill_vs_draw_block(PicaVsDrawBlock* out, const float xf[4]);

// VsDraw's ib.y: the entry point, and in the high half where the GPU
// interpreter's walk ends (pica_vs_program_reach of it).
uint32_t pica_vs_entry_word();
// One past the last word of shader memory a vertex can run from `entry`
// (4096 at most; 4096 too for programs too tangled to follow). Words past
// the end of a called or looped block are not reached from it.
uint32_t pica_vs_program_reach(uint32_t entry);

// Element numbers of the draw's triangles (list, strip or fan; mode 3 is a
// list); the list grows with the element count.
int pica_triangle_list(int count, int mode, std::vector<uint32_t>* out);

// The unique vertex of each triangle corner; false when an element names a
// slot that is not one of the draw's vertices. map: 65536 entries.
bool pica_corner_vertices(const std::vector<uint32_t>& triangles, const uint32_t* elements,
                          const uint32_t* slots, int distinct, uint32_t* map,
                          std::vector<uint32_t>* out);

// Whether a 2x2 down-scale of the tiled RGBA8 input (in_w x in_h, a copy
// image of that size) by the transfer `plan`, done on the GPU, gives the
// transfer engine's bytes: whole tiles out, neither side cut by a region's
// end, and the input past the image's first `held` bytes (rows past the
// picture, cleared in the image) zeros in guest memory with no picture on
// its way there (`pending`). An output over its own input is no GPU road's
// (gx_plan_any_road).
bool pica_down_scale_exact_on_gpu(const GxPlan& plan, uint32_t in_w, uint32_t in_h, uint64_t held,
                                  int (*pending)(uint32_t start, uint32_t end));
