// Shared by the dump reader, the boot, SHA-256 and their tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

struct GameDump;

// ---- SHA-256, incremental ----
struct Sha256 {
  uint32_t state[8];
  uint64_t total;
  uint8_t block[64];
  size_t used;
};
void sha256_transform(uint32_t state[8], const uint8_t block[64]);
void sha256_init(Sha256* s);
void sha256_update(Sha256* s, const void* data, size_t size);
void sha256_final(Sha256* s, uint8_t out[32]);
// Tests: the portable block function even where the CPU has SHA instructions.
void sha256_force_portable(bool on);

// ---- Dump reader counters (for tests) ----
struct DumpStats {
  uint64_t frames_direct;  // whole frames decompressed into the caller's buffer
  uint64_t frames_cached;  // frames decompressed into a cache entry
  uint64_t cache_hits;
  int cache_capacity;
  int cache_used;
};
void dump_get_stats(GameDump* d, DumpStats* out);

// ---- Boot ----
// The ExeFS code limit: the buffer the code is read and decompressed into.
constexpr uint32_t kBootCodeMax = 0x2000000;

// Backward LZ of compressed ExeFS code, decoded in place. buf holds the
// stored bytes in [0, *size) and has room for cap bytes; on success *size is
// the decoded size. Returns 0, or -1 for a damaged stream (nothing outside
// [0, cap) is read or written either way).
int boot_decompress_code(uint8_t* buf, uint32_t* size, uint32_t cap);

// The code hash written into save-state headers.
uint64_t boot_code_hash(const uint8_t* code, size_t size);

// The neighbours the boot calls; tests replace entries to watch or steer them.
struct BootNeighbours {
  void (*add_region)(uint32_t base, uint32_t size, uint32_t permission, uint32_t state);
  int (*load_mod_exheader)(uint8_t* buffer, uint32_t capacity);
  int (*load_mod_code)(uint8_t** code, uint32_t* size, uint32_t max_size);
  int (*build_layered_fs)(const char* path, uint64_t l3_offset, uint64_t l3_size);
};
extern BootNeighbours boot_neighbours;
void boot_restore_neighbours();
