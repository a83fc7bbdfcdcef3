// The seed maker's parts: each writes the seeds of some targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmfuzz {

// <folder>/<target>/<name>.
void put_seed(const std::string& target, const std::string& name, const std::vector<uint8_t>& data);

// A value's bytes appended.
template <class T>
void add(std::vector<uint8_t>& b, const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

void launcher_seeds();  // json, packzip
void mods_seeds();      // patch, texpack, music
void gpu_seeds();       // gpucache, gx
void state_seeds();     // state

}  // namespace qmfuzz
