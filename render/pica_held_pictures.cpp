// Pictures a renderer had to give up its own copy of while guest memory
// under them had changed since they were made: kept in host memory, still
// pending, until something reads their bytes.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "render/pica_guest_pictures.h"
#include "render/pica_routes.h"
#include "runtime/runtime.h"

namespace {

struct Held {
  uint32_t start, end;  // what is still held of it
  uint64_t mark;
  // The bytes the picture was made over, from start to end: published with
  // it, so that the game's flushes over it are judged against them.
  PicaPictureBase base;
  std::vector<uint8_t> bytes;  // the picture over [start, end)
  // Runs [first, second) of bytes the picture writes, relative to start: a
  // copy's picture leaves the gaps between its lines alone.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // As published: the flushes over it are judged in its lines alone.
  GxLines lines;
  // The road counted when the first of its pieces lands bytes, shared by
  // the pieces (-1 once counted, or none).
  std::shared_ptr<int> road;
  // Shared by the pieces of one picture: a flush over any of them that
  // changed what one was made over is a write for them all.
  std::shared_ptr<const char> whole;
};

// What a held picture keeps in host memory: its bytes and its base.
uint64_t kept(const Held& h) { return h.bytes.size() + (h.base ? uint64_t(h.end) - h.start : 0); }

struct HeldPictures {
  std::mutex lock;
  std::vector<Held> pictures;  // oldest first
  uint64_t bytes = 0;          // what they keep
  // How many there are, for the look that finds none without the lock: the
  // renderers look at every landing.
  std::atomic<size_t> count{0};
};
HeldPictures g_held;

bool held_overlaps(const Held& h, uint32_t start, uint32_t end) {
  return h.start < end && start < h.end;
}

// [start, end) of the held picture, start <= end, inside it: its bytes and
// runs, and with `keep_base` its base, cut to the piece so that the rest of
// the old one can go.
Held part_of(const Held& h, uint32_t start, uint32_t end, bool keep_base) {
  const uint32_t from = start - h.start, to = end - h.start;
  Held p{start, end, h.mark, {}, {}, {}, h.lines, h.road, h.whole};
  if (h.base && keep_base) p.base = pica_picture_base_copy(h.base.get() + from, to - from);
  p.bytes.assign(h.bytes.begin() + from, h.bytes.begin() + to);
  for (const auto& run : h.runs) {
    const uint32_t a = std::max(run.first, from), b = std::min(run.second, to);
    if (a < b) p.runs.push_back({a - from, b - from});
  }
  return p;
}

void land(const Held& h) {
  const PicaStored stored = pica_store_picture(
      h.start, h.end, h.mark,
      [&](uint8_t* out) {
        for (const auto& run : h.runs)
          memcpy(out + run.first, h.bytes.data() + run.first, run.second - run.first);
      },
      true);
  native_mark_pages_written(h.start, h.end);
  // Where the game's side wrote all of it since, nothing landed.
  if (stored == PICA_STORED_NONE) return;
  pica_route_taken(PICA_ROUTE_HELD_LAND);
  if (h.road && *h.road >= 0) {
    pica_route_taken(PicaRoute(*h.road));
    *h.road = -1;
  }
}

void count_now() { g_held.count.store(g_held.pictures.size(), std::memory_order_release); }

// Lands what the held pictures hold of [start, end), oldest first; what
// lies outside it stays held. Lock held; the store may wait for a host
// write, which never waits for this lock.
void land_range(uint32_t start, uint32_t end) {
  auto& all = g_held.pictures;
  for (size_t i = 0; i < all.size();) {
    if (!held_overlaps(all[i], start, end)) {
      ++i;
      continue;
    }
    const Held h = std::move(all[i]);
    all.erase(all.begin() + ptrdiff_t(i));
    g_held.bytes -= kept(h);
    const uint32_t a = std::max(start, h.start), b = std::min(end, h.end);
    land(a == h.start && b == h.end ? h : part_of(h, a, b, false));
    // The rest keeps its place among the older and newer ones.
    for (const auto& piece : {std::pair{h.start, a}, std::pair{b, h.end}}) {
      if (piece.first >= piece.second) continue;
      all.insert(all.begin() + ptrdiff_t(i), part_of(h, piece.first, piece.second, true));
      g_held.bytes += kept(all[i]);
      ++i;
    }
  }
  count_now();
}

// The runs of `runs` (relative to `at`) less those of `cut` (relative to
// `cut_at`), relative to `at`; both in order.
std::vector<std::pair<uint32_t, uint32_t>> runs_less(
    const std::vector<std::pair<uint32_t, uint32_t>>& runs, uint32_t at,
    const std::vector<std::pair<uint32_t, uint32_t>>& cut, uint32_t cut_at) {
  std::vector<std::pair<uint32_t, uint32_t>> left;
  size_t c = 0;
  for (const auto& run : runs) {
    uint64_t a = uint64_t(at) + run.first;
    const uint64_t b = uint64_t(at) + run.second;
    while (c < cut.size() && uint64_t(cut_at) + cut[c].second <= a) ++c;
    for (size_t k = c; k < cut.size() && a < b; ++k) {
      const uint64_t s = uint64_t(cut_at) + cut[k].first, e = uint64_t(cut_at) + cut[k].second;
      if (s >= b) break;
      if (s > a) left.push_back({uint32_t(a - at), uint32_t(s - at)});
      a = std::max(a, e);
    }
    if (a < b) left.push_back({uint32_t(a - at), uint32_t(b - at)});
  }
  return left;
}

// A newer held picture writes its runs when it lands, whatever older ones
// hold there: their bytes under those runs are dropped, not landed now over
// what the game may write and flush before then. Lock held.
void drop_under(const Held& newer) {
  auto& all = g_held.pictures;
  for (size_t i = 0; i < all.size();) {
    Held& h = all[i];
    if (!held_overlaps(h, newer.start, newer.end)) {
      ++i;
      continue;
    }
    auto left = runs_less(h.runs, h.start, newer.runs, newer.start);
    if (left == h.runs) {
      ++i;
      continue;
    }
    g_held.bytes -= kept(h);
    if (left.empty()) {
      all.erase(all.begin() + ptrdiff_t(i));
      continue;
    }
    // What is left, cut to the span of its runs.
    const uint32_t a = h.start + left.front().first, b = h.start + left.back().second;
    h.runs = std::move(left);
    if (a != h.start || b != h.end) h = part_of(h, a, b, true);
    g_held.bytes += kept(h);
    ++i;
  }
}

}  // namespace

