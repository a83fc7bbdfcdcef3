// The OpenGL twins of the entries that keep guest memory and the GPU copies
// consistent around the GX commands: write-back and its retirement, memory
// fills as deferred clears, TextureCopy and DisplayTransfer into copy slots,
// the end of a command list and the reset after a loaded state.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/pica_draw_common.h"
#include "render/pica_gl_internal.h"
#include "runtime/runtime.h"
#include "runtime/thread_scratch.h"
#include "video/video_gl.h"

PicaGlListedTextures pica_gl_listed_textures;

namespace {

// -1 until read; tests read it again after pica_gl_reset_transfer_switches.
std::atomic<int> g_no_gpu_copy{-1};
std::atomic<int> g_off_thread_warned{0};
std::atomic<int> g_no_context_warned{0};
// The VBlank asks, the GX thread retires at its next entry: the two never
// work on one target at once.
std::atomic<int> g_retire_requested{0};
int g_pick_counter = 0;

bool transfer_span_overlaps(uint32_t a, uint64_t a_size, uint64_t start, uint64_t end) {
  return start < uint64_t(a) + a_size && a < end;
}
// [a, a + size) inside [start, end], the end included.
bool gl_inside(uint32_t a, uint64_t size, uint32_t start, uint32_t end) {
  return a >= start && uint64_t(a) + size <= end;
}

void retire() {
  const PicaLandingReason reason(PICA_ROUTE_LAND_VBLANK);
  if (pica_gl_reset_pending.load() || !pica_gl_context_current()) return;
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& t = pica_gl_targets[i];
    if (!t.readback_pending || !t.fence) continue;
    GLenum r = video_gl.ClientWaitSync(t.fence, 0, 0);
    if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) continue;
    // Never over bytes written since the picture was made: a write the game
    // has not flushed yet would be lost to it, and its flush would find
    // nothing pending to land around. A later landing does that.
    if (!pica_gl_target_unchanged(t)) continue;
    double start = pica_gl_prof ? pica_gl_now_ms() : 0;
    pica_gl_target_finish_readback(&t);
    if (pica_gl_prof) pica_gl_profile_add(PICA_GL_PROF_WRITE_BACKS, start);
  }
}

void write_back(uint32_t start, uint32_t end) {
  if (pica_gl_on_gx_thread()) pica_gl_gx_entry();
  if (pica_gl_reset_pending.load()) return;
  if (!pica_gl_context_current()) {
    // Nothing can be read back here: the bytes stay pending for a thread
    // that can, rather than being taken as written.
    if (pica_gl_pictures_pending(start, end) && !g_no_context_warned.exchange(1))
      fprintf(stderr, "pica_gl: write-back asked on a thread without a GL context: kept pending\n");
    return;
  }
  double t0 = pica_gl_prof ? pica_gl_now_ms() : 0;
  pica_gl_finish_readbacks_in_range(start, end, nullptr);
  if (pica_gl_prof) pica_gl_profile_add(PICA_GL_PROF_WRITE_BACKS, t0);
}

// A fresh slot texture of w x h guest pixels at the scale in use.
void resize_slot(PicaGlCopySlot& s, uint32_t w, uint32_t h) {
  if (s.texture && s.width == w && s.height == h) return;
  pica_gl_delete_texture(&s.texture);
  pica_gl_delete_texture(&s.one_to_one);
  s.texture = pica_gl_create_texture(w * uint32_t(pica_gl_scale), h * uint32_t(pica_gl_scale), 0);
  s.width = w;
  s.height = h;
}

void publish_slot(PicaGlCopySlot& s) {
  s.valid = 1;
  s.log_mark = pica_game_log_picture(s.address, pica_range_end(s.address, s.size), &s.base,
                                     pica_gl_copy_slot_lines(s));
  pica_gl_copy_slot_start_readback(&s);
  video_gl.Flush();
  // The bytes it goes over: a write the game makes there is seen by them.
  s.hash_generation = native_page_generation();
  s.hash = pica_gl_hash_guest_memory(s.address, s.size);
}

