// No audio output yet.
#include "hle/hle.h"
#include "stubs/recorder.h"

void dsp_set_volume(float) { stub_record("dsp_set_volume"); }
void dsp_finish_wav() { stub_record("dsp_finish_wav"); }
unsigned dsp_underruns() { return 0; }
void dsp_print_ring_stats() {}
