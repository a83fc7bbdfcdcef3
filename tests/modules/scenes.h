// Guest addresses of the functions in the scenes test module.
#pragma once

#include <cstdint>

namespace scenes {
constexpr uint32_t kBase = 0x00100000;
constexpr uint32_t kSize = 0x10000;
constexpr uint32_t kSvcArm = kBase + 0x000;      // svc 0x25 at +0x004, then +0x008 sets r1
constexpr uint32_t kSvcThumb = kBase + 0x100;    // Thumb: svc 0x32 at +0x104, then returns
constexpr uint32_t kInterpExit = kBase + 0x200;  // exit reason 2 with pc at +0x204
constexpr uint32_t kRet = kBase + 0x208;         // returns to lr
constexpr uint32_t kTrapExit = kBase + 0x300;    // exit reason 3 with pc at +0x304
constexpr uint32_t kSpin = kBase + 0x400;        // adds 1000 to executed, stays
constexpr uint32_t kHooked = kBase + 0x500;      // r3 += 1, returns
constexpr uint32_t kCollide = kBase + 0x600;     // r4 += 1, returns; same hook-mask bit as kHooked
constexpr uint32_t kThumbFn = kBase + 0x700;     // Thumb: r5 += 1, returns in ARM state
constexpr uint32_t kToInterp = kBase + 0x800;    // goes on at kNoCode
constexpr uint32_t kReadMxcsr = kBase + 0x900;   // r6 = host MXCSR, returns
constexpr uint32_t kNoCode = kBase + 0x8000;     // inside the region, without a function
}  // namespace scenes
