// Guest threads of several priorities and the kernel's synchronisation
// objects: mutex, semaphore, events, address arbiter, periodic timer, sleep.
#include "common/qm_guest.h"

// Runs six tests one after another on the main thread, which creates kernel objects, starts
// workers on them and prints what it observed. Workers report through volatile globals and find
// their objects in global handles, which must be set before the thread starts. Stack slot 0 is
// used again by test after test, so a test waits for its thread to end before the slot gets a new
// one.
#define STACK_SIZE 0x2000
// Lower numbers are better priorities. Nothing here sets the main thread's own priority, so this
// must match the one it starts with; the workers' priorities are chosen around it.
#define MAIN_PRIORITY 0x30
static uint8_t g_stacks[8][STACK_SIZE] __attribute__((aligned(8)));

// Stacks grow downwards, so a thread starts at the address just past its slot; i must be below 8.
static void* stack_top(int i) { return g_stacks[i] + STACK_SIZE; }

// Multiplying before dividing keeps the fraction of a second. The result rounds down: 12.9 ms
// gives 12.
static uint32_t elapsed_ms(uint64_t t0, uint64_t t1) {
  return (uint32_t)((t1 - t0) * 1000 / TICKS_PER_SECOND);
}

// --- mutex -------------------------------------------------------------------

#define ADDS 300
static uint32_t g_mutex;
static volatile uint32_t g_counter;

// The read and the write of g_counter are kept apart on purpose. With 300 adds the thread yields
// 12 times between them, and if the mutex let another thread in there, both would store the same v
// + 1 and an add would be lost.
static void adder(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    svc_wait1(g_mutex, -1);
    uint32_t v = g_counter;
    if (i % 25 == 0) svc_sleep_ns(0);  // hand the token over inside the lock
    g_counter = v + 1;
    svc_release_mutex(g_mutex);
  }
}

static void test_mutex(void) {
  svc_create_mutex(&g_mutex, 0);
  static const int32_t prios[3] = {0x28, 0x30, 0x38};
  uint32_t threads[3];
  // One adder is better than main, one equal and one worse. The mutex was created unheld, so they
  // can start without main releasing it.
  for (int i = 0; i < 3; ++i) svc_create_thread(&threads[i], adder, ADDS, stack_top(i), prios[i], -2);
  // The 1 asks for all three threads, not just one, so the total should be final at 900 when this
  // returns 0.
  uint32_t r = svc_wait_n(0, threads, 3, 1, 20000000000ll);
  say("mutex: %u adds of %u from three priorities (wait %x)", g_counter, 3 * ADDS, r);
  for (int i = 0; i < 3; ++i) svc_close_handle(threads[i]);
}

// --- semaphore -------------------------------------------------------------

static uint32_t g_sem;

// Sleeping before each release makes the consumer really wait on an empty semaphore. The store
// after the exit call would show a return from it: test_semaphore prints "kept" only while g_sem
// is nonzero.
static void producer(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    svc_sleep_ns(1000000);
    svc_release_semaphore(0, g_sem, 1);
  }
  SvcRegs r = {{0, 0, 0, 0, 0, 0}};
  qm_svc_exit_thread(&r);
  g_sem = 0;  // never reached: ExitThread does not return
}

static void test_semaphore(void) {
  svc_create_semaphore(&g_sem, 0, 10);
  uint32_t t;
  svc_create_thread(&t, producer, 5, stack_top(0), MAIN_PRIORITY + 1, -2);
  uint32_t got = 0;
  for (int i = 0; i < 5; ++i) got += svc_wait1(g_sem, 5000000000ll) == 0;
  uint32_t after = svc_wait1(g_sem, 0);
  int32_t old = -1;
  // Asks for 20 on a semaphore whose maximum is 10. The release of 0 that follows adds nothing and
  // serves to read the count this one left; a -1 in the output means no count was written.
  svc_release_semaphore(&old, g_sem, 20);
  int32_t old2 = -1;
  svc_release_semaphore(&old2, g_sem, 0);
  uint32_t ended = svc_wait1(t, 5000000000ll);
  say("semaphore: %u of 5 taken, then %s; release 20 from %d leaves %d (the maximum)", got,
      after == RESULT_TIMEOUT ? "empty" : "not empty", old, old2);
  say("semaphore: the producer left through ExitThread (%x, semaphore %s)", ended, g_sem ? "kept" : "lost");
  svc_close_handle(t);
}

