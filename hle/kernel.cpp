// Kernel start, the kernel clock and system tick, the event trace and the
// configuration memory the game reads at start.
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hle/kernel_internal.h"
#include "runtime/runtime.h"

// Keeps guest time as nanoseconds since kernel_init and turns it into system ticks; kernel_init
// stores the boot time first because kernel_now_ns subtracts it. kernel_note_vblank records when
// the last refresh came and how long one lasts, and kernel_get_system_tick_svc uses both to move
// one particular reading of the game back to that refresh. Beside the clock stand the text trace
// and an event buffer that goes to a file once, when it is full.
KernelState g_kernel;
std::atomic<int64_t> g_kernel_boot_ns{0};
std::atomic<int> g_kernel_trace_on{0};

namespace {

// Both are addresses just after a code word checked in kernel_get_system_tick_svc: 0x0013C65C + 4
// and 0x0019E1EC + 4.
constexpr uint32_t kSnapCaller = 0x0013C660;
constexpr uint32_t kSnapPc = 0x0019E1F0;
constexpr int kSnapSlots = 8;
constexpr uint32_t kEvRingSize = 262144;

struct ClockState {
  std::atomic<uint64_t> period{0};
  std::atomic<uint64_t> last_vblank{0};
  int snapping = -1;  // -1 undecided, 0 off, 1 on
  uint32_t snap_key[kSnapSlots] = {};
  uint64_t snap_time[kSnapSlots] = {};
} g_clock;

struct EvEntry {
  uint64_t time;
  int16_t slot;
  uint16_t kind;
  uint32_t a;
  uint32_t b;
};

struct EvTrace {
  std::once_flag once;
  std::atomic<int> on{0};
  uint64_t start_ns = 0;
  EvEntry* ring = nullptr;
  std::atomic<uint32_t> index{0};
} g_ev;

std::once_flag g_sync_once;

// Waits on these take deadlines of the monotonic clock, as kernel_monotonic_in makes them, so a
// change of the wall time does not stretch them.
void make_cond(pthread_cond_t* cv) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(cv, &a);
  pthread_condattr_destroy(&a);
}

void put32(uint32_t addr, uint32_t v) { memcpy(guest_ptr(addr), &v, 4); }

uint32_t guest_word_or_zero(uint32_t addr) {
  uint32_t w = 0;
  if (guest_range_ok(addr, 4)) memcpy(&w, guest_ptr(addr), 4);
  return w;
}

void evtrace_start() {
  const char* v = getenv("ZUM_EVTRACE");
  if (!v) return;
  // Out-of-range starts clamp (a double that does not fit a u64 is undefined).
  double start = strtod(v, nullptr) * 1e9;
  g_ev.start_ns = start > 0 ? (start < 1.8e19 ? uint64_t(start) : UINT64_MAX) : 0;
  g_ev.ring = static_cast<EvEntry*>(calloc(kEvRingSize, sizeof(EvEntry)));
  // Stored last and with release: a thread that reads 1 with acquire also sees ring and start_ns.
  if (g_ev.ring) g_ev.on.store(1, std::memory_order_release);
}

void evtrace_write() {
  FILE* f = fopen("evtrace.txt", "w");
  if (!f) return;
  for (uint32_t i = 0; i < kEvRingSize; ++i) {
    const EvEntry& e = g_ev.ring[i];
    fprintf(f, "%.6f %d %x %x %x\n", double(e.time) / 1e9, e.slot, e.kind, e.a, e.b);
  }
  fclose(f);
  fprintf(stderr, "kernel: evtrace.txt written\n");
}

}  // namespace

void kernel_init_sync() {
  std::call_once(g_sync_once, [] {
    for (auto& cv : g_kernel.slot_cv) make_cond(&cv);
    make_cond(&g_kernel.host_cv);
    make_cond(&g_kernel.quiesce_cv);
    make_cond(&g_kernel.timer_cv);
  });
}

void kernel_init() {
  g_kernel_boot_ns.store(native_now_ns());
  kernel_init_sync();
  g_kernel_trace_on = getenv("ZUM_TRACE") != nullptr;
  kernel_write_config_memory();
}

void kernel_write_config_memory() {
  if (!native_guest_base) return;
  uint16_t version = 0x0222;
  memcpy(guest_ptr(0x1FF80002), &version, 2);
  put32(0x1FF80004, 2);
  put32(0x1FF80008, 0x00040130);
  put32(0x1FF80010, 0x2B);
  *guest_ptr(0x1FF80014) = 1;
  *guest_ptr(0x1FF80016) = 1;
  put32(0x1FF80030, 0);
  put32(0x1FF80040, 0x04000000);
  put32(0x1FF80044, 0x02C00000);
  put32(0x1FF80048, 0x01400000);
  put32(0x1FF81004, 1);
}

uint64_t kernel_now_ns() {
  int64_t d = native_now_ns() - g_kernel_boot_ns.load(std::memory_order_relaxed);
  return d > 0 ? uint64_t(d) : 0;
}

