// Screen captures: a DisplayTransfer from a render target into a screen
// framebuffer keeps the picture on the GPU for presentation; the bottom
// screen is also read back at 320x240 for the second display. Guest memory
// gets the picture only when something reads it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/game.h"
#include "gpu/gpu.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "runtime/thread_scratch.h"

ListedTextures pica_vk_listed_textures;

namespace {

constexpr uint32_t BOTTOM_W = 240, BOTTOM_H = 320;

int32_t g_fi_trace_counter = 0;

// Bytes per pixel of a transfer's output format (0-4; 4 above).
uint32_t output_bytes(uint32_t format) {
  static constexpr uint8_t BYTES[8] = {4, 3, 2, 2, 2, 4, 4, 4};
  return BYTES[format & 7];
}

bool capture_range_overlaps(uint64_t a, uint64_t b, uint64_t start, uint64_t end) {
  return a < end && start < b;
}

// The buffers the presenter takes from the GPU, for the writers on other
// threads. Capture lock held.
void publish_shown() {
  GxSpan shown[PICA_SCREEN_CAPTURES];
  int n = 0;
  for (const ScreenCapture& s : pica_vk_captures.slot)
    if (s.valid) shown[n++] = {s.address, s.end};
  pica_shown_publish(shown, n);
}

uint8_t* picture_buffer(int i) {
  PicaVkCaptures& c = pica_vk_captures;
  if (!c.picture[i]) c.picture[i] = static_cast<uint8_t*>(calloc(1, PICA_VK_READBACK_BYTES));
  return c.picture[i];
}

// The slot's last read-back is done; its picture, if any, is taken.
void settle_readback(int j) {
  PicaVkCaptures& c = pica_vk_captures;
  ScreenReadback& r = c.readback[j];
  if (!r.busy) return;
  double since = 0;
  const char* previous =
      native_set_activity(ACTIVITY_GX, "waiting for the GPU to finish a screen read-back", &since);
  pica_vk_wait_fence(pica_vk.readback_fence[j]);
  native_put_activity(ACTIVITY_GX, previous, since);
  if (r.pending) pica_vk_take_bottom_readback(j);
  pica_vk_fn.ResetFences(pica_vk.device, 1, &pica_vk.readback_fence[j]);
  r.busy = 0;
}

// Records the bottom screen's read-back into the slot's buffer; false when
// its staging image or buffer cannot be made.
bool record_bottom_readback(VkCommandBuffer cb, const ScreenCapture& s, int j) {
  PicaVkCaptures& c = pica_vk_captures;
  ScreenReadback& r = c.readback[j];
  if (!c.staging.image) {
    if (pica_vk_create_image(&c.staging, BOTTOM_W, BOTTOM_H, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
      pica_vk_destroy_image(&c.staging);
      return false;
    }
    c.staging_needs_layout = 1;
  }
  if (!r.buffer.buffer && pica_vk_create_host_buffer(&r.buffer, PICA_VK_READBACK_BYTES,
                                                     VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1) != 0) {
    pica_vk_destroy_host_buffer(&r.buffer);
    return false;
  }
  if (c.staging_needs_layout)
    pica_vk_image_to_general(cb, c.staging.image, VK_IMAGE_ASPECT_COLOR_BIT);
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  const int32_t f = s.scale;
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {int32_t(s.width) * f, int32_t(s.height) * f, 1};
  blit.dstSubresource = blit.srcSubresource;
  blit.dstOffsets[1] = {int32_t(BOTTOM_W), int32_t(BOTTOM_H), 1};
  pica_vk_fn.CmdBlitImage(cb, s.image.image, VK_IMAGE_LAYOUT_GENERAL, c.staging.image,
                          VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_LINEAR);
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  VkBufferImageCopy copy{};
  copy.bufferRowLength = BOTTOM_W;
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {BOTTOM_W, BOTTOM_H, 1};
  pica_vk_fn.CmdCopyImageToBuffer(cb, c.staging.image, VK_IMAGE_LAYOUT_GENERAL, r.buffer.buffer, 1,
                                  &copy);
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  r.pending = 1;
  r.address = s.address;
  return true;
}

}  // namespace

void pica_vk_list_texture(uint32_t address) {
  ListedTextures& l = pica_vk_listed_textures;
  for (int i = 0; i < l.count; ++i)
    if (l.address[i] == address) return;
  l.address[l.position] = address;
  l.position = (l.position + 1) % 16;
  if (l.count < 16) ++l.count;
}

int pica_vk_gpu_screen_transfer(uint32_t source, uint32_t destination, uint32_t input_size,
                                uint32_t output_size, uint32_t flags) {
  qm_draw_note_stub();
  const uint32_t w = output_size & 0xFFFF, h = output_size >> 16;
  const uint32_t in_w = input_size & 0xFFFF, in_h = input_size >> 16;
  const uint32_t in_format = (flags >> 8) & 7, out_format = (flags >> 12) & 7;
  const bool format_ok = in_format == 0 && (out_format == 1 || (out_format == 2 && in_h == h));
  // A screen picture is linear: an output that keeps the tiled layout (bit
  // 5) is the CPU's to make.
  if (!format_ok || (flags & 0x300002B) || in_w != w || in_h < h || h == 0 || w == 0) return 0;
  // The buffer is what the transfer writes: up to a region's end that cuts it.
  const uint32_t end32 =
      gx_plan_display_transfer(source, destination, input_size, output_size, flags).write.end;
  if (end32 == destination) return 0;
  PicaVkTargets& t = pica_vk_targets;
  RenderTarget* src = nullptr;
  int at_source = 0, synced = 0;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& r = t.table[i];
    if (r.is_depth || r.address != source) continue;
    ++at_source;
    synced += r.guest_synced ? 1 : 0;
    if (r.width != w || r.format != 0 || !r.guest_synced || !r.image.image || r.height < h ||
        r.height > in_h)
      continue;
    if (!src || r.use_order > src->use_order) src = &r;
  }
  if (fi_rerun_active.load(std::memory_order_relaxed) && fi_trace_due(&g_fi_trace_counter, 200))
    fprintf(stderr, "fi: transfer %08x -> %08x: %s (targets at that address %d, synced %d)\n",
            source, destination, src ? "on the GPU" : "not on the GPU", at_source, synced);
  if (!src) return 0;
  // The capture runs after the draws that made the picture; a batch that
  // was lost took the source's record with it.
  if (pica_vk_batch.open) pica_vk_end_batch_timed();
  if (!src->image.image || src->address != source) return 0;
  // Guest memory written since the source was synced is the newer picture:
  // the CPU transfers that.
  if (!pica_vk_target_in_sync(src)) return 0;
  // A later picture over part of the target's bytes is not in its image:
  // the CPU transfers guest memory, once that picture has landed.
  {
    std::vector<PicaPendingPicture> pending;
    pica_vk_gpu_pending_pictures(&pending);
    if (pica_other_picture_over(pending, src->address,
                                pica_range_end(src->address, pica_vk_target_size(*src)), src))
      return 0;
  }
  // A fill over the target is what guest memory holds: its clear runs on
  // the GPU before the capture, which is submitted on its own.
  if (src->clear_pending) {
    pica_vk_clear_before_read(src);
    pica_vk_end_batch_timed();
    if (!src->image.image) return 0;  // the clear's batch was lost, and the record with it
  }
  const int32_t f = pica_vk_scale;
  if (uint64_t(w) * uint32_t(f) > pica_vk.max_image_size ||
      uint64_t(h) * uint32_t(f) > pica_vk.max_image_size)
    return 0;
  PicaVkCaptures& c = pica_vk_captures;
  // Older pictures on their way to these bytes give way to this one; marks
  // that screen pictures which never landed left there go, but those of the
  // buffer's own last picture, which the new one takes over.
  bool pending = false;
  for (ScreenCapture& slot : c.slot) {
    if (!slot.dirty || slot.address < destination || slot.end > end32) continue;
    if (slot.address == destination && slot.width == w && slot.height == h &&
        slot.format == int32_t(out_format) && slot.end == end32)
      pending = true;
    else
      pica_screen_bytes_release(slot.screen_bytes);
  }
  pica_vk_gpu_before_fill(destination, end32);

