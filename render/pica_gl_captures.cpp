// Screen captures: a DisplayTransfer into a screen buffer keeps its picture on
// the GPU for the presenter, with fences both ways between the GX thread's
// context and the presenter's. The bottom screen is also read back into two
// CPU pictures for the second display and the one-screen layout.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "game/game.h"
#include "render/pica_gl_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "runtime/thread_scratch.h"
#include "video/video_gl.h"

PicaGlCapture pica_gl_captures[PICA_GL_CAPTURES];
PicaGlBottomReadback pica_gl_bottom_ring[PICA_GL_BOTTOM_RING];
PicaGlBottomPicture pica_gl_bottom_pictures[2];

namespace {

// Guards the captures, the presenter's fence, the bottom ring and pictures.
// Recursive: the presenter hands over its fence while it holds the lock.
std::recursive_mutex g_lock;
GLsync g_present_fence = nullptr;
uint32_t g_capture_stamp = 0;
uint32_t g_picture_stamp = 0;
int g_ring_next = 0;
uint32_t g_bottom_texture = 0;

// Bytes a pixel of the DisplayTransfer output formats 0-7.
const uint32_t OUTPUT_BYTES[8] = {4, 3, 2, 2, 2, 4, 4, 4};

bool gl_capture_overlaps(const PicaGlCapture& c, uint64_t start, uint64_t end) {
  return c.texture && start < c.end && c.address < end;
}

// The buffers the presenter takes from the GPU, for the writers on other
// threads. Lock held.
void publish_shown() {
  GxSpan shown[PICA_GL_CAPTURES];
  int n = 0;
  for (const PicaGlCapture& c : pica_gl_captures)
    if (c.valid && c.texture) shown[n++] = {c.address, c.end};
  pica_shown_publish(shown, n);
}

void invalidate(uint64_t start, uint64_t end) {
  for (PicaGlCapture& c : pica_gl_captures)
    if (gl_capture_overlaps(c, start, end)) c.valid = 0;
  publish_shown();
}

bool signalled(GLsync fence, GLbitfield flags, GLuint64 timeout) {
  GLenum r = video_gl.ClientWaitSync(fence, flags, timeout);
  return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
}

// The slot for a screen buffer: its own, a free one, an invalid one, then the
// least recently filled one, so that old screen buffers never use up the table.
PicaGlCapture* capture_for(uint32_t address, uint32_t width, uint32_t height) {
  for (PicaGlCapture& c : pica_gl_captures)
    if (c.texture && c.address == address && c.width == width && c.height == height) return &c;
  for (PicaGlCapture& c : pica_gl_captures)
    if (!c.texture) return &c;
  PicaGlCapture* oldest = nullptr;
  for (PicaGlCapture& c : pica_gl_captures)
    if (!c.valid && (!oldest || int32_t(c.use_stamp - oldest->use_stamp) < 0)) oldest = &c;
  if (oldest) return oldest;
  for (PicaGlCapture& c : pica_gl_captures)
    if (!oldest || int32_t(c.use_stamp - oldest->use_stamp) < 0) oldest = &c;
  return oldest;
}

// The capture's picture scaled into the shared 240x320 texture and read into
// the next ring entry's pixel-pack buffer.
void start_bottom_readback(const PicaGlCapture& c) {
  const int i = g_ring_next;
  g_ring_next = (g_ring_next + 1) % PICA_GL_BOTTOM_RING;
  PicaGlBottomReadback& e = pica_gl_bottom_ring[i];
  if (e.pending && e.fence && pica_gl_context_current()) {
    signalled(e.fence, GL_SYNC_FLUSH_COMMANDS_BIT, 5000000000ull);
    pica_gl_bottom_readback_finish(i);
  }
  if (!g_bottom_texture) g_bottom_texture = pica_gl_create_texture(240, 320, 0);
  pica_gl_blit_textures(c.texture, 0, int32_t(c.texture_width), int32_t(c.texture_height),
                        g_bottom_texture, 0, 240, 320, GL_LINEAR);
  video_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, pica_gl_framebuffer_for_texture(g_bottom_texture));
  pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
  if (!e.pack_buffer) {
    video_gl.GenBuffers(1, &e.pack_buffer);
    video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, e.pack_buffer);
    video_gl.BufferData(GL_PIXEL_PACK_BUFFER, PICA_GL_BOTTOM_BYTES, nullptr, GL_STREAM_READ);
  } else {
    video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, e.pack_buffer);
  }
  video_gl.ReadPixels(0, 0, 240, 320, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  if (e.fence) video_gl.DeleteSync(e.fence);
  e.fence = video_gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  e.address = c.address;
  e.pending = 1;
}

