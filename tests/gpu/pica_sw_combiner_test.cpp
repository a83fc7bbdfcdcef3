// Texture combiners and fragment lighting of the software path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "gpu/gpu_internal.h"
#include "tools/mkscenes/pica_scene.h"

namespace {

constexpr uint32_t kStage[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};

// A stage: colour sources, alpha sources, operands, functions, scales.
void stage(int i, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t function, uint32_t operands = 0,
           uint32_t a1 = 0xFF, uint32_t a_function = 0xFF, uint32_t scale = 0,
           uint32_t constant = 0) {
  if (a1 == 0xFF) a1 = c1;
  if (a_function == 0xFF) a_function = function;
  uint32_t* r = PicaRegisterFile + kStage[i];
  r[0] = c1 | c2 << 4 | c3 << 8 | a1 << 16 | c2 << 20 | c3 << 24;
  r[1] = operands;
  r[2] = function | a_function << 16;
  r[3] = constant;
  r[4] = scale;
}

// Stages 1-5 pass the previous output on.
void pass_on_from(int first) {
  for (int i = first; i < 6; ++i) stage(i, 15, 0, 0, 0);
}

PicaSwFragmentInputs inputs() {
  PicaSwFragmentInputs in{};
  const float t[3][4] = {{0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.6f, 0.7f, 0.8f}, {0.9f, 1, 0, 0.25f}};
  memcpy(in.texture, t, sizeof t);
  const float p[4] = {0.2f, 0.4f, 0.6f, 0.8f}, s[4] = {0.3f, 0.3f, 0.3f, 0.3f},
              v[4] = {0.75f, 0.5f, 0.25f, 0.5f};
  memcpy(in.primary, p, 16);
  memcpy(in.secondary, s, 16);
  memcpy(in.vertex, v, 16);
  return in;
}

void expect_color(const float got[4], float r, float g, float b, float a, const char* what) {
  EXPECT_NEAR(got[0], r, 1e-5f) << what;
  EXPECT_NEAR(got[1], g, 1e-5f) << what;
  EXPECT_NEAR(got[2], b, 1e-5f) << what;
  EXPECT_NEAR(got[3], a, 1e-5f) << what;
}

struct Combiner : testing::Test {
  void SetUp() override { memset(PicaRegisterFile, 0, sizeof PicaRegisterFile); }
};

TEST_F(Combiner, PassingOnTextureZero) {
  stage(0, 3, 0, 0, 0);
  pass_on_from(1);
  float out[4];
  pica_sw_tev(inputs(), out);
  expect_color(out, 0.1f, 0.2f, 0.3f, 0.4f, "texture 0");
}

TEST_F(Combiner, StageZeroSourceFifteenReadsItsThirdSource) {
  stage(0, 15, 0, 4, 0);  // colour source 1 is 15: becomes texture 1
  pass_on_from(1);
  float out[4];
  pica_sw_tev(inputs(), out);
  expect_color(out, 0.5f, 0.6f, 0.7f, 0.8f, "source 15 as source 3");
  stage(0, 15, 0, 15, 0);  // the third is 15 too: nothing before stage 0
  pica_sw_tev(inputs(), out);
  expect_color(out, 0, 0, 0, 0, "no previous output");
}

TEST_F(Combiner, EverySourceOperandAndFunction) {
  const PicaSwFragmentInputs in = inputs();
  struct Case {
    const char* what;
    uint32_t c1, c2, c3, function, operands, scale, constant;
    float want[4];
  } cases[] = {
      {"vertex", 0, 0, 0, 0, 0, 0, 0, {0.75f, 0.5f, 0.25f, 0.5f}},
      {"primary", 1, 0, 0, 0, 0, 0, 0, {0.2f, 0.4f, 0.6f, 0.8f}},
      {"secondary", 2, 0, 0, 0, 0, 0, 0, {0.3f, 0.3f, 0.3f, 0.3f}},
      {"texture 2", 5, 0, 0, 0, 0, 0, 0, {0.9f, 1, 0, 0.25f}},
      {"constant",
       14,
       0,
       0,
       0,
       0,
       0,
       0x80402010,
       {16 / 255.f, 32 / 255.f, 64 / 255.f, 128 / 255.f}},
      {"unused source", 7, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0}},
      {"1 - rgb, 1 - alpha", 3, 0, 0, 0, 0x1 | 0x1 << 12, 0, 0, {0.9f, 0.8f, 0.7f, 0.6f}},
      {"alpha, red", 3, 0, 0, 0, 0x2 | 0x2 << 12, 0, 0, {0.4f, 0.4f, 0.4f, 0.1f}},
      {"1 - alpha, 1 - red", 3, 0, 0, 0, 0x3 | 0x3 << 12, 0, 0, {0.6f, 0.6f, 0.6f, 0.9f}},
      {"red, green", 3, 0, 0, 0, 0x4 | 0x4 << 12, 0, 0, {0.1f, 0.1f, 0.1f, 0.2f}},
      {"green, 1 - blue", 3, 0, 0, 0, 0x8 | 0x7 << 12, 0, 0, {0.2f, 0.2f, 0.2f, 0.7f}},
      {"1 - blue, blue", 3, 0, 0, 0, 0xD | 0x6 << 12, 0, 0, {0.7f, 0.7f, 0.7f, 0.3f}},
      {"operand 6 is rgb", 3, 0, 0, 0, 0x6, 0, 0, {0.1f, 0.2f, 0.3f, 0.4f}},
      {"modulate", 3, 0, 0, 1, 0, 0, 0, {0.075f, 0.1f, 0.075f, 0.2f}},
      {"add", 3, 0, 0, 2, 0, 0, 0, {0.85f, 0.7f, 0.55f, 0.9f}},
      {"add signed", 3, 0, 0, 3, 0, 0, 0, {0.35f, 0.2f, 0.05f, 0.4f}},
      {"interpolate", 3, 0, 4, 4, 0, 0, 0, {0.425f, 0.32f, 0.285f, 0.42f}},
      {"subtract", 0, 3, 0, 5, 0, 0, 0, {0.65f, 0.3f, 0, 0.1f}},
      {"multiply-add", 3, 0, 4, 8, 0, 0, 0, {0.575f, 0.7f, 0.775f, 1}},
      {"add-multiply", 3, 0, 4, 9, 0, 0, 0, {0.425f, 0.42f, 0.385f, 0.72f}},
      {"functions 10-15 take source 1", 3, 0, 0, 12, 0, 0, 0, {0.1f, 0.2f, 0.3f, 0.4f}},
      {"scale 2 and 4", 3, 0, 0, 0, 0, 1 | 2u << 16, 0, {0.2f, 0.4f, 0.6f, 1}},
      {"scale 8 before the clamp", 3, 0, 0, 0, 0, 3 | 3u << 16, 0, {0.8f, 1, 1, 1}},
  };
  for (const Case& k : cases) {
    stage(0, k.c1, k.c2, k.c3, k.function, k.operands, 0xFF, 0xFF, k.scale, k.constant);
    pass_on_from(1);
    float out[4];
    pica_sw_tev(in, out);
    expect_color(out, k.want[0], k.want[1], k.want[2], k.want[3], k.what);
  }
}

