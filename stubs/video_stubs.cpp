// No window: the game process runs headless until presentation is built.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "runtime/runtime.h"
#include "stubs/recorder.h"
#include "video/video.h"

PresenterStats video_presenter_stats;

namespace {
// ZUM_TEST_STUB_EXIT="<frames>,<code>": stands in for the overlay's exit
// actions, which reach the game process from inside video_frame.
struct StubExit {
  long frames = -1;
  int code = 0;
  long seen = 0;
  bool read = false;
} g_exit;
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
  if (!g_exit.read) {
    g_exit.read = true;
    if (const char* s = getenv("ZUM_TEST_STUB_EXIT")) {
      if (sscanf(s, "%ld,%d", &g_exit.frames, &g_exit.code) != 2) g_exit.frames = -1;
    }
  }
  if (g_exit.frames >= 0 && ++g_exit.seen >= g_exit.frames) {
    if (g_exit.code < 0) return 0;  // the window was closed
    native_request_exit(g_exit.code);
  }
  return 1;
}
const char* video_lost_reason() { return nullptr; }
const char* video_gpu_lost_by() { return nullptr; }
void video_close() { stub_record("video_close"); }
int video_fast_forward() { return 0; }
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
void input_update_hid() {}
void input_mark_state_loaded() {}
int input_test_clock(double start, double* seconds) {
  static const bool from_load = getenv("ZUM_TEST_FROM_LOAD") != nullptr;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // No state is ever loaded here, so the clock from the last load has not begun.
  if (seconds) *seconds = from_load ? -1.0 : double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9 - start;
  return from_load ? 1 : 0;
}
