// Render targets: the GPU copies of the colour and depth buffers the PICA
// draws into, found or made from the framebuffer registers, brought up to
// date with guest memory, the depth window, and the change of resolution.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"

GuestAlias pica_vk_aliases[PICA_VK_ALIASES];

namespace {

int32_t g_fi_trace_counter = 0;
PicaVkWarning g_too_large, g_no_image, g_no_room;
// Made by this set-up and not stamped yet: making the depth target must not
// evict it.
RenderTarget* g_protected = nullptr;

// The target whose upload last found no staging room in this set-up, and
// whether the batch had handed out room before it (else a fresh batch has
// no more to give).
struct ShortOfRoom {
  RenderTarget* target = nullptr;
  bool batch_had_uploads = false;
} g_short;

std::atomic<int> g_no_depth_window{-1};

int no_depth_window() {
  int v = g_no_depth_window.load(std::memory_order_relaxed);
  if (v < 0) {
    v = getenv("ZUM_VK_NO_DEPTH_WINDOW") ? 1 : 0;
    g_no_depth_window.store(v);
  }
  return v;
}

bool depth_is_float() {
  return pica_vk.depth_format == VK_FORMAT_D32_SFLOAT ||
         pica_vk.depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

double target_now_ms() { return double(pica_vk_now_ns()) * 1e-6; }

bool same_target(const RenderTarget* t, uint32_t address, uint32_t width, uint32_t height,
                 int32_t format) {
  return t && t->address == address && t->width == width && t->height == height &&
         t->format == format;
}

bool make_images(RenderTarget* t) {
  uint32_t f = uint32_t(pica_vk_scale);
  VkCommandBuffer cb = pica_vk_batch.transfer_cb;
  const VkImageUsageFlags copy = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (!t->is_depth) {
    if (f >= 2) {
      if (pica_vk_create_image(&t->copy_1x, t->width, t->height, 1, VK_FORMAT_R8G8B8A8_UNORM, copy,
                               VK_IMAGE_ASPECT_COLOR_BIT) != 0)
        return false;
      pica_vk_image_to_general(cb, t->copy_1x.image, VK_IMAGE_ASPECT_COLOR_BIT);
    }
    if (pica_vk_create_image(
            &t->image, t->width * f, t->height * f, 1, VK_FORMAT_R8G8B8A8_UNORM,
            copy | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
            VK_IMAGE_ASPECT_COLOR_BIT) != 0)
      return false;
    pica_vk_image_to_general(cb, t->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    return true;
  }
  if (pica_vk_create_image(&t->image, t->width * f, t->height * f, 1, pica_vk.depth_format,
                           copy | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                           pica_vk.depth_aspect) != 0)
    return false;
  pica_vk_image_to_general(cb, t->image.image, pica_vk.depth_aspect);
  return true;
}

// Bytes a GX fill leaves in guest memory over the target.
bool fill_pattern_hash(RenderTarget* t, uint32_t size) {
  uint8_t* buffer = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (!buffer) return false;
  uint32_t length = t->fill_length ? t->fill_length : 4;
  uint32_t first = size < 12 ? size : 12;  // 12: a whole number of 2, 3 and 4 byte patterns
  for (uint32_t i = 0; i < first; ++i)
    buffer[i] = uint8_t(t->fill_value >> (8 * ((t->fill_phase + i) % length)));
  for (uint32_t done = first; done < size;) {
    uint32_t n = done < size - done ? done : size - done;
    memcpy(buffer + done, buffer, n);
    done += n;
  }
  pica_vk_stats.bytes_hashed.fetch_add(size, std::memory_order_relaxed);
  t->guest_hash = pica_vk_hash64(buffer, size);
  free(buffer);
  return true;
}

void record_clear(RenderTarget* t) {
  VkCommandBuffer cb = pica_vk_batch.transfer_cb;
  if (!t->is_depth) {
    VkClearColorValue c{};
    for (int i = 0; i < 4; ++i) c.float32[i] = float(t->clear_value[i]) / 255.0f;
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    pica_vk_fn.CmdClearColorImage(cb, t->image.image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
    return;
  }
  VkClearDepthStencilValue d{};
  memcpy(&d.depth, t->clear_value, 4);
  d.stencil = t->clear_value[4];
  VkImageSubresourceRange range{pica_vk.depth_aspect, 0, 1, 0, 1};
  pica_vk_fn.CmdClearDepthStencilImage(cb, t->image.image, VK_IMAGE_LAYOUT_GENERAL, &d, 1, &range);
}

}  // namespace

void pica_vk_target_texels(const RenderTarget& t, uint32_t f, int float_depth, uint8_t* texels) {
  const uint32_t w = t.width, h = t.height, fw = w * f, bpp = pica_vk_target_bytes(t);
  const uint8_t* guest = guest_ptr(t.address);
  const bool integer_depth = t.is_depth && !float_depth;
  uint32_t* out = reinterpret_cast<uint32_t*>(texels);
  // Each pixel at column x * f of image row (h - 1 - y) * f; the block's
  // other texels are copied after.
  pica_vk_for_each_element(w, h, [&](uint32_t x, uint32_t y, uint32_t index) {
    const uint8_t* e = guest + uint64_t(index) * bpp;
    uint32_t value;
    if (integer_depth) {
      uint32_t v16 = uint32_t(e[0]) | uint32_t(e[1]) << 8;
      value = t.format == 0 ? pica_vk_widen_d16(v16) : v16 | uint32_t(e[2]) << 16;
    } else {
      uint8_t rgba[4];
      pica_vk_decode_target_pixel(t.format, t.is_depth, e, rgba);
      memcpy(&value, rgba, 4);
    }
    out[uint64_t(h - 1 - y) * f * fw + uint64_t(x) * f] = value;
  });
  if (f == 1) return;
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t* row = out + uint64_t(h - 1 - y) * f * fw;
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t k = 1; k < f; ++k) row[x * f + k] = row[x * f];
    for (uint32_t k = 1; k < f; ++k) memcpy(row + uint64_t(k) * fw, row, uint64_t(fw) * 4);
  }
}

namespace {

// The guest content into the image, each pixel an f x f block, rows flipped;
// false when the batch has no staging room for it (nothing is marked).
bool target_upload(RenderTarget* t) {
  PicaVkBatch& b = pica_vk_batch;
  const uint32_t f = uint32_t(pica_vk_scale), w = t->width, h = t->height;
  const uint32_t fw = w * f, fh = h * f, bpp = pica_vk_target_bytes(*t);
  const uint32_t size = w * h * bpp;
  if (pica_vk_trace_on)
    fprintf(stderr, "vk: upload %s %08x %ux%u fmt%d size %x (synced %d)\n",
            t->is_depth ? "depth" : "color", t->address, w, h, t->format, size, t->guest_synced);
  const bool had_uploads = pica_vk_staging_taken();
  auto no_room = [&] {
    g_short.target = t;
    g_short.batch_had_uploads = had_uploads;
    return false;
  };
  VkBuffer buffer;
  VkDeviceSize offset;
  uint8_t* texels =
      static_cast<uint8_t*>(pica_vk_staging_alloc(uint64_t(fw) * fh * 4, &buffer, &offset));
  if (!texels) return no_room();
  const uint8_t* guest = guest_ptr(t->address);
  pica_vk_target_texels(*t, f, depth_is_float(), texels);
  VkBufferImageCopy copy{};
  copy.bufferOffset = offset;
  copy.imageSubresource = {
      VkImageAspectFlags(t->is_depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0, 0,
      1};
  copy.imageExtent = {fw, fh, 1};
  pica_vk_fn.CmdCopyBufferToImage(b.transfer_cb, buffer, t->image.image, VK_IMAGE_LAYOUT_GENERAL, 1,
                                  &copy);
  if (t->is_depth && pica_vk.depth_has_stencil) {
    uint8_t* stencil =
        static_cast<uint8_t*>(pica_vk_staging_alloc(uint64_t(fw) * fh, &buffer, &offset));
    if (!stencil) return no_room();  // the depth copy alone leaves stencil undefined
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = stencil + uint64_t(h - 1 - y) * f * fw;
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t s = t->format == 3 ? guest[uint64_t(pica_vk_tile_index(x, y, w)) * 4 + 3] : 0;
        memset(row + x * f, s, f);
      }
      for (uint32_t k = 1; k < f; ++k) memcpy(row + uint64_t(k) * fw, row, fw);
    }
    copy.bufferOffset = offset;
    copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    pica_vk_fn.CmdCopyBufferToImage(b.transfer_cb, buffer, t->image.image, VK_IMAGE_LAYOUT_GENERAL,
                                    1, &copy);
  }
  PicaVkStats& st = pica_vk_stats;
  t->guest_generation = native_page_generation();
  st.bytes_hashed.fetch_add(size, std::memory_order_relaxed);
  uint64_t start = pica_vk_now_ns();
  t->guest_hash = pica_vk_hash64(guest, size);
  st.hash_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
  st.target_uploads.fetch_add(1, std::memory_order_relaxed);
  t->fill_pending = 0;
  t->guest_synced = 1;
  return true;
}

void change_factor() {
  const PicaLandingReason reason(PICA_ROUTE_LAND_RESOLUTION);
  // Transfer copies and captures are made at the old factor: guest memory
  // gets what it lacks of them before they go, or they are held.
  for (GuestAlias& a : pica_vk_aliases) pica_vk_settle_alias(&a);
  pica_vk_write_back_captures(0, 0xFFFFFFFFu);
  pica_vk_drop_targets(1);
  pica_vk_drop_captures();
  pica_vk_scale = pica_vk_scale_requested.load();
  const uint64_t size = pica_vk_download_ring_size(pica_vk.depth_blit, pica_vk_scale);
  int remade = 0;
  for (BatchSet& set : pica_vk_sets) {
    HostRing& ring = set.ring[PICA_VK_RING_DOWNLOAD];
    if (ring.size == size) continue;
    HostRing fresh;
    if (pica_vk_create_host_buffer(&fresh, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1) != 0) {
      pica_vk_destroy_host_buffer(&fresh);
      continue;
    }
    pica_vk_destroy_host_buffer(&ring);
    ring = fresh;
    ++remade;
  }
  pica_vk_batch.ring = pica_vk_sets[pica_vk_batch.set].ring;
  if (remade)
    fprintf(stderr, "pica_vk: 3D resolution %dx (download rings %u MB each%s)\n", pica_vk_scale,
            unsigned(size >> 20),
            pica_vk.depth_blit ? "" : ": depth written back at the internal resolution");
  else
    fprintf(stderr, "pica_vk: 3D resolution %dx\n", pica_vk_scale);
}

}  // namespace

