// The GX command queues: popping commands, the GX thread, the snapshots of
// command lists taken by the enqueue hook, and the pictures frame
// interpolation asks for.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "hle/ipc.h"
#include "runtime/runtime.h"

namespace {

// Not used as it stands: native_game_address turns it into the address to hook, and the code found
// there is checked first.
constexpr uint32_t kEnqueueAddress = 0x289464;

// Atomic because the GX thread loads it with the lock released while gx_set_picture_maker may be
// storing another; it never holds null.
std::atomic<GxPictureMaker> g_picture_maker{gx_make_picture};

// Does no range check of its own, so callers run guest_range_ok first; memcpy keeps the read valid
// at any alignment.
uint32_t guest_u32(uint32_t address) {
  uint32_t v;
  memcpy(&v, guest_ptr(address), 4);
  return v;
}

bool snapshot_slot_ok(int thread, int slot) {
  return thread >= 0 && thread < GSP_MAX_THREADS && slot >= 0 && slot < int(GSP_GXQ_SLOTS);
}

const char* activity_of(uint8_t id) {
  return id == 1 ? "running a PICA command list" : "running a GX command (copy, fill, transfer)";
}

// Around each piece of work the GX thread carries out (lock held).
void take_work() {
  g_gsp.gx_busy.store(1);
  g_gsp.gx_taken.fetch_add(1);
}
// The broadcast wakes, among others, a game thread that the enqueue hook holds until a queue has
// room.
void finish_work() {
  g_gsp.gx_finished.fetch_add(1);
  g_gsp.gx_busy.store(0);
  pthread_cond_broadcast(&g_gsp.idle);
}

// One command popped by the GX thread (lock held on entry and exit).
void run_popped(const GxCommand& c, int thread, int slot) {
  take_work();
  int64_t start = native_now_ns();
  // trigger_ns is cleared once used, so only the first command after a trigger counts towards the
  // average delay.
  if (g_gsp.trigger_ns) {
    g_gsp.trigger_to_start_ns += uint64_t(start - g_gsp.trigger_ns);
    g_gsp.trigger_to_start_n++;
    g_gsp.trigger_ns = 0;
  }
  // Must happen in the same hold of the lock as the pop: the slot is already free, and the enqueue
  // hook could otherwise put the next command's snapshot there first.
  uint32_t* words = c.id == 1 ? gx_take_snapshot(&c, thread, slot) : nullptr;
  gsp_unlock();
  native_set_activity(ACTIVITY_GX, activity_of(c.id));
  // An entry that gx_run_command leaves alone reaches gx_command_done as -1.
  int irq[2] = {-1, -1};
  gx_run_command(&c, words, irq);
  native_set_activity(ACTIVITY_GX, nullptr);
  gsp_lock();
  finish_work();
  uint32_t first_word;
  memcpy(&first_word, &c, 4);
  gx_command_done(first_word, start, irq);
  int64_t end = native_now_ns();
  g_gsp.last_end_ns = end;
  // With spin_us at 50 the thread spins until 50,000 ns after this end; 0 lets the main loop go
  // straight to sleep.
  g_gsp.spin_deadline = kernel_power_saving() ? 0 : end + int64_t(gsp_switches().spin_us) * 1000;
}

// One picture request (lock held on entry and exit).
void run_picture_request() {
  // Number and moment are read in one hold of the lock so that they belong together. Requests 5
  // and 6 made while 4 is in the making are served by one picture, the one for 6, and storing 6 as
  // finished also satisfies the waiter for 5.
  uint32_t number = g_gsp.picture_request;
  g_gsp.picture_making = number;
  take_work();
  double moment = g_gsp.picture_moment;
  const bool timeline = gsp_switches().timeline;
  if (timeline) gsp_timeline("fi begin %u\n", number);
  gsp_unlock();
  native_set_activity(ACTIVITY_GX,
                      "making a picture between two game frames (frame interpolation)");
  g_picture_maker.load()(moment);
  native_set_activity(ACTIVITY_GX, nullptr);
  gsp_lock();
  finish_work();
  g_gsp.picture_finished = number;
  pthread_cond_broadcast(&g_gsp.picture_done);
  if (timeline) gsp_timeline("fi end %u\n", number);
}

// The write-backs asked for (lock held on entry and exit).
void run_write_back_request() {
  const uint32_t number = g_gsp.write_back_request;
  const uint32_t start = g_gsp.write_back_start, end = g_gsp.write_back_end;
  // Back to the empty range, so that requests arriving while this one runs gather a range of their
  // own under a later number.
  g_gsp.write_back_start = 0xFFFFFFFFu;
  g_gsp.write_back_end = 0;
  take_work();
  gsp_unlock();
  native_set_activity(ACTIVITY_GX, "writing back pictures the game's CPU is about to read");
  gx_renderer().write_back_range(start, end);
  native_set_activity(ACTIVITY_GX, nullptr);
  gsp_lock();
  // Stored before finish_work broadcasts, so that a waiter woken by it already finds its number
  // served.
  g_gsp.write_back_finished = number;
  finish_work();
}

void* gx_thread_main(void*) {
  pthread_setname_np(pthread_self(), "qm-gx");
  native_prepare_thread_for_crash_report();
  kernel_helper_thread_start();
  gsp_lock();
  for (;;) {
    // Cleared before the queues are looked at: cleared afterwards, it could wipe out the mark of a
    // command pushed during the look.
    g_gsp.gx_pending.store(0);
    if (!g_gsp.gx_busy.load()) {
      // The game's CPU waits for these.
      if (g_gsp.write_back_request != g_gsp.write_back_finished) {
        run_write_back_request();
        continue;
      }
      bool picture = g_gsp.picture_request != g_gsp.picture_finished;
      GxCommand c;
      int thread = 0, slot = 0;
      // Decides only between commands and pictures; write-backs come before both. Each piece of
      // work restarts the loop, so the order is judged afresh every time.
      if (gsp_switches().game_first) {
        if (gx_pop_command(&c, &thread, &slot)) {
          run_popped(c, thread, slot);
          continue;
        }
        if (picture) {
          run_picture_request();
          continue;
        }
      } else {
        if (picture) {
          run_picture_request();
          continue;
        }
        if (gx_pop_command(&c, &thread, &slot)) {
          run_popped(c, thread, slot);
          continue;
        }
      }
    }
    // Nothing to do: a short spin with yields catches the game's next
    // command sooner than a wake-up would.
    if (g_gsp.spin_deadline) {
      if (native_now_ns() < g_gsp.spin_deadline) {
        // The lock is let go around the yield, or nobody could file a request during the spin.
        gsp_unlock();
        sched_yield();
        gsp_lock();
        continue;
      }
      g_gsp.spin_deadline = 0;
    }
    pthread_cond_wait(&g_gsp.wake, &g_gsp.lock);
  }
  return nullptr;
}

}  // namespace

