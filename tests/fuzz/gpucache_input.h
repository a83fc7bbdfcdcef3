// The GPU cache target's stand-in device and the OpenGL identity its files
// carry, shared with its seeds.
#pragma once

#include <cstdint>

namespace qmfuzz {

constexpr uint32_t kCacheVendor = 0x10DE, kCacheDevice = 0x2484;
constexpr uint8_t kCacheUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// 256 bytes, zeros after the text.
inline constexpr char kCacheGlIdentity[256] = "fuzz|0000000000000000|(z)|vendor|renderer|4.6";

}  // namespace qmfuzz
