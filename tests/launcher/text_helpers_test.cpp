// The launcher's small text and folder helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/launcher_internal.h"
#include "runtime/runtime.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Checks the helpers that pick values out of text and those that look at folders, mostly by
// running a table of inputs against the wanted results. The text helpers need nothing but their
// arguments, while the folder tests build what they look at in a temporary directory. Two tests
// touch state shared by the whole process, the working directory and
// launcher_state.user_folder_path, and set it back or clear it at their end so that later tests
// are not affected.
TEST(JsonFieldText, FindsTheFirstOccurrenceByPlainSearch) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;
  } cases[] = {
      {R"({"kit": 2 })", "kit", "2"},
      {"{\"kit\":\n\t 12,\"python\": \"x\"}", "kit", "12"},
      {R"({"python": ""})", "python", ""},
      {R"({"python": "/opt/py thon/bin"})", "python", "/opt/py thon/bin"},
      {R"({"a": "b\"c"})", "a", "b\\"},  // escapes are not decoded
      {R"({"tools": ["kit", "zig"], "zig": 4, "kit": 6})", "kit",
       "4"},                                       // the first occurrence counts
      {R"({"kit": 1 2	,"x":0})", "kit", "1 2"},  // spaces and tabs do not end it
      {"{\"kit\": 3\r\n}", "kit", "3"},
      {R"({"kit": "open)", "kit", ""},  // no closing quote
      {R"({"kit" 7})", "kit", ""},      // no colon
      {R"({"kit":   )", "kit", ""},     // nothing after the colon
      {R"({"kit": 9)", "kit", "9"},     // value to the end of the text
      {R"({"kits": 1})", "kit", ""},
      {"", "kit", ""},
  };
  // The key is matched with its quotes, so "kits" does not answer for "kit". In the "tools" row
  // the match is the array element, and the next colon after it belongs to "zig", which gives 4. A
  // missing key and an empty value both come back as "", so a caller cannot tell them apart.
  for (const Case& c : cases) EXPECT_EQ(QM::JsonFieldText(c.text, c.key), c.want) << c.text;
}

// Each byte must give two lower-case digits: the sixth byte is 1 and has to appear as "01", or the
// text would be shorter than 64 characters.
TEST(HexString, DigestOfAbc) {
  uint8_t digest[32];
  sha256_buffer("abc", 3, digest);
  EXPECT_EQ(QM::HexString(digest),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Reading stops at the first place where a number is missing, so "1..2" gives only 1. A number too
// large for int32_t becomes 2147483647 and the parts after it are still read.
TEST(ParseVersion, DottedNumbersAfterAnOptionalV) {
  struct Case {
    std::string text;
    std::vector<int32_t> want;
    std::string left;
  } cases[] = {
      {"v1.2.3", {1, 2, 3}, "1.2.3"},
      {"V10.0", {10, 0}, "10.0"},
      {"1.2-beta", {1, 2}, "1.2-beta"},
      {"1..2", {1}, "1..2"},
      {"1.2.", {1, 2}, "1.2."},
      {"release", {}, "release"},
      {"v", {}, ""},
      {"", {}, ""},
      {"vv1", {}, "v1"},
      {"0.1.1", {0, 1, 1}, "0.1.1"},
      {"2147483647.1", {2147483647, 1}, "2147483647.1"},
      {"99999999999999999999.3", {2147483647, 3}, "99999999999999999999.3"},
  };
  for (Case& c : cases) {
    // ParseVersion strips one leading v or V from the string it is given, so it works on a copy
    // and c.text stays whole for the messages.
    std::string text = c.text;
    EXPECT_EQ(QM::ParseVersion(text), c.want) << c.text;
    EXPECT_EQ(text, c.left) << c.text;
  }
}

// A stamp goes only if the line starts with "[" and a "] " follows early enough; later brackets
// such as "[kept]" stay. A carriage return before the newline is dropped as well.
TEST(SplitLogLines, StampsGoAndLinesStay) {
  std::string log =
      "[10:00:01.250 +0.004] native: Quillmere 0.1.1, Linux x64\r\n"
      "\n"
      "[x]no space after the bracket\n"
      "[a very long bracket that goes on and on] stays\n"
      "[12:00:00.000 +1.000] where: packs/maps/a.pak, 1.0 MB [kept] here\n"
      "plain line\n"
      "[\n"
      "[10:00:02.000 +1.000] exit: the session ended (closed) after 0:00:01";
  std::vector<std::string> want = {
      "native: Quillmere 0.1.1, Linux x64",
      "",
      "[x]no space after the bracket",
      "[a very long bracket that goes on and on] stays",
      "where: packs/maps/a.pak, 1.0 MB [kept] here",
      "plain line",
      "[",
      "exit: the session ended (closed) after 0:00:01",
  };
  EXPECT_EQ(QM::SplitLogLines(log), want);
  // A newline ends a line and does not open another, so "one\n" is one line and "\n\n" is two
  // empty ones.
  EXPECT_EQ(QM::SplitLogLines("one\n"), std::vector<std::string>{"one"});
  EXPECT_EQ(QM::SplitLogLines("\n\n"), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(QM::SplitLogLines("").empty());
  // The "] " at index 31 is a stamp's end; at 32 it is not.
  std::string at31 = "[" + std::string(30, '9') + "] m";
  std::string at32 = "[" + std::string(31, '9') + "] m";
  EXPECT_EQ(QM::SplitLogLines(at31), std::vector<std::string>{"m"});
  EXPECT_EQ(QM::SplitLogLines(at32), std::vector<std::string>{at32});
}

// Carriage returns and newlines are cut at the end but not at the front, where only spaces and
// tabs go. The quotes come off after that and only as a pair, so blanks inside them survive and a
// lone quote stays.
TEST(TrimSpace, BlanksThenOnePairOfQuotes) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"  \"abc\" \r\n", "abc"},
      {"\r\nabc", "\r\nabc"},
      {"\"", "\""},
      {"\"\"", ""},
      {"\"\"x\"\"", "\"x\""},
      {" \t \r\n ", ""},
      {"\t/games/my game.3ds\n", "/games/my game.3ds"},
      {"\" spaced \"", " spaced "},
  };
  for (const Case& c : cases) EXPECT_EQ(QM::TrimSpace(c.text), c.want) << c.text;
}

