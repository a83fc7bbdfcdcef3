// The GSP state, its lock and the words of the shared block.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "hle/ipc.h"
#include "runtime/runtime.h"

GspState g_gsp;
GxFrameStats gx_frame_stats;

namespace {

bool env_set(const char* name) { return getenv(name) != nullptr; }

long env_long(const char* name, long fallback) {
  const char* s = getenv(name);
  return s && *s ? strtol(s, nullptr, 10) : fallback;
}

uint32_t env_u32_any_base(const char* name, uint32_t fallback) {
  const char* s = getenv(name);
  return s && *s ? uint32_t(strtoul(s, nullptr, 0)) : fallback;
}

GspSwitches read_switches() {
  GspSwitches s{};
  s.list_log = env_set("ZUM_PICA_LISTLOG");
  s.screen_log = env_set("ZUM_GSP_SCREENLOG");
  s.timeline = env_set("ZUM_GX_TIMELINE");
  s.fill_log = env_set("ZUM_GSP_FILLLOG");
  s.sync_max = env_u32_any_base("ZUM_GX_SYNC_MAX", 0x4000);
  s.no_inline = env_set("ZUM_GX_NO_INLINE");
  s.wait_holds = env_set("ZUM_GX_WAIT_HOLDS");
  s.spin_us = env_long("ZUM_GX_SPIN_US", 300);
  s.game_first = env_set("ZUM_GX_GAME_FIRST");
  s.no_snapshot = env_set("ZUM_GX_NO_SNAPSHOT");
  s.enq_lag = env_long("ZUM_GX_ENQ_LAG", -1);
  s.enq_max = env_u32_any_base("ZUM_GX_ENQ_MAX", 0x4000);
  s.max_lag = int(env_long("ZUM_GX_MAXLAG", 1));
  s.land_after_vblank = env_set("ZUM_LAND_AFTER_VBLANK");
  s.no_vblank_write_back = env_set("ZUM_VK_NO_VBLANK_WB");
  const char* hitch = getenv("ZUM_HITCH");
  s.hitch_ms = hitch ? strtod(hitch, nullptr) : 0;
  s.stats = env_set("ZUM_GX_STATS");
  s.gx_trace = env_set("ZUM_GX_TRACE");
  s.copy_log = env_set("ZUM_GX_COPYLOG");
  s.fill_irq2 = env_set("ZUM_GX_FILL_IRQ2");
  s.gxdump_frame = env_long("ZUM_GXDUMP", -1);
  s.trace_window_start = -1;
  if (const char* w = getenv("ZUM_TRACE_WINDOW")) {
    char* end;
    double start = strtod(w, &end);
    if (end != w) {
      s.trace_window_start = start;
      s.trace_window_length = *end == ',' ? strtod(end + 1, nullptr) : 1.0;
    }
  }
  s.hang_dump = getenv("ZUM_HANG_DUMP");
  return s;
}

GspSwitches& shared_switches() {
  static GspSwitches s = read_switches();
  return s;
}

// Nothing signals a stop of the guest threads to a wait: its passes are this
// short so that one is seen at once.
constexpr int64_t kGxWaitSliceNs = 5000000;
// A wait that goes on says so this often.
constexpr int64_t kGxWaitLineNs = 5000000000;
constexpr GxWaitClock kMonotonic = {native_now_ns, gsp_wait_for};
std::atomic<const GxWaitClock*> g_wait_clock{&kMonotonic};

// A guest thread stops at its own stop. Another (the DSP's) waits for the
// game's world, which stands still while a quick save or load holds the
// guest threads and ends when the game closes.
bool stop_seen() {
  if (kernel_current_thread()) return kernel_stop_requested() != 0;
  return kernel_guest_threads_held() != 0;
}

}  // namespace

const GspSwitches& gsp_switches() { return shared_switches(); }

// Never inlined, not even into its neighbours of one batch: tests count its
// calls through the linker.
[[gnu::noinline]] void gsp_lock() {
  if (pthread_mutex_trylock(&g_gsp.lock) == 0) return;
  pthread_mutex_lock(&g_gsp.lock);
}

