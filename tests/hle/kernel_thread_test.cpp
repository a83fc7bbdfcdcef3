// Guest threads and the run token, driven by the scripted test module.
#include <sched.h>

#include <atomic>
#include <thread>

#include "tests/hle/kernel_test_util.h"

namespace {

// Bounds only matter when something is wrong: generous, for a loaded machine.
bool wait_long(const std::function<bool()>& cond) { return kt_wait_for(cond, 20000); }

class KernelThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kt_start_scripted_kernel(); }
  void SetUp() override {
    kt_clear_log();
    kt_write(kFlag, 0);
  }
  // Starts a scripted guest thread; returns its handle.
  uint32_t spawn(int priority, const KScript& s, int processor = 0) {
    uint32_t n = next_++;
    last_ = n;
    return kt_spawn(priority, s, 0x00210000 + n * 0x1000, results(n), 0x0F000000 - n * 0x10000,
                    processor);
  }
  static uint32_t results(uint32_t n) { return 0x00280000 + n * 0x1000; }
  static bool finished(uint32_t h) {
    GuestThread* t = kt_thread_of(h);
    return t && t->finished.load();
  }
  static constexpr uint32_t kFlag = 0x00310000;
  static inline uint32_t next_ = 0;
  uint32_t last_ = 0;
};

TEST_F(KernelThreads, ScriptedSvcsReturnResultsAndTheThreadFinishes) {
  KScript s;
  s.svc(0x11).svc(0x35).svc(0x28).end();
  uint32_t h = spawn(30, s);
  uint32_t res = results(last_);
  ASSERT_TRUE(wait_long([&] { return finished(h); }));
  EXPECT_EQ(kt_read(res + 0), 0u);          // GetCurrentProcessorNumber
  EXPECT_EQ(kt_read(res + 24 + 4), 0x28u);  // GetProcessId r1
  GuestThread* t = kt_thread_of(h);
  EXPECT_EQ(guest_cpu(t)->tpidruro, kernel_tls_address(t->slot));
  EXPECT_EQ(t->dispatch_depth.load(), 0);
  EXPECT_EQ(t->in_svc.load(), 0);
}

