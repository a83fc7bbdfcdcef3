// The guest address space and the page write generations.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "runtime/runtime.h"

namespace {

// Each test takes its own generation first, so the counter's history does not matter.
struct Mark {
  uint32_t start, end;
  uint32_t query_start, query_end;
  bool written;
};

}  // namespace

TEST(GuestMemory, ReservationCoversTheWholeSpaceAndTheTopIsGuarded) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  ASSERT_NE(native_guest_base, nullptr);
  EXPECT_EQ(native_reserve_guest_memory(), 0) << "a second call keeps the first reservation";
  // Both ends of the 32-bit space are ordinary memory.
  guest_ptr(0)[0] = 0x11;
  guest_ptr(0xFFFFFFFF)[0] = 0x22;
  EXPECT_EQ(guest_ptr(0)[0], 0x11);
  EXPECT_EQ(guest_ptr(0xFFFFFFFF)[0], 0x22);
  // A 4-byte read at the last bytes stays inside our mapping (the guard reads zero).
  uint32_t w;
  memcpy(&w, guest_ptr(0xFFFFFFFD), 4);
  EXPECT_EQ(w, 0x22u << 16);
}

// What a guest's address and size may cost: the part in the region holding
// the address, nothing outside every region.
TEST(GuestMemory, RegionsBoundTheWork) {
  for (size_t i = 0; i < std::size(GUEST_REGIONS); ++i) {
    EXPECT_LT(GUEST_REGIONS[i].start, GUEST_REGIONS[i].end) << i;
    if (i) {
      EXPECT_LE(GUEST_REGIONS[i - 1].end, GUEST_REGIONS[i].start) << "in order, apart: " << i;
    }
  }
  struct Case {
    uint32_t address;
    uint64_t n, fit;
  } cases[] = {
      {0x14000000, 0x100, 0x100},       // inside the linear heap
      {0x1BFFFF00, 0xFFFFFFF8, 0x100},  // cut at its end
      {0x1BFFFFFF, 1, 1},               // its last byte
      {0x1C000000, 4, 0},               // just past it
      {0x0FFFFF00, 0x1000, 0x100},      // heap and shared blocks are apart
      {0x1F5FFFF0, 0x100, 0x10},        // VRAM ends where the shadow begins
      {0x1FC00000, 0x100000, 0x60000},  // the picture ends at the first copy area
      {0x00000000, 0x100000000ull, 0},  // the null page
      {0x30000000, 0xC0000000ull, 0},   // mid-space: no memory
      {0xFFFFFF00, 0xFFFFFFF8, 0},      // the top of the space
      {0x1FF82000, 0, 0},               // nothing asked
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guest_memory_fit(c.address, c.n), c.fit) << std::hex << c.address << " " << c.n;
  }
  static_assert(guest_memory_room(0x1F000000) == 0x600000);
  // A range that begins short of a region reaches it; one that ends at its start does not.
  ASSERT_NE(guest_region_reached(0x1EFFFFFF, 0x1F000001), nullptr);
  EXPECT_EQ(guest_region_reached(0x1EFFFFFF, 0x1F000001)->start, 0x1F000000u);
  EXPECT_EQ(guest_region_reached(0x1EFFFFFF, 0x1F000000), nullptr);
  EXPECT_EQ(guest_region_reached(0xFFFFFF00, 0x100000000ull), nullptr);
}

TEST(GuestMemory, RangeCheck) {
  EXPECT_TRUE(guest_range_ok(0, 0));
  EXPECT_TRUE(guest_range_ok(0xFFFFF000, 0x1000));
  EXPECT_FALSE(guest_range_ok(0xFFFFF000, 0x1001));
  EXPECT_FALSE(guest_range_ok(0xFFFFFFFF, 0xFFFFFFFFull));
  EXPECT_TRUE(guest_range_ok(0xFFFFFFFF, 1));
}

TEST(PageGenerations, StampsExactlyThePagesTouched) {
  const Mark cases[] = {
      {0x1F000000, 0x1F000001, 0x1F000000, 0x1F001000, true},
      {0x1F000000, 0x1F000001, 0x1F001000, 0x1F002000, false},  // one page only
      {0x1F000000, 0x1F001000, 0x1F001000, 0x1F002000, false},  // end is exclusive
      {0x1F000FFF, 0x1F001001, 0x1F001000, 0x1F001001, true},   // two pages
      {0x1F000FFF, 0x1F001001, 0x1F002000, 0x1F003000, false},
      {0x1F000FFF, 0x1F001001, 0x1EFFF000, 0x1F000000, false},
      {0xFFFFF000, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, true},  // the last page
      {0x00000000, 0x00000001, 0x00000000, 0x00000001, true},
      {0x2000, 0x1000, 0x1000, 0x3000, false},  // start >= end stamps nothing
      {0x5000, 0x5000, 0x5000, 0x6000, false},
      {0xFFFFF000, 0x00001000, 0xFFFFF000, 0xFFFFFFFF, false},  // a range that wraps is empty
      {0xFFFFF000, 0x00001000, 0x00000000, 0x00001000, false},
  };
  for (const Mark& c : cases) {
    uint32_t g = native_page_generation();
    native_mark_pages_written(c.start, c.end);
    EXPECT_EQ(native_pages_written_since(c.query_start, c.query_end, g), c.written ? 1 : 0)
        << std::hex << "mark [" << c.start << "," << c.end << ") query [" << c.query_start << ","
        << c.query_end << ")";
  }
}

TEST(PageGenerations, EmptyQueriesAndTheFloor) {
  uint32_t g = native_page_generation();
  native_mark_pages_written(0x3000, 0x4000);
  EXPECT_EQ(native_pages_written_since(0x3000, 0x3000, g), 0) << "empty query";
  EXPECT_EQ(native_pages_written_since(0x4000, 0x3000, g), 0) << "start > end";

  uint32_t before = native_page_generation();
  native_mark_all_pages_written();
  uint32_t after = native_page_generation();
  EXPECT_EQ(native_pages_written_since(0x70000000, 0x70001000, before), 1);
  EXPECT_EQ(native_pages_written_since(0x70000000, 0x70000000, before), 1)
      << "below the floor even an empty range counts as written";
  EXPECT_EQ(native_pages_written_since(0x70000000, 0x70001000, after), 0);
}

TEST(PageGenerations, EachMarkTakesANewGeneration) {
  uint32_t g0 = native_page_generation();
  native_mark_pages_written(0x9000, 0x9000);  // nothing stamped, generation still taken
  uint32_t g1 = native_page_generation();
  EXPECT_EQ(g1, g0 + 1);
  // A reader that took its generation before a write sees it as newer.
  native_mark_pages_written(0x9000, 0xA000);
  EXPECT_EQ(native_pages_written_since(0x9000, 0xA000, g1), 1);
  EXPECT_EQ(native_pages_written_since(0x9000, 0xA000, native_page_generation()), 0);
}
