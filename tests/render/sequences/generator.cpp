#include "tests/render/sequences/generator.h"

#include <algorithm>

namespace qmtest::sequences::gen {

const std::vector<Generator::Road>& Generator::roads() {
  static const std::vector<Road> kRoads = {
      {100, &Generator::run_of_four},
      {80, &Generator::copy_run},
      {40, &Generator::depth_run},
      {20, &Generator::mark_run},
      {50, &Generator::odd_transfer},
      {20, &Generator::fast_edge},
      {20, &Generator::halving_edge},
      {25, &Generator::downscale_run},
      {25, &Generator::region_run},
      {15, &Generator::dma_overlap_run},
      {15, &Generator::host_under_run},
      {15, &Generator::same_size_run},
      {8, &Generator::held_run},
      {30, &Generator::gapped_over_older_run},
      {15, &Generator::last_line_run},
      {15, &Generator::narrow_holes_run},
      {15, &Generator::downscale_over_itself_run},
      {15, &Generator::fast_over_itself_run},
      {15, &Generator::copy_again_run},
      {15, &Generator::cpu_copy_into_target_run},
      {15, &Generator::held_again_run},
      {30, &Generator::copy_over_input_run},
      {20, &Generator::copy_cut_run},
      {15, &Generator::line_end_flush_run},
      {15, &Generator::later_page_run},
      {15, &Generator::screen_old_value_run},
      {15, &Generator::bases_apart_run},
  };
  return kRoads;
}

Sequence Generator::make(uint64_t seed) {
  Sequence q;
  q.seed = seed;
  q.queued = chance(25);
  const uint32_t n = 4 + pick(27);
  if (large_ && chance(12)) {
    // First, so that what lands past the bound is none of the judged
    // pictures: the oldest held lands first.
    Step c;
    c.op = Op::Churn;
    c.value = uint32_t(Churn::Held);
    q.steps.push_back(c);
  }
  if (large_) {
    // Large targets in one list, then work that makes the renderer give up
    // what it holds of them while their pictures are pending: the game
    // wrote under them, or under a target of the arena.
    q.steps.push_back(large());
    if (chance(50)) q.steps.push_back(chance(60) ? write_into_large() : write_into(any_target()));
    Step c;
    c.op = Op::Churn;
    c.value = chance(70) ? uint32_t(Churn::Resolution) : pick(4);
    q.steps.push_back(c);
  }
  // Before anything else draws: the depth buffer's record after those
  // of the held targets.
  if (chance(3))
    for (const Step& s : downloads_run()) q.steps.push_back(s);
  // Now and then, before anything else draws: depth buffers each past
  // the download ring, more than a batch set has buffers of its own, read
  // and drawn again in one list; then bytes of the last moved into the
  // arena.
  if (!large_ && pick(1000) < 5) {
    q.steps.push_back(churn_step(Churn::Depths));
    Step d;
    d.op = Op::Dma;
    // From the first or the last row of tiles: under a band the lists drew.
    d.size = scratch_.size();
    d.from = depths_buffer(DEPTHS_COUNT - 1) + (chance(50) ? 0 : DEPTHS_W * DEPTHS_H * 4 - d.size);
    d.to = scratch_.start;
    q.steps.push_back(d);
  }
  while (q.steps.size() < n) {
    uint32_t kind = pick(1000);
    std::vector<Step> run;
    for (const Road& r : roads()) {
      if (kind < r.weight) {
        run = (this->*r.make)();
        break;
      }
      kind -= r.weight;
    }
    if (run.empty()) run.push_back(step());
    for (const Step& s : run) q.steps.push_back(s);
  }
  // A load needs a save before it. Through the GX thread, the reads, the
  // frees and the saves meet it at work elsewhere half the time.
  bool saved = false;
  for (Step& s : q.steps) {
    if (s.op == Op::Save) saved = true;
    if (s.op == Op::Load && !saved) s.op = Op::Save, saved = true;
    const bool waits = s.op == Op::Read || s.op == Op::Free || s.op == Op::Send ||
                       s.op == Op::Save || s.op == Op::Flush;
    if (q.queued && waits) s.busy = pick(2);
  }
  return q;
}

// A target's colour format: RGBA8 most, as games draw; RGB5A1, RGB565
// and RGBA4 too. (RGB8 colour buffers are not drawn by the software
// renderer: it has no picture of theirs to judge by. RGB8 comes as a
// transfer's output.)
uint32_t Generator::format() {
  static constexpr uint32_t kOthers[3] = {2, 3, 4};
  return chance(55) ? 0 : kOthers[pick(3)];
}

// The transfer engine's number of a colour buffer's format: RGB565 and
// RGB5A1 trade places.
uint32_t Generator::gx_format(uint32_t colour) {
  static constexpr uint32_t kGx[5] = {0, 1, 3, 2, 4};
  return kGx[colour % 5];
}

// The objects, in a random order with random gaps between them: some
// share pages with their neighbours. Some sequences have a second target
// at the first's address (another size or format, or another shape of the
// same bytes), one inside it, a depth buffer, an RGBA8 target 48 rows
// high (whose GPU copy is laid into 64), large targets outside the arena.
// A target lies at the start of the judged window at VRAM's end.
void Generator::place() {
  struct Item {
    int kind;  // 0-2 targets, 3 copy output, 4 screen buffer, 5 game buffer, 6 scratch,
               // 7 second copy output, 8 depth buffer, 9 the 64 x 48 target
    uint32_t size;
  };
  const uint32_t first_format = format();
  const bool big = chance(60);
  // Copy outputs hold a whole 64 x 64 target with gaps between its lines.
  std::vector<Item> items = {{0, 64 * 64 * format_bytes(first_format)},
                             {3, 0x6000},
                             {4, 0x3000},
                             {5, 0x1000},
                             {6, 0x4000},
                             {7, 0x6000}};
  const uint32_t second_format = format();
  items.push_back({1, (big ? 64 * 64 : 32 * 32) * format_bytes(second_format)});
  const uint32_t third_format = format();
  if (chance(60)) items.push_back({2, 32 * 32 * format_bytes(third_format)});
  if (chance(40)) items.push_back({8, 64 * 64 * 4});
  if (chance(40)) items.push_back({9, 64 * 48 * 4});
  for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[pick(uint32_t(i))]);
  uint32_t at = ARENA;
  for (const Item& it : items) {
    const uint32_t gaps[] = {0, 0x100 * (1 + pick(15)), 0x100 * (1 + pick(15)), PAGE};
    at += gaps[pick(4)];
    const Range r{at, at + it.size};
    at = r.end;
    if (it.kind == 0) targets_.push_back({r.start, 64, 64, first_format});
    if (it.kind == 1)
      targets_.push_back({r.start, big ? 64u : 32u, big ? 64u : 32u, second_format});
    if (it.kind == 2) targets_.push_back({r.start, 32, 32, third_format});
    if (it.kind == 3) copy_out_ = r;
    if (it.kind == 4) screen_ = r;
    if (it.kind == 5) buffer_ = r;
    if (it.kind == 6) scratch_ = r;
    if (it.kind == 7) copy_out2_ = r;
    if (it.kind == 8) depth_ = r;
    if (it.kind == 9) targets_.push_back({r.start, 64, 48, 0});
    objects_.push_back(r);
  }
  // Objects over the first target: at its address in another size or
  // format, or a small one inside it.
  const Target first = targets_[0];
  if (chance(35)) {
    const uint32_t f = format();
    const uint32_t side = chance(50) ? 32 : 64;
    const Target t{first.address, side, side, f};
    if (t.range().end <= first.range().end && (side != 64 || f != first.format))
      targets_.push_back(t), overlapped_ = true;
  }
  if (chance(30)) {
    const uint32_t f = format();
    Target t{first.address + PAGE * (1 + pick(2)), 32, 32, f};
    if (t.range().end <= first.range().end) targets_.push_back(t), overlapped_ = true;
  }
  // A 64 x 64 target of two bytes a pixel and a 64 x 32 RGBA8 one over the
  // same bytes: both are the same size at the same address.
  for (size_t i = 0; i < 2 && i < targets_.size() && !same_size_; ++i) {
    const Target u = targets_[i];
    if (u.w == 64 && u.h == 64 && format_bytes(u.format) == 2 && chance(50)) {
      targets_.push_back({u.address, 64, 32, 0});
      same_size_ = true;
    }
  }
  large_ = chance(8);
  // VRAM's last bytes: a target at the window's start, the rest its tail.
  const uint32_t vram_format = chance(60) ? 0 : format();
  const uint32_t vram_side = vram_format == 0 && chance(60) ? 64 : 32;
  vtarget_ = {VRAM_WINDOW + 0x100 * pick(16), vram_side, vram_side, vram_format};
  vtail_ = {vtarget_.range().end, VRAM_END};
}

