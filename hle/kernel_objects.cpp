// Kernel objects and handles, and the synchronisation svcs behind them:
// events, semaphores, mutexes, timers (with the timer thread), address
// arbiters and the two WaitSynchronization forms.
#include <errno.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hle/kernel_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

GuestCpu* regs(GuestThread* t) { return guest_cpu(t); }

// Joins two registers into one signed 64-bit value, with lo as the low word. The high word is
// widened before the shift so that its bits survive. Both registers at 0xFFFFFFFF give -1, which
// deadline_after reads as no deadline.
int64_t reg64(GuestThread* t, int lo, int hi) {
  return int64_t(uint64_t(regs(t)->r[hi]) << 32 | regs(t)->r[lo]);
}

// Deadlines are capped far below the int64 range: the waits add the boot time
// to them, and an overflowed absolute time makes the timed wait fail at once
// (spinning with the kernel mutex held).
constexpr int64_t kFarDeadline = INT64_MAX / 4;

// now + timeout for a non-negative timeout, -1 (no deadline) for a negative one.
int64_t deadline_after(int64_t timeout) {
  if (timeout < 0) return -1;
  int64_t now = int64_t(kernel_now_ns());
  // Comparing with kFarDeadline - now, instead of adding first, keeps the sum from overflowing. A
  // timeout of INT64_MAX is larger than that difference and yields kFarDeadline.
  return timeout > kFarDeadline - now ? kFarDeadline : now + timeout;
}

// Stores the pointer, not a copy, so the list must stay in place until clear_wait. Both callers
// keep it on their own stack and clear it under the mutex before they return.
void register_wait(GuestThread* t, KernelObject* const* list, int n) {
  g_kernel.wait_list[t->slot] = list;
  g_kernel.wait_count[t->slot] = n;
}
void clear_wait(GuestThread* t) {
  g_kernel.wait_list[t->slot] = nullptr;
  g_kernel.wait_count[t->slot] = 0;
}

// Tests whether a wait could be satisfied, without changing the object. For a pulse, gen is the
// count taken when the wait began: with gen 5, a firing moves pulse_gen to 6 and drops signalled
// again, and the waiter still passes because 6 differs from 5.
bool acquirable(const KernelObject* o, const GuestThread* t, uint32_t gen) {
  switch (o->kind) {
    case KOBJ_EVENT:
    case KOBJ_TIMER:
      // A pulse that fired while this wait was registered lets it through.
      return o->signalled || (o->reset_type == KRESET_PULSE && o->pulse_gen != gen);
    case KOBJ_SEMAPHORE: return o->count >= 1;
    // The owner may take its mutex again, and acquire then raises lock_count, so it needs as many
    // releases as it made acquisitions.
    case KOBJ_MUTEX: return o->owner == nullptr || o->owner == t;
    case KOBJ_THREAD: return o->thread && o->thread->finished.load();
    default: return false;
  }
}

// Must follow a true acquirable within the same hold of the mutex. Otherwise another thread could
// take the object in between and a semaphore count would drop below zero.
void acquire(KernelObject* o, GuestThread* t) {
  switch (o->kind) {
    case KOBJ_EVENT:
    case KOBJ_TIMER:
      // A one-shot object lets a single waiter through per signal. With another reset type the
      // flag stays as it is here, so further waiters can pass too.
      if (o->reset_type == KRESET_ONESHOT) o->signalled = 0;
      break;
    case KOBJ_SEMAPHORE: o->count -= 1; break;
    case KOBJ_MUTEX:
      o->lock_count += 1;
      o->owner = t;
      break;
    default: break;
  }
}

double tick_seconds(uint64_t ns) { return double(kernel_ticks_from_ns(ns)) / 268111856.0; }

// Handle-creating svcs: r0 = 0, r1 = handle.
void reply_handle(GuestThread* t, KernelObject* o) {
  // The handle takes over the creation reference, since kernel_handle_alloc_locked adds none.
  // Callers therefore pass a fresh object and do not release it.
  kernel_lock();
  uint32_t h = kernel_handle_alloc_locked(o);
  kernel_unlock();
  regs(t)->r[0] = KRESULT_SUCCESS;
  regs(t)->r[1] = h;
}

// Linear search under the mutex. The object must not be null, because free entries hold null and
// would match. The result is null for an object without an entry, such as one of another kind.
KernelTimer* timer_of(KernelObject* o) {
  for (KernelTimer& e : g_kernel.timers) {
    if (e.object == o) return &e;
  }
  return nullptr;
}

