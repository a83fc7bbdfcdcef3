// The Vulkan renderer's own declarations, shared by the files of render/ (and
// their tests). Everything here belongs to the GX thread unless said otherwise.
#pragma once

#include <vulkan/vulkan_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "render/pica_gl_internal.h"
#include "render/pica_pipeline_key.h"
#include "render/render.h"
#include "video/video.h"

// ---------------------------------------------------------------------------
// Vulkan entry points. Every call the renderer makes goes through this table:
// the device's own functions are looked up at set-up, the physical-device
// queries start as the loader's. Tests put counting or failing ones in place.
// Later parts of the renderer add the functions they use to these lists.
// ---------------------------------------------------------------------------
#define PICA_VK_PHYSICAL_FUNCTIONS(X)       \
  X(GetPhysicalDeviceProperties)            \
  X(GetPhysicalDeviceQueueFamilyProperties) \
  X(GetPhysicalDeviceFormatProperties)      \
  X(GetPhysicalDeviceMemoryProperties)      \
  X(GetPhysicalDeviceFeatures)

#define PICA_VK_DEVICE_FUNCTIONS(X) \
  X(DeviceWaitIdle)                 \
  X(QueueWaitIdle)                  \
  X(CreateCommandPool)              \
  X(DestroyCommandPool)             \
  X(AllocateCommandBuffers)         \
  X(ResetCommandBuffer)             \
  X(BeginCommandBuffer)             \
  X(EndCommandBuffer)               \
  X(CreateFence)                    \
  X(DestroyFence)                   \
  X(ResetFences)                    \
  X(WaitForFences)                  \
  X(GetFenceStatus)                 \
  X(CreateDescriptorSetLayout)      \
  X(DestroyDescriptorSetLayout)     \
  X(CreatePipelineLayout)           \
  X(DestroyPipelineLayout)          \
  X(CreateShaderModule)             \
  X(DestroyShaderModule)            \
  X(CreatePipelineCache)            \
  X(DestroyPipelineCache)           \
  X(GetPipelineCacheData)           \
  X(CreateGraphicsPipelines)        \
  X(CreateComputePipelines)         \
  X(DestroyPipeline)                \
  X(CreateBuffer)                   \
  X(DestroyBuffer)                  \
  X(GetBufferMemoryRequirements)    \
  X(BindBufferMemory)               \
  X(CreateImage)                    \
  X(DestroyImage)                   \
  X(GetImageMemoryRequirements)     \
  X(BindImageMemory)                \
  X(CreateImageView)                \
  X(DestroyImageView)               \
  X(CreateSampler)                  \
  X(DestroySampler)                 \
  X(AllocateMemory)                 \
  X(FreeMemory)                     \
  X(MapMemory)                      \
  X(UnmapMemory)                    \
  X(CreateQueryPool)                \
  X(DestroyQueryPool)               \
  X(GetQueryPoolResults)            \
  X(CmdPipelineBarrier)             \
  X(CmdCopyBufferToImage)           \
  X(CmdCopyImageToBuffer)           \
  X(CmdCopyImage)                   \
  X(CmdBlitImage)                   \
  X(CmdClearColorImage)             \
  X(CmdClearDepthStencilImage)      \
  X(CmdResetQueryPool)              \
  X(CmdWriteTimestamp)              \
  X(CmdCopyQueryPoolResults)        \
  X(CmdBeginRendering)              \
  X(CmdEndRendering)                \
  X(CmdEndRenderPass)               \
  X(CmdBindPipeline)                \
  X(CmdSetViewport)                 \
  X(CmdSetScissor)                  \
  X(CmdSetBlendConstants)           \
  X(CmdSetFrontFace)                \
  X(CmdSetCullMode)                 \
  X(CmdSetDepthTestEnable)          \
  X(CmdSetDepthWriteEnable)         \
  X(CmdSetDepthCompareOp)           \
  X(CmdSetStencilTestEnable)        \
  X(CmdSetStencilOp)                \
  X(CmdSetStencilReference)         \
  X(CmdSetStencilCompareMask)       \
  X(CmdSetStencilWriteMask)         \
  X(CmdBindVertexBuffers)           \
  X(CmdBindIndexBuffer)             \
  X(CmdDrawIndexed)                 \
  X(CmdDispatch)

struct PicaVkFunctions {
#define PICA_VK_MEMBER(name) PFN_vk##name name;
  PICA_VK_PHYSICAL_FUNCTIONS(PICA_VK_MEMBER)
  PICA_VK_DEVICE_FUNCTIONS(PICA_VK_MEMBER)
#undef PICA_VK_MEMBER
};
extern PicaVkFunctions pica_vk_fn;
PicaVkFunctions pica_vk_default_functions();  // the loader's queries, no device
// Fills the device's functions (a version of Vulkan the device lacks leaves
// its entries null; the renderer does not call them in that mode).
void pica_vk_load_device_functions(VkDevice device);

// What the renderer asks outside itself; tests put doubles here.
struct PicaVkHost {
  int (*uses_opengl)();
  int (*gl_init)();
  int (*gl_init_elsewhere)();  // what pica_vk_start_renderer starts under OpenGL
  int (*vk_init)();            // what pica_vk_enabled starts
  int (*device_handles)(VkPhysicalDevice* physical, VkDevice* device, VkQueue* queue,
                        uint32_t* family);
  uint32_t (*driver_id)();       // VkDriverId
  uint32_t (*driver_version)();  // packed as Vulkan packs versions
  int (*load_store_none)();      // the none load and store operations were enabled
  void (*sleep_ns)(int64_t ns);
  uint64_t (*now_ns)();  // the batches' clock: list times and GPU waits
};
extern PicaVkHost pica_vk_host;
PicaVkHost pica_vk_default_host();

// ---------------------------------------------------------------------------
// Interface words (pica_vk_interface.cpp)
// ---------------------------------------------------------------------------
extern std::atomic<int> pica_vk_state;            // -1 undecided, 0 off, 1 on
extern int pica_vk_trace_on;                      // ZUM_VK_TRACE, "vk:" lines
extern std::atomic<int> pica_vk_scale_requested;  // 1..10
extern std::atomic<int> pica_vk_aniso;            // at least 1
extern std::atomic<int> pica_vk_preload_on;
extern int pica_vk_gpu_vs_on;
extern int pica_vk_no_gpu_interp;
extern int pica_vk_static_ds;  // depth, stencil and cull state live in the pipelines
extern int pica_vk_scale;      // the resolution factor in use (render targets)

inline bool pica_vk_on() { return pica_vk_state.load(std::memory_order_relaxed) == 1; }