TEST_F(Combiner, DotProducts) {
  // Texture 1 (0.5, 0.6, 0.7) against texture 0 made (1, 1, 0.75).
  PicaSwFragmentInputs in = inputs();
  in.texture[0][0] = 1, in.texture[0][1] = 1, in.texture[0][2] = 0.75f;
  const float d = 4 * (0 + 0.1f * 0.5f + 0.2f * 0.25f);  // 0.4
  stage(0, 4, 3, 0, 6);                                  // DOT3 into rgb; alpha function 6 takes u1
  pass_on_from(1);
  float out[4];
  pica_sw_tev(in, out);
  expect_color(out, d, d, d, 0.8f, "dot3 rgb");
  stage(0, 4, 3, 0, 7, 0, 0xFF, 0);  // DOT3 into rgba: the alpha function is not used
  pica_sw_tev(in, out);
  expect_color(out, d, d, d, d, "dot3 rgba");
}

TEST_F(Combiner, TheBufferLagsOneStage) {
  PicaRegisterFile[0x0FD] = 0xFF0000FF;              // initial buffer: red, alpha 1
  PicaRegisterFile[0x0E0] = 0x1u << 8 | 0x1u << 12;  // stage 0 writes the buffer
  stage(0, 3, 0, 0, 0);                              // texture 0
  stage(1, 13, 0, 0, 0);                             // buffer: still the initial colour
  float out[4];
  pass_on_from(2);
  pica_sw_tev(inputs(), out);
  expect_color(out, 1, 0, 0, 1, "stage 1 sees the register");
  stage(1, 4, 0, 0, 0);
  stage(2, 13, 0, 0, 0);  // stage 2 sees stage 0's output
  pass_on_from(3);
  pica_sw_tev(inputs(), out);
  expect_color(out, 0.1f, 0.2f, 0.3f, 0.4f, "stage 2 sees stage 0");
  stage(0, 0, 0, 0, 0);
  PicaRegisterFile[0x0E0] = 0x2u << 8;  // stage 1 writes colour only
  stage(1, 4, 0, 0, 0);
  stage(2, 15, 0, 0, 0);
  stage(3, 13, 0, 0, 0);  // stage 3 sees stage 1's colour, the register's alpha
  pass_on_from(4);
  pica_sw_tev(inputs(), out);
  expect_color(out, 0.5f, 0.6f, 0.7f, 1, "stage 3 sees stage 1");
  // And stage 0 sees a buffer of zeros.
  stage(0, 13, 0, 0, 0);
  pass_on_from(1);
  pica_sw_tev(inputs(), out);
  expect_color(out, 0, 0, 0, 0, "stage 0 buffer");
}

