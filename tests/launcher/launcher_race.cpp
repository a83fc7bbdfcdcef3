// The launcher's threads together, built with AddressSanitizer and with
// ThreadSanitizer: workers starting programs and writing their status while
// the main thread publishes the view and polls the jobs; the texture-pack job
// itself while the menu polls it and cancels it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_internal.h"
#include "mods/mods.h"
#include "tests/launcher/fake_curl.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

std::string RunCaptured(const std::vector<std::string>& args) {
  QM::ChildProcess c;
  if (!QM::SpawnProcess(args, "", true, "", true, c)) return "(not started)";
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(c.fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  QM::PeekChildExit(c.pid);
  QM::ReapChild(c);
  return out;
}

TEST(LauncherRace, WorkersWriteWhileTheMainThreadPublishes) {
  QM::launcher_state = QM::LauncherState();
  std::atomic<int> views{0};
  QM::SetLauncherViewSinkForTests([&](const QM::LauncherView& v) {
    if (!v.build_status.empty() || !v.report_message.empty()) views.fetch_add(1);
  });
  std::atomic<int> bad{0};
  std::atomic<int> running{3};
  std::vector<std::thread> workers;
  workers.emplace_back([&] {
    for (int i = 0; i < 8; ++i) {
      if (RunCaptured({"sh", "-c", "echo build"}) != "build\n") bad.fetch_add(1);
      QM::SetBuildStatus("step " + std::to_string(i), float(i) / 8);
    }
    running.fetch_sub(1);
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 8; ++i) {
      if (RunCaptured({"sh", "-c", "echo report"}) != "report\n") bad.fetch_add(1);
      QM::SetReportStatus(QM::kReportSending, "request " + std::to_string(i));
    }
    running.fetch_sub(1);
  });
  workers.emplace_back([&] {
    for (int i = 0; i < 200; ++i) QM::SetPackStatus(QM::kJobRunning, "pack", float(i) / 200);
    running.fetch_sub(1);
  });
  char text[32];
  float progress;
  while (running.load() > 0) {
    QM::DetectTools();
    GetPackDownloadStatus(text, sizeof text, &progress);
  }
  for (auto& t : workers) t.join();
  QM::DetectTools();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(views.load(), 1);
  QM::SetLauncherViewSinkForTests(nullptr);
  QM::SetPackStatus(QM::kJobIdle, "", -1);
}

TEST(LauncherRace, StopEndsARunningDownload) {
  QM::launcher_state = QM::LauncherState();
  InitLauncherSupport("user");
  QM::PackDownloadState& job = QM::PackDownload();
  std::atomic<bool> child_stored{false};
  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.state = QM::kJobRunning;
    job.cancel = false;
    // The job's thread starts its curl and waits for it, as the download does.
    job.thread = std::thread([&job, &child_stored] {
      QM::ChildProcess c;
      if (!QM::SpawnProcess({"sleep", "1000"}, "", false, "", true, c)) return;
      {
        std::lock_guard<std::mutex> lock(job.mutex);
        job.child = c;
        if (job.cancel) kill(c.pid, SIGTERM);  // a cancel that came first
      }
      child_stored.store(true);
      QM::PeekChildExit(c.pid);
      std::lock_guard<std::mutex> lock(job.mutex);
      QM::ReapChild(job.child);
      job.state = QM::kJobIdle;
    });
  }
  StopLauncherWork();  // cancels and joins, whether or not the child was stored yet
  EXPECT_FALSE(job.thread.joinable());
  std::lock_guard<std::mutex> lock(job.mutex);
  EXPECT_TRUE(job.cancel);
  EXPECT_EQ(job.child.pid, -1);
  job.cancel = false;
}

// The menu's side each frame: the job's record and whether the pack is there.
int32_t PollPackJob() {
  char text[256];
  float progress;
  int32_t state = GetPackDownloadStatus(text, sizeof text, &progress);
  PackInstalled();
  return state;
}

TEST(LauncherRace, PackJobWhileTheMenuPollsAndCancels) {
  qmtest::TempDir user("race-pack");
  QM::launcher_state = QM::LauncherState();
  QM::launcher_state.user_folder_path = user.path();
  SetModPaths(user.path().c_str(), "", "");
  qmtest::FakeCurl curl;
  qmtest::ChildCommand zip;
  zip.args = {"/bin/sh", "-c",
              "mkdir -p 'p/textures/00040000000A7200' && cd p/textures/00040000000A7200 && "
              "for i in $(seq 1 40); do seq $i 9999 > t$i.png; done && cd ../../.. && "
              "zip -q -r pack.zip p"};
  zip.cwd = user.path();
  ASSERT_EQ(qmtest::run_child(zip).exit_code, 0);
  curl.Put("served", qmtest::read_file(user.file("pack.zip")));
  QM::SetPackSourceForTests({"https://example.invalid/served", "example.invalid"});

  StartPackDownload();
  while (PollPackJob() == QM::kJobRunning) {
  }
  EXPECT_EQ(PollPackJob(), QM::kJobInstalled);
  EXPECT_TRUE(PackInstalled());

  StartPackDownload();
  for (int i = 0; i < 100; i++) PollPackJob();
  StartPackDownload(0);
  while (PollPackJob() == QM::kJobRunning) {
  }
  StopLauncherWork();
  // Canceled, or done before the cancel came: the pack is there either way.
  EXPECT_NE(PollPackJob(), QM::kJobFailed);
  EXPECT_TRUE(PackInstalled());
  QM::SetPackSourceForTests({});
  QM::SetPackStatus(QM::kJobIdle, "", -1);
}

}  // namespace
