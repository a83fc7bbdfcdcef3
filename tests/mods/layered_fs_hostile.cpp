// Damaged game images and damaged file patches under the sanitizers: every
// prefix of an image and random changes to its header and tables, and to
// romfs_ext patches. The build either fails cleanly or gives an image whose
// every byte reads; the file list and FindRomFSFile walk the same damage.
// Then reads, notes and failure reports from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "runtime/runtime.h"
#include "tests/mods/patch_builder.h"
#include "tests/mods/romfs_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using romfstest::B;
using romfstest::Bytes;

mkdump::RomfsTree Game() {
  mkdump::RomfsTree t;
  t.add_file("a.bin", mkdump::pattern(40, 1));
  t.add_file("StageData/W1Stage1.szs", mkdump::pattern(300, 2));
  t.add_file("StageData/W1Stage2.szs", mkdump::pattern(17, 3));
  t.add_file("d/e/f.bin", mkdump::pattern(64, 4));
  t.add_file("d/g.bin", {});
  t.add_dir("d/empty");
  t.add_file("z.bin", mkdump::pattern(5, 5));
  return t;
}

class LayeredFsHostile : public testing::Test {
 protected:
  void SetUp() override {
    good_ = Game().build();
    mod_ = dir_.path() + "/mod/";
    romfstest::PutFile(mod_ + "romfs/a.bin", B("replaced"));
    romfstest::PutFile(mod_ + "romfs/d/new.bin", B("new"));
  }
  void TearDown() override {
    DropLayeredFS();
    ResetRomFSReadNotes();
    dump_close(native_game_dump);
    native_game_dump = nullptr;
  }

  // Builds over the image (l3_size of it counts), reads all of whatever was
  // built, and walks the same bytes as the game's own RomFS for the file list.
  // The build's result.
  int Exercise(const Bytes& image, uint64_t l3_size) {
    const std::string path = dir_.file("game.l3");
    EXPECT_TRUE(romfstest::WriteNew(path, image));
    const int rc = BuildLayeredFSFrom({mod_}, path.c_str(), 0, l3_size);
    EXPECT_TRUE(rc == 0 || rc == -1) << rc;
    if (rc == 0) {
      EXPECT_TRUE(LayeredFSActive());
      Bytes all(LayeredFSSize());
      EXPECT_EQ(LayeredFSRead(0, all.size(), all.data()), all.size());
      ResetRomFSReadNotes();
      RomFSFileList();
      DropLayeredFS();
    }
    dump_close(native_game_dump);
    native_game_dump = dump_open(path.c_str());
    native_romfs_offset = 0;
    native_romfs_size = l3_size;
    ResetRomFSReadNotes();
    for (const RomFSFileEntry& e : RomFSFileList()) NoteRomFSRead(e.offset, e.size);
    ReportRomFSReadFailure(100, 1, "r");
    for (const char* name : {"a.bin", "StageData/W1Stage1.szs", "d/e/f.bin", "d/g.bin"}) {
      uint64_t size = 0;
      free(FindRomFSFile(name, &size));
    }
    return rc;
  }

  qmtest::TempDir dir_{"layered-fs-hostile"};
  Bytes good_;
  std::string mod_;
};

