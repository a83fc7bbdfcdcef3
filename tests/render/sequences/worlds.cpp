#include "tests/render/sequences/worlds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <tuple>

#include "render/render.h"
#include "runtime/runtime.h"
#include "tests/gpu/gx_model.h"
#include "tests/render/sequences/steps.h"

namespace qmtest::sequences {

namespace {

bool overlaps(uint32_t a, uint32_t b, const Span& s) { return a < s.end && s.start < b; }

// The bytes a step writes into guest memory other than a depth draw's own
// depth buffer: whatever the GPU kept of a buffer there is forgotten.
bool writes_into(const Step& s, const Span& d) {
  switch (s.op) {
    case Op::Draw:
    case Op::Sample:
      return overlaps(s.to, s.to + s.w * s.h * format_bytes(s.fmt), d);
    case Op::Depth:
      return s.from != d.start && overlaps(s.to, s.to + s.w * s.h * format_bytes(s.fmt), d);
    case Op::Two:
      return overlaps(s.to, s.to + s.w * s.h * format_bytes(s.fmt), d) ||
             overlaps(s.from, s.from + s.tw * s.th * format_bytes(s.tfmt), d);
    case Op::Transfer:
    case Op::Copy: {
      const Sides io = gx_sides(s);
      return overlaps(io.out.start, io.out.end, d);
    }
    case Op::Dma:
    case Op::Fill:
    case Op::Free:
    case Op::Service:
    case Op::Send:
      return overlaps(s.to, s.to + s.size, d);
    case Op::Churn:
    case Op::Load:
      return true;
    default:
      return false;
  }
}

// Whether a transfer or a copy reads the buffer.
bool reads(const Step& s, const Span& d) {
  if (s.op != Op::Transfer && s.op != Op::Copy) return false;
  const Sides io = gx_sides(s);
  return overlaps(io.in.start, io.in.end, d);
}

// One limit as a world run applies it: it runs step i, calling next to
// run a step as the rest of the world does.
using Next = std::function<void(const Step&)>;
class Applied {
 public:
  virtual ~Applied() = default;
  virtual void run(const Step& s, uint32_t i, const Next& next) = 0;
};

void put(uint32_t at, const std::vector<uint8_t>& bytes) {
  memcpy(guest_ptr(at), bytes.data(), bytes.size());
  native_mark_pages_written(at, at + uint32_t(bytes.size()));
}

// A depth buffer the GPU keeps its own bytes of while guest memory keeps
// those from before its draws, until a transfer or a copy reads it.
class UnreadDepth : public Applied {
 public:
  UnreadDepth(const Span& buffer, uint32_t first, bool retaken)
      : d_(buffer), first_(first), retaken_(retaken) {}

  void run(const Step& s, uint32_t index, const Next& next) override {
    const bool own = s.op == Op::Depth && s.from == d_.start;
    if (index < first_ || (!frozen_ && !own) || (index == first_ && !own)) return next(s);
    if (index == first_) frozen_ = true;
    if (own) {
      // The draw tests against the GPU's bytes; guest memory keeps its own
      // while the buffer is unread.
      const std::vector<uint8_t> guest(guest_ptr(d_.start), guest_ptr(d_.end));
      if (!gpu_.empty() && !retaken_) put(d_.start, gpu_);
      next(s);
      if (frozen_) {
        gpu_.assign(guest_ptr(d_.start), guest_ptr(d_.end));
        put(d_.start, guest);
      } else {
        gpu_.clear();
      }
      return;
    }
    const bool read = reads(s, d_);
    next(s);
    // From the next list on, its draws reach guest memory.
    if (read) frozen_ = false;
    if (writes_into(s, d_)) gpu_.clear();
  }

 private:
  Span d_;
  uint32_t first_;
  bool retaken_;
  bool frozen_ = false;
  std::vector<uint8_t> gpu_;
};

// A write whose bytes under a picture are lost: only the rest is written.
class LostWrite : public Applied {
 public:
  explicit LostWrite(const WorldSeeds::Lost& lost) : lost_(lost) {}
  void run(const Step& s, uint32_t i, const Next& next) override {
    if (s.op != Op::Write || i != lost_.step) return next(s);
    const std::vector<uint8_t> b = written_bytes(s);
    uint32_t at = s.to;
    const uint32_t end = s.to + uint32_t(b.size());
    auto write = [&](uint32_t a, uint32_t e) {
      if (a < e) memcpy(guest_ptr(a), b.data() + (a - s.to), e - a);
    };
    for (const Span& l : lost_.bytes) {
      const uint32_t a = std::max(l.start, s.to), e = std::min(l.end, end);
      if (a >= e) continue;
      write(at, a);
      at = e;
    }
    write(at, end);
  }

