// Runs of work at the end of VRAM, which its region's end cuts, and of
// DMAs over their own source.
#include <algorithm>

#include "tests/render/sequences/generator.h"

namespace qmtest::sequences::gen {

// Work past the end of VRAM's region, which cuts it there, or that ends
// just there: a copy the way the GPU copies, a transfer's output or input,
// a fill, a DMA, a GPU copy's down-scale's output; then the window's tail
// read now and then.
std::vector<Step> Generator::region_run() {
  std::vector<Step> out;
  const Target& t = chance(50) ? vtarget_ : any_target();
  const uint32_t b = format_bytes(t.format);
  // How far past the end: not at all, or by a little.
  auto past = [&](uint32_t most) {
    return chance(35) || most < 0x10 ? 0u : std::min(most, 0x10 * (1 + pick(0x40)));
  };
  Step s;
  switch (pick(6)) {
    case 0: {  // a copy of a whole target, a row of its tiles a line
      if (chance(70)) out.push_back(draw(t));
      const uint32_t gap = chance(30) ? 8 * b * 8 : 0, extent = copy_extent(t, gap);
      Image made{};
      const uint32_t cut = past(extent - 0x10);
      s = gpu_copy(t, VRAM_END - extent + cut, gap, &made);
      if (s.to < vtail_.start) return {};
      out.push_back(s);
      if (!cut && sample_of(made, &s)) out.push_back(s);
      break;
    }
    case 1: {  // a transfer's output
      if (chance(70)) out.push_back(draw(t));
      s.op = Op::Transfer;
      s.from = t.address, s.tfmt = gx_format(t.format);
      s.tw = s.w = t.w, s.th = s.h = t.h;
      s.fmt = pick(5);
      const uint32_t scale = pick(3);
      s.flags = scale << 24 | (chance(50) ? 0x20u : 0u) | s.tfmt << 8 | s.fmt << 12;
      const uint32_t need = out_reach(s);
      s.to = VRAM_END - need + past(need - 1);
      if (s.to < vtail_.start) return {};
      out.push_back(s);
      break;
    }
    case 2: {  // a transfer's input, from the tail, into a copy output
      s.op = Op::Transfer;
      s.tfmt = pick(5), s.fmt = pick(5);
      s.tw = s.w = 8 * (1 + pick(8)), s.th = s.h = 8 * (1 + pick(8));
      const uint32_t scale = pick(3);
      s.flags = scale << 24 | (chance(50) ? 0x20u : 0u) | s.tfmt << 8 | s.fmt << 12;
      const uint32_t need = in_reach(s);
      s.from = VRAM_END - need + past(need - 1);
      if (s.from < vtail_.start || !place_output(&s)) return {};
      out.push_back(s);
      break;
    }
    case 3: {  // a fill
      s.op = Op::Fill;
      s.width = 16 + 8 * pick(3);
      const uint32_t n = 0x10 * (1 + pick(0x100));
      s.to = VRAM_END - n;
      s.size = n + past(0x400);
      s.value = uint32_t(rng_());
      out.push_back(s);
      break;
    }
    case 4: {  // a DMA into the tail
      const Range from = piece(any_object());
      s.op = Op::Dma;
      s.from = from.start, s.size = std::min(from.size(), vtail_.size());
      s.to = VRAM_END - s.size + past(s.size - 1);
      out.push_back(s);
      break;
    }
    default: {  // a GPU copy's down-scale into the tail
      const Target* u = rgba8_target();
      if (!u) return {};
      const Range into = chance(50) ? copy_out_ : copy_out2_;
      uint32_t rows = 8;
      while (rows < u->h) rows *= 2;
      if (u->w * rows * 4 > into.size()) return {};
      if (chance(80)) out.push_back(draw(*u));
      Image made{};
      out.push_back(gpu_copy(*u, into.start, 0, &made));
      s.op = Op::Transfer;
      s.from = into.start, s.tw = s.w = u->w, s.th = s.h = rows;
      s.flags = 0x2000020;
      const uint32_t need = u->w / 2 * rows / 2 * 4;
      s.to = VRAM_END - need + past(need - 1);
      out.push_back(s);
      break;
    }
  }
  if (chance(50)) {
    Step r;
    r.op = Op::Read;
    const Range p =
        chance(50) ? piece(vtail_) : Range{VRAM_END - 0x10 * (1 + pick(0x100)), VRAM_END};
    r.to = p.start, r.size = p.size();
    out.push_back(r);
  }
  return out;
}

// A target on its way, then a DMA whose source overlaps its destination,
// with the target's picture in the source's part outside the
// destination: the destination starts where the target ends, or ends
// where it starts.
std::vector<Step> Generator::dma_overlap_run() {
  const Target& t = any_target();
  Step d = draw(t);
  d.boxes.insert(d.boxes.begin(), PicaSceneBox{0, 0, 16, 16, pick(8)});
  Step s;
  s.op = Op::Dma;
  s.size = 0x10 * (2 + pick(0x7F));
  const uint32_t shift = 1 + pick(std::min(s.size - 1, 0x200u));
  if (chance(50)) {
    s.to = t.range().end, s.from = s.to - shift;
  } else {
    s.to = t.address - s.size, s.from = s.to + shift;
  }
  if (s.to < ARENA || s.to + s.size > ARENA_END || s.from + s.size > ARENA_END) return {};
  std::vector<Step> out = {d, s};
  if (chance(40)) {
    Step r;
    r.op = Op::Read;
    r.to = t.address, r.size = t.range().size();
    out.push_back(r);
  }
  return out;
}

}  // namespace qmtest::sequences::gen
