// GX fills and transfers against the GPU copies: fills become clears of the
// targets they cover, a TextureCopy out of a render target and the 2x2
// down-scaling DisplayTransfer of such a copy stay on the GPU as transfer
// copies (aliases) written back only when guest memory is read.
#include <cstdio>
#include <cstdlib>

#include "render/pica_draw_common.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"

int pica_vk_alias_round_robin = 0;

namespace {

// The copies' largest width: the alias write-back reads at most this much
// at once, and wider copies are rare enough for the CPU.
constexpr uint32_t MAX_COPY_WIDTH = 1024;

std::atomic<int> g_no_copy_texture{-1}, g_no_copy_display{-1};
PicaVkWarning g_fill_trace;

bool transfer_switch_on(std::atomic<int>& cache) {
  int v = cache.load(std::memory_order_relaxed);
  if (v < 0) {
    v = getenv("ZUM_VK_NO_GPUCOPY") ? 1 : 0;
    cache.store(v);
  }
  return v != 0;
}

bool inside(uint64_t start, uint64_t end, uint64_t address, uint64_t size) {
  return start <= address && address + size <= end;
}
bool transfer_range_overlaps(uint64_t a, uint64_t b, uint64_t start, uint64_t end) {
  return a < end && start < b;
}

uint32_t alias_end(const GuestAlias& a) { return pica_range_end(a.address, a.size); }

void timed_hash(uint32_t address, uint32_t size, uint64_t* hash) {
  PicaVkStats& st = pica_vk_stats;
  st.bytes_hashed.fetch_add(size, std::memory_order_relaxed);
  uint64_t start = pica_vk_now_ns();
  *hash = pica_vk_hash64(guest_ptr(address), size);
  st.hash_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
}

// Work recorded after a GPU transfer must run after it: the transfer sits in
// the draw buffer and the next clears and uploads go into a transfer buffer,
// which runs first. Submitting the pair starts a new one behind it.
void after_gpu_transfer() {
  PicaVkBatch& b = pica_vk_batch;
  if (b.pair < PICA_VK_PAIRS - 1)
    pica_vk_kick_batch();
  else
    pica_vk_end_batch_timed();
}

void open_batch_for_copy(VkPipelineStageFlags src_stages, VkAccessFlags src_access) {
  if (!pica_vk_batch.open) pica_vk_begin_batch();
  pica_vk_flush_draws();
  pica_vk_memory_barrier(pica_vk_batch.draw_cb, src_stages, src_access,
                         VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
}

// The destination record for a transfer into `address`: the one already
// there, else one without an image, else the next in round-robin order
// (never `skip`). A picture guest memory lacks is written back before the
// record is taken over.
GuestAlias* destination_alias(uint32_t address, const GuestAlias* skip) {
  for (GuestAlias& a : pica_vk_aliases)
    if (&a != skip && a.image.image && a.address == address) return &a;
  for (GuestAlias& a : pica_vk_aliases)
    if (&a != skip && !a.image.image) return &a;
  GuestAlias* taken = nullptr;
  for (int n = 0; n < PICA_VK_ALIASES && !taken; ++n) {
    GuestAlias* a = &pica_vk_aliases[pica_vk_alias_round_robin % PICA_VK_ALIASES];
    pica_vk_alias_round_robin = (pica_vk_alias_round_robin + 1) % PICA_VK_ALIASES;
    if (a != skip) taken = a;
  }
  const PicaLandingReason reason(PICA_ROUTE_LAND_COPY_REUSE);
  if (taken) pica_vk_settle_alias(taken);
  return taken;
}

// The alias's image at width x height (1x), made afresh when it has none of
// that size; false (and the record cleared) when it cannot be made.
bool alias_image(GuestAlias* a, uint32_t width, uint32_t height, bool* fresh) {
  *fresh = false;
  if (a->image.image && a->width == width && a->height == height) return true;
  GpuImage old = a->image;
  a->image = {};
  pica_vk_defer_destroy(old);
  const uint32_t f = uint32_t(pica_vk_scale);
  if (pica_vk_create_image(&a->image, width * f, height * f, 1, VK_FORMAT_R8G8B8A8_UNORM,
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                           VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
    pica_vk_destroy_image(&a->image);
    *a = GuestAlias{};
    return false;
  }
  *fresh = true;
  return true;
}

// The record after a GPU transfer wrote its picture; the hash describes the
// old guest bytes (the CPU copy was skipped), so a later CPU write there
// makes the alias invalid at its next test.
void note_alias_written(GuestAlias* a, uint32_t address, uint32_t width, uint32_t height,
                        int32_t format, uint32_t size, uint32_t detile_w, uint32_t detile_h) {
  const bool known = a->page_generation != 0 && a->address == address && a->size == size;
  a->address = address;
  a->width = width;
  a->height = height;
  a->format = format;
  a->size = size;
  a->valid = a->dirty = 1;
  a->detile_width = detile_w;
  a->detile_height = detile_h;
  a->written_serial = pica_vk_batch.serial;
  a->log_mark = pica_game_log_picture(address, pica_range_end(address, size), &a->base,
                                      pica_vk_alias_lines(*a));
  if (known) {
    pica_vk_check_range_hash(address, size, &a->hash, &a->page_generation, "copy");
  } else {
    a->page_generation = native_page_generation();
    timed_hash(address, size, &a->hash);
  }
}

bool other_picture_over(uint32_t start, uint32_t end, const void* own) {
  std::vector<PicaPendingPicture> pending;
  pica_vk_gpu_pending_pictures(&pending);
  return pica_other_picture_over(pending, start, end, own);
}

// Every element of bpp bytes gets the same bytes from the value's pattern of
// width bytes starting at that phase.
bool fill_is_uniform(uint32_t value, uint32_t width, uint32_t phase, uint32_t bpp) {
  if (width < 2 || width > 4) return true;  // no pattern: the hash decides
  auto byte = [&](uint32_t i) { return uint8_t(value >> (8 * ((phase + i) % width))); };
  for (uint32_t i = bpp; i < width * bpp; ++i)
    if (byte(i) != byte(i % bpp)) return false;
  return true;
}

// Each pixel of `destination` (width x height) the truncated mean of its
// 2x2 block of `source`, as the transfer engine takes it.
void halve(VkCommandBuffer cb, VkImageView source, VkImageView destination, uint32_t width,
           uint32_t height) {
  VkDescriptorImageInfo images[2] = {{VK_NULL_HANDLE, source, VK_IMAGE_LAYOUT_GENERAL},
                                     {VK_NULL_HANDLE, destination, VK_IMAGE_LAYOUT_GENERAL}};
  VkWriteDescriptorSet writes[2] = {};
  for (uint32_t i = 0; i < 2; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    writes[i].pImageInfo = &images[i];
  }
  pica_vk_fn.CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pica_vk.halve);
  video_vk_push_descriptors(&pica_vk_sets[pica_vk_batch.set].descriptors, cb,
                            VK_PIPELINE_BIND_POINT_COMPUTE, pica_vk.halve_layout, 0, 2, writes);
  pica_vk_fn.CmdDispatch(cb, (width + 7) / 8, (height + 7) / 8, 1);
}

}  // namespace

void pica_vk_reread_transfer_switches() {
  g_no_copy_texture.store(-1);
  g_no_copy_display.store(-1);
  g_fill_trace.count.store(0);
  pica_vk_alias_round_robin = 0;
}

void pica_vk_gpu_before_fill(uint32_t start, uint32_t end) {
  // A clear goes to the transfer buffer, which runs ahead of its batch's
  // draws: draws of the open batch into these bytes go to the GPU first, and
  // their pictures are then dropped or landed below like any other.
  PicaVkBatch& b = pica_vk_batch;
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count && b.open; ++i) {
    const RenderTarget& r = t.table[i];
    if (r.drawn_serial == b.serial && r.width &&
        transfer_range_overlaps(start, end, r.address,
                                uint64_t(r.address) + pica_vk_target_size(r)))
      pica_vk_end_batch_timed();
  }
  for (GuestAlias& a : pica_vk_aliases)
    if (inside(start, end, a.address, a.size)) a.dirty = 0;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& r = t.table[i];
    if (r.wb_pending && inside(start, end, r.address, pica_vk_target_size(r))) r.wb_pending = 0;
  }
  pica_vk_forget_captures(start, end);
  pica_held_forget(start, end);
  // What the fill covers only in part keeps the rest of its picture.
  pica_vk_gpu_write_back_range(start, end);
}

