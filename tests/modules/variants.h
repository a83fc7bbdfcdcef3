// Addresses and markers of the variant test modules.
#pragma once

#include <cstdint>

namespace variants {
constexpr uint32_t kBase = 0x00200000;
constexpr uint32_t kSize = 0x1000;
constexpr uint32_t kArmDup = kBase + 0x10;
constexpr uint32_t kThumbDup = kBase + 0x20;
constexpr uint32_t kOutside = kBase + kSize;
constexpr uint32_t kNullFn = kBase + 0x30;
constexpr uint32_t kSecond = kBase + 0x40;
// Entries that pass the loader's skips: 2 ARM + 2 Thumb duplicates + 1 second shard.
constexpr uint32_t kCountedEntries = 5;

constexpr uint32_t kMarkArmFirst = 0xA1;
constexpr uint32_t kMarkArmLast = 0xA2;
constexpr uint32_t kMarkThumbFirst = 0xB1;
constexpr uint32_t kMarkThumbLast = 0xB2;
constexpr uint32_t kMarkOutside = 0xC1;
constexpr uint32_t kMarkSecond = 0xD1;

// The digest variant's record of its code: bytes 0x00..0x1F.
inline constexpr uint8_t kDigest[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                        11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                        22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
}  // namespace variants
