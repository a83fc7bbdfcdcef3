// The bottom screen on a second panel: whether it runs, the hand-over of each
// frame's picture, the display thread's present loop and the touch mapping.
// Best-effort throughout: whatever fails, the game goes on in its window.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "frontend/frontend.h"
#include "frontend/frontend_internal.h"
#include "hle/hle.h"
#include "render/render.h"
#include "video/video.h"

// Runs a display thread that leases a panel and shows the 320x240 bottom picture on it, turned and
// scaled, while the game carries on. Pictures pass through one mutex-guarded slot that keeps the
// latest one and a counter. The present step copies a new picture out, turns it into staging
// memory and blits it to a swapchain image; it does not wait for a busy GPU, so the thread's loop
// decides when to try again. Touches go the other way, through the same fit and rotation. A
// separate probe thread only finds out whether a panel is offered.
std::atomic<uint32_t> second_display_extent_width{0}, second_display_extent_height{0};
std::atomic<int32_t> second_display_rotation{0};
PFN_vkAcquireNextImageKHR second_display_acquire_image = vkAcquireNextImageKHR;

namespace {

// The picture handed over by the frame, process-wide and never reset.
struct HandOver {
  // Atomic because the frame and the menu side read it without the mutex.
  std::atomic<bool> up{false};
  std::mutex mutex;
  std::condition_variable cv;
  // Goes up only when the picture changes; the present step compares it with the last count it
  // copied.
  uint64_t frame_counter = 0;
  BottomScreenImage shared_picture{};
};
HandOver g_slot;

// Staging holds a picture that has not been presented yet, so the present step must try again even
// without a new one.
std::atomic<bool> g_pending{false};
std::atomic<bool> g_busy{false};
// Private copy, so the mutex is held for one memcpy and not for the slower turning.
BottomScreenImage g_frame_copy;

std::atomic<bool> g_thread_running{false};

bool g_probe_started = false;
// -1 until the probe has answered, then 0 or 1; -1 reads as not offered.
std::atomic<int32_t> g_probe_result{-1};

bool Sideways(int32_t rotation) { return rotation == 90 || rotation == 270; }

// The 4:3 picture fitted and centred in an upright Wu x Hu frame.
struct Fit {
  uint64_t cw, ch, ox, oy;
};
// Cross-multiplying compares the shapes without fractions. 1280x800 is wider than 4:3 (256000 <
// 307200), so the height fills: cw 1066, ch 800, ox 107. 800x1280 fills the width: cw 800, ch 600,
// oy 340.
Fit FitPicture(uint64_t wu, uint64_t hu) {
  if (hu * 320 < wu * 240) return {hu * 320 / 240, hu, (wu - hu * 320 / 240) >> 1, 0};
  return {wu, wu * 240 / 320, 0, (hu - wu * 240 / 320) >> 1};
}

const char* EnvOrNull(const char* name) { return getenv(name); }

}  // namespace

// The fit is computed in the upright frame, with the sides swapped when sideways, then turned back
// to panel coordinates. For 1080x1920 at 90 the upright frame is 1920x1080, giving cw 1440, ch
// 1080, ox 240, oy 0, and so the rectangle (0,240) to (1080,1680).
DisplayRect second_display_destination_rect(uint32_t w, uint32_t h, int32_t rotation) {
  const bool side = Sideways(rotation);
  const Fit f = FitPicture(side ? h : w, side ? w : h);
  const auto i = [](uint64_t v) { return int32_t(v); };
  switch (rotation) {
    case 90:
      return {i(f.oy), i(h - f.ox - f.cw), 0, i(f.oy + f.ch), i(h - f.ox), 1};
    case 180:
      return {i(w - f.ox - f.cw), i(h - f.oy - f.ch), 0, i(w - f.ox), i(h - f.oy), 1};
    case 270:
      return {i(w - f.oy - f.ch), i(f.ox), 0, i(w - f.oy), i(f.ox + f.cw), 1};
    default:
      return {i(f.ox), i(f.oy), 0, i(f.ox + f.cw), i(f.oy + f.ch), 1};
  }
}