void pica_vk_drop_targets(int write_back) {
  PicaVkTargets& t = pica_vk_targets;
  pica_vk_wait_idle();
  for (int i = 0; i < t.count; ++i) {
    if (write_back)
      pica_vk_settle_write_back(&t.table[i]);
    else
      t.table[i].wb_pending = 0;
  }
  for (int i = 0; i < t.count; ++i) {
    GpuImage image = t.table[i].image, copy = t.table[i].copy_1x;
    t.table[i].image = t.table[i].copy_1x = {};
    pica_vk_defer_destroy(image);
    pica_vk_defer_destroy(copy);
  }
  for (GuestAlias& a : pica_vk_aliases) {
    GpuImage image = a.image;
    a = GuestAlias{};
    pica_vk_defer_destroy(image);
  }
  pica_vk_wait_idle();
  for (int i = 0; i < t.count; ++i) t.table[i] = RenderTarget{};
  t.count = 0;
  t.colour = t.depth = nullptr;
}

namespace {

constexpr int NO_ROOM = 1;  // an upload found no staging room: set-up to be run again

// One set-up in the open batch (or one it begins): 0, -1 or NO_ROOM.
int set_up_once() {
  const uint32_t* r = PicaRegisterFile;
  const uint32_t colour_address = pica_vk_guest_address((r[0x11D] & 0x0FFFFFFF) * 8);
  const uint32_t depth_address = pica_vk_guest_address((r[0x11C] & 0x0FFFFFFF) * 8);
  const uint32_t width = r[0x11E] & 0x7FF, height = ((r[0x11E] >> 12) & 0x3FF) + 1;
  int32_t colour_format = int32_t((r[0x117] >> 16) & 7);
  if (colour_format > 4) colour_format = 0;
  const int32_t depth_format = int32_t(r[0x116] & 3);
  if (fi_rerun_active.load(std::memory_order_relaxed) && fi_trace_due(&g_fi_trace_counter, 100))
    fprintf(stderr, "fi: pass into %08x (%ux%u, format %d), depth %08x\n", colour_address, width,
            height, colour_format, depth_address);
  if (!colour_address || width == 0) return -1;
  PicaVkTargets& t = pica_vk_targets;
  PicaVkBatch& b = pica_vk_batch;
  if (b.open && same_target(t.colour, colour_address, width, height, colour_format) &&
      ((!depth_address && !t.depth) ||
       (t.depth && t.depth->address == depth_address && t.depth->format == depth_format)))
    return 0;
  if (!b.open) {
    if (pica_vk_scale_requested.load(std::memory_order_relaxed) != pica_vk_scale) change_factor();
    pica_vk_begin_batch();
  }
  const uint64_t limit = pica_vk.max_image_size;
  if (uint64_t(width) * uint32_t(pica_vk_scale) > limit ||
      uint64_t(height) * uint32_t(pica_vk_scale) > limit) {
    pica_vk_warn(g_too_large, "pica_vk: target %08x of %ux%u is too large at %dx, draw dropped\n",
                 colour_address, width, height, pica_vk_scale);
    t.colour = t.depth = nullptr;
    return -1;
  }
  RenderTarget* colour =
      pica_vk_find_or_make_target(colour_address, width, height, colour_format, 0);
  RenderTarget* depth = nullptr;
  if (depth_address && colour) {
    g_protected = colour;
    if (!no_depth_window())
      depth = pica_vk_find_depth_window(depth_address, width, height, depth_format);
    // A window whose larger target could not be brought up to date is not
    // replaced by guest memory's older bytes.
    if (!depth && !g_short.target)
      depth = pica_vk_find_or_make_target(depth_address, width, height, depth_format, 1);
    g_protected = nullptr;
  }
  if (g_short.target) {
    t.colour = t.depth = nullptr;
    return NO_ROOM;
  }
  if (!colour || (depth_address && !depth)) {
    t.colour = t.depth = nullptr;
    return -1;
  }
  t.colour = colour;
  t.depth = depth;
  colour->setup_serial = b.serial;
  colour->use_order = ++t.use_order;
  if (depth) {
    depth->setup_serial = b.serial;
    depth->use_order = ++t.use_order;
  }
  if (!pica_vk_sync_target(colour) || (depth && !pica_vk_sync_target(depth))) {
    t.colour = t.depth = nullptr;
    return NO_ROOM;
  }
  return 0;
}

}  // namespace

