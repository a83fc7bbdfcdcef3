// Sequences of the game's steps made from a seed (flat draws into small
// targets, the CPU's writes, its flushes, the host's writes, frees, VBlanks,
// work elsewhere long enough for the renderers to land pictures on their own,
// transfers, copies, draws that sample a target, DMA and CPU reads) run on
// the software renderer and on Vulkan or OpenGL, each in a child of this
// program. Every read is compared with the software renderer's bytes, byte
// by byte, allowing only what the README allows the hardware renderers; the
// software child works out those allowances from the sequence as it runs
// it. A failing sequence is shrunk and printed with its seed.
//
// QM_SEQUENCE_SEED and QM_SEQUENCE_COUNT choose the seeds (the first and how
// many); without them a fixed set runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/render/screen_steps.h"
#include "tests/support/child.h"
#include "tests/support/sanitizer.h"

namespace {

using namespace qmtest::screen;

// Every object of a sequence lies in the arena, whose bytes are all judged:
// targets, a copy's output, a screen buffer, a game buffer, the DMA's scratch.
constexpr uint32_t ARENA = 0x14400000, ARENA_BYTES = 0x20000, ARENA_END = ARENA + ARENA_BYTES;
// Work elsewhere that nobody reads: targets and copy outputs.
constexpr uint32_t CHURN_TARGETS = 0x14800000;  // 64 of 32 x 32
constexpr uint32_t CHURN_COPIES = 0x14840000;   // 9 of 0x1000
constexpr uint32_t RGB8_OUT = 1u << 12;
constexpr uint32_t PAGE = 0x1000;

// Limits the README gives the renderers' own landings (VBlanks, batch sets
// reused, targets and copies evicted, a resolution change) beyond the rules
// below: none yet. With this on, a byte the game wrote before such a landing
// and flushed after it may hold the picture's byte.
constexpr bool OWN_LANDING_KEEPS_PICTURE = false;

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------
enum class Op {
  Draw,      // flat boxes into the target at `to`
  Sample,    // boxes of the texture at `from` into the target at `to`
  Write,     // the game's CPU writes [to, +size)
  Flush,     // FlushDataCache
  GxFlush,   // the GX queue's cache flush
  Host,      // the host writes for the game (pica_game_write)
  Service,   // cfg fills a buffer of the game's
  Free,      // the kernel frees [to, +size)
  VBlank,    // with the GX thread idle
  Churn,     // work elsewhere
  Transfer,  // DisplayTransfer of a w x h RGBA8 picture into RGB8
  Copy,      // TextureCopy
  Dma,       // GX DMA
  Read,      // InvalidateDataCache, then the CPU reads
};
// The bytes a write puts there: pseudo-random from a seed, one value, or
// given; the software child turns the others into given bytes as it runs:
// the bytes there now, those under the picture (what guest memory held when
// it was made), and a screen picture's marks.
enum class Fill { Random, Value, Given, Same, Under, Mark };
enum class Churn { Batches, Targets, Copies, Resolution };

struct Step {
  Op op = Op::VBlank;
  uint32_t to = 0, from = 0, size = 0;
  uint32_t w = 0, h = 0, tw = 0, th = 0;  // target and texture sizes
  uint32_t width = 0, gap = 0;            // a copy's output lines
  Fill fill = Fill::Random;
  uint32_t value = 0;  // Random: the seed; Value: the byte; Churn: the kind
  std::vector<PicaSceneBox> boxes;
  std::vector<uint8_t> bytes;  // Given
};

struct Sequence {
  uint64_t seed = 0;
  std::vector<Step> steps;
};

const char* const OP_NAMES[] = {"draw", "sample", "write", "flush",    "gxflush", "host", "cfg",
                                "free", "vblank", "churn", "transfer", "copy",    "dma",  "read"};
const char* const FILL_NAMES[] = {"random", "value", "bytes", "same", "under", "mark"};
const char* const CHURN_NAMES[] = {"batches", "targets", "copies", "resolution"};

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// One line a step, as the failures print them and the children read them.
std::string step_line(const Step& s) {
  std::string l = OP_NAMES[int(s.op)];
  auto boxes = [&] {
    for (const PicaSceneBox& b : s.boxes)
      l += " " + std::to_string(b.x0) + "," + std::to_string(b.y0) + "," + std::to_string(b.x1) +
           "," + std::to_string(b.y1) + "," + std::to_string(b.rgb);
  };
  auto fill = [&] {
    l += std::string(" ") + FILL_NAMES[int(s.fill)];
    if (s.fill == Fill::Random || s.fill == Fill::Value) l += " " + std::to_string(s.value);
    if (s.fill == Fill::Given) {
      l += " ";
      for (uint8_t b : s.bytes) {
        char x[3];
        snprintf(x, sizeof x, "%02x", b);
        l += x;
      }
    }
  };
  switch (s.op) {
    case Op::Draw:
      l += " " + hex(s.to) + " " + std::to_string(s.w) + "x" + std::to_string(s.h);
      boxes();
      break;
    case Op::Sample:
      l += " " + hex(s.to) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " from " +
           hex(s.from) + " " + std::to_string(s.tw) + "x" + std::to_string(s.th);
      boxes();
      break;
    case Op::Write:
    case Op::Host:
      l += " " + hex(s.to) + " " + hex(s.size);
      fill();
      break;
    case Op::Flush:
    case Op::GxFlush:
    case Op::Service:
    case Op::Free:
    case Op::Read:
      l += " " + hex(s.to) + " " + hex(s.size);
      break;
    case Op::VBlank:
      break;
    case Op::Churn:
      l += std::string(" ") + CHURN_NAMES[s.value];
      break;
    case Op::Transfer:
      l += " " + hex(s.from) + " -> " + hex(s.to) + " " + std::to_string(s.w) + "x" +
           std::to_string(s.h);
      break;
    case Op::Copy:
      l += " " + hex(s.from) + " -> " + hex(s.to) + " " + hex(s.size) + " line " + hex(s.width) +
           " gap " + hex(s.gap);
      break;
    case Op::Dma:
      l += " " + hex(s.from) + " -> " + hex(s.to) + " " + hex(s.size);
      break;
  }
  return l;
}

std::string sequence_text(const Sequence& q) {
  std::string t = "sequence " + std::to_string(q.seed) + "\n";
  for (const Step& s : q.steps) t += step_line(s) + "\n";
  return t + "end\n";
}

template <size_t N>
int name_index(const char* const (&names)[N], const std::string& word) {
  for (size_t i = 0; i < N; ++i)
    if (word == names[i]) return int(i);
  return -1;
}

// The steps of step_line; false on a line it cannot read.
bool parse_step(const std::string& line, Step* s) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  const int op = name_index(OP_NAMES, word);
  if (op < 0) return false;
  s->op = Op(op);
  auto number = [&]() -> uint32_t {
    std::string t;
    in >> t;
    return t.empty() ? 0 : uint32_t(std::stoul(t, nullptr, 0));
  };
  auto size = [&](uint32_t* w, uint32_t* h) {
    std::string t;
    in >> t;
    *w = uint32_t(std::stoul(t));
    *h = uint32_t(std::stoul(t.substr(t.find('x') + 1)));
  };
  auto boxes = [&] {
    std::string t;
    while (in >> t) {
      PicaSceneBox b{};
      if (sscanf(t.c_str(), "%u,%u,%u,%u,%u", &b.x0, &b.y0, &b.x1, &b.y1, &b.rgb) != 5)
        return false;
      s->boxes.push_back(b);
    }
    return true;
  };
  auto fill = [&] {
    std::string t;
    in >> t;
    const int f = name_index(FILL_NAMES, t);
    if (f < 0) return false;
    s->fill = Fill(f);
    if (s->fill == Fill::Random || s->fill == Fill::Value) s->value = number();
    if (s->fill == Fill::Given) {
      in >> t;
      for (size_t i = 0; i + 1 < t.size(); i += 2)
        s->bytes.push_back(uint8_t(std::stoul(t.substr(i, 2), nullptr, 16)));
    }
    return true;
  };
  std::string arrow;
  switch (s->op) {
    case Op::Draw:
      s->to = number();
      size(&s->w, &s->h);
      return boxes();
    case Op::Sample:
      s->to = number();
      size(&s->w, &s->h);
      in >> arrow;
      s->from = number();
      size(&s->tw, &s->th);
      return boxes();
    case Op::Write:
    case Op::Host:
      s->to = number();
      s->size = number();
      return fill();
    case Op::Flush:
    case Op::GxFlush:
    case Op::Service:
    case Op::Free:
    case Op::Read:
      s->to = number();
      s->size = number();
      return true;
    case Op::VBlank:
      return true;
    case Op::Churn: {
      in >> word;
      const int c = name_index(CHURN_NAMES, word);
      s->value = uint32_t(c);
      return c >= 0;
    }
    case Op::Transfer:
      s->from = number();
      in >> arrow;
      s->to = number();
      size(&s->w, &s->h);
      return true;
    case Op::Copy:
      s->from = number();
      in >> arrow;
      s->to = number();
      s->size = number();
      in >> arrow;
      s->width = number();
      in >> arrow;
      s->gap = number();
      return true;
    case Op::Dma:
      s->from = number();
      in >> arrow;
      s->to = number();
      s->size = number();
      return true;
  }
  return false;
}

