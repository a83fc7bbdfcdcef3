// Native runtime core: everything of this subsystem that other subsystems use.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/guest_cpu.h"

struct GuestThread;

// The product's version: the game's session log, the launcher, its build log,
// the updater and the bug reports all name this one.
inline constexpr char QM_PRODUCT_VERSION[] = "0.1.1";

// ---------------------------------------------------------------------------
// Game process: options, start order and frame loop
// ---------------------------------------------------------------------------
extern std::atomic<int> native_fps;
extern std::atomic<int> native_interp_choice;
extern std::atomic<int> native_exit_request;
extern std::atomic<int> native_power_saving;
extern std::atomic<int> native_mute;
extern std::atomic<int> native_input_none;
extern std::atomic<int> native_game_region;  // 0 USA, 1 Europe, 2 Japan
extern std::atomic<int> native_loop_running;
extern std::atomic<int> native_gpu_lost_reported;
extern std::atomic<double> native_tick_max_gap_ms;
extern std::atomic<double> native_step_max_ms[4];

// The game process (everything after the role decision); returns the exit code.
int native_main(int argc, char** argv);
void native_set_fps_target(int fps);
void native_set_power_saving(int on);
void native_request_exit(int code);

// ---------------------------------------------------------------------------
// Game dump reader
// ---------------------------------------------------------------------------
struct GameDump;
GameDump* dump_open(const char* path);
void dump_close(GameDump* d);  // accepts null
// Reads exactly size bytes at off; 0 on success, -1 with dump_last_error().
int dump_read(GameDump* d, uint64_t off, void* dst, size_t size);
int dump_read_range(GameDump* d, uint64_t off, void* dst, size_t size);
// Finds the NCCH header (NCSD partition 0 or a bare NCCH); 0 or -1.
int dump_find_ncch(GameDump* d, uint8_t header[512], uint64_t* ncch_offset, int* decrypted);
uint64_t dump_size(const GameDump* d);
int dump_is_compressed(const GameDump* d);
const char* dump_last_error();  // per thread
uint64_t dump_get_u64(const void* p);
int dump_region_of_program(uint64_t program_id);  // 0..2, or -1
const char* dump_region_name(int region);
uint64_t dump_program_of_region(int region);

// ---------------------------------------------------------------------------
// Boot of the game code
// ---------------------------------------------------------------------------
int native_boot_game(const char* path);  // 0, or non-zero after printing why

struct NativeCodeInfo {
  uint8_t sha256[32];
  uint32_t base;
  uint32_t changed_size;
  uint32_t before_size;
  uint8_t* changed;  // malloc'ed copies kept for game mods; null when unchanged
  uint8_t* before;
};
extern NativeCodeInfo native_code_info;
extern GameDump* native_game_dump;
extern uint64_t native_romfs_offset;
extern uint64_t native_romfs_size;
extern char native_dump_path[1024];
extern uint32_t native_code_start;
extern uint32_t native_code_end;
extern uint64_t native_code_hash;
extern int native_main_priority;

// SHA-256 of a buffer, and of a file as 64 lower-case hex characters.
void sha256_buffer(const void* data, size_t size, uint8_t out[32]);
int sha256_file_hex(const char* path, char out_hex[65]);  // 0 or -1
void sha256_to_hex(const uint8_t digest[32], char out_hex[65]);

// ---------------------------------------------------------------------------
// Guest address space and page write generations
// ---------------------------------------------------------------------------
extern uint8_t* native_guest_base;
constexpr uint64_t NATIVE_GUEST_SPACE = 0x100000000ull;
int native_reserve_guest_memory();
void native_mark_pages_written(uint32_t start, uint32_t end);
void native_mark_all_pages_written();
uint32_t native_page_generation();
int native_pages_written_since(uint32_t start, uint32_t end, uint32_t gen);
void native_note_code_written(uint32_t address, uint32_t length);
// Zeroes guest [addr, addr + size) (inside the guest space); whole pages are
// dropped rather than written, so a large range never commits every page.
void native_zero_guest(uint32_t addr, uint32_t size);
int native_rename_file(const char* from, const char* to);
// Creates every folder along the path (existing ones are fine).
void native_make_folders(const char* folder, unsigned mode);
uint32_t native_game_address(uint32_t address);
uint32_t native_game_code_word(uint32_t address, uint32_t word);
void native_set_free_look(int value);
void native_set_draw_distance(int value);
void native_note_camera_stick(float x, float y);
// True when [addr, addr + size) lies inside the 32-bit guest space.
inline bool guest_range_ok(uint32_t addr, uint64_t size) {
  return uint64_t(addr) + size <= NATIVE_GUEST_SPACE;
}
inline uint8_t* guest_ptr(uint32_t addr) { return native_guest_base + addr; }

