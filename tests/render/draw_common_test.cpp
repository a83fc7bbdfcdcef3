// What both renderers work out alike for a draw: here, how far the GPU
// interpreter may walk a vertex program (the reach of its entry point), by
// hand for each shape of program and against the CPU interpreter for random
// ones; and when a 2x2 down-scale done on the GPU gives the engine's bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "render/pica_draw_common.h"
#include "runtime/runtime.h"
#include "tests/render/vsgen_util.h"

using namespace vsgen_test;

namespace {

// Shader memory as games leave it: zero words (ADDs) after the program.
void load_at_zeros(const std::string& text, uint32_t entry) {
  reset_pica();
  memset(PicaShaderMemory.program, 0, sizeof PicaShaderMemory.program);
  load(text, entry);
}

TEST(DrawCommon, ReachOfEachShapeOfProgram) {
  struct Case {
    const char* what;
    const char* program;
    uint32_t entry, reach;
  };
  const Case cases[] = {
      {"END", "mov o0, v0\nend\nmov o0, c0\n", 0, 2},
      {"BREAK outside any call or loop", "mov o0, v0\nbreak\nmov o0, c0\n", 0, 2},
      {"a called block that ends the program's words",
       "call sub, subend\nend\nsub:\nmov o0, v0\nsubend:\n", 0, 3},
      {"a call that is not taken still reaches its block",
       "callu b3, sub, subend\nend\nmov o0, c0\nsub:\nmov o0, v0\nsubend:\n", 0, 4},
      {"a loop's body, then the words after it",
       "loop i0, last\nadd r0, c0, r0\nlast:\nadd r0, c0, r0\nend\n", 0, 4},
      {"both sides of an IF and the words after it",
       "ifu b0, else, endif\nmov o0, v0\nelse:\nmov o0, c0\nendif:\nend\n", 0, 4},
      {"an IF inside a called block",
       "call sub, subend\nend\nsub:\nifc cx, else, endif\nmov o0, v0\nelse:\nmov o0, c0\n"
       "endif:\nmov o1, v0\nsubend:\n",
       0, 6},
      {"a jump over unreached zeros",
       "jmpu b0, far\nend\n.word 0\n.word 0\nfar:\nmov o0, v0\nend\n", 0, 6},
      {"a jump back: a runaway stays within its words", "top:\nmov o0, v0\njmpu b0, top\nend\n", 0,
       3},
      {"a jump past its block's end ends the block, not the program",
       "call sub, subend\nend\nsub:\njmpc cx, past\nmov o0, v0\nsubend:\n.word 0\npast:\n"
       "mov o0, c0\nend\n",
       0, 4},
      {"a jump back out of a block stays in the block",
       "jmpu b0, main\nback:\nmov o0, c0\nend\nmain:\ncall sub, subend\nend\nsub:\n"
       "jmpu b1, back\nsubend:\n",
       0, 6},
      {"a jump back before its block's start goes on from there",
       "call sub, subend\nend\nback:\ncall far, farend\nend\nsub:\njmpu b1, back\nsubend:\n"
       "end\nfar:\nmov o0, v0\nfarend:\nend\n",
       0, 7},
      {"a conditional jump forward", "jmpc cx, far\nend\nfar:\nmov o0, v0\nend\n", 0, 4},
      {"after an IF whose else side ends the program, the words after the IF",
       "ifu b0, else, endif\nmov o0, v0\nelse:\nend\nendif:\nmov o1, v0\nend\n", 0, 5},
      {"a called block that runs past the end of memory is cut there", "call 4094, 10\nend\n", 0,
       4096},
      {"the second of two programs from its own entry point",
       "mov o0, c0\nend\nmov o0, v0\nmov o1, v0\nend\n", 2, 5},
      {"a program without END runs into the zeros up to the end of memory", "mov o0, v0\n", 0,
       4096},
      {"an entry point past the memory", "end\n", 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    load_at_zeros(c.program, c.entry);
    EXPECT_EQ(pica_vs_program_reach(c.entry), c.reach);
    EXPECT_EQ(pica_vs_entry_word(), c.entry | c.reach << 16);
  }
}

// The CPU interpreter's outputs and words run for a few vertices (what it
// says of runaways left out).
std::string cpu_run(uint32_t seed) {
  testing::internal::CaptureStderr();
  std::string out;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> f(-3.0f, 3.0f);
  for (int v = 0; v < 4; ++v) {
    PicaShaderState s;
    memset(&s, 0, sizeof s);
    for (int a = 0; a < 4; ++a)
      for (float& x : s.input[a]) x = f(rng);
    pica_shader_run(&s);
    PicaVertexOut vertex;
    pica_shader_map_outputs(&s, &vertex);
    out.append(reinterpret_cast<const char*>(&vertex), sizeof vertex);
    out.append(reinterpret_cast<const char*>(&s.steps), sizeof s.steps);
  }
  testing::internal::GetCapturedStderr();
  return out;
}

// No word at or past the reach ever runs: made into END, or into a MOV that
// writes the position, they change nothing the CPU interpreter gives, for
// random programs (runaways among them) from random entry points.
TEST(DrawCommon, NoWordAtOrPastTheReachRuns) {
  // MOV o0, c95 through descriptor 127 (all of x, y, z and w).
  const uint32_t kMov = 0x13u << 26 | 127u << 12 | 127u, kEnd = 0x22u << 26;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    reset_pica();
    memset(PicaShaderMemory.program, 0, sizeof PicaShaderMemory.program);
    set_attribute_count(4);
    RandomProgram gen(seed, seed % 3 == 0, false);
    const uint32_t entry = seed % 7;
    load(gen.make(20 + int(seed % 60)), entry);
    random_uniforms(seed);
    pica_asm::set_uniform(95, 1234.0f, -567.0f, 89.0f, 2.0f);
    PicaShaderMemory.descriptors[127] = 0xF | 0x1Bu << 5;
    const uint32_t reach = pica_vs_program_reach(entry);
    ASSERT_LT(reach, 4096u) << "every random program ends with END";
    const std::string want = cpu_run(seed);
    for (uint32_t poison : {kEnd, kMov}) {
      for (uint32_t pc = reach; pc < 4096; ++pc) PicaShaderMemory.program[pc] = poison;
      PicaShaderMemory.generation.fetch_add(1);
      EXPECT_EQ(cpu_run(seed), want) << (poison == kEnd ? "END" : "MOV") << " past " << reach;
    }
  }
}

// Uniforms and inputs from a few values, so that comparisons come out equal
// as well as either way.
float value(std::mt19937& rng) {
  static const float kValues[] = {-2.0f, -1.0f, 0.0f, 0.5f, 1.0f, 3.0f};
  return rng() % 3 ? kValues[rng() % 6] : float(int(rng() % 2001) - 1000) / 100.0f;
}

// Raw programs: flow control of every kind aiming anywhere (backwards, out of
// its block, into another run of words, close to the end of memory) with
// blocks that may run past the end, among arithmetic that sets the condition
// codes and a0 from the inputs. The runs of words lie in END words, so that
// most reaches stay short of 4096 and leave words to check.
struct RawProgram {
  std::mt19937 rng;
  struct Run {
    uint32_t start, end;
  };
  std::vector<Run> runs;

