// Guest threads on host threads, the run token, deadline waits and sleeping.
//
// Only the holder of the run token runs guest code. Each guest thread sleeps
// on its own slot's condition variable, so a hand-over wakes exactly the
// threads that want the token.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "hle/kernel_internal.h"
#include "runtime/runtime.h"

namespace {

thread_local GuestThread* tl_current = nullptr;

// How long a thread that wants the token watches for a hand-over before it
// sleeps on its condition variable.
constexpr int64_t kTokenSpinNs = 30000;

struct MainRecord {
  uint32_t entry = 0;
  KernelMainRecord record{};
} g_main;

// Thread records a state load took out of their slots (under the mutex).
// None is freed: the hang report reads records without the mutex, so memory
// that held one goes on holding one. A record is made new for a later thread
// once no host thread uses it. Never destroyed: detached host threads may
// outlive the process's static destructors.
struct ThreadRecords {
  std::vector<GuestThread*> retired;
  size_t made = 0;
};
ThreadRecords& records() {
  static ThreadRecords& r = *new ThreadRecords;
  return r;
}

timespec monotonic_deadline(int64_t deadline_ns_since_start) {
  int64_t boot = g_kernel_boot_ns.load(std::memory_order_relaxed);
  // A far deadline saturates: a wrapped (negative) time would make the timed
  // wait fail at once, and its caller would spin with the kernel mutex held.
  int64_t abs = deadline_ns_since_start > INT64_MAX - boot ? INT64_MAX : boot + deadline_ns_since_start;
  timespec ts;
  ts.tv_sec = time_t(abs / 1000000000);
  ts.tv_nsec = long(abs % 1000000000);
  return ts;
}

// True when another thread wanting the token is strictly better than t.
bool better_waiter(const GuestThread* t) {
  int mine = kernel_effective_priority(t);
  for (GuestThread* o : g_kernel.threads) {
    if (o && o != t && o->token_wanted.load(std::memory_order_relaxed) &&
        kernel_effective_priority(o) < mine) {
      return true;
    }
  }
  return false;
}

// The thread's guest code is done (returned, or ExitThread): under the mutex.
void finish_locked(GuestThread* t) {
  t->finished.store(1);
  if (g_kernel.holder.load(std::memory_order_relaxed) == t) kernel_handover_locked();
  kernel_wake_waiters_locked(t->thread_object);
}

// The host thread's last touch of its record, after which a state load may
// make the record new for another thread.
void let_go(GuestThread* t) {
  tl_current = nullptr;
  t->host_done.store(1, std::memory_order_release);
}

// 1 when the guest code returned (or the thread exited), 0 when told to quit.
int run_thread(GuestThread* t) {
  for (;;) {
    kernel_lock();
    kernel_wait_token(t);
    kernel_unlock();
    if (!t->stop_requested.load() && t->pending_svc) {
      uint32_t num = uint32_t(t->pending_svc - 1);
      t->pending_svc = 0;
      GuestCpu* c = guest_cpu(t);
      svc_enter(t, num, c->thumb ? c->r[15] - 2 : c->r[15] - 4);
    }
    if (t->exiting.load()) return 1;
    if (!t->stop_requested.load()) {
      native_run_guest(t);
      if (t->exiting.load()) return 1;
      if (!t->stop_requested.load()) return 1;
    }
    // Park until the stop ends.
    kernel_lock();
    t->parked.store(1);
    pthread_cond_broadcast(&g_kernel.quiesce_cv);
    while (t->stop_requested.load()) {
      if (t->quit_requested.load()) {
        t->parked.store(0);
        kernel_unlock();
        return 0;
      }
      g_kernel.sleeping[t->slot].store(1);
      pthread_cond_wait(&g_kernel.slot_cv[t->slot], &g_kernel.mutex);
      // A load that took the thread out cleared the byte, and the slot may
      // already be another thread's, asleep.
      if (!t->quit_requested.load()) g_kernel.sleeping[t->slot].store(0);
    }
    t->parked.store(0);
    kernel_unlock();
    if (t->quit_requested.load()) return 0;
  }
}

// Ends a guest thread's host thread after its guest code is done.
void thread_done(GuestThread* t, int returned) {
  if (!returned) return;
  kernel_lock();
  if (!t->finished.load()) finish_locked(t);
  kernel_unlock();
}

void* main_thread_entry(void*) {
  native_prepare_thread_for_crash_report();
  kernel_pin_game_thread();
  kernel_lock();
  GuestThread* t = kernel_thread_new();
  kernel_unlock();
  tl_current = t;
  t->priority = native_main_priority;
  native_init_guest_cpu(t, g_main.entry);
  GuestCpu* c = guest_cpu(t);
  c->tpidruro = kernel_tls_address(t->slot);
  c->r[13] = KERNEL_MAIN_STACK_TOP;
  c->r[14] = GUEST_RETURN;
  kernel_trace("main thread start, tls=%08x", c->tpidruro);
  int returned = run_thread(t);
  if (!returned) {
    let_go(t);
    return nullptr;
  }
  kernel_trace("main thread returned r0=%08x", c->r[0]);
  if (t->exiting.load()) {
    thread_done(t, 1);  // ExitThread on the main thread
  } else {
    // A save's quiesce waiting for the token sees that it will never come.
    kernel_lock();
    g_kernel.main_returned = t;
    pthread_cond_broadcast(&g_kernel.quiesce_cv);
    kernel_unlock();
  }
  g_main.record.r0 = c->r[0];
  let_go(t);
  g_main.record.returned.store(1);
  return nullptr;
}

void* thread_entry(void* arg) {
  GuestThread* t = *static_cast<GuestThread**>(arg);
  free(arg);
  native_prepare_thread_for_crash_report();
  kernel_pin_game_thread();
  tl_current = t;
  GuestCpu* c = guest_cpu(t);
  kernel_trace("thread start entry=%08x arg=%08x sp=%08x", c->r[15], c->r[0], c->r[13]);
  int returned = run_thread(t);
  if (returned && !t->exiting.load()) kernel_trace("thread returned");
  thread_done(t, returned);
  let_go(t);
  return nullptr;
}

}  // namespace

