// The Vulkan draw on a real (lavapipe) device: analytic scenes drawn into a
// 400x240 target, written back and compared byte for byte; the triangle
// lists, GPU-fetch plans, uniform reuse, the retry and the drop, pipelines
// needed at once, kicks, and the guards against bad viewports and slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_draw_common.h"
#include "runtime/runtime.h"
#include "tests/render/pipeline_double.h"
#include "tests/render/vk_suite.h"

namespace {

using qmtest::without_slow_lists;

using qmtest::VkRenderer;
using qmtest::VkTestDevice;

const char* const SWITCHES[] = {"ZUM_VK_SYNC_PIPES", "ZUM_VK_KICK", "ZUM_VK_PIPE_TRACE",
                                "ZUM_VK_CPU_FETCH", "ZUM_VK_NOSPEC"};

constexpr uint32_t COLOUR = 0x18000000;  // guest 0x1F000000
constexpr uint32_t W = 400, H = 240;

uint32_t to_f24(float f) {
  if (f == 0) return 0;
  uint32_t b;
  memcpy(&b, &f, 4);
  uint32_t sign = b >> 31, exp = (b >> 23) & 0xFF, mant = (b >> 7) & 0xFFFF;
  return sign << 23 | (exp - 127 + 63) << 16 | mant;
}

// A colour target of w x h at the physical address, no depth, blending that
// writes the fragment's colour, viewport over the whole target.
void set_scene(uint32_t physical, uint32_t w, uint32_t h) {
  memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
  PicaRegisterFile[0x11D] = physical / 8;
  PicaRegisterFile[0x11E] = w | (h - 1) << 12;
  PicaRegisterFile[0x041] = to_f24(float(w) / 2);
  PicaRegisterFile[0x043] = to_f24(float(h) / 2);
  PicaRegisterFile[0x100] = 0x00E40100;  // blending
  PicaRegisterFile[0x101] = 0x01010000;  // one, zero: the colour as it is
  PicaRegisterFile[0x107] = 0xF00;       // R, G, B, A written
  PicaRegisterFile[0x112] = 0xF;
  PicaRegisterFile[0x113] = 0xF;
  // Combiner stage 0 passes the primary colour; the others the previous.
  for (uint32_t s : {0x0C0u, 0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u}) {
    PicaRegisterFile[s] = s == 0x0C0 ? 0x00000000 : 0x000F000F;
    PicaRegisterFile[s + 2] = 0;  // replace
  }
  PicaRegisterFile[0x25E] = 0;
}

// A rectangle in window pixels as two triangles of CPU-shaded vertices.
struct Quad {
  float x0, y0, x1, y1;
  uint8_t rgba[4];
};

struct Mesh {
  std::vector<PicaVertexOut> v;
  std::vector<uint32_t> input, slots, elements;
};

// (cx, cy): the viewport corner, which moves the picture.
Mesh mesh_of(const Quad& q, uint32_t w, uint32_t h, float cx = 0, float cy = 0) {
  Mesh m;
  const float xs[4] = {q.x0, q.x1, q.x1, q.x0}, ys[4] = {q.y0, q.y0, q.y1, q.y1};
  for (int i = 0; i < 4; ++i) {
    PicaVertexOut o{};
    o.pos[0] = (xs[i] - cx) / float(w) * 2 - 1;
    o.pos[1] = (ys[i] - cy) / float(h) * 2 - 1;
    o.pos[2] = 0;
    o.pos[3] = 1;
    for (int c = 0; c < 4; ++c) o.color[c] = float(q.rgba[c]) / 255.0f;
    m.v.push_back(o);
    m.input.push_back(uint32_t(i));
    m.slots.push_back(uint32_t(i));
  }
  m.elements = {0, 1, 2, 0, 2, 3};
  return m;
}

void draw(const Mesh& m, int mode = 0) {
  pica_vk_record_draw(m.v.data(), m.input.data(), m.slots.data(), int(m.slots.size()),
                      m.elements.data(), int(m.elements.size()), mode);
}

// Guest RGBA8 bytes of the picture: background, then the quads whose
// rectangle holds the pixel centre, clipped to the scissor and to the view
// volume (the viewport moved by its corner).
std::vector<uint8_t> expected(uint32_t w, uint32_t h, const std::vector<Quad>& quads,
                              const uint8_t background[4], int sx0 = 0, int sy0 = 0,
                              int sx1 = 1 << 20, int sy1 = 1 << 20, int cx = 0, int cy = 0) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* c = background;
      float px = float(x) + 0.5f, py = float(y) + 0.5f;
      bool in_scissor = int(x) >= sx0 && int(x) <= sx1 && int(y) >= sy0 && int(y) <= sy1 &&
                        px > float(cx) && px < float(cx) + float(w) && py > float(cy) &&
                        py < float(cy) + float(h);
      for (const Quad& q : quads)
        if (in_scissor && px > q.x0 && px < q.x1 && py > q.y0 && py < q.y1) c = q.rgba;
      uint8_t* e = &out[size_t(pica_vk_tile_index(x, h - 1 - y, w)) * 4];
      pica_vk_encode_colour(0, c, e);
    }
  return out;
}

