// Software path, first half: a triangle in clip space is clipped against the
// view volume, divided by w, mapped to the viewport and queued as a fan. The
// queue is rasterised afterwards in 8-row bands on the worker pool, so the
// workers are woken once per draw rather than once per triangle.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_internal.h"

PicaSwStats pica_sw_stats;
PicaSwQueue pica_sw_queue;

namespace {

constexpr int kFloats = 22;
constexpr int kPolygonMax = 12;

struct SetupState {
  // Set-up runs on the thread that runs the lists only.
  int samples_printed = 0;
  int rejections_printed = 0;
  bool growth_failed_noted = false;
};
SetupState g_setup;

bool sampling() { return getenv("ZUM_SW_SAMPLE") != nullptr; }

using Vertex = PicaVertexOut;

inline const float* f(const Vertex& v) { return reinterpret_cast<const float*>(&v); }
inline float* f(Vertex& v) { return reinterpret_cast<float*>(&v); }

// Signed distance to plane p; inside when >= 0.
inline float plane_distance(int plane, const Vertex& v) {
  const float x = v.pos[0], y = v.pos[1], z = v.pos[2], w = v.pos[3];
  switch (plane) {
    case 0:
      return w - x;
    case 1:
      return w + x;
    case 2:
      return w - y;
    case 3:
      return w + y;
    case 4:
      return -z;
    case 5:
      return w + z;
    default:
      return w - 0.00001f;
  }
}

// Every float from P toward Q by t.
inline void lerp(const Vertex& p, const Vertex& q, float t, Vertex& out) {
  const float* a = f(p);
  const float* b = f(q);
  float* o = f(out);
  for (int i = 0; i < kFloats; ++i) o[i] = a[i] + (b[i] - a[i]) * t;
}

// One Sutherland-Hodgman pass; the output never passes 12 vertices.
int clip(int plane, const Vertex* in, int n, Vertex* out) {
  int m = 0;
  for (int i = 0; i < n && m <= 10; ++i) {
    const Vertex& p = in[i];
    const Vertex& q = in[(i + 1) % n];
    const float dp = plane_distance(plane, p), dq = plane_distance(plane, q);
    const bool p_in = dp >= 0, q_in = dq >= 0;
    if (p_in) out[m++] = p;
    if (p_in != q_in) lerp(p, q, dp / (dp - dq), out[m++]);
  }
  return m;
}

void print_pair(const char* head, const Vertex& a, const Vertex& b) {
  fprintf(stderr, "%s(%g %g %g %g) (%g %g %g %g)\n", head, a.pos[0], a.pos[1], a.pos[2], a.pos[3],
          b.pos[0], b.pos[1], b.pos[2], b.pos[3]);
}

// Room for one more triangle; false when memory ran out.
bool make_room() {
  PicaSwQueue& q = pica_sw_queue;
  const uint64_t count = q.count.load(std::memory_order_relaxed);
  if (count < q.capacity) return true;
  const uint64_t capacity = q.capacity ? q.capacity * 2 : 4096;
  void* grown = realloc(q.triangles, capacity * sizeof(PicaSwTriangle));
  if (!grown) {
    if (!g_setup.growth_failed_noted) {
      g_setup.growth_failed_noted = true;
      fprintf(stderr, "sw: no memory for %llu triangles, the rest of the draw is left out\n",
              (unsigned long long)capacity);
    }
    return false;
  }
  q.triangles = static_cast<PicaSwTriangle*>(grown);
  q.capacity = capacity;
  return true;
}

inline int32_t signed10(uint32_t v) { return int32_t(v << 22) >> 22; }

}  // namespace

void pica_sw_setup_triangle(const PicaVertexOut* a, const PicaVertexOut* b,
                            const PicaVertexOut* c) {
  PicaSwStats& stats = pica_sw_stats;
  if (g_setup.samples_printed < 6 && sampling()) {
    ++g_setup.samples_printed;
    print_pair("sw: pos ", *a, *b);
  }

  Vertex buffers[2][kPolygonMax];
  buffers[0][0] = *a;
  buffers[0][1] = *b;
  buffers[0][2] = *c;
  int n = 3, current = 0;
  for (int plane = 0; plane < 7; ++plane) {
    n = clip(plane, buffers[current], n, buffers[current ^ 1]);
    current ^= 1;
    if (n == 0) {
      stats.clip_rejected[plane].fetch_add(1, std::memory_order_relaxed);
      if (g_setup.rejections_printed < 8 && sampling()) {
        ++g_setup.rejections_printed;
        char head[32];
        snprintf(head, sizeof head, "sw: rejected p%d ", plane);
        print_pair(head, *a, *b);
      }
      stats.tris_setup.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  stats.tris_setup.fetch_add(1, std::memory_order_relaxed);
  if (n < 3) return;

  const uint32_t* r = PicaRegisterFile;
  const float half_width = pica_float24_to_float(r[0x041]);
  const float half_height = pica_float24_to_float(r[0x043]);
  const float depth_scale = pica_float24_to_float(r[0x04D]);
  const float depth_offset = pica_float24_to_float(r[0x04E]);
  const float origin_x = float(signed10(r[0x068] & 0x3FF));
  const float origin_y = float(signed10(r[0x068] >> 16 & 0x3FF));
  Vertex* poly = buffers[current];
  for (int i = 0; i < n; ++i) {
    float* v = f(poly[i]);
    const float rw = 1.0f / v[3];
    const float x = (v[0] * rw + 1.0f) * half_width + origin_x;
    const float y = (v[1] * rw + 1.0f) * half_height + origin_y;
    const float z = v[2] * rw * depth_scale + depth_offset;
    // A coordinate the rasteriser cannot turn into a pixel (inf or NaN from
    // the viewport registers or the shader) leaves the triangle out.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(rw)) return;
    v[0] = x;
    v[1] = y;
    v[2] = z;
    v[3] = rw;
    for (int k = 4; k < kFloats; ++k) v[k] *= rw;
  }
  stats.tris_drawn.fetch_add(1, std::memory_order_relaxed);

  PicaSwQueue& q = pica_sw_queue;
  for (int k = 1; k + 1 < n; ++k) {
    if (!make_room()) return;
    const uint64_t count = q.count.load(std::memory_order_relaxed);
    PicaSwTriangle& t = q.triangles[count];
    t.v[0] = poly[0];
    t.v[1] = poly[k];
    t.v[2] = poly[k + 1];
    q.count.store(count + 1, std::memory_order_release);
  }
}

void pica_rasterize_job(int worker, int workers) {
  const PicaSwQueue& q = pica_sw_queue;
  for (uint64_t k = 0; k < q.count.load(std::memory_order_acquire); ++k) {
    const PicaSwTriangle& t = q.triangles[k];
    pica_sw_rasterize(&t.v[0], &t.v[1], &t.v[2], worker, workers);
  }
}

void pica_sw_setup_reset_for_tests() { g_setup = SetupState{}; }
