// GPU front end: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct GuestThread;
struct StateWriter;
struct StateReader;

// Per screen: where the game's framebuffer lies. Written by the buffer-swap
// command, the framebuffer info taken at each VBlank and the LCD registers.
struct ScreenFramebufferRecord {
  uint32_t left;     // left-eye address (guest virtual)
  uint32_t stride;   // bytes per row; 0 means 240 x bytes per pixel
  uint32_t format;   // low 3 bits: 0 RGBA8, 1 RGB8, 2 RGB565, 3 RGB5A1, 4 RGBA4
  uint32_t updated;  // 0 while the screen has no framebuffer
  uint32_t right;    // right-eye address; top screen in stereo only, else 0
};

// ---------------------------------------------------------------------------
// gsp::Gpu: VBlank, screens, hooks, statistics, save states
// ---------------------------------------------------------------------------
// Once per display tick on the main thread.
void gsp_vblank();
// Both screens' records; 1 when the top one (else the bottom one) is set.
int gsp_get_screens(ScreenFramebufferRecord* top, ScreenFramebufferRecord* bottom);
void gsp_install_enqueue_hook();
// The "hang:" lines; safe on the watchdog (never waits for a lock).
void gsp_hang_report();
// Quick save and load: gsp_quiesce waits up to `passes` ms for the GX work to
// go idle (0, or -1 when it did not) and returns holding the GSP lock either
// way; gsp_unlock releases it after the section is written or read.
int gsp_quiesce(int passes);
void gsp_unlock();
// The "GSP " section body. The load changes nothing when the section is
// damaged (-1); 0 when applied.
void gsp_save_state(StateWriter* w);
int gsp_load_state(StateReader* r);
// Game frame timing for the watchdog's slow-frame report.
struct GxSlowFrameInfo {
  uint32_t slow_frames;      // game frames over 200 ms so far
  uint32_t last_slow_frame;  // the last one's frame number (top-screen swap count)
  double last_slow_ms;       // and its length
  uint32_t game_frames;      // top-screen swaps so far
  double frame_start_ms;     // CLOCK_MONOTONIC ms of the last swap; 0 before the first
};
void gx_slow_frame_info(GxSlowFrameInfo* out);
// The "gx:" statistics lines (with ZUM_GX_STATS), at the frame loop's report.
void gx_print_stats();
// Pictures still on their way to guest [start, end) land there before this
// returns (the kernel's free, before it zeroes the memory), unless a stop
// ends the wait for the GX thread first: then false. Without the GSP lock,
// and never under the kernel mutex: the GX thread takes it to signal its
// interrupts.
bool gx_land_pictures(uint32_t start, uint32_t end);
// Waits a bounded time for frame interpolation's picture: 1 ready, 0 or less a miss
// (-1 and -2 name the kind of miss).
int gx_request_fi_picture(int first_ms, int extra_ms, double moment);
void fi_enable(int on);
int fi_enabled();
double fi_picture_moment();  // -1 when there is none to wait for
void fi_print_perf(unsigned waits, unsigned misses, unsigned misses_1, unsigned misses_2);
void pica_counts(unsigned* lists, unsigned* draws);

// The software rasteriser's running totals.
struct PicaSwStats {
  std::atomic<uint64_t> tris_setup;
  std::atomic<uint64_t> tris_drawn;
  std::atomic<uint64_t> clip_rejected[7];  // x<w x>-w y<w y>-w z<0 z>-w w>0
  std::atomic<uint64_t> px_covered;
  std::atomic<uint64_t> zfail;
  std::atomic<uint64_t> afail;
  std::atomic<uint64_t> written;
};
extern PicaSwStats pica_sw_stats;

// Frame accounting at each top-screen swap, read and cleared by the frame
// loop's statistics. The renderers' running totals that the GX lines print
// are pica_vk_stats (render/render.h); other pieces call that block GxStats.
struct GxFrameStats {
  std::atomic<uint32_t> game_frames;        // top-screen swaps (gsp_top_frame_count)
  std::atomic<uint32_t> over50_this_check;  // frames over 50 ms since the last 2 s check
  std::atomic<double> frame_max_ms;         // longest game frame interval
  std::atomic<uint32_t> over10, over20, over50;
  std::atomic<uint32_t> vblanks;        // ticks seen by gsp_vblank, never cleared
  std::atomic<uint32_t> vblanks_held;   // of them held back for the GX work
  std::atomic<uint64_t> gx_command_ns;  // time spent running GX commands
  std::atomic<uint64_t> gpu_draw_ns;    // time spent drawing
};
extern GxFrameStats gx_frame_stats;

