// Replacement music in the layered RomFS: the jobs, reuse of the cache, its
// clearing, the loop flag from the game's track and the worker threads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "mods/music_internal.h"
#include "tests/mods/bcwav_reader.h"
#include "tests/mods/music_fixtures.h"
#include "tests/mods/romfs_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using romfstest::B;
using romfstest::Bytes;

// A game track as the game has it: a real BCWAV with its loop flag.
Bytes GameTrack(bool loops) {
  // DSP ADPCM packs 14 samples to a frame, so this is 40 whole frames, or 560 samples.
  std::vector<int16_t> s(14 * 40);
  // A fixed formula gives the same bytes for each call with the same flag. Tests rely on that when
  // they compare a served track with a fresh GameTrack.
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t((i * 997) % 4000);
  AdpcmChannel ch[2];
  // The encoder takes the loop start as a sample number, with -1 for no loop. It has to agree with
  // the flag passed to WriteBcwav below.
  EncodeDspAdpcm(s, loops ? 0 : -1, ch[0]);
  EncodeDspAdpcm(s, loops ? 0 : -1, ch[1]);
  qmtest::TempDir tmp("track");
  // WriteBcwav only writes to a file, so the track goes through a temporary folder and is read
  // back before that folder is dropped.
  EXPECT_TRUE(WriteBcwav(tmp.file("t.bcwav"), ch, 32000, loops, 0, uint32_t(s.size())));
  return B(qmtest::read_file(tmp.file("t.bcwav")));
}

// The INFO offset of a head rewritten, the rest a real track's.
Bytes TrackWithInfoAt(uint32_t info, bool loops) {
  Bytes t = GameTrack(loops);
  // The word at 0x18 is the INFO offset, and the loop flag is looked up 9 bytes past it. Moving
  // the offset therefore moves the byte that is taken for the flag.
  romfstest::SetWord(t, 0x18, info);
  return t;
}

// Each test puts mod folders beside a small game dump, calls Start with the mod names front first,
// and then looks at three results: the music lines in the log, the files in the cache, and the
// bytes the game would read. Start can run several times in one test, which is how reuse of the
// cache is checked.
class MusicCache : public testing::Test {
 protected:
  void SetUp() override {
    SetModPaths(dir_.file("user").c_str(), "", "");
    // The value -1 means no override. Zero would not do, since it is a thread count of its own,
    // one that starts no workers.
    SetMusicHardwareThreadsForTests(-1);
    mkdump::RomfsTree t;
    // The flags differ on purpose: bgm and theme loop, quiet and other do not, and short begins
    // like a track but ends before its head is complete.
    t.add_file("sound/bgm.bcwav", GameTrack(true));
    t.add_file("sound/quiet.bcwav", GameTrack(false));
    t.add_file("sound/short.bcwav", B("CWAV but short"));
    t.add_file("sound/other.bcwav", GameTrack(false));
    t.add_file("theme.bcwav", GameTrack(true));
    t.add_file("data.bin", B("data"));
    game_ = romfstest::WriteGameDump(dir_.file("game.3ds"), t.build(), false);
  }
  // The layered file system is process-wide and was built from files in dir_. It is dropped here
  // because TearDown runs before the fixture's members, and with them the folder, are destroyed.
  void TearDown() override {
    DropLayeredFS();
    SetMusicHardwareThreadsForTests(-1);
  }

  std::string Mod(const std::string& name) const { return dir_.path() + "/mods/" + name + "/"; }
  std::string Cache(const std::string& name = "") const {
    return dir_.path() + "/user/qm/music-cache/" + name;
  }
  // A music file of a mod: a short WAV (seed tells two apart).
  std::string Music(const std::string& mod, const std::string& rel, uint32_t seed = 1) {
    std::string path = Mod(mod) + "romfs/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // 1600 frames at 8000 Hz make the 0.2 s that the expected log lines name.
    musictest::MakeWav(path, 8000, 2, musictest::Tone(1600, 2, 8000, seed));
    return path;
  }
  // The path starts at the mod's folder and not at its romfs, so a test can also reach romfs_ext.
  void Put(const std::string& mod, const std::string& rel, const Bytes& bytes) {
    romfstest::PutFile(Mod(mod) + rel, bytes);
  }

