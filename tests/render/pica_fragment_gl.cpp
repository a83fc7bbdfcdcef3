// The PICA fragment shader on llvmpipe (EGL, no display), one fragment per
// case drawn through the CPU-vertex shader: hand-computed values at the edges
// of its rules, random register and table states against the software
// rasteriser's lighting and combiners, the generic program against the
// specialised one and the branch-free form; and the Vulkan builds of the
// three shaders through the SPIR-V validator.
#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gpu/gpu_internal.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "tests/support/egl_gl.h"
#include "video/video.h"

namespace {

// Byte image of the shader's "Draw" uniform block. Everything is in rows of four 32-bit words
// because a uniform array steps by 16 bytes; three-part vectors therefore leave their fourth float
// unused.
struct DrawBlock {
  uint32_t r[104][4];
  float lpos[8][4], lspot[8][4], latt[8][4], misc[4];
};
// 104 rows of 16 bytes for registers 0x040-0x1DF make 1664, three arrays of eight light vectors
// 384, and misc 16: 2064 in all. A change of size here would shift what the shader reads.
static_assert(sizeof(DrawBlock) == 2064);

using Colour = std::array<float, 4>;

// One fragment's result.
struct Fragment {
  bool drawn;  // not discarded
  Colour colour;
  float depth;
};

// First register of each combiner stage. The step is 8 except between stages 3 and 4, where 0x0E0
// and its neighbours hold buffer and fog settings, so the base cannot be computed from the stage
// number.
constexpr uint32_t kTevBase[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};

// The fragment shader's state: registers 0x040-0x1DF, the decoded light
// vectors, depth scale and offset, lookup tables, three 1x1 textures and
// the vertex.
struct State {
  // Indexed by the register number itself; only 0x040-0x1DF are sent to the shader.
  uint32_t reg[0x200] = {};
  // Depth scale and offset. With -1 and 0 the written depth, offset - z x scale, is simply z.
  float misc[2] = {-1.0f, 0.0f};
  // 24 lighting tables of 256 entries, followed by the 128 fog entries from index 6144.
  uint32_t lut[24 * 256 + 128] = {};
  // The low byte is red, so these are opaque red, green and blue: a wrong texture unit shows at
  // once.
  uint32_t texel[3] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000};
  PicaVertexOut v{};

  // The defaults draw the vertex colour unchanged, so a case sets just what it tests. A z of -0.5
  // at w = 1 comes out as window depth 0.75, which the fog and depth tests count on. The
  // quaternion is the identity, so the normal points along +z.
  State() {
    v.pos[3] = 1.0f;
    v.pos[2] = -0.5f;
    v.quat[3] = 1.0f;
    v.view[2] = 1.0f;
    reg[0x06D] = 1;  // no w-buffer factor: depth is the window depth
    // Every stage passes the previous output on; stage 0 takes the vertex colour.
    for (uint32_t base : kTevBase) reg[base] = 0x000F000F;
    reg[kTevBase[0]] = 0;
  }
  // Fills the five registers of stage n. The constant colour sits at offset 3 and the scale at
  // offset 4, the reverse of the parameter order. In source, inputs take four bits each, colour
  // from bit 0 and alpha from bit 16.
  void stage(int n, uint32_t source, uint32_t operand, uint32_t combine, uint32_t scale = 0,
             uint32_t constant = 0) {
    reg[kTevBase[n]] = source;
    reg[kTevBase[n] + 1] = operand;
    reg[kTevBase[n] + 2] = combine;
    reg[kTevBase[n] + 3] = constant;
    reg[kTevBase[n] + 4] = scale;
  }
};

// Masks to the low 16 bits, so a caller can pass a packed word as it is, or shifted by 16 for the
// upper half.
float f16(uint32_t bits) { return pica_float16_to_float(bits & 0xFFFF); }
// Sign-extends 13 bits: the left shift drops what lies above bit 12 and puts that bit in the sign
// position, and the shift back spreads it. 0x07FF gives 1.0 and 0x1FFF gives -1/2047.
float s13(uint32_t bits) { return float(int32_t(bits << 19) >> 19) / 2047.0f; }

DrawBlock block_of(const State& s) {
  DrawBlock b{};
  // Four registers share a row: 0x06D is word 45, so it lands in row 11, column 1.
  for (uint32_t i = 0x40; i < 0x1E0; ++i) b.r[(i - 0x40) / 4][(i - 0x40) % 4] = s.reg[i];
  for (int n = 0; n < 8; ++n) {
    // Each light owns 16 registers from 0x140. The packed position (4 and 5), spot direction (6
    // and 7) and attenuation bias and scale (10 and 11) are decoded here, so the shader receives
    // plain floats.
    const uint32_t* l = &s.reg[0x140 + 0x10 * n];
    b.lpos[n][0] = f16(l[4]);
    b.lpos[n][1] = f16(l[4] >> 16);
    b.lpos[n][2] = f16(l[5]);
    b.lspot[n][0] = s13(l[6]);
    b.lspot[n][1] = s13(l[6] >> 16);
    b.lspot[n][2] = s13(l[7]);
    b.latt[n][0] = pica_float20_to_float(l[10] & 0xFFFFF);
    b.latt[n][1] = pica_float20_to_float(l[11] & 0xFFFFF);
  }
  b.misc[0] = s.misc[0];
  b.misc[1] = s.misc[1];
  return b;
}