int pica_vk_setup_targets() {
  // Uploads that outgrow the batch's staging room go on in a fresh batch:
  // what the batch holds so far is submitted, and the set-up runs again.
  // A fresh batch lacks room only when the host gives no buffer of the
  // upload's size: the buffers every set's earlier batches hold go once the
  // GPU is idle, and the set-up runs once more. Only when even that finds no
  // room is the draw dropped, rather than drawn over an image that never got
  // its guest bytes.
  bool waited = false;
  for (int attempt = 0;; ++attempt) {
    g_short = ShortOfRoom{};
    const int r = set_up_once();
    if (r != NO_ROOM) return r;
    if (g_short.batch_had_uploads && attempt < 2) {
      pica_vk_end_batch_timed();
      continue;
    }
    if (waited) break;
    pica_vk_end_batch_timed();
    pica_vk_wait_idle();
    waited = true;
  }
  const RenderTarget& s = *g_short.target;
  pica_vk_warn(g_no_room,
               "pica_vk: no staging room to upload the %s target %08x (%ux%u), draw dropped\n",
               s.is_depth ? "depth" : "colour", s.address, s.width, s.height);
  return -1;
}

RenderTarget* pica_vk_find_or_make_target(uint32_t address, uint32_t width, uint32_t height,
                                          int32_t format, int32_t is_depth) {
  PicaVkTargets& t = pica_vk_targets;
  PicaVkBatch& b = pica_vk_batch;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& r = t.table[i];
    if (r.address == address && r.width == width && r.height == height && r.format == format &&
        r.is_depth == is_depth && !r.is_window)
      return &r;
  }
  RenderTarget* record = nullptr;
  bool appended = false;
  if (t.count < PICA_VK_MAX_TARGETS) {
    record = &t.table[t.count++];
    appended = true;
  } else {
    for (RenderTarget& r : t.table) {
      if (&r == t.colour || &r == t.depth || &r == g_protected || r.drawn_serial == b.serial)
        continue;
      if (!record || r.setup_serial < record->setup_serial) record = &r;
    }
    if (!record) return nullptr;
    const PicaLandingReason reason(PICA_ROUTE_LAND_EVICTION);
    pica_vk_settle_write_back(record);
    GpuImage image = record->image, copy = record->copy_1x;
    record->image = record->copy_1x = {};
    pica_vk_defer_destroy(image);
    pica_vk_defer_destroy(copy);
  }
  *record = RenderTarget{};
  record->address = address;
  record->width = width;
  record->height = height;
  record->format = format;
  record->is_depth = is_depth;
  if (!make_images(record)) {
    // Nothing recorded uses them yet. The record stays empty (width 0 is
    // never found) rather than holding null images.
    pica_vk_destroy_image(&record->image);
    pica_vk_destroy_image(&record->copy_1x);
    pica_vk_warn(g_no_image, "pica_vk: no image for the %s target %08x (%ux%u), draw dropped\n",
                 is_depth ? "depth" : "colour", address, width, height);
    *record = RenderTarget{};
    if (appended && record == &t.table[t.count - 1]) --t.count;
    return nullptr;
  }
  return record;
}