  // One start: the build, its lines, the files left in the cache.
  int Start(const std::vector<std::string>& names) {
    std::vector<std::string> roots;
    // The order of the names is the order of the mods: the first one wins where two bring the same
    // file.
    for (const std::string& n : names) roots.push_back(Mod(n));
    return romfstest::BuildFromMods(roots, game_, &err_);
  }
  std::vector<std::string> MusicLines() const {
    std::vector<std::string> lines;
    size_t at = 0;
    while ((at = err_.find("qm: music: ", at)) != std::string::npos) {
      size_t end = err_.find('\n', at);
      lines.push_back(err_.substr(at, end - at));
      // The search goes on from the line's end. If the last line had no line break, end would be
      // npos, substr would take the rest, and the next find would end the loop.
      at = end;
    }
    return lines;
  }
  std::set<std::string> CacheFiles() const {
    std::set<std::string> names;
    std::error_code ec;
    // With the error code a missing cache folder gives an empty set instead of an exception.
    // Sub-folders and links are counted too, by their own name.
    for (const auto& e : std::filesystem::directory_iterator(Cache(), ec))
      names.insert(e.path().filename().string());
    return names;
  }
  // What the game reads at a path of the image.
  Bytes Served(const std::string& path) const {
    LayeredFS* fs = CurrentLayeredFS();
    // Without a layered file system the answer is empty, the same as for a path that the image
    // does not hold.
    if (!fs) return {};
    Bytes image(fs->Size());
    fs->Read(0, image.size(), image.data());
    return romfstest::ListImage(image).files[path];
  }
  std::string CacheNameFor(const std::string& music, bool loops) const {
    // The key holds the music file's size and time, so a test has to call this after its last
    // change to that file.
    return MusicCacheName(MusicCacheKey(music, loops));
  }

  qmtest::TempDir dir_{"music-cache"};
  romfstest::GameDumpFile game_;
  std::string err_;
};

TEST_F(MusicCache, ConvertedOnceThenMadeBefore) {
  const std::string bgm = Music("A", "sound/bgm.wav");
  const std::string quiet = Music("A", "sound/quiet.wav", 2);
  ASSERT_EQ(Start({"A"}), 0) << err_;
  std::vector<std::string> lines = MusicLines();
  ASSERT_EQ(lines.size(), 2u) << err_;
  // Only the start of the line is compared, because it ends with the time the conversion took.
  EXPECT_EQ(lines[0].rfind("qm: music: bgm.wav in place of bgm.bcwav: 8000 Hz, 0.2 s, looping "
                           "0.0-0.2 s (the whole track), made in ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("qm: music: quiet.wav in place of quiet.bcwav: 8000 Hz, 0.2 s, not "
                           "looping (as the game's track), made in ",
                           0),
            0u)
      << lines[1];
  // The loop flag is part of the cache name, so the same music made for a looping and a plain
  // track would be two files.
  const std::string bgm_cache = CacheNameFor(bgm, true), quiet_cache = CacheNameFor(quiet, false);
  EXPECT_EQ(CacheFiles(), (std::set<std::string>{bgm_cache, quiet_cache}));
  EXPECT_EQ(Served("/sound/bgm.bcwav"), B(qmtest::read_file(Cache(bgm_cache))));
  musictest::Bcwav w = musictest::ParseBcwav(Served("/sound/quiet.bcwav"));
  ASSERT_EQ(w.error, "");
  // The end field holds the sample count even for a track that does not loop: 0.2 s at 8000 Hz are
  // 1600 samples.
  EXPECT_EQ(w.loop_end, 1600u);
  EXPECT_EQ(w.loop_flag, 0);

  struct stat before;
  ASSERT_EQ(stat(Cache(bgm_cache).c_str(), &before), 0);
  ASSERT_EQ(Start({"A"}), 0) << err_;
  EXPECT_EQ(MusicLines(), (std::vector<std::string>{
                              "qm: music: bgm.wav in place of bgm.bcwav (made before)",
                              "qm: music: quiet.wav in place of quiet.bcwav (made before)"}));
  struct stat after;
  ASSERT_EQ(stat(Cache(bgm_cache).c_str(), &after), 0);
  // The same inode and the same nanoseconds show that the second start neither replaced the file
  // nor wrote into it.
  EXPECT_EQ(after.st_ino, before.st_ino) << "not written again";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Served("/sound/bgm.bcwav"), B(qmtest::read_file(Cache(bgm_cache))));
}

