// Outside programs and the game child: start, output, waits, reaping, and the
// game's command line. With --play this program is itself the fake game.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_internal.h"
#include "settings/settings.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

using QM::ChildProcess;

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

struct Ran {
  int status = -3;
  std::string output;
};

// Runs args with output captured, reads it to its end, waits and reaps.
Ran RunCaptured(const std::vector<std::string>& args, const std::string& workdir = "",
                bool drop_ld = true) {
  Ran r;
  ChildProcess c;
  if (!QM::SpawnProcess(args, workdir, true, "", drop_ld, c)) return r;
  r.output = ReadAll(c.fd);
  r.status = QM::PeekChildExit(c.pid);
  QM::ReapChild(c);
  return r;
}

int RunQuiet(const std::vector<std::string>& args, const std::string& log = "") {
  ChildProcess c;
  if (!QM::SpawnProcess(args, "", false, log, true, c)) return -3;
  int status = QM::PeekChildExit(c.pid);
  QM::ReapChild(c);
  return status;
}

TEST(SpawnProcess, ExitStatusesAndStartFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"true"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"sh", "-c", "kill -9 $$"}, 128 + 9},
      {{"sh", "-c", "kill -TERM $$"}, 128 + 15},
      {{"no-such-program-of-quillmere"}, 127},
      {{"/no/such/file"}, 127},
      {{}, 127},
  };
  for (const Case& c : cases) {
    std::string name = c.args.empty() ? "(empty)" : c.args.back();
    EXPECT_EQ(RunQuiet(c.args), c.status) << name;
  }
}

TEST(SpawnProcess, CapturesBothStreamsWithEmptyInput) {
  Ran r = RunCaptured({"sh", "-c", "echo out; echo err >&2; cat; echo end"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "out\nerr\nend\n");
}

TEST(SpawnProcess, WorkingFolderAndItsAbsence) {
  qmtest::TempDir dir("spawn-cwd");
  std::string real = std::filesystem::canonical(dir.path()).string();
  Ran r = RunCaptured({"pwd", "-P"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, real + "\n");
  r = RunCaptured({"true"}, dir.file("missing"));
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.output, "");
}

TEST(SpawnProcess, LibraryPathRemovedOnlyWhenAsked) {
  setenv("LD_LIBRARY_PATH", "/opt/quillmere/lib", 1);
  std::vector<std::string> show = {"sh", "-c", "echo ${LD_LIBRARY_PATH-unset}"};
  EXPECT_EQ(RunCaptured(show, "", true).output, "unset\n");
  EXPECT_EQ(RunCaptured(show, "", false).output, "/opt/quillmere/lib\n");
  unsetenv("LD_LIBRARY_PATH");
}

TEST(SpawnProcess, ExtraEnvironmentReachesOnlyTheChild) {
  setenv("QM_TEST_REPLACED", "ours", 1);
  ChildProcess c;
  ASSERT_TRUE(QM::SpawnProcessWithEnv(
      {"sh", "-c", "echo $QM_TEST_ADDED $QM_TEST_REPLACED"}, "", true, "", true,
      {{"QM_TEST_ADDED", "a"}, {"QM_TEST_REPLACED", "b"}}, QM::ChildGroup::Own, c));
  EXPECT_EQ(ReadAll(c.fd), "a b\n");
  EXPECT_EQ(QM::PeekChildExit(c.pid), 0);
  QM::ReapChild(c);
  EXPECT_EQ(getenv("QM_TEST_ADDED"), nullptr);
  EXPECT_STREQ(getenv("QM_TEST_REPLACED"), "ours");
  unsetenv("QM_TEST_REPLACED");
}

TEST(SpawnProcess, LogFileIsAppendedAndAMissingFolderMeansNoOutput) {
  qmtest::TempDir dir("spawn-log");
  std::string log = dir.file("tool.log");
  qmtest::write_file(log, "before\n");
  EXPECT_EQ(RunQuiet({"sh", "-c", "echo one; echo two >&2"}, log), 0);
  EXPECT_EQ(RunQuiet({"sh", "-c", "echo three"}, log), 0);
  EXPECT_EQ(qmtest::read_file(log), "before\none\ntwo\nthree\n");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);

  std::string lost = dir.file("no/such/folder/tool.log");
  EXPECT_EQ(RunQuiet({"sh", "-c", "echo nowhere"}, lost), 0);
  EXPECT_FALSE(std::filesystem::exists(lost));
}