// --- Lighting -------------------------------------------------------------

uint32_t light_color(uint32_t r, uint32_t g, uint32_t b) { return r << 20 | g << 10 | b; }

struct Lighting : testing::Test {
  void SetUp() override {
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
    memset(PicaLookupTables.lighting, 0, sizeof PicaLookupTables.lighting);
    uint32_t* r = PicaRegisterFile;
    r[0x1C3] = 4u << 4;                   // configuration 4: no table
    r[0x1C4] = 0xFFu << 8 | 0xFFu << 24;  // no spot or distance attenuation
    r[0x1D9] = 0;                         // place 0: light 0
    light(0, 0, 0, 1, false);
  }
  // Light n at position p, white diffuse, ambient 0x20, specular 0 0x40.
  static void light(int n, float x, float y, float z, bool directional, uint32_t config = 0) {
    uint32_t* l = PicaRegisterFile + 0x140 + 16 * n;
    l[0] = light_color(0x40, 0x40, 0x40);
    l[1] = 0;
    l[2] = light_color(255, 255, 255);
    l[3] = light_color(0x20, 0x20, 0x20);
    l[4] = pica_scene_f16(x) | pica_scene_f16(y) << 16;
    l[5] = pica_scene_f16(z);
    l[9] = (directional ? 1 : 0) | config;
  }
  static void run(const float quat[4], const float view[3], float primary[4], float secondary[4]) {
    const float tex[3][4] = {};
    pica_sw_light_fragment(quat, view, tex, primary, secondary);
  }
};

const float kIdentity[4] = {0, 0, 0, 1};
const float kNoView[3] = {0, 0, 0};

