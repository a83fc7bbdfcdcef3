// fs:USER, archives, files and directories against a temporary save folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "hle/fs/fs_internal.h"
#include "hle/kernel_internal.h"
#include "tests/hle/services_guest.h"
#include "tests/support/pending_picture.h"
#include "tests/support/temp_dir.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace stdfs = std::filesystem;

namespace {

// Drives the fs:USER service and its file and directory sessions with raw command words, then
// checks the replies against what lies on the host's disk. FsTest gives each test a temporary save
// folder and wraps the common commands: an archive opens to a slot, the slot and a path open a
// file or folder session, and its handle leads to the object that the session commands act on. The
// later tests hold the limits: paths that would leave the save folder, sizes and buffers out of
// range, and crafted save states. The tests at the end call the path decoder directly.
std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The wrappers check the reply's fixed words themselves and return only the result and the value,
// so a test can compare both in one line. Paths go into guest memory first, and their sizes count
// the closing NUL.
class FsTest : public testing::Test {
 protected:
  // The save folder is named but not made, so a folder a test finds there was made by the service.
  // The variable is set before the reset, and the dump is cleared so that the RomFS has nothing
  // behind it.
  void SetUp() override {
    base = qmtest::make_temp_dir("fs");
    ASSERT_FALSE(base.empty());
    save = base + "/save";
    setenv("ZUM_SAVE_DIR", save.c_str(), 1);
    fs_reset_for_tests();
    native_game_dump = nullptr;
    native_dump_path[0] = 0;
  }
  // OpenArchive; returns {result, slot}.
  std::pair<uint32_t, uint32_t> OpenArchive(uint32_t id, uint32_t type = 1, const std::vector<uint8_t>& path = {}) {
    uint32_t addr = path.empty() ? 0 : g.put(path.data(), uint32_t(path.size()));
    // The words are the id, the path's type and size, a descriptor left at zero, and the address.
    // The reply's archive handle takes two words: the slot in r[2] and zero above it in r[3], also
    // on failure.
    uint32_t* r = g.call(fs_user_handle_request, {0x080C00C2, id, type, uint32_t(path.size()), 0, addr});
    EXPECT_EQ(r[0], 0x080C00C0u);
    EXPECT_EQ(r[3], 0u);
    return {r[1], r[2]};
  }
  // Id 4 is the save data archive, rooted at savedata in the save folder.
  uint32_t SaveSlot() {
    auto [res, slot] = OpenArchive(4);
    EXPECT_EQ(res, 0u);
    return slot;
  }
  static std::vector<uint8_t> Ascii(const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  }
  // OpenFile with an ASCII path (size includes the NUL); returns {result, handle}.
  std::pair<uint32_t, uint32_t> OpenFile(uint32_t slot, const std::string& path, uint32_t flags) {
    return OpenFileRaw(slot, 3, Ascii(path), flags);
  }
  // Takes the path's type and bytes as they are, so that tests can send UTF-16 (type 4), a missing
  // NUL or a NUL in the middle. The handle is in r[3], and r[2] is the same on success and
  // failure.
  std::pair<uint32_t, uint32_t> OpenFileRaw(uint32_t slot, uint32_t type, const std::vector<uint8_t>& path,
                                            uint32_t flags) {
    uint32_t addr = g.put(path.data(), uint32_t(path.size()));
    uint32_t* r = g.call(fs_user_handle_request,
                         {0x080201C2, 0, slot, 0, type, uint32_t(path.size()), flags, 0, 0, addr});
    EXPECT_EQ(r[0], 0x08020042u);
    EXPECT_EQ(r[2], 0x10u);
    return {r[1], r[3]};
  }
  // Path commands with the word layout each one uses.
  uint32_t CreateFile(uint32_t slot, const std::string& path, uint64_t size) {
    uint32_t addr = g.put_text(path);
    // The 64-bit size goes as two words, the low half first. The path's size is one more than its
    // text, for the NUL.
    return g.call(fs_user_handle_request, {0x08080202, 0, slot, 0, 3, uint32_t(path.size() + 1), 0,
                                           uint32_t(size), uint32_t(size >> 32), 0, addr})[1];
  }
  uint32_t DeleteFile(uint32_t slot, const std::string& path) {
    uint32_t addr = g.put_text(path);
    return g.call(fs_user_handle_request, {0x08040142, 0, slot, 0, 3, uint32_t(path.size() + 1), 0, addr})[1];
  }
  uint32_t CreateDir(uint32_t slot, const std::string& path) {
    uint32_t addr = g.put_text(path);
    return g.call(fs_user_handle_request, {0x08090182, 0, slot, 0, 3, uint32_t(path.size() + 1), 0, 0, addr})[1];
  }
  uint32_t DeleteDir(uint32_t slot, const std::string& path) {
    uint32_t addr = g.put_text(path);
    return g.call(fs_user_handle_request, {0x08060142, 0, slot, 0, 3, uint32_t(path.size() + 1), 0, addr})[1];
  }
  std::pair<uint32_t, uint32_t> OpenDir(uint32_t slot, const std::string& path) {
    uint32_t addr = g.put_text(path);
    uint32_t* r = g.call(fs_user_handle_request, {0x080B0102, slot, 0, 3, uint32_t(path.size() + 1), 0, addr});
    EXPECT_EQ(r[0], 0x080B0042u);
    return {r[1], r[3]};
  }
  // The session commands take the object and not the handle, as a kernel request would deliver it.
  KernelObject* S(uint32_t handle) { return kernel_handle_lookup(handle); }
  // File session commands.
  std::pair<uint32_t, uint32_t> Read(uint32_t h, uint64_t off, uint32_t size, uint32_t buf) {
    // The buffer descriptor holds the size from bit 4 up and 0xC below it: 64 bytes give 0x40C.
    uint32_t* r = g.call(fs_file_handle_request, {0x080200C2, uint32_t(off), uint32_t(off >> 32), size,
                                                  (size << 4) | 0xC, buf}, S(h));
    EXPECT_EQ(r[0], 0x08020082u);
    EXPECT_EQ(r[4], buf);
    return {r[1], r[2]};
  }
  std::pair<uint32_t, uint32_t> Write(uint32_t h, uint64_t off, const std::string& data) {
    uint32_t buf = g.put(data.data(), uint32_t(data.size()));
    // A write has one more word than a read, between the size and the descriptor, and the
    // descriptor ends in 0xA: 64 bytes give 0x40A.
    uint32_t* r = g.call(fs_file_handle_request, {0x08030102, uint32_t(off), uint32_t(off >> 32),
                                                  uint32_t(data.size()), 0, (uint32_t(data.size()) << 4) | 0xA, buf}, S(h));
    EXPECT_EQ(r[0], 0x08030082u);
    EXPECT_EQ(r[3], (uint32_t(data.size()) << 4) | 0xA);
    return {r[1], r[2]};
  }
  uint64_t GetSize(uint32_t h) {
    uint32_t* r = g.call(fs_file_handle_request, {0x08040000}, S(h));
    EXPECT_EQ(r[0], 0x080400C0u);
    return r[2] | (uint64_t(r[3]) << 32);
  }
  uint32_t SetSize(uint32_t h, uint64_t size) {
    return g.call(fs_file_handle_request, {0x08050080, uint32_t(size), uint32_t(size >> 32)}, S(h))[1];
  }
  // This ends the session's file and leaves the handle open. Later reads through it still get an
  // answer, as SaveFileLifeCycle shows.
  void Close(uint32_t h) {
    EXPECT_EQ(words_of(g.call(fs_file_handle_request, {0x08080000}, S(h)), 2),
              (std::vector<uint32_t>{0x08080040, 0}));
  }

