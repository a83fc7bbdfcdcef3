// Translated shaders run for real: the OpenGL dialect on llvmpipe (EGL, no
// display) with its outputs captured by transform feedback and compared bit
// for bit with the CPU interpreter, in both forms (zeros the compiler folds
// may lose their sign, see check()), and the GPU interpreter shader with
// them; the Vulkan dialect compiled to SPIR-V and validated for Vulkan 1.1.
//
// llvmpipe flushes denormals, so the CPU side runs with flush-to-zero and
// denormals-are-zero set. EX2, LG2, RCP and RSQ keep the GPU's own accuracy
// and are checked against a bound of their own, outside the bitwise corpus.
#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>
#include <xmmintrin.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "render/pica_draw_common.h"
#include "render/pica_gl_internal.h"
#include "tests/render/glsl_spirv.h"
#include "tests/render/vs_feedback_gl.h"
#include "tests/render/vsgen_util.h"
#include "tests/support/egl_gl.h"
#include "video/video.h"

using namespace vsgen_test;

namespace {

constexpr int kFloats = 22;  // one captured vertex, as PicaVertexOut
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

using qmtest::VsDrawBlock;

// Per-vertex attributes: attribute a of vertex i.
using Inputs = std::vector<std::array<std::array<float, 4>, 4>>;
constexpr int kAttributes = 4;

struct Gl {
  GLuint raw = 0, raw_texture = 0, interpreter = 0;
  qmtest::FeedbackDraw feed;

  static Gl& get() {
    static Gl gl;
    return gl;
  }
  Gl() {
    if (!qmtest::EglGl::get().ok()) return;
    glGenBuffers(1, &raw);
    glGenTextures(1, &raw_texture);
    feed.make();
    qmtest::bind_offscreen_framebuffer();
  }

  // The interpreter shader as the OpenGL renderer compiles it (CLIP_Z "(z)").
  GLuint interpreter_program(std::string* log) {
    if (!interpreter) {
      interpreter = qmtest::feedback_program(qmtest::interpreter_gl_text(), log);
    }
    return interpreter;
  }

  // The interpreter on the current shader memory; attribute a of vertex v at
  // v * count + a.
  std::vector<float> run_interpreter(GLuint program, const VsDrawBlock& block,
                                     const std::vector<float>& attributes, int count, int n) {
    std::vector<uint32_t> words(4224);
    memcpy(words.data(), PicaShaderMemory.program, 4096 * 4);
    memcpy(words.data() + 4096, PicaShaderMemory.descriptors, 128 * 4);
    feed.bind_interpreter(program, words, attributes);
    VsDrawBlock b = block;
    b.ib[1] = pica_vs_entry_word();
    b.ib[2] = PicaRegisterFile[0x2BD];
    b.ib[3] = PicaRegisterFile[0x04F];
    b.perm[0] = PicaRegisterFile[0x2BB];
    b.perm[1] = PicaRegisterFile[0x2BC];
    b.perm[2] = uint32_t(count);
    b.perm[3] = 0;
    for (int k = 0; k < 7; ++k) b.omap[k / 4][k % 4] = PicaRegisterFile[0x050 + k];
    return feed.capture(program, b, n, kFloats);
  }

  std::vector<float> run(GLuint program, const VsDrawBlock& block, const Inputs& inputs) {
    return run_raw(program, block, inputs.data(), inputs.size() * sizeof inputs[0],
                   int(inputs.size()));
  }

  // A translated shader over raw attribute bytes (the block's fa records).
  std::vector<float> run_raw(GLuint program, const VsDrawBlock& block, const void* data,
                             size_t size, int n) {
    glUseProgram(program);
    glBindBuffer(GL_TEXTURE_BUFFER, raw);
    glBufferData(GL_TEXTURE_BUFFER, GLsizeiptr(size), data, GL_STREAM_DRAW);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_BUFFER, raw_texture);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_R32UI, raw);
    glUniform1i(glGetUniformLocation(program, "raw_buf"), 0);
    return feed.capture(program, block, n, kFloats);
  }
};