// After a pass that fired a timer the thread sleeps at least this long, so
// that a timer of any interval (even 1 ns) leaves the kernel mutex to the
// guest threads most of the time; it fires once per pass at most, the
// periods it missed meanwhile coalesced into that one firing.
constexpr uint64_t kTimerPassGapNs = 50000;

// Sleeps on the timer condition variable until ns since kernel start (or a
// signal), releasing the kernel mutex meanwhile.
void timer_wait_until(uint64_t when) {
  if (when > uint64_t(kFarDeadline)) when = uint64_t(kFarDeadline);
  // Due times count from kernel start, while the condition variable takes absolute CLOCK_MONOTONIC
  // time, so the boot time is added. A sum of 2500000000 ns splits into 2 s and 500000000 ns.
  int64_t abs = g_kernel_boot_ns.load(std::memory_order_relaxed) + int64_t(when);
  timespec ts{time_t(abs / 1000000000), long(abs % 1000000000)};
  pthread_cond_timedwait(&g_kernel.timer_cv, &g_kernel.mutex, &ts);
}

// Each pass fires the due timers, finds the earliest remaining due time and sleeps until then. The
// mutex is held throughout except inside the condition waits. Time and table are read afresh after
// every wake, so an early or spurious one does no harm.
void* timer_thread(void*) {
  kernel_lock();
  uint64_t quiet_until = 0;  // no firing before this time
  for (;;) {
    uint64_t now = kernel_now_ns();
    // A signal from svc_set_timer can end the sleep early. Checking the time again here keeps the
    // gap between firing passes whatever woke the thread.
    if (now < quiet_until) {
      timer_wait_until(quiet_until);
      continue;
    }
    bool have_next = false, fired = false;
    uint64_t next = 0;
    for (KernelTimer& e : g_kernel.timers) {
      if (!e.object || !e.active) continue;
      if (now >= e.due) {
        KernelObject* o = e.object;
        o->signalled = 1;
        if (e.interval) {
          // The next due time keeps to the original grid unless that point has passed too. With
          // due 100 and interval 30, a pass at 110 sets 130, while a pass at 200 finds 130 already
          // past and sets 230.
          e.due = e.due + e.interval <= now ? now + e.interval : e.due + e.interval;
        } else {
          // The entry stays bound to its object, so svc_set_timer can arm the same timer again.
          e.active = 0;
        }
        o->pulse_gen++;
        kernel_wake_waiters_locked(o);
        // The woken threads run only after the mutex is released, when the flag is already down,
        // so they get through by the changed pulse_gen. A wait that begins later records the new
        // count and does not see this pulse.
        if (o->reset_type == KRESET_PULSE) o->signalled = 0;
        fired = true;
      }
      // Tested after the firing step, so a periodic timer counts with its new due time and an
      // expired one-shot drops out.
      if (e.active && (!have_next || e.due < next)) {
        next = e.due;
        have_next = true;
      }
    }
    if (fired) quiet_until = kernel_now_ns() + kTimerPassGapNs;
    if (!have_next) {
      // No timer is armed, so there is no time to wait for. The signal in svc_set_timer ends this
      // sleep.
      pthread_cond_wait(&g_kernel.timer_cv, &g_kernel.mutex);
      continue;
    }
    if (next < quiet_until) next = quiet_until;
    if (kernel_now_ns() < next) timer_wait_until(next);
  }
  return nullptr;
}

}  // namespace

// Called under the mutex, so two callers cannot both start a thread. The flag is set only when
// creation succeeds, which lets the next svc_create_timer try again after a failure.
void kernel_start_timer_thread_locked() {
  if (g_kernel.timer_thread_running) return;
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  if (pthread_create(&th, &a, timer_thread, nullptr) == 0) g_kernel.timer_thread_running = true;
  pthread_attr_destroy(&a);
}

namespace {

// ZUM_TRACE_ARB: read once, by whichever guest thread arbitrates first.
struct ArbTrace {
  bool on = false;
  uint32_t address = 0;
};
const ArbTrace& arb_trace() {
  static const ArbTrace trace = [] {
    ArbTrace t;
    if (const char* v = getenv("ZUM_TRACE_ARB")) {
      t.on = true;
      // The variable's text is read as hexadecimal, with or without a 0x prefix. Only calls on
      // exactly this address are then traced.
      t.address = uint32_t(strtoul(v, nullptr, 16));
    }
    return t;
  }();
  return trace;
}
std::atomic<int> g_arb_calls{0};  // the first 20 are traced

}  // namespace

KernelObject* kernel_object_new(uint32_t kind) {
  // The zeroed memory is the initial state the svcs rely on: not signalled, no owner, counts at 0.
  // They set only the fields that differ.
  auto* o = static_cast<KernelObject*>(calloc(1, sizeof(KernelObject)));
  if (!o) {
    fprintf(stderr, "kernel: out of memory for a kernel object\n");
    abort();
  }
  o->kind = kind;
  // This first reference belongs to the caller, who normally passes it on to a handle.
  o->ref_count = 1;
  return o;
}

