// The test titles run by the real game process: each dump boots, its guest
// code talks to the kernel and the services, and what it reports on its
// "game:" lines, the exit and the session log must be as expected.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "compute_symbols.h"
#include "hostile_svc_symbols.h"
#include "hostile_symbols.h"
#include "tests/e2e/kernels_host.h"
#include "tests/mods/patch_builder.h"
#include "tests/support/child.h"
#include "tests/support/golden.h"
#include "tests/support/sanitizer.h"
#include "tests/support/sdl_gl.h"
#include "tests/support/state_busy.h"
#include "tests/support/state_view.h"
#include "tests/support/tone.h"
#include "tests/video/vk_device.h"

namespace {

const std::string kOut = QM_BUILD_DIR "/e2e/";
const std::string kEmptyModule = QM_BUILD_DIR "/test_modules/qmmod_empty.so";
const std::string kComputeModule = QM_BUILD_DIR "/test_modules/qmmod_e2e_compute.so";

struct TitleRun {
  qmtest::ChildResult result;
  std::string dir;
  std::string log;                      // the newest session log
  std::vector<std::string> game_lines;  // the title's own "game:" lines, without the prefix
};

// The boot's own "game:" lines (the dump's product code and its drive) are
// not the title's.
bool boot_line(const std::string& text) {
  return text.rfind("CTR-P-AQME (", 0) == 0 || text.rfind("its file is on ", 0) == 0;
}

// prepare, when given, fills the run's folder (a user folder, game mods) first;
// env adds switches to the game process's environment.
TitleRun run_title(const std::string& dump, const std::string& module,
                   const std::function<void(const std::string& dir)>& prepare = {},
                   const std::vector<std::pair<std::string, std::string>>& env = {},
                   const std::vector<std::string>& options = {}) {
  TitleRun run;
  run.dir = qmtest::make_temp_dir("e2e");
  if (prepare) prepare(run.dir);
  qmtest::ChildCommand cmd;
  // A settings path inside the run's folder keeps the mods folders there too.
  cmd.args = {QM_BIN,     "--play", "--dump",     kOut + dump,
              "--module", module,   "--settings", run.dir + "/user/qm/settings.ini"};
  cmd.args.insert(cmd.args.end(), options.begin(), options.end());
  cmd.cwd = run.dir;
  cmd.env = {{"SDL_AUDIODRIVER", "dummy"}, {"ZUM_NO_MESSAGE_BOX", "1"}};
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  cmd.timeout_s = 180;
  run.result = qmtest::run_child(cmd);
  std::vector<std::string> logs = qmtest::read_session_logs(run.dir);
  if (!logs.empty()) run.log = logs.back();
  size_t at = 0;
  while (at < run.log.size()) {
    size_t end = run.log.find('\n', at);
    if (end == std::string::npos) end = run.log.size();
    const std::string line = run.log.substr(at, end - at);
    at = end + 1;
    // "[hh:mm:ss.mmm +s.sss] game: text"
    const size_t stamp = line.find("] ");
    if (line.empty() || line[0] != '[' || stamp == std::string::npos) continue;
    const std::string text = line.substr(stamp + 2);
    if (text.rfind("game: ", 0) != 0) continue;
    if (!boot_line(text.substr(6))) run.game_lines.push_back(text.substr(6));
  }
  return run;
}

std::string describe(const TitleRun& run) {
  return "exit " + std::to_string(run.result.exit_code) + ", signal " + std::to_string(run.result.signal) +
         (run.result.timed_out ? ", timed out" : "") + "\n--- session log ---\n" + run.log +
         "--- output ---\n" + run.result.output;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An expected line is the whole text, or its beginning when it ends in "*"
// (the rest is the implementation's own choice, such as a result code).
void expect_lines(const TitleRun& run, const std::vector<std::string>& want) {
  std::vector<std::string> got = run.game_lines;
  ASSERT_EQ(got.size(), want.size()) << describe(run);
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& w = want[i];
    if (!w.empty() && w.back() == '*') {
      EXPECT_EQ(got[i].substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << "line " << i;
    } else {
      EXPECT_EQ(got[i], w) << "line " << i;
    }
  }
}

void expect_clean_return(const TitleRun& run) {
  EXPECT_FALSE(run.result.timed_out) << describe(run);
  EXPECT_EQ(run.result.exit_code, 0) << describe(run);
  EXPECT_TRUE(contains(run.log, "native: guest main returned")) << describe(run);
}

std::string hex_line(const char* fmt, uint32_t seed) {
  char line[160];
  const uint32_t i = host_int_work(seed), f = host_float_work(seed);
  const uint64_t d = host_double_work(seed);
  snprintf(line, sizeof line, fmt, seed, i, f, (unsigned long long)d);
  return line;
}

// The compute title's lines: its ARM half uses the VFP in the console's mode,
// its Thumb half libgcc's floating point.
std::vector<std::string> compute_lines() {
  const uint32_t seeds[3] = {1, 12345, 0xDEADBEEF};
  std::vector<std::string> lines;
  {
    HostFpMode mode(HostFpMode::kGuestVfp);
    for (uint32_t s : seeds) lines.push_back(hex_line("compute: arm %08x: int %08x float %08x double %016llx", s));
    char line[96];
    snprintf(line, sizeof line, "compute: arm sqrt %016llx %08x", (unsigned long long)host_sqrt2_bits(),
             host_sqrtf3_bits());
    lines.push_back(line);
  }
  lines.push_back("compute: an svc from Thumb code");
  HostFpMode mode(HostFpMode::kNearest);
  for (uint32_t s : seeds) lines.push_back(hex_line("compute: thumb %08x: int %08x float %08x double %016llx", s));
  lines.push_back("compute: the Thumb thread (entry bit 0: 1) ended (0)");
  lines.push_back("compute title ends");
  return lines;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

TEST(E2eTitles, BasicStartsAndReturnsFromMain) {
  TitleRun run = run_title("basic.3ds", kEmptyModule);
  expect_clean_return(run);
  expect_lines(run, {
                        "hello from the guest",
                        "data 5eed0001 bss 0",
                        "heap at 08000000 result 0, 0 bad words",
                        "query 08001000: base 08000000 size 3000 perm 3 state 5",
                        "process id 28, main thread priority 30",
                        "the main thread's own handle duplicated: 0, a table handle; its id 100",
                        "the tick moves forward",
                        "slept 2.3 s, through the frame loop's 2 s check",
                        "main returns, a thread still waiting",
                    });
}

// A user folder with one game mod holding the file rel (under the mod's root).
void put_game_mod_file(const std::string& dir, const std::string& rel, const qmtest::Bytes& bytes) {
  const std::string path = dir + "/user/mods/game/the mod/" + rel;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_directories(dir + "/user/qm");
  qmtest::write_file(dir + "/user/qm/settings.ini", "");
  qmtest::write_file(path, std::string(bytes.begin(), bytes.end()));
}

// The basic title's code as the dump holds it.
std::string basic_code() { return qmtest::read_file(QM_BUILD_DIR "/guest/e2e_basic.bin"); }

TEST(E2eTitles, CodeModPatchesTheGuestsText) {
  const std::string code = basic_code();
  const size_t at = code.find("hello from the guest");
  ASSERT_NE(at, std::string::npos);
  TitleRun run = run_title("basic.3ds", kEmptyModule, [&](const std::string& dir) {
    put_game_mod_file(dir, "exefs/code.ips",
                      qmtest::IpsWriter().record(uint32_t(at), qmtest::bytes_of("howdy")).finish());
  });
  expect_clean_return(run);
  EXPECT_TRUE(contains(run.log, "qm: code patched by ")) << describe(run);
  ASSERT_GE(run.game_lines.size(), 2u) << describe(run);
  EXPECT_EQ(run.game_lines[0], "howdy from the guest");
  EXPECT_EQ(run.game_lines[1], "data 5eed0001 bss 0");
}

TEST(E2eTitles, CodeModForOtherCodeStopsTheStart) {
  qmtest::Bytes other = qmtest::bytes_of(basic_code());
  ASSERT_GT(other.size(), 64u);
  other[64] ^= 1;
  qmtest::BpsWriter bps(other, other.size());
  bps.source_read(other.size());
  TitleRun run = run_title("basic.3ds", kEmptyModule, [&](const std::string& dir) {
    put_game_mod_file(dir, "code.bps", bps.finish_modelled());
  });
  EXPECT_FALSE(run.result.timed_out) << describe(run);
  EXPECT_NE(run.result.exit_code, 0) << describe(run);
  const std::string& out = run.result.output;
  EXPECT_TRUE(contains(out, "qm: BPS patch: made for another file\n")) << describe(run);
  EXPECT_TRUE(contains(out, "/user/mods/game/the mod/code.bps does not fit the game's code\n"))
      << describe(run);
  EXPECT_TRUE(contains(out, "native: a game mod's code patch does not fit this game\n"))
      << describe(run);
  EXPECT_TRUE(run.game_lines.empty()) << describe(run);
}

TEST(E2eTitles, ThreadsAndSynchronisation) {
  TitleRun run = run_title("threads.zcci", kEmptyModule);
  expect_clean_return(run);
  EXPECT_TRUE(contains(run.log, "; beside the game's threads (it asked for the 3DS's other core)"))
      << describe(run);
  expect_lines(run, {
                        "threads title starts",
                        "mutex: 900 adds of 900 from three priorities (wait 0)",
                        "semaphore: 5 of 5 taken, then empty; release 20 from 0 leaves 10 (the maximum)",
                        "semaphore: the producer left through ExitThread (0, semaphore kept)",
                        "event one-shot: 9401bfe 0 9401bfe",
                        "event sticky: 0 0 9401bfe",
                        "event: a waiting thread woke with 77 (wait 0)",
                        "wait any: index 1 result 0",
                        "arbiter: signal 0, the waiter saw 3 (wait 0); timed wait 9401bfe; no wait 0",
                        "timer: fired 5 of 5 times, no sooner than its period",
                        "sleep: at least 20 ms",
                        "priority: a better thread ran while main spun",
                        "priority: a worse thread (3f) waited (0) and then ran (9, wait 0)",
                        "priority: a better thread beside the game's waited (0) and then ran (5, wait 0)",
                        "threads title ends",
                    });
}

TEST(E2eTitles, SystemServicesAtStartUp) {
  TitleRun run = run_title("services.cxi", kEmptyModule);
  expect_clean_return(run);
  expect_lines(run, {
                        "srv: register 0",
                        "srv: am:u gives d8e06406, handle 0",
                        "srv: ptm:u 0; its unknown command answers 0 with header 00050040, word 2 kept abcd",
                        "cfg: open 0, region 1 (0), language 1 (0), next byte kept ee",
                        "cfg: user \"ZUM\", country 49",
                        "apt: open 0, lock 0 (a handle), init 0, enable 0",
                        "apt: parameter event 0, notification event 9401bfe; parameter 0 signal 1",
                        "apt: mii selector 0, back 0: signal a from 402, 132 bytes, name \"Player\"",
                        "hid: 0, six handles distinct, the same on the second call; mapped at 10002000: 0",
                        "services title ends",
                    });
  EXPECT_TRUE(contains(run.log, "svc: srv:GetServiceHandle(\"am:u\"): no such service")) << describe(run);
  EXPECT_TRUE(contains(run.log, "svc: unhandled ptm:u command 00050000 (replying success)")) << describe(run);
}

TEST(E2eTitles, RomfsAndSaveData) {
  TitleRun run = run_title("files.zcci", kEmptyModule);
  expect_clean_return(run);
  expect_lines(run, {
                        "fs: open 0, initialize 0",
                        "romfs: archive 0, file 0",
                        "romfs: tables read",
                        "romfs: hello.txt matches (58 bytes, read 0)",
                        "romfs: data/deep/poem.txt matches (62 bytes, read 0)",
                        "romfs: data/digits.txt matches (16 bytes, read 0)",
                        "romfs: data/nothing.txt not found",
                        "romfs: a read over the end gives 4 bytes, past it 0; a write gives e0c04702 (0 bytes)",
                        "romfs: 3 threads read 120 times at once, 0 wrong (wait 0)",
                        "save: archive 0",
                        "save: mkdir 0, create 0, again c82044be, sized 0",
                        "save: wrote 64 (0), read back 64 (0) the same, size 64",
                        "save: the folder lists slot1.sav (64 bytes) and slot2.sav (256 bytes)",
                        "save: paths with .. refused: open create mkdir",
                        "files title ends",
                    });
  // The save data is on the host, inside the save folder and nowhere else.
  const std::string save = run.dir + "/user/native-save/savedata/saves/";
  EXPECT_EQ(file_size(save + "slot1.sav"), 64);
  EXPECT_EQ(file_size(save + "slot2.sav"), 256);
  for (const char* outside : {"/user/native-save/escape.txt", "/user/native-save/escape2.txt",
                              "/user/escape.txt", "/escape2.txt", "/user/native-save/savedata/escape.txt"}) {
    EXPECT_FALSE(file_exists(run.dir + outside)) << outside;
  }
}

// A game mod replaces hello.txt and removes data/digits.txt: the title's own
// walk of the RomFS tables, through a compressed dump, finds the new image.
TEST(E2eTitles, RomfsThroughAGameMod) {
  const std::string hello = "A game mod says hello.\n";
  TitleRun run = run_title("files.zcci", kEmptyModule, [&](const std::string& dir) {
    put_game_mod_file(dir, "romfs/hello.txt", qmtest::bytes_of(hello));
    put_game_mod_file(dir, "romfs_ext/data/digits.txt.stub", {});
  });
  expect_clean_return(run);
  ASSERT_GE(run.game_lines.size(), 9u) << describe(run);
  const std::vector<std::string> want = {
      "fs: open 0, initialize 0",
      "romfs: archive 0, file 0",
      "romfs: tables read",
      "romfs: hello.txt differs (" + std::to_string(hello.size()) + " bytes, read 0)",
      "romfs: data/deep/poem.txt matches (62 bytes, read 0)",
      "romfs: data/digits.txt not found",
      "romfs: data/nothing.txt not found",
      "romfs: a read over the end gives 4 bytes, past it 0; a write gives e0c04702 (0 bytes)",
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(run.game_lines[i], want[i]) << describe(run);
  EXPECT_TRUE(contains(run.log, "qm: RomFS with the game mods: ")) << describe(run);
}

// The expected values are the host's own, in the guest's modes: rounding
// toward zero gives sqrt(2.0) one unit in the last place below the nearest.
TEST(E2eTitles, HostModesGiveTheConsolesRounding) {
  HostFpMode mode(HostFpMode::kGuestVfp);
  EXPECT_EQ(host_sqrt2_bits(), 0x3FF6A09E667F3BCCull);
  HostFpMode nearest(HostFpMode::kNearest);
  EXPECT_EQ(host_sqrt2_bits(), 0x3FF6A09E667F3BCDull);
}

TEST(E2eTitles, ArmAndThumbArithmeticInterpreted) {
  TitleRun run = run_title("compute.zcxi", kEmptyModule);
  expect_clean_return(run);
  expect_lines(run, compute_lines());
}

TEST(E2eTitles, ArmAndThumbArithmeticWithHostFunctions) {
  TitleRun run = run_title("compute.zcxi", kComputeModule);
  expect_clean_return(run);
  EXPECT_TRUE(contains(run.log, "native: 5 entry points in 1 shards")) << describe(run);
  expect_lines(run, compute_lines());
  // The module's functions ran in place of the guest's: each says so once
  // (the output is the same either way), and the interpreter never started
  // at their entries.
  char line[64];
  for (uint32_t entry : {GUEST_arm_int_work, GUEST_arm_float_work, GUEST_arm_double_work,
                         GUEST_thumb_int_work, GUEST_thumb_double_work}) {
    snprintf(line, sizeof line, "] e2e: host function for %08x ran\n", entry);
    EXPECT_TRUE(contains(run.log, line)) << line << describe(run);
    snprintf(line, sizeof line, "native: interpreting %08x ", entry & ~1u);
    EXPECT_FALSE(contains(run.log, line)) << line;
  }
}

// Inline, the commands run on the game's thread; without, the game's
// thread gives up the run token while the GX thread runs them.
class E2eGsp : public ::testing::TestWithParam<bool> {};

TEST_P(E2eGsp, GpuServiceVBlanksAndGxCommands) {
  std::vector<std::pair<std::string, std::string>> env;
  if (!GetParam()) env.push_back({"ZUM_GX_NO_INLINE", "1"});
  TitleRun run = run_title("gsp.3ds", kEmptyModule, {}, env);
  expect_clean_return(run);
  expect_lines(run, {
                        "gsp title starts",
                        "gsp: register 2a07, thread 0, the block a table handle, mapped 0",
                        "vblank: 30 of each screen, other ids 0, overflow 0, paced yes",
                        "gx: trigger 0; list answered with 5, fill with 0; 0 left queued",
                        "framebuffer: taken at the VBlank",
                        "registers: write 0, read 0: 12345678 00000000 eeeeeeee",
                        "gsp title ends",
                    });
  EXPECT_FALSE(contains(run.log, "svc: unhandled gsp::Gpu")) << describe(run);
  EXPECT_TRUE(contains(run.log, "gsp: the GX enqueue is not where Brambleton (USA) has it")) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(E2eTitles, E2eGsp, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Inline" : "OnTheGxThread");
                         });

// The frame loop's 2 s check with a game at a third of the display's rate:
// a report at each of the first five checks with a problem, then only once
// 9.5 s have passed since the last one; each names the dip, and from the
// second on the load line follows.
TEST(E2eTitles, SlowGameFramesMakeTheTwoSecondCheckReport) {
  if (qmtest::kUnderSanitizer) {
    GTEST_SKIP() << "measures real frame rates; a sanitizer stalls the game for seconds";
  }
  TitleRun run = run_title("gsp_frames.3ds", kEmptyModule);
  expect_clean_return(run);
  expect_lines(run, {"frames title starts", "frames: gsp 0", "frames: one frame every third VBlank"});
  std::vector<std::string> reports, loads;
  for (size_t at = 0; (at = run.log.find("native: frames=", at)) != std::string::npos; ++at) {
    reports.push_back(run.log.substr(at, run.log.find('\n', at) - at));
  }
  for (size_t at = 0; (at = run.log.find("native: load: ", at)) != std::string::npos; ++at) {
    loads.push_back(run.log.substr(at, run.log.find('\n', at) - at));
  }
  ASSERT_EQ(reports.size(), 6u) << describe(run);
  double frames_told = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    const std::string& r = reports[i];
    float fps = 0, since = 0;
    const size_t f = r.find("game-fps="), l = r.find("(the last ");
    ASSERT_NE(f, std::string::npos) << r;
    ASSERT_NE(l, std::string::npos) << r;
    ASSERT_EQ(sscanf(r.c_str() + f, "game-fps=%f", &fps), 1) << r;
    ASSERT_EQ(sscanf(r.c_str() + l, "(the last %f s", &since), 1) << r;
    EXPECT_TRUE(contains(r, " s, a dip in its last 2 s)")) << r;
    // 20 when idle; a machine busy enough leaves a window with a frame or
    // none, so only the reports together must tell of frames made.
    frames_told += fps * since;
    EXPECT_LT(fps, 0.9 * 60) << r;
    // The first five checks each report; then only 9.5 s after the last report.
    if (i < 5) {
      EXPECT_LT(since, 5) << r;
    } else {
      EXPECT_GE(since, 9) << r;
    }
  }
  EXPECT_GT(frames_told, 0.5) << describe(run);
  ASSERT_EQ(loads.size(), 5u) << "every report after the first";
  EXPECT_TRUE(contains(loads[0], " of 60 FPS (")) << loads[0];
  EXPECT_TRUE(contains(loads[0], "; per frame: the game's thread at work ?, GX commands ")) << loads[0];
  EXPECT_FALSE(contains(run.log, "hang: no game frame")) << describe(run);
}

// VBlanks that stop for 2.5 s of every 5 s (the frame loop's thread held) are
// a fault the frames title names: after its first frame a wait of a second
// without one ends it, however slow its start was. A machine so busy that the
// frame loop stalls for seconds before the test's hold (the watchdog names it)
// ends the title on a stall of its own: such a run says nothing of the hold
// and is made again.
TEST(E2eTitles, FramesTitleNamesVBlanksThatStall) {
  TitleRun run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = run_title("gsp_frames.3ds", kEmptyModule, {}, {{"ZUM_TEST_STALL", "2.5,2.5,2500"}});
    if (contains(run.log, "test: the main thread held") ||
        !contains(run.log, "watchdog: the main thread has been")) {
      break;
    }
  }
  expect_clean_return(run);
  expect_lines(run, {"frames title starts", "frames: gsp 0", "frames: VBlanks stopped"});
  EXPECT_TRUE(contains(run.log, "test: the main thread held 2500 ms")) << describe(run);
}

// --- frames, sound and save states on the whole road ---------------------------

// The drawing titles leave their last top-screen framebuffer (RGB8, a column
// of 240 pixels per screen column, bottom first) in the save data; as the
// screen shows it, 400 x 240 RGBA.
std::vector<uint8_t> top_screen_picture(const TitleRun& run) {
  const std::string fb = qmtest::read_file(run.dir + "/user/native-save/savedata/top.bin");
  if (fb.size() != 240 * 400 * 3) return {};
  std::vector<uint8_t> rgba(400 * 240 * 4);
  for (size_t y = 0; y < 240; ++y) {
    for (size_t x = 0; x < 400; ++x) {
      const uint8_t* px = reinterpret_cast<const uint8_t*>(fb.data()) + x * 720 + (239 - y) * 3;
      uint8_t* out = &rgba[(y * 400 + x) * 4];
      out[0] = px[2], out[1] = px[1], out[2] = px[0], out[3] = 255;
    }
  }
  return rgba;
}

// Compares with tests/e2e/golden/<name>.png, exactly (the software renderer
// is the reference); ZUM_GOLDEN_BLESS=1 writes the picture there instead.
void expect_golden(const std::vector<uint8_t>& picture, const std::string& name) {
  ASSERT_EQ(picture.size(), 400u * 240 * 4) << "no picture in the save data";
  const std::string golden = QM_SOURCE_DIR "/tests/e2e/golden/" + name + ".png";
  if (qmtest::golden_blessing()) {
    ASSERT_TRUE(qmtest::golden_png_write(golden, 400, 240, picture)) << golden;
    return;
  }
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> want;
  ASSERT_TRUE(qmtest::golden_png_read(golden, &w, &h, &want)) << golden << " (ZUM_GOLDEN_BLESS=1 writes it)";
  ASSERT_EQ(w * h * 4, picture.size());
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < picture.size(); i += 4) {
    if (memcmp(&picture[i], &want[i], 4) != 0 && differ++ == 0) first = i / 4;
  }
  if (differ) {
    const std::string actual = QM_BUILD_DIR "/golden/e2e/" + name + "-actual.png";
    std::filesystem::create_directories(QM_BUILD_DIR "/golden/e2e");
    qmtest::golden_png_write(actual, 400, 240, picture);
    ADD_FAILURE() << differ << " pixels differ from " << golden << ", the first at (" << first % 400 << ", "
                  << first / 400 << "); the picture made is " << actual;
  }
}

const std::vector<std::string> kDrawLines = {
    "draw title starts",
    "draw: gsp 0, fs 0, linear memory given",
    "draw: 24 frames cleared, drawn, transferred and shown",
    "draw: the last picture saved (0)",
    "draw title ends",
};

// A cube textured and turning, a translucent band through it: fills, command
// lists and display transfers on the GX thread or inline, the framebuffers
// taken at VBlanks, drawn by the software renderer.
class E2eDraw : public ::testing::TestWithParam<bool> {};

TEST_P(E2eDraw, FramesDrawnThroughCommandListsMatchTheGoldenPicture) {
  if (qmtest::kUnderSanitizer) {
    GTEST_SKIP() << "each frame's interrupts must come within 3 s; the software rasteriser "
                    "under a sanitizer takes longer";
  }
  std::vector<std::pair<std::string, std::string>> env = {{"ZUM_RENDERER", "sw"}, {"ZUM_GSP_SCREENLOG", "1"}};
  if (!GetParam()) env.push_back({"ZUM_GX_NO_INLINE", "1"});
  TitleRun run = run_title("draw.3ds", kEmptyModule, {}, env);
  expect_clean_return(run);
  expect_lines(run, kDrawLines);
  for (const char* warning : {"DisplayTransfer with unsupported", "pica: ", "sw: "})
    EXPECT_FALSE(contains(run.log, warning)) << warning << "\n" << describe(run);
  // Each frame's framebuffer was taken at a VBlank, the two in turn.
  std::vector<unsigned> taken;
  for (size_t at = 0; (at = run.log.find("gsp: swap screen 0 ", at)) != std::string::npos; ++at) {
    unsigned left = 0;
    const size_t l = run.log.find(" left ", at);
    ASSERT_EQ(sscanf(run.log.c_str() + l, " left %x", &left), 1);
    taken.push_back(left);
  }
  ASSERT_EQ(taken.size(), 24u) << describe(run);
  EXPECT_NE(taken[0], taken[1]);
  for (size_t i = 2; i < taken.size(); ++i) EXPECT_EQ(taken[i], taken[i - 2]) << "swap " << i;
  expect_golden(top_screen_picture(run), "draw");
}

INSTANTIATE_TEST_SUITE_P(E2eTitles, E2eDraw, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Inline" : "OnTheGxThread");
                         });

