// GPU front end: state and calls shared only by the files of gpu/ (and their tests).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gx_plan.h"
#include "hle/hle.h"
#include "runtime/runtime.h"

struct KernelObject;

// ---------------------------------------------------------------------------
// GSP shared memory: the console's own layout, every offset fixed
// ---------------------------------------------------------------------------
constexpr uint32_t GSP_BLOCK_SIZE = 0x1000;
constexpr int GSP_MAX_THREADS = 4;
constexpr uint32_t GSP_RELAY_STRIDE = 0x40;  // interrupt relay queue t at t * 0x40
constexpr uint32_t GSP_RELAY_RING = 0x0C;    // its ring of ids
constexpr uint32_t GSP_RELAY_ENTRIES = 52;
constexpr uint32_t GSP_FBINFO_OFFSET = 0x200;  // framebuffer info of thread t
constexpr uint32_t GSP_FBINFO_STRIDE = 0x80;
constexpr uint32_t GSP_FBINFO_SCREEN = 0x40;  // bottom screen after the top one
constexpr uint32_t GSP_GXQ_OFFSET = 0x800;    // GX command queue of thread t
constexpr uint32_t GSP_GXQ_STRIDE = 0x200;
constexpr uint32_t GSP_GXQ_SLOTS = 15;
constexpr uint32_t GSP_GXQ_FIRST_SLOT = 0x20;
// The register shadow: offsets 0 to 0x41FFFF, one word per 4 bytes.
constexpr uint32_t GSP_SHADOW_WORDS = 0x108000;
constexpr uint32_t GSP_LCD_FIRST = 0x400400, GSP_LCD_LAST = 0x4005FF;
constexpr int GSP_HELD_MAX = 64;
// A list snapshot above this size is not taken (the list runs from guest memory).
constexpr uint32_t GX_SNAPSHOT_MAX = 0x800000;
// Where frame interpolation draws its picture.
constexpr uint32_t FI_PICTURE_ADDRESS = 0x1FC00000;

// The switches of the GSP and GX code, read once (and again by the test reset).
struct GspSwitches {
  bool list_log, screen_log, timeline, fill_log;
  uint32_t sync_max;  // largest list run inline; 0 never inline
  bool no_inline, wait_holds;
  long spin_us;
  bool game_first, no_snapshot;
  long enq_lag;  // -1 off
  uint32_t enq_max;
  int max_lag;  // 0 or less: VBlanks are never held
  bool land_after_vblank, no_vblank_write_back;
  double hitch_ms;
  bool stats;
  bool gx_trace, copy_log, fill_irq2;
  long gxdump_frame;                               // -1 never
  double trace_window_start, trace_window_length;  // start -1: no window
  const char* hang_dump;
};
const GspSwitches& gsp_switches();

// A list's words copied when the game queued it.
struct GxSnapshot {
  uint32_t address;
  uint32_t size;
  uint32_t* words;  // owned by the table until taken; null for an empty entry
};

// Everything under `lock` unless it is an atomic (read by reports without it).
struct GspState {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;  // the GX thread's work
  pthread_cond_t idle = PTHREAD_COND_INITIALIZER;  // broadcast when GX busy drops to 0
  pthread_cond_t picture_done = PTHREAD_COND_INITIALIZER;

  // Service.
  std::atomic<KernelObject*> block{nullptr};  // made by the first registration
  std::atomic<int> thread_count{0};
  std::atomic<KernelObject*> events[GSP_MAX_THREADS] = {};
  std::atomic<uint32_t> block_address{0};  // the mapping last seen, for the reports
  uint32_t* shadow = nullptr;              // GSP_SHADOW_WORDS, made on first use
  bool shadow_handed_out = false;          // gsp_shadow() called since the last test reset
  int lcd_flag = 0;
  ScreenFramebufferRecord records[2] = {};
  uint32_t bottom_swaps = 0;

  // GX work.
  bool gx_started = false;
  // Busy while the GX thread, or a thread running lists inline, carries out
  // work; pending from a wake of the GX thread until it next looks at its
  // work (it clears the flag at each look).
  std::atomic<int> gx_busy{0}, gx_pending{0};
  // The GX side's work (commands, pictures, write-backs) taken and finished
  // so far: what a wait for it counts as progress.
  std::atomic<uint32_t> gx_taken{0}, gx_finished{0};
  std::atomic<int> sync_triggers{0};  // interrupts are held while non-zero
  int64_t spin_deadline = 0;
  uint32_t picture_request = 0, picture_making = 0, picture_finished = 0;
  double picture_moment = 0;
  // Write-backs the game's CPU waits for: the ranges asked for since the GX
  // thread last took them, joined.
  uint32_t write_back_request = 0, write_back_finished = 0;
  uint32_t write_back_start = 0xFFFFFFFFu, write_back_end = 0;

