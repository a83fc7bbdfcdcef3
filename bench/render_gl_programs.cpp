// The OpenGL renderer's program request on a memo hit (goal: 0.5 µs or less,
// no GL call) and the reading of a program cache of 1000 programs with their
// queueing on the GX thread (goal: 50 ms or less), on llvmpipe through EGL.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/quiet_stderr.h"
#include "render/pica_gl_internal.h"
#include "tests/render/gl_cache_file.h"
#include "tests/render/gl_renderer.h"
#include "tests/support/temp_dir.h"
#include "video/video_gl.h"

namespace {

bool up() {
  static const bool on = [] {
    const std::string dir = qmtest::make_program_temp_dir("gl_programs_bench");
    if (dir.empty() || chdir(dir.c_str()) != 0) return false;
    qmbench::QuietStderr quiet;
    return qmtest::gl_start_renderer() == 0;
  }();
  return on;
}

int g_gl_waits = 0;
PFNGLCLIENTWAITSYNCPROC g_wait;
GLenum APIENTRY counted_wait(GLsync sync, GLbitfield flags, GLuint64 timeout) {
  ++g_gl_waits;
  return g_wait(sync, flags, timeout);
}

void BM_RequestMemoHit(benchmark::State& state) {
  if (!up()) return state.SkipWithError("no OpenGL");
  if (!qmtest::gl_request_until_ready(0, 0, 0, nullptr)) return state.SkipWithError("no program");
  g_wait = video_gl.ClientWaitSync;
  video_gl.ClientWaitSync = counted_wait;
  g_gl_waits = 0;
  for (auto _ : state) benchmark::DoNotOptimize(pica_gl_request_program(0, 0, 0, nullptr));
  state.counters["gl_calls"] = g_gl_waits;
  video_gl.ClientWaitSync = g_wait;
}
BENCHMARK(BM_RequestMemoHit);

// 1000 specialised interpreter programs, each with the driver binary of a
// real program, so the worker loads them as it would at a start.
void BM_ReadCacheOf1000(benchmark::State& state) {
  if (!up()) return state.SkipWithError("no OpenGL");
  uint32_t words[PICA_GL_WORDS] = {1};
  if (!qmtest::gl_request_until_ready(1, pica_gl_fragment_key(words, 0), 0, words))
    return state.SkipWithError("no program");
  const PicaGlProgram& real = *pica_gl_program(pica_gl_program_table_count() - 1);
  uint64_t base = 1;
  for (auto _ : state) {
    state.PauseTiming();
    qmtest::GlCacheWriter file(pica_gl_identity);
    file.u32(0);
    file.u32(1000);
    for (int i = 0; i < 1000; ++i) {
      PicaGlCacheProgram p{};
      p.kind_class = 1;
      words[1] = uint32_t(base + i);
      p.fragment_key = pica_gl_fragment_key(words, 0);
      p.has_constants = 1;
      memcpy(p.words, words, sizeof p.words);
      p.binary_format = real.binary_format;
      p.binary_size = real.binary_size;
      p.binary = real.binary;
      file.program(p);
    }
    base += 1000;
    FILE* f = fopen("zum_gl_programs.bin", "wb");
    fwrite(file.bytes.data(), 1, file.bytes.size(), f);
    fclose(f);
    state.ResumeTiming();
    qmbench::QuietStderr quiet;
    pica_gl_read_program_cache();
  }
}
// The table holds 16384 programs: a few rounds of 1000 new ones each.
BENCHMARK(BM_ReadCacheOf1000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
