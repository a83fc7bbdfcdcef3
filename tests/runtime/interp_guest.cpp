// Guest programs (tests/guest) run fully interpreted: the run loop with a
// native module that has no entries, so every instruction goes through the
// interpreter. Their results must equal the same C code run on the host.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hle/hle.h"
#include "runtime/module_internal.h"
#include "runtime/runtime.h"

extern "C" {
// Runs four guest programs, each from an ARM and a Thumb image, and compares 64 output words with
// those of the same function linked into the test. The test copies an image into guest memory,
// passes the output address in r0 and GUEST_RETURN in lr, then calls native_run_guest. The
// replaced kernel hooks count yields and svcs in g_count, which is reset before a run. Guest
// memory must be reserved and the module loaded, as the suite setup does, before native_guest_base
// is used.
void crc32_run(uint32_t* out);
void sort_run(uint32_t* out);
void divide_run(uint32_t* out);
void float_run(uint32_t* out);
}

namespace {

// The test clears 0x400000 bytes from kEntry, up to 0x00500000, which ends below kOut. The stack
// grows down from kStackTop towards the output words.
constexpr uint32_t kEntry = 0x00100000, kOut = 0x00600000, kStackTop = 0x00800000;
constexpr int kOutWords = 64;

// The name is also part of the image's file name: "crc32" is read from guest_crc32_arm.bin and
// guest_crc32_thumb.bin.
struct Program {
  const char* name;
  void (*host)(uint32_t*);
};

void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

struct Counters {
  int yields = 0, svcs = 0;
} g_count;

// Starts from the default calls, so a hook not replaced here keeps its default behaviour.
RunLoopCalls quiet_kernel() {
  RunLoopCalls c = run_loop_default_calls();
  c.stop_requested = [] { return 0; };
  c.take_preempt_request = [] { return 0; };
  c.yield = [] { ++g_count.yields; };
  c.add_dispatch_depth = [](int) {};
  c.svc_enter = [](GuestThread*, uint32_t, uint32_t) { ++g_count.svcs; };
  return c;
}

// A file that can't be opened and an empty file both give an empty vector, which the caller
// reports with the path.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

class GuestProgram : public testing::TestWithParam<std::tuple<Program, bool>> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    testing::internal::CaptureStderr();
    int r = native_load_module(QM_BUILD_DIR "/test_modules/qmmod_empty.so");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0);
  }
  void SetUp() override { run_loop_calls = quiet_kernel(); }
  void TearDown() override { run_loop_calls = run_loop_default_calls(); }
};

TEST_P(GuestProgram, MatchesTheHostBuild) {
  const Program& p = std::get<0>(GetParam());
  bool thumb = std::get<1>(GetParam());
  std::string path =
      std::string(QM_GUEST_DIR "/guest_") + p.name + (thumb ? "_thumb.bin" : "_arm.bin");
  std::vector<uint8_t> image = read_file(path);
  ASSERT_FALSE(image.empty()) << path;
  // Cleared before the copy, so memory past the end of a short image reads as zero and holds
  // nothing of the program run before.
  memset(native_guest_base + kEntry, 0, 0x400000);
  memcpy(native_guest_base + kEntry, image.data(), image.size());
  memset(native_guest_base + kOut, 0, kOutWords * 4);

  GuestThread t{};
  native_init_guest_cpu(&t, kEntry);
  t.cpu.r[0] = kOut;
  t.cpu.r[13] = kStackTop;
  t.cpu.r[14] = GUEST_RETURN;
  t.cpu.fpscr = 0;  // round to nearest, no flush to zero: the host's own mode
  g_count = {};
  testing::internal::CaptureStderr();  // one "interpreting" line per time slice
  native_run_guest(&t);
  std::string log = testing::internal::GetCapturedStderr();
  // Fatal, because the output words mean nothing when the program stopped anywhere but at its
  // return address.
  ASSERT_EQ(t.cpu.r[15], GUEST_RETURN) << log.substr(0, 2000);
  EXPECT_EQ(g_count.svcs, 0);
  EXPECT_EQ(t.cpu.thumb, 0u);

  // Both buffers start as zeros, so a word the program doesn't write matches, and a stray write
  // within the 64 words shows up.
  uint32_t want[kOutWords] = {};
  p.host(want);
  const uint32_t* got = reinterpret_cast<const uint32_t*>(native_guest_base + kOut);
  for (int i = 0; i < kOutWords; ++i) EXPECT_EQ(got[i], want[i]) << "word " << i;
  // A yield falls between two slices, so 3 yields mean 4 slices.
  printf("%s %s: %d time slices\n", p.name, thumb ? "thumb" : "arm", g_count.yields + 1);
}

const Program kPrograms[] = {
    {"crc32", crc32_run},
    {"sort", sort_run},
    {"divide", divide_run},
    {"floats", float_run},
};

INSTANTIATE_TEST_SUITE_P(Programs, GuestProgram,
                         testing::Combine(testing::ValuesIn(kPrograms), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Program, bool>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "Thumb" : "Arm");
                         });

}  // namespace
