// The OpenGL renderer's entries that the renderer interface forwards to while
// OpenGL presents: each twin keeps the contract of its pica_vk_ entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>

#include "render/pica_guest_pictures.h"
#include "render/pica_pipeline_key.h"
#include "render/pica_routes.h"

struct PicaVertexOut;

// -1 undecided, 0 off, 1 on; pica_gl_init writes 0 at its start, 1 on success.
extern std::atomic<int> pica_gl_state;
inline bool pica_gl_active() { return pica_gl_state.load(std::memory_order_relaxed) == 1; }

// The OpenGL twins of the interface's settings words.
extern std::atomic<int> pica_gl_scale_requested;  // 1..10
extern std::atomic<int> pica_gl_aniso;            // at least 1
extern std::atomic<int> pica_gl_preload_on;       // gates zum_gl_programs.bin
extern int pica_gl_gpu_vs_on;                     // decided by pica_gl_init

int pica_gl_init();  // 0 on; PICA_GL_CLOSED when the presenter had closed
constexpr int PICA_GL_CLOSED = -3;
int pica_gl_gpu_vertex_shaders();
void pica_gl_draw(const PicaVertexOut* vertices, const uint32_t* vertex_numbers,
                  const uint32_t* slots, int distinct, const uint32_t* indices, int count,
                  int mode);
void pica_gl_flush();
void pica_gl_fill(uint32_t start, uint32_t end, uint32_t value, int bytes_per_pixel);
void pica_gl_before_fill(uint32_t start, uint32_t end);
void pica_gl_forget_range(const GxLines& written);
void pica_gl_write_back_range(uint32_t start, uint32_t end);
// Every picture still on its way to guest memory, and whether one lies in
// [start, end). GX thread, or GX idle.
void pica_gl_pending_pictures(std::vector<PicaPendingPicture>* out);
// Records whose picture is no longer on its way let go of its base.
void pica_gl_release_bases();
int pica_gl_pictures_pending(uint32_t start, uint32_t end);
void pica_gl_write_back_all();
void pica_gl_retire_write_backs();
void pica_gl_mark_depth_read(uint32_t start, uint32_t end);
void pica_gl_invalidate_captures(uint32_t start, uint32_t end);
int pica_gl_texture_copy(uint32_t source, uint32_t destination, uint32_t size, uint32_t input_line,
                         uint32_t output_line);
int pica_gl_display_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                             uint32_t output_size, uint32_t flags);
int pica_gl_screen_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                            uint32_t output_size, uint32_t flags);
void pica_gl_set_resolution(int factor, int aniso);
void pica_gl_set_preload(int on);
int pica_gl_program_count();  // 0 while OpenGL is off
void pica_gl_save_cache_now();
void pica_gl_reset_after_load();

// Of the OpenGL program table and its compile worker.
int pica_gl_ready_programs();    // linked so far
int pica_gl_unsaved_programs();  // 1 when the table has entries not in the file
void pica_gl_save_program_cache();

// ---------------------------------------------------------------------------
// Set-up, the translation and program tables, and the compile worker.
// ---------------------------------------------------------------------------
typedef struct __GLsync* GLsync;

constexpr int PICA_GL_WORDS = PICA_SPEC_WORDS;  // specialisation words of a fragment shader
constexpr int PICA_GL_TABLE_MAX = 16384;        // entries of either table
constexpr int PICA_GL_INDEX_SLOTS = 32768;      // hash slots of either table

// What the renderer takes from outside itself; tests put their own in place.
struct PicaGlHost {
  int (*bind_3d_context)();  // 0; -1 none; -2 the presenter has closed
  int (*bind_worker_context)();
  void (*release_context)();  // of the calling thread
  int (*version)();           // major * 10 + minor
  // The shader texts (first line a version line that the headers replace).
  const char* fragment_source;
  const char* cpu_vertex_source;
  const char* interpreter_source;
  const char* (*identity)();  // the translator's build identity
  uint64_t (*shader_key)();   // of the current vertex shader
  // 0 with the OpenGL text of the current vertex shader, else no translation.
  int (*glsl_for_gl)(const char* clip_z, const char** text, uint32_t* length);
  // 0 with the presenter's context made current on the calling thread, which
  // must be the presenter's own and have none current (a save's write-back).
  int (*bind_presenter_context)();
};
extern PicaGlHost pica_gl_host;

