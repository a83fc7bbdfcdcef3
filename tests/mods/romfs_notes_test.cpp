// RomFS reads turned back into file names: the file list, the "where:" line
// once a stage file has been read whole (and the scene it gives), the
// throttled failure reports with their places, and FindRomFSFile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/game_internal.h"
#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "runtime/runtime.h"
#include "tests/mods/romfs_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using romfstest::B;
using romfstest::Bytes;

// Each test writes a small level-3 image to a temporary file, opens it as the game dump and feeds
// offsets from the file list to the note and report functions, comparing what reaches stderr word
// for word. The dump handle, RomFS offset and size, switches, clock, scene and read notes are
// globals, so SetUp sets them anew and TearDown takes them down before the next test. Time comes
// from a fake clock that moves only when Notes moves it, which makes the printed durations exact.
// The last tests swap the image itself, for a damaged one or a layered one.
constexpr uint64_t kMiB = 1 << 20;

// The fake clock in nanoseconds: adding 5000000 is 5 ms.
int64_t g_now = 0;
int64_t TestClock() { return g_now; }

class RomfsNotes : public testing::Test {
 protected:
  // Each file in the tree stands for one case: a plain file, an empty one, a stage file large
  // enough to be read in 1 MiB pieces, a six-byte stage file with padding after it, a file in
  // StageData that is no stage, and a stage-like name one folder too deep.
  void SetUp() override {
    mkdump::RomfsTree t;
    t.add_file("x.bin", mkdump::pattern(4096, 1));
    t.add_file("empty.bin", {});
    t.add_file("StageData/W1Stage3.szs", Bytes(3 * kMiB, 7));
    t.add_file("StageData/CourseSelectStage1.szs", B("select"));
    t.add_file("StageData/Not.txt", B("text"));
    t.add_file("StageData/deeper/W2Stage1.szs", B("deep"));
    level3_ = t.build();
    const auto file = romfstest::WriteLevel3File(dir_.file("game.l3"), level3_);
    native_game_dump = dump_open(file.path.c_str());
    ASSERT_NE(native_game_dump, nullptr);
    // The temporary file is the bare level-3 image, so the RomFS starts at its first byte and
    // takes up all of it.
    native_romfs_offset = 0;
    native_romfs_size = level3_.size();
    ResetRomFSReadNotes();
    SetRomFSNoteSwitches(false, false);
    SetRomFSNoteClock(TestClock);
    qm_scene_reset_for_tests();
    g_now = 1000000000;
  }
  void TearDown() override {
    dump_close(native_game_dump);
    // The handle is closed by now; clearing the pointer keeps later code from reading through it.
    native_game_dump = nullptr;
    DropLayeredFS();
    ResetRomFSReadNotes();
    SetRomFSNoteClock(nullptr);
    SetRomFSNoteSwitches(false, false);
  }

  // The result refers to an element of the list itself, so it holds only while the list is
  // unchanged. An unlisted path fails the test but still returns an empty entry, and that one is
  // static because a reference to it leaves the function.
  const RomFSFileEntry& Entry(const std::string& path) {
    for (const RomFSFileEntry& e : RomFSFileList()) {
      if (e.path == path) return e;
    }
    static RomFSFileEntry none;
    ADD_FAILURE() << path << " is not listed";
    return none;
  }

  // What the notes of a sequence of reads write (each read 5 ms after the last).
  std::string Notes(const std::vector<std::pair<uint64_t, uint64_t>>& reads) {
    testing::internal::CaptureStderr();
    for (auto [offset, size] : reads) {
      NoteRomFSRead(offset, size);
      // The clock moves after the read, so the first read of a call happens at the current time
      // and the third one 10 ms later. It is not set back between calls, so one pass over a file
      // can stretch across several calls of Notes.
      g_now += 5000000;
    }
    return testing::internal::GetCapturedStderr();
  }

  qmtest::TempDir dir_{"romfs-notes"};
  Bytes level3_;
};

TEST_F(RomfsNotes, FileListInOffsetOrder) {
  testing::internal::CaptureStderr();
  // The second switch makes the list print itself, so it has to be on before the test first asks
  // for the list.
  SetRomFSNoteSwitches(false, true);
  const std::vector<RomFSFileEntry>& list = RomFSFileList();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(list.size(), 5u) << "the empty file is not listed";
  std::string lines;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) {
      EXPECT_LT(list[i - 1].offset, list[i].offset);
    }
    char line[200];
    snprintf(line, sizeof line, "romfs: %010llx %9llu %s\n", (unsigned long long)list[i].offset,
             (unsigned long long)list[i].size, list[i].path.c_str());
    lines += line;
  }
  EXPECT_EQ(err, lines);
  // Listed offsets count from the start of the level-3 image, not from its file data, so they
  // index level3_ directly.
  EXPECT_EQ(Bytes(level3_.begin() + long(Entry("x.bin").offset),
                  level3_.begin() + long(Entry("x.bin").offset) + 4096),
            mkdump::pattern(4096, 1));
  // Only an .szs file directly inside StageData is a stage; another extension or a deeper folder
  // is not.
  const std::pair<const char*, bool> stage[] = {{"x.bin", false},
                                                {"StageData/W1Stage3.szs", true},
                                                {"StageData/CourseSelectStage1.szs", true},
                                                {"StageData/Not.txt", false},
                                                {"StageData/deeper/W2Stage1.szs", false}};
  for (auto [path, want] : stage) EXPECT_EQ(Entry(path).stage, want) << path;
}

