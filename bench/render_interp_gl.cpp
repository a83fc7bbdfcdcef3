// The GPU interpreter on the OpenGL renderer (llvmpipe through EGL): a list
// of small draws (6 vertices each) with the program's translation withheld,
// run and waited for until its picture is back in guest memory. Arg: draws
// in the list; the time of one draw is the difference to the list of one,
// per draw.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bench/interp_list.h"
#include "bench/quiet_stderr.h"
#include "render/pica_gl_draw.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

namespace {

bool up() {
  static const bool on = [] {
    const std::string dir = qmtest::make_program_temp_dir("gl_interp_bench");
    if (dir.empty() || chdir(dir.c_str()) != 0 || native_reserve_guest_memory() != 0) return false;
    qmbench::QuietStderr quiet;
    setenv("QM_TEST_GL_PICA_SHADERS", "1", 1);
    setenv("ZUM_NO_PRELOAD", "1", 1);
    setenv("ZUM_VK_NO_VSGEN", "1", 1);  // no translation: every draw is interpreted
    if (qmtest::gl_start_renderer() != 0) return false;
    pica_vk_host.uses_opengl = [] { return 1; };
    pica_vk_host.gl_init = pica_gl_start;
    return true;
  }();
  return on;
}

bool interpreter_ready() {
  bool any = false;
  for (int i = 0; i < pica_gl_program_table_count(); ++i) {
    const PicaGlProgram* p = pica_gl_program(i);
    if (p->kind != 1) continue;
    if (p->state.load() != 2) return false;
    any = true;
  }
  return any;
}

const qmtest::GoldenRenderer kOpenGl = {"opengl", [] { pica_gl_reset_after_load(); },
                                        [] {
                                          pica_gl_flush();
                                          pica_gl_write_back_all();
                                        },
                                        0};

void BM_InterpretedList(benchmark::State& state) {
  if (!up()) return state.SkipWithError("no OpenGL renderer");
  const int draws = int(state.range(0));
  const PicaScene scene = qmbench::interp_list_scene(draws);
  // The specialised program the draws use, made before the timing: until it
  // is ready they take the generic one, whose fragments cost far more.
  for (int i = 0; i < 2000 && !interpreter_ready(); ++i) {
    qmtest::golden_render(scene, kOpenGl);
    usleep(10000);
  }
  if (!interpreter_ready()) return state.SkipWithError("the interpreter's program never came");
  qmtest::golden_render(scene, kOpenGl);
  const uint64_t before = pica_vk_stats.draws.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) qmtest::golden_render(scene, kOpenGl);
  const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
  const double n = double(state.iterations() * uint64_t(draws));
  state.counters["ms_per_draw"] = ms.count() / n;
  // 1 when every draw of the list reached the renderer.
  state.counters["drawn"] = double(pica_vk_stats.draws.load() - before) / n;
  state.SetLabel(pica_gl_objects.draw_map ? "mapped for good" : "mapped per draw");
}
BENCHMARK(BM_InterpretedList)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
