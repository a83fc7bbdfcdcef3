// The launcher's state record, its view for the menu, the status setters and
// the game process's set-up and stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "launcher/launcher_internal.h"

// One test's child exits with a thread left unjoined on purpose, which
// ThreadSanitizer would report and turn into another exit status.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QM_TEST_UNDER_TSAN)
// ThreadSanitizer's runtime looks this function up by its exact name, so it needs C linkage. It
// turns off the thread leak report alone; data races are still reported.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {

using QM::launcher_mutex;
using QM::launcher_state;
using QM::LauncherView;

// Replaces the state record before each test and collects the published views, so tests can count
// them as well as read them. The records of the pack and 60 fps jobs live outside launcher_state
// and are not reset here: tests that start a pack job put its record back themselves.
class LauncherStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcher_state = QM::LauncherState();
    QM::SetLauncherViewSinkForTests([this](const LauncherView& v) { views.push_back(v); });
    // The environment is shared by the whole process, and the variable could also come from the
    // shell that started the tests.
    unsetenv("QM_STARTED_BY");
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, which is destroyed after the test; a later view
    // would be written into a dead object.
    QM::SetLauncherViewSinkForTests(nullptr);
    unsetenv("QM_STARTED_BY");
  }
  // The launcher's state as a game that can be played.
  void Playable() {
    std::lock_guard<std::mutex> lock(launcher_mutex);
    // These two fields are all a fresh record lacks for play to be possible.
    launcher_state.game_path = "/games/g.3ds";
    launcher_state.native_state = QM::kNativeReady;
  }
  // Copies of the views handed over, oldest first.
  std::vector<LauncherView> views;
};

// A fresh record counts as changed, so the first DetectTools hands over a view. The second finds
// nothing new. After SetBuildStatus two more calls add one view between them, since publishing
// uses up the change.
TEST_F(LauncherStateTest, LauncherViewIsPublishedOnlyAfterAChange) {
  launcher_state.user_folder_path = "/base/user";
  launcher_state.update_version = "0.2.0";
  launcher_state.update_progress = 0.5f;
  launcher_state.saves_source = "/backup/saves";
  launcher_state.logs = {{"quillmere_a.log", "Today, 10:00:00", "played 0:01:00", false, false}};
  launcher_state.report_token = "secret";
  launcher_state.direct_script = "quillmere-direct.sh";
  QM::DetectTools();
  ASSERT_EQ(views.size(), 1u);
  // Refers into views, whose storage can move when another view is added, so its checks all come
  // before the next change.
  const LauncherView& v = views[0];
  EXPECT_TRUE(v.is_launcher);
  EXPECT_EQ(v.product, "Quillmere 0.1.1");
  EXPECT_EQ(v.user_folder, "/base/user");
  EXPECT_EQ(v.update_version, "0.2.0");
  EXPECT_FLOAT_EQ(v.update_progress, 0.5f);
  // -1 stands for no progress to show; this field was not set above.
  EXPECT_FLOAT_EQ(v.build_progress, -1.0f);
  EXPECT_EQ(v.saves_source, "/backup/saves");
  EXPECT_EQ(v.direct_script, "quillmere-direct.sh");
  ASSERT_EQ(v.logs.size(), 1u);
  EXPECT_EQ(v.logs[0].summary, "played 0:01:00");
  // Follows from the non-empty report_token.
  EXPECT_TRUE(v.signed_in);
  EXPECT_TRUE(v.can_build);
  EXPECT_TRUE(v.can_build_android);
  EXPECT_TRUE(v.has_report);
  EXPECT_FALSE(v.can_send_report);
  EXPECT_FALSE(v.quit_to_launcher);
  EXPECT_FALSE(v.has_place);
  EXPECT_FLOAT_EQ(v.move_progress, -1.0f);
  EXPECT_TRUE(std::filesystem::path(v.saves_folder).is_absolute());

  QM::DetectTools();
  EXPECT_EQ(views.size(), 1u) << "nothing changed: no view handed over";

  QM::SetBuildStatus("Compiling 3/10", 0.3f);
  QM::DetectTools();
  QM::DetectTools();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].build_status, "Compiling 3/10");
  EXPECT_FLOAT_EQ(views[1].build_progress, 0.3f);
}