std::vector<Sequence> parse_sequences(const std::string& text) {
  std::vector<Sequence> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("sequence ", 0) == 0) {
      out.emplace_back();
      out.back().seed = std::stoull(line.substr(9));
    } else if (line != "end" && !line.empty() && !out.empty()) {
      Step s;
      if (!parse_step(line, &s)) ADD_FAILURE() << "cannot read the step '" << line << "'";
      out.back().steps.push_back(s);
    }
  }
  return out;
}

// A copy writes `size` bytes in runs of `width` with `gap` after each; its
// output spans this much (the GX runner's own count).
uint32_t copy_extent(const Step& s) {
  return s.width ? s.size + s.gap * (s.size / s.width + 1) : s.size;
}

// ---------------------------------------------------------------------------
// The generator
// ---------------------------------------------------------------------------
struct Range {
  uint32_t start, end;
  uint32_t size() const { return end - start; }
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) { place(); }

  Sequence make(uint64_t seed) {
    Sequence q;
    q.seed = seed;
    const uint32_t n = 4 + pick(27);
    while (q.steps.size() < n) {
      if (chance(10)) {
        for (const Step& s : run_of_four()) q.steps.push_back(s);
      } else {
        q.steps.push_back(step());
      }
    }
    return q;
  }

 private:
  struct Target {
    uint32_t address, w, h;
    Range range() const { return {address, address + w * h * 4}; }
  };

  uint32_t pick(uint32_t n) { return uint32_t(rng_() % n); }
  bool chance(uint32_t percent) { return pick(100) < percent; }

  // The objects, in a random order with random gaps between them: some
  // share pages with their neighbours.
  void place() {
    struct Item {
      int kind;  // 0-2 targets, 3 copy output, 4 screen buffer, 5 game buffer, 6 scratch
      uint32_t size;
    };
    std::vector<Item> items = {{0, 0x4000}, {3, 0x4000}, {4, 0x3000}, {5, 0x1000}, {6, 0x4000}};
    const bool big = chance(50);
    items.push_back({1, big ? 0x4000u : 0x1000u});
    if (chance(60)) items.push_back({2, 0x1000});
    for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[pick(uint32_t(i))]);
    uint32_t at = ARENA;
    for (const Item& it : items) {
      const uint32_t gaps[] = {0, 0x100 * (1 + pick(15)), 0x100 * (1 + pick(15)), PAGE};
      at += gaps[pick(4)];
      const Range r{at, at + it.size};
      at = r.end;
      if (it.kind <= 2) {
        const uint32_t side = it.size == 0x4000 ? 64 : 32;
        targets_.push_back({r.start, side, side});
      }
      if (it.kind == 3) copy_out_ = r;
      if (it.kind == 4) screen_ = r;
      if (it.kind == 5) buffer_ = r;
      if (it.kind == 6) scratch_ = r;
      objects_.push_back(r);
    }
  }

  Range any_object() { return objects_[pick(uint32_t(objects_.size()))]; }
  const Target& any_target() { return targets_[pick(uint32_t(targets_.size()))]; }

  // A piece of r: all of it, a page of it, a few bytes, a run, or reaching
  // past one of its edges; always inside the arena.
  Range piece(Range r) {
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
        p = {r.start - std::min(r.start - ARENA, 0x10 * (1 + pick(64))),
             r.start + 0x10 * (1 + pick(64))};
        break;
      default:  // across the end
        p = {r.end - 0x10 * (1 + pick(64)), r.end + 0x10 * (1 + pick(64))};
        break;
    }
    p.start = std::max(p.start, ARENA);
    p.end = std::min(std::max(p.end, p.start + 1), ARENA_END);
    return p;
  }

  // What a flush covers: the last write, a wider or narrower range around
  // it, the bytes beside an object on its first or last page, or any piece.
  Range flushed() {
    if (last_write_.end && chance(65)) {
      const Range w = last_write_;
      switch (pick(4)) {
        case 0:
          return w;
        case 1:
          return {w.start & ~(PAGE - 1), std::min((w.end + PAGE - 1) & ~(PAGE - 1), ARENA_END)};
        case 2: {
          const Range r{std::max(ARENA, w.start - pick(0x400)),
                        std::min(ARENA_END, w.end + pick(0x400))};
          return r;
        }
        default: {
          if (w.size() < 4) return w;
          const uint32_t a = w.start + pick(w.size() / 2), b = w.end - pick(w.size() / 2);
          return {a, std::max(b, a + 1)};
        }
      }
    }
    const Range o = any_object();
    if (chance(25)) {
      // Beside the object, on the page it shares with its neighbour.
      if (chance(50) && (o.start & (PAGE - 1)))
        return {std::max(ARENA, o.start & ~(PAGE - 1)), o.start};
      if (o.end & (PAGE - 1)) return {o.end, std::min(ARENA_END, (o.end + PAGE) & ~(PAGE - 1))};
    }
    return piece(o);
  }

  std::vector<PicaSceneBox> boxes(uint32_t most) {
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

  // The order the faults of late pictures hide in: the game writes part of
  // a target, something lands or looks at the target (a VBlank, work
  // elsewhere, a read of another part, a neighbour drawn, a flush beside it
  // on a page they share), the game flushes (or not), something reads.
  std::vector<Step> run_of_four() {
    const Target t = any_target();
    std::vector<Step> out;
    Step s;
    s.op = Op::Write;
    const Range written = piece(t.range());
    s.to = written.start, s.size = std::min(written.size(), 0x4000u);
    s.fill = chance(70) ? Fill::Random : Fill::Under;
    s.value = uint32_t(rng_());
    last_write_ = {s.to, s.to + s.size};
    out.push_back(s);
    s = Step{};
    switch (pick(6)) {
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
      case 3: {
        const Target& u = any_target();
        s.op = Op::Draw;
        s.to = u.address, s.w = u.w, s.h = u.h;
        s.boxes = boxes(2);
        break;
      }
      case 4:
        // The bytes before the target on its first page (or just before it).
        s.op = Op::Flush;
        s.to = t.address & (PAGE - 1) ? t.address & ~(PAGE - 1) : t.address - 0x10;
        s.size = t.address - s.to;
        break;
      default:
        s.op = Op::Transfer;
        s.from = t.address, s.w = t.w, s.h = t.h, s.to = screen_.start;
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
    const uint32_t read = pick(4);
    if (read == 0) {
      s.op = Op::Read;
      s.to = t.address, s.size = t.w * t.h * 4;
    } else if (read == 1) {
      s.op = Op::Transfer;
      s.from = t.address, s.w = t.w, s.h = t.h, s.to = screen_.start;
    } else {
      s = step();
    }
    out.push_back(s);
    return out;
  }

  Step step() {
    Step s;
    const uint32_t weights[] = {16, 4, 16, 10, 4, 5, 2, 3, 5, 3, 6, 6, 6, 6};
    uint32_t total = 0;
    for (uint32_t w : weights) total += w;
    uint32_t r = pick(total), op = 0;
    while (r >= weights[op]) r -= weights[op++];
    s.op = Op(op);
    switch (s.op) {
      case Op::Draw: {
        const Target& t = any_target();
        s.to = t.address, s.w = t.w, s.h = t.h;
        s.boxes = boxes(3);
        break;
      }
      case Op::Sample: {
        const Target& t = any_target();
        s.to = t.address, s.w = t.w, s.h = t.h;
        // Another target of the same size or half of it, or the game's
        // buffer as 32 x 32 texels: each pixel takes one texel.
        std::vector<Target> textures;
        for (const Target& u : targets_)
          if (u.address != t.address && (u.w == t.w || u.w * 2 == t.w)) textures.push_back(u);
        textures.push_back({buffer_.start, 32, 32});
        const Target& u = textures[pick(uint32_t(textures.size()))];
        s.from = u.address, s.tw = u.w, s.th = u.h;
        s.boxes = boxes(2);
        break;
      }
      case Op::Write:
      case Op::Host: {
        const Range p = piece(chance(80) ? any_object() : Range{ARENA, ARENA_END});
        s.to = p.start, s.size = std::min(p.size(), 0x4000u);
        const uint32_t f = pick(100);
        if (s.op == Op::Write) {
          s.fill = f < 45   ? Fill::Random
                   : f < 60 ? Fill::Value
                   : f < 75 ? Fill::Same
                   : f < 90 ? Fill::Under
                            : Fill::Mark;
          last_write_ = p;
        } else {
          s.fill = f < 30 ? Fill::Random : f < 50 ? Fill::Value : f < 70 ? Fill::Same : Fill::Under;
        }
        const uint8_t values[] = {0, 0, 1, 0xFF, uint8_t(rng_())};
        s.value = s.fill == Fill::Value ? values[pick(5)] : uint32_t(rng_());
        break;
      }
      case Op::Flush:
      case Op::GxFlush: {
        const Range p = flushed();
        s.to = p.start, s.size = p.size();
        break;
      }
      case Op::Service: {
        const Range p = piece(any_object());
        s.to = p.start, s.size = std::min(p.size(), 0x800u);
        break;
      }
      case Op::Free: {
        Range p;
        if (chance(70)) {
          // Whole pages, as the kernel frees them.
          const Range o = any_object();
          const uint32_t first =
              (o.start & ~(PAGE - 1)) + PAGE * pick((o.size() + PAGE - 1) / PAGE);
          p = {std::max(first, ARENA), std::min(first + PAGE * (1 + pick(2)), ARENA_END)};
        } else {
          p = piece(any_object());
        }
        s.to = p.start, s.size = p.size();
        break;
      }
      case Op::VBlank:
        break;
      case Op::Churn:
        s.value = pick(4);
        break;
      case Op::Transfer: {
        const Target t = chance(85) ? any_target() : Target{buffer_.start, 32, 32};
        s.from = t.address, s.w = t.w, s.h = t.h;
        s.to = screen_.start;
        break;
      }
      case Op::Copy: {
        const uint32_t kind = pick(10);
        const Range from = kind < 7 ? any_target().range() : kind < 9 ? buffer_ : screen_;
        s.from = from.start;
        s.to = copy_out_.start;
        s.size = chance(60) ? from.size() : 0x100 * (1 + pick(from.size() / 0x100));
        switch (pick(3)) {
          case 0:
            break;
          case 1:  // one row of 64 x 64 tiles a line
            s.width = s.size % 0x800 == 0 ? 0x800 : 0;
            break;
          default:  // lines with gaps between them
            s.size = std::min(s.size, 0x1F00u);
            s.width = 0x100, s.gap = 0x100;
            break;
        }
        break;
      }
      case Op::Dma: {
        Range from = piece(any_object());
        from.end = std::min(from.end, from.start + scratch_.size());
        if (from.start < scratch_.end && scratch_.start < from.end) from = buffer_;
        s.from = from.start;
        s.size = from.size();
        s.to = scratch_.start;
        if (chance(15)) {
          // The game uploads its buffer into a target.
          const Target& t = any_target();
          s.from = buffer_.start, s.to = t.address, s.size = std::min(buffer_.size(), 0x1000u);
        }
        break;
      }
      case Op::Read: {
        const Range p = piece(any_object());
        s.to = p.start, s.size = p.size();
        break;
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
  std::vector<Target> targets_;
  std::vector<Range> objects_;
  Range copy_out_{}, screen_{}, buffer_{}, scratch_{};
  Range last_write_{};
};

Sequence generate(uint64_t seed) { return Generator(seed).make(seed); }

// ---------------------------------------------------------------------------
// Running a step (both children)
// ---------------------------------------------------------------------------
int g_factor = 1;  // the resolution the sequence set last

void churn(Churn kind) {
  const std::vector<PicaSceneBox> box = {{2, 2, 14, 14, 5}};
  switch (kind) {
    case Churn::Batches:  // more command lists than Vulkan has batch sets
      for (int i = 0; i < 13; ++i) draw(CHURN_TARGETS, 32, 32, box);
      break;
    case Churn::Targets:  // a table of 64 targets full
      for (uint32_t i = 0; i < 64; ++i) draw(CHURN_TARGETS + i * PAGE, 32, 32, box);
      break;
    case Churn::Copies:  // more copy outputs than are kept
      draw(CHURN_TARGETS, 32, 32, box);
      for (uint32_t i = 0; i < 9; ++i) texture_copy(CHURN_TARGETS, CHURN_COPIES + i * PAGE, PAGE);
      break;
    case Churn::Resolution:
      g_factor = g_factor == 1 ? 2 : 1;
      pica_vk_set_resolution(g_factor, 1);
      draw(CHURN_TARGETS, 32, 32, box);
      break;
  }
}

std::vector<uint8_t> random_fill(uint32_t seed, uint32_t size) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = uint8_t(rng());
  return out;
}

// The bytes of a write whose fill is Random, Value or Given.
std::vector<uint8_t> written_bytes(const Step& s) {
  if (s.fill == Fill::Random) return random_fill(s.value, s.size);
  if (s.fill == Fill::Value) return std::vector<uint8_t>(s.size, uint8_t(s.value));
  std::vector<uint8_t> b = s.bytes;
  b.resize(s.size);
  return b;
}

void run_step(const Step& s) {
  switch (s.op) {
    case Op::Draw:
      draw(s.to, s.w, s.h, s.boxes);
      break;
    case Op::Sample:
      run_scene(pica_scene_sampled_boxes("sample", s.to, s.w, s.h, s.from, s.tw, s.th, s.boxes));
      break;
    case Op::Write: {
      const std::vector<uint8_t> b = written_bytes(s);
      memcpy(guest_ptr(s.to), b.data(), b.size());
      break;
    }
    case Op::Flush:
      flush_data_cache(s.to, s.size);
      break;
    case Op::GxFlush:
      gx_cache_flush(s.to, s.size);
      break;
    case Op::Host: {
      const std::vector<uint8_t> b = written_bytes(s);
      pica_game_write(s.to, b.data(), b.size());
      break;
    }
    case Op::Service:
      service_fills(s.to, s.size);
      break;
    case Op::Free:
      free_memory(s.to, s.to + s.size);
      break;
    case Op::VBlank:
      vblank();
      break;
    case Op::Churn:
      churn(Churn(s.value));
      break;
    case Op::Transfer:
      gx(3, {s.from, s.to, s.h << 16 | s.w, s.h << 16 | s.w, RGB8_OUT});
      break;
    case Op::Copy:
      texture_copy(s.from, s.to, s.size, s.width, s.gap);
      break;
    case Op::Dma:
      dma(s.from, s.to, s.size);
      break;
    case Op::Read:
      invalidate_data_cache(s.to, s.size);
      break;
  }
}

// ---------------------------------------------------------------------------
// The judge (the software child)
// ---------------------------------------------------------------------------
// The values a byte may hold; `any` once more would be needed.
struct ByteSet {
  uint8_t n = 0;
  bool any = false;
  uint8_t v[14] = {};

  static ByteSet of(uint8_t x) {
    ByteSet s;
    s.add(x);
    return s;
  }
  bool has(uint8_t x) const {
    if (any) return true;
    for (uint8_t i = 0; i < n; ++i)
      if (v[i] == x) return true;
    return false;
  }
  void add(uint8_t x) {
    if (any || has(x)) return;
    if (n == sizeof v) {
      any = true;
      return;
    }
    v[n++] = x;
  }
  void add(const ByteSet& o) {
    if (o.any) any = true;
    for (uint8_t i = 0; i < o.n && !any; ++i) add(o.v[i]);
  }
  bool meets(const ByteSet& o) const {
    if (any || o.any) return true;
    for (uint8_t i = 0; i < n; ++i)
      if (o.has(v[i])) return true;
    return false;
  }
  void clear() { *this = ByteSet{}; }
};

// What the judge knows of a byte beside the software renderer's value.
//  h: what guest memory may hold on a hardware renderer, pictures not landed;
//  p: the latest picture's byte there, o: what guest memory held before it
//     (for a screen picture: its marks);
//  g: what a GPU reader may still see of it (the last it saw) after the
//     game's CPU wrote it without a flush.
struct Cell {
  ByteSet h, p, o, g;
  uint8_t flags = 0;
};
enum : uint8_t {
  PICTURE = 1,     // a picture was made over the byte (and no host write, free or DMA since)
  SCREEN = 2,      // ... by a screen transfer, which marks the bytes
  WRITTEN = 4,     // the game's CPU wrote it since the picture
  FLUSHED = 8,     // the game flushed it since the picture
  UNFLUSHED = 16,  // the game's CPU wrote it and has not flushed it yet
  LANDED = 32,     // a landing of the renderer's own came while it was unflushed
};

// What a read of the byte may find: the picture lands on it by the rules the
// README states.
ByteSet landing(const Cell& c) {
  if (!(c.flags & PICTURE)) return c.h;
  if (c.flags & SCREEN) {
    // The picture lands where the mark is still there: a byte the game
    // wrote that equals its mark may take it.
    if (!(c.flags & WRITTEN)) return c.p;
    ByteSet r = c.h;
    for (uint8_t i = 0; i < c.h.n; ++i)
      if (c.o.has(c.h.v[i])) r.add(c.p);
    if (c.h.any) r.any = true;
    return r;
  }
  ByteSet r;
  if (c.flags & UNFLUSHED) {
    // A write the game has not flushed may be lost under the picture.
    r = c.h;
    r.add(c.p);
  } else if (c.flags & WRITTEN) {
    // A flushed write stands, unless it put back what the byte held when
    // the picture was made.
    r = c.h;
    if (c.h.meets(c.o)) r.add(c.p);
  } else if (c.flags & FLUSHED) {
    // A flush without a write may keep the byte from before the picture.
    r = c.p;
    r.add(c.o);
    r.add(c.h);
  } else {
    r = c.p;
  }
  return r;
}

// What a GPU reader (a texture, a copy's or a transfer's source) may see.
ByteSet gpu_view(const Cell& c) {
  ByteSet r = landing(c);
  if ((c.flags & UNFLUSHED) && (c.flags & (PICTURE | SCREEN)) != (PICTURE | SCREEN)) r.add(c.g);
  return r;
}

// One read's bytes: the software renderer's, and the others allowed.
struct Observation {
  uint32_t step, address;
  std::vector<uint8_t> bytes;
  std::vector<ByteSet> allowed;  // empty on the hardware side
};

class Judge {
 public:
  Judge() : cells_(ARENA_BYTES) {}

  void start() {
    for (uint32_t i = 0; i < ARENA_BYTES; ++i) {
      cells_[i] = Cell{};
      cells_[i].h = ByteSet::of(mem(ARENA + i));
    }
    loose_ = 0;
  }

  // Bytes of the reads judged since start() that may hold anything, and
  // software bytes the judge itself did not allow (its own error) so far.
  uint32_t loose() const { return loose_; }
  uint32_t errors() const { return errors_; }

  // The bytes a Same, Under or Mark fill stands for, now.
  std::vector<uint8_t> resolve(const Step& s) {
    std::vector<uint8_t> out(s.size);
    for (uint32_t i = 0; i < s.size; ++i) {
      const uint32_t a = s.to + i;
      const uint8_t now = mem(a);
      out[i] = now;
      if (!in_arena(a)) continue;
      const Cell& c = cell(a);
      const bool screen = (c.flags & (PICTURE | SCREEN)) == (PICTURE | SCREEN);
      const uint8_t first = c.o.n ? c.o.v[0] : now;
      if (s.fill == Fill::Under && (c.flags & PICTURE)) out[i] = screen ? first ^ 1 : first;
      if (s.fill == Fill::Mark) out[i] = screen ? first : now ^ 1;
    }
    return out;
  }

  // Runs the step on the software renderer and follows it; the reads it
  // makes are added to `seen`.
  void step(const Step& s, uint32_t index, std::vector<Observation>* seen) {
    switch (s.op) {
      case Op::Draw:
        return gpu_step(s, {0, 0}, {s.to, s.to + s.w * s.h * 4}, false);
      case Op::Sample:
        return gpu_step(s, {s.from, s.from + s.tw * s.th * 4}, {s.to, s.to + s.w * s.h * 4}, false);
      case Op::Transfer:
        return gpu_step(s, {s.from, s.from + s.w * s.h * 4}, {s.to, s.to + s.w * s.h * 3}, true);
      case Op::Copy:
        return gpu_step(s, {s.from, s.from + s.size}, {s.to, s.to + copy_extent(s)}, false);
      case Op::Write:
        run_step(s);
        for (uint32_t a = s.to; a < s.to + s.size; ++a) {
          if (!in_arena(a)) continue;
          Cell& c = cell(a);
          c.h = ByteSet::of(mem(a));
          c.flags |= UNFLUSHED;
          c.flags &= uint8_t(~LANDED);
          if (c.flags & PICTURE) c.flags |= WRITTEN;
        }
        return;
      case Op::Flush:
      case Op::GxFlush:
        run_step(s);
        for (uint32_t a = s.to; a < s.to + s.size; ++a) {
          if (!in_arena(a)) continue;
          Cell& c = cell(a);
          if (OWN_LANDING_KEEPS_PICTURE && (c.flags & LANDED)) c.h.add(c.p);
          c.flags &= uint8_t(~(UNFLUSHED | LANDED));
          c.g.clear();
          if ((c.flags & (PICTURE | SCREEN)) == PICTURE) c.flags |= FLUSHED;
        }
        return;
      case Op::Host:
      case Op::Service:
      case Op::Free:
        run_step(s);
        for (uint32_t a = s.to; a < s.to + s.size; ++a)
          if (in_arena(a)) replace(a, ByteSet::of(mem(a)));
        // The kernel lands what is on its way to the memory it frees first.
        if (s.op == Op::Free) own_landing();
        return;
      case Op::VBlank:
      case Op::Churn:
        run_step(s);
        own_landing();
        return;
      case Op::Dma: {
        std::vector<ByteSet> from(s.size);
        for (uint32_t i = 0; i < s.size; ++i) from[i] = read(s.from + i, false);
        run_step(s);
        for (uint32_t i = 0; i < s.size; ++i)
          if (in_arena(s.to + i)) replace(s.to + i, ordered(mem(s.to + i), from[i]));
        seen->push_back(observe(index, s.to, s.size, [&](uint32_t a) { return cell(a).h; }));
        return;
      }
      case Op::Read: {
        std::vector<ByteSet> r(s.size);
        for (uint32_t i = 0; i < s.size; ++i) r[i] = read(s.to + i, false);
        run_step(s);
        seen->push_back(observe(index, s.to, s.size, [&](uint32_t a) { return r[a - s.to]; }));
        return;
      }
    }
  }

  // After the last step, once every picture has landed.
  Observation finish(uint32_t index) {
    pica_vk_write_back_all();
    return observe(index, ARENA, ARENA_BYTES, [&](uint32_t a) { return landing(cell(a)); });
  }

 private:
  static bool in_arena(uint32_t a) { return a >= ARENA && a < ARENA_END; }
  static uint8_t mem(uint32_t a) { return *guest_ptr(a); }
  Cell& cell(uint32_t a) { return cells_[a - ARENA]; }

  // The set with the software byte first: world 0 is the software renderer's.
  static ByteSet ordered(uint8_t first, const ByteSet& rest) {
    ByteSet s = ByteSet::of(first);
    s.add(rest);
    return s;
  }

  // The renderer may land pictures now, over bytes the game wrote and has
  // not flushed.
  void own_landing() {
    for (Cell& c : cells_)
      if ((c.flags & (PICTURE | SCREEN | UNFLUSHED)) == (PICTURE | UNFLUSHED)) c.flags |= LANDED;
  }

  // A host write, a free or a DMA: exactly these bytes, known to every
  // renderer.
  void replace(uint32_t a, const ByteSet& now) {
    Cell& c = cell(a);
    c = Cell{};
    c.h = now;
  }

  // A read lands the pictures over the byte: guest memory holds what it
  // found, and so does whatever the GPU keeps of it.
  ByteSet read(uint32_t a, bool gpu) {
    if (!in_arena(a)) return ByteSet::of(mem(a));
    Cell& c = cell(a);
    const ByteSet found = landing(c);
    const ByteSet seen = ordered(mem(a), gpu ? gpu_view(c) : found);
    if (c.flags & PICTURE) c.h = found;
    if (gpu || (c.flags & PICTURE)) c.g.add(seen);
    return seen;
  }

  template <typename Allowed>
  Observation observe(uint32_t index, uint32_t address, uint32_t size, Allowed allowed) {
    Observation o{
        index, address, std::vector<uint8_t>(guest_ptr(address), guest_ptr(address) + size), {}};
    o.allowed.resize(size);
    for (uint32_t i = 0; i < size; ++i) {
      const uint32_t a = address + i;
      o.allowed[i] = in_arena(a) ? allowed(a) : ByteSet::of(mem(a));
      if (o.allowed[i].any) ++loose_;
      if (!o.allowed[i].has(o.bytes[i])) {
        printf("judge: the software renderer's byte %02x at %08x is not among those allowed\n",
               o.bytes[i], a);
        o.allowed[i].add(o.bytes[i]);
        ++errors_;
      }
    }
    return o;
  }

  // A step of the GPU that reads `from` and writes `to`. It runs once for
  // each value a byte it reads may hold (the software renderer works in
  // guest memory, so each run is the same step in another world), and the
  // bytes it writes may hold what any of the runs wrote there. Two runs over
  // outputs of all zeros and all ones tell the bytes it writes from those it
  // leaves.
  void gpu_step(const Step& s, Range from, Range to, bool screen) {
    std::vector<ByteSet> sources(from.size());
    std::vector<uint32_t> any;
    uint32_t worlds = 1;
    for (uint32_t i = 0; i < from.size(); ++i) {
      sources[i] = read(from.start + i, true);
      if (sources[i].any) any.push_back(from.start + i);
      worlds = std::max<uint32_t>(worlds, sources[i].n);
    }
    const std::vector<uint8_t> before(guest_ptr(ARENA), guest_ptr(ARENA) + ARENA_BYTES);
    auto restore = [&] {
      memcpy(guest_ptr(ARENA), before.data(), ARENA_BYTES);
      native_mark_pages_written(ARENA, ARENA_END);
    };
    auto output = [&] { return std::vector<uint8_t>(guest_ptr(to.start), guest_ptr(to.end)); };
    auto run_with = [&](const std::function<void()>& set) {
      set();
      native_mark_pages_written(ARENA, ARENA_END);
      run_step(s);
      std::vector<uint8_t> out = output();
      restore();
      return out;
    };
    const std::vector<uint8_t> zeros = run_with([&] { memset(guest_ptr(to.start), 0, to.size()); });
    const std::vector<uint8_t> ones =
        run_with([&] { memset(guest_ptr(to.start), 0xFF, to.size()); });
    std::vector<std::vector<uint8_t>> outs;
    for (uint32_t k = 1; k < worlds; ++k)
      outs.push_back(run_with([&] {
        for (uint32_t i = 0; i < from.size(); ++i) {
          const ByteSet& v = sources[i];
          if (v.n > 1) *guest_ptr(from.start + i) = v.v[std::min<uint32_t>(k, v.n - 1)];
        }
      }));
    std::vector<uint8_t> flipped;
    if (!any.empty())
      flipped = run_with([&] {
        for (uint32_t a : any) *guest_ptr(a) ^= 0xFF;
      });
    run_step(s);
    const std::vector<uint8_t> main = output();
    for (uint32_t i = 0; i < to.size(); ++i) {
      const uint32_t a = to.start + i;
      if (!in_arena(a)) continue;
      Cell& c = cell(a);
      ByteSet picture;
      if (zeros[i] == ones[i]) {
        picture = ByteSet::of(main[i]);
        for (const std::vector<uint8_t>& o : outs) picture.add(o[i]);
        if (!flipped.empty() && flipped[i] != main[i]) picture.any = true;
      } else {
        // A byte the step leaves: the picture holds what the GPU had of it.
        picture = ordered(main[i], landing(c));
        if (c.flags & UNFLUSHED) picture.add(c.g);
      }
      // A renderer may also do the step on the CPU: guest memory then holds
      // the picture itself.
      ByteSet under = c.h;
      if (screen) {
        // The transfer on the GPU marks guest memory's bytes; those of the
        // buffer's last screen picture, still there, keep their mark.
        const bool marked = (c.flags & (PICTURE | SCREEN)) == (PICTURE | SCREEN);
        if (!marked) under.add(landing(c));
        ByteSet marks;
        for (uint8_t j = 0; j < under.n; ++j) {
          const uint8_t x = under.v[j];
          const bool mark = marked && c.o.has(x), plain = !mark || c.p.has(x);
          if (mark) marks.add(x);
          if (plain) marks.add(uint8_t(x ^ 1));
        }
        if (under.any) marks.any = true;
        c = Cell{};
        c.h = marks;
        c.o = marks;
        c.flags = PICTURE | SCREEN;
      } else {
        ByteSet old = under;
        old.add(landing(c));
        if ((c.flags & (PICTURE | SCREEN)) == PICTURE) old.add(c.o);
        c = Cell{};
        c.h = old;
        c.o = old;
        c.flags = PICTURE;
      }
      c.h.add(picture);
      c.p = picture;
      c.g = picture;
    }
  }

  std::vector<Cell> cells_;
  uint32_t loose_ = 0, errors_ = 0;
};

// ---------------------------------------------------------------------------
// The child: one renderer, the sequences of a file
// ---------------------------------------------------------------------------
void put32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }

// Each sequence starts from guest memory of bytes made from its seed, with
// nothing on the GPU and the resolution at 1x.
void start_sequence(const Sequence& q) {
  pica_reset_for_tests();
  pica_vk_reset_after_load();
  g_factor = 1;
  pica_vk_set_resolution(1, 1);
  const std::vector<uint8_t> bytes = random_fill(uint32_t(q.seed * 2654435761u), ARENA_BYTES);
  memcpy(guest_ptr(ARENA), bytes.data(), ARENA_BYTES);
  native_mark_pages_written(ARENA, ARENA_END);
}

// observed.bin: for each sequence its reads (the step, the address, the
// bytes; on the software side each byte's allowed others too).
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
      if (!a.any && a.n == 1) continue;
      ++count;
      put32(&extras, i);
      extras.push_back(char(a.any ? 0xFF : a.n));
      if (!a.any) extras.append(reinterpret_cast<const char*>(a.v), a.n);
    }
    put32(out, count);
    *out += extras;
  }
}

