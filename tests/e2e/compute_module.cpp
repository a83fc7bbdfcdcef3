// A native module for the compute title: host functions stand in for some
// of its guest functions (ARM and Thumb), built from the same kernels, so the
// title must print exactly what it prints when everything is interpreted.
#include <xmmintrin.h>

#include <cstdint>
#include <cstdio>

#include "compute_symbols.h"
#include "tests/modules/module_common.h"

namespace {

#define KFN(name) host_##name
#include "tests/guest/titles/compute_kernels.inc"
#undef KFN

// The output alone cannot tell a host function from the interpreted guest
// function, so each says once that it ran (the session log takes stderr).
void note_ran(bool& said, uint32_t entry) {
  if (said) return;
  said = true;
  fprintf(stderr, "e2e: host function for %08x ran\n", entry);
}

// Back to the caller, in the state its return address names.
void return_to_caller(GuestCpu& c) {
  const uint32_t lr = c.r[14];
  c.thumb = lr & 1;
  c.r[15] = lr & ~1u;
  c.exit_reason = 0;
  c.executed += 64;
}

// The ARM kernels run in the SSE mode the run loop made from the guest's
// FPSCR, as the VFP would. The Thumb kernels stand in for code that does its
// floating point in libgcc, which always rounds to nearest.
struct NearestMode {
  uint32_t saved = _mm_getcsr();
  NearestMode() { _mm_setcsr(saved & ~0xE040u); }
  ~NearestMode() { _mm_setcsr(saved); }
};

void int_work(GuestThread* t) {
  GuestCpu& c = cpu(t);
  static bool said[2];
  note_ran(said[c.thumb], c.r[15] | c.thumb);
  c.r[0] = host_int_work(c.r[0]);
  return_to_caller(c);
}

void float_work(GuestThread* t) {
  GuestCpu& c = cpu(t);
  static bool said;
  note_ran(said, c.r[15]);
  c.r[0] = host_float_work(c.r[0]);
  return_to_caller(c);
}

void double_work(GuestThread* t) {
  GuestCpu& c = cpu(t);
  static bool said[2];
  note_ran(said[c.thumb], c.r[15] | c.thumb);
  const uint64_t v = host_double_work(c.r[0]);
  c.r[0] = uint32_t(v);
  c.r[1] = uint32_t(v >> 32);
  return_to_caller(c);
}

void thumb_double_work(GuestThread* t) {
  NearestMode nearest;
  double_work(t);
}

const AotEntry kEntries[] = {
    {GUEST_arm_int_work, 0, int_work},
    {GUEST_arm_float_work, 0, float_work},
    {GUEST_arm_double_work, 0, double_work},
    {GUEST_thumb_int_work & ~1u, 1, int_work},
    {GUEST_thumb_double_work & ~1u, 1, thumb_double_work},
};
const uint32_t kCount = sizeof kEntries / sizeof kEntries[0];
const AotShard kShard{kEntries, &kCount};
const AotModuleDescriptor kDesc = make_descriptor(&kShard, 1, 0x00100000, 0x00100000);

}  // namespace

QM_AOT_EXPORT const AotModuleDescriptor* qm_aot_module(void) { return &kDesc; }
