// The presentation programs' GL texts on a real OpenGL context (llvmpipe in a
// hidden window under Xvfb), compiled as the OpenGL presenter does: its own
// version line, then the prelude, then the text after "#version 450".
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/sdl_gl.h"
#include "tests/video/program_cases.h"
#include "video/video.h"

namespace qmtest {
namespace {

// Draws the cases that are not Vulkan only with OpenGL and hands the pixels to each case's own
// check. The fixture shares one context and a map from program id to linked program; draw fills
// that map through build on first use, renders into an offscreen texture and reads floats back.
// Tests assert on the context's error before any GL call. A separate test only compiles and links,
// under chosen version lines.
const char* const VERSION_330 = "#version 330 core";
const char* const VERSION_400_PACKING =
    "#version 400 core\n#extension GL_ARB_shading_language_packing : enable";
// The macros turn packing into constant zeros, so FSR text compiles without the extension but
// cannot give meaningful packed values.
const char* const VERSION_400_PLAIN =
    "#version 400 core\n#define packHalf2x16(v) 0u\n#define unpackHalf2x16(v) vec2(0.0)";

// Returns 0 on failure and appends to the log, so errors of several stages gather there.
// glShaderSource joins the strings without a separator, so the line break after the version has to
// come from the prelude.
GLuint compile(const char* name, GLenum kind, const char* version, const char* text, std::string* log) {
  const char* strings[3] = {version, VIDEO_GL_PRELUDE, video_shader_body(text)};
  GLuint s = glCreateShader(kind);
  glShaderSource(s, 3, strings, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char buf[2048] = "";
    glGetShaderInfoLog(s, sizeof buf, nullptr, buf);
    *log += std::string(name) + ": " + buf;
    glDeleteShader(s);
    return 0;
  }
  return s;
}

// Builds and sets up a program the way the OpenGL presenter does; 0 on failure.
GLuint build(int id, const char* version, std::string* log) {
  const VideoShaderProgram& p = video_shader_program(id);
  GLuint vs = compile(p.name, GL_VERTEX_SHADER, version, p.vertex.text, log);
  GLuint fs = compile(p.name, GL_FRAGMENT_SHADER, version, p.fragment.text, log);
  // Tested only after both compiles, so the log covers both stages.
  if (!vs || !fs) return 0;
  GLuint prog = glCreateProgram();
  glAttachShader(prog, vs);
  glAttachShader(prog, fs);
  glLinkProgram(prog);
  // Attached shaders are only marked here; GL frees them when the program goes.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    char buf[2048] = "";
    glGetProgramInfoLog(prog, sizeof buf, nullptr, buf);
    *log += std::string(p.name) + " link: " + buf;
    glDeleteProgram(prog);
    return 0;
  }
  // GLSL 3.30 cannot set a block binding in the text, so it is set here to 0, where draw binds its
  // buffer.
  GLuint block = glGetUniformBlockIndex(prog, "P");
  if (block != GL_INVALID_INDEX) glUniformBlockBinding(prog, block, 0);
  // glUniform1i acts on the current program, so this must come first.
  glUseProgram(prog);
  GLint tex = glGetUniformLocation(prog, "tex");
  if (tex >= 0) glUniform1i(tex, 0);
  return prog;
}

const char* version_for(int id) {
  return id == VIDEO_PROGRAM_FSR_EASU || id == VIDEO_PROGRAM_FSR_RCAS ? VERSION_400_PACKING : VERSION_330;
}

class GlPrograms : public ::testing::TestWithParam<ProgramCase> {
 public:
  static SdlGl* gl;
  static std::map<int, GLuint>& programs() {
    static std::map<int, GLuint> p;
    return p;
  }
  static void SetUpTestSuite() { gl = new SdlGl; }
  static void TearDownTestSuite() {
    delete gl;
    // Only the ids are dropped, so a repeated suite builds its programs again in the new context.
    programs().clear();
  }

