// Integer, float and double work in ARM and Thumb code; the results are
// compared with the host's own results for the same kernels.
#include "common/qm_guest.h"

#define KFN(name) arm_##name
#include "compute_kernels.inc"

void thumb_part(const uint32_t* seeds, int count);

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
  thumb_part(kSeeds, 3);
  say("compute title ends");
  return 0;
}