// The translator made a new vertex-shader module: the saver has work (any thread).
void pica_vk_note_new_shader();

// Tests: the back end undecided again and the settings words at their start.
void pica_vk_reset_choice_for_tests();

// The Vulkan side of the interface entries, built by the parts that own them
// (placeholders until then).
void pica_vk_record_draw(const PicaVertexOut* vertices, const uint32_t* vertex_numbers,
                         const uint32_t* slots, int distinct, const uint32_t* indices, int count,
                         int mode);
void pica_vk_gpu_fill(uint32_t start, uint32_t end, uint32_t value, int bytes_per_pixel);
void pica_vk_gpu_before_fill(uint32_t start, uint32_t end);
void pica_vk_gpu_forget_range(const GxLines& written);
void pica_vk_gpu_write_back_range(uint32_t start, uint32_t end);
// Every picture still on its way to guest memory. GX thread, or GX idle.
void pica_vk_gpu_pending_pictures(std::vector<PicaPendingPicture>* out);
// Records whose picture is no longer on its way let go of its base.
void pica_vk_gpu_release_bases();
void pica_vk_gpu_write_back_all();
void pica_vk_gpu_retire_write_backs();
void pica_vk_gpu_mark_depth_read(uint32_t start, uint32_t end);
void pica_vk_gpu_invalidate_captures(uint32_t start, uint32_t end);
int pica_vk_gpu_texture_copy(uint32_t source, uint32_t destination, uint32_t size,
                             uint32_t input_line, uint32_t output_line);
int pica_vk_gpu_display_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                                 uint32_t output_size, uint32_t flags);
int pica_vk_gpu_screen_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                                uint32_t output_size, uint32_t flags);

// What prepare_draw asks of the target set-up, the translator and the
// pipeline table. 0 from setup_targets: the draw has its targets.
int pica_vk_setup_targets();
VkShaderModule vsgen_module_for_draw(VkDevice device);
// The key of the current draw for that vertex module with GPU vertex fetch:
// 1 when its pipeline, or its generic form, is ready.
int pica_vk_draw_pipeline_ready(VkShaderModule module);
// Records in the pipeline table (read without a lock).
int pica_vk_pipeline_table_count();

// ---------------------------------------------------------------------------
// Warnings printed each time something goes wrong: the first few lines, then
// one at the 10th, 100th, 1000th... with the count of those not shown.
// ---------------------------------------------------------------------------
struct PicaVkWarning {
  std::atomic<uint64_t> count{0};
};
void pica_vk_warn(PicaVkWarning& w, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Images and host buffers
// ---------------------------------------------------------------------------
struct GpuImage {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;  // null when the usage needs none
};

// A persistently mapped host-visible buffer used as a linear allocator.
struct HostRing {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint8_t* mapped = nullptr;
  uint64_t size = 0;
  uint64_t fill = 0;  // bytes handed out since the batch began
};

// Device-local 2D image, one layer, optimal tiling, undefined layout; a view
// over all levels when the usage samples or attaches it. -1 leaves what was
// made in the record.
int pica_vk_create_image(GpuImage* out, uint32_t width, uint32_t height, uint32_t levels,
                         VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect);
// Host-visible, host-coherent (host-cached first when preferred), mapped whole.
int pica_vk_create_host_buffer(HostRing* out, VkDeviceSize size, VkBufferUsageFlags usage,
                               int prefer_cached);
// Destroy at once (the caller knows the GPU is done with them); null-safe.
void pica_vk_destroy_image(GpuImage* image);
void pica_vk_destroy_host_buffer(HostRing* buffer);
// Hands an image to the current set's deferred-destroy list. A full list is
// emptied first: the recorded work is submitted, then the GPU waited for.
void pica_vk_defer_destroy(const GpuImage& image);
// One global memory barrier.
void pica_vk_memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags src_stages,
                            VkAccessFlags src_access, VkPipelineStageFlags dst_stages,
                            VkAccessFlags dst_access);
// Undefined to general layout, recorded into the batch's transfer buffer.
void pica_vk_image_to_general(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect);

// ---------------------------------------------------------------------------
// Render targets (kept by the target set-up; the batch end reads them)
// ---------------------------------------------------------------------------
// A cleared record is RenderTarget{}.
struct RenderTarget {
  uint32_t address;
  uint32_t width, height;  // at 1x
  int32_t format;
  int32_t is_depth;
  GpuImage image;  // at the factor in use
  uint64_t guest_hash;
  uint32_t guest_generation;
  int32_t guest_synced;
  uint32_t drawn_serial;
  uint32_t synced_batch;
  uint32_t setup_serial;
  uint32_t pass_generation;
  RenderTarget* paired_colour;
  int64_t ring_offset = -1;  // this batch's download in the download ring, -1 none
  int32_t clear_pending;
  uint8_t clear_value[8];
  GpuImage copy_1x;
  int32_t is_window;
  uint32_t use_order;
  int32_t depth_read;
  int32_t fill_pending;
  uint32_t fill_value, fill_length, fill_phase;
  int32_t wb_pending;
  int32_t wb_set;
  uint8_t* wb_data;
  int32_t wb_scale;
  uint8_t* download_at;  // where this batch's download lands (ring or a buffer of its own)
  int32_t download_missed;  // the batch had no download room left for it: a batch of its own
  uint64_t log_mark;   // the game log's mark when its pending write-back was made
  PicaPictureBase base;  // the bytes that picture was made over
  // Consecutive frames the target was drawn in, and the last of them: small
  // new targets compile missing pipelines at once for a few frames.
  uint32_t frame_run;
  uint32_t run_frame;
};
constexpr int PICA_VK_MAX_TARGETS = 64;
struct PicaVkTargets {
  RenderTarget table[PICA_VK_MAX_TARGETS];
  int count = 0;
  RenderTarget* colour = nullptr;  // of the current draw
  RenderTarget* depth = nullptr;
  uint32_t use_order = 0;
};
extern PicaVkTargets pica_vk_targets;
// Brings a target's download into guest memory (waits for its batch).
void pica_vk_finish_write_back(RenderTarget* target);
// The renderer needs the download's room (or the record) for other work:
// the picture lands while guest memory under it is as it was made over, else
// it is held in host memory, still pending (pica_held_take).
void pica_vk_settle_write_back(RenderTarget* target);
// Records the downloads of the targets drawn in the batch (at its end). A
// target the batch has no room left for is marked download_missed, for a
// batch of its own; true when there is one.
bool pica_vk_schedule_downloads();
// Guest bytes of the target were just written from the GPU copy.
void pica_vk_note_written_back(RenderTarget* target);
// Pending write-backs (and dirty transfer copies) over [start, end) reach
// guest memory; `excluded` is left alone.
void pica_vk_write_back_overlapping(uint32_t start, uint32_t end, RenderTarget* excluded);
// A failed submit: the targets the batch touched no longer match guest memory.
void pica_vk_forget_batch_targets(uint32_t serial, uint32_t count);
// ... nor do the textures it used (uploaded in it or not): they go.
void pica_vk_forget_batch_textures(uint32_t serial);
// ... and the copies it made on the GPU never happened: their records go.
void pica_vk_forget_batch_aliases(uint32_t serial);
// Empties the target table and the transfer copies, waiting for the GPU;
// pending write-backs are finished first unless write_back is 0.
void pica_vk_drop_targets(int write_back);

