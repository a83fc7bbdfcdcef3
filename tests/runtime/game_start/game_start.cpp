// The game process started for real: a dump built by the test dump builder,
// a test module, and the placeholder window's test switches to end it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tools/mkdump/mkdump.h"
#include "tools/mkdump/romfs_builder.h"

using qmtest::has_line;
using qmtest::QuillmereRun;

namespace {

const std::string kSpin = QM_BUILD_DIR "/test_modules/qmmod_game_spin.so";
const std::string kReturn = QM_BUILD_DIR "/test_modules/qmmod_game_return.so";

// A folder holding a small game dump ("game.3ds") whose code is "b ." at 0x00100000.
std::string make_game_folder() {
  std::string dir = qmtest::make_temp_dir("start");
  mkdump::Recipe recipe;
  for (int i = 0; i < 64; ++i) {
    for (uint8_t b : {0xFE, 0xFF, 0xFF, 0xEA}) recipe.code.push_back(b);
  }
  // A real RomFS image: a game mod with a romfs folder lays itself over it.
  mkdump::RomfsTree romfs;
  romfs.add_file("data/file.bin", mkdump::pattern(4096, 7));
  recipe.romfs_level3 = romfs.build();
  mkdump::Layout layout;
  std::string why;
  EXPECT_TRUE(mkdump::write_dump(recipe, dir + "/game.3ds", &layout, &why)) << why;
  // A settings file of its own keeps the mods folders inside the test's folder.
  EXPECT_EQ(system(("mkdir -p " + dir + "/user/qm").c_str()), 0);
  qmtest::write_file(dir + "/user/qm/settings.ini", "");
  return dir;
}

QuillmereRun play(std::vector<std::string> extra,
                  std::vector<std::pair<std::string, std::string>> env = {},
                  const std::string& module = kSpin) {
  std::string dir = make_game_folder();
  std::vector<std::string> args = {"--play", "--dump", dir + "/game.3ds", "--module", module};
  args.insert(args.end(), extra.begin(), extra.end());
  bool has_exit = false;
  for (auto& [k, v] : env) has_exit |= k == "ZUM_TEST_STUB_EXIT";
  if (!has_exit) env.emplace_back("ZUM_TEST_STUB_EXIT", "3,0");
  return qmtest::run_quillmere(QM_BIN, args, env, dir);
}

// The value a placeholder recorded after "<name> ", or "" when it was not called.
std::string recorded(const std::string& calls, const std::string& name) {
  size_t pos = calls.find(name + " ");
  if (pos == std::string::npos) return "";
  size_t end = calls.find('\n', pos);
  return calls.substr(pos + name.size() + 1, end - pos - name.size() - 1);
}

}  // namespace

TEST(GameStart, FpsRequestsSnapAndChooseInterpolation) {
  struct Case {
    std::string option;
    bool no_interp;
    std::string line;
  } cases[] = {
      {"--fps=75", false, "native: 60 FPS (the game's own 30, the pictures between interpolated)"},
      {"--fps=200", false,
       "native: 144 FPS (the game's own 30, the pictures between interpolated)"},
      {"--fps=59", false, "native: 30 FPS (the game's own 30)"},
      {"--fps=120", true, "native: 120 FPS (the game's own 30, no interpolation: each frame shown "
                          "longer)"},
  };
  for (auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> env;
    if (c.no_interp) env.emplace_back("ZUM_NO_INTERP", "1");
    QuillmereRun r = play({c.option}, env);
    EXPECT_EQ(r.result.exit_code, 0) << r.all;
    EXPECT_TRUE(has_line(r.all, c.line)) << c.option << "\n" << r.all;
  }
}

