// Shared between the session log, the activity markers, the watchdog and the
// crash handler (and their tests).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "gpu/gpu.h"
#include "runtime/runtime.h"

// CLOCK_MONOTONIC in seconds.

// ---------------------------------------------------------------------------
// Activity markers
// ---------------------------------------------------------------------------
constexpr int ACTIVITY_SLOTS = 2;
extern const char* const native_activity_slot_names[ACTIVITY_SLOTS];
// Reads a slot without a lock (text may be null); false for a bad slot.
bool native_get_activity(int slot, const char** text, double* since);

// ---------------------------------------------------------------------------
// Session log
// ---------------------------------------------------------------------------
constexpr uint64_t LOG_FILTER_AT = 0xA00000;  // 10 MiB: only lines that explain a failure
constexpr uint64_t LOG_DROP_PAST = 0xBFFFFF;  // 12 MiB less one byte: nothing more
constexpr int LOG_KEEP_OLDER = 9;

static_assert(sizeof(LogIniEntry) == 288);

// True when a line (its first 511 characters, case-blind) names a failure.
bool log_line_has_keyword(const char* line, size_t len);
// The "exit:" line for a session of the given length.
void log_format_session_end(char* out, size_t size, const char* text, double seconds);
// Sends a sync marker through the pipe and waits up to waits x 2 ms until the
// copier has written everything before it to the file; true when it did.
bool log_sync(unsigned waits);
// Bytes written to the log file so far (for tests and the benchmark).
uint64_t log_bytes_written();
// Flushes a stdio stream only when its lock is free (never waits for it).
void log_try_flush(FILE* f);
// Writes what a stdio stream holds unwritten to fd with write(2), leaving the
// stream as it is: safe in a signal handler, for a process about to end.
void log_write_pending(FILE* f, int fd);

// Small formatter that is safe inside a signal handler: %s %c %d %u %x %p %%,
// with an 'l' length and a '0' flag and width for numbers; no precision. Returns the length written
// (always NUL-terminated, cut at size - 1).
size_t sig_format(char* out, size_t size, const char* fmt, ...);
// write(2) of the whole text, repeated after interruptions.
void sig_write_all(int fd, const char* text, size_t len);
// The wall-clock stamp "HH:MM:SS.mmm" without locale or time-zone locks (the
// offset from UTC is taken when the log starts).
void log_clock_text(char out[16]);

// ---------------------------------------------------------------------------
// Watchdog (one step at a time, so that tests can drive it with a clock of
// their own)
// ---------------------------------------------------------------------------
// Looks at both slots: 0 nothing reported, 1 a report with the hang reports,
// 2 a report again (" (still)").
int watchdog_check_slots(double now, bool loop_running);
// Lost GPU: true when the process should end now (the caller then exits).
bool watchdog_check_gpu_lost(double now, const char* lost_by, char* text, size_t size);
// One slow-frame step with given facts and the game thread's state text.
void watchdog_slow_frame_step(double now, const GxSlowFrameInfo& facts,
                              const char* game_thread_text);
void native_report_slow_frame(double now);
// Forgets every slot report, the lost-GPU time and the slow-frame records.
void watchdog_reset();

// ---------------------------------------------------------------------------
// Crash handler
// ---------------------------------------------------------------------------
void native_print_code_address(const char* label, uintptr_t address);

// ---------------------------------------------------------------------------
// The crash report's backtrace, safe in a signal handler
// ---------------------------------------------------------------------------
// The addresses of the frames from a signal's context (a ucontext_t) outward:
// the interrupted pc, then each caller's call (its return address less one).
// Frames whose module has no call-frame table (JIT code) end the walk.
int unwind_from_context(const void* ucontext, uintptr_t* addresses, int max);
// Where an address lies: its module's file and first mapped address, and the
// exported symbol at or before it (null when none); false outside modules.
struct UnwindPlace {
  const char* file;
  uintptr_t file_start;
  const char* symbol;
  uintptr_t symbol_address;
};
bool unwind_describe(uintptr_t address, UnwindPlace* out);
// Before any crash: what the handler cannot look up then (the program's path).
void unwind_prepare();
