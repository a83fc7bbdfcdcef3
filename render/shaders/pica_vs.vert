#version 450
// PICA vertex programs run on the GPU word by word, for every draw whose
// translated shader is not ready: the program and operand descriptors come
// from a buffer, the attributes as floats. Arithmetic, control flow and the
// output map are those of the translated shaders, so a draw looks the same
// before and after its translation arrives.
#ifdef VULKAN
#define VARYING(n) layout(location = n)
#define PRECISE precise
layout(set = 0, binding = 5, std140) uniform VsDraw {
  vec4 c[96]; uvec4 ib; uvec4 iu; uvec4 perm; uvec4 omap[2]; uvec4 fa[12]; vec4 fdef[12]; vec4 xf;
} d;
layout(set = 0, binding = 6, std430) readonly buffer Prog { uint prog[]; };
layout(set = 0, binding = 7, std430) readonly buffer Attrs { vec4 attrs[]; };
#define PROG(i) prog[i]
#define ATTR(i) attrs[i]
#else
#extension GL_ARB_gpu_shader5 : enable
#ifdef GL_ARB_gpu_shader5
#define PRECISE precise
#else
#define PRECISE
#endif
layout(std140) uniform VsDraw {
  vec4 c[96]; uvec4 ib; uvec4 iu; uvec4 perm; uvec4 omap[2]; uvec4 fa[12]; vec4 fdef[12]; vec4 xf;
} d;
uniform usamplerBuffer prog_buf;
uniform samplerBuffer attr_buf;
#define PROG(i) texelFetch(prog_buf, int(i)).r
#define ATTR(i) texelFetch(attr_buf, int(i))
#endif

VARYING(0) out vec4 v_col;
VARYING(1) out vec4 v_uv01;
VARYING(2) out vec3 v_uv2tw;
VARYING(3) out vec4 v_quat;
VARYING(4) out vec3 v_view;

// The GPU's arithmetic, as the translated shaders write it.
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

// v0-v15, r0-r15, o0-o15 in one bank, as the operand fields number them.
vec4 R[48];
int a0x = 0, a0y = 0, aL = 0;
bool cx = false, cy = false;

vec4 operand(uint index, uint selector, uint negate, uint address) {
  index &= 0x7Fu;
  vec4 v;
  if (index < 32u) v = R[index];
  else if (address == 0u) v = d.c[index - 32u];
  else v = cr(index - 32u, address == 1u ? a0x : address == 2u ? a0y : aL);
  v = vec4(v[(selector >> 6) & 3u], v[(selector >> 4) & 3u], v[(selector >> 2) & 3u], v[selector & 3u]);
  return negate != 0u ? -v : v;
}

void store(uint dest, uint mask, vec4 t) {
  dest &= 0x1Fu;
  uint i = dest < 16u ? dest + 32u : dest;
  if ((mask & 8u) != 0u) R[i].x = t.x;
  if ((mask & 4u) != 0u) R[i].y = t.y;
  if ((mask & 2u) != 0u) R[i].z = t.z;
  if ((mask & 1u) != 0u) R[i].w = t.w;
}

bool compare(uint op, float a, float b) {
  return op == 0u ? a == b : op == 1u ? a != b : op == 2u ? a < b : op == 3u ? a <= b
       : op == 4u ? a > b : op == 5u ? a >= b : false;
}

bool condition(uint w) {
  bool x = cx == (((w >> 25) & 1u) != 0u), y = cy == (((w >> 24) & 1u) != 0u);
  uint op = (w >> 22) & 3u;
  return op == 0u ? x || y : op == 1u ? x && y : op == 2u ? x : y;
}