TEST(GameStart, ScaleVolumeAndMute) {
  std::string settings = qmtest::make_temp_dir("zs") + "/launcher.json";
  qmtest::write_file(settings, "{\"scale\": 3}");

  // The single layout's window is 240 pixels high per scale step, in the
  // window aspect (16:9).
  QuillmereRun from_file = play({}, {{"ZUM_SETTINGS", settings}});
  EXPECT_NE(from_file.all.find("video: display: the window windowed, 1280x720;"), std::string::npos)
      << from_file.all;
  // --scale=0 falls back to 2 even over the launcher's file.
  QuillmereRun zero = play({"--scale=0"}, {{"ZUM_SETTINGS", settings}});
  EXPECT_NE(zero.all.find("video: display: the window windowed, 853x480;"), std::string::npos)
      << zero.all;

  struct Case {
    std::vector<std::string> options;
    std::string audio;
  } cases[] = {
      {{"--volume=250"}, "on"},
      {{"--volume=-5"}, "on"},
      {{"--volume=40"}, "on"},
      {{"--mute", "--volume=40"}, "muted"},
  };
  for (auto& c : cases) {
    QuillmereRun r = play(c.options);
    EXPECT_TRUE(has_line(r.all, "native: boot (input=default, audio=" + c.audio + ")")) << r.all;
  }
}

TEST(GameStart, DisplayOptionsReachTheWindowSettings) {
  std::string settings = qmtest::make_temp_dir("zs") + "/launcher.json";
  qmtest::write_file(settings,
                     "{\"scale\": 3, \"filter\": \"fsr\", \"vsync\": \"off\", "
                     "\"resolution\": \"4\", \"layout\": \"stacked\"}");
  // The file's pairs first, then the command line: its filter wins. Outside
  // the 3DS mode every layout is the single one.
  QuillmereRun r = play({"--filter=sharp", "--aniso=8", "--window-aspect=21:9", "--layout=side"},
                        {{"ZUM_SETTINGS", settings}});
  EXPECT_EQ(r.result.exit_code, 0) << r.all;
  EXPECT_NE(r.all.find("native: running at 4x internal resolution, 60 FPS, V-Sync off, sharp pixel "
                       "upscaling, anisotropic filtering 8x,"),
            std::string::npos)
      << r.all;
  // The file's scale 3 asks for 1680x720, which the test's 1280-wide screen
  // cannot hold: the window takes the largest scale that fits, 2.
  EXPECT_NE(r.all.find("video: display: the window windowed, 1120x480;"), std::string::npos) << r.all;
  EXPECT_NE(r.all.find("; layout single, window aspect 2.33\n"), std::string::npos) << r.all;
}

// SDL's dummy video driver has neither Vulkan nor OpenGL: no presenter can
// start, and the message box is left out in tests (ZUM_NO_MESSAGE_BOX) for its
// line, which gives Vulkan's reason first.
TEST(GameStart, NoWindowEndsTheStartWithTheMessage) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string reason;
  } cases[] = {
      {{{"SDL_VIDEODRIVER", "dummy"}}, "Reason: Vulkan support is "},
      {{{"SDL_VIDEODRIVER", "dummy"}, {"ZUM_NO_VULKAN", "1"}}, "Reason: ZUM_NO_VULKAN=1; OpenGL: "},
  };
  for (auto& c : cases) {
    QuillmereRun r = play({}, c.env);
    EXPECT_EQ(r.result.exit_code, 1) << r.all;
    EXPECT_TRUE(has_line(r.all, "native: video init failed")) << r.all;
    size_t at = r.all.find(
        "video: (the message, left out: ZUM_NO_MESSAGE_BOX) Quillmere could not "
        "open its window: it needs a graphics driver\n");
    ASSERT_NE(at, std::string::npos) << r.all;
    size_t reason = r.all.find(c.reason, at);
    EXPECT_NE(reason, std::string::npos) << r.all;
    EXPECT_NE(r.all.find("; OpenGL: ", reason), std::string::npos) << r.all;
    EXPECT_NE(r.all.find("\nDetails: user/logs/quillmere_", at), std::string::npos) << r.all;
    EXPECT_EQ(r.calls.find("OverlayInit"), std::string::npos) << r.calls;
  }
}