TEST_F(Lighting, ConfigurationFourUsesNoTable) {
  // Directional light straight along the normal: diffuse 1, ambient 0x20; D0 = 1.
  light(0, 0, 0, 1, true);
  PicaLookupTables.lighting[0][255] = 0x123;  // would change D0 if read
  float p[4], s[4];
  run(kIdentity, kNoView, p, s);
  expect_color(p, 1, 1, 1, 1, "primary");
  expect_color(s, 0x40 / 255.f, 0x40 / 255.f, 0x40 / 255.f, 1, "secondary: specular 0 x 1");
}

TEST_F(Lighting, AOneSidedLightFacingAwayAddsOnlyItsAmbient) {
  light(0, 0, 0, -1, true);
  float p[4], s[4];
  run(kIdentity, kNoView, p, s);
  const float a = 0x20 / 255.f;
  expect_color(p, a, a, a, 1, "one-sided");
  light(0, 0, 0, -1, true, 2);  // two-sided: |L . N|
  run(kIdentity, kNoView, p, s);
  expect_color(p, 1, 1, 1, 1, "two-sided");
  // Clamped highlights: no specular where L . N is 0.
  light(0, 0, 0, -1, true);
  PicaRegisterFile[0x1C3] |= 1u << 27;
  run(kIdentity, kNoView, p, s);
  expect_color(s, 0, 0, 0, 1, "clamped highlight");
}

TEST_F(Lighting, TheQuaternionRotatesTheNormal) {
  // Light along +x; the normal (0, 0, 1) turned 90 degrees about y faces +x.
  light(0, 1, 0, 0, true);
  const float h = std::sqrt(0.5f);
  const float quat[4] = {0, h * 3, 0, h * 3};  // not normalised: it is normalised first
  float p[4], s[4];
  run(quat, kNoView, p, s);
  expect_color(p, 1, 1, 1, 1, "rotated");
  run(kIdentity, kNoView, p, s);
  const float a = 0x20 / 255.f;
  expect_color(p, a, a, a, 1, "unrotated");
}

TEST_F(Lighting, DistanceAttenuationAtOrAboveOneUsesEntry255WithFractionOne) {
  uint32_t* r = PicaRegisterFile;
  r[0x1C4] = 0xFFu << 8 | 0xFEu << 24;  // distance attenuation on for light 0
  light(0, 0, 0, 1, false);
  uint32_t* l = r + 0x140;
  l[10] = pica_scene_f20(0.5f);  // bias
  l[11] = pica_scene_f20(0.5f);  // scale: distance 1 gives s = 1
  // Entry 255: value 2048 / 4095 minus difference 1023 / 2047.
  PicaLookupTables.lighting[16][255] = 2048u | 1023u << 12 | 1u << 23;
  float p[4], s[4];
  const float view[3] = {0, 0, -2};  // |P + V| = 1
  run(kIdentity, view, p, s);
  const float att = 2048 / 4095.f - 1023 / 2047.f;
  const float a = 0x20 / 255.f;
  // Diffuse: L = P + V = (0, 0, -1): one-sided 0; ambient scaled.
  expect_color(p, a * att, a * att, a * att, 1, "attenuated ambient");
  // Below 0: index 0, fraction 0.
  l[10] = pica_scene_f20(-4);
  PicaLookupTables.lighting[16][0] = 4095;
  run(kIdentity, view, p, s);
  expect_color(p, a, a, a, 1, "entry 0");
}

TEST_F(Lighting, TablesAndTheirInputs) {
  uint32_t* r = PicaRegisterFile;
  r[0x1C3] = 0u << 4;  // configuration 0: D0 and RR
  light(0, 0, 0, 1, true);
  // D0 indexed by N . L (selector 3), unsigned, scale 2; entry 255 = 0.25 + 0.
  r[0x1D1] = 3;
  r[0x1D2] = 1;
  PicaLookupTables.lighting[0][255] = 1024;
  // L . N = 1: index 255 with fraction 1 (difference 0).
  float p[4], s[4];
  run(kIdentity, kNoView, p, s);
  const float d0 = 1024 / 4095.f * 2;
  expect_color(s, 0x40 / 255.f * d0, 0x40 / 255.f * d0, 0x40 / 255.f * d0, 1, "D0");
  // Signed input: r = 1 gives j = 127 and fraction 1 at entry 127.
  r[0x1D0] = 2;
  PicaLookupTables.lighting[0][127] = 2048 | 10u << 12;
  run(kIdentity, kNoView, p, s);
  const float d0s = (2048 / 4095.f + 10 / 2047.f) * 2;
  EXPECT_NEAR(s[0], 0x40 / 255.f * d0s, 1e-5f);
  // Turned off in configuration register 1: D0 = 1.
  r[0x1C4] |= 1u << 16;
  run(kIdentity, kNoView, p, s);
  EXPECT_NEAR(s[0], 0x40 / 255.f, 1e-6f);
}

