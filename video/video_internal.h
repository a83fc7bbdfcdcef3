// Presentation and input: declarations shared by the files of video/ (and its tests).
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstddef>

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

// Makes the game window ("Quillmere", centred, resizable) for the given
// presenter flag (SDL_WINDOW_VULKAN or SDL_WINDOW_OPENGL), hidden until it
// goes fullscreen when a fullscreen state is set. Null with SDL's error.
SDL_Window* video_create_window(int width, int height, uint32_t presenter_flag);

// ---------------------------------------------------------------------------
// The Vulkan presenter: bring-up, teardown, swapchain, present mode, HDR
// ---------------------------------------------------------------------------
int video_vk_init(int width, int height, int allow_opengl);  // 0, 1 refused for OpenGL, -1
void video_vk_teardown();
int video_vk_swapchain_exists();
int video_choose_present_mode();
// The HDR levels in force, in nits: the menu's, or 1000 and 200 for a level
// of 0 or less (display_values: both were), within what a display can show
// (qm_settings_hdr_level).
void video_hdr_levels(float* peak, float* paper, bool* display_values);

// One presenter image; format VK_FORMAT_UNDEFINED while the record is empty.
struct VideoVkImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  int32_t width = 0, height = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
};
// A device-local 2D image with its colour view: 0, or -1 with the failed call
// printed and kept as the last video error.
int video_vk_create_image(VideoVkImage* image, int width, int height, VkFormat format,
                          VkImageUsageFlags usage);
void video_image_destroy(VideoVkImage* image);
enum : int { VIDEO_BLEND_OVER = 0, VIDEO_BLEND_OVER_KEEP_ALPHA = 1, VIDEO_BLEND_NONE = 2 };
// A pipeline drawing a 4-vertex strip into one colour attachment of that
// format, for dynamic rendering or (1.1 mode) for the cached render pass.
// Null on failure.
VkPipeline video_vk_create_pipeline(const uint32_t* vertex, size_t vertex_bytes,
                                    const uint32_t* fragment, size_t fragment_bytes,
                                    VkFormat format, VkPipelineLayout layout, int blend);
// A host-visible, coherent buffer, mapped. The four texts name the create,
// allocate, bind and map calls in a failure's line. 0 or -1 (nothing left).
struct VideoVkHostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint8_t* mapped = nullptr;
  VkDeviceSize size = 0;
};
int video_vk_create_host_buffer(VideoVkHostBuffer* out, VkDeviceSize size, VkBufferUsageFlags usage,
                                const char* const calls[4]);
void video_vk_destroy_host_buffer(VideoVkHostBuffer* buffer);
// Waits for the device to go idle, again after timeouts (some drivers time
// out an idle wait); a lost device is reported.
void video_vk_wait_idle();
// The rule every wait of the presenter follows: a timeout (or -3) is waited
// again (at once for the first 1000, then after 1 ms each), VK_INCOMPLETE too;
// other failures are printed (five lines a run) and returned, a lost device
// reported with the call's name.
int32_t video_vk_wait_with_retries(const char* call, int32_t (*attempt)(void*), void* arg);
// Prints "video: <call> failed (<result>)" and keeps it as the last video error; -1.
int video_vk_failed(const char* call, int32_t result);

enum : int {
  VIDEO_PIPE_PLAIN,
  VIDEO_PIPE_FSR_UPSCALE,
  VIDEO_PIPE_FSR_SHARPEN,
  VIDEO_PIPE_PLAIN_INTERMEDIATE,  // into R8G8B8A8_UNORM images
  VIDEO_PIPE_QUAD,
  VIDEO_PIPE_QUAD_KEEP_ALPHA,
  VIDEO_PIPE_PLAIN_BLENDED,
  VIDEO_PIPE_COUNT
};
// The upload buffer: the CPU pictures and the status line on their way to the GPU.
constexpr VkDeviceSize VIDEO_UPLOAD_TOP = 0;
constexpr VkDeviceSize VIDEO_UPLOAD_BOTTOM = 384000;
constexpr VkDeviceSize VIDEO_UPLOAD_STATUS = 691200;
constexpr VkDeviceSize VIDEO_UPLOAD_SIZE = 1029120;  // the status image at most 960x88
constexpr uint32_t VIDEO_MAX_SWAPCHAIN_IMAGES = 8;

