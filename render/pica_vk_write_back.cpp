// Write-back: the GPU copies of render targets and transfer results back
// into guest memory, in the PICA formats and tiled layout; surface dumps.
#include <emmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "gpu/gpu.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"

namespace {

// Largest width and height read_image_part handles at once. The buffer holds a full part at 4
// bytes a texel, 1024 * 1024 * 4 = 4194304 bytes, so a part within these limits fits.
constexpr uint32_t ALIAS_SIDE = 1024;
constexpr uint64_t ALIAS_BUFFER = uint64_t(ALIAS_SIDE) * ALIAS_SIDE * 4;

PicaVkWarning g_ring_full, g_alias_unavailable, g_alias_failed;

// One staging image and one host buffer, made on first use and shared by each read-back, so one
// part must be consumed before the next is read. needs_layout stays 1 until a submitted command
// buffer has moved the image to the general layout; markers numbers the checkpoints.
struct AliasResources {
  GpuImage image;
  HostRing buffer;
  int needs_layout = 1;
  uint32_t markers = 0;
} g_alias;

// Tells store_depth how to take the 4-byte depth words of a download: as floats for the two D32
// formats, else as integers.
bool write_back_depth_is_float() {
  return pica_vk.depth_format == VK_FORMAT_D32_SFLOAT ||
         pica_vk.depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// Scales the source rectangle to fill the destination from its origin to tw x th. Both images must
// already be in the general layout, and the caller places the barriers around it.
void blit(VkCommandBuffer cb, VkImage from, uint32_t fx, uint32_t fy, uint32_t fw, uint32_t fh,
          VkImage to, uint32_t tw, uint32_t th, VkImageAspectFlags aspect, VkFilter filter) {
  VkImageBlit region{};
  region.srcSubresource = {aspect, 0, 0, 1};
  region.srcOffsets[0] = {int32_t(fx), int32_t(fy), 0};
  region.srcOffsets[1] = {int32_t(fx + fw), int32_t(fy + fh), 1};
  region.dstSubresource = {aspect, 0, 0, 1};
  region.dstOffsets[1] = {int32_t(tw), int32_t(th), 1};
  pica_vk_fn.CmdBlitImage(cb, from, VK_IMAGE_LAYOUT_GENERAL, to, VK_IMAGE_LAYOUT_GENERAL, 1,
                          &region, filter);
}

// Room for a download: the ring, else a buffer of the set's own; null none.
// A batch with room left for none of its downloads ends without this one,
// and a batch of its own downloads it. An empty batch without room (no host
// memory for a buffer of that size) waits for the GPU to go idle, which
// frees the buffers the other sets' batches hold, and tries once more; only
// then is the picture lost.
uint8_t* download_room(RenderTarget& t, uint64_t length, VkBuffer* buffer, uint64_t* offset) {
  PicaVkBatch& b = pica_vk_batch;
  HostRing& ring = b.ring[PICA_VK_RING_DOWNLOAD];
  // Rounds the fill level up to a multiple of 16: a fill of 20 gives (20 + 15) & ~15 = 32. That
  // also meets the multiple of 4 Vulkan asks of a depth or stencil copy's buffer offset.
  uint64_t at = (ring.fill + 15) & ~uint64_t(15);
  if (at + length <= ring.size) {
    ring.fill = at + length;
    *buffer = ring.buffer;
    *offset = at;
    return ring.mapped + at;
  }
  // The ring is too full, so the picture gets a buffer from the set's one-off list and starts at
  // offset 0 in it.
  BatchSet& set = pica_vk_sets[b.set];
  *offset = 0;
  auto buffer_of_its_own = [&] {
    return pica_vk_one_off_buffer(set.download_one_off, &set.download_one_off_count, length,
                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT, 1, buffer);
  };
  // Taken before the first attempt, since the attempt is handed the one-off count by pointer.
  // Empty means that neither the ring nor a one-off buffer of this set holds anything yet.
  const bool empty = ring.fill == 0 && set.download_one_off_count == 0;
  uint8_t* room = buffer_of_its_own();
  if (!room && empty) {
    pica_vk_wait_idle();
    room = buffer_of_its_own();
  }
  // With other downloads in the batch the miss is only flagged, and pica_vk_schedule_downloads
  // reports it to its caller. With an empty batch another one would offer no more room, so the
  // loss is warned about instead.
  if (!room && !empty) {
    t.download_missed = 1;
  } else if (!room) {
    pica_vk_warn(g_ring_full,
                 "pica_vk: no room to download the %s %08x (%llu bytes): not written back\n",
                 t.is_depth ? "depth buffer" : "target", t.address, (unsigned long long)length);
  }
  return room;
}

// Records the copy of a colour target into download room at 1x and 4 bytes a texel, so 240 x 400
// takes 384000 bytes. Nothing is read here: the bytes count only once the batch's fence has
// signalled, which take_download waits for.
void schedule_colour(RenderTarget& t) {
  PicaVkBatch& b = pica_vk_batch;
  VkBuffer buffer;
  uint64_t offset;
  uint8_t* at = download_room(t, uint64_t(t.width) * t.height * 4, &buffer, &offset);
  if (!at) return;
  t.ring_offset = int64_t(offset);
  t.download_at = at;
  const uint32_t f = uint32_t(pica_vk_scale);
  VkImage from = t.image.image;
  if (f >= 2 && t.copy_1x.image) {
    blit(b.draw_cb, t.image.image, 0, 0, t.width * f, t.height * f, t.copy_1x.image, t.width,
         t.height, VK_IMAGE_ASPECT_COLOR_BIT, VK_FILTER_LINEAR);
    // The blit and the copy are both transfer commands, and without this barrier the copy could
    // read the 1x image before the blit has written it.
    pica_vk_memory_barrier(b.draw_cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    from = t.copy_1x.image;
  }
  VkBufferImageCopy copy{};
  copy.bufferOffset = offset;
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {t.width, t.height, 1};
  pica_vk_fn.CmdCopyImageToBuffer(b.draw_cb, from, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &copy);
}

void schedule_depth(RenderTarget& t) {
  PicaVkBatch& b = pica_vk_batch;
  const uint32_t f = uint32_t(pica_vk_scale);
  // Scale at which the depth leaves the GPU: 1 after a blit into the 1x copy, else the full render
  // scale, in which case store_depth picks the texels out on the CPU.
  uint32_t s = f;
  VkImage from = t.image.image;
  if (f >= 2 && pica_vk.depth_blit) {
    // The 1x copy is made at its first use. If that fails the download still goes ahead from the
    // scaled image, with s left at f.
    if (!t.copy_1x.image) {
      if (pica_vk_create_image(&t.copy_1x, t.width, t.height, 1, pica_vk.depth_format,
                               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                               VK_IMAGE_ASPECT_DEPTH_BIT) == 0) {
        pica_vk_image_to_general(b.draw_cb, t.copy_1x.image, pica_vk.depth_aspect);
      } else {
        pica_vk_destroy_image(&t.copy_1x);
      }
    }
    if (t.copy_1x.image) {
      // Stencil too: a 1x copy without it would write back garbage for D24S8.
      blit(b.draw_cb, t.image.image, 0, 0, t.width * f, t.height * f, t.copy_1x.image, t.width,
           t.height, pica_vk.depth_aspect, VK_FILTER_NEAREST);
      pica_vk_memory_barrier(b.draw_cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_ACCESS_TRANSFER_READ_BIT);
      from = t.copy_1x.image;
      s = 1;
    }
  }
  // Texels in the download. Room is taken for 5 bytes each: a plane of 4-byte depth words, then a
  // plane of stencil bytes. A 240 x 320 target at s = 2 has 480 * 640 = 307200 texels, so 1536000
  // bytes with the stencil plane at 1228800.
  const uint64_t n = uint64_t(t.width * s) * (t.height * s);
  VkBuffer buffer;
  uint64_t offset;
  uint8_t* at = download_room(t, 5 * n, &buffer, &offset);
  if (!at) return;
  t.ring_offset = int64_t(offset);
  t.download_at = at;
  // Kept with the download because store_depth needs the scale these bytes were written at to find
  // rows and the stencil plane.
  t.wb_scale = int32_t(s);
  VkBufferImageCopy copy{};
  copy.bufferOffset = offset;
  copy.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  copy.imageExtent = {t.width * s, t.height * s, 1};
  pica_vk_fn.CmdCopyImageToBuffer(b.draw_cb, from, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &copy);
  // Vulkan copies one aspect of a depth-stencil image per region into a buffer, so the stencil
  // needs a second copy, placed where store_depth looks for it.
  if (pica_vk.depth_has_stencil) {
    copy.bufferOffset = offset + 4 * n;
    copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    pica_vk_fn.CmdCopyImageToBuffer(b.draw_cb, from, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &copy);
  }
}

// ZUM_VK_DUMPSURF and its companions, read once.
struct DumpSwitches {
  // Set at the first dump, after which the environment is not looked at again until
  // pica_vk_reread_write_back_switches puts a fresh struct here.
  bool read = false;
  const char* which = nullptr;
  bool sequence = false;
  uint32_t maximum = 300;
  uint32_t from = 0;
  uint32_t counter = 0;
} g_dump;

void dump_surface(const RenderTarget& t, const uint8_t* ring) {
  DumpSwitches& d = g_dump;
  if (!d.read) {
    d.read = true;
    d.which = getenv("ZUM_VK_DUMPSURF");
    const char* seq = getenv("ZUM_VK_DUMPSURF_SEQ");
    d.sequence = seq != nullptr;
    // The variable's presence alone turns numbering on. Its value replaces the limit only when
    // above 1: "50" gives 50, while "1" or text that is no number keeps 300.
    if (seq && strtoul(seq, nullptr, 10) > 1) d.maximum = uint32_t(strtoul(seq, nullptr, 10));
    if (const char* from = getenv("ZUM_VK_DUMPSURF_FROM"))
      d.from = uint32_t(strtoul(from, nullptr, 10));
  }
  if (!d.which) return;
  char address[16];
  snprintf(address, sizeof address, "%08x", t.address);
  // The address is searched for as eight lower-case hex digits anywhere in the switch, so several
  // can be listed with any separator. "all" must be the whole value and takes only addresses up to
  // 0x1EFFFFFF.
  bool wanted = strstr(d.which, address) || (!strcmp(d.which, "all") && t.address <= 0x1EFFFFFF);
  if (!wanted) return;
  if (gsp_top_frame_count.load(std::memory_order_relaxed) < d.from) return;
  char tag[32];
  if (d.sequence) {
    // The counter runs over all surfaces together, so the limit bounds the whole sequence and not
    // each address. It advances before the files are opened, so a dump that fails still uses up
    // its number.
    if (d.counter >= d.maximum) return;
    snprintf(tag, sizeof tag, "%s_%03u_%ux%u", address, d.counter, t.width, t.height);
    ++d.counter;
  } else {
    snprintf(tag, sizeof tag, "%s", address);
  }
  // Both files are written under temporary names and renamed when complete, so a half-written
  // picture does not appear under the final name.
  char ppm[64], pgm[64], ppm_tmp[72], pgm_tmp[72];
  snprintf(ppm, sizeof ppm, "surf_%s.ppm", tag);
  snprintf(pgm, sizeof pgm, "surf_%s_a.pgm", tag);
  snprintf(ppm_tmp, sizeof ppm_tmp, "%s.tmp", ppm);
  snprintf(pgm_tmp, sizeof pgm_tmp, "%s.tmp", pgm);
  FILE* colour = fopen(ppm_tmp, "wb");
  FILE* alpha = fopen(pgm_tmp, "wb");
  if (!colour || !alpha) {
    if (colour) fclose(colour), remove(ppm_tmp);
    if (alpha) fclose(alpha), remove(pgm_tmp);
    return;
  }
  fprintf(colour, "P6 %u %u 255\n", t.width, t.height);
  fprintf(alpha, "P5 %u %u 255\n", t.width, t.height);
  // Rows go out last to first, because the download's last row is the guest's first, as in
  // store_colour. The first three bytes of each texel go to the colour file and the fourth to the
  // alpha file.
  for (uint32_t r = t.height; r-- > 0;) {
    const uint8_t* row = ring + uint64_t(r) * t.width * 4;
    for (uint32_t x = 0; x < t.width; ++x) {
      fwrite(row + 4 * x, 1, 3, colour);
      fputc(row[4 * x + 3], alpha);
    }
  }
  // fclose can fail while flushing, so its result counts too. It stands left of the && so that
  // both files are closed even after an earlier error.
  bool ok = !ferror(colour) && !ferror(alpha);
  ok = (fclose(colour) == 0) && ok;
  ok = (fclose(alpha) == 0) && ok;
  if (!ok || native_rename_file(ppm_tmp, ppm) != 0 || native_rename_file(pgm_tmp, pgm) != 0) {
    remove(ppm_tmp);
    remove(pgm_tmp);
  }
}

// Encodes a 1x download into the guest's tiled layout, flipping it vertically: guest row y is
// download row h - 1 - y. Formats 0 and 1 with both sides multiples of 8 are written tile by tile;
// the rest goes element by element through pica_vk_encode_colour.
void store_colour(const RenderTarget& t, const uint8_t* ring, uint8_t* guest) {
  const uint32_t w = t.width, h = t.height, bpp = pica_vk_colour_bytes(t.format);
  const __m128i BYTE1 = _mm_set1_epi32(0x0000FF00), BYTE2 = _mm_set1_epi32(0x00FF0000);
  if ((t.format == 0 || t.format == 1) && w % 8 == 0 && h % 8 == 0) {
    for (uint32_t ty = 0; ty < h / 8; ++ty) {
      // Ring rows of this tile row, bottom up in guest terms.
      const uint32_t* rows[8];
      for (uint32_t k = 0; k < 8; ++k)
        rows[k] = reinterpret_cast<const uint32_t*>(ring + uint64_t(h - 1 - (ty * 8 + k)) * w * 4);
      // A tile row spans 8 lines of w elements. For w = 240 at 4 bytes, tile row 1 starts at 8 *
      // 240 * 4 = 7680, which is also 30 tiles of 256 bytes.
      uint8_t* out = guest + uint64_t(ty) * 8 * w * bpp;
      for (uint32_t tx = 0; tx < w / 8; ++tx) {
        const uint32_t x0 = tx * 8;
        if (t.format == 0) {
          // Four elements at a time: each run of four is a 2x2 block, two
          // texels of one row then two of the next, bytes reversed.
          for (int i = 0; i < 64; i += 4) {
            // Only the first element of each run is looked up. The code relies on the tile order
            // placing the other three at (bx + 1, by), (bx, by + 1) and (bx + 1, by + 1); a
            // different order table would break this loop but not the one for format 1.
            const uint32_t bx = PICA_VK_TILE_ORDER.x[i], by = PICA_VK_TILE_ORDER.y[i];
            __m128i v = _mm_unpacklo_epi64(
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[by] + x0 + bx)),
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[by + 1] + x0 + bx)));
            // Reverses the bytes of each 32-bit texel with shifts and masks. Bytes 11 22 33 44
            // load as 0x44332211; the four terms are 0x11000000, 0x00000044, 0x00220000 and
            // 0x00003300, together 0x11223344, stored as 44 33 22 11.
            v = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(v, 24), _mm_srli_epi32(v, 24)),
                             _mm_or_si128(_mm_and_si128(_mm_slli_epi32(v, 8), BYTE2),
                                          _mm_and_si128(_mm_srli_epi32(v, 8), BYTE1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), v);
          }
          out += 256;
        } else {
          for (int i = 0; i < 64; ++i) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(
                &rows[PICA_VK_TILE_ORDER.y[i]][x0 + PICA_VK_TILE_ORDER.x[i]]);
            // Format 1 keeps three bytes in reversed order and drops the fourth, so a tile takes
            // 64 * 3 = 192 bytes.
            out[0] = p[2], out[1] = p[1], out[2] = p[0];
            out += 3;
          }
        }
      }
    }
    return;
  }
  // The format made a constant for each loop.
  auto run = [&](auto format) {
    pica_vk_for_each_element(w, h, [&](uint32_t x, uint32_t y, uint32_t index) {
      pica_vk_encode_colour(format.value, ring + (uint64_t(h - 1 - y) * w + x) * 4,
                            guest + uint64_t(index) * bpp);
    });
  };
  switch (t.format) {
    case 0:
      return run(std::integral_constant<int, 0>{});
    case 1:
      return run(std::integral_constant<int, 1>{});
    case 2:
      return run(std::integral_constant<int, 2>{});
    case 3:
      return run(std::integral_constant<int, 3>{});
    // Format 4 and any value outside 0 to 3 share this encoding.
    default:
      return run(std::integral_constant<int, 4>{});
  }
}