// The 38 specialisation words the draw would fix for this state.
std::array<uint32_t, 38> words_of(const State& s) {
  std::array<uint32_t, 38> w{};
  w[0] = 1;
  // Words 1-6 are the sources, 7-12 the operands, 13-18 the combine modes and 19-24 the scales.
  // The constant colour is left out, so programs do not multiply with its value.
  for (int n = 0; n < 6; ++n) {
    w[1 + n] = s.reg[kTevBase[n]];
    w[7 + n] = s.reg[kTevBase[n] + 1];
    w[13 + n] = s.reg[kTevBase[n] + 2];
    w[19 + n] = s.reg[kTevBase[n] + 4];
  }
  w[25] = s.reg[0x0E0];
  // Keeps the enable bit and the function in bits 4-6. The reference value from bit 8 is dropped,
  // so changing it alone needs no new program.
  w[26] = s.reg[0x104] & 0x71;
  uint32_t texen = s.reg[0x080];
  const uint32_t params[3] = {0x083, 0x093, 0x09B};
  for (int unit = 0; unit < 3; ++unit) {
    // Wrap mode 1 is clamp to border. Each unit adds two flags above the enable bits, s and then
    // t: unit 0 with border in s sets bit 16, unit 1 with border in t sets bit 19.
    if (((s.reg[params[unit]] >> 12) & 7) == 1) texen |= 1u << (16 + 2 * unit);
    if (((s.reg[params[unit]] >> 8) & 7) == 1) texen |= 1u << (17 + 2 * unit);
  }
  w[27] = texen;
  // Lighting runs when 0x08F has bit 0 set and 0x1C6 has it clear; software() tests the same pair.
  w[28] = (s.reg[0x08F] & 1) && !(s.reg[0x1C6] & 1);
  w[29] = s.reg[0x06D] & 1;
  w[30] = s.reg[0x1C3];
  w[31] = s.reg[0x1C4];
  w[32] = s.reg[0x1C2] & 7;
  w[33] = s.reg[0x1D9];
  w[34] = s.reg[0x1D0];
  w[35] = s.reg[0x1D1];
  w[36] = s.reg[0x1D2];
  // Packs four bits per light into one word, with light 0 lowest; light 3 takes bits 12-15.
  for (int n = 0; n < 8; ++n) w[37] |= (s.reg[0x149 + 0x10 * n] & 15) << (4 * n);
  return w;
}

// Owns the GL objects and the linked programs for the whole run. get() builds it on first use and
// the fixture looks at error before a test draws; draw() then uploads the complete state each
// time, so cases do not depend on their order.
class FragmentGl {
 public:
  static FragmentGl& get() {
    static FragmentGl f;
    return f;
  }

  // Empty when the set-up worked; otherwise it gives the reason, which the fixture prints as it
  // skips the test.
  std::string error;

