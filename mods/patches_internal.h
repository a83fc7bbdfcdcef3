// IPS and BPS patches, and the code and ExHeader mods the boot takes: shared
// inside the mods subsystem and with its tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Applies an IPS patch to data in place; IPS never changes the length. On
// false the data may be partly patched: callers work on a copy.
bool ApplyIpsPatch(std::span<const uint8_t> patch, std::vector<uint8_t>& data);

// Applies a BPS patch to data in place. A target larger than max_target is
// refused before anything is allocated. On false the data may be changed or
// resized: callers work on a copy.
bool ApplyBpsPatch(std::span<const uint8_t> patch, std::vector<uint8_t>& data, uint64_t max_target);

// The target size a BPS patch's header gives (call after it applied): the
// patched data keeps its old length when the target is shorter.
uint64_t BpsTargetSize(std::span<const uint8_t> patch);

// The CRC-32 both formats' checksums use (zlib's).
uint32_t PatchCrc32(std::span<const uint8_t> bytes);

// LoadModExheader and LoadModCode over a given list of mod roots (each ending in "/").
int LoadModExheaderFrom(const std::vector<std::string>& roots, uint8_t* buffer, uint32_t capacity);
int LoadModCodeFrom(const std::vector<std::string>& roots, uint8_t** code, uint32_t* size,
                    uint32_t max_size);