// Each pixel of `destination` (width x height) the truncated mean of its
// 2x2 block of `source`, as the transfer engine takes it.
void gl_halve(uint32_t source, uint32_t destination, int32_t width, int32_t height) {
  const VideoGlApi& gl = video_gl;
  pica_gl_open_write_masks();
  gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, pica_gl_framebuffer_for_texture(destination));
  pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
  for (GLenum cap : {GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE}) gl.Disable(cap);
  pica_gl_bind_upload_unit(source);
  GLint vertex_array = 0;
  gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array);
  gl.BindVertexArray(pica_gl_objects.gpu_vao);
  gl.Viewport(0, 0, width, height);
  gl.UseProgram(pica_gl_objects.halve_program);
  gl.DrawArrays(GL_TRIANGLES, 0, 3);
  gl.BindVertexArray(GLuint(vertex_array));
  // The next draw sets its whole state again.
  pica_gl_state_cache.valid = 0;
}

bool gl_other_picture_over(uint32_t start, uint32_t end, const void* own) {
  static thread_local ThreadScratch<std::vector<PicaPendingPicture>> pending_scratch;
  std::vector<PicaPendingPicture>& pending = *pending_scratch;
  pending.clear();
  pica_gl_pending_pictures(&pending);
  return pica_other_picture_over(pending, start, end, own);
}

}  // namespace

int pica_gl_no_gpu_copy() {
  int v = g_no_gpu_copy.load(std::memory_order_relaxed);
  if (v < 0) {
    v = getenv("ZUM_VK_NO_GPUCOPY") ? 1 : 0;
    g_no_gpu_copy.store(v, std::memory_order_relaxed);
  }
  return v;
}

void pica_gl_reset_transfer_switches() {
  g_no_gpu_copy.store(-1);
  g_off_thread_warned.store(0);
  g_no_context_warned.store(0);
  g_retire_requested.store(0);
  g_pick_counter = 0;
  pica_gl_listed_textures = PicaGlListedTextures{};
}

int pica_gl_gx_entry() {
  if (!pica_gl_on_gx_thread()) {
    if (!g_off_thread_warned.exchange(1))
      fprintf(stderr, "pica_gl: called off the GX worker (ignored)\n");
    return 0;
  }
  pica_gl_process_reset();
  if (g_retire_requested.exchange(0)) retire();
  return 1;
}

void pica_gl_list_texture(uint32_t address) {
  PicaGlListedTextures& l = pica_gl_listed_textures;
  for (int i = 0; i < l.count; ++i)
    if (l.address[i] == address) return;
  l.address[l.write] = address;
  l.write = (l.write + 1) % PICA_GL_LISTED_TEXTURES;
  if (l.count < PICA_GL_LISTED_TEXTURES) ++l.count;
}

void pica_gl_pending_pictures(std::vector<PicaPendingPicture>* out) {
  for (const PicaGlCopySlot& s : pica_gl_copy_slots)
    if (s.readback_pending)
      out->push_back({s.address, pica_range_end(s.address, s.size), s.log_mark, s.base, &s,
                      pica_gl_copy_slot_lines(s)});
  pica_gl_pending_captures(out);
  pica_held_pending(out);
  for (int i = 0; i < pica_gl_target_count; ++i) {
    const PicaGlTarget& t = pica_gl_targets[i];
    if (t.readback_pending)
      out->push_back(
          {t.address, pica_range_end(t.address, pica_gl_target_size(t)), t.log_mark, t.base, &t});
  }
}

GxLines pica_gl_copy_slot_lines(const PicaGlCopySlot& s) {
  return pica_tiled_lines(s.address, pica_range_end(s.address, s.size), s.width, s.write_width,
                          pica_gl_pixel_bytes(s.format, 0));
}

void pica_gl_release_bases() {
  for (PicaGlCopySlot& s : pica_gl_copy_slots)
    if (!s.readback_pending) s.base.reset();
  for (int i = 0; i < pica_gl_target_count; ++i)
    if (!pica_gl_targets[i].readback_pending) pica_gl_targets[i].base.reset();
}

int pica_gl_pictures_pending(uint32_t start, uint32_t end) {
  static thread_local ThreadScratch<std::vector<PicaPendingPicture>> pending_scratch;
  std::vector<PicaPendingPicture>& pending = *pending_scratch;
  pending.clear();
  pica_gl_pending_pictures(&pending);
  for (const PicaPendingPicture& p : pending)
    if (p.start < end && start < p.end) return 1;
  return 0;
}

