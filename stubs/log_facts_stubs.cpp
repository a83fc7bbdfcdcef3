// Facts the watchdog's slow-frame report reads from the GPU front end, until
// its frame accounting is built: no game frames yet.
#include "gpu/gpu.h"

void gx_slow_frame_info(GxSlowFrameInfo* out) { *out = {}; }
