// The drawing and copying operations the frame builds its picture from: CPU
// pictures uploaded, captures drawn upright, FSR, textured rectangles, frozen
// copies and the game layer's pictures. Each records into the presenter's
// command buffer; the frame decides the order.
#include <cmath>
#include <cstring>

#include "game/game.h"
#include "overlay/overlay.h"
#include "render/render.h"
#include "settings/settings.h"
#include "video/video_internal.h"

// Records Vulkan commands that turn captures, CPU pixels and game pictures into images a shader
// can sample, and draws them as textured quads. The passes share the image slots in
// video_vk_pass_images and the presenter's command buffer. An offscreen pass sizes its image,
// begins rendering on it, draws one quad, ends rendering and then moves the image to the
// shader-read layout. Uploads and copies go through transfer layouts instead and have to be
// recorded outside a rendering. Null results, a cleared shown flag or an unset held_valid tell the
// caller that there is no picture to use.
VideoVkPassImages video_vk_pass_images;

// Waits on all commands on both sides, so callers state only layouts and access masks, not
// pipeline stages. It covers one mip level and one layer of a colour image and hands nothing to
// another queue family.
void video_vk_image_barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from,
                            VkImageLayout to, VkAccessFlags src, VkAccessFlags dst) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                       0, 0, nullptr, 0, nullptr, 1, &b);
}

// The initialiser is positional: the entries have to stay in the order of the struct's fields.
VideoFrameCalls video_frame_default_calls() {
  return {pica_vk_lock_captures, pica_vk_find_capture, qm_screen_rect_override_stub,
          qm_layout_frame,       OverlayRenderVulkan,  vkWaitForFences,
          vkAcquireNextImageKHR, vkQueueSubmit,        vkQueuePresentKHR,
          vkCmdPushConstants};
}
// Passes look captures and game pictures up through this table, so replacing an entry changes
// where their input comes from without touching the passes.
VideoFrameCalls video_frame_calls = video_frame_default_calls();

namespace {

// Whether a rendering was begun and how it ends: draws outside one are not recorded.
enum class Rendering { none, dynamic, pass } g_rendering = Rendering::none;

VkCommandBuffer cmd() { return video_vk.command_buffer; }

void barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
             VkAccessFlags dst) {
  video_vk_image_barrier(cmd(), image, from, to, src, dst);
}

constexpr VkImageLayout kShaderRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkImageLayout kAttachment = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;

// Coming from the undefined layout lets the driver drop the old pixels, so whoever draws next has
// to clear the image or cover all of it.
void to_attachment(VkImage image) {
  barrier(image, VK_IMAGE_LAYOUT_UNDEFINED, kAttachment, VK_ACCESS_SHADER_READ_BIT,
          VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
}

void attachment_to_shader_read(VkImage image) {
  barrier(image, kAttachment, kShaderRead, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
          VK_ACCESS_SHADER_READ_BIT);
}

// Makes the image again unless it already has that size.
bool ensure_image(VideoVkImage* im, int width, int height, VkImageUsageFlags usage) {
  // An undefined format marks an empty slot, so a zeroed image never counts as a match. Usage
  // flags are not compared: each slot has to be asked for with the same usage every time.
  if (im->format != VK_FORMAT_UNDEFINED && im->width == width && im->height == height) return true;
  // The old image goes at once, not after a delay, so the GPU must have finished with it before
  // this is called.
  video_image_destroy(im);
  if (video_vk_create_image(im, width, height, VK_FORMAT_R8G8B8A8_UNORM, usage) == 0) return true;
  *im = VideoVkImage{};
  return false;
}

}  // namespace