  // Interrupts held during synchronous triggers.
  int held[GSP_HELD_MAX] = {};
  std::atomic<int> held_count{0};
  int twice_messages = 0;

  // VBlank.
  std::atomic<int> vblank_held{0};
  int64_t held_since = 0;
  uint64_t held_total_ns = 0;
  std::atomic<uint32_t> vblanks_given{0};
  std::atomic<int64_t> last_given_ns{0};
  uint64_t stat_ticks = 0, stat_held = 0, stat_late = 0;  // cleared by the statistics lines

  // GX command timing.
  uint64_t id_ns[8] = {}, id_count[8] = {};
  int64_t last_end_ns = 0;  // end of the last GX command, 0 once a trigger took it
  uint64_t irq_to_trigger_ns = 0, irq_to_trigger_n = 0;
  int64_t trigger_ns = 0;  // a trigger waiting for the GX thread to start
  uint64_t trigger_to_start_ns = 0, trigger_to_start_n = 0;
  std::atomic<uint32_t> commands_run{0};

  // Frame timing at the top-screen swaps.
  std::atomic<int64_t> last_swap_ns{0};
  std::atomic<uint32_t> slow_frames{0}, last_slow_frame{0};
  std::atomic<double> last_slow_ms{0};
  uint32_t address_changes = 0;
  uint32_t last_top_address = 0;
  uint32_t commands_at_swap = 0;
  uint64_t vk_at_swap[12] = {};  // the renderer's counters (gsp_vk_counters)
  uint64_t vk_at_stats[12] = {};
  uint32_t frames_at_stats = 0;

  // List snapshots per thread and slot.
  GxSnapshot snapshots[GSP_MAX_THREADS][GSP_GXQ_SLOTS] = {};
  std::atomic<int> snapshot_count{0};
};
extern GspState g_gsp;

// Try first, then block (the rule of every GSP lock in the subsystem).
void gsp_lock();
// The register shadow, made zero-filled on first use.
uint32_t* gsp_shadow();
// Host pointer of the mapped block, or null while there is none.
uint8_t* gsp_block();
// Commands queued in all registered queues (0 without a mapped block).
int gsp_queued_commands();
// Waits on a condition with the GSP lock until now + ns (CLOCK_MONOTONIC).
void gsp_wait_for(pthread_cond_t* cond, int64_t ns);
// A wait for the GX thread, until done() (lock held). A stop ends it, so
// that a quick load never meets a thread waiting for good: a guest thread's
// own stop, or for a thread that is none (the DSP's) the guest threads held
// for a quick save or load, or the game closing. So does its bound. Bounds
// are of time, never of waits: the idle condition is signalled at every
// command's end. `what` names the work in the line that a long wait writes
// every few seconds.
enum GxWaitBound : int {
  // GSP_GX_IDLE_NS in a row of the GX side free to work and taking none: the
  // GX thread leaving the work undone. A wait whose end the game reads as
  // the work done (InvalidateDataCache, the free's landing, a read for the
  // game) goes on as long as the GX side makes progress or may still make
  // it: while it is at work, takes or finishes any work, or has been woken
  // and not yet run (a starved machine).
  GX_WAIT_WHILE_WORKING,
  // GSP_GX_WAIT_NS in all: the trigger's wait, which only lets small lists end
  // before the reply (the game waits for their interrupts either way), and
  // holds every interrupt while it lasts.
  GX_WAIT_TOTAL,
};
enum GxWaitEnd : int { GX_WAIT_SERVED, GX_WAIT_STOPPED, GX_WAIT_IDLE, GX_WAIT_TIMED_OUT };
constexpr int64_t GSP_GX_WAIT_NS = 2000000000;
constexpr int64_t GSP_GX_IDLE_NS = 1000000000;
GxWaitEnd gsp_wait_for_gx_with(bool (*done)(void*), void* context, GxWaitBound bound,
                               const char* what);
