// Pictures the GPU made that reach guest memory only when something reads
// them: the log of memory the kernel freed meanwhile, and the store of a
// screen transfer's picture around the game's own later writes.
#include "render/pica_guest_pictures.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "render/render.h"
#include "runtime/runtime.h"

namespace {

bool overlaps(const PicaPendingPicture& p, uint32_t start, uint32_t end) {
  return p.start < end && start < p.end;
}

// The bytes the kernel freed that a picture may still ask about, in spans
// that each hold the number of the latest free that covered them: whether a
// byte was freed since a picture's mark is one comparison, however many
// frees came. A free no pending picture overlaps is counted, not kept, so
// the spans follow the pending pictures, not the session.
struct FreedLog {
  std::mutex lock;  // also held while a picture is stored
  uint64_t count = 0;
  struct Span {
    uint32_t end;
    uint64_t free;
  };
  std::map<uint32_t, Span> spans;  // by start; disjoint
  // As last published; and whether a picture was made since, whose range
  // only the next publication tells.
  std::vector<PicaPendingPicture> pending;
  bool unpublished = false;
};
FreedLog g_freed;

// The same pictures for the threads that ask without waiting on stores.
struct PendingSummary {
  std::mutex lock;
  std::vector<PicaPendingPicture> pending;
};
PendingSummary g_summary;

// Whether a picture that may still land asks about a free over [start, end)
// numbered `free`. Lock held.
bool asked_about(uint32_t start, uint32_t end, uint64_t free) {
  if (g_freed.unpublished) return true;
  for (const PicaPendingPicture& p : g_freed.pending)
    if (p.mark < free && overlaps(p, start, end)) return true;
  return false;
}

// Splits the span that holds `at` inside it in two, at `at`.
void split_at(uint32_t at) {
  auto it = g_freed.spans.upper_bound(at);
  if (it == g_freed.spans.begin()) return;
  --it;
  if (it->first < at && at < it->second.end) {
    g_freed.spans[at] = it->second;
    it->second.end = at;
  }
}

// Calls hole(a, b) for each part of [start, end) freed since `mark`, in
// address order, parts next to each other joined. Lock held.
template <typename Hole>
void each_freed(uint32_t start, uint32_t end, uint64_t mark, Hole hole) {
  auto it = g_freed.spans.upper_bound(start);
  if (it != g_freed.spans.begin()) --it;
  uint32_t a = 0, b = 0;
  for (; it != g_freed.spans.end() && it->first < end; ++it) {
    if (it->second.free <= mark || it->second.end <= start) continue;
    const uint32_t s = std::max(start, it->first), e = std::min(end, it->second.end);
    if (b == s && b > a) {
      b = e;
      continue;
    }
    if (b > a) hole(a, b);
    a = s, b = e;
  }
  if (b > a) hole(a, b);
}

// The bit a screen transfer's mark flips in byte i of its buffer: the lowest
// bit of a channel, blue's and red's in RGB565, each byte's in RGB8.
// Buffers start at even addresses, so the pattern follows i.
uint8_t mark_bit(uint32_t format, uint32_t i) { return format == 2 && (i & 1) ? 0x08 : 0x01; }
uint64_t mark_word(uint32_t format) {
  return format == 2 ? 0x0801080108010801ull : 0x0101010101010101ull;
}

}  // namespace

void pica_memory_freed(uint32_t start, uint32_t end) {
  if (start >= end) return;
  std::lock_guard<std::mutex> hold(g_freed.lock);
  const uint64_t free = ++g_freed.count;
  if (!asked_about(start, end, free)) return;
  split_at(start);
  split_at(end);
  auto& spans = g_freed.spans;
  spans.erase(spans.lower_bound(start), spans.lower_bound(end));
  spans[start] = {end, free};
}

uint64_t pica_game_log_mark() {
  std::lock_guard<std::mutex> hold(g_freed.lock);
  g_freed.unpublished = true;
  return g_freed.count;
}

bool pica_game_log_since(uint32_t start, uint32_t end, uint64_t mark) {
  std::lock_guard<std::mutex> hold(g_freed.lock);
  if (g_freed.count == mark) return false;
  bool freed = false;
  each_freed(start, end, mark, [&](uint32_t, uint32_t) { freed = true; });
  return freed;
}