 private:
  const WorldSeeds::Lost& lost_;
};

// What a GPU step reads of guest memory through the GPU's own view
// (textures, a transfer's or a copy's input) and the targets whose images
// it draws into (kept by the renderer, which never saw an unflushed write).
void gpu_ranges(const Step& s, std::vector<Span>* read, std::vector<Span>* drawn) {
  const uint32_t out = s.to + s.w * s.h * format_bytes(s.fmt);
  switch (s.op) {
    case Op::Draw:
      drawn->push_back({s.to, out});
      break;
    case Op::Depth:
      drawn->push_back({s.to, out});
      drawn->push_back({s.from, s.from + s.w * s.h * 4});
      break;
    case Op::Two:
      drawn->push_back({s.to, out});
      drawn->push_back({s.from, s.from + s.tw * s.th * format_bytes(s.tfmt)});
      break;
    case Op::Sample:
      read->push_back({s.from, s.from + s.tw * s.th * format_bytes(s.tfmt)});
      drawn->push_back({s.to, out});
      break;
    case Op::Transfer:
    case Op::Copy:
      read->push_back(gx_sides(s).in);
      break;
    default:
      break;
  }
}

bool in_any(uint32_t a, const std::vector<Span>& spans) {
  for (const Span& s : spans)
    if (a >= s.start && a < s.end) return true;
  return false;
}

}  // namespace

bool GpuMade::reads(const Step& s) const {
  if (s.op != Op::Transfer && s.op != Op::Copy) return false;
  const Sides io = gx_sides(s);
  return std::any_of(spans_.begin(), spans_.end(),
                     [&](const Span& m) { return overlaps(io.in.start, io.in.end, m); });
}

bool GpuMade::step(const Step& s) {
  if (s.op == Op::Transfer || s.op == Op::Copy) {
    GxCommand c{};
    const bool gpu = reads(s) || !gx_command_of(s, &c);
    if (gpu) spans_.push_back(gx_sides(s).out);
    return gpu;
  }
  std::vector<Span> read;
  gpu_ranges(s, &read, &spans_);
  if (s.op == Op::Large) spans_.push_back({LARGE, large_target(LARGE_COUNT - 1).end});
  // Its targets lie anywhere.
  if (s.op == Op::Churn) spans_.push_back({0, 0xFFFFFFFFu});
  return false;
}

namespace {

// A write the GPU does not see until its flush: the bytes it held before
// stand for it in what the GPU reads and draws over: textures, and the
// input of a transfer or a copy the GPU may make (the CPU's sees the write).
class UnseenWrite : public Applied {
 public:
  explicit UnseenWrite(uint32_t step) : step_(step) {}

  void run(const Step& s, uint32_t i, const Next& next) override {
    const bool cpu_made = (s.op == Op::Transfer || s.op == Op::Copy) && !made_.reads(s);
    made_.step(s);
    if (s.op == Op::Write && i == step_) {
      bytes_ = {s.to, s.to + s.size};
      before_.assign(guest_ptr(s.to), guest_ptr(s.to + s.size));
      next(s);
      after_.assign(guest_ptr(s.to), guest_ptr(s.to + s.size));
      unseen_.assign(s.size, true);
      return;
    }
    if (s.op == Op::Load) unseen_.clear();
    std::vector<Span> read, drawn;
    if (!cpu_made) gpu_ranges(s, &read, &drawn);
    std::vector<uint32_t> swapped;
    for (uint32_t k = 0; k < unseen_.size(); ++k) {
      const uint32_t a = bytes_.start + k;
      if (!unseen_[k]) continue;
      // Written over since: no longer the write's.
      if (*guest_ptr(a) != after_[k]) {
        unseen_[k] = false;
        continue;
      }
      if (!in_any(a, read) && !in_any(a, drawn)) continue;
      *guest_ptr(a) = before_[k];
      swapped.push_back(k);
    }
    if (!swapped.empty()) native_mark_pages_written(bytes_.start, bytes_.end);
    next(s);
    for (uint32_t k : swapped) {
      const uint32_t a = bytes_.start + k;
      // A target's image kept the old byte where the draw left it: it lands
      // over the write. What the GPU only read holds the write again.
      if (in_any(a, drawn))
        unseen_[k] = false;
      else if (*guest_ptr(a) == before_[k])
        *guest_ptr(a) = after_[k];
    }
    if (!swapped.empty()) native_mark_pages_written(bytes_.start, bytes_.end);
    if (s.op == Op::Flush || s.op == Op::GxFlush)
      for (uint32_t k = 0; k < unseen_.size(); ++k)
        if (bytes_.start + k >= s.to && bytes_.start + k < s.to + s.size) unseen_[k] = false;
  }

 private:
  uint32_t step_;
  Span bytes_{};
  std::vector<uint8_t> before_, after_;
  std::vector<bool> unseen_;
  GpuMade made_;
};

// Two overlapping targets of one list, each drawn alone from guest memory
// as it was; the overlap holds the one that lands last.
class TwoApart : public Applied {
 public:
  TwoApart(uint32_t step, bool first_last) : step_(step), first_last_(first_last) {}
  void run(const Step& s, uint32_t i, const Next& next) override {
    if (s.op != Op::Two || i != step_) return next(s);
    Step a = s, b = s;
    a.op = b.op = Op::Draw;
    b.to = s.from, b.w = s.tw, b.h = s.th, b.fmt = s.tfmt;
    const Span ra{a.to, a.to + a.w * a.h * format_bytes(a.fmt)};
    const Span rb{b.to, b.to + b.w * b.h * format_bytes(b.fmt)};
    const std::vector<uint8_t> ga(guest_ptr(ra.start), guest_ptr(ra.end));
    const std::vector<uint8_t> gb(guest_ptr(rb.start), guest_ptr(rb.end));
    next(a);
    const std::vector<uint8_t> ia(guest_ptr(ra.start), guest_ptr(ra.end));
    put(ra.start, ga);
    put(rb.start, gb);
    next(b);
    const std::vector<uint8_t> ib(guest_ptr(rb.start), guest_ptr(rb.end));
    if (first_last_) {
      put(rb.start, ib);
      put(ra.start, ia);
    } else {
      put(ra.start, ia);
      put(rb.start, ib);
    }
  }

