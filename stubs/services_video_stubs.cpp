// Input is not built yet: the hid block is remembered by nobody.
#include "stubs/recorder.h"
#include "video/video.h"

void input_set_hid_memory(KernelObject*, KernelObject*) { stub_record("input_set_hid_memory"); }
