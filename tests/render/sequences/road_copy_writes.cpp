// Runs of the game's writes and flushes under GPU copies still on their
// way: at the end of a gapped copy's line, in a later page of a copy the GPU
// samples, and under two copies over the same bytes made over different ones.
#include <algorithm>

#include "tests/render/sequences/generator.h"

namespace qmtest::sequences::gen {

// A gapped GPU copy, then the game changes the last byte of one of its lines
// (now and then writing the gap's bytes after it as they were) and flushes
// a range whose only changed byte is that one: the flush is a write, and the
// byte stands over the copy's picture. Then the copy read, sampled or
// halved.
std::vector<Step> Generator::line_end_flush_run() {
  const Target& t = any_target();
  const bool first = chance(50);
  const Range into = first ? copy_out_ : copy_out2_, other = first ? copy_out2_ : copy_out_;
  const uint32_t b = format_bytes(t.format), line = b * t.w * 8, lines = t.h / 8;
  // Whole columns of tiles, so that the GPU copies it.
  uint32_t gap = chance(50) ? 8 * b * 8 * (1 + pick(2)) : 8 * b * (1 + pick(8));
  while (gap && copy_extent(t, gap) > into.size()) gap -= 8 * b;
  if (!gap || lines < 2) return {};
  std::vector<Step> out;
  if (chance(80)) out.push_back(draw(t));
  Image copy{};
  out.push_back(gpu_copy(t, into.start, gap, &copy));
  const uint32_t k = pick(lines);
  const uint32_t last = into.start + k * (line + gap) + line - 1;
  Step s;
  if (k + 1 < lines && chance(40)) {
    s.op = Op::Write;
    s.to = last + 1, s.size = 1 + pick(gap);
    s.fill = Fill::Same;
    out.push_back(s);
  }
  s = Step{};
  s.op = Op::Write;
  s.to = last, s.size = 1;
  s.fill = Fill::Random, s.value = uint32_t(rng_());
  out.push_back(s);
  // The byte alone, with unchanged bytes of its line before it and of the
  // gap after it, or the whole copy.
  Range flushed{last, last + 1};
  const uint32_t how = pick(3);
  if (how == 1) {
    const uint32_t before = pick(line / 2);
    const uint32_t after = k + 1 < lines ? pick(gap + 1) : 0;
    flushed = {last - before, last + 1 + after};
  } else if (how == 2) {
    flushed = {into.start, into.start + copy_extent(t, gap)};
  }
  out.push_back(flush_of(flushed));
  const uint32_t look = pick(10);
  if (look < 3 && sample_of(copy, &s)) {
    out.push_back(s);
  } else if (look < 5 && copy.format == 0 && copy.w % 16 == 0 && copy.h % 16 == 0) {
    Image halved{};
    out.push_back(transfer_of(copy, other, &halved));
  } else {
    out.push_back(read_of(into.start, into.start + copy_extent(t, gap)));
  }
  return out;
}

// A GPU copy without gaps (sampled at times), then the game writes part of
// a page of it after the one it starts in, and flushes: sampled again, the
// copy must show the game's bytes.
std::vector<Step> Generator::later_page_run() {
  const Target& t = any_target();
  const Range into = chance(50) ? copy_out_ : copy_out2_;
  const uint32_t end = into.start + t.range().size();
  const uint32_t later = (into.start & ~(PAGE - 1)) + PAGE;
  if (copy_extent(t, 0) > into.size() || end <= later) return {};
  std::vector<Step> out;
  if (chance(80)) out.push_back(draw(t));
  Image copy{};
  out.push_back(gpu_copy(t, into.start, 0, &copy));
  Step s;
  if (chance(50) && sample_of(copy, &s)) out.push_back(s);
  const uint32_t page = later + PAGE * pick((end - later + PAGE - 1) / PAGE);
  const uint32_t page_end = std::min(page + PAGE, end);
  s = Step{};
  s.op = Op::Write;
  s.size = std::min(1 + pick(0x40), page_end - page);
  s.to = page + pick(page_end - page - s.size + 1);
  s.fill = Fill::Random, s.value = uint32_t(rng_());
  out.push_back(s);
  const Range written{s.to, s.to + s.size};
  const uint32_t how = pick(3);
  out.push_back(flush_of(how == 0   ? written
                         : how == 1 ? Range{page, page_end}
                                    : Range{into.start, end}));
  if (sample_of(copy, &s)) {
    s.boxes = {{0, 0, 16, 16, 0}};  // every texel
    out.push_back(s);
    if (chance(50)) out.push_back(read_of(s.to, s.to + s.w * s.h * 4));
  } else {
    out.push_back(read_of(into.start, end));
  }
  return out;
}

// Two copies on their way over the same bytes, made over different ones: an
// older GPU copy, the game's write under it not flushed yet, then a gapped
// GPU copy whose gap holds the older one (made over the write). The write's
// flush changes the bytes the older one was made over and none of the
// newer's lines: it is a write all the same, and stands under both. Then
// the older one read, sampled or halved.
std::vector<Step> Generator::bases_apart_run() {
  const bool first = chance(50);
  const Range into = first ? copy_out_ : copy_out2_, other = first ? copy_out2_ : copy_out_;
  // The gap a newer copy of t needs to hold one of u: the pairs that fit.
  auto gap_for = [](const Target& t, const Target& u) {
    const uint32_t tile = 8 * format_bytes(t.format);
    return (copy_extent(u, 0) + tile - 1) / tile * tile;
  };
  std::vector<std::pair<const Target*, const Target*>> fits;
  for (const Target& t : targets_)
    for (const Target& u : targets_)
      if (&t != &u && t.h >= 16 && copy_extent(t, gap_for(t, u)) <= into.size())
        fits.push_back({&t, &u});
  if (fits.empty()) return {};
  const auto [tp, up] = fits[pick(uint32_t(fits.size()))];
  const Target &t = *tp, &u = *up;
  const uint32_t b = format_bytes(t.format), line = b * t.w * 8, lines = t.h / 8;
  const uint32_t older_size = copy_extent(u, 0), tile = 8 * b;
  uint32_t gap = gap_for(t, u);
  if (chance(50) && copy_extent(t, gap + tile) <= into.size()) gap += tile;
  const uint32_t k = pick(lines - 1);
  const uint32_t at =
      into.start + line + k * (line + gap) + 0x10 * pick((gap - older_size) / 0x10 + 1);
  std::vector<Step> out;
  Image older{}, copy{};
  out.push_back(draw(u));
  out.push_back(gpu_copy(u, at, 0, &older));
  Step s;
  s.op = Op::Write;
  Range w = piece({at, at + older_size});
  w = {std::max(w.start, at), std::min(w.end, at + older_size)};
  if (w.start >= w.end) w = {at, at + 1};
  s.to = w.start, s.size = w.size();
  s.fill = Fill::Random, s.value = uint32_t(rng_());
  out.push_back(s);
  // Drawn, so that the GPU makes the newer copy too.
  out.push_back(draw(t));
  out.push_back(gpu_copy(t, into.start, gap, &copy));
  out.push_back(flush_of(w));
  const uint32_t look = pick(10);
  if (look < 3 && sample_of(older, &s)) {
    s.boxes = {{0, 0, 16, 16, 0}};  // every texel
    out.push_back(s);
  } else if (look < 5 && older.format == 0 && older.w % 16 == 0 && older.h % 16 == 0) {
    Image halved{};
    out.push_back(transfer_of(older, other, &halved));
  } else {
    out.push_back(read_of(at, at + older_size));
  }
  return out;
}

}  // namespace qmtest::sequences::gen
