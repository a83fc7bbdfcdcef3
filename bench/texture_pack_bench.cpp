// Texture packs. Goals: CityHash64 at a third of memcpy's speed on the same
// 1 MiB or better (5 GB/s); the legacy hash of a 1024x1024 texture in 8 ms
// (RGBA8) and 15 ms (ETC1); a lookup that hits the cache in 150 ns;
// registering 50 000 files in 0.5 s; PNG loading at 60 Mpx/s per worker.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/quiet_stderr.h"
#include "mods/texture_pack_internal.h"
#include "tests/support/temp_dir.h"

namespace {

// The generator is seeded and each byte is the low eight bits of one draw, so the same size and
// seed give the same bytes on every run. The memcpy and CityHash64 cases both ask for 1 MiB with
// seed 1 and therefore work on equal data.
std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<uint8_t> src = Random(1 << 20, 1), dst(src.size());
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    // Nothing reads dst, so the compiler could drop the copy. Letting the pointer escape and then
    // clobbering memory forces every iteration to write it.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy1MiB);

void BM_CityHash64_1MiB(benchmark::State& state) {
  std::vector<uint8_t> src = Random(1 << 20, 1);
  for (auto _ : state) benchmark::DoNotOptimize(CityHash64(src.data(), src.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_CityHash64_1MiB);

void BM_LegacyHash1024(benchmark::State& state) {
  uint32_t format = uint32_t(state.range(0));
  // The buffer's size depends on the format, so the two cases hash different numbers of bytes for
  // the same 1024x1024 picture.
  std::vector<uint8_t> tex = Random(TextureGuestBytes(1024, 1024, format), 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(TextureLegacyHash(tex.data(), 1024, 1024, format));
  }
}
BENCHMARK(BM_LegacyHash1024)->Arg(0)->Arg(12)->Unit(benchmark::kMillisecond);

// Looks up one unchanged texture at one address again and again. The first lookup is timed too,
// and the many repeats after it make its share small.
void BM_LookupCacheHit(benchmark::State& state) {
  const std::string pack = qmtest::make_program_temp_dir("texture_pack_lookup");
  if (pack.empty()) return state.SkipWithError("no folder");
  std::vector<uint8_t> tex = Random(64 * 64 * 4, 3);
  {
    qmbench::QuietStderr q;
    TexturePackTestReset();
    FILE* f = fopen((pack + "/pack.json").c_str(), "w");
    if (f) {
      // The file name below carries the CityHash64 of the texture's bytes, so the pack has to ask
      // for that hash for the lookup to match.
      fputs("{\"use_new_hash\": true}", f);
      fclose(f);
    }
    char name[96];
    snprintf(name, sizeof name, "/tex1_64x64_%016llX_0.png",
             (unsigned long long)CityHash64(tex.data(), tex.size()));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = image.height = 64;
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 means tightly packed rows, here 64 * 4 = 256 bytes each.
    png_image_write_to_file(&image, (pack + name).c_str(), 0, tex.data(), 0, nullptr);
    TexturePackAdd(pack.c_str());
    TexturePackStart();
  }
  uint64_t key = 0;
  int pending = 0;
  for (auto _ : state) {
    key = TexturePackLookup(tex.data(), 64, 64, 0, 42, &pending);
    benchmark::DoNotOptimize(key);
  }
  // Shows 1 if the last lookup returned a key and 0 if not; with 0 the time is that of a miss.
  state.counters["found"] = key != 0;
  // Comes before the reset and the folder's removal, so that pending work is given time to end
  // while its files still exist.
  TexturePackWaitIdle(60);
  qmbench::QuietStderr q;
  TexturePackTestReset();
  std::filesystem::remove_all(pack);
}
BENCHMARK(BM_LookupCacheHit);

void BM_Register50000Files(benchmark::State& state) {
  // Removed here as well as at exit: each run of the function makes 50 000 files.
  std::string pack = qmtest::make_program_temp_dir("texture_pack_register");
  if (pack.empty()) return state.SkipWithError("no folder");
  for (int d = 0; d < 50; ++d) {
    std::string sub = pack + "/" + std::to_string(d);
    std::filesystem::create_directories(sub);
    for (int i = 0; i < 1000; ++i) {
      char name[96];
      // Folder and file number share one 64-bit value, which keeps all 50 * 1000 names distinct:
      // folder 3, file 5 gives 0000030000000005.
      snprintf(name, sizeof name, "/tex1_64x64_%016llX_0.png",
               (unsigned long long)(uint64_t(d) << 40 | uint64_t(i)));
      fclose(fopen((sub + name).c_str(), "w"));
    }
  }
  for (auto _ : state) {
    qmbench::QuietStderr q;
    // Without the reset, later iterations would add the pack to an index that already holds it.
    // Its cost is part of the measured time.
    TexturePackTestReset();
    TexturePackAdd(pack.c_str());
  }
  state.counters["indexed"] = double(TexturePackIndexSize());
  qmbench::QuietStderr q;
  TexturePackTestReset();
  std::filesystem::remove_all(pack);
}
BENCHMARK(BM_Register50000Files)->Unit(benchmark::kMillisecond)->Iterations(5);

// A 1024x1024 picture of gradients with noise of the given amplitude (0 for
// a smooth picture): decoding time follows how well the file compresses.
void BM_PngLoad1024(benchmark::State& state) {
  std::vector<uint8_t> rgba(1024 * 1024 * 4);
  std::mt19937 rng(5);
  uint32_t noise = uint32_t(state.range(0));
  for (uint32_t y = 0; y < 1024; ++y) {
    for (uint32_t x = 0; x < 1024; ++x) {
      uint8_t* p = &rgba[(y * 1024 + x) * 4];
      // The gradients span the byte range over 1024 pixels: x / 4 ends at 255, and (x + y) / 8 at
      // 2046 / 8 = 255. Noise of 8 adds 0 to 7 and may wrap, as 255 + 7 becomes 6.
      p[0] = uint8_t(x / 4 + (noise ? rng() % noise : 0));
      p[1] = uint8_t(y / 4 + (noise ? rng() % noise : 0));
      p[2] = uint8_t((x + y) / 8);
      p[3] = 255;
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = image.height = 1024;
  image.format = PNG_FORMAT_RGBA;
  std::string folder = qmtest::make_program_temp_dir("texture_pack_png");
  if (folder.empty()) return state.SkipWithError("no folder");
  std::string path = folder + "/tex1_1024x1024_1_0.png";
  png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr);
  for (auto _ : state) {
    PackPicture p;
    benchmark::DoNotOptimize(ReadPackPng(path, true, &p));
  }
  // Each iteration counts as 1.048576 million pixels, and kIsRate divides the sum by the measured
  // time.
  state.counters["Mpx/s"] = benchmark::Counter(double(state.iterations()) * 1024 * 1024 / 1e6,
                                               benchmark::Counter::kIsRate);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_PngLoad1024)->Arg(0)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_Shrink2048(benchmark::State& state) {
  PackPicture src;
  src.width = src.height = 2048;
  src.pixels = Random(2048 * 2048 * 4, 6);
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration shrinks its own copy of the 16 MiB source, made while the clock is stopped.
    // The name passed below gives a 1024x1024 texture, half the picture's sides.
    PackPicture p = src;
    state.ResumeTiming();
    ShrinkPackPicture(p, "tex1_1024x1024_1_0.png", 1);
    benchmark::DoNotOptimize(p.pixels.data());
  }
}
BENCHMARK(BM_Shrink2048)->Unit(benchmark::kMillisecond);

}  // namespace