VsDrawBlock block_from_state(const float xf[4]) {
  VsDrawBlock b;
  memset(&b, 0, sizeof b);
  memcpy(b.c, PicaFloatUniforms, sizeof b.c);
  b.ib[0] = PicaRegisterFile[0x2B0] & 0xFFFF;
  for (int i = 0; i < 4; ++i) b.iu[i] = PicaRegisterFile[0x2B1 + i];
  for (int a = 0; a < kAttributes; ++a) {
    b.fa[a][0] = uint32_t(a * 16);
    b.fa[a][1] = kAttributes * 16;
    b.fa[a][2] = 3 | 4 << 4 | 0x100;
  }
  memcpy(b.xf, xf, sizeof b.xf);
  return b;
}

// The interpreter's vertices with the same screen transform and CLIP_Z "(z)".
std::vector<float> run_cpu(const Inputs& inputs, const float xf[4]) {
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush-to-zero, denormals-are-zero
  std::vector<float> out;
  for (const auto& vertex : inputs) {
    float attributes[16][4] = {};
    for (int a = 0; a < kAttributes; ++a) memcpy(attributes[a], vertex[a].data(), 16);
    PicaVertexOut v;
    pica_shade_attributes(&v, attributes, kAttributes);
    float f[kFloats];
    memcpy(f, &v, sizeof f);
    const float x = f[0], y = f[1], z = f[2], w = f[3];
    f[0] = x * xf[0] + w * xf[2];
    f[1] = y * xf[1] + w * xf[3];
    f[2] = -z;
    out.insert(out.end(), f, f + kFloats);
  }
  _mm_setcsr(saved);
  return out;
}

std::vector<float> flat_attributes(const Inputs& inputs) {
  std::vector<float> out;
  for (const auto& vertex : inputs) {
    for (const auto& attribute : vertex) out.insert(out.end(), attribute.begin(), attribute.end());
  }
  return out;
}

uint32_t bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

std::string vertex_text(const std::vector<float>& got, const std::vector<float>& want, size_t v) {
  std::string s = "\n  GPU:";
  for (int k = 0; k < kFloats; ++k) s += " " + std::to_string(got[v * kFloats + k]);
  s += "\n  CPU:";
  for (int k = 0; k < kFloats; ++k) s += " " + std::to_string(want[v * kFloats + k]);
  return s;
}

Inputs random_inputs(uint32_t seed, int n) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> f(-3.0f, 3.0f);
  Inputs in{size_t(n)};
  for (auto& vertex : in) {
    for (auto& attribute : vertex) {
      for (float& c : attribute) c = rng() % 6 == 0 ? 0.0f : f(rng);
    }
  }
  return in;
}

// The text of one form: the chooser's, or the dispatcher forced. Never by
// setting ZUM_VSGEN_FLAT: the driver's shader cache thread reads the
// environment meanwhile, and a setenv may move its array under that read.
std::string translate(bool flat, bool vulkan, const char** label) {
  vsgen_choose_flat_for_tests(flat);
  const int r = vsgen_translate(vulkan ? nullptr : "(z)", label);
  vsgen_choose_flat_for_tests(false);
  return r == 0 ? std::string(vsgen_text(nullptr)) : std::string();
}

::testing::AssertionResult spirv_accepts(const std::string& text) {
  std::string failure;
  const std::vector<uint32_t> spirv = qmtest::glsl_spirv_vertex(text, &failure);
  if (failure.empty()) {
    static spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_const_binary_t binary{spirv.data(), spirv.size()};
    spv_diagnostic diagnostic = nullptr;
    if (spvValidate(context, &binary, &diagnostic) != SPV_SUCCESS) {
      failure = std::string("spirv-val: ") + (diagnostic ? diagnostic->error : "");
    }
    spvDiagnosticDestroy(diagnostic);
  }
  if (!failure.empty()) return ::testing::AssertionFailure() << failure;
  return ::testing::AssertionSuccess();
}

