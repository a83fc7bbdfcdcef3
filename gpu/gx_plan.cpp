// The plans of the GX commands that move bytes in lines or as one move: a
// DMA and a TextureCopy (a DisplayTransfer's plan is made beside its walk,
// in gx_transfer.cpp).
#include "gpu/gx_plan.h"

#include <algorithm>

#include "runtime/runtime.h"

namespace {

bool plan_spans_meet(GxSpan a, GxSpan b) { return a.start < b.end && b.start < a.end; }

// Of a stream laid out in lines of `width` bytes, `gap` apart, how many
// bytes come before the first that lies `room` or more bytes from its start.
uint64_t plan_stream_before(uint64_t room, uint64_t width, uint64_t gap) {
  const uint64_t q = room / (width + gap), r = room % (width + gap);
  return q * width + std::min(r, width);
}
// How far the first n bytes of such a stream reach from its start.
uint64_t plan_stream_reach(uint64_t n, uint64_t width, uint64_t gap) {
  return n ? n + gap * ((n - 1) / width) : 0;
}

}  // namespace

GxPlan gx_plan_dma(uint32_t source, uint32_t destination, uint32_t size) {
  GxPlan p;
  p.bytes = guest_memory_fit(source, guest_memory_fit(destination, size));
  p.read = {source, uint32_t(source + p.bytes)};
  p.write = {destination, uint32_t(destination + p.bytes)};
  p.read_lines = gx_whole(p.read);
  p.write_lines = gx_whole(p.write);
  p.over_input = plan_spans_meet(p.read, p.write);
  return p;
}

// A TextureCopy takes `bytes` bytes of the stream its input lines give and
// lays them into its output lines, each side from its address to the end of
// its last run. Each side stops at the end of the region that holds its
// start (at once, outside every region), and the copy stops with the first
// side that does.
GxPlan gx_plan_texture_copy(uint32_t source, uint32_t destination, uint32_t size,
                            uint32_t input_line, uint32_t output_line) {
  GxPlan p;
  const uint64_t in_width = uint64_t(input_line & 0xFFFF) * 16;
  const uint64_t out_width = uint64_t(output_line & 0xFFFF) * 16;
  uint64_t in_reach, out_reach;
  if (!in_width || !out_width) {
    p.bytes = guest_memory_fit(source, guest_memory_fit(destination, size));
    in_reach = out_reach = p.bytes;
    p.read = {source, uint32_t(source + in_reach)};
    p.write = {destination, uint32_t(destination + out_reach)};
    p.read_lines = gx_whole(p.read);
    p.write_lines = gx_whole(p.write);
  } else {
    const uint64_t in_gap = uint64_t(input_line >> 16) * 16;
    const uint64_t out_gap = uint64_t(output_line >> 16) * 16;
    p.bytes = std::min({uint64_t(size), plan_stream_before(guest_memory_room(source), in_width, in_gap),
                        plan_stream_before(guest_memory_room(destination), out_width, out_gap)});
    in_reach = plan_stream_reach(p.bytes, in_width, in_gap);
    out_reach = plan_stream_reach(p.bytes, out_width, out_gap);
    p.read = {source, uint32_t(source + in_reach)};
    p.write = {destination, uint32_t(destination + out_reach)};
    // Lines without gaps are still lines: over its own input each run is
    // copied from the bytes as they stood before it.
    p.read_lines = {p.read.start, p.read.end, uint32_t(in_width), uint32_t(in_width + in_gap)};
    p.write_lines = {p.write.start, p.write.end, uint32_t(out_width),
                     uint32_t(out_width + out_gap)};
  }
  p.over_input = plan_spans_meet(p.read, p.write);
  return p;
}

bool gx_lines_write_into(const GxLines& lines, uint32_t start, uint64_t end) {
  const uint64_t a = std::max<uint64_t>(start, lines.start);
  const uint64_t b = std::min<uint64_t>(end, lines.end);
  if (a >= b) return false;
  if (gx_lines_whole(lines)) return true;
  // In a run, or the next run starts before b.
  const uint64_t into_line = (a - lines.start) % lines.stride;
  return into_line < lines.run || a - into_line + lines.stride < b;
}

bool gx_lines_cover(const GxLines& lines, uint32_t address, uint64_t size, uint32_t run,
                    uint32_t stride) {
  // The picture's last line ends with its run: the gap after it is not its,
  // nor the lines', which end with their own last run.
  uint64_t written = size;
  if (run < stride && size) {
    const uint64_t last = (size - 1) / stride * stride;
    written = last + std::min<uint64_t>(run, size - last);
  }
  if (address < lines.start || address + written > lines.end) return false;
  if (gx_lines_whole(lines)) return true;
  // The gaps are written by nobody: only a picture laid out in the very
  // same lines lies wholly in the runs.
  return (address - lines.start) % lines.stride == 0 && stride == lines.stride &&
         run <= lines.run;
}
