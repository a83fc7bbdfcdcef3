// The one way the host writes guest memory for the game: exactly the bytes
// written stand over a picture on its way there, their pages are stamped,
// code is noted, and no write comes while a picture is being stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "render/pica_guest_pictures.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "tests/support/pending_picture.h"

// native_note_code_written as the door calls it, through the linker's
// --wrap (tests/render/game_writes.cmake).
namespace {
std::mutex g_notes_lock;
std::vector<std::pair<uint32_t, uint32_t>> g_code_notes;
}  // namespace
extern "C" void __real__Z24native_note_code_writtenjj(uint32_t address, uint32_t length);
extern "C" void __wrap__Z24native_note_code_writtenjj(uint32_t address, uint32_t length) {
  {
    std::lock_guard<std::mutex> hold(g_notes_lock);
    g_code_notes.emplace_back(address, length);
  }
  __real__Z24native_note_code_writtenjj(address, length);
}

namespace {

constexpr uint32_t kBase = 0x14000000, kSize = 0x3000;

std::vector<uint8_t> pattern(uint32_t n) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t(0x11 + i % 0x40);
  return v;
}

std::vector<std::pair<uint32_t, uint32_t>> take_code_notes() {
  std::lock_guard<std::mutex> hold(g_notes_lock);
  return std::exchange(g_code_notes, {});
}

class GameWrites : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    pica_pending_publish({});
    memset(guest_ptr(kBase), 0xAB, kSize);
    take_code_notes();
  }
};

// The written bytes stand, the first and the last included; the picture
// lands on the byte before and the byte after. Every page the write
// touches is stamped, no other.
TEST_F(GameWrites, ExactlyTheWrittenBytesStandAndTheirPagesAreStamped) {
  const struct {
    uint32_t at, size;
  } cases[] = {
      {0x1001, 0xFFE},   // inside a page, a byte from each end
      {0, 1},            // the picture's first byte
      {kSize - 1, 1},    // its last
      {0x0FFF, 2},       // across a page boundary
      {0x1000, 0x1000},  // a whole page
      {0, kSize},        // all of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "at " << c.at << " size " << c.size);
    memset(guest_ptr(kBase), 0xAB, kSize);
    const std::vector<uint8_t> bytes = pattern(c.size);
    const uint32_t before = native_page_generation();
    EXPECT_EQ(
        qmtest::land_picture_after(kBase, kBase + kSize,
                                   [&] { pica_game_write(kBase + c.at, bytes.data(), c.size); }),
        qmtest::picture_around(c.at, bytes, kSize - c.at - c.size));
    const uint32_t first = (kBase + c.at) >> 12, last = (kBase + c.at + c.size - 1) >> 12;
    for (uint32_t page = (kBase >> 12) - 1; page <= ((kBase + kSize) >> 12); ++page) {
      EXPECT_EQ(native_pages_written_since(page << 12, (page << 12) + 1, before),
                page >= first && page <= last)
          << "page " << std::hex << (page << 12);
    }
  }
  EXPECT_TRUE(take_code_notes().empty()) << "none of these was code";
}

// A write of code is noted as code, over the bytes written; an empty write
// writes, stamps and notes nothing.
TEST_F(GameWrites, CodeIsNotedOverTheBytesWritten) {
  const std::vector<uint8_t> bytes = pattern(0x40);
  pica_game_write(kBase + 0x10, bytes.data(), 0x40, true);
  EXPECT_EQ(take_code_notes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kBase + 0x10, 0x40}}));
  EXPECT_EQ(memcmp(guest_ptr(kBase + 0x10), bytes.data(), 0x40), 0);
  pica_game_write(kBase + 0x100, bytes.data(), 0x40);
  EXPECT_TRUE(take_code_notes().empty());
  const uint32_t before = native_page_generation();
  pica_game_write(kBase + 0x200, bytes.data(), 0, true);
  EXPECT_EQ(native_page_generation(), before);
  EXPECT_TRUE(take_code_notes().empty());
  EXPECT_EQ(guest_ptr(kBase + 0x200)[0], 0xAB);
}