  explicit RawProgram(uint32_t seed) : rng(seed) {}
  uint32_t pick(uint32_t n) { return rng() % n; }

  uint32_t target(uint32_t pc) {
    const uint32_t k = pick(20);
    if (k < 7) return std::clamp(int(pc) + int(pick(17)) - 8, 0, 4095);
    if (k < 17) {
      const Run& r = runs[pick(uint32_t(runs.size()))];
      return k < 11 ? r.start : r.start + pick(r.end - r.start);
    }
    return pick(4096);
  }
  uint32_t count() {
    const uint32_t k = pick(20);
    return k < 12 ? pick(7) : k < 17 ? pick(41) : pick(256);
  }
  uint32_t arithmetic() {
    // CMP and MOVA often, so that conditions and a0 follow the inputs.
    static const uint32_t kOps[] = {0x2E, 0x2F, 0x2E, 0x2F, 0x12, 0x13, 0x00, 0x08, 0x38, 0x30};
    const uint32_t op = pick(4) ? kOps[pick(10)] : pick(0x20);
    return op << 26 | (rng() & 0x03FFFFFFu);
  }
  uint32_t word(uint32_t pc) {
    if (pick(5) < 2) return arithmetic();
    // BREAK, NOP, END, BREAKC, CALL, CALLC, CALLU, IFU, IFC, LOOP, EMIT, JMPC, JMPU
    static const uint32_t kFlow[] = {0x20, 0x21, 0x22, 0x22, 0x23, 0x24, 0x25, 0x26,
                                     0x27, 0x27, 0x28, 0x28, 0x29, 0x29, 0x2A, 0x2C,
                                     0x2C, 0x2D, 0x2D, 0x24, 0x25, 0x26};
    const uint32_t op = kFlow[pick(sizeof kFlow / sizeof *kFlow)];
    // Bits 22-25: the condition, or the boolean or integer uniform.
    return op << 26 | pick(16) << 22 | target(pc) << 10 | count();
  }