// Encodes a depth download into guest memory, flipped like colour. The download may still be at
// render scale, in which case one texel stands for each s x s block and no averaging is done.
void store_depth(const RenderTarget& t, const uint8_t* ring, uint8_t* guest) {
  const uint32_t s = uint32_t(t.wb_scale >= 1 ? t.wb_scale : pica_vk_scale);
  const uint32_t w = t.width, h = t.height, bpp = pica_vk_depth_bytes(t.format);
  const uint64_t row_texels = uint64_t(w) * s, n = row_texels * (uint64_t(h) * s);
  // The stencil plane starts right behind n depth words, matching the offset schedule_depth copied
  // it to. Without stencil in the host format, the encoder gets 0.
  const uint8_t* stencil = pica_vk.depth_has_stencil ? ring + 4 * n : nullptr;
  const int float_depth = write_back_depth_is_float();
  auto run = [&](auto format, auto is_float) {
    pica_vk_for_each_element(w, h, [&](uint32_t x, uint32_t y, uint32_t index) {
      // First texel of the block in download order. With w = 240, h = 320 and s = 2, guest element
      // (3, 0) reads row 319 * 2 = 638 of 480 texels, column 6: 638 * 480 + 6 = 306246.
      const uint64_t texel = uint64_t(h - 1 - y) * s * row_texels + uint64_t(x) * s;
      uint32_t word;
      memcpy(&word, ring + 4 * texel, 4);
      pica_vk_encode_depth(format.value, word, is_float.value, stencil ? stencil[texel] : 0,
                           guest + uint64_t(index) * bpp);
    });
  };
  auto with_format = [&](auto is_float) {
    // Format and float flag are both passed as types, so the encoder receives constants in each of
    // the eight loops. The mask keeps the selector within 0 to 3.
    switch (t.format & 3) {
      case 0:
        return run(std::integral_constant<int, 0>{}, is_float);
      case 1:
        return run(std::integral_constant<int, 1>{}, is_float);
      case 2:
        return run(std::integral_constant<int, 2>{}, is_float);
      default:
        return run(std::integral_constant<int, 3>{}, is_float);
    }
  };
  if (float_depth)
    with_format(std::integral_constant<int, 1>{});
  else
    with_format(std::integral_constant<int, 0>{});
}

