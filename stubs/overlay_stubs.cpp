// Overlay menu placeholder: no menu is drawn and no action is applied.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "gpu/gpu.h"
#include "overlay/overlay.h"
#include "overlay/overlay_internal.h"
#include "runtime/runtime.h"
#include "stubs/recorder.h"

// The MODS and TEXTURES tabs stay empty.
void PublishModsSnapshot() {}

namespace {
// ZUM_TEST_STUB_EXIT="<ticks>,<code>" stands for the menu's exit actions,
// which arrive here once a tick: at that tick the code is asked for (75 a
// restart, 76 back to the launcher, 0 closed), and a negative code closes
// the window instead. The counters are recorded as it fires.
struct StubActions {
  bool read = false;
  long exit_ticks = -1;
  int exit_code = 0;
  long ticks = 0;
  double last = -1;
  double stall_end = -1;       // the end of the last tick gap over half a second
  long ticks_after_stall = 0;  // within 200 ms of it
} g_actions;

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
}  // namespace

void ApplyOverlayActions() {
  StubActions& a = g_actions;
  if (!a.read) {
    a.read = true;
    const char* s = getenv("ZUM_TEST_STUB_EXIT");
    if (s && sscanf(s, "%ld,%d", &a.exit_ticks, &a.exit_code) != 2) a.exit_ticks = -1;
  }
  ++a.ticks;
  double now = now_s();
  if (a.last >= 0 && now - a.last > 0.5) a.stall_end = now;
  a.last = now;
  if (a.stall_end >= 0 && now - a.stall_end <= 0.2) ++a.ticks_after_stall;
  if (a.exit_ticks < 0 || a.ticks != a.exit_ticks) return;
  char line[96];
  snprintf(line, sizeof line, "frames %ld vblanks %ld after-stall %ld", a.ticks,
           long(gx_frame_stats.vblanks.load()), a.ticks_after_stall);
  stub_record(line);
  if (a.exit_code < 0) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  } else {
    native_request_exit(a.exit_code);
  }
}
// The menu's back end goes before the host's device does.
void OverlayShutdown() {
  stub_record("OverlayShutdown");
  QM::Overlay::Get().Shutdown();
}
