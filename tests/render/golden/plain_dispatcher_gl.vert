#version 330 core
#define CLIP_Z(z, w) (z)
#define gl_VertexIndex gl_VertexID
#extension GL_ARB_gpu_shader5 : enable
#ifdef GL_ARB_gpu_shader5
#define PRECISE precise
#else
#define PRECISE
#endif
layout(std140) uniform VsDraw { vec4 c[96]; uvec4 ib; uvec4 iu; uvec4 perm; uvec4 omap[2]; uvec4 fa[12]; vec4 fdef[12]; vec4 xf; } d;
uniform usamplerBuffer raw_buf;
#define RAW(i) texelFetch(raw_buf, int(i) + int(d.perm.w)).r
uint rb(uint a) { return (RAW(a >> 2) >> ((a & 3u) * 8u)) & 0xffu; }
vec4 fetch(uint a) {
  uvec4 f = d.fa[a]; if ((f.z & 0x100u) == 0u) return d.fdef[a];
  uint p = f.x + uint(gl_VertexIndex) * f.y, t = f.z & 3u, n = (f.z >> 4) & 7u; vec4 v = vec4(0, 0, 0, 1);
  for (uint k = 0u; k < n; k++) {
    if (t == 3u) v[k] = uintBitsToFloat(RAW((p >> 2) + k));
    else if (t == 2u) { uint q = p + 2u * k; v[k] = float(int(((RAW(q >> 2) >> ((q & 2u) * 8u)) & 0xffffu) << 16) >> 16); }
    else { uint b = rb(p + k); v[k] = t == 0u ? float(int(b << 24) >> 24) : float(b); }
  }
  return v;
}
out vec4 v_col; out vec4 v_uv01; out vec3 v_uv2tw; out vec4 v_quat; out vec3 v_view;
float pmul(float a, float b) { PRECISE float r = (a == 0.0 || b == 0.0) ? 0.0 : a * b; return r; }
vec4 pmul4(vec4 a, vec4 b) { return vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), pmul(a.w, b.w)); }
float dp3(vec4 a, vec4 b) { PRECISE float r = pmul(a.x, b.x) + pmul(a.y, b.y) + pmul(a.z, b.z); return r; }
float dp4(vec4 a, vec4 b) { PRECISE float r = dp3(a, b) + pmul(a.w, b.w); return r; }
float dph(vec4 a, vec4 b) { PRECISE float r = dp3(a, b) + b.w; return r; }
vec4 dst_(vec4 a, vec4 b) { return vec4(1.0, pmul(a.y, b.y), a.z, b.w); }
vec4 max_(vec4 a, vec4 b) { PRECISE vec4 r = vec4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : b.y, a.z > b.z ? a.z : b.z, a.w > b.w ? a.w : b.w); return r; }
vec4 min_(vec4 a, vec4 b) { PRECISE vec4 r = vec4(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.z < b.z ? a.z : b.z, a.w < b.w ? a.w : b.w); return r; }
vec4 cr(uint i, int o) { uint k = i + uint(o); return k < 96u ? d.c[k] : vec4(1.0); }
bool bu(uint i) { return ((d.ib.x >> i) & 1u) != 0u; }
int mova_(float f) { return isnan(f) ? 0 : f >= 2147483648.0 ? 0x7fffffff : f <= -2147483648.0 ? int(0x80000000u) : int(f); }
vec4 litp_(vec4 a) { PRECISE float w = a.w > -127.9961 ? a.w : -127.9961; PRECISE vec4 r = vec4(a.x > 0.0 ? a.x : 0.0, a.y > 0.0 ? a.y : 0.0, a.z, w < 127.9961 ? w : 127.9961); return r; }
float c1_(float f) { PRECISE float a = abs(f); PRECISE float r = a < 1.0 ? a : 1.0; return r; }
void main() {
  vec4 v0 = vec4(0), r0 = vec4(0), o0 = vec4(0);
  vec4 v1 = vec4(0), r1 = vec4(0), o1 = vec4(0);
  vec4 v2 = vec4(0), r2 = vec4(0), o2 = vec4(0);
  vec4 v3 = vec4(0), r3 = vec4(0), o3 = vec4(0);
  vec4 v4 = vec4(0), r4 = vec4(0), o4 = vec4(0);
  vec4 v5 = vec4(0), r5 = vec4(0), o5 = vec4(0);
  vec4 v6 = vec4(0), r6 = vec4(0), o6 = vec4(0);
  vec4 v7 = vec4(0), r7 = vec4(0), o7 = vec4(0);
  vec4 v8 = vec4(0), r8 = vec4(0), o8 = vec4(0);
  vec4 v9 = vec4(0), r9 = vec4(0), o9 = vec4(0);
  vec4 v10 = vec4(0), r10 = vec4(0), o10 = vec4(0);
  vec4 v11 = vec4(0), r11 = vec4(0), o11 = vec4(0);
  vec4 v12 = vec4(0), r12 = vec4(0), o12 = vec4(0);
  vec4 v13 = vec4(0), r13 = vec4(0), o13 = vec4(0);
  vec4 v14 = vec4(0), r14 = vec4(0), o14 = vec4(0);
  vec4 v15 = vec4(0), r15 = vec4(0), o15 = vec4(0);
  v0 = fetch(0u);
  int a0x = 0, a0y = 0, aL = 0; bool cx = false, cy = false;
  uint pc = 0u;
  for (int steps = 0; steps < 65536; steps++) {
    if (pc >= 4096u) break;
    switch (pc) {
    case 0u: {
      steps += 3;
    { PRECISE vec4 t_ = (v0.xyzw); o0.xyzw = t_.xyzw; }
    { PRECISE vec4 t_ = (v1.xyzw); o1.xyzw = t_.xyzw; }
      pc = 65536u; break;
    }
    default: pc = 65536u; break;
    }
    if (pc == 65536u) break;
  }
  PRECISE vec4 p_ = vec4((o0.x) * d.xf.x + (o0.w) * d.xf.z, (o0.y) * d.xf.y + (o0.w) * d.xf.w, CLIP_Z(-(o0.z), o0.w), o0.w);
  gl_Position = p_;
  v_col = vec4(c1_(o1.x), c1_(o1.y), c1_(o1.z), c1_(o1.w));
  v_uv01 = vec4(o2.x, o2.y, o2.z, o2.w);
  v_uv2tw = vec3(0.0, 0.0, 0.0);
  v_quat = vec4(0.0, 0.0, 0.0, 0.0);
  v_view = vec3(0.0, 0.0, 0.0);
}
