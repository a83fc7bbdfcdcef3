// The OpenGL draw's road on llvmpipe (EGL, no display) with every GL call
// counted: triangle lists, draws that set up targets only, draws into the
// targets of the last one, the change of 3D resolution, depth windows, a
// texture that overlaps a target of the batch, and calls from other threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_gl_draw.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"
#include "tests/render/gl_contexts.h"
#include "tests/render/gl_renderer.h"
#include "tools/mkscenes/pica_scene.h"
#include "video/video_gl.h"

namespace {

constexpr uint32_t VRAM = 0x1F000000;  // physical 0x18000000
uint32_t physical(uint32_t guest) { return guest >= VRAM ? guest - 0x07000000 : guest + 0x0C000000; }

// Every GL call of the table counted by name, and the draws' index counts.
std::map<std::string, int> g_calls;
std::vector<int> g_drawn;  // index count of each draw call
struct Blit {
  int sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1;
};
std::vector<Blit> g_blits;

template <int N, class F>
struct Wrap;
template <int N, class R, class... A>
struct Wrap<N, R (*)(A...)> {
  static inline R (*real)(A...);
  static inline const char* name;
  static R call(A... a) {
    ++g_calls[name];
    return real(a...);
  }
};
#define QM_WRAP(type, member)                    \
  {                                              \
    using W = Wrap<__COUNTER__, type>;           \
    W::real = video_gl.member;                   \
    W::name = #member;                           \
    video_gl.member = W::call;                   \
  }

PFNGLDRAWELEMENTSBASEVERTEXPROC g_draw_base;
PFNGLDRAWELEMENTSPROC g_draw;
PFNGLBLITFRAMEBUFFERPROC g_blit;
void APIENTRY draw_base(GLenum m, GLsizei n, GLenum t, const void* o, GLint b) {
  g_drawn.push_back(n);
  g_draw_base(m, n, t, o, b);
}
void APIENTRY draw(GLenum m, GLsizei n, GLenum t, const void* o) {
  g_drawn.push_back(n);
  g_draw(m, n, t, o);
}
void APIENTRY blit(GLint a, GLint b, GLint c, GLint d, GLint e, GLint f, GLint g, GLint h,
                   GLbitfield mask, GLenum filter) {
  g_blits.push_back({a, b, c, d, e, f, g, h});
  g_blit(a, b, c, d, e, f, g, h, mask, filter);
}

int g_started = -3;

template <class Fn>
Fn gl(const char* name) {
  return reinterpret_cast<Fn>(qmtest::gl_contexts_proc(name));
}

// A colour target of w x h (RGBA8) at a guest address, no depth, the
// fragment's colour written as it is, the viewport over the whole target.
void set_target(uint32_t address, uint32_t w, uint32_t h) {
  memset(PicaRegisterFile, 0, sizeof(uint32_t) * PICA_REGISTER_COUNT);
  PicaRegisterFile[0x11D] = physical(address) / 8;
  PicaRegisterFile[0x11E] = w | (h - 1) << 12;
  PicaRegisterFile[0x041] = pica_scene_f24(float(w) / 2);
  PicaRegisterFile[0x043] = pica_scene_f24(float(h) / 2);
  PicaRegisterFile[0x100] = 0x00E40100;
  PicaRegisterFile[0x101] = 0x01010000;
  PicaRegisterFile[0x107] = 0xF00;
  PicaRegisterFile[0x112] = 0xF;
  PicaRegisterFile[0x113] = 0xF;
  for (uint32_t s : {0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u}) PicaRegisterFile[s] = 0x000F000F;
}

void set_depth(uint32_t address, uint32_t format) {
  PicaRegisterFile[0x11C] = physical(address) / 8;
  PicaRegisterFile[0x116] = format;
}

// Unit 0 samples an RGBA8 texture of w x h at the address.
void set_texture(uint32_t address, uint32_t w, uint32_t h) {
  PicaRegisterFile[0x080] = 1;
  PicaRegisterFile[0x082] = w << 16 | h;
  PicaRegisterFile[0x085] = physical(address) / 8;
  PicaRegisterFile[0x08E] = 0;
}

class GlDraw : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    setenv("QM_TEST_GL_PICA_SHADERS", "1", 1);
    setenv("ZUM_NO_PRELOAD", "1", 1);
    g_started = qmtest::gl_start_renderer();
    if (g_started != 0) return;
    // Base programs only: no program turns ready between two draws.
    pica_gl_specialize = 0;
    VIDEO_GL_FUNCTIONS(QM_WRAP)
    g_draw_base = video_gl.DrawElementsBaseVertex;
    video_gl.DrawElementsBaseVertex = draw_base;
    g_draw = video_gl.DrawElements;
    video_gl.DrawElements = draw;
    g_blit = video_gl.BlitFramebuffer;
    video_gl.BlitFramebuffer = blit;
  }

  void SetUp() override {
    if (g_started == -2) GTEST_SKIP() << "no OpenGL";
    ASSERT_EQ(g_started, 0);
    pica_gl_flush();
    set_target(VRAM, 64, 64);
    clear_counts();
  }

  void clear_counts() {
    g_calls.clear();
    g_drawn.clear();
    g_blits.clear();
  }

  // Corner i of a fan or strip over the whole target, in slot 10 + i.
  void draw_elements(int count, int mode) {
    const size_t n = static_cast<size_t>(count);
    std::vector<uint32_t> input(n), slots(n), elements(n);
    for (int i = 0; i < count; ++i) {
      PicaVertexOut& v = vertices[10 + i];
      memset(&v, 0, sizeof v);
      const float a = float(i) * 0.7f;
      v.pos[0] = i == 0 ? 0 : std::cos(a);
      v.pos[1] = i == 0 ? 0 : std::sin(a);
      v.pos[2] = -0.5f;
      v.pos[3] = 1;
      v.color[0] = v.color[3] = 1;
      v.color[1] = 0.5f;
      input[size_t(i)] = uint32_t(i);
      slots[size_t(i)] = uint32_t(10 + i);
      elements[size_t(i)] = uint32_t(10 + i);
    }
    pica_gl_draw(vertices, input.data(), slots.data(), count, elements.data(), count, mode);
  }

  // Two triangles over the whole target in one colour.
  void draw_quad(float r, float g, float b) {
    const float corners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
      PicaVertexOut& v = vertices[i];
      memset(&v, 0, sizeof v);
      v.pos[0] = corners[i][0];
      v.pos[1] = corners[i][1];
      v.pos[2] = -0.5f;
      v.pos[3] = 1;
      v.color[0] = r, v.color[1] = g, v.color[2] = b, v.color[3] = 1;
    }
    const uint32_t input[4] = {0, 1, 2, 3}, slots[4] = {0, 1, 2, 3}, elements[4] = {0, 1, 2, 3};
    pica_gl_draw(vertices, input, slots, 4, elements, 4, 1);
  }

  PicaVertexOut vertices[64];
};

