// The per-tick frame is not built yet: the window opens but nothing is drawn
// into it.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "gpu/gpu.h"
#include "runtime/runtime.h"
#include "stubs/recorder.h"
#include "video/video_internal.h"

namespace {
// Test switches of the placeholder window, standing in for what the real one
// brings: ZUM_TEST_STUB_EXIT="<frames>,<code>" (the overlay's exit actions,
// which arrive inside video_frame; a negative code closes the window),
// ZUM_TEST_STUB_FAST_FORWARD=1 (the key held) and ZUM_TEST_STUB_STALL_AT=<frame>
// (one frame that takes a whole second).
struct StubWindow {
  bool read = false;
  long exit_frames = -1;
  int exit_code = 0;
  bool fast_forward = false;
  long stall_at = -1;
  long frames = 0;
  double stall_end = -1;
  long frames_after_stall = 0;  // within 200 ms of its end
} g_win;

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void read_switches() {
  if (g_win.read) return;
  g_win.read = true;
  if (const char* s = getenv("ZUM_TEST_STUB_EXIT")) {
    if (sscanf(s, "%ld,%d", &g_win.exit_frames, &g_win.exit_code) != 2) g_win.exit_frames = -1;
  }
  if (const char* s = getenv("ZUM_TEST_STUB_FAST_FORWARD")) g_win.fast_forward = atoi(s) != 0;
  // Held as the fast-forward key would be.
  video_fast_forward_held[0] = g_win.fast_forward;
  if (const char* s = getenv("ZUM_TEST_STUB_STALL_AT")) g_win.stall_at = atol(s);
}

// The counters of the placeholder frame, recorded as the loop ends on it.
void record_counters() {
  char line[96];
  snprintf(line, sizeof line, "frames %ld vblanks %ld after-stall %ld", g_win.frames,
           long(gx_frame_stats.vblanks.load()), g_win.frames_after_stall);
  stub_record(line);
}
}  // namespace

int video_frame() {
  read_switches();
  ++g_win.frames;
  double now = now_s();
  if (g_win.stall_end >= 0 && now - g_win.stall_end <= 0.2) ++g_win.frames_after_stall;
  if (g_win.frames == g_win.stall_at) {
    timespec one{1, 0};
    nanosleep(&one, nullptr);
    g_win.stall_end = now_s();
  }
  if (g_win.exit_frames >= 0 && g_win.frames >= g_win.exit_frames) {
    record_counters();
    if (g_win.exit_code < 0) return 0;
    native_request_exit(g_win.exit_code);
  }
  return 1;
}
