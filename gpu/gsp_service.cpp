// The gsp::Gpu service: its commands, the hardware-register shadow, the
// screens' framebuffer records and the trigger that runs the GX queues.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu_internal.h"
#include "hle/ipc.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/video.h"

namespace {

constexpr uint32_t kRegisterResultFirst = 0x2A07;

uint32_t guest_word(uint32_t address) {
  uint32_t v = 0;
  if (native_guest_base && guest_range_ok(address, 4)) memcpy(&v, guest_ptr(address), 4);
  return v;
}

// The end of [start, start + size) inside the 32-bit space.
uint32_t range_end(uint32_t start, uint32_t size) {
  uint64_t end = uint64_t(start) + size;
  return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(end);
}

// How many words of a guest buffer at address lie inside the guest space.
uint32_t words_inside(uint32_t address, uint32_t words) {
  uint64_t room = (NATIVE_GUEST_SPACE - address) / 4;
  return words < room ? words : uint32_t(room);
}

// The guest address of a host pointer into the command buffer.
uint32_t guest_address_of(const uint32_t* cmd) {
  return uint32_t(reinterpret_cast<const uint8_t*>(cmd) - native_guest_base);
}

// --- the commands ----------------------------------------------------------

void write_registers(GuestThread*, uint32_t* cmd, bool masked) {
  uint32_t offset = cmd[1], size = cmd[2], data = cmd[4], mask = masked ? cmd[6] : 0;
  uint32_t* regs = gsp_shadow();
  if (offset >= GSP_LCD_FIRST && offset <= GSP_LCD_LAST) g_gsp.lcd_flag = 1;
  uint32_t first = 0;
  if (size >= 4) {
    first = guest_word(data);
    if (offset <= 0x41FFFF) {
      uint32_t index = offset / 4;
      uint32_t n = words_inside(data, size / 4);
      if (masked) n = words_inside(mask, n);
      if (n > GSP_SHADOW_WORDS - index) n = GSP_SHADOW_WORDS - index;
      // Landed before the GSP lock was taken.
      const uint8_t* src = guest_ptr(data);
      const uint8_t* msk = guest_ptr(mask);
      if (!masked) memcpy(regs + index, src, size_t(n) * 4);
      for (uint32_t i = 0; masked && i < n; ++i) {
        uint32_t v, m;
        memcpy(&v, src + 4 * i, 4);
        memcpy(&m, msk + 4 * i, 4);
        regs[index + i] = (v & m) | (regs[index + i] & ~m);
      }
    }
  }
  const char* kind = masked ? "WithMask" : "";
  kernel_trace("gsp: WriteHWRegs%s %06x size=%x first=%08x", kind, offset, size, first);
  if (gsp_switches().screen_log && offset <= 0x3FFFFF) {
    fprintf(stderr, "gsp: WriteHWRegs%s %06x size %x: %08x\n", kind, offset, size, first);
  }
  ipc_reply(cmd, (cmd[0] & 0xFFFF0000u) | 0x40, 0);
}

void cmd_write_registers(GuestThread* t, uint32_t* cmd) { write_registers(t, cmd, false); }
void cmd_write_registers_masked(GuestThread* t, uint32_t* cmd) { write_registers(t, cmd, true); }

// The reply buffer is the caller's static buffer: no more words than its
// descriptor gives room for are written.
void cmd_read_registers(GuestThread*, uint32_t* cmd) {
  uint32_t offset = cmd[1], size = cmd[2];
  uint32_t at = guest_address_of(cmd) + IPC_COMMAND_WORDS * 4;
  uint32_t desc = guest_word(at), reply = guest_word(at + 4);
  uint32_t n = size / 4;
  uint32_t room = (desc & 0xF) == 2 ? (desc >> 14) / 4 : 0;
  if (n > room) n = room;
  if (reply != 0 && size >= 4 && n > 0) {
    n = words_inside(reply, n);
    std::vector<uint32_t> words(n);
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t reg = uint64_t(offset) + 4ull * i;
      words[i] = g_gsp.shadow && reg <= 0x41FFFF ? g_gsp.shadow[reg / 4] : 0;
    }
    pica_game_write(reply, words.data(), uint64_t(n) * 4);
  }
  ipc_reply(cmd, (cmd[0] & 0xFFFF0000u) | 0x40, 0);
}

void cmd_buffer_swap(GuestThread*, uint32_t* cmd) {
  int screen = int(cmd[1] & 1);
  ScreenFramebufferRecord& r = g_gsp.records[screen];
  r.left = cmd[3];
  r.stride = cmd[5];
  r.format = cmd[6] & 7;
  r.updated = 1;
  r.right = screen == 0 && (cmd[6] & 0x20) ? cmd[4] : 0;
  ipc_reply(cmd, 0x00050040, 0);
}

