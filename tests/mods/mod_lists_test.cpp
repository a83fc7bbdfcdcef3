// The game-mod list on real folders with a real settings.ini: order, roots,
// saves that keep the rest of the file, hostile names, and the start step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "mods/mods_internal.h"
#include "mods/texture_pack_internal.h"
#include "settings/settings.h"
#include "tests/mods/mods_test_util.h"

using modstest::ModsFolder;
using modstest::Names;

namespace {

// Both times go to one fixed moment far in the past, so a rewrite made right after the setup still
// shows as a changed modification time. The ASSERT returns from this helper only; the calling test
// runs on after a failure.
void SetOldTime(const std::string& path) {
  struct timespec times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// SetModPaths keeps its result in process-wide state, so each row sets the paths and reads them
// straight back. In "/x/user/qm/.." the ".." cancels "qm" and leaves "/x/user/"; a relative base
// is first put behind the working folder.
TEST(ModPaths, BaseIsAbsoluteNormalAndEndsInSlash) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A working folder of "/" already ends in a slash; adding another would make the expected base
  // start with "//".
  std::string here = std::string(cwd) == "/" ? "/" : std::string(cwd) + "/";
  struct Case {
    const char* base;
    std::string want;
  } cases[] = {
      {"/x/user/qm/..", "/x/user/"}, {"/x//y/./z/", "/x/y/z/"}, {"/x/y", "/x/y/"},
      {"rel/qm/..", here + "rel/"},  {"./qm/..", here},
  };
  for (const Case& c : cases) {
    // Null settings and program paths are accepted and must read back as empty strings.
    SetModPaths(c.base, nullptr, nullptr);
    EXPECT_EQ(ModsBaseFolder(), c.want) << c.base;
    EXPECT_EQ(ModSettingsPath(), "");
    EXPECT_EQ(ModProgramFolder(), "");
  }
  // Only the base is made absolute and normal. The settings path comes back exactly as given,
  // still relative and with its "..".
  SetModPaths("/b/", "../qm/settings.ini", "/opt/q/bin/");
  EXPECT_EQ(ModSettingsPath(), "../qm/settings.ini");
  EXPECT_EQ(ModProgramFolder(), "/opt/q/bin/");
}

TEST(ModPaths, FoldersAreMadeUnderTheBase) {
  ModsFolder m;
  EXPECT_EQ(ModsBaseFolder(), m.User());
  // This check has to come before the next call: GameModsFolder makes the folder as a side effect
  // of returning its path.
  EXPECT_FALSE(PathExists(m.Game()));
  EXPECT_EQ(GameModsFolder(), m.Game());
  EXPECT_EQ(TexturePacksFolder(), m.Packs());
  EXPECT_TRUE(std::filesystem::is_directory(m.Game()));
  EXPECT_TRUE(std::filesystem::is_directory(m.Packs()));
}

TEST(ListFolderSorted, FoldersOnlyInCaseFoldedOrder) {
  ModsFolder m;
  // "else/x" lies outside "f" and only serves as a target for the link made below.
  for (const char* d : {"f/beta", "f/Alpha", "f/gamma", "f/.dot", "f/_u", "f/ab", "f/a", "else/x"})
    m.Mkdir(d);
  m.Touch("f/file");
  // Links are judged by what they lead to: "Link" reaches a folder and is listed, while the link
  // to a file and the dangling one are left out.
  ASSERT_EQ(symlink((m.Root() + "else").c_str(), (m.Root() + "f/Link").c_str()), 0);
  ASSERT_EQ(symlink((m.Root() + "f/file").c_str(), (m.Root() + "f/filelink").c_str()), 0);
  ASSERT_EQ(symlink((m.Root() + "nothing").c_str(), (m.Root() + "f/dangling").c_str()), 0);
  // '_' (0x5F) sorts before letters only once they are folded to lower case.
  std::vector<std::string> want = {".dot", "_u", "a", "ab", "Alpha", "beta", "gamma", "Link"};
  EXPECT_EQ(ListFolderSorted(m.Root() + "f"), want);
  // A missing folder counts as an empty one, so callers need no existence check first.
  EXPECT_TRUE(ListFolderSorted(m.Root() + "missing").empty());
}

// One row of the list test. The names and roots run in parallel, one root for each listed entry,
// so a new row needs both at the same length.
struct ListCase {
  const char* what;
  std::vector<std::string> folders;  // under mods/game/ ("x/" makes a folder, else a file)
  std::string settings;
  std::vector<std::string> names;
  // The entries expected to be off, in list order. A name that only stands in the settings, such
  // as "gone", does not appear here because it has no folder.
  std::vector<std::string> disabled;
  std::vector<std::string> roots;  // per listed entry, relative to mods/game/ ("" for none)
};

TEST(GameModList, OrderEnabledAndRoots) {
  // The list comes from the folders, and the order key only arranges them. With delta, gamma and
  // beta on disk and "order=gamma, beta", delta is unknown to the key and goes first, giving
  // delta, gamma, beta. In the exact-match row "alpha" does not match the folder "Alpha", so that
  // folder counts as new and leads zed. For roots, Y has its marker three folders down and is
  // found; Z has it four down, so it is listed with an empty path.
  const ListCase cases[] = {
      {"new folders in name order",
       {"beta/", "Alpha/", "gamma/"},
       "",
       {"Alpha", "beta", "gamma"},
       {},
       {"", "", ""}},
      {"new folders lead, then the order key",
       {"beta/", "gamma/", "delta/"},
       "[game_mods]\norder=gamma, beta\n",
       {"delta", "gamma", "beta"},
       {},
       {"", "", ""}},
      {"gone names skipped, disabled new folder",
       {"a/", "b/"},
       "[game_mods]\norder=old, b\ndisabled=gone, a\n",
       {"a", "b"},
       {"a"},
       {"", ""}},
      {"names match exactly",
       {"Alpha/", "zed/"},
       "[game_mods]\norder=zed, alpha\n",
       {"Alpha", "zed"},
       {},
       {"", ""}},
      {"hostile order items form no path",
       {"real/"},
       "[game_mods]\norder=../x, /etc, a/b, ., .., real/, real\n",
       {"real"},
       {},
       {""}},
      {"roots at depth 0 to 3, and one too deep",
       {"X/romfs/", "Y/a/b/c/romfs/", "Z/a/b/c/d/romfs/", "V/icon.bin", "U/code.ips",
        "T/deep/exheader.bin"},
       "",
       {"T", "U", "V", "X", "Y", "Z"},
       {},
       {"T/deep/", "U/", "V/", "X/", "Y/a/b/c/", ""}},
      {"depth first: a/deep before b",
       {"W/a/deep/romfs/", "W/b/romfs/", "W/a/x/"},
       "",
       {"W"},
       {},
       {"W/a/deep/"}},
      {"a root in the mod folder wins over its sub-folders",
       {"R/exefs/", "R/a/romfs/"},
       "",
       {"R"},
       {},
       {"R/"}},
  };
  for (const ListCase& c : cases) {
    // A new user folder for each row also points the global mod paths at it, so no row sees the
    // folders or settings of the one before.
    ModsFolder m(c.settings);
    for (const std::string& f : c.folders) m.Make({m.Game(f)});
    std::vector<ModEntry> list = ListGameMods();
    EXPECT_EQ(Names(list), c.names) << c.what;
    // This must stop the test on a mismatch, because the loop below uses the list index to read
    // c.roots.
    ASSERT_EQ(list.size(), c.roots.size()) << c.what;
    std::vector<std::string> disabled;
    for (size_t i = 0; i < list.size(); i++) {
      if (!list[i].enabled) disabled.push_back(list[i].name);
      // An entry without a root has a truly empty path. Passing "" through m.Game would wrongly
      // expect the mods/game/ folder itself.
      EXPECT_EQ(list[i].path, c.roots[i].empty() ? "" : m.Game(c.roots[i])) << c.what;
      EXPECT_FALSE(list[i].included);
    }
    EXPECT_EQ(disabled, c.disabled) << c.what;
  }
}

TEST(GameModList, LinksAndDanglingMarkers) {
  ModsFolder m;
  m.Mkdir("elsewhere/romfs");
  m.Mkdir(m.Game("L"));
  m.Mkdir(m.Game("D"));
  // A link to a folder is searched like a folder; a dangling marker counts for nothing.
  ASSERT_EQ(symlink((m.Root() + "elsewhere").c_str(), m.Game("L/via").c_str()), 0);
  ASSERT_EQ(symlink((m.Root() + "nothing").c_str(), m.Game("D/romfs").c_str()), 0);
  std::vector<ModEntry> list = ListGameMods();
  ASSERT_EQ(Names(list), (std::vector<std::string>{"D", "L"}));
  // D is still listed although its only marker leads nowhere; it just has no root.
  EXPECT_EQ(list[0].path, "");
  // The root keeps the path through the link and is not resolved to "elsewhere/", so it stays
  // under the mod's own folder.
  EXPECT_EQ(list[1].path, m.Game("L/via/"));
}

TEST(GameModList, SaveKeepsTheRestOfTheFileByteForByte) {
  const std::string before =
      "; my settings\n"
      "[General]\n"
      "widescreen=true\n"
      "\n"
      "[game_mods]\n"
      "# keep me\n"
      "order=old, gamma, beta\n"
      "disabled=gone\n"
      "\n"
      "[native]\n"
      "resolution = 2 ; spaced\n";
  ModsFolder m(before);
  for (const char* d : {"beta", "gamma", "delta"}) m.Mkdir(m.Game(d));
  // One switch rewrites both keys from the folders on disk: delta is new and goes first, "old" and
  // "gone" have no folder and drop out, and gamma becomes the only disabled name.
  SetGameModEnabled("gamma", false);
  std::string after = before;
  // The expected text is the old one with just these two values swapped, so a lost comment, blank
  // line or space elsewhere in the file fails the comparison.
  after.replace(after.find("order=old, gamma, beta\ndisabled=gone"),
                strlen("order=old, gamma, beta\ndisabled=gone"),
                "order=delta, gamma, beta\ndisabled=gamma");
  EXPECT_EQ(m.SettingsText(), after);

  // Switching on again and a real move.
  SetGameModEnabled("gamma", true);
  // The list was delta, gamma, beta; one step up swaps beta with gamma.
  MoveGameMod("beta", -1);
  EXPECT_EQ(Names(ListGameMods()), (std::vector<std::string>{"delta", "beta", "gamma"}));
  IniDocument doc = IniDocument::Load(m.Settings());
  EXPECT_EQ(doc.GetStringList("game_mods", "order"),
            (std::vector<std::string>{"delta", "beta", "gamma"}));
  EXPECT_TRUE(doc.GetStringList("game_mods", "disabled").empty());
  // A ";" after a value belongs to the value and does not start a comment, so it is read back
  // whole.
  EXPECT_EQ(doc.GetString("native", "resolution", ""), "2 ; spaced");
}

TEST(GameModList, NoOpMovesWriteNothingAndSwitchesAlwaysWrite) {
  ModsFolder m("[game_mods]\norder=a, b\n");
  m.Mkdir(m.Game("a"));
  m.Mkdir(m.Game("b"));
  // The old time is set after the setup has written the file and before the first stat, so a write
  // by one of the moves below would replace it.
  SetOldTime(m.Settings());
  struct stat before {};
  ASSERT_EQ(stat(m.Settings().c_str(), &before), 0);
  std::string text = m.SettingsText();
  // Five moves that change nothing: up from the top, down from the bottom, five steps down from
  // the bottom, an unknown name, and "A", which is not "a".
  MoveGameMod("a", -1);
  MoveGameMod("b", +1);
  MoveGameMod("b", +5);
  MoveGameMod("nope", +1);
  MoveGameMod("A", +1);
  struct stat after {};
  ASSERT_EQ(stat(m.Settings().c_str(), &after), 0);
  EXPECT_EQ(m.SettingsText(), text);
  // The two checks cover both ways to save: a file renamed over the old one would have another
  // inode, and a write in place would have a new time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A switch of an unknown name still rewrites both keys from the folders.
  SetGameModEnabled("nope", false);
  EXPECT_EQ(m.SettingsText(), "[game_mods]\norder=a, b\ndisabled=@Invalid()\n");
}

TEST(GameModList, EmptyListsAreWrittenAsInvalid) {
  ModsFolder m("[General]\nx=1\n");
  SetGameModEnabled("anything", true);
  // The missing section is added at the end behind a blank line, and an empty list is stored as
  // @Invalid() instead of an empty value.
  EXPECT_EQ(m.SettingsText(),
            "[General]\nx=1\n\n[game_mods]\norder=@Invalid()\ndisabled=@Invalid()\n");
  EXPECT_TRUE(ListGameMods().empty());
}

TEST(GameModList, HostileNamesComeBackUnchanged) {
  // These are legal Linux folder names that clash with the settings syntax: separators, quotes,
  // comment signs, section brackets, line breaks, outer spaces, bytes that are not UTF-8, and the
  // text that marks an empty list. The control-byte name is split into pieces because a hex escape
  // would otherwise swallow the "A" or "F" after it.
  const std::vector<std::string> hostile = {
      "a,b",
      "say \"hi\"",
      "@at",
      "@@two",
      "@Invalid()",
      " lead",
      "trail ",
      "  ",
      "new\nline",
      "tab\there",
      "\xff\xfe\x80",
      "back\\slash",
      "\x01"
      "A"
      "\x7f"
      "F",
      "k=v; c # h",
      "[sect]",
      std::string(255, 'n'),
  };
  ModsFolder m;
  for (const std::string& n : hostile) m.Mkdir(m.Game(n));
  std::vector<std::string> found = Names(ListGameMods());
  ASSERT_EQ(found.size(), hostile.size());

  // Switch every other one off, then move the last one to the top.
  for (size_t i = 0; i < found.size(); i += 2) SetGameModEnabled(found[i], false);
  std::vector<std::string> want = found;
  // The last entry climbs one place per call while want mirrors each swap. With 16 names that is
  // 15 saves, each re-reading what the one before wrote, so an escaping error would build up and
  // show.
  for (size_t i = want.size() - 1; i > 0; i--) {
    MoveGameMod(want[i], -1);
    std::swap(want[i], want[i - 1]);
  }
  std::vector<ModEntry> list = ListGameMods();
  ASSERT_EQ(Names(list), want);
  IniDocument doc = IniDocument::Load(m.Settings());
  EXPECT_EQ(doc.GetStringList("game_mods", "order"), want);
  std::vector<std::string> disabled;
  for (const ModEntry& e : list) {
    if (!e.enabled) disabled.push_back(e.name);
  }
  // Indexes 0, 2, 4 and so on were switched off, hence the rounding up: 16 names give 8, and 17
  // would give 9.
  EXPECT_EQ(disabled.size(), (found.size() + 1) / 2);
  EXPECT_EQ(doc.GetStringList("game_mods", "disabled"), disabled);
  for (size_t i = 0; i < found.size(); i++) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const ModEntry& e) { return e.name == found[i]; });
    ASSERT_NE(it, list.end());
    // The switch belongs to the name and not to the position, so the moves must not have changed
    // it. Odd indexes of the first listing were left on.
    EXPECT_EQ(it->enabled, i % 2 == 1) << i;
  }
}

