// The OpenGL entry-point table and the shader helpers both GL users share.
#include <cstdio>
#include <cstring>

#include "video/gl_internal.h"

// Holds the OpenGL functions as one table of pointers, which the shader helpers below call
// through. video_gl_load_functions must succeed before anything is compiled or linked. Both
// helpers return 0 on failure, after printing the driver's log and deleting the failed object.
VideoGlApi video_gl;

int video_gl_load_functions(const char** missing) {
  // Filled locally and copied over at the end, so a missing function leaves video_gl as it was.
  VideoGlApi loaded{};
#define VIDEO_GL_LOAD(type, name)                                            \
  loaded.name = reinterpret_cast<type>(video_gl_calls.get_proc("gl" #name)); \
  if (!loaded.name) {                                                        \
    if (missing) *missing = "gl" #name;                                      \
    return 0;                                                                \
  }
  VIDEO_GL_FUNCTIONS(VIDEO_GL_LOAD)
#undef VIDEO_GL_LOAD
  video_gl = loaded;
  return 1;
}

void* video_gl_proc(const char* name) { return video_gl_calls.get_proc(name); }

int video_gl_has_extension(const char* name) {
  // Answers 0 before the table is loaded. Names are compared whole, one by one, so a longer name
  // that merely contains this one doesn't match.
  if (!video_gl.GetIntegerv || !name) return 0;
  GLint n = 0;
  video_gl.GetIntegerv(GL_NUM_EXTENSIONS, &n);
  for (GLint i = 0; i < n; ++i) {
    const char* e = reinterpret_cast<const char*>(video_gl.GetStringi(GL_EXTENSIONS, GLuint(i)));
    if (e && strcmp(e, name) == 0) return 1;
  }
  return 0;
}

GLuint video_gl_compile_shader(const char* program, GLenum kind, const char* version_line,
                               const char* source) {
  const VideoGlApi& gl = video_gl;
  GLuint shader = gl.CreateShader(kind);
  if (!shader) return 0;
  // GLSL wants the version line ahead of everything else, so it is the first part. The parts are
  // joined with nothing between them, so it must bring its own line end.
  if (version_line) {
    // The texts are written for Vulkan's GLSL 4.50: their own version line
    // gives way to ours, and the prelude maps what differs.
    const char* parts[3] = {version_line, VIDEO_GL_PRELUDE, video_shader_body(source)};
    gl.ShaderSource(shader, 3, parts, nullptr);
  } else {
    gl.ShaderSource(shader, 1, &source, nullptr);
  }
  gl.CompileShader(shader);
  GLint ok = 0;
  gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok) return shader;
  char log[2048] = "";
  gl.GetShaderInfoLog(shader, sizeof log, nullptr, log);
  fprintf(stderr, "video: OpenGL %s %s shader: %s\n", program,
          kind == GL_VERTEX_SHADER ? "vertex" : "fragment", log);
  gl.DeleteShader(shader);
  return 0;
}

// The shaders are neither detached nor deleted here, whether linking works or not; they stay the
// caller's.
GLuint video_gl_link_program(const char* program, GLuint vertex, GLuint fragment) {
  const VideoGlApi& gl = video_gl;
  GLuint p = gl.CreateProgram();
  if (!p) return 0;
  gl.AttachShader(p, vertex);
  gl.AttachShader(p, fragment);
  gl.LinkProgram(p);
  GLint ok = 0;
  gl.GetProgramiv(p, GL_LINK_STATUS, &ok);
  if (ok) return p;
  char log[2048] = "";
  gl.GetProgramInfoLog(p, sizeof log, nullptr, log);
  fprintf(stderr, "video: OpenGL %s program: %s\n", program, log);
  gl.DeleteProgram(p);
  return 0;
}