// ---------------------------------------------------------------------------
// GX commands and GSP interrupts
// ---------------------------------------------------------------------------
// One GX command as the game queues it in GSP shared memory.
struct GxCommand {
  uint8_t id;
  uint8_t unused[3];
  uint32_t p[7];  // little-endian parameters p1..p7 at offsets 4..28
};
static_assert(sizeof(GxCommand) == 32);

enum : int {
  GSP_IRQ_PSC0 = 0,  // memory fill of buffer 0
  GSP_IRQ_PSC1 = 1,  // memory fill of buffer 1
  GSP_IRQ_VBLANK_TOP = 2,
  GSP_IRQ_VBLANK_BOTTOM = 3,
  GSP_IRQ_PPF = 4,  // DisplayTransfer or TextureCopy
  GSP_IRQ_P3D = 5,  // command list
  GSP_IRQ_DMA = 6,  // memory copy
};

// Runs one command; irq_out receives up to two interrupt ids (-1 for none).
void gx_run_command(const GxCommand* command, uint32_t* list_words, int irq_out[2]);

// The game's frames: top-screen framebuffers taken from the game. One counter
// under one name (other pieces say the game's frame count).
inline std::atomic<uint32_t>& gsp_top_frame_count = gx_frame_stats.game_frames;
// DisplayTransfers 320 high seen since start.
extern std::atomic<uint32_t> pica_bottom_transfer_count;

// ---------------------------------------------------------------------------
// PICA state, plain globals read directly by the renderers
// ---------------------------------------------------------------------------
constexpr int PICA_REGISTER_COUNT = 768;
extern uint32_t PicaRegisterFile[PICA_REGISTER_COUNT];

struct PicaShaderStore {
  uint32_t program[4096];
  uint32_t descriptors[128];
  std::atomic<uint32_t> generation;  // raised by every program or descriptor write and a load
};
static_assert(offsetof(PicaShaderStore, descriptors) == 0x4000);
static_assert(offsetof(PicaShaderStore, generation) == 0x4200);
extern PicaShaderStore PicaShaderMemory;

extern float PicaFloatUniforms[96][4];  // c0..c95, x y z w

struct PicaLutStore {
  uint32_t lighting[24][256];
  uint32_t fog[128];
  std::atomic<uint32_t> generation;  // raised by every table write and a load
};
extern PicaLutStore PicaLookupTables;

// One shaded vertex.
struct PicaVertexOut {
  float pos[4];
  float color[4];
  float tc0[2];
  float tc1[2];
  float tc2[2];
  float tc0_w;
  float quat[4];
  float view[3];
};
static_assert(sizeof(PicaVertexOut) == 22 * sizeof(float));
static_assert(offsetof(PicaVertexOut, tc0_w) == 14 * sizeof(float));
static_assert(offsetof(PicaVertexOut, quat) == 15 * sizeof(float));

// One entry of the attribute layout handed to the renderers (48 at most).
struct PicaAttributeStream {
  uint32_t address;  // guest address of the element in vertex 0
  uint32_t stride;
  uint8_t type;        // 0 s8, 1 u8, 2 s16, 3 float
  uint8_t components;  // 1..4
  uint8_t attribute;   // 0..11
  uint8_t loader;      // 0..11
};

// ---------------------------------------------------------------------------
// The vertex shader interpreter. It is the reference for the translated
// shaders: a caller may fill the inputs itself and run the current program
// (PicaShaderMemory, PicaFloatUniforms and the 0x2B0-0x2BD registers).
// ---------------------------------------------------------------------------
// The three register banks lie back to back (v, r, o), so one index names any.
struct alignas(16) PicaShaderState {
  float input[16][4];   // v0-v15
  float temp[16][4];    // r0-r15
  float output[16][4];  // o0-o15
  int32_t a0x, a0y, aL;
  int32_t cmp_x, cmp_y;
  uint32_t steps;         // words run for this vertex
  uint32_t stopped_word;  // where PICA_SHADER_STEP_LIMIT stopped it
};
static_assert(offsetof(PicaShaderState, temp) == offsetof(PicaShaderState, input) + 256);
static_assert(offsetof(PicaShaderState, output) == offsetof(PicaShaderState, input) + 512);

// Words one vertex may run before its program is stopped as a runaway.
constexpr uint32_t PICA_SHADER_STEP_LIMIT = 1u << 16;
// Words the vertices of one draw may run between them before the draw is cut:
// about a quarter of a second of the console's four vertex units (65536
// vertices of 4096 words each), far past any draw a game makes in a frame,
// yet a draw of programs that never end stops in a bounded time under the
// PICA lock.
constexpr uint32_t PICA_DRAW_SHADER_WORDS = 1u << 28;
enum : int { PICA_SHADER_RAN_OUT = 0, PICA_SHADER_END = 1, PICA_SHADER_BREAK = 2 };

