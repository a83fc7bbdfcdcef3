// Hardware renderers: everything of this subsystem that other subsystems use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "gpu/gx_plan.h"

void pica_vk_set_preload(int on);
void pica_vk_wait_saver();
int pica_vk_pipeline_count();
void pica_vk_reset_after_load();

// The renderer's running totals (times in µs where named _us, else ns).
struct PicaVkStats {
  std::atomic<uint64_t> draws, batches, target_uploads, texture_uploads;
  std::atomic<uint32_t> vs_compiled, vs_failed;
  std::atomic<uint64_t> passes, passes_no_depth, vertices, indices;
  std::atomic<uint64_t> bytes_hashed, bytes_hashed_unneeded, geometry_shader_draws;
  std::atomic<uint64_t> gpu_us, gpu_depth_us, gpu_no_depth_us, fence_wait_us;
  std::atomic<uint64_t> wait_textures_ns, wait_gx_ns, wait_desc_a_ns, wait_desc_b_ns;
  std::atomic<uint64_t> texture_ns, wait_gpu_ns, list_ns, draw_ns, flush_ns, write_back_ns, hash_ns;
};
extern PicaVkStats pica_vk_stats;

// ---------------------------------------------------------------------------
// Renderer interface: every entry forwards to its OpenGL twin while OpenGL
// presents. The back end is chosen once, at start (pica_vk_start_renderer)
// or else at the first pica_vk_enabled: OpenGL when OpenGL presents, else
// Vulkan on the presenter's device; a failed set-up leaves the software
// renderer for the run (ZUM_RENDERER=sw asks for it).
//
// What the GX command runner calls, in this order, each over exactly the
// bytes the command reads or writes (from the first to the last) as its
// plan (gpu/gx_plan.h) gives them; an entry that needs a command's reach
// takes the plan of the same words. Only a command whose output is apart
// from its input is offered to the GPU roads (display_transfer,
// screen_transfer, texture_copy).
//   DMA copy: write_back_range over the source, then the destination; the
//     copy in guest memory; invalidate_captures over the destination.
//   Command list (under the PICA lock): per draw enabled, gpu_vertex_shaders,
//     prepare_draw, draw; at its end, when enabled, end_list.
//   MemoryFill: before_fill per buffer with a start; the fills in guest
//     memory; then per such buffer fill and invalidate_captures.
//   DisplayTransfer: mark_depth_read over the source, invalidate_captures
//     over the destination; display_transfer, then screen_transfer; when
//     both return 0, write_back_range over the source and the destination
//     and the transfer on the CPU.
//   TextureCopy: when its sides overlap, write_back_range over the source
//     first; forget_range with its output lines, write_back_range over
//     them, mark_depth_read over the source, invalidate_captures over the
//     destination, texture_copy; 0: write_back_range over the source and
//     the copy in guest memory.
//
// Threads: the runner's entries run on the GX thread, or on a game thread that
// runs a small list inline while the GX thread is idle (never under OpenGL,
// never two at once). The main thread calls set_resolution, set_preload,
// pipeline_count, wait_saver, the capture entries, retire_write_backs (GX
// idle), write_back_all (GX idle, GSP lock held) and reset_after_load (guest
// threads and GX stopped). The settings words are atomics read at the next
// draw.
// ---------------------------------------------------------------------------
struct PicaVertexOut;
typedef struct VkImageView_T* VkImageView;

