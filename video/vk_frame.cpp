// The frame's Vulkan phase: keeps the swapchain matched to the settings and
// the window, waits for the last frame, records the screens in the chosen
// layout and mode, then submits and presents on the queue it shares with the
// GX thread.
#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/game.h"
#include "gpu/gpu.h"
#include "hle/hle.h"
#include "overlay/overlay.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "settings/settings.h"
#include "video/video_internal.h"

// Draws and shows one frame. video_vk_present_frame lets upkeep bring the swapchain into line,
// waits for the last frame's fence, acquires an image, records the screens and what lies over
// them, then submits and presents under the queue lock. The frames share one command buffer, one
// fence and one set of descriptor pools, so none of these may be reused before the fence is
// signalled. Once the fence is reset, a path has to submit with it or replace it, or the next wait
// would not return. g_vk_frame carries what is remembered between frames.
PushDescriptorPool video_vk_frame_pools;
VideoVkFrameRecord video_vk_frame_record;

namespace {

// The status image at its largest scale, 4: 240 * 4 by 22 * 4 pixels of 4 bytes.
constexpr int STATUS_MAX_BYTES = 960 * 88 * 4;
constexpr char kDrawing[] = "drawing the frame (the screens, the HUD, the menus)";

// Read from the environment once. Releasing the frame state clears read, so the next frame after
// that reads the switches again.
struct FrameSwitches {
  bool read = false;
  float knee = 0.75f, desat = 0.5f;
  double limiter = 0;  // presents per second, 0 off
  int hold_ms = 0;
  std::vector<double> dump_times;  // ZUM_HDR_DUMP
  // Once read, 0 or less writes each dump to files at once, and N above 0 first collects N
  // pictures in memory.
  int dump_hold = -2;              // ZUM_HDR_DUMP_HOLD, -2 unread
};

// A dump takes two steps: record_hdr_dump adds the copies to the frame's commands and sets peak,
// and after the present video_hdr_dump waits for the GPU and reads the buffer.
struct HdrDump {
  double clock_start = -1;
  size_t next = 0;  // the next time of the list not yet used
  VideoVkHostBuffer buffer;
  uint32_t width = 0, height = 0;  // of the pictures in the buffer
  float paper = 0, peak = -1, knee = 0, desat = 0;  // peak -1: nothing pending
  int counter = 0;
  // ZUM_HDR_DUMP_HOLD: pictures collected in memory.
  std::vector<uint8_t> held;
  uint32_t held_w = 0, held_h = 0;
  int held_count = 0;
  bool hold_done = false;
};

struct VkFrameState {
  FrameSwitches sw;
  bool menu_was_open = false;
  // The pair seen last, the time it last changed and the pair last logged. Together they hold the
  // log line back until a moving slider has rested.
  float depth = -1;
  int swap = -1;
  double pair_since = 0;
  float logged_depth = -1;
  int logged_swap = -1;
  double last_mode_check = 0;
  uint32_t checkpoint = 0;
  bool bottom_uploaded_once = false;
  double limiter_last = 0;
  double hold_average = 0;
  // While this is -1, the first result is logged only if presenting holds the queue long.
  int hold_flag_last = -1;  // unset
  // Far in the past, so the first suboptimal present is not held back by the limit of one remake a
  // second.
  double last_suboptimal_remake = -1e9;
  bool remake_after_failed_submit = false;
  HdrDump dump;
};
VkFrameState g_vk_frame;
uint8_t g_status_pixels[STATUS_MAX_BYTES];

VkDevice frame_device() { return video_vk_shared.device.load(std::memory_order_relaxed); }

// Gives the fallback for a variable that is unset, empty, not a number, infinite or NaN. Text
// after a leading number is ignored, so "0.5x" gives 0.5.
double env_number(const char* name, double fallback) {
  const char* s = getenv(name);
  if (!s || !*s) return fallback;
  char* end = nullptr;
  double d = strtod(s, &end);
  return end != s && std::isfinite(d) ? d : fallback;
}

void read_frame_switches() {
  FrameSwitches& sw = g_vk_frame.sw;
  if (sw.read) return;
  sw.read = true;
  // A knee of 1 or more, or a negative one, leaves the tone curve undefined.
  sw.knee = float(env_number("ZUM_HDR_KNEE", 0.75));
  sw.knee = sw.knee < 0 ? 0 : sw.knee > 0.99f ? 0.99f : sw.knee;
  sw.desat = float(env_number("ZUM_HDR_DESAT", 0.5));
  sw.desat = sw.desat < 0 ? 0 : sw.desat > 1 ? 1 : sw.desat;
  sw.limiter = env_number("ZUM_TEST_LIMITER", 0);
  sw.hold_ms = int(env_number("ZUM_PRESENT_HOLD_MS", 0));
  // A list such as "3,7.5" gives the times 3 and 7.5. They are used in the order written, so a
  // time smaller than the one before it is due at once.
  if (const char* s = getenv("ZUM_HDR_DUMP")) {
    while (*s) {
      char* end = nullptr;
      double t = strtod(s, &end);
      // strtod made no progress: without this the loop would not end. The times read so far are
      // kept.
      if (end == s) break;
      sw.dump_times.push_back(t);
      s = *end == ',' ? end + 1 : end;
    }
  }
}

// The marks of one frame share its number and differ in kind, so a report after a lost GPU shows
// how far that frame got.
void checkpoint(VkCommandBuffer cb, uint32_t kind) {
  if (video_vk_has_checkpoints())
    video_vk_checkpoint(cb, video_checkpoint_marker(kind, g_vk_frame.checkpoint));
}

// The frame fence without a time limit, with the waits' shared retry rule.
VkResult wait_frame_fence() {
  return VkResult(video_vk_wait_with_retries(
      "vkWaitForFences",
      [](void*) {
        return int32_t(video_frame_calls.wait_for_fences(frame_device(), 1, &video_vk.fence,
                                                         VK_TRUE, UINT64_MAX));
      },
      nullptr));
}

void add_ms(std::atomic<double>& total, double seconds) {
  double old = total.load(std::memory_order_relaxed);
  // A failed exchange loads the current total into old, so the sum is worked out afresh and no
  // other thread's addition is lost.
  while (!total.compare_exchange_weak(old, old + seconds * 1000.0)) {
  }
}

// A remake of the upkeep: a new surface when the old one was lost.
int remake(const char* lost_step) {
  ++video_vk_frame_record.remakes;
  // On failure the result is that of video_picture_lost; upkeep gives up when it is 0 and goes on
  // otherwise.
  if (video_vk_recover_swapchain() != 0) return video_picture_lost(lost_step);
  return 1;
}

bool window_minimized() {
  return video_sdl_window && (SDL_GetWindowFlags(video_sdl_window) & SDL_WINDOW_MINIMIZED);
}

// Steps before anything is recorded; 1 go on, 0 lost, -1 nothing to draw this tick.
int upkeep() {
  VideoVkPresenter& v = video_vk;
  VideoVkShared& sh = video_vk_shared;
  const bool up = sh.presenter_up.load() != 0;
  const bool menu_open = OverlayVisible() != 0;
  // Only on the tick the menu opens, so an open menu does not pay for a probe on each frame.
  if (menu_open && !g_vk_frame.menu_was_open) {
    double since = 0;
    const char* prev = native_set_activity(
        ACTIVITY_MAIN, "checking for HDR (DXGI, the display configuration)", &since);
    video_probe_hdr();
    native_put_activity(ACTIVITY_MAIN, prev, since);
  }
  g_vk_frame.menu_was_open = menu_open;

  if (v.swapchain && up) {
    // The setting alone is not enough: without the offer and mode13, wanted stays false and no
    // swapchain is remade for an HDR that cannot be had.
    const bool wanted = qm_settings_hdr(nullptr, nullptr) && v.hdr_offer == 2 && v.mode13;
    if (wanted != (v.hdr_mode != 0)) {
      if (!remake(wanted ? "an HDR swapchain" : "a swapchain without HDR")) return 0;
      // The offer was probed earlier: a surface that no longer gives HDR is
      // probed again, or the next tick would remake once more.
      if (wanted && v.hdr_mode == 0) video_probe_hdr();
    }
  }
  // The remake has to leave sh.stereo equal to the wanted mode, or each tick would remake the
  // swapchain again.
  if (v.swapchain && up && video_stereo_wanted() != sh.stereo.load()) {
    if (!remake("a swapchain for stereoscopic 3D turned on, off or to the other width")) return 0;
  }
  float depth = 0;
  int swap = 0;
  if (sh.stereo.load() && qm_settings_stereo(&depth, &swap)) {
    const double now = video_now_seconds();
    // A change restarts the clock, and the line is logged once the pair has stood still for a
    // second. Dragging the slider thus writes one line, not one for each step.
    if (depth != g_vk_frame.depth || swap != g_vk_frame.swap) {
      g_vk_frame.depth = depth;
      g_vk_frame.swap = swap;
      g_vk_frame.pair_since = now;
    } else if ((depth != g_vk_frame.logged_depth || swap != g_vk_frame.logged_swap) &&
               now - g_vk_frame.pair_since >= 1.0) {
      fprintf(stderr, "video: stereoscopic 3D depth %d%% (the 3DS's 3D slider), eyes %s\n",
              int(lround(double(depth) * 100)), swap ? "swapped" : "as they are");
      g_vk_frame.logged_depth = depth;
      g_vk_frame.logged_swap = swap;
    }
  }
  // After a minimize (or a failed creation) there is no swapchain: one is
  // made as soon as the window has a size again.
  if ((!v.swapchain || v.width == 0 || v.height == 0) && !v.surface_lost && !window_minimized()) {
    if (!remake("a swapchain for the window back from a minimize")) return 0;
  }
  if (g_vk_frame.remake_after_failed_submit) {
    // The image acquired for the failed submission was never presented.
    g_vk_frame.remake_after_failed_submit = false;
    if (!remake("a swapchain after a failed submission")) return 0;
  }
  // Set when an acquire or a present reported the surface lost. The check for a missing swapchain
  // above leaves this case out, since a swapchain cannot be made on a lost surface.
  if (v.surface_lost) {
    ++video_vk_frame_record.remakes;
    if (video_vk_new_surface() != 0) return video_picture_lost("the window's new surface");
  }
  video_vk_swapchain_line_tick();
  const double now = video_now_seconds();
  // The display's refresh rate and modes can change while the game runs, so they are asked for
  // again, but at most about once a second.
  if (v.swapchain && now - g_vk_frame.last_mode_check > 1.0) {
    g_vk_frame.last_mode_check = now;
    double since = 0;
    const char* prev = native_set_activity(
        ACTIVITY_MAIN, "checking the display's refresh rate and present modes", &since);
    const int mode = video_choose_present_mode();
    native_put_activity(ACTIVITY_MAIN, prev, since);
    if (mode != int(v.present_mode)) {
      if (!remake("a swapchain for the display's new present mode")) return 0;
    }
    // A remake can return 1 and still leave no swapchain, so this is checked before anything uses
    // it.
    if (!v.swapchain) return -1;
  }
  // A window without a size is no error: the tick draws nothing and video_vk_present_frame still
  // returns 1.
  if (!v.swapchain || v.width == 0 || v.height == 0) return -1;
  return 1;
}

// The size of the picture drawn for one eye, which in stereo can differ from the swapchain's.
struct Eye {
  uint32_t w, h;
};

// Step 19: the status image, made and uploaded when its text or size changed.
void update_status_image(VkCommandBuffer, uint32_t H) {
  VideoVkImage& st = video_vk_pass_images.status;
  if (!video_status.text) return;
  // A whole scale taken from the picture's height: 480 gives 1, 1080 gives 2 and so an image of
  // 480 by 44, and 2160 gives 4. The limit of 4 is also what keeps the image within
  // g_status_pixels.
  int s = int(H / 480);
  s = s < 1 ? 1 : s > 4 ? 4 : s;
  const int width = 240 * s, height = 22 * s;
  // The same text at the same scale is already on the GPU. The width can stand for the scale,
  // since width and height both come from s.
  if (!video_status.changed && st.format != VK_FORMAT_UNDEFINED && st.width == width) return;
  // New text of the same size reuses the image; it is made again only when there is none or its
  // size changed.
  if (!(video_status.changed && st.format != VK_FORMAT_UNDEFINED && st.width == width &&
        st.height == height)) {
    video_image_destroy(&st);
    if (video_vk_create_image(&st, width, height, VK_FORMAT_R8G8B8A8_UNORM,
                              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) != 0) {
      // Nothing to upload into: the line stays out until an image can be had.
      st = VideoVkImage{};
      return;
    }
  }
  video_paint_status_image(g_status_pixels, width, height, s, video_status.text);
  // The status pixels have an offset of their own in the upload buffer. The copies run only when
  // the GPU executes the commands, so the screens' pixels for the same frame must still be in
  // place then.
  memcpy(video_vk.upload.mapped + VIDEO_UPLOAD_STATUS, g_status_pixels,
         size_t(width) * size_t(height) * 4);
  video_vk_upload_image(st, VIDEO_UPLOAD_STATUS);
  video_status.changed = false;
  ++video_vk_frame_record.status_uploads;
}

// keep_alpha is set when the quads go into the separate overlay picture, which the composite later
// lays over the scene.
void draw_quads(VkCommandBuffer cb, const QmLayoutView& view, bool keep_alpha, Eye eye,
                const VideoVkImage* bottom, const VideoVkImage* kind1, const VideoVkImage* kind2,
                const VideoVkImage* const game[5]) {
  VideoVkPresenter& v = video_vk;
  checkpoint(cb, VIDEO_CHECKPOINT_HUD);
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                    v.pipelines[keep_alpha ? VIDEO_PIPE_QUAD_KEEP_ALPHA : VIDEO_PIPE_QUAD]);
  for (int i = 0; i < view.quad_count; ++i) {
    const QmQuad& q = view.quads[i];
    // Written as "not greater than 0" so that a NaN size is skipped too.
    if (!(q.width > 0) || !(q.height > 0)) continue;
    const VideoVkImage* src = bottom;
    if (q.source == 1) src = kind1;
    if (q.source == 2) src = kind2;
    // A picture number outside 0 to 4, or one with no image, gives null and the quad is skipped.
    // Outside the single layout all five are null.
    if (q.source == 3) src = q.picture >= 0 && q.picture < 5 ? game[q.picture] : nullptr;
    if (!src) continue;
    VkDescriptorImageInfo ii{v.sampler, src->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    // Each quad may have another source, so each gets its own push. Without the extension that
    // costs one descriptor set from the frame's pools per quad.
    video_vk_push_descriptors(&video_vk_frame_pools, cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                              v.quad_layout, 0, 1, &w);
    const VideoQmBlock b = video_qm_block(q, float(eye.w), float(eye.h));
    vkCmdPushConstants(cb, v.quad_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                       0, sizeof b, &b);
    // No vertex buffer is bound: the corners have to come from the vertex number and the pushed
    // block.
    vkCmdDraw(cb, 4, 1, 0, 0);
  }
}

// Copies of the scene and overlay pictures for the HDR dump, when one is due.
void record_hdr_dump(VkCommandBuffer cb, float paper, float peak, float knee, float desat) {
  FrameSwitches& sw = g_vk_frame.sw;
  HdrDump& d = g_vk_frame.dump;
  VideoVkPresenter& v = video_vk;
  if (sw.dump_times.empty() || d.next >= sw.dump_times.size()) return;
  double t = 0;
  // When this returns 0 and no start was taken yet, the count starts now, at the first frame to
  // get here, and the time is asked for again from that start.
  if (input_test_clock(d.clock_start, &t) == 0 && d.clock_start < 0) {
    d.clock_start = video_now_seconds();
    input_test_clock(d.clock_start, &t);
  }
  if (t < 0 || t < sw.dump_times[d.next]) return;
  // Counted as used before the buffer is made, so a failure costs this one time of the list and is
  // not repeated on each frame.
  ++d.next;
  const uint32_t w = uint32_t(v.scene.width), h = uint32_t(v.scene.height);
  // Two pictures of 4 bytes a pixel: 800 by 480 needs 3,072,000 bytes.
  const VkDeviceSize need = VkDeviceSize(w) * h * 8;
  // The buffer only grows. It may be replaced here because this frame has waited for the fence, so
  // no earlier copy is still writing to it.
  if (d.buffer.size < need) {
    video_vk_destroy_host_buffer(&d.buffer);
    static const char* const calls[4] = {"vkCreateBuffer(dev, &bi, NULL, &dump_buf)",
                                         "vkAllocateMemory(dev, &mai, NULL, &dump_mem)",
                                         "vkBindBufferMemory(dev, dump_buf, dump_mem, 0)",
                                         "vkMapMemory(dev, dump_mem, 0, size, 0, &dump_ptr)"};
    if (video_vk_create_host_buffer(&d.buffer, need, VK_BUFFER_USAGE_TRANSFER_DST_BIT, calls) != 0)
      return;
  }
  d.width = w;
  d.height = h;
  const VideoVkImage* images[2] = {&v.scene, &v.overlay};
  for (int i = 0; i < 2; ++i) {
    video_vk_image_barrier(cb, images[i]->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_READ_BIT,
            VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    // The scene starts at 0 and the overlay right behind it, at w * h * 4; video_hdr_dump splits
    // the buffer at the same place.
    region.bufferOffset = VkDeviceSize(i) * w * h * 4;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyImageToBuffer(cb, images[i]->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           d.buffer.buffer, 1, &region);
  }
  d.paper = paper;
  // Follows the same rule as the composite, where peak is not below paper. A peak of 0 or more is
  // also what tells the code after the present that a dump is waiting.
  d.peak = peak > paper ? peak : paper;
  d.knee = knee;
  d.desat = desat;
}

bool write_file(const char* name, const void* data, size_t size) {
  FILE* f = fopen(name, "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  // fclose writes out what is still buffered, so a full disk may show only here. The file is
  // closed even after a short write.
  return fclose(f) == 0 && ok;
}

// Halved height in mode 2: each eye shown at half size in the middle of its half.
bool halved_height(uint32_t width, uint32_t height) {
  uint32_t ew, eh;
  video_eye_size(width, height, 2, &ew, &eh);
  return eh != height;
}

}  // namespace

// Waits for the frame just submitted, since the copies are in the buffer only when its fence is
// signalled. The wait does not reset the fence, so the next frame's own wait returns at once.
void video_hdr_dump(float paper, float peak, float knee, float desaturation) {
  VideoVkPresenter& v = video_vk;
  HdrDump& d = g_vk_frame.dump;
  if (wait_frame_fence() != VK_SUCCESS) return;
  if (!d.buffer.mapped) return;
  const size_t n = size_t(d.width) * d.height * 4;
  FrameSwitches& sw = g_vk_frame.sw;
  if (sw.dump_hold == -2) sw.dump_hold = int(env_number("ZUM_HDR_DUMP_HOLD", 0));
  char name[64];
  // The .rgba files are bare pixels, so the text file beside them carries the size, the byte order
  // and the levels.
  if (sw.dump_hold <= 0) {
    snprintf(name, sizeof name, "hdr_dump_%d_%s.rgba", d.counter, "game");
    write_file(name, d.buffer.mapped, n);
    snprintf(name, sizeof name, "hdr_dump_%d_%s.rgba", d.counter, "ui");
    write_file(name, d.buffer.mapped + n, n);
    char text[256];
    int len = snprintf(text, sizeof text,
                       "width %u\nheight %u\nbgra %d\npaper %.1f\npeak %.1f\nknee %.3f\ndesat "
                       "%.3f\nmode %d\n",
                       d.width, d.height, v.view_format == VK_FORMAT_B8G8R8A8_UNORM ? 1 : 0,
                       double(paper), double(peak), double(knee), double(desaturation),
                       v.hdr_mode);
    snprintf(name, sizeof name, "hdr_dump_%d.txt", d.counter);
    write_file(name, text, size_t(len));
    fprintf(stderr, "video: HDR inputs written to hdr_dump_%d_*\n", d.counter);
    ++d.counter;
    return;
  }
  if (d.hold_done) return;
  if (d.held.empty()) {
    // 64-bit: a large hold count times a large picture must not wrap.
    const uint64_t bytes = uint64_t(sw.dump_hold) * uint64_t(n);
    // The division catches a product that wrapped, and the limit is 4 GiB. At 1920 by 1080 a
    // picture takes 8,294,400 bytes, so a hold of 517 fits and one of 518 is refused.
    if (n == 0 || bytes / uint64_t(sw.dump_hold) != n || bytes > (uint64_t(1) << 32)) {
      fprintf(stderr, "video: no room for %d HDR pictures: the hold is off\n", sw.dump_hold);
      sw.dump_hold = 0;
      return;
    }
    // All the memory is taken with the first picture, so the later ones cost only a copy.
    d.held.resize(size_t(bytes));
    d.held_w = d.width;
    d.held_h = d.height;
  }
  // The pictures lie n bytes apart, so one of another size would not fit its place. It is left out
  // and not counted.
  if (d.width != d.held_w || d.height != d.held_h) return;
  memcpy(d.held.data() + size_t(d.held_count) * n, d.buffer.mapped, n);
  if (++d.held_count < sw.dump_hold) return;
  for (int i = 0; i < d.held_count; ++i) {
    snprintf(name, sizeof name, "hdr_dump_%d_game.rgba", i);
    write_file(name, d.held.data() + size_t(i) * n, n);
  }
  fprintf(stderr, "video: %d pictures written to hdr_dump_*_game.rgba (%ux%u)\n", d.held_count,
          d.held_w, d.held_h);
  // Without this the emptied vector would look like a hold not yet begun, and the next dump would
  // start another.
  d.hold_done = true;
  // clear() would keep the memory; swapping with an empty vector gives it back.
  std::vector<uint8_t>().swap(d.held);
}

// Returns 1 also for a frame that was skipped or failed; 0 can come only from upkeep or a lost
// picture. rec.drew tells these apart: it is 1 only when the frame got as far as the present.
int video_vk_present_frame(const VideoVkFrameInput& in) {
  VideoVkPresenter& v = video_vk;
  VideoVkShared& sh = video_vk_shared;
  VideoVkFrameRecord& rec = video_vk_frame_record;
  read_frame_switches();
  rec.drew = 0;

  const int kept = upkeep();
  if (kept <= 0) return kept == 0 ? 0 : 1;

  // Waiting and acquiring.
  const double draw_start = video_now_seconds();
  native_set_activity(ACTIVITY_MAIN, kDrawing);
  double since = 0;
  const char* prev = native_set_activity(
      ACTIVITY_MAIN, "waiting for the GPU to finish the last frame shown", &since);
  // Has to come before the descriptor pools, the command buffer and the upload memory are touched,
  // since the last frame may still be using them.
  VkResult r = wait_frame_fence();
  native_put_activity(ACTIVITY_MAIN, prev, since);
  add_ms(video_presenter_stats.fence_wait_ms, video_now_seconds() - draw_start);
  // No image was acquired and the fence was not reset, so the next tick can wait again from the
  // same state.
  if (r != VK_SUCCESS) return 1;

  video_vk_reset_descriptor_pools(&video_vk_frame_pools);
  prev = native_set_activity(ACTIVITY_MAIN, "waiting for the next swapchain image", &since);
  const double acquire_start = video_now_seconds();
  uint32_t index = 0;
  // Signals v.acquired when the image is ready. A successful acquire must be followed by a
  // submission that waits on it, or the semaphore cannot be used for the next acquire.
  r = video_frame_calls.acquire(frame_device(), v.swapchain, UINT64_MAX, v.acquired, VK_NULL_HANDLE,
                                &index);
  native_put_activity(ACTIVITY_MAIN, prev, since);
  add_ms(video_presenter_stats.acquire_wait_ms, video_now_seconds() - acquire_start);
  if (r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR) {
    if (index >= v.image_count) {
      r = VK_ERROR_UNKNOWN;  // an index past our arrays is never used
    }
  }
  // A suboptimal swapchain still delivers an image, so the frame is drawn and the remake is left
  // until after the present.
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
    video_presenter_stats.acquire_fail.fetch_add(1);
    video_presenter_stats.last_error.store(r);
    snprintf(video_last_error, sizeof video_last_error, "vkAcquireNextImageKHR failed (%d)", r);
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
      ++rec.remakes;
      if (video_vk_recover_swapchain() != 0)
        return video_picture_lost("a swapchain in place of one out of date");
    }
    if (r == VK_ERROR_SURFACE_LOST_KHR) v.surface_lost = true;
    return 1;
  }
  // Reset only now that an image is in hand. Any return above after a reset would leave the fence
  // unsignalled with nothing submitted, and the next frame would wait for ever.
  vkResetFences(frame_device(), 1, &v.fence);