// A pass is finished once every byte of the file has been covered. The first line has no time
// because a single read did it all, and the scene line comes only with the first pass, as later
// ones give the same scene. In the restart case the first 2 MiB are dropped by the second read at
// the start, which leaves 1 + 1 of 3 MiB and therefore no line.
TEST_F(RomfsNotes, StageFileReadWholeOnce) {
  const uint64_t at = Entry("StageData/W1Stage3.szs").offset;
  const std::string scene = "[state] scene: W1Stage, area 3 (course)\n";
  EXPECT_EQ(Notes({{at, 3 * kMiB}}), "where: StageData/W1Stage3.szs, 3.0 MB\n" + scene);
  EXPECT_EQ(qm_scene_kind(), QM_SCENE_COURSE);
  // In three requests: the line after the third, with the time from the first.
  EXPECT_EQ(Notes({{at, kMiB}, {at + kMiB, kMiB}}), "");
  EXPECT_EQ(Notes({{at + 2 * kMiB, kMiB}}),
            "where: StageData/W1Stage3.szs, 3.0 MB, read in 10 ms\n");
  // Pieces read again within a pass count once.
  EXPECT_EQ(Notes({{at, kMiB}, {at + kMiB / 2, kMiB}, {at + kMiB, kMiB}, {at + 10, 10}}), "");
  // The four reads before this one ask for just over 3 MiB but cover only the first 2 MiB, so a
  // plain sum would have ended the pass too early. This fifth read comes four steps of 5 ms after
  // the first, hence 20 ms.
  EXPECT_EQ(Notes({{at + 2 * kMiB, kMiB}}),
            "where: StageData/W1Stage3.szs, 3.0 MB, read in 20 ms\n");
  // A read at the file's start begins a new pass.
  EXPECT_EQ(Notes({{at, 2 * kMiB}, {at, kMiB}, {at + 2 * kMiB, kMiB}}), "");
  // Nothing for bytes that were not delivered.
  EXPECT_EQ(Notes({{at, 0}}), "");
}

TEST_F(RomfsNotes, OnlyBytesInsideTheFileCount) {
  const RomFSFileEntry& select = Entry("StageData/CourseSelectStage1.szs");
  // A read inside the file opens a pass too, counting only what it covers;
  // a read at the start opens a new one.
  EXPECT_EQ(Notes({{select.offset + 2, 4000}}), "");
  // The file has 6 bytes. The read at offset 2 covered 4 of them; now 3 and 3 make the whole file,
  // although the second read asks for 4000.
  EXPECT_EQ(Notes({{select.offset, 3}, {select.offset + 3, 4000}}),
            "where: StageData/CourseSelectStage1.szs, 0.0 MB, read in 5 ms\n"
            "[state] scene: CourseSelectStage, area 1 (world map)\n");
  EXPECT_EQ(qm_scene_kind(), QM_SCENE_WORLD_MAP);
  // Too small for the name on purpose: seven characters and the terminator fit.
  char name[8];
  EXPECT_EQ(qm_scene_name(name, sizeof name), 12);
  EXPECT_STREQ(name, "CourseS");
}

TEST_F(RomfsNotes, OtherFilesOnlyWithTheReadLog) {
  const RomFSFileEntry& x = Entry("x.bin");
  EXPECT_EQ(Notes({{x.offset, 4096}}), "");
  // The first switch is the read log. It adds the line for files that are not stages, but such a
  // file still sets no scene.
  SetRomFSNoteSwitches(true, false);
  EXPECT_EQ(Notes({{x.offset, 4096}}), "where: x.bin, 0.0 MB\n");
  EXPECT_EQ(qm_scene_kind(), QM_SCENE_NONE);
}

TEST_F(RomfsNotes, FailureReportsAreThrottled) {
  testing::internal::CaptureStderr();
  // 22 lines come out of 250 failures: the first 20, the twentieth with the notice, then numbers
  // 100 and 200.
  for (int i = 1; i <= 250; ++i) ReportRomFSReadFailure(0, 8, "why");
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line =
      "fs: a read of the game file failed: 8 bytes of the RomFS's own tables (why); the game got "
      "nothing for it";
  std::string want;
  for (int i = 1; i < 20; ++i) want += line + "\n";
  want += line + " (20 failed reads: from here on every 100th is written)\n";
  want += line + " (failed read 100)\n" + line + " (failed read 200)\n";
  EXPECT_EQ(err, want);
}