  // header: the fragment header; selects: the branch-free build.
  Fragment draw(const State& s, const std::string& header, bool unorm = false) {
    const GLuint program = this->program(header);
    // Without a program the result is all zero, with drawn false; program() reports the cause when
    // it first fails.
    if (!program) return {};
    glUseProgram(program);
    const DrawBlock block = block_of(s);
    glBindBuffer(GL_UNIFORM_BUFFER, ubo_);
    glBufferData(GL_UNIFORM_BUFFER, sizeof block, &block, GL_STREAM_DRAW);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo_);
    glBindBuffer(GL_TEXTURE_BUFFER, lut_);
    glBufferData(GL_TEXTURE_BUFFER, sizeof s.lut, s.lut, GL_STREAM_DRAW);
    for (int unit = 0; unit < 3; ++unit) {
      // Units 0-2 carry the textures and unit 3 the lookup tables, the numbers program() gives to
      // the samplers.
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, tex_[unit]);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, &s.texel[unit]);
    }
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_BUFFER, lut_texture_);
    // An unsigned integer format, so the shader gets the packed table words bit for bit and
    // unpacks them itself.
    glTexBuffer(GL_TEXTURE_BUFFER, GL_R32UI, lut_);
    glActiveTexture(GL_TEXTURE0);
    // One triangle over the 1x1 target, the same vertex at every corner.
    PicaVertexOut corners[3] = {s.v, s.v, s.v};
    // These corners reach past the target, so one triangle covers the whole pixel. Multiplying by
    // w cancels the perspective divide, and with every other attribute equal at the corners,
    // interpolation hands the fragment the vertex's own values.
    const float xy[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    for (int i = 0; i < 3; ++i) {
      corners[i].pos[0] = xy[i][0] * s.v.pos[3];
      corners[i].pos[1] = xy[i][1] * s.v.pos[3];
    }
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof corners, corners, GL_STREAM_DRAW);
    glBindFramebuffer(GL_FRAMEBUFFER, unorm ? fbo8_ : fbo_);
    glViewport(0, 0, 1, 1);
    // -1 marks a pixel nobody drew, which the float target can hold. The 8-bit target clamps it to
    // 0, so a discard cannot be told from black there.
    const float clear[4] = {-1, -1, -1, -1};
    glClearBufferfv(GL_COLOR, 0, clear);
    glClearDepth(0.5);
    glClear(GL_DEPTH_BUFFER_BIT);
    // GL writes no depth while the depth test is off, so it is enabled with a function that passes
    // every fragment.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_ALWAYS);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    Fragment f{};
    // On this path the channels stay 0 to 255 and are meant for comparison between forms; drawn is
    // set without a check.
    if (unorm) {
      uint8_t rgba[4];
      glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
      for (int k = 0; k < 4; ++k) f.colour[k] = float(rgba[k]);
      f.drawn = true;
    } else {
      glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, f.colour.data());
      f.drawn = f.colour[0] != -1.0f;
    }
    glReadPixels(0, 0, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &f.depth);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    return f;
  }

  static std::string generic_header(bool selects = false, bool no_depth = false) {
    return header(nullptr, selects, no_depth);
  }
  static std::string header(const uint32_t* words, bool selects = false, bool no_depth = false) {
    char h[2048];
    pica_gl_fragment_header(h, no_depth, words);
    std::string text = h;
    // GENERIC_SELECTS goes in front of the constants, after the version line.
    if (selects) text.insert(text.find('\n') + 1, "#define GENERIC_SELECTS\n");
    return text;
  }

 private:
  GLuint vao_ = 0, vbo_ = 0, ubo_ = 0, lut_ = 0, lut_texture_ = 0, tex_[3] = {};
  GLuint fbo_ = 0, fbo8_ = 0, vs_ = 0;
  // Keyed by the full header text, which contains the constants: two states with equal words share
  // one program.
  std::map<std::string, GLuint> programs_;

  static GLuint compile(GLenum kind, const std::string& header, const char* body,
                        std::string* log) {
    // The header must come first, because it holds the version line and the defines that the body
    // is compiled under.
    const std::string text = header + VIDEO_GL_PRELUDE + video_shader_body(body);
    const char* src = text.c_str();
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &src, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      char buffer[4096] = "";
      glGetShaderInfoLog(shader, sizeof buffer, nullptr, buffer);
      *log = buffer;
      glDeleteShader(shader);
      return 0;
    }
    return shader;
  }

  // Links on first request. A failure is cached as 0 as well, so it is reported once and later
  // draws with that header return an empty Fragment without compiling again.
  GLuint program(const std::string& header) {
    auto found = programs_.find(header);
    if (found != programs_.end()) return found->second;
    std::string log;
    GLuint fs = compile(GL_FRAGMENT_SHADER, header, pica_gl_host.fragment_source, &log);
    GLuint p = 0;
    if (fs) {
      p = glCreateProgram();
      glAttachShader(p, vs_);
      glAttachShader(p, fs);
      glLinkProgram(p);
      // The program keeps the attached shader alive; this only gives up the name.
      glDeleteShader(fs);
      GLint ok = 0;
      glGetProgramiv(p, GL_LINK_STATUS, &ok);
      if (!ok) {
        char buffer[4096] = "";
        glGetProgramInfoLog(p, sizeof buffer, nullptr, buffer);
        log = buffer;
        glDeleteProgram(p);
        p = 0;
      }
    }
    EXPECT_NE(p, 0u) << log;
    if (p) {
      glUniformBlockBinding(p, glGetUniformBlockIndex(p, "Draw"), 0);
      // glUniform1i acts on the program in use, so it has to be bound before the samplers are set.
      glUseProgram(p);
      const char* samplers[4] = {"tex0", "tex1", "tex2", "lut"};
      for (int i = 0; i < 4; ++i) glUniform1i(glGetUniformLocation(p, samplers[i]), i);
    }
    programs_[header] = p;
    return p;
  }

  // Attaches a 1x1 renderbuffer to whichever framebuffer is bound, so the caller binds its own
  // first.
  static GLuint target(GLenum format, GLenum attachment) {
    GLuint rb;
    glGenRenderbuffers(1, &rb);
    glBindRenderbuffer(GL_RENDERBUFFER, rb);
    glRenderbufferStorage(GL_RENDERBUFFER, format, 1, 1);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, attachment, GL_RENDERBUFFER, rb);
    return rb;
  }

  // Stops at the first failure with error set. The vertex shader is compiled once and shared by
  // all programs.
  FragmentGl() {
    if (!qmtest::EglGl::get().ok()) {
      error = qmtest::EglGl::get().error;
      return;
    }
    std::string log;
    vs_ = compile(GL_VERTEX_SHADER, "#version 330 core\n#define UNROLL\n#define CLIP_Z(z, w) (z)",
                  pica_gl_host.cpu_vertex_source, &log);
    if (!vs_) {
      error = "CPU-vertex shader: " + log;
      return;
    }
    glGenVertexArrays(1, &vao_);
    glBindVertexArray(vao_);
    glGenBuffers(1, &vbo_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    // Must agree with the layout of PicaVertexOut, which draw() uploads as it is: 22 floats in six
    // attributes, the last at byte 76 with 12 bytes, which gives the stride of 88.
    const int sizes[6] = {4, 4, 4, 3, 4, 3}, offsets[6] = {0, 16, 32, 48, 60, 76};
    for (int i = 0; i < 6; ++i) {
      glEnableVertexAttribArray(i);
      glVertexAttribPointer(i, sizes[i], GL_FLOAT, GL_FALSE, 88,
                            reinterpret_cast<const void*>(uintptr_t(offsets[i])));
    }
    glGenBuffers(1, &ubo_);
    glGenBuffers(1, &lut_);
    glGenTextures(1, &lut_texture_);
    glGenTextures(3, tex_);
    for (GLuint t : tex_) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      // GL itself always repeats, so a border colour in the output can only have come from the
      // shader.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    }
    // Two targets: 32-bit float for computed values and the -1 marker, 8-bit for comparing forms
    // by their final bytes.
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    target(GL_RGBA32F, GL_COLOR_ATTACHMENT0);
    target(GL_DEPTH_COMPONENT32F, GL_DEPTH_ATTACHMENT);
    glGenFramebuffers(1, &fbo8_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo8_);
    target(GL_RGBA8, GL_COLOR_ATTACHMENT0);
    target(GL_DEPTH_COMPONENT32F, GL_DEPTH_ATTACHMENT);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) error = "no framebuffer";
  }
};