  GuestCaller g;
  std::string base, save;
};

TEST_F(FsTest, SaveDataArchivesTakeSlotsInOrder) {
  EXPECT_EQ(OpenArchive(4), std::make_pair(0u, 1u));
  EXPECT_TRUE(stdfs::is_directory(save + "/savedata"));
  EXPECT_EQ(OpenArchive(4), std::make_pair(0u, 2u));
  // Closes slot 1, the archive handle being its low and high words. The next open takes slot 1 and
  // not 3, so the lowest free slot is used first.
  EXPECT_EQ(words_of(g.call(fs_user_handle_request, {0x080E0080, 1, 0}), 2), (std::vector<uint32_t>{0x080E0040, 0}));
  EXPECT_EQ(OpenArchive(9), std::make_pair(0u, 1u));
  EXPECT_TRUE(stdfs::is_directory(save + "/sdmc"));
  // Slots 1 and 2 are in use, so these 29 opens fill 3 to 31. Slot 0 is not handed out, and the
  // next open must fail.
  for (int i = 3; i < 32; ++i) EXPECT_EQ(OpenArchive(3).first, 0u);
  EXPECT_EQ(OpenArchive(3), std::make_pair(0xE0C04702u, 0u));
}

TEST_F(FsTest, ExtraDataRootNamesTheBinaryPathInHex) {
  // Type 2 is a binary path. Each byte becomes two hex digits in the order it is stored, so the
  // eight bytes make a folder name of 16 characters.
  auto [res, slot] = OpenArchive(7, 2, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
  ASSERT_EQ(res, 0u);
  EXPECT_EQ(std::string(fs_archive_table()[slot].root), save + "/extdata/0011223344556677");
  EXPECT_TRUE(stdfs::is_directory(save + "/extdata/0011223344556677"));
}

TEST_F(FsTest, UnsupportedArchiveLeavesItsSlotFree) {
  CaptureStderr();
  EXPECT_EQ(OpenArchive(5, 3, Ascii("abc")), std::make_pair(0xE0C04702u, 0u));
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("svc: fs: archive id 0x5 (path abc) not supported"), std::string::npos);
  // A failed open must give its slot back, so the first good one still gets slot 1.
  EXPECT_EQ(OpenArchive(4).second, 1u);
}

TEST_F(FsTest, SystemTitleIsAFileOfTheSystemDataFolder) {
  // The system data folder is found relative to the working directory, so the test moves into its
  // temporary folder and goes back at the end.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(base.c_str()), 0);
  stdfs::create_directories("user/sysdata");
  std::ofstream("user/sysdata/mii.app.romfs", std::ios::binary) << "MIIDATA-0123456789";
  std::vector<uint8_t> mii = {0x02, 0x02, 0x01, 0x00, 0x9B, 0x00, 0x04, 0x00};
  auto [res, slot] = OpenArchive(0x2345678A, 2, mii);
  EXPECT_EQ(res, 0u);
  EXPECT_EQ(std::string(fs_archive_table()[slot].root), "user/sysdata/mii.app.romfs");
  // The archive's root is itself the file, so the path given here does not matter.
  auto [fres, h] = OpenFile(slot, "/whatever", 1);
  ASSERT_EQ(fres, 0u);
  uint32_t buf = g.alloc(32, 0xEE);
  EXPECT_EQ(Read(h, 0, 7, buf), std::make_pair(0u, 7u));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 7), "MIIDATA");
  // The title's file cannot be written, nor the archive changed.
  EXPECT_EQ(Write(h, 0, "x").first, 0xE0C04702u);
  EXPECT_EQ(CreateFile(slot, "/x", 0), 0xE0C04702u);
  EXPECT_EQ(ReadAll("user/sysdata/mii.app.romfs"), "MIIDATA-0123456789");

  CaptureStderr();
  // The id is stored little-endian with the low word first: 02 03 01 00 is 0x00010302 and DB 00 04
  // 00 is 0x000400DB, printed high word first as 000400db00010302.
  std::vector<uint8_t> words = {0x02, 0x03, 0x01, 0x00, 0xDB, 0x00, 0x04, 0x00};
  EXPECT_EQ(OpenArchive(0x2345678A, 2, words).first, 0xC8804464u);  // not in user/sysdata
  // Three bytes cannot be a title's path, which is a different error from a title whose file is
  // not there.
  EXPECT_EQ(OpenArchive(0x2345678A, 2, {1, 2, 3}).first, 0xE0C04702u);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("svc: fs: system title 000400db00010302 not available"), std::string::npos);
  EXPECT_NE(err.find("svc: fs: archive id 0x2345678a (path 010203) not supported"), std::string::npos);
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(FsTest, RomFSWithoutADumpCannotBeOpened) {
  auto [res, slot] = OpenArchive(3);
  ASSERT_EQ(res, 0u);
  CaptureStderr();
  // The archive opens even without a dump; the error comes only when its file is asked for.
  EXPECT_EQ(OpenFile(slot, "/anything", 1), std::make_pair(0xC8804478u, 0u));
  EXPECT_NE(GetCapturedStderr().find("svc: fs: cannot open the RomFS in (no dump)"), std::string::npos);
}