// Without a display SDL would fall back to its offscreen driver and the game
// run unseen: the start ends with the reason instead. A driver asked for by
// name (the dummy one above) is still taken.
TEST(GameStart, NoDisplayEndsTheStartSayingSo) {
  std::string dir = make_game_folder();
  qmtest::ChildCommand cmd =
      qmtest::quillmere_command(QM_BIN, {"--play", "--dump", dir + "/game.3ds", "--module", kSpin},
                                {{"ZUM_TEST_STUB_EXIT", "3,0"}}, dir);
  cmd.unset_env.insert(cmd.unset_env.end(), {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"});
  QuillmereRun r = qmtest::run_quillmere_command(cmd);
  EXPECT_EQ(r.result.exit_code, 1) << r.all;
  EXPECT_TRUE(has_line(r.all,
                       "video: no display found: neither X11 nor Wayland answered (DISPLAY, "
                       "WAYLAND_DISPLAY), and SDL's offscreen driver shows nothing"))
      << r.all;
  EXPECT_TRUE(has_line(r.all, "native: video init failed")) << r.all;
  EXPECT_NE(r.all.find("\nReason: no display found: "), std::string::npos) << r.all;
}

TEST(GameStart, PowerSavingOption) {
  QuillmereRun yes = play({"--power-saving=yes"});
  EXPECT_NE(yes.all.find("power-saving waits off;"), std::string::npos) << yes.all;
  QuillmereRun on = play({"--power-saving=on"});
  EXPECT_NE(on.all.find("power-saving waits on;"), std::string::npos) << on.all;
  QuillmereRun one = play({"--power-saving=1", "--input=none"});
  EXPECT_NE(one.all.find("power-saving waits on;"), std::string::npos) << one.all;
  EXPECT_TRUE(has_line(one.all, "native: boot (input=none, audio=on)")) << one.all;
}

TEST(GameStart, TexturePackAndShaderPreloadOptions) {
  // The user folder's game mod and pack are taken up at start, the pack only
  // while no pack is named on the command line.
  auto with_mods = [](std::vector<std::string> extra, std::string* user) {
    std::string dir = make_game_folder();
    *user = dir + "/user/";
    EXPECT_EQ(
        system(("mkdir -p " + *user + "mods/textures/hd " + *user + "mods/game/m/romfs").c_str()),
        0);
    std::vector<std::string> args = {"--play", "--dump", dir + "/game.3ds", "--module", kSpin};
    args.insert(args.end(), extra.begin(), extra.end());
    return qmtest::run_quillmere(QM_BIN, args, {{"ZUM_TEST_STUB_EXIT", "3,0"}}, dir);
  };
  std::string user;
  QuillmereRun plain = with_mods({}, &user);
  EXPECT_TRUE(has_line(plain.all, "qm: texture pack " + user +
                                      "mods/textures/hd/: 0 textures (legacy hash)"))
      << plain.all;
  EXPECT_TRUE(has_line(plain.all, "qm: game mod " + user + "mods/game/m/")) << plain.all;
  EXPECT_EQ(plain.result.exit_code, 0) << plain.all;

  QuillmereRun r = with_mods({"--texture-pack", "/packs/hd", "--preload-shaders=off"}, &user);
  EXPECT_EQ(r.result.exit_code, 0) << r.all;
  EXPECT_TRUE(has_line(r.all, "qm: texture pack /packs/hd not found")) << r.all;
  EXPECT_EQ(r.all.find("qm: texture pack " + user + "mods/textures/hd/"), std::string::npos)
      << r.all;
  EXPECT_TRUE(has_line(r.all, "qm: game mod " + user + "mods/game/m/")) << r.all;
}

TEST(GameStart, ExitRequestsEndTheProcessWithTheirCode) {
  struct Case {
    std::string exit;
    int code;
    std::string line;
    std::string session_end;  // in the log's "exit:" line
  } cases[] = {
      {"4,0", 0, "native: window closed", "the window was closed"},
      {"4,75", 75, "native: restart", "Restart: the game starts again"},
      {"4,76", 76, "native: quit to the launcher", "Quit to the launcher"},
      // video_frame reports the window gone
      {"4,-1", 0, "native: window closed", "the window was closed"},
  };
  for (auto& c : cases) {
    QuillmereRun r = play({}, {{"ZUM_TEST_STUB_EXIT", c.exit}});
    EXPECT_EQ(r.result.exit_code, c.code) << c.exit << "\n" << r.all;
    EXPECT_TRUE(has_line(r.all, c.line)) << c.exit << "\n" << r.all;
    EXPECT_NE(r.all.find("exit: the session ended (" + c.session_end + ") after "),
              std::string::npos)
        << c.exit << "\n" << r.all;
  }
}

TEST(GameStart, GuestMainReturningEndsTheGame) {
  QuillmereRun r = play({}, {{"ZUM_TEST_STUB_EXIT", "-1,0"}}, kReturn);
  EXPECT_EQ(r.result.exit_code, 0) << r.all;
  EXPECT_TRUE(has_line(r.all, "native: guest main returned")) << r.all;
  EXPECT_NE(r.all.find("exit: the session ended (the game's main returned)"), std::string::npos)
      << r.all;
}

TEST(GameStart, DumpFromTheEnvironmentOrTheGamePathFile) {
  std::string dir = make_game_folder();
  QuillmereRun r = qmtest::run_quillmere(
      QM_BIN, {"--play", "--module", kSpin},
      {{"QM_DUMP", dir + "/game.3ds"}, {"ZUM_TEST_STUB_EXIT", "2,0"}}, dir);
  EXPECT_EQ(r.result.exit_code, 0) << r.all;
  EXPECT_TRUE(has_line(r.all, "native: window closed")) << r.all;

  // Without QM_DUMP the launcher's game-path.txt names it (its first line).
  ASSERT_EQ(system(("mkdir -p " + dir + "/user/qm").c_str()), 0);
  qmtest::write_file(dir + "/user/qm/game-path.txt", dir + "/game.3ds\r\nnot a path\n");
  QuillmereRun from_file = qmtest::run_quillmere(QM_BIN, {"--play", "--module", kSpin},
                                                 {{"ZUM_TEST_STUB_EXIT", "2,0"}}, dir);
  EXPECT_EQ(from_file.result.exit_code, 0) << from_file.all;
}

TEST(GameStart, MissingModuleFile) {
  QuillmereRun r = play({}, {}, "/nonexistent/libqm_aot.so");
  EXPECT_EQ(r.result.exit_code, 1);
  EXPECT_TRUE(has_line(r.all, "native: no recompiled code at /nonexistent/libqm_aot.so: build it "
                              "in the launcher (Native code)"))
      << r.all;
  // A start failure returns from main: the log's own exit handler closes it.
  EXPECT_NE(r.all.find("exit: the session ended (the program ended)"), std::string::npos) << r.all;
}

// A module named without a folder is the file of that name in the working
// folder, never one the loader finds on its own search path.
TEST(GameStart, ModuleNamedWithoutAFolderIsTheOneInTheWorkingFolder) {
  std::string dir = make_game_folder();
  ASSERT_EQ(system(("cp " + kReturn + " " + dir + "/libqm_aot.so").c_str()), 0);
  QuillmereRun r = qmtest::run_quillmere(QM_BIN, {"--play", "--dump", "game.3ds", "--module", "libqm_aot.so"},
                                         {{"ZUM_TEST_STUB_EXIT", "-1,0"}}, dir);
  EXPECT_EQ(r.result.exit_code, 0) << r.all;
  EXPECT_NE(r.all.find("entry points in 1 shards from libqm_aot.so"), std::string::npos) << r.all;
  EXPECT_TRUE(has_line(r.all, "native: guest main returned")) << r.all;
}

// A dump path naming a pipe or a folder is refused at once, never waited on.
TEST(GameStart, DumpThatIsNoFileIsRefusedAtOnce) {
  std::string dir = qmtest::make_temp_dir("start");
  ASSERT_EQ(mkfifo((dir + "/pipe.3ds").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir + "/folder.3ds").c_str(), 0755), 0);
  for (const char* name : {"pipe.3ds", "folder.3ds"}) {
    // A settings path inside the folder keeps the mods folders there too.
    QuillmereRun r = qmtest::run_quillmere(QM_BIN,
                                           {"--play", "--dump", dir + "/" + name, "--module", kSpin,
                                            "--settings", "user/qm/settings.ini"},
                                           {}, dir, 30);
    EXPECT_FALSE(r.result.timed_out) << name;
    EXPECT_EQ(r.result.exit_code, 1) << r.all;
    EXPECT_TRUE(has_line(r.all, "native: cannot open " + dir + "/" + name)) << r.all;
  }
}

// The reader of stderr leaves (quillmere ... 2>&1 | head -2): the echo stops
// for good, and the game plays on to its normal end with a whole log.
TEST(GameStart, ReaderOfStderrLeavingEndsOnlyTheEcho) {
  std::string dir = make_game_folder();
  qmtest::ChildCommand cmd = qmtest::quillmere_command(
      QM_BIN, {"--play", "--dump", "game.3ds", "--module", kSpin}, {{"ZUM_TEST_STUB_EXIT", "30,0"}},
      dir);
  cmd.read_limit = 1;
  QuillmereRun r = qmtest::run_quillmere_command(cmd);
  EXPECT_EQ(r.result.signal, 0);
  EXPECT_EQ(r.result.exit_code, 0) << r.all;
  std::vector<std::string> logs = qmtest::read_session_logs(dir);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("native: window closed\n"), std::string::npos) << logs[0];
  EXPECT_NE(logs[0].find("exit: the session ended (the window was closed)"), std::string::npos)
      << logs[0];
}

