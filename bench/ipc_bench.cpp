// IPC dispatch to a known command, and handle lookup.
#include <benchmark/benchmark.h>

#include "hle/kernel_internal.h"
#include "runtime/runtime.h"

namespace {

// Times kernel work done on one guest thread, which is built on first use and then shared by the
// benchmarks. The two IPC loops make that thread current and open a session; each pass then writes
// a command header, puts the session in r0 and enters the kernel. Both clear the current thread
// when their loop ends. The handle loop calls the same set-up only to have the kernel initialised.
GuestThread* ipc_thread() {
  static GuestThread* t = [] {
    native_reserve_guest_memory();
    kernel_init();
    kernel_lock();
    GuestThread* n = kernel_thread_new();
    g_kernel.holder.store(n);
    kernel_unlock();
    guest_cpu(n)->tpidruro = kernel_tls_address(n->slot);
    return n;
  }();
  return t;
}

// SendSyncRequest of srv: RegisterClient, through svc_enter.
void BM_IpcKnownCommand(benchmark::State& state) {
  GuestThread* t = ipc_thread();
  kernel_set_current_thread(t);
  uint32_t session = srv_open_session("srv:");
  uint32_t* cmd = ipc_command_buffer(t);
  for (auto _ : state) {
    // Header and handle are set again on each pass, as the reply reuses the command buffer and r0.
    cmd[0] = 0x00010002;
    guest_cpu(t)->r[0] = session;
    svc_enter(t, 0x32, 0x00100000);
    benchmark::DoNotOptimize(cmd[0]);
  }
  kernel_set_current_thread(nullptr);
}
BENCHMARK(BM_IpcKnownCommand);

// A port without code of its own, with its pair already remembered.
void BM_IpcCommonReplyKnownPair(benchmark::State& state) {
  GuestThread* t = ipc_thread();
  kernel_set_current_thread(t);
  uint32_t session = srv_open_session("ptm:u");
  uint32_t* cmd = ipc_command_buffer(t);
  for (auto _ : state) {
    cmd[0] = 0x00050000;
    guest_cpu(t)->r[0] = session;
    svc_enter(t, 0x32, 0x00100000);
    benchmark::DoNotOptimize(cmd[0]);
  }
  kernel_set_current_thread(nullptr);
}
BENCHMARK(BM_IpcCommonReplyKnownPair);

void BM_HandleLookup(benchmark::State& state) {
  ipc_thread();
  uint32_t h = kernel_handle_alloc(kernel_object_new(KOBJ_EVENT));
  for (auto _ : state) benchmark::DoNotOptimize(kernel_handle_lookup(h));
}
BENCHMARK(BM_HandleLookup);

}  // namespace