// Words other threads read: the renderer (handles, mode) and the GX thread
// (the stereoscopic mode in force).
struct VideoVkShared {
  std::atomic<VkInstance> instance{VK_NULL_HANDLE};
  std::atomic<VkDevice> device{VK_NULL_HANDLE};
  std::atomic<int> gpu_usable{0};    // the renderer and the GPU presenter may run
  std::atomic<int> presenter_up{0};  // every presenter object and pipeline exists
  std::atomic<int> stereo{0};        // 0 off, 1 half width, 2 full width
  std::atomic<int> renderer_shares{0};
  std::atomic<int> load_store_none{0};
};
extern VideoVkShared video_vk_shared;

// The presenter's state; main thread unless said otherwise. One assignment
// of {} forgets it all (the objects it names are not destroyed by that).
struct VideoVkPresenter {
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t family = 0;
  uint32_t instance_version = 0;  // the API version the instance was made for
  uint32_t device_version = 0;
  uint32_t vendor_id = 0, driver_id = 0, driver_version = 0;
  bool mode13 = false;
  bool colorspace_ext = false;  // the instance has VK_EXT_swapchain_colorspace
  bool memory_budget = false;
  bool hdr_metadata = false;
  PFN_vkGetPhysicalDeviceMemoryProperties2 memory_properties2 = nullptr;
  bool memory_properties2_looked_up = false;

  // Made at bring-up while the GPU is usable.
  VideoVkImage cpu_top, cpu_bottom;
  VideoVkHostBuffer upload;
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout picture_set_layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout composite_set_layout = VK_NULL_HANDLE;
  VkPipelineLayout picture_layout = VK_NULL_HANDLE;    // 64 bytes of push constants
  VkPipelineLayout quad_layout = VK_NULL_HANDLE;       // 80
  VkPipelineLayout composite_layout = VK_NULL_HANDLE;  // 64
  VkPipeline pipelines[VIDEO_PIPE_COUNT] = {};
  VkFormat view_format = VK_FORMAT_UNDEFINED;  // the SDR format, never an sRGB one

  // Per frame, in every mode.
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkSemaphore acquired = VK_NULL_HANDLE;
  VkSemaphore rendered[VIDEO_MAX_SWAPCHAIN_IMAGES] = {};
  VkFence fence = VK_NULL_HANDLE;

  // Shared by every wait of the presenter: its failure lines (5 a run) and
  // the once-a-run "waiting again" line.
  int wait_failure_lines = 0;
  bool waiting_again_said = false;

  // The swapchain.
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  uint32_t width = 0, height = 0;
  uint32_t image_count = 0;
  VkImage images[VIDEO_MAX_SWAPCHAIN_IMAGES] = {};
  VkImageView views[VIDEO_MAX_SWAPCHAIN_IMAGES] = {};  // only with HDR or stereoscopic 3D
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkColorSpaceKHR colour_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  bool blue_first = false;
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
  bool surface_lost = false;
  uint32_t surface_losses = 0, new_surfaces = 0;
  bool forced_redraw = false;  // the frame draws at its next tick
  int test_surface_lost = 0;   // 1 the next creation is refused as lost, 2 as failed
  int hdr_offer = -1;          // 0 not available, 2 possible; -1 not probed yet
  float display_peak = 1000, sdr_white = 200;
  int hdr_mode = 0;  // 0 SDR, 1 HDR10, 2 scRGB
  int stereo_logged = -1;
  // The "video: swapchain" line: the size and the rest it last said, when, and
  // a newer size held back while a window is being resized.
  struct SwapchainLine {
    bool said = false;
    uint32_t width = 0, height = 0;
    char rest[192] = {};
    double at = 0;
    bool holding = false;
    uint32_t held_width = 0, held_height = 0;
  } swapchain_line;
  VideoVkImage scene, second_eye, overlay;
  VkPipeline composite = VK_NULL_HANDLE;
  VkFormat composite_format = VK_FORMAT_UNDEFINED;
  VideoVkHostBuffer staging;  // the CPU-scaled picture, without the GPU presenter
};
extern VideoVkPresenter video_vk;

// Vulkan and SDL calls of the presenter that tests replace.
struct VideoPresenterCalls {
  PFN_vkCreateInstance create_instance;
  PFN_vkGetPhysicalDeviceFeatures2 get_features2;  // null: looked up through the instance
  PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR surface_capabilities;
  PFN_vkGetPhysicalDeviceSurfaceFormatsKHR surface_formats;
  PFN_vkGetPhysicalDeviceSurfacePresentModesKHR present_modes;
  PFN_vkCreateSwapchainKHR create_swapchain;
  PFN_vkGetSwapchainImagesKHR swapchain_images;
  PFN_vkSetHdrMetadataEXT set_hdr_metadata;  // null: looked up through the device
  PFN_vkDeviceWaitIdle device_wait_idle;
  int (*create_surface)(SDL_Window* window, VkInstance instance, VkSurfaceKHR* surface);
  double (*now)();  // seconds, for the swapchain line's pace
};
extern VideoPresenterCalls video_presenter_calls;
VideoPresenterCalls video_presenter_default_calls();
// Tests: destroys everything the presenter made (device and instance too),
// forgets its state and switches, and puts the default calls back.
void video_vk_reset_for_tests();