void pica_vk_gpu_fill(uint32_t start, uint32_t end, uint32_t value, int width) {
  if (pica_vk_trace_on) pica_vk_warn(g_fill_trace, "vk: fill %08x-%08x\n", start, end);
  const uint32_t w = uint32_t(width);
  const uint64_t aligned_end = w ? end - (uint64_t(end) - start) % w : end;
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& r = t.table[i];
    const uint32_t size = pica_vk_target_size(r);
    if (!r.width || !inside(start, end, r.address, size)) continue;
    // A pattern that gives the elements different bytes (a 4-byte value over
    // 2-byte pixels) is no clear colour: the next sync uploads the bytes.
    if (!fill_is_uniform(value, w, (r.address - start) % (w ? w : 1), pica_vk_target_bytes(r)))
      continue;
    // The filled memory's first element is the whole target's colour.
    const uint8_t* e = guest_ptr(r.address);
    memset(r.clear_value, 0, sizeof r.clear_value);
    pica_vk_decode_target_pixel(r.format, r.is_depth, e, r.clear_value);
    r.clear_value[4] = r.is_depth && r.format == 3 ? e[3] : 0;
    r.clear_pending = 1;
    r.guest_synced = 1;
    r.guest_generation = native_page_generation();
    if ((w == 2 || w == 3 || w == 4) && uint64_t(r.address) + size <= aligned_end) {
      r.fill_pending = 1;
      r.fill_value = value;
      r.fill_length = w;
      r.fill_phase = (r.address - start) % w;
    } else {
      // The last value ends past the target: its bytes are no repeating pattern.
      r.fill_pending = 0;
      timed_hash(r.address, size, &r.guest_hash);
    }
  }
}

