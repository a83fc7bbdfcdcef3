#include "tests/render/sequences/worlds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "render/render.h"
#include "runtime/runtime.h"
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

// A depth buffer the GPU keeps its own bytes of while guest memory keeps
// those from before its draws, until a transfer or a copy reads it.
class UnreadDepth {
 public:
  UnreadDepth(const Span& buffer, uint32_t first) : d_(buffer), first_(first) {}

  void run(const Step& s, uint32_t index) {
    const bool own = s.op == Op::Depth && s.from == d_.start;
    if (index < first_ || (!frozen_ && !own) || (index == first_ && !own)) {
      run_step(s);
      return;
    }
    if (index == first_) frozen_ = true;
    if (own) {
      // The draw tests against the GPU's bytes; guest memory keeps its own
      // while the buffer is unread.
      std::vector<uint8_t> guest(guest_ptr(d_.start), guest_ptr(d_.end));
      if (!gpu_.empty()) put(gpu_);
      run_step(s);
      if (frozen_) {
        gpu_.assign(guest_ptr(d_.start), guest_ptr(d_.end));
        put(guest);
      } else {
        gpu_.clear();
      }
      return;
    }
    const bool read = reads(s, d_);
    run_step(s);
    // From the next list on, its draws reach guest memory.
    if (read) frozen_ = false;
    if (writes_into(s, d_)) gpu_.clear();
  }

 private:
  void put(const std::vector<uint8_t>& bytes) {
    memcpy(guest_ptr(d_.start), bytes.data(), bytes.size());
    native_mark_pages_written(d_.start, d_.end);
  }
  Span d_;
  uint32_t first_;
  bool frozen_ = false;
  std::vector<uint8_t> gpu_;
};

// A write whose bytes under a picture are lost: only the rest is written.
void write_around(const Step& s, const std::vector<Span>& lost) {
  const std::vector<uint8_t> b = written_bytes(s);
  uint32_t at = s.to;
  const uint32_t end = s.to + uint32_t(b.size());
  auto put = [&](uint32_t a, uint32_t e) {
    if (a < e) memcpy(guest_ptr(a), b.data() + (a - s.to), e - a);
  };
  for (const Span& l : lost) {
    const uint32_t a = std::max(l.start, s.to), e = std::min(l.end, end);
    if (a >= e) continue;
    put(at, a);
    at = e;
  }
  put(at, end);
}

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
    case Op::Copy: {
      const Sides io = gx_sides(s);
      read->push_back(io.in);
      break;
    }
    default:
      break;
  }
}

bool in_any(uint32_t a, const std::vector<Span>& spans) {
  for (const Span& s : spans)
    if (a >= s.start && a < s.end) return true;
  return false;
}

void put(uint32_t at, const std::vector<uint8_t>& bytes) {
  memcpy(guest_ptr(at), bytes.data(), bytes.size());
  native_mark_pages_written(at, at + uint32_t(bytes.size()));
}

// A write the GPU does not see until its flush: the bytes it held before
// stand for it in what the GPU reads and draws over.
struct Unseen {
  Span bytes;
  std::vector<uint8_t> before, after;
  std::vector<bool> unseen;
};

// Runs the steps of one world.
class WorldRun {
 public:
  WorldRun(const WorldSeeds& seeds, const World& w) : seeds_(seeds), w_(w) {
    if (w.kind == World::UNREAD_DEPTH)
      for (const WorldSeeds::Depth& d : seeds.depths)
        if (d.step == w.step) depth_ = std::make_unique<UnreadDepth>(d.buffer, d.step);
  }

  void step(const Step& s, uint32_t i) {
    if (w_.kind == World::LOST_WRITE && s.op == Op::Write) {
      for (const WorldSeeds::Lost& l : seeds_.lost)
        if (l.step == i && (w_.all || w_.step == i)) return write_around(s, l.bytes);
    }
    if (depth_) return depth_->run(s, i);
    if (w_.kind == World::TWO_APART && s.op == Op::Two && i == w_.step) return two_apart(s);
    if (w_.kind == World::UNSEEN_WRITE) return unseen_step(s, i);
    run_step(s);
  }

