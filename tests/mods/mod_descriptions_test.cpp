// The menu's one-line descriptions of game mods and texture packs, and the
// small text helpers behind them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "runtime/runtime.h"
#include "tests/mods/mods_test_util.h"

using modstest::ModsFolder;

namespace {

// The default arguments let a case name only what matters to it: {"romfs/x.FLAC"} is one empty
// file.
struct FileSpec {
  FileSpec(std::string p, std::string d = "", int n = 1)
      : path(std::move(p)), data(std::move(d)), copies(n) {}
  std::string path;  // relative to the entry's folder
  std::string data;
  int copies;  // "x.bin" becomes x0.bin, x1.bin, ...
};

// Paths are joined as plain text, so root has to end in a slash, as m.Game("mod/") does.
void MakeFiles(const ModsFolder& m, const std::string& root, const std::vector<FileSpec>& files) {
  for (const FileSpec& f : files) {
    if (f.copies == 1) {
      m.Touch(root + f.path, f.data);
      continue;
    }
    // The number goes before the last dot to keep the extension: romfs/bgm/m.ogg with two copies
    // gives m0.ogg and m1.ogg. A path with several copies needs a dot, since substr throws when
    // given npos as its start.
    size_t dot = f.path.rfind('.');
    for (int i = 0; i < f.copies; i++)
      m.Touch(root + f.path.substr(0, dot) + std::to_string(i) + f.path.substr(dot), f.data);
  }
}

// A FIFO in place of a file the description reads: it must neither block nor
// be taken for content.
std::string DescribeNextToFifo(const std::string& fifo, std::function<std::string()> describe) {
  // EXPECT rather than ASSERT, because ASSERT returns without a value and won't compile in a
  // function returning a string.
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  return modstest::WithoutBlocking(fifo, describe);
}

}  // namespace