// Starts the read-back that takes the capture's picture to its screen buffer
// when something reads it; the guest's bytes now tell later what the game
// wrote over the buffer meanwhile.
void start_capture_readback(PicaGlCapture& c, uint32_t format, bool pending) {
  const bool resize = c.pack_width != c.width || c.pack_height != c.height;
  pica_gl_readback_start(c.texture, &c.one_to_one, c.width, c.height, &c.pack_buffer,
                         &c.readback_fence, resize);
  c.pack_width = c.width;
  c.pack_height = c.height;
  c.format = format;
  c.readback_pending = 1;
  pica_screen_bytes_take(&c.screen_bytes, c.address, c.end - c.address, OUTPUT_BYTES[format & 7],
                         format, pending);
}

// Before a new picture marks [start, end): marks that pictures which never
// landed left there go, but those of the buffer's own last picture, which
// the new one takes over. True when the buffer has such a picture.
bool release_marks(const PicaGlCapture* own, uint32_t start, uint32_t end, uint32_t format) {
  bool pending = false;
  for (PicaGlCapture& o : pica_gl_captures) {
    if (!o.readback_pending || o.address < start || o.end > end) continue;
    if (&o == own && o.format == format && o.end == end)
      pending = true;
    else
      pica_screen_bytes_release(o.screen_bytes);
  }
  return pending;
}

}  // namespace

void pica_gl_capture_finish(PicaGlCapture* c) {
  const uint8_t* p = pica_gl_readback_map(&c->readback_pending, &c->readback_fence, c->pack_buffer,
                                          c->pack_width, c->pack_height);
  if (!p) return;
  // Kept from one read to the next: a screen's worth is fresh pages each time.
  static thread_local ThreadScratch<std::vector<uint8_t>> picture_scratch;
  std::vector<uint8_t>& picture = *picture_scratch;
  picture.resize(size_t(c->pack_width) * c->pack_height * OUTPUT_BYTES[c->format & 7]);
  pica_gl_store_linear(p, c->pack_width, c->pack_height, c->format, picture.data());
  pica_gl_readback_unmap();
  pica_screen_bytes_store(c->screen_bytes, picture.data());
}

void pica_gl_finish_captures_in_range(uint32_t start, uint32_t end) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  int context = -1;  // asked of GL only when a capture needs it
  for (PicaGlCapture& c : pica_gl_captures) {
    if (!c.readback_pending || !(start < c.end && c.address < end)) continue;
    if (context < 0) context = pica_gl_context_current();
    if (!context) return;
    pica_gl_capture_finish(&c);
  }
}

void pica_gl_pending_captures(std::vector<PicaPendingPicture>* out) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  for (const PicaGlCapture& c : pica_gl_captures)
    if (c.readback_pending) out->push_back({c.address, c.end, c.screen_bytes.log_mark, {}, &c});
}

void pica_gl_forget_captures(uint32_t start, uint32_t end, bool superseded) {
  std::vector<PicaScreenBytes> marks;
  {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    for (PicaGlCapture& c : pica_gl_captures)
      if (c.readback_pending && c.address >= start && c.end <= end) {
        c.readback_pending = 0;
        if (superseded) marks.push_back(c.screen_bytes);
      }
  }
  // A picture a command supersedes never lands: its marks go too, or a
  // flush that keeps guest memory there would keep them.
  for (const PicaScreenBytes& m : marks) pica_screen_bytes_release(m);
}