// Each row makes one change to a playable state, so that change alone explains its result. An
// update blocks play only while it is being installed, not when it is offered or has failed.
TEST_F(LauncherStateTest, PlayNeedsAUsableGameReadyCodeAndNoBuildOrInstall) {
  struct Case {
    const char* what;
    void (*change)(QM::LauncherState&);
    bool can_play;
  } cases[] = {
      {"ready", [](QM::LauncherState&) {}, true},
      {"no game file", [](QM::LauncherState& s) { s.game_path.clear(); }, false},
      {"game file message", [](QM::LauncherState& s) { s.game_message = "Not decrypted."; }, false},
      {"not built", [](QM::LauncherState& s) { s.native_state = QM::kNativeNotBuilt; }, false},
      {"other version", [](QM::LauncherState& s) { s.native_state = QM::kNativeOtherVersion; },
       false},
      {"build running", [](QM::LauncherState& s) { s.build_running = true; }, false},
      {"update installing", [](QM::LauncherState& s) { s.update_state = QM::kUpdateInstalling; },
       false},
      {"update offered", [](QM::LauncherState& s) { s.update_state = QM::kUpdateOffered; }, true},
      {"update failed", [](QM::LauncherState& s) { s.update_state = QM::kUpdateFailed; }, true},
  };
  for (const Case& c : cases) {
    // The new record also makes sure a view is published for each row, even where it would equal
    // the one before.
    launcher_state = QM::LauncherState();
    Playable();
    c.change(launcher_state);
    // Leaves views[0] to this row.
    views.clear();
    QM::DetectTools();
    ASSERT_EQ(views.size(), 1u) << c.what;
    EXPECT_EQ(views[0].can_play, c.can_play) << c.what;
  }
}

TEST_F(LauncherStateTest, FileDialogProbeMatchesTheShell) {
  QM::DetectTools();
  ASSERT_EQ(views.size(), 1u);
  // The shell's answer is the expected value, so the test holds on machines with either program,
  // both or none. The result is 0 when at least one is found.
  int shell = system("command -v zenity >/dev/null 2>&1 || command -v kdialog >/dev/null 2>&1");
  EXPECT_EQ(views[0].has_file_dialog, shell == 0);
}

// The state is filled with launcher data on purpose: the game path, the build status and the build
// progress must come out at their defaults, while the logs and the report fields are passed on.
TEST_F(LauncherStateTest, GameSideViewCarriesTheReportTabOnly) {
  launcher_state.game_path = "/games/g.3ds";
  launcher_state.native_state = QM::kNativeReady;
  launcher_state.build_status = "Built";
  launcher_state.build_progress = 1.0f;
  launcher_state.logs = {
      {"quillmere_b.log", "This session, started 10:00:00", "playing now", false, true}};
  launcher_state.report_state = QM::kReportFailed;
  launcher_state.report_message = "could not send";
  launcher_state.report_link = "https://github.com/login/device";

  QM::PublishLauncherView();
  EXPECT_TRUE(views.empty()) << "nothing before the game's set-up";

  setenv("QM_STARTED_BY", "", 1);  // set, even empty, means a launcher started us
  // A null folder falls back to "user", which is checked further down.
  InitLauncherSupport(nullptr);
  RefreshLauncherView();
  ASSERT_EQ(views.size(), 1u);
  const LauncherView& v = views[0];
  EXPECT_FALSE(v.is_launcher);
  EXPECT_EQ(v.product, "");
  EXPECT_EQ(v.game_path, "");
  EXPECT_FALSE(v.can_play);
  EXPECT_EQ(v.build_status, "");
  EXPECT_FLOAT_EQ(v.build_progress, -1.0f);
  EXPECT_FLOAT_EQ(v.update_progress, -1.0f);
  EXPECT_TRUE(v.quit_to_launcher);
  EXPECT_TRUE(v.can_build);
  EXPECT_FALSE(v.can_build_android);
  EXPECT_TRUE(v.has_report);
  EXPECT_FALSE(v.can_send_report);
  ASSERT_EQ(v.logs.size(), 1u);
  EXPECT_TRUE(v.logs[0].this_session);
  EXPECT_EQ(v.report_state, QM::kReportFailed);
  EXPECT_EQ(v.report_message, "could not send");
  EXPECT_EQ(v.report_link, "https://github.com/login/device");
  EXPECT_FALSE(v.signed_in);
  EXPECT_EQ(launcher_state.user_folder_path, "user");

  // The same rule as in the launcher: no view without a change, and one after a setter.
  RefreshLauncherView();
  EXPECT_EQ(views.size(), 1u);
  QM::SetReportStatus(QM::kReportSending, "Sending the report");
  RefreshLauncherView();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].report_state, QM::kReportSending);
}

