// The menu's actions in the launcher: what each state allows, the file
// dialogs through stand-ins on PATH, the report form's checks and the
// update's front half. With --play this program stands in for the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_internal.h"
#include "overlay/overlay.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

using QM::launcher_mutex;
using QM::launcher_state;
using Kind = QM::OverlayAction::Kind;

// Fixture for the cases that drive the launcher through its global launcher_state. SetUp points
// that state at a temporary folder and narrows PATH to bin, so a dialog or opener counts as
// installed once a case writes a script there. TearDown joins the worker threads before it
// restores PATH and removes LD_LIBRARY_PATH.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state owns std::thread members, and assigning over a joinable thread terminates the
    // program. The reset therefore relies on the previous case having joined its threads, as
    // TearDown does.
    launcher_state = QM::LauncherState();
    launcher_state.base_folder = dir.path();
    launcher_state.user_folder_path = fs::path(dir.path()) / "user";
    launcher_state.settings_path = fs::path(dir.path()) / "user/qm/settings.ini";
    launcher_state.view_dirty = false;
    fs::create_directories(dir.file("user/qm"));
    fs::create_directories(bin);
    // A std::string must not be built from a null pointer, so an unset PATH is kept as an empty
    // string.
    old_path = getenv("PATH") ? getenv("PATH") : "";
    // Only what the test puts here is found: the shell itself is /bin/sh.
    fs::create_symlink("/usr/bin/env", bin + "/env");
    setenv("PATH", bin.c_str(), 1);
    setenv("LD_LIBRARY_PATH", "/opt/quillmere/lib", 1);
  }
  void TearDown() override {
    // The threads a case started may still read the environment for their
    // children: they end before it changes back.
    for (auto slot : {&QM::LauncherState::update_thread, &QM::LauncherState::saves_thread,
                      &QM::LauncherState::report_thread})
      QM::JoinSlot(slot);
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("LD_LIBRARY_PATH");
    // Taken only after the joins above. A worker that needs launcher_mutex to finish could never
    // end if this thread held it while waiting.
    std::lock_guard<std::mutex> lock(launcher_mutex);
    QM::ReapChild(launcher_state.game_child);
  }
  // A dialog stand-in that records its arguments and prints answer.
  void FakeDialog(const std::string& name, const std::string& answer, int code = 0) {
    // The first redirection truncates the record and the second appends, so it describes the
    // latest run only. ${LD_LIBRARY_PATH-unset} tells an unset variable from an empty one. The
    // line on stderr would spoil the result if it were read as part of the answer. printf adds no
    // newline, so answer brings its own line ending, and it must hold no single quote, which would
    // end the shell's quoting.
    const std::string script =
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
        dir.file(name + ".args") +
        "'\n"
        "echo \"LD=${LD_LIBRARY_PATH-unset}\" >> '" +
        dir.file(name + ".args") +
        "'\n"
        "echo 'a warning nobody reads' >&2\n"
        "printf '%s' '" +
        answer + "'\nexit " + std::to_string(code) + "\n";
    qmtest::write_file(bin + "/" + name, script);
    // Without the execute bit the script could not be started by name, and the dialog would look
    // as if it were not installed.
    chmod((bin + "/" + name).c_str(), 0755);
  }
  // Gives one argument per line and then the LD line. Comparing the whole text therefore checks
  // the arguments, their order and the environment at once.
  std::string Args(const std::string& name) { return qmtest::read_file(dir.file(name + ".args")); }

  // Declared before bin because members are initialised in declaration order and bin is built from
  // dir.
  qmtest::TempDir dir{"actions"};
  std::string bin = dir.file("bin");
  std::string old_path;
};