// The per-tick frame reads the screen the title shows: with ZUM_SEQ writing
// every tick's pictures, the last tick's top picture is the title's last
// frame, with the Vulkan presenter and with the OpenGL one.
class E2eDrawShown : public ::testing::TestWithParam<bool> {};

TEST_P(E2eDrawShown, TheFrameReadsTheLastFrameShown) {
  if (qmtest::kUnderSanitizer) GTEST_SKIP() << "the software rasteriser is too slow there";
  std::vector<std::pair<std::string, std::string>> env = {{"ZUM_RENDERER", "sw"},
                                                          {"ZUM_SEQ", "0,100000"}};
  if (GetParam()) env.push_back({"ZUM_NO_VULKAN", "1"});
  TitleRun run = run_title("draw.3ds", kEmptyModule, {}, env);
  expect_clean_return(run);
  expect_lines(run, kDrawLines);
  EXPECT_TRUE(contains(run.log, GetParam() ? "video: OpenGL " : "video: Vulkan device ")) << describe(run);
  const size_t first = run.log.find("video: the first picture shown ");
  ASSERT_NE(first, std::string::npos) << describe(run);
  std::cout << run.log.substr(first, run.log.find('\n', first) - first) << "\n";
  std::string last;
  for (const auto& e : std::filesystem::directory_iterator(run.dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("seq_", 0) == 0 && name.find("_t_") != std::string::npos && name > last)
      last = name;
  }
  ASSERT_FALSE(last.empty()) << describe(run);
  const std::string ppm = qmtest::read_file(run.dir + "/" + last);
  const std::string header = "P6 400 240 255\n";
  ASSERT_EQ(ppm.size(), header.size() + 400 * 240 * 3) << last;
  ASSERT_EQ(ppm.substr(0, header.size()), header);
  std::vector<uint8_t> rgba(400 * 240 * 4);
  for (size_t i = 0; i < 400 * 240; ++i) {
    for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = uint8_t(ppm[header.size() + i * 3 + c]);
    rgba[i * 4 + 3] = 255;
  }
  expect_golden(rgba, "draw");
}

