// Write-back of drawn targets into guest memory: colour pictures are read
// into pixel-pack buffers at the end of a batch and stored only when a reader
// needs them; depth that a transfer reads is stored at once.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/video_gl.h"

namespace {

// Five seconds, in nanoseconds.
constexpr GLuint64 kFenceWaitNs = 5000000000ull;

uint32_t scale() { return uint32_t(pica_gl_scale < 1 ? 1 : pica_gl_scale); }

// The buffer was read into again, so the older fence no longer tells when its contents are
// complete.
void replace_fence(GLsync* fence) {
  if (*fence) video_gl.DeleteSync(*fence);
  *fence = video_gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
}

// Reads the texture's whole width x height picture into the pack buffer,
// made (and sized) on first use or every time with resize set.
void read_into_pack_buffer(uint32_t texture, uint32_t width, uint32_t height, uint32_t* buffer,
                           bool resize) {
  video_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, pica_gl_framebuffer_for_texture(texture));
  // The framebuffer was bound without going through this record of the current binding, so it is
  // marked unknown; otherwise a later draw could trust a stale value and skip its bind.
  pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
  const bool made = *buffer == 0;
  if (made) video_gl.GenBuffers(1, buffer);
  video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, *buffer);
  // Targets keep their buffer from the first use on. Copy slots pass resize, because their picture
  // may have another size each time.
  if (made || resize)
    video_gl.BufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(uint64_t(width) * height * 4), nullptr,
                        GL_STREAM_READ);
  video_gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
  // With a pack buffer bound the null pointer is an offset of 0 into it, so the call queues the
  // copy and need not wait for the pixels.
  video_gl.ReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // Left bound, it would make read_back_depth's ReadPixels take its memory pointer as an offset
  // into this buffer.
  video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

// At a scale above 1 the picture is first blitted down to its one-to-one copy.
uint32_t down_scaled(uint32_t texture, uint32_t* one_to_one, uint32_t width, uint32_t height) {
  const uint32_t s = scale();
  if (s == 1) return texture;
  if (!*one_to_one) *one_to_one = pica_gl_create_texture(width, height, 0);
  pica_gl_blit_textures(texture, 0, int32_t(width * s), int32_t(height * s), *one_to_one, 0,
                        int32_t(width), int32_t(height), GL_LINEAR);
  return *one_to_one;
}

// Depth and stencil of a depth-read target, read and stored at once.
void read_back_depth(PicaGlTarget* t) {
  const uint32_t s = scale(), w = t->width, h = t->height;
  const uint32_t read_fb = pica_gl_objects.framebuffers[0],
                 draw_fb = pica_gl_objects.framebuffers[1];
  uint32_t source = t->texture;
  pica_gl_open_write_masks();
  video_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, read_fb);
  // A framebuffer with depth alone needs no colour attachment left over from another use, and a
  // read buffer of none.
  video_gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  video_gl.ReadBuffer(GL_NONE);
  pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
  if (s > 1) {
    if (!t->one_to_one) t->one_to_one = pica_gl_create_texture(w, h, 1);
    video_gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                                  t->texture, 0);
    video_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, draw_fb);
    video_gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    video_gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                                  t->one_to_one, 0);
    video_gl.DrawBuffer(GL_NONE);
    // Depth and stencil can be blitted with nearest filtering only; linear is an error in OpenGL.
    video_gl.BlitFramebuffer(0, 0, GLint(w * s), GLint(h * s), 0, 0, GLint(w), GLint(h),
                             GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
    source = t->one_to_one;
  }
  video_gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                                source, 0);
  // Eight bytes a texel: a 32-bit float depth, then a word with the stencil in its lowest byte. If
  // there is no memory the read is skipped, but the textures are still detached below.
  uint8_t* texels = pica_gl_staging(uint64_t(w) * h * 8);
  if (texels) {
    video_gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    video_gl.ReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_DEPTH_STENCIL,
                        GL_FLOAT_32_UNSIGNED_INT_24_8_REV, texels);
  }
  // Left attached, a deleted texture would live on in these framebuffers.
  video_gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0,
                                0);
  if (s > 1)
    video_gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                                  0, 0);
  if (!texels) return;
  pica_route_taken(PICA_ROUTE_DEPTH_DOWNLOAD);
  const uint32_t size = pica_gl_target_size(*t);
  pica_gl_store_depth(texels, w, h, t->format, guest_ptr(t->address), size);
  // Taken after the store, so the hash describes the bytes just written and the target counts as
  // matching guest memory.
  pica_gl_target_take_hash(t);
  t->in_sync = 1;
}

}  // namespace

