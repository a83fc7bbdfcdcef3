#version 450
// The PICA fragment pipeline: textures with border colours, fragment
// lighting through the lookup tables, the six combiner stages, the alpha
// test, the depth value and fog. State comes from the register copy in Draw
// or, when SC_ON is set, from the specialisation constants, which the driver
// folds into the program. OpenGL compiles this text after a header that
// declares the constants; VULKAN builds declare them here.
#ifdef VULKAN
#extension GL_EXT_control_flow_attributes : require
#define UNROLL [[unroll]]
#define VARYING(n) layout(location = n)
layout(constant_id = 0) const uint SC_ON = 0u;
layout(constant_id = 1) const uint SC_SRC0 = 0u;
layout(constant_id = 2) const uint SC_SRC1 = 0u;
layout(constant_id = 3) const uint SC_SRC2 = 0u;
layout(constant_id = 4) const uint SC_SRC3 = 0u;
layout(constant_id = 5) const uint SC_SRC4 = 0u;
layout(constant_id = 6) const uint SC_SRC5 = 0u;
layout(constant_id = 7) const uint SC_OPS0 = 0u;
layout(constant_id = 8) const uint SC_OPS1 = 0u;
layout(constant_id = 9) const uint SC_OPS2 = 0u;
layout(constant_id = 10) const uint SC_OPS3 = 0u;
layout(constant_id = 11) const uint SC_OPS4 = 0u;
layout(constant_id = 12) const uint SC_OPS5 = 0u;
layout(constant_id = 13) const uint SC_CMB0 = 0u;
layout(constant_id = 14) const uint SC_CMB1 = 0u;
layout(constant_id = 15) const uint SC_CMB2 = 0u;
layout(constant_id = 16) const uint SC_CMB3 = 0u;
layout(constant_id = 17) const uint SC_CMB4 = 0u;
layout(constant_id = 18) const uint SC_CMB5 = 0u;
layout(constant_id = 19) const uint SC_SCL0 = 0u;
layout(constant_id = 20) const uint SC_SCL1 = 0u;
layout(constant_id = 21) const uint SC_SCL2 = 0u;
layout(constant_id = 22) const uint SC_SCL3 = 0u;
layout(constant_id = 23) const uint SC_SCL4 = 0u;
layout(constant_id = 24) const uint SC_SCL5 = 0u;
layout(constant_id = 25) const uint SC_BUFCFG = 0u;
layout(constant_id = 26) const uint SC_ALPHA = 0u;
layout(constant_id = 27) const uint SC_TEXEN = 0u;
layout(constant_id = 28) const uint SC_LIGHT = 0u;
layout(constant_id = 29) const uint SC_ZBUF = 0u;
layout(constant_id = 30) const uint SC_LC0 = 0u;
layout(constant_id = 31) const uint SC_LC1 = 0u;
layout(constant_id = 32) const uint SC_LNUM = 0u;
layout(constant_id = 33) const uint SC_LPERM = 0u;
layout(constant_id = 34) const uint SC_LABS = 0u;
layout(constant_id = 35) const uint SC_LIN = 0u;
layout(constant_id = 36) const uint SC_LSCL = 0u;
layout(constant_id = 37) const uint SC_LCFG = 0u;
layout(set = 0, binding = 0, std140) uniform Draw {
  uvec4 r[104];
  vec4 lpos[8];
  vec4 lspot[8];
  vec4 latt[8];
  vec4 misc;
} u;
layout(set = 0, binding = 1, std430) readonly buffer Lut { uint lut_words[]; };
#define LUT(i) lut_words[i]
layout(set = 0, binding = 2) uniform sampler2D tex0;
layout(set = 0, binding = 3) uniform sampler2D tex1;
layout(set = 0, binding = 4) uniform sampler2D tex2;
#else
layout(std140) uniform Draw {
  uvec4 r[104];
  vec4 lpos[8];
  vec4 lspot[8];
  vec4 latt[8];
  vec4 misc;
} u;
uniform usamplerBuffer lut;
#define LUT(i) texelFetch(lut, int(i)).r
uniform sampler2D tex0;
uniform sampler2D tex1;
uniform sampler2D tex2;
#endif

VARYING(0) in vec4 v_col;
VARYING(1) in vec4 v_uv01;
VARYING(2) in vec3 v_uv2tw;
VARYING(3) in vec4 v_quat;
VARYING(4) in vec3 v_view;
layout(location = 0) out vec4 o_col;