// Runs first with kdialog alone, then with both programs present, where only zenity's answer may
// come back. The answers also show the trimming: quotes, outer spaces, \r and \n go, while the
// space inside "/z/my saves" stays.
TEST_F(ActionsTest, FileDialogsPreferZenityAndTrimTheAnswer) {
  const std::string game_zenity =
      "--file-selection\n--title=Brambleton (USA, revision 1), decrypted\n"
      "--file-filter=3DS game dumps | *.3ds *.cci *.cxi *.zcci *.zcxi\n"
      "--file-filter=All files | *\nLD=unset\n";
  const std::string game_kdialog =
      "--getopenfilename\n.\n*.3ds *.cci *.cxi *.zcci *.zcxi\nLD=unset\n";
  const std::string saves_zenity =
      "--file-selection\n--directory\n--title=Select the folder with your Brambleton saves\n"
      "LD=unset\n";
  // The dialog is expected to start in the home folder, with "~" standing in when HOME is unset,
  // so the expected text is built from the same variable.
  const std::string saves_kdialog =
      "--title\nSelect the folder with your Brambleton saves\n"
      "--getexistingdirectory\n" +
      std::string(getenv("HOME") ? getenv("HOME") : "~") + "\nLD=unset\n";
  FakeDialog("kdialog", "\"/k/answer.3ds\"\n");
  EXPECT_EQ(QM::RunFileDialog(QM::FileDialog::GameFile), "/k/answer.3ds");
  EXPECT_EQ(Args("kdialog"), game_kdialog);
  EXPECT_EQ(QM::RunFileDialog(QM::FileDialog::SavesFolder), "/k/answer.3ds");
  EXPECT_EQ(Args("kdialog"), saves_kdialog);

  // kdialog stays in bin, so getting "/z/my saves" instead of "/k/answer.3ds" proves the
  // preference and not just that zenity works.
  FakeDialog("zenity", "  /z/my saves\r\n");
  EXPECT_EQ(QM::RunFileDialog(QM::FileDialog::GameFile), "/z/my saves");
  EXPECT_EQ(Args("zenity"), game_zenity);
  EXPECT_EQ(QM::RunFileDialog(QM::FileDialog::SavesFolder), "/z/my saves");
  EXPECT_EQ(Args("zenity"), saves_zenity);
}

TEST_F(ActionsTest, BrowseKeepsTheGameFileWhenNothingIsChosen) {
  QM::SetGameFile("/old/game.3ds");
  // The path is checked as soon as the action returns, which means the dialog is waited for inside
  // the call. The mutex is taken only afterwards, since a std::mutex cannot be locked twice by one
  // thread.
  auto browse_gives = [&](const char* expected) {
    HandleLauncherAction(Kind::BrowseGameFile, nullptr);
    std::lock_guard<std::mutex> lock(launcher_mutex);
    EXPECT_EQ(launcher_state.game_path, expected);
  };
  browse_gives("/old/game.3ds");  // neither dialog installed
  FakeDialog("zenity", "", 1);    // cancelled
  browse_gives("/old/game.3ds");
  FakeDialog("zenity", "/new/game.3ds\n");
  browse_gives("/new/game.3ds");
  // The choice must also reach the file that keeps it, as the path followed by one newline.
  EXPECT_EQ(qmtest::read_file(QM::GamePathFile().string()), "/new/game.3ds\n");
}

TEST_F(ActionsTest, SavesDialogStartsTheSearchOnlyWhenAllowed) {
  FakeDialog("zenity", "/media/saves\n");
  for (int blocked = 0; blocked < 2; ++blocked) {
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      launcher_state.game_running = blocked == 0;
      launcher_state.saves_state = blocked == 1 ? QM::kSavesLooking : QM::kSavesIdle;
    }
    HandleLauncherAction(Kind::PickSavesFolder, nullptr);
    EXPECT_FALSE(fs::exists(dir.file("zenity.args"))) << "no dialog while blocked " << blocked;
  }
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.game_running = false;
    // A failed search does not block a new one, unlike kSavesLooking above.
    launcher_state.saves_state = QM::kSavesFailed;
    launcher_state.saves_found = "old";
  }
  QM::ChooseSaves();
  std::lock_guard<std::mutex> lock(launcher_mutex);
  EXPECT_TRUE(fs::exists(dir.file("zenity.args")));
  // A thread stays joinable after its function returns, until it is joined, so this holds however
  // quickly the search ends. TearDown joins it.
  EXPECT_TRUE(launcher_state.saves_thread.joinable());
  EXPECT_TRUE(launcher_state.view_dirty);
}

