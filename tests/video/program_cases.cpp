/*
 * Builds a list of shader program cases, each with input textures, a parameter block as raw bytes,
 * an output size and a check for the picture that comes back. Most checks recompute every pixel on
 * the CPU from the same block and textures, following present_reference, qm_reference or
 * composite_reference, and compare through expect_picture. The FXAA and FSR cases instead test
 * properties such as flat areas staying flat, edges softening or peaks rising. The checks run
 * after the list has been returned, so they hold their textures and blocks by value. Cases often
 * share one block that is altered between pushes, so the order of those edits matters.
 */
#include "tests/video/program_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace qmtest {
namespace {

using Vec4 = std::array<float, 4>;

// Copies the object's memory as it lies, so T must be trivially copyable and its field layout is
// what the program receives.
template <class T>
std::vector<uint8_t> bytes_of(const T& block) {
  std::vector<uint8_t> b(sizeof block);
  memcpy(b.data(), &block, sizeof block);
  return b;
}

// Rows are stored from y = 0 with four bytes per texel. Values are clamped and rounded to 8 bits:
// 0.5 becomes 128, which is about 0.502. References therefore read the stored texel back instead
// of calling fn again.
Texture make_texture(int w, int h, const std::function<Vec4(int, int)>& fn) {
  Texture t{w, h, std::vector<uint8_t>(size_t(w * h * 4))};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Vec4 c = fn(x, y);
      for (int i = 0; i < 4; ++i)
        t.rgba[size_t((y * w + x) * 4 + i)] = uint8_t(std::lround(std::clamp(c[i], 0.f, 1.f) * 255));
    }
  }
  return t;
}

// A fixed seed gives the same picture on every run. The top byte of the generator divided by 255
// survives the 8-bit rounding unchanged. Braces evaluate left to right, so the channel order is
// fixed too; an opaque texture draws three numbers per texel and a translucent one four.
Texture random_texture(int w, int h, uint32_t seed, bool opaque = true) {
  uint32_t s = seed;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return float(s >> 24) / 255.0f;
  };
  return make_texture(w, h, [&](int, int) { return Vec4{next(), next(), next(), opaque ? 1.f : next()}; });
}

Texture flat_texture(int w, int h, Vec4 c) {
  return make_texture(w, h, [&](int, int) { return c; });
}

// The linear sampler with clamp-to-edge.
Vec4 bilinear(const Texture& t, float u, float v) {
  // Texel centres lie at half positions, hence the 0.5: on a texture four wide, u = 0.5 gives x =
  // 1.5, an even mix of texels 1 and 2.
  float x = u * float(t.w) - 0.5f, y = v * float(t.h) - 0.5f;
  // Floor, not a cast: u = 0 gives x = -0.5, which must become texel -1 with fraction 0.5. A cast
  // would give texel 0 and a negative weight.
  float x0 = std::floor(x), y0 = std::floor(y);
  float fx = x - x0, fy = y - y0;
  auto texel = [&](int xi, int yi, int c) {
    // Clamping each index repeats the edge texel, so texels -1 and 0 read the same colour.
    return t.at(std::clamp(xi, 0, t.w - 1), std::clamp(yi, 0, t.h - 1), c);
  };
  Vec4 out;
  int ix = int(x0), iy = int(y0);
  for (int c = 0; c < 4; ++c) {
    float top = texel(ix, iy, c) * (1 - fx) + texel(ix + 1, iy, c) * fx;
    float bottom = texel(ix, iy + 1, c) * (1 - fx) + texel(ix + 1, iy + 1, c) * fx;
    out[c] = top * (1 - fy) + bottom * fy;
  }
  return out;
}

float luma(const Vec4& c) { return c[0] * 0.299f + c[1] * 0.587f + c[2] * 0.114f; }
float max3(const Vec4& c) { return std::max(c[0], std::max(c[1], c[2])); }
// The GLSL function of that name. a and b must differ, so the feather code calls it only for a
// width above 0.
float smoothstep(float a, float b, float x) {
  float t = std::clamp((x - a) / (b - a), 0.f, 1.f);
  return t * t * (3 - 2 * t);
}

// Where pixel (x, y) of a w x h target falls in the quad dst: 0..1 inside.
bool quad_coord(const float* dst, int w, int h, int x, int y, float* cx, float* cy) {
  // Takes the pixel centre into clip space, with row 0 next to -1. On a target eight wide, pixel 0
  // gives -0.875, which is 0.0625 across a full quad. The quad holds two opposite corners as x0,
  // y0, x1, y1 and must not have zero width or height.
  float nx = 2.f * (float(x) + 0.5f) / float(w) - 1.f, ny = 2.f * (float(y) + 0.5f) / float(h) - 1.f;
  *cx = (nx - dst[0]) / (dst[2] - dst[0]);
  *cy = (ny - dst[1]) / (dst[3] - dst[1]);
  return *cx >= 0 && *cx <= 1 && *cy >= 0 && *cy <= 1;
}

using Reference = std::function<Vec4(float cx, float cy)>;

