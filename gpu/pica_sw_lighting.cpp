// Fixed-function fragment lighting of the software path: up to eight lights,
// the lookup tables, bump and tangent maps and a normal quaternion per
// fragment. Registers are decoded once per draw.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gpu/gpu_internal.h"

namespace {

struct Vec3 {
  float x, y, z;
};
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(Vec3 a) { return std::sqrt(dot(a, a)); }
// A zero vector is returned as it is, which avoids dividing by zero.
inline Vec3 normalised(Vec3 a) {
  const float l = length(a);
  return l > 0 ? a * (1.0f / l) : a;
}
inline float lighting_clamp01(float v) { return v > 0 ? (v < 1 ? v : 1.0f) : 0.0f; }

// Colour fields of the light registers: red 20-27, green 10-17, blue 0-7.
inline void unpack_light_color(uint32_t v, float out[3]) {
  out[0] = float(v >> 20 & 0xFF) / 255.0f;
  out[1] = float(v >> 10 & 0xFF) / 255.0f;
  out[2] = float(v & 0xFF) / 255.0f;
}

// Shifting left by 19 brings bit 12 to the sign position and the shift back extends it: 0x07FF
// gives 1.0 and 0x1FFF gives -1/2047.
inline float signed13(uint32_t v) { return float(int32_t(v << 19) >> 19) / 2047.0f; }

// Which tables each lighting configuration uses: D0 D1 FR RB RG RR (bits 0-5).
constexpr uint8_t kConfigTables[16] = {
    0x01 | 0x20,                       // 0: D0 RR
    0x01 | 0x04 | 0x20,                // 1: D0 FR RR
    0x01 | 0x02 | 0x20,                // 2: D0 D1 RR
    0x02 | 0x04 | 0x20,                // 3: D1 FR RR
    0,                                 // 4
    0x01 | 0x02 | 0x08 | 0x10 | 0x20,  // 5: D0 D1 RB RG RR
    0x01 | 0x04 | 0x08 | 0x10 | 0x20,  // 6: D0 FR RB RG RR
    0x01 | 0x02 | 0x04 | 0x20,         // 7: D0 D1 FR RR
    0x3F,                              // 8: all
};

// Codes 4 and 5 scale by 0, so a lookup through them returns 0 whatever the table holds.
constexpr float kTableScale[8] = {1, 2, 4, 8, 0, 0, 0.25f, 0.5f};

// One table entry: value + difference x fraction.
inline float entry(uint32_t table, int index, float fraction) {
  // The value is in bits 0-11, the size of the difference in bits 12-22 and its sign in bit 23; it
  // is not two's complement. 0xFFFFFF means value 1 and difference -1, so a fraction of 0.25 gives
  // 0.75.
  const uint32_t e = PicaLookupTables.lighting[table][index & 255];
  const float value = float(e & 0xFFF) / 4095.0f;
  float difference = float(e >> 12 & 0x7FF) / 2047.0f;
  if (e >> 23 & 1) difference = -difference;
  return value + difference * fraction;
}

// The three registers share one layout of four-bit fields, so a single shift finds a table's
// settings in each. Shift 4 reads bit 5 of 0x1D0 and bits 4-6 of 0x1D1 and 0x1D2.
PicaLightTable table_field(int shift, bool available) {
  const uint32_t* r = PicaRegisterFile;
  PicaLightTable t;
  t.used = available;
  t.signed_input = int(r[0x1D0] >> shift >> 1 & 1);
  t.selector = int(r[0x1D1] >> shift & 7);
  t.scale = kTableScale[r[0x1D2] >> shift & 7];
  return t;
}

// The surface vectors one light's lookups read.
struct Surface {
  // The normal, tangent and unit view are set once per fragment; the other members are overwritten
  // for each light before its lookups. The half vector h is kept unnormalised, because the
  // geometric factor needs its true length.
  Vec3 n, t, nv, l, h, spot;
  int two_sided;
};

float lookup(const PicaLightTable& t, uint32_t table, const Surface& s) {
  float r = 0;
  switch (t.selector) {
    case 0:
      r = dot(s.n, normalised(s.h));
      break;
    case 1:
      r = dot(s.nv, normalised(s.h));
      break;
    case 2:
      r = dot(s.n, s.nv);
      break;
    case 3:
      r = dot(s.l, s.n);
      break;
    case 4:
      r = dot(s.l, s.spot);
      break;
    case 5:
      // Removes the part of the half vector that lies along the normal, then compares the rest
      // with the tangent.
      r = dot(s.t, normalised(s.h - s.n * dot(s.n, s.h)));
      break;
    default:
      break;
  }
  // A NaN input (a damaged normal or view) reads entry 0: it must not reach
  // the float-to-integer conversions below.
  if (std::isnan(r)) r = 0;
  int index;
  float fraction;
  if (t.signed_input) {
    // Signed input covers -1 to 1 in 256 steps, with negative values in the upper half of the
    // table: 0.5 gives entry 64 and -0.5 gives -64, which wraps to 192. An input of 1 clamps to
    // entry 127 with fraction 1, the far end of that entry.
    const float scaled = r * 128.0f;
    const float j = std::clamp(std::floor(scaled), -128.0f, 127.0f);
    index = int(j) & 255;
    fraction = scaled - j;
  } else {
    // Unsigned input spends all 256 entries on 0 to 1, so 0.5 gives entry 128. A two-sided light
    // folds negative values over; otherwise they read entry 0.
    r = s.two_sided ? std::fabs(r) : std::max(r, 0.0f);
    const float scaled = r * 256.0f;
    const float j = std::clamp(std::floor(scaled), 0.0f, 255.0f);
    index = int(j);
    fraction = scaled - j;
  }
  return entry(table, index, fraction) * t.scale;
}

// Distance attenuation, indexed by bias + scale x distance.
float distance_attenuation(const PicaLight& light, float distance) {
  const float s = light.distance_bias + light.distance_scale * distance;
  int index = 0;
  float fraction = 0;
  // The range is checked before the conversion to int, so huge or infinite values never reach it.
  // Negative and NaN inputs match neither branch and read the start of entry 0.
  if (s > 1) {
    index = 255;
    fraction = 1;
  } else if (s >= 0) {
    const float scaled = s * 256.0f;
    const int j = int(std::floor(scaled));
    index = j > 255 ? 255 : j;
    fraction = scaled - float(index);
  }
  // Distance tables start at 16 and spot tables at 8, both indexed by the light's own number and
  // not by its slot.
  return entry(16 + uint32_t(light.number), index, fraction);
}

// Rotates by a unit quaternion whose scalar part is q[3], without building a matrix. For q = (0,
// 0, 1, 0), a half turn about z, (1, 0, 0) becomes (-1, 0, 0).
Vec3 rotate(const float q[4], Vec3 v) {
  const Vec3 u{q[0], q[1], q[2]};
  return v + cross(u, cross(u, v) + v * q[3]) * 2.0f;
}

}  // namespace

