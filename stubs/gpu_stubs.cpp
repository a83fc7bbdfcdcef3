// Pictures between frames are not built yet: frames are recorded and
// matched, but none is made.
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "stubs/recorder.h"

double fi_picture_moment() { return -1; }
void fi_print_perf(unsigned, unsigned, unsigned, unsigned) {}
int fi_begin_picture(FiPicture*, double) { return 0; }
void fi_run_picture(const FiPicture*) {}
void fi_end_picture() {}
int fi_picture_current() { return 0; }

void fi_after_draw() {}
void fi_rerun_draw(int) {}