// Every pixel inside the quad against the reference, outside it the clear
// colour (0, 0, 0, 0); at most a few differences are printed.
void expect_picture(const Picture& p, const float* dst, const Reference& ref, float tol) {
  // Counts channels, not pixels, so one wrong pixel can add up to four.
  int bad = 0;
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      float cx, cy;
      Vec4 want = quad_coord(dst, p.w, p.h, x, y, &cx, &cy) ? ref(cx, cy) : Vec4{0, 0, 0, 0};
      const float* got = p.px(x, y);
      for (int c = 0; c < 4; ++c) {
        // The tolerance is absolute up to an expected value of 1 and relative above it: 12.5 with
        // 3e-3 allows 0.0375. NaN and infinity always fail.
        bool ok = std::isfinite(got[c]) && std::fabs(got[c] - want[c]) <= tol * std::max(1.f, std::fabs(want[c]));
        // The increment runs for every failure, while only the first six are printed; the total is
        // reported at the end.
        if (!ok && bad++ < 6) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": " << got[c]
                        << ", expected " << want[c];
        }
      }
    }
  }
  EXPECT_EQ(bad, 0) << "pixels differing from the reference";
}

const float FULL[4] = {-1, -1, 1, 1};

// Leaves the target format, the Vulkan-only flag and the check at their defaults; callers set
// those they need.
ProgramCase base_case(std::string name, int program, std::vector<Texture> inputs, std::vector<uint8_t> block,
                      int ow, int oh) {
  ProgramCase pc;
  pc.name = std::move(name);
  pc.program = program;
  pc.inputs = std::move(inputs);
  pc.block = std::move(block);
  pc.out_w = ow;
  pc.out_h = oh;
  return pc;
}

// src carries the input size and then the output-to-input scale, which the sharp bilinear filter
// uses: 4 texels to 15 pixels gives 3.75. Everything else starts at zero, meaning opaque, unturned
// and without colour adjustment.
VideoPresentBlock present_block(const Texture& t, int ow, int oh, int filter) {
  VideoPresentBlock b{};
  memcpy(b.dst, FULL, sizeof FULL);
  b.src[0] = float(t.w);
  b.src[1] = float(t.h);
  b.src[2] = float(ow) / float(t.w);
  b.src[3] = float(oh) / float(t.h);
  b.mode[0] = filter;
  return b;
}

// Moves the sampling point according to the filter and then always samples bilinearly. Filter 1
// leaves the point alone. Filter 4, FXAA, has no branch here, so its cases replace the check.
Vec4 present_reference(const Texture& t, const VideoPresentBlock& b, float cx, float cy) {
  float u = cx, v = cy;
  // Output (0, 0) reads u = 1, v = 1, the buffer's last texel; the axes are swapped as well as
  // reversed.
  if (b.mode[2] == 1) {
    u = 1 - cy;
    v = 1 - cx;
  }
  float size[2] = {b.src[0], b.src[1]};
  float q[2] = {u, v};
  float uv[2] = {u, v};
  for (int i = 0; i < 2; ++i) {
    float tt = uv[i] * size[i];
    if (b.mode[0] == 0) {
      // Exactly on a texel centre the bilinear weights pick that one texel, which makes this
      // nearest filtering.
      q[i] = (std::floor(tt) + 0.5f) / size[i];
    } else if (b.mode[0] == 2) {
      // Each texel edge gets a blend band 1 / scale texels wide, about one output pixel. At 3.75
      // the region is 0.367 and the band 0.267: an edge at tt = 1 gives f = 0.5, while tt = 0.7
      // clamps to 0 and stays pure. Limiting the scale to 1 keeps the region from going negative
      // when shrinking.
      float scale = std::max(b.src[2 + i], 1.f);
      float region = 0.5f - 0.5f / scale;
      float base = std::floor(tt - 0.5f);
      float f = std::clamp((tt - 0.5f - base - region) / (1 - 2 * region), 0.f, 1.f);
      q[i] = (base + 0.5f + f) / size[i];
    }
  }
  Vec4 c = bilinear(t, q[0], q[1]);
  if (b.mode[3] == 1) {
    Vec4 a = c;
    // Gain comes first, then contrast around mid grey; saturation then works from the luma of that
    // result, not of the original. Only the final value is clamped.
    for (int i = 0; i < 3; ++i) a[i] = (c[i] * b.extra[0] - 0.5f) * b.extra[1] + 0.5f;
    float l = luma(a);
    for (int i = 0; i < 3; ++i) c[i] = std::clamp(l + (a[i] - l) * b.extra[2], 0.f, 1.f);
  }
  if (b.mode[1] == 0) c[3] = 1;
  return c;
}

ProgramCase present_case(std::string name, Texture t, VideoPresentBlock b, int ow, int oh, float tol) {
  ProgramCase pc = base_case(std::move(name), VIDEO_PROGRAM_PRESENT, {t}, bytes_of(b), ow, oh);
  // Captures copies, because the check outlives this call.
  pc.check = [t, b, tol](const Picture& p) {
    expect_picture(p, b.dst, [&](float cx, float cy) { return present_reference(t, b, cx, cy); }, tol);
  };
  return pc;
}

