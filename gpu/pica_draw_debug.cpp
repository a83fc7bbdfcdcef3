// A developer's view into single draws: draws counted per shader
// ("drawstat:"), and registers, uniforms, vertex data and shaded positions
// of picked draws ("drawdbg:", "box:"), all on stderr. Does nothing without
// its switches. Runs under the PICA lock on the thread that runs the draw.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

namespace {

// A call of pica_draw_debug reads the switches if that has not been done yet, counts the draw if
// asked to, lets picked() apply the filters, and builds a report in an Out that is written in one
// go at the end. The switches that choose draws are kept in g_dbg, next to the counts and the
// number of reports left. Those that choose what a report contains, such as ZUM_DRAWDBG_BOX, are
// looked up again for each picked draw. Reports read the live register file and uniforms, so they
// describe the draw at hand only until the next register write.
constexpr int kStatKeysMax = 64;
constexpr uint32_t kFnvBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 16777619u;

struct Range {
  int64_t lo = -1, hi = -1;  // [lo, hi); lo -1: no filter
  // Comparing in 64 bits lets a range end at 100000000, one past the last 32-bit address.
  bool holds(uint32_t v) const { return lo < 0 || (int64_t(v) >= lo && int64_t(v) < hi); }
};

// Both numbers are hexadecimal and the end is exclusive: "18000000-18600000" holds 18000000 but
// not 18600000, and "18000000" alone holds just that address. Unset or empty text gives the range
// that lets everything through.
Range parse_range(const char* s) {
  Range r;
  if (!s || !*s) return r;
  char* end;
  r.lo = int64_t(strtoull(s, &end, 16));
  r.hi = *end == '-' ? int64_t(strtoull(end + 1, nullptr, 16)) : r.lo + 1;
  return r;
}

struct DebugState {
  bool read = false;
  bool stat = false;
  // Only the first key_count entries mean anything.
  uint32_t keys[kStatKeysMax], counts[kStatKeysMax];
  int key_count = 0;
  double last_print = 0;
  bool dbg = false;
  // 0 accepts draws to any colour buffer, as an entry of -1 accepts any shader entry point.
  uint32_t target = 0;
  int32_t entry = -1;
  double delay = 0, start = 0;
  // Reports still to be printed; picked() counts it down.
  int32_t left = 400;
  Range tex, list;
};
DebugState g_dbg;
// The clock behind both the start delay and the drawstat interval; tests can replace it.
double (*g_debug_now)() = native_now_seconds;

// ZUM_DRAWDBG is "target,entry,delay,left", in hex, hex, seconds and decimal: "18000000,1a,2.5,10"
// prints ten draws to 18000000 with entry 1a, from 2.5 seconds after this call. Fields left off
// the end keep their defaults. An entry left empty between commas reads as 0, so -1 must be
// written out to accept any.
void read_debug_switches() {
  DebugState& s = g_dbg;
  s.read = true;
  s.stat = getenv("ZUM_DRAWSTAT") != nullptr;
  if (const char* d = getenv("ZUM_DRAWDBG")) {
    s.dbg = true;
    char* p = const_cast<char*>(d);
    s.target = uint32_t(strtoul(p, &p, 16));
    if (*p == ',') s.entry = int32_t(strtol(p + 1, &p, 16));
    if (*p == ',') s.delay = strtod(p + 1, &p);
    if (*p == ',') s.left = int32_t(strtol(p + 1, &p, 10));
    s.start = g_debug_now();
  }
  s.tex = parse_range(getenv("ZUM_DRAWDBG_TEX"));
  s.list = parse_range(getenv("ZUM_DRAWDBG_LIST"));
}

// Uniform numbers "a,b" from a switch; false when unset or unreadable.
bool uniform_range(const char* name, int* a, int* b) {
  // The pair is inclusive and clamped to the 96 uniforms: "90,200" becomes 90 to 95. A pair in the
  // wrong order makes the loop in uniform_lines run zero times.
  const char* s = getenv(name);
  if (!s || sscanf(s, "%d,%d", a, b) != 2) return false;
  *a = std::max(*a, 0);
  *b = std::min(*b, 95);
  return true;
}

struct Out {
  std::string text;
  // The format attribute counts the hidden this as argument 1, hence 2 and 3.
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so a 600-character piece gives n
    // = 600 while buf holds 511 characters and the terminator. A negative n, an encoding error,
    // adds nothing.
    if (n > 0) text.append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
  }
  // The text stays in place after writing, so a second call would print it again.
  void flush() {
    if (!text.empty()) fwrite(text.data(), 1, text.size(), stderr);
  }
};