// Until the OpenGL draw exists, turning the renderer on would draw nothing:
// the game keeps the software renderer (a placeholder answers -1).
int pica_gl_start();
// pica_gl_init on a thread of its own, which lets go of the renderer's
// context at the end: the thread that runs GX commands takes it at its first
// entry (pica_gl_take_context). -2 when that thread could not start (nothing
// was tried).
int pica_gl_init_elsewhere();
// On the thread that runs GX commands, before any renderer work: takes the
// context a set-up elsewhere let go of (nothing once taken).
void pica_gl_take_context();

// ---------------------------------------------------------------------------
// Textures of the draw (pica_gl_textures.cpp), the transfer and write-back
// entries (pica_gl_transfers.cpp) and the screen captures
// (pica_gl_captures.cpp). GX thread with the 3D context current unless a
// declaration says otherwise.
// ---------------------------------------------------------------------------
struct PicaGlCopySlot;

// The GL texture that unit 0-2 samples: a target drawn in the open batch as it
// stands, a copy slot, or the texture cache's entry (a pack's picture in its
// place). 0 with *conflict set when the unit overlaps a target drawn in this
// batch that cannot be sampled directly.
uint32_t pica_gl_texture_for_unit(int unit, int* conflict);
// Whether that texture was a copy slot's image; after pica_gl_texture_for_unit
// for the same unit.
int pica_gl_unit_chose_copy(int unit);
// The unit's sampler; after pica_gl_texture_for_unit for the same unit.
uint32_t pica_gl_sampler_for_unit(int unit);
// The 16-bit sampler key of the unit as pica_gl_sampler_for_unit builds it.
uint32_t pica_gl_sampler_key(int unit);
// Tests: entries in the texture cache; its bounds (entries, and frame stamps
// an entry may go unused before it is dropped); dropping everything.
uint32_t pica_gl_texture_cache_count();
void pica_gl_set_texture_cache_limits(uint32_t max_entries, uint32_t idle_stamps);
void pica_gl_release_textures();

// The last 16 destinations of down-scaling transfers (glow passes sample them).
constexpr int PICA_GL_LISTED_TEXTURES = 16;
struct PicaGlListedTextures {
  uint32_t address[PICA_GL_LISTED_TEXTURES];
  int count;  // at most 16
  int write;  // where the next one goes
};
extern PicaGlListedTextures pica_gl_listed_textures;
void pica_gl_list_texture(uint32_t address);  // once per address
// A copy slot for a transfer's result (never avoid), its pending read-back of
// another address finished first.
PicaGlCopySlot* pica_gl_copy_slot_pick(uint32_t destination, const PicaGlCopySlot* avoid);
// ZUM_VK_NO_GPUCOPY: transfers and copies stay in guest memory.
int pica_gl_no_gpu_copy();
// What every GX-thread entry does first: the pending reset, then the
// retirement the VBlank asked for. 0 off the GX thread (warned once).
int pica_gl_gx_entry();
// Tests: forget the switches and the once-only warnings.
void pica_gl_reset_transfer_switches();

