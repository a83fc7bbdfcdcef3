// The hang report: what every guest thread does, for the watchdog and the
// game process's hang check. It runs while guest threads may still run, reads
// their records without the kernel mutex and never blocks on it.
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "hle/kernel_internal.h"
#include "runtime/runtime.h"

namespace {

const char* const kKindNames[] = {"none",    "event",  "semaphore", "mutex",    "arbiter", "thread",
                                  "session", "shmem",  "process",   "reslimit", "timer"};

// Takes the kernel mutex within 5 ms, or gives up (false).
bool lock_briefly() { return native_lock_within(&g_kernel.mutex, 5); }

// The state of the region holding address; -1 when the kernel mutex stays
// busy (the scan then stops).
int region_state_timed(uint32_t address) {
  if (!lock_briefly()) return -1;
  int state = 0;
  for (int i = 0; i < g_kernel.region_count; ++i) {
    const MemoryRegion& r = g_kernel.regions[i];
    if (address >= r.base && uint64_t(address) < uint64_t(r.base) + r.size) {
      state = int(r.state);
      break;
    }
  }
  pthread_mutex_unlock(&g_kernel.mutex);
  return state;
}

uint32_t guest_word(uint32_t addr) {
  uint32_t v = 0;
  if (native_guest_base && guest_range_ok(addr, 4)) memcpy(&v, guest_ptr(addr), 4);
  return v;
}

// h as the waiting thread t sees it (0xFFFF8000 is t's own thread object).
// The object is read under the kernel mutex: another thread may close its
// last handle meanwhile.
void print_handle(const GuestThread* t, uint32_t h) {
  if (!lock_briefly()) {
    fprintf(stderr, " [%x ?]", h);
    return;
  }
  KernelObject* o = h == KHANDLE_CURRENT_THREAD ? t->thread_object : kernel_handle_lookup(h);
  char text[96];
  if (!o) {
    snprintf(text, sizeof text, " [%x bad]", h);
  } else {
    const char* kind = o->kind <= 10 ? kKindNames[o->kind] : "?";
    const char* owned = "";
    if (o->kind == KOBJ_MUTEX && o->owner) owned = o->owner->slot != 0 ? " owned" : " owner k0";
    snprintf(text, sizeof text, " [%x %s sig %d count %d%s]", h, kind, o->signalled, o->count, owned);
  }
  pthread_mutex_unlock(&g_kernel.mutex);
  fputs(text, stderr);
}

}  // namespace

void kernel_hang_report() {
  fprintf(stderr, "hang: guest threads\n");
  for (GuestThread* t : g_kernel.threads) {
    if (!t) continue;
    fprintf(stderr, "hang:  k%d prio %d%s%s%s", t->slot, t->priority,
            t->beside ? " (beside the game's threads)" : "", t->token_wanted.load() ? " ready" : "",
            t->finished.load() ? " finished" : "");
    GuestCpu* c = guest_cpu(t);
    if (t->in_svc.load()) {
      int n = t->svc_number.load();
      const uint32_t* a = t->svc_args;
      fprintf(stderr, " in svc %02x lr %08x r0-r5 %08x %08x %08x %08x %08x %08x", n, t->svc_lr, a[0], a[1],
              a[2], a[3], a[4], a[5]);
      if (n == 0x32) {
        // Port names are static texts; the session itself may go meanwhile.
        const char* name = nullptr;
        if (lock_briefly()) {
          name = kernel_session_port_name(t, a[0]);
          pthread_mutex_unlock(&g_kernel.mutex);
        }
        fprintf(stderr, " ipc %s cmd %08x", name ? name : "?", t->ipc_header);
      } else if (n == 0x22) {
        fprintf(stderr, " arbiter *addr=%d", int32_t(guest_word(a[1])));
      } else if (n == 0x24) {
        print_handle(t, a[0]);
      } else if (n == 0x25) {
        uint32_t count = a[2] > 8 ? 8 : a[2];
        for (uint32_t i = 0; i < count; ++i) print_handle(t, guest_word(a[1] + 4 * i));
      }
    } else {
      fprintf(stderr, " running guest code (or between svcs) pc %08x lr %08x", c->r[15], c->r[14]);
    }
    if (native_guest_base && native_code_end > native_code_start) {
      int finds = 0;
      for (uint32_t off = 0; off < 512 && finds < 10; off += 4) {
        uint32_t at = c->r[13] + off;
        if (at < c->r[13]) break;
        if (region_state_timed(at) <= 0) break;
        uint32_t w = guest_word(at);
        if (w >= native_code_start && w < native_code_end && w % 4 == 0) {
          fprintf(stderr, "%s%08x", finds == 0 ? " stack:" : " ", w);
          finds++;
        }
      }
    }
    fprintf(stderr, "\n");
  }
}

void kernel_frame_thread_state_text(char* buf, size_t size) {
  if (buf && size) snprintf(buf, size, "not identified yet (the game has not reached its frame limit)");
}