// The register counts in units of 8 bytes: 03000000 stands for 18000000. The product is taken in
// 64 bits so that no high bits are lost before the conversion.
uint32_t texture_address(uint32_t reg) {
  return pica_guest_address(uint64_t(PicaRegisterFile[reg]) * 8);
}

uint32_t color_target() {
  return pica_guest_address((uint64_t(PicaRegisterFile[0x11D]) * 8) & 0x7FFFFFF8u);
}

uint32_t entry_point() { return PicaRegisterFile[0x2BA] & 0xFFFF; }

// Bytes of guest memory; those outside the region holding address read as zero.
void read_guest(uint32_t address, void* out, uint32_t n) {
  const uint64_t inside = guest_memory_fit(address, n);
  memcpy(out, guest_ptr(address), inside);
  memset(static_cast<uint8_t*>(out) + inside, 0, n - inside);
}

// Loader 0: where its data starts and its stride.
uint32_t loader0_address() {
  const uint32_t* r = PicaRegisterFile;
  return pica_guest_address(uint64_t(r[0x200]) * 8 + r[0x203]);
}
// Eight bits, so at most 255; the 256-byte buffer in raw_lines relies on this.
uint32_t loader0_stride() { return (PicaRegisterFile[0x205] >> 16) & 0xFF; }

// The key packs the top byte of the list address, two bits of register 0x229 and the entry point.
// A list at 20012340 with 0x229 = 2 and entry 1a gives 2020001a, printed as "20/2/1a:" and the
// count.
void count_draw() {
  DebugState& s = g_dbg;
  const uint32_t* r = PicaRegisterFile;
  const uint32_t key = (g_pica_run.list_address.load(std::memory_order_relaxed) & 0xFF000000u) |
                       (r[0x229] & 3) << 20 | entry_point();
  int i = 0;
  while (i < s.key_count && s.keys[i] != key) ++i;
  if (i < s.key_count) {
    ++s.counts[i];
  } else if (s.key_count < kStatKeysMax) {
    // Once the table is full, draws with a new key go uncounted until the next print empties it.
    s.keys[s.key_count] = key;
    s.counts[s.key_count++] = 1;
  }
  const double now = g_debug_now();
  // At most ten lines a second; each shows the draws counted since the line before.
  if (now - s.last_print < 0.1) return;
  Out out;
  out.add("drawstat:");
  for (int k = 0; k < s.key_count; ++k) {
    out.add(" %02x/%x/%x:%u", s.keys[k] >> 24, (s.keys[k] >> 20) & 3, s.keys[k] & 0xFFFF,
            s.counts[k]);
  }
  out.add("\n");
  out.flush();
  s.key_count = 0;
  s.last_print = now;
}

