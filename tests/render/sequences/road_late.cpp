// Runs where the game writes under a picture before it lands, and where a
// screen picture's marks meet the host's bytes.
#include <algorithm>

#include "tests/render/sequences/generator.h"

namespace qmtest::sequences::gen {

// The order the faults of late pictures hide in: the game writes part of
// a target, something lands or looks at the target (a VBlank, work
// elsewhere, a read of another part, a neighbour drawn, a flush or fill
// beside it on a page they share, a save), the game flushes (or not),
// something reads.
std::vector<Step> Generator::run_of_four() {
  const Target t = any_target();
  std::vector<Step> out;
  out.push_back(write_into(t));
  const Range written = last_write_;
  Step s;
  switch (pick(8)) {
    case 0:
      s.op = Op::VBlank;
      break;
    case 1:
      s.op = Op::Churn;
      s.value = pick(4);
      break;
    case 2: {
      s.op = Op::Read;
      const Range r = piece(t.range());
      s.to = r.start, s.size = r.size();
      break;
    }
    case 3:
      s = draw(any_target());
      break;
    case 4:
      // The bytes before the target on its first page (or just before it).
      s.op = Op::Flush;
      s.to = t.address & (PAGE - 1) ? t.address & ~(PAGE - 1) : t.address - 0x10;
      s.size = t.address - s.to;
      break;
    case 5:
      s = fill();
      break;
    case 6:
      s.op = Op::Save;
      break;
    default:
      s = transfer(&t);
      break;
  }
  out.push_back(s);
  // The write flushed, its pages, the bytes before the target on its
  // first page, or nothing of the target.
  s = Step{};
  s.op = chance(75) ? Op::Flush : Op::GxFlush;
  switch (pick(4)) {
    case 0:
      s.to = written.start, s.size = written.size();
      break;
    case 1:
      s.to = written.start & ~(PAGE - 1);
      s.size = std::min((written.end + PAGE - 1) & ~(PAGE - 1), ARENA_END) - s.to;
      break;
    case 2:
      s.to = t.address & (PAGE - 1) ? t.address & ~(PAGE - 1) : t.address - 0x10;
      s.size = t.address - s.to;
      break;
    default:
      s = step();
      break;
  }
  out.push_back(s);
  // Something that reads the target, or any step.
  s = Step{};
  const uint32_t read = pick(5);
  if (read == 0) {
    s.op = Op::Read;
    s.to = t.address, s.size = t.range().size();
  } else if (read == 1) {
    s = transfer(&t);
  } else if (read == 2) {
    s.op = Op::Send;
    s.from = t.address, s.size = std::min(t.range().size(), scratch_.size());
    s.to = scratch_.start, s.value = pick(2);
  } else {
    s = step();
  }
  out.push_back(s);
  return out;
}

// A target shown on the screen (a picture the renderers make on the GPU,
// its buffer's bytes marked), then the host writes bytes equal to its
// marks over part of the buffer for the game, then something reads it.
std::vector<Step> Generator::mark_run() {
  const Target* t = rgba8_target();
  if (!t || t->range().size() * 3 / 4 > screen_.size()) return {};
  std::vector<Step> out;
  out.push_back(draw(*t));
  Step s = shown(*t, chance(70) ? 1 : 2);
  out.push_back(s);
  s = Step{};
  s.op = Op::Host;
  const Range p = piece(screen_);
  s.to = p.start, s.size = p.size();
  s.fill = Fill::Mark;
  out.push_back(s);
  s = Step{};
  if (chance(50)) {
    s.op = Op::Read;
    const Range r = piece(screen_);
    s.to = r.start, s.size = r.size();
  } else {
    s = step();
  }
  out.push_back(s);
  return out;
}

// A target shown on the screen (its buffer's bytes marked), then the game
// writes bytes of the picture with the values they held before the
// transfer (each marked byte unmarked) and flushes them or not, a VBlank at
// times; then something reads the buffer: the game's bytes stand.
std::vector<Step> Generator::screen_old_value_run() {
  const Target* t = rgba8_target();
  if (!t) return {};
  Step s = shown(*t, chance(80) ? 1 : 2);
  const Range picture{screen_.start, screen_.start + t->w * t->h * (s.fmt == 1 ? 3 : 2)};
  if (picture.end > screen_.end) return {};
  std::vector<Step> out;
  if (chance(80)) out.push_back(draw(*t));
  out.push_back(s);
  s = Step{};
  s.op = Op::Write;
  Range p = piece(picture);
  p = {std::max(p.start, picture.start), std::min(p.end, picture.end)};
  if (p.start >= p.end) p = {picture.start, picture.start + 1};
  s.to = p.start, s.size = p.size();
  s.fill = Fill::Under;
  out.push_back(s);
  if (chance(50)) out.push_back(flush_of(p));
  if (chance(30)) {
    s = Step{};
    s.op = Op::VBlank;
    out.push_back(s);
  }
  const Range r = chance(50) ? picture : piece(picture);
  out.push_back(read_of(r.start, r.end));
  return out;
}

}  // namespace qmtest::sequences::gen
