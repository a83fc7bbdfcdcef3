// Whole sessions of the stand-in game process: the log file, its stamps and
// exit line, the home folder, rotation, the size rule and the start lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/runtime/log_child_run.h"

namespace {

using namespace logtest;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Builds a name in the log's own pattern from a local time; tm counts years from 1900 and months
// from 0. The fields are zero-padded and run from year to second, so sorting the names as text
// sorts them by time.
std::string dated(const tm& t, const char* suffix = "") {
  char name[128];
  snprintf(name, sizeof name, "quillmere_%04d-%02d-%02d_%02d-%02d-%02d%s.log", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, suffix);
  return name;
}

// Replaces an existing file and creates no folders, so the parent must be there already.
void touch(const std::string& path, const std::string& text = "old\n") {
  std::ofstream(path) << text;
}

TEST(LogSession, LinesAreStampedEchoedAndEndWithTheExitLine) {
  TempDir dir;
  int status = run_child(dir.path(), {"session", "test: hello", "test: a second line"});
  // The -1 that run_child returns for a killed child also fails here, because WIFEXITED is false
  // for it.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto names = log_names(dir / "user/logs");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(names[0], std::regex(R"(quillmere_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
      << names[0];
  auto lines = lines_of(newest_log(dir.path()));
  // Five start lines, the two test lines and the exit line are the least there can be; the fixed
  // indexes below rely on it.
  ASSERT_GE(lines.size(), 8u);
  std::regex stamp(R"(\[\d\d:\d\d:\d\d\.\d{3} \+\d+\.\d{3}\] .*)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  // rfind with position 0 can match only at the start, so a result of 0 means the line begins with
  // this text.
  EXPECT_EQ(unstamped(lines[0]).rfind("native: Quillmere ", 0), 0u);
  EXPECT_EQ(unstamped(lines[1]).rfind("start: started by ", 0), 0u);
  EXPECT_EQ(unstamped(lines[2]).rfind("start: the folder " + dir.path() + " (user/ there), on ", 0),
            0u);
  EXPECT_EQ(unstamped(lines[3]),
            "start: this session's log: user/logs/" + names[0] +
                " (the newest 10 are kept; one without an \"exit:\" line at its "
                "end ended in a crash, or its process was ended)");
  EXPECT_EQ(unstamped(lines[4]).rfind("pc: ", 0), 0u);
  EXPECT_EQ(unstamped(lines[5]), "test: hello");
  EXPECT_EQ(unstamped(lines[6]), "test: a second line");
  EXPECT_EQ(unstamped(lines.back()),
            "exit: the session ended (the window was closed) after 0:00:00");
  // The echo to the old stderr is unstamped.
  std::string echo = read_file(dir / "stderr.txt");
  // The line break in front of "test: hello" proves that no stamp precedes it in the echo.
  EXPECT_TRUE(contains(echo, "\ntest: hello\ntest: a second line\n")) << echo;
}

TEST(LogSession, LeavingMainEndsTheSessionThroughAtexit) {
  TempDir dir;
  // This mode returns from main without calling log_session_end, so the reason in the exit line
  // has to come from the log itself.
  int status = run_child(dir.path(), {"return"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto lines = lines_of(newest_log(dir.path()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(unstamped(lines.back()), "exit: the session ended (the program ended) after 0:00:00");
}

// The second caller must not let the process end before the first one's line
// is in the file.
TEST(LogSession, TwoThreadsEndingTheSessionAtOnceLeaveOneExitLine) {
  // The outcome depends on which thread gets there first, so one round could miss an error in the
  // ordering.
  for (int round = 0; round < 5; round++) {
    TempDir dir;
    int status = run_child(dir.path(), {"two-ends"});
    // Status 1 comes from the _exit(1) that both threads call. _exit runs no exit handlers, so
    // nothing could add a missing line afterwards.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::string log = newest_log(dir.path());
    auto lines = lines_of(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(
        unstamped(lines.back()),
        std::regex(R"(exit: the session ended \((main|a thread) ended it\) after 0:00:00)")))
        << log;
    size_t exits = 0;
    // Adds 1 for each line that starts with "exit:", so a second line from the losing thread is
    // counted wherever it stands.
    for (const std::string& l : lines) exits += unstamped(l).rfind("exit:", 0) == 0;
    EXPECT_EQ(exits, 1u) << log;
  }
}

TEST(LogSession, ASyncMarkerBehindAnUnfinishedLineIsStillSeen) {
  TempDir dir;
  int status = run_child(dir.path(), {"partial"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string log = newest_log(dir.path());
  // The child wrote this piece without a line end, yet it must become a stamped line of its own.
  EXPECT_TRUE(contains(log, "] test: an unfinished line\n")) << log;
  // The 1 is the child's report that log_sync returned true within its 500 ms.
  EXPECT_TRUE(contains(log, "] test: synced 1\n")) << log;
  // The marker travels through the same pipe as the text and must be taken out before the file is
  // written.
  EXPECT_FALSE(contains(log, "log-sync"));
}

TEST(LogSession, TheHomeFolderBecomesATilde) {
  // 511 characters are the most a home folder may have to be hidden.
  static const std::string longest = "/h" + std::string(509, 'u');
  // 2 + 510 characters make 512, one over the limit, so the line with this folder is expected
  // unchanged.
  static const std::string too_long = "/h" + std::string(510, 'u');
  static const std::string longest_line = "test: " + longest + "/x";
  static const std::string too_long_line = "test: " + too_long + "/x";
  // A null home unsets HOME for the child. The folder is replaced only as a whole path part: a
  // slash, a colon or the line's end may follow it, but in "/home/u12" or "/home/u1.d" it stays. A
  // slash at the end of HOME makes no difference.
  struct Case {
    const char* home;
    const char* line;
    const char* written;
  } cases[] = {
      {"/home/u1", "test: /home/u1/x and /home/u12/x", "test: ~/x and /home/u12/x"},
      {"/home/u1/", "test: at /home/u1", "test: at ~"},
      {"/home/u1", "test: /home/u1.d/x /home/u1-x /home/u1_x",
       "test: /home/u1.d/x /home/u1-x /home/u1_x"},
      {"/home/u1", "test: twice /home/u1:/home/u1/b", "test: twice ~:~/b"},
      {"/ab", "test: /ab/x", "test: /ab/x"},  // shorter than 4: left alone
      {nullptr, "test: /home/u1/x", "test: /home/u1/x"},
      {longest.c_str(), longest_line.c_str(), "test: ~/x"},
      {too_long.c_str(), too_long_line.c_str(), too_long_line.c_str()},
      // A home folder written with backslashes is also found with slashes.
      {"C:\\Users\\u1", "test: C:\\Users\\u1\\x C:/Users/u1/y", "test: ~\\x ~/y"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    run_child(dir.path(), {"session", c.line}, {{"HOME", c.home}});
    std::string log = newest_log(dir.path());
    // The bracket in front and the line break behind force a match of the whole line, so a partly
    // replaced path can't pass.
    EXPECT_TRUE(contains(log, std::string("] ") + c.written + "\n"))
        << "HOME=" << (c.home ? c.home : "(unset)") << "\n"
        << log;
  }
}

TEST(LogSession, RotationKeepsNineOlderLogs) {
  TempDir dir;
  mkdir((dir / "user").c_str(), 0755);
  mkdir((dir / "user/logs").c_str(), 0755);
  // Ten old logs and the new one make 11, one more than is kept, so exactly the one ending in 00
  // has to go.
  for (int i = 0; i < 10; i++)
    touch(dir / ("user/logs/quillmere_2020-01-01_00-00-0" + std::to_string(i) + ".log"));
  // The name lacks the log's prefix, so rotation must neither count nor delete it.
  touch(dir / "user/logs/other.log");
  run_child(dir.path(), {"session"});
  auto names = log_names(dir / "user/logs");
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names[0], "quillmere_2020-01-01_00-00-01.log");  // the oldest went
  // Index 8 is the ninth and last of the old logs, which shows that the nine newest stayed.
  EXPECT_EQ(names[8], "quillmere_2020-01-01_00-00-09.log");
  EXPECT_NE(names[9].rfind("quillmere_2020", 0), 0u);  // the new one
  struct stat st;
  EXPECT_EQ(stat((dir / "user/logs/other.log").c_str(), &st), 0);
}

TEST(LogSession, TwoSessionsInOneSecondGetASuffix) {
  // The session names its log the second it starts, which a loaded machine
  // puts seconds after the names below were made: names for nine seconds
  // (all the older logs rotation keeps), and another go when it began later.
  for (int attempt = 1;; attempt++) {
    TempDir dir;
    mkdir((dir / "user").c_str(), 0755);
    mkdir((dir / "user/logs").c_str(), 0755);
    const time_t now = time(nullptr);
    std::vector<std::string> made;
    // Covers the seconds from now to now + 8. A child that starts 3 seconds later finds its plain
    // name taken and has to add "_2".
    for (int i = 0; i < 9; i++) {
      time_t t = now + i;
      tm local;
      localtime_r(&t, &local);
      made.push_back(dated(local));
      touch(dir / ("user/logs/" + made.back()));
    }
    run_child(dir.path(), {"session", "test: suffixed"});
    auto names = log_names(dir / "user/logs");
    // Nine made files and the new one are exactly the number kept, so rotation removes none of
    // them and the search below finds one stranger.
    ASSERT_EQ(names.size(), 10u);
    std::string fresh;
    for (auto& n : names)
      if (std::find(made.begin(), made.end(), n) == made.end()) fresh = n;
    ASSERT_FALSE(fresh.empty());
    // A later plain name means the child started after the ninth second, so no clash took place.
    // The "_2" test is needed because "_" sorts after ".", which makes a suffixed copy of the last
    // name compare as later too.
    if (fresh > made.back() && !contains(fresh, "_2.log")) {
      // Gives up on the third miss, so a very slow machine makes the test fail and not loop
      // forever.
      ASSERT_LT(attempt, 3) << "every session began after the names made for it: " << fresh;
      continue;
    }
    EXPECT_TRUE(contains(fresh, "_2.log")) << fresh;
    EXPECT_TRUE(contains(read_file(dir / ("user/logs/" + fresh)), "test: suffixed"));
    break;
  }
}

TEST(LogSession, UndatedLogsOfOlderVersionsAreRenamed) {
  TempDir dir;
  // Only user/ is made here; the child has to create user/logs before it can move the old files
  // there.
  mkdir((dir / "user").c_str(), 0755);
  touch(dir / "user/quillmere.log", "plain\n");
  touch(dir / "user/quillmere-crashed.log", "crashed\n");
  tm t{};
  // Stands for 2021-03-04 05:06:07, since the year counts from 1900 and the month from 0.
  t.tm_year = 121;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  // Lets mktime work out whether daylight saving applies, so that the hour comes out as 5 in any
  // time zone.
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  timespec times[2] = {{when, 0}, {when, 0}};
  // Set after the file is written, because writing would renew the modification time from which
  // the new name is expected to be made.
  utimensat(AT_FDCWD, (dir / "user/quillmere.log").c_str(), times, 0);
  utimensat(AT_FDCWD, (dir / "user/quillmere-crashed.log").c_str(), times, 0);
  run_child(dir.path(), {"session"});
  EXPECT_EQ(read_file(dir / "user/logs/quillmere_2021-03-04_05-06-07.log"), "plain\n");
  // Both files have the same time; the "-crashed" ending keeps their new names apart.
  EXPECT_EQ(read_file(dir / "user/logs/quillmere_2021-03-04_05-06-07-crashed.log"), "crashed\n");
  struct stat st;
  EXPECT_NE(stat((dir / "user/quillmere.log").c_str(), &st), 0);
}

TEST(LogSession, PastTenMegabytesOnlyFailuresAndTheExitLineAreKept) {
  TempDir dir;
  int status = run_child(dir.path(), {"flood"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto names = log_names(dir / "user/logs");
  ASSERT_EQ(names.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat((dir / ("user/logs/" + names[0])).c_str(), &st), 0);
  // 0xA00000 is 10 MiB. The 64 KiB on top leave room for the error lines and the exit line that
  // still follow.
  EXPECT_LE(st.st_size, 0xA00000 + 64 * 1024);
  auto lines = lines_of(newest_log(dir.path()));
  size_t notice = 0, notice_at = 0, errors_after = 0, plain_after = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string l = unstamped(lines[i]);
    if (l.rfind("log: this session's log reached 10 MB", 0) == 0) {
      // The two branches below count only once this is above zero, so lines from before the limit
      // don't matter.
      notice++;
      notice_at = i;
    } else if (notice && contains(l, "ERROR")) {
      errors_after++;
    } else if (notice && l.rfind("test: ", 0) == 0) {
      plain_after++;
    }
  }
  EXPECT_EQ(notice, 1u);
  EXPECT_EQ(
      unstamped(lines[notice_at]),
      "log: this session's log reached 10 MB: from here on only errors, crash reports and its "
      "last line");
  // Every 1000th flood line is an error and a line has about 110 bytes, so a MiB holds nine or so.
  // The child counts its text without stamps, so the file reaches the limit well before the 11 MiB
  // are out.
  EXPECT_GT(errors_after, 5u);
  // The child's closing "test: the last ordinary line" would be counted here as well, so it must
  // have been dropped.
  EXPECT_EQ(plain_after, 0u);
  EXPECT_EQ(unstamped(lines.back()).rfind("exit: the session ended (the flood is over) after ", 0),
            0u);
}

TEST(LogSession, PastTwelveMegabytesTheExitLineIsStillWritten) {
  TempDir dir;
  // With "errors" every flood line has the keyword and passes the first limit, so 14 MiB of them
  // reach the second one.
  int status = run_child(dir.path(), {"flood", "14", "errors"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto names = log_names(dir / "user/logs");
  ASSERT_EQ(names.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat((dir / ("user/logs/" + names[0])).c_str(), &st), 0);
  // 0xC00000 is 12 MiB, and the 512 bytes are room for the exit line. Past this size even error
  // lines are dropped.
  EXPECT_LE(st.st_size, 0xC00000 + 512);
  auto lines = lines_of(newest_log(dir.path()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(unstamped(lines.back()).rfind("exit: the session ended (the flood is over) after ", 0),
            0u);
  // The child prints that line just before it ends the session, so if it were kept it would stand
  // here.
  EXPECT_FALSE(contains(lines[lines.size() - 2], "the last ordinary line"));
}

TEST(LogSession, WithoutALogFolderStderrStaysAsItWas) {
  TempDir dir;
  // With a plain file called user, the folder user/logs can't be created.
  touch(dir / "user");  // a file where the folder should be
  int status = run_child(dir.path(), {"session", "test: still here"});
  // The session must still run to its end and return 0 without a log file.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string err = read_file(dir / "stderr.txt");
  EXPECT_TRUE(
      contains(err,
               "start: no log file of its own (user/logs could not be written): these lines "
               "go only where stderr goes\n"))
      << err;
  EXPECT_TRUE(contains(err, "\ntest: still here\n"));
}

// env is applied on top of a cleared set of start variables, and line is the expected log line
// without its stamp.
struct StartCase {
  Env env;
  const char* line;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.line; }

class LogStartLines : public testing::TestWithParam<StartCase> {};

TEST_P(LogStartLines, SayHowTheGameWasStarted) {
  TempDir dir;
  // The child inherits the environment of the test run, which may itself have been started through
  // Steam, so these variables are removed first.
  Env env = {{"QM_STARTED_BY", nullptr},
             {"SteamGameId", nullptr},
             {"SteamOverlayGameId", nullptr},
             {"SteamClientLaunch", nullptr},
             {"SteamAppId", nullptr},
             {"SteamEnv", nullptr},
             {"GANTRY", nullptr},
             {"GANTRY_VERSION", nullptr},
             {"APPIMAGE", nullptr}};
  // run_child applies the list in order, so a value added here wins over the removal of the same
  // name above.
  for (auto& e : GetParam().env) env.push_back(e);
  run_child(dir.path(), {"session"}, env);
  std::string log = newest_log(dir.path());
  EXPECT_TRUE(contains(log, std::string("] ") + GetParam().line + "\n")) << log;
}

// An unknown QM_STARTED_BY counts as started by itself, SteamAppId or SteamEnv alone is enough for
// "through Steam", and GANTRY_VERSION has an effect only when GANTRY is set too.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogStartLines,
    testing::Values(
        StartCase{{},
                  "start: started by itself (quillmere --play, no launcher), not through Steam"},
        StartCase{{{"QM_STARTED_BY", "launcher"}},
                  "start: started by the launcher's Play, not through Steam"},
        StartCase{{{"QM_STARTED_BY", "direct"}, {"SteamAppId", "1"}},
                  "start: started by the direct start (quillmere-direct), through Steam"},
        StartCase{
            {{"QM_STARTED_BY", "skip"}, {"SteamEnv", "1"}, {"GANTRY", "1"}},
            "start: started by Quillmere, the launcher skipped (its Skip the launcher), through "
            "Steam, through Gantry"},
        StartCase{{{"QM_STARTED_BY", "other"}, {"GANTRY", "1"}, {"GANTRY_VERSION", "2.4"}},
                  "start: started by itself (quillmere --play, no launcher), not through Steam, "
                  "through Gantry 2.4"},
        StartCase{{{"GANTRY_VERSION", "2.4"}},
                  "start: started by itself (quillmere --play, no launcher), not through Steam"}));

TEST(LogStartLinesBuild, NamesTheAppImageOrALinuxBuild) {
  TempDir dir;
  // Only the last part of this path may appear in the line, not the folders before it.
  run_child(dir.path(), {"session"}, {{"APPIMAGE", "/opt/apps/Quillmere-1.2.AppImage"}});
  std::string log = newest_log(dir.path());
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(\] native: Quillmere [^,]+, Linux x64, build [^,]+ \([^)]+\), the AppImage Quillmere-1\.2\.AppImage\n)")))
      << log;
  TempDir dir2;
  // Unset explicitly, because the test run itself might have the variable.
  run_child(dir2.path(), {"session"}, {{"APPIMAGE", nullptr}});
  EXPECT_TRUE(contains(newest_log(dir2.path()), ", a Linux build\n"));
}

}  // namespace