void kernel_object_retain_locked(KernelObject* object) { object->ref_count++; }

KernelObject* kernel_object_unref_locked(KernelObject* object) {
  // The count must be changed under the mutex. With one handle and one waiter it is 2: closing the
  // handle leaves 1 and returns null, and the waiter's own unref then returns the object to be
  // freed.
  if (--object->ref_count > 0) return nullptr;
  // Nothing names the object any more: no handle, no waiter. Its timer entry
  // goes back to the table now, while the timer thread cannot be scanning it.
  if (object->kind == KOBJ_TIMER) {
    if (KernelTimer* e = timer_of(object)) *e = KernelTimer{};
  }
  return object;
}

void kernel_object_free(KernelObject* object) {
  if (object->kind == KOBJ_SESSION && object->sub_record) srv_close_session(object);
  free(object);
}

void kernel_object_retain(KernelObject* object) {
  if (!object) return;
  kernel_lock();
  kernel_object_retain_locked(object);
  kernel_unlock();
}

void kernel_object_release(KernelObject* object) {
  if (!object) return;
  kernel_lock();
  KernelObject* dead = kernel_object_unref_locked(object);
  kernel_unlock();
  if (dead) kernel_object_free(dead);
}

// Lookup and retain share one hold of the mutex, so a concurrent svc_close_handle cannot free the
// object between them. A non-null result must be given back with kernel_object_release.
KernelObject* kernel_handle_retain(uint32_t handle) {
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(handle);
  if (o) kernel_object_retain_locked(o);
  kernel_unlock();
  return o;
}

// Takes over the caller's reference and uses the lowest free slot. Slot 0 is skipped, so the first
// handle is 0x1001. A closed handle's number can come back for a different object.
uint32_t kernel_handle_alloc_locked(KernelObject* object) {
  for (int i = 1; i < KERNEL_HANDLE_SLOTS; ++i) {
    if (!g_kernel.handles[i].load(std::memory_order_relaxed)) {
      // The release store pairs with the acquire load in kernel_handle_lookup, so a reader without
      // the mutex sees the fields set before the object was published.
      g_kernel.handles[i].store(object, std::memory_order_release);
      return 0x1000u + uint32_t(i);
    }
  }
  fprintf(stderr, "kernel: out of handles\n");
  fflush(stderr);
  abort();
}

uint32_t kernel_handle_alloc(KernelObject* object) {
  kernel_lock();
  uint32_t h = kernel_handle_alloc_locked(object);
  kernel_unlock();
  return h;
}

// Adds no reference, so the pointer is sure to last only while the mutex or another reference
// protects it. Table handles run from 0x1001 to 0x1FFF; outside them, apart from the
// current-thread handle, the result is null.
KernelObject* kernel_handle_lookup(uint32_t handle) {
  if (handle == KHANDLE_CURRENT_THREAD) {
    GuestThread* t = kernel_current_thread();
    return t ? t->thread_object : nullptr;
  }
  if (handle > 0x1000 && handle < 0x1000 + uint32_t(KERNEL_HANDLE_SLOTS)) {
    return g_kernel.handles[handle - 0x1000].load(std::memory_order_acquire);
  }
  return nullptr;
}

// The returned pointer is borrowed: the one reference belongs to the handle, which is allocated
// even when the caller passes no place to store it.
KernelObject* kernel_create_event(uint32_t reset_type, uint32_t* handle) {
  KernelObject* o = kernel_object_new(KOBJ_EVENT);
  o->reset_type = reset_type;
  uint32_t h = kernel_handle_alloc(o);
  if (handle) *handle = h;
  return o;
}

KernelObject* kernel_create_shared_memory(uint32_t address, uint32_t size, uint32_t* handle) {
  // Checked before anything is allocated, so a refused range uses up no handle and leaves *handle
  // as it was.
  if (!guest_range_ok(address, size)) return nullptr;
  KernelObject* o = kernel_object_new(KOBJ_SHMEM);
  o->address = address;
  o->size = size;
  uint32_t h = kernel_handle_alloc(o);
  if (handle) *handle = h;
  return o;
}

void kernel_signal_event(KernelObject* event) {
  if (!event) return;
  kernel_lock();
  // Flag and wake happen in one hold of the mutex, so a waiter that has just failed its test
  // cannot miss the signal before it sleeps. With no waiter the flag stays up for a later wait.
  event->signalled = 1;
  kernel_wake_waiters_locked(event);
  kernel_unlock();
}