PicaVkFunctions g_real;
int g_pipelines_made = 0;
VKAPI_ATTR VkResult VKAPI_CALL counting_pipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                  const VkGraphicsPipelineCreateInfo* ci,
                                                  const VkAllocationCallbacks* a, VkPipeline* p) {
  g_pipelines_made += int(n);
  return g_real.CreateGraphicsPipelines(d, c, n, ci, a, p);
}

class DrawTest : public qmtest::VkSuite {
 protected:
  void SetUp() override {
    VkSuite::SetUp();
    if (HasFatalFailure()) return;
    for (const char* s : SWITCHES) unsetenv(s);
    setenv("ZUM_VK_SYNC_PIPES", "1", 1);
    setenv("ZUM_VK_NOSPEC", "1", 1);  // few pipelines: lavapipe compiles slowly
    pica_vk_set_resolution(1, 1);
  }
  void TearDown() override {
    VkRenderer::stop();
    pica_vk_state.store(-1);
    pica_vk_set_resolution(1, 1);
    for (const char* s : SWITCHES) unsetenv(s);
    VkSuite::TearDown();
  }

  static void start() {
    testing::internal::CaptureStderr();
    int r = VkRenderer::start();
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << out;
    pica_vk_state.store(1);
    g_real = pica_vk_fn;
    pica_vk_fn.CreateGraphicsPipelines = counting_pipelines;
    g_pipelines_made = 0;
  }

  // Guest bytes of the target after the list ends and it is written back.
  static std::vector<uint8_t> picture(uint32_t physical, uint32_t w, uint32_t h) {
    pica_vk_end_list();
    uint32_t a = pica_vk_guest_address(physical);
    pica_vk_write_back_overlapping(a, a + w * h * 4, nullptr);
    return std::vector<uint8_t>(guest_ptr(a), guest_ptr(a) + w * h * 4);
  }

  static void fill_guest(uint32_t physical, uint32_t bytes, const uint8_t rgba[4]) {
    uint32_t a = pica_vk_guest_address(physical);
    uint8_t e[4];
    pica_vk_encode_colour(0, rgba, e);
    for (uint32_t i = 0; i < bytes; i += 4) memcpy(guest_ptr(a + i), e, 4);
    native_mark_pages_written(a, a + bytes);
  }
};

const uint8_t GREY[4] = {40, 40, 40, 255};

// ---------------------------------------------------------------------------

