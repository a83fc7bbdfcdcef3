// Per-thread activity markers: what the main thread and the GX thread are
// doing or waiting on, read without a lock by the watchdog and the crash report.
#include <time.h>

#include <atomic>

#include "runtime/log_internal.h"
#include "runtime/runtime.h"

namespace {

struct ActivitySlot {
  // Both single aligned 64-bit words; the time is stored before the text, so a
  // reader at worst pairs a new text with the old time.
  std::atomic<double> since{0};
  std::atomic<const char*> text{nullptr};
};
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);

ActivitySlot g_slots[ACTIVITY_SLOTS];

}  // namespace

const char* const native_activity_slot_names[ACTIVITY_SLOTS] = {"the main thread", "the GX thread"};

int64_t native_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double native_now_seconds() { return double(native_now_ns()) * 1e-9; }

bool native_lock_within(pthread_mutex_t* m, int ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += long(ms % 1000) * 1000000;
  if (ts.tv_nsec >= 1000000000) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000;
  }
  return pthread_mutex_timedlock(m, &ts) == 0;
}

bool native_has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

const char* native_set_activity(int slot, const char* text, double* prev_since) {
  if (slot < 0 || slot >= ACTIVITY_SLOTS) {
    if (prev_since) *prev_since = 0;
    return nullptr;
  }
  ActivitySlot& s = g_slots[slot];
  const char* prev = s.text.load(std::memory_order_relaxed);
  if (prev_since) *prev_since = s.since.load(std::memory_order_relaxed);
  s.since.store(native_now_seconds(), std::memory_order_relaxed);
  s.text.store(text, std::memory_order_release);
  return prev;
}

void native_put_activity(int slot, const char* text, double since) {
  if (slot < 0 || slot >= ACTIVITY_SLOTS) return;
  g_slots[slot].since.store(since, std::memory_order_relaxed);
  g_slots[slot].text.store(text, std::memory_order_release);
}

bool native_get_activity(int slot, const char** text, double* since) {
  if (slot < 0 || slot >= ACTIVITY_SLOTS) return false;
  *text = g_slots[slot].text.load(std::memory_order_acquire);
  *since = g_slots[slot].since.load(std::memory_order_relaxed);
  return true;
}
