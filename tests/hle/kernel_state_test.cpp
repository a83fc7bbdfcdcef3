// The kernel's part of a quick save: quiesce, stop and resume of scripted
// guest threads, the KERN and OBJS sections, and loads into a process whose
// threads differ from the state's.
#include <dirent.h>

#include <map>
#include <memory>

#include "tests/hle/kernel_test_util.h"
#include "tests/support/state_view.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

bool wait_long(const std::function<bool()>& cond) { return kt_wait_for(cond, 20000); }

uint32_t lo(int64_t v) { return uint32_t(uint64_t(v)); }
uint32_t hi(int64_t v) { return uint32_t(uint64_t(v) >> 32); }

// The kernel's two sections.
struct KState {
  std::vector<uint8_t> kern, objs;
};

std::vector<uint8_t> take(StateWriter& w) {
  std::vector<uint8_t> v(w.data, w.data + w.len);
  free(w.data);
  return v;
}

KState save_kernel() {
  EXPECT_EQ(kernel_quiesce(20000), 0);
  StateWriter k{}, o{};
  kernel_save_state(&k);
  kernel_save_objects(&o);
  kernel_end_quiesce();
  kernel_state_done();
  return KState{take(k), take(o)};
}

// Both sections read as the quick load does before it stops anything (check
// set), or applied with the threads stopped; 0, or -1 when damaged.
int read_kernel(const KState& s, int check) {
  StateReader o{s.objs.data(), s.objs.size(), 0, 0, check};
  StateReader k{s.kern.data(), s.kern.size(), 0, 0, check};
  int result = kernel_load_objects(&o) == 0 && kernel_load_state(&k) == 0 ? 0 : -1;
  kernel_state_done();
  return result;
}
int load_kernel(const KState& s) {
  EXPECT_EQ(kernel_quiesce(20000), 0);
  EXPECT_EQ(kernel_stop_threads(20000), 0);
  int result = read_kernel(s, 0);
  kernel_resume_threads();
  return result;
}

using qmtest::kern_thread;
using qmtest::KernView;

KernView parse_kern(const std::vector<uint8_t>& k) { return qmtest::kern_view(k.data()); }
// The section with the clock's values zeroed: they move on between saves.
std::vector<uint8_t> without_clock(std::vector<uint8_t> k) {
  qmtest::kern_clear_clock(k.data());
  return k;
}

// An OBJS section of one record: the kind (the rest zero), a port name and a
// sub-record of zeros.
std::vector<uint8_t> one_object(uint32_t kind, const std::string& name, uint32_t sub) {
  std::vector<uint8_t> o(4 + 44 + 4 + name.size() + 4 + sub, 0);
  uint32_t one = 1, name_len = uint32_t(name.size());
  memcpy(&o[0], &one, 4);
  memcpy(&o[4], &kind, 4);
  memcpy(&o[48], &name_len, 4);
  memcpy(&o[52], name.data(), name.size());
  memcpy(&o[52 + name.size()], &sub, 4);
  return o;
}

int task_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

bool waits_in(GuestThread* t, int svc) {
  return t && t->in_svc.load() && t->svc_number.load() == svc &&
         (svc == 0x0A || g_kernel.sleeping[t->slot].load());
}

constexpr uint32_t kWord = 0x10001000;     // inside a range every save holds
constexpr uint32_t kHandles = 0x10001100;  // a WaitSynchronizationN list
constexpr uint32_t kFlag = 0x00310000;
constexpr int64_t kForever = 0x7FFFFFFFFFFFFFFFll;