 private:
  uint32_t step_;
  bool first_last_;
};

// Guest memory's bytes over the range of a flush that changed what a
// picture on its way was made over: they stand when it lands.
class KeptFlush : public Applied {
 public:
  KeptFlush(const WorldSeeds& seeds, const Limit& l) : seeds_(seeds), limit_(l) {
    for (const Judged& j : judged_ranges())
      hardware_.emplace_back(guest_ptr(j.start), guest_ptr(j.end));
  }

  void run(const Step& s, uint32_t i, const Next& next) override {
    const bool landed = limit_.kind == Limit::KEPT_FLUSH_LANDED;
    // The bytes each picture is made over, as the software renderer leaves
    // guest memory: every older picture landed.
    if (landed)
      for (size_t k = 0; k < seeds_.kept.size(); ++k) {
        const WorldSeeds::Kept& kept = seeds_.kept[k];
        if (kept.made != i || !chosen(kept)) continue;
        std::vector<uint8_t>& base = made_[k];
        for (const Span& b : kept.bytes)
          base.insert(base.end(), guest_ptr(b.start), guest_ptr(b.end));
      }
    // A target drawn again after the host wrote under it: the renderer
    // lands its picture around the host's bytes and takes guest memory's as
    // its image, so the picture drawn now is made over the older one landed.
    std::vector<Span> read, drawn;
    gpu_ranges(s, &read, &drawn);
    for (const Span& d : drawn)
      if (hosted_since_drawn(d, i))
        for (uint32_t a = d.start; a < d.end; ++a)
          if (uint8_t* h = hardware(a)) *h = *guest_ptr(a);
    // The bytes a transfer or a copy writes, in address order: the model
    // runs once a step for all that asks.
    GxCommand command{};
    const bool gx = s.op == Op::Transfer || s.op == Op::Copy;
    const bool modelled = gx && gx_command_of(s, &command);
    std::vector<uint32_t> written;
    if (modelled)
      for (const GxModelByte& b : gx_model_run(command, gx_model_guest_memory()).written)
        written.push_back(b.address);
    land_under_command(s, modelled, written);
    const bool gpu_command = gx && (gpu_made_.reads(s) || !modelled);
    next(s);
    for (const Span& d : drawn) on_way_.push_back({d});
    if (gpu_command)
      on_way_.push_back(modelled ? runs_of(written) : std::vector<Span>{gx_sides(s).out});
    for (size_t k = 0; k < seeds_.kept.size(); ++k) {
      const WorldSeeds::Kept& kept = seeds_.kept[k];
      if (kept.step != i || !chosen(kept)) continue;
      size_t at = 0;
      for (const Span& b : kept.bytes)
        for (uint32_t a = b.start; a < b.end; ++a, ++at) {
          if (landed) {
            if (made_.count(k) && !written_since(kept.made, i, a)) *guest_ptr(a) = made_[k][at];
          } else if (uint8_t* h = hardware(a)) {
            *guest_ptr(a) = *h;
          }
        }
      native_mark_pages_written(kept.bytes.front().start, kept.bytes.back().end);
    }
    // What guest memory holds on the hardware when no picture lands early:
    // what the game and the host wrote, what a read landed, and what a
    // transfer or a copy the CPU makes wrote. The renderers keep one on the
    // GPU only when it reads what a GPU step made there (a target, a copy's
    // image); what GPU steps make is noted as they come.
    if (!gpu_made_.step(s))
      for (uint32_t a : written)
        if (uint8_t* h = hardware(a)) *h = *guest_ptr(a);
    for (const Span& r : settled(s)) {
      if (r.start == 0 && r.end == 0xFFFFFFFFu) {
        const std::vector<Judged>& ranges = judged_ranges();
        for (size_t j = 0; j < ranges.size(); ++j)
          hardware_[j].assign(guest_ptr(ranges[j].start), guest_ptr(ranges[j].end));
        continue;
      }
      for (uint32_t a = r.start; a < r.end; ++a)
        if (uint8_t* h = hardware(a)) *h = *guest_ptr(a);
    }
    steps_.push_back(s);
  }