// Writes tightly packed 4-byte pixels, so a sideways picture has 240 pixels a row and 320 rows. At
// 90 the source pixel (0,0) lands at u 0, v 319, which is byte 306240. The mapping must stay in
// step with second_display_map_touch, or touches land elsewhere than the picture shows.
void second_display_turn_picture(const uint8_t* rgba, int32_t rotation, uint8_t* staging) {
  const uint32_t width = Sideways(rotation) ? 240 : 320;
  for (uint32_t y = 0; y < 240; ++y) {
    const uint8_t* row = rgba + y * 1280;
    if (rotation != 90 && rotation != 180 && rotation != 270) {
      memcpy(staging + y * 1280, row, 1280);
      continue;
    }
    for (uint32_t x = 0; x < 320; ++x) {
      uint32_t u, v;
      if (rotation == 90) {
        u = y;
        v = 319 - x;
      } else if (rotation == 180) {
        u = 319 - x;
        v = 239 - y;
      } else {
        u = 239 - y;
        v = x;
      }
      memcpy(staging + (v * width + u) * 4, row + x * 4, 4);
    }
  }
}

// Undoes the panel's rotation first, then the fit. On 1080x1920 at 90 a touch at (0,1679) becomes
// ux 240, uy 0, the picture's top left corner. Returns false on the black bars and leaves the
// outputs unset.
bool second_display_map_touch(uint32_t w, uint32_t h, int32_t rotation, int x, int y, uint32_t* sx,
                              uint32_t* sy) {
  uint32_t ux, uy, wu, hu;
  const uint32_t px = uint32_t(x), py = uint32_t(y);
  switch (rotation) {
    case 180:
      ux = w - 1 - px, uy = h - 1 - py, wu = w, hu = h;
      break;
    case 90:
      ux = h - 1 - py, uy = px, wu = h, hu = w;
      break;
    case 270:
      ux = py, uy = w - 1 - px, wu = h, hu = w;
      break;
    default:
      ux = px, uy = py, wu = w, hu = h;
  }
  const Fit f = FitPicture(wu, hu);
  // Unsigned, so a position left of or above the panel counts as outside.
  if (ux < f.ox || ux >= f.ox + f.cw || uy < f.oy || uy >= f.oy + f.ch || !f.cw || !f.ch)
    return false;
  *sx = uint32_t((ux - f.ox) * 320 / f.cw);
  *sy = uint32_t((uy - f.oy) * 240 / f.ch);
  return true;
}

// A finger that slides off the picture onto the bars is reported as lifted. While the extent is
// still zero there is nothing to map against, and the event is dropped.
void second_display_touch(int pressed, int x, int y) {
  const uint32_t w = second_display_extent_width.load();
  const uint32_t h = second_display_extent_height.load();
  if (!w || !h) return;
  uint32_t sx, sy;
  if (pressed == 1 &&
      second_display_map_touch(w, h, second_display_rotation.load(), x, y, &sx, &sy))
    input_touch(1, int(sx), int(sy));
  else
    input_touch(0, -1, -1);
}

// A non-empty variable overrides the video setting, and only the exact text 1 turns the display
// on; an empty one counts as unset.
bool second_display_wanted() {
  const char* v = getenv("QM_SECOND_DISPLAY");
  if (!v || !*v) return video_bottom_display() != 0;
  return !strcmp(v, "1");
}

void second_display_prepare_instance() {
  // The panel's instance is made without the desktop's layers, which the
  // loader takes from the environment alone; no thread may change that once
  // others run, so it is made here, before the first.
  if (second_display_wanted()) second_display_make_instance();
}

void second_display_start() {
  if (!second_display_wanted()) {
    fprintf(stderr,
            "second display: off (the Display tab's Bottom screen on the second display, or "
            "QM_SECOND_DISPLAY=1)\n");
    return;
  }
  try {
    std::thread(second_display_thread).detach();
  } catch (...) {
    fprintf(stderr, "second display: no thread: the game goes on, on its window only\n");
  }
}

// Called with each frame's picture. An unchanged picture leaves the counter alone and does not
// wake the display thread, so a still screen costs one compare.
void second_display_submit_frame(const BottomScreenImage* picture) {
  if (!g_slot.up.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_slot.mutex);
  if (memcmp(picture->rgba, g_slot.shared_picture.rgba, sizeof picture->rgba) == 0) return;
  memcpy(g_slot.shared_picture.rgba, picture->rgba, sizeof picture->rgba);
  ++g_slot.frame_counter;
  g_slot.cv.notify_one();
}