// The parts of the guest space that stand for memory the console has, each
// [start, end) and in address order; the rest of the 4 GiB is address room
// only. Work that a guest's address and size ask of the host (copies, fills,
// transfers, command lists) is bounded by the region that holds the address,
// so that a wild size costs what the console could hold, not gigabytes.
struct GuestRegion {
  uint32_t start, end;
};
inline constexpr GuestRegion GUEST_REGIONS[] = {
    {0x00100000, 0x04000000},  // the program's code and data
    {0x08000000, 0x10000000},  // the heap, the main thread's stack at its top
    {0x10000000, 0x14000000},  // shared memory blocks
    {0x14000000, 0x1C000000},  // the linear heap: the main memory the GPU sees
    {0x1F000000, 0x1F600000},  // VRAM
    // Past VRAM, in its physical window, frame interpolation keeps its own
    // areas: the shadow of VRAM, the picture and three copy areas. Each is a
    // region of its own, so that work aimed at one never spills into the next.
    {0x1F600000, 0x1FC00000},
    {0x1FC00000, 0x1FC60000},
    {0x1FC60000, 0x1FCE0000},
    {0x1FCE0000, 0x1FD60000},
    {0x1FD60000, 0x1FDE0000},
    {0x1FF00000, 0x1FF80000},  // DSP memory
    {0x1FF80000, 0x20000000},  // configuration memory, the shared page, thread-local storage
};
// The first region of the table that [start, end) reaches, or null.
constexpr const GuestRegion* guest_region_reached(uint32_t start, uint64_t end) {
  for (const GuestRegion& r : GUEST_REGIONS) {
    if (r.end > start) return r.start < end ? &r : nullptr;
  }
  return nullptr;
}
// Bytes from address to the end of the table's region that holds it; 0 outside them all.
constexpr uint64_t guest_region_room(uint32_t address) {
  const GuestRegion* r = guest_region_reached(address, uint64_t(address) + 1);
  return r ? r->end - address : 0;
}

// The kernel commits memory where the table has no region (anywhere below the
// shared blocks): what it committed outside the table's regions counts as
// regions too, one per run of committed pages, so that the GX commands reach
// what the guest's own code does and no more. The kernel hands over its whole
// memory map after each change: [base, base + size) each, in any order. The
// last byte of the guest space is in no such region.
constexpr int GUEST_COMMITTED_MAX = 256;
void guest_memory_set_committed(const uint32_t* bases, const uint32_t* sizes, int count);
// The first region, of the table or committed, that [start, end) reaches.
bool guest_memory_reached(uint32_t start, uint64_t end, GuestRegion* region);
// Bytes from address to the end of the region (of the table or committed)
// that holds it; 0 outside them all.
uint64_t guest_memory_room(uint32_t address);
// Of n bytes at address, how many lie in the region that holds address.
inline uint64_t guest_memory_fit(uint32_t address, uint64_t n) {
  const uint64_t room = guest_memory_room(address);
  return n < room ? n : room;
}

// ---------------------------------------------------------------------------
// Activity markers, watchdog, crash handler and lost-GPU exit
// ---------------------------------------------------------------------------
enum { ACTIVITY_MAIN = 0, ACTIVITY_GX = 1 };
// Sets a slot's text (null clears it); returns the previous text and, when
// asked, the time it was set.
// CLOCK_MONOTONIC now, in seconds and in nanoseconds.
double native_now_seconds();
int64_t native_now_ns();
// Locks m within ms milliseconds, or gives up (false): for reports that must
// not hang on a lock a stuck thread keeps. The deadline is on the wall clock,
// as ThreadSanitizer follows timedlock but not clocklock.
bool native_lock_within(pthread_mutex_t* m, int ms);
// Whether the host runs AVX2. Code with an AVX2 variant picks it through this
// at the call, never by target_clones: their ifunc resolvers run while the
// program is being loaded, before a sanitizer's runtime is set up.
bool native_has_avx2();
const char* native_set_activity(int slot, const char* text, double* prev_since = nullptr);
void native_put_activity(int slot, const char* text, double since);
void* native_watchdog_thread(void* arg);
void native_on_crash_signal(int sig, void* info, void* ucontext);
void native_install_crash_handler();
// Gives the calling thread an alternate signal stack for the crash handler.
void native_prepare_thread_for_crash_report();
[[noreturn]] void native_gpu_lost_exit(const char* text, int show_message);