// Device choice. A device that cannot present to the window gets no score (-1);
// the type ranks the rest (discrete 4, integrated 3, virtual 2, other 1, CPU 0),
// and ZUM_VK_DEVICE (an index, or text in the name in any case) gives 10.
int video_vk_device_score(uint32_t index, uint32_t count, const char* name, int32_t type,
                          int can_present, const char* wanted);
// The best score's index (the earlier on a tie), -1 when none has one.
int video_vk_choose_device(uint32_t count, const char* const* names, const int32_t* types,
                           const int* can_present, const char* wanted);
// "543.06" for NVIDIA, else major.minor.patch.
void video_vk_driver_text(uint32_t vendor, uint32_t version, char* out, size_t size);
// What the processor may write of a discrete device's memory (the Resizable BAR).
void video_vk_bar_text(const VkPhysicalDeviceMemoryProperties& memory, char* out, size_t size);

// The surface's formats as the presenter sees them.
struct VideoSurfaceChoice {
  VkFormat format = VK_FORMAT_UNDEFINED;  // the SDR format
  VkColorSpaceKHR colour_space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  VkFormat hdr10 = VK_FORMAT_UNDEFINED;  // with the HDR10 ST2084 colour space
  VkFormat scrgb = VK_FORMAT_UNDEFINED;  // with the extended sRGB linear colour space
};
VideoSurfaceChoice video_surface_choice(const VkSurfaceFormatKHR* formats, uint32_t count);
// Reads the chosen device's formats for the surface (up to 64).
VideoSurfaceChoice video_choose_surface_format();
// The present mode: FIFO without asking the surface when V-Sync is on and
// the display keeps up with the game (refresh 0: not known); else the best of
// the surface's modes.
bool video_present_fifo_at_once(int vsync, int fps, double refresh);
VkPresentModeKHR video_present_mode_of(int vsync, const VkPresentModeKHR* modes, uint32_t count);
// Each eye's picture size for a swapchain of that size.
void video_eye_size(uint32_t width, uint32_t height, int stereo, uint32_t* eye_w, uint32_t* eye_h);
// The stereoscopic mode the menu's choice comes to now: 0 unless the renderer
// draws on the presenter's device.
int video_stereo_wanted();
// "<seconds>[,fail]" of ZUM_TEST_SURFACE_LOST: 0 and the test mode to set
// (1 lost, 2 failed) when the text reads.
int video_parse_surface_lost_switch(const char* text, double* seconds, int* mode);
void video_vk_set_test_surface_lost(int mode);

// 0 when a swapchain was made or none can be now (a zero extent, a lost
// surface); -1 with the last video error set. After a failure there is no
// swapchain.
int video_vk_create_swapchain();
int video_vk_new_surface();
int video_vk_remake_swapchain();
int video_vk_recover_swapchain();  // a new surface when it was lost, else a remade swapchain
// Once a tick: the line of the last size that a resize held back, once a
// second has passed since the last swapchain line.
void video_vk_swapchain_line_tick();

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
// 1 while a renderer thread has a context of the presenter's current.
int video_gl_contexts_in_use();
void video_gl_set_swap_interval(int interval);

// ---------------------------------------------------------------------------
// Presentation passes and the frame's Vulkan sequence
// ---------------------------------------------------------------------------
struct ScreenFramebufferRecord;
struct BottomScreenImage;
struct QmQuad;

// The "qm" program's block for a quad in a target of W x H pixels.
VideoQmBlock video_qm_block(const QmQuad& q, float W, float H);

// The screen's framebuffer (stored column by column, bottom row first) as an
// RGBA8 picture of columns x 240, rows top down; dark grey when the record is
// not valid, has no pixel size or does not lie wholly inside the guest space.
void video_decode_guest_screen(const ScreenFramebufferRecord& record, int columns, uint8_t* out);
// Writes text into an RGBA8 buffer with the built-in font at scale 1 to 4,
// blending towards white; whatever falls outside the buffer is left out.
void video_draw_status_text(int buffer_width, int buffer_height, uint8_t* pixels, int x, int y,
                            const char* text, int scale);