struct VsgenGl : testing::Test {
  void SetUp() override {
    if (!qmtest::EglGl::get().ok()) GTEST_SKIP() << qmtest::EglGl::get().error;
    reset_pica();
    set_attribute_count(kAttributes);
    vsgen_reset_switches_for_tests();
  }

  // Both forms of the loaded program on the GPU against the interpreter; the
  // Vulkan dialect of both must compile and validate. `bitwise` false: only
  // the draw has to finish.
  // zero_signs: compare the sign of zeros too. The compiler folds sums with
  // zeros it can see (an output register never written, an unmapped slot)
  // without keeping their sign, so only outputs computed from uniforms and
  // inputs are compared with it.
  void check(const std::string& what, const Inputs& inputs, bool bitwise = true,
             const float xf_in[4] = nullptr, bool zero_signs = false) {
    static const float kPlain[4] = {1, 1, 0, 0};
    const float* xf = xf_in ? xf_in : kPlain;
    const std::vector<float> want = run_cpu(inputs, xf);
    // flat 0 and 1: the two translated forms; 2: the interpreter shader.
    for (int flat = 0; flat < 3; ++flat) {
      if (flat == 2) {
        std::string log;
        const GLuint program = Gl::get().interpreter_program(&log);
        ASSERT_NE(program, 0u) << log;
        const std::vector<float> got = Gl::get().run_interpreter(
            program, block_from_state(xf), flat_attributes(inputs), kAttributes, int(inputs.size()));
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << what;
        if (bitwise) compare(what, "GPU interpreter", got, want, zero_signs);
        continue;
      }
      const char* label = "";
      const std::string vk = translate(flat, true, &label);
      ASSERT_FALSE(vk.empty()) << what << ": " << label;
      EXPECT_TRUE(spirv_accepts(vk)) << what << " (" << label << ")";
      const std::string text = translate(flat, false, &label);
      ASSERT_FALSE(text.empty()) << what << ": " << label;
      std::string log;
      const GLuint program = qmtest::feedback_program(text, &log);
      ASSERT_NE(program, 0u) << what << ": " << log << "\n" << text;
      const std::vector<float> got = Gl::get().run(program, block_from_state(xf), inputs);
      glDeleteProgram(program);
      ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << what;
      if (bitwise) compare(what, label, got, want, zero_signs);
    }
  }

  static void compare(const std::string& what, const char* label, const std::vector<float>& got,
                      const std::vector<float>& want, bool zero_signs) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const bool same = bits(got[i]) == bits(want[i]) ||
                        (std::isnan(got[i]) && std::isnan(want[i])) ||
                        (!zero_signs && got[i] == 0.0f && want[i] == 0.0f);
      if (!same) {
        ADD_FAILURE() << what << " (" << label << "): vertex " << i / kFloats << " float "
                      << i % kFloats << ": GPU " << got[i] << " (" << std::hex << bits(got[i])
                      << "), CPU " << want[i] << " (" << bits(want[i]) << ")" << std::dec
                      << vertex_text(got, want, i / kFloats);
        break;
      }
    }
  }
};

// Hand-written programs at the edges of the arithmetic and the flow rules.
struct HandCase {
  const char* name;
  std::string program;
  std::function<void()> setup;  // uniforms beyond the random ones
  std::function<void(Inputs&)> inputs;
};

void uniforms_count_up() {
  for (int i = 0; i < 96; ++i) pica_asm::set_uniform(i, float(i), float(i) + 0.5f, -float(i), 1.0f);
}

std::string nested(int levels) {
  std::string s = "mov r0, c0\ncall s1, 2\nmov o1, c3\nend\n";
  for (int k = 1; k <= levels; ++k) {
    s += "s" + std::to_string(k) + ": add r0, c1, r0\n";
    s += k < levels ? "call s" + std::to_string(k + 1) + ", 2\n" : "mov o0, r0\n";
  }
  return s + "mov o0, r0\nend\n";
}

