#version 450
// FSR 1.0 edge-adaptive spatial upsampling (EASU), 32-bit floats. The input is
// the whole texture (src.xy texels), the output extra.xy pixels; each output
// pixel filters the twelve texels around its sample point
//        b c
//      e f g h
//      i j k l
//        n o
// with a lobe stretched along the local edge and narrowed where it is strong.
#ifdef VULKAN
layout(push_constant) uniform P {
#else
layout(std140) uniform P {
#endif
  vec4 dst;
  vec4 src;  // input width, height
  ivec4 mode;
  vec4 extra;  // output width, height
};
#ifdef VULKAN
layout(set = 0, binding = 0) uniform sampler2D tex;
#else
uniform sampler2D tex;
#endif

layout(location = 0) out vec4 frag_colour;

// Twice a luma that needs no multiplies for green.
float luma2(vec3 c) { return c.g + 0.5 * (c.r + c.b); }

// One of f, g, j, k adds its gradient (from its four neighbours) to the
// direction, and how much of that gradient is a clean edge to the length,
// both weighted by its bilinear weight.
void analyse(inout vec2 dir, inout float len, float w, float up, float left, float centre,
             float right, float down) {
  float step_r = right - centre, step_l = centre - left;
  float across = right - left;
  float most = max(abs(step_r), abs(step_l));
  float lx = most > 0.0 ? clamp(abs(across) / most, 0.0, 1.0) : 0.0;
  dir.x += across * w;
  len += lx * lx * w;
  float step_d = down - centre, step_u = centre - up;
  float along = down - up;
  most = max(abs(step_d), abs(step_u));
  float ly = most > 0.0 ? clamp(abs(along) / most, 0.0, 1.0) : 0.0;
  dir.y += along * w;
  len += ly * ly * w;
}

// Weight of a texel at offset off from the sample point: a windowed lobe in a
// frame turned to the edge direction and scaled by len2.
float lobe_weight(vec2 off, vec2 dir, vec2 len2, float lob, float clp) {
  vec2 v = vec2(off.x * dir.x + off.y * dir.y, off.y * dir.x - off.x * dir.y) * len2;
  float d2 = min(dot(v, v), clp);
  float base = 0.4 * d2 - 1.0;
  float window = lob * d2 - 1.0;
  base *= base;
  window *= window;
  base = 1.5625 * base - 0.5625;
  return base * window;
}

void main() {
  vec2 in_size = src.xy;
  vec2 scale = in_size / extra.xy;
  // Sample point in texel-index space (texel i's centre at i).
  vec2 pp = (floor(gl_FragCoord.xy) + 0.5) * scale - 0.5;
  vec2 fp = floor(pp);
  pp -= fp;
  vec2 texel = 1.0 / in_size;

  // Each gather reads the 2x2 texels around a texel corner, in the order
  // (left, lower), (right, lower), (right, upper), (left, upper) with lower
  // meaning the larger row.
  vec2 ca = (fp + vec2(1.0, 0.0)) * texel;  // b c / f g
  vec2 cb = (fp + vec2(0.0, 1.0)) * texel;  // e f / i j
  vec2 cc = (fp + vec2(2.0, 1.0)) * texel;  // g h / k l
  vec2 cd = (fp + vec2(1.0, 2.0)) * texel;  // j k / n o
  vec4 ar = textureGather(tex, ca, 0), ag = textureGather(tex, ca, 1), ab = textureGather(tex, ca, 2);
  vec4 br = textureGather(tex, cb, 0), bg = textureGather(tex, cb, 1), bb = textureGather(tex, cb, 2);
  vec4 cr = textureGather(tex, cc, 0), cg = textureGather(tex, cc, 1), cbl = textureGather(tex, cc, 2);
  vec4 dr = textureGather(tex, cd, 0), dg = textureGather(tex, cd, 1), db = textureGather(tex, cd, 2);

  vec3 tb = vec3(ar.w, ag.w, ab.w), tc = vec3(ar.z, ag.z, ab.z);
  vec3 tf = vec3(ar.x, ag.x, ab.x), tg = vec3(ar.y, ag.y, ab.y);
  vec3 te = vec3(br.w, bg.w, bb.w), ti = vec3(br.x, bg.x, bb.x), tj = vec3(br.y, bg.y, bb.y);
  vec3 th = vec3(cr.z, cg.z, cbl.z), tk = vec3(cr.x, cg.x, cbl.x), tl = vec3(cr.y, cg.y, cbl.y);
  vec3 tn = vec3(dr.x, dg.x, db.x), to = vec3(dr.y, dg.y, db.y);

  float lb = luma2(tb), lc = luma2(tc), le = luma2(te), lf = luma2(tf), lg = luma2(tg);
  float lh = luma2(th), li = luma2(ti), lj = luma2(tj), lk = luma2(tk), ll = luma2(tl);
  float ln = luma2(tn), lo = luma2(to);

  vec2 dir = vec2(0.0);
  float len = 0.0;
  analyse(dir, len, (1.0 - pp.x) * (1.0 - pp.y), lb, le, lf, lg, lj);
  analyse(dir, len, pp.x * (1.0 - pp.y), lc, lf, lg, lh, lk);
  analyse(dir, len, (1.0 - pp.x) * pp.y, lf, li, lj, lk, ln);
  analyse(dir, len, pp.x * pp.y, lg, lj, lk, ll, lo);

  // No clear direction: filter as if along x.
  float dir_r = dot(dir, dir);
  bool flat_area = dir_r < 1.0 / 32768.0;
  dir = flat_area ? vec2(1.0, 0.0) : dir * inversesqrt(dir_r);
  len = len * 0.5;
  len *= len;
  // Diagonal edges stretch the lobe further than straight ones.
  float stretch = 1.0 / max(abs(dir.x), abs(dir.y));
  vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
  float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
  float clp = 1.0 / lob;

  vec3 sum = vec3(0.0);
  float wsum = 0.0;
#define TAP(t, ox, oy)                                                 \
  {                                                                    \
    float w = lobe_weight(vec2(ox, oy) - pp, dir, len2, lob, clp);     \
    sum += t * w;                                                      \
    wsum += w;                                                         \
  }
  TAP(tb, 0.0, -1.0)
  TAP(tc, 1.0, -1.0)
  TAP(te, -1.0, 0.0)
  TAP(tf, 0.0, 0.0)
  TAP(tg, 1.0, 0.0)
  TAP(th, 2.0, 0.0)
  TAP(ti, -1.0, 1.0)
  TAP(tj, 0.0, 1.0)
  TAP(tk, 1.0, 1.0)
  TAP(tl, 2.0, 1.0)
  TAP(tn, 0.0, 2.0)
  TAP(to, 1.0, 2.0)

  // No ringing: stay within the four nearest texels.
  vec3 lo4 = min(min(tf, tg), min(tj, tk));
  vec3 hi4 = max(max(tf, tg), max(tj, tk));
  vec3 pix = wsum != 0.0 ? sum / wsum : tf;
  frag_colour = vec4(clamp(pix, lo4, hi4), 1.0);
}