// Adds a wait to the total and to exactly one cause, chosen by the batch's current wait_reason.
// Reasons other than the two named count as waits for textures.
void wait_figure(uint64_t ns) {
  PicaVkStats& st = pica_vk_stats;
  st.wait_gpu_ns.fetch_add(ns, std::memory_order_relaxed);
  switch (pica_vk_batch.wait_reason) {
    case PICA_VK_WAIT_GX:
      st.wait_gx_ns.fetch_add(ns, std::memory_order_relaxed);
      break;
    case PICA_VK_WAIT_SET_REUSE:
      st.wait_desc_a_ns.fetch_add(ns, std::memory_order_relaxed);
      break;
    default:
      st.wait_textures_ns.fetch_add(ns, std::memory_order_relaxed);
      break;
  }
}

// Can be called before each read-back: what exists is kept. Image and buffer are tested
// separately, so if only the buffer fails, the image stays and a later call tries just the buffer
// again.
bool make_alias_resources() {
  if (!g_alias.image.image) {
    if (pica_vk_create_image(&g_alias.image, ALIAS_SIDE, ALIAS_SIDE, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT) != 0) {
      pica_vk_destroy_image(&g_alias.image);
      return false;
    }
    g_alias.needs_layout = 1;
  }
  if (!g_alias.buffer.buffer &&
      pica_vk_create_host_buffer(&g_alias.buffer, ALIAS_BUFFER, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 1) != 0) {
    pica_vk_destroy_host_buffer(&g_alias.buffer);
    return false;
  }
  return true;
}

