// Memory regions placeholder: the boot's regions are accepted and forgotten.
#include "hle/hle.h"

void kernel_add_region(uint32_t, uint32_t, uint32_t, uint32_t) {}
uint32_t kernel_region_state(uint32_t) { return 0; }
int kernel_copy_regions(uint32_t*, uint32_t*, uint32_t*, int) { return 0; }
