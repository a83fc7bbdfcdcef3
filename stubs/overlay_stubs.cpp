#include "overlay/overlay.h"
#include "stubs/recorder.h"

void InitOverlayHost(int, int, int, int, int, int, int) { stub_record("InitOverlayHost"); }