// One part of an image (columns x0.., rows y0.., at 1x, at most 1024 x
// 1024) scaled down into the alias buffer; false when the GPU did not.
bool read_image_part(VkImage image, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  const uint32_t f = uint32_t(pica_vk_scale);
  VkCommandBuffer cb = pica_vk.alias_cb;
  // One command buffer and one fence serve each part. Resetting them works because this function
  // waits for the fence before it returns, so no earlier part is still running.
  pica_vk_fn.ResetCommandBuffer(cb, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  pica_vk_fn.BeginCommandBuffer(cb, &bi);
  if (video_vk_has_checkpoints())
    video_vk_checkpoint(cb,
                        video_checkpoint_marker(VIDEO_CHECKPOINT_TARGET_COPY, ++g_alias.markers));
  if (g_alias.needs_layout)
    pica_vk_image_to_general(cb, g_alias.image.image, VK_IMAGE_ASPECT_COLOR_BIT);
  // Earlier GPU work may have written the source image in any stage, so all of it must finish and
  // become visible before the blit reads.
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  blit(cb, image, x0 * f, y0 * f, w * f, h * f, g_alias.image.image, w, h,
       VK_IMAGE_ASPECT_COLOR_BIT, VK_FILTER_LINEAR);
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  VkBufferImageCopy copy{};
  // Rows are packed at the part's own width and not at ALIAS_SIDE; pica_vk_read_back_whole steps
  // through them by pw * 4 bytes.
  copy.bufferRowLength = w;
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {w, h, 1};
  pica_vk_fn.CmdCopyImageToBuffer(cb, g_alias.image.image, VK_IMAGE_LAYOUT_GENERAL,
                                  g_alias.buffer.buffer, 1, &copy);
  // The fence shows that the copy has finished, but this barrier is what makes its writes visible
  // to the CPU's reads.
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  pica_vk_fn.EndCommandBuffer(cb);
  int32_t r = video_vk_gx_submit(1, &cb, pica_vk.alias_fence);
  if (r != VK_SUCCESS) {
    pica_vk_warn(g_alias_failed, "pica_vk: alias write-back not submitted (%d)\n", r);
    return false;
  }
  // Cleared only after a successful submit. Had it been cleared while recording, a failed submit
  // would leave the image without its layout change for good.
  g_alias.needs_layout = 0;
  double since = 0;
  const char* previous =
      native_set_activity(ACTIVITY_GX, "waiting for the GPU to finish a copy", &since);
  pica_vk_wait_fence(pica_vk.alias_fence);
  native_put_activity(ACTIVITY_GX, previous, since);
  pica_vk_fn.ResetFences(pica_vk.device, 1, &pica_vk.alias_fence);
  // The wait may also end because the GPU was lost, and then the buffer does not hold the picture.
  return !video_gpu_lost_by();
}

}  // namespace