TEST_F(FsTest, SaveFileLifeCycle) {
  uint32_t slot = SaveSlot();
  EXPECT_EQ(OpenFile(slot, "/game.sav", 1), std::make_pair(0xC8804478u, 0u));
  // Flags of 1 open an existing file and do not make one; 6 makes the missing file and allows
  // writing.
  auto [res, h] = OpenFile(slot, "/game.sav", 6);
  ASSERT_EQ(res, 0u);
  EXPECT_TRUE(stdfs::exists(save + "/savedata/game.sav"));
  // Writing five bytes at offset 4 of an empty file leaves a gap before them and a size of 4 + 5 =
  // 9.
  EXPECT_EQ(Write(h, 4, "hello"), std::make_pair(0u, 5u));
  EXPECT_EQ(GetSize(h), 9u);
  uint32_t buf = g.alloc(16, 0xEE);
  // A read that passes the end gives what there is, here 5 of 16. One that starts past the end, as
  // below, succeeds with a count of 0.
  EXPECT_EQ(Read(h, 4, 16, buf), std::make_pair(0u, 5u));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 5), "hello");
  EXPECT_EQ(Read(h, 100, 4, buf), std::make_pair(0u, 0u));
  EXPECT_EQ(SetSize(h, 2), 0u);
  EXPECT_EQ(GetSize(h), 2u);
  EXPECT_EQ(SetSize(h, 0x1000), 0u);
  EXPECT_EQ(stdfs::file_size(save + "/savedata/game.sav"), 0x1000u);
  EXPECT_EQ(words_of(g.call(fs_file_handle_request, {0x08090000}, S(h)), 2), (std::vector<uint32_t>{0x08090040, 0}));
  Close(h);
  // After Close the handle still answers: reads and sizes give zero and no error.
  EXPECT_EQ(Read(h, 0, 4, buf), std::make_pair(0u, 0u));
  EXPECT_EQ(GetSize(h), 0u);
  // Opened for reading only: writes and size changes are refused, not faked.
  auto [r2, ro] = OpenFile(slot, "/game.sav", 1);
  ASSERT_EQ(r2, 0u);
  EXPECT_EQ(Write(ro, 0, "zz"), std::make_pair(0xE0C04702u, 0u));
  EXPECT_EQ(SetSize(ro, 10), 0xE0C04702u);
  EXPECT_EQ(stdfs::file_size(save + "/savedata/game.sav"), 0x1000u);
}

// A game that closes its file and folder handles without Close: the last
// handle takes the host stream (and the record) with it, so the process never
// runs out of descriptors.
TEST_F(FsTest, ClosingTheLastHandleClosesTheStream) {
  uint32_t slot = SaveSlot();
  ASSERT_EQ(CreateFile(slot, "/game.sav", 4), 0u);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // With only 256 descriptors allowed, a leak of one per round would make an open fail long before
  // round 10000.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto close_handle = [&](uint32_t h) {
    g.thread.cpu.r[0] = h;
    svc_close_handle(&g.thread, 0);
    return g.thread.cpu.r[0];
  };
  int failures = 0;
  for (int i = 0; i < 10000 && failures == 0; ++i) {
    // Even rounds open the folder and odd ones the file, so both kinds of session must give up
    // their stream.
    auto [res, h] = i % 2 ? OpenFile(slot, "/game.sav", 1) : OpenDir(slot, "/");
    if (res != 0) {
      ADD_FAILURE() << "open " << i << " answered " << std::hex << res;
      ++failures;
    }
    EXPECT_EQ(close_handle(h), 0u);
  }
  auto [res, h] = OpenFile(slot, "/game.sav", 1);
  // Put back before the assertion, because a failure there leaves the test at once and the low
  // limit would stay for the tests that follow.
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(res, 0u);
  EXPECT_EQ(GetSize(h), 4u);
}

// A read of more than a megabyte (the host's chunk) arrives whole and in
// order up to the file's end; the bytes read, and no others, stand over a
// picture on its way to the buffer.
TEST_F(FsTest, ReadsPastAChunkArriveWhole) {
  uint32_t slot = SaveSlot();
  // Two full megabytes and 3 bytes need three chunks, and asking for 13 more runs into the file's
  // end.
  constexpr uint32_t kFile = (2u << 20) + 3, kAsk = kFile + 13;
  std::string bytes(kFile, 0);
  // i * 7 alone repeats every 256 bytes, which would make the chunks look alike. Adding i >> 20
  // shifts each megabyte by one, so a chunk read twice or out of order shows.
  for (uint32_t i = 0; i < kFile; ++i) bytes[i] = char(i * 7 + (i >> 20));
  std::ofstream(save + "/savedata/big", std::ios::binary) << bytes;
  auto [res, h] = OpenFile(slot, "/big", 1);
  ASSERT_EQ(res, 0u);
  const uint32_t buf = g.alloc(kAsk, 0xEE);
  // The mark is taken before the read, so the log queries below see only writes made from here on.
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{buf, buf + kAsk, mark}});
  EXPECT_EQ(Read(h, 0, kAsk, buf), std::make_pair(0u, kFile));
  EXPECT_EQ(memcmp(guest_ptr(buf), bytes.data(), kFile), 0);
  EXPECT_EQ(guest_ptr(buf)[kFile], 0xEE);
  // The log must hold just the range that was filled. The 13 bytes asked for beyond the file's end
  // stay open to the picture.
  EXPECT_EQ(pica_game_log_since(buf, buf + kFile, mark), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(buf + kFile, buf + kAsk, mark), 0) << "past the bytes read";
  // The pending list is shared state, so it is emptied for the tests that follow.
  pica_pending_publish({});
}

TEST_F(FsTest, GuestSizesAreCapped) {
  uint32_t slot = SaveSlot();
  EXPECT_EQ(CreateFile(slot, "/huge", 1ull << 40), 0xC8804464u);
  // One byte over the limit must fail like the huge size above, and no file may be left behind.
  EXPECT_EQ(CreateFile(slot, "/over", FS_MAX_FILE_SIZE + 1), 0xC8804464u);
  EXPECT_FALSE(stdfs::exists(save + "/savedata/huge"));
  auto [res, h] = OpenFile(slot, "/f", 6);
  ASSERT_EQ(res, 0u);
  EXPECT_EQ(SetSize(h, 1ull << 40), 0xE0C04702u);
  EXPECT_EQ(Write(h, 1ull << 40, "x"), std::make_pair(0xE0C04702u, 0u));
  // The offset itself is within the limit, but two bytes from it end one past. The write is
  // refused whole, so the file stays empty.
  EXPECT_EQ(Write(h, FS_MAX_FILE_SIZE - 1, "xy"), std::make_pair(0xE0C04702u, 0u));
  EXPECT_EQ(stdfs::file_size(save + "/savedata/f"), 0u);
}

