// The scene corpus: small complete PICA command lists that exercise
// clipping, depth, textures, combiners, lighting, fog, blending, stencil,
// logic operations and every colour format. Positions are given in clip
// space and passed through a short vertex program, so a scene depends only on
// the PICA state it writes.
#include <cmath>
#include <cstring>

#include "tools/mkscenes/pica_scene.h"

namespace {

constexpr uint32_t kList = 0x14000000;
constexpr uint32_t kVertices = 0x14100000;
constexpr uint32_t kIndices = 0x14180000;
constexpr uint32_t kTexture0 = 0x14200000;
constexpr uint32_t kTexture1 = 0x14300000;
constexpr uint32_t kColor = 0x1F000000;
constexpr uint32_t kDepth = 0x1F200000;

// Guest addresses as the registers hold them (physical / 8).
uint32_t physical8(uint32_t guest) {
  const uint32_t physical = guest >= 0x1F000000 ? guest - 0x07000000 : guest + 0x0C000000;
  return physical / 8;
}

// Where each shaded value goes (output map slots).
enum Semantic : uint32_t {
  kPosition = 0x03020100,
  kQuaternion = 0x07060504,
  kColour = 0x0B0A0908,
  kTexcoord0 = 0x1F1F0D0C,
  kTexcoord1 = 0x1F1F0F0E,
  kView = 0x1F141312,
  kTexcoord2 = 0x1F1F1716,
};

// Shader words: MOV o<i>, v<i> for each attribute, DP4 for a transform.
constexpr uint32_t kMovDescriptor = 0xF | 0x1Bu << 5;
uint32_t mov(uint32_t out, uint32_t in) { return 0x13u << 26 | out << 21 | in << 12 | 0; }
constexpr uint32_t kEnd = 0x22u << 26;

struct Attribute {
  uint32_t components;
  Semantic semantic;
};

// Stage sources are three nibbles, source 1 lowest: 0x0EF is previous (15)
// with the constant (14).
class Builder {
 public:
  // clear: the 32-bit pattern the colour buffer is filled with, as stored
  // (RGBA8: alpha in the low byte).
  Builder(const char* name, const char* description, uint32_t width, uint32_t height,
          uint32_t format = 0, uint32_t clear = 0x202020FFu, uint32_t colour = kColor)
      : width_(width), height_(height) {
    s_.name = name;
    s_.description = description;
    s_.picture_address = colour;
    s_.picture_format = format;
    s_.picture_width = width;
    s_.picture_height = height;
    static constexpr uint32_t kBytes[5] = {4, 3, 2, 2, 2};
    s_.fills.push_back({colour, width * height * kBytes[format], clear});
    s_.fills.push_back({kDepth, width * height * 4, 0xFFFFFFFFu});
    l_.write(0x11D, physical8(colour));
    l_.write(0x11C, physical8(kDepth));
    l_.write(0x117, format << 16);
    l_.write(0x116, 3);
    l_.write(0x11E, width | (height - 1) << 12);
    l_.write(0x040, 0);
    // The viewport covers the target; depth = -z / w.
    l_.write(0x041, pica_scene_f24(float(width) / 2));
    l_.write(0x043, pica_scene_f24(float(height) / 2));
    l_.write(0x04D, pica_scene_f24(-1));
    l_.write(0x04E, 0);
    l_.write(0x068, 0);
    l_.write(0x06D, 1);
    l_.write(0x113, 0xF);
    l_.write(0x100, 0);  // logic operation copy, no blending
    l_.write(0x102, 3);
    l_.write(0x107, 0xF00);  // all channels, no depth test
    l_.write(0x114, 0);
    l_.write(0x115, 0);
    l_.write(0x080, 0);
    for (int i = 0; i < 6; ++i) stage(i, i == 0 ? 0x000 : 0x00F, 0, 0);
    l_.write(0x0E0, 0);
  }

  PicaListBuilder& list() { return l_; }

  // The depth buffer at another address than the scenes' own.
  void depth_at(uint32_t address) {
    s_.fills[1].address = address;
    l_.write(0x11C, physical8(address));
  }

  // Depth test (function) and writes on the D24S8 buffer.
  void depth(uint32_t function, bool write = true) {
    l_.write(0x114, 3);
    l_.write(0x115, write ? 3 : 0);
    l_.write(0x107, 0xF00 | 1 | function << 4 | (write ? 1u << 12 : 0));
  }

  // Combiner stage i: colour sources (three nibbles) also used for alpha,
  // operands, function for both; scale and constant.
  void stage(int i, uint32_t sources, uint32_t operands, uint32_t function, uint32_t constant = 0,
             uint32_t scale = 0, int alpha_sources = -1, int alpha_function = -1) {
    static constexpr uint32_t kBase[6] = {0x0C0, 0x0C8, 0x0D0, 0x0D8, 0x0F0, 0x0F8};
    const uint32_t as = alpha_sources < 0 ? sources : uint32_t(alpha_sources);
    const uint32_t af = alpha_function < 0 ? function : uint32_t(alpha_function);
    l_.consecutive(kBase[i], {sources | as << 16, operands, function | af << 16, constant, scale});
  }

