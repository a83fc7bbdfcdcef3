// Where the launcher puts the user folder, its log, and the small file services.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Run in a child of its own: it changes the working folder, stderr and the
// environment. Prints what it chose for the parent to check.
TEST(UserFolderChild, DISABLED_SetUp) {
  QM::SetUpUserFolder();
  auto env = [](const char* name) {
    // getenv() gives null for a missing variable; the marker keeps that apart from one that is set
    // but empty.
    const char* v = getenv(name);
    return std::string(v ? v : "(unset)");
  };
  // Each value goes on its own line as name=value, which is the form SetUpInChild searches for.
  printf("base=%s\nuser=%s\nsettings=%s\ncwd=%s\n", QM::launcher_state.base_folder.c_str(),
         QM::launcher_state.user_folder_path.c_str(), QM::launcher_state.settings_path.c_str(),
         fs::current_path().c_str());
  printf("python=%s,%s,%s,%s,%s\n", env("PYTHONUNBUFFERED").c_str(), env("PYTHONUTF8").c_str(),
         env("PYTHONDONTWRITEBYTECODE").c_str(), env("PYTHONHOME").c_str(),
         env("PYTHONPATH").c_str());
  // Goes to stderr after the set-up, so the parent can check that it ended up in the launcher log.
  fprintf(stderr, "after the set-up\n");
}

// The values read back from the child's printout; output keeps the whole text for failure
// messages.
struct Chosen {
  std::string output;
  std::string base, user, settings, cwd, python;
};

Chosen SetUpInChild(const std::vector<std::pair<std::string, std::string>>& env,
                    const std::vector<std::string>& unset, const std::string& cwd) {
  qmtest::ChildCommand c;
  // The test program starts itself again and runs just the disabled test above, so the changes to
  // working folder, stderr and environment end with the child.
  c.args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
            "--gtest_filter=UserFolderChild.DISABLED_SetUp"};
  c.env = env;
  c.unset_env = unset;
  // These variables decide the folder, so values from the developer's own session must not reach
  // the child.
  c.unset_env.insert(c.unset_env.end(), {"QM_NATIVE_HOME", "APPIMAGE", "XDG_DATA_HOME"});
  // A variable the test sets itself must not be unset as well, so it is taken off the list after
  // the defaults were added.
  for (const auto& kv : env) std::erase(c.unset_env, kv.first);
  c.cwd = cwd;
  qmtest::ChildResult r = qmtest::run_child(c);
  Chosen out;
  out.output = r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // The exit code is not enough: a filter that matches no test can end with 0 too.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
  auto field = [&](const std::string& name) {
    // The leading newline ties the name to the start of a line. The value begins after the
    // newline, the name and the "=": for "base" that is 4 + 2 characters on. A missing field gives
    // an empty string.
    size_t at = r.output.find("\n" + name + "=");
    if (at == std::string::npos) return std::string();
    at += name.size() + 2;
    return r.output.substr(at, r.output.find('\n', at) - at);
  };
  out.base = field("base");
  out.user = field("user");
  out.settings = field("settings");
  out.cwd = field("cwd");
  out.python = field("python");
  return out;
}

class UserFolderTest : public ::testing::Test {
 protected:
  // The child reports its working folder with links resolved, so the expected paths have to be
  // resolved too before they are compared as text.
  std::string Real() { return fs::canonical(dir.path()).string(); }
  qmtest::TempDir dir{"user-folder"};
};