TEST(DrawRules, TriangleLists) {
  struct Case {
    const char* what;
    int count, mode;
    std::vector<uint32_t> triangles;
  } cases[] = {
      {"strip of 5", 5, 1, {0, 1, 2, 2, 1, 3, 2, 3, 4}},
      {"fan of 5", 5, 2, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"list of 7", 7, 0, {0, 1, 2, 3, 4, 5}},
      {"geometry primitives as a list", 6, 3, {0, 1, 2, 3, 4, 5}},
      {"list of 2", 2, 0, {}},
      {"strip of 2", 2, 1, {}},
  };
  std::vector<uint32_t> out;
  for (const Case& c : cases) {
    pica_triangle_list(c.count, c.mode, &out);
    EXPECT_EQ(out, c.triangles) << c.what;
  }
  // A strip longer than 65538 elements: sized from the element count.
  pica_triangle_list(200000, 1, &out);
  ASSERT_EQ(out.size(), size_t(199998) * 3);
  EXPECT_EQ(out.back(), 199999u);
}

// The front end's attribute registers through the shared fetch rule.
TEST(DrawRules, GpuFetchPlans) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  // One loader of n float4 attributes at guest 0x14000000 (physical 0x20000000).
  auto set_loader = [](uint32_t n, uint32_t stride, uint32_t base_offset) {
    memset(&PicaRegisterFile[0x200], 0, 0x30 * 4);
    PicaRegisterFile[0x200] = 0x20000000 / 8;
    PicaRegisterFile[0x201] = 0xFFFFFFFF;  // float4 for codes 0-7
    PicaRegisterFile[0x202] = 0xFFFF | (n - 1) << 28;
    PicaRegisterFile[0x203] = base_offset;
    uint32_t lo = 0, hi = 0;
    for (uint32_t k = 0; k < std::min(n, 12u); ++k) {
      if (k < 8) lo |= k << (4 * k);
      else hi |= k << (4 * (k - 8));
    }
    PicaRegisterFile[0x204] = lo;
    PicaRegisterFile[0x205] = hi | stride << 16 | std::min(n, 12u) << 28;
  };
  std::vector<uint32_t> dense = {10, 11, 12, 13};
  PicaGlFetch plan;
  set_loader(12, 192, 0);
  pica_vk_plan_fetch(dense.data(), 4, true, &plan);
  ASSERT_EQ(plan.gpu, 1);
  EXPECT_EQ(plan.min, 10u);
  EXPECT_EQ(plan.used, 1);
  EXPECT_EQ(plan.buffer_start[0], 0x14000000u + 10 * 192);
  EXPECT_EQ(plan.buffer_length[0], 4u * 192);
  EXPECT_EQ(plan.data_size, 4u * 192);
  EXPECT_EQ(plan.fa[0][0], 0u);
  EXPECT_EQ(plan.fa[11][0], 11u * 16);
  EXPECT_EQ(plan.fa[3][1], 192u);
  EXPECT_EQ(plan.fa[3][2], 0x100u | 4 << 4 | 3);

  struct Case {
    const char* what;
    uint32_t attributes, stride, offset;
    std::vector<uint32_t> indices;
    int gpu;
  } cases[] = {
      {"13 attributes", 13, 208, 0, dense, 0},
      {"span of 4 x 4 + 64", 2, 32, 0, {0, 1, 2, 79}, 1},
      {"span beyond it", 2, 32, 0, {0, 1, 2, 80}, 0},
      {"no vertices", 2, 32, 0, {}, 1},
      {"a misaligned float", 2, 32, 2, dense, 0},
      {"a misaligned stride", 2, 34, 0, dense, 0},
      {"past the guest space", 1, 255, 0, {0xFFFFFF0, 0xFFFFFF1}, 0},
  };
  for (const Case& c : cases) {
    set_loader(c.attributes, c.stride, c.offset);
    pica_vk_plan_fetch(c.indices.data(), int(c.indices.size()), true, &plan);
    EXPECT_EQ(plan.gpu, c.gpu) << c.what;
  }
}

