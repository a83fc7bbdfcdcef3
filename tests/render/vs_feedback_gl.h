// PICA vertex shaders on OpenGL with their outputs captured by transform
// feedback: the VsDraw block they read and the programs, for the
// translator's tests and benchmark.
#pragma once

#include <cstdint>
#include <string>

#include "render/pica_gl_internal.h"
#include "tests/support/egl_gl.h"
#include "video/video.h"

namespace qmtest {

// The VsDraw block (std140).
struct VsDrawBlock {
  float c[96][4];
  uint32_t ib[4], iu[4], perm[4], omap[2][4], fa[12][4];
  float fdef[12][4];
  float xf[4];
};
static_assert(sizeof(VsDrawBlock) == 2016);

// The GPU interpreter's text as the OpenGL renderer compiles it (CLIP_Z "(z)").
inline std::string interpreter_gl_text() {
  return std::string("#version 330 core\n#define UNROLL\n#define CLIP_Z(z, w) (z)") +
         VIDEO_GL_PRELUDE + video_shader_body(pica_gl_host.interpreter_source);
}

// A program of the vertex shader alone whose six outputs are captured
// interleaved, one PicaVertexOut a vertex (then `extra`, a float output, when
// given); 0 with the compile or link log.
inline GLuint feedback_program(const std::string& text, std::string* log,
                               const char* extra = nullptr) {
  const char* src = text.c_str();
  GLuint vs = glCreateShader(GL_VERTEX_SHADER);
  glShaderSource(vs, 1, &src, nullptr);
  glCompileShader(vs);
  GLint ok = 0;
  glGetShaderiv(vs, GL_COMPILE_STATUS, &ok);
  char buffer[4096] = "";
  if (!ok) {
    glGetShaderInfoLog(vs, sizeof buffer, nullptr, buffer);
    *log = std::string("compile: ") + buffer;
    glDeleteShader(vs);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  const char* varyings[] = {"gl_Position", "v_col", "v_uv01", "v_uv2tw", "v_quat", "v_view", extra};
  glTransformFeedbackVaryings(program, extra ? 7 : 6, varyings, GL_INTERLEAVED_ATTRIBS);
  glLinkProgram(program);
  glDeleteShader(vs);
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    glGetProgramInfoLog(program, sizeof buffer, nullptr, buffer);
    *log = std::string("link: ") + buffer;
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// Without a window there is no default framebuffer, and a draw needs one
// even when nothing is rasterised: a 1x1 one stays bound.
inline void bind_offscreen_framebuffer() {
  GLuint colour = 0, framebuffer = 0;
  glGenRenderbuffers(1, &colour);
  glBindRenderbuffer(GL_RENDERBUFFER, colour);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 1, 1);
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
}

}  // namespace qmtest