// Same picture as the input, texel for texel (opaque).
void expect_unchanged(const Picture& p, const Texture& t, float tol) {
  // Guards the reads below: a wider picture would index past the input. Alpha is left out because
  // the programs may force it to 1.
  ASSERT_EQ(p.w, t.w);
  for (int y = 0; y < p.h; ++y) {
    for (int x = 0; x < p.w; ++x) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(p.px(x, y)[c], t.at(x, y, c), tol) << "pixel (" << x << ", " << y << ")";
      }
    }
  }
}

// The feather's low byte is a percentage of the quad and bits 0x100 to 0x800 mark hard edges.
// Gain, key and tint fields stay zero until a case sets them, and the whole texture is the source.
VideoQmBlock qm_block(int mode, float opacity, int feather, int circle, int turns) {
  VideoQmBlock b{};
  memcpy(b.dst, FULL, sizeof FULL);
  b.src[2] = b.src[3] = 1;
  b.style[0] = opacity;
  b.style[3] = float(mode);
  b.flags[0] = feather;
  b.flags[1] = circle;
  b.flags[2] = turns;
  return b;
}

// Works in quad coordinates for the feather and the circle, but in turned coordinates for the
// source. A turn therefore rotates the picture and leaves the hard edges where they are.
Vec4 qm_reference(const Texture& t, const VideoQmBlock& b, float cx, float cy) {
  float tx = cx, ty = cy;
  switch (b.flags[2] & 3) {
    case 1: tx = cy; ty = 1 - cx; break;
    case 2: tx = 1 - cx; ty = 1 - cy; break;
    case 3: tx = 1 - cy; ty = cx; break;
    default: break;
  }
  float u = b.src[0] + (b.src[2] - b.src[0]) * tx, v = b.src[1] + (b.src[3] - b.src[1]) * ty;
  float opacity = b.style[0];
  // The mode travels as a float, so it is rounded to the nearest integer before the switch.
  int mode = int(b.style[3] + 0.5f);
  float width = float(b.flags[0] & 0xFF) / 100.f;
  float feather = 1;
  if (width > 0) {
    // Distances to the low x, low y, high x and high y edges, in the order of the hard-edge bits.
    float e[4] = {cx, cy, 1 - cx, 1 - cy};
    for (int i = 0; i < 4; ++i) {
      // Adding 1 takes an edge out of the minimum. With the low x edge hard, cx = 0.1 gives 1.1
      // against 0.9, and 0.9 is past a 0.4 feather, so the factor is 1. The opposite edge still
      // fades.
      if (b.flags[0] & (0x100 << i)) e[i] += 1;
    }
    feather = smoothstep(0, width, std::min(e[0], e[2])) * smoothstep(0, width, std::min(e[1], e[3]));
  }
  float circle = 1;
  if (b.flags[1] > 0) {
    float r = float(b.flags[1]) / 100.f;
    // A radius of 0.5 fades from full at 0.46 to nothing at 0.5. Distances are in quad fractions,
    // so a quad that is not square shows an ellipse.
    circle = 1 - smoothstep(r - 0.04f, r, std::hypot(cx - 0.5f, cy - 0.5f));
  }
  const float* col = b.color;
  // A fill returns before sampling and ignores the circle.
  if (mode == 2) return {col[0], col[1], col[2], col[3] * opacity * feather};
  Vec4 s = bilinear(t, u, v);
  float alpha = feather * circle;
  // Splits light into a colour and an alpha whose product is the light again, scaled by a. With
  // power 1, light (0.5, 0.25, 0) becomes colour (1, 0.5, 0) at coverage 0.5. A power of 0.6
  // raises the coverage of dim light and lowers the colour to match.
  auto covered = [](Vec4 lit, float a, float power) {
    float cover = std::pow(max3(lit), power);
    Vec4 r{0, 0, 0, a * cover};
    // Black has no coverage; its colour stays 0 instead of dividing by zero.
    if (cover > 0) {
      for (int i = 0; i < 3; ++i) r[i] = lit[i] / cover;
    }
    return r;
  };
  Vec4 lit{};
  switch (mode) {
    case 3:
      for (int i = 0; i < 3; ++i) lit[i] = std::min(s[i] * b.style[1], 1.f);
      return covered(lit, alpha * opacity, 0.6f);
    case 4: {
      for (int i = 0; i < 3; ++i) lit[i] = std::min(s[i] * s[3] * col[i] * col[3] * b.style[1], 1.f);
      float l = luma(lit);
      // Moves each channel towards grey: 0 keeps the colour and 1 leaves only the luma.
      for (int i = 0; i < 3; ++i) lit[i] = lit[i] + (l - lit[i]) * b.style[2];
      return covered(lit, alpha * opacity, 0.6f);
    }
    case 5:
      return {std::min(s[0] * col[0], 1.f), std::min(s[1] * col[1], 1.f), std::min(s[2] * col[2], 1.f),
              std::min(s[3] * col[3], 1.f) * alpha * opacity};
    case 6:
      // Feather, circle and opacity are already in the light here, so covered gets an alpha of 1
      // and they are not applied twice.
      for (int i = 0; i < 3; ++i) lit[i] = std::min(s[i] * s[3] * col[i] * col[3] * alpha * opacity, 1.f);
      return covered(lit, 1, 1);
    default: {
      // A brightness key: below style[1] the pixel vanishes and above style[2] it is solid. With
      // 0.3 and 0.7, a brightest channel of 0.5 gives half alpha.
      if (mode == 1) alpha *= smoothstep(b.style[1], b.style[2], max3(s));
      Vec4 r = s;
      if (mode == 0 && b.style[1] > 1) {
        // Dividing by the overshoot keeps the hue. At gain 1.6, (0.5, 0.25, 0) becomes (0.8, 0.4,
        // 0), while (1, 0.5, 0) stays as it is because its brightest channel would pass 1.
        float m = std::max(1.f, max3(s) * b.style[1]);
        for (int i = 0; i < 3; ++i) r[i] = s[i] * b.style[1] / m;
      }
      // Modes 0 and 1 discard the texture's own alpha.
      r[3] = alpha * opacity;
      return r;
    }
  }
}

