// No window: the game process runs headless until presentation is built.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "gpu/gpu.h"
#include "runtime/runtime.h"
#include "stubs/recorder.h"
#include "video/video.h"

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
  if (const char* s = getenv("ZUM_TEST_STUB_STALL_AT")) g_win.stall_at = atol(s);
}
}  // namespace

int video_set_option(const char* key, const char* value) {
  static const char* known[] = {"layout", "filter", "aspect", "fullscreen", "renderer",
                                "window_aspect", "resolution", "aniso", "show_fps", "vsync",
                                "select_layout", "draw_distance", "free_look", "bottom_display",
                                "gpu_driver"};
  char line[160];
  snprintf(line, sizeof line, "video_set_option %s=%s", key, value);
  stub_record(line);
  for (const char* k : known) {
    if (std::string_view(k) == key) return 0;
  }
  return -1;
}
int video_open(int scale) {
  char line[48];
  snprintf(line, sizeof line, "video_open %d", scale);
  stub_record(line);
  return 0;
}
void video_show_no_window_message(const char*) {}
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
    if (g_win.exit_code < 0) return 0;
    native_request_exit(g_win.exit_code);
  }
  return 1;
}
const char* video_lost_reason() { return nullptr; }
void video_close() {
  stub_record("video_close");
  char line[96];
  snprintf(line, sizeof line, "frames %ld vblanks %ld after-stall %ld", g_win.frames,
           long(gx_frame_stats.vblanks.load()), g_win.frames_after_stall);
  stub_record(line);
}
int video_fast_forward() {
  read_switches();
  return g_win.fast_forward ? 1 : 0;
}
int video_stereo_mode() { return 0; }
void video_set_game_rate(int) { stub_record("video_set_game_rate"); }
double video_display_refresh() { return 0; }
int video_resolution() { return 0; }
int video_aniso() { return 1; }
int video_filter_is_fsr() { return 0; }
const char* video_filter_name() { return "no"; }
int video_is_fullscreen() { return 0; }
int video_vsync() { return 1; }
int video_uses_opengl() { return 0; }
int video_needs_bottom_screen() { return 0; }
int video_vk_memory_budget(uint64_t*, uint64_t*, uint64_t*) { return 0; }
