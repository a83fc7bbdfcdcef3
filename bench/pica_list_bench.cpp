// PICA register writes through the command-list runner: a 64 KiB list of plain
// writes, the same with consecutive runs, and a list that uploads uniforms
// and shader words the way a frame does between draws.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/gpu_internal.h"

namespace {

constexpr size_t kListBytes = 64 * 1024;

// Single writes to the rasteriser and texture registers.
std::vector<uint32_t> plain_list() {
  std::vector<uint32_t> w;
  for (uint32_t i = 0; w.size() * 4 < kListBytes; ++i) {
    w.push_back(i);
    w.push_back(0x000F0000u | (0x040 + i % 0x40));
  }
  return w;
}

// Runs of 16 consecutive values (one padding word each).
std::vector<uint32_t> consecutive_list() {
  std::vector<uint32_t> w;
  while (w.size() * 4 < kListBytes) {
    w.push_back(0);
    w.push_back(0x80FF0080u);
    for (uint32_t i = 1; i <= 15; ++i) w.push_back(i);
    w.push_back(0);
  }
  return w;
}

// Uniforms in float24 (index, then 24 vectors) and 64 program words.
std::vector<uint32_t> upload_list() {
  std::vector<uint32_t> w;
  while (w.size() * 4 < kListBytes) {
    w.push_back(0);
    w.push_back(0x000F02C0);
    w.push_back(0x3F0000);
    w.push_back(0x000F02C1 | 71u << 20);
    for (int i = 0; i < 71; ++i) w.push_back(0x3F000000u + uint32_t(i));
    w.push_back(0);
    w.push_back(0x000F02CB);
    w.push_back(0x4E000000);
    w.push_back(0x000F02CC | 63u << 20);
    for (int i = 0; i < 63; ++i) w.push_back(0x4E000000u + uint32_t(i));
    w.push_back(0);
  }
  return w;
}

// Counts the register writes in a list the way the runner walks it.
size_t writes_in(const std::vector<uint32_t>& w) {
  size_t n = 0;
  for (size_t i = 0; i + 2 <= w.size();) {
    uint32_t extra = (w[i + 1] >> 20) & 0xFF;
    n += 1 + extra;
    i += 2 + extra + (extra & 1);
  }
  return n;
}

void run(benchmark::State& state, const std::vector<uint32_t>& list) {
  pica_reset_for_tests();
  const size_t writes = writes_in(list);
  for (auto _ : state) {
    pica_run_list(list.data(), 0x14100000, uint32_t(list.size() * 4));
    benchmark::DoNotOptimize(PicaRegisterFile[0x040]);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * writes));
  state.counters["writes/list"] = double(writes);
}

void BM_PicaListPlainWrites(benchmark::State& state) { run(state, plain_list()); }
BENCHMARK(BM_PicaListPlainWrites);

void BM_PicaListConsecutiveWrites(benchmark::State& state) { run(state, consecutive_list()); }
BENCHMARK(BM_PicaListConsecutiveWrites);

void BM_PicaListUniformAndProgramUpload(benchmark::State& state) { run(state, upload_list()); }
BENCHMARK(BM_PicaListUniformAndProgramUpload);

}  // namespace
