// A game that writes into a render target with its CPU after the GPU drew
// it: a 64x64 RGBA8 target drawn by a command list, one of its four pages
// written by the CPU and flushed with FlushDataCache, then a DisplayTransfer
// (to RGB8) and a TextureCopy from the target. The transfer's output, the
// copy's and the target go into the save data, for the test to compare with
// what the software renderer leaves, and so do the bytes written.
//
// Twice, each over memory of its own:
//  - idle: VBlanks come with nothing queued between the write and the
//    transfer. A renderer that keeps the picture on the GPU lands it then
//    only while the bytes under it are those it was drawn over: the page the
//    game wrote keeps it on its way until the transfer reads it; a writer
//    that puts back the very bytes under the range (UNDER_RANGE) lets the
//    VBlank land it around them;
//  - busy: the transfer and the copy wait in the queue behind lists that keep
//    the GX thread busy until the page is written, so no VBlank lands the
//    picture before the transfer.
//
// draw_service_write.c defines WRITER and the rest of the writer's part
// below to have a system service write instead.
#include "fs_game.h"
#include "pica_game.h"

#define SIZE 64  // the target is SIZE x SIZE
#define TARGET_BYTES (SIZE * SIZE * 4)
#define OUT_BYTES (SIZE * SIZE * 3)  // the transfer writes RGB8
#define PAGE 0x1000u

// Linear heap layout.
#define LIST 0x00000
#define VERTICES 0x01000
#define SCRATCH 0x02000  // what the idle part's fills write
#define DEPTH 0x04000
#define PART(busy) (0x10000u + (busy)*0x10000u)
#define TARGET 0x0000  // inside a part
#define COPY 0x4000
#define TRANSFER 0x8000
#define SPIN 0x30000
#define SPIN_COMMANDS 254  // of 258 words each
#define LINEAR_BYTES 0x80000

// Each long list jumps back to its start up to 4096 times; this many of them
// keep the GX thread busy for seconds at the least.
#define SPIN_LISTS 10
#define BUSY_ATTEMPTS 3

// Interrupt ids.
#define IRQ_PSC0 0
#define IRQ_VBLANK 2
#define IRQ_PPF 4
#define IRQ_P3D 5

typedef struct {
  float x, y, z, w;
  float r, g, b, a;
} Vertex;

static uint32_t g_linear;
static uint32_t g_seen[8];  // interrupts of each id since the start

static void take_interrupts(GspGame* g) {
  uint8_t ids[52];
  uint32_t n = gsp_take_interrupts(g, ids, 52, 0);
  for (uint32_t i = 0; i < n && i < 52; ++i)
    if (ids[i] < 8) ++g_seen[ids[i]];
}

// Waits until interrupt `id` has come `count` times since the start; 0, or 1
// after thirty seconds without any interrupt.
static uint32_t wait_seen(GspGame* g, uint32_t id, uint32_t count) {
  uint32_t timeouts = 0;
  for (;;) {
    take_interrupts(g);
    if (g_seen[id] >= count) return 0;
    if (timeouts >= 30) return 1;
    if (svc_wait1(g->event, 1000000000ll) == RESULT_TIMEOUT) ++timeouts;
  }
}

// The target's bytes before the draw, by offset in the target: never 0x00
// or 0xFF (the picture's), never what the writer writes, unless the writer
// names the bytes under its range (UNDER_RANGE).
static uint8_t old_byte(uint32_t i) {
#ifdef UNDER_RANGE
  if (i >= WRITE_FIRST && i < WRITE_FIRST + WRITE_BYTES) return UNDER_RANGE;
#endif
  return (uint8_t)(0x10 + ((i * 5 + (i >> 7)) & 0x3F));
}

// Bytes [first, first + size) of the target written with the CPU and flushed.
static uint32_t write_target(GspGame* g, uint32_t target, uint32_t first, uint32_t size,
                             uint8_t (*byte)(uint32_t)) {
  volatile uint32_t* p = (volatile uint32_t*)(uintptr_t)(target + first);
  for (uint32_t i = first; i < first + size; i += 4)
    p[(i - first) / 4] =
        byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | (uint32_t)byte(i + 3) << 24;
  return gsp_flush_data_cache(g, target + first, size);
}

