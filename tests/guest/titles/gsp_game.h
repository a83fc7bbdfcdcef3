// What a game does with the GPU service: a relay queue registered, the
// shared block mapped, interrupts taken from the queue, GX commands queued,
// framebuffer info written.
#pragma once

#include "common/qm_guest.h"

#define GSP_BLOCK 0x10004000u

typedef struct {
  uint32_t session;
  uint32_t event;
  uint32_t block_handle;
  uint32_t thread;
  uint32_t register_result;
  volatile uint8_t* block;
} GspGame;

// gsp::Gpu, a one-shot event for its interrupts, and the block mapped.
static inline uint32_t gsp_start(GspGame* g) {
  uint32_t r = srv_init();
  if (r == 0) r = srv_get_service(&g->session, "gsp::Gpu");
  if (r == 0) r = svc_create_event(&g->event, 0);
  if (r) return r;
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x00130042;  // RegisterInterruptRelayQueue
  cmd[1] = 1;
  cmd[2] = 0;
  cmd[3] = g->event;
  r = ipc_request(g->session);
  g->register_result = r;
  g->thread = cmd[2];
  g->block_handle = cmd[4];
  if (r != 0 && r != 0x2A07) return r;
  r = svc_map_memory_block(g->block_handle, GSP_BLOCK);
  g->block = (volatile uint8_t*)(uintptr_t)GSP_BLOCK;
  return r;
}

// Takes every id queued for this thread; returns their count (ids past max
// are counted, not kept). The host adds ids at the same time, so the header
// changes only by compare-and-swap.
static inline uint32_t gsp_take_interrupts(GspGame* g, uint8_t* ids, uint32_t max, uint32_t* overflow) {
  volatile uint8_t* q = g->block + g->thread * 0x40;
  uint32_t* head = (uint32_t*)(uintptr_t)q;
  for (;;) {
    uint32_t h = __atomic_load_n(head, __ATOMIC_ACQUIRE);
    uint32_t index = h & 0xFF, count = (h >> 8) & 0xFF;
    for (uint32_t i = 0; i < count && i < max; ++i) ids[i] = q[0x0C + (index + i) % 52];
    uint32_t next = (h & 0xFF000000u) | ((index + count) % 52);
    if (__atomic_compare_exchange_n(head, &h, next, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      if (overflow) *overflow |= (h >> 16) & 0xFF;
      return count;
    }
  }
}

// Queues one GX command (8 words) in this thread's queue: the slot after
// the queued ones, then the count raised.
static inline void gsp_enqueue(GspGame* g, const uint32_t words[8]) {
  volatile uint8_t* q = g->block + 0x800 + g->thread * 0x200;
  uint32_t* head = (uint32_t*)(uintptr_t)q;
  uint32_t h = __atomic_load_n(head, __ATOMIC_ACQUIRE);
  for (;;) {
    uint32_t slot = ((h & 0xFF) + ((h >> 8) & 0xFF)) % 15;
    volatile uint32_t* dst = (volatile uint32_t*)(q + 0x20 + slot * 0x20);
    for (int i = 0; i < 8; ++i) dst[i] = words[i];
    uint32_t next = (h & 0xFFFF00FFu) | ((((h >> 8) & 0xFF) + 1) << 8);
    if (__atomic_compare_exchange_n(head, &h, next, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  }
}

static inline uint32_t gsp_queued(GspGame* g) {
  uint32_t* head = (uint32_t*)(uintptr_t)(g->block + 0x800 + g->thread * 0x200);
  return (__atomic_load_n(head, __ATOMIC_ACQUIRE) >> 8) & 0xFF;
}

static inline uint32_t gsp_trigger(GspGame* g) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = 0x000C0000;
  return ipc_request(g->session);
}

// FlushDataCache (0x0008) and InvalidateDataCache (0x0009) over a range of
// this process's memory.
static inline uint32_t gsp_cache_request(GspGame* g, uint32_t header, uint32_t address,
                                         uint32_t size) {
  uint32_t* cmd = ipc_buffer();
  cmd[0] = header;
  cmd[1] = address;
  cmd[2] = size;
  cmd[3] = 0;           // a handle follows
  cmd[4] = 0xFFFF8001;  // this process
  return ipc_request(g->session);
}

// FlushDataCache: what the CPU wrote there is for the GPU to see.
static inline uint32_t gsp_flush_data_cache(GspGame* g, uint32_t address, uint32_t size) {
  return gsp_cache_request(g, 0x00080082, address, size);
}

// InvalidateDataCache: the CPU is about to read what the GPU wrote there.
static inline uint32_t gsp_invalidate_data_cache(GspGame* g, uint32_t address, uint32_t size) {
  return gsp_cache_request(g, 0x00090082, address, size);
}

// New framebuffer info for the top screen: entry e active, update flag set.
static inline void gsp_present_top(GspGame* g, uint32_t e, uint32_t left) {
  volatile uint8_t* info = g->block + 0x200 + g->thread * 0x80;
  volatile uint32_t* entry = (volatile uint32_t*)(info + 4 + e * 0x1C);
  entry[1] = left;
  entry[2] = 0;
  entry[3] = 240 * 3;
  entry[4] = 1;  // RGB8
  info[0] = (uint8_t)e;
  __atomic_store_n(&info[1], 1, __ATOMIC_RELEASE);
}

static inline uint32_t gsp_top_update_pending(GspGame* g) {
  return __atomic_load_n(&g->block[0x200 + g->thread * 0x80 + 1], __ATOMIC_ACQUIRE);
}