TEST_F(MusicCache, ATouchedFileIsConvertedAgain) {
  const std::string bgm = Music("A", "sound/bgm.wav");
  ASSERT_EQ(Start({"A"}), 0);
  const std::string first = CacheNameFor(bgm, true);
  ASSERT_EQ(CacheFiles(), std::set<std::string>{first});
  // UTIME_OMIT leaves the access time as it is and only the modification time changes. The content
  // stays the same, so the time alone must lead to a new conversion.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 890}};
  ASSERT_EQ(utimensat(AT_FDCWD, bgm.c_str(), times, 0), 0);
  ASSERT_EQ(Start({"A"}), 0);
  // Asked for again on purpose: the name now comes from the new time, and the first name no longer
  // belongs to this file.
  const std::string second = CacheNameFor(bgm, true);
  EXPECT_NE(second, first);
  EXPECT_EQ(CacheFiles(), std::set<std::string>{second}) << "the old result goes";
  ASSERT_EQ(MusicLines().size(), 1u);
  EXPECT_EQ(MusicLines()[0].find("(made before)"), std::string::npos);
}

TEST_F(MusicCache, OnlyAWholeCacheFileIsReused) {
  const std::string bgm = Music("A", "sound/bgm.wav");
  ASSERT_EQ(Start({"A"}), 0);
  const std::string path = Cache(CacheNameFor(bgm, true));
  const std::string good = qmtest::read_file(path);
  std::string changed_head = good;
  // One flipped bit in the size field is enough for the head to be refused.
  changed_head[0x0C] ^= 1;  // its size field
  std::string changed_data = good;
  // This byte lies among the samples. The check covers the head and the file's length but not the
  // sound, so this file is still taken as whole.
  changed_data[0x130] ^= 0x11;
  struct Case {
    const char* name;
    std::string bytes;
    bool reused;
  } cases[] = {
      {"empty", "", false},
      {"one byte short", good.substr(0, good.size() - 1), false},
      {"cut in the head", good.substr(0, 0x80), false},
      {"a changed head", changed_head, false},
      {"text", "not a track at all", false},
      {"samples changed (not examined)", changed_data, true},
  };
  for (const Case& c : cases) {
    // The music file is untouched, so its cache name stays the same and the next start finds these
    // bytes in place of its own result.
    qmtest::write_file(path, c.bytes);
    ASSERT_EQ(Start({"A"}), 0);
    ASSERT_EQ(MusicLines().size(), 1u) << c.name;
    EXPECT_EQ(MusicLines()[0].find("(made before)") != std::string::npos, c.reused) << c.name;
    // A refused file must be replaced by a result equal to the first one. In the last row the
    // changed file is reused and must stay as it is, so there the comparison has to be false.
    EXPECT_EQ(qmtest::read_file(path) == good, !c.reused || c.bytes == good) << c.name;
  }
}

TEST_F(MusicCache, ClearingTakesEverythingElseOneLevelDeep) {
  Music("A", "sound/bgm.wav");
  // Making this folder also makes the cache folder above it, which no start has created yet and
  // the writes below need.
  std::filesystem::create_directories(Cache("folder"));
  qmtest::write_file(Cache("folder/inside.txt"), "kept: not recursive");
  qmtest::write_file(Cache("notes.txt"), "mine");
  qmtest::write_file(Cache("0123456789abcdef.bcwav.part"), "unfinished");
  qmtest::write_file(dir_.file("outside.txt"), "outside");
  ASSERT_EQ(symlink(dir_.file("outside.txt").c_str(), Cache("link").c_str()), 0);
  std::filesystem::create_directories(Cache("empty"));

  // A start whose mods bring no music leaves the cache alone.
  Put("B", "romfs/data.bin", B("new data"));
  ASSERT_EQ(Start({"B"}), 0);
  EXPECT_TRUE(MusicLines().empty());
  // The five are folder, notes.txt, the .part file, link and empty.
  EXPECT_EQ(CacheFiles().size(), 5u);

  ASSERT_EQ(Start({"A"}), 0);
  std::set<std::string> left = CacheFiles();
  EXPECT_EQ(left.count("notes.txt"), 0u);
  EXPECT_EQ(left.count("0123456789abcdef.bcwav.part"), 0u);
  EXPECT_EQ(left.count("link"), 0u);
  EXPECT_EQ(left.count("empty"), 0u);
  EXPECT_EQ(left.count("folder"), 1u) << "a folder with files stays";
  EXPECT_EQ(qmtest::read_file(Cache("folder/inside.txt")), "kept: not recursive");
  EXPECT_EQ(qmtest::read_file(dir_.file("outside.txt")), "outside") << "links are not followed";
  // What remains is the folder with a file inside and the track just made.
  EXPECT_EQ(left.size(), 2u);
}

