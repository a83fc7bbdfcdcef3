// Render targets: GL textures standing for colour and depth buffers that live
// in guest memory. A target is checked against guest memory at most once per
// frame stamp and uploaded only when the bytes changed; fills wait as
// deferred clears until the next use.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "video/video_gl.h"

PicaGlTarget pica_gl_targets[PICA_GL_TARGET_MAX];
int pica_gl_target_count = 0;
PicaGlCopySlot pica_gl_copy_slots[PICA_GL_COPY_SLOTS];
int pica_gl_scale = 1;
PicaGlTarget* pica_gl_current_colour = nullptr;
PicaGlTarget* pica_gl_current_depth = nullptr;
int pica_gl_batch_has_draws = 0;
uint32_t pica_gl_frame_stamp = 1, pica_gl_batch_stamp = 1;
std::atomic<int> pica_gl_reset_pending{0};
int pica_gl_query_open = 0;
uint32_t pica_gl_query_write = 0, pica_gl_query_read = 0;
PicaGlLimits pica_gl_limits;
PicaGlProfile pica_gl_profile;

namespace {

std::atomic<int> g_refusals{0};

// Guest memory changed under the target's texture. A pending picture lands
// around what the game's side said it wrote (memory freed, bytes flushed,
// the host's writes). Every other change is a write of the game's CPU it has
// not flushed (it stamps no page: only a stamp elsewhere led here), and the
// picture lands over that, as it would at any later landing. Only with no
// picture pending is guest memory simply the newer.
void guest_is_newer(PicaGlTarget* t) {
  const bool context = pica_gl_context_current();
  if (t->readback_pending && context) pica_gl_target_finish_readback(t);
  if (t->fence && context) pica_gl_delete_sync(&t->fence);
  t->readback_pending = 0;
  t->in_sync = 0;
}

// Whether guest [address, +size) still hashes to `hash`: hashed only where
// a page was stamped since *generation, which moves on when it does.
// *stamped: whether one was.
bool guest_bytes_unchanged(uint32_t address, uint32_t size, uint64_t hash, uint32_t* generation,
                           bool* stamped) {
  *stamped = native_pages_written_since(address, pica_range_end(address, size), *generation);
  if (!*stamped) return true;
  const uint32_t now = native_page_generation();
  if (pica_gl_hash_guest_memory(address, size) != hash) return false;
  *generation = now;
  return true;
}

// What the game's side said it wrote (a host write, a flush that changed
// the bytes, a free) stands even where the bytes are again those a pending
// picture was made over: a change the hash cannot see.
bool game_side_wrote(uint32_t address, uint32_t size, uint64_t mark) {
  return pica_game_log_since(address, pica_range_end(address, size), mark) != 0;
}

}  // namespace

void pica_gl_delete_sync(GLsync* fence) {
  if (*fence) video_gl.DeleteSync(*fence);
  *fence = nullptr;
}

void pica_gl_delete_buffer(uint32_t* buffer) {
  if (*buffer) video_gl.DeleteBuffers(1, buffer);
  *buffer = 0;
}

uint32_t pica_gl_pixel_bytes(uint32_t format, uint32_t depth) {
  return depth ? pica_vk_depth_bytes(int32_t(format & 3)) : pica_vk_colour_bytes(int32_t(format));
}

uint32_t pica_gl_target_size(const PicaGlTarget& t) {
  return t.width * t.height * pica_gl_pixel_bytes(t.format, t.depth);
}

uint64_t pica_gl_hash_guest_memory(uint32_t address, uint32_t size) {
  return pica_vk_hash64(guest_ptr(address), size);
}

int pica_gl_context_current() {
  // Without a current context the dispatch answers every query with null.
  return video_gl.GetString && video_gl.GetString(GL_VERSION) ? 1 : 0;
}

const PicaGlLimits& pica_gl_read_limits() {
  PicaGlLimits& l = pica_gl_limits;
  if (l.max_texture_size <= 0) {
    GLint size = 0;
    video_gl.GetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    l.max_texture_size = size > 0 ? size : 2048;  // the least any 3.3 driver offers
  }
  if (l.max_viewport[0] <= 0 || l.max_viewport[1] <= 0) {
    GLint dims[2] = {0, 0};
    video_gl.GetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    l.max_viewport[0] = dims[0] > 0 ? dims[0] : l.max_texture_size;
    l.max_viewport[1] = dims[1] > 0 ? dims[1] : l.max_texture_size;
  }
  return l;
}

