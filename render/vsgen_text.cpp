// The GLSL text of a translated PICA vertex program: prelude, instructions,
// the structured and dispatcher forms, the output tail, and the form chooser.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu.h"
#include "render/vsgen_internal.h"

namespace {

// Holds the one shared text buffer. length leaves out the terminator and capacity includes it. The
// buffer outlives a translation, so the next one reuses the memory.
struct Output {
  char* text = nullptr;
  size_t length = 0, capacity = 0;
  bool failed = false;  // an allocation failed: the translation is void
};
Output g_out;
// Must behave like realloc: the first call passes a null pointer, and a null result must leave the
// old block usable.
void* (*g_grow)(void*, size_t) = realloc;

// Null for the Vulkan dialect.
const char* g_clip_z;

// -1 means not read yet; 0 and 1 are the settled answers.
int g_flat = -1;  // ZUM_VSGEN_FLAT, read once

bool vulkan() { return !g_clip_z || !*g_clip_z; }

// This text is itself a printf format. Its single %s takes the body of CLIP_Z, and a literal
// percent sign added here would have to be doubled. Defining gl_VertexIndex as gl_VertexID lets
// both dialects share kFetch.
const char* const kPreludeGl =
    "#version 330 core\n"
    "#define CLIP_Z(z, w) %s\n"
    "#define gl_VertexIndex gl_VertexID\n"
    "#extension GL_ARB_gpu_shader5 : enable\n"
    "#ifdef GL_ARB_gpu_shader5\n#define PRECISE precise\n#else\n#define PRECISE\n#endif\n"
    "layout(std140) uniform VsDraw { vec4 c[96]; uvec4 ib; uvec4 iu; uvec4 perm; uvec4 omap[2]; "
    "uvec4 fa[12]; vec4 fdef[12]; vec4 xf; } d;\n"
    "uniform usamplerBuffer raw_buf;\n"
    "#define RAW(i) texelFetch(raw_buf, int(i) + int(d.perm.w)).r\n";

// The VsDraw block must keep the same members as the one in kPreludeGl, because the shared text
// after it reads them through d in both dialects. RAW takes a plain word index here, while the GL
// version adds d.perm.w.
const char* const kPreludeVk =
    "#version 450\n"
    "layout(set = 0, binding = 5, std140) uniform VsDraw { vec4 c[96]; uvec4 ib; uvec4 iu; "
    "uvec4 perm; uvec4 omap[2]; uvec4 fa[12]; vec4 fdef[12]; vec4 xf; } d;\n"
    "layout(set = 0, binding = 7, std430) readonly buffer Raw { uint raw[]; };\n"
    "#define RAW(i) raw[i]\n"
    "#define PRECISE precise\n";

// fa[a] holds a byte address in x, a stride in y and a format in z. Bits 0-1 of the format are the
// component type, bits 4-6 the component count, and bit 8 says the data comes from an array and
// not from fdef. A format of 0x132 means three signed 16-bit components from an array; w then
// keeps its starting value of 1.
const char* const kFetch =
    "uint rb(uint a) { return (RAW(a >> 2) >> ((a & 3u) * 8u)) & 0xffu; }\n"
    "vec4 fetch(uint a) {\n"
    "  uvec4 f = d.fa[a]; if ((f.z & 0x100u) == 0u) return d.fdef[a];\n"
    "  uint p = f.x + uint(gl_VertexIndex) * f.y, t = f.z & 3u, n = (f.z >> 4) & 7u; vec4 v = "
    "vec4(0, 0, 0, 1);\n"
    "  for (uint k = 0u; k < n; k++) {\n"
    "    if (t == 3u) v[k] = uintBitsToFloat(RAW((p >> 2) + k));\n"
    "    else if (t == 2u) { uint q = p + 2u * k; v[k] = float(int(((RAW(q >> 2) >> ((q & 2u) * "
    "8u)) & 0xffffu) << 16) >> 16); }\n"
    "    else { uint b = rb(p + k); v[k] = t == 0u ? float(int(b << 24) >> 24) : float(b); }\n"
    "  }\n"
    "  return v;\n"
    "}\n";

// Names and types must agree between the two varying lists, since vsgen_emit_outputs writes the
// same assignments for both.
const char* const kVaryingsGl =
    "out vec4 v_col; out vec4 v_uv01; out vec3 v_uv2tw; out vec4 v_quat; out vec3 v_view;\n";
const char* const kVaryingsVk =
    "layout(location = 0) out vec4 v_col; layout(location = 1) out vec4 v_uv01; "
    "layout(location = 2) out vec3 v_uv2tw;\n"
    "layout(location = 3) out vec4 v_quat; layout(location = 4) out vec3 v_view;\n";

// The GPU's arithmetic rules. The relative index is summed unsigned so it
// cannot overflow; MOVA saturates and takes NaN as 0; a colour compares so
// that NaN gives 1.0 — each as the CPU interpreter does.
const char* const kArithmetic =
    "float pmul(float a, float b) { PRECISE float r = (a == 0.0 || b == 0.0) ? 0.0 : a * b; return r; }\n"
    "vec4 pmul4(vec4 a, vec4 b) { return vec4(pmul(a.x, b.x), pmul(a.y, b.y), pmul(a.z, b.z), "
    "pmul(a.w, b.w)); }\n"
    "float dp3(vec4 a, vec4 b) { PRECISE float r = pmul(a.x, b.x) + pmul(a.y, b.y) + pmul(a.z, b.z); return r; }\n"
    "float dp4(vec4 a, vec4 b) { PRECISE float r = dp3(a, b) + pmul(a.w, b.w); return r; }\n"
    "float dph(vec4 a, vec4 b) { PRECISE float r = dp3(a, b) + b.w; return r; }\n"
    "vec4 dst_(vec4 a, vec4 b) { return vec4(1.0, pmul(a.y, b.y), a.z, b.w); }\n"
    "vec4 max_(vec4 a, vec4 b) { PRECISE vec4 r = vec4(a.x > b.x ? a.x : b.x, a.y > b.y ? a.y : "
    "b.y, a.z > b.z ? a.z : b.z, a.w > b.w ? a.w : b.w); return r; }\n"
    "vec4 min_(vec4 a, vec4 b) { PRECISE vec4 r = vec4(a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : "
    "b.y, a.z < b.z ? a.z : b.z, a.w < b.w ? a.w : b.w); return r; }\n"
    "vec4 cr(uint i, int o) { uint k = i + uint(o); return k < 96u ? d.c[k] : vec4(1.0); }\n"
    "bool bu(uint i) { return ((d.ib.x >> i) & 1u) != 0u; }\n"
    "int mova_(float f) { return isnan(f) ? 0 : f >= 2147483648.0 ? 0x7fffffff : f <= "
    "-2147483648.0 ? int(0x80000000u) : int(f); }\n"
    "vec4 litp_(vec4 a) { PRECISE float w = a.w > -127.9961 ? a.w : -127.9961; PRECISE vec4 r = "
    "vec4(a.x > 0.0 ? a.x : 0.0, a.y > 0.0 ? a.y : 0.0, a.z, w < 127.9961 ? w : 127.9961); "
    "return r; }\n"
    "float c1_(float f) { PRECISE float a = abs(f); PRECISE float r = a < 1.0 ? a : 1.0; return r; }\n";

// The order matters to GLSL: the fetch and arithmetic helpers use d, RAW and PRECISE, which the
// dialect's prelude has to define first.
void prelude() {
  if (vulkan()) {
    vsgen_append("%s", kPreludeVk);
  } else {
    vsgen_append(kPreludeGl, g_clip_z);
  }
  vsgen_append("%s%s%s", kFetch, vulkan() ? kVaryingsVk : kVaryingsGl, kArithmetic);
}

// Copies each vertex attribute into its input register. The two registers form a 64-bit map with
// four bits per attribute: if the lowest byte is 0x20, attribute 0 goes to v0 and attribute 1 to
// v2.
void fetches(const char* indent) {
  const uint64_t map = uint64_t(PicaRegisterFile[0x2BC]) << 32 | PicaRegisterFile[0x2BB];
  int count = pica_attribute_count();
  // fa and fdef have twelve entries, so a larger count would make the shader index past them.
  if (count > 12) count = 12;
  for (int a = 0; a < count; ++a) {
    vsgen_append("%sv%u = fetch(%uu);\n", indent, unsigned(map >> (4 * a) & 15), unsigned(a));
  }
}

// Opcodes 0x20 to 0x2D are left to the flow-control switches. Opcodes without a meaning also count
// as arithmetic, and vsgen_emit_instruction writes nothing for them.
bool is_arithmetic(uint32_t op) { return op < 0x20 || op >= 0x2E; }

bool range_empty(uint32_t start, uint32_t end) { return start >= end || start > 4095; }

// Both ends have to match, because blocks can share a start: with an entry point of 0, the main
// range 0..4096 and a called block 0..20 are different functions.
const VsgenRange* range_of(uint32_t start, uint32_t end) {
  for (int i = 0; i < vsgen_range_count; ++i) {
    if (vsgen_ranges[i].start == start && vsgen_ranges[i].end == end) return &vsgen_ranges[i];
  }
  return nullptr;
}

// "f%u_%u()" of a block, or "0" when it is empty.
void callee(char* out, size_t size, uint32_t start, uint32_t end) {
  // The "0" fits wherever the call would stand, because a block function returns 0 when it runs to
  // its end.
  if (range_empty(start, end)) {
    snprintf(out, size, "0");
  } else {
    snprintf(out, size, "f%u_%u()", start, end);
  }
}

// The condition of a CALL, CALLC or CALLU.
void call_condition(char* out, size_t size, uint32_t w) {
  const uint32_t op = vsgen_opcode(w);
  if (op == VSGEN_CALL) {
    snprintf(out, size, "true");
  } else if (op == VSGEN_CALLC || op == VSGEN_IFC) {
    vsgen_condition(out, size, w);
  } else {
    // CALLU and IFU end up here. Bits 22-25 pick one of sixteen boolean uniforms, read by the
    // shader's bu().
    snprintf(out, size, "bu(%uu)", (w >> 22) & 0xF);
  }
}

// Bit 0 of the word inverts the test: when it is set, "(bu(3u) != true)" jumps if boolean 3 is
// false.
void jmpu_condition(char* out, size_t size, uint32_t w) {
  snprintf(out, size, "(bu(%uu) != %s)", (w >> 22) & 0xF, (w & 1) ? "true" : "false");
}

// Keeps the allocated buffer and only empties it, so text obtained from an earlier translation is
// overwritten. Clearing failed lets a new attempt follow one that ran out of memory.
void start_translation(const char* clip_z) {
  g_out.length = 0;
  g_out.failed = false;
  if (g_out.text) g_out.text[0] = 0;
  g_clip_z = clip_z;
}

// ---------------------------------------------------------------------------
// The dispatcher form
// ---------------------------------------------------------------------------
// A frame: kind 0 an IF block, 1 a call, 2 a loop. A ninth level ends the
// program; past word 4095 a block ends.
void push(uint32_t start, uint32_t final_pc, uint32_t ret, const char* rep, const char* inc,
          int kind) {
  // A block at 4090 with 20 words would end at 4110, but pc becomes 4096 when control runs off the
  // last word. Clamping the end to 4096 lets the frame still be popped there.
  if (final_pc > 4096) final_pc = 4096;
  // The emitted break on a full stack leaves the switch case, so the pc assignment that callers
  // append after this text is skipped and the end mark 65536 stands.
  vsgen_append(
      "      if (sp >= 8) { pc = 65536u; break; }\n"
      "      st_start[sp] = %uu; st_final[sp] = %uu; st_ret[sp] = %uu; st_rep[sp] = %s; "
      "st_inc[sp] = %s; st_kind[sp] = %d; sp++;\n",
      start, final_pc, ret, rep, inc, kind);
}

// Writes one switch case for the straight run of words that begins at label j. The run ends at a
// flow-control word, before the next label, or at the end of program memory. The counting loop and
// the emitting loop must stop at the same word, or the charge would not match the work.
void dispatcher_case(uint32_t j) {
  const uint32_t* program = PicaShaderMemory.program;
  // The words of the case are charged to the step budget before it runs.
  uint32_t words = 0;
  for (uint32_t p = j;; ++p) {
    ++words;
    const uint32_t op = vsgen_opcode(program[p]);
    if (!(is_arithmetic(op) || op == VSGEN_NOP || op == VSGEN_EMIT || op == VSGEN_SETEMIT)) break;
    if (p + 1 > 4095 || vsgen_label[p + 1]) break;
  }
  // The shader's own loop adds one more step per case, so a case of three words costs four.
  vsgen_append("    case %uu: {\n      steps += %u;\n", j, words);
  char cond[96], text[96], text2[96];
  for (uint32_t p = j;; ++p) {
    const uint32_t w = program[p];
    const uint32_t op = vsgen_opcode(w), t = vsgen_target(w), num = vsgen_count(w);
    const uint32_t next = p + 1;
    if (is_arithmetic(op) || op == VSGEN_NOP || op == VSGEN_EMIT || op == VSGEN_SETEMIT) {
      if (is_arithmetic(op)) vsgen_emit_instruction(w);
      // 4096 is not the end mark: the frames on the stack are unwound first, so a call or loop
      // ending at the last word still returns or repeats.
      if (next > 4095) {
        vsgen_append("      pc = 4096u; break;\n");
        break;
      }
      // Leaving at a label, instead of running on into it, returns control to the loop head, where
      // finished frames are popped before the next case starts.
      if (vsgen_label[next]) {
        vsgen_append("      pc = %uu; break;\n", next);
        break;
      }
      continue;
    }
    switch (op) {
      case VSGEN_END:
        vsgen_append("      pc = 65536u; break;\n");
        break;
      case VSGEN_BREAKC:
        vsgen_condition(cond, sizeof cond, w);
        // A failed condition goes on to the next word; otherwise the text of BREAK, added by the
        // fallthrough, runs.
        vsgen_append("      if (!%s) { pc = %uu; break; }\n", cond, next);
        [[fallthrough]];
      case VSGEN_BREAK:
        // IF blocks pass a BREAK on to the call or loop that holds them.
        vsgen_append(
            "      while (sp > 0 && st_kind[sp - 1] == 0) sp--;\n"
            "      if (sp == 0) { pc = 65536u; break; }\n"
            "      sp--; pc = st_ret[sp]; break;\n");
        break;
      case VSGEN_CALL:
      case VSGEN_CALLC:
      case VSGEN_CALLU:
        call_condition(cond, sizeof cond, w);
        vsgen_append("      if (%s) {\n", cond);
        // The called block covers t up to but not including t + num, and control comes back to the
        // word after the call.
        push(t, t + num, next, "0", "0", 1);
        vsgen_append("      pc = %uu; } else pc = %uu;\n      break;\n", t, next);
        break;
      case VSGEN_IFU:
      case VSGEN_IFC:
        call_condition(cond, sizeof cond, w);
        vsgen_append("      if (%s) {\n", cond);
        // The first block runs from the next word to t and the second from t to t + num; both
        // resume at t + num. For an IF at word 10 with t = 14 and num = 3, they are 11-13 and
        // 14-16, and control resumes at 17.
        push(next, t, t + num, "0", "0", 0);
        vsgen_append("      pc = %uu; } else {\n", next);
        push(t, t + num, t + num, "0", "0", 0);
        vsgen_append("      pc = %uu; }\n      break;\n", t);
        break;
      case VSGEN_LOOP: {
        // The integer uniform packs the repeat count in its low byte, the starting aL in the
        // second and a signed step in the third. For 0x00FF0203 the body runs four times, with aL
        // at 2, 1, 0 and -1. The body includes word t, hence the end at t + 1.
        const uint32_t i = (w >> 22) & 3;
        snprintf(text, sizeof text, "int(d.iu[%u] & 0xffu)", i);
        snprintf(text2, sizeof text2, "(int(d.iu[%u] << 8) >> 24)", i);
        push(next, t + 1, t + 1, text, text2, 2);
        vsgen_append("      aL = int((d.iu[%u] >> 8) & 0xffu);\n      pc = %uu; break;\n", i,
                     next);
        break;
      }
      case VSGEN_JMPC:
        vsgen_condition(cond, sizeof cond, w);
        // A jump leaves the frames alone. If the target is at or past the end of a block, the
        // check at the loop head pops that block's frame, and control goes on at its return
        // address.
        vsgen_append("      pc = %s ? %uu : %uu; break;\n", cond, t, next);
        break;
      case VSGEN_JMPU:
        jmpu_condition(cond, sizeof cond, w);
        vsgen_append("      pc = %s ? %uu : %uu; break;\n", cond, t, next);
        break;
    }
    break;
  }
  vsgen_append("    }\n");
}

}  // namespace