 private:
  bool chosen(const WorldSeeds::Kept& k) const { return limit_.all || k.step == limit_.step; }
  uint8_t* hardware(uint32_t a) {
    const std::vector<Judged>& ranges = judged_ranges();
    for (size_t j = 0; j < ranges.size(); ++j)
      if (a >= ranges[j].start && a < ranges[j].end) return &hardware_[j][a - ranges[j].start];
    return nullptr;
  }
  // The ranges a step writes for the game, or lands.
  static std::vector<Span> settled(const Step& s) {
    switch (s.op) {
      case Op::Write:
      case Op::Host:
      case Op::Service:
      case Op::Read:
      case Op::Fill:
      case Op::Free:
        return {{s.to, s.to + s.size}};
      case Op::Dma:
      case Op::Send:
        return {{s.from, s.from + s.size}, {s.to, s.to + s.size}};
      case Op::Save:
      case Op::Load:
        return {{0, 0xFFFFFFFFu}};
      default:
        return {};
    }
  }
  // A command that writes over part of a GPU picture on its way lands all
  // of it first; one it writes over whole is forgotten, never landing.
  // `written`: what a modelled transfer or copy writes, in address order.
  void land_under_command(const Step& s, bool modelled, const std::vector<uint32_t>& written) {
    if (!modelled && s.op != Op::Fill && s.op != Op::Dma && s.op != Op::Free) return;
    // How many bytes of [start, end) the step writes.
    auto count = [&](uint32_t start, uint32_t end) -> uint64_t {
      if (s.op != Op::Transfer && s.op != Op::Copy) {
        const uint32_t size = s.op == Op::Dma ? uint32_t(guest_memory_fit(s.to, s.size)) : s.size;
        const uint32_t a = std::max(start, s.to), b = std::min<uint64_t>(end, uint64_t(s.to) + size);
        return a < b ? b - a : 0;
      }
      return uint64_t(std::lower_bound(written.begin(), written.end(), end) -
                      std::lower_bound(written.begin(), written.end(), start));
    };
    std::vector<std::vector<Span>> left;
    for (const std::vector<Span>& m : on_way_) {
      uint64_t n = 0, bytes = 0;
      for (const Span& l : m) {
        n += count(l.start, l.end);
        bytes += l.end - l.start;
      }
      if (n == 0) {
        left.push_back(m);
        continue;
      }
      // Its lines alone: what lies in a gapped copy's gaps is not its.
      if (n < bytes)
        for (const Span& l : m)
          for (uint32_t a = l.start; a < l.end; ++a)
            if (uint8_t* h = hardware(a)) *h = *guest_ptr(a);
    }
    on_way_ = std::move(left);
  }

  // The runs of addresses in order.
  static std::vector<Span> runs_of(const std::vector<uint32_t>& written) {
    std::vector<Span> out;
    for (uint32_t a : written)
      if (!out.empty() && out.back().end == a)
        ++out.back().end;
      else if (out.empty() || out.back().end < a)
        out.push_back({a, a + 1});
    return out;
  }

  // Whether the game's CPU or the host wrote byte `a` after step `made`
  // and before step `now`.
  bool written_since(uint32_t made, uint32_t now, uint32_t a) const {
    for (uint32_t i = made + 1; i < now && i < steps_.size(); ++i) {
      const Step& s = steps_[i];
      const bool writes =
          s.op == Op::Write || s.op == Op::Host || s.op == Op::Service || s.op == Op::Send;
      if (writes && a >= s.to && a < s.to + s.size) return true;
    }
    return false;
  }

  // Whether the host wrote into target `d` after a GPU step before step
  // `now` last drew into it.
  bool hosted_since_drawn(const Span& d, uint32_t now) const {
    bool hosted = false;
    for (uint32_t i = std::min<uint32_t>(now, uint32_t(steps_.size())); i-- > 0;) {
      const Step& s = steps_[i];
      if ((s.op == Op::Host || s.op == Op::Service) && overlaps(s.to, s.to + s.size, d))
        hosted = true;
      std::vector<Span> read, drawn;
      gpu_ranges(s, &read, &drawn);
      for (const Span& o : drawn)
        if (overlaps(d.start, d.end, o)) return hosted;
    }
    return false;
  }

  const WorldSeeds& seeds_;
  Limit limit_;
  std::vector<std::vector<uint8_t>> hardware_;
  std::map<size_t, std::vector<uint8_t>> made_;
  std::vector<Step> steps_;
  GpuMade gpu_made_;
  // GPU pictures, by their lines: targets drawn, outputs the GPU may make.
  std::vector<std::vector<Span>> on_way_;
};

// The order a world's limits wrap a step in: the outer ones see what the
// inner ones do. A kept flush sees the step whole; the lost write alone
// stands for the write itself.
int layer(Limit::Kind k) {
  switch (k) {
    case Limit::KEPT_FLUSH:
    case Limit::KEPT_FLUSH_LANDED:
      return 0;
    case Limit::UNSEEN_WRITE:
      return 1;
    case Limit::UNREAD_DEPTH:
    case Limit::UNREAD_DEPTH_RETAKEN:
      return 2;
    case Limit::TWO_APART:
      return 3;
    case Limit::LOST_WRITE:
      return 4;
  }
  return 5;
}

std::unique_ptr<Applied> applied(const WorldSeeds& seeds, const Limit& l) {
  switch (l.kind) {
    case Limit::LOST_WRITE:
      for (const WorldSeeds::Lost& lost : seeds.lost)
        if (lost.step == l.step) return std::make_unique<LostWrite>(lost);
      return nullptr;
    case Limit::UNREAD_DEPTH:
    case Limit::UNREAD_DEPTH_RETAKEN:
      for (const WorldSeeds::Depth& d : seeds.depths)
        if (d.step == l.step)
          return std::make_unique<UnreadDepth>(d.buffer, d.step,
                                               l.kind == Limit::UNREAD_DEPTH_RETAKEN);
      return nullptr;
    case Limit::UNSEEN_WRITE:
      return std::make_unique<UnseenWrite>(l.step);
    case Limit::TWO_APART:
      return std::make_unique<TwoApart>(l.step, l.first_last);
    case Limit::KEPT_FLUSH:
    case Limit::KEPT_FLUSH_LANDED:
      return std::make_unique<KeptFlush>(seeds, l);
  }
  return nullptr;
}

// Runs the steps of one world: its limits, one for each step they name
// (a limit at every step of its kind is one for each).
class WorldRun {
 public:
  WorldRun(const WorldSeeds& seeds, const World& w) {
    std::vector<Limit> limits;
    for (const Limit& l : w.limits) {
      if (!l.all || l.kind == Limit::KEPT_FLUSH || l.kind == Limit::KEPT_FLUSH_LANDED) {
        limits.push_back(l);
        continue;
      }
      if (l.kind == Limit::LOST_WRITE)
        for (const WorldSeeds::Lost& lost : seeds.lost)
          if (!lost.bytes.empty()) limits.push_back({l.kind, lost.step});
      if (l.kind == Limit::UNSEEN_WRITE)
        for (const WorldSeeds::Write& w : seeds.writes) limits.push_back({l.kind, w.step});
    }
    std::stable_sort(limits.begin(), limits.end(),
                     [](const Limit& a, const Limit& b) { return layer(a.kind) < layer(b.kind); });
    for (const Limit& l : limits)
      if (auto a = applied(seeds, l)) applied_.push_back(std::move(a));
  }