PicaGlTarget* pica_gl_find_or_create_target(uint32_t address, uint32_t width, uint32_t height,
                                            uint32_t format, uint32_t depth) {
  depth = depth ? 1 : 0;
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& t = pica_gl_targets[i];
    if (t.address == address && t.width == width && t.height == height && t.format == format &&
        t.depth == depth && !t.window)
      return &t;
  }
  // A texture past the driver's largest, or bytes past the guest space, would
  // give an incomplete framebuffer or stores outside guest memory: refused.
  const uint64_t scale = uint64_t(pica_gl_scale < 1 ? 1 : pica_gl_scale);
  const uint64_t max = uint64_t(pica_gl_read_limits().max_texture_size);
  const uint64_t bytes = uint64_t(width) * height * pica_gl_pixel_bytes(format, depth);
  if (width == 0 || height == 0 || width * scale > max || height * scale > max ||
      uint64_t(address) + bytes > (uint64_t(1) << 32)) {
    if (g_refusals.fetch_add(1) < 8)
      fprintf(stderr,
              "pica_gl: a %ux%u %s target at %08x does not fit at scale %u (largest texture "
              "%u): not drawn\n",
              width, height, depth ? "depth" : "colour", address, unsigned(scale), unsigned(max));
    return nullptr;
  }
  PicaGlTarget* t = nullptr;
  if (pica_gl_target_count < PICA_GL_TARGET_MAX) {
    t = &pica_gl_targets[pica_gl_target_count++];
  } else {
    for (PicaGlTarget& c : pica_gl_targets) {
      if (&c == pica_gl_current_colour || &c == pica_gl_current_depth ||
          c.drawn_stamp == pica_gl_batch_stamp)
        continue;
      if (!t || c.use_stamp < t->use_stamp) t = &c;
    }
    if (!t) return nullptr;
    const PicaLandingReason reason(PICA_ROUTE_LAND_EVICTION);
    pica_gl_target_settle(t);
    pica_gl_delete_texture(&t->texture);
    pica_gl_delete_texture(&t->one_to_one);
    pica_gl_delete_buffer(&t->pack_buffer);
    pica_gl_delete_sync(&t->fence);
  }
  *t = PicaGlTarget{};
  t->address = address;
  t->width = width;
  t->height = height;
  t->format = format;
  t->depth = depth;
  t->texture =
      pica_gl_create_texture(uint32_t(width * scale), uint32_t(height * scale), int(depth));
  return t;
}

void pica_gl_sync_target(PicaGlTarget* t) {
  if (t->sync_stamp == pica_gl_frame_stamp) return;
  t->sync_stamp = pica_gl_frame_stamp;
  pica_gl_finish_readbacks_in_range(t->address, t->address + pica_gl_target_size(*t), t);
  const uint32_t size = pica_gl_target_size(*t);
  if (t->in_sync && pica_gl_hash_guest_memory(t->address, size) == t->hash &&
      !(t->readback_pending && game_side_wrote(t->address, size, t->log_mark))) {
    pica_gl_clear_before_read(t);
    return;
  }
  guest_is_newer(t);
  double start = pica_gl_prof ? pica_gl_now_ms() : 0.0;
  pica_gl_target_upload(t);
  if (pica_gl_prof) pica_gl_profile_add(PICA_GL_PROF_TARGET_UPLOADS, start);
  t->deferred_clear = 0;
}

void pica_gl_clear_before_read(PicaGlTarget* t) {
  if (!t->deferred_clear) return;
  t->deferred_clear = 0;
  pica_gl_open_write_masks();
  if (t->depth) {
    uint32_t fb = pica_gl_objects.framebuffers[1];
    video_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fb);
    video_gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    video_gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                                  t->texture, 0);
    video_gl.DrawBuffer(GL_NONE);
    float d;
    memcpy(&d, t->clear_value, 4);
    video_gl.ClearBufferfi(GL_DEPTH_STENCIL, 0, d, t->clear_stencil);
    // Left attached, a deleted texture would live on in this framebuffer.
    video_gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D,
                                  0, 0);
  } else {
    video_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, pica_gl_framebuffer_for_texture(t->texture));
    const float c[4] = {t->clear_value[0] / 255.0f, t->clear_value[1] / 255.0f,
                        t->clear_value[2] / 255.0f, t->clear_value[3] / 255.0f};
    video_gl.ClearBufferfv(GL_COLOR, 0, c);
  }
  pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
}

