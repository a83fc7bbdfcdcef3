// Moving the user folder: a whole verified copy or nothing at the target,
// an older folder set aside and restorable, and the source never touched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "launcher/launcher_internal.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using QM::FormatSize;
using QM::MoveUserFolder;
using qmtest::read_file;
using qmtest::write_file;

// Every entry under a folder: files by content, links by target, folders as "/".
std::map<std::string, std::string> Tree(const fs::path& root) {
  // Paths are kept relative to the root, so trees of two different folders compare equal when
  // their contents match; the map's order makes the order of the walk irrelevant.
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // The link test has to come first, because is_directory() follows links: a link to a folder
    // would be recorded as "/", and a link to a file would be read instead of noted by its target.
    if (it->is_symlink())
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      tree[rel] = "/";
    else
      tree[rel] = read_file(it->path().string());
  }
  return tree;
}

class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source / "user/qm");
    fs::create_directories(source / "user/saves/deep/er");
    write_file(S("user/qm/settings.ini"), "[General]\n");
    // Three bytes over 5 MiB, so that this one file needs more than one progress call; the small
    // files need one at most.
    write_file(S("user/saves/deep/er/slot.sav"), std::string(5 * 1048576 + 3, 's'));
    // An empty file has to arrive too, though it adds nothing to the byte total and gets no
    // progress call.
    write_file(S("user/empty.txt"), "");
    // The first two names are caches that go along with the user folder. The other two stay
    // behind: "zum_.bin" has nothing between the underscore and the extension, and "notes.bin"
    // lacks the prefix.
    write_file(S("zum_vk_pipelines.bin"), "cache one");
    write_file(S("zum_gl.bin"), "cache two");
    write_file(S("zum_.bin"), "too short a name");
    write_file(S("notes.bin"), "not a cache");
  }
  std::string S(const std::string& rel) const { return (source / rel).string(); }

  // Must stay declared above source and target: members are initialised in order, and both paths
  // are built from dir.path().
  qmtest::TempDir dir{"move"};
  fs::path source = fs::path(dir.path()) / "internal";
  fs::path target = fs::path(dir.path()) / "sd card" / "quillmere";
};

TEST_F(MoveTest, CopiesEverythingChecksItAndLeavesTheSource) {
  // The game lies inside the user folder, so its stored path has to follow the move. The trailing
  // blanks and the CR check that the path is trimmed before it is rewritten.
  write_file(S("user/qm/game-path.txt"), S("user/games/brambleton.3ds") + "  \r\n");
  const auto before = Tree(source);
  const auto mtime = fs::last_write_time(S("user/saves/deep/er/slot.sav"));
  uint64_t last_copied = 0, last_total = 0, calls = 0;
  bool forward = true;
  // Filled beforehand to show that the move clears it when there was no older folder to set aside.
  fs::path aside = "stale";
  const std::string result = MoveUserFolder(
      source, target,
      [&](uint64_t copied, uint64_t total) {
        // Strictly greater, so a repeated count, a step back or a first call with zero bytes all
        // fail the test.
        forward = forward && copied > last_copied;
        last_copied = copied;
        last_total = total;
        ++calls;
      },
      &aside);
  ASSERT_EQ(result, "");
  EXPECT_TRUE(aside.empty());

  auto moved = Tree(target / "user");
  auto expected = Tree(source / "user");
  // The only file whose content may differ: the new location, trimmed, with a single newline at
  // the end.
  expected["qm/game-path.txt"] = (target / "user/games/brambleton.3ds").string() + "\n";
  EXPECT_EQ(moved, expected);
  EXPECT_EQ(read_file((target / "zum_vk_pipelines.bin").string()), "cache one");
  EXPECT_EQ(read_file((target / "zum_gl.bin").string()), "cache two");
  EXPECT_FALSE(fs::exists(target / "zum_.bin"));
  EXPECT_FALSE(fs::exists(target / "notes.bin"));
  // The working names used during the copy must be gone once the move has succeeded.
  EXPECT_FALSE(fs::exists(target / "user.moving"));
  EXPECT_FALSE(fs::exists(target / "zum_gl.bin.moving"));
  EXPECT_EQ(fs::last_write_time(target / "user/saves/deep/er/slot.sav"), mtime);
  EXPECT_EQ(Tree(source), before);

  // One progress over the user folder and the caches: two blocks of the save
  // and one call per smaller file.
  const uint64_t total =
      5 * 1048576 + 3 + 10 + 9 + 9 + read_file(S("user/qm/game-path.txt")).size();
  // The total counts bytes as they are in the source: 5242883 for the save, 10 for settings.ini, 9
  // for each cache, and the game path at its old, untrimmed length rather than the rewritten one.
  EXPECT_EQ(last_total, total);
  EXPECT_EQ(last_copied, total);
  EXPECT_TRUE(forward);
  // Two calls for the save, then one each for settings.ini, game-path.txt and the two caches: 2 +
  // 4 = 6.
  EXPECT_EQ(calls, 6u);

  // Deleting the source is a separate call after the move. It takes the user folder and the
  // caches, and leaves files the move did not copy.
  EXPECT_EQ(QM::RemoveOldUserFolder(source), "");
  EXPECT_FALSE(fs::exists(source / "user"));
  EXPECT_FALSE(fs::exists(source / "zum_gl.bin"));
  EXPECT_TRUE(fs::exists(source / "notes.bin"));
}

