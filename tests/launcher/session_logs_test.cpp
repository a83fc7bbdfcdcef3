// The REPORT page's list of session logs and what one log tells.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "launcher/launcher_internal.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace QM;
using qmtest::write_file;
namespace fs = std::filesystem;

// Turns written log text into the summary of one session and into the rows listed for a folder of
// logs. Stamped puts a time stamp before each line, SplitLogLines takes it off again, and
// FindLastScene reads what remains. The fixture tests write such texts as files into a temporary
// folder and pass that folder to ListSessionLogs with a fixed present time. The function here
// returns null for a folder it does not know, and the first test relies on that to have a place
// without a name.
const char* TestAreaName(const char* folder) {
  if (strcmp(folder, "forest") == 0) return "the Forest";
  if (strcmp(folder, "castle") == 0) return "the Castle";
  return nullptr;
}

// Only the seconds after the plus sign grow, so two lines begin "[05:00:00.000 +1.500] " and
// "[05:00:00.000 +3.000] ". Every line gets a newline, the last one too.
std::string Stamped(std::initializer_list<const char*> lines) {
  std::string text;
  double t = 0;
  for (const char* l : lines) {
    char stamp[40];
    snprintf(stamp, sizeof stamp, "[05:00:00.000 +%.3f] ", t += 1.5);
    text += stamp;
    text += l;
    text += "\n";
  }
  return text;
}

TEST(FindLastScene, ReadsVersionPlayTimeAndLastKnownPlace) {
  std::vector<std::string> lines = SplitLogLines(Stamped({
      "native: Quillmere 0.1.1, Linux x64, build 1234 (gcc), RelWithDebInfo",
      "native: Quillmere 9.9.9, later start line",
      "where: packs/maps/forest/map.bin, 2.0 MB",
      "where: packs/maps/castle/map.bin, 1.0 MB",
      "where: packs/maps/unknown/map.bin, 1.0 MB",  // leaves the castle
      "where: packs/maps/castle",                   // no folder end: ignored
      "exit: the session ended (closed) after 0:12:34  ",
      "exit: written again without a time",
      "exit:",
  }));
  // The first start line decides the version, so 9.9.9 is passed over. The blanks after 0:12:34
  // are cut, and the later exit line without a time does not wipe it.
  LogSummary s = FindLastScene(lines, TestAreaName);
  EXPECT_EQ(s.version, "0.1.1");
  EXPECT_EQ(s.played, "0:12:34");
  EXPECT_EQ(s.last_scene, "the Castle");
  EXPECT_TRUE(s.closed);

  // Here the version is the last thing on its line, so it has to be found without a comma after
  // it.
  LogSummary open =
      FindLastScene(SplitLogLines(Stamped({"native: Quillmere 0.2", "exit:"})), TestAreaName);
  EXPECT_EQ(open.version, "0.2");
  EXPECT_FALSE(open.closed);  // five bytes are too short to count
  EXPECT_TRUE(open.last_scene.empty());
}

class SessionLogs : public ::testing::Test {
 protected:
  // The present is fixed at 2026-12-14 05:47:13 UTC; tm_mon counts from 0, so 11 is December. TZ
  // has to be set before tzset, or the labels would follow the zone of the machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm t = {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_hour = 5;
    t.tm_min = 47;
    t.tm_sec = 13;
    now_ = timegm(&t);
  }
  void Log(const std::string& name, const std::string& text) { write_file(dir_.file(name), text); }

  qmtest::TempDir dir_{"session-logs"};
  time_t now_ = 0;
};

