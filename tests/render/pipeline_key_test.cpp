// Pipeline keys from register settings, no device: the masks of every
// specialisation word, blend and write-mask rules, lighting words, the depth,
// stencil and cull state with its static word, and the older stored form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "gpu/gpu.h"
#include "render/pica_vk_internal.h"

namespace {

class PipelineKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
    pica_vk = PicaVkDevice{};
    pica_vk.depth_has_stencil = 1;
    pica_vk_static_ds = 0;
    pica_vk_targets.depth = nullptr;
    depth_ = RenderTarget{};
    depth_.is_depth = 1;
    depth_.format = 3;
    for (const char* s : {"ZUM_VK_NOSPEC", "ZUM_VK_NOCULL"}) unsetenv(s);
    pica_vk_reread_key_switches();
  }
  void TearDown() override {
    pica_vk_targets.depth = nullptr;
    for (const char* s : {"ZUM_VK_NOSPEC", "ZUM_VK_NOCULL"}) unsetenv(s);
    pica_vk_reread_key_switches();
  }

  static PipelineKey key(int gpu_fetch = 1) {
    PipelineKey k;
    memset(&k, 0xA5, sizeof k);  // every byte the build leaves would show
    pica_vk_build_pipeline_key(&k, reinterpret_cast<VkShaderModule>(uintptr_t(0x1234)),
                               gpu_fetch);
    return k;
  }
  static DepthStencilState ds() {
    DepthStencilState s;
    pica_vk_depth_stencil_state(&s);
    return s;
  }
  void bind_depth(int format = 3) {
    depth_.format = format;
    pica_vk_targets.depth = &depth_;
  }

  RenderTarget depth_;
};

uint32_t& R(int index) { return PicaRegisterFile[index]; }

