// The guest address space: one 4 GiB host reservation, per-page write
// generations that tell the renderers when their copies of guest memory are
// stale, and the memory the kernel committed outside the fixed regions.
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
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

// The committed runs outside the table, sorted and apart, behind a sequence
// count: the GX thread reads them while a guest thread's commit replaces
// them, and neither waits on a lock (the kernel commits under its mutex).
// Each run of the kernel's map splits at most once per table region inside it.
constexpr int kRunsMax = GUEST_COMMITTED_MAX + int(std::size(GUEST_REGIONS));
struct CommittedRuns {
  std::atomic<uint32_t> sequence{0};  // odd while a writer changes the runs
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> start[kRunsMax] = {}, end[kRunsMax] = {};
} g_committed;

// Calls look(start, end) for each run in address order until it returns true,
// over one consistent set of runs.
template <class Look>
void read_runs(Look look) {
  for (int tries = 0;; ++tries) {
    const uint32_t before = g_committed.sequence.load(std::memory_order_acquire);
    if (!(before & 1)) {
      const uint32_t n =
          std::min<uint32_t>(g_committed.count.load(std::memory_order_relaxed), uint32_t(kRunsMax));
      bool done = false;
      for (uint32_t i = 0; i < n && !done; ++i) {
        done = look(g_committed.start[i].load(std::memory_order_relaxed),
                    g_committed.end[i].load(std::memory_order_relaxed));
      }
      std::atomic_thread_fence(std::memory_order_acquire);
      if (g_committed.sequence.load(std::memory_order_relaxed) == before) return;
    }
    if (tries > 64) sched_yield();
  }
}

// The first committed run that [start, end) reaches.
bool committed_reached(uint32_t start, uint64_t end, GuestRegion* run) {
  bool found = false;
  read_runs([&](uint32_t s, uint32_t e) {
    if (e <= start) return false;
    found = s < end;
    if (found) *run = GuestRegion{s, e};
    return true;
  });
  return found;
}

}  // namespace

void guest_memory_set_committed(const uint32_t* bases, const uint32_t* sizes, int count) {
  struct Range {
    uint64_t start, end;
  };
  Range in[GUEST_COMMITTED_MAX];
  int n = 0;
  for (int i = 0; i < count && n < GUEST_COMMITTED_MAX; ++i) {
    if (sizes[i])
      in[n++] = {bases[i], std::min(uint64_t(bases[i]) + sizes[i], NATIVE_GUEST_SPACE - 1)};
  }
  std::sort(in, in + n, [](const Range& a, const Range& b) { return a.start < b.start; });
  // Runs of touching ranges, less the table's regions.
  Range runs[kRunsMax];
  int m = 0;
  for (int i = 0; i < n;) {
    Range run = in[i++];
    while (i < n && in[i].start <= run.end) run.end = std::max(run.end, in[i++].end);
    for (const GuestRegion& r : GUEST_REGIONS) {
      if (r.end <= run.start) continue;
      if (r.start >= run.end) break;
      if (r.start > run.start && m < kRunsMax) runs[m++] = {run.start, r.start};
      run.start = r.end;
      if (run.start >= run.end) break;
    }
    if (run.start < run.end && m < kRunsMax) runs[m++] = run;
  }
  // Writers take the odd count in turn.
  uint32_t seq = g_committed.sequence.load(std::memory_order_relaxed);
  while ((seq & 1) || !g_committed.sequence.compare_exchange_weak(
                          seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
    if (seq & 1) {
      sched_yield();
      seq = g_committed.sequence.load(std::memory_order_relaxed);
    }
  }
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < m; ++i) {
    g_committed.start[i].store(uint32_t(runs[i].start), std::memory_order_relaxed);
    g_committed.end[i].store(uint32_t(runs[i].end), std::memory_order_relaxed);
  }
  g_committed.count.store(uint32_t(m), std::memory_order_relaxed);
  g_committed.sequence.store(seq + 2, std::memory_order_release);
}

bool guest_memory_reached(uint32_t start, uint64_t end, GuestRegion* region) {
  const GuestRegion* r = guest_region_reached(start, end);
  GuestRegion run;
  // The two kinds never overlap: the first one reached starts lower.
  if (committed_reached(start, end, &run) && (!r || run.start < r->start)) {
    *region = run;
    return true;
  }
  if (r) *region = *r;
  return r != nullptr;
}

uint64_t guest_memory_room(uint32_t address) {
  if (const uint64_t room = guest_region_room(address)) return room;
  GuestRegion run;
  return committed_reached(address, uint64_t(address) + 1, &run) ? run.end - address : 0;
}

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
  native_mark_pages_written(addr, uint32_t(std::min<uint64_t>(end, 0xFFFFFFFFu)));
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