// The screen captures that presentation draws from, under the capture lock.
constexpr int PICA_GL_CAPTURES = 8;
struct PicaGlCapture {
  uint32_t address, end;   // the screen buffer's guest range
  uint32_t width, height;  // guest pixels
  uint32_t texture_width, texture_height;
  uint32_t valid;
  uint32_t texture;    // RGBA8, 0 while the slot is free
  GLsync fence;        // placed after the blit that filled it
  uint32_t use_stamp;  // recycling order
  // The picture on its way to the screen buffer in guest memory: read into
  // the pack buffer at the transfer, stored in the output format when a
  // reader needs the bytes, around what the game wrote there meanwhile.
  uint32_t format;  // the transfer's output format (0-4)
  uint32_t one_to_one, pack_buffer;
  uint32_t pack_width, pack_height;  // what the pack buffer was sized for
  GLsync readback_fence;
  uint32_t readback_pending;
  PicaScreenBytes screen_bytes;  // the buffer's bytes at the transfer
};
extern PicaGlCapture pica_gl_captures[PICA_GL_CAPTURES];
// The bottom screen's read-back ring and its two CPU pictures (240x320 RGBA8,
// GL rows from the bottom).
constexpr int PICA_GL_BOTTOM_RING = 4;
constexpr uint32_t PICA_GL_BOTTOM_BYTES = 240 * 320 * 4;
struct PicaGlBottomReadback {
  uint32_t pack_buffer;
  GLsync fence;
  uint32_t address;
  uint32_t pending;
};
struct PicaGlBottomPicture {
  uint8_t* rgba;  // PICA_GL_BOTTOM_BYTES once made
  uint32_t address;
  uint32_t stamp;  // 0: empty
};
extern PicaGlBottomReadback pica_gl_bottom_ring[PICA_GL_BOTTOM_RING];
// Stores a capture's pending picture into its screen buffer (a context
// current); the caller holds the capture lock or is the GX thread.
void pica_gl_capture_finish(PicaGlCapture* capture);
// Captures with a read-back pending whose range overlaps [start, end): each
// finished, with a context current. Takes the capture lock.
void pica_gl_finish_captures_in_range(uint32_t start, uint32_t end);
// The captures whose read-back is pending. Takes the capture lock.
void pica_gl_pending_captures(std::vector<PicaPendingPicture>* out);
// Captures lying wholly inside [start, end] lose their pending read-back
// (what overwrites them needs none); `superseded` (a command writes over all
// of one, which then never lands): their marks leave guest memory too.
// Takes the capture lock.
void pica_gl_forget_captures(uint32_t start, uint32_t end, bool superseded = false);
// The game's side wrote [start, end) (see pica_captures_written); any thread.
void pica_gl_captures_written(uint32_t start, uint32_t end, bool flushed);
// Before [start, end] is written whole (a fill, or a new picture of the
// GPU's): pending pictures lying wholly inside are dropped, and those it
// covers in part reach guest memory first, so the newest write of each byte
// wins.
void pica_gl_settle_range(uint32_t start, uint32_t end);
extern PicaGlBottomPicture pica_gl_bottom_pictures[2];
// Under the capture lock, with a context current.
void pica_gl_bottom_readback_finish(int entry);

struct PicaGlTranslation {
  uint64_t key = 0;
  char* text = nullptr;  // owned, terminated
  uint32_t length = 0;
  uint32_t shader = 0;         // the compile thread's, 0 until compiled
  std::atomic<int> status{0};  // 0 not compiled, 1 compiled, -1 failed
};

struct PicaGlProgram {
  // What names the program; written before the entry is published.
  uint32_t kind = 0;   // 0 CPU vertices, 1 interpreter, 2 + translation index
  uint32_t flags = 0;  // bit 0: no depth write
  uint32_t has_constants = 0;
  uint64_t fragment_key = 0;
  uint32_t words[PICA_GL_WORDS] = {};
  // Run-time part.
  uint32_t program = 0;
  GLsync fence = nullptr;
  std::atomic<int> state{0};  // 0 queued, 1 linked and fence pending, 2 ready, -1 failed
  void* binary = nullptr;     // under the binary mutex
  uint32_t binary_size = 0, binary_format = 0;
  std::atomic<uint64_t> last_use{0};
};

