// The kernel's part of a quick save: catching the guest threads at a clean
// point (quiesce, stop, resume) and the KERN and OBJS sections.
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "hle/fs/fs.h"
#include "hle/kernel_internal.h"
#include "runtime/runtime.h"

namespace {

constexpr size_t kThreadRecordSize = 280;
constexpr size_t kThreadHeadSize = 24;
constexpr size_t kCpuBytes = 236;
constexpr uint32_t kPortNameMax = 64;
// The clock must stay far from the signed range: waits add it to the boot time.
constexpr uint64_t kMaxSavedTime = uint64_t(1) << 62;

static_assert(sizeof(MemoryRegion) == 16);
static_assert(kThreadHeadSize + kCpuBytes + 20 == kThreadRecordSize);
static_assert(offsetof(GuestCpu, tpidrurw) + 4 == kCpuBytes);

// The owner and thread slots of the objects an OBJS load made, by list
// position; the KERN load resolves them once the threads are in place.
struct LoadedSlots {
  std::vector<int32_t> owner;
  std::vector<int32_t> thread;
} g_loaded;

void state_put32(StateWriter* w, uint32_t v) { state_put(w, &v, 4); }
void put64(StateWriter* w, uint64_t v) { state_put(w, &v, 8); }
uint32_t get32(StateReader* r) {
  uint32_t v;
  state_get(r, &v, 4);
  return v;
}
uint64_t get64(StateReader* r) {
  uint64_t v;
  state_get(r, &v, 8);
  return v;
}

// Waits up to 2 ms on the quiesce condition variable (kernel mutex held).
void wait_quiesce_cv() {
  timespec ts = kernel_monotonic_in(2000000);
  pthread_cond_timedwait(&g_kernel.quiesce_cv, &g_kernel.mutex, &ts);
}

bool live(const GuestThread* t) { return t && !t->finished.load(); }

bool nested_call_running() {
  for (GuestThread* t : g_kernel.threads) {
    if (live(t) && t->dispatch_depth.load(std::memory_order_relaxed) >= 2) return true;
  }
  return false;
}

int32_t slot_of(const GuestThread* t) { return t ? t->slot : -1; }

// --- KERN ---------------------------------------------------------------

struct SavedThread {
  uint32_t slot, handle, object, finished, priority_bits, pending;
  uint8_t cpu[kCpuBytes];
};
static_assert(sizeof(SavedThread) == kThreadHeadSize + kCpuBytes);

struct SavedTimer {
  uint32_t object;
  uint64_t until, interval;
  uint32_t active;
};

struct KernSection {
  uint64_t time;
  uint32_t heap, linear, main_priority;
  uint32_t region_count;
  MemoryRegion regions[KERNEL_MAX_REGIONS];
  uint32_t handle_index[KERNEL_HANDLE_SLOTS];  // by slot; 0 none
  bool has_thread[KERNEL_MAX_THREADS];
  SavedThread threads[KERNEL_MAX_THREADS];
  uint32_t timer_count;
  SavedTimer timers[KERNEL_MAX_TIMERS];
};

void write_thread(StateWriter* w, GuestThread* t) {
  SavedThread s{};
  s.slot = uint32_t(t->slot);
  s.handle = t->handle;
  s.object = kernel_object_index_locked(t->thread_object);
  s.finished = t->finished.load() ? 1 : 0;
  s.priority_bits = (uint32_t(t->priority) & 0xFF) | (t->beside ? 0x100u : 0u);
  memcpy(s.cpu, guest_cpu(t), kCpuBytes);
  s.pending = s.finished ? 0 : uint32_t(t->pending_svc);
  if (!s.finished && t->in_svc.load()) {
    uint32_t n = uint32_t(t->svc_number.load());
    uint32_t regs[6];
    if (n == 0x22 && t->arbiter_wait && t->arbiter_wait->woken) {
      // Woken but not yet running: it resumes after the svc with success.
      memcpy(regs, s.cpu, sizeof regs);
      regs[0] = 0;
      s.pending = 0;
    } else {
      memcpy(regs, t->svc_args, sizeof regs);
      s.pending = n + 1;
    }
    memcpy(s.cpu, regs, sizeof regs);
  }
  state_put(w, &s, sizeof s);
  static const uint8_t zero[kThreadRecordSize - sizeof(SavedThread)] = {};
  state_put(w, zero, sizeof zero);
}

// Reads the section whole and checks it against the object list.
void read_kern(StateReader* r, KernSection* k) {
  k->time = get64(r);
  k->heap = get32(r);
  k->linear = get32(r);
  k->main_priority = get32(r);
  k->region_count = get32(r);
  if (k->time >= kMaxSavedTime || k->region_count > uint32_t(KERNEL_MAX_REGIONS)) r->damaged = 1;
  for (uint32_t i = 0; i < k->region_count && !r->damaged; ++i) {
    state_get(r, &k->regions[i], sizeof(MemoryRegion));
    if (!guest_range_ok(k->regions[i].base, k->regions[i].size)) r->damaged = 1;
  }
  uint32_t handles = get32(r);
  for (uint32_t i = 0; i < handles && !r->damaged; ++i) {
    uint32_t slot = get32(r), index = get32(r);
    if (slot >= 1 && slot < uint32_t(KERNEL_HANDLE_SLOTS)) k->handle_index[slot] = index;
  }
  uint32_t threads = get32(r);
  for (uint32_t i = 0; i < threads && !r->damaged; ++i) {
    SavedThread s;
    state_get(r, &s, sizeof s);
    uint8_t tail[kThreadRecordSize - sizeof(SavedThread)];
    state_get(r, tail, sizeof tail);
    if (r->damaged || s.slot >= uint32_t(KERNEL_MAX_THREADS)) continue;
    k->threads[s.slot] = s;
    k->has_thread[s.slot] = true;
  }
  k->timer_count = get32(r);
  if (k->timer_count > uint32_t(KERNEL_MAX_TIMERS)) r->damaged = 1;
  for (uint32_t i = 0; i < k->timer_count && !r->damaged; ++i) {
    SavedTimer& e = k->timers[i];
    e.object = get32(r);
    e.until = get64(r);
    e.interval = get64(r);
    e.active = get32(r);
  }
  if (r->damaged) return;

  // Every thread record names a thread object of its own, and a pending svc
  // the kernel has; every timer a timer object.
  for (int slot = 0; slot < KERNEL_MAX_THREADS && !r->damaged; ++slot) {
    if (!k->has_thread[slot]) continue;
    const SavedThread& s = k->threads[slot];
    KernelObject* o = kernel_object_at_locked(s.object);
    if (!o || o->kind != KOBJ_THREAD) r->damaged = 1;
    if (s.pending && !svc_implemented(s.pending - 1)) r->damaged = 1;
    for (int other = 0; other < slot; ++other) {
      if (k->has_thread[other] && k->threads[other].object == s.object) r->damaged = 1;
    }
  }
  for (uint32_t i = 0; i < k->timer_count && !r->damaged; ++i) {
    KernelObject* o = kernel_object_at_locked(k->timers[i].object);
    if (!o || o->kind != KOBJ_TIMER) r->damaged = 1;
  }
}

void drop_locked(KernelObject* o, std::vector<KernelObject*>* dead) {
  if (!o) return;
  if (KernelObject* d = kernel_object_unref_locked(o)) dead->push_back(d);
}

// Ends a live thread whose slot the state takes: its host thread leaves its
// park and returns.
void quit_thread_locked(GuestThread* t) {
  t->quit_requested.store(1);
  t->stop_requested.store(0);
  pthread_cond_signal(&g_kernel.slot_cv[t->slot]);
}

// Takes a thread out of its slot. A live one ends first. Its host thread may
// still be leaving its park, so the record is made new for a later thread
// only once that thread lets it go; an object of the old thread that
// outlives the load no longer names it.
void take_out_locked(GuestThread* t, std::vector<KernelObject*>* dead) {
  if (live(t)) quit_thread_locked(t);
  if (KernelObject* o = t->thread_object) {
    if (o->thread == t) o->thread = nullptr;
    drop_locked(o, dead);
  }
  t->thread_object = nullptr;
  kernel_thread_retire_locked(t);
}

void apply_threads_locked(const KernSection& k, std::vector<KernelObject*>* dead) {
  for (int slot = 0; slot < KERNEL_MAX_THREADS; ++slot) {
    GuestThread* cur = g_kernel.threads[slot];
    g_kernel.sleeping[slot].store(0);
    g_kernel.wait_list[slot] = nullptr;
    g_kernel.wait_count[slot] = 0;
    if (!k.has_thread[slot]) {
      if (cur) take_out_locked(cur, dead);
      g_kernel.threads[slot] = nullptr;
      continue;
    }
    const SavedThread& s = k.threads[slot];
    bool finished = s.finished != 0;
    GuestThread* t = cur;
    if (!cur || (cur->finished.load() != 0) != finished) {
      if (cur) take_out_locked(cur, dead);
      t = kernel_thread_record_locked();
      t->needs_host_thread = finished ? 0 : 1;
      // A finished thread gets no host thread.
      t->host_done.store(finished ? 1 : 0, std::memory_order_relaxed);
      g_kernel.threads[slot] = t;
    }
    KernelObject* object = kernel_object_at_locked(s.object);
    if (t->thread_object != object) {
      drop_locked(t->thread_object, dead);
      kernel_object_retain_locked(object);
      t->thread_object = object;
    }
    object->thread = t;
    t->slot = slot;
    t->handle = s.handle;
    t->finished.store(finished ? 1 : 0);
    t->priority = int(s.priority_bits & 0xFF);
    t->beside = (s.priority_bits >> 8) & 1;
    t->pending_svc = int(s.pending);
    t->wait_stopped = 0;
    t->read_cut_short = 0;
    t->token_wanted.store(0);
    t->in_svc.store(0);
    t->preempt_request.store(0);
    t->dispatch_depth = 0;
    t->arbiter_wait = nullptr;
    GuestCpu saved{};
    memcpy(&saved, s.cpu, kCpuBytes);
    native_init_guest_cpu(t, (saved.r[15] & ~1u) | (saved.thumb & 1));
    memcpy(guest_cpu(t), s.cpu, kCpuBytes);
  }
}

void apply_kern_locked(const KernSection& k, std::vector<KernelObject*>* dead) {
  g_kernel.heap_pointer = k.heap;
  g_kernel.linear_pointer = k.linear;
  native_main_priority = int(k.main_priority);
  memcpy(g_kernel.regions, k.regions, sizeof(MemoryRegion) * k.region_count);
  g_kernel.region_count = int(k.region_count);
  kernel_publish_regions_locked();

  // Timer entries hold no reference; old ones go with the table.
  for (KernelTimer& e : g_kernel.timers) e = KernelTimer{};
  for (int slot = 1; slot < KERNEL_HANDLE_SLOTS; ++slot) {
    drop_locked(g_kernel.handles[slot].exchange(nullptr), dead);
    KernelObject* o = kernel_object_at_locked(k.handle_index[slot]);
    if (!o) continue;
    kernel_object_retain_locked(o);
    g_kernel.handles[slot].store(o, std::memory_order_release);
  }
  // Continue the clock from the saved time, whatever the gap.
  g_kernel_boot_ns.store(native_now_ns() - int64_t(k.time));

  apply_threads_locked(k, dead);
  uint32_t count = kernel_object_count_locked();
  for (uint32_t i = 0; i < count && i < g_loaded.owner.size(); ++i) {
    KernelObject* o = kernel_object_at_locked(i + 1);
    int32_t owner = g_loaded.owner[i], thread = g_loaded.thread[i];
    o->owner = owner >= 0 && owner < KERNEL_MAX_THREADS ? g_kernel.threads[owner] : nullptr;
    if (thread >= 0 && thread < KERNEL_MAX_THREADS) o->thread = g_kernel.threads[thread];
  }

  uint64_t now = kernel_now_ns();
  for (uint32_t i = 0; i < k.timer_count; ++i) {
    const SavedTimer& s = k.timers[i];
    g_kernel.timers[i] =
        KernelTimer{kernel_object_at_locked(s.object), now + s.until, s.interval, s.active ? 1 : 0};
  }
  if (k.timer_count) kernel_start_timer_thread_locked();
  pthread_cond_signal(&g_kernel.timer_cv);

  g_kernel.holder.store(nullptr);
  for (ArbiterWaiter*& w : g_kernel.arbiter_waiters) w = nullptr;

  // The kernel keeps the process object the handles name.
  KernelObject* process = nullptr;
  uint32_t process_handle = 0;
  for (int slot = 1; slot < KERNEL_HANDLE_SLOTS && !process; ++slot) {
    KernelObject* o = g_kernel.handles[slot].load(std::memory_order_relaxed);
    if (o && o->kind == KOBJ_PROCESS) {
      process = o;
      process_handle = 0x1000u + uint32_t(slot);
    }
  }
  if (process != g_kernel.process_object) {
    drop_locked(g_kernel.process_object, dead);
    if (process) kernel_object_retain_locked(process);
    g_kernel.process_object = process;
  }
  g_kernel.process_handle = process_handle;
}

// --- OBJS ---------------------------------------------------------------

struct ObjectRecord {
  uint32_t kind;
  int32_t ref_count, signalled;
  uint32_t reset_type;
  int32_t count, max_count, owner_slot, lock_count, thread_slot;
  uint32_t address, size;
};
static_assert(sizeof(ObjectRecord) == 44);

}  // namespace