void pica_vk_forget_batch_aliases(uint32_t serial) {
  // The copy never reached the image (nor perhaps its first layout change),
  // and the CPU copy was skipped: nothing stands for the range any more.
  for (GuestAlias& a : pica_vk_aliases) {
    if (!a.image.image || a.written_serial != serial) continue;
    GpuImage image = a.image;
    a = GuestAlias{};
    pica_vk_defer_destroy(image);
  }
}

void pica_vk_gpu_forget_range(const GxLines& written) {
  for (GuestAlias& a : pica_vk_aliases) {
    // Its write-back stores detile_width of every width pixels of a row of tiles.
    const uint32_t bytes = 8 * pica_vk_colour_bytes(a.format);
    if (gx_lines_cover(written, a.address, a.size, a.detile_width * bytes, a.width * bytes))
      a.dirty = 0;
  }
  // Screen pictures lie in one piece: only lines without gaps cover one.
  if (gx_lines_whole(written)) pica_vk_forget_captures(written.start, written.end, true);
}

int pica_vk_alias_in_sync(GuestAlias* a, int may_end_batch) {
  const PicaVkBatch& b = pica_vk_batch;
  const uint32_t end = alias_end(*a);
  const bool stamped =
      a->page_generation == 0 || native_pages_written_since(a->address, end, a->page_generation);
  uint64_t hash = a->hash;
  uint32_t generation = a->page_generation;
  if (!pica_vk_check_range_hash(a->address, a->size, &hash, &generation, "copy")) {
    // What the game's side said it wrote stands even where the bytes are
    // again those the copy was made over: the image lacks it. The stamp is
    // kept until then, so the try after the batch ends asks again.
    if (!a->dirty || !stamped || !pica_game_log_since(a->address, end, a->log_mark)) {
      a->page_generation = generation;
      return 1;
    }
    if (!may_end_batch && b.open && a->written_serial == b.serial) return -1;
    pica_vk_write_back_alias(a, may_end_batch);
    a->valid = a->dirty = 0;
    return 0;
  }
  // Guest memory changed under the copy: its picture lands around what the
  // game's side said it wrote, and over the game's own unflushed writes (a
  // stamp elsewhere led here), as it would at any later landing.
  if (a->dirty) {
    if (!may_end_batch && b.open && a->written_serial == b.serial) return -1;
    pica_vk_write_back_alias(a, may_end_batch);
  } else {
    a->hash = hash;
    a->page_generation = generation;
  }
  a->valid = a->dirty = 0;
  return 0;
}

