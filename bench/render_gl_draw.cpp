// CPU time of one OpenGL draw with nothing changed since the last (goal: 15 µs
// or less, and no state, texture, sampler or vertex-array call): 200 vertices
// shaded by the front end, and 200 fetched by the GPU for a translated shader,
// on llvmpipe through EGL. llvmpipe shades vertices inside the draw call on
// the calling thread, so the draw call itself is counted but not made. The
// draw data is mapped for good unless ZUM_GL_NO_PERSISTENT=1 is set (then it
// is written per draw); the label says which.
//
// Written per draw, the buffer is orphaned when full, and llvmpipe clears the
// whole new storage inside that call: the /1 runs leave those calls out of
// the time and give their cost apart (orphan_ms each, orphan_us per draw).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/quiet_stderr.h"
#include "gpu/gpu.h"
#include "render/pica_gl_draw.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"
#include "video/video_gl.h"

namespace {

// GL calls made.
int g_calls = 0;
template <int N, class F>
struct Wrap;
template <int N, class R, class... A>
struct Wrap<N, R (*)(A...)> {
  static inline R (*real)(A...);
  static R call(A... a) {
    ++g_calls;
    return real(a...);
  }
};
#define QM_WRAP(type, member)          \
  {                                    \
    using W = Wrap<__COUNTER__, type>; \
    W::real = video_gl.member;         \
    video_gl.member = W::call;         \
  }

void gl_begin() { pica_gl_reset_after_load(); }
void gl_finish() { pica_gl_flush(); }
const qmtest::GoldenRenderer kOpenGl = {"opengl", gl_begin, gl_finish, 1};

void APIENTRY no_draw_base(GLenum, GLsizei, GLenum, const void*, GLint) {}
void APIENTRY no_draw(GLenum, GLsizei, GLenum, const void*) {}

// Orphaning, timed; left out of the benchmark's time while g_apart is set.
benchmark::State* g_apart = nullptr;
double g_orphan_ns = 0;
int g_orphans = 0;
PFNGLBUFFERDATAPROC g_buffer_data = nullptr;
void APIENTRY timed_buffer_data(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
  if (g_apart) g_apart->PauseTiming();
  const auto start = std::chrono::steady_clock::now();
  g_buffer_data(target, size, data, usage);
  g_orphan_ns +=
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  ++g_orphans;
  if (g_apart) g_apart->ResumeTiming();
}

bool translated_ready() {
  for (int i = 0; i < pica_gl_program_table_count(); ++i)
    if (pica_gl_program(i)->kind >= 2 && pica_gl_program(i)->state.load() == 2) return true;
  return false;
}

// The renderer on, a scene's state in place (a translated vertex shader with
// one loader of its attributes), and its program ready.
bool up() {
  static const bool on = [] {
    const std::string dir = qmtest::make_program_temp_dir("gl_draw_bench");
    if (dir.empty() || chdir(dir.c_str()) != 0 || native_reserve_guest_memory() != 0) return false;
    qmbench::QuietStderr quiet;
    setenv("QM_TEST_GL_PICA_SHADERS", "1", 1);
    setenv("ZUM_NO_PRELOAD", "1", 1);
    if (qmtest::gl_start_renderer() != 0) return false;
    pica_vk_host.uses_opengl = [] { return 1; };
    pica_vk_host.gl_init = pica_gl_start;
    PicaScene scene;
    std::string error;
    if (!pica_scene_read(qmtest::golden_scene_root() + "/gouraud_triangle", &scene, &error))
      return false;
    for (int i = 0; i < 2000 && !translated_ready(); ++i) {
      qmtest::golden_render(scene, kOpenGl);
      usleep(10000);
    }
    if (!translated_ready()) return false;
    qmtest::golden_render(scene, kOpenGl);
    video_gl.DrawElementsBaseVertex = no_draw_base;
    video_gl.DrawElements = no_draw;
    VIDEO_GL_FUNCTIONS(QM_WRAP)
    g_buffer_data = video_gl.BufferData;
    video_gl.BufferData = timed_buffer_data;
    return true;
  }();
  return on;
}

struct Draw {
  std::vector<PicaVertexOut> vertices = std::vector<PicaVertexOut>(200);
  std::vector<uint32_t> input, slots, elements;
  Draw() {
    for (uint32_t i = 0; i < 200; ++i) {
      PicaVertexOut& v = vertices[i];
      v = PicaVertexOut{};
      v.pos[0] = std::cos(float(i)) * 0.9f;
      v.pos[1] = std::sin(float(i) * 1.3f) * 0.9f;
      v.pos[2] = -0.5f;
      v.pos[3] = 1;
      v.color[0] = v.color[3] = 1;
      input.push_back(i);
      slots.push_back(i);
      elements.push_back(i);
    }
  }
};

void run(benchmark::State& state, bool cpu_shaded) {
  if (!up()) return state.SkipWithError("no OpenGL or no translated program");
  Draw d;
  const PicaVertexOut* v = cpu_shaded ? d.vertices.data() : nullptr;
  auto draw = [&] {
    pica_gl_record_draw(v, d.input.data(), d.slots.data(), 200, d.elements.data(), 198, 0);
  };
  draw();
  draw();
  const uint64_t draws = pica_vk_stats.draws.load();
  const uint32_t generation = pica_gl_ring.generation;
  g_orphan_ns = 0;
  g_orphans = 0;
  if (state.range(0)) g_apart = &state;
  int64_t n = 0;
  for (auto _ : state) {
    draw();
    ++n;
  }
  g_apart = nullptr;
  state.counters["orphan_ms"] = g_orphans ? g_orphan_ns / g_orphans / 1e6 : 0;
  state.counters["orphan_us"] = g_orphan_ns / double(n) / 1e3;
  state.counters["drawn"] = double(pica_vk_stats.draws.load() - draws) / double(n);
  state.counters["ring_rounds"] = pica_gl_ring.generation - generation;
  state.counters["buffer_mib"] = double(pica_gl_ring.size) / (1 << 20);
  state.SetLabel(pica_gl_objects.draw_map ? "mapped for good" : "mapped per draw");
  // The calls of one more unchanged draw: the draw call, and the copy-in when
  // written per draw.
  g_calls = 0;
  draw();
  state.counters["gl_calls"] = g_calls;
}

void BM_CpuShaded200(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_CpuShaded200)->Arg(0)->Arg(1);
void BM_GpuFetch200(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_GpuFetch200)->Arg(0)->Arg(1);

}  // namespace