// --- quiesce, stop, resume ------------------------------------------------

namespace {

// With `ended_ok` a main thread that returned may hold the token: no guest
// code runs after it, which is all a save needs. A load must park every
// thread, which that one never does.
int quiesce(int ms, bool ended_ok) {
  kernel_init_sync();
  kernel_lock();
  g_kernel.quiesce = 1;
  int64_t end = native_now_ns() + int64_t(ms) * 1000000;
  for (;;) {
    GuestThread* h = g_kernel.holder.load(std::memory_order_relaxed);
    if (h && ended_ok && h == g_kernel.main_returned) h = nullptr;
    if (h) {
      kernel_preempt_locked(h);
    } else if (!nested_call_running()) {
      kernel_unlock();
      return 0;
    }
    if (native_now_ns() >= end) {
      g_kernel.quiesce = 0;
      kernel_signal_token_waiters_locked();
      kernel_unlock();
      return -1;
    }
    wait_quiesce_cv();
  }
}

}  // namespace

int kernel_quiesce(int ms) { return quiesce(ms, false); }

int kernel_quiesce_for_save(int ms) { return quiesce(ms, true); }

int kernel_guest_threads_held() {
  return g_kernel.quiesce.load() != 0 || native_exit_request.load() >= 0;
}

void kernel_end_quiesce() {
  kernel_lock();
  g_kernel.quiesce = 0;
  kernel_signal_token_waiters_locked();
  kernel_unlock();
}

