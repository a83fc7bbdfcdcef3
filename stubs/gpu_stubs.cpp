// Frame interpolation is not built yet: no pictures between frames.
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "stubs/recorder.h"

void fi_enable(int) { stub_record("fi_enable"); }
int fi_enabled() { return 0; }
double fi_picture_moment() { return -1; }
void fi_print_perf(unsigned, unsigned, unsigned, unsigned) {}
int fi_begin_picture(FiPicture*, double) { return 0; }
void fi_run_picture(const FiPicture*) {}
void fi_end_picture() {}
int fi_picture_current() { return 0; }

// Recording of the game's frames and their re-runs.
std::atomic<int> fi_rerun_active{0};
int fi_trace_due(int32_t*, int) { return 0; }  // ZUM_FI_TRACE gate: no traces
void fi_record_gx_command(const GxCommand*, const uint32_t*, uint32_t) {}
uint32_t fi_redirect_address(uint32_t address) { return address; }
uint32_t fi_redirect_written_address(uint32_t address) { return address; }
uint32_t fi_redirect_register(uint32_t, uint32_t value) { return value; }
void fi_end_frame(uint32_t) {}
void fi_on_draw(int) {}
void fi_after_draw() {}