// Nearest-neighbour scaling of a 240-row RGBA8 picture into the rectangle of
// a width x height RGBA8 buffer (B, G, R when blue_first), alpha 255.
void video_cpu_scale(uint8_t* dst, uint32_t width, uint32_t height, bool blue_first,
                     const uint8_t* src, int src_width, const ScreenRect& rect);
// Records why the picture cannot be shown any more ("<step>: <last error>")
// and prints it; always 0, which the frame returns.
int video_picture_lost(const char* step);
// Tests: the reason is empty again.
void video_forget_lost_reason();

// What the passes and the sequence ask outside the presenter; tests put doubles here.
struct VideoFrameCalls {
  void (*lock_captures)(int lock);
  int (*find_capture)(uint32_t address, VkImageView* view, uint32_t* width, uint32_t* height);
  // The game layer's picture i: a generation (0 none), RGBA8 pixels, size.
  int (*game_picture)(int index, const uint8_t** pixels, int* width, int* height);
  void (*layout_frame)(QmLayoutView* view, double now, float width, float height);
  void (*overlay_render)(VkCommandBuffer cb, int width, int height);
  PFN_vkWaitForFences wait_for_fences;
  PFN_vkAcquireNextImageKHR acquire;
  PFN_vkQueueSubmit submit;
  PFN_vkQueuePresentKHR present;
  // The composite pass's push values (the HDR levels among them).
  PFN_vkCmdPushConstants composite_push;
};
extern VideoFrameCalls video_frame_calls;
VideoFrameCalls video_frame_default_calls();

// 1 when the record is a valid RGB8 or RGB565 screen whose capture has the
// screen's shape (a capture lies on its side: 240 x f wide, width x f high).
int video_capture_matches_screen(uint32_t address, uint32_t format, int valid, int screen_width);
// A barrier between all-commands stages for a whole colour image.
void video_vk_image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from,
                            VkImageLayout to, VkAccessFlags src, VkAccessFlags dst);
void video_vk_upload_image(const VideoVkImage& image, VkDeviceSize staging_offset);
void video_vk_begin_rendering(VkImageView view, VkFormat format, uint32_t width, uint32_t height,
                              VkAttachmentLoadOp load, float clear_alpha);
void video_vk_begin_image_rendering(const VideoVkImage& image, VkAttachmentLoadOp load,
                                    float clear_alpha);
void video_vk_end_rendering();
// One textured rectangle; nothing when not shown or under a pixel either way.
void video_vk_draw_quad(VkPipeline pipeline, VkImageView view, float source_width,
                        float source_height, VkImageLayout layout, int rotate, float target_width,
                        float target_height, const ScreenRect& rect, int filter, int alpha_mode,
                        const float* extra, int colours);
const VideoVkImage* video_vk_render_capture(int index, uint32_t address, uint32_t format,
                                            int valid, int screen_width);
void video_vk_upscale_pass(int index, const VideoVkImage& source, ScreenRect* rect);
void video_vk_copy_capture(int copy, const VideoVkImage& source, uint32_t first_column);
const VideoVkImage* video_vk_upload_game_image(int index);
// Waits for the frame fence, then writes the scene and overlay pictures from
// the dump buffer (ZUM_HDR_DUMP_HOLD collects them first).
void video_hdr_dump(float paper, float peak, float knee, float desaturation);

// The images the passes keep (made on first use, remade on a size change).
struct VideoVkPassImages {
  VideoVkImage capture[3];  // top, bottom, right eye: drawn upright
  VideoVkImage fsr[3];
  VideoVkImage held[2];     // frozen copies of the bottom screen
  bool held_valid[2] = {};
  VideoVkImage game[5];
  uint32_t game_generation[5] = {};
  VideoVkHostBuffer game_upload[5];
  VideoVkImage status;
};
extern VideoVkPassImages video_vk_pass_images;
// The presenter's descriptor pools (without push descriptors), reset each frame.
extern PushDescriptorPool video_vk_frame_pools;