void kernel_preempt_locked(GuestThread* h) {
  h->preempt_request.store(1, std::memory_order_relaxed);
  guest_set_budget(*guest_cpu(h), 0);
}

int kernel_start_host_thread(void* (*fn)(void*), void* arg) {
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setstacksize(&a, KERNEL_THREAD_STACK);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &a, fn, arg);
  pthread_attr_destroy(&a);
  return rc;
}

GuestThread* kernel_current_thread() { return tl_current; }

bool kernel_trace_sleep_on() {
  static const bool on = getenv("ZUM_TRACE_SLEEP") != nullptr;
  return on;
}
int kernel_current_slot() { return tl_current ? tl_current->slot : -1; }
void kernel_set_current_thread(GuestThread* t) { tl_current = t; }

uint32_t kernel_tls_address(int slot) { return uint32_t(slot + 0xFFC10) << 9; }

int kernel_effective_priority(const GuestThread* t) {
  // The priority is the guest's r0: it must not overflow.
  return t->beside ? (t->priority > INT_MAX - 64 ? INT_MAX : t->priority + 64) : t->priority;
}

void kernel_lock() {
  if (pthread_mutex_trylock(&g_kernel.mutex) == 0) return;
  pthread_mutex_lock(&g_kernel.mutex);
}
void kernel_unlock() { pthread_mutex_unlock(&g_kernel.mutex); }

GuestThread* kernel_thread_new() {
  kernel_init_sync();
  int slot = -1;
  for (int i = 0; i < KERNEL_MAX_THREADS; ++i) {
    if (!g_kernel.threads[i]) {
      slot = i;
      break;
    }
  }
  if (slot < 0) {
    fprintf(stderr, "kernel: too many threads\n");
    fflush(stderr);
    abort();
  }
  GuestThread* t = kernel_thread_record_locked();
  t->slot = slot;
  g_kernel.threads[slot] = t;
  // The thread keeps its object for good; the handle holds a reference of its own.
  KernelObject* o = kernel_object_new(KOBJ_THREAD);
  o->thread = t;
  t->thread_object = o;
  kernel_object_retain_locked(o);
  t->handle = kernel_handle_alloc_locked(o);
  return t;
}

