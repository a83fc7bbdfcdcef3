// Presentation and input: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstddef>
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
// The test hooks' clock: 1 when ZUM_TEST_FROM_LOAD is set (seconds since the
// last quick load, -1 before any), else 0 (seconds since start).
int input_test_clock(double start, double* seconds);

// ---------------------------------------------------------------------------
// Pictures and layouts
// ---------------------------------------------------------------------------
// Where a 3DS screen goes in the window.
struct ScreenRect {
  float x, y, width, height;  // window pixels
  int32_t shown;              // 1 when this layout draws the screen
};
static_assert(sizeof(ScreenRect) == 20);

// The top screen as 400x240 RGBA8, rows top down.
struct TopScreenImage {
  uint8_t rgba[400 * 240 * 4];
};
static_assert(sizeof(TopScreenImage) == 384000);

void video_layout_screens(int width, int height, ScreenRect* top, ScreenRect* bottom);

// ---------------------------------------------------------------------------
// Window and display settings used by the menu, the launcher and the second display
// ---------------------------------------------------------------------------
void video_show_window(int show);
void video_note_user_folder(const char* path);  // accepted and ignored
void video_log_display();
void video_probe_hdr();
void video_set_fullscreen(int on);
void video_set_vsync(int on);
void video_set_resolution(int factor);  // 1..10, 0 or less automatic
void video_set_aniso(int n);            // rounded down to 1, 2, 4, 8 or 16
int video_bottom_display();
// Set by the second display's thread: the window then shows the top screen alone.
void video_set_bottom_elsewhere(int flag);

// ---------------------------------------------------------------------------
// Controllers
// ---------------------------------------------------------------------------
typedef struct _SDL_GameController SDL_GameController;
void video_set_active_pad(SDL_GameController* pad);
int video_has_controller();
int video_pad_button_held();
// Bit n for controller button n; bits 24 and 25 for the pressed triggers.
uint32_t video_pad_buttons();

// ---------------------------------------------------------------------------
// Input bindings and the 3DS pad and touch state
// ---------------------------------------------------------------------------
struct KernelObject;
// The hid service's shared memory and first event; every later input_update_hid
// writes the pad there and signals the event.
void input_set_hid_memory(KernelObject* shared_memory, KernelObject* event);

// Inputs 0..17: A B X Y L R ZL ZR Start Select, D-pad up down left right,
// circle pad up down left right.
constexpr int INPUT_COUNT = 18;
// The binding tables, written in place by the menu on the main thread and read
// by the button icons off it (relaxed loads there). A value that is no key or
// no controller button counts as unbound.
std::atomic<int32_t>* input_key_bindings();  // SDL keycodes, -1 unbound
std::atomic<int32_t>* input_pad_bindings();  // controller buttons, 100/101 the triggers, -1 unbound
void input_default_key_bindings();
void input_default_pad_bindings();
void input_bind_key(int input, int32_t keycode);
void input_bind_pad_button(int input, int32_t button);
int input_pad_binding_of(int input, int menu_swap);
int input_pad_button_to_input(int button);
void input_pad_button_event(int button, int pressed);
void input_joystick_button_event(int button, int pressed);
const char* input_button_key(int input);    // settings key stem, "" past 17
const char* input_button_label(int input);  // "" past 17
void input_describe_binding(int input, char* out, size_t out_size);
void input_describe_combo(int combo, char* out, size_t out_size);
uint32_t input_combo(int combo);  // 0 quick save, 1 quick load
// Bit of a controller button in combo masks: 1 << n for 0..20, 24 and 25 for
// the triggers (100, 101), 0 for anything else.
uint32_t input_button_bit(int button);
void input_set_combo(int combo, uint32_t mask);
void input_set_right_stick_dpad(int on);
int input_right_stick_dpad();
void input_set_trigger_threshold(int percent);  // clamped to 10..90
int input_trigger_threshold();
void input_set_dead_zone(int percent);  // clamped to 0..30
int input_dead_zone();
void input_reset();
uint32_t input_digital_state();
int input_circle_pad_moved();
// Any thread: a press inside 320x240 touches the bottom screen, anything else lifts.
void input_touch(int pressed, int x, int y);

// ---------------------------------------------------------------------------
// Vulkan queue shared with the GX thread
// ---------------------------------------------------------------------------
typedef struct VkCommandBuffer_T* VkCommandBuffer;
typedef struct VkFence_T* VkFence;
// A GX batch held while the presenter has the queue (a table of 64).
struct HeldSubmission {
  VkCommandBuffer buffers[2];
  int32_t count;  // 1 or 2
  VkFence fence;  // or null
};
constexpr int VIDEO_MAX_HELD_SUBMISSIONS = 64;
