// The PICA200 vertex shader run on the CPU, one vertex at a time: operand
// fetch, arithmetic, flow control and the output map. All arithmetic is in
// host single precision; the GPU's own 24-bit floats exist only at the ports.
#include <emmintrin.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpu/gpu_internal.h"

namespace {

// A program word as the interpreter runs it: the operand descriptor's
// selectors, negations and mask unpacked, both source forms put in one order.
enum Kind : uint8_t {
  kNone,
  kAdd,
  kDp3,
  kDp4,
  kDph,
  kDst,
  kEx2,
  kLg2,
  kLitp,
  kMul,
  kSge,
  kSlt,
  kFlr,
  kMax,
  kMin,
  kRcp,
  kRsq,
  kMova,
  kMov,
  kCmp,
  kMad,
  kBreak,
  kEnd,
  kBreakc,
  kCall,
  kCallc,
  kCallu,
  kIfu,
  kIfc,
  kLoop,
  kJmpc,
  kJmpu,
};

struct Instr {
  uint8_t kind;
  uint8_t dst;       // register 16-47 of the banks (r0-r15, then o0-o15)
  uint8_t lanes;     // write mask, bit 0 = x
  uint8_t address;   // 0 none, 1 a0x, 2 a0y, 3 aL
  uint8_t src[3];    // registers 0-31, or 32 + uniform number
  uint8_t relative;  // bit k: source k adds the address register
  uint8_t swizzle[3][4];
  uint8_t negate;    // bit k: source k negated
  uint8_t identity;  // bit k: source k's selector is xyzw
  uint8_t cmp_x, cmp_y;
  uint32_t word;  // flow control reads its fields from the word
  // The generation it was decoded for (bit 32 set, so a zero tag never
  // matches). Set only by ready_program, before any worker reads it.
  uint64_t tag;
};

constexpr Kind kArithmetic[0x40] = {
    kAdd,   kDp3,  kDp4,  kDph,    kDst,  kEx2,   kLg2,   kLitp,  // 0x00
    kMul,   kSge,  kSlt,  kFlr,    kMax,  kMin,   kRcp,   kRsq,   // 0x08
    kNone,  kNone, kMova, kMov,    kNone, kNone,  kNone,  kNone,  // 0x10
    kDph,   kDst,  kSge,  kSlt,    kNone, kNone,  kNone,  kNone,  // 0x18: the inverted forms
    kBreak, kNone, kEnd,  kBreakc, kCall, kCallc, kCallu, kIfu,   // 0x20
    kIfc,   kLoop, kNone, kNone,   kJmpc, kJmpu,  kCmp,   kCmp,   // 0x28
    kMad,   kMad,  kMad,  kMad,    kMad,  kMad,   kMad,   kMad,   // 0x30 MADI
    kMad,   kMad,  kMad,  kMad,    kMad,  kMad,   kMad,   kMad,   // 0x38 MAD
};

Instr decode_instr(uint32_t w) {
  Instr in{};
  in.word = w;
  const uint32_t op = w >> 26;
  in.kind = kArithmetic[op];
  if (op >= 0x20 && op < 0x2E) return in;
  const uint32_t* descriptors = PicaShaderMemory.descriptors;
  uint32_t d, dst;
  if (op >= 0x30) {
    d = descriptors[w & 0x1F];
    dst = (w >> 24) & 0x1F;
    in.address = uint8_t((w >> 22) & 3);
    in.src[0] = uint8_t((w >> 17) & 0x1F);
    if (op < 0x38) {  // MADI: source 3 is the wide one
      in.src[1] = uint8_t((w >> 12) & 0x1F);
      in.src[2] = uint8_t((w >> 5) & 0x7F);
      in.relative = 4;
    } else {
      in.src[1] = uint8_t((w >> 10) & 0x7F);
      in.src[2] = uint8_t((w >> 5) & 0x1F);
      in.relative = 2;
    }
  } else {
    d = descriptors[w & 0x7F];
    dst = (w >> 21) & 0x1F;
    in.address = uint8_t((w >> 19) & 3);
    if (op >= 0x18 && op < 0x20) {  // the inverted forms: source 2 is the wide one
      in.src[0] = uint8_t((w >> 14) & 0x1F);
      in.src[1] = uint8_t((w >> 7) & 0x7F);
      in.relative = 2;
    } else {
      in.src[0] = uint8_t((w >> 12) & 0x7F);
      in.src[1] = uint8_t((w >> 7) & 0x1F);
      in.relative = 1;
    }
    in.cmp_x = uint8_t((w >> 24) & 7);
    in.cmp_y = uint8_t((w >> 21) & 7);
  }
  // The 7-bit source space already counts v, r, c in bank order; outputs
  // follow the temporaries.
  in.dst = uint8_t(dst < 0x10 ? 32 + dst : dst);
  in.lanes = uint8_t((d >> 3 & 1) | (d >> 1 & 2) | (d << 1 & 4) | (d << 3 & 8));
  if (in.address == 0) in.relative = 0;
  for (int k = 0; k < 3; ++k) {
    const uint32_t sel = (d >> (5 + 9 * k)) & 0xFF;
    for (int c = 0; c < 4; ++c) in.swizzle[k][c] = uint8_t((sel >> (6 - 2 * c)) & 3);
    if ((d >> (4 + 9 * k)) & 1) in.negate |= uint8_t(1 << k);
    if (sel == 0x1B) in.identity |= uint8_t(1 << k);
  }
  return in;
}

// Decoded words, each valid while its tag holds the current generation.
struct DecodedProgram {
  Instr words[4096];
  uint64_t ready_tag;  // the entry point below was walked for this generation
  uint32_t ready_entry;
};
DecodedProgram g_program;

inline uint64_t tag_of(uint32_t generation) { return uint64_t(generation) | 1ull << 32; }

// Decodes every word the entry point can reach.
void ready_program(uint32_t entry) {
  DecodedProgram& p = g_program;
  const uint64_t tag = tag_of(PicaShaderMemory.generation.load(std::memory_order_acquire));
  if (p.ready_tag == tag && p.ready_entry == entry) return;
  static uint16_t pending[4096 * 3];
  int n = 0;
  pending[n++] = uint16_t(entry);
  while (n > 0) {
    const uint32_t pc = pending[--n];
    if (pc >= 4096 || p.words[pc].tag == tag) continue;
    p.words[pc] = decode_instr(PicaShaderMemory.program[pc]);
    p.words[pc].tag = tag;
    const uint32_t w = p.words[pc].word, dst = (w >> 10) & 0xFFF, num = w & 0xFF;
    auto push = [&](uint32_t a) {
      if (a < 4096 && p.words[a].tag != tag) pending[n++] = uint16_t(a);
    };
    switch (p.words[pc].kind) {
      case kBreak:
      case kEnd:
        break;
      case kCall:
      case kCallc:
      case kCallu:
      case kJmpc:
      case kJmpu:
        push(pc + 1);
        push(dst);
        break;
      case kIfu:
      case kIfc:
        push(pc + 1);
        push(dst);
        push(dst + num);
        break;
      case kLoop:
        push(pc + 1);
        push(dst + 1);
        break;
      default:
        push(pc + 1);
        break;
    }
  }
  p.ready_tag = tag;
  p.ready_entry = entry;
}

const __m128 kNegate[2] = {_mm_setzero_ps(), _mm_castsi128_ps(_mm_set1_epi32(int(0x80000000u)))};
const __m128 kOne = _mm_set1_ps(1.0f);
constexpr float kOnes[4] = {1.0f, 1.0f, 1.0f, 1.0f};

std::atomic<int> g_nan_reports{0};
std::atomic<bool> g_runaway_reported{false};

struct alignas(16) LaneMasks {
  uint32_t m[16][4];
  constexpr LaneMasks() : m{} {
    for (int i = 0; i < 16; ++i) {
      for (int k = 0; k < 4; ++k) m[i][k] = (i >> k & 1) ? 0xFFFFFFFFu : 0;
    }
  }
};
constexpr LaneMasks kLaneMasks;

inline float* banks(PicaShaderState* s) { return s->input[0]; }
inline const float* banks(const PicaShaderState* s) { return s->input[0]; }

inline int32_t address_register(const PicaShaderState* s, uint32_t which) {
  switch (which & 3) {
    case 1:
      return s->a0x;
    case 2:
      return s->a0y;
    case 3:
      return s->aL;
    default:
      return 0;
  }
}

inline const float* source_at(const PicaShaderState* s, uint32_t index, int32_t offset) {
  if (index < 32) return banks(s) + 4 * index;
  const uint32_t u = index - 32 + uint32_t(offset);
  return u < 96 ? PicaFloatUniforms[u] : kOnes;
}

inline __m128 source(const PicaShaderState* s, const Instr& in, int k, int32_t offset) {
  const uint32_t index = in.src[k];
  const float* p;
  if (index < 32) {
    p = banks(s) + 4 * index;
  } else if (!(in.relative >> k & 1)) {
    p = PicaFloatUniforms[index - 32];
  } else {
    p = source_at(s, index, offset);
  }
  const uint8_t* sw = in.swizzle[k];
  const __m128 v = (in.identity >> k & 1) ? _mm_loadu_ps(p)
                                          : _mm_setr_ps(p[sw[0]], p[sw[1]], p[sw[2]], p[sw[3]]);
  return _mm_xor_ps(v, kNegate[in.negate >> k & 1]);
}

inline void write(PicaShaderState* s, const Instr& in, __m128 r) {
  float* d = banks(s) + 4 * in.dst;
  const __m128 m = _mm_load_ps(reinterpret_cast<const float*>(kLaneMasks.m[in.lanes]));
  _mm_storeu_ps(d, _mm_or_ps(_mm_and_ps(m, r), _mm_andnot_ps(m, _mm_loadu_ps(d))));
}

// The GPU's product: a zero factor wins over infinity and NaN.
inline __m128 product(__m128 a, __m128 b) {
  const __m128 zero = _mm_setzero_ps();
  const __m128 either = _mm_or_ps(_mm_cmpeq_ps(a, zero), _mm_cmpeq_ps(b, zero));
  return _mm_andnot_ps(either, _mm_mul_ps(a, b));
}
inline float product(float a, float b) { return a == 0.0f || b == 0.0f ? 0.0f : a * b; }

struct Lanes {
  float v[4];
  explicit Lanes(__m128 m) { _mm_storeu_ps(v, m); }
};

inline float dp3(__m128 a, __m128 b) {
  const Lanes p(product(a, b));
  return (p.v[0] + p.v[1]) + p.v[2];
}

inline int32_t shader_compare(float a, float b, uint32_t op) {
  switch (op) {
    case 0:
      return a == b;
    case 1:
      return a != b;
    case 2:
      return a < b;
    case 3:
      return a <= b;
    case 4:
      return a > b;
    case 5:
      return a >= b;
    default:
      return 0;
  }
}

// Truncation toward zero that stays defined for NaN and huge values.
inline int32_t to_address(float f) {
  if (!(f == f)) return 0;
  if (f >= 2147483647.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return int32_t(f);
}

float bits_to_float(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}
const float kLitpLow = bits_to_float(0xC2FFFE01u), kLitpHigh = bits_to_float(0x42FFFE01u);

// x held to a bound, the bound when x is NaN or a zero equal to it, as the
// GPU's max and min do: fmaxf and fminf leave a zero's sign to the compiler.
inline float at_least(float x, float low) { return x > low ? x : low; }
inline float at_most(float x, float high) { return x < high ? x : high; }

__attribute__((always_inline)) inline void arithmetic(PicaShaderState* s, const Instr& in) {
  const int32_t offset = in.relative ? address_register(s, in.address) : 0;
  const __m128 a = source(s, in, 0, offset);
  __m128 r;
  switch (in.kind) {
    case kMov:
      r = a;
      break;
    case kAdd:
      r = _mm_add_ps(a, source(s, in, 1, offset));
      break;
    case kMul:
      r = product(a, source(s, in, 1, offset));
      break;
    case kMad:
      r = _mm_add_ps(product(a, source(s, in, 1, offset)), source(s, in, 2, offset));
      break;
    case kDp3:
      r = _mm_set1_ps(dp3(a, source(s, in, 1, offset)));
      break;
    case kDp4: {
      const Lanes p(product(a, source(s, in, 1, offset)));
      r = _mm_set1_ps(((p.v[0] + p.v[1]) + p.v[2]) + p.v[3]);
      break;
    }
    case kDph: {
      const __m128 b = source(s, in, 1, offset);
      r = _mm_set1_ps(dp3(a, b) + Lanes(b).v[3]);
      break;
    }
    case kDst: {
      const Lanes x(a), y(source(s, in, 1, offset));
      r = _mm_setr_ps(1.0f, product(x.v[1], y.v[1]), x.v[2], y.v[3]);
      break;
    }
    case kEx2:
      r = _mm_set1_ps(exp2f(_mm_cvtss_f32(a)));
      break;
    case kLg2:
      r = _mm_set1_ps(log2f(_mm_cvtss_f32(a)));
      break;
    case kLitp: {
      const Lanes x(a);
      r = _mm_setr_ps(at_least(x.v[0], 0.0f), at_least(x.v[1], 0.0f), x.v[2],
                      at_most(at_least(x.v[3], kLitpLow), kLitpHigh));
      s->cmp_x = x.v[0] >= 0.0f;
      s->cmp_y = x.v[1] >= 0.0f;
      break;
    }
    case kSge:
      r = _mm_and_ps(_mm_cmpge_ps(a, source(s, in, 1, offset)), kOne);
      break;
    case kSlt:
      r = _mm_and_ps(_mm_cmplt_ps(a, source(s, in, 1, offset)), kOne);
      break;
    case kFlr: {
      Lanes x(a);
      for (float& f : x.v) f = floorf(f);
      r = _mm_loadu_ps(x.v);
      break;
    }
    case kMax:  // a > b ? a : b, as the SSE instruction picks
      r = _mm_max_ps(a, source(s, in, 1, offset));
      break;
    case kMin:
      r = _mm_min_ps(a, source(s, in, 1, offset));
      break;
    case kRcp:
      r = _mm_set1_ps(1.0f / _mm_cvtss_f32(a));
      break;
    case kRsq:
      r = _mm_set1_ps(1.0f / sqrtf(_mm_cvtss_f32(a)));
      break;
    case kMova: {
      const Lanes x(a);
      if (in.lanes & 1) s->a0x = to_address(x.v[0]);
      if (in.lanes & 2) s->a0y = to_address(x.v[1]);
      return;
    }
    case kCmp: {
      const Lanes x(a), y(source(s, in, 1, offset));
      s->cmp_x = shader_compare(x.v[0], y.v[0], in.cmp_x);
      s->cmp_y = shader_compare(x.v[1], y.v[1], in.cmp_y);
      return;
    }
    default:  // unassigned
      return;
  }
  write(s, in, r);
}

inline bool condition(const PicaShaderState* s, uint32_t w) {
  const bool x = ((w >> 25) & 1) == uint32_t(s->cmp_x);
  const bool y = ((w >> 24) & 1) == uint32_t(s->cmp_y);
  switch ((w >> 22) & 3) {
    case 0:
      return x || y;
    case 1:
      return x && y;
    case 2:
      return x;
    default:
      return y;
  }
}

inline bool bool_uniform(uint32_t w) { return (PicaRegisterFile[0x2B0] >> ((w >> 22) & 0xF)) & 1; }

// For runs outside a draw; a draw says itself what a runaway cut.
__attribute__((noinline, cold)) void report_runaway(uint32_t at) {
  if (g_runaway_reported.exchange(true, std::memory_order_relaxed)) return;
  fprintf(stderr,
          "pica: a vertex shader ran %u words for one vertex (entry %03x, at %03x) and was "
          "stopped; such vertices keep what they had written\n",
          PICA_SHADER_STEP_LIMIT, PicaRegisterFile[0x2BA] & 0xFFFF, at);
}

__attribute__((noinline, cold)) void report_nan(uint32_t index, const PicaShaderState* s) {
  int n = g_nan_reports.load(std::memory_order_relaxed);
  // Looked up each time: a debug switch that may be set while running.
  if (n >= 2 || !getenv("ZUM_SW_SAMPLE")) return;
  if (!g_nan_reports.compare_exchange_strong(n, n + 1, std::memory_order_relaxed)) return;
  const uint32_t* r = PicaRegisterFile;
  fprintf(stderr,
          "sw: NaN vertex idx=%u entry=%x nattr=%u perm=%08x:%08x fmt=%08x:%08x base=%08x\n", index,
          r[0x2BA] & 0xFFFF, (r[0x202] >> 28) + 1, r[0x2BB], r[0x2BC], r[0x201], r[0x202],
          r[0x200]);
  for (int i = 0; i < 8; ++i) {
    const float* v = s->input[i];
    const float* t = s->temp[i];
    fprintf(stderr, "    v%d=(%g %g %g %g) r%d=(%g %g %g %g)\n", i, v[0], v[1], v[2], v[3], i, t[0],
            t[1], t[2], t[3]);
  }
  for (int i = 0; i < 8; ++i) {
    const float* c = PicaFloatUniforms[i];
    fprintf(stderr, "    c%d=(%g %g %g %g)\n", i, c[0], c[1], c[2], c[3]);
  }
  for (int j = 0; j < 3; ++j) {
    fprintf(stderr, "    loader%d off=%08x comps=%08x hi=%08x\n", j, r[0x203 + 3 * j],
            r[0x204 + 3 * j], r[0x205 + 3 * j]);
  }
  fprintf(stderr, "    uniform mode reg 0x2C0=%08x\n", r[0x2C0]);
}

// Semantic slots as floats of PicaVertexOut (255: not carried).
constexpr uint8_t kSlotFloat[24] = {0, 1, 2,  3,  15, 16,  17, 18, 4,  5,   6,  7,
                                    8, 9, 10, 11, 14, 255, 19, 20, 21, 255, 12, 13};

// The vertex's floats in PicaVertexOut order before any output lands: zero,
// but position w and colour alpha 1.
constexpr float kUnwritten[22] = {0, 0, 0, 1, 0, 0, 0, 1};

void map_outputs(const PicaShaderSetup& setup, const PicaShaderState* s, PicaVertexOut* out) {
  static_assert(sizeof kUnwritten == sizeof *out);
  float f[22];
  memcpy(f, kUnwritten, sizeof f);
  const float* o = s->output[0];
  for (int i = 0; i < setup.map_count; ++i) f[setup.map_to[i]] = o[setup.map_from[i]];
  for (int i = 4; i < 8; ++i) {
    // A NaN compares false and becomes 1.
    const float a = fabsf(f[i]);
    f[i] = a < 1.0f ? a : 1.0f;
  }
  memcpy(out, f, sizeof f);
}

// Returns the words the program ran; stopped_word as pica_shade_with_plan.
inline uint32_t shade(const PicaShaderSetup& setup, const float attributes[16][4], int count,
                      uint32_t index, PicaVertexOut* out, uint32_t* stopped_word) {
  PicaShaderState s;
  memset(&s, 0, sizeof s);
  for (int i = 0; i < count; ++i) memcpy(s.input[setup.permutation[i]], attributes[i], 16);
  if (setup.run) pica_shader_exec(&s, setup.entry, 4096, 0);
  map_outputs(setup, &s, out);
  if (__builtin_expect(out->pos[0] != out->pos[0], 0)) report_nan(index, &s);
  if (stopped_word) *stopped_word = s.stopped_word;
  return s.steps;
}

}  // namespace

void pica_sw_fetch_operand(const PicaShaderState* s, uint32_t index, uint32_t selector, int negate,
                           int address_index, float out[4]) {
  index &= 0x7F;
  const float* p = source_at(s, index, index >= 32 ? address_register(s, address_index) : 0);
  for (int c = 0; c < 4; ++c) {
    const float f = p[(selector >> (6 - 2 * c)) & 3];
    out[c] = negate ? -f : f;
  }
}

namespace {

// kDecoded: every word this run can reach is in g_program (a decoded word's
// successors always are), so none is checked; otherwise each is decoded here.
template <bool kDecoded>
int run_shader_words(PicaShaderState* s, uint32_t pc, uint32_t end, int level) {
  // The count lives in a register while the words run; calls see it in s.
  uint32_t steps = s->steps;
  auto deeper = [&](uint32_t first, uint32_t last) {
    s->steps = steps;
    const int r = pica_shader_exec(s, first, last, level + 1);
    steps = s->steps;
    return r;
  };
  int result = PICA_SHADER_RAN_OUT;
  while (pc < end) {
    if (__builtin_expect(++steps > PICA_SHADER_STEP_LIMIT, 0)) {
      s->stopped_word = pc;
      result = PICA_SHADER_END;
      break;
    }
    Instr local;
    const Instr* in = &g_program.words[pc];
    if (!kDecoded) {
      local = decode_instr(PicaShaderMemory.program[pc]);
      in = &local;
    }
    if (in->kind < kBreak) {
      arithmetic(s, *in);
      ++pc;
      continue;
    }
    const uint32_t w = in->word, num = w & 0xFF, dst = (w >> 10) & 0xFFF;
    int r;
    switch (in->kind) {
      case kBreak:
        result = PICA_SHADER_BREAK;
        goto done;
      case kEnd:
        result = PICA_SHADER_END;
        goto done;
      case kBreakc:
        if (condition(s, w)) {
          result = PICA_SHADER_BREAK;
          goto done;
        }
        break;
      case kCall:
      case kCallc:
      case kCallu:
        // A BREAK ends only the call.
        if ((in->kind == kCall || (in->kind == kCallc ? condition(s, w) : bool_uniform(w))) &&
            deeper(dst, dst + num) == PICA_SHADER_END) {
          result = PICA_SHADER_END;
          goto done;
        }
        break;
      case kIfu:
      case kIfc:
        if (in->kind == kIfu ? bool_uniform(w) : condition(s, w)) {
          r = deeper(pc + 1, dst);
        } else {
          r = deeper(dst, dst + num);
        }
        if (r != PICA_SHADER_RAN_OUT) {
          result = r;
          goto done;
        }
        pc = dst + num;
        continue;
      case kLoop: {
        const uint32_t i = PicaRegisterFile[0x2B1 + ((w >> 22) & 3)];
        const uint32_t times = (i & 0xFF) + 1;
        const int32_t step = int8_t(i >> 16);
        s->aL = int32_t((i >> 8) & 0xFF);
        for (uint32_t n = 0; n < times; ++n) {
          r = deeper(pc + 1, dst + 1);
          if (r == PICA_SHADER_END) {
            result = r;
            goto done;
          }
          if (r == PICA_SHADER_BREAK) break;
          s->aL += step;
        }
        pc = dst + 1;
        continue;
      }
      case kJmpc:
        if (condition(s, w)) {
          pc = dst;
          continue;
        }
        break;
      case kJmpu:  // NUM bit 0 set jumps when the uniform is clear
        if (bool_uniform(w) != bool(num & 1)) {
          pc = dst;
          continue;
        }
        break;
      default:  // NOP, EMIT, SETEMIT
        break;
    }
    ++pc;
  }
done:
  s->steps = steps;
  return result;
}

}  // namespace

int pica_shader_exec(PicaShaderState* s, uint32_t pc, uint32_t end, int level) {
  // Nine levels down the body acts as END.
  if (level > 8) return PICA_SHADER_END;
  if (end > 4096) end = 4096;
  if (pc >= end) return PICA_SHADER_RAN_OUT;
  const uint64_t tag = tag_of(PicaShaderMemory.generation.load(std::memory_order_relaxed));
  if (g_program.words[pc].tag == tag) return run_shader_words<true>(s, pc, end, level);
  return run_shader_words<false>(s, pc, end, level);
}

void pica_shader_setup(PicaShaderSetup* setup) {
  const uint32_t* r = PicaRegisterFile;
  const uint64_t permutation = uint64_t(r[0x2BC]) << 32 | r[0x2BB];
  for (int i = 0; i < 16; ++i) setup->permutation[i] = uint8_t(permutation >> (4 * i) & 0xF);
  setup->run = (r[0x2BA] & 0xF000) == 0;
  setup->entry = r[0x2BA] & 0xFFFF;
  if (setup->run) ready_program(setup->entry);
  // Each enabled output register takes the next map register, until the map
  // registers in use run out.
  const uint32_t maps = r[0x04F] & 7, enabled = r[0x2BD] & 0xFFFF;
  int n = 0;
  uint32_t next = 0;
  for (uint32_t o = 0; o < 16 && next < maps; ++o) {
    if (!(enabled >> o & 1)) continue;
    const uint32_t map = r[0x050 + next++];
    for (uint32_t c = 0; c < 4; ++c) {
      const uint32_t slot = (map >> (8 * c)) & 0x1F;
      if (slot > 23 || kSlotFloat[slot] == 255) continue;
      setup->map_from[n] = uint8_t(o * 4 + c);
      setup->map_to[n++] = kSlotFloat[slot];
    }
  }
  setup->map_count = n;
}

void pica_shader_reset_for_tests() {
  memset(&g_program, 0, sizeof g_program);
  g_runaway_reported.store(false);
}

void pica_shade_plan(PicaShadePlan* plan) {
  pica_plan_attributes(plan);
  pica_shader_setup(&plan->shader);
}

uint32_t pica_shade_with_plan(const PicaShadePlan* plan, uint32_t index, PicaVertexOut* out,
                              uint32_t* stopped_word) {
  float attributes[16][4];
  int count = pica_plan_load(plan, index, attributes);
  return shade(plan->shader, attributes, count, index, out, stopped_word);
}

void pica_shader_run(PicaShaderState* s) {
  const uint32_t entry = PicaRegisterFile[0x2BA];
  if (entry & 0xF000) return;
  ready_program(entry & 0xFFFF);
  pica_shader_exec(s, entry & 0xFFFF, 4096, 0);
  if (s->steps > PICA_SHADER_STEP_LIMIT) report_runaway(s->stopped_word);
}

void pica_shader_map_outputs(const PicaShaderState* s, PicaVertexOut* out) {
  PicaShaderSetup setup;
  pica_shader_setup(&setup);
  map_outputs(setup, s, out);
}

PicaVertexOut* pica_shade_attributes(PicaVertexOut* out, const float attributes[16][4], int count) {
  PicaShaderSetup setup;
  pica_shader_setup(&setup);
  const int n = count < 0 ? 0 : count > 16 ? 16 : count;
  uint32_t at;
  if (shade(setup, attributes, n, 0, out, &at) > PICA_SHADER_STEP_LIMIT) report_runaway(at);
  return out;
}

PicaVertexOut* pica_shade_vertex(PicaVertexOut* out, uint32_t index) {
  PicaShadePlan plan;
  pica_shade_plan(&plan);
  pica_shade_with_plan(&plan, index, out);
  return out;
}

namespace {

// Words a worker runs before it adds them to the draw's count, so that the
// workers do not all write one cache line at every vertex.
constexpr uint64_t kWordsPerAdd = 1u << 16;

}  // namespace

void pica_shade_vertices_job(int worker, int workers) {
  PicaDrawSet& d = g_pica_draw;
  if (worker == 0) d.workers = workers;
  PicaDrawSet::WorkerEnd& end = d.ends[worker];
  uint64_t held = 0;  // words run here and not yet added to d.words
  uint32_t p = uint32_t(worker);
  for (; p < d.distinct; p += uint32_t(workers)) {
    // Past the first vertex where a worker stopped nothing more is shaded,
    // and every vertex before it is.
    if (p > d.stopped_at.load(std::memory_order_relaxed)) break;
    const uint32_t ran =
        pica_shade_with_plan(&d.plan, d.numbers[p], &d.shaded[d.slots[p]], &end.stopped_word);
    d.ran[p] = ran;
    held += ran;
    // What a worker sees never exceeds the words really run, so a draw whose
    // vertices run no more than the total between them is never stopped.
    uint64_t seen = d.words.load(std::memory_order_relaxed) + held;
    if (held >= kWordsPerAdd) {
      seen = d.words.fetch_add(held, std::memory_order_relaxed) + held;
      held = 0;
    }
    if (ran > PICA_SHADER_STEP_LIMIT || seen > PICA_DRAW_SHADER_WORDS) {
      uint32_t first = d.stopped_at.load(std::memory_order_relaxed);
      while (p < first && !d.stopped_at.compare_exchange_weak(first, p)) {
      }
      p += uint32_t(workers);
      break;
    }
  }
  end.reached = p;
  d.words.fetch_add(held, std::memory_order_relaxed);
}

bool pica_shade_vertices_finish(PicaDrawCut* cut) {
  PicaDrawSet& d = g_pica_draw;
  uint64_t all = d.words.load(std::memory_order_relaxed);
  if (d.stopped_at.load(std::memory_order_relaxed) == UINT32_MAX && all <= PICA_DRAW_SHADER_WORDS) {
    return false;
  }
  // Where the workers stopped depends on their pace; the cut is where the
  // words of the vertices taken in order pass the limits. The caller shades
  // what the workers left of that.
  const uint32_t n = uint32_t(d.workers);
  uint64_t sum = 0;
  bool cut_here = false;
  for (uint32_t p = 0; p < d.distinct && !cut_here; ++p) {
    const PicaDrawSet::WorkerEnd& end = d.ends[p % n];
    // A worker's vertex that ran away is the last it shaded.
    uint32_t ran = d.ran[p], at = end.stopped_word;
    if (p >= end.reached) {
      ran = d.ran[p] = pica_shade_with_plan(&d.plan, d.numbers[p], &d.shaded[d.slots[p]], &at);
      all += ran;
    }
    sum += ran;
    cut->last = p;
    cut->words = sum;
    if (ran > PICA_SHADER_STEP_LIMIT) {
      cut->at = at;
      cut_here = true;
    } else if (sum > PICA_DRAW_SHADER_WORDS) {
      cut->at = PICA_CUT_BY_TOTAL;
      cut_here = true;
    }
  }
  d.words.store(all, std::memory_order_relaxed);
  return cut_here;
}
