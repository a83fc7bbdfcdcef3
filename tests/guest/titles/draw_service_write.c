// The cpu write title with a system service as the writer: cfg's
// GetConfigInfoBlk2 fills the middle 0x800 bytes of one of the drawn
// target's pages (half of each of two rows of tiles) with block 0x000B0001,
// which cfg does not know: it writes 0x800 zero bytes (and says so on its
// "not known, returning zeros" line). The bytes under the range
// are zeros before the draw too: the service puts back the very bytes the
// picture was drawn over. The game flushes nothing there: the service's
// bytes must stand all the same when a picture kept on the GPU lands (at a
// VBlank, which the unchanged bytes allow, or when the transfer reads it),
// and be what the transfer and the copy read.
#include "pica_game.h"

#define WRITER "service write"
#define WRITE_FIRST 0x2400u
#define WRITE_BYTES 0x800u
#define WRITTEN "cfg wrote the range"
#define ZEROED_BLOCK 0x000B0001u
#define UNDER_RANGE 0x00

// The two quadrants under the range white: the block's zeros differ from
// every byte of the picture there.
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