TEST_F(DrawTest, AnalyticScenesComeBackExactly) {
  const Quad red{10, 20, 110, 70, {255, 0, 0, 255}};
  const Quad green{50, 40, 300, 200, {0, 255, 0, 128}};
  const Quad blue{280, 100, 400, 240, {0, 0, 255, 255}};
  struct Scene {
    const char* what;
    int factor;
    bool scissor;
    int cx, cy;
  } scenes[] = {
      {"rectangles", 1, false, 0, 0},
      {"scissor", 1, true, 0, 0},
      {"viewport corner", 1, false, 16, -8},
      {"factor 2", 2, false, 0, 0},
      {"factor 2 with scissor", 2, true, 0, 0},
  };
  for (const Scene& sc : scenes) {
    SCOPED_TRACE(sc.what);
    pica_vk_set_resolution(sc.factor, 1);
    start();
    set_scene(COLOUR, W, H);
    fill_guest(COLOUR, W * H * 4, GREY);
    PicaRegisterFile[0x068] = uint32_t(sc.cx & 0x3FF) | uint32_t(sc.cy & 0x3FF) << 16;
    if (sc.scissor) {
      PicaRegisterFile[0x065] = 3;
      PicaRegisterFile[0x066] = 30 | 25 << 16;
      PicaRegisterFile[0x067] = 500 | 150 << 16;  // x1 beyond the target: its last column
    }
    for (const Quad& q : {red, green, blue}) draw(mesh_of(q, W, H, float(sc.cx), float(sc.cy)));
    std::vector<uint8_t> want =
        sc.scissor ? expected(W, H, {red, green, blue}, GREY, 30, 25, 399, 150)
                   : expected(W, H, {red, green, blue}, GREY, 0, 0, 1 << 20, 1 << 20, sc.cx, sc.cy);
    std::vector<uint8_t> got = picture(COLOUR, W, H);
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) differ += got[i] != want[i];
    EXPECT_EQ(differ, 0u);
    VkRenderer::stop();
  }
}

TEST_F(DrawTest, IdenticalUniformsAreUploadedOnce) {
  start();
  set_scene(COLOUR, W, H);
  Mesh m = mesh_of({0, 0, 100, 100, {9, 9, 9, 255}}, W, H);
  draw(m);
  ASSERT_EQ(pica_vk_batch.draw_count, 1u);
  HostRing& uniforms = pica_vk_batch.ring[PICA_VK_RING_UNIFORM];
  uint64_t fill = uniforms.fill;
  draw(m);
  EXPECT_EQ(uniforms.fill, fill);
  EXPECT_EQ(pica_vk_batch.draws[1].buffers[0].offset, pica_vk_batch.draws[0].buffers[0].offset);
  PicaRegisterFile[0x0C3] = 0x12345678;  // a constant colour: a new block
  draw(m);
  EXPECT_GT(uniforms.fill, fill);
  EXPECT_EQ(pica_vk_batch.draw_count, 3u);
}

TEST_F(DrawTest, AFullRingEndsTheBatchOnceThenTheDrawIsDropped) {
  start();
  set_scene(COLOUR, W, H);
  Mesh m = mesh_of({0, 0, 100, 100, {9, 9, 9, 255}}, W, H);
  draw(m);
  uint32_t count = pica_vk_batch.count;
  HostRing& vertices = pica_vk_batch.ring[PICA_VK_RING_VERTEX];
  vertices.fill = vertices.size - 64;
  testing::internal::CaptureStderr();
  draw(m);
  EXPECT_EQ(without_slow_lists(testing::internal::GetCapturedStderr()), "");
  EXPECT_EQ(pica_vk_batch.count, count + 1);  // ended, and the draw went into the next
  EXPECT_EQ(pica_vk_batch.draw_count, 1u);

  // More vertices than an empty vertex ring holds.
  Mesh big;
  big.v.resize(65536);
  for (uint32_t i = 0; i < 65536; ++i) {
    big.v[i] = m.v[i % 4];
    big.input.push_back(i);
    big.slots.push_back(i);
  }
  big.elements = {0, 1, 2};
  testing::internal::CaptureStderr();
  draw(big);
  std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "pica_vk: draw does not fit an empty batch, dropped\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "said once";
  EXPECT_EQ(pica_vk_batch.draw_count, 0u);
}

