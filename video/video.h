// Presentation and input: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

int video_set_option(const char* key, const char* value);  // 0, or -1 unknown key/value
int video_open(int scale);
// The last video error: after a failed video_open, why it has no window.
const char* video_open_failure();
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

// Places both screens in a window of that size; callable every frame.
void video_layout_screens(int width, int height, ScreenRect* top, ScreenRect* bottom);
// The layout in force: 0 stacked, 1 side, 2 large, 3 top, 4 bottom, 5 single.
int video_current_layout();
// The layout key: the next of all seven, with its status text.
void video_next_layout();

// ---------------------------------------------------------------------------
// Window and display settings used by the menu, the launcher and the second display
// ---------------------------------------------------------------------------
typedef struct SDL_Window SDL_Window;
SDL_Window* video_window();  // null without one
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
// Presentation shader programs
// ---------------------------------------------------------------------------
// Each program draws a 4-vertex triangle strip with no vertex buffer and reads
// one uniform block "P" (std140) and the sampler "tex" (unit 0). Every stage is
// GLSL 4.50 text whose first line is "#version 450"; OpenGL drops that line and
// compiles the rest after its own version line and VIDEO_GL_PRELUDE. The SPIR-V
// is the same text built for Vulkan: "P" in push constants (vertex and fragment
// stages), samplers at set 0 from binding 0.
enum VideoProgramId : int32_t {
  VIDEO_PROGRAM_PRESENT,    // a picture scaled into a rectangle
  VIDEO_PROGRAM_QM,         // the one-screen layout's quads
  VIDEO_PROGRAM_FSR_EASU,   // FSR 1.0 upscale, output pixel at gl_FragCoord
  VIDEO_PROGRAM_FSR_RCAS,   // FSR 1.0 sharpening
  VIDEO_PROGRAM_COMPOSITE,  // HDR or stereoscopic output: "game" (binding 0) under "ui" (1)
  VIDEO_PROGRAM_COUNT
};
struct VideoShaderStage {
  const char* text;
  const uint32_t* spirv;
  size_t spirv_bytes;
};
struct VideoShaderProgram {
  const char* name;  // "present", "qm", "fsr_easu", "fsr_rcas", "composite"
  VideoShaderStage vertex, fragment;
};
// Any id outside 0..VIDEO_PROGRAM_COUNT-1 gives "present".
const VideoShaderProgram& video_shader_program(int id);
// What OpenGL puts between its version line and the text after "#version 450".
extern const char VIDEO_GL_PRELUDE[];
// The text after its first line.
const char* video_shader_body(const char* text);

enum { VIDEO_FILTER_NEAREST = 0, VIDEO_FILTER_LINEAR = 1, VIDEO_FILTER_SHARP = 2, VIDEO_FILTER_FXAA = 4 };
// Block "P" of "present", "fsr_easu", "fsr_rcas" and the composite (64 bytes).
struct VideoPresentBlock {
  float dst[4];     // x0, y0, x1, y1 in normalised device coordinates
  float src[4];     // texture width and height, output pixels per texel in x and y
  int32_t mode[4];  // filter, alpha blend (0 forces alpha 1), rotate (1: on its side),
                    // colours (1: brightness, contrast, saturation from extra);
                    // composite: HDR mode (0 SDR, 1 HDR10, 2 scRGB), 1 to undo sRGB
  float extra[4];   // colour adjustment; EASU output size; RCAS sharpness and origin;
                    // composite paper white, peak, knee, desaturation
};
static_assert(sizeof(VideoPresentBlock) == 64);
static_assert(offsetof(VideoPresentBlock, src) == 16);
static_assert(offsetof(VideoPresentBlock, mode) == 32);
static_assert(offsetof(VideoPresentBlock, extra) == 48);
// Block "P" of "qm" (80 bytes).
struct VideoQmBlock {
  float dst[4];      // x0, y0, x1, y1 in normalised device coordinates
  float src[4];      // left, top, right, bottom texture coordinates, screen-oriented
  float style[4];    // opacity, key low or gain, key high, mode (0-6)
  int32_t flags[4];  // feather % (bits 0-7) and hard edges (bits 8-11), circle radius %,
                     // quarter turns, 0
  float color[4];    // fill colour
};
static_assert(sizeof(VideoQmBlock) == 80);
static_assert(offsetof(VideoQmBlock, style) == 32);
static_assert(offsetof(VideoQmBlock, flags) == 48);
static_assert(offsetof(VideoQmBlock, color) == 64);