class KernelState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    ASSERT_EQ(native_load_module(QM_BUILD_DIR "/test_modules/qmmod_kscript.so"), 0);
    kernel_init();
    blank_ = new KState(save_kernel());
  }
  // Every test starts from a kernel without threads or handles: loading the
  // empty state ends whatever the last test left running.
  void SetUp() override {
    ASSERT_EQ(load_kernel(*blank_), 0);
    for (GuestThread* t : g_kernel.threads) ASSERT_EQ(t, nullptr);
    kt_clear_log();
    kt_write(kWord, 0);
    kt_write(kFlag, 0);
  }
  // Threads made on the test's own host thread never park: they count as
  // finished from here on.
  void TearDown() override {
    kernel_lock();
    for (GuestThread* t : made_) {
      t->in_svc.store(0);
      t->dispatch_depth = 0;
      t->finished.store(1);
      // A main thread that returned keeps the token for good.
      if (g_kernel.holder.load() == t) g_kernel.holder.store(nullptr);
    }
    kernel_unlock();
    made_.clear();
  }
  GuestThread* fabricate() { return made_.emplace_back(kt_make_thread()); }
  // Four threads waiting on one sticky event, each logging log_base + i once
  // it is signalled.
  struct FourWaiting {
    uint32_t event;
    std::vector<uint32_t> threads;
    bool all_waiting() const {
      for (uint32_t h : threads)
        if (!waits_in(thread_of(h), 0x24)) return false;
      return true;
    }
  };
  FourWaiting four_waiting(uint32_t log_base) {
    GuestThread* me = fabricate();
    FourWaiting w;
    w.event = kt_svc(me, 0x17, {0, 1}).r[1];  // sticky: one signal for all
    me->finished.store(1);
    for (uint32_t i = 0; i < 4; ++i) {
      w.threads.push_back(spawn(
          40 + int(i),
          KScript().svc(0x24, w.event, 0, lo(kForever), hi(kForever)).log(log_base + i).end()));
    }
    return w;
  }
  uint32_t spawn(int priority, const KScript& s) {
    uint32_t n = next_++;
    last_ = n;
    return kt_spawn(priority, s, 0x00210000 + n * 0x1000, results(n), 0x0F000000 - n * 0x10000);
  }
  static uint32_t results(uint32_t n) { return 0x00280000 + (n % 64) * 0x1000; }
  static GuestThread* thread_of(uint32_t h) { return kt_thread_of(h); }
  static bool logged(std::vector<uint32_t> want) {
    std::vector<uint32_t> got = kt_log();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    return got == want;
  }

  static inline KState* blank_ = nullptr;
  static inline uint32_t next_ = 0;
  uint32_t last_ = 0;
  std::vector<GuestThread*> made_;
};