template <typename Done>
GxWaitEnd gsp_wait_for_gx(Done done, GxWaitBound bound, const char* what) {
  return gsp_wait_for_gx_with([](void* d) { return (*static_cast<Done*>(d))(); }, &done, bound,
                              what);
}
// The waits' clock (ns) and their sleep on a condition for at most ns (GSP
// lock held); tests put a clock of their own in place.
struct GxWaitClock {
  int64_t (*now)();
  void (*sleep)(pthread_cond_t* cond, int64_t ns);
};
void gsp_set_wait_clock_for_tests(const GxWaitClock* clock);  // null: CLOCK_MONOTONIC
// "gxt: %.4f " in front of a timeline line.
void gsp_timeline(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// 32-bit words of guest memory shared with the game's threads.
uint32_t gsp_load_word(const uint8_t* p);
bool gsp_swap_word(uint8_t* p, uint32_t* expected, uint32_t desired);

// The renderer's running totals that the frame timing and the statistics
// difference: list, draw, texture, flush, GPU wait, write-back, hashing (ns),
// GPU busy (us), waits for targets, GX commands and the two set reuses (ns).
void gsp_vk_counters(uint64_t out[12]);

// Interrupts and VBlank (GSP lock held).
void gsp_raise_interrupt(int id);
void gsp_push_interrupt(int id);
void gsp_deliver_held_interrupts();
void gx_command_done(uint32_t first_word, int64_t start_ns, const int irq[2]);
void gsp_deliver_vblank();
void gsp_take_framebuffer_info(int screen);

// The GX queue and thread (GSP lock held unless said otherwise).
int gx_pop_command(GxCommand* command, int* thread, int* slot);
void gx_start_thread();
// The snapshot for (thread, slot) when it matches the command, else null
// (a mismatched one is freed).
uint32_t* gx_take_snapshot(const GxCommand* command, int thread, int slot);
void gx_free_snapshots();
void gx_enqueue_hook(GuestThread* t);
// Every picture still on its way to guest [start, end) is there when this
// returns: carried out by the GX thread, which the caller waits for (on its
// own thread when no GX thread runs). A range with none costs a look,
// whatever the GX thread is doing. The wait goes on while the GX side makes
// progress or may still make it (GX_WAIT_WHILE_WORKING); one that a stop
// ends, or the GX thread free and leaving the work undone, returns with the
// pictures still on their way, and says so in the log. Returns how the wait
// ended (served when there was none). Lock held.
GxWaitEnd gx_write_back_for_cpu(uint32_t start, uint32_t end);
// Makes one picture between two game frames (GX thread, GSP lock not held).
typedef void (*GxPictureMaker)(double moment);
void gx_make_picture(double moment);
void gx_set_picture_maker(GxPictureMaker maker);  // null: gx_make_picture

// Frame interpolation as the GX thread and the screens see it.
// One recorded GX command of a game frame; a list's words lie at
// words_offset (in words) of the frame's words buffer.
struct FiGxRecord {
  GxCommand command;
  uint32_t words_offset;
  uint32_t words_count;
};
struct FiPicture {
  const uint32_t* words;
  const FiGxRecord* records;
  int count;
  const uint8_t* state;  // the frame's saved PICA state
  size_t state_size;
};
// 1 with the frame-interpolation lock held until fi_end_picture, else 0.
int fi_begin_picture(FiPicture* picture, double moment);
// Runs the frame's commands again into the picture (between begin and end).
void fi_run_picture(const FiPicture* picture);
void fi_end_picture();
int fi_picture_current();

// ---------------------------------------------------------------------------
// Carrying out GX commands
// ---------------------------------------------------------------------------
// The renderer calls of the GX commands. They default to the renderer
// interface; tests put a recorder in their place.
struct GxRendererCalls {
  void (*write_back_range)(uint32_t start, uint32_t end);
  void (*invalidate_captures)(uint32_t start, uint32_t end);
  void (*before_fill)(uint32_t start, uint32_t end);
  void (*fill)(uint32_t start, uint32_t end, uint32_t value, int bytes_per_pixel);
  void (*forget_range)(const GxLines& written);
  void (*mark_depth_read)(uint32_t start, uint32_t end);
  int (*display_transfer)(uint32_t input, uint32_t output, uint32_t input_size,
                          uint32_t output_size, uint32_t flags);
  int (*screen_transfer)(uint32_t input, uint32_t output, uint32_t input_size, uint32_t output_size,
                         uint32_t flags);
  int (*texture_copy)(uint32_t source, uint32_t destination, uint32_t size, uint32_t input_line,
                      uint32_t output_line);
  int (*pictures_pending)(uint32_t start, uint32_t end);
  void (*list_down_scale)(uint32_t output);
};
void gx_set_renderer_calls(const GxRendererCalls* calls);  // null: the renderer interface
const GxRendererCalls& gx_renderer();

// Guest ranges are [start, end). A command's range is cut where the guest
// memory region holding its start ends (guest_memory_fit), and is empty when
// it starts outside every region: the console has no memory there.
inline uint32_t gx_range_end(uint32_t start, uint64_t size) {
  return start + uint32_t(guest_memory_fit(start, size));
}
// What the GX commands did in guest memory since start: bytes copied, filled
// or moved raw, and pixels a DisplayTransfer walked. A command's cost follows
// these, whatever sizes it named.
struct GxWork {
  std::atomic<uint64_t> bytes{0}, pixels{0};
};
extern GxWork g_gx_work;

// DisplayTransfer pixel formats (flags bits 8-10 and 12-14).
enum : int { GX_RGBA8 = 0, GX_RGB8 = 1, GX_RGB565 = 2, GX_RGB5A1 = 3, GX_RGBA4 = 4 };
int gx_bytes_per_pixel(int format);  // 0 for an unsupported format
// One pixel in a transfer format to and from R, G, B, A bytes. An unsupported
// format unpacks to zeros and packs nothing.
void gx_unpack_pixel(const uint8_t* pixel, int format, uint8_t rgba[4]);
void gx_pack_pixel(uint8_t* pixel, int format, const uint8_t rgba[4]);
// Fills [start, end) in guest memory with a 16-, 24- or 32-bit value
// (control bits 8-9: 0, 1, 2 or 3).
void gx_fill_memory(uint32_t start, uint32_t value, uint32_t end, uint32_t control);
void gx_reset_logs_for_tests();
// A DisplayTransfer in guest memory (after the renderer declined it), page
// stamps included. allow_fast 0 takes the general path for every case.
void gx_display_transfer_cpu(uint32_t input, uint32_t output, uint32_t input_size,
                             uint32_t output_size, uint32_t flags, int allow_fast = 1);
// Frame interpolation, as the GX commands and the register writes see it.
void fi_record_gx_command(const GxCommand* command, const uint32_t* words, uint32_t size);
uint32_t fi_redirect_written_address(uint32_t address);
uint32_t fi_redirect_register(uint32_t reg, uint32_t value);
void fi_on_draw(int indexed);
void fi_after_draw();

// Frame interpolation's recorded frames, shared by the recorder and the
// picture side. Everything here is guarded by fi_lock() except the recording
// slot, which only the GX thread (or an inline trigger, never both) writes.
struct FiDraw {
  uint32_t key[6];  // entry point, loader 0 offset, index buffer, count, texture 0, colour buffer
  float uniforms[96][4];
  float delta[96][4];
  int32_t matched;
  uint32_t own_rows[3];  // rows whose value differs from the previous draw's
  uint32_t index_hash, vertex_hash;
  uint32_t copy_base;  // physical address of the copied buffers, 0 when not copied
  uint32_t loader_offsets[12];
  uint32_t index_offset;
};
struct FiFrame {
  std::vector<FiGxRecord> commands;
  std::vector<uint32_t> words;
  std::vector<FiDraw> draws;
  std::vector<int32_t> matches;
  std::vector<float> distances;  // of each match, for the draw log
  StateWriter state{};
  double end_time = 0, smoothed_time = 0;
  int had_commands = 0, menu_over = 0, hud_replay = 0;
  uint32_t frame_number = 0;
  uint32_t ranges[64][2];
  int range_count = 0;
  uint32_t copy_used = 0;
};
// A frame's recording is capped so that a frame that never ends cannot take
// all memory; past a cap the frame is closed as on a failed allocation.
constexpr size_t FI_MAX_COMMANDS = 1 << 16;
constexpr size_t FI_MAX_WORDS = size_t(64) << 20 >> 2;  // 64 MiB of list words
constexpr size_t FI_MAX_DRAWS = 1 << 14;
constexpr uint32_t FI_VRAM_START = 0x1F000000, FI_VRAM_END = 0x1F600000;
constexpr uint32_t FI_SHADOW_OFFSET = 0x600000;
constexpr uint32_t FI_COPY_AREA_PHYSICAL = 0x18C60000, FI_COPY_AREA_SIZE = 0x80000;
struct FiState {
  std::atomic<int> enabled{0};
  int recording = 0;  // 0 next command starts a frame, 1 recording, 2 closed
  int slot = 0;
  std::atomic<int> last{-1}, before{-1};
  double period = 1.0 / 60;
  FiFrame frames[3];
  float remembered[96][4];  // uniforms of the last recorded draw
  bool have_remembered = false;
  // Published at each frame end so the main thread and the screen-transfer
  // hook read them without the lock (a picture holds it for its whole run).
  std::atomic<int> last_menu_over{0}, last_hud_replay{0};
  std::atomic<uint32_t> last_frame_number{0};
  std::atomic<int> last_had_commands{0};
  std::atomic<double> last_end_time{0}, last_smoothed_time{0}, published_period{1.0 / 60};
};
extern FiState g_fi;
std::mutex& fi_lock();
// CLOCK_MONOTONIC seconds; tests put in their own clock (null: the real one).
double fi_now();
void fi_set_clock_for_tests(double (*clock)());
// Adds [start, end) to a frame's written VRAM ranges.
void fi_add_range(FiFrame* f, uint32_t start, uint64_t end);
// Matching of frame `now` against frame `before` (matches, deltas); returns 1
// when the frame draws the one before again.
int fi_match_frames(FiFrame* now, const FiFrame* before);
// A switch of the form "a" or "a-b" (decimal): false, and both -1, when unset
// or unreadable.
bool fi_read_range(const char* name, int* from, int* to);
void fi_reset_for_tests();
void fi_picture_reset_for_tests();
// Blends one draw's rows (the current uniforms hold N's) towards the matched
// draw of N-1 at moment t; d is that draw's own delta, or null. Returns 1 when
// a run was left at N and sets *blended when any row was blended.
int fi_blend_rows(float (*cur)[4], const float (*prev)[4], const float (*d)[4], double t,
                  int depth_test, int* blended);
// Counters the report reads; the GX thread adds to them outside the lock.
struct FiCounters {
  std::atomic<uint32_t> matched_frames{0}, repeated_frames{0};
  std::atomic<uint32_t> draws_copied{0}, area_filled{0};
  std::atomic<uint64_t> bytes_copied{0};
  // Picture side.
  std::atomic<uint32_t> pictures{0}, handled{0}, blended{0}, left_at_n{0}, batches{0};
  std::atomic<double> moments{0}, milliseconds{0};
};
extern FiCounters g_fi_counters;
// FNV-1a hashes of the draw's index data (out) and of its first loader's
// vertex data (returned).
uint32_t fi_hash_draw_buffers(uint32_t* index_hash);
// With ZUM_FI_VBCHECK: whether a re-run draw's buffers still hash as recorded.
void fi_check_draw_buffers(int number, const FiDraw& draw);
// The re-run branch of fi_on_draw (picture side).
void fi_rerun_draw(int indexed);

// ---------------------------------------------------------------------------
// The PICA front end: run state, port cursors, immediate-mode vertices
// ---------------------------------------------------------------------------
// The port cursors and buffers that a save state keeps.
struct PicaPorts {
  uint32_t program_index;     // 12 bits
  uint32_t descriptor_index;  // 7 bits
  uint32_t uniform_index;     // 8 bits; vectors past c95 are dropped
  uint32_t uniform_words[4];
  uint32_t uniform_count;
  float fixed_attributes[16][4];
  uint32_t attribute_index;  // 4 bits; 15 feeds the immediate-mode vertices
  uint32_t attribute_words[3];
  uint32_t attribute_count;
  uint32_t lut_entry;  // 8 bits
  uint32_t lut_table;  // 5 bits; tables past 23 are ignored
  uint32_t fog_index;  // 7 bits
};
extern PicaPorts g_pica_ports;

constexpr int PICA_IMMEDIATE_MAX = 4096;
constexpr int PICA_IMMEDIATE_ATTRIBUTES = 12;
struct PicaImmediate {
  float vertices[PICA_IMMEDIATE_MAX][PICA_IMMEDIATE_ATTRIBUTES][4];
  uint32_t count;      // complete vertices waiting to be drawn
  uint32_t attribute;  // the next attribute of the vertex being filled
  int drawing;         // set while pica_flush_immediate's draw runs
};
extern PicaImmediate g_pica_immediate;

// Run state of the list runner (the lock guards a whole run).
struct PicaRun {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<uint32_t> lists{0};         // lists run since start
  std::atomic<uint32_t> draws{0};         // draws triggered since start
  std::atomic<uint32_t> list_address{0};  // guest address of the list being run
  std::atomic<uint64_t> words{0};         // list words run since start, jumps included
  std::atomic<uint64_t> shader_words{0};  // vertex program words the draws ran here
  int pending_jump = -1;                  // list 0 or 1, -1 none
  FILE* dump = nullptr;                   // every register write goes here while open
};
extern PicaRun g_pica_run;

// Stereo: the draw trigger leaves out the right eye's top-screen draws after
// a DisplayTransfer marked them (on the thread that runs GX commands).
struct PicaEyes {
  bool right_eye_marked;
  uint32_t top_draws;  // this frame
  uint32_t left_out;   // this frame
  uint32_t left_out_total;
};
extern PicaEyes g_pica_eyes;

void pica_write_data_port(uint32_t reg, uint32_t value);
// Four float24 from the three words a port receives (w, z, y, x in them).
void pica_float24x4_unpack(const uint32_t words[3], float out[4]);
// Draws land here; tests put a recorder in pica_draw's place.
void pica_set_draw_for_tests(void (*draw)(int indexed));
// Per DisplayTransfer (the order log and the stereo eyes).
void pica_order_log_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                             uint32_t output_size);
void pica_eyes_after_transfer(uint32_t output_size);
void pica_order_log_draw();
// Tests: every array, cursor, counter and once-only message back to the start,
// and the switches read again.
void pica_reset_for_tests();

