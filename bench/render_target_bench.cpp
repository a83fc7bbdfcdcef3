// Render-target work on the CPU: the change hash, writing downloaded pixels
// back into guest memory, and preparing upload texels.
// Goals: hash64 6 GB/s on 384 KiB and at least half memcpy's rate on 4 MiB;
// the 400x240 RGBA8 tile write-back at least a third of memcpy's rate over
// the same 384000 bytes, and 120 us or less with the rehash; RGB565 by pixel
// and D24S8 at scale 1, 150 us or less each; a 400x240 upload at factor 1 in
// 150 us or less, at factor 3 in 1 ms or less.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t GUEST = 0x1F000000;

std::vector<uint8_t> random_bytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = uint8_t(rng());
  return v;
}

bool guest_ready() {
  static const bool ok = native_reserve_guest_memory() == 0;
  return ok;
}

RenderTarget target(int format, int depth) {
  RenderTarget t{};
  t.address = GUEST;
  t.width = 400;
  t.height = 240;
  t.format = format;
  t.is_depth = depth;
  t.wb_scale = 1;
  return t;
}

void BM_Hash64(benchmark::State& state) {
  std::vector<uint8_t> bytes = random_bytes(size_t(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(pica_vk_hash64(bytes.data(), uint32_t(bytes.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Hash64)->Arg(384 << 10)->Arg(4 << 20);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> from = random_bytes(size_t(state.range(0))), to(from.size());
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(384000)->Arg(384 << 10)->Arg(4 << 20);

// De-tiling alone, by format (0 RGBA8 tile path, 3 RGB565 by pixel).
void BM_WriteBackColour(benchmark::State& state) {
  if (!guest_ready()) return state.SkipWithError("no guest memory");
  RenderTarget t = target(int(state.range(0)), 0);
  std::vector<uint8_t> ring = random_bytes(400 * 240 * 4);
  for (auto _ : state) {
    pica_vk_store_target(t, ring.data(), guest_ptr(GUEST));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 400 * 240 * pica_vk_colour_bytes(t.format));
}
BENCHMARK(BM_WriteBackColour)->Arg(0)->Arg(3)->Unit(benchmark::kMicrosecond);

// The whole finish of an RGBA8 write-back: de-tiling, page marks and rehash.
void BM_FinishWriteBackRgba8(benchmark::State& state) {
  if (!guest_ready()) return state.SkipWithError("no guest memory");
  RenderTarget t = target(0, 0);
  std::vector<uint8_t> ring = random_bytes(400 * 240 * 4);
  for (auto _ : state) {
    t.wb_pending = 1;
    t.wb_data = ring.data();
    pica_vk_finish_write_back(&t);
  }
}
BENCHMARK(BM_FinishWriteBackRgba8)->Unit(benchmark::kMicrosecond);

void BM_WriteBackD24S8(benchmark::State& state) {
  if (!guest_ready()) return state.SkipWithError("no guest memory");
  pica_vk.depth_format = VK_FORMAT_D24_UNORM_S8_UINT;
  pica_vk.depth_has_stencil = 1;
  RenderTarget t = target(3, 1);
  std::vector<uint8_t> ring = random_bytes(400 * 240 * 5);
  for (auto _ : state) {
    pica_vk_store_target(t, ring.data(), guest_ptr(GUEST));
    benchmark::ClobberMemory();
  }
  pica_vk = PicaVkDevice{};
}
BENCHMARK(BM_WriteBackD24S8)->Unit(benchmark::kMicrosecond);

// Upload texels of a 400x240 RGBA8 target at a factor.
void BM_UploadTexels(benchmark::State& state) {
  if (!guest_ready()) return state.SkipWithError("no guest memory");
  const uint32_t f = uint32_t(state.range(0));
  RenderTarget t = target(0, 0);
  std::vector<uint8_t> bytes = random_bytes(400 * 240 * 4);
  memcpy(guest_ptr(GUEST), bytes.data(), bytes.size());
  std::vector<uint8_t> texels(size_t(400 * f) * (240 * f) * 4);
  for (auto _ : state) {
    pica_vk_target_texels(t, f, 0, texels.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UploadTexels)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