void pica_held_take(uint32_t start, uint32_t end, uint64_t mark, const PicaPictureBase& base,
                    const std::function<void(uint8_t* out)>& store, const GxLines& lines,
                    int road) {
  if (start >= end) return;
  const uint32_t size = end - start;
  pica_route_taken(PICA_ROUTE_HELD_TAKE);
  Held h{start, end, mark, base, {}, {}, lines, road >= 0 ? std::make_shared<int>(road) : nullptr,
         std::make_shared<const char>(0)};
  // The store into two buffers of different bytes tells which bytes the
  // picture writes: those that come out the same in both.
  h.bytes.assign(size, 0x00);
  std::vector<uint8_t> other(size, 0xFF);
  store(h.bytes.data());
  store(other.data());
  for (uint32_t i = 0; i < size;) {
    if (h.bytes[i] != other[i]) {
      ++i;
      continue;
    }
    const uint32_t first = i;
    while (i < size && h.bytes[i] == other[i]) ++i;
    h.runs.push_back({first, i});
  }
  std::lock_guard<std::mutex> hold(g_held.lock);
  drop_under(h);
  g_held.bytes += kept(h);
  g_held.pictures.push_back(std::move(h));
  // Bounded: past it the oldest lands now, over what the game may not have
  // flushed yet.
  while (g_held.bytes > PICA_HELD_BYTES_MAX && g_held.pictures.size() > 1) {
    pica_route_taken(PICA_ROUTE_HELD_BOUND);
    land(g_held.pictures.front());
    g_held.bytes -= kept(g_held.pictures.front());
    g_held.pictures.erase(g_held.pictures.begin());
  }
  count_now();
}

void pica_held_land(uint32_t start, uint32_t end) {
  if (!g_held.count.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(g_held.lock);
  land_range(start, end);
}

void pica_held_forget(uint32_t start, uint32_t end) {
  if (!g_held.count.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(g_held.lock);
  auto& all = g_held.pictures;
  for (auto it = all.begin(); it != all.end();) {
    if (it->start >= start && it->end <= end) {
      g_held.bytes -= kept(*it);
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  count_now();
}

void pica_held_pending(std::vector<PicaPendingPicture>* out) {
  if (!g_held.count.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(g_held.lock);
  for (const Held& h : g_held.pictures)
    out->push_back({h.start, h.end, h.mark, h.base, nullptr, h.lines, h.whole.get()});
}

void pica_held_drop_all() {
  std::lock_guard<std::mutex> hold(g_held.lock);
  g_held.pictures.clear();
  g_held.bytes = 0;
  g_held.count.store(0, std::memory_order_release);
}

size_t pica_held_count() {
  std::lock_guard<std::mutex> hold(g_held.lock);
  return g_held.pictures.size();
}

uint64_t pica_held_bytes() {
  std::lock_guard<std::mutex> hold(g_held.lock);
  return g_held.bytes;
}
