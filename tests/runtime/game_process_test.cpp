// The game process run as a child: options, roles, exit codes and messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child.h"


using qmtest::has_line;
using ProcRun = qmtest::QuillmereRun;

namespace {
// Each run goes through this wrapper, which fixes the program to QM_BIN. A test names only what
// differs: the words, then extra environment pairs, then the folder.
ProcRun run_quillmere(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {},
                      const std::string& dir = "") {
  return qmtest::run_quillmere(QM_BIN, args, env, dir);
}
}  // namespace

// Each refused command line has to exit with 2 and name the reason. An option that takes a value
// but ends the line, such as --dump, gets the same message as an invented one; the name=value
// forms get "unknown option or value" instead. The last two rows hold only accepted options, so
// they get as far as the missing dump.
TEST(GameProcess, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--play", "--bogus"}, "native: unknown option --bogus"},
      {{"--play", "--dump"}, "native: unknown option --dump"},
      {{"--play", "--module"}, "native: unknown option --module"},
      {{"--play", "--settings"}, "native: unknown option --settings"},
      {{"--play", "--texture-pack"}, "native: unknown option --texture-pack"},
      {{"--play", "-x"}, "native: unknown option -x"},
      {{"--play", "--no-such-setting=1"}, "native: unknown option or value --no-such-setting=1"},
      {{"--play", "--aniso=3"}, "native: unknown option or value --aniso=3"},
      {{"--play", "--resolution=11"}, "native: unknown option or value --resolution=11"},
      {{"--play", "--window-aspect=nan"}, "native: unknown option or value --window-aspect=nan"},
      {{"--play"}, "native: no dump (--dump <path>)"},
      {{"--play", "--mute", "--scale=3"}, "native: no dump (--dump <path>)"},
  };
  for (auto& c : cases) {
    ProcRun r = run_quillmere(c.args);
    EXPECT_EQ(r.result.exit_code, 2) << c.message << "\n" << r.all;
    // The added newline pins the end of the message, so a longer line that merely starts the same
    // way does not match.
    EXPECT_NE(r.all.find(c.message + "\n"), std::string::npos) << r.all;
  }
}

TEST(GameProcess, EmptyGamePathFileIsNoDump) {
  std::string dir = qmtest::make_temp_dir("gp");
  ASSERT_EQ(system(("mkdir -p " + dir + "/user/qm").c_str()), 0);
  // The first line holds nothing but its CR LF ending. It has to count as empty, and "second line"
  // must not be taken as the path in its place.
  qmtest::write_file(dir + "/user/qm/game-path.txt", "\r\nsecond line\n");
  ProcRun r = run_quillmere({"--play"}, {}, dir);
  EXPECT_EQ(r.result.exit_code, 2);
  EXPECT_TRUE(has_line(r.all, "native: no dump (--dump <path>)")) << r.all;
}

// Without a window to open, each role reaches the launcher and stops there
// with 1; what it did is in user/launcher.log.
TEST(GameProcess, RolesGoToTheLauncher) {
  const std::string no_window = "launcher: no window (Vulkan or OpenGL 3.3 is needed)";
  const std::string skipping =
      "launcher: Skip the launcher is on: the game at once (quillmere --launcher opens the "
      "launcher)";
  const std::string cannot_start =
      "launcher: the game cannot start yet (the game file or the native code): the launcher";
  // The lines must be in the log in this order, and the absent ones must not be there. Rows two
  // and three share the skip setting: without words it tries the game first, while --launcher
  // overrides it. With --direct the game is tried even though the setting is off.
  struct Case {
    std::vector<std::string> args;
    bool skip_setting;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      {{}, false, {no_window}, {skipping, cannot_start}},
      {{}, true, {skipping, cannot_start, no_window}, {}},
      {{"--launcher"}, true, {no_window}, {skipping, cannot_start}},
      {{"--direct"}, false, {"launcher: the direct start (--direct)", cannot_start, no_window}, {}},
  };
  for (const Case& c : cases) {
    std::string dir = qmtest::make_temp_dir("gp");
    ASSERT_EQ(system(("mkdir -p " + dir + "/home/user/qm").c_str()), 0);
    if (c.skip_setting)
      qmtest::write_file(dir + "/home/user/qm/settings.ini", "[General]\nskip_launcher=true\n");
    // QM_NATIVE_HOME puts the user folder under dir/home, which is where the settings were written
    // and the log is read. SDL knows no driver of the given name, so no window can open.
    ProcRun r = run_quillmere(c.args, {{"QM_NATIVE_HOME", dir + "/home"},
                                       {"SDL_VIDEODRIVER", "no-such-driver"}},
                              dir);
    const std::string log = qmtest::read_file(dir + "/home/user/launcher.log");
    // This check is needed beside the order check below: a missing later line gives npos, which
    // still compares as greater.
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(log, line)) << line << "\n" << log;
    for (const std::string& line : c.absent) EXPECT_FALSE(has_line(log, line)) << log;
    // The lines come in the order the launcher passes them.
    for (size_t i = 1; i < c.lines.size(); ++i)
      EXPECT_LT(log.find(c.lines[i - 1]), log.find(c.lines[i])) << log;
    EXPECT_EQ(r.result.exit_code, 1) << r.all << log;
  }
  // With more words --launcher is not a role but an unknown option.
  ProcRun two = run_quillmere({"--launcher", "--play"});
  // Code 2 marks a refused command line, against the 1 of a launcher that found no window.
  EXPECT_EQ(two.result.exit_code, 2);
  EXPECT_TRUE(has_line(two.all, "native: unknown option --launcher")) << two.all;
}
