// The drawing title that ends while its first command list may still be
// drawing: the frame is sent and main returns without waiting for it.
#define DRAW_QUIT 1
#include "draw.c"
