// The OpenGL renderer's textures, samplers, fills, transfers and screen
// captures on llvmpipe. Transfers run as GX commands and are compared with the
// same commands done in guest memory by the GX runner itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/render.h"
#include "tests/gpu/gx_test_util.h"
#include "tests/render/gl_contexts.h"
#include "tests/render/gl_renderer.h"
#include "tests/render/transfer_cases.h"
#include "video/video.h"
#include "video/video_gl.h"

namespace {

constexpr uint32_t VRAM = 0x1F000000;  // physical 0x18000000
constexpr uint32_t VRAM_SIZE = 6 << 20;
constexpr uint32_t FCRAM = 0x14000000;  // physical 0x20000000

uint32_t physical(uint32_t guest) {
  return guest >= VRAM ? guest - 0x07000000 : guest + 0x0C000000;
}

int g_renderer = -3;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}  // gl_start_renderer's answer, once per program

// Test-side GL queries the renderer itself never makes.
template <class Fn>
Fn gl(const char* name) {
  return reinterpret_cast<Fn>(qmtest::gl_contexts_proc(name));
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (uint8_t& x : b) x = uint8_t(rng());
  return b;
}
void put(uint32_t address, const std::vector<uint8_t>& bytes) {
  memcpy(guest_ptr(address), bytes.data(), bytes.size());
}
std::vector<uint8_t> get(uint32_t address, size_t n) {
  return std::vector<uint8_t>(guest_ptr(address), guest_ptr(address) + n);
}

// A target that holds what guest memory holds.
PicaGlTarget* synced_target(uint32_t address, uint32_t w, uint32_t h, uint32_t format,
                            uint32_t depth = 0) {
  PicaGlTarget* t = pica_gl_find_or_create_target(address, w, h, format, depth);
  if (!t) return nullptr;
  ++pica_gl_frame_stamp;
  pica_gl_sync_target(t);
  return t;
}

uint32_t g_use_order = 1000;
// As the draw leaves a target it drew into in the open batch.
void drawn(PicaGlTarget* t) {
  t->drawn_stamp = pica_gl_batch_stamp;
  t->use_stamp = pica_gl_batch_stamp;
  t->use_order = ++g_use_order;
  pica_gl_batch_has_draws = 1;
}

// Paints GL pixels [x, x + w) x [y, y + h) of a colour texture on the GPU only.
void paint(uint32_t texture, int x, int y, int w, int h, const float rgba[4]) {
  pica_gl_open_write_masks();
  video_gl.BindFramebuffer(GL_FRAMEBUFFER, pica_gl_framebuffer_for_texture(texture));
  pica_gl_bound_framebuffer = PICA_GL_NO_FRAMEBUFFER;
  video_gl.Enable(GL_SCISSOR_TEST);
  video_gl.Scissor(x, y, w, h);
  pica_gl_state_cache.scissor_on = 1;
  pica_gl_state_cache.valid = 0;
  video_gl.ClearBufferfv(GL_COLOR, 0, rgba);
}

std::vector<uint8_t> texture_pixels(uint32_t texture, uint32_t w, uint32_t h, int level = 0) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  pica_gl_bind_upload_unit(texture);
  video_gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
  gl<PFNGLGETTEXIMAGEPROC>("glGetTexImage")(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE,
                                            out.data());
  return out;
}

int texture_parameter(uint32_t texture, GLenum name) {
  GLint v = -1;
  pica_gl_bind_upload_unit(texture);
  gl<PFNGLGETTEXPARAMETERIVPROC>("glGetTexParameteriv")(GL_TEXTURE_2D, name, &v);
  return v;
}

int sampler_parameter(uint32_t sampler, GLenum name) {
  GLint v = -1;
  gl<PFNGLGETSAMPLERPARAMETERIVPROC>("glGetSamplerParameteriv")(sampler, name, &v);
  return v;
}

const uint16_t UNIT_REGS[3][6] = {{0x081, 0x082, 0x083, 0x084, 0x085, 0x08E},
                                  {0x091, 0x092, 0x093, 0x094, 0x095, 0x096},
                                  {0x099, 0x09A, 0x09B, 0x09C, 0x09D, 0x09E}};
void set_unit(int unit, uint32_t address, uint32_t w, uint32_t h, uint32_t format,
              uint32_t level = 0, uint32_t params = 0, uint32_t border = 0) {
  const uint16_t* r = UNIT_REGS[unit];
  PicaRegisterFile[r[0]] = border;
  PicaRegisterFile[r[1]] = w << 16 | h;
  PicaRegisterFile[r[2]] = params;
  PicaRegisterFile[r[3]] = level << 16;
  PicaRegisterFile[r[4]] = address ? physical(address) / 8 : 0;
  PicaRegisterFile[r[5]] = format;
}

uint32_t sample(int unit, int* conflict = nullptr) {
  int c = 0;
  uint32_t t = pica_gl_texture_for_unit(unit, &c);
  if (conflict) *conflict = c;
  return t;
}

PicaGlCopySlot* slot_at(uint32_t address) {
  for (PicaGlCopySlot& s : pica_gl_copy_slots)
    if (s.texture && s.address == address) return &s;
  return nullptr;
}

// GX commands done by the GX runner in guest memory (the renderer declines).
struct CpuOnly {
  RendererRecorder recorder;
};

class GlTransfers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    if (g_renderer == -3) g_renderer = qmtest::gl_start_renderer();
  }
  void SetUp() override {
    if (g_renderer == -2) GTEST_SKIP() << "no OpenGL on this machine";
    ASSERT_EQ(g_renderer, 0);
    pica_reset_for_tests();
    gsp_reset_for_tests();
    pica_gl_reset_after_load();
    pica_gl_process_reset();
    pica_gl_release_textures();
    pica_gl_set_texture_cache_limits(0, 0);
    pica_gl_reset_transfer_switches();
    pica_vk_packs = pica_vk_default_packs();
    pica_gl_scale = 1;
    gx_set_renderer_calls(nullptr);
    memset(guest_ptr(VRAM), 0, VRAM_SIZE);
    memset(guest_ptr(FCRAM), 0, 16 << 20);
  }
  void TearDown() override { gx_set_renderer_calls(nullptr); }
};

// ---------------------------------------------------------------------------
// Textures
// ---------------------------------------------------------------------------

TEST_F(GlTransfers, LevelsStopAboveEightPixelsAndBadUnitsGetTheFallback) {
  struct Row {
    uint32_t w, h, level, max_level;
  } rows[] = {
      {256, 256, 8, 5},  // level 5 is 8x8; level 6 would be 4x4
      {256, 256, 0, 0},
      {16, 64, 3, 1},  // 8x32, then 4 wide
      {8, 8, 4, 0},
  };
  for (const Row& r : rows) {
    set_unit(0, VRAM, r.w, r.h, 0, r.level);
    uint32_t t = sample(0);
    ASSERT_NE(t, 0u);
    EXPECT_NE(t, pica_gl_objects.white_texture);
    EXPECT_EQ(texture_parameter(t, GL_TEXTURE_MAX_LEVEL), int(r.max_level))
        << r.w << "x" << r.h << " level register " << r.level;
  }
  set_unit(0, 0, 8, 8, 0);  // physical 0 is neither VRAM nor FCRAM
  EXPECT_EQ(sample(0), pica_gl_objects.white_texture);
  set_unit(0, VRAM, 8, 8, 14);
  EXPECT_EQ(sample(0), pica_gl_objects.white_texture);
  set_unit(0, VRAM, 0, 8, 0);
  EXPECT_EQ(sample(0), pica_gl_objects.white_texture);
}

TEST_F(GlTransfers, TargetDrawnInTheBatchIsSampledDirectlyOrConflicts) {
  put(VRAM, random_bytes(64 * 64 * 4, 1));
  PicaGlTarget* a = synced_target(VRAM, 64, 64, 0);
  PicaGlTarget* other = synced_target(VRAM + 0x10000, 64, 64, 0);
  ASSERT_TRUE(a && other);
  drawn(a);
  drawn(other);
  pica_gl_current_colour = other;
  int conflict = 0;
  set_unit(0, VRAM, 64, 64, 0);
  EXPECT_EQ(sample(0, &conflict), a->texture);
  EXPECT_EQ(conflict, 0);

  pica_gl_current_colour = a;  // the texture is what this draw writes
  EXPECT_EQ(sample(0, &conflict), 0u);
  EXPECT_EQ(conflict, 1);
  pica_gl_current_colour = other;
  set_unit(0, VRAM + 0x100, 8, 8, 0);  // a part of it
  EXPECT_EQ(sample(0, &conflict), 0u);
  EXPECT_EQ(conflict, 1);
  set_unit(0, VRAM, 64, 64, 3);  // the same bytes as another format
  EXPECT_EQ(sample(0, &conflict), 0u);
  EXPECT_EQ(conflict, 1);

  // Once the batch ended its bytes are in guest memory: the cache's texture.
  pica_gl_flush();
  set_unit(0, VRAM, 64, 64, 0);
  uint32_t t = sample(0, &conflict);
  EXPECT_EQ(conflict, 0);
  EXPECT_NE(t, 0u);
  EXPECT_NE(t, a->texture);
}