// --- events ----------------------------------------------------------------

static uint32_t g_event;
static volatile uint32_t g_woken;

static void event_waiter(uint32_t arg) {
  if (svc_wait1(g_event, -1) == 0) g_woken = arg;
}

static void test_events(void) {
  uint32_t one, sticky;
  svc_create_event(&one, 0);
  svc_create_event(&sticky, 1);
  // A one-shot event is used up by the wait it satisfies, so the polls should give timeout,
  // success, timeout. The sticky one below stays signalled through two waits until it is cleared.
  uint32_t a = svc_wait1(one, 0);
  svc_signal_event(one);
  uint32_t b = svc_wait1(one, 0);
  uint32_t c = svc_wait1(one, 0);
  say("event one-shot: %x %x %x", a, b, c);

  svc_signal_event(sticky);
  a = svc_wait1(sticky, 0);
  b = svc_wait1(sticky, 0);
  svc_clear_event(sticky);
  c = svc_wait1(sticky, 0);
  say("event sticky: %x %x %x", a, b, c);

  g_event = one;
  uint32_t t;
  svc_create_thread(&t, event_waiter, 0x77, stack_top(0), MAIN_PRIORITY - 4, -2);
  // Gives the waiter time to block, so the signal wakes a thread that is already waiting.
  svc_sleep_ns(2000000);
  svc_signal_event(one);
  uint32_t r = svc_wait1(t, 5000000000ll);
  say("event: a waiting thread woke with %x (wait %x)", g_woken, r);
  svc_close_handle(t);

  uint32_t sem;
  svc_create_semaphore(&sem, 1, 1);
  uint32_t pair[2] = {one, sem};
  int32_t index = -1;
  // The waiter has used up the one-shot event while the semaphore still has its count of 1, so
  // index 1 is the one expected.
  r = svc_wait_n(&index, pair, 2, 0, 0);
  say("wait any: index %d result %x", index, r);
  svc_close_handle(sem);
  svc_close_handle(sticky);
  svc_close_handle(one);
}

// --- address arbiter -------------------------------------------------------

static uint32_t g_arbiter;
static volatile int32_t g_arb_word;
static volatile int32_t g_arb_seen;

// Type 1 sleeps only while the word is below the given value, and the kernel makes that check
// itself, so a store just after the loop's test is not missed. The loop tests again after each
// wake.
static void arb_waiter(uint32_t arg) {
  (void)arg;
  while (g_arb_word < 1) {
    svc_arbitrate_address(g_arbiter, (uint32_t)(uintptr_t)&g_arb_word, 1, 1, 0);
  }
  g_arb_seen = g_arb_word;
}

static void test_arbiter(void) {
  svc_create_address_arbiter(&g_arbiter);
  uint32_t t;
  svc_create_thread(&t, arb_waiter, 0, stack_top(0), MAIN_PRIORITY - 6, -2);
  svc_sleep_ns(5000000);
  // The store must precede the signal, or the woken thread would find the word still below 1 and
  // go back to sleep. The -1 wakes every waiter.
  g_arb_word = 3;
  uint32_t sig = svc_arbitrate_address(g_arbiter, (uint32_t)(uintptr_t)&g_arb_word, 0, -1, 0);
  uint32_t r = svc_wait1(t, 5000000000ll);
  // The word is 3 here. Being below 5, it makes the timed wait run its 2 ms; not being below 2, it
  // makes the untimed call after it return at once instead of blocking forever.
  uint32_t timed = svc_arbitrate_address(g_arbiter, (uint32_t)(uintptr_t)&g_arb_word, 3, 5, 2000000);
  uint32_t at_once = svc_arbitrate_address(g_arbiter, (uint32_t)(uintptr_t)&g_arb_word, 1, 2, 0);
  say("arbiter: signal %x, the waiter saw %d (wait %x); timed wait %x; no wait %x", sig, g_arb_seen, r,
      timed, at_once);
  svc_close_handle(t);
}

