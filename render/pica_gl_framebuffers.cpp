// The renderer's framebuffer objects, texture creation, the blit between
// textures and the staging buffer: small operations that keep GL calls to
// what changed and reuse GL objects instead of deleting them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/pica_gl_internal.h"
#include "video/video_gl.h"

// Keeps GL framebuffers in a fixed cache keyed by their colour and depth textures, and remembers
// bindings and write masks so that repeated work needs fewer GL calls. Those records hold only
// while each change of the GL state also updates them, which is why the code here either records a
// bind or marks the binding unknown. Textures are created on unit 7, apart from the units the draw
// remembers. A texture has to be deleted through pica_gl_delete_texture, since cached framebuffers
// refer to it by name.
PicaGlFramebufferEntry pica_gl_framebuffer_cache[PICA_GL_FRAMEBUFFER_MAX];
uint32_t pica_gl_framebuffer_stamp = 0;
uint32_t pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
uint32_t pica_gl_active_unit = 0;
uint32_t pica_gl_unit_textures[3];

namespace {

struct Staging {
  uint8_t* bytes = nullptr;
  uint64_t capacity = 0;
};
Staging g_staging;

void bind_framebuffer(uint32_t framebuffer) {
  video_gl.BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  pica_gl_bound_framebuffer = framebuffer;
}

}  // namespace

uint32_t pica_gl_create_framebuffer(uint32_t colour, uint32_t depth) {
  PicaGlFramebufferEntry* entry = nullptr;
  for (PicaGlFramebufferEntry& e : pica_gl_framebuffer_cache)
    if (e.framebuffer == 0) {
      entry = &e;
      break;
    }
  if (!entry) {
    // All in use: the least recently used object takes the new attachments.
    entry = &pica_gl_framebuffer_cache[0];
    for (PicaGlFramebufferEntry& e : pica_gl_framebuffer_cache)
      if (e.use_stamp < entry->use_stamp) entry = &e;
  }
  // A recycled entry keeps its GL name and only has its attachments replaced.
  if (entry->framebuffer == 0) video_gl.GenFramebuffers(1, &entry->framebuffer);
  entry->colour = colour;
  entry->depth = depth;
  entry->use_stamp = ++pica_gl_framebuffer_stamp;
  bind_framebuffer(entry->framebuffer);
  video_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
  // Attached even when depth is 0, or a recycled object would keep its former depth texture.
  video_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, depth,
                                0);
  GLenum status = video_gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE)
    fprintf(stderr, "pica_gl: framebuffer incomplete (%#x)\n", status);
  return entry->framebuffer;
}

// A hit returns the name without binding it, while a miss leaves the new framebuffer bound, so
// callers must bind what they need themselves.
uint32_t pica_gl_framebuffer_for_pair(uint32_t colour, uint32_t depth) {
  for (PicaGlFramebufferEntry& e : pica_gl_framebuffer_cache)
    if (e.framebuffer && e.colour == colour && e.depth == depth) {
      e.use_stamp = ++pica_gl_framebuffer_stamp;
      return e.framebuffer;
    }
  return pica_gl_create_framebuffer(colour, depth);
}

uint32_t pica_gl_framebuffer_for_texture(uint32_t colour) {
  return pica_gl_framebuffer_for_pair(colour, 0);
}

void pica_gl_delete_texture(uint32_t* texture) {
  uint32_t t = *texture;
  if (t == 0) return;
  for (PicaGlFramebufferEntry& e : pica_gl_framebuffer_cache) {
    if (e.framebuffer == 0 || (e.colour != t && e.depth != t)) continue;
    // GL falls back to framebuffer 0 when the bound one is deleted; binding 0 first keeps
    // pica_gl_bound_framebuffer in step.
    if (pica_gl_bound_framebuffer == e.framebuffer) bind_framebuffer(0);
    video_gl.DeleteFramebuffers(1, &e.framebuffer);
    // The entry must be emptied because GL may give the deleted texture's name to a new texture,
    // which would then match a stale pair.
    e = PicaGlFramebufferEntry{};
  }
  for (uint32_t& unit : pica_gl_unit_textures)
    if (unit == t) unit = 0;
  video_gl.DeleteTextures(1, &t);
  *texture = 0;
}

