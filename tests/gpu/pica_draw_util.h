// Draws as tests drive them: a recorder in place of the renderer, the
// software rasteriser and the widescreen questions, and a vertex buffer whose
// vertex n has position (n, 2n, 0, 1) under a pass-through shader.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "tests/gpu/gx_test_util.h"
#include "tests/gpu/pica_asm.h"

constexpr uint32_t kDrawBuffer = 0x14400000;  // guest; physical 0x20400000
constexpr uint32_t kDrawBufferPhysical = kDrawBuffer + 0x0C000000;
constexpr uint32_t kColorPhysical = 0x18000000;  // guest 0x1F000000

struct DrawCallRecorder {
  // What the renderer and the widescreen detection answer.
  int enabled = 0, gpu_shaders = 0, prepare = 1, flat_top = 0;
  int single_screen = 0, hud_boxes = 0, world_map = 0, match = 0;
  float aspect = 0;

  struct VkDraw {
    bool shaded;
    std::vector<uint32_t> numbers, slots, indices;
    std::vector<PicaVertexOut> vertices;  // by distinct position
    int mode;
  };
  std::vector<VkDraw> vk;
  std::vector<std::string> calls;  // "prepare", "debug 6 1 1" (count, topology, phase)
  std::vector<std::array<float, 3>> triangles;  // position x of each corner
  std::vector<std::array<float, 4>> boxes;
  std::vector<std::array<int, 2>> rasterize;  // worker, workers
  std::vector<int> dump_flags;                // g_pica_draw.dump at each debug call

  static DrawCallRecorder*& current() {
    static DrawCallRecorder* r = nullptr;
    return r;
  }
  DrawCallRecorder() {
    current() = this;
    static const PicaDrawCalls kCalls = {
        [] { return current()->enabled; },
        [] { return current()->gpu_shaders; },
        [] {
          current()->calls.push_back("prepare");
          return current()->prepare;
        },
        [](const PicaVertexOut* v, const uint32_t* numbers, const uint32_t* slots, int distinct,
           const uint32_t* indices, int count, int mode) {
          VkDraw d{v != nullptr, {numbers, numbers + distinct}, {slots, slots + distinct},
                   {indices, indices + count}, {}, mode};
          if (v) {
            for (int i = 0; i < distinct; ++i) d.vertices.push_back(v[slots[i]]);
          }
          current()->vk.push_back(std::move(d));
        },
        [] { return current()->flat_top; },
        [] { return current()->single_screen; },
        [] { return current()->hud_boxes; },
        [] { return current()->world_map; },
        [] { return current()->aspect; },
        [](float* dx, float* dy, const float box[4]) {
          current()->boxes.push_back({box[0], box[1], box[2], box[3]});
          *dx = *dy = 0;
          return current()->match;
        },
        [](int count, int topology, int phase) {
          current()->calls.push_back("debug " + std::to_string(count) + " " +
                                     std::to_string(topology) + " " + std::to_string(phase));
          current()->dump_flags.push_back(g_pica_draw.dump);
        },
        [](const PicaVertexOut* a, const PicaVertexOut* b, const PicaVertexOut* c) {
          current()->triangles.push_back({a->pos[0], b->pos[0], c->pos[0]});
          pica_sw_queue.count.fetch_add(1);
        },
        [](int worker, int workers) {
          static std::mutex m;
          std::lock_guard<std::mutex> hold(m);
          current()->rasterize.push_back({worker, workers});
        },
    };
    pica_set_draw_calls(&kCalls);
  }
  ~DrawCallRecorder() {
    pica_set_draw_calls(nullptr);
    current() = nullptr;
  }
};

// n vertices of four floats (n, 2n, 0, 1) in a 16-byte stride, a shader
// that passes attribute 0 to the position, and a 240 x 400 colour target.
inline void set_up_pass_through(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const float v[4] = {float(i), float(2 * i), 0, 1};
    memcpy(guest_ptr(kDrawBuffer + 16 * i), v, 16);
  }
  uint32_t* r = PicaRegisterFile;
  r[0x200] = kDrawBufferPhysical / 8;
  r[0x201] = 0xF;  // attribute 0: float x4
  r[0x202] = 0;    // one attribute
  r[0x203] = 0;
  r[0x204] = 0;
  r[0x205] = 1u << 28 | 16u << 16;
  r[0x2BB] = 0;
  using namespace pica_asm;
  Program p;
  p.op(MOV, o(0), "xyzw", {v(0)}).end();
  p.load();
  map_outputs({map_word(0, 1, 2, 3)}, 0x1);
  r[0x11D] = kColorPhysical / 8;
  r[0x11C] = (kColorPhysical + 0x100000) / 8;
  r[0x11E] = 240 | 399 << 12;
}

// A draw of count vertices: topology 0 list, 1 strip, 2 fan, 3 (a list).
inline void draw(uint32_t count, int topology = 0, uint32_t first = 0) {
  PicaRegisterFile[0x228] = count;
  PicaRegisterFile[0x22A] = first;
  PicaRegisterFile[0x25E] = uint32_t(topology) << 8;
  pica_draw(0);
}

// An indexed draw from indices placed right after the vertices.
inline void draw_indexed(const std::vector<uint32_t>& indices, bool wide, int topology = 0) {
  constexpr uint32_t kIndexOffset = 0x100000;
  uint8_t* p = guest_ptr(kDrawBuffer + kIndexOffset);
  for (size_t i = 0; i < indices.size(); ++i) {
    if (wide) {
      const uint16_t v = uint16_t(indices[i]);
      memcpy(p + 2 * i, &v, 2);
    } else {
      p[i] = uint8_t(indices[i]);
    }
  }
  PicaRegisterFile[0x227] = kIndexOffset | (wide ? 0x80000000u : 0);
  PicaRegisterFile[0x228] = uint32_t(indices.size());
  PicaRegisterFile[0x25E] = uint32_t(topology) << 8;
  pica_draw(1);
}
