// A title whose threads wait in every kind of wait, saved by one game process
// and loaded by another, which saves again: both files hold the same state
// (only the clock has moved on), and no thread woke on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/state_busy.h"
#include "tests/support/state_view.h"

namespace {

const std::string kDump = QM_BUILD_DIR "/e2e/states.3ds";
const std::string kEmptyModule = QM_BUILD_DIR "/test_modules/qmmod_empty.so";

struct GameRun {
  qmtest::ChildResult result;
  std::string log;
};

// The title in dir, with the test switches given; the newest session log.
GameRun play(const std::string& dir,
             const std::vector<std::pair<std::string, std::string>>& switches) {
  qmtest::ChildCommand cmd;
  cmd.args = {QM_BIN,     "--play",     "--dump",     kDump,
              "--module", kEmptyModule, "--settings", dir + "/user/qm/settings.ini"};
  cmd.cwd = dir;
  cmd.env = {{"SDL_AUDIODRIVER", "dummy"}, {"ZUM_NO_MESSAGE_BOX", "1"}};
  cmd.env.insert(cmd.env.end(), switches.begin(), switches.end());
  cmd.timeout_s = 120;
  GameRun run;
  run.result = qmtest::run_child(cmd);
  std::vector<std::string> logs = qmtest::read_session_logs(dir);
  if (!logs.empty()) run.log = logs.back();
  return run;
}

std::string describe(const GameRun& run) {
  return "exit " + std::to_string(run.result.exit_code) + "\n--- session log ---\n" + run.log +
         "--- output ---\n" + run.result.output;
}

// The body with the clock's values zeroed in its KERN section.
std::vector<uint8_t> body_without_clock(const std::string& path) {
  std::string file = qmtest::read_file(path);
  std::vector<uint8_t> body = qmtest::state_body(std::vector<uint8_t>(file.begin(), file.end()));
  for (const qmtest::StateFrame& f : qmtest::state_frames(body)) {
    if (f.tag == "KERN") qmtest::kern_clear_clock(&body[f.at + 12]);
  }
  return body;
}

TEST(E2eStates, SaveLoadSaveKeepsEveryWaitingThread) {
  std::string dir = qmtest::make_temp_dir("e2e_states");
  std::string state = dir + "/user/states/native-quick.state";
  GameRun first = qmtest::run_while_state_busy([&] {
    return play(dir, {{"ZUM_QUICK_SAVE_AT", "0"}});
  });
  ASSERT_EQ(first.result.exit_code, 0) << describe(first);
  ASSERT_NE(first.log.find("state: Saved"), std::string::npos) << describe(first);
  std::filesystem::copy_file(state, dir + "/first.state");

  // A run whose load was refused may still have saved over the first state.
  GameRun second = qmtest::run_while_state_busy([&] {
    std::filesystem::copy_file(dir + "/first.state", state,
                               std::filesystem::copy_options::overwrite_existing);
    return play(dir, {{"ZUM_QUICK_LOAD_AT", "0"}, {"ZUM_QUICK_SAVE_AT", "2"}});
  });
  ASSERT_EQ(second.result.exit_code, 0) << describe(second);
  EXPECT_NE(second.log.find("state: Loaded\n"), std::string::npos) << describe(second);
  ASSERT_NE(second.log.find("state: Saved"), std::string::npos) << describe(second);
  EXPECT_NE(
      second.log.find("game: states: the main thread's wait ran out; woken 0, the counter at -1"),
      std::string::npos)
      << describe(second);

  std::vector<uint8_t> a = body_without_clock(dir + "/first.state");
  std::vector<uint8_t> b = body_without_clock(state);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  std::vector<qmtest::StateFrame> frames = qmtest::state_frames(a);
  ASSERT_EQ(frames.size(), 8u);
  for (const qmtest::StateFrame& f : frames) {
    EXPECT_EQ(0, memcmp(&a[f.at], &b[f.at], 12 + f.length)) << "section " << f.tag << " differs";
  }
  // Six threads saved, each of the five others inside its svc.
  const qmtest::StateFrame& kern = frames[1];
  ASSERT_EQ(kern.tag, "KERN");
  qmtest::KernView v = qmtest::kern_view(&a[kern.at + 12]);
  std::vector<uint32_t> pending;
  for (const qmtest::KernThread& t : v.threads) pending.push_back(t.pending);
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<uint32_t>{0x0B, 0x23, 0x25, 0x25, 0x25, 0x26}));
  EXPECT_EQ(v.timers.size(), 1u);
}

// Only a refusal for a busy game or GPU asks for another run: every other
// answer of a save or a load stands, as do the same words inside another line.
TEST(E2eStates, OnlyABusyRefusalAsksForAnotherRun) {
  const std::string before = "[12:00:01.000 +2.000] native: frames=60\n[12:00:02.000 +3.000] ";
  for (const char* busy : {"state: Not saved: the game is busy, try again",
                           "state: Not saved: the GPU is busy, try again",
                           "state: Not loaded: the game is busy, try again",
                           "state: Not loaded: the GPU is busy, try again"}) {
    EXPECT_EQ(qmtest::state_busy_refusal(before + busy + "\nstate: No quick save yet\n"), busy);
    EXPECT_EQ(qmtest::state_busy_refusal(std::string("native: x\n") + busy + "\n"), busy)
        << "the game's output has no time stamps";
  }
  for (const char* other :
       {"state: Saved", "state: No quick save yet", "state: The quick save is damaged",
        "state: Not loaded: the quick save is from other game files or mods",
        "state: The state could not be written", "state: Loaded, but the quick save was damaged",
        "state: Not saved: the GPU is busy", "state: Not saved: the GPU is busy, try again later",
        "game: state: Not saved: the GPU is busy, try again"}) {
    EXPECT_EQ(qmtest::state_busy_refusal(before + other + "\n"), "") << other;
  }
}

}  // namespace
