// Runs of copies whose output meets what they read, or that move fewer
// bytes than their size over older GPU copies.
#include <algorithm>

#include "tests/render/sequences/generator.h"

namespace qmtest::sequences::gen {

namespace {

// Bytes a copy of `size` bytes in lines of `width` with `gap` between them
// reaches from its first.
uint32_t lined_extent(uint32_t size, uint32_t width, uint32_t gap) {
  return width && size ? size + gap * ((size - 1) / width) : size;
}

// Memory no region holds: between the linear heap and VRAM.
constexpr uint32_t NO_MEMORY = 0x1E000000;

}  // namespace

// A TextureCopy over its own input: a target drawn, copied the way the GPU
// copies (a row of tiles a line), a GPU copy copied on the same way, or plain
// memory in one run or in lines; the output gapped at times (the input too,
// for plain memory), before the input running into it, at it, inside it, or
// from its last part running past its end. Then the bytes of both read, or
// the output sampled or halved when it is a target's picture.
std::vector<Step> Generator::copy_over_input_run() {
  std::vector<Step> out;
  Step c;
  c.op = Op::Copy;
  bool picture = false;  // the output is a picture of whole tiles
  uint32_t w = 0, h = 0, format = 0;
  const uint32_t source = pick(3);
  if (source < 2) {
    const Target& t = any_target();
    const uint32_t b = format_bytes(t.format);
    const uint32_t gap = chance(40) ? 8 * b * 8 * (1 + pick(2)) : chance(50) ? 8 * b : 0;
    Image made{};
    if (source == 0) {
      if (chance(80)) out.push_back(draw(t));
      c = gpu_copy(t, 0, gap, &made);
    } else {
      const Range into = chance(50) ? copy_out_ : copy_out2_;
      if (copy_extent(t, 0) > into.size()) return {};
      if (chance(80)) out.push_back(draw(t));
      Image older{};
      out.push_back(gpu_copy(t, into.start, 0, &older));
      c = gpu_copy(t, 0, gap, &made);
      c.from = into.start;
    }
    picture = true;
    w = made.w, h = made.h, format = made.format;
  } else {
    const Range in = chance(50) ? buffer_ : scratch_;
    c.from = in.start;
    c.size = 0x100 * (1 + pick(in.size() / 0x100));
    if (chance(50)) {
      c.iwidth = c.width = 0x100;
      if (chance(50)) c.gap = 0x10 * (1 + pick(0x10));
      if (chance(30)) c.igap = 0x10 * (1 + pick(0x10));
    }
  }
  const uint32_t in_extent = lined_extent(c.size, c.iwidth, c.igap);
  const uint32_t out_extent = lined_extent(c.size, c.width, c.gap);
  uint32_t to = c.from;
  switch (pick(4)) {
    case 0:  // before it, running into it
      to = c.from - 0x10 * (1 + pick(std::max(out_extent / 0x10, 2u) - 1));
      break;
    case 1:  // at it
      break;
    case 2:  // inside it: wholly where the input is larger, else past its end
      if (in_extent > out_extent && chance(60))
        to = c.from + 0x10 * (1 + pick((in_extent - out_extent) / 0x10));
      else
        to = c.from + 0x10 * (1 + pick(std::max(in_extent / 0x10, 2u) - 1));
      break;
    default:  // from its last part (a line, at most) past its end
      to = c.from + in_extent - 0x10 * (1 + pick(std::min(in_extent, 0x800u) / 0x10));
      break;
  }
  if (to < ARENA || to + out_extent > ARENA_END) return {};
  c.to = to;
  out.push_back(c);
  const Image made{c.to, w, h, format};
  const uint32_t start = std::min(c.from, c.to);
  const uint32_t end = std::max(c.from + in_extent, c.to + out_extent);
  auto apart = [&](const Range& r) { return r.end <= start || end <= r.start; };
  Step s;
  const uint32_t look = pick(10);
  if (picture && look < 3 && sample_of(made, &s)) {
    out.push_back(s);
  } else if (picture && look < 5 && format == 0 && w % 16 == 0 && h % 16 == 0 &&
             (apart(copy_out_) || apart(copy_out2_))) {
    Image halved{};
    out.push_back(transfer_of(made, apart(copy_out_) ? copy_out_ : copy_out2_, &halved));
  } else {
    out.push_back(read_of(start, end));
  }
  return out;
}

// An older GPU copy (or two, one after the other), then a copy over them
// that moves fewer bytes than its size: its source lies in no memory, or
// the end of VRAM's region cuts it. Only the bytes it moves are written;
// the older copies' pictures still land past them. Then those read,
// sampled or halved.
std::vector<Step> Generator::copy_cut_run() {
  const Target& t = any_target();
  const bool first = chance(50);
  const Range into = first ? copy_out_ : copy_out2_, other = first ? copy_out2_ : copy_out_;
  const uint32_t extent = copy_extent(t, 0);
  // Room before the older copy for the bytes the cut copy moves.
  const uint32_t room = 0x100 * pick(8);
  if (room + extent > into.size()) return {};
  std::vector<Step> out;
  if (chance(80)) out.push_back(draw(t));
  Image older{};
  out.push_back(gpu_copy(t, into.start + room, 0, &older));
  uint32_t end = into.start + room + extent;
  if (chance(30)) {
    const Target& u = any_target();
    if (end + copy_extent(u, 0) <= into.end) {
      Image second{};
      out.push_back(draw(u));
      out.push_back(gpu_copy(u, end, 0, &second));
      end += copy_extent(u, 0);
    }
  }
  Step c;
  c.op = Op::Copy;
  c.to = into.start;
  c.size = end - into.start + 0x100 * pick(4);
  if (chance(50)) {
    c.iwidth = c.width = 0x100 * (1 + pick(4));
    if (chance(30)) c.igap = 0x10 * (1 + pick(8));
  }
  if (chance(50)) {
    c.from = NO_MEMORY + 0x100 * pick(0x100);
  } else {
    // What it moves: up to the older copy, or into part of it.
    const uint32_t moved = chance(60) ? room : 0x10 * (1 + pick((room + extent / 2) / 0x10));
    if (!moved) {
      c.from = NO_MEMORY;
    } else {
      // Its input's bytes up to the region's end: `moved` of the stream.
      const uint32_t lines = c.iwidth ? (moved - 1) / c.iwidth : 0;
      c.from = VRAM_END - (moved + lines * c.igap);
    }
  }
  out.push_back(c);
  Step s;
  const uint32_t look = pick(10);
  if (look < 4 && sample_of(older, &s)) {
    s.boxes = {{0, 0, 16, 16, 0}};  // every texel
    out.push_back(s);
  } else if (look < 6 && older.format == 0 && older.w % 16 == 0 && older.h % 16 == 0) {
    Image halved{};
    out.push_back(transfer_of(older, other, &halved));
  } else {
    out.push_back(read_of(into.start, end));
  }
  return out;
}

}  // namespace qmtest::sequences::gen