TEST_F(KernelState, WaitingThreadsIssueTheirSvcsAgainAfterALoad) {
  GuestThread* me = fabricate();
  uint32_t e1 = kt_svc(me, 0x17, {0, 0}).r[1];
  uint32_t e2 = kt_svc(me, 0x17, {0, 0}).r[1];
  uint32_t e3 = kt_svc(me, 0x17, {0, 0}).r[1];
  uint32_t arb = kt_svc(me, 0x21, {}).r[1];
  uint32_t mutex = kt_svc(me, 0x13, {0, 1}).r[1];  // owned by me
  me->finished.store(1);
  kt_write(kHandles, e2);
  kt_write(kHandles + 4, e3);
  const int64_t hour = 3600000000000ll;

  uint32_t a = spawn(40, KScript().svc(0x24, e1, 0, lo(kForever), hi(kForever)).log(1).end());
  uint32_t res_a = results(last_);
  uint32_t b =
      spawn(40, KScript().svc(0x25, lo(kForever), kHandles, 2, 0, hi(kForever)).log(2).end());
  uint32_t c = spawn(40, KScript().svc(0x22, arb, kWord, 2, 1, 0, 0).log(3).end());
  uint32_t res_c = results(last_);
  uint32_t d = spawn(40, KScript().svc(0x0A, lo(hour), hi(hour)).log(4).end());
  uint32_t m = spawn(40, KScript().svc(0x24, mutex, 0, lo(kForever), hi(kForever)).log(5).end());
  auto all_waiting = [&] {
    return waits_in(thread_of(a), 0x24) && waits_in(thread_of(b), 0x25) &&
           waits_in(thread_of(c), 0x22) && waits_in(thread_of(d), 0x0A) &&
           waits_in(thread_of(m), 0x24);
  };
  ASSERT_TRUE(wait_long(all_waiting));
  EXPECT_EQ(int32_t(kt_read(kWord)), -1);

  KState first = save_kernel();
  KernView v = parse_kern(first.kern);
  const qmtest::KernThread* ra = kern_thread(v, thread_of(a)->slot);
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra->pending, 0x25u);
  EXPECT_EQ(ra->r[0], e1);
  EXPECT_EQ(ra->r[2], lo(kForever));
  EXPECT_EQ(ra->r[3], hi(kForever));
  EXPECT_EQ(kern_thread(v, thread_of(b)->slot)->pending, 0x26u);
  EXPECT_EQ(kern_thread(v, thread_of(c)->slot)->pending, 0x23u);
  EXPECT_EQ(kern_thread(v, thread_of(d)->slot)->pending, 0x0Bu);
  EXPECT_EQ(kern_thread(v, thread_of(d)->slot)->r[0], lo(hour));

  // Loaded into the same threads: each issues its svc again and waits as before.
  ASSERT_EQ(load_kernel(first), 0);
  ASSERT_TRUE(wait_long(all_waiting));
  EXPECT_EQ(int32_t(kt_read(kWord)), -1);
  KState second = save_kernel();
  EXPECT_EQ(without_clock(first.kern), without_clock(second.kern));
  EXPECT_EQ(first.objs, second.objs);

  // The waits end as the game's own signals say, with success.
  kernel_signal_event(kernel_handle_lookup(e1));
  ASSERT_TRUE(wait_long([] { return logged({1}); }));
  EXPECT_EQ(kt_read(res_a), 0u);
  kernel_signal_event(kernel_handle_lookup(e3));
  ASSERT_TRUE(wait_long([] { return logged({1, 2}); }));
  GuestThread* other = fabricate();
  EXPECT_EQ(kt_svc(other, 0x22, {arb, kWord, 0, 1}).r[0], 0u);
  ASSERT_TRUE(wait_long([] { return logged({1, 2, 3}); }));
  EXPECT_EQ(kt_read(res_c), 0u);
  EXPECT_EQ(kt_svc(me, 0x14, {mutex}).r[0], 0u);
  ASSERT_TRUE(wait_long([] { return logged({1, 2, 3, 5}); }));
}

TEST_F(KernelState, ArbiterWaitersAreSavedByWhetherTheyWereWoken) {
  GuestThread* me = fabricate();
  uint32_t arb = kt_svc(me, 0x21, {}).r[1];
  me->finished.store(1);
  ArbiterWaiter woken_wait{kWord, 1, nullptr},
      waits[2] = {{kWord, 0, nullptr}, {kWord, 0, nullptr}};
  auto in_arbiter = [&](ArbiterWaiter* w) {
    GuestThread* t = fabricate();
    w->thread = t;
    t->arbiter_wait = w;
    const uint32_t args[6] = {arb, kWord, 2, 1, 0, 0};
    memcpy(t->svc_args, args, sizeof args);
    guest_cpu(t)->r[0] = 0xAAAA;
    t->svc_number.store(0x22);
    t->in_svc.store(1);
    return t;
  };
  GuestThread* woken = in_arbiter(&woken_wait);
  GuestThread* w1 = in_arbiter(&waits[0]);
  GuestThread* w2 = in_arbiter(&waits[1]);

  KState s = save_kernel();
  KernView v = parse_kern(s.kern);
  EXPECT_EQ(kern_thread(v, woken->slot)->pending, 0u);
  EXPECT_EQ(kern_thread(v, woken->slot)->r[0], 0u);
  for (GuestThread* t : {w1, w2}) {
    EXPECT_EQ(kern_thread(v, t->slot)->pending, 0x23u);
    EXPECT_EQ(kern_thread(v, t->slot)->r[0], arb);
    EXPECT_EQ(kern_thread(v, t->slot)->r[2], 2u);
  }

  // The two that still wait issue the decrement again after a load: the
  // saved word is 2 higher than guest memory.
  kt_write(kWord, uint32_t(-2));
  StateWriter w{};
  state_save_memory(&w);
  uint32_t n;
  memcpy(&n, w.data, 4);
  size_t at = 4 + size_t(n) * 8;
  bool found = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t base, len;
    memcpy(&base, w.data + 4 + 8 * i, 4);
    memcpy(&len, w.data + 8 + 8 * i, 4);
    if (!found && kWord >= base && uint64_t(kWord) + 4 <= uint64_t(base) + len) {
      int32_t word;
      memcpy(&word, w.data + at + (kWord - base), 4);
      EXPECT_EQ(word, 0);
      found = true;
    }
    at += len;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(int32_t(kt_read(kWord)), -2);
  free(w.data);
}