void pica_sw_light_decode(PicaLightConfig* c) {
  const uint32_t* r = PicaRegisterFile;
  const uint32_t config0 = r[0x1C3], config1 = r[0x1C4];
  // The field stores the count less one, so there are 1 to 8 lights and the loops run at least
  // once.
  c->count = int(r[0x1C2] & 7) + 1;
  unpack_light_color(r[0x1C0], c->global_ambient);
  // Configurations 9 to 15 have no initialiser in the table and are therefore 0, the same as 4:
  // none of the six tables is used.
  const uint8_t tables = kConfigTables[config0 >> 4 & 15];
  // A table is used only when the configuration includes it and its disable bit in config1 is
  // clear.
  c->d0 = table_field(0, (tables & 0x01) && !(config1 >> 16 & 1));
  c->d1 = table_field(4, (tables & 0x02) && !(config1 >> 17 & 1));
  // The spot table is marked available unconditionally; each light's own spot flag decides whether
  // it is read.
  c->sp = table_field(8, true);
  c->fr = table_field(12, (tables & 0x04) && !(config1 >> 19 & 1));
  // The disable bits of these three run in the opposite order to their fields: RB is bit 22, RG 21
  // and RR 20.
  c->rb = table_field(16, (tables & 0x08) && !(config1 >> 22 & 1));
  c->rg = table_field(20, (tables & 0x10) && !(config1 >> 21 & 1));
  c->rr = table_field(24, (tables & 0x20) && !(config1 >> 20 & 1));
  c->fr_primary_alpha = int(config0 >> 2 & 1);
  c->fr_secondary_alpha = int(config0 >> 3 & 1);
  c->clamp_highlights = int(config0 >> 27 & 1);
  c->bump_unit = int(config0 >> 22 & 3);
  c->bump_mode = int(config0 >> 28 & 3);
  c->bump_z_as_stored = int(config0 >> 30 & 1);
  for (int k = 0; k < c->count; ++k) {
    PicaLight& l = c->lights[k];
    // Slot k names a hardware light m. The register block, the lookup tables and the enable bits
    // all go by m; k only sets the order of evaluation.
    const int m = int(r[0x1D9] >> (4 * k) & 7);
    const uint32_t* lr = r + 0x140 + 16 * m;
    l.number = m;
    unpack_light_color(lr[0], l.specular0);
    unpack_light_color(lr[1], l.specular1);
    unpack_light_color(lr[2], l.diffuse);
    unpack_light_color(lr[3], l.ambient);
    l.position[0] = pica_float16_to_float(lr[4] & 0xFFFF);
    l.position[1] = pica_float16_to_float(lr[4] >> 16);
    l.position[2] = pica_float16_to_float(lr[5] & 0xFFFF);
    l.spot_direction[0] = signed13(lr[6] & 0x1FFF);
    l.spot_direction[1] = signed13(lr[6] >> 16 & 0x1FFF);
    l.spot_direction[2] = signed13(lr[7] & 0x1FFF);
    l.directional = int(lr[9] & 1);
    l.two_sided = int(lr[9] >> 1 & 1);
    l.geometric0 = int(lr[9] >> 2 & 1);
    l.geometric1 = int(lr[9] >> 3 & 1);
    // These bits disable, so a clear bit turns the spot or distance term on.
    l.spot = !(config1 >> (8 + m) & 1);
    l.distance = !(config1 >> (24 + m) & 1);
    l.distance_bias = pica_float20_to_float(lr[10] & 0xFFFFF);
    l.distance_scale = pica_float20_to_float(lr[11] & 0xFFFFF);
  }
}