// Started with a standard descriptor closed (2>&-, 1>&-, 0<&-): the log is
// the usual one, and never copies its own lines into itself.
TEST(GameStart, ClosedStandardDescriptorsGiveANormalLog) {
  for (int fd : {2, 1, 0}) {
    std::string dir = make_game_folder();
    qmtest::ChildCommand cmd = qmtest::quillmere_command(
        QM_BIN, {"--play", "--dump", "game.3ds", "--module", kSpin}, {{"ZUM_TEST_STUB_EXIT", "30,0"}},
        dir);
    cmd.closed_fds = {fd};
    QuillmereRun r = qmtest::run_quillmere_command(cmd);
    EXPECT_EQ(r.result.exit_code, 0) << "fd " << fd << "\n" << r.result.output;
    std::vector<std::string> logs = qmtest::read_session_logs(dir);
    ASSERT_EQ(logs.size(), 1u) << "fd " << fd;
    const std::string& log = logs[0];
    EXPECT_LT(log.size(), 64u * 1024) << "fd " << fd;
    static const std::regex kTwice(R"((^|\n)\[[0-9:.]+ \+[0-9.]+\] \[[0-9:.]+ \+[0-9.]+\] )");
    EXPECT_FALSE(std::regex_search(log, kTwice)) << "fd " << fd << "\n" << log.substr(0, 2000);
    EXPECT_NE(log.find("native: Quillmere "), std::string::npos) << "fd " << fd;
    EXPECT_EQ(log.find("native: Quillmere "), log.rfind("native: Quillmere ")) << "fd " << fd;
    EXPECT_NE(log.find("exit: the session ended (the window was closed)"), std::string::npos)
        << "fd " << fd << "\n" << log;
  }
}

