// Host CPU placement and the small host services.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hle/kernel_internal.h"

namespace {

// The first CPU this process may run on (a container may leave out CPU 0).
int first_allowed_cpu() {
  cpu_set_t s;
  if (sched_getaffinity(0, sizeof s, &s) != 0) return 0;
  // Only CPUs 0 to 31 are of use here, because the list parser the result is fed to drops higher
  // numbers. If none is found, or the mask cannot be read, the answer is 0.
  for (int i = 0; i < 32; ++i) {
    if (CPU_ISSET(i, &s)) return i;
  }
  return 0;
}

// Bit n of mask stands for CPU n.
struct CpuListCase {
  const char* text;
  uint64_t mask;
};

class CpuList : public ::testing::TestWithParam<CpuListCase> {};

TEST_P(CpuList, Parses) { EXPECT_EQ(kernel_parse_cpu_list(GetParam().text), GetParam().mask); }

// "0-3,6" gives 0x0F + 0x40 = 0x4F. Commas, spaces and tabs all separate. A reversed range gives
// nothing, an open one only its first CPU, and "30-40" is cut to bits 30 and 31.
INSTANTIATE_TEST_SUITE_P(
    Texts, CpuList,
    ::testing::Values(CpuListCase{"0-3,6", 0x4F}, CpuListCase{"2-1", 0}, CpuListCase{"40,3", 0x8},
                      CpuListCase{"1 2\t5", 0x26}, CpuListCase{"4-", 0x10}, CpuListCase{"4-x", 0x10},
                      CpuListCase{"30-40", 0xC0000000ull}, CpuListCase{"", 0}, CpuListCase{"a,b", 0},
                      CpuListCase{"31,32", 0x80000000ull}));

// values holds one figure per CPU, in CPU order. reason is 0 for a choice made, 1 for an
// unreadable value and 2 when no slower group would be left; others is the highest value outside
// the mask.
struct TierCase {
  std::vector<long> values;
  uint64_t mask;
  long others;
  int reason;
};

class CpuTier : public ::testing::TestWithParam<TierCase> {};

TEST_P(CpuTier, Chooses) {
  const TierCase& c = GetParam();
  CpuTierChoice r = kernel_choose_cpu_tier(c.values.data(), int(c.values.size()));
  EXPECT_EQ(r.reason, c.reason);
  EXPECT_EQ(r.mask, c.mask);
  // Without a choice there is no remaining group to compare.
  if (c.reason == 0) {
    EXPECT_EQ(r.others, c.others);
  }
}

// In the second row CPU 0 is alone at 1024, so the two at 800 join it: 0x1 + 0x6 = 0x7. With
// {2000, 1000} the same step would take every CPU, so nothing is chosen.
INSTANTIATE_TEST_SUITE_P(
    Tables, CpuTier,
    ::testing::Values(TierCase{{1024, 1024, 512, 512}, 0x3, 512, 0},
                      TierCase{{1024, 800, 800, 512}, 0x7, 512, 0},  // one top core takes the next tier
                      TierCase{{1024, 1024, 1024}, 0, 0, 2},          // all alike
                      TierCase{{1024, -1, 512}, 0, 0, 1},             // unreadable
                      TierCase{{2000, 1000}, 0, 0, 2},              // top and next tier are all
                      TierCase{{500, 3000, 3000, 2000, 500}, 0x6, 2000, 0}));

TEST(KernelHost, AffinityIsApplied) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const int cpu = first_allowed_cpu();
  std::thread([&] {
    // Linux keeps affinity per thread, so the kernel's thread id is needed, and the change
    // disappears with this short-lived thread.
    int me = int(syscall(SYS_gettid));
    ASSERT_EQ(kernel_apply_affinity(me, uint64_t(1) << cpu), 0);
    cpu_set_t s;
    ASSERT_EQ(sched_getaffinity(0, sizeof s, &s), 0);
    EXPECT_EQ(CPU_COUNT(&s), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &s));
  }).join();
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));  // only the other thread moved
}

TEST(KernelHost, SmallServices) {
  auto t0 = std::chrono::steady_clock::now();
  kernel_sleep_ns(0);
  kernel_sleep_ns(-5);
  // Generous: only a real sleep (or a negative time taken as huge) would show.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  kernel_sleep_ns(2000000);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2));
  EXPECT_GE(kernel_online_cpus(), 1);
  kernel_set_power_saving(1);
  EXPECT_EQ(kernel_power_saving(), 1);
  // Put back, so that later tests in this process do not see it switched on.
  kernel_set_power_saving(0);
  EXPECT_EQ(kernel_power_saving(), 0);
}

// The choice is made once per process, so each case runs in a child.
TEST(KernelHostDeath, GameCpusNamingNoCoreLeavesThreadsAnywhere) {
  EXPECT_EXIT(
      {
        setenv("ZUM_GAME_CPUS", "2-1", 1);
        kernel_pin_game_thread();
        exit(kernel_game_cpu_mode() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "native: ZUM_GAME_CPUS names no core: 2-1");
}

TEST(KernelHostDeath, GameCpusPinsTheGameThread) {
  // The core must be one this process may use, or pinning to it would fail in a restricted
  // container. The 40 in the list is dropped, so the message names just this core.
  const int cpu = first_allowed_cpu();
  const std::string list = "40," + std::to_string(cpu);
  // The parentheses are escaped because the expected text is a regular expression.
  const std::string line = "native: the game's threads on cores " + std::to_string(cpu) + " \\(ZUM_GAME_CPUS\\)";
  EXPECT_EXIT(
      {
        setenv("ZUM_GAME_CPUS", list.c_str(), 1);
        kernel_pin_game_thread();
        cpu_set_t s;
        sched_getaffinity(0, sizeof s, &s);
        exit(CPU_COUNT(&s) == 1 && CPU_ISSET(cpu, &s) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), line);
}

// The variables are cleared in the child, whatever the caller's environment holds. The anchored
// pattern demands that "end" is all that was printed, and the exit code is the mode, which must be
// 0.
TEST(KernelHostDeath, NothingSetMeansNoPinAndNoLine) {
  EXPECT_EXIT(
      {
        unsetenv("ZUM_GAME_CPUS");
        unsetenv("ZUM_FAST_CORES");
        unsetenv("ZUM_NO_FAST_CORES");
        kernel_pin_game_thread();
        fprintf(stderr, "end\n");
        exit(kernel_game_cpu_mode());
      },
      ::testing::ExitedWithCode(0), "^end\n$");
}

}  // namespace