TEST_F(FsTest, GuestBuffersPastTheSpaceAreRefused) {
  uint32_t slot = SaveSlot();
  auto [res, h] = OpenFile(slot, "/f", 6);
  ASSERT_EQ(res, 0u);
  Write(h, 0, std::string(64, 'a'));
  // 64 bytes from 0xFFFFFFF0 would end at 0x100000030, past the 32-bit space, so an end address
  // kept in 32 bits would wrap to a small number.
  uint32_t* r = g.call(fs_file_handle_request, {0x080200C2, 0, 0, 64, 0x40C, 0xFFFFFFF0}, S(h));
  EXPECT_EQ(r[1], 0xE0C04702u);
  EXPECT_EQ(r[2], 0u);
  r = g.call(fs_file_handle_request, {0x08030102, 0, 0, 64, 0, 0x40A, 0xFFFFFFF0}, S(h));
  EXPECT_EQ(r[1], 0xE0C04702u);
  auto [dres, dh] = OpenDir(slot, "/");
  ASSERT_EQ(dres, 0u);
  // 0x10000 entries of 552 bytes come to 0x2280000, while only 0x10000 bytes are left above the
  // address. The bound must use the product and not the count.
  r = g.call(fs_dir_handle_request, {0x08010042, 0x10000, 0, 0xFFFF0000}, S(dh));
  EXPECT_EQ(r[1], 0xE0C04702u);
  EXPECT_EQ(r[2], 0u);
}

TEST_F(FsTest, CreateFileOnceThenItExists) {
  uint32_t slot = SaveSlot();
  EXPECT_EQ(CreateFile(slot, "/a.bin", 0x1000), 0u);
  // Creating a file again is an error and must leave the first one as it was. Creating a folder
  // twice, further down, succeeds.
  EXPECT_EQ(CreateFile(slot, "/a.bin", 0x1000), 0xC82044BEu);
  EXPECT_EQ(stdfs::file_size(save + "/savedata/a.bin"), 0x1000u);
  EXPECT_EQ(ReadAll(save + "/savedata/a.bin"), std::string(0x1000, '\0'));
  EXPECT_EQ(CreateFile(slot, "/empty", 0), 0u);
  EXPECT_EQ(stdfs::file_size(save + "/savedata/empty"), 0u);
  EXPECT_EQ(CreateFile(slot, "/no/such/folder", 0), 0xC8804464u);
  EXPECT_EQ(CreateFile(9, "/x", 0), 0xC8804464u);  // invalid slot
  EXPECT_EQ(DeleteFile(slot, "/a.bin"), 0u);
  EXPECT_EQ(DeleteFile(slot, "/a.bin"), 0xC8804478u);
  EXPECT_EQ(CreateDir(slot, "/d"), 0u);
  EXPECT_EQ(CreateDir(slot, "/d"), 0u);
  EXPECT_EQ(CreateDir(slot, "/empty"), 0xC8804478u);  // a file of that name
  EXPECT_EQ(DeleteFile(slot, "/d"), 0xC8804478u);     // not a file
  EXPECT_EQ(CreateFile(slot, "/d/in", 0), 0u);
  EXPECT_EQ(DeleteDir(slot, "/d"), 0xC8804478u);  // not empty
  EXPECT_EQ(DeleteFile(slot, "/d/in"), 0u);
  EXPECT_EQ(DeleteDir(slot, "/d"), 0u);
  EXPECT_FALSE(stdfs::exists(save + "/savedata/d"));
}

