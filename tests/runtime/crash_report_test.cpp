// The crash handler in a child process: the report lands in the session log
// with a backtrace naming the faulting function, and the process still dies
// by the signal that hit it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "tests/runtime/log_child_run.h"
#include "tests/support/sanitizer.h"

namespace {

using namespace logtest;

struct CrashCase {
  const char* mode;
  int signal;
  const char* name;
  const char* function;
  const char* line_before;  // a line written just before the fault, or null
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.mode; }

class CrashReport : public testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    if (qmtest::kUnderSanitizer) GTEST_SKIP() << "a sanitizer build handles the fault signals itself";
  }
};

TEST_P(CrashReport, LeavesAReportWithABacktraceAndDiesByTheSignal) {
  const CrashCase& c = GetParam();
  TempDir dir;
  // A report that hangs writes nothing more.
  int status = run_child(dir.path(), {c.mode}, {}, 20);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), c.signal);

  std::string log = newest_log(dir.path());
  auto lines = lines_of(log);
  std::regex head(
      "native: crashed: " + std::string(c.name) +
      R"( \(code -?\d+\) at address (\(nil\)|0x[0-9a-f]+), thread \d+ \(the main thread\))");
  size_t head_at = lines.size();
  for (size_t i = 0; i < lines.size(); i++)
    if (std::regex_match(lines[i], head)) head_at = i;
  ASSERT_LT(head_at, lines.size()) << log;
  // Straight into the file, after the switch line, with the last line before it.
  ASSERT_GT(head_at, 0u);
  EXPECT_NE(lines[head_at - 1].find("log: (from here on written straight to the file)"),
            std::string::npos);
  if (c.line_before) {
    EXPECT_NE(log.find(c.line_before), std::string::npos) << log;
  }
  EXPECT_EQ(log.find("exit: the session ended"), std::string::npos);

  ASSERT_GT(lines.size(), head_at + 4);
  EXPECT_TRUE(std::regex_match(
      lines[head_at + 1],
      std::regex(
          "native:   the main thread was (testing a crash|not waiting on anything marked)")));
  EXPECT_EQ(lines[head_at + 2], "native:   the GX thread was not waiting on anything marked");
  EXPECT_TRUE(
      std::regex_match(lines[head_at + 3], std::regex(R"(native:   pc \S+\+0x[0-9a-f]+.*)")))
      << lines[head_at + 3];
  EXPECT_EQ(lines[head_at + 4], "native:   called from (the interrupted frame first):");
  int frames = 0;
  bool named = false;
  std::regex frame(R"(native:   #(\d+) (\S+\+0x[0-9a-f]+( \(\S+\+0x[0-9a-f]+\))?|0x[0-9a-f]+))");
  for (size_t i = head_at + 5; i < lines.size(); i++) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, frame)) break;
    EXPECT_EQ(std::stoi(m[1]), frames);
    frames++;
    if (lines[i].find(c.function) != std::string::npos) named = true;
  }
  EXPECT_GE(frames, 3);
  EXPECT_LE(frames, 32);
  EXPECT_TRUE(named) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashReport,
    testing::Values(CrashCase{"null", SIGSEGV, "SIGSEGV", "qm_test_crash_by_null",
                              "test: the line before the crash"},
                    CrashCase{"abort", SIGABRT, "SIGABRT", "qm_test_abort_here",
                              "test: about to abort"},
                    // Another thread holds the stderr lock: the handler must not wait for it.
                    CrashCase{"locked", SIGSEGV, "SIGSEGV", "qm_test_crash_by_null",
                              "test: the line before the locked fault"},
                    // The fault strikes inside malloc with its lock held, after a
                    // JIT-like module handed the compiler's unwinder frames it sorts
                    // with malloc on first use: the report must not wait for that lock.
                    CrashCase{"in_malloc", SIGSEGV, "SIGSEGV", "qm_test_crash_by_null",
                              "test: the line before the fault in malloc"},
                    // Only possible on the alternate signal stack.
                    CrashCase{"overflow", SIGSEGV, "SIGSEGV", "qm_test_recurse",
                              "test: the line before the overflow"}),
    [](const testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.mode); });

TEST(CrashReportTwoThreads, ASecondFaultingThreadWaitsForTheFirstReport) {
  if (qmtest::kUnderSanitizer) GTEST_SKIP() << "a sanitizer build handles the fault signals itself";
  for (int round = 0; round < 3; round++) {
    TempDir dir;
    int status = run_child(dir.path(), {"two-threads"});
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string log = newest_log(dir.path());
    size_t reports = 0;
    for (size_t p = log.find("native: crashed: "); p != std::string::npos;
         p = log.find("native: crashed: ", p + 1))
      reports++;
    EXPECT_EQ(reports, 1u) << log;
    EXPECT_NE(log.find("native:   called from (the interrupted frame first):\nnative:   #0 "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("qm_test_crash_by_null"), std::string::npos);
  }
}

}  // namespace