void pica_pending_publish(const std::vector<PicaPendingPicture>& pending) {
  {
    std::lock_guard<std::mutex> hold(g_summary.lock);
    g_summary.pending = pending;
  }
  std::lock_guard<std::mutex> hold(g_freed.lock);
  g_freed.pending = pending;
  g_freed.unpublished = false;
  auto& spans = g_freed.spans;
  for (auto it = spans.begin(); it != spans.end();)
    it = asked_about(it->first, it->second.end, it->second.free) ? std::next(it) : spans.erase(it);
}

bool pica_pending_over(uint32_t start, uint32_t end) {
  std::lock_guard<std::mutex> hold(g_summary.lock);
  for (const PicaPendingPicture& p : g_summary.pending)
    if (overlaps(p, start, end)) return true;
  return false;
}

size_t pica_game_log_spans() {
  std::lock_guard<std::mutex> hold(g_freed.lock);
  return g_freed.spans.size();
}

PicaStored pica_store_picture(uint32_t start, uint32_t end, uint64_t mark,
                                   const std::function<void(uint8_t* out)>& store) {
  if (start >= end) return PICA_STORED_NONE;
  std::lock_guard<std::mutex> hold(g_freed.lock);
  struct Part {
    uint32_t start, end;
  };
  // The parts nobody freed since the picture.
  static thread_local std::vector<Part> kept;
  kept.clear();
  uint32_t at = start;
  if (g_freed.count != mark)
    each_freed(start, end, mark, [&](uint32_t a, uint32_t b) {
      if (a > at) kept.push_back({at, a});
      at = b;
    });
  if (at == start) {
    store(guest_ptr(start));
    return PICA_STORED_WHOLE;
  }
  if (at < end) kept.push_back({at, end});
  if (kept.empty()) return PICA_STORED_NONE;
  // The store writes a copy; only the kept parts go back. Freed bytes are
  // never read nor written here, so the kernel's zeroing of them may land
  // at any time.
  static thread_local std::vector<uint8_t> copy;
  copy.assign(end - start, 0);
  for (const Part& p : kept)
    memcpy(copy.data() + (p.start - start), guest_ptr(p.start), p.end - p.start);
  store(copy.data());
  for (const Part& p : kept)
    memcpy(guest_ptr(p.start), copy.data() + (p.start - start), p.end - p.start);
  return PICA_STORED_PART;
}

PicaCopyLines pica_copy_lines(uint32_t start, uint32_t end, uint32_t line) {
  const uint32_t width = (line & 0xFFFF) * 16, gap = (line >> 16) * 16;
  if (!width || !gap) return {start, end, 1, 1};
  return {start, end, width, width + gap};
}

bool pica_copy_covers(const PicaCopyLines& copy, uint32_t address, uint64_t size, uint32_t run,
                      uint32_t stride) {
  if (address < copy.start || address + size > copy.end) return false;
  if (copy.run == copy.stride) return true;
  // The copy's gaps are written by nobody: only a picture laid out in the
  // very same lines lies wholly in its runs.
  return (address - copy.start) % copy.stride == 0 && stride == copy.stride && run <= copy.run;
}

void pica_screen_bytes_take(PicaScreenBytes* bytes, uint32_t address, uint32_t size, uint32_t pixel,
                            uint32_t format, bool pending) {
  const uint32_t n = pixel ? uint32_t(guest_memory_fit(address, size) / pixel * pixel) : 0;
  uint8_t* guest = guest_ptr(address);
  const bool inherit =
      pending && bytes->address == address && bytes->format == format && bytes->marked.size() == n;
  bytes->address = address;
  bytes->format = format;
  bytes->log_mark = pica_game_log_mark();
  if (inherit) {
    // The common frame: nobody touched the buffer since its last picture.
    if (memcmp(guest, bytes->marked.data(), n) == 0) return;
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
  pica_store_picture(bytes.address, bytes.address + n, bytes.log_mark, [&](uint8_t* guest) {
    for (uint32_t i = 0; i < n; ++i)
      if (guest[i] == bytes.marked[i]) guest[i] ^= mark_bit(bytes.format, i);
    native_mark_pages_written(bytes.address, bytes.address + n);
  });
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