TEST_F(PipelineKeyTest, EveryWordKeepsOnlyItsMask) {
  struct Row {
    int reg, word;
    uint32_t mask;
  };
  const Row rows[] = {
      {0x0C0, 1, 0x0FFF0FFF},  {0x0C8, 2, 0x0FFF0FFF},  {0x0D0, 3, 0x0FFF0FFF},
      {0x0D8, 4, 0x0FFF0FFF},  {0x0F0, 5, 0x0FFF0FFF},  {0x0F8, 6, 0x0FFF0FFF},
      {0x0C1, 7, 0x00777FFF},  {0x0C9, 8, 0x00777FFF},  {0x0D1, 9, 0x00777FFF},
      {0x0D9, 10, 0x00777FFF}, {0x0F1, 11, 0x00777FFF}, {0x0F9, 12, 0x00777FFF},
      {0x0C2, 13, 0x000F000F}, {0x0CA, 14, 0x000F000F}, {0x0D2, 15, 0x000F000F},
      {0x0DA, 16, 0x000F000F}, {0x0F2, 17, 0x000F000F}, {0x0FA, 18, 0x000F000F},
      {0x0C4, 19, 0x00030003}, {0x0CC, 20, 0x00030003}, {0x0D4, 21, 0x00030003},
      {0x0DC, 22, 0x00030003}, {0x0F4, 23, 0x00030003}, {0x0FC, 24, 0x00030003},
      {0x0E0, 25, 0x0001FF07}, {0x104, 26, 0x71},       {0x080, 27, 0x2007},
      {0x06D, 29, 1},
  };
  for (const Row& r : rows) {
    SetUp();
    R(r.reg) = 0xFFFFFFFF;
    PipelineKey k = key();
    SCOPED_TRACE(r.reg);
    for (int w = 0; w < PICA_SPEC_WORDS; ++w)
      EXPECT_EQ(k.spec[w], w == r.word ? r.mask : w == SC_ON ? 1u : 0u) << "word " << w;
  }
  // Constant colours (0x0C3), the alpha reference and the combiner buffer
  // colour (0x0FD) take no part.
  SetUp();
  R(0x0C3) = R(0x0FD) = 0xFFFFFFFF;
  R(0x104) = 0xFF00;
  const PipelineKey a = key();
  SetUp();
  const PipelineKey b = key();
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

TEST_F(PipelineKeyTest, BorderFlagsOfEnabledUnits) {
  struct Row {
    uint32_t units, p0, p1, p2, texen;
  };
  const uint32_t S1 = 1u << 12, T1 = 1u << 8;
  const Row rows[] = {
      {0x0, S1 | T1, S1 | T1, S1 | T1, 0},  // no unit enabled: no flags
      {0x1, S1, 0, 0, 0x1 | 1u << 16},
      {0x1, T1, 0, 0, 0x1 | 1u << 17},
      {0x7, 0, S1, T1, 0x7 | 1u << 18 | 1u << 21},
      {0x2, S1 | T1, 0, 0, 0x2},  // unit 0's border is not looked at
      {0x1, 2u << 12 | 3u << 8, 0, 0, 0x1},  // repeat and mirror
      {0x1, 5u << 12 | 5u << 8, 0, 0, 0x1 | 3u << 16},  // 5 clamps to the border too
      {0x1, 7u << 12 | 4u << 8, 0, 0, 0x1},
  };
  for (const Row& r : rows) {
    SetUp();
    R(0x080) = r.units;
    R(0x083) = r.p0;
    R(0x093) = r.p1;
    R(0x09B) = r.p2;
    EXPECT_EQ(key().spec[SC_TEXEN], r.texen) << r.units << " " << r.p0;
  }
  // One reading for the sampler and the key.
  const int expect[8] = {0, 1, 2, 3, 0, 1, 2, 2};
  for (uint32_t m = 0; m < 8; ++m) {
    EXPECT_EQ(pica_texture_wrap(m << 12 | (7 - m) << 8, 0), expect[m]);
    EXPECT_EQ(pica_texture_wrap(m << 8 | (7 - m) << 12, 1), expect[m]);
  }
}

TEST_F(PipelineKeyTest, BlendAndWriteMask) {
  R(0x113) = 0xF;
  R(0x107) = 0xA00;  // mask 0xA
  R(0x100) = 0x100;
  R(0x101) = 0x76543210;
  PipelineKey k = key();
  EXPECT_EQ(k.blend_on, 1);
  EXPECT_EQ(k.blend_func, 0x76543210u);
  EXPECT_EQ(k.write_mask, 0xA);
  R(0x113) = 0;  // colour writes off wins over blending
  EXPECT_EQ(key().write_mask, 0);

  R(0x113) = 0xF;
  R(0x100) = 0;
  struct Row {
    uint32_t op;
    uint8_t mask;
  };
  const Row ops[] = {{0, 0xA}, {3, 0xA}, {5, 0xA}, {6, 0}};
  testing::internal::CaptureStderr();
  for (const Row& o : ops) {
    R(0x102) = o.op;
    k = key();
    EXPECT_EQ(k.blend_on, 0);
    EXPECT_EQ(k.blend_func, 0u);  // not blending: the function is left out
    EXPECT_EQ(k.write_mask, o.mask) << o.op;
  }
  R(0x102) = 5;
  key();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica: logic op 5 drawn as Copy\n");
}

TEST_F(PipelineKeyTest, FlagsAndFragmentDepth) {
  EXPECT_EQ(key(1).gpu_fetch, 1);
  EXPECT_EQ(key(0).gpu_fetch, 0);
  EXPECT_EQ(key().has_depth, 0);
  bind_depth();
  EXPECT_EQ(key().has_depth, 1);
  EXPECT_EQ(key().vs_module, 0x1234u);

  struct Row {
    uint32_t zbuf, scale, offset;
    uint8_t no_depth;
  };
  const Row rows[] = {
      {1, 0xBF0000, 0, 1},           {1, 0xFFBF0000, 0xFF800000, 1},  // high bits ignored
      {0, 0xBF0000, 0, 0},           {1, 0x3F0000, 0, 0},
      {1, 0xBF0000, 0x000001, 0},    {1, 0xBF0000, 0x400000, 0},
  };
  for (const Row& r : rows) {
    R(0x06D) = r.zbuf;
    R(0x04D) = r.scale;
    R(0x04E) = r.offset;
    EXPECT_EQ(key().no_frag_depth, r.no_depth) << std::hex << r.scale << " " << r.offset;
  }
  R(0x06D) = 0;
  pica_vk.debug_mode = PICA_VK_DBG_NOFRAGDEPTH;
  EXPECT_EQ(key().no_frag_depth, 1);
}

// Lighting config c, one light (number 0): the disable bits that join the
// config-1 mask, and the in-use mask with every table enabled.
struct LightRow {
  uint32_t config;
  uint32_t config1_mask;
  uint32_t in_use;
};
constexpr uint32_t B(int n) { return 1u << n; }
constexpr uint32_t LIGHT0 = B(8) | B(24);
const LightRow LIGHT_ROWS[] = {
    {0, LIGHT0 | B(16) | B(20), 0x0F000F0F},
    {1, LIGHT0 | B(16) | B(19) | B(20), 0x0F00FF0F},
    {2, LIGHT0 | B(16) | B(17) | B(20), 0x0F000FFF},
    {3, LIGHT0 | B(17) | B(19) | B(20), 0x0F00FFF0},
    {4, LIGHT0, 0x00000F00},
    {5, LIGHT0 | B(16) | B(17) | B(20) | B(21) | B(22), 0x0FFF0FFF},
    {6, LIGHT0 | B(16) | B(19) | B(20) | B(21) | B(22), 0x0FFFFF0F},
    {7, LIGHT0 | B(16) | B(17) | B(19) | B(20), 0x0F00FFFF},
    {8, LIGHT0 | B(16) | B(17) | B(19) | B(20) | B(21) | B(22), 0x0FFFFFFF},
    {9, LIGHT0, 0x00000F00},  // no such config: no table
};

TEST_F(PipelineKeyTest, LightingConfigs) {
  pica_vk.light_spec = 1;
  for (const LightRow& r : LIGHT_ROWS) {
    SCOPED_TRACE(r.config);
    for (uint32_t disabled : {0u, 0xFFFFFFFFu}) {
      SetUp();
      pica_vk.light_spec = 1;
      R(0x08F) = 1;
      R(0x1C3) = 0xFFFFFF0F | r.config << 4;
      R(0x1C4) = disabled;
      R(0x1D0) = R(0x1D1) = R(0x1D2) = 0xFFFFFFFF;
      R(0x149) = 0xFFFFFFFF;  // light 0's config
      const PipelineKey k = key();
      const uint32_t in_use = disabled ? 0 : r.in_use;
      EXPECT_EQ(k.spec[SC_LIGHT], 1u);
      EXPECT_EQ(k.spec[SC_LNUM], 0u);
      EXPECT_EQ(k.spec[SC_LPERM], 0u);
      EXPECT_EQ(k.spec[SC_LCFG], 0xFu);
      EXPECT_EQ(k.spec[SC_LC1], disabled & r.config1_mask);
      EXPECT_EQ(k.spec[SC_LABS], in_use & 0x02222222u);
      EXPECT_EQ(k.spec[SC_LIN], in_use & 0x07777777u);
      EXPECT_EQ(k.spec[SC_LSCL], in_use & 0x07777777u);
      // Bits 2-3 of config 0 count only with the table of config-byte bit 3.
      const uint32_t m0 = 0x78C000F0u | ((in_use & 0xF000) ? 0x0Cu : 0u);
      EXPECT_EQ(k.spec[SC_LC0], R(0x1C3) & m0);
    }
  }
  // Without bits 28-29 of config 0 the smaller mask applies.
  SetUp();
  pica_vk.light_spec = 1;
  R(0x08F) = 1;
  R(0x1C3) = 0xCFFFFF1F;
  EXPECT_EQ(key().spec[SC_LC0], 0xCFFFFF1Fu & 0x080000FCu);
}

TEST_F(PipelineKeyTest, LightsInUse) {
  pica_vk.light_spec = 1;
  R(0x08F) = 1;
  R(0x1C3) = 4 << 4;  // no tables
  R(0x1C2) = 2;       // three lights
  R(0x1D9) = 0x76543;  // order 3, 4, 5
  R(0x1C4) = B(8 + 4) | ((0xFFFFFFFFu << 16) & ~B(24 + 3));
  for (int l = 0; l < 8; ++l) R(0x149 + 16 * l) = 0x10u + uint32_t(l);
  R(0x1D0) = R(0x1D1) = R(0x1D2) = 0xFFFFFFFF;
  const PipelineKey k = key();
  EXPECT_EQ(k.spec[SC_LNUM], 2u);
  EXPECT_EQ(k.spec[SC_LPERM], 0x543u);
  EXPECT_EQ(k.spec[SC_LCFG], 0x543u << 12);
  const uint32_t mask = B(11) | B(12) | B(13) | B(27) | B(28) | B(29);
  EXPECT_EQ(k.spec[SC_LC1], R(0x1C4) & mask);
  // Lights 3 and 5 have their spot table on, so its nibble is in use.
  EXPECT_EQ(k.spec[SC_LIN], 0x700u);

  // A light switched off by register 0x1C6, or lighting off: no words.
  R(0x1C6) = 1;
  PipelineKey off = key();
  for (int w = SC_LIGHT; w <= SC_LCFG; ++w)
    if (w != SC_ZBUF) {
      EXPECT_EQ(off.spec[w], 0u) << w;
    }
}

TEST_F(PipelineKeyTest, LightingWithoutSpecialisationAndDebugModes) {
  R(0x08F) = 1;
  R(0x1C3) = 0xFFFFFFFF;
  R(0x1C4) = R(0x1D0) = R(0x1D1) = R(0x1D2) = R(0x1D9) = R(0x149) = 0xFFFFFFFF;
  R(0x1C2) = 7;
  R(0x080) = 7;
  pica_vk.light_spec = 0;
  PipelineKey k = key();
  EXPECT_EQ(k.spec[SC_LIGHT], 1u);
  EXPECT_EQ(k.spec[SC_LNUM], PICA_SC_LNUM_UNSPECIALISED);
  for (int w : {30, 31, 33, 34, 35, 36, 37}) EXPECT_EQ(k.spec[w], 0u) << w;

  // The shared words are always built specialised when asked.
  uint32_t words[PICA_SPEC_WORDS];
  pica_spec_words(words, 1);
  EXPECT_EQ(words[SC_LNUM], 7u);
  EXPECT_NE(words[SC_LPERM], 0u);

  pica_vk.light_spec = 1;
  pica_vk.debug_mode = PICA_VK_DBG_NOLIGHT;
  k = key();
  for (int w = SC_LIGHT; w <= SC_LCFG; ++w)
    if (w != SC_ZBUF) {
      EXPECT_EQ(k.spec[w], 0u) << w;
    }
  EXPECT_EQ(k.spec[SC_TEXEN], 7u);
  pica_vk.debug_mode = PICA_VK_DBG_NOTEX;
  k = key();
  EXPECT_EQ(k.spec[SC_TEXEN], 0u);
  EXPECT_EQ(k.spec[SC_LNUM], 7u);
}

TEST_F(PipelineKeyTest, NoSpecialisationLeavesEveryWordZero) {
  setenv("ZUM_VK_NOSPEC", "1", 1);
  pica_vk_reread_key_switches();
  std::mt19937 rng(7);
  for (int i = 0x080; i < 0x200; ++i) R(i) = rng();
  R(0x100) |= 0x100;  // blending: no logic-op lines
  R(0x113) = 0xF;
  const PipelineKey a = key();
  for (int w = 0; w < PICA_SPEC_WORDS; ++w) EXPECT_EQ(a.spec[w], 0u) << w;
  R(0x0C0) ^= 0x123;  // another combiner set-up
  R(0x0F9) ^= 0x777;
  R(0x08F) ^= 1;
  const PipelineKey b = key();
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
}

TEST_F(PipelineKeyTest, SameRegistersGiveTheSameBytes) {
  std::mt19937 rng(11);
  pica_vk.light_spec = 1;
  for (int round = 0; round < 200; ++round) {
    for (uint32_t& r : PicaRegisterFile) r = rng();
    R(0x100) |= 0x100;  // blending: no logic-op lines
    pica_vk_static_ds = round & 1;
    bind_depth(round % 4);
    PipelineKey a, b;
    memset(&a, 0x00, sizeof a);
    memset(&b, 0xFF, sizeof b);
    pica_vk_build_pipeline_key(&a, VK_NULL_HANDLE, 1);
    pica_vk_build_pipeline_key(&b, VK_NULL_HANDLE, 1);
    ASSERT_EQ(memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(a.zero[0] | a.zero[1] | a.zero[2], 0);
    for (uint8_t flag : {a.blend_on, a.has_depth, a.gpu_fetch, a.no_frag_depth})
      EXPECT_LE(flag, 1);
  }
}

TEST_F(PipelineKeyTest, DepthStencilState) {
  // Cull: 1 back faces, 2 front faces, 0 and 3 none.
  const int32_t cull[4] = {0, 2, 1, 0};
  for (uint32_t c = 0; c < 4; ++c) {
    R(0x040) = 0xFFFFFFFC | c;
    EXPECT_EQ(ds().cull_mode, cull[c]);
  }
  setenv("ZUM_VK_NOCULL", "1", 1);
  pica_vk_reread_key_switches();
  R(0x040) = 1;
  EXPECT_EQ(ds().cull_mode, 0);

  // PICA compare functions to Vulkan's.
  const int32_t compare[8] = {0, 7, 2, 5, 1, 3, 4, 6};
  bind_depth();
  R(0x114) = 3;
  for (uint32_t f = 0; f < 8; ++f) {
    R(0x107) = 1 | f << 4;
    R(0x105) = 1 | f << 4;
    DepthStencilState s = ds();
    EXPECT_EQ(s.depth_compare_op, compare[f]);
    EXPECT_EQ(s.stencil_compare_op, compare[f]);
  }

  struct Row {
    bool depth_bound;
    uint32_t r114, r115, r107;
    uint8_t test, write;
    int32_t op;  // only with the test
  };
  const Row rows[] = {
      {true, 3, 0, 1 | 4 << 4 | 1 << 12, 1, 1, 1},
      {true, 1, 0, 1 | 4 << 4, 1, 0, 1},
      {true, 0, 2, 4 << 4 | 1 << 12, 1, 1, 7},  // write without the test: always
      {true, 3, 3, 4 << 4, 0, 0, -1},
      {true, 0, 0, 1 | 1 << 12, 0, 0, -1},     // no depth access
      {false, 3, 3, 1 | 1 << 12, 0, 0, -1},    // no depth target
  };
  for (const Row& r : rows) {
    pica_vk_targets.depth = r.depth_bound ? &depth_ : nullptr;
    R(0x114) = r.r114;
    R(0x115) = r.r115;
    R(0x107) = r.r107;
    DepthStencilState s = ds();
    EXPECT_EQ(s.depth_test, r.test) << std::hex << r.r107;
    EXPECT_EQ(s.depth_write, r.write) << std::hex << r.r107;
    if (r.op >= 0) {
      EXPECT_EQ(s.depth_compare_op, r.op);
    }
  }

  // Stencil only with a stencil format, depth access, the enable bit and a
  // PICA depth target of format 3.
  bind_depth(3);
  R(0x114) = 3;
  R(0x115) = 3;
  R(0x105) = 0x11223351;  // enable, compare 5, write mask 0x33, ref 0x22, mask 0x11
  R(0x106) = 0x765;
  DepthStencilState s = ds();
  EXPECT_EQ(s.stencil_test, 1);
  EXPECT_EQ(s.stencil_compare_op, 3);
  EXPECT_EQ(s.stencil_write_mask, 0x33);
  EXPECT_EQ(s.stencil_reference, 0x22);
  EXPECT_EQ(s.stencil_compare_mask, 0x11);
  EXPECT_EQ(s.stencil_fail_op, 5);
  EXPECT_EQ(s.stencil_depth_fail_op, 6);
  EXPECT_EQ(s.stencil_pass_op, 7);
  R(0x115) = 0;  // no depth-stencil writes: no stencil writes
  EXPECT_EQ(ds().stencil_write_mask, 0);
  EXPECT_EQ(ds().stencil_test, 1);
  bind_depth(2);
  EXPECT_EQ(ds().stencil_test, 0);
  bind_depth(3);
  pica_vk.depth_has_stencil = 0;
  EXPECT_EQ(ds().stencil_test, 0);
  pica_vk.depth_has_stencil = 1;
  R(0x105) = 0x11223350;
  EXPECT_EQ(ds().stencil_test, 0);
}

TEST_F(PipelineKeyTest, StaticAndDynamicDepthStencilWord) {
  bind_depth(3);
  R(0x040) = 1;                          // back-face culling
  R(0x114) = R(0x115) = 3;
  R(0x107) = 1 | 6 << 4 | 1 << 12;       // greater, write
  R(0x105) = 0xFFFFFF01 | 2 << 4;        // stencil equal
  R(0x106) = 0x321;
  EXPECT_EQ(key().ds_state, 0u);  // dynamic: whatever the registers say
  pica_vk_static_ds = 1;
  const uint32_t full = 0x80000000u | 2 | 1u << 2 | 1u << 3 | 4u << 4 | 1u << 7 | 2u << 8 |
                        1u << 11 | 2u << 14 | 3u << 17;
  EXPECT_EQ(key().ds_state, full);

  // Ops and compares stay out while their test is off.
  R(0x105) &= ~1u;
  EXPECT_EQ(key().ds_state, 0x80000000u | 2 | 1u << 2 | 1u << 3 | 4u << 4);
  R(0x107) = 6 << 4;
  R(0x040) = 0;
  EXPECT_EQ(key().ds_state, 0x80000000u);
  // Stencil reference and masks are never part of the key.
  R(0x105) = 0x00000001 | 2 << 4;
  uint32_t a = key().ds_state;
  R(0x105) = 0xABCDEF01 | 2 << 4;
  EXPECT_EQ(key().ds_state, a);
}

TEST(PipelineKeyOldForm, ConvertedUnlessLit) {
  uint8_t old[PICA_OLD_KEY_BYTES];
  for (int i = 0; i < 144; ++i) old[i] = uint8_t(i + 1);
  memset(old + 17, 0, 3);
  const uint32_t unlit = 0;
  memcpy(old + 20 + 4 * SC_LIGHT, &unlit, 4);
  PipelineKey k;
  memset(&k, 0xEE, sizeof k);
  ASSERT_EQ(pica_convert_old_key(old, &k), 0);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&k);
  EXPECT_EQ(memcmp(b, old, 17), 0);
  EXPECT_EQ(b[17] | b[18] | b[19], 0);
  EXPECT_EQ(memcmp(b + 20, old + 20, 120), 0);
  for (int w = 30; w < PICA_SPEC_WORDS; ++w) EXPECT_EQ(k.spec[w], 0u) << w;
  EXPECT_EQ(memcmp(&k.ds_state, old + 140, 4), 0);

  const uint32_t lit = 1;
  memcpy(old + 20 + 4 * SC_LIGHT, &lit, 4);
  EXPECT_EQ(pica_convert_old_key(old, &k), -1);
}

}  // namespace