TEST(ScreenSequencesChild, DISABLED_Run) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  const std::string kind = getenv("QM_TEST_RENDERER");
  const std::string folder = getenv("QM_TEST_FOLDER");
  if (!start_renderer(kind)) return;
  const bool software = kind == "software";
  std::vector<Sequence> sequences = parse_sequences(qmtest::read_file(folder + "/sequences.txt"));
  Judge judge;
  std::string observed, resolved;
  uint32_t loose = 0, errors = 0;
  for (size_t n = 0; n < sequences.size(); ++n) {
    Sequence& q = sequences[n];
    start_sequence(q);
    if (software) judge.start();
    std::vector<Observation> seen;
    for (uint32_t i = 0; i < q.steps.size(); ++i) {
      Step& s = q.steps[i];
      if (s.fill == Fill::Same || s.fill == Fill::Under || s.fill == Fill::Mark) {
        ASSERT_TRUE(software) << "an unresolved fill reached the " << kind << " child";
        s.bytes = judge.resolve(s);
        s.fill = Fill::Given;
      }
      if (software) {
        judge.step(s, i, &seen);
        continue;
      }
      run_step(s);
      if (s.op == Op::Dma) seen.push_back({i, s.to, qmtest::get_guest(s.to, s.size), {}});
      if (s.op == Op::Read) seen.push_back({i, s.to, qmtest::get_guest(s.to, s.size), {}});
    }
    if (software) {
      seen.push_back(judge.finish(uint32_t(q.steps.size())));
      loose += judge.loose();
    } else {
      pica_vk_write_back_all();
      seen.push_back({uint32_t(q.steps.size()), ARENA, qmtest::get_guest(ARENA, ARENA_BYTES), {}});
    }
    write_observations(&observed, seen, software);
    resolved += sequence_text(q);
    printf("sequence %zu\n", n);
    fflush(stdout);
  }
  errors = judge.errors();
  qmtest::write_file(folder + "/" + kind + ".bin", observed);
  if (software) qmtest::write_file(folder + "/resolved.txt", resolved);
  if (vk_device) {
    EXPECT_EQ(vk_device->validation_messages.load(), 0) << "the validation layer spoke";
  }
  EXPECT_EQ(errors, 0u) << "the judge disallowed the software renderer's own bytes";
  printf("ran %zu sequences, %u bytes judged loosely\n", sequences.size(), loose);
}

