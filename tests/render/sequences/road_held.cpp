// Runs of pictures held in host memory while the game wrote under them.
#include "tests/render/sequences/generator.h"

namespace qmtest::sequences::gen {

// Held pictures (kept in host memory while the game wrote under them):
// two targets of one list over the same bytes written under and held at a
// resolution change, the newer over the older; one forgotten under a
// fill; then more held than the bound, so that the oldest lands at once.
// Or one held picture landed in part by a read, then the game flushes
// bytes it never changed over the piece left, and reads there.
std::vector<Step> Generator::held_run() {
  std::vector<Step> out;
  Step s;
  if (overlapped_ && chance(50)) {
    const Target& a = targets_[0];
    const Target& b = targets_.back();
    s = draw(a);
    s.op = Op::Two;
    s.from = b.address, s.tw = b.w, s.th = b.h, s.tfmt = b.format;
    out.push_back(s);
    const Target& under = chance(50) ? a : b;
    out.push_back(write_into(under));
    out.push_back(churn_step(Churn::Resolution));
    // Over one of them whole, or a piece.
    const Target& gone = chance(50) ? a : b;
    s = fill();
    if (chance(70)) {
      s.to = gone.address, s.size = gone.range().size();
      s.width = chance(50) ? 32 : 16;
    }
    out.push_back(s);
    out.push_back(churn_step(Churn::Held));
    s = Step{};
    s.op = Op::Read;
    s.to = a.address, s.size = a.range().size();
    out.push_back(s);
    return out;
  }
  const Target& t = any_target();
  const uint32_t size = t.range().size(), half = size / 2;
  out.push_back(draw(t));
  // The write in the first half, which the read lands.
  s.op = Op::Write;
  s.to = t.address + pick(half - 0x10), s.size = 1 + pick(0x10);
  s.fill = Fill::Random, s.value = uint32_t(rng_());
  last_write_ = {s.to, s.to + s.size};
  out.push_back(s);
  if (chance(50)) out.push_back(churn_step(Churn::Resolution));
  s = Step{};
  s.op = Op::Read;
  s.to = t.address, s.size = half;
  out.push_back(s);
  const Range left = piece({t.address + half, t.address + size});
  out.push_back(flush_of(left));
  s = Step{};
  s.op = Op::Read;
  const Range r = chance(50) ? left : Range{t.address + half, t.address + size};
  s.to = r.start, s.size = r.size();
  out.push_back(s);
  return out;
}

// Held pictures taken by reads, with no work elsewhere: two targets of
// one list, the newer inside the older, the game's write under both; a
// read of part of the newer takes both (the older kept in part), a read
// of the older's part beside it lands that. Then a target apart drawn,
// written under and read in part: taking it leaves the earlier ones held,
// as what is held is far from the bound; the write under both flushed,
// then read.
std::vector<Step> Generator::held_again_run() {
  if (!overlapped_) return {};
  const Target& a = targets_[0];
  const Target& b = targets_.back();
  const Range ra = a.range(), rb = b.range();
  if (rb.start < ra.start || rb.end > ra.end || rb.size() < 0x40) return {};
  const Range beside = rb.end < ra.end ? Range{rb.end, ra.end} : Range{ra.start, rb.start};
  if (beside.start >= beside.end) return {};
  std::vector<const Target*> apart;
  for (const Target& x : targets_)
    if (x.address >= ra.end || x.range().end <= ra.start) apart.push_back(&x);
  if (apart.empty()) return {};
  const Target& p = *apart[pick(uint32_t(apart.size()))];
  std::vector<Step> out;
  Step s = draw(a);
  s.op = Op::Two;
  s.from = b.address, s.tw = b.w, s.th = b.h, s.tfmt = b.format;
  out.push_back(s);
  // A few bytes in the first half of each; the reads take the second.
  auto write_in_first_half = [&](const Range& r) {
    Step w;
    w.op = Op::Write;
    w.size = 1 + pick(0x10);
    w.to = r.start + pick(r.size() / 2 - w.size);
    w.fill = Fill::Random, w.value = uint32_t(rng_());
    return w;
  };
  out.push_back(write_in_first_half(rb));
  const Range written{out.back().to, out.back().to + out.back().size};
  out.push_back(read_of(rb.start + rb.size() / 2, rb.end));
  out.push_back(read_of(beside.start, beside.end));
  out.push_back(draw(p));
  out.push_back(write_in_first_half(p.range()));
  out.push_back(read_of(p.address + p.range().size() / 2, p.range().end));
  out.push_back(flush_of(written));
  out.push_back(read_of(rb.start, rb.end));
  return out;
}

}  // namespace qmtest::sequences::gen
