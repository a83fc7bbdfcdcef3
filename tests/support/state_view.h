// Reading quick save files and their KERN section in tests.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qmtest {

// The body of a state file, inflated when its header says it is compressed;
// empty when it does not inflate.
inline std::vector<uint8_t> state_body(const std::vector<uint8_t>& file) {
  if (file.size() < 32) return {};
  uint32_t flags;
  uint64_t length;
  memcpy(&flags, &file[12], 4);
  memcpy(&length, &file[16], 8);
  if (!(flags & 1)) return std::vector<uint8_t>(file.begin() + 32, file.end());
  std::vector<uint8_t> body(length);
  uLongf size = uLongf(length);
  if (uncompress(body.data(), &size, &file[32], uLong(file.size() - 32)) != Z_OK || size != length)
    return {};
  return body;
}

struct StateFrame {
  std::string tag;
  size_t at, length;  // the frame's start in the body and its data length
};
inline std::vector<StateFrame> state_frames(const std::vector<uint8_t>& body) {
  std::vector<StateFrame> frames;
  for (size_t p = 0; p + 12 <= body.size();) {
    uint64_t length;
    memcpy(&length, &body[p + 4], 8);
    if (length > body.size() - p - 12) break;
    frames.push_back(
        StateFrame{std::string(reinterpret_cast<const char*>(&body[p]), 4), p, size_t(length)});
    p += 12 + size_t(length);
  }
  return frames;
}

// Guest bytes [address, address + length) as the body's MEM section holds
// them; what it does not cover reads as zero (as a load leaves it).
inline std::vector<uint8_t> state_guest_bytes(const std::vector<uint8_t>& body, uint32_t address,
                                              uint32_t length) {
  std::vector<uint8_t> out(length);
  for (const StateFrame& f : state_frames(body)) {
    if (f.tag != "MEM " || f.length < 4) continue;
    const uint8_t* m = &body[f.at + 12];
    uint32_t count;
    memcpy(&count, m, 4);
    if (4 + uint64_t(count) * 8 > f.length) break;
    uint64_t at = 4 + uint64_t(count) * 8;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t a, n;
      memcpy(&a, m + 4 + 8 * i, 4);
      memcpy(&n, m + 8 + 8 * i, 4);
      if (at + n > f.length) break;
      const uint64_t start = std::max<uint64_t>(a, address);
      const uint64_t end = std::min<uint64_t>(uint64_t(a) + n, uint64_t(address) + length);
      if (start < end) memcpy(&out[start - address], m + at + (start - a), end - start);
      at += n;
    }
  }
  return out;
}

// The parts of a KERN section that tests look at.
struct KernThread {
  uint32_t slot, handle, object, finished, priority, pending;
  uint32_t r[16];
  size_t offset;
};
struct KernTimer {
  uint32_t object;
  uint64_t until;
  size_t offset;
};
struct KernView {
  uint64_t time = 0;
  size_t regions_at = 0;                 // the first region; its count is the word before
  std::map<uint32_t, uint32_t> handles;  // slot to object index
  std::vector<KernThread> threads;
  size_t timers_at = 0;  // the timer count
  std::vector<KernTimer> timers;
};
inline KernView kern_view(const uint8_t* k) {
  KernView v;
  size_t p = 20;
  auto u32 = [&] {
    uint32_t x;
    memcpy(&x, k + p, 4);
    p += 4;
    return x;
  };
  memcpy(&v.time, k, 8);
  uint32_t regions = u32();
  v.regions_at = p;
  p += size_t(regions) * 16;
  for (uint32_t n = u32(); n; --n) {
    uint32_t slot = u32();
    v.handles[slot] = u32();
  }
  for (uint32_t n = u32(); n; --n) {
    KernThread t;
    t.offset = p;
    memcpy(&t, k + p, 24);
    memcpy(t.r, k + p + 24, 64);
    v.threads.push_back(t);
    p += 280;
  }
  v.timers_at = p;
  for (uint32_t n = u32(); n; --n) {
    KernTimer t;
    t.offset = p;
    t.object = u32();
    memcpy(&t.until, k + p, 8);
    p += 20;
    v.timers.push_back(t);
  }
  return v;
}
inline const KernThread* kern_thread(const KernView& v, int slot) {
  for (const KernThread& t : v.threads) {
    if (int(t.slot) == slot) return &t;
  }
  return nullptr;
}
// Zeroes the clock's values in a KERN section at k: they move on between saves.
inline void kern_clear_clock(uint8_t* k) {
  KernView v = kern_view(k);
  memset(k, 0, 8);
  for (const KernTimer& t : v.timers) memset(k + t.offset + 4, 0, 8);
}

}  // namespace qmtest