void pica_gl_convert_fill_value(uint32_t format, uint32_t depth, const uint8_t* pixel,
                                uint8_t out[4]) {
  pica_vk_decode_target_pixel(int32_t(depth ? format & 3 : format), depth ? 1 : 0, pixel, out);
}

void pica_gl_target_texels(const PicaGlTarget& t, const uint8_t* guest, uint32_t scale,
                           uint8_t* texels) {
  const uint32_t bytes = pica_gl_pixel_bytes(t.format, t.depth);
  const uint32_t size = pica_gl_target_size(t);
  const uint32_t texel = t.depth ? 8 : 4;
  const size_t row = size_t(t.width) * scale * texel;
  const uint32_t depth_format = t.format & 3;
  pica_vk_for_each_element(t.width, t.height, [&](uint32_t x, uint32_t y, uint32_t index) {
    uint8_t v[8] = {};
    const uint32_t offset = index * bytes;
    if (offset + bytes <= size) {  // a partial tile reaches past the target's bytes
      const uint8_t* e = guest + offset;
      pica_gl_convert_fill_value(t.format, t.depth, e, v);
      if (t.depth && depth_format == 3) v[4] = e[3];
    }
    // Guest row y is GL row height - 1 - y.
    uint8_t* out = texels + size_t(t.height - 1 - y) * scale * row + size_t(x) * scale * texel;
    for (uint32_t i = 0; i < scale; ++i, out += row)
      for (uint32_t j = 0; j < scale; ++j) memcpy(out + j * texel, v, texel);
  });
}

void pica_gl_target_upload(PicaGlTarget* t) {
  const uint32_t s = uint32_t(pica_gl_scale < 1 ? 1 : pica_gl_scale);
  const uint64_t need = uint64_t(t->width) * s * t->height * s * (t->depth ? 8 : 4);
  uint8_t* texels = pica_gl_staging(need);
  if (!texels) return;
  pica_gl_target_take_hash(t);
  pica_gl_target_texels(*t, guest_ptr(t->address), s, texels);
  pica_gl_bind_upload_unit(t->texture);
  video_gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
  if (t->depth)
    video_gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(t->width * s), GLsizei(t->height * s),
                           GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, texels);
  else
    video_gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(t->width * s), GLsizei(t->height * s),
                           GL_RGBA, GL_UNSIGNED_BYTE, texels);
  t->in_sync = 1;
  pica_vk_stats.target_uploads.fetch_add(1, std::memory_order_relaxed);
}

void pica_gl_target_take_hash(PicaGlTarget* t) {
  t->hash_generation = native_page_generation();
  t->hash = pica_gl_hash_guest_memory(t->address, pica_gl_target_size(*t));
}

bool pica_gl_target_in_sync(PicaGlTarget* t) {
  if (!t->in_sync) return false;
  const uint32_t size = pica_gl_target_size(*t);
  bool stamped = false;
  if (guest_bytes_unchanged(t->address, size, t->hash, &t->hash_generation, &stamped) &&
      !(stamped && t->readback_pending && game_side_wrote(t->address, size, t->log_mark)))
    return true;
  // The old hash stays for the landing's question; the upload takes anew.
  guest_is_newer(t);
  return false;
}

bool pica_gl_copy_slot_in_sync(PicaGlCopySlot* s) {
  bool stamped = false;
  if (guest_bytes_unchanged(s->address, s->size, s->hash, &s->hash_generation, &stamped) &&
      !(stamped && s->readback_pending && game_side_wrote(s->address, s->size, s->log_mark)))
    return true;
  // As for a target: the picture lands around what the game's side logged,
  // and over the game's unflushed writes.
  if (s->readback_pending && pica_gl_context_current()) pica_gl_copy_slot_finish(s);
  s->readback_pending = 0;
  s->valid = 0;
  return false;
}

