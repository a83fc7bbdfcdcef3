// The records through which the native code module describes itself. The
// module is made outside this program, so every size and offset here is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/guest_cpu.h"

struct GuestThread;

// The interface identity of the recompiler this runtime works with; a module
// carries the identity of the recompiler that made it.
#define QM_RECOMPILER_IDENTITY "451477adc2bb6c846c7da17e66cc38ddc55f47effc7edefde1cd1b41ba0d6560"
constexpr size_t kAotIdentityLength = 64;
static_assert(sizeof(QM_RECOMPILER_IDENTITY) == kAotIdentityLength + 1);

// Version 1 in the low word, the size of GuestCpu in the high word.
constexpr uint64_t kAotVersionWord = 0x0000016800000001ull;

typedef void (*AotHostFn)(GuestThread*);

struct AotEntry {
  uint32_t guest;  // entry address, bit 0 clear (Thumb entries at their even address)
  uint32_t thumb;  // non-zero: Thumb state
  AotHostFn fn;    // null: no function
};

struct AotShard {
  const AotEntry* entries;
  const uint32_t* count;  // read through the pointer
};

struct AotModuleDescriptor {
  uint32_t version;   // 1
  uint32_t cpu_size;  // sizeof(GuestCpu)
  char identity[kAotIdentityLength];
  uint8_t unused[8];
  const AotShard* shards;
  uint32_t shard_count;
  uint32_t pad;
  const uint8_t* code_sha256;  // null: built without a record of its code
  uint32_t code_base;
  uint32_t code_size;
};

// The guest bytes [start, end) one recompiled function was made from.
struct AotRegionSpan {
  uint32_t entry;
  uint32_t thumb;
  uint32_t start;
  uint32_t end;
};

static_assert(sizeof(AotEntry) == 16);
static_assert(offsetof(AotEntry, guest) == 0);
static_assert(offsetof(AotEntry, thumb) == 4);
static_assert(offsetof(AotEntry, fn) == 8);
static_assert(sizeof(AotShard) == 16);
static_assert(offsetof(AotShard, entries) == 0);
static_assert(offsetof(AotShard, count) == 8);
static_assert(offsetof(AotModuleDescriptor, version) == 0);
static_assert(offsetof(AotModuleDescriptor, cpu_size) == 4);
static_assert(offsetof(AotModuleDescriptor, identity) == 8);
static_assert(offsetof(AotModuleDescriptor, unused) == 72);
static_assert(offsetof(AotModuleDescriptor, shards) == 80);
static_assert(offsetof(AotModuleDescriptor, shard_count) == 88);
static_assert(offsetof(AotModuleDescriptor, code_sha256) == 96);
static_assert(offsetof(AotModuleDescriptor, code_base) == 104);
static_assert(offsetof(AotModuleDescriptor, code_size) == 108);
static_assert(sizeof(AotModuleDescriptor) == 112);
static_assert(sizeof(AotRegionSpan) == 16);
static_assert(offsetof(AotRegionSpan, entry) == 0);
static_assert(offsetof(AotRegionSpan, thumb) == 4);
static_assert(offsetof(AotRegionSpan, start) == 8);
static_assert(offsetof(AotRegionSpan, end) == 12);
static_assert(sizeof(GuestCpu) == 0x168);

// The module's exports.
extern "C" {
typedef const AotModuleDescriptor* (*AotModuleFn)(void);
typedef const AotRegionSpan* (*AotRegionSpansFn)(uint32_t* count);
}
#define QM_AOT_MODULE_SYMBOL "qm_aot_module"
#define QM_AOT_SPANS_SYMBOL "qm_aot_region_spans"

// Declares a module's exports with C linkage (used by modules, not the runtime).
#define QM_AOT_EXPORT extern "C" __attribute__((visibility("default")))