GuestThread* kernel_thread_record_locked() {
  ThreadRecords& r = records();
  for (size_t i = 0; i < r.retired.size(); ++i) {
    GuestThread* t = r.retired[i];
    if (!t->host_done.load(std::memory_order_acquire)) continue;
    r.retired[i] = r.retired.back();
    r.retired.pop_back();
    return new (t) GuestThread();
  }
  ++r.made;
  return new GuestThread();
}

void kernel_thread_retire_locked(GuestThread* t) {
  // A record whose host thread was never started has none to let it go.
  if (t->needs_host_thread) t->host_done.store(1, std::memory_order_relaxed);
  records().retired.push_back(t);
}

size_t kernel_thread_records_made() {
  kernel_lock();
  const size_t n = records().made;
  kernel_unlock();
  return n;
}

void kernel_signal_token_waiters_locked() {
  for (int i = 0; i < KERNEL_MAX_THREADS; ++i) {
    GuestThread* o = g_kernel.threads[i];
    if (o && o->token_wanted.load(std::memory_order_relaxed) &&
        g_kernel.sleeping[i].load(std::memory_order_relaxed)) {
      pthread_cond_signal(&g_kernel.slot_cv[i]);
    }
  }
}

void kernel_handover_locked() {
  g_kernel.holder.store(nullptr, std::memory_order_relaxed);
  kernel_signal_token_waiters_locked();
  if (g_kernel.quiesce) pthread_cond_broadcast(&g_kernel.quiesce_cv);
}

void kernel_wait_token(GuestThread* t) {
  GuestThread* h = g_kernel.holder.load(std::memory_order_relaxed);
  if (h == t) return;
  t->token_wanted.store(1, std::memory_order_relaxed);
  bool behind = h && kernel_effective_priority(t) < kernel_effective_priority(h);
  if (behind) kernel_preempt_locked(h);
  int64_t start = -1;
  if (h || better_waiter(t)) {
    start = int64_t(kernel_now_ns());
    kernel_evtrace(4, h ? uint32_t(h->slot) : 255u, 0);
  }
  bool stopped = false;
  bool spin = kTokenSpinNs > 0;
  for (;;) {
    if (t->stop_requested.load()) {
      stopped = true;
      break;
    }
    bool must_wait = g_kernel.holder.load(std::memory_order_relaxed) != nullptr || better_waiter(t) ||
                     (g_kernel.quiesce && t->dispatch_depth.load(std::memory_order_relaxed) <= 1);
    if (!must_wait) break;
    if (spin) {
      // A hand-over often follows within microseconds (the holder's svc
      // ends); catching it here saves a sleep and a wake-up.
      spin = false;
      kernel_unlock();
      int64_t until = native_now_ns() + kTokenSpinNs;
      while (g_kernel.holder.load(std::memory_order_relaxed) && !t->stop_requested.load(std::memory_order_relaxed) &&
             native_now_ns() < until) {
        __builtin_ia32_pause();
      }
      kernel_lock();
      continue;
    }
    g_kernel.sleeping[t->slot].store(1, std::memory_order_relaxed);
    pthread_cond_wait(&g_kernel.slot_cv[t->slot], &g_kernel.mutex);
    g_kernel.sleeping[t->slot].store(0, std::memory_order_relaxed);
  }
  if (start >= 0) {
    kernel_evtrace(5, 0, 0);
    uint64_t waited = kernel_now_ns() - uint64_t(start);
    if (behind) {
      g_kernel.behind_count++;
      g_kernel.behind_ns += waited;
    } else {
      g_kernel.other_count++;
      g_kernel.other_ns += waited;
    }
  }
  t->token_wanted.store(0, std::memory_order_relaxed);
  if (stopped) {
    // Threads of worse priority may have waited behind this one.
    kernel_signal_token_waiters_locked();
    return;
  }
  g_kernel.holder.store(t, std::memory_order_relaxed);
}

