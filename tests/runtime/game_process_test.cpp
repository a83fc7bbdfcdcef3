// The game process run as a child: options, roles, exit codes and messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child.h"


using qmtest::has_line;
using ProcRun = qmtest::QuillmereRun;

namespace {
ProcRun run_quillmere(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::string>> env = {},
                      const std::string& dir = "") {
  return qmtest::run_quillmere(QM_BIN, args, env, dir);
}
}  // namespace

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
    EXPECT_NE(r.all.find(c.message + "\n"), std::string::npos) << r.all;
  }
}

TEST(GameProcess, EmptyGamePathFileIsNoDump) {
  std::string dir = qmtest::make_temp_dir("gp");
  ASSERT_EQ(system(("mkdir -p " + dir + "/user/qm").c_str()), 0);
  qmtest::write_file(dir + "/user/qm/game-path.txt", "\r\nsecond line\n");
  ProcRun r = run_quillmere({"--play"}, {}, dir);
  EXPECT_EQ(r.result.exit_code, 2);
  EXPECT_TRUE(has_line(r.all, "native: no dump (--dump <path>)")) << r.all;
}

TEST(GameProcess, RolesGoToTheLauncher) {
  ProcRun none = run_quillmere({});
  EXPECT_TRUE(has_line(none.calls, "RunLauncher 1")) << none.calls;
  ProcRun window = run_quillmere({"--launcher"});
  EXPECT_TRUE(has_line(window.calls, "RunLauncher 0")) << window.calls;
  ProcRun direct = run_quillmere({"--direct"});
  EXPECT_TRUE(has_line(direct.calls, "StartDirect")) << direct.calls;
  EXPECT_TRUE(has_line(direct.all, "launcher: the direct start (--direct)")) << direct.all;
  // With more words --launcher is not a role but an unknown option.
  ProcRun two = run_quillmere({"--launcher", "--play"});
  EXPECT_EQ(two.result.exit_code, 2);
  EXPECT_TRUE(has_line(two.all, "native: unknown option --launcher")) << two.all;
}
