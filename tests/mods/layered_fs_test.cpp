// The layered RomFS over game dumps made by the test builder: the image a
// mod that changes nothing gives, which mod wins, the reads at every kind of
// boundary, the one open file, failed reads, and damaged game metadata.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "tests/mods/patch_builder.h"
#include "tests/mods/romfs_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using romfstest::B;
using romfstest::Bytes;
using romfstest::S;

// The game every test starts from, unless it makes its own.
mkdump::RomfsTree BaseGame() {
  // The order of these calls matters: kBaseListing repeats it, and DamagedGameTablesFailTheBuild
  // computes table positions from it, with x.bin as the first file entry and d before sound. A
  // changed name or order here has to be carried over to both.
  mkdump::RomfsTree t;
  t.add_file("x.bin", B("game x file"));
  t.add_file("empty.bin", {});
  t.add_file("d/y.bin", B("game y"));
  t.add_file("d/z.bin", B("zzz"));
  t.add_file("sound/a.bin", B("sound a"));
  return t;
}

// The form romfstest::ListImage gives: a folder as its path with a final slash, a file as
// path=contents, and the files of a folder before its subfolders.
const char* const kBaseListing =
    "/\n/x.bin=game x file\n/empty.bin=\n/d/\n/d/y.bin=game "
    "y\n/d/z.bin=zzz\n/sound/\n/sound/a.bin=sound a\n";

// The usual course of a test is UseGame for the dump, Put and Folder for the mods, Build to layer
// them, then Image or ReadAt to look at the result. The built image is global state reached
// through CurrentLayeredFS and the LayeredFS functions, not a member, so TearDown has to drop it
// or it would carry over into the next test.
class LayeredFs : public testing::Test {
 protected:
  void SetUp() override {
    UseGame(BaseGame());
    SetModPaths(dir_.file("user").c_str(), "", "");  // the music cache goes there
  }
  void TearDown() override {
    DropLayeredFS();
    ResetRomFSReadNotes();
  }

  // level3_ keeps the bare RomFS image for comparison, while game_ describes the dump file that
  // wraps it. A later call replaces both, so a test can swap the game that SetUp made as long as
  // it does so before Build.
  void UseGame(const mkdump::RomfsTree& tree, bool compressed = false) {
    level3_ = tree.build();
    game_ = romfstest::WriteGameDump(dir_.file(compressed ? "game.zcci" : "game.3ds"), level3_,
                                     compressed);
  }
  // A mod root, ending in "/" as the mod list gives it.
  std::string Mod(const std::string& name) const { return dir_.path() + "/mods/" + name + "/"; }
  void Put(const std::string& mod, const std::string& rel, const Bytes& bytes) const {
    romfstest::PutFile(Mod(mod) + rel, bytes);
  }
  // An empty folder has a meaning of its own: a bare romfs folder is enough to have an image
  // built.
  void Folder(const std::string& mod, const std::string& rel) const {
    std::filesystem::create_directories(Mod(mod) + rel);
  }

  // The names go front first, and the front mod wins. A name needs no folder on disk. What the
  // build writes to stderr ends up in err_, replacing the messages of the build before.
  int Build(const std::vector<std::string>& names) {
    std::vector<std::string> roots;
    for (const std::string& n : names) roots.push_back(Mod(n));
    return romfstest::BuildFromMods(roots, game_, &err_);
  }

  // Reads the whole image in one call, crossing the boundaries between head, files and padding.
  // Without a current image the result is empty.
  Bytes Image() const {
    LayeredFS* fs = CurrentLayeredFS();
    if (!fs) return {};
    Bytes b(fs->Size());
    EXPECT_EQ(fs->Read(0, b.size(), b.data()), b.size());
    return b;
  }

  Bytes ReadAt(uint64_t offset, uint64_t size, uint64_t* count = nullptr) const {
    // The 0xEE filling makes bytes that were counted as read but never written show up in a
    // comparison. The buffer is then cut to the count returned, so a short read gives a short
    // result.
    Bytes b(size, 0xEE);
    const uint64_t n = LayeredFSRead(offset, size, b.data());
    if (count) *count = n;
    b.resize(n);
    return b;
  }

  qmtest::TempDir dir_{"layered-fs"};
  Bytes level3_;
  // Tests may change its fields before Build: a longer l3_size claims more image than the file
  // holds, and another path points at a different dump.
  romfstest::GameDumpFile game_;
  std::string err_;
};