void pica_sw_light_run(const PicaLightConfig& c, const float quat[4], const float view[3],
                       const float texture[3][4], float primary[4], float secondary[4]) {
  Vec3 n{0, 0, 1}, t{1, 0, 0};
  // Unit 3 has no entry in the texture array, so bump mapping is skipped for it.
  if (c.bump_mode != 0 && c.bump_unit != 3) {
    const float* tex = texture[c.bump_unit];
    const Vec3 p{2 * tex[0] - 1, 2 * tex[1] - 1, 2 * tex[2] - 1};
    if (c.bump_mode == 1) {
      n = p;
      // Rebuilds z so that the normal has length 1. The max keeps the square root away from a
      // negative value when x and y alone are already longer than that.
      if (!c.bump_z_as_stored) n.z = std::sqrt(std::max(1 - p.x * p.x - p.y * p.y, 0.0f));
    } else {
      t = p;
    }
  }
  float q[4] = {quat[0], quat[1], quat[2], quat[3]};
  const float ql = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // An all-zero quaternion is left alone; rotate then returns its vector unchanged, so the normal
  // stays as it was.
  if (ql > 0) {
    for (float& v : q) v /= ql;
  }
  Surface s;
  s.n = rotate(q, n);
  s.t = rotate(q, t);
  const Vec3 v{view[0], view[1], view[2]};
  s.nv = normalised(v);

  Vec3 diffuse_sum{0, 0, 0}, specular_sum{0, 0, 0};
  float primary_alpha = 1, secondary_alpha = 1;
  for (int k = 0; k < c.count; ++k) {
    const PicaLight& light = c.lights[k];
    const Vec3 p{light.position[0], light.position[1], light.position[2]};
    // For a directional light the position registers already hold the direction. Otherwise the
    // view vector is added first, which makes the direction differ per fragment.
    s.l = normalised(light.directional ? p : p + v);
    s.h = s.nv + s.l;
    s.spot = {light.spot_direction[0], light.spot_direction[1], light.spot_direction[2]};
    s.two_sided = light.two_sided;

    float attenuation = light.distance ? distance_attenuation(light, length(p + v)) : 1.0f;
    if (light.spot) attenuation *= lookup(c.sp, 8 + uint32_t(light.number), s);
    const float d0 = c.d0.used ? lookup(c.d0, 0, s) : 1.0f;
    const float rr = c.rr.used ? lookup(c.rr, 6, s) : 1.0f;
    // Green and blue fall back to the red lookup, so a configuration with only RR scales the three
    // channels alike.
    const float rg = c.rg.used ? lookup(c.rg, 5, s) : rr;
    const float rb = c.rb.used ? lookup(c.rb, 4, s) : rr;
    const float d1 = c.d1.used ? lookup(c.d1, 1, s) : 1.0f;
    if (c.fr.used) {
      const float fresnel = lookup(c.fr, 3, s);
      // This assigns and does not accumulate: the last light in the loop decides the alpha.
      if (c.fr_primary_alpha) primary_alpha = fresnel;
      if (c.fr_secondary_alpha) secondary_alpha = fresnel;
    }
    float lambert = dot(s.l, s.n);
    lambert = light.two_sided ? std::fabs(lambert) : std::max(lambert, 0.0f);

    Vec3 spec0 = Vec3{light.specular0[0], light.specular0[1], light.specular0[2]} * d0;
    Vec3 spec1 =
        Vec3{light.specular1[0] * rr, light.specular1[1] * rg, light.specular1[2] * rb} * d1;
    if (light.geometric0 || light.geometric1) {
      const float hh = dot(s.h, s.h);
      // Light directly opposite the view makes the half vector zero, hence the check. With light,
      // view and normal aligned, hh is 4 and lambert 1, so the factor is 0.25.
      const float g = hh == 0 ? 0.0f : std::min(lambert / hh, 1.0f);
      if (light.geometric0) spec0 = spec0 * g;
      if (light.geometric1) spec1 = spec1 * g;
    }
    // With clamping on, a light that gives no diffuse term adds no highlight either; its ambient
    // part is still added below.
    if (!(c.clamp_highlights && lambert == 0))
      specular_sum = specular_sum + (spec0 + spec1) * attenuation;
    const Vec3 diffuse{light.diffuse[0], light.diffuse[1], light.diffuse[2]};
    const Vec3 ambient{light.ambient[0], light.ambient[1], light.ambient[2]};
    diffuse_sum = diffuse_sum + (diffuse * lambert + ambient) * attenuation;
  }
  // The global ambient is added once, after the loop, so no light's attenuation affects it.
  primary[0] = lighting_clamp01(diffuse_sum.x + c.global_ambient[0]);
  primary[1] = lighting_clamp01(diffuse_sum.y + c.global_ambient[1]);
  primary[2] = lighting_clamp01(diffuse_sum.z + c.global_ambient[2]);
  primary[3] = lighting_clamp01(primary_alpha);
  secondary[0] = lighting_clamp01(specular_sum.x);
  secondary[1] = lighting_clamp01(specular_sum.y);
  secondary[2] = lighting_clamp01(specular_sum.z);
  secondary[3] = lighting_clamp01(secondary_alpha);
}

// Decodes the registers on every call. To shade many fragments, decode once and call
// pica_sw_light_run for each.
void pica_sw_light_fragment(const float quat[4], const float view[3], const float texture[3][4],
                            float primary[4], float secondary[4]) {
  PicaLightConfig config;
  pica_sw_light_decode(&config);
  pica_sw_light_run(config, quat, view, texture, primary, secondary);
}