int kernel_stop_threads(int ms) {
  kernel_lock();
  for (GuestThread* t : g_kernel.threads) {
    if (!live(t)) continue;
    t->stop_requested.store(1);
    pthread_cond_signal(&g_kernel.slot_cv[t->slot]);
  }
  // Parked is what each thread shows now, not a count of arrivals: a thread
  // that the last resume has not yet woken is still in its park, and stays
  // there once asked again, without arriving a second time.
  int64_t end = native_now_ns() + int64_t(ms) * 1000000;
  for (;;) {
    int asked = 0, parked = 0;
    for (GuestThread* t : g_kernel.threads) {
      if (!live(t)) continue;
      asked++;
      if (t->parked.load()) {
        parked++;
      } else {
        pthread_cond_signal(&g_kernel.slot_cv[t->slot]);
      }
    }
    if (parked == asked) break;
    if (native_now_ns() >= end) {
      fprintf(stderr, "state: %d of %d threads stopped\n", parked, asked);
      kernel_unlock();
      return -1;
    }
    wait_quiesce_cv();
  }
  kernel_unlock();
  return 0;
}

void kernel_resume_threads() {
  kernel_lock();
  for (GuestThread* t : g_kernel.threads) {
    if (!t) continue;
    if (live(t) && t->needs_host_thread) {
      t->needs_host_thread = 0;
      if (kernel_start_host_thread(kernel_resumed_thread_entry, t) != 0) {
        fprintf(stderr, "kernel: cannot start a host thread for guest thread k%d\n", t->slot);
        t->finished.store(1);
        t->host_done.store(1, std::memory_order_relaxed);
        kernel_wake_waiters_locked(t->thread_object);
      }
      continue;
    }
    t->stop_requested.store(0);
    pthread_cond_signal(&g_kernel.slot_cv[t->slot]);
  }
  g_kernel.quiesce = 0;
  kernel_signal_token_waiters_locked();
  kernel_unlock();
}