TEST_F(VsgenGl, HandWrittenCasesMatchTheInterpreter) {
  const std::vector<HandCase> cases = {
      {"zero times infinity",
       "mov r1, c1\nmul o0, c0, r1\nadd o1, c0, r1\ndp4 o2.x, c0, r1\nmad o2.yzw, r1, c0, v0\nend",
       [] {
         pica_asm::set_uniform(0, 0.0f, kInf, 2.0f, 0.0f);
         pica_asm::set_uniform(1, kInf, 0.0f, kInf, -kInf);
       },
       nullptr},
      {"relative reads out of range",
       "mova a0.xy, v0\nmov o0, c5[a0x]\nmov o1, c90[a0y]\nmov o2, c1[aL]\nend", uniforms_count_up,
       [](Inputs& in) {
         for (size_t i = 0; i < in.size(); ++i) {
           in[i][0][0] = float(int(i) * 9 - 110);
           in[i][0][1] = float(int(i) * 3 - 100);
         }
       }},
      {"MOVA truncation and odd values",
       "mova a0.x, v0\nmova a0.y, v0.y\nmov o0, c10[a0x]\nmov o1, c10[a0y]\n"
       "mova a0.x, v0.zzzz\nmov o2, c0[a0x]\nmov r0, c0[a0y]\nadd o2.w, c1, r0\nend",
       uniforms_count_up,
       [](Inputs& in) {
         const float odd[] = {2.7f, -2.7f, -0.5f, 0.99f, 1e10f, -1e10f, kNaN, kInf, -kInf,
                              2147483520.0f, -2147483648.0f, 85.9f};
         for (size_t i = 0; i < in.size(); ++i) {
           in[i][0][0] = odd[i % 12];
           in[i][0][1] = odd[(i + 5) % 12];
           in[i][0][2] = odd[(i + 7) % 12] - 10.0f;
         }
       }},
      {"CMP every operator",
       "cmp v0, eq, ne, v1\nifc cx, a, b\nmov o0.x, c1\na: mov o0.y, c2\nb: ifc cy, c, d\n"
       "mov o0.z, c1\nc: mov o0.w, c2\nd: cmp v0, lt, le, v1\nifc cx && cy, e, f\nmov o1.x, c1\n"
       "e: mov o1.y, c2\nf: cmp v0, gt, ge, v1\nifc cx || cy, g, h\nmov o1.z, c1\ng: mov o1.w, c2\n"
       "h: cmp v0, op6, op7, v1\nifc cx, i, j\nmov o2.x, c1\ni: mov o2.y, c2\nj: ifc cy, k, l\n"
       "mov o2.z, c1\nk: mov o2.w, c2\nl: end",
       uniforms_count_up,
       [](Inputs& in) {
         for (size_t i = 0; i < in.size(); ++i) {
           in[i][0] = {float(i % 3), float(i % 4), 0, 0};
           in[i][1] = {1.0f, i % 5 == 0 ? kNaN : 1.0f, 0, 0};
         }
       }},
      {"LITP flags", "litp o1, v0\nifc cx, a, b\nmov o0.x, c1\na: mov o0.y, c2\nb: ifc cy, c, d\n"
                     "mov o0.z, c1\nc: mov o0.w, c2\nd: litp r0., v1\njmpc !cx && cy, z\n"
                     "mov o2, c5\nz: end",
       uniforms_count_up,
       [](Inputs& in) {
         for (size_t i = 0; i < in.size(); ++i) in[i][0][3] = float(int(i) * 9 - 300);
       }},
      {"LOOP and aL",
       "mov r0, c0\nloop i0, l\nadd r0, c10[aL], r0\nl: nop\nmov o0, r0\nloop i1, m\n"
       "m: add r1, c40[aL], r1\nmov o1, r1\nend",
       [] {
         uniforms_count_up();
         pica_asm::set_int_uniform(0, 3, 2, -1);
         pica_asm::set_int_uniform(1, 5, 30, 3);
       },
       nullptr},
      {"BREAK in a call in a loop",
       "mov r0, c0\nloop i0, l\ncall sub, subend\nl: add r0, c1, r0\nmov o0, r0\nmov o1, r1\n"
       "loop i1, m\nifc cx, m, 1\nbreak\nm: add r2, c1, r2\nmov o2, r2\nend\n"
       "sub: add r1, c2, r1\nbreak\nadd r1, c50, r1\nsubend: nop",
       [] {
         uniforms_count_up();
         pica_asm::set_int_uniform(0, 4, 0, 0);
         pica_asm::set_int_uniform(1, 9, 0, 0);
       },
       nullptr},
      {"BREAK with no call or loop ends the program",
       "mov o0, c1\nifc cx, a, b\nbreak\na: nop\nb: mov o0, c2\nend", uniforms_count_up, nullptr},
      {"a jump out of a block",
       "call sub, 3\nmov o1, c3\nloop i0, l\njmpc cx, 0x40\nl: add r0, c1, r0\nmov o2, r0\nend\n"
       "sub: jmpc !cy, 0x30\nmov o0, c1\nmov o0.x, c2",
       [] {
         uniforms_count_up();
         pica_asm::set_int_uniform(0, 3, 0, 0);
       },
       [](Inputs&) {}},
      {"input registers no attribute names read zero", "mov o0, v7\nadd o1, c1, v12\nmov o2, v0\nend",
       uniforms_count_up, nullptr},
      {"nesting 8", nested(8), uniforms_count_up, nullptr},
      {"nesting 9 ends the program", nested(9), uniforms_count_up, nullptr},
      {"running past word 4095 in a block", "", uniforms_count_up, nullptr},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset_pica();
    set_attribute_count(kAttributes);
    random_uniforms(7);
    if (c.setup) c.setup();
    if (c.program.empty()) {
      // entry 4090: a call of [4094, 4099) stops at 4095 and returns.
      pica_asm::Program p = pica_asm::assemble(
          "call 4094, 5\nmov o1, c4\nend\nnop\nadd r0, c1, r0\nmov o0, r0");
      p.load(4090);
      PicaRegisterFile[0x2BA] = 4090;
    } else {
      load(c.program);
    }
    Inputs in = random_inputs(11, 48);
    if (c.inputs) c.inputs(in);
    // Comparison flags come from v0 and v1 where a case does not set them.
    check(c.name, in);
  }
}

