// Game dump reader speed: whole-frame sequential reads of a Z3DS dump and 4 KiB
// random reads served by the frame cache, beside the raw zstd speed of one
// frame (the most a whole-frame read can reach).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/dump_internal.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdump/mkdump.h"

namespace {

constexpr size_t kImage = 64u << 20;

struct Fixture {
  std::string path;
  size_t frame = 0;
  mkdump::Bytes plain;
  std::vector<mkdump::Bytes> compressed;  // each frame on its own
};

// Game-like content: code-ish pattern, runs of zeros and some noise.
mkdump::Bytes content() {
  mkdump::Bytes b = mkdump::pattern(kImage, 1);
  std::mt19937 rng(5);
  for (size_t at = 0; at < b.size(); at += 1 << 20) {
    size_t zeros = rng() % (256 << 10);
    memset(b.data() + at, 0, zeros);
  }
  return b;
}

Fixture& fixture(size_t frame) {
  static std::vector<Fixture*> made;
  for (Fixture* f : made) {
    if (f->frame == frame) return *f;
  }
  auto* f = new Fixture;
  f->frame = frame;
  f->plain = content();
  // One folder for every fixture, removed with them when the program ends.
  static const std::string folder = qmtest::make_program_temp_dir("dump_bench");
  if (!folder.empty()) f->path = folder + "/frame-" + std::to_string(frame) + ".zcci";
  mkdump::write_file(f->path, mkdump::z3ds_wrap(f->plain, frame, false, 3));
  for (size_t at = 0; at < f->plain.size(); at += frame) {
    mkdump::Bytes piece(f->plain.begin() + at, f->plain.begin() + at + frame);
    mkdump::Bytes c(ZSTD_compressBound(frame));
    c.resize(ZSTD_compress(c.data(), c.size(), piece.data(), piece.size(), 3));
    f->compressed.push_back(std::move(c));
  }
  made.push_back(f);
  return *f;
}

GameDump* open_quiet(const std::string& path) {
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  GameDump* d = dump_open(path.c_str());
  dup2(saved, 2);
  close(null);
  close(saved);
  return d;
}

// Each iteration reads the next whole frame through the dump, then decompresses
// the same frame's bytes from memory: the two timings, taken side by side,
// give the ratio (goal: 0.9 or more).
void BM_Z3dsWholeFrameSequential(benchmark::State& state) {
  Fixture& f = fixture(size_t(state.range(0)));
  GameDump* d = open_quiet(f.path);
  ZSTD_DCtx* z = ZSTD_createDCtx();
  mkdump::Bytes buf(f.frame), raw(f.frame);
  uint64_t off = 0, bytes = 0;
  double read_s = 0, raw_s = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    if (off + f.frame > kImage) off = 0;
    auto t0 = Clock::now();
    if (dump_read(d, off, buf.data(), f.frame) != 0) state.SkipWithError(dump_last_error());
    benchmark::DoNotOptimize(buf.data());
    auto t1 = Clock::now();
    const mkdump::Bytes& c = f.compressed[off / f.frame];
    ZSTD_decompressDCtx(z, raw.data(), raw.size(), c.data(), c.size());
    benchmark::DoNotOptimize(raw.data());
    auto t2 = Clock::now();
    double r = std::chrono::duration<double>(t1 - t0).count();
    read_s += r;
    raw_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(r);
    off += f.frame;
    bytes += f.frame;
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["raw_zstd_GB/s"] = raw_s > 0 ? double(bytes) / raw_s / 1e9 : 0;
  state.counters["ratio"] = read_s > 0 ? raw_s / read_s : 0;
  ZSTD_freeDCtx(z);
  dump_close(d);
}
BENCHMARK(BM_Z3dsWholeFrameSequential)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseManualTime();

void BM_Z3dsCachedRandom4K(benchmark::State& state) {
  Fixture& f = fixture(size_t(state.range(0)));
  GameDump* d = open_quiet(f.path);
  // Reads spread over as many frames as the cache holds (8 MiB of frames).
  uint64_t span =
      std::min<uint64_t>(8u << 20, std::min<uint64_t>(16, (8u << 20) / f.frame) * f.frame);
  uint8_t buf[4096];
  std::mt19937_64 rng(1);
  for (uint64_t off = 0; off < span; off += f.frame)
    dump_read(d, off + 1, buf, 1);  // warm the cache
  for (auto _ : state) {
    uint64_t off = rng() % (span - sizeof buf);
    if (dump_read(d, off, buf, sizeof buf) != 0) state.SkipWithError(dump_last_error());
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(sizeof buf));
  dump_close(d);
}
BENCHMARK(BM_Z3dsCachedRandom4K)->Arg(256 << 10)->Arg(1 << 20);

void BM_RawZstdFrame(benchmark::State& state) {
  Fixture& f = fixture(size_t(state.range(0)));
  ZSTD_DCtx* z = ZSTD_createDCtx();
  mkdump::Bytes out(f.frame);
  size_t i = 0;
  for (auto _ : state) {
    const mkdump::Bytes& c = f.compressed[i++ % f.compressed.size()];
    ZSTD_decompressDCtx(z, out.data(), out.size(), c.data(), c.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(f.frame));
  ZSTD_freeDCtx(z);
}
BENCHMARK(BM_RawZstdFrame)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);

// The boot's own passes over an 8 MiB code: backward LZ, SHA-256 and the code hash.
void BM_BootCodeLz(benchmark::State& state) {
  mkdump::Bytes code = mkdump::pattern(8u << 20, 3), stored;
  if (!mkdump::lz_encode_backward(code, 8, &stored)) state.SkipWithError("not compressible");
  mkdump::Bytes buf(code.size());
  for (auto _ : state) {
    memcpy(buf.data(), stored.data(), stored.size());
    uint32_t size = uint32_t(stored.size());
    if (boot_decompress_code(buf.data(), &size, uint32_t(buf.size())) != 0)
      state.SkipWithError("damaged");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(code.size()));
}
BENCHMARK(BM_BootCodeLz);

void BM_BootSha256(benchmark::State& state) {
  mkdump::Bytes code = mkdump::pattern(8u << 20, 3);
  uint8_t digest[32];
  for (auto _ : state) {
    sha256_buffer(code.data(), code.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(code.size()));
}
BENCHMARK(BM_BootSha256);

void BM_BootCodeHash(benchmark::State& state) {
  mkdump::Bytes code = mkdump::pattern(8u << 20, 3);
  for (auto _ : state) benchmark::DoNotOptimize(boot_code_hash(code.data(), code.size()));
  state.SetBytesProcessed(state.iterations() * int64_t(code.size()));
}
BENCHMARK(BM_BootCodeHash);

}  // namespace