uint32_t vsgen_entry_point() { return PicaRegisterFile[0x2BA] & 0xFFFF; }

namespace {

// Room for `more` bytes and a terminator; false once an allocation failed.
bool reserve(size_t more) {
  // After one failure further appends do nothing, so emitters need not check each call; the failed
  // flag is tested once at the end.
  if (g_out.failed) return false;
  // The strict comparison keeps one byte for the terminator.
  if (g_out.length + more < g_out.capacity) return true;
  size_t capacity = g_out.capacity ? g_out.capacity * 2 : 65536;
  while (capacity < g_out.length + more + 1) capacity *= 2;
  // The result is stored only after the null check. A failed realloc leaves the old block
  // allocated, and g_out must go on owning it.
  char* grown = static_cast<char*>(g_grow(g_out.text, capacity));
  if (!grown) {
    g_out.failed = true;
    return false;
  }
  g_out.text = grown;
  g_out.capacity = capacity;
  return true;
}

// n leaves out the terminator, which is added here. s must not point into the output buffer, since
// growing may move that buffer before the copy.
void append_raw(const char* s, size_t n) {
  if (!reserve(n)) return;
  memcpy(g_out.text + g_out.length, s, n);
  g_out.length += n;
  g_out.text[g_out.length] = 0;
}

// The hot text (operands and stores) is put together by hand: formatting it
// with printf takes most of a translation's time.
char* put_text(char* p, const char* s) {
  while (*s) *p++ = *s++;
  // Returns the end of the text without writing a terminator, so calls can be chained; the caller
  // provides the room.
  return p;
}
// Digits come out lowest first and are then copied in reverse. The do loop makes 0 print as "0",
// and ten digits are enough for 4294967295.
char* put_number(char* p, uint32_t v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

}  // namespace

// Formats straight into the free room and, if the text does not fit, grows the buffer and formats
// again. On the very first call there is no buffer and room is 0, so vsnprintf just measures.
// Arguments must not point into the output buffer, which may move between the two passes.
void vsgen_append(const char* format, ...) {
  for (;;) {
    if (g_out.failed) return;
    // vsnprintf uses up the argument list, so each pass has to start its own.
    va_list args;
    va_start(args, format);
    const size_t room = g_out.capacity - g_out.length;
    const int n = vsnprintf(g_out.text ? g_out.text + g_out.length : nullptr, room, format, args);
    va_end(args);
    if (n < 0) {
      g_out.failed = true;
      return;
    }
    // n leaves out the terminator, so n equal to room means the text was cut short. Length is left
    // unchanged in that case, and the second pass overwrites the partial text.
    if (size_t(n) < room) {
      g_out.length += size_t(n);
      return;
    }
    // If growing fails, the failed flag ends the loop at its top.
    reserve(size_t(n));  // then format again into the grown text
  }
}

// Turns a source field into GLSL: indices 0-15 are v registers, 16-31 r registers, and 32-127
// constants 0-95. Index 37 with swizzle 0x1B and no address register gives "(d.c[5].xyzw)". An
// address register affects constants only, and goes through cr(), which returns 1.0 for an index
// outside the 96 constants.
void vsgen_operand(char* out, size_t size, uint32_t index, uint32_t swizzle, int negate,
                   uint32_t address_index) {
  static const char* const kAddress[4] = {"", "a0x", "a0y", "aL"};
  // One check replaces bounds tests on every write: the longest result, such as "-(cr(95u,
  // a0x).xyzw)", needs 21 bytes with its terminator.
  if (size < 32) {
    if (size) *out = 0;
    return;
  }
  char* p = out;
  index &= 0x7F;
  if (negate) *p++ = '-';
  *p++ = '(';
  if (index < 16) {
    *p++ = 'v';
    p = put_number(p, index);
  } else if (index < 32) {
    *p++ = 'r';
    p = put_number(p, index - 16);
  } else if ((address_index & 3) == 0) {
    p = put_text(p, "d.c[");
    p = put_number(p, index - 32);
    *p++ = ']';
  } else {
    p = put_text(p, "cr(");
    p = put_number(p, index - 32);
    p = put_text(p, "u, ");
    p = put_text(p, kAddress[address_index & 3]);
    *p++ = ')';
  }
  *p++ = '.';
  // The highest two bits select the first component, so the shift runs downwards.
  for (int shift = 6; shift >= 0; shift -= 2) *p++ = "xyzw"[(swizzle >> shift) & 3];
  *p++ = ')';
  *p = 0;
}

// Bits 25 and 24 are the values wanted for cx and cy, and bits 22-23 choose how to combine the
// tests: either, both, x alone or y alone. With all of bits 25, 24 and 22 set and bit 23 clear,
// the text is "((cx == true) && (cy == true))".
void vsgen_condition(char* out, size_t size, uint32_t w) {
  char x[24], y[24];
  snprintf(x, sizeof x, "(cx == %s)", (w >> 25) & 1 ? "true" : "false");
  snprintf(y, sizeof y, "(cy == %s)", (w >> 24) & 1 ? "true" : "false");
  switch ((w >> 22) & 3) {
    case 0:
      snprintf(out, size, "(%s || %s)", x, y);
      break;
    case 1:
      snprintf(out, size, "(%s && %s)", x, y);
      break;
    case 2:
      snprintf(out, size, "%s", x);
      break;
    default:
      snprintf(out, size, "%s", y);
      break;
  }
}

void vsgen_write_dest(uint32_t dest, uint32_t mask, const char* expression) {
  mask &= 0xF;
  if (mask == 0) return;
  char letters[5];
  int n = 0;
  for (int b = 3; b >= 0; --b) {
    if (mask >> b & 1) letters[n++] = "wzyx"[b];
  }
  letters[n] = 0;
  const size_t length = strlen(expression);
  char head[64], tail[64];
  char* p = put_text(head, "    { PRECISE vec4 t_ = ");
  const size_t head_length = size_t(p - head);
  dest &= 0x1F;
  p = tail;
  p = put_text(p, "; ");
  *p++ = dest < 16 ? 'o' : 'r';
  p = put_number(p, dest < 16 ? dest : dest - 16);
  *p++ = '.';
  p = put_text(p, letters);
  p = put_text(p, " = t_.");
  p = put_text(p, letters);
  p = put_text(p, "; }\n");
  append_raw(head, head_length);
  // The expression is copied as it is, so its length is not limited by the local buffers.
  append_raw(expression, length);
  append_raw(tail, size_t(p - tail));
}

// Decodes one arithmetic word and appends its GLSL. The opcode decides which source has the wide
// 7-bit field that can reach constants; the 5-bit fields reach only v and r registers. relative is
// the position of the wide source, the one the address register applies to.
void vsgen_emit_instruction(uint32_t w) {
  const uint32_t op = vsgen_opcode(w);
  const uint32_t* descriptors = PicaShaderMemory.descriptors;
  uint32_t d, dest, s[3] = {0, 0, 0}, address, relative;
  if (op >= 0x30) {
    d = descriptors[w & 0x1F];
    dest = (w >> 24) & 0x1F;
    address = (w >> 22) & 3;
    s[0] = (w >> 17) & 0x1F;
    // Three-source words have a 5-bit descriptor index. Below 0x38 the third source is wide, and
    // from 0x38 on the second is.
    if (op < 0x38) {
      s[1] = (w >> 12) & 0x1F;
      s[2] = (w >> 5) & 0x7F;
      relative = 2;
    } else {
      s[1] = (w >> 10) & 0x7F;
      s[2] = (w >> 5) & 0x1F;
      relative = 1;
    }
  } else if (op >= 0x18 && op <= 0x1B) {
    d = descriptors[w & 0x7F];
    dest = (w >> 21) & 0x1F;
    address = (w >> 19) & 3;
    s[0] = (w >> 14) & 0x1F;
    s[1] = (w >> 7) & 0x7F;
    relative = 1;
  } else {
    d = descriptors[w & 0x7F];
    dest = (w >> 21) & 0x1F;
    address = (w >> 19) & 3;
    s[0] = (w >> 12) & 0x7F;
    s[1] = (w >> 7) & 0x1F;
    relative = 0;
  }
  char a[48], b[48], c[48], e[200];
  // The descriptor holds the write mask in bits 0-3, then nine bits per source: a negate bit
  // followed by an 8-bit swizzle. These start at bits 4, 13 and 22.
  vsgen_operand(a, sizeof a, s[0], (d >> 5) & 0xFF, (d >> 4) & 1, relative == 0 ? address : 0);
  vsgen_operand(b, sizeof b, s[1], (d >> 14) & 0xFF, (d >> 13) & 1, relative == 1 ? address : 0);
  if (op >= 0x30) {
    vsgen_operand(c, sizeof c, s[2], (d >> 23) & 0xFF, (d >> 22) & 1, relative == 2 ? address : 0);
  }
  const uint32_t mask = d & 0xF;
  const char* f2 = nullptr;  // a two-operand pattern
  const char* f1 = nullptr;  // a one-operand pattern
  switch (op) {
    case 0x00: f2 = "(%s + %s)"; break;
    case 0x01: f2 = "vec4(dp3(%s, %s))"; break;
    case 0x02: f2 = "vec4(dp4(%s, %s))"; break;
    case 0x03: case 0x18: f2 = "vec4(dph(%s, %s))"; break;
    case 0x04: case 0x19: f2 = "dst_(%s, %s)"; break;
    case 0x05: f1 = "vec4(exp2((%s).x))"; break;
    case 0x06: f1 = "vec4(log2((%s).x))"; break;
    case 0x07:
      // The source is saved in a_ first, since the destination may be the same register. The flags
      // are set outside vsgen_write_dest, so they change even when the mask is empty.
      vsgen_append("    { vec4 a_ = %s; cx = a_.x >= 0.0; cy = a_.y >= 0.0;\n", a);
      vsgen_write_dest(dest, mask, "litp_(a_)");
      vsgen_append("    }\n");
      return;
    case 0x08: f2 = "pmul4(%s, %s)"; break;
    case 0x09: case 0x1A: f2 = "vec4(greaterThanEqual(%s, %s))"; break;
    case 0x0A: case 0x1B: f2 = "vec4(lessThan(%s, %s))"; break;
    case 0x0B: f1 = "floor(%s)"; break;
    case 0x0C: f2 = "max_(%s, %s)"; break;
    case 0x0D: f2 = "min_(%s, %s)"; break;
    case 0x0E: f1 = "vec4(1.0 / (%s).x)"; break;
    case 0x0F: f1 = "vec4(inversesqrt((%s).x))"; break;
    case 0x12:
      // The mask selects address registers here: bit 3 loads a0x and bit 2 loads a0y. No vector
      // register is written.
      vsgen_append("    { vec4 a_ = %s;%s%s }\n", a, (mask & 8) ? " a0x = mova_(a_.x);" : "",
                   (mask & 4) ? " a0y = mova_(a_.y);" : "");
      return;
    case 0x13: f1 = "%s"; break;
    case 0x2E:
    case 0x2F: {
      static const char* const kOps[8] = {"==", "!=", "<", "<=", ">", ">=", "!=", "!="};
      // Comparison codes 6 and 7 have no operator of their own. The "!=" in the table just keeps
      // the GLSL valid, and the flag is then forced to false.
      const uint32_t x = (w >> 24) & 7, y = (w >> 21) & 7;
      vsgen_append("    { vec4 a_ = %s, b_ = %s; cx = a_.x %s b_.x; cy = a_.y %s b_.y; }\n", a, b,
                   kOps[x], kOps[y]);
      if (x >= 6) vsgen_append("    cx = false;\n");
      if (y >= 6) vsgen_append("    cy = false;\n");
      return;
    }
    default:
      if (op >= 0x30 && op <= 0x3F) {
        // The product uses pmul4, so zero times anything is zero before the third source is added.
        snprintf(e, sizeof e, "pmul4(%s, %s) + %s", a, b, c);
        vsgen_write_dest(dest, mask, e);
      }
      return;  // no meaning, or flow control
  }
  if (f2) {
    snprintf(e, sizeof e, f2, a, b);
  } else {
    snprintf(e, sizeof e, f1, a);
  }
  vsgen_write_dest(dest, mask, e);
}

// Writes the body of one block function, which returns 0 when control reaches the block's end, 1
// when the program is over and 2 for a BREAK. GLSL has no goto, so forward jumps set jt_ and the
// words are wrapped in guards of the form "if (jt_ <= p)", which skip until the target is reached.
// Nested blocks become calls to their own functions.
void vsgen_emit_range_body(uint32_t start, uint32_t end) {
  const VsgenRange* range = range_of(start, end);
  const bool jumps = range && range->has_jumps;
  const uint32_t* program = PicaShaderMemory.program;
  // Each loop pass calls its body's function, so testing the budget on entry also stops long
  // loops; the 1 then ends every caller in turn.
  vsgen_append("    if (bud_ <= 0) return 1;\n");
  if (jumps) vsgen_append("    uint jt_ = 0u;\n");
  VsgenPending pending;
  bool open = false;
  uint32_t run = 0;  // words not yet charged to the budget
  // The charge is written before control can leave and inside the current guard, so skipped words
  // cost nothing.
  auto charge = [&] {
    if (run) vsgen_append("    bud_ -= %u;\n", run);
    run = 0;
  };
  auto close = [&] {
    charge();
    if (open) vsgen_append("    }\n");
    open = false;
  };
  char cond[96], f[32], g[32];
  uint32_t p = start;
  while (p < end && p <= 4095) {
    const uint32_t w = program[p];
    const uint32_t op = vsgen_opcode(w), t = vsgen_target(w), num = vsgen_count(w);
    if (jumps) {
      // A jump target needs a fresh guard. After a jump from 20 to 25, the guard opened at 21
      // fails, it is closed at 25, and "if (jt_ <= 25u)" lets control in again. jt_ needs no
      // reset, as later guards compare with larger addresses.
      if (open && pending.contains(p)) close();
      if (!open) vsgen_append("    if (jt_ <= %uu) {\n", p);
      open = true;
    }
    ++run;
    if (is_arithmetic(op)) {
      vsgen_emit_instruction(w);
      ++p;
      continue;
    }
    switch (op) {
      case VSGEN_END:
      case VSGEN_BREAK: {
        charge();
        vsgen_append("    return %d;\n", op == VSGEN_END ? 1 : 2);
        // Without jumps nothing can reach the words after an END or BREAK. With jumps, writing
        // goes on at the next recorded target.
        if (!jumps) return;
        close();
        const uint32_t next = pending.next_after(p);
        if (next >= end || next > 4095) {
          // Control that skipped the guard around the return above still needs a result.
          vsgen_append("    return 0;\n");
          return;
        }
        p = next;
        continue;
      }
      case VSGEN_BREAKC:
        charge();
        vsgen_condition(cond, sizeof cond, w);
        vsgen_append("    if (%s) return 2;\n", cond);
        break;
      case VSGEN_CALL:
      case VSGEN_CALLC:
      case VSGEN_CALLU:
        charge();
        if (!range_empty(t, t + num)) {
          call_condition(cond, sizeof cond, w);
          callee(f, sizeof f, t, t + num);
          // Only 1 is passed on. A BREAK inside the called block merely ends the call, as it does
          // when the dispatcher pops a call frame.
          vsgen_append("    if (%s) { if (%s == 1) return 1; }\n", cond, f);
        }
        break;
      case VSGEN_IFU:
      case VSGEN_IFC:
        charge();
        call_condition(cond, sizeof cond, w);
        callee(f, sizeof f, p + 1, t);
        callee(g, sizeof g, t, t + num);
        // Both 1 and 2 are passed up, so a BREAK inside an IF reaches the loop or call around it.
        vsgen_append("    { int r_ = 0; if (%s) r_ = %s; else r_ = %s; if (r_ != 0) return r_; }\n",
                     cond, f, g);
        p = t + num;
        continue;
      case VSGEN_LOOP:
        charge();
        callee(f, sizeof f, p + 1, t + 1);
        // The bound k_ <= n_ gives one pass more than the count. A BREAK leaves before aL is
        // stepped, matching the dispatcher, which pops the loop frame without adding the step.
        vsgen_append(
            "    { uint iu_ = d.iu[%u]; aL = int((iu_ >> 8) & 0xffu); int n_ = int(iu_ & 0xffu), "
            "s_ = int(iu_ << 8) >> 24;\n      for (int k_ = 0; k_ <= n_; k_++) { int r_ = %s; "
            "if (r_ == 1) return 1; if (r_ == 2) break; aL += s_; } }\n",
            (w >> 22) & 3, f);
        p = t + 1;
        continue;
      case VSGEN_JMPC:
      case VSGEN_JMPU:
        // Guards that start before the target skip; one past the block skips
        // the rest of it, which finishes the block.
        charge();
        if (op == VSGEN_JMPC) {
          vsgen_condition(cond, sizeof cond, w);
        } else {
          jmpu_condition(cond, sizeof cond, w);
        }
        // The closing brace ends the guard opened for this word, so the next word starts a new one
        // that tests the updated jt_.
        vsgen_append("    if (%s) jt_ = %uu;\n    }\n", cond, t);
        open = false;
        // A target at or past the end needs no new guard: every later guard in this block compares
        // with a smaller address and fails.
        if (t < end) pending.add(t);
        break;
      default:  // NOP, EMIT, SETEMIT
        break;
    }
    ++p;
  }
  close();
  vsgen_append("    return 0;\n");
}

// Builds the varyings from 24 slots, each holding the text of one component. Slots no output
// supplies stay 0.0, apart from position w (3) and colour alpha (11), which default to 1.0. The
// final brace closes the main() that the caller opened.
void vsgen_emit_outputs() {
  char slots[24][8];
  for (int i = 0; i < 24; ++i) snprintf(slots[i], sizeof slots[i], "%s", i == 3 || i == 11 ? "1.0" : "0.0");
  const uint32_t maps = PicaRegisterFile[0x04F] & 7, enabled = PicaRegisterFile[0x2BD];
  uint32_t k = 0;
  for (uint32_t j = 0; j < 16 && k < maps; ++j) {
    // k counts enabled outputs, not registers. With enabled bits 0b101, o0 uses the map at 0x050
    // and o2 the one at 0x051.
    if (!(enabled >> j & 1)) continue;
    const uint32_t map = PicaRegisterFile[0x050 + k];
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t slot = (map >> (8 * c)) & 0x1F;
      // Slot numbers 24-31 are ignored, and if two outputs name the same slot the later one wins.
      if (slot < 24) snprintf(slots[slot], sizeof slots[slot], "o%u.%c", j, "xyzw"[c]);
    }
    ++k;
  }
  auto s = [&](int i) { return slots[i]; };
  // The xf.z and xf.w offsets are multiplied by position w so that they survive the perspective
  // division. Both dialects negate z; GL also passes it through the caller's CLIP_Z mapping.
  if (vulkan()) {
    vsgen_append(
        "  PRECISE vec4 p_ = vec4((%s) * d.xf.x + (%s) * d.xf.z, (%s) * d.xf.y + (%s) * d.xf.w, "
        "-(%s), %s);\n  gl_Position = p_;\n",
        s(0), s(3), s(1), s(3), s(2), s(3));
  } else {
    vsgen_append(
        "  PRECISE vec4 p_ = vec4((%s) * d.xf.x + (%s) * d.xf.z, (%s) * d.xf.y + (%s) * d.xf.w, "
        "CLIP_Z(-(%s), %s), %s);\n  gl_Position = p_;\n",
        s(0), s(3), s(1), s(3), s(2), s(3), s(3));
  }
  vsgen_append("  v_col = vec4(c1_(%s), c1_(%s), c1_(%s), c1_(%s));\n", s(8), s(9), s(10), s(11));
  vsgen_append("  v_uv01 = vec4(%s, %s, %s, %s);\n  v_uv2tw = vec3(%s, %s, %s);\n", s(12), s(13),
               s(14), s(15), s(22), s(23), s(16));
  vsgen_append("  v_quat = vec4(%s, %s, %s, %s);\n  v_view = vec3(%s, %s, %s);\n}\n", s(4), s(5),
               s(6), s(7), s(18), s(19), s(20));
}

