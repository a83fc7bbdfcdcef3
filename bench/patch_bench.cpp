// A BPS code patch over 32 MiB of code with 10 000 actions of all four kinds
// (goal: 150 ms or less, both checksums included).
#include <benchmark/benchmark.h>

#include <random>

#include "mods/patches_internal.h"
#include "tests/mods/patch_builder.h"

namespace {

constexpr size_t kCode = 32u << 20;
constexpr int kActions = 10000;

struct Fixture {
  qmtest::Bytes code, patch;
  Fixture() : code(kCode) {
    std::mt19937 rng(5);
    for (size_t i = 0; i < kCode; ++i) code[i] = uint8_t(i / 3 ^ (i >> 13));
    qmtest::BpsWriter w(code, kCode);
    const uint64_t step = kCode / kActions;
    uint64_t at = 0;
    for (int i = 0; at < kCode; ++i) {
      uint64_t n = i + 1 == kActions ? kCode - at : step;
      switch (i % 4) {
        case 0:
          w.source_read(n);
          break;
        case 1: {
          qmtest::Bytes fresh(n);
          for (uint8_t& b : fresh) b = uint8_t(rng());
          w.target_read(fresh);
          break;
        }
        case 2:
          w.source_copy(rng() % (kCode - n), n);
          break;
        default:
          // Every other one repeats a short pattern, as a run does.
          w.target_copy(i % 8 == 3 ? at - 1 - rng() % 16 : rng() % (at - n), n);
          break;
      }
      at += n;
    }
    patch = w.finish_modelled();
  }
};

void BM_BpsCodePatch(benchmark::State& state) {
  static Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> data = f.code;
    state.ResumeTiming();
    if (!ApplyBpsPatch(f.patch, data, kCode)) state.SkipWithError("the patch did not apply");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCode));
}
BENCHMARK(BM_BpsCodePatch)->Unit(benchmark::kMillisecond);

}  // namespace