  // Vertices of the given attributes, interleaved floats, through a
  // pass-through program.
  void vertices(const std::vector<Attribute>& attributes, const std::vector<float>& data) {
    const uint32_t n = uint32_t(attributes.size());
    uint32_t formats = 0, codes = 0, stride = 0;
    for (uint32_t i = 0; i < n; ++i) {
      formats |= (3 | (attributes[i].components - 1) << 2) << (4 * i);
      codes |= i << (4 * i);
      stride += attributes[i].components * 4;
    }
    PicaSceneBlock block{kVertices, std::vector<uint8_t>(data.size() * 4)};
    memcpy(block.bytes.data(), data.data(), block.bytes.size());
    s_.memory.push_back(std::move(block));
    l_.write(0x200, physical8(kVertices));
    l_.write(0x201, formats);
    l_.write(0x202, (n - 1) << 28);
    l_.consecutive(0x203, {0, codes, stride << 16 | n << 28});
    for (uint32_t j = 1; j < 12; ++j) l_.consecutive(0x203 + 3 * j, {0, 0, 0});
    std::vector<uint32_t> program;
    for (uint32_t i = 0; i < n; ++i) program.push_back(mov(i, i));
    program.push_back(kEnd);
    shader(program, {kMovDescriptor});
    std::vector<uint32_t> maps;
    for (const Attribute& a : attributes) maps.push_back(a.semantic);
    l_.write(0x04F, n);
    l_.consecutive(0x050, maps);
    l_.write(0x2BD, (1u << n) - 1);
  }

  void shader(const std::vector<uint32_t>& program, const std::vector<uint32_t>& descriptors) {
    l_.write(0x2CB, 0);
    l_.repeat(0x2CC, program);
    l_.write(0x2D5, 0);
    l_.repeat(0x2D6, descriptors);
    l_.write(0x2BA, 0x7FFF0000);
    l_.write(0x2BB, 0x76543210);
    l_.write(0x2BC, 0xFEDCBA98);
  }

  // A texture for unit 0 or 1: tiled bytes at its own address.
  void texture(int unit, uint32_t format, uint32_t w, uint32_t h, std::vector<uint8_t> bytes,
               uint32_t params = 0, uint32_t border = 0) {
    const uint32_t address = unit == 0 ? kTexture0 : kTexture1;
    s_.memory.push_back({address, std::move(bytes)});
    texture_at(unit, address, format, w, h, params, border);
  }
  // A texture for unit 0 or 1 that guest memory already holds.
  void texture_at(int unit, uint32_t address, uint32_t format, uint32_t w, uint32_t h,
                  uint32_t params = 0, uint32_t border = 0) {
    const uint32_t base = unit == 0 ? 0x081 : 0x091;
    l_.write(base, border);
    l_.write(base + 1, w << 16 | h);
    l_.write(base + 2, params);
    l_.write(base + 4, physical8(address));
    l_.write(unit == 0 ? 0x08E : 0x096, format);
  }

  void draw(uint32_t count, uint32_t topology = 0, uint32_t first = 0) {
    l_.write(0x227, 0);
    l_.write(0x228, count);
    l_.write(0x22A, first);
    l_.write(0x25E, topology << 8, 0x2);
    l_.write(0x22E, 1);
  }

  void draw_indexed(const std::vector<uint16_t>& indices, uint32_t topology) {
    PicaSceneBlock block{kIndices, std::vector<uint8_t>(indices.size() * 2)};
    memcpy(block.bytes.data(), indices.data(), block.bytes.size());
    s_.memory.push_back(std::move(block));
    l_.write(0x227, (kIndices - kVertices) | 0x80000000u);
    l_.write(0x228, uint32_t(indices.size()));
    l_.write(0x22A, 0);
    l_.write(0x25E, topology << 8, 0x2);
    l_.write(0x22F, 1);
  }

  PicaScene finish() {
    s_.list_address = kList;
    s_.list = l_.words();
    return s_;
  }

 private:
  PicaScene s_;
  PicaListBuilder l_;
  uint32_t width_, height_;
};

// Tiled texel offset of (x, y) with y in stored rows (bottom-up).
uint32_t texel_index(uint32_t x, uint32_t y, uint32_t width) {
  static constexpr uint8_t kX[8] = {0, 1, 4, 5, 16, 17, 20, 21};
  static constexpr uint8_t kY[8] = {0, 2, 8, 10, 32, 34, 40, 42};
  return ((y >> 3) * (width >> 3) + (x >> 3)) * 64 + kX[x & 7] + kY[y & 7];
}

// An RGBA8 texture from a function of the picture's (x, y), y from the top.
template <typename F>
std::vector<uint8_t> rgba8_texture(uint32_t w, uint32_t h, F color) {
  std::vector<uint8_t> out(w * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t c = color(x, y);  // 0xAABBGGRR
      uint8_t* p = &out[texel_index(x, h - 1 - y, w) * 4];
      p[0] = uint8_t(c >> 24), p[1] = uint8_t(c >> 16), p[2] = uint8_t(c >> 8), p[3] = uint8_t(c);
    }
  }
  return out;
}