bool kernel_try_acquire(KernelObject* o, GuestThread* t, uint32_t gen) {
  if (!acquirable(o, t, gen)) return false;
  acquire(o, t);
  return true;
}

// Reports the addresses of threads blocked in a decrementing arbiter wait and returns how many
// were written, at most max. An address appears once per waiter, so it can repeat.
int kernel_arbiter_waiters(uint32_t* addresses, int max) {
  int n = 0;
  kernel_lock();
  for (GuestThread* t : g_kernel.threads) {
    if (n >= max) break;
    if (!t || t->finished.load() || !t->in_svc.load() || t->svc_number.load() != 0x22) continue;
    // A woken waiter has been released already, even if its thread has not yet run to remove its
    // record.
    if (!t->arbiter_wait || t->arbiter_wait->woken) continue;
    uint32_t type = t->svc_args[2];
    // These two types lower the word before they wait, as in svc_arbitrate_address, where r1 is
    // the address and r2 the type.
    if (type == 2 || type == 4) addresses[n++] = t->svc_args[1];
  }
  kernel_unlock();
  return n;
}

// --- creation ---------------------------------------------------------------

void svc_create_mutex(GuestThread* t, uint32_t) {
  KernelObject* o = kernel_object_new(KOBJ_MUTEX);
  if (regs(t)->r[1] != 0) {
    o->owner = t;
    o->lock_count = 1;
  }
  reply_handle(t, o);
}

void svc_create_semaphore(GuestThread* t, uint32_t) {
  int32_t initial = int32_t(regs(t)->r[1]);
  int32_t maximum = int32_t(regs(t)->r[2]);
  // The counts are compared as signed numbers: 3 with a maximum of 2 is refused, and so is
  // 0xFFFFFFFF, which reads as -1. No object exists yet at this point.
  if (initial < 0 || maximum < 0 || initial > maximum) {
    regs(t)->r[0] = KRESULT_INVALID_COMBINATION;
    regs(t)->r[1] = 0;
    return;
  }
  KernelObject* o = kernel_object_new(KOBJ_SEMAPHORE);
  o->count = initial;
  o->max_count = maximum;
  reply_handle(t, o);
}

void svc_create_event(GuestThread* t, uint32_t) {
  KernelObject* o = kernel_object_new(KOBJ_EVENT);
  o->reset_type = regs(t)->r[1];
  reply_handle(t, o);
}

void svc_create_timer(GuestThread* t, uint32_t) {
  KernelObject* o = kernel_object_new(KOBJ_TIMER);
  o->reset_type = regs(t)->r[1];
  kernel_lock();
  bool placed = false;
  for (KernelTimer& e : g_kernel.timers) {
    if (!e.object) {
      // The entry starts inactive, so the timer thread passes over it until svc_set_timer arms it.
      e = KernelTimer{o, 0, 0, 0};
      placed = true;
      break;
    }
  }
  kernel_start_timer_thread_locked();
  uint32_t h = kernel_handle_alloc_locked(o);
  kernel_unlock();
  regs(t)->r[0] = placed ? KRESULT_SUCCESS : KRESULT_TIMER_TABLE_FULL;
  regs(t)->r[1] = h;
}

void svc_create_address_arbiter(GuestThread* t, uint32_t) {
  reply_handle(t, kernel_object_new(KOBJ_ARBITER));
}

void svc_get_resource_limit(GuestThread* t, uint32_t) {
  reply_handle(t, kernel_object_new(KOBJ_RESLIMIT));
}

void svc_open_process(GuestThread* t, uint32_t) {
  kernel_lock();
  if (!g_kernel.process_object) {
    // The kernel keeps the object for good; the handle holds its own reference.
    g_kernel.process_object = kernel_object_new(KOBJ_PROCESS);
    // The count becomes 2, one for process_object and one for the handle, so closing the handle
    // does not free the object.
    kernel_object_retain_locked(g_kernel.process_object);
    g_kernel.process_handle = kernel_handle_alloc_locked(g_kernel.process_object);
  }
  uint32_t h = g_kernel.process_handle;
  kernel_unlock();
  regs(t)->r[0] = KRESULT_SUCCESS;
  regs(t)->r[1] = h;
}

void svc_create_memory_block(GuestThread* t, uint32_t) {
  KernelObject* o = kernel_object_new(KOBJ_SHMEM);
  o->address = regs(t)->r[1] ? regs(t)->r[1] : 0x11000000;
  o->size = regs(t)->r[2];
  reply_handle(t, o);
  kernel_trace("CreateMemoryBlock addr=%08x size=%x -> %x", o->address, o->size, regs(t)->r[1]);
}