  // Fills shader memory; returns the entry point.
  uint32_t make() {
    for (uint32_t& w : PicaShaderMemory.program) w = 0x22u << 26;
    for (uint32_t& d : PicaShaderMemory.descriptors) d = rng();
    runs.clear();
    const uint32_t n = 2 + pick(3);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t length = 3 + pick(38);
      // A run often ends where memory does.
      const uint32_t start = pick(3) == 0 ? 4096 - length
                             : i == 0     ? pick(2048)
                                          : pick(4096 - length);
      runs.push_back({start, start + length});
    }
    // The entry point: anywhere in the first run, or in the last few words.
    const uint32_t entry =
        pick(4) == 0 ? 4096 - 1 - pick(8) : runs[0].start + pick(runs[0].end - runs[0].start);
    for (const Run& r : runs)
      for (uint32_t pc = r.start; pc < r.end; ++pc) PicaShaderMemory.program[pc] = word(pc);
    PicaShaderMemory.generation.fetch_add(1);
    return entry;
  }

  // Loops mostly short.
  void uniforms() {
    for (auto& c : PicaFloatUniforms)
      for (float& x : c) x = value(rng);
    PicaRegisterFile[0x2B0] = rng() & 0xFFFF;
    for (int i = 0; i < 4; ++i)
      pica_asm::set_int_uniform(i, pick(4) ? pick(4) : pick(256), pick(256),
                                int8_t(int(pick(256)) - 128));
  }
};

// The CPU interpreter's whole state after each of three vertices with random
// inputs (what it says of runaways left out).
std::string cpu_states(uint32_t seed) {
  std::mt19937 rng(seed);
  testing::internal::CaptureStderr();
  std::string out;
  for (int v = 0; v < 3; ++v) {
    PicaShaderState s;
    memset(&s, 0, sizeof s);
    for (auto& input : s.input)
      for (float& x : input) x = value(rng);
    pica_shader_run(&s);
    out.append(reinterpret_cast<const char*>(&s), sizeof s);
  }
  testing::internal::GetCapturedStderr();
  return out;
}