// 1 when a hardware renderer is on; the first call picks and starts it.
int pica_vk_enabled();
// Picks and starts it now, on the main thread once the presenter is open and
// before the game's first command list, so that a slow set-up (shaders,
// programs, the preload) holds no VBlank back. Under OpenGL the set-up runs
// on a thread of its own and the GX thread takes the context at its first
// renderer entry.
void pica_vk_start_renderer();
int pica_vk_init();         // 0 on, -1 off for the run
uint64_t pica_vk_now_ns();  // CLOCK_MONOTONIC
void pica_vk_end_list();    // closes and submits the current batch
int pica_vk_gpu_vertex_shaders();
// 1: record the draw with GPU vertex shading now; 0: shade on the CPU first.
int pica_vk_prepare_draw();
// vertices null: the renderer shades the distinct vertices itself; else one
// PicaVertexOut per slot. mode: 0 list, 1 strip, 2 fan.
void pica_vk_draw(const PicaVertexOut* vertices, const uint32_t* vertex_numbers,
                  const uint32_t* slots, int distinct, const uint32_t* indices, int count,
                  int mode);
void pica_vk_fill(uint32_t start, uint32_t end, uint32_t value, int bytes_per_pixel);
void pica_vk_before_fill(uint32_t start, uint32_t end);
// A TextureCopy writes these lines (its plan's): a picture still on its way
// that lies wholly in them is superseded.
void pica_vk_forget_range(const GxLines& written);
// Guest memory of [start, end) is current when this returns.
void pica_vk_write_back_range(uint32_t start, uint32_t end);
// 1 when a picture still on its way to guest memory lies in [start, end), as
// the renderer published it after its last entry that made, landed or
// dropped one. Any thread; it waits for no GX command.
int pica_vk_pictures_pending(uint32_t start, uint32_t end);
void pica_vk_write_back_all();
void pica_vk_retire_write_backs();  // main thread, never waits
void pica_vk_mark_depth_read(uint32_t start, uint32_t end);
void pica_vk_invalidate_captures(uint32_t start, uint32_t end);
// Each returns 0 when the caller must do the work in guest memory.
int pica_vk_display_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                             uint32_t output_size, uint32_t flags);
int pica_vk_screen_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                            uint32_t output_size, uint32_t flags);
int pica_vk_texture_copy(uint32_t source, uint32_t destination, uint32_t size, uint32_t input_line,
                         uint32_t output_line);
// A DisplayTransfer that scales down into `output`, whichever road takes
// it: a draw that fades a texture there by its constant colour finds it
// listed.
void pica_vk_list_down_scale(uint32_t output);
// The GX runner did in guest memory what the calls above declined: a
// DisplayTransfer it converted, a TextureCopy that moved bytes. Counted as
// the CPU's road while a hardware renderer runs.
void pica_vk_count_cpu_transfer();
void pica_vk_count_cpu_copy();
void pica_vk_set_resolution(int factor, int aniso);  // main thread
// The kernel freed guest [start, end): no picture the GPU made before it
// reaches that memory any more. Any thread.
void pica_memory_freed(uint32_t start, uint32_t end);
// The game flushed guest [start, end) from its CPU's cache for the GPU to
// see (FlushDataCache, the GX queue's cache flush), and the pages are
// stamped as written. A picture the GPU made before lands around the part
// of the range over it, unless that part still holds the bytes the picture
// was made over: a flush of bytes the game did not change is no write (nor
// is one that put back the very bytes they held), whatever changed
// elsewhere. Without write traps, a flush that changed any byte of its part
// keeps guest memory's bytes over all of that part: 16 bytes written and
// their 4 KiB page flushed keep the page's other 4080 bytes as they were
// before the picture. Any thread; it never waits for a store, and with
// nothing pending it costs the stamp and one look.
void pica_game_flushed(uint32_t start, uint32_t end);
// The one way the host writes guest memory for the game (a service's reply
// or output buffer, a file or socket read, a moved memory block, the game
// layer's glyphs and pokes): copies `size` bytes from `bytes` (guest memory
// too, overlapping or not) to guest `address`, cut at the top of the guest
// space, while no picture is being stored; the bytes then stand over every
// picture the GPU made before, and their pages are stamped. `code`: the
// bytes may be code the game runs. Never call it while holding a lock that a
// store of a picture may wait for; never hold input (a file or a socket)
// open across it: read into a host buffer first.
void pica_game_write(uint32_t address, const void* bytes, uint64_t size, bool code = false);
// The same for a writer that changes bytes in place (cells of a glyph
// sheet, a service's block): write(at) runs with at standing for guest
// `start` and may change only [start, start + size), which the caller keeps
// inside the guest space.
void pica_game_write_in_place(uint32_t start, uint64_t size,
                              const std::function<void(uint8_t* at)>& write);
