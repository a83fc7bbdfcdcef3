// Vertices a second on llvmpipe (EGL, no display) for a 100-word PICA program:
// the GPU interpreter shader against the translated shader (goal: translated
// at least 5 times faster).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/pica_draw_common.h"
#include "render/pica_gl_internal.h"
#include "tests/render/vsgen_util.h"
#include "tests/render/vs_feedback_gl.h"
#include "tests/support/egl_gl.h"
#include "video/video.h"

namespace {

// Times one PICA vertex program run by two GL shaders: the interpreter, which is handed the
// program words as data, and the translation of that same program. Both benchmarks go through one
// function, which loads the PICA state, builds the shader, copies registers and uniforms into its
// inputs, then draws points into a transform feedback buffer. The PICA state must be loaded first,
// because the translation and the copied inputs are both taken from it.
constexpr int kVertices = 16384, kFloats = 22, kAttributes = 4;

// The program: 96 arithmetic words and END.
void load_program() {
  // Cleared first so that the second benchmark starts from the same state as the first.
  vsgen_test::reset_pica();
  vsgen_test::set_attribute_count(kAttributes);
  std::string text;
  const char* const body[] = {"mad r0, v0, c1, r0", "dp4 r1.x, c2, r0", "mul r2, c3, r1",
                              "add r3, c4, r2",     "max r4, v1, r3",   "min r5, c6, r4",
                              "mov o0, r5",         "add o1, c7, r0",   "mul o2, c8, v2"};
  // Nine lines repeat to fill 96: ten full rounds make 90, and the last six words stop at the min
  // line.
  for (int i = 0; i < 96; ++i) text += std::string(body[i % 9]) + "\n";
  text += "end\n";
  vsgen_test::load(text);
  vsgen_test::random_uniforms(3);
}

// Sets up once outside the timed loop, so shader building and uploads do not count. A missing
// context or a failed build skips the benchmark with its message.
void run(benchmark::State& state, bool interpreter) {
  if (!qmtest::EglGl::get().ok()) {
    state.SkipWithError(qmtest::EglGl::get().error.c_str());
    return;
  }
  load_program();
  std::string text;
  if (interpreter) {
    text = qmtest::interpreter_gl_text();
  } else {
    const char* label;
    vsgen_translate("(z)", &label);
    text = vsgen_text(nullptr);
  }
  std::string log;
  const GLuint program = qmtest::feedback_program(text, &log);
  if (!program) {
    state.SkipWithError(log.c_str());
    return;
  }
  qmtest::VsDrawBlock b{};
  memcpy(b.c, PicaFloatUniforms, sizeof b.c);
  b.ib[1] = pica_vs_entry_word();
  b.ib[2] = PicaRegisterFile[0x2BD];
  b.ib[3] = PicaRegisterFile[0x04F];
  b.perm[0] = PicaRegisterFile[0x2BB];
  b.perm[1] = PicaRegisterFile[0x2BC];
  b.perm[2] = kAttributes;
  // Seven registers packed four to a row: k = 5 puts register 0x055 in omap[1][1].
  for (int k = 0; k < 7; ++k) b.omap[k / 4][k % 4] = PicaRegisterFile[0x050 + k];
  for (int a = 0; a < kAttributes; ++a) {
    // Attributes are interleaved, four floats each: attribute 2 starts at byte 32 of a 64-byte
    // vertex.
    b.fa[a][0] = uint32_t(a * 16);
    b.fa[a][1] = kAttributes * 16;
    b.fa[a][2] = 3 | 4 << 4 | 0x100;
  }
  b.xf[0] = b.xf[1] = 1.0f;
  std::vector<float> attributes(size_t(kVertices) * kAttributes * 4);
  for (size_t i = 0; i < attributes.size(); ++i) attributes[i] = float(i % 13) * 0.125f;
  // 4096 program words, then 128 descriptors starting at index 4096.
  std::vector<uint32_t> words(4224);
  memcpy(words.data(), PicaShaderMemory.program, 4096 * 4);
  memcpy(words.data() + 4096, PicaShaderMemory.descriptors, 128 * 4);

  GLuint ubo, buffers[3], textures[3], feedback, vao;
  glGenBuffers(1, &ubo);
  glGenBuffers(3, buffers);
  glGenTextures(3, textures);
  glGenBuffers(1, &feedback);
  glGenVertexArrays(1, &vao);
  glUseProgram(program);
  glBindBuffer(GL_UNIFORM_BUFFER, ubo);
  glBufferData(GL_UNIFORM_BUFFER, sizeof b, &b, GL_STATIC_DRAW);
  glUniformBlockBinding(program, glGetUniformBlockIndex(program, "VsDraw"), 0);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo);
  const struct {
    const char* name;
    GLenum format;
    const void* data;
    // The same floats are bound twice, as raw words and as four-float texels.
    size_t size;
  } views[3] = {{"raw_buf", GL_R32UI, attributes.data(), attributes.size() * 4},
                {"prog_buf", GL_R32UI, words.data(), words.size() * 4},
                {"attr_buf", GL_RGBA32F, attributes.data(), attributes.size() * 4}};
  for (int i = 0; i < 3; ++i) {
    glBindBuffer(GL_TEXTURE_BUFFER, buffers[i]);
    glBufferData(GL_TEXTURE_BUFFER, GLsizeiptr(views[i].size), views[i].data, GL_STATIC_DRAW);
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_BUFFER, textures[i]);
    glTexBuffer(GL_TEXTURE_BUFFER, views[i].format, buffers[i]);
    // A name the program does not use gives location -1, which GL ignores, so one loop serves both
    // shaders.
    glUniform1i(glGetUniformLocation(program, views[i].name), i);
  }
  glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback);
  glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(kVertices * kFloats * 4), nullptr,
               GL_STREAM_READ);
  glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, feedback);
  glBindVertexArray(vao);
  qmtest::bind_offscreen_framebuffer();
  // Nothing is rasterized, leaving the vertex work to be timed.
  glEnable(GL_RASTERIZER_DISCARD);
  for (auto _ : state) {
    glBeginTransformFeedback(GL_POINTS);
    glDrawArrays(GL_POINTS, 0, kVertices);
    glEndTransformFeedback();
    // Waits for the shading to end, or an iteration would time little more than the submission.
    glFinish();
  }
  glDisable(GL_RASTERIZER_DISCARD);
  // GL keeps an error until it is read, so this also catches one from the setup.
  if (glGetError() != GL_NO_ERROR) state.SkipWithError("OpenGL error");
  state.counters["vertices_per_s"] =
      benchmark::Counter(double(kVertices), benchmark::Counter::kIsIterationInvariantRate);
  glDeleteProgram(program);
}

void BM_TranslatedShader(benchmark::State& state) { run(state, false); }
void BM_InterpreterShader(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_TranslatedShader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InterpreterShader)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