// Registers, flags and the budget are shader globals here because the block functions share them.
// A failed analysis returns before any text is written.
int vsgen_emit_structured() {
  if (vsgen_analyse() != 0) return -1;
  prelude();
  for (int i = 0; i < 16; ++i) {
    vsgen_append("vec4 v%d = vec4(0), r%d = vec4(0), o%d = vec4(0);\n", i, i, i);
  }
  vsgen_append("int a0x = 0, a0y = 0, aL = 0; bool cx = false, cy = false;\nint bud_ = %u;\n",
               VSGEN_WORK_BUDGET);
  // Declaring every function first lets the bodies call each other whatever their order in
  // vsgen_ranges.
  for (int i = 0; i < vsgen_range_count; ++i) {
    vsgen_append("int f%u_%u();\n", vsgen_ranges[i].start, vsgen_ranges[i].end);
  }
  for (int i = 0; i < vsgen_range_count; ++i) {
    vsgen_append("int f%u_%u() {\n", vsgen_ranges[i].start, vsgen_ranges[i].end);
    vsgen_emit_range_body(vsgen_ranges[i].start, vsgen_ranges[i].end);
    vsgen_append("}\n");
  }
  vsgen_append("void main() {\n");
  fetches("  ");
  // The analysis must have listed exactly this range, from the entry point to 4096. The result is
  // dropped because the outputs are written however the program ended.
  vsgen_append("  f%u_4096();\n", vsgen_entry_point());
  vsgen_emit_outputs();
  return g_out.failed ? -1 : 0;
}