void pica_gl_write_back_range(uint32_t start, uint32_t end) {
  if (pica_gl_active()) write_back(start, end);
}

void pica_gl_write_back_all() {
  if (!pica_gl_active()) return;
  // A save's quiesce with no context on this thread: the presenter's shared
  // context is made current for the copy, else nothing could be finished.
  const bool borrowed = !pica_gl_on_gx_thread() && !pica_gl_context_current() &&
                        pica_gl_host.bind_presenter_context &&
                        pica_gl_host.bind_presenter_context() == 0;
  write_back(0, 0xFFFFFFFFu);
  if (borrowed) pica_gl_host.release_context();
}

void pica_gl_retire_write_backs() {
  if (pica_gl_active()) g_retire_requested.store(1);
}

void pica_gl_before_fill(uint32_t start, uint32_t end) {
  if (!pica_gl_active()) return;
  if (pica_gl_on_gx_thread()) pica_gl_gx_entry();
  pica_gl_settle_range(start, end);
}

void pica_gl_settle_range(uint32_t start, uint32_t end) {
  // Draws of the open batch into these bytes end it first: their read-backs
  // start before the bytes are written, to be dropped or landed below, and a
  // fill's clear comes after them.
  for (int i = 0; i < pica_gl_target_count && pica_gl_batch_has_draws; ++i) {
    const PicaGlTarget& t = pica_gl_targets[i];
    if (t.drawn_stamp == pica_gl_batch_stamp &&
        transfer_span_overlaps(t.address, pica_gl_target_size(t), start, end))
      pica_gl_flush();
  }
  // What is overwritten whole needs no read-back.
  for (PicaGlCopySlot& s : pica_gl_copy_slots)
    if (s.readback_pending && gl_inside(s.address, s.size, start, end)) s.readback_pending = 0;
  pica_gl_forget_captures(start, end);
  pica_held_forget(start, end);
  const bool context = pica_gl_context_current();
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& t = pica_gl_targets[i];
    if (!t.readback_pending || !gl_inside(t.address, pica_gl_target_size(t), start, end)) continue;
    t.readback_pending = 0;
    if (context && t.fence) {
      video_gl.DeleteSync(t.fence);
      t.fence = nullptr;
    }
  }
  write_back(start, end);
}

void pica_gl_fill(uint32_t start, uint32_t end, uint32_t, int) {
  if (!pica_gl_active()) return;
  if (pica_gl_on_gx_thread()) pica_gl_gx_entry();
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& t = pica_gl_targets[i];
    const uint32_t size = pica_gl_target_size(t);
    if (!size || !gl_inside(t.address, size, start, end)) continue;
    const uint32_t bytes = pica_gl_pixel_bytes(t.format, t.depth);
    const uint8_t* g = guest_ptr(t.address);
    // A clear stands for the fill only when every pixel got the same value
    // (a fill value of another width, or out of phase, leaves a pattern):
    // otherwise the next sync uploads what guest memory holds.
    if (memcmp(g, g + bytes, size - bytes) != 0) {
      t.deferred_clear = 0;
      t.in_sync = 0;
      continue;
    }
    pica_gl_convert_fill_value(t.format, t.depth, g, t.clear_value);
    t.clear_stencil = t.depth && (t.format & 3) == 3 ? g[3] : 0;
    t.deferred_clear = 1;
    t.in_sync = 1;
    pica_gl_target_take_hash(&t);
  }
}

void pica_gl_mark_depth_read(uint32_t start, uint32_t end) {
  if (!pica_gl_active()) return;
  if (pica_gl_on_gx_thread()) pica_gl_gx_entry();
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& t = pica_gl_targets[i];
    if (t.depth && transfer_span_overlaps(t.address, pica_gl_target_size(t), start, end))
      t.depth_read = 1;
  }
}

void pica_gl_reset_after_load() {
  if (!pica_gl_active()) return;
  pica_gl_reset_pending.store(1);
  pica_held_drop_all();
  for (PicaGlTarget& t : pica_gl_targets) t.readback_pending = 0;
  for (PicaGlCopySlot& s : pica_gl_copy_slots) s.readback_pending = 0;
  pica_gl_forget_captures(0, 0xFFFFFFFFu);
}