  void step(const Step& s, uint32_t i) { go(0, s, i); }

 private:
  void go(size_t k, const Step& s, uint32_t i) {
    if (k == applied_.size()) return run_step(s);
    applied_[k]->run(s, i, [&](const Step& t) { go(k + 1, t, i); });
  }
  std::vector<std::unique_ptr<Applied>> applied_;
};

}  // namespace

const char* Limit::kind_name(Kind k) {
  static const char* const kNames[KINDS] = {
      "lost write", "unread depth",      "unseen write",        "two apart",
      "kept flush", "kept flush landed", "unread depth retaken"};
  return kNames[k];
}

std::string Limit::name() const {
  char line[80];
  if (all)
    snprintf(line, sizeof line, "%s at every step", kind_name(kind));
  else
    snprintf(line, sizeof line, "%s at step %u%s", kind_name(kind), step + 1,
             kind == TWO_APART ? (first_last ? ", the first last" : ", the second last") : "");
  return line;
}

std::string World::name() const {
  std::string out;
  for (const Limit& l : limits) out += (out.empty() ? "" : " and ") + l.name();
  return out;
}

std::vector<World> worlds_of(const WorldSeeds& seeds) {
  std::vector<Limit> out;
  size_t lost = 0;
  for (const WorldSeeds::Lost& l : seeds.lost)
    if (!l.bytes.empty()) out.push_back({Limit::LOST_WRITE, l.step}), ++lost;
  if (lost > 1) out.push_back({Limit::LOST_WRITE, 0, true});
  for (const WorldSeeds::Depth& d : seeds.depths) {
    out.push_back({Limit::UNREAD_DEPTH, d.step});
    out.push_back({Limit::UNREAD_DEPTH_RETAKEN, d.step});
  }
  for (const WorldSeeds::Write& w : seeds.writes) out.push_back({Limit::UNSEEN_WRITE, w.step});
  if (seeds.writes.size() > 1) out.push_back({Limit::UNSEEN_WRITE, 0, true});
  for (uint32_t step : seeds.twos) {
    out.push_back({Limit::TWO_APART, step, false, false});
    out.push_back({Limit::TWO_APART, step, false, true});
  }
  std::vector<uint32_t> flushes;
  for (const WorldSeeds::Kept& k : seeds.kept)
    if (flushes.empty() || flushes.back() != k.step) flushes.push_back(k.step);
  for (const Limit::Kind kind : {Limit::KEPT_FLUSH, Limit::KEPT_FLUSH_LANDED}) {
    for (uint32_t step : flushes) out.push_back({kind, step});
    if (flushes.size() > 1) out.push_back({kind, 0, true});
  }
  std::vector<World> worlds;
  for (const Limit& l : out) worlds.push_back({{l}});
  return worlds;
}

namespace {

// What the screen may show of each buffer in a world, as the presenter
// reads it: guest memory's bytes, or where the game wrote without a flush
// since, what a GPU reader may still find there (the bytes before).
class WorldLooks {
 public:
  explicit WorldLooks(const Sequence& q) {
    for (const auto& [address, size] : screen_buffers(q)) {
      if (!size) continue;
      Buffer& b = buffers_.emplace_back();
      b.start = address;
      b.gpu.assign(guest_ptr(address), guest_ptr(address + size));
      b.written = b.gpu;
      b.unflushed.assign(size, false);
    }
  }

  void before(const Step& s) {
    if (s.op != Op::Write) return;
    for (Buffer& b : buffers_)
      for (uint32_t k = 0; k < b.gpu.size(); ++k)
        if (b.start + k >= s.to && b.start + k < s.to + s.size) b.unflushed[k] = true;
  }