struct PicaFragment : testing::Test {
  // A skip in SetUp keeps the test body from running, so no case draws without a working context.
  void SetUp() override {
    if (!FragmentGl::get().error.empty()) GTEST_SKIP() << FragmentGl::get().error;
  }
  static Fragment generic(const State& s) { return FragmentGl::get().draw(s, FragmentGl::generic_header()); }
  // Fixes the state's own words in the program, which should therefore draw what generic() draws.
  static Fragment specialised(const State& s) {
    const auto w = words_of(s);
    return FragmentGl::get().draw(s, FragmentGl::header(w.data()));
  }
};

// Red is the low byte: 0x80604020 gives 0x20, 0x40, 0x60 and 0x80, each over 255.
Colour colour_of(uint32_t w) {
  return {float(w & 0xFF) / 255.0f, float((w >> 8) & 0xFF) / 255.0f, float((w >> 16) & 0xFF) / 255.0f,
          float(w >> 24) / 255.0f};
}

::testing::AssertionResult near(const Colour& got, const Colour& want, float bound = 1e-5f) {
  for (int k = 0; k < 4; ++k) {
    // Written as a negated <= so that a NaN fails: each comparison with it is false, and a plain >
    // would let it through.
    if (!(std::fabs(got[k] - want[k]) <= bound)) {
      return ::testing::AssertionFailure()
             << "channel " << k << ": got (" << got[0] << ", " << got[1] << ", " << got[2] << ", "
             << got[3] << "), want (" << want[0] << ", " << want[1] << ", " << want[2] << ", "
             << want[3] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The header
// ---------------------------------------------------------------------------
TEST(PicaFragmentHeader, ConstantsInOrderZeroWithoutWords) {
  char h[2048];
  pica_gl_fragment_header(h, 0, nullptr);
  const std::string generic = h;
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(generic.rfind("#version 330 core\n#define UNROLL\nconst uint SC_ON = 0x0u, SC_SRC0 = 0x0u,", 0), 0u)
      << generic;
  EXPECT_NE(generic.find(", SC_LSCL = 0x0u, SC_LCFG = 0x0u;"), std::string::npos) << generic;
  EXPECT_EQ(generic.back(), ';');
  uint32_t words[38];
  // Each value takes eight hex digits, the longest form, so the size check at the end measures the
  // header at its widest. Word 37 has 37 % 16 = 5, hence the 0xFFFFFFF5 expected for SC_LCFG.
  for (int i = 0; i < 38; ++i) words[i] = 0xFFFFFFF0u + uint32_t(i % 16);
  pica_gl_fragment_header(h, 1, words);
  const std::string specialised = h;
  EXPECT_EQ(specialised.rfind("#version 330 core\n#define UNROLL\n#define NO_FRAG_DEPTH\nconst uint SC_ON = 0xFFFFFFF0u,", 0), 0u);
  EXPECT_NE(specialised.find("SC_LCFG = 0xFFFFFFF5u;"), std::string::npos) << specialised;
  EXPECT_LT(specialised.size(), size_t(2048));
}

// ---------------------------------------------------------------------------
// Hand-computed cases
// ---------------------------------------------------------------------------
struct HandCase {
  // set changes a default State whose vertex colour is already filled in; want is compared only
  // when the fragment should be drawn.
  const char* name;
  std::function<void(State&)> set;
  bool drawn;
  Colour want;
};

TEST_F(PicaFragment, HandComputedCases) {
  const Colour vcol = {0.25f, 0.5f, 0.125f, 0.75f};
  const uint32_t init = 0x80604020;  // the combiner buffer's initial colour
  // For the alpha cases, 0.75 x 255 = 191.25 rounds to 191. Function 4 (less than) against 191
  // therefore discards, where an unrounded 191.25 would not show the difference from function 7,
  // which passes.
  const std::vector<HandCase> cases = {
      {"the vertex colour through six stages", [](State&) {}, true, vcol},
      {"stage 0's previous is input 2's source",
       [](State& s) {
         // Input 0 asks for the previous output (15); input 2 names texture 0.
         s.reg[0x080] = 1;
         // Read from the low end, the colour inputs are 15, 15 and 3, and the alpha inputs the
         // same. Stage 0 has no previous output, so input 0 falls back to source 3, the red
         // texture.
         s.stage(0, 0x03FF03FF, 0, 0);
       },
       true, colour_of(0xFF0000FF)},
      {"the buffer reaches stage 2 one stage late",
       [init](State& s) {
         s.reg[0x0FD] = init;
         s.reg[0x0E0] = 0x1100;  // stage 0's colour and alpha go to the buffer
         s.stage(0, 0, 0, 0);
         // Source 13 is the buffer. Stage 0's output is already on its way there, but stage 1
         // still reads 0x80604020.
         s.stage(1, 0x000D000D, 0, 0);  // the buffer as stage 1 sees it: the initial colour
         // Input 0 is the previous output, input 1 the buffer, and mode 2 adds them. Red is
         // 0x20/255 + 0.25; alpha would be 0.502 + 0.75, so it clamps to 1.
         s.stage(2, 0x00DF00DF, 0, 0x00020002);  // previous + the buffer (stage 0's output)
       },
       true, {0.25f + 0x20 / 255.0f, 0.5f + 0x40 / 255.0f, 0.125f + 0x60 / 255.0f, 1.0f}},
      {"alpha function 0 discards", [](State& s) { s.reg[0x104] = 0x0001 | 0 << 4; }, false, {}},
      {"alpha function 1 passes", [](State& s) { s.reg[0x104] = 0x0001 | 1 << 4; }, true, vcol},
      {"alpha 0.75 rounds to 191, not below 191",
       [](State& s) { s.reg[0x104] = 0x0001 | 4 << 4 | 191 << 8; }, false, {}},
      {"alpha 191 passes greater-or-equal 191",
       [](State& s) { s.reg[0x104] = 0x0001 | 7 << 4 | 191 << 8; }, true, vcol},
      {"border colour at 1.5 in a border direction",
       [](State& s) {
         s.reg[0x080] = 1;
         s.reg[0x083] = 1 << 12;  // s: clamp to border
         // The border register has to show in full, alpha included, although the texture is opaque
         // red.
         s.reg[0x081] = 0x40302010;
         s.v.tc0[0] = 1.5f;
         s.v.tc0[1] = 0.5f;
         s.stage(0, 3 | 3 << 16, 0, 0);
       },
       true, colour_of(0x40302010)},
      {"repeat samples the texture at 1.5",
       [](State& s) {
         s.reg[0x080] = 1;
         s.reg[0x083] = 2 << 12;  // s: repeat
         // Same coordinates and border colour as the case before, so only the wrap mode can change
         // the result.
         s.reg[0x081] = 0x40302010;
         s.v.tc0[0] = 1.5f;
         s.v.tc0[1] = 0.5f;
         s.stage(0, 3 | 3 << 16, 0, 0);
       },
       true, colour_of(0xFF0000FF)},
      {"border in t only leaves s alone",
       [](State& s) {
         s.reg[0x080] = 2;
         s.reg[0x093] = 1 << 8;  // unit 1, t: clamp to border
         s.reg[0x091] = 0x11223344;
         // s lies outside 0 to 1 but repeats, while t has the border mode and lies inside, so the
         // texture's green must appear.
         s.v.tc1[0] = 1.5f;
         s.v.tc1[1] = 0.5f;
         s.stage(0, 4 | 4 << 16, 0, 0);
       },
       true, colour_of(0xFF00FF00)},
      {"scale 8 then clamp, and the dot product",
       [](State& s) {
         // Gives 2, 4 and 1, all clamped to 1, so the next stage sees white. Without the clamp the
         // dot product would have other inputs.
         s.stage(0, 0, 0, 0, 3);  // colour x 8, alpha x 1
         // Each channel has 0.5 taken off first. White leaves 0.5, the constant about -0.249,
         // 0.002 and -0.249; four times the sum of the products is about -0.99, which clamps to 0.
         // Alpha only passes on, at 0.75.
         s.stage(1, 0x000F00FE, 0, 6, 0, 0xFF408040);  // dot3 of the constant and previous
       },
       true, {0, 0, 0, 0.75f}},
  };
  for (const HandCase& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    memcpy(s.v.color, vcol.data(), 16);
    c.set(s);
    for (int form = 0; form < 2; ++form) {
      const Fragment f = form == 0 ? generic(s) : specialised(s);
      EXPECT_EQ(f.drawn, c.drawn) << (form ? "specialised" : "generic");
      if (c.drawn && f.drawn) {
        EXPECT_TRUE(near(f.colour, c.want)) << (form ? "specialised" : "generic");
      }
    }
  }
}

// Fog with the table: x = 128 x depth, or 128 x (1 - depth) with the flip bit.
TEST_F(PicaFragment, FogFlipReadsTheTableFromTheOtherEnd) {
  State s;
  const Colour vcol = {1.0f, 1.0f, 1.0f, 1.0f};
  memcpy(s.v.color, vcol.data(), 16);
  s.reg[0x0E1] = 0x000000FF;  // red fog
  // Entry 96 (depth 0.75) keeps 1/4 of the colour, entry 32 (the flip) 3/4.
  s.lut[6144 + 96] = uint32_t(std::lround(0.25 * 2047)) << 13;
  // The value sits from bit 13 with 2047 as one. 128 x 0.75 = 96 and 128 x 0.25 = 32 are whole, so
  // no blending between entries enters the result.
  s.lut[6144 + 32] = uint32_t(std::lround(0.75 * 2047)) << 13;
  // Expected factors come from the rounded entries: 0.25 is stored as 512, which reads back as
  // 512/2047 and not as exactly a quarter.
  const float f96 = float(std::lround(0.25 * 2047)) / 2047.0f, f32 = float(std::lround(0.75 * 2047)) / 2047.0f;
  for (bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "flipped" : "plain");
    // 5 in the low bits selects fog; bit 16 is the flip.
    s.reg[0x0E0] = 5 | (flip ? 0x10000u : 0u);
    const float f = flip ? f32 : f96;
    // A white fragment mixed with red fog: red gets f + (1 - f) = 1, while green and blue keep
    // only f.
    const Colour want = {f + (1 - f), f, f, 1.0f};
    for (int form = 0; form < 2; ++form) {
      const Fragment got = form == 0 ? generic(s) : specialised(s);
      ASSERT_TRUE(got.drawn);
      EXPECT_FLOAT_EQ(got.depth, 0.75f);
      EXPECT_TRUE(near(got.colour, want));
    }
  }
}

// The depth written: offset - z x scale, times 1/w unless the w-buffer is off.
TEST_F(PicaFragment, DepthWithAndWithoutTheWBufferFactor) {
  State s;
  s.misc[0] = -0.5f;
  s.misc[1] = 0.0625f;
  const float z = 0.75f;  // the window depth of pos.z = -0.5 at w = 1
  EXPECT_FLOAT_EQ(generic(s).depth, 0.0625f + z * 0.5f);
  // Clearing bit 0 brings the w factor in; all four position parts are then doubled, so the
  // divided position stays the same.
  s.reg[0x06D] = 0;
  s.v.pos[0] *= 2;
  s.v.pos[1] *= 2;
  s.v.pos[2] *= 2;
  s.v.pos[3] = 2.0f;  // same window depth, 1/w = 2
  for (int form = 0; form < 2; ++form) {
    const Fragment f = form == 0 ? generic(s) : specialised(s);
    // 0.0625 + 0.75 x 0.5 = 0.4375, and twice that is 0.875.
    EXPECT_NEAR(f.depth, 2.0f * (0.0625f + z * 0.5f), 1e-6f);
  }
  // Without depth output the rasteriser's depth stays.
  const Fragment nd = FragmentGl::get().draw(s, FragmentGl::generic_header(false, true));
  EXPECT_NEAR(nd.depth, z, 1e-6f);
}

// One directional light straight above: the diffuse colour times the
// attenuation, which is 1 when its bit turns it off.
TEST_F(PicaFragment, DistanceAttenuationOff) {
  State s;
  s.reg[0x08F] = 1;
  s.reg[0x1C3] = 4 << 4;  // configuration 4: no material tables
  // Light colours pack red from bit 20, green from bit 10 and blue from bit 0.
  s.reg[0x142] = 200u << 20 | 100u << 10 | 50u;  // light 0's diffuse colour
  s.reg[0x149] = 1;                              // directional
  s.reg[0x144] = 0;
  // x and y are 0 and z is 1, so the light lies along the default normal and the diffuse factor is
  // exactly 1.
  s.reg[0x145] = 0x3C00;  // z = 1.0
  s.stage(0, 1 | 1 << 16, 0, 0);
  // Distance table 16 all zero: with the attenuation on, only black.
  for (uint32_t c1 : {0x100u, 0x1000100u}) {
    SCOPED_TRACE(c1);
    s.reg[0x1C4] = c1;  // spot off; distance off with bit 24
    const bool off = c1 & 0x1000000u;
    const Colour want = off ? Colour{200 / 255.0f, 100 / 255.0f, 50 / 255.0f, 1.0f}
                            : Colour{0, 0, 0, 1.0f};
    EXPECT_TRUE(near(generic(s).colour, want));
    EXPECT_TRUE(near(specialised(s).colour, want));
  }
}

// ---------------------------------------------------------------------------
// Random states
// ---------------------------------------------------------------------------
// Smooth tables, so that a lookup landing one index apart on the CPU and the
// GPU differs by its slope only.
void smooth_tables(State& s, std::mt19937& rng) {
  std::uniform_real_distribution<double> phase(0, 6.283), amplitude(200, 2000);
  for (int t = 0; t < 24; ++t) {
    // k is 1 or 2 whole periods, so entry 255 runs on into entry 0 without a jump.
    const double p = phase(rng), a = amplitude(rng), k = 1 + rng() % 2;
    double v[256];
    // With an amplitude below 2000 the values stay between 48 and 4048, inside the 12 bits of an
    // entry.
    for (int i = 0; i < 256; ++i) v[i] = 2048 + a * std::sin(p + 6.283185307 * k * i / 256);
    for (int i = 0; i < 256; ++i) {
      const long value = std::lround(v[i]);
      const long next = std::lround(v[(i + 1) % 256]);
      // The step to the next entry is rescaled from 4095 to 2047 as one and stored as a magnitude
      // from bit 12, with its sign in bit 23. A rise of 40 is stored as 20.
      const long d = std::lround(double(next - value) * 2047.0 / 4095.0);
      s.lut[t * 256 + i] = uint32_t(value) | uint32_t(std::labs(d)) << 12 | (d < 0 ? 1u << 23 : 0u);
    }
  }
}

// Random combiner stages that keep what earlier stages made more often than
// not, so that every stage shows in the output.
State random_state(uint32_t seed, bool lighting) {
  // The state follows from the seed and the order of the draws, so adding or moving a draw changes
  // the states behind every seed.
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return rng() % n; };
  State s;
  const uint32_t sources[] = {0, 1, 2, 3, 4, 5, 13, 14, 15, 7};
  for (int n = 0; n < 6; ++n) {
    uint32_t src = 0, ops = 0;
    for (int k = 0; k < 3; ++k) {
      // Input 0 of stages 1-5 is forced to the previous output three times in five; stage 0 has
      // none to keep.
      const bool keep = k == 0 && n > 0 && pick(5) < 3;
      src |= (keep ? 15 : sources[pick(10)]) << (4 * k);
      src |= (keep ? 15 : sources[pick(10)]) << (16 + 4 * k);
      // Colour operands take four bits each from bit 0, alpha operands three bits each from bit
      // 12.
      ops |= pick(16) << (4 * k) | pick(8) << (12 + 4 * k);
    }
    const uint32_t scale = pick(4) == 0 ? pick(4) | pick(4) << 16 : 0;
    s.stage(n, src, ops, pick(16) | pick(16) << 16, scale, rng());
  }
  // Sets only the buffer update bits, 8-15. The fog bits stay 0, so these states have no fog.
  s.reg[0x0E0] = pick(256) << 8;
  s.reg[0x0FD] = rng();
  for (uint32_t& t : s.texel) t = rng();
  std::uniform_real_distribution<float> unit(0, 1), signed_unit(-1, 1);
  for (float& c : s.v.color) c = unit(rng);
  // The draws up to here do not depend on the flag, so a seed has the same combiners with and
  // without lighting.
  if (!lighting) return s;
  s.reg[0x08F] = 1;
  // The mask keeps three 8-bit fields at bits 0, 10 and 20 and clears the gaps between them.
  s.reg[0x1C0] = rng() & 0x0FF3FCFF;
  s.reg[0x1C2] = pick(8);
  s.reg[0x1C3] = (rng() & 0x7CC0000C) | pick(9) << 4;
  s.reg[0x1C4] = rng() & 0xFF7BFF00;
  s.reg[0x1D0] = rng() & 0x02222222;
  s.reg[0x1D1] = rng() & 0x07777777;
  s.reg[0x1D2] = rng() & 0x07777777;
  s.reg[0x1D9] = rng() & 0x77777777;
  for (int n = 0; n < 8; ++n) {
    uint32_t* l = &s.reg[0x140 + 0x10 * n];
    for (int c = 0; c < 4; ++c) l[c] = rng() & 0x0FF3FCFF;
    auto half = [&] { return (rng() & 0x83FF) | (12 + pick(5)) << 10; };  // 0.25 to 4, either sign
    l[4] = half() | half() << 16;
    l[5] = half();
    l[6] = (rng() & 0x1FFF) | (rng() & 0x1FFF) << 16;
    l[7] = rng() & 0x1FFF;
    l[9] = pick(16);
    l[10] = (61u + pick(2)) << 12 | (rng() & 0xFFF);  // bias 0.125 to 0.5
    l[11] = (59u + pick(3)) << 12 | (rng() & 0xFFF);  // scale 1/32 to 1/8
  }
  smooth_tables(s, rng);
  // The quaternion is not brought to unit length, so both renderers have to treat such a one
  // alike.
  float q[4];
  for (float& c : q) c = signed_unit(rng);
  memcpy(s.v.quat, q, 16);
  for (float& c : s.v.view) c = signed_unit(rng) * 3.0f;
  return s;
}

// The software rasteriser's colour for a state.
Colour software(const State& s) {
  // Fills the rasteriser's global registers and tables, which stay as they are afterwards; each
  // call writes the full range again, so nothing carries over between states.
  for (uint32_t i = 0x40; i < 0x1E0; ++i) PicaRegisterFile[i] = s.reg[i];
  memcpy(PicaLookupTables.lighting, s.lut, sizeof PicaLookupTables.lighting);
  memcpy(PicaLookupTables.fog, s.lut + 6144, sizeof PicaLookupTables.fog);
  PicaSwFragmentInputs in{};
  // The rasteriser gets colours already sampled, so this comparison covers lighting and combiners
  // but not wrapping or borders.
  for (int unit = 0; unit < 3; ++unit) {
    const Colour c = colour_of(s.texel[unit]);
    memcpy(in.texture[unit], c.data(), 16);
  }
  memcpy(in.vertex, s.v.color, 16);
  // With lighting off, primary and secondary keep the zeros from the initialiser.
  if ((s.reg[0x08F] & 1) && !(s.reg[0x1C6] & 1)) {
    pica_sw_light_fragment(s.v.quat, s.v.view, in.texture, in.primary, in.secondary);
  }
  Colour out;
  pica_sw_tev(in, out.data());
  return out;
}

TEST_F(PicaFragment, RandomCombinersMatchTheSoftwareRasteriser) {
  for (uint32_t seed = 1; seed <= 48; ++seed) {
    State s = random_state(seed, false);
    s.reg[0x080] = 7;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Fragment f = generic(s);
    ASSERT_TRUE(f.drawn);
    // One 8-bit step of tolerance, since the two sides compute in floats along different paths.
    EXPECT_TRUE(near(f.colour, software(s), 1.0f / 255.0f));
  }
}

// Each light's colours on their own: stage 0 passes the primary or the
// secondary colour out.
TEST_F(PicaFragment, RandomLightingMatchesTheSoftwareRasteriser) {
  for (uint32_t seed = 1; seed <= 48; ++seed) {
    State s = random_state(seed, true);
    s.reg[0x080] = 7;
    // Stages 1-5 hand stage 0's output through, which clears the random combiners and leaves the
    // lighting alone in the picture.
    for (int n = 1; n < 6; ++n) s.stage(n, 0x000F000F, 0, 0);
    for (uint32_t source : {1u, 2u}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + (source == 1 ? " primary" : " secondary"));
      s.stage(0, source | source << 16, 0, 0);
      const Fragment f = generic(s);
      ASSERT_TRUE(f.drawn);
      EXPECT_TRUE(near(f.colour, software(s), 1.0f / 255.0f));
    }
  }
}