// Call with the lock held. The queue's first word holds the index of the oldest command in its low
// byte and the count in the next: 0x0302 means three commands from slot 2, and popping one leaves
// 0x0203. Queues are tried in thread order, so a later one is served only when those before it are
// empty.
int gx_pop_command(GxCommand* command, int* thread, int* slot) {
  uint8_t* block = gsp_block();
  if (!block) return 0;
  int threads = g_gsp.thread_count.load();
  for (int t = 0; t < threads; ++t) {
    uint8_t* q = block + GSP_GXQ_OFFSET + uint32_t(t) * GSP_GXQ_STRIDE;
    uint32_t head = gsp_load_word(q);
    for (;;) {
      uint32_t first = head & 0xFF, count = (head >> 8) & 0xFF;
      if (count == 0) break;
      uint32_t s = first % GSP_GXQ_SLOTS;
      // Copied before the swap, because a successful swap gives the slot back to the game, which
      // may refill it at once. If the swap fails the word has changed, and the slot is worked out
      // and copied again.
      memcpy(command, q + GSP_GXQ_FIRST_SLOT + s * 0x20, sizeof *command);
      uint32_t next = (head & 0xFFFF0000u) | ((count - 1) << 8) | ((first + 1) % GSP_GXQ_SLOTS);
      if (gsp_swap_word(q, &head, next)) {
        *thread = t;
        *slot = int(s);
        return 1;
      }
    }
  }
  return 0;
}

