// Runs of depth buffers drawn, read by transfers and copies, and drawn
// again.
#include <algorithm>

#include "tests/render/sequences/generator.h"

namespace qmtest::sequences::gen {

// Boxes into a 64-wide target tested against the depth buffer; a plain
// draw when every depth is taken.
Step Generator::depth_draw(const Target& t) {
  Step s = draw(t);
  s.op = Op::Depth;
  s.from = depth_.start;
  // A box's depth follows its colour: boxes of earlier depth draws keep
  // theirs, so that no two ever tie at one depth (renderers may break
  // a tie apart).
  for (PicaSceneBox& b : s.boxes) {
    uint32_t tries = 0;
    while ((depth_colours_ >> b.rgb & 1) && tries++ < 8) b.rgb = (b.rgb + 1) % 8;
    if (depth_colours_ >> b.rgb & 1) return draw(t);
    depth_colours_ |= 1u << b.rgb;
  }
  return s;
}

// A transfer or a copy that reads the depth buffer from its first byte,
// or from any byte of it.
Step Generator::depth_read() {
  const uint32_t offset = chance(50) ? 0 : 1 + pick(depth_.size() / 2);
  if (chance(50)) {
    const Target d{depth_.start + offset, 64, offset ? 32u : 64u, 0};
    return transfer(&d);
  }
  Step s;
  s.op = Op::Copy;
  s.from = depth_.start + offset;
  const Range to = chance(50) ? copy_out_ : copy_out2_;
  s.to = to.start;
  const uint32_t left = depth_.size() - offset;
  s.size = chance(60) ? left : std::min(left, 0x100 * (1 + pick(depth_.size() / 0x100)));
  if (chance(40)) s.iwidth = s.width = 0x800;
  return s;
}

// A depth buffer drawn, read by a transfer or a copy (from then on the
// renderers write it back), drawn again, read.
std::vector<Step> Generator::depth_run() {
  const Target* t = side_64();
  if (!depth_.end || !t) return {};
  std::vector<Step> out;
  out.push_back(depth_draw(*t));
  out.back().boxes.resize(1);
  out.push_back(depth_read());
  out.push_back(depth_draw(*t));
  out.back().boxes.resize(1);
  Step s;
  if (chance(60)) {
    s.op = Op::Read;
    const Range r = chance(50) ? depth_ : piece(depth_);
    s.to = r.start, s.size = r.size();
  } else {
    s = step();
  }
  out.push_back(s);
  return out;
}

// At the start, before anything drew: bands into eleven held targets and
// a depth draw in one list (their records first), the depth buffer read,
// then the same list again, whose downloads outgrow the batch's room
// before the read depth buffer's; then something reads it.
std::vector<Step> Generator::downloads_run() {
  const Target* t = side_64();
  if (!depth_.end || !t) return {};
  std::vector<Step> out;
  for (int i = 0; i < 2; ++i) {
    Step d = depth_draw(*t);
    if (d.op != Op::Depth) return {};
    d.boxes.resize(1);
    d.value = 11;
    out.push_back(d);
    if (i == 0) out.push_back(depth_read());
  }
  if (chance(60)) {
    Step s;
    s.op = Op::Read;
    const Range r = chance(50) ? depth_ : piece(depth_);
    s.to = r.start, s.size = r.size();
    out.push_back(s);
  }
  return out;
}

}  // namespace qmtest::sequences::gen
