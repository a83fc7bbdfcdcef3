#include "tests/render/sequences/judge.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "render/render.h"
#include "runtime/runtime.h"
#include "tests/gpu/gx_model.h"
#include "tests/render/sequences/steps.h"

namespace qmtest::sequences {

// ---------------------------------------------------------------------------
// ByteSet
// ---------------------------------------------------------------------------
bool ByteSet::has(uint8_t x) const {
  if (any) return true;
  for (uint8_t i = 0; i < n; ++i)
    if (v[i] == x) return true;
  return false;
}

void ByteSet::add(uint8_t x) {
  if (any || has(x)) return;
  if (n == sizeof v) {
    any = true;
    return;
  }
  v[n++] = x;
}

void ByteSet::add(const ByteSet& o) {
  if (o.any) any = true;
  for (uint8_t i = 0; i < o.n && !any; ++i) add(o.v[i]);
}

bool ByteSet::meets(const ByteSet& o) const {
  if (any || o.any) return true;
  for (uint8_t i = 0; i < n; ++i)
    if (o.has(v[i])) return true;
  return false;
}

namespace {

uint8_t mem(uint32_t a) { return *guest_ptr(a); }

// Takes the bytes of `cut` (in order, apart) out of `spans` (in order).
void subtract(std::vector<Span>* spans, const std::vector<Span>& cut) {
  std::vector<Span> out;
  size_t k = 0;
  for (Span s : *spans) {
    while (k < cut.size() && cut[k].end <= s.start) ++k;
    for (size_t j = k; j < cut.size() && cut[j].start < s.end; ++j) {
      if (cut[j].start > s.start) out.push_back({s.start, cut[j].start});
      s.start = std::max(s.start, cut[j].end);
    }
    if (s.start < s.end) out.push_back(s);
  }
  *spans = std::move(out);
}

// The set with the software byte first: world 0 is the software renderer's.
ByteSet ordered(uint8_t first, const ByteSet& rest) {
  ByteSet s = ByteSet::of(first);
  s.add(rest);
  return s;
}
ByteSet joined(ByteSet a, const ByteSet& b) {
  a.add(b);
  return a;
}

// The bit a screen picture's mark flips in byte i of its buffer: the lowest
// of a channel, blue's and red's in RGB565, each byte's in RGB8.
uint8_t mark_bit(uint32_t format, uint32_t i) { return format == 2 && (i & 1) ? 0x08 : 0x01; }

// A DisplayTransfer the hardware renderers make on the GPU as a screen
// picture (its buffer's bytes marked): RGBA8 in, RGB8 or RGB565 out of the
// same width, no scaling, flip, linear input, tiled output or raw copy.
bool screen_transfer(const Step& s) {
  const uint32_t in_format = (s.flags >> 8) & 7, out_format = (s.flags >> 12) & 7;
  return in_format == 0 && (out_format == 1 || (out_format == 2 && s.th == s.h)) &&
         !(s.flags & 0x300002B) && s.tw == s.w && s.th >= s.h && s.h;
}

// What a byte of a screen picture's buffer holds once the picture's marks
// go: a value that is one of its marks (flipping `bit`) gets its old value
// back; one the picture may have itself stays too, and so does one the game
// wrote since, which is no mark where the transfer went by the CPU.
ByteSet unmarked(const Cell& c, uint8_t bit) {
  ByteSet r;
  for (uint8_t j = 0; j < c.h.n; ++j) {
    const uint8_t x = c.h.v[j];
    if (c.o.has(x)) r.add(uint8_t(x ^ bit));
    if (!c.o.has(x) || c.p.has(x) || (c.flags & WRITTEN)) r.add(x);
  }
  if (c.h.any) r.any = true;
  return r;
}

// The channels (bits R 1, G 2, B 4, A 8) each byte of a pixel holds.
const uint8_t* channels_of(uint32_t format) {
  static constexpr uint8_t kBytes[5][4] = {
      {8, 4, 2, 1},   // RGBA8: A, B, G, R
      {4, 2, 1, 0},   // RGB8: B, G, R
      {6, 3, 0, 0},   // RGB565: G and B, R and G
      {14, 3, 0, 0},  // RGB5A1: G, B and A, R and G
      {12, 3, 0, 0},  // RGBA4: B and A, R and G
  };
  return kBytes[format < 5 ? format : 0];
}

// Splits a converted transfer's input pixel into the classes of bytes an
// output byte may read together: channels sharing an input byte or an
// output byte fall in one class. Gives the class of each input byte and
// the number of classes.
uint32_t channel_classes(uint32_t in_format, uint32_t out_format, uint8_t in_class[4]) {
  uint8_t joined_with[4] = {1, 2, 4, 8};  // each channel's class
  auto join = [&](uint8_t mask) {
    uint8_t all = 0;
    for (int c = 0; c < 4; ++c)
      if (mask & (1 << c)) all = uint8_t(all | joined_with[c]);
    for (int c = 0; c < 4; ++c)
      if (all & (1 << c)) joined_with[c] = all;
  };
  for (uint32_t b = 0; b < 4; ++b) {
    join(channels_of(in_format)[b]);
    join(channels_of(out_format)[b]);
  }
  uint8_t first_of[16] = {}, classes = 0;
  for (uint32_t b = 0; b < 4; ++b) {
    const uint8_t mask = channels_of(in_format)[b];
    uint8_t cls = 0;
    if (mask) {
      const uint8_t all = joined_with[std::countr_zero(mask)];
      if (!first_of[all]) first_of[all] = ++classes;
      cls = uint8_t(first_of[all] - 1);
    }
    in_class[b] = cls;
  }
  return std::max<uint32_t>(classes, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// The judge
// ---------------------------------------------------------------------------
Judge::Judge() {
  for (const Judged& j : judged_ranges()) cells_.emplace_back(j.end - j.start);
}

void Judge::start() {
  const std::vector<Judged>& ranges = judged_ranges();
  for (size_t r = 0; r < ranges.size(); ++r)
    for (uint32_t i = 0; i < ranges[r].end - ranges[r].start; ++i) {
      cells_[r][i] = Cell{};
      cells_[r][i].h = ByteSet::of(mem(ranges[r].start + i));
    }
  pictures_.assign(1, Picture{0, 0, false, 0, 0, 0, false, 0});
  saved_.clear();
  depths_.clear();
  clauses_.clear();
  seeds_ = WorldSeeds{};
  made_.start();
  loose_ = 0;
}

Cell* Judge::cell(uint32_t a) {
  const std::vector<Judged>& ranges = judged_ranges();
  for (size_t r = 0; r < ranges.size(); ++r)
    if (a >= ranges[r].start && a < ranges[r].end) return &cells_[r][a - ranges[r].start];
  return nullptr;
}

const Cell* Judge::cell_at(uint32_t a) const { return const_cast<Judge*>(this)->cell(a); }

uint16_t Judge::new_picture(uint32_t start, uint32_t end, bool screen, uint64_t target) {
  // The same target's picture still on its way under any of its bytes: the
  // renderer draws on into it.
  uint32_t made = step_;
  for (uint32_t a = start; target && a < end; ++a) {
    const Cell* c = cell(a);
    if (!c || !c->pic) continue;
    const Picture& older = pictures_[c->pic];
    if (older.target == target && older.start == start && older.end == end &&
        !older.may_have_landed)
      made = std::min(made, older.made);
  }
  // Ids are reused only once none is left: a long sequence's cells never
  // name a picture that a newer one stands for.
  if (pictures_.size() == 0xFFFF) pictures_.resize(1);
  pictures_.push_back({start, end, screen, step_, target, made, false, 0});
  return uint16_t(pictures_.size() - 1);
}

// What a read of the byte may find: the picture lands on it by the rules the
// README states.
ByteSet Judge::landing(const Cell& c) const {
  if (!c.pic || (c.flags & HOSTED)) return c.h;
  if (pictures_[c.pic].screen) {
    // The picture lands where the mark is still there: a byte the game
    // wrote that equals its mark takes it too.
    if (!(c.flags & WRITTEN)) return c.p;
    ByteSet r = c.h;
    for (uint8_t i = 0; i < c.h.n; ++i)
      if (c.o.has(c.h.v[i])) r.add(c.p);
    if (c.h.any) r.any = true;
    return r;
  }
  // A flush that changed bytes the picture was made over keeps guest
  // memory's bytes over its range; a write not flushed may be lost under
  // the picture.
  if (c.flags & LOST) return joined(c.h, c.p);
  if (c.flags & KEPT) return c.h;
  // A byte the game rewrote with the value it held and flushed holds the
  // software renderer's byte, or the picture over it.
  if (c.flags & (MAYBE_KEPT | UNFLUSHED | WRITTEN)) return joined(c.h, c.p);
  return c.p;
}

// What a GPU reader (a texture, a copy's or a transfer's source) may see:
// the CPU's writes not flushed yet are not the GPU's to see.
ByteSet Judge::gpu_view(const Cell& c) const {
  ByteSet r = landing(c);
  if (c.flags & UNFLUSHED) r.add(c.g);
  return r;
}

// A picture a flush may have kept out, where whether it did turns on what
// earlier reads of the hardware found: its bytes are allowed only as far as
// those findings leave the flush one that changed nothing.
bool Judge::guarded_landing(const Cell& c) const {
  return c.pic && c.clause && !pictures_[c.pic].screen && (c.flags & MAYBE_KEPT) &&
         !(c.flags & (KEPT | LOST | UNFLUSHED | HOSTED));
}

std::vector<ByteSet> Judge::read(uint32_t start, uint32_t end, bool gpu, bool unseen) {
  std::vector<ByteSet> out;
  out.reserve(end - start);
  std::set<uint16_t> met;
  for (uint32_t a = start; a < end; ++a) {
    Cell* c = cell(a);
    if (!c) {
      out.push_back(ByteSet::of(mem(a)));
      continue;
    }
    if (gpu && c->pic) met.insert(c->pic);
    const ByteSet found = landing(*c);
    const ByteSet seen = ordered(mem(a), gpu && unseen ? gpu_view(*c) : found);
    // A read of the CPU's lands the picture; a GPU step may read its own
    // copy of it, which then stays on its way, or land it first as the
    // CPU's road does: a write not flushed yet may be lost, and a byte a
    // flush may have left to the picture, or surely did (it found the
    // byte unchanged), may take it, whatever a later flush says.
    if (c->pic && gpu &&
        ((c->flags & UNFLUSHED) || (c->flags & (MAYBE_KEPT | KEPT)) == MAYBE_KEPT ||
         (c->flags & (WRITTEN | KEPT | MAYBE_KEPT | HOSTED)) == WRITTEN))
      c->flags |= LOST | MET;
    if (c->pic && !gpu) {
      // Landed: guest memory holds what the read found, and the GPU may
      // still hold the picture.
      const uint8_t unflushed = c->flags & UNFLUSHED;
      ByteSet g = c->g;
      g.add(c->p);
      *c = Cell{};
      c->h = ordered(mem(a), found);
      c->g = g;
      c->flags = unflushed;
    }
    // What the GPU saw of it; after a write the game has not flushed, it
    // may still see what it saw before.
    if (gpu && (c->flags & UNFLUSHED))
      c->g.add(seen);
    else if (gpu)
      c->g = seen;
    out.push_back(seen);
  }
  // A GPU step that reads part of a picture may have it land whole first:
  // a write not flushed in the rest of it may be lost under it too.
  lost_under(met);
  return out;
}

void Judge::lost_under(const std::set<uint16_t>& pictures) {
  // A picture's cells lie in the range it was made over.
  for (uint16_t id : pictures) pictures_[id].may_have_landed = true;
  for (uint16_t id : pictures)
    for (uint32_t a = pictures_[id].start; a < pictures_[id].end; ++a)
      if (Cell* c = cell(a); c && c->pic == id && (c->flags & UNFLUSHED)) c->flags |= LOST | MET;
}

// The game flushed [start, end): judged, as the renderers do, by its own
// range over each picture when it comes.
void Judge::flushed(uint32_t start, uint32_t end) {
  struct Verdict {
    bool written = false, surely = false;
    // Bytes whose value when the picture was made a read of the hardware
    // found: unchanged only where it found what they hold now.
    Clause unchanged;
    uint32_t clause = 0;
  };
  std::map<uint16_t, Verdict> verdicts;
  for (uint32_t a = start; a < end; ++a) {
    const Cell* c = cell(a);
    if (!c || !(c->flags & WRITTEN)) continue;
    for (const uint16_t id : {c->pic, c->under}) {
      if (!id || pictures_[id].screen) continue;
      Verdict& v = verdicts[id];
      // The game rewrote the one value guest memory held when the picture
      // was made: the renderer finds that byte unchanged.
      if (id == c->pic && !(c->flags & HOSTED) && c->h.single() && c->o.single() &&
          c->h.v[0] == c->o.v[0])
        continue;
      v.written = true;
      // Surely changed where no value it may hold now is one it may have
      // held when the picture was made.
      if (!c->h.meets(c->o))
        v.surely = true;
      else if (id == c->pic && c->o_seen && c->h.single() && !c->o.any && c->o.n > 1)
        v.unchanged.push_back({c->o_seen - 1, c->o_offset, c->h});
    }
  }
  // The world where guest memory's bytes stand over the flush's range under
  // each picture it changed.
  std::map<uint16_t, WorldSeeds::Kept> kept;
  for (uint32_t a = start; a < end; ++a) {
    const Cell* c = cell(a);
    if (!c || !c->pic) continue;
    const auto it = verdicts.find(c->pic);
    if (it == verdicts.end() || !it->second.written) continue;
    WorldSeeds::Kept& k = kept[c->pic];
    k.step = step_;
    k.made = pictures_[c->pic].made;
    if (!k.bytes.empty() && k.bytes.back().end == a)
      ++k.bytes.back().end;
    else
      k.bytes.push_back({a, a + 1});
  }
  for (auto& [id, k] : kept) seeds_.kept.push_back(std::move(k));
  // A write the flush surely keeps, whose picture nothing could land since
  // the write, is lost in no world: those bytes leave its seed.
  std::map<uint32_t, std::vector<Span>> kept_writes;
  for (uint32_t a = start; a < end; ++a) {
    Cell* c = cell(a);
    if (!c || !c->lost) continue;
    const uint32_t seed = c->lost - 1;
    c->lost = 0;
    const auto it = c->pic ? verdicts.find(c->pic) : verdicts.end();
    if (it == verdicts.end() || !it->second.surely || c->under ||
        (c->flags & (MET | LOST | HOSTED)) || pictures_[c->pic].step > seeds_.lost[seed].step)
      continue;
    std::vector<Span>& cut = kept_writes[seed];
    if (!cut.empty() && cut.back().end == a)
      ++cut.back().end;
    else
      cut.push_back({a, a + 1});
  }
  for (const auto& [seed, cut] : kept_writes) subtract(&seeds_.lost[seed].bytes, cut);
  for (uint32_t a = start; a < end; ++a) {
    Cell* c = cell(a);
    if (!c) continue;
    const bool judged_before = c->flags & (KEPT | MAYBE_KEPT);
    for (const uint16_t id : {c->pic, c->under}) {
      auto it = id ? verdicts.find(id) : verdicts.end();
      if (it == verdicts.end() || !it->second.written) continue;
      Verdict& v = it->second;
      c->flags |= v.surely ? KEPT : MAYBE_KEPT;
      c->clause = 0;
      if (v.surely || v.unchanged.empty() || judged_before || c->under) continue;
      if (!v.clause) {
        clauses_.push_back(v.unchanged);
        v.clause = uint32_t(clauses_.size());
      }
      c->clause = v.clause;
    }
    c->flags &= uint8_t(~UNFLUSHED);
    c->g = ByteSet{};
  }
}

void Judge::replace(uint32_t a, const ByteSet& now, bool host) {
  Cell* c = cell(a);
  if (!c) return;
  if (host && c->pic) {
    // The host's bytes stand over the picture, which still lands around
    // them; guest memory under it changed.
    c->h = now;
    c->flags = uint8_t((c->flags | WRITTEN | HOSTED) & ~UNFLUSHED);
    c->g = ByteSet{};
    return;
  }
  *c = Cell{};
  c->h = now;
  c->g = now;
}

// Anything but a depth draw over a depth buffer may take it out of the
// renderers' tables, and the buffer they take again is not marked read.
void Judge::forget_depths(uint32_t start, uint32_t end) {
  depths_.erase(
      std::remove_if(depths_.begin(), depths_.end(),
                     [&](const DepthBuffer& d) { return d.start < end && start < d.end; }),
      depths_.end());
}

// A picture whose bytes under it may all be those it was made over may
// land now, over the game's writes of the values they held: guest memory
// may hold its bytes there from now on, flushed or not.
void Judge::landed_where_unchanged() {
  std::vector<bool> changed(pictures_.size());
  for (const std::vector<Cell>& range : cells_)
    for (const Cell& c : range)
      if (c.pic && (c.flags & WRITTEN) && !(c.flags & HOSTED) && !c.h.meets(c.o))
        changed[c.pic] = true;
  for (std::vector<Cell>& range : cells_)
    for (Cell& c : range)
      if (c.pic && !changed[c.pic] && !pictures_[c.pic].screen && (c.flags & WRITTEN) &&
          !(c.flags & HOSTED)) {
        pictures_[c.pic].may_have_landed = true;
        c.h.add(c.p);
        c.seen = 0;
        c.flags |= MET;
      }
}

bool Judge::pending_in(uint32_t start, uint32_t end) {
  for (uint32_t a = start; a < end; ++a) {
    const Cell* c = cell(a);
    if (c && c->pic) return true;
  }
  return false;
}

bool Judge::pending_anywhere() {
  for (const std::vector<Cell>& range : cells_)
    for (const Cell& c : range)
      if (c.pic) return true;
  return false;
}

std::vector<uint8_t> Judge::resolve(const Step& s) {
  std::vector<uint8_t> out(s.size);
  for (uint32_t i = 0; i < s.size; ++i) {
    const uint32_t a = s.to + i;
    const uint8_t now = mem(a);
    out[i] = now;
    const Cell* c = cell(a);
    if (!c || !c->pic) {
      if (s.fill == Fill::Mark) out[i] = now ^ 1;
      continue;
    }
    const bool screen = pictures_[c->pic].screen;
    const uint8_t first = c->o.n ? c->o.v[0] : now;
    if (s.fill == Fill::Under) out[i] = screen ? first ^ 1 : first;
    if (s.fill == Fill::Mark) out[i] = screen ? first : now ^ 1;
  }
  return out;
}

void Judge::step(const Step& s, uint32_t index, std::vector<Observation>* seen) {
  step_ = index;
  // A transfer or a copy the CPU makes sees the game's writes.
  by_gpu_ = (s.op != Op::Transfer && s.op != Op::Copy) || made_.reads(s);
  made_.step(s);
  // What may land a picture on its way, so that a draw into its target
  // after starts a new one: a VBlank's retire and work elsewhere, any; a
  // command, a read or the host's write, those under the bytes it reads or
  // writes. The game's writes and flushes and other targets' draws do not.
  auto may_land = [&](uint32_t start, uint32_t end) {
    for (Picture& p : pictures_)
      if (p.start < end && start < p.end) p.may_have_landed = true;
  };
  switch (s.op) {
    case Op::VBlank:
    case Op::Churn:
    case Op::Save:
    case Op::Load:
      may_land(0, 0xFFFFFFFFu);
      break;
    case Op::Transfer:
    case Op::Copy: {
      const Sides sides = gx_sides(s);
      may_land(sides.in.start, sides.in.end);
      may_land(sides.out.start, sides.out.end);
      break;
    }
    case Op::Dma:
    case Op::Send:
      may_land(s.from, s.from + s.size);
      may_land(s.to, s.to + s.size);
      break;
    case Op::Fill:
    case Op::Read:
    case Op::Host:
    case Op::Service:
    case Op::Free:
      may_land(s.to, s.to + s.size);
      break;
    default:
      break;
  }
  // Whether the step met a picture still on its way: what it reads or
  // writes lies under one, or it is one that lands pictures anywhere.
  const Sides io = s.op == Op::Transfer || s.op == Op::Copy ? gx_sides(s) : Sides{};
  bool met = false;
  switch (s.op) {
    case Op::VBlank:
    case Op::Churn:
    case Op::Save:
    case Op::Load:
    case Op::Large:
      met = pending_anywhere();
      break;
    case Op::Transfer:
    case Op::Copy:
      met = pending_in(io.in.start, io.in.end) || pending_in(io.out.start, io.out.end);
      break;
    case Op::Sample:
    case Op::Two:
    case Op::Depth:
      met = pending_in(s.from, s.from + s.tw * s.th * format_bytes(s.tfmt)) ||
            pending_in(s.to, s.to + s.w * s.h * format_bytes(s.fmt)) ||
            (s.op == Op::Depth && pending_in(s.from, s.from + s.w * s.h * 4));
      break;
    case Op::Draw:
      met = pending_in(s.to, s.to + s.w * s.h * format_bytes(s.fmt));
      break;
    case Op::Dma:
    case Op::Send:
      met = pending_in(s.from, s.from + s.size) || pending_in(s.to, s.to + s.size);
      break;
    default:
      met = pending_in(s.to, s.to + s.size);
      break;
  }
  if (met) ++met_[int(s.op)];

  switch (s.op) {
    case Op::Depth: {
      const uint32_t start = s.from, end = s.from + s.w * s.h * 4;
      forget_depths(s.to, s.to + s.w * s.h * format_bytes(s.fmt));
      const bool known = std::any_of(depths_.begin(), depths_.end(), [&](const DepthBuffer& d) {
        return d.start == start && d.end == end;
      });
      if (!known) {
        forget_depths(start, end);
        depths_.push_back({start, end, false});
        seeds_.depths.push_back({index, {start, end}});
      }
      break;
    }
    case Op::Transfer:
    case Op::Copy: {
      forget_depths(io.out.start, io.out.end);
      for (DepthBuffer& d : depths_)
        if (d.start < io.in.end && io.in.start < d.end) d.read = true;
      break;
    }
    case Op::Draw:
    case Op::Sample:
      forget_depths(s.to, s.to + s.w * s.h * format_bytes(s.fmt));
      break;
    case Op::Two:
      forget_depths(s.to, s.to + s.w * s.h * format_bytes(s.fmt));
      forget_depths(s.from, s.from + s.tw * s.th * format_bytes(s.tfmt));
      break;
    case Op::Churn:
    case Op::Save:
    case Op::Load:
      depths_.clear();
      break;
    case Op::Write:
    case Op::Read:
    case Op::VBlank:
    case Op::Large:
      break;
    default:
      forget_depths(s.to, s.to + s.size);
      break;
  }

  switch (s.op) {
    case Op::Draw:
      return gpu_step(s, 0, 0, {{s.to, s.to + s.w * s.h * format_bytes(s.fmt)}}, true, false);
    case Op::Depth:
      // The depth buffer is read too: the renderer's own copy of it, or
      // guest memory's bytes when it takes the buffer again from there.
      return gpu_step(
          s, s.from, s.from + s.w * s.h * 4,
          {{s.to, s.to + s.w * s.h * format_bytes(s.fmt)}, {s.from, s.from + s.w * s.h * 4}}, true,
          false);
    case Op::Two:
      if (s.to < s.from + s.tw * s.th * format_bytes(s.tfmt) &&
          s.from < s.to + s.w * s.h * format_bytes(s.fmt))
        seeds_.twos.push_back(index);
      return gpu_step(s, 0, 0,
                      {{s.to, s.to + s.w * s.h * format_bytes(s.fmt)},
                       {s.from, s.from + s.tw * s.th * format_bytes(s.tfmt)}},
                      true, false);
    case Op::Sample:
      return gpu_step(s, s.from, s.from + s.tw * s.th * format_bytes(s.tfmt),
                      {{s.to, s.to + s.w * s.h * format_bytes(s.fmt)}}, true, false);
    case Op::Large: {
      std::vector<std::pair<uint32_t, uint32_t>> outputs;
      for (const Judged& j : judged_ranges())
        if (j.start >= LARGE && j.end <= large_target(LARGE_COUNT - 1).end)
          outputs.push_back({j.start, j.end});
      return gpu_step(s, 0, 0, outputs, true, false);
    }
    case Op::Transfer:
    case Op::Copy:
      // A picture under the bytes a copy or a transfer writes lands before
      // it writes, and a renderer may land it whole: a write not flushed in
      // its part past them may be lost under it too.
      {
        // Under those bytes only: a picture in a copy's gaps stays on its way.
        std::set<uint16_t> under;
        std::map<uint16_t, uint32_t> written_under;
        GxCommand command{};
        if (gx_command_of(s, &command))
          for (const GxModelByte& b : gx_model_run(command, gx_model_guest_memory()).written)
            if (const Cell* c = cell(b.address); c && c->pic) {
              under.insert(c->pic);
              ++written_under[c->pic];
            }
        lost_under(under);
        // A screen picture the command writes over whole never lands: its
        // marks leave guest memory (a byte still holding one gets its old
        // value back).
        for (const auto& [id, n] : written_under) {
          const Picture& p = pictures_[id];
          uint32_t cells = 0;
          for (uint32_t a = p.start; a < p.end; ++a) cells += cell(a) && cell(a)->pic == id;
          if (!p.screen || n != cells) continue;
          for (uint32_t a = p.start; a < p.end; ++a) {
            Cell* c = cell(a);
            if (!c || c->pic != id || (c->flags & HOSTED)) continue;
            c->h = unmarked(*c, mark_bit(p.format, a - p.start));
          }
        }
      }
      return gpu_step(s, io.in.start, io.in.end, {{io.out.start, io.out.end}}, false,
                      s.op == Op::Transfer && screen_transfer(s));
    case Op::Write: {
      // Where a picture would land over the write, were it to come before
      // the write's flush: those bytes are lost in a world of their own. A
      // screen picture lands over a byte the game writes only where that
      // byte equals the picture's mark.
      WorldSeeds::Lost lost{index, {}};
      const std::vector<uint8_t> bytes = written_bytes(s);
      for (uint32_t a = s.to; a < s.to + s.size; ++a) {
        const Cell* c = cell(a);
        if (!c || !c->pic || (c->flags & HOSTED)) continue;
        if (pictures_[c->pic].screen ? !c->o.has(bytes[a - s.to]) : bool(c->flags & KEPT)) continue;
        if (!lost.bytes.empty() && lost.bytes.back().end == a)
          ++lost.bytes.back().end;
        else
          lost.bytes.push_back({a, a + 1});
      }
      for (uint32_t a = s.to; a < s.to + s.size; ++a)
        if (Cell* c = cell(a)) c->lost = 0;
      if (!lost.bytes.empty()) {
        for (const Span& b : lost.bytes)
          for (uint32_t a = b.start; a < b.end; ++a)
            cell(a)->lost = uint32_t(seeds_.lost.size() + 1);
        seeds_.lost.push_back(std::move(lost));
      }
      if (s.size) seeds_.writes.push_back({index, {s.to, s.to + s.size}});
      run_step(s);
      for (uint32_t a = s.to; a < s.to + s.size; ++a) {
        Cell* c = cell(a);
        if (!c) continue;
        // The GPU may still see what the byte held (its copies learn of the
        // write at its flush).
        c->g.add(c->h);
        c->h = ByteSet::of(mem(a));
        c->seen = 0;
        c->flags = uint8_t((c->flags | UNFLUSHED) & ~(LOST | MET));
        if (c->pic) c->flags |= WRITTEN;
      }
      return;
    }
    case Op::Flush:
    case Op::GxFlush:
      run_step(s);
      flushed(s.to, s.to + s.size);
      return;
    case Op::Host:
    case Op::Service:
      run_step(s);
      for (uint32_t a = s.to; a < s.to + s.size; ++a) replace(a, ByteSet::of(mem(a)), true);
      return;
    case Op::Free:
    case Op::Fill: {
      // Both land what is on its way there first, then write every byte: a
      // fill whole units of its width.
      const uint32_t unit = s.op == Op::Fill ? s.width / 8 : 1;
      const uint32_t end = s.to + s.size / unit * unit;
      read(s.to, end, false);
      run_step(s);
      for (uint32_t a = s.to; a < end; ++a) replace(a, ByteSet::of(mem(a)), false);
      return;
    }
    case Op::VBlank:
    case Op::Churn:
      // The renderer may land what is unchanged under its pictures; the
      // rest stays on its way. Either way a later read finds what the rules
      // give, but for two targets of one list that it holds: where they
      // overlap, a write not flushed yet gets the older one's picture.
      run_step(s);
      landed_where_unchanged();
      // Held work holds every picture the game wrote under, past the bound
      // of what is held: the oldest lands at once, over a write not flushed
      // yet. Which is oldest turns on when each was given up.
      if (s.op == Op::Churn) {
        const bool held = s.value == uint32_t(Churn::Held);
        for (std::vector<Cell>& range : cells_)
          for (Cell& c : range)
            if ((c.under || (held && c.pic)) && (c.flags & UNFLUSHED)) c.flags |= LOST | MET;
      }
      return;
    case Op::Dma: {
      // The bytes that fit in both sides' regions.
      const uint32_t n = uint32_t(guest_memory_fit(s.from, guest_memory_fit(s.to, s.size)));
      const std::vector<ByteSet> from = read(s.from, s.from + n, false);
      read(s.to, s.to + n, false);
      run_step(s);
      for (uint32_t i = 0; i < n; ++i) replace(s.to + i, ordered(mem(s.to + i), from[i]), false);
      seen->push_back(observe(index, s.to, s.size, [&](uint32_t a) { return cell(a)->h; }));
      return;
    }
    case Op::Read: {
      // Where the picture lands turns on what earlier reads found, its
      // bytes are allowed only as those findings say.
      std::vector<Cell> before(s.size);
      std::vector<const Cell*> guards(s.size);
      for (uint32_t i = 0; i < s.size; ++i) {
        const Cell* c = cell(s.to + i);
        if (c && guarded_landing(*c)) {
          before[i] = *c;
          guards[i] = &before[i];
        }
      }
      const std::vector<ByteSet> r = read(s.to, s.to + s.size, false);
      run_step(s);
      seen->push_back(observe(
          index, s.to, s.size,
          [&](uint32_t a) {
            const uint32_t i = a - s.to;
            return guards[i] ? ordered(mem(a), guards[i]->h) : r[i];
          },
          &guards));
      // What this read finds decides, for each byte of several values,
      // which one guest memory holds from now on.
      for (uint32_t i = 0; i < s.size; ++i) {
        Cell* c = cell(s.to + i);
        if (!c || c->h.any || c->h.n < 2) continue;
        c->seen = uint32_t(seen->size());
        c->offset = i;
      }
      return;
    }
    case Op::Send: {
      const std::vector<ByteSet> from = read(s.from, s.from + s.size, false);
      run_step(s);
      for (uint32_t i = 0; i < s.size; ++i)
        replace(s.to + i, ordered(mem(s.to + i), from[i]), true);
      seen->push_back(observe(index, s.to, s.size, [&](uint32_t a) { return cell(a)->h; }));
      return;
    }
    case Op::Save: {
      saved_.clear();
      for (const Judged& j : judged_ranges()) {
        const std::vector<ByteSet> r = read(j.start, j.end, false);
        saved_.push_back(r);
      }
      run_step(s);
      return;
    }
    case Op::Load: {
      run_step(s);
      if (saved_.empty()) return;
      const std::vector<Judged>& ranges = judged_ranges();
      for (size_t r = 0; r < ranges.size(); ++r)
        for (uint32_t i = 0; i < ranges[r].end - ranges[r].start; ++i) {
          cells_[r][i] = Cell{};
          cells_[r][i].h = ordered(mem(ranges[r].start + i), saved_[r][i]);
        }
      return;
    }
  }
}

void Judge::finish(uint32_t index, std::vector<Observation>* seen) {
  pica_vk_write_back_all();
  for (const Judged& j : judged_ranges()) {
    std::vector<const Cell*> guards(j.end - j.start);
    for (uint32_t a = j.start; a < j.end; ++a)
      if (guarded_landing(*cell(a))) guards[a - j.start] = cell(a);
    seen->push_back(observe(
        index, j.start, j.end - j.start,
        [&](uint32_t a) {
          const Cell& c = *cell(a);
          return guards[a - j.start] ? c.h : landing(c);
        },
        &guards));
  }
}

Observation Judge::shown(uint32_t index, uint32_t address, uint32_t size) const {
  Observation o{index, address, std::vector<uint8_t>(guest_ptr(address), guest_ptr(address) + size),
                {},    {},      {},
                {}};
  o.allowed.resize(size);
  for (uint32_t i = 0; i < size; ++i) {
    const Cell* c = cell_at(address + i);
    o.allowed[i] = c ? ordered(o.bytes[i], gpu_view(*c)) : ByteSet::of(o.bytes[i]);
  }
  return o;
}

void ScreenRecord::start(const Sequence& q) {
  buffers_ = screen_buffers(q);
  last_.clear();
  looks_.clear();
}

void ScreenRecord::after(const Judge& judge, uint32_t step) {
  auto same = [](const Observation& a, const Observation& b) {
    if (a.bytes != b.bytes) return false;
    for (size_t i = 0; i < a.allowed.size(); ++i) {
      const ByteSet &x = a.allowed[i], &y = b.allowed[i];
      if (x.any != y.any || x.n != y.n || memcmp(x.v, y.v, x.n) != 0) return false;
    }
    return true;
  };
  for (const auto& [address, bytes] : buffers_) {
    if (!bytes) continue;
    Observation o = judge.shown(step, address, bytes);
    const auto it = last_.find(address);
    if (it != last_.end() && same(it->second, o)) continue;
    last_[address] = o;
    looks_.push_back(std::move(o));
  }
}

template <typename Allowed>
Observation Judge::observe(uint32_t index, uint32_t address, uint32_t size, Allowed allowed,
                           const std::vector<const Cell*>* guards) {
  Observation o{index, address, std::vector<uint8_t>(guest_ptr(address), guest_ptr(address) + size),
                {},    {},      {},
                {}};
  o.allowed.resize(size);
  std::map<uint32_t, uint32_t> local;  // the judge's clause: 1 + the observation's
  for (uint32_t i = 0; i < size; ++i) {
    const uint32_t a = address + i;
    o.allowed[i] = cell(a) ? allowed(a) : ByteSet::of(mem(a));
    const Cell* g = guards ? (*guards)[i] : nullptr;
    if (g) {
      uint32_t& at = local[g->clause];
      if (!at) {
        o.clauses.push_back(clauses_[g->clause - 1]);
        at = uint32_t(o.clauses.size());
      }
      o.guard.resize(size);
      o.guarded.resize(size);
      o.guard[i] = at;
      o.guarded[i] = g->p;
      // The software renderer's byte stands whatever the clause says.
      if (o.guarded[i].has(o.bytes[i]) && !o.allowed[i].has(o.bytes[i]))
        o.allowed[i].add(o.bytes[i]);
    }
    if (o.allowed[i].any) ++loose_;
    if (!o.allowed[i].has(o.bytes[i])) {
      if (errors_ < 8)
        printf("judge: the software renderer's byte %02x at %08x is not among those allowed\n",
               o.bytes[i], a);
      o.allowed[i].add(o.bytes[i]);
      ++errors_;
    }
  }
  return o;
}

// A step of the GPU that reads [from, from_end) and writes its outputs. It
// runs once for each value a byte it reads may hold (the software renderer
// works in guest memory, so each run is the same step in another world),
// and the bytes it writes may hold what any of the runs wrote there. Two
// runs over outputs of all zeros and all ones tell the bytes it writes from
// those it leaves. `whole`: every byte of the outputs is the new picture (a
// target's image); else only the bytes the step writes.
void Judge::gpu_step(const Step& s, uint32_t from, uint32_t from_end,
                     const std::vector<std::pair<uint32_t, uint32_t>>& outputs, bool whole,
                     bool screen) {
  std::vector<ByteSet> sources = read(from, from_end, true, by_gpu_);
  // A depth buffer that never landed: the GPU may go on testing against its
  // own copy, over what the host wrote there since.
  if (s.op == Op::Depth)
    for (uint32_t i = 0; i < sources.size(); ++i) {
      const Cell* c = cell(from + i);
      if (c && c->pic && (c->flags & HOSTED)) sources[i].add(c->p);
    }
  // The bytes one output byte reads together: a texel, a pixel of a
  // transfer's input, the pixels a scaling transfer averages; a copy moves
  // bytes one by one. Within a group every combination of the values its
  // bytes may hold is run (a hardware renderer may land a picture over some
  // of them and not others); past kMostWorlds the group may give anything.
  // Groups are disjoint, so one run serves a combination of each.
  std::vector<uint32_t> group_of(sources.size());
  uint32_t group = 1;
  if (s.op == Op::Sample) group = format_bytes(s.tfmt);
  if (s.op == Op::Depth) group = 4;
  group = std::max(group, 1u);
  for (uint32_t i = 0; i < sources.size(); ++i) group_of[i] = i / group;
  // A raw copy moves bytes one by one, whatever scaling it names.
  if (s.op == Op::Transfer && !(s.flags & 8)) {
    // A transfer works channel by channel: an output byte reads only the
    // input bytes holding its channels, and only in the pixels it averages.
    const uint32_t in_format = (s.flags >> 8) & 7, out_format = (s.flags >> 12) & 7;
    const uint32_t bpp = std::max<uint32_t>(format_bytes(in_format), 1);
    const uint32_t scale = (s.flags >> 24) & 3;
    uint32_t pixels = s.flags & 2 ? 1 : scale == 2 ? 4 : scale == 1 ? 2 : 1;
    if ((s.flags & 2) && scale) pixels = s.tw * 2;  // rows of a linear input
    uint8_t in_class[4];
    const uint32_t classes = channel_classes(in_format, out_format, in_class);
    for (uint32_t i = 0; i < sources.size(); ++i) {
      const uint32_t at = from + i - std::min(from, s.from);
      group_of[i] = at / (bpp * std::max(pixels, 1u)) * classes + in_class[at % bpp];
    }
    // Over its own input a pixel may read one the transfer wrote before it,
    // made of other pixels' bytes: its bytes are one group.
    for (const auto& [start, end] : outputs)
      if (from < end && start < from_end) std::fill(group_of.begin(), group_of.end(), 0u);
  }
  constexpr uint32_t kMostWorlds = 256;
  std::vector<uint32_t> anything, radix(sources.size(), 1);
  uint32_t worlds = 1;
  // Each group's bytes, in order; ids grow with the byte, so they are
  // numbered from the first one's.
  std::vector<std::vector<uint32_t>> groups;
  if (!sources.empty()) {
    const uint32_t base = *std::min_element(group_of.begin(), group_of.end());
    for (uint32_t i = 0; i < sources.size(); ++i) {
      const uint32_t g = group_of[i] - base;
      if (g >= groups.size()) groups.resize(g + 1);
      groups[g].push_back(i);
    }
  }
  for (const std::vector<uint32_t>& members : groups) {
    uint64_t combinations = 1;
    bool any = false;
    for (uint32_t i : members) {
      any |= sources[i].any;
      radix[i] = uint32_t(std::min<uint64_t>(combinations, kMostWorlds));
      // Past the bound the count stops: a product of many would wrap.
      combinations = std::min<uint64_t>(
          combinations * (sources[i].any ? 1 : std::max<uint8_t>(sources[i].n, 1)),
          uint64_t(kMostWorlds) + 1);
    }
    if (any || combinations > kMostWorlds) {
      for (uint32_t i : members)
        if (sources[i].any || sources[i].n > 1) anything.push_back(from + i);
      continue;
    }
    worlds = std::max<uint32_t>(worlds, uint32_t(combinations));
  }
  // Guest memory before the step, judged ranges and sources.
  struct Saved {
    uint32_t start;
    std::vector<uint8_t> bytes;
  };
  std::vector<Saved> before;
  for (const Judged& j : judged_ranges())
    before.push_back({j.start, std::vector<uint8_t>(guest_ptr(j.start), guest_ptr(j.end))});
  if (from_end > from && !cell(from))
    before.push_back({from, std::vector<uint8_t>(guest_ptr(from), guest_ptr(from_end))});
  auto restore = [&] {
    for (const Saved& b : before) {
      memcpy(guest_ptr(b.start), b.bytes.data(), b.bytes.size());
      native_mark_pages_written(b.start, b.start + uint32_t(b.bytes.size()));
    }
  };
  auto output = [&] {
    std::vector<uint8_t> out;
    for (const auto& [a, b] : outputs) out.insert(out.end(), guest_ptr(a), guest_ptr(b));
    return out;
  };
  auto run_with = [&](const std::function<void()>& set, const Step& step) {
    set();
    for (const auto& [a, b] : outputs) native_mark_pages_written(a, b);
    if (from_end > from) native_mark_pages_written(from, from_end);
    run_step(step);
    std::vector<uint8_t> out = output();
    restore();
    return out;
  };
  // A depth buffer is read by the draw as much as written: it keeps its
  // bytes in the runs that tell written bytes apart, and every byte of it
  // counts as one the draw may leave.
  const size_t filled = s.op == Op::Depth ? 1 : outputs.size();
  auto fill_outputs = [&](uint8_t v) {
    return [&outputs, filled, v] {
      for (size_t o = 0; o < filled; ++o)
        memset(guest_ptr(outputs[o].first), v, outputs[o].second - outputs[o].first);
    };
  };
  // A target's draw writes its bytes whatever they held: the bytes it
  // changes are those it writes (one it wrote with the value it had counts
  // as left, which allows more, never less). A transfer or copy becomes a
  // picture only where it writes: two runs over outputs of all zeros and
  // all ones tell those bytes apart.
  std::vector<uint8_t> zeros, ones;
  // A transfer or copy over its own input would read the runs' fills: the
  // plain model of the command tells the bytes it writes instead.
  std::vector<bool> model_writes;
  if (!whole && outputs.size() == 1 && from < outputs[0].second && outputs[0].first < from_end) {
    GxCommand c{};
    if (gx_command_of(s, &c)) {
      model_writes.assign(outputs[0].second - outputs[0].first, false);
      for (const GxModelByte& b : gx_model_run(c, gx_model_guest_memory()).written)
        if (b.address >= outputs[0].first && b.address < outputs[0].second)
          model_writes[b.address - outputs[0].first] = true;
    }
  }
  if (!whole && model_writes.empty()) {
    zeros = run_with(fill_outputs(0), s);
    ones = run_with(fill_outputs(0xFF), s);
  }
  std::vector<std::vector<uint8_t>> others;
  for (uint32_t k = 1; k < worlds; ++k)
    others.push_back(run_with(
        [&] {
          for (uint32_t i = 0; i < sources.size(); ++i) {
            const ByteSet& v = sources[i];
            if (v.n > 1 && !v.any) *guest_ptr(from + i) = v.v[k / radix[i] % v.n];
          }
        },
        s));
  // Two targets of one list: where they overlap, each may start from guest
  // memory without the other's pixels, and either may land last.
  std::vector<std::vector<uint8_t>> alone;
  if (s.op == Op::Two) {
    Step a = s, b = s;
    a.op = b.op = Op::Draw;
    b.to = s.from, b.w = s.tw, b.h = s.th, b.fmt = s.tfmt;
    alone.push_back(run_with([] {}, a));
    alone.push_back(run_with([] {}, b));
  }
  auto in_both = [&](uint32_t a) {
    return outputs.size() == 2 && a >= std::max(outputs[0].first, outputs[1].first) &&
           a < std::min(outputs[0].second, outputs[1].second);
  };
  // Bytes that may hold anything: the outputs that move between runs with
  // them at every value may hold anything too (a run over all zeros and one
  // over all ones miss a byte that a middle value moves, as a blend or a
  // test may).
  std::vector<bool> moved;
  if (!anything.empty()) {
    std::vector<uint8_t> first;
    for (uint32_t v = 0; v < 256; ++v) {
      const std::vector<uint8_t> out = run_with(
          [&] {
            for (uint32_t a : anything) *guest_ptr(a) = uint8_t(v);
          },
          s);
      if (v == 0) {
        first = out;
        moved.assign(out.size(), false);
      }
      for (size_t i = 0; i < out.size(); ++i) moved[i] = moved[i] || out[i] != first[i];
    }
  }
  bool depth_lands = false;
  for (const DepthBuffer& d : depths_)
    depth_lands |= s.op == Op::Depth && d.start == from && d.end == from_end && d.read;
  const std::vector<uint8_t> before_step = output();
  run_step(s);
  const std::vector<uint8_t> main = output();

  // The target each output is a draw into: its size and format (a depth
  // buffer's its own); a transfer's or a copy's output is none.
  auto target = [&](size_t o) -> uint64_t {
    auto key = [](uint32_t w, uint32_t h, uint32_t format) {
      return uint64_t(w) << 32 | uint64_t(h) << 8 | (format + 1);
    };
    switch (s.op) {
      case Op::Draw:
      case Op::Sample:
      case Op::Large:
        return key(s.w, s.h, s.fmt);
      case Op::Depth:
        return o == 0 ? key(s.w, s.h, s.fmt) : key(s.w, s.h, 0x80);
      case Op::Two:
        return o == 0 ? key(s.w, s.h, s.fmt) : key(s.tw, s.th, s.tfmt);
      default:
        return 0;
    }
  };
  std::vector<uint16_t> ids;
  for (size_t o = 0; o < outputs.size(); ++o) {
    ids.push_back(new_picture(outputs[o].first, outputs[o].second, screen, target(o)));
    if (screen) pictures_[ids.back()].format = (s.flags >> 12) & 7;
  }
  size_t at = 0;
  for (size_t o = 0; o < outputs.size(); ++o) {
    const auto [start, end] = outputs[o];
    for (uint32_t a = start; a < end; ++a, ++at) {
      Cell* c = cell(a);
      if (!c) continue;
      // A depth buffer that lands is told as a target's bytes are; another
      // world's run gives what a failed test leaves.
      const bool written =
          (o < filled || depth_lands) && (whole                   ? main[at] != before_step[at]
                                          : !model_writes.empty() ? bool(model_writes[at])
                                                                  : zeros[at] == ones[at]);
      if (!whole && !written) continue;
      const ByteSet old = joined(c->h, landing(*c));
      ByteSet picture = ByteSet::of(main[at]);
      for (const std::vector<uint8_t>& other : others) picture.add(other[at]);
      // A byte the step may leave (in this run, in another world's where a
      // depth test fails there, or in the run of one target of a list of two
      // that overlap, which may start from guest memory without the other's
      // pixels and land last): the picture holds what the GPU had of it, its
      // last view too where the game wrote it without a flush.
      bool left = !written;
      if (s.op == Op::Depth && o == 0)
        for (const std::vector<uint8_t>& other : others) left |= other[at] == before_step[at];
      if (in_both(a))
        for (const std::vector<uint8_t>& other : alone) {
          picture.add(other[at]);
          left |= other[at] == before_step[at];
        }
      if (left) {
        picture.add(old);
        if (c->flags & UNFLUSHED) picture.add(c->g);
      }
      // Sources that may hold anything: the bytes they move may too, those
      // equal to what they replace in this run included.
      if (!moved.empty() && moved[at]) picture.any = true;
      // A depth buffer reaches guest memory only once a transfer or copy
      // has read it, from the next list on: until then it may hold what it
      // held.
      if (s.op == Op::Depth && o == 1 && !depth_lands) picture.add(old);
      if (screen) {
        // The transfer on the GPU marks guest memory's bytes; those of the
        // buffer's last screen picture, still there, keep their mark, but
        // for the host's, which the renderers mark again whatever they hold,
        // and all of them where that picture had another format or size.
        const uint32_t format = (s.flags >> 12) & 7;
        const uint8_t bit = mark_bit(format, a - start);
        const Picture* last = c->pic ? &pictures_[c->pic] : nullptr;
        const bool last_screen = last && last->screen && !(c->flags & HOSTED);
        const bool marked = last_screen && last->start == start && last->end == end &&
                            last->format == format;
        ByteSet under = c->h;
        if (last_screen && !marked && last->start >= start && last->end <= end) {
          // An older screen picture within this one's bytes gives way
          // first: a byte still holding its mark loses it.
          under = unmarked(*c, mark_bit(last->format, a - last->start));
        }
        if (!marked) under.add(landing(*c));
        ByteSet marks;
        for (uint8_t j = 0; j < under.n; ++j) {
          const uint8_t x = under.v[j];
          const bool mark = marked && c->o.has(x), plain = !mark || c->p.has(x);
          if (mark) marks.add(x);
          if (plain) marks.add(uint8_t(x ^ bit));
        }
        if (under.any) marks.any = true;
        *c = Cell{};
        c->h = joined(marks, picture);
        c->o = marks;
      } else {
        const uint16_t older = c->pic;
        // Made over bytes a read of the hardware found: what it found is
        // what the picture was made over.
        const uint32_t seen = c->pic ? 0 : c->seen, offset = c->offset;
        *c = Cell{};
        c->h = joined(old, picture);
        c->o = old;
        c->o_seen = seen;
        c->o_offset = offset;
        // Two targets of one list over the same bytes: both are on their
        // way there.
        if (s.op == Op::Two && o == 1 && older == ids[0]) c->under = ids[0];
      }
      c->p = picture;
      c->g = picture;
      c->pic = ids[o];
    }
  }
}

// ---------------------------------------------------------------------------
// Verdicts and the reads' file
// ---------------------------------------------------------------------------
std::string judge_sequence(const Sequence& q, const std::vector<Observation>& want,
                           const std::vector<Observation>& got) {
  if (want.size() != got.size()) return "the children made different reads";
  for (size_t r = 0; r < want.size(); ++r) {
    const Observation &w = want[r], &g = got[r];
    if (w.step != g.step || w.address != g.address || w.bytes.size() != g.bytes.size())
      return "the children made different reads";
    uint32_t apart = 0, first = 0;
    for (uint32_t i = 0; i < w.bytes.size(); ++i) {
      bool allowed =
          g.bytes[i] == w.bytes[i] || (i < w.allowed.size() && w.allowed[i].has(g.bytes[i]));
      if (!allowed && i < w.guard.size() && w.guard[i] && w.guarded[i].has(g.bytes[i])) {
        allowed = true;
        for (const Term& t : w.clauses[w.guard[i] - 1])
          allowed = allowed && t.read < got.size() && t.offset < got[t.read].bytes.size() &&
                    t.values.has(got[t.read].bytes[t.offset]);
      }
      if (allowed) continue;
      if (apart++ == 0) first = i;
    }
    if (!apart) continue;
    std::string others;
    if (first < w.allowed.size()) {
      const ByteSet& a = w.allowed[first];
      for (uint8_t j = 0; j < a.n; ++j) {
        if (a.v[j] == w.bytes[first]) continue;
        char x[8];
        snprintf(x, sizeof x, " or %02x", a.v[j]);
        others += x;
      }
    }
    char line[256];
    snprintf(line, sizeof line,
             "%u of %zu bytes apart, the first at %08x: %02x where %02x%s is allowed", apart,
             w.bytes.size(), w.address + first, g.bytes[first], w.bytes[first], others.c_str());
    return (w.step < q.steps.size()
                ? "step " + std::to_string(w.step + 1) + " (" + step_line(q.steps[w.step]) + ")"
                : std::string("the end (every picture landed)")) +
           ": " + line;
  }
  return "";
}

std::string judge_screens(const Sequence& q, const std::vector<Observation>& want,
                          const std::vector<Observation>& got) {
  for (const Observation& g : got) {
    if (g.step >= q.steps.size()) return "a child looked at the screen past the last step";
    char at[96];
    snprintf(at, sizeof at, ": the screen's picture of the buffer at %08x (%zu bytes)", g.address,
             g.bytes.size());
    const std::string where =
        "step " + std::to_string(g.step + 1) + " (" + step_line(q.steps[g.step]) + ")" + at;
    const Observation* w = nullptr;
    for (const Observation& o : want)
      if (o.address == g.address && o.step <= g.step && (!w || o.step >= w->step)) w = &o;
    if (!w) return where + " is one no screen transfer there made";
    if (g.bytes.size() > w->bytes.size())
      return where + " is larger than every screen transfer there made";
    uint32_t apart = 0, first = 0;
    for (uint32_t i = 0; i < g.bytes.size(); ++i)
      if (g.bytes[i] != w->bytes[i] && !(i < w->allowed.size() && w->allowed[i].has(g.bytes[i])) &&
          apart++ == 0)
        first = i;
    if (!apart) continue;
    std::string others;
    if (first < w->allowed.size())
      for (uint8_t j = 0; j < w->allowed[first].n; ++j) {
        if (w->allowed[first].v[j] == w->bytes[first]) continue;
        char x[8];
        snprintf(x, sizeof x, " or %02x", w->allowed[first].v[j]);
        others += x;
      }
    char line[192];
    snprintf(
        line, sizeof line,
        ": %u bytes apart from guest memory's, the first at %08x: %02x where %02x%s is allowed",
        apart, g.address + first, g.bytes[first], w->bytes[first], others.c_str());
    return where + line;
  }
  return "";
}

namespace {

void put32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }

void put_set(std::string* out, const ByteSet& a) {
  out->push_back(char(a.any ? 0xFF : a.n));
  if (!a.any) out->append(reinterpret_cast<const char*>(a.v), a.n);
}

bool get_set(const std::string& data, size_t* at, ByteSet* s) {
  if (*at + 1 > data.size()) return false;
  const uint8_t n = uint8_t(data[*at]);
  *at += 1;
  *s = ByteSet{};
  if (n == 0xFF) {
    s->any = true;
    return true;
  }
  if (*at + n > data.size()) return false;
  for (uint8_t j = 0; j < n; ++j) s->add(uint8_t(data[*at + j]));
  *at += n;
  return true;
}

}  // namespace

void write_observations(std::string* out, const std::vector<Observation>& seen, bool software) {
  put32(out, uint32_t(seen.size()));
  for (const Observation& o : seen) {
    put32(out, o.step);
    put32(out, o.address);
    put32(out, uint32_t(o.bytes.size()));
    out->append(reinterpret_cast<const char*>(o.bytes.data()), o.bytes.size());
    if (!software) continue;
    std::string extras;
    uint32_t count = 0;
    for (uint32_t i = 0; i < o.allowed.size(); ++i) {
      const ByteSet& a = o.allowed[i];
      if (a.single()) continue;
      ++count;
      put32(&extras, i);
      extras.push_back(char(a.any ? 0xFF : a.n));
      if (!a.any) extras.append(reinterpret_cast<const char*>(a.v), a.n);
    }
    put32(out, count);
    *out += extras;
    put32(out, uint32_t(o.clauses.size()));
    for (const Clause& c : o.clauses) {
      put32(out, uint32_t(c.size()));
      for (const Term& t : c) {
        put32(out, t.read);
        put32(out, t.offset);
        put_set(out, t.values);
      }
    }
    uint32_t guarded = 0;
    for (uint32_t g : o.guard) guarded += g != 0;
    put32(out, guarded);
    for (uint32_t i = 0; i < o.guard.size(); ++i) {
      if (!o.guard[i]) continue;
      put32(out, i);
      put32(out, o.guard[i]);
      put_set(out, o.guarded[i]);
    }
  }
}

bool read_observations(const std::string& data, size_t* at, bool software,
                       std::vector<Observation>* out) {
  auto u32 = [&](uint32_t* v) {
    if (*at + 4 > data.size()) return false;
    memcpy(v, data.data() + *at, 4);
    *at += 4;
    return true;
  };
  out->clear();
  uint32_t reads = 0;
  if (!u32(&reads)) return false;
  for (uint32_t r = 0; r < reads; ++r) {
    Observation o{};
    uint32_t size = 0;
    if (!u32(&o.step) || !u32(&o.address) || !u32(&size) || *at + size > data.size()) return false;
    o.bytes.assign(data.begin() + long(*at), data.begin() + long(*at + size));
    *at += size;
    if (software) {
      o.allowed.resize(size);
      for (uint32_t i = 0; i < size; ++i) o.allowed[i] = ByteSet::of(o.bytes[i]);
      uint32_t extras = 0;
      if (!u32(&extras)) return false;
      for (uint32_t e = 0; e < extras; ++e) {
        uint32_t i = 0;
        if (!u32(&i) || *at + 1 > data.size() || i >= size) return false;
        const uint8_t n = uint8_t(data[*at]);
        *at += 1;
        ByteSet s;
        if (n == 0xFF) {
          s.any = true;
        } else {
          if (*at + n > data.size()) return false;
          for (uint8_t j = 0; j < n; ++j) s.add(uint8_t(data[*at + j]));
          *at += n;
        }
        o.allowed[i] = s;
      }
      uint32_t clauses = 0;
      if (!u32(&clauses)) return false;
      for (uint32_t c = 0; c < clauses; ++c) {
        uint32_t terms = 0;
        if (!u32(&terms) || terms > data.size()) return false;
        Clause clause(terms);
        for (Term& t : clause)
          if (!u32(&t.read) || !u32(&t.offset) || !get_set(data, at, &t.values)) return false;
        o.clauses.push_back(std::move(clause));
      }
      uint32_t guarded = 0;
      if (!u32(&guarded)) return false;
      if (guarded) {
        o.guard.resize(size);
        o.guarded.resize(size);
      }
      for (uint32_t g = 0; g < guarded; ++g) {
        uint32_t i = 0, clause = 0;
        if (!u32(&i) || !u32(&clause) || i >= size || !clause || clause > o.clauses.size() ||
            !get_set(data, at, &o.guarded[i]))
          return false;
        o.guard[i] = clause;
      }
    }
    out->push_back(std::move(o));
  }
  return true;
}

}  // namespace qmtest::sequences
