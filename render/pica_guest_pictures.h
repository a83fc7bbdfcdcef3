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
// Nothing is stored when all of [start, end) was freed since, or too many
// frees came since to tell. Frees wait while a store runs.
enum PicaStored { PICA_STORED_NONE, PICA_STORED_PART, PICA_STORED_WHOLE };
PicaStored pica_store_unless_freed(uint32_t start, uint32_t end, uint64_t mark,
                                   const std::function<void()>& store);

// What a TextureCopy writes: [start, end) in runs of `run` bytes every
// `stride` bytes from start (run == stride: all of it).
struct PicaCopyLines {
  uint32_t start, end, run, stride;
};
// The lines of a copy into [start, end) with its output line word (width
// and gap in 16-byte units).
PicaCopyLines pica_copy_lines(uint32_t start, uint32_t end, uint32_t line);
// Whether the copy writes every byte that a picture at [address, address +
// size) writes, in runs of `run` bytes every `stride` bytes: then the copy
// supersedes the picture.
bool pica_copy_covers(const PicaCopyLines& copy, uint32_t address, uint64_t size, uint32_t run,
                      uint32_t stride);

// A screen transfer's picture on its way to its buffer. The transfer marks
// the buffer's bytes (the lowest bit of a channel flipped: no one sees it)
// and keeps them as marked; the picture later lands only where the mark is
// still there. Bytes the game writes after the transfer, even the very
// bytes the buffer held before, lose the mark and stay.
struct PicaScreenBytes {
  std::vector<uint8_t> marked;  // the buffer's bytes as the transfer left them
  uint32_t address = 0, format = 0;
  uint64_t freed_mark = 0;
};
// Marks the buffer [address, address + size) of a transfer in output format
// `format`, rows of `row` bytes, as far as the GX runner's own transfer would
// write it: whole rows inside the guest memory region that holds the buffer.
// `pending`: `bytes` still holds a picture that never landed; one of the
// same buffer hands its marks over.
void pica_screen_bytes_take(PicaScreenBytes* bytes, uint32_t address, uint32_t size, uint32_t row,
                            uint32_t format, bool pending);
// The picture will not come, and another screen picture is about to mark
// the same bytes: the marks still there are taken away.
void pica_screen_bytes_release(const PicaScreenBytes& bytes);
// Stores `picture` (the buffer's bytes as the transfer writes them, top row
// first) where the mark is still there; memory freed since keeps its bytes.
void pica_screen_bytes_store(const PicaScreenBytes& bytes, const uint8_t* picture);