// Has a side effect: a true result uses up one of the reports left, so it must be asked once per
// report. While g_pica_draw.dump is set every draw is picked, whatever the filters say and even
// with none left.
bool picked() {
  DebugState& s = g_dbg;
  if (g_pica_draw.dump) {
    if (s.left > 0) --s.left;
    return true;
  }
  if (!s.dbg || s.left < 1) return false;
  if (s.target != 0 && s.target != color_target()) return false;
  // One matching texture address out of the three units is enough.
  if (!s.tex.holds(texture_address(0x085)) && !s.tex.holds(texture_address(0x095)) &&
      !s.tex.holds(texture_address(0x09D))) {
    return false;
  }
  if (!s.list.holds(g_pica_run.list_address.load(std::memory_order_relaxed))) return false;
  if (s.entry != -1 && uint32_t(s.entry) != entry_point()) return false;
  if (s.delay > 0 && g_debug_now() - s.start < s.delay) return false;
  // Reached only by draws that passed every filter, so rejected ones do not use up the count.
  --s.left;
  return true;
}

void uniform_lines(Out& out, const char* prefix, int a, int b, const char* suffix) {
  for (int i = a; i <= b; ++i) {
    const float* c = PicaFloatUniforms[i];
    out.add("%sc%d=(%g %g %g %g)%s", prefix, i, c[0], c[1], c[2], c[3], suffix);
  }
}

void box_lines(Out& out, int count) {
  const uint32_t* r = PicaRegisterFile;
  const PicaDrawSet& d = g_pica_draw;
  // The bounds start inside out so that the first vertex replaces them. If no vertex has a usable
  // w, the line shows 1e30 and -1e30 as they are.
  float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f, w0 = 1e30f, w1 = -1e30f, z0 = 1e30f,
        z1 = -1e30f;
  for (int i = 0; i < count; ++i) {
    const float* p = d.shaded[d.indices[i]].pos;
    // Written as a negation so that a NaN w is skipped together with a w near zero. Negative w
    // stays in: position (2, 1, 0, -4) counts as x -0.5, y -0.25.
    if (!(std::fabs(p[3]) > 1e-6f)) continue;
    const float x = p[0] / p[3], y = p[1] / p[3], z = p[2] / p[3];
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
    w0 = std::min(w0, p[3]);
    w1 = std::max(w1, p[3]);
    z0 = std::min(z0, z);
    z1 = std::max(z1, z);
  }
  out.add(
      "box: tgt=%08x entry=%x n=%u tex0=%08x box=[%.2f %.2f]-[%.2f %.2f] w=[%.1f %.1f] "
      "blend=%x depth=%x z/w=[%.6f %.6f] map %x scale %g offset %g dfmt %x\n",
      color_target(), entry_point(), unsigned(count), texture_address(0x085), x0, y0, x1, y1, w0,
      w1, r[0x100], r[0x107], z0, z1, r[0x06D], pica_float24_to_float(r[0x04D]),
      pica_float24_to_float(r[0x04E]), r[0x116]);
  int a, b;
  if (uniform_range("ZUM_DRAWDBG_UNI", &a, &b)) uniform_lines(out, "box:   ", a, b, "\n");
  // Minimum and maximum in turn for x, y and z; they keep these start values when attribute 0 is
  // of another format.
  float m[6] = {1e30f, -1e30f, 1e30f, -1e30f, 1e30f, -1e30f};
  const uint32_t stride = loader0_stride();
  // The low two bits are the type, 3 being float, and the next two the component count less one: b
  // is float x3 and passes, 7 is float x2 and does not.
  const uint32_t format = r[0x201] & 0xF;
  // Attribute 0 as float x3 or x4: the model-space position of most shaders.
  if ((format & 3) == 3 && (format >> 2) >= 2 && stride != 0) {
    const uint32_t base = loader0_address();
    for (uint32_t i = 0; i < d.distinct; ++i) {
      float v[3];
      read_guest(base + d.numbers[i] * stride, v, sizeof v);
      for (int k = 0; k < 3; ++k) {
        m[2 * k] = std::min(m[2 * k], v[k]);
        m[2 * k + 1] = std::max(m[2 * k + 1], v[k]);
      }
    }
  }
  out.add("box:   model x[%.2f %.2f] y[%.2f %.2f] z[%.2f %.2f] stride=%u fmt=%x\n", m[0], m[1],
          m[2], m[3], m[4], m[5], stride, format);
}