void kernel_yield_token(GuestThread* t) {
  kernel_lock();
  if (t->exiting.load()) {
    kernel_unlock();
    return;
  }
  if (g_kernel.holder.load(std::memory_order_relaxed) == t) {
    if (g_kernel.quiesce && t->dispatch_depth.load(std::memory_order_relaxed) <= 1) {
      kernel_handover_locked();
    } else if (better_waiter(t)) {
      kernel_handover_locked();
    }
  }
  kernel_wait_token(t);
  kernel_unlock();
}

void kernel_yield() {
  if (tl_current) kernel_yield_token(tl_current);
}

int kernel_wait_deadline(int64_t deadline) {
  kernel_init_sync();  // a host thread may wait before kernel_init: the clock must be monotonic
  GuestThread* t = tl_current;
  if (t) {
    if (g_kernel.holder.load(std::memory_order_relaxed) == t) kernel_handover_locked();
    if (t->stop_requested.load()) {
      t->wait_stopped = 1;
      return 0;
    }
  }
  kernel_evtrace(6, 0, 0);
  pthread_cond_t* cv = t ? &g_kernel.slot_cv[t->slot] : &g_kernel.host_cv;
  if (t) g_kernel.sleeping[t->slot].store(1, std::memory_order_relaxed);
  int result;
  if (deadline < 0) {
    pthread_cond_wait(cv, &g_kernel.mutex);
    result = 1;
  } else if (int64_t(kernel_now_ns()) >= deadline) {
    result = 0;
  } else {
    timespec ts = monotonic_deadline(deadline);
    int rc = pthread_cond_timedwait(cv, &g_kernel.mutex, &ts);
    result = (rc == ETIMEDOUT && int64_t(kernel_now_ns()) >= deadline) ? 0 : 1;
  }
  if (t) {
    g_kernel.sleeping[t->slot].store(0, std::memory_order_relaxed);
    if (t->stop_requested.load()) {
      t->wait_stopped = 1;
      result = 0;
    }
  }
  return result;
}

void kernel_wake_waiters_locked(KernelObject* object) {
  for (int i = 0; i < KERNEL_MAX_THREADS; ++i) {
    if (!g_kernel.sleeping[i].load(std::memory_order_relaxed)) continue;
    for (int k = 0; k < g_kernel.wait_count[i]; ++k) {
      if (g_kernel.wait_list[i][k] == object) {
        pthread_cond_signal(&g_kernel.slot_cv[i]);
        break;
      }
    }
  }
  // Host threads that wait re-check their own condition.
  pthread_cond_broadcast(&g_kernel.host_cv);
}

void kernel_release_token_for(const char* text) {
  GuestThread* t = tl_current;
  if (!t) return;
  t->activity_text.store(text);
  kernel_lock();
  if (g_kernel.holder.load(std::memory_order_relaxed) == t) kernel_handover_locked();
  kernel_unlock();
}

void kernel_reacquire_token() {
  GuestThread* t = tl_current;
  if (!t) return;
  t->activity_text.store(nullptr);
  kernel_lock();
  kernel_wait_token(t);
  kernel_unlock();
}

void kernel_note_read_cut_short() {
  if (GuestThread* t = tl_current) t->read_cut_short = 1;
}

int kernel_read_cut_short() {
  GuestThread* t = tl_current;
  return t && t->read_cut_short;
}

int kernel_stop_requested() {
  GuestThread* t = tl_current;
  return t && (t->stop_requested.load(std::memory_order_relaxed) ||
               t->exiting.load(std::memory_order_relaxed));
}

int kernel_take_preempt_request() {
  GuestThread* t = tl_current;
  return t ? t->preempt_request.exchange(0) : 0;
}

void kernel_add_dispatch_depth(int delta) {
  // Only the thread itself changes its depth: no locked add needed.
  if (GuestThread* t = tl_current) {
    t->dispatch_depth.store(t->dispatch_depth.load(std::memory_order_relaxed) + delta,
                            std::memory_order_relaxed);
  }
}

