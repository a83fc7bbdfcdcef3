// Guest kernel and system services: everything of this subsystem that other
// subsystems use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/guest_cpu.h"

struct StateWriter;
struct StateReader;

// A guest thread: the CPU part (shared with recompiled code) comes first, the
// kernel's own part follows.
struct GuestThread {
  GuestCpu cpu;
  // Kernel part.
  int slot;
  uint32_t handle;
  struct KernelObject* object;
  int priority;
  int dispatch_depth;
  std::atomic<int> stop_requested;
  std::atomic<int> exiting;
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
void kernel_note_vblank(uint64_t period_ns, uint64_t late_ns);
void kernel_sleep_ns(int64_t ns);
int kernel_online_cpus();
void kernel_set_power_saving(int on);
int kernel_power_saving();
void kernel_hang_report();
// Called by the run loop for an svc exit: num is the svc number, svc_addr the
// address of the svc instruction.
void svc_enter(GuestThread* t, uint32_t num, uint32_t svc_addr);
int kernel_stop_requested();
int kernel_take_preempt_request();
void kernel_yield();
void kernel_add_dispatch_depth(int delta);
// Memory regions of the guest process. permission: bit 0 read, bit 1 write,
// bit 2 execute; state: 4 code, 5 private, 7 linear (and the others of the svc layer).
void kernel_add_region(uint32_t base, uint32_t size, uint32_t permission, uint32_t state);
uint32_t kernel_region_state(uint32_t address);
int kernel_copy_regions(uint32_t* bases, uint32_t* sizes, uint32_t* states, int n);

// ---------------------------------------------------------------------------
// DSP audio
// ---------------------------------------------------------------------------
void dsp_set_volume(float volume);
void dsp_finish_wav();
unsigned dsp_underruns();
void dsp_print_ring_stats();
