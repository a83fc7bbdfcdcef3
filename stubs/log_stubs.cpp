// Session log, activity markers, watchdog and crash handler placeholders:
// stderr stays as it is and nothing is watched.
#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.h"
#include "stubs/recorder.h"

// No activity is kept, so the previous one is always null with a start time of 0; prev_since may
// be null.
const char* native_set_activity(int, const char*, double* prev_since) {
  if (prev_since) *prev_since = 0;
  return nullptr;
}
void native_put_activity(int, const char*, double) {}
void* native_watchdog_thread(void*) { return nullptr; }
void native_on_crash_signal(int, void*, void*) {}
void native_install_crash_handler() {}
void native_prepare_thread_for_crash_report() {}
void native_gpu_lost_exit(const char* text, int) {
  fprintf(stderr, "native: the GPU was lost: %s\n", text ? text : "");
  // _Exit runs no exit handlers and need not flush open streams, so all output is flushed first.
  fflush(nullptr);
  _Exit(1);
}
// Returns -1 because no log file is opened, which agrees with the null from log_file_path.
int log_start(const char*) {
  stub_record("log_start");
  return -1;
}
void log_start_lines() { stub_record("log_start_lines"); }
void log_flush() { fflush(stderr); }
void log_switch_to_direct() {}
void log_session_end(const char* text) {
  stub_record("log_session_end");
  fprintf(stderr, "exit: %s\n", text ? text : "");
}
const char* log_file_path() { return nullptr; }
void log_describe_drive(const char*, char* out, size_t n) {
  // With n of 0 there is no room even for the terminator, so out is left alone.
  if (n) out[0] = 0;
}