TEST_F(LayeredFsHostile, EveryPrefixOfTheImage) {
  testing::internal::CaptureStderr();
  const uint64_t head = romfstest::Field(good_, 9);
  for (uint64_t k = 0; k <= good_.size() && !HasFailure(); k += k < head + 16 ? 1 : 7) {
    const Bytes prefix(good_.begin(), good_.begin() + long(k));
    const int rc = Exercise(prefix, k);
    if (k < head || k == good_.size()) {
      EXPECT_EQ(rc, k == good_.size() ? 0 : -1) << k;
    }
    // The same prefix as the file, with the full size claimed.
    if (k % 5 == 0) Exercise(prefix, good_.size());
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(LayeredFsHostile, RandomChangesToTheTables) {
  testing::internal::CaptureStderr();
  const uint64_t head = romfstest::Field(good_, 9);
  std::mt19937 rng(45);
  int built = 0, refused = 0;
  for (int round = 0; round < 800 && !HasFailure(); ++round) {
    Bytes bad = good_;
    const int changes = 1 + int(rng() % 6);
    for (int i = 0; i < changes; ++i) {
      const uint64_t at = rng() % head;
      switch (rng() % 3) {
        case 0:  // a random byte
          bad[at] = uint8_t(rng());
          break;
        case 1:  // a word pointing somewhere in a table: links back, rings
          romfstest::SetWord(bad, at & ~uint64_t(3), (rng() % 64) * 4);
          break;
        default:  // the end of a chain, or a huge value
          romfstest::SetWord(bad, at & ~uint64_t(3), rng() % 2 ? 0xFFFFFFFFu : uint32_t(rng()));
          break;
      }
    }
    (Exercise(bad, bad.size()) == 0 ? built : refused)++;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GT(built, 0);
  EXPECT_GT(refused, 0);
}

// Patches cut short or changed at random: each one fits or is refused; the
// build goes on either way.
TEST_F(LayeredFsHostile, DamagedFilePatches) {
  const Bytes a = mkdump::pattern(40, 1);
  const Bytes ips = qmtest::IpsWriter().record(3, B("abc")).run(20, 10, 'z').finish();
  qmtest::BpsWriter w(a, 50);
  w.source_read(10).target_read(B("tail")).source_copy(0, 6).target_copy(0, 30);
  const Bytes bps = w.finish_modelled();
  const std::string path = dir_.file("game.l3");
  ASSERT_TRUE(mkdump::write_file(path, good_));
  const std::string mod = dir_.path() + "/patches/";
  std::mt19937 rng(7);
  testing::internal::CaptureStderr();
  for (int round = 0; round < 400 && !HasFatalFailure(); ++round) {
    for (const auto& [name, patch] : {std::pair{"a.bin.ips", &ips}, std::pair{"a.bin.bps", &bps}}) {
      Bytes p = *patch;
      if (round < int(p.size())) {
        p.resize(size_t(round));
      } else {
        for (int i = 0, n = 1 + int(rng() % 4); i < n; ++i) p[rng() % p.size()] = uint8_t(rng());
      }
      romfstest::PutFile(mod + "romfs_ext/" + name, p);
    }
    ASSERT_EQ(BuildLayeredFSFrom({mod}, path.c_str(), 0, good_.size()), 0);
    Bytes all(LayeredFSSize());
    ASSERT_EQ(LayeredFSRead(0, all.size(), all.data()), all.size());
  }
  testing::internal::GetCapturedStderr();
}

// Guest threads read the image while the file list is built on first use and
// the notes are counted: every read gives the image's bytes.
TEST_F(LayeredFsHostile, ConcurrentReadsAndNotes) {
  const std::string path = dir_.file("game.l3");
  ASSERT_TRUE(mkdump::write_file(path, good_));
  romfstest::PutFile(mod_ + "romfs_ext/z.bin.ips", qmtest::IpsWriter().record(0, B("Z")).finish());
  testing::internal::CaptureStderr();
  ASSERT_EQ(BuildLayeredFSFrom({mod_}, path.c_str(), 0, good_.size()), 0);
  Bytes image(LayeredFSSize());
  ASSERT_EQ(LayeredFSRead(0, image.size(), image.data()), image.size());
  ResetRomFSReadNotes();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng{uint32_t(t)};
      Bytes b;
      for (int i = 0; i < 400; ++i) {
        const uint64_t off = rng() % image.size(), n = rng() % 200;
        b.assign(size_t(n), 0xEE);
        const uint64_t got = LayeredFSRead(off, n, b.data());
        NoteRomFSRead(off, got);
        if (got != std::min<uint64_t>(n, image.size() - off) ||
            memcmp(b.data(), image.data() + off, size_t(got)) != 0)
          wrong++;
        if (i % 50 == 0) ReportRomFSReadFailure(off, n, "r");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
