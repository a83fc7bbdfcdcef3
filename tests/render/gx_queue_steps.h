// The game's own road to the GPU for the screen steps: GX commands written
// into its queue in the GSP shared block and announced with the trigger,
// carried out by the runtime's GX thread, their ends learnt from the
// interrupts the game registered for. Reads, frees and the host's reads then
// meet the GX thread as they meet it in a game: at work or idle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "hle/kernel_internal.h"
#include "tests/gpu/gsp_test_util.h"
#include "tests/render/screen_steps.h"
#include "tests/support/wait_for.h"

namespace qmtest::screen {

// Guest memory of the game's side of the queue, after the shared block: the
// word naming its queue and the command it is about to queue.
constexpr uint32_t QUEUE_HOLDER = kBlockAddress + GSP_BLOCK_SIZE;
constexpr uint32_t QUEUE_STAGED = QUEUE_HOLDER + 0x40;
// The long lists of busy_elsewhere: their words, vertices and a target far
// from every picture the steps look at.
constexpr uint32_t BUSY_LIST = 0x14140000;
constexpr uint32_t BUSY_VERTICES = 0x14120000;
constexpr uint32_t BUSY_TARGET = 0x1F300000, BUSY_DEPTH = 0x1F500000;
constexpr uint32_t BUSY_SIZE = 64;  // pixels a side, RGBA8
constexpr uint32_t BUSY_DRAWS = 300;

// The interrupt a GX command ends with, or -1 for none.
inline int gx_interrupt_of(uint8_t id, const uint32_t p[7]) {
  switch (id) {
    case 0:
      return GSP_IRQ_DMA;
    case 1:
      return GSP_IRQ_P3D;
    case 2:
      return p[0] ? GSP_IRQ_PSC0 : p[3] ? GSP_IRQ_PSC1 : -1;
    case 3:
    case 4:
      return GSP_IRQ_PPF;
    default:
      return -1;
  }
}

// A list's register write of `reg` given a new value (every one in the
// list): the scenes name fixed addresses that a second scene must not share.
inline void relocate(std::vector<uint32_t>* list, uint32_t reg, uint32_t value) {
  std::vector<uint32_t>& w = *list;
  for (size_t i = 0; i + 1 < w.size();) {
    const uint32_t header = w[i + 1];
    const uint32_t extra = (header >> 20) & 0xFF;
    if ((header & 0xFFFF) == reg && extra == 0) w[i] = value;
    i += 2 + extra;
    i += i & 1;  // commands start on 8 bytes
  }
}

inline uint32_t physical8(uint32_t guest) {
  return (guest >= 0x1F000000 ? guest - 0x07000000 : guest + 0x0C000000) / 8;
}

// One game thread that uses the GX queue: registered for interrupts, the
// shared block mapped, the GX thread started by its first trigger. Every
// trigger hands the commands to the GX thread and returns at once
// (ZUM_GX_SYNC_MAX=0): none runs inline on the test thread, and the trigger
// never waits for the GX thread, so the next step may meet it at work.
// Needs guest memory and a started renderer (start_queued_renderer).
class GxQueueGame {
 public:
  // Whether the GX thread is carrying something out, and the commands still
  // queued.
  struct GxWork {
    int busy, queued;
    int total() const { return busy + queued; }
  };

  GxQueueGame() : game_(make_game()) {
    game_.start(1);
    event_ = kernel_handle_retain(game_.events[0]);
    EXPECT_NE(event_, nullptr);
    gt_put_word(QUEUE_HOLDER, game_.queue(0));
    hook_thread_.cpu.r[0] = QUEUE_HOLDER;
    hook_thread_.cpu.r[1] = QUEUE_STAGED;
    current() = this;
  }
  ~GxQueueGame() {
    wait_done();
    current() = nullptr;
    kernel_object_release(event_);
  }
  GxQueueGame(const GxQueueGame&) = delete;
  GxQueueGame& operator=(const GxQueueGame&) = delete;

  static GxQueueGame*& current() {
    static GxQueueGame* g = nullptr;
    return g;
  }

  // One command into the queue and the trigger, as the game's code does:
  // the enqueue hook first (the list's snapshot; room in a full queue),
  // then the command, then TriggerCmdReqQueue. Returns at once.
  void queue(uint8_t id, std::initializer_list<uint32_t> params) {
    const GxCommand c = gx_command(id, params);
    const int irq = gx_interrupt_of(id, c.p);
    if (irq >= 0)
      ++wanted_[irq];
    else
      ++silent_;
    memcpy(guest_ptr(QUEUE_STAGED), &c, sizeof c);
    gx_enqueue_hook(&hook_thread_);
    wait_for_room();
    game_.enqueue(0, c);
    game_.trigger();
  }

