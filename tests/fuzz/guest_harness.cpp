#include "tests/fuzz/guest_harness.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "gpu/gpu_internal.h"
#include "hle/dsp/dsp_internal.h"
#include "hle/fs/fs_internal.h"
#include "hle/kernel_internal.h"
#include "hle/services/services_internal.h"
#include "hle/services/soc_internal.h"
#include "runtime/runtime.h"
#include "tests/hle/kernel_script.h"

namespace qmfuzz {
namespace {

constexpr uint32_t kSvcAddress = 0x00100000;
constexpr uint32_t kEndScript = 0x00400000;
constexpr int64_t kStopAfterNs = 100'000'000;
// Files the services write stay small: a large write fails like a full disk.
constexpr rlim_t kFileSizeLimit = 1 << 20;

struct Harness {
  GuestThread* thread = nullptr;
  int priority = 0x30;
  std::string save_dir;
  // What the kernel held before any input.
  KernelObject* base[KERNEL_HANDLE_SLOTS] = {};
  MemoryRegion regions[KERNEL_MAX_REGIONS] = {};
  int region_count = 0;
  uint32_t heap_pointer = 0, linear_pointer = 0;
  // Handle slots of objects this input made, in the order they appeared.
  std::vector<int> made;
  // The call in flight, for the watchdog.
  std::mutex watch_lock;
  bool in_call = false;
  uint64_t call_serial = 0;
  int64_t call_start = 0;
} g;

void put32(uint32_t addr, uint32_t v) { memcpy(guest_ptr(addr), &v, 4); }

// Guest memory every input starts from.
void lay_out_memory() {
  kernel_write_config_memory();
  put32(kEndScript, kEndScript + 0x100);  // where its results go
  put32(kEndScript + 4, KS_END);
  put32(kEndScript + 8, 0);
}

void watchdog() {
  uint64_t stopped = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> hold(g.watch_lock);
    if (!g.in_call || g.call_serial == stopped || native_now_ns() - g.call_start < kStopAfterNs) continue;
    stopped = g.call_serial;
    g.thread->stop_requested.store(1);
    kernel_lock();
    pthread_cond_broadcast(&g_kernel.slot_cv[g.thread->slot]);
    kernel_unlock();
  }
}

// A new handle takes the first free slot, so after a call the new ones lie
// below a long run of free slots; the end of an input looks at every slot.
void note_made_handles(bool every_slot) {
  constexpr int kFreeRun = 256;
  int free_run = 0;
  for (int i = 1; i < KERNEL_HANDLE_SLOTS && (every_slot || free_run < kFreeRun); ++i) {
    KernelObject* o = g_kernel.handles[i].load(std::memory_order_acquire);
    free_run = o ? 0 : free_run + 1;
    if (!o || o == g.base[i]) continue;
    if (std::find(g.made.begin(), g.made.end(), i) == g.made.end()) g.made.push_back(i);
  }
}

void empty_folder(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::filesystem::remove_all(it->path(), ec);
  }
}

}  // namespace

