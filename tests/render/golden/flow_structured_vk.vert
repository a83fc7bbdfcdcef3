#version 450
layout(set = 0, binding = 5, std140) uniform VsDraw { vec4 c[96]; uvec4 ib; uvec4 iu; uvec4 perm; uvec4 omap[2]; uvec4 fa[12]; vec4 fdef[12]; vec4 xf; } d;
layout(set = 0, binding = 7, std430) readonly buffer Raw { uint raw[]; };
#define RAW(i) raw[i]
#define PRECISE precise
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
layout(location = 0) out vec4 v_col; layout(location = 1) out vec4 v_uv01; layout(location = 2) out vec3 v_uv2tw;
layout(location = 3) out vec4 v_quat; layout(location = 4) out vec3 v_view;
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
int a0x = 0, a0y = 0, aL = 0; bool cx = false, cy = false;
int bud_ = 65536;
int f0_4096();
int f6_7();
int f7_8();
int f9_11();
int f13_15();
int f0_4096() {
    if (bud_ <= 0) return 1;
    uint jt_ = 0u;
    if (jt_ <= 0u) {
    { PRECISE vec4 t_ = (v0.xyzw); r0.xyzw = t_.xyzw; }
    { vec4 a_ = (d.c[0].xyzw), b_ = (r0.xyzw); cx = a_.x < b_.x; cy = a_.y >= b_.y; }
    bud_ -= 3;
    if (((cx == true) && (cy == false))) jt_ = 4u;
    }
    if (jt_ <= 3u) {
    { PRECISE vec4 t_ = pmul4((d.c[1].xyzw), (r0.xyzw)); r0.xy = t_.xy; }
    bud_ -= 1;
    }
    if (jt_ <= 4u) {
    { PRECISE vec4 t_ = vec4(dp4((d.c[2].xyzw), (r0.xyzw))); o0.x = t_.x; }
    bud_ -= 2;
    { int r_ = 0; if (bu(1u)) r_ = f6_7(); else r_ = f7_8(); if (r_ != 0) return r_; }
    bud_ -= 1;
    { uint iu_ = d.iu[0]; aL = int((iu_ >> 8) & 0xffu); int n_ = int(iu_ & 0xffu), s_ = int(iu_ << 8) >> 24;
      for (int k_ = 0; k_ <= n_; k_++) { int r_ = f9_11(); if (r_ == 1) return 1; if (r_ == 2) break; aL += s_; } }
    bud_ -= 1;
    if (true) { if (f13_15() == 1) return 1; }
    bud_ -= 1;
    return 1;
    }
    return 0;
}
int f6_7() {
    if (bud_ <= 0) return 1;
    { PRECISE vec4 t_ = (v1.xyzw); o1.xyzw = t_.xyzw; }
    bud_ -= 1;
    return 0;
}
int f7_8() {
    if (bud_ <= 0) return 1;
    { PRECISE vec4 t_ = (d.c[3].xyzw); o1.xyzw = t_.xyzw; }
    bud_ -= 1;
    return 0;
}
int f9_11() {
    if (bud_ <= 0) return 1;
    { PRECISE vec4 t_ = ((cr(4u, aL).xyzw) + (r1.xyzw)); r1.xyzw = t_.xyzw; }
    bud_ -= 2;
    if ((cx == true)) return 2;
    return 0;
}
int f13_15() {
    if (bud_ <= 0) return 1;
    { vec4 a_ = (r1.xyzw); a0x = mova_(a_.x); }
    bud_ -= 2;
    return 2;
}
void main() {
  v0 = fetch(0u);
  f0_4096();
  PRECISE vec4 p_ = vec4((o0.x) * d.xf.x + (o0.w) * d.xf.z, (o0.y) * d.xf.y + (o0.w) * d.xf.w, -(o0.z), o0.w);
  gl_Position = p_;
  v_col = vec4(c1_(o1.x), c1_(o1.y), c1_(o1.z), c1_(o1.w));
  v_uv01 = vec4(o2.x, o2.y, o2.z, o2.w);
  v_uv2tw = vec3(0.0, 0.0, 0.0);
  v_quat = vec4(0.0, 0.0, 0.0, 0.0);
  v_view = vec3(0.0, 0.0, 0.0);
}
