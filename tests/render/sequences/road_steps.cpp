// Single steps of every kind, as the game takes them one at a time.
#include <algorithm>

#include "tests/render/sequences/generator.h"

namespace qmtest::sequences::gen {

// A transfer from a target (t, else any, or the game's linear buffer)
// into the screen buffer, a copy output or over a target, in one of the
// modes games use.
Step Generator::transfer(const Target* t) {
  Step s;
  s.op = Op::Transfer;
  if (!t && chance(15)) {
    s.from = buffer_.start, s.tw = 32, s.th = 32, s.tfmt = 0;
    s.flags |= 2;  // linear input
  } else {
    if (!t) t = &any_target();
    s.from = t->address, s.tw = t->w, s.th = t->h, s.tfmt = gx_format(t->format);
  }
  s.w = s.tw, s.h = s.th;
  const uint32_t where = pick(100);
  if (where < 50) {
    // The screen: linear RGB8 or RGB565, the input shorter at times, or
    // flipped.
    s.to = screen_.start;
    s.fmt = chance(70) ? 1 : 2;
    if (chance(15) && s.th > 8) s.th -= 8 * (1 + pick(s.th / 8 - 1));
    if (chance(15)) s.flags |= 1;
  } else if (where < 85) {
    // A copy output: any format, scaled, tiled or cropped.
    s.to = chance(50) ? copy_out_.start : copy_out2_.start;
    s.fmt = pick(5);
    const uint32_t scale = pick(4);
    if (scale == 1) s.flags |= 1u << 24;  // 2x1
    if (scale == 2) s.flags |= 2u << 24;  // 2x2
    if (chance(50)) s.flags |= 0x20;      // the layout kept
    if (scale == 0 && chance(25)) {
      s.w = std::max(8u, s.w - 8 * pick(s.w / 8));
      s.h = std::max(8u, s.h - 8 * pick(s.h / 8));
    }
  } else {
    // Over a target, in its own format and layout.
    const Target& u = any_target();
    s.to = u.address, s.fmt = gx_format(u.format);
    s.w = std::min(s.w, u.w), s.h = std::min(s.h, u.h);
    s.flags |= 0x20;
  }
  if (chance(5)) s.flags |= 8;  // a raw copy
  s.flags |= s.tfmt << 8 | s.fmt << 12;
  // The output apart from the input: a copy output that does not meet it.
  const uint32_t in_end = s.from + s.tw * s.th * format_bytes(s.tfmt);
  const uint32_t out_end = s.to + std::max(s.w * s.h * 4, s.tw * s.th * format_bytes(s.tfmt));
  if (s.to < in_end && s.from < out_end) {
    s.to = copy_out_.start < in_end && s.from < copy_out_.end ? copy_out2_.start : copy_out_.start;
    s.flags &= ~0x20u;
  }
  return s;
}

// A target transferred over its own bytes, in its own format and tiled
// layout, whole or halved both ways (or moved raw), a row of tiles or a
// few pixels on or back: the engine's stated order gives each byte.
Step Generator::transfer_over_itself() {
  const Target& t = any_target();
  Step s;
  s.op = Op::Transfer;
  s.from = t.address, s.tw = s.w = t.w, s.th = s.h = t.h;
  s.tfmt = s.fmt = gx_format(t.format);
  s.flags = 0x20 | s.tfmt << 8 | s.fmt << 12;
  const uint32_t how = pick(10);
  if (how < 4) s.flags |= 2u << 24;
  if (how == 9) s.flags |= 8;
  const uint32_t bpp = format_bytes(t.format);
  const uint32_t shifts[] = {t.w * 8 * bpp, bpp * (1 + pick(8)), 16 * bpp};
  const uint32_t shift = shifts[pick(3)];
  const uint32_t bytes = t.range().size();
  s.to = chance(50) && s.from - shift >= ARENA ? s.from - shift : s.from + shift;
  if (s.to + bytes > ARENA_END) return transfer(&t);
  return s;
}

Step Generator::copy() {
  Step s;
  s.op = Op::Copy;
  const uint32_t kind = pick(10);
  const Range from = kind < 5   ? any_target().range()
                     : kind < 7 ? buffer_
                     : kind < 8 ? screen_
                                : (chance(50) ? copy_out_ : copy_out2_);
  s.from = from.start;
  const uint32_t to = pick(10);
  Range out = to < 4 ? copy_out_ : to < 8 ? copy_out2_ : any_target().range();
  // Apart from the input: a copy output that does not meet it.
  if (out.start < from.end && from.start < out.end)
    out = copy_out_.start < from.end && from.start < copy_out_.end ? copy_out2_ : copy_out_;
  s.to = out.start;
  s.size = chance(60) ? std::min(from.size(), out.size())
                      : 0x100 * (1 + pick(std::min(from.size(), out.size()) / 0x100));
  switch (pick(4)) {
    case 0:
      break;
    case 1:  // one row of 64 x 64 tiles a line
      s.width = s.size % 0x800 == 0 ? 0x800 : 0;
      break;
    case 2:  // output lines with gaps between them
      s.size = std::min(s.size, 0x1F00u);
      s.width = 0x100, s.gap = 0x100;
      break;
    default:  // input lines with gaps, output in one piece or in lines
      s.size = std::min(s.size, 0x1800u);
      s.iwidth = 0x80 * (1 + pick(2)), s.igap = 0x80;
      if (chance(50)) s.width = 0x100, s.gap = 0x10 * (1 + pick(8));
      break;
  }
  // Within the objects: the gaps stepped over count.
  auto extent = [](uint32_t size, uint32_t width, uint32_t gap) {
    return width ? size + gap * ((size - 1) / width) : size;
  };
  while (s.size > 0x100 && (extent(s.size, s.iwidth, s.igap) > from.size() ||
                            extent(s.size, s.width, s.gap) > out.size()))
    s.size -= 0x100;
  return s;
}

Step Generator::fill() {
  Step s;
  s.op = Op::Fill;
  const uint32_t where = pick(10);
  Range r;
  if (where < 4) {
    r = any_target().range();  // a whole target, as games clear them
  } else if (where < 7) {
    r = piece(any_target().range());
  } else {
    r = piece(any_object());
  }
  s.width = 16 + 8 * pick(3);
  // Units of the fill's width, mostly; now and then an end that cuts one.
  const uint32_t unit = s.width / 8;
  r.start &= ~3u;
  if (chance(80)) r.end = r.start + std::max(unit, (r.end - r.start) / unit * unit);
  r.end = std::min(r.end, ARENA_END);
  s.to = r.start, s.size = r.end - r.start;
  s.value = uint32_t(rng_());
  return s;
}

Step Generator::step() {
  Step s;
  // draw depth two sample large write flush gxflush host cfg free vblank churn transfer copy
  // dma fill read send save load
  const uint32_t weights[OP_COUNT] = {
      12, 3, 3, 4, large_ ? 2u : 0u, 14, 9, 3, 5, 2, 3, 4, 3, 7, 6, 5, 5, 6, 2, 2, 3};
  uint32_t total = 0;
  for (uint32_t w : weights) total += w;
  uint32_t r = pick(total), op = 0;
  while (r >= weights[op]) r -= weights[op++];
  s.op = Op(op);
  switch (s.op) {
    case Op::Draw:
      return draw(any_target());
    case Op::Depth: {
      const Target* t = side_64();
      if (!depth_.end || !t) return draw(any_target());
      return depth_draw(*t);
    }
    case Op::Two: {
      // Two targets in one list, often the ones that overlap.
      const Target& a = overlapped_ && chance(70) ? targets_[0] : any_target();
      const Target& b = overlapped_ && chance(70) ? targets_.back() : any_target();
      if (a.address == b.address && a.w == b.w && a.format == b.format) return draw(a);
      s = draw(a);
      s.op = Op::Two;
      s.from = b.address, s.tw = b.w, s.th = b.h, s.tfmt = b.format;
      return s;
    }
    case Op::Sample: {
      const Target* t = rgba8_target();
      if (!t) return draw(any_target());
      s.to = t->address, s.w = t->w, s.h = t->h;
      // Another target of the same size or half of it each way (in its
      // own format), a copy output, or the game's buffer as 32 x 32 texels
      // (half the target's size when that is no such size): each pixel
      // takes one texel.
      auto fits = [t](uint32_t w, uint32_t h) {
        return (w == t->w || w * 2 == t->w) && (h == t->h || h * 2 == t->h);
      };
      const Target half{0, t->w / 2, t->h / 2, 0};
      std::vector<Target> textures;
      for (const Target& u : targets_)
        if (u.address != t->address && fits(u.w, u.h)) textures.push_back(u);
      textures.push_back(fits(32, 32) ? Target{buffer_.start, 32, 32, 0}
                                      : Target{buffer_.start, half.w, half.h, 0});
      if (fits(64, 64)) textures.push_back({copy_out_.start, 64, 64, 0});
      textures.push_back(fits(32, 32) ? Target{copy_out2_.start, 32, 32, 0}
                                      : Target{copy_out2_.start, half.w, half.h, 0});
      // Never one the draw writes: a texture inside its own target reads
      // what the draw is writing, which no renderer defines.
      const Range out = t->range();
      textures.erase(std::remove_if(textures.begin(), textures.end(),
                                    [&](const Target& u) {
                                      return u.address < out.end && out.start < u.range().end;
                                    }),
                     textures.end());
      if (textures.empty()) return draw(*t);
      const Target& u = textures[pick(uint32_t(textures.size()))];
      s.from = u.address, s.tw = u.w, s.th = u.h, s.tfmt = u.format;
      s.boxes = boxes(2);
      return s;
    }
    case Op::Large:
      return large();
    case Op::Write:
    case Op::Host: {
      const uint32_t f = pick(100);
      const bool mark = s.op == Op::Host ? f >= 85 : f >= 90;
      // Marks are those of a screen picture: mostly where screen pictures are.
      const Range p = piece(mark && chance(70) ? screen_
                            : chance(80)       ? any_object()
                                               : Range{ARENA, ARENA_END});
      s.to = p.start, s.size = std::min(p.size(), 0x4000u);
      if (s.op == Op::Write) {
        s.fill = f < 45   ? Fill::Random
                 : f < 60 ? Fill::Value
                 : f < 75 ? Fill::Same
                 : f < 90 ? Fill::Under
                          : Fill::Mark;
        last_write_ = p;
      } else {
        s.fill = f < 25   ? Fill::Random
                 : f < 40 ? Fill::Value
                 : f < 60 ? Fill::Same
                 : f < 85 ? Fill::Under
                          : Fill::Mark;
      }
      const uint8_t values[] = {0, 0, 1, 0xFF, uint8_t(rng_())};
      s.value = s.fill == Fill::Value ? values[pick(5)] : uint32_t(rng_());
      return s;
    }
    case Op::Flush:
    case Op::GxFlush: {
      const Range p = flushed();
      s.to = p.start, s.size = p.size();
      return s;
    }
    case Op::Service: {
      const Range p = piece(any_object());
      s.to = p.start, s.size = std::min(p.size(), 0x800u);
      return s;
    }
    case Op::Free: {
      Range p;
      if (chance(70)) {
        // Whole pages, as the kernel frees them.
        const Range o = any_object();
        const uint32_t first = (o.start & ~(PAGE - 1)) + PAGE * pick((o.size() + PAGE - 1) / PAGE);
        p = {std::max(first, ARENA), std::min(first + PAGE * (1 + pick(2)), ARENA_END)};
      } else {
        p = piece(any_object());
      }
      s.to = p.start, s.size = p.size();
      return s;
    }
    case Op::VBlank:
      return s;
    case Op::Churn:
      s.value = pick(4);
      return s;
    case Op::Transfer:
      return chance(8) ? transfer_over_itself() : transfer();
    case Op::Copy:
      return copy();
    case Op::Dma: {
      Range from = piece(any_object());
      const uint32_t kind = pick(10);
      const Range to = kind < 6 ? scratch_ : kind < 8 ? screen_ : copy_out_;
      from.end = std::min(from.end, from.start + to.size());
      s.from = from.start, s.size = from.size(), s.to = to.start;
      if (chance(15)) {
        // The game uploads its buffer into a target.
        const Target& t = any_target();
        s.from = buffer_.start, s.to = t.address, s.size = std::min(buffer_.size(), 0x1000u);
      } else if (chance(15)) {
        // Source and destination overlap.
        const Range o = any_object();
        // A draw an older form took first and ignored: kept, so that each
        // seed makes the steps it made.
        rng_.discard(1);
        s.from = o.start, s.to = o.start + 0x10 * (1 + pick(16));
        s.size = std::min(o.size() / 2, 0x800u);
        if (chance(50)) std::swap(s.from, s.to);
      }
      return s;
    }
    case Op::Fill:
      return fill();
    case Op::Read: {
      const Range p = piece(any_object());
      s.to = p.start, s.size = p.size();
      return s;
    }
    case Op::Send: {
      const Range p = piece(chance(70) ? any_target().range() : any_object());
      s.from = p.start, s.size = std::min(p.size(), scratch_.size());
      s.to = scratch_.start, s.value = pick(2);
      return s;
    }
    case Op::Save:
    case Op::Load:
      return s;
  }
  return s;
}

}  // namespace qmtest::sequences::gen