// The words [first, end) at a nesting level; PICA_SHADER_* as the range ended.
int pica_shader_exec(PicaShaderState* s, uint32_t first, uint32_t end, int level);
// A source operand: register index (7-bit space), 8-bit selector, negate,
// address index 0 none, 1 a0x, 2 a0y, 3 aL.
void pica_sw_fetch_operand(const PicaShaderState* s, uint32_t index, uint32_t selector, int negate,
                           int address_index, float out[4]);
// Runs the program from the entry point on s (its inputs already set);
// nothing runs while any of bits 12-15 of register 0x2BA is set.
void pica_shader_run(PicaShaderState* s);
// The output map of registers 0x04F, 0x050-0x056 and 0x2BD applied to s.
void pica_shader_map_outputs(const PicaShaderState* s, PicaVertexOut* out);
// One vertex from the given attributes: permutation, program, output map.
PicaVertexOut* pica_shade_attributes(PicaVertexOut* out, const float attributes[16][4], int count);
// One vertex of the current draw, its attributes loaded from guest memory or
// the immediate-mode vertices.
PicaVertexOut* pica_shade_vertex(PicaVertexOut* out, uint32_t index);

// Physical addresses of video memory and main memory as guest addresses;
// 0 for any other.
inline uint32_t pica_guest_address(uint64_t physical) {
  if (physical >= 0x18000000 && physical <= 0x18E1FFFF) return uint32_t(physical) + 0x07000000;
  if (physical >= 0x20000000 && physical <= 0x27FFFFFF) return uint32_t(physical) - 0x0C000000;
  return 0;
}

// ---------------------------------------------------------------------------
// Touch-screen frame recording and the replays' flags (the game layer starts,
// ends and reads the recording; the PICA front end fills it)
// ---------------------------------------------------------------------------
struct PicaTouchRecord {
  uint16_t reg;
  uint8_t mask;
  uint32_t value;
};
static_assert(sizeof(PicaTouchRecord) == 8);

constexpr uint32_t PICA_TOUCH_LOG_FIRST = 16384;
constexpr uint32_t PICA_TOUCH_LOG_MAX = 4194304;
constexpr int PICA_SIGNATURE_MAX = 64;

struct PicaTouchFrame {
  std::atomic<int> recording;
  PicaTouchRecord* log;  // kept and reused from one recording to the next
  uint32_t count, capacity;
  // The log could not grow: the rest of this frame's writes are left out, and
  // the frame is taken as far as it was recorded.
  int full;
  uint32_t hashes[PICA_SIGNATURE_MAX];  // distinct non-zero texture-0 hashes
  uint32_t hash_count;
  uint32_t draws;  // draws of the recorded frame
  // The last 240 x 400 target seen outside a recording: 0x116, 0x117, 0x11C,
  // 0x11D, 0x11E.
  int top_target_known;
  uint32_t top_target[5];
};
extern PicaTouchFrame pica_touch_frame;

// Written by the game layer's replays.
struct PicaReplayFlags {
  std::atomic<int> active;
  std::atomic<int> draw_pass;     // the drawing pass rather than the measuring one
  std::atomic<int> hud_replayed;  // the last top-screen frame got the HUD items
};
extern PicaReplayFlags pica_replay_flags;

// Filled by pica_ui_layout_debug and applied by pica_widescreen_adjust_vertices.
struct PicaUiDrawAdjust {
  int32_t texture_fix;
  float anchor_x, anchor_y, rel_scale_x, rel_scale_y;
  float x_coef[6];  // tc0 u, tc0 v, tc1 u, tc1 v, tc2 u, tc2 v
  float y_coef[6];
  int32_t edge_push;
  float edge_x0, edge_x1, edge_y0, edge_y1;
};
static_assert(sizeof(PicaUiDrawAdjust) == 88);

