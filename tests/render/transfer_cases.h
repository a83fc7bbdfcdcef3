// Cases the Vulkan and the OpenGL renderer are both held to around the GX
// commands' transfers and copies: what a command makes stale, and what ends
// a buffer's screen picture. Each renderer's test runs them on its own
// fixture.
#pragma once

#include <cstdint>

#include "render/render.h"
#include "runtime/runtime.h"

namespace qmtest::transfer_cases {

// A 2x2 down-scale of a 400 x 256 copy writes 200 x 128 RGBA8 pixels, every
// byte from its first to its last: an older 8 x 8 copy over any of them no
// longer stands for its bytes, and one beside them still does.
constexpr uint32_t HALVED_BYTES = 200 * 128 * 4;
struct DownScaleStale {
  const char* name;
  int32_t older;  // the older copy's place, from the down-scale's output
  bool stale;
};
inline constexpr DownScaleStale DOWN_SCALE_STALE[] = {
    {"ending where the output starts", -0x100, false},
    {"over the output's first bytes", -0x80, true},
    {"over the output's last bytes", int32_t(HALVED_BYTES) - 0x80, true},
    {"over the output's last byte", int32_t(HALVED_BYTES) - 1, true},
    {"starting where the output ends", int32_t(HALVED_BYTES), false},
};

// A plain copy writes what it moves, not what its size names: a source in
// no memory moves nothing, one a region's end cuts moves up to there. An
// older 8 x 8 copy past what it writes still stands for its bytes.
constexpr uint32_t VRAM_END = 0x1F600000;
struct CopyCut {
  const char* name;
  uint32_t source, size;
  int32_t older;  // the older copy's place, from the copy's output
  bool stale;
};
inline constexpr CopyCut COPY_CUT[] = {
    {"a source in no memory", 0, 0x100, 0, false},
    {"a source cut 0x800 bytes on, the older copy past them", VRAM_END - 0x800, 0x4000, 0x1000,
     false},
    {"a source cut 0x800 bytes on, the older copy under them", VRAM_END - 0x800, 0x4000, 0x700,
     true},
};

// A 64 x 64 RGBA8 target shown in RGB8 at SCREEN_BUFFER, then a transfer
// from another 64 x 64 target into the same buffer: over its own input the
// CPU makes it and it is no screen picture, but the old one goes all the
// same; elsewhere the GPU makes a new one.
constexpr uint32_t SCREEN_SIZE_64 = 64u << 16 | 64, RGB8_OUTPUT = 1u << 12;
constexpr uint32_t SCREEN_FIRST = 0x14000000, SCREEN_BUFFER = 0x14020000;
constexpr uint32_t SCREEN_BUFFER_BYTES = 64 * 64 * 3;
struct OverOwnInput {
  const char* name;
  uint32_t input;
  bool captured;
};
inline constexpr OverOwnInput OVER_OWN_INPUT[] = {
    {"an input that ends inside the buffer", SCREEN_BUFFER - 0x100, false},
    {"an input at the buffer", SCREEN_BUFFER, false},
    {"an input elsewhere", 0x14040000, true},
};

// What the game's side writes into a buffer shown from its screen picture
// (the host's write, the kernel's free, a flush of bytes the game changed)
// is what the screen shows from then on: the picture goes. A flush of bytes
// the game left as the transfer marked them, or a write beside the buffer,
// leaves it.
struct GameSideWrite {
  const char* name;
  void (*write)();
  bool ends;
};
inline const GameSideWrite GAME_SIDE_WRITES[] = {
    {"the host writes a byte", [] { pica_game_write(SCREEN_BUFFER + 100, "x", 1); }, true},
    {"the host writes past it",
     [] { pica_game_write(SCREEN_BUFFER + SCREEN_BUFFER_BYTES, "x", 1); }, false},
    {"the kernel frees a page",
     [] { pica_memory_freed(SCREEN_BUFFER + 0x1000, SCREEN_BUFFER + 0x2000); }, true},
    {"the game writes a byte and flushes it",
     [] {
       guest_ptr(SCREEN_BUFFER + 100)[0] ^= 0x40;
       pica_game_flushed(SCREEN_BUFFER, SCREEN_BUFFER + 0x1000);
     },
     true},
    {"the game flushes bytes it left",
     [] { pica_game_flushed(SCREEN_BUFFER, SCREEN_BUFFER + 0x1000); }, false},
};

}  // namespace qmtest::transfer_cases
