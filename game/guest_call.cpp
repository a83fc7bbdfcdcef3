// Guest calls made from the host at the frame limiter's first instruction.
// An undefined instruction there (the trap word) stops the game's thread at a
// known, quiet point; the trap restores the instruction, runs the queued
// calls on that thread and lets the thread go on as if nothing had happened.
#include <mutex>

#include "game/game.h"
#include "game/game_internal.h"
#include "runtime/guest_cpu.h"

namespace {

constexpr uint32_t kFrameLimiter = 0x156450;
constexpr uint32_t kTrapWord = 0xE7F000F0;
constexpr uint32_t kLimiterFirst = 0xE92D4070;  // push {r4, r5, r6, lr}

struct QmGuestCall {
  uint32_t fn;  // bit 0: Thumb
  uint32_t r0, r1;
  float s0;
};

// A leaf lock: the calls themselves run outside it.
std::mutex qm_guest_call_lock;
std::vector<QmGuestCall> g_calls;

}  // namespace

void qm_guest_call_push(uint32_t fn, uint32_t r0, uint32_t r1, float s0) {
  std::lock_guard<std::mutex> lock(qm_guest_call_lock);
  g_calls.push_back({fn, r0, r1, s0});
}

size_t qm_guest_call_pending() {
  std::lock_guard<std::mutex> lock(qm_guest_call_lock);
  return g_calls.size();
}

int qm_guest_call_trap(GuestThread* t) {
  GuestCpu& c = *guest_cpu(t);
  if (c.r[15] != kFrameLimiter || c.thumb || qm_read32(kFrameLimiter) != kTrapWord) return -1;
  std::vector<QmGuestCall> calls;
  {
    std::lock_guard<std::mutex> lock(qm_guest_call_lock);
    calls.swap(g_calls);
    qm_write32(kFrameLimiter, kLimiterFirst, true);
  }
  for (const QmGuestCall& call : calls) {
    const GuestCpu saved = c;
    c.r[0] = call.r0;
    c.r[1] = call.r1;
    c.r[14] = GUEST_RETURN;
    c.r[13] = (c.r[13] - 64) & ~7u;
    c.r[15] = call.fn & ~1u;
    c.thumb = call.fn & 1;
    c.s[0] = qm_bits(call.s0);
    native_run_guest(t);
    c = saved;
  }
  return 0;
}

void qm_hooks_reset_after_load() {
  qm_cheat_timer_reset();
  std::lock_guard<std::mutex> lock(qm_guest_call_lock);
  g_calls.clear();
}