TEST_F(GlDraw, IndexCountsOfListsStripsAndFans) {
  struct Case {
    const char* what;
    int count, mode, indices;
  } cases[] = {{"strip of 5", 5, 1, 9}, {"fan of 5", 5, 2, 9}, {"list of 7", 7, 0, 6},
               {"geometry primitives as a list", 7, 3, 6}};
  for (const Case& c : cases) {
    g_drawn.clear();
    draw_elements(c.count, c.mode);
    EXPECT_EQ(g_drawn, std::vector<int>{c.indices}) << c.what;
  }
}

TEST_F(GlDraw, TwoElementsSetUpTheTargetsAndDrawNothing) {
  draw_elements(2, 1);
  EXPECT_TRUE(g_drawn.empty());
  EXPECT_EQ(pica_gl_batch_has_draws, 1);
  ASSERT_NE(pica_gl_current_colour, nullptr);
  EXPECT_EQ(pica_gl_current_colour->address, VRAM);
}

// The second draw into the same targets with nothing changed makes the draw
// call alone: no sync, no pass, no state, texture, sampler or vertex array.
TEST_F(GlDraw, ASecondDrawIntoTheSameTargetsMakesTheDrawCallAlone) {
  draw_quad(1, 0, 0);
  const uint64_t passes = pica_vk_stats.passes.load();
  clear_counts();
  draw_quad(1, 0, 0);
  EXPECT_EQ(pica_vk_stats.passes.load(), passes);
  std::map<std::string, int> want = {{"DrawElementsBaseVertex", 1}};
  EXPECT_EQ(g_calls, want);

  // Another colour changes the vertices alone.
  clear_counts();
  draw_quad(0, 1, 0);
  EXPECT_EQ(g_calls, want);
}

