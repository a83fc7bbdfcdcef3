// A small game-process stand-in for the log, crash and watchdog tests: it
// starts the watchdog, the crash handler and the session log the way main
// does, then does what its first argument says.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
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

namespace {

std::atomic<int> g_ready{0};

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