// --- timer and sleep -------------------------------------------------------

static void test_timer(void) {
  uint32_t timer;
  svc_create_timer(&timer, 0);
  uint64_t t0 = svc_get_system_tick();
  // First expiry after 2 ms, then every 3 ms: 2, 5, 8, 11 and 14. The check for 13 leaves a
  // millisecond for rounding.
  svc_set_timer(timer, 2000000, 3000000);
  uint32_t fired = 0;
  for (int i = 0; i < 5; ++i) fired += svc_wait1(timer, 1000000000ll) == 0;
  uint64_t t1 = svc_get_system_tick();
  svc_cancel_timer(timer);
  uint32_t ms = elapsed_ms(t0, t1);
  say("timer: fired %u of 5 times, %s", fired, ms >= 13 ? "no sooner than its period" : "too soon");
  svc_close_handle(timer);

  t0 = svc_get_system_tick();
  svc_sleep_ns(20000000);
  t1 = svc_get_system_tick();
  say("sleep: %s", elapsed_ms(t0, t1) >= 20 ? "at least 20 ms" : "too short");
}

// --- priorities ------------------------------------------------------------

static volatile uint32_t g_flag;

static void set_flag(uint32_t arg) { g_flag = arg; }

static void test_priorities(void) {
  uint32_t t;
  g_flag = 0;
  svc_create_thread(&t, set_flag, 7, stack_top(0), MAIN_PRIORITY - 0x10, -2);
  // Main never waits here, so the flag can change only if the better thread preempts it or runs
  // alongside; the bound ends the loop if that never happens.
  uint32_t spins = 0;
  while (!g_flag && spins < 200000000u) ++spins;
  say("priority: a better thread %s while main spun", g_flag == 7 ? "ran" : "never ran");
  svc_wait1(t, -1);
  svc_close_handle(t);

  g_flag = 0;
  svc_create_thread(&t, set_flag, 9, stack_top(0), 0x3F, -2);
  // The volatile counter keeps this empty loop from being optimised away. Main stays busy, so the
  // worse thread should not have run when the flag is sampled.
  for (volatile uint32_t i = 0; i < 300000; ++i) {
  }
  uint32_t during = g_flag;
  // r[1] takes the handle in and brings the priority back.
  SvcRegs prio = {{0, t, 0, 0, 0, 0}};
  qm_svc_get_thread_priority(&prio);
  uint32_t r = svc_wait1(t, 5000000000ll);
  say("priority: a worse thread (%x) waited (%u) and then ran (%u, wait %x)", prio.r[1], during, g_flag, r);
  svc_close_handle(t);

  // A thread without native code that asks for the other core runs beside
  // the game's threads: its priority counts 64 lower, so it never preempts.
  g_flag = 0;
  // Priority 0x18 would beat main's 0x30, but 64 lower it counts as 0x58, so the flag should still
  // be 0 after the spin, unlike in the first case.
  svc_create_thread(&t, set_flag, 5, stack_top(0), MAIN_PRIORITY - 0x18, 1);
  for (volatile uint32_t i = 0; i < 300000; ++i) {
  }
  during = g_flag;
  r = svc_wait1(t, 5000000000ll);
  say("priority: a better thread beside the game's waited (%u) and then ran (%u, wait %x)", during, g_flag, r);
  svc_close_handle(t);
}

int guest_main(uint32_t arg) {
  (void)arg;
  say("threads title starts");
  test_mutex();
  test_semaphore();
  test_events();
  test_arbiter();
  test_timer();
  test_priorities();
  say("threads title ends");
  return 0;
}