// Runs the program as a loop around a switch on pc, with an explicit stack for calls, IF blocks
// and loops. This form copes with control flow that does not nest, and its registers can be locals
// of main().
int vsgen_emit_dispatcher() {
  if (vsgen_label_pass() != 0) return -1;
  prelude();
  vsgen_append("void main() {\n");
  for (int i = 0; i < 16; ++i) {
    vsgen_append("  vec4 v%d = vec4(0), r%d = vec4(0), o%d = vec4(0);\n", i, i, i);
  }
  fetches("  ");
  vsgen_append("  int a0x = 0, a0y = 0, aL = 0; bool cx = false, cy = false;\n");
  // The frame pushes and BREAK text use sp and these arrays, so the flag has to be set for any
  // program that emits them.
  if (vsgen_uses_stack) {
    vsgen_append(
        "  uint st_final[8], st_ret[8], st_start[8]; int st_rep[8], st_inc[8], st_kind[8]; "
        "int sp = 0;\n");
  }
  vsgen_append("  uint pc = %uu;\n  for (int steps = 0; steps < %u; steps++) {\n",
               vsgen_entry_point(), VSGEN_WORK_BUDGET);
  if (vsgen_uses_stack) {
    // A block is done once control reaches or passes its end; a loop's block
    // then runs again while passes remain.
    vsgen_append(
        "    while (sp > 0 && pc >= st_final[sp - 1]) { int t = sp - 1;\n"
        "      if (st_kind[t] == 2) { aL += st_inc[t]; if (st_rep[t] > 0) { st_rep[t]--; pc = "
        "st_start[t]; continue; } }\n"
        "      pc = st_ret[t]; sp--; }\n");
  }
  // This test follows the popping of frames, so a block that ends at 4096 can return before the
  // program is taken to be over.
  vsgen_append("    if (pc >= 4096u) break;\n    switch (pc) {\n");
  for (uint32_t j = 0; j < 4096; ++j) {
    if (vsgen_visited[j] && vsgen_label[j]) dispatcher_case(j);
  }
  // A pc without a case ends the program. The end mark is tested here, before the loop head could
  // mistake 65536 for the end of a block and resume its caller.
  vsgen_append("    default: pc = 65536u; break;\n    }\n    if (pc == 65536u) break;\n  }\n");
  vsgen_emit_outputs();
  return g_out.failed ? -1 : 0;
}