// Moves a block by copying its bytes to the new address and recording that address in the object.
// The first part runs without the mutex and holds its own reference; the second looks the handle
// up again, because it may have been closed or its block moved meanwhile.
void svc_map_memory_block(GuestThread* t, uint32_t) {
  uint32_t h = regs(t)->r[0], addr = regs(t)->r[1];
  // The block's bytes are copied: a picture on its way to them lands first,
  // before the kernel mutex (the landing waits for the GX thread).
  // A move that fails reads nothing.
  if (KernelObject* block = kernel_handle_retain(h)) {
    const uint32_t from = std::atomic_ref<uint32_t>(block->address).load(std::memory_order_acquire);
    if (block->kind == KOBJ_SHMEM && addr != 0 && addr != from &&
        guest_range_ok(from, block->size) && guest_range_ok(addr, block->size))
      pica_game_read(from, block->size);
    kernel_object_release(block);
  }
  // Neither the registers nor the block have been changed yet, so returning here leaves no
  // half-done move.
  if (kernel_read_cut_short()) return;
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(h);
  uint32_t result = KRESULT_SUCCESS;
  if (!o) {
    result = KRESULT_INVALID_HANDLE;
  } else if (o->kind == KOBJ_SHMEM && addr != 0 && addr != o->address) {
    // Both ranges must be valid before the first byte is copied. Address 0, or the address the
    // block already has, skips the copy and succeeds.
    if (guest_range_ok(o->address, o->size) && guest_range_ok(addr, o->size)) {
      pica_game_write(addr, guest_ptr(o->address), o->size);
      // The input thread reads the address without the kernel lock: released
      // after the copy, so that whoever sees the new address sees its bytes.
      std::atomic_ref<uint32_t>(o->address).store(addr, std::memory_order_release);
    } else {
      result = KRESULT_INVALID_POINTER;
    }
  }
  kernel_unlock();
  if (o) kernel_trace("MapMemoryBlock h=%x addr=%08x", h, addr);
  regs(t)->r[0] = result;
}

// --- handles ----------------------------------------------------------------

void svc_close_handle(GuestThread* t, uint32_t) {
  uint32_t h = regs(t)->r[0];
  KernelObject* dead = nullptr;
  kernel_lock();
  if (h > 0x1000 && h < 0x1000 + uint32_t(KERNEL_HANDLE_SLOTS)) {
    // The exchange empties the slot and yields its object in one step, so closing the same handle
    // twice drops one reference, not two.
    KernelObject* o = g_kernel.handles[h - 0x1000].exchange(nullptr, std::memory_order_acq_rel);
    if (o) dead = kernel_object_unref_locked(o);
  }
  kernel_unlock();
  if (dead) kernel_object_free(dead);
  regs(t)->r[0] = KRESULT_SUCCESS;
}

void svc_duplicate_handle(GuestThread* t, uint32_t) {
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(regs(t)->r[1]);
  uint32_t h = 0;
  if (o) {
    // Each handle holds its own reference, and allocation adds none. Duplicating the
    // current-thread handle gives a table handle that names this thread's object whichever thread
    // uses it.
    kernel_object_retain_locked(o);
    h = kernel_handle_alloc_locked(o);
  }
  kernel_unlock();
  regs(t)->r[0] = o ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
  regs(t)->r[1] = h;
}

// --- signal and release -----------------------------------------------------

void svc_signal_event(GuestThread* t, uint32_t) {
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(regs(t)->r[0]);
  if (o) {
    o->signalled = 1;
    kernel_wake_waiters_locked(o);
  }
  kernel_unlock();
  regs(t)->r[0] = o ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
}

void svc_clear_event(GuestThread* t, uint32_t) {
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(regs(t)->r[0]);
  if (o) o->signalled = 0;
  kernel_unlock();
  regs(t)->r[0] = o ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
}

void svc_release_mutex(GuestThread* t, uint32_t) {
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(regs(t)->r[0]);
  if (o && o->kind == KOBJ_MUTEX && o->owner == t) {
    // Only the owner's release counts. With lock_count 2 the first release leaves 1 and the mutex
    // stays owned; the second reaches 0, clears the owner and wakes the waiters.
    if (--o->lock_count <= 0) {
      o->lock_count = 0;
      o->owner = nullptr;
      kernel_wake_waiters_locked(o);
    }
  }
  kernel_unlock();
  regs(t)->r[0] = o ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
}