RenderTarget* pica_vk_find_or_make_target(uint32_t address, uint32_t width, uint32_t height,
                                          int32_t format, int32_t is_depth);
// False when its upload found no staging room in the batch: the target is
// left unsynced, for the next sync to upload.
bool pica_vk_sync_target(RenderTarget* target);
// A fill the target stands for as a clear, recorded before something other
// than a draw reads its image (opening a batch if none is): into the
// transfer buffer, so that the reader's own commands come after it in the
// draw buffer or in a later submission. The open batch never drew into a
// target whose clear is pending: a fill over such a target ends it first.
void pica_vk_clear_before_read(RenderTarget* target);
// Whether guest memory still holds what the target's image holds, with its
// pending picture: not after a write that stamped its pages and
// changed its bytes (the stamps tell where to hash; the game's own stores
// stamp none until it flushes them). When not, guest memory is the newer:
// the pending picture lands around what the game's side logged since
// (frees, flushes, host writes), else it is dropped, and the next use
// uploads guest memory.
bool pica_vk_target_in_sync(RenderTarget* target);
// The hash of the guest bytes the target's image was last known to match
// (a fill the GPU stands for is hashed from its pattern first).
uint64_t pica_vk_target_base_hash(RenderTarget* target);
// Whether the target's guest bytes still hash to that base: nobody wrote
// them since its picture was made, flushed or not.
bool pica_vk_target_unchanged(RenderTarget* target);
// The depth window over a larger depth target's tiles, or none (also when
// that target's upload found no staging room).
RenderTarget* pica_vk_find_depth_window(uint32_t address, uint32_t width, uint32_t height,
                                        int32_t format);

// Pure helpers of the guest pixel layouts (pica_vk_pixels.cpp).
uint64_t pica_vk_hash64(const void* bytes, uint32_t length);
// 0 when the physical address is in neither VRAM nor FCRAM.
uint32_t pica_vk_guest_address(uint32_t physical);
uint32_t pica_vk_colour_bytes(int32_t format);
uint32_t pica_vk_depth_bytes(int32_t format);
inline uint32_t pica_vk_target_bytes(const RenderTarget& t) {
  return t.is_depth ? pica_vk_depth_bytes(t.format) : pica_vk_colour_bytes(t.format);
}
inline uint32_t pica_vk_target_size(const RenderTarget& t) {
  return t.width * t.height * pica_vk_target_bytes(t);
}
// Element index of pixel (x, y) in a tiled buffer of that width.
inline uint32_t pica_vk_tile_index(uint32_t x, uint32_t y, uint32_t width) {
  static constexpr uint8_t X[8] = {0, 1, 4, 5, 16, 17, 20, 21};
  static constexpr uint8_t Y[8] = {0, 2, 8, 10, 32, 34, 40, 42};
  return (x >> 3) * 64 + (y & ~7u) * width + X[x & 7] + Y[y & 7];
}
// A 16-bit depth as a 24-bit device depth, rounded.
inline uint32_t pica_vk_widen_d16(uint32_t v) {
  return uint32_t((uint64_t(v) * 16777215u + 32767u) / 65535u);
}
// Element i of an 8x8 tile: x from bits 0, 2, 4 and y from bits 1, 3, 5.
struct PicaVkTileOrder {
  uint8_t x[64], y[64];
  constexpr PicaVkTileOrder() : x(), y() {
    for (int i = 0; i < 64; ++i) {
      x[i] = uint8_t((i & 1) | ((i >> 1) & 2) | ((i >> 2) & 4));
      y[i] = uint8_t(((i >> 1) & 1) | ((i >> 2) & 2) | ((i >> 3) & 4));
    }
  }
};
inline constexpr PicaVkTileOrder PICA_VK_TILE_ORDER;

// fn(x, y, element index) for every pixel of a tiled buffer, in memory order
// when it is whole tiles.
template <class Fn>
inline void pica_vk_for_each_element(uint32_t width, uint32_t height, Fn fn) {
  if (width % 8 || height % 8) {
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) fn(x, y, pica_vk_tile_index(x, y, width));
    return;
  }
  uint32_t index = 0;
  for (uint32_t y0 = 0; y0 < height; y0 += 8)
    for (uint32_t x0 = 0; x0 < width; x0 += 8)
      for (int i = 0; i < 64; ++i, ++index)
        fn(x0 + PICA_VK_TILE_ORDER.x[i], y0 + PICA_VK_TILE_ORDER.y[i], index);
}

// One guest element to R, G, B, A bytes, or (depth) to a float in out[0..3].
inline void pica_vk_decode_target_pixel(int32_t format, int32_t is_depth, const uint8_t* e,
                                        uint8_t out[4]) {
  uint32_t v = uint32_t(e[0]) | uint32_t(e[1]) << 8;
  if (is_depth) {
    // Double first: the nearest float of v / 16777215 is what the GPU keeps.
    float d = format == 0 ? float(double(v) / 65535.0)
                          : float(double(uint32_t(e[2]) << 16 | v) / 16777215.0);
    memcpy(out, &d, 4);
    return;
  }
  switch (format) {
    case 0:
      out[0] = e[3], out[1] = e[2], out[2] = e[1], out[3] = e[0];
      break;
    case 1:
      out[0] = e[2], out[1] = e[1], out[2] = e[0], out[3] = 255;
      break;
    case 2:
      out[0] = uint8_t((v >> 11) * 255 / 31);
      out[1] = uint8_t(((v >> 6) & 31) * 255 / 31);
      out[2] = uint8_t(((v >> 1) & 31) * 255 / 31);
      out[3] = uint8_t((v & 1) * 255);
      break;
    case 3:
      out[0] = uint8_t((v >> 11) * 255 / 31);
      out[1] = uint8_t(((v >> 5) & 63) * 255 / 63);
      out[2] = uint8_t((v & 31) * 255 / 31);
      out[3] = 255;
      break;
    default:
      out[0] = uint8_t((v >> 12) * 17);
      out[1] = uint8_t(((v >> 8) & 15) * 17);
      out[2] = uint8_t(((v >> 4) & 15) * 17);
      out[3] = uint8_t((v & 15) * 17);
      break;
  }
}

