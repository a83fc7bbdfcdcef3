// The draw's program ladder without a driver: the compile thread never gets
// its context here, so every queued program stays unready and the ladder's
// requests and fallbacks show in the program table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gpu/gpu.h"
#include "render/pica_gl_internal.h"
#include "render/pica_pipeline_key.h"
#include "render/render.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the choice of a draw's program against stub host functions and made-up program numbers, so
// no GL call is needed. A test sets registers and a shader key, asks for a program, then checks
// the returned kind and number and the entries added to the program table. The table, the
// translations and the counters last for the whole process, so tests compare with counts taken at
// their start and use shader keys of their own. The directory is defined first because the set-up
// below changes into it during static initialisation.
qmtest::TempDir g_dir("gl-draw-program");

uint64_t g_key = 0;
int g_translations = 0;  // calls of the translator
// What the stub translator returns; -1 makes a translation fail.
int g_translate_result = 0;
// Owns the text handed out by pointer, which is valid only until the next translation.
std::string g_text;

uint64_t shader_key() { return g_key; }
int glsl_for_gl(const char*, const char** text, uint32_t* length) {
  ++g_translations;
  g_text = "// shader " + std::to_string(g_key) + "\n";
  *text = g_text.c_str();
  *length = uint32_t(g_text.size());
  return g_translate_result;
}
// Never returns, so the thread that calls it gets no further and no queued program can become
// ready.
int worker_never_ready() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

const bool g_set_up = [] {
  // Read once, at the first draw.
  setenv("ZUM_GL_DUMPVS", "1", 1);
  // Dumped shaders are looked up by relative name, so the working directory has to be the
  // temporary one. A failure here makes SetUp fail.
  if (chdir(g_dir.path().c_str()) != 0) return false;
  pica_gl_host.shader_key = shader_key;
  pica_gl_host.glsl_for_gl = glsl_for_gl;
  pica_gl_host.bind_worker_context = worker_never_ready;
  // First index: 0 for CPU-shaded, 1 for the interpreter. Second: the no-depth-write flag. So 111
  // can only mean the interpreter without depth writes.
  pica_gl_base_programs[0][0] = 100;
  pica_gl_base_programs[0][1] = 101;
  pica_gl_base_programs[1][0] = 110;
  pica_gl_base_programs[1][1] = 111;
  return true;
}();

// Only the depth offset differs, so the fragment words stay the same.
void set_no_depth_write(bool on) {
  PicaRegisterFile[0x06D] = 1;
  PicaRegisterFile[0x04D] = 0xBF0000;
  PicaRegisterFile[0x04E] = on ? 0 : 0x3F0000;
}

// Builds the key from the registers as they stand, so the caller sets them first; the flag is
// passed separately.
uint64_t draw_key(int no_depth_write) {
  uint32_t words[PICA_SPEC_WORDS];
  pica_spec_words(words, 1);
  return pica_gl_fragment_key(words, no_depth_write);
}

struct Entry {
  uint32_t kind;
  uint64_t key;
  uint32_t has_constants;
};
// Doesn't check the index, so tests assert the table's count before they read an entry.
Entry entry(int i) {
  const PicaGlProgram& p = *pica_gl_program(i);
  return {p.kind, p.fragment_key, p.has_constants};
}

bool exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

class GlDrawProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_set_up);
    // Undoes what the previous test switched. The shader key isn't reset, so a test that shades on
    // the GPU sets its own.
    pica_gl_specialize = 1;
    set_no_depth_write(false);
  }
};

TEST_F(GlDrawProgram, WithoutSpecialisationNoRequest) {
  pica_gl_specialize = 0;
  const int before = pica_gl_program_table_count();
  for (int flag = 0; flag < 2; ++flag) {
    set_no_depth_write(flag);
    PicaGlDrawProgram c = pica_gl_choose_program(1);
    EXPECT_EQ(c.kind, 0u);
    EXPECT_EQ(c.program, 100u + flag);
    EXPECT_EQ(c.no_depth_write, flag);
  }
  EXPECT_EQ(pica_gl_program_table_count(), before);
}