ProgramCase qm_case(std::string name, Texture t, VideoQmBlock b, int ow, int oh) {
  ProgramCase pc = base_case(std::move(name), VIDEO_PROGRAM_QM, {t}, bytes_of(b), ow, oh);
  pc.check = [t, b](const Picture& p) {
    expect_picture(p, b.dst, [&](float cx, float cy) { return qm_reference(t, b, cx, cy); }, 2.5f / 255);
  };
  return pc;
}

// The composite's formulas for one pixel of game g and premultiplied overlay u.
Vec4 composite_reference(const VideoPresentBlock& b, Vec4 g, Vec4 u) {
  if (b.mode[0] == 0) {
    Vec4 c{0, 0, 0, 1};
    for (int i = 0; i < 3; ++i) {
      // The overlay is premultiplied, so it is added without another multiplication by its alpha.
      float v = g[i] * (1 - u[3]) + u[i];
      if (b.mode[1] == 1) {
        v = std::clamp(v, 0.f, 1.f);
        // The sRGB decoding curve, applied after blending; 0.5 becomes about 0.214.
        v = v < 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
      }
      c[i] = v;
    }
    return c;
  }
  float paper = b.extra[0], peak = b.extra[1], knee = b.extra[2], desat = b.extra[3];
  // Negative input would make pow return NaN.
  auto linear = [](float x) { return std::pow(std::max(x, 0.f), 2.2f); };
  float lin[3], expanded[3];
  for (int i = 0; i < 3; ++i) expanded[i] = lin[i] = linear(g[i]);
  float r = peak / paper;
  float y = lin[0] * 0.2126f + lin[1] * 0.7152f + lin[2] * 0.0722f;
  // Two of these tests guard divisions: y > 0 protects y2 / y when a negative knee lets black
  // through, and knee < 1 protects 1 - knee. With no headroom above paper white, nothing expands.
  if (y > knee && r > 1 && y > 0 && knee < 1) {
    float t = std::min((y - knee) / (1 - knee), 1.f);
    // With paper 200, peak 1000 and knee 0.75, r is 5. A luminance of 0.875 gives t = 0.5 and y2 =
    // 0.875 + 4 * 0.25 = 1.875; white reaches 5, which times 200 is the peak.
    float y2 = y + (r - 1) * t * t;
    for (int i = 0; i < 3; ++i) expanded[i] = lin[i] * y2 / y + (y2 - lin[i] * y2 / y) * desat * t;
  }
  // Highlights lose their expansion under the overlay, completely from an alpha of 0.25. The test
  // overlay's alphas of 0, 1/3, 2/3 and 1 therefore see either the full expansion or none.
  float fade = smoothstep(0, 0.25f, u[3]);
  float nits[3];
  for (int i = 0; i < 3; ++i) {
    float game = (expanded[i] + (lin[i] - expanded[i]) * fade) * paper;
    // The gamma curve applies to the straight colour, so the premultiplication is undone first and
    // the alpha put back on the next line. Zero alpha would divide by zero.
    float ui = u[3] > 0 ? linear(u[i] / u[3]) * paper : 0;
    nits[i] = game * (1 - u[3]) + ui * u[3];
  }
  Vec4 out{0, 0, 0, 1};
  if (b.mode[0] == 1) {
    // BT.709 to BT.2020 primaries. Each row sums to 1, so greys stay grey. The PQ curve that
    // follows takes luminance as a fraction of 10000 nits.
    const float m[3][3] = {{0.6274f, 0.3293f, 0.0433f}, {0.0691f, 0.9195f, 0.0114f}, {0.0164f, 0.0880f, 0.8956f}};
    for (int i = 0; i < 3; ++i) {
      float v = (m[i][0] * nits[0] + m[i][1] * nits[1] + m[i][2] * nits[2]) / 10000.f;
      float p = std::pow(std::clamp(v, 0.f, 1.f), 0.1593017578125f);
      out[i] = std::pow((0.8359375f + 18.8515625f * p) / (1 + 18.6875f * p), 78.84375f);
    }
  } else {
    // In scRGB 1.0 stands for 80 nits, so a 1000 nit peak is written as 12.5, which needs a float
    // target.
    for (int i = 0; i < 3; ++i) out[i] = nits[i] / 80.f;
  }
  return out;
}