GxLines pica_vk_alias_lines(const GuestAlias& a) {
  return pica_tiled_lines(a.address, alias_end(a), a.width, a.detile_width,
                          uint32_t(pica_vk_colour_bytes(a.format)));
}

void pica_vk_gpu_write_back_range(uint32_t start, uint32_t end) {
  PicaVkBatch& b = pica_vk_batch;
  b.wait_reason = PICA_VK_WAIT_GX;
  for (GuestAlias& a : pica_vk_aliases) {
    if (!a.valid || !a.dirty || !transfer_range_overlaps(start, end, a.address, alias_end(a)))
      continue;
    if (pica_range_reaches_past(a.address, a.size, start, end))
      pica_vk_settle_alias(&a);
    else
      pica_vk_write_back_alias(&a, 1);
  }
  pica_vk_write_back_overlapping(start, end, nullptr);
  b.wait_reason = PICA_VK_WAIT_TARGETS;
}

void pica_vk_gpu_pending_pictures(std::vector<PicaPendingPicture>* out) {
  for (const GuestAlias& a : pica_vk_aliases)
    if (a.valid && a.dirty)
      out->push_back({a.address, alias_end(a), a.log_mark, a.base, &a, pica_vk_alias_lines(a)});
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    const RenderTarget& r = t.table[i];
    if (r.wb_pending)
      out->push_back(
          {r.address, pica_range_end(r.address, pica_vk_target_size(r)), r.log_mark, r.base, &r});
  }
  pica_vk_pending_captures(out);
  pica_held_pending(out);
}

void pica_vk_gpu_release_bases() {
  for (GuestAlias& a : pica_vk_aliases)
    if (!(a.valid && a.dirty)) a.base.reset();
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i)
    if (!t.table[i].wb_pending) t.table[i].base.reset();
}

void pica_vk_gpu_write_back_all() {
  pica_held_land(0, 0xFFFFFFFFu);
  for (GuestAlias& a : pica_vk_aliases)
    if (a.valid && a.dirty) pica_vk_write_back_alias(&a, 1);
  pica_vk_write_back_captures(0, 0xFFFFFFFFu);
  PicaVkTargets& t = pica_vk_targets;
  bool pending = false;
  for (int i = 0; i < t.count && !pending; ++i) pending = t.table[i].wb_pending;
  if (pending) pica_vk_write_back_overlapping(0, 0xFFFFFFFFu, nullptr);
}

void pica_vk_gpu_retire_write_backs() {
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& r = t.table[i];
    if (!r.wb_pending) continue;
    BatchSet& set = pica_vk_sets[r.wb_set];
    // Never waits: a batch still held back from the queue, or not done yet,
    // is left for later.
    if (set.in_flight && (video_vk_fence_held(set.fence) ||
                          pica_vk_fn.GetFenceStatus(pica_vk.device, set.fence) != VK_SUCCESS))
      continue;
    // Nor lands over bytes written since the picture was made: a write the
    // game has not flushed yet would be lost to it, and its flush would find
    // nothing pending to land around. A later landing does that.
    if (pica_vk_target_unchanged(&r)) pica_vk_finish_write_back(&r);
  }
}