const bool SPEC = SC_ON != 0u;
// Lighting comes from the constants only when the draw fixed it.
const bool LSPEC = SC_ON != 0u && SC_LNUM < 0x80000000u;

// Register i (0x040-0x1DF).
uint reg(uint i) {
  uint k = i - 0x40u;
  return u.r[k >> 2][k & 3u];
}
vec4 rgba8(uint w) {
  return vec4(float(w & 0xFFu), float((w >> 8) & 0xFFu), float((w >> 16) & 0xFFu),
              float(w >> 24)) / 255.0;
}
vec3 light_colour(uint w) {
  return vec3(float((w >> 20) & 0xFFu), float((w >> 10) & 0xFFu), float(w & 0xFFu)) / 255.0;
}

// Per-stage specialisation constants by stage number (folded when unrolled).
uint sc_src(int n) {
  return n == 0 ? SC_SRC0 : n == 1 ? SC_SRC1 : n == 2 ? SC_SRC2 : n == 3 ? SC_SRC3 : n == 4 ? SC_SRC4 : SC_SRC5;
}
uint sc_ops(int n) {
  return n == 0 ? SC_OPS0 : n == 1 ? SC_OPS1 : n == 2 ? SC_OPS2 : n == 3 ? SC_OPS3 : n == 4 ? SC_OPS4 : SC_OPS5;
}
uint sc_cmb(int n) {
  return n == 0 ? SC_CMB0 : n == 1 ? SC_CMB1 : n == 2 ? SC_CMB2 : n == 3 ? SC_CMB3 : n == 4 ? SC_CMB4 : SC_CMB5;
}
uint sc_scl(int n) {
  return n == 0 ? SC_SCL0 : n == 1 ? SC_SCL1 : n == 2 ? SC_SCL2 : n == 3 ? SC_SCL3 : n == 4 ? SC_SCL4 : SC_SCL5;
}

// ---------------------------------------------------------------------------
// Textures
// ---------------------------------------------------------------------------
vec4 sample_unit(int unit, vec2 uv, uint enables) {
  bool border_s, border_t;
  if (SPEC) {
    border_s = ((enables >> (16 + 2 * unit)) & 1u) != 0u;
    border_t = ((enables >> (17 + 2 * unit)) & 1u) != 0u;
  } else {
    uint param = reg(unit == 0 ? 0x083u : unit == 1 ? 0x093u : 0x09Bu);
    border_s = ((param >> 12) & 7u) == 1u;
    border_t = ((param >> 8) & 7u) == 1u;
  }
  if ((border_s && (uv.x < 0.0 || uv.x > 1.0)) || (border_t && (uv.y < 0.0 || uv.y > 1.0)))
    return rgba8(reg(unit == 0 ? 0x081u : unit == 1 ? 0x091u : 0x099u));
  return unit == 0 ? texture(tex0, uv) : unit == 1 ? texture(tex1, uv) : texture(tex2, uv);
}

// ---------------------------------------------------------------------------
// Fragment lighting
// ---------------------------------------------------------------------------
// The value of a table entry at an index with a fraction.
float lut_value(uint table, uint index, float fraction) {
  uint e = LUT(table * 256u + index);
  float d = float((e >> 12) & 0x7FFu);
  if ((e & 0x800000u) != 0u) d = -d;
  return float(e & 0xFFFu) / 4095.0 + d / 2047.0 * fraction;
}

vec3 safe_normalize(vec3 v) {
  float l = length(v);
  return l > 0.0 ? v / l : v;
}

struct Surface {
  vec3 n, t, nview, lv, half_, spot;
  bool two_sided;
};

// Table value of selector k read from a table.
float lookup(uint k, uint table, Surface s, uint lin, uint labs, uint lscl) {
  uint input_ = (lin >> (4u * k)) & 7u;
  vec3 nh = safe_normalize(s.half_);
  float x = 0.0;
  if (input_ == 0u) x = dot(s.n, nh);
  else if (input_ == 1u) x = dot(s.nview, nh);
  else if (input_ == 2u) x = dot(s.n, s.nview);
  else if (input_ == 3u) x = dot(s.lv, s.n);
  else if (input_ == 4u) x = dot(s.lv, s.spot);
  else if (input_ == 5u) x = dot(safe_normalize(s.half_ - s.n * dot(s.n, s.half_)), s.t);
  float v;
  if (((labs >> (4u * k)) & 2u) == 0u) {
    x = s.two_sided ? abs(x) : max(x, 0.0);
    float j = clamp(floor(x * 256.0), 0.0, 255.0);
    v = lut_value(table, uint(j), x * 256.0 - j);
  } else {
    float j = clamp(floor(x * 128.0), -128.0, 127.0);
    v = lut_value(table, uint(int(j)) & 0xFFu, x * 128.0 - j);
  }
  uint scale = (lscl >> (4u * k)) & 7u;
  float f = scale == 0u ? 1.0 : scale == 1u ? 2.0 : scale == 2u ? 4.0 : scale == 3u ? 8.0
          : scale == 6u ? 0.25 : scale == 7u ? 0.5 : 0.0;
  return v * f;
}