// An empty folder name becomes "user", while other names are kept as given, with "qm/.." not
// resolved. Set-up may run again, and each run replaces the folder and looks at QM_STARTED_BY
// anew.
TEST_F(LauncherStateTest, GameSideSetUpFolderAndStarter) {
  InitLauncherSupport("");
  EXPECT_EQ(launcher_state.user_folder_path, "user");
  EXPECT_FALSE(QM::QuitToLauncher()) << "no QM_STARTED_BY: started on its own";
  InitLauncherSupport("/home/p/quillmere/user/qm/..");
  EXPECT_EQ(launcher_state.user_folder_path, "/home/p/quillmere/user/qm/..");
  setenv("QM_STARTED_BY", "direct", 1);
  InitLauncherSupport("x");
  EXPECT_TRUE(QM::QuitToLauncher());
  EXPECT_FALSE(QM::CanSendReport());
}

TEST_F(LauncherStateTest, ReportStatusClearsTheSignInCode) {
  launcher_state.report_code = "ABCD-1234";
  // Cleared by hand so that the true checked below can come only from the setter.
  launcher_state.view_dirty = false;
  // Any code shown for signing in is dropped with the new status, so one that should be seen must
  // be stored after this call.
  QM::SetReportStatus(QM::kReportSent, "Sent");
  EXPECT_EQ(launcher_state.report_state, QM::kReportSent);
  EXPECT_EQ(launcher_state.report_message, "Sent");
  EXPECT_EQ(launcher_state.report_code, "");
  EXPECT_TRUE(launcher_state.view_dirty);
}

// A std::thread destroyed while still joinable calls std::terminate, which would end the process
// by SIGABRT. The fork keeps such an end away from the test program, and the parent tells the two
// outcomes apart by the wait status.
TEST(LauncherStateEnd, ExitWithAThreadInASlotEndsCleanly) {
  // As when the X server goes away: exit() from deep inside a library while
  // a finished job's thread still waits in its slot to be joined.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The function returns at once, but the thread stays joinable until someone joins it.
    launcher_state.update_check_thread = std::thread([] {});
    // exit, not _exit: the destructors of global objects have to run for this to test anything.
    exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// MB means 1048576 bytes here, and no larger unit is used. The rounding border lies at 0.05: 52428
// bytes are just under it and give 0.0, 52429 just over and give 0.1. The cast keeps 5 << 30 from
// overflowing an int.
TEST(FormatMegabytes, MebibytesWithOneDecimal) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 MB"},     {1572864, "1.5 MB"}, {1048576, "1.0 MB"},
      {52428, "0.0 MB"}, {52429, "0.1 MB"},   {uint64_t(5) << 30, "5120.0 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(QM::FormatMegabytes(c.bytes), c.text) << c.bytes;
}

TEST(JobStatus, PackStatusIsCutToTheBuffer) {
  QM::SetPackStatus(QM::kJobRunning, "Downloading 12.0 MB", 0.25f);
  char text[4];
  // Filled with x so that the terminating zero has to come from the call: four bytes hold "Dow"
  // and the zero.
  memset(text, 'x', sizeof text);
  float progress = -1;
  EXPECT_EQ(GetPackDownloadStatus(text, sizeof text, &progress), QM::kJobRunning);
  EXPECT_STREQ(text, "Dow");
  EXPECT_FLOAT_EQ(progress, 0.25f);

  // With a size of zero or less, or no buffer, just the state is returned and no text is written.
  // The progress pointer may be null as well.
  char untouched[8] = "keep";
  EXPECT_EQ(GetPackDownloadStatus(untouched, 0, nullptr), QM::kJobRunning);
  EXPECT_EQ(GetPackDownloadStatus(untouched, -5, nullptr), QM::kJobRunning);
  EXPECT_EQ(GetPackDownloadStatus(nullptr, 8, nullptr), QM::kJobRunning);
  EXPECT_STREQ(untouched, "keep");

  char whole[64];
  EXPECT_EQ(GetPackDownloadStatus(whole, sizeof whole, nullptr), QM::kJobRunning);
  EXPECT_STREQ(whole, "Downloading 12.0 MB");
  // The job's record is shared by the whole process, so later tests would still see it running.
  QM::SetPackStatus(QM::kJobIdle, "", -1);

  {
    QM::Fps60InstallState& job = QM::Fps60Install();
    std::lock_guard<std::mutex> lock(job.mutex);
    job.state = QM::kJobFailed;
    job.status = "The patch does not fit this game.";
  }
  EXPECT_EQ(GetFps60InstallStatus(text, sizeof text), QM::kJobFailed);
  EXPECT_STREQ(text, "The");
  // This build carries no address for either download, so neither is offered.
  EXPECT_FALSE(PackDownloadAvailable());
  EXPECT_FALSE(Fps60InstallAvailable());
}

// A running child of a job, ended by the cancel.
QM::ChildProcess SleepingChild() {
  // Sleeps far longer than a test takes, so an early end means a signal. The caller has to see
  // that it ends and reap it.
  QM::ChildProcess c;
  // An ASSERT can't stand here, as it returns without a value.
  EXPECT_TRUE(QM::SpawnProcess({"sleep", "1000"}, "", false, "", true, c));
  return c;
}

// The state decides whether the stored pid may be signaled. Once a job is finished its number
// could belong to another process, so the cancel must do nothing, not even set the flag.
TEST(JobStatus, PackCancelActsOnlyWhileRunning) {
  QM::PackDownloadState& job = QM::PackDownload();
  QM::ChildProcess c = SleepingChild();
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.state = QM::kJobInstalled;
    job.cancel = false;
    job.child = c;
  }
  QM::CancelPackDownload();
  // -1 means the child is still running.
  EXPECT_EQ(QM::PollChild(c.pid), -1) << "a finished job's stale child is left alone";
  EXPECT_FALSE(job.cancel);
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.state = QM::kJobRunning;
  }
  QM::CancelPackDownload();
  // Waits for the end and gives 128 plus the signal's number, 143 for SIGTERM. It doesn't reap the
  // child; ReapChild does that.
  EXPECT_EQ(QM::PeekChildExit(c.pid), 128 + SIGTERM);
  QM::ReapChild(c);
  std::lock_guard<std::mutex> lock(job.mutex);
  EXPECT_TRUE(job.cancel);
  job.child = QM::ChildProcess();
  job.state = QM::kJobIdle;
  job.cancel = false;
}