// ---------------------------------------------------------------------------
// The format
// ---------------------------------------------------------------------------
TEST(RomFSFormat, BucketCounts) {
  // Small counts are raised to at least 3 and otherwise to an odd number, such as 4 to 5. Further
  // up, numbers with small prime factors are passed over: 24 to 28 all have one, so 24 gives 29.
  // The counts fix the size of the hash tables, so a wrong one would shift everything after them.
  const std::pair<uint64_t, uint32_t> table[] = {{0, 3},   {1, 3},   {2, 3},    {3, 3},
                                                 {4, 5},   {18, 19}, {19, 19},  {20, 23},
                                                 {22, 23}, {24, 29}, {256, 257}};
  for (auto [n, want] : table) EXPECT_EQ(RomFSBucketCount(n), want) << n;
}

TEST(RomFSFormat, NameConversions) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case both_ways[] = {
      {"", u""},
      {"stage.szs", u"stage.szs"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // a surrogate pair
  };
  for (const Case& c : both_ways) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
  // Not validated: a cut sequence uses what is there.
  EXPECT_EQ(Utf8ToUtf16("a\xC3"), (std::u16string{u'a', char16_t(0x03)}));
  // The lead byte 0xE2 gives 2, and the one following byte adds its six bits: 2 * 64 + 2 = 0x82.
  // In the same way the cut 0xC3 above leaves its own low bits, 3.
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), (std::u16string{char16_t(0x82)}));
  // A high surrogate joins only a low one; anything else stands alone.
  const std::pair<std::u16string, std::string> lone[] = {
      {{char16_t(0xD800), u'A'},
       "\xED\xA0\x80"
       "A"},
      {{char16_t(0xD83D)}, "\xED\xA0\xBD"},
      {{char16_t(0xDE00), u'A'},
       "\xED\xB8\x80"
       "A"},
      {{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)}, "\xED\xA0\x80\xF0\x90\x80\x80"},
  };
  // In the last row the first 0xD800 is followed by another high surrogate and stands alone as
  // three bytes; the second joins 0xDC00 into U+10000, which takes four.
  for (const auto& [units, want] : lone) EXPECT_EQ(Utf16ToUtf8(units), want);
}

TEST(RomFSFormat, MusicFiles) {
  // The ending is compared without regard to case and just the last one counts, so a.ogg.bak is
  // refused. A name that is nothing but the ending still passes.
  for (const char* yes : {"a.ogg", "A.OGG", "x.y.wav", ".mp3", "t.Flac"})
    EXPECT_TRUE(IsMusicFile(yes)) << yes;
  for (const char* no : {"ogg", "a.bcwav", "a.ogg.bak", "a.fla"})
    EXPECT_FALSE(IsMusicFile(no)) << no;
}

// ---------------------------------------------------------------------------
// Mods that change nothing
// ---------------------------------------------------------------------------
TEST_F(LayeredFs, WithoutRomfsFoldersNothingIsBuilt) {
  // This mod has a folder but neither romfs nor romfs_ext in it, and "missing" has no folder at
  // all. Build also returns 0 when it does make an image, so LayeredFSActive is what tells the two
  // apart.
  Put("code only", "code.ips", B("PATCHEOF"));
  EXPECT_EQ(Build({}), 0);
  EXPECT_EQ(Build({"code only", "missing"}), 0);
  EXPECT_FALSE(LayeredFSActive());
  EXPECT_EQ(LayeredFSSize(), 0u);
  EXPECT_EQ(err_, "");
}

// Many names (bucket counts past the small cases), odd sizes, files of size
// 0, a name that is not ASCII, the game's own sibling order: the image must
// be the game's, byte for byte, from a plain and from a compressed dump.
class NoOpMod : public LayeredFs, public testing::WithParamInterface<bool> {};

