// The OpenGL renderer on llvmpipe for tests and benchmarks: three sharing EGL
// contexts in place of the presenter's, and small shaders in place of the
// PICA shaders. Switches of the tests (QM_TEST_GL_*) change the doubles.
#include "tests/render/gl_renderer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/pica_gl_internal.h"
#include "tests/render/gl_contexts.h"
#include "tests/support/wait_for.h"
#include "video/gl_internal.h"
#include "video/video_gl.h"

namespace qmtest {
namespace {

// Small stand-ins for the PICA shaders: the same headers, names and slots.
const char kFragment[] = R"(#version 450
VARYING(0) in vec4 v_col;
out vec4 o_col;
layout(std140) uniform Draw { vec4 tint; };
void main() {
  o_col = SC_ON != 0u ? vec4(float(SC_SRC0) / 255.0, 0.0, 0.0, 1.0) : v_col * tint;
#ifndef NO_FRAG_DEPTH
  gl_FragDepth = gl_FragCoord.z;
#endif
}
)";
const char kCpuVertex[] = R"(#version 450
layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec4 a_col;
VARYING(0) out vec4 v_col;
void main() { v_col = a_col; gl_Position = vec4(a_pos.xy, CLIP_Z(-a_pos.z, a_pos.w), a_pos.w); }
)";
const char kInterpreter[] = R"(#version 450
uniform usamplerBuffer prog_buf;
layout(std140) uniform VsDraw { vec4 xf; };
VARYING(0) out vec4 v_col;
void main() {
  v_col = vec4(float(texelFetch(prog_buf, gl_VertexIndex).r)) * xf;
  gl_Position = vec4(0.0, 0.0, CLIP_Z(0.0, 1.0), 1.0);
}
)";
const char kBroken[] = "#version 450\nvoid main() { not glsl }\n";

int bind_3d() { return getenv("QM_TEST_GL_NO_3D") ? -1 : qmtest::gl_contexts_bind(1); }
int bind_worker() { return getenv("QM_TEST_GL_NO_WORKER") ? -1 : qmtest::gl_contexts_bind(2); }
int version() { return 45; }
const char* identity() {
  const char* s = getenv("QM_TEST_GL_IDENTITY");
  return s ? s : "vsgen test";
}
// A driver that takes glClipControl and keeps OpenGL's depth range.
void clip_control_ignored(GLenum, GLenum) {}
void* get_proc(const char* name) {
  if (getenv("QM_TEST_GL_CLIP_IGNORED") && strcmp(name, "glClipControl") == 0)
    return reinterpret_cast<void*>(clip_control_ignored);
  return qmtest::gl_contexts_proc(name);
}

}  // namespace

std::string gl_translation(int n) {
  return "#version 330 core\nout vec4 v_col;\nvoid main() { v_col = vec4(" + std::to_string(n) +
         ".0); gl_Position = vec4(0.0); }\n";
}

int gl_prepare_renderer() {
  std::string error;
  if (!qmtest::gl_contexts_make(&error)) {
    fprintf(stderr, "test: %s\n", error.c_str());
    return -2;
  }
  video_gl_calls.get_proc = get_proc;
  const char* missing = nullptr;
  if (!video_gl_load_functions(&missing)) return -2;
  pica_gl_host.bind_3d_context = bind_3d;
  pica_gl_host.bind_worker_context = bind_worker;
  pica_gl_host.release_context = qmtest::gl_contexts_release;
  pica_gl_host.version = version;
  if (!getenv("QM_TEST_GL_PICA_SHADERS")) {
    pica_gl_host.fragment_source = kFragment;
    pica_gl_host.cpu_vertex_source = kCpuVertex;
    pica_gl_host.interpreter_source =
        getenv("QM_TEST_GL_BAD_INTERPRETER") ? kBroken : kInterpreter;
  }
  pica_gl_host.identity = identity;
  return 0;
}

// The child's renderer on llvmpipe; the calling thread is its GX thread.
int gl_start_renderer() {
  const int r = gl_prepare_renderer();
  return r == 0 ? pica_gl_init() : r;
}

// Asks until the program is ready (a generous bound for a loaded machine).
uint32_t gl_request_until_ready(uint32_t kind, uint64_t key, uint32_t flags, const uint32_t* words) {
  uint32_t program = 0;
  qmtest::wait_for([&] { return (program = pica_gl_request_program(kind, key, flags, words)); },
                   60000);
  return program;
}


}  // namespace qmtest