  void after(const Step& s, uint32_t i, std::vector<Observation>* out) {
    // Steps whose bytes stand whatever they were: the write is gone there.
    const bool sets = s.op == Op::Flush || s.op == Op::GxFlush || s.op == Op::Host ||
                      s.op == Op::Service || s.op == Op::Fill || s.op == Op::Free ||
                      s.op == Op::Dma || s.op == Op::Send;
    for (Buffer& b : buffers_) {
      const uint8_t* now = guest_ptr(b.start);
      for (uint32_t k = 0; k < b.gpu.size(); ++k) {
        const uint32_t a = b.start + k;
        if (s.op == Op::Write) {
          if (a >= s.to && a < s.to + s.size) b.written[k] = now[k];
        } else if (s.op == Op::Load || now[k] != b.written[k] ||
                   (sets && a >= s.to && a < s.to + s.size)) {
          b.unflushed[k] = false;
        }
        if (!b.unflushed[k]) b.gpu[k] = now[k];
      }
      if (!screen_due(s)) continue;
      const bool same = b.looked && std::equal(b.gpu.begin(), b.gpu.end(), b.view.begin()) &&
                        std::equal(b.guest.begin(), b.guest.end(), now);
      if (same) continue;
      b.looked = true;
      b.guest.assign(now, now + b.gpu.size());
      b.view = b.gpu;
      out->push_back({i, b.start, b.guest, {}, {}, {}, {}});
      if (b.view != b.guest) out->push_back({i, b.start, b.view, {}, {}, {}, {}});
    }
  }