// ---------------------------------------------------------------------------
// The parent
// ---------------------------------------------------------------------------
struct Reader {
  const std::string& data;
  size_t at = 0;
  uint32_t u32() {
    uint32_t v = 0;
    if (at + 4 <= data.size()) memcpy(&v, data.data() + at, 4);
    at += 4;
    return v;
  }
  std::string bytes(size_t n) {
    std::string s = at + n <= data.size() ? data.substr(at, n) : std::string();
    at += n;
    return s;
  }
  bool ok() const { return at <= data.size(); }
};

// The hardware's reads of one sequence against the software's: "" when
// every byte is allowed, else where the first read parts.
std::string judge_sequence(const Sequence& q, Reader& want, Reader& got, uint64_t* loose) {
  std::string verdict;
  const uint32_t reads = want.u32();
  if (got.u32() != reads) return "the children made different reads";
  for (uint32_t r = 0; r < reads; ++r) {
    const uint32_t step = want.u32(), address = want.u32(), size = want.u32();
    const std::string bytes = want.bytes(size);
    const uint32_t extras = want.u32();
    std::vector<std::string> allowed(size);
    for (uint32_t e = 0; e < extras; ++e) {
      const uint32_t i = want.u32();
      const uint8_t n = uint8_t(want.bytes(1)[0]);
      if (n == 0xFF) ++*loose;
      if (i < size) allowed[i] = n == 0xFF ? std::string(1, '*') : want.bytes(n);
    }
    if (got.u32() != step || got.u32() != address || got.u32() != size)
      return "the children made different reads";
    const std::string seen = got.bytes(size);
    if (!want.ok() || !got.ok()) return "a child's file is cut short";
    if (!verdict.empty()) continue;
    uint32_t apart = 0, first = 0;
    for (uint32_t i = 0; i < size; ++i) {
      if (seen[i] == bytes[i] || allowed[i] == "*" || allowed[i].find(seen[i]) != std::string::npos)
        continue;
      if (apart++ == 0) first = i;
    }
    if (!apart) continue;
    char line[256];
    std::string allowed_text;
    for (char c : allowed[first]) {
      char x[8];
      snprintf(x, sizeof x, " or %02x", uint8_t(c));
      allowed_text += x;
    }
    snprintf(line, sizeof line,
             "%u of %u bytes apart, the first at %08x: %02x where %02x%s is allowed", apart, size,
             address + first, uint8_t(seen[first]), uint8_t(bytes[first]), allowed_text.c_str());
    verdict = (step < q.steps.size()
                   ? "step " + std::to_string(step + 1) + " (" + step_line(q.steps[step]) + ")"
                   : std::string("the end (every picture landed)")) +
              ": " + line;
  }
  return verdict;
}