ProgramCase composite_case(std::string name, int hdr, int srgb, float knee, Target target, float tol) {
  // Black, white, saturated and mid pixels under an overlay that is absent,
  // faint, half and full.
  Texture game = random_texture(4, 4, 7);
  // Pixel (0, 0) lies under zero overlay alpha, so black goes through the expansion uncovered.
  game.rgba[0] = game.rgba[1] = game.rgba[2] = 0;  // black
  for (int i = 4; i < 7; ++i) game.rgba[size_t(i)] = 255;  // white
  Texture ui = make_texture(4, 4, [](int x, int y) {
    // Alpha grows by column and the colour changes by row. Multiplying each colour by a keeps the
    // overlay premultiplied, as the composite expects.
    float a = float(x) / 3.f;
    float shade = float(y) / 3.f;
    return Vec4{shade * a, 0.5f * a, (1 - shade) * a, a};
  });
  VideoPresentBlock b = present_block(game, 4, 4, 0);
  // The composite reads this field as the output encoding (0 SDR, 1 HDR10, 2 scRGB), not as a
  // filter.
  b.mode[0] = hdr;
  b.mode[1] = srgb;
  b.extra[0] = 200;
  b.extra[1] = 1000;
  b.extra[2] = knee;
  b.extra[3] = 0.5f;
  ProgramCase pc = base_case(std::move(name), VIDEO_PROGRAM_COMPOSITE, {game, ui}, bytes_of(b), 4, 4);
  pc.target = target;
  pc.vulkan_only = true;
  pc.check = [game, ui, b, tol](const Picture& p) {
    expect_picture(p, b.dst, [&](float cx, float cy) {
      // Input and output are both 4x4, so a pixel centre maps straight to its texel: 0.875 * 4 =
      // 3.5 gives 3.
      int x = int(cx * 4), y = int(cy * 4);
      Vec4 g{game.at(x, y, 0), game.at(x, y, 1), game.at(x, y, 2), 1};
      Vec4 u{ui.at(x, y, 0), ui.at(x, y, 1), ui.at(x, y, 2), ui.at(x, y, 3)};
      return composite_reference(b, g, u);
    }, tol);
  };
  return pc;
}

// Takes its check from the caller, since there is no CPU reference for this filter. The output
// size goes into extra beside the usual input size and scale.
ProgramCase easu_case(std::string name, Texture t, int ow, int oh, std::function<void(const Picture&)> check) {
  VideoPresentBlock b = present_block(t, ow, oh, 0);
  b.extra[0] = float(ow);
  b.extra[1] = float(oh);
  ProgramCase pc = base_case(std::move(name), VIDEO_PROGRAM_FSR_EASU, {t}, bytes_of(b), ow, oh);
  pc.check = std::move(check);
  return pc;
}

// An upscaled ramp along one axis: flat across, never falling along it, inside
// the ramp's range and close to the ramp sampled at the output pixel's place.
void expect_upscaled_ramp(const Picture& p, int in_len, bool along_x) {
  int len = along_x ? p.w : p.h, across = along_x ? p.h : p.w;
  float step = 1.f / float(in_len - 1);
  for (int a = 0; a < across; ++a) {
    float previous = -1;
    for (int i = 0; i < len; ++i) {
      const float* c = along_x ? p.px(i, a) : p.px(a, i);
      const float* first = along_x ? p.px(i, 0) : p.px(0, i);
      // The footprint's rows weigh a little differently as the point moves across.
      EXPECT_NEAR(c[0], first[0], 3.f / 255) << "not flat across the ramp at " << i;
      EXPECT_GE(c[0], previous - 1.f / 255) << "ramp falls at " << i;
      previous = c[0];
      // The output pixel's centre in input texels. From 8 to 20, pixel 10 gives 10.5 * 0.4 - 0.5 =
      // 3.7, so about 0.529 is expected; pixel 0 gives -0.3 and clamps to 0.
      float pos = (float(i) + 0.5f) * float(in_len) / float(len) - 0.5f;
      float want = std::clamp(pos * step, 0.f, 1.f);
      EXPECT_NEAR(c[0], want, 0.3f * step) << "at " << i;
      EXPECT_NEAR(c[1], 0.5f, 1.5f / 255);
      // Blue is the mirror of red in the source, so this shows that both channels were filtered
      // with the same weights.
      EXPECT_NEAR(c[2], 1 - c[0], 2.f / 255);
      EXPECT_EQ(c[3], 1.f);
    }
  }
}

// Sharpens without resizing, so the rectangle has the texture's size and starts at pixel (ox, oy).
// For 8 texels at x = 2 in a target 12 wide, dst runs from -0.667 to 0.667.
ProgramCase rcas_case(std::string name, Texture t, int ow, int oh, float ox, float oy, std::function<void(const Picture&)> check) {
  VideoPresentBlock b = present_block(t, t.w, t.h, 0);
  b.dst[0] = 2 * ox / float(ow) - 1;
  b.dst[1] = 2 * oy / float(oh) - 1;
  b.dst[2] = 2 * (ox + float(t.w)) / float(ow) - 1;
  b.dst[3] = 2 * (oy + float(t.h)) / float(oh) - 1;
  b.extra[0] = 0;  // the strongest
  b.extra[2] = ox;
  b.extra[3] = oy;
  ProgramCase pc = base_case(std::move(name), VIDEO_PROGRAM_FSR_RCAS, {t}, bytes_of(b), ow, oh);
  pc.check = std::move(check);
  return pc;
}

}  // namespace

