// Integer, float and double work in ARM and Thumb code; the results are
// compared with the host's own results for the same kernels.
#include "common/qm_guest.h"

#define KFN(name) arm_##name
#include "compute_kernels.inc"

void thumb_thread(uint32_t arg);  // Thumb code

typedef struct {
  const uint32_t* seeds;
  int count;
} ThumbJob;

static uint8_t g_stack[0x2000] __attribute__((aligned(8)));

static const uint32_t kSeeds[3] = {1, 12345, 0xDEADBEEF};

int guest_main(uint32_t arg) {
  (void)arg;
  for (int i = 0; i < 3; ++i) {
    uint64_t d = arm_double_work(kSeeds[i]);
    say("compute: arm %08x: int %08x float %08x double %016llx", kSeeds[i], arm_int_work(kSeeds[i]),
        arm_float_work(kSeeds[i]), d);
  }
  volatile double two = 2.0;
  volatile float three = 3.0f;
  say("compute: arm sqrt %016llx %08x", arm_bits_of_double(__builtin_sqrt(two)),
      arm_bits_of_float(__builtin_sqrtf(three)));
  static const ThumbJob job = {kSeeds, 3};
  uint32_t t;
  uint32_t entry = (uint32_t)(uintptr_t)thumb_thread;
  svc_create_thread(&t, thumb_thread, (uint32_t)(uintptr_t)&job, g_stack + sizeof g_stack, 0x2C, -2);
  uint32_t r = svc_wait1(t, 10000000000ll);
  say("compute: the Thumb thread (entry bit 0: %u) ended (%x)", entry & 1, r);
  say("compute title ends");
  return 0;
}
