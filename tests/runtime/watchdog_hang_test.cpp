// The watchdog in a child process: a main thread stuck on one activity for
// 5 s is reported, and a lost GPU ends the game with code 1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "tests/runtime/log_child_run.h"

namespace {

using namespace logtest;

// The child must end by itself with code 0, so a reported hang is only logged and the session goes
// on to its normal end.
TEST(WatchdogHang, AStuckMainThreadIsReported) {
  TempDir dir;
  int status = run_child(dir.path(), {"hang"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto lines = lines_of(newest_log(dir.path()));
  // 5 s, or a little more on a busy machine.
  std::regex report(R"(watchdog: the main thread has been waiting for a test lock for [5-7] s)");
  // Starts one past the last index, so when no line matches, the bound check below stops the test
  // before lines[at + 1] is read. If several lines match, the last one counts.
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); i++)
    if (std::regex_match(unstamped(lines[i]), report)) at = i;
  ASSERT_LT(at + 2, lines.size());
  EXPECT_TRUE(std::regex_match(
      unstamped(lines[at + 1]),
      std::regex(R"(watchdog:   the main thread: waiting for a test lock \(for [5-7]\.\d s\))")))
      << lines[at + 1];
  EXPECT_EQ(unstamped(lines[at + 2]), "watchdog:   the GX thread: nothing that waits");
  // rfind with position 0 is a prefix test, which leaves the rest of the exit line free.
  EXPECT_EQ(unstamped(lines.back()).rfind("exit: the session ended (the hang is over)", 0), 0u);
}

TEST(WatchdogGpuLost, TheGameEndsWithCodeOneAndItsReason) {
  // Both runs must exit with code 1. The message text may appear in the log only when the argument
  // is "1", so the same code path is checked with and without it.
  for (const char* show : {"0", "1"}) {
    TempDir dir;
    int status = run_child(dir.path(), {"gpu-lost", show});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string log = newest_log(dir.path());
    EXPECT_NE(log.find("] native: the GPU was lost: the game ends\n"), std::string::npos) << log;
    bool message_line =
        log.find(
            "] native: (the message, left out: ZUM_NO_MESSAGE_BOX) The graphics card "
            "stopped responding") != std::string::npos;
    EXPECT_EQ(message_line, show[0] == '1');
    auto lines = lines_of(log);
    EXPECT_EQ(unstamped(lines.back())
                  .rfind("exit: the session ended (the GPU was lost (seen by a test)) after ", 0),
              0u);
  }
}

}  // namespace
