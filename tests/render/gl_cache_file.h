// Writes zum_gl_programs.bin records for tests and benchmarks: the layout the
// renderer reads, each record sealed with its checksum.
#pragma once

#include <cstring>
#include <string>

#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"

namespace qmtest {

struct GlCacheWriter {
  std::string bytes;
  bool seals = true;

  explicit GlCacheWriter(const char identity[256]) {
    put("QXWGLP02", 8);
    put(identity, 256);
  }
  // The records alone, without magic, identity or seals.
  GlCacheWriter() : seals(false) {}
  void put(const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); }
  void u32(uint32_t v) { put(&v, 4); }
  void u64(uint64_t v) { put(&v, 8); }
  void seal(size_t from) {
    if (seals) u64(pica_vk_hash64(bytes.data() + from, uint32_t(bytes.size() - from)));
  }
  void translation(uint64_t key, const std::string& text) {
    size_t from = bytes.size();
    u64(key);
    u32(uint32_t(text.size()));
    put(text.data(), text.size());
    seal(from);
  }
  void program(const PicaGlCacheProgram& p) {
    size_t from = bytes.size();
    u32(p.kind_class);
    u64(p.translation_key);
    u64(p.fragment_key);
    u32(p.flags);
    u32(p.has_constants);
    put(p.words, sizeof p.words);
    u32(p.binary_format);
    u32(p.binary_size);
    put(p.binary, p.binary_size);
    seal(from);
  }
};

}  // namespace qmtest
