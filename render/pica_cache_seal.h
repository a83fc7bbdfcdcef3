// The records of the renderer's cache files (zum_shaders.bin and
// zum_gl_programs.bin) each end in a digest of their own bytes, so that a
// damaged record is found before anything read from it reaches the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "render/pica_vk_internal.h"

constexpr size_t PICA_SEAL_BYTES = 8;

// Ends the record that began at `from` with its digest.
inline void pica_seal_record(std::vector<uint8_t>& out, size_t from) {
  const uint64_t digest = pica_vk_hash64(out.data() + from, uint32_t(out.size() - from));
  uint8_t bytes[PICA_SEAL_BYTES];
  memcpy(bytes, &digest, sizeof bytes);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

// The record's bytes as they were sealed.
inline bool pica_record_sealed(const uint8_t* record, size_t size, uint64_t digest) {
  return pica_vk_hash64(record, uint32_t(size)) == digest;
}