TEST_F(KernelState, LoadStartsTheThreadsTheProcessLacksAndEndsTheOthers) {
  GuestThread* me = fabricate();
  uint32_t e = kt_svc(me, 0x17, {0, 1}).r[1];  // sticky: one signal for both
  me->finished.store(1);
  uint32_t p = spawn(40, KScript().svc(0x24, e, 0, lo(kForever), hi(kForever)).log(7).end());
  uint32_t q = spawn(41, KScript().svc(0x24, e, 0, lo(kForever), hi(kForever)).log(8).end());
  ASSERT_TRUE(
      wait_long([&] { return waits_in(thread_of(p), 0x24) && waits_in(thread_of(q), 0x24); }));
  KState s = save_kernel();
  int tasks = task_count();

  ASSERT_EQ(load_kernel(*blank_), 0);
  for (GuestThread* t : g_kernel.threads) EXPECT_EQ(t, nullptr);
  EXPECT_EQ(kernel_handle_lookup(e), nullptr);
  ASSERT_TRUE(wait_long([&] { return task_count() <= tasks - 2; }))
      << "the surplus host threads end";

  ASSERT_EQ(load_kernel(s), 0);
  ASSERT_TRUE(
      wait_long([&] { return waits_in(thread_of(p), 0x24) && waits_in(thread_of(q), 0x24); }));
  EXPECT_EQ(task_count(), tasks);
  EXPECT_EQ(thread_of(p)->priority, 40);
  EXPECT_EQ(kt_log().size(), 0u);
  kernel_signal_event(kernel_handle_lookup(e));
  ASSERT_TRUE(wait_long([] { return logged({7, 8}); }));
}

// A player practising a section loads hundreds of times. Each load here ends
// the four threads the state lacks, or starts them again: the records of the
// ended threads serve the started ones once their host threads are gone, so
// the kernel holds no more records at the end than one load's threads more
// than at the start, and the threads still run as saved.
TEST_F(KernelState, HundredsOfLoadsKeepTheThreadRecordsBounded) {
  const FourWaiting w = four_waiting(20);
  const uint32_t e = w.event;
  const auto all_waiting = [&] { return w.all_waiting(); };
  ASSERT_TRUE(wait_long(all_waiting));
  KState s = save_kernel();
  const int tasks = task_count();
  const size_t made = kernel_thread_records_made();

  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(load_kernel(*blank_), 0);
    // The ended threads' host threads are gone before the next load.
    ASSERT_TRUE(wait_long([&] { return task_count() <= tasks - 4; })) << "load " << i;
    ASSERT_EQ(load_kernel(s), 0);
  }
  EXPECT_LE(kernel_thread_records_made(), made + 5);
  ASSERT_TRUE(wait_long(all_waiting));
  EXPECT_EQ(task_count(), tasks);
  EXPECT_EQ(kt_log().size(), 0u);
  kernel_signal_event(kernel_handle_lookup(e));
  ASSERT_TRUE(wait_long([] { return logged({20, 21, 22, 23}); }));
}