void svc_release_semaphore(GuestThread* t, uint32_t) {
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(regs(t)->r[1]);
  uint32_t old = 0;
  if (o && o->kind == KOBJ_SEMAPHORE) {
    old = uint32_t(o->count);
    // The sum is made in 64 bits so that it cannot wrap before it is clamped to 0..max_count.
    // Count 2, maximum 5 and a release of 4 give 6, stored as 5, and r1 returns the old count 2.
    int64_t next = int64_t(o->count) + int64_t(int32_t(regs(t)->r[2]));
    if (next > o->max_count) next = o->max_count;
    if (next < 0) next = 0;
    o->count = int32_t(next);
    kernel_wake_waiters_locked(o);
  }
  kernel_unlock();
  regs(t)->r[0] = o ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
  regs(t)->r[1] = old;
}

// --- timers -----------------------------------------------------------------

void svc_set_timer(GuestThread* t, uint32_t) {
  int64_t initial = reg64(t, 2, 3);
  // The interval's halves are not in neighbouring registers: r1 holds the low word and r4 the high
  // one.
  int64_t interval = reg64(t, 1, 4);
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(regs(t)->r[0]);
  KernelTimer* e = o ? timer_of(o) : nullptr;
  if (e) {
    e->active = 1;
    // A zero or negative initial delay makes the timer due at once. An interval of zero or less
    // makes it one-shot.
    e->due = kernel_now_ns() + uint64_t(initial > 0 ? initial : 0);
    e->interval = interval < 0 ? 0 : uint64_t(interval);
    o->signalled = 0;
    // The timer thread may be asleep until a later due time, or without a limit, so it has to look
    // at the table again.
    pthread_cond_signal(&g_kernel.timer_cv);
  }
  kernel_unlock();
  regs(t)->r[0] = e ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
}

void svc_cancel_timer(GuestThread* t, uint32_t) {
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(regs(t)->r[0]);
  // Only the schedule stops; a signal already raised stays up. The timer thread is not woken: at
  // its old time it finds the entry inactive and goes on.
  if (KernelTimer* e = o ? timer_of(o) : nullptr) e->active = 0;
  kernel_unlock();
  regs(t)->r[0] = o ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
}

void svc_clear_timer(GuestThread* t, uint32_t) {
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(regs(t)->r[0]);
  // Lowers the flag but leaves the schedule alone, so a periodic timer fires again at its next due
  // time.
  if (o) o->signalled = 0;
  kernel_unlock();
  regs(t)->r[0] = o ? KRESULT_SUCCESS : KRESULT_INVALID_HANDLE;
}

// --- waits ------------------------------------------------------------------

void svc_wait_synchronization1(GuestThread* t, uint32_t) {
  uint32_t h = regs(t)->r[0];
  int64_t timeout = reg64(t, 2, 3);
  uint64_t start = kernel_now_ns();
  kernel_lock();
  KernelObject* o = kernel_handle_lookup(h);
  if (!o) {
    kernel_unlock();
    regs(t)->r[0] = KRESULT_INVALID_HANDLE;
    return;
  }
  // The wait keeps the object alive: another thread may close the handle.
  kernel_object_retain_locked(o);
  KernelObject* list[1] = {o};
  // Taken before the first test and under the same lock, so a pulse during a later sleep shows up
  // as a changed count.
  uint32_t gen = o->pulse_gen;
  register_wait(t, list, 1);
  uint32_t result;
  if (timeout == 0) {
    result = kernel_try_acquire(o, t, gen) ? KRESULT_SUCCESS : KRESULT_TIMEOUT;
  } else {
    int64_t deadline = deadline_after(timeout);
    // Being woken does not mean the object is free: another thread may have taken it first. The
    // test is therefore repeated after each wake, against the same fixed deadline.
    for (;;) {
      if (kernel_try_acquire(o, t, gen)) {
        result = KRESULT_SUCCESS;
        break;
      }
      if (!kernel_wait_deadline(deadline)) {
        result = KRESULT_TIMEOUT;
        break;
      }
    }
  }
  // The list lives on this stack and wakers read it under the mutex, so it is unregistered before
  // the mutex is released.
  clear_wait(t);
  KernelObject* dead = kernel_object_unref_locked(o);
  kernel_unlock();
  if (dead) kernel_object_free(dead);
  regs(t)->r[0] = result;
  if (kernel_trace_sleep_on()) {
    uint64_t end = kernel_now_ns();
    fprintf(stderr, "wait1: [k%d] t=%.4f waited=%.4f h=%x ns=%lld lr=%08x\n", t->slot,
            tick_seconds(start), tick_seconds(end - start), h, (long long)timeout, regs(t)->r[14]);
  }
}