void raw_lines(Out& out, long shown) {
  const PicaDrawSet& d = g_pica_draw;
  const uint32_t base = loader0_address(), stride = loader0_stride();
  uint32_t hash = kFnvBasis;
  uint8_t bytes[256];
  // The hash (FNV-1a) covers every distinct vertex, in order, although only the first few are
  // printed below, so two reports can be compared for changes anywhere in the data.
  for (uint32_t i = 0; i < d.distinct; ++i) {
    read_guest(base + d.numbers[i] * stride, bytes, stride);
    for (uint32_t k = 0; k < stride; ++k) hash = (hash ^ bytes[k]) * kFnvPrime;
  }
  out.add("    raw: vbase=%08x stride=%u nv=%u hash=%08x\n", base, stride, d.distinct, hash);
  if (stride == 0) return;
  for (uint32_t i = 0; i < d.distinct && long(i) < shown; ++i) {
    read_guest(base + d.numbers[i] * stride, bytes, stride);
    out.add("    raw[%u]:", i);
    // Whole words only: with a stride of 14 the last two bytes show up in the hash but not here.
    for (uint32_t k = 0; k + 4 <= stride; k += 4) {
      uint32_t word;
      memcpy(&word, bytes + k, 4);
      out.add(" %08x", word);
    }
    out.add("\n");
  }
}

void shader_lines(Out& out) {
  const uint32_t* r = PicaRegisterFile;
  const uint32_t entry = entry_point();
  out.add("    vs@%x:", entry);
  // The mask wraps the address at the 4096 words of program memory; an entry point can be as large
  // as ffff.
  for (uint32_t i = 0; i < 12; ++i) out.add(" %08x", PicaShaderMemory.program[(entry + i) & 4095]);
  out.add("\n    swz10-17:");
  for (int i = 0x10; i <= 0x17; ++i) out.add(" %08x", PicaShaderMemory.descriptors[i]);
  const float(*c)[4] = PicaFloatUniforms;
  out.add("\n    cf8-9: (%g %g %g %g) (%g %g %g %g)", c[8][0], c[8][1], c[8][2], c[8][3], c[9][0],
          c[9][1], c[9][2], c[9][3]);
  out.add("\n    cf0-7:");
  for (int i = 0; i < 8; ++i) out.add(" (%g %g %g %g)", c[i][0], c[i][1], c[i][2], c[i][3]);
  out.add(" outmap=%x,%x,%x outmask=%x\n", r[0x050], r[0x051], r[0x052], r[0x2BD]);
}

