// The state cache: a draw's fixed-function state reaches GL as the calls for
// what differs from the last state applied, in one fixed order.
#include <cstring>

#include "render/pica_gl_internal.h"
#include "video/video_gl.h"

// The cache is right only while GL still holds what was last applied. Code that changes any of
// this state by other means has to clear valid, which makes the next draw send everything.
PicaGlStateCache pica_gl_state_cache;

namespace {

void enable(GLenum cap, bool on) {
  if (on)
    video_gl.Enable(cap);
  else
    video_gl.Disable(cap);
}

GLboolean bit(uint8_t mask, int n) { return (mask >> n) & 1 ? GL_TRUE : GL_FALSE; }

// Compares sixteen raw bytes, that is four 4-byte values. For floats, 0.0 and -0.0 count as
// different, which costs one extra call at most.
bool same4(const void* a, const void* b) { return memcmp(a, b, 16) == 0; }

}  // namespace

void pica_gl_apply_state(const PicaGlState& s) {
  PicaGlStateCache& c = pica_gl_state_cache;
  const PicaGlState& o = c.last;
  const bool all = !c.valid;
  // Compared with the shared binding variable and not with the last state, so binds recorded there
  // by other code are taken into account.
  if (all || pica_gl_bound_framebuffer != s.framebuffer) {
    video_gl.BindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
    pica_gl_bound_framebuffer = s.framebuffer;
  }
  if (all || o.program != s.program) video_gl.UseProgram(s.program);
  if (all || !same4(o.viewport, s.viewport))
    video_gl.Viewport(s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]);
  // The scissor test stays on for good; a blit or a clear turns it off.
  if (all || !c.scissor_on) {
    // Tracked by its own flag, so turning the test off elsewhere does not force the whole state to
    // be sent again.
    video_gl.Enable(GL_SCISSOR_TEST);
    c.scissor_on = 1;
  }
  if (all || !same4(o.scissor, s.scissor))
    video_gl.Scissor(s.scissor[0], s.scissor[1], s.scissor[2], s.scissor[3]);
  if (all || o.blend != s.blend) enable(GL_BLEND, s.blend);
  // Sent even while blending is off. Otherwise the copy kept at the end would claim factors that
  // GL never received, and a later draw that turns blending on would skip them.
  if (all || o.blend_source_colour != s.blend_source_colour ||
      o.blend_destination_colour != s.blend_destination_colour ||
      o.blend_source_alpha != s.blend_source_alpha ||
      o.blend_destination_alpha != s.blend_destination_alpha)
    video_gl.BlendFuncSeparate(s.blend_source_colour, s.blend_destination_colour,
                               s.blend_source_alpha, s.blend_destination_alpha);
  if (all || o.blend_equation_colour != s.blend_equation_colour ||
      o.blend_equation_alpha != s.blend_equation_alpha)
    video_gl.BlendEquationSeparate(s.blend_equation_colour, s.blend_equation_alpha);
  if (all || !same4(o.blend_colour, s.blend_colour))
    video_gl.BlendColor(s.blend_colour[0], s.blend_colour[1], s.blend_colour[2],
                        s.blend_colour[3]);
  // Bits 0 to 3 are red, green, blue and alpha: 0x7 writes colour and leaves alpha alone.
  if (all || o.colour_mask != s.colour_mask)
    video_gl.ColorMask(bit(s.colour_mask, 0), bit(s.colour_mask, 1), bit(s.colour_mask, 2),
                       bit(s.colour_mask, 3));
  if (all || o.depth_test != s.depth_test) enable(GL_DEPTH_TEST, s.depth_test);
  if (all || o.depth_write != s.depth_write)
    video_gl.DepthMask(s.depth_write ? GL_TRUE : GL_FALSE);
  if (all || o.depth_function != s.depth_function) video_gl.DepthFunc(s.depth_function);
  if (all || o.stencil_test != s.stencil_test) enable(GL_STENCIL_TEST, s.stencil_test);
  if (all || o.stencil_function != s.stencil_function ||
      o.stencil_reference != s.stencil_reference || o.stencil_read_mask != s.stencil_read_mask)
    video_gl.StencilFunc(s.stencil_function, s.stencil_reference, s.stencil_read_mask);
  if (all || o.stencil_fail != s.stencil_fail || o.stencil_depth_fail != s.stencil_depth_fail ||
      o.stencil_pass != s.stencil_pass)
    video_gl.StencilOp(s.stencil_fail, s.stencil_depth_fail, s.stencil_pass);
  if (all || o.stencil_write_mask != s.stencil_write_mask)
    video_gl.StencilMask(s.stencil_write_mask);
  // 0 turns culling off, 2 culls front faces and other values cull back faces.
  if (all || o.cull != s.cull) {
    if (s.cull == 0) {
      video_gl.Disable(GL_CULL_FACE);
    } else {
      video_gl.Enable(GL_CULL_FACE);
      video_gl.CullFace(s.cull == 2 ? GL_FRONT : GL_BACK);
    }
  }
  // The whole state is stored only after every comparison above, since o refers to this same
  // object.
  c.last = s;
  c.valid = 1;
}