// No word at or past the reach runs in raw programs: each such word made into
// a jump to itself would hold any vertex that got there until the step limit
// stopped it at that word, so the CPU interpreter's state must not change.
TEST(DrawCommon, RawProgramsRunNoWordAtOrPastTheReach) {
  constexpr uint32_t kPrograms = 2000;
  uint32_t checked = 0;
  for (uint32_t seed = 1; seed <= kPrograms; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    reset_pica();
    RawProgram gen(seed);
    const uint32_t entry = gen.make();
    gen.uniforms();
    PicaRegisterFile[0x2BA] = entry;
    const uint32_t reach = pica_vs_program_reach(entry);
    ASSERT_GT(reach, entry);
    if (reach == 4096) continue;
    ++checked;
    const std::string want = cpu_states(seed);
    // JMPU on b15, taken whichever value b15 has.
    const uint32_t b15 = PicaRegisterFile[0x2B0] >> 15 & 1;
    for (uint32_t pc = reach; pc < 4096; ++pc)
      PicaShaderMemory.program[pc] = 0x2Du << 26 | 15u << 22 | pc << 10 | (b15 ^ 1);
    PicaShaderMemory.generation.fetch_add(1);
    const std::string got = cpu_states(seed);
    for (size_t v = 0; v < 3; ++v) {
      PicaShaderState a, b;
      memcpy(&a, want.data() + v * sizeof a, sizeof a);
      memcpy(&b, got.data() + v * sizeof b, sizeof b);
      EXPECT_TRUE(memcmp(&a, &b, sizeof a) == 0)
          << "vertex " << v << " from entry " << entry << ": reach " << reach
          << ", stopped at word " << b.stopped_word << " after " << b.steps << " words (" << a.steps
          << " unchanged)";
    }
  }
  // Most programs leave words past their reach to check.
  EXPECT_GT(checked, kPrograms / 2);
}