TEST(SpawnProcess, NewLogFileHasMode0644) {
  qmtest::TempDir dir("spawn-mode");
  mode_t old = umask(0);
  EXPECT_EQ(RunQuiet({"true"}, dir.file("new.log")), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir.file("new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A descriptor of ours that a grandchild kept open would hold a pipe open
// (a reader never sees its end) or a file busy.
TEST(SpawnProcess, ChildKeepsNoDescriptorOfOurs) {
  int plain = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(plain, 3);
  ChildProcess other;
  ASSERT_TRUE(QM::SpawnProcess({"cat"}, "", true, "", true, other));  // a pipe of ours
  std::string script = "for fd in " + std::to_string(plain) + " " + std::to_string(other.fd) +
                       "; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; echo done";
  Ran r = RunCaptured({"sh", "-c", script});
  EXPECT_EQ(r.output, "done\n");
  QM::PeekChildExit(other.pid);
  QM::ReapChild(other);
  close(plain);
}

TEST(ChildWaits, PollPeekAndReap) {
  EXPECT_EQ(QM::PollChild(-1), -2);
  EXPECT_EQ(QM::PeekChildExit(-1), -2);
  EXPECT_EQ(QM::PollChild(0), -2);

  ChildProcess c;
  ASSERT_TRUE(QM::SpawnProcess({"sleep", "1000"}, "", true, "", true, c));
  ASSERT_GT(c.pid, 0);
  ASSERT_GE(c.fd, 0);
  EXPECT_EQ(QM::PollChild(c.pid), -1);
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  // The waits leave the child waitable: they can be asked again.
  EXPECT_EQ(QM::PeekChildExit(c.pid), 128 + SIGTERM);
  EXPECT_EQ(QM::PeekChildExit(c.pid), 128 + SIGTERM);
  EXPECT_EQ(QM::PollChild(c.pid), 128 + SIGTERM);

  int pid = c.pid, fd = c.fd;
  QM::ReapChild(c);
  EXPECT_EQ(c.pid, -1);
  EXPECT_EQ(c.fd, -1);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // reaped: no longer ours
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(QM::PollChild(pid), -2);
  QM::ReapChild(c);  // nothing left to reap
}

// What came from a pipe before its end or a deadline, and whether the end came.
struct PipeRead {
  std::string text;
  bool ended = false;
};

// Reads fd to its end (or to its first line), giving up after a limit that
// only bounds a hang: a holder of the pipe left alive fails the test in
// seconds rather than at CTest's timeout.
PipeRead ReadWithin(int fd, bool line_only) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  PipeRead r;
  while (!(line_only && r.text.find('\n') != std::string::npos)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // A line is read a byte at a time: what follows it is left in the pipe.
    char buf[4096];
    const ssize_t n = read(fd, buf, line_only ? 1 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.ended = n == 0;
      break;
    }
    r.text.append(buf, size_t(n));
  }
  return r;
}

// Ends whatever the test started, also after a failed assertion: the tool's
// group while the tool is unreaped (its number cannot be taken again before),
// and the worker through a pidfd taken while its shell still waited for it
// (it is not our child, so its number may be reused once it ends).
struct EndsTheTool {
  ChildProcess& tool;
  int worker = -1;
  ~EndsTheTool() {
    if (tool.pid > 0) {
      kill(-tool.pid, SIGKILL);
      kill(tool.pid, SIGKILL);
    }
    if (worker >= 0) {
      syscall(SYS_pidfd_send_signal, worker, SIGKILL, nullptr, 0);
      close(worker);
    }
    QM::ReapChild(tool);
  }
};

// A tool leads a group of its own, so that ending it ends what it started
// too: here a worker that holds the output pipe, whose end the reader awaits.
TEST(ChildWaits, TerminateEndsTheToolsWholeGroup) {
  ChildProcess c;
  EndsTheTool cleanup{c};
  ASSERT_TRUE(QM::SpawnProcess({"sh", "-c", "sleep 600 & echo $!; wait"}, "", true, "", true, c));
  EXPECT_EQ(getpgid(c.pid), c.pid);
  const PipeRead line = ReadWithin(c.fd, true);
  const int worker = atoi(line.text.c_str());
  ASSERT_GT(worker, 0) << line.text;
  // Only the clean-up uses it (-1 where pidfds are missing); the C library's
  // own declarations of the pidfd calls lack C linkage here.
  cleanup.worker = int(syscall(SYS_pidfd_open, worker, 0));
  EXPECT_EQ(getpgid(worker), c.pid);
  QM::TerminateChild(c);
  const PipeRead rest = ReadWithin(c.fd, false);
  EXPECT_TRUE(rest.ended) << "a holder of the pipe outlived the tool";
  EXPECT_EQ(rest.text, "");
  EXPECT_EQ(QM::PeekChildExit(c.pid), 128 + SIGTERM);
  QM::ReapChild(c);
  QM::TerminateChild(c);  // no child: nothing is signalled
}

// Forks while other threads allocate: a child that allocated between fork and
// exec could find the allocator's lock taken for good and hang here.
TEST(SpawnProcess, ManyThreadsSpawnAtOnce) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 2; ++i) {
    churn.emplace_back([&] {
      while (!stop.load()) {
        std::vector<std::string> v(64, std::string(100, 'x'));
        (void)v;
      }
    });
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        if (RunCaptured({"sh", "-c", "echo x"}).output != "x\n") failures.fetch_add(1);
      }
    });
  }
  for (auto& t : spawners) t.join();
  stop.store(true);
  for (auto& t : churn) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// --- The game child ---

