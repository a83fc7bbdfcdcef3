#include "gpu/gpu.h"
#include "hle/hle.h"
#include "stubs/recorder.h"

PicaSwStats pica_sw_stats;
GxFrameStats gx_frame_stats;

void gsp_vblank() { stub_vblank_count.fetch_add(1); }
int gsp_get_screens(ScreenFramebufferRecord* top, ScreenFramebufferRecord* bottom) {
  if (top) *top = {};
  if (bottom) *bottom = {};
  return 0;
}
void gsp_install_enqueue_hook() { stub_record("gsp_install_enqueue_hook"); }
void gsp_hang_report() {
  stub_record("gsp_hang_report");
  dsp_hang_report();
}
void gx_print_stats() {}
int gx_request_fi_picture(int, int, double) { return 0; }
void fi_enable(int) { stub_record("fi_enable"); }
int fi_enabled() { return 0; }
double fi_picture_moment() { return -1; }
void fi_print_perf(unsigned, unsigned, unsigned, unsigned) {}
void pica_counts(unsigned* lists, unsigned* draws) {
  if (lists) *lists = 0;
  if (draws) *draws = 0;
}