  static Picture draw(const ProgramCase& pc) {
    // A new id starts as 0, meaning not built. The reference stores the result in the map; a
    // failed build stays 0 and is tried again by the next case.
    GLuint& prog = programs()[pc.program];
    std::string log;
    if (!prog) prog = build(pc.program, version_for(pc.program), &log);
    EXPECT_NE(prog, 0u) << log;
    // Sized and zeroed first, so check can still index the picture when the build failed.
    Picture out{pc.out_w, pc.out_h, std::vector<float>(size_t(pc.out_w * pc.out_h * 4))};
    if (!prog) return out;
    GLuint vao, ubo, fbo, target, tex;
    // A core profile draws nothing without a bound vertex array, even with no attributes.
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &ubo);
    glBindBuffer(GL_UNIFORM_BUFFER, ubo);
    glBufferData(GL_UNIFORM_BUFFER, GLsizeiptr(pc.block.size()), pc.block.data(), GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo);
    const Texture& t = pc.inputs[0];
    glActiveTexture(GL_TEXTURE0);
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, t.w, t.h, 0, GL_RGBA, GL_UNSIGNED_BYTE, t.rgba.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, pc.target == Target::RGBA8 ? GL_RGBA8 : GL_RGBA16F, pc.out_w, pc.out_h, 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // The default minifying filter expects mipmaps; limiting the levels to 0 keeps this
    // single-level texture complete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    // Creating the target replaced the source on unit 0. Without this the shader would sample the
    // texture it draws into.
    glBindTexture(GL_TEXTURE_2D, tex);
    glViewport(0, 0, pc.out_w, pc.out_h);
    glDisable(GL_BLEND);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    // build makes a program current only when it runs, so a cached one needs this.
    glUseProgram(prog);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // GL reads from the lowest row, so row 0 of the picture is the bottom of the framebuffer.
    glReadPixels(0, 0, pc.out_w, pc.out_h, GL_RGBA, GL_FLOAT, out.rgba.data());
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &target);
    glDeleteTextures(1, &tex);
    glDeleteBuffers(1, &ubo);
    glDeleteVertexArrays(1, &vao);
    return out;
  }
};

SdlGl* GlPrograms::gl = nullptr;

TEST_P(GlPrograms, DrawsAsTheReference) {
  ASSERT_TRUE(gl->error.empty()) << gl->error;
  const ProgramCase& pc = GetParam();
  pc.check(draw(pc));
}

// The composite is drawn by the Vulkan presenter only.
std::vector<ProgramCase> gl_cases() {
  std::vector<ProgramCase> cases;
  for (auto& c : program_cases()) {
    if (!c.vulkan_only) cases.push_back(c);
  }
  return cases;
}

// The case name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Programs, GlPrograms, ::testing::ValuesIn(gl_cases()),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

// FSR without the packing extension gets the presenter's stand-in defines; the
// composite text compiles too, though only Vulkan draws it.
TEST_F(GlPrograms, TextsCompileWithEveryVersionLineThePresenterUses) {
  ASSERT_TRUE(gl->error.empty()) << gl->error;
  std::string log;
  const std::pair<int, const char*> builds[] = {
      {VIDEO_PROGRAM_PRESENT, VERSION_330},         {VIDEO_PROGRAM_QM, VERSION_330},
      {VIDEO_PROGRAM_COMPOSITE, VERSION_330},       {VIDEO_PROGRAM_FSR_EASU, VERSION_400_PLAIN},
      {VIDEO_PROGRAM_FSR_RCAS, VERSION_400_PLAIN},  {VIDEO_PROGRAM_FSR_EASU, VERSION_400_PACKING},
  };
  for (auto [id, version] : builds) {
    GLuint prog = build(id, version, &log);
    EXPECT_NE(prog, 0u) << video_shader_program(id).name << " with " << version << "\n" << log;
    // These programs bypass the shared map, so they are deleted here; GL ignores a 0 from a failed
    // build.
    glDeleteProgram(prog);
  }
}

}  // namespace
}  // namespace qmtest
