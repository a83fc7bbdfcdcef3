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
  uint st_final[8], st_ret[8], st_start[8]; int st_rep[8], st_inc[8], st_kind[8]; int sp = 0;
  uint pc = 0u;
  for (int steps = 0; steps < 65536; steps++) {
    while (sp > 0 && pc >= st_final[sp - 1]) { int t = sp - 1;
      if (st_kind[t] == 2) { aL += st_inc[t]; if (st_rep[t] > 0) { st_rep[t]--; pc = st_start[t]; continue; } }
      pc = st_ret[t]; sp--; }
    if (pc >= 4096u) break;
    switch (pc) {
    case 0u: {
      steps += 3;
    { PRECISE vec4 t_ = (v0.xyzw); r0.xyzw = t_.xyzw; }
    { vec4 a_ = (d.c[0].xyzw), b_ = (r0.xyzw); cx = a_.x < b_.x; cy = a_.y >= b_.y; }
      pc = ((cx == true) && (cy == false)) ? 4u : 3u; break;
    }
    case 3u: {
      steps += 1;
    { PRECISE vec4 t_ = pmul4((d.c[1].xyzw), (r0.xyzw)); r0.xy = t_.xy; }
      pc = 4u; break;
    }
    case 4u: {
      steps += 2;
    { PRECISE vec4 t_ = vec4(dp4((d.c[2].xyzw), (r0.xyzw))); o0.x = t_.x; }
      if (bu(1u)) {
      if (sp >= 8) { pc = 65536u; break; }
      st_start[sp] = 6u; st_final[sp] = 7u; st_ret[sp] = 8u; st_rep[sp] = 0; st_inc[sp] = 0; st_kind[sp] = 0; sp++;
      pc = 6u; } else {
      if (sp >= 8) { pc = 65536u; break; }
      st_start[sp] = 7u; st_final[sp] = 8u; st_ret[sp] = 8u; st_rep[sp] = 0; st_inc[sp] = 0; st_kind[sp] = 0; sp++;
      pc = 7u; }
      break;
    }
    case 6u: {
      steps += 1;
    { PRECISE vec4 t_ = (v1.xyzw); o1.xyzw = t_.xyzw; }
      pc = 7u; break;
    }
    case 7u: {
      steps += 1;
    { PRECISE vec4 t_ = (d.c[3].xyzw); o1.xyzw = t_.xyzw; }
      pc = 8u; break;
    }
    case 8u: {
      steps += 1;
      if (sp >= 8) { pc = 65536u; break; }
      st_start[sp] = 9u; st_final[sp] = 11u; st_ret[sp] = 11u; st_rep[sp] = int(d.iu[0] & 0xffu); st_inc[sp] = (int(d.iu[0] << 8) >> 24); st_kind[sp] = 2; sp++;
      aL = int((d.iu[0] >> 8) & 0xffu);
      pc = 9u; break;
    }
    case 9u: {
      steps += 2;
    { PRECISE vec4 t_ = ((cr(4u, aL).xyzw) + (r1.xyzw)); r1.xyzw = t_.xyzw; }
      if (!(cx == true)) { pc = 11u; break; }
      while (sp > 0 && st_kind[sp - 1] == 0) sp--;
      if (sp == 0) { pc = 65536u; break; }
      sp--; pc = st_ret[sp]; break;
    }
    case 11u: {
      steps += 1;
      if (true) {
      if (sp >= 8) { pc = 65536u; break; }
      st_start[sp] = 13u; st_final[sp] = 15u; st_ret[sp] = 12u; st_rep[sp] = 0; st_inc[sp] = 0; st_kind[sp] = 1; sp++;
      pc = 13u; } else pc = 12u;
      break;
    }
    case 12u: {
      steps += 1;
      pc = 65536u; break;
    }
    case 13u: {
      steps += 2;
    { vec4 a_ = (r1.xyzw); a0x = mova_(a_.x); }
      while (sp > 0 && st_kind[sp - 1] == 0) sp--;
      if (sp == 0) { pc = 65536u; break; }
      sp--; pc = st_ret[sp]; break;
    }
    default: pc = 65536u; break;
    }
    if (pc == 65536u) break;
  }
  PRECISE vec4 p_ = vec4((o0.x) * d.xf.x + (o0.w) * d.xf.z, (o0.y) * d.xf.y + (o0.w) * d.xf.w, -(o0.z), o0.w);
  gl_Position = p_;
  v_col = vec4(c1_(o1.x), c1_(o1.y), c1_(o1.z), c1_(o1.w));
  v_uv01 = vec4(o2.x, o2.y, o2.z, o2.w);
  v_uv2tw = vec3(0.0, 0.0, 0.0);
  v_quat = vec4(0.0, 0.0, 0.0, 0.0);
  v_view = vec3(0.0, 0.0, 0.0);
}