TEST_F(LauncherStateTest, StopCancelsTheJobsAndJoinsTheirThreads) {
  // Makes this the game process, where stopping also cancels a report that is under way.
  InitLauncherSupport("user");
  QM::ChildProcess report = SleepingChild();
  QM::ChildProcess curl = SleepingChild();
  launcher_state.report_child = report;
  std::atomic<bool> pack_done{false}, fps_done{false};
  {
    QM::PackDownloadState& job = QM::PackDownload();
    std::lock_guard<std::mutex> lock(job.mutex);
    // Needed for the cancel to reach the child. In another state curl would sleep on and the join
    // would wait for it.
    job.state = QM::kJobRunning;
    job.child = curl;
    // The job ends when its curl ends, as a real download does.
    job.thread = std::thread([&pack_done, pid = curl.pid] {
      QM::PeekChildExit(pid);
      pack_done.store(true);
    });
  }
  {
    QM::Fps60InstallState& job = QM::Fps60Install();
    std::lock_guard<std::mutex> lock(job.mutex);
    job.thread = std::thread([&fps_done] { fps_done.store(true); });
  }
  StopLauncherWork();
  // The join makes this certain: the flag is set as the last step of the thread's function.
  EXPECT_TRUE(pack_done.load());
  EXPECT_TRUE(fps_done.load());
  EXPECT_FALSE(QM::PackDownload().thread.joinable());
  EXPECT_FALSE(QM::Fps60Install().thread.joinable());
  EXPECT_TRUE(launcher_state.report_cancel);
  EXPECT_EQ(QM::PeekChildExit(report.pid), 128 + SIGTERM);
  // The job's thread has already waited for this child; asking again works because it has not been
  // reaped yet.
  EXPECT_EQ(QM::PeekChildExit(curl.pid), 128 + SIGTERM);
  QM::ReapChild(report);
  QM::ReapChild(curl);
  QM::PackDownloadState& job = QM::PackDownload();
  job.child = QM::ChildProcess();
  job.state = QM::kJobIdle;
  job.cancel = false;
}

// Without InitLauncherSupport this is still the launcher, so the same call must neither set the
// cancel flag nor signal the report's child.
TEST_F(LauncherStateTest, StopInTheLauncherLeavesTheReportAlone) {
  QM::ChildProcess report = SleepingChild();
  launcher_state.report_child = report;
  StopLauncherWork();
  EXPECT_FALSE(launcher_state.report_cancel);
  EXPECT_EQ(QM::PollChild(report.pid), -1);
  // Nothing else ends this child, so the test kills it, then waits and reaps it to leave no
  // process behind.
  kill(report.pid, SIGKILL);
  QM::PeekChildExit(report.pid);
  QM::ReapChild(report);
}

}  // namespace
