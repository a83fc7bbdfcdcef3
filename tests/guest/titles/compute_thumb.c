// The Thumb half of the compute title: the same kernels in Thumb state, on a
// thread that starts in Thumb state, reported from Thumb code (one line
// through an svc issued in Thumb state).
#include "common/qm_guest.h"

#define KFN(name) thumb_##name
#include "compute_kernels.inc"

static void thumb_part(const uint32_t* seeds, int count) {
  static const char kLine[] = "compute: an svc from Thumb code";
  qm_thumb_output_debug_string(kLine, sizeof kLine - 1);
  for (int i = 0; i < count; ++i) {
    uint64_t d = thumb_double_work(seeds[i]);
    say("compute: thumb %08x: int %08x float %08x double %016llx", seeds[i], thumb_int_work(seeds[i]),
        thumb_float_work(seeds[i]), d);
  }
}

// A guest thread whose entry is Thumb code: its argument names the seeds.
typedef struct {
  const uint32_t* seeds;
  int count;
} ThumbJob;

void thumb_thread(uint32_t arg) {
  const ThumbJob* job = (const ThumbJob*)(uintptr_t)arg;
  thumb_part(job->seeds, job->count);
}