TEST_P(NoOpMod, GivesTheGamesImage) {
  mkdump::RomfsTree t;
  t.add_file("zeta.bin", mkdump::pattern(17, 1));
  t.add_file("alpha.bin", mkdump::pattern(16, 2));
  t.add_file("zero1.bin", {});
  t.add_file("zero2.bin", {});
  t.add_file("after-zero.bin", mkdump::pattern(1, 3));
  t.add_file("caf\xC3\xA9/\xE2\x82\xAC.txt", B("euro"));
  // The sizes run from 0 for dir0/f0 to 21 * 7 + 2 = 149 bytes, which gives many different amounts
  // of padding between files.
  for (int d = 0; d < 22; ++d) {
    for (int f = 0; f < 3; ++f)
      t.add_file("dir" + std::to_string(d) + "/f" + std::to_string(f),
                 mkdump::pattern(d * 7 + f, d));
  }
  t.add_dir("dir3/empty/deeper");
  UseGame(t, GetParam());
  // Both folders stay empty: their presence starts a build, but no entry in the game's tree
  // changes.
  Folder("nothing", "romfs");
  Folder("nothing", "romfs_ext");
  ASSERT_EQ(Build({"nothing"}), 0) << err_;
  // (A compressed dump says so when it opens.)
  const std::string line =
      "qm: RomFS with the game mods: " + std::to_string(level3_.size()) + " bytes\n";
  EXPECT_EQ(err_.substr(err_.find("qm:")), line);
  EXPECT_EQ(LayeredFSSize(), level3_.size());
  const Bytes image = Image();
  ASSERT_EQ(image.size(), level3_.size());
  // Word 9 of the header is where the file data starts. Comparing the part before it first tells a
  // fault in the tables from one in the layout of the data.
  const uint32_t head = romfstest::Field(level3_, 9);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + head, level3_.begin()))
      << "the head differs";
  EXPECT_TRUE(image == level3_) << "the file data differs";
  // Words 2 and 6 are the byte lengths of the directory and file hash tables, at four bytes a
  // bucket.
  EXPECT_EQ(romfstest::Field(image, 2), RomFSBucketCount(t.dir_count()) * 4);
  EXPECT_EQ(romfstest::Field(image, 6), RomFSBucketCount(t.file_count()) * 4);
  EXPECT_EQ(romfstest::ListImage(image).problems, "");
}