TEST_F(GlTransfers, SamplingATargetAndItsWrittenBackBytesGiveOnePicture) {
  const uint32_t w = 32, h = 16;
  put(VRAM, random_bytes(w * h * 4, 2));
  PicaGlTarget* t = synced_target(VRAM, w, h, 0);
  ASSERT_TRUE(t);
  const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 0.5f};
  paint(t->texture, 0, 0, 8, 4, red);       // bottom left in GL
  paint(t->texture, 20, 10, 12, 6, green);  // top right
  drawn(t);
  pica_gl_current_colour = nullptr;
  set_unit(1, VRAM, w, h, 0);
  ASSERT_EQ(sample(1), t->texture);
  const std::vector<uint8_t> direct = texture_pixels(t->texture, w, h);

  pica_gl_flush();  // the batch ends: the picture goes back to guest memory
  uint32_t cached = sample(1);
  ASSERT_NE(cached, t->texture);
  EXPECT_EQ(texture_pixels(cached, w, h), direct);
  // Guest row 0 is the top: the green block's corner is guest pixel (31, 0).
  const uint8_t* px = guest_ptr(VRAM) + pica_vk_tile_index(31, 0, w) * 4;
  EXPECT_EQ(px[3], 0);    // R
  EXPECT_EQ(px[2], 255);  // G
  px = guest_ptr(VRAM) + pica_vk_tile_index(0, 15, w) * 4;
  EXPECT_EQ(px[3], 255);
}

TEST_F(GlTransfers, CopySlotIsSampledUntilItsGuestBytesChange) {
  const uint32_t size = 64 * 64 * 4, dst = VRAM + 0x100000;
  const std::vector<uint8_t> picture = random_bytes(size, 3);
  put(VRAM, picture);
  ASSERT_TRUE(synced_target(VRAM, 64, 64, 0));
  const uint32_t line = 64 * 4 * 8 / 16;
  ASSERT_EQ(pica_gl_texture_copy(VRAM, dst, size, line, line), 1);
  PicaGlCopySlot* s = slot_at(dst);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 64u);
  EXPECT_EQ(s->height, 64u);
  set_unit(2, dst, 64, 64, 0);
  EXPECT_EQ(sample(2), s->texture);
  EXPECT_EQ(s->readback_pending, 1u) << "sampled on the GPU: nothing waited for";

  pica_gl_write_back_range(dst, dst + size);
  EXPECT_EQ(get(dst, size), picture);
  guest_ptr(dst)[5] ^= 0xFF;  // the game's CPU writes into it and flushes
  pica_game_flushed(dst, dst + 6);
  uint32_t t = sample(2);
  EXPECT_NE(t, s->texture);
  EXPECT_EQ(s->valid, 0u);
}

// Written and flushed by the game while its picture is still on its way:
// the picture lands around the game's bytes before the texture is taken
// from guest memory.
TEST_F(GlTransfers, CopySlotWrittenBeforeItLandedGivesWayToTheGamesBytes) {
  const uint32_t size = 64 * 64 * 4, dst = VRAM + 0x100000;
  const std::vector<uint8_t> picture = random_bytes(size, 5);
  put(VRAM, picture);
  ASSERT_TRUE(synced_target(VRAM, 64, 64, 0));
  memset(guest_ptr(dst), 0, size);
  const uint32_t line = 64 * 4 * 8 / 16;
  ASSERT_EQ(pica_gl_texture_copy(VRAM, dst, size, line, line), 1);
  PicaGlCopySlot* s = slot_at(dst);
  ASSERT_TRUE(s);
  set_unit(2, dst, 64, 64, 0);
  EXPECT_EQ(sample(2), s->texture);
  memset(guest_ptr(dst + 0x1000), 0x5A, 0x800);
  pica_game_flushed(dst + 0x1000, dst + 0x1800);
  EXPECT_NE(sample(2), s->texture);
  EXPECT_EQ(s->valid, 0u);
  EXPECT_EQ(s->readback_pending, 0u);
  std::vector<uint8_t> want = picture;
  memset(want.data() + 0x1000, 0x5A, 0x800);
  EXPECT_EQ(get(dst, size), want);
}

// A target's picture landing over a copy slot's bytes is a change the slot
// sees at its next use: it is no longer the texture.
TEST_F(GlTransfers, ATargetLandingOverACopySlotEndsIt) {
  const uint32_t size = 64 * 64 * 4, dst = VRAM + 0x100000;
  put(VRAM, random_bytes(size, 6));
  ASSERT_TRUE(synced_target(VRAM, 64, 64, 0));
  const uint32_t line = 64 * 4 * 8 / 16;
  ASSERT_EQ(pica_gl_texture_copy(VRAM, dst, size, line, line), 1);
  PicaGlCopySlot* s = slot_at(dst);
  ASSERT_TRUE(s);
  pica_gl_write_back_range(dst, dst + size);
  set_unit(2, dst, 64, 64, 0);
  ASSERT_EQ(sample(2), s->texture);
  PicaGlTarget* t = synced_target(dst, 64, 64, 0);
  ASSERT_TRUE(t);
  const float green[4] = {0, 1, 0, 1};
  paint(t->texture, 0, 0, 64, 64, green);
  drawn(t);
  pica_gl_flush();
  pica_gl_write_back_range(dst, dst + size);
  ASSERT_EQ(memcmp(guest_ptr(dst), "\xFF\x00\xFF\x00", 4), 0) << "the target's picture landed";
  EXPECT_NE(sample(2), s->texture);
  EXPECT_EQ(s->valid, 0u);
}

// And a copy slot's picture landing over a target's bytes is a change the
// target sees when it is next a copy's source: guest memory is copied.
TEST_F(GlTransfers, ACopySlotLandingOverATargetEndsItAsASource) {
  const uint32_t size = 64 * 64 * 4, dst = VRAM + 0x100000, out = VRAM + 0x200000;
  const uint32_t line = 64 * 4 * 8 / 16;
  put(dst, random_bytes(size, 7));
  PicaGlTarget* t = synced_target(dst, 64, 64, 0);
  ASSERT_TRUE(t);
  put(VRAM, random_bytes(size, 8));
  ASSERT_TRUE(synced_target(VRAM, 64, 64, 0));
  ASSERT_EQ(pica_gl_texture_copy(VRAM, dst, size, line, line), 1);
  pica_gl_write_back_range(dst, dst + size);
  ASSERT_EQ(get(dst, size), get(VRAM, size)) << "the slot's picture landed over the target";
  EXPECT_EQ(pica_gl_texture_copy(dst, out, size, line, line), 0);
  EXPECT_EQ(t->in_sync, 0u);
}

TEST_F(GlTransfers, UnchangedTextureIsUploadedOnce) {
  const uint32_t address = VRAM + 0x200000;
  put(address, random_bytes(32 * 32 * 4, 4));
  set_unit(0, address, 32, 32, 0);
  const uint64_t before = pica_vk_stats.texture_uploads.load();
  uint32_t t = sample(0);
  EXPECT_EQ(sample(0), t);
  ++pica_gl_frame_stamp;
  EXPECT_EQ(sample(0), t);
  EXPECT_EQ(pica_vk_stats.texture_uploads.load() - before, 1u);
  guest_ptr(address)[100] ^= 1;
  EXPECT_EQ(sample(0), t) << "same frame stamp: not looked at";
  ++pica_gl_frame_stamp;
  EXPECT_EQ(sample(0), t);
  EXPECT_EQ(pica_vk_stats.texture_uploads.load() - before, 2u);
  EXPECT_EQ(pica_gl_texture_cache_count(), 1u);
}

// Texture packs as a script: lookups answer key 77, fetches what the test says.
struct FakePacks {
  static inline int fetch_answer = 1;
  static inline int smooth = 0;
  static inline int uploaded = 0;
  static inline std::vector<uint8_t> picture;
  static inline uint32_t pw = 0, ph = 0;
  static PicaVkTexturePacks table() {
    PicaVkTexturePacks p = pica_vk_default_packs();
    p.active = [] { return 1; };
    p.lookup = [](const uint8_t*, uint32_t, uint32_t, uint32_t, uint64_t, int* pending) {
      *pending = 0;
      return uint64_t(77);
    };
    p.fetch = [](uint64_t key, int, uint64_t*, const uint8_t** pixels, uint32_t* w, uint32_t* h) {
      if (key != 77 || fetch_answer != 1) return fetch_answer;
      *pixels = picture.data();
      *w = pw;
      *h = ph;
      return 1;
    };
    p.uploaded = [](uint64_t) { ++uploaded; };
    p.dump_run = [] { return 0u; };
    p.smooth_packs = [] { return smooth; };
    return p;
  }
};

