// The byte buffers through which every module writes and reads its own
// section of a quick save.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/runtime.h"

// Appends raw bytes to a buffer that doubles as it fills, and reads them back in the same order
// with nothing between items to mark them. A read of more than is left yields zeros, sets damaged
// and moves to the end, so later non-empty reads fail too.
void state_put(StateWriter* w, const void* data, size_t size) {
  if (size == 0) return;
  if (size > w->cap - w->len) {
    size_t need = w->len + size;
    size_t cap = w->cap;
    if (cap == 0) cap = need <= 64 * 1024 ? 64 * 1024 : 128 * 1024;
    while (cap < need) cap *= 2;
    auto* grown = static_cast<uint8_t*>(realloc(w->data, cap));
    if (!grown) {
      fprintf(stderr, "state: out of memory\n");
      fflush(stderr);
      abort();
    }
    w->data = grown;
    w->cap = cap;
  }
  memcpy(w->data + w->len, data, size);
  w->len += size;
}

void state_get(StateReader* r, void* out, size_t size) {
  if (r->pos > r->size || size > r->size - r->pos) {
    memset(out, 0, size);
    r->damaged = 1;
    r->pos = r->size;
    return;
  }
  memcpy(out, r->data + r->pos, size);
  r->pos += size;
}