// Each case starts from a state that is ready to play and then applies one change, so a refusal
// can only come from that change. The last case changes nothing and must start the game.
TEST_F(ActionsTest, PlayStartsOnlyAUsableReadyGame) {
  struct Case {
    const char* name;
    void (*change)(QM::LauncherState&);
    bool starts;
  } cases[] = {
      {"no game file", [](QM::LauncherState& s) { s.game_path.clear(); }, false},
      {"file with a message", [](QM::LauncherState& s) { s.game_message = "No."; }, false},
      {"code not built", [](QM::LauncherState& s) { s.native_state = QM::kNativeNotBuilt; }, false},
      {"build running", [](QM::LauncherState& s) { s.build_running = true; }, false},
      {"update installing", [](QM::LauncherState& s) { s.update_state = QM::kUpdateInstalling; },
       false},
      {"game running already", [](QM::LauncherState& s) { s.game_running = true; }, false},
      {"ready", [](QM::LauncherState&) {}, true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      QM::LauncherState& s = launcher_state;
      s.game_path = "/games/b.3ds";
      s.game_message.clear();
      s.native_state = QM::kNativeReady;
      s.build_running = false;
      s.update_state = QM::kUpdateNone;
      s.game_running = false;
      // Applied after the reset, which would otherwise undo it and also carries nothing over from
      // the case before.
      c.change(s);
    }
    HandleLauncherAction(Kind::Play, nullptr);
    QM::ChildProcess child;
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      // The child is taken out of the shared state so that the next case begins with no child, and
      // a positive pid there can only mean a new start. It also leaves a single owner to reap it.
      child = launcher_state.game_child;
      launcher_state.game_child = QM::ChildProcess();
    }
    EXPECT_EQ(child.pid > 0, c.starts) << c.name;
    if (child.pid > 0) {
      // The child is this same program run with --play, which main answers with 0. PeekChildExit
      // waits but leaves the child waitable, so ReapChild must still follow.
      EXPECT_EQ(QM::PeekChildExit(child.pid), 0);
      QM::ReapChild(child);
    }
  }
}