void second_display_start_probe() {
  if (g_probe_started) return;
  g_probe_started = true;
  // Without a Wayland session the answer is no at once, and no thread is started.
  if (!getenv("GAMESCOPE_WAYLAND_DISPLAY") && !getenv("WAYLAND_DISPLAY")) {
    g_probe_result = 0;
    return;
  }
  try {
    std::thread(second_display_probe_thread).detach();
  } catch (...) {
    g_probe_result = 0;
  }
}

// A panel already in use counts as offered, whatever the probe said.
int second_display_panel_offered() {
  if (g_probe_result.load() == 1) return 1;
  return g_slot.up.load() ? 1 : 0;
}

void second_display_probe_thread() {
  kernel_nice_helper_thread();
  const bool offered = second_display_probe_lease(EnvOrNull("QM_SECOND_DISPLAY_CONNECTOR"));
  fprintf(stderr, "second display: %s\n",
          offered ? "a panel is offered (the Display tab's Bottom screen on the second display)"
                  : "no panel offered (the Display tab's row stays hidden)");
  g_probe_result = offered ? 1 : 0;
}

// One step that returns true when nothing failed, which includes having nothing to show or having
// to retry; false tells the thread to give the panel up. The fence comes first because the command
// buffer, staging memory and acquire semaphore are reused, and must not be touched while the GPU
// still has the last submit.
bool second_display_present() {
  SecondDisplayState& s = second_display_state;
  VkResult r = vkGetFenceStatus(s.device, s.fence);
  g_busy = r == VK_NOT_READY;
  if (r == VK_NOT_READY) return true;
  if (r != VK_SUCCESS) {
    fprintf(stderr, "second display: fence: %d\n", int(r));
    return false;
  }

  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(g_slot.mutex);
    if (g_slot.frame_counter != s.last_counter) {
      memcpy(g_frame_copy.rgba, g_slot.shared_picture.rgba, sizeof g_frame_copy.rgba);
      s.last_counter = g_slot.frame_counter;
      fresh = true;
    }
  }
  if (fresh) {
    second_display_turn_picture(g_frame_copy.rgba, s.output.rotation, s.staging_mapping);
    g_pending = true;
  } else if (!g_pending) {
    return true;
  }

  uint32_t index = 0;
  // With a timeout of 0 this does not block. If no image is free, g_pending stays set and the
  // picture already in staging is tried again.
  r = second_display_acquire_image(s.device, s.swapchain, 0, s.acquire_semaphore, VK_NULL_HANDLE,
                                   &index);
  if (r == VK_NOT_READY || r == VK_TIMEOUT) return true;
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
    fprintf(stderr, "second display: acquire: %d\n", int(r));
    return false;
  }
  // The index selects both the image and its present semaphore below, so it must be in range.
  if (index >= s.image_count) {
    fprintf(stderr, "second display: acquire: image %u of %u\n", index, s.image_count);
    return false;
  }

  VkCommandBuffer cb = s.command_buffer;
  vkResetCommandBuffer(cb, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &bi);
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The source stage is the transfer stage for each barrier, which matches the stage where the
  // submit waits for the acquired image.
  auto barrier = [&](VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                     VkAccessFlags dst, VkPipelineStageFlags dst_stage) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = range;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, dst_stage, 0, 0, nullptr, 0, nullptr,
                         1, &b);
  };
  const VkPipelineStageFlags T = VK_PIPELINE_STAGE_TRANSFER_BIT;
  barrier(s.staging_image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
          VK_ACCESS_TRANSFER_WRITE_BIT, T);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {s.staging_width, s.staging_height, 1};
  vkCmdCopyBufferToImage(cb, s.staging_buffer, s.staging_image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  barrier(s.staging_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_ACCESS_TRANSFER_READ_BIT, T);
  VkImage target = s.images[index];
  // Starting from UNDEFINED drops the old contents, which is fine since the clear covers the whole
  // image and leaves the bars black.
  barrier(target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
          VK_ACCESS_TRANSFER_WRITE_BIT, T);
  const VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
  vkCmdClearColorImage(cb, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
  // Orders the clear before the blit.
  barrier(target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, T);
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {int32_t(s.staging_width), int32_t(s.staging_height), 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  const DisplayRect& d = s.destination_rect;
  blit.dstOffsets[0] = {d.x0, d.y0, d.z0};
  blit.dstOffsets[1] = {d.x1, d.y1, d.z1};
  vkCmdBlitImage(cb, s.staging_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
  barrier(target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
          VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  vkEndCommandBuffer(cb);

  // Reset only once a submit is certain to be tried: after an early return, a fence reset sooner
  // would stay unsignalled and each later call would report busy.
  vkResetFences(s.device, 1, &s.fence);
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.waitSemaphoreCount = 1;
  si.pWaitSemaphores = &s.acquire_semaphore;
  si.pWaitDstStageMask = &wait_stage;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  si.signalSemaphoreCount = 1;
  // One semaphore per image, because the fence does not tell when the presentation has finished
  // waiting on it.
  si.pSignalSemaphores = &s.present_semaphores[index];
  r = vkQueueSubmit(s.queue, 1, &si, s.fence);
  if (r != VK_SUCCESS) {
    fprintf(stderr, "second display: submit: %d\n", int(r));
    return false;
  }
  VkPresentInfoKHR pi{};
  pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &s.present_semaphores[index];
  pi.swapchainCount = 1;
  pi.pSwapchains = &s.swapchain;
  pi.pImageIndices = &index;
  r = vkQueuePresentKHR(s.queue, &pi);
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
    fprintf(stderr, "second display: present: %d\n", int(r));
    return false;
  }
  // Cleared only after a successful present, so a picture that was held up is not lost.
  g_pending = false;
  return true;
}

void second_display_thread() {
  g_thread_running = true;
  sigset_t set;
  sigfillset(&set);
  // Other signals are left to the game's threads. These stay open because a fault is raised on the
  // thread that caused it.
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  kernel_nice_helper_thread();

  const char* rotation_text = getenv("QM_SECOND_DISPLAY_ROTATION");
  // -1 stands for no rotation given; text that is not a number gives 0.
  const int rotation = rotation_text ? int(strtol(rotation_text, nullptr, 10)) : -1;
  const char* touch = getenv("QM_SECOND_DISPLAY_TOUCH");
  const std::string touch_choice = touch ? touch : "auto";
  // Null means no touch. The pointer refers to touch_choice, which lives until this function ends.
  const char* touch_arg = touch_choice == "off" ? nullptr : touch_choice.c_str();

  SecondDisplayState& s = second_display_state;
  bool reached_up = false;
  if (second_display_lease_output(getenv("QM_SECOND_DISPLAY_CONNECTOR"), rotation, touch_arg,
                                  &s.output)) {
    s.lease_held = true;
    if (second_display_bring_up(s.output)) {
      g_pending = true;  // the first step shows the black staging picture
      // Opens the slot to frames before the first present, so a picture can already arrive while
      // that runs.
      g_slot.up = true;
      if (second_display_present()) {
        reached_up = true;
        fprintf(stderr, "second display: up: the bottom screen is on the leased panel\n");
        // Only after a present has worked; the loop takes it back when the panel is lost.
        video_set_bottom_elsewhere(1);
        for (;;) {
          if (!second_display_lease_alive() || !second_display_present()) {
            video_set_bottom_elsewhere(0);
            fprintf(stderr,
                    "second display: the panel is gone: the game goes on, on its window only\n");
            break;
          }
          // Neither a free image nor a finished fence signals the condition variable, so these are
          // polled every millisecond.
          if (g_pending || g_busy) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          std::unique_lock<std::mutex> lock(g_slot.mutex);
          // Wakes on a new picture. The timeout brings the lease check round about ten times a
          // second when the picture stands still.
          g_slot.cv.wait_for(lock, std::chrono::milliseconds(100),
                             [&] { return g_slot.frame_counter != s.last_counter; });
        }
      }
    }
  }
  if (!reached_up)
    fprintf(stderr, "second display: no panel to lease: the game goes on, on its window only\n");

  // Closes the slot first, so later frames return early while the Vulkan objects are torn down.
  g_slot.up = false;
  second_display_teardown();
  // The touch reader stops here, before the state it reads is cleared.
  if (s.lease_held) second_display_release_lease();
  s = SecondDisplayState{};
  g_pending = false;
  g_busy = false;
  g_thread_running = false;
}

bool second_display_thread_running() { return g_thread_running.load(); }

bool second_display_up() { return g_slot.up.load(); }

uint64_t second_display_frame_counter() {
  std::lock_guard<std::mutex> lock(g_slot.mutex);
  return g_slot.frame_counter;
}