// ---------------------------------------------------------------------------
// Shading a draw's vertices
// ---------------------------------------------------------------------------
// Every component a loader can name: 12 loaders of 12 components.
constexpr int PICA_LOAD_ENTRIES_MAX = 144;
constexpr int PICA_LAYOUT_MAX = 48;

// What the program run reads from the registers (0x04F-0x056, 0x2BA-0x2BD).
struct PicaShaderSetup {
  uint8_t permutation[16];  // input register of each attribute
  int run;                  // 0 when register 0x2BA bits 12-15 stop the program
  uint32_t entry;
  int map_count;         // output register components carried into the vertex
  uint8_t map_from[64];  // o * 4 + component
  uint8_t map_to[64];    // float of PicaVertexOut
};
// From the current registers; also readies the program words the entry
// point reaches (call it on the thread that runs the lists, not on workers).
void pica_shader_setup(PicaShaderSetup* setup);
// Tests: forgets the decoded program words.
void pica_shader_reset_for_tests();

// What shading reads from the registers, worked out once per draw.
struct PicaShadePlan {
  int immediate;          // the immediate-mode vertices are drawn
  int attributes;         // attributes loaded per vertex (immediate mode: at most 12)
  float defaults[16][4];  // (0, 0, 0, 1) or the fixed value
  PicaAttributeStream entries[PICA_LOAD_ENTRIES_MAX];
  int entry_count;
  PicaShaderSetup shader;
};
// The attribute part of a plan (pica_shade_plan does both).
void pica_plan_attributes(PicaShadePlan* plan);
void pica_shade_plan(PicaShadePlan* plan);
// Loads, shades and maps one vertex with a plan (any thread); returns the
// words its program ran (more than PICA_SHADER_STEP_LIMIT: it ran away, and
// stopped_word, when given, gets the word where it was stopped).
uint32_t pica_shade_with_plan(const PicaShadePlan* plan, uint32_t index, PicaVertexOut* out,
                              uint32_t* stopped_word = nullptr);