// Call with the lock held; it is held again on return but may be dropped in between, so the caller
// must not rely on shared state it read before.
GxWaitEnd gx_write_back_for_cpu(uint32_t start, uint32_t end) {
  if (start >= end) return GX_WAIT_SERVED;
  // The renderer says after each of its entries what is on its way, so this
  // look waits for nothing. A command still running is not waited for: the
  // game waits for its interrupt before it reads what it writes.
  if (!gx_renderer().pictures_pending(start, end)) return GX_WAIT_SERVED;
  if (!g_gsp.gx_started) {
    // The commands ran on this thread.
    gsp_unlock();
    gx_renderer().write_back_range(start, end);
    gsp_lock();
    return GX_WAIT_SERVED;
  }
  // Requests not yet taken merge into one range: 0x1000-0x2000 and 0x5000-0x6000 become
  // 0x1000-0x6000. The number is raised in the same hold of the lock, so whoever takes that number
  // takes this range too.
  g_gsp.write_back_start = std::min(g_gsp.write_back_start, start);
  g_gsp.write_back_end = std::max(g_gsp.write_back_end, end);
  const uint32_t number = ++g_gsp.write_back_request;
  g_gsp.gx_pending.store(1);
  pthread_cond_signal(&g_gsp.wake);
  // Numbers wrap after 2^32 requests: compare by difference.
  auto done = [&] { return int32_t(g_gsp.write_back_finished - number) >= 0; };
  if (done()) return GX_WAIT_SERVED;
  // Only a guest thread has a token to give up, and giving it up lets other guest threads run
  // during the wait.
  const bool release = kernel_current_thread() != nullptr;
  if (release) {
    gsp_unlock();
    kernel_release_token_for("waiting for the GX thread to write back what the CPU reads");
    gsp_lock();
  }
  char what[64];
  snprintf(what, sizeof what, "write-back of %08x-%08x for the CPU", start, end);
  const GxWaitEnd wait = gsp_wait_for_gx(done, GX_WAIT_WHILE_WORKING, what);
  if (release) {
    // The lock is dropped before waiting for the token: a thread holding the token may itself be
    // waiting for this lock, as the enqueue hook does, and neither would move.
    gsp_unlock();
    kernel_reacquire_token();
    gsp_lock();
  }
  // The caller reads on all the same: a stale read after this is traced here.
  if (wait == GX_WAIT_STOPPED)
    fprintf(stderr, "gsp: %s not done: a stop of the guest threads came first\n", what);
  else if (wait != GX_WAIT_SERVED)
    fprintf(stderr,
            "gsp: %s not done: the GX thread sat idle without taking it (gave up after %.0f s)\n",
            what, double(GSP_GX_IDLE_NS) * 1e-9);
  return wait;
}

// False only when a stop of the guest threads ended the wait; giving up on an idle GX thread still
// returns true.
bool gx_land_pictures(uint32_t start, uint32_t end) {
  gsp_lock();
  const GxWaitEnd wait = gx_write_back_for_cpu(start, end);
  gsp_unlock();
  return wait != GX_WAIT_STOPPED;
}

// Detached because its loop has no exit and nobody joins it. Until gx_started is set,
// gx_write_back_for_cpu does the work on the calling thread.
void gx_start_thread() {
  if (g_gsp.gx_started) return;
  pthread_t th;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&th, &attr, gx_thread_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "gsp: cannot start the GX thread (%s)\n", strerror(rc));
    abort();
  }
  g_gsp.gx_started = true;
}

// Call with the lock held. The slot is emptied whether or not the snapshot fits; on a match the
// words pass to the caller, otherwise they are freed. Address and size are compared because a slot
// can still hold the copy of some other command.
uint32_t* gx_take_snapshot(const GxCommand* command, int thread, int slot) {
  if (!snapshot_slot_ok(thread, slot)) return nullptr;
  GxSnapshot& s = g_gsp.snapshots[thread][slot];
  if (!s.words) return nullptr;
  uint32_t* words = s.words;
  bool match = s.address == command->p[0] && s.size == command->p[1];
  s = GxSnapshot{};
  g_gsp.snapshot_count.fetch_sub(1);
  if (match) return words;
  free(words);
  return nullptr;
}