 private:
  struct Buffer {
    uint32_t start = 0;
    std::vector<uint8_t> gpu;      // what a GPU reader may find
    std::vector<uint8_t> written;  // the game's bytes as its last write left them
    std::vector<bool> unflushed;
    bool looked = false;
    std::vector<uint8_t> guest, view;  // the last look
  };
  std::vector<Buffer> buffers_;
};

}  // namespace

std::vector<Observation> run_world(const Sequence& q, const WorldSeeds& seeds, const World& w,
                                   std::vector<Observation>* screens) {
  start_sequence(q);
  WorldRun run(seeds, w);
  std::unique_ptr<WorldLooks> looks;
  if (screens) {
    screens->clear();
    looks = std::make_unique<WorldLooks>(q);
  }
  std::vector<Observation> seen;
  for (uint32_t i = 0; i < q.steps.size(); ++i) {
    const Step& s = q.steps[i];
    if (looks) looks->before(s);
    run.step(s, i);
    if (looks) looks->after(s, i, screens);
    if (s.op == Op::Dma || s.op == Op::Read || s.op == Op::Send)
      seen.push_back({i,
                      s.to,
                      std::vector<uint8_t>(guest_ptr(s.to), guest_ptr(s.to + s.size)),
                      {},
                      {},
                      {},
                      {}});
  }
  land_everything();
  const uint32_t end = uint32_t(q.steps.size());
  for (const Judged& j : judged_ranges())
    seen.push_back(
        {end, j.start, std::vector<uint8_t>(guest_ptr(j.start), guest_ptr(j.end)), {}, {}, {}, {}});
  return seen;
}

namespace {

// Whether two limits can hold in one world: not two forms of one limit at
// one step, nor a limit and its own kind at every step.
// The kind a limit's forms share: two forms of one limit never hold at once.
int family(Limit::Kind k) {
  if (k == Limit::KEPT_FLUSH_LANDED) return Limit::KEPT_FLUSH;
  if (k == Limit::UNREAD_DEPTH_RETAKEN) return Limit::UNREAD_DEPTH;
  return k;
}

bool together(const Limit& a, const Limit& b) {
  if (family(a.kind) != family(b.kind)) return true;
  return a.kind == b.kind && !a.all && !b.all && a.step != b.step;
}


// A run's looks at a buffer that stand at step t: the last recorded at or
// before it (two where a GPU reader may find other bytes).
std::vector<const Observation*> looks_at(const std::vector<Observation>& looks, uint32_t address,
                                         uint32_t t) {
  std::vector<const Observation*> out;
  for (const Observation& o : looks) {
    if (o.address != address || o.step > t) continue;
    if (!out.empty() && o.step > out[0]->step) out.clear();
    if (out.empty() || o.step == out[0]->step) out.push_back(&o);
  }
  return out;
}

// The step a look of the software child's stands until: the buffer's next.
uint32_t look_end(const std::vector<Observation>& looks, size_t k) {
  uint32_t end = UINT32_MAX;
  for (const Observation& o : looks)
    if (o.address == looks[k].address && o.step > looks[k].step) end = std::min(end, o.step);
  return end;
}

bool gives(const std::vector<const Observation*>& looks, size_t i, uint8_t x) {
  for (const Observation* o : looks)
    if (i < o->bytes.size() && o->bytes[i] == x) return true;
  return false;
}

}  // namespace

WorldsVerdict judge_by_worlds(const Sequence& q, const WorldSeeds& seeds,
                              std::vector<Observation>* seen, std::vector<Observation>* screens,
                              size_t most_joined, size_t most_moving) {
  WorldsVerdict v;
  if (screens)
    for (const Observation& o : *screens)
      for (const ByteSet& a : o.allowed) v.screen_before += a.any;
  for (const Observation& o : *seen)
    for (const ByteSet& a : o.allowed) v.loose_before += a.any;
  const bool screens_loose = v.screen_before > 0;
  if (!v.loose_before && !screens_loose) return v;
  // The transfers and VBlanks, after which the screen is looked at.
  std::vector<uint32_t> due;
  for (uint32_t i = 0; i < q.steps.size(); ++i)
    if (screen_due(q.steps[i])) due.push_back(i);
  std::vector<World> singles = worlds_of(seeds);
  // QM_SEQUENCE_WORLDS: only the worlds of the kinds it names (comma-separated
  // kind names), to tell which kind explains a byte; "none" runs none.
  if (const char* only = getenv("QM_SEQUENCE_WORLDS")) {
    const std::string kinds = std::string(",") + only + ",";
    singles.erase(std::remove_if(singles.begin(), singles.end(),
                                 [&](const World& w) {
                                   return kinds.find(std::string(",") +
                                                     Limit::kind_name(w.limits[0].kind) + ",") ==
                                          std::string::npos;
                                 }),
                  singles.end());
  }
  // Each world's reads and, where the screen may show anything, its looks;
  // and the looks of the software run itself, through the same eyes: a GPU
  // reader may find there what the game's writes not flushed yet replaced.
  std::vector<std::vector<Observation>> runs, looks;
  auto run = [&](const World& w) {
    looks.emplace_back();
    runs.push_back(run_world(q, seeds, w, screens_loose ? &looks.back() : nullptr));
  };
  std::vector<Observation> plain;
  if (screens_loose) run_world(q, seeds, World{}, &plain);
  for (const World& w : singles) run(w);
  // Whether the looks of run w give a value the software run's do not at a
  // step a look of the software child's stands for; *wanted, where the
  // judge let that byte show anything.
  auto screen_moves = [&](size_t w, bool* wanted) {
    bool moved = false;
    for (size_t k = 0; screens_loose && k < screens->size(); ++k) {
      const Observation& o = (*screens)[k];
      const uint32_t end = look_end(*screens, k);
      for (uint32_t t : due) {
        if (t < o.step || t >= end) continue;
        const std::vector<const Observation*> base = looks_at(plain, o.address, t);
        for (const Observation* g : looks_at(looks[w], o.address, t))
          for (size_t i = 0; i < g->bytes.size() && i < o.allowed.size(); ++i) {
            if (gives(base, i, g->bytes[i])) continue;
            moved = true;
            *wanted = *wanted || o.allowed[i].any;
          }
      }
    }
    return moved;
  };
  auto moves = [&](const std::vector<Observation>& run, size_t r, size_t i) {
    return r < run.size() && i < run[r].bytes.size() && run[r].bytes[i] != (*seen)[r].bytes[i];
  };
  // Every combination of the limits that meet the sequence and may hold at
  // once is a world too: a limit may change what another finds, whether or
  // not either moves a byte alone (a write lost under a picture that lands
  // late; a write lost under the second of two targets of one list, landing
  // last where only the first drew). Past most_joined, those of the limits
  // whose worlds move a read or a look, up to most_moving.
  std::vector<size_t> moving, moving_loose;
  for (size_t w = 0; w < runs.size(); ++w) {
    bool moved = false, loose = false;
    for (size_t r = 0; r < seen->size(); ++r)
      for (size_t i = 0; i < (*seen)[r].bytes.size(); ++i) {
        if (!moves(runs[w], r, i)) continue;
        moved = true;
        loose = loose || (*seen)[r].allowed[i].any;
      }
    if (screen_moves(w, &loose)) moved = true;
    if (moved) moving.push_back(w);
    if (loose) moving_loose.push_back(w);
  }
  std::vector<World> joined;
  bool over = false;
  std::vector<size_t> chosen;
  // A lost or unseen write at every step is the world of each of them at
  // once: a join of them all runs that world again.
  size_t each[Limit::KINDS] = {};
  bool every[Limit::KINDS] = {};
  for (const World& w : singles) {
    const Limit& l = w.limits[0];
    if (l.all)
      every[l.kind] = true;
    else
      ++each[l.kind];
  }
  auto whole = [&](const Limit& l) {
    if (l.all || !every[l.kind] || (l.kind != Limit::LOST_WRITE && l.kind != Limit::UNSEEN_WRITE))
      return false;
    size_t have = 1;
    for (size_t m : chosen) have += singles[m].limits[0].kind == l.kind;
    return have == each[l.kind];
  };
  size_t bound = most_joined;
  const std::function<void(const std::vector<size_t>&, size_t)> grow =
      [&](const std::vector<size_t>& from, size_t k0) {
        for (size_t k = k0; k < from.size() && !over; ++k) {
          const Limit& l = singles[from[k]].limits[0];
          bool fits = !whole(l);
          for (size_t m : chosen) fits = fits && together(singles[m].limits[0], l);
          if (!fits) continue;
          chosen.push_back(from[k]);
          if (chosen.size() > 1) {
            if (joined.size() == bound) {
              over = true;
            } else {
              joined.emplace_back();
              for (size_t m : chosen) joined.back().limits.push_back(singles[m].limits[0]);
            }
          }
          grow(from, k + 1);
          chosen.pop_back();
        }
      };
  std::vector<size_t> all_singles(singles.size());
  for (size_t w = 0; w < all_singles.size(); ++w) all_singles[w] = w;
  grow(all_singles, 0);
  // Past that, the joins of the moving limits, and each with each other
  // limit and with every limit of the other kinds before it at once (the
  // first form of each); past most_moving of those, the same of the
  // limits that move a byte that may hold anything alone.
  auto join_moving = [&](const std::vector<size_t>& from) {
    joined.clear();
    over = false;
    bound = most_moving;
    grow(from, 0);
    auto add = [&](const World& w) {
      if (over || w.limits.size() < 2) return;
      if (joined.size() == bound) {
        over = true;
        return;
      }
      joined.push_back(w);
    };
    for (size_t m : from) {
      const Limit& late = singles[m].limits[0];
      World before{{late}};
      for (size_t w = 0; w < singles.size(); ++w) {
        const Limit& early = singles[w].limits[0];
        if (std::find(from.begin(), from.end(), w) == from.end() && together(late, early))
          add({{late, early}});
        bool fits =
            family(early.kind) != family(late.kind) && (early.all || early.step < late.step);
        for (const Limit& have : before.limits) fits = fits && together(have, early);
        if (fits) before.limits.push_back(early);
      }
      if (before.limits.size() > 2) add(before);
    }
  };
  if (over) join_moving(moving);
  if (over && moving_loose.size() < moving.size()) join_moving(moving_loose);
  if (over) joined.clear();
  std::vector<World> all = singles;
  for (const World& w : joined) {
    all.push_back(w);
    run(w);
  }
  v.worlds = runs.size() + screens_loose;
  v.run = all;
  // Why a byte the worlds gave the values `s` stays anything (null: it
  // does not); `moved`: a world gave it a value the software run did not.
  auto left_why = [&](const ByteSet& s, bool moved) -> const char* {
    if (s.any) return "more values than a set keeps";
    if (over && moved) return "more combinations of the limits that meet the sequence than are run";
    return nullptr;
  };
  // What is left, by read and reason: how many bytes, and the first.
  std::map<std::pair<uint32_t, const char*>, std::pair<uint64_t, uint32_t>> left;
  for (size_t r = 0; r < seen->size(); ++r) {
    Observation& o = (*seen)[r];
    for (size_t i = 0; i < o.allowed.size(); ++i) {
      if (!o.allowed[i].any) continue;
      ByteSet s = ByteSet::of(o.bytes[i]);
      bool apart[Limit::KINDS] = {}, moved = false;
      for (size_t w = 0; w < runs.size(); ++w) {
        const std::vector<Observation>& run = runs[w];
        if (r >= run.size() || i >= run[r].bytes.size()) continue;
        s.add(run[r].bytes[i]);
        if (run[r].bytes[i] == o.bytes[i]) continue;
        moved = true;
        for (const Limit& l : all[w].limits) apart[l.kind] = true;
      }
      for (int k = 0; k < Limit::KINDS; ++k) v.apart[k] += apart[k];
      const char* why = left_why(s, moved);
      if (!why) {
        o.allowed[i] = s;
        continue;
      }
      ++v.loose_after;
      auto& l = left[{o.step, why}];
      if (!l.first++) l.second = uint32_t(o.address + i);
    }
  }
  for (const auto& [where, count] : left) {
    char line[200];
    snprintf(line, sizeof line, "%llu bytes from %08x in the read of step %u: %s (%llu worlds run)",
             (unsigned long long)count.first, count.second, where.first + 1, where.second,
             (unsigned long long)v.worlds);
    v.why.push_back(line);
  }
  if (!screens_loose) return v;
  std::map<std::tuple<uint32_t, uint32_t, const char*>, std::pair<uint64_t, uint32_t>> left_shown;
  for (size_t k = 0; k < screens->size(); ++k) {
    Observation& o = (*screens)[k];
    // A look stands until the buffer's next: what each run shows over its
    // steps, the software run's first.
    const uint32_t end = look_end(*screens, k);
    std::vector<const Observation*> base, given;
    for (uint32_t t : due) {
      if (t < o.step || t >= end) continue;
      for (const Observation* g : looks_at(plain, o.address, t)) base.push_back(g);
      for (const std::vector<Observation>& l : looks)
        for (const Observation* g : looks_at(l, o.address, t)) given.push_back(g);
    }
    for (size_t i = 0; i < o.allowed.size(); ++i) {
      if (!o.allowed[i].any) continue;
      ByteSet s = ByteSet::of(o.bytes[i]);
      for (const Observation* g : base)
        if (i < g->bytes.size()) s.add(g->bytes[i]);
      bool moved = false;
      for (const Observation* g : given) {
        if (i >= g->bytes.size()) continue;
        s.add(g->bytes[i]);
        moved = moved || !gives(base, i, g->bytes[i]);
      }
      const char* why = left_why(s, moved);
      if (!why) {
        o.allowed[i] = s;
        continue;
      }
      ++v.screen_after;
      auto& l = left_shown[{o.step, o.address, why}];
      if (!l.first++) l.second = uint32_t(o.address + i);
    }
  }
  for (const auto& [where, count] : left_shown) {
    char line[240];
    snprintf(line, sizeof line,
             "%llu bytes from %08x in the screen's picture of the buffer at %08x after step %u: "
             "%s (%llu worlds run)",
             (unsigned long long)count.first, count.second, std::get<1>(where),
             std::get<0>(where) + 1, std::get<2>(where), (unsigned long long)v.worlds);
    v.why.push_back(line);
  }
  return v;
}

}  // namespace qmtest::sequences