INSTANTIATE_TEST_SUITE_P(Dumps, NoOpMod, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

// ---------------------------------------------------------------------------
// Which mod wins: mods A (front), B and C (rear) over the base game
// ---------------------------------------------------------------------------
struct ModFile {
  const char* mod;
  // A path ending in "/" asks for an empty folder, and bytes is then ignored.
  std::string rel;
  Bytes bytes;
};

struct PrecedenceCase {
  const char* name;
  std::vector<ModFile> files;
  std::string listing;
  // Each of these must appear somewhere in the build's output; their order and any further output
  // are not checked.
  std::vector<std::string> messages;
};

qmtest::Bytes Ips(uint32_t at, const std::string& text) {
  return qmtest::IpsWriter().record(at, B(text)).finish();
}

std::vector<PrecedenceCase> PrecedenceCases() {
  // The base listing with each (from, to) replaced once.
  auto edit = [](std::vector<std::pair<std::string, std::string>> changes) {
    std::string s = kBaseListing;
    // The text to replace has to be present, because replace throws when find gives npos. Changes
    // apply one after another, each to the first match in the text as it then stands.
    for (const auto& [from, to] : changes) s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A BPS patch carries a checksum of its source, so this one is made against what mod C leaves
  // behind: its IPS has already turned "game x file" into "Came x file". Three more bytes take the
  // length from 11 to 14.
  qmtest::BpsWriter grow(B("Came x file"), 14);
  grow.source_read(11).target_read(B(", B"));
  qmtest::BpsWriter shrink(B("zzz"), 1);
  shrink.source_read(1);
  // "other file!" has 11 bytes, as many as "game x file", so the size fits and it is the contents
  // that make the patch unfit.
  qmtest::BpsWriter other(B("other file!"), 11);
  other.source_read(11);
  // Mods apply from C to A. In the stacking case C gives "Came x file", B adds ", B" and A writes
  // byte 1, for "CAme x file, B". A replacement starts afresh: C's patch is lost, B's file holds
  // "from B", and A's patch makes it "From B".
  return {
      {"ReplacementNearestTheFrontWins",
       {{"C", "romfs/x.bin", B("from C")},
        {"A", "romfs/x.bin", B("from A")},
        {"B", "romfs/d/y.bin", B("from B")}},
       edit({{"x.bin=game x file", "x.bin=from A"}, {"y.bin=game y", "y.bin=from B"}}),
       {}},
      {"PatchesStackTheRearmostFirst",
       {{"C", "romfs_ext/x.bin.ips", Ips(0, "C")},
        {"B", "romfs_ext/x.bin.bps", grow.finish_modelled()},
        {"A", "romfs_ext/x.bin.ips", Ips(1, "A")}},
       edit({{"x.bin=game x file", "x.bin=CAme x file, B"}}),
       {}},
      {"AReplacementDropsWhatTheModsBehindDid",
       {{"C", "romfs_ext/x.bin.ips", Ips(0, "C")},
        {"B", "romfs/x.bin", B("from B")},
        {"A", "romfs_ext/x.bin.ips", Ips(0, "F")}},
       edit({{"x.bin=game x file", "x.bin=From B"}}),
       {}},
      {"AStubbedFileComesBackAtTheEndOfItsFolder",
       {{"C", "romfs_ext/d/y.bin.stub", {}}, {"A", "romfs/d/y.bin", B("new y")}},
       edit({{"/d/y.bin=game y\n/d/z.bin=zzz\n", "/d/z.bin=zzz\n/d/y.bin=new y\n"}}),
       {}},
      {"APatchAfterAStubFindsNoFile",
       {{"C", "romfs_ext/d/y.bin.stub", {}}, {"A", "romfs_ext/d/y.bin.ips", Ips(0, "Y")}},
       edit({{"/d/y.bin=game y\n", ""}}),
       {"qm: romfs_ext: no file /d/y.bin to patch\n"}},
      {"AStubRemovesWhatTheModsBehindAdded",
       {{"C", "romfs/x.bin", B("from C")},
        {"B", "romfs_ext/x.bin.stub", {}},
        {"B", "romfs_ext/d/y.bin.stub", {}},
        {"B", "romfs_ext/d/z.bin.stub", {}}},
       "/\n/empty.bin=\n/d/\n/sound/\n/sound/a.bin=sound a\n",
       {}},
      {"PathsAreCaseExact",
       {{"A", "romfs/Sound/a.bin", B("upper")}},
       edit({}) + "/Sound/\n/Sound/a.bin=upper\n",
       {}},
      {"FoldersAndFilesOfTheSameName",
       {{"A", "romfs/d", B("file d")}, {"B", "romfs/x.bin/inner.bin", B("inner")}},
       edit({{"/empty.bin=\n", "/empty.bin=\n/d=file d\n"}}) + "/x.bin/\n/x.bin/inner.bin=inner\n",
       {}},
      {"NewFoldersAndFilesComeAfterTheGames",
       {{"A", "romfs/d/new.bin", B("new")},
        {"A", "romfs/new/f.bin", B("f")},
        {"A", "romfs/new/empty/", {}}},
       edit({{"/d/z.bin=zzz\n", "/d/z.bin=zzz\n/d/new.bin=new\n"}}) +
           "/new/\n/new/f.bin=f\n/new/empty/\n",
       {}},
      {"EmptyReplacementAndShrinkingPatch",
       {{"A", "romfs/x.bin", {}}, {"A", "romfs_ext/d/z.bin.bps", shrink.finish_modelled()}},
       edit({{"x.bin=game x file", "x.bin="}, {"z.bin=zzz", "z.bin=z"}}),
       {}},
      {"EntriesThatChangeNothing",
       {{"A", "romfs_ext/x.bin.IPS", Ips(0, "X")},
        {"A", "romfs_ext/missing.bin.stub", {}},
        {"A", "romfs_ext/missing.bin.ips", Ips(0, "X")},
        {"A", "romfs_ext/x.bin.bps", other.finish_modelled()},
        {"A", "romfs/sound/a.ogg", B("OggS")}},
       kBaseListing,
       {"qm: romfs_ext: unknown file /x.bin.IPS\n",
        "qm: romfs_ext: no file /missing.bin to remove\n",
        "qm: romfs_ext: no file /missing.bin to patch\n",
        "qm: romfs_ext: /x.bin.bps does not fit /x.bin\n",
        "qm: music: sound/a.ogg: the game has no /sound/a.bcwav to play it in place of\n"}},
  };
}

class Precedence : public LayeredFs, public testing::WithParamInterface<PrecedenceCase> {};

TEST_P(Precedence, Table) {
  const PrecedenceCase& c = GetParam();
  for (const ModFile& f : c.files) {
    if (f.rel.back() == '/') {
      Folder(f.mod, f.rel);
    } else {
      Put(f.mod, f.rel, f.bytes);
    }
  }
  // The three names are passed for every row, including mods for which the row made no files, so
  // the order stays the same throughout the table.
  ASSERT_EQ(Build({"A", "B", "C"}), 0) << err_;
  const romfstest::Listing listing = romfstest::ListImage(Image());
  EXPECT_EQ(listing.text, c.listing);
  EXPECT_EQ(listing.problems, "");
  for (const std::string& m : c.messages)
    EXPECT_NE(err_.find(m), std::string::npos) << m << "\n" << err_;
}

// The row's name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Mods, Precedence, testing::ValuesIn(PrecedenceCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayeredFs, MusicMapFollowsTheModOrder) {
  mkdump::RomfsTree t = BaseGame();
  t.add_file("sound/bgm.bcwav", B("CWAV"));
  t.add_file("sound/jingle.bcwav", B("CWAV"));
  // The base game has no .bcwav file, and music is mapped only onto one the game has, so this test
  // brings its own dump.
  UseGame(t);
  Put("C", "romfs/sound/bgm.ogg", B("c"));
  Put("A", "romfs/sound/bgm.WAV", B("a"));
  Put("C", "romfs/sound/jingle.flac", B("c"));
  // B's plain .bcwav stands in front of C's .flac and wins over it. That is why the map ends up
  // with one entry, while the image holds B's bytes for the jingle.
  Put("B", "romfs/sound/jingle.bcwav", B("plain"));
  ASSERT_EQ(Build({"A", "B", "C"}), 0) << err_;
  const auto& music = CurrentLayeredFS()->MusicMap();
  ASSERT_EQ(music.size(), 1u);
  EXPECT_EQ(music.begin()->first, "/sound/bgm.bcwav");
  EXPECT_EQ(music.begin()->second, Mod("A") + "romfs/sound/bgm.WAV");
  EXPECT_EQ(romfstest::ListImage(Image()).files["/sound/jingle.bcwav"], B("plain"));
}

TEST_F(LayeredFs, LinksStayInsideTheirMod) {
  romfstest::PutFile(dir_.file("outside/secret.txt"), B("secret"));
  Put("A", "romfs/inside.bin", B("inside"));
  Folder("A", "romfs/folder");
  // symlink does not create parent folders, so d must exist before the link inside it is made.
  Folder("A", "romfs/d");
  ASSERT_EQ(symlink(dir_.file("outside/secret.txt").c_str(), (Mod("A") + "romfs/x.bin").c_str()),
            0);
  ASSERT_EQ(symlink((Mod("A") + "romfs/inside.bin").c_str(), (Mod("A") + "romfs/d/y.bin").c_str()),
            0);
  ASSERT_EQ(symlink((Mod("A") + "romfs/folder").c_str(), (Mod("A") + "romfs/linked").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("outside").c_str(), (Mod("A") + "romfs/away").c_str()), 0);
  Put("A", "romfs/folder/in-folder.bin", B("f"));
  ASSERT_EQ(Build({"A"}), 0) << err_;
  const romfstest::Listing l = romfstest::ListImage(Image());
  // The link out of the mod is passed over as if it were not there, which leaves the game's own
  // file in place, whereas the link to inside.bin is followed.
  EXPECT_EQ(l.files.at("/x.bin"), B("game x file"));
  EXPECT_EQ(l.files.at("/d/y.bin"), B("inside"));
  // A link to a folder adds an empty folder; its contents are not taken.
  EXPECT_NE(l.text.find("/linked/\n"), std::string::npos) << l.text;
  EXPECT_EQ(l.text.find("/linked/in-folder.bin"), std::string::npos) << l.text;
  EXPECT_EQ(l.text.find("/away/"), std::string::npos) << l.text;
  EXPECT_NE(err_.find("qm: " + Mod("A") + "romfs/x.bin leads outside its mod, skipped\n"),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("romfs/away leads outside its mod, skipped\n"), std::string::npos) << err_;
}

// ---------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------
// A game file, a disk file, a patched file in memory and a file of size 0
// beside each other; the expected image is the builder's for the same tree.
class Reads : public LayeredFs {
 protected:
  // This replaces LayeredFs::SetUp instead of extending it, so just this game is written. If the
  // build fails here, the ASSERT keeps the test body from running.
  void SetUp() override {
    mkdump::RomfsTree game;
    game.add_file("a.bin", mkdump::pattern(40, 1));
    game.add_file("b.bin", mkdump::pattern(20, 2));
    game.add_file("c.bin", mkdump::pattern(33, 3));
    game.add_file("empty.bin", {});
    game.add_file("d.bin", mkdump::pattern(16, 4));
    UseGame(game);
    disk_ = mkdump::pattern(21, 9);
    Put("A", "romfs/b.bin", disk_);
    // Bytes 30 to 32 are the last three of the 33, so the patch ends exactly where the padding
    // begins.
    Put("A", "romfs_ext/c.bin.ips", Ips(30, "XYZ"));
    ASSERT_EQ(Build({"A"}), 0) << err_;
    // The expected image comes from the test builder, given the finished tree, so it does not
    // depend on the layering code it is compared with.
    mkdump::RomfsTree want;
    want.add_file("a.bin", mkdump::pattern(40, 1));
    want.add_file("b.bin", disk_);
    Bytes c = mkdump::pattern(33, 3);
    memcpy(c.data() + 30, "XYZ", 3);
    want.add_file("c.bin", c);
    want.add_file("empty.bin", {});
    want.add_file("d.bin", mkdump::pattern(16, 4));
    expected_ = want.build();
    head_ = romfstest::Field(expected_, 9);
  }
  Bytes Expected(uint64_t offset, uint64_t size) const {
    // Without this the subtraction below would wrap for an offset past the end. After it, the size
    // is clipped as a read should clip it.
    if (offset >= expected_.size()) return {};
    size = std::min<uint64_t>(size, expected_.size() - offset);
    return Bytes(expected_.begin() + long(offset), expected_.begin() + long(offset + size));
  }
  Bytes disk_, expected_;
  uint64_t head_ = 0;
};

TEST_F(Reads, Boundaries) {
  const uint64_t total = expected_.size();
  ASSERT_EQ(LayeredFSSize(), total);
  ASSERT_EQ(Image(), expected_);
  // Data offsets: a.bin 0 (40 bytes, 48 with padding), b.bin 48 (21, 32),
  // c.bin 80 (33, 48), then empty.bin and d.bin both at 128.
  const struct {
    const char* what;
    // Positions count from the start of the image. A read at head_ + 44 for 10 bytes takes 4 bytes
    // of padding after a.bin and 6 of b.bin; one at head_ + 68 for 50 starts on b.bin's last byte,
    // runs through c.bin and ends in its padding.
    uint64_t offset, size;
  } rows[] = {
      {"the header", 0, 40},
      {"nothing", 0, 0},
      {"nothing past the end", total + 100, 8},
      {"at the end", total, 8},
      {"across the end", total - 3, 8},
      {"across head and data", head_ - 8, 24},
      {"a game file's last byte and its padding", head_ + 39, 9},
      {"inside the padding", head_ + 42, 4},
      {"from padding into a disk file", head_ + 44, 10},
      {"a disk file's padding into a patched file", head_ + 48 + 20, 50},
      {"the patched bytes", head_ + 80 + 29, 4},
      {"where an empty file sits", head_ + 128, 16},
      {"everything at once", 0, total + 50},
  };
  for (const auto& r : rows) {
    uint64_t count = 0;
    const Bytes got = ReadAt(r.offset, r.size, &count);
    // Expected clips at the end of the image: for the row that starts 3 bytes before it and asks
    // for 8, just 3 bytes are wanted.
    EXPECT_EQ(got, Expected(r.offset, r.size)) << r.what;
    EXPECT_EQ(count, Expected(r.offset, r.size).size()) << r.what;
  }
  EXPECT_EQ(err_.find("cannot read"), std::string::npos);
}

TEST_F(Reads, QuietReadsOfTheImage) {
  Bytes b(16);
  EXPECT_TRUE(ReadRomFS(0, 16, b.data()));
  EXPECT_EQ(b, Expected(0, 16));
  EXPECT_TRUE(ReadRomFS(expected_.size() - 16, 16, b.data()));
  // Unlike LayeredFSRead, which shortens a read at the end, this one refuses it as a whole: one
  // byte too many is a failure.
  EXPECT_FALSE(ReadRomFS(expected_.size() - 15, 16, b.data()));
}

TEST_F(LayeredFs, OneOpenPerDiskFileSwitch) {
  Put("A", "romfs/x.bin", mkdump::pattern(5000, 1));
  Put("A", "romfs/d/y.bin", mkdump::pattern(3000, 2));
  ASSERT_EQ(Build({"A"}), 0) << err_;
  const romfstest::Listing l = romfstest::ListImage(Image());  // opens each once
  LayeredFS* fs = CurrentLayeredFS();
  const Bytes image = Image();
  // The full read just before leaves y.bin as the disk file opened last, so the first piece of
  // x.bin below costs exactly one open.
  const uint32_t opens = fs->DiskOpens();
  const uint64_t head = romfstest::Field(image, 9);
  // x.bin is the first file of the data region; y.bin follows it at 5008.
  Bytes piece(100);
  for (uint64_t at = 0; at < 5000; at += 100)
    ASSERT_EQ(fs->Read(head + at, 100, piece.data()), 100u);
  EXPECT_EQ(fs->DiskOpens(), opens + 1) << "many pieces of one file";
  for (int i = 0; i < 4; ++i) {
    // x.bin is open when the loop starts and the two files then alternate, so each of the 4 * 2
    // reads is a switch and costs an open.
    fs->Read(head + 5008 + 64 * i, 64, piece.data());
    fs->Read(head + 64 * i, 64, piece.data());
  }
  EXPECT_EQ(fs->DiskOpens(), opens + 1 + 8) << "one at each switch";
  EXPECT_EQ(l.files.at("/x.bin"), mkdump::pattern(5000, 1));
}

TEST_F(LayeredFs, DeletedReplacementReadsAsZerosWithACappedLine) {
  Put("A", "romfs/x.bin", B("replacement"));
  // Building the list of the image below reads x.bin first and this file after it. Otherwise x.bin
  // could still be the open file, and an unlinked file stays readable through an open descriptor,
  // so no read would fail.
  Put("A", "romfs/d/y.bin", B("the file read last"));
  ASSERT_EQ(Build({"A"}), 0) << err_;
  const uint64_t head = romfstest::Field(Image(), 9);
  ASSERT_EQ(unlink((Mod("A") + "romfs/x.bin").c_str()), 0);
  testing::internal::CaptureStderr();
  int wrong = 0;
  for (int i = 0; i < 250; ++i) {
    uint64_t count = 0;
    const Bytes got = ReadAt(head, 11, &count);
    // A failed read still reports its full count and gives zeros, leaving none of the 0xEE filling
    // from ReadAt.
    wrong += count != 11 || got != Bytes(11, 0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(wrong, 0);
  const std::string path = Mod("A") + "romfs/x.bin";
  const std::string line = "qm: cannot read " + path + "\n";
  // The first four failures get a plain line, the fifth announces the change, and after that
  // failures 100 and 200 are written: seven lines for 250 failed reads.
  EXPECT_EQ(err, line + line + line + line + "qm: cannot read " + path +
                     " (5 failed reads: from here on every 100th is written)\n" +
                     "qm: cannot read " + path + " (failed read 100)\n" + "qm: cannot read " +
                     path + " (failed read 200)\n");
}

// The dump ends inside the last file's data: the build never reads it, the
// game's read of it gets zeros, the full count and one report.
TEST_F(LayeredFs, FailedGameReadGivesZerosAndOneReport) {
  mkdump::RomfsTree t;
  t.add_file("keep.bin", B("kept"));
  t.add_file("cut.bin", mkdump::pattern(64, 5));
  level3_ = t.build();
  // Dropping 40 bytes leaves the first 24 of cut.bin's 64 in the file.
  Bytes cut(level3_.begin(), level3_.end() - 40);
  game_ = romfstest::WriteLevel3File(dir_.file("cut.l3"), cut);
  // The claimed size stays the full one, so the tables check out and the shortage shows only when
  // the data is read.
  game_.l3_size = level3_.size();
  Folder("A", "romfs");
  ASSERT_EQ(Build({"A"}), 0) << err_;
  const uint64_t head = romfstest::Field(level3_, 9);
  testing::internal::CaptureStderr();
  uint64_t count = 0;
  // keep.bin takes 4 bytes and 12 of padding, then cut.bin follows with 64, so one call covers a
  // part that works and a part that fails.
  const Bytes got = ReadAt(head, 16 + 64, &count);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count, 80u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), B("kept"));
  // The 24 bytes that are still in the dump come back as zeros too: the part taken from cut.bin
  // fails as a whole and gives no partial data.
  EXPECT_EQ(Bytes(got.begin() + 16, got.end()), Bytes(64, 0));
  const std::string reason =
      "64 bytes at " + std::to_string(head + 16) + " are past the game file's end";
  // The report names the file in which the read began, with the size of the whole request, while
  // the reason gives the part that failed.
  EXPECT_EQ(err, "fs: a read of the game file failed: 80 bytes of keep.bin at 0 of its 4 bytes (" +
                     reason + "); the game got nothing for it\n");
  EXPECT_EQ(RomFSReadFailureReason(), reason);
}

// ---------------------------------------------------------------------------
// Damaged game metadata: every fault ends the build cleanly
// ---------------------------------------------------------------------------
TEST_F(LayeredFs, DamagedGameTablesFailTheBuild) {
  const Bytes good = BaseGame().build();
  // Words 3 and 7 hold the offsets of the directory and file tables, which the damage below is
  // counted from.
  const uint32_t dirs = romfstest::Field(good, 3), files = romfstest::Field(good, 7);
  // Directory entries: root 0, d 24, sound 24 + 28; files: x.bin 0 (32 + 12).
  const struct {
    const char* what;
    // In a directory entry the sibling is at 4, the first child at 8, the first file at 12 and the
    // name length at 20. In a file entry the sibling is at 4, the 64-bit data offset at 8, the
    // size at 16 and the name length at 28. So dirs + 52 + 4 is sound's sibling, and pointing it
    // at 24 leads back to d.
    std::function<void(Bytes&)> damage;
  } rows[] = {
      {"header length", [](Bytes& b) { romfstest::SetWord(b, 0, 41); }},
      {"directory table past the image", [](Bytes& b) { romfstest::SetWord(b, 12, 0x7FFFFFF0); }},
      {"directory table too small", [](Bytes& b) { romfstest::SetWord(b, 16, 8); }},
      {"first child back to the root", [&](Bytes& b) { romfstest::SetWord(b, dirs + 24 + 8, 0); }},
      {"sibling chain in a ring", [&](Bytes& b) { romfstest::SetWord(b, dirs + 52 + 4, 24); }},
      {"child outside the table", [&](Bytes& b) { romfstest::SetWord(b, dirs + 8, 0xFFFF0); }},
      {"file chain in a ring", [&](Bytes& b) { romfstest::SetWord(b, files + 4 + 44, 0); }},
      {"file outside the table", [&](Bytes& b) { romfstest::SetWord(b, dirs + 12, 0x7FFFFFFF); }},
      {"directory name past the table",
       [&](Bytes& b) { romfstest::SetWord(b, dirs + 24 + 20, 0x10000); }},
      {"file name past the table",
       [&](Bytes& b) { romfstest::SetWord(b, files + 28, 0xFFFFFFF0); }},
      {"file data past the image", [&](Bytes& b) { romfstest::SetWord(b, files + 16, 0x100000); }},
      {"file data far past the image",
       [&](Bytes& b) { romfstest::SetWord(b, files + 12, 0xFFFFFFFF); }},
      {"file data offset wraps",
       [&](Bytes& b) {
         // Both halves set make the offset 2^64 - 1, and adding x.bin's 11 bytes wraps round to
         // 10. A check on that sum alone would take the file to be inside the image.
         romfstest::SetWord(b, files + 8, 0xFFFFFFFF);
         romfstest::SetWord(b, files + 12, 0xFFFFFFFF);
       }},
  };
  // The mod adds nothing, so the result of each build depends on the game's tables alone.
  Folder("A", "romfs");
  for (const auto& r : rows) {
    Bytes bad = good;
    r.damage(bad);
    game_ = romfstest::WriteLevel3File(dir_.file("bad.l3"), bad);
    EXPECT_EQ(Build({"A"}), -1) << r.what;
    EXPECT_EQ(err_, "qm: cannot read the RomFS for the game mods\n") << r.what;
  }
  EXPECT_FALSE(LayeredFSActive());
  game_ = romfstest::WriteLevel3File(dir_.file("good.l3"), good);
  // The control: with the undamaged image the same steps succeed, so the failures above come from
  // the damage and not from how the dump is written.
  EXPECT_EQ(Build({"A"}), 0) << "the table offsets above are the good image's";
  game_.path = dir_.file("no such dump");
  EXPECT_EQ(Build({"A"}), -1);
}

// ---------------------------------------------------------------------------
// The current image seen from the file service
// ---------------------------------------------------------------------------
TEST_F(LayeredFs, ANewBuildReplacesTheOldImage) {
  Put("A", "romfs/x.bin", B("one"));
  ASSERT_EQ(Build({"A"}), 0);
  const uint64_t first = LayeredFSSize();
  Put("B", "romfs/new.bin", B("a new file"));
  // The second build runs without dropping the first image. B adds a file and A still supplies
  // x.bin, so the new image has to be larger than the old one.
  ASSERT_EQ(Build({"B", "A"}), 0);
  EXPECT_GT(LayeredFSSize(), first);
  EXPECT_EQ(romfstest::ListImage(Image()).files["/new.bin"], B("a new file"));
  // A read that starts at the end copies nothing, which is why a null buffer will do here.
  EXPECT_EQ(LayeredFSRead(LayeredFSSize(), 4, nullptr), 0u);
}

}  // namespace