TEST_F(SessionLogs, RowsNewestFirstWithThisSessionOnTop) {
  const std::string closed = Stamped({"exit: the session ended (closed) after 0:12:34"});
  Log("quillmere_2026-12-14_05-00-00.log", Stamped({"native: Quillmere 0.1.1, Linux x64"}));
  Log("quillmere_2026-12-14_01-02-03.log", closed);
  Log("quillmere_2026-12-14_01-02-03_2.log", closed);
  Log("quillmere_2026-12-13_23-00-00.log", Stamped({"game: started"}));
  // An exit line without a time still counts as a proper end, and "-crashed" in the name changes
  // neither the label nor the verdict.
  Log("quillmere_2026-12-12_10-00-00-crashed.log", Stamped({"exit: the session ended (quit)"}));
  // The name holds no start time, so the label falls back to the whole file name.
  Log("quillmere_old.log", "");
  Log("quillmere_x.txt", closed);
  Log("other_2026-12-14_01-02-03.log", closed);
  // A folder gives no row even when its name fits. Below, a link to a regular file is listed and a
  // link to nothing is not.
  fs::create_directory(dir_.file("quillmere_x.log"));
  Log("target", closed);
  fs::create_symlink(dir_.file("target"), dir_.file("quillmere_2026-12-11_00-00-00.log"));
  fs::create_symlink(dir_.file("nowhere"), dir_.file("quillmere_2026-12-10_00-00-00.log"));

  std::vector<SessionLogEntry> rows =
      ListSessionLogs(dir_.path(), now_, "quillmere_2026-12-14_05-00-00.log");
  struct Row {
    const char *file, *label, *summary;
    bool unclean, current;
  } want[] = {
      {"quillmere_2026-12-14_05-00-00.log", "This session, started 05:00:00",
       "playing now, 0:47:13 so far", false, true},
      {"quillmere_old.log", "quillmere_old.log",
       "ended without its last line: a crash, a freeze, or the game was ended", true, false},
      {"quillmere_2026-12-14_01-02-03_2.log", "Today, 01:02:03", "played 0:12:34", false, false},
      {"quillmere_2026-12-14_01-02-03.log", "Today, 01:02:03", "played 0:12:34", false, false},
      {"quillmere_2026-12-13_23-00-00.log", "Yesterday, 23:00:00",
       "ended without its last line: a crash, a freeze, or the game was ended", true, false},
      {"quillmere_2026-12-12_10-00-00-crashed.log", "2026-12-12, 10:00:00", "closed normally",
       false, false},
      {"quillmere_2026-12-11_00-00-00.log", "2026-12-11, 00:00:00", "played 0:12:34", false, false},
  };
  // The loop indexes both arrays, so unequal lengths must stop the test here.
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].file);
    EXPECT_EQ(rows[i].file_name, want[i].file);
    EXPECT_EQ(rows[i].label, want[i].label);
    EXPECT_EQ(rows[i].summary, want[i].summary);
    EXPECT_EQ(rows[i].unclean_end, want[i].unclean);
    EXPECT_EQ(rows[i].this_session, want[i].current);
  }

  // In the launcher no log is this session's.
  std::vector<SessionLogEntry> launcher_rows = ListSessionLogs(dir_.path(), now_, "");
  ASSERT_EQ(launcher_rows.size(), rows.size());
  // Without a current session this log drops behind quillmere_old.log, and its missing exit line
  // now makes it unclean.
  EXPECT_EQ(launcher_rows[1].file_name, "quillmere_2026-12-14_05-00-00.log");
  EXPECT_EQ(launcher_rows[1].label, "Today, 05:00:00");
  EXPECT_TRUE(launcher_rows[1].unclean_end);
  for (const auto& row : launcher_rows) EXPECT_FALSE(row.this_session);
}

TEST_F(SessionLogs, MissingOrEmptyFolderGivesNoRows) {
  EXPECT_TRUE(ListSessionLogs(dir_.path(), now_, "").empty());
  EXPECT_TRUE(ListSessionLogs(dir_.file("missing"), now_, "").empty());
  // A start time later than now shows no time played.
  Log("quillmere_2026-12-14_06-00-00.log", "");
  // The log's start lies 12:47 after now_, so the summary leaves out the time instead of showing a
  // negative one.
  auto rows = ListSessionLogs(dir_.path(), now_, "quillmere_2026-12-14_06-00-00.log");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].summary, "playing now");
}

}  // namespace
