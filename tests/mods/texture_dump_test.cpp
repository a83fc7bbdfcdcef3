// Texture dumping: switching, generations, which textures are written and
// how, failures, and a dump folder used as a pack again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "settings/settings.h"
#include "tests/mods/texture_test_util.h"

namespace {

using textest::TexName;

// Drives texture dumping from offer to written file: random guest textures are offered with Dump,
// workers write them as PNG files, and the tests compare the folder, the counters, the generation
// and the log with what was offered. DumpTest points the shared pack state at a folder inside the
// test's own directory and captures stderr around a switch, so On and Off return what that switch
// logged. Writing is asynchronous, so files and counts are read after TexturePackWaitIdle. Pausing
// the workers first holds offers in dump_queue, where their number can be checked.
struct Tex {
  std::vector<uint8_t> bytes;
  uint32_t w, h, fmt;
  uint64_t id;
  // Worked out afresh from the option in force at the call, so a file name built from it matches a
  // dumped file only if the hash option has not changed since the dump.
  uint64_t Hash() const {
    return TexturePackUseNewHash() ? CityHash64(bytes.data(), bytes.size())
                                   : TextureLegacyHash(bytes.data(), w, h, fmt);
  }
  void Dump() const { TexturePackDump(bytes.data(), w, h, fmt, id); }
  std::string FileName() const { return TexName(w, h, Hash(), int(fmt), "_mip0.png"); }
};

// Formats past 13 are sized at 8 bits a texel, so that format 14 can be offered as one that must
// be refused. Different seeds give different ids.
Tex MakeTex(uint32_t w, uint32_t h, uint32_t fmt, uint32_t seed) {
  uint32_t bits = fmt <= 13 ? TextureFormatBits(fmt) : 8;
  // Multiplying before dividing keeps the 4-bit formats exact: 16x8 at 4 bits is 512 bits, 64
  // bytes.
  return Tex{textest::RandomBytes(size_t(w) * h * bits / 8, seed), w, h, fmt, 500 + seed};
}

// Serves both as the input that sets options and as the exact text expected in the dump folder, so
// spacing and line ends count. The two %s are the flip option, then the hash option.
const char* kPackJson =
    "{\n"
    "    \"author\": \"Quillmere\",\n"
    "    \"version\": \"1.0.0\",\n"
    "    \"description\": \"Textures dumped from Brambleton\",\n"
    "    \"options\": {\n"
    "        \"flip_png_files\": %s,\n"
    "        \"use_new_hash\": %s\n"
    "    }\n"
    "}\n";

std::string PackJson(bool flip, bool new_hash) {
  char text[512];
  snprintf(text, sizeof text, kPackJson, flip ? "true" : "false", new_hash ? "true" : "false");
  return text;
}

class DumpTest : public textest::TexturePackTest {
 protected:
  // Ends in a slash because file names are appended to it directly.
  std::string folder_ = dir_.path() + "/user/dump/textures/00040000000A7200/";