// A draw whose texture step hands an image over for destruction while the
// batch's list of such images is full and no command-buffer pair is left:
// that batch ends under the draw, which then lands whole in the next one.
TEST_F(DrawTest, AFullDestroyListOnTheLastPairDoesNotEndTheBatchUnderTheDraw) {
  start();
  pica_vk_set_texture_budget(1, 512 * PICA_VK_MIB);  // a new texture evicts the old
  const uint32_t textures[2] = {0x18200000, 0x18201000};
  for (uint32_t t : textures) fill_guest(t, 16 * 16 * 4, GREY);
  auto sample = [](uint32_t physical) {
    PicaRegisterFile[0x080] = 1;
    PicaRegisterFile[0x082] = 16u << 16 | 16;
    PicaRegisterFile[0x085] = physical / 8;
  };
  const Quad first{0, 0, 100, 100, {200, 10, 10, 255}},
      second{50, 40, 300, 200, {10, 200, 10, 255}};
  set_scene(COLOUR, W, H);
  fill_guest(COLOUR, W * H * 4, GREY);
  sample(textures[0]);
  draw(mesh_of(first, W, H));
  pica_vk_end_list();

  // The next batch on its last pair, its destroy list full.
  PicaRegisterFile[0x080] = 0;
  draw(mesh_of(first, W, H));
  for (int i = 0; i < PICA_VK_PAIRS - 1; ++i) pica_vk_kick_batch();
  ASSERT_EQ(pica_vk_batch.pair, PICA_VK_PAIRS - 1);
  const uint32_t serial = pica_vk_batch.serial;
  while (pica_vk_sets[pica_vk_batch.set].deferred_count < PICA_VK_DEFERRED_MAX) {
    GpuImage image;
    ASSERT_EQ(pica_vk_create_image(&image, 4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                   VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT),
              0);
    pica_vk_defer_destroy(image);
  }
  sample(textures[1]);
  draw(mesh_of(second, W, H));
  EXPECT_NE(pica_vk_batch.serial, serial) << "the batch ended for the room";
  ASSERT_EQ(pica_vk_batch.draw_count, 1u);
  EXPECT_EQ(pica_vk_batch.draws[0].colour, pica_vk_targets.colour);
  const std::vector<uint8_t> want = expected(W, H, {first, second}, GREY);
  EXPECT_EQ(picture(COLOUR, W, H), want);
}

// A batch whose work never reached the GPU (its submit failed, or that of a
// part kicked early) loses the textures uploaded in it as well: the next
// batch that samples them uploads them again, and the picture is right.
TEST_F(DrawTest, TexturesOfALostBatchAreUploadedAgain) {
  const uint32_t texture = 0x18200000;
  const uint8_t texel[4] = {30, 140, 220, 255};
  const Quad quad{20, 20, 220, 180, {255, 255, 255, 255}};
  for (const bool kicked : {false, true}) {
    SCOPED_TRACE(kicked ? "a kicked part lost" : "the batch's submit failed");
    start();
    set_scene(COLOUR, W, H);
    fill_guest(COLOUR, W * H * 4, GREY);
    fill_guest(texture, 16 * 16 * 4, texel);
    // Stage 0 takes texture 0's colour; every texel is the same.
    PicaRegisterFile[0x080] = 1;
    PicaRegisterFile[0x082] = 16u << 16 | 16;
    PicaRegisterFile[0x085] = texture / 8;
    PicaRegisterFile[0x0C0] = 3 | 3u << 16;
    const Mesh m = mesh_of(quad, W, H);
    const uint64_t uploads = pica_vk_stats.texture_uploads.load();
    draw(m);
    ASSERT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 1);
    testing::internal::CaptureStderr();
    VkRenderer::lose_batch(kicked);
    EXPECT_EQ(without_slow_lists(testing::internal::GetCapturedStderr()),
              "pica_vk: submit failed (-2)\n");

    draw(m);
    EXPECT_EQ(pica_vk_stats.texture_uploads.load(), uploads + 2);
    Quad textured = quad;
    memcpy(textured.rgba, texel, 4);
    EXPECT_EQ(picture(COLOUR, W, H), expected(W, H, {textured}, GREY));
    VkRenderer::stop();
    pica_vk_reread_switches();  // the submit line again
  }
}