// ---------------------------------------------------------------------------
// Session log
// ---------------------------------------------------------------------------
int log_start(const char* folder);
void log_start_lines();
void log_flush();
// For the crash handler (safe in a signal handler): what stdio holds goes out,
// then the log's writes go straight to the file.
void log_switch_to_direct();
void log_session_end(const char* text);
const char* log_file_path();  // "" when there is no log file
void log_describe_drive(const char* path, char* out, size_t out_size);
// One entry of a settings text: "[section] key" and the raw value.
struct LogIniEntry {
  char name[128];
  char value[160];
};
// Reads the entries of an INI text into a malloc'ed array (the caller frees
// it); null with *count 0 for no text, no entries or no memory.
LogIniEntry* log_parse_ini(const char* text, int* count);

// ---------------------------------------------------------------------------
// Native code module
// ---------------------------------------------------------------------------
typedef void (*NativeHostFn)(GuestThread*);
typedef void (*NativeHookFn)(GuestThread*);
// code_sha256: the SHA-256 of the booted game code (native_code_info.sha256);
// null skips the check.
int native_load_module(const char* path, const uint8_t code_sha256[32] = nullptr);
void native_read_jit_entries(const char* path);
NativeHostFn native_find_entry(uint32_t pc, int thumb);
int native_has_entry(uint32_t addr_with_thumb_bit);
void native_apply_code_mods(uint32_t base, const uint8_t* before, uint32_t before_size,
                            const uint8_t* after, uint32_t after_size);
struct NativeMapResult {
  size_t functions;  // functions taken out of service
  size_t removed;    // entry points removed
};
NativeMapResult native_map_code_changes(const uint32_t* words, size_t count);

// ---------------------------------------------------------------------------
// Guest run loop and hook table
// ---------------------------------------------------------------------------
void native_init_guest_cpu(GuestThread* t, uint32_t entry);
void native_run_guest(GuestThread* t);
int native_add_hook(uint32_t address, NativeHookFn fn);
void native_set_gx_enqueue_hook(uint32_t address, NativeHookFn fn);
[[noreturn]] void native_guest_fatal(GuestThread* t, const char* why);
void native_print_call(GuestThread* t);
void native_frame_hook();

// ---------------------------------------------------------------------------
// Fallback interpreter
// ---------------------------------------------------------------------------
// One instruction: 0 done, 1 reached an svc (exit reason set), negative on a fault.
int interp_step(GuestThread* t);
int interp_step_arm(GuestThread* t);
// Helpers of the interpreter, also used by its tests.
int interp_step_vfp(GuestThread* t, uint32_t insn);  // VFP data processing
int interp_condition_passed(const GuestThread* t, int cond);
uint32_t interp_shift_operand(uint32_t value, int type, int amount, int carry_in, int* carry_out);
void interp_store32(uint32_t address, uint32_t value);

// ---------------------------------------------------------------------------
// Quick save states and memory tools
// ---------------------------------------------------------------------------
// Every module writes and reads its own section of a quick save:
//  - its save function appends the section with state_put;
//  - its load function reads the whole section first (state_get gives zeros
//    and sets `damaged` past the end), then checks it and sets `damaged` for
//    anything it cannot take: a count out of range, an index that names no
//    object of the right kind, a host path outside its folder. A damaged
//    section changes nothing;
//  - with `check` set, the load function stops after those checks and changes
//    nothing at all (no object retained, no file opened). The quick load runs
//    every section so while the game still runs, and applies the file only
//    when every section passed.
struct StateWriter {
  uint8_t* data;
  size_t len;
  size_t cap;
  char path[1100];
};
struct StateReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
  int damaged;
  int check = 0;
};
void state_put(StateWriter* w, const void* data, size_t size);
void state_get(StateReader* r, void* out, size_t size);
// Asks for a quick save and returns at once: the save is prepared while the
// game runs and collected by a later state_tick.
void state_quick_save();
void state_quick_load();
// Once per tick of the frame loop: collects a quick save whose preparation is
// done, holding the game for the copy alone.
void state_tick();
// Waits until the file of a quick save asked for or still being written is in
// place (a save still being prepared is collected first).
void state_wait_writer();
// The file path (creating its folder); 0, or -1 when it does not fit.
int state_quick_path(char out[1100]);
void state_set_status(const char* text);
// One guest range of a save state.
struct StateRange {
  uint32_t address;
  uint32_t length;
};
constexpr int STATE_MAX_RANGES = 8192;
// The guest ranges a save state holds, the game code cut out; returns the count.
int state_collect_memory_ranges(StateRange out[STATE_MAX_RANGES]);
void state_save_memory(StateWriter* w);
// The memory tools: once per frame, and the hang report's string search.
void state_memscan();
void state_findstr();
bool state_memscan_compare(const char* condition, double value, double previous);

// --- Used by later subsystems ---
// The pending save-state status text, handed out once: 1 with a copy of it
// (at most 159 characters), 0 when none is pending.
int state_take_status(char out[160]);