// One vertex's attributes as the plan loads them; returns the count.
int pica_plan_load(const PicaShadePlan* plan, uint32_t index, float attributes[16][4]);
// Walks the loaders: at most max entries, the defaults of every attribute.
int pica_attribute_entries(PicaAttributeStream* entries, int max, float defaults[16][4]);

// ---------------------------------------------------------------------------
// The draw entry's per-draw sets (module state, reused by every draw)
// ---------------------------------------------------------------------------
constexpr uint32_t PICA_DRAW_MAX = 65536;
// Distinct vertices shaded on the caller alone up to this many.
constexpr uint32_t PICA_SHADE_ALONE_MAX = 127;
// Threads of the GPU worker pool at most, the caller included.
constexpr int PICA_POOL_WORKERS_MAX = 32;

// The target of software draws, written before each one.
struct PicaSwTarget {
  uint32_t color;  // guest address
  uint32_t depth;  // guest address, 0 when outside memory
  uint32_t depth_format, color_format;
  uint32_t cull;
  uint32_t width, height;
};
extern PicaSwTarget pica_sw_target;

struct PicaDrawSet {
  uint32_t indices[PICA_DRAW_MAX];  // one per vertex of the draw: the slot it uses
  uint32_t numbers[PICA_DRAW_MAX];  // per distinct vertex: what the loader fetches
  uint32_t slots[PICA_DRAW_MAX];    // per distinct vertex: where its result goes
  uint32_t count, distinct;
  uint32_t stamps[PICA_DRAW_MAX];  // a slot is new when its stamp differs from stamp
  uint32_t stamp;
  int dump;  // ZUM_SKIP_DUMP picked this draw for the draw debug
  PicaShadePlan plan;
  // Shading's count of program words: the first distinct vertex at which a
  // worker stopped (UINT32_MAX: none), the words run in all, and the words of
  // each distinct vertex shaded.
  std::atomic<uint32_t> stopped_at;
  std::atomic<uint64_t> words;
  uint32_t ran[PICA_DRAW_MAX];
  // Per worker of the last job: the first of its vertices it left unshaded,
  // and the word where the program of the last it shaded was stopped, if it
  // ran away.
  struct WorkerEnd {
    uint32_t reached, stopped_word;
  } ends[PICA_POOL_WORKERS_MAX];
  int workers;
  PicaVertexOut shaded[PICA_DRAW_MAX];  // by slot
};
extern PicaDrawSet g_pica_draw;