TEST_F(DrawTest, BadViewportsAndSlotsDropTheDraw) {
  start();
  set_scene(COLOUR, W, H);
  Mesh m = mesh_of({0, 0, 100, 100, {9, 9, 9, 255}}, W, H);
  struct Case {
    const char* what;
    uint32_t half_width;
    bool recorded;
  } cases[] = {
      {"zero", 0, false},
      {"negative", to_f24(-200.0f), false},
      {"infinite", 0x7F0000, false},
      {"not a number", 0x7F0001, false},
      {"huge: clamped to the device", to_f24(1e18f), true},
  };
  for (const Case& c : cases) {
    PicaRegisterFile[0x041] = c.half_width;
    uint32_t before = pica_vk_batch.draw_count;
    draw(m);
    EXPECT_EQ(pica_vk_batch.draw_count, before + (c.recorded ? 1 : 0)) << c.what;
    if (c.recorded) {
      VkPhysicalDeviceProperties p;
      vkGetPhysicalDeviceProperties(pica_vk.physical, &p);
      const VkViewport& v = pica_vk_batch.draws[before].viewport;
      EXPECT_LE(v.width, float(p.limits.maxViewportDimensions[0]));
      EXPECT_LE(v.x + v.width, p.limits.viewportBoundsRange[1]);
    }
  }
  PicaRegisterFile[0x041] = to_f24(200);
  uint32_t before = pica_vk_batch.draw_count;
  Mesh far = m;
  far.slots[3] = 70000;  // beyond the slot map
  draw(far);
  Mesh stranger = m;
  stranger.elements[5] = 9;  // a slot that is none of this draw's vertices
  draw(stranger);
  EXPECT_EQ(pica_vk_batch.draw_count, before);
}