// Queues the read of a picture without waiting for it. The fence comes after the blit and the
// read, so once it has passed the buffer holds the picture; pica_gl_readback_map does the waiting.
void pica_gl_readback_start(uint32_t texture, uint32_t* one_to_one, uint32_t width, uint32_t height,
                            uint32_t* pack_buffer, GLsync* fence, bool resize) {
  read_into_pack_buffer(down_scaled(texture, one_to_one, width, height), width, height, pack_buffer,
                        resize);
  replace_fence(fence);
}

// Waits for the read and maps its buffer. On success the buffer stays bound and mapped until the
// caller calls pica_gl_readback_unmap; on null there is nothing to unmap. With no pack buffer at
// all, pending stays cleared.
const uint8_t* pica_gl_readback_map(uint32_t* pending, GLsync* fence, uint32_t pack_buffer,
                                    uint32_t width, uint32_t height) {
  *pending = 0;
  // The flush bit sends the fence to the GPU if that has not happened yet; without it the wait
  // could run its full time for nothing.
  if (*fence) video_gl.ClientWaitSync(*fence, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceWaitNs);
  pica_gl_delete_sync(fence);
  if (!pack_buffer) return nullptr;
  video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, pack_buffer);
  const void* p = video_gl.MapBufferRange(
      GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(uint64_t(width) * height * 4), GL_MAP_READ_BIT);
  if (!p) {
    video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    static std::atomic<int> once{0};
    if (once.exchange(1) == 0)
      fprintf(stderr, "pica_gl: a read-back buffer cannot be mapped: its picture stays pending\n");
    // Kept for a later try: counting it finished would leave stale guest bytes.
    *pending = 1;
    return nullptr;
  }
  return static_cast<const uint8_t*>(p);
}

