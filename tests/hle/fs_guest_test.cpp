// A RomFS read requested by a scripted guest thread through SendSyncRequest:
// the read gives the run token up while it waits, so another guest thread runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "hle/fs/fs.h"
#include "tests/hle/kernel_test_util.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdump/mkdump.h"

namespace {

// 128 KiB at 1 MiB/s: a read of about 125 ms (the switch is read once).
const int kThrottle = (setenv("ZUM_FS_READ_MBPS", "1", 1), 0);

TEST(FsGuest, SlowReadLetsAnotherThreadRun) {
  (void)kThrottle;
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  ASSERT_EQ(native_load_module(QM_BUILD_DIR "/test_modules/qmmod_kscript.so"), 0);
  kernel_init();

  std::string dir = qmtest::make_temp_dir("fs_guest");
  ASSERT_FALSE(dir.empty());
  mkdump::Recipe recipe;
  recipe.code = mkdump::pattern(0x1000, 1);
  recipe.romfs_level3 = mkdump::pattern(0x20000, 9);
  mkdump::Layout layout;
  std::string why;
  ASSERT_TRUE(mkdump::write_dump(recipe, dir + "/g.3ds", &layout, &why)) << why;
  native_game_dump = dump_open((dir + "/g.3ds").c_str());
  ASSERT_NE(native_game_dump, nullptr);
  native_romfs_offset = layout.level3;
  native_romfs_size = 0x20000;
  uint32_t slot = 0, file = 0;
  ASSERT_EQ(fs_open_archive(3, 1, 0, 0, &slot), 0u);
  ASSERT_EQ(fs_open_file(slot, 1, 0, 0, 1, &file), 0u);

  constexpr uint32_t kBuf = 0x0A000000, kCount = 0x00320000, kResult = 0x00320004, kReading = 0x00320008;
  kt_clear_log();
  kt_write(kReading, 0);
  KScript reader;
  reader.log(1)
      .tls_store(0x80, 0x080200C2)
      .tls_store(0x84, 0)
      .tls_store(0x88, 0)
      .tls_store(0x8C, 0x20000)
      .tls_store(0x90, (0x20000u << 4) | 0xC)
      .tls_store(0x94, kBuf)
      .store(kReading, 1)
      .svc(0x32, file)
      .tls_copy(0x84, kResult)
      .tls_copy(0x88, kCount)
      .log(3)
      .end();
  reader.put(0x00210000, 0x00280000);
  KScript other;
  other.spin_until(kReading, 1).log(2).end();
  other.put(0x00218000, 0x00288000);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(kernel_create_thread(nullptr, 30, KS_THREAD_ENTRY, 0x00210000, 0x0F000000, 0, &a), 0u);
  ASSERT_EQ(kernel_create_thread(nullptr, 40, KS_THREAD_ENTRY, 0x00218000, 0x0E000000, 0, &b), 0u);
  ASSERT_TRUE(kt_wait_for([&] { return kt_thread_of(a)->finished && kt_thread_of(b)->finished; }, 5000));
  // The worse thread ran while the better one waited for its read.
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(kt_read(kResult), 0u);
  EXPECT_EQ(kt_read(kCount), 0x20000u);
  EXPECT_EQ(memcmp(guest_ptr(kBuf), recipe.romfs_level3.data(), 0x20000), 0);

  dump_close(native_game_dump);
}

}  // namespace