void gsp_unlock() { pthread_mutex_unlock(&g_gsp.lock); }

uint32_t* gsp_shadow() {
  g_gsp.shadow_handed_out = true;
  if (!g_gsp.shadow) {
    g_gsp.shadow = static_cast<uint32_t*>(calloc(GSP_SHADOW_WORDS, 4));
    if (!g_gsp.shadow) {
      fprintf(stderr, "gsp: out of memory for the register shadow\n");
      abort();
    }
  }
  return g_gsp.shadow;
}

uint8_t* gsp_block() {
  KernelObject* block = g_gsp.block.load(std::memory_order_acquire);
  if (!block || !native_guest_base) return nullptr;
  // The game maps the block with an svc that moves its address under the
  // kernel mutex.
  kernel_lock();
  uint32_t address = block->address;
  kernel_unlock();
  g_gsp.block_address.store(address, std::memory_order_relaxed);
  if (address == 0 || !guest_range_ok(address, GSP_BLOCK_SIZE)) return nullptr;
  return guest_ptr(address);
}

uint32_t gsp_load_word(const uint8_t* p) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(p)))
      .load(std::memory_order_acquire);
}

bool gsp_swap_word(uint8_t* p, uint32_t* expected, uint32_t desired) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p))
      .compare_exchange_strong(*expected, desired, std::memory_order_acq_rel);
}

int gsp_queued_commands() {
  uint8_t* block = gsp_block();
  if (!block) return 0;
  int n = 0;
  int threads = g_gsp.thread_count.load(std::memory_order_relaxed);
  for (int t = 0; t < threads; ++t) {
    n += (gsp_load_word(block + GSP_GXQ_OFFSET + uint32_t(t) * GSP_GXQ_STRIDE) >> 8) & 0xFF;
  }
  return n;
}

void gsp_wait_for(pthread_cond_t* cond, int64_t ns) {
  int64_t deadline = native_now_ns() + ns;
  timespec ts{time_t(deadline / 1000000000), long(deadline % 1000000000)};
  pthread_cond_clockwait(cond, &g_gsp.lock, CLOCK_MONOTONIC, &ts);
}

GxWaitEnd gsp_wait_for_gx_with(bool (*done)(void*), void* context, GxWaitBound bound,
                               const char* what) {
  const GxWaitClock& clock = *g_wait_clock.load();
  const int64_t start = clock.now();
  // A wait while working ends early only once the GX side has been free to
  // do the work, and has done none of any, for GSP_GX_IDLE_NS in a row. Free:
  // nobody at work (GX busy clear) and the GX thread has looked at its work
  // since it was last woken (the wake flag clear). Whatever is undone then is
  // work it could not take or left lying: nothing will come of waiting on. A
  // GX thread woken but not yet run (a starved machine) is late, not idle,
  // and work taken or finished since the last pass is progress even when no
  // pass found the GX side at work: either starts the count again.
  int64_t free_since = -1;
  uint32_t taken = g_gsp.gx_taken.load(), finished = g_gsp.gx_finished.load();
  int64_t next_line = start + kGxWaitLineNs;
  for (;;) {
    if (done(context)) return GX_WAIT_SERVED;
    if (stop_seen()) return GX_WAIT_STOPPED;
    const int64_t now = clock.now();
    // The GX thread's flag, or that of a thread running lists inline.
    const bool at_work = g_gsp.gx_busy.load() != 0;
    const bool woken = g_gsp.gx_pending.load() != 0;
    const uint32_t taken_now = g_gsp.gx_taken.load(), finished_now = g_gsp.gx_finished.load();
    const bool moved = taken_now != taken || finished_now != finished;
    taken = taken_now;
    finished = finished_now;
    int64_t until = INT64_MAX;
    if (bound == GX_WAIT_TOTAL) {
      until = start + GSP_GX_WAIT_NS;
    } else if (at_work || woken || moved) {
      free_since = -1;
    } else {
      if (free_since < 0) free_since = now;
      until = free_since + GSP_GX_IDLE_NS;
    }
    if (now >= until) {
      if (done(context)) return GX_WAIT_SERVED;
      return bound == GX_WAIT_TOTAL ? GX_WAIT_TIMED_OUT : GX_WAIT_IDLE;
    }
    if (now >= next_line) {
      fprintf(stderr, "gsp: %s: still waiting for the GX thread after %.0f s (%s)\n", what,
              double(now - start) * 1e-9,
              at_work ? "it is at work"
              : woken ? "woken, it has not run since"
                      : "it sits idle");
      next_line += kGxWaitLineNs;
    }
    clock.sleep(&g_gsp.idle, std::min(kGxWaitSliceNs, until - now));
  }
}