TEST_F(UserFolderTest, NativeHomeIsCreatedAndHoldsTheLog) {
  std::string home = Real() + "/new/home";
  Chosen c = SetUpInChild({{"QM_NATIVE_HOME", home}, {"PYTHONHOME", "/x"}, {"PYTHONPATH", "/y"}},
                          {}, Real());
  EXPECT_EQ(c.base, home);
  EXPECT_EQ(c.user, home + "/user");
  EXPECT_EQ(c.settings, home + "/user/qm/settings.ini");
  EXPECT_EQ(c.cwd, home);
  EXPECT_TRUE(fs::is_directory(home + "/user/qm"));
  // The three switches are set to 1, while the PYTHONHOME and PYTHONPATH handed to the child are
  // removed from its environment.
  EXPECT_EQ(c.python, "1,1,1,(unset),(unset)");
  // The log holds exactly the launcher's first line and what was written to stderr afterwards;
  // stdout still reached the parent, or the fields above would be empty.
  EXPECT_EQ(qmtest::read_file(home + "/user/launcher.log"),
            "launcher: Quillmere 0.1.1, user folder " + home + "/user\nafter the set-up\n");

  // The next start rewrites the log.
  qmtest::write_file(home + "/user/launcher.log", "an old start\n");
  SetUpInChild({{"QM_NATIVE_HOME", home}}, {}, Real());
  std::string log = qmtest::read_file(home + "/user/launcher.log");
  EXPECT_EQ(log.find("an old start"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("launcher: Quillmere "), 0u) << log;
}

// A bug report takes the version from the game's session log, the updater
// compares releases with the launcher's: the two processes name one version.
TEST_F(UserFolderTest, GameAndLauncherStartWithTheSameVersion) {
  const std::string home = Real() + "/home";
  SetUpInChild({{"QM_NATIVE_HOME", home}}, {}, Real());
  const std::string launcher = qmtest::read_file(home + "/user/launcher.log");
  const std::string start = "launcher: Quillmere ";
  ASSERT_EQ(launcher.rfind(start, 0), 0u) << launcher;
  // The version is what stands between the fixed start and the first comma: "launcher: Quillmere
  // 0.1.1, user folder ..." gives "0.1.1".
  const std::string version = launcher.substr(start.size(), launcher.find(',') - start.size());

  // Without a game the game process ends at once, its log started.
  qmtest::QuillmereRun game =
      qmtest::run_quillmere(QM_BIN, {"--play", "--settings", "user/qm/settings.ini"}, {}, home);
  const std::vector<std::string> logs = qmtest::read_session_logs(home);
  // Has to stop the test when it fails, since the next line uses logs[0].
  ASSERT_EQ(logs.size(), 1u) << game.all;
  const std::vector<std::string> lines = QM::SplitLogLines(logs[0]);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("native: Quillmere " + version + ", ", 0), 0u) << lines[0];
  // The log parser must find the same version in the game's log as the launcher wrote in its own.
  EXPECT_EQ(QM::FindLastScene(lines).version, version);
}

TEST_F(UserFolderTest, RelativeNativeHomeStaysWhereItWasMeant) {
  // The set-up changes the working folder to the base, so a relative path has to be made absolute
  // before that.
  Chosen c = SetUpInChild({{"QM_NATIVE_HOME", "rel/q"}}, {}, Real());
  EXPECT_EQ(c.base, Real() + "/rel/q");
  EXPECT_EQ(c.settings, Real() + "/rel/q/user/qm/settings.ini");
  EXPECT_TRUE(fs::is_directory(Real() + "/rel/q/user/qm"));
  // This folder would appear if the relative path were applied a second time from inside the new
  // working folder.
  EXPECT_FALSE(fs::exists(Real() + "/rel/q/rel"));
}

TEST_F(UserFolderTest, BesideAWritableAppImage) {
  fs::create_directories(Real() + "/apps");
  // The AppImage file itself does not exist here; only the folder it is said to be in counts.
  Chosen c = SetUpInChild({{"APPIMAGE", Real() + "/apps/Quillmere.AppImage"}}, {}, Real());
  EXPECT_EQ(c.base, Real() + "/apps");
  EXPECT_TRUE(fs::is_directory(Real() + "/apps/user/qm"));
  // The file used to try out writing must not stay in the user's folder.
  EXPECT_FALSE(fs::exists(Real() + "/apps/user/.quillmere-write-test"));
}