// The game's CPU wrote these bytes: they stand over any picture still on
// its way there from the GPU.
void cmd_flush_data_cache(GuestThread*, uint32_t* cmd) {
  uint32_t address = cmd[1], size = cmd[2];
  pica_game_flushed(address, range_end(address, size));
  if (gsp_switches().list_log) fprintf(stderr, "gsp: FlushDataCache %08x size %x\n", address, size);
  ipc_reply(cmd, (cmd[0] & 0xFFFF0000u) | 0x40, 0);
}

// The game's CPU is about to read what the GPU wrote there: every picture
// still on its way to those bytes lands first.
void cmd_invalidate_data_cache(GuestThread*, uint32_t* cmd) {
  const uint32_t address = cmd[1], size = cmd[2];
  // The game reads those bytes once this replies: cut short by a stop, the
  // request is issued again.
  if (gx_write_back_for_cpu(address, range_end(address, size)) == GX_WAIT_STOPPED)
    kernel_note_read_cut_short();
  ipc_reply(cmd, (cmd[0] & 0xFFFF0000u) | 0x40, 0);
}

void cmd_set_lcd_force_black(GuestThread*, uint32_t* cmd) {
  if (gsp_switches().screen_log) fprintf(stderr, "gsp: SetLcdForceBlack %u\n", cmd[1] & 0xFF);
  ipc_reply(cmd, (cmd[0] & 0xFFFF0000u) | 0x40, 0);
}

void cmd_register_relay_queue(GuestThread*, uint32_t* cmd) {
  uint32_t flags = cmd[1], event_handle = cmd[3];
  KernelObject* block = g_gsp.block.load();
  uint32_t result = 0;
  if (!block) {
    block = kernel_object_new(KOBJ_SHMEM);  // its reference is the service's
    block->size = GSP_BLOCK_SIZE;
    g_gsp.block.store(block, std::memory_order_release);
    result = kRegisterResultFirst;
  }
  int thread = g_gsp.thread_count.load();
  if (thread < GSP_MAX_THREADS) {
    g_gsp.thread_count.store(thread + 1);
  } else {
    thread = GSP_MAX_THREADS - 1;
  }
  // The event is signalled long after this request: the service keeps a
  // reference, so closing the handle does not free it under the GX thread.
  KernelObject* event = kernel_handle_retain(event_handle);
  if (event && event->kind != KOBJ_EVENT) {
    kernel_object_release(event);
    event = nullptr;
  }
  kernel_object_release(g_gsp.events[thread].exchange(event));
  kernel_trace("gsp: RegisterInterruptRelayQueue flags=%x event=%x (%s) -> thread %d", flags,
               event_handle, event ? "ok" : "BAD HANDLE", thread);
  kernel_object_retain(block);  // taken over by the new handle
  uint32_t handle = kernel_handle_alloc(block);
  ipc_reply(cmd, 0x00130082, result);
  cmd[2] = uint32_t(thread);
  cmd[3] = 0x04000000;
  cmd[4] = handle;
}

void cmd_unregister(GuestThread*, uint32_t* cmd) { ipc_reply(cmd, 0x00140040, 0); }

void cmd_trigger(GuestThread* t, uint32_t* cmd);

void cmd_silent(GuestThread*, uint32_t* cmd) { ipc_reply(cmd, (cmd[0] & 0xFFFF0000u) | 0x40, 0); }

typedef void (*GspCommandFn)(GuestThread* t, uint32_t* cmd);

// One row per command id 0x00-0x1F; null rows are the unhandled ones.
constexpr GspCommandFn kCommands[0x20] = {
    nullptr,                     // 0x00
    cmd_write_registers,         // 0x01
    cmd_write_registers_masked,  // 0x02
    nullptr,                     // 0x03
    cmd_read_registers,          // 0x04
    cmd_buffer_swap,             // 0x05
    nullptr,                     // 0x06
    nullptr,                     // 0x07
    cmd_flush_data_cache,        // 0x08
    cmd_invalidate_data_cache,   // 0x09
    nullptr,                     // 0x0A
    cmd_set_lcd_force_black,     // 0x0B
    cmd_trigger,                 // 0x0C
    nullptr,                     // 0x0D
    nullptr,                     // 0x0E
    nullptr,                     // 0x0F
    cmd_silent,                  // 0x10
    nullptr,                     // 0x11
    nullptr,                     // 0x12
    cmd_register_relay_queue,    // 0x13
    cmd_unregister,              // 0x14
    nullptr,                     // 0x15
    cmd_silent,                  // 0x16
    cmd_silent,                  // 0x17
    cmd_silent,                  // 0x18
    cmd_silent,                  // 0x19
    cmd_silent,                  // 0x1A
    nullptr,                     // 0x1B
    nullptr,                     // 0x1C
    nullptr,                     // 0x1D
    cmd_silent,                  // 0x1E
    cmd_silent,                  // 0x1F
};