  // Waits as the game does for everything queued so far: each command's
  // interrupt through the registered event, and for commands that raise
  // none, the queue empty with the GX thread idle. False (and a failure)
  // when the bound passes first.
  bool wait_done(int bound_ms = kBoundMs) {
    if (!wait_for_interrupts([this] { return all_ended(); }, bound_ms)) return false;
    if (silent_ == 0) return true;
    silent_ = 0;
    return wait_drained(bound_ms);
  }

  // Waits until the GX thread sleeps on its wake condition: idle, and the
  // short spin after its last command over, so that work asked of it now
  // must wake it.
  bool wait_asleep(int bound_ms = kBoundMs) {
    const bool asleep = qmtest::wait_for(
        [] {
          gsp_lock();
          const bool sleeping = !g_gsp.gx_busy.load() && g_gsp.spin_deadline == 0;
          gsp_unlock();
          return sleeping;
        },
        bound_ms);
    EXPECT_TRUE(asleep) << "the GX thread never went to sleep";
    return asleep;
  }

  // n long lists that draw far from everything else (BUSY_DRAWS draws each)
  // queued; returns as soon as the GX thread has taken the first, busy with
  // them for a while yet.
  // The busy lists' target, `side` pixels a side (BUSY_SIZE unless set):
  // their many draws keep the GX thread at work whatever its size, and a
  // smaller one costs a renderer that draws on the CPU less.
  void busy_side(uint32_t side) {
    if (side == busy_side_) return;
    busy_side_ = side;
    busy_written_ = false;
  }

  void busy_elsewhere(int n) {
    if (!busy_written_) write_busy_list();
    const uint64_t lists = got_[GSP_IRQ_P3D];
    for (int i = 0; i < n; ++i) queue(1, {BUSY_LIST, busy_bytes_});
    const int queued = outstanding().queued;
    // Taken once the GX thread is at work on it, has fewer queued, or has
    // already finished one (a fast one may end before the first look).
    EXPECT_TRUE(qmtest::wait_for(
        [&] {
          take_interrupts();
          const GxWork w = outstanding();
          return w.busy || w.queued < queued || got_[GSP_IRQ_P3D] > lists;
        },
        kBoundMs))
        << "the GX thread never took the busy work";
  }

  // A scene's memory and list written, then the list queued. Scenes share
  // their addresses: the list queued with the one before is waited for.
  void queue_scene(const PicaScene& s) {
    wait_for_interrupts([&] { return got_[GSP_IRQ_P3D] >= scene_lists_; }, kBoundMs);
    for (const PicaSceneBlock& b : s.memory)
      memcpy(guest_ptr(b.address), b.bytes.data(), b.bytes.size());
    memcpy(guest_ptr(s.list_address), s.list.data(), s.list.size() * 4);
    queue(1, {s.list_address, uint32_t(s.list.size() * 4)});
    scene_lists_ = wanted_[GSP_IRQ_P3D];
  }

  // GX work not finished.
  GxWork outstanding() const {
    gsp_lock();
    const GxWork w{g_gsp.gx_busy.load() ? 1 : 0, gsp_queued_commands()};
    gsp_unlock();
    return w;
  }

 private:
  static constexpr int kBoundMs = 120000;  // a loaded machine, a sanitizer's pace

  static GspGame make_game() {
    setenv("ZUM_GX_SYNC_MAX", "0", 1);  // read again by the GSP's reset
    return GspGame();
  }

  bool all_ended() const {
    for (int i = 0; i < 7; ++i)
      if (got_[i] < wanted_[i]) return false;
    return true;
  }

  // The relay queue read out, as the game's interrupt handler does.
  void take_interrupts() {
    bool overflow = false;
    for (int id : game_.take_interrupts(0, &overflow))
      if (id >= 0 && id < 7) ++got_[id];
    EXPECT_FALSE(overflow) << "the relay queue overflowed: interrupts lost";
  }

  bool wait_for_interrupts(const std::function<bool()>& done, int bound_ms) {
    const int64_t deadline = int64_t(kernel_now_ns()) + int64_t(bound_ms) * 1000000;
    for (;;) {
      take_interrupts();
      if (done()) return true;
      kernel_lock();
      bool signalled;
      while (!(signalled = kernel_try_acquire(event_, nullptr, event_->pulse_gen)) &&
             kernel_wait_deadline(deadline)) {
      }
      kernel_unlock();
      if (signalled) continue;
      take_interrupts();
      if (done()) return true;
      ADD_FAILURE() << "no end of the GX work within " << bound_ms << " ms: " << waiting_for();
      return false;
    }
  }

  std::string waiting_for() const {
    std::string s;
    for (int i = 0; i < 7; ++i)
      s += "interrupt " + std::to_string(i) + ": " + std::to_string(got_[i]) + " of " +
           std::to_string(wanted_[i]) + "; ";
    return s + "outstanding " + std::to_string(outstanding().total());
  }