void pica_gl_readback_unmap() {
  video_gl.UnmapBuffer(GL_PIXEL_PACK_BUFFER);
  video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

// Encodes RGBA pixels into the guest's tiled layout. OpenGL's rows run from the bottom up and the
// guest's from the top down, so guest row y comes from image row image_height - 1 - y.
void pica_gl_store_colour(const uint8_t* rgba, uint32_t image_width, uint32_t image_height,
                          uint32_t write_width, uint32_t write_height, uint32_t format,
                          uint8_t* guest, uint32_t size, bool fast) {
  const uint32_t bytes = pica_vk_colour_bytes(int32_t(format));
  if (write_width > image_width) write_width = image_width;
  if (write_height > image_height) write_height = image_height;
  const size_t row = size_t(image_width) * 4;
  // The fast path writes without testing each element, so the whole picture must be written,
  // consist of full 8 x 8 tiles and fit in size.
  if (fast && format <= 1 && write_width == image_width && write_height == image_height &&
      image_width % 8 == 0 && image_height % 8 == 0 &&
      uint64_t(image_width) * image_height * bytes <= size) {
    // Whole tiles: guest elements in memory order, GL pixels by the Morton
    // table turned into byte offsets from the tile's top-left pixel once.
    ptrdiff_t from[64];
    // One guest row down is one image row back, hence the minus. In an image 16 pixels wide a row
    // is 64 bytes, so the pixel at x 1, y 1 of a tile lies at -64 + 4 = -60.
    for (int i = 0; i < 64; ++i)
      from[i] = -ptrdiff_t(PICA_VK_TILE_ORDER.y[i]) * ptrdiff_t(row) +
                ptrdiff_t(PICA_VK_TILE_ORDER.x[i]) * 4;
    uint8_t* out = guest;
    for (uint32_t y0 = 0; y0 < image_height; y0 += 8) {
      // The top row of this line of tiles: with height 240 and y0 8 it is image row 231, and the
      // tile reaches down to row 224. A height divisible by 8 keeps the last tile inside the
      // image.
      const uint8_t* line = rgba + size_t(image_height - 1 - y0) * row;
      for (uint32_t x0 = 0; x0 < image_width; x0 += 8) {
        const uint8_t* tile = line + size_t(x0) * 4;
        if (format == 0) {
          for (int i = 0; i < 64; ++i, out += 4) {
            uint32_t v;
            memcpy(&v, tile + from[i], 4);
            v = __builtin_bswap32(v);  // R, G, B, A to A, B, G, R
            memcpy(out, &v, 4);
          }
        } else {
          for (int i = 0; i < 64; ++i, out += 3) {
            const uint8_t* p = tile + from[i];
            // Format 1 has three bytes an element, stored blue first.
            out[0] = p[2], out[1] = p[1], out[2] = p[0];
          }
        }
      }
    }
    return;
  }
  for (uint32_t y = 0; y < write_height; ++y) {
    const uint8_t* line = rgba + size_t(image_height - 1 - y) * row;
    for (uint32_t x = 0; x < write_width; ++x) {
      const uint64_t offset = uint64_t(pica_vk_tile_index(x, y, image_width)) * bytes;
      // An element past the end is skipped rather than ending the loop, because in tiled order a
      // later pixel can have a smaller offset.
      if (offset + bytes > size) continue;
      pica_vk_encode_colour(int32_t(format), line + size_t(x) * 4, guest + offset);
    }
  }
}

void pica_gl_store_linear(const uint8_t* rgba, uint32_t width, uint32_t height,
                          uint32_t transfer_format, uint8_t* guest) {
  const int32_t format = pica_vk_transfer_colour_format(transfer_format);
  const uint32_t bytes = pica_vk_colour_bytes(format);
  for (uint32_t r = 0; r < height; ++r) {
    const uint8_t* in = rgba + size_t(r) * width * 4;
    uint8_t* out = guest + size_t(height - 1 - r) * width * bytes;
    for (uint32_t x = 0; x < width; ++x, in += 4, out += bytes)
      pica_vk_encode_colour(format, in, out);
  }
}

void pica_gl_store_depth(const uint8_t* texels, uint32_t width, uint32_t height, uint32_t format,
                         uint8_t* guest, uint32_t size) {
  const int32_t f = int32_t(format & 3);
  const uint32_t bytes = pica_vk_depth_bytes(f);
  pica_vk_for_each_element(width, height, [&](uint32_t x, uint32_t y, uint32_t index) {
    const uint64_t offset = uint64_t(index) * bytes;
    if (offset + bytes > size) return;
    // Rows are flipped here too, at 8 bytes a texel: in an 8 x 8 picture the element at x 0, y 0
    // comes from texel 56, byte 448. The depth float is at the start and the stencil at byte 4.
    const uint8_t* p = texels + (size_t(height - 1 - y) * width + x) * 8;
    uint32_t word;
    memcpy(&word, p, 4);
    pica_vk_encode_depth(f, word, 1, p[4], guest + offset);
  });
}

// Closes the batch: starts the colour read-backs, stores depth that is read, collects finished GPU
// times and moves the stamps on.
void pica_gl_end_batch() {
  bool flush = false;
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget* t = &pica_gl_targets[i];
    // A target drawn in this batch carries the current stamp. The stamp is raised at the end, so a
    // target not drawn again is passed over next time.
    if (t->drawn_stamp != pica_gl_batch_stamp || !t->texture) continue;
    if (!t->depth) {
      pica_gl_readback_start(t->texture, &t->one_to_one, t->width, t->height, &t->pack_buffer,
                             &t->fence, false);
      t->readback_pending = 1;
      // The mark and base belong to the moment of this read-back. They are kept for the later
      // store, which hands them to pica_store_picture or pica_held_take.
      t->log_mark =
          pica_game_log_picture(t->address, t->address + pica_gl_target_size(*t), &t->base);
      flush = true;
    } else if (t->depth_read && !t->window) {
      read_back_depth(t);
    }
  }
  if (pica_gl_query_open) {
    video_gl.EndQuery(GL_TIME_ELAPSED);
    pica_gl_query_open = 0;
    pica_gl_query_write = (pica_gl_query_write + 1) % PICA_GL_QUERIES;
    // The queries form a ring, empty when both positions meet. Results are taken oldest first, and
    // the loop stops at the first one not ready, so the batch does not wait for the GPU.
    while (pica_gl_query_read != pica_gl_query_write) {
      const uint32_t query = pica_gl_objects.queries[pica_gl_query_read];
      GLint available = 0;
      video_gl.GetQueryObjectiv(query, GL_QUERY_RESULT_AVAILABLE, &available);
      if (!available) break;
      GLuint64 ns = 0;
      video_gl.GetQueryObjectui64v(query, GL_QUERY_RESULT, &ns);
      pica_vk_stats.gpu_us.fetch_add(ns / 1000, std::memory_order_relaxed);
      pica_gl_query_read = (pica_gl_query_read + 1) % PICA_GL_QUERIES;
    }
  }
  // Sends the queued reads and their fences off now, so they can be finished by the time a reader
  // asks.
  if (flush) video_gl.Flush();
  ++pica_gl_batch_stamp;
  ++pica_gl_frame_stamp;
  pica_vk_stats.batches.fetch_add(1, std::memory_order_relaxed);
  pica_gl_batch_has_draws = 0;
  pica_gl_current_colour = pica_gl_current_depth = nullptr;
}

// Hashes the whole range again, so it notices changed bytes whoever wrote them, at the cost of
// reading the target's full size.
bool pica_gl_target_unchanged(const PicaGlTarget& t) {
  return pica_gl_hash_guest_memory(t.address, pica_gl_target_size(t)) == t.hash;
}

