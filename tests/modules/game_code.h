// The game code test module: host functions at the guest addresses the game
// layer hooks, doing what the game's code there does.
#pragma once

#include <cstdint>

namespace gamecode {
constexpr uint32_t kBase = 0x00100000;
constexpr uint32_t kSize = 0x00300000;
// Holds the timer record's address for the step and set-up functions.
constexpr uint32_t kTimerGlobal = 0x003F0000;
constexpr uint32_t kTimerStep = 0x176A98;   // r0: the amount (signed)
constexpr uint32_t kTimerSetup = 0x176AF0;  // r0: the start value
constexpr uint32_t kTimerCap = 21978;
constexpr uint32_t kEnqueueVia = 0x1FB0C8;  // r0: object (+0x68 the queue), r1: request
constexpr uint32_t kEnqueue = 0x1FB0D0;     // r0: queue, r1: request
constexpr uint32_t kFreeze = 0x1FB114;      // spins here on meeting the request
}  // namespace gamecode
