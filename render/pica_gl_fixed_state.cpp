// A draw's fixed-function registers as the GL state record the state cache
// applies: framebuffer, viewport and scissor at the 3D resolution, blending,
// colour mask, depth, stencil and culling.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "game/game.h"
#include "gpu/gpu.h"
#include "render/pica_gl_internal.h"
#include "video/video_gl.h"

namespace {

// Extracts bit fields from the current PICA registers into a PicaGlState, mostly through tables
// indexed by masked fields, so a lookup cannot leave its table. The record itself is only filled
// in, not applied, but finding the framebuffer can create and bind one, so a GL context must be
// current. The viewport values come first because the HUD fit narrows the scissor with them, and
// depth access is settled before the stencil test that depends on it.
constexpr GLenum kCompare[8] = {GL_NEVER, GL_ALWAYS, GL_EQUAL,   GL_NOTEQUAL,
                                GL_LESS,  GL_LEQUAL, GL_GREATER, GL_GEQUAL};
constexpr GLenum kStencilOp[8] = {GL_KEEP, GL_ZERO,   GL_REPLACE,   GL_INCR,
                                  GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
constexpr GLenum kEquation[8] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT,
                                 GL_MIN,      GL_MAX,           GL_FUNC_ADD,
                                 GL_FUNC_ADD, GL_FUNC_ADD};
constexpr GLenum kFactor[16] = {GL_ZERO,
                                GL_ONE,
                                GL_SRC_COLOR,
                                GL_ONE_MINUS_SRC_COLOR,
                                GL_DST_COLOR,
                                GL_ONE_MINUS_DST_COLOR,
                                GL_SRC_ALPHA,
                                GL_ONE_MINUS_SRC_ALPHA,
                                GL_DST_ALPHA,
                                GL_ONE_MINUS_DST_ALPHA,
                                GL_CONSTANT_COLOR,
                                GL_ONE_MINUS_CONSTANT_COLOR,
                                GL_CONSTANT_ALPHA,
                                GL_ONE_MINUS_CONSTANT_ALPHA,
                                GL_SRC_ALPHA_SATURATE,
                                GL_ONE};

uint32_t reg(int n) { return PicaRegisterFile[n]; }

// A 10-bit two's complement field.
int32_t gl_signed10(uint32_t v) { return int32_t(v & 0x3FF) - int32_t((v & 0x200) << 1); }

// A guest-given size in [0, limit]: NaN, infinities and negatives never reach
// the integer conversion.
int32_t clamped_size(float v, int32_t limit) {
  // The comparison is negated so that NaN, which fails every ordered comparison, takes this exit
  // too.
  if (!(v > 0.0f)) return 0;
  // Tested before rounding, since a float beyond the integer range has no defined conversion;
  // infinity ends here as well.
  if (v >= float(limit)) return limit;
  return int32_t(std::lround(v));
}

}  // namespace