// A DisplayTransfer output format (0 RGBA8, 1 RGB8, 2 RGB565, 3 RGB5A1,
// 4 RGBA4; 5-7 as 4-byte pixels) in the targets' colour numbering.
inline int32_t pica_vk_transfer_colour_format(uint32_t transfer_format) {
  static constexpr int8_t FORMAT[8] = {0, 1, 3, 2, 4, 0, 0, 0};
  return FORMAT[transfer_format & 7];
}

// R, G, B, A to one guest colour element (bytes by format).
inline void pica_vk_encode_colour(int32_t format, const uint8_t rgba[4], uint8_t* e) {
  uint32_t r = rgba[0], g = rgba[1], b = rgba[2], a = rgba[3];
  uint32_t v;
  switch (format) {
    case 0:
      e[0] = uint8_t(a), e[1] = uint8_t(b), e[2] = uint8_t(g), e[3] = uint8_t(r);
      return;
    case 1:
      e[0] = uint8_t(b), e[1] = uint8_t(g), e[2] = uint8_t(r);
      return;
    case 2:
      v = (r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | (a >> 7);
      break;
    case 3:
      v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
      break;
    default:
      v = (r >> 4) << 12 | (g >> 4) << 8 | (b & 0xF0) | (a >> 4);
      break;
  }
  e[0] = uint8_t(v), e[1] = uint8_t(v >> 8);
}

// A device depth word to a guest depth element; stencil used by format 3.
inline void pica_vk_encode_depth(int32_t format, uint32_t word, int float_depth, uint8_t stencil,
                                 uint8_t* e) {
  uint32_t v;
  if (float_depth) {
    float f;
    memcpy(&f, &word, 4);
    double d = f >= 0.0f ? (f <= 1.0f ? double(f) : 1.0) : 0.0;  // NaN gives 0
    // Double precision: single would miss a quarter of the 24-bit values.
    v = uint32_t((format != 0 ? 16777215.0 : 65535.0) * d + 0.5);
  } else {
    v = word & 0xFFFFFF;
    if (format == 0) v = uint32_t((uint64_t(v) * 65535 + 8388607) / 16777215);
  }
  e[0] = uint8_t(v), e[1] = uint8_t(v >> 8);
  if ((format & 3) == 0) return;
  e[2] = uint8_t(v >> 16);
  if ((format & 3) == 3) e[3] = stencil;
}

// 1 when [address, address + size) changed since the stored hash; updates both.
int pica_vk_check_range_hash(uint32_t address, uint32_t size, uint64_t* hash, uint32_t* generation,
                             const char* label);
// ZUM_VK_HASH_CHECK reports so far.
extern std::atomic<uint32_t> pica_vk_hash_check_reports;
int pica_vk_hash_check_on();
// The CPU halves of an upload and a write-back: guest elements to f x f
// blocks of 4-byte texels (rows flipped), and downloaded texels to guest
// elements.
void pica_vk_target_texels(const RenderTarget& target, uint32_t factor, int float_depth,
                           uint8_t* texels);
void pica_vk_store_target(const RenderTarget& target, const uint8_t* downloaded, uint8_t* guest);
// Switches of targets, pixels and write-backs read again at their next use.
void pica_vk_reread_pixel_switches();
void pica_vk_reread_target_switches();
void pica_vk_reread_write_back_switches();

// A guest range a transfer wrote on the GPU, written back on demand.
struct GuestAlias {
  uint32_t address, width, height, size;
  int32_t format;  // colour format of the guest bytes
  int32_t valid, dirty;
  uint32_t detile_width, detile_height;
  uint32_t written_serial;
  GpuImage image;  // at the factor in use
  // The guest bytes the copy stands for (before its picture lands, the
  // bytes it went over) and the page generation they were last seen at.
  uint32_t page_generation;
  uint64_t hash;
  uint64_t log_mark;  // the game log's mark when its picture was made
  PicaPictureBase base;  // the bytes that picture was made over
};
constexpr int PICA_VK_ALIASES = 8;
extern GuestAlias pica_vk_aliases[PICA_VK_ALIASES];
// The bytes the alias's picture writes: a copy's output gaps are left out.
GxLines pica_vk_alias_lines(const GuestAlias& alias);
// may_end_batch: an alias written in the open batch ends it first.
void pica_vk_write_back_alias(GuestAlias* alias, int may_end_batch);
// Whether a copy the open batch made lies over [start, end): guest memory
// gets its picture only once that batch has ended, so a reader that cannot
// end the batch (a texture, a target being set up) tries again in a new one.
bool pica_vk_open_batch_copy_over(uint32_t start, uint64_t end);
// The alias is taken for another copy: as pica_vk_settle_write_back.
void pica_vk_settle_alias(GuestAlias* alias);
// Whether the copy still stands for guest memory, asked at each use as a
// source: the page stamps, then the hash where they moved. 1 it does; 0 it
// does not (its picture landed around what the game's side logged since,
// or was dropped for a write the game never flushed; the copy is no longer
// valid); -1 only with may_end_batch 0: its picture must land first, which
// takes the open batch that made it to end.
int pica_vk_alias_in_sync(GuestAlias* alias, int may_end_batch);
void pica_vk_release_alias_resources();
// Reads an image of width x height at 1x (width x f by height x f in the
// image) back to the host through the alias write-back's own resources,
// waiting for the GPU: part(x0, y0, w, h, texels) for each part of at most
// 1024 x 1024, texels in rows of w RGBA8 texels. false when it could not.
using PicaVkImagePart =
    std::function<void(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const uint8_t* texels)>;
bool pica_vk_read_back_image(VkImage image, uint32_t width, uint32_t height,
                             const PicaVkImagePart& part);
// The same into one buffer: rows of width RGBA8 texels, image row 0 first.
bool pica_vk_read_back_whole(VkImage image, uint32_t width, uint32_t height,
                             std::vector<uint8_t>* texels);
// ZUM_VK_NO_GPUCOPY and the fill trace read again at their next use (tests).
void pica_vk_reread_transfer_switches();
// The transfer copies' round-robin counter (tests).
extern int pica_vk_alias_round_robin;

// ---------------------------------------------------------------------------
// Screen captures (their entries are the captures' own)
// ---------------------------------------------------------------------------
struct ScreenCapture {
  uint32_t address, end;
  uint32_t width, height;
  int32_t valid;
  GpuImage image;
  int32_t scale;                 // the factor its image was made at
  int32_t format;                // the transfer's output format (1 RGB8, 2 RGB565)
  int32_t dirty;                 // guest memory lacks the picture (the CPU transfer was skipped)
  PicaScreenBytes screen_bytes;  // the buffer's bytes at the transfer
};
// The bottom screen read back: 320 rows of 240 RGBA8 texels.
constexpr uint32_t PICA_VK_READBACK_BYTES = 240 * 320 * 4;
struct ScreenReadback {
  int32_t busy;     // submitted, its fence not reset yet
  int32_t pending;  // its host buffer holds a picture once the fence signals
  uint32_t address;
  HostRing buffer;
};
struct PicaVkCaptures {
  std::mutex lock;  // before the queue lock
  ScreenCapture slot[PICA_SCREEN_CAPTURES];
  ScreenReadback readback[4];
  int next_readback = 0;
  GpuImage staging;  // 240 x 320, no view
  int staging_needs_layout = 1;
  uint8_t* picture[2] = {};  // PICA_VK_READBACK_BYTES each, made on first use
  uint32_t picture_tag[2] = {};
  uint32_t picture_sequence[2] = {};  // 0: never filled
  uint32_t sequence = 0;
  uint32_t capture_count = 0;
};
extern PicaVkCaptures pica_vk_captures;
// Under the capture lock: a finished read-back into a picture buffer.
void pica_vk_take_bottom_readback(int slot);
// The read-back layout (320 rows of 240 texels) turned into the screen.
void pica_vk_rotate_bottom(const uint8_t* readback, BottomScreenImage* out);
// Captures over [start, end) whose pictures guest memory lacks are stored
// there as the CPU transfer would have (GX thread, or main with GX idle).
void pica_vk_write_back_captures(uint32_t start, uint32_t end);
// Captures wholly inside [start, end) lose their write-back (a fill
// overwrites all of it); `superseded` (a command writes over all of one,
// which then never lands): their marks leave guest memory too.
void pica_vk_forget_captures(uint32_t start, uint32_t end, bool superseded = false);
// The game's side wrote [start, end) (see pica_captures_written); any thread.
void pica_vk_gpu_captures_written(uint32_t start, uint32_t end, bool flushed);
// No capture is left (capture lock held).
void pica_vk_captures_dropped();
// The captures' pictures still on their way to guest memory. GX thread, or
// GX idle: without the capture lock.
void pica_vk_pending_captures(std::vector<PicaPendingPicture>* out);
// Read-back buffers, staging image and picture buffers (tests, reset).
void pica_vk_release_capture_resources();

// ---------------------------------------------------------------------------
// Set-up (pica_vk_setup.cpp)
// ---------------------------------------------------------------------------
enum PicaVkModule : int {
  PICA_VK_MODULE_PASSTHROUGH,  // CPU-shaded vertices
  PICA_VK_MODULE_INTERPRETER,  // the GPU runs the PICA vertex program
  PICA_VK_MODULE_FRAGMENT,     // writes depth
  PICA_VK_MODULE_FRAGMENT_NO_DEPTH,
  PICA_VK_MODULE_COUNT
};
enum PicaVkDebugMode : int {
  PICA_VK_DBG_NONE,
  PICA_VK_DBG_SCISSOR,
  PICA_VK_DBG_NODRAW,
  PICA_VK_DBG_HALF,
  PICA_VK_DBG_SIMPLEFS,
  PICA_VK_DBG_NOLIGHT,
  PICA_VK_DBG_NOTEX,
  PICA_VK_DBG_NOFRAGDEPTH,
};
constexpr int PICA_VK_SPEC_CONSTANTS = 38;

// Device facts and objects made once by pica_vk_init.
struct PicaVkDevice {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkFormat depth_format = VK_FORMAT_UNDEFINED;
  int depth_has_stencil = 0;
  int depth_copyable = 0;  // the packed 24-bit format
  VkImageAspectFlags depth_aspect = 0;
  int depth_blit = 0;
  int light_spec = 1;
  int debug_mode = PICA_VK_DBG_NONE;
  int load_store_none = 0;         // the device offers it and ZUM_VK_DEPTH_LOADSTORE is unset
  double timestamp_period = 1;     // ns per tick
  uint32_t timestamp_bits = 64;    // valid low bits of the queue's timestamps
  uint32_t max_image_size = 4096;  // of a 2D image's side
  VkCommandPool pool = VK_NULL_HANDLE;
  VkFence alias_fence = VK_NULL_HANDLE;  // writing a transfer copy back at once
  VkCommandBuffer alias_cb = VK_NULL_HANDLE;
  VkFence readback_fence[4] = {};  // screen read-backs
  VkCommandBuffer readback_cb[4] = {};
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkShaderModule module[PICA_VK_MODULE_COUNT] = {};
  VkShaderModule flat_fragment = VK_NULL_HANDLE;  // ZUM_VK_DBG=simplefs
  // The 2x2 down-scale of a transfer copy: null when it could not be made.
  VkDescriptorSetLayout halve_set_layout = VK_NULL_HANDLE;
  VkPipelineLayout halve_layout = VK_NULL_HANDLE;
  VkPipeline halve = VK_NULL_HANDLE;
  VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
  GpuImage blank;  // 1x1 opaque white
};
extern PicaVkDevice pica_vk;

// Decisions of the set-up that depend only on their inputs (tests call them).
struct PicaVkDepthChoice {
  VkFormat format;  // VK_FORMAT_UNDEFINED: none qualifies
  int has_stencil, copyable, blit;
};
PicaVkDepthChoice pica_vk_choose_depth_format(VkPhysicalDevice physical);
int pica_vk_choose_static_ds(int vk11, uint32_t driver_id, uint32_t driver_version);

// Embedded SPIR-V of the renderer's modules in the mode's build.
struct PicaVkSpirv {
  const uint32_t* words;
  size_t bytes;
};
PicaVkSpirv pica_vk_module_spirv(int module, int vk11);
PicaVkSpirv pica_vk_flat_fragment_spirv(int vk11);
PicaVkSpirv pica_vk_halve_spirv();
// The PICA fragment shader (Draw at binding 0, the tables at 1, textures at
// 2-4, constants 0-37), with or without its depth output.
PicaVkSpirv pica_vk_fragment_spirv(int no_depth, int vk11);

// ---------------------------------------------------------------------------
// Textures of the draw (pica_vk_textures.cpp)
// ---------------------------------------------------------------------------
// Texture unit 0-2 of the current draw: 0 with its sampler and view, 1 when
// the batch must end and the draw be tried again.
int pica_vk_resolve_texture_unit(int unit, VkDescriptorImageInfo* out);
// The view part of it for a texture in guest memory.
int pica_vk_resolve_texture_view(uint32_t address, uint32_t width, uint32_t height, int32_t format,
                                 int32_t levels, uint32_t size, VkImageView* view,
                                 int* extra_levels, int* replaced);
// A unit chose a render target drawn in the open batch: the draw flushes
// before it is recorded (the draw clears it).
extern int pica_vk_draw_samples_target;
// How many of the draw's units chose a copy image: the draw counts them as
// sampled once it is recorded (a lookup may run again, or its draw be dropped).
extern int pica_vk_draw_copies_chosen;
// Mip levels of a w x h texture whose LOD register allows max_level.
int pica_vk_texture_levels(uint32_t width, uint32_t height, uint32_t max_level);
// What both renderers' texture caches look a texture up by.
inline uint64_t pica_texture_cache_key(uint32_t address, uint32_t width, uint32_t height,
                                       uint32_t format, uint32_t levels) {
  return uint64_t(address) << 32 | uint64_t(width & 0x7FF) << 21 | uint64_t(height & 0x7FF) << 10 |
         uint64_t(format & 0xF) << 4 | uint64_t(levels & 0xF);
}
// Levels a replacement of W x H adds above a base texture of w x h (0-6),
// and the levels its image gets.
int pica_vk_replacement_extra_levels(uint32_t w, uint32_t h, uint32_t W, uint32_t H);
uint32_t pica_vk_replacement_levels(int extra, int base_levels, uint32_t W, uint32_t H);
struct PicaVkSamplerInputs {
  uint32_t params, lod, border;  // the unit's registers
  int extra_levels, replaced, smooth_packs, nomip;
  int aniso;           // the setting
  float device_aniso;  // 1.0 without the feature
};
// The 16-bit sampler key, and the sampler it stands for.
uint32_t pica_vk_sampler_key(const PicaVkSamplerInputs& in);
void pica_vk_sampler_info(uint32_t key, float device_aniso, VkSamplerCreateInfo* info);
VkSampler pica_vk_sampler(uint32_t key);  // made on first use; null when it cannot be
// What the textures ask of the texture packs and the game layer; tests put
// scripted ones here.
struct PicaVkTexturePacks {
  int (*active)();
  uint64_t (*lookup)(const uint8_t* data, uint32_t w, uint32_t h, uint32_t format, uint64_t id,
                     int* pending);
  int (*fetch)(uint64_t key, int want_gpu, uint64_t* gpu_handle, const uint8_t** pixels,
               uint32_t* w, uint32_t* h);
  void (*uploaded)(uint64_t key);
  void (*dump)(const uint8_t* data, uint32_t w, uint32_t h, uint32_t format, uint64_t id);
  uint32_t (*dump_run)();
  int (*icon_sheet_match)(const uint8_t* data, uint32_t w, uint32_t h, uint32_t format);
  void (*icon_sheet_redraw)(int sheet, uint8_t* rgba, uint32_t w, uint32_t h);
  uint32_t (*icons_generation)();
  int (*smooth_packs)();
};
extern PicaVkTexturePacks pica_vk_packs;
PicaVkTexturePacks pica_vk_default_packs();
// The cache's image of a texture, or null (tests).
const GpuImage* pica_vk_cached_texture(uint32_t address, uint32_t width, uint32_t height,
                                       int32_t format, int32_t levels, int replacement);
// A state load: every cache entry is checked again at its next use.
void pica_vk_textures_after_load();
// Destroys the cache and the samplers, and forgets the switches (tests, reset).
void pica_vk_release_textures();
// Tests: the cache's bounds (entries 0: from the device).
void pica_vk_set_texture_budget(uint32_t entries, uint64_t bytes);
uint32_t pica_vk_texture_cache_count();

// ---------------------------------------------------------------------------
// The draw (pica_vk_draw.cpp)
// ---------------------------------------------------------------------------
// Element numbers of the draw's whole triangles (mode 0 and 3 list, 1 strip,
// 2 fan); returns their count.

// How a GPU-shaded draw fetches its attributes, from the current layout
// (the renderers share the rule).
void pica_vk_plan_fetch(const uint32_t* input_indices, int distinct, bool try_gpu,
                        PicaGlFetch* out);
// The last 16 down-scaled transfer destinations (glow passes sample them).
struct ListedTextures {
  uint32_t address[16];
  int count;
  int position;  // where the next new address goes
};
extern ListedTextures pica_vk_listed_textures;
// Adds the address unless it is listed (GX thread).
void pica_vk_list_texture(uint32_t address);
// Tests: the draw's module state and switches as at the start.
void pica_vk_reset_draw_state();

// Texture-pack callbacks (the textures' own).
uint64_t pica_vk_texture_create(const uint8_t* rgba8, uint32_t width, uint32_t height);
void pica_vk_texture_release(uint64_t handle);
// zum_pipelines.bin for this device, or nothing (the cache files' own).
void pica_vk_read_pipeline_cache_file(std::vector<uint8_t>* data);
// zum_shaders.bin into the module and pipeline tables (prints its own line).
void pica_vk_preload_shaders();

// Tests: destroys what the set-up made and forgets every renderer state, so
// that pica_vk_init can run again.
void pica_vk_reset_for_tests();

// ---------------------------------------------------------------------------
// Pipeline keys (pica_vk_key.cpp)
// ---------------------------------------------------------------------------
// Depth, stencil and cull state of the current draw, as Vulkan values: part of
// the key in the static mode, dynamic state of the draw otherwise.
struct DepthStencilState {
  int32_t cull_mode;  // VkCullModeFlags: 0 none, 1 front, 2 back
  uint8_t depth_test, depth_write, stencil_test;
  int32_t depth_compare_op;  // VkCompareOp
  int32_t stencil_compare_op, stencil_fail_op, stencil_depth_fail_op, stencil_pass_op;
  uint8_t stencil_reference, stencil_compare_mask, stencil_write_mask;
};
void pica_vk_depth_stencil_state(DepthStencilState* out);
// The key's ds_state word of that state (static mode).
uint32_t pica_vk_ds_word(const DepthStencilState& ds);
// The key of the current draw for this vertex module from the registers, the
// bound depth target and the set-up's modes.
void pica_vk_build_pipeline_key(PipelineKey* key, VkShaderModule module, int gpu_fetch);
// ZUM_VK_NOSPEC: every pipeline reads its settings from the registers.
int pica_vk_nospec();
void pica_vk_reread_key_switches();

// ---------------------------------------------------------------------------
// Pipeline table (pica_vk_pipelines.cpp)
// ---------------------------------------------------------------------------
constexpr int PICA_VK_PIPELINES = 16384;
constexpr uint32_t PICA_VK_PIPELINE_SLOTS = 32768;
// One slot more than there are records: each record is queued at most once.
constexpr int PICA_VK_JOB_SLOTS = PICA_VK_PIPELINES + 1;

struct PipelineRecord {
  PipelineKey key{};
  VkPipeline pipeline = VK_NULL_HANDLE;  // null until made, and when making it failed
  std::atomic<uint32_t> state{0};  // 0 queued or compiling, 1 ready (stored after the pipeline)
  VkPipeline spot_pipeline = VK_NULL_HANDLE;  // made at once by a draw that could not wait
  uint64_t last_use = 0;                      // use clock at the last lookup that found or added it
};

// Records, index and use clock belong to the thread that runs GX commands
// (and the set-up); workers read keys and write pipelines and states.
struct PicaVkPipelineTable {
  PipelineRecord records[PICA_VK_PIPELINES];
  std::atomic<int> count{0};
  uint32_t index[PICA_VK_PIPELINE_SLOTS] = {};  // record + 1, 0 empty
  uint64_t use_clock = 0;
  std::mutex ring_lock;
  uint32_t ring[PICA_VK_JOB_SLOTS] = {};
  int head = 0, tail = 0;  // next to take, next free
  bool workers_started = false, full_reported = false;
  uint32_t spot_count = 0;  // compiled on the spot, with their time
  double spot_ms = 0;
};
// Never destroyed: workers wait on the ring's condition until the process ends.
extern PicaVkPipelineTable& pica_vk_pipelines;
extern std::condition_variable& pica_vk_ring_cond;  // with the table's ring lock
// Tests: queued jobs stay in the ring (under the ring lock once workers run).
extern bool pica_vk_hold_pipeline_jobs;

// FNV-1a over the 176 key bytes.
uint32_t pica_vk_key_hash(const PipelineKey& key);
// The record of the key, or null with the empty index slot it would take.
PipelineRecord* pica_vk_lookup_pipeline(const PipelineKey& key, uint32_t* slot);
// Appends a record at that slot (state 0, no pipeline); null when full.
PipelineRecord* pica_vk_add_pipeline(const PipelineKey& key, uint32_t slot, uint64_t last_use);
// Finds or adds the key's record; a new one is compiled now or queued (at the
// front when urgent). Null only when the key is new and the table full.
PipelineRecord* pica_vk_find_or_queue_pipeline(const PipelineKey& key, int compile_now, int urgent);
// 1 when the key's pipeline, or that of its generic form, is ready.
int pica_vk_pipeline_ready(const PipelineKey& key);
// The key's pipeline, or null (after a capped line) when creation failed.
VkPipeline pica_vk_create_pipeline(const PipelineKey& key);
// Vertex input of the CPU-shaded vertices (22 floats, six attributes at
// locations 0-5); points at static descriptions.
VkPipelineVertexInputStateCreateInfo pica_vk_cpu_vertex_input();
// A pipeline compiled on the GX thread: the on-the-spot totals and the batch's
// slow-list figures.
void pica_vk_note_spot_compile(double ms);
void pica_vk_compile_worker();       // thread body, never returns
int pica_vk_compile_worker_count();  // ZUM_VK_PIPE_THREADS, 3 by default
int pica_vk_preload_worker_count(int pipelines);
// Compiles those records on that many preload workers and joins them.
void pica_vk_compile_preloaded(const uint32_t* records, int count, int workers);
// Tests: an empty table (workers keep running); pipelines destroyed.
void pica_vk_reset_pipelines_for_tests();

// ---------------------------------------------------------------------------
// Cache files (pica_vk_cache_files.cpp)
// ---------------------------------------------------------------------------
// One ready pipeline as the saver stores it.
struct PicaVkSaveItem {
  uint32_t kind;  // 0 passthrough, 1 GPU interpreter, 2 translated
  uint64_t shader_key;
  PipelineKey key;  // vs_module zero
  uint64_t last_use;
  uint32_t position;  // in the table
};
// Most recently used first, then by table position.
bool pica_vk_compare_save_order(const PicaVkSaveItem& a, const PicaVkSaveItem& b);
void pica_vk_saver_thread();  // thread body, never returns
// The identity both the saver writes and the reader wants, zero-padded.
void pica_vk_cache_identity(char out[64]);
// A stored pipeline record this build could have made in this mode.
bool pica_vk_stored_key_ok(uint32_t kind, uint64_t shader_key, const PipelineKey& key);

// ---------------------------------------------------------------------------
// Batches (pica_vk_batch.cpp, pica_vk_passes.cpp)
// ---------------------------------------------------------------------------
constexpr int PICA_VK_SETS = 12;
constexpr int PICA_VK_PAIRS = 32;
constexpr int PICA_VK_DEFERRED_MAX = 512;
constexpr int PICA_VK_ONE_OFF_MAX = 8;
constexpr int PICA_VK_TEXTURE_STAGING_MAX = 64;
constexpr uint32_t PICA_VK_QUERIES = 98;
constexpr int PICA_VK_TIMED_PASSES = 48;

enum PicaVkRing : int {
  PICA_VK_RING_VERTEX,
  PICA_VK_RING_INDEX,
  PICA_VK_RING_UNIFORM,
  PICA_VK_RING_STORAGE1,  // lighting and fog tables
  PICA_VK_RING_UPLOAD,
  PICA_VK_RING_DOWNLOAD,
  PICA_VK_RING_STORAGE2,  // vertex data fetched on the GPU
  PICA_VK_RING_STORAGE3,  // the vertex program
  PICA_VK_RING_COUNT
};
constexpr uint64_t PICA_VK_MIB = 1u << 20;
// Download ring size at a factor: extra room for depth read back at the
// internal resolution when depth cannot be blitted down.
uint64_t pica_vk_download_ring_size(int depth_blit, int factor);

struct BatchSet {
  VkCommandBuffer transfer[PICA_VK_PAIRS] = {};
  VkCommandBuffer draw[PICA_VK_PAIRS] = {};
  VkFence fence = VK_NULL_HANDLE;
  int32_t in_flight = 0;
  VkQueryPool queries = VK_NULL_HANDLE;  // null: no GPU times for this set
  // The queries' results and availability, copied there by the batch's last
  // commands: read without asking the driver, which may wait for the whole queue.
  HostRing times;
  uint8_t pass_count = 0;
  uint8_t depth_pass[PICA_VK_TIMED_PASSES] = {};
  HostRing ring[PICA_VK_RING_COUNT];
  GpuImage deferred[PICA_VK_DEFERRED_MAX];
  int deferred_count = 0;
  HostRing one_off[PICA_VK_ONE_OFF_MAX];
  int one_off_count = 0;
  // Downloads that did not fit the download ring.
  HostRing download_one_off[PICA_VK_ONE_OFF_MAX];
  int download_one_off_count = 0;
  HostRing texture_staging[PICA_VK_TEXTURE_STAGING_MAX];
  int texture_staging_count = 0;
  PushDescriptorPool descriptors;
};
extern BatchSet pica_vk_sets[PICA_VK_SETS];

// One recorded draw, turned into commands when the batch's draws are flushed.
struct DrawRecord {
  RenderTarget* colour;
  RenderTarget* depth;  // or null
  VkPipeline pipeline;
  VkViewport viewport;
  VkRect2D scissor;
  float blend_constants[4];
  int32_t cull_mode, depth_compare_op;
  uint8_t depth_test, depth_write, gpu_shaded, stencil_test;
  uint8_t stencil_reference, stencil_compare_mask, stencil_write_mask;
  int32_t stencil_compare_op, stencil_fail_op, stencil_depth_fail_op, stencil_pass_op;
  VkDescriptorBufferInfo buffers[5];     // bindings 0, 1, 5, 6, 7
  VkDescriptorImageInfo images[3];       // bindings 2, 3, 4
  uint64_t vertex_offset, index_offset;  // in the vertex and index rings
  uint32_t index_count;
};

// What the draw command buffer was last given, so a draw sets only changes.
struct PicaVkDynamicState {
  bool valid = false;
  VkViewport viewport;
  VkRect2D scissor;
  float blend_constants[4];
  int32_t cull_mode, depth_compare_op;
  uint8_t depth_test, depth_write, stencil_test;
  uint8_t stencil_reference, stencil_compare_mask, stencil_write_mask;
  int32_t stencil_compare_op, stencil_fail_op, stencil_depth_fail_op, stencil_pass_op;
};

// Figures of the open batch for the slow-list line.
struct PicaVkSlowFigures {
  double start_ms;
  uint32_t pipelines, vertex_shaders, texture_uploads, target_uploads;
  double pipeline_ms, vertex_shader_ms, texture_upload_ms, target_upload_ms;
  uint64_t draws_at_start, passes_at_start;
  double reuse_wait_ms;  // at the end, for the next set's earlier batch
};

enum PicaVkWaitReason : int { PICA_VK_WAIT_TARGETS, PICA_VK_WAIT_GX, PICA_VK_WAIT_SET_REUSE };

struct PicaVkBatch {
  int open = 0;
  int part_lost = 0;    // a part kicked early failed to submit: the batch's work is lost
  uint32_t serial = 0;  // +1 at every begin
  uint32_t count = 1;   // +1 at every end, submitted or not
  int set = 0;          // the current set
  int pair = 0;
  VkCommandBuffer transfer_cb = VK_NULL_HANDLE;  // uploads, clears, copies: run first
  VkCommandBuffer draw_cb = VK_NULL_HANDLE;      // passes, downloads
  VkFence fence = VK_NULL_HANDLE;
  HostRing* ring = nullptr;                              // the current set's eight
  int64_t program_generation = -1, lut_generation = -1;  // copied into this batch's rings

  // Recorded draws (the draw appends; flush empties).
  DrawRecord* draws = nullptr;
  uint8_t* emitted = nullptr;
  uint32_t draw_count = 0, draw_capacity = 0;
  uint32_t flush_generation = 0;

  PicaVkDynamicState dynamic;
  uint32_t draws_since_kick = 0;
  int kick_wanted = 0;
  PicaVkSlowFigures slow{};
  int wait_reason = PICA_VK_WAIT_TARGETS;

  // The pass being recorded.
  int pass_open = 0;
  int pass_began = 0;  // its commands are being recorded (a render pass can fail to begin)
  RenderTarget* pass_colour = nullptr;
  RenderTarget* pass_depth = nullptr;
  int pass_query = -1;  // its end timestamp, -1 none
  int pass_vk11 = 0;    // a render pass rather than dynamic rendering
  VkPipeline bound_pipeline = VK_NULL_HANDLE;
  uint32_t half_counter = 0;  // ZUM_VK_DBG=half
};
extern PicaVkBatch pica_vk_batch;

void pica_vk_begin_batch();
void pica_vk_end_batch();
void pica_vk_end_batch_timed();  // its time counts as submitting time
void pica_vk_kick_batch();       // only while the pair index is 30 or less
void pica_vk_flush_draws();
void pica_vk_emit_draw(const DrawRecord& record);
// Room for upload bytes in the current batch: the mapped pointer, with the
// buffer and the offset in it; null when there is none.
void* pica_vk_staging_alloc(uint64_t length, VkBuffer* buffer, VkDeviceSize* offset);
// Whether the batch has handed out any upload room: only then can a fresh
// batch have more.
bool pica_vk_staging_taken();
// A mapped buffer of its own appended to a set's list of at most
// PICA_VK_ONE_OFF_MAX (freed when the set is reused); null when none.
uint8_t* pica_vk_one_off_buffer(HostRing* list, int* count, uint64_t length,
                                VkBufferUsageFlags usage, int prefer_cached, VkBuffer* buffer);
// Appends a record to the batch's list, growing it; null when memory ran out.
DrawRecord* pica_vk_append_draw();
void pica_vk_wait_fence(VkFence fence);
void pica_vk_wait_idle();
void pica_vk_drop_captures();
// Destroys a set's deferred images and its own buffers, but for a download
// buffer that a pending picture still lies in.
void pica_vk_free_set_objects(int set);
// Finishes every pending write-back; with a set of 0 or more, only that
// set's, which is about to be reused: those are settled
// (pica_vk_settle_write_back).
void pica_vk_finish_write_backs(int set);
// Offers new pipelines and shaders to the cache saver (at a batch end).
void pica_vk_offer_to_saver();

// The cache saver's hand-over state (its thread is the cache files' own).
struct PicaVkSaver {
  std::mutex lock;
  std::condition_variable cond;  // wakes the saver and pica_vk_wait_saver
  bool busy = false;
  std::atomic<int> new_entries{0};
  std::atomic<int> pipelines_dirty{0};
  // Under the lock: the snapshot handed over (given), the request to write
  // the pipeline cache, and whether the saver thread runs.
  std::vector<PicaVkSaveItem> list;
  bool list_given = false, cache_request = false, started = false;
  double last_hand_over = -1e9;  // seconds; the thread that runs GX commands only
};
extern PicaVkSaver& pica_vk_saver;  // never destroyed, as its thread runs to the end

// Switches the batch code reads once (tests: read again at the next use).
void pica_vk_reread_switches();