struct Outcome {
  std::string error;                  // a child failed
  bool unavailable = false;           // no such renderer here
  std::vector<Sequence> resolved;     // as the software child ran them
  std::vector<std::string> verdicts;  // "" for each that passed
  double seconds[2] = {};             // each child's time
  uint64_t loose = 0;                 // bytes read that were allowed any value
};

qmtest::ChildResult run_child(const std::string& kind, const std::string& folder,
                              const std::string& tmp) {
  qmtest::ChildCommand c = qmtest::own_test_command(
      "ScreenSequencesChild.DISABLED_Run",
      {{"QM_TEST_RENDERER", kind}, {"QM_TEST_FOLDER", folder}, {"TMPDIR", tmp}});
  c.timeout_s = 3600;
  // Each sequence says so when it is done: a stuck child is ended early.
  c.quiet_s = 300;
  c.progress = "sequence ";
  return qmtest::run_own_test(c);
}

// The sequences on the software renderer: "" with software.bin and
// resolved.txt written, else why not.
std::string run_software(const std::vector<Sequence>& sequences, const std::string& folder,
                         const std::string& tmp) {
  std::string text;
  for (const Sequence& q : sequences) text += sequence_text(q);
  qmtest::write_file(folder + "/sequences.txt", text);
  const qmtest::ChildResult sw = run_child("software", folder, tmp);
  return sw.exit_code == 0 ? "" : "the software child failed:\n" + sw.output;
}

