// Whole-texture decoding: 1024x1024 textures of the common formats through
// the tile decoder on one thread, the same through the texel-by-texel path
// for comparison, and a whole decode as a renderer's upload asks for it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr int kSide = 1024;
constexpr uint32_t kTexture = 0x1F000000;

const std::vector<uint8_t>& random_source() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(size_t(kSide) * kSide * 4);
    std::mt19937 rng(1);
    for (uint8_t& v : b) v = uint8_t(rng());
    return b;
  }();
  return bytes;
}

void BM_DecodeTiles(benchmark::State& state) {
  const int format = int(state.range(0));
  const std::vector<uint8_t>& source = random_source();
  std::vector<uint32_t> out(size_t(kSide) * kSide);
  for (auto _ : state) {
    pica_decode_texture_tiles(source.data(), format, kSide, kSide, out.data(), 0, 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
// RGBA8, RGB565, RGBA4, I4, ETC1, ETC1A4.
BENCHMARK(BM_DecodeTiles)
    ->Arg(0)
    ->Arg(3)
    ->Arg(4)
    ->Arg(10)
    ->Arg(12)
    ->Arg(13)
    ->Unit(benchmark::kMillisecond);

void put_guest_texture() {
  if (native_reserve_guest_memory() != 0) abort();
  const std::vector<uint8_t>& source = random_source();
  memcpy(guest_ptr(kTexture), source.data(), source.size());
}

// Texel by texel over the same picture: what the tile decoder is measured against.
void BM_DecodeTexelByTexel(benchmark::State& state) {
  const int format = int(state.range(0));
  put_guest_texture();
  std::vector<uint32_t> out(size_t(kSide) * kSide);
  for (auto _ : state) {
    for (int r = 0; r < kSide; ++r) {
      for (int x = 0; x < kSide; ++x) {
        out[size_t(r) * kSide + x] = pica_decode_texel(kTexture, format, kSide, x, kSide - 1 - r);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_DecodeTexelByTexel)->Arg(0)->Arg(12)->Unit(benchmark::kMillisecond);

// The renderers' entry: guest memory, split over the worker pool.
void BM_DecodeTexture(benchmark::State& state) {
  const int format = int(state.range(0));
  put_guest_texture();
  std::vector<uint32_t> out(size_t(kSide) * kSide);
  for (auto _ : state) {
    pica_decode_texture(kTexture, format, kSide, kSide, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_DecodeTexture)->Arg(0)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
