// The drawing title that quick-saves and loads itself.
#define DRAW_STATES 1
#include "draw.c"