void pica_vk_store_target(const RenderTarget& t, const uint8_t* downloaded, uint8_t* guest) {
  if (t.is_depth)
    store_depth(t, downloaded, guest);
  else
    store_colour(t, downloaded, guest);
}

// Records downloads for the targets drawn in the current batch. Depth buffers are included only if
// their depth is read and they are not a window. Returns true if at least one target found no
// room, so that the caller can download it in a further batch.
bool pica_vk_schedule_downloads() {
  PicaVkTargets& t = pica_vk_targets;
  const uint32_t serial = pica_vk_batch.serial;
  bool missed = false;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& r = t.table[i];
    // Cleared for each target, drawn or not, so that an offset or a miss from an earlier batch is
    // not taken for one of this batch.
    r.ring_offset = -1;
    r.download_missed = 0;
    if (r.drawn_serial != serial || !r.image.image) continue;
    if (!r.is_depth)
      schedule_colour(r);
    else if (r.depth_read && !r.is_window)
      schedule_depth(r);
    missed |= r.download_missed != 0;
  }
  return missed;
}

namespace {

// The download of the target's picture is done once this returns true; it
// is no longer pending either way.
bool take_download(RenderTarget* t) {
  BatchSet& set = pica_vk_sets[t->wb_set];
  if (set.in_flight) {
    double since = 0;
    const char* previous = native_set_activity(
        ACTIVITY_GX, "waiting for the GPU to finish an earlier batch (its set reused)", &since);
    uint64_t wait_start = pica_vk_now_ns();
    pica_vk_wait_fence(set.fence);
    native_put_activity(ACTIVITY_GX, previous, since);
    wait_figure(pica_vk_now_ns() - wait_start);
  }
  t->wb_pending = 0;
  if (video_gpu_lost_by()) {
    // The ring holds nothing the GPU finished: guest memory keeps its bytes
    // and the target uploads them again if it is used.
    t->guest_synced = 0;
    t->guest_generation = 0;
    return false;
  }
  return true;
}

}  // namespace

