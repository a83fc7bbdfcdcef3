// Kernel placeholder: no guest threads run.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "hle/hle.h"
#include "stubs/recorder.h"

namespace {
int g_power_saving = 0;
KernelMainRecord g_main_record;
}  // namespace

void kernel_init() { stub_record("kernel_init"); }
KernelMainRecord* kernel_start_main_thread(uint32_t) {
  stub_record("kernel_start_main_thread");
  // Static storage keeps the pointer valid after the return.
  return &g_main_record;  // never returns: no guest code runs
}
void kernel_note_vblank(uint64_t, uint64_t) {}
void kernel_sleep_ns(int64_t ns) {
  if (ns <= 0) return;
  // Split into whole seconds and the rest: 1500000000 ns becomes 1 s and 500000000 ns.
  timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
  // When a signal interrupts the sleep, nanosleep writes the time left into ts, so the retry
  // sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
int kernel_online_cpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; callers still get at least one CPU.
  return n > 0 ? int(n) : 1;
}
void kernel_set_power_saving(int on) {
  stub_record(on ? "kernel_set_power_saving 1" : "kernel_set_power_saving 0");
  g_power_saving = on;
}
int kernel_power_saving() { return g_power_saving; }
void kernel_hang_report() { stub_record("kernel_hang_report"); }
// Does not return: any guest system call that gets here ends the process through abort.
void svc_enter(GuestThread*, uint32_t num, uint32_t addr) {
  fprintf(stderr, "kernel: unimplemented svc 0x%02x at %08x\n", num, addr);
  fflush(stderr);
  abort();
}
int kernel_stop_requested() { return 0; }
int kernel_take_preempt_request() { return 0; }
void kernel_yield() {}
void kernel_add_dispatch_depth(int) {}
