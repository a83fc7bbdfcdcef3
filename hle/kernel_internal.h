// Kernel state and calls shared only by the kernel's own files (and its tests).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hle/hle.h"
#include "hle/ipc.h"

constexpr int KERNEL_MAX_THREADS = 32;
constexpr int KERNEL_HANDLE_SLOTS = 4096;
constexpr int KERNEL_MAX_TIMERS = 64;
constexpr int KERNEL_MAX_ARBITER_WAITERS = 64;
constexpr int KERNEL_MAX_REGIONS = 256;
constexpr int KERNEL_WAIT_MAX_OBJECTS = 64;
constexpr uint32_t KERNEL_DISPATCH_BUDGET = 268111;
constexpr uint64_t KERNEL_THREAD_STACK = 0x4000000;  // 64 MiB host stack
constexpr uint32_t KERNEL_TLS_BASE = 0x1FF82000;
constexpr uint32_t KERNEL_MAIN_STACK_TOP = 0x10000000;

struct ArbiterWaiter {
  uint32_t address;
  int woken;
  GuestThread* thread;
};

struct KernelTimer {
  KernelObject* object;  // null = free entry
  uint64_t due;          // ns since kernel start
  uint64_t interval;     // 0 = one-shot
  int active;
};

struct MemoryRegion {
  uint32_t base;
  uint32_t size;
  uint32_t permission;
  uint32_t state;
};

// Everything below changes under `mutex` unless noted.
struct KernelState {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  GuestThread* threads[KERNEL_MAX_THREADS] = {};
  std::atomic<GuestThread*> holder{nullptr};  // read without the mutex by reports
  // Per slot: the condition variable its thread sleeps on, whether it sleeps
  // now, and the objects it waits for.
  pthread_cond_t slot_cv[KERNEL_MAX_THREADS];
  std::atomic<uint8_t> sleeping[KERNEL_MAX_THREADS] = {};
  KernelObject* const* wait_list[KERNEL_MAX_THREADS] = {};
  int wait_count[KERNEL_MAX_THREADS] = {};
  pthread_cond_t host_cv;     // waits of host threads that are no guest thread
  pthread_cond_t quiesce_cv;  // save-state stop
  pthread_cond_t timer_cv;
  std::atomic<int> quiesce{0};  // read without the mutex by kernel_guest_threads_held
  // The main thread once its guest code returned: it keeps the token for
  // good, so no guest code runs again.
  GuestThread* main_returned = nullptr;
  // Token-wait statistics.
  uint64_t behind_count = 0, behind_ns = 0, other_count = 0, other_ns = 0;

  // Read without the mutex by kernel_handle_lookup (service handlers, reports).
  std::atomic<KernelObject*> handles[KERNEL_HANDLE_SLOTS] = {};
  KernelTimer timers[KERNEL_MAX_TIMERS] = {};
  bool timer_thread_running = false;
  ArbiterWaiter* arbiter_waiters[KERNEL_MAX_ARBITER_WAITERS] = {};
  KernelObject* process_object = nullptr;
  uint32_t process_handle = 0;

  MemoryRegion regions[KERNEL_MAX_REGIONS] = {};
  int region_count = 0;
  uint32_t heap_pointer = 0x08000000;
  uint32_t linear_pointer = 0x14000000;
};
extern KernelState g_kernel;

// Condition variables use CLOCK_MONOTONIC; kernel_init (or the first use)
// makes them.
void kernel_init_sync();
// Boot time in CLOCK_MONOTONIC ns; kernel_now_ns is now minus it.
extern std::atomic<int64_t> g_kernel_boot_ns;
extern std::atomic<int> g_kernel_trace_on;
// ZUM_TRACE_SLEEP, read once (any thread may ask first).
bool kernel_trace_sleep_on();

// The save-state object index list (kernel_object_list.cpp), under the mutex
// where named so. Reset empties it and releases what the list holds (without
// the mutex: objects may be freed).
uint32_t kernel_object_index_locked(KernelObject* object);
KernelObject* kernel_object_at_locked(uint32_t index);
uint32_t kernel_object_count_locked();
// Appends an object made by a load; the list takes over its creation reference.
void kernel_object_list_adopt_locked(KernelObject* object);
void kernel_object_list_reset();

// Threads (kernel_thread.cpp).
int kernel_effective_priority(const GuestThread* t);
GuestThread* kernel_thread_new();  // under the mutex
// A zeroed record for a new guest thread (under the mutex): a retired one
// that no host thread uses any more, else a new one.
GuestThread* kernel_thread_record_locked();
// Takes a record a state load took out of its slot (under the mutex).
void kernel_thread_retire_locked(GuestThread* t);
// Records allocated so far, in slots or retired.
size_t kernel_thread_records_made();
void kernel_set_current_thread(GuestThread* t);
void kernel_handover_locked();
void kernel_wait_token(GuestThread* t);  // under the mutex
void kernel_yield_token(GuestThread* t);
// Deadline in ns since kernel start, -1 none. 1 woken, 0 timed out or stopped.
int kernel_wait_deadline(int64_t deadline);
// Wakes every slot (and host waiter) whose wait list holds the object.
void kernel_wake_waiters_locked(KernelObject* object);
void kernel_signal_token_waiters_locked();
void kernel_run_thread_svc_exit(GuestThread* t);  // ExitThread
void kernel_sleep_thread(GuestThread* t, int64_t ns);
uint32_t kernel_create_thread(GuestThread* caller, int priority, uint32_t entry, uint32_t arg,
                              uint32_t stack_top, int processor, uint32_t* handle);