void pica_gl_bottom_readback_finish(int entry) {
  PicaGlBottomReadback& e = pica_gl_bottom_ring[entry];
  if (e.fence) video_gl.DeleteSync(e.fence);
  e.fence = nullptr;
  e.pending = 0;
  PicaGlBottomPicture* p = nullptr;
  for (PicaGlBottomPicture& q : pica_gl_bottom_pictures)
    if (q.stamp && q.address == e.address) {
      p = &q;
      break;
    }
  if (!p)
    p = pica_gl_bottom_pictures[1].stamp < pica_gl_bottom_pictures[0].stamp
            ? &pica_gl_bottom_pictures[1]
            : &pica_gl_bottom_pictures[0];
  if (!p->rgba) p->rgba = new uint8_t[PICA_GL_BOTTOM_BYTES];
  video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, e.pack_buffer);
  const void* m =
      video_gl.MapBufferRange(GL_PIXEL_PACK_BUFFER, 0, PICA_GL_BOTTOM_BYTES, GL_MAP_READ_BIT);
  if (m) {
    memcpy(p->rgba, m, PICA_GL_BOTTOM_BYTES);
    p->address = e.address;
    p->stamp = ++g_picture_stamp;
  }
  video_gl.UnmapBuffer(GL_PIXEL_PACK_BUFFER);
  video_gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

int pica_gl_screen_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                            uint32_t output_size, uint32_t flags) {
  if (!pica_gl_active()) return 0;
  qm_draw_note_stub();
  const uint32_t in_w = input_size & 0xFFFF, in_h = input_size >> 16;
  const uint32_t out_w = output_size & 0xFFFF, out_h = output_size >> 16;
  const uint32_t out_format = (flags >> 12) & 7;
  if (!pica_gl_gx_entry()) return 0;
  if (((flags >> 8) & 7) != 0) return 0;
  if (out_format != 1 && !(out_format == 2 && in_h == out_h)) return 0;
  // A screen picture is linear: an output that keeps the tiled layout (bit
  // 5) is the CPU's to make.
  if ((flags & 0x300002Bu) || in_w != out_w || in_h < out_h || out_h == 0 || out_w == 0) return 0;
  // The buffer is what the transfer writes: up to a region's end that cuts it.
  const uint32_t end32 =
      gx_plan_display_transfer(input, output, input_size, output_size, flags).write.end;
  if (end32 == output) return 0;
  PicaGlTarget* t = nullptr;
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& c = pica_gl_targets[i];
    if (c.depth || c.format != 0 || !c.in_sync || c.address != input || c.width != in_w ||
        c.height < out_h || c.height > in_h)
      continue;
    if (!t || c.use_order > t->use_order) t = &c;
  }
  if (!t) return 0;
  if (pica_gl_batch_has_draws) pica_gl_flush();
  // Guest memory written since the source was synced is the newer picture:
  // the CPU transfers that.
  if (!pica_gl_target_in_sync(t)) return 0;
  // A later picture over part of the target's bytes is not in its texture:
  // the CPU transfers guest memory, once that picture has landed.
  {
    std::vector<PicaPendingPicture> pending;
    pica_gl_pending_pictures(&pending);
    if (pica_other_picture_over(pending, t->address,
                                pica_range_end(t->address, pica_gl_target_size(*t)), t))
      return 0;
  }
  // A fill over the target is what guest memory holds: the capture too.
  pica_gl_clear_before_read(t);
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  const int32_t scale = pica_gl_scale;
  const uint32_t tw = out_w * uint32_t(scale), th = out_h * uint32_t(scale);
  PicaGlCapture* c = capture_for(output, out_w, out_h);
  if (c->address != output || c->width != out_w || c->height != out_h || !c->texture ||
      c->texture_width != tw || c->texture_height != th) {
    c->valid = 0;
    // The slot's last picture reaches its own screen buffer before it goes.
    if (c->readback_pending) pica_gl_capture_finish(c);
    if (c->texture_width != tw || c->texture_height != th) pica_gl_delete_texture(&c->texture);
    if (c->width != out_w || c->height != out_h) pica_gl_delete_texture(&c->one_to_one);
    if (!c->texture) c->texture = pica_gl_create_texture(tw, th, 0);
    c->address = output;
    c->width = out_w;
    c->height = out_h;
    c->texture_width = tw;
    c->texture_height = th;
  }
  // The presenter may still be drawing from this texture.
  if (g_present_fence) {
    video_gl.WaitSync(g_present_fence, 0, GL_TIMEOUT_IGNORED);
    video_gl.DeleteSync(g_present_fence);
    g_present_fence = nullptr;
  }
  pica_gl_blit_textures(t->texture, int32_t(t->height - out_h) * scale, int32_t(out_w) * scale,
                        int32_t(t->height) * scale, c->texture, 0, int32_t(tw), int32_t(th),
                        GL_NEAREST);
  if (c->fence) video_gl.DeleteSync(c->fence);
  c->fence = video_gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  const bool pending = release_marks(c, output, end32, out_format);
  // Settled while the slot still has its last picture's end: that picture,
  // pending and reaching past this one (RGB8 under RGB565), lands first.
  pica_gl_settle_range(output, end32);
  c->end = end32;
  start_capture_readback(*c, out_format, pending);
  if (out_w == 240 && out_h == 320 && in_h > out_h) start_bottom_readback(*c);
  video_gl.Flush();
  c->valid = 1;
  c->use_stamp = ++g_capture_stamp;
  publish_shown();
  return 1;
}

