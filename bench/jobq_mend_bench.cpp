// What the job-queue mend adds to each enqueue: the note at the entry and the
// walk of the queue's list at the check, for a queue of 200 entries.
#include <benchmark/benchmark.h>

#include <cstring>

#include "game/game_internal.h"
#include "hle/kernel_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kQueue = 0x08000000;
constexpr uint32_t kEntries = 0x08001000;
constexpr uint32_t kRequest = 0x08100000;

void put(uint32_t a, uint32_t v) { memcpy(native_guest_base + a, &v, 4); }

void BM_JobqMendOnEnqueue(benchmark::State& state) {
  if (native_reserve_guest_memory() != 0) {
    state.SkipWithError("no guest memory");
    return;
  }
  const int length = int(state.range(0));
  uint32_t link = kQueue + 0x2C;
  for (int i = 0; i < length; ++i) {
    const uint32_t e = kEntries + 0x40 * uint32_t(i);
    put(link, e);
    link = e + 0x14;
  }
  put(link, 0);
  GuestThread t{};
  t.slot = 1;
  kernel_set_current_thread(&t);
  for (auto _ : state) {
    t.cpu.r[0] = kQueue;
    t.cpu.r[1] = kRequest;
    qm_jobq_note_enqueue(&t);
    t.cpu.r[4] = kQueue;
    t.cpu.r[5] = kRequest;
    qm_jobq_mend_double_queue(&t);
    benchmark::ClobberMemory();
  }
  kernel_set_current_thread(nullptr);
}
BENCHMARK(BM_JobqMendOnEnqueue)->Arg(200);

}  // namespace
