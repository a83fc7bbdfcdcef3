// Interrupts into the relay queues, the VBlank, the framebuffer info taken at
// each VBlank and the frame timing of the game's top-screen swaps.
#include <cstdio>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "hle/ipc.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "video/video.h"

namespace {

// Interrupt ids go into each registered thread's relay queue in the shared block, and that
// thread's event is then signalled. While a synchronous trigger runs they wait in a held list,
// which is emptied in order when the trigger ends. A VBlank tick is delivered at once or, with too
// much GX work outstanding, held until a finished command leaves the queues short. Delivery takes
// the framebuffer info before raising the two screen interrupts, and a top-screen swap found there
// drives the frame timing. Much of the shared state in g_gsp is not atomic: gsp_vblank takes the
// GSP lock for it, and run_inline calls gx_command_done with that lock held.
constexpr uint32_t kSliderStateAddress = 0x1FF81080;

bool held_contains(int id) {
  int n = g_gsp.held_count.load();
  for (int i = 0; i < n; ++i) {
    if (g_gsp.held[i] == id) return true;
  }
  return false;
}

// Without a registered block there is no queue to write to, so only the trace event remains of the
// interrupt.
void deliver_now(int id) {
  kernel_evtrace(32, uint32_t(id), 0);
  if (gsp_block()) gsp_push_interrupt(id);
}

double ms_between(int64_t later, int64_t earlier) { return double(later - earlier) / 1e6; }

// At each top-screen swap: the game's frame interval and what took the time.
void time_top_swap(uint32_t frame, uint32_t left) {
  int64_t now = native_now_ns();
  int64_t prev = g_gsp.last_swap_ns.exchange(now);
  uint64_t vk[12];
  gsp_vk_counters(vk);
  uint32_t commands = g_gsp.commands_run.load();
  // The first swap has no predecessor and so no interval, but it still stores the baselines below
  // for the second one.
  if (prev) {
    double t = ms_between(now, prev);
    if (t > 200) {
      g_gsp.last_slow_ms.store(t);
      g_gsp.last_slow_frame.store(frame);
      g_gsp.slow_frames.fetch_add(1);
    }
    GxFrameStats& f = gx_frame_stats;
    double longest = f.frame_max_ms.load();
    // A failed exchange reloads longest, so the loop ends once t is stored or another thread has
    // stored a value at least as large.
    while (t > longest && !f.frame_max_ms.compare_exchange_weak(longest, t)) {
    }
    // The counts are cumulative: a 60 ms frame adds one to over10, over20 and over50 alike.
    if (t > 10) f.over10.fetch_add(1);
    if (t > 20) f.over20.fetch_add(1);
    if (t > 50) {
      f.over50.fetch_add(1);
      f.over50_this_check.fetch_add(1);
    }
    double hitch = gsp_switches().hitch_ms;
    if (hitch > 0 && t > hitch) {
      const uint64_t* was = g_gsp.vk_at_swap;
      // The counters only accumulate, so a frame's share is the growth since the last swap:
      // 5,000,000 ns more at scale 1e6 prints as 5.0 ms. This needs the old baseline, which is why
      // it is overwritten only after the print.
      auto grew = [&](int i, double scale) { return double(vk[i] - was[i]) / scale; };
      fprintf(stderr,
              "hitch: at %.0f ms frame %u took %.1f ms: GX lists %.1f (draws %.1f, flush %.1f), "
              "GPU waits %.1f, write-backs %.1f, hashing %.1f, GX commands %u, main loop longest "
              "pass %.1f ms (input %.1f, VBlank %.1f, cheats %.1f, video %.1f); waits by cause: "
              "targets %.1f, GX commands %.1f, set reuse %.1f + %.1f\n",
              double(now) / 1e6, frame, t, grew(0, 1e6), grew(1, 1e6), grew(3, 1e6),
              grew(4, 1e6), grew(5, 1e6), grew(6, 1e6), commands - g_gsp.commands_at_swap,
              native_tick_max_gap_ms.load(), native_step_max_ms[0].load(),
              native_step_max_ms[1].load(), native_step_max_ms[2].load(),
              native_step_max_ms[3].load(), grew(8, 1e6), grew(9, 1e6), grew(10, 1e6),
              grew(11, 1e6));
    }
  }
  memcpy(g_gsp.vk_at_swap, vk, sizeof vk);
  g_gsp.commands_at_swap = commands;
  native_tick_max_gap_ms.store(0);
  for (auto& step : native_step_max_ms) step.store(0);
  if (left != g_gsp.last_top_address) g_gsp.address_changes++;
  g_gsp.last_top_address = left;
}

}  // namespace

// Callers read this array by fixed index, so the order must match theirs. Index 7 is in
// microseconds and the rest in nanoseconds, hence a scale of 1e3 for it and 1e6 for the others.
void gsp_vk_counters(uint64_t out[12]) {
  const PicaVkStats& v = pica_vk_stats;
  const uint64_t values[12] = {v.list_ns,     v.draw_ns,          v.texture_ns, v.flush_ns,
                               v.wait_gpu_ns, v.write_back_ns,    v.hash_ns,    v.gpu_us,
                               v.wait_textures_ns, v.wait_gx_ns, v.wait_desc_a_ns,
                               v.wait_desc_b_ns};
  memcpy(out, values, sizeof values);
}