void kernel_set_thread_priority(GuestThread* target, int priority);
// ExitProcess: parks the thread without the token until it is told to quit.
void kernel_park_for_exit(GuestThread* t);
// Host body of a thread re-created by a state load (argument: the thread).
void* kernel_resumed_thread_entry(void* arg);
void kernel_choose_game_cpus();
// Asks the token holder to give the token up at its next check.
void kernel_preempt_locked(GuestThread* holder);
// A detached host thread with the guest threads' stack size; 0 or an errno.
int kernel_start_host_thread(void* (*fn)(void*), void* arg);
void kernel_forget_game_tid(int index);
uint32_t kernel_tls_address(int slot);

// Clock (kernel.cpp).
// CLOCK_MONOTONIC ns from now, as the absolute time timed waits take.
timespec kernel_monotonic_in(int64_t ns);
uint64_t kernel_ticks_from_ns(uint64_t ns);
// GetSystemTick with the frame-limiter snapping; returns the tick.
uint64_t kernel_get_system_tick_svc(GuestThread* t);
// The snapping rule: a reading t within a display period after the latest
// VBlank, the first for its key since then (last = the key's previous
// result), reads as the VBlank's time.
uint64_t kernel_snap_reading(uint64_t t, uint64_t vblank, uint64_t period, uint64_t last);
// The latest VBlank's time for a VBlank noted at now, late_ns after it.
uint64_t kernel_vblank_time(uint64_t now, uint64_t period_ns, uint64_t late_ns);
void kernel_write_config_memory();

// Host services (kernel_host.cpp): pure parts, tested directly.
// Parses a ZUM_GAME_CPUS text into a mask of CPUs 0..31.
uint64_t kernel_parse_cpu_list(const char* text);
struct CpuTierChoice {
  uint64_t mask;     // 0 when nothing is chosen
  long threshold;    // the chosen tier's lowest value
  long others;       // the largest value below the threshold
  int reason;        // 0 chosen, 1 unreadable, 2 all alike
};
CpuTierChoice kernel_choose_cpu_tier(const long* values, int n);
int kernel_game_cpu_mode();
uint64_t kernel_game_cpu_mask();
// Applies a mask to a host thread; 0 or an errno.
int kernel_apply_affinity(int tid, uint64_t mask);

// A guest range the host may not touch (it leaves the guest space).
constexpr uint32_t KRESULT_INVALID_POINTER = 0xD8E007F6;
// ControlMemory: a heap commit that does not fit below the top of the guest space.
constexpr uint32_t KRESULT_OUT_OF_MEMORY = 0xD86007F3;
// CreateSemaphore with an initial count above the maximum (or negative counts).
constexpr uint32_t KRESULT_INVALID_COMBINATION = 0xD90007EE;

// One svc handler: reads and writes the caller's registers.
typedef void (*SvcFn)(GuestThread* t, uint32_t svc_address);

// Objects (kernel_objects.cpp).
uint32_t kernel_handle_alloc_locked(KernelObject* object);
void kernel_object_retain_locked(KernelObject* object);
// Drops one reference under the mutex. Returns the object when that was its
// last one: it is out of every kernel table then, and the caller frees it
// with kernel_object_free once the mutex is released. Null otherwise.
KernelObject* kernel_object_unref_locked(KernelObject* object);
// Closes a session's sub-record and frees the object; without the mutex (the
// services' own locks are taken).
void kernel_object_free(KernelObject* object);
void kernel_start_timer_thread_locked();
// Acquire rule for one object; gen is the pulse count seen when the wait began.
bool kernel_try_acquire(KernelObject* o, GuestThread* t, uint32_t gen);
void svc_create_mutex(GuestThread* t, uint32_t);
void svc_release_mutex(GuestThread* t, uint32_t);
void svc_create_semaphore(GuestThread* t, uint32_t);
void svc_release_semaphore(GuestThread* t, uint32_t);
void svc_create_event(GuestThread* t, uint32_t);
void svc_signal_event(GuestThread* t, uint32_t);
void svc_clear_event(GuestThread* t, uint32_t);
void svc_create_timer(GuestThread* t, uint32_t);
void svc_set_timer(GuestThread* t, uint32_t);
void svc_cancel_timer(GuestThread* t, uint32_t);
void svc_clear_timer(GuestThread* t, uint32_t);
void svc_create_memory_block(GuestThread* t, uint32_t);
void svc_map_memory_block(GuestThread* t, uint32_t);
void svc_create_address_arbiter(GuestThread* t, uint32_t);
void svc_arbitrate_address(GuestThread* t, uint32_t);
void svc_close_handle(GuestThread* t, uint32_t);
void svc_wait_synchronization1(GuestThread* t, uint32_t);
void svc_wait_synchronization_n(GuestThread* t, uint32_t);
void svc_duplicate_handle(GuestThread* t, uint32_t);
void svc_open_process(GuestThread* t, uint32_t);
void svc_get_resource_limit(GuestThread* t, uint32_t);

// svc table and memory map (svc.cpp).
// Whether the table has the number (any other aborts the process).
bool svc_implemented(uint32_t num);
void svc_dispatch(uint32_t num, uint32_t svc_address);
void svc_dispatch_thread(GuestThread* t, uint32_t num, uint32_t svc_address);
// Hands the memory map to the guest memory's regions (runtime.h) after every
// change of it, so that the GX commands reach what is committed.
void kernel_publish_regions_locked();

// Service ports (service_ports.cpp).
void svc_connect_to_port(GuestThread* t, uint32_t);
void svc_send_sync_request(GuestThread* t, uint32_t svc_address);
const char* kernel_session_port_name(GuestThread* t, uint32_t handle);
// A session's last reference went: its service closes the sub-record.
void srv_close_session(KernelObject* session);