TEST_F(RomfsNotes, FailurePlaces) {
  const RomFSFileEntry& x = Entry("x.bin");
  const RomFSFileEntry& select =
      Entry("StageData/CourseSelectStage1.szs");  // 6 bytes, then padding
  // The place is worked out from the offset alone: before the first file, inside a file, or in the
  // padding behind one. An empty reason and a null one read the same.
  const struct {
    uint64_t offset;
    const char* reason;
    std::string place;
  } rows[] = {
      {0, "r", "the RomFS's own tables (r)"},
      {x.offset + 16, "r", "x.bin at 16 of its 4096 bytes (r)"},
      {x.offset, "", "x.bin at 0 of its 4096 bytes (no reason given)"},
      {select.offset + 6, nullptr,
       "the RomFS between files, after StageData/CourseSelectStage1.szs (no reason given)"},
  };
  for (const auto& r : rows) {
    testing::internal::CaptureStderr();
    ReportRomFSReadFailure(r.offset, 32, r.reason);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fs: a read of the game file failed: 32 bytes of " + r.place +
                  "; the game got nothing for it\n");
  }
  // The file service's own failures carry the dump reader's text.
  uint8_t b[4];
  // This read must fail first, since the report below takes its reason from the dump's latest
  // error. The place comes from the offset passed in, which is why the two positions in the
  // message differ.
  ASSERT_NE(dump_read(native_game_dump, level3_.size(), b, 4), 0);
  testing::internal::CaptureStderr();
  ReportGameRomFSReadFailure(x.offset + 16, 4);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "fs: a read of the game file failed: 4 bytes of x.bin at 16 of its 4096 bytes (4 bytes at " +
          std::to_string(level3_.size()) +
          " are past the game file's end); the game got nothing for it\n");
}

TEST_F(RomfsNotes, UnreadableTablesLeaveTheListEmpty) {
  // The header has ten words of 4 bytes, 40 in all. Without a list no offset can be matched to a
  // file, so even 5000 is reported as the tables.
  native_romfs_size = 30;  // no room for the header
  EXPECT_TRUE(RomFSFileList().empty());
  EXPECT_EQ(Notes({{0, 3 * kMiB}}), "");
  testing::internal::CaptureStderr();
  ReportRomFSReadFailure(5000, 1, "r");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("1 bytes of the RomFS's own tables (r)"),
            std::string::npos);
}

TEST_F(RomfsNotes, FindRomFSFile) {
  // A value no file here has, so the check below shows that the size was written.
  uint64_t size = 99;
  uint8_t* bytes = FindRomFSFile("StageData/deeper/W2Stage1.szs", &size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(memcmp(bytes, "deep", 4), 0);
  free(bytes);
  // An empty file gives a pointer that is not null and size 0, which tells it apart from a missing
  // one. The caller frees it all the same.
  bytes = FindRomFSFile("empty.bin", &size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(size, 0u);
  free(bytes);
  // Paths must match exactly: no leading or doubled slash, the same case, and a file rather than a
  // folder.
  for (const char* missing :
       {"", "/x.bin", "X.bin", "StageData", "StageData/", "nothing/x.bin", "StageData//Not.txt"})
    EXPECT_EQ(FindRomFSFile(missing, &size), nullptr) << missing;
  EXPECT_EQ(FindRomFSFile(nullptr, &size), nullptr);
}

// A size word past the image is refused before anything is allocated.
TEST_F(RomfsNotes, FindRomFSFileRefusesSizesPastTheImage) {
  Bytes bad = level3_;
  const uint32_t files = romfstest::Field(bad, 7);
  // Offset 20 of a file entry is the upper half of its 64-bit size. With the lower half still 4096
  // the size becomes 0x7FFFFFFF00001000.
  romfstest::SetWord(bad, files + 20, 0x7FFFFFFF);  // x.bin is the first file entry
  const auto file = romfstest::WriteLevel3File(dir_.file("bad.l3"), bad);
  dump_close(native_game_dump);
  native_game_dump = dump_open(file.path.c_str());
  uint64_t size = 0;
  EXPECT_EQ(FindRomFSFile("x.bin", &size), nullptr);
  // One bad entry does not spoil the others.
  uint8_t* other = FindRomFSFile("StageData/Not.txt", &size);
  EXPECT_NE(other, nullptr);
  free(other);
}

// With a layered image the list and the notes follow it, not the game's.
TEST_F(RomfsNotes, TheLayeredImageIsListed) {
  const std::string mod = dir_.path() + "/mod/";
  romfstest::PutFile(mod + "romfs/StageData/TitleStage.szs", B("title"));
  testing::internal::CaptureStderr();
  ASSERT_EQ(BuildLayeredFSFrom({mod}, dir_.file("game.l3").c_str(), 0, level3_.size()), 0);
  testing::internal::GetCapturedStderr();
  // The game has no such file, so finding it shows that the list was made from the layered image;
  // its offset belongs to that image too.
  const RomFSFileEntry& title = Entry("StageData/TitleStage.szs");
  EXPECT_TRUE(title.stage);
  EXPECT_EQ(Notes({{title.offset, 5}}),
            "where: StageData/TitleStage.szs, 0.0 MB\n[state] scene: TitleStage, area 0 (title)\n");
  uint64_t size = 0;
  uint8_t* bytes = FindRomFSFile("StageData/TitleStage.szs", &size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), "title");
  free(bytes);
}

}  // namespace