TEST(ScanSaveFolder, FindsGameDataFilesOnly) {
  qmtest::TempDir dir("saves");
  fs::path a = fs::path(dir.path()) / "a";
  fs::create_directories(a);
  qmtest::write_file((a / "GameData.BIN").string(), "save");
  fs::create_directories(a / "sub");
  qmtest::write_file((a / "sub" / "gamedata.bin").string(), "deeper: not looked at");
  QM::SaveFolderInfo info = QM::ScanSaveFolder(a);
  EXPECT_EQ(info.folder, a);
  EXPECT_EQ(info.has_save, 1);
  // newest_write is the raw tick count of the file clock, so it can only be compared with other
  // times of that clock.
  EXPECT_EQ(info.newest_write,
            int64_t(fs::last_write_time(a / "GameData.BIN").time_since_epoch().count()));

  // A folder of that name is no save; a link to a save file is one.
  fs::path b = fs::path(dir.path()) / "b";
  fs::create_directories(b / "gamedata.bin");
  EXPECT_EQ(QM::ScanSaveFolder(b).has_save, 0);
  // INT64_MIN lies below any real write time, so a folder without a save never looks newer than
  // one with a save.
  EXPECT_EQ(QM::ScanSaveFolder(b).newest_write, INT64_MIN);
  // The different case lets the link stand beside the folder made above, which needs a file system
  // that tells case apart.
  fs::create_symlink(a / "GameData.BIN", b / "GAMEDATA.bin");
  EXPECT_EQ(QM::ScanSaveFolder(b).has_save, 1);

  // The newest of two save files counts.
  fs::path c = fs::path(dir.path()) / "c";
  fs::create_directories(c / "x");
  qmtest::write_file((c / "gamedata.bin").string(), "1");
  qmtest::write_file((c / "GAMEDATA.BIN").string(), "2");
  auto now = fs::file_time_type::clock::now();
  // The times are set by hand, two hours and one hour back, because files written right after each
  // other could carry the same time.
  fs::last_write_time(c / "gamedata.bin", now - std::chrono::hours(2));
  fs::last_write_time(c / "GAMEDATA.BIN", now - std::chrono::hours(1));
  EXPECT_EQ(QM::ScanSaveFolder(c).newest_write,
            int64_t((now - std::chrono::hours(1)).time_since_epoch().count()));

  QM::SaveFolderInfo none = QM::ScanSaveFolder(fs::path(dir.path()) / "missing");
  EXPECT_EQ(none.has_save, 0);
  EXPECT_EQ(none.newest_write, INT64_MIN);
}

TEST(CanonicalFolderText, SpellingsOfOneFolderAgree) {
  qmtest::TempDir dir("canon");
  // The temporary path may itself contain links, so it is resolved first; otherwise the wanted
  // texts could differ from the resolved results.
  std::string real = fs::canonical(dir.path()).string();
  fs::create_directories(real + "/a/b");
  EXPECT_EQ(QM::CanonicalFolderText(real + "/a/b/"), real + "/a/b");
  EXPECT_EQ(QM::CanonicalFolderText(real + "/a/b"), real + "/a/b");
  EXPECT_EQ(QM::CanonicalFolderText(real + "/a/./b//"), real + "/a/b");
  EXPECT_EQ(QM::CanonicalFolderText(real + "/a/b/../b"), real + "/a/b");
  // A folder that does not exist still gets its trailing slash removed, while the root below keeps
  // its only one.
  EXPECT_EQ(QM::CanonicalFolderText(real + "/not/there/"), real + "/not/there");
  EXPECT_EQ(QM::CanonicalFolderText("/"), "/");
  fs::path old = fs::current_path();
  // A relative path is resolved against the working directory, which belongs to the whole process
  // and is therefore put back afterwards.
  fs::current_path(real);
  EXPECT_EQ(QM::CanonicalFolderText("a/b"), real + "/a/b");
  fs::current_path(old);
}

// Both folders are derived from user_folder_path, and neither has to exist for its path to be
// built.
TEST(UserFolders, KitAndReportFolders) {
  QM::launcher_state.user_folder_path = "/base/user";
  EXPECT_EQ(QM::KitFolder(), fs::path("/base/user/qm/recomp-kit"));
  EXPECT_EQ(QM::ReportFolder(), fs::path("/base/user/qm/report"));
  QM::launcher_state.user_folder_path.clear();
}

}  // namespace