// The one way the host reads guest memory for the game (a buffer a service
// sends, writes or copies, a path or a name, the arbiter's words, a handle
// array, the DSP's samples): every picture the GPU made over [address,
// address + size), cut at the top of the guest space, lands there first, as
// the game's read on the console would find it; returns guest `address`.
// With nothing pending anywhere it costs one atomic load. A landing waits for
// the GX thread: never call it holding the GSP lock, the kernel mutex or a
// lock a store of a picture may wait for (read under them afterwards); a
// guest thread gives up its kernel token while it waits. A stop of the guest
// threads (a quick load) may end the wait first: the read is then noted as
// cut short (kernel_read_cut_short), and the caller acts on nothing it read.
const uint8_t* pica_game_read(uint32_t address, uint64_t size);
// Whether any picture is on its way to guest memory at all, as the renderer
// last published: one atomic load, for a reader of many ranges.
bool pica_pending_anywhere();
// 64-bit key of the current vertex shader and its configuration (the program,
// its operand descriptors and the registers that shape the translated text;
// never the uniforms' values). Drawing thread.
uint64_t vsgen_shader_key();
// Tests: forgets the entry point's reach worked out for the last draw, as a
// reset starts the shader memory's generation again from 0.
void pica_draw_common_reset_for_tests();
// Vertex shaders turned into modules or programs, and those whose translation
// or compilation failed (the OpenGL renderer adds its own).
extern std::atomic<uint32_t>& vsgen_compiled_count;
extern std::atomic<uint32_t>& vsgen_failed_count;

// ---------------------------------------------------------------------------
// Screen captures that presentation draws from (main thread)
// ---------------------------------------------------------------------------
struct ScreenCapture;
constexpr int PICA_SCREEN_CAPTURES = 8;

// The bottom screen as 320x240 RGBA8, rows top down.
struct BottomScreenImage {
  uint8_t rgba[320 * 240 * 4];
};
static_assert(sizeof(BottomScreenImage) == 307200);

void pica_vk_lock_captures(int lock);
// Under the capture lock: the first valid capture of that framebuffer, sizes scaled.
int pica_vk_find_capture(uint32_t address, VkImageView* view, uint32_t* width, uint32_t* height);
int pica_vk_read_bottom_capture(uint32_t address, BottomScreenImage* out);  // 0 none

// ---------------------------------------------------------------------------
// The OpenGL renderer's side of presentation (main thread)
// ---------------------------------------------------------------------------
typedef struct __GLsync* GLsync;

void pica_gl_lock_captures(int lock);
// Under the capture lock: the first valid capture at exactly that address, 1;
// 0 and the outputs untouched without one. The fence stays the capture's.
int pica_gl_find_capture(uint32_t address, uint32_t* texture, int32_t* width, int32_t* height,
                         GLsync* fence);
// The presenter's fence after drawing from captures; the next screen transfer
// waits on it. Replaces (and deletes) the one held before.
void pica_gl_set_present_fence(GLsync fence);
// The bottom screen's latest read-back for that framebuffer, else the newest
// one; 0 without any (or while OpenGL is off). Main thread, presenter context.
int pica_gl_read_bottom_capture(uint32_t address, BottomScreenImage* out);
// Compiles both shaders with the same header and links them; 0 on failure.
// The shaders are deleted in every case.
uint32_t pica_gl_build_program(const char* name, const char* header, const char* vertex_body,
                               const char* fragment_body);
