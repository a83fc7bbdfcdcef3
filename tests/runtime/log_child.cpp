// A small game-process stand-in for the log, crash and watchdog tests: it
// starts the watchdog, the crash handler and the session log the way main
// does, then does what its first argument says.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log_internal.h"
#include "runtime/runtime.h"

volatile int qm_test_stop_recursion = 0;

__attribute__((noinline)) void qm_test_crash_by_null() {
  volatile int* volatile p = nullptr;
  *p = 42;
}

__attribute__((noinline)) void qm_test_abort_here() {
  fprintf(stderr, "test: about to abort\n");
  abort();
}

__attribute__((noinline)) int qm_test_recurse(int depth) {
  volatile char pad[4096];
  pad[0] = char(depth);
  if (qm_test_stop_recursion) return 0;
  return qm_test_recurse(depth + 1) + pad[0];
}

extern "C" void __register_frame(void* begin);

namespace {

std::atomic<int> g_ready{0};

// Call-frame records of code made at run time, as a JIT hands them to the
// compiler's unwinder: one CIE and 256 FDEs over a block of their own. That
// unwinder sorts them at the first unwind after, with a malloc too large for
// the thread's cache, which takes the arena's lock.
void register_made_code_frames() {
  static char code[256 * 16];
  static uint64_t table[(24 + 256 * 32) / 8 + 1];  // ends in a zero length
  uint8_t* p = reinterpret_cast<uint8_t*>(table);
  // CIE: "zR" with absolute pointers; CFA rsp+8, return address at CFA-8.
  const uint8_t cie[] = {20, 0,    0,  0, 0, 0,    0, 0, 1,    'z', 'R', 0,
                         1,  0x78, 16, 1, 0, 0x0c, 7, 8, 0x90, 1,   0,   0};
  memcpy(p, cie, sizeof cie);
  for (int i = 0; i < 256; i++) {
    uint8_t* fde = p + 24 + i * 32;
    const uint32_t length = 28, back = uint32_t(fde + 4 - p);
    const uint64_t start = uint64_t(uintptr_t(code + i * 16)), range = 16;
    memcpy(fde, &length, 4);
    memcpy(fde + 4, &back, 4);
    memcpy(fde + 8, &start, 8);
    memcpy(fde + 16, &range, 8);
    memset(fde + 24, 0, 8);  // no augmentation data, then nops
  }
  __register_frame(table);
}

// A stream whose every write faults: printing to it faults inside stdio.
ssize_t fault_on_write(void*, const char*, size_t) {
  qm_test_crash_by_null();
  return 0;
}

void* fault_thread(void*) {
  native_prepare_thread_for_crash_report();
  g_ready.fetch_add(1);
  while (g_ready.load() < 2) {
  }
  qm_test_crash_by_null();
  return nullptr;
}

void* hold_stderr_lock(void*) {
  flockfile(stderr);
  g_ready.store(1);
  for (;;) pause();
  return nullptr;
}

// Ends the session the way the lost-GPU exit does: the line, a flush, _exit.
void end_session_and_exit(const char* text) {
  log_session_end(text);
  fflush(nullptr);
  _exit(1);
}

void* end_from_a_thread(void*) {
  g_ready.fetch_add(1);
  while (g_ready.load() < 2) {
  }
  end_session_and_exit("a thread ended it");
  return nullptr;
}

void start_like_main() {
  pthread_t th;
  pthread_create(&th, nullptr, native_watchdog_thread, nullptr);
  pthread_detach(th);
  native_install_crash_handler();
  static char buffer[64 * 1024];
  if (!getenv("ZUM_LOG_UNBUFFERED")) setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
  log_start("user/logs");
  log_start_lines();
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "session";
  start_like_main();

  if (strcmp(mode, "session") == 0) {
    // Each further argument is one line.
    for (int i = 2; i < argc; i++) fprintf(stderr, "%s\n", argv[i]);
    log_session_end("the window was closed");
    return 0;
  }
  if (strcmp(mode, "return") == 0) {
    fprintf(stderr, "test: leaving main without a session end\n");
    return 0;
  }
  if (strcmp(mode, "null") == 0) {
    native_set_activity(ACTIVITY_MAIN, "testing a crash");
    fprintf(stderr, "test: the line before the crash\n");
    qm_test_crash_by_null();
    return 0;
  }
  if (strcmp(mode, "abort") == 0) {
    qm_test_abort_here();
    return 0;
  }
  if (strcmp(mode, "locked") == 0) {
    // Another thread holds the stderr lock for good when the fault strikes.
    fprintf(stderr, "test: the line before the locked fault\n");
    fflush(stderr);
    pthread_t th;
    pthread_create(&th, nullptr, hold_stderr_lock, nullptr);
    while (g_ready.load() < 1) {
    }
    qm_test_crash_by_null();
    return 0;
  }
  if (strcmp(mode, "in_malloc") == 0) {
    // malloc_stats prints to stderr while it holds the main arena's lock: with
    // stderr a stream that faults, the fault strikes with that lock held.
    register_made_code_frames();
    fprintf(stderr, "test: the line before the fault in malloc\n");
    fflush(stderr);
    cookie_io_functions_t io{};
    io.write = fault_on_write;
    FILE* faulting = fopencookie(nullptr, "w", io);
    setvbuf(faulting, nullptr, _IONBF, 0);
    stderr = faulting;
    malloc_stats();
    return 0;
  }
  if (strcmp(mode, "overflow") == 0) {
    fprintf(stderr, "test: the line before the overflow\n");
    return qm_test_recurse(0);
  }
  if (strcmp(mode, "two-threads") == 0) {
    pthread_t th;
    pthread_create(&th, nullptr, fault_thread, nullptr);
    g_ready.fetch_add(1);
    while (g_ready.load() < 2) {
    }
    qm_test_crash_by_null();
    return 0;
  }
  if (strcmp(mode, "flood") == 0) {
    // MiB of ordinary lines (11 unless given) with a line that names an
    // error every 1000, or only such lines.
    long mib = argc > 2 ? atol(argv[2]) : 11;
    bool all_errors = argc > 3 && strcmp(argv[3], "errors") == 0;
    char line[128];
    memset(line, 'x', sizeof line);
    long total = 0;
    for (int i = 0; total < mib * 1024 * 1024; i++) {
      if (all_errors || i % 1000 == 999)
        total += fprintf(stderr, "test: line %d has an ERROR in it\n", i);
      else
        total += fprintf(stderr, "test: line %d %.90s\n", i, line);
    }
    fprintf(stderr, "test: the last ordinary line\n");
    log_session_end("the flood is over");
    return 0;
  }
  if (strcmp(mode, "two-ends") == 0) {
    // Two threads end the session at the same moment, and each ends the
    // process as soon as its call returns.
    pthread_t th;
    pthread_create(&th, nullptr, end_from_a_thread, nullptr);
    g_ready.fetch_add(1);
    while (g_ready.load() < 2) {
    }
    end_session_and_exit("main ended it");
  }
  if (strcmp(mode, "partial") == 0) {
    // An unfinished line straight in the pipe, then a sync marker behind it.
    const char piece[] = "test: an unfinished line";
    fflush(stderr);
    if (write(2, piece, sizeof piece - 1) < 0) return 4;
    bool synced = log_sync(500);
    fprintf(stderr, "\ntest: synced %d\n", synced ? 1 : 0);
    log_session_end("the window was closed");
    return 0;
  }
  if (strcmp(mode, "hang") == 0) {
    native_set_activity(ACTIVITY_MAIN, "waiting for a test lock");
    sleep(7);
    native_set_activity(ACTIVITY_MAIN, nullptr);
    log_session_end("the hang is over");
    return 0;
  }
  if (strcmp(mode, "gpu-lost") == 0) {
    native_gpu_lost_exit("the GPU was lost (seen by a test)", argc > 2 ? atoi(argv[2]) : 0);
  }
  fprintf(stderr, "test: unknown mode %s\n", mode);
  return 3;
}