std::vector<std::string> ArgsFor(const std::string& native_section) {
  qmtest::TempDir dir("game-args");
  qmtest::write_file(dir.file("settings.ini"), "[native]\n" + native_section);
  IniDocument ini = IniDocument::Load(dir.file("settings.ini"));
  std::vector<std::string> all = QM::GameArguments("/x/quillmere", ini);
  return std::vector<std::string>(all.begin() + 4, all.end());  // after exe, --play, layout, scale
}

std::string PowerDefault() {
  unsigned n = std::thread::hardware_concurrency();
  return n >= 1 && n <= 4 ? "--power-saving=on" : "--power-saving=off";
}

TEST(GameArguments, FixedArgumentsComeFirst) {
  qmtest::TempDir dir("game-args");
  IniDocument ini = IniDocument::Load(dir.file("none.ini"));
  std::vector<std::string> want = {"/x/quillmere", "--play",         "--layout=single",
                                   "--scale=3",    "--resolution=4", "--filter=fsr",
                                   "--volume=100", "--aniso=1",      PowerDefault()};
  EXPECT_EQ(QM::GameArguments("/x/quillmere", ini), want);
}

TEST(GameArguments, SettingsBecomeOptions) {
  const std::string p = PowerDefault();
  struct Case {
    std::string ini;
    std::vector<std::string> want;
  } cases[] = {
      {"resolution=25\n", {"--resolution=10", "--filter=fsr", "--volume=100", "--aniso=1", p}},
      {"resolution=-3\n", {"--resolution=0", "--filter=fsr", "--volume=100", "--aniso=1", p}},
      {"resolution=7.9\n", {"--resolution=7", "--filter=fsr", "--volume=100", "--aniso=1", p}},
      {"resolution=nan\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", p}},
      {"resolution=1e400\n", {"--resolution=10", "--filter=fsr", "--volume=100", "--aniso=1", p}},
      {"volume=150\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", p}},
      {"volume=-1\nfilter=linear\n",
       {"--resolution=4", "--filter=linear", "--volume=0", "--aniso=1", p}},
      {"filter=Linear\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", p}},
      {"aniso=6\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=4", p}},
      {"aniso=0\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", p}},
      {"aniso=2\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=2", p}},
      {"aniso=15.9\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=8", p}},
      {"aniso=100\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=16", p}},
      {"power_saving=true\n",
       {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", "--power-saving=on"}},
      {"power_saving=false\n",
       {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", "--power-saving=off"}},
      {"fullscreen=true\nvsync=false\nrenderer=opengl\nbottom_display=true\n",
       {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", p, "--fullscreen=borderless",
        "--vsync=off", "--renderer=opengl", "--bottom-display=on"}},
      {"fullscreen=false\nvsync=true\nrenderer=vulkan\nbottom_display=false\n",
       {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", p, "--renderer=vulkan"}},
      {"renderer=Vulkan\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", p}},
      {"renderer=auto\n", {"--resolution=4", "--filter=fsr", "--volume=100", "--aniso=1", p}},
  };
  for (const Case& c : cases) EXPECT_EQ(ArgsFor(c.ini), c.want) << c.ini;
}

class StartGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM::launcher_state = QM::LauncherState();
    QM::launcher_state.base_folder = dir.path();
    QM::launcher_state.settings_path = dir.file("settings.ini");
    setenv("QM_FAKE_GAME_OUT", dir.file("game.txt").c_str(), 1);
    setenv("LD_LIBRARY_PATH", "/opt/quillmere/lib", 1);
    unsetenv("QM_STARTED_BY");
  }
  void TearDown() override {
    unsetenv("QM_FAKE_GAME_OUT");
    unsetenv("QM_FAKE_GAME_EXIT");
    unsetenv("LD_LIBRARY_PATH");
    QM::started_by = "launcher";
  }
  // Waits for the game child, reaps it, returns its status.
  int FinishGame() {
    ChildProcess c;
    {
      std::lock_guard<std::mutex> lock(QM::launcher_mutex);
      c = QM::launcher_state.game_child;
    }
    int status = QM::PeekChildExit(c.pid);
    QM::ReapChild(c);
    return status;
  }
  qmtest::TempDir dir{"start-game"};
};

TEST_F(StartGameTest, ChildGetsOptionsFolderAndStarter) {
  qmtest::write_file(dir.file("settings.ini"), "[native]\nresolution=25\nvsync=false\n");
  setenv("QM_FAKE_GAME_EXIT", "76", 1);
  QM::started_by = "skip";
  ASSERT_TRUE(QM::StartGame());
  {
    std::lock_guard<std::mutex> lock(QM::launcher_mutex);
    EXPECT_TRUE(QM::launcher_state.game_running);
    EXPECT_GT(QM::launcher_state.game_child.pid, 0);
    EXPECT_EQ(QM::launcher_state.game_child.fd, -1);
    // The game stays in our group: a terminal's Ctrl+C ends both.
    EXPECT_EQ(getpgid(QM::launcher_state.game_child.pid), getpgrp());
  }
  EXPECT_EQ(FinishGame(), 76);
  EXPECT_EQ(getenv("QM_STARTED_BY"), nullptr) << "the launcher's own environment is left alone";
  std::string got = qmtest::read_file(dir.file("game.txt"));
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string want = "arg " + exe + "\narg --play\narg --layout=single\narg --scale=3\n" +
                     "arg --resolution=10\narg --filter=fsr\narg --volume=100\narg --aniso=1\n" +
                     "arg " + PowerDefault() + "\narg --vsync=off\n" + "cwd " +
                     std::filesystem::canonical(dir.path()).string() + "\n" +
                     "started_by skip\nld /opt/quillmere/lib\n";
  EXPECT_EQ(got, want);
}

TEST_F(StartGameTest, SettingsAreReadAnewAtEachStart) {
  qmtest::write_file(dir.file("settings.ini"), "[native]\nvolume=10\n");
  ASSERT_TRUE(QM::StartGame());
  EXPECT_EQ(FinishGame(), 0);
  EXPECT_NE(qmtest::read_file(dir.file("game.txt")).find("arg --volume=10\n"), std::string::npos);
  qmtest::write_file(dir.file("settings.ini"), "[native]\nvolume=20\n");
  ASSERT_TRUE(QM::StartGame());
  EXPECT_EQ(FinishGame(), 0);
  std::string got = qmtest::read_file(dir.file("game.txt"));
  EXPECT_NE(got.find("arg --volume=20\n"), std::string::npos) << got;
  EXPECT_NE(got.find("started_by launcher\n"), std::string::npos) << got;
}

// A missing working folder: the child starts, cannot change into it, and
// ends with 127 for the launcher's wait to see.
TEST_F(StartGameTest, MissingBaseFolderEndsTheChildWith127) {
  QM::launcher_state.base_folder = dir.file("gone");
  ASSERT_TRUE(QM::StartGame());
  EXPECT_EQ(FinishGame(), 127);
  EXPECT_FALSE(std::filesystem::exists(dir.file("game.txt")));
}

// --- Pages and folders through a fake xdg-open ---

class DesktopOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path = getenv("PATH") ? getenv("PATH") : "";
    qmtest::write_file(dir.file("xdg-open"),
                       "#!/bin/sh\necho \"$1\" >> '" + dir.file("opened.txt") + "'\n");
    chmod(dir.file("xdg-open").c_str(), 0755);
    setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
  // Waits until n lines were written by the fake.
  std::string Opened(size_t n) {
    std::string text;
    qmtest::wait_for(
        [&] {
          text = qmtest::read_file(dir.file("opened.txt"));
          return size_t(std::count(text.begin(), text.end(), '\n')) >= n;
        },
        20000);
    return text;
  }
  qmtest::TempDir dir{"xdg"};
  std::string old_path;
};