void gsp_set_wait_clock_for_tests(const GxWaitClock* clock) {
  g_wait_clock.store(clock ? clock : &kMonotonic);
}

void gsp_timeline(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "gxt: %.4f %s", double(kernel_system_tick()) / 268111856.0, text);
}

void gsp_reset_for_tests() {
  gsp_lock();
  gx_free_snapshots();
  // Kept and cleared: a shadow of zeros reads as no shadow, and a fresh one
  // would fault in every page a large register write touches again.
  if (g_gsp.shadow && g_gsp.shadow_handed_out) memset(g_gsp.shadow, 0, GSP_SHADOW_WORDS * 4);
  g_gsp.shadow_handed_out = false;
  kernel_object_release(g_gsp.block.exchange(nullptr));
  g_gsp.thread_count.store(0);
  for (auto& e : g_gsp.events) kernel_object_release(e.exchange(nullptr));
  g_gsp.block_address.store(0);
  g_gsp.lcd_flag = 0;
  memset(g_gsp.records, 0, sizeof g_gsp.records);
  g_gsp.bottom_swaps = 0;
  g_gsp.gx_pending.store(0);
  g_gsp.sync_triggers.store(0);
  g_gsp.spin_deadline = 0;
  g_gsp.picture_moment = 0;
  g_gsp.held_count.store(0);
  g_gsp.twice_messages = 0;
  g_gsp.vblank_held.store(0);
  g_gsp.held_since = 0;
  g_gsp.held_total_ns = 0;
  g_gsp.vblanks_given.store(0);
  g_gsp.last_given_ns.store(0);
  g_gsp.stat_ticks = g_gsp.stat_held = g_gsp.stat_late = 0;
  memset(g_gsp.id_ns, 0, sizeof g_gsp.id_ns);
  memset(g_gsp.id_count, 0, sizeof g_gsp.id_count);
  g_gsp.last_end_ns = 0;
  g_gsp.irq_to_trigger_ns = g_gsp.irq_to_trigger_n = 0;
  g_gsp.trigger_ns = 0;
  g_gsp.trigger_to_start_ns = g_gsp.trigger_to_start_n = 0;
  g_gsp.commands_run.store(0);
  g_gsp.last_swap_ns.store(0);
  g_gsp.slow_frames.store(0);
  g_gsp.last_slow_frame.store(0);
  g_gsp.last_slow_ms.store(0);
  g_gsp.address_changes = 0;
  g_gsp.last_top_address = 0;
  g_gsp.commands_at_swap = 0;
  memset(g_gsp.vk_at_swap, 0, sizeof g_gsp.vk_at_swap);
  memset(g_gsp.vk_at_stats, 0, sizeof g_gsp.vk_at_stats);
  g_gsp.frames_at_stats = 0;
  GxFrameStats& f = gx_frame_stats;
  f.game_frames = 0;
  f.over50_this_check = 0;
  f.frame_max_ms = 0;
  f.over10 = f.over20 = f.over50 = 0;
  f.vblanks = f.vblanks_held = 0;
  f.gx_command_ns = f.gpu_draw_ns = 0;
  shared_switches() = read_switches();
  gx_reset_logs_for_tests();
  gsp_unlock();
  gx_set_picture_maker(nullptr);
}