void arithmetic(uint w) {
  uint op = w >> 26, desc, dest, address, s0, s1, s2 = 0u, relative;
  if (op >= 0x30u) {
    desc = PROG(4096u + (w & 0x1Fu));
    dest = (w >> 24) & 0x1Fu;
    address = (w >> 22) & 3u;
    s0 = (w >> 17) & 0x1Fu;
    if (op < 0x38u) {
      s1 = (w >> 12) & 0x1Fu;
      s2 = (w >> 5) & 0x7Fu;
      relative = 2u;
    } else {
      s1 = (w >> 10) & 0x7Fu;
      s2 = (w >> 5) & 0x1Fu;
      relative = 1u;
    }
  } else if (op >= 0x18u && op <= 0x1Bu) {
    desc = PROG(4096u + (w & 0x7Fu));
    dest = (w >> 21) & 0x1Fu;
    address = (w >> 19) & 3u;
    s0 = (w >> 14) & 0x1Fu;
    s1 = (w >> 7) & 0x7Fu;
    relative = 1u;
  } else {
    desc = PROG(4096u + (w & 0x7Fu));
    dest = (w >> 21) & 0x1Fu;
    address = (w >> 19) & 3u;
    s0 = (w >> 12) & 0x7Fu;
    s1 = (w >> 7) & 0x1Fu;
    relative = 0u;
  }
  vec4 a = operand(s0, (desc >> 5) & 0xFFu, (desc >> 4) & 1u, relative == 0u ? address : 0u);
  vec4 b = operand(s1, (desc >> 14) & 0xFFu, (desc >> 13) & 1u, relative == 1u ? address : 0u);
  uint mask = desc & 0xFu;
  if (op >= 0x30u) {
    vec4 c = operand(s2, (desc >> 23) & 0xFFu, (desc >> 22) & 1u, relative == 2u ? address : 0u);
    PRECISE vec4 t = pmul4(a, b) + c;
    store(dest, mask, t);
    return;
  }
  PRECISE vec4 t;
  switch (op) {
    case 0x00u: t = a + b; break;
    case 0x01u: t = vec4(dp3(a, b)); break;
    case 0x02u: t = vec4(dp4(a, b)); break;
    case 0x03u: case 0x18u: t = vec4(dph(a, b)); break;
    case 0x04u: case 0x19u: t = dst_(a, b); break;
    case 0x05u: t = vec4(exp2(a.x)); break;
    case 0x06u: t = vec4(log2(a.x)); break;
    case 0x07u:
      cx = a.x >= 0.0;
      cy = a.y >= 0.0;
      t = litp_(a);
      break;
    case 0x08u: t = pmul4(a, b); break;
    case 0x09u: case 0x1Au: t = vec4(greaterThanEqual(a, b)); break;
    case 0x0Au: case 0x1Bu: t = vec4(lessThan(a, b)); break;
    case 0x0Bu: t = floor(a); break;
    case 0x0Cu: t = max_(a, b); break;
    case 0x0Du: t = min_(a, b); break;
    case 0x0Eu: t = vec4(1.0 / a.x); break;
    case 0x0Fu: t = vec4(inversesqrt(a.x)); break;
    case 0x12u:
      if ((mask & 8u) != 0u) a0x = mova_(a.x);
      if ((mask & 4u) != 0u) a0y = mova_(a.y);
      return;
    case 0x13u: t = a; break;
    case 0x2Eu: case 0x2Fu:
      cx = compare((w >> 24) & 7u, a.x, b.x);
      cy = compare((w >> 21) & 7u, a.y, b.y);
      return;
    default: return;  // no meaning
  }
  store(dest, mask, t);
}

// The call, IF and LOOP frames: kind 0 IF, 1 call, 2 loop. A ninth level
// ends the program.
uint st_start[8], st_final[8], st_ret[8];
int st_rep[8], st_inc[8], st_kind[8];
int sp = 0;

bool push(uint start, uint final_pc, uint ret, int rep, int inc, int kind) {
  if (sp >= 8) return false;
  st_start[sp] = start;
  st_final[sp] = min(final_pc, 4096u);
  st_ret[sp] = ret;
  st_rep[sp] = rep;
  st_inc[sp] = inc;
  st_kind[sp] = kind;
  sp++;
  return true;
}

#ifdef PICA_VS_COUNT_WORDS
// Test builds count the words each vertex runs.
uint words_run = 0u;
#endif