TEST_F(GlTransfers, PackPicturesAddLevelsAndMaySampleSmoothly) {
  FakePacks::pw = FakePacks::ph = 32;  // four times the 8x8 texture
  FakePacks::picture = random_bytes(32 * 32 * 4, 5);
  FakePacks::fetch_answer = 0;  // not ready at the first use
  FakePacks::smooth = 0;
  FakePacks::uploaded = 0;
  pica_vk_packs = FakePacks::table();
  put(VRAM, random_bytes(8 * 8 * 4, 6));
  set_unit(0, VRAM, 8, 8, 0, 0, 0x0);
  const uint32_t own = sample(0);
  EXPECT_EQ(pica_gl_sampler_key(0) >> 7 & 0xF, 0u);

  FakePacks::fetch_answer = 1;
  const uint32_t pack = sample(0);
  ASSERT_NE(pack, own);
  EXPECT_EQ(FakePacks::uploaded, 1);
  EXPECT_EQ(texture_parameter(pack, GL_TEXTURE_MAX_LEVEL), 2) << "32, 16 and 8 pixels";
  EXPECT_EQ(texture_pixels(pack, 32, 32), FakePacks::picture);
  EXPECT_EQ(pica_gl_sampler_key(0) >> 7 & 0xF, 2u) << "two extra levels";
  EXPECT_EQ(pica_gl_sampler_key(0) & 0x30, 0u) << "nearest, as the game asks";
  set_unit(0, VRAM, 8, 8, 0, 14);  // the register's level, not the texture's
  EXPECT_EQ(sample(0), sample(0));
  EXPECT_EQ(pica_gl_sampler_key(0) >> 7 & 0xF, 15u) << "at most 15";

  FakePacks::smooth = 1;
  set_unit(0, VRAM, 8, 8, 0);
  ASSERT_EQ(sample(0), pack);
  EXPECT_EQ(pica_gl_sampler_key(0) & 0x30, 0x30u);
  uint32_t sampler = pica_gl_sampler_for_unit(0);
  EXPECT_EQ(sampler_parameter(sampler, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
  EXPECT_EQ(sampler_parameter(sampler, GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_NEAREST);

  // A pack that cannot give its picture: the guest texture from then on.
  FakePacks::fetch_answer = -1;
  put(VRAM + 0x1000, random_bytes(8 * 8 * 4, 7));
  set_unit(0, VRAM + 0x1000, 8, 8, 0);
  const uint32_t plain = sample(0);
  FakePacks::fetch_answer = 1;
  EXPECT_EQ(sample(0), plain);
  EXPECT_EQ(pica_gl_sampler_key(0) & 0x30, 0u) << "smooth only for pack pictures";
}

TEST_F(GlTransfers, SamplerKeysAndTheirSamplers) {
  const int aniso_class = pica_gl_max_anisotropy > 1.0f ? 4 : 0;
  struct Row {
    uint32_t params, border;
    int aniso;
    uint32_t key;
  } rows[] = {
      // Clamp to border on S: the border colour decides the class.
      {0x1000, 0x7F0000FF, 1, 0x01},           // alpha below 0x80: transparent black
      {0x1000, 0x80101010, 1, 0x01 | 0x800},   // dark: opaque black
      {0x0100, 0xFF808080, 1, 0x04 | 0x1000},  // 384 and up: opaque white (T axis)
      {0x2200, 0xFFFFFFFF, 1, 0x02 | 0x08},    // repeat both: no border class
      {0x3300, 0, 1, 0x03 | 0x0C},             // mirrored repeat
      {0x01000006, 0, 1, 0x70},                // linear both ways, mip linear
      {0x0002, 0, 16, 0x10u | uint32_t(aniso_class) << 13},
      {0x0004, 0, 5, 0x20u | uint32_t(aniso_class ? 2 : 0) << 13},
      {0x0000, 0, 16, 0},  // nearest: no anisotropy
  };
  for (const Row& r : rows) {
    set_unit(1, VRAM, 8, 8, 0, 0, r.params, r.border);
    pica_gl_aniso.store(r.aniso);
    sample(1);
    EXPECT_EQ(pica_gl_sampler_key(1), r.key) << std::hex << r.params << " " << r.border;
  }
  pica_gl_aniso.store(1);
  set_unit(1, VRAM, 8, 8, 0, 3, 0x01001006, 0x7FFFFFFF);
  sample(1);
  uint32_t s = pica_gl_sampler_for_unit(1);
  EXPECT_EQ(pica_gl_sampler_for_unit(1), s) << "made once per key";
  EXPECT_EQ(sampler_parameter(s, GL_TEXTURE_MIN_FILTER), GL_LINEAR_MIPMAP_LINEAR);
  EXPECT_EQ(sampler_parameter(s, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_BORDER);
  EXPECT_EQ(sampler_parameter(s, GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
  float border[4] = {-1, -1, -1, -1}, max_lod = -1;
  gl<PFNGLGETSAMPLERPARAMETERFVPROC>("glGetSamplerParameterfv")(s, GL_TEXTURE_BORDER_COLOR, border);
  gl<PFNGLGETSAMPLERPARAMETERFVPROC>("glGetSamplerParameterfv")(s, GL_TEXTURE_MAX_LOD, &max_lod);
  EXPECT_EQ(border[3], 0.0f) << "transparent black";
  EXPECT_EQ(max_lod, 3.0f);
}

// Icon sheets are redrawn in the player's style at upload, and again when
// the style changes; each dumping run is offered every texture once.
struct FakeIcons {
  static inline uint32_t generation = 1;
  static inline int redraws = 0, dumps = 0;
  static inline uint32_t run = 0;
  static PicaVkTexturePacks table() {
    PicaVkTexturePacks p = pica_vk_default_packs();
    p.active = [] { return 0; };
    p.icon_sheet_match = [](const uint8_t*, uint32_t w, uint32_t, uint32_t) {
      return w == 16 ? 2 : 0;
    };
    p.icon_sheet_redraw = [](int sheet, uint8_t* rgba, uint32_t w, uint32_t h) {
      ++redraws;
      memset(rgba, sheet * 40 + int(generation), size_t(w) * h * 4);
    };
    p.icons_generation = [] { return generation; };
    p.dump = [](const uint8_t*, uint32_t, uint32_t, uint32_t, uint64_t) { ++dumps; };
    p.dump_run = [] { return run; };
    return p;
  }
};

TEST_F(GlTransfers, IconSheetsFollowTheStyleAndDumpsComeOncePerRun) {
  FakeIcons::generation = 1;
  FakeIcons::redraws = FakeIcons::dumps = 0;
  FakeIcons::run = 0;
  pica_vk_packs = FakeIcons::table();
  put(VRAM, random_bytes(16 * 16 * 4, 13));
  set_unit(0, VRAM, 16, 16, 0);
  const uint32_t sheet = sample(0);
  EXPECT_EQ(FakeIcons::redraws, 1);
  EXPECT_EQ(texture_pixels(sheet, 16, 16), std::vector<uint8_t>(16 * 16 * 4, 81));
  ++pica_gl_frame_stamp;
  sample(0);
  EXPECT_EQ(FakeIcons::redraws, 1) << "same style: not drawn again";
  FakeIcons::generation = 2;
  EXPECT_EQ(sample(0), sheet);
  EXPECT_EQ(FakeIcons::redraws, 2);
  EXPECT_EQ(texture_pixels(sheet, 16, 16), std::vector<uint8_t>(16 * 16 * 4, 82));

  FakeIcons::run = 1;  // dumping starts
  sample(0);
  sample(0);
  EXPECT_EQ(FakeIcons::dumps, 1);
  put(VRAM + 0x1000, random_bytes(8 * 8 * 4, 14));
  set_unit(0, VRAM + 0x1000, 8, 8, 0);
  sample(0);
  EXPECT_EQ(FakeIcons::dumps, 2) << "a new texture is offered at its upload";
  FakeIcons::run = 2;
  sample(0);
  set_unit(0, VRAM, 16, 16, 0);
  sample(0);
  EXPECT_EQ(FakeIcons::dumps, 4) << "the next run sees both again";
  EXPECT_EQ(FakeIcons::redraws, 2);
}

// The cache lets go of textures unused for long, pack pictures with them,
// and of the least recently used ones when full.
TEST_F(GlTransfers, TextureCacheDropsWhatGoesUnused) {
  auto is_texture = gl<PFNGLISTEXTUREPROC>("glIsTexture");
  pica_gl_set_texture_cache_limits(8, 100);
  FakePacks::pw = FakePacks::ph = 16;
  FakePacks::picture = random_bytes(16 * 16 * 4, 11);
  FakePacks::fetch_answer = 1;
  pica_vk_packs = FakePacks::table();
  std::vector<uint32_t> idle;
  for (uint32_t i = 0; i < 4; ++i) {
    put(FCRAM + i * 256, random_bytes(256, 12 + i));
    set_unit(0, FCRAM + i * 256, 8, 8, 0);
    idle.push_back(sample(0));  // the pack's picture
  }
  pica_vk_packs = pica_vk_default_packs();
  pica_gl_frame_stamp += 2000;
  set_unit(0, FCRAM + 0x10000, 8, 8, 0);
  const uint32_t fresh = sample(0);
  EXPECT_EQ(pica_gl_texture_cache_count(), 1u);
  for (uint32_t t : idle) EXPECT_FALSE(is_texture(t)) << t;
  EXPECT_TRUE(is_texture(fresh));

  // Full: the least recently used go, never the one in use now.
  uint32_t last = 0;
  for (uint32_t i = 0; i < 12; ++i) {
    ++pica_gl_frame_stamp;
    set_unit(0, FCRAM + 0x20000 + i * 256, 8, 8, 0);
    last = sample(0);
    EXPECT_LE(pica_gl_texture_cache_count(), 8u);
  }
  EXPECT_FALSE(is_texture(fresh));
  EXPECT_TRUE(is_texture(last));
  EXPECT_EQ(sample(0), last) << "still cached";
}

// ---------------------------------------------------------------------------
// Transfers against the GX runner's own copies
// ---------------------------------------------------------------------------

constexpr uint32_t COPY_SOURCE = VRAM, COPY_DEST = VRAM + 0x100000, HALF_DEST = VRAM + 0x200000;
constexpr uint32_t SCREEN_SIZE = 240u << 16 | 400;  // size words: height << 16 | width

// A 400x240 RGBA8 target with random bytes, copied by a GX TextureCopy with
// the given output gap (in 16-byte units).
GxCommand texture_copy_command(uint32_t gap) {
  const uint32_t row = 400 * 4 * 8 / 16;
  return gx_command(4, {COPY_SOURCE, COPY_DEST, 400 * 240 * 4, row, gap << 16 | row, 0});
}

// The 2x2 down-scale of the copy at COPY_DEST into HALF_DEST.
GxCommand halve_command() {
  const uint32_t size = 256u << 16 | 400;
  return gx_command(3, {COPY_DEST, HALF_DEST, size, size, 0x2000020});
}
// What the GX runner makes of `picture` at COPY_SOURCE copied and halved in
// guest memory; the copy's bytes are cleared after and HALF_DEST is set to
// `before`, so that the GPU's work shows.
std::vector<uint8_t> halved_on_the_cpu(const std::vector<uint8_t>& picture, uint8_t before) {
  const uint32_t half_bytes = 200 * 128 * 4;
  put(COPY_SOURCE, picture);
  {
    CpuOnly cpu;
    run_gx(texture_copy_command(0));
    run_gx(halve_command());
  }
  std::vector<uint8_t> halved = get(HALF_DEST, half_bytes);
  memset(guest_ptr(COPY_DEST), 0, 400 * 256 * 4);
  memset(guest_ptr(HALF_DEST), before, half_bytes);
  return halved;
}

TEST_F(GlTransfers, TextureCopyMatchesTheGxRunnersCopy) {
  const std::vector<uint8_t> picture = random_bytes(400 * 240 * 4, 8);
  for (uint32_t gap : {0u, 2u}) {
    SCOPED_TRACE(gap);
    const uint32_t extent = 400 * 256 * 4 + gap * 16 * 32;
    memset(guest_ptr(COPY_DEST), 0, extent);
    put(COPY_SOURCE, picture);
    {
      CpuOnly cpu;
      run_gx(texture_copy_command(gap));
    }
    const std::vector<uint8_t> expected = get(COPY_DEST, extent);
    memset(guest_ptr(COPY_DEST), 0, extent);

    ASSERT_TRUE(synced_target(COPY_SOURCE, 400, 240, 0));
    run_gx(texture_copy_command(gap));
    PicaGlCopySlot* s = slot_at(COPY_DEST);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 400u + gap * 16 / 32);
    EXPECT_EQ(s->height, 256u);
    EXPECT_EQ(s->write_width, 400u);
    EXPECT_EQ(s->write_height, 240u);
    EXPECT_EQ(get(COPY_DEST, 64), std::vector<uint8_t>(64, 0)) << "nothing written yet";
    // The same copy again writes every byte the first would, gaps or not:
    // the first never reaches guest memory.
    run_gx(texture_copy_command(gap));
    EXPECT_EQ(get(COPY_DEST, 64), std::vector<uint8_t>(64, 0)) << "the first was written back";
    pica_gl_write_back_range(COPY_DEST, COPY_DEST + extent);
    EXPECT_EQ(get(COPY_DEST, extent), expected);
  }
  setenv("ZUM_VK_NO_GPUCOPY", "", 1);
  pica_gl_reset_transfer_switches();
  const uint32_t row = 400 * 4 * 8 / 16;
  EXPECT_EQ(pica_gl_texture_copy(COPY_SOURCE, COPY_DEST, 400 * 240 * 4, row, row), 0);
  unsetenv("ZUM_VK_NO_GPUCOPY");
  pica_gl_reset_transfer_switches();
  EXPECT_EQ(pica_gl_texture_copy(COPY_SOURCE, COPY_DEST, 400 * 240 * 4, row + 1, row), 0)
      << "lines that are not one row of tiles";
}

// What InvalidateDataCache asks of the renderer: a drawn target and a copy
// made on the GPU are on their way to guest memory until they land there.
TEST_F(GlTransfers, PicturesArePendingUntilTheyLand) {
  const uint32_t size = 400 * 240 * 4;
  put(COPY_SOURCE, random_bytes(size, 5));
  PicaGlTarget* t = synced_target(COPY_SOURCE, 400, 240, 0);
  ASSERT_TRUE(t);
  drawn(t);
  pica_vk_end_list();
  EXPECT_EQ(pica_vk_pictures_pending(COPY_SOURCE + size - 1, COPY_SOURCE + size), 1);
  EXPECT_EQ(pica_vk_pictures_pending(COPY_SOURCE + size, COPY_DEST), 0);
  run_gx(texture_copy_command(0));
  ASSERT_TRUE(slot_at(COPY_DEST));
  EXPECT_EQ(pica_vk_pictures_pending(COPY_DEST, COPY_DEST + 1), 1);
  pica_vk_write_back_range(COPY_DEST, COPY_DEST + size);
  EXPECT_EQ(pica_vk_pictures_pending(COPY_DEST, COPY_DEST + size), 0);
  EXPECT_EQ(pica_vk_pictures_pending(COPY_SOURCE, COPY_SOURCE + size), 1);
  pica_vk_write_back_range(COPY_SOURCE, COPY_SOURCE + 1);
  EXPECT_EQ(pica_vk_pictures_pending(COPY_SOURCE, COPY_SOURCE + size), 0);
}

// A 2x2 down-scale made on the GPU is on its way to guest memory from the
// moment the DisplayTransfer returns: the kernel's free (InvalidateDataCache
// goes the same way) finds it pending and lands it before it returns.
TEST_F(GlTransfers, ADownScaleIsPendingUntilTheFreeLandsIt) {
  const uint32_t half_bytes = 200 * 128 * 4;
  const GxCommand halve = halve_command();
  const std::vector<uint8_t> expected = halved_on_the_cpu(random_bytes(400 * 240 * 4, 24), 0x77);

  ASSERT_TRUE(synced_target(COPY_SOURCE, 400, 240, 0));
  run_gx(texture_copy_command(0));
  run_gx(halve);
  ASSERT_TRUE(slot_at(HALF_DEST)) << "down-scaled on the CPU";
  EXPECT_EQ(pica_vk_pictures_pending(HALF_DEST + half_bytes - 1, HALF_DEST + half_bytes), 1);
  gx_land_pictures(HALF_DEST, HALF_DEST + half_bytes);
  const std::vector<uint8_t> got = get(HALF_DEST, half_bytes);
  size_t apart = 0;
  for (size_t i = 0; i < got.size(); ++i) apart += got[i] != expected[i];
  EXPECT_EQ(apart, 0u) << "the engine truncates each 2x2 mean";
}

// An entry that drops pictures publishes what is left pending when it
// returns: InvalidateDataCache and the free never wait on the GX thread for
// a picture that will never come. (retire_write_backs only asks here: the
// next entry on the GX thread retires, and publishes.)
TEST_F(GlTransfers, EntriesThatDropPicturesPublishWhatIsLeft) {
  const uint32_t size = 400 * 240 * 4, line = 400 * 4 * 8 / 16;
  struct Case {
    const char* entry;
    void (*run)();
    int target_pending, copy_pending;  // after it
  } cases[] = {
      {"forget_range over the copy",
       [] {
         pica_vk_forget_range(
             gx_plan_texture_copy(COPY_SOURCE, COPY_DEST, 400 * 240 * 4, line, line).write_lines);
       }, 1, 0},
      {"reset_after_load", [] { pica_vk_reset_after_load(); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    SetUp();
    put(COPY_SOURCE, random_bytes(size, 25));
    PicaGlTarget* t = synced_target(COPY_SOURCE, 400, 240, 0);
    ASSERT_TRUE(t);
    drawn(t);
    pica_vk_end_list();
    run_gx(texture_copy_command(0));
    ASSERT_TRUE(slot_at(COPY_DEST)) << "copied on the CPU";
    ASSERT_EQ(pica_vk_pictures_pending(COPY_SOURCE, COPY_SOURCE + size), 1);
    ASSERT_EQ(pica_vk_pictures_pending(COPY_DEST, COPY_DEST + size), 1);
    c.run();
    EXPECT_EQ(pica_vk_pictures_pending(COPY_SOURCE, COPY_SOURCE + size), c.target_pending);
    EXPECT_EQ(pica_vk_pictures_pending(COPY_DEST, COPY_DEST + size), c.copy_pending);
  }
}

// The game wrote a drawn target and flushed all of it: guest memory is the
// newer picture. A transfer and a copy out of it take the game's bytes, and
// the picture, landing around what the game flushed, leaves none of its own.
TEST_F(GlTransfers, ATargetTheGameWroteIsReadFromGuestMemory) {
  const uint32_t w = 400, h = 240, size = w * h * 4, out = FCRAM + 0x300000, out_bytes = w * h * 3;
  const std::vector<uint8_t> game = random_bytes(size, 22);
  const GxCommand transfer = gx_command(3, {COPY_SOURCE, out, h << 16 | w, h << 16 | w, 1u << 12});
  const auto run = [&] {
    run_gx(transfer);
    run_gx(texture_copy_command(0));
    pica_vk_write_back_range(out, out + out_bytes);
    pica_vk_write_back_range(COPY_DEST, COPY_DEST + size);
  };
  put(COPY_SOURCE, game);
  {
    CpuOnly cpu;
    run();
  }
  const std::vector<uint8_t> transferred = get(out, out_bytes);
  memset(guest_ptr(out), 0, out_bytes);
  memset(guest_ptr(COPY_DEST), 0, size);
  put(COPY_SOURCE, random_bytes(size, 21));
  PicaGlTarget* t = synced_target(COPY_SOURCE, w, h, 0);
  ASSERT_TRUE(t);
  drawn(t);
  pica_vk_end_list();
  put(COPY_SOURCE, game);
  pica_game_flushed(COPY_SOURCE, COPY_SOURCE + size);
  run();
  EXPECT_FALSE(slot_at(COPY_DEST)) << "copied from the texture";
  EXPECT_EQ(get(out, out_bytes), transferred);
  EXPECT_EQ(get(COPY_DEST, size), game);
  pica_vk_write_back_range(COPY_SOURCE, COPY_SOURCE + size);
  EXPECT_EQ(get(COPY_SOURCE, size), game);
}

// What the game's side wrote under a picture on its way stands though the
// bytes are again those the picture was made over, so that the hash sees no
// change: the host's write of those very bytes, or the game's flush of
// others it then writes back without a flush. Guest memory is the newer: a
// target drawn again, a copy out of it, a down-scale of a GPU copy and a
// draw that samples that copy all start from the picture landed around
// those bytes, not from the GPU's image of it.
TEST_F(GlTransfers, WhatTheGamesSideWroteUnderAPictureStandsWhereItsBytesAreTheOldOnes) {
  constexpr uint32_t W = 64, SIZE = W * W * 4, LINE = W * 4 * 8 / 16, HALF_BYTES = SIZE / 4;
  constexpr uint32_t SOURCE = VRAM, DEST = VRAM + 0x100000, HALF = VRAM + 0x200000;
  constexpr uint32_t AT = 0x1000, LENGTH = 0x800;  // what the game's side wrote, in the picture
  const GxCommand copy = gx_command(4, {SOURCE, DEST, SIZE, LINE, LINE, 0});
  const GxCommand halve = gx_command(3, {DEST, HALF, W << 16 | W, W << 16 | W, 0x2000020});
  struct Writer {
    const char* what;
    void (*write)(uint32_t at);  // over [at, +LENGTH), which holds the old bytes
  } writers[] = {
      {"the host writes the old bytes",
       [](uint32_t at) { pica_game_write(at, get(at, LENGTH).data(), LENGTH); }},
      {"the game flushes a write, then puts the old bytes back",
       [](uint32_t at) {
         const std::vector<uint8_t> old = get(at, LENGTH);
         memset(guest_ptr(at), 0x5A, LENGTH);
         pica_game_flushed(at, at + LENGTH);
         put(at, old);
       }},
  };
  struct Use {
    const char* what;
    uint32_t picture;  // SOURCE: a drawn target's; DEST: a GPU copy's
    // What the use gives on the renderer, and on the CPU from the picture
    // as it should land (`landed`, at the picture's address).
    std::function<std::vector<uint8_t>()> run;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>& landed)> want;
  } uses[] = {
      {"the target drawn again", SOURCE,
       [&] {
         PicaGlTarget* t = synced_target(SOURCE, W, W, 0);
         drawn(t);
         pica_vk_end_list();
         pica_vk_write_back_range(SOURCE, SOURCE + SIZE);
         return get(SOURCE, SIZE);
       },
       [](const std::vector<uint8_t>& landed) { return landed; }},
      {"a copy of the target", SOURCE,
       [&] {
         run_gx(copy);
         pica_vk_write_back_range(DEST, DEST + SIZE);
         return get(DEST, SIZE);
       },
       [](const std::vector<uint8_t>& landed) { return landed; }},
      {"a down-scale of the copy", DEST,
       [&] {
         run_gx(halve);
         pica_vk_write_back_range(HALF, HALF + HALF_BYTES);
         return get(HALF, HALF_BYTES);
       },
       [&](const std::vector<uint8_t>& landed) {
         put(DEST, landed);
         CpuOnly cpu;
         run_gx(halve);
         return get(HALF, HALF_BYTES);
       }},
      {"a draw sampling the copy", DEST,
       [] {
         set_unit(2, DEST, W, W, 0);
         return texture_pixels(sample(2), W, W);
       },
       [](const std::vector<uint8_t>& landed) {
         put(FCRAM, landed);
         set_unit(0, FCRAM, W, W, 0);
         return texture_pixels(sample(0), W, W);
       }},
  };
  for (const Use& u : uses) {
    for (const Writer& w : writers) {
      SCOPED_TRACE(std::string(u.what) + ", " + w.what);
      SetUp();
      std::vector<uint8_t> landed;
      if (u.picture == SOURCE) {
        // Drawn green all over, on random bytes.
        put(SOURCE, random_bytes(SIZE, 40));
        PicaGlTarget* t = synced_target(SOURCE, W, W, 0);
        ASSERT_TRUE(t);
        const float green[4] = {0, 1, 0, 1};
        paint(t->texture, 0, 0, W, W, green);
        drawn(t);
        pica_vk_end_list();
        for (uint32_t i = 0; i < SIZE; i += 4) landed.insert(landed.end(), {0xFF, 0, 0xFF, 0});
      } else {
        // Random bytes copied on the GPU over others.
        landed = random_bytes(SIZE, 41);
        put(SOURCE, landed);
        ASSERT_TRUE(synced_target(SOURCE, W, W, 0));
        put(DEST, random_bytes(SIZE, 42));
        run_gx(copy);
        ASSERT_TRUE(slot_at(DEST)) << "copied on the CPU";
      }
      ASSERT_EQ(pica_vk_pictures_pending(u.picture, u.picture + SIZE), 1);
      const std::vector<uint8_t> old = get(u.picture + AT, LENGTH);
      std::copy(old.begin(), old.end(), landed.begin() + AT);
      w.write(u.picture + AT);
      const std::vector<uint8_t> got = u.run(), want = u.want(landed);
      ASSERT_EQ(got.size(), want.size());
      size_t apart = 0;
      for (size_t i = 0; i < got.size(); ++i) apart += got[i] != want[i];
      EXPECT_EQ(apart, 0u) << "of " << want.size();
    }
  }
}

// The GX runner skipped its copy for every TextureCopy the GPU took: a slot
// taken over for another destination writes its last result back first.
TEST_F(GlTransfers, ReusedCopySlotDeliversItsLastResultFirst) {
  const uint32_t size = 8 * 8 * 4, line = 8 * 4 * 8 / 16;
  const std::vector<uint8_t> picture = random_bytes(size, 15);
  put(VRAM, picture);
  ASSERT_TRUE(synced_target(VRAM, 8, 8, 0));
  for (uint32_t i = 0; i < PICA_GL_COPY_SLOTS + 1; ++i)
    ASSERT_EQ(pica_gl_texture_copy(VRAM, FCRAM + i * 0x1000, size, line, line), 1) << i;
  EXPECT_EQ(get(FCRAM, size), picture) << "its slot went to the ninth destination";
  EXPECT_EQ(get(FCRAM + 0x1000, size), std::vector<uint8_t>(size, 0)) << "still pending";
  EXPECT_FALSE(slot_at(FCRAM));
  // The same destination again takes its own slot.
  PicaGlCopySlot* own = slot_at(FCRAM + 0x3000);
  ASSERT_EQ(pica_gl_texture_copy(VRAM, FCRAM + 0x3000, size, line, line), 1);
  EXPECT_EQ(slot_at(FCRAM + 0x3000), own);
}

TEST_F(GlTransfers, DisplayTransferHalvesACopySlotAndListsItsDestination) {
  const uint32_t size = 256u << 16 | 400, half_bytes = 200 * 128 * 4;
  const GxCommand halve = halve_command();
  const std::vector<uint8_t> expected = halved_on_the_cpu(random_bytes(400 * 240 * 4, 9), 0);

  ASSERT_TRUE(synced_target(COPY_SOURCE, 400, 240, 0));
  run_gx(texture_copy_command(0));
  run_gx(halve);
  PicaGlCopySlot* s = slot_at(HALF_DEST);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 200u);
  EXPECT_EQ(s->height, 128u);
  EXPECT_EQ(get(HALF_DEST, 16), std::vector<uint8_t>(16, 0)) << "done on the GPU";
  pica_gl_write_back_range(HALF_DEST, HALF_DEST + half_bytes);
  const std::vector<uint8_t> got = get(HALF_DEST, half_bytes);
  size_t apart = 0;
  for (size_t i = 0; i < got.size(); ++i) apart += got[i] != expected[i];
  EXPECT_EQ(apart, 0u) << "the engine truncates each 2x2 mean";

  ASSERT_EQ(pica_gl_listed_textures.count, 1);
  EXPECT_EQ(pica_gl_listed_textures.address[0], HALF_DEST);
  pica_gl_list_texture(HALF_DEST);
  EXPECT_EQ(pica_gl_listed_textures.count, 1) << "once per address";
  for (uint32_t i = 1; i <= 16; ++i) pica_gl_list_texture(0x30000000 + i * 0x1000);
  EXPECT_EQ(pica_gl_listed_textures.count, 16);
  EXPECT_EQ(pica_gl_listed_textures.address[0], 0x30010000u) << "the 17th replaced the oldest";

  // Formats other than RGBA8, or no scaling: the GX runner's work.
  EXPECT_EQ(pica_gl_display_transfer(COPY_DEST, HALF_DEST, size, size, 0x2001020), 0);
  EXPECT_EQ(pica_gl_display_transfer(COPY_DEST, HALF_DEST, size, size, 0x20), 0);
}

// A fresh renderer with an 8 x 8 target's copy slot at `at`, made on the GPU.
void older_copy_slot(uint32_t at, uint32_t seed) {
  constexpr uint32_t kSmall = VRAM + 0x300000;
  pica_gl_reset_after_load();
  pica_gl_process_reset();
  put(kSmall, random_bytes(8 * 8 * 4, seed));
  ASSERT_TRUE(synced_target(kSmall, 8, 8, 0));
  run_gx(gx_command(4, {kSmall, at, 8 * 8 * 4, 16, 16, 0}));
  ASSERT_TRUE(slot_at(at) && slot_at(at)->valid) << "the older copy on the CPU";
}

// What a GPU down-scale makes stale: every copy slot its output reaches.
TEST_F(GlTransfers, AGpuDownScaleMakesStaleEveryCopySlotItsOutputReaches) {
  using namespace qmtest::transfer_cases;
  for (const DownScaleStale& c : DOWN_SCALE_STALE) {
    SCOPED_TRACE(c.name);
    older_copy_slot(uint32_t(int32_t(HALF_DEST) + c.older), 31);
    memset(guest_ptr(COPY_DEST), 0, 400 * 256 * 4);
    put(COPY_SOURCE, random_bytes(400 * 240 * 4, 32));
    ASSERT_TRUE(synced_target(COPY_SOURCE, 400, 240, 0));
    run_gx(texture_copy_command(0));
    run_gx(halve_command());
    ASSERT_TRUE(slot_at(HALF_DEST) && slot_at(HALF_DEST)->valid) << "down-scaled on the CPU";
    EXPECT_EQ(slot_at(uint32_t(int32_t(HALF_DEST) + c.older))->valid, c.stale ? 0u : 1u);
    pica_vk_write_back_all();
  }
}

// What a copy makes stale: the copy slots it writes into, as far as it moves.
TEST_F(GlTransfers, ACopyMakesStaleOnlyTheCopySlotsItWritesInto) {
  using namespace qmtest::transfer_cases;
  for (const CopyCut& c : COPY_CUT) {
    SCOPED_TRACE(c.name);
    older_copy_slot(uint32_t(int32_t(COPY_DEST) + c.older), 33);
    run_gx(gx_command(4, {c.source, COPY_DEST, c.size, 0, 0, 0}));
    EXPECT_EQ(slot_at(uint32_t(int32_t(COPY_DEST) + c.older))->valid, c.stale ? 0u : 1u);
    pica_vk_write_back_all();
  }
}

// A GX fill of a whole target: a GPU clear when every pixel got one value,
// else the next use uploads what guest memory holds. Either way the
// written-back bytes are the filled ones.
TEST_F(GlTransfers, FillsClearTargetsOnlyWhenEveryPixelGetsOneValue) {
  struct Row {
    const char* what;
    uint32_t format, depth, control, value;
    bool clear;
  } rows[] = {
      {"RGBA8, 32-bit", 0, 0, 2 << 8, 0x11223344, true},
      {"RGB8, 24-bit", 1, 0, 1 << 8, 0x00A0B0C0, true},
      {"RGB8, 32-bit", 1, 0, 2 << 8, 0x11223344, false},
      {"RGB565, 16-bit", 3, 0, 0, 0xF81F, true},
      {"RGB565, 32-bit of two pixels", 3, 0, 2 << 8, 0x12341234, true},
      {"RGBA4, 32-bit", 4, 0, 2 << 8, 0x11223344, false},
      {"D24S8, 32-bit", 3, 1, 2 << 8, 0x5A800000, true},
      {"D24, 32-bit", 1, 1, 2 << 8, 0x00FFFFFF, false},
      {"D24, 32-bit zero", 1, 1, 2 << 8, 0, true},
      {"D16, 16-bit", 0, 1, 0, 0x8000, true},
  };
  const uint32_t w = 64, h = 32;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const uint32_t bytes = pica_gl_pixel_bytes(r.format, r.depth), size = w * h * bytes;
    put(VRAM, random_bytes(size, 10));
    PicaGlTarget* t = synced_target(VRAM, w, h, r.format, r.depth);
    ASSERT_TRUE(t);
    run_gx(gx_command(2, {VRAM, r.value, VRAM + size, 0, 0, 0, r.control}));
    const std::vector<uint8_t> filled = get(VRAM, size);
    EXPECT_EQ(t->deferred_clear, r.clear ? 1u : 0u);
    EXPECT_EQ(t->in_sync, r.clear ? 1u : 0u);
    const uint64_t uploads = pica_vk_stats.target_uploads.load();
    ++pica_gl_frame_stamp;
    pica_gl_sync_target(t);
    EXPECT_EQ(pica_vk_stats.target_uploads.load() - uploads, r.clear ? 0u : 1u);
    memset(guest_ptr(VRAM), 0xA5, size);
    if (r.depth) t->depth_read = 1;
    drawn(t);
    pica_gl_flush();
    pica_gl_write_back_range(VRAM, VRAM + size);
    EXPECT_EQ(get(VRAM, size), filled);
    pica_gl_reset_after_load();
    pica_gl_process_reset();
  }
}

// ---------------------------------------------------------------------------
// Screen captures
// ---------------------------------------------------------------------------

constexpr uint32_t RGB8_OUT = 1 << 12;

// A 240x400 RGBA8 target (a top screen on its side) at VRAM + i * 0x60000.
PicaGlTarget* screen_target(int i, uint32_t seed) {
  const uint32_t address = VRAM + uint32_t(i) * 0x60000;
  put(address, random_bytes(240 * 400 * 4, seed));
  return synced_target(address, 240, 400, 0);
}

int find(uint32_t address, uint32_t* texture = nullptr, GLsync* fence = nullptr) {
  uint32_t t = 0;
  int32_t w = 0, h = 0;
  GLsync f = nullptr;
  int r = pica_gl_find_capture(address, &t, &w, &h, &f);
  if (texture) *texture = t;
  if (fence) *fence = f;
  return r;
}

// A flush of a drawn target's bytes that changed none of them leaves its
// picture on the GPU: a screen transfer out of it stays there.
TEST_F(GlTransfers, AFlushThatChangedNothingLeavesATargetOnTheGpu) {
  const uint32_t size = 400u << 16 | 240;
  PicaGlTarget* t = screen_target(0, 30);
  ASSERT_TRUE(t);
  drawn(t);
  pica_vk_end_list();
  ASSERT_EQ(t->readback_pending, 1u);
  pica_game_flushed(VRAM, VRAM + 240 * 400 * 4);
  EXPECT_EQ(pica_gl_screen_transfer(VRAM, FCRAM, size, size, RGB8_OUT), 1);
  EXPECT_EQ(t->in_sync, 1u);
  EXPECT_EQ(find(FCRAM), 1);
}

TEST_F(GlTransfers, ScreenBuffersBeyondEightRecycleTheirSlots) {
  const uint32_t size = 400u << 16 | 240;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(screen_target(i, 20 + i));
    EXPECT_EQ(
        pica_gl_screen_transfer(VRAM + i * 0x60000, FCRAM + i * 0x100000, size, size, RGB8_OUT), 1)
        << i;
  }
  uint32_t texture = 0;
  int32_t w = 0, h = 0;
  GLsync fence = nullptr;
  ASSERT_EQ(pica_gl_find_capture(FCRAM + 8 * 0x100000, &texture, &w, &h, &fence), 1);
  EXPECT_EQ(w, 240);
  EXPECT_EQ(h, 400);
  EXPECT_NE(fence, nullptr);
  EXPECT_EQ(find(FCRAM), 0) << "the least recently filled slot went to the ninth";
  EXPECT_EQ(find(FCRAM + 0x100000), 1);

  // A write over a capture ends it; a new screen buffer takes that slot first.
  pica_gl_invalidate_captures(FCRAM + 0x200000 + 100, FCRAM + 0x200000 + 101);
  EXPECT_EQ(find(FCRAM + 0x200000), 0);
  ASSERT_EQ(pica_gl_screen_transfer(VRAM, FCRAM + 9 * 0x100000, size, size, RGB8_OUT), 1);
  EXPECT_EQ(find(FCRAM + 0x100000), 1);
  EXPECT_EQ(find(FCRAM + 9 * 0x100000), 1);

  // What the GPU path does not take stays with the GX runner.
  EXPECT_EQ(pica_gl_screen_transfer(VRAM, FCRAM, size, size, RGB8_OUT | 1 << 8), 0);
  EXPECT_EQ(pica_gl_screen_transfer(VRAM, FCRAM, size, size, 0), 0) << "RGBA8 output";
  EXPECT_EQ(pica_gl_screen_transfer(VRAM + 0x1000, FCRAM, size, size, RGB8_OUT), 0)
      << "no target there";
}

TEST_F(GlTransfers, CaptureFencesPassBetweenThePresenterAndTheGxThread) {
  const uint32_t size = 400u << 16 | 240, out = FCRAM;
  PicaGlTarget* t = screen_target(0, 30);
  ASSERT_TRUE(t);
  const float blue[4] = {0, 0, 1, 1};
  paint(t->texture, 0, 0, 240, 400, blue);
  ASSERT_EQ(pica_gl_screen_transfer(t->address, out, size, size, RGB8_OUT), 1);

  GLsync handed = nullptr;
  std::vector<uint8_t> seen;
  std::thread presenter([&] {
    ASSERT_EQ(qmtest::gl_contexts_bind(qmtest::GL_CONTEXT_ROOT), 0);
    pica_gl_lock_captures(1);
    uint32_t texture = 0;
    int32_t w = 0, h = 0;
    GLsync fence = nullptr;
    if (pica_gl_find_capture(out, &texture, &w, &h, &fence)) {
      video_gl.WaitSync(fence, 0, GL_TIMEOUT_IGNORED);
      GLuint fb = 0;
      video_gl.GenFramebuffers(1, &fb);
      video_gl.BindFramebuffer(GL_FRAMEBUFFER, fb);
      video_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture,
                                    0);
      seen.resize(4);
      video_gl.ReadPixels(120, 200, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, seen.data());
      video_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
      video_gl.DeleteFramebuffers(1, &fb);
      handed = video_gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
      pica_gl_set_present_fence(handed);
      video_gl.Flush();
    }
    pica_gl_lock_captures(0);
    qmtest::gl_contexts_release();
  });
  presenter.join();
  EXPECT_EQ(seen, (std::vector<uint8_t>{0, 0, 255, 255}));
  ASSERT_NE(handed, nullptr);
  auto is_sync = gl<PFNGLISSYNCPROC>("glIsSync");
  EXPECT_TRUE(is_sync(handed));
  // The next transfer waits on the presenter's fence on the GPU and drops it.
  ASSERT_EQ(pica_gl_screen_transfer(t->address, out, size, size, RGB8_OUT), 1);
  EXPECT_FALSE(is_sync(handed));
}

TEST_F(GlTransfers, BottomScreenPictureIsTurnedUpright) {
  // A 240x400 target whose first 320 rows go to the bottom screen.
  const uint32_t w = 240, h = 400;
  std::vector<uint8_t> bytes(w * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = bytes.data() + pica_vk_tile_index(x, y, w) * 4;
      p[0] = 0x80;                // A
      p[1] = uint8_t(x * 7 + y);  // B
      p[2] = uint8_t(y >> 1);     // G
      p[3] = uint8_t(x);          // R
    }
  put(VRAM, bytes);
  ASSERT_TRUE(synced_target(VRAM, w, h, 0));
  const uint32_t out = FCRAM + 0x500000;
  ASSERT_EQ(pica_gl_screen_transfer(VRAM, out, 400u << 16 | 240, 320u << 16 | 240, RGB8_OUT), 1);
  video_gl.Finish();
  auto image = std::make_unique<BottomScreenImage>();
  ASSERT_EQ(pica_gl_read_bottom_capture(out, image.get()), 1);
  // Screen pixel (k, r) is guest pixel (239 - r, k) of the buffer on its side.
  for (uint32_t r = 0; r < 240; ++r)
    for (uint32_t k = 0; k < 320; ++k) {
      const uint8_t* p = image->rgba + (r * 320 + k) * 4;
      const uint32_t x = 239 - r, y = k;
      ASSERT_EQ(p[0], uint8_t(x)) << k << "," << r;
      ASSERT_EQ(p[1], uint8_t(y >> 1)) << k << "," << r;
      ASSERT_EQ(p[2], uint8_t(x * 7 + y)) << k << "," << r;
      ASSERT_EQ(p[3], 255);
    }
  auto other = std::make_unique<BottomScreenImage>();
  ASSERT_EQ(pica_gl_read_bottom_capture(0x12345678, other.get()), 1) << "the newest picture";
  EXPECT_EQ(memcmp(other->rgba, image->rgba, sizeof image->rgba), 0);
}

// A screen transfer keeps its picture on the GPU for the window; what reads
// the screen buffer gets it there in the output format, byte for byte as the
// GX runner's own transfer writes it. The target's guest bytes are gone
// before the transfer, so the picture can only come from the GPU.
TEST_F(GlTransfers, ScreenTransferReachesItsBufferWhenTheBufferIsRead) {
  struct Case {
    const char* name;
    uint32_t out_format, out_h, scale;
  };
  const Case cases[] = {{"RGB8 top screen", 1, 400, 1},
                        {"RGB8 bottom screen, a taller target", 1, 320, 1},
                        {"RGB565", 2, 400, 1},
                        {"RGB8 at scale 3", 1, 400, 3}};
  const uint32_t w = 240, h = 400, out = FCRAM + 0x300000;
  const std::vector<uint8_t> picture = random_bytes(w * h * 4, 41);
  video_set_bottom_elsewhere(1);  // the GX runner skips a bottom screen nobody shows
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t flags = c.out_format << 12;
    const uint32_t bytes = (c.out_format == 1 ? 3 : 2) * w * c.out_h;
    const GxCommand transfer = gx_command(3, {VRAM, out, h << 16 | w, c.out_h << 16 | w, flags});
    put(VRAM, picture);
    memset(guest_ptr(out), 0, bytes);
    {
      CpuOnly cpu;
      run_gx(transfer);
    }
    const std::vector<uint8_t> expected = get(out, bytes);
    memset(guest_ptr(out), 0, bytes);

    pica_gl_scale = int(c.scale);
    pica_gl_reset_after_load();
    pica_gl_process_reset();
    ASSERT_TRUE(synced_target(VRAM, w, h, 0));
    memset(guest_ptr(VRAM), 0, w * h * 4);
    run_gx(transfer);
    ASSERT_EQ(find(out), 1) << "not captured";
    // Only marked for the picture to come: the lowest bit of each channel
    // flipped (in RGB565 blue's, then red's in the high byte).
    std::vector<uint8_t> marked(bytes, 1);
    if (c.out_format == 2)
      for (uint32_t i = 1; i < bytes; i += 2) marked[i] = 8;
    EXPECT_EQ(get(out, bytes), marked) << "written before a reader came";
    pica_gl_write_back_range(out + bytes / 2, out + bytes / 2 + 1);
    EXPECT_EQ(get(out, bytes), expected);
    EXPECT_EQ(find(out), 1) << "the window keeps its capture";
  }
  video_set_bottom_elsewhere(0);
}

// A fresh renderer with a 64 x 64 target at `first` shown in RGB8 in the
// shared cases' screen buffer.
void shown_64(uint32_t first, uint32_t seed) {
  using namespace qmtest::transfer_cases;
  pica_gl_reset_after_load();
  pica_gl_process_reset();
  put(first, random_bytes(64 * 64 * 4, seed));
  ASSERT_TRUE(synced_target(first, 64, 64, 0));
  run_gx(gx_command(3, {first, SCREEN_BUFFER, SCREEN_SIZE_64, SCREEN_SIZE_64, RGB8_OUTPUT}));
  ASSERT_EQ(find(SCREEN_BUFFER), 1) << "no screen picture to start with";
}

// A transfer into a shown buffer ends its screen picture whichever road takes
// it, the CPU's over its own input too.
TEST_F(GlTransfers, ATransferOverItsOwnInputEndsTheBuffersScreenPicture) {
  using namespace qmtest::transfer_cases;
  for (const OverOwnInput& c : OVER_OWN_INPUT) {
    SCOPED_TRACE(c.name);
    shown_64(SCREEN_FIRST, 3);
    put(c.input, random_bytes(64 * 64 * 4, 4));
    ASSERT_TRUE(synced_target(c.input, 64, 64, 0));
    run_gx(gx_command(3, {c.input, SCREEN_BUFFER, SCREEN_SIZE_64, SCREEN_SIZE_64, RGB8_OUTPUT}));
    EXPECT_EQ(find(SCREEN_BUFFER), c.captured ? 1 : 0);
    pica_vk_write_back_all();
  }
}

// A GPU copy over the whole of a screen picture supersedes it: the marks it
// left in guest memory go (a byte still holding one gets its old value
// back), so what a later flush keeps there is never a shade off.
TEST_F(GlTransfers, ACopyOverAScreenPictureTakesItsMarksAway) {
  using namespace qmtest::transfer_cases;
  const uint32_t out = 64 * 64 * 3, size = 64 * 64 * 4, line = 64 * 8 * 4 / 16;
  put(SCREEN_BUFFER, std::vector<uint8_t>(size, 0x54));
  shown_64(SCREEN_FIRST, 3);
  ASSERT_EQ(get(SCREEN_BUFFER, 1)[0], 0x55) << "the screen picture left no mark";
  const uint32_t source = SCREEN_FIRST + 0x8000;
  put(source, random_bytes(size, 9));
  ASSERT_TRUE(synced_target(source, 64, 64, 0));
  run_gx(gx_command(4, {source, SCREEN_BUFFER, size, line, line, 0}));
  EXPECT_EQ(find(SCREEN_BUFFER), 0);
  EXPECT_EQ(get(SCREEN_BUFFER, out), std::vector<uint8_t>(out, 0x54));
  pica_vk_write_back_all();
  EXPECT_EQ(get(SCREEN_BUFFER, size), random_bytes(size, 9)) << "the copy's picture";
}

// The game's side writing a shown buffer ends its screen picture.
TEST_F(GlTransfers, WritesOfTheGamesSideEndTheBuffersScreenPicture) {
  using namespace qmtest::transfer_cases;
  for (const GameSideWrite& c : GAME_SIDE_WRITES) {
    SCOPED_TRACE(c.name);
    shown_64(SCREEN_FIRST, 5);
    c.write();
    EXPECT_EQ(find(SCREEN_BUFFER), c.ends ? 0 : 1);
    pica_vk_write_back_all();
  }
}

// Bytes the game writes over a screen buffer after the transfer, and a fill
// of it, are newer than the picture waiting for the buffer: they stay, and
// the picture lands around them.
TEST_F(GlTransfers, ScreenBufferWrittenAfterItsTransferKeepsTheGuestBytes) {
  const uint32_t w = 240, h = 400, out = FCRAM + 0x300000, bytes = w * h * 3;
  const GxCommand transfer = gx_command(3, {VRAM, out, h << 16 | w, h << 16 | w, 1u << 12});
  put(VRAM, random_bytes(w * h * 4, 42));
  ASSERT_TRUE(synced_target(VRAM, w, h, 0));
  std::vector<uint8_t> picture;
  {
    CpuOnly cpu;
    run_gx(transfer);
    picture = get(out, bytes);
  }
  std::vector<uint8_t> game = picture;
  game[1000] = 0x5A;
  memset(guest_ptr(out), 0, bytes);

  run_gx(transfer);
  guest_ptr(out + 1000)[0] = 0x5A;  // the game's CPU
  pica_gl_write_back_range(out, out + bytes);
  EXPECT_EQ(get(out, bytes), game);

  run_gx(transfer);
  run_gx(gx_command(2, {out, 0x11223344, out + bytes, 0, 0, 0, 0x0200}));
  const std::vector<uint8_t> filled = get(out, bytes);
  EXPECT_EQ(filled[0], 0x44);
  pica_gl_write_back_range(out, out + bytes);
  EXPECT_EQ(get(out, bytes), filled);

  // Untouched, the next transfer's picture arrives whole.
  run_gx(transfer);
  pica_gl_write_back_range(out, out + bytes);
  EXPECT_EQ(get(out, bytes), picture);
}

// A fill over a target the open batch drew into (a state the end of every
// command list keeps the GX queue out of): the picture drawn before the
// fill never lands over it, and the reader after it takes the fill.
TEST_F(GlTransfers, AFillOverATargetDrawnInTheOpenBatchComesAfterItsDraws) {
  const uint32_t side = 64, pixels = side * side, size = pixels * 4, row = side * 4 * 8 / 16;
  const uint32_t copy = FCRAM + 0x100000, screen = FCRAM + 0x300000;
  auto repeated = [](std::initializer_list<uint8_t> unit, uint32_t n) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < n; ++i) out.insert(out.end(), unit);
    return out;
  };
  const std::vector<uint8_t> filled = repeated({0x44, 0x33, 0x22, 0x11}, pixels);
  const std::vector<uint8_t> filled_rgb8 = repeated({0x33, 0x22, 0x11}, pixels);
  auto bytes_apart = [](uint32_t address, const std::vector<uint8_t>& want) {
    size_t apart = 0;
    for (size_t i = 0; i < want.size(); ++i) apart += guest_ptr(address)[i] != want[i];
    return apart;
  };
  struct Case {
    const char* reader;
    uint32_t read_at;
    const std::vector<uint8_t>& want;
    std::function<void(PicaGlTarget*)> read;
  } cases[] = {
      {"TextureCopy", copy, filled,
       [&](PicaGlTarget*) {
         run_gx(gx_command(4, {VRAM, copy, size, row, row, 0}));
       }},
      {"screen transfer", screen, filled_rgb8,
       [&](PicaGlTarget*) {
         run_gx(gx_command(3, {VRAM, screen, side << 16 | side, side << 16 | side, RGB8_OUT}));
       }},
      {"draw", VRAM, filled,
       [](PicaGlTarget* t) {
         pica_gl_sync_target(t);
         drawn(t);
         pica_gl_flush();
       }},
  };
  const float green[4] = {0, 1, 0, 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    put(VRAM, random_bytes(size, 43));
    PicaGlTarget* t = synced_target(VRAM, side, side, 0);
    ASSERT_TRUE(t);
    paint(t->texture, 0, 0, int(side), int(side), green);
    drawn(t);
    run_gx(gx_command(2, {VRAM, 0x11223344, VRAM + size, 0, 0, 0, 2 << 8}));
    c.read(t);
    pica_gl_write_back_all();
    EXPECT_EQ(bytes_apart(VRAM, filled), 0u) << "of the target's " << size;
    EXPECT_EQ(bytes_apart(c.read_at, c.want), 0u) << "of the reader's " << c.want.size();
    pica_gl_reset_after_load();
    pica_gl_process_reset();
  }
}