INSTANTIATE_TEST_SUITE_P(E2eTitles, E2eDrawShown, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OpenGL" : "Vulkan");
                         });

// Compares with tests/e2e/golden/<name>.png within what the hardware
// renderers may differ by from the software one: a channel by up to
// `tolerance`, and at most `outliers` pixels (triangle edges) by more.
void expect_near_golden(const std::vector<uint8_t>& picture, const std::string& name, int tolerance,
                        size_t outliers) {
  ASSERT_EQ(picture.size(), 400u * 240 * 4) << "no picture in the save data";
  const std::string golden = QM_SOURCE_DIR "/tests/e2e/golden/" + name + ".png";
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> want;
  ASSERT_TRUE(qmtest::golden_png_read(golden, &w, &h, &want)) << golden;
  ASSERT_EQ(w * h * 4, picture.size());
  size_t off = 0;
  int worst = 0;
  for (size_t i = 0; i < picture.size(); i += 4) {
    int d = 0;
    for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(int(picture[i + c]) - int(want[i + c])));
    worst = std::max(worst, d);
    off += d > tolerance;
  }
  if (off > outliers) {
    const std::string actual = QM_BUILD_DIR "/golden/e2e/" + name + "-hardware-actual.png";
    std::filesystem::create_directories(QM_BUILD_DIR "/golden/e2e");
    qmtest::golden_png_write(actual, 400, 240, picture);
    ADD_FAILURE() << off << " pixels differ from " << golden << " by more than " << tolerance
                  << " (at most " << worst << "); the picture made is " << actual;
  }
}