// The interpreter shader next to both translated forms for what only the
// GPU paths share: at most 12 attributes are loaded.
TEST_F(VsgenGl, FourteenAttributesLoadTwelve) {
  constexpr int kCount = 14, kVertices = 8;
  set_attribute_count(kCount);
  load("mov o0, v12\nmov o1, v13\nmov o2, v11\nend");
  std::vector<float> data(size_t(kVertices) * kCount * 4);
  for (size_t i = 0; i < data.size(); ++i) data[i] = float(i % 97) * 0.25f + 1.0f;
  const float xf[4] = {1, 1, 0, 0};
  VsDrawBlock block = block_from_state(xf);
  for (int a = 0; a < 12; ++a) {
    block.fa[a][0] = uint32_t(a * 16);
    block.fa[a][1] = kCount * 16;
    block.fa[a][2] = 3 | 4 << 4 | 0x100;
  }
  std::vector<std::vector<float>> results;
  for (int flat = 0; flat < 2; ++flat) {
    const char* label = "";
    const std::string text = translate(flat, false, &label);
    std::string log;
    const GLuint program = qmtest::feedback_program(text, &log);
    ASSERT_NE(program, 0u) << log;
    results.push_back(Gl::get().run_raw(program, block, data.data(), data.size() * 4, kVertices));
    glDeleteProgram(program);
  }
  std::string log;
  const GLuint interpreter = Gl::get().interpreter_program(&log);
  ASSERT_NE(interpreter, 0u) << log;
  results.push_back(Gl::get().run_interpreter(interpreter, block, data, kCount, kVertices));
  for (const auto& got : results) {
    for (int v = 0; v < kVertices; ++v) {
      const float* f = &got[size_t(v) * kFloats];
      const float* attribute11 = &data[(size_t(v) * kCount + 11) * 4];
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(f[k], 0.0f) << "position from v12, vertex " << v;
        EXPECT_EQ(f[4 + k], 0.0f) << "colour from v13, vertex " << v;
      }
      EXPECT_EQ(f[8], attribute11[0]);
      EXPECT_EQ(f[9], attribute11[1]);
      EXPECT_EQ(f[10], attribute11[2]);
      EXPECT_EQ(f[11], attribute11[3]);
    }
  }
}