void svc_wait_synchronization_n(GuestThread* t, uint32_t) {
  GuestCpu* c = regs(t);
  int64_t timeout = int64_t(uint64_t(c->r[4]) << 32 | c->r[0]);
  uint32_t array = c->r[1];
  int32_t count = int32_t(c->r[2]);
  bool wait_all = c->r[3] != 0;
  // Clamps the count to the size of the local arrays: -1 becomes 0 and 100 becomes 64. With 0 the
  // array address is neither checked nor read.
  int n = count < 1 ? 0 : (count > KERNEL_WAIT_MAX_OBJECTS ? KERNEL_WAIT_MAX_OBJECTS : count);
  uint32_t handles[KERNEL_WAIT_MAX_OBJECTS] = {};
  if (n > 0) {
    if (!guest_range_ok(array, uint64_t(n) * 4)) {
      c->r[0] = KRESULT_INVALID_POINTER;
      c->r[1] = 0;
      return;
    }
    // Before the kernel mutex: a landing waits for the GX thread.
    memcpy(handles, pica_game_read(array, uint64_t(n) * 4), size_t(n) * 4);
    if (kernel_read_cut_short()) return;
  }
  kernel_trace("WaitSynchronizationN n=%d all=%u h0=%x h1=%x ns=%lld lr=%08x", n, c->r[3], handles[0],
               n > 1 ? handles[1] : 0, (long long)timeout, c->r[14]);
  KernelObject* objects[KERNEL_WAIT_MAX_OBJECTS];
  uint32_t gens[KERNEL_WAIT_MAX_OBJECTS];
  kernel_lock();
  for (int i = 0; i < n; ++i) {
    objects[i] = kernel_handle_lookup(handles[i]);
    if (!objects[i]) {
      // Only references just taken under this lock: none can be the last.
      for (int k = 0; k < i; ++k) kernel_object_unref_locked(objects[k]);
      kernel_unlock();
      c->r[0] = KRESULT_INVALID_HANDLE;
      c->r[1] = 0;
      return;
    }
    kernel_object_retain_locked(objects[i]);
    gens[i] = objects[i]->pulse_gen;
  }
  int64_t deadline = deadline_after(timeout);
  register_wait(t, objects, n);
  uint32_t result = KRESULT_TIMEOUT;
  int32_t index = -1;
  // Waiting for all of nothing succeeds at once. Waiting for any of nothing goes into the loop,
  // where no object can satisfy it, and ends as a timeout with index -1.
  if (n == 0 && wait_all) {
    result = KRESULT_SUCCESS;
    index = 0;
  } else {
    for (;;) {
      if (!wait_all) {
        // The scan goes in list order, so when several objects are ready the lowest index wins and
        // the others stay untouched.
        for (int i = 0; i < n; ++i) {
          if (kernel_try_acquire(objects[i], t, gens[i])) {
            result = KRESULT_SUCCESS;
            index = i;
            break;
          }
        }
      } else {
        bool all = true;
        // Everything is tested before anything is taken, so a thread that has to sleep holds none
        // of the objects. The mutex is kept from test to acquisition, so the answers still hold.
        for (int i = 0; i < n && all; ++i) all = acquirable(objects[i], t, gens[i]);
        if (all) {
          // A handle listed twice is acquired once.
          for (int i = 0; i < n; ++i) {
            bool seen = false;
            // A semaphore with count 1 listed twice passes the test both times; taking it twice
            // would leave the count at -1.
            for (int k = 0; k < i && !seen; ++k) seen = objects[k] == objects[i];
            if (!seen) acquire(objects[i], t);
          }
          result = KRESULT_SUCCESS;
          index = 0;
        }
      }
      if (result == KRESULT_SUCCESS) break;
      if (timeout == 0 || !kernel_wait_deadline(deadline)) break;
    }
  }
  clear_wait(t);
  KernelObject* dead[KERNEL_WAIT_MAX_OBJECTS];
  int dead_count = 0;
  for (int i = 0; i < n; ++i) {
    // A repeated object was retained once per entry, so only its last unref can return it and it
    // enters dead at most once.
    if (KernelObject* d = kernel_object_unref_locked(objects[i])) dead[dead_count++] = d;
  }
  kernel_unlock();
  for (int i = 0; i < dead_count; ++i) kernel_object_free(dead[i]);
  c->r[0] = result;
  c->r[1] = uint32_t(index);
}

// --- address arbiters -------------------------------------------------------