  // Layout and the game layer's step.
  uint32_t W = 0, H = 0;
  const int stereo = sh.stereo.load();
  // W and H are the size of one eye's picture, while v.width and v.height are the whole swapchain
  // image. The layout, the quads and the overlay work in the former.
  video_eye_size(v.width, v.height, stereo, &W, &H);
  ScreenRect top_r{}, bottom_r{};
  video_layout_screens(int(W), int(H), &top_r, &bottom_r);
  const bool single = video_current_layout() == VIDEO_LAYOUT_SINGLE;
  QmLayoutView view{};
  video_game_layer_layout(&view, video_now_seconds(), float(W), float(H), &top_r, &bottom_r);

  // Recording.
  VkCommandBuffer cb = v.command_buffer;
  vkResetCommandBuffer(cb, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &bi);
  ++g_vk_frame.checkpoint;
  checkpoint(cb, VIDEO_CHECKPOINT_FRAME);

  bool up = sh.presenter_up.load() != 0;
  const bool shared = up && video_vk_renderer_shares_device();
  bool captures_locked = false;
  if (shared) {
    // Held until after the submission, so the captures these commands read stay as they were when
    // they were recorded.
    video_frame_calls.lock_captures(1);
    captures_locked = true;
    // Read again under the lock, since the presenter may have gone down while this thread waited
    // for it.
    up = sh.presenter_up.load() != 0;
  }
  const ScreenFramebufferRecord& tr = *in.top_record;
  const ScreenFramebufferRecord& br = *in.bottom_record;
  VkImage target = v.images[index];
  // Follows the last use of the image, so the barrier before the present names the layout it is
  // really in.
  VkImageLayout target_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  const bool hdr = v.hdr_mode != 0;
  // Layered frames draw the scenes and the overlay into separate images and join them in a
  // composite pass. Other frames draw everything onto the scene and copy it.
  const bool layered = hdr || stereo;
  if (up) {
    // CPU pictures to the GPU, only those that are drawn.
    const bool top_capture =
        shared && video_capture_matches_screen(tr.left, tr.format & 7, int(tr.updated), 400);
    const bool bottom_capture =
        shared && video_capture_matches_screen(br.left, br.format & 7, int(br.updated), 320);
    if (!top_capture) {
      // If the top was to come from a capture, the CPU picture is decoded only here, once it is
      // known that no capture matches.
      if (in.top_from_capture) video_decode_guest_screen(tr, 400, in.top->rgba);
      memcpy(v.upload.mapped + VIDEO_UPLOAD_TOP, in.top->rgba, sizeof(TopScreenImage));
      video_vk_upload_image(v.cpu_top, VIDEO_UPLOAD_TOP);
      ++rec.top_uploads;
    }
    // The first time the bottom goes up even if it is not needed, because v.cpu_bottom is bound as
    // the fallback below and must hold a picture by then.
    if ((in.bottom_needed && !bottom_capture) || !g_vk_frame.bottom_uploaded_once) {
      memcpy(v.upload.mapped + VIDEO_UPLOAD_BOTTOM, in.bottom->rgba, sizeof(BottomScreenImage));
      video_vk_upload_image(v.cpu_bottom, VIDEO_UPLOAD_BOTTOM);
      g_vk_frame.bottom_uploaded_once = true;
      ++rec.bottom_uploads;
    }
    // Makes the uploads above visible to the fragment shader before it samples them, along with
    // the writes of earlier submissions to the same queue.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_MEMORY_WRITE_BIT,
                       VK_ACCESS_SHADER_READ_BIT};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 1, &mb, 0, nullptr, 0, nullptr);

    // Screen images.
    const VideoVkImage* top =
        shared ? video_vk_render_capture(0, tr.left, tr.format & 7, int(tr.updated), 400) : nullptr;
    // video_vk_render_capture can return null, and the CPU image then takes its place. The flag is
    // kept because FXAA and the colour adjustment below apply to CPU images only.
    const bool top_is_cpu = !top;
    if (!top) top = &v.cpu_top;
    const VideoVkImage* bottom = nullptr;
    if (in.bottom_needed && shared)
      bottom = video_vk_render_capture(1, br.left, br.format & 7, int(br.updated), 320);
    const bool bottom_is_cpu = !bottom;
    if (!bottom) bottom = &v.cpu_bottom;
    const VideoVkImage* right = top;
    bool right_is_cpu = top_is_cpu;
    // Without a right-eye picture both eyes get the top's image, and right_is_cpu then follows the
    // top's flag.
    if (stereo && tr.right) {
      right = shared ? video_vk_render_capture(2, tr.right, tr.format & 7, int(tr.updated), 400)
                     : nullptr;
      right_is_cpu = !right && top_is_cpu;
      if (!right) right = top;
    }
    rec.top_source = top_is_cpu ? 0 : 1;
    rec.bottom_source = bottom_is_cpu ? 0 : 1;

    // One-screen extras.
    const VideoVkImage* kind1 = bottom;
    const VideoVkImage* kind2 = bottom;
    const VideoVkImage* game[5] = {};
    VideoVkPassImages& pi = video_vk_pass_images;
    if (single) {
      if (in.bottom_needed) {
        // At 0 the held copy is renewed from the bottom each frame. Otherwise the copy held before
        // is shown, but only while it still has the bottom's size; if not, kind1 stays the live
        // bottom. The width passed is 250 of the screen's 320 columns, scaled: a bottom 640 wide
        // gives 500.
        if (!qm_present_option_a_stub())
          video_vk_copy_capture(0, *bottom, uint32_t(bottom->width) * 250u / 320u);
        else if (pi.held_valid[0] && pi.held[0].width == bottom->width &&
                 pi.held[0].height == bottom->height)
          kind1 = &pi.held[0];
      }
      // The other way round from option a: nonzero renews the copy and 0 shows the held one.
      if (qm_present_option_b_stub())
        video_vk_copy_capture(1, *bottom, 0);
      else if (pi.held_valid[1] && pi.held[1].width == bottom->width &&
               pi.held[1].height == bottom->height)
        kind2 = &pi.held[1];
      for (int i = 0; i < 5; ++i) game[i] = video_vk_upload_game_image(i);
    }

    // Uploads and the upscaling below must be recorded before rendering begins on the scene, since
    // Vulkan allows neither a copy nor a second rendering inside one.
    update_status_image(cb, H);

    const int filter = video_settings.filter;
    const bool fsr = filter == VIDEO_FILTER_FSR;
    // Each pass is given its rectangle by pointer, so the right eye has a copy and does not share
    // top_r.
    ScreenRect right_r = top_r;
    if (fsr) {
      checkpoint(cb, VIDEO_CHECKPOINT_FSR);
      video_vk_upscale_pass(0, *top, &top_r);
      video_vk_upscale_pass(1, *bottom, &bottom_r);
      if (stereo) video_vk_upscale_pass(2, *right, &right_r);
    }

    // Eye passes.
    const int fxaa_on = qm_settings_fxaa();
    float adjust[4] = {};
    const int colours = qm_settings_color_adjust(adjust) ? 1 : 0;
    const int eyes = stereo ? 2 : 1;
    for (int eye = 0; eye < eyes; ++eye) {
      const VideoVkImage& scene = eye == 0 ? v.scene : v.second_eye;
      checkpoint(cb, VIDEO_CHECKPOINT_SCREENS);
      video_vk_begin_image_rendering(scene, VK_ATTACHMENT_LOAD_OP_CLEAR, 1);
      if (fsr) {
        // The upscaled images are 0 top, 1 bottom and 2 right, so 2 * eye picks this eye's top
        // screen. The bottom is the same for both eyes.
        const VideoVkImage& t = video_vk_pass_images.fsr[2 * eye];
        const ScreenRect& tr_eye = eye == 0 ? top_r : right_r;
        const VideoVkImage& b = video_vk_pass_images.fsr[1];
        const float te[4] = {video_settings.fsr_sharpness, 0, tr_eye.x, tr_eye.y};
        const float be[4] = {video_settings.fsr_sharpness, 0, bottom_r.x, bottom_r.y};
        VkPipeline sharpen = v.pipelines[VIDEO_PIPE_FSR_SHARPEN];
        if (tr_eye.shown)
          video_vk_draw_quad(sharpen, t.view, float(t.width), float(t.height),
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, float(W), float(H),
                             tr_eye, 0, 0, te, 0);
        if (bottom_r.shown)
          video_vk_draw_quad(sharpen, b.view, float(b.width), float(b.height),
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, float(W), float(H),
                             bottom_r, 0, 0, be, 0);
      } else {
        const VideoVkImage* t = eye == 0 ? top : right;
        const bool t_cpu = eye == 0 ? top_is_cpu : right_is_cpu;
        // FXAA takes the place of the chosen filter for a CPU image only; a capture keeps the
        // filter from the settings.
        const int tf = t_cpu && fxaa_on ? VIDEO_FILTER_FXAA : filter;
        const int bf = bottom_is_cpu && fxaa_on ? VIDEO_FILTER_FXAA : filter;
        if (eye == 0) {
          rec.filter_top = tf;
          rec.filter_bottom = bf;
        }
        VkPipeline plain = v.pipelines[VIDEO_PIPE_PLAIN];
        video_vk_draw_quad(plain, t->view, float(t->width), float(t->height),
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, float(W), float(H), top_r,
                           tf, 0, t_cpu && colours ? adjust : nullptr, t_cpu ? colours : 0);
        video_vk_draw_quad(plain, bottom->view, float(bottom->width), float(bottom->height),
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, float(W), float(H),
                           bottom_r, bf, 0, bottom_is_cpu && colours ? adjust : nullptr,
                           bottom_is_cpu ? colours : 0);
      }
      // The finished eye is made readable for the composite. In a plain frame the rendering stays
      // open instead, so the quads, the status line and the menus land on the scene itself.
      if (layered) {
        video_vk_end_rendering();
        video_vk_image_barrier(cb, scene.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                VK_ACCESS_SHADER_READ_BIT);
      }
    }
    // One overlay serves both eyes, so what goes into it is drawn once and the composite lays it
    // over each.
    if (layered) video_vk_begin_image_rendering(v.overlay, VK_ATTACHMENT_LOAD_OP_CLEAR, 0);

    if (view.quad_count > 0 && view.quads)
      draw_quads(cb, view, layered, {W, H}, bottom, kind1, kind2, game);

    const VideoVkImage& st = video_vk_pass_images.status;
    if (!OverlayVisible() && video_status.end_time > video_now_seconds() &&
        st.format != VK_FORMAT_UNDEFINED) {
      // Centred, then rounded down to a whole pixel so that nearest filtering maps pixels one to
      // one: an image 480 wide in a picture of 1281 starts at 400, not 400.5.
      const ScreenRect at{float(floor((double(W) - st.width) / 2)), 12, float(st.width),
                          float(st.height), 1};
      video_vk_draw_quad(v.pipelines[layered ? VIDEO_PIPE_PLAIN_BLENDED : VIDEO_PIPE_PLAIN],
                         st.view, float(st.width), float(st.height),
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0, float(W), float(H), at,
                         VIDEO_FILTER_NEAREST, 1, nullptr, 0);
    }
    checkpoint(cb, VIDEO_CHECKPOINT_OVERLAY);
    video_frame_calls.overlay_render(cb, int(W), int(H));
    video_vk_end_rendering();

    if (layered) {
      // Composite into the swapchain image.
      video_vk_image_barrier(cb, v.overlay.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
              VK_ACCESS_SHADER_READ_BIT);
      video_vk_image_barrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
              VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
      target_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
      checkpoint(cb, VIDEO_CHECKPOINT_HDR);
      // In this mode each eye is shown at half size, which leaves bands above and below it. They
      // need the clear; in the other cases the quads cover the whole image and its old contents
      // need not be loaded.
      const bool halved = stereo == 2 && halved_height(v.width, v.height);
      video_vk_begin_rendering(v.views[index], v.format, v.width, v.height,
                               halved ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                      : VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                               1);
      float peak = 0, paper = 0;
      video_hdr_levels(&peak, &paper, nullptr);
      const float s = halved ? 0.5f : 1.0f;
      float depth = 0;
      int swapped = 0;
      qm_settings_stereo(&depth, &swapped);
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, v.composite);
      for (int eye = 0; eye < eyes; ++eye) {
        const VideoVkImage& scene = eye == 0 ? v.scene : v.second_eye;
        VkDescriptorImageInfo ii[2] = {
            {v.sampler, scene.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
            {v.sampler, v.overlay.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
        VkWriteDescriptorSet w[2] = {};
        for (int k = 0; k < 2; ++k) {
          w[k].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
          // Binding 0 is the scene and binding 1 the overlay.
          w[k].dstBinding = uint32_t(k);
          w[k].descriptorCount = 1;
          w[k].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
          w[k].pImageInfo = &ii[k];
        }
        video_vk_push_descriptors(&video_vk_frame_pools, cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                  v.composite_layout, 0, 2, w);
        VideoPresentBlock p{};
        // Eye 0 is the left one unless the eyes are swapped.
        const bool on_right = eyes == 2 && ((eye == 1) != (swapped != 0));
        // dst is in clip space, from -1 to 1. A single eye spans the full width; of two, the left
        // one goes from -1 to 0 and the right one from 0 to 1. With s at 0.5 they fill the middle
        // half of the height.
        p.dst[0] = eyes == 1 ? -1.0f : on_right ? 0.0f : -1.0f;
        p.dst[1] = -s;
        p.dst[2] = eyes == 1 ? 1.0f : on_right ? 1.0f : 0.0f;
        p.dst[3] = s;
        p.src[0] = float(W);
        p.src[1] = float(H);
        p.src[2] = 1.0f;
        p.src[3] = 1.0f;
        p.mode[0] = v.hdr_mode;
        // Writing to an sRGB format makes the GPU encode the colours itself, so the shader is told
        // when the target is one.
        p.mode[1] = !hdr && (v.format == VK_FORMAT_B8G8R8A8_SRGB ||
                             v.format == VK_FORMAT_R8G8B8A8_SRGB)
                        ? 1
                        : 0;
        p.extra[0] = paper;
        p.extra[1] = peak > paper ? peak : paper;
        p.extra[2] = g_vk_frame.sw.knee;
        p.extra[3] = g_vk_frame.sw.desat;
        video_frame_calls.composite_push(cb, v.composite_layout,
                                         VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                                         0, sizeof p, &p);
        vkCmdDraw(cb, 4, 1, 0, 0);
      }
      video_vk_end_rendering();
      // Called after the rendering has ended, because its copies and barriers may not be recorded
      // inside it.
      if (hdr) record_hdr_dump(cb, paper, peak, g_vk_frame.sw.knee, g_vk_frame.sw.desat);
    } else {
      // Plain copy of the scene into the swapchain image.
      video_vk_image_barrier(cb, v.scene.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
              VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
              VK_ACCESS_TRANSFER_READ_BIT);
      video_vk_image_barrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
              VK_ACCESS_TRANSFER_WRITE_BIT);
      VkImageCopy region{};
      region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      // vkCmdCopyImage neither scales nor converts, so the scene must cover the swapchain's full
      // size and have a format compatible with it.
      region.extent = {v.width, v.height, 1};
      vkCmdCopyImage(cb, v.scene.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    }
  } else {
    // No GPU presenter: the CPU scales both screens into the staging buffer.
    memset(v.staging.mapped, 0, size_t(v.width) * v.height * 4);
    // The buffer was cleared first because the screens need not fill it. The copy to the image
    // converts nothing, so blue_first has to give the swapchain's byte order here.
    video_cpu_scale(v.staging.mapped, v.width, v.height, v.blue_first, in.top->rgba, 400, top_r);
    video_cpu_scale(v.staging.mapped, v.width, v.height, v.blue_first, in.bottom->rgba, 320,
                    bottom_r);
    video_vk_image_barrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
            VK_ACCESS_TRANSFER_WRITE_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {v.width, v.height, 1};
    vkCmdCopyBufferToImage(cb, v.staging.buffer, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &region);
  }
  // The source access follows the path taken: a transfer for the two copies, a colour write for
  // the composite. The present itself waits on a semaphore, so no destination access is needed.
  video_vk_image_barrier(cb, target, target_layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
          target_layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL
              ? VK_ACCESS_TRANSFER_WRITE_BIT
              : VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
          0);
  checkpoint(cb, VIDEO_CHECKPOINT_FRAME_END);
  vkEndCommandBuffer(cb);

  // Submitting and presenting.
  native_set_activity(ACTIVITY_MAIN, "waiting for the Vulkan queue (the GX thread submits on it too)");
  // Vulkan lets only one thread at a time use a queue. The lock is held over both the submission
  // and the present.
  video_vk_lock_queue();
  native_set_activity(ACTIVITY_MAIN, "submitting the frame");
  // The image is first written by a copy or by a colour write, so only these stages wait for it;
  // others may start before it is ready.
  const VkPipelineStageFlags wait_stage =
      VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.waitSemaphoreCount = 1;
  si.pWaitSemaphores = &v.acquired;
  si.pWaitDstStageMask = &wait_stage;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  si.signalSemaphoreCount = 1;
  // There is one such semaphore for each image, since the present of another image may still be
  // waiting on its own.
  si.pSignalSemaphores = &v.rendered[index];
  r = video_frame_calls.submit(v.queue, 1, &si, v.fence);
  // Let go before the result is looked at, so the failure path does not leave the captures locked.
  // From here the commands are on the queue, ahead of anything submitted later.
  if (captures_locked) video_frame_calls.lock_captures(0);
  if (r != VK_SUCCESS) {
    video_vk_failed("vkQueueSubmit(queue, 1, &si, fence)", r);
    if (r == VK_ERROR_DEVICE_LOST) video_gpu_lost("a frame's submission");
    // Nothing waits on a picture never drawn: the acquire semaphore is
    // consumed and the fence signalled by an empty submission, so the next
    // tick's wait returns; the image goes back with a remade swapchain.
    VkSubmitInfo empty{};
    empty.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    empty.waitSemaphoreCount = 1;
    empty.pWaitSemaphores = &v.acquired;
    empty.pWaitDstStageMask = &wait_stage;
    if (r != VK_ERROR_DEVICE_LOST && vkQueueSubmit(v.queue, 1, &empty, v.fence) == VK_SUCCESS) {
      g_vk_frame.remake_after_failed_submit = true;
    } else {
      // Start again from fresh objects: a signalled fence and an unused semaphore.
      VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr,
                           VK_FENCE_CREATE_SIGNALED_BIT};
      VkSemaphoreCreateInfo semi{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, nullptr, 0};
      vkDestroyFence(frame_device(), v.fence, nullptr);
      vkDestroySemaphore(frame_device(), v.acquired, nullptr);
      v.fence = VK_NULL_HANDLE;
      v.acquired = VK_NULL_HANDLE;
      vkCreateFence(frame_device(), &fi, nullptr, &v.fence);
      vkCreateSemaphore(frame_device(), &semi, nullptr, &v.acquired);
      // The image is still acquired but will not be presented, so the swapchain has to be remade.
      // On a lost device that would fail as well, so it is not tried.
      g_vk_frame.remake_after_failed_submit = r != VK_ERROR_DEVICE_LOST;
    }
    video_vk_unlock_queue();
    native_set_activity(ACTIVITY_MAIN, kDrawing);
    return 1;
  }

  native_set_activity(ACTIVITY_MAIN, "presenting the frame (vkQueuePresentKHR)");
  const double present_start = video_now_seconds();
  // Spaces the presents out: a limiter of 50 makes each wait until 20 ms after the last. The sleep
  // happens with the queue locked and counts as time spent presenting, so the average below sees
  // it.
  if (g_vk_frame.sw.limiter > 0) {
    const double due = g_vk_frame.limiter_last + 1.0 / g_vk_frame.sw.limiter;
    const double now = video_now_seconds();
    if (due > now) kernel_sleep_ns(int64_t((due - now) * 1e9));
    g_vk_frame.limiter_last = video_now_seconds();
  }
  VkPresentInfoKHR pi{};
  pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &v.rendered[index];
  pi.swapchainCount = 1;
  pi.pSwapchains = &v.swapchain;
  pi.pImageIndices = &index;
  const VkResult pr = video_frame_calls.present(v.queue, &pi);
  if (pr == VK_ERROR_DEVICE_LOST) video_gpu_lost("the present");
  if (g_vk_frame.sw.hold_ms > 0) kernel_sleep_ns(int64_t(g_vk_frame.sw.hold_ms) * 1000000);

  const double held = video_now_seconds() - present_start;
  // Each frame moves the average 5% of the way. From 0, with a steady 10 ms, it goes 0.5, 0.98,
  // 1.43, 1.85, 2.26, so the flag turns on at the fifth frame and one slow present alone rarely
  // flips it.
  g_vk_frame.hold_average += (held - g_vk_frame.hold_average) * 0.05;
  const int flag = g_vk_frame.hold_average > 0.002 ? 1 : 0;
  video_present_holds_queue_long.store(flag);
  if (flag != g_vk_frame.hold_flag_last) {
    // Silent when the first result is 0, as there is no change to tell of.
    if (g_vk_frame.hold_flag_last >= 0 || flag)
      fprintf(stderr,
              "video: presenting holds the queue %.1f ms a frame: the GX thread's submissions %s\n",
              g_vk_frame.hold_average * 1000.0, flag ? "are kept meanwhile" : "wait for it");
    g_vk_frame.hold_flag_last = flag;
  }
  rec.holds_long = flag != 0;
  add_ms(video_presenter_stats.present_wait_ms, video_now_seconds() - present_start);
  video_vk_unlock_queue();

  // Comes after the queue is unlocked, since the dump waits for the GPU and writes files, and the
  // GX thread would otherwise be held up meanwhile.
  if (g_vk_frame.dump.peak >= 0) {
    const HdrDump d = g_vk_frame.dump;
    // Cleared so that the same copies are not dumped again after the next frame.
    g_vk_frame.dump.peak = -1;
    video_hdr_dump(d.paper, d.peak, d.knee, d.desat);
  }
  native_set_activity(ACTIVITY_MAIN, kDrawing);
  rec.drew = 1;

  if (pr == VK_SUCCESS) {
    video_presenter_stats.presented.fetch_add(1);
    return 1;
  }
  video_presenter_stats.present_fail.fetch_add(1);
  video_presenter_stats.last_error.store(pr);
  snprintf(video_last_error, sizeof video_last_error, "vkQueuePresentKHR failed (%d)", pr);
  if (pr == VK_ERROR_OUT_OF_DATE_KHR) {
    ++rec.remakes;
    video_vk_recover_swapchain();
  } else if (pr == VK_SUBOPTIMAL_KHR) {
    // A surface that stays suboptimal at the same size is remade at most once
    // a second; a new size is remade at once.
    VkSurfaceCapabilitiesKHR caps{};
    // A width of 0xFFFFFFFF means the surface takes its size from the swapchain, so it cannot
    // differ from it. If the query fails, the size counts as changed and the swapchain is remade
    // at once.
    const bool same_size =
        video_presenter_calls.surface_capabilities(v.physical, v.surface, &caps) == VK_SUCCESS &&
        (caps.currentExtent.width == 0xFFFFFFFFu ||
         (caps.currentExtent.width == v.width && caps.currentExtent.height == v.height));
    const double now = video_presenter_calls.now();
    if (!same_size || now - g_vk_frame.last_suboptimal_remake >= 1.0) {
      g_vk_frame.last_suboptimal_remake = now;
      ++rec.remakes;
      video_vk_recover_swapchain();
    }
  } else if (pr == VK_ERROR_SURFACE_LOST_KHR) {
    v.surface_lost = true;
  }
  return 1;
}

// Vulkan requires that the GPU has finished with these objects and that the device still exists.
void video_vk_release_frame_state() {
  VideoVkPassImages& p = video_vk_pass_images;
  // Without a device there is nothing to destroy, but the records below are emptied all the same.
  if (frame_device()) {
    for (VideoVkImage& im : p.capture) video_image_destroy(&im);
    for (VideoVkImage& im : p.fsr) video_image_destroy(&im);
    for (VideoVkImage& im : p.held) video_image_destroy(&im);
    for (VideoVkImage& im : p.game) video_image_destroy(&im);
    for (VideoVkHostBuffer& b : p.game_upload) video_vk_destroy_host_buffer(&b);
    video_image_destroy(&p.status);
    video_vk_destroy_host_buffer(&g_vk_frame.dump.buffer);
    video_vk_release_descriptor_pools(&video_vk_frame_pools);
  }
  // Drops the handles just destroyed, so a second call finds nothing left to destroy here.
  p = VideoVkPassImages{};
  // Also clears bottom_uploaded_once, so the next presenter's first frame fills its new bottom
  // image, and the flag for a remake still owed.
  g_vk_frame = VkFrameState{};
  video_vk_frame_record = VideoVkFrameRecord{};
}