 private:
  // Each target drawn alone from guest memory as it was; the overlap holds
  // the one that lands last.
  void two_apart(const Step& s) {
    Step a = s, b = s;
    a.op = b.op = Op::Draw;
    b.to = s.from, b.w = s.tw, b.h = s.th, b.fmt = s.tfmt;
    const Span ra{a.to, a.to + a.w * a.h * format_bytes(a.fmt)};
    const Span rb{b.to, b.to + b.w * b.h * format_bytes(b.fmt)};
    const std::vector<uint8_t> ga(guest_ptr(ra.start), guest_ptr(ra.end));
    const std::vector<uint8_t> gb(guest_ptr(rb.start), guest_ptr(rb.end));
    run_step(a);
    const std::vector<uint8_t> ia(guest_ptr(ra.start), guest_ptr(ra.end));
    put(ra.start, ga);
    put(rb.start, gb);
    run_step(b);
    const std::vector<uint8_t> ib(guest_ptr(rb.start), guest_ptr(rb.end));
    if (w_.first_last) {
      put(rb.start, ib);
      put(ra.start, ia);
    } else {
      put(ra.start, ia);
      put(rb.start, ib);
    }
  }

  void unseen_step(const Step& s, uint32_t i) {
    if (s.op == Op::Write && (w_.all || w_.step == i)) {
      Unseen u{{s.to, s.to + s.size}, {}, {}, {}};
      u.before.assign(guest_ptr(s.to), guest_ptr(s.to + s.size));
      run_step(s);
      u.after.assign(guest_ptr(s.to), guest_ptr(s.to + s.size));
      u.unseen.assign(s.size, true);
      writes_.push_back(std::move(u));
      return;
    }
    if (s.op == Op::Load) {
      writes_.clear();
      return run_step(s);
    }
    std::vector<Span> read, drawn;
    gpu_ranges(s, &read, &drawn);
    struct Swapped {
      Unseen* u;
      uint32_t at;
    };
    std::vector<Swapped> swapped;
    for (Unseen& u : writes_)
      for (uint32_t k = 0; k < u.unseen.size(); ++k) {
        const uint32_t a = u.bytes.start + k;
        if (!u.unseen[k]) continue;
        // Written over since: no longer the write's.
        if (*guest_ptr(a) != u.after[k]) {
          u.unseen[k] = false;
          continue;
        }
        if (!in_any(a, read) && !in_any(a, drawn)) continue;
        *guest_ptr(a) = u.before[k];
        swapped.push_back({&u, a});
      }
    if (!swapped.empty()) native_mark_pages_written(0, 0xFFFFFFFFu);
    run_step(s);
    for (const Swapped& w : swapped) {
      const uint32_t k = w.at - w.u->bytes.start;
      // A target's image kept the old byte where the draw left it: it lands
      // over the write. What the GPU only read holds the write again.
      if (in_any(w.at, drawn)) {
        w.u->unseen[k] = false;
      } else if (*guest_ptr(w.at) == w.u->before[k]) {
        *guest_ptr(w.at) = w.u->after[k];
      }
    }
    if (!swapped.empty()) native_mark_pages_written(0, 0xFFFFFFFFu);
    if (s.op == Op::Flush || s.op == Op::GxFlush)
      for (Unseen& u : writes_)
        for (uint32_t k = 0; k < u.unseen.size(); ++k)
          if (u.bytes.start + k >= s.to && u.bytes.start + k < s.to + s.size) u.unseen[k] = false;
  }

  const WorldSeeds& seeds_;
  const World& w_;
  std::unique_ptr<UnreadDepth> depth_;
  std::vector<Unseen> writes_;
};

}  // namespace

