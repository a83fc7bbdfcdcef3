// What both renderers work out alike for a draw: here, how far the GPU
// interpreter may walk a vertex program (the reach of its entry point), by
// hand for each shape of program and against the CPU interpreter for random
// ones.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "render/pica_draw_common.h"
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

}  // namespace
