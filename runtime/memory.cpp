// The guest address space: one 4 GiB host reservation, and per-page write
// generations that tell the renderers when their copies of guest memory are stale.
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/runtime.h"

uint8_t* native_guest_base = nullptr;

namespace {

constexpr uint32_t kPages = 0x100000;
// Past the reservation: readable zero pages, so that a multi-byte access at the
// very top of the guest space never reaches foreign host memory.
constexpr size_t kGuard = 64 * 1024;

struct PageGen {
  std::atomic<uint32_t*> table{nullptr};
  std::atomic<uint32_t> counter{1};
  std::atomic<uint32_t> floor{0};
} g_pages;

uint32_t* page_table() {
  uint32_t* t = g_pages.table.load(std::memory_order_acquire);
  if (t) return t;
  auto* fresh = static_cast<uint32_t*>(calloc(kPages, sizeof(uint32_t)));
  if (!fresh) return nullptr;
  uint32_t* expected = nullptr;
  if (g_pages.table.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    return fresh;
  }
  free(fresh);
  return expected;
}

}  // namespace

int native_reserve_guest_memory() {
  if (native_guest_base) return 0;
  void* p = mmap(nullptr, NATIVE_GUEST_SPACE + kGuard, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return -1;
  // The guard stays zero and read-only.
  mprotect(static_cast<uint8_t*>(p) + NATIVE_GUEST_SPACE, kGuard, PROT_READ);
  native_guest_base = static_cast<uint8_t*>(p);
  return 0;
}

void native_mark_pages_written(uint32_t start, uint32_t end) {
  uint32_t gen = g_pages.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (start >= end) return;
  uint32_t* t = page_table();
  if (!t) {
    g_pages.floor.store(gen, std::memory_order_relaxed);
    return;
  }
  for (uint32_t p = start >> 12, last = (end - 1) >> 12; p <= last; ++p) {
    __atomic_store_n(&t[p], gen, __ATOMIC_RELAXED);
  }
}

void native_mark_all_pages_written() {
  uint32_t gen = g_pages.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  g_pages.floor.store(gen, std::memory_order_relaxed);
}

uint32_t native_page_generation() { return g_pages.counter.load(std::memory_order_relaxed); }

int native_pages_written_since(uint32_t start, uint32_t end, uint32_t gen) {
  if (gen < g_pages.floor.load(std::memory_order_relaxed)) return 1;
  if (start >= end) return 0;
  uint32_t* t = page_table();
  if (!t) return 1;
  for (uint32_t p = start >> 12, last = (end - 1) >> 12; p <= last; ++p) {
    if (__atomic_load_n(&t[p], __ATOMIC_RELAXED) > gen) return 1;
  }
  return 0;
}

void native_zero_guest(uint32_t addr, uint32_t size) {
  constexpr uint64_t kPage = 4096;
  if (size == 0) return;
  uint64_t begin = addr, end = uint64_t(addr) + size;
  uint64_t first = (begin + kPage - 1) & ~(kPage - 1);
  uint64_t last = end & ~(kPage - 1);
  if (first < last) {
    if (first > begin) memset(guest_ptr(addr), 0, size_t(first - begin));
    if (madvise(native_guest_base + first, size_t(last - first), MADV_DONTNEED) != 0) {
      memset(native_guest_base + first, 0, size_t(last - first));
    }
    if (end > last) memset(native_guest_base + last, 0, size_t(end - last));
  } else {
    memset(guest_ptr(addr), 0, size);
  }
  native_mark_pages_written(addr, uint32_t(end - 1));
}

void native_note_code_written(uint32_t, uint32_t) {}

int native_rename_file(const char* from, const char* to) { return rename(from, to); }

void native_make_folders(const char* folder, unsigned mode) {
  std::string p = folder;
  for (size_t i = 1; i <= p.size(); i++) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      mkdir(part.c_str(), mode);  // existing folders are fine
    }
  }
}

uint32_t native_game_address(uint32_t address) { return address; }
uint32_t native_game_code_word(uint32_t, uint32_t word) { return word; }
void native_set_free_look(int) {}
void native_set_draw_distance(int) {}
void native_note_camera_stick(float, float) {}