void pica_gl_bind_upload_unit(uint32_t texture) {
  if (pica_gl_active_unit != GL_TEXTURE7) {
    video_gl.ActiveTexture(GL_TEXTURE7);
    pica_gl_active_unit = GL_TEXTURE7;
  }
  video_gl.BindTexture(GL_TEXTURE_2D, texture);
}

uint32_t pica_gl_create_texture_levels(uint32_t width, uint32_t height, int depth, int levels) {
  if (levels < 1) levels = 1;
  GLuint texture = 0;
  video_gl.GenTextures(1, &texture);
  pica_gl_bind_upload_unit(texture);
  for (int i = 0; i < levels; ++i) {
    // Each level halves but stays at least 1: a 64 x 8 texture at level 4 is 4 x 1.
    GLsizei w = GLsizei(width >> i ? width >> i : 1), h = GLsizei(height >> i ? height >> i : 1);
    if (depth)
      video_gl.TexImage2D(GL_TEXTURE_2D, i, GL_DEPTH32F_STENCIL8, w, h, 0, GL_DEPTH_STENCIL,
                          GL_FLOAT_32_UNSIGNED_INT_24_8_REV, nullptr);
    else
      video_gl.TexImage2D(GL_TEXTURE_2D, i, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                          nullptr);
  }
  // Without this limit GL expects mip levels down to 1 x 1, and a shorter chain is incomplete for
  // mipmap filtering.
  video_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, levels - 1);
  video_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  video_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  return texture;
}

uint32_t pica_gl_create_texture(uint32_t width, uint32_t height, int depth) {
  return pica_gl_create_texture_levels(width, height, depth, 1);
}

namespace {

// The scissor test off and every colour channel on, as the cache records.
void open_scissor_and_colour() {
  PicaGlStateCache& c = pica_gl_state_cache;
  if (c.scissor_on) {
    video_gl.Disable(GL_SCISSOR_TEST);
    c.scissor_on = 0;
  }
  // The recorded mask is believed only once the cache is valid; until then the call is made
  // whatever it says.
  if (!c.valid || c.last.colour_mask != 0xF) {
    video_gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    c.last.colour_mask = 0xF;
  }
}

}  // namespace

void pica_gl_blit_textures(uint32_t source, int32_t source_y0, int32_t source_x1,
                           int32_t source_y1, uint32_t destination, int32_t destination_y0,
                           int32_t destination_x1, int32_t destination_y1, uint32_t filter) {
  open_scissor_and_colour();
  uint32_t read = pica_gl_framebuffer_for_texture(source);
  // Both lookups come before the binds, as a miss binds GL_FRAMEBUFFER and would replace the read
  // and draw bindings. The first lookup stamps its entry newest, so the second does not recycle
  // it.
  uint32_t draw = pica_gl_framebuffer_for_texture(destination);
  video_gl.BindFramebuffer(GL_READ_FRAMEBUFFER, read);
  video_gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, draw);
  pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
  video_gl.BlitFramebuffer(0, source_y0, source_x1, source_y1, 0, destination_y0, destination_x1,
                           destination_y1, GL_COLOR_BUFFER_BIT, filter);
}

// Clears obey these masks, so a leftover one would keep parts of a buffer from being cleared.
void pica_gl_open_write_masks() {
  open_scissor_and_colour();
  PicaGlStateCache& c = pica_gl_state_cache;
  if (!c.valid || !c.last.depth_write) {
    video_gl.DepthMask(GL_TRUE);
    c.last.depth_write = 1;
  }
  if (!c.valid || c.last.stencil_write_mask != 0xFF) {
    video_gl.StencilMask(0xFF);
    c.last.stencil_write_mask = 0xFF;
  }
}

// The pointer holds until a later call needs more room. Growing frees the old block first and
// copies nothing, so callers must fill the buffer after asking for it. A need of 0 before any
// allocation returns null.
uint8_t* pica_gl_staging(uint64_t need) {
  if (need <= g_staging.capacity) return g_staging.bytes;
  free(g_staging.bytes);
  uint64_t size = need + need / 4;
  g_staging.bytes = size <= SIZE_MAX ? static_cast<uint8_t*>(malloc(size_t(size))) : nullptr;
  // A capacity of 0 after a failure makes the next call for any bytes try again instead of
  // returning the null pointer as room.
  g_staging.capacity = g_staging.bytes ? size : 0;
  return g_staging.bytes;
}

uint64_t pica_gl_staging_capacity() { return g_staging.capacity; }