void pica_gl_forget_range(const GxLines& written) {
  if (!pica_gl_active()) return;
  if (pica_gl_on_gx_thread()) pica_gl_gx_entry();
  for (PicaGlCopySlot& s : pica_gl_copy_slots) {
    // Its read-back stores write_width of every width pixels of a row of tiles.
    const uint32_t bytes = 8 * pica_gl_pixel_bytes(s.format, 0);
    if (s.readback_pending &&
        gx_lines_cover(written, s.address, s.size, s.write_width * bytes, s.width * bytes))
      s.readback_pending = 0;
  }
  // Screen pictures lie in one piece: only lines without gaps cover one.
  if (gx_lines_whole(written)) pica_gl_forget_captures(written.start, written.end, true);
}

void pica_gl_flush() {
  if (!pica_gl_active()) return;
  double t0 = pica_gl_prof ? pica_gl_now_ms() : 0;
  if (!pica_gl_gx_entry()) return;
  if (pica_gl_batch_has_draws) pica_gl_end_batch();
  if (pica_gl_prof) {
    pica_gl_profile_add(PICA_GL_PROF_FLUSHES, t0);
    pica_gl_profile_report();
  }
}

PicaGlCopySlot* pica_gl_copy_slot_pick(uint32_t destination, const PicaGlCopySlot* avoid) {
  PicaGlCopySlot* chosen = nullptr;
  for (PicaGlCopySlot& s : pica_gl_copy_slots)
    if (s.texture && s.address == destination && &s != avoid) {
      chosen = &s;
      break;
    }
  if (!chosen)
    for (PicaGlCopySlot& s : pica_gl_copy_slots)
      if (!s.texture) {
        chosen = &s;
        break;
      }
  for (int n = 0; !chosen && n < PICA_GL_COPY_SLOTS; ++n) {
    int i = (g_pick_counter + n) % PICA_GL_COPY_SLOTS;
    if (&pica_gl_copy_slots[i] == avoid) continue;
    chosen = &pica_gl_copy_slots[i];
    g_pick_counter = (i + 1) % PICA_GL_COPY_SLOTS;
  }
  // Its last result reaches guest memory (or is held) before the slot is
  // reused.
  const PicaLandingReason reason(PICA_ROUTE_LAND_COPY_REUSE);
  if (chosen && chosen->address != destination) pica_gl_copy_slot_settle(chosen);
  return chosen;
}

int pica_gl_texture_copy(uint32_t source, uint32_t destination, uint32_t size, uint32_t input_line,
                         uint32_t output_line) {
  if (!pica_gl_active() || !pica_gl_gx_entry() || pica_gl_no_gpu_copy()) return 0;
  // Only a slot the copy writes into is stale: one in its gaps, or past its
  // last byte, still holds its bytes.
  const GxPlan plan = gx_plan_texture_copy(source, destination, size, input_line, output_line);
  for (PicaGlCopySlot& s : pica_gl_copy_slots)
    if (s.valid && gx_lines_write_into(plan.write_lines, s.address, uint64_t(s.address) + s.size))
      s.valid = 0;
  // A copy a region's end cuts writes only up to there: the CPU's.
  if (plan.bytes != size) return 0;
  PicaGlTarget* t = nullptr;
  for (int i = 0; i < pica_gl_target_count && !t; ++i) {
    PicaGlTarget& c = pica_gl_targets[i];
    if (!c.depth && !c.window && c.in_sync && c.address == source && pica_gl_target_size(c) == size)
      t = &c;
  }
  if (!t) return 0;
  const uint32_t bytes = pica_gl_pixel_bytes(t->format, 0);
  const uint64_t row = uint64_t(bytes) * t->width * 8;  // one row of tiles
  if (uint64_t(input_line & 0xFFFF) * 16 != row || input_line >= 0x10000 ||
      uint64_t(output_line & 0xFFFF) * 16 != row)
    return 0;
  const uint64_t stride = row + uint64_t(output_line >> 16) * 16;
  if (stride % (bytes * 8)) return 0;
  const uint32_t w = uint32_t(stride / (bytes * 8));
  const uint64_t slot_size = stride * (t->height / 8);
  // A copy that a region's end cuts is the CPU's: it writes only up to there.
  if (w > 0x10000 || guest_memory_room(destination) < slot_size) return 0;
  uint32_t h = 8;
  while (h < t->height) h <<= 1;
  if (pica_gl_batch_has_draws) pica_gl_flush();
  // Guest memory written since the source was synced is the newer picture:
  // the CPU copies that; so is a later picture on its way over its bytes.
  if (!pica_gl_target_in_sync(t) ||
      gl_other_picture_over(t->address, pica_range_end(t->address, size), t))
    return 0;
  // A fill over the target is in guest memory: the copy takes it too.
  pica_gl_clear_before_read(t);
  PicaGlCopySlot* s = pica_gl_copy_slot_pick(destination, nullptr);
  if (!s) return 0;
  const int32_t scale = pica_gl_scale;
  resize_slot(*s, w, h);
  // Columns of the gaps and rows above the picture read as transparent black
  // (a down-scale takes them as zeros), also in a slot an older copy of the
  // same size left its pixels in.
  pica_gl_open_write_masks();
  video_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, pica_gl_framebuffer_for_texture(s->texture));
  pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
  const float black[4] = {0, 0, 0, 0};
  video_gl.ClearBufferfv(GL_COLOR, 0, black);
  pica_gl_blit_textures(t->texture, 0, int32_t(t->width) * scale, int32_t(t->height) * scale,
                        s->texture, int32_t(h - t->height) * scale, int32_t(t->width) * scale,
                        int32_t(h) * scale, GL_NEAREST);
  s->address = destination;
  s->format = t->format;
  s->size = uint32_t(slot_size);
  s->write_width = t->width;
  s->write_height = t->height;
  publish_slot(*s);
  return 1;
}