// Every DisplayTransfer output format as the GX runner writes it: RGBA8,
// RGB8, RGB565, RGB5A1 and RGBA4, linear rows from the top.
TEST_F(GlTransfers, LinearStoresMatchTheGxRunnerInEveryOutputFormat) {
  const uint32_t w = 16, h = 8, out = FCRAM + 0x300000;
  const std::vector<uint8_t> tiled = random_bytes(w * h * 4, 43);
  // The same pixels as R, G, B, A with GL rows from the bottom.
  std::vector<uint8_t> rgba(w * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* e = &tiled[pica_vk_tile_index(x, y, w) * 4];
      uint8_t* p = &rgba[((h - 1 - y) * w + x) * 4];
      p[0] = e[3], p[1] = e[2], p[2] = e[1], p[3] = e[0];
    }
  const uint32_t out_bytes[5] = {4, 3, 2, 2, 2};
  for (uint32_t format = 0; format < 5; ++format) {
    SCOPED_TRACE(format);
    const uint32_t n = w * h * out_bytes[format];
    put(VRAM, tiled);
    memset(guest_ptr(out), 0, n);
    {
      CpuOnly cpu;
      run_gx(gx_command(3, {VRAM, out, h << 16 | w, h << 16 | w, format << 12}));
    }
    const std::vector<uint8_t> expected = get(out, n);
    std::vector<uint8_t> stored(n);
    pica_gl_store_linear(rgba.data(), w, h, format, stored.data());
    EXPECT_EQ(stored, expected);
  }
}