// The sequences on the software renderer and on `kind`, compared.
Outcome run_pair(const std::string& kind, const std::vector<Sequence>& sequences,
                 const std::string& folder, const std::string& tmp) {
  Outcome o;
  const auto started = std::chrono::steady_clock::now();
  o.error = run_software(sequences, folder, tmp);
  const auto software_done = std::chrono::steady_clock::now();
  if (!o.error.empty()) return o;
  std::filesystem::rename(folder + "/resolved.txt", folder + "/sequences.txt");
  o.resolved = parse_sequences(qmtest::read_file(folder + "/sequences.txt"));
  qmtest::ChildResult hw = run_child(kind, folder, tmp);
  if (hw.output.find("unavailable: ") != std::string::npos) {
    o.unavailable = true;
    return o;
  }
  if (hw.exit_code != 0) {
    o.error = "the " + kind + " child failed:\n" + hw.output;
    return o;
  }
  const auto done = std::chrono::steady_clock::now();
  o.seconds[0] = std::chrono::duration<double>(software_done - started).count();
  o.seconds[1] = std::chrono::duration<double>(done - software_done).count();
  const std::string want_data = qmtest::read_file(folder + "/software.bin");
  const std::string got_data = qmtest::read_file(folder + "/" + kind + ".bin");
  Reader want{want_data}, got{got_data};
  for (const Sequence& q : o.resolved) o.verdicts.push_back(judge_sequence(q, want, got, &o.loose));
  std::filesystem::remove(folder + "/software.bin");
  std::filesystem::remove(folder + "/" + kind + ".bin");
  return o;
}

