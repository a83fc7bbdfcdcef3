// Running a sequence's steps on the renderer this child started: the same
// code on the software renderer (for the judge) and on Vulkan or OpenGL.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/gpu.h"
#include "tests/render/sequences/sequence.h"

namespace qmtest::sequences {

// Ranges of guest memory whose every byte is judged: the arena and the
// windows at both ends of each large target.
struct Judged {
  uint32_t start, end;
};
const std::vector<Judged>& judged_ranges();

// Each sequence starts from guest memory of bytes made from its seed, with
// nothing on the GPU, the resolution at 1x and no quick save.
void start_sequence(const Sequence& q);
void run_step(const Step& s);
// The GX commands of the sequences that follow go through the game's queue
// and the GX thread (true) or run on the calling thread.
void set_queued(bool queued);
// Every picture lands, as a quick save's quiesce lands them.
void land_everything();
// The GX command a step gives the GPU (a transfer, copy, fill or DMA);
// false for the other steps.
bool gx_command_of(const Step& s, GxCommand* command);

// What a step reads and writes.
struct Span {
  uint32_t start, end;
};
// A transfer's or a copy's input and output, from the first byte it reads
// or writes to the last, as the plain model of the GX commands walks them
// on live guest memory: a tiled side of a width not a multiple of 8 ends in
// part of a tile reaching past its rows, and a region's end cuts a side.
struct Sides {
  Span in, out;
};
Sides gx_sides(const Step& s);
Span large_target(uint32_t i);

}  // namespace qmtest::sequences