void svc_enter(GuestThread* t, uint32_t num, uint32_t svc_addr) {
  GuestCpu* c = guest_cpu(t);
  t->svc_number.store(int(num), std::memory_order_relaxed);
  t->svc_lr = c->r[14];
  for (int i = 0; i < 6; ++i) t->svc_args[i] = c->r[i];
  if (num == 0x32) {
    uint32_t* cmd = ipc_command_buffer(t);
    t->ipc_header = cmd ? cmd[0] : 0;
    t->service_name = kernel_session_port_name(t, c->r[0]);
  } else {
    t->ipc_header = 0;
  }
  t->in_svc.store(1, std::memory_order_relaxed);
  kernel_evtrace(1, num, c->r[14]);
  t->read_cut_short = 0;
  svc_dispatch_thread(t, num, svc_addr);
  // A stop cut the wait short: the guest has not seen its end, so the same
  // svc is issued again when the threads resume (or a state load replaces
  // the registers). So is any svc whose read for the game a stop cut short:
  // it acted on nothing, and its bytes are right only after the landing.
  const bool again =
      t->read_cut_short ||
      (t->wait_stopped && (num == 0x0A || num == 0x22 || num == 0x24 || num == 0x25));
  t->wait_stopped = 0;
  t->read_cut_short = 0;
  if (again) {
    for (int i = 0; i < 6; ++i) c->r[i] = t->svc_args[i];
    t->pending_svc = int(num) + 1;
  }
  t->in_svc.store(0, std::memory_order_relaxed);
  kernel_evtrace(2, num, 0);
  kernel_yield_token(t);
  kernel_evtrace(3, num, 0);
}

KernelMainRecord* kernel_start_main_thread(uint32_t entry) {
  kernel_init_sync();
  g_main.entry = entry;
  g_main.record.returned.store(0);
  kernel_lock();
  g_kernel.main_returned = nullptr;
  kernel_unlock();
  if (kernel_start_host_thread(main_thread_entry, nullptr) != 0) {
    fprintf(stderr, "kernel: cannot start the guest main thread\n");
    g_main.record.r0 = 0;
    g_main.record.returned.store(1);
  }
  return &g_main.record;
}

uint32_t kernel_create_thread(GuestThread* caller, int priority, uint32_t entry, uint32_t arg,
                              uint32_t stack_top, int processor, uint32_t* handle) {
  int beside = 0;
  if (!native_has_entry(entry)) {
    beside = processor == 1;
    fprintf(stderr, "kernel: thread at %08x: no recompiled code there, interpreted%s\n", entry,
            beside ? "; beside the game's threads (it asked for the 3DS's other core)" : "");
  }
  kernel_lock();
  GuestThread* t = kernel_thread_new();
  kernel_unlock();
  t->beside = beside;
  t->priority = priority;
  native_init_guest_cpu(t, entry);
  GuestCpu* c = guest_cpu(t);
  c->tpidruro = kernel_tls_address(t->slot);
  c->r[0] = arg;
  c->r[13] = stack_top;
  c->r[14] = GUEST_RETURN;
  // Read before the host thread starts: a thread that ends at once lets its
  // record go.
  const uint32_t h = t->handle;
  const int slot = t->slot;
  auto* cell = static_cast<GuestThread**>(malloc(sizeof(GuestThread*)));
  *cell = t;
  if (kernel_start_host_thread(thread_entry, cell) != 0) {
    free(cell);
    fprintf(stderr, "kernel: cannot start a host thread for guest thread k%d\n", slot);
    kernel_lock();
    finish_locked(t);
    t->host_done.store(1, std::memory_order_relaxed);
    kernel_unlock();
  }
  kernel_trace("CreateThread entry=%08x prio=%d cpu=%d lr=%08x -> %x", entry, priority, processor,
               caller ? guest_cpu(caller)->r[14] : 0, h);
  *handle = h;
  return KRESULT_SUCCESS;
}

void kernel_run_thread_svc_exit(GuestThread* t) {
  kernel_trace("ExitThread");
  kernel_lock();
  t->exiting.store(1);
  finish_locked(t);
  kernel_unlock();
}