  std::string On() {
    // Set before the switch, which makes the folder and writes pack.json into it.
    TexturePackState().dump_folder = folder_;
    testing::internal::CaptureStderr();
    SetTextureDumping(true);
    return testing::internal::GetCapturedStderr();
  }
  std::string Off() {
    testing::internal::CaptureStderr();
    SetTextureDumping(false);
    return testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception.
    for (auto& e : std::filesystem::directory_iterator(folder_, ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting lets the lists be compared whole.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Registers a first pack whose pack.json sets the options.
  void SetOptions(bool flip, bool new_hash) {
    std::string text = PackJson(flip, new_hash);
    textest::WriteBytes(dir_.path() + "/options/pack.json",
                        std::vector<uint8_t>(text.begin(), text.end()));
    // Captured only to keep the registration line out of the test output.
    testing::internal::CaptureStderr();
    TexturePackAdd((dir_.path() + "/options").c_str());
    testing::internal::GetCapturedStderr();
  }
};

TEST_F(DumpTest, SwitchingOnAndOffAndGenerations) {
  // 0 stands for dumping being off.
  EXPECT_EQ(TextureDumpGeneration.load(), 0u);
  std::string log = On();
  EXPECT_TRUE(qmtest::has_line(log, "qm: dumping textures to " + folder_)) << log;
  EXPECT_EQ(TextureDumpGeneration.load(), 1u);
  // With no pack registered the options are at their defaults: flip on, legacy hash.
  EXPECT_EQ(qmtest::read_file(folder_ + "pack.json"), PackJson(true, false));
  EXPECT_EQ(Files(), std::vector<std::string>{"pack.json"}) << "no temporary file left";

  EXPECT_EQ(On(), "") << "already on";
  EXPECT_EQ(TextureDumpGeneration.load(), 1u);
  log = Off();
  EXPECT_TRUE(qmtest::has_line(log, "qm: texture dumping off (0 textures dumped)")) << log;
  EXPECT_EQ(TextureDumpGeneration.load(), 0u);
  EXPECT_EQ(Off(), "");

  // A pack.json already there stays as it is, whatever the options now.
  qmtest::write_file(folder_ + "pack.json", "{}");
  On();
  // The count goes on from the last generation although it read 0 while off, so marks from
  // generation 1 cannot pass for current ones.
  EXPECT_EQ(TextureDumpGeneration.load(), 2u);
  EXPECT_EQ(qmtest::read_file(folder_ + "pack.json"), "{}");
}

TEST_F(DumpTest, FolderOfTheGameUnderTheUserFolder) {
  std::string base = dir_.path() + "/user/";
  // No dump_folder is set here, so the switch has to derive the path from the user folder.
  SetModPaths(base.c_str(), "", "");
  testing::internal::CaptureStderr();
  SetTextureDumping(true);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qmtest::has_line(log, "qm: dumping textures to " + folder_)) << log;
  EXPECT_TRUE(std::filesystem::is_regular_file(folder_ + "pack.json"));
}

TEST_F(DumpTest, WhichTexturesAreWritten) {
  On();
  std::vector<Tex> dumped = {MakeTex(8, 16, 13, 1), MakeTex(1024, 1024, 0, 2), MakeTex(16, 8, 10, 3)};
  // Each breaks one rule: 12 is neither a power of two nor a multiple of 8, 4 is below 8, format
  // 14 is past the last one, and 24 is a multiple of 8 but no power of two.
  std::vector<Tex> not_dumped = {MakeTex(12, 16, 0, 4), MakeTex(4, 8, 0, 5), MakeTex(16, 8, 14, 6),
                                 MakeTex(16, 24, 0, 7)};
  for (const Tex& t : dumped) t.Dump();
  for (const Tex& t : not_dumped) t.Dump();
  ASSERT_TRUE(TexturePackWaitIdle(60));
  std::vector<std::string> expected = {"pack.json"};
  for (const Tex& t : dumped) expected.push_back(t.FileName());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
  EXPECT_EQ(TexturesDumpedCount(), 3u);
}

TEST_F(DumpTest, OncePerKeyAndHashInAGeneration) {
  On();
  Tex a = MakeTex(16, 16, 0, 10);
  Tex same_bytes = a;
  same_bytes.id = 77;  // another key, the same picture
  TexturePackPauseWorkers(true);
  a.Dump();
  a.Dump();
  same_bytes.Dump();
  // The repeat under the same key is ignored, but the other key is queued, since its hash is not
  // compared at this point.
  EXPECT_EQ(TexturePackState().dump_queue.size(), 2u);
  TexturePackPauseWorkers(false);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  // Both entries lead to the same file name, so the second adds neither a file nor a count.
  EXPECT_EQ(TexturesDumpedCount(), 1u);
  EXPECT_EQ(Files().size(), 2u);

  // The next generation offers it again: the file there is counted, not rewritten.
  qmtest::write_file(folder_ + a.FileName(), "kept");
  Off();
  a.Dump();  // off: nothing
  On();
  a.Dump();
  ASSERT_TRUE(TexturePackWaitIdle(60));
  // The count runs on across generations: 1 from the first and 1 for the file found in place.
  EXPECT_EQ(TexturesDumpedCount(), 2u);
  EXPECT_EQ(qmtest::read_file(folder_ + a.FileName()), "kept");
}

TEST_F(DumpTest, DumpedFolderLoadsAsThePlainPicture) {
  struct Options {
    bool flip, new_hash;
  } options[] = {{true, false}, {false, true}};
  for (const Options& o : options) {
    SCOPED_TRACE(o.flip);
    // Packs of the round before would stay registered, and the first pack's options win.
    TexturePackTestReset();
    // An existing pack.json is never rewritten, so a leftover one would carry the first round's
    // options into the second.
    std::filesystem::remove_all(folder_);
    SetOptions(o.flip, o.new_hash);
    On();
    EXPECT_EQ(qmtest::read_file(folder_ + "pack.json"), PackJson(o.flip, o.new_hash));
    std::vector<Tex> texs = {MakeTex(16, 8, 0, 20), MakeTex(16, 16, 13, 21), MakeTex(8, 32, 10, 22),
                             MakeTex(32, 8, 3, 23)};
    for (const Tex& t : texs) t.Dump();
    ASSERT_TRUE(TexturePackWaitIdle(60));
    // One more for pack.json.
    ASSERT_EQ(Files().size(), texs.size() + 1);

    // The dump folder as the only pack: its pack.json brings the options back.
    TexturePackTestReset();
    testing::internal::CaptureStderr();
    ASSERT_EQ(TexturePackAdd(folder_.c_str()), 0);
    TexturePackStart();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(TexturePackFlipPngFiles(), o.flip);
    for (const Tex& t : texs) {
      SCOPED_TRACE(t.fmt);
      int pending = 0;
      uint64_t key = TexturePackLookup(t.bytes.data(), t.w, t.h, t.fmt, t.id, &pending);
      // The first lookup may only queue the work; once the workers are idle, the second one gets
      // the answer.
      if (pending) {
        ASSERT_TRUE(TexturePackWaitIdle(60));
        key = TexturePackLookup(t.bytes.data(), t.w, t.h, t.fmt, t.id, &pending);
      }
      ASSERT_EQ(key, t.Hash());
      const uint8_t* px = nullptr;
      uint32_t w = 0, h = 0;
      ASSERT_EQ(textest::FetchReady(key, 0, nullptr, &px, &w, &h), 1);
      ASSERT_EQ(w, t.w);
      ASSERT_EQ(h, t.h);
      std::vector<uint8_t> plain(size_t(t.w) * t.h * 4, 0);
      // The same call gives the expected picture in both rounds, so whatever the flip option does
      // to the rows on dumping must be undone on loading.
      DetileTexture(t.bytes.data(), t.w, t.h, t.fmt, true, true, plain.data());
      EXPECT_EQ(memcmp(px, plain.data(), plain.size()), 0);
      TexturePackUploaded(key);
    }
  }
}

TEST_F(DumpTest, FolderThatCannotBeMade) {
  // A regular file in the middle of the path makes creating the folder fail.
  qmtest::write_file(dir_.file("file"), "x");
  folder_ = dir_.file("file") + "/dump/";
  std::string log = On();
  EXPECT_TRUE(qmtest::has_line(log, "qm: could not make " + folder_ + " for dumping textures"))
      << log;
  EXPECT_EQ(TextureDumpGeneration.load(), 0u);
  // The failed switch left dumping off, so the offer must not be queued.
  MakeTex(8, 8, 0, 30).Dump();
  EXPECT_TRUE(TexturePackState().dump_queue.empty());
}

TEST_F(DumpTest, WriteFailuresLeaveNoFileAndFourAreNamed) {
  On();
  std::vector<Tex> texs;
  for (uint32_t i = 0; i < 5; ++i) {
    texs.push_back(MakeTex(8, 8, 7, 40 + i));
    // A folder where the temporary file would go makes its open fail.
    std::filesystem::create_directories(folder_ + texs.back().FileName() + ".part");
  }
  // Capture starts before the offers, because the workers log while the test waits.
  testing::internal::CaptureStderr();
  for (const Tex& t : texs) t.Dump();
  ASSERT_TRUE(TexturePackWaitIdle(60));
  std::string log = testing::internal::GetCapturedStderr();
  size_t named = 0;
  for (const Tex& t : texs) {
    named += qmtest::has_line(log, "qm: could not write " + folder_ + t.FileName());
    struct stat st;
    EXPECT_NE(stat((folder_ + t.FileName()).c_str(), &st), 0);
  }
  // All five writes fail, but the log stops naming files after four.
  EXPECT_EQ(named, 4u) << log;
  EXPECT_EQ(TexturesDumpedCount(), 0u);
}

TEST_F(DumpTest, SwitchedOffWhileQueuedWritesNothingMore) {
  On();
  Tex a = MakeTex(8, 8, 0, 50), b = MakeTex(8, 8, 0, 51);
  TexturePackPauseWorkers(true);
  a.Dump();
  b.Dump();
  // Switched off while both offers are still queued, before a worker can take either.
  Off();
  TexturePackPauseWorkers(false);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(Files(), std::vector<std::string>{"pack.json"});
  EXPECT_EQ(TexturesDumpedCount(), 0u);
}

TEST_F(DumpTest, FullDumpQueueDropsTheOfferUnmarked) {
  On();
  Tex a = MakeTex(16, 16, 0, 60), b = MakeTex(16, 16, 0, 61);
  TexturePackLimits limits;
  // Room for exactly one texture: 16 * 16 * 4 = 1024 bytes, which the first offer fills.
  limits.queue_bytes = a.bytes.size();
  TexturePackSetLimits(limits);
  TexturePackPauseWorkers(true);
  a.Dump();
  b.Dump();  // no room: dropped, so a later offer is taken
  EXPECT_EQ(TexturePackState().dump_queue.size(), 1u);
  TexturePackPauseWorkers(false);
  ASSERT_TRUE(TexturePackWaitIdle(60));
  // Still the same generation: had the dropped offer been marked as seen, this one would be
  // ignored and the count would stay at 1.
  b.Dump();
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(TexturesDumpedCount(), 2u);
}

TEST_F(DumpTest, StartSwitchesDumpingOnFromTheSettings) {
  std::string ini = dir_.file("settings.ini");
  qmtest::write_file(ini, "[native]\ndump_textures = true\n");
  testing::internal::CaptureStderr();
  LoadSettings(ini.c_str());
  // Has to be in place before the start, which switches dumping on by itself.
  TexturePackState().dump_folder = folder_;
  TexturePackStart();  // no pack registered: dumping all the same
  LoadSettings(nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qmtest::has_line(log, "qm: dumping textures to " + folder_)) << log;
  EXPECT_EQ(TextureDumpGeneration.load(), 1u);
  // Dumping and replacing are independent: no pack is active, yet the next offer is written.
  EXPECT_FALSE(TexturePacksActive());
  MakeTex(8, 8, 0, 70).Dump();
  ASSERT_TRUE(TexturePackWaitIdle(60));
  EXPECT_EQ(TexturesDumpedCount(), 1u);
}

}  // namespace
