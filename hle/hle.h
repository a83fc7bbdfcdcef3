// Guest kernel and system services: everything of this subsystem that other
// subsystems use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/guest_cpu.h"

struct StateWriter;
struct StateReader;

struct KernelObject;
struct ServicePort;
struct ArbiterWaiter;

// A guest thread: the CPU part (shared with recompiled code) comes first, the
// kernel's own part follows. Zero-filled at creation, never freed: a record a
// state load takes out of its slot is made new for a later thread once no
// host thread uses it. Flags that reports read without the kernel mutex are
// atomics.
struct GuestThread {
  GuestCpu cpu;
  // Kernel part.
  int slot;                     // 0..31
  uint32_t handle;              // 0x1000 + handle slot
  KernelObject* thread_object;  // kind thread, points back here
  std::atomic<int> finished;
  int priority;  // 0 best
  int beside;    // runs beside the game's threads: effective priority + 64
  std::atomic<int> token_wanted;
  std::atomic<int> in_svc;
  std::atomic<int> svc_number;
  uint32_t svc_args[6];
  uint32_t svc_lr;
  uint32_t ipc_header;
  const char* service_name;
  std::atomic<const char*> activity_text;
  std::atomic<int> preempt_request;
  std::atomic<int> stop_requested;
  std::atomic<int> quit_requested;
  std::atomic<int> parked;
  int needs_host_thread;
  // Written by its own thread; the state saver reads it from another.
  std::atomic<int> dispatch_depth;
  ArbiterWaiter* arbiter_wait;
  int pending_svc;  // svc number + 1 to issue again after a state load
  // Set by the thread when a stop cut its wait short: the svc is issued
  // again once the threads resume.
  int wait_stopped;
  // Set by the thread when a stop cut a read for it short (pica_game_read):
  // its svc acted on nothing and is issued again once the threads resume.
  int read_cut_short;
  // Set by ExitThread: the run loop returns and the host thread ends in its
  // own entry function.
  std::atomic<int> exiting;
  // Set once no host thread touches the record any more: by its host thread
  // as the last thing it does, or when it gets none.
  std::atomic<int> host_done;
};
static_assert(offsetof(GuestThread, cpu) == 0);

// ---------------------------------------------------------------------------
// Kernel
// ---------------------------------------------------------------------------
// The record the frame loop watches: returned becomes non-zero when the guest
// main function returns.
struct KernelMainRecord {
  std::atomic<int32_t> returned;
  uint32_t r0;
};

