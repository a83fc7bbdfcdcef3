// Shared by the native module loader and the guest run loop only.
#pragma once

#include <cstdint>

#include "runtime/runtime.h"

// The ARM direct table, laid out for the run loop's inline lookup.
struct NativeArmTable {
  uint32_t base;
  uint32_t size;  // bytes of code; 0 without a module
  NativeHostFn* slots;
};
extern NativeArmTable native_arm_table;

// native_find_entry for ARM state, inline for the dispatch path.
inline NativeHostFn native_find_arm(uint32_t pc) {
  const uint32_t off = pc - native_arm_table.base;
  if (off >= native_arm_table.size || (pc & 3)) return nullptr;
  return native_arm_table.slots[off >> 2];
}

// The host page table every GuestCpu points at (null until it is made).
uint64_t* native_host_page_table();
// Makes the host page table when the guest space exists; returns it or null.
uint64_t* native_make_host_page_table();

// True once game mods changed the code; misses are then not noted.
bool native_mods_applied();

// The interpreter path reached pc: reports the first miss of pc | thumb on
// stderr and appends it to the entries file.
void native_note_interpreted(uint32_t pc, int thumb, uint32_t lr);

// True when a hook or the GX enqueue hook is registered at the address.
bool native_address_hooked(uint32_t address);

// The GX enqueue hook's address (0xFFFFFFFF for none).
uint32_t native_gx_hook_address();

// Memory callbacks stored in every GuestCpu.
uint32_t native_mem_read8(GuestThread* t, uint32_t a);
uint32_t native_mem_read16(GuestThread* t, uint32_t a);
uint32_t native_mem_read32(GuestThread* t, uint32_t a);
void native_mem_write8(GuestThread* t, uint32_t a, uint32_t v);
void native_mem_write16(GuestThread* t, uint32_t a, uint32_t v);
void native_mem_write32(GuestThread* t, uint32_t a, uint32_t v);
bool native_mem_cmpxchg32(GuestThread* t, uint32_t a, uint32_t new_value, uint32_t expected);
bool native_mem_cmpxchg64(GuestThread* t, uint32_t a, uint64_t new_value, uint64_t expected);

// The calls the run loop makes into the kernel, the interpreter and the game
// layer. Tests replace them to see and steer what the loop does.
struct RunLoopCalls {
  int (*stop_requested)();
  int (*take_preempt_request)();
  void (*yield)();
  void (*add_dispatch_depth)(int delta);
  void (*svc_enter)(GuestThread* t, uint32_t num, uint32_t svc_addr);
  int (*interp_step)(GuestThread* t);
  int (*interp_step_arm)(GuestThread* t);
  int (*guest_call_trap)(GuestThread* t);
  double (*now_seconds)();  // the function-entry counter's clock
};
extern RunLoopCalls run_loop_calls;
// The real functions.
RunLoopCalls run_loop_default_calls();

// Empties the hook table and the GX hook (tests only: entries are never
// removed in a running game).
void native_hooks_reset();

// The guest FP mode (MXCSR) for an FPSCR, given the host word it starts from.
uint32_t native_guest_mxcsr(uint32_t host_mxcsr, uint32_t fpscr);