// The specialised program and the branch-free form draw what the generic
// program draws, to the bit of the 8-bit picture. Three seeds a case: each
// compiles its own programs, long on llvmpipe and longer on a busy machine.
struct PicaFragmentForms : PicaFragment, testing::WithParamInterface<uint32_t> {};

TEST_P(PicaFragmentForms, SpecialisedAndBranchFreeFormsDrawTheSame) {
  FragmentGl& gl = FragmentGl::get();
  for (uint32_t seed = GetParam(); seed < GetParam() + 3; ++seed) {
    // Among three seeds in a row one is divisible by 3, so each case has two lit states and one
    // unlit.
    State s = random_state(seed, seed % 3 != 0);
    s.reg[0x080] = 7;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto w = words_of(s);
    // Drawn to the 8-bit target, which is why the colours below can be compared for equality.
    const Fragment generic = gl.draw(s, FragmentGl::generic_header(), true);
    const Fragment special = gl.draw(s, FragmentGl::header(w.data()), true);
    const Fragment selects = gl.draw(s, FragmentGl::generic_header(true), true);
    const Fragment special_selects = gl.draw(s, FragmentGl::header(w.data(), true), true);
    EXPECT_EQ(special.colour, generic.colour);
    EXPECT_EQ(selects.colour, generic.colour);
    EXPECT_EQ(special_selects.colour, generic.colour);
  }
}

