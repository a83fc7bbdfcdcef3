// What both hardware renderers do when a picture the GPU made late reaches
// guest memory: memory the kernel freed meanwhile keeps its bytes, and a
// screen transfer's picture gives way to the bytes the game wrote after it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// Where the log of freed memory stands now: a picture made now records it,
// and only frees after it are held against the picture.
uint64_t pica_freed_mark();

// Runs store(), which writes a picture made at `mark` into guest [start,
// end), so that the bytes of memory freed since `mark` are kept as they are.
// false, with nothing stored, when all of [start, end) was freed since or
// too many frees came since to tell. Frees wait while a store runs.
bool pica_store_unless_freed(uint32_t start, uint32_t end, uint64_t mark,
                             const std::function<void()>& store);

// A screen transfer's picture on its way to its buffer: the buffer's bytes
// when the transfer ran, and the freed log's mark then.
struct PicaScreenBytes {
  std::vector<uint8_t> before;
  uint64_t freed_mark = 0;
};
// Takes the buffer's bytes [address, address + size) at the transfer.
void pica_screen_bytes_take(PicaScreenBytes* bytes, uint32_t address, uint32_t size);
// Stores `picture` (the buffer's bytes as the transfer writes them, rows of
// `row` bytes from the top) as the GX runner's own transfer would have: cut
// to the guest memory region that holds the buffer, in whole rows, and only
// where guest memory still holds the bytes taken at the transfer; what the
// game wrote since, and memory freed since, keep their bytes.
void pica_screen_bytes_store(const PicaScreenBytes& bytes, uint32_t address, const uint8_t* picture,
                             uint32_t size, uint32_t row);