extern const char* pica_gl_clip_z;  // the CLIP_Z body of every vertex shader
extern int pica_gl_specialize;      // specialised fragment shaders
extern std::atomic<int> pica_gl_no_compiler;
extern int pica_gl_binaries;  // program binaries can be fetched and loaded
extern int pica_gl_debug;     // ZUM_GL_DEBUG
extern int pica_gl_prof;      // ZUM_GL_PROF
extern float pica_gl_max_anisotropy;
extern int pica_gl_ubo_align;
extern uint32_t pica_gl_base_programs[2][2];  // [vertex kind][no depth write]
// The base shaders the worker builds programs from: fragment [no depth write],
// then the CPU-vertex and the interpreter vertex shader.
extern uint32_t pica_gl_base_fragment[2], pica_gl_base_cpu_vertex, pica_gl_base_interpreter;
extern char pica_gl_identity[256];

// The objects of the set-up, for the draw.
struct PicaGlObjects {
  uint32_t draw_buffer;  // the draw-data buffer
  uint32_t draw_buffer_size;
  void* draw_map;  // mapped for good, or null: mapped per draw
  uint32_t lut_buffer, program_buffer;
  uint32_t lut_texture, program_texture, attr_texture, raw_texture;
  uint32_t cpu_vao, gpu_vao;
  uint32_t white_texture;
  uint32_t halve_program;  // the 2x2 down-scale, 0 when it failed to build
  uint32_t framebuffers[2];
  uint32_t queries[64];
};
extern PicaGlObjects pica_gl_objects;

void pica_gl_fragment_header(char out[2048], int no_depth_write, const uint32_t* words);
void pica_gl_bind_program_slots(uint32_t program);
float pica_gl_probe_clip_depth(const char* depth);
void pica_gl_debug_message(uint32_t source, uint32_t type, uint32_t id, uint32_t severity,
                           int length, const char* message, const void* user);
bool pica_gl_on_gx_thread();

int pica_gl_add_translation(uint64_t key, const char* text, uint32_t length);
int pica_gl_find_translation(uint64_t key);  // -1 when absent
int pica_gl_translation_count();
PicaGlTranslation* pica_gl_translation(int index);
int pica_gl_find_or_add_program(uint32_t kind, uint64_t fragment_key, uint32_t flags,
                                const uint32_t* words);
// The ready program, else 0; queues new entries for the compile thread.
uint32_t pica_gl_request_program(uint32_t kind, uint64_t fragment_key, uint32_t flags,
                                 const uint32_t* words);
int pica_gl_program_table_count();
PicaGlProgram* pica_gl_program(int index);

// The compile worker (pica_gl_worker.cpp).
void pica_gl_queue_program(int index);
void pica_gl_compile_thread();
void pica_gl_compile_worker();
// Waits for the compile in flight, then holds the worker for good (the
// process is ending).
void pica_gl_stop_compiles();
// One more translated shader compiled, or failed to translate or compile.
void pica_gl_count_translation(bool compiled);
void pica_gl_read_program_cache();
bool pica_gl_compare_program_use(const std::pair<uint64_t, int>& a,
                                 const std::pair<uint64_t, int>& b);

// zum_gl_programs.bin as read: each record whole and its checksum right.
struct PicaGlCacheProgram {
  uint32_t kind_class;  // 0 CPU vertices, 1 interpreter, 2 translated
  uint64_t translation_key, fragment_key;
  uint32_t flags, has_constants;
  uint32_t words[PICA_GL_WORDS];
  uint32_t binary_format, binary_size;
  const void* binary;  // valid during the call
};
struct PicaGlCacheSink {
  std::function<void(uint64_t key, const char* text, uint32_t length)> translation;
  std::function<bool(const PicaGlCacheProgram&)> program;  // false stops the reading
};
// -1: another magic or identity; 0: read whole; 1: stopped at damage or the end.
int pica_gl_scan_program_cache(FILE* file, const char identity[256], const PicaGlCacheSink& sink);

// ---------------------------------------------------------------------------
// A draw's program and vertex path (pica_gl_vertex_path.cpp).
// ---------------------------------------------------------------------------
struct PicaAttributeStream;

// 1 when the rasteriser's own depth is the PICA's: no fragment depth output.
int pica_gl_no_depth_write();
// The key of a specialised fragment shader: bit 63 set, so never a generic 0 or 1.
uint64_t pica_gl_fragment_key(const uint32_t words[PICA_GL_WORDS], int no_depth_write);

