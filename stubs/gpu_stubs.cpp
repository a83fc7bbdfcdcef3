// Frame interpolation, the draw entry and its bookkeeping, and the software
// rasteriser's totals are not built yet: no pictures between frames, draws
// reach a recording placeholder and nothing is drawn.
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

// Recording of the game's frames and their re-runs.
std::atomic<int> fi_rerun_active{0};
void fi_record_gx_command(const GxCommand*, const uint32_t*, uint32_t) {}
uint32_t fi_redirect_address(uint32_t address) { return address; }
uint32_t fi_redirect_written_address(uint32_t address) { return address; }
uint32_t fi_redirect_register(uint32_t, uint32_t value) { return value; }
void fi_end_frame(uint32_t) {}
void fi_on_draw(int) {}
void fi_after_draw() {}

// The draw entry: vertex loading, shading and the renderers' draws.
void pica_draw(int) { stub_record("pica_draw"); }
void pica_order_log_transfer(uint32_t, uint32_t, uint32_t, uint32_t) {}
void pica_order_log_draw() {}
void pica_note_draw_texture() {}
void pica_eyes_after_transfer(uint32_t) {}
int pica_replay_active() { return 0; }
