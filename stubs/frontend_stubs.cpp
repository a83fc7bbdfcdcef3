#include "frontend/frontend.h"
#include "stubs/recorder.h"

void second_display_start() { stub_record("second_display_start"); }