// The calls a draw makes out of the front end; tests put recorders in their place.
struct PicaDrawCalls {
  int (*vk_enabled)();
  int (*vk_gpu_vertex_shaders)();
  int (*vk_prepare_draw)();
  void (*vk_draw)(const PicaVertexOut* vertices, const uint32_t* vertex_numbers,
                  const uint32_t* slots, int distinct, const uint32_t* indices, int count,
                  int mode);
  int (*is_flat_top_draw)();
  int (*single_screen_active)();
  int (*hud_box_count)();
  int (*world_map_shown)();
  float (*projection_aspect)();
  int (*hud_box_match)(float* dx, float* dy, const float box[4]);
  void (*draw_debug)(int count, int topology, int phase);
  void (*setup_triangle)(const PicaVertexOut* a, const PicaVertexOut* b, const PicaVertexOut* c);
  void (*rasterize_job)(int worker, int workers);
};
void pica_set_draw_calls(const PicaDrawCalls* calls);  // null: the real ones
const PicaDrawCalls& pica_draw_calls();
// The job that shades the draw's distinct vertices w, w + N, ... (with
// g_pica_draw's stopped_at at UINT32_MAX and words at 0 before); the workers
// stop at a vertex whose program runs away or once the words they see pass
// PICA_DRAW_SHADER_WORDS.
void pica_shade_vertices_job(int worker, int workers);
// Where a draw is cut: after the first vertex whose program ran away, or whose
// words bring the draw's, counted in the order of its distinct vertices, past
// PICA_DRAW_SHADER_WORDS.
constexpr uint32_t PICA_CUT_BY_TOTAL = UINT32_MAX;
struct PicaDrawCut {
  uint32_t last;   // the last distinct vertex kept
  uint32_t at;     // the word where its program was stopped, or PICA_CUT_BY_TOTAL
  uint64_t words;  // the words run up to it
};
// After the job, on its caller: true when the draw is cut, the same whatever
// the workers' order (the caller shades what that needs, and g_pica_draw's
// words become the words run in all).
bool pica_shade_vertices_finish(PicaDrawCut* cut);
// Tests: the draw entry's and the bookkeeping's state and switches back to the start
// (the real clock included).
void pica_draw_reset_for_tests();
// Tests: the clock that spaces the lines about cut draws (null: CLOCK_MONOTONIC).
void pica_draw_set_clock_for_tests(double (*now)());
void pica_bookkeeping_reset_for_tests();