// vertices says whether d.shaded may be read for this draw; without it the report ends after the
// registers and the optional parts.
void dump_lines(Out& out, int count, int topology, bool vertices) {
  const uint32_t* r = PicaRegisterFile;
  const PicaDrawSet& d = g_pica_draw;
  uint32_t idx[3] = {0, 0, 0};
  for (int i = 0; i < 3 && i < count; ++i) idx[i] = d.indices[i];
  out.add("drawdbg: n=%u topo=%d nattr=%u entry=%x idx[0..2]=%u,%u,%u\n", unsigned(count), topology,
          unsigned(pica_attribute_count()), entry_point(), idx[0], idx[1], idx[2]);
  out.add(
      "    tex1 dim=%x addr=%08x fmt=%x param=%x lod=%x  tex2 dim=%x addr=%08x fmt=%x param=%x "
      "lod=%x  t0 param=%x lod=%x\n",
      r[0x092], texture_address(0x095), r[0x096], r[0x093], r[0x094], r[0x09A],
      texture_address(0x09D), r[0x09E], r[0x09B], r[0x09C], r[0x083], r[0x084]);
  out.add(
      "    regs cull=%x vp=%x,%x scissor=%x tex=%x t0 dim=%x addr=%x fmt=%x blend=%x/%x "
      "alpha=%x stencil=%x depth=%x lighting=%x tev0=%x,%x,%x,%x dscale=%x dofs=%x wbuf=%x\n",
      r[0x040], r[0x041], r[0x043], r[0x065], r[0x080], r[0x082], r[0x085], r[0x08E], r[0x100],
      r[0x101], r[0x104], r[0x105], r[0x107], r[0x08F], r[0x0C0], r[0x0C1], r[0x0C2], r[0x0C3],
      r[0x04D], r[0x04E], r[0x06D]);
  out.add("    tev");
  // The six combiner stages are not evenly spaced: 0x0E0, printed below as buf, lies between the
  // fourth and the fifth.
  for (uint32_t base : {0x0C0u, 0x0C8u, 0x0D0u, 0x0D8u, 0x0F0u, 0x0F8u}) {
    out.add(" [%x %x %x %x %x]", r[base], r[base + 1], r[base + 2], r[base + 3], r[base + 4]);
  }
  out.add(" buf=%x lightcfg=%x,%x,%x,%x lutsel=%x,%x,%x nlights=%x\n", r[0x0E0], r[0x1C3], r[0x1C4],
          r[0x1C6], r[0x1D0], r[0x1D1], r[0x1D2], r[0x1D3], r[0x1C2]);
  out.add("    attr base=%x fmt=%x,%x", r[0x200], r[0x201], r[0x202]);
  for (int i = 0; i < 4; ++i) {
    out.add(" buf%d=[%x %x %x]", i, r[0x203 + 3 * i], r[0x204 + 3 * i], r[0x205 + 3 * i]);
  }
  out.add(" ib=%x first=%x vsin=%x perm=%x,%x scissor=%x,%x vpxy=%x imm_attrs=%x fb=%x,%x,%x,%x\n",
          r[0x227], r[0x22A], r[0x2B9], r[0x2BB], r[0x2BC], r[0x066], r[0x067], r[0x068], r[0x242],
          r[0x11C], r[0x11D], r[0x11E], r[0x117]);
  int a, b;
  if (uniform_range("ZUM_DRAWDBG_UNIL", &a, &b)) {
    out.add("    uni:");
    uniform_lines(out, " ", a, b, "");
    out.add("\n");
  }
  // The value is the number of vertices to print; 0 still gives the line with the hash.
  if (const char* raw = getenv("ZUM_DRAWDBG_RAW")) raw_lines(out, strtol(raw, nullptr, 10));
  if (getenv("ZUM_DRAWDBG_VS")) shader_lines(out);
  if (!vertices) return;
  for (int i = 0; i < 3 && i < count; ++i) {
    const PicaVertexOut& v = d.shaded[d.indices[i]];
    out.add("    pos %g %g %g %g col %g %g %g %g uv %g %g\n", v.pos[0], v.pos[1], v.pos[2],
            v.pos[3], v.color[0], v.color[1], v.color[2], v.color[3], v.tc0[0], v.tc0[1]);
  }
}

}  // namespace

// Shaded positions are used only in phase 1. In another phase ZUM_DRAWDBG_BOX has no effect and
// the register report is printed instead.
void pica_draw_debug(int count, int topology, int phase) {
  DebugState& s = g_dbg;
  if (!s.read) read_debug_switches();
  if (s.stat) count_draw();
  if (!picked()) return;
  Out out;
  if (phase == 1 && getenv("ZUM_DRAWDBG_BOX")) {
    box_lines(out, count);
  } else {
    dump_lines(out, count, topology, phase == 1 && count > 0);
  }
  out.flush();
}

// Clearing read makes the next draw look at the environment again, so a test can change switches
// between draws.
void pica_draw_debug_reset_for_tests(double (*now)()) {
  g_dbg = DebugState{};
  g_debug_now = now ? now : native_now_seconds;
}
