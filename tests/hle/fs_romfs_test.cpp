// The RomFS archive read from a dump made by the test dump builder, and open
// files across a quick save.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hle/fs/fs_internal.h"
#include "render/pica_guest_pictures.h"
#include "tests/hle/services_guest.h"
#include "tests/support/temp_dir.h"
#include "tools/mkdump/mkdump.h"

namespace stdfs = std::filesystem;

namespace {

// Opens and reads a 300000-byte RomFS through the guest file commands and compares every result
// with the pattern the dump was built from. One dump serves the whole suite, while the globals
// that point the file service at it are set again before each test. The later tests cover the
// size, write and close commands, open files carried through a state writer and reader, and the
// lookup of session kinds by name.
constexpr uint32_t kRomfsSize = 300000;

class RomfsTest : public testing::Test {
 protected:
  // Runs once, since the tests only read the dump. The level 3 bytes are kept as the expected
  // data, and the layout supplies their offset inside the dump file.
  static void SetUpTestSuite() {
    dir = qmtest::make_temp_dir("romfs");
    ASSERT_FALSE(dir.empty());
    mkdump::Recipe recipe;
    recipe.code = mkdump::pattern(0x2000, 1);
    recipe.romfs_level3 = mkdump::pattern(kRomfsSize, 7);
    level3 = recipe.romfs_level3;
    mkdump::Layout layout;
    std::string why;
    path = dir + "/game.3ds";
    ASSERT_TRUE(mkdump::write_dump(recipe, path, &layout, &why)) << why;
    dump = dump_open(path.c_str());
    ASSERT_NE(dump, nullptr) << dump_last_error();
    offset = layout.level3;
  }
  static void TearDownTestSuite() { dump_close(dump); }
  // The reset comes first so that no archive or file opened by an earlier test remains. The dump
  // globals must be set before OpenRomfs is called.
  void SetUp() override {
    fs_reset_for_tests();
    setenv("ZUM_SAVE_DIR", (dir + "/save").c_str(), 1);
    native_game_dump = dump;
    native_romfs_offset = offset;
    native_romfs_size = kRomfsSize;
    snprintf(native_dump_path, sizeof native_dump_path, "%s", path.c_str());
  }
  // Only the global pointer is dropped here; the suite owns the dump and closes it after the last
  // test.
  void TearDown() override { native_game_dump = nullptr; }

  uint32_t OpenRomfs() {
    uint32_t* r = g.call(fs_user_handle_request, {0x080C00C2, 3, 1, 0, 0, 0});
    EXPECT_EQ(r[1], 0u);
    uint32_t slot = r[2];
    uint32_t p = g.put_text("/ignored");
    // The length 9 counts the eight characters of "/ignored" and the terminating zero.
    r = g.call(fs_user_handle_request, {0x080201C2, 0, slot, 0, 3, 9, 1, 0, 0, p});
    EXPECT_EQ(r[1], 0u);
    return r[3];
  }
  // {result, count, size word}
  std::tuple<uint32_t, uint32_t, uint32_t> Read(uint32_t h, uint64_t off, uint32_t size, uint32_t buf) {
    // The 64-bit offset travels as a low and a high word. The size appears twice, plainly and
    // shifted left by four in the word before the buffer address, so 4096 gives 0x1000C.
    uint32_t* r = g.call(fs_file_handle_request, {0x080200C2, uint32_t(off), uint32_t(off >> 32), size,
                                                  (size << 4) | 0xC, buf},
                         kernel_handle_lookup(h));
    EXPECT_EQ(r[0], 0x08020082u);
    return {r[1], r[2], r[3]};
  }
  // There is no bounds check: off + n must stay within kRomfsSize.
  bool Matches(uint32_t buf, uint64_t off, uint32_t n) {
    return memcmp(guest_ptr(buf), level3.data() + off, n) == 0;
  }