TEST_F(MoveTest, AnOlderFolderAtTheTargetIsSetAsideAndCanComeBack) {
  fs::create_directories(target / "user");
  write_file((target / "user/old.txt").string(), "older");
  // A leftover at the working name, and a plain file at that, must not stop the next move.
  write_file((target / "user.moving").string(), "left by a move that died");
  write_file(S("user/qm/game-path.txt"), "/games/brambleton.3ds\n");
  fs::path aside;
  ASSERT_EQ(MoveUserFolder(source, target, nullptr, &aside), "");
  EXPECT_EQ(aside.parent_path(), target);
  const std::string name = aside.filename().string();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(name.rfind("user-before-", 0), 0u);
  EXPECT_EQ(name.size(), 12u + 19u);  // YYYY-MM-DD_hh-mm-ss
  EXPECT_EQ(read_file((aside / "old.txt").string()), "older");
  EXPECT_FALSE(fs::exists(target / "user/old.txt"));
  // A game file outside the old user folder keeps its path.
  EXPECT_EQ(read_file((target / "user/qm/game-path.txt").string()), "/games/brambleton.3ds\n");

  // Restoring replaces the moved copy instead of merging into it: old.txt is back under user, and
  // the moved qm folder is gone.
  QM::RestoreUserFolder(target, aside);
  EXPECT_EQ(read_file((target / "user/old.txt").string()), "older");
  EXPECT_FALSE(fs::exists(target / "user/qm"));
  EXPECT_FALSE(fs::exists(aside));
}

TEST_F(MoveTest, RefusedBeforeAnythingIsWritten) {
  fs::create_directories(dir.path() + "/elsewhere");
  // A second name for the source folder, so comparing the two paths as text would not notice that
  // they are the same place.
  fs::create_symlink(source, dir.path() + "/alias");
  // A size the target cannot hold, without the bytes (a sparse file).
  const fs::path huge_base = fs::path(dir.path()) / "huge";
  fs::create_directories(huge_base / "user");
  write_file((huge_base / "user/big").string(), "");
  // 1 << 40 bytes is 1024 GiB, which the message shows as "1024.0 GB".
  fs::resize_file(huge_base / "user/big", 1ull << 40);
  struct Case {
    fs::path from, to;
    // Only the start is compared, as the text after "and " in the last case depends on the disk
    // the test runs on.
    std::string message;  // a prefix of it
  };
  const std::vector<Case> cases = {
      {fs::path(dir.path()) / "elsewhere", target,
       "There is no user folder at " + dir.path() + "/elsewhere/user."},
      {source, source, "The user folder is there already."},
      {source, fs::path(dir.path()) / "alias", "The user folder is there already."},
      {source, source / "user", "The user folder cannot be moved into itself"},
      {source, source / "user/saves/sd", "The user folder cannot be moved into itself"},
      {huge_base, target, "Not enough room: the user folder takes 1024.0 GB, and "},
  };
  const auto before = Tree(source);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to.string());
    fs::path aside = "stale";
    const std::string result = MoveUserFolder(c.from, c.to, nullptr, &aside);
    EXPECT_EQ(result.substr(0, c.message.size()), c.message);
    EXPECT_TRUE(aside.empty());
    EXPECT_FALSE(fs::exists(target / "user.moving"));
    EXPECT_FALSE(fs::exists(target / "user"));
    // For the case that moves into source/user, this is where the working folder would have
    // appeared.
    EXPECT_FALSE(fs::exists(source / "user/user.moving"));
  }
  EXPECT_EQ(Tree(source), before);
}