TEST_F(KernelThreads, BetterPriorityPreemptsAndIsCountedBehindALowerThread) {
  uint64_t behind_before = g_kernel.behind_count;
  uint32_t a = spawn(45, KScript().log(1).spin_until(kFlag, 1).log(3).end());
  ASSERT_TRUE(wait_long([] { return kt_log().size() == 1; }));
  uint32_t b = spawn(40, KScript().log(2).store(kFlag, 1).end());
  ASSERT_TRUE(wait_long([&] { return finished(a) && finished(b); }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_GT(g_kernel.behind_count, behind_before);
}

TEST_F(KernelThreads, EqualPriorityYieldKeepsTheToken) {
  uint32_t a = spawn(50, KScript().log(1).spin_until(kFlag, 1).log(3).end());
  ASSERT_TRUE(wait_long([] { return kt_log().size() == 1; }));
  uint32_t b = spawn(50, KScript().log(2).end());
  // a yields at every budget end; b never gets the token meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(kt_log().size(), 1u);
  EXPECT_TRUE(kt_thread_of(b)->token_wanted.load());
  kt_write(kFlag, 1);
  ASSERT_TRUE(wait_long([&] { return finished(a) && finished(b); }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 3, 2}));
}

TEST_F(KernelThreads, SleepOfZeroGivesTheTokenToAnEqualThread) {
  // a's sleep of 0 ns gives the token up on the way (b may take it then, or
  // when a ends); both finish.
  uint32_t a = spawn(50, KScript().log(1).spin_until(kFlag, 1).svc(0x0A, 0, 0).log(3).end());
  ASSERT_TRUE(wait_long([] { return kt_log().size() == 1; }));
  uint32_t b = spawn(50, KScript().log(2).end());
  ASSERT_TRUE(wait_long([&] { return kt_thread_of(b)->token_wanted.load(); }));
  kt_write(kFlag, 1);
  ASSERT_TRUE(wait_long([&] { return finished(a) && finished(b); }));
  EXPECT_EQ(kt_log().size(), 3u);
}

TEST_F(KernelThreads, ExitThreadEndsTheThreadWithoutRunningOnAndWakesWaiters) {
  uint32_t a = spawn(45, KScript().log(1).spin_until(kFlag, 1).svc(0x09).log(99).end());
  ASSERT_TRUE(wait_long([] { return kt_log().size() == 1; }));
  // b (better priority) takes the token from a, then sleeps on a's thread handle.
  uint32_t b = spawn(40, KScript().svc(0x24, a, 0, 0xFFFFFFFF, 0x7FFFFFFF).log(2).end());
  uint32_t bres = results(last_);
  GuestThread* tb = kt_thread_of(b);
  ASSERT_TRUE(wait_long([&] {
    return tb->in_svc.load() && tb->svc_number.load() == 0x24 && g_kernel.sleeping[tb->slot].load();
  }));
  kt_write(kFlag, 1);
  ASSERT_TRUE(wait_long([&] { return finished(a) && finished(b); }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(kt_read(bres), 0u);  // the wait succeeded
  GuestThread* ta = kt_thread_of(a);
  // `finished` is set inside the svc; the run loop unwinds just after.
  EXPECT_TRUE(wait_long([&] { return ta->dispatch_depth.load() == 0; }));
  EXPECT_NE(g_kernel.holder.load(), ta);
}

// SetThreadPriority makes the token rules look at the new priorities: a
// waiter raised above the holder gets the token at once, a waiter lowered
// below another waits behind it.
TEST_F(KernelThreads, SetThreadPriorityReordersTheWaiters) {
  const uint32_t target = 0x00320000;
  uint32_t h =
      spawn(40, KScript().log(1).spin_until(kFlag, 1).svc_r0_from(0x0C, target, 20).log(3).end());
  ASSERT_TRUE(wait_long([] { return kt_log().size() == 1; }));
  uint32_t w = spawn(50, KScript().log(2).end());
  ASSERT_TRUE(wait_long([&] { return kt_thread_of(w)->token_wanted.load(); }));
  kt_write(target, w);
  kt_write(kFlag, 1);
  ASSERT_TRUE(wait_long([&] { return finished(h) && finished(w); }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 2, 3}));

  kt_clear_log();
  kt_write(kFlag, 0);
  h = spawn(10, KScript().log(1).spin_until(kFlag, 1).svc_r0_from(0x0C, target, 40).log(3).end());
  ASSERT_TRUE(wait_long([] { return kt_log().size() == 1; }));
  uint32_t a = spawn(20, KScript().log(2).end());
  uint32_t b = spawn(30, KScript().log(4).end());
  ASSERT_TRUE(wait_long([&] {
    return kt_thread_of(a)->token_wanted.load() && kt_thread_of(b)->token_wanted.load();
  }));
  kt_write(target, a);
  kt_write(kFlag, 1);
  ASSERT_TRUE(wait_long([&] { return finished(h) && finished(a) && finished(b); }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 3, 4, 2}));
  EXPECT_EQ(kt_thread_of(a)->priority, 40);
}

// A timeout near the largest signed value must still be a sleep: the
// deadline cannot wrap into the past and turn the wait into a spin that keeps
// the kernel mutex.
TEST_F(KernelThreads, HugeTimeoutSleepsUntilSignalled) {
  uint32_t res = results(next_);
  uint32_t a = spawn(30, KScript()
                             .svc(0x17, 0, 0)  // CreateEvent, one-shot
                             .svc_r0_from(0x24, res + 4, 0, 0xFFFFFFFF, 0x7FFFFFFF)
                             .end());
  GuestThread* t = kt_thread_of(a);
  ASSERT_TRUE(wait_long([&] { return g_kernel.sleeping[t->slot].load() && t->in_svc.load(); }));
  // The flag is set just before the wait lets the mutex go: a sleeper leaves
  // it free at once, a waiter spinning on a wrapped deadline would keep it.
  ASSERT_TRUE(kernel_mutex_free_within(2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(t->in_svc.load());  // still waiting
  KernelObject* ev = kernel_handle_lookup(kt_read(res + 4));
  ASSERT_NE(ev, nullptr);
  kernel_signal_event(ev);
  ASSERT_TRUE(wait_long([&] { return finished(a); }));
  EXPECT_EQ(kt_read(res + 24), 0u);  // the wait succeeded
}

TEST_F(KernelThreads, CreateThreadFromGuestCode) {
  uint32_t child_script = 0x00260000;
  KScript().log(7).end().put(child_script, 0x00270000);
  uint32_t a =
      spawn(30, KScript().svc(0x08, 35, KS_THREAD_ENTRY, child_script, 0x0E000000, 0).log(1).end());
  uint32_t res = results(last_);
  ASSERT_TRUE(wait_long([&] { return finished(a); }));
  EXPECT_EQ(kt_read(res), 0u);
  uint32_t child = kt_read(res + 4);
  ASSERT_NE(kernel_handle_lookup(child), nullptr);
  ASSERT_TRUE(wait_long([&] { return finished(child); }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 7}));
  EXPECT_EQ(kt_thread_of(child)->priority, 35);
}

TEST_F(KernelThreads, ExitThreadOnTheMainThreadSetsTheRecord) {
  kernel_lock();
  g_kernel.holder.store(nullptr);  // a main thread that returned earlier keeps the token
  int slot = 0;
  while (slot < KERNEL_MAX_THREADS && g_kernel.threads[slot]) ++slot;
  kernel_unlock();
  KScript().log(5).svc(0x09).log(99).end(0x1234).put(KS_MAIN_SCRIPT, 0x00290000);
  KernelMainRecord* r = kernel_start_main_thread(KS_MAIN_ENTRY);
  ASSERT_TRUE(wait_long([&] { return r->returned.load() != 0; }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{5}));
  GuestThread* t = g_kernel.threads[slot];
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->finished.load(), 1);
  EXPECT_EQ(t->dispatch_depth.load(), 0);  // the run loop unwound before the record was set
  EXPECT_NE(g_kernel.holder.load(), t);
}

TEST_F(KernelThreads, MainThreadRecordShowsTheReturn) {
  KScript().svc(0x28).end(0x1234).put(KS_MAIN_SCRIPT, 0x00290000);
  KernelMainRecord* r = kernel_start_main_thread(KS_MAIN_ENTRY);
  ASSERT_TRUE(wait_long([&] { return r->returned.load() != 0; }));
  EXPECT_EQ(r->r0, 0x1234u);
}

// --- the token rules by direct calls ----------------------------------------

class KernelToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    kernel_init();
  }
  // A returned main thread keeps the token for good; these tests start free.
  void SetUp() override {
    kernel_lock();
    g_kernel.holder.store(nullptr);
    kernel_unlock();
  }
  static GuestThread* make(int priority, int beside = 0) {
    kernel_lock();
    GuestThread* t = kernel_thread_new();
    kernel_unlock();
    t->priority = priority;
    t->beside = beside;
    return t;
  }
  static void take(GuestThread* t) {
    kernel_lock();
    kernel_wait_token(t);
    kernel_unlock();
  }
  static void give(GuestThread* t) {
    kernel_lock();
    if (g_kernel.holder.load() == t) kernel_handover_locked();
    kernel_unlock();
  }
};

