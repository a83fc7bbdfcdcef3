// The CPU part of a guest thread record, shared with recompiled code.
// Recompiled functions address these fields by offset, so the layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

struct GuestThread;

struct GuestCpu {
  uint32_t r[16];  // r13 sp, r14 lr, r15 pc (next instruction, bit 0 clear)
  uint32_t n, z, c, v, q;
  uint32_t ge;     // bits 0-3
  uint32_t mode;   // CPSR mode bits (16, user)
  uint32_t thumb;  // 0 ARM, 1 Thumb
  uint32_t s[32];  // VFP; d_n is the 64-bit value at s[2n]
  uint32_t fpscr;
  uint32_t tpidruro;  // guest TLS address
  uint32_t tpidrurw;
  uint32_t reserved0;
  uint64_t executed;
  uint64_t budget;
  uint32_t exit_reason;
  uint32_t svc_number;
  uint32_t excl_armed;
  uint32_t excl_addr;
  uint64_t excl_value;
  uint64_t* page_table;
  uint64_t reserved1;
  uint32_t (*read8)(GuestThread*, uint32_t addr);
  uint32_t (*read16)(GuestThread*, uint32_t addr);
  uint32_t (*read32)(GuestThread*, uint32_t addr);
  void (*write8)(GuestThread*, uint32_t addr, uint32_t value);
  void (*write16)(GuestThread*, uint32_t addr, uint32_t value);
  void (*write32)(GuestThread*, uint32_t addr, uint32_t value);
  bool (*cmpxchg32)(GuestThread*, uint32_t addr, uint32_t new_value, uint32_t expected);
  bool (*cmpxchg64)(GuestThread*, uint32_t addr, uint64_t new_value, uint64_t expected);
};

// Every field at the offset recompiled code uses.
static_assert(offsetof(GuestCpu, r) == 0x00);
static_assert(offsetof(GuestCpu, r) + 13 * 4 == 0x34 && offsetof(GuestCpu, r) + 15 * 4 == 0x3C);
static_assert(offsetof(GuestCpu, n) == 0x40);
static_assert(offsetof(GuestCpu, z) == 0x44);
static_assert(offsetof(GuestCpu, c) == 0x48);
static_assert(offsetof(GuestCpu, v) == 0x4C);
static_assert(offsetof(GuestCpu, q) == 0x50);
static_assert(offsetof(GuestCpu, ge) == 0x54);
static_assert(offsetof(GuestCpu, mode) == 0x58);
static_assert(offsetof(GuestCpu, thumb) == 0x5C);
static_assert(offsetof(GuestCpu, s) == 0x60);
static_assert(offsetof(GuestCpu, fpscr) == 0xE0);
static_assert(offsetof(GuestCpu, tpidruro) == 0xE4);
static_assert(offsetof(GuestCpu, tpidrurw) == 0xE8);
static_assert(offsetof(GuestCpu, reserved0) == 0xEC);
static_assert(offsetof(GuestCpu, executed) == 0xF0);
static_assert(offsetof(GuestCpu, budget) == 0xF8);
static_assert(offsetof(GuestCpu, exit_reason) == 0x100);
static_assert(offsetof(GuestCpu, svc_number) == 0x104);
static_assert(offsetof(GuestCpu, excl_armed) == 0x108);
static_assert(offsetof(GuestCpu, excl_addr) == 0x10C);
static_assert(offsetof(GuestCpu, excl_value) == 0x110);
static_assert(offsetof(GuestCpu, page_table) == 0x118);
static_assert(offsetof(GuestCpu, reserved1) == 0x120);
static_assert(offsetof(GuestCpu, read8) == 0x128);
static_assert(offsetof(GuestCpu, read16) == 0x130);
static_assert(offsetof(GuestCpu, read32) == 0x138);
static_assert(offsetof(GuestCpu, write8) == 0x140);
static_assert(offsetof(GuestCpu, write16) == 0x148);
static_assert(offsetof(GuestCpu, write32) == 0x150);
static_assert(offsetof(GuestCpu, cmpxchg32) == 0x158);
static_assert(offsetof(GuestCpu, cmpxchg64) == 0x160);
static_assert(sizeof(GuestCpu) == 0x168);

// Exit reasons a recompiled function or the interpreter leaves in exit_reason.
enum : uint32_t {
  GUEST_EXIT_BUDGET = 0,
  GUEST_EXIT_SVC = 1,
  GUEST_EXIT_INTERP = 2,
  GUEST_EXIT_TRAP = 3,
};

// Other threads zero a running thread's budget (a preemption request), so
// every access of ours to it is atomic.
inline uint64_t guest_budget(const GuestCpu& c) { return __atomic_load_n(&c.budget, __ATOMIC_RELAXED); }
inline void guest_set_budget(GuestCpu& c, uint64_t v) { __atomic_store_n(&c.budget, v, __ATOMIC_RELAXED); }

// Return address that ends a guest call made by the host.
constexpr uint32_t GUEST_RETURN = 0xFFFFFFF0u;

// GuestCpu is the first member of every GuestThread.
inline GuestCpu* guest_cpu(GuestThread* t) { return reinterpret_cast<GuestCpu*>(t); }
inline const GuestCpu* guest_cpu(const GuestThread* t) {
  return reinterpret_cast<const GuestCpu*>(t);
}