TEST_F(MoveTest, AFileThatCannotBeReadHalfWayLeavesNothingBehind) {
  // Reading this process's memory from offset 0 fails even for root.
  struct Case {
    std::string link;
    std::string message;
  };
  // The first link breaks the copy of the user folder, the second that of a cache. The message
  // names a file relative to the user folder, so "user/" is missing from the first.
  const std::vector<Case> cases = {
      {"user/saves/deep/unreadable", "saves/deep/unreadable could not be read."},
      {"zum_broken.bin", "zum_broken.bin could not be read."},
  };
  // With an older folder in place, a failed move must also leave that one under its own name and
  // unchanged.
  fs::create_directories(target / "user");
  write_file((target / "user/old.txt").string(), "older");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Tree records a link by its target without opening it, so the snapshots work although the
    // file cannot be read.
    fs::create_symlink("/proc/self/mem", source / c.link);
    const auto source_before = Tree(source), target_before = Tree(target);
    fs::path aside = "stale";
    EXPECT_EQ(MoveUserFolder(source, target, nullptr, &aside), c.message);
    EXPECT_TRUE(aside.empty());
    EXPECT_EQ(Tree(target), target_before);  // no user.moving, no .moving caches
    EXPECT_EQ(Tree(source), source_before);
    // Without this the first link would still be there in the second case and could fail the move
    // before the cache is reached.
    fs::remove(source / c.link);
  }
}

TEST_F(MoveTest, LinksKeepWhatTheyPointAt) {
  const fs::path outside = fs::path(dir.path()) / "outside";
  fs::create_directories(outside / "mods");
  write_file((outside / "mods/pack.txt").string(), "pack");
  write_file((outside / "file.txt").string(), "linked file");
  // Three kinds of link, three results: a link to a folder stays a link, a link to a file becomes
  // a real copy of the file, and a link to nothing is left out.
  fs::create_symlink(outside / "mods", source / "user/mods");
  fs::create_symlink(outside / "file.txt", source / "user/linked.txt");
  fs::create_symlink(outside / "gone", source / "user/dangling");
  ASSERT_EQ(MoveUserFolder(source, target, nullptr), "");
  EXPECT_TRUE(fs::is_symlink(target / "user/mods"));
  EXPECT_EQ(fs::read_symlink(target / "user/mods"), outside / "mods");
  EXPECT_FALSE(fs::is_symlink(target / "user/linked.txt"));
  EXPECT_EQ(read_file((target / "user/linked.txt").string()), "linked file");
  // symlink_status() looks at the link itself. A plain exists() follows it and would be false even
  // if the dangling link had been copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "user/dangling")));
  // Removing the old folder leaves what its links pointed at.
  EXPECT_EQ(QM::RemoveOldUserFolder(source), "");
  EXPECT_EQ(read_file((outside / "mods/pack.txt").string()), "pack");
  EXPECT_EQ(read_file((target / "user/mods/pack.txt").string()), "pack");
}

TEST(FormatSize, MegabytesLeanUpAndGigabytesHaveOneDecimal) {
  // Megabytes round up, so 102400 bytes, about a tenth of one, give "1 MB". The unit changes at
  // exactly 1 GiB: one byte less is still "1024 MB", and 3 << 29 is one and a half.
  const std::pair<uint64_t, const char*> cases[] = {
      {102400, "1 MB"},       {3 * 1048576 + 102400, "4 MB"}, {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"}, {3ull << 29, "1.5 GB"},         {1ull << 40, "1024.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatSize(bytes), text) << bytes;
}

}  // namespace
