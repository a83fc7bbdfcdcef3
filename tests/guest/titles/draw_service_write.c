// The cpu write title with a system service as the writer: cfg's
// GetConfigInfoBlk2 fills the middle 0x800 bytes of one of the drawn
// target's pages (half of each of two rows of tiles) with block 0x000B0001,
// which cfg does not know: it writes 0x800 zero bytes (and says so on its
// "not known, returning zeros" line). The game flushes nothing there: the
// service's bytes must stand when a picture kept on the GPU lands, and be
// what the transfer and the copy read.
#include "pica_game.h"

#define WRITER "service write"
#define WRITE_FIRST 0x2400u
#define WRITE_BYTES 0x800u
#define WRITTEN "cfg wrote the range"
#define ZEROED_BLOCK 0x000B0001u

// The two quadrants under the range white: the block's bytes (zeros) are
// never 0xFF, so every one of them differs from the picture's.
static const float kQuadrantColours[4][4] = {
    {1, 1, 1, 1}, {1, 1, 1, 1}, {0, 0, 1, 1}, {1, 0, 1, 0}};

static uint32_t g_cfg;

static uint32_t writer_start(void) {
  const uint32_t r = srv_get_service(&g_cfg, "cfg:u");
  if (r) say(WRITER ": cfg:u not opened (%x)", r);
  return r;
}

static uint32_t write_range(GspGame* g, uint32_t at) {
  (void)g;
  return cfg_get_config_block(g_cfg, ZEROED_BLOCK, at, WRITE_BYTES);
}

#include "draw_cpu_write.c"
