#include "frontend/frontend.h"
#include "stubs/recorder.h"

void second_display_start() { stub_record("second_display_start"); }
// No panel: the bottom screen's picture goes nowhere.
void second_display_submit_frame(const BottomScreenImage*) {}
