// Presentation and input: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstdint>

int video_set_option(const char* key, const char* value);  // 0, or -1 unknown key/value
int video_open(int scale);
void video_show_no_window_message(const char* log_path);
int video_frame();  // 0 ends the frame loop
const char* video_lost_reason();
const char* video_gpu_lost_by();
void video_close();
int video_fast_forward();
int video_stereo_mode();
void video_set_game_rate(int fps);
double video_display_refresh();
int video_resolution();
int video_aniso();
int video_filter_is_fsr();
const char* video_filter_name();
int video_is_fullscreen();
int video_vsync();
int video_uses_opengl();
int video_needs_bottom_screen();
int video_vk_memory_budget(uint64_t* used, uint64_t* budget, uint64_t* heap);

// The presenter's counters, read by the frame loop's statistics.
struct PresenterStats {
  std::atomic<int> presented, acquire_fail, present_fail, last_error;
  // Per-picture sums in ms, cleared after each report.
  std::atomic<double> fence_wait_ms, acquire_wait_ms, present_wait_ms, gx_queue_wait_ms,
      held_submissions;
  std::atomic<double> min_interval_ms, max_interval_ms;
};
extern PresenterStats video_presenter_stats;

void input_update_hid();
void input_mark_state_loaded();
double input_test_clock(double origin);
