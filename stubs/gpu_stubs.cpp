// Frame interpolation, the software rasteriser and the widescreen and HUD
// detection are not built yet: no pictures between frames, software draws set
// up no triangles and no draw is recognised as a HUD or screen-space draw.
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

// The software rasteriser: the draw entry hands it triangles, none is queued.
PicaSwQueue pica_sw_queue;
void pica_sw_setup_triangle(const PicaVertexOut*, const PicaVertexOut*, const PicaVertexOut*) {
  stub_record("pica_sw_setup_triangle");
}
void pica_sw_rasterize(const PicaVertexOut*, const PicaVertexOut*, const PicaVertexOut*, int, int) {
  stub_record("pica_sw_rasterize");
}
void pica_rasterize_job(int, int) { stub_record("pica_rasterize_job"); }

// Widescreen and HUD detection, and the per-draw debug dump.
int pica_is_flat_top_draw() { return 0; }
float pica_projection_aspect() { return 0.0f; }
int pica_hud_box_count() { return 0; }
int pica_hud_box_match(float*, float*, const float*) { return 0; }
void pica_draw_debug(int, int, int) {}