// Starts are three apart to match the loop in the test: 100-102, 103-105 and so on, with no seed
// drawn twice. The names read Seeds100To102.
INSTANTIATE_TEST_SUITE_P(PicaFragment, PicaFragmentForms, testing::Values(100u, 103u, 106u, 109u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return "Seeds" + std::to_string(p.param) + "To" +
                                  std::to_string(p.param + 2);
                         });

// With SC_ON 0 the other constants are not read.
TEST_F(PicaFragment, WithoutSCOnTheConstantsAreIgnored) {
  State s = random_state(7, true);
  s.reg[0x080] = 7;
  // Words taken from a different state, then switched off through word 0: if the shader used them
  // anyway, it would combine with settings that do not belong to s.
  auto w = words_of(random_state(8, true));
  w[0] = 0;
  const Fragment generic = FragmentGl::get().draw(s, FragmentGl::generic_header(), true);
  const Fragment other = FragmentGl::get().draw(s, FragmentGl::header(w.data()), true);
  EXPECT_EQ(other.colour, generic.colour);
}

// ---------------------------------------------------------------------------
// The Vulkan builds
// ---------------------------------------------------------------------------
std::set<uint32_t> spec_ids(const PicaVkSpirv& s) {
  std::set<uint32_t> ids;
  const uint32_t* w = s.words;
  const size_t n = s.bytes / 4;
  // Skips the five-word SPIR-V header. Each instruction starts with a word that holds its length
  // in the upper half and its opcode in the lower.
  for (size_t i = 5; i < n;) {
    const uint32_t op = w[i] & 0xFFFF, count = w[i] >> 16;
    // A length of 0 would never advance the loop.
    if (count == 0) break;
    if (op == 71 && count >= 4 && w[i + 2] == 1) ids.insert(w[i + 3]);  // OpDecorate SpecId
    i += count;
  }
  return ids;
}