// Ends a pending download without overwriting newer guest bytes. If the target's memory is
// unchanged, the picture is stored at once; otherwise it is handed to pica_held_take with the
// target's log mark, and the encoder runs through the callback.
void pica_vk_settle_write_back(RenderTarget* t) {
  if (!t->wb_pending) return;
  if (pica_vk_target_unchanged(t)) {
    pica_vk_finish_write_back(t);
    return;
  }
  if (!take_download(t)) return;
  const uint32_t size = pica_vk_target_size(*t);
  // A depth buffer's download is counted when it reaches guest memory.
  pica_held_take(
      t->address, t->address + size, t->log_mark, t->base,
      [&](uint8_t* out) { pica_vk_store_target(*t, t->wb_data, out); }, {},
      t->is_depth ? PICA_ROUTE_DEPTH_DOWNLOAD : -1);
  // Guest memory lacks the picture the image holds: the next sync lands the
  // held picture first and takes what guest memory then holds.
  t->guest_synced = 0;
}

// Delivers a pending download to guest memory, waiting for the GPU if its set is still in flight.
// That wait is part of write_back_ns, since the clock starts before it.
void pica_vk_finish_write_back(RenderTarget* t) {
  const uint64_t start = pica_vk_now_ns();
  if (!take_download(t)) return;
  if (!t->is_depth) dump_surface(*t, t->wb_data);
  const uint32_t size = pica_vk_target_size(*t);
  const PicaStored stored = pica_store_picture(
      t->address, t->address + size, t->log_mark,
      [&](uint8_t* out) { pica_vk_store_target(*t, t->wb_data, out); }, true);
  // Must come before the check of stored below: it sets guest_synced to 1, which an incomplete
  // store then has to take back.
  pica_vk_note_written_back(t);
  if (t->is_depth && stored != PICA_STORED_NONE) pica_route_taken(PICA_ROUTE_DEPTH_DOWNLOAD);
  // Freed memory kept its bytes: the image holds what guest memory lacks.
  if (stored != PICA_STORED_WHOLE) t->guest_synced = 0;
  pica_vk_stats.write_back_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
}

