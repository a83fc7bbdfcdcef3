// Guest pixel layouts of render targets: the change hash, address mapping,
// element sizes and the conversions between guest elements and GPU texels.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"

std::atomic<uint32_t> pica_vk_hash_check_reports{0};

namespace {

constexpr uint64_t P = 0x100000001B3ull;

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  // The copy allows addresses that are not aligned to 8 bytes.
  memcpy(&v, p, 8);  // little-endian host
  return v;
}

inline uint64_t mix(uint64_t x, uint64_t w) {
  x ^= w;
  x *= P;
  // A multiplication carries changes only towards the higher bits, so the shift brings them back
  // down to the low ones.
  return x ^ (x >> 29);
}

std::atomic<int> g_hash_check{-1};

}  // namespace

int pica_vk_hash_check_on() {
  int v = g_hash_check.load(std::memory_order_relaxed);
  if (v < 0) {
    v = getenv("ZUM_VK_HASH_CHECK") ? 1 : 0;
    g_hash_check.store(v);
  }
  return v;
}

void pica_vk_reread_pixel_switches() {
  g_hash_check.store(-1);
  pica_vk_hash_check_reports.store(0);
}

// Hashes 32-byte blocks in four separate lanes, folds the lanes together with different
// multipliers, then adds the remaining bytes one at a time. For 70 bytes that is two blocks and a
// tail of 6. The length is part of the seed.
uint64_t pica_vk_hash64(const void* bytes, uint32_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t h = uint64_t(length) ^ 0x9E3779B97F4A7C15ull;
  uint64_t a = 0xC2B2AE3D27D4EB4Full, b = 0x165667B19E3779F9ull, c = 0x27D4EB2F165667C5ull;
  uint32_t blocks = length / 32;
  for (uint32_t i = 0; i < blocks; ++i, p += 32) {
    h = mix(h, load64(p));
    a = mix(a, load64(p + 8));
    b = mix(b, load64(p + 16));
    c = mix(c, load64(p + 24));
  }
  h ^= ((a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full)) ^ (c * 0x165667B19E3779F9ull);
  for (uint32_t i = 0; i < (length & 31); ++i) h = (h ^ p[i]) * P;
  return h;
}

// Maps the two known physical ranges to guest addresses, with both bounds included, and returns 0
// for anything else. For example, 0x18000000 becomes 0x1F000000 and 0x20000000 becomes 0x14000000.
uint32_t pica_vk_guest_address(uint32_t physical) {
  if (physical >= 0x18000000u && physical <= 0x18E1FFFFu) return physical + 0x07000000u;
  if (physical >= 0x20000000u && physical <= 0x27FFFFFFu) return physical - 0x0C000000u;
  return 0;
}

uint32_t pica_vk_colour_bytes(int32_t format) {
  switch (format) {
    case 1:
      return 3;
    case 2:
    case 3:
    case 4:
      return 2;
    default:
      return 4;
  }
}

uint32_t pica_vk_depth_bytes(int32_t format) {
  static constexpr uint32_t BYTES[4] = {2, 3, 3, 4};
  // The mask keeps the index inside the table for any format value.
  return BYTES[format & 3];
}

// Returns 1 and updates the stored hash if the range's contents changed, otherwise 0. If write
// tracking saw no write since the stored generation, hashing is skipped, unless the check switch
// asks to verify the tracking. A generation of 0 means there is nothing to compare with, so the
// range is hashed.
int pica_vk_check_range_hash(uint32_t address, uint32_t size, uint64_t* hash, uint32_t* generation,
                             const char* label) {
  // Read before hashing, so a write that lands during the hash is not taken as already covered by
  // it.
  uint32_t now = native_page_generation();
  PicaVkStats& st = pica_vk_stats;
  const uint8_t* bytes = guest_ptr(address);
  if (*generation != 0 && !native_pages_written_since(address, address + size, *generation)) {
    st.bytes_hashed_unneeded.fetch_add(size, std::memory_order_relaxed);
    if (!pica_vk_hash_check_on()) {
      *generation = now;
      return 0;
    }
    uint64_t start = pica_vk_now_ns();
    uint64_t h = pica_vk_hash64(bytes, size);
    st.hash_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
    *generation = now;
    if (h == *hash) return 0;
    if (pica_vk_hash_check_reports.fetch_add(1) < 50)
      fprintf(stderr,
              "pica_vk: hash check: the %s at %08x (%u bytes) changed without a write the "
              "tracking saw\n",
              label, address, size);
    *hash = h;
    return 1;
  }
  st.bytes_hashed.fetch_add(size, std::memory_order_relaxed);
  uint64_t start = pica_vk_now_ns();
  uint64_t h = pica_vk_hash64(bytes, size);
  st.hash_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
  *generation = now;
  if (h == *hash) return 0;
  *hash = h;
  return 1;
}
