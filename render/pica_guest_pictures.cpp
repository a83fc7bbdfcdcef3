// Pictures the GPU made that reach guest memory only when something reads
// them: the log of what the game's side wrote meanwhile, and the store of a
// screen transfer's picture around the game's own later writes.
#include "render/pica_guest_pictures.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

#include "gpu/gpu.h"
#include "hle/hle.h"
#include "render/pica_routes.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "runtime/thread_scratch.h"

namespace {

bool pending_overlaps(const PicaPendingPicture& p, uint32_t start, uint32_t end) {
  return p.start < end && start < p.end;
}
bool in_order(const PicaPendingPicture& a, const PicaPendingPicture& b) {
  return std::tie(a.start, a.end, a.mark) < std::tie(b.start, b.end, b.mark);
}

// What the game's side wrote that a picture may still ask about, in spans
// that each hold the numbers of the latest free, the latest flush of the
// game's and the latest host write that covered them (0: none): whether a
// byte is the game's since a picture's mark is a comparison, however many
// entries came. A flush is logged only over the pictures whose bytes it
// changed (judged when it comes, against the bytes each was made over), so
// a flush span is a write whole. Host writes are kept apart: they stand
// whatever their bytes, also for screen pictures, which count no flush.
//
// Two rules keep the spans few. A span keeps only what a pending picture
// over it asks about (an entry logged after the picture's mark), so the
// spans lie inside the pending pictures, never in the session's history.
// And neighbours that every picture sees alike are one span: numbers that
// no mark (pending, or in the making) lies between answer every question
// the same, now and later, since a mark taken later lies above every entry
// logged so far. A picture under many small flushes holds a span or two,
// not one a flush.
struct GameLog {
  std::mutex lock;
  // Held while a picture is stored: a free is logged and a host write is
  // made only when no store runs, so the kernel zeroes freed memory after a
  // store, never under it, and a store's copy never puts back old bytes
  // over new ones. The game's flushes do not wait: the game wrote its
  // bytes before it said so, and waiting would save none of them.
  std::mutex storing;
  uint64_t count = 0;
  struct Span {
    uint32_t end;
    uint64_t freed, written, hosted;
  };
  std::map<uint32_t, Span> spans;  // by start; disjoint
  // As last published, in order; and whether a picture was made since,
  // whose range only the next publication tells.
  std::vector<PicaPendingPicture> pending;
  bool unpublished = false;
  // Pictures being made since the last publication whose ranges and bases
  // are known: the game's flushes are judged against them too.
  std::vector<PicaPendingPicture> making;
  // Whether any picture may ask at all (one pending, or one being made):
  // without one, the game's flushes cost one load and take no lock.
  std::atomic<bool> may_ask{false};
  // Entries kept since the last publication while a picture was being made:
  // the next one looks at these and at the pictures gone, nothing else.
  // (An entry kept for a published picture is looked at when that picture
  // goes.)
  struct Entry {
    uint32_t start, end;
  };
  std::vector<Entry> recent;
  // Marks handed out since the last publication, and with the pending
  // pictures' marks, all of them in order: the numbers that tell entries
  // apart.
  std::vector<uint64_t> made, bounds;
};
GameLog g_log;

// Bytes the bases alive hold.
std::atomic<uint64_t> g_base_bytes{0};
struct CountedBytes {
  std::vector<uint8_t> bytes;
  CountedBytes(const uint8_t* from, size_t size) : bytes(from, from + size) {
    g_base_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  CountedBytes(const CountedBytes&) = delete;
  CountedBytes& operator=(const CountedBytes&) = delete;
  ~CountedBytes() { g_base_bytes.fetch_sub(bytes.size(), std::memory_order_relaxed); }
};

// The same pictures for the threads that ask without waiting on stores.
struct PendingSummary {
  std::mutex lock;
  std::vector<PicaPendingPicture> pending;
  // Whether pending holds any: the host's reads for the game look at this
  // alone while nothing is on its way.
  std::atomic<bool> any{false};
};
PendingSummary g_summary;

void sort_bounds() {
  std::vector<uint64_t>& b = g_log.bounds;
  b.clear();
  for (const PicaPendingPicture& p : g_log.pending) b.push_back(p.mark);
  b.insert(b.end(), g_log.made.begin(), g_log.made.end());
  std::sort(b.begin(), b.end());
}

// How many of the bounds lie below entry `number`: two entries with the same
// answer are alike to every picture.
size_t rank(uint64_t number) {
  return size_t(std::lower_bound(g_log.bounds.begin(), g_log.bounds.end(), number) -
                g_log.bounds.begin());
}
bool alike(const GameLog::Span& a, const GameLog::Span& b) {
  return rank(a.freed) == rank(b.freed) && rank(a.written) == rank(b.written) &&
         rank(a.hosted) == rank(b.hosted);
}

// Splits the span that holds `at` inside it in two, at `at`.
void split_at(uint32_t at) {
  auto it = g_log.spans.upper_bound(at);
  if (it == g_log.spans.begin()) return;
  --it;
  if (it->first < at && at < it->second.end) {
    g_log.spans[at] = it->second;
    it->second.end = at;
  }
}

// The first span that may overlap [start, ...).
std::map<uint32_t, GameLog::Span>::iterator first_span(uint32_t start) {
  auto it = g_log.spans.upper_bound(start);
  if (it != g_log.spans.begin() && std::prev(it)->second.end > start) --it;
  return it;
}

// Joins the spans alike that touch one another from the span that ends at
// `start` through the one that begins at `end`. Lock held.
void join(uint32_t start, uint32_t end) {
  auto& spans = g_log.spans;
  auto it = spans.lower_bound(start);
  if (it != spans.begin()) --it;
  while (it != spans.end() && it->first <= end) {
    const auto next = std::next(it);
    if (next == spans.end()) break;
    GameLog::Span& s = it->second;
    if (s.end != next->first || !alike(s, next->second)) {
      it = next;
      continue;
    }
    s.freed = std::max(s.freed, next->second.freed);
    s.written = std::max(s.written, next->second.written);
    s.hosted = std::max(s.hosted, next->second.hosted);
    s.end = next->second.end;
    spans.erase(next);
  }
}

// The kinds of entry.
enum class Kind { FREED, FLUSHED, HOSTED };

// Marks [start, end) with entry `number`: the number of its kind in each
// span there becomes it. A span whose number ranks as the entry's takes it whole,
// unsplit: the two are alike to every picture. Returns whether a span was
// made or changed its rank, which may join it with a neighbour. Lock held.
bool mark_spans(uint32_t start, uint32_t end, uint64_t number, Kind entry) {
  auto& spans = g_log.spans;
  auto kind = [&](GameLog::Span& s) -> uint64_t& {
    return entry == Kind::FREED ? s.freed : entry == Kind::FLUSHED ? s.written : s.hosted;
  };
  const size_t r = rank(number);
  bool reshaped = false;
  for (uint32_t at : {start, end}) {
    auto it = spans.upper_bound(at);
    if (it != spans.begin() && rank(kind(std::prev(it)->second)) != r) split_at(at);
  }
  uint32_t at = start;
  auto it = first_span(start);
  while (at < end) {
    if (it == spans.end() || it->first > at) {
      // A gap up to the next span, or to the end.
      const uint32_t gap_end = it == spans.end() ? end : std::min(end, it->first);
      GameLog::Span s{gap_end, 0, 0, 0};
      kind(s) = number;
      it = std::next(spans.emplace_hint(it, at, s));
      at = gap_end;
      reshaped = true;
    } else {
      uint64_t& was = kind(it->second);
      reshaped = reshaped || rank(was) != r;
      was = number;
      at = it->second.end;
      ++it;
    }
  }
  return reshaped;
}

struct Part {
  uint32_t start, end;
};

// Takes from `parts` (in order, apart) what lies in `cut` (in order).
void subtract(std::vector<Part>* parts, const std::vector<Part>& cut) {
  if (cut.empty()) return;
  static thread_local ThreadScratch<std::vector<Part>> left_scratch;
  std::vector<Part>& left = *left_scratch;
  left.clear();
  for (Part p : *parts) {
    for (const Part& c : cut) {
      if (c.end <= p.start || c.start >= p.end) continue;
      if (c.start > p.start) left.push_back({p.start, c.start});
      p.start = std::min(p.end, c.end);
      if (p.start >= p.end) break;
    }
    if (p.start < p.end) left.push_back(p);
  }
  parts->swap(left);
}

// Calls part(s, e) for each part of [a, b) the picture writes: its lines'
// runs there for a copy with gaps, else all of it; stops when part gives
// false, and says whether every call gave true.
template <typename F>
bool each_written_part(const PicaPendingPicture& p, uint32_t a, uint32_t b, F part) {
  const GxLines& l = p.lines;
  if (!l.stride || l.run >= l.stride || l.start > a) return part(a, b);
  for (uint64_t line = l.start + uint64_t(a - l.start) / l.stride * l.stride; line < b;
       line += l.stride) {
    const uint64_t s = std::max<uint64_t>(line, a), e = std::min<uint64_t>(line + l.run, b);
    if (s < e && !part(uint32_t(s), uint32_t(e))) return false;
  }
  return true;
}

// Whether the bytes the picture writes in [a, b), a part of it, still hold
// what it was made over. Lock held.
bool unchanged_under(const PicaPendingPicture& p, uint32_t a, uint32_t b) {
  return each_written_part(p, a, b, [&](uint32_t s, uint32_t e) {
    return memcmp(guest_ptr(s), p.base.get() + (s - p.start), e - s) == 0;
  });
}

// The parts of a flush of [start, end) that are no write: every picture
// made over a base that they overlap finds its part of the flush still
// holding the bytes it was made over. The flush is judged by its own range
// over each picture, as the game's write may lie anywhere in it: a byte
// changed elsewhere in the picture does not count. Lock held.
void unchanged_parts(uint32_t start, uint32_t end, std::vector<Part>* out) {
  out->clear();
  static thread_local ThreadScratch<std::vector<Part>> changed_scratch;
  std::vector<Part>& changed = *changed_scratch;
  changed.clear();
  static thread_local ThreadScratch<std::vector<const void*>> wholes_scratch;
  std::vector<const void*>& wholes = *wholes_scratch;
  wholes.clear();
  auto look = [&](const PicaPendingPicture& p) {
    if (!p.base || !pending_overlaps(p, start, end)) return;
    const uint32_t a = std::max(start, p.start), b = std::min(end, p.end);
    if (unchanged_under(p, a, b)) {
      out->push_back({a, b});
      return;
    }
    if (p.whole) wholes.push_back(p.whole);
    // A gapped copy's flush is a write over its lines alone: what lies in
    // its gaps is another picture's, or nobody's.
    each_written_part(p, a, b, [&](uint32_t s, uint32_t e) {
      changed.push_back({s, e});
      return true;
    });
  };
  for (const PicaPendingPicture& p : g_log.pending) {
    if (p.start >= end) break;
    look(p);
  }
  for (const PicaPendingPicture& p : g_log.making) look(p);
  // The pieces of a picture a read landed in part are still one picture:
  // the flush changed what it was made over, so it is a write over each.
  if (!wholes.empty())
    for (const PicaPendingPicture& p : g_log.pending) {
      if (p.start >= end) break;
      if (p.base && p.whole && pending_overlaps(p, start, end) &&
          std::find(wholes.begin(), wholes.end(), p.whole) != wholes.end())
        changed.push_back({std::max(start, p.start), std::min(end, p.end)});
    }
  if (out->empty()) return;
  auto by_start = [](const Part& x, const Part& y) { return x.start < y.start; };
  std::sort(out->begin(), out->end(), by_start);
  std::sort(changed.begin(), changed.end(), by_start);
  // Pictures that overlap one another: a part stays a write for all of them
  // if it changed what any one was made over.
  static thread_local ThreadScratch<std::vector<Part>> joined_scratch;
  std::vector<Part>& joined = *joined_scratch;
  joined.clear();
  for (const Part& p : *out) {
    if (!joined.empty() && p.start <= joined.back().end)
      joined.back().end = std::max(joined.back().end, p.end);
    else
      joined.push_back(p);
  }
  out->swap(joined);
  subtract(out, changed);
}

// Logs the entry over the parts of [start, end) a pending picture may ask
// about: every part while a picture is being made (its range is not known
// yet), else the parts the pending pictures overlap (all of them made
// before this entry); a flush leaves out what it did not change. Lock held.
void log_entry(uint32_t start, uint32_t end, Kind kind) {
  static thread_local ThreadScratch<std::vector<Part>> parts_scratch, same_scratch;
  std::vector<Part>& parts = *parts_scratch;
  std::vector<Part>& same = *same_scratch;
  parts.clear();
  if (g_log.unpublished) {
    parts.push_back({start, end});
  } else {
    // The pending pictures are in order of their starts: their parts over
    // the entry come in order too, those that touch joined.
    for (const PicaPendingPicture& p : g_log.pending) {
      if (p.start >= end) break;
      if (!pending_overlaps(p, start, end)) continue;
      const uint32_t s = std::max(start, p.start), e = std::min(end, p.end);
      if (!parts.empty() && s <= parts.back().end)
        parts.back().end = std::max(parts.back().end, e);
      else
        parts.push_back({s, e});
    }
  }
  if (kind == Kind::FLUSHED) {
    unchanged_parts(start, end, &same);
    subtract(&parts, same);
  }
  if (parts.empty()) return;
  const uint64_t number = ++g_log.count;
  bool reshaped = false;
  for (const Part& p : parts) {
    reshaped |= mark_spans(p.start, p.end, number, kind);
    if (g_log.unpublished) g_log.recent.push_back({p.start, p.end});
  }
  if (reshaped) join(start, end);
}

// Logs an entry; the caller holds the store lock for a free or a host write.
void log_held(uint32_t start, uint32_t end, Kind kind) {
  // A picture whose making starts meanwhile takes this entry as before it,
  // as it would had the entry come a moment sooner.
  if (start >= end || !g_log.may_ask.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> hold(g_log.lock);
  log_entry(start, end, kind);
}

void log(uint32_t start, uint32_t end, Kind kind) {
  if (start >= end || !g_log.may_ask.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> storing(g_log.storing, std::defer_lock);
  if (kind == Kind::FREED) storing.lock();
  log_held(start, end, kind);
}

// A byte of the span is the game's for a picture made at `mark`: freed or
// written by the host since, always; flushed since, with `flushes`.
bool since(const GameLog::Span& s, uint64_t mark, bool flushes) {
  return s.freed > mark || s.hosted > mark || (flushes && s.written > mark);
}

// Calls part(a, b) for each part of [start, end) the game's side wrote
// since `mark` (frees and host writes, and flushes too with `flushes`), in
// address order, parts next to each other joined. Lock held.
template <typename Part>
void each_logged(uint32_t start, uint32_t end, uint64_t mark, bool flushes, Part part) {
  uint32_t a = 0, b = 0;
  for (auto it = first_span(start); it != g_log.spans.end() && it->first < end; ++it) {
    if (!since(it->second, mark, flushes)) continue;
    const uint32_t s = std::max(start, it->first), e = std::min(end, it->second.end);
    if (b == s && b > a) {
      b = e;
      continue;
    }
    if (b > a) part(a, b);
    a = s, b = e;
  }
  if (b > a) part(a, b);
}

// Entry `number` over [start, end), unless no pending picture over that
// part was made before it. Lock held.
uint64_t asked(uint64_t number, uint32_t start, uint32_t end) {
  if (!number) return 0;
  for (const PicaPendingPicture& p : g_log.pending)
    if (p.mark < number && pending_overlaps(p, start, end)) return number;
  return 0;
}

// Keeps, of every span that overlaps [start, end), only the parts and
// numbers a pending picture asks about, as last published. Lock held.
void keep_asked(uint32_t start, uint32_t end) {
  auto& spans = g_log.spans;
  static thread_local ThreadScratch<std::vector<uint32_t>> cuts_scratch;
  std::vector<uint32_t>& cuts = *cuts_scratch;
  static thread_local ThreadScratch<std::vector<std::pair<uint32_t, GameLog::Span>>> parts_scratch;
  std::vector<std::pair<uint32_t, GameLog::Span>>& parts = *parts_scratch;
  uint32_t first = start, last = end;
  for (auto it = first_span(start); it != spans.end() && it->first < end;) {
    const uint32_t s = it->first;
    const GameLog::Span span = it->second;
    first = std::min(first, s);
    last = std::max(last, span.end);
    // Cut where a pending picture begins or ends inside the span.
    cuts.assign({s, span.end});
    for (const PicaPendingPicture& p : g_log.pending) {
      if (!pending_overlaps(p, s, span.end)) continue;
      if (p.start > s) cuts.push_back(p.start);
      if (p.end < span.end) cuts.push_back(p.end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    parts.clear();
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      const uint32_t a = cuts[i], b = cuts[i + 1];
      const GameLog::Span part{b, asked(span.freed, a, b), asked(span.written, a, b),
                               asked(span.hosted, a, b)};
      if (part.freed || part.written || part.hosted) parts.push_back({a, part});
    }
    it = spans.erase(it);
    for (const auto& part : parts) spans.emplace_hint(it, part);
  }
  join(first, last);
}

// What the game's side did to [start, end) since `mark` (PicaLogged bits).
// Lock held.
int logged_since(uint32_t start, uint32_t end, uint64_t mark) {
  int logged = 0;
  for (auto it = first_span(start); it != g_log.spans.end() && it->first < end; ++it) {
    if (it->second.freed > mark) logged |= PICA_LOGGED_FREED;
    if (it->second.written > mark || it->second.hosted > mark) logged |= PICA_LOGGED_WRITTEN;
  }
  return logged;
}
// Whether the host wrote for the game in [start, end) since `mark`. Lock held.
bool hosted_since(uint32_t start, uint32_t end, uint64_t mark) {
  for (auto it = first_span(start); it != g_log.spans.end() && it->first < end; ++it)
    if (it->second.hosted > mark) return true;
  return false;
}

// The bit a screen transfer's mark flips in byte i of its buffer: the lowest
// bit of a channel, blue's and red's in RGB565, each byte's in RGB8.
// Buffers start at even addresses, so the pattern follows i.
uint8_t mark_bit(uint32_t format, uint32_t i) { return format == 2 && (i & 1) ? 0x08 : 0x01; }
uint64_t mark_word(uint32_t format) {
  return format == 2 ? 0x0801080108010801ull : 0x0101010101010101ull;
}

}  // namespace

namespace {

// Each a shown buffer's start and end (end in the high half); 0: none.
std::atomic<uint64_t> g_shown[PICA_SHOWN_MAX];

bool shown_over(uint32_t start, uint32_t end) {
  for (const std::atomic<uint64_t>& s : g_shown) {
    const uint64_t v = s.load(std::memory_order_acquire);
    if (v && uint32_t(v) < end && start < uint32_t(v >> 32)) return true;
  }
  return false;
}

}  // namespace

void pica_shown_publish(const GxSpan* buffers, int count) {
  for (int i = 0; i < PICA_SHOWN_MAX; ++i) {
    const bool at = i < count && buffers[i].start < buffers[i].end;
    g_shown[i].store(at ? uint64_t(buffers[i].start) | uint64_t(buffers[i].end) << 32 : 0,
                     std::memory_order_release);
  }
}

void pica_memory_freed(uint32_t start, uint32_t end) {
  log(start, end, Kind::FREED);
  if (shown_over(start, end)) pica_captures_written(start, end, false);
}

void pica_game_flushed(uint32_t start, uint32_t end) {
  // Logged before the stamp: a renderer that sees the stamp sees the entry.
  log(start, end, Kind::FLUSHED);
  native_mark_pages_written(start, end);
  if (shown_over(start, end)) pica_captures_written(start, end, true);
}

namespace {

// Runs write(at) (at: guest `start`) and logs [start, end) as the host's.
void write_and_log(uint32_t start, uint32_t end, const std::function<void(uint8_t* at)>& write) {
  {
    // A store copies the bytes it keeps out and back: a write between the
    // two would be lost, so none comes while one runs. The entry is logged
    // with the lock still held, so the next store keeps the bytes.
    std::lock_guard<std::mutex> storing(g_log.storing);
    write(guest_ptr(start));
    log_held(start, end, Kind::HOSTED);
  }
  native_mark_pages_written(start, end);
  if (shown_over(start, end)) pica_captures_written(start, end, false);
}

}  // namespace

void pica_game_write_in_place(uint32_t start, uint64_t size,
                              const std::function<void(uint8_t* at)>& write) {
  // A size is not an end: a range ending at the top of the space is written
  // to its last byte; only the log's range stops short of it.
  if (size) write_and_log(start, pica_range_end(start, size), write);
}

void pica_game_write(uint32_t address, const void* bytes, uint64_t size, bool code) {
  size = std::min<uint64_t>(size, NATIVE_GUEST_SPACE - address);
  if (!size) return;
  // Ranges end at 0xFFFFFFFF at the most: the space's last byte is written
  // but never logged (no memory of the console lies there, nor a picture).
  write_and_log(address, pica_range_end(address, size),
                [&](uint8_t* at) { memmove(at, bytes, size); });
  if (code) native_note_code_written(address, uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu)));
}

uint64_t pica_game_log_mark() {
  std::lock_guard<std::mutex> hold(g_log.lock);
  g_log.unpublished = true;
  g_log.may_ask.store(true, std::memory_order_release);
  // The same mark again changes nothing; a new one lies above every bound.
  if (g_log.made.empty() || g_log.made.back() != g_log.count) {
    g_log.made.push_back(g_log.count);
    g_log.bounds.push_back(g_log.count);
  }
  return g_log.count;
}

uint64_t pica_game_log_picture(uint32_t start, uint32_t end, PicaPictureBase* base,
                               const GxLines& lines) {
  // The mark first: a flush logged while the bytes are copied counts
  // against the picture whole, as it would before its range is known.
  const uint64_t mark = pica_game_log_mark();
  *base = pica_picture_base_copy(guest_ptr(start), end - start);
  std::lock_guard<std::mutex> hold(g_log.lock);
  g_log.making.push_back({start, end, mark, *base, nullptr, lines});
  return mark;
}

PicaPictureBase pica_picture_base_copy(const uint8_t* bytes, size_t size) {
  const auto kept = std::make_shared<const CountedBytes>(bytes, size);
  return PicaPictureBase(kept, kept->bytes.data());
}

uint64_t pica_picture_base_bytes() { return g_base_bytes.load(std::memory_order_relaxed); }

int pica_game_log_since(uint32_t start, uint32_t end, uint64_t mark) {
  std::lock_guard<std::mutex> hold(g_log.lock);
  return g_log.count == mark ? 0 : logged_since(start, end, mark);
}

bool pica_game_host_wrote_since(uint32_t start, uint32_t end, uint64_t mark) {
  std::lock_guard<std::mutex> hold(g_log.lock);
  return g_log.count != mark && hosted_since(start, end, mark);
}

void pica_pending_publish(const std::vector<PicaPendingPicture>& pending) {
  static thread_local ThreadScratch<std::vector<PicaPendingPicture>> next_scratch, gone_scratch;
  std::vector<PicaPendingPicture>& next = *next_scratch;
  std::vector<PicaPendingPicture>& gone = *gone_scratch;
  next.assign(pending.begin(), pending.end());
  std::sort(next.begin(), next.end(), in_order);
  {
    std::lock_guard<std::mutex> hold(g_summary.lock);
    g_summary.pending = next;
    g_summary.any.store(!next.empty(), std::memory_order_release);
  }
  std::lock_guard<std::mutex> hold(g_log.lock);
  gone.clear();
  std::set_difference(g_log.pending.begin(), g_log.pending.end(), next.begin(), next.end(),
                      std::back_inserter(gone), in_order);
  g_log.pending.swap(next);
  // The scratch lists let go of the bases of pictures no longer on their way.
  next.clear();
  g_log.unpublished = false;
  g_log.made.clear();
  g_log.making.clear();
  sort_bounds();
  g_log.may_ask.store(!g_log.pending.empty(), std::memory_order_release);
  if (!g_log.spans.empty()) {
    // What was logged for a picture whose range was unknown may concern no
    // picture, and what a picture now gone asked about may concern no other:
    // nothing else can have become unasked.
    for (const GameLog::Entry& e : g_log.recent) keep_asked(e.start, e.end);
    for (const PicaPendingPicture& p : gone) keep_asked(p.start, p.end);
  }
  g_log.recent.clear();
  gone.clear();
}

bool pica_pending_over(uint32_t start, uint32_t end) {
  std::lock_guard<std::mutex> hold(g_summary.lock);
  for (const PicaPendingPicture& p : g_summary.pending)
    if (pending_overlaps(p, start, end)) return true;
  return false;
}

const uint8_t* pica_game_read(uint32_t address, uint64_t size) {
  size = std::min<uint64_t>(size, NATIVE_GUEST_SPACE - address);
  if (size && pica_pending_anywhere()) {
    // As the write door, the space's last byte is read but never landed: no
    // picture lies there.
    const uint32_t end = pica_range_end(address, size);
    // Cut short by a stop, the read must not count: its svc is issued again.
    if (pica_pending_over(address, end) && !gx_land_pictures(address, end))
      kernel_note_read_cut_short();
  }
  return guest_ptr(address);
}

bool pica_pending_anywhere() { return g_summary.any.load(std::memory_order_acquire); }

size_t pica_game_log_spans() {
  std::lock_guard<std::mutex> hold(g_log.lock);
  return g_log.spans.size();
}

size_t pica_game_log_bounds() {
  std::lock_guard<std::mutex> hold(g_log.lock);
  return g_log.bounds.size();
}

namespace {

// pica_store_picture; `landing`: the store lands a picture, and is counted
// as one (taking a screen picture's marks away lands none).
PicaStored store_around(uint32_t start, uint32_t end, uint64_t mark,
                        const std::function<void(uint8_t* out)>& store, bool flushes,
                        bool landing) {
  if (start >= end) return PICA_STORED_NONE;
  std::lock_guard<std::mutex> storing(g_log.storing);
  // The parts the game's side left alone since the picture.
  static thread_local ThreadScratch<std::vector<Part>> kept_scratch;
  std::vector<Part>& kept = *kept_scratch;
  kept.clear();
  uint32_t at = start;
  {
    std::lock_guard<std::mutex> hold(g_log.lock);
    if (g_log.count != mark)
      each_logged(start, end, mark, flushes, [&](uint32_t a, uint32_t b) {
        if (a > at) kept.push_back({at, a});
        at = b;
      });
  }
  if (at == start) {
    if (landing) pica_route_landed();
    store(guest_ptr(start));
    return PICA_STORED_WHOLE;
  }
  if (at < end) kept.push_back({at, end});
  if (kept.empty()) return PICA_STORED_NONE;
  if (landing) {
    pica_route_landed();
    pica_route_taken(PICA_ROUTE_LAND_AROUND_GAME);
  }
  // The store writes a copy; only the kept parts go back. The game's bytes
  // are never read nor written here.
  static thread_local ThreadScratch<std::vector<uint8_t>> copy_scratch;
  std::vector<uint8_t>& copy = *copy_scratch;
  copy.assign(end - start, 0);
  for (const Part& p : kept)
    memcpy(copy.data() + (p.start - start), guest_ptr(p.start), p.end - p.start);
  store(copy.data());
  for (const Part& p : kept)
    memcpy(guest_ptr(p.start), copy.data() + (p.start - start), p.end - p.start);
  return PICA_STORED_PART;
}

}  // namespace

PicaStored pica_store_picture(uint32_t start, uint32_t end, uint64_t mark,
                              const std::function<void(uint8_t* out)>& store, bool flushes) {
  return store_around(start, end, mark, store, flushes, true);
}

GxLines pica_tiled_lines(uint32_t start, uint32_t end, uint32_t width, uint32_t written,
                               uint32_t bpp) {
  const uint32_t run = written * 8 * bpp, stride = width * 8 * bpp;
  if (!written || run >= stride) return {start, end, 0, 0};
  return {start, end, run, stride};
}

void pica_screen_bytes_take(PicaScreenBytes* bytes, uint32_t address, uint32_t size, uint32_t pixel,
                            uint32_t format, bool pending) {
  const uint32_t n = pixel ? uint32_t(guest_memory_fit(address, size) / pixel * pixel) : 0;
  uint8_t* guest = guest_ptr(address);
  const bool inherit =
      pending && bytes->address == address && bytes->format == format && bytes->marked.size() == n;
  const uint64_t last_mark = bytes->log_mark;
  bytes->address = address;
  bytes->format = format;
  bytes->log_mark = pica_game_log_mark();
  if (inherit) {
    // A byte still holding the last picture's mark is one nobody touched,
    // but for those the host wrote or the kernel freed since, which may
    // equal it: the log knows them, and they are the buffer's bytes now,
    // marked again like any other.
    static thread_local ThreadScratch<std::vector<GxSpan>> logged_scratch;
    std::vector<GxSpan>& logged = *logged_scratch;
    logged.clear();
    {
      std::lock_guard<std::mutex> hold(g_log.lock);
      if (g_log.count != last_mark)
        each_logged(address, address + n, last_mark, false,
                    [&](uint32_t a, uint32_t b) { logged.push_back({a, b}); });
    }
    for (const GxSpan& l : logged)
      for (uint32_t i = l.start - address; i < l.end - address; ++i)
        if (guest[i] == bytes->marked[i])
          guest[i] = bytes->marked[i] = guest[i] ^ mark_bit(format, i);
    // The common frame: nobody touched the buffer since its last picture.
    if (memcmp(guest, bytes->marked.data(), n) == 0) {
      if (!logged.empty()) native_mark_pages_written(address, address + n);
      return;
    }
    for (uint32_t i = 0; i < n; ++i)
      if (guest[i] != bytes->marked[i])
        guest[i] = bytes->marked[i] = guest[i] ^ mark_bit(format, i);
  } else {
    bytes->marked.resize(n);
    uint8_t* marked = bytes->marked.data();
    const uint64_t word = mark_word(format);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t v;
      memcpy(&v, guest + i, 8);
      v ^= word;
      memcpy(guest + i, &v, 8);
      memcpy(marked + i, &v, 8);
    }
    for (; i < n; ++i) guest[i] = marked[i] = guest[i] ^ mark_bit(format, i);
  }
  if (n) native_mark_pages_written(address, address + n);
}

void pica_screen_bytes_release(const PicaScreenBytes& bytes) {
  const uint32_t n = uint32_t(bytes.marked.size());
  if (!n) return;
  // Freed memory holds no mark of this picture any more, whatever its bytes.
  store_around(
      bytes.address, bytes.address + n, bytes.log_mark,
      [&](uint8_t* guest) {
        for (uint32_t i = 0; i < n; ++i)
          if (guest[i] == bytes.marked[i]) guest[i] ^= mark_bit(bytes.format, i);
        native_mark_pages_written(bytes.address, bytes.address + n);
      },
      false, false);
}

bool pica_screen_bytes_changed(const PicaScreenBytes& bytes, bool pending, uint32_t start,
                               uint32_t end) {
  const uint64_t a = std::max<uint64_t>(start, bytes.address);
  const uint64_t b = std::min<uint64_t>(end, uint64_t(bytes.address) + bytes.marked.size());
  if (a >= b) return false;
  if (!pending) return true;
  return memcmp(guest_ptr(uint32_t(a)), bytes.marked.data() + (a - bytes.address), b - a) != 0;
}

void pica_screen_bytes_store(const PicaScreenBytes& bytes, const uint8_t* picture) {
  const uint32_t n = uint32_t(bytes.marked.size());
  if (!n) return;
  pica_store_picture(bytes.address, bytes.address + n, bytes.log_mark, [&](uint8_t* guest) {
    const uint8_t* marked = bytes.marked.data();
    if (memcmp(guest, marked, n) == 0) {
      memcpy(guest, picture, n);
    } else {
      // Bytes the game wrote after the transfer are newer than its picture.
      for (uint32_t i = 0; i < n; ++i)
        if (guest[i] == marked[i]) guest[i] = picture[i];
    }
    native_mark_pages_written(bytes.address, bytes.address + n);
  });
}
