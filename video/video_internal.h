// Presentation and input: declarations shared by the files of video/ (and its tests).
#pragma once

#include <vulkan/vulkan_core.h>

#include "video/video.h"

// Vulkan entry points the shared services call through; each starts as the
// loader's, and tests put failing ones in their place.
struct VideoVkCalls {
  PFN_vkGetDeviceProcAddr get_device_proc_addr;
  PFN_vkQueueSubmit queue_submit;
  PFN_vkCreateDescriptorPool create_descriptor_pool;
  PFN_vkAllocateDescriptorSets allocate_descriptor_sets;
  PFN_vkCreateFramebuffer create_framebuffer;
};
extern VideoVkCalls video_vk_calls;

// The presenter's side of the shared queue: returns holding the queue lock with
// the held batches flushed; the release flushes again, then lets the queue go.
void video_vk_lock_queue();
void video_vk_unlock_queue();

// The framebuffer that video_vk_begin_render_pass would begin, made and cached
// on a miss; null on failure.
VkFramebuffer video_vk_framebuffer(VkRenderPass pass, VkImageView colour, VkImageView depth,
                                   uint32_t width, uint32_t height);

int video_vk_cached_framebuffer_count();
int video_vk_cached_render_pass_count();

// Switches of the shared services are read once; this makes the next use read
// them again (tests).
void video_vk_reread_switches();

// A switch that counts as on when set (any value), read once into cache (-1 unread).
bool video_switch_on(std::atomic<int>& cache, const char* name);
extern std::atomic<int> video_switch_gx_submit_wait;  // ZUM_GX_SUBMIT_WAIT
extern std::atomic<int> video_switch_no_diag;         // ZUM_VK_NO_DIAG

