// Threads in every kind of wait while the game process saves its quick save
// state, loads it and saves again: one event, two events at once, an address
// arbiter's decrement, a mutex and a long sleep. None of them may wake; the
// main thread's own timed wait ends the title.
#include "common/qm_guest.h"

#define STACK_SIZE 0x2000
// Long enough for the save asked for at the first check to be taken on a slow
// machine (a sanitizer build on two cores): it is prepared while the game runs.
#define END_NS 20000000000ll

static uint8_t g_stacks[5][STACK_SIZE] __attribute__((aligned(8)));
static uint32_t g_event, g_pair[2], g_mutex, g_arbiter, g_end, g_timer;
static volatile int32_t g_counter;
static volatile uint32_t g_woke;
static volatile uint64_t g_started;  // differs between runs: a load must bring the saved one

static void* stack_top(int i) { return g_stacks[i] + STACK_SIZE; }

static void wait_one(uint32_t bit) {
  if (svc_wait1(g_event, -1) == 0) g_woke |= bit;
}
static void wait_both(uint32_t bit) {
  int32_t index;
  if (svc_wait_n(&index, g_pair, 2, 1, -1) == 0) g_woke |= bit;
}
static void arbitrate(uint32_t bit) {
  if (svc_arbitrate_address(g_arbiter, (uint32_t)(uintptr_t)&g_counter, 2, 1, 0) == 0)
    g_woke |= bit;
}
static void lock_mutex(uint32_t bit) {
  if (svc_wait1(g_mutex, -1) == 0) g_woke |= bit;
}
static void sleep_long(uint32_t bit) {
  svc_sleep_ns(3600000000000ll);
  g_woke |= bit;
}

int guest_main(uint32_t arg) {
  (void)arg;
  g_started = svc_get_system_tick();
  svc_create_event(&g_event, 0);
  svc_create_event(&g_pair[0], 1);
  svc_create_event(&g_pair[1], 1);
  svc_create_mutex(&g_mutex, 1);  // held by the main thread
  svc_create_address_arbiter(&g_arbiter);
  svc_create_event(&g_end, 0);
  svc_create_timer(&g_timer, 0);
  svc_set_timer(g_timer, 3600000000000ll, 0);  // far ahead: saved with its time to go
  void (*entries[5])(uint32_t) = {wait_one, wait_both, arbitrate, lock_mutex, sleep_long};
  uint32_t threads[5];
  for (int i = 0; i < 5; ++i)
    svc_create_thread(&threads[i], entries[i], 1u << i, stack_top(i), 0x28, -2);
  svc_sleep_ns(10000000);
  say("states: five threads wait, the counter at %d", g_counter);
  uint32_t r = svc_wait1(g_end, END_NS);
  say("states: the main thread's wait %s; woken %x, the counter at %d",
      r == RESULT_TIMEOUT ? "ran out" : "ended early", g_woke, g_counter);
  return 0;
}