// Nothing stops the program but the end of shader memory: every form runs to
// word 4095 and maps the outputs as they stand.
TEST_F(VsgenGl, AProgramWithoutEndRunsToTheLastWord) {
  pica_asm::Program p = pica_asm::assemble(
      "mov r0, v0\nadd r0, c1, r0\nmov o1, v1\nmov o0, r0\nnop\nadd o2, c1, v2");
  p.load(4090);  // its last word is 4095
  PicaRegisterFile[0x2BA] = 4090;
  uniforms_count_up();
  check("no END", random_inputs(9, 16));
}

TEST_F(VsgenGl, ScreenTransform) {
  load("mov o0, v0\nend");
  const float xf[4] = {0.5f, -2.0f, 0.25f, 8.0f};
  check("xf", random_inputs(3, 32), true, xf);
}

// The seeds in parts, each a case of its own: a part compiles and draws
// a few programs, which a busy machine slows many times over.
constexpr uint32_t kRandomParts = 8;

struct VsgenGlRandom : VsgenGl, testing::WithParamInterface<uint32_t> {};

// QM_VSGEN_SEEDS=n runs a longer corpus, shared by the parts.
TEST_P(VsgenGlRandom, RandomProgramsMatchTheInterpreter) {
  const char* seeds = getenv("QM_VSGEN_SEEDS");
  const uint32_t count = seeds ? uint32_t(strtoul(seeds, nullptr, 10)) : 32;
  const uint32_t part = GetParam();
  for (uint32_t seed = 1 + count * part / kRandomParts; seed <= count * (part + 1) / kRandomParts;
       ++seed) {
    reset_pica();
    set_attribute_count(kAttributes);
    random_uniforms(seed);
    RandomProgram gen(seed, false, false);
    const std::string text = gen.make(16 + int(seed % 32));
    load(text);
    check("seed " + std::to_string(seed) + "\n" + text, random_inputs(seed, 32));
  }
}

INSTANTIATE_TEST_SUITE_P(VsgenGl, VsgenGlRandom, testing::Range(uint32_t(0), kRandomParts),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return "Part" + std::to_string(p.param + 1);
                         });

TEST_F(VsgenGl, RunawaysEndInEveryForm) {
  const char* const programs[] = {
      // A jump backwards forever.
      "top: add r0, c1, r0\njmpu !b15, top\nend",
      // A block calling itself.
      "call sub, 2\nmov o0, c1\nend\nsub: call sub, 2\nadd r0, c1, r0",
      // Eight nested loops of 256 passes.
      "loop i0, l8\nloop i0, l8\nloop i0, l8\nloop i0, l8\nloop i0, l8\nloop i0, l8\n"
      "loop i0, l8\nloop i0, l8\nl8: add r0, c1, r0\nmov o0, r0\nend",
  };
  for (const char* p : programs) {
    reset_pica();
    set_attribute_count(kAttributes);
    uniforms_count_up();
    pica_asm::set_int_uniform(0, 255, 0, 1);
    load(p);
    check(p, random_inputs(5, 16), false);
  }
  // Random programs with backward jumps and recursion.
  for (uint32_t seed = 100; seed < 106; ++seed) {
    reset_pica();
    set_attribute_count(kAttributes);
    random_uniforms(seed);
    RandomProgram gen(seed, true, true);
    load(gen.make(24));
    check("runaway seed " + std::to_string(seed), random_inputs(seed, 16), false);
  }
}