TEST_F(ActionsTest, ReportFormIsCheckedBeforeAnythingIsSent) {
  // A folder whose name fits a log's, to show that existing under the right name is not enough.
  fs::create_directories(dir.file("user/logs/quillmere_dir.log"));
  qmtest::write_file(dir.file("user/logs/quillmere_a.log"), "log");
  // A real file outside the logs folder. "../other.log" leads to it, so that case is refused for
  // its name and not because nothing is there.
  qmtest::write_file(dir.file("user/other.log"), "log");
  const std::string bad_log = "Choose the log of the session where the problem happened.";
  const std::string empty_box = "Fill in the title and the two boxes first.";
  // Joins the fields as the form sends them, with the byte 0x1f between them and none in front:
  // {"a", "b"} becomes a, 0x1f, b. The order is log, title, what happened, where, then further
  // fields.
  auto form = [](const std::vector<std::string>& fields) {
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i) text += (i ? "\x1f" : "") + fields[i];
    return text;
  };
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {form({"quillmere_missing.log", "T", "W", "H"}), bad_log},
      {form({"../other.log", "T", "W", "H"}), bad_log},
      {form({"quillmere_../other.log", "T", "W", "H"}), bad_log},
      {form({"quillmere_..\\other.log", "T", "W", "H"}), bad_log},
      {form({"quillmere_dir.log", "T", "W", "H"}), bad_log},
      {form({" quillmere_a.log", "T", "W", "H"}), bad_log},  // the name is taken as it is
      {"", bad_log},
      {form({"quillmere_a.log", "T", "W"}), empty_box},  // three fields: "where" is empty
      {form({"quillmere_a.log", " \t\r\n", "W", "H"}), empty_box},
      {form({"quillmere_a.log", "T", "", "H", "S", "M"}), empty_box},
  };
  // The log is checked before the boxes, so an empty text gets the log message although its title
  // is missing too. A title of only whitespace counts as empty, and filled later fields do not
  // make up for an empty box. The failed state left by one case does not block the next.
  for (const Case& c : cases) {
    HandleLauncherAction(Kind::SubmitReport, c.text.c_str());
    std::lock_guard<std::mutex> lock(launcher_mutex);
    EXPECT_EQ(launcher_state.report_state, QM::kReportFailed) << c.text;
    EXPECT_EQ(launcher_state.report_message, c.message) << c.text;
    EXPECT_FALSE(launcher_state.report_thread.joinable()) << c.text;
  }

  // Whitespace around the title, empty fifth and sixth fields and a surplus seventh must not stop
  // a report.
  const std::string good = form({"quillmere_a.log", " Title\n", "What", "Where", "", "", "extra"});
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    launcher_state.report_state = QM::kReportSigningIn;
    launcher_state.report_message = "Waiting";
  }
  HandleLauncherAction(Kind::SubmitReport, good.c_str());
  {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    EXPECT_EQ(launcher_state.report_message, "Waiting") << "a report under way is left alone";
    launcher_state.report_state = QM::kReportSent;
    // Left set as if an earlier report had been cancelled. Starting a new one has to clear it, or
    // the old cancellation would carry over to it.
    launcher_state.report_cancel = true;
  }
  HandleLauncherAction(Kind::SubmitReport, good.c_str());
  std::lock_guard<std::mutex> lock(launcher_mutex);
  EXPECT_TRUE(launcher_state.report_thread.joinable());
  EXPECT_FALSE(launcher_state.report_cancel);
  EXPECT_TRUE(launcher_state.view_dirty);
}

TEST_F(ActionsTest, StateRowsMoveOnlyFromTheStatesThatAllowIt) {
  // Sign-in cancel: only while signing in.
  launcher_state.report_state = QM::kReportSending;
  HandleLauncherAction(Kind::CancelSignIn, nullptr);
  EXPECT_EQ(launcher_state.report_state, QM::kReportSending);
  launcher_state.report_state = QM::kReportSigningIn;
  launcher_state.report_code = "ABCD-1234";
  HandleLauncherAction(Kind::CancelSignIn, nullptr);
  EXPECT_EQ(launcher_state.report_state, QM::kReportIdle);
  EXPECT_EQ(launcher_state.report_code, "");
  EXPECT_EQ(launcher_state.report_message, "Not sent.");
  // The flag outlasts the return to idle, so a sign-in still in progress can notice it. The next
  // accepted report clears it.
  EXPECT_TRUE(launcher_state.report_cancel);

  // A new report: not while one is under way.
  for (int32_t state : {QM::kReportSigningIn, QM::kReportSending, QM::kReportSent}) {
    launcher_state.report_state = state;
    launcher_state.report_message = "m";
    launcher_state.report_issue = "https://x/1";
    HandleLauncherAction(Kind::NewReport, nullptr);
    // Only a sent report may be replaced. For kReportSending the state and the issue address stay
    // as they were, while for kReportSent the state becomes idle and the address is emptied.
    const bool busy = state != QM::kReportSent;
    EXPECT_EQ(launcher_state.report_state, busy ? state : QM::kReportIdle);
    EXPECT_EQ(launcher_state.report_issue.empty(), !busy);
  }

  // The saves offer is withdrawn only while it stands.
  launcher_state.saves_state = QM::kSavesImported;
  launcher_state.saves_status = "Imported.";
  HandleLauncherAction(Kind::CancelSavesImport, nullptr);
  EXPECT_EQ(launcher_state.saves_status, "Imported.");
  // With an offer standing, the same action clears the source folder, the description and the
  // status together, so nothing of the old offer is left to show or import.
  launcher_state.saves_state = QM::kSavesFound;
  launcher_state.saves_source = "/media/x";
  launcher_state.saves_found = "3 saves";
  HandleLauncherAction(Kind::CancelSavesImport, nullptr);
  EXPECT_EQ(launcher_state.saves_state, QM::kSavesIdle);
  EXPECT_TRUE(launcher_state.saves_source.empty());
  EXPECT_EQ(launcher_state.saves_found, "");
  EXPECT_EQ(launcher_state.saves_status, "");

  HandleLauncherAction(Kind::Quit, nullptr);
  EXPECT_TRUE(launcher_state.quit);

  // Rows of other platforms and kinds the launcher does not handle change nothing.
  launcher_state.view_dirty = false;
  // view_dirty was cleared just before, so a kind that wrongly reached a handler which marks the
  // view as changed would show up here.
  for (int kind : {-1, 1, 7, 26, 40, 41, 42, 53, 54, 55, 56, 59, 1000})
    HandleLauncherAction(kind, "text");
  EXPECT_FALSE(launcher_state.view_dirty);
}

