// PICA vertex shaders on OpenGL with their outputs captured by transform
// feedback: the VsDraw block they read, the programs and their draws, for the
// translator's and the GPU interpreter's tests and benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

// The buffers of a draw whose vertex outputs are captured: VsDraw, the
// capture and, for the GPU interpreter shader, its program words (prog_buf,
// unit 1) and attributes (attr_buf, unit 2) as texture buffers. Made in the
// current context.
struct FeedbackDraw {
  GLuint ubo = 0, feedback = 0, vao = 0;
  GLuint prog = 0, prog_texture = 0, attrs = 0, attr_texture = 0;

  void make() {
    glGenBuffers(1, &ubo);
    glGenBuffers(1, &feedback);
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &prog);
    glGenBuffers(1, &attrs);
    glGenTextures(1, &prog_texture);
    glGenTextures(1, &attr_texture);
  }

  // The interpreter's inputs: the 4096 program words then the 128 operand
  // descriptors, and the attributes four floats each, vertex after vertex.
  void bind_interpreter(GLuint program, const std::vector<uint32_t>& words,
                        const std::vector<float>& attributes) {
    glUseProgram(program);
    glBindBuffer(GL_TEXTURE_BUFFER, prog);
    glBufferData(GL_TEXTURE_BUFFER, GLsizeiptr(words.size() * 4), words.data(), GL_STREAM_DRAW);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_BUFFER, prog_texture);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_R32UI, prog);
    glUniform1i(glGetUniformLocation(program, "prog_buf"), 1);
    glBindBuffer(GL_TEXTURE_BUFFER, attrs);
    glBufferData(GL_TEXTURE_BUFFER, GLsizeiptr(std::max<size_t>(attributes.size(), 4) * 4),
                 attributes.data(), GL_STREAM_DRAW);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_BUFFER, attr_texture);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32F, attrs);
    glUniform1i(glGetUniformLocation(program, "attr_buf"), 2);
    glActiveTexture(GL_TEXTURE0);
  }

  // n points, none rasterised, with `block` as VsDraw: `floats` captured a
  // vertex, as the program's varyings lay them out.
  template <typename Block>
  std::vector<float> capture(GLuint program, const Block& block, int n, int floats) {
    glUseProgram(program);
    glUniformBlockBinding(program, glGetUniformBlockIndex(program, "VsDraw"), 0);
    glBindBuffer(GL_UNIFORM_BUFFER, ubo);
    glBufferData(GL_UNIFORM_BUFFER, sizeof block, &block, GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo);
    std::vector<float> out(size_t(n) * size_t(floats));
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(out.size() * 4), nullptr, GL_STREAM_READ);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, feedback);
    glBindVertexArray(vao);
    glEnable(GL_RASTERIZER_DISCARD);
    glBeginTransformFeedback(GL_POINTS);
    glDrawArrays(GL_POINTS, 0, n);
    glEndTransformFeedback();
    glDisable(GL_RASTERIZER_DISCARD);
    glGetBufferSubData(GL_TRANSFORM_FEEDBACK_BUFFER, 0, GLsizeiptr(out.size() * 4), out.data());
    return out;
  }
};

}  // namespace qmtest