const Target* Generator::rgba8_target(uint32_t w) {
  std::vector<const Target*> out;
  for (const Target& t : targets_)
    if (t.format == 0 && (!w || t.w == w)) out.push_back(&t);
  return out.empty() ? nullptr : out[pick(uint32_t(out.size()))];
}

// A target the 64 x 64 depth buffer serves.
const Target* Generator::side_64() {
  std::vector<const Target*> out;
  for (const Target& t : targets_)
    if (t.w == 64 && t.h <= 64) out.push_back(&t);
  return out.empty() ? nullptr : out[pick(uint32_t(out.size()))];
}

// The judged range an object lies in: the arena or VRAM's last bytes.
Range Generator::judged_around(uint32_t a) {
  return a >= VRAM_WINDOW ? Range{VRAM_WINDOW, VRAM_END} : Range{ARENA, ARENA_END};
}

// A piece of r: all of it, a page of it, a few bytes, a run, or reaching
// past one of its edges; always inside the judged range it lies in.
Range Generator::piece(Range r) {
  const Range j = judged_around(r.start);
  Range p = r;
  switch (pick(6)) {
    case 0:
      break;
    case 1: {
      const uint32_t page = (r.start & ~(PAGE - 1)) + PAGE * pick((r.size() + PAGE - 1) / PAGE);
      p = {std::max(page, r.start), std::min(page + PAGE, r.end)};
      break;
    }
    case 2: {
      const uint32_t n = 1 + pick(32);
      const uint32_t at = r.start + pick(r.size() - std::min(n, r.size()) + 1);
      p = {at, std::min(at + n, r.end)};
      break;
    }
    case 3: {
      const uint32_t n = 0x100 * (1 + pick(8));
      const uint32_t at = r.start + (pick(r.size()) & ~0xFu);
      p = {at, std::min(at + n, r.end)};
      break;
    }
    case 4:  // across the start
      p = {r.start - std::min(r.start - j.start, 0x10 * (1 + pick(64))),
           r.start + 0x10 * (1 + pick(64))};
      break;
    default:  // across the end
      p = {r.end - 0x10 * (1 + pick(64)), r.end + 0x10 * (1 + pick(64))};
      break;
  }
  p.start = std::max(p.start, j.start);
  p.end = std::min(std::max(p.end, p.start + 1), j.end);
  return p;
}