// Why this machine cannot give a presenter what it needs, asked apart from the
// program under test; empty when it can. Only then may a test skip for want of
// the presenter: where the machine can, a presenter that does not come up is a
// fault of the program.
const std::string& no_opengl_context_here() {
  static const std::string why = qmtest::SdlGl().error;
  return why;
}
const std::string& no_vulkan_device_here() {
  static const std::string why = qmtest::VkTestDevice().error;
  return why;
}

struct HardwareRenderer {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  const char* presents;  // the presenter's line
  const char* on;        // the renderer's
  const std::string& (*lacking)();
};
// Few pipelines on lavapipe: its compiles are slow. The two screens as the
// console shows them (the one-screen layout's wide-screen adjustments would
// change the hardware renderers' picture).
const HardwareRenderer kVulkanRenderer = {"Vulkan",
                                          {{"ZUM_VK_NOSPEC", "1"}, {"ZUM_DEBUG_LAYOUT", "1"}},
                                          "video: presenting with Vulkan",
                                          "pica_vk: hardware renderer on",
                                          no_vulkan_device_here};
const HardwareRenderer kOpenGLRenderer = {"OpenGL",
                                          {{"ZUM_NO_VULKAN", "1"}, {"ZUM_DEBUG_LAYOUT", "1"}},
                                          "video: presenting with OpenGL",
                                          "pica_gl: hardware renderer on",
                                          no_opengl_context_here};
const std::vector<std::string> kStacked = {"--layout=stacked"};

// The draw title on a hardware renderer with its default settings: the
// renderer is set up before the game's first list (a slow set-up must not
// hold the VBlanks back) and the frames are drawn to the end.
void expect_drawn_on(const HardwareRenderer& r, const TitleRun& run,
                     const std::vector<std::string>& lines = kDrawLines) {
  ASSERT_TRUE(contains(run.log, r.presents)) << describe(run);
  expect_clean_return(run);
  expect_lines(run, lines);
  ASSERT_TRUE(contains(run.log, r.on)) << describe(run);
  EXPECT_LT(run.log.find(r.on), run.log.find("game: draw title starts")) << describe(run);
  EXPECT_FALSE(contains(run.log, "unavailable")) << describe(run);
  // The closing counters name their failed compiles even when there are none.
  std::string log = run.log;
  for (size_t at; (at = log.find("vs-failed=0")) != std::string::npos;) log.erase(at, 11);
  EXPECT_FALSE(contains(log, "failed")) << describe(run);
}