void gx_free_snapshots() {
  for (auto& row : g_gsp.snapshots) {
    for (GxSnapshot& s : row) {
      free(s.words);
      s = GxSnapshot{};
    }
  }
  g_gsp.snapshot_count.store(0);
}

// Runs before the command is in the queue. Each early return only means that no snapshot is taken.
void gx_enqueue_hook(GuestThread* t) {
  const GspSwitches& sw = gsp_switches();
  uint32_t holder = t->cpu.r[0], command_at = t->cpu.r[1];
  if (!native_guest_base || !guest_range_ok(holder, 4)) return;
  uint32_t queue = guest_u32(holder);
  if (queue == 0 || queue % 4 != 0 || !guest_range_ok(queue, GSP_GXQ_STRIDE)) return;
  uint8_t* q = guest_ptr(queue);
  auto full = [&] { return ((gsp_load_word(q) >> 8) & 0xFF) > GSP_GXQ_SLOTS - 1; };

  // A full queue waits for the GX thread to make room, a bounded time.
  for (int tries = 0; tries < 20 && full(); ++tries) {
    // The token is given up for the wait and taken back only after the lock is released. At most
    // 20 rounds of 10 waits are made, then the hook goes on even if the queue is still full.
    kernel_release_token_for("waiting for room in the GX command queue (the GX thread behind)");
    gsp_lock();
    for (int i = 0; i < 10 && full(); ++i) {
      // A busy GX thread looks at the queues again by itself when it finishes; only an idle one
      // needs waking.
      if (!g_gsp.gx_busy.load()) {
        g_gsp.gx_pending.store(1);
        pthread_cond_signal(&g_gsp.wake);
      }
      gsp_wait_for(&g_gsp.idle, 1000000);
    }
    gsp_unlock();
    kernel_reacquire_token();
  }

  if (sw.no_snapshot || !guest_range_ok(command_at, sizeof(GxCommand))) return;
  GxCommand c;
  memcpy(&c, guest_ptr(command_at), sizeof c);
  if (c.id != 1) return;
  // Read again after the wait above. If the queue is still full, no free slot can be named for the
  // snapshot.
  uint32_t head = gsp_load_word(q);
  if (((head >> 8) & 0xFF) > GSP_GXQ_SLOTS - 1) return;

  gsp_lock();
  uint8_t* block = gsp_block();
  uint8_t* area = block ? block + GSP_GXQ_OFFSET : nullptr;
  bool ours = area && q >= area && q < block + GSP_BLOCK_SIZE;
  int thread = ours ? int((q - area) / GSP_GXQ_STRIDE) : -1;
  gsp_unlock();
  if (!ours) return;

  // The game may rewrite the list before the GX thread reaches it; a copy
  // taken now is what it meant to queue.
  uint32_t address = c.p[0], size = c.p[1];
  // Only a list wholly in one memory region is copied; any other runs from
  // guest memory, as far as its region goes.
  if (size > GX_SNAPSHOT_MAX || guest_memory_fit(address, size) != size) return;
  // Rounded up to whole words: 10 bytes take 3 words, and calloc leaves the last two bytes zero.
  // An empty list still gets one word, so null can only mean a failed allocation.
  uint32_t words_n = (size + 3) / 4;
  auto* words = static_cast<uint32_t*>(calloc(words_n ? words_n : 1, 4));
  if (!words) return;
  memcpy(words, guest_ptr(address), size);

  gsp_lock();
  // The slot just past the last queued command: first 2 and count 3 give slot 5, if there are that
  // many slots. A pop since head was read does no harm, as first 3 and count 2 give 5 as well.
  int slot = int(((head & 0xFF) + ((head >> 8) & 0xFF)) % GSP_GXQ_SLOTS);
  GxSnapshot& s = g_gsp.snapshots[thread][slot];
  // A leftover snapshot is replaced, so the count of held snapshots stays the same.
  if (s.words) {
    free(s.words);
  } else {
    g_gsp.snapshot_count.fetch_add(1);
  }
  s = GxSnapshot{address, size, words};
  gsp_unlock();

  // Optional throttle: keep the game from running far ahead of the GX thread.
  if (sw.enq_lag >= 0 && size <= sw.enq_max) {
    // Gives up after 400 sleeps of 250,000 ns, about 100 ms. The running command counts as one; a
    // negative enq_lag turns the throttle off.
    for (int i = 0; i < 400; ++i) {
      gsp_lock();
      long lag = (g_gsp.gx_busy.load() ? 1 : 0) + gsp_queued_commands();
      gsp_unlock();
      if (lag <= sw.enq_lag) break;
      kernel_sleep_ns(250000);
    }
  }
}

