#include "tests/render/sequences/sequence.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

namespace qmtest::sequences {

namespace {

const char* const OP_NAMES[OP_COUNT] = {"draw",  "depth",    "two",  "sample", "large", "write",
                                        "flush", "gxflush",  "host", "cfg",    "free",  "vblank",
                                        "churn", "transfer", "copy", "dma",    "fill",  "read",
                                        "send",  "save",     "load"};
const char* const FILL_NAMES[] = {"random", "value", "bytes", "same", "under", "mark"};
const char* const CHURN_NAMES[CHURN_COUNT] = {"batches",    "targets", "copies",
                                              "resolution", "held",    "depths"};
const char* const SEND_NAMES[] = {"fs", "soc"};

template <size_t N>
int name_index(const char* const (&names)[N], const std::string& word) {
  for (size_t i = 0; i < N; ++i)
    if (word == names[i]) return int(i);
  return -1;
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// The fields a step line may carry, by name.
struct Field {
  const char* name;
  uint32_t Step::*member;
  bool hex;
};
const Field FIELDS[] = {
    {"to", &Step::to, true},       {"from", &Step::from, true},   {"size", &Step::size, true},
    {"w", &Step::w, false},        {"h", &Step::h, false},        {"fmt", &Step::fmt, false},
    {"tw", &Step::tw, false},      {"th", &Step::th, false},      {"tfmt", &Step::tfmt, false},
    {"width", &Step::width, true}, {"gap", &Step::gap, true},     {"iwidth", &Step::iwidth, true},
    {"igap", &Step::igap, true},   {"flags", &Step::flags, true}, {"busy", &Step::busy, false},
};

}  // namespace

const char* op_name(Op op) { return OP_NAMES[int(op)]; }

uint32_t format_bytes(uint32_t format) {
  static constexpr uint32_t kBytes[5] = {4, 3, 2, 2, 2};
  return format < 5 ? kBytes[format] : 4;
}

std::vector<uint8_t> random_fill(uint32_t seed, uint32_t size) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = uint8_t(rng());
  return out;
}

std::vector<uint8_t> written_bytes(const Step& s) {
  if (s.fill == Fill::Random) return random_fill(s.value, s.size);
  if (s.fill == Fill::Value) return std::vector<uint8_t>(s.size, uint8_t(s.value));
  std::vector<uint8_t> b = s.bytes;
  b.resize(s.size);
  return b;
}

std::string step_line(const Step& s) {
  std::string l = OP_NAMES[int(s.op)];
  for (const Field& f : FIELDS) {
    const uint32_t v = s.*f.member;
    if (v) l += std::string(" ") + f.name + "=" + (f.hex ? hex(v) : std::to_string(v));
  }
  const bool writes = s.op == Op::Write || s.op == Op::Host;
  if (s.op == Op::Churn)
    l += std::string(" value=") + CHURN_NAMES[s.value % CHURN_COUNT];
  else if (s.op == Op::Send)
    l += std::string(" value=") + SEND_NAMES[s.value % 2];
  else if (s.value && !(writes && s.fill != Fill::Random && s.fill != Fill::Value))
    l += " value=" + hex(s.value);
  if (writes) {
    l += std::string(" fill=") + FILL_NAMES[int(s.fill)];
    if (s.fill == Fill::Given) {
      l += " bytes=";
      for (uint8_t b : s.bytes) {
        char x[3];
        snprintf(x, sizeof x, "%02x", b);
        l += x;
      }
    }
  }
  if (!s.boxes.empty()) {
    l += " boxes=";
    for (size_t i = 0; i < s.boxes.size(); ++i) {
      const PicaSceneBox& b = s.boxes[i];
      l += (i ? ";" : "") + std::to_string(b.x0) + "," + std::to_string(b.y0) + "," +
           std::to_string(b.x1) + "," + std::to_string(b.y1) + "," + std::to_string(b.rgb);
    }
  }
  return l;
}

std::string sequence_text(const Sequence& q) {
  std::string t = "sequence " + std::to_string(q.seed) + (q.queued ? " queued" : "") + "\n";
  for (const Step& s : q.steps) t += step_line(s) + "\n";
  return t + "end\n";
}

bool parse_step(const std::string& line, Step* s) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  const int op = name_index(OP_NAMES, word);
  if (op < 0) return false;
  *s = Step{};
  s->op = Op(op);
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    try {
      bool known = false;
      for (const Field& f : FIELDS) {
        if (key != f.name) continue;
        s->*f.member = uint32_t(std::stoul(value, nullptr, 0));
        known = true;
      }
      if (known) continue;
      if (key == "value") {
        const int churn = name_index(CHURN_NAMES, value), send = name_index(SEND_NAMES, value);
        if (s->op == Op::Churn && churn >= 0)
          s->value = uint32_t(churn);
        else if (s->op == Op::Send && send >= 0)
          s->value = uint32_t(send);
        else
          s->value = uint32_t(std::stoul(value, nullptr, 0));
      } else if (key == "fill") {
        const int f = name_index(FILL_NAMES, value);
        if (f < 0) return false;
        s->fill = Fill(f);
      } else if (key == "bytes") {
        for (size_t i = 0; i + 1 < value.size(); i += 2)
          s->bytes.push_back(uint8_t(std::stoul(value.substr(i, 2), nullptr, 16)));
      } else if (key == "boxes") {
        std::istringstream boxes(value);
        std::string box;
        while (std::getline(boxes, box, ';')) {
          PicaSceneBox b{};
          if (sscanf(box.c_str(), "%u,%u,%u,%u,%u", &b.x0, &b.y0, &b.x1, &b.y1, &b.rgb) != 5)
            return false;
          s->boxes.push_back(b);
        }
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::vector<Sequence> parse_sequences(const std::string& text, std::string* errors) {
  std::vector<Sequence> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("sequence ", 0) == 0) {
      out.emplace_back();
      std::istringstream head(line.substr(9));
      std::string mode;
      head >> out.back().seed;
      while (head >> mode) out.back().queued |= mode == "queued";
    } else if (line != "end" && !line.empty() && !out.empty()) {
      Step s;
      if (!parse_step(line, &s)) *errors += "cannot read the step '" + line + "'\n";
      out.back().steps.push_back(s);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The generator
// ---------------------------------------------------------------------------
namespace {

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
      d.from =
          depths_buffer(DEPTHS_COUNT - 1) + (chance(50) ? 0 : DEPTHS_W * DEPTHS_H * 4 - d.size);
      d.to = scratch_.start;
      q.steps.push_back(d);
    }
    while (q.steps.size() < n) {
      const uint32_t kind = pick(1000);
      std::vector<Step> run;
      if (kind < 100)
        run = run_of_four();
      else if (kind < 180)
        run = copy_run();
      else if (kind < 220)
        run = depth_run();
      else if (kind < 240)
        run = mark_run();
      else if (kind < 290)
        run = odd_transfer();
      else if (kind < 310)
        run = fast_edge();
      else if (kind < 330)
        run = halving_edge();
      else if (kind < 355)
        run = downscale_run();
      else if (kind < 380)
        run = region_run();
      else if (kind < 395)
        run = dma_overlap_run();
      else if (kind < 410)
        run = host_under_run();
      else if (kind < 425)
        run = same_size_run();
      else if (kind < 433)
        run = held_run();
      else if (kind < 463)
        run = gapped_over_older_run();
      else if (kind < 478)
        run = last_line_run();
      else if (kind < 493)
        run = narrow_holes_run();
      else if (kind < 508)
        run = downscale_over_itself_run();
      else if (kind < 523)
        run = fast_over_itself_run();
      else if (kind < 538)
        run = copy_again_run();
      else if (kind < 553)
        run = cpu_copy_into_target_run();
      else if (kind < 568)
        run = held_again_run();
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

 private:
  struct Target {
    uint32_t address, w, h, format;
    Range range() const { return {address, address + w * h * format_bytes(format)}; }
  };

  uint32_t pick(uint32_t n) { return n ? uint32_t(rng_() % n) : 0; }
  bool chance(uint32_t percent) { return pick(100) < percent; }
  // A target's colour format: RGBA8 most, as games draw; RGB5A1, RGB565
  // and RGBA4 too. (RGB8 colour buffers are not drawn by the software
  // renderer: it has no picture of theirs to judge by. RGB8 comes as a
  // transfer's output.)
  uint32_t format() {
    static constexpr uint32_t kOthers[3] = {2, 3, 4};
    return chance(55) ? 0 : kOthers[pick(3)];
  }
  // The transfer engine's number of a colour buffer's format: RGB565 and
  // RGB5A1 trade places.
  static uint32_t gx_format(uint32_t colour) {
    static constexpr uint32_t kGx[5] = {0, 1, 3, 2, 4};
    return kGx[colour % 5];
  }

  // The objects, in a random order with random gaps between them: some
  // share pages with their neighbours. Some sequences have a second target
  // at the first's address (another size or format, or another shape of the
  // same bytes), one inside it, a depth buffer, an RGBA8 target 48 rows
  // high (whose GPU copy is laid into 64), large targets outside the arena.
  // A target lies at the start of the judged window at VRAM's end.
  void place() {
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

  Range any_object() { return objects_[pick(uint32_t(objects_.size()))]; }
  const Target& any_target() { return targets_[pick(uint32_t(targets_.size()))]; }
  const Target* rgba8_target(uint32_t w = 0) {
    std::vector<const Target*> out;
    for (const Target& t : targets_)
      if (t.format == 0 && (!w || t.w == w)) out.push_back(&t);
    return out.empty() ? nullptr : out[pick(uint32_t(out.size()))];
  }
  // A target the 64 x 64 depth buffer serves.
  const Target* side_64() {
    std::vector<const Target*> out;
    for (const Target& t : targets_)
      if (t.w == 64 && t.h <= 64) out.push_back(&t);
    return out.empty() ? nullptr : out[pick(uint32_t(out.size()))];
  }

  // The judged range an object lies in: the arena or VRAM's last bytes.
  static Range judged_around(uint32_t a) {
    return a >= VRAM_WINDOW ? Range{VRAM_WINDOW, VRAM_END} : Range{ARENA, ARENA_END};
  }

  // A piece of r: all of it, a page of it, a few bytes, a run, or reaching
  // past one of its edges; always inside the judged range it lies in.
  Range piece(Range r) {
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
  Range flushed() {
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

  Step draw(const Target& t) {
    Step s;
    s.op = Op::Draw;
    s.to = t.address, s.w = t.w, s.h = t.h, s.fmt = t.format;
    s.boxes = boxes(3);
    return s;
  }

  Step large() {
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

  Step write_into(const Target& t) {
    Step s;
    s.op = Op::Write;
    const Range written = piece(t.range());
    s.to = written.start, s.size = std::min(written.size(), 0x4000u);
    s.fill = chance(70) ? Fill::Random : Fill::Under;
    s.value = uint32_t(rng_());
    last_write_ = {s.to, s.to + s.size};
    return s;
  }

  // A transfer from a target (t, else any, or the game's linear buffer)
  // into the screen buffer, a copy output or over a target, in one of the
  // modes games use.
  Step transfer(const Target* t = nullptr) {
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
      s.to =
          copy_out_.start < in_end && s.from < copy_out_.end ? copy_out2_.start : copy_out_.start;
      s.flags &= ~0x20u;
    }
    return s;
  }

  // A target transferred over its own bytes, in its own format and tiled
  // layout, whole or halved both ways (or moved raw), a row of tiles or a
  // few pixels on or back: the engine's stated order gives each byte.
  Step transfer_over_itself() {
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

  Step copy() {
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

  Step fill() {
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

  // The order the faults of late pictures hide in: the game writes part of
  // a target, something lands or looks at the target (a VBlank, work
  // elsewhere, a read of another part, a neighbour drawn, a flush or fill
  // beside it on a page they share, a save), the game flushes (or not),
  // something reads.
  std::vector<Step> run_of_four() {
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

  // The game's CPU writes a few bytes into a judged window of a large
  // target, without a flush.
  Step write_into_large() {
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

  // What a GPU-made copy leaves the renderers: an image of `w` x `h` pixels
  // of `format` at `address`.
  struct Image {
    uint32_t address, w, h, format;
    uint32_t bytes() const { return w * h * format_bytes(format); }
  };

  // A TextureCopy the renderers may make on the GPU: a whole target, one row
  // of its tiles a line, into `to` with `gap` bytes between the lines.
  Step gpu_copy(const Target& t, uint32_t to, uint32_t gap, Image* made) {
    Step s;
    s.op = Op::Copy;
    s.from = t.address, s.to = to, s.size = t.range().size();
    const uint32_t b = format_bytes(t.format);
    s.iwidth = s.width = b * t.w * 8;
    s.gap = gap;
    *made = {to, t.w + gap / (8 * b), t.h, t.format};
    return s;
  }
  static uint32_t copy_extent(const Target& t, uint32_t gap) {
    return t.range().size() + gap * (t.h / 8 - 1);
  }

  // The boxes of a sampled texture into an RGBA8 target of the same size or
  // twice it (each pixel takes one texel): none when there is none.
  bool sample_of(const Image& texture, Step* s) {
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
  Step transfer_of(const Image& in, Range out, Image* made) {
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
  std::vector<Step> copy_run() {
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
          auto reach = [&s] {
            return s.width ? s.size + s.gap * ((s.size - 1) / s.width) : s.size;
          };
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
            const uint32_t at = copy.address + line + pick(t.h / 8 - 1) * (line + gap) + pick(gap);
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

  // A target shown on the screen (a picture the renderers make on the GPU,
  // its buffer's bytes marked), then the host writes bytes equal to its
  // marks over part of the buffer for the game, then something reads it.
  std::vector<Step> mark_run() {
    const Target* t = rgba8_target();
    if (!t || t->range().size() * 3 / 4 > screen_.size()) return {};
    std::vector<Step> out;
    out.push_back(draw(*t));
    Step s;
    s.op = Op::Transfer;
    s.from = t->address, s.tw = s.w = t->w, s.th = s.h = t->h;
    s.to = screen_.start;
    s.fmt = chance(70) ? 1 : 2;
    s.flags = s.fmt << 12;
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

  // Boxes into a 64-wide target tested against the depth buffer; a plain
  // draw when every depth is taken.
  Step depth_draw(const Target& t) {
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
  Step depth_read() {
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
  std::vector<Step> depth_run() {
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

  // Bytes from a side's first byte to past its last: w x h pixels of bpp
  // bytes, linear or tiled (a tiled width no multiple of 8 ends in part of
  // a tile reaching past its rows). At most what the side reaches.
  static uint32_t reach(bool tiled, uint32_t w, uint32_t h, uint32_t bpp) {
    if (!w || !h) return 0;
    if (!tiled) return w * h * bpp;
    return (((h - 1) & ~7u) * w + ((w - 1) & ~7u) * 8 + 64) * bpp;
  }
  static uint32_t in_reach(const Step& s) {
    return reach(!(s.flags & 2), s.tw, s.th, format_bytes((s.flags >> 8) & 7));
  }
  static uint32_t out_reach(const Step& s) {
    const uint32_t scale = (s.flags >> 24) & 3;
    const bool tiled = ((s.flags & 2) != 0) != ((s.flags & 0x20) != 0);
    return reach(tiled, scale ? s.w / 2 : s.w, scale == 2 ? s.h / 2 : s.h,
                 format_bytes((s.flags >> 12) & 7));
  }

  // A transfer's output in a copy output, the screen buffer or the scratch
  // buffer that it fits in, at its start or further in, apart from its
  // input; false when none has room.
  bool place_output(Step* s) {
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
  void maybe_read_output(const Step& s, std::vector<Step>* out) {
    if (!chance(30)) return;
    Step r;
    r.op = Op::Read;
    r.to = s.to;
    r.size = std::min(out_reach(s), judged_around(s.to).end - s.to);
    if (r.size) out->push_back(r);
  }

  static Step churn_step(Churn kind) {
    Step s;
    s.op = Op::Churn;
    s.value = uint32_t(kind);
    return s;
  }

  // The transfer placed in the judged space, and maybe a read of it: none
  // where no place fits.
  std::vector<Step> placed_and_read(Step s) {
    if (!place_output(&s)) return {};
    std::vector<Step> out = {s};
    maybe_read_output(s, &out);
    return out;
  }

  // A transfer from a target of a size that is no whole number of tiles:
  // widths and heights from 1 up, in any mode and scaling, now and then
  // into a narrow tiled layout (1 to 7 pixels wide) 4 rows past a multiple
  // of 8 high.
  std::vector<Step> odd_transfer() {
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
  std::vector<Step> fast_edge() {
    const Target* t = rgba8_target();
    if (!t) return {};
    Step s;
    s.op = Op::Transfer;
    s.from = t->address;
    if (chance(60)) {
      s.tw = s.w = t->w;
      s.h = 8 * pick(t->h / 8) + 1 + pick(7);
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
  std::vector<Step> halving_edge() {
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

  // At the start, before anything drew: bands into eleven held targets and
  // a depth draw in one list (their records first), the depth buffer read,
  // then the same list again, whose downloads outgrow the batch's room
  // before the read depth buffer's; then something reads it.
  std::vector<Step> downloads_run() {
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

  // The rows a GPU copy's image holds past its picture: the target 48 rows
  // high is laid into 64. Its copy's 64 rows halved both ways, with the 16
  // past the picture holding zeros (the GPU may halve them), a repeated
  // byte of another value, the bytes they had, or a picture still on its
  // way there (the CPU must); then the output sampled or read.
  std::vector<Step> downscale_run() {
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
  void halve_then_look(uint32_t from, uint32_t w, uint32_t h, const Range& other,
                       std::vector<Step>* out) {
    Step s;
    s.op = Op::Transfer;
    s.from = from, s.tw = s.w = w, s.th = s.h = h;
    s.flags = 0x2000020;
    s.to = chance(80) ? other.start : screen_.start;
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

  // Work past the end of VRAM's region, which cuts it there, or that ends
  // just there: a copy the way the GPU copies, a transfer's output or input,
  // a fill, a DMA, a GPU copy's down-scale's output; then the window's tail
  // read now and then.
  std::vector<Step> region_run() {
    std::vector<Step> out;
    const Target& t = chance(50) ? vtarget_ : any_target();
    const uint32_t b = format_bytes(t.format);
    // How far past the end: not at all, or by a little.
    auto past = [&](uint32_t most) {
      return chance(35) || most < 0x10 ? 0u : std::min(most, 0x10 * (1 + pick(0x40)));
    };
    Step s;
    switch (pick(6)) {
      case 0: {  // a copy of a whole target, a row of its tiles a line
        if (chance(70)) out.push_back(draw(t));
        const uint32_t gap = chance(30) ? 8 * b * 8 : 0, extent = copy_extent(t, gap);
        Image made{};
        const uint32_t cut = past(extent - 0x10);
        s = gpu_copy(t, VRAM_END - extent + cut, gap, &made);
        if (s.to < vtail_.start) return {};
        out.push_back(s);
        if (!cut && sample_of(made, &s)) out.push_back(s);
        break;
      }
      case 1: {  // a transfer's output
        if (chance(70)) out.push_back(draw(t));
        s.op = Op::Transfer;
        s.from = t.address, s.tfmt = gx_format(t.format);
        s.tw = s.w = t.w, s.th = s.h = t.h;
        s.fmt = pick(5);
        s.flags = pick(3) << 24 | (chance(50) ? 0x20u : 0u) | s.tfmt << 8 | s.fmt << 12;
        const uint32_t need = out_reach(s);
        s.to = VRAM_END - need + past(need - 1);
        if (s.to < vtail_.start) return {};
        out.push_back(s);
        break;
      }
      case 2: {  // a transfer's input, from the tail, into a copy output
        s.op = Op::Transfer;
        s.tfmt = pick(5), s.fmt = pick(5);
        s.tw = s.w = 8 * (1 + pick(8)), s.th = s.h = 8 * (1 + pick(8));
        s.flags = pick(3) << 24 | (chance(50) ? 0x20u : 0u) | s.tfmt << 8 | s.fmt << 12;
        const uint32_t need = in_reach(s);
        s.from = VRAM_END - need + past(need - 1);
        if (s.from < vtail_.start || !place_output(&s)) return {};
        out.push_back(s);
        break;
      }
      case 3: {  // a fill
        s.op = Op::Fill;
        s.width = 16 + 8 * pick(3);
        const uint32_t n = 0x10 * (1 + pick(0x100));
        s.to = VRAM_END - n;
        s.size = n + past(0x400);
        s.value = uint32_t(rng_());
        out.push_back(s);
        break;
      }
      case 4: {  // a DMA into the tail
        const Range from = piece(any_object());
        s.op = Op::Dma;
        s.from = from.start, s.size = std::min(from.size(), vtail_.size());
        s.to = VRAM_END - s.size + past(s.size - 1);
        out.push_back(s);
        break;
      }
      default: {  // a GPU copy's down-scale into the tail
        const Target* u = rgba8_target();
        if (!u) return {};
        const Range into = chance(50) ? copy_out_ : copy_out2_;
        uint32_t rows = 8;
        while (rows < u->h) rows *= 2;
        if (u->w * rows * 4 > into.size()) return {};
        if (chance(80)) out.push_back(draw(*u));
        Image made{};
        out.push_back(gpu_copy(*u, into.start, 0, &made));
        s.op = Op::Transfer;
        s.from = into.start, s.tw = s.w = u->w, s.th = s.h = rows;
        s.flags = 0x2000020;
        const uint32_t need = u->w / 2 * rows / 2 * 4;
        s.to = VRAM_END - need + past(need - 1);
        out.push_back(s);
        break;
      }
    }
    if (chance(50)) {
      Step r;
      r.op = Op::Read;
      const Range p =
          chance(50) ? piece(vtail_) : Range{VRAM_END - 0x10 * (1 + pick(0x100)), VRAM_END};
      r.to = p.start, r.size = p.size();
      out.push_back(r);
    }
    return out;
  }

  // A target on its way, then a DMA whose source overlaps its destination,
  // with the target's picture in the source's part outside the
  // destination: the destination starts where the target ends, or ends
  // where it starts.
  std::vector<Step> dma_overlap_run() {
    const Target& t = any_target();
    Step d = draw(t);
    d.boxes.insert(d.boxes.begin(), PicaSceneBox{0, 0, 16, 16, pick(8)});
    Step s;
    s.op = Op::Dma;
    s.size = 0x10 * (2 + pick(0x7F));
    const uint32_t shift = 1 + pick(std::min(s.size - 1, 0x200u));
    if (chance(50)) {
      s.to = t.range().end, s.from = s.to - shift;
    } else {
      s.to = t.address - s.size, s.from = s.to + shift;
    }
    if (s.to < ARENA || s.to + s.size > ARENA_END || s.from + s.size > ARENA_END) return {};
    std::vector<Step> out = {d, s};
    if (chance(40)) {
      Step r;
      r.op = Op::Read;
      r.to = t.address, r.size = t.range().size();
      out.push_back(r);
    }
    return out;
  }

  // A target on its way, the host writes for the game the bytes under it
  // (those it was made over) over part of it, then the target is copied
  // the way the GPU copies, and the copy sampled or read.
  std::vector<Step> host_under_run() {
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
  std::vector<Step> same_size_run() {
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

  // Held pictures (kept in host memory while the game wrote under them):
  // two targets of one list over the same bytes written under and held at a
  // resolution change, the newer over the older; one forgotten under a
  // fill; then more held than the bound, so that the oldest lands at once.
  // Or one held picture landed in part by a read, then the game flushes
  // bytes it never changed over the piece left, and reads there.
  std::vector<Step> held_run() {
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

  // A gapped GPU copy over an older GPU copy, which lies in its lines past
  // its `size` bytes or wholly in one of its gaps; then the older one
  // sampled or halved (its image stale where the new lines went, still
  // standing in the gaps), or read, or the new one sampled.
  std::vector<Step> gapped_over_older_run() {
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
  std::vector<Step> last_line_run() {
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

  // A flush of r, through the cache or the GX queue.
  Step flush_of(const Range& r) {
    Step s;
    s.op = chance(75) ? Op::Flush : Op::GxFlush;
    s.to = r.start, s.size = r.size();
    return s;
  }

  static Step read_of(uint32_t start, uint32_t end) {
    Step s;
    s.op = Op::Read;
    s.to = start, s.size = end - start;
    return s;
  }

  // An RGBA8 target a 2x2 halving takes whole, any of them.
  const Target* halvable_target() {
    const Target* t = nullptr;
    for (const Target& u : targets_)
      if (u.format == 0 && u.w % 16 == 0 && u.h % 16 == 0 && (!t || chance(50))) t = &u;
    return t;
  }

  // A picture a GPU down-scale made, then a narrow tiled transfer over it
  // (a layout 4 pixels wide, 4 rows past a multiple of 8 high: as many
  // pixels as its span has places, yet holes between its stripes), the
  // game's write in one of the holes not flushed till after it.
  std::vector<Step> narrow_holes_run() {
    const Target* t = halvable_target();
    if (!t) return {};
    const bool first = chance(50);
    const Range into = first ? copy_out_ : copy_out2_, other = first ? copy_out2_ : copy_out_;
    std::vector<Step> out;
    if (chance(80)) out.push_back(draw(*t));
    Image copy{};
    out.push_back(gpu_copy(*t, into.start, 0, &copy));
    Step s;
    s.op = Op::Transfer;
    s.from = into.start, s.tw = s.w = t->w, s.th = s.h = t->h;
    s.flags = 0x2000020;
    s.to = other.start;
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
  std::vector<Step> downscale_over_itself_run() {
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
    Step s;
    s.op = Op::Transfer;
    s.from = into.start, s.tw = s.w = t->w, s.th = s.h = t->h;
    s.flags = 0x2000020;
    s.to = into.start + 0x100 * (1 + pick(room / 0x100));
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
  std::vector<Step> fast_over_itself_run() {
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

  // A GPU copy of a 64 x 64 RGBA8 target, then one of the 64 x 48 target
  // into the same place (the same image size: the renderer may take the
  // older copy's image again), the rows past its picture zeros, then the
  // 64 rows halved: those rows must come out as zeros, not the older
  // copy's pixels.
  std::vector<Step> copy_again_run() {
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
  std::vector<Step> cpu_copy_into_target_run() {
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

  // Held pictures taken by reads, with no work elsewhere: two targets of
  // one list, the newer inside the older, the game's write under both; a
  // read of part of the newer takes both (the older kept in part), a read
  // of the older's part beside it lands that. Then a target apart drawn,
  // written under and read in part: taking it leaves the earlier ones held,
  // as what is held is far from the bound; the write under both flushed,
  // then read.
  std::vector<Step> held_again_run() {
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

  Step step() {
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
          const uint32_t first =
              (o.start & ~(PAGE - 1)) + PAGE * pick((o.size() + PAGE - 1) / PAGE);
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
          s.from = o.start, s.to = o.start + 0x10 * (1 + pick(16)) + (chance(50) ? 0 : 0);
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

  std::mt19937_64 rng_;
  std::vector<Target> targets_;
  std::vector<Range> objects_;
  Range copy_out_{}, copy_out2_{}, screen_{}, buffer_{}, scratch_{}, depth_{};
  Target vtarget_{};
  Range vtail_{};
  Range last_write_{};
  bool overlapped_ = false, large_ = false, same_size_ = false;
  uint32_t depth_colours_ = 0;  // the colours (so depths) depth draws took
};

}  // namespace

Sequence generate(uint64_t seed) { return Generator(seed).make(seed); }

}  // namespace qmtest::sequences