void gsp_raise_interrupt(int id) {
  if (g_gsp.sync_triggers.load() == 0) {
    deliver_now(id);
    return;
  }
  // One VBlank per screen per batch; other repeats are all delivered.
  if (held_contains(id)) {
    if (id == GSP_IRQ_VBLANK_TOP || id == GSP_IRQ_VBLANK_BOTTOM) return;
    if (g_gsp.twice_messages < 5) {
      g_gsp.twice_messages++;
      fprintf(stderr, "gsp: interrupt %d twice in one held batch (both delivered)\n", id);
    }
  }
  int n = g_gsp.held_count.load();
  if (n < GSP_HELD_MAX) {
    g_gsp.held[n] = id;
    g_gsp.held_count.store(n + 1);
  }
}

// Calls deliver_now directly, since gsp_raise_interrupt could put the ids back in the list being
// emptied. The ids go out in the order they were raised.
void gsp_deliver_held_interrupts() {
  int n = g_gsp.held_count.load();
  for (int i = 0; i < n; ++i) deliver_now(g_gsp.held[i]);
  g_gsp.held_count.store(0);
}

void gsp_push_interrupt(int id) {
  uint8_t* block = gsp_block();
  if (!block) return;
  int threads = g_gsp.thread_count.load();
  for (int t = 0; t < threads; ++t) {
    uint8_t* q = block + uint32_t(t) * GSP_RELAY_STRIDE;
    uint32_t head = gsp_load_word(q);
    for (;;) {
      // Byte 0 of the header is the first used slot, byte 1 the count. With header 0x00000302 the
      // id goes to slot (2 + 3) % GSP_RELAY_ENTRIES and the next header is 0x00000402.
      uint32_t index = head & 0xFF, count = (head >> 8) & 0xFF;
      uint32_t next;
      if (count > GSP_RELAY_ENTRIES - 1) {
        next = head | 0x10000;  // the overflow byte: the id is lost
      } else {
        // Written before the header swap, so the new count never covers a slot that has not been
        // filled. A retry works out the slot again from the header it then has.
        std::atomic_ref<uint8_t>(q[GSP_RELAY_RING + (index + count) % GSP_RELAY_ENTRIES])
            .store(uint8_t(id), std::memory_order_relaxed);
        next = (head & 0xFFFF00FFu) | ((count + 1) << 8);
      }
      if (gsp_swap_word(q, &head, next)) break;
    }
    // Signalled even when the queue was full, so the thread still wakes to drain it.
    if (KernelObject* event = g_gsp.events[t].load()) kernel_signal_event(event);
  }
}

void gx_command_done(uint32_t first_word, int64_t start_ns, const int irq[2]) {
  uint64_t elapsed = uint64_t(native_now_ns() - start_ns);
  // The low three bits give 0 to 7, which index the per-id totals directly.
  uint32_t id = first_word & 7;
  g_gsp.id_ns[id] += elapsed;
  g_gsp.id_count[id]++;
  gx_frame_stats.gx_command_ns.fetch_add(elapsed);
  for (int i = 0; i < 2; ++i) {
    if (irq[i] != -1) gsp_raise_interrupt(irq[i]);
  }
  // The command's own interrupts go out first, then a VBlank held for lag, once at most one
  // command is still queued. Without a block there is no queue to count.
  if (g_gsp.vblank_held.load() && (!gsp_block() || gsp_queued_commands() <= 1)) {
    if (gsp_switches().timeline) gsp_timeline("vblank (held, delivered)\n");
    gsp_deliver_vblank();
    g_gsp.stat_late++;
  }
}

void gsp_vblank() {
  const GspSwitches& sw = gsp_switches();
  if (sw.trace_window_start >= 0) {
    static uint64_t ticks = 0;
    // The window is given in seconds and counted at 60 ticks each: start 2 and length 1 open it at
    // tick 120 and close it at tick 180. A negative start turns it off.
    uint64_t open = uint64_t(sw.trace_window_start * 60);
    uint64_t close = uint64_t((sw.trace_window_start + sw.trace_window_length) * 60);
    if (ticks == open) {
      kernel_set_trace(1);
      fprintf(stderr, "zum: trace window opens\n");
    }
    if (ticks == close) {
      kernel_set_trace(0);
      fprintf(stderr, "zum: trace window closes\n");
    }
    ++ticks;
  }
  gsp_lock();
  // The running command counts as one on top of the queued ones: busy with two queued is a lag of
  // 3, held if max_lag is 2. A max_lag of 0 or less never holds.
  int lag = (g_gsp.gx_busy.load() ? 1 : 0) + gsp_queued_commands();
  g_gsp.stat_ticks++;
  gx_frame_stats.vblanks.fetch_add(1);
  if (sw.max_lag > 0 && lag > sw.max_lag) {
    if (sw.timeline) gsp_timeline("vblank held (lag %d)\n", lag);
    g_gsp.stat_held++;
    gx_frame_stats.vblanks_held.fetch_add(1);
    g_gsp.vblank_held.store(1);
    // Only the first hold in a row sets the time, so several held ticks merge into one delivery
    // and the total covers the whole delay.
    if (!g_gsp.held_since) g_gsp.held_since = native_now_ns();
  } else {
    if (sw.timeline) gsp_timeline("vblank\n");
    if (sw.land_after_vblank) gsp_deliver_vblank();
    // Write-backs are retired only while no GX command is running. The switch chooses whether the
    // game hears of the VBlank before or after that.
    if (!sw.no_vblank_write_back && !g_gsp.gx_busy.load()) pica_vk_retire_write_backs();
    if (!sw.land_after_vblank) gsp_deliver_vblank();
  }
  gsp_unlock();
}