void kernel_init();
KernelMainRecord* kernel_start_main_thread(uint32_t entry);
GuestThread* kernel_current_thread();  // null off guest threads
int kernel_current_slot();             // -1 off guest threads
// Nanoseconds since kernel_init (CLOCK_MONOTONIC), and the guest system tick.
uint64_t kernel_now_ns();
uint64_t kernel_system_tick();
// "[k%d] ..." on stderr when ZUM_TRACE is set.
void kernel_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Turns the kernel_trace lines on or off (the VBlank's trace window).
void kernel_set_trace(int on);
void kernel_evtrace(uint32_t kind, uint32_t a, uint32_t b);
// Around blocking host work on a guest thread (nothing elsewhere): the text
// names the wait in reports.
void kernel_release_token_for(const char* text);
void kernel_reacquire_token();
void kernel_print_token_stats();
void kernel_thread_state_text(GuestThread* t, char* buf, size_t size);
// Host services.
void kernel_pin_game_thread();
void kernel_nice_helper_thread();
void kernel_helper_thread_start();
// Kernel objects (the record and the handle calls are in hle/ipc.h).
void kernel_signal_event(KernelObject* event);
// Save states name kernel objects by number: the object's 1-based place in
// the state's object list (appended when new; 0 for null), and back.
uint32_t kernel_object_index(KernelObject* object);
KernelObject* kernel_object_at(uint32_t index);
// Save states. kernel_quiesce waits up to ms until no thread holds the run
// token and none runs a nested guest call (0; -1 and the threads go on);
// kernel_quiesce_for_save also takes a game whose main thread returned, which
// keeps the token for good. kernel_end_quiesce lets them run again after a
// save. kernel_stop_threads (after a quiesce) parks every live thread (0; -1
// when one did not park in time); kernel_resume_threads ends the stop and the
// quiesce.
int kernel_quiesce(int ms);
int kernel_quiesce_for_save(int ms);
void kernel_end_quiesce();
int kernel_stop_threads(int ms);
void kernel_resume_threads();
// The KERN and OBJS sections; loads return 0, or -1 when damaged.
void kernel_save_state(StateWriter* w);
void kernel_save_objects(StateWriter* w);
int kernel_load_objects(StateReader* r);
int kernel_load_state(StateReader* r);
// Up to max guest addresses at which threads wait in a decrement-and-wait
// arbitration that has not woken them (one entry per thread).
int kernel_arbiter_waiters(uint32_t* addresses, int max);
// Ends a save, a load or a check: the object list is emptied, and the objects
// a load made that no handle, thread or service took up are freed.
void kernel_state_done();
// SERV section of the quick save (service state); load returns 0, or -1 when
// the section is damaged.
void srv_save_state(StateWriter* w);
int srv_load_state(StateReader* r);
void kernel_note_vblank(uint64_t period_ns, uint64_t late_ns);
void kernel_sleep_ns(int64_t ns);
int kernel_online_cpus();
void kernel_set_power_saving(int on);
int kernel_power_saving();
void kernel_hang_report();
void kernel_frame_thread_state_text(char* buf, size_t size);
// Called by the run loop for an svc exit: num is the svc number, svc_addr the
// address of the svc instruction.
void svc_enter(GuestThread* t, uint32_t num, uint32_t svc_addr);
int kernel_stop_requested();
// 1 while a quick save or load holds the guest threads (from its quiesce to
// their resume), and once the game is closing: what ends the waits of a
// thread that is no guest thread.
int kernel_guest_threads_held();
// A read of guest memory for the game whose landing a stop of the guest
// threads cut short, pictures still on their way over it: noted on the
// calling guest thread (nothing on other threads). The svc's code then acts
// on nothing it read and leaves its request as it came (a service may reply,
// its command buffer is put back), and the svc is issued again once the
// threads resume, or a load replaces it. kernel_read_cut_short tells the
// code whether this happened in the current svc.
void kernel_note_read_cut_short();
int kernel_read_cut_short();
int kernel_take_preempt_request();
void kernel_yield();
void kernel_add_dispatch_depth(int delta);
// Memory regions of the guest process. permission: bit 0 read, bit 1 write,
// bit 2 execute; state: 4 code, 5 private, 7 linear (and the others of the svc layer).
void kernel_add_region(uint32_t base, uint32_t size, uint32_t permission, uint32_t state);
// ControlMemory's free of guest [addr, addr + size), inside the guest space:
// what the GPU still has on its way there lands, then the memory is zeroed.
// Not under the kernel mutex.
void kernel_free_memory(uint32_t addr, uint32_t size);
// The game maps memory (ControlMemory) only below this address: the heap
// below 0x10000000, the linear heap up to here.
constexpr uint32_t KERNEL_MAP_END = 0x1C000000;
uint32_t kernel_region_state(uint32_t address);
int kernel_copy_regions(uint32_t* bases, uint32_t* sizes, uint32_t* states, int n);

// ---------------------------------------------------------------------------
// DSP audio
// ---------------------------------------------------------------------------
// Output volume 0..1 (clamped), applied as the device plays.
void dsp_set_volume(float volume);
// Completes and closes the ZUM_DSP_WAV dump; a second call does nothing.
void dsp_finish_wav();
unsigned dsp_underruns();
// "zum: audio ring ..." while a device is open; nothing otherwise.
void dsp_print_ring_stats();
// The DSP line of the hang report; reads without the DSP lock.
void dsp_hang_report();
// 1 takes, 0 releases the DSP lock, around the DSP section.
void dsp_lock(int take);
// The DSP section (16436 bytes); load returns 0, or -1 when the section is
// damaged (nothing changes then).
void dsp_save_state(StateWriter* w);
int dsp_load_state(StateReader* r);