// What the per-tick frame hands the Vulkan sequence.
struct VideoVkFrameInput {
  const ScreenFramebufferRecord* top_record;
  const ScreenFramebufferRecord* bottom_record;
  TopScreenImage* top;        // decoded unless top_from_capture
  BottomScreenImage* bottom;  // up to date when the bottom screen is needed
  bool top_from_capture;      // the frame left `top` as it was: a capture is drawn
  bool bottom_needed;
  uint32_t buttons;
};
// The frame's Vulkan phase: 1 go on, 0 the picture is lost.
int video_vk_present_frame(const VideoVkFrameInput& in);
// Destroys the passes' images and forgets the sequence's state (teardown, tests).
void video_vk_release_frame_state();
// Tests: what the sequence did in its last tick.
struct VideoVkFrameRecord {
  int top_uploads, bottom_uploads, status_uploads;
  int top_source, bottom_source;  // 0 CPU picture, 1 capture
  int filter_top, filter_bottom;  // mode of the eye-0 pass
  int drew;                       // 1 when a picture was recorded and submitted
  int remakes;                    // swapchain remakes of the sequence so far
  bool holds_long;
};
extern VideoVkFrameRecord video_vk_frame_record;

// ---------------------------------------------------------------------------
// The per-tick frame and its events
// ---------------------------------------------------------------------------
union SDL_Event;

// What the frame calls outside this subsystem; tests put doubles here.
struct VideoTickCalls {
  double (*now)();  // seconds on the performance clock
  int (*get_screens)(ScreenFramebufferRecord* top, ScreenFramebufferRecord* bottom);
  int (*present_vk)(const VideoVkFrameInput& in);
  void (*present_gl)(const VideoGlFrame& frame);
  int (*vk_read_bottom)(uint32_t address, BottomScreenImage* out);
  int (*gl_read_bottom)(uint32_t address, BottomScreenImage* out);
  void (*submit_second_display)(const BottomScreenImage* picture);
  void (*quick_save)();
  void (*quick_load)();
  int (*take_state_status)(char out[160]);
  // The menu.
  int (*overlay_visible)();
  int (*overlay_has_focus)();
  int (*capture_active)();
  int (*launcher_mode)();
  void (*toggle_overlay)();
  int (*route_input)(const SDL_Event* event, float scale_x, float scale_y);
  void (*apply_actions)();
  void (*set_fullscreen_state)(int on);
  // The game layer.
  int (*map_or_course_shown)();
  int (*in_course)();
  bool (*pad_icon_style)();
  void (*controls_return_check)(int anything_held);
};
extern VideoTickCalls video_tick_calls;
VideoTickCalls video_tick_default_calls();

// What the frame's phases share with the event phase (main thread only).
struct VideoEventState {
  // Combo tracking.
  int32_t combo_pad = -1;
  uint32_t combo_held = 0;
  uint32_t combo_flags = 0;  // bit 0 quick save fired, bit 1 quick load fired, bit 31 Back/Start used
  int combo_triggers[2] = {};
  // Select.
  bool select_pending = false, select_fired = false;
  int tap_button = -1;
  double tap_release = 0;
  // Mouse.
  float mouse_x = 0, mouse_y = 0;
  double last_motion = 0;  // 0 until the first tick
  bool map_press = false, right_drag = false;
  float turn_accumulator = 0;
  bool touch_began = false;  // in this tick's events
};
extern VideoEventState video_events;

// The window as the event phase sees it this tick.
struct VideoTickGeometry {
  int w = 0, h = 0;
  ScreenRect top{}, bottom{};
  float scale_x = 1, scale_y = 1;
};

// 1 when the halved-height rule of side-by-side stereo holds for the swapchain.
bool video_stereo_halved_height();
// Handles one event; 0 when it was a quit.
int video_handle_event(const SDL_Event& event, const VideoTickGeometry& geometry);
// The activity texts of the event phase.
extern const char video_activity_poll[];
extern const char video_activity_event[];
// The status line's picture: its backdrop with the text centred at that scale.
void video_paint_status_image(uint8_t* pixels, int width, int height, int scale, const char* text);
// The game layer's step for a target of W x H: in the single-screen layout its
// view places the top screen and hides the bottom one, and the menu learns the
// game's rectangle; otherwise the view has no quads.
void video_game_layer_layout(QmLayoutView* view, double now, float W, float H, ScreenRect* top,
                             ScreenRect* bottom);
// The CPU pictures of both screens as the last tick left them.
const TopScreenImage& video_top_picture();
const BottomScreenImage& video_bottom_picture();
// What the frame did, for tests.
struct VideoTickRecord {
  int presented = 0, skipped = 0;
  int cursor_calls = 0, grab_calls = 0;  // SDL calls made for the pointer
  bool top_from_capture = false;
  int bottom_read = 0;  // 0 not needed, 1 read from its capture, 2 decoded
};
extern VideoTickRecord video_tick_record;
// Tests: the frame's and the events' state back to their start, switches read again.
void video_frame_reset_for_tests();

