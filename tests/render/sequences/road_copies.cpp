// Runs of copies the renderers make on the GPU, and of what reads,
// writes or copies over them.
#include <algorithm>

#include "tests/render/sequences/generator.h"

namespace qmtest::sequences::gen {

// A TextureCopy the renderers may make on the GPU: a whole target, one row
// of its tiles a line, into `to` with `gap` bytes between the lines.
Step Generator::gpu_copy(const Target& t, uint32_t to, uint32_t gap, Image* made) {
  Step s;
  s.op = Op::Copy;
  s.from = t.address, s.to = to, s.size = t.range().size();
  const uint32_t b = format_bytes(t.format);
  s.iwidth = s.width = b * t.w * 8;
  s.gap = gap;
  *made = {to, t.w + gap / (8 * b), t.h, t.format};
  return s;
}

uint32_t Generator::copy_extent(const Target& t, uint32_t gap) {
  return t.range().size() + gap * (t.h / 8 - 1);
}

// The boxes of a sampled texture into an RGBA8 target of the same size or
// twice it (each pixel takes one texel): none when there is none.
bool Generator::sample_of(const Image& texture, Step* s) {
  std::vector<const Target*> fits;
  for (const Target& t : targets_)
    if (t.format == 0 && (t.w == texture.w || t.w == texture.w * 2) &&
        (t.h == texture.h || t.h == texture.h * 2) &&
        !(t.address < texture.address + texture.bytes() && texture.address < t.range().end))
      fits.push_back(&t);
  if (fits.empty()) return false;
  const Target& t = *fits[pick(uint32_t(fits.size()))];
  *s = Step{};
  s->op = Op::Sample;
  s->to = t.address, s->w = t.w, s->h = t.h;
  s->from = texture.address, s->tw = texture.w, s->th = texture.h, s->tfmt = texture.format;
  s->boxes = boxes(2);
  return true;
}

// A transfer of the image into `out` (another copy output or the screen),
// in any scaling; RGBA8 halved both ways, tiled, into RGBA8 is the one
// the renderers make on the GPU. Its output is `made` when it lies in a
// copy output.
Step Generator::transfer_of(const Image& in, Range out, Image* made) {
  Step s;
  s.op = Op::Transfer;
  s.from = in.address, s.tw = in.w, s.th = in.h, s.tfmt = gx_format(in.format);
  s.w = in.w, s.h = in.h;
  s.to = out.start;
  const uint32_t scale = chance(50) ? 2 : pick(3);
  s.fmt = in.format == 0 && chance(80) ? 0 : pick(5);
  if (chance(80)) s.flags |= 0x20;  // the layout kept
  s.flags |= scale << 24;
  // What fits: halved again when not.
  const uint32_t out_w = scale ? s.w / 2 : s.w, out_h = scale == 2 ? s.h / 2 : s.h;
  if (out_w * out_h * format_bytes(s.fmt) > out.size())
    s.flags = (s.flags & ~(3u << 24)) | 2u << 24;
  s.flags |= s.tfmt << 8 | s.fmt << 12;
  const uint32_t sc = (s.flags >> 24) & 3;
  *made = {out.start, sc ? s.w / 2 : s.w, sc == 2 ? s.h / 2 : s.h, gx_format(s.fmt)};
  return s;
}

// The shapes that take the renderers' GPU copies and what reads them: a
// target drawn and copied whole (gapped at times, over an older copy at
// times), then its copy sampled (whole, or in part in the list after
// the copy's), transferred (halved on the GPU and again, or by the CPU in
// other scalings), copied on, written, read.
std::vector<Step> Generator::copy_run() {
  std::vector<Step> out;
  const Target& t = any_target();
  const bool first = chance(50);
  const Range into = first ? copy_out_ : copy_out2_, other = first ? copy_out2_ : copy_out_;
  const uint32_t b = format_bytes(t.format);
  // The gap: whole tiles of pixels, so that the picture is whole pixels wide.
  uint32_t gap = chance(40) ? 8 * b * 8 * (1 + pick(4)) : 0;
  while (gap && copy_extent(t, gap) > into.size()) gap -= 8 * b * 8;
  if (copy_extent(t, 0) > into.size()) return {};
  if (chance(80)) out.push_back(draw(t));
  // An older GPU copy lying in the gapped copy's lines past its size.
  Image older{};
  const uint32_t size = t.range().size();
  if (gap && chance(50)) {
    const Target& u = any_target();
    const uint32_t at = into.start + size;
    if (&u != &t && at + copy_extent(u, 0) <= into.end) {
      out.push_back(draw(u));
      out.push_back(gpu_copy(u, at, 0, &older));
    }
  }
  Image copy{};
  out.push_back(gpu_copy(t, into.start, gap, &copy));
  if (chance(15)) {
    // Just past what the GPU copies: a line a unit longer or shorter, a
    // gap no whole tile wide, a few bytes fewer than the target's.
    Step& c = out.back();
    const uint32_t near = pick(3);
    if (near == 0)
      c.iwidth = c.width = c.width + (chance(50) ? 0x10 : -0x10u);
    else if (near == 1 && b == 4)
      c.gap = gap + 0x10 * (1 + 2 * pick(4));
    else
      c.size -= 0x10 * (1 + pick(8));
    while (c.gap && c.size + c.gap * ((c.size - 1) / c.width) > into.size()) c.gap -= 0x10;
  }
  for (uint32_t k = 0, n = 1 + pick(3); k < n; ++k) {
    Step s;
    Image made{};
    switch (pick(8)) {
      case 0:  // the copy, or the older one under its lines, sampled
        if (sample_of(older.w && chance(50) ? older : copy, &s)) out.push_back(s);
        break;
      case 1: {  // a texture over the copy's second half, while its list is open
        Image part{copy.address + copy.bytes() / 2, 32, 0, 0};
        part.h = std::min(32u, copy.bytes() / 2 / (32 * 4));
        if (part.h >= 8 && sample_of(part, &s)) out.push_back(s);
        break;
      }
      case 2:
      case 3: {  // transferred, and its output transferred again
        out.push_back(transfer_of(copy, other, &made));
        // Sampled only in whole tiles, as games lay pictures out; now and
        // then transferred again in part of a tile (a tiled side of a
        // width not a multiple of 8 ends in one reaching past its rows).
        const bool tiles = made.w % 8 == 0 && made.h % 8 == 0;
        if (made.format == 0 && (tiles || chance(50)) && chance(50)) {
          Image again{};
          out.push_back(transfer_of(made, into, &again));
        } else if (made.format == 0 && tiles && chance(50) && sample_of(made, &s)) {
          out.push_back(s);
        }
        break;
      }
      case 4: {  // copied on by the CPU
        s.op = Op::Copy;
        s.from = copy.address, s.to = other.start;
        s.size = std::min(copy.bytes(), other.size()) & ~0xFu;
        if (chance(50)) s.iwidth = 0x100, s.igap = 0, s.width = 0x100, s.gap = 0x10 * pick(4);
        auto reach = [&s] { return s.width ? s.size + s.gap * ((s.size - 1) / s.width) : s.size; };
        while (s.size > 0x100 && s.to + reach() > other.end) s.size -= 0x100;
        out.push_back(s);
        break;
      }
      case 5:  // the game writes part of it, flushed or not
        out.push_back(write_into({copy.address, copy.w, copy.h, copy.format}));
        if (chance(60)) {
          s.op = Op::Flush;
          s.to = last_write_.start, s.size = last_write_.size();
          out.push_back(s);
        }
        break;
      case 6: {  // read
        s.op = Op::Read;
        const Range r = piece({copy.address, copy.address + copy.bytes()});
        s.to = r.start, s.size = r.size();
        out.push_back(s);
        break;
      }
      default: {
        // The game writes in one of the copy's gaps (or anywhere over it),
        // then flushes from its first byte over its gaps.
        const uint32_t extent = copy_extent(t, gap), line = b * t.w * 8;
        Range w = piece({copy.address, copy.address + extent});
        if (gap && chance(60)) {
          const uint32_t k = pick(t.h / 8 - 1);
          const uint32_t at = copy.address + line + k * (line + gap) + pick(gap);
          w = {at, std::min(at + 1 + pick(0x20), copy.address + extent)};
        }
        if (w.start >= w.end) break;
        s.op = Op::Write;
        s.to = w.start, s.size = w.size();
        s.fill = chance(60) ? Fill::Random : chance(50) ? Fill::Same : Fill::Under;
        s.value = uint32_t(rng_());
        last_write_ = w;
        out.push_back(s);
        s = Step{};
        s.op = chance(75) ? Op::Flush : Op::GxFlush;
        s.to = copy.address;
        s.size = chance(50) ? extent : std::max(w.end, copy.address + line) - copy.address;
        out.push_back(s);
        break;
      }
    }
  }
  return out;
}

// A target on its way, the host writes for the game the bytes under it
// (those it was made over) over part of it, then the target is copied
// the way the GPU copies, and the copy sampled or read.
std::vector<Step> Generator::host_under_run() {
  const Target& t = any_target();
  const Range into = chance(50) ? copy_out_ : copy_out2_;
  if (copy_extent(t, 0) > into.size()) return {};
  std::vector<Step> out = {draw(t)};
  Step s;
  s.op = Op::Host;
  const Range p = piece(t.range());
  s.to = p.start, s.size = p.size();
  s.fill = Fill::Under;
  s.value = uint32_t(rng_());
  out.push_back(s);
  Image copy{};
  out.push_back(gpu_copy(t, into.start, 0, &copy));
  if (chance(50) && sample_of(copy, &s)) {
    out.push_back(s);
  } else {
    s = Step{};
    s.op = Op::Read;
    s.to = copy.address, s.size = t.range().size();
    out.push_back(s);
  }
  return out;
}

// The two targets of one byte size at one address, both drawn (in one
// list, or one after the other), then one of them copied whole the way
// the GPU copies, or shown on the screen, and the result read.
std::vector<Step> Generator::same_size_run() {
  const Target* a = nullptr;
  const Target* b = nullptr;
  for (const Target& t : targets_)
    for (const Target& u : targets_)
      if (&t != &u && t.address == u.address && t.range().size() == u.range().size() &&
          t.format == 0 && u.format != 0)
        a = &t, b = &u;
  if (!a) return {};
  std::vector<Step> out;
  if (chance(50)) {
    Step s = draw(*b);
    s.op = Op::Two;
    s.from = a->address, s.tw = a->w, s.th = a->h, s.tfmt = a->format;
    out.push_back(s);
  } else if (chance(50)) {
    out.push_back(draw(*a));
    out.push_back(draw(*b));
  } else {
    out.push_back(draw(*b));
    out.push_back(draw(*a));
  }
  const Target& c = chance(50) ? *a : *b;
  Step s;
  if (chance(70)) {
    const Range into = chance(50) ? copy_out_ : copy_out2_;
    Image copy{};
    out.push_back(gpu_copy(c, into.start, 0, &copy));
    s.op = Op::Read;
    s.to = copy.address, s.size = c.range().size();
  } else {
    s.op = Op::Transfer;
    s.from = a->address, s.tw = s.w = a->w, s.th = s.h = a->h;
    s.to = screen_.start;
    s.fmt = 1;
    s.flags = s.fmt << 12;
    out.push_back(s);
    s = Step{};
    s.op = Op::Read;
    s.to = screen_.start, s.size = a->w * a->h * 3;
  }
  out.push_back(s);
  return out;
}

// A gapped GPU copy over an older GPU copy, which lies in its lines past
// its `size` bytes or wholly in one of its gaps; then the older one
// sampled or halved (its image stale where the new lines went, still
// standing in the gaps), or read, or the new one sampled.
std::vector<Step> Generator::gapped_over_older_run() {
  const Target& t = any_target();
  const Target& u = any_target();
  if (&t == &u) return {};
  const bool first = chance(50);
  const Range into = first ? copy_out_ : copy_out2_, other = first ? copy_out2_ : copy_out_;
  const uint32_t b = format_bytes(t.format), line = b * t.w * 8, lines = t.h / 8;
  const uint32_t size = t.range().size(), older_size = copy_extent(u, 0);
  uint32_t gap, at;
  if (chance(40) && lines > 1) {
    const uint32_t tile = 8 * b;
    gap = (older_size + tile - 1) / tile * tile + tile * pick(2);
    const uint32_t k = pick(lines - 1);
    at = into.start + line + k * (line + gap) + 0x10 * pick((gap - older_size) / 0x10 + 1);
  } else {
    gap = chance(50) ? 8 * b * 8 * (1 + pick(4)) : 8 * b * (1 + pick(16));
    at = into.start + size + 0x10 * pick(gap * (lines - 1) / 0x10);
  }
  if (copy_extent(t, gap) > into.size() || at + older_size > into.end) return {};
  std::vector<Step> out;
  Image older{}, copy{};
  out.push_back(draw(u));
  out.push_back(gpu_copy(u, at, 0, &older));
  if (chance(80)) out.push_back(draw(t));
  out.push_back(gpu_copy(t, into.start, gap, &copy));
  Step s;
  const uint32_t then = pick(100);
  Image made{};
  if (then < 60 && sample_of(older, &s)) {
    s.boxes = {{0, 0, 16, 16, 0}};  // every texel
    out.push_back(s);
  } else if (then < 80 && older.format == 0) {
    out.push_back(transfer_of(older, other, &made));
  } else if (then < 90 || !sample_of(copy, &s)) {
    s = Step{};
    s.op = Op::Read;
    s.to = older.address, s.size = older_size;
    out.push_back(s);
  } else {
    out.push_back(s);
  }
  return out;
}

// A gapped copy whose last line it fills in part, with a GPU copy on its
// way under its first line and another lying past its last byte in that
// line, which the game wrote into without a flush: what lands first is
// what lies under its lines, so the write survives its flush.
std::vector<Step> Generator::last_line_run() {
  const Target& t = any_target();
  const Target* u = &targets_[0];
  for (const Target& x : targets_)
    if (x.range().size() < u->range().size()) u = &x;
  const bool first = chance(50);
  const Range into = first ? copy_out_ : copy_out2_;
  const uint32_t b = format_bytes(t.format), line = b * t.w * 8, lines = t.h / 8;
  if (lines < 2) return {};
  const uint32_t n = 2 + pick(lines - 1), rem = 0x10 * (1 + pick(line / 0x10 - 1));
  const uint32_t under = u->range().size();
  // A gap that puts the last line past the picture under the first.
  uint32_t gap = 0x10 * (1 + pick(0x20));
  const uint32_t last = (n - 1) * (line + gap);
  if (last + rem < under) gap += (under - last - rem + 0x10 * (n - 1)) / (n - 1) & ~0xFu;
  const uint32_t end = (n - 1) * (line + gap) + rem;
  const uint32_t at = into.start + end + 0x10 * pick((line - rem) / 0x10);
  if (end < under || at + under > into.end) return {};
  std::vector<Step> out;
  Image older{}, past{};
  out.push_back(draw(*u));
  out.push_back(gpu_copy(*u, into.start, 0, &older));
  out.push_back(gpu_copy(*u, at, 0, &past));
  Step s;
  s.op = Op::Write;
  s.to = at, s.size = 1 + pick(0x20);
  s.fill = Fill::Random, s.value = uint32_t(rng_());
  out.push_back(s);
  const Range written{s.to, s.to + s.size};
  if (chance(80)) out.push_back(draw(t));
  s = Step{};
  s.op = Op::Copy;
  s.from = t.address, s.to = into.start, s.size = (n - 1) * line + rem;
  s.iwidth = s.width = line, s.gap = gap;
  out.push_back(s);
  out.push_back(flush_of(written));
  out.push_back(read_of(at, at + under));
  return out;
}

// A GPU copy of a 64 x 64 RGBA8 target, then one of the 64 x 48 target
// into the same place (the same image size: the renderer may take the
// older copy's image again), the rows past its picture zeros, then the
// 64 rows halved: those rows must come out as zeros, not the older
// copy's pixels.
std::vector<Step> Generator::copy_again_run() {
  const Target* t = nullptr;
  const Target* u = nullptr;
  for (const Target& x : targets_) {
    if (x.format == 0 && x.w == 64 && x.h == 48) t = &x;
    if (x.format == 0 && x.w == 64 && x.h == 64) u = &x;
  }
  if (!t || !u) return {};
  const bool first = chance(50);
  const Range into = first ? copy_out_ : copy_out2_, other = first ? copy_out2_ : copy_out_;
  const uint32_t size = t->range().size(), in_bytes = 64 * 64 * 4;
  std::vector<Step> out;
  Image older{}, copy{};
  if (chance(70)) out.push_back(draw(*u));
  out.push_back(gpu_copy(*u, into.start, 0, &older));
  if (chance(30)) {
    Step h;
    h.op = Op::Transfer;
    h.from = into.start, h.tw = h.w = 64, h.th = h.h = 64;
    h.flags = 0x2000020;
    h.to = other.start;
    out.push_back(h);
  }
  if (chance(80)) out.push_back(draw(*t));
  out.push_back(gpu_copy(*t, into.start, 0, &copy));
  Step f;
  f.op = Op::Fill;
  f.width = chance(50) ? 32 : 16;
  f.to = into.start + size, f.size = in_bytes - size;
  out.push_back(f);
  halve_then_look(into.start, 64, 64, other, &out);
  return out;
}

// A target on its way, a CPU copy into part of it (no lines: no GPU
// copies it), then the target drawn again or copied the way the GPU
// copies: the copied bytes are the game's memory now, not the target's
// image.
std::vector<Step> Generator::cpu_copy_into_target_run() {
  const Target& t = any_target();
  std::vector<Step> out;
  out.push_back(draw(t));
  if (chance(40)) {
    Step r;
    r.op = Op::Read;
    r.to = t.address, r.size = t.range().size();
    out.push_back(r);
  }
  const Range from = chance(50) ? buffer_ : scratch_;
  Range p = piece(t.range());
  p.start &= ~0xFu;
  Step s;
  s.op = Op::Copy;
  s.from = from.start, s.to = std::max(p.start, t.address);
  s.size =
      std::min({(std::max(p.size(), 0x10u) + 0xFu) & ~0xFu, from.size(), t.range().end - s.to});
  if (!s.size) return {};
  out.push_back(s);
  Image copy{};
  switch (pick(3)) {
    case 0:
      out.push_back(draw(t));
      break;
    case 1: {
      const Range into = chance(50) ? copy_out_ : copy_out2_;
      if (copy_extent(t, 0) <= into.size()) out.push_back(gpu_copy(t, into.start, 0, &copy));
      break;
    }
    default:
      out.push_back(draw(t));
      out.back().boxes.resize(1);
      if (sample_of({t.address, t.w, t.h, t.format}, &s)) out.push_back(s);
      break;
  }
  Step r;
  r.op = Op::Read;
  r.to = copy.w ? copy.address : t.address, r.size = t.range().size();
  out.push_back(r);
  return out;
}

}  // namespace qmtest::sequences::gen