TEST_F(FsTest, DirectoryReadsEntriesInSteps) {
  uint32_t slot = SaveSlot();
  // The size is ten times the digit in the name, so each entry can be checked by itself in
  // whatever order the host lists them.
  for (int i = 0; i < 5; ++i) CreateFile(slot, "/f" + std::to_string(i), uint64_t(i) * 10);
  auto [res, h] = OpenDir(slot, "/");
  ASSERT_EQ(res, 0u);
  uint32_t buf = g.alloc(3 * 552);
  std::vector<std::string> names;
  // The session remembers its place: five entries read three at a time come as 3, then 2, then 0
  // at the end.
  for (uint32_t expect : {3u, 2u, 0u}) {
    uint32_t* r = g.call(fs_dir_handle_request, {0x08010042, 3, (3 * 552 << 4) | 0xC, buf}, S(h));
    EXPECT_EQ(words_of(r, 5), (std::vector<uint32_t>{0x08010082, 0, expect, (3u * 552 << 4) | 0xC, buf}));
    for (uint32_t i = 0; i < r[2]; ++i) {
      const uint8_t* e = guest_ptr(buf + i * 552);
      std::string n;
      // Names are UTF-16, and the low byte is enough for these ASCII ones. The byte at 0x21C marks
      // a folder and the word at 0x220 is the size.
      for (int k = 0; e[2 * k]; ++k) n += char(e[2 * k]);
      names.push_back(n);
      EXPECT_EQ(e[0x21C], 0);
      uint32_t size;
      memcpy(&size, e + 0x220, 4);
      EXPECT_EQ(size, uint32_t(n[1] - '0') * 10);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  EXPECT_EQ(words_of(g.call(fs_dir_handle_request, {0x08020000}, S(h)), 2), (std::vector<uint32_t>{0x08020040, 0}));
  // Once closed, the session reports no entries and does not start over.
  EXPECT_EQ(g.call(fs_dir_handle_request, {0x08010042, 3, 0, buf}, S(h))[2], 0u);
  EXPECT_EQ(OpenDir(slot, "/missing"), std::make_pair(0xC8804478u, 0u));
}

// The entries stand over a picture on its way to the buffer; the picture
// still reaches the room no entry filled.
TEST_F(FsTest, DirectoryEntriesStandOverAPictureOnTheirWay) {
  uint32_t slot = SaveSlot();
  CreateFile(slot, "/only", 5);
  const auto [res, dir] = OpenDir(slot, "/");
  ASSERT_EQ(res, 0u);
  const uint32_t h = dir;  // clang 14 lets no lambda capture a structured binding
  std::vector<uint8_t> entry(552);
  fs_encode_dir_entry("only", false, 5, entry.data());
  // The room is 8 bytes, the one entry of 552, an unused place for a second and 8 more. The
  // picture must fill everything but the entry: 8 before it and 552 + 8 after.
  const uint32_t buf = g.alloc(2 * 552 + 16, 0xEE);
  EXPECT_EQ(
      qmtest::land_picture_after(
          buf, buf + 2 * 552 + 16,
          [&] {
            EXPECT_EQ(g.call(fs_dir_handle_request, {0x08010042, 2, 0, buf + 8}, S(h))[2], 1u);
          }),
      qmtest::picture_around(8, entry, 552 + 8));
}

TEST_F(FsTest, DirectoryEntriesDecodeUtf8Names) {
  uint32_t slot = SaveSlot();
  stdfs::create_directory(save + "/savedata/sub");
  std::ofstream(save + "/savedata/caf\xC3\xA9") << "x";
  std::ofstream(save + "/savedata/\xF0\x9F\x98\x80") << "xy";
  auto [res, h] = OpenDir(slot, "/");
  ASSERT_EQ(res, 0u);
  uint32_t buf = g.alloc(4 * 552);
  EXPECT_EQ(g.call(fs_dir_handle_request, {0x08010042, 4, 0, buf}, S(h))[2], 3u);
  // Keyed by the decoded name, because the host's order is not fixed.
  std::map<std::vector<uint16_t>, std::pair<int, uint32_t>> seen;
  for (int i = 0; i < 3; ++i) {
    const uint8_t* e = guest_ptr(buf + i * 552);
    std::vector<uint16_t> units;
    for (int k = 0; e[2 * k] | e[2 * k + 1]; ++k) units.push_back(uint16_t(e[2 * k] | (e[2 * k + 1] << 8)));
    uint32_t size;
    memcpy(&size, e + 0x220, 4);
    seen[units] = {e[0x21C], size};
  }
  // The smile is U+1F600, which needs a surrogate pair: less 0x10000 it is 0xF600, whose top ten
  // bits give 0xD83D and low ten 0xDE00.
  const std::vector<uint16_t> cafe = {'c', 'a', 'f', 0xE9}, smile = {0xD83D, 0xDE00}, sub = {'s', 'u', 'b'};
  ASSERT_EQ(seen.count(cafe), 1u);
  EXPECT_EQ(seen[cafe].second, 1u);
  ASSERT_EQ(seen.count(smile), 1u);
  EXPECT_EQ(seen[smile].second, 2u);
  ASSERT_EQ(seen.count(sub), 1u);
  EXPECT_EQ(seen[sub].first, 1);
}

TEST(FsUtf8, DecodesAndReplacesBadBytes) {
  uint16_t out[8];
  // One, two and three bytes of UTF-8 each become a single unit, so six bytes give three.
  EXPECT_EQ(fs_utf8_to_utf16("a\xC3\xA9\xE2\x82\xAC", out, 8), 3u);
  EXPECT_EQ(out[1], 0xE9);
  EXPECT_EQ(out[2], 0x20AC);
  // A lone continuation byte, an overlong '/', a cut-off sequence.
  EXPECT_EQ(fs_utf8_to_utf16("\x80\xC0\xAF\xE2\x82", out, 8), 5u);
  // Each of the five bad bytes is replaced by itself: 80, C0, AF, E2 and 82. The overlong form
  // must not come out as a slash.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], 0xFFFD);
  // A pair is never split at the limit.
  EXPECT_EQ(fs_utf8_to_utf16("a\xF0\x9F\x98\x80", out, 2), 1u);
}

// Every path command with a path that would leave the archive.
class FsTraversal : public FsTest, public testing::WithParamInterface<std::vector<uint8_t>> {};

TEST_P(FsTraversal, IsRefusedEverywhere) {
  stdfs::create_directories(save + "/savedata");
  uint32_t slot = SaveSlot();
  // The folder a has to exist, or the host would reject "/a/../.." by itself and the check would
  // prove nothing.
  stdfs::create_directories(save + "/savedata/a");
  // A file next to the archive's root, where an escaping path would land. It must keep its text
  // through the open, create and delete calls below.
  std::ofstream(save + "/outside") << "keep";
  std::vector<uint8_t> p = GetParam();
  uint32_t addr = g.put(p.data(), uint32_t(p.size()));
  uint32_t n = uint32_t(p.size());
  EXPECT_EQ(OpenFileRaw(slot, 3, p, 6).first, 0xC8804478u);
  EXPECT_EQ(g.call(fs_user_handle_request, {0x08080202, 0, slot, 0, 3, n, 0, 0, 0, 0, addr})[1], 0xC8804464u);
  EXPECT_EQ(g.call(fs_user_handle_request, {0x08040142, 0, slot, 0, 3, n, 0, addr})[1], 0xC8804478u);
  EXPECT_EQ(g.call(fs_user_handle_request, {0x08090182, 0, slot, 0, 3, n, 0, 0, addr})[1], 0xC8804478u);
  EXPECT_EQ(g.call(fs_user_handle_request, {0x08060142, 0, slot, 0, 3, n, 0, addr})[1], 0xC8804478u);
  EXPECT_EQ(g.call(fs_user_handle_request, {0x080B0102, slot, 0, 3, n, 0, addr})[1], 0xC8804478u);
  EXPECT_EQ(ReadAll(save + "/outside"), "keep");
  EXPECT_TRUE(stdfs::is_directory(save + "/savedata"));
  // Nothing new may appear beside the archive either, which would catch a file or folder made by
  // an escaped path.
  for (auto& e : stdfs::directory_iterator(save)) {
    std::string name = e.path().filename();
    EXPECT_TRUE(name == "savedata" || name == "outside") << name;
  }
}

// Unlike Ascii this adds no NUL, so each row states its exact bytes. One of them, "/..", has no
// terminator.
std::vector<uint8_t> A(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The explicit lengths keep NULs that a plain literal would stop at: "/../outside" is 11
// characters and its NUL makes 12.
INSTANTIATE_TEST_SUITE_P(
    Paths, FsTraversal,
    testing::Values(A(std::string("/../outside\0", 12)), A(std::string("..\0", 3)),
                    A(std::string("/a/../../outside\0", 17)), A(std::string("/../evil\0", 9)),
                    A(std::string("/a/..\0", 6)), A("/..") ,
                    // A NUL inside: the host would see "/a" only.
                    A(std::string("/a\0/../../outside\0", 18)),
                    // Too long to hold whole: never cut short.
                    A("/" + std::string(600, 'x') + std::string(1, '\0'))));

TEST_F(FsTest, Utf16PathsAreTextToo) {
  uint32_t slot = SaveSlot();
  std::vector<uint8_t> name = {'/', 0, 0xE9, 0, 0, 0};  // "/é"
  auto [res, h] = OpenFileRaw(slot, 4, name, 6);
  ASSERT_EQ(res, 0u);
  EXPECT_TRUE(stdfs::exists(save + "/savedata/\xC3\xA9"));
  std::vector<uint8_t> up = {'/', 0, '.', 0, '.', 0, '/', 0, 'x', 0, 0, 0};
  // The same climb spelled in UTF-16 must be caught, so the check has to work on the decoded text.
  EXPECT_EQ(OpenFileRaw(slot, 4, up, 6).first, 0xC8804478u);
  EXPECT_FALSE(stdfs::exists(save + "/x"));
  // A relative path still lands inside the root.
  EXPECT_EQ(CreateFile(slot, "rel", 0), 0u);
  EXPECT_TRUE(stdfs::exists(save + "/savedata/rel"));
}

TEST_F(FsTest, ReadOnlyArchivesRefuseChanges) {
  auto [res, slot] = OpenArchive(3);
  ASSERT_EQ(res, 0u);
  // The RomFS archive has an empty root, so a full host path sent as the guest's path would name
  // this very file if the two were simply joined.
  std::string victim = base + "/victim";
  std::ofstream(victim) << "v";
  EXPECT_EQ(DeleteFile(slot, victim), 0xE0C04702u);
  EXPECT_EQ(CreateFile(slot, base + "/new", 0), 0xE0C04702u);
  EXPECT_EQ(CreateDir(slot, base + "/newdir"), 0xE0C04702u);
  EXPECT_EQ(DeleteDir(slot, base), 0xE0C04702u);
  EXPECT_EQ(OpenDir(slot, "/").first, 0xC8804478u);
  EXPECT_TRUE(stdfs::exists(victim));
  EXPECT_FALSE(stdfs::exists(base + "/new"));
}

TEST_F(FsTest, ArchivePathsStayInsideTheSaveFolder) {
  EXPECT_EQ(OpenArchive(9, 3, Ascii("/../../etc")).first, 0xE0C04702u);
  EXPECT_EQ(OpenArchive(9, 3, Ascii("/" + std::string(1100, 'y'))).first, 0xE0C04702u);
  // Neither refused open kept a slot.
  EXPECT_EQ(OpenArchive(4).second, 1u);
  EXPECT_EQ(OpenArchive(9, 3, Ascii("/card")), std::make_pair(0u, 2u));
  // The archive's path is added as it came, after a slash of its own, hence the double slash in
  // the root.
  EXPECT_EQ(std::string(fs_archive_table()[2].root), save + "/sdmc//card");
}

TEST_F(FsTest, OpenFileDirectlyFreesItsSlot) {
  std::vector<uint8_t> path = Ascii("/direct.bin");
  uint32_t addr = g.put(path.data(), uint32_t(path.size()));
  // One request carries both the archive (id 4 with an empty path) and the file's path, so a slot
  // is needed only while it runs. The next archive opened must get slot 1.
  uint32_t* r = g.call(fs_user_handle_request,
                       {0x08030204, 0, 4, 1, 0, 3, uint32_t(path.size()), 6, 0, 0, 0, 0, addr});
  EXPECT_EQ(r[0], 0x08030042u);
  EXPECT_EQ(r[1], 0u);
  EXPECT_NE(r[3], 0u);
  EXPECT_TRUE(stdfs::exists(save + "/savedata/direct.bin"));
  EXPECT_EQ(OpenArchive(4).second, 1u);
  // With an unsupported archive the file is not reached, and the handle in the reply is 0.
  r = g.call(fs_user_handle_request, {0x08030204, 0, 5, 1, 0, 3, uint32_t(path.size()), 6, 0, 0, 0, 0, addr});
  EXPECT_EQ(r[1], 0xE0C04702u);
  EXPECT_EQ(r[3], 0u);
}

TEST_F(FsTest, FormatSaveDataKeepsDotFilesAndReportsItsNumbers) {
  // Before the first format there is no record to report, which has an error code of its own.
  uint32_t* r = g.call(fs_user_handle_request, {0x08450040, 4});
  EXPECT_EQ(words_of(r, 2), (std::vector<uint32_t>{0x08450040, 0xC8A04554}));
  uint32_t slot = SaveSlot();
  CreateFile(slot, "/old", 3);
  CreateDir(slot, "/olddir");
  std::ofstream(save + "/savedata/.keep") << "k";
  CaptureStderr();
  // The numbers are 10 blocks, 3 folders and 7 files, and the last word is a flag. They come back
  // below as 10 * 512 = 5120 bytes, 3, 7 and 1, so 0x101 is not returned as it was sent.
  r = g.call(fs_user_handle_request, {0x084C0242, 4, 1, 0, 10, 3, 7, 0, 0, 0x101});
  std::string err = GetCapturedStderr();
  EXPECT_EQ(words_of(r, 2), (std::vector<uint32_t>{0x084C0040, 0}));
  EXPECT_NE(err.find("svc: fs: save data formatted (10 blocks, 3 folders, 7 files)"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(save + "/savedata/old"));
  EXPECT_FALSE(stdfs::exists(save + "/savedata/olddir"));
  // Formatting clears visible files and folders only. The record of the format, .format, is a dot
  // file in the same folder.
  EXPECT_TRUE(stdfs::exists(save + "/savedata/.keep"));
  r = g.call(fs_user_handle_request, {0x08450040, 4});
  EXPECT_EQ(words_of(r, 6), (std::vector<uint32_t>{0x08450140, 0, 5120, 3, 7, 1}));
  EXPECT_EQ(words_of(g.call(fs_user_handle_request, {0x08450040, 9}), 2),
            (std::vector<uint32_t>{0x08450040, 0xC8A04554}));
  CaptureStderr();
  EXPECT_EQ(g.call(fs_user_handle_request, {0x084C0242, 9})[1], 0xE0C04702u);
  EXPECT_NE(GetCapturedStderr().find("svc: fs: FormatSaveData of archive 0x9 not supported"), std::string::npos);
  // A short record reads as no format.
  std::ofstream(save + "/savedata/.format", std::ios::binary | std::ios::trunc) << "abc";
  // The record must be read in full before its numbers are used; three bytes are treated as if
  // there were none.
  EXPECT_EQ(g.call(fs_user_handle_request, {0x08450040, 4})[1], 0xC8A04554u);
}

TEST_F(FsTest, SaveFolderIsMadeWithItsParents) {
  std::string deep = base + "/a/b/save";
  setenv("ZUM_SAVE_DIR", deep.c_str(), 1);
  EXPECT_EQ(words_of(g.call(fs_user_handle_request, {0x080F0000}), 2), (std::vector<uint32_t>{0x080F0040, 0}));
  EXPECT_TRUE(stdfs::is_directory(deep + "/savedata"));
  // Removes everything the previous command made, so formatting has to build the whole chain of
  // parents again by itself.
  stdfs::remove_all(base + "/a");
  EXPECT_EQ(g.call(fs_user_handle_request, {0x084C0242, 4, 1, 0, 10, 3, 7, 0, 0, 0})[1], 0u);
  EXPECT_TRUE(stdfs::exists(deep + "/savedata/.format"));
}

// Host paths read back from a quick save must lie where the guest's own paths
// can lead; the save folder's own name may hold "..".
TEST_F(FsTest, SavedPathsMustLieInTheSaveFolder) {
  setenv("ZUM_SAVE_DIR", "../up/save", 1);
  struct Case {
    const char* path;
    bool host_ok;
  } cases[] = {
      {"../up/save/savedata", true},
      {"../up/save/savedata/game.sav", true},
      {"../up/save/extdata/00000000/x", true},
      {"../up/save/sdmc/a/b", true},
      {"../up/save/savedata/../../x", false},
      {"../up/save/sdmc/..", false},
      {"../up/saves/savedata", false},
      {"../up/save", false},
      {"../up/save/other/x", false},
      {"../up/save/savedataX/x", false},
      {"/etc/passwd", false},
      {"user/sysdata/mii.app.romfs", false},
      {"", false},
  };
  // The folder must match as a whole name, so savedataX fails, and ".." is refused only after the
  // save folder's own part. The save folder alone is not enough either.
  for (const Case& c : cases) EXPECT_EQ(fs_saved_host_path_ok(c.path), c.host_ok) << c.path;
  // The result is the part after the folder, with its slash, or null if the path lies in a
  // different folder.
  EXPECT_STREQ(fs_saved_folder_rest("../up/save/savedata/a.sav", "savedata"), "/a.sav");
  EXPECT_EQ(fs_saved_folder_rest("../up/save/savedata/a.sav", "sdmc"), nullptr);

  // Roots are held to their archive's kind.
  struct Root {
    // The id decides which root is allowed: save data may not point at sdmc, the RomFS takes only
    // an empty root, and a system title only the known files.
    uint32_t id;
    const char* root;
    bool ok;
  } roots[] = {
      {4, "../up/save/savedata", true},
      {4, "../up/save/sdmc", false},
      {9, "../up/save/sdmc/sub", true},
      {3, "", true},
      {3, "/tmp", false},
      {0, "", true},
      {0, "/etc", false},
      {0x1234, "", false},
      {0x2345678A, "user/sysdata/mii.app.romfs", true},
      {0x2345678A, "user/sysdata/bad_word_list.app.romfs", true},
      {0x2345678A, "user/sysdata/other.romfs", false},
      {0x2345678A, "/etc/passwd", false},
  };
  for (const Root& r : roots)
    EXPECT_EQ(fs_saved_root_ok(r.id, r.root), r.ok) << r.id << " " << r.root;
}

// A crafted state never reopens a host file outside the save folder: the
// archive table and the session sub-records are refused whole.
TEST_F(FsTest, CraftedStatePathsAreRefused) {
  uint32_t slot = SaveSlot();
  FsArchive before[FS_SLOTS];
  memcpy(before, fs_archive_table(), sizeof before);
  StateWriter w{};
  fs_save_archives(&w);
  for (const char* root : {"/etc", "save/../..", "/tmp/other/savedata"}) {
    // The saved bytes begin with the archive table, so one root can be overwritten in place while
    // everything else stays valid.
    FsArchive* saved = reinterpret_cast<FsArchive*>(w.data);
    snprintf(saved[slot].root, sizeof saved[slot].root, "%s", root);
    // The reader's check field is tried both set and clear. The bad root must be refused either
    // way, with the live table unchanged.
    for (int check : {1, 0}) {
      StateReader r{w.data, w.len, 0, 0, check};
      fs_load_archives(&r);
      EXPECT_EQ(r.damaged, 1) << root;
      EXPECT_EQ(memcmp(before, fs_archive_table(), sizeof before), 0) << root;
    }
  }
  free(w.data);

  std::string outside = base + "/outside.bin";
  std::ofstream(outside) << "secret";
  struct Record {
    // The first word tells a file (1) from a folder (2). size is the fixed length of the path
    // field, which is longer for one kind than the other.
    uint32_t words[4];
    std::string path;
    size_t size;
  } records[] = {
      {{1, 0, 1, 1}, outside, FS_FILE_PATH_MAX},
      {{1, 0, 0, 1}, save + "/savedata/../../outside.bin", FS_FILE_PATH_MAX},
      {{1, 0, 1, 1}, "user/sysdata/mii.app.romfs", FS_FILE_PATH_MAX},  // system data is read-only
      {{1, 0, 0, 1}, save + "/savedata", FS_FILE_PATH_MAX},            // a folder, not a file
      {{2, 0, 0, 1}, base, FS_DIR_PATH_MAX},
  };
  for (const Record& rec : records) {
    // A record is four words, 16 bytes, followed by the path padded with zeros to its full field.
    std::vector<uint8_t> bytes(16 + rec.size, 0);
    memcpy(bytes.data(), rec.words, 16);
    memcpy(bytes.data() + 16, rec.path.c_str(), rec.path.size());
    for (int check : {1, 0}) {
      KernelObject* session = kernel_object_new(KOBJ_SESSION);
      StateReader r{bytes.data(), bytes.size(), 0, 0, check};
      EXPECT_EQ(fs_load_session(session, "fs:file", &r), -1) << rec.path;
      EXPECT_EQ(r.damaged, 1);
      // A refused record must leave nothing attached to the session, which is then released as an
      // empty one.
      EXPECT_EQ(session->sub_record, nullptr) << rec.path;
      kernel_object_release(session);
    }
  }
}

TEST_F(FsTest, FixedCommandsAndUnknownOnes) {
  struct Case {
    // The rows run in order and share state: 0x0862 stores 77, and the second 0x0863 must return
    // it where the first returned 0.
    std::vector<uint32_t> req, reply;
  } cases[] = {
      {{0x08010000}, {0x08010040, 0}},
      {{0x080D0000}, {0x080D0040, 0}},
      {{0x08120000}, {0x081200C0, 0, 0x10000000, 0}},
      {{0x08170000}, {0x08170080, 0, 0}},
      {{0x08180000}, {0x08180080, 0, 0}},
      {{0x08390000}, {0x08390040, 0}},
      {{0x083F0000}, {0x083F0040, 0}},
      {{0x08630000}, {0x08630080, 0, 0}},
      {{0x08620040, 77}, {0x08620040, 0}},
      {{0x08630000}, {0x08630080, 0, 77}},
      {{0x080F0000}, {0x080F0040, 0}},
  };
  for (const Case& c : cases) {
    // The empty call is there to get the command buffer. The row's request is then written over it
    // and handled for real.
    uint32_t* r = g.call(fs_user_handle_request, {});
    for (size_t i = 0; i < c.req.size(); ++i) r[i] = c.req[i];
    fs_user_handle_request(&g.thread, r, nullptr);
    EXPECT_EQ(words_of(r, int(c.reply.size())), c.reply) << std::hex << c.req[0];
  }
  EXPECT_TRUE(stdfs::is_directory(save + "/savedata"));
  CaptureStderr();
  g.call(fs_user_handle_request, {0x08050000});
  uint32_t* r = g.call(fs_user_handle_request, {0x08050000});
  std::string err = GetCapturedStderr();
  // The reply sets two words, and the third still holds the caller's filler.
  EXPECT_EQ(words_of(r, 3), (std::vector<uint32_t>{0x08050040, 0, 0xCCCC0002}));
  const std::string line = "svc: unhandled fs:USER command 08050000 (replying success)\n";
  // The first and last match differ only if the line was printed twice.
  EXPECT_NE(err.find(line), err.rfind(line));
}

TEST_F(FsTest, UnknownSessionCommandsPrintEachTime) {
  uint32_t slot = SaveSlot();
  auto [res, h] = OpenFile(slot, "/f", 6);
  auto [dres, dh] = OpenDir(slot, "/");
  ASSERT_EQ(res | dres, 0u);
  CaptureStderr();
  uint32_t* r = g.call(fs_file_handle_request, {0x08060000}, S(h));
  EXPECT_EQ(words_of(r, 2), (std::vector<uint32_t>{0x08060040, 0}));
  g.call(fs_file_handle_request, {0x08070000}, S(h));
  g.call(fs_dir_handle_request, {0x08030000}, S(dh));
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("svc: unhandled fs file command 08060000 (replying success)"), std::string::npos);
  EXPECT_NE(err.find("svc: unhandled fs file command 08070000 (replying success)"), std::string::npos);
  EXPECT_NE(err.find("svc: unhandled fs directory command 08030000 (replying success)"), std::string::npos);
}

TEST_F(FsTest, SystemDataFilesAreReadWhole) {
  // Starts at 7 so that the 0 checked below must have been written by the failing call.
  size_t size = 7;
  EXPECT_EQ(sysdata_read_file((base + "/missing").c_str(), &size), nullptr);
  EXPECT_EQ(size, 0u);
  std::ofstream(base + "/empty");
  EXPECT_EQ(sysdata_read_file((base + "/empty").c_str(), &size), nullptr);
  EXPECT_EQ(sysdata_read_file(base.c_str(), &size), nullptr);  // a folder
  std::ofstream(base + "/font.bin", std::ios::binary) << std::string("FONT\0data", 9);
  // The length comes back through size, since the data may hold NULs, and the caller frees the
  // buffer.
  uint8_t* data = sysdata_read_file((base + "/font.bin").c_str(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), std::string("FONT\0data", 9));
  free(data);
  char found[64];
  EXPECT_EQ(sysdata_find_file("qm-no-such-file.romfs", found, sizeof found), 0);
}

TEST(FsPathText, Forms) {
  GuestCaller g;
  char out[512];
  uint8_t bin[3] = {0xAB, 0x01, 0xFF};
  // Binary paths come out as hex, two characters a byte, so three bytes return 6.
  EXPECT_EQ(fs_path_text(2, 3, g.put(bin, 3), out), 6);
  EXPECT_STREQ(out, "ab01ff");
  // NULs at the end are dropped. The next case has no NUL at all and stops at the size given,
  // before the c.
  EXPECT_EQ(fs_path_text(3, 5, g.put("ab\0\0\0", 5), out), 2);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(fs_path_text(3, 2, g.put("abc", 3), out), 2);
  EXPECT_STREQ(out, "ab");
  uint8_t u16[] = {'a', 0, 0xE9, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
  // The characters take 1, 2, 3 and 4 bytes in UTF-8, 10 in all; the last one is a surrogate pair.
  EXPECT_EQ(fs_path_text(4, sizeof u16, g.put(u16, sizeof u16), out), 10);
  EXPECT_STREQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(fs_path_text(1, 10, 0, out), 0);
  EXPECT_STREQ(out, "");
  // Refused: outside guest memory, text after a NUL, too long.
  EXPECT_EQ(fs_path_text(3, 16, 0xFFFFFFF8, out), -1);
  EXPECT_EQ(fs_path_text(3, 4, g.put("a\0b", 4), out), -1);
  std::string longtext(600, 'x');
  EXPECT_EQ(fs_path_text(3, 600, g.put(longtext.data(), 600), out), -1);
  // 511 characters and a NUL just fill the 512-byte result, so this is the longest text accepted.
  EXPECT_EQ(fs_path_text(3, 511, g.put(longtext.data(), 511), out), 511);
  std::vector<uint8_t> wide(2 * 300, 0);
  for (int i = 0; i < 300; ++i) wide[2 * i] = 0xE9;  // 600 bytes as UTF-8
  // The limit applies to the decoded text: 300 characters of two bytes each make 600, though the
  // count of characters would fit.
  EXPECT_EQ(fs_path_text(4, 600, g.put(wide.data(), 600), out), -1);
  std::vector<uint8_t> big(256, 1);
  // In hex 256 bytes need 512 characters and leave no room for the NUL, while 255 need 510 and
  // fit.
  EXPECT_EQ(fs_path_text(2, 256, g.put(big.data(), 256), out), -1);
  EXPECT_EQ(fs_path_text(2, 255, g.put(big.data(), 255), out), 510);
}

// A short text followed by gigabytes of zeros took seconds to check, one
// request at a time; a size no request's buffer can hold is refused at once.
TEST(FsPathText, SizesPastARequestBufferAreRefused) {
  GuestCaller g;
  char out[512];
  std::vector<uint8_t> ascii(0x40000, 0), wide(0x40000, 0);
  ascii[0] = wide[0] = 'a';
  // The second letter is at byte 1 in ASCII and at byte 2 in UTF-16, where each character takes
  // two bytes.
  ascii[1] = wide[2] = 'b';
  for (auto [type, buf] : {std::pair{3u, &ascii}, std::pair{4u, &wide}}) {
    SCOPED_TRACE(type);
    const uint32_t at = g.put(buf->data(), uint32_t(buf->size()));
    // A static buffer's descriptor keeps its size from bit 14 up, which leaves 18 bits and a
    // largest size of 0x3FFFF. One more must be refused, even though the text is only two letters
    // long.
    EXPECT_EQ(fs_path_text(type, 0x3FFFF, at, out), 2);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(fs_path_text(type, 0x40000, at, out), -1);
    EXPECT_EQ(fs_path_text(type, 0xF0000000, 0x1000, out), -1);
  }
}

}  // namespace