// A size that runs past the top of the guest space is cut there: the bytes
// up to the top are written, stamped, logged (all but the last byte, which no
// range reaches) and noted, nothing past it.
TEST_F(GameWrites, ASizePastTheTopIsCut) {
  constexpr uint32_t kTop = 0xFFFFFFF0;
  memset(guest_ptr(kTop), 0, 0x10);
  const std::vector<uint8_t> bytes = pattern(0x40);
  const uint32_t before = native_page_generation();
  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{0xFFFFFF00, 0xFFFFFFFF, mark}});
  pica_game_write(kTop, bytes.data(), bytes.size(), true);
  EXPECT_EQ(memcmp(guest_ptr(kTop), bytes.data(), 0x10), 0);
  EXPECT_EQ(guest_ptr(kTop)[0x10], 0) << "past the top";
  EXPECT_TRUE(native_pages_written_since(0xFFFFF000, 0xFFFFF001, before));
  EXPECT_EQ(pica_game_log_since(kTop, 0xFFFFFFFF, mark), PICA_LOGGED_WRITTEN);
  EXPECT_EQ(pica_game_log_since(0xFFFFFF00, kTop, mark), 0);
  EXPECT_EQ(take_code_notes(), (std::vector<std::pair<uint32_t, uint32_t>>{{kTop, 0x10}}));
  pica_pending_publish({});
}

// A write that comes while a picture is being stored waits for the store
// and lands after it: the store never writes over it, and a later store of
// a picture made before it keeps it too.
TEST_F(GameWrites, AWriteWaitsForAStoreAndLandsAfterIt) {
  std::mutex lock;
  std::condition_variable changed;
  bool storing = false, calling = false, written = false;
  bool written_while_storing = false;
  auto signal = [&](bool* flag) {
    std::lock_guard<std::mutex> hold(lock);
    *flag = true;
    changed.notify_all();
  };
  auto await = [&](const bool* flag) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return *flag; });
  };

  const uint64_t mark = pica_game_log_mark();
  pica_pending_publish({{kBase, kBase + kSize, mark}});
  std::thread store([&] {
    pica_store_picture(
        kBase, kBase + kSize, mark,
        [&](uint8_t* out) {
          signal(&storing);
          {
            // The writer's bytes must not come while the store runs: a
            // while is given them to show up, which only a fault uses.
            std::unique_lock<std::mutex> hold(lock);
            changed.wait_for(hold, std::chrono::milliseconds(200), [&] { return written; });
            written_while_storing = written;
          }
          memset(out, qmtest::kPictureByte, kSize);
        },
        [] { return false; });
  });
  ASSERT_TRUE(await(&storing));
  std::thread writer([&] {
    signal(&calling);
    pica_game_write_in_place(kBase + 0x100, 0x10, [&](uint8_t* at) {
      memset(at, 0x77, 0x10);
      signal(&written);
    });
  });
  ASSERT_TRUE(await(&calling));
  store.join();
  writer.join();
  EXPECT_FALSE(written_while_storing);

  const uint8_t* g = guest_ptr(kBase);
  EXPECT_EQ(std::count(g, g + 0x100, qmtest::kPictureByte), 0x100);
  EXPECT_EQ(std::count(g + 0x100, g + 0x110, 0x77), 0x10);
  EXPECT_EQ(std::count(g + 0x110, g + kSize, qmtest::kPictureByte), kSize - 0x110);
  // The same picture stored again keeps the write.
  EXPECT_EQ(pica_store_picture(
                kBase, kBase + kSize, mark, [&](uint8_t* out) { memset(out, 0x33, kSize); },
                [] { return false; }),
            PICA_STORED_PART);
  EXPECT_EQ(std::count(g + 0x100, g + 0x110, 0x77), 0x10);
  EXPECT_EQ(g[0xFF], 0x33);
  EXPECT_EQ(g[0x110], 0x33);
  pica_pending_publish({});
}

}  // namespace
