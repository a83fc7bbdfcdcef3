// Texture pack discovery, the packs that come with the program, the order of
// new packs by image count, and the file count behind it.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/settings.h"
#include "tests/mods/mods_test_util.h"

using modstest::ModsFolder;
using modstest::Names;

namespace {

std::string Canonical(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) + "/" : "";
}

void ManyFiles(const ModsFolder& m, const std::string& folder, int n) {
  m.Mkdir(folder);
  for (int i = 0; i < n; i++) m.Touch(folder + "/tex1_" + std::to_string(i) + ".png");
}

}  // namespace

TEST(FindTexturePacks, PacksAndCollections) {
  ModsFolder m;
  m.Make({m.Packs("empty/"), m.Packs("flat/a.png"), m.Packs("withjson/pack.json"),
          m.Packs("withjson/sub/"), m.Packs("upper/TEX.PNG"), m.Packs("upper/sub/"),
          m.Packs("dds/x.DdS"), m.Packs("dds/sub/"), m.Packs("coll/readme.txt"),
          m.Packs("coll/b/t.png"), m.Packs("coll/A/deeper/"),
          // A name whose only dot opens it has no extension: a collection.
          m.Packs("dotonly/.png"), m.Packs("dotonly/s/")});
  // A link to an image counts as an image.
  m.Touch("elsewhere/pic.ktx");
  m.Mkdir(m.Packs("linked/sub"));
  ASSERT_EQ(symlink((m.Root() + "elsewhere/pic.ktx").c_str(), m.Packs("linked/pic.ktx").c_str()),
            0);
  m.Touch(m.Packs("loose.png"));  // files directly in the pack folder are no packs

  std::vector<std::string> want = {"coll/A", "coll/b", "dds",   "dotonly/s", "empty",
                                   "flat",   "linked", "upper", "withjson"};
  EXPECT_EQ(FindTexturePacks(m.Packs()), want);
  EXPECT_TRUE(FindTexturePacks(m.Root() + "missing/").empty());
}

