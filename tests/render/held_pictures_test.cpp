// Pictures held in host memory: what lands stamps its pages, what is held
// is counted while held and no longer once landed, so that the bound on
// held bytes never lands a picture that still fits under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "render/pica_guest_pictures.h"
#include "runtime/runtime.h"

namespace {

class HeldPictures : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    pica_held_drop_all();
    pica_pending_publish({});
  }
  void TearDown() override {
    pica_held_drop_all();
    pica_pending_publish({});
  }

  // Holds a picture of `value` bytes over [start, end), made over what
  // guest memory holds now.
  static void hold(uint32_t start, uint32_t end, uint8_t value) {
    PicaPictureBase base;
    const uint64_t mark = pica_game_log_picture(start, end, &base);
    pica_held_take(start, end, mark, base, [&](uint8_t* out) { memset(out, value, end - start); });
    std::vector<PicaPendingPicture> pending;
    pica_held_pending(&pending);
    pica_pending_publish(pending);
  }
  static size_t count(uint32_t start, uint32_t end, uint8_t value) {
    return size_t(std::count(guest_ptr(start), guest_ptr(end), value));
  }
};

// Copies of the bytes elsewhere (texture caches, targets that sync with
// guest memory) learn of a landing by the page stamps: each page it writes
// is stamped, the first and the last.
TEST_F(HeldPictures, ALandingStampsThePagesItWrites) {
  constexpr uint32_t kStart = 0x14000800, kEnd = 0x14003800;
  memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
  hold(kStart, kEnd, 0x5C);
  const uint32_t before = native_page_generation();
  pica_held_land(kStart, kEnd);
  EXPECT_EQ(count(kStart, kEnd, 0x5C), kEnd - kStart);
  for (uint32_t at : {kStart, kStart + 0x1000, kEnd - 1})
    EXPECT_TRUE(native_pages_written_since(at, at + 1, before)) << std::hex << at;
  EXPECT_EQ(pica_held_count(), 0u);
}

// The bound counts what is held now: pictures that landed, whole or in part,
// no longer count, so a small picture held while far more than the bound
// comes and goes stays held (and the game's write under it, not flushed
// yet, stays too) until its own range is read.
TEST_F(HeldPictures, WhatLandedNoLongerCountsAgainstTheBound) {
  constexpr uint32_t kSmall = 0x14000000, kSmallEnd = kSmall + 0x1000;
  constexpr uint32_t kBig = 0x15000000, kBigBytes = 24u << 20;
  memset(guest_ptr(kSmall), 0xAB, kSmallEnd - kSmall);
  hold(kSmall, kSmallEnd, 0x5C);
  guest_ptr(kSmall)[0x10] = 0x77;  // the game's write, not flushed yet
  // 96 MiB in all, never more than 48 MiB held at once: the second half of
  // each lands with the first half of the next.
  for (int i = 0; i < 4; ++i) {
    hold(kBig, kBig + kBigBytes, uint8_t(0x30 + i));
    pica_held_land(kBig, kBig + kBigBytes / 2);
    EXPECT_EQ(pica_held_count(), 2u) << i;
    pica_held_land(kBig + kBigBytes / 2, kBig + kBigBytes);
  }
  EXPECT_EQ(pica_held_count(), 1u);
  EXPECT_EQ(guest_ptr(kSmall)[0x10], 0x77) << "the small picture landed before its read";
  // Past the bound, the oldest lands at once.
  hold(kBig, kBig + (40u << 20), 0x40);
  hold(kBig + (40u << 20), kBig + (80u << 20), 0x41);
  EXPECT_EQ(pica_held_count(), 1u);
  EXPECT_EQ(count(kSmall, kSmallEnd, 0x5C), kSmallEnd - kSmall);
  EXPECT_EQ(count(kBig, kBig + (40u << 20), 0x40), 40u << 20);
}

}  // namespace