// ---------------------------------------------------------------------------
// Threads without the renderer's context
// ---------------------------------------------------------------------------

// A 64x64 target at VRAM that the GPU painted red in a batch now ended: its
// read-back is pending.
PicaGlTarget* drawn_red_target() {
  PicaGlTarget* t = synced_target(VRAM, 64, 64, 0);
  if (!t) return nullptr;
  const float red[4] = {1, 0, 0, 1};
  paint(t->texture, 0, 0, 64, 64, red);
  drawn(t);
  pica_gl_flush();
  return t;
}

TEST_F(GlTransfers, OffTheGxThreadTransfersWarnOnceAndWriteBacksStayPending) {
  PicaGlTarget* t = drawn_red_target();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->readback_pending, 1u);
  const uint32_t row = 64 * 4 * 8 / 16;
  testing::internal::CaptureStderr();
  std::thread game([&] {
    pica_gl_flush();
    EXPECT_EQ(pica_gl_texture_copy(VRAM, VRAM + 0x100000, 64 * 64 * 4, row, row), 0);
    EXPECT_EQ(pica_gl_screen_transfer(VRAM, FCRAM, 64u << 16 | 64, 64u << 16 | 64, RGB8_OUT), 0);
    pica_gl_write_back_range(VRAM, VRAM + 16);
    pica_gl_write_back_range(VRAM, VRAM + 16);
    pica_gl_retire_write_backs();  // only asks the GX thread
  });
  game.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "pica_gl: called off the GX worker (ignored)\n"), 1) << err;
  EXPECT_EQ(count(err, "without a GL context"), 1) << err;
  EXPECT_EQ(t->readback_pending, 1u);
  EXPECT_EQ(guest_ptr(VRAM)[3], 0) << "nothing written by the game's thread";
  video_gl.Finish();
  pica_gl_flush();  // the GX thread's next entry retires what has signalled
  EXPECT_EQ(t->readback_pending, 0u);
  EXPECT_EQ(guest_ptr(VRAM)[3], 255);
}

