// Runs of transfers at the edges of the CPU's fast routes and of the
// GPU's down-scale, sizes no whole number of tiles, and outputs over
// their own input.
#include <algorithm>

#include "tests/render/sequences/generator.h"

namespace qmtest::sequences::gen {

// Bytes from a side's first byte to past its last: w x h pixels of bpp
// bytes, linear or tiled (a tiled width no multiple of 8 ends in part of
// a tile reaching past its rows). At most what the side reaches.
uint32_t Generator::reach(bool tiled, uint32_t w, uint32_t h, uint32_t bpp) {
  if (!w || !h) return 0;
  if (!tiled) return w * h * bpp;
  return (((h - 1) & ~7u) * w + ((w - 1) & ~7u) * 8 + 64) * bpp;
}

uint32_t Generator::in_reach(const Step& s) {
  return reach(!(s.flags & 2), s.tw, s.th, format_bytes((s.flags >> 8) & 7));
}

uint32_t Generator::out_reach(const Step& s) {
  const uint32_t scale = (s.flags >> 24) & 3;
  const bool tiled = ((s.flags & 2) != 0) != ((s.flags & 0x20) != 0);
  return reach(tiled, scale ? s.w / 2 : s.w, scale == 2 ? s.h / 2 : s.h,
               format_bytes((s.flags >> 12) & 7));
}

// A transfer's output in a copy output, the screen buffer or the scratch
// buffer that it fits in, at its start or further in, apart from its
// input; false when none has room.
bool Generator::place_output(Step* s) {
  const uint32_t in_end = s->from + in_reach(*s), need = out_reach(*s);
  std::vector<uint32_t> at;
  for (const Range& r : {copy_out_, copy_out2_, screen_, scratch_}) {
    if (need > r.size()) continue;
    const uint32_t to = r.start + (chance(50) ? 0 : pick(r.size() - need + 1) & ~0xFu);
    if (!(to < in_end && s->from < to + need)) at.push_back(to);
  }
  if (at.empty()) return false;
  s->to = at[pick(uint32_t(at.size()))];
  return true;
}

// Now and then a read of what a step wrote (a transfer's output).
void Generator::maybe_read_output(const Step& s, std::vector<Step>* out) {
  if (!chance(30)) return;
  Step r;
  r.op = Op::Read;
  r.to = s.to;
  r.size = std::min(out_reach(s), judged_around(s.to).end - s.to);
  if (r.size) out->push_back(r);
}

// The transfer placed in the judged space, and maybe a read of it: none
// where no place fits.
std::vector<Step> Generator::placed_and_read(Step s) {
  if (!place_output(&s)) return {};
  std::vector<Step> out = {s};
  maybe_read_output(s, &out);
  return out;
}

// A transfer from a target of a size that is no whole number of tiles:
// widths and heights from 1 up, in any mode and scaling, now and then
// into a narrow tiled layout (1 to 7 pixels wide) 4 rows past a multiple
// of 8 high.
std::vector<Step> Generator::odd_transfer() {
  const Target& t = any_target();
  Step s;
  s.op = Op::Transfer;
  s.from = t.address, s.tfmt = gx_format(t.format);
  const uint32_t scale = pick(3);
  s.flags = scale << 24;
  s.fmt = pick(5);
  if (chance(30)) {
    s.flags |= 0x20;  // tiled in, tiled out
    const uint32_t w = 1 + pick(7), h = 8 * pick(t.h / 8) + 4;
    s.w = scale ? 2 * w : w, s.h = scale == 2 ? 2 * h : h;
    s.tw = std::min(t.w, s.w + pick(2)), s.th = std::min(t.h, s.h);
  } else {
    if (chance(50)) s.flags |= 0x20;
    if (chance(10)) s.flags |= 1;  // flipped
    auto side = [&](uint32_t most) { return chance(40) ? most - pick(8) : 1 + pick(most); };
    s.tw = side(t.w), s.th = side(t.h);
    s.w = chance(50) ? s.tw : side(64);
    s.h = chance(50) ? s.th : side(64);
  }
  s.flags |= s.tfmt << 8 | s.fmt << 12;
  return placed_and_read(s);
}

// The transfers the CPU makes by its fast routes, at sizes where they
// must decline: tiled RGBA8 into linear RGB8 of the same width with an
// output height no multiple of 8 (from an input at least as high), and
// RGBA8 halved both ways in the tiled layout, a side no multiple of 16.
std::vector<Step> Generator::fast_edge() {
  const Target* t = rgba8_target();
  if (!t) return {};
  Step s;
  s.op = Op::Transfer;
  s.from = t->address;
  if (chance(60)) {
    s.tw = s.w = t->w;
    s.h = 8 * pick(t->h / 8);
    s.h += 1 + pick(7);
    s.th = s.h + pick(t->h - s.h + 1);
    s.fmt = 1;
    s.flags = 1u << 12;
  } else {
    s.tw = t->w - 8 * pick(2), s.th = t->h - 8 * pick(2);
    if (s.tw % 16 == 0 && s.th % 16 == 0) (chance(50) ? s.tw : s.th) -= 8;
    s.w = s.tw, s.h = s.th;
    s.flags = 0x20 | 2u << 24;
  }
  return placed_and_read(s);
}

// Halvings with pixels whose samples lie partly outside the input: an odd
// input width (or height, halved both ways) and an output a pixel wider
// (higher), so that its last column (row) takes one sample of two.
std::vector<Step> Generator::halving_edge() {
  const Target& t = any_target();
  Step s;
  s.op = Op::Transfer;
  s.from = t.address, s.tfmt = gx_format(t.format);
  const uint32_t scale = 1 + pick(2);
  s.tw = chance(75) ? t.w - 1 - 2 * pick(t.w / 4) : t.w;
  s.th = scale == 2 && chance(60) ? t.h - 1 - 2 * pick(t.h / 4) : t.h;
  s.w = s.tw + (s.tw & 1), s.h = scale == 2 ? s.th + (s.th & 1) : s.th;
  s.fmt = pick(5);
  s.flags = scale << 24 | (chance(50) ? 0x20u : 0u) | s.tfmt << 8 | s.fmt << 12;
  return placed_and_read(s);
}

// The rows a GPU copy's image holds past its picture: the target 48 rows
// high is laid into 64. Its copy's 64 rows halved both ways, with the 16
// past the picture holding zeros (the GPU may halve them), a repeated
// byte of another value, the bytes they had, or a picture still on its
// way there (the CPU must); then the output sampled or read.
std::vector<Step> Generator::downscale_run() {
  const Target* t = nullptr;
  for (const Target& u : targets_)
    if (u.format == 0 && u.w == 64 && u.h == 48) t = &u;
  if (!t) return {};
  const bool first = chance(50);
  const Range into = first ? copy_out_ : copy_out2_, other = first ? copy_out2_ : copy_out_;
  const uint32_t rows = 64, size = t->range().size(), in_bytes = t->w * rows * 4;
  const Range past{into.start + size, into.start + in_bytes};
  std::vector<Step> out, rows_past;
  const uint32_t kind = pick(100);
  if (kind < 70) {
    const uint8_t byte = kind < 35 ? 0 : uint8_t(1 + pick(255));
    Step f;
    if (chance(70)) {
      f.op = Op::Fill;
      f.width = chance(50) ? 32 : 16;
      f.value = byte * 0x01010101u;
      f.to = past.start, f.size = past.size();
      rows_past.push_back(f);
    } else {
      f.op = Op::Write;
      f.to = past.start, f.size = past.size();
      f.fill = Fill::Value, f.value = byte;
      rows_past.push_back(f);
      f = Step{};
      f.op = Op::Flush;
      f.to = past.start, f.size = past.size();
      rows_past.push_back(f);
    }
  }
  const bool before = chance(50);
  if (before) out.insert(out.end(), rows_past.begin(), rows_past.end());
  if (chance(80)) out.push_back(draw(*t));
  Image copy{};
  out.push_back(gpu_copy(*t, into.start, 0, &copy));
  if (!before) out.insert(out.end(), rows_past.begin(), rows_past.end());
  if (kind >= 85) {
    // Another target's GPU copy there.
    const Target* u = rgba8_target(32);
    if (u && u->range().size() <= past.size()) {
      Image older{};
      out.push_back(draw(*u));
      out.push_back(gpu_copy(*u, past.start, 0, &older));
    }
  }
  halve_then_look(into.start, t->w, rows, other, &out);
  return out;
}

// A 2x2 transfer of the w x h pixels at `from` into `other` (now and then
// into the screen's buffer), then its output sampled or read.
void Generator::halve_then_look(uint32_t from, uint32_t w, uint32_t h, const Range& other,
                                std::vector<Step>* out) {
  Step s = halving_of(from, w, h, chance(80) ? other.start : screen_.start);
  out->push_back(s);
  const Image made{s.to, w / 2, h / 2, 0};
  if (chance(50) && sample_of(made, &s)) {
    out->push_back(s);
  } else {
    s = Step{};
    s.op = Op::Read;
    s.to = made.address, s.size = made.bytes();
    out->push_back(s);
  }
}

// A picture a GPU down-scale made, then a narrow tiled transfer over it
// (a layout 4 pixels wide, 4 rows past a multiple of 8 high: as many
// pixels as its span has places, yet holes between its stripes), the
// game's write in one of the holes not flushed till after it.
std::vector<Step> Generator::narrow_holes_run() {
  const Target* t = halvable_target();
  if (!t) return {};
  const bool first = chance(50);
  const Range into = first ? copy_out_ : copy_out2_, other = first ? copy_out2_ : copy_out_;
  std::vector<Step> out;
  if (chance(80)) out.push_back(draw(*t));
  Image copy{};
  out.push_back(gpu_copy(*t, into.start, 0, &copy));
  Step s = halving_of(into.start, t->w, t->h, other.start);
  out.push_back(s);
  const Image made{other.start, t->w / 2, t->h / 2, 0};
  // The narrow transfer from any target, its output over the picture.
  const Target& from = any_target();
  const uint32_t scale = pick(3), rows = 12 + 8 * pick(4);
  Step n;
  n.op = Op::Transfer;
  n.from = from.address, n.tfmt = gx_format(from.format);
  n.fmt = pick(5);
  n.w = scale ? 8 : 4, n.h = scale == 2 ? 2 * rows : rows;
  n.tw = std::min(from.w, n.w), n.th = std::min(from.h, n.h);
  n.flags = scale << 24 | 0x20 | n.tfmt << 8 | n.fmt << 12;
  const uint32_t bpp = format_bytes(n.fmt), span = (32 * (rows / 8) + 16) * bpp;
  if (span > made.bytes()) return {};
  n.to = made.address + (0x10 * pick((made.bytes() - span) / 0x10 + 1));
  // A hole: places 16 to 31 past each 32 up to the last row of tiles.
  const uint32_t hole = n.to + (32 * pick(rows / 8) + 16) * bpp;
  s = Step{};
  s.op = Op::Write;
  s.size = 1 + pick(16 * bpp);
  s.to = hole + pick(16 * bpp - s.size + 1);
  s.fill = Fill::Random, s.value = uint32_t(rng_());
  out.push_back(s);
  const Range written{s.to, s.to + s.size};
  out.push_back(n);
  out.push_back(flush_of(written));
  out.push_back(read_of(made.address, made.address + made.bytes()));
  return out;
}

// A GPU copy halved both ways into its own bytes further on: the output
// overtakes what the halving has yet to read, which the GPU must decline.
std::vector<Step> Generator::downscale_over_itself_run() {
  const Target* t = halvable_target();
  if (!t) return {};
  const Range into = chance(50) ? copy_out_ : copy_out2_;
  const uint32_t in_bytes = t->range().size(), out_bytes = in_bytes / 4;
  if (in_bytes > into.size()) return {};
  const uint32_t room = std::min(in_bytes - 0x100, into.size() - out_bytes);
  std::vector<Step> out;
  if (chance(80)) out.push_back(draw(*t));
  Image copy{};
  out.push_back(gpu_copy(*t, into.start, 0, &copy));
  Step s = halving_of(into.start, t->w, t->h, into.start + 0x100 * (1 + pick(room / 0x100)));
  out.push_back(s);
  const Image made{s.to, t->w / 2, t->h / 2, 0};
  if (chance(40) && sample_of(made, &s)) {
    out.push_back(s);
  } else {
    s = Step{};
    s.op = Op::Read;
    s.to = copy.address, s.size = std::max(in_bytes, made.address + out_bytes - copy.address);
    out.push_back(s);
  }
  return out;
}

// The shared transfer's fast CPU routes over their own input: tiled
// RGBA8 into linear RGB8 of the same width, or halved both ways in the
// tiled layout, the output a little before, at or after the input.
std::vector<Step> Generator::fast_over_itself_run() {
  const Target* t = rgba8_target();
  if (!t) return {};
  Step s;
  s.op = Op::Transfer;
  s.from = t->address;
  s.tw = s.w = t->w, s.th = s.h = t->h;
  uint32_t out_bytes;
  if (chance(70)) {
    s.fmt = 1;
    s.flags = 1u << 12;
    out_bytes = t->w * t->h * 3;
  } else {
    if (t->w % 16 || t->h % 16) return {};
    s.flags = 0x20 | 2u << 24;
    out_bytes = t->w * t->h;
  }
  const uint32_t shift = 0x10 * pick(0x40);
  s.to = chance(30) && s.from - shift >= ARENA ? s.from - shift : s.from + shift;
  if (s.to + out_bytes > ARENA_END) return {};
  std::vector<Step> out;
  if (chance(80)) out.push_back(draw(*t));
  out.push_back(s);
  Step r;
  r.op = Op::Read;
  r.to = std::min(s.to, s.from);
  r.size = std::max(s.to + out_bytes, t->range().end) - r.to;
  out.push_back(r);
  return out;
}

}  // namespace qmtest::sequences::gen