void run() {
  const uint kDone = 65536u;
  // The walk ends at END or where the program does (the high half of ib.y:
  // one past the last word it can reach). Some drivers (lavapipe) fill a
  // draw's last group of vertices with lanes that take part in the loop but
  // read only zeros from the program buffer: zero words are ADDs, so such a
  // lane never meets END and, bounded by the memory's size alone, would walk
  // all 4096 words while its whole group waited.
  uint pc = d.ib.y & 0xFFFFu, end = d.ib.y >> 16;
  for (int steps = 0; steps < 65536; steps++) {
    // A block is done once control reaches or passes its end; a loop's block
    // then runs again while passes remain.
    while (sp > 0 && pc >= st_final[sp - 1]) {
      int t = sp - 1;
      if (st_kind[t] == 2) {
        aL += st_inc[t];
        if (st_rep[t] > 0) {
          st_rep[t]--;
          pc = st_start[t];
          continue;
        }
      }
      pc = st_ret[t];
      sp--;
    }
    if (pc >= end) break;
    uint w = PROG(pc), op = w >> 26, next = pc + 1u;
#ifdef PICA_VS_COUNT_WORDS
    words_run++;
#endif
    uint target = (w >> 10) & 0xFFFu, num = w & 0xFFu;
    if (op < 0x20u || op >= 0x2Eu) {
      arithmetic(w);
      pc = next;
      continue;
    }
    bool taken;
    switch (op) {
      case 0x22u:  // END
        pc = kDone;
        break;
      case 0x20u:  // BREAK
      case 0x23u:  // BREAKC
        if (op == 0x23u && !condition(w)) {
          pc = next;
          break;
        }
        // IF blocks pass a BREAK on to the call or loop that holds them.
        while (sp > 0 && st_kind[sp - 1] == 0) sp--;
        if (sp == 0) {
          pc = kDone;
        } else {
          sp--;
          pc = st_ret[sp];
        }
        break;
      case 0x24u:  // CALL
      case 0x25u:  // CALLC
      case 0x26u:  // CALLU
        taken = op == 0x24u || (op == 0x25u ? condition(w) : bu((w >> 22) & 15u));
        if (!taken) pc = next;
        else pc = push(target, target + num, next, 0, 0, 1) ? target : kDone;
        break;
      case 0x27u:  // IFU
      case 0x28u:  // IFC
        taken = op == 0x28u ? condition(w) : bu((w >> 22) & 15u);
        if (taken) pc = push(next, target, target + num, 0, 0, 0) ? next : kDone;
        else pc = push(target, target + num, target + num, 0, 0, 0) ? target : kDone;
        break;
      case 0x29u: {  // LOOP
        uint iu = d.iu[(w >> 22) & 3u];
        if (push(next, target + 1u, target + 1u, int(iu & 0xFFu), int(iu << 8) >> 24, 2)) {
          aL = int((iu >> 8) & 0xFFu);
          pc = next;
        } else {
          pc = kDone;
        }
        break;
      }
      case 0x2Cu:  // JMPC
        pc = condition(w) ? target : next;
        break;
      case 0x2Du:  // JMPU
        pc = bu((w >> 22) & 15u) != ((num & 1u) != 0u) ? target : next;
        break;
      default:  // NOP, EMIT, SETEMIT
        pc = next;
        break;
    }
    if (pc == kDone) break;
  }
}

void main() {
  for (int i = 0; i < 48; i++) R[i] = vec4(0);
  uint count = min(d.perm.z, 12u);
  uint first = d.perm.w + uint(gl_VertexIndex) * d.perm.z;
  for (uint a = 0u; a < count; a++) {
    uint reg = a < 8u ? (d.perm.x >> (4u * a)) & 15u : (d.perm.y >> (4u * (a - 8u))) & 15u;
    R[reg] = ATTR(first + a);
  }
  run();

  float s[24];
  for (int i = 0; i < 24; i++) s[i] = (i == 3 || i == 11) ? 1.0 : 0.0;
  uint maps = d.ib.w & 7u, k = 0u;
  for (uint j = 0u; j < 16u && k < maps; j++) {
    if (((d.ib.z >> j) & 1u) == 0u) continue;
    uint map = d.omap[k >> 2][k & 3u];
    for (uint c = 0u; c < 4u; c++) {
      uint slot = (map >> (8u * c)) & 0x1Fu;
      if (slot < 24u) s[slot] = R[32u + j][c];
    }
    k++;
  }
#ifdef VULKAN
  PRECISE vec4 p_ = vec4(s[0] * d.xf.x + s[3] * d.xf.z, s[1] * d.xf.y + s[3] * d.xf.w, -(s[2]), s[3]);
#else
  PRECISE vec4 p_ = vec4(s[0] * d.xf.x + s[3] * d.xf.z, s[1] * d.xf.y + s[3] * d.xf.w, CLIP_Z(-(s[2]), s[3]), s[3]);
#endif
  gl_Position = p_;
  v_col = vec4(c1_(s[8]), c1_(s[9]), c1_(s[10]), c1_(s[11]));
  v_uv01 = vec4(s[12], s[13], s[14], s[15]);
  v_uv2tw = vec3(s[22], s[23], s[16]);
  v_quat = vec4(s[4], s[5], s[6], s[7]);
  v_view = vec3(s[18], s[19], s[20]);
}