// A quick save's write-back on a thread that has no context current (the
// presenter's thread that let its context go) makes the presenter's context
// current for the copy, finishes every pending picture, and lets it go.
TEST_F(GlTransfers, WriteBackAllOnAThreadWithoutAContextBorrowsThePresenters) {
  PicaGlTarget* t = drawn_red_target();
  ASSERT_TRUE(t);
  const uint32_t out = FCRAM + 0x300000;
  ASSERT_EQ(pica_gl_screen_transfer(VRAM, out, 64u << 16 | 64, 64u << 16 | 64, RGB8_OUT), 1);
  video_gl.Finish();

  static int borrowed = 0;
  borrowed = 0;
  const auto saved = pica_gl_host.bind_presenter_context;
  pica_gl_host.bind_presenter_context = [] {
    ++borrowed;
    return qmtest::gl_contexts_bind(qmtest::GL_CONTEXT_ROOT);
  };
  int current_after = -1;
  std::thread presenter([&] {
    pica_gl_write_back_all();
    current_after = pica_gl_context_current();
  });
  presenter.join();
  pica_gl_host.bind_presenter_context = saved;
  EXPECT_EQ(borrowed, 1);
  EXPECT_EQ(current_after, 0) << "the borrowed context was let go";
  EXPECT_EQ(t->readback_pending, 0u);
  EXPECT_EQ(get(VRAM, 4), (std::vector<uint8_t>{255, 0, 0, 255})) << "the target, A B G R";
  EXPECT_EQ(get(out, 3), (std::vector<uint8_t>{0, 0, 255})) << "the screen buffer, B G R";
}

}  // namespace
