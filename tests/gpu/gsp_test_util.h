// A game as the GSP sees it: registered threads, a mapped shared block, its
// GX queues and relay queues, and a picture maker the test holds back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu_internal.h"
#include "hle/ipc.h"
#include "tests/hle/services_guest.h"
#include "tests/support/child.h"
#include "tests/support/wait_for.h"

constexpr uint32_t kBlockAddress = 0x10004000;

inline uint32_t gt_word(uint32_t address) {
  uint32_t v;
  memcpy(&v, guest_ptr(address), 4);
  return v;
}
inline void gt_put_word(uint32_t address, uint32_t v) { memcpy(guest_ptr(address), &v, 4); }

inline bool gt_wait_for(const std::function<bool()>& cond, int ms = 5000) {
  return qmtest::wait_for(cond, ms);
}

// A save-state section's bytes, and a load of its first n bytes.
inline std::vector<uint8_t> gt_save(void (*save)(StateWriter*)) {
  StateWriter w{};
  save(&w);
  std::vector<uint8_t> bytes(w.data, w.data + w.len);
  free(w.data);
  return bytes;
}
inline int gt_load(int (*load)(StateReader*), const std::vector<uint8_t>& bytes, size_t n) {
  StateReader r{bytes.data(), n, 0, 0};
  return load(&r);
}

// A record's fields in order, for comparing records in one line.
inline std::vector<uint32_t> fields_of(const ScreenFramebufferRecord& r) {
  return {r.left, r.stride, r.format, r.updated, r.right};
}

// A GX command of the given id and parameters.
inline GxCommand gx_command(uint8_t id, std::initializer_list<uint32_t> params) {
  GxCommand c{};
  c.id = id;
  int i = 0;
  for (uint32_t p : params) c.p[i++] = p;
  return c;
}

// Every picture asked for is finished: read under the GSP lock, as the GX
// thread writes both counts under it.
inline bool gt_pictures_settled() {
  gsp_lock();
  const bool settled = g_gsp.picture_request == g_gsp.picture_finished;
  gsp_unlock();
  return settled;
}

// Write-backs asked of the GX thread so far.
inline uint32_t gt_write_back_requests() {
  gsp_lock();
  const uint32_t n = g_gsp.write_back_request;
  gsp_unlock();
  return n;
}

struct GspGame {
  GuestCaller caller;
  uint32_t events[GSP_MAX_THREADS] = {};

  explicit GspGame(int slot = 7) : caller(slot) {
    gsp_reset_for_tests();
    memset(guest_ptr(kBlockAddress), 0, GSP_BLOCK_SIZE);
  }
  ~GspGame() {
    // Let a GX thread that may still run a command settle before the next test.
    gt_wait_for([] { return !g_gsp.gx_busy.load(); });
    gsp_reset_for_tests();
  }

  uint32_t* call(std::initializer_list<uint32_t> words) {
    return caller.call(gsp_gpu_service, words);
  }

  // RegisterInterruptRelayQueue with a new event; the reply words.
  std::vector<uint32_t> register_thread(uint32_t* event_handle = nullptr) {
    uint32_t h = 0;
    kernel_create_event(KRESET_ONESHOT, &h);
    if (event_handle) *event_handle = h;
    uint32_t* r = call({0x00130042, 1, 0, h});
    std::vector<uint32_t> reply(r, r + 5);
    if (reply[2] < GSP_MAX_THREADS) events[reply[2]] = h;
    return reply;
  }

  // What the game's MapMemoryBlock does to the block.
  void map_block(uint32_t address = kBlockAddress) {
    KernelObject* block = g_gsp.block.load();
    ASSERT_NE(block, nullptr);
    kernel_lock();
    block->address = address;
    kernel_unlock();
  }

  // Registers n threads and maps the block.
  void start(int threads = 1) {
    for (int i = 0; i < threads; ++i) register_thread();
    map_block();
  }

  uint32_t queue(int t) const {
    return kBlockAddress + GSP_GXQ_OFFSET + uint32_t(t) * GSP_GXQ_STRIDE;
  }
  uint32_t relay(int t) const { return kBlockAddress + uint32_t(t) * GSP_RELAY_STRIDE; }
  uint32_t fbinfo(int t, int screen) const {
    return kBlockAddress + GSP_FBINFO_OFFSET + uint32_t(t) * GSP_FBINFO_STRIDE +
           uint32_t(screen) * GSP_FBINFO_SCREEN;
  }

  // The game's own enqueue: the command into slot (first + count) mod 15,
  // then the count raised by compare-and-swap.
  void enqueue(int t, const GxCommand& c) {
    uint8_t* q = guest_ptr(queue(t));
    uint32_t head = gsp_load_word(q);
    for (;;) {
      uint32_t slot = ((head & 0xFF) + ((head >> 8) & 0xFF)) % GSP_GXQ_SLOTS;
      memcpy(q + GSP_GXQ_FIRST_SLOT + slot * 0x20, &c, sizeof c);
      uint32_t next = (head & 0xFFFF00FFu) | ((((head >> 8) & 0xFF) + 1) << 8);
      if (gsp_swap_word(q, &head, next)) return;
    }
  }
  uint32_t queued(int t) const { return (gsp_load_word(guest_ptr(queue(t))) >> 8) & 0xFF; }

