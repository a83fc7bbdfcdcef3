// Kernel objects and synchronisation: events, semaphores, mutexes, waits on
// one or many objects, timers and address arbiters.
#include <malloc.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/hle/kernel_test_util.h"

namespace {

// Runs the kernel's object svcs through kt_svc, which takes a guest thread, an svc number and
// register values and hands back the registers: r0 is the result, r1 a new handle or another
// output. To test a blocking call, a host thread makes it for a guest thread, the test polls
// sleeping() until that thread is parked, and only then signals, closes or stops, so the wake-up
// meets a real waiter. Times are signed 64-bit nanoseconds split into two registers. Objects,
// timers and arbiter waiters live in g_kernel for the whole process, so a test may find entries
// left by earlier ones.
uint32_t lo(int64_t v) { return uint32_t(uint64_t(v)); }
// The cast to unsigned comes before the shift, so -1 gives 0xFFFFFFFF in both halves.
uint32_t hi(int64_t v) { return uint32_t(uint64_t(v) >> 32); }

// Reads the slot's atomic flag, so it can be polled without taking the kernel mutex.
bool sleeping(GuestThread* t) { return g_kernel.sleeping[t->slot].load() != 0; }

class Objects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    kernel_init();
  }
  // Each test gets its own guest thread, so a mutex or a stop request from an earlier test does
  // not cling to it.
  void SetUp() override { me_ = kt_make_thread(); }
  // Returns only the handle; the result in r0 is not looked at.
  uint32_t event(uint32_t reset) { return kt_svc(me_, 0x17, {0, reset}).r[1]; }
  uint32_t semaphore(uint32_t initial, uint32_t max) {
    return kt_svc(me_, 0x15, {0, initial, max}).r[1];
  }
  // Two threads wait on h (timeout 1 s) while the host signals it once.
  int two_waiters_get(uint32_t h) {
    GuestThread* a = kt_make_thread();
    GuestThread* b = kt_make_thread();
    std::atomic<int> got{0};
    // Counts just the waits that succeed. A thread that misses the single signal runs into its
    // timeout of one second, so both joins end and got is the number released.
    auto wait = [&](GuestThread* t) {
      int64_t timeout = 1000000000;
      if (kt_svc(t, 0x24, {h, 0, lo(timeout), hi(timeout)}).r[0] == 0) got++;
    };
    std::thread ta(wait, a), tb(wait, b);
    // Both must be asleep first; otherwise a sticky event could be taken by a thread that never
    // waited.
    EXPECT_TRUE(kt_wait_for([&] { return sleeping(a) && sleeping(b); }));
    kernel_signal_event(kernel_handle_lookup(h));
    ta.join();
    tb.join();
    return got.load();
  }
  GuestThread* me_ = nullptr;
};

TEST_F(Objects, OneShotEventReleasesOneWaiterStickyReleasesBoth) {
  EXPECT_EQ(two_waiters_get(event(KRESET_ONESHOT)), 1);
  EXPECT_EQ(two_waiters_get(event(KRESET_STICKY)), 2);
}