bool pica_vk_target_in_sync(RenderTarget* t) {
  const uint32_t size = pica_vk_target_size(*t);
  const uint32_t end = t->address + size;
  if (t->fill_pending && (pica_vk_hash_check_on() ||
                          native_pages_written_since(t->address, end, t->guest_generation))) {
    t->fill_pending = 0;
    if (!fill_pattern_hash(t, size)) t->guest_hash = t->guest_generation = 0;
  }
  if (!t->guest_synced) return false;
  const bool stamped =
      t->guest_generation == 0 || native_pages_written_since(t->address, end, t->guest_generation);
  // The hash the image stands for stays until the pending picture is dealt
  // with: its landing asks whether the game's flushes changed anything.
  uint64_t hash = t->guest_hash;
  if (!pica_vk_check_range_hash(t->address, size, &hash, &t->guest_generation, "target")) {
    // What the game's side said it wrote stands even where the bytes are
    // again those the picture was made over (a host write, or a flush
    // rewritten since with the old values): the image lacks it, so the
    // picture lands around it and the image takes the result.
    if (!t->wb_pending || !stamped || !pica_game_log_since(t->address, end, t->log_mark))
      return true;
    pica_vk_finish_write_back(t);
    return t->guest_synced != 0;
  }
  // Guest memory changed under the target's image. A pending picture lands
  // around what the game's side said it wrote (memory freed, bytes flushed,
  // the host's writes). Every other change is a write of the game's CPU it
  // has not flushed (it stamps no page: only a stamp elsewhere led here),
  // and the picture lands over that, as it would at any later landing. Only
  // with no picture pending is guest memory simply the newer.
  if (t->wb_pending) {
    pica_vk_finish_write_back(t);  // hashes what it leaves
  } else {
    t->guest_hash = hash;
  }
  t->guest_synced = 0;
  return false;
}