TEST(CountFilesByExtension, RegularFilesAtAnyDepth) {
  ModsFolder m;
  m.Touch("t/a.png");
  m.Touch("t/b.PNG");
  m.Touch("t/c.txt");
  m.Touch("t/.png");
  m.Touch("t/d/e/f.dds");
  m.Touch("t/d/g.png.bak");
  m.Touch("other/h.png");
  m.Touch("other/i.png");
  ASSERT_EQ(symlink((m.Root() + "other").c_str(), (m.Root() + "t/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((m.Root() + "other/h.png").c_str(), (m.Root() + "t/filelink.png").c_str()), 0);
  ASSERT_EQ(mkfifo((m.Root() + "t/fifo.png").c_str(), 0600), 0);

  // a.png, b.PNG, d/e/f.dds and the link to a file; not the folder link's contents.
  EXPECT_EQ(CountFilesByExtension(m.Root() + "t", TextureFileExtensions()), 4);
  EXPECT_EQ(CountFilesByExtension(m.Root() + "t/", {}), 7);
  EXPECT_EQ(CountFilesByExtension(m.Root() + "missing", {}), 0);
  EXPECT_EQ(CountFilesByExtension(m.Root() + "t/a.png", {}), 0);

  if (geteuid() != 0) {  // root reads everything
    m.Touch("t/locked/x.png");
    chmod((m.Root() + "t/locked").c_str(), 0);
    EXPECT_EQ(CountFilesByExtension(m.Root() + "t", TextureFileExtensions()), 4);
    chmod((m.Root() + "t/locked").c_str(), 0700);
  }
}

TEST(TexturePackList, NewPacksByImageCountThenTheOrderKey) {
  ModsFolder m("[texture_packs]\norder=named, ../x, /etc, coll\n");
  ManyFiles(m, m.Packs("big"), 3000);
  ManyFiles(m, m.Packs("small"), 10);
  ManyFiles(m, m.Packs("named"), 1);
  ManyFiles(m, m.Packs("mid"), 10);
  m.Mkdir(m.Packs("coll/one"));
  m.Mkdir(m.Packs("coll/two"));

  // Equal counts keep discovery order (mid before small); collection members
  // count as new under their own names.
  std::vector<ModEntry> list = ListTexturePacks();
  EXPECT_EQ(Names(list),
            (std::vector<std::string>{"coll/one", "coll/two", "mid", "small", "big", "named"}));
  for (const ModEntry& e : list) {
    EXPECT_EQ(e.path, m.Packs(e.name + "/"));
    EXPECT_TRUE(e.enabled);
    EXPECT_FALSE(e.included);
  }

  // Once named, the order is the user's: moving big up changes its precedence.
  SetTexturePackEnabled("coll/two", false);
  MoveTexturePack("big", -1);
  list = ListTexturePacks();
  EXPECT_EQ(Names(list),
            (std::vector<std::string>{"coll/one", "coll/two", "mid", "big", "small", "named"}));
  EXPECT_FALSE(list[1].enabled);
  IniDocument doc = IniDocument::Load(m.Settings());
  EXPECT_EQ(doc.GetStringList("texture_packs", "order"), Names(list));
  EXPECT_EQ(doc.GetStringList("texture_packs", "disabled"), std::vector<std::string>{"coll/two"});
  EXPECT_TRUE(doc.GetStringList("game_mods", "order").empty());
}

TEST(TexturePackList, IncludedPacksAndShadowing) {
  // The second candidate, reached through "..", is made canonical.
  ModsFolder m("", "prog/bin/");
  m.Mkdir("prog/bin");
  std::string included = "prog/share/kestrin-recomp/textures/";
  ManyFiles(m, included + "hd", 2);
  ManyFiles(m, included + "shared", 1);
  ManyFiles(m, m.Packs("shared"), 5);
  ManyFiles(m, m.Packs("mine"), 3);
  EXPECT_EQ(IncludedTexturePackFolder(), Canonical(m.Root() + included));

  std::vector<ModEntry> list = ListTexturePacks();
  ASSERT_EQ(Names(list), (std::vector<std::string>{"hd", "mine", "shared"}));
  EXPECT_EQ(list[0].path, Canonical(m.Root() + included) + "hd/");
  EXPECT_TRUE(list[0].included);
  EXPECT_EQ(list[2].path, m.Packs("shared/"));
  EXPECT_FALSE(list[2].included);

  // The included pack is switched and moved like any other; included moves with it.
  SetTexturePackEnabled("hd", false);
  MoveTexturePack("hd", +1);
  list = ListTexturePacks();
  ASSERT_EQ(Names(list), (std::vector<std::string>{"mine", "hd", "shared"}));
  EXPECT_TRUE(list[1].included);
  EXPECT_FALSE(list[1].enabled);
  EXPECT_EQ(IniDocument::Load(m.Settings()).GetStringList("texture_packs", "disabled"),
            std::vector<std::string>{"hd"});

  // The first candidate wins when both are folders.
  ManyFiles(m, "prog/bin/textures/first", 1);
  EXPECT_EQ(IncludedTexturePackFolder(), Canonical(m.Root() + "prog/bin/textures"));
}

TEST(TexturePackList, IncludedFolderWithoutAProgramFolder) {
  ModsFolder m;
  EXPECT_EQ(IncludedTexturePackFolder(), "");  // no candidate under the test's own folder
  ManyFiles(m, "work/textures/cwdpack", 1);
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir((m.Root() + "work").c_str()), 0);
  std::string found = IncludedTexturePackFolder();
  std::vector<ModEntry> list = ListTexturePacks();
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(found, Canonical(m.Root() + "work/textures"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].included);
  EXPECT_EQ(list[0].name, "cwdpack");
}
