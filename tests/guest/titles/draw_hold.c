// The drawing title that keeps its last frame on screen until let go.
#define DRAW_HOLD 1
#include "draw.c"
