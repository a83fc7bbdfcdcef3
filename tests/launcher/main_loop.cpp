// The launcher process whole, under Xvfb: each case runs this program as the
// launcher in a child of its own, and the launcher's game child is this
// program again. Everything both sides did lands, in order, in one trace
// file, so the cases compare traces and never wait on time.
//
//   --play ...       the game: appends "game <n> <code> <starter>" to the
//                    trace and ends with the n-th of $QM_FAKE_GAME_CODES
//                    ("kill" ends it by SIGKILL). It also leaves a session log.
//   --scenario <r>   the launcher: "launcher" and "skip" run RunLauncher
//                    (false/true), "direct" StartDirect. Every window frame
//                    appends "frame <shown> logs=<n> <step>" and carries out
//                    the next of $QM_TEST_STEPS (none left: the window closes).
#include <SDL2/SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/launcher_internal.h"
#include "overlay/overlay.h"
#include "runtime/runtime.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdump/mkdump.h"
#include "video/video.h"
#include "video/video_internal.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

void Trace(const std::string& line) {
  const char* path = getenv("QM_TRACE");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t n = write(fd, text.data(), text.size());
  (void)n;
  close(fd);
}

int FakeGame() {
  const std::string trace = getenv("QM_TRACE") ? getenv("QM_TRACE") : "";
  const std::string before = qmtest::read_file(trace);
  int n = 1;
  for (size_t at = 0; (at = before.find("game ", at)) != std::string::npos; ++at)
    if (at == 0 || before[at - 1] == '\n') ++n;
  std::vector<std::string> codes =
      Split(getenv("QM_FAKE_GAME_CODES") ? getenv("QM_FAKE_GAME_CODES") : "");
  std::string code = size_t(n) <= codes.size() ? codes[size_t(n - 1)] : "0";
  const char* by = getenv("QM_STARTED_BY");
  Trace("game " + std::to_string(n) + " " + code + " " + (by ? by : "(unset)"));
  fs::create_directories("user/logs");
  qmtest::write_file("user/logs/quillmere_2026-01-0" + std::to_string(n) + "_10-00-00.log",
                     "[10:00:00 +0.000] start: quillmere 0.1.1\n");
  if (code == "kill") raise(SIGKILL);
  return atoi(code.c_str());
}

// A build whose tool runs until it is ended, waited for the way the build
// thread waits for its tools.
void WaitForFakeBuild(QM::ChildProcess child) {
  int status = QM::PeekChildExit(child.pid);
  Trace("build ended " + std::to_string(status));
  std::lock_guard<std::mutex> lock(QM::launcher_mutex);
  QM::ReapChild(QM::launcher_state.build_child);
  QM::launcher_state.build_running = false;
}

std::vector<std::string> g_steps;
size_t g_next_step = 0;

void ScriptedFrame() {
  std::string step = g_next_step < g_steps.size() ? g_steps[g_next_step++] : "end";
  const bool shown = (SDL_GetWindowFlags(video_window()) & SDL_WINDOW_SHOWN) != 0;
  size_t logs;
  {
    std::lock_guard<std::mutex> lock(QM::launcher_mutex);
    logs = QM::launcher_state.logs.size();
  }
  Trace("frame " + std::to_string(shown) + " logs=" + std::to_string(logs) + " " + step);
  if (step == "play") {
    HandleLauncherAction(QM::OverlayAction::Play, nullptr);
  } else if (step == "quit") {
    HandleLauncherAction(QM::OverlayAction::Quit, nullptr);
  } else if (step == "build") {
    QM::ChildProcess child;
    if (!QM::SpawnProcess({"sleep", "60"}, "", false, "", true, child)) return;
    Trace("build started");
    std::lock_guard<std::mutex> lock(QM::launcher_mutex);
    QM::launcher_state.build_running = true;
    QM::launcher_state.build_child = child;
    QM::launcher_state.build_thread = std::thread(WaitForFakeBuild, child);
  } else if (step == "update") {
    std::lock_guard<std::mutex> lock(QM::launcher_mutex);
    QM::launcher_state.installed_update = getenv("QM_TEST_UPDATE");
    QM::launcher_state.quit = true;
  } else if (step == "end") {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  }
}

int Scenario(const std::string& role) {
  g_steps = Split(getenv("QM_TEST_STEPS") ? getenv("QM_TEST_STEPS") : "");
  video_tick_calls.apply_actions = ScriptedFrame;
  if (role == "direct") return StartDirect();
  return RunLauncher(role == "skip" ? 1 : 0);
}