// The variable's presence is what counts, not its value, and the answer is kept for later calls.
int vsgen_flat_switch() {
  if (g_flat < 0) g_flat = getenv("ZUM_VSGEN_FLAT") != nullptr;
  return g_flat;
}

// Tries the structured form first and falls back to the dispatcher when the program does not suit
// it. Running out of memory is not retried. Returns 0 or -1, and label must be a valid pointer,
// since it is set on every path.
int vsgen_translate(const char* clip_z, const char** label) {
  vsgen_flat_switch();
  start_translation(clip_z);
  int result;
  if (g_flat) {
    result = vsgen_emit_dispatcher();
    *label = "dispatcher (ZUM_VSGEN_FLAT)";
  } else if (vsgen_emit_structured() == 0) {
    result = 0;
    *label = "structured";
  } else if (g_out.failed) {
    result = -1;
  } else {
    *label = vsgen_failure ? vsgen_failure : "dispatcher";
    start_translation(clip_z);
    result = vsgen_emit_dispatcher();
  }
  if (result != 0 || g_out.failed) {
    *label = "not generated";
    g_out.length = 0;
    result = -1;
  }
  // The pointer belongs to the caller and is dropped once the text is complete.
  g_clip_z = nullptr;
  return result;
}

// The pointer leads into the shared buffer, so it holds good only until the next translation.
// After a failed allocation it is an empty string instead; length may be null.
const char* vsgen_text(uint32_t* length) {
  if (length) *length = uint32_t(g_out.length);
  return g_out.text && !g_out.failed ? g_out.text : "";
}

// Passing null restores realloc and keeps the buffer. A replacement must return memory that free
// and realloc accept, because both may later receive it.
void vsgen_set_allocator_for_tests(void* (*grow)(void*, size_t)) {
  g_grow = grow ? grow : realloc;
  if (grow) {  // the next append must allocate
    free(g_out.text);
    g_out = Output{};
  }
}

// Makes the next translation read the environment again.
void vsgen_reset_switches_for_tests() { g_flat = -1; }
void vsgen_choose_flat_for_tests(int flat) { g_flat = flat ? 1 : 0; }