TEST_F(MusicCache, NothingIsMadeWithoutMusic) {
  Put("B", "romfs/data.bin", B("new data"));
  ASSERT_EQ(Start({"B"}), 0);
  // The cache folder is made only when there is music to convert, so a start without any leaves no
  // empty folder behind.
  EXPECT_FALSE(std::filesystem::exists(Cache()));
  EXPECT_TRUE(MusicLines().empty());
}

TEST_F(MusicCache, AFailedConversionKeepsTheEarlierSource) {
  Put("A", "romfs/sound/bgm.wav", B("not a wave file"));
  Put("B", "romfs/sound/bgm.bcwav", B("plain replacement"));
  Put("A", "romfs/sound/quiet.ogg", B("OggS nothing"));
  ASSERT_EQ(Start({"A", "B"}), 0) << err_;
  EXPECT_EQ(MusicLines(), (std::vector<std::string>{
                              "qm: music: bgm.wav is not a wav file this can read: the game's "
                              "bgm.bcwav plays",
                              "qm: music: quiet.ogg is not a ogg file this can read: the game's "
                              "quiet.bcwav plays"}));
  // A's file is in front but cannot be converted, so the next source for the path is used, which
  // is B's file. Its bytes are passed on unchanged although they are no real track.
  EXPECT_EQ(Served("/sound/bgm.bcwav"), B("plain replacement"));
  EXPECT_EQ(Served("/sound/quiet.bcwav"), GameTrack(false));
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(MusicCache, OneJobPerTrackFromTheFrontMod) {
  const std::string front = Music("A", "sound/bgm.wav", 1);
  Music("B", "sound/bgm.wav", 2);
  Music("B", "THEME.wav", 3);  // the file's own case: no /THEME.bcwav in the game
  ASSERT_EQ(Start({"A", "B"}), 0);
  std::vector<std::string> lines = MusicLines();
  // One line is for THEME and one for bgm. B's bgm.wav gives none, because the job for that track
  // went to A in front.
  ASSERT_EQ(lines.size(), 2u) << err_;
  // Paths in the game are matched by exact case, so THEME.wav does not replace theme.bcwav.
  EXPECT_NE(lines[0].find("the game has no /THEME.bcwav"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("qm: music: bgm.wav in place of bgm.bcwav: ", 0), 0u);
  EXPECT_EQ(CacheFiles(), std::set<std::string>{CacheNameFor(front, true)});
}

TEST_F(MusicCache, ATrackRemovedByAStubIsSkipped) {
  Music("B", "sound/bgm.wav");
  // An empty file named after the track with ".stub" takes the track out of the image. B's music
  // then has nothing to replace and is passed over without a line.
  Put("A", "romfs_ext/sound/bgm.bcwav.stub", {});
  ASSERT_EQ(Start({"A", "B"}), 0) << err_;
  EXPECT_TRUE(MusicLines().empty()) << err_;
}

TEST_F(MusicCache, TheLoopFlagComesFromTheTrackNowInPlace) {
  const std::string shorty = Music("A", "sound/short.wav");
  const std::string other = Music("A", "sound/other.wav");
  const std::string theme = Music("A", "theme.wav");
  // The track other.wav replaces is a mod's own BCWAV further back, looping.
  Put("B", "romfs/sound/other.bcwav", GameTrack(true));
  // And theme's is a mod's file whose INFO offset points far past the head.
  Put("B", "romfs/theme.bcwav", TrackWithInfoAt(0xFFFFFFFEu, false));
  ASSERT_EQ(Start({"A", "B"}), 0) << err_;
  // The names show which flag was used, since a wrong one would give another key. All three must
  // loop: short because its head cannot be read, other because B's track loops while the game's
  // does not, and theme because an INFO offset outside the head also counts as looping.
  EXPECT_EQ(CacheFiles(), (std::set<std::string>{CacheNameFor(shorty, true),
                                                 CacheNameFor(other, true),
                                                 CacheNameFor(theme, true)}))
      << err_;
}

// A head that cannot be read counts as looping. The flag is the byte at INFO + 9: with INFO at 86
// that is byte 95, the last of a 96-byte head, and with 87 it is already outside. For 0xFFFFFFFE
// the sum needs more than 32 bits; cut to 32 it would be 7, a byte inside the head, so the range
// check must not wrap.
TEST(MusicTrackHead, LoopFlag) {
  Bytes looping = GameTrack(true), plain = GameTrack(false);
  struct Case {
    const char* name;
    Bytes head;
    size_t size;
    bool loops;
  } cases[] = {
      {"looping track", looping, 96, true},
      {"plain track", plain, 96, false},
      {"95 bytes", plain, 95, true},
      {"not CWAV", Bytes(96, 0), 96, true},
      {"INFO at 86: flag at 95", TrackWithInfoAt(86, true), 96, true},
      {"INFO at 87: past the head", TrackWithInfoAt(87, true), 96, true},
      {"INFO at 0xFFFFFFF6", TrackWithInfoAt(0xFFFFFFF6u, false), 96, true},
      {"INFO at 0xFFFFFFFE: byte 7 once wrapped", TrackWithInfoAt(0xFFFFFFFEu, false), 96, true},
  };
  // This refers to the row "INFO at 86" by its index, so a row added above it would need the index
  // changed. Clearing the byte shows that the last byte of the head is really read.
  cases[4].head[95] = 0;  // the byte at 86 + 9 says: no loop
  cases[4].loops = false;
  for (const Case& c : cases) {
    // The copy is cut to the row's size, so the 95-byte row has no 96th byte behind it.
    std::vector<uint8_t> head(c.head.begin(), c.head.begin() + long(c.size));
    EXPECT_EQ(MusicTrackLoops(head.data(), head.size()), c.loops) << c.name;
  }
}

TEST(MusicCacheNames, KeysAndNames) {
  qmtest::TempDir tmp("music-key");
  const std::string f = tmp.file("a.wav");
  qmtest::write_file(f, "12345");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  // The second field is the size of "12345" and the third is the time in nanoseconds: 1700000000 s
  // and 5 ns join into 1700000000000000005. The loop flag follows as 1 or 0.
  EXPECT_EQ(MusicCacheKey(f, true), f + "|5|1700000000000000005|1|1");
  EXPECT_EQ(MusicCacheKey(f, false), f + "|5|1700000000000000005|0|1");
  // A missing file still gives a key instead of an error, with the largest unsigned 64-bit size
  // and the smallest signed 64-bit time.
  EXPECT_EQ(MusicCacheKey(tmp.file("gone.wav"), true),
            tmp.file("gone.wav") + "|18446744073709551615|-9223372036854775808|1|1");
  const std::string name = MusicCacheName("x|1|2|1|1");
  EXPECT_EQ(name.size(), 16u + 6);
  // The first 16 characters are lower-case hex digits, and the dot of the ending is the first that
  // is not.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_EQ(name.substr(16), ".bcwav");
  EXPECT_NE(name, MusicCacheName("x|1|2|0|1"));
  EXPECT_EQ(name, MusicCacheName("x|1|2|1|1"));
}

TEST_F(MusicCache, WorkerThreadsFollowTheHardware) {
  Music("A", "sound/bgm.wav", 1);
  Music("A", "sound/quiet.wav", 2);
  Music("A", "theme.wav", 3);
  // No or one hardware thread starts no worker, yet all three tracks must still be made. Two
  // threads start one worker, and sixteen start two for these three jobs.
  struct Case {
    int hardware, workers;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {16, 2}};
  for (const Case& c : cases) {
    // Without this the later rows would find the tracks made before, have nothing to convert and
    // print other lines.
    std::filesystem::remove_all(Cache());
    SetMusicHardwareThreadsForTests(c.hardware);
    ASSERT_EQ(Start({"A"}), 0);
    EXPECT_EQ(MusicWorkersStartedForTests(), c.workers) << c.hardware;
    std::vector<std::string> lines = MusicLines();
    ASSERT_EQ(lines.size(), 3u) << c.hardware;
    // Lines in job order (the music map's): whichever thread took the job.
    EXPECT_NE(lines[0].find("bgm.wav in place of bgm.bcwav: 8000 Hz"), std::string::npos);
    EXPECT_NE(lines[1].find("quiet.wav in place of quiet.bcwav: 8000 Hz"), std::string::npos);
    EXPECT_NE(lines[2].find("theme.wav in place of theme.bcwav: 8000 Hz"), std::string::npos);
    EXPECT_EQ(CacheFiles().size(), 3u);
  }
}

}  // namespace