// --- sections -------------------------------------------------------------

void kernel_save_state(StateWriter* w) {
  kernel_object_list_reset();
  kernel_lock();
  put64(w, kernel_now_ns());
  state_put32(w, g_kernel.heap_pointer);
  state_put32(w, g_kernel.linear_pointer);
  state_put32(w, uint32_t(native_main_priority));
  state_put32(w, uint32_t(g_kernel.region_count));
  state_put(w, g_kernel.regions, sizeof(MemoryRegion) * size_t(g_kernel.region_count));

  uint32_t used = 0;
  for (int slot = 1; slot < KERNEL_HANDLE_SLOTS; ++slot)
    used += g_kernel.handles[slot].load() != nullptr;
  state_put32(w, used);
  for (int slot = 1; slot < KERNEL_HANDLE_SLOTS; ++slot) {
    KernelObject* o = g_kernel.handles[slot].load();
    if (!o) continue;
    state_put32(w, uint32_t(slot));
    state_put32(w, kernel_object_index_locked(o));
  }

  uint32_t threads = 0;
  for (GuestThread* t : g_kernel.threads) threads += t != nullptr;
  state_put32(w, threads);
  for (GuestThread* t : g_kernel.threads) {
    if (t) write_thread(w, t);
  }

  uint32_t timers = 0;
  for (const KernelTimer& e : g_kernel.timers) timers += e.object != nullptr;
  state_put32(w, timers);
  uint64_t now = kernel_now_ns();
  for (const KernelTimer& e : g_kernel.timers) {
    if (!e.object) continue;
    state_put32(w, kernel_object_index_locked(e.object));
    put64(w, e.due > now ? e.due - now : 0);
    put64(w, e.interval);
    state_put32(w, uint32_t(e.active));
  }
  kernel_unlock();
}

