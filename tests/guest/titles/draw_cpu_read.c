// The drawing title that reads its last picture with the CPU, after
// InvalidateDataCache over the framebuffer, instead of a DMA.
#define DRAW_CPU_READ 1
#include "draw.c"