const char* World::kind_name(Kind k) {
  static const char* const kNames[KINDS] = {"lost write", "unread depth", "unseen write",
                                            "two apart"};
  return kNames[k];
}

std::string World::name() const {
  char line[80];
  if (all)
    snprintf(line, sizeof line, "%s at every step", kind_name(kind));
  else
    snprintf(line, sizeof line, "%s at step %u%s", kind_name(kind), step + 1,
             kind == TWO_APART ? (first_last ? ", the first last" : ", the second last") : "");
  return line;
}

std::vector<World> worlds_of(const WorldSeeds& seeds) {
  std::vector<World> out;
  for (const WorldSeeds::Lost& l : seeds.lost) out.push_back({World::LOST_WRITE, l.step});
  if (seeds.lost.size() > 1) out.push_back({World::LOST_WRITE, 0, true});
  for (const WorldSeeds::Depth& d : seeds.depths) out.push_back({World::UNREAD_DEPTH, d.step});
  for (const WorldSeeds::Write& w : seeds.writes) out.push_back({World::UNSEEN_WRITE, w.step});
  if (seeds.writes.size() > 1) out.push_back({World::UNSEEN_WRITE, 0, true});
  for (uint32_t step : seeds.twos) {
    out.push_back({World::TWO_APART, step, false, false});
    out.push_back({World::TWO_APART, step, false, true});
  }
  return out;
}

std::vector<Observation> run_world(const Sequence& q, const WorldSeeds& seeds, const World& w) {
  start_sequence(q);
  WorldRun run(seeds, w);
  std::vector<Observation> seen;
  for (uint32_t i = 0; i < q.steps.size(); ++i) {
    const Step& s = q.steps[i];
    run.step(s, i);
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

WorldsVerdict judge_by_worlds(const Sequence& q, const WorldSeeds& seeds,
                              std::vector<Observation>* seen) {
  WorldsVerdict v;
  for (const Observation& o : *seen)
    for (const ByteSet& a : o.allowed) v.loose_before += a.any;
  if (!v.loose_before) return v;
  std::vector<World> worlds = worlds_of(seeds);
  // QM_SEQUENCE_WORLDS: only the worlds of the kinds it names (comma-separated
  // kind names), to tell which kind explains a byte.
  if (const char* only = getenv("QM_SEQUENCE_WORLDS")) {
    const std::string kinds = std::string(",") + only + ",";
    worlds.erase(std::remove_if(worlds.begin(), worlds.end(),
                                [&](const World& w) {
                                  return kinds.find(std::string(",") + World::kind_name(w.kind) +
                                                    ",") == std::string::npos;
                                }),
                 worlds.end());
  }
  std::vector<std::vector<Observation>> runs;
  for (const World& w : worlds) runs.push_back(run_world(q, seeds, w));
  for (size_t r = 0; r < seen->size(); ++r) {
    Observation& o = (*seen)[r];
    for (size_t i = 0; i < o.allowed.size(); ++i) {
      if (!o.allowed[i].any) continue;
      ByteSet s = ByteSet::of(o.bytes[i]);
      bool apart[World::KINDS] = {};
      for (size_t w = 0; w < runs.size(); ++w) {
        const std::vector<Observation>& run = runs[w];
        if (r >= run.size() || i >= run[r].bytes.size()) continue;
        s.add(run[r].bytes[i]);
        apart[worlds[w].kind] |= run[r].bytes[i] != o.bytes[i];
      }
      for (int k = 0; k < World::KINDS; ++k) v.apart[k] += apart[k];
      if (s.any) {
        ++v.loose_after;
        char line[96];
        snprintf(line, sizeof line, "%08x (step %u's read): more values than a set keeps",
                 uint32_t(o.address + i), o.step + 1);
        v.why.push_back(line);
        continue;
      }
      o.allowed[i] = s;
    }
  }
  return v;
}

}  // namespace qmtest::sequences