vec3 rotate(vec4 q, vec3 v) { return v + 2.0 * cross(q.xyz, cross(q.xyz, v) + v * q.w); }

void light(vec4 tex[3], out vec4 primary, out vec4 secondary) {
  uint c0 = LSPEC ? SC_LC0 : reg(0x1C3u);
  uint c1 = LSPEC ? SC_LC1 : reg(0x1C4u);
  uint lin = LSPEC ? SC_LIN : reg(0x1D1u);
  uint labs = LSPEC ? SC_LABS : reg(0x1D0u);
  uint lscl = LSPEC ? SC_LSCL : reg(0x1D2u);
  uint perm = LSPEC ? SC_LPERM : reg(0x1D9u);
  uint count = LSPEC ? SC_LNUM + 1u : (reg(0x1C2u) & 7u) + 1u;
  uint config = (c0 >> 4) & 15u;
  uint bump_mode = (c0 >> 28) & 3u, bump_unit = (c0 >> 22) & 3u;
  const uint kMasks[9] = uint[9](0x41u, 0x49u, 0x43u, 0x4Au, 0u, 0x73u, 0x79u, 0x4Bu, 0x7Bu);
  uint mask = config < 9u ? kMasks[config] : 0u;
  // Tables D0, D1, FR, RB, RG, RR by their number k, each with its off bit.
  bool has_d0 = (c1 & 0x10000u) == 0u && (mask & 1u) != 0u;
  bool has_d1 = (c1 & 0x20000u) == 0u && (mask & 2u) != 0u;
  bool has_fr = (c1 & 0x80000u) == 0u && (mask & 8u) != 0u;
  bool has_rb = (c1 & 0x400000u) == 0u && (mask & 16u) != 0u;
  bool has_rg = (c1 & 0x200000u) == 0u && (mask & 32u) != 0u;
  bool has_rr = (c1 & 0x100000u) == 0u && (mask & 64u) != 0u;

  Surface s;
  s.n = vec3(0, 0, 1);
  s.t = vec3(1, 0, 0);
  if (bump_mode != 0u && bump_unit < 3u) {
    vec3 m = tex[bump_unit].rgb * 2.0 - 1.0;
    if (bump_mode == 1u) {
      s.n = m;
      if ((c0 & 0x40000000u) == 0u) s.n.z = sqrt(max(1.0 - m.x * m.x - m.y * m.y, 0.0));
    } else {
      s.t = m;
    }
  }
  float ql = length(v_quat);
  vec4 q = ql > 0.0 ? v_quat / ql : vec4(0, 0, 0, 1);
  s.n = rotate(q, s.n);
  s.t = rotate(q, s.t);
  vec3 view = v_view;
  s.nview = safe_normalize(view);

  vec3 diffuse = vec3(0), specular = vec3(0);
  float diffuse_alpha = 1.0, specular_alpha = 1.0;
  for (uint i = 0u; i < 8u; i++) {
    if (i >= count) break;
    uint id = (perm >> (4u * i)) & 7u;
    uint base = 0x140u + 0x10u * id;
    uint cfg = LSPEC ? (SC_LCFG >> (4u * id)) & 15u : reg(base + 9u) & 15u;
    vec3 pos = u.lpos[id].xyz;
    s.lv = safe_normalize((cfg & 1u) != 0u ? pos : pos + view);
    s.half_ = s.nview + s.lv;
    s.spot = u.lspot[id].xyz;
    s.two_sided = (cfg & 2u) != 0u;

    float dist = 1.0;
    if ((c1 & (1u << (24u + id))) == 0u) {
      float d = clamp(u.latt[id].y * length(view + pos) + u.latt[id].x, 0.0, 1.0);
      float j = min(floor(d * 256.0), 255.0);
      dist = lut_value(16u + id, uint(j), d * 256.0 - j);
    }
    float spot = 1.0;
    if ((c1 & (1u << (8u + id))) == 0u) spot = lookup(2u, 8u + id, s, lin, labs, lscl);
    float d0 = has_d0 ? lookup(0u, 0u, s, lin, labs, lscl) : 1.0;
    float d1 = has_d1 ? lookup(1u, 1u, s, lin, labs, lscl) : 1.0;
    float rr = has_rr ? lookup(6u, 6u, s, lin, labs, lscl) : 1.0;
    float rg = has_rg ? lookup(5u, 5u, s, lin, labs, lscl) : rr;
    float rb = has_rb ? lookup(4u, 4u, s, lin, labs, lscl) : rr;
    if (has_fr) {
      float fr = lookup(3u, 3u, s, lin, labs, lscl);
      if ((c0 & 4u) != 0u) diffuse_alpha = fr;
      if ((c0 & 8u) != 0u) specular_alpha = fr;
    }
    vec3 spec0 = light_colour(reg(base)) * d0;
    vec3 spec1 = light_colour(reg(base + 1u)) * vec3(rr, rg, rb) * d1;
    float ndl = dot(s.lv, s.n);
    ndl = s.two_sided ? abs(ndl) : max(ndl, 0.0);
    if ((cfg & 12u) != 0u) {
      float hh = dot(s.half_, s.half_);
      float g = hh == 0.0 ? 0.0 : min(ndl / hh, 1.0);
      if ((cfg & 4u) != 0u) spec0 *= g;
      if ((cfg & 8u) != 0u) spec1 *= g;
    }
    float clamp_highlights = ((c0 & 0x8000000u) != 0u && ndl == 0.0) ? 0.0 : 1.0;
    float att = dist * spot;
    diffuse += (light_colour(reg(base + 2u)) * ndl + light_colour(reg(base + 3u))) * att;
    specular += (spec0 + spec1) * att * clamp_highlights;
  }
  diffuse += light_colour(reg(0x1C0u));
  primary = clamp(vec4(diffuse, diffuse_alpha), 0.0, 1.0);
  secondary = clamp(vec4(specular, specular_alpha), 0.0, 1.0);
}

