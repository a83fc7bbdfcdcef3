// A game slower than the display: one new frame every third VBlank, for a
// 25 s, so that the frame loop's 2 s checks see a dip.
#include "gsp_game.h"

int guest_main(uint32_t arg) {
  (void)arg;
  say("frames title starts");
  GspGame g;
  uint32_t r = gsp_start(&g);
  say("frames: gsp %x", r);
  uint64_t end = svc_get_system_tick() + 25 * TICKS_PER_SECOND;
  // The frame loop gives a VBlank between presents. The first present on a
  // busy host compiles the presenter's shaders, over a second with a cold
  // cache: until the first frame only 5 s without any interrupt means the
  // VBlanks stopped. Later presents take under a second, and so must every
  // wait: VBlanks that stall now and then are a fault too.
  uint32_t vblanks = 0, frames = 0, stopped = 0;
  while (svc_get_system_tick() < end && !stopped) {
    if (svc_wait1(g.event, frames ? 1000000000ll : 5000000000ll) == RESULT_TIMEOUT) stopped = 1;
    uint8_t ids[52];
    uint32_t n = gsp_take_interrupts(&g, ids, 52, 0);
    for (uint32_t i = 0; i < n && i < 52; ++i) {
      if (ids[i] != 2) continue;
      if (++vblanks % 3 != 0) continue;
      uint32_t e = frames++ & 1;
      gsp_present_top(&g, e, 0x14100000 + e * 0x46500);
    }
  }
  say("frames: %s", stopped ? "VBlanks stopped" : "one frame every third VBlank");
  return 0;
}
