// The smallest title: it starts, reports, uses a little of the kernel's
// memory and thread calls, and returns from main.
#include "common/qm_guest.h"

static uint32_t g_data_word = 0x5EED0001;  // .data must arrive with the code
static uint32_t g_bss_words[64];          // .bss must start cleared

static void waiter_entry(uint32_t event) { svc_wait1(event, -1); }

int guest_main(uint32_t arg) {
  (void)arg;
  say("hello from the guest");

  uint32_t bss_sum = 0;
  for (int i = 0; i < 64; ++i) bss_sum |= g_bss_words[i];
  say("data %08x bss %u", g_data_word, bss_sum);

  SvcRegs r = {{3, 0, 0, 0x3000, 3, 0}};  // commit 0x3000 bytes of heap
  qm_svc_control_memory(&r);
  uint32_t heap = r.r[1];
  volatile uint32_t* words = (volatile uint32_t*)(uintptr_t)heap;
  for (uint32_t i = 0; i < 0x3000 / 4; ++i) words[i] = i * 2654435761u;
  uint32_t bad = 0;
  for (uint32_t i = 0; i < 0x3000 / 4; ++i) bad += words[i] != i * 2654435761u;
  say("heap at %08x result %x, %u bad words", heap, r.r[0], bad);

  SvcRegs q = {{0, 0, heap + 0x1000, 0, 0, 0}};
  qm_svc_query_memory(&q);
  say("query %08x: base %08x size %x perm %u state %u", heap + 0x1000, q.r[1], q.r[2], q.r[3], q.r[4]);

  SvcRegs pid = {{0, 0, 0, 0, 0, 0}};
  qm_svc_get_process_id(&pid);
  SvcRegs prio = {{0, CURRENT_THREAD, 0, 0, 0, 0}};
  qm_svc_get_thread_priority(&prio);
  say("process id %x, main thread priority %x", pid.r[1], prio.r[1]);

  SvcRegs dup = {{0, CURRENT_THREAD, 0, 0, 0, 0}};
  qm_svc_duplicate_handle(&dup);
  SvcRegs id = {{0, dup.r[1], 0, 0, 0, 0}};
  qm_svc_get_thread_id(&id);
  say("the main thread's own handle duplicated: %x, %s; its id %x", dup.r[0],
      dup.r[1] > 0x1000 && dup.r[1] < 0x2000 ? "a table handle" : "not a table handle", id.r[1]);

  uint64_t t0 = svc_get_system_tick();
  uint64_t t1 = svc_get_system_tick();
  say("the tick %s", t1 >= t0 && t0 > 0 ? "moves forward" : "is wrong");

  // Long enough for the frame loop's statistics and hang check to run once.
  uint64_t s0 = svc_get_system_tick();
  svc_sleep_ns(2300000000ll);
  uint64_t s1 = svc_get_system_tick();
  say("slept %s", s1 - s0 >= 23 * TICKS_PER_SECOND / 10 ? "2.3 s, through the frame loop's 2 s check"
                                                         : "too short");

  // Main returns while a thread of the game still waits: the game ends anyway.
  static uint8_t stack[0x1000] __attribute__((aligned(8)));
  uint32_t event, waiter;
  svc_create_event(&event, 0);
  svc_create_thread(&waiter, waiter_entry, event, stack + sizeof stack, 0x20, -2);
  svc_sleep_ns(1000000);
  say("main returns, a thread still waiting");
  return 0;
}