// ---------------------------------------------------------------------------
// Combiner stages
// ---------------------------------------------------------------------------
#ifdef GENERIC_SELECTS
// Branch-free forms: a table lookup per source, operand and function.
vec3 colour_operand(vec4 v, uint op) {
  const mat4x3 kM[16] = mat4x3[16](
      mat4x3(vec3(1, 0, 0), vec3(0, 1, 0), vec3(0, 0, 1), vec3(0)),
      mat4x3(vec3(-1, 0, 0), vec3(0, -1, 0), vec3(0, 0, -1), vec3(0)),
      mat4x3(vec3(0), vec3(0), vec3(0), vec3(1)), mat4x3(vec3(0), vec3(0), vec3(0), vec3(-1)),
      mat4x3(vec3(1), vec3(0), vec3(0), vec3(0)), mat4x3(vec3(-1), vec3(0), vec3(0), vec3(0)),
      mat4x3(vec3(1, 0, 0), vec3(0, 1, 0), vec3(0, 0, 1), vec3(0)),
      mat4x3(vec3(1, 0, 0), vec3(0, 1, 0), vec3(0, 0, 1), vec3(0)),
      mat4x3(vec3(0), vec3(1), vec3(0), vec3(0)), mat4x3(vec3(0), vec3(-1), vec3(0), vec3(0)),
      mat4x3(vec3(1, 0, 0), vec3(0, 1, 0), vec3(0, 0, 1), vec3(0)),
      mat4x3(vec3(1, 0, 0), vec3(0, 1, 0), vec3(0, 0, 1), vec3(0)),
      mat4x3(vec3(0), vec3(0), vec3(1), vec3(0)), mat4x3(vec3(0), vec3(0), vec3(-1), vec3(0)),
      mat4x3(vec3(1, 0, 0), vec3(0, 1, 0), vec3(0, 0, 1), vec3(0)),
      mat4x3(vec3(1, 0, 0), vec3(0, 1, 0), vec3(0, 0, 1), vec3(0)));
  const float kK[16] = float[16](0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0,
                                 1.0, 0.0, 0.0);
  return kM[op] * v + vec3(kK[op]);
}
float alpha_operand(vec4 v, uint op) {
  const vec4 kW[8] = vec4[8](vec4(0, 0, 0, 1), vec4(0, 0, 0, -1), vec4(1, 0, 0, 0),
                             vec4(-1, 0, 0, 0), vec4(0, 1, 0, 0), vec4(0, -1, 0, 0),
                             vec4(0, 0, 1, 0), vec4(0, 0, -1, 0));
  return dot(kW[op], v) + float(op & 1u);
}
#else
vec3 colour_operand(vec4 v, uint op) {
  switch (op) {
    case 1u: return 1.0 - v.rgb;
    case 2u: return v.aaa;
    case 3u: return 1.0 - v.aaa;
    case 4u: return v.rrr;
    case 5u: return 1.0 - v.rrr;
    case 8u: return v.ggg;
    case 9u: return 1.0 - v.ggg;
    case 12u: return v.bbb;
    case 13u: return 1.0 - v.bbb;
    default: return v.rgb;
  }
}
float alpha_operand(vec4 v, uint op) {
  switch (op) {
    case 0u: return v.a;
    case 1u: return 1.0 - v.a;
    case 2u: return v.r;
    case 3u: return 1.0 - v.r;
    case 4u: return v.g;
    case 5u: return 1.0 - v.g;
    case 6u: return v.b;
    default: return 1.0 - v.b;
  }
}
#endif

