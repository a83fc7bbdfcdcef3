// Matching a frame's draws with the frame before's, as each top-screen frame
// end does: the usual case (draws that mostly kept their place and keys) and
// the worst (every draw with one key, none equal, so every window position is
// a candidate).
#include <benchmark/benchmark.h>

#include <cstring>

#include "gpu/gpu_internal.h"

namespace {

void fill(FiFrame* f, int draws, bool one_key, float shift) {
  f->draws.assign(draws, FiDraw{});
  for (int i = 0; i < draws; ++i) {
    FiDraw& d = f->draws[i];
    for (int k = 0; k < 6; ++k) d.key[k] = one_key ? 1 : uint32_t(i % 40 + k);
    for (int r = 0; r < 96; ++r) {
      for (int c = 0; c < 4; ++c) d.uniforms[r][c] = float(i * 31 + r * 4 + c) * 0.01f + shift;
    }
  }
}

void BM_MatchFrame(benchmark::State& state) {
  static FiFrame now, before;
  const bool worst = state.range(0) != 0;
  fill(&before, 500, worst, 0);
  fill(&now, 500, worst, 0.5f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fi_match_frames(&now, &before));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 500);
}
BENCHMARK(BM_MatchFrame)->Arg(0)->Arg(1)->ArgName("worst")->Unit(benchmark::kMillisecond);

}  // namespace