  // The ids in thread t's relay queue, oldest first; the queue is emptied.
  std::vector<int> take_interrupts(int t, bool* overflow = nullptr) {
    uint8_t* q = guest_ptr(relay(t));
    uint32_t head = gsp_load_word(q);
    std::vector<int> ids;
    for (;;) {
      ids.clear();
      uint32_t index = head & 0xFF, count = (head >> 8) & 0xFF;
      for (uint32_t i = 0; i < count; ++i) ids.push_back(q[GSP_RELAY_RING + (index + i) % 52]);
      if (overflow) *overflow = (head >> 16) & 0xFF;
      uint32_t next = (head & 0xFF000000u) | ((index + count) % 52);
      if (gsp_swap_word(q, &head, next)) return ids;
    }
  }

  // A screen's framebuffer info: entry e made active and marked new.
  void put_fbinfo(int t, int screen, int entry, uint32_t left, uint32_t right, uint32_t stride,
                  uint32_t format) {
    uint32_t at = fbinfo(t, screen);
    uint32_t e = at + 4 + uint32_t(entry) * 0x1C;
    gt_put_word(e + 4, left);
    gt_put_word(e + 8, right);
    gt_put_word(e + 12, stride);
    gt_put_word(e + 16, format);
    guest_ptr(at)[0] = uint8_t(entry);
    guest_ptr(at)[1] = 1;
  }

  uint32_t* trigger() { return call({0x000C0000}); }
};

// A picture maker that waits until the test opens the gate.
struct PictureGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0};

  static PictureGate*& current() {
    static PictureGate* g = nullptr;
    return g;
  }
  static void maker(double) {
    PictureGate* g = current();
    g->started.fetch_add(1);
    std::unique_lock<std::mutex> lock(g->m);
    g->cv.wait(lock, [g] { return g->open; });
  }
  PictureGate() {
    current() = this;
    gx_set_picture_maker(maker);
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
  ~PictureGate() {
    release();
    gt_wait_for(gt_pictures_settled);
    gx_set_picture_maker(nullptr);
    current() = nullptr;
  }
};

// Starts the GX thread the way the first trigger does.
inline void gt_start_gx_thread() {
  gsp_lock();
  gx_start_thread();
  gsp_unlock();
}

// For a case that plays the GX thread itself, or asks what happens before it
// starts: the thread never ends once started, so after other cases in the
// same process (a program run whole, by hand) the case runs again in a child
// process of its own, and passes only when it passed there. True when it ran
// in the child; the caller then returns.
inline bool gt_ran_without_the_gx_thread() {
  if (!g_gsp.gx_started) return false;
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  qmtest::ChildCommand c = qmtest::own_test_command(name, {});
  c.timeout_s = 300;  // a stall guard: the case itself runs in fake time
  const qmtest::ChildResult child = qmtest::run_own_test(c);
  EXPECT_EQ(child.exit_code, 0) << "in a process of its own:\n" << child.output;
  return true;
}

// A switch set for one test; the GSP reads its switches again at both ends.
struct ScopedSwitch {
  std::string name;
  ScopedSwitch(const char* n, const char* value) : name(n) {
    setenv(n, value, 1);
    gsp_reset_for_tests();
  }
  ~ScopedSwitch() {
    unsetenv(name.c_str());
    gsp_reset_for_tests();
  }
};

// Runs f on a thread of its own; join() waits for it.
struct Background {
  std::atomic<bool> done{false};
  std::thread thread;
  explicit Background(std::function<void()> f)
      : thread([this, f] {
          f();
          done.store(true);
        }) {}
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~Background() { join(); }
};

// Holds the GX thread inside a picture until the gate opens.
struct BusyGxThread {
  PictureGate gate;
  Background asker{[] { gx_request_fi_picture(60000, 0, 0.5); }};
  BusyGxThread() {
    gt_start_gx_thread();
    EXPECT_TRUE(gt_wait_for([this] { return gate.started.load() == 1; }));
  }
  ~BusyGxThread() {
    gate.release();
    asker.join();
  }
};

// Fake time for the waits for the GX thread. A pass of the waiter moves the
// clock on by the time it asked for, or only to the next wake when something
// wakes it every wake_every ns, then calls at(now) with the GSP lock held.
// With real_wait_ns 0 the lock is kept throughout: in fake time nothing else
// gets to run, the GX thread included. Otherwise each pass first waits that
// long on the condition for real, so that the GX thread gets on meanwhile.
struct FakeGxClock {
  std::atomic<int64_t> now{0};
  int64_t wake_every = 0;
  int64_t real_wait_ns = 0;
  std::function<void(int64_t)> at;

  static FakeGxClock*& current() {
    static FakeGxClock* c = nullptr;
    return c;
  }
  static int64_t read() { return current()->now.load(); }
  static void pass(pthread_cond_t* cond, int64_t ns) {
    FakeGxClock* c = current();
    if (c->real_wait_ns > 0) gsp_wait_for(cond, c->real_wait_ns);
    if (c->wake_every > 0 && c->wake_every < ns) ns = c->wake_every;
    const int64_t t = c->now.fetch_add(ns) + ns;
    if (c->at) c->at(t);
  }
  FakeGxClock() {
    current() = this;
    static const GxWaitClock kClock = {read, pass};
    gsp_set_wait_clock_for_tests(&kClock);
  }
  ~FakeGxClock() {
    gsp_set_wait_clock_for_tests(nullptr);
    current() = nullptr;
  }
};