  // The queue empty and the GX thread idle: the idle condition is broadcast
  // at every command's end.
  bool wait_drained(int bound_ms) {
    const int64_t deadline = native_now_ns() + int64_t(bound_ms) * 1000000;
    gsp_lock();
    while (g_gsp.gx_busy.load() || gsp_queued_commands() > 0) {
      const int64_t left = deadline - native_now_ns();
      if (left <= 0) break;
      gsp_wait_for(&g_gsp.idle, left);
    }
    const bool drained = !g_gsp.gx_busy.load() && gsp_queued_commands() == 0;
    gsp_unlock();
    EXPECT_TRUE(drained) << "the GX queue not drained within " << bound_ms << " ms";
    return drained;
  }

  // A full queue (15 commands) takes the next one once the GX thread has
  // popped one; the hook's own wait for room is short.
  void wait_for_room() {
    const int64_t deadline = native_now_ns() + int64_t(kBoundMs) * 1000000;
    gsp_lock();
    while (game_.queued(0) >= GSP_GXQ_SLOTS && native_now_ns() < deadline)
      gsp_wait_for(&g_gsp.idle, deadline - native_now_ns());
    gsp_unlock();
    ASSERT_LT(game_.queued(0), GSP_GXQ_SLOTS) << "no room in the GX queue";
  }

  // Flat boxes over a target of their own, drawn BUSY_DRAWS times.
  void write_busy_list() {
    PicaScene s = pica_scene_flat_boxes("busy", BUSY_TARGET, busy_side_, busy_side_, 0,
                                        {{0, 0, 16, 16, 1}, {2, 2, 14, 14, 6}, {4, 4, 12, 12, 3}});
    relocate(&s.list, 0x200, physical8(BUSY_VERTICES));
    relocate(&s.list, 0x11C, physical8(BUSY_DEPTH));
    PicaListBuilder again;
    for (uint32_t i = 1; i < BUSY_DRAWS; ++i) {
      again.write(0x227, 0);
      again.write(0x228, 18);
      again.write(0x22A, 0);
      again.write(0x25E, 0, 0x2);
      again.write(0x22E, 1);
    }
    s.list.insert(s.list.end(), again.words().begin(), again.words().end());
    ASSERT_EQ(s.memory.size(), 1u) << "flat boxes read their vertices alone";
    memcpy(guest_ptr(BUSY_VERTICES), s.memory[0].bytes.data(), s.memory[0].bytes.size());
    memcpy(guest_ptr(BUSY_LIST), s.list.data(), s.list.size() * 4);
    busy_bytes_ = uint32_t(s.list.size() * 4);
    busy_written_ = true;
  }

  GspGame game_;
  KernelObject* event_ = nullptr;
  GuestThread hook_thread_{};
  uint64_t wanted_[7] = {}, got_[7] = {};
  uint64_t silent_ = 0;       // commands queued since the last wait that raise no interrupt
  uint64_t scene_lists_ = 0;  // list interrupts wanted up to the last scene's list
  bool busy_written_ = false;
  uint32_t busy_bytes_ = 0, busy_side_ = BUSY_SIZE;
};

// run_gx's twin: the command through the game's queue and the GX thread,
// returning once its interrupt came (the sequences' steps expect it done).
// The GX thread is idle again then, so that on the software renderer and on
// Vulkan a child may take either road from one sequence to the next; under
// OpenGL the renderer's context stays with the thread that ran the first
// command, and a child takes one road throughout (start_queued_renderer).
inline void run_gx_queued(uint8_t id, std::initializer_list<uint32_t> params) {
  GxQueueGame* game = GxQueueGame::current();
  if (!game) {
    ADD_FAILURE() << "run_gx_queued without a GxQueueGame";
    return;
  }
  game->queue(id, params);
  game->wait_done();
}

// start_renderer for a child whose GX commands run on the GX thread. OpenGL
// is set up on a thread of its own, as at a game's start, and the GX thread
// takes its context at its first command. What the test thread then asks of
// the OpenGL renderer itself finds no context there: a write-back of
// everything goes through the GX thread (gx_land_pictures).
inline bool start_queued_renderer(const std::string& kind) {
  if (kind != "opengl") return start_renderer(kind);
  renderer_kind = kind;
  video_set_bottom_elsewhere(1);
  setenv("ZUM_NO_PRELOAD", "1", 1);
  setenv("QM_TEST_GL_PICA_SHADERS", "1", 1);
  enter_own_gl_folder();
  if (qmtest::gl_prepare_renderer() != 0) {
    printf("unavailable: no OpenGL\n");
    return false;
  }
  pica_vk_host.uses_opengl = [] { return 1; };
  pica_vk_host.gl_init = pica_gl_start;
  pica_vk_start_renderer();
  if (!pica_gl_active()) {
    ADD_FAILURE() << "the OpenGL renderer did not start on a machine that has OpenGL";
    return false;
  }
  return true;
}

}  // namespace qmtest::screen
