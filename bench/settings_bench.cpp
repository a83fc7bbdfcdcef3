// Published getters (goal: a few nanoseconds, one relaxed load) and a
// LoadSettings of a 300-line file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "overlay/overlay.h"
#include "settings/settings.h"
#include "tests/support/temp_dir.h"

namespace {

void BM_PublishedFxaa(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qm_settings_fxaa());
}
BENCHMARK(BM_PublishedFxaa);

void BM_PublishedStereo(benchmark::State& state) {
  float depth;
  int swap;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm_settings_stereo(&depth, &swap));
    // The getter also answers through its pointers; this makes the compiler treat the stored depth
    // as used, not just the return value.
    benchmark::DoNotOptimize(depth);
  }
}
BENCHMARK(BM_PublishedStereo);

void BM_PublishedColorAdjust(benchmark::State& state) {
  float out[4];
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm_settings_color_adjust(out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PublishedColorAdjust);

void BM_LiveFrameRate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qm_settings_frame_rate());
}
BENCHMARK(BM_LiveFrameRate);

// A settings.ini of 300 lines: the [General] keys, then other sections.
std::string MakeFile() {
  std::string dir = qmtest::make_program_temp_dir("settings_bench");
  if (dir.empty()) return "";
  std::string path = dir + "/settings.ini";
  IniDocument doc(path);
  QM::MenuSettings defaults;
  // The defaults go to disk first and are loaded back, so the keys added below extend a real
  // settings file.
  WriteSettingsFile(defaults, path);
  doc = IniDocument::Load(path);
  int n = 0;
  // Ends on the document's line count, not on n, so lines the defaults already wrote count toward
  // the 300. Each key carries n and is therefore new: key_0 goes to "native", key_1 to
  // "native_controls".
  while (doc.Lines().size() < 300) {
    doc.SetString(n % 2 ? "native_controls" : "native", "key_" + std::to_string(n), "value, list");
    n++;
  }
  // The added keys exist only in memory until this save, and the benchmark loads from the path.
  doc.Save();
  return path;
}

void BM_LoadSettings300Lines(benchmark::State& state) {
  std::string path = MakeFile();
  if (path.empty()) return state.SkipWithError("no folder");
  // The load's log lines would swamp the report.
  fflush(stderr);
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  for (auto _ : state) benchmark::DoNotOptimize(LoadSettings(path.c_str()));
  // Flushed before the descriptor is restored, or log text still buffered would appear in the
  // report.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(null);
  // Removes the whole folder MakeFile() created, not just the file. The library may call this
  // function several times while it settles on an iteration count, and each call makes and deletes
  // its own folder.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}
BENCHMARK(BM_LoadSettings300Lines)->Unit(benchmark::kMicrosecond);

}  // namespace