void kernel_park_for_exit(GuestThread* t) {
  kernel_lock();
  if (g_kernel.holder.load(std::memory_order_relaxed) == t) kernel_handover_locked();
  t->parked.store(1);
  while (!t->quit_requested.load()) {
    g_kernel.sleeping[t->slot].store(1, std::memory_order_relaxed);
    pthread_cond_wait(&g_kernel.slot_cv[t->slot], &g_kernel.mutex);
    // Told to quit by a load: the slot is no longer this thread's.
    if (!t->quit_requested.load()) g_kernel.sleeping[t->slot].store(0, std::memory_order_relaxed);
  }
  t->parked.store(0);
  t->exiting.store(1);  // told to quit: leave guest code
  kernel_unlock();
}

void* kernel_resumed_thread_entry(void* arg) {
  GuestThread* t = static_cast<GuestThread*>(arg);
  tl_current = t;
  native_prepare_thread_for_crash_report();
  kernel_pin_game_thread();
  thread_done(t, run_thread(t));
  let_go(t);
  return nullptr;
}

void kernel_set_thread_priority(GuestThread* target, int priority) {
  kernel_lock();
  target->priority = priority;
  kernel_signal_token_waiters_locked();
  kernel_unlock();
}

void kernel_sleep_thread(GuestThread* t, int64_t ns) {
  if (kernel_trace_sleep_on()) {
    fprintf(stderr, "sleep: [k%d] t=%.4f ns=%lld lr=%08x\n", t ? t->slot : -1,
            double(kernel_system_tick()) / 268111856.0, (long long)ns, t ? guest_cpu(t)->r[14] : 0);
  }
  kernel_lock();
  if (t && g_kernel.holder.load(std::memory_order_relaxed) == t) kernel_handover_locked();
  kernel_unlock();
  if (ns <= 0) {
    sched_yield();
    return;
  }
  int64_t left = ns;
  while (left > 0) {
    if (t && t->stop_requested.load()) {
      t->wait_stopped = 1;
      break;
    }
    int64_t slice = left < 20000000 ? left : 20000000;
    timespec ts{time_t(slice / 1000000000), long(slice % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    left -= slice;
  }
}

void kernel_print_token_stats() {
  kernel_lock();
  auto mean = [](uint64_t ns, uint64_t n) { return n ? double(ns) / double(n) / 1e6 : 0.0; };
  fprintf(stderr, "kernel: token waits behind a lower-priority thread %llu x %.3f ms, others %llu x %.3f ms\n",
          (unsigned long long)g_kernel.behind_count, mean(g_kernel.behind_ns, g_kernel.behind_count),
          (unsigned long long)g_kernel.other_count, mean(g_kernel.other_ns, g_kernel.other_count));
  g_kernel.behind_count = g_kernel.behind_ns = g_kernel.other_count = g_kernel.other_ns = 0;
  kernel_unlock();
}

void kernel_thread_state_text(GuestThread* t, char* buf, size_t size) {
  if (!buf || size == 0) return;
  const char* act = t->activity_text.load();
  if (act) {
    snprintf(buf, size, "%s", act);
  } else if (t->token_wanted.load(std::memory_order_relaxed)) {
    snprintf(buf, size, "waiting for its turn to run");
  } else if (!t->in_svc.load(std::memory_order_relaxed)) {
    snprintf(buf, size, "running the game's code");
  } else {
    int n = t->svc_number.load(std::memory_order_relaxed);
    switch (n) {
      case 0x0A: snprintf(buf, size, "asleep (svcSleepThread)"); break;
      case 0x22: snprintf(buf, size, "waiting on an address arbiter"); break;
      case 0x24:
      case 0x25:
        snprintf(buf, size, "waiting (svcWaitSynchronization: the VBlank, the GPU or another thread)");
        break;
      case 0x32:
        snprintf(buf, size, "in a request to %s (command %08x)",
                 t->service_name ? t->service_name : "a service", t->ipc_header);
        break;
      default: snprintf(buf, size, "in svc %02x", n); break;
    }
  }
}
