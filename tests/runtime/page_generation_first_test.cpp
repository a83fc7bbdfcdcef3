// In a fresh process the counter starts at 1 and the first stamp is 2.
#include <gtest/gtest.h>

#include "runtime/runtime.h"

TEST(PageGenerationsFresh, FirstGenerationIsTwo) {
  EXPECT_EQ(native_page_generation(), 1u);
  uint32_t reader = native_page_generation();
  native_mark_pages_written(0x1000, 0x2000);
  EXPECT_EQ(native_page_generation(), 2u);
  EXPECT_EQ(native_pages_written_since(0x1000, 0x2000, reader), 1);
  EXPECT_EQ(native_pages_written_since(0x1000, 0x2000, 2), 0);
}