// What VsDraw carries about the attributes, and where their bytes come from.
struct PicaGlFetch {
  int gpu;             // 1: GPU fetch of the game's bytes; 0: floats from the CPU
  uint32_t min;        // lowest input index (0 for CPU fetch)
  uint32_t data_size;  // bytes of attribute data
  uint16_t used;       // GPU fetch: loader buffers copied
  uint32_t buffer_start[12], buffer_length[12], buffer_packed[12];
  uint32_t fa[12][4];  // offset, stride, 0x100 | count << 4 | type
  float fdef[12][4];
};
// entry_count -1: immediate mode. try_gpu false: CPU fetch whatever the layout.
void pica_gl_plan_fetch(PicaGlFetch* out, const PicaAttributeStream* entries, int entry_count,
                        const float defaults[][4], int attributes, const uint32_t* vertex_numbers,
                        int unique, bool try_gpu);

// The ready program of a draw, the most specialised one that is ready.
struct PicaGlDrawProgram {
  uint32_t kind;  // its vertex kind
  uint32_t program;
  int no_depth_write;
};
PicaGlDrawProgram pica_gl_choose_program(int cpu_shaded);
// How a GPU-shaded draw of that vertex kind gets its attributes.
void pica_gl_plan_draw_fetch(PicaGlFetch* out, uint32_t kind, const uint32_t* vertex_numbers,
                             int unique);

// ---------------------------------------------------------------------------
// The framebuffer cache, the state cache, texture creation, the blit and the
// staging buffer (pica_gl_framebuffers.cpp, pica_gl_apply_state.cpp).
// Everything below runs on the GX thread with the 3D context current, unless
// a function says otherwise.
// ---------------------------------------------------------------------------
constexpr int PICA_GL_FRAMEBUFFER_MAX = 96;
constexpr uint32_t PICA_GL_NO_FRAMEBUFFER = 0xFFFFFFFFu;  // bound-framebuffer memory unknown

struct PicaGlFramebufferEntry {
  uint32_t framebuffer;  // 0 for none
  uint32_t colour;       // texture
  uint32_t depth;        // texture, 0 for none
  uint32_t use_stamp;
};
extern PicaGlFramebufferEntry pica_gl_framebuffer_cache[PICA_GL_FRAMEBUFFER_MAX];
extern uint32_t pica_gl_framebuffer_stamp;  // advanced at every use
// What the renderer last bound to GL_FRAMEBUFFER; PICA_GL_NO_FRAMEBUFFER after
// it bound read and draw framebuffers apart. Code that binds framebuffers on
// its own sets it to PICA_GL_NO_FRAMEBUFFER.
extern uint32_t pica_gl_bound_framebuffer;
// The active texture unit as GL_TEXTURE0 + n, 0 when not known.
extern uint32_t pica_gl_active_unit;
// The textures the draw bound on units 0 to 2 (the draw keeps them).
extern uint32_t pica_gl_unit_textures[3];

// A framebuffer with that colour and depth-stencil texture (0: none), bound.
uint32_t pica_gl_create_framebuffer(uint32_t colour, uint32_t depth);
// The cached framebuffer of exactly this pair, else a new one.
uint32_t pica_gl_framebuffer_for_pair(uint32_t colour, uint32_t depth);
// The framebuffer of a colour texture alone.
uint32_t pica_gl_framebuffer_for_texture(uint32_t colour);
// Drops the texture's framebuffers and the draw's memory of it, deletes it
// and sets *texture to 0; nothing for 0.
void pica_gl_delete_texture(uint32_t* texture);
// RGBA8, or DEPTH32F_STENCIL8 with depth set; no data, nearest filtering.
uint32_t pica_gl_create_texture(uint32_t width, uint32_t height, int depth);
uint32_t pica_gl_create_texture_levels(uint32_t width, uint32_t height, int depth, int levels);
// Binds a texture on unit 7, the unit of creation and uploads.
void pica_gl_bind_upload_unit(uint32_t texture);
// Colour blit from (0, source_y0)-(source_x1, source_y1) to (0, dest_y0)-(dest_x1, dest_y1).
void pica_gl_blit_textures(uint32_t source, int32_t source_y0, int32_t source_x1, int32_t source_y1,
                           uint32_t destination, int32_t destination_y0, int32_t destination_x1,
                           int32_t destination_y1, uint32_t filter);