// Loads in quick succession: the threads one load ends are still leaving
// their parks while the next load gives their slots to new threads. Those
// must find their slots as the load left them: each new thread waits as
// saved, asleep, and wakes when the game signals.
TEST_F(KernelState, ThreadsALoadEndsLeaveTheirSlotsToTheNextLoad) {
  const FourWaiting w = four_waiting(30);
  const uint32_t e = w.event;
  const auto all_waiting = [&] { return w.all_waiting(); };
  ASSERT_TRUE(wait_long(all_waiting));
  KState s = save_kernel();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(load_kernel(*blank_), 0);
    ASSERT_EQ(load_kernel(s), 0);
    ASSERT_TRUE(wait_long(all_waiting)) << "load " << i;
  }
  kernel_signal_event(kernel_handle_lookup(e));
  ASSERT_TRUE(wait_long([] { return logged({30, 31, 32, 33}); }));
}

TEST_F(KernelState, TimerAndClockGoOnFromTheSave) {
  GuestThread* me = fabricate();
  uint32_t timer = kt_svc(me, 0x1A, {0, 0}).r[1];
  const int64_t due = 200000000;
  ASSERT_EQ(kt_svc(me, 0x1B, {timer, 0, lo(due), hi(due), 0}).r[0], 0u);
  me->finished.store(1);
  KState s = save_kernel();
  KernView v = parse_kern(s.kern);
  ASSERT_EQ(v.timers.size(), 1u);
  uint64_t until = v.timers[0].until;
  EXPECT_GT(until, 0u);
  EXPECT_LE(until, uint64_t(due));

  int64_t before = native_now_ns();
  ASSERT_EQ(load_kernel(s), 0);
  int64_t after = native_now_ns();
  uint64_t since_start = kernel_now_ns();
  EXPECT_GE(since_start, v.time);
  EXPECT_LE(since_start, v.time + uint64_t(native_now_ns() - before));
  KernelObject* o = kernel_handle_lookup(timer);
  ASSERT_NE(o, nullptr);
  kernel_lock();
  int64_t due_at = -1;
  for (const KernelTimer& e : g_kernel.timers) {
    if (e.object == o) due_at = g_kernel_boot_ns.load() + int64_t(e.due);
  }
  kernel_unlock();
  EXPECT_GE(due_at, before + int64_t(until));
  EXPECT_LE(due_at, after + int64_t(until));
  GuestThread* waiter = fabricate();
  const int64_t five_s = 5000000000ll;
  EXPECT_EQ(kt_svc(waiter, 0x24, {timer, 0, lo(five_s), hi(five_s)}).r[0], 0u);
}

TEST_F(KernelState, AnObjectNamedTwiceIsWrittenOnce) {
  GuestThread* me = fabricate();
  uint32_t e = kt_svc(me, 0x17, {0, 0}).r[1];
  uint32_t e_dup = kt_svc(me, 0x27, {0, e}).r[1];
  uint32_t timer = kt_svc(me, 0x1A, {0, 0}).r[1];
  uint32_t timer_dup = kt_svc(me, 0x27, {0, timer}).r[1];
  me->finished.store(1);
  KState s = save_kernel();
  uint32_t objects;
  memcpy(&objects, s.objs.data(), 4);
  EXPECT_EQ(objects, 3u);  // the thread's own object, the event and the timer
  KernView v = parse_kern(s.kern);
  EXPECT_EQ(v.handles.size(), 5u);
  EXPECT_EQ(v.handles[e - 0x1000], v.handles[e_dup - 0x1000]);
  EXPECT_EQ(v.handles[timer - 0x1000], v.handles[timer_dup - 0x1000]);

  ASSERT_EQ(load_kernel(s), 0);
  KernelObject* ev = kernel_handle_lookup(e);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(kernel_handle_lookup(e_dup), ev);
  EXPECT_EQ(ev->ref_count, 2);
  EXPECT_EQ(kernel_handle_lookup(timer)->ref_count, 2);
  EXPECT_EQ(me->thread_object->ref_count, 2);  // its handle and the thread
  EXPECT_EQ(me->thread_object->thread, me);
}

