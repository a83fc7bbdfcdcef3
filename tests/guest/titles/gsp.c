// A game's first steps with the GPU: it registers with gsp::Gpu, counts the
// VBlanks it is given, queues GX commands and waits for their interrupts,
// and writes and reads the hardware registers.
#include "gsp_game.h"

static uint8_t g_list[64] __attribute__((aligned(16)));

int guest_main(uint32_t arg) {
  (void)arg;
  say("gsp title starts");
  GspGame g;
  uint32_t r = gsp_start(&g);
  say("gsp: register %x, thread %u, the block %s, mapped %x", g.register_result, g.thread,
      g.block_handle > 0x1000 && g.block_handle < 0x2000 ? "a table handle" : "no handle", r);

  // VBlanks: interrupts 2 and 3, each with a signal of the event.
  uint32_t top = 0, bottom = 0, other = 0, overflow = 0, timeouts = 0;
  uint64_t t0 = svc_get_system_tick();
  // A window that is slow to present holds the VBlanks back for seconds
  // (a sanitizer on a software driver); only a long silence ends the wait.
  while ((top < 30 || bottom < 30) && timeouts < 20) {
    if (svc_wait1(g.event, 1000000000ll) == RESULT_TIMEOUT) ++timeouts;
    uint8_t ids[52];
    uint32_t n = gsp_take_interrupts(&g, ids, 52, &overflow);
    for (uint32_t i = 0; i < n && i < 52; ++i) {
      if (ids[i] == 2) ++top;
      else if (ids[i] == 3) ++bottom;
      else ++other;
    }
  }
  uint64_t took = svc_get_system_tick() - t0;
  say("vblank: %s, other ids %u, overflow %u, paced %s", top >= 30 && bottom >= 30 ? "30 of each screen" : "too few",
      other, overflow, took >= TICKS_PER_SECOND / 5 ? "yes" : "no");

  // A command list and a fill: interrupts 5 and 0 once the trigger hands them over.
  uint32_t list[8] = {1, (uint32_t)(uintptr_t)g_list, sizeof g_list, 0, 0, 0, 0, 0};
  uint32_t fill[8] = {2, 0x1F000000, 0, 0x1F001000, 0, 0, 0, 0x200};
  gsp_enqueue(&g, list);
  gsp_enqueue(&g, fill);
  uint32_t tr = gsp_trigger(&g);
  uint32_t seen_list = 0, seen_fill = 0;
  timeouts = 0;
  while ((!seen_list || !seen_fill) && timeouts < 3) {
    uint8_t ids[52];
    uint32_t n = gsp_take_interrupts(&g, ids, 52, &overflow);
    for (uint32_t i = 0; i < n && i < 52; ++i) {
      seen_list |= ids[i] == 5;
      seen_fill |= ids[i] == 0;
    }
    if ((!seen_list || !seen_fill) && svc_wait1(g.event, 1000000000ll) == RESULT_TIMEOUT) ++timeouts;
  }
  say("gx: trigger %x; list %s, fill %s; %u left queued", tr, seen_list ? "answered with 5" : "unanswered",
      seen_fill ? "with 0" : "unanswered", gsp_queued(&g));

  // Framebuffer info is taken at the next VBlank.
  gsp_present_top(&g, 1, 0x14100000);
  timeouts = 0;
  while (gsp_top_update_pending(&g) && timeouts < 3) {
    if (svc_wait1(g.event, 1000000000ll) == RESULT_TIMEOUT) ++timeouts;
  }
  say("framebuffer: %s", gsp_top_update_pending(&g) ? "never taken" : "taken at the VBlank");

  // The register shadow: WriteHWRegs, then a read into the static buffer.
  static uint32_t value = 0x12345678;
  static uint32_t back[4] __attribute__((aligned(16)));
  back[0] = back[1] = back[2] = 0xEEEEEEEE;
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x00010082;
  cmd[1] = 0x1000;
  cmd[2] = 4;
  cmd[3] = (4 << 8) | 0x8;
  cmd[4] = (uint32_t)(uintptr_t)&value;
  uint32_t wr = ipc_request(g.session);
  uint32_t* tls = (uint32_t*)(uintptr_t)qm_tls();
  tls[0x180 / 4] = (8 << 14) | 2;
  tls[0x184 / 4] = (uint32_t)(uintptr_t)back;
  cmd[0] = 0x00040080;
  cmd[1] = 0x1000;
  cmd[2] = 12;  // more than the buffer holds
  uint32_t rd = ipc_request(g.session);
  say("registers: write %x, read %x: %08x %08x %08x", wr, rd, back[0], back[1], back[2]);

  svc_close_handle(g.block_handle);
  say("gsp title ends");
  return 0;
}