// The reach is worked out once per program and entry point: another entry
// point in the same upload, a new word and a reset each give the reach of
// what is there now.
TEST(DrawCommon, EntryWordFollowsTheEntryPointTheProgramAndAReset) {
  const uint32_t kMov = 0x13u << 26, kEnd = 0x22u << 26;
  auto upload = [](uint32_t at, const std::vector<uint32_t>& words) {
    pica_write_reg_full(0x2CB, at);
    for (uint32_t w : words) pica_write_reg_full(0x2CC, w);
  };
  pica_reset_for_tests();
  // Two programs in one upload: words 0-1 and 2-5.
  upload(0, {kMov, kEnd, kMov, kMov, kMov, kEnd});
  struct Step {
    const char* what;
    std::function<void()> act;
    uint32_t entry, reach;
  };
  const Step steps[] = {
      {"the first program", [] {}, 0, 2},
      {"the second, by the entry point alone", [] {}, 2, 6},
      {"the first again", [] {}, 0, 2},
      {"the first's END made a MOV", [&] { upload(1, {kMov}); }, 0, 6},
      // As many words as before the reset: the generation comes out the same.
      {"after a reset, a program of as many words",
       [&] {
         pica_reset_for_tests();
         upload(0, {kMov, kMov, kMov, kEnd, kEnd, kEnd, kEnd});
       },
       0, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    PicaRegisterFile[0x2BA] = s.entry;
    EXPECT_EQ(pica_vs_entry_word(), s.entry | s.reach << 16);
  }
  pica_reset_for_tests();
}

// The GPU's 2x2 down-scale of a copy image clears the rows past the copy's
// picture: it gives the engine's bytes only where guest memory holds zeros
// there, with nothing on its way to them, where neither side is cut by a
// region's end (the GPU lands whole tiles), and where the output keeps clear
// of the input (the engine reads what earlier output pixels wrote there).
TEST(DrawCommon, ADownScaleGoesToTheGpuOnlyWhereItsBytesAreTheEngines) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  constexpr uint32_t kIn = 0x14100000, kOut = 0x1F100000, kBytes = 64 * 64 * 4;
  constexpr uint32_t kVramEnd = 0x1F600000, kHeapEnd = 0x1C000000;
  // A picture on its way over [start, end) of guest memory.
  static uint32_t on_way_start, on_way_end;
  auto pending = [](uint32_t start, uint32_t end) {
    return int(start < on_way_end && on_way_start < end);
  };
  struct Case {
    const char* name;
    uint32_t input, output, in_w, in_h;
    uint64_t held;       // bytes of the image the copy's picture fills
    uint8_t past, last;  // guest bytes past the picture, the input's last
    uint32_t on_way_start = 0, on_way_end = 0;
    bool gpu;
  };
  const Case cases[] = {
      {"the picture fills the image", kIn, kOut, 64, 64, kBytes, 0x11, 0x11, 0, 0, true},
      {"zeros past the picture", kIn, kOut, 64, 64, 0x3000, 0, 0, 0, 0, true},
      {"no picture, all zeros", kIn, kOut, 64, 64, 0, 0, 0, 0, 0, true},
      {"0x11 past the picture", kIn, kOut, 64, 64, 0x3000, 0x11, 0x11, 0, 0, false},
      {"0xFF past the picture", kIn, kOut, 64, 64, 0x3000, 0xFF, 0xFF, 0, 0, false},
      {"zeros past the picture but the last byte", kIn, kOut, 64, 64, 0x3000, 0, 1, 0, 0, false},
      {"a picture on its way to the last byte", kIn, kOut, 64, 64, 0x3000, 0, 0, kIn + kBytes - 1,
       kIn + kBytes, false},
      {"a picture on its way to the first byte past", kIn, kOut, 64, 64, 0x3000, 0, 0, kIn + 0x3000,
       kIn + 0x3001, false},
      {"a picture on its way under the copy's alone", kIn, kOut, 64, 64, 0x3000, 0, 0, kIn,
       kIn + 0x3000, true},
      {"an output VRAM's end cuts", kIn, kVramEnd - 0x400, 64, 64, 0x3000, 0, 0, 0, 0, false},
      {"an output ending at VRAM's end", kIn, kVramEnd - 0x1000, 64, 64, 0x3000, 0, 0, 0, 0, true},
      {"an input the heap's end cuts", kHeapEnd - 0x3000, kOut, 64, 64, 0x3000, 0, 0, 0, 0, false},
      {"an input ending at the heap's end", kHeapEnd - kBytes, kOut, 64, 64, 0x3000, 0, 0, 0, 0,
       true},
      {"a width of no whole 16", kIn, kOut, 56, 64, 0x3000, 0, 0, 0, 0, false},
      {"a height of no whole 16", kIn, kOut, 64, 56, 0x3000, 0, 0, 0, 0, false},
      {"a picture larger than the image", kIn, kOut, 64, 64, kBytes + 4, 0, 0, 0, 0, false},
      {"an output over the input's second row of tiles", kIn, kIn + 0x800, 64, 64, kBytes, 0, 0, 0,
       0, false},
      {"an output over the input's last byte", kIn, kIn + kBytes - 1, 64, 64, kBytes, 0, 0, 0, 0,
       false},
      {"an output ending at the input's first byte", kIn, kIn - 0x1000, 64, 64, kBytes, 0, 0, 0, 0,
       true},
      {"an output starting at the input's end", kIn, kIn + kBytes, 64, 64, kBytes, 0, 0, 0, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t in_bytes = uint64_t(c.in_w) * c.in_h * 4;
    const uint32_t there = uint32_t(std::min<uint64_t>(in_bytes, guest_memory_room(c.input)));
    memset(guest_ptr(c.input), 0x5C, there);
    if (c.held < there) memset(guest_ptr(uint32_t(c.input + c.held)), c.past, there - c.held);
    if (there == in_bytes && c.held < in_bytes)
      guest_ptr(uint32_t(c.input + there - 1))[0] = c.last;
    on_way_start = c.on_way_start, on_way_end = c.on_way_end;
    // Over its own input no GPU road may take it: the rule over the plan
    // says so before the renderer is asked.
    const uint32_t size = c.in_w | c.in_h << 16;
    const GxPlan plan = gx_plan_display_transfer(c.input, c.output, size, size, 0x2000020);
    EXPECT_EQ(gx_plan_any_road(plan) &&
                  pica_down_scale_exact_on_gpu(plan, c.in_w, c.in_h, c.held, pending),
              c.gpu);
  }
}

}  // namespace
