/*
 * Checks the lines printed to stderr about settings: the wrapped summary of a file, the one-line
 * list of differences between two INI texts, and the small-file reader. Each test feeds in a file
 * or text and compares the captured output, mostly by exact text or length. The limits on line,
 * list, name and value sizes are part of what is checked, so changing one in the logger means
 * changing the numbers here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "settings/settings.h"
#include "settings_test_util.h"

using settings_test::CaptureStderr;
using settings_test::TempDir;
using settings_test::WriteFile;

namespace {

// Splits at newlines and drops them. A last line without a newline is still returned, and empty
// text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

TEST(SettingsLog, SummaryWrapsAndNamesEachSectionOnce) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  // A file written from the defaults, then a [native] section.
  CaptureStderr([&] {
    LoadSettings(path.c_str());
    SaveSettings();
  });
  {
    // The two [native] keys come after all the [General] ones, so the summary has to change
    // section in the middle of its output.
    IniDocument doc = IniDocument::Load(path);
    doc.SetNumber("native", "resolution", 3);
    doc.SetBool("native", "vsync", true);
    ASSERT_TRUE(doc.Save());
  }
  std::vector<std::string> lines =
      Lines(CaptureStderr([&] { log_settings_summary(path.c_str()); }));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("settings: [General] widescreen=true, ultrawide=true, ", 0), 0u);
  std::string all;
  for (size_t i = 0; i < lines.size(); i++) {
    ASSERT_EQ(lines[i].rfind("settings: ", 0), 0u);
    // Drops the prefix "settings: ", which is 10 characters long; the limit of 200 applies to what
    // is left.
    std::string body = lines[i].substr(10);
    EXPECT_LE(body.size(), 200u) << body;
    if (i > 0) {
      EXPECT_EQ(body.find("[General]"), std::string::npos) << body;
    }
    if (i + 1 < lines.size()) {
      // A line may end early only if the next entry would not fit. With 30 characters allowed for
      // that entry, each line but the last must have at least 171.
      EXPECT_GT(body.size() + 30, 200u) << "wrapped too early: " << body;
    }
    // The ", " between entries is not printed where a line wraps, so it is put back here. That
    // lets the check below match across a wrap.
    all += (all.empty() ? "" : ", ") + body;
  }
  EXPECT_NE(all.find("custom_power_saving=false, [native] resolution=3, vsync=true"),
            std::string::npos)
      << all;
}

// A comment and an empty section count as no settings, and a null path gives the same message with
// (no file) in place of the name.
TEST(SettingsLog, SummaryOfAnEmptyFile) {
  TempDir dir;
  WriteFile(dir.File("empty.ini"), "; nothing\n[General]\n");
  EXPECT_EQ(CaptureStderr([&] { log_settings_summary(dir.File("empty.ini").c_str()); }),
            "settings: none in " + dir.File("empty.ini") + " (the defaults)\n");
  EXPECT_EQ(CaptureStderr([&] { log_settings_summary(nullptr); }),
            "settings: none in (no file) (the defaults)\n");
}

TEST(SettingsLog, ChangeLine) {
  struct Case {
    const char* old_text;
    const char* new_text;
    std::string printed;
  };
  // A null old text makes each key (new). Keys ahead of the first section are shown under [],
  // spaces around the = are trimmed, entries in one section name it once, and lines starting with
  // ; or # are not keys.
  const Case cases[] = {
      {"[General]\na=1\nb=2\n", "[General]\na=1\nb=2\n", ""},
      {"[General]\na=1\nb=2\n", "[General]\na=1\nb=3\n", "settings: changed: [General] b 2 -> 3\n"},
      {"[General]\na=1\n", "[General]\na=1\nc=x\n", "settings: changed: [General] c (new) -> x\n"},
      {nullptr, "top = 1\n[n]\nk= v\n", "settings: changed: [] top (new) -> 1; [n] k (new) -> v\n"},
      {"[General]\na=1\nb=2\n", "[General]\nb=2\n",
       "settings: changed: [General] a 1 -> (removed)\n"},
      {"[General]\n; c=1\n#d=2\n", nullptr, ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CaptureStderr([&] { log_settings_changes(c.old_text, c.new_text); }), c.printed)
        << (c.new_text ? c.new_text : "(none)");
}

TEST(SettingsLog, ChangeLineIsCapped) {
  std::string text = "[General]\n";
  // Each entry takes at least 27 characters, so 200 of them come to more than 5,400, far over the
  // limit.
  for (int i = 0; i < 200; i++) text += "key_number_" + std::to_string(i) + "=value\n";
  std::string out = CaptureStderr([&] { log_settings_changes(nullptr, text.c_str()); });
  ASSERT_EQ(out.rfind("settings: changed: [General] key_number_0 (new) -> value; ", 0), 0u);
  // The prefix, 1199 characters of list and the newline: the cut falls inside the list, and the
  // line still ends properly.
  EXPECT_EQ(out.size(), strlen("settings: changed: ") + 1199 + 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(SettingsLog, EntryLimitsCutLongNamesAndValues) {
  std::string text = "[General]\n" + std::string(300, 'k') + "=" + std::string(300, 'v') + "\n";
  std::string out = CaptureStderr([&] { log_settings_changes(nullptr, text.c_str()); });
  // The name's limit of 127 includes the 10 characters of "[General] ", which leaves 117 of the
  // 300 k's. The value has its own limit of 159.
  std::string name = "[General] " + std::string(127 - 10, 'k');
  EXPECT_EQ(out, "settings: changed: " + name + " (new) -> " + std::string(159, 'v') + "\n");
}

TEST(SettingsLog, ReadSmallFile) {
  TempDir dir;
  EXPECT_EQ(log_read_small_file(nullptr), nullptr);
  EXPECT_EQ(log_read_small_file(""), nullptr);
  EXPECT_EQ(log_read_small_file(dir.File("missing").c_str()), nullptr);
  WriteFile(dir.File("small"), "abc\n");
  // The text comes back in a buffer ended by a zero byte that the caller must release with free.
  char* t = log_read_small_file(dir.File("small").c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "abc\n");
  free(t);
  WriteFile(dir.File("big"), std::string(2 << 20, 'x'));
  t = log_read_small_file(dir.File("big").c_str());
  ASSERT_NE(t, nullptr);
  // The file has 2,097,152 bytes, and what comes back is cut to 1 MiB less one byte instead of
  // being refused.
  EXPECT_EQ(strlen(t), 1048575u);
  free(t);
}

}  // namespace