// Selections pick as the interpreter does for signed zeros and NaN (a
// compiler may not turn them into its own max and min).
TEST_F(VsgenGl, SignedZerosAndNaN) {
  const char* const programs[] = {
      "mov r0, c1\nmax o0, c0, r0\nmin o1, c0, r0\nlitp o2, c0\nend",
      "mov r0, c1\nmov r1, c1\nmul o0, c0, r0\nmad o1, r0, c0, r1\ndp3 o2.x, c0, r0\n"
      "dph o2.y, c0, r0\nslt o2.z, c0, r0\nadd o2.w, c0, r0\nend",
  };
  const float rows[][2][4] = {
      {{0.0f, -0.0f, 0.0f, -0.0f}, {-0.0f, -0.0f, 0.0f, 0.0f}},
      {{kNaN, -0.0f, 0.0f, kNaN}, {-0.0f, kNaN, -0.0f, 0.0f}},
      {{2.0f, -3.0f, 0.0f, -0.0f}, {-0.0f, 0.0f, -0.0f, kInf}},
  };
  for (const char* p : programs) {
    for (const auto& row : rows) {
      reset_pica();
      set_attribute_count(kAttributes);
      load(p);
      pica_asm::set_uniform(0, row[0][0], row[0][1], row[0][2], row[0][3]);
      pica_asm::set_uniform(1, row[1][0], row[1][1], row[1][2], row[1][3]);
      check(p, random_inputs(1, 4), true, nullptr, true);
    }
  }
}

// EX2, LG2, RCP and RSQ: the GPU's own approximations, within 2^-20 relative
// (or 2^-20 absolute for LG2 near 1) of the CPU's; infinities and NaN exact.
TEST_F(VsgenGl, ApproximateFunctionsStayWithinTheirBound) {
  load("ex2 o0.x, v0\nlg2 o0.y, v0.y\nrcp o0.z, v0.z\nrsq o0.w, v0.w\nend");
  Inputs in(64);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> exponent(-40.0f, 40.0f), positive(1e-6f, 1e6f);
  const float special[] = {0.0f, -0.0f, 1.0f, kInf, -kInf, kNaN, -1.0f, 4.0f, 0.5f, 126.9f, -126.5f, 1e-30f};
  for (size_t i = 0; i < in.size(); ++i) {
    in[i][0] = i < 12 ? std::array<float, 4>{special[i], special[i], special[i], special[i]}
                      : std::array<float, 4>{exponent(rng), positive(rng), (rng() % 2 ? -1 : 1) * positive(rng),
                                             positive(rng)};
  }
  const float plain[4] = {1, 1, 0, 0};
  const std::vector<float> want = run_cpu(in, plain);
  const char* label;
  std::string log;
  const std::string text = translate(false, false, &label);
  const GLuint program = qmtest::feedback_program(text, &log);
  ASSERT_NE(program, 0u) << log;
  const std::vector<float> got = Gl::get().run(program, block_from_state(plain), in);
  glDeleteProgram(program);
  double worst = 0;
  for (size_t v = 0; v < in.size(); ++v) {
    for (int k = 0; k < 4; ++k) {
      const float g = got[v * kFloats + k], w = want[v * kFloats + k];
      SCOPED_TRACE("vertex " + std::to_string(v) + " function " + std::to_string(k) + " of " +
                   std::to_string(in[v][0][k]));
      if (std::isnan(w) || std::isinf(w) || w == 0.0f) {
        // The position's z is negated on both sides.
        EXPECT_TRUE((std::isnan(w) && std::isnan(g)) || g == w) << g << " vs " << w;
        continue;
      }
      // LG2 near 1 is judged by its absolute error.
      const double scale = k == 1 ? std::max(1.0, double(std::fabs(w))) : double(std::fabs(w));
      const double relative = std::fabs(double(g) - double(w)) / scale;
      worst = std::max(worst, relative);
      EXPECT_LE(relative, std::ldexp(1.0, -20)) << g << " vs " << w;
    }
  }
  RecordProperty("worst_error", std::to_string(worst));
}

}  // namespace