// ---------------------------------------------------------------------------
// Vulkan services shared by the presenter and the Vulkan renderer
// ---------------------------------------------------------------------------
// Vulkan names are declared here on their own (this header does not bring in
// Vulkan's); enum arguments are the Vk* values, results VkResult values.
typedef struct VkPhysicalDevice_T* VkPhysicalDevice;
typedef struct VkDevice_T* VkDevice;
typedef struct VkQueue_T* VkQueue;
typedef struct VkCommandBuffer_T* VkCommandBuffer;
typedef struct VkFence_T* VkFence;
typedef struct VkImageView_T* VkImageView;
typedef struct VkRenderPass_T* VkRenderPass;
typedef struct VkPipelineLayout_T* VkPipelineLayout;
typedef struct VkDescriptorSetLayout_T* VkDescriptorSetLayout;
typedef struct VkDescriptorPool_T* VkDescriptorPool;
struct VkWriteDescriptorSet;
struct VkExtensionProperties;
union VkClearValue;

// The device the presenter opened, lent to the renderer. Every fact is
// written once by the bring-up, before the renderer's thread asks.
// -1 without a device or in the no-GPU mode (a device that only scales on the
// CPU); else 0 with the four handles.
int video_vk_device_handles(VkPhysicalDevice* physical, VkDevice* device, VkQueue* queue,
                            uint32_t* queue_family);
uint32_t video_vk_vendor_id();       // PCI vendor id; 0 without a device
uint32_t video_vk_driver_id();       // VkDriverId; 0 unknown
uint32_t video_vk_driver_version();  // packed as the driver reports it
// 1 when the device took VK_KHR/EXT_load_store_op_none: attachments a pass
// does not use may be neither loaded nor stored.
int video_vk_load_store_none();
// 1 when the device lacks 1.3's dynamic rendering (or ZUM_VK11=1): everything
// draws through render passes (video_vk_render_pass) and no HDR is offered.
extern std::atomic<int> pica_vk_vk11_mode;
// The renderer says whether it draws on the presenter's device (1 once its
// set-up succeeded). Stereoscopic 3D is in force only while it does.
void video_vk_set_renderer_shares_device(int shares);
int video_vk_renderer_shares_device();

// Descriptor pushing. With VK_KHR_push_descriptor the writes go straight into
// the command buffer; without it a set is allocated from the owner's pools and
// bound. Registry and device are set once by the presenter's bring-up.
void video_vk_init_push_descriptors(VkDevice device, int extension_enabled);
int video_vk_has_push_descriptors();
// At most 16 layouts; any thread.
void video_vk_register_push_layout(VkPipelineLayout layout, VkDescriptorSetLayout set_layout);
// Fallback pools of one owner (the renderer has one per batch set, the
// presenter its own); used by one thread at a time, no lock.
struct PushDescriptorPool {
  VkDescriptorPool* pools = nullptr;  // 4 first, doubled when full
  int32_t capacity = 0;
  int32_t made = 0;     // pools made
  int32_t current = 0;  // the pool sets come from
  int32_t used = 0;     // sets taken from the current pool
};
constexpr int VIDEO_SETS_PER_POOL = 256;
// At most 16 writes; their destination sets are ignored.
void video_vk_push_descriptors(PushDescriptorPool* pool, VkCommandBuffer cb, int32_t bind_point,
                               VkPipelineLayout layout, uint32_t set, uint32_t write_count,
                               const VkWriteDescriptorSet* writes);
// The owner, before reusing its pools (once the GPU is done with their sets).
void video_vk_reset_descriptor_pools(PushDescriptorPool* pool);
// Destroys the owner's pools (teardown).
void video_vk_release_descriptor_pools(PushDescriptorPool* pool);

// Render passes and framebuffers for the Vulkan 1.1 mode, cached under one lock
// (the GX thread and the main thread both ask). Passes live for the process;
// framebuffers until one of their views is forgotten.
void video_vk_set_cache_device(VkDevice device);
// Without a depth format, stencil and the depth ops are ignored. Null on failure.
VkRenderPass video_vk_render_pass(int32_t colour_format, int32_t colour_layout,
                                  int32_t colour_load_op, int32_t depth_format, int stencil,
                                  int32_t depth_load_op, int32_t depth_store_op);
// 1 when the pass began; 0 (nothing recorded) when no framebuffer could be had,
// and the caller records nothing that needs the pass.
int video_vk_begin_render_pass(VkCommandBuffer cb, VkRenderPass pass, VkImageView colour,
                               VkImageView depth, uint32_t width, uint32_t height,
                               const VkClearValue* clear);
// Whoever destroys an image view calls this first.
void video_vk_forget_framebuffers(VkImageView view);
// Destroys every cached pass and framebuffer (before the device goes).
void video_vk_destroy_caches();