// Expects the pixels at staging_offset in the shared upload buffer by the time the commands run.
// The whole image is replaced, and it ends up ready for sampling.
void video_vk_upload_image(const VideoVkImage& image, VkDeviceSize staging_offset) {
  barrier(image.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  // Row length and image height stay zero, which tells Vulkan that the rows are tightly packed at
  // the image's width.
  VkBufferImageCopy region{};
  region.bufferOffset = staging_offset;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {uint32_t(image.width), uint32_t(image.height), 1};
  vkCmdCopyBufferToImage(cmd(), video_vk.upload.buffer, image.image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  barrier(image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kShaderRead,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
}

// Starts a rendering by one of two routes, a render pass object or dynamic rendering, and
// remembers which, because each needs its own end call. The view's image must already be in the
// attachment layout.
void video_vk_begin_rendering(VkImageView view, VkFormat format, uint32_t width, uint32_t height,
                              VkAttachmentLoadOp load, float clear_alpha) {
  VkClearValue clear{};
  clear.color.float32[3] = clear_alpha;
  // Cleared first so that a failed render pass leaves none: later quads are then skipped and the
  // end call records nothing.
  g_rendering = Rendering::none;
  if (pica_vk_vk11_mode.load(std::memory_order_relaxed)) {
    VkRenderPass pass =
        video_vk_render_pass(format, kAttachment, load, VK_FORMAT_UNDEFINED, 0, 0, 0);
    // The clear value is handed over only when the load operation really clears.
    if (!pass || !video_vk_begin_render_pass(cmd(), pass, view, VK_NULL_HANDLE, width, height,
                                             load == VK_ATTACHMENT_LOAD_OP_CLEAR ? &clear
                                                                                 : nullptr))
      return;
    g_rendering = Rendering::pass;
  } else {
    VkRenderingAttachmentInfo att{};
    att.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    att.imageView = view;
    att.imageLayout = kAttachment;
    att.loadOp = load;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.clearValue = clear;
    VkRenderingInfo ri{};
    ri.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    ri.renderArea = {{0, 0}, {width, height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    vkCmdBeginRendering(cmd(), &ri);
    g_rendering = Rendering::dynamic;
  }
  // Viewport and scissor are set for the full target on every begin, so quads need not set them.
  VkViewport vp{0, 0, float(width), float(height), 0, 1};
  VkRect2D scissor{{0, 0}, {width, height}};
  vkCmdSetViewport(cmd(), 0, 1, &vp);
  vkCmdSetScissor(cmd(), 0, 1, &scissor);
}

// The transition discards the former contents, so VK_ATTACHMENT_LOAD_OP_LOAD would not bring back
// earlier pixels. The passes here use DONT_CARE and then draw over the whole image.
void video_vk_begin_image_rendering(const VideoVkImage& image, VkAttachmentLoadOp load,
                                    float clear_alpha) {
  to_attachment(image.image);
  video_vk_begin_rendering(image.view, image.format, uint32_t(image.width),
                           uint32_t(image.height), load, clear_alpha);
}

// Has to come before any layout change of the target, since the passes' image barriers do not
// belong inside a rendering. Resetting the state makes a second call harmless.
void video_vk_end_rendering() {
  if (g_rendering == Rendering::pass) vkCmdEndRenderPass(cmd());
  if (g_rendering == Rendering::dynamic) vkCmdEndRendering(cmd());
  g_rendering = Rendering::none;
}

// Draws one picture into rectangle r, given in target pixels. Everything the shaders need travels
// in one pushed descriptor and one block of push constants, so quads in the same rendering don't
// depend on each other.
void video_vk_draw_quad(VkPipeline pipeline, VkImageView view, float source_width,
                        float source_height, VkImageLayout layout, int rotate, float target_width,
                        float target_height, const ScreenRect& r, int filter, int alpha_mode,
                        const float* extra, int colours) {
  // Written as !(x >= 1) so that a NaN size is refused as well as one below a pixel.
  if (!r.shown || !(r.width >= 1) || !(r.height >= 1) || g_rendering == Rendering::none) return;
  VkCommandBuffer cb = cmd();
  VideoVkPresenter& v = video_vk;
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  VkDescriptorImageInfo ii{v.sampler, view, layout};
  VkWriteDescriptorSet w{};
  w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  w.dstBinding = 0;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &ii;
  video_vk_push_descriptors(&video_vk_frame_pools, cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                            v.picture_layout, 0, 1, &w);
  VideoPresentBlock p{};
  // Turns pixels into clip coordinates from -1 to 1. With a target 400 wide, x = 100 and width =
  // 200, the left edge is 2 * 0.25 - 1 = -0.5 and the right edge 2 * 0.75 - 1 = 0.5.
  p.dst[0] = 2 * (r.x / target_width) - 1;
  p.dst[1] = 2 * (r.y / target_height) - 1;
  p.dst[2] = 2 * ((r.x + r.width) / target_width) - 1;
  p.dst[3] = 2 * ((r.y + r.height) / target_height) - 1;
  p.src[0] = source_width;
  p.src[1] = source_height;
  // Target pixels per source pixel: a source 400 wide drawn 800 wide gives 2.
  p.src[2] = r.width / source_width;
  p.src[3] = r.height / source_height;
  p.mode[0] = filter;
  p.mode[1] = alpha_mode;
  p.mode[2] = rotate;
  p.mode[3] = colours;
  // extra must point to at least as many bytes as the block's field holds. With null, the field
  // stays zero.
  if (extra) memcpy(p.extra, extra, sizeof p.extra);
  vkCmdPushConstants(cb, v.picture_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                     0, sizeof p, &p);
  // Four vertices without a vertex buffer: the corners come from the pushed rectangle.
  vkCmdDraw(cb, 4, 1, 0, 0);
}

// Accepts a capture only if its shape fits the screen. Captures lie on their side, so their width
// is matched to the 240 side and their height to screen_width. Cross-multiplying in 64 bits avoids
// rounding and overflow: for a 400 wide screen, a 480x800 capture gives 800 * 240 = 192000 and 400
// * 480 = 192000, so any evenly scaled size passes.
int video_capture_matches_screen(uint32_t address, uint32_t format, int valid, int screen_width) {
  if (!valid || (format != 1 && format != 2)) return 0;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t cw = 0, ch = 0;
  if (!video_frame_calls.find_capture(address, &view, &cw, &ch)) return 0;
  // An empty capture would match any screen (0 = 0).
  return cw && ch && uint64_t(ch) * 240 == uint64_t(screen_width) * cw ? 1 : 0;
}

// Turns a sideways capture into an upright picture in slot index, applying colour adjustment and
// optional FXAA on the way. Null means that the capture did not match or the image could not be
// made.
const VideoVkImage* video_vk_render_capture(int index, uint32_t address, uint32_t format,
                                            int valid, int screen_width) {
  if (!video_capture_matches_screen(address, format, valid, screen_width)) return nullptr;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t cw = 0, ch = 0;
  // The check above keeps the view and size to itself, so they are fetched again here.
  video_frame_calls.find_capture(address, &view, &cw, &ch);
  VideoVkImage* im = &video_vk_pass_images.capture[index];
  // Width and height swap because of the quarter turn: a 480x800 capture fills an 800x480 image.
  // The transfer source usage is there so that video_vk_copy_capture can read it.
  if (!ensure_image(im, int(ch), int(cw),
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT))
    return nullptr;
  video_vk_begin_image_rendering(*im, VK_ATTACHMENT_LOAD_OP_DONT_CARE, 1);
  float adjust[4] = {};
  const int colours = qm_settings_color_adjust(adjust) ? 1 : 0;
  const ScreenRect whole{0, 0, float(ch), float(cw), 1};
  // The capture is sampled in the general layout, so it has to be in that layout when the commands
  // run, unlike the passes' own images.
  video_vk_draw_quad(video_vk.pipelines[VIDEO_PIPE_PLAIN_INTERMEDIATE], view, float(cw), float(ch),
                     VK_IMAGE_LAYOUT_GENERAL, 1, float(ch), float(cw), whole,
                     qm_settings_fxaa() ? VIDEO_FILTER_FXAA : VIDEO_FILTER_NEAREST, 0,
                     colours ? adjust : nullptr, colours);
  video_vk_end_rendering();
  attachment_to_shader_read(im->image);
  return im;
}

// Scales source to the size of rect and leaves the result in fsr[index]. rect is both input and
// output: the caller gets back the rounded rectangle, which matches the new image pixel for pixel.
void video_vk_upscale_pass(int index, const VideoVkImage& source, ScreenRect* rect) {
  if (!rect->shown) return;
  // Rounds to the nearest whole pixel, halves upwards: 10.5 becomes 11 and 799.6 becomes 800.
  rect->x = floorf(rect->x + 0.5f);
  rect->y = floorf(rect->y + 0.5f);
  rect->width = floorf(rect->width + 0.5f);
  rect->height = floorf(rect->height + 0.5f);
  VideoVkImage* out = &video_vk_pass_images.fsr[index];
  if (!(rect->width >= 1) || !(rect->height >= 1) ||
      !ensure_image(out, int(rect->width), int(rect->height),
                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) {
    // Tells the caller through the rectangle itself that there is nothing to draw.
    rect->shown = 0;
    return;
  }
  video_vk_begin_image_rendering(*out, VK_ATTACHMENT_LOAD_OP_DONT_CARE, 1);
  // The upscale shader gets the output size here, next to the source size in the ordinary block.
  const float extra[4] = {rect->width, rect->height, 0, 0};
  const ScreenRect whole{0, 0, rect->width, rect->height, 1};
  video_vk_draw_quad(video_vk.pipelines[VIDEO_PIPE_FSR_UPSCALE], source.view, float(source.width),
                     float(source.height), kShaderRead, 0, rect->width, rect->height, whole, 0, 0,
                     extra, 0);
  video_vk_end_rendering();
  attachment_to_shader_read(out->image);
}

// Keeps a copy of source from first_column to its right edge, at the same position. The source
// must be in the shader-read layout, is returned to it, and needs transfer source usage.
void video_vk_copy_capture(int copy, const VideoVkImage& source, uint32_t first_column) {
  VideoVkPassImages& p = video_vk_pass_images;
  VideoVkImage* im = &p.held[copy];
  // A new size means a new image without pixels, so the old copy stops counting even if the steps
  // below give up.
  if (im->width != source.width || im->height != source.height) p.held_valid[copy] = false;
  if (!ensure_image(im, source.width, source.height,
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT))
    return;
  // Nothing lies to the right of the edge. Leaving here also keeps the subtraction for the extent
  // from wrapping round.
  if (first_column >= uint32_t(source.width)) return;
  barrier(source.image, kShaderRead, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
          VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  // The undefined old layout gives up the former pixels, so only the columns copied now are
  // defined afterwards.
  barrier(im->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  VkImageCopy region{};
  region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.srcOffset = region.dstOffset = {int32_t(first_column), 0, 0};
  // With a source 800 wide and first_column 600, 200 columns are copied.
  region.extent = {uint32_t(source.width) - first_column, uint32_t(source.height), 1};
  vkCmdCopyImage(cmd(), source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, im->image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  barrier(source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kShaderRead,
          VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT);
  barrier(im->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kShaderRead,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  // Set when the copy is recorded, not when the GPU has run it; later draws in the same command
  // buffer are ordered by the barrier above.
  p.held_valid[copy] = true;
}

// Uploads a game picture only when its generation number changes and otherwise returns the image
// from last time. Generation 0 means no picture, and the cached image is then left alone.
const VideoVkImage* video_vk_upload_game_image(int index) {
  VideoVkPassImages& p = video_vk_pass_images;
  const uint8_t* pixels = nullptr;
  int w = 0, h = 0;
  const int generation = video_frame_calls.game_picture(index, &pixels, &w, &h);
  if (generation == 0) return nullptr;
  VideoVkImage* im = &p.game[index];
  // An unchanged generation with an empty slot means the last attempt failed or had no pixels, so
  // null is returned again.
  if (uint32_t(generation) == p.game_generation[index])
    return im->format != VK_FORMAT_UNDEFINED ? im : nullptr;
  // Stored before the work starts, so a failed upload is not retried every frame but only with the
  // next generation.
  p.game_generation[index] = uint32_t(generation);
  // The GPU may still read the old picture of the last frame: the fence was
  // waited for before recording began.
  video_image_destroy(im);
  video_vk_destroy_host_buffer(&p.game_upload[index]);
  if (!pixels || w <= 0 || h <= 0) return nullptr;
  static const char* const calls[4] = {"vkCreateBuffer(dev, &bi, NULL, &gp_buf)",
                                       "vkAllocateMemory(dev, &mai, NULL, &gp_mem)",
                                       "vkBindBufferMemory(dev, gp_buf, gp_mem, 0)",
                                       "vkMapMemory(dev, gp_mem, 0, size, 0, &map)"};
  // Widened before multiplying so that large sizes don't overflow an int. At four bytes a pixel,
  // 1024x512 needs 2097152 bytes, and pixels must hold that many without row padding.
  const VkDeviceSize bytes = VkDeviceSize(w) * VkDeviceSize(h) * 4;
  if (video_vk_create_host_buffer(&p.game_upload[index], bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                  calls) != 0)
    return nullptr;
  // The buffer outlives this call because the GPU reads it only when the commands run; it is freed
  // at the next generation.
  memcpy(p.game_upload[index].mapped, pixels, size_t(bytes));
  if (video_vk_create_image(im, w, h, VK_FORMAT_R8G8B8A8_UNORM,
                            VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) != 0) {
    *im = VideoVkImage{};
    video_vk_destroy_host_buffer(&p.game_upload[index]);
    return nullptr;
  }
  // The source access is 0 because the image is brand new and has no earlier use to wait for.
  barrier(im->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
          VK_ACCESS_TRANSFER_WRITE_BIT);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {uint32_t(w), uint32_t(h), 1};
  vkCmdCopyBufferToImage(cmd(), p.game_upload[index].buffer, im->image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  barrier(im->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kShaderRead,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  return im;
}