uint64_t pica_vk_target_base_hash(RenderTarget* t) {
  // A fill the GPU stands for: guest memory took its pattern.
  if (t->fill_pending) {
    t->fill_pending = 0;
    if (!fill_pattern_hash(t, pica_vk_target_size(*t))) t->guest_hash = 0;
  }
  return t->guest_hash;
}

bool pica_vk_target_unchanged(RenderTarget* t) {
  return pica_vk_hash64(guest_ptr(t->address), pica_vk_target_size(*t)) ==
         pica_vk_target_base_hash(t);
}

bool pica_vk_sync_target(RenderTarget* t) {
  PicaVkBatch& b = pica_vk_batch;
  if (t->synced_batch == b.count) return true;
  const uint32_t end = t->address + pica_vk_target_size(*t);
  if (pica_vk_open_batch_copy_over(t->address, end)) {
    // Like a want of staging room, this ends with a fresh batch.
    g_short.target = t;
    g_short.batch_had_uploads = true;
    return false;
  }
  t->synced_batch = b.count;
  pica_vk_write_back_overlapping(t->address, end, t);
  if (pica_vk_target_in_sync(t)) {
    if (t->clear_pending) {
      t->clear_pending = 0;
      record_clear(t);
    }
    return true;
  }
  double start = target_now_ms();
  const bool uploaded = target_upload(t);
  b.slow.target_uploads++;
  b.slow.target_upload_ms += target_now_ms() - start;
  t->clear_pending = 0;
  if (!uploaded) {
    // Its image holds no guest bytes: the next sync, in this batch too,
    // uploads again.
    t->guest_synced = 0;
    t->synced_batch = b.count - 1;
  }
  return uploaded;
}