// A case that adds assertions first copies its old check into a local, then installs a lambda that
// calls the copy. Calling pc.check from inside the new lambda would not reach the old one.
std::vector<ProgramCase> program_cases() {
  std::vector<ProgramCase> cases;
  // One 8-bit step with a little room for float error, and three steps where filtering weights
  // come in.
  constexpr float exact = 1.01f / 255, blend = 3.f / 255;

  // "present": filters, colours, alpha and the turn of screen buffers.
  Texture rnd3 = random_texture(3, 3, 1, false);
  cases.push_back(present_case("NearestAtTexelCentres", rnd3, present_block(rnd3, 8, 7, 0), 8, 7, exact));
  {
    // The texture's random alpha must survive here; the case above forces it to 1.
    VideoPresentBlock b = present_block(rnd3, 8, 7, 0);
    b.mode[1] = 1;
    cases.push_back(present_case("NearestKeepsAlphaWhenBlending", rnd3, b, 8, 7, exact));
  }
  Texture rnd4 = random_texture(4, 4, 2);
  // At one to one, every pixel centre falls on a texel centre, so the blend fraction is 0 even
  // though the band is a whole texel wide.
  cases.push_back(present_case("SharpBilinearOneToOneIsNearest", rnd4, present_block(rnd4, 4, 4, 2), 4, 4, exact));
  {
    Texture bars = make_texture(4, 2, [](int x, int) { return Vec4{float(x & 1), 0.5f, float(~x & 1), 1}; });
    // 15 pixels over 4 texels is 3.75 each, so the three inner edges fall at 3.75, 7.5 and 11.25
    // and catch pixels 3, 7 and 11. That is where the limit of three blended pixels per row comes
    // from.
    ProgramCase pc = present_case("SharpBilinearBlendsOnlyTheEdgeBand", bars, present_block(bars, 15, 8, 2), 15, 8, blend);
    auto reference = pc.check;
    pc.check = [reference](const Picture& p) {
      reference(p);
      for (int y = 0; y < p.h; ++y) {
        int blended = 0;
        for (int x = 0; x < p.w; ++x) blended += p.px(x, y)[0] > 0.02f && p.px(x, y)[0] < 0.98f;
        EXPECT_GE(blended, 1) << "row " << y << " has no blend at all";
        EXPECT_LE(blended, 3) << "row " << y << ": more than one pixel per texel edge";
      }
    };
    cases.push_back(pc);
    cases.push_back(present_case("Linear", bars, present_block(bars, 15, 8, 1), 15, 8, blend));
  }
  {
    VideoPresentBlock b = present_block(rnd4, 4, 4, 0);
    b.mode[3] = 1;
    b.extra[0] = b.extra[1] = b.extra[2] = 1;
    ProgramCase pc = present_case("ColourAdjustmentOfOnesIsIdentity", rnd4, b, 4, 4, exact);
    // Compares with the input itself, so the identity does not rest on the reference formula.
    pc.check = [rnd4](const Picture& p) { expect_unchanged(p, rnd4, exact); };
    cases.push_back(pc);
    b.extra[0] = 1.2f;
    b.extra[1] = 0.8f;
    b.extra[2] = 0.5f;
    cases.push_back(present_case("ColourAdjustment", rnd4, b, 4, 4, 1.5f / 255));
  }
  {
    Texture tall = random_texture(2, 3, 3);
    // Width and height swap because the picture is turned a quarter.
    VideoPresentBlock b = present_block(tall, 3, 2, 0);
    b.mode[2] = 1;
    ProgramCase pc = present_case("RotateTurnsAScreenBufferUpright", tall, b, 3, 2, exact);
    auto reference = pc.check;
    pc.check = [reference, tall](const Picture& p) {
      reference(p);
      // The buffer's last texel is the picture's top left.
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(p.px(0, 0)[c], tall.at(1, 2, c), exact);
    };
    cases.push_back(pc);
  }
  for (auto [name, tex] : {std::pair{"FxaaLeavesAFlatImage", flat_texture(6, 6, {0.3f, 0.6f, 0.9f, 0.5f})},
                           std::pair{"FxaaLeavesALowContrastImage",
                                     make_texture(6, 6, [](int x, int y) {
                                       // The two greys are five 8-bit steps apart, so averaging
                                       // them would move a pixel by more than the tolerance and be
                                       // noticed.
                                       float v = ((x + y) & 1) ? 0.52f : 0.50f;
                                       return Vec4{v, v, v, 1};
                                     })}}) {
    ProgramCase pc = present_case(name, tex, present_block(tex, 6, 6, 4), 6, 6, exact);
    pc.check = [tex = tex](const Picture& p) {  // clang 14 captures no bindings
      expect_unchanged(p, tex, exact);
      // The flat input has an alpha of 0.5, so this 1 has to come from the program.
      EXPECT_EQ(p.px(2, 2)[3], 1.f) << "FXAA draws opaque";
    };
    cases.push_back(pc);
  }
  {
    Texture diagonal = make_texture(8, 8, [](int x, int y) {
      float v = x > y ? 1.f : 0.f;
      return Vec4{v, v, v, 1};
    });
    ProgramCase pc = present_case("FxaaSmoothsADiagonalEdge", diagonal, present_block(diagonal, 8, 8, 4), 8, 8, exact);
    pc.check = [diagonal](const Picture& p) {
      int changed = 0;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          float got = p.px(x, y)[0];
          EXPECT_TRUE(got >= 0 && got <= 1);
          // Within two pixels of the diagonal the filter may do as it likes; beyond that the
          // picture must stay as it was.
          if (std::abs(x - y) > 2) {
            EXPECT_NEAR(got, diagonal.at(x, y, 0), exact) << "far from the edge";
          }
          changed += std::fabs(got - diagonal.at(x, y, 0)) > 0.05f;
        }
      }
      EXPECT_GT(changed, 0);
    };
    cases.push_back(pc);
  }

  // "qm": feather, hard edges, circle, turns and the modes.
  Texture rnd8 = random_texture(8, 8, 4, false);
  cases.push_back(qm_case("QmFeatherZeroDrawsTheSourceAtOpacity", rnd8, qm_block(0, 0.75f, 0, 0, 0), 8, 8));
  cases.push_back(qm_case("QmFeather", rnd8, qm_block(0, 1, 40, 0, 0), 16, 16));
  // Hard at low x and low y, so only the two opposite sides fade.
  cases.push_back(qm_case("QmHardEdgesStopTheFeather", rnd8, qm_block(0, 1, 40 | 0x100 | 0x200, 0, 0), 16, 16));
  {
    ProgramCase pc = qm_case("QmAllEdgesHard", rnd8, qm_block(0, 0.5f, 40 | 0xF00, 0, 0), 16, 16);
    auto reference = pc.check;
    pc.check = [reference](const Picture& p) {
      reference(p);
      // With a soft edge the corners would be almost transparent; hard edges leave them at the
      // plain opacity.
      EXPECT_NEAR(p.px(0, 0)[3], 0.5f, 1.f / 255);
      EXPECT_NEAR(p.px(15, 15)[3], 0.5f, 1.f / 255);
    };
    cases.push_back(pc);
  }
  {
    ProgramCase pc = qm_case("QmCircle", rnd8, qm_block(0, 1, 0, 50, 0), 16, 16);
    auto reference = pc.check;
    pc.check = [reference](const Picture& p) {
      reference(p);
      // The corner pixel is about 0.66 from the centre, well outside the radius, and pixel (8, 8)
      // is only about 0.04 away.
      EXPECT_EQ(p.px(0, 0)[3], 0.f);
      EXPECT_NEAR(p.px(8, 8)[3], 1.f, 1.f / 255);
    };
    cases.push_back(pc);
  }
  {
    VideoQmBlock b = qm_block(2, 0.5f, 0, 0, 0);
    const float colour[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    memcpy(b.color, colour, sizeof colour);
    cases.push_back(qm_case("QmFill", rnd8, b, 8, 8));
  }
  for (int turns = 1; turns <= 3; ++turns)
    cases.push_back(qm_case("QmTurn" + std::to_string(turns), rnd8, qm_block(0, 1, 0, 0, turns), 8, 8));
  {
    ProgramCase pc = qm_case("QmTurnTwoIsUpsideDownAndMirrored", rnd8, qm_block(0, 1, 0, 0, 2), 8, 8);
    // Checks the texels directly rather than through the reference, so a turn that both sides got
    // wrong would still show.
    pc.check = [rnd8](const Picture& p) {
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(p.px(x, y)[c], rnd8.at(7 - x, 7 - y, c), exact);
        }
      }
    };
    cases.push_back(pc);
  }
  {
    VideoQmBlock b = qm_block(0, 1, 0, 0, 0);
    const float colour[4] = {0.9f, 0.5f, 0.7f, 0.8f};
    memcpy(b.color, colour, sizeof colour);
    // Part of the source, six texels by six drawn into six pixels by six: the
    // modes that divide by coverage need exact samples.
    b.src[0] = 0.25f;
    // The source covers x from 0.25 to 1 and y from 0 to 0.75 of eight texels, which is six each
    // way.
    b.src[3] = 0.75f;
    // One block serves the next six cases, and whatever a step does not set carries over. style[1]
    // is a gain in modes 0, 3 and 4 but the lower key limit in mode 1, so it changes with the
    // mode.
    b.style[1] = 1.6f;
    cases.push_back(qm_case("QmGainInModeZero", rnd8, b, 6, 6));
    b.style[1] = 0.3f;
    b.style[2] = 0.7f;
    b.style[3] = 1;
    cases.push_back(qm_case("QmKeyInModeOne", rnd8, b, 6, 6));
    b.style[1] = 1.5f;
    b.style[3] = 3;
    cases.push_back(qm_case("QmLightInModeThree", rnd8, b, 6, 6));
    b.style[2] = 0.4f;
    b.style[3] = 4;
    cases.push_back(qm_case("QmTintedLightInModeFour", rnd8, b, 6, 6));
    b.style[3] = 5;
    cases.push_back(qm_case("QmTintInModeFive", rnd8, b, 6, 6));
    // An opacity below 1 shows that this mode scales the light by it.
    b.style[0] = 0.7f;
    b.style[3] = 6;
    cases.push_back(qm_case("QmAdditiveInModeSix", rnd8, b, 6, 6));
  }

  // The composite, into the swapchain formats.
  cases.push_back(composite_case("CompositeSdr", 0, 0, 0.75f, Target::RGBA16F, 2e-3f));
  cases.push_back(composite_case("CompositeUndoesSrgb", 0, 1, 0.75f, Target::RGBA16F, 2e-3f));
  // The tolerance is one and a half steps of a 10-bit channel.
  cases.push_back(composite_case("CompositeHdr10", 1, 0, 0.75f, Target::RGB10A2, 1.5f / 1023));
  cases.push_back(composite_case("CompositeScRgb", 2, 0, 0.75f, Target::RGBA16F, 3e-3f));
  // With a knee below zero even black passes the knee test, so this case covers the division by
  // luminance.
  cases.push_back(composite_case("CompositeNegativeKneeKeepsBlackFinite", 2, 0, -0.5f, Target::RGBA16F, 3e-3f));
  cases.push_back(composite_case("CompositeKneeOfOneExpandsNothing", 2, 0, 1.0f, Target::RGBA16F, 3e-3f));

  // FSR.
  cases.push_back(easu_case("EasuKeepsAConstant", flat_texture(6, 6, {0.3f, 0.5f, 0.7f, 1}), 15, 15,
                            [](const Picture& p) {
                              for (int y = 0; y < p.h; ++y) {
                                for (int x = 0; x < p.w; ++x) {
                                  EXPECT_NEAR(p.px(x, y)[0], 0.3f, 1.5f / 255);
                                  EXPECT_NEAR(p.px(x, y)[1], 0.5f, 1.5f / 255);
                                  EXPECT_NEAR(p.px(x, y)[2], 0.7f, 1.5f / 255);
                                }
                              }
                            }));
  // Red rises from 0 to 1, blue falls and green stays at 0.5. Four texels across, drawn to 10,
  // match the 8 to 20 scale of the long axis.
  auto ramp = [](int n, bool along_x) {
    return make_texture(along_x ? n : 4, along_x ? 4 : n, [n, along_x](int x, int y) {
      float v = float(along_x ? x : y) / float(n - 1);
      return Vec4{v, 0.5f, 1 - v, 1};
    });
  };
  cases.push_back(easu_case("EasuUpscalesARampAlongX", ramp(8, true), 20, 10,
                            [](const Picture& p) { expect_upscaled_ramp(p, 8, true); }));
  cases.push_back(easu_case("EasuUpscalesARampAlongY", ramp(8, false), 10, 20,
                            [](const Picture& p) { expect_upscaled_ramp(p, 8, false); }));
  for (auto [name, v] : {std::pair{"RcasLeavesAFlatImage", 0.5f}, std::pair{"RcasLeavesFlatBlack", 0.f},
                         std::pair{"RcasLeavesFlatWhite", 1.f}}) {
    // The channels differ, and v of 0 or 1 puts at least one of them at an end of the range, where
    // sharpening could overshoot.
    Texture t = flat_texture(6, 6, {v, v * 0.5f, 1 - v * 0.5f, 1});
    cases.push_back(rcas_case(name, t, 6, 6, 0, 0, [t](const Picture& p) { expect_unchanged(p, t, exact); }));
  }
  {
    Texture spike = make_texture(8, 8, [](int x, int y) {
      float v = x == 3 && y == 3 ? 0.8f : 0.5f;
      return Vec4{v, v, v, 1};
    });
    // Drawn at (2, 3) of a larger target: texels are fetched from the rectangle's origin.
    cases.push_back(rcas_case("RcasSharpensAPeakAtTheRectangle", spike, 12, 12, 2, 3, [](const Picture& p) {
      // Texel (3, 3) lands at (2 + 3, 3 + 3). Pixels (5, 5) and (4, 6) are direct neighbours, and
      // (8, 9) is texel (6, 6), out of the peak's reach.
      EXPECT_GT(p.px(5, 6)[0], 0.85f) << "the peak rises";
      EXPECT_LT(p.px(5, 5)[0], 0.48f) << "its neighbours fall";
      EXPECT_LT(p.px(4, 6)[0], 0.48f);
      EXPECT_NEAR(p.px(8, 9)[0], 0.5f, exact) << "away from it nothing changes";
      EXPECT_EQ(p.px(1, 6)[3], 0.f) << "outside the rectangle";
      EXPECT_EQ(p.px(5, 2)[3], 0.f);
    }));
  }
  return cases;
}

}  // namespace qmtest
