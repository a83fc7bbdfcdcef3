// The CPU side of the GX commands games issue every frame: the top screen's
// DisplayTransfer by its fast route and by the general one, transfers whose
// output has holes (rows narrower than the layout they are written in), and
// a memory fill of a whole 240x400 RGBA8 buffer.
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

// A renderer with a picture on its way over every byte: a transfer's output
// with holes is then told to it run by run.
const GxRendererCalls kAllPending = {
    [](uint32_t, uint32_t) {},
    [](uint32_t, uint32_t) {},
    [](uint32_t, uint32_t) {},
    [](uint32_t, uint32_t, uint32_t, int) {},
    [](const GxLines&) {},
    [](uint32_t, uint32_t) {},
    [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; },
    [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; },
    [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; },
    [](uint32_t, uint32_t) { return 1; },
    [](uint32_t) {},
};

// Tiled RGBA8 into linear RGB8 whose layout is 8 pixels wider than the
// rows written: the screen's 240x400 into 248, and 1016x1024 into 1024.
// Arguments: the input's width and height, and whether pictures are pending.
void BM_DisplayTransferIntoAWiderLayout(benchmark::State& state) {
  native_reserve_guest_memory();
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  constexpr uint32_t kBigIn = 0x14100000, kBigOut = 0x14600000;
  for (uint32_t i = 0; i < w * h * 4; ++i) guest_ptr(kBigIn)[i] = uint8_t(i * 7);
  if (state.range(2)) gx_set_renderer_calls(&kAllPending);
  for (auto _ : state) {
    gx_display_transfer_cpu(kBigIn, kBigOut, w | h << 16, (w + 8) | h << 16, 1u << 12);
    benchmark::DoNotOptimize(guest_ptr(kBigOut)[0]);
  }
  gx_set_renderer_calls(nullptr);
  state.SetItemsProcessed(int64_t(state.iterations()) * w * h);
}
BENCHMARK(BM_DisplayTransferIntoAWiderLayout)
    ->Args({240, 400, 0})
    ->Args({1016, 1024, 0})
    ->Args({240, 400, 1})
    ->Args({1016, 1024, 1})
    ->ArgNames({"w", "h", "pending"})
    ->Unit(benchmark::kMillisecond);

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