TEST(GameStart, StartAndStopOrder) {
  QuillmereRun r = play({});
  ASSERT_EQ(r.result.exit_code, 0) << r.all;
  // The time to the first picture, for the start's speed goal.
  EXPECT_NE(r.all.find("video: the first picture shown "), std::string::npos) << r.all;
  // The calls that still reach placeholders, in the order of the start and the stop.
  const std::vector<std::string> expected = {};
  std::vector<std::string> got;
  for (size_t a = 0, b; a < r.calls.size(); a = b + 1) {
    b = r.calls.find('\n', a);
    if (b == std::string::npos) b = r.calls.size();
    std::string name = r.calls.substr(a, b - a);
    name = name.substr(0, name.find(' '));
    for (auto& e : expected) {
      if (e == name) got.push_back(name);
    }
  }
  EXPECT_EQ(got, expected) << r.calls;
}

TEST(GameStart, TwoSecondCheckWritesTheReportAndRunsTheTestSwitches) {
  // 150 ticks at 60 FPS take 2.5 s: one 2 s check, whose report is due at once
  // with a 1 s period.
  QuillmereRun r = play({"--fps=60"}, {{"ZUM_TEST_STUB_EXIT", "150,0"},
                                       {"ZUM_STATS_EVERY", "1"},
                                       {"ZUM_PEEK", "100000,2"},
                                       {"ZUM_HANG_AT", "0"}});
  ASSERT_EQ(r.result.exit_code, 0) << r.all;
  size_t at = r.all.find("native: frames=");
  ASSERT_NE(at, std::string::npos) << r.all;
  std::string frames_line = r.all.substr(at, r.all.find('\n', at) - at);
  EXPECT_NE(frames_line.find(" game-fps=0.0 "), std::string::npos) << frames_line;
  // The check comes at the first tick past 2 s: on a slow machine that tick
  // may come later, and the report covers the time since the start.
  std::smatch window;
  static const std::regex kWindow(R"(\(the last ([0-9]+) s)");
  ASSERT_TRUE(std::regex_search(frames_line, window, kWindow)) << frames_line;
  EXPECT_GE(std::stoi(window[1].str()), 2) << frames_line;
  EXPECT_EQ(frames_line.find("a dip"), std::string::npos) << "no game frame yet is no dip";
  // No list ran; the renderer's set-up at the start submits one batch of its own.
  unsigned batches = 99;
  at = r.all.find("native: vk draws=0 batches=");
  ASSERT_NE(at, std::string::npos) << r.all;
  ASSERT_EQ(sscanf(r.all.c_str() + at, "native: vk draws=0 batches=%u ", &batches), 1) << r.all;
  EXPECT_LE(batches, 1u) << r.all;
  EXPECT_NE(r.all.find("native: memory: this program "), std::string::npos) << r.all;
  // The guest code at 0x00100000 is "b ." twice over.
  EXPECT_TRUE(has_line(r.all, "peek 00100000: eafffffe eafffffe")) << r.all;
  EXPECT_TRUE(has_line(r.all, "hang: report at 0 s (ZUM_HANG_AT)")) << r.all;
  EXPECT_NE(r.all.find("hang: gsp gx_busy 0 gx_pending 0 irq_hold 0 nheld 0 snapshots 0"),
            std::string::npos)
      << r.all;
  EXPECT_TRUE(has_line(r.all, "hang: dsp running 0 frame 0 pipe irq events - - - -, semaphore event -"))
      << r.all;
  EXPECT_EQ(r.all.find("hang: no game frame"), std::string::npos) << "no frame yet is no hang";
}