// ---------------------------------------------------------------------------
// PICA front end used by the renderers and the game layer
// ---------------------------------------------------------------------------
// Runs a command list and the lists it jumps to, under the PICA lock. words:
// a snapshot of the list or its guest memory; address: what jumps and
// messages refer to; size in bytes.
void pica_run_list(const uint32_t* words, uint32_t address, uint32_t size);
// The same, its time added to the renderer's command-list total.
void pica_run_list_timed(const uint32_t* words, uint32_t address, uint32_t size);
// The PICA lock, held for a whole list run; the game layer takes it around
// register writes and draws of its own.
void pica_lock();
void pica_unlock();
void pica_write_reg(uint32_t reg, uint32_t value, uint32_t mask);  // mask: bit n enables byte n
void pica_write_reg_full(uint32_t reg, uint32_t value);
void pica_flush_immediate();
void pica_draw(int indexed);
void pica_touch_log_append(uint32_t reg, uint32_t value, uint32_t mask);
uint32_t pica_texture0_hash();
uint32_t pica_texture0_hash_if_enabled();
void pica_note_draw_texture();
int pica_replay_active();
int pica_replay_in_draw_pass();
int pica_frame_had_hud_replay();
// {x0, x1, y0, y1} of the HUD timer in the top screen; 0 when none this frame.
int pica_hud_timer_box(float box[4]);
// The "PICA" section body (also frame interpolation's snapshots). The load
// changes nothing when the section is damaged (-1) or `check` is set; 0 when
// it passed.
void pica_save_state(StateWriter* w);
int pica_load_state(StateReader* r);

int pica_attribute_count();  // 1..16
// -1 in immediate mode, else the number of entries.
int pica_attribute_layout(PicaAttributeStream streams[48], float defaults[16][4]);
// pica_attribute_count() vec4 per listed vertex, in attribute order.
void pica_load_vertices(const uint32_t* indices, int count, float (*out)[4]);
// One vertex's input attributes (fixed and default values included); returns
// how many there are.
int pica_load_vertex_attributes(uint32_t index, float attributes[16][4]);
float pica_float24_to_float(uint32_t v);
float pica_float16_to_float(uint32_t v);
float pica_float20_to_float(uint32_t v);
// Textures: texel values are RGBA8 words with red in bits 0-7 and alpha in
// bits 24-31. Formats 0-13: RGBA8, RGB8, RGB5A1, RGB565, RGBA4, IA8, RG8, I8,
// A8, IA4, I4, A4, ETC1, ETC1A4; any other decodes as magenta. Bytes past the
// top of the guest space read as zero.
//
// One whole level of a tiled texture at a guest address as width x height
// texels, top row first (the stored rows are bottom-up). Large textures are
// shared with the GPU worker pool, so call it from the thread that runs the
// command lists.
void pica_decode_texture(uint32_t address, int format, int width, int height, uint32_t* out);
// Texel (x, y) of a texture, y counted in stored rows (0 is the picture's
// bottom row); x and y from 0. Safe on any thread.
uint32_t pica_decode_texel(uint32_t address, int format, int width, int x, int y);
// Texture unit 0-2 as the registers set it up, at coordinates (s, t): RGBA in
// [0, 1]. A unit without a usable texture samples opaque white.
void pica_sw_sample_texture(int unit, float s, float t, float rgba[4]);
void pica_note_logic_op(unsigned op);
float pica_projection_aspect();  // 0 when none is recognised
void pica_widescreen_scale(float* x_scale, float* y_scale, float* shift, float aspect);
void pica_widescreen_adjust(float* x_offset, float* y_offset, float shift, float x_scale,
                            float y_scale);
void pica_widescreen_adjust_vertices(PicaVertexOut* vertices, int count,
                                     const PicaUiDrawAdjust* adjust);
int pica_is_flat_top_draw();
// 1 when texture unit 0 holds the world map's circle or, in a 24-vertex draw,
// the black surround of it.
int pica_is_known_ui_texture();
int pica_hud_draw_bounds(const PicaVertexOut* vertices, const uint32_t* slots, int count, float* dx,
                         float* dy, float scale);
// 0 not handled, 1 or 2 handled (transform written), 3 leave the draw out.
int pica_ui_layout_debug(const PicaVertexOut* vertices, const uint32_t* slots, int count,
                         float* x_scale, float* y_scale, float* x_offset, float* y_offset,
                         PicaUiDrawAdjust* adjust);

// ---------------------------------------------------------------------------
// Frame interpolation seen from outside
// ---------------------------------------------------------------------------
extern std::atomic<int> fi_rerun_active;
extern std::atomic<uint32_t> fi_picture_count;  // interpolated pictures presented
int fi_trace_due(int32_t* counter, int limit);
int fi_copy_draw_buffers(int indexed, uint32_t destination, uint32_t room, uint32_t* used,
                         uint32_t offsets[12], uint32_t* index_offset);
uint32_t fi_redirect_address(uint32_t address);
int fi_frame_had_menu_over();
int fi_frame_had_hud_replay();
void fi_end_frame(uint32_t output_dims);