TEST_F(Objects, PollOfUnsignalledEventTimesOutAtOnceOwnMutexNests) {
  uint32_t e = event(KRESET_ONESHOT);
  auto start = std::chrono::steady_clock::now();
  // A timeout of zero asks once and returns.
  EXPECT_EQ(kt_svc(me_, 0x24, {e, 0, 0, 0}).r[0], KRESULT_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // no wait
  uint32_t m = kt_svc(me_, 0x13, {0, 1}).r[1];
  EXPECT_EQ(kt_svc(me_, 0x24, {m, 0, 0, 0}).r[0], 0u);
  KernelObject* mo = kernel_handle_lookup(m);
  // The mutex was created already held by me_, which counts as 1, and the wait above adds the
  // second lock.
  EXPECT_EQ(mo->lock_count, 2);
  EXPECT_EQ(mo->owner, me_);
  // Another thread cannot take it until both releases.
  GuestThread* other = kt_make_thread();
  EXPECT_EQ(kt_svc(other, 0x24, {m, 0, 0, 0}).r[0], KRESULT_TIMEOUT);
  EXPECT_EQ(kt_svc(other, 0x14, {m}).r[0], 0u);  // not the owner: no change
  EXPECT_EQ(mo->lock_count, 2);
  kt_svc(me_, 0x14, {m});
  // Two locks need two releases: the count goes 2, 1, 0, and the owner is cleared only at 0.
  kt_svc(me_, 0x14, {m});
  EXPECT_EQ(mo->owner, nullptr);
  EXPECT_EQ(kt_svc(other, 0x24, {m, 0, 0, 0}).r[0], 0u);
}

TEST_F(Objects, WaitAnyTakesTheFirstAcquirable) {
  uint32_t list = 0x00500000;
  uint32_t s = semaphore(1, 5);
  kt_write(list, event(KRESET_ONESHOT));
  kt_write(list + 4, s);
  // For this svc the timeout is split around the other arguments: its low half is in r0 and its
  // high half in r4, with the list, the number of handles and the wait-all flag between them.
  GuestCpu r = kt_svc(me_, 0x25, {0, list, 2, 0, 0});
  EXPECT_EQ(r.r[0], 0u);
  // The index of the handle that was taken: the event at 0 is unsignalled, the semaphore at 1 has
  // a count.
  EXPECT_EQ(r.r[1], 1u);
  EXPECT_EQ(kernel_handle_lookup(s)->count, 0);
  r = kt_svc(me_, 0x25, {0, list, 2, 0, 0});
  EXPECT_EQ(r.r[0], KRESULT_TIMEOUT);
  // On a timeout no handle was taken, and the index reads as -1.
  EXPECT_EQ(r.r[1], 0xFFFFFFFFu);
}

TEST_F(Objects, WaitAllNeedsAllAndTakesADuplicateOnce) {
  uint32_t list = 0x00500100;
  uint32_t s = semaphore(1, 5);
  uint32_t e = event(KRESET_STICKY);
  kt_write(list, s);
  kt_write(list + 4, e);
  kt_write(list + 8, s);
  EXPECT_EQ(kt_svc(me_, 0x25, {0, list, 3, 1, 0}).r[0], KRESULT_TIMEOUT);
  // Waiting for all takes nothing until everything can be had, so the semaphore keeps its count
  // while the event is missing.
  EXPECT_EQ(kernel_handle_lookup(s)->count, 1);
  kt_svc(me_, 0x18, {e});
  GuestCpu r = kt_svc(me_, 0x25, {0, list, 3, 1, 0});
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(r.r[1], 0u);
  // The semaphore is listed twice with a count of 1, and one acquisition satisfies both entries.
  EXPECT_EQ(kernel_handle_lookup(s)->count, 0);  // not -1
  // No handles: wait all succeeds, wait any times out.
  EXPECT_EQ(kt_svc(me_, 0x25, {0, list, 0, 1, 0}).r[0], 0u);
  EXPECT_EQ(kt_svc(me_, 0x25, {0, list, 0, 0, 0}).r[0], KRESULT_TIMEOUT);
}

// With no timeout only the signal can end this wait. The second event is the one signalled, so the
// index returned must be 1.
TEST_F(Objects, WaitAnyWakesOnASignalFromAnotherThread) {
  uint32_t list = 0x00500200;
  uint32_t e1 = event(KRESET_ONESHOT), e2 = event(KRESET_ONESHOT);
  kt_write(list, e1);
  kt_write(list + 4, e2);
  GuestCpu r{};
  std::thread w([&] { r = kt_svc(me_, 0x25, {lo(-1), list, 2, 0, hi(-1)}); });
  ASSERT_TRUE(kt_wait_for([&] { return sleeping(me_); }));
  kernel_signal_event(kernel_handle_lookup(e2));
  w.join();
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(r.r[1], 1u);
}

TEST_F(Objects, SeventyHandlesLookAtTheFirst64) {
  uint32_t list = 0x00500400;
  // Sticky events stay signalled after a successful wait, so the second wait below can fail only
  // because of the bad handle.
  for (int i = 0; i < 64; ++i) kt_write(list + 4 * i, event(KRESET_STICKY));
  for (int i = 64; i < 70; ++i) kt_write(list + 4 * i, 0xDEAD);  // never looked at
  for (int i = 0; i < 64; ++i) kt_svc(me_, 0x18, {kt_read(list + 4 * i)});
  EXPECT_EQ(kt_svc(me_, 0x25, {0, list, 70, 1, 0}).r[0], 0u);
  // Index 63 is the last one looked at, so a bad handle there counts, unlike those from 64 on.
  kt_write(list + 4 * 63, 0xDEAD);
  EXPECT_EQ(kt_svc(me_, 0x25, {0, list, 70, 1, 0}).r[0], KRESULT_INVALID_HANDLE);
}

TEST_F(Objects, WaitNArrayPastTheTopIsRefused) {
  // Only two words fit between 0xFFFFFFF8 and the top of the 32-bit space, and 64 are asked for.
  GuestCpu r = kt_svc(me_, 0x25, {0, 0xFFFFFFF8, 64, 0, 0});
  EXPECT_EQ(r.r[0], KRESULT_INVALID_POINTER);
}

TEST_F(Objects, SemaphoreCountsStayInRange) {
  uint32_t s = semaphore(0x7FFFFFF0, 0x7FFFFFFF);
  // 0x7FFFFFF0 + 0x7FFFFFFF does not fit a signed 32-bit count, so the sum is capped at the
  // maximum. r1 returns the count from before the release.
  GuestCpu r = kt_svc(me_, 0x16, {0, s, 0x7FFFFFFF});
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(r.r[1], 0x7FFFFFF0u);
  EXPECT_EQ(kernel_handle_lookup(s)->count, 0x7FFFFFFF);
  // As a signed number this is the lowest 32-bit value; added to 0x7FFFFFFF it makes -1, which is
  // raised to 0.
  kt_svc(me_, 0x16, {0, s, 0x80000000});  // a negative release cannot go below 0
  EXPECT_EQ(kernel_handle_lookup(s)->count, 0);
  // An initial count above the maximum is refused.
  EXPECT_EQ(kt_svc(me_, 0x15, {0, 5, 3}).r[0], KRESULT_INVALID_COMBINATION);
  // Another kind: success, r1 = 0.
  r = kt_svc(me_, 0x16, {0, event(0), 1});
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(r.r[1], 0u);
}

TEST_F(Objects, PeriodicTimerOfOneMillisecond) {
  uint32_t tm = kt_svc(me_, 0x1A, {0, KRESET_ONESHOT}).r[1];
  int64_t period = 1000000;
  auto start = std::chrono::steady_clock::now();
  // The first delay is passed in r2 and r3, while the halves of the interval are in r1 and r4.
  // Both are one period here.
  ASSERT_EQ(kt_svc(me_, 0x1B, {tm, lo(period), lo(period), hi(period), hi(period)}).r[0], 0u);
  kernel_lock();
  for (const KernelTimer& e : g_kernel.timers) {
    if (e.object == kernel_handle_lookup(tm)) {
      EXPECT_EQ(e.interval, uint64_t(period));
    }
  }
  kernel_unlock();
  // The timer is one-shot, so each wait uses up its firing and twenty waits need twenty firings.
  for (int i = 0; i < 20; ++i) {
    int64_t timeout = 1000000000;
    ASSERT_EQ(kt_svc(me_, 0x24, {tm, 0, lo(timeout), hi(timeout)}).r[0], 0u);
  }
  // Twenty firings, each at least a period after the one before; the upper
  // bound only catches a wrong unit (a loaded machine wakes late).
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(20));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(kt_svc(me_, 0x1C, {tm}).r[0], 0u);
}