// A user folder whose game file and native code are ready to play.
class LauncherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path qm = fs::path(home.path()) / "user" / "qm";
    fs::create_directories(qm / "recomp");
    mkdump::Recipe r;
    r.code = mkdump::pattern(0x1000, 1);
    r.program_id = dump_program_of_region(0);
    std::string game = home.file("game.3ds"), why;
    ASSERT_TRUE(mkdump::write_dump(r, game, nullptr, &why)) << why;
    fs::resize_file(game, 16u << 20);
    qmtest::write_file((qm / "game-path.txt").string(), game + "\n");
    qmtest::write_file((qm / "recomp" / "libqm_aot.so").string(), "");
    char program[32];
    snprintf(program, sizeof program, "%016llx",
             static_cast<unsigned long long>(dump_program_of_region(0)));
    qmtest::write_file((qm / "recomp" / "module.json").string(),
                       std::string("{\"runtime_sha256\": \"") + QM::kRuntimeDigest +
                           "\", \"built\": \"today\", \"program_id\": \"" + program + "\"}\n");
  }

  struct Run {
    int exit_code = -1;
    std::string trace;
    std::string log;     // user/launcher.log
    std::string output;  // what reached the standard streams it started with
  };
  Run Launch(const std::string& role, const std::string& codes, const std::string& steps,
             std::vector<std::pair<std::string, std::string>> env = {},
             const std::vector<std::string>& unset = {}) {
    qmtest::ChildCommand cmd;
    cmd.args = {fs::read_symlink("/proc/self/exe").string(), "--scenario", role};
    cmd.env = {{"QM_NATIVE_HOME", home.path()},
               {"APPIMAGE", home.file("Quillmere.AppImage")},
               {"QM_TRACE", home.file("trace.txt")},
               {"QM_FAKE_GAME_CODES", codes},
               {"QM_TEST_STEPS", steps},
               {"ZUM_NO_MESSAGE_BOX", "1"},
               {"QM_UPDATE_URL", "off"}};  // no release list from the network
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.unset_env = {"ZUM_QM_FPS60_INSTALL", "LD_LIBRARY_PATH"};
    for (const auto& kv : env)
      if (kv.first == "LD_LIBRARY_PATH") cmd.unset_env.pop_back();
    cmd.unset_env.insert(cmd.unset_env.end(), unset.begin(), unset.end());
    cmd.timeout_s = 120;
    qmtest::ChildResult result = qmtest::run_child(cmd);
    EXPECT_FALSE(result.timed_out) << result.output;
    Run run;
    run.exit_code = result.exit_code;
    run.output = result.output;
    run.trace = qmtest::read_file(home.file("trace.txt"));
    run.log = qmtest::read_file(home.file("user/launcher.log"));
    return run;
  }

  qmtest::TempDir home{"launcher-main"};
};

TEST_F(LauncherProcess, RestartsStayHiddenAndAClosedGameClosesTheLauncher) {
  Run r = Launch("launcher", "75,75,75,0", "play");
  EXPECT_EQ(r.trace,
            "frame 1 logs=0 play\n"
            "game 1 75 launcher\ngame 2 75 launcher\ngame 3 75 launcher\ngame 4 0 launcher\n")
      << r.log;
  EXPECT_EQ(r.exit_code, 0) << r.log;
  EXPECT_TRUE(qmtest::has_line(r.log, "launcher: the game ended (75)")) << r.log;
  EXPECT_TRUE(qmtest::has_line(r.log, "launcher: the game was closed: the launcher closes too"))
      << r.log;
}

TEST_F(LauncherProcess, QuitToLauncherAndACrashBringTheWindowBack) {
  // The window comes back shown, with the log the game just wrote listed.
  Run r = Launch("launcher", "76,kill", "play,wait,play,quit");
  EXPECT_EQ(r.trace,
            "frame 1 logs=0 play\ngame 1 76 launcher\n"
            "frame 1 logs=1 wait\nframe 1 logs=1 play\ngame 2 kill launcher\n"
            "frame 1 logs=2 quit\n")
      << r.log;
  EXPECT_EQ(r.exit_code, 0) << r.log;
  EXPECT_TRUE(qmtest::has_line(r.log, "launcher: the game ended (76)")) << r.log;
  EXPECT_TRUE(qmtest::has_line(r.log, "launcher: the game ended (137)")) << r.log;
}

TEST_F(LauncherProcess, DirectStartRunsTheGameWithoutAWindow) {
  Run r = Launch("direct", "75,0", "");
  EXPECT_EQ(r.trace, "game 1 75 direct\ngame 2 0 direct\n") << r.log;
  EXPECT_EQ(r.exit_code, 0) << r.log;
}

TEST_F(LauncherProcess, SkippedLauncherOpensOnQuitToLauncherAndPlaysAsItself) {
  qmtest::write_file(home.file("user/qm/settings.ini"), "[General]\nskip_launcher=true\n");
  Run r = Launch("skip", "76,0", "play");
  EXPECT_EQ(r.trace, "game 1 76 skip\nframe 1 logs=1 play\ngame 2 0 launcher\n") << r.log;
  EXPECT_EQ(r.exit_code, 0) << r.log;
  EXPECT_TRUE(qmtest::has_line(r.log, "launcher: the game's Quit to the launcher: the launcher"))
      << r.log;
}

