// Frame interpolation, the PICA counters and the software rasteriser's totals
// are not built yet: no pictures between frames, nothing counted.
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "stubs/recorder.h"

PicaSwStats pica_sw_stats;

void fi_enable(int) { stub_record("fi_enable"); }
int fi_enabled() { return 0; }
double fi_picture_moment() { return -1; }
void fi_print_perf(unsigned, unsigned, unsigned, unsigned) {}
int fi_begin_picture(FiPicture*, double) { return 0; }
void fi_run_picture(const FiPicture*) {}
void fi_end_picture() {}
int fi_picture_current() { return 0; }
void pica_counts(unsigned* lists, unsigned* draws) {
  if (lists) *lists = 0;
  if (draws) *draws = 0;
}