TEST_F(KernelState, DamagedSectionsChangeNothing) {
  GuestThread* me = fabricate();
  uint32_t e = kt_svc(me, 0x17, {0, 0}).r[1];
  kt_svc(me, 0x1A, {0, 0});
  me->finished.store(1);
  uint32_t a = spawn(40, KScript().svc(0x24, e, 0, lo(kForever), hi(kForever)).log(1).end());
  ASSERT_TRUE(wait_long([&] { return waits_in(thread_of(a), 0x24); }));
  KState good = save_kernel();
  ASSERT_EQ(read_kernel(good, 1), 0);

  std::vector<KernelObject*> handles(KERNEL_HANDLE_SLOTS);
  std::vector<GuestThread*> threads(KERNEL_MAX_THREADS);
  auto snapshot = [&] {
    for (int i = 0; i < KERNEL_HANDLE_SLOTS; ++i) handles[i] = g_kernel.handles[i].load();
    for (int i = 0; i < KERNEL_MAX_THREADS; ++i) threads[i] = g_kernel.threads[i];
  };
  auto unchanged = [&] {
    for (int i = 0; i < KERNEL_HANDLE_SLOTS; ++i) {
      if (handles[i] != g_kernel.handles[i].load()) return false;
    }
    for (int i = 0; i < KERNEL_MAX_THREADS; ++i) {
      if (threads[i] != g_kernel.threads[i]) return false;
    }
    return waits_in(thread_of(a), 0x24);
  };
  snapshot();

  // Every prefix of either section.
  for (size_t cut = 0; cut < good.kern.size(); ++cut) {
    KState s = good;
    s.kern.resize(cut);
    ASSERT_EQ(read_kernel(s, 1), -1) << "KERN cut at " << cut;
  }
  for (size_t cut = 0; cut < good.objs.size(); ++cut) {
    KState s = good;
    s.objs.resize(cut);
    ASSERT_EQ(read_kernel(s, 1), -1) << "OBJS cut at " << cut;
  }
  EXPECT_TRUE(unchanged());

  // Values the kernel could not have written.
  KernView v = parse_kern(good.kern);
  const qmtest::KernThread* ra = kern_thread(v, thread_of(a)->slot);
  uint32_t event_index = v.handles[e - 0x1000];
  auto put = [](std::vector<uint8_t>& b, size_t at, uint32_t value) { memcpy(&b[at], &value, 4); };
  struct Craft {
    const char* what;
    std::function<void(KState&)> change;
  } crafts[] = {
      {"257 regions", [&](KState& s) { put(s.kern, v.regions_at - 4, 257); }},
      {"a region past the guest space",
       [&](KState& s) {
         uint32_t n = 1;
         std::vector<uint8_t> region = {0, 0, 0xF0, 0xFF, 0, 0, 0x20, 0, 3, 0, 0, 0, 5, 0, 0, 0};
         put(s.kern, v.regions_at - 4, n);
         s.kern.insert(s.kern.begin() + long(v.regions_at), region.begin(), region.end());
       }},
      {"a thread named by an event", [&](KState& s) { put(s.kern, ra->offset + 8, event_index); }},
      {"a pending svc the kernel lacks", [&](KState& s) { put(s.kern, ra->offset + 20, 0x27); }},
      {"65 timers", [&](KState& s) { put(s.kern, v.timers_at, 65); }},
      {"a timer named by an event",
       [&](KState& s) { put(s.kern, v.timers[0].offset, event_index); }},
      {"an object of kind 11", [&](KState& s) { put(s.objs, 4, 11); }},
      {"a port name of 64 characters",
       [&](KState& s) { s.objs = one_object(6, std::string(64, 'x'), 0); }},
      {"a port name on an event", [&](KState& s) { s.objs = one_object(1, "srv:", 0); }},
      {"a sub-record on a port that has none",
       [&](KState& s) { s.objs = one_object(6, "srv:", 16); }},
  };
  for (const Craft& c : crafts) {
    KState s = good;
    c.change(s);
    EXPECT_EQ(read_kernel(s, 1), -1) << c.what;
    EXPECT_EQ(read_kernel(s, 0), -1) << c.what;
    EXPECT_TRUE(unchanged()) << c.what;
  }
}