void gsp_deliver_vblank() {
  kernel_evtrace(33, 0, 0);
  int64_t now = native_now_ns();
  // Also clears an earlier held VBlank, so a tick delivered on time replaces it instead of adding
  // a second one.
  g_gsp.vblank_held.store(0);
  g_gsp.vblanks_given.fetch_add(1);
  g_gsp.last_given_ns.store(now);
  if (g_gsp.held_since) {
    g_gsp.held_total_ns += uint64_t(now - g_gsp.held_since);
    g_gsp.held_since = 0;
  }
  if (native_guest_base) {
    float depth = 0;
    uint32_t slider = 0;
    if (video_stereo_mode() != 0 && qm_settings_stereo(&depth, nullptr) != 0) {
      // The guest word receives the float's bit pattern, not a converted integer; it stays 0 when
      // stereo is off.
      memcpy(&slider, &depth, 4);
    }
    memcpy(guest_ptr(kSliderStateAddress), &slider, 4);
  }
  if (gsp_block()) {
    // Taken before the interrupts, so a game woken by them finds its update flags already cleared.
    gsp_take_framebuffer_info(0);
    gsp_take_framebuffer_info(1);
  }
  gsp_raise_interrupt(GSP_IRQ_VBLANK_TOP);
  gsp_raise_interrupt(GSP_IRQ_VBLANK_BOTTOM);
}

void gsp_take_framebuffer_info(int screen) {
  uint8_t* block = gsp_block();
  if (!block) return;
  ScreenFramebufferRecord& r = g_gsp.records[screen];
  bool took = false;
  int threads = g_gsp.thread_count.load();
  for (int t = 0; t < threads; ++t) {
    uint8_t* info =
        block + GSP_FBINFO_OFFSET + uint32_t(t) * GSP_FBINFO_STRIDE + uint32_t(screen) * GSP_FBINFO_SCREEN;
    std::atomic_ref<uint8_t> update(info[1]);
    // The acquire load pairs with the game's writes to the entry. The flag is cleared only after
    // the copy, so that the game does not reuse the entry while it is being read.
    if (update.load(std::memory_order_acquire) == 0) continue;
    uint32_t active = std::atomic_ref<uint8_t>(info[0]).load(std::memory_order_relaxed) & 1;
    uint32_t e[7];
    // Two 28-byte entries follow a 4-byte header: active 0 reads from info + 4, active 1 from info
    // + 32.
    memcpy(e, info + 4 + active * 0x1C, sizeof e);
    r.left = e[1];
    r.stride = e[3];
    r.format = e[4] & 7;
    r.updated = 1;
    r.right = screen == 0 && (e[4] & 0x20) ? e[2] : 0;
    update.store(0, std::memory_order_release);
    // From here gsp_get_screens uses this record again instead of rebuilding it from the LCD
    // registers.
    g_gsp.lcd_flag = 0;
    took = true;
    if (gsp_switches().screen_log) {
      fprintf(stderr,
              "gsp: swap screen %d thread %d entry %u: active %u left %08x right %08x format %08x "
              "select %08x\n",
              screen, t, active, e[0], e[1], e[2], e[4], e[5]);
    }
  }
  // Several threads may have flagged the same screen; the last one's record stands and they count
  // as one swap.
  if (!took) return;
  if (screen == 0) {
    uint32_t frame = gsp_top_frame_count.fetch_add(1) + 1;
    time_top_swap(frame, r.left);
  } else {
    g_gsp.bottom_swaps++;
  }
}

// Each field is loaded on its own, so a swap during the call can mix values of two frames. The
// start time is 0 before the first swap.
void gx_slow_frame_info(GxSlowFrameInfo* out) {
  GxSlowFrameInfo info{};
  info.slow_frames = g_gsp.slow_frames.load();
  info.last_slow_frame = g_gsp.last_slow_frame.load();
  info.last_slow_ms = g_gsp.last_slow_ms.load();
  info.game_frames = gsp_top_frame_count.load();
  info.frame_start_ms = double(g_gsp.last_swap_ns.load()) / 1e6;
  *out = info;
}