void harness_init() {
  if (g.thread) return;
  reserve_fenced_guest_memory();
  rlimit fsize{kFileSizeLimit, kFileSizeLimit};
  setrlimit(RLIMIT_FSIZE, &fsize);
  signal(SIGXFSZ, SIG_IGN);
  g.save_dir = scratch_file("save");
  std::filesystem::create_directories(g.save_dir);
  setenv("ZUM_SAVE_DIR", g.save_dir.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  if (native_load_module(QM_FUZZ_SCRIPT_MODULE) != 0) fail("fuzz: cannot load %s", QM_FUZZ_SCRIPT_MODULE);
  kernel_init();
  // The DSP's frames run on this thread, after the requests that feed them.
  dsp_no_thread_for_tests();

  kernel_lock();
  // A game's map: code, data and the main thread's stack.
  kernel_add_region(0x00100000, 0x00100000, 5, 4);
  kernel_add_region(0x00200000, 0x00300000, 3, 5);
  kernel_add_region(0x0FFF0000, 0x00010000, 3, 5);
  g.thread = kernel_thread_new();
  kernel_unlock();
  g.thread->priority = g.priority;
  guest_cpu(g.thread)->tpidruro = kernel_tls_address(g.thread->slot);
  kernel_set_current_thread(g.thread);
  kernel_reacquire_token();

  kernel_lock();
  for (int i = 0; i < KERNEL_HANDLE_SLOTS; ++i) {
    g.base[i] = g_kernel.handles[i].load();
    if (g.base[i]) kernel_object_retain_locked(g.base[i]);
  }
  g.region_count = g_kernel.region_count;
  std::copy(g_kernel.regions, g_kernel.regions + KERNEL_MAX_REGIONS, g.regions);
  g.heap_pointer = g_kernel.heap_pointer;
  g.linear_pointer = g_kernel.linear_pointer;
  kernel_unlock();
  // What most inputs write: the rest of the space is seldom touched and
  // cheaper to drop.
  keep_guest_pages(kEndScript, 12);
  keep_guest_pages(0x1FF80000, 0x2000);  // configuration memory and the shared page
  keep_guest_pages(guest_cpu(g.thread)->tpidruro, 0x200);
  keep_guest_pages(kDataAddress, kDataSize);
  lay_out_memory();
  std::thread(watchdog).detach();
}

GuestThread* harness_thread() { return g.thread; }

void harness_begin(const std::vector<MemoryBlock>& blocks) {
  // libFuzzer puts its own handler in after initialisation, which would end
  // the run: a write past the limit must fail like a full disk.
  static const bool xfsz_ignored = signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  (void)xfsz_ignored;
  g.made.clear();
  for (const MemoryBlock& b : blocks) {
    uint32_t base, size;
    switch (b.area % kAreaCount) {
      case kAreaTls:
        base = guest_cpu(g.thread)->tpidruro;
        size = 0x200;
        break;
      case kAreaDsp:
        base = kDspMemoryAddress;
        size = kDspMemorySize;
        break;
      case kAreaLinear:
        base = kLinearAddress;
        size = kDataSize;
        break;
      default:
        base = kDataAddress;
        size = kDataSize;
        break;
    }
    const uint32_t at = b.offset % size;
    const size_t n = std::min<size_t>(b.bytes.size(), size - at);
    if (n) memcpy(guest_ptr(base + at), b.bytes.data(), n);
  }
}

void harness_svc(uint32_t num) {
  GuestThread* t = g.thread;
  // A stopped call returns without the run token.
  if (g_kernel.holder.load() != t) kernel_reacquire_token();
  {
    std::lock_guard<std::mutex> hold(g.watch_lock);
    g.in_call = true;
    g.call_serial++;
    g.call_start = native_now_ns();
  }
  svc_enter(t, num, kSvcAddress);
  {
    std::lock_guard<std::mutex> hold(g.watch_lock);
    g.in_call = false;
    t->stop_requested.store(0);
  }
  note_made_handles(false);
}

uint32_t harness_handle(uint32_t pick) {
  const size_t n = 2 + g.made.size();
  const size_t k = pick % n;
  if (k == 0) return KHANDLE_CURRENT_THREAD;
  if (k == 1) return g.thread->handle;
  return 0x1000 + uint32_t(g.made[k - 2]);
}

size_t harness_made_handles() { return g.made.size(); }

uint32_t harness_pointer(uint32_t value) { return kDataAddress + value % kDataSize; }

void harness_end() {
  GuestCpu* c = guest_cpu(g.thread);
  note_made_handles(true);
  for (size_t i = 0; i < g.made.size(); ++i) {
    const int slot = g.made[i];
    c->r[0] = 0x1000 + uint32_t(slot);
    harness_svc(0x23);
  }
  // Objects the input closed that were there before come back.
  kernel_lock();
  for (int i = 0; i < KERNEL_HANDLE_SLOTS; ++i) {
    if (!g.base[i] || g_kernel.handles[i].load() == g.base[i]) continue;
    if (g_kernel.handles[i].load()) fail("fuzz: handle slot %d still taken after the input", i);
    kernel_object_retain_locked(g.base[i]);
    g_kernel.handles[i].store(g.base[i]);
  }
  g_kernel.region_count = g.region_count;
  std::copy(g.regions, g.regions + KERNEL_MAX_REGIONS, g_kernel.regions);
  g_kernel.heap_pointer = g.heap_pointer;
  g_kernel.linear_pointer = g.linear_pointer;
  kernel_unlock();
  kernel_set_thread_priority(g.thread, g.priority);
  if (g_kernel.holder.load() != g.thread) kernel_reacquire_token();

  soc_reset_for_tests();
  fs_reset_for_tests();
  services_reset_for_tests();
  dsp_reset_for_tests();
  gsp_reset_for_tests();
  empty_folder(g.save_dir);
  clear_guest_memory();
  lay_out_memory();
  g.made.clear();
}

}  // namespace qmfuzz