TEST_F(UserFolderTest, UnwritableProgramFolderFallsBackToTheDataFolder) {
  const std::string ro = "/proc/self/Quillmere.AppImage";  // no folder can be made there
  Chosen home = SetUpInChild({{"APPIMAGE", ro}, {"HOME", Real() + "/home"}}, {}, Real());
  EXPECT_EQ(home.base, Real() + "/home/.local/share/quillmere");
  EXPECT_TRUE(fs::is_directory(Real() + "/home/.local/share/quillmere/user/qm"));

  // With XDG_DATA_HOME the folder lies directly below it, without the .local/share that is added
  // to HOME.
  Chosen xdg = SetUpInChild({{"APPIMAGE", ro}, {"XDG_DATA_HOME", Real() + "/xdg"}}, {}, Real());
  EXPECT_EQ(xdg.base, Real() + "/xdg/quillmere");

  // With neither variable, the folder the child was started in takes the place of HOME.
  Chosen none = SetUpInChild({{"APPIMAGE", ro}}, {"HOME"}, Real());
  EXPECT_EQ(none.base, Real() + "/.local/share/quillmere");
}

TEST_F(UserFolderTest, CheckFolderWritable) {
  std::string made = Real() + "/a/b";
  // The check creates missing folders on the way, parents included, so a true result also means
  // that the folder now exists.
  EXPECT_TRUE(QM::CheckFolderWritable(made));
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(fs::is_empty(made)) << "the test file is removed";
  EXPECT_FALSE(QM::CheckFolderWritable("/proc/self/nowhere"));
  qmtest::write_file(Real() + "/file", "x");
  // A path that names an ordinary file is refused, although something exists there.
  EXPECT_FALSE(QM::CheckFolderWritable(Real() + "/file"));
}

TEST_F(UserFolderTest, WriteTextFileReplacesWhole) {
  std::string path = Real() + "/qm/deeper/game-path.txt";
  // Neither qm nor deeper exists yet; writing has to make the folders first.
  EXPECT_TRUE(QM::WriteTextFile(path, "/games/one.3ds\n"));
  EXPECT_EQ(qmtest::read_file(path), "/games/one.3ds\n");
  EXPECT_TRUE(QM::WriteTextFile(path, "b"));
  EXPECT_EQ(qmtest::read_file(path), "b");
  EXPECT_TRUE(QM::WriteTextFile(path, ""));
  EXPECT_EQ(qmtest::read_file(path), "");
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // A folder that cannot be made; a temporary that cannot be written leaves
  // the old file whole.
  qmtest::write_file(Real() + "/plain", "x");
  EXPECT_FALSE(QM::WriteTextFile(Real() + "/plain/f.txt", "y"));
  std::string kept = Real() + "/kept.txt";
  qmtest::write_file(kept, "old");
  // A folder with something in it at the temporary name can neither be opened as a file nor be
  // removed by a plain remove, so the write fails before the old file is touched.
  fs::create_directories(kept + ".tmp/blocker");  // the temporary name cannot be written
  EXPECT_FALSE(QM::WriteTextFile(kept, "new"));
  EXPECT_EQ(qmtest::read_file(kept), "old");
}

TEST(FileServices, ProgramPathAndFolders) {
  EXPECT_EQ(QM::ExecutablePath(), fs::read_symlink("/proc/self/exe"));

  qmtest::TempDir dir("download");
  // DownloadFolder() takes the user folder from these process-wide paths, so they must be set
  // before it is called.
  SetModPaths((dir.path() + "/user").c_str(), "", "");
  fs::path want = fs::absolute(dir.path() + "/user/qm/download").lexically_normal();
  EXPECT_EQ(QM::DownloadFolder(), want);
  EXPECT_FALSE(fs::exists(want)) << "not created";

  // Cleared first because the environment of the test run may have it; the default is then taken
  // from the current folder.
  unsetenv("ZUM_SAVE_DIR");
  EXPECT_EQ(QM::SavesFolder(), fs::current_path() / "user/native-save/savedata");
  setenv("ZUM_SAVE_DIR", "/saves/here", 1);
  EXPECT_EQ(QM::SavesFolder(), fs::path("/saves/here/savedata"));
  // An empty value counts as not set and must not lead to "/savedata" or a bare "savedata".
  setenv("ZUM_SAVE_DIR", "", 1);
  EXPECT_EQ(QM::SavesFolder(), fs::current_path() / "user/native-save/savedata");
  unsetenv("ZUM_SAVE_DIR");
}

}  // namespace