void pica_gl_finish_readbacks_in_range(uint32_t start, uint32_t end, const PicaGlTarget* skip) {
  auto overlaps = [&](uint32_t a, uint32_t size) {
    return uint64_t(start) < uint64_t(a) + size && a < end;
  };
  // Held pictures and transfer results and screen pictures first, targets
  // last: older pictures a newer one overlaps were settled when it was
  // made, except those of targets, whose read-backs start at every batch's
  // end. A picture the range covers in part is settled
  // (pica_range_reaches_past).
  pica_held_land(start, end);
  for (PicaGlCopySlot& s : pica_gl_copy_slots) {
    if (!s.readback_pending || !overlaps(s.address, s.size) || !pica_gl_context_current())
      continue;
    if (pica_range_reaches_past(s.address, s.size, start, end))
      pica_gl_copy_slot_settle(&s);
    else
      pica_gl_copy_slot_finish(&s);
  }
  pica_gl_finish_captures_in_range(start, end);
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& t = pica_gl_targets[i];
    const uint32_t size = pica_gl_target_size(t);
    if (&t == skip || !t.readback_pending || !overlaps(t.address, size) ||
        !pica_gl_context_current())
      continue;
    if (pica_range_reaches_past(t.address, size, start, end))
      pica_gl_target_settle(&t);
    else
      pica_gl_target_finish_readback(&t);
  }
  pica_held_land(start, end);
}

int pica_gl_process_reset() {
  // Every entry starts here: a plain load first keeps the common case cheap.
  if (!pica_gl_reset_pending.load(std::memory_order_relaxed) || !pica_gl_reset_pending.exchange(0))
    return 1;
  if (pica_gl_query_open) {
    video_gl.EndQuery(GL_TIME_ELAPSED);
    pica_gl_query_open = 0;
  }
  for (int i = 0; i < pica_gl_target_count; ++i) {
    PicaGlTarget& t = pica_gl_targets[i];
    pica_gl_delete_texture(&t.texture);
    pica_gl_delete_texture(&t.one_to_one);
    pica_gl_delete_buffer(&t.pack_buffer);
    pica_gl_delete_sync(&t.fence);
    t.readback_pending = 0;
  }
  pica_gl_target_count = 0;
  pica_gl_current_colour = pica_gl_current_depth = nullptr;
  pica_gl_batch_has_draws = 0;
  for (PicaGlCopySlot& s : pica_gl_copy_slots) {
    pica_gl_delete_texture(&s.texture);
    pica_gl_delete_texture(&s.one_to_one);
    pica_gl_delete_buffer(&s.pack_buffer);
    pica_gl_delete_sync(&s.fence);
    s = PicaGlCopySlot{};
  }
  pica_gl_reset_captures();
  pica_gl_reset_textures();
  pica_gl_reset_draw();
  ++pica_gl_frame_stamp;
  return 1;
}

double pica_gl_now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void pica_gl_profile_add(int category, double start_ms) {
  pica_gl_profile.count[category] += 1;
  pica_gl_profile.ms[category] += pica_gl_now_ms() - start_ms;
}

void pica_gl_profile_report() {
  if (pica_gl_prof) pica_gl_profile_report_at(pica_gl_now_ms());
}

void pica_gl_profile_report_at(double now) {
  static double since = -1.0;
  if (since < 0.0) {
    since = now;
    return;
  }
  if (now - since < 2000.0) return;
  static const char* const kNames[PICA_GL_PROF_COUNT] = {
      "target uploads", "write-backs", "textures", "uploads", "state+draw", "draws", "flushes"};
  char line[512];
  size_t n = size_t(snprintf(line, sizeof line, "pica_gl: in %.0f ms:", now - since));
  for (int i = 0; i < PICA_GL_PROF_COUNT && n < sizeof line; ++i)
    n += size_t(snprintf(line + n, sizeof line - n, " %s %.1f ms (%u)", kNames[i],
                         pica_gl_profile.ms[i], pica_gl_profile.count[i]));
  fprintf(stderr, "%s\n", line);
  pica_gl_profile = PicaGlProfile{};
  since = now;
}
