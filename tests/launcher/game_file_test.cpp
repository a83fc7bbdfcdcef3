// The game file: the check's sentences in their order, the stored path and
// its trimming.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/launcher_internal.h"
#include "runtime/runtime.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdump/mkdump.h"

namespace fs = std::filesystem;

namespace {

using QM::launcher_state;

// Checks how the launcher judges, stores and reloads the path of the game file, using generated
// dumps padded to the smallest accepted size. SetGameFile trims the typed text, saves it and runs
// the check; LoadGameFile reads the saved text back and checks it again. Both leave their result
// in launcher_state, which SetUp resets along with the region that an accepted dump sets.
constexpr uint64_t kMiB16 = 16u << 20;

class GameFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_state = QM::LauncherState();
    launcher_state.user_folder_path = fs::path(dir.path()) / "user";
    fs::create_directories(launcher_state.user_folder_path / "qm");
    native_game_region.store(0);
  }
  // A dump of the given release padded (sparsely) to size bytes.
  std::string Dump(const std::string& name, uint64_t program, bool decrypted,
                   uint64_t size = kMiB16) {
    mkdump::Recipe r;
    r.code = mkdump::pattern(0x1000, 1);
    r.program_id = program;
    r.no_crypto_flag = decrypted;
    r.exheader_hash_ok = decrypted;
    std::string path = dir.file(name);
    std::string why;
    EXPECT_TRUE(mkdump::write_dump(r, path, nullptr, &why)) << why;
    // Growing the file appends zeros and leaves the headers at its front alone, so only the size
    // check sees a difference.
    fs::resize_file(path, size);
    return path;
  }
  // All zeros: has the wanted size but nothing that marks a 3DS game.
  std::string Blank(const std::string& name, uint64_t size) {
    std::string path = dir.file(name);
    qmtest::write_file(path, "");
    fs::resize_file(path, size);
    return path;
  }
  qmtest::TempDir dir{"gamefile"};
};

TEST_F(GameFileTest, ChecksRunInOrderAndTheFirstFailureSpeaks) {
  const std::string kNotThere = "There is no file there.";
  const std::string kSmall = "This file is too small to be the game.";
  const std::string kNot3ds = "This is not a 3DS game file.";
  const std::string kOther =
      "This is another 3DS game, or another release of it: Quillmere takes Brambleton (USA, "
      "revision 1).";
  const std::string kEncrypted =
      "This game file is encrypted: decrypt it first (the readme says how).";
  const uint64_t usa = dump_program_of_region(0);
  // The order shows in files with two faults or with one at the limit. A valid game of 16777215
  // bytes is too small, zeros of 16777216 bytes pass the size check and fail on the format, and an
  // encrypted dump of another title is reported for its title.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", ""},
      {dir.path(), kNotThere},
      {dir.file("missing.3ds"), kNotThere},
      {Blank("short.3ds", kMiB16 - 1), kSmall},
      {Blank("zeros.3ds", kMiB16), kNot3ds},
      {Dump("small-game.3ds", usa, true, kMiB16 - 1), kSmall},
      {Dump("other.3ds", 0x0004000000055D00ull, true), kOther},
      // The release is checked before the encryption.
      {Dump("other-encrypted.3ds", 0x0004000000055D00ull, false), kOther},
      {Dump("encrypted.3ds", usa, false), kEncrypted},
      {Dump("usa.3ds", usa, true), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QM::CheckGameFile(c.path), c.message) << c.path;
  }
}

TEST_F(GameFileTest, EveryReleaseIsAcceptedAndSetsTheRegion) {
  // Region 0 comes last on purpose: SetUp stores 0, so checked first it would pass even if nothing
  // were written. After 2 it has to change back.
  for (int region : {1, 2, 0}) {
    std::string path =
        Dump("game" + std::to_string(region) + ".3ds", dump_program_of_region(region), true);
    EXPECT_EQ(QM::CheckGameFile(path), "");
    EXPECT_EQ(native_game_region.load(), region);
  }
}

TEST_F(GameFileTest, SetGameFileTrimsStoresAndChecks) {
  std::string game = Dump("g.3ds", dump_program_of_region(0), true);
  for (const std::string& typed : {"\"" + game + "\"\r\n", "  " + game + " \t\n", game}) {
    // Cleared in each round, so the true value below comes from this call.
    launcher_state.view_dirty = false;
    QM::SetGameFile(typed);
    // Whatever surrounded the typed path, the file holds the bare path and one line feed.
    EXPECT_EQ(qmtest::read_file(QM::GamePathFile().string()), game + "\n");
    EXPECT_EQ(launcher_state.game_path, game);
    EXPECT_EQ(launcher_state.game_message, "");
    EXPECT_TRUE(launcher_state.view_dirty);
    EXPECT_EQ(launcher_state.native_state, QM::kNativeNotBuilt);  // module state looked at again
  }
  QM::SetGameFile("");
  EXPECT_EQ(qmtest::read_file(QM::GamePathFile().string()), "\n");
  EXPECT_EQ(launcher_state.game_message, "");
}

TEST_F(GameFileTest, UnsavedPathBlocksThePlay) {
  // The game child reads game-path.txt itself: a path the launcher could not
  // store must not look usable.
  std::string game = Dump("g.3ds", dump_program_of_region(0), true);
  // A folder in the temporary file's place makes the save fail even for root, which file
  // permissions would not.
  fs::create_directories(QM::GamePathFile().string() + ".tmp");
  QM::SetGameFile(game);
  // The path stays in the state although it was not saved; the message is what marks it as
  // unusable.
  EXPECT_EQ(launcher_state.game_path, game);
  EXPECT_NE(launcher_state.game_message, "");
  EXPECT_NE(launcher_state.game_message.find("game-path.txt"), std::string::npos);
}

TEST_F(GameFileTest, LoadGameFileTakesTheWholeTrimmedText) {
  QM::LoadGameFile();
  EXPECT_EQ(launcher_state.game_path, "");
  EXPECT_EQ(launcher_state.game_message, "");

  std::string game = Dump("g.3ds", dump_program_of_region(0), true);
  qmtest::write_file(QM::GamePathFile().string(), game + "\r\n");
  launcher_state.view_dirty = false;
  QM::LoadGameFile();
  EXPECT_EQ(launcher_state.game_path, game);
  EXPECT_EQ(launcher_state.game_message, "");
  // Unlike SetGameFile, loading does not ask for the view to be redrawn.
  EXPECT_FALSE(launcher_state.view_dirty);

  // Only the ends are trimmed. The line feed in the middle stays, so two valid paths become one
  // name that no file has.
  qmtest::write_file(QM::GamePathFile().string(), game + "\n" + game + "\n");
  QM::LoadGameFile();
  EXPECT_EQ(launcher_state.game_path, game + "\n" + game);
  EXPECT_EQ(launcher_state.game_message, "There is no file there.");
}

TEST(ReadWholeFile, GivesEveryByteOrNothing) {
  qmtest::TempDir dir("readwhole");
  // The length 5 is given because of the zero byte; without it the string would end after "a". The
  // carriage return and line feed must also come back unchanged.
  std::string data("a\0b\r\n", 5);
  data += std::string(200000, 'x');
  qmtest::write_file(dir.file("f"), data);
  EXPECT_EQ(QM::ReadWholeFile(dir.file("f")), data);
  EXPECT_EQ(QM::ReadWholeFile(dir.file("missing")), "");
}

}  // namespace
