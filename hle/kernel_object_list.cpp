// The save-state object index list: sections name the kernel objects they
// keep by index, and the objects themselves are written once in OBJS.
#include <cstdio>
#include <cstdlib>

#include "hle/kernel_internal.h"

namespace {

// Under the kernel mutex.
struct ObjectList {
  KernelObject** items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
} g_list;

}  // namespace

uint32_t kernel_object_index(KernelObject* object) {
  if (!object) return 0;
  kernel_lock();
  uint32_t index = 0;
  for (uint32_t i = 0; i < g_list.count && !index; ++i) {
    if (g_list.items[i] == object) index = i + 1;
  }
  if (!index) {
    if (g_list.count == g_list.capacity) {
      uint32_t capacity = g_list.capacity ? g_list.capacity * 2 : 512;
      auto** items =
          static_cast<KernelObject**>(realloc(g_list.items, capacity * sizeof(KernelObject*)));
      if (!items) {
        fprintf(stderr, "kernel: out of memory for the object list\n");
        abort();
      }
      g_list.items = items;
      g_list.capacity = capacity;
    }
    g_list.items[g_list.count++] = object;
    index = g_list.count;
  }
  kernel_unlock();
  return index;
}

KernelObject* kernel_object_at(uint32_t index) {
  kernel_lock();
  KernelObject* o = index >= 1 && index <= g_list.count ? g_list.items[index - 1] : nullptr;
  kernel_unlock();
  return o;
}

void kernel_object_list_reset() {
  kernel_lock();
  g_list.count = 0;
  kernel_unlock();
}