// A run that leaves the renderer's cache files: its shader translated and its
// pipelines made at once, the first hand-over to the saver has them (its
// VBlanks are never held back while it compiles). Once per program.
const TitleRun& cache_run(const HardwareRenderer& r) {
  static std::map<std::string, TitleRun> runs;
  auto it = runs.find(r.name);
  if (it != runs.end()) return it->second;
  std::vector<std::pair<std::string, std::string>> env = r.env;
  env.insert(env.end(),
             {{"ZUM_VSGEN_SYNC", "1"}, {"ZUM_VK_SYNC_PIPES", "1"}, {"ZUM_GX_MAXLAG", "0"}});
  const qmtest::ProgramFolders shared;  // later tests read its cache files
  return runs[r.name] = run_title("draw.3ds", kEmptyModule, {}, env, kStacked);
}

// The same frames on the Vulkan renderer, on the presenter's device: fills,
// lists and transfers through the GPU, to the title's end. With the cache
// files of an earlier run the pipelines are compiled at set-up, before the
// first list, so no draw waits for one: the last picture is the software
// renderer's but for rounding.
TEST(E2eTitles, DrawTitleRunsOnTheVulkanRenderer) {
  if (qmtest::kUnderSanitizer) {
    GTEST_SKIP() << "each frame's interrupts must come within 3 s; lavapipe under a sanitizer "
                    "takes longer";
  }
  if (!kVulkanRenderer.lacking().empty()) GTEST_SKIP() << kVulkanRenderer.lacking();
  const TitleRun& first = cache_run(kVulkanRenderer);
  ASSERT_TRUE(contains(first.log, kVulkanRenderer.presents)) << describe(first);
  const auto caches = [&](const std::string& dir) {
    for (const char* name : {"zum_shaders.bin", "zum_pipelines.bin"})
      qmtest::write_file(dir + "/" + name, qmtest::read_file(first.dir + "/" + name));
  };
  TitleRun run = run_title("draw.3ds", kEmptyModule, caches, kVulkanRenderer.env, kStacked);
  expect_drawn_on(kVulkanRenderer, run);
  EXPECT_TRUE(contains(run.log, "pica_vk: preloaded 1 vertex shaders and ")) << describe(run);
  expect_near_golden(top_screen_picture(run), "draw", 8, 0);
}

// The same frames on the OpenGL renderer: its set-up before the first list,
// and the last picture, kept on the GPU for the window, reaches the
// framebuffer that the title copies out with a DMA.
TEST(E2eTitles, DrawTitleRunsOnTheOpenGLRenderer) {
  if (qmtest::kUnderSanitizer) {
    GTEST_SKIP() << "each frame's interrupts must come within 3 s; llvmpipe under a sanitizer "
                    "takes longer";
  }
  if (!kOpenGLRenderer.lacking().empty()) GTEST_SKIP() << kOpenGLRenderer.lacking();
  TitleRun run = run_title("draw.3ds", kEmptyModule, {}, kOpenGLRenderer.env, kStacked);
  expect_drawn_on(kOpenGLRenderer, run);
  expect_near_golden(top_screen_picture(run), "draw", 8, 0);
}

// The last picture read with the CPU after InvalidateDataCache over its
// framebuffer: the picture the renderer kept on the GPU lands before the
// reply, and the CPU reads it rather than the bytes before it. So do a
// TextureCopy's output and a target drawn again without a transfer, each
// read over its own range and compared with that picture by the title.
const std::vector<std::string> kCpuReadLines = {
    "draw title starts",
    "draw: gsp 0, fs 0, linear memory given",
    "draw: 24 frames cleared, drawn, transferred and shown",
    "draw: the GPU copy read with the CPU: 0 bytes apart",
    "draw: the target read with the CPU: 0 bytes apart",
    "draw: the last picture saved (0)",
    "draw title ends",
};

class E2eCpuRead : public ::testing::TestWithParam<const HardwareRenderer*> {};
void PrintTo(const HardwareRenderer* r, std::ostream* out) { *out << r->name; }

TEST_P(E2eCpuRead, TheLastPictureReadWithTheCpuIsDrawn) {
  if (qmtest::kUnderSanitizer) {
    GTEST_SKIP() << "each frame's interrupts must come within 3 s; a GPU driver under a sanitizer "
                    "takes longer";
  }
  const HardwareRenderer& r = *GetParam();
  if (!r.lacking().empty()) GTEST_SKIP() << r.lacking();
  std::vector<std::pair<std::string, std::string>> env = r.env;
  env.insert(env.end(), {{"ZUM_VSGEN_SYNC", "1"}, {"ZUM_VK_SYNC_PIPES", "1"}});
  TitleRun run = run_title("draw_cpu_read.3ds", kEmptyModule, {}, env, kStacked);
  expect_drawn_on(r, run, kCpuReadLines);
  expect_near_golden(top_screen_picture(run), "draw", 8, 0);
}

INSTANTIATE_TEST_SUITE_P(E2eTitles, E2eCpuRead,
                         ::testing::Values(&kVulkanRenderer, &kOpenGLRenderer),
                         [](const auto& info) { return std::string(info.param->name); });

// The titles that draw a 64x64 RGBA8 target, have a range of it written by
// something other than the GPU, then make a DisplayTransfer to RGB8 and a
// TextureCopy from the target. Their save data holds, for each part
// ("idle": VBlanks with nothing queued before the transfer; "busy": the
// transfer queued behind lists that keep the GX thread busy), the transfer's
// output, the copy's and the target, and, once, the bytes written.
struct WriteTitle {
  const char* dump;
  std::vector<std::string> lines;
  size_t first, size;  // the range written, in the target
  std::string never;   // bytes never written: the picture's under the range
};
// One of the target's four pages written by the game's CPU and flushed.
const WriteTitle kCpuWriteTitle = {"draw_cpu_write.3ds",
                                   {
                                       "cpu write title starts",
                                       "cpu write: gsp 0, fs 0, linear memory given",
                                       "idle: the page written and flushed; *",
                                       "busy: the page written and flushed while the GX thread ran "
                                       "the long lists*",
                                       "cpu write title ends",
                                   },
                                   0x2000,
                                   0x1000,
                                   std::string("\x00\xFF", 2)};
// The middle 0x800 bytes of a page written by cfg's GetConfigInfoBlk2 with
// the zeros that lay there before the draw, over a part of the picture drawn
// white; the game flushes nothing there. The bytes under the picture are
// those it was drawn over, so the idle part's VBlanks land it.
const WriteTitle kServiceWriteTitle = {"draw_service_write.3ds",
                                       {
                                           "service write title starts",
                                           "service write: gsp 0, fs 0, linear memory given",
                                           "idle: cfg wrote the range; the picture landed "
                                           "with the GX thread idle*",
                                           "busy: cfg wrote the range while the GX thread ran the "
                                           "long lists*",
                                           "service write title ends",
                                       },
                                       0x2400,
                                       0x800,
                                       "\xFF"};
constexpr size_t kWriteTarget = 64 * 64 * 4;
struct WriteRead {
  const char* what;
  size_t size;
};
constexpr WriteRead kWriteReads[] = {
    {"transfer", 64 * 64 * 3}, {"copy", kWriteTarget}, {"target", kWriteTarget}};

// One run of a title per renderer (nullptr: the software one) in this
// program, shared by the tests that read its files.
const TitleRun& write_title_run(const WriteTitle& t, const HardwareRenderer* r) {
  static std::map<std::string, TitleRun> runs;
  const std::string name = r ? r->name : "software";
  const std::string key = std::string(t.dump) + " " + name;
  auto it = runs.find(key);
  if (it != runs.end()) return it->second;
  std::vector<std::pair<std::string, std::string>> env = {{"ZUM_RENDERER", "sw"}};
  std::vector<std::string> options;
  if (r) {
    // Pipelines made at once: no draw is left out while one compiles.
    env = r->env;
    env.insert(env.end(), {{"ZUM_VSGEN_SYNC", "1"}, {"ZUM_VK_SYNC_PIPES", "1"}});
    options = kStacked;
  }
  const qmtest::ProgramFolders shared;  // later tests read its files
  const auto start = std::chrono::steady_clock::now();
  TitleRun run = run_title(t.dump, kEmptyModule, {}, env, options);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::cout << t.dump << " on the " << name << " renderer: " << took.count() << " s\n";
  return runs[key] = std::move(run);
}