TEST_F(LauncherProcess, AWaitingUpdateOpensTheWindowInsteadOfTheGame) {
  qmtest::write_file(home.file("user/qm/settings.ini"), "[General]\nskip_launcher=true\n");
  qmtest::write_file(home.file("Quillmere.AppImage"), "old");
  fs::create_directories(home.file("user/qm/update"));
  // The last look found a newer release; only one this AppImage can install
  // (its digest published) holds the game back.
  struct Case {
    const char* digest;
    const char* trace;
  } cases[] = {{"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                "frame 1 logs=0 quit\n"},
               {"", "game 1 0 skip\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    fs::remove(home.file("trace.txt"));
    qmtest::write_file(
        home.file("user/qm/update/releases.json"),
        std::string(R"([{"tag_name":"v99.0.0","html_url":"https://page.invalid/","assets":[)"
                    R"({"name":"Quillmere-x86_64.AppImage","browser_download_url":)"
                    R"("https://dl.invalid/a","digest":")") +
            c.digest + R"(","size":3}]}])");
    // This start's own look fails at once, without the network.
    Run r = Launch("skip", "0", "quit", {{"QM_UPDATE_URL", "file:///nonexistent/releases.json"}});
    EXPECT_EQ(r.trace, c.trace) << r.log;
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_EQ(qmtest::has_line(r.log, "launcher: a newer release to install: the launcher"),
              *c.digest != 0)
        << r.log;
  }
}

TEST_F(LauncherProcess, NoWindowAfterADirectStartEndsWithOne) {
  Run r = Launch("direct", "76", "", {{"SDL_VIDEODRIVER", "no-such-driver"}});
  EXPECT_EQ(r.trace, "game 1 76 direct\n") << r.log;
  EXPECT_EQ(r.exit_code, 1) << r.log;
  EXPECT_TRUE(qmtest::has_line(r.log, "launcher: no window (Vulkan or OpenGL 3.3 is needed)"))
      << r.log;
}

// Its stderr is the log by then: the terminal it started from still hears
// why no window came.
TEST_F(LauncherProcess, NoDisplayIsToldOnTheTerminal) {
  Run r = Launch("launcher", "", "", {}, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  EXPECT_EQ(r.exit_code, 1) << r.log;
  EXPECT_EQ(r.trace, "") << r.log;
  EXPECT_TRUE(qmtest::has_line(
      r.output,
      "quillmere: the launcher has no window: no display found: neither X11 nor "
      "Wayland answered (DISPLAY, WAYLAND_DISPLAY), and SDL's offscreen driver shows "
      "nothing (its log: " +
          home.file("user/launcher.log") + ")"))
      << r.output << r.log;
  EXPECT_TRUE(qmtest::has_line(r.log, "launcher: no window (Vulkan or OpenGL 3.3 is needed)"))
      << r.log;
}

TEST_F(LauncherProcess, UnusableGameFileOpensTheWindowInstead) {
  fs::remove(home.file("user/qm/recomp/libqm_aot.so"));
  Run r = Launch("direct", "0", "play");
  // Play is refused while the native code is missing; the window then closes.
  EXPECT_EQ(r.trace, "frame 1 logs=0 play\nframe 1 logs=0 end\n") << r.log;
  EXPECT_EQ(r.exit_code, 0) << r.log;
  EXPECT_TRUE(qmtest::has_line(
      r.log,
      "launcher: the game cannot start yet (the game file or the native code): the launcher"))
      << r.log;
}

TEST_F(LauncherProcess, ClosingTheWindowEndsARunningBuild) {
  Run r = Launch("launcher", "", "build,wait");
  // The build's tool got SIGTERM and its thread was joined before the end.
  EXPECT_EQ(r.trace,
            "frame 1 logs=0 build\nbuild started\nframe 1 logs=0 wait\nframe 1 logs=0 end\n"
            "build ended 143\n")
      << r.log;
  EXPECT_EQ(r.exit_code, 0) << r.log;
}

TEST_F(LauncherProcess, InstalledUpdateReplacesTheLauncher) {
  const std::string update = home.file("new-quillmere");
  qmtest::write_file(update, "#!/bin/sh\necho \"updated $0 $* LD=${LD_LIBRARY_PATH-unset}\" >> \"" +
                                 home.file("trace.txt") + "\"\nexit 7\n");
  chmod(update.c_str(), 0755);
  Run r = Launch("launcher", "", "update",
                 {{"QM_TEST_UPDATE", update}, {"LD_LIBRARY_PATH", "/opt/old"}});
  EXPECT_EQ(r.trace, "frame 1 logs=0 update\nupdated " + update + " --launcher LD=unset\n")
      << r.log;
  EXPECT_EQ(r.exit_code, 7) << "the new program's own end";

  fs::remove(home.file("trace.txt"));
  Run gone = Launch("launcher", "", "update", {{"QM_TEST_UPDATE", home.file("missing")}});
  EXPECT_EQ(gone.exit_code, 0);
  EXPECT_TRUE(qmtest::has_line(gone.log, "launcher: could not start the new version")) << gone.log;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--play") == 0) return FakeGame();
  if (argc > 2 && strcmp(argv[1], "--scenario") == 0) return Scenario(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
