// What a TextureCopy's lines write: a copy image or slot in its gaps, or
// past its last byte, is none of the copy's and keeps standing for its bytes.
#include <gtest/gtest.h>

#include <cstdint>

#include "gpu/gx_plan.h"

namespace {

constexpr uint32_t kIn = 0x14100000, kOut = 0x14510000;

struct WritesCase {
  const char* name;
  uint32_t size, input_line, output_line;  // the copy's words (lines in 16-byte units)
  int32_t start, end;                      // the picture, from kOut
  bool writes;
};

// Lines of 0x800 bytes 0x1000 apart unless named otherwise.
constexpr uint32_t kLine = 0x800 / 16, kGapped = kLine | (0x1000 / 16) << 16;
const WritesCase kCases[] = {
    {"wholly in the first gap", 0x4000, kLine, kGapped, 0x900, 0xA00, false},
    {"filling the first gap", 0x4000, kLine, kGapped, 0x800, 0x1800, false},
    {"the first gap's last byte and the next line's first", 0x4000, kLine, kGapped, 0x17FF, 0x1801,
     true},
    {"the first line's last byte", 0x4000, kLine, kGapped, 0x7FF, 0x800, true},
    {"from a gap over the next line", 0x4000, kLine, kGapped, 0x1000, 0x2800, true},
    {"after the last line", 0x4000, kLine, kGapped, 0xB000, 0xB100, false},
    // 0x3C00 bytes end 0x400 into the last line: the rest of it is not written.
    {"in the last line past the copy's size", 0x3C00, kLine, kGapped, 0xAC00, 0xB000, false},
    {"the copy's last byte", 0x3C00, kLine, kGapped, 0xABFF, 0xAC00, true},
    {"a plain copy over it", 0x4000, 0, kGapped, 0x900, 0xA00, true},
    {"a plain copy ending before it", 0x800, 0, kGapped, 0x900, 0xA00, false},
    {"lines without gaps", 0x4000, kLine, kLine, 0x900, 0xA00, true},
    {"ending where the copy begins", 0x4000, kLine, kGapped, -0x100, 0, false},
};

TEST(CopyLines, ACopyWritesOnlyItsLinesUpToItsLastByte) {
  for (const WritesCase& c : kCases) {
    const GxLines lines =
        gx_plan_texture_copy(kIn, kOut, c.size, c.input_line, c.output_line).write_lines;
    EXPECT_EQ(gx_lines_write_into(lines, uint32_t(kOut + c.start), uint64_t(kOut + c.end)),
              c.writes)
        << c.name;
  }
}

}  // namespace