void pica_vk_gpu_mark_depth_read(uint32_t start, uint32_t end) {
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& r = t.table[i];
    if (!r.is_depth || r.depth_read || !r.width) continue;
    if (!transfer_range_overlaps(start, end, r.address,
                                 uint64_t(r.address) + pica_vk_target_size(r)))
      continue;
    r.depth_read = 1;
    if (pica_vk_trace_on)
      fprintf(stderr, "vk: depth %08x %ux%u is read by the game: written back from now on\n",
              r.address, r.width, r.height);
  }
}

int pica_vk_gpu_texture_copy(uint32_t source, uint32_t destination, uint32_t size,
                             uint32_t input_line, uint32_t output_line) {
  if (transfer_switch_on(g_no_copy_texture)) return 0;
  // Only a copy image the copy writes into is stale: one in its gaps, or
  // past its last byte, still stands for its bytes (and may still be on its
  // way there).
  const GxPlan plan = gx_plan_texture_copy(source, destination, size, input_line, output_line);
  for (GuestAlias& a : pica_vk_aliases)
    if (a.valid && gx_lines_write_into(plan.write_lines, a.address, alias_end(a))) a.valid = 0;
  // A copy a region's end cuts writes only up to there: the CPU's.
  if (plan.bytes != size) return 0;

  PicaVkTargets& t = pica_vk_targets;
  RenderTarget* src = nullptr;
  for (int i = 0; i < t.count && !src; ++i) {
    RenderTarget& r = t.table[i];
    if (!r.is_depth && !r.is_window && r.address == source && r.guest_synced && r.image.image &&
        pica_vk_target_size(r) == size)
      src = &r;
  }
  if (!src) return 0;
  const uint32_t w = src->width, h = src->height, b = pica_vk_colour_bytes(src->format);
  const uint32_t G = b * w * 8;  // one row of 8x8 tiles
  if ((input_line & 0xFFFF) * 16 != G || input_line >= 0x10000 ||
      (output_line & 0xFFFF) * 16 != G || w % 8 || h % 8)
    return 0;
  const uint64_t G2 = G + uint64_t(output_line >> 16) * 16;
  if (G2 % (8 * b)) return 0;
  const uint64_t X = G2 / (8 * b);
  uint32_t H2 = 8;
  while (H2 < h) H2 *= 2;
  const uint64_t f = uint32_t(pica_vk_scale);
  const uint64_t alias_size = uint64_t(h / 8) * G2;
  // A large output gap makes a very wide picture, and a region's end cuts
  // the copy short: the CPU copies those.
  if (X > MAX_COPY_WIDTH || X * f > pica_vk.max_image_size || H2 * f > pica_vk.max_image_size ||
      guest_memory_room(destination) < alias_size)
    return 0;
  // The game or the kernel may have written the target since it was last
  // synced: its GPU picture is stale then, and the CPU copies the guest bytes.
  if (!pica_vk_target_in_sync(src)) return 0;
  // Its image lacks a later picture on its way over the target's bytes: the
  // CPU copies guest memory, once that picture has landed.
  if (other_picture_over(src->address, pica_range_end(src->address, size), src)) return 0;

  GuestAlias* a = destination_alias(destination, nullptr);
  if (!a) return 0;
  bool fresh;
  if (!alias_image(a, uint32_t(X), H2, &fresh)) return 0;
  // A fill over the target is in guest memory: the copy takes it too.
  pica_vk_clear_before_read(src);
  open_batch_for_copy(
      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
  VkCommandBuffer cb = pica_vk_batch.draw_cb;
  {
    // The rows above the picture and the gaps' columns are sampled too, and
    // a down-scale takes them as zeros: they start transparent, also in an
    // image an older copy of the same size left its pixels in.
    if (fresh) pica_vk_image_to_general(cb, a->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
    VkClearColorValue clear{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    pica_vk_fn.CmdClearColorImage(cb, a->image.image, VK_IMAGE_LAYOUT_GENERAL, &clear, 1, &range);
    pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  }
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstSubresource = region.srcSubresource;
  region.dstOffset = {0, int32_t(f * (H2 - h)), 0};
  region.extent = {uint32_t(w * f), uint32_t(h * f), 1};
  pica_vk_fn.CmdCopyImage(cb, src->image.image, VK_IMAGE_LAYOUT_GENERAL, a->image.image,
                          VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  pica_vk_memory_barrier(
      cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  note_alias_written(a, destination, uint32_t(X), H2, src->format, uint32_t(alias_size), w, h);
  after_gpu_transfer();
  return 1;
}

int pica_vk_gpu_display_transfer(uint32_t source, uint32_t destination, uint32_t input_size,
                                 uint32_t output_size, uint32_t flags) {
  if (transfer_switch_on(g_no_copy_display) || !pica_vk.halve) return 0;
  // Only the 2x2 down-scale of tiled RGBA8 into tiled RGBA8, unflipped, not
  // a raw copy.
  if ((flags & 0x300772B) != 0x2000020) return 0;
  const uint32_t in_w = input_size & 0xFFFF, in_h = input_size >> 16;
  if (((output_size & 0xFFFF) & ~1u) != in_w || (output_size >> 17) * 2 != in_h) return 0;
  const uint32_t w = (output_size >> 1) & 0x7FFF, h = output_size >> 17;
  const uint64_t out_bytes = uint64_t(w) * h * 4;
  if (!w || !h) return 0;
  const uint64_t f = uint32_t(pica_vk_scale);
  if (w * f > pica_vk.max_image_size || h * f > pica_vk.max_image_size) return 0;
  const GxPlan plan = gx_plan_display_transfer(source, destination, input_size, output_size, flags);

  GuestAlias* src = nullptr;
  for (GuestAlias& a : pica_vk_aliases)
    if (a.valid && a.address == source && a.width == in_w && a.height == in_h && a.format == 0 &&
        a.image.image)
      src = &a;
  // The gaps' columns are cleared in the image, not the guest's bytes. Above
  // 1x neither the hi-res 2x2 mean nor the write-back's own is the engine's
  // truncated mean of the guest's pixels: the CPU scales down.
  if (!src || src->width != src->detile_width || pica_vk_scale != 1 ||
      !pica_down_scale_exact_on_gpu(plan, in_w, in_h, src->size, pica_vk_pictures_pending))
    return 0;
  PicaVkBatch& b = pica_vk_batch;
  if (pica_vk_alias_in_sync(src, 1) != 1) return 0;
  // A later picture on its way over the copy's bytes is not in its image.
  if (other_picture_over(src->address, alias_end(*src), src)) return 0;
  const GxSpan out = plan.write;
  // Older pictures on their way to these bytes give way to this one: what it
  // covers in part keeps the rest in guest memory.
  pica_vk_gpu_before_fill(out.start, out.end);
  if (!src->image.image) return 0;  // a batch ended just now was lost, and the copy with it
  for (GuestAlias& a : pica_vk_aliases) {
    if (&a == src || !a.valid || !transfer_range_overlaps(out.start, out.end, a.address, alias_end(a)))
      continue;
    a.valid = a.dirty = 0;
  }
  GuestAlias* d = destination_alias(destination, src);
  if (!d) return 0;
  bool fresh;
  if (!alias_image(d, w, h, &fresh)) return 0;
  open_batch_for_copy(VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT);
  VkCommandBuffer cb = b.draw_cb;
  if (fresh) pica_vk_image_to_general(cb, d->image.image, VK_IMAGE_ASPECT_COLOR_BIT);
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  halve(cb, src->image.view, d->image.view, uint32_t(w * f), uint32_t(h * f));
  pica_vk_memory_barrier(
      cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
      VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
      VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  note_alias_written(d, destination, w, h, 0, uint32_t(out_bytes), w, h);
  after_gpu_transfer();
  return 1;
}
