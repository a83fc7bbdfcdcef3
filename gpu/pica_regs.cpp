// The PICA register file and what a register write does: the byte-masked
// store, the data ports that fill shader memory, uniforms, lookup tables and
// attributes, the immediate-mode vertices, the list jumps and the draw
// triggers. Also the command-list runner that feeds it.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game.h"
#include "gpu/gpu_internal.h"
#include "render/render.h"
#include "runtime/runtime.h"

// A command list enters at pica_run_list, which holds the PICA lock for the whole run. run_words
// splits it into register writes, and write_reg merges each one into PicaRegisterFile before
// side_effects hands the result to a data port or a draw. The ports collect words in g_pica_ports
// until a vector is complete. A write to a jump register sets pending_jump, on which run_words
// returns and pica_run_list goes on at the target. Vertices sent attribute by attribute wait in
// g_pica_immediate, and pica_flush_immediate must draw them before other state changes.
uint32_t PicaRegisterFile[PICA_REGISTER_COUNT];
PicaShaderStore PicaShaderMemory;
float PicaFloatUniforms[96][4];
PicaLutStore PicaLookupTables;
PicaPorts g_pica_ports;
PicaImmediate g_pica_immediate;
PicaRun g_pica_run;
PicaEyes g_pica_eyes;

namespace {

// What a write to each register does beyond the store.
enum RegKind : uint8_t {
  // Must stay 0: registers that make_kinds does not name get this value from the zeroed table, and
  // write_reg skips side_effects for them.
  kPlain,
  kFogIndex,
  kFogData,
  kLutSelect,
  kLutData,
  kAttributeIndex,
  kAttributeData,
  kImmediateEnd,
  kJump,
  kUniformIndex,
  kUniformData,
  kProgramIndex,
  kProgramData,
  kDescriptorIndex,
  kDescriptorData,
  kPortOther,  // a port register without an effect of its own
  kDraw,
};

// Later calls of set overwrite earlier ones, so the two wide kPortOther ranges have to come first
// and the single ports after them.
constexpr std::array<uint8_t, PICA_REGISTER_COUNT> make_kinds() {
  std::array<uint8_t, PICA_REGISTER_COUNT> k{};
  auto set = [&](uint32_t first, uint32_t last, RegKind kind) {
    for (uint32_t r = first; r <= last; ++r) k[r] = kind;
  };
  set(0x1C5, 0x1CF, kPortOther);
  set(0x232, 0x2FF, kPortOther);
  set(0x0E6, 0x0E6, kFogIndex);
  set(0x0E8, 0x0EF, kFogData);
  set(0x1C5, 0x1C5, kLutSelect);
  set(0x1C8, 0x1CF, kLutData);
  set(0x22E, 0x22F, kDraw);
  set(0x232, 0x232, kAttributeIndex);
  set(0x233, 0x235, kAttributeData);
  set(0x23C, 0x23D, kJump);
  set(0x245, 0x245, kImmediateEnd);
  set(0x2C0, 0x2C0, kUniformIndex);
  set(0x2C1, 0x2C8, kUniformData);
  set(0x2CB, 0x2CB, kProgramIndex);
  set(0x2CC, 0x2D3, kProgramData);
  set(0x2D5, 0x2D5, kDescriptorIndex);
  set(0x2D6, 0x2DD, kDescriptorData);
  return k;
}
constexpr std::array<uint8_t, PICA_REGISTER_COUNT> kKinds = make_kinds();

// Bit b of the index stands for byte b of the word: index 5 gives 00FF00FF.
constexpr std::array<uint32_t, 16> make_byte_masks() {
  std::array<uint32_t, 16> m{};
  for (uint32_t i = 0; i < 16; ++i) {
    for (uint32_t b = 0; b < 4; ++b) {
      if (i & (1u << b)) m[i] |= 0xFFu << (8 * b);
    }
  }
  return m;
}
constexpr std::array<uint32_t, 16> kByteMasks = make_byte_masks();

// Bounds a list that jumps back to itself, which would otherwise run forever with the PICA lock
// held.
constexpr uint32_t kMaxJumps = 4096;
constexpr int kMaxJumpMessages = 5;
constexpr int kMaxFbDumps = 16;

// Filled at program start and again by pica_reset_for_tests. The low and high pairs are ranges
// without their end.
struct PicaSwitches {
  bool list_log;
  uint32_t reglog[8];
  int reglog_count;
  bool sw_sample, test_fog, test_stencil;
  long dump_list;  // -1 none
  double dump_at;  // seconds, -1 none
  bool dump_fb;
  uint32_t dump_fb_low, dump_fb_high;
  bool dump_jump;
  uint32_t dump_jump_low, dump_jump_high;
  double dump_jump_seconds;
  long dump_jump_count;
  int64_t read_ns;
};

// "low[-high]" in hexadecimal; high is low + 1 when left out. Returns the
// rest of the text, or null when there is no number.
const char* parse_range(const char* s, uint32_t* low, uint32_t* high) {
  char* end;
  *low = uint32_t(strtoul(s, &end, 16));
  if (end == s) return nullptr;
  *high = *low + 1;
  // end moves past the second number, so the caller sees what follows the range, such as the comma
  // in ZUM_PICA_DUMP_JUMP.
  if (*end == '-') *high = uint32_t(strtoul(end + 1, &end, 16));
  return end;
}

PicaSwitches read_pica_switches() {
  PicaSwitches s{};
  s.list_log = getenv("ZUM_PICA_LISTLOG") != nullptr;
  if (const char* r = getenv("ZUM_PICA_REGLOG")) {
    // Register numbers, each followed by one separator character.
    while (*r && s.reglog_count < 8) {
      char* end;
      uint32_t reg = uint32_t(strtoul(r, &end, 16));
      if (end == r) break;
      s.reglog[s.reglog_count++] = reg;
      // The separator is stepped over only if there is one; at the terminator r stays put and the
      // loop ends.
      r = *end ? end + 1 : end;
    }
  }
  s.sw_sample = getenv("ZUM_SW_SAMPLE") != nullptr;
  s.test_fog = getenv("ZUM_TEST_FOG") != nullptr;
  s.test_stencil = getenv("ZUM_TEST_STENCIL") != nullptr;
  const char* d = getenv("ZUM_PICA_DUMP");
  // An empty value counts as unset; strtol would make it list 0.
  s.dump_list = d && *d ? strtol(d, nullptr, 10) : -1;
  const char* at = getenv("ZUM_PICA_DUMP_AT");
  s.dump_at = at && *at ? strtod(at, nullptr) : -1;
  if (const char* fb = getenv("ZUM_PICA_DUMP_FB")) {
    s.dump_fb = parse_range(fb, &s.dump_fb_low, &s.dump_fb_high) != nullptr;
  }
  if (const char* j = getenv("ZUM_PICA_DUMP_JUMP")) {
    const char* rest = parse_range(j, &s.dump_jump_low, &s.dump_jump_high);
    s.dump_jump = rest != nullptr;
    // "20000000-20100000,5,2" dumps jumps into that range, from 5 seconds after the switches were
    // read, into at most 2 files. Without the extra numbers it is 4 files from the start.
    s.dump_jump_count = 4;
    if (rest && *rest == ',') {
      char* end;
      s.dump_jump_seconds = strtod(rest + 1, &end);
      if (*end == ',') s.dump_jump_count = strtol(end + 1, nullptr, 10);
    }
  }
  s.read_ns = native_now_ns();
  return s;
}

// Has to stand before g_watching, whose initial value is computed from it; globals in one file are
// initialised in order.
PicaSwitches g_switches = read_pica_switches();
PicaSwitches& pica_switches() { return g_switches; }
// A dump file is open or registers are watched: every write takes the slow path.
bool g_watching = g_switches.reglog_count > 0;
// Must be called after each change of g_pica_run.dump or of the switches. With a stale false,
// write_reg would leave writes out of the dump.
void update_watching() { g_watching = g_pica_run.dump || g_switches.reglog_count > 0; }

// Once-only messages and the debug dumps' own state.
struct PicaNotes {
  // Each flag is set through first(), so its message appears once until a reset.
  bool procedural_register, procedural_draw, fog, gas, stencil, right_eye, fog_table_filled;
  int jump_messages;
  int nan_uniforms;
  bool dump_at_done;
  int64_t first_list_ns;
  int fb_dumps;
  long jump_dumps;
};
PicaNotes g_notes;

// Both draw_trigger and pica_flush_immediate draw through this pointer, so a test can catch every
// draw.
void (*g_draw)(int indexed) = pica_draw;

// While a dump file is open every register write goes to it.
void open_dump(const char* name) {
  // Mode "w" replaces a file of the same name. On failure dump stays null, so callers test it
  // before they write.
  g_pica_run.dump = fopen(name, "w");
  if (!g_pica_run.dump) fprintf(stderr, "pica: cannot write %s\n", name);
  update_watching();
}

void log_register(uint32_t reg, uint32_t value, uint32_t mask) {
  fprintf(stderr, "pica: list %u reg %03x = %08x mask %x (fb %08x)\n", g_pica_run.lists.load(), reg,
          value, mask, PicaRegisterFile[0x11D]);
}

// Load and store are separate steps, so the count is right only with one writer at a time. The
// release order lets a reader that acquires the new number also see the words stored before it.
void bump(std::atomic<uint32_t>& generation) {
  generation.store(generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// One word through a port into its array; the cursor wraps with its mask.
void put_word(uint32_t* array, uint32_t* index, uint32_t mask, uint32_t value,
              std::atomic<uint32_t>& generation) {
  // Masking the cursor here too keeps the store inside the array. With mask FF, entry 255 is
  // followed by entry 0.
  array[*index & mask] = value;
  *index = (*index + 1) & mask;
  bump(generation);
}

// Collects words until a vector is complete: four when bit 31 of 0x2C0 selects 32-bit floats,
// otherwise three that hold four 24-bit floats. The mode is read from the register file at each
// word, so 0x2C0 must be stored before its data arrives.
void uniform_word(uint32_t reg, uint32_t value) {
  PicaPorts& p = g_pica_ports;
  const uint32_t mode = PicaRegisterFile[0x2C0];
  const bool f32 = mode >> 31;
  if (f32 && (value & 0x7F800000u) == 0x7F800000u && pica_switches().sw_sample &&
      g_notes.nan_uniforms < 6) {
    ++g_notes.nan_uniforms;
    fprintf(stderr, "sw: NaN uniform word %08x idx=%u n=%u mode=%08x reg=%03x\n", value,
            p.uniform_index, p.uniform_count, mode, reg);
  }
  p.uniform_words[p.uniform_count & 3] = value;
  if (++p.uniform_count < (f32 ? 4u : 3u)) return;
  p.uniform_count = 0;
  float v[4];
  if (f32) {
    // The first word is w, the last x.
    for (int i = 0; i < 4; ++i) memcpy(&v[3 - i], &p.uniform_words[i], 4);
  } else {
    pica_float24x4_unpack(p.uniform_words, v);
  }
  // Vectors for 96 to 255 are dropped, but the cursor still moves on and wraps to 0 after 255.
  if (p.uniform_index <= 95) memcpy(PicaFloatUniforms[p.uniform_index], v, sizeof v);
  p.uniform_index = (p.uniform_index + 1) & 0xFF;
}

// Three words make one vector of four 24-bit floats. Index 15 sends it to the vertex being built;
// lower indices set a fixed attribute.
void attribute_word(uint32_t value) {
  PicaPorts& p = g_pica_ports;
  if (p.attribute_count >= 3) p.attribute_count = 0;
  p.attribute_words[p.attribute_count] = value;
  if (++p.attribute_count < 3) return;
  p.attribute_count = 0;
  float v[4];
  pica_float24x4_unpack(p.attribute_words, v);
  uint32_t index = p.attribute_index & 0xF;
  if (index != 15) {
    // Indices 12 to 14 have no storage; the cursor passes over them all the same.
    if (index <= 11) memcpy(g_pica_ports.fixed_attributes[index], v, sizeof v);
    p.attribute_index = (index + 1) & 0xF;
    return;
  }
  PicaImmediate& im = g_pica_immediate;
  // Surplus attributes are dropped but still counted, so that the next vertex starts at the right
  // vector.
  if (im.attribute < PICA_IMMEDIATE_ATTRIBUTES) {
    memcpy(im.vertices[im.count][im.attribute], v, sizeof v);
  }
  // 0x242 holds the attribute count less one: with 2, the counter returns here at 1 and 2, and the
  // third vector completes the vertex.
  if (++im.attribute <= (PicaRegisterFile[0x242] & 0xF)) return;
  im.attribute = 0;
  // A full buffer is drawn at once, because the next vector is written at vertices[count].
  if (++im.count >= PICA_IMMEDIATE_MAX) pica_flush_immediate();
}

// True on the first call for a flag, which it also sets. In a condition it belongs last, or the
// message is used up by a case that does not print it.
bool first(bool& noted) {
  bool was = noted;
  noted = true;
  return !was;
}

// Reads the registers as they stand before the test switches change them. Stencil is noted only on
// a draw that uses neither fog nor gas.
void first_draw_notes() {
  const uint32_t* r = PicaRegisterFile;
  uint32_t fog_mode = r[0x0E0] & 7;
  const char* what = nullptr;
  if (fog_mode == 5) {
    if (first(g_notes.fog)) what = "fog";
  } else if (fog_mode == 7) {
    if (first(g_notes.gas)) what = "gas (not implemented)";
  } else if ((r[0x105] & 1) && (r[0x116] & 3) == 3) {
    if (first(g_notes.stencil)) what = "stencil";
  }
  if (what) {
    fprintf(stderr,
            "pica: first draw with %s, list %u, color buffer %08x, 0x0E0=%08x 0x105=%08x "
            "0x106=%08x\n",
            what, g_pica_run.lists.load(), r[0x11D] * 8, r[0x0E0], r[0x105], r[0x106]);
  }
  if ((r[0x080] & (1u << 10)) && first(g_notes.procedural_draw)) {
    fprintf(stderr,
            "pica: first draw with a procedural texture (not implemented), list %u, color buffer "
            "%08x, 0x080=%08x 0x0A8=%08x\n",
            g_pica_run.lists.load(), r[0x11D] * 8, r[0x080], r[0x0A8]);
  }
}

// Registers a test switch changed for one draw, put back afterwards.
struct SavedRegisters {
  // Room for the four changes draw_trigger can make, two for fog and two for stencil. There is no
  // bounds check, so another change needs larger arrays.
  uint32_t reg[4];
  uint32_t value[4];
  int n = 0;
  void set(uint32_t r, uint32_t v) {
    reg[n] = r;
    value[n++] = PicaRegisterFile[r];
    // Stored directly and not through write_reg, so no side effect, log or flush is set off.
    PicaRegisterFile[r] = v;
  }
  ~SavedRegisters() {
    // Newest first, so a register changed twice ends with its oldest value.
    while (n > 0) {
      --n;
      PicaRegisterFile[reg[n]] = value[n];
    }
  }
};

void draw_trigger(int indexed) {
  first_draw_notes();
  const PicaSwitches& sw = pica_switches();
  SavedRegisters saved;
  if (sw.test_fog) {
    if (first(g_notes.fog_table_filled)) {
      for (int i = 0; i < 127; ++i) PicaLookupTables.fog[i] = 0x00FFE000;
      PicaLookupTables.fog[127] = 0x00FFF801;
      // Without a new generation, a reader that compares the number would keep its copy of the old
      // table.
      bump(PicaLookupTables.generation);
    }
    if (PicaRegisterFile[0x107] & 1) {
      saved.set(0x0E1, 0xFF);
      saved.set(0x0E0, (PicaRegisterFile[0x0E0] & ~7u) | 5);
    }
  }
  if (sw.test_stencil) {
    saved.set(0x105, 0xFF00FF21);
    saved.set(0x106, 0x00000300);
  }
  pica_order_log_draw();
  pica_note_draw_texture();

  // Draws that are run again or replayed must not disturb the eye counts and the mark, which
  // belong to the game's own frame.
  const bool own_frame = !fi_rerun_active.load(std::memory_order_relaxed) && !pica_replay_active();
  // A viewport 400 pixels high is the top screen.
  const bool top = pica_float24_to_float(PicaRegisterFile[0x043]) == 200.0f;
  if (own_frame && g_pica_eyes.right_eye_marked) {
    if (top) {
      ++g_pica_eyes.left_out;
      ++g_pica_eyes.left_out_total;
      if (first(g_notes.right_eye)) {
        fprintf(stderr,
                "pica: the right eye's draws are left out (the game draws both eyes every frame; "
                "no stereoscopic 3D shown)\n");
      }
      // The draw is left out before it is counted in draws; the destructor of saved still puts the
      // registers back.
      return;
    }
    // The first draw that is not for the top screen ends the right eye's part, and is itself
    // drawn.
    g_pica_eyes.right_eye_marked = false;
  }
  if (own_frame && top) ++g_pica_eyes.top_draws;
  fi_on_draw(indexed);
  g_pica_run.draws.fetch_add(1, std::memory_order_relaxed);
  g_draw(indexed);
  fi_after_draw();
}

// The rare parts of a write, kept out of the common path.
__attribute__((noinline, cold)) void watch_write(uint32_t reg, uint32_t value, uint32_t mask) {
  if (g_pica_run.dump) fprintf(g_pica_run.dump, "%03x %08x %x\n", reg, value, mask);
  const PicaSwitches& sw = pica_switches();
  for (int i = 0; i < sw.reglog_count; ++i) {
    if (sw.reglog[i] == reg) log_register(reg, value, mask);
  }
}

__attribute__((noinline, cold)) void note_procedural(uint32_t reg, uint32_t value) {
  if (value && first(g_notes.procedural_register)) {
    fprintf(stderr, "pica: first procedural texture register write %03x = %08x, list %u\n", reg,
            value, g_pica_run.lists.load());
  }
}

// stored is the merged register, so a port receives the old bytes where the mask left them alone.
__attribute__((noinline)) void side_effects(uint32_t reg, uint32_t stored) {
  switch (kKinds[reg]) {
    case kDraw:
      draw_trigger(reg == 0x22F);
      return;
    case kJump:
      pica_write_data_port(reg, stored);
      g_pica_run.pending_jump = int(reg - 0x23C);
      // 0x23C gives 0 and 0x23D gives 1. Nothing jumps yet: run_words sees the mark after this
      // write and stops.
      return;
    default:
      pica_write_data_port(reg, stored);
      return;
  }
}

inline void write_reg(uint32_t reg, uint32_t value, uint32_t mask) {
  // Comes first so that the log, the store and the side effects all see the redirected value.
  if (__builtin_expect(fi_rerun_active.load(std::memory_order_relaxed), 0)) {
    value = fi_redirect_register(reg, value);
  }
  pica_touch_frame_record(reg, value, mask);
  if (__builtin_expect(g_watching, 0)) watch_write(reg, value, mask);
  if (reg >= PICA_REGISTER_COUNT) return;
  // Waiting vertices must be drawn with the state they were sent under, so this precedes the
  // store. The unsigned subtraction wraps for registers below 0x232, which leaves 0x232 to 0x235,
  // the attribute port, as the only ones that keep the batch open.
  if (__builtin_expect(g_pica_immediate.count != 0, 0) && reg - 0x232 > 3) pica_flush_immediate();
  if (__builtin_expect(reg - 0x0A8 < 0x10, 0)) note_procedural(reg, value);
  uint32_t old = PicaRegisterFile[reg];
  // Takes the masked bytes from value and the rest from old: 11223344 written with AABBCCDD and
  // mask 5 becomes 11BB33DD.
  uint32_t stored = old ^ ((value ^ old) & kByteMasks[mask & 0xF]);
  PicaRegisterFile[reg] = stored;
  // After the store, because the effects read the register file: a draw its whole state, a uniform
  // word its mode.
  if (kKinds[reg] != kPlain) side_effects(reg, stored);
}

uint32_t read_word(const uint8_t* p) {
  uint32_t v;
  // Copied bytewise because the words come from a byte pointer, which need not be aligned.
  memcpy(&v, p, 4);
  return v;
}

// Scans a list for a colour buffer inside the dump range (ZUM_PICA_DUMP_FB).
uint32_t colour_buffer_in_range(const uint8_t* words, uint64_t size, const PicaSwitches& sw) {
  for (uint64_t pos = 0; size - pos >= 8;) {
    uint32_t header = read_word(words + pos + 4);
    uint32_t reg = header & 0xFFFF, extra = (header >> 20) & 0xFF;
    bool consecutive = header >> 31;
    for (uint32_t i = 0; i <= extra; ++i) {
      // A command's first value stands before its header and the others after it: value 0 is at
      // pos, value 1 at pos + 8.
      uint64_t at = i == 0 ? pos : pos + 4 + 4 * uint64_t(i);
      if (at + 4 > size) break;
      if ((consecutive ? reg + i : reg) == 0x11D) {
        uint32_t address = pica_guest_address((read_word(words + at) * 8) & 0x7FFFFFF8u);
        if (address >= sw.dump_fb_low && address < sw.dump_fb_high) return address;
      }
    }
    pos += 8 + 4 * (extra + (extra & 1));
  }
  return 0;
}

void open_dumps_for_run(uint32_t n, const uint8_t* words, uint64_t size) {
  const PicaSwitches& sw = pica_switches();
  // Lists are numbered from 1. The three switches are tried in turn, and none opens a file while
  // another is open.
  if (sw.dump_list == long(n) && !g_pica_run.dump) open_dump("pica_dump.txt");
  if (sw.dump_at >= 0 && !g_notes.dump_at_done && !g_pica_run.dump &&
      double(native_now_ns() - g_notes.first_list_ns) / 1e9 >= sw.dump_at) {
    g_notes.dump_at_done = true;
    fprintf(stderr, "pica: dumping list %u\n", n);
    open_dump("pica_dump.txt");
  }
  if (sw.dump_fb && g_notes.fb_dumps < kMaxFbDumps && !g_pica_run.dump) {
    // The scan walks the whole list, so it comes after the cheap tests.
    if (uint32_t address = colour_buffer_in_range(words, size, sw)) {
      ++g_notes.fb_dumps;
      char name[64];
      snprintf(name, sizeof name, "pica_dump_fb_%u.txt", n);
      open_dump(name);
      if (g_pica_run.dump) {
        fprintf(g_pica_run.dump, "# at start: 2ba %08x 11e %08x 11d %08x 1c5..: lists before %u\n",
                PicaRegisterFile[0x2BA], PicaRegisterFile[0x11E], PicaRegisterFile[0x11D], n);
      }
      fprintf(stderr, "pica: dumping list %u (color buffer %08lx)\n", n, (unsigned long)address);
    }
  }
}

void dump_jump(uint32_t n, uint32_t target, uint32_t size) {
  const PicaSwitches& sw = pica_switches();
  if (sw.dump_jump && g_notes.jump_dumps < sw.dump_jump_count && !g_pica_run.dump &&
      target >= sw.dump_jump_low && target < sw.dump_jump_high &&
      double(native_now_ns() - sw.read_ns) / 1e9 >= sw.dump_jump_seconds) {
    ++g_notes.jump_dumps;
    char name[64];
    snprintf(name, sizeof name, "pica_dump_jump_%u.txt", n);
    open_dump(name);
  }
  // Goes into whichever dump is open, also one opened at the start of the list, so the file shows
  // where the writes after it come from.
  if (g_pica_run.dump) fprintf(g_pica_run.dump, "# jump to %08x size %x\n", target, size);
}

// The words of one list: value, header, extra values, padding.
void run_words(const uint8_t* words, uint64_t size) {
  PicaRun& run = g_pica_run;
  for (uint64_t pos = 0; size - pos >= 8;) {
    uint32_t value = read_word(words + pos);
    uint32_t header = read_word(words + pos + 4);
    // Header 802F02C1 means register 2C1, mask F and 2 extra values; the top bit makes the
    // register advance, so 2C1, 2C2 and 2C3 are written. With the top bit clear all three would go
    // to 2C1.
    uint32_t reg = header & 0xFFFF, mask = (header >> 16) & 0xF, extra = (header >> 20) & 0xFF;
    uint32_t step = header >> 31;
    write_reg(reg, value, mask);
    pos += 8;
    // Extra values past the end of the list are not read.
    uint64_t available = (size - pos) / 4;
    uint32_t take = extra < available ? extra : uint32_t(available);
    // A jump takes effect at once: the command's remaining values are not written.
    for (uint32_t i = 0; i < take && run.pending_jump < 0; ++i) {
      reg += step;
      write_reg(reg, read_word(words + pos + 4 * uint64_t(i)), mask);
    }
    if (run.pending_jump >= 0) return;
    // A command cut short by the end of the list ends it.
    pos += 4 * uint64_t(extra + (extra & 1));
    // An odd number of extra values is followed by one padding word, so 3 extras skip 16 bytes.
    // Past the end, size - pos in the loop condition would wrap to a huge number.
    if (pos > size) return;
  }
}

}  // namespace

void pica_lock() {
  if (pthread_mutex_trylock(&g_pica_run.lock) == 0) return;
  pthread_mutex_lock(&g_pica_run.lock);
}

void pica_unlock() { pthread_mutex_unlock(&g_pica_run.lock); }

void pica_write_reg(uint32_t reg, uint32_t value, uint32_t mask) { write_reg(reg, value, mask); }

void pica_write_reg_full(uint32_t reg, uint32_t value) { write_reg(reg, value, 0xF); }

// Performs the effect of a port and leaves the register file alone. Draw and jump registers fall
// through to the default, so nothing is drawn or followed from here.
void pica_write_data_port(uint32_t reg, uint32_t value) {
  if (reg >= PICA_REGISTER_COUNT) return;
  PicaPorts& p = g_pica_ports;
  switch (kKinds[reg]) {
    case kFogIndex:
      p.fog_index = value & 0x7F;
      break;
    case kFogData:
      put_word(PicaLookupTables.fog, &p.fog_index, 0x7F, value, PicaLookupTables.generation);
      break;
    case kLutSelect:
      // Value 0310 selects entry 10 of table 3.
      p.lut_entry = value & 0xFF;
      p.lut_table = (value >> 8) & 0x1F;
      break;
    case kLutData:
      // Data for tables 24 to 31 is dropped and the cursor stays where it is.
      if (p.lut_table <= 23) {
        put_word(PicaLookupTables.lighting[p.lut_table], &p.lut_entry, 0xFF, value,
                 PicaLookupTables.generation);
      }
      break;
    case kAttributeIndex:
      p.attribute_index = value & 0xF;
      // A new index discards a vector of which only one or two words have arrived.
      p.attribute_count = 0;
      if (p.attribute_index == 15) g_pica_immediate.attribute = 0;
      break;
    case kAttributeData:
      attribute_word(value);
      break;
    case kImmediateEnd:
      if (value & 1) pica_flush_immediate();
      break;
    case kUniformIndex:
      p.uniform_index = value & 0xFF;
      p.uniform_count = 0;
      break;
    case kUniformData:
      uniform_word(reg, value);
      break;
    case kProgramIndex:
      p.program_index = value & 0xFFF;
      break;
    case kProgramData:
      put_word(PicaShaderMemory.program, &p.program_index, 0xFFF, value,
               PicaShaderMemory.generation);
      break;
    case kDescriptorIndex:
      p.descriptor_index = value & 0x7F;
      break;
    case kDescriptorData:
      put_word(PicaShaderMemory.descriptors, &p.descriptor_index, 0x7F, value,
               PicaShaderMemory.generation);
      break;
    default:
      break;
  }
}

// Draws directly through g_draw and not through draw_trigger, so these draws are missing from the
// draw count and the eye logic does not apply to them. The count is cleared after the draw, which
// still needs it.
void pica_flush_immediate() {
  PicaImmediate& im = g_pica_immediate;
  if (!im.count) return;
  im.drawing = 1;
  g_draw(0);
  im.drawing = 0;
  im.count = 0;
}

void pica_set_draw_for_tests(void (*draw)(int indexed)) { g_draw = draw ? draw : pica_draw; }

void pica_run_list(const uint32_t* list, uint32_t address, uint32_t size) {
  pica_lock();
  PicaRun& run = g_pica_run;
  const PicaSwitches& sw = pica_switches();
  uint32_t n = run.lists.fetch_add(1, std::memory_order_relaxed) + 1;
  if (g_notes.first_list_ns == 0) g_notes.first_list_ns = native_now_ns();
  run.list_address.store(address, std::memory_order_relaxed);
  // A jump marked by a write outside any run must not end this one.
  run.pending_jump = -1;
  if (sw.list_log) fprintf(stderr, "pica: run list %u va %08x size %x\n", n, address, size);
  const uint8_t* words = reinterpret_cast<const uint8_t*>(list);
  // In 64 bits, so that positions in run_words cannot overflow near the end of a large list.
  uint64_t bytes = size;
  open_dumps_for_run(n, words, bytes);

  for (uint32_t jumps = 0;;) {
    // Counts the full size, even if a jump ends the list early.
    run.words.fetch_add(bytes / 4, std::memory_order_relaxed);
    run_words(words, bytes);
    if (run.pending_jump < 0) break;
    uint32_t k = uint32_t(run.pending_jump);
    run.pending_jump = -1;
    // Two register pairs describe the targets: jump 0 uses address 0x23A and size 0x238, jump 1
    // uses 0x23B and 0x239, both in units of 8 bytes.
    uint32_t target = pica_guest_address(uint64_t(PicaRegisterFile[0x23A + k]) * 8);
    uint32_t target_size = (PicaRegisterFile[0x238 + k] * 8) & 0xFFFFF8u;
    // A jump that cannot be taken ends the run; the rest of the list it came from is not executed.
    if (target == 0 || target_size == 0 || jumps == kMaxJumps) {
      if (g_notes.jump_messages < kMaxJumpMessages) {
        ++g_notes.jump_messages;
        fprintf(stderr, "pica: list %u: a jump to %08x (%u bytes) not taken\n", n, target,
                target_size);
      }
      break;
    }
    ++jumps;
    // Kept current so that the draw debugger's list filter sees the list a draw really came from.
    run.list_address.store(target, std::memory_order_relaxed);
    if (sw.list_log)
      fprintf(stderr, "pica: list %u jumps to %08x size %x\n", n, target, target_size);
    dump_jump(n, target, target_size);
    words = guest_ptr(target);
    // A jump runs no further than the memory region that holds its target.
    bytes = guest_memory_fit(target, target_size);
  }

  // Vertices at the very end have no later register write to flush them, and they must be drawn
  // before the renderer is told that the list is over.
  pica_flush_immediate();
  if (pica_vk_enabled()) pica_vk_end_list();
  // A dump thus covers one list together with the lists it jumped to.
  if (run.dump) {
    fclose(run.dump);
    run.dump = nullptr;
    update_watching();
  }
  pica_unlock();
}

// The time includes any wait for the PICA lock.
void pica_run_list_timed(const uint32_t* words, uint32_t address, uint32_t size) {
  uint64_t start = pica_vk_now_ns();
  pica_run_list(words, address, size);
  pica_vk_stats.list_ns.fetch_add(pica_vk_now_ns() - start, std::memory_order_relaxed);
}

// Either pointer may be null. The two counters are read separately, so they need not belong to the
// same moment.
void pica_counts(unsigned* lists, unsigned* draws) {
  if (lists) *lists = g_pica_run.lists.load(std::memory_order_relaxed);
  if (draws) *draws = g_pica_run.draws.load(std::memory_order_relaxed);
}

// Takes no lock itself, so no list may be running.
void pica_reset_for_tests() {
  memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
  memset(PicaShaderMemory.program, 0, sizeof PicaShaderMemory.program);
  memset(PicaShaderMemory.descriptors, 0, sizeof PicaShaderMemory.descriptors);
  PicaShaderMemory.generation.store(0);
  memset(PicaFloatUniforms, 0, sizeof PicaFloatUniforms);
  memset(PicaLookupTables.lighting, 0, sizeof PicaLookupTables.lighting);
  memset(PicaLookupTables.fog, 0, sizeof PicaLookupTables.fog);
  PicaLookupTables.generation.store(0);
  g_pica_ports = PicaPorts{};
  g_pica_immediate.count = 0;
  g_pica_immediate.attribute = 0;
  g_pica_immediate.drawing = 0;
  g_pica_run.lists.store(0);
  g_pica_run.words.store(0);
  g_pica_run.shader_words.store(0);
  g_pica_run.draws.store(0);
  g_pica_run.list_address.store(0);
  g_pica_run.pending_jump = -1;
  // Closed before the pointer is cleared, and update_watching follows once both the dump and the
  // switches have their new values.
  if (g_pica_run.dump) fclose(g_pica_run.dump);
  g_pica_run.dump = nullptr;
  g_pica_eyes = PicaEyes{};
  g_notes = PicaNotes{};
  pica_switches() = read_pica_switches();
  update_watching();
  g_draw = pica_draw;
  pica_draw_reset_for_tests();
  pica_shader_reset_for_tests();
  pica_draw_common_reset_for_tests();
}
