// Readers of the game's memory on the host's side, as a game calls them, with
// the software renderer and no GX thread: what pictures are pending is
// published by hand, as a renderer would after an entry.
//
//   BM_ArbitrateAddress/pending:P  svcArbitrateAddress, WaitIfLessThan with
//   a timeout over a word that lets it return at once (the word is read, no
//   wait). P: 0 nothing pending anywhere; 1 a 1 MiB picture pending in VRAM,
//   far from the word. Time: ns per call.
//   BM_FsWrite16K/pending:P  fs:USER Write of 16 KiB from the linear heap to
//   offset 0 of a save file (the file is written and flushed to the host's
//   file each time). P as above. Time: us per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hle/fs/fs_internal.h"
#include "hle/hle.h"
#include "hle/ipc.h"
#include "hle/kernel_internal.h"
#include "render/pica_guest_pictures.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kWord = 0x14100000, kBuffer = 0x14110000, kPath = 0x14120000;
constexpr uint32_t kFar = 0x1F000000, kFarBytes = 0x100000;
constexpr uint32_t kWrite = 0x4000;

bool software_renderer() {
  static const bool ok = [] {
    if (native_reserve_guest_memory() != 0) return false;
    setenv("ZUM_RENDERER", "sw", 1);
    pica_vk_start_renderer();
    return pica_vk_state.load() == 0;
  }();
  return ok;
}

// Nothing pending (0), or one picture far from what is read (1).
void publish(int64_t pending) {
  std::vector<PicaPendingPicture> pictures;
  if (pending == 1) pictures.push_back({kFar, kFar + kFarBytes, pica_game_log_mark()});
  pica_pending_publish(pictures);
}

void BM_ArbitrateAddress(benchmark::State& state) {
  if (!software_renderer()) return state.SkipWithError("no guest memory or no software renderer");
  const int32_t word = 5;
  memcpy(guest_ptr(kWord), &word, 4);
  publish(state.range(0));
  GuestThread t{};
  for (auto _ : state) {
    t.cpu.r[1] = kWord;
    t.cpu.r[2] = 3;  // WaitIfLessThan, with a timeout
    t.cpu.r[3] = 1;
    t.cpu.r[4] = 1000000;
    t.cpu.r[5] = 0;
    svc_arbitrate_address(&t, 0);
    benchmark::DoNotOptimize(t.cpu.r[0]);
  }
  if (t.cpu.r[0] != KRESULT_SUCCESS) state.SkipWithError("the arbiter waited");
  pica_pending_publish({});
}
BENCHMARK(BM_ArbitrateAddress)->ArgName("pending")->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

void BM_FsWrite16K(benchmark::State& state) {
  if (!software_renderer()) return state.SkipWithError("no guest memory or no software renderer");
  static const std::string save = qmtest::make_program_temp_dir("game_read_bench");
  setenv("ZUM_SAVE_DIR", save.c_str(), 1);
  fs_reset_for_tests();
  uint32_t cmd[64] = {0x080C00C2, 4, 1, 0, 0, 0};  // OpenArchive: save data
  fs_user_handle_request(nullptr, cmd, nullptr);
  const uint32_t slot = cmd[2];
  memcpy(guest_ptr(kPath), "/bench.bin", 11);
  uint32_t open[64] = {0x080201C2, 0, slot, 0, 3, 11, 7, 0, 0, kPath};  // OpenFile, created
  fs_user_handle_request(nullptr, open, nullptr);
  KernelObject* file = kernel_handle_lookup(open[3]);
  if (open[1] || !file) return state.SkipWithError("no save file");
  memset(guest_ptr(kBuffer), 0x5A, kWrite);
  publish(state.range(0));
  for (auto _ : state) {
    uint32_t write[64] = {0x08030102, 0, 0, kWrite, 0, kWrite << 4 | 0xA, kBuffer};
    fs_file_handle_request(nullptr, write, file);
    if (write[1] || write[2] != kWrite) {
      state.SkipWithError("the write failed");
      break;
    }
  }
  pica_pending_publish({});
  uint32_t close[64] = {0x08080000};
  fs_file_handle_request(nullptr, close, file);
}
BENCHMARK(BM_FsWrite16K)->ArgName("pending")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