// Smaller sequences than q: runs of steps left out, then single steps made
// smaller (fewer boxes, fewer bytes).
std::vector<Sequence> shrink_candidates(const Sequence& q, bool steps) {
  std::vector<Sequence> out;
  const size_t n = q.steps.size();
  if (steps) {
    for (size_t run = std::max<size_t>(n / 2, 1);; run /= 2) {
      for (size_t at = 0; at + run <= n; at += run) {
        Sequence c = q;
        c.steps.erase(c.steps.begin() + long(at), c.steps.begin() + long(at + run));
        out.push_back(c);
      }
      if (run == 1) break;
    }
    return out;
  }
  for (size_t i = 0; i < n; ++i) {
    const Step& s = q.steps[i];
    for (size_t b = 0; s.boxes.size() > 1 && b < s.boxes.size(); ++b) {
      Sequence c = q;
      c.steps[i].boxes.erase(c.steps[i].boxes.begin() + long(b));
      out.push_back(c);
    }
    const bool sized = s.op == Op::Write || s.op == Op::Host || s.op == Op::Flush ||
                       s.op == Op::GxFlush || s.op == Op::Service || s.op == Op::Free ||
                       s.op == Op::Read || s.op == Op::Dma;
    if (sized && s.size > 1) {
      const uint32_t half = s.size / 2;
      for (int side = 0; side < 2; ++side) {
        Sequence c = q;
        Step& t = c.steps[i];
        if (side == 1) {
          t.to += half;
          if (t.op == Op::Dma) t.from += half;
          if (t.fill == Fill::Given) t.bytes.erase(t.bytes.begin(), t.bytes.begin() + half);
          if (t.fill == Fill::Random) {
            t.bytes = random_fill(t.value, t.size);
            t.bytes.erase(t.bytes.begin(), t.bytes.begin() + half);
            t.fill = Fill::Given;
          }
        }
        t.size -= half;
        if (t.fill == Fill::Given) t.bytes.resize(t.size);
        out.push_back(c);
      }
    }
  }
  return out;
}