// Widescreen and HUD detection as the draw entry asks it.
int pica_hud_box_count();  // HUD boxes found in the frame
// dx, dy: the offsets of a HUD box of the top-right corner region that holds
// box {min x, max x, min y, max y}; 0 when none does.
int pica_hud_box_match(float* dx, float* dy, const float box[4]);
// Merges the boxes recorded in the last frame into the HUD boxes.
void pica_ui_box_bounds();
// What the widescreen detection asks outside the front end; tests put fakes here.
struct PicaWidescreenCalls {
  int (*single_screen_active)();
  int (*world_map_shown)();
  int (*wide_culling_on)();
  float (*target_aspect)();
  void (*hud_scale)(float* x, float* y);
  void (*hud_fit_factors)(float* x, float* y);
  uint64_t (*shader_key)();
  uint32_t (*texture0_hash)();
  double (*now)();  // CLOCK_MONOTONIC seconds
};
void pica_set_widescreen_calls(const PicaWidescreenCalls* calls);  // null: the real ones
// Tests: boxes, projection capture and debug switches back to the start.
void pica_widescreen_reset_for_tests();

// The per-draw debug dump and statistics; phase 0 before a GPU-shaded draw,
// 1 once the draw's vertices are shaded here.
void pica_draw_debug(int count, int topology, int phase);
// Tests: the switches read again at the next draw, and the clock to use (null:
// CLOCK_MONOTONIC).
void pica_draw_debug_reset_for_tests(double (*now)());

// ---------------------------------------------------------------------------
// The software rasteriser as the draw entry drives it
// ---------------------------------------------------------------------------
struct PicaSwTriangle {
  PicaVertexOut v[3];
};
struct PicaSwQueue {
  PicaSwTriangle* triangles;
  uint64_t capacity;
  std::atomic<uint64_t> count;  // the draw entry sets it to 0 before a draw's set-up
};
extern PicaSwQueue pica_sw_queue;
void pica_sw_setup_triangle(const PicaVertexOut* a, const PicaVertexOut* b, const PicaVertexOut* c);
void pica_sw_rasterize(const PicaVertexOut* a, const PicaVertexOut* b, const PicaVertexOut* c,
                       int slice, int slices);
// Every queued triangle for one slice.
void pica_rasterize_job(int worker, int workers);

// The target's buffers as the rasteriser addresses them (pica_sw_target).
// Colour channels in [0, 1]; depth in [0, 1]. A pixel outside the target, or
// a depth buffer that is not in memory, reads as black, 0, and stores nothing.
void pica_sw_read_color(int x, int y, float rgba[4]);
float pica_sw_read_depth(int x, int y);
// Applies stencil operation op (0-7) to the stencil byte at (x, y).
void pica_sw_stencil_op(int x, int y, unsigned op, uint8_t stored, uint8_t reference,
                        uint8_t write_mask);
float pica_sw_blend_factor(unsigned code, int channel, const float src[4], const float dst[4],
                           const float constant[4]);