// The shared staging buffer with room for at least need bytes; null (and a
// capacity of 0) when it cannot grow: the caller skips its work.
uint8_t* pica_gl_staging(uint64_t need);
uint64_t pica_gl_staging_capacity();

// The fixed-function state one draw needs.
struct PicaGlState {
  uint32_t framebuffer;
  uint32_t program;
  int32_t viewport[4];  // x, y, width, height
  int32_t scissor[4];
  uint8_t blend;
  uint8_t colour_mask;  // bit 0 red, 1 green, 2 blue, 3 alpha
  uint8_t depth_test;
  uint8_t depth_write;
  uint8_t stencil_test;
  uint8_t cull;  // 0 off, 1 back faces, 2 front faces
  uint32_t blend_source_colour, blend_source_alpha;
  uint32_t blend_destination_colour, blend_destination_alpha;
  uint32_t blend_equation_colour, blend_equation_alpha;
  uint32_t depth_function;
  uint32_t stencil_function;
  uint32_t stencil_fail, stencil_depth_fail, stencil_pass;
  int32_t stencil_reference;
  uint32_t stencil_read_mask;
  uint32_t stencil_write_mask;
  float blend_colour[4];
};
struct PicaGlStateCache {
  PicaGlState last;
  int valid;
  int scissor_on;
};
extern PicaGlStateCache pica_gl_state_cache;
// Makes the GL state what the record says, calling GL only for what changed.
void pica_gl_apply_state(const PicaGlState& state);
// Scissor off, every channel, depth writes and stencil mask 0xFF: before a clear.
void pica_gl_open_write_masks();

// The draw's fixed-function registers as one state (pica_gl_fixed_state.cpp).
struct PicaGlTarget;
struct PicaGlLimits {
  int32_t max_texture_size;
  int32_t max_viewport[2];
};
// Read from GL at the first use (the 3D context current); tests may set them.
extern PicaGlLimits pica_gl_limits;
const PicaGlLimits& pica_gl_read_limits();
void pica_gl_fixed_function_state(PicaGlState* out, const PicaGlTarget* colour,
                                  const PicaGlTarget* depth, uint32_t program, int scale,
                                  int hud_fit);

// ---------------------------------------------------------------------------
// Render targets in guest memory and their write-back (pica_gl_targets.cpp,
// pica_gl_write_back.cpp).
// ---------------------------------------------------------------------------
constexpr int PICA_GL_TARGET_MAX = 64;
constexpr int PICA_GL_COPY_SLOTS = 8;
constexpr int PICA_GL_QUERIES = 64;

struct PicaGlTarget {
  uint32_t address, width, height, format;
  uint32_t depth;            // 1 for a depth-stencil target
  uint32_t texture;          // width x scale by height x scale
  uint32_t one_to_one;       // width x height, the down-scaled copy of a write-back
  uint64_t hash;             // of the guest bytes when the texture last matched them
  uint32_t hash_generation;  // the page generation just before that hash
  uint32_t in_sync;
  uint32_t drawn_stamp;  // batch stamp of the last batch that drew into it
  uint32_t sync_stamp;   // frame stamp of the last sync
  uint32_t use_stamp;    // batch stamp of the last binding (eviction order)
  uint32_t deferred_clear;
  uint8_t clear_value[4];  // R, G, B, A bytes, or a float depth
  uint8_t clear_stencil;
  uint32_t window;      // a depth window: never found, never read back
  uint32_t depth_read;  // a transfer reads its memory
  uint32_t use_order;
  uint32_t pack_buffer;
  GLsync fence;
  uint32_t readback_pending;
  uint64_t log_mark;  // the game log's mark when its read-back started
  PicaPictureBase base;  // the bytes that picture was made over
};