// What a flush covers: the last write, a wider or narrower range around
// it, the bytes beside an object on its first or last page, or any piece.
Range Generator::flushed() {
  if (last_write_.end && chance(65)) {
    const Range w = last_write_;
    switch (pick(4)) {
      case 0:
        return w;
      case 1:
        return {w.start & ~(PAGE - 1), std::min((w.end + PAGE - 1) & ~(PAGE - 1), ARENA_END)};
      case 2:
        return {std::max(ARENA, w.start - pick(0x400)), std::min(ARENA_END, w.end + pick(0x400))};
      default: {
        if (w.size() < 4) return w;
        const uint32_t a = w.start + pick(w.size() / 2), b = w.end - pick(w.size() / 2);
        return {a, std::max(b, a + 1)};
      }
    }
  }
  const Range o = any_object();
  if (chance(15)) {
    // From the object's first byte: over a part of it or all of it.
    return {o.start, chance(50) ? o.end : o.start + 0x10 * (1 + pick(o.size() / 0x10))};
  }
  if (chance(25)) {
    // Beside the object, on the page it shares with its neighbour.
    if (chance(50) && (o.start & (PAGE - 1)))
      return {std::max(ARENA, o.start & ~(PAGE - 1)), o.start};
    if (o.end & (PAGE - 1)) return {o.end, std::min(ARENA_END, (o.end + PAGE) & ~(PAGE - 1))};
  }
  return piece(o);
}

