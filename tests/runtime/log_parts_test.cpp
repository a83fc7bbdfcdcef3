// The session log's pieces that need no process of their own: the INI reader,
// the drive names, the keyword rule, the exit line and the signal-safe formatter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/log_internal.h"
#include "runtime/runtime.h"

namespace {

// Calls the log's helper functions directly and compares their results with exact text, and does
// the same for the activity slots that hold a text and its start time. parse turns the array from
// log_parse_ini into a vector of pairs and frees it, so the INI tests that use it own no memory.
// The other tests pass their own buffers. The activity slots belong to the whole process, so that
// test empties the one it uses before and after.
std::vector<std::pair<std::string, std::string>> parse(const char* text) {
  int count = -1;
  LogIniEntry* e = log_parse_ini(text, &count);
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < count; i++) out.emplace_back(e[i].name, e[i].value);
  free(e);
  return out;
}

TEST(LogParseIni, SectionsKeysCommentsAndLineEnds) {
  auto e = parse(
      "top = 1\r\n"
      "  ; a comment\n"
      "# another\n"
      "[General]\r"
      "\tlanguage \t=  \tEnglish  \n"
      "no equals sign here\n"
      "[native] trailing text\n"
      "scale=3\n"
      "empty=\n");
  // The comments, the section lines and the line without an equals sign give no entry. A lone \r
  // ends a line too, a key before any section gets "[]", and blanks are cut before a value but not
  // after it.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0], std::make_pair(std::string("[] top"), std::string("1")));
  EXPECT_EQ(e[1], std::make_pair(std::string("[General] language"), std::string("English  ")));
  EXPECT_EQ(e[2], std::make_pair(std::string("[native] scale"), std::string("3")));
  EXPECT_EQ(e[3], std::make_pair(std::string("[native] empty"), std::string("")));
}

TEST(LogParseIni, LongNamesAndValuesAreCutAndTheArrayGrows) {
  std::string text = "[" + std::string(100, 's') + "]\n";
  text += std::string(200, 'k') + "=" + std::string(300, 'v') + "\n";
  for (int i = 0; i < 200; i++) text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  auto e = parse(text.c_str());
  ASSERT_EQ(e.size(), 201u);
  // "[", 63 characters of section and "] " take 66 of the 127, which leaves 61 for the key.
  EXPECT_EQ(e[0].first.size(), 127u);
  EXPECT_EQ(e[0].first.substr(0, 65), "[" + std::string(63, 's') + "]");  // section up to 63
  EXPECT_EQ(e[0].second, std::string(159, 'v'));
  EXPECT_EQ(e[200], std::make_pair("[" + std::string(63, 's') + "] key199", std::string("199")));
}

