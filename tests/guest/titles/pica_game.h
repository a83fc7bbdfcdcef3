// What a game's graphics library does for it: GPU memory from the linear
// heap, PICA command lists written word by word, GX commands queued and
// their interrupts awaited, finished pictures handed to the display.
#pragma once

#include "gsp_game.h"

// Guest addresses as the GPU registers hold them: physical, in units of 8.
static inline uint32_t pica_phys8(uint32_t guest) {
  uint32_t physical = guest >= 0x1F000000u ? guest - 0x07000000u : guest + 0x0C000000u;
  return physical >> 3;
}

// A float in the GPU's short forms: 7 exponent bits (bias 63) and `mantissa`
// bits of fraction (16 for float24, 23 for the viewport's float31).
static inline uint32_t pica_float(float f, int mantissa) {
  union {
    float f;
    uint32_t u;
  } v = {f};
  uint32_t sign = v.u >> 31, e = (v.u >> 23) & 0xFF, m = v.u & 0x7FFFFF;
  if (e == 0) return sign << (7 + mantissa);
  int x = (int)e - 127 + 63;
  if (x <= 0) return sign << (7 + mantissa);
  if (x > 127) x = 127;
  return sign << (7 + mantissa) | (uint32_t)x << mantissa | m >> (23 - mantissa);
}
static inline uint32_t f24(float f) { return pica_float(f, 16); }
static inline uint32_t f31(float f) { return pica_float(f, 23); }
static inline uint32_t f32_bits(float f) {
  union {
    float f;
    uint32_t u;
  } v = {f};
  return v.u;
}

// A command list being written: each command is its first value, then the
// header, then the further values, padded to 8 bytes.
typedef struct {
  uint32_t* words;
  uint32_t count;
} PicaList;

static inline void pl_command(PicaList* l, uint32_t reg, uint32_t mask, int consecutive,
                              const uint32_t* values, uint32_t n) {
  l->words[l->count++] = values[0];
  l->words[l->count++] = reg | (mask & 15) << 16 | (n - 1) << 20 | (consecutive ? 1u << 31 : 0);
  for (uint32_t i = 1; i < n; ++i) l->words[l->count++] = values[i];
  if (l->count & 1) l->words[l->count++] = 0;
}
static inline void pl_write(PicaList* l, uint32_t reg, uint32_t value) {
  pl_command(l, reg, 0xF, 0, &value, 1);
}
static inline void pl_masked(PicaList* l, uint32_t reg, uint32_t value, uint32_t mask) {
  pl_command(l, reg, mask, 0, &value, 1);
}
static inline void pl_run(PicaList* l, uint32_t reg, const uint32_t* values, uint32_t n) {
  pl_command(l, reg, 0xF, 1, values, n);
}
// Many values into one register (the data ports).
static inline void pl_port(PicaList* l, uint32_t reg, const uint32_t* values, uint32_t n) {
  while (n) {
    uint32_t k = n > 256 ? 256 : n;
    pl_command(l, reg, 0xF, 0, values, k);
    values += k;
    n -= k;
  }
}
// Float uniforms from c<first>, each given x, y, z, w; the port takes w first.
static inline void pl_uniforms(PicaList* l, uint32_t first, const float* xyzw, uint32_t vectors) {
  uint32_t words[64];
  pl_write(l, 0x2C0, 0x80000000u | first);
  for (uint32_t v = 0; v < vectors && v < 16; ++v)
    for (int i = 0; i < 4; ++i) words[v * 4 + i] = f32_bits(xyzw[v * 4 + 3 - i]);
  pl_port(l, 0x2C1, words, vectors * 4);
}
// The end of a list: the finishing register, padded to 16 bytes. Returns its
// size in bytes.
static inline uint32_t pl_finish(PicaList* l) {
  pl_write(l, 0x010, 0x12345678);
  if (l->count & 3) pl_write(l, 0x000, 0);
  return l->count * 4;
}

// Linear heap for the GPU's buffers; 0 when refused.
static inline uint32_t linear_alloc(uint32_t size) {
  SvcRegs r = {{0x10003, 0, 0, size, 3, 0}};
  qm_svc_control_memory(&r);
  return r.r[0] ? 0 : r.r[1];
}

// GX commands.
static inline void gx_fill2(GspGame* g, uint32_t a0, uint32_t v0, uint32_t end0, uint32_t a1, uint32_t v1,
                            uint32_t end1) {
  uint32_t c[8] = {2, a0, v0, end0, a1, v1, end1, 0x200 | 0x200u << 16};  // 32-bit values
  gsp_enqueue(g, c);
}
static inline void gx_list(GspGame* g, const uint32_t* words, uint32_t bytes) {
  uint32_t c[8] = {1, (uint32_t)(uintptr_t)words, bytes, 0, 0, 0, 0, 0};
  gsp_enqueue(g, c);
}
static inline void gx_dma(GspGame* g, uint32_t from, uint32_t to, uint32_t bytes) {
  uint32_t c[8] = {0, from, to, bytes, 0, 0, 0, 0};
  gsp_enqueue(g, c);
}
static inline void gx_transfer(GspGame* g, uint32_t in, uint32_t out, uint32_t in_size, uint32_t out_size,
                               uint32_t flags) {
  uint32_t c[8] = {3, in, out, in_size, out_size, flags, 0, 0};
  gsp_enqueue(g, c);
}

// A TextureCopy: size bytes, each side in lines of (line & 0xFFFF) * 16
// bytes with (line >> 16) * 16 bytes of gap after each.
static inline void gx_texture_copy(GspGame* g, uint32_t in, uint32_t out, uint32_t size,
                                   uint32_t in_line, uint32_t out_line) {
  uint32_t c[8] = {4, in, out, size, in_line, out_line, 8, 0};
  gsp_enqueue(g, c);
}

// Interrupts seen but not yet waited for, one bit per id; VBlanks of the top
// screen counted.
static uint32_t g_gsp_seen, g_gsp_vblanks;

static inline uint32_t gsp_vblanks(void) { return g_gsp_vblanks; }

// Waits until every interrupt of the mask has come since the last wait for
// it; 0, or the ids still missing after thirty seconds without any (VBlanks
// are held back while a list runs, and a first list on a loaded machine
// takes seconds).
static inline uint32_t gsp_wait_for(GspGame* g, uint32_t mask) {
  uint32_t timeouts = 0;
  for (;;) {
    uint8_t ids[52];
    uint32_t n = gsp_take_interrupts(g, ids, 52, 0);
    for (uint32_t i = 0; i < n && i < 52; ++i) {
      g_gsp_seen |= 1u << (ids[i] & 31);
      g_gsp_vblanks += ids[i] == 2;
    }
    if ((g_gsp_seen & mask) == mask) {
      g_gsp_seen &= ~mask;
      return 0;
    }
    if (timeouts >= 30) return mask & ~g_gsp_seen;
    if (svc_wait1(g->event, 1000000000ll) == RESULT_TIMEOUT) ++timeouts;
  }
}