// Hooks only if all five code words match, so a game with other code there is left alone. The 32
// bytes checked cover the last word, at offset 28.
void gsp_install_enqueue_hook() {
  struct Word {
    uint32_t offset, word;
  };
  static const Word kWords[] = {
      {0, 0xE92D41F0}, {4, 0xE5902000}, {8, 0xE3520000}, {24, 0xE5D23001}, {28, 0xE353000F}};
  uint32_t address = native_game_address(kEnqueueAddress);
  bool found = native_guest_base && guest_range_ok(address, 32);
  for (const Word& w : kWords) {
    if (!found) break;
    found = guest_u32(address + w.offset) == native_game_code_word(address + w.offset, w.word);
  }
  if (found) {
    native_set_gx_enqueue_hook(address, gx_enqueue_hook);
  } else {
    fprintf(stderr,
            "gsp: the GX enqueue is not where Brambleton (USA) has it: command lists run from "
            "guest memory\n");
  }
}

// Null brings back the built-in maker, so the GX thread can call the pointer without a test.
void gx_set_picture_maker(GxPictureMaker maker) {
  g_picture_maker.store(maker ? maker : gx_make_picture);
}

void gx_make_picture(double moment) {
  FiPicture picture{};
  if (!fi_begin_picture(&picture, moment)) return;
  fi_run_picture(&picture);
  fi_end_picture();
}

// Returns 1 when the picture is finished in time, 0 when the GX thread has not begun it, -1 when
// it has begun but is late, and -2 when it is still on another picture. A late request is not
// withdrawn: the GX thread still serves it afterwards.
int gx_request_fi_picture(int first_ms, int extra_ms, double moment) {
  gsp_lock();
  g_gsp.picture_moment = moment;
  uint32_t n = ++g_gsp.picture_request;
  const bool timeline = gsp_switches().timeline;
  if (timeline) gsp_timeline("fi ask %u (worker %s)\n", n, g_gsp.gx_busy.load() ? "busy" : "idle");
  pthread_cond_signal(&g_gsp.wake);
  int64_t deadline = native_now_ns() + int64_t(first_ms) * 1000000;
  bool extended = false;
  int result = 1;
  // Numbers wrap after 2^32 requests: compare by difference.
  auto finished = [&] { return int32_t(g_gsp.picture_finished - n) >= 0; };
  while (!finished()) {
    // The deadline is a fixed point in time, so being woken for an earlier picture does not
    // lengthen the wait.
    timespec ts{time_t(deadline / 1000000000), long(deadline % 1000000000)};
    int rc = pthread_cond_clockwait(&g_gsp.picture_done, &g_gsp.lock, CLOCK_MONOTONIC, &ts);
    if (rc != ETIMEDOUT || finished()) continue;
    // Extra time is given once, and only to a picture already begun: with 8 and 4 ms the wait ends
    // at 12 ms, or at 8 if it was not begun by then.
    if (!extended && extra_ms > 0 && g_gsp.picture_making == n) {
      deadline += int64_t(extra_ms) * 1000000;
      extended = true;
      continue;
    }
    const char* kind;
    if (g_gsp.picture_making == n) {
      kind = "begun";
      result = -1;
    } else if (g_gsp.picture_making == g_gsp.picture_finished) {
      kind = "not begun";
      result = 0;
    } else {
      kind = "behind the one before";
      result = -2;
    }
    if (timeline) gsp_timeline("fi late %u (%s)\n", n, kind);
    break;
  }
  gsp_unlock();
  return result;
}