int pica_gl_display_transfer(uint32_t input, uint32_t output, uint32_t input_size,
                             uint32_t output_size, uint32_t flags) {
  if (!pica_gl_active() || !pica_gl_gx_entry() || pica_gl_no_gpu_copy()) return 0;
  if (!pica_gl_objects.halve_program) return 0;
  // Only the 2x2 down-scale of RGBA8 into RGBA8 (not a raw copy).
  if ((flags & 0x300772Bu) != 0x2000020u) return 0;
  const uint32_t in_w = input_size & 0xFFFF, in_h = input_size >> 16;
  const uint32_t out_w = output_size & 0xFFFF, out_h = output_size >> 16;
  if ((out_w & ~1u) != in_w || (out_h >> 1) * 2 != in_h) return 0;
  const uint32_t w = out_w >> 1, h = out_h >> 1;
  if (!w || !h) return 0;
  const GxPlan plan = gx_plan_display_transfer(input, output, input_size, output_size, flags);
  PicaGlCopySlot* source = nullptr;
  for (PicaGlCopySlot& s : pica_gl_copy_slots)
    if (s.valid && s.format == 0 && s.address == input && s.width == in_w && s.height == in_h)
      source = &s;
  // The gaps' columns are cleared in the slot, not the guest's bytes. Above
  // 1x neither the hi-res 2x2 mean nor the write-back's own is the engine's
  // truncated mean of the guest's pixels: the CPU scales down.
  if (!source || source->width != source->write_width || pica_gl_scale != 1 ||
      !pica_down_scale_exact_on_gpu(plan, in_w, in_h, source->size, pica_gl_pictures_pending))
    return 0;
  if (!pica_gl_copy_slot_in_sync(source)) return 0;
  // A later picture on its way over the copy's bytes is not in its texture.
  if (gl_other_picture_over(source->address, pica_range_end(source->address, source->size), source))
    return 0;
  const GxSpan out = plan.write;
  // Older pictures on their way to these bytes give way to this one.
  pica_gl_settle_range(out.start, out.end);
  for (PicaGlCopySlot& s : pica_gl_copy_slots)
    if (&s != source && s.valid && transfer_span_overlaps(s.address, s.size, out.start, out.end))
      s.valid = 0;
  PicaGlCopySlot* s = pica_gl_copy_slot_pick(output, source);
  if (!s) return 0;
  resize_slot(*s, w, h);
  gl_halve(source->texture, s->texture, int32_t(w) * pica_gl_scale, int32_t(h) * pica_gl_scale);
  s->address = output;
  s->size = out.end - out.start;
  s->format = 0;
  s->write_width = w;
  s->write_height = h;
  publish_slot(*s);
  return 1;
}
