// Running a sequence's steps on the renderer this child started: the same
// code on the software renderer (for the judge) and on Vulkan or OpenGL.
#pragma once

#include <cstdint>
#include <map>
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
// The bytes of the screen picture a DisplayTransfer may leave a hardware
// renderer's presenter (its linear output: RGBA8 in, RGB8 or RGB565 out of
// the same width, no scaling, flip, linear input, tiled output or raw
// copy); 0 for any other step.
uint32_t screen_bytes(const Step& s);
// The screen is looked at after each transfer and VBlank.
inline bool screen_due(const Step& s) { return s.op == Op::Transfer || s.op == Op::VBlank; }
// Each buffer a transfer of the sequence writes, by address: the bytes of
// the largest screen picture there (0 where none is), up to the last whole
// pixel inside the memory region that holds it: a transfer writes no pixel
// past it, and there the buffer holds nothing to show.
std::map<uint32_t, uint32_t> screen_buffers(const Sequence& q);
Span large_target(uint32_t i);

// The shapes of a step that tell the roads through a renderer apart, as
// bits: sizes no whole number of tiles (a fill's or a copy's no whole
// number of its units or lines), odd ones, a tiled output narrower than a
// tile, a halving whose last pixels take samples from past the input, a
// size just past what a fast route of the CPU takes, a depth buffer read
// from past its first byte, a copy's gaps, a side a region's end cuts, a
// source that overlaps the destination, a halving that reads past the
// picture of the copy it reads, more downloads than a batch has room for,
// a copy into the place of an earlier one, a copy, DMA or transfer into a
// target drawn before.
enum Shape : uint32_t {
  SHAPE_PART_TILES = 1u << 0,
  SHAPE_ODD = 1u << 1,
  SHAPE_NARROW = 1u << 2,
  SHAPE_HALVING_EDGE = 1u << 3,
  SHAPE_FAST_EDGE = 1u << 4,
  SHAPE_OFFSET = 1u << 5,
  SHAPE_GAPS = 1u << 6,
  SHAPE_CUT = 1u << 7,
  SHAPE_OVERLAP = 1u << 8,
  SHAPE_PAST_PICTURE = 1u << 9,
  SHAPE_DOWNLOADS = 1u << 10,
  SHAPE_COPY_AGAIN = 1u << 11,
  SHAPE_INTO_TARGET = 1u << 12,
};
constexpr int SHAPE_COUNT = 13;
const char* shape_name(int shape);

// Follows a sequence's steps for the shapes of each: what a step's shape
// is may turn on earlier steps (the depth buffers drawn, the copies made).
class ShapeOf {
 public:
  void start();
  uint32_t step(const Step& s);

 private:
  std::vector<Span> depths_, copies_, targets_;
};

}  // namespace qmtest::sequences