std::string saved_file(const TitleRun& run, const std::string& name) {
  return qmtest::read_file(run.dir + "/user/native-save/savedata/" + name);
}

// The title's line about a part, for the failure messages.
std::string part_line(const TitleRun& run, const std::string& part) {
  for (const std::string& line : run.game_lines)
    if (line.rfind(part + ": ", 0) == 0) return line;
  return "(no line about the " + part + " part)";
}

// Empty when the two are the same; else how many bytes differ and the first.
std::string bytes_apart(const std::string& got, const std::string& want) {
  if (got.size() != want.size())
    return std::to_string(got.size()) + " bytes where the software renderer leaves " +
           std::to_string(want.size());
  size_t differ = 0, first = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i] && differ++ == 0) first = i;
  if (!differ) return {};
  char text[160];
  snprintf(text, sizeof text, "%zu of %zu bytes differ, the first at offset 0x%zx (%02x, not %02x)",
           differ, got.size(), first, uint8_t(got[first]), uint8_t(want[first]));
  return text;
}

class WriteTitleTest
    : public ::testing::TestWithParam<std::tuple<const HardwareRenderer*, std::string>> {
 protected:
  void SetUp() override {
    if (qmtest::kUnderSanitizer) {
      GTEST_SKIP() << "under a sanitizer the GPU drivers crawl, and the GX commands' writes to "
                      "guest memory draw reports against the host threads that read it";
    }
    if (!renderer().lacking().empty()) GTEST_SKIP() << renderer().lacking();
  }
  const HardwareRenderer& renderer() const { return *std::get<0>(GetParam()); }

  // The software renderer draws into guest memory at once, so its bytes are
  // the reference: the written range keeps the bytes written, every other
  // byte has the picture, in the target and in what the transfer and the
  // copy made of it. A hardware renderer that keeps the picture on the GPU
  // must leave the same bytes, whether a VBlank or the transfer lands it.
  void expect_the_software_renderers_bytes(const WriteTitle& t) {
    const HardwareRenderer& r = renderer();
    const std::string part = std::get<1>(GetParam());
    const TitleRun& sw = write_title_run(t, nullptr);
    expect_clean_return(sw);
    expect_lines(sw, t.lines);
    // The reference holds both kinds of bytes: in the range those written,
    // none of them the picture's there; everywhere else the picture's
    // (channels 0 or 255).
    const std::string written = saved_file(sw, "written.bin");
    ASSERT_EQ(written.size(), t.size) << describe(sw);
    ASSERT_EQ(written.find_first_of(t.never), std::string::npos) << "a picture's byte written";
    const std::string target = saved_file(sw, part + "_target.bin");
    ASSERT_EQ(target.size(), kWriteTarget) << describe(sw);
    for (size_t i = 0; i < target.size(); ++i) {
      if (i >= t.first && i < t.first + t.size) {
        ASSERT_EQ(target[i], written[i - t.first])
            << "the software renderer's target, offset " << i;
      } else {
        ASSERT_TRUE(target[i] == 0 || uint8_t(target[i]) == 0xFF)
            << "the software renderer's target, offset " << i;
      }
    }

    const TitleRun& hw = write_title_run(t, &r);
    ASSERT_TRUE(contains(hw.log, r.presents)) << describe(hw);
    ASSERT_TRUE(contains(hw.log, r.on)) << describe(hw);
    expect_clean_return(hw);
    expect_lines(hw, t.lines);
    for (const WriteRead& read : kWriteReads) {
      const std::string name = part + "_" + read.what + ".bin";
      const std::string want = saved_file(sw, name);
      ASSERT_EQ(want.size(), read.size) << name << "\n" << describe(sw);
      const std::string apart = bytes_apart(saved_file(hw, name), want);
      if (!apart.empty())
        ADD_FAILURE() << "the " << read.what << " on the " << r.name << " renderer: " << apart
                      << "\n  " << part_line(hw, part);
    }
  }
};

std::string write_test_name(const ::testing::TestParamInfo<WriteTitleTest::ParamType>& info) {
  std::string part = std::get<1>(info.param);
  part[0] = char(toupper(part[0]));
  return std::string(std::get<0>(info.param)->name) + part;
}
const auto kWriteTestParams =
    ::testing::Combine(::testing::Values(&kVulkanRenderer, &kOpenGLRenderer),
                       ::testing::Values(std::string("idle"), std::string("busy")));

// The game's CPU writes a page of the target and flushes it.
class E2eCpuWrite : public WriteTitleTest {};

TEST_P(E2eCpuWrite, HardwareRendererLeavesTheSoftwareRenderersBytes) {
  expect_the_software_renderers_bytes(kCpuWriteTitle);
}

INSTANTIATE_TEST_SUITE_P(E2eTitles, E2eCpuWrite, kWriteTestParams, write_test_name);

// A service writes part of a page for the game, which flushes nothing: the
// host's write alone must keep the service's bytes from the picture's landing.
class E2eServiceWrite : public WriteTitleTest {};

TEST_P(E2eServiceWrite, HardwareRendererLeavesTheSoftwareRenderersBytes) {
  expect_the_software_renderers_bytes(kServiceWriteTitle);
}

INSTANTIATE_TEST_SUITE_P(E2eTitles, E2eServiceWrite, kWriteTestParams, write_test_name);

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
  return v;
}

// Where to damage a cache file: the middle of the first vertex shader's
// SPIR-V in zum_shaders.bin, of the first program's driver binary in
// zum_gl_programs.bin; npos when the file holds none.
size_t inside_first_record(const std::string& b, bool gl) {
  if (!gl) {
    if (b.size() < 96 || u32_at(b, 76) == 0) return std::string::npos;
    return 84 + 12 + u32_at(b, 84 + 8) / 2;
  }
  size_t at = 8 + 256;
  const uint32_t translations = u32_at(b, at);
  at += 4;
  for (uint32_t i = 0; i < translations && at < b.size(); ++i) at += 8 + 4 + u32_at(b, at + 8) + 8;
  if (u32_at(b, at) == 0) return std::string::npos;
  const size_t fixed = 4 + 8 + 8 + 4 + 4 + 38 * 4 + 4 + 4;
  const uint32_t binary = u32_at(b, at + 4 + fixed - 4);
  return binary ? at + 4 + fixed + binary / 2 : std::string::npos;
}

// A cache file damaged inside a record is refused before anything of it
// reaches the real driver (lavapipe, llvmpipe), and the title draws as it
// would without it.
class E2eDamagedCache : public ::testing::TestWithParam<bool> {};

TEST_P(E2eDamagedCache, IsRefusedAndTheTitleDrawsAllTheSame) {
  if (qmtest::kUnderSanitizer) GTEST_SKIP() << "the frames' interrupts come too late there";
  const bool gl = GetParam();
  const HardwareRenderer& r = gl ? kOpenGLRenderer : kVulkanRenderer;
  if (!r.lacking().empty()) GTEST_SKIP() << r.lacking();
  const TitleRun& first = cache_run(r);
  ASSERT_TRUE(contains(first.log, r.presents)) << describe(first);
  expect_clean_return(first);
  const char* name = gl ? "zum_gl_programs.bin" : "zum_shaders.bin";
  std::string file = qmtest::read_file(first.dir + "/" + name);
  const size_t at = inside_first_record(file, gl);
  ASSERT_NE(at, std::string::npos) << name << " of " << file.size() << " bytes\n"
                                   << describe(first);
  file[at] = char(file[at] ^ 0x10);

  TitleRun run = run_title(
      "draw.3ds", kEmptyModule,
      [&](const std::string& dir) { qmtest::write_file(dir + "/" + name, file); }, r.env, kStacked);
  if (gl) {
    EXPECT_TRUE(contains(run.log, " 0 programs (0 binaries) queued (")) << describe(run);
    EXPECT_TRUE(contains(run.log, " ms), the rest unreadable")) << describe(run);
  } else {
    EXPECT_TRUE(contains(run.log,
                         "pica_vk: zum_shaders.bin is from another build: shaders are "
                         "built when needed and saved again"))
        << describe(run);
    EXPECT_FALSE(contains(run.log, "pica_vk: preloaded ")) << describe(run);
  }
  expect_drawn_on(r, run);
}