struct Found {
  Sequence sequence;
  std::string verdict;
};

// Shrinks a failing sequence while it still fails: each round runs a batch
// of smaller candidates in one pair of children and keeps the first that
// fails.
Found shrink(const std::string& kind, Found f, const std::string& folder, const std::string& tmp) {
  for (bool steps = true;;) {
    const std::vector<Sequence> candidates = shrink_candidates(f.sequence, steps);
    const Outcome o = candidates.empty() ? Outcome{} : run_pair(kind, candidates, folder, tmp);
    if (!o.error.empty()) {
      ADD_FAILURE() << "while shrinking: " << o.error;
      return f;
    }
    size_t i = 0;
    while (i < o.verdicts.size() && o.verdicts[i].empty()) ++i;
    if (i < o.verdicts.size()) {
      f = {o.resolved[i], o.verdicts[i]};
      steps = true;
      continue;
    }
    if (!steps) return f;
    steps = false;
  }
}

uint64_t setting(const char* name, uint64_t otherwise) {
  const char* v = getenv(name);
  return v && *v ? std::stoull(v, nullptr, 0) : otherwise;
}

// The seeds CI runs; under a sanitizer, whose builds check the memory and
// threads of the same steps at several times the cost, the first 250.
constexpr uint64_t FIRST_SEED = 1, SEEDS = qmtest::kUnderSanitizer ? 250 : 1500;
// Sequences a pair of children runs at a time, and failures shrunk.
constexpr size_t BATCH = 250, SHRUNK = 3;

void run_sequences(const std::string& kind) {
  const uint64_t first = setting("QM_SEQUENCE_SEED", FIRST_SEED);
  const uint64_t count = setting("QM_SEQUENCE_COUNT", SEEDS);
  const qmtest::TempDir folder("screen_sequences");
  const qmtest::TempDir tmp("screen_sequences_tmp");
  std::vector<Found> failed;
  for (uint64_t at = first; at < first + count; at += BATCH) {
    std::vector<Sequence> batch;
    for (uint64_t seed = at; seed < std::min(first + count, at + BATCH); ++seed)
      batch.push_back(generate(seed));
    const Outcome o = run_pair(kind, batch, folder.path(), tmp.path());
    if (o.unavailable) GTEST_SKIP() << "no " << kind << " renderer on this machine";
    ASSERT_EQ(o.error, "");
    printf(
        "seeds %llu-%llu: the software child %.1f s, the %s child %.1f s; %llu bytes read "
        "could hold anything\n",
        (unsigned long long)at, (unsigned long long)(at + batch.size() - 1), o.seconds[0],
        kind.c_str(), o.seconds[1], (unsigned long long)o.loose);
    for (size_t i = 0; i < o.verdicts.size(); ++i)
      if (!o.verdicts[i].empty()) failed.push_back({o.resolved[i], o.verdicts[i]});
  }
  std::string seeds;
  for (const Found& f : failed) seeds += " " + std::to_string(f.sequence.seed);
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i >= SHRUNK) {
      ADD_FAILURE() << "seed " << failed[i].sequence.seed << " on " << kind << ": "
                    << failed[i].verdict;
      continue;
    }
    const Found small = shrink(kind, failed[i], folder.path(), tmp.path());
    ADD_FAILURE() << "seed " << failed[i].sequence.seed << " on " << kind << ": "
                  << failed[i].verdict << "\nshrunk from " << failed[i].sequence.steps.size()
                  << " to " << small.sequence.steps.size() << " steps: " << small.verdict << "\n"
                  << sequence_text(small.sequence);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << count
                              << " sequences failed; their seeds:" << seeds;
}

// A seed stands for its sequence: the same steps, and on the software
// renderer the same bytes and the same allowances, in every run.
TEST(ScreenSequences, ASeedGivesTheSameSequenceAndTheSameSoftwareBytes) {
  std::vector<Sequence> sequences;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    sequences.push_back(generate(seed));
    EXPECT_EQ(sequence_text(generate(seed)), sequence_text(sequences.back())) << seed;
  }
  const qmtest::TempDir folder("screen_sequences"), tmp("screen_sequences_tmp");
  std::string runs[2][2];
  for (auto& run : runs) {
    ASSERT_EQ(run_software(sequences, folder.path(), tmp.path()), "");
    run[0] = qmtest::read_file(folder.path() + "/resolved.txt");
    run[1] = qmtest::read_file(folder.path() + "/software.bin");
    ASSERT_FALSE(run[1].empty());
  }
  EXPECT_TRUE(runs[0][0] == runs[1][0]) << "the resolved sequences differ";
  EXPECT_TRUE(runs[0][1] == runs[1][1]) << "the software bytes differ";
}

TEST(ScreenSequences, VulkanReadsAreTheSoftwareRenderersWithinTheStatedLimits) {
  run_sequences("vulkan");
}

TEST(ScreenSequences, OpenGlReadsAreTheSoftwareRenderersWithinTheStatedLimits) {
  run_sequences("opengl");
}

}  // namespace