std::vector<PicaSceneBox> Generator::boxes(uint32_t most) {
  std::vector<PicaSceneBox> out;
  for (uint32_t i = 0, n = 1 + pick(most); i < n; ++i) {
    PicaSceneBox b{};
    b.x0 = pick(16);
    b.x1 = b.x0 + 1 + pick(16 - b.x0);
    b.y0 = pick(16);
    b.y1 = b.y0 + 1 + pick(16 - b.y0);
    b.rgb = pick(8);
    out.push_back(b);
  }
  return out;
}

Step Generator::draw(const Target& t) {
  Step s;
  s.op = Op::Draw;
  s.to = t.address, s.w = t.w, s.h = t.h, s.fmt = t.format;
  s.boxes = boxes(3);
  return s;
}

Step Generator::large() {
  Step s;
  s.op = Op::Large;
  // Only the bands of rows at both ends hold judged bytes: the boxes keep
  // to them (the pixels between cost the software run and judge nothing),
  // and one colour covers both windows.
  s.boxes = boxes(3);
  for (PicaSceneBox& b : s.boxes) {
    b.y0 = pick(2) ? 15 : 0;
    b.y1 = b.y0 + 1;
  }
  const uint32_t x0 = pick(8), x1 = 8 + pick(8), rgb = 1 + pick(7);
  s.boxes.push_back({x0, 0, x1, 1, rgb});
  s.boxes.push_back({x0, 15, x1, 16, rgb});
  return s;
}

Step Generator::write_into(const Target& t) {
  Step s;
  s.op = Op::Write;
  const Range written = piece(t.range());
  s.to = written.start, s.size = std::min(written.size(), 0x4000u);
  s.fill = chance(70) ? Fill::Random : Fill::Under;
  s.value = uint32_t(rng_());
  last_write_ = {s.to, s.to + s.size};
  return s;
}

// The game's CPU writes a few bytes into a judged window of a large
// target, without a flush.
Step Generator::write_into_large() {
  Step s;
  s.op = Op::Write;
  const uint32_t start = LARGE + pick(LARGE_COUNT) * LARGE_BYTES, end = start + LARGE_BYTES;
  const uint32_t size = 1 + pick(0x100);
  const uint32_t at =
      pick(2) ? start + pick(LARGE_WINDOW - size) : end - size - pick(LARGE_WINDOW - size);
  s.to = at, s.size = size;
  s.fill = Fill::Random;
  s.value = uint32_t(rng_());
  return s;
}

Step Generator::churn_step(Churn kind) {
  Step s;
  s.op = Op::Churn;
  s.value = uint32_t(kind);
  return s;
}

// A flush of r, through the cache or the GX queue.
Step Generator::flush_of(const Range& r) {
  Step s;
  s.op = chance(75) ? Op::Flush : Op::GxFlush;
  s.to = r.start, s.size = r.size();
  return s;
}

Step Generator::read_of(uint32_t start, uint32_t end) {
  Step s;
  s.op = Op::Read;
  s.to = start, s.size = end - start;
  return s;
}

Step Generator::halving_of(uint32_t from, uint32_t w, uint32_t h, uint32_t to) {
  Step s;
  s.op = Op::Transfer;
  s.from = from, s.tw = s.w = w, s.th = s.h = h;
  s.flags = 0x2000020;
  s.to = to;
  return s;
}

Step Generator::shown(const Target& t, uint32_t fmt) const {
  Step s;
  s.op = Op::Transfer;
  s.from = t.address, s.tw = s.w = t.w, s.th = s.h = t.h;
  s.to = screen_.start;
  s.fmt = fmt;
  s.flags = fmt << 12;
  return s;
}

// An RGBA8 target a 2x2 halving takes whole, any of them.
const Target* Generator::halvable_target() {
  const Target* t = nullptr;
  for (const Target& u : targets_)
    if (u.format == 0 && u.w % 16 == 0 && u.h % 16 == 0 && (!t || chance(50))) t = &u;
  return t;
}

}  // namespace qmtest::sequences::gen

namespace qmtest::sequences {

Sequence generate(uint64_t seed) { return gen::Generator(seed).make(seed); }

}  // namespace qmtest::sequences