INSTANTIATE_TEST_SUITE_P(E2eTitles, E2eDamagedCache, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OpenGL" : "Vulkan");
                         });

// The game ends while its first command list is still with the renderer
// (programs compiling in the driver's threads): the process closes cleanly,
// its session log ended, on both hardware renderers.
class E2eDrawQuit : public ::testing::TestWithParam<bool> {};

TEST_P(E2eDrawQuit, EndingWhileTheRendererWorksExitsCleanly) {
  std::vector<std::pair<std::string, std::string>> env;
  if (GetParam()) env.push_back({"ZUM_NO_VULKAN", "1"});
  TitleRun run = run_title("draw_quit.3ds", kEmptyModule, {}, env);
  expect_clean_return(run);
  EXPECT_EQ(run.result.signal, 0) << describe(run);
  expect_lines(run, {"draw title starts", "draw: gsp 0, fs 0, linear memory given",
                     "draw: the first list sent; the title ends"});
  EXPECT_TRUE(contains(run.log, "exit: the session ended (the game's main returned)")) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(E2eTitles, E2eDrawQuit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OpenGL" : "Vulkan");
                         });

// The same frames around a quick save and load in one process: past the save
// the title spoils the GPU state it set once (program, texture, blending);
// only a load that brings back guest memory, the PICA registers and shader
// memory gives the golden picture again.
TEST(E2eTitles, QuickLoadBringsBackTheGpuStateOfTheFrames) {
  if (qmtest::kUnderSanitizer) {
    GTEST_SKIP() << "the load must come within 20 s of VBlanks; under a sanitizer it comes later";
  }
  // The save comes at the first 2 s check; the title spoils its state 5 s
  // after its start by the clock and waits up to 60 s for the load.
  TitleRun run = qmtest::run_while_state_busy([] {
    return run_title(
        "draw_states.3ds", kEmptyModule, {},
        {{"ZUM_RENDERER", "sw"}, {"ZUM_QUICK_SAVE_AT", "0"}, {"ZUM_QUICK_LOAD_AT", "8"}});
  });
  expect_clean_return(run);
  expect_lines(run, {
                        "draw title starts",
                        "draw: gsp 0, fs 0, linear memory given",
                        "states: past the quick save; the GPU state spoiled (0)",
                        "states: a quick load took the game back",
                        "draw: the last picture saved (0)",
                        "draw title ends",
                    });
  // The snapshot is taken at "Saving..."; the file is written after it.
  const size_t saving = run.log.find("state: Saving...\n");
  ASSERT_NE(saving, std::string::npos) << describe(run);
  EXPECT_LT(saving, run.log.find("game: states: past the quick save"));
  EXPECT_TRUE(contains(run.log, "state: Saved\n")) << describe(run);
  EXPECT_TRUE(contains(run.log, "state: Loaded\n")) << describe(run);
  expect_golden(top_screen_picture(run), "draw");
}

// A quick save on the OpenGL renderer holds what the GPU drew: the
// framebuffer shown last is the transfer of the colour buffer, byte for byte
// as guest memory would hold it, though both stay on the GPU until the save.
// The load then brings the frames back as on the software renderer.
TEST(E2eTitles, QuickSaveOnTheOpenGLRendererHoldsThePictureShown) {
  if (qmtest::kUnderSanitizer) {
    GTEST_SKIP() << "the load must come within 20 s of VBlanks; under a sanitizer it comes later";
  }
  if (!kOpenGLRenderer.lacking().empty()) GTEST_SKIP() << kOpenGLRenderer.lacking();
  std::vector<std::pair<std::string, std::string>> env = kOpenGLRenderer.env;
  env.insert(env.end(), {{"ZUM_QUICK_SAVE_AT", "0"}, {"ZUM_QUICK_LOAD_AT", "8"}});
  // On a loaded machine the save can meet the GX thread still in its first
  // list, its programs compiling in the driver.
  TitleRun run = qmtest::run_while_state_busy(
      [&] { return run_title("draw_states.3ds", kEmptyModule, {}, env, kStacked); });
  ASSERT_TRUE(contains(run.log, kOpenGLRenderer.presents)) << describe(run);
  expect_clean_return(run);
  ASSERT_TRUE(contains(run.log, "state: Saved\n")) << describe(run);
  EXPECT_TRUE(contains(run.log, "state: Loaded\n")) << describe(run);

  const std::string file = qmtest::read_file(run.dir + "/user/states/native-quick.state");
  const std::vector<uint8_t> body =
      qmtest::state_body(std::vector<uint8_t>(file.begin(), file.end()));
  ASSERT_FALSE(body.empty()) << describe(run);
  // The title's colour buffer in VRAM, and its two framebuffers at the start
  // of its linear memory (the first the linear heap gives).
  constexpr uint32_t kColour = 0x1F000000, kFramebuffers[2] = {0x14000000, 0x14050000};
  constexpr uint32_t kW = 240, kH = 400;
  const std::vector<uint8_t> colour = qmtest::state_guest_bytes(body, kColour, kW * kH * 4);
  ASSERT_LT(size_t(std::count(colour.begin(), colour.end(), 0)), colour.size() / 2)
      << "the colour buffer was never written back";
  // The GPU's 8x8 tiles, each in Morton order.
  const auto element = [](uint32_t x, uint32_t y) {
    static constexpr uint32_t X[8] = {0, 1, 4, 5, 16, 17, 20, 21};
    static constexpr uint32_t Y[8] = {0, 2, 8, 10, 32, 34, 40, 42};
    return (x >> 3) * 64 + (y & ~7u) * kW + X[x & 7] + Y[y & 7];
  };
  size_t best = SIZE_MAX;
  for (uint32_t fb : kFramebuffers) {
    const std::vector<uint8_t> shown = qmtest::state_guest_bytes(body, fb, kW * kH * 3);
    size_t off = 0;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        const uint8_t* e = &colour[size_t(element(x, y)) * 4];  // A, B, G, R
        const uint8_t* p = &shown[(size_t(y) * kW + x) * 3];    // B, G, R
        for (int c = 0; c < 3; ++c) off += std::abs(int(p[c]) - int(e[c + 1])) > 2;
      }
    best = std::min(best, off);
  }
  EXPECT_EQ(best, 0u) << "neither framebuffer in the quick save holds the colour buffer's picture";
  expect_near_golden(top_screen_picture(run), "draw", 8, 0);
}

// The WAV dump's samples, left and right interleaved.
std::vector<int16_t> wav_samples(const std::string& path) {
  const std::string wav = qmtest::read_file(path);
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) return {};
  std::vector<int16_t> s((wav.size() - 44) / 4 * 2);
  memcpy(s.data(), wav.data() + 44, s.size() * 2);
  return s;
}

// The sound title starts the DSP, reads its structure addresses from the
// audio pipe, hands its settings over by the region counters and follows the
// statuses; its looping sine comes out of the mix at its pitch and levels.
TEST(E2eTitles, SoundTitleFeedsTheDsp) {
  if (qmtest::kUnderSanitizer) {
    GTEST_SKIP() << "samples the DSP once per frame interrupt; a sanitizer makes it miss buffers";
  }
  TitleRun run = run_title("sound.3ds", kEmptyModule, {}, {{"ZUM_DSP_WAV", "sound.wav"}});
  expect_clean_return(run);
  expect_lines(run, {
                        "sound title starts",
                        "sound: dsp 0, linear memory given",
                        "sound: register 0, start 0, pipe 0: 32 bytes, 15 addresses, the frame counter at 1ff57ffe",
                        "sound: 240 interrupts, 0 timeouts",
                        "sound: source 1 played 5 6 7, then stopped itself (previous 7)",
                        "sound: source 0 plays buffer 1, inside it",
                        "sound title ends",
                    });
  std::vector<int16_t> out = wav_samples(run.dir + "/sound.wav");
  size_t start = 0;
  while (start < out.size() / 2 && out[2 * start] == 0) ++start;
  // Past the first frame's ramp: whole periods for the pitch, peaks for the levels.
  const size_t from = start + 1024, frames = 8192;
  ASSERT_GE(out.size() / 2, from + frames) << describe(run);
  const qmtest::Tone tone = qmtest::measure_tone(out, from, frames, 32728.0);
  ASSERT_GT(tone.crossings, 100);
  const double expected = 32728.0 * 10 / 441;
  EXPECT_NEAR(tone.pitch, expected, expected * 0.001);
  EXPECT_NEAR(tone.peak_left, 10000, 60);
  EXPECT_NEAR(tone.peak_right, 5000, 30);
}