struct PicaGlCopySlot {
  uint32_t address, width, height, format;
  uint32_t size;  // bytes of the guest range it covers
  // The page generation at which guest memory was last seen to hash to `hash`.
  uint32_t hash_generation;
  uint32_t write_width, write_height;
  uint64_t hash;
  uint32_t valid;
  uint32_t readback_pending;
  uint32_t texture, one_to_one;
  uint32_t pack_buffer;
  GLsync fence;
  uint64_t log_mark;  // the game log's mark when its read-back started
  PicaPictureBase base;  // the bytes that picture was made over
};

extern PicaGlTarget pica_gl_targets[PICA_GL_TARGET_MAX];
extern int pica_gl_target_count;
extern PicaGlCopySlot pica_gl_copy_slots[PICA_GL_COPY_SLOTS];
// The bytes the slot's picture writes: a copy's output gaps are left out.
GxLines pica_gl_copy_slot_lines(const PicaGlCopySlot& slot);
extern int pica_gl_scale;                     // resolution factor in use, 1..10 (the draw sets it)
extern PicaGlTarget* pica_gl_current_colour;  // of the open batch
extern PicaGlTarget* pica_gl_current_depth;
extern int pica_gl_batch_has_draws;
extern uint32_t pica_gl_frame_stamp, pica_gl_batch_stamp;
extern std::atomic<int> pica_gl_reset_pending;
// The timer-query ring: the draw begins one per batch on pica_gl_query_write.
extern int pica_gl_query_open;
extern uint32_t pica_gl_query_write, pica_gl_query_read;

// Bytes of one guest pixel of a target (a depth format taken modulo 4).
uint32_t pica_gl_pixel_bytes(uint32_t format, uint32_t depth);
uint32_t pica_gl_target_size(const PicaGlTarget& target);
// Delete a GL object when there is one and forget it.
void pica_gl_delete_sync(GLsync* fence);
void pica_gl_delete_buffer(uint32_t* buffer);
uint64_t pica_gl_hash_guest_memory(uint32_t address, uint32_t size);
// 1 when a GL context is current on the calling thread.
int pica_gl_context_current();
PicaGlTarget* pica_gl_find_or_create_target(uint32_t address, uint32_t width, uint32_t height,
                                            uint32_t format, uint32_t depth);
void pica_gl_sync_target(PicaGlTarget* target);
// A fill the target stands for as a deferred clear, done now: before
// anything but a draw reads its texture.
void pica_gl_clear_before_read(PicaGlTarget* target);
// The hash of the target's guest bytes now, and the page generation it
// goes with.
void pica_gl_target_take_hash(PicaGlTarget* t);
// Whether guest memory still holds what the target's texture holds, with
// its pending read-back: not after a write that stamped its pages and
// changed its bytes (the stamps tell where to hash; the game's own stores
// stamp none until it flushes them). When not, guest memory is the newer:
// the pending picture lands around what the game's side logged since
// (frees, flushes, host writes), else it is dropped, and the next use
// uploads guest memory.
bool pica_gl_target_in_sync(PicaGlTarget* t);
// The same for a copy slot, asked at each use as a source; when not, the
// slot is no longer valid.
bool pica_gl_copy_slot_in_sync(PicaGlCopySlot* slot);
void pica_gl_target_upload(PicaGlTarget* target);
// Whether the target's guest bytes still hash to those its texture was made
// over: nobody wrote them since, flushed or not.
bool pica_gl_target_unchanged(const PicaGlTarget& target);
void pica_gl_target_finish_readback(PicaGlTarget* target);
void pica_gl_finish_readbacks_in_range(uint32_t start, uint32_t end, const PicaGlTarget* skip);
void pica_gl_end_batch();
int pica_gl_process_reset();
void pica_gl_copy_slot_finish(PicaGlCopySlot* slot);
// The renderer takes the record for other work: the picture lands while
// guest memory under it is as it was made over, else it is held in host
// memory, still pending (pica_held_take).
void pica_gl_target_settle(PicaGlTarget* target);
void pica_gl_copy_slot_settle(PicaGlCopySlot* slot);
void pica_gl_copy_slot_start_readback(PicaGlCopySlot* slot);
// One guest pixel to R, G, B, A bytes, or for depth to a float in out's bytes.
void pica_gl_convert_fill_value(uint32_t format, uint32_t depth, const uint8_t* pixel,
                                uint8_t out[4]);