  static inline std::string dir, path;
  static inline GameDump* dump = nullptr;
  static inline uint64_t offset = 0;
  static inline mkdump::Bytes level3;
  GuestCaller g;
};

TEST_F(RomfsTest, ReadsClampToTheEnd) {
  uint32_t h = OpenRomfs();
  uint32_t buf = g.alloc(0x10000, 0xEE);
  // Taken before the read, so that the later check sees only pages written after this point.
  uint32_t gen = native_page_generation();
  EXPECT_EQ(Read(h, 0, 4096, buf), std::make_tuple(0u, 4096u, (4096u << 4) | 0xC));
  EXPECT_TRUE(Matches(buf, 0, 4096));
  EXPECT_TRUE(native_pages_written_since(buf, buf + 4096, gen));
  EXPECT_EQ(Read(h, 12345, 777, buf), std::make_tuple(0u, 777u, (777u << 4) | 0xC));
  EXPECT_TRUE(Matches(buf, 12345, 777));
  // Past the end: nothing; across the end: the bytes up to it, and the size
  // word says what was clamped. Only the bytes read stand over pictures on
  // their way to the buffer.
  const uint64_t mark = pica_game_log_mark();
  // The spans leave a gap from 0x10 to 100. A 100-byte read overlaps the first and stops exactly
  // where the second begins, so only one may be logged.
  pica_pending_publish({{buf, buf + 0x10, mark}, {buf + 100, buf + 0x1000, mark}});
  EXPECT_EQ(Read(h, kRomfsSize + 10, 100, buf), std::make_tuple(0u, 0u, 0xCu));
  EXPECT_EQ(pica_game_log_spans(), 0u);
  // The first read overwrote the 0xEE fill; restoring it lets byte 100 show that nothing was
  // written past the clamped count.
  memset(guest_ptr(buf), 0xEE, 0x10000);
  EXPECT_EQ(Read(h, kRomfsSize - 100, 4096, buf), std::make_tuple(0u, 100u, (100u << 4) | 0xC));
  EXPECT_TRUE(Matches(buf, kRomfsSize - 100, 100));
  EXPECT_EQ(guest_ptr(buf)[100], 0xEE);
  EXPECT_EQ(pica_game_log_since(buf, buf + 100, mark), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(buf + 100, buf + 0x1000, mark), 0) << "past the bytes read";
  // The low offset word is 0 here, so a handler that dropped the high word would return 16 bytes
  // from the start.
  EXPECT_EQ(Read(h, uint64_t(1) << 40, 16, buf), std::make_tuple(0u, 0u, 0xCu));
  EXPECT_EQ(pica_game_log_spans(), 1u);
  // The pending list is not part of the fixture, so it is emptied for the tests that follow.
  pica_pending_publish({});
}

TEST_F(RomfsTest, SizeWriteAndClose) {
  uint32_t h = OpenRomfs();
  KernelObject* s = kernel_handle_lookup(h);
  uint32_t* r = g.call(fs_file_handle_request, {0x08040000}, s);
  EXPECT_EQ(words_of(r, 4), (std::vector<uint32_t>{0x080400C0, 0, kRomfsSize, 0}));
  uint32_t buf = g.alloc(16);
  r = g.call(fs_file_handle_request, {0x08030102, 0, 0, 16, 0, 0x10A, buf}, s);
  // A write to RomFS is refused with a count of 0, and the buffer's descriptor and address still
  // come back.
  EXPECT_EQ(words_of(r, 5), (std::vector<uint32_t>{0x08030082, 0xE0C04702, 0, 0x10A, buf}));
  EXPECT_EQ(words_of(g.call(fs_file_handle_request, {0x08050080, 5, 0}, s), 2), (std::vector<uint32_t>{0x08050040, 0}));
  auto* rec = static_cast<FsFileRecord*>(s->sub_record);
  EXPECT_EQ(rec->open, 1u);
  g.call(fs_file_handle_request, {0x08080000}, s);
  // Reading rec after the close is valid only because closing clears the open flag without freeing
  // the record.
  EXPECT_EQ(rec->open, 0u);
  // The session stays until the game closes its handle.
  EXPECT_EQ(kernel_handle_lookup(h), s);
}

TEST_F(RomfsTest, ReadSpanningTheGuestEndIsRefused) {
  uint32_t h = OpenRomfs();
  // 0xFFFFF000 + 0x2000 passes 32 bits and would wrap to 0x1000. Unlike a clamped read, the
  // refusal returns the size word unchanged.
  EXPECT_EQ(Read(h, 0, 0x2000, 0xFFFFF000), std::make_tuple(0xE0C04702u, 0u, (0x2000u << 4) | 0xC));
}

// A sub-record written and read back.
TEST_F(RomfsTest, OpenFilesSurviveAQuickSave) {
  uint32_t* r = g.call(fs_user_handle_request, {0x080C00C2, 4, 1, 0, 0, 0});
  uint32_t slot = r[2];
  uint32_t p = g.put_text("/keep.bin");
  r = g.call(fs_user_handle_request, {0x080201C2, 0, slot, 0, 3, 10, 6, 0, 0, p});
  ASSERT_EQ(r[1], 0u);
  KernelObject* file = kernel_handle_lookup(r[3]);
  // Written straight to the host after the open; the temporary stream closes at the end of the
  // statement, so the bytes are there for the read after the reload.
  std::ofstream(dir + "/save/savedata/keep.bin", std::ios::binary) << "0123456789";
  uint32_t romfs = OpenRomfs();

  StateWriter w{};
  fs_save_archives(&w);
  // Saving a session returns 1 when it was written and 0 for an object that is no file session,
  // whereas loading returns 0 on success.
  ASSERT_EQ(fs_save_session(file, &w), 1);
  ASSERT_EQ(fs_save_session(kernel_handle_lookup(romfs), &w), 1);
  KernelObject other{};
  EXPECT_EQ(fs_save_session(&other, &w), 0);
  // Clears the live tables, so the slot found below must come from the saved data.
  fs_reset_for_tests();

  StateReader rd{w.data, w.len, 0, 0};
  // Loads follow the order of the saves, archives first and then each session, because they share
  // one stream.
  fs_load_archives(&rd);
  EXPECT_EQ(fs_valid_slot(slot)->id, 4u);
  KernelObject* again = kernel_object_new(KOBJ_SESSION);
  ASSERT_EQ(fs_load_session(again, "fs:file", &rd), 0);
  EXPECT_EQ(again->port, fs_find_session_kind("fs:file"));
  KernelObject* rom_again = kernel_object_new(KOBJ_SESSION);
  ASSERT_EQ(fs_load_session(rom_again, "fs:file", &rd), 0);
  EXPECT_EQ(rd.damaged, 0);
  // Read looks its session up by handle, so the reloaded object needs one.
  uint32_t h = kernel_handle_alloc(again);
  uint32_t buf = g.alloc(16);
  // Offset 3 of "0123456789" for 4 bytes gives "3456".
  EXPECT_EQ(Read(h, 3, 4, buf), std::make_tuple(0u, 4u, (4u << 4) | 0xC));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 4), "3456");
  EXPECT_EQ(static_cast<FsFileRecord*>(rom_again->sub_record)->open, 1u);
  kernel_object_release(rom_again);  // no handle holds it
  free(w.data);

  // Damaged: every prefix of the section is refused and the table is kept.
  StateWriter w2{};
  fs_save_archives(&w2);
  // The last cut lacks a single byte, so a load must have the whole section before it replaces the
  // table.
  for (size_t cut : {size_t(0), size_t(100), w2.len - 1}) {
    StateReader bad{w2.data, cut, 0, 0};
    fs_load_archives(&bad);
    EXPECT_EQ(bad.damaged, 1);
    EXPECT_EQ(fs_valid_slot(slot)->id, 4u);
  }
  free(w2.data);
}

// A saved session is tied to its handler again through this lookup, so the names must match those
// passed to fs_load_session. Unknown and null names give null.
TEST(FsSessionKind, NamesOnlyTheTwoSessionRows) {
  ASSERT_NE(fs_find_session_kind("fs:file"), nullptr);
  EXPECT_EQ(fs_find_session_kind("fs:file")->handler, fs_file_handle_request);
  EXPECT_EQ(fs_find_session_kind("fs:dir")->handler, fs_dir_handle_request);
  EXPECT_EQ(fs_find_session_kind("fs:USER"), nullptr);
  EXPECT_EQ(fs_find_session_kind(nullptr), nullptr);
  EXPECT_EQ(srv_find_port("fs:file"), nullptr);  // not a port
}

}  // namespace
