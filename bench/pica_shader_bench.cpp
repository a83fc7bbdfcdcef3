// The vertex shader interpreter on a typical 20-instruction program
// (transform, normal, one directional light, texture coordinates) with its
// attributes fetched from an interleaved buffer; then whole CPU-shaded draws
// on 1, 2 and 4 workers. Goal: 5 million vertices a second per thread.
#include <benchmark/benchmark.h>

#include <cstring>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"
#include "tests/gpu/pica_asm.h"

using namespace pica_asm;

namespace {

constexpr uint32_t kBuffer = 0x14400000;  // guest address of the vertex buffer
constexpr uint32_t kVertices = 20000;

// position f32 x3, normal f32 x3, uv f32 x2, colour u8 x4: 36 bytes.
void set_up() {
  static bool done = false;
  if (done) return;
  done = true;
  native_reserve_guest_memory();
  uint8_t* buffer = guest_ptr(kBuffer);
  for (uint32_t i = 0; i < kVertices; ++i) {
    float f[8] = {float(i % 100), float(i / 100), 0.5f, 0.0f, 0.6f, 0.8f, float(i) / kVertices,
                  0.25f};
    memcpy(buffer + 36 * i, f, 32);
    uint8_t colour[4] = {uint8_t(i), 128, 64, 255};
    memcpy(buffer + 36 * i + 32, colour, 4);
  }
  uint32_t* reg = PicaRegisterFile;
  reg[0x200] = (kBuffer + 0x0C000000) / 8;
  // Attribute formats: 0 f32x3, 1 f32x3, 2 f32x2, 3 u8x4.
  reg[0x201] = 0xB | 0xB << 4 | 0x7 << 8 | 0xD << 12;
  reg[0x202] = 3u << 28;
  reg[0x203] = 0;
  reg[0x204] = 0x3210;
  reg[0x205] = 4u << 28 | 36u << 16;
  reg[0x2BB] = 0x3210;

  // c0-c3 the matrix, c4 the light direction, c5 light colour, c6 ambient,
  // c7 (0, 0, 0, 0), c8 1/255, c9 ones.
  set_uniform(0, 0.01f, 0, 0, -0.5f);
  set_uniform(1, 0, 0.01f, 0, -0.5f);
  set_uniform(2, 0, 0, -1, 0.2f);
  set_uniform(3, 0, 0, 0, 1);
  set_uniform(4, 0.0f, 0.6f, 0.8f, 0);
  set_uniform(5, 0.8f, 0.8f, 0.7f, 1);
  set_uniform(6, 0.2f, 0.2f, 0.25f, 0);
  set_uniform(7, 0, 0, 0, 0);
  set_uniform(8, 1.0f / 255, 1.0f / 255, 1.0f / 255, 1.0f / 255);
  set_uniform(9, 1, 1, 1, 1);
  Program p;
  p.op(MOV, r(0), "xyz", {v(0)})
      .op(MOV, r(0), "w", {c(3)})  // w from c3.w = 1
      .op(DP4, o(0), "x", {c(0)}, {r(0)})
      .op(DP4, o(0), "y", {c(1)}, {r(0)})
      .op(DP4, o(0), "z", {c(2)}, {r(0)})
      .op(DP4, o(0), "w", {c(3)}, {r(0)})
      .op(DP3, r(1), "x", {c(0)}, {v(1)})
      .op(DP3, r(1), "y", {c(1)}, {v(1)})
      .op(DP3, r(1), "z", {c(2)}, {v(1)})
      .op(DP3, r(2), "x", {c(4)}, {r(1)})
      .op(MAX, r(2), "x", {c(7)}, {r(2)})
      .op(MUL, r(3), "xyz", {c(8)}, {v(3)})
      .mad(r(4), "xyz", swz(r(2), "xxxx"), {c(5)}, {r(3)})
      .op(ADD, r(4), "xyz", {c(6)}, {r(4)})
      .op(MIN, o(1), "xyz", {c(9)}, {r(4)})
      .op(MUL, o(1), "w", {c(8)}, {v(3)})
      .op(MOV, o(2), "xy", {v(2)})
      .op(MOV, o(2), "zw", {c(7)})
      .op(MOV, o(3), "xyz", {r(1)})
      .end();
  p.load();
  map_outputs({map_word(0, 1, 2, 3), map_word(8, 9, 10, 11), map_word(12, 13, 0x1F, 0x1F),
               map_word(18, 19, 20, 0x1F)},
              0xF);
  reg[0x11D] = 0x18000000 / 8;
  reg[0x11E] = 240 | 399 << 12;
  reg[0x25E] = 0;
}

void BM_ShadeVertex(benchmark::State& state) {
  set_up();
  static PicaShadePlan plan;
  pica_shade_plan(&plan);
  PicaVertexOut out;
  uint32_t i = 0;
  for (auto _ : state) {
    pica_shade_with_plan(&plan, i, &out);
    benchmark::DoNotOptimize(out);
    if (++i == kVertices) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShadeVertex);

// A whole draw of 20000 distinct vertices shaded for the hardware renderer.
int on() { return 1; }
int off() { return 0; }
float none() { return 0; }
int no_match(float*, float*, const float*) { return 0; }
void no_debug(int, int, int) {}
void no_draw(const PicaVertexOut*, const uint32_t*, const uint32_t*, int, const uint32_t*, int,
             int) {}
void no_setup(const PicaVertexOut*, const PicaVertexOut*, const PicaVertexOut*) {}
void no_job(int, int) {}

void BM_DrawShadedOnTheCpu(benchmark::State& state) {
  set_up();
  static const PicaDrawCalls calls = {on,   off,      off,      no_draw,  off,      off,    off,
                                      off,  none,     no_match, no_debug, no_setup, no_job};
  pica_set_draw_calls(&calls);
  pica_pool_set_workers_for_tests(int(state.range(0)));
  PicaRegisterFile[0x228] = kVertices;
  for (auto _ : state) pica_draw(0);
  state.SetItemsProcessed(state.iterations() * kVertices);
  pica_set_draw_calls(nullptr);
}
BENCHMARK(BM_DrawShadedOnTheCpu)->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

}  // namespace