TEST(PicaShadersVulkan, EveryBuildValidatesAndTheFragmentShaderHasConstants0To37) {
  // constants marks the fragment builds, whose specialisation ids are checked as well as their
  // validity.
  struct Build {
    const char* name;
    PicaVkSpirv spirv;
    spv_target_env env;
    bool constants;
  };
  std::vector<Build> builds;
  for (int vk11 = 0; vk11 < 2; ++vk11) {
    const spv_target_env env = vk11 ? SPV_ENV_VULKAN_1_1 : SPV_ENV_VULKAN_1_3;
    builds.push_back({"fragment", pica_vk_fragment_spirv(0, vk11), env, true});
    builds.push_back({"fragment without depth", pica_vk_fragment_spirv(1, vk11), env, true});
    builds.push_back({"CPU-vertex", pica_vk_module_spirv(PICA_VK_MODULE_PASSTHROUGH, vk11), env, false});
    builds.push_back({"interpreter", pica_vk_module_spirv(PICA_VK_MODULE_INTERPRETER, vk11), env, false});
  }
  std::set<uint32_t> all;
  for (uint32_t i = 0; i < 38; ++i) all.insert(i);
  for (const Build& b : builds) {
    SCOPED_TRACE(std::string(b.name) + (b.env == SPV_ENV_VULKAN_1_1 ? " 1.1" : " 1.3"));
    spv_context context = spvContextCreate(b.env);
    // The validator takes a length in words, hence the division by 4.
    spv_const_binary_t binary{b.spirv.words, b.spirv.bytes / 4};
    spv_diagnostic diagnostic = nullptr;
    // EXPECT and not ASSERT, so a failure still reaches the two destroy calls and the remaining
    // builds. The diagnostic can stay null, which the message allows for.
    EXPECT_EQ(spvValidate(context, &binary, &diagnostic), SPV_SUCCESS)
        << (diagnostic ? diagnostic->error : "");
    spvDiagnosticDestroy(diagnostic);
    spvContextDestroy(context);
    if (b.constants) {
      // Comparing whole sets catches a missing id as well as one beyond 37.
      EXPECT_EQ(spec_ids(b.spirv), all);
    }
  }
}

}  // namespace