TEST_F(DesktopOpenTest, OnlyHttpsAddressesOpen) {
  for (const char* refused : {"", "http://example.org/", "HTTPS://example.org/", "https:/x",
                              "file:///etc/passwd", "-https://example.org/"}) {
    QM::OpenPage(refused);
  }
  QM::OpenPage("https://");
  QM::OpenPage("https://example.org/a b");
  std::string text = Opened(2);
  // The refused ones started nothing, so only the two accepted lines are there,
  // in either order (each opener runs on its own).
  EXPECT_EQ(text.size(), std::string("https://\nhttps://example.org/a b\n").size()) << text;
  EXPECT_NE(text.find("https://\n"), std::string::npos);
  EXPECT_NE(text.find("https://example.org/a b\n"), std::string::npos);
}

TEST_F(DesktopOpenTest, FolderIsCreatedThenOpened) {
  std::string folder = dir.file("a/b/logs");
  QM::OpenFolder(folder);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(Opened(1), folder + "\n");
}

}  // namespace

// With --play this program stands in for the game: it writes what it was
// given to $QM_FAKE_GAME_OUT and exits with $QM_FAKE_GAME_EXIT.
int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--play") == 0) {
    const char* out = getenv("QM_FAKE_GAME_OUT");
    if (!out) return 2;
    std::ofstream f(out, std::ios::trunc);
    for (int i = 0; i < argc; ++i) f << "arg " << argv[i] << "\n";
    f << "cwd " << std::filesystem::current_path().string() << "\n";
    const char* by = getenv("QM_STARTED_BY");
    const char* ld = getenv("LD_LIBRARY_PATH");
    f << "started_by " << (by ? by : "(unset)") << "\nld " << (ld ? ld : "(unset)") << "\n";
    f.close();
    const char* code = getenv("QM_FAKE_GAME_EXIT");
    return code ? atoi(code) : 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
