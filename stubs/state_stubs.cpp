// Quick save states and the memory tools are not built yet.
#include <cstdio>

#include "runtime/runtime.h"

void state_quick_save() { fprintf(stderr, "state: quick save is not available in this build\n"); }
void state_quick_load() { fprintf(stderr, "state: quick load is not available in this build\n"); }
void state_memscan() {}
void state_findstr() {}
