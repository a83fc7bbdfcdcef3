// The kernel clock, GetSystemTick's frame-time snapping, the event trace and
// the configuration memory.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/hle/kernel_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks the kernel's time rules first as plain arithmetic and then on the running clock. The
// conversions, the snapping rule and the VBlank rule take all their inputs as arguments, so tables
// cover them without a kernel. The live tests need guest memory and kernel_init, and reach the
// snapping path by imitating the registers and code words of one particular call. VBlank times and
// the trace buffer belong to the process, so tests that need them untouched, or that end the
// process, run in a child.
struct TickCase {
  uint64_t ns;
  uint64_t tick;
};

class Ticks : public ::testing::TestWithParam<TickCase> {};

TEST_P(Ticks, FromNanoseconds) { EXPECT_EQ(kernel_ticks_from_ns(GetParam().ns), GetParam().tick); }

// The result is ns * 268111856 / 1000000000 rounded down: 1 ns gives 0.27, so 0, and 4 ns gives
// 1.07, so 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Ticks,
    ::testing::Values(TickCase{0, 0}, TickCase{1000000000, 268111856}, TickCase{500000000, 134055928},
                      TickCase{1, 0}, TickCase{4, 1}, TickCase{16666667, 4468531},
                      // Past 2^64 / 268111856 ns the product needs 128 bits.
                      TickCase{100000000000000ull, 26811185600000ull},
                      TickCase{0xFFFFFFFFFFFFFFFFull, 4945790790759268688ull}));

// All times are in nanoseconds. t is the real reading and last is the result the same key got
// before, with 0 for a key that has none.
struct SnapCase {
  uint64_t t, vblank, period, last;
  uint64_t result;
};

class SnapRule : public ::testing::TestWithParam<SnapCase> {};

TEST_P(SnapRule, Reading) {
  const SnapCase& c = GetParam();
  EXPECT_EQ(kernel_snap_reading(c.t, c.vblank, c.period, c.last), c.result);
}

constexpr uint64_t kV = 5000000000ull;  // a VBlank 5 s after kernel start
// One sixtieth of a second in nanoseconds, rounded up.
constexpr uint64_t kP = 16666667;

// A reading becomes the VBlank's time when it lies from the VBlank up to, but not including, one
// period later, and the key's last result is either before that VBlank or later than the reading
// itself. With last = kV, a reading at kV + 1500000 therefore stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Table, SnapRule,
    ::testing::Values(SnapCase{kV + 500000, kV, kP, kV - kP, kV},            // first after the VBlank
                      SnapCase{kV + 1500000, kV, kP, kV, kV + 1500000},      // a second reading: real
                      SnapCase{kV + 500000, kV, kP, 0, kV},                  // a key never read
                      SnapCase{kV + 500000, kV, 0, 0, kV + 500000},          // no period yet
                      SnapCase{500000, 0, kP, 0, 500000},                    // no VBlank yet
                      SnapCase{kV + kP, kV, kP, 0, kV + kP},                 // a whole period later
                      SnapCase{kV - 1, kV, kP, 0, kV - 1},                   // before the VBlank
                      SnapCase{kV + 600000, kV, kP, kV + 900000, kV}));     // earlier than the last result

// late is how long before now the VBlank is said to have happened, in nanoseconds like the rest.
struct VBlankCase {
  uint64_t now, period, late;
  uint64_t vblank;
};

class VBlankRule : public ::testing::TestWithParam<VBlankCase> {};

TEST_P(VBlankRule, Time) {
  const VBlankCase& c = GetParam();
  EXPECT_EQ(kernel_vblank_time(c.now, c.period, c.late), c.vblank);
}

// The lateness is subtracted only up to half a period: kP / 2 is 8333333 and still counts, 8333334
// gives now. A lateness above now is ignored too, since the unsigned subtraction would wrap. With
// period 0 the half is 0, so even 1 ns is too late.
INSTANTIATE_TEST_SUITE_P(Table, VBlankRule,
                         ::testing::Values(VBlankCase{kV, kP, 0, kV}, VBlankCase{kV, kP, 2000000, kV - 2000000},
                                           VBlankCase{kV, kP, kP / 2, kV - kP / 2},
                                           VBlankCase{kV, kP, kP / 2 + 1, kV},  // later than half a period
                                           VBlankCase{1000, kP, 2000, 1000},    // later than the kernel's age
                                           VBlankCase{kV, 0, 1, kV}));

// Snapping inherits this set-up and gtest runs it once for each of the two suites, so both calls
// have to work a second time in one process.
class KernelClock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    kernel_init();
  }
};

struct ConfigByte {
  uint32_t addr;
  uint32_t width;
  uint32_t value;
};

TEST_F(KernelClock, ConfigurationMemory) {
  const ConfigByte table[] = {
      {0x1FF80002, 1, 0x22},       {0x1FF80003, 1, 0x02},       {0x1FF80004, 4, 2},
      {0x1FF80008, 4, 0x00040130}, {0x1FF8000C, 4, 0},          {0x1FF80010, 4, 0x2B},
      {0x1FF80014, 1, 1},          {0x1FF80015, 1, 0},          {0x1FF80016, 1, 1},
      {0x1FF80030, 4, 0},          {0x1FF80040, 4, 0x04000000}, {0x1FF80044, 4, 0x02C00000},
      {0x1FF80048, 4, 0x01400000}, {0x1FF81004, 4, 1},          {0x1FF81000, 4, 0},
  };
  for (const ConfigByte& b : table) {
    uint32_t v = 0;
    // Copying only width bytes into a zeroed v leaves the upper bytes 0 on a little-endian host.
    // 0x1FF80002 and 0x1FF80003 are separate one-byte values, which a four-byte read would mix.
    memcpy(&v, guest_ptr(b.addr), b.width);
    EXPECT_EQ(v, b.value) << std::hex << b.addr;
  }
}