TEST_F(DrawTest, SmallNewTargetsCompileAtOnceForSevenFrames) {
  unsetenv("ZUM_VK_SYNC_PIPES");
  setenv("ZUM_VK_PIPE_TRACE", "1", 1);
  start();
  const uint32_t small = COLOUR + 0x100000;
  auto spot_lines = [](const std::string& err) {
    size_t n = 0;
    for (size_t at = 0; (at = err.find("compiled on the spot", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // A new pipeline each frame: another blend factor.
  for (uint32_t frame = 1; frame <= 8; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    gsp_top_frame_count.fetch_add(1);
    set_scene(small, 128, 128);
    PicaRegisterFile[0x101] = 0x01010000 | frame << 20;
    testing::internal::CaptureStderr();
    uint32_t before = pica_vk_batch.open ? pica_vk_batch.draw_count : 0;
    draw(mesh_of({0, 0, 64, 64, {9, 9, 9, 255}}, 128, 128));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(spot_lines(err), frame <= 7 ? 1u : 0u) << err;
    if (frame <= 7) {
      EXPECT_EQ(pica_vk_batch.draw_count, before + 1);
    }
    pica_vk_end_list();
  }
  // 400x240: never at once.
  for (uint32_t frame = 1; frame <= 2; ++frame) {
    gsp_top_frame_count.fetch_add(1);
    set_scene(COLOUR, W, H);
    PicaRegisterFile[0x101] = 0x01010000 | (frame + 10) << 20;
    testing::internal::CaptureStderr();
    draw(mesh_of({0, 0, 64, 64, {9, 9, 9, 255}}, W, H));
    EXPECT_EQ(spot_lines(testing::internal::GetCapturedStderr()), 0u);
    pica_vk_end_list();
  }
}

TEST_F(DrawTest, SamplingATargetOfThisBatchFlushesOrRetries) {
  start();
  const uint32_t other = COLOUR + 0x100000;
  set_scene(COLOUR, W, H);
  Mesh m = mesh_of({0, 0, 100, 100, {9, 9, 9, 255}}, W, H);
  draw(m);
  RenderTarget* a = pica_vk_targets.colour;
  // Into another target, sampling the first one as it stands: its draws
  // are flushed first.
  set_scene(other, 128, 128);
  PicaRegisterFile[0x080] = 1;
  PicaRegisterFile[0x082] = W << 16 | H;
  PicaRegisterFile[0x085] = COLOUR / 8;
  draw(mesh_of({0, 0, 64, 64, {9, 9, 9, 255}}, 128, 128));
  ASSERT_EQ(pica_vk_batch.draw_count, 1u);
  EXPECT_EQ(pica_vk_batch.draws[0].images[0].imageView, a->image.view);
  EXPECT_EQ(pica_vk_draw_samples_target, 0);

  // Into the first target, sampling itself: the batch ends and the texture
  // comes from guest memory once written back.
  uint32_t count = pica_vk_batch.count;
  set_scene(COLOUR, W, H);
  PicaRegisterFile[0x080] = 1;
  PicaRegisterFile[0x082] = W << 16 | H;
  PicaRegisterFile[0x085] = COLOUR / 8;
  draw(m);
  EXPECT_EQ(pica_vk_batch.count, count + 1);
  ASSERT_EQ(pica_vk_batch.draw_count, 1u);
  EXPECT_NE(pica_vk_batch.draws[0].images[0].imageView, pica_vk_targets.colour->image.view);
  EXPECT_EQ(pica_vk_texture_cache_count(), 1u);
}

TEST_F(DrawTest, ADepthTargetPairedWithAnotherColourFlushes) {
  start();
  const uint32_t depth = 0x18200000;
  set_scene(COLOUR, W, H);
  PicaRegisterFile[0x11C] = depth / 8;
  draw(mesh_of({0, 0, 100, 100, {9, 9, 9, 255}}, W, H));
  ASSERT_NE(pica_vk_targets.depth, nullptr);
  EXPECT_EQ(pica_vk_batch.draw_count, 1u);
  // The same depth buffer behind another colour buffer in the same pass
  // generation: the first one's draws go out first.
  set_scene(COLOUR + 0x100000, W, H);
  PicaRegisterFile[0x11C] = depth / 8;
  draw(mesh_of({0, 0, 100, 100, {9, 9, 9, 255}}, W, H));
  EXPECT_EQ(pica_vk_batch.draw_count, 1u);
  EXPECT_EQ(pica_vk_batch.draws[0].colour, pica_vk_targets.colour);
}

TEST_F(DrawTest, GpuShadedDrawsUploadTablesAndProgramOncePerGeneration) {
  setenv("ZUM_VK_CPU_FETCH", "1", 1);  // a translated shader too fetches on the CPU
  start();
  set_scene(COLOUR, W, H);
  // Two float4 attributes from one loader at guest 0x14000000.
  PicaRegisterFile[0x200] = 0x20000000 / 8;
  PicaRegisterFile[0x201] = 0xFF;
  PicaRegisterFile[0x202] = 1u << 28;
  PicaRegisterFile[0x204] = 0x10;
  PicaRegisterFile[0x205] = 32u << 16 | 2u << 28;
  float* attrs = reinterpret_cast<float*>(guest_ptr(0x14000000));
  for (int i = 0; i < 4 * 8; ++i) attrs[i] = float(i);
  std::vector<uint32_t> input = {0, 1, 2, 3}, slots = {0, 1, 2, 3}, elements = {0, 1, 2, 0, 2, 3};
  auto gpu_draw = [&] {
    pica_vk_record_draw(nullptr, input.data(), slots.data(), 4, elements.data(), 6, 0);
  };
  HostRing* ring = pica_vk_batch.ring;
  gpu_draw();
  ASSERT_EQ(pica_vk_batch.draw_count, 1u);
  ring = pica_vk_batch.ring;
  uint64_t luts = ring[PICA_VK_RING_STORAGE1].fill, program = ring[PICA_VK_RING_STORAGE3].fill;
  EXPECT_EQ(luts, 0x6200u);
  EXPECT_EQ(program, 0x4200u);
  const DrawRecord& r = pica_vk_batch.draws[0];
  EXPECT_EQ(r.gpu_shaded, 1);
  EXPECT_EQ(r.buffers[4].range, 4u * 2 * 16);  // two vec4 per vertex, fetched on the CPU
  const float* fetched = reinterpret_cast<const float*>(ring[PICA_VK_RING_STORAGE2].mapped +
                                                        r.buffers[4].offset);
  EXPECT_EQ(fetched[4 * 1 + 0], 4.0f);   // vertex 0, attribute 1
  EXPECT_EQ(fetched[4 * 2 + 0], 8.0f);   // vertex 1, attribute 0
  const uint32_t* vs = reinterpret_cast<const uint32_t*>(ring[PICA_VK_RING_UNIFORM].mapped +
                                                         r.buffers[2].offset);
  const uint32_t* fa = vs + 96 * 4 + 4 * 3 + 8;
  EXPECT_EQ(fa[4 * 1 + 0], 16u);
  EXPECT_EQ(fa[4 * 1 + 1], 32u);
  EXPECT_EQ(fa[4 * 1 + 2], 0x143u);
  gpu_draw();
  EXPECT_EQ(ring[PICA_VK_RING_STORAGE1].fill, luts);
  EXPECT_EQ(ring[PICA_VK_RING_STORAGE3].fill, program);
  PicaLookupTables.generation.fetch_add(1);
  PicaShaderMemory.generation.fetch_add(1);
  gpu_draw();
  EXPECT_GT(ring[PICA_VK_RING_STORAGE1].fill, luts);
  EXPECT_GT(ring[PICA_VK_RING_STORAGE3].fill, program);
  EXPECT_EQ(pica_vk_batch.draw_count, 3u);
}

TEST_F(DrawTest, LongBatchesAreKicked) {
  struct Case {
    const char* kick;
    uint32_t draws;
    int wanted, pair;
  } cases[] = {
      {nullptr, 199, 0, 0}, {nullptr, 200, 1, 0}, {nullptr, 799, 1, 0}, {nullptr, 800, 0, 1},
      {"0", 900, 0, 0},     {"50", 200, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kick ? c.kick : "default") + " " + std::to_string(c.draws));
    if (c.kick) setenv("ZUM_VK_KICK", c.kick, 1);
    start();
    set_scene(COLOUR, W, H);
    Mesh m = mesh_of({0, 0, 8, 8, {9, 9, 9, 255}}, W, H);
    for (uint32_t i = 0; i < c.draws; ++i) draw(m);
    EXPECT_EQ(pica_vk_batch.kick_wanted, c.wanted);
    EXPECT_EQ(pica_vk_batch.pair, c.pair);
    VkRenderer::stop();
    unsetenv("ZUM_VK_KICK");
  }
  // No kick once the pair index is past 30.
  start();
  set_scene(COLOUR, W, H);
  Mesh m = mesh_of({0, 0, 8, 8, {9, 9, 9, 255}}, W, H);
  draw(m);
  pica_vk_batch.pair = 31;
  for (uint32_t i = 0; i < 900; ++i) draw(m);
  EXPECT_EQ(pica_vk_batch.pair, 31);
  pica_vk_batch.pair = 0;
}

}  // namespace