TEST_F(KernelToken, BesideThreadNeverPreemptsAGameThread) {
  GuestThread* game = make(60);
  GuestThread* side = make(20, 1);
  EXPECT_EQ(kernel_effective_priority(side), 84);
  take(game);
  guest_set_budget(*guest_cpu(game), 268111);
  std::thread w([&] {
    kernel_set_current_thread(side);
    take(side);
    give(side);
  });
  ASSERT_TRUE(wait_long([&] { return side->token_wanted.load() != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(game->preempt_request.load(), 0);
  EXPECT_EQ(guest_budget(*guest_cpu(game)), 268111u);
  give(game);
  w.join();
}

TEST_F(KernelToken, StoppedWaiterWakesTheOthers) {
  GuestThread* h = make(50);
  GuestThread* better = make(10);
  GuestThread* worse = make(20);
  take(h);
  std::thread t1([&] {
    kernel_set_current_thread(better);
    take(better);  // leaves without the token: stopped
  });
  ASSERT_TRUE(wait_long(
      [&] { return better->token_wanted.load() && g_kernel.sleeping[better->slot].load(); }));
  // The order a hand-over can leave behind: the token free, `better` not yet
  // awake, and `worse` gone back to sleep behind it.
  kernel_lock();
  g_kernel.holder.store(nullptr);
  kernel_unlock();
  std::atomic<int> worse_got{0};
  std::thread t2([&] {
    kernel_set_current_thread(worse);
    take(worse);
    worse_got = g_kernel.holder.load() == worse;
    give(worse);
  });
  ASSERT_TRUE(wait_long(
      [&] { return worse->token_wanted.load() && g_kernel.sleeping[worse->slot].load(); }));
  // Only `better` is woken, by its stop; it must pass the wake-up on.
  kernel_lock();
  better->stop_requested.store(1);
  pthread_cond_signal(&g_kernel.slot_cv[better->slot]);
  kernel_unlock();
  t1.join();
  EXPECT_TRUE(wait_long([&] { return worse_got.load() != 0; }));
  if (!worse_got.load()) {  // free the stuck waiter so the test can end
    kernel_lock();
    pthread_cond_signal(&g_kernel.slot_cv[worse->slot]);
    kernel_unlock();
  }
  t2.join();
  EXPECT_EQ(better->token_wanted.load(), 0);
}

TEST_F(KernelToken, DeadlineInThePastReturnsAtOnce) {
  kernel_lock();
  auto start = std::chrono::steady_clock::now();
  int r = kernel_wait_deadline(0);
  auto took = std::chrono::steady_clock::now() - start;
  kernel_unlock();
  EXPECT_EQ(r, 0);
  EXPECT_LT(took,
            std::chrono::milliseconds(1000));  // generous: the point is that it does not block
}

TEST_F(KernelToken, TimedWaitEndsAtItsDeadline) {
  kernel_lock();
  int64_t deadline = int64_t(kernel_now_ns()) + 3000000;
  int r, calls = 0;
  do {
    r = kernel_wait_deadline(deadline);
    ++calls;
  } while (r == 1 && calls < 1000);
  kernel_unlock();
  EXPECT_EQ(r, 0);
  EXPECT_GE(int64_t(kernel_now_ns()), deadline);
  // One sleep (a stray wake-up at most adds one): a deadline read on another
  // clock would return at once, again and again.
  EXPECT_LE(calls, 5);
}

// The farthest deadline must still be a sleep: adding the boot time may not
// wrap it into an invalid time that makes every wait return at once.
TEST_F(KernelToken, FarthestDeadlineStillSleeps) {
  std::atomic<int> result{-1};
  std::thread w([&] {
    kernel_lock();
    result = kernel_wait_deadline(INT64_MAX);
    kernel_unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);  // still asleep
  // Wake it (again, in case it only now began to wait).
  wait_long([&] {
    kernel_lock();
    pthread_cond_broadcast(&g_kernel.host_cv);
    kernel_unlock();
    return result.load() != -1;
  });
  w.join();
  EXPECT_EQ(result.load(), 1);
}

TEST_F(KernelToken, SleepZeroHandsTheTokenOver) {
  GuestThread* t = make(40);
  kernel_set_current_thread(t);
  take(t);
  kernel_sleep_thread(t, 0);
  EXPECT_EQ(g_kernel.holder.load(), nullptr);
  kernel_set_current_thread(nullptr);
}

TEST_F(KernelToken, TlsAddresses) {
  EXPECT_EQ(kernel_tls_address(0), 0x1FF82000u);
  EXPECT_EQ(kernel_tls_address(31), 0x1FF85E00u);
}

TEST_F(KernelToken, StateTexts) {
  GuestThread* t = make(40);
  char buf[128];
  kernel_thread_state_text(t, buf, sizeof buf);
  EXPECT_STREQ(buf, "running the game's code");
  t->in_svc = 1;
  t->svc_number = 0x0A;
  kernel_thread_state_text(t, buf, sizeof buf);
  EXPECT_STREQ(buf, "asleep (svcSleepThread)");
  t->svc_number = 0x32;
  t->ipc_header = 0x00010002;
  kernel_thread_state_text(t, buf, sizeof buf);
  EXPECT_STREQ(buf, "in a request to a service (command 00010002)");
  t->activity_text = "reading a file";
  kernel_thread_state_text(t, buf, sizeof buf);
  EXPECT_STREQ(buf, "reading a file");
}

TEST(KernelTokenDeath, ThirtyThirdThreadAborts) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  auto fill_then_create = [] {
    kernel_lock();
    while (true) {
      bool free_slot = false;
      for (GuestThread* t : g_kernel.threads) free_slot |= t == nullptr;
      if (!free_slot) break;
      GuestThread* t = kernel_thread_new();
      guest_cpu(t)->tpidruro = kernel_tls_address(t->slot);
      if (t->slot == 31 && guest_cpu(t)->tpidruro != 0x1FF85E00u) exit(3);
    }
    kernel_unlock();
    uint32_t h = 0;
    kernel_create_thread(nullptr, 30, KS_THREAD_ENTRY, 0, 0x0F000000, 0, &h);  // the 33rd
  };
  EXPECT_DEATH(fill_then_create(), "kernel: too many threads");
}

// Through guest code: 32 threads fill the table; the one in slot 31 sees its
// TLS at 0x1FF85E00, and its CreateThread, the 33rd, aborts.
TEST(KernelThreadsDeath, SlotThirtyOneHasItsTlsAndTheThirtyThirdThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    if (native_reserve_guest_memory() != 0) exit(3);
    if (native_load_module(QM_BUILD_DIR "/test_modules/qmmod_kscript.so") != 0) exit(3);
    kernel_init();
    constexpr uint32_t kGo = 0x00310000, kCopied = 0x00310004;
    uint32_t h = 0;
    for (uint32_t n = 0; n < 31; ++n) {
      KScript().end().put(0x00210000 + n * 0x1000, 0x00280000 + n * 0x1000);
      kernel_create_thread(nullptr, 30, KS_THREAD_ENTRY, 0x00210000 + n * 0x1000, 0x0F000000, 0,
                           &h);
    }
    kt_write(0x1FF85E00 + 0x40, 0x7151AB1E);
    KScript()
        .tls_copy(0x40, kCopied)
        .spin_until(kGo, 1)
        .svc(0x08, 30, KS_THREAD_ENTRY, 0x00210000, 0x0E000000, 0)
        .end()
        .put(0x0023F000, 0x0028F000);
    kernel_create_thread(nullptr, 30, KS_THREAD_ENTRY, 0x0023F000, 0x0F000000, 0, &h);
    GuestThread* t = kt_thread_of(h);
    if (!t || t->slot != 31 || guest_cpu(t)->tpidruro != 0x1FF85E00u) exit(4);
    if (!wait_long([] { return kt_read(kCopied) == 0x7151AB1E; })) exit(5);
    kt_write(kGo, 1);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    exit(6);
  };
  EXPECT_DEATH(run(), "kernel: too many threads");
}

}  // namespace