// The writer, unless the including title has its own: the target's bytes
// [WRITE_FIRST, WRITE_FIRST + WRITE_BYTES) written over the picture by
// write_range, WRITTEN naming it in the lines, the picture's colours and
// writer_start's set-up.
#ifndef WRITER
#define WRITER "cpu write"
#define WRITE_FIRST (2 * PAGE)
#define WRITE_BYTES PAGE
#define WRITTEN "the page written and flushed"

// The quadrants' colours; one has alpha 0.
static const float kQuadrantColours[4][4] = {
    {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 0, 1, 0}};

static uint32_t writer_start(void) { return 0; }

// The game's bytes, by offset in the target: never 0x00 or 0xFF.
static uint8_t game_byte(uint32_t i) { return (uint8_t)(0x80 + ((i * 3 + (i >> 5)) & 0x3F)); }

// The range written with the CPU and flushed; at is its first byte.
static uint32_t write_range(GspGame* g, uint32_t at) {
  return write_target(g, at - WRITE_FIRST, WRITE_FIRST, WRITE_BYTES, game_byte);
}
#endif

// Four quadrants of two triangles each in flat colours, channels 0 or 1,
// covering the target: every renderer draws them to the same bytes.
static void make_vertices(void) {
  static const uint8_t kCorners[6] = {0, 1, 2, 2, 1, 3};
  Vertex* v = (Vertex*)(uintptr_t)(g_linear + VERTICES);
  for (int q = 0; q < 4; ++q) {
    const float x0 = (q & 1) ? 0.0f : -1.0f, y0 = (q & 2) ? 0.0f : -1.0f;
    for (int k = 0; k < 6; ++k) {
      Vertex* p = &v[q * 6 + k];
      const int c = kCorners[k];
      p->x = x0 + (float)(c & 1);
      p->y = y0 + (float)(c >> 1);
      p->z = -0.5f;
      p->w = 1;
      p->r = kQuadrantColours[q][0], p->g = kQuadrantColours[q][1];
      p->b = kQuadrantColours[q][2], p->a = kQuadrantColours[q][3];
    }
  }
}

