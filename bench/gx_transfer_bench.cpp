// The CPU side of the GX commands games issue every frame: the top screen's
// DisplayTransfer by its fast route and by the general one, and a memory fill
// of a whole 240x400 RGBA8 buffer.
#include <benchmark/benchmark.h>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kIn = 0x1F000000, kOut = 0x1F300000;
constexpr uint32_t kTop = 240 | 400u << 16;

void prepare() {
  native_reserve_guest_memory();
  for (uint32_t i = 0; i < 240 * 400 * 4; ++i) guest_ptr(kIn)[i] = uint8_t(i * 7);
}

void BM_DisplayTransferTopScreen(benchmark::State& state) {
  prepare();
  const int fast = int(state.range(0));
  for (auto _ : state) {
    gx_display_transfer_cpu(kIn, kOut, kTop, kTop, 1u << 12, fast);
    benchmark::DoNotOptimize(guest_ptr(kOut)[0]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 240 * 400);
}
BENCHMARK(BM_DisplayTransferTopScreen)->Arg(1)->Arg(0)->ArgName("fast");

void BM_FillTopScreenBuffer(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    gx_fill_memory(kOut, 0xFF000000, kOut + 240 * 400 * 4, 0x200);
    benchmark::DoNotOptimize(guest_ptr(kOut)[0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 240 * 400 * 4);
}
BENCHMARK(BM_FillTopScreenBuffer);

}  // namespace