// Index of pixel (x, y) in a tiled buffer whose rows are stored bottom-up.
uint32_t pica_sw_pixel_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// A texture unit as its registers set it up, read once per draw.
struct PicaSampler {
  uint32_t address, border;
  int format, width, height;
  unsigned wrap_s, wrap_t;
  int linear;  // magnification filter
  int usable;  // 0: samples opaque white
};
void pica_sw_sampler_prepare(int unit, PicaSampler* sampler);
void pica_sw_sampler_sample(const PicaSampler& sampler, float s, float t, float rgba[4]);

// What the combiners take besides the registers.
struct PicaSwFragmentInputs {
  float texture[3][4];
  float primary[4];  // fragment lighting's two colours
  float secondary[4];
  float vertex[4];  // the interpolated vertex colour
};
// The six combiner stages as the registers set them, decoded once per draw.
struct PicaTevStage {
  uint8_t color_source[3], alpha_source[3];
  uint8_t color_operand[3], alpha_operand[3];
  uint8_t color_function, alpha_function;
  float color_scale, alpha_scale;
  float constant[4];
  uint8_t color_inputs, alpha_inputs;  // inputs the functions read
  bool pass_on;                        // passes the previous output on unchanged
};
struct PicaTevConfig {
  PicaTevStage stages[6];
  uint8_t buffer_color, buffer_alpha;  // register 0x0E0 bits 8-11 and 12-15
  float buffer_initial[4];
  int stage_count;    // up to the last stage that does more than pass on
  bool reads_buffer;  // some stage reads the combiner buffer
};
void pica_sw_tev_decode(PicaTevConfig* config);
void pica_sw_tev_run(const PicaTevConfig& config, const PicaSwFragmentInputs& in, float out[4]);
// Decodes and runs: the fragment colour (stage 5's output).
void pica_sw_tev(const PicaSwFragmentInputs& in, float out[4]);
// Source number `source` of a stage.
void pica_sw_tev_source(unsigned source, const PicaSwFragmentInputs& in, const float previous[4],
                        const float buffer[4], const float constant[4], float out[4]);

// Fragment lighting as the registers set it, decoded once per draw.
struct PicaLightTable {
  int used;  // 0: the factor is its default
  int selector, signed_input;
  float scale;
};
struct PicaLight {
  int number;
  float specular0[3], specular1[3], diffuse[3], ambient[3];
  float position[3], spot_direction[3];
  int directional, two_sided, geometric0, geometric1;
  int spot, distance;  // attenuations on
  float distance_bias, distance_scale;
};
struct PicaLightConfig {
  int count;
  PicaLight lights[8];
  float global_ambient[3];
  PicaLightTable d0, d1, sp, fr, rb, rg, rr;
  int fr_primary_alpha, fr_secondary_alpha, clamp_highlights;
  int bump_unit, bump_mode, bump_z_as_stored;
};
void pica_sw_light_decode(PicaLightConfig* config);
void pica_sw_light_run(const PicaLightConfig& config, const float quat[4], const float view[3],
                       const float texture[3][4], float primary[4], float secondary[4]);
void pica_sw_light_fragment(const float quat[4], const float view[3], const float texture[3][4],
                            float primary[4], float secondary[4]);
// Tests: the set-up's sample and message counters back to the start.
void pica_sw_setup_reset_for_tests();

// ---------------------------------------------------------------------------
// The GPU worker pool: one job at a time shared by the posting thread (worker
// 0) and workers 1..N-1
// ---------------------------------------------------------------------------
typedef void (*PicaJob)(int worker, int workers);
// The worker count; the first call fixes it from ZUM_GPU_THREADS and starts
// the threads.
int pica_pool_workers();
// Runs job(w, N) on every worker, the caller as worker 0; returns when all
// have finished. The workers run with the caller's floating-point modes.
void pica_pool_run(PicaJob job);
// ZUM_GPU_THREADS as a worker count: unset 4, else 1..32.
int pica_pool_parse_workers(const char* text);
// The thread that ran worker `number` (tests: a creator may fail).
typedef int (*PicaThreadCreator)(void* (*main)(void*), void* argument);
void pica_pool_set_thread_creator_for_tests(PicaThreadCreator creator);  // null: pthread
// Tests: sets the worker count, starting threads as needed (no job running).
void pica_pool_set_workers_for_tests(int workers);

// A texture decode shared on the pool: tile rows w, w + N, ...
struct PicaDecodeJob {
  const uint8_t* source;
  int format, width, height;
  uint32_t* out;
};
extern PicaDecodeJob pica_decode_job;
void pica_decode_texture_job(int worker, int workers);
// Tile rows first, first + step, ... of a tiled texture (format 0-13, sides
// multiples of 8) from host memory into the top-down picture.
void pica_decode_texture_tiles(const uint8_t* source, int format, int width, int height,
                               uint32_t* out, int first_row, int row_step);

// Tests: forget every registration, record, counter and snapshot and read the
// switches again (the GX thread, once started, stays).
void gsp_reset_for_tests();
