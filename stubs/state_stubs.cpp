// Quick save states, the kernel's part of them and the memory tools are not
// built yet.
#include <cstdio>

#include "hle/hle.h"
#include "runtime/runtime.h"

void state_put(StateWriter*, const void*, size_t) {}
void state_get(StateReader* r, void*, size_t) {
  if (r) r->damaged = 1;
}
void state_quick_save() { fprintf(stderr, "state: quick save is not available in this build\n"); }
void state_quick_load() { fprintf(stderr, "state: quick load is not available in this build\n"); }
void state_memscan() {}
uint32_t kernel_object_index(KernelObject*) { return 0; }
KernelObject* kernel_object_at(uint32_t) { return nullptr; }