// The wanted texts fix the counting rules as well as the order. Music is told by its extension, in
// upper or lower case, and left out of the file count: nine f.bin, two m.ogg and x.FLAC give 9
// files and 3 music tracks. In romfs_ext, .ips is a patch, .stub a removal, and n.txt counts for
// nothing. Seed text needs a real change beside it: patcher.json with only banner.bnr still
// changes nothing.
TEST(DescribeGameMod, PiecesInOrder) {
  struct Case {
    std::vector<FileSpec> files;
    std::string want;
  } cases[] = {
      {{{"romfs/f.bin", "", 9},
        {"romfs/bgm/m.ogg", "", 2},
        {"romfs/x.FLAC"},
        {"romfs_ext/a.ips"},
        {"code.bin"}},
       "9 files, 3 music tracks, 1 file patch, new game code"},
      {{{"exheader.bin"}}, "exheader"},
      {{{"romfs/a.bin"}, {"romfs/Music.OGG"}}, "1 file, 1 music track"},
      {{{"exefs/code.bin"}, {"code.bps"}}, "new game code, code patch"},
      {{{"exefs/code.ips"}}, "code patch"},
      {{{"romfs_ext/x.bin.IPS"}, {"romfs_ext/d/y.stub"}, {"romfs_ext/z.STUB"}, {"romfs_ext/n.txt"}},
       "1 file patch, 2 files removed"},
      {{{"romfs/w.wav", "", 1000}, {"romfs/o.mp3"}}, "1,001 music tracks"},
      {{{"patcher.json", "{\"GUI_MSG_NEW_FILE_CREATION\": \"Cave\"}"}, {"banner.bnr"}},
       "changes nothing in the game"},
      {{{"patcher.json", "{\"seed\": 4}"}, {"romfs/f.bin", "", 1024}, {"code.ips"}},
       "Randovania seed, for a new file: 1,024 files, code patch"},
      {{{"patcher.json", "{\n \"GUI_MSG_NEW_FILE_CREATION\" : \"Cave, Leaf\"\n}"},
        {"romfs/f.bin", "", 3}},
       "Randovania seed Cave, Leaf, for a new file: 3 files"},
      {{{"patcher.json", ""}, {"romfs/a.bin"}}, "1 file"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case keeps earlier files out of the counts.
    ModsFolder m;
    MakeFiles(m, m.Game("mod/"), c.files);
    ModEntry e{"mod", m.Game("mod/"), true, false};
    EXPECT_EQ(DescribeGameMod(e), c.want);
  }
  ModEntry rootless{"x", "", true, false};
  EXPECT_EQ(DescribeGameMod(rootless),
            "no mod files found: a mod has romfs, exefs or a code patch");
}

// Author "unknown" and version "1.0.0" are left out, while version "2.1" shows as v2.1. Author
// precedes version whatever their order in the JSON. Texture extensions match in either case, but
// pack.json must be spelled exactly: sub/Pack.json is passed over for sub/deeper/pack.json. Of two
// pack.json files, the one nearer the top wins.
TEST(DescribeTexturePack, CountIncludedAuthorVersion) {
  struct Case {
    std::vector<FileSpec> files;
    bool included;
    std::string want;
  } cases[] = {
      {{{"t.png"}, {"pack.json", "{\"author\": \"unknown\", \"version\": \"1.0.0\"}"}},
       false,
       "1 texture"},
      {{{"t.png", "", 2345}, {"pack.json", "{\"author\": \"Someone\", \"version\": \"1.0.0\"}"}},
       true,
       "2,345 textures, included with the game, by Someone"},
      {{{"pack.json", "{\"version\": \"2.1\", \"author\": \"A\"}"}, {"a.txt"}},
       false,
       "no textures found, by A, v2.1"},
      {{{"d/t.dds"},
        {"d/u.KTX"},
        {"sub/pack.json", "{\"author\": \"first\"}"},
        {"sub/deeper/pack.json", "{\"author\": \"second\"}"}},
       false,
       "2 textures, by first"},
      {{{"sub/deeper/pack.json", "{\"author\": \"deep\"}"},
        {"sub/Pack.json", "{\"author\": \"x\"}"}},
       false,
       "no textures found, by deep"},
      {{{"t.png"}, {"pack.json", "{\"author\": \"\", \"version\": \"\"}"}},
       true,
       "1 texture, included with the game"},
  };
  for (const Case& c : cases) {
    ModsFolder m;
    MakeFiles(m, m.Packs("p/"), c.files);
    ModEntry e{"p", m.Packs("p/"), true, c.included};
    EXPECT_EQ(DescribeTexturePack(e), c.want);
  }
}

TEST(Describe, AFifoForAJsonFileDoesNotBlock) {
  ModsFolder m;
  m.Make({m.Game("mod/romfs/a.bin"), m.Packs("p/t.png")});
  ModEntry mod{"mod", m.Game("mod/"), true, false};
  // a.bin must still be counted, while the FIFO standing in for patcher.json adds no seed text.
  EXPECT_EQ(DescribeNextToFifo(m.Game("mod/patcher.json"), [mod] { return DescribeGameMod(mod); }),
            "1 file");
  ModEntry pack{"p", m.Packs("p/"), true, false};
  EXPECT_EQ(
      DescribeNextToFifo(m.Packs("p/pack.json"), [pack] { return DescribeTexturePack(pack); }),
      "1 texture");
}

// Only 1 takes the singular, so 0 is plural. Commas group digits from the right and never lead:
// 100000 becomes 100,000.
TEST(CountText, DigitGroups) {
  struct Case {
    uint64_t n;
    std::string want;
  } cases[] = {{0, "0 files"},
               {1, "1 file"},
               {2, "2 files"},
               {999, "999 files"},
               {1000, "1,000 files"},
               {100000, "100,000 files"},
               {1234567, "1,234,567 files"}};
  for (const Case& c : cases) EXPECT_EQ(CountText(c.n, "file", "files"), c.want);
  EXPECT_EQ(CountText(1, "texture", "textures"), "1 texture");
}

TEST(JsonStringValue, TextSearchWithEscapes) {
  struct Case {
    std::string json, key, want;
  } cases[] = {
      {R"({"author": "Someone"})", "author", "Someone"},
      {R"({"version": 2})", "version", ""},
      {R"({"a": true, "b": "x"})", "a", ""},
      {R"({"name": "author", "by": "Later"})", "author", "Later"},
      {R"({"x": "caf\u00e9"})", "x", "caf\xC3\xA9"},
      {R"({"x": "\u0041\u4e2d"})", "x", "A\xE4\xB8\xAD"},
      {R"({"x": "\ud83d\ude00"})", "x", "\xED\xA0\xBD\xED\xB8\x80"},
      {R"({"x": "\uZZZZ!"})", "x", "uZZZZ!"},
      {R"({"x": "\u12G4"})", "x", "u12G4"},
      {R"({"x": "ab\u12)", "x", "abu12"},
      {R"({"x": "unclosed)", "x", "unclosed"},
      {R"({"x": "end\)", "x", "end\\"},
      {R"({"x": "q\"q\\b\/\n\t\r\b\f"})", "x", "q\"q\\b/\n\trbf"},
      {R"({"x":	
 "spaced"})",
       "x", "spaced"},
      {R"({"x"})", "x", ""},
      {R"({"x":)", "x", ""},
      {R"({"y": "x"})", "x", ""},
      {"", "x", ""},
  };
  // The cases share this line, so printing the JSON shows which one failed.
  for (const Case& c : cases) EXPECT_EQ(JsonStringValue(c.json, c.key), c.want) << c.json;
}

TEST(TextureDumpFolder, ProgramIdOfTheGameRegion) {
  ModsFolder m;
  native_game_region.store(0);
  EXPECT_EQ(TextureDumpFolder(), m.User() + "dump/textures/00040000000A7200/");
  native_game_region.store(2);
  std::string japan = TextureDumpFolder();
  // The folder follows the global region at the time of the call, so japan had to be saved before
  // this reset.
  native_game_region.store(0);
  EXPECT_NE(japan, TextureDumpFolder());
  EXPECT_EQ(japan.size(), TextureDumpFolder().size());
  // Asking for the path must not create the folder.
  EXPECT_FALSE(PathExists(m.User() + "dump"));
}