TEST_F(ActionsTest, CancelBuildEndsTheRunningTool) {
  HandleLauncherAction(Kind::CancelBuild, nullptr);  // no build: nothing to do
  EXPECT_FALSE(launcher_state.build_cancel);
  QM::ChildProcess tool;
  // Given by its full path because PATH holds only the test's bin folder. The sleep far outlasts
  // the test, so an early end can only come from the cancel.
  ASSERT_TRUE(QM::SpawnProcess({"/bin/sleep", "60"}, "", false, "", true, tool));
  launcher_state.build_running = true;
  // The state gets a copy, and the test keeps its own to wait on and reap, since TearDown reaps
  // only game_child.
  launcher_state.build_child = tool;
  HandleLauncherAction(Kind::CancelBuild, nullptr);
  EXPECT_TRUE(launcher_state.build_cancel);
  // A child ended by a signal reports 128 plus its number, here 128 + 15 = 143. A sleep that ran
  // its full minute would give 0.
  EXPECT_EQ(QM::PeekChildExit(tool.pid), 128 + SIGTERM);
  QM::ReapChild(tool);
}

TEST_F(ActionsTest, UpdateStartsFromAnOfferOrAFailureOnly) {
  struct Case {
    const char* name;
    int32_t state;
    bool installable, building, playing;
    bool starts;
  } cases[] = {
      {"nothing offered", QM::kUpdateNone, true, false, false, false},
      {"already installing", QM::kUpdateInstalling, true, false, false, false},
      {"not installable here", QM::kUpdateOffered, false, false, false, false},
      {"build running", QM::kUpdateOffered, true, true, false, false},
      {"game running", QM::kUpdateFailed, true, false, true, false},
      {"offered", QM::kUpdateOffered, true, false, false, true},
      {"failed before", QM::kUpdateFailed, true, false, false, true},
  };
  // Cleared in case the tests themselves run inside an AppImage. The install thread must stop at
  // its first check and not go on to a real update.
  unsetenv("APPIMAGE");
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(launcher_mutex);
      QM::LauncherState& s = launcher_state;
      s.update_state = c.state;
      s.update_installable = c.installable;
      s.build_running = c.building;
      s.game_running = c.playing;
      // Marker values, together with the progress of -1, which show afterwards whether a refused
      // action touched the row at all.
      s.update_status = "before";
      s.update_progress = -1;
    }
    HandleLauncherAction(Kind::InstallUpdate, nullptr);
    // A unique_lock because it has to be released halfway through, for the join below.
    std::unique_lock<std::mutex> lock(launcher_mutex);
    QM::LauncherState& s = launcher_state;
    EXPECT_EQ(s.update_thread.joinable(), c.starts) << c.name;
    if (!c.starts) {
      EXPECT_EQ(s.update_state, c.state) << c.name;
      EXPECT_EQ(s.update_status, "before") << c.name;
      EXPECT_EQ(s.update_progress, -1.0f) << c.name;
      continue;
    }
    // The install thread ran: a test is no AppImage, so its first check ends it.
    std::thread install = std::move(s.update_thread);
    // The install thread reports through the shared state, so joining it with the mutex held could
    // wait forever. Moving the thread out first also leaves the slot empty, so the next case's
    // joinable check starts from false.
    lock.unlock();
    install.join();
    lock.lock();
    EXPECT_EQ(s.update_state, QM::kUpdateFailed) << c.name;
    EXPECT_EQ(s.update_status, "Quillmere does not run as an AppImage, so it cannot replace itself.")
        << c.name;
  }
}

