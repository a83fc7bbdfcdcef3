// The layered RomFS: building it for a game of 20 000 files in 1 500 folders
// under three mods (2 000 replacements, 200 removals, 50 patches), from a
// plain dump (goal: 150 ms or less) and a compressed one (300 ms); 4 KiB
// reads of a replacement file kept open (300 000 a second or more); and the
// note made after every RomFS read (150 ns or less).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "runtime/runtime.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdump/mkdump.h"
#include "tools/mkdump/romfs_builder.h"

namespace {

constexpr int kTop = 30, kSub = 49, kFiles = 20000;
constexpr int kStages = 50, kStageSize = 64 << 10;

std::string StagePath(int i) { return "StageData/W" + std::to_string(i) + "Stage1.szs"; }

std::string FilePath(int i) {
  const int leaf = i % (kTop * kSub);
  return "top" + std::to_string(leaf / kSub) + "/sub" + std::to_string(leaf % kSub) + "/file" +
         std::to_string(i) + ".bin";
}

void Put(const std::string& path, const mkdump::Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  mkdump::write_file(path, bytes);
}

struct Fixture {
  std::string root, plain, compressed;
  uint64_t plain_l3 = 0, compressed_l3 = 0, l3_size = 0;
  std::vector<std::string> mods;

  Fixture() {
    // Removed when the program ends, after this fixture lets go of its files.
    root = qmtest::make_program_temp_dir("layered_fs_bench");
    if (root.empty()) return;
    mkdump::RomfsTree tree;
    for (int i = 0; i < kFiles; ++i)
      tree.add_file(FilePath(i), mkdump::pattern(64 + i % 200, uint32_t(i)));
    for (int i = 0; i < kStages; ++i)
      tree.add_file(StagePath(i), mkdump::pattern(kStageSize, uint32_t(i)));
    mkdump::Recipe recipe;
    recipe.code = mkdump::pattern(0x1000, 1);
    recipe.romfs_level3 = tree.build();
    l3_size = recipe.romfs_level3.size();
    mkdump::Bytes image;
    mkdump::Layout layout;
    std::string why;
    mkdump::build_dump(recipe, &image, &layout, &why);
    plain = root + "/game.3ds";
    compressed = root + "/game.zcci";
    mkdump::write_file(plain, image);
    mkdump::write_file(compressed, mkdump::z3ds_wrap(image, 0x40000));
    plain_l3 = compressed_l3 = layout.level3;

    mods = {root + "/replace/", root + "/remove/", root + "/patch/"};
    for (int i = 0; i < 2000; ++i)
      Put(mods[0] + "romfs/" + FilePath(i * 7), mkdump::pattern(4096, uint32_t(i)));
    for (int i = 0; i < 200; ++i) Put(mods[1] + "romfs_ext/" + FilePath(i * 13 + 1) + ".stub", {});
    const mkdump::Bytes ips = {'P', 'A', 'T', 'C', 'H', 0, 0, 4, 0, 2, 'h', 'i', 'E', 'O', 'F'};
    for (int i = 0; i < 50; ++i) Put(mods[2] + "romfs_ext/" + FilePath(i * 17 + 2) + ".ips", ips);
    // The build's lines are not what is measured.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~Fixture() { DropLayeredFS(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BuildFrom(benchmark::State& state, const std::string& dump, uint64_t l3) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (BuildLayeredFSFrom(f.mods, dump.c_str(), l3, f.l3_size) != 0)
      state.SkipWithError("build failed");
  }
}

void BM_BuildFromPlainDump(benchmark::State& state) {
  BuildFrom(state, fixture().plain, fixture().plain_l3);
}
BENCHMARK(BM_BuildFromPlainDump)->Unit(benchmark::kMillisecond);

void BM_BuildFromCompressedDump(benchmark::State& state) {
  BuildFrom(state, fixture().compressed, fixture().compressed_l3);
}
BENCHMARK(BM_BuildFromCompressedDump)->Unit(benchmark::kMillisecond);

// 4 KiB pieces of one 4 KiB-aligned stretch of replacement files, each read
// in turn the way a game streams one file.
void BM_Read4KiBOfADiskFile(benchmark::State& state) {
  Fixture& f = fixture();
  BuildLayeredFSFrom(f.mods, f.plain.c_str(), f.plain_l3, f.l3_size);
  LayeredFS* fs = CurrentLayeredFS();
  const LayeredFS::FileNode* file = fs->FindFile("/" + FilePath(0));
  uint64_t at = fs->Head().size();
  for (const auto& [offset, node] : fs->OffsetMap()) {
    if (node == file) at += offset;
  }
  std::vector<uint8_t> buffer(4096);
  for (auto _ : state) benchmark::DoNotOptimize(LayeredFSRead(at, 4096, buffer.data()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read4KiBOfADiskFile);

// Reads of other files are looked up and left; stage files are counted
// under the lock, read here in 1 KiB pieces (a "where:" line every 64th).
void NoteReads(benchmark::State& state, bool stage) {
  Fixture& f = fixture();
  BuildLayeredFSFrom(f.mods, f.plain.c_str(), f.plain_l3, f.l3_size);
  ResetRomFSReadNotes();
  std::vector<std::pair<uint64_t, uint64_t>> reads;
  for (const RomFSFileEntry& e : RomFSFileList()) {
    if (e.stage != stage) continue;
    for (uint64_t at = 0; at < e.size; at += 1024)
      reads.push_back({e.offset + at, std::min<uint64_t>(1024, e.size - at)});
  }
  size_t i = 0;
  for (auto _ : state) {
    NoteRomFSRead(reads[i].first, reads[i].second);
    if (++i == reads.size()) i = 0;
  }
}

void BM_NoteRomFSReadOtherFiles(benchmark::State& state) { NoteReads(state, false); }
BENCHMARK(BM_NoteRomFSReadOtherFiles);

void BM_NoteRomFSReadStageFiles(benchmark::State& state) { NoteReads(state, true); }
BENCHMARK(BM_NoteRomFSReadStageFiles);

}  // namespace
