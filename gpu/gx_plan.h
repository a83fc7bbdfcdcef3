// One plan of each GX command that moves bytes: what it reads and writes in
// guest memory, worked out once from its words. The GX runner carries the
// command out by it, and every renderer entry the command reaches works
// from the same plan (the same function of the same words), so no road
// works a command's reach out on its own, and one rule over the plan says
// which roads may take it.
#pragma once

#include <cstdint>

// Guest bytes [start, end); empty when start == end.
struct GxSpan {
  uint32_t start, end;
};
struct GxSpans {
  GxSpan read, write;
};

// Guest bytes [start, end) in runs of `run` bytes every `stride` bytes from
// start, the last run cut at end; run >= stride (0 and 0 too): all of them.
struct GxLines {
  uint32_t start, end, run, stride;
};
inline GxLines gx_whole(GxSpan s) { return {s.start, s.end, 0, 0}; }
inline bool gx_lines_whole(const GxLines& l) { return l.run >= l.stride; }

struct GxPlan {
  // From the first byte it reads, and writes, to the last. Each side is cut
  // where the guest memory region that holds its start ends, and is empty
  // outside every region.
  GxSpan read{}, write{};
  // The bytes of each side: a TextureCopy's lines (its gaps are neither
  // read nor written); all of the span otherwise. A DisplayTransfer's
  // output may still have holes its pixels do not reach (a layout wider
  // than its rows, a tile written in part): `holes` says so.
  GxLines read_lines{}, write_lines{};
  // What it moves: the bytes of a DMA, a TextureCopy or a raw
  // DisplayTransfer; the bytes of the pixels a converted one writes.
  uint64_t bytes = 0;
  bool holes = false;
  // Its output meets its input: then the bytes depend on the order it reads
  // and writes them in.
  bool over_input = false;
};

// A DMA of `size` bytes: what fits in both sides' regions, as one move.
GxPlan gx_plan_dma(uint32_t source, uint32_t destination, uint32_t size);
// A TextureCopy (the line words: width and gap in 16-byte units). A line
// width of 0 on either side makes both sides one plain run.
GxPlan gx_plan_texture_copy(uint32_t source, uint32_t destination, uint32_t size,
                            uint32_t input_line, uint32_t output_line);
// A DisplayTransfer: nothing read or written for an unsupported format.
GxPlan gx_plan_display_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                                uint32_t output_size, uint32_t flags);

// Whether any road may take the command: a GPU road, which reads its input
// whole before it writes, or a fast route of the CPU's with its own order.
// Over its own input the engine's stated order decides each byte (a run of
// a copy from the bytes as they stood before that run, a pixel of a
// transfer from its samples as earlier pixels left them), and only the
// CPU's plain walk gives that.
inline bool gx_plan_any_road(const GxPlan& plan) { return !plan.over_input; }

// Whether the lines write any byte of [start, end): their gaps, and what
// lies past their last run, stay as they were.
bool gx_lines_write_into(const GxLines& lines, uint32_t start, uint64_t end);
// Whether the lines write every byte that a picture at [address, address +
// size) holds, itself in runs of `run` bytes every `stride` bytes (run >=
// stride: all of it): then they supersede it.
bool gx_lines_cover(const GxLines& lines, uint32_t address, uint64_t size, uint32_t run,
                    uint32_t stride);