void pica_vk_note_written_back(RenderTarget* t) {
  const uint32_t size = pica_vk_target_size(*t);
  // The generation is read after the pages are marked, so this write is already accounted for in
  // it, and the hash is taken from the bytes as they now stand in guest memory.
  native_mark_pages_written(t->address, t->address + size);
  t->guest_generation = native_page_generation();
  PicaVkStats& st = pica_vk_stats;
  st.bytes_hashed.fetch_add(size, std::memory_order_relaxed);
  uint64_t start = pica_vk_now_ns();
  t->guest_hash = pica_vk_hash64(guest_ptr(t->address), size);
  st.hash_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
  t->fill_pending = 0;
  t->guest_synced = 1;
}

void pica_vk_write_back_overlapping(uint32_t start, uint32_t end, RenderTarget* excluded) {
  // Dirty transfer results and screen pictures too when a target syncs: a
  // copy onto a live target must reach guest memory before the target reads
  // it. Held pictures come first, targets last: older pictures a newer one
  // overlaps were settled when it was made, except those of targets,
  // downloaded at every batch end. A picture the range covers in part is
  // settled (pica_range_reaches_past).
  pica_held_land(start, end);
  const PicaVkBatch& b = pica_vk_batch;
  for (GuestAlias& a : pica_vk_aliases) {
    // Ranges are half open, so pictures that merely touch are skipped. The 64-bit sum keeps one
    // ending at the top of the address space from wrapping to a small end.
    if (!a.valid || !a.dirty || start >= uint64_t(a.address) + a.size || a.address >= end)
      continue;
    // An alias written in the still open batch is not settled, as that would end the batch. It
    // goes to pica_vk_write_back_alias with 0 instead, which returns at once and leaves it dirty.
    if (pica_range_reaches_past(a.address, a.size, start, end) &&
        !(b.open && a.written_serial == b.serial))
      pica_vk_settle_alias(&a);
    else
      pica_vk_write_back_alias(&a, 0);
  }
  pica_vk_write_back_captures(start, end);
  PicaVkTargets& t = pica_vk_targets;
  for (int i = 0; i < t.count; ++i) {
    RenderTarget& r = t.table[i];
    if (!r.wb_pending || &r == excluded) continue;
    const uint32_t size = pica_vk_target_size(r);
    if (start >= uint64_t(r.address) + size || r.address >= end) continue;
    if (pica_range_reaches_past(r.address, size, start, end))
      pica_vk_settle_write_back(&r);
    else
      pica_vk_finish_write_back(&r);
  }
  // Landing runs a second time because the settling above can hand over new held pictures that
  // overlap this range.
  pica_held_land(start, end);
}

namespace {

// The alias's picture, read back whole, in the guest layout at out.
void store_alias(const GuestAlias& a, const std::vector<uint8_t>& image, uint8_t* out) {
  const uint32_t w = a.width, h = a.height;
  const uint32_t bpp = pica_vk_colour_bytes(a.format);
  for (uint32_t i = 0; i < a.detile_height && i < h; ++i) {
    const uint8_t* row = image.data() + uint64_t(h - 1 - i) * w * 4;  // guest row i
    for (uint32_t j = 0; j < a.detile_width && j < w; ++j) {
      const uint64_t at = uint64_t(pica_vk_tile_index(j, i, w)) * bpp;
      // An element that would pass the end of the alias's memory is dropped, so a size that does
      // not cover the full tiled picture cannot lead to a write beyond it.
      if (at + bpp <= a.size) pica_vk_encode_colour(a.format, row + 4 * j, out + at);
    }
  }
}

}  // namespace

void pica_vk_settle_alias(GuestAlias* a) {
  if (!a->valid || !a->dirty) return;
  // Guest memory still hashes to the recorded value, so nothing newer would be overwritten and the
  // picture can go straight there.
  if (pica_vk_hash64(guest_ptr(a->address), a->size) == a->hash) {
    pica_vk_write_back_alias(a, 1);
    return;
  }
  PicaVkBatch& b = pica_vk_batch;
  // The copy that fills the alias is only recorded so far. The read-back submits a command buffer
  // of its own, so the batch has to be ended first or it would read the old image.
  if (b.open && a->written_serial == b.serial) pica_vk_end_batch();
  std::vector<uint8_t> image;
  // A failed read-back leaves the alias valid and dirty, so its picture can still be delivered by
  // a later call.
  if (!pica_vk_read_back_whole(a->image.image, a->width, a->height, &image)) return;
  pica_held_take(
      a->address, pica_range_end(a->address, a->size), a->log_mark, a->base,
      [&](uint8_t* out) { store_alias(*a, image, out); }, pica_vk_alias_lines(*a));
  // The held picture now carries the content, so the alias is retired and no later pass writes it
  // a second time.
  a->valid = a->dirty = 0;
}