TEST(LogParseIni, NoTextOrNoEntries) {
  int count = -1;
  // A null text is accepted. count starts at -1, so the 0 shows that it was written even without a
  // result.
  EXPECT_EQ(log_parse_ini(nullptr, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(log_parse_ini("; only\n[section]\n", &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST(LogDescribeDrive, KnownUnknownAndMissing) {
  char out[200];
  // Relies on /dev/shm being a tmpfs mount, as is usual on Linux.
  log_describe_drive("/dev/shm", out, sizeof out);
  EXPECT_STREQ(out, "a drive with tmpfs");
  log_describe_drive("/proc", out, sizeof out);  // proc is not in the table
  EXPECT_STREQ(out, "a drive with file system 0x9fa0");
  log_describe_drive("/no/such/folder", out, sizeof out);
  EXPECT_STREQ(out, "a drive the system did not name (No such file or directory)");
}

// A keyword must lie wholly within the limit: 506 characters plus "crash" make 511 and match,
// while with 507 the last letter falls outside.
TEST(LogKeywords, CaseBlindWithinTheFirst511Characters) {
  struct Case {
    std::string line;
    bool kept;
  } cases[] = {
      {"video: ERROR in the swapchain", true},
      {"gsp: Device Lost", true},
      {"exit: the session ended (x) after 0:00:01", true},
      {"watchdog: the main thread has been waiting", true},
      {"kernel: svc failed", true},
      {"native: a frame took 250 ms", false},
      {"nothing to see", false},
      {std::string(506, 'x') + "crash", true},
      {std::string(507, 'x') + "crash", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(log_line_has_keyword(c.line.data(), c.line.size()), c.kept) << c.line.substr(0, 60);
}

TEST(LogSessionEnd, ExitLineCountsHoursMinutesAndSeconds) {
  char line[256];
  // 307.9 seconds become 0:05:07: the fraction is cut, not rounded up to 8.
  log_format_session_end(line, sizeof line, "the window was closed", 5 * 60 + 7.9);
  EXPECT_STREQ(line, "exit: the session ended (the window was closed) after 0:05:07\n");
  // A null reason is written as "?", and the hours are not padded.
  log_format_session_end(line, sizeof line, nullptr, 3 * 3600 + 2 * 60 + 1);
  EXPECT_STREQ(line, "exit: the session ended (?) after 3:02:01\n");
}

TEST(SigFormat, MatchesPrintfForWhatTheCrashReportUses) {
  char a[256], b[256];
  struct {
    const char* fmt;
    long v;
  } cases[] = {
      {"%ld", -1234567890123L}, {"%ld", 0}, {"%03ld", 7}, {"%02d", 5}, {"%lx", 0xdeadbeefL}};
  for (auto& c : cases) {
    // A variadic argument must have the type its format names, so a format with d but no l needs
    // the value passed as an int.
    if (strchr(c.fmt, 'd') && !strchr(c.fmt, 'l')) {
      sig_format(a, sizeof a, c.fmt, int(c.v));
      snprintf(b, sizeof b, c.fmt, int(c.v));
    } else {
      sig_format(a, sizeof a, c.fmt, c.v);
      snprintf(b, sizeof b, c.fmt, c.v);
    }
    EXPECT_STREQ(a, b) << c.fmt;
  }
  int x = 0;
  sig_format(a, sizeof a, "%p %p %s %c %u%%", static_cast<void*>(&x), nullptr, "s", 'c', 42u);
  snprintf(b, sizeof b, "%p %p %s %c %u%%", static_cast<void*>(&x), nullptr, "s", 'c', 42u);
  EXPECT_STREQ(a, b);
  // Cut, always terminated.
  EXPECT_EQ(sig_format(a, 5, "%s", "abcdefgh"), 4u);
  // Five bytes hold four characters and the end mark. The return value is the 4 characters
  // written, where snprintf would give the full length of 8.
  EXPECT_STREQ(a, "abcd");
}

TEST(Activity, SetReturnsThePreviousTextAndItsTime) {
  static const char first[] = "first";
  static const char second[] = "second";
  native_set_activity(ACTIVITY_GX, nullptr);
  // Brackets the call: the start time reported later must lie between this moment and the time of
  // the check.
  double before = native_now_seconds();
  EXPECT_EQ(native_set_activity(ACTIVITY_GX, first), nullptr);
  double since = 0;
  // Compares pointers, not text: the slot hands back the very pointer it was given, so a text must
  // outlive its time in the slot.
  EXPECT_EQ(native_set_activity(ACTIVITY_GX, second, &since), first);
  EXPECT_GE(since, before);
  EXPECT_LE(since, native_now_seconds());
  // Puts an earlier text back together with its old start time, which set would replace with the
  // present.
  native_put_activity(ACTIVITY_GX, first, 12.5);
  const char* text;
  ASSERT_TRUE(native_get_activity(ACTIVITY_GX, &text, &since));
  EXPECT_EQ(text, first);
  EXPECT_EQ(since, 12.5);
  EXPECT_EQ(native_set_activity(7, first), nullptr);  // no such slot
  native_set_activity(ACTIVITY_GX, nullptr);
}

}  // namespace