std::vector<uint8_t> checker(uint32_t w, uint32_t h, uint32_t cell, uint32_t a, uint32_t b) {
  return rgba8_texture(w, h, [=](uint32_t x, uint32_t y) {
    const uint32_t base = ((x / cell) + (y / cell)) & 1 ? a : b;
    // A gradient over the cells so that orientation shows.
    const uint32_t shade = (x * 255 / w) & 0xFF;
    return (base & 0xFFFFFF00u) | ((base & 0xFF) ^ (shade >> 2));
  });
}

// Interleaved vertices: position (4), colour (4).
std::vector<float> pc(std::initializer_list<std::initializer_list<float>> rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

const std::vector<Attribute> kPosColour = {{4, kPosition}, {4, kColour}};
const std::vector<Attribute> kPosColourUv = {{4, kPosition}, {4, kColour}, {2, kTexcoord0}};

PicaScene gouraud_triangle() {
  Builder b("gouraud_triangle", "one triangle with a colour per corner", 64, 64);
  b.vertices(kPosColour, pc({{-0.9f, -0.8f, -0.5f, 1, 1, 0, 0, 1},
                             {0.8f, -0.6f, -0.5f, 1, 0, 1, 0, 1},
                             {-0.1f, 0.9f, -0.5f, 1, 0, 0, 1, 1}}));
  b.draw(3);
  return b.finish();
}

PicaScene clipped_triangles() {
  Builder b("clipped_triangles", "triangles crossing the sides, the near plane and w = 0, clipped",
            64, 64);
  b.vertices(kPosColour,
             pc({// Through the left and top sides.
                 {-1.6f, -0.2f, -0.5f, 1, 1, 1, 0, 1},
                 {0.2f, -0.4f, -0.5f, 1, 0, 1, 1, 1},
                 {-0.3f, 1.8f, -0.5f, 1, 1, 0, 1, 1},
                 // Through the near plane (z > 0 is in front of it).
                 {0.3f, -0.9f, 0.6f, 1, 1, 0, 0, 1},
                 {0.95f, -0.9f, -0.6f, 1, 1, 0, 0, 1},
                 {0.6f, 0.5f, -0.2f, 1, 1, 1, 1, 1},
                 // One corner behind the eye (w < 0): only the part with w > 0 stays.
                 {0.2f, 0.2f, -0.5f, 1, 0, 1, 0, 1},
                 {0.9f, 0.3f, -0.5f, 1, 0, 1, 0, 1},
                 {0.5f, 0.9f, 0.5f, -1, 0, 0, 1, 1}}));
  b.draw(9);
  return b.finish();
}

PicaScene depth_intersection() {
  Builder b("depth_intersection", "two triangles passing through each other, 24-bit depth test", 64,
            64);
  b.depth(4);  // less
  b.vertices(kPosColour, pc({{-0.9f, -0.7f, -0.1f, 1, 1, 0.3f, 0.2f, 1},
                             {0.9f, -0.7f, -0.9f, 1, 1, 0.3f, 0.2f, 1},
                             {0, 0.9f, -0.5f, 1, 1, 0.3f, 0.2f, 1},
                             {-0.9f, 0.7f, -0.9f, 1, 0.2f, 0.5f, 1, 1},
                             {0.9f, 0.7f, -0.1f, 1, 0.2f, 0.5f, 1, 1},
                             {0, -0.9f, -0.5f, 1, 0.2f, 0.5f, 1, 1}}));
  b.draw(6);
  return b.finish();
}

// A quad as a strip of four: bottom-left, bottom-right, top-left, top-right.
std::vector<float> quad_uv(float x0, float y0, float x1, float y1, float z, float u0, float v0,
                           float u1, float v1, float r = 1, float g = 1, float bl = 1, float a = 1,
                           float w0 = 1, float w1 = 1) {
  // w0 for the bottom edge, w1 for the top: positions scaled so x/w, y/w stay.
  return pc({{x0 * w0, y0 * w0, z * w0, w0, r, g, bl, a, u0, v0},
             {x1 * w0, y0 * w0, z * w0, w0, r, g, bl, a, u1, v0},
             {x0 * w1, y1 * w1, z * w1, w1, r, g, bl, a, u0, v1},
             {x1 * w1, y1 * w1, z * w1, w1, r, g, bl, a, u1, v1}});
}

PicaScene textured_quad() {
  Builder b("textured_quad", "an RGBA8 texture, nearest, modulated by the vertex colour", 64, 64);
  b.texture(0, 0, 16, 16, checker(16, 16, 4, 0xFFFFFFFFu, 0xFF3060E0u));
  b.list().write(0x080, 1);
  b.stage(0, 0x03, 0, 1);  // texture 0 x vertex colour
  b.vertices(kPosColourUv, quad_uv(-0.8f, -0.8f, 0.8f, 0.8f, -0.5f, 0, 0, 1, 1, 1, 0.9f, 0.6f));
  b.draw(4, 1);
  return b.finish();
}

PicaScene perspective_texture() {
  Builder b("perspective_texture",
            "a receding floor: perspective-correct coordinates, bilinear, repeat", 64, 64);
  b.texture(0, 0, 16, 16, checker(16, 16, 8, 0xFFF0F0F0u, 0xFF404040u), 2 | 2u << 8 | 2u << 12);
  b.list().write(0x080, 1);
  b.stage(0, 0x3, 0, 0);
  b.vertices(kPosColourUv, quad_uv(-1, -1, 1, 0.6f, -0.5f, 0, 0, 4, 8, 1, 1, 1, 1, 1, 5));
  b.draw(4, 1);
  return b.finish();
}

// ETC1 blocks with two base colours per block drifting across the texture.
std::vector<uint8_t> etc1_texture(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(w * h / 2);
  for (size_t block = 0; block < out.size() / 8; ++block) {
    uint64_t v = 0;
    const uint32_t r = uint32_t(block * 5 % 16), g = uint32_t(block * 3 % 16), bl = 15 - r;
    // Individual mode: two 4-bit colours per channel, tables, indices.
    const uint64_t colours = uint64_t(r << 4 | (15 - r)) << 56 | uint64_t(g << 4 | bl) << 48 |
                             uint64_t(bl << 4 | g) << 40;
    const uint64_t tables = uint64_t((block % 8) << 5 | (7 - block % 8) << 2 | (block & 1)) << 32;
    const uint64_t indices = uint64_t(0x0F0F33CCu ^ uint32_t(block * 0x9E3779B9u));
    v = colours | tables | indices;
    memcpy(&out[block * 8], &v, 8);
  }
  return out;
}

PicaScene etc1_texture_scene() {
  Builder b("etc1_texture", "an ETC1 texture, bilinear, mirrored", 64, 64);
  b.texture(0, 12, 32, 32, etc1_texture(32, 32), 2 | 3u << 8 | 3u << 12);
  b.list().write(0x080, 1);
  b.stage(0, 0x3, 0, 0);
  b.vertices(kPosColourUv, quad_uv(-0.9f, -0.9f, 0.9f, 0.9f, -0.5f, -0.5f, -0.5f, 1.5f, 1.5f));
  b.draw(4, 1);
  return b.finish();
}

PicaScene combiner_stages() {
  Builder b("combiner_stages",
            "six combiner stages: two textures, constant colours, the buffer and dot products", 64,
            64);
  b.texture(0, 0, 16, 16, checker(16, 16, 4, 0xFFFFFFFFu, 0xFF000000u));
  b.texture(1, 0, 8, 8, rgba8_texture(8, 8, [](uint32_t x, uint32_t y) {
              return 0xFF000000u | (x * 32) << 16 | (y * 32) << 8 | 0x80;
            }));
  b.list().write(0x080, 3);
  b.list().write(0x0FD, 0xFF00FF00);                        // buffer starts green
  b.list().write(0x0E0, 0x1u << 8 | 0x1u << 12);            // stage 0 feeds the buffer
  b.stage(0, 0x43, 0, 4 /* interpolate */, 0, 0, 0x43, 1);  // lerp(tex0, tex1, vertex)
  b.stage(1, 0x0EF, 0, 1, 0xFF80C0FF);                      // previous x constant
  b.stage(2, 0x0DF, 0, 3);                                  // previous + buffer - 0.5
  b.stage(3, 0x03F, 0x1, 6, 0, 0, 0x00F, 0);                // dot3(1 - previous, tex0)
  b.stage(4, 0xF0F, 0, 9, 0, 1, 0xF0F, 0);                  // (prev + vertex) x prev, x2
  b.stage(5, 0x0E0F, 0x0, 8, 0x40201008);                   // prev x vertex + constant
  b.vertices(kPosColourUv, pc({{-0.9f, -0.9f, -0.5f, 1, 1, 0, 0, 1, 0, 0},
                               {0.9f, -0.9f, -0.5f, 1, 0, 1, 0, 1, 2, 0},
                               {-0.9f, 0.9f, -0.5f, 1, 0, 0, 1, 1, 0, 2},
                               {0.9f, 0.9f, -0.5f, 1, 1, 1, 1, 1, 2, 2}}));
  b.draw(4, 1);
  return b.finish();
}

PicaScene alpha_blending() {
  Builder b("alpha_blending",
            "translucent triangles: source alpha, additive, reverse subtract, minimum and maximum",
            64, 64);
  b.vertices(kPosColour, pc({{-1, -1, -0.5f, 1, 0.1f, 0.1f, 0.4f, 1},
                             {1, -1, -0.5f, 1, 0.1f, 0.6f, 0.1f, 1},
                             {-1, 1, -0.5f, 1, 0.6f, 0.1f, 0.1f, 1},
                             {1, 1, -0.5f, 1, 0.8f, 0.8f, 0.8f, 1},
                             {-0.9f, -0.9f, -0.5f, 1, 1, 1, 0, 0.5f},
                             {0.2f, -0.9f, -0.5f, 1, 1, 1, 0, 0.5f},
                             {-0.35f, 0.3f, -0.5f, 1, 1, 1, 0, 0.5f},
                             {-0.1f, -0.8f, -0.5f, 1, 0.5f, 0, 0.5f, 1},
                             {0.9f, -0.8f, -0.5f, 1, 0.5f, 0, 0.5f, 1},
                             {0.4f, 0.2f, -0.5f, 1, 0.5f, 0, 0.5f, 1},
                             {-0.8f, 0, -0.5f, 1, 0.3f, 0.3f, 0.3f, 1},
                             {0.1f, 0, -0.5f, 1, 0.3f, 0.3f, 0.3f, 1},
                             {-0.35f, 0.95f, -0.5f, 1, 0.3f, 0.3f, 0.3f, 1},
                             {0, 0.1f, -0.5f, 1, 0.2f, 0.9f, 0.5f, 1},
                             {0.95f, 0.1f, -0.5f, 1, 0.2f, 0.9f, 0.5f, 1},
                             {0.5f, 0.95f, -0.5f, 1, 0.2f, 0.9f, 0.5f, 1}}));
  b.draw(4, 1);  // background quad
  PicaListBuilder& l = b.list();
  l.write(0x100, 1 << 8);
  // src alpha, one minus src alpha.
  l.write(0x101, 0 | 0 << 8 | 6u << 16 | 7u << 20 | 6u << 24 | 7u << 28);
  b.draw(3, 0, 4);
  l.write(0x101, 0 | 0 << 8 | 1u << 16 | 1u << 20 | 1u << 24 | 1u << 28);  // additive
  b.draw(3, 0, 7);
  l.write(0x101, 2 | 2 << 8 | 1u << 16 | 1u << 20 | 1u << 24 | 1u << 28);  // reverse subtract
  b.draw(3, 0, 10);
  l.write(0x101, 3 | 4 << 8 | 1u << 16 | 1u << 20 | 1u << 24 | 1u << 28);  // min rgb, max alpha
  b.draw(3, 0, 13);
  return b.finish();
}

PicaScene fog_floor() {
  Builder b("fog_floor", "a floor fading into the fog colour by depth", 64, 64);
  PicaListBuilder& l = b.list();
  l.write(0x0E0, 5);
  l.write(0x0E1, 0x00C0A080);  // fog colour
  std::vector<uint32_t> table;
  for (int i = 0; i < 128; ++i) {
    const int value = 2047 - i * 16, next = 2047 - (i + 1) * 16;
    table.push_back(uint32_t(value) << 13 | (uint32_t(next - value) & 0x1FFF));
  }
  l.write(0x0E6, 0);
  l.repeat(0x0E8, table);
  b.depth(1);
  // Depth runs from 0 at the bottom edge to 1 at the top.
  b.vertices(kPosColour, pc({{-1, -1, 0, 1, 0.1f, 0.5f, 0.1f, 1},
                             {1, -1, 0, 1, 0.1f, 0.5f, 0.1f, 1},
                             {-1, 1, -1, 1, 0.5f, 0.1f, 0.1f, 1},
                             {1, 1, -1, 1, 0.5f, 0.1f, 0.1f, 1}}));
  b.draw(4, 1);
  return b.finish();
}

PicaScene stencil_mask() {
  Builder b("stencil_mask", "a triangle marks the stencil; quads then draw inside and outside it",
            64, 64);
  PicaListBuilder& l = b.list();
  b.vertices(kPosColour, pc({{-0.8f, -0.8f, -0.5f, 1, 1, 1, 1, 1},
                             {0.8f, -0.8f, -0.5f, 1, 1, 1, 1, 1},
                             {0, 0.8f, -0.5f, 1, 1, 1, 1, 1},
                             {-1, -1, -0.5f, 1, 1, 0.5f, 0, 1},
                             {1, -1, -0.5f, 1, 1, 0.5f, 0, 1},
                             {-1, 1, -0.5f, 1, 1, 0.5f, 0, 1},
                             {1, 1, -0.5f, 1, 1, 0.5f, 0, 1},
                             {-1, -1, -0.5f, 1, 0, 0.4f, 1, 1},
                             {1, -1, -0.5f, 1, 0, 0.4f, 1, 1},
                             {-1, 1, -0.5f, 1, 0, 0.4f, 1, 1},
                             {1, 1, -0.5f, 1, 0, 0.4f, 1, 1}}));
  l.write(0x114, 3);
  l.write(0x115, 3);
  // Pass 1: always pass, replace the stencil with 3, no colour.
  l.write(0x105, 1 | 1u << 4 | 0xFFu << 8 | 3u << 16 | 0xFFu << 24);
  l.write(0x106, 2u << 8);
  l.write(0x107, 0x000);
  b.draw(3);
  // Pass 2: equal to 3: inside the triangle; pass 3: not equal under a
  // compare mask of 0xFC, the rest (3 and 0xFF differ only above bit 1).
  l.write(0x107, 0xF00);
  l.write(0x106, 0);
  l.write(0x105, 1 | 2u << 4 | 0x00u << 8 | 3u << 16 | 0xFFu << 24);
  b.draw(4, 1, 3);
  l.write(0x105, 1 | 3u << 4 | 0x00u << 8 | 3u << 16 | 0xFCu << 24);
  b.draw(4, 1, 7);
  return b.finish();
}

PicaScene alpha_test_cutout() {
  Builder b("alpha_test_cutout", "a texture's alpha cut out by the alpha test", 64, 64);
  b.texture(0, 0, 16, 16, rgba8_texture(16, 16, [](uint32_t x, uint32_t y) {
              const int dx = int(x) - 8, dy = int(y) - 8;
              const uint32_t a = uint32_t(std::min(255, (dx * dx + dy * dy) * 4));
              return a << 24 | 0x30u << 16 | (x * 16) << 8 | 0xE0;
            }));
  b.list().write(0x080, 1);
  b.list().write(0x104, 1 | 6u << 4 | 100u << 8);  // alpha > 100
  b.stage(0, 0x3, 0, 0);
  b.vertices(kPosColourUv, quad_uv(-0.9f, -0.9f, 0.9f, 0.9f, -0.5f, 0, 0, 1, 1));
  b.draw(4, 1);
  return b.finish();
}

PicaScene rgb565_scissor_fan() {
  Builder b("rgb565_scissor_fan", "an RGB565 target, a fan, the scissor rectangle, culling", 64, 64,
            3, 0x00000000u);
  PicaListBuilder& l = b.list();
  l.write(0x065, 1);
  l.write(0x066, 8 | 12u << 16);
  l.write(0x067, 55 | 47u << 16);
  std::vector<float> fan = {0, 0, -0.5f, 1, 1, 1, 1, 1};
  for (int i = 0; i <= 8; ++i) {
    const float a = float(i) * 3.14159265f / 4;
    fan.insert(fan.end(), {std::cos(a), std::sin(a), -0.5f, 1, float(i & 1), float(i % 3) / 2,
                           float(i) / 8, 1});
  }
  b.vertices(kPosColour, fan);
  l.write(0x040, 2);  // cull clockwise: the fan is counter-clockwise, kept
  b.draw(10, 2);
  l.write(0x065, 0);
  l.write(0x040, 1);  // the same fan culled
  b.draw(10, 2);
  return b.finish();
}

PicaScene rgba4_mask_logic() {
  Builder b("rgba4_mask_logic",
            "an RGBA4 target: channel write masks and the clear and no-op logic operations", 64, 64,
            4, 0x888F888Fu);
  PicaListBuilder& l = b.list();
  b.vertices(kPosColour, pc({{-1, -1, -0.5f, 1, 1, 0.2f, 0.2f, 1},
                             {1, -1, -0.5f, 1, 0.2f, 1, 0.2f, 1},
                             {0, 0.2f, -0.5f, 1, 0.2f, 0.2f, 1, 1},
                             {-1, 1, -0.5f, 1, 1, 1, 1, 1},
                             {0.2f, 1, -0.5f, 1, 1, 1, 1, 1},
                             {-0.4f, -0.4f, -0.5f, 1, 1, 1, 1, 1},
                             {1, 1, -0.5f, 1, 1, 1, 0, 1},
                             {1, -0.5f, -0.5f, 1, 1, 1, 0, 1},
                             {-0.2f, 0.8f, -0.5f, 1, 1, 1, 0, 1}}));
  l.write(0x107, 0x500);  // red and blue only
  b.draw(3);
  l.write(0x107, 0xF00);
  l.write(0x102, 0);  // clear
  b.draw(3, 0, 3);
  l.write(0x102, 6);  // no-op
  b.draw(3, 0, 6);
  return b.finish();
}

PicaScene indexed_strip() {
  Builder b("indexed_strip", "a 16-bit indexed triangle strip with alternating winding", 64, 64, 2,
            0x7BDF7BDFu);
  std::vector<float> v;
  for (int i = 0; i < 10; ++i) {
    const float x = -0.9f + 0.2f * float(i), y = (i & 1) ? 0.5f : -0.5f;
    v.insert(v.end(), {x, y + 0.1f * std::sin(float(i)), -0.5f, 1, float(i) / 9, 1 - float(i) / 9,
                       (i & 1) ? 1.0f : 0.2f, (i % 4) < 2 ? 1.0f : 0.0f});
  }
  b.vertices(kPosColour, v);
  b.list().write(0x040, 1);  // culling shows the strip's winding is kept
  b.draw_indexed({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 1);
  return b.finish();
}

// Lighting: a disc of normals facing out of a sphere.
PicaScene lit_sphere() {
  Builder b("lit_sphere",
            "fragment lighting: two lights, specular through a lookup table, normal quaternions",
            64, 64);
  PicaListBuilder& l = b.list();
  l.write(0x08F, 1);
  l.write(0x1C6, 0);
  l.write(0x1C2, 1);                                    // two lights
  l.write(0x1C0, 0x02008020);                           // global ambient
  l.write(0x1C3, 0u << 4 | 3u << 22);                   // configuration 0, no bump
  l.write(0x1C4, 0xFFu << 8 | 0xFFu << 24 | 1u << 20);  // no spot, distance or RR
  l.write(0x1D0, 0);
  l.write(0x1D1, 0);  // D0 by N . H
  l.write(0x1D2, 0);
  l.write(0x1D9, 0x76543210);
  // Light 0: white from the upper left, directional; light 1: blue point light.
  auto light = [&](int n, uint32_t specular, uint32_t diffuse, uint32_t ambient, float x, float y,
                   float z, bool directional) {
    l.consecutive(0x140 + 16 * n,
                  {specular, 0, diffuse, ambient, pica_scene_f16(x) | pica_scene_f16(y) << 16,
                   pica_scene_f16(z), 0, 0, 0, directional ? 1u : 0u});
  };
  light(0, 0xFFu << 20 | 0xFFu << 10 | 0xFF, 0xC0u << 20 | 0xB0u << 10 | 0xA0, 0, -0.5f, 0.6f, 0.6f,
        true);
  light(1, 0, 0x10u << 20 | 0x30u << 10 | 0xC0, 0x08u << 20 | 0x08u << 10 | 0x10, 1.5f, -1.0f, 1.0f,
        false);
  std::vector<uint32_t> d0;
  for (int i = 0; i < 256; ++i) {
    const float x = float(i) / 256, next = float(i + 1) / 256;
    const float v = std::pow(x, 24.0f), dv = std::pow(next, 24.0f) - v;
    d0.push_back(uint32_t(v * 4095) | uint32_t(std::fabs(dv) * 2047) << 12);
  }
  l.write(0x1C5, 0);  // table 0 (D0) from entry 0
  l.repeat(0x1C8, d0);
  b.stage(0, 0x01, 0, 1);   // primary x vertex colour
  b.stage(1, 0x02F, 0, 2);  // + secondary
  // Vertices: rings around the centre; normal as a quaternion, view vector.
  std::vector<float> v;
  std::vector<uint16_t> idx;
  const int rings = 6, sectors = 16;
  auto vertex = [&](float nx, float ny, float nz) {
    const float len = std::sqrt(ny * ny + nx * nx + (1 + nz) * (1 + nz));
    v.insert(v.end(), {nx * 0.85f, ny * 0.85f, -0.5f, 1, 0.9f, 0.9f, 0.9f, 1, -ny / len, nx / len,
                       0, (1 + nz) / len, -nx, -ny, 2 - nz});
  };
  vertex(0, 0, 1);
  for (int r = 1; r <= rings; ++r) {
    const float theta = float(r) / rings * 1.5707963f;
    for (int s = 0; s < sectors; ++s) {
      const float phi = float(s) / sectors * 6.2831853f;
      vertex(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
    }
  }
  for (int s = 0; s < sectors; ++s) {
    idx.insert(idx.end(), {0, uint16_t(1 + s), uint16_t(1 + (s + 1) % sectors)});
  }
  for (int r = 1; r < rings; ++r) {
    for (int s = 0; s < sectors; ++s) {
      const uint16_t a = uint16_t(1 + (r - 1) * sectors + s);
      const uint16_t c = uint16_t(1 + (r - 1) * sectors + (s + 1) % sectors);
      const uint16_t d = uint16_t(a + sectors), e = uint16_t(c + sectors);
      idx.insert(idx.end(), {a, d, e, a, e, c});
    }
  }
  b.vertices({{4, kPosition}, {4, kColour}, {4, kQuaternion}, {3, kView}}, v);
  b.draw_indexed(idx, 0);
  return b.finish();
}

}  // namespace

PicaScene pica_scene_flat_boxes(const char* name, uint32_t colour, uint32_t width, uint32_t height,
                                uint32_t format, const std::vector<PicaSceneBox>& boxes) {
  Builder b(name, "flat boxes on whole pixels", width, height, format, 0, colour);
  std::vector<float> v;
  for (const PicaSceneBox& box : boxes) {
    // Sixteenths of the buffer are exact in clip space: no pixel centre lies
    // on an edge, so every rasteriser covers the same pixels.
    const float x0 = float(box.x0) / 8 - 1, x1 = float(box.x1) / 8 - 1;
    const float y0 = float(box.y0) / 8 - 1, y1 = float(box.y1) / 8 - 1;
    const float r = box.rgb & 4 ? 1.0f : 0.0f, g = box.rgb & 2 ? 1.0f : 0.0f,
                bl = box.rgb & 1 ? 1.0f : 0.0f;
    for (const auto& c : {std::pair{x0, y0}, std::pair{x1, y0}, std::pair{x0, y1},
                          std::pair{x1, y0}, std::pair{x1, y1}, std::pair{x0, y1}})
      v.insert(v.end(), {c.first, c.second, -0.5f, 1, r, g, bl, 1});
  }
  b.vertices(kPosColour, v);
  b.draw(uint32_t(boxes.size() * 6));
  return b.finish();
}

PicaScene pica_scene_sampled_boxes(const char* name, uint32_t colour, uint32_t width,
                                   uint32_t height, uint32_t texture, uint32_t texture_width,
                                   uint32_t texture_height, const std::vector<PicaSceneBox>& boxes,
                                   uint32_t format, uint32_t texture_format) {
  Builder b(name, "boxes of a texture, nearest", width, height, format, 0, colour);
  b.texture_at(0, texture, texture_format, texture_width, texture_height);
  b.list().write(0x080, 1);
  b.stage(0, 0x03, 0, 0);  // the texel itself, alpha too
  std::vector<float> v;
  for (const PicaSceneBox& box : boxes) {
    // Coordinates follow the position, so each pixel's centre falls inside
    // the texel under it, never on a texel's edge.
    const float x0 = float(box.x0) / 8 - 1, x1 = float(box.x1) / 8 - 1;
    const float y0 = float(box.y0) / 8 - 1, y1 = float(box.y1) / 8 - 1;
    for (const auto& c : {std::pair{x0, y0}, std::pair{x1, y0}, std::pair{x0, y1},
                          std::pair{x1, y0}, std::pair{x1, y1}, std::pair{x0, y1}})
      v.insert(v.end(),
               {c.first, c.second, -0.5f, 1, 1, 1, 1, 1, (c.first + 1) / 2, (c.second + 1) / 2});
  }
  b.vertices(kPosColourUv, v);
  b.draw(uint32_t(boxes.size() * 6));
  return b.finish();
}

PicaScene pica_scene_depth_boxes(const char* name, uint32_t colour, uint32_t depth, uint32_t width,
                                 uint32_t height, uint32_t format,
                                 const std::vector<PicaSceneBox>& boxes, float step) {
  Builder b(name, "flat boxes, depth-tested", width, height, format, 0, colour);
  b.depth_at(depth);
  b.depth(4);  // less
  std::vector<float> v;
  for (const PicaSceneBox& box : boxes) {
    const float x0 = float(box.x0) / 8 - 1, x1 = float(box.x1) / 8 - 1;
    const float y0 = float(box.y0) / 8 - 1, y1 = float(box.y1) / 8 - 1;
    // Boxes of different colours never tie.
    const float z = -float(1 + box.rgb % 8) * step;
    const float r = box.rgb & 4 ? 1.0f : 0.0f, g = box.rgb & 2 ? 1.0f : 0.0f,
                bl = box.rgb & 1 ? 1.0f : 0.0f;
    for (const auto& c : {std::pair{x0, y0}, std::pair{x1, y0}, std::pair{x0, y1},
                          std::pair{x1, y0}, std::pair{x1, y1}, std::pair{x0, y1}})
      v.insert(v.end(), {c.first, c.second, z, 1, r, g, bl, 1});
  }
  b.vertices(kPosColour, v);
  b.draw(uint32_t(boxes.size() * 6));
  return b.finish();
}

// The textured screen the fill-rate benchmark draws is the last scene.
std::vector<PicaScene> pica_scene_corpus() {
  std::vector<PicaScene> out = {
      gouraud_triangle(),    clipped_triangles(),  depth_intersection(), textured_quad(),
      perspective_texture(), etc1_texture_scene(), combiner_stages(),    alpha_blending(),
      fog_floor(),           stencil_mask(),       alpha_test_cutout(),  rgb565_scissor_fan(),
      rgba4_mask_logic(),    indexed_strip(),      lit_sphere(),
  };
  // A whole 240 x 400 screen: textured (nearest), depth-tested, in two
  // triangles; the fill-rate benchmark draws it.
  Builder b("textured_screen", "a whole top screen textured and depth-tested", 240, 400);
  b.texture(0, 0, 128, 128, checker(128, 128, 16, 0xFFF0E0D0u, 0xFF205080u), 2u << 8 | 2u << 12);
  b.list().write(0x080, 1);
  b.stage(0, 0x03, 0, 1);
  b.depth(5);
  b.vertices(kPosColourUv, quad_uv(-1, -1, 1, 1, -0.5f, 0, 0, 2, 3, 1, 0.95f, 0.9f));
  b.draw(4, 1);
  out.push_back(b.finish());
  return out;
}