// A NaN normal (a game's damaged quaternion) indexes every table at entry 0,
// signed or not, and gives colours in range rather than NaN.
TEST_F(Lighting, ANaNNormalReadsEntryZero) {
  uint32_t* r = PicaRegisterFile;
  r[0x1C3] = 0u << 4;  // configuration 0: D0 and RR
  light(0, 0, 0, 1, true);
  r[0x1D1] = 3;  // D0 by N . L
  r[0x1D2] = 0;
  PicaLookupTables.lighting[0][0] = 2048;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float quat[4] = {nan, 0, 0, 1};
  for (uint32_t signed_input : {0u, 2u}) {
    r[0x1D0] = signed_input;
    float p[4], s[4];
    run(quat, kNoView, p, s);
    EXPECT_NEAR(s[0], 0x40 / 255.f * 2048 / 4095.f, 1e-6f) << "signed " << signed_input;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::isnan(p[i]) || std::isnan(s[i])) << i;
  }
}

TEST_F(Lighting, FresnelFeedsTheAlphasAndTheGeometricFactorScalesSpecular) {
  uint32_t* r = PicaRegisterFile;
  r[0x1C3] = 1u << 4 | 1u << 2 | 1u << 3;  // configuration 1 (D0 FR RR), FR into both alphas
  r[0x1C4] = 0xFFu << 8 | 0xFFu << 24 | 1u << 16 | 1u << 20;  // D0 and RR off: FR alone
  r[0x1D1] = 3u << 12;                                        // FR by N . L
  PicaLookupTables.lighting[3][255] = 2047;
  light(0, 0, 0, 1, true, 4);  // geometric factor on specular 0
  float p[4], s[4];
  run(kIdentity, kNoView, p, s);
  EXPECT_NEAR(p[3], 2047 / 4095.f, 1e-6f);
  EXPECT_NEAR(s[3], 2047 / 4095.f, 1e-6f);
  // H = L (no view): H . H = 1, l = 1: g = 1. Half the light's angle: l < H . H.
  EXPECT_NEAR(s[0], 0x40 / 255.f, 1e-6f);
  const float h = std::sqrt(0.5f);
  light(0, h, 0, h, true, 4);
  run(kIdentity, kNoView, p, s);
  EXPECT_NEAR(s[0], 0x40 / 255.f * h, 1e-5f);  // g = l / 1
}

TEST_F(Lighting, ANormalMapReplacesTheNormal) {
  uint32_t* r = PicaRegisterFile;
  r[0x1C3] = 4u << 4 | 0u << 22 | 1u << 28;  // bump from unit 0, normal map
  light(0, 1, 0, 0, true);
  float tex[3][4] = {{1, 0.5f, 0.5f, 1}};  // (1, 0, z): z rebuilt as 0
  float p[4], s[4];
  pica_sw_light_fragment(kIdentity, kNoView, tex, p, s);
  expect_color(p, 1, 1, 1, 1, "normal +x");
  r[0x1C3] |= 3u << 22;  // unit 3: no bump
  pica_sw_light_fragment(kIdentity, kNoView, tex, p, s);
  const float a = 0x20 / 255.f;
  expect_color(p, a, a, a, 1, "no bump");
}

}  // namespace