void pica_vk_clear_before_read(RenderTarget* t) {
  if (!t->clear_pending) return;
  PicaVkBatch& b = pica_vk_batch;
  if (!b.open) pica_vk_begin_batch();
  // After whatever the batch uploaded into it.
  pica_vk_memory_barrier(b.transfer_cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_WRITE_BIT);
  t->clear_pending = 0;
  record_clear(t);
  // The image now holds guest memory's bytes through this batch: a lost
  // batch takes the record with it.
  t->synced_batch = b.count;
}

RenderTarget* pica_vk_find_depth_window(uint32_t address, uint32_t width, uint32_t height,
                                        int32_t format) {
  const uint32_t d = pica_vk_depth_bytes(format);
  if (width % 8 || height % 8) return nullptr;
  PicaVkTargets& t = pica_vk_targets;
  PicaVkBatch& b = pica_vk_batch;
  const uint64_t end = uint64_t(address) + uint64_t(width) * height * d;
  auto find_candidate = [&]() -> RenderTarget* {
    RenderTarget* best = nullptr;
    for (int i = 0; i < t.count; ++i) {
      RenderTarget& c = t.table[i];
      if (!c.is_depth || c.is_window || c.format != format || c.width % 8) continue;
      if (!(width < c.width || height < c.height)) continue;
      if (!(c.address < address && uint64_t(c.address) + pica_vk_target_size(c) >= end)) continue;
      if ((address - c.address) % (64 * d)) continue;
      if (!best || c.use_order > best->use_order) best = &c;
    }
    return best;
  };
  RenderTarget* candidate = find_candidate();
  if (!candidate) return nullptr;
  RenderTarget* window = nullptr;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& w = t.table[i];
    if (w.is_window && w.width == width && w.height == height && w.format == format) {
      window = &w;
      break;
    }
  }
  if (!window) {
    RenderTarget* keep = g_protected;
    window = pica_vk_find_or_make_target(address, width, height, format, 1);
    g_protected = keep;
    if (!window) return nullptr;
    window->is_window = 1;
    candidate = find_candidate();
    if (!candidate) return nullptr;
  }
  window->address = address;
  window->guest_synced = 1;
  window->synced_batch = b.count;
  window->clear_pending = 0;

  if (!pica_vk_sync_target(candidate)) return nullptr;
  pica_vk_flush_draws();
  VkMemoryBarrier mb{};
  mb.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  mb.srcAccessMask =
      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
  const VkPipelineStageFlags tests =
      VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  pica_vk_fn.CmdPipelineBarrier(b.draw_cb, tests, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &mb, 0,
                                nullptr, 0, nullptr);
  // The window's tiles follow each other in the candidate's memory; each run
  // that stays in one candidate tile row is one copy. All of them are copied.
  const uint32_t f = uint32_t(pica_vk_scale);
  const uint32_t t0 = (address - candidate->address) / (64 * d);
  const uint32_t row_tiles = width / 8, candidate_row_tiles = candidate->width / 8;
  std::vector<VkImageCopy> regions;
  for (uint32_t n = 0; n < height / 8; ++n) {
    uint32_t j = 0;
    while (j < row_tiles) {
      uint32_t tile = t0 + n * row_tiles + j;
      uint32_t R = tile / candidate_row_tiles, c = tile % candidate_row_tiles;
      uint32_t g = candidate_row_tiles - c;
      if (g > row_tiles - j) g = row_tiles - j;
      if (8 * R + 8 <= candidate->height) {
        VkImageCopy region{};
        region.srcSubresource = {pica_vk.depth_aspect, 0, 0, 1};
        region.dstSubresource = region.srcSubresource;
        region.srcOffset = {int32_t(c * 8 * f), int32_t(f * (candidate->height - 8 * R - 8)), 0};
        region.dstOffset = {int32_t(j * 8 * f), int32_t(f * (height - 8) - n * 8 * f), 0};
        region.extent = {g * 8 * f, 8 * f, 1};
        regions.push_back(region);
      }
      j += g;
    }
  }
  if (!regions.empty())
    pica_vk_fn.CmdCopyImage(b.draw_cb, candidate->image.image, VK_IMAGE_LAYOUT_GENERAL,
                            window->image.image, VK_IMAGE_LAYOUT_GENERAL, uint32_t(regions.size()),
                            regions.data());
  mb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  mb.dstAccessMask =
      VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  pica_vk_fn.CmdPipelineBarrier(b.draw_cb, VK_PIPELINE_STAGE_TRANSFER_BIT, tests, 0, 1, &mb, 0,
                                nullptr, 0, nullptr);
  return window;
}

void pica_vk_reread_target_switches() {
  g_no_depth_window.store(-1);
  g_too_large.count.store(0);
  g_no_image.count.store(0);
  g_no_room.count.store(0);
}

void pica_vk_forget_batch_targets(uint32_t serial, uint32_t count) {
  // Their images may not even have reached the general layout: the records
  // go, and the next use makes and uploads them again. (One set up in the
  // batch whose upload found no room carries no sync mark of it.)
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& r = t.table[i];
    if (r.synced_batch != count && r.drawn_serial != serial && r.setup_serial != serial) continue;
    if (r.wb_pending) pica_vk_finish_write_back(&r);
    GpuImage image = r.image, copy = r.copy_1x;
    r = RenderTarget{};
    pica_vk_defer_destroy(image);
    pica_vk_defer_destroy(copy);
  }
}
