// The guest address space and the page write generations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>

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
  static_assert(guest_region_room(0x1F000000) == 0x600000);
  // A range that begins short of a region reaches it; one that ends at its start does not.
  ASSERT_NE(guest_region_reached(0x1EFFFFFF, 0x1F000001), nullptr);
  EXPECT_EQ(guest_region_reached(0x1EFFFFFF, 0x1F000001)->start, 0x1F000000u);
  EXPECT_EQ(guest_region_reached(0x1EFFFFFF, 0x1F000000), nullptr);
  EXPECT_EQ(guest_region_reached(0xFFFFFF00, 0x100000000ull), nullptr);
}

// Memory the kernel committed outside the table: one region per run of
// touching pages, cut where a region of the table begins or ends, and gone
// when the kernel's map no longer holds it.
TEST(GuestMemory, CommittedRunsOutsideTheTableAreRegions) {
  const uint32_t bases[] = {0x04000000, 0x04001000, 0x04001800, 0x000FF000, 0x03FFF000,
                            0x08000000, 0x07FFF000, 0x30000000, 0xFFFFF000};
  const uint32_t sizes[] = {0x1000, 0x1000, 0x1000, 0x3000, 0x2000, 0x1000, 0x3000, 0, 0x1000};
  guest_memory_set_committed(bases, sizes, int(std::size(bases)));
  struct Case {
    uint32_t address;
    uint64_t n, fit;
  } cases[] = {
      {0x04000000, 0x10000, 0x2800},  // three touching commits and the tail of a fourth
      {0x04002800, 1, 0},             // past them
      {0x000FF800, 0x10000, 0x800},   // up to where the program begins
      {0x03FFFF00, 0x1000, 0x100},    // the program's end still ends its region
      {0x07FFF000, 0x10000, 0x1000},  // up to where the heap begins
      {0x0FFFFF00, 0x1000, 0x100},    // the table's regions as they were
      {0x30000000, 0x1000, 0},        // committed nothing
      {0xFFFFF000, 0x2000, 0xFFF},    // the last byte of the space is nobody's
      {0x00001000, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guest_memory_fit(c.address, c.n), c.fit) << std::hex << c.address << " " << c.n;
  }
  struct Reach {
    uint32_t start;
    uint64_t end;
    GuestRegion first;
  } reaches[] = {
      {0x00010000, 0x00200000, {0x000FF000, 0x00100000}},
      {0x03FFFF00, 0x04000100, {0x00100000, 0x04000000}},
      {0x04002800, 0x07FFF001, {0x07FFF000, 0x08000000}},
  };
  for (const Reach& r : reaches) {
    GuestRegion got{};
    ASSERT_TRUE(guest_memory_reached(r.start, r.end, &got)) << std::hex << r.start;
    EXPECT_EQ(got.start, r.first.start) << std::hex << r.start;
    EXPECT_EQ(got.end, r.first.end) << std::hex << r.start;
  }
  GuestRegion none;
  EXPECT_FALSE(guest_memory_reached(0x04002800, 0x07FFF000, &none));
  guest_memory_set_committed(nullptr, nullptr, 0);
  EXPECT_EQ(guest_memory_fit(0x04000000, 0x10000), 0u);
  EXPECT_EQ(guest_memory_fit(0x00100000, 0x100), 0x100u);
}

// The GX thread looks committed memory up while a guest thread's commit
// changes it: each look sees the runs before or after, never a mix.
TEST(GuestMemory, CommittedRunsChangeWhileRead) {
  const uint32_t one_base[] = {0x00020000}, one_size[] = {0x2000};
  const uint32_t two_base[] = {0x00020000, 0x00010000}, two_size[] = {0x5000, 0x1000};
  guest_memory_set_committed(one_base, one_size, 1);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) {
      if (i & 1) {
        guest_memory_set_committed(two_base, two_size, 2);
      } else {
        guest_memory_set_committed(one_base, one_size, 1);
      }
    }
    stop.store(true);
  });
  int odd = 0;
  while (!stop.load()) {
    GuestRegion r{};
    if (!guest_memory_reached(0x00010000, 0x00100000, &r)) ++odd;
    const bool one = r.start == 0x00020000 && r.end == 0x00022000;
    const bool two = r.start == 0x00010000 && r.end == 0x00011000;
    if (!one && !two) ++odd;
    const uint64_t fit = guest_memory_fit(0x00020000, 0x10000);
    if (fit != 0x2000 && fit != 0x5000) ++odd;
  }
  writer.join();
  EXPECT_EQ(odd, 0);
  guest_memory_set_committed(nullptr, nullptr, 0);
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