TEST_F(ActionsTest, IssueFormOpensWithTheLogsFolder) {
  // Uses only shell built-ins, as PATH offers no other tools, and appends so that two openers
  // running at once both leave their line.
  qmtest::write_file(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + dir.file("opened") + "'\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  HandleLauncherAction(Kind::OpenChatInvite, nullptr);  // no address in this build
  HandleLauncherAction(Kind::OpenIssueForm, nullptr);
  std::string opened;
  ASSERT_TRUE(qmtest::wait_for(
      [&] {
        // Kept outside the lambda so that the checks below look at the same text that ended the
        // wait. The wait asks for at least two lines, and the exact count is checked at the end.
        opened = qmtest::read_file(dir.file("opened"));
        return std::count(opened.begin(), opened.end(), '\n') >= 2;
      },
      20000));
  // SetUp created only user/qm, so the logs folder must have been made by the action itself.
  EXPECT_TRUE(fs::is_directory(dir.file("user/logs")));
  // Each opener runs on its own, so the two lines come in either order.
  EXPECT_NE(
      opened.find("https://github.com/quillmere/quillmere/issues/new?template=bug_report.yml\n"),
      std::string::npos)
      << opened;
  EXPECT_NE(opened.find(dir.file("user/logs") + "\n"), std::string::npos) << opened;
  // Exactly two lines, the form and the folder, also shows that the chat invite opened nothing.
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2) << opened;
}

// A plain test without the fixture, as it needs no PATH or dialogs and sets the one path
// CleanDownloads works from. The first call shows that a missing folder is tolerated.
TEST(CleanDownloads, RemovesUnpackedFilesAndArchivesOnly) {
  qmtest::TempDir dir("clean");
  QM::launcher_state = QM::LauncherState();
  QM::launcher_state.user_folder_path = fs::path(dir.path()) / "user";
  QM::CleanDownloads();  // no folder yet
  const fs::path update = fs::path(dir.path()) / "user/qm/update";
  fs::create_directories(update / "unpacked/inner");
  // A folder with an archive's name, which is expected to go just like the file a.zip.
  fs::create_directories(update / "folder.zip");
  for (const char* name : {"unpacked/inner/x", "a.zip", "releases.json", "b.ZIP", "c.zip.part"})
    qmtest::write_file((update / name).string(), "x");
  QM::CleanDownloads();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(update)) left.insert(e.path().filename().string());
  // The ending is matched exactly and at the very end of the name, so b.ZIP and c.zip.part both
  // stay. The set makes the comparison independent of the order in which the folder is listed.
  EXPECT_EQ(left, (std::set<std::string>{"releases.json", "b.ZIP", "c.zip.part"}));
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before GoogleTest is set up. Otherwise the game child started by the Play case would run
  // the whole suite again and start further children.
  if (argc > 1 && strcmp(argv[1], "--play") == 0) return 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