TEST_F(GlDrawProgram, CpuShadedAsksForItsSpecialisedProgram) {
  const int before = pica_gl_program_table_count();
  for (int flag = 0; flag < 2; ++flag) {
    set_no_depth_write(flag);
    PicaGlDrawProgram c = pica_gl_choose_program(1);
    EXPECT_EQ(c.kind, 0u);
    EXPECT_EQ(c.program, 100u + flag);  // not ready: the base program
  }
  // Equal words, other flag: two keys.
  ASSERT_EQ(pica_gl_program_table_count(), before + 2);
  // Entries are appended in the order of the requests, so the first new one belongs to flag 0.
  EXPECT_EQ(entry(before).key, draw_key(0));
  EXPECT_EQ(entry(before + 1).key, draw_key(1));
  EXPECT_NE(draw_key(0), draw_key(1));
  EXPECT_EQ(entry(before).has_constants, 1u);
}

TEST_F(GlDrawProgram, NewTranslationAsksSpecialisedThenGeneric) {
  g_key = 0x5150;
  const int before = pica_gl_program_table_count(), calls = g_translations;
  set_no_depth_write(true);
  // Three equal draws must give one translation and two entries: repeated requests add nothing.
  for (int draw = 0; draw < 3; ++draw) {
    PicaGlDrawProgram c = pica_gl_choose_program(0);
    EXPECT_EQ(c.kind, 1u);  // the interpreter until the translation's program is ready
    EXPECT_EQ(c.program, 111u);
  }
  EXPECT_EQ(g_translations, calls + 1);
  const int t = pica_gl_find_translation(0x5150);
  ASSERT_GE(t, 0);
  ASSERT_EQ(pica_gl_program_table_count(), before + 2);
  // Translated kinds start at 2, so translation t has kind 2 + t.
  EXPECT_EQ(entry(before).kind, 2u + uint32_t(t));
  EXPECT_EQ(entry(before).key, draw_key(1));
  EXPECT_EQ(entry(before + 1).kind, 2u + uint32_t(t));
  EXPECT_EQ(entry(before + 1).key, 1u);  // generic: the no-depth-write flag
  EXPECT_EQ(entry(before + 1).has_constants, 0u);
  EXPECT_TRUE(exists("vs_0000000000005150.vert"));

  // Without specialisation only the generic program is asked for.
  pica_gl_specialize = 0;
  g_key = 0x5151;
  PicaGlDrawProgram c = pica_gl_choose_program(0);
  EXPECT_EQ(c.kind, 1u);
  ASSERT_EQ(pica_gl_program_table_count(), before + 3);
  EXPECT_EQ(entry(before + 2).key, 1u);
}

TEST_F(GlDrawProgram, TranslationFromTheCacheIsNotDumpedAgain) {
  const char text[] = "// from the cache\n";
  // The length leaves out the terminating zero. Adding the text directly stands for a preload, so
  // the draw finds it without calling the translator.
  ASSERT_GE(pica_gl_add_translation(0x7777, text, sizeof text - 1), 0);
  g_key = 0x7777;
  const int calls = g_translations;
  pica_gl_choose_program(0);
  EXPECT_EQ(g_translations, calls);
  EXPECT_FALSE(exists("vs_0000000000007777.vert"));
}

TEST_F(GlDrawProgram, FailedTranslationIsTriedOnce) {
  const uint32_t failed = vsgen_failed_count.load();
  const int calls = g_translations;
  g_translate_result = -1;
  for (int round = 0; round < 3; ++round) {
    // Alternates two keys, so remembering only the latest failure wouldn't pass: six draws must
    // make exactly two translator calls.
    for (uint64_t key : {0x9001ull, 0x9002ull}) {
      g_key = key;
      PicaGlDrawProgram c = pica_gl_choose_program(0);
      EXPECT_EQ(c.kind, 1u);
    }
  }
  // Restored because later tests share the stub. The loop uses only EXPECT, so a failed check
  // can't skip this line.
  g_translate_result = 0;
  EXPECT_EQ(g_translations, calls + 2);
  EXPECT_EQ(vsgen_failed_count.load(), failed + 2);
  EXPECT_FALSE(exists("vs_0000000000009001.vert"));
}

}  // namespace