void kernel_save_objects(StateWriter* w) {
  // The records are taken under the kernel mutex; the fs sub-records take
  // their files' own locks, so they are written after it (each object held
  // meanwhile).
  std::vector<KernelObject*> objects;
  std::vector<ObjectRecord> records;
  kernel_lock();
  uint32_t count = kernel_object_count_locked();
  for (uint32_t i = 1; i <= count; ++i) {
    KernelObject* o = kernel_object_at_locked(i);
    kernel_object_retain_locked(o);
    objects.push_back(o);
    records.push_back(ObjectRecord{o->kind, o->ref_count - 1, o->signalled, o->reset_type, o->count,
                                   o->max_count, slot_of(o->owner), o->lock_count,
                                   o->kind == KOBJ_THREAD ? slot_of(o->thread) : -1, o->address,
                                   o->size});
  }
  kernel_unlock();

  state_put32(w, count);
  StateWriter sub{};
  for (uint32_t i = 0; i < count; ++i) {
    KernelObject* o = objects[i];
    state_put(w, &records[i], sizeof(ObjectRecord));
    const char* name = o->kind == KOBJ_SESSION && o->port ? o->port->name : "";
    uint32_t len = uint32_t(strlen(name));
    state_put32(w, len);
    state_put(w, name, len);
    sub.len = 0;
    if (o->kind == KOBJ_SESSION) fs_save_session(o, &sub);
    state_put32(w, uint32_t(sub.len));
    state_put(w, sub.data, sub.len);
  }
  free(sub.data);
  for (KernelObject* o : objects) kernel_object_release(o);
}

int kernel_load_objects(StateReader* r) {
  kernel_object_list_reset();
  g_loaded.owner.clear();
  g_loaded.thread.clear();
  uint32_t count = get32(r);
  for (uint32_t i = 0; i < count && !r->damaged; ++i) {
    ObjectRecord rec;
    state_get(r, &rec, sizeof rec);
    uint32_t name_len = get32(r);
    if (r->damaged) break;
    char name[kPortNameMax];
    if (name_len >= kPortNameMax || rec.kind == KOBJ_NONE || rec.kind > KOBJ_TIMER ||
        (name_len && rec.kind != KOBJ_SESSION)) {
      r->damaged = 1;
      break;
    }
    state_get(r, name, name_len);
    name[name_len] = 0;
    uint32_t sub_len = get32(r);
    if (r->damaged || sub_len > r->size - r->pos) {
      r->damaged = 1;
      break;
    }
    StateReader sub{r->data + r->pos, sub_len, 0, 0, r->check};
    r->pos += sub_len;

    KernelObject* o = kernel_object_new(rec.kind);
    o->signalled = rec.signalled;
    o->reset_type = rec.reset_type;
    o->count = rec.count;
    o->max_count = rec.max_count;
    o->lock_count = rec.lock_count;
    o->address = rec.address;
    o->size = rec.size;
    if (name_len) {
      o->port = srv_find_port(name);
      if (!o->port) o->port = fs_find_session_kind(name);
    }
    kernel_lock();
    kernel_object_list_adopt_locked(o);
    kernel_unlock();
    g_loaded.owner.push_back(rec.owner_slot);
    g_loaded.thread.push_back(rec.thread_slot);
    // Only the fs session rows carry a sub-record, and it must be read whole.
    if (sub_len && (!fs_find_session_kind(name) || fs_load_session(o, name, &sub) != 0 ||
                    sub.damaged || sub.pos != sub.size)) {
      r->damaged = 1;
    }
  }
  return r->damaged ? -1 : 0;
}

int kernel_load_state(StateReader* r) {
  auto k = std::make_unique<KernSection>();
  memset(k.get(), 0, sizeof(KernSection));
  kernel_lock();
  read_kern(r, k.get());
  if (r->damaged || r->check) {
    kernel_unlock();
    return r->damaged ? -1 : 0;
  }
  std::vector<KernelObject*> dead;
  apply_kern_locked(*k, &dead);
  kernel_unlock();
  for (KernelObject* d : dead) kernel_object_free(d);
  return 0;
}

void kernel_state_done() {
  kernel_object_list_reset();
  g_loaded.owner.clear();
  g_loaded.thread.clear();
}