// Each scripted press of A, from the moment the pad's button is set to the
// HID update that carries it and the tick at which the title sees it.
struct PressTrace {
  uint64_t set_after_update = 0, set_tick = 0;
  uint64_t carried_by_update = 0, carried_tick = 0;
  uint64_t seen_tick = 0;
};

TEST(E2eTitles, PadPressesReachTheGameAtTheNextHidUpdate) {
  // The first press comes late enough for a slow start (a sanitizer) to have
  // mapped the shared memory. A tick slower than a press's half second merges
  // it with its neighbours, so the script holds more presses than the title
  // waits for.
  TitleRun run = run_title(
      "input.3ds", kEmptyModule, {},
      {{"ZUM_TEST_PAD",
        "3.0:a,3.5:,4.0:a,4.5:,5.0:a,5.5:,6.0:a,6.5:,7.0:a,7.5:,8.0:a,8.5:,9.0:a,9.5:,10.0:a,10.5:"}});
  expect_clean_return(run);
  constexpr size_t kSeen = 3;
  expect_lines(run, {"input: hid 0; waiting for 3 presses", "input: press 1 seen at tick *",
                     "input: press 2 seen at tick *", "input: press 3 seen at tick *",
                     "input: 3 presses seen"});
  if (HasFatalFailure()) return;

  std::vector<PressTrace> presses;
  size_t carried = 0;
  std::istringstream out(run.result.output);
  for (std::string line; std::getline(out, line);) {
    unsigned word = 0;
    unsigned long long a = 0, b = 0;
    const size_t set = line.find("input: the test pad's word ");
    const size_t carry = line.find("input: HID update ");
    if (set != std::string::npos &&
        sscanf(line.c_str() + set, "input: the test pad's word %x set after HID update %llu at tick %llu",
               &word, &a, &b) == 3) {
      if (word & 1) presses.push_back({a, b, 0, 0, 0});
    } else if (carry != std::string::npos &&
               sscanf(line.c_str() + carry, "input: HID update %llu at tick %llu carries the press %x", &a,
                      &b, &word) == 3 &&
               (word & 1) && carried < presses.size()) {
      presses[carried].carried_by_update = a;
      presses[carried].carried_tick = b;
      ++carried;
    }
  }
  // The process ends with the title, possibly before the script's last presses.
  ASSERT_GE(presses.size(), kSeen) << describe(run);
  ASSERT_GE(carried, kSeen) << describe(run);
  presses.resize(kSeen);
  for (size_t i = 0; i < presses.size(); ++i) {
    unsigned hi = 0, lo = 0;
    ASSERT_EQ(sscanf(run.game_lines[1 + i].c_str(), "input: press %*u seen at tick %x:%x", &hi, &lo), 2);
    presses[i].seen_tick = uint64_t(hi) << 32 | lo;
  }

  // 268,111,856 ticks a second.
  std::string latencies;
  for (size_t i = 0; i < presses.size(); ++i) {
    const PressTrace& p = presses[i];
    SCOPED_TRACE("press " + std::to_string(i + 1));
    // Seen at the next input_update_hid: never one update later.
    EXPECT_EQ(p.carried_by_update, p.set_after_update + 1) << describe(run);
    EXPECT_GE(p.carried_tick, p.set_tick);
    EXPECT_GE(p.seen_tick, p.carried_tick);
    char ms[64];
    snprintf(ms, sizeof ms, " %.1f (%.1f to the update)", double(p.seen_tick - p.set_tick) / 268111.856,
             double(p.carried_tick - p.set_tick) / 268111.856);
    latencies += ms;
  }
  // The time itself depends on the machine's load: recorded, not judged.
  RecordProperty("press_to_seen_ms", latencies);
  std::cout << "press to seen by the title, ms:" << latencies << "\n";
}

struct HostileEnd {
  const char* dump;
  const char* last_line;      // the title's last "game:" line
  const char* kernel_line;    // the kernel's own stop
  uint32_t svc_stub;          // for a stop that names its svc: the stub issuing it, else 0
  uint32_t sync_stub;         // the SendSyncRequest stub when known, else 0
};

// A stub's svc instruction follows its push, mov and ldm.
constexpr uint32_t kSvcInStub = 12;

void PrintTo(const HostileEnd& end, std::ostream* os) { *os << end.dump; }

class E2eHostile : public ::testing::TestWithParam<HostileEnd> {};

TEST_P(E2eHostile, EndsWithTheKernelsStopAndACrashReport) {
  const HostileEnd& end = GetParam();
  TitleRun run = run_title(end.dump, kEmptyModule);
  EXPECT_FALSE(run.result.timed_out) << describe(run);
  // A fatal guest fault aborts: the crash handler reports, then SIGABRT ends
  // the process.
  EXPECT_EQ(run.result.signal, SIGABRT) << describe(run);
  expect_lines(run, {
                        "hostile title starts",
                        "a wild string: 0",
                        "bad handles: wait d8e007f7, signal d8e007f7, close 0, release d8e007f7",
                        "a request on no session: d8e007f7",
                        "wait on a wild handle array: refused",
                        "arbitrate on a wild address: refused",
                        "free past the end: refused",
                        "limit values into wild memory: refused",
                        "a memory block off the end: map refused*",
                        "a config block into wild memory: answered*",
                        "a file read of a huge size into wild memory: open 0, nothing past the end*",
                        "a file read across the end of memory: nothing past the end*",
                        "a wild path: refused",
                        "guest loads and stores across the end: survived",
                        end.last_line,
                    });
  std::string bad_request = "kernel: SendSyncRequest on bad handle 1abc at ";
  if (end.sync_stub) {
    char at[16];
    snprintf(at, sizeof at, "%08x\n", end.sync_stub + kSvcInStub);
    bad_request += at;
  }
  EXPECT_TRUE(contains(run.log, bad_request)) << bad_request << "\n" << describe(run);
  std::string kernel_line = end.kernel_line;
  if (end.svc_stub) {
    char at[16];
    snprintf(at, sizeof at, "%08x\n", end.svc_stub + kSvcInStub);
    kernel_line += at;
  }
  const size_t stop = run.log.find(kernel_line);
  const size_t report = run.log.find("native: crashed: SIGABRT");
  ASSERT_NE(stop, std::string::npos) << kernel_line << "\n" << describe(run);
  ASSERT_NE(report, std::string::npos) << describe(run);
  EXPECT_LT(stop, report);
  EXPECT_TRUE(contains(run.log.substr(report), "native:   called from")) << describe(run);
  EXPECT_FALSE(contains(run.log, "native: crashed: SIGSEGV")) << describe(run);
  EXPECT_FALSE(contains(run.log, "native: guest main returned")) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(
    E2eTitles, E2eHostile,
    ::testing::Values(
        HostileEnd{"hostile.3ds", "the title breaks now", "kernel: svcBreak(7) at ", GUEST_qm_svc_break,
                   GUEST_qm_svc_send_sync_request},
        HostileEnd{"hostile_threads.3ds", "the title makes threads until none is left",
                   "kernel: too many threads", 0, 0},
        HostileEnd{"hostile_handles.zcci", "the title makes events until no handle is left",
                   "kernel: out of handles", 0, 0},
        HostileEnd{"hostile_svc.3ds", "the title calls an svc the kernel does not have",
                   "kernel: unimplemented svc 0x26 at ", GUEST_qm_svc_unimplemented, 0}),
    [](const ::testing::TestParamInfo<HostileEnd>& info) {
      std::string name = info.param.dump;
      return name.substr(0, name.find('.'));
    });

}  // namespace