// --- the trigger -----------------------------------------------------------

struct QueueScan {
  int queued = 0;
  uint32_t largest_list = 0;
};

QueueScan scan_queues() {
  QueueScan s;
  uint8_t* block = gsp_block();
  if (!block) return s;
  int threads = g_gsp.thread_count.load();
  for (int t = 0; t < threads; ++t) {
    uint8_t* q = block + GSP_GXQ_OFFSET + uint32_t(t) * GSP_GXQ_STRIDE;
    uint32_t head = gsp_load_word(q);
    uint32_t first = head & 0xFF, count = (head >> 8) & 0xFF;
    s.queued += int(count);
    for (uint32_t i = 0; i < count && i < GSP_GXQ_SLOTS; ++i) {
      const uint8_t* c = q + GSP_GXQ_FIRST_SLOT + ((first + i) % GSP_GXQ_SLOTS) * 0x20;
      uint32_t size;
      memcpy(&size, c + 8, 4);
      if (c[0] == 1 && size > s.largest_list) s.largest_list = size;
    }
  }
  return s;
}

void log_queued_lists(GuestThread* caller) {
  uint8_t* block = gsp_block();
  if (!block) return;
  int slot = caller ? caller->slot : kernel_current_slot();
  int threads = g_gsp.thread_count.load();
  for (int t = 0; t < threads; ++t) {
    uint8_t* q = block + GSP_GXQ_OFFSET + uint32_t(t) * GSP_GXQ_STRIDE;
    uint32_t head = gsp_load_word(q);
    uint32_t first = head & 0xFF, count = (head >> 8) & 0xFF;
    for (uint32_t i = 0; i < count && i < GSP_GXQ_SLOTS; ++i) {
      const uint8_t* c = q + GSP_GXQ_FIRST_SLOT + ((first + i) % GSP_GXQ_SLOTS) * 0x20;
      if (c[0] != 1) continue;
      uint32_t va, size;
      memcpy(&va, c + 4, 4);
      memcpy(&size, c + 8, 4);
      fprintf(stderr, "gsp: queued list va %08x size %x (queue %d, slot %u/%u, thread %d)\n", va,
              size, t, i, count, slot);
    }
  }
}

void wake_gx_thread() {
  g_gsp.gx_pending.store(1);
  pthread_cond_signal(&g_gsp.wake);
}

void end_synchronous_trigger() {
  if (g_gsp.sync_triggers.fetch_sub(1) == 1) gsp_deliver_held_interrupts();
}

// The queued commands run here, on the game's thread, between releases of
// the GSP lock.
void run_inline() {
  const GspSwitches& sw = gsp_switches();
  g_gsp.trigger_ns = 0;
  g_gsp.sync_triggers.fetch_add(1);
  g_gsp.gx_busy.store(1);
  if (sw.timeline) gsp_timeline("inline begin\n");
  GxCommand c;
  int thread, slot;
  while (gx_pop_command(&c, &thread, &slot)) {
    g_gsp.gx_taken.fetch_add(1);
    int64_t start = native_now_ns();
    uint32_t* words = c.id == 1 ? gx_take_snapshot(&c, thread, slot) : nullptr;
    int irq[2] = {-1, -1};
    gsp_unlock();
    gx_run_command(&c, words, irq);
    gsp_lock();
    g_gsp.gx_finished.fetch_add(1);
    uint32_t first_word;
    memcpy(&first_word, &c, 4);
    gx_command_done(first_word, start, irq);
  }
  g_gsp.gx_busy.store(0);
  pthread_cond_broadcast(&g_gsp.idle);
  // Asked for meanwhile: the GX thread may have looked and left them to this
  // run. Woken, it is late until it looks again, not idle.
  if (g_gsp.picture_request != g_gsp.picture_finished ||
      g_gsp.write_back_request != g_gsp.write_back_finished)
    wake_gx_thread();
  if (sw.timeline) gsp_timeline("inline end\n");
  g_gsp.last_end_ns = native_now_ns();
  end_synchronous_trigger();
}

// Outstanding GX work: the command being carried out (or a wake not yet
// seen by the GX thread) plus every queued command.
int outstanding_work() {
  int n = g_gsp.gx_busy.load() ? 1 : g_gsp.gx_pending.load() ? 1 : 0;
  return n + gsp_queued_commands();
}

// The GX thread runs the commands while the caller waits a bounded time.
void wait_for_gx_thread() {
  g_gsp.sync_triggers.fetch_add(1);
  // A first short wait with the token held: small lists end within it.
  if (outstanding_work() > 0) gsp_wait_for(&g_gsp.idle, 100000);
  bool gave_token = false;
  if (outstanding_work() > 0 && !gsp_switches().wait_holds && kernel_current_thread()) {
    gsp_unlock();
    kernel_release_token_for("waiting for the GX thread to finish small command lists");
    gave_token = true;
    gsp_lock();
  }
  gsp_wait_for_gx([] { return outstanding_work() == 0; }, GX_WAIT_TOTAL, "the trigger's commands");
  end_synchronous_trigger();
  if (gave_token) {
    gsp_unlock();
    kernel_reacquire_token();
    gsp_lock();
  }
}