timespec kernel_monotonic_in(int64_t ns) {
  int64_t at = native_now_ns() + ns;
  return timespec{time_t(at / 1000000000), long(at % 1000000000)};
}

uint64_t kernel_ticks_from_ns(uint64_t ns) {
  // The product needs 128 bits: 64 would overflow after about 68.8 s. One second gives 268111856
  // ticks, and fractions are dropped.
  return uint64_t((unsigned __int128)ns * 268111856u / 1000000000u);
}

uint64_t kernel_system_tick() { return kernel_ticks_from_ns(kernel_now_ns()); }

// Takes the refresh as late_ns before now, unless that exceeds half a period or reaches back
// before boot; then now itself counts. With a 16 ms period at 100 ms, 3 ms late gives 97 ms, but 9
// ms late gives 100 ms.
uint64_t kernel_vblank_time(uint64_t now, uint64_t period_ns, uint64_t late_ns) {
  uint64_t half = period_ns / 2;
  uint64_t limit = half < now ? half : now;
  return late_ns <= limit ? now - late_ns : now;
}

// The first reading in a refresh becomes the VBlank's time; later ones stay real, so time still
// advances within the refresh. last is the value returned before: with vblank 100 and period 16, a
// reading of 105 after 90 gives 100, then 108 after 100 stays 108.
uint64_t kernel_snap_reading(uint64_t t, uint64_t vblank, uint64_t period, uint64_t last) {
  if (vblank != 0 && period != 0 && t >= vblank && t - vblank < period && (t < last || last < vblank)) {
    return vblank;
  }
  return t;
}

void kernel_note_vblank(uint64_t period_ns, uint64_t late_ns) {
  uint64_t now = kernel_now_ns();
  g_clock.period.store(period_ns, std::memory_order_relaxed);
  g_clock.last_vblank.store(kernel_vblank_time(now, period_ns, late_ns), std::memory_order_relaxed);
}

uint64_t kernel_get_system_tick_svc(GuestThread* t) {
  uint64_t now = kernel_now_ns();
  GuestCpu* c = guest_cpu(t);
  // Decided once, at the first call with this r14; until then readings are real. Both code words
  // must match too, so a game whose code differs there keeps the real time.
  if (g_clock.snapping < 0 && c->r[14] == native_game_address(kSnapCaller)) {
    uint32_t w1 = guest_word_or_zero(native_game_address(0x0013C65C));
    uint32_t w2 = guest_word_or_zero(native_game_address(0x0019E1EC));
    bool on = !getenv("ZUM_NO_FRAME_SNAP") && w1 == native_game_code_word(0x0013C65C, 0xEB0186E1) &&
              w2 == native_game_code_word(0x0019E1EC, 0xEF000028);
    g_clock.snapping = on ? 1 : 0;
    fprintf(stderr, "native: the game's frame time %s\n",
            on ? "follows the VBlanks (whole refreshes, #73)" : "is the real time");
  }
  if (g_clock.snapping == 1 && c->r[15] == native_game_address(kSnapPc)) {
    uint32_t key = c->r[4];
    int slot = -1;
    for (int i = 0; i < kSnapSlots; ++i) {
      if (g_clock.snap_key[i] == key || g_clock.snap_key[i] == 0) {
        slot = i;
        break;
      }
    }
    // Once eight keys are taken, a new key gets the real time. The time stored is the one
    // returned, as kernel_snap_reading expects of last.
    if (slot >= 0) {
      now = kernel_snap_reading(now, g_clock.last_vblank.load(std::memory_order_relaxed),
                                g_clock.period.load(std::memory_order_relaxed), g_clock.snap_time[slot]);
      g_clock.snap_key[slot] = key;
      g_clock.snap_time[slot] = now;
    }
  }
  return kernel_ticks_from_ns(now);
}

void kernel_trace(const char* fmt, ...) {
  if (!g_kernel_trace_on.load(std::memory_order_relaxed)) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "[k%d] %s\n", kernel_current_slot(), buf);
}

void kernel_set_trace(int on) { g_kernel_trace_on.store(on ? 1 : 0, std::memory_order_relaxed); }

void kernel_evtrace(uint32_t kind, uint32_t a, uint32_t b) {
  std::call_once(g_ev.once, evtrace_start);
  if (!g_ev.on.load(std::memory_order_acquire)) return;
  uint64_t now = kernel_now_ns();
  if (now < g_ev.start_ns) return;
  // Each event takes its own number, so threads fill different entries without a lock; numbers
  // past the end are dropped instead of wrapping.
  uint32_t i = g_ev.index.fetch_add(1, std::memory_order_relaxed);
  if (i >= kEvRingSize) return;
  g_ev.ring[i] = EvEntry{now, int16_t(kernel_current_slot()), uint16_t(kind), a, b};
  if (i == kEvRingSize - 1) {
    // Entries taken just before the last one may still be in flight on other
    // threads; their slots were zeroed, so at worst a line shows zeros.
    evtrace_write();
    g_ev.on.store(0, std::memory_order_release);
  }
}