// A 2x resolution asked for while 1x is in use: the next batch's first draw
// drops every GPU copy, finishing a TextureCopy's read-back so its bytes
// still reach guest memory, and draws at twice the size.
TEST_F(GlDraw, ResolutionChangeFinishesPendingCopiesAndDoublesTextures) {
  constexpr uint32_t kCopy = 0x14100000;
  draw_quad(0.25f, 0.5f, 0.75f);
  pica_gl_flush();
  pica_gl_write_back_range(VRAM, VRAM + 64 * 64 * 4);
  std::vector<uint8_t> drawn(guest_ptr(VRAM), guest_ptr(VRAM) + 64 * 64 * 4);
  memset(guest_ptr(kCopy), 0, 64 * 64 * 4);
  const uint32_t line = 64 * 4 * 8 / 16;
  ASSERT_EQ(pica_gl_texture_copy(VRAM, kCopy, 64 * 64 * 4, line, line), 1)
      << "done on the GPU, the guest's copy skipped";

  pica_gl_set_resolution(2, 1);
  set_target(0x1F100000, 32, 32);
  testing::internal::CaptureStderr();
  draw_quad(1, 1, 1);
  const std::string said = testing::internal::GetCapturedStderr();
  pica_gl_set_resolution(1, 1);
  EXPECT_EQ(said, "pica_gl: 3D resolution 2x\n");
  EXPECT_EQ(pica_gl_scale, 2);
  EXPECT_EQ(std::vector<uint8_t>(guest_ptr(kCopy), guest_ptr(kCopy) + 64 * 64 * 4), drawn)
      << "the copy's bytes reached guest memory";
  ASSERT_NE(pica_gl_current_colour, nullptr);
  EXPECT_EQ(pica_gl_target_count, 1) << "the targets of 1x are gone";
  GLint width = 0;
  pica_gl_bind_upload_unit(pica_gl_current_colour->texture);
  gl<PFNGLGETTEXLEVELPARAMETERIVPROC>("glGetTexLevelParameteriv")(GL_TEXTURE_2D, 0,
                                                                  GL_TEXTURE_WIDTH, &width);
  EXPECT_EQ(width, 64);
  for (const PicaGlCopySlot& s : pica_gl_copy_slots) EXPECT_EQ(s.texture, 0u);

  // Back to 1x at the next batch.
  pica_gl_flush();
  testing::internal::CaptureStderr();
  draw_quad(1, 1, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_gl: 3D resolution 1x\n");
}

// A 240x320 depth buffer 0x2000 bytes into a 400x240 one of format 3 already
// on the GPU: copied from it in runs of tiles that stay within a source row,
// and holding the same depths as the bytes it shares with the larger one.
TEST_F(GlDraw, DepthWindowCopiedFromTheLargerDepthBuffer) {
  constexpr uint32_t kBig = 0x1F200000, kWindow = kBig + 0x2000;
  uint32_t* words = reinterpret_cast<uint32_t*>(guest_ptr(kBig));
  for (uint32_t i = 0; i < 400 * 240; ++i) words[i] = (i * 2654435761u) & 0x00FFFFFF;
  PicaGlTarget* big = pica_gl_find_or_create_target(kBig, 400, 240, 3, 1);
  ASSERT_NE(big, nullptr);
  big->use_order = 1u << 30;
  ++pica_gl_frame_stamp;
  pica_gl_sync_target(big);

  set_target(0x1F000000, 240, 320);
  set_depth(kWindow, 3);
  draw_quad(1, 1, 1);
  ASSERT_NE(pica_gl_current_depth, nullptr);
  PicaGlTarget* window = pica_gl_current_depth;
  EXPECT_EQ(window->window, 1u);
  EXPECT_EQ(window->address, kWindow);

  // t0 = 32 tiles, 50 tiles a source row, 30 a window row.
  ASSERT_FALSE(g_blits.empty());
  std::vector<int> row_width(40);
  for (const Blit& b : g_blits) {
    EXPECT_LE(b.sx1, 400) << "a run never crosses a source row";
    EXPECT_EQ(b.sx1 - b.sx0, b.dx1 - b.dx0);
    EXPECT_EQ(b.dy1 - b.dy0, 8);
    row_width[size_t((320 - 8 - b.dy0) / 8)] += b.dx1 - b.dx0;
  }
  for (int r = 0; r < 40; ++r) EXPECT_EQ(row_width[size_t(r)], 240) << "window row " << r;
  EXPECT_EQ(g_blits[0].sx0, 32 * 8);
  EXPECT_EQ(g_blits[0].sx1, 400);
  EXPECT_EQ(g_blits[0].dx1, 144);
  EXPECT_EQ(g_blits[1].sx0, 0);
  EXPECT_EQ(g_blits[1].dx0, 144);

  // The window's depths are those of the bytes it lies on.
  std::vector<float> depth(240 * 320);
  pica_gl_bind_upload_unit(window->texture);
  video_gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
  gl<PFNGLGETTEXIMAGEPROC>("glGetTexImage")(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT, GL_FLOAT,
                                            depth.data());
  int wrong = 0;
  for (uint32_t y = 0; y < 320; ++y) {
    for (uint32_t x = 0; x < 240; ++x) {
      const uint32_t X[8] = {0, 1, 4, 5, 16, 17, 20, 21}, Y[8] = {0, 2, 8, 10, 32, 34, 40, 42};
      const uint32_t element = (y & ~7u) * 240 + (x >> 3) * 64 + Y[y & 7] + X[x & 7];
      const uint32_t d = *reinterpret_cast<const uint32_t*>(guest_ptr(kWindow) + 4 * element) &
                         0xFFFFFF;
      const float got = depth[size_t(319 - y) * 240 + x];
      if (std::fabs(got - float(d) / 16777215.0f) > 1e-6f) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Sampling part of a target this batch drew into ends the batch once and
// draws; a conflict that lasts past it drops the draw with its line.
TEST_F(GlDraw, TextureOverlappingATargetOfTheBatch) {
  draw_quad(1, 0, 0);  // into the 64x64 target at VRAM
  const uint64_t batches = pica_vk_stats.batches.load();
  set_target(0x1F100000, 64, 64);
  set_texture(VRAM, 32, 32);  // the first half of its bytes
  clear_counts();
  testing::internal::CaptureStderr();
  draw_quad(0, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(pica_vk_stats.batches.load(), batches + 1);
  EXPECT_EQ(g_drawn.size(), 1u);

  // One target drawn in this batch and one counted as drawn in the next, both
  // under the texture: the conflict outlasts the batch's end.
  PicaGlTarget* a = pica_gl_find_or_create_target(0x1F300000, 64, 64, 0, 0);
  PicaGlTarget* b = pica_gl_find_or_create_target(0x1F300800, 16, 16, 0, 0);
  ASSERT_TRUE(a && b);
  set_texture(0x1F300000, 32, 32);
  clear_counts();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    a->drawn_stamp = pica_gl_batch_stamp;
    b->drawn_stamp = pica_gl_batch_stamp + 1;
    draw_quad(0, 0, 1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pica_gl: a draw's texture overlaps its own target, dropped\n"
            "pica_gl: a draw's texture overlaps its own target, dropped\n");
  EXPECT_TRUE(g_drawn.empty());
}

TEST_F(GlDraw, CallsFromAnotherThreadAreWarnedOnce) {
  pica_gl_reset_transfer_switches();
  testing::internal::CaptureStderr();
  std::thread([this] {
    draw_quad(1, 1, 1);
    draw_quad(1, 1, 1);
  }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pica_gl: called off the GX worker (ignored)\n");
  EXPECT_TRUE(g_drawn.empty());
}

// ZUM_GL_PROF: each draw counted under "draws", its texture lookups under
// "textures" and its state and draw call under "state+draw".
TEST_F(GlDraw, ProfilingCountsTheDrawsParts) {
  set_texture(0x14200000, 8, 8);
  const PicaGlProfile before = pica_gl_profile;
  pica_gl_prof = 1;
  draw_quad(1, 1, 1);
  draw_elements(2, 0);
  pica_gl_prof = 0;
  EXPECT_EQ(pica_gl_profile.count[PICA_GL_PROF_DRAWS], before.count[PICA_GL_PROF_DRAWS] + 2);
  EXPECT_EQ(pica_gl_profile.count[PICA_GL_PROF_TEXTURES],
            before.count[PICA_GL_PROF_TEXTURES] + 2);
  EXPECT_EQ(pica_gl_profile.count[PICA_GL_PROF_STATE_DRAW],
            before.count[PICA_GL_PROF_STATE_DRAW] + 1);
}

}  // namespace