void pica_gl_reset_captures() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  for (PicaGlCapture& c : pica_gl_captures) {
    pica_gl_delete_texture(&c.texture);
    pica_gl_delete_texture(&c.one_to_one);
    pica_gl_delete_buffer(&c.pack_buffer);
    pica_gl_delete_sync(&c.fence);
    pica_gl_delete_sync(&c.readback_fence);
    c = PicaGlCapture{};
  }
  publish_shown();
}

void pica_gl_lock_captures(int lock) {
  if (lock)
    g_lock.lock();
  else
    g_lock.unlock();
}

void pica_gl_invalidate_captures(uint32_t start, uint32_t end) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  invalidate(start, end);
}

void pica_gl_captures_written(uint32_t start, uint32_t end, bool flushed) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  for (PicaGlCapture& c : pica_gl_captures)
    if (c.valid && gl_capture_overlaps(c, start, end) &&
        (!flushed || pica_screen_bytes_changed(c.screen_bytes, c.readback_pending, start, end)))
      c.valid = 0;
  publish_shown();
}

int pica_gl_find_capture(uint32_t address, uint32_t* texture, int32_t* width, int32_t* height,
                         GLsync* fence) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  for (const PicaGlCapture& c : pica_gl_captures) {
    if (!c.valid || c.address != address) continue;
    *texture = c.texture;
    *width = int32_t(c.texture_width);
    *height = int32_t(c.texture_height);
    *fence = c.fence;
    return 1;
  }
  return 0;
}

void pica_gl_set_present_fence(GLsync fence) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (g_present_fence) video_gl.DeleteSync(g_present_fence);
  g_present_fence = fence;
}

int pica_gl_read_bottom_capture(uint32_t address, BottomScreenImage* out) {
  if (!pica_gl_active()) return 0;
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (pica_gl_context_current()) {
    for (int i = 0; i < PICA_GL_BOTTOM_RING; ++i) {
      PicaGlBottomReadback& e = pica_gl_bottom_ring[i];
      if (e.pending && e.fence && signalled(e.fence, 0, 0)) pica_gl_bottom_readback_finish(i);
    }
  }
  const PicaGlBottomPicture* p = nullptr;
  for (const PicaGlBottomPicture& q : pica_gl_bottom_pictures)
    if (q.stamp && q.address == address) {
      p = &q;
      break;
    }
  if (!p) {
    const PicaGlBottomPicture* newest =
        pica_gl_bottom_pictures[0].stamp > pica_gl_bottom_pictures[1].stamp
            ? &pica_gl_bottom_pictures[0]
            : &pica_gl_bottom_pictures[1];
    if (newest->stamp) p = newest;
  }
  if (!p) return 0;
  // The picture lies on its side: column k of the screen is GL row 319 - k.
  for (int r = 0; r < 240; ++r) {
    uint8_t* row = out->rgba + size_t(r) * 320 * 4;
    for (int k = 0; k < 320; ++k) {
      const uint8_t* s = p->rgba + (size_t(319 - k) * 240 + size_t(239 - r)) * 4;
      row[k * 4 + 0] = s[0];
      row[k * 4 + 1] = s[1];
      row[k * 4 + 2] = s[2];
      row[k * 4 + 3] = 255;
    }
  }
  return 1;
}
