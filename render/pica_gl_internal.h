// The OpenGL renderer's entries that the renderer interface forwards to while
// OpenGL presents: each twin keeps the contract of its pica_vk_ entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>

#include "render/pica_pipeline_key.h"

struct PicaVertexOut;

// -1 undecided, 0 off, 1 on; pica_gl_init writes 0 at its start, 1 on success.
extern std::atomic<int> pica_gl_state;
inline bool pica_gl_active() { return pica_gl_state.load(std::memory_order_relaxed) == 1; }

// The OpenGL twins of the interface's settings words.
extern std::atomic<int> pica_gl_scale_requested;  // 1..10
extern std::atomic<int> pica_gl_aniso;            // at least 1
extern std::atomic<int> pica_gl_preload_on;       // gates zum_gl_programs.bin
extern int pica_gl_gpu_vs_on;                     // decided by pica_gl_init

int pica_gl_init();  // 0 on
int pica_gl_gpu_vertex_shaders();
void pica_gl_draw(const PicaVertexOut* vertices, const uint32_t* vertex_numbers,
                  const uint32_t* slots, int distinct, const uint32_t* indices, int count,
                  int mode);
void pica_gl_flush();
void pica_gl_fill(uint32_t start, uint32_t end, uint32_t value, int bytes_per_pixel);
void pica_gl_before_fill(uint32_t start, uint32_t end);
void pica_gl_forget_range(uint32_t start, uint32_t end);
void pica_gl_write_back_range(uint32_t start, uint32_t end);
void pica_gl_write_back_all();
void pica_gl_retire_write_backs();
void pica_gl_mark_depth_read(uint32_t start, uint32_t end);
void pica_gl_invalidate_captures(uint32_t start, uint32_t end);
int pica_gl_texture_copy(uint32_t source, uint32_t destination, uint32_t size,
                         uint32_t input_line, uint32_t output_line);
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
constexpr int PICA_GL_TABLE_MAX = 16384;   // entries of either table
constexpr int PICA_GL_INDEX_SLOTS = 32768; // hash slots of either table

// What the renderer takes from outside itself; tests put their own in place.
struct PicaGlHost {
  int (*bind_3d_context)();
  int (*bind_worker_context)();
  int (*version)();  // major * 10 + minor
  // The shader texts (first line a version line that the headers replace).
  const char* fragment_source;
  const char* cpu_vertex_source;
  const char* interpreter_source;
  const char* (*identity)();  // the translator's build identity
  uint64_t (*shader_key)();   // of the current vertex shader
  // 0 with the OpenGL text of the current vertex shader, else no translation.
  int (*glsl_for_gl)(const char* clip_z, const char** text, uint32_t* length);
};
extern PicaGlHost pica_gl_host;

// Until the OpenGL draw exists, turning the renderer on would draw nothing:
// the game keeps the software renderer (a placeholder answers -1).
int pica_gl_start();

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
  uint32_t address, end;  // the screen buffer's guest range
  uint32_t width, height;  // guest pixels
  uint32_t texture_width, texture_height;
  uint32_t valid;
  uint32_t texture;  // RGBA8, 0 while the slot is free
  GLsync fence;      // placed after the blit that filled it
  uint32_t use_stamp;  // recycling order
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
extern PicaGlBottomPicture pica_gl_bottom_pictures[2];
// Under the capture lock, with a context current.
void pica_gl_bottom_readback_finish(int entry);

struct PicaGlTranslation {
  uint64_t key;
  char* text;  // owned, terminated
  uint32_t length;
  uint32_t shader;          // the compile thread's, 0 until compiled
  std::atomic<int> status;  // 0 not compiled, 1 compiled, -1 failed
};

struct PicaGlProgram {
  // What names the program; written before the entry is published.
  uint32_t kind;  // 0 CPU vertices, 1 interpreter, 2 + translation index
  uint32_t flags;  // bit 0: no depth write
  uint32_t has_constants;
  uint64_t fragment_key;
  uint32_t words[PICA_GL_WORDS];
  // Run-time part.
  uint32_t program;
  GLsync fence;
  std::atomic<int> state;  // 0 queued, 1 linked and fence pending, 2 ready, -1 failed
  void* binary;            // under the binary mutex
  uint32_t binary_size, binary_format;
  std::atomic<uint64_t> last_use;
};

extern const char* pica_gl_clip_z;  // the CLIP_Z body of every vertex shader
extern int pica_gl_specialize;      // specialised fragment shaders
extern std::atomic<int> pica_gl_no_compiler;
extern int pica_gl_binaries;        // program binaries can be fetched and loaded
extern int pica_gl_debug;           // ZUM_GL_DEBUG
extern int pica_gl_prof;            // ZUM_GL_PROF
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
