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

// The bit a screen transfer's mark flips in byte i of its buffer: the lowest
// bit of a channel, blue's and red's in RGB565, each byte's in the others.
// Buffers start at even addresses, so the pattern follows i.
uint8_t mark_bit(uint32_t format, uint32_t i) { return format == 2 && (i & 1) ? 0x08 : 0x01; }
uint64_t mark_word(uint32_t format) {
  return format == 2 ? 0x0801080108010801ull : 0x0101010101010101ull;
}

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

PicaStored pica_store_unless_freed(uint32_t start, uint32_t end, uint64_t mark,
                                   const std::function<void()>& store) {
  std::lock_guard<std::mutex> hold(g_freed.lock);
  if (g_freed.count == mark) {
    store();
    return PICA_STORED_WHOLE;
  }
  if (g_freed.count - mark > kFreedLog) return PICA_STORED_NONE;
  std::vector<Hole> holes;
  for (uint64_t i = mark; i < g_freed.count; ++i) {
    const FreedLog::Range& r = g_freed.ranges[i % kFreedLog];
    const uint32_t a = std::max(start, r.start), b = std::min(end, r.end);
    if (a >= b) continue;
    if (a == start && b == end) return PICA_STORED_NONE;
    holes.push_back({a, b, std::vector<uint8_t>(guest_ptr(a), guest_ptr(a) + (b - a))});
  }
  store();
  // Every hole was taken before the store: the order they go back in is free.
  for (const Hole& h : holes) memcpy(guest_ptr(h.start), h.bytes.data(), h.bytes.size());
  return holes.empty() ? PICA_STORED_WHOLE : PICA_STORED_PART;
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

void pica_screen_bytes_take(PicaScreenBytes* bytes, uint32_t address, uint32_t size, uint32_t row,
                            uint32_t format, bool pending) {
  const uint32_t n = row ? uint32_t(guest_memory_fit(address, size) / row * row) : 0;
  uint8_t* guest = guest_ptr(address);
  const bool inherit =
      pending && bytes->address == address && bytes->format == format && bytes->marked.size() == n;
  bytes->address = address;
  bytes->format = format;
  bytes->freed_mark = pica_freed_mark();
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
  uint8_t* guest = guest_ptr(bytes.address);
  const uint32_t n = uint32_t(bytes.marked.size());
  for (uint32_t i = 0; i < n; ++i)
    if (guest[i] == bytes.marked[i]) guest[i] ^= mark_bit(bytes.format, i);
  if (n) native_mark_pages_written(bytes.address, bytes.address + n);
}

void pica_screen_bytes_store(const PicaScreenBytes& bytes, const uint8_t* picture) {
  const uint32_t n = uint32_t(bytes.marked.size());
  if (!n) return;
  pica_store_unless_freed(bytes.address, bytes.address + n, bytes.freed_mark, [&] {
    uint8_t* guest = guest_ptr(bytes.address);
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