// Memory committed outside the console's fixed regions is reachable by the
// GX commands as the loaded memory map says, not as the map before the load.
TEST_F(KernelState, ALoadHandsItsMemoryMapToTheGxCommands) {
  GuestThread* me = fabricate();
  ASSERT_EQ(kt_svc(me, 0x01, {3, 0x04000000, 0, 0x2000}).r[0], 0u);
  EXPECT_EQ(guest_memory_fit(0x04000000, 0x10000), 0x2000u);
  me->finished.store(1);
  KState committed = save_kernel();
  ASSERT_EQ(load_kernel(*blank_), 0);
  EXPECT_EQ(guest_memory_fit(0x04000000, 0x10000), 0u);
  ASSERT_EQ(load_kernel(committed), 0);
  EXPECT_EQ(guest_memory_fit(0x04000000, 0x10000), 0x2000u);
}

TEST_F(KernelState, AStopCalledOffLeavesEveryWaitAsItWas) {
  GuestThread* me = fabricate();
  uint32_t e = kt_svc(me, 0x17, {0, 0}).r[1];
  uint32_t arb = kt_svc(me, 0x21, {}).r[1];
  me->finished.store(1);
  uint32_t a = spawn(40, KScript().svc(0x24, e, 0, lo(kForever), hi(kForever)).log(1).end());
  uint32_t res_a = results(last_);
  uint32_t c = spawn(40, KScript().svc(0x22, arb, kWord, 2, 1, 0, 0).log(3).end());
  uint32_t res_c = results(last_);
  uint32_t d = spawn(40, KScript().svc(0x0A, lo(100000000), 0).log(4).end());
  ASSERT_TRUE(
      wait_long([&] { return waits_in(thread_of(a), 0x24) && waits_in(thread_of(c), 0x22); }));

  ASSERT_EQ(kernel_quiesce(20000), 0);
  ASSERT_EQ(kernel_stop_threads(20000), 0);
  EXPECT_EQ(int32_t(kt_read(kWord)), 0) << "the stopped waiter's decrement is taken back";
  EXPECT_EQ(thread_of(a)->pending_svc, 0x25);
  kernel_resume_threads();

  ASSERT_TRUE(
      wait_long([&] { return waits_in(thread_of(a), 0x24) && waits_in(thread_of(c), 0x22); }));
  EXPECT_EQ(int32_t(kt_read(kWord)), -1);
  EXPECT_TRUE(kt_log().empty() || logged({4}));
  kernel_signal_event(kernel_handle_lookup(e));
  GuestThread* other = fabricate();
  EXPECT_EQ(kt_svc(other, 0x22, {arb, kWord, 0, 1}).r[0], 0u);
  ASSERT_TRUE(wait_long([] { return logged({1, 3, 4}); }));
  EXPECT_EQ(kt_read(res_a), 0u) << "the wait ends with success, not a timeout";
  EXPECT_EQ(kt_read(res_c), 0u);
  (void)d;
}