void pica_vk_write_back_alias(GuestAlias* a, int may_end_batch) {
  if (!a->dirty) return;
  PicaVkBatch& b = pica_vk_batch;
  if (b.open && a->written_serial == b.serial) {
    // A caller that passes 0 gets no write-back in this case; the alias remains dirty for a later
    // call.
    if (!may_end_batch) return;
    uint64_t start = pica_vk_now_ns();
    pica_vk_end_batch();
    pica_vk_stats.flush_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
  }
  // Dirty stays set until guest memory holds the picture, so a later call
  // can still deliver it.
  uint8_t* guest = guest_ptr(a->address);
  // The whole image first: the store into guest memory waits for no GPU.
  std::vector<uint8_t> image;
  if (!pica_vk_read_back_whole(a->image.image, a->width, a->height, &image)) return;
  const PicaStored stored = pica_store_picture(
      a->address, a->address + a->size, a->log_mark,
      [&](uint8_t* out) { store_alias(*a, image, out); }, true);
  // Freed memory kept its bytes: the alias no longer stands for them.
  if (stored != PICA_STORED_WHOLE) a->valid = 0;
  native_mark_pages_written(a->address, a->address + a->size);
  a->page_generation = native_page_generation();
  PicaVkStats& st = pica_vk_stats;
  st.bytes_hashed.fetch_add(a->size, std::memory_order_relaxed);
  uint64_t start = pica_vk_now_ns();
  // This hash is what pica_vk_settle_alias compares with later to tell whether the guest has
  // changed the bytes.
  a->hash = pica_vk_hash64(guest, a->size);
  st.hash_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
  a->dirty = 0;
}

// Tells whether the open batch holds a copy, not yet in guest memory, that overlaps the range. The
// 64-bit end allows a range that reaches the very top of the 32-bit address space.
bool pica_vk_open_batch_copy_over(uint32_t start, uint64_t end) {
  const PicaVkBatch& b = pica_vk_batch;
  if (!b.open) return false;
  for (const GuestAlias& a : pica_vk_aliases)
    if (a.valid && a.dirty && a.written_serial == b.serial && a.address < end &&
        start < uint64_t(a.address) + a.size)
      return true;
  return false;
}

bool pica_vk_read_back_image(VkImage image, uint32_t width, uint32_t height,
                             const PicaVkImagePart& part) {
  if (!make_alias_resources()) {
    pica_vk_warn(g_alias_unavailable, "pica_vk: alias write-back unavailable\n");
    return false;
  }
  // Larger than the alias image: in parts of at most 1024 x 1024.
  for (uint32_t y0 = 0; y0 < height; y0 += ALIAS_SIDE) {
    const uint32_t ph = height - y0 < ALIAS_SIDE ? height - y0 : ALIAS_SIDE;
    for (uint32_t x0 = 0; x0 < width; x0 += ALIAS_SIDE) {
      const uint32_t pw = width - x0 < ALIAS_SIDE ? width - x0 : ALIAS_SIDE;
      if (!read_image_part(image, x0, y0, pw, ph)) return false;
      // The callback must use or copy the bytes before it returns, as the next part overwrites the
      // same buffer. If a later part fails, the earlier ones have already been passed on although
      // the result is false.
      part(x0, y0, pw, ph, g_alias.buffer.mapped);
    }
  }
  return true;
}

bool pica_vk_read_back_whole(VkImage image, uint32_t width, uint32_t height,
                             std::vector<uint8_t>* texels) {
  texels->resize(uint64_t(width) * height * 4);
  return pica_vk_read_back_image(
      image, width, height,
      [&](uint32_t x0, uint32_t y0, uint32_t pw, uint32_t ph, const uint8_t* part) {
        // Moves each packed part row to its place in the whole picture. At width 1500, row 2 of
        // the part at x0 = 1024, y0 = 0 starts at texel 2 * 1500 + 1024 = 4024, byte 16096.
        for (uint32_t r = 0; r < ph; ++r)
          memcpy(texels->data() + ((uint64_t(y0) + r) * width + x0) * 4,
                 part + uint64_t(r) * pw * 4, uint64_t(pw) * 4);
      });
}

void pica_vk_reread_write_back_switches() {
  // Also restarts the dump counter, so a new sequence begins again at number 000.
  g_dump = DumpSwitches{};
  g_ring_full.count.store(0);
  g_alias_unavailable.count.store(0);
  g_alias_failed.count.store(0);
}

// Tests: the alias write-back's own image and buffer go with the device.
void pica_vk_release_alias_resources() {
  pica_vk_destroy_image(&g_alias.image);
  pica_vk_destroy_host_buffer(&g_alias.buffer);
  // An image created later starts without the general layout, so the next read-back has to record
  // the change again.
  g_alias.needs_layout = 1;
}