// The CPU halves of a write-back. A colour read-back (R, G, B, A bytes, GL
// rows bottom up, image_width x image_height) has its first write_width
// columns of its top write_height rows stored into a tiled guest picture of
// image_width pixels; a depth read-back (float depth and a word whose low
// byte is the stencil) is stored whole. Nothing lands at or past size bytes.
// fast: formats 0 and 1 in whole tiles walk tile by tile (same result).
void pica_gl_store_colour(const uint8_t* rgba, uint32_t image_width, uint32_t image_height,
                          uint32_t write_width, uint32_t write_height, uint32_t format,
                          uint8_t* guest, uint32_t size, bool fast = true);
// A linear picture as a DisplayTransfer leaves it: GL rows bottom up become
// guest rows top down, each pixel in the transfer's output format (0-4).
void pica_gl_store_linear(const uint8_t* rgba, uint32_t width, uint32_t height,
                          uint32_t transfer_format, uint8_t* guest);
// Reading a colour texture back: its width x height picture (the texture at
// the scale in use, blitted down first above 1) into a pixel-pack buffer,
// made on first use and sized again with resize, and a fence after it.
void pica_gl_readback_start(uint32_t texture, uint32_t* one_to_one, uint32_t width, uint32_t height,
                            uint32_t* pack_buffer, GLsync* fence, bool resize);
// Finishing one: clears *pending, waits for the fence (5 s at most), deletes
// it and maps the RGBA8 picture. Null (and the buffer unbound) when there is
// none, or when it cannot be mapped: then *pending stays set for a later try.
const uint8_t* pica_gl_readback_map(uint32_t* pending, GLsync* fence, uint32_t pack_buffer,
                                    uint32_t width, uint32_t height);
void pica_gl_readback_unmap();
void pica_gl_store_depth(const uint8_t* texels, uint32_t width, uint32_t height, uint32_t format,
                         uint8_t* guest, uint32_t size);
// The CPU half of an upload: a target's guest bytes as scale x scale blocks of
// texels (4 bytes colour, 8 bytes depth), GL rows bottom up.
void pica_gl_target_texels(const PicaGlTarget& target, const uint8_t* guest, uint32_t scale,
                           uint8_t* texels);

// ZUM_GL_PROF categories.
enum {
  PICA_GL_PROF_TARGET_UPLOADS,
  PICA_GL_PROF_WRITE_BACKS,
  PICA_GL_PROF_TEXTURES,
  PICA_GL_PROF_UPLOADS,
  PICA_GL_PROF_STATE_DRAW,
  PICA_GL_PROF_DRAWS,
  PICA_GL_PROF_FLUSHES,
  PICA_GL_PROF_COUNT
};
struct PicaGlProfile {
  uint32_t count[PICA_GL_PROF_COUNT];
  double ms[PICA_GL_PROF_COUNT];
};
extern PicaGlProfile pica_gl_profile;
double pica_gl_now_ms();
void pica_gl_profile_add(int category, double start_ms);
void pica_gl_profile_report();  // while ZUM_GL_PROF is on
void pica_gl_profile_report_at(double now_ms);

// What a reset clears in the neighbouring parts of the renderer: the texture
// cache's check stamps, the screen captures (under the capture lock) and the
// draw's remembered program-memory generation.
void pica_gl_reset_textures();
void pica_gl_reset_captures();
void pica_gl_reset_draw();