TEST_F(KernelState, QuiesceTakesTheTokenAndFailuresLetTheThreadsGoOn) {
  uint32_t a = spawn(40, KScript().log(1).spin_until(kFlag, 1).log(2).end());
  ASSERT_TRUE(wait_long([] { return kt_log().size() == 1; }));
  ASSERT_EQ(kernel_quiesce(20000), 0);
  EXPECT_EQ(g_kernel.holder.load(), nullptr);
  kt_write(kFlag, 1);
  ASSERT_TRUE(wait_long([&] { return thread_of(a)->token_wanted.load() != 0; }));
  EXPECT_EQ(kt_log().size(), 1u) << "no guest code runs while quiesced";
  kernel_end_quiesce();
  ASSERT_TRUE(wait_long([] { return kt_log().size() == 2; }));

  // A nested guest call keeps the quiesce from completing; a thread that
  // never parks, the stop.
  GuestThread* deep = fabricate();
  deep->dispatch_depth = 2;
  EXPECT_EQ(kernel_quiesce(30), -1);
  EXPECT_EQ(g_kernel.quiesce, 0);
  deep->dispatch_depth = 0;
  ASSERT_EQ(kernel_quiesce(30), 0);
  CaptureStderr();
  EXPECT_EQ(kernel_stop_threads(30), -1);
  EXPECT_NE(GetCapturedStderr().find("state: 0 of 1 threads stopped\n"), std::string::npos);
  kernel_resume_threads();
  EXPECT_EQ(deep->stop_requested.load(), 0);
  EXPECT_EQ(g_kernel.quiesce, 0);
}

// A load straight after another: a thread that the first resume has not yet
// woken is still in its park, and the second stop finds it there. Back to
// back, the resumed threads seldom wake before the next stop, so most passes
// meet that case.
TEST_F(KernelState, AStopRightAfterAResumeFindsTheThreadsNotYetWoken) {
  spawn(40, KScript().spin_until(kFlag, 1).log(1).end());
  spawn(40, KScript().spin_until(kFlag, 1).log(2).end());
  for (int pass = 0; pass < 50; ++pass) {
    ASSERT_EQ(kernel_quiesce(20000), 0) << "pass " << pass;
    ASSERT_EQ(kernel_stop_threads(20000), 0) << "pass " << pass;
    kernel_resume_threads();
  }
  kt_write(kFlag, 1);
  ASSERT_TRUE(wait_long([] { return kt_log().size() == 2; }))
      << "the threads run on after the stops";
}

// The game's main returned and keeps the token: no guest code runs again, so
// a save (which may come as the process stops) is at a clean point; a load,
// which must park that thread too, is refused as before.
TEST_F(KernelState, AMainThreadThatReturnedLetsASaveQuiesceButNotALoad) {
  KScript().log(1).end(0x600D).put(KS_MAIN_SCRIPT, 0x00208000);
  KernelMainRecord* r = kernel_start_main_thread(KS_MAIN_ENTRY);
  ASSERT_TRUE(wait_long([&] { return r->returned.load() != 0; }));
  GuestThread* main_thread = g_kernel.holder.load();
  ASSERT_NE(main_thread, nullptr) << "the returned main thread keeps the token";
  made_.push_back(main_thread);
  uint32_t b = spawn(40, KScript().log(2).end());
  ASSERT_TRUE(wait_long([&] { return thread_of(b)->token_wanted.load() != 0; }));

  EXPECT_EQ(kernel_quiesce(30), -1);
  EXPECT_EQ(g_kernel.quiesce, 0);
  ASSERT_EQ(kernel_quiesce_for_save(20000), 0);
  EXPECT_EQ(g_kernel.holder.load(), main_thread);
  kernel_end_quiesce();
  EXPECT_EQ(g_kernel.holder.load(), main_thread);

  // A nested guest call still keeps a save from its clean point.
  GuestThread* deep = fabricate();
  deep->dispatch_depth = 2;
  EXPECT_EQ(kernel_quiesce_for_save(30), -1);
  EXPECT_EQ(g_kernel.quiesce, 0);
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1})) << "no other guest code ran after main";

  // The waiting thread is let go, so that no host thread is left behind.
  kernel_lock();
  g_kernel.holder.store(nullptr);
  kernel_signal_token_waiters_locked();
  kernel_unlock();
  ASSERT_TRUE(wait_long([&] { return thread_of(b)->finished.load() != 0; }));
  EXPECT_EQ(kt_log(), (std::vector<uint32_t>{1, 2}));
}

}  // namespace
