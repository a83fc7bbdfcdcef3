// Game dump reader and boot placeholders: no dump can be read yet.
#include <cstdio>
#include <cstring>

#include "runtime/runtime.h"
#include "stubs/recorder.h"

// Globals without an initialiser start zeroed, so the dump pointer is null and the path an empty
// string.
NativeCodeInfo native_code_info;
GameDump* native_game_dump;
uint64_t native_romfs_offset;
uint64_t native_romfs_size;
char native_dump_path[1024];
uint32_t native_code_start;
uint32_t native_code_end;
uint64_t native_code_hash;
int native_main_priority;

// Null is the failure answer; dump_last_error has the text for it.
GameDump* dump_open(const char*) {
  stub_record("dump_open");
  return nullptr;
}
void dump_close(GameDump*) {}
// Fails without writing to the caller's buffer, as do the two calls after it.
int dump_read(GameDump*, uint64_t, void*, size_t) { return -1; }
int dump_read_range(GameDump*, uint64_t, void*, size_t) { return -1; }
int dump_find_ncch(GameDump*, uint8_t*, uint64_t*, int*) { return -1; }
uint64_t dump_size(const GameDump*) { return 0; }
int dump_is_compressed(const GameDump*) { return 0; }
const char* dump_last_error() { return "the game dump reader is not built"; }
// Copied with memcpy because p need not be aligned; eight bytes must be readable there, and they
// are taken in the host's byte order.
uint64_t dump_get_u64(const void* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
int dump_region_of_program(uint64_t) { return -1; }
const char* dump_region_name(int) { return "unknown"; }
uint64_t dump_program_of_region(int) { return 0; }
int native_boot_game(const char*) {
  stub_record("native_boot_game");
  fprintf(stderr, "native: cannot boot: the game dump reader is not built\n");
  return 1;
}
