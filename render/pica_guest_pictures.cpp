// Pictures the GPU made that reach guest memory only when something reads
// them: the log of memory the kernel freed meanwhile, and the store of a
// screen transfer's picture around the game's own later writes.
#include "render/pica_guest_pictures.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "render/render.h"
#include "runtime/runtime.h"

namespace {

// A picture older than this many frees is not stored: what was freed
// before the oldest entry is no longer known.
constexpr uint64_t kFreedLog = 256;

struct FreedLog {
  std::mutex lock;  // also held while a picture is stored
  uint64_t count = 0;
  struct Range {
    uint32_t start, end;
  } ranges[kFreedLog];
};
FreedLog g_freed;

struct Hole {
  uint32_t start, end;
  std::vector<uint8_t> bytes;
};

}  // namespace

void pica_memory_freed(uint32_t start, uint32_t end) {
  if (start >= end) return;
  std::lock_guard<std::mutex> hold(g_freed.lock);
  g_freed.ranges[g_freed.count % kFreedLog] = {start, end};
  ++g_freed.count;
}

uint64_t pica_freed_mark() {
  std::lock_guard<std::mutex> hold(g_freed.lock);
  return g_freed.count;
}

bool pica_store_unless_freed(uint32_t start, uint32_t end, uint64_t mark,
                             const std::function<void()>& store) {
  std::lock_guard<std::mutex> hold(g_freed.lock);
  if (g_freed.count == mark) {
    store();
    return true;
  }
  if (g_freed.count - mark > kFreedLog) return false;
  std::vector<Hole> holes;
  for (uint64_t i = mark; i < g_freed.count; ++i) {
    const FreedLog::Range& r = g_freed.ranges[i % kFreedLog];
    const uint32_t a = std::max(start, r.start), b = std::min(end, r.end);
    if (a >= b) continue;
    if (a == start && b == end) return false;
    holes.push_back({a, b, std::vector<uint8_t>(guest_ptr(a), guest_ptr(a) + (b - a))});
  }
  store();
  // Every hole was taken before the store: the order they go back in is free.
  for (const Hole& h : holes) memcpy(guest_ptr(h.start), h.bytes.data(), h.bytes.size());
  return true;
}

void pica_screen_bytes_take(PicaScreenBytes* bytes, uint32_t address, uint32_t size) {
  bytes->before.assign(guest_ptr(address), guest_ptr(address) + size);
  bytes->freed_mark = pica_freed_mark();
}

void pica_screen_bytes_store(const PicaScreenBytes& bytes, uint32_t address, const uint8_t* picture,
                             uint32_t size, uint32_t row) {
  if (!row || bytes.before.size() < size) return;
  // Whole rows inside the memory that holds the buffer, as the GX runner
  // would write them.
  const uint32_t n = uint32_t(guest_memory_fit(address, size) / row * row);
  if (!n) return;
  pica_store_unless_freed(address, address + n, bytes.freed_mark, [&] {
    uint8_t* guest = guest_ptr(address);
    const uint8_t* before = bytes.before.data();
    if (memcmp(guest, before, n) == 0) {
      memcpy(guest, picture, n);
    } else {
      // Bytes the game wrote after the transfer are newer than its picture.
      for (uint32_t i = 0; i < n; ++i)
        if (guest[i] == before[i]) guest[i] = picture[i];
    }
    native_mark_pages_written(address, address + n);
  });
}