  std::lock_guard<std::mutex> lock(c.lock);
  ScreenCapture* s = nullptr;
  for (ScreenCapture& slot : c.slot)
    if (!s && slot.image.image && slot.address == destination && slot.width == w &&
        slot.height == h)
      s = &slot;
  for (ScreenCapture& slot : c.slot)
    if (!s && !slot.image.image) s = &slot;
  if (!s) return 0;  // eight other framebuffers hold the slots: none is evicted
  if (!s->image.image) {
    if (pica_vk_create_image(&s->image, w * uint32_t(f), h * uint32_t(f), 1,
                             VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                 VK_IMAGE_USAGE_SAMPLED_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
      pica_vk_destroy_image(&s->image);
      *s = ScreenCapture{};
      return 0;
    }
    s->address = destination;
    s->width = w;
    s->height = h;
    s->scale = f;
  }
  s->end = end32;
  s->format = int32_t(out_format);

  const int j = c.next_readback;
  c.next_readback = (j + 1) % 4;
  settle_readback(j);
  ScreenReadback& r = c.readback[j];
  VkCommandBuffer cb = pica_vk.readback_cb[j];
  pica_vk_fn.ResetCommandBuffer(cb, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  pica_vk_fn.BeginCommandBuffer(cb, &bi);
  ++c.capture_count;
  if (video_vk_has_checkpoints())
    video_vk_checkpoint(cb, video_checkpoint_marker(VIDEO_CHECKPOINT_SCREEN_READ, c.capture_count));
  VkImageMemoryBarrier layout{};
  layout.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  layout.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  layout.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  layout.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  layout.srcQueueFamilyIndex = layout.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  layout.image = s->image.image;
  layout.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  pica_vk_fn.CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                                &layout);
  // Guest rows 0..h-1 of the target are the bottom rows of its image.
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstSubresource = region.srcSubresource;
  region.srcOffset = {0, int32_t((src->height - h) * uint32_t(f)), 0};
  region.extent = {w * uint32_t(f), h * uint32_t(f), 1};
  pica_vk_fn.CmdCopyImage(cb, src->image.image, VK_IMAGE_LAYOUT_GENERAL, s->image.image,
                          VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  r.pending = 0;
  bool staging_recorded = false;
  if (w == BOTTOM_W && h == BOTTOM_H && in_h > BOTTOM_H)
    staging_recorded = record_bottom_readback(cb, *s, j);
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
  pica_vk_fn.EndCommandBuffer(cb);
  const bool ok = video_vk_gx_submit(1, &cb, pica_vk.readback_fence[j]) == VK_SUCCESS;
  r.busy = ok;
  if (!ok) r.pending = 0;
  if (ok && staging_recorded) c.staging_needs_layout = 0;
  s->valid = ok;
  publish_shown();
  // A new picture supersedes the one guest memory lacked; none reaches it
  // until something reads the framebuffer, around what the game wrote there
  // meanwhile.
  s->dirty = ok;
  if (ok)
    pica_screen_bytes_take(&s->screen_bytes, destination, end32 - destination,
                           output_bytes(out_format), out_format, pending);
  return ok;
}

void pica_vk_gpu_invalidate_captures(uint32_t start, uint32_t end) {
  std::lock_guard<std::mutex> lock(pica_vk_captures.lock);
  for (ScreenCapture& s : pica_vk_captures.slot)
    if (s.valid && capture_range_overlaps(start, end, s.address, s.end)) s.valid = 0;
  publish_shown();
}

void pica_vk_gpu_captures_written(uint32_t start, uint32_t end, bool flushed) {
  std::lock_guard<std::mutex> lock(pica_vk_captures.lock);
  for (ScreenCapture& s : pica_vk_captures.slot)
    if (s.valid && capture_range_overlaps(start, end, s.address, s.end) &&
        (!flushed || pica_screen_bytes_changed(s.screen_bytes, s.dirty, start, end)))
      s.valid = 0;
  publish_shown();
}

void pica_vk_captures_dropped() { pica_shown_publish(nullptr, 0); }

void pica_vk_forget_captures(uint32_t start, uint32_t end, bool superseded) {
  std::vector<PicaScreenBytes> marks;
  {
    std::lock_guard<std::mutex> lock(pica_vk_captures.lock);
    for (ScreenCapture& s : pica_vk_captures.slot)
      if (s.dirty && start <= s.address && s.end <= end) {
        s.dirty = 0;
        if (superseded) marks.push_back(s.screen_bytes);
      }
  }
  // A picture a command supersedes never lands: its marks go too, or a
  // flush that keeps guest memory there would keep them.
  for (const PicaScreenBytes& m : marks) pica_screen_bytes_release(m);
}

void pica_vk_write_back_captures(uint32_t start, uint32_t end) {
  PicaVkCaptures& c = pica_vk_captures;
  for (ScreenCapture& s : c.slot) {
    // Only this thread binds slots and makes their images: the picture is
    // read without the lock, which the presenter may hold meanwhile.
    if (!s.dirty || !s.image.image || !capture_range_overlaps(start, end, s.address, s.end))
      continue;
    const uint32_t w = s.width, h = s.height;
    const int32_t format = pica_vk_transfer_colour_format(uint32_t(s.format));
    const uint32_t bytes = output_bytes(uint32_t(s.format));
    // Kept from one read to the next: a screen's worth is fresh pages each time.
    static thread_local ThreadScratch<std::vector<uint8_t>> image_scratch, picture_scratch;
    std::vector<uint8_t>& image = *image_scratch;
    std::vector<uint8_t>& picture = *picture_scratch;
    if (!pica_vk_read_back_whole(s.image.image, w, h, &image)) continue;
    // Linear rows, top down, as the CPU transfer leaves them; image rows are
    // bottom up.
    picture.resize(uint64_t(w) * h * bytes);
    for (uint32_t r = 0; r < h; ++r) {
      uint8_t* row = picture.data() + uint64_t(h - 1 - r) * w * bytes;
      const uint8_t* in = image.data() + uint64_t(r) * w * 4;
      for (uint32_t x = 0; x < w; ++x) pica_vk_encode_colour(format, in + 4 * x, row + x * bytes);
    }
    pica_screen_bytes_store(s.screen_bytes, picture.data());
    std::lock_guard<std::mutex> lock(c.lock);
    s.dirty = 0;
  }
}

void pica_vk_pending_captures(std::vector<PicaPendingPicture>* out) {
  // A slot's picture is made, landed and dropped only where this runs, so
  // it is read without the lock: the presenter holds that through its
  // recording and submission, which would hold up every list's end.
  for (const ScreenCapture& s : pica_vk_captures.slot)
    if (s.dirty) out->push_back({s.address, s.end, s.screen_bytes.log_mark, {}, &s});
}

void pica_vk_lock_captures(int lock) {
  if (lock)
    pica_vk_captures.lock.lock();
  else
    pica_vk_captures.lock.unlock();
}

int pica_vk_find_capture(uint32_t address, VkImageView* view, uint32_t* width, uint32_t* height) {
  for (const ScreenCapture& s : pica_vk_captures.slot) {
    if (!s.valid || s.address != address) continue;
    *view = s.image.view;
    *width = s.width * uint32_t(s.scale);
    *height = s.height * uint32_t(s.scale);
    return 1;
  }
  return 0;
}

void pica_vk_take_bottom_readback(int j) {
  PicaVkCaptures& c = pica_vk_captures;
  ScreenReadback& r = c.readback[j];
  r.pending = 0;
  const uint32_t tag = r.address;
  int into = -1;
  for (int i = 0; i < 2 && into < 0; ++i)
    if (c.picture_sequence[i] && c.picture_tag[i] == tag) into = i;
  if (into < 0) into = c.picture_sequence[1] < c.picture_sequence[0] ? 1 : 0;
  uint8_t* out = picture_buffer(into);
  if (!out || !r.buffer.mapped) return;
  memcpy(out, r.buffer.mapped, PICA_VK_READBACK_BYTES);
  c.picture_tag[into] = tag;
  c.picture_sequence[into] = ++c.sequence;
}

void pica_vk_rotate_bottom(const uint8_t* in, BottomScreenImage* image) {
  // Output (x, y) is read-back column 239 - y of row 319 - x: walked in
  // 8 x 8 blocks so both sides stay in cache lines.
  uint8_t* out = image->rgba;
  for (uint32_t y0 = 0; y0 < 240; y0 += 8) {
    for (uint32_t x0 = 0; x0 < 320; x0 += 8) {
      for (uint32_t y = y0; y < y0 + 8; ++y) {
        uint8_t* o = out + (uint64_t(y) * 320 + x0) * 4;
        const uint8_t* p = in + (uint64_t(319 - x0) * 240 + (239 - y)) * 4;
        for (uint32_t k = 0; k < 8; ++k, o += 4, p -= 240 * 4) {
          uint32_t v;
          memcpy(&v, p, 4);
          v |= 0xFF000000u;
          memcpy(o, &v, 4);
        }
      }
    }
  }
}

int pica_vk_read_bottom_capture(uint32_t address, BottomScreenImage* out) {
  if (pica_gl_active()) return pica_gl_read_bottom_capture(address, out);
  PicaVkCaptures& c = pica_vk_captures;
  std::lock_guard<std::mutex> lock(c.lock);
  if (pica_vk_on()) {
    for (int j = 0; j < 4; ++j) {
      ScreenReadback& r = c.readback[j];
      if (r.busy && r.pending &&
          pica_vk_fn.GetFenceStatus(pica_vk.device, pica_vk.readback_fence[j]) == VK_SUCCESS)
        pica_vk_take_bottom_readback(j);
    }
  }
  int chosen = -1;
  for (int i = 0; i < 2 && chosen < 0; ++i)
    if (c.picture_sequence[i] && c.picture_tag[i] == address) chosen = i;
  if (chosen < 0) {
    if (!c.picture_sequence[0] && !c.picture_sequence[1]) return 0;
    chosen = c.picture_sequence[1] > c.picture_sequence[0] ? 1 : 0;
  }
  pica_vk_rotate_bottom(c.picture[chosen], out);
  return 1;
}

void pica_vk_release_capture_resources() {
  PicaVkCaptures& c = pica_vk_captures;
  for (ScreenReadback& r : c.readback) {
    pica_vk_destroy_host_buffer(&r.buffer);
    r = ScreenReadback{};
  }
  pica_vk_destroy_image(&c.staging);
  c.staging_needs_layout = 1;
  for (int i = 0; i < 2; ++i) {
    free(c.picture[i]);
    c.picture[i] = nullptr;
    c.picture_tag[i] = c.picture_sequence[i] = 0;
  }
  c.next_readback = 0;
  c.sequence = c.capture_count = 0;
  g_fi_trace_counter = 0;
}