// A lost GPU (simulated) ends the game with its report and exit code 1.
TEST(GameStart, LostGpuEndsTheGameWithCode1) {
  QuillmereRun r = play({}, {{"ZUM_TEST_STUB_EXIT", "-1,0"}, {"ZUM_TEST_GPU_LOST", "0"}});
  EXPECT_EQ(r.result.exit_code, 1) << r.all;
  EXPECT_TRUE(has_line(r.all, "video: the GPU was lost (seen by a test (ZUM_TEST_GPU_LOST)): what "
                              "it was doing"))
      << r.all;
  EXPECT_TRUE(has_line(r.all, "video: the picture cannot be shown any more (the GPU was lost: seen "
                              "by a test (ZUM_TEST_GPU_LOST))"))
      << r.all;
}

// A surface lost (simulated) is made anew and the game goes on; a swapchain
// that cannot be made again ends it with the lost-picture line.
TEST(GameStart, SurfaceLostIsRecoveredOrEndsThePicture) {
  QuillmereRun lost = play({}, {{"ZUM_TEST_STUB_EXIT", "40,0"}, {"ZUM_TEST_SURFACE_LOST", "0"}});
  EXPECT_EQ(lost.result.exit_code, 0) << lost.all;
  EXPECT_TRUE(has_line(lost.all, "native: window closed")) << lost.all;
  EXPECT_NE(lost.all.find("the window's surface is lost (1 so far): a new one"), std::string::npos)
      << lost.all;
  EXPECT_NE(lost.all.find("video: the window's surface again (presentable 1, 1 so far)"),
            std::string::npos)
      << lost.all;
  EXPECT_EQ(lost.all.find("video: the picture cannot be shown any more"), std::string::npos)
      << lost.all;

  QuillmereRun fail =
      play({}, {{"ZUM_TEST_STUB_EXIT", "40,0"}, {"ZUM_TEST_SURFACE_LOST", "0,fail"}});
  EXPECT_NE(fail.all.find("video: the picture cannot be shown any more (a swapchain "
                          "(ZUM_TEST_SURFACE_LOST): "),
            std::string::npos)
      << fail.all;
  EXPECT_TRUE(has_line(fail.all, "native: the picture lost")) << fail.all;
}

