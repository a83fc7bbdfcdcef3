// Helpers for hand-written test modules.
#pragma once

#include <cstring>

#include "runtime/aot_interface.h"
#include "runtime/guest_cpu.h"

inline GuestCpu& cpu(GuestThread* t) { return *guest_cpu(t); }

// A descriptor with this runtime's version, record size and identity.
inline AotModuleDescriptor make_descriptor(const AotShard* shards, uint32_t shard_count,
                                           uint32_t code_base, uint32_t code_size,
                                           const uint8_t* code_sha256 = nullptr) {
  AotModuleDescriptor d{};
  d.version = 1;
  d.cpu_size = sizeof(GuestCpu);
  memcpy(d.identity, QM_RECOMPILER_IDENTITY, kAotIdentityLength);
  d.shards = shards;
  d.shard_count = shard_count;
  d.code_sha256 = code_sha256;
  d.code_base = code_base;
  d.code_size = code_size;
  return d;
}
