// Pack registration: file names, packs and their order, pack.json options and
// the alternative hashes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/mods/texture_test_util.h"

namespace {

using textest::TexName;
using textest::TexturePackTest;

// Checks how pack folders become an index from texture hash to file. The tests lay out folders of
// empty files, register them with Add, and then ask ResolveTextureHash, TexturePackFilePath and
// TexturePackIndexSize what was taken. The order of the Add calls matters: an earlier pack wins
// over a later one, and the first pack alone sets the options. Registered packs add up within a
// test, so one that needs a new first pack calls TexturePackTestReset. File name parsing and the
// pack.json search are tested on plain strings without any folder.
class PackIndexTest : public TexturePackTest {
 protected:
  std::string Pack(const std::string& name) { return dir_.path() + "/" + name; }
  // An empty file is enough, since indexing goes by the name and does not read the picture.
  void Touch(const std::string& path) { textest::WriteBytes(path, {}); }
  std::string Add(const std::string& folder) {
    testing::internal::CaptureStderr();
    // 0 means success and is not the pack's position: second and third packs return it too.
    EXPECT_EQ(TexturePackAdd(folder.c_str()), 0);
    return testing::internal::GetCapturedStderr();
  }
};

TEST(TextureFileName, ParsedByHand) {
  // Several rows sit on either side of a limit: 16 hex digits pass and 17 fail, 4294967295 passes
  // as a format and 4294967296 fails. Overflow is refused, not wrapped. A size of 0x0 and a
  // missing extension still parse.
  struct Case {
    const char* name;
    bool ok;
    uint32_t w = 0, h = 0, format = 0;
    uint64_t hash = 0;
  } cases[] = {
      {"tex1_8x16_00000000DEADBEEF_13.png", true, 8, 16, 13, 0xDEADBEEF},
      {"tex1_8x8_deadBEEF_0_mip0.png", true, 8, 8, 0, 0xDEADBEEF},
      {"tex1_0x0_F_4294967295.png", true, 0, 0, 4294967295u, 0xF},
      {"tex1_8x8_FFFFFFFFFFFFFFFF_0", true, 8, 8, 0, ~0ull},
      {"tex1_8x8_1FFFFFFFFFFFFFFFF_0.png", false},  // 17 hex digits
      {"tex1_4294967296x8_AB_0.png", false},         // width past 32 bits
      {"tex1_8x99999999999999999999999_AB_0.png", false},
      {"tex1_8x8_AB_4294967296.png", false},
      {"tex1_8x8_AB.png", false},  // three numbers
      {"tex1_8x8__0.png", false},  // no hash digits
      {"tex1_mip_8x8_AB_0.png", false},
      {"tex1_8x8_AB_.png", false},
      {"tex1_ 8x8_AB_0.png", false},
      {"tex1_-8x8_AB_0.png", false},
      {"tex1_8", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TextureFileName f;
    ASSERT_EQ(ParseTextureFileName(c.name, &f), c.ok) << c.name;
    // After a refusal the fields mean nothing, so they are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(f.width, c.w) << c.name;
    EXPECT_EQ(f.height, c.h) << c.name;
    EXPECT_EQ(f.format, c.format) << c.name;
    EXPECT_EQ(f.hash, c.hash) << c.name;
  }
}

TEST_F(PackIndexTest, WhichFilesAreIndexed) {
  // Level 0 may be written or left out, while other _mip suffixes are refused, even one without a
  // number. Other words after the format are allowed. The extension must be .png in lower case and
  // come last.
  struct Case {
    std::string name;
    uint64_t hash;
    bool indexed;
  } cases[] = {
      {TexName(8, 8, 0x11, 0), 0x11, true},
      {TexName(8, 8, 0x12, 0, "_mip0.png"), 0x12, true},
      {TexName(8, 8, 0x13, 0, "_mip1.png"), 0x13, false},
      {TexName(8, 8, 0x14, 0, "_mip10.png"), 0x14, false},
      {TexName(8, 8, 0x15, 0, "_mip.png"), 0x15, false},
      {TexName(8, 8, 0x16, 0, ".PNG"), 0x16, false},
      {TexName(8, 8, 0x17, 0, ".png.bak"), 0x17, false},
      {TexName(8, 8, 0x18, 0, "_extra_words.png"), 0x18, true},
      {"tex1_8x8_19.png", 0x19, false},
      {"tex1_8x8_1A_0.dds", 0x1A, false},
  };
  // One folder down, so the walk has to go into subfolders.
  for (const auto& c : cases) Touch(Pack("p/sub/" + c.name));
  Touch(Pack("p/pack.json/" + TexName(8, 8, 0x1B, 0)));  // a folder named pack.json is walked
  std::string log = Add(Pack("p"));
  for (const auto& c : cases) EXPECT_EQ(ResolveTextureHash(c.hash) != 0, c.indexed) << c.name;
  EXPECT_EQ(ResolveTextureHash(0x1B), 0x1Bu);
  // The four are 0x11, 0x12 and 0x18 from the table and 0x1B from the folder named pack.json.
  EXPECT_TRUE(qmtest::has_line(log, "qm: texture pack " + Pack("p") + ": 4 textures (legacy hash)"))
      << log;
  // The path is the folder as passed in, joined with the file's place in the pack.
  ASSERT_TRUE(TexturePackFilePath(0x11));
  EXPECT_EQ(*TexturePackFilePath(0x11), Pack("p/sub/") + TexName(8, 8, 0x11, 0));
}

TEST_F(PackIndexTest, FirstFileOfAHashWins) {
  Touch(Pack("a/") + TexName(8, 8, 0xAA, 0));
  Touch(Pack("a/") + TexName(8, 8, 0xAB, 0));
  Touch(Pack("a/") + TexName(8, 8, 0xAB, 0, "_mip0.png"));  // same hash twice in one pack
  Touch(Pack("b/") + TexName(16, 16, 0xAA, 0));              // and in a later pack
  Touch(Pack("b/") + TexName(8, 8, 0xBB, 0));
  // Three files but two hashes, as 0xAB counts once. The log keeps the trailing slash as passed
  // in, and the file path checked below must not double it.
  EXPECT_TRUE(qmtest::has_line(Add(Pack("a") + "/"), "qm: texture pack " + Pack("a") +
                                                         "/: 2 textures (legacy hash)"));
  // 0xAA is already served by the first pack, so only 0xBB counts as new here. A later pack's line
  // is expected without the hash mode.
  EXPECT_TRUE(qmtest::has_line(Add(Pack("b")), "qm: texture pack " + Pack("b") + ": 1 textures"));
  EXPECT_EQ(TexturePackIndexSize(), 3u);
  // The 8x8 file of the first pack, not the 16x16 one of the second.
  EXPECT_EQ(*TexturePackFilePath(0xAA), Pack("a/") + TexName(8, 8, 0xAA, 0));
}

TEST_F(PackIndexTest, MissingFolderIsNotRegistered) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(TexturePackAdd(Pack("nowhere").c_str()), -1);
  Touch(Pack("file"));
  // A path that exists but is a regular file is refused like a missing one.
  EXPECT_EQ(TexturePackAdd(Pack("file").c_str()), -1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(qmtest::has_line(log, "qm: texture pack " + Pack("nowhere") + " not found")) << log;
  // The next pack is the first one: its line carries the hash mode.
  std::filesystem::create_directories(Pack("empty"));
  EXPECT_TRUE(qmtest::has_line(Add(Pack("empty")),
                               "qm: texture pack " + Pack("empty") + ": 0 textures (legacy hash)"));
  TexturePackStart();
  // A registered pack is not enough to be active; at least one texture must be indexed.
  EXPECT_FALSE(TexturePacksActive());  // nothing indexed
}

TEST_F(PackIndexTest, FirstPacksShallowestPackJsonSetsTheOptions) {
  const char* on = R"({"options": {"use_new_hash": true, "flip_png_files": false}})";
  const char* off = R"({"options": {"use_new_hash": false}})";
  auto json = [&](const std::string& path, const char* text) {
    // Uses strlen, so the terminating zero stays out of the file.
    textest::WriteBytes(path, std::vector<uint8_t>(text, text + strlen(text)));
  };
  json(Pack("deep/a/b/pack.json"), on);
  json(Pack("both/a/b/pack.json"), on);
  // One level down against two for the file above, so this one must be chosen.
  json(Pack("both/c/pack.json"), off);
  json(Pack("later/pack.json"), off);

  // pack.json is found below the top folder too, here two levels down.
  EXPECT_TRUE(qmtest::has_line(Add(Pack("deep")), "qm: texture pack " + Pack("deep") +
                                                      ": 0 textures (new hash)"));
  EXPECT_TRUE(TexturePackUseNewHash());
  EXPECT_FALSE(TexturePackFlipPngFiles());
  Add(Pack("later"));  // a later pack changes nothing
  EXPECT_TRUE(TexturePackUseNewHash());

  TexturePackTestReset();
  Add(Pack("both"));
  EXPECT_FALSE(TexturePackUseNewHash());
  // The chosen file does not mention flipping, so the default of true stands. Taking the missing
  // option from the deeper file would give false.
  EXPECT_TRUE(TexturePackFlipPngFiles());
}

TEST(PackJsonBool, PlainTextSearch) {
  // In the first three rows the default differs from the expected value, so the answer must come
  // from the text. In the others they are equal: a quoted value, a number, a cut-off word or an
  // unquoted key falls back to the default. Nesting does not matter, as the key is found inside
  // options or at the top.
  struct Case {
    const char* text;
    bool def, expected;
  } cases[] = {
      {R"({"use_new_hash":true})", false, true},
      {"{\"use_new_hash\" :\n\t\r  false}", true, false},
      {R"({"options": {"use_new_hash": true}})", false, true},
      {R"({"use_new_hash": "true"})", false, false},
      {R"({"use_new_hash": 1})", true, true},
      {R"({"use_new_hash"})", true, true},
      {R"({"use_new_hash":   )", false, false},
      {R"({"use_new_hash": tru)", true, true},
      {R"({use_new_hash: true})", false, false},
      {"", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(PackJsonBool(c.text, "use_new_hash", c.def), c.expected) << c.text;
}

TEST_F(PackIndexTest, AlternativeHashes) {
  // Row 0 of the built-in table: 0FF65C8E661011EC, then 56FE01C8009B7DD6 and FF6F671C72BFFFBD.
  const uint64_t h = 0x0FF65C8E661011ECull, a1 = 0x56FE01C8009B7DD6ull, a2 = 0xFF6F671C72BFFFBDull;
  // Row 1: 1FD6F94901729614, then 6D4B30277557A3CB and 1B8721A987DB59D7.
  const uint64_t g = 0x1FD6F94901729614ull, b1 = 0x6D4B30277557A3CBull, b2 = 0x1B8721A987DB59D7ull;
  // Row 2: 22696E785E259786, then 0A535304AFA8FF72 and 4AD910FA88999906.
  const uint64_t k = 0x22696E785E259786ull, c2 = 0x4AD910FA88999906ull;
  // Row 3: 6E0391D509FEC4DE, then 47A85B5F586311D5 and 5CBC7999B9277E5B.
  const uint64_t m = 0x6E0391D509FEC4DEull, d1 = 0x47A85B5F586311D5ull, d2 = 0x5CBC7999B9277E5Bull;
  Touch(Pack("p0/") + TexName(8, 8, a2, 0));
  Touch(Pack("p0/") + TexName(8, 8, b1, 0));
  Touch(Pack("p0/") + TexName(8, 8, b2, 0));
  Touch(Pack("p0/") + TexName(8, 8, g, 0));
  // Indexing a file with hash 0 must not matter, because 0 is how a lookup says there is no
  // replacement.
  Touch(Pack("p0/") + TexName(8, 8, 0, 0));
  Touch(Pack("p1/") + TexName(8, 8, h, 0));
  Touch(Pack("p1/") + TexName(8, 8, a1, 0));
  Touch(Pack("p1/") + TexName(8, 8, c2, 0));
  Touch(Pack("p1/") + TexName(8, 8, d2, 0));
  Touch(Pack("p2/") + TexName(8, 8, d1, 0));
  // The order here sets the rank. For h, its own file and a1 are in p1, yet a2 in p0 is chosen.
  // For m, d2 in p1 beats d1 in p2 although d1 comes first in the row.
  Add(Pack("p0"));
  Add(Pack("p1"));
  Add(Pack("p2"));
  struct Case {
    uint64_t hash, expected;
    const char* why;
  } cases[] = {
      {h, a2, "an alternative from an earlier pack wins"},
      {g, g, "the hash itself stays against alternatives of its own pack"},
      {k, c2, "only the second alternative is there"},
      {m, d2, "the earlier pack's alternative, whichever column"},
      {a1, a1, "alternatives have no alternatives"},
      {0, 0, "0 is never a replacement"},
      {0x1234, 0, "not indexed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveTextureHash(c.hash), c.expected) << c.why;

  // Starts again without a file for g itself, so that only its two alternatives compete.
  TexturePackTestReset();
  Touch(Pack("q/") + TexName(8, 8, b1, 0));
  Touch(Pack("q/") + TexName(8, 8, b2, 0));
  Add(Pack("q"));
  EXPECT_EQ(ResolveTextureHash(g), b1) << "between alternatives of one pack the first stays";
}

TEST_F(PackIndexTest, LinksServeOnlyFilesInsideThePack) {
  std::string outside = Pack("outside/") + TexName(8, 8, 0x0A, 0);
  Touch(outside);
  Touch(Pack("p/real/") + TexName(8, 8, 0x0B, 0));
  std::filesystem::create_directories(Pack("p/links"));
  // The name is valid and the target exists, but it lies outside the pack, so the link must be
  // left out.
  std::filesystem::create_symlink(outside, Pack("p/links/") + TexName(8, 8, 0x0A, 0));
  // A relative target is resolved from the link's own folder and stays inside the pack. The link's
  // name gives the hash, so the same file is served as both 0x0B and 0x0C.
  std::filesystem::create_symlink("../real/" + TexName(8, 8, 0x0B, 0),
                                  Pack("p/links/") + TexName(8, 8, 0x0C, 0));
  std::filesystem::create_symlink(Pack("outside"), Pack("p/folder_link"));  // not entered
  // The target does not exist; such a link is skipped and registration still succeeds.
  std::filesystem::create_symlink(Pack("p/nothing"), Pack("p/links/") + TexName(8, 8, 0x0D, 0));
  Add(Pack("p"));
  // Covers both ways to the outside file, the file link and the folder link.
  EXPECT_EQ(ResolveTextureHash(0x0A), 0u);
  EXPECT_EQ(ResolveTextureHash(0x0B), 0x0Bu);
  EXPECT_EQ(ResolveTextureHash(0x0C), 0x0Cu);
  EXPECT_EQ(ResolveTextureHash(0x0D), 0u);
  // The real file and the link to it count as two entries, since the index counts hashes.
  EXPECT_EQ(TexturePackIndexSize(), 2u);
}

}  // namespace