TEST(GameStart, TickPacing) {
  // About a second at 120 FPS: a VBlank every second tick.
  QuillmereRun r120 = play({"--fps=120"}, {{"ZUM_TEST_STUB_EXIT", "120,0"}});
  long frames = 0, vblanks = 0, after = 0;
  ASSERT_EQ(sscanf(recorded(r120.calls, "frames").c_str(), "%ld vblanks %ld after-stall %ld",
                   &frames, &vblanks, &after),
            3)
      << r120.calls;
  EXPECT_EQ(frames, 120);
  EXPECT_NEAR(vblanks, 60, 1);

  // Fast-forward: a VBlank every tick once the held key has come through the
  // first tick's events.
  QuillmereRun ff = play({"--fps=120"}, {{"ZUM_TEST_STUB_EXIT", "90,0"},
                                         {"ZUM_TEST_FAST_FORWARD", "1"}});
  ASSERT_EQ(sscanf(recorded(ff.calls, "frames").c_str(), "%ld vblanks %ld after-stall %ld",
                   &frames, &vblanks, &after),
            3)
      << ff.calls;
  EXPECT_GE(vblanks, frames - 1) << "every tick gives its VBlank";
  EXPECT_LE(vblanks, frames);

  // A one-second stall is followed by paced ticks, not a burst to catch up:
  // at 60 FPS about 12 ticks fit into 200 ms, a burst would be 60.
  QuillmereRun stall = play({"--fps=60"}, {{"ZUM_TEST_STUB_EXIT", "60,0"},
                                           {"ZUM_TEST_STALL", "0.15,100,1000"}});
  ASSERT_EQ(sscanf(recorded(stall.calls, "frames").c_str(), "%ld vblanks %ld after-stall %ld",
                   &frames, &vblanks, &after),
            3)
      << stall.calls;
  EXPECT_GE(after, 1);
  EXPECT_LE(after, 20);
}
