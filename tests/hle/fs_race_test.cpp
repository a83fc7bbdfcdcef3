// A close racing a read in flight: the read runs with the run token given up,
// so only the file's own lock keeps the stream alive under it. Built plain and
// with AddressSanitizer and ThreadSanitizer (services.cmake).
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hle/fs/fs_internal.h"
#include "hle/kernel_internal.h"
#include "tests/hle/services_guest.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdump/mkdump.h"

namespace stdfs = std::filesystem;

namespace {

// RomFS reads are throttled in this program (the switch is read once).
const int kThrottle = (setenv("ZUM_FS_READ_MBPS", "2", 1), 0);

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

class FsRaceBase : public testing::Test {
 protected:
  void SetUp() override {
    (void)kThrottle;
    dir = qmtest::make_temp_dir("fs_race");
    ASSERT_FALSE(dir.empty());
    setenv("ZUM_SAVE_DIR", (dir + "/save").c_str(), 1);
    fs_reset_for_tests();
  }
  void TearDown() override {
    native_game_dump = nullptr;
    if (dump) dump_close(dump);
  }
  uint32_t Open(GuestCaller& g, uint32_t archive, const std::string& path) {
    uint32_t* r = g.call(fs_user_handle_request, {0x080C00C2, archive, 1, 0, 0, 0});
    EXPECT_EQ(r[1], 0u);
    uint32_t slot = r[2];
    uint32_t p = g.put_text(path);
    r = g.call(fs_user_handle_request,
               {0x080201C2, 0, slot, 0, 3, uint32_t(path.size() + 1), 1, 0, 0, p});
    EXPECT_EQ(r[1], 0u);
    uint32_t handle = r[3];
    g.call(fs_user_handle_request, {0x080E0080, slot, 0});
    return handle;
  }
  // A game dump whose 256 KiB RomFS (pattern seed) the file service reads.
  bool UseRomFS(uint32_t seed) {
    mkdump::Recipe recipe;
    recipe.code = mkdump::pattern(0x1000, 1);
    recipe.romfs_level3 = romfs = mkdump::pattern(0x40000, seed);
    mkdump::Layout layout;
    std::string why;
    if (!mkdump::write_dump(recipe, dir + "/g.3ds", &layout, &why)) return false;
    dump = dump_open((dir + "/g.3ds").c_str());
    if (!dump) return false;
    native_game_dump = dump;
    native_romfs_offset = layout.level3;
    native_romfs_size = 0x40000;
    return true;
  }
  std::string dir;
  mkdump::Bytes romfs;
  GameDump* dump = nullptr;
};

class FsRace : public FsRaceBase {};

TEST_F(FsRace, CloseDuringHostFileReadsNeverFreesTheStream) {
  constexpr uint32_t kSize = 4 << 20;
  GuestCaller reader(3), closer(4);
  stdfs::create_directories(dir + "/save/savedata");
  mkdump::write_file(dir + "/save/savedata/big.bin", mkdump::pattern(kSize, 3));
  uint32_t buf = reader.alloc(kSize);
  for (int round = 0; round < 12; ++round) {
    uint32_t h = Open(closer, 4, "/big.bin");
    KernelObject* s = kernel_handle_lookup(h);
    std::atomic<int> started{0};
    std::vector<uint32_t> counts;
    std::thread t([&] {
      for (int i = 0; i < 4; ++i) {
        uint32_t* r = reader.call(fs_file_handle_request,
                                  {0x080200C2, 0, 0, kSize, (kSize << 4) | 0xC, buf}, s);
        counts.push_back(r[2]);
        started = 1;
      }
    });
    while (!started && round % 2) std::this_thread::yield();
    uint32_t* r = closer.call(fs_file_handle_request, {0x08080000}, s);
    EXPECT_EQ(r[1], 0u);
    t.join();
    // Each read saw the stream whole or not at all.
    for (uint32_t c : counts) EXPECT_TRUE(c == 0 || c == kSize) << c;
  }
}

TEST_F(FsRace, CloseWaitsForASlowRomFSRead) {
  ASSERT_TRUE(UseRomFS(5));

  GuestCaller reader(5), closer(6);
  uint32_t h = Open(closer, 3, "/");
  KernelObject* s = kernel_handle_lookup(h);
  uint32_t buf = reader.alloc(0x40000);
  std::atomic<int> in_read{0};
  double read_end = 0;
  uint32_t count = 0;
  std::thread t([&] {
    in_read = 1;
    // 256 KiB at 2 MiB/s: about 125 ms inside the locks.
    uint32_t* r =
        reader.call(fs_file_handle_request, {0x080200C2, 0, 0, 0x40000, 0x40000C, buf}, s);
    read_end = now_s();
    count = r[2];
  });
  while (!in_read) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  closer.call(fs_file_handle_request, {0x08080000}, s);
  double close_end = now_s();
  t.join();
  EXPECT_EQ(count, 0x40000u);
  // A close that did not wait would end some 75 ms before the read; allow for a
  // reader descheduled between its return and its clock read on a loaded machine.
  EXPECT_GE(close_end, read_end - 0.040);
  EXPECT_EQ(memcmp(guest_ptr(buf), romfs.data(), 0x40000), 0);
}

// The game closes the last handle of a file whose read is in flight (the
// reading thread gave the run token up): the session and its record stay
// until the read returns, and go then.
TEST_F(FsRace, CloseHandleDuringARequestKeepsTheSessionUntilItEnds) {
  ASSERT_TRUE(UseRomFS(6));

  GuestCaller reader(5), closer(6);
  uint32_t h = Open(closer, 3, "/");
  uint32_t buf = reader.alloc(0x40000);
  const uint32_t request[] = {0x080200C2, 0, 0, 0x40000, 0x40000C, buf};
  memcpy(reader.cmd(), request, sizeof request);
  std::atomic<int> in_read{0};
  std::thread t([&] {
    in_read = 1;
    reader.thread.cpu.r[0] = h;
    svc_send_sync_request(&reader.thread, 0);  // about 125 ms at 2 MiB/s
  });
  while (!in_read) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  closer.thread.cpu.r[0] = h;
  svc_close_handle(&closer.thread, 0);
  EXPECT_EQ(kernel_handle_lookup(h), nullptr);
  t.join();
  EXPECT_EQ(reader.thread.cpu.r[0], 0u);
  EXPECT_EQ(reader.word(1), 0u);
  EXPECT_EQ(reader.word(2), 0x40000u);
  EXPECT_EQ(memcmp(guest_ptr(buf), romfs.data(), 0x40000), 0);
}

}  // namespace