void cmd_trigger(GuestThread* t, uint32_t* cmd) {
  const GspSwitches& sw = gsp_switches();
  gx_start_thread();
  if (sw.list_log) log_queued_lists(t);
  if (sw.timeline) gsp_timeline("trigger by k%d\n", t ? t->slot : kernel_current_slot());
  int64_t now = native_now_ns();
  if (g_gsp.last_end_ns) {
    g_gsp.irq_to_trigger_ns += uint64_t(now - g_gsp.last_end_ns);
    g_gsp.irq_to_trigger_n++;
    g_gsp.last_end_ns = 0;
  }
  if (!g_gsp.gx_busy.load()) g_gsp.trigger_ns = now;

  uint32_t limit = sw.sync_max;
  QueueScan scan;
  if (limit) scan = scan_queues();
  static const bool opengl = video_uses_opengl() != 0;
  bool inline_allowed = !sw.no_inline && !opengl;
  bool too_large = scan.largest_list > limit;
  if (inline_allowed && limit) {
    if (scan.queued == 0) {
      wake_gx_thread();
    } else if (too_large || g_gsp.gx_busy.load()) {
      wake_gx_thread();
      if (!too_large) wait_for_gx_thread();
    } else {
      run_inline();
    }
  } else {
    wake_gx_thread();
    if (scan.queued != 0 && limit != 0 && !too_large) wait_for_gx_thread();
  }
  ipc_reply(cmd, 0x000C0040, 0);
}

// --- the screens -------------------------------------------------------------

// Physical to guest: video memory and main memory; 0 for anything else.
uint32_t guest_of_physical(uint32_t physical) {
  if (physical >= 0x18000000 && physical <= 0x18E1FFFF) return physical + 0x07000000;
  if (physical >= 0x20000000 && physical <= 0x27FFFFFF) return physical - 0x0C000000;
  return 0;
}

void framebuffer_from_lcd_regs(int screen) {
  if (!g_gsp.shadow) return;
  uint32_t base = 0x400468 + uint32_t(screen) * 0x100;
  auto reg = [](uint32_t offset) { return g_gsp.shadow[offset / 4]; };
  uint32_t select = reg(base + 0x10);
  uint32_t physical = select & 1 ? reg(base + 4) : reg(base);
  uint32_t address = guest_of_physical(physical);
  if (!address) return;
  ScreenFramebufferRecord& r = g_gsp.records[screen];
  r.left = address;
  r.format = reg(base + 8) & 7;
  r.stride = reg(base + 0x28);
  r.updated = 1;
  r.right = 0;
}

// The game's buffers a command reads (WriteHWRegs' data, and the mask of
// WriteHWRegsWithMask) land before the GSP lock: a landing waits for the GX
// thread, which takes that lock.
void land_what_it_reads(const uint32_t* cmd) {
  const uint32_t id = cmd[0] >> 16;
  if (id == 0x01 || id == 0x02) pica_game_read(cmd[4], cmd[2]);
  if (id == 0x02) pica_game_read(cmd[6], cmd[2]);
}

}  // namespace

void gsp_gpu_service(GuestThread* thread, uint32_t* cmd, KernelObject*) {
  land_what_it_reads(cmd);
  if (kernel_read_cut_short()) return;
  gsp_lock();
  uint32_t id = cmd[0] >> 16;
  GspCommandFn fn = id < 0x20 ? kCommands[id] : nullptr;
  if (fn) {
    fn(thread, cmd);
  } else {
    // A line each time, unlike the ports without a handler: a game that
    // keeps sending one shows how often.
    fprintf(stderr, "svc: unhandled gsp::Gpu command %08x (replying success)\n", cmd[0]);
    cmd_silent(thread, cmd);
  }
  gsp_unlock();
}

int gsp_get_screens(ScreenFramebufferRecord* top, ScreenFramebufferRecord* bottom) {
  gsp_lock();
  if (g_gsp.lcd_flag) {
    framebuffer_from_lcd_regs(0);
    framebuffer_from_lcd_regs(1);
  }
  ScreenFramebufferRecord t = g_gsp.records[0], b = g_gsp.records[1];
  gsp_unlock();
  if (t.updated && fi_picture_current() && video_stereo_mode() == 0) t.left = FI_PICTURE_ADDRESS;
  if (top) *top = t;
  if (bottom) *bottom = b;
  return t.updated ? 1 : b.updated != 0;
}
