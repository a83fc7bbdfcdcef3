#include "tests/render/sequences/sequence.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

namespace qmtest::sequences {

namespace {

const char* const OP_NAMES[OP_COUNT] = {
    "draw", "depth", "two",      "sample", "large", "write", "flush", "gxflush", "host", "cfg",
    "free", "vblank", "churn", "transfer", "copy", "dma", "fill", "read", "send", "save", "load"};
const char* const FILL_NAMES[] = {"random", "value", "bytes", "same", "under", "mark"};
const char* const CHURN_NAMES[CHURN_COUNT] = {"batches", "targets", "copies", "resolution",
                                              "held"};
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
    {"to", &Step::to, true},         {"from", &Step::from, true},    {"size", &Step::size, true},
    {"w", &Step::w, false},          {"h", &Step::h, false},         {"fmt", &Step::fmt, false},
    {"tw", &Step::tw, false},        {"th", &Step::th, false},       {"tfmt", &Step::tfmt, false},
    {"width", &Step::width, true},   {"gap", &Step::gap, true},      {"iwidth", &Step::iwidth, true},
    {"igap", &Step::igap, true},     {"flags", &Step::flags, true},   {"busy", &Step::busy, false},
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
    while (q.steps.size() < n) {
      const uint32_t kind = pick(100);
      std::vector<Step> run;
      if (kind < 10)
        run = run_of_four();
      else if (kind < 18)
        run = copy_run();
      else if (kind < 22)
        run = depth_run();
      else if (kind < 24)
        run = mark_run();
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
  // at the first's address (another size or format), one inside it, a
  // depth buffer, large targets outside the arena.
  void place() {
    struct Item {
      int kind;  // 0-2 targets, 3 copy output, 4 screen buffer, 5 game buffer, 6 scratch,
                 // 7 second copy output, 8 depth buffer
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
    for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[pick(uint32_t(i))]);
    uint32_t at = ARENA;
    for (const Item& it : items) {
      const uint32_t gaps[] = {0, 0x100 * (1 + pick(15)), 0x100 * (1 + pick(15)), PAGE};
      at += gaps[pick(4)];
      const Range r{at, at + it.size};
      at = r.end;
      if (it.kind == 0) targets_.push_back({r.start, 64, 64, first_format});
      if (it.kind == 1) targets_.push_back({r.start, big ? 64u : 32u, big ? 64u : 32u, second_format});
      if (it.kind == 2) targets_.push_back({r.start, 32, 32, third_format});
      if (it.kind == 3) copy_out_ = r;
      if (it.kind == 4) screen_ = r;
      if (it.kind == 5) buffer_ = r;
      if (it.kind == 6) scratch_ = r;
      if (it.kind == 7) copy_out2_ = r;
      if (it.kind == 8) depth_ = r;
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
    large_ = chance(8);
  }

  Range any_object() { return objects_[pick(uint32_t(objects_.size()))]; }
  const Target& any_target() { return targets_[pick(uint32_t(targets_.size()))]; }
  const Target* rgba8_target(uint32_t w = 0) {
    std::vector<const Target*> out;
    for (const Target& t : targets_)
      if (t.format == 0 && (!w || t.w == w)) out.push_back(&t);
    return out.empty() ? nullptr : out[pick(uint32_t(out.size()))];
  }
  const Target* side_64() {
    std::vector<const Target*> out;
    for (const Target& t : targets_)
      if (t.w == 64) out.push_back(&t);
    return out.empty() ? nullptr : out[pick(uint32_t(out.size()))];
  }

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
      s.to = copy_out_.start < in_end && s.from < copy_out_.end ? copy_out2_.start : copy_out_.start;
      s.flags &= ~0x20u;
    }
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
    if (out_w * out_h * format_bytes(s.fmt) > out.size()) s.flags = (s.flags & ~(3u << 24)) | 2u << 24;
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
    for (uint32_t k = 0, n = 1 + pick(3); k < n; ++k) {
      Step s;
      Image made{};
      switch (pick(7)) {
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
        default: {  // read
          s.op = Op::Read;
          const Range r = piece({copy.address, copy.address + copy.bytes()});
          s.to = r.start, s.size = r.size();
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

  // A depth buffer drawn, read by a transfer or a copy (from then on the
  // renderers write it back), drawn again, read.
  std::vector<Step> depth_run() {
    const Target* t = side_64();
    if (!depth_.end || !t) return {};
    std::vector<Step> out;
    out.push_back(depth_draw(*t));
    out.back().boxes.resize(1);
    if (chance(50)) {
      const Target d{depth_.start, 64, 64, 0};
      out.push_back(transfer(&d));
    } else {
      Step s;
      s.op = Op::Copy;
      s.from = depth_.start;
      const Range to = chance(50) ? copy_out_ : copy_out2_;
      s.to = to.start;
      s.size = chance(60) ? depth_.size() : 0x100 * (1 + pick(depth_.size() / 0x100));
      if (chance(40)) s.iwidth = s.width = 0x800;
      out.push_back(s);
    }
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

  Step step() {
    Step s;
    // draw depth two sample large write flush gxflush host cfg free vblank churn transfer copy
    // dma fill read send save load
    const uint32_t weights[OP_COUNT] = {12, 3, 3, 4, large_ ? 2u : 0u, 14, 9, 3, 5, 2, 3, 4, 3,
                                        7,  6, 5, 5, 6, 2, 2, 3};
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
        // Another target of the same size or half of it (in its own
        // format), a copy output, or the game's buffer as 32 x 32 texels:
        // each pixel takes one texel.
        std::vector<Target> textures;
        for (const Target& u : targets_)
          if (u.address != t->address && (u.w == t->w || u.w * 2 == t->w)) textures.push_back(u);
        textures.push_back({buffer_.start, 32, 32, 0});
        if (t->w == 64) textures.push_back({copy_out_.start, 64, 64, 0});
        textures.push_back({copy_out2_.start, 32, 32, 0});
        // Never one the draw writes: a texture inside its own target reads
        // what the draw is writing, which no renderer defines.
        const Range out = t->range();
        textures.erase(std::remove_if(textures.begin(), textures.end(),
                                      [&](const Target& u) {
                                        return u.address < out.end && out.start < u.range().end;
                                      }),
                       textures.end());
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
        return transfer();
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
  Range last_write_{};
  bool overlapped_ = false, large_ = false;
  uint32_t depth_colours_ = 0;  // the colours (so depths) depth draws took
};

}  // namespace

Sequence generate(uint64_t seed) { return Generator(seed).make(seed); }

}  // namespace qmtest::sequences
