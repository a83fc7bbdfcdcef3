// The save-state object index list: sections name the kernel objects they
// keep by index, and the objects themselves are written once in OBJS. A load
// (or its check) fills the list with the objects it makes; the list holds one
// reference to each until the state is done, so an object that no handle,
// thread or service takes up goes then.
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "hle/kernel_internal.h"

namespace {

// Under the kernel mutex.
struct ObjectList {
  std::vector<KernelObject*> items;
  std::vector<uint8_t> owned;  // the list holds a reference to this one
  std::unordered_map<KernelObject*, uint32_t> index;
} g_list;

}  // namespace

uint32_t kernel_object_index_locked(KernelObject* object) {
  if (!object) return 0;
  auto found = g_list.index.find(object);
  if (found != g_list.index.end()) return found->second;
  g_list.items.push_back(object);
  g_list.owned.push_back(0);
  uint32_t index = uint32_t(g_list.items.size());
  g_list.index.emplace(object, index);
  return index;
}

uint32_t kernel_object_index(KernelObject* object) {
  if (!object) return 0;
  kernel_lock();
  uint32_t index = kernel_object_index_locked(object);
  kernel_unlock();
  return index;
}

KernelObject* kernel_object_at_locked(uint32_t index) {
  return index >= 1 && index <= g_list.items.size() ? g_list.items[index - 1] : nullptr;
}

KernelObject* kernel_object_at(uint32_t index) {
  kernel_lock();
  KernelObject* o = kernel_object_at_locked(index);
  kernel_unlock();
  return o;
}

uint32_t kernel_object_count_locked() { return uint32_t(g_list.items.size()); }

void kernel_object_list_adopt_locked(KernelObject* object) {
  g_list.items.push_back(object);
  g_list.owned.push_back(1);
  g_list.index.emplace(object, uint32_t(g_list.items.size()));
}

void kernel_object_list_reset() {
  std::vector<KernelObject*> dead;
  kernel_lock();
  for (size_t i = 0; i < g_list.items.size(); ++i) {
    if (!g_list.owned[i]) continue;
    if (KernelObject* d = kernel_object_unref_locked(g_list.items[i])) dead.push_back(d);
  }
  g_list.items.clear();
  g_list.owned.clear();
  g_list.index.clear();
  kernel_unlock();
  for (KernelObject* d : dead) kernel_object_free(d);
}
