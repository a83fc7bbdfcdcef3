// What the presenter would take for a screen buffer: the renderer's valid
// capture of it, read back and laid out as the buffer's own bytes, for the
// tests that hold the screen to guest memory. Vulkan reads the image on the
// test device's queue; OpenGL reads the texture in the context that stands
// for the presenter's, as the presenter samples it.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/render/gl_contexts.h"
#include "tests/render/screen_steps.h"

namespace qmtest::screen {

struct CapturePicture {
  uint32_t width = 0, height = 0;  // guest pixels
  uint32_t format = 0;             // the output format of the transfer that made it
  std::vector<uint8_t> bytes;      // linear rows, top down, in that format
};

// One RGBA8 texel as a pixel of a colour format: each channel keeps its top
// bits, as a transfer converts.
inline void capture_pixel(const uint8_t* rgba, uint32_t format, uint8_t* out) {
  const uint32_t r = rgba[0], g = rgba[1], b = rgba[2], a = rgba[3];
  if (format == 0) {
    out[0] = uint8_t(a), out[1] = uint8_t(b), out[2] = uint8_t(g), out[3] = uint8_t(r);
    return;
  }
  if (format == 1) {
    out[0] = uint8_t(b), out[1] = uint8_t(g), out[2] = uint8_t(r);
    return;
  }
  const uint32_t word = format == 2   ? (r >> 3) << 11 | (g >> 2) << 5 | b >> 3
                        : format == 3 ? (r >> 3) << 11 | (g >> 3) << 6 | (b >> 3) << 1 | a >> 7
                                      : (r >> 4) << 12 | (g >> 4) << 8 | (b >> 4) << 4 | a >> 4;
  out[0] = uint8_t(word), out[1] = uint8_t(word >> 8);
}

// Texels as read back (w x f by h x f, the first row read the picture's
// last guest row: both renderers keep a target upside down) into the
// buffer's linear rows; at a factor above 1 a guest pixel is the first
// texel of its block.
inline void lay_out_capture(const uint8_t* texels, uint32_t f, CapturePicture* out) {
  static constexpr uint32_t kBytes[8] = {4, 3, 2, 2, 2, 0, 0, 0};
  const uint32_t w = out->width, h = out->height, bpp = kBytes[out->format & 7];
  out->bytes.assign(uint64_t(w) * h * bpp, 0);
  if (!bpp) return;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      capture_pixel(texels + ((uint64_t(h - 1 - y) * f * w * f) + uint64_t(x) * f) * 4, out->format,
                    out->bytes.data() + (uint64_t(y) * w + x) * bpp);
}

inline bool read_vk_capture(uint32_t address, CapturePicture* out) {
  bool found = false;
  pica_vk_lock_captures(1);
  VkImageView view = VK_NULL_HANDLE;
  uint32_t tw = 0, th = 0;
  const ScreenCapture* slot = nullptr;
  if (pica_vk_find_capture(address, &view, &tw, &th))
    for (const ScreenCapture& s : pica_vk_captures.slot)
      if (!slot && s.valid && s.image.view == view) slot = &s;
  if (slot && slot->scale > 0) {
    const VkTestDevice& d = *vk_device;
    VkBufferRes buffer = d.make_buffer(VkDeviceSize(tw) * th * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    VkCommandBuffer cb = d.begin_commands();
    // After the capture's own copy, submitted earlier on this queue.
    VkMemoryBarrier before{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_MEMORY_WRITE_BIT,
                           VK_ACCESS_TRANSFER_READ_BIT};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         1, &before, 0, nullptr, 0, nullptr);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {tw, th, 1};
    vkCmdCopyImageToBuffer(cb, slot->image.image, VK_IMAGE_LAYOUT_GENERAL, buffer.buffer, 1, &copy);
    VkMemoryBarrier after{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &after, 0, nullptr, 0, nullptr);
    vkEndCommandBuffer(cb);
    VkFence fence = d.make_fence();
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    // The presenter's order: the capture lock, then the queue's.
    video_vk_lock_queue();
    const VkResult r = vkQueueSubmit(d.queue, 1, &si, fence);
    video_vk_unlock_queue();
    if (r == VK_SUCCESS &&
        vkWaitForFences(d.device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS) {
      out->width = slot->width;
      out->height = slot->height;
      out->format = uint32_t(slot->format);
      lay_out_capture(static_cast<const uint8_t*>(buffer.mapped), uint32_t(slot->scale), out);
      found = true;
    }
    vkDestroyFence(d.device, fence, nullptr);
    vkFreeCommandBuffers(d.device, d.pool, 1, &cb);
    d.destroy(buffer);
  }
  pica_vk_lock_captures(0);
  return found;
}

// In the context that stands for the presenter's: on the inline road this
// thread is the GX thread, whose own context is made current again after.
inline bool read_gl_capture(uint32_t address, CapturePicture* out) {
  const bool gx_context = pica_gl_context_current();
  if (qmtest::gl_contexts_bind(qmtest::GL_CONTEXT_ROOT) != 0) return false;
  bool found = false;
  pica_gl_lock_captures(1);
  uint32_t texture = 0;
  int32_t tw = 0, th = 0;
  GLsync fence = nullptr;
  const PicaGlCapture* slot = nullptr;
  if (pica_gl_find_capture(address, &texture, &tw, &th, &fence))
    for (const PicaGlCapture& s : pica_gl_captures)
      if (!slot && s.valid && s.texture == texture) slot = &s;
  if (slot && slot->width && tw > 0 && th > 0) {
    if (fence) video_gl.ClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 30000000000ull);
    GLuint framebuffer = 0;
    video_gl.GenFramebuffers(1, &framebuffer);
    video_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    video_gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture,
                                  0);
    std::vector<uint8_t> texels(size_t(tw) * size_t(th) * 4);
    video_gl.ReadPixels(0, 0, tw, th, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    video_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    video_gl.DeleteFramebuffers(1, &framebuffer);
    out->width = slot->width;
    out->height = slot->height;
    out->format = slot->format;
    lay_out_capture(texels.data(), uint32_t(tw) / slot->width, out);
    found = true;
  }
  pica_gl_lock_captures(0);
  if (gx_context)
    qmtest::gl_contexts_bind(qmtest::GL_CONTEXT_3D);
  else
    qmtest::gl_contexts_release();
  return found;
}

// The picture the presenter would take for the buffer at `address`: false
// without a valid capture there (or on the software renderer, which has none).
inline bool read_capture(uint32_t address, CapturePicture* out) {
  if (renderer_kind == "vulkan" && vk_device) return read_vk_capture(address, out);
  if (renderer_kind == "opengl") return read_gl_capture(address, out);
  return false;
}

}  // namespace qmtest::screen