// Counts firings by the change in pulse_gen while the timer thread is kept from running for
// several periods, then checks both the next due time and how many firings came.
TEST_F(Objects, PeriodicTimerDropsMissedPeriods) {
  uint32_t tm = kt_svc(me_, 0x1A, {0, KRESET_STICKY}).r[1];
  KernelObject* o = kernel_handle_lookup(tm);
  const uint64_t period = 20000000;
  kt_svc(me_, 0x1B, {tm, lo(period), lo(period), hi(period), hi(period)});
  // Holding the kernel mutex keeps the timer thread out for three and a half
  // periods past the due time.
  kernel_lock();
  // Points into the kernel's timer table. The entry stays this timer's until its handle is closed
  // at the end, so it can be read again after the mutex was released.
  const KernelTimer* e = nullptr;
  for (const KernelTimer& x : g_kernel.timers) {
    if (x.object == o) e = &x;
  }
  ASSERT_NE(e, nullptr);
  uint32_t gen0 = o->pulse_gen;
  uint64_t until = e->due + 3 * period + period / 2;
  while (kernel_now_ns() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read while the mutex is still held, so the late firing cannot come before this time.
  uint64_t released = kernel_now_ns();
  kernel_unlock();
  ASSERT_TRUE(kt_wait_for([&] {
    kernel_lock();
    bool fired = o->pulse_gen != gen0;
    kernel_unlock();
    return fired;
  }));
  kernel_lock();
  uint64_t now = kernel_now_ns();
  uint64_t due = e->due;
  uint32_t firings = o->pulse_gen - gen0;
  kernel_unlock();
  // Catching up would fire once per missed period at once and leave the due
  // time behind; dropping them puts it a period after the late firing. Both
  // checks hold however late any thread runs.
  EXPECT_GE(due, released + period);
  // One late firing, plus one for each full period since the release: 45 ms later at a period of
  // 20 ms, that allows 1 + 2 = 3.
  EXPECT_LE(firings, 1 + (now - released) / period);
  kt_svc(me_, 0x1C, {tm});
}

// A periodic timer of 1 ns fires once per pass of the timer thread, which
// sleeps between passes: another thread's svc work still gets the kernel
// mutex and finishes.
TEST_F(Objects, TinyPeriodLeavesTheKernelToOtherThreads) {
  uint32_t tm = kt_svc(me_, 0x1A, {0, KRESET_STICKY}).r[1];
  KernelObject* o = kernel_handle_lookup(tm);
  uint32_t e = event(KRESET_STICKY);
  ASSERT_EQ(kt_svc(me_, 0x1B, {tm, 1, 0, 0, 0}).r[0], 0u);
  bool kept = false;
  auto fired = [&] {
    // Returning true ends the polling early when the mutex cannot be had; kept then lets the check
    // below tell this apart from a timer that fired.
    if (!kt_lock_within(2000)) return kept = true;
    bool any = o->pulse_gen > 0;
    kernel_unlock();
    return any;
  };
  ASSERT_TRUE(kt_wait_for(fired));
  ASSERT_FALSE(kept) << "the timer thread keeps the kernel mutex";
  std::atomic<int> done{0};
  std::thread w([&] {
    // Each pass makes two svcs, 40000 in all, and every one has to get the mutex while the timer
    // keeps firing.
    for (int i = 0; i < 20000; ++i) {
      kt_svc(me_, 0x18, {e});
      kt_svc(me_, 0x19, {e});
    }
    done = 1;
  });
  // Some milliseconds when the mutex is shared; never while one thread keeps it.
  bool finished = kt_wait_for([&] { return done.load() == 1; }, 20000);
  if (!finished) {
    w.detach();
    FAIL() << "40000 svcs did not finish beside a 1 ns timer";
  }
  w.join();
  EXPECT_EQ(kt_svc(me_, 0x1C, {tm}).r[0], 0u);
}

// The longest signed time added to the present clock passes the signed 64-bit range; a due time
// treated as signed would then seem long past and wake its thread again and again. After each
// pause the mutex must still be obtainable, first with such a timer and then with such a wait.
TEST_F(Objects, HugeTimeoutsNeitherSpinNorStallTheKernel) {
  const int64_t huge = INT64_MAX;
  uint32_t tm = kt_svc(me_, 0x1A, {0, KRESET_ONESHOT}).r[1];
  ASSERT_EQ(kt_svc(me_, 0x1B, {tm, 0, lo(huge), hi(huge), 0xFFFFFFFF}).r[0], 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the timer thread rescans
  ASSERT_TRUE(kernel_mutex_free_within(2000));
  uint32_t e = event(KRESET_ONESHOT);
  // Starts at 1, so the 0 checked at the end can only come from a wait that succeeded.
  std::atomic<uint32_t> r{1};
  std::thread w([&] { r = kt_svc(me_, 0x24, {e, 0, lo(huge), hi(huge)}).r[0]; });
  ASSERT_TRUE(kt_wait_for([&] { return sleeping(me_); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(kernel_mutex_free_within(2000));
  kernel_signal_event(kernel_handle_lookup(e));
  w.join();
  EXPECT_EQ(r.load(), 0u);
  kt_svc(me_, 0x1C, {tm});
}

TEST_F(Objects, PulseTimerReleasesItsWaiter) {
  uint32_t tm = kt_svc(me_, 0x1A, {0, KRESET_PULSE}).r[1];
  int64_t initial = 3000000;
  std::atomic<uint32_t> result{1};
  std::thread w([&] {
    int64_t timeout = 5000000000;
    result = kt_svc(me_, 0x24, {tm, 0, lo(timeout), hi(timeout)}).r[0];
  });
  // A pulse leaves nothing behind for a thread that comes later, so the waiter has to be asleep
  // before the timer is set.
  ASSERT_TRUE(kt_wait_for([&] { return sleeping(me_); }));
  // me_ is inside its wait, so a second guest thread makes the call.
  GuestThread* setter = kt_make_thread();
  kt_svc(setter, 0x1B, {tm, 0, lo(initial), hi(initial), 0xFFFFFFFF});
  auto start = std::chrono::steady_clock::now();
  w.join();
  EXPECT_EQ(result.load(), 0u);
  // Less than the waiter's own timeout of 5 s, so the wake-up came from the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // The pulse released the waiter without leaving the timer signalled.
  EXPECT_EQ(kernel_handle_lookup(tm)->signalled, 0);
}

TEST_F(Objects, ArbiterDecrementThenWakeAll) {
  uint32_t word = 0x00510000;
  kt_write(word, 0);
  uint32_t arb = kt_svc(me_, 0x21, {}).r[1];
  GuestThread* a = kt_make_thread();
  GuestThread* b = kt_make_thread();
  std::atomic<int> woke{0};
  auto wait = [&](GuestThread* t) {
    // Type 2 with value 1 waits while the word is below 1 and decrements it first, so the two
    // threads take it from 0 to -1 and then to -2.
    if (kt_svc(t, 0x22, {arb, word, 2, 1, 0, 0}).r[0] == 0) woke++;
  };
  // The threads start one after the other, so that each decrement can be checked by itself.
  std::thread ta(wait, a);
  ASSERT_TRUE(kt_wait_for([&] { return sleeping(a); }));
  EXPECT_EQ(int32_t(kt_read(word)), -1);
  std::thread tb(wait, b);
  ASSERT_TRUE(kt_wait_for([&] { return sleeping(b); }));
  EXPECT_EQ(int32_t(kt_read(word)), -2);
  uint32_t addrs[4];
  kernel_lock();
  a->in_svc = 1;
  a->svc_number = 0x22;
  a->svc_args[1] = word;
  a->svc_args[2] = 2;
  kernel_unlock();
  // The listing goes by each thread's recorded svc state, which is filled in by hand for a only.
  // It therefore reports one address, although b sleeps on the same word.
  EXPECT_EQ(kernel_arbiter_waiters(addrs, 4), 1);
  kernel_lock();
  a->in_svc = 0;
  kernel_unlock();
  EXPECT_EQ(addrs[0], word);
  // Type 0 wakes waiters, and a count of -1 means all of them.
  EXPECT_EQ(kt_svc(me_, 0x22, {arb, word, 0, 0xFFFFFFFF}).r[0], 0u);
  ta.join();
  tb.join();
  EXPECT_EQ(woke.load(), 2);
}

TEST_F(Objects, ArbiterNoWaitWhenNotLessAndTimedFormTimesOut) {
  uint32_t word = 0x00510010;
  kt_write(word, 5);
  // 5 is not less than 5, so the call returns at once and leaves the word alone.
  EXPECT_EQ(kt_svc(me_, 0x22, {0, word, 2, 5}).r[0], 0u);
  EXPECT_EQ(kt_read(word), 5u);
  int64_t timeout = 2000000;
  // 5 is less than 6, so this one does wait, for 2 ms.
  EXPECT_EQ(kt_svc(me_, 0x22, {0, word, 3, 6, lo(timeout), hi(timeout)}).r[0], KRESULT_TIMEOUT);
  EXPECT_EQ(kt_read(word), 5u);  // type 3 does not decrement
  // A four-byte word at 0xFFFFFFFE would run past the top of the guest space.
  EXPECT_EQ(kt_svc(me_, 0x22, {0, 0xFFFFFFFE, 1, 1}).r[0], KRESULT_INVALID_POINTER);
}

TEST_F(Objects, SignalFromHostWakesAWaiterOnAnyThread) {
  uint32_t e = event(KRESET_ONESHOT);
  std::atomic<uint32_t> r{1};
  std::thread w([&] { r = kt_svc(me_, 0x24, {e, 0, lo(-1), hi(-1)}).r[0]; });
  ASSERT_TRUE(kt_wait_for([&] { return sleeping(me_); }));
  // The signalling thread is a plain host thread with no guest thread of its own.
  std::thread([&] { kernel_signal_event(kernel_handle_lookup(e)); }).join();
  w.join();
  EXPECT_EQ(r.load(), 0u);
  EXPECT_EQ(kernel_handle_lookup(e)->signalled, 0);  // one-shot taken
}

TEST_F(Objects, StopRequestBreaksAWait) {
  uint32_t e = event(KRESET_ONESHOT);
  std::atomic<uint32_t> r{1};
  std::thread w([&] { r = kt_svc(me_, 0x24, {e, 0, lo(-1), hi(-1)}).r[0]; });
  ASSERT_TRUE(kt_wait_for([&] { return sleeping(me_); }));
  kernel_lock();
  // The flag is set with the mutex held, so the waiter cannot check it and fall asleep in between,
  // missing the signal. A wait without a timeout then ends as if it had timed out.
  me_->stop_requested = 1;
  pthread_cond_signal(&g_kernel.slot_cv[me_->slot]);
  kernel_unlock();
  w.join();
  EXPECT_EQ(r.load(), KRESULT_TIMEOUT);
}

TEST_F(Objects, HandleTableHolds4095AndThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the timer thread runs
  EXPECT_DEATH(
      {
        for (int i = 0; i < 4096; ++i) kernel_handle_alloc(kernel_object_new(KOBJ_EVENT));
      },
      "kernel: out of handles");
}

TEST_F(Objects, SixtyFifthArbiterWaiterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fill_and_wait = [this] {
    static ArbiterWaiter dummy{0, 0, nullptr};
    // Every entry is made non-null, so the next waiter finds no free one. The word is 0 and the
    // value 1, so the call has to wait. This happens in the child only.
    for (auto& w : g_kernel.arbiter_waiters) w = &dummy;
    kt_write(0x00510020, 0);
    kt_svc(me_, 0x22, {0, 0x00510020, 1, 1});
  };
  EXPECT_DEATH(fill_and_wait(), "kernel: arbiter waiter table full");
}

TEST_F(Objects, SixtyFifthTimerGetsAHandleButNoEntry) {
  int free_entries = 0;
  // Earlier tests may have left timers open, so the free entries are counted instead of assumed.
  for (const KernelTimer& e : g_kernel.timers) free_entries += e.object == nullptr;
  std::vector<uint32_t> made;
  for (int i = 0; i < free_entries; ++i) {
    GuestCpu r = kt_svc(me_, 0x1A, {0, 0});
    ASSERT_EQ(r.r[0], 0u);
    made.push_back(r.r[1]);
  }
  GuestCpu r = kt_svc(me_, 0x1A, {0, 0});
  EXPECT_EQ(r.r[0], KRESULT_TIMER_TABLE_FULL);
  // The svc reports the full table in r0 but still returns a live handle in r1, which has to be
  // closed like the others. Setting that timer fails because it has no entry.
  EXPECT_NE(kernel_handle_lookup(r.r[1]), nullptr);
  EXPECT_EQ(kt_svc(me_, 0x1B, {r.r[1], 0, 0, 0, 0}).r[0], KRESULT_INVALID_HANDLE);
  // Closing a timer gives its entry back.
  kt_svc(me_, 0x23, {r.r[1]});
  for (uint32_t h : made) kt_svc(me_, 0x23, {h});
  int free_after = 0;
  for (const KernelTimer& e : g_kernel.timers) free_after += e.object == nullptr;
  // Equality also shows that closing the timer without an entry did not free somebody else's.
  EXPECT_EQ(free_after, free_entries);
}

// Closing the last handle frees the object (and gives a timer's entry
// back): a game that keeps making and closing objects runs in flat memory
// and never runs out of timers.
TEST_F(Objects, CreateAndCloseCyclesRunInFlatMemory) {
  const uint32_t port = 0x00520000;
  memcpy(guest_ptr(port), "srv:", 5);
  // Makes one object of five kinds in turn and closes its only handle, so each pass should leave
  // nothing behind.
  auto cycle = [&](int i) {
    GuestCpu r{};
    switch (i % 5) {
      case 0:
        r = kt_svc(me_, 0x17, {0, KRESET_ONESHOT});
        break;
      case 1:
        r = kt_svc(me_, 0x15, {0, 1, 2});
        break;
      case 2:
        r = kt_svc(me_, 0x1A, {0, KRESET_STICKY});
        break;
      case 3:
        r = kt_svc(me_, 0x13, {0, 1});
        break;
      default:
        r = kt_svc(me_, 0x2D, {0, port});
        break;
    }
    EXPECT_EQ(r.r[0], 0u) << "kind " << i % 5 << " after " << i << " cycles";
    EXPECT_EQ(kt_svc(me_, 0x23, {r.r[1]}).r[0], 0u);
    return r.r[0] == 0;
  };
  // A warm-up, so that memory the kernel or the allocator takes once and keeps is already counted
  // in before.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cycle(i));
  // uordblks is the number of bytes malloc has handed out and not got back.
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 1000000; ++i) {
    // Stops at the first failure, as the remaining cycles would only repeat it.
    if (!cycle(i)) break;
  }
  const size_t after = mallinfo2().uordblks;
  // A million objects kept would be some 80 MB.
  EXPECT_LT(after, before + (1u << 20)) << before << " -> " << after;
}

// A waiter keeps its object while another thread closes the last handle;
// the object goes once the wait ends.
TEST_F(Objects, AWaitHoldsItsObjectPastCloseHandle) {
  uint32_t e = event(KRESET_ONESHOT);
  // Good only as long as somebody holds a reference: it is read while the waiter sleeps and not
  // after the join.
  KernelObject* o = kernel_handle_lookup(e);
  std::atomic<uint32_t> r{1};
  std::thread w([&] {
    int64_t timeout = 200000000;
    r = kt_svc(me_, 0x24, {e, 0, lo(timeout), hi(timeout)}).r[0];
  });
  ASSERT_TRUE(kt_wait_for([&] { return sleeping(me_); }));
  // A second guest thread, because me_ is asleep in its own call.
  GuestThread* closer = kt_make_thread();
  EXPECT_EQ(kt_svc(closer, 0x23, {e}).r[0], 0u);
  kernel_lock();
  EXPECT_EQ(o->ref_count, 1);  // the waiter's
  kernel_unlock();
  w.join();
  EXPECT_EQ(r.load(), KRESULT_TIMEOUT);
  EXPECT_EQ(kernel_handle_lookup(e), nullptr);
}

// References taken by services: the object outlives its handles until the
// last holder lets it go.
TEST_F(Objects, RetainedObjectOutlivesItsHandles) {
  uint32_t e = event(KRESET_STICKY);
  uint32_t dup = kt_svc(me_, 0x27, {0, e}).r[1];
  KernelObject* held = kernel_handle_retain(e);
  ASSERT_NE(held, nullptr);
  // One reference for each of the two handles and one for the pointer just retained.
  EXPECT_EQ(held->ref_count, 3);
  kt_svc(me_, 0x23, {e});
  kt_svc(me_, 0x23, {dup});
  EXPECT_EQ(held->ref_count, 1);
  kernel_signal_event(held);  // still a live event
  EXPECT_EQ(held->signalled, 1);
  // Drops the last reference, so held must not be used from here on.
  kernel_object_release(held);
  EXPECT_EQ(kernel_handle_retain(e), nullptr);
  // A value that was not handed out here gives null, just like a closed handle.
  EXPECT_EQ(kernel_handle_retain(0x42), nullptr);
}

}  // namespace
