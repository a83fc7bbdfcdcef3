// The vertex-shader translator: analysis plus GLSL text of a 512-word
// program (goal 0.5 ms) and of a 4096-word program of 512 blocks that the
// analysis must take again at every depth down to 8 (goal 5 ms). The
// "allocations" counter counts buffer growth after the first translation
// (goal 0). The shader key: with the shader memory unchanged (goal 100 ns)
// and after a program rewrite (goal 10 µs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "render/render.h"
#include "tests/render/vsgen_util.h"

namespace {

int g_allocations;
void* counting_grow(void* p, size_t n) {
  ++g_allocations;
  return realloc(p, n);
}

// 512 blocks of 8 words. Block k of each group of eight calls block k-1, and
// the top level calls every block in order, so each block is first analysed
// at depth 1 and then again one level deeper each time a later caller of its
// group reaches it.
void load_worst_case() {
  vsgen_test::reset_pica();
  std::string text;
  const int kBlocks = 511;  // with the top level, 512 ranges
  const int kTop = 512;     // the top level's words: 511 calls and END
  for (int b = 0; b < kBlocks; ++b) text += "call " + std::to_string(kTop + 7 * b) + ", 7\n";
  text += "end\n";
  for (int b = 0; b < kBlocks; ++b) {
    if (b % 8 != 0) {
      text += "call " + std::to_string(kTop + 7 * (b - 1)) + ", 7\n";
    } else {
      text += "mad r0, v0, c1, r0\n";
    }
    text += "dp4 r1.x, c2, r0\nmul r2, c3, r1\nadd o0, c4[a0x], r2\nmax r3, c5, r2\n"
            "min o1, c6, r3\nmov o2.xy, -r3.wzyx\n";
  }
  vsgen_test::load(text);
}

void translate_loop(benchmark::State& state) {
  const char* label = "";
  vsgen_translate("(z)", &label);  // the first translation may grow the text
  g_allocations = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vsgen_translate("(z)", &label));
  }
  uint32_t length = 0;
  vsgen_text(&length);
  state.counters["allocations"] = g_allocations;
  state.counters["text_kb"] = length / 1024.0;
  state.SetLabel(label);
}

void BM_Translate512Words(benchmark::State& state) {
  vsgen_set_allocator_for_tests(counting_grow);
  vsgen_test::reset_pica();
  vsgen_test::RandomProgram gen(42, false, false);
  vsgen_test::load(gen.make(480));
  translate_loop(state);
}
BENCHMARK(BM_Translate512Words)->Unit(benchmark::kMicrosecond);

void BM_TranslateWorstCase(benchmark::State& state) {
  vsgen_set_allocator_for_tests(counting_grow);
  load_worst_case();
  translate_loop(state);
}
BENCHMARK(BM_TranslateWorstCase)->Unit(benchmark::kMicrosecond);

void BM_AnalyseWorstCase(benchmark::State& state) {
  load_worst_case();
  for (auto _ : state) benchmark::DoNotOptimize(vsgen_analyse());
  state.counters["ranges"] = vsgen_range_count;
}
BENCHMARK(BM_AnalyseWorstCase)->Unit(benchmark::kMicrosecond);

void BM_ShaderKeyUnchanged(benchmark::State& state) {
  vsgen_test::reset_pica();
  vsgen_test::load("mov o0, v0\nmov o1, v1\nend");
  for (auto _ : state) benchmark::DoNotOptimize(vsgen_shader_key());
}
BENCHMARK(BM_ShaderKeyUnchanged);

void BM_ShaderKeyAfterRewrite(benchmark::State& state) {
  vsgen_test::reset_pica();
  vsgen_test::load("mov o0, v0\nmov o1, v1\nend");
  for (auto _ : state) {
    PicaShaderMemory.program[3] ^= 1;
    PicaShaderMemory.generation.fetch_add(1);
    benchmark::DoNotOptimize(vsgen_shader_key());
  }
}
BENCHMARK(BM_ShaderKeyAfterRewrite)->Unit(benchmark::kMicrosecond);

}  // namespace
