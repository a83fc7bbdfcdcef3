// The build's tool runner: the log it keeps, its two modes, the cancel, and
// the recompiler's progress lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "launcher/launcher_internal.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace fs = std::filesystem;

namespace {

using QM::launcher_mutex;
using QM::launcher_state;

// Runs small shell commands through RunTool and compares its result with the build log and the
// status it leaves in launcher_state. With a line callback the output is split, logged and handed
// on; with a watched file the output goes straight into the log and the status follows the size of
// that file. Two tests run the tool in a second thread, so shared values are read under
// launcher_mutex while it works. The table test needs no child and feeds lines directly to
// ParseRecompilerLine.
struct Status {
  std::string text;
  float progress;
};

// Both values are copied under one lock, so the text and the progress belong to the same moment.
Status CurrentStatus() {
  std::lock_guard<std::mutex> lock(launcher_mutex);
  return {launcher_state.build_status, launcher_state.build_progress};
}

class ToolRunnerTest : public ::testing::Test {
 protected:
  // The order matters: the reset would wipe the user folder, and KitFolder is derived from it. The
  // kit folder must exist because tools are started in it.
  void SetUp() override {
    launcher_state = QM::LauncherState();
    launcher_state.user_folder_path = fs::path(dir.path()) / "user";
    fs::create_directories(QM::KitFolder());
  }
  std::string Log() { return qmtest::read_file(QM::BuildLogPath().string()); }
  qmtest::TempDir dir{"toolrun"};
};

TEST(RecompilerLines, EachLineKindActsAsItShould) {
  struct Case {
    const char* line;
    const char* status;  // null: unchanged
    float progress;
    const char* error;  // the error text afterwards
  } cases[] = {
      {"@step 2 5 Translating the code", "Step 2 of 5: Translating the code", -1.0f, ""},
      {"@step 2 5", nullptr, 0, ""},
      {"@progress 120 480", "Step 4 of 5: Compiling, 120 of 480 files", 0.25f, ""},
      {"@progress 3 0", nullptr, 0, ""},
      {"@progress 600 480", "Step 4 of 5: Compiling, 600 of 480 files", 1.25f, ""},
      {"@errorNo space", nullptr, 0, ""},
      {"@error The code could not be read.", nullptr, 0, "The code could not be read."},
      {"plain output", nullptr, 0, ""},
  };
  // The text "before" shows whether a line touched the status. The share is not limited to 1: 600
  // of 480 gives 1.25, while a total of 0 is ignored and so never divides.
  for (const Case& c : cases) {
    launcher_state = QM::LauncherState();
    launcher_state.build_status = "before";
    std::string error;
    QM::ParseRecompilerLine(error, c.line);
    Status s = CurrentStatus();
    EXPECT_EQ(s.text, c.status ? c.status : "before") << c.line;
    // The progress in rows with a null status is only a filler and is not compared.
    if (c.status) {
      EXPECT_FLOAT_EQ(s.progress, c.progress) << c.line;
    }
    EXPECT_EQ(error, c.error) << c.line;
  }
  std::string error;
  // The callback writes into the string given here, so that string must outlive it; a later error
  // replaces an earlier one.
  auto callback = QM::BuildLineCallback(error);
  callback("@error first");
  callback("@error second");
  EXPECT_EQ(error, "second");
  // A title of 600 characters is cut to its first 511.
  std::string long_text(600, 'x');
  QM::ParseRecompilerLine(error, "@step 1 5 " + long_text);
  EXPECT_EQ(CurrentStatus().text, "Step 1 of 5: " + long_text.substr(0, 511));
}

TEST_F(ToolRunnerTest, LineModeLogsTrimmedLinesAndHandsThemOn) {
  std::vector<std::string> seen;
  bool ok = QM::RunTool(
      {"sh", "-c",
       "printf '  spaced  \\r\\n@progress 1 2\\n\"quoted\"\\n\\npwd: %s\\nlast' \"$(pwd)\"; exit "
       "0"},
      [&](const std::string& line) { seen.push_back(line); }, {}, 0, "");
  EXPECT_TRUE(ok);
  std::string kit = QM::KitFolder().string();
  // Each line arrives trimmed and without its pair of quotes; the empty line and the last one
  // without a newline count too. The log below has "quoted" right after "spaced", since @progress
  // lines are handed on but not logged.
  std::vector<std::string> want = {"spaced", "@progress 1 2", "quoted", "", "pwd: " + kit, "last"};
  EXPECT_EQ(seen, want);
  EXPECT_NE(Log().find("\n> sh -c printf"), std::string::npos);
  EXPECT_NE(Log().find("\nspaced\nquoted\n\npwd: " + kit + "\nlast\n(exit 0)\n"), std::string::npos)
      << Log();
  EXPECT_EQ(launcher_state.build_child.pid, -1);
}

// A program that cannot be found is logged with exit code 127, as a shell would report it.
TEST_F(ToolRunnerTest, ExitCodesAndMissingProgramsFail) {
  EXPECT_FALSE(QM::RunTool({"sh", "-c", "exit 3"}, nullptr, {}, 0, ""));
  EXPECT_FALSE(QM::RunTool({"qm-no-such-tool"}, nullptr, {}, 0, ""));
  std::string log = Log();
  EXPECT_NE(log.find("\n> sh -c exit 3\n(exit 3)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\n> qm-no-such-tool\n(exit 127)\n"), std::string::npos) << log;
}

TEST_F(ToolRunnerTest, CancelEndsTheRegisteredChild) {
  bool ok = true;
  std::thread runner([&] {
    // With exec the sleep takes over the shell's process id, so the signal reaches the sleeping
    // process itself and leaves no child behind.
    ok = QM::RunTool({"sh", "-c", "echo started; exec sleep 60"}, nullptr, {}, 0, "");
  });
  int pid = -1;
  // Waiting for the pid alone would not do: a signal sent before the echo would leave no "started"
  // in the log. Exit code 143 is 128 plus 15, the number of SIGTERM.
  ASSERT_TRUE(qmtest::wait_for(
      [&] {
        std::lock_guard<std::mutex> lock(launcher_mutex);
        pid = launcher_state.build_child.pid;
        return pid > 0 && Log().find("\nstarted\n") != std::string::npos;
      },
      20000));
  kill(pid, SIGTERM);
  runner.join();
  EXPECT_FALSE(ok);
  EXPECT_NE(Log().find("started\n(exit 143)\n"), std::string::npos) << "[" << Log() << "]";
  EXPECT_EQ(launcher_state.build_child.pid, -1);
  EXPECT_EQ(launcher_state.build_child.fd, -1);
}

TEST_F(ToolRunnerTest, DownloadModeShowsTheWatchedFileGrowing) {
  // The stand-in download writes 2 MiB, says so on stderr and waits for
  // the test to let it finish.
  std::string target = dir.file("file.bin");
  std::string go = dir.file("go");
  std::string script = "head -c 2097152 /dev/zero > '" + target + "'; echo halfway >&2; " +
                       "while [ ! -e '" + go + "' ]; do sleep 0.01; done";
  // With 4 MiB expected, the 2 MiB on disk give 0.5. An expected size of 0 means unknown, so the
  // text names no total and the progress is -1.
  struct Case {
    uint64_t expected;
    std::string status;
    float progress;
  } cases[] = {
      {4u << 20, "Downloading Zig: 2 of 4 MB", 0.5f},
      {0, "Downloading Python: 2 MB", -1.0f},
  };
  for (const Case& c : cases) {
    // A "go" file left from the first case would let the second child finish at once, and an old
    // target would show its size too early.
    fs::remove(go);
    fs::remove(target);
    std::string name = c.expected ? "Zig" : "Python";
    bool ok = false;
    std::thread runner([&] {
      ok = QM::RunTool({"sh", "-c", script}, nullptr, target, c.expected, name);
    });
    EXPECT_TRUE(qmtest::wait_for([&] { return CurrentStatus().text == c.status; }, 20000))
        << CurrentStatus().text;
    EXPECT_FLOAT_EQ(CurrentStatus().progress, c.progress);
    // Until this file appears the child holds the download at 2 MB, which keeps the status still
    // while it is checked.
    qmtest::write_file(go, "");
    runner.join();
    EXPECT_TRUE(ok);
  }
  // The child's own output goes straight into the log, between our lines.
  EXPECT_NE(Log().find("\nhalfway\n(exit 0)\n"), std::string::npos) << Log();
}

TEST_F(ToolRunnerTest, FailureLineIsAppendedAndGivenBack) {
  QM::AppendBuildLog("head\n");
  // The message comes back unchanged, so a caller can log and show it in one step.
  EXPECT_EQ(QM::LogBuildFailure("It broke."), "It broke.");
  EXPECT_EQ(Log(), "head\n\n=== failed: It broke.\n");
}

}  // namespace
