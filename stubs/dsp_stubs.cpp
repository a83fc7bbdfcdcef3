// No audio output yet.
#include <cstdio>

#include "hle/hle.h"
#include "stubs/recorder.h"

// Recorded to two decimals, so 0.756 is logged as "dsp_set_volume 0.76".
void dsp_set_volume(float volume) {
  char line[48];
  snprintf(line, sizeof line, "dsp_set_volume %.2f", volume);
  stub_record(line);
}
void dsp_finish_wav() { stub_record("dsp_finish_wav"); }
unsigned dsp_underruns() { return 0; }
void dsp_print_ring_stats() {}