void pica_gl_fixed_function_state(PicaGlState* out, const PicaGlTarget* colour,
                                  const PicaGlTarget* depth, uint32_t program, int scale,
                                  int hud_fit) {
  PicaGlState& st = *out;
  // Fields that later branches may skip, such as depth_test and depth_write without depth access,
  // rely on this zero.
  memset(&st, 0, sizeof st);
  const float s = float(scale);
  const uint32_t c_tex = colour ? colour->texture : 0, d_tex = depth ? depth->texture : 0;
  st.framebuffer = pica_gl_framebuffer_for_pair(c_tex, d_tex);
  st.program = program;

  // X sits in bits 0 to 9 and Y in bits 16 to 25, each signed: 0x3FF gives 1023 - 1024 = -1.
  const uint32_t corner = reg(0x068);
  const float X = float(gl_signed10(corner)), Y = float(gl_signed10(corner >> 16));
  const float hw = pica_float24_to_float(reg(0x041) & 0xFFFFFF);
  const float hh = pica_float24_to_float(reg(0x043) & 0xFFFFFF);
  const PicaGlLimits& limits = pica_gl_read_limits();
  st.viewport[0] = int32_t(X * s);
  st.viewport[1] = int32_t(Y * s);
  // The registers hold half sizes, hence the doubling: a half width of 120 at scale 2 gives 480,
  // which is then capped at the GL limit.
  st.viewport[2] = clamped_size(2.0f * hw * s, limits.max_viewport[0]);
  st.viewport[3] = clamped_size(2.0f * hh * s, limits.max_viewport[1]);

  const int32_t tw = colour ? int32_t(colour->width) : 0, th = colour ? int32_t(colour->height) : 0;
  int32_t* sc = st.scissor;
  sc[0] = 0, sc[1] = 0, sc[2] = int32_t(tw * scale), sc[3] = int32_t(th * scale);
  if (reg(0x065) & 3) {
    // Every mode taken as an inclusive rectangle.
    const uint32_t a = reg(0x066), b = reg(0x067);
    int32_t x0 = int32_t(a & 0x3FF), y0 = int32_t((a >> 16) & 0x3FF);
    int32_t x1 = int32_t(b & 0x3FF), y1 = int32_t((b >> 16) & 0x3FF);
    // The end is inclusive, so it stops at the last column. With tw 240, x0 0, x1 399 and scale 2,
    // x1 becomes 239 and the width (239 - 0 + 1) * 2 = 480.
    if (x1 >= tw) x1 = tw - 1;
    if (y1 >= th) y1 = th - 1;
    sc[0] = x0 * scale;
    sc[1] = y0 * scale;
    // An end before the start gives an empty rectangle, as glScissor rejects a negative size.
    sc[2] = x1 < x0 ? 0 : (x1 - x0 + 1) * scale;
    sc[3] = y1 < y0 ? 0 : (y1 - y0 + 1) * scale;
  }
  if (hud_fit) {
    float fx = 1.0f, fy = 1.0f;
    qm_hud_fit_factors(&fx, &fy);
    if (fx < 1.0f || fy < 1.0f) {
      // The factors shrink the viewport rectangle about its centre, X + hw, rounding outwards.
      // With X 0, hw 200, fx 0.75 and s 2, left is 100 and right is 700.
      const int32_t left = int32_t(std::floor((X + (1.0f - fx) * hw) * s));
      const int32_t right = int32_t(std::ceil((X + (1.0f + fx) * hw) * s));
      const int32_t bottom = int32_t(std::floor((Y + (1.0f - fy) * hh) * s));
      const int32_t top = int32_t(std::ceil((Y + (1.0f + fy) * hh) * s));
      const int32_t ox = sc[0], oy = sc[1], ow = sc[2], oh = sc[3];
      // Intersects that rectangle with the scissor already set, so the fit can only narrow it; the
      // ends are exclusive here.
      int32_t x = std::max(std::max(left, ox), 0), x_end = std::min(right, ox + ow);
      int32_t y = std::max(std::max(bottom, oy), 0), y_end = std::min(top, oy + oh);
      sc[0] = x, sc[2] = x < x_end ? x_end - x : 0;
      sc[1] = y, sc[3] = y < y_end ? y_end - y : 0;
    }
  }

  st.blend = (reg(0x100) >> 8) & 1;
  const uint32_t b = reg(0x101);
  st.blend_equation_colour = kEquation[b & 7];
  st.blend_equation_alpha = kEquation[(b >> 8) & 7];
  st.blend_source_colour = kFactor[(b >> 16) & 15];
  st.blend_destination_colour = kFactor[(b >> 20) & 15];
  st.blend_source_alpha = kFactor[(b >> 24) & 15];
  st.blend_destination_alpha = kFactor[(b >> 28) & 15];
  const uint32_t bc = reg(0x103);
  for (int i = 0; i < 4; ++i) st.blend_colour[i] = float((bc >> (8 * i)) & 0xFF) / 255.0f;

  // One register serves several fields: bit 0 the depth test, 4 to 6 its function, 8 to 11 the
  // colour mask, 12 depth writes.
  const uint32_t depth_reg = reg(0x107);
  const uint8_t mask = uint8_t((depth_reg >> 8) & 0xF);
  if ((reg(0x113) & 0xF) == 0) {
    st.colour_mask = 0;
  } else if (st.blend) {
    st.colour_mask = mask;
  } else {
    // Logic ops are drawn as a copy; a no-op writes nothing.
    const uint32_t op = reg(0x102) & 0xF;
    if (op == 6) {
      st.colour_mask = 0;
    } else {
      if (op != 3 && op != 0) pica_note_logic_op(op);
      st.colour_mask = mask;
    }
  }

  const bool access = depth && ((reg(0x114) | reg(0x115)) & 3) != 0;
  st.depth_function = kCompare[(depth_reg >> 4) & 7];
  if (access) {
    if (depth_reg & 1) {
      st.depth_test = 1;
      st.depth_write = (depth_reg >> 12) & 1;
    } else if ((depth_reg >> 12) & 1) {
      // Writes without the test: every fragment passes.
      st.depth_test = 1;
      st.depth_write = 1;
      // GL leaves the depth buffer unwritten while its test is disabled, so the test stays on with
      // a function that cannot fail.
      st.depth_function = GL_ALWAYS;
    }
  }

  const uint32_t stencil = reg(0x105), ops = reg(0x106);
  // access comes first because it implies a depth target, without which depth->format would read
  // through null.
  st.stencil_test = access && (stencil & 1) && (depth->format & 3) == 3;
  st.stencil_function = kCompare[(stencil >> 4) & 7];
  st.stencil_reference = int32_t((stencil >> 16) & 0xFF);
  st.stencil_read_mask = (stencil >> 24) & 0xFF;
  // Without write access the mask is 0, so stencil operations change nothing even while the test
  // runs.
  st.stencil_write_mask = (reg(0x115) & 3) ? (stencil >> 8) & 0xFF : 0;
  st.stencil_fail = kStencilOp[ops & 7];
  st.stencil_depth_fail = kStencilOp[(ops >> 4) & 7];
  st.stencil_pass = kStencilOp[(ops >> 8) & 7];

  const uint32_t cull = reg(0x040) & 3;
  st.cull = cull == 1 || cull == 2 ? uint8_t(cull) : 0;
}