void svc_arbitrate_address(GuestThread* t, uint32_t) {
  GuestCpu* c = regs(t);
  uint32_t addr = c->r[1], type = c->r[2];
  int32_t value = int32_t(c->r[3]);
  int64_t timeout = reg64(t, 4, 5);
  if (!guest_range_ok(addr, 4)) {
    c->r[0] = KRESULT_INVALID_POINTER;
    return;
  }
  // A picture over the word lands before the kernel mutex (its landing
  // waits for the GX thread); the word is read again under the mutex.
  int32_t word;
  memcpy(&word, pica_game_read(addr, 4), 4);
  if (kernel_read_cut_short()) return;
  if (arb_trace().on && arb_trace().address == addr) {
    fprintf(stderr, "arb: [k%d] type=%u value=%d *addr=%d count/ns=%lld lr=%08x\n", t->slot, type,
            value, word, (long long)timeout, c->r[14]);
  }
  // The plain load stops the counter from growing once 20 is reached. The fetch_add settles which
  // threads get the last places when several arrive together.
  if (g_arb_calls.load(std::memory_order_relaxed) < 20 &&
      g_arb_calls.fetch_add(1, std::memory_order_relaxed) < 20) {
    kernel_trace("ArbitrateAddress h=%x addr=%08x type=%u value=%d *addr=%d lr=%08x", c->r[0], addr,
                 type, value, word, c->r[14]);
  }
  uint64_t start = kernel_now_ns();
  kernel_lock();
  if (type == 0) {
    int woken = 0;
    for (ArbiterWaiter* w : g_kernel.arbiter_waiters) {
      // A positive value is the most waiters to wake, 0 wakes none and a negative value wakes all
      // on the address. They are taken in table order, which need not be the order of arrival.
      if (value == 0 || (value > 0 && woken >= value)) break;
      if (!w || w->address != addr || w->woken) continue;
      w->woken = 1;
      woken++;
      // A waiter that is not asleep needs no signal, because it tests its woken flag before it
      // sleeps again.
      if (g_kernel.sleeping[w->thread->slot].load()) pthread_cond_signal(&g_kernel.slot_cv[w->thread->slot]);
    }
    kernel_unlock();
    c->r[0] = KRESULT_SUCCESS;
    return;
  }
  memcpy(&word, guest_ptr(addr), 4);
  // The comparison is signed. With value 1, a word of 1 returns at once and is not decremented,
  // while a word of 0 goes on to wait. The mutex stays held until the waiter is registered, so a
  // type 0 call cannot slip in between.
  if (word >= value) {
    kernel_unlock();
    c->r[0] = KRESULT_SUCCESS;
    return;
  }
  if (type == 2 || type == 4) {
    // Subtracting as unsigned avoids signed overflow: the lowest int32 value wraps to the highest.
    int32_t dec = int32_t(uint32_t(word) - 1);
    pica_game_write(addr, &dec, 4);
  }
  // The record lives on this stack, and both the table and t->arbiter_wait point to it. The
  // function must therefore stay here until both pointers are cleared.
  ArbiterWaiter me{addr, 0, t};
  int entry = -1;
  for (int i = 0; i < KERNEL_MAX_ARBITER_WAITERS; ++i) {
    if (!g_kernel.arbiter_waiters[i]) {
      entry = i;
      break;
    }
  }
  if (entry < 0) {
    fprintf(stderr, "kernel: arbiter waiter table full\n");
    fflush(stderr);
    abort();
  }
  g_kernel.arbiter_waiters[entry] = &me;
  t->arbiter_wait = &me;
  // Types 1 and 2 wait without a deadline and ignore r4 and r5; the others take their timeout from
  // that pair.
  int64_t deadline = (type == 1 || type == 2) ? -1 : deadline_after(timeout);
  uint32_t result;
  for (;;) {
    if (me.woken) {
      result = KRESULT_SUCCESS;
      break;
    }
    if (!kernel_wait_deadline(deadline)) {
      result = KRESULT_TIMEOUT;
      break;
    }
  }
  g_kernel.arbiter_waiters[entry] = nullptr;
  t->arbiter_wait = nullptr;
  if (result != KRESULT_SUCCESS && t->wait_stopped && (type == 2 || type == 4)) {
    // The wait is issued again after the stop and decrements once more.
    memcpy(&word, guest_ptr(addr), 4);
    // One is added to the current word instead of restoring a saved value, so changes made by
    // others during the wait survive. A word taken from 0 to -1 and then raised to 4 elsewhere
    // becomes 5. An ordinary timeout keeps the decrement.
    int32_t back = int32_t(uint32_t(word) + 1);
    pica_game_write(addr, &back, 4);
  }
  kernel_unlock();
  c->r[0] = result;
  if (kernel_trace_sleep_on()) {
    fprintf(stderr, "arbw: [k%d] t=%.4f waited=%.4f addr=%08x type=%u lr=%08x\n", t->slot,
            tick_seconds(start), tick_seconds(kernel_now_ns() - start), addr, type, c->r[14]);
  }
}