// Checkpoint markers: (kind << 24) | (serial & 0xFFFFFF), named in the GPU-lost report.
enum VideoCheckpointKind : uint32_t {
  VIDEO_CHECKPOINT_UPLOADS = 1,      // uploads of the game's batch
  VIDEO_CHECKPOINT_BATCH = 2,        // the game's batch
  VIDEO_CHECKPOINT_PASS = 3,         // a pass of the game's (with its target noted)
  VIDEO_CHECKPOINT_BATCH_END = 4,    // the end of the game's batch
  VIDEO_CHECKPOINT_TARGET_COPY = 5,  // a copy of a render target to a texture
  VIDEO_CHECKPOINT_SCREEN_READ = 6,  // a screen read back
  VIDEO_CHECKPOINT_FRAME = 7,        // a frame's presentation
  VIDEO_CHECKPOINT_FSR = 8,
  VIDEO_CHECKPOINT_SCREENS = 9,
  VIDEO_CHECKPOINT_HUD = 10,
  VIDEO_CHECKPOINT_OVERLAY = 11,
  VIDEO_CHECKPOINT_HDR = 12,
  VIDEO_CHECKPOINT_FRAME_END = 13,
};
constexpr uint32_t video_checkpoint_marker(uint32_t kind, uint32_t serial) {
  return (kind << 24) | (serial & 0xFFFFFF);
}
// 1 when the device sets markers (VK_NV_device_diagnostic_checkpoints).
int video_vk_has_checkpoints();
// Puts a marker into the command buffer; nothing without markers.
void video_vk_checkpoint(VkCommandBuffer cb, uint32_t marker);
// Remembers what a pass marker drew into, for the report. Any thread.
void video_vk_note_checkpoint(uint32_t marker, uint32_t address, uint32_t width, uint32_t height,
                              int32_t format, uint32_t depth_address, int32_t factor);
// Which diagnostic extensions the device offers (none with ZUM_VK_NO_DIAG).
void video_vk_find_diag_extensions(const VkExtensionProperties* offered, uint32_t count,
                                   int* fault, int* checkpoints);
void video_vk_init_diagnostics(VkDevice device, VkQueue queue, int fault_enabled,
                               int checkpoints_enabled);
// Any thread, after a VK_ERROR_DEVICE_LOST: the first call prints what the GPU
// was doing; video_gpu_lost_by() then names the finder. The process goes on:
// main ends the game.
void video_gpu_lost(const char* finder);

// ---------------------------------------------------------------------------
// Vulkan queue shared with the GX thread
// ---------------------------------------------------------------------------
// The presenter (main thread) and the renderer (GX thread) submit to one queue.
// The queue lock is held around every vkQueueSubmit, vkQueuePresentKHR and idle
// wait on it; the held-submissions lock guards the table of held batches. Where
// both are held the queue lock comes first, except in video_vk_gx_submit, which
// holds the held-submissions lock and only tries the queue lock. While the
// presenter holds the queue for long, a GX batch is held instead of waiting and
// goes to the queue, in order, at the next flush (before any later GX batch and
// at the latest right after the present).
// A GX batch held while the presenter has the queue (a table of 64).
struct HeldSubmission {
  VkCommandBuffer buffers[2];
  int32_t count;  // 1 or 2
  VkFence fence;  // or null
};
constexpr int VIDEO_MAX_HELD_SUBMISSIONS = 64;
// The queue both sides submit to; set by the presenter's bring-up.
void video_vk_share_queue(VkQueue queue);
// Set by the presenter after each present while its presents hold the queue
// for long (read without a lock by the GX thread).
extern std::atomic<int> video_present_holds_queue_long;
// GX thread: submits or holds one batch of 1 or 2 command buffers. 0 when
// submitted or held; else the failure, or that of an earlier held batch of
// the GX thread that failed at its flush (each is reported once).
int32_t video_vk_gx_submit(int count, const VkCommandBuffer* buffers, VkFence fence);
// The caller holds the queue lock and the held-submissions lock. A held batch
// that fails to submit still gets its fence signalled.
void video_flush_held_submissions();
// GX thread: the queue for its own work (idle waits); returns holding the queue lock.
void video_vk_take_queue();
void video_vk_give_queue();
// 1 when a held batch carries the fence.
int video_vk_fence_held(VkFence fence);
// GX thread, before waiting on a fence: a held batch with it goes to the queue
// first. Returns 0, or the failure of an earlier held batch (reported once).
int32_t video_vk_submit_held_fence(VkFence fence);