// The list that draws the quadrants into target: colour read and written,
// no depth, no blending, no texture; the vertex colour as it comes.
static uint32_t write_draw(uint32_t target) {
  PicaList l = {(uint32_t*)(uintptr_t)(g_linear + LIST), 0};
  pl_write(&l, 0x11D, pica_phys8(target));
  pl_write(&l, 0x11C, pica_phys8(g_linear + DEPTH));
  pl_write(&l, 0x117, 0);  // RGBA8
  pl_write(&l, 0x116, 3);
  pl_write(&l, 0x11E, SIZE | (SIZE - 1) << 12);
  pl_write(&l, 0x06E, SIZE | (SIZE - 1) << 12);
  pl_write(&l, 0x112, 0xF);
  pl_write(&l, 0x113, 0xF);
  pl_write(&l, 0x114, 0);
  pl_write(&l, 0x115, 0);
  pl_write(&l, 0x040, 0);  // no culling
  pl_write(&l, 0x041, f24(SIZE / 2.0f));
  pl_write(&l, 0x042, f31(2.0f / SIZE));
  pl_write(&l, 0x043, f24(SIZE / 2.0f));
  pl_write(&l, 0x044, f31(2.0f / SIZE));
  pl_write(&l, 0x068, 0);
  pl_write(&l, 0x04D, f24(-1));
  pl_write(&l, 0x04E, 0);
  pl_write(&l, 0x06D, 1);
  pl_write(&l, 0x065, 0);      // no scissor
  pl_write(&l, 0x100, 0);      // no blending
  pl_write(&l, 0x102, 3);      // logic operation: copy
  pl_write(&l, 0x104, 0);      // no alpha test
  pl_write(&l, 0x105, 0);      // no stencil test
  pl_write(&l, 0x107, 0xF00);  // RGBA written; no depth test or write

  // mov o0, v0; mov o1, v1; end.
  const uint32_t full = 0xF | 0x1B << 5 | 0x1B << 14;
  const uint32_t program[3] = {0x13u << 26 | 0 << 21 | 0 << 12, 0x13u << 26 | 1 << 21 | 1 << 12,
                               0x22u << 26};
  pl_write(&l, 0x2CB, 0);
  pl_port(&l, 0x2CC, program, 3);
  pl_write(&l, 0x2D5, 0);
  pl_port(&l, 0x2D6, &full, 1);
  pl_write(&l, 0x2BA, 0x7FFF0000);  // entry 0
  pl_write(&l, 0x2BB, 0x76543210);
  pl_write(&l, 0x2BC, 0xFEDCBA98);
  pl_write(&l, 0x2B9, 0xA0000000 | 1);
  pl_write(&l, 0x242, 1);
  pl_write(&l, 0x04F, 2);
  const uint32_t maps[2] = {0x03020100, 0x0B0A0908};  // position, colour
  pl_run(&l, 0x050, maps, 2);
  pl_write(&l, 0x2BD, 3);

  // One loader: float x4, float x4.
  pl_write(&l, 0x200, pica_phys8(g_linear + VERTICES));
  pl_write(&l, 0x201, 0xF | 0xF << 4);
  pl_write(&l, 0x202, 1u << 28);
  const uint32_t loader[3] = {0, 0x10, (uint32_t)sizeof(Vertex) << 16 | 2u << 28};
  pl_run(&l, 0x203, loader, 3);
  const uint32_t none[3] = {0, 0, 0};
  for (uint32_t j = 1; j < 12; ++j) pl_run(&l, 0x203 + 3 * j, none, 3);

  pl_write(&l, 0x080, 0);  // no texture
  pl_write(&l, 0x0E0, 0);
  // Stage 0 takes the vertex colour, stages 1-5 pass it on.
  const uint32_t stage0[5] = {0, 0, 0, 0, 0};
  pl_run(&l, 0x0C0, stage0, 5);
  static const uint32_t kStage[5] = {0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
  const uint32_t pass[5] = {0x00F | 0x00F << 16, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) pl_run(&l, kStage[i], pass, 5);

  pl_write(&l, 0x227, 0);
  pl_write(&l, 0x228, 24);
  pl_write(&l, 0x22A, 0);
  pl_masked(&l, 0x25E, 0 << 8, 0x2);  // triangles
  pl_write(&l, 0x22E, 1);
  return pl_finish(&l);
}

// The target's old bytes written and flushed, then its draw queued.
static uint32_t queue_draw(GspGame* g, uint32_t target) {
  const uint32_t r = write_target(g, target, 0, TARGET_BYTES, old_byte);
  const uint32_t bytes = write_draw(target);
  gx_list(g, (const uint32_t*)(uintptr_t)(g_linear + LIST), bytes);
  return r;
}

// What reads the target: a DisplayTransfer to RGB8 and a TextureCopy of
// whole rows of tiles, no gaps (both made on the GPU by the hardware
// renderers).
static void queue_reads(GspGame* g, uint32_t part) {
  gx_transfer(g, part + TARGET, part + TRANSFER, SIZE | SIZE << 16, SIZE | SIZE << 16,
              0 << 8 | 1 << 12);
  const uint32_t line = SIZE * 8 * 4 / 16;
  gx_texture_copy(g, part + TARGET, part + COPY, TARGET_BYTES, line, line);
}

static const struct {
  const char* what;
  uint32_t offset, size;
} kRead[3] = {{"transfer", TRANSFER, OUT_BYTES},
              {"copy", COPY, TARGET_BYTES},
              {"target", TARGET, TARGET_BYTES}};

// Whatever is still on its way to the part's memory lands.
static void invalidate_part(GspGame* g, uint32_t part) {
  for (int i = 0; i < 3; ++i) gsp_invalidate_data_cache(g, part + kRead[i].offset, kRead[i].size);
}

// The transfer's output, the copy's and the target, each read after
// InvalidateDataCache over it, saved as /<name>_<what>.bin.
static void save_part(GspGame* g, uint32_t part, const char* name) {
  for (int i = 0; i < 3; ++i) {
    const uint32_t at = part + kRead[i].offset;
    uint32_t r = gsp_invalidate_data_cache(g, at, kRead[i].size);
    char path[32];
    qm_format(path, sizeof path, "/%s_%s.bin", name, kRead[i].what);
    if (!r) r = fs_save_file(path, (const void*)(uintptr_t)at, kRead[i].size);
    if (r) say("%s: the %s not saved (%x)", name, kRead[i].what, r);
  }
}

// Whether guest memory holds the picture outside the written range: bytes
// 0x00 and 0xFF only. Read without InvalidateDataCache, to see when a
// renderer that keeps it on the GPU has landed it.
static int picture_landed(uint32_t target) {
  const volatile uint8_t* t = (const volatile uint8_t*)(uintptr_t)target;
  for (uint32_t i = 0; i < TARGET_BYTES; ++i)
    if ((i < WRITE_FIRST || i >= WRITE_FIRST + WRITE_BYTES) && t[i] != 0 && t[i] != 0xFF) return 0;
  return 1;
}

// Drawn, the range written, then VBlanks with nothing queued: a renderer
// that keeps the picture on the GPU lands it at one of them (the OpenGL one
// at the GX thread's next entry, which a fill elsewhere gives it) when the
// bytes under it are still those it was drawn over. The reads come once the
// rest of the target shows the picture, or after four seconds' worth of
// VBlanks without it.
static void run_idle(GspGame* g) {
  const uint32_t part = g_linear + PART(0), target = part + TARGET;
  take_interrupts(g);
  const uint32_t p3d = g_seen[IRQ_P3D];
  uint32_t r = queue_draw(g, target);
  gsp_trigger(g);
  if (wait_seen(g, IRQ_P3D, p3d + 1)) {
    say("idle: the draw's interrupt never came");
    return;
  }
  if (!r) r = write_range(g, target + WRITE_FIRST);
  if (r) say("idle: the write failed (%x)", r);
  uint32_t vblanks = 0, missing = 0;
  int landed = 0;
  while (!landed && !missing && vblanks < 240) {
    take_interrupts(g);
    missing = wait_seen(g, IRQ_VBLANK, g_seen[IRQ_VBLANK] + 1);
    ++vblanks;
    const uint32_t filled = g_seen[IRQ_PSC0];
    gx_fill2(g, g_linear + SCRATCH, vblanks, g_linear + SCRATCH + 0x100, 0, 0, 0);
    gsp_trigger(g);
    if (!missing) missing = wait_seen(g, IRQ_PSC0, filled + 1);
    landed = picture_landed(target);
  }
  if (missing) {
    say("idle: the VBlanks or the fills' interrupts stopped");
    return;
  }
  say("idle: " WRITTEN "; the picture %s (VBlanks waited: %u)",
      landed ? "landed with the GX thread idle" : "still on its way", vblanks);
  const uint32_t ppf = g_seen[IRQ_PPF];
  queue_reads(g, part);
  gsp_trigger(g);
  if (wait_seen(g, IRQ_PPF, ppf + 2)) {
    say("idle: the transfer's or the copy's interrupt never came");
    return;
  }
  save_part(g, part, "idle");
}

// A list that keeps the GX thread busy until the game lets it go: writes to
// a register nothing reads, then a jump back to its own start. Lists run
// from guest memory as the GX thread reaches them, so the game ends the loop
// by turning the jump's kick into one more such write.
#define KICK 0x000F023Cu
#define NO_KICK 0x000F0001u
static volatile uint32_t* g_kick;  // the kick's header

static uint32_t make_spin_list(void) {
  uint32_t* w = (uint32_t*)(uintptr_t)(g_linear + SPIN);
  // A command of one value and 255 more for register 0x001, and a word of
  // padding: its value, header, values and padding are all this word.
  const uint32_t n = SPIN_COMMANDS * 258;
  for (uint32_t i = 0; i < n; ++i) w[i] = 0x0FFF0001u;
  PicaList l = {w + n, 0};
  const uint32_t bytes = n * 4 + 32;
  pl_write(&l, 0x238, bytes / 8);
  pl_write(&l, 0x23A, pica_phys8(g_linear + SPIN));
  pl_write(&l, 0x23C, 1);
  pl_write(&l, 0x000, 0);
  g_kick = w + n + 5;
  return bytes;
}

// Drawn, then long lists, the transfer and the copy queued at one trigger:
// the GX thread goes from one command to the next without a moment idle.
// The range is written while the long lists run, then the game lets them
// go. Should they end by themselves first (the game's thread held back for
// seconds), the reads may have come before the write: again, from the old
// bytes.
static void run_busy(GspGame* g) {
  const uint32_t part = g_linear + PART(1), target = part + TARGET;
  const uint32_t spin_bytes = make_spin_list();
  uint32_t attempt = 0, busy = 0;
  while (!busy && attempt < BUSY_ATTEMPTS) {
    ++attempt;
    *g_kick = KICK;
    take_interrupts(g);
    const uint32_t p3d = g_seen[IRQ_P3D], ppf = g_seen[IRQ_PPF];
    uint32_t r = queue_draw(g, target);
    for (int i = 0; i < SPIN_LISTS; ++i)
      gx_list(g, (const uint32_t*)(uintptr_t)(g_linear + SPIN), spin_bytes);
    queue_reads(g, part);
    gsp_trigger(g);
    if (wait_seen(g, IRQ_P3D, p3d + 1)) {
      say("busy: the draw's interrupt never came");
      return;
    }
    if (!r) r = write_range(g, target + WRITE_FIRST);
    if (r) say("busy: the write failed (%x)", r);
    // The last long list not yet done: the reads come after the write.
    take_interrupts(g);
    busy = g_seen[IRQ_P3D] < p3d + 1 + SPIN_LISTS;
    *g_kick = NO_KICK;
    if (wait_seen(g, IRQ_P3D, p3d + 1 + SPIN_LISTS) || wait_seen(g, IRQ_PPF, ppf + 2)) {
      say("busy: the long lists', the transfer's or the copy's interrupts never came");
      return;
    }
    if (!busy) invalidate_part(g, part);
  }
  if (!busy) {
    say("busy: the long lists ended before the write, %u times", attempt);
    return;
  }
  say("busy: " WRITTEN " while the GX thread ran the long lists (attempt %u)", attempt);
  save_part(g, part, "busy");
}

// What the writer writes, written again into memory of the game's own and
// saved as /written.bin: the test's reference for the range.
static void save_written(GspGame* g) {
  static uint8_t written[WRITE_BYTES] __attribute__((aligned(4)));
  uint32_t r = write_range(g, (uint32_t)(uintptr_t)written);
  if (!r) r = fs_save_file("/written.bin", written, WRITE_BYTES);
  if (r) say("the written bytes not saved (%x)", r);
}

int guest_main(uint32_t arg) {
  (void)arg;
  say(WRITER " title starts");
  GspGame g;
  uint32_t r = gsp_start(&g);
  srv_init();
  uint32_t fs_open, fs = fs_start(&fs_open);
  g_linear = linear_alloc(LINEAR_BYTES);
  say(WRITER ": gsp %x, fs %x, linear memory %s", r, fs, g_linear ? "given" : "refused");
  if (r || fs || !g_linear || writer_start()) return 1;
  make_vertices();
  run_idle(&g);
  run_busy(&g);
  save_written(&g);
  say(WRITER " title ends");
  return 0;
}
