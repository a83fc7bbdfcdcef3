// Building a GL program from two shader texts, for the OpenGL renderer and the
// presenter alike.
#include "render/render.h"
#include "video/video_gl.h"

uint32_t pica_gl_build_program(const char* name, const char* header, const char* vertex_body,
                               const char* fragment_body) {
  GLuint vs = video_gl_compile_shader(name, GL_VERTEX_SHADER, header, vertex_body);
  GLuint fs = video_gl_compile_shader(name, GL_FRAGMENT_SHADER, header, fragment_body);
  GLuint program = vs && fs ? video_gl_link_program(name, vs, fs) : 0;
  if (vs) video_gl.DeleteShader(vs);
  if (fs) video_gl.DeleteShader(fs);
  return program;
}
