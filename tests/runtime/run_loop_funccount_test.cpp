// ZUM_FUNC_COUNT: the function-entry counter decides once per process, so
// each case runs in a process of its own.
#include <sys/stat.h>

#include "tests/runtime/run_loop_fakes.h"

namespace {

class FuncCount : public RunLoopTest {
 protected:
  void SetUp() override {
    RunLoopTest::SetUp();
    load("qmmod_chain");
    dir = temp_path("funccount");
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  // rounds x 64 function entries.
  std::string chain(uint32_t rounds) {
    start(0x00100000);
    t.cpu.r[0] = rounds;
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
  }
  std::string dir;
};

using FuncCountDeathTest = FuncCount;

TEST_F(FuncCountDeathTest, UnreadableValueSwitchesTheCounterOff) {
  const std::string log = dir + "/stderr.txt";
  EXPECT_EXIT(
      {
        if (!freopen(log.c_str(), "w", stderr)) exit(2);
        setenv("ZUM_FUNC_COUNT", "soon", 1);
        start(0x00100000);
        t.cpu.r[0] = 3;
        native_run_guest(&t);
        setenv("ZUM_FUNC_COUNT", "0,1", 1);  // decided already
        start(0x00100000);
        t.cpu.r[0] = 3;
        native_run_guest(&t);
        fflush(stderr);
        exit(read_file(log).empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(FuncCount, CountsInsideTheWindowAndReportsOnce) {
  setenv("ZUM_FUNC_COUNT", "0.1,0.3", 1);
  g_fakes.now = 7.0;  // the counter's times count from its first entry
  EXPECT_EQ(chain(1), "funccount: run time 0 (the times in funccount.txt count from this line)\n");
  g_fakes.now = 7.099;
  EXPECT_EQ(chain(1), "");  // before the window
  g_fakes.now = 7.15;
  EXPECT_EQ(chain(2), "");
  g_fakes.now = 7.35;
  std::string report = chain(1);
  ASSERT_EQ(report.rfind("funccount: 64 functions entered from 0.1 s to 0.3 s\n", 0), 0u) << report;
  // Most entered first, then the higher key; every function twice here.
  EXPECT_NE(report.find("from 0.1 s to 0.3 s\nfunccount: 001000fc 2\nfunccount: 001000f8 2\n"),
            std::string::npos);
  EXPECT_EQ(chain(1), "");  // reported once

  std::string text = read_file(dir + "/funccount.txt");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 64);
  EXPECT_EQ(text.rfind("001000fc 2 0.150\n", 0), 0u) << text.substr(0, 40);
  unsetenv("ZUM_FUNC_COUNT");
}

}  // namespace
