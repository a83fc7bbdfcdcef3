/*
 * Checks an INI document from single values up to whole files on disk. Tables of cases pin down
 * how strings are escaped and how lists are split, and the typed getters and setters are then
 * checked against the raw lines they read or leave. Layout cases load a file, edit it and compare
 * the saved bytes, which fixes where new keys and sections go. The save tests need a file that is
 * either wholly old or wholly new, whether a save fails halfway or a reader loads the file during
 * one.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <random>
#include <thread>

#include "settings/settings.h"
#include "settings_test_util.h"

using settings_test::ReadFile;
using settings_test::TempDir;
using settings_test::WriteFile;

namespace {

// One pair serves both directions: value must be written as written, and written must read back as
// value.
struct EscapeCase {
  std::string value;
  std::string written;
};

class IniEscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(IniEscapeTest, WritesAndReadsBack) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(IniEscape(c.value), c.written);
  std::vector<std::string> back = IniUnescapeList(c.written);
  // An unquoted comma would split the value, so a single part shows that the quoting was enough.
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], c.value);
}

// Commas, semicolons, equals signs and outer spaces call for quotes; control characters, quotes
// and backslashes are escaped without them. A hex escape takes in every hex digit after it, so
// "\x1" followed by a plain "abc" would read as the one number 0x1abc. The a is therefore written
// as \x61, which puts b right after a hex escape in turn, and so on to c. A g is no hex digit and
// can stay.
INSTANTIATE_TEST_SUITE_P(
    Table, IniEscapeTest,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"plain text", "plain text"},
                    EscapeCase{"a,b", "\"a,b\""}, EscapeCase{"a;b", "\"a;b\""},
                    EscapeCase{"k=v", "\"k=v\""}, EscapeCase{" lead", "\" lead\""},
                    EscapeCase{"trail ", "\"trail \""},
                    EscapeCase{"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
                    EscapeCase{"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
                    EscapeCase{std::string("\0", 1), "\\x0"}, EscapeCase{"\x1b[0m", "\\x1b[0m"},
                    EscapeCase{"\x7f", "\\x7f"}, EscapeCase{"caf\xc3\xa9", "caf\xc3\xa9"},
                    // a hex digit right after a hex escape is escaped too
                    EscapeCase{"\x01"
                               "abc",
                               "\\x1\\x61\\x62\\x63"},
                    EscapeCase{"\x01"
                               "g",
                               "\\x1g"},
                    EscapeCase{"\tx", "\\tx"}));

// Reading only: several spellings give the same parts, so these cases can't be turned round into
// writing tests.
struct UnescapeCase {
  std::string raw;
  std::vector<std::string> parts;
};

class IniUnescapeTest : public testing::TestWithParam<UnescapeCase> {};

TEST_P(IniUnescapeTest, Splits) { EXPECT_EQ(IniUnescapeList(GetParam().raw), GetParam().parts); }

// Blanks around a part are dropped unless they are quoted or escaped, as in "x \t ", where the
// escaped tab stays. Empty text is one empty part, and a comma at the end adds another. Hex
// escapes are code points stored as UTF-8, so \xe9 becomes the two bytes c3 a9; numbers above
// 0x10FFFF become U+FFFD, ef bf bd. An unknown escape and a lone backslash at the end vanish, and
// \x without digits is a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Table, IniUnescapeTest,
    testing::Values(UnescapeCase{"", {""}}, UnescapeCase{" \t ", {""}},
                    UnescapeCase{"a, b", {"a", "b"}}, UnescapeCase{"a ,  b  ", {"a", "b"}},
                    UnescapeCase{"\"a,b\"", {"a,b"}}, UnescapeCase{"\" x \"", {" x "}},
                    UnescapeCase{"a,", {"a", ""}}, UnescapeCase{"\"a\" , b", {"a", "b"}},
                    UnescapeCase{"\\x", {std::string("\0", 1)}}, UnescapeCase{"\\101", {"A"}},
                    UnescapeCase{"\\q", {""}}, UnescapeCase{"ab\\", {"ab"}},
                    UnescapeCase{"\\xe9", {"\xc3\xa9"}}, UnescapeCase{"\\x20ac", {"\xe2\x82\xac"}},
                    UnescapeCase{"\\x1F600", {"\xf0\x9f\x98\x80"}},
                    // beyond Unicode, and digits that overflow any integer
                    UnescapeCase{"\\x110000", {"\xef\xbf\xbd"}},
                    UnescapeCase{"\\xffffffffffffffffffff", {"\xef\xbf\xbd"}},
                    UnescapeCase{"x \\t ", {"x \t"}}, UnescapeCase{"\\? \\' \\\"", {"? ' \""}}));

TEST(IniDocument, RandomValuesReadBackUnchanged) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  static const char kSpecial[] = "\0\x01\x1f\x7f\"\\,;=@ \t\r\naf09AF\xc3\xa9x";
  // The length is given because the text starts with a zero byte, which would end a plain C string
  // at once; the - 1 drops only the terminator.
  const std::string special(kSpecial, sizeof kSpecial - 1);
  IniDocument doc;
  for (int round = 0; round < 5000; round++) {
    std::string v;
    int len = int(rng() % 12);
    for (int i = 0; i < len; i++)
      v += rng() % 2 ? special[rng() % special.size()] : char(rng() % 256);
    doc.SetString("General", "k", v);
    ASSERT_EQ(doc.GetString("General", "k", "<default>"), v) << "raw: " << doc.Lines()[1];
  }
}

TEST(IniDocument, TypedReads) {
  TempDir dir;
  WriteFile(dir.File("a.ini"),
            "[General]\nlist=a, b\nat=@@foo\nat1=@foo\nupper=TRUE\none=1\nzero=0\n"
            "num=12abc\nexp= 1e3\nbad=abc\nnan=nan\ninv=@Invalid()\nempty=\n"
            "inf=-inf\nhuge=1e400\nsmall=-1e400\ntiny=1e-400\n");
  IniDocument doc = IniDocument::Load(dir.File("a.ini"));
  // A value with an unquoted comma is a list, and asking for it as one string gives the default.
  EXPECT_EQ(doc.GetString("General", "list", "def"), "def");
  EXPECT_EQ(doc.GetStringList("General", "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc.GetString("General", "at", ""), "@foo");
  EXPECT_EQ(doc.GetString("General", "at1", ""), "@foo");
  // As a string this is plain text, but as a list it stands for the empty list.
  EXPECT_EQ(doc.GetString("General", "inv", ""), "@Invalid()");
  EXPECT_TRUE(doc.GetStringList("General", "inv").empty());
  EXPECT_TRUE(doc.GetStringList("General", "empty").empty());
  EXPECT_TRUE(doc.GetStringList("General", "missing").empty());
  // TRUE in capitals is not recognised, so the default comes back; asking with both defaults shows
  // that.
  EXPECT_TRUE(doc.GetBool("General", "upper", true));
  EXPECT_FALSE(doc.GetBool("General", "upper", false));
  EXPECT_TRUE(doc.GetBool("General", "one", false));
  EXPECT_FALSE(doc.GetBool("General", "zero", true));
  // The leading number counts and the text after it is ignored; only a value with no number at the
  // start, such as abc, gives the default.
  EXPECT_EQ(doc.GetNumber("General", "num", -1), 12);
  EXPECT_EQ(doc.GetNumber("General", "exp", -1), 1000);
  EXPECT_EQ(doc.GetNumber("General", "bad", -1), -1);
  EXPECT_TRUE(std::isnan(doc.GetNumber("General", "nan", -1)));
  // An infinity is one only when it says so: digits too many for a double are
  // the largest number of their sign.
  EXPECT_EQ(doc.GetNumber("General", "inf", -1), -INFINITY);
  EXPECT_EQ(doc.GetNumber("General", "huge", -1), DBL_MAX);
  EXPECT_EQ(doc.GetNumber("General", "small", -1), -DBL_MAX);
  EXPECT_EQ(doc.GetNumber("General", "tiny", -1), 0);
  EXPECT_EQ(doc.GetNumber("native", "num", -2), -2);
  // Filled beforehand to show that a failed search empties the string and doesn't leave the old
  // text in it.
  std::string raw = "x";
  EXPECT_FALSE(doc.FindValue("General", "missing", &raw));
  EXPECT_EQ(raw, "");
}

// An empty list needs its own mark, @Invalid(), because nothing after the equals sign is how a
// list of one empty string is written. That second form also reads back as an empty list, so this
// one case doesn't survive the round trip. A leading @ is doubled, which keeps ordinary text apart
// from such marks.
TEST(IniDocument, WritesListsAndAtSigns) {
  IniDocument doc;
  doc.SetStringList("m", "empty", {});
  doc.SetStringList("m", "one_empty", {""});
  doc.SetStringList("m", "gap", {"a", "", "b"});
  doc.SetStringList("m", "mixed", {"@x", "a,b", " sp"});
  doc.SetString("m", "at", "@foo");
  EXPECT_EQ(doc.Lines(),
            (std::vector<std::string>{"[m]", "empty=@Invalid()", "one_empty=", "gap=a, , b",
                                      "mixed=@@x, \"a,b\", \" sp\"", "at=@@foo"}));
  EXPECT_TRUE(doc.GetStringList("m", "empty").empty());
  EXPECT_TRUE(doc.GetStringList("m", "one_empty").empty());
  EXPECT_EQ(doc.GetStringList("m", "gap"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(doc.GetStringList("m", "mixed"), (std::vector<std::string>{"@x", "a,b", " sp"}));
  EXPECT_EQ(doc.GetString("m", "at", ""), "@foo");
}

TEST(IniDocument, NumberFormats) {
  // Whole numbers below 9e15 are written with all their digits, as 8999999999999999 shows; from
  // 9e15 on the exponent form is used. Fractions get nine significant digits, so the float 0.6
  // widened to double comes out as 0.600000024. Negative zero loses its sign.
  const std::pair<double, const char*> cases[] = {
      {60, "60"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {3, "3"},
      {3.25, "3.25"},
      {double(0.6f), "0.600000024"},
      {double(0.7f), "0.699999988"},
      {1e16, "1e+16"},
      {9e15, "9e+15"},
      {8999999999999999.0, "8999999999999999"},
      {-42, "-42"},
      {INFINITY, "inf"},
  };
  for (auto& [v, text] : cases) {
    IniDocument doc;
    doc.SetNumber("General", "n", v);
    std::string raw;
    ASSERT_TRUE(doc.FindValue("General", "n", &raw));
    EXPECT_EQ(raw, text) << v;
  }
}

struct Edit {
  std::string section, key, value;
};
// before and after are the complete contents of the file, so blank lines and line endings count
// too. The name becomes part of the test's name.
struct LayoutCase {
  const char* name;
  std::string before;
  std::vector<Edit> edits;
  std::string after;
};

class IniLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(IniLayoutTest, SavedFile) {
  const LayoutCase& c = GetParam();
  TempDir dir;
  std::string path = dir.File("settings.ini");
  WriteFile(path, c.before);
  IniDocument doc = IniDocument::Load(path);
  // Edits are applied in order to one document and saved once, so a later edit sees the lines that
  // an earlier one added.
  for (const Edit& e : c.edits) doc.SetString(e.section, e.key, e.value);
  ASSERT_TRUE(doc.Save());
  EXPECT_EQ(ReadFile(path), c.after);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// An existing key is replaced where it first occurs; a new one goes after the last line of its
// section that isn't blank. With two [General] headers, a changes in the first block while c joins
// the second. Lines above any header belong to General, so a file of one blank line gets a=1
// without a header. A missing General is put at the top, other new sections at the end after a
// blank line. A line holding only a carriage return isn't blank, so b=2 goes below it.
INSTANTIATE_TEST_SUITE_P(
    Table, IniLayoutTest,
    testing::Values(LayoutCase{"EmptyFile",
                               "",
                               {{"General", "a", "1"}, {"General", "b", "2"}},
                               "[General]\na=1\nb=2\n\n"},
                    LayoutCase{"KeysAboveHeader",
                               "x=1\n[native]\ny=2\n",
                               {{"General", "z", "3"}},
                               "x=1\nz=3\n[native]\ny=2\n"},
                    LayoutCase{"BeforeTrailingBlankLines",
                               "[General]\na=1\n\n\n[native]\nb=2\n",
                               {{"General", "c", "3"}},
                               "[General]\na=1\nc=3\n\n\n[native]\nb=2\n"},
                    LayoutCase{"NewSectionAtEnd",
                               "[General]\na=1\n",
                               {{"foo", "k", "v"}},
                               "[General]\na=1\n\n[foo]\nk=v\n"},
                    LayoutCase{"NewSectionAfterBlank",
                               "[General]\na=1\n\n",
                               {{"foo", "k", "v"}},
                               "[General]\na=1\n\n[foo]\nk=v\n"},
                    LayoutCase{"TwoGeneralHeaders",
                               "[General]\na=1\n[native]\nx=0\n[General]\na=9\nb=2\n",
                               {{"General", "a", "5"}, {"General", "c", "3"}},
                               "[General]\na=5\n[native]\nx=0\n[General]\na=9\nb=2\nc=3\n"},
                    LayoutCase{"BlanksAroundKey",
                               "[General]\n  key  =  value  \n",
                               {{"General", "key", "x"}},
                               "[General]\nkey=x\n"},
                    LayoutCase{"CrlfBecomesLf",
                               "[General]\r\na=1\r\nb=2\r\n",
                               {{"General", "a", "3"}},
                               "[General]\na=3\nb=2\n"},
                    LayoutCase{
                        "CommentsAndUnknownKeysKept",
                        "; comment\n[General]\nunknown=1\n# note\n\n[game_mods]\norder=a, b\n",
                        {{"General", "a", "1"}, {"game_mods", "other", "x"}},
                        "; comment\n[General]\nunknown=1\n# note\na=1\n\n[game_mods]\norder=a, b\n"
                        "other=x\n"},
                    LayoutCase{"GeneralAtTopBeforeOtherSection",
                               "[native]\nres=2\n",
                               {{"General", "a", "1"}},
                               "[General]\na=1\n\n[native]\nres=2\n"},
                    LayoutCase{"OnlyLineFeed", "\n", {{"General", "a", "1"}}, "a=1\n\n"},
                    LayoutCase{"LineEndingInItsOwnCarriageReturn",
                               "[General]\r\na=1\r\r\n\r\r\n",
                               {{"General", "b", "2"}},
                               "[General]\na=1\r\r\n\r\r\nb=2\n"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// Section names are taken exactly: blanks inside the brackets count, upper and lower case differ,
// and [] is a section with an empty name.
TEST(IniDocument, SectionRules) {
  TempDir dir;
  WriteFile(dir.File("a.ini"),
            "top=0\n[General]\na=1\n[native] ; note\nb=2\n[ sp ]\nc=3\n[]\nd=4\n[general]\ne=5\n"
            "[General]\na=2\n");
  IniDocument doc = IniDocument::Load(dir.File("a.ini"));
  std::string raw;
  EXPECT_TRUE(doc.FindValue("General", "top", &raw));
  EXPECT_EQ(raw, "0");
  EXPECT_TRUE(doc.FindValue("General", "a", &raw));
  EXPECT_EQ(raw, "1");                               // the first one in file order
  EXPECT_TRUE(doc.FindValue("General", "b", &raw));  // a header with text after it is no header
  // As the line "[native] ; note" opens no section, b stays in General and native doesn't exist
  // here.
  EXPECT_FALSE(doc.FindValue("native", "b", &raw));
  EXPECT_TRUE(doc.FindValue(" sp ", "c", &raw));
  EXPECT_TRUE(doc.FindValue("", "d", &raw));
  EXPECT_TRUE(doc.FindValue("general", "e", &raw));
  EXPECT_FALSE(doc.FindValue("General", "e", &raw));
}

TEST(IniDocument, LoadSplitsLines) {
  TempDir dir;
  // A line feed ends a line and doesn't start another, so "\n" is one empty line and "a" needs
  // none. One carriage return before the line's end, or at the end of the file, goes with it; a
  // second one belongs to the text.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\r\nb\r", {"a\r", "b"}},
  };
  for (auto& [text, lines] : cases) {
    WriteFile(dir.File("l.ini"), text);
    EXPECT_EQ(IniDocument::Load(dir.File("l.ini")).Lines(), lines);
  }
  // A file that isn't there loads as an empty document, so every read gives its default.
  IniDocument missing = IniDocument::Load(dir.File("missing.ini"));
  EXPECT_TRUE(missing.Lines().empty());
  EXPECT_EQ(missing.GetNumber("General", "x", 7), 7);
}

TEST(IniDocumentSave, LoadsBackTheSameLines) {
  TempDir dir;
  const std::string path = dir.File("s.ini");
  // Mixes the awkward endings: "a=1" and an empty line each with a carriage return of their own,
  // one in the middle of a line, two in a row, and a last line without a line feed.
  WriteFile(path, "a=1\r\r\n\r\r\nb\rc\r\n\r\r\r\n\nlast\r");
  const IniDocument first = IniDocument::Load(path);
  ASSERT_EQ(first.Lines(), (std::vector<std::string>{"a=1\r", "\r", "b\rc", "\r\r", "", "last"}));
  ASSERT_TRUE(first.Save());
  // Lines are compared and not bytes, since a save may change the endings. A line that ends in its
  // own carriage return has to be written with \r\n: loading strips one, and after a bare \n it
  // would take the line's own.
  EXPECT_EQ(IniDocument::Load(path).Lines(), first.Lines());
}

TEST(IniDocumentSave, MissingFolderFails) {
  TempDir dir;
  IniDocument doc(dir.File("no/such/settings.ini"));
  doc.SetBool("General", "a", true);
  EXPECT_FALSE(doc.Save());
  // A save doesn't create folders on the way to its file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("no")));
}

TEST(IniDocumentSave, FailedRenameRemovesTemporaryFile) {
  TempDir dir;
  std::string path = dir.File("busy");
  // A file can't be renamed onto a directory, so the new contents can be written but the last step
  // fails. What is inside the directory must survive.
  std::filesystem::create_directories(path + "/inside");
  IniDocument doc(path);
  doc.SetBool("General", "a", true);
  EXPECT_FALSE(doc.Save());
  EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// A write that runs out of room (here: a file-size limit) must report failure
// and leave the good file as it was.
TEST(IniDocumentSave, ShortWriteKeepsOldFile) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  std::string good = "[General]\nkeep=me\n";
  WriteFile(path, good);
  IniDocument doc = IniDocument::Load(path);
  // The lines come to more than 23,000 bytes, far above the 4,096 allowed below, so the write is
  // cut off partway.
  for (int i = 0; i < 2000; i++) doc.SetNumber("big", "key" + std::to_string(i), i);
  // The size limit holds for a whole process, so it is set in a child and the test's own process
  // keeps writing freely.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal kills the process at the limit. Ignored, it lets the write fail with
    // an error, which is what Save has to notice.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    // The code is 0 when Save reports failure, the wanted result. _exit ends the child at once,
    // without the exit handlers or the stdio buffers it inherited from the parent.
    _exit(doc.Save() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success";
  EXPECT_EQ(ReadFile(path), good);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(IniDocumentSave, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  std::string path = dir.File("settings.ini");
  // Both documents get the same keys and the same number of lines but different values, so a
  // mixture of the two files would match neither.
  IniDocument a(path), b(path);
  for (int i = 0; i < 3000; i++) {
    a.SetString("General", "k" + std::to_string(i), "aaaaaaaa");
    b.SetString("General", "k" + std::to_string(i), "bbbbbbbb");
  }
  // The file has to exist before the reader starts, because a missing one loads as no lines and
  // would look like a partial file.
  ASSERT_TRUE(a.Save());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // One thread makes all the saves in turn, so two saves never overlap; the test is about readers
  // against a single writer.
  std::thread writer([&] {
    for (int i = 0; i < 100; i++)
      if (!(i % 2 ? a : b).Save()) failures++;
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    IniDocument seen = IniDocument::Load(path);
    ASSERT_EQ(seen.Lines().size(), a.Lines().size());
    // Every load must equal one document in full; the right number of lines alone would not show a
    // mix of a and b.
    ASSERT_TRUE(seen.Lines() == a.Lines() || seen.Lines() == b.Lines());
    reads++;
  }
  writer.join();
  EXPECT_EQ(failures, 0);
  // Without at least one read, the loop would have proved nothing.
  EXPECT_GT(reads, 0);
}

}  // namespace