// The combine functions on three values of one kind (colour or alpha).
#define COMBINE(T, NAME)                                        \
  T NAME(uint f, T a, T b, T c) {                               \
    switch (f) {                                                \
      case 1u: return a * b;                                    \
      case 2u: return a + b;                                    \
      case 3u: return a + b - T(0.5);                           \
      case 4u: return a * c + b * (T(1.0) - c);                 \
      case 5u: return a - b;                                    \
      case 8u: return a * b + c;                                \
      case 9u: return (a + b) * c;                              \
      default: return a;                                        \
    }                                                           \
  }
#define COMBINE_SELECT(T, NAME)                                                           \
  T NAME(uint f, T a, T b, T c) {                                                         \
    T r[16] = T[16](a, a * b, a + b, a + b - T(0.5), a * c + b * (T(1.0) - c), a - b, a, a, \
                    a * b + c, (a + b) * c, a, a, a, a, a, a);                            \
    return r[f];                                                                          \
  }
#ifdef GENERIC_SELECTS
COMBINE_SELECT(vec3, combine_colour)
COMBINE_SELECT(float, combine_alpha)
#else
COMBINE(vec3, combine_colour)
COMBINE(float, combine_alpha)
#endif

vec4 combiners(vec4 tex[3], vec4 primary, vec4 secondary, uint bufcfg) {
  const uint kBase[6] = uint[6](0x0C0u, 0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u);
  vec4 previous = vec4(0), buf = vec4(0), next_buffer = rgba8(reg(0x0FDu));
  UNROLL for (int n = 0; n < 6; n++) {
    uint base = kBase[n];
    uint src = SPEC ? sc_src(n) : reg(base);
    uint ops = SPEC ? sc_ops(n) : reg(base + 1u);
    uint cmb = SPEC ? sc_cmb(n) : reg(base + 2u);
    uint scl = SPEC ? sc_scl(n) : reg(base + 4u);
    vec4 constant = rgba8(reg(base + 3u));
#ifdef GENERIC_SELECTS
    // A stage that passes the previous output on unchanged.
    bool pass = n != 0 && (cmb & 0xF000Fu) == 0u && (src & 0xF000Fu) == 0xF000Fu &&
                (ops & 0x700Fu) == 0u && (scl & 0x30003u) == 0u;
    vec4 sources[16] = vec4[16](v_col, primary, secondary, tex[0], tex[1], tex[2], vec4(0),
                                vec4(0), vec4(0), vec4(0), vec4(0), vec4(0), vec4(0), buf,
                                constant, previous);
#else
    bool pass = false;
#endif
    vec4 out_ = previous;
    if (!pass) {
      vec3 cin[3];
      float ain[3];
      for (int k = 0; k < 3; k++) {
        uint cs = (src >> (4 * k)) & 15u, as_ = (src >> (16 + 4 * k)) & 15u;
        if (n == 0) {
          // Stage 0 has no previous output: such an input takes input 2's source.
          if (cs == 15u) cs = (src >> 8) & 15u;
          if (as_ == 15u) as_ = (src >> 24) & 15u;
        }
#ifdef GENERIC_SELECTS
        vec4 cv = sources[cs], av = sources[as_];
#else
        vec4 cv = cs == 0u ? v_col : cs == 1u ? primary : cs == 2u ? secondary : cs == 3u ? tex[0]
                : cs == 4u ? tex[1] : cs == 5u ? tex[2] : cs == 13u ? buf : cs == 14u ? constant
                : cs == 15u ? previous : vec4(0);
        vec4 av = as_ == 0u ? v_col : as_ == 1u ? primary : as_ == 2u ? secondary : as_ == 3u ? tex[0]
                : as_ == 4u ? tex[1] : as_ == 5u ? tex[2] : as_ == 13u ? buf : as_ == 14u ? constant
                : as_ == 15u ? previous : vec4(0);
#endif
        cin[k] = colour_operand(cv, (ops >> (4 * k)) & 15u);
        ain[k] = alpha_operand(av, (ops >> (12 + 4 * k)) & 7u);
      }
      uint cf = cmb & 15u, af = (cmb >> 16) & 15u;
      vec3 colour;
      float alpha = combine_alpha(af, ain[0], ain[1], ain[2]);
      if (cf == 6u || cf == 7u) {
        float d = 4.0 * dot(cin[0] - 0.5, cin[1] - 0.5);
        colour = vec3(d);
        if (cf == 7u) alpha = d;
      } else {
        colour = combine_colour(cf, cin[0], cin[1], cin[2]);
      }
      out_ = clamp(vec4(colour * float(1u << (scl & 3u)), alpha * float(1u << ((scl >> 16) & 3u))),
                   0.0, 1.0);
    }
    buf = next_buffer;
    if (n < 4) {
      if (((bufcfg >> (8 + n)) & 1u) != 0u) next_buffer.rgb = out_.rgb;
      if (((bufcfg >> (12 + n)) & 1u) != 0u) next_buffer.a = out_.a;
    }
    previous = out_;
  }
  return previous;
}