// Prints a warning while count stays below cap (one counter per message).
void video_warn_capped(std::atomic<int>& count, int cap, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Window and display settings
// ---------------------------------------------------------------------------
struct QmLayoutView;

enum : int {
  VIDEO_LAYOUT_STACKED = 0,
  VIDEO_LAYOUT_SIDE = 1,
  VIDEO_LAYOUT_LARGE = 2,
  VIDEO_LAYOUT_TOP = 3,
  VIDEO_LAYOUT_BOTTOM = 4,
  VIDEO_LAYOUT_SINGLE = 5,
  VIDEO_LAYOUT_AUTO = 6,
  VIDEO_LAYOUT_COUNT = 7,
};
extern const char* const video_layout_keys[VIDEO_LAYOUT_COUNT];  // "stacked" .. "auto"
enum : int { VIDEO_ASPECT_KEEP = 0, VIDEO_ASPECT_INTEGER = 1, VIDEO_ASPECT_STRETCH = 2 };
enum : int { VIDEO_RENDERER_AUTO = 0, VIDEO_RENDERER_VULKAN = 1, VIDEO_RENDERER_OPENGL = 2 };
enum : int { VIDEO_FILTER_FSR = 3 };

// The display settings. Words other threads read (the GX thread asks
// video_needs_bottom_screen; the second display sets bottom_elsewhere) are
// atomics; the rest belong to the main thread.
struct VideoSettings {
  std::atomic<int> layout{VIDEO_LAYOUT_SINGLE};
  std::atomic<int> auto_gameplay{VIDEO_LAYOUT_LARGE};
  int aspect = VIDEO_ASPECT_KEEP;
  int filter = VIDEO_FILTER_NEAREST;
  int fullscreen = 0;       // 0 windowed, 1 borderless, 2 exclusive
  int fullscreen_kind = 1;  // what turning fullscreen on uses
  int renderer = VIDEO_RENDERER_AUTO;
  float window_aspect = 16.0f / 9.0f;
  float fsr_sharpness = 0.25f;
  int factor = 1;  // the resolution factor in force, automatic or not
  bool auto_resolution = false;
  int aniso = 1;
  bool vsync = true;
  int select_layout = 0;  // 0 off, 1 on, 2 settings
  std::atomic<int> bottom_display{0};
  std::atomic<int> bottom_elsewhere{0};
  char gpu_driver[128] = "";
};
extern VideoSettings video_settings;

// The window and what presents into it.
extern SDL_Window* video_sdl_window;
extern std::atomic<int> video_gl_presents;
extern int video_game_fps;
// Why no presenter could start: the Vulkan side's last error and the OpenGL one.
extern char video_last_error[256];
extern char video_gl_error[256];
// The two fast-forward held flags of the event handling (a key, a controller button).
extern bool video_fast_forward_held[2];
// Set by the frame while the game is in play; resolves the `auto` layout.
extern std::atomic<int> video_in_play;
// The status line the frame draws: the text, whether it changed since it was
// last drawn, and when it goes (seconds on the performance clock).
struct VideoStatusLine {
  const char* text = nullptr;
  bool changed = false;
  double end_time = 0;
};
extern VideoStatusLine video_status;

extern std::atomic<int> video_switch_debug_layout;    // ZUM_DEBUG_LAYOUT
extern std::atomic<int> video_switch_seq;             // ZUM_SEQ
extern std::atomic<int> video_switch_no_message_box;  // ZUM_NO_MESSAGE_BOX
extern std::atomic<int> video_switch_gl_debug;        // ZUM_GL_DEBUG
// Tests: the display switches are read again at their next use.
void video_reread_display_switches();
// Tests: every setting and window fact back to its start.
void video_settings_reset_for_tests();

// The window size video_open asks for. usable_w and usable_h are the usable
// area of display 0, or 0 when it is not known.
void video_window_size(int layout, int scale, float window_aspect, int usable_w, int usable_h,
                       int* width, int* height);
// The OpenGL swap interval in force now: 1 or 0.
int video_swap_interval();
// The automatic resolution factor for a drawable of that size.
int video_auto_factor(int drawable_w, int drawable_h);
// Computes it and, when it changed, stores it and tells the renderer.
void video_apply_auto_resolution(int drawable_w, int drawable_h);
// Seconds on SDL's performance clock.
double video_now_seconds();

// What video_open and the setters call outside this file; tests put doubles here.
struct VideoWindowCalls {
  int (*vk_init)(int width, int height, int allow_opengl);
  void (*vk_teardown)();
  int (*gl_init)(SDL_Window* window, char* error, size_t error_size);
  void (*gl_close)();
  void (*gl_set_swap_interval)(int interval);
  void (*set_resolution)(int factor, int aniso);
};
extern VideoWindowCalls video_window_calls;
VideoWindowCalls video_window_default_calls();
// Tests: closes the window and SDL's video so that video_open can run again.
void video_window_reset_for_tests();

// The Vulkan presenter (its bring-up, swapchain and present mode).
int video_vk_init(int width, int height, int allow_opengl);  // 0, 1 refused for OpenGL, -1
void video_vk_teardown();
int video_vk_swapchain_exists();
int video_vk_recover_swapchain();  // a new surface when it was lost, else a remade swapchain
int video_choose_present_mode();

// ---------------------------------------------------------------------------
// OpenGL presenter
// ---------------------------------------------------------------------------
// One frame as the per-tick frame hands it over.
struct VideoGlFrame {
  int32_t width, height;         // drawable
  const uint8_t* top_pixels;     // 400x240 RGBA8, rows top down
  const uint8_t* bottom_pixels;  // 320x240
  ScreenRect top, bottom;        // window pixels from the top left
  uint32_t filter;               // 0 nearest, 1 linear, 2 sharp, 3 FSR, 4 FXAA
  float fsr_sharpness;
  const QmLayoutView* view;      // the one-screen layout's quads, or null
  const uint8_t* status_pixels;  // null: no new status picture
  uint32_t status_width, status_height, status_shown;
  uint32_t top_address, bottom_address;  // screen buffers to look up as captures, 0 none
};

int video_gl_init(SDL_Window* window, char* error, size_t error_size);
void video_gl_present(const VideoGlFrame& frame);
void video_gl_close();
void video_gl_set_swap_interval(int interval);