TEST(GameModList, FailedSaveSaysSoAndChangesNothing) {
  ModsFolder m;
  m.Mkdir(m.Game("a"));
  // The parent folder does not exist, so the save cannot create its file there.
  std::string settings = m.Root() + "no-such-folder/settings.ini";
  std::string base = m.User();
  SetModPaths(base.c_str(), settings.c_str(), "");
  testing::internal::CaptureStderr();
  SetGameModEnabled("a", false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "qm: could not write " + settings + "\n");
  EXPECT_FALSE(PathExists(settings));
  EXPECT_FALSE(PathExists(settings + ".tmp"));
  // The list is read from the settings again, so a change that was not saved leaves no trace in
  // memory either.
  EXPECT_TRUE(ListGameMods()[0].enabled);
}

TEST(StartGameMods, ActiveModsPackRegistrationAndSummary) {
  // B and p2 are switched off, C will have no root, and D's root lies one folder down, so only A,
  // D, p1 and p3 may take part.
  ModsFolder m(
      "[game_mods]\norder=A, B, C, D\ndisabled=B\n"
      "[texture_packs]\norder=p1, p2, p3\ndisabled=p2\n");
  m.Mkdir(m.Game("A/romfs"));
  m.Mkdir(m.Game("B/romfs"));
  m.Mkdir(m.Game("C/nothing"));
  m.Touch(m.Game("D/x/code.bin"));
  for (const char* p : {"p1", "p2", "p3"}) m.Touch(m.Packs(std::string(p) + "/t.png"));
  // Registered packs are process-wide state. The reset here and the one at the end keep this test
  // and its neighbours apart.
  TexturePackTestReset();

  testing::internal::CaptureStderr();
  StartGameModsEntry(0);
  std::string err = testing::internal::GetCapturedStderr();
  // The enabled packs are registered in list order (the first one's line gives the hash).
  EXPECT_EQ(err, "qm: game mod " + m.Game("A/") + "\nqm: game mod " + m.Game("D/x/") +
                     "\nqm: texture pack " + m.Packs("p1/") +
                     ": 0 textures (legacy hash)\nqm: texture pack " + m.Packs("p3/") +
                     ": 0 textures\n");
  EXPECT_EQ(ActiveGameModPaths(), (std::vector<std::string>{m.Game("A/"), m.Game("D/x/")}));
  // Mods appear with their full root path behind "mod:", packs with their bare name, and both in
  // list order.
  std::string summary = "mod:" + m.Game("A/") + "\nmod:" + m.Game("D/x/") + "\np1\np3\n";
  EXPECT_EQ(ModsSummaryText(), summary);
  // BuildModsSummary works from the current settings, while ModsSummaryText gives what the last
  // start stored. They agree until a setting changes.
  EXPECT_EQ(BuildModsSummary(), summary);

  // A change made while the game runs shows in the summary, not in the active set.
  SetGameModEnabled("A", false);
  EXPECT_EQ(BuildModsSummary(), "mod:" + m.Game("D/x/") + "\np1\np3\n");
  EXPECT_EQ(ModsSummaryText(), summary);
  EXPECT_EQ(ActiveGameModPaths().size(), 2u);

  // With a pack on the command line none of the list is registered, yet the
  // summary still names the list's enabled packs.
  testing::internal::CaptureStderr();
  // A second start takes up the switch made above: A is now missing from the lines and from the
  // stored summary.
  StartGameModsEntry(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "qm: game mod " + m.Game("D/x/") + "\n");
  EXPECT_EQ(ModsSummaryText(), "mod:" + m.Game("D/x/") + "\np1\np3\n");
  TexturePackTestReset();
}