void main() {
  uint enables = SPEC ? SC_TEXEN : reg(0x080u);
  vec4 tex[3] = vec4[3](vec4(0, 0, 0, 1), vec4(0, 0, 0, 1), vec4(0, 0, 0, 1));
  if ((enables & 1u) != 0u) tex[0] = sample_unit(0, v_uv01.xy, enables);
  if ((enables & 2u) != 0u) tex[1] = sample_unit(1, v_uv01.zw, enables);
  if ((enables & 4u) != 0u)
    tex[2] = sample_unit(2, (enables & 0x2000u) != 0u ? v_uv01.zw : v_uv2tw.xy, enables);

  vec4 primary = vec4(0), secondary = vec4(0);
  bool lit = SPEC ? SC_LIGHT != 0u : (reg(0x08Fu) & 1u) != 0u && (reg(0x1C6u) & 1u) == 0u;
  if (lit) light(tex, primary, secondary);

  uint bufcfg = SPEC ? SC_BUFCFG : reg(0x0E0u);
  vec4 colour = combiners(tex, primary, secondary, bufcfg);

  uint alpha_test = SPEC ? (SC_ALPHA | (reg(0x104u) & 0xFF00u)) : reg(0x104u);
  if ((alpha_test & 1u) != 0u) {
    uint a = uint(round(colour.a * 255.0)), ref = (alpha_test >> 8) & 0xFFu;
    uint f = (alpha_test >> 4) & 7u;
    bool pass = f == 1u || (f == 2u && a == ref) || (f == 3u && a != ref) || (f == 4u && a < ref) ||
                (f == 5u && a <= ref) || (f == 6u && a > ref) || (f == 7u && a >= ref);
    if (!pass) discard;
  }

  bool wbuffer_off = SPEC ? SC_ZBUF != 0u : (reg(0x06Du) & 1u) != 0u;
  float factor = wbuffer_off ? 1.0 : 1.0 / gl_FragCoord.w;
  float depth = clamp(factor * (u.misc.y - gl_FragCoord.z * u.misc.x), 0.0, 1.0);

  if ((bufcfg & 7u) == 5u) {
    float x = 128.0 * ((bufcfg & 0x10000u) != 0u ? 1.0 - depth : depth);
    float i = clamp(floor(x), 0.0, 127.0);
    uint e = LUT(6144u + uint(i));
    float d = float(int(e << 19) >> 19);
    float f = clamp(float((e >> 13) & 0x7FFu) / 2047.0 + d / 2047.0 * (x - i), 0.0, 1.0);
    colour.rgb = f * colour.rgb + (1.0 - f) * rgba8(reg(0x0E1u)).rgb;
  }
  o_col = colour;
#ifndef NO_FRAG_DEPTH
  gl_FragDepth = depth;
#endif
}