// Stores a pending picture into guest memory. If the buffer could not be mapped it changes nothing
// else, and the picture stays pending for another try.
void pica_gl_target_finish_readback(PicaGlTarget* t) {
  const uint8_t* p =
      pica_gl_readback_map(&t->readback_pending, &t->fence, t->pack_buffer, t->width, t->height);
  if (!p) return;
  const uint32_t size = pica_gl_target_size(*t);
  const PicaStored stored = pica_store_picture(
      t->address, t->address + size, t->log_mark,
      [&](uint8_t* out) {
        pica_gl_store_colour(p, t->width, t->height, t->width, t->height, t->format, out, size);
      },
      true);
  pica_gl_readback_unmap();
  // Copies of these bytes elsewhere (another target, a copy slot) learn of
  // them by the stamp; this target's own hash is taken after it.
  native_mark_pages_written(t->address, t->address + size);
  pica_gl_target_take_hash(t);
  // Freed memory kept its bytes: the texture holds what guest memory lacks.
  t->in_sync = stored == PICA_STORED_WHOLE;
}

// Resolves a pending picture without overwriting newer guest bytes. If the memory still has the
// target's hash, the picture is stored; if it has changed, the picture is encoded into held
// storage instead. Without a current context nothing happens and it stays pending.
void pica_gl_target_settle(PicaGlTarget* t) {
  if (!t->readback_pending || !pica_gl_context_current()) return;
  if (pica_gl_target_unchanged(*t)) {
    pica_gl_target_finish_readback(t);
    return;
  }
  const uint8_t* p =
      pica_gl_readback_map(&t->readback_pending, &t->fence, t->pack_buffer, t->width, t->height);
  if (!p) return;
  const uint32_t size = pica_gl_target_size(*t);
  pica_held_take(t->address, t->address + size, t->log_mark, t->base, [&](uint8_t* out) {
    pica_gl_store_colour(p, t->width, t->height, t->width, t->height, t->format, out, size);
  });
  pica_gl_readback_unmap();
  // Guest memory lacks the picture the texture holds: the next sync lands
  // the held picture first and takes what guest memory then holds.
  t->in_sync = 0;
}

// The same choice for a copy slot: the hash decides between storing the picture and holding it.
void pica_gl_copy_slot_settle(PicaGlCopySlot* slot) {
  if (!slot->readback_pending || !pica_gl_context_current()) return;
  if (pica_gl_hash_guest_memory(slot->address, slot->size) == slot->hash) {
    pica_gl_copy_slot_finish(slot);
    return;
  }
  const uint8_t* p = pica_gl_readback_map(&slot->readback_pending, &slot->fence, slot->pack_buffer,
                                          slot->width, slot->height);
  if (!p) return;
  pica_held_take(
      slot->address, pica_range_end(slot->address, slot->size), slot->log_mark, slot->base,
      [&](uint8_t* out) {
        pica_gl_store_colour(p, slot->width, slot->height, slot->write_width, slot->write_height,
                             slot->format, out, slot->size);
      },
      pica_gl_copy_slot_lines(*slot));
  pica_gl_readback_unmap();
  // Guest memory now differs from what the slot's texture holds, so the slot must not be taken for
  // a copy of those bytes.
  slot->valid = 0;
}

void pica_gl_copy_slot_start_readback(PicaGlCopySlot* slot) {
  pica_gl_readback_start(slot->texture, &slot->one_to_one, slot->width, slot->height,
                         &slot->pack_buffer, &slot->fence, true);
  // Set after the read is queued; pica_gl_readback_map clears it once the picture has been
  // fetched.
  slot->readback_pending = 1;
}

void pica_gl_copy_slot_finish(PicaGlCopySlot* slot) {
  const uint8_t* p = pica_gl_readback_map(&slot->readback_pending, &slot->fence, slot->pack_buffer,
                                          slot->width, slot->height);
  if (!p) return;
  const uint32_t end = pica_range_end(slot->address, slot->size);
  const PicaStored stored = pica_store_picture(
      slot->address, end, slot->log_mark,
      [&](uint8_t* out) {
        pica_gl_store_colour(p, slot->width, slot->height, slot->write_width, slot->write_height,
                             slot->format, out, slot->size);
      },
      true);
  pica_gl_readback_unmap();
  // Marked before the generation and hash are taken, so the slot's own store does not look like a
  // later write by someone else.
  native_mark_pages_written(slot->address, end);
  slot->hash_generation = native_page_generation();
  slot->hash = pica_gl_hash_guest_memory(slot->address, slot->size);
  // A picture that was not stored whole leaves guest memory different from the texture, so the
  // slot is given up although its hash is fresh.
  if (stored != PICA_STORED_WHOLE) slot->valid = 0;
}
