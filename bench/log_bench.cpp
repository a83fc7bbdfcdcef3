// Session log throughput: 8 threads (and, to compare, one) write lines to stderr and the copier
// stamps them into the file; one pass ends when the file has them all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log_internal.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int LINES = 16000;  // per pass, shared by the writers

bool start_log_once() {
  static bool started = [] {
    const std::string dir = qmtest::make_program_temp_dir("log_bench");
    if (dir.empty()) return false;
    // No echo: the old stderr is /dev/null.
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    close(null_fd);
    static char buffer[64 * 1024];
    setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    std::string folder = dir + "/user/logs";
    return log_start(folder.c_str()) == 0;
  }();
  return started;
}

// One burst: every writer writes its lines, then the copier is waited for.
void burst(benchmark::State& state, const char* text) {
  const int writer_count = int(state.range(0));
  std::atomic<double> worst_ms{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < writer_count; w++) {
    writers.emplace_back([w, text, writer_count, &worst_ms] {
      double worst = 0;
      for (int i = 0; i < LINES / writer_count; i++) {
        double t0 = native_now_seconds();
        fprintf(stderr, "gsp: writer %d line %d %s\n", w, i, text);
        worst = std::max(worst, native_now_seconds() - t0);
      }
      double seen = worst_ms.load();
      while (worst * 1000 > seen && !worst_ms.compare_exchange_weak(seen, worst * 1000)) {
      }
    });
  }
  for (auto& t : writers) t.join();
  if (!log_sync(5000)) state.SkipWithError("the copier did not catch up");
  state.counters["longest_write_ms"] =
      benchmark::Counter(std::max(state.counters["longest_write_ms"].value, worst_ms.load()));
}

// The whole path (stamp, home folder, file buffer) while the log is under 10 MiB.
void BM_LogEightWriters(benchmark::State& state) {
  if (!start_log_once()) {
    state.SkipWithError("no log");
    return;
  }
  for (auto _ : state) burst(state, "a frame's worth of diagnostics, 60 bytes or so");
  state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(BM_LogEightWriters)
    ->Arg(8)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Past 10 MiB: most lines only pass the keyword test.
void BM_LogEightWritersFiltered(benchmark::State& state) {
  if (!start_log_once()) {
    state.SkipWithError("no log");
    return;
  }
  while (log_bytes_written() < LOG_FILTER_AT - 1024)
    burst(state, "filling the log to its size rule");
  for (auto _ : state) burst(state, "a frame's worth of diagnostics, 60 bytes or so");
  state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(BM_LogEightWritersFiltered)
    ->Arg(8)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