TEST_F(KernelClock, TickFollowsKernelTime) {
  uint64_t a = kernel_system_tick();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  uint64_t b = kernel_system_tick();
  EXPECT_GE(b - a, kernel_ticks_from_ns(10000000));
  EXPECT_LT(b - a, kernel_ticks_from_ns(30000000000ull));  // generous: the machine may be loaded
}

// The frame limiter's GetSystemTick: lr 0x0013C660, pc 0x0019E1F0, key r4.
class Snapping : public KernelClock {
 protected:
  void SetUp() override {
    // The two words sit directly before the return address 0x0013C660 and the pc 0x0019E1F0, so
    // the code around the call looks as it does in the game.
    kt_write(0x0013C65C, 0xEB0186E1);
    kt_write(0x0019E1EC, 0xEF000028);
    kernel_lock();
    // Thread creation is done with the kernel mutex held.
    t_ = kernel_thread_new();
    kernel_unlock();
  }
  // Puts lr, pc and the key in place before each call, so every reading appears to come from the
  // frame limiter.
  uint64_t read(uint32_t key) {
    GuestCpu* c = guest_cpu(t_);
    c->r[14] = 0x0013C660;
    c->r[15] = 0x0019E1F0;
    c->r[4] = key;
    return kernel_get_system_tick_svc(t_);
  }
  GuestThread* t_ = nullptr;
};

TEST_F(Snapping, FirstReadingAfterAVBlankIsTheVBlank) {
  uint64_t before = kernel_system_tick();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A long period keeps every reading below within it on a loaded machine.
  kernel_note_vblank(60000000000ull, 0);
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  uint64_t mid = kernel_system_tick();
  // The sleeps put the VBlank strictly between before and mid, so a result inside that range
  // cannot be the present time.
  uint64_t first = read(0x111);
  EXPECT_GT(first, before);
  EXPECT_LT(first, mid);  // the VBlank's time, not now
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  uint64_t mid2 = kernel_system_tick();
  uint64_t second = read(0x111);
  EXPECT_GE(second, mid2);  // the real time
  // Another key gets its own snapped reading.
  EXPECT_EQ(read(0x222), first);
}

TEST_F(Snapping, LateVBlankCountsFromTheCall) {
  uint64_t before = kernel_system_tick();
  // 10000000 ns is above the half period of 8333333, so the VBlank is placed at the call itself.
  kernel_note_vblank(16666667, 10000000);  // later than half a period
  uint64_t r = read(0x333);
  EXPECT_GE(r, before);  // not 10 ms before the call
}

TEST(KernelClockDeath, NoVBlankPeriodMeansNoSnapping) {
  // A fresh process: no VBlank noted yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In the threadsafe style the child starts the test again from its beginning, so this line also
  // reserves the memory the child uses.
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  EXPECT_EXIT(
      {
        kernel_init();
        kt_write(0x0013C65C, 0xEB0186E1);
        kt_write(0x0019E1EC, 0xEF000028);
        kernel_lock();
        GuestThread* t = kernel_thread_new();
        kernel_unlock();
        GuestCpu* c = guest_cpu(t);
        c->r[14] = 0x0013C660;
        c->r[15] = 0x0019E1F0;
        c->r[4] = 1;
        uint64_t before = kernel_system_tick();
        uint64_t r = kernel_get_system_tick_svc(t);
        exit(r >= before ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "native: the game's frame time follows the VBlanks");
}

// The trace takes 262144 entries and is written when it fills; the ten further calls must not add
// lines. The child changes to the temporary directory so that its file lands there, and the
// variable is set before kernel_init.
TEST(KernelClockDeath, EventTraceWritesItsFileOnceFull) {
  const std::string dir = qmtest::make_temp_dir("evtrace");
  ASSERT_FALSE(dir.empty());
  EXPECT_EXIT(
      {
        if (chdir(dir.c_str()) != 0) exit(3);
        setenv("ZUM_EVTRACE", "0", 1);
        kernel_init();
        for (int i = 0; i < 262144 + 10; ++i) kernel_evtrace(7, uint32_t(i), 2);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "kernel: evtrace.txt written");
  std::ifstream f(dir + "/evtrace.txt");
  std::string line, last;
  int lines = 0;
  while (std::getline(f, line)) {
    if (lines == 0) {
      EXPECT_NE(line.find(" -1 7 0 2"), std::string::npos) << line;
    }
    last = line;
    ++lines;
  }
  EXPECT_EQ(lines, 262144);
  // Arguments are printed in hexadecimal: 3ffff is 262143, the index of the last entry that
  // fitted.
  EXPECT_NE(last.find(" 3ffff 2"), std::string::npos) << last;
}

}  // namespace
