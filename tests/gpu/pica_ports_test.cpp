// Register writes with side effects: the data ports, immediate-mode
// vertices, the draw triggers, and the PICA section of a save state.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/gpu/gx_test_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using PicaPorts = PicaFixture;

// The three port words that carry four float24 (w first).
std::vector<uint32_t> f24_words(float x, float y, float z, float w) {
  // Four 24-bit values fill three 32-bit words with no gaps: all of w and the top 8 bits of z,
  // then the low 16 of z and the top 16 of y, then the low 8 of y and all of x. With 1.0 as
  // 0x3F0000 in every place, the words are 3F00003F, 00003F00 and 003F0000.
  uint32_t X = f24_bits(x), Y = f24_bits(y), Z = f24_bits(z), W = f24_bits(w);
  return {W << 8 | Z >> 16, (Z & 0xFFFF) << 16 | Y >> 8, (Y & 0xFF) << 24 | X};
}

// Every word goes to the same register; the port counts them itself and stores a vector once it
// has enough.
void write_all(uint32_t reg, const std::vector<uint32_t>& words) {
  for (uint32_t w : words) pica_write_reg_full(reg, w);
}

// Arrays would be compared by address; vectors compare by value and print their contents when a
// test fails.
std::vector<float> vec(const float v[4]) { return {v[0], v[1], v[2], v[3]}; }

TEST(PicaFloat, ShortFormats) {
  // Minus zero equals zero in a comparison, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(pica_float24_to_float(0x800000)));
  EXPECT_EQ(pica_float24_to_float(0x800000), 0.0f);
  EXPECT_EQ(pica_float24_to_float(0x7F0000), INFINITY);
  // An exponent field of zero is read as an ordinary exponent with the implied leading 1, not as a
  // denormal. The smallest mantissa therefore gives (1 + 2^-16) x 2^-63; the float16 case below
  // follows the same rule.
  EXPECT_EQ(pica_float24_to_float(0x000001), std::ldexp(1.0f + std::ldexp(1.0f, -16), -63));
  EXPECT_EQ(pica_float24_to_float(0xFF3F0000), 1.0f);  // bits 24-31 ignored
  EXPECT_EQ(pica_float24_to_float(f24_bits(200.0f)), 200.0f);
  EXPECT_EQ(pica_float16_to_float(0x3C00), 1.0f);
  EXPECT_EQ(pica_float16_to_float(0x0001), std::ldexp(1.0f + std::ldexp(1.0f, -10), -15));
  EXPECT_EQ(pica_float20_to_float(0x3F000), 1.0f);
  // An exponent field of all ones with a non-zero mantissa is NaN; with a zero mantissa it is
  // infinity, as in the float24 case above.
  EXPECT_TRUE(std::isnan(pica_float20_to_float(0x7F001)));
}

TEST_F(PicaPorts, ProgramAndDescriptorWordsWrapAndRaiseTheGeneration) {
  uint32_t gen = PicaShaderMemory.generation.load();
  // Only the low 12 bits count. Starting at 0xFFE, three words land in 0xFFE, 0xFFF and 0, which
  // leaves the cursor at 1.
  pica_write_reg_full(0x2CB, 0xFFFFFFFE);  // index 0xFFE
  ListBuilder().cmd(0x2CC, {0xA, 0xB, 0xC}).run();
  EXPECT_EQ(PicaShaderMemory.program[0xFFE], 0xAu);
  EXPECT_EQ(PicaShaderMemory.program[0xFFF], 0xBu);
  EXPECT_EQ(PicaShaderMemory.program[0], 0xCu);
  EXPECT_EQ(g_pica_ports.program_index, 1u);
  pica_write_reg_full(0x2D5, 0xFF);  // index 0x7F
  pica_write_reg_full(0x2D6, 0xD0);
  pica_write_reg_full(0x2DD, 0xD1);  // every register of the port feeds it
  EXPECT_EQ(PicaShaderMemory.descriptors[0x7F], 0xD0u);
  EXPECT_EQ(PicaShaderMemory.descriptors[0], 0xD1u);
  // Three program words and two descriptor words each raise the generation by one; the two index
  // writes do not.
  EXPECT_EQ(PicaShaderMemory.generation.load(), gen + 5);
}

TEST_F(PicaPorts, LookupTables) {
  uint32_t gen = PicaLookupTables.generation.load();
  pica_write_reg_full(0x0E6, 0xFF);  // fog index 0x7F
  pica_write_reg_full(0x0E8, 0xF0);
  pica_write_reg_full(0x0EF, 0xF1);
  EXPECT_EQ(PicaLookupTables.fog[127], 0xF0u);
  EXPECT_EQ(PicaLookupTables.fog[0], 0xF1u);
  // The table number sits above bit 8 and the entry in the low 8 bits. The entry wraps within its
  // table, so the second value goes to entry 0 of table 23 and does not run on into a table 24.
  pica_write_reg_full(0x1C5, 23u << 8 | 0xFF);  // the last table, its last entry
  pica_write_reg_full(0x1C8, 0x10);
  pica_write_reg_full(0x1CF, 0x11);
  EXPECT_EQ(PicaLookupTables.lighting[23][255], 0x10u);
  EXPECT_EQ(PicaLookupTables.lighting[23][0], 0x11u);
  // Two fog values and two lighting values; selecting an index raises nothing.
  EXPECT_EQ(PicaLookupTables.generation.load(), gen + 4);
  // Table 24 and above do not exist: nothing written, nothing raised.
  pica_write_reg_full(0x1C5, 24u << 8 | 5);
  pica_write_reg_full(0x1C8, 0x99);
  // A dropped value does not move the cursor either.
  EXPECT_EQ(g_pica_ports.lut_entry, 5u);
  EXPECT_EQ(PicaLookupTables.generation.load(), gen + 4);
  // 0x1C6 and 0x1C7 are in the port range but do nothing.
  pica_write_reg_full(0x1C6, 7);
  EXPECT_EQ(g_pica_ports.lut_entry, 5u);
}

TEST_F(PicaPorts, FloatUniforms) {
  // float24: three words per vector.
  pica_write_reg_full(0x2C0, 5);
  write_all(0x2C1, f24_words(1.0f, -2.0f, 0.5f, 200.0f));
  EXPECT_EQ(vec(PicaFloatUniforms[5]), (std::vector<float>{1.0f, -2.0f, 0.5f, 200.0f}));
  // float32: four words, w first.
  pica_write_reg_full(0x2C0, 0x80000007);
  // Bit 31 of the index register selects the float32 form. The values are sent in the order w, z,
  // y, x, so 4, 3, 2, 1 is read back as 1, 2, 3, 4.
  for (float f : {4.0f, 3.0f, 2.0f, 1.0f}) {
    uint32_t w;
    // The port takes the bit pattern of the float, not its value converted to an integer.
    memcpy(&w, &f, 4);
    pica_write_reg_full(0x2C8, w);
  }
  EXPECT_EQ(vec(PicaFloatUniforms[7]), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  EXPECT_EQ(g_pica_ports.uniform_index, 8u);
  // c95 is the last; the vector for 96 is dropped but the index moves on.
  pica_write_reg_full(0x2C0, 95);
  write_all(0x2C1, f24_words(9, 9, 9, 9));
  write_all(0x2C1, f24_words(8, 8, 8, 8));
  EXPECT_EQ(vec(PicaFloatUniforms[95]), (std::vector<float>{9, 9, 9, 9}));
  // Nothing wraps: the vector meant for 96 must not turn up in c0.
  EXPECT_EQ(vec(PicaFloatUniforms[0]), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(g_pica_ports.uniform_index, 97u);
  // A new index starts a new vector: the half-written one is gone.
  pica_write_reg_full(0x2C0, 10);
  pica_write_reg_full(0x2C1, 0x12345678);
  pica_write_reg_full(0x2C0, 10);
  write_all(0x2C1, f24_words(1, 1, 1, 1));
  // If the lone word were still pending, the next three would each shift by one place and c10
  // would hold a mixture.
  EXPECT_EQ(vec(PicaFloatUniforms[10]), (std::vector<float>{1, 1, 1, 1}));
}

TEST_F(PicaPorts, NanUniformWordsReportedSixTimesWithTheSampleSwitch) {
  setenv("ZUM_SW_SAMPLE", "1", 1);
  pica_reset_for_tests();
  pica_write_reg_full(0x2C0, 0x80000002);
  CaptureStderr();
  // In the float32 form eight words fill two whole vectors, c2 and c3. Each word is NaN, yet only
  // six are reported.
  for (int i = 0; i < 8; ++i) pica_write_reg_full(0x2C1, 0x7FC00000);
  std::string err = GetCapturedStderr();
  unsetenv("ZUM_SW_SAMPLE");
  // Only the first line is compared in full; n=0 is the word's place within its vector.
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "sw: NaN uniform word 7fc00000 idx=2 n=0 mode=80000002 reg=2c1\n");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6);
  EXPECT_TRUE(std::isnan(PicaFloatUniforms[2][0]));  // stored all the same
}

TEST_F(PicaPorts, FixedAttributes) {
  pica_write_reg_full(0x232, 10);
  write_all(0x233, f24_words(1, 2, 3, 4));
  write_all(0x234, f24_words(5, 6, 7, 8));
  EXPECT_EQ(vec(g_pica_ports.fixed_attributes[10]), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(vec(g_pica_ports.fixed_attributes[11]), (std::vector<float>{5, 6, 7, 8}));
  // Index 12 takes its three words but stores nothing.
  write_all(0x235, f24_words(9, 9, 9, 9));
  // The array has room for 16 vectors, so this entry can be read, but only the first twelve can be
  // written through the port.
  EXPECT_EQ(vec(g_pica_ports.fixed_attributes[12]), (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(g_pica_ports.attribute_index, 13u);
  // An index write drops a half-written vector.
  pica_write_reg_full(0x232, 3);
  pica_write_reg_full(0x233, 0x11111111);
  pica_write_reg_full(0x232, 3);
  write_all(0x233, f24_words(1, 1, 1, 1));
  EXPECT_EQ(vec(g_pica_ports.fixed_attributes[3]), (std::vector<float>{1, 1, 1, 1}));
}

TEST_F(PicaPorts, ImmediateVertexOfThreeAttributes) {
  DrawRecorder draws;
  // The register holds the number of attributes per vertex less one, so 2 means three.
  pica_write_reg_full(0x242, 2);
  // Index 0xF turns the data registers into immediate mode: vectors build vertices instead of
  // fixed attributes.
  pica_write_reg_full(0x232, 0xF);
  write_all(0x233, f24_words(1, 0, 0, 1));
  write_all(0x234, f24_words(0, 1, 0, 1));
  write_all(0x235, f24_words(0, 0, 1, 1));
  // Three vectors complete one vertex, so the attribute cursor is back at 0 for the next.
  EXPECT_EQ(g_pica_immediate.count, 1u);
  EXPECT_EQ(g_pica_immediate.attribute, 0u);
  EXPECT_EQ(vec(g_pica_immediate.vertices[0][0]), (std::vector<float>{1, 0, 0, 1}));
  EXPECT_EQ(vec(g_pica_immediate.vertices[0][2]), (std::vector<float>{0, 0, 1, 1}));
  // Writes to the data registers themselves do not draw; any other write does.
  EXPECT_TRUE(draws.draws.empty());
  // This register has nothing to do with drawing; the write only has to fall outside the data
  // registers for the waiting vertex to be drawn.
  pica_write_reg_full(0x040, 1);
  ASSERT_EQ(draws.draws.size(), 1u);
  EXPECT_EQ(draws.draws[0].immediate, 1);
  EXPECT_EQ(draws.draws[0].indexed, 0);
  EXPECT_EQ(draws.draws[0].vertices, 1u);
  // The vertices are used up by the draw, so a further write does not draw them again.
  EXPECT_EQ(g_pica_immediate.count, 0u);
  EXPECT_EQ(g_pica_immediate.drawing, 0);
}

TEST_F(PicaPorts, ImmediateVerticesDrawnAtTheEndOfARunAndWhenFull) {
  DrawRecorder draws;
  pica_write_reg_full(0x242, 0);  // one attribute per vertex
  ListBuilder b;
  b.cmd(0x232, {0xF});
  auto words = f24_words(1, 2, 3, 4);
  // Six words are two vertices of one attribute each. No other register follows in the list, so it
  // is the end of the run that draws them.
  b.cmd(0x233, {words[0], words[1], words[2], words[0], words[1], words[2]});
  b.run();
  ASSERT_EQ(draws.draws.size(), 1u);
  EXPECT_EQ(draws.draws[0].vertices, 2u);

  // The 4096th vertex draws at once.
  draws.draws.clear();
  pica_write_reg_full(0x232, 0xF);
  // One vertex more than the buffer holds: the full buffer is drawn as one batch, and the extra
  // vertex starts the next and stays pending.
  for (int v = 0; v < PICA_IMMEDIATE_MAX + 1; ++v) write_all(0x233, words);
  ASSERT_EQ(draws.draws.size(), 1u);
  EXPECT_EQ(draws.draws[0].vertices, uint32_t(PICA_IMMEDIATE_MAX));
  EXPECT_EQ(g_pica_immediate.count, 1u);
}

TEST_F(PicaPorts, DrawTriggers) {
  DrawRecorder draws;
  pica_write_reg_full(0x22E, 1);
  pica_write_reg_full(0x22F, 1);
  pica_write_reg(0x22E, 0, 0);  // a masked-out write still triggers
  ASSERT_EQ(draws.draws.size(), 3u);
  EXPECT_EQ(draws.draws[0].indexed, 0);
  EXPECT_EQ(draws.draws[1].indexed, 1);
  EXPECT_EQ(draws.draws[0].immediate, 0);
  unsigned n = 0;
  pica_counts(nullptr, &n);
  EXPECT_EQ(n, 3u);
}

TEST_F(PicaPorts, RightEyeDrawsOfTheTopScreenAreLeftOut) {
  DrawRecorder draws;
  // The mark is set by hand here, so the test does not depend on whatever normally sets it.
  g_pica_eyes.right_eye_marked = true;
  pica_write_reg_full(0x043, f24_bits(200.0f));  // the top screen's viewport
  CaptureStderr();
  pica_write_reg_full(0x22E, 1);
  pica_write_reg_full(0x22E, 1);
  std::string err = GetCapturedStderr();
  EXPECT_TRUE(draws.draws.empty());
  // Both draws are counted as left out, but the note is printed only for the first.
  EXPECT_EQ(g_pica_eyes.left_out, 2u);
  EXPECT_EQ(err,
            "pica: the right eye's draws are left out (the game draws both eyes every frame; no "
            "stereoscopic 3D shown)\n");
  unsigned n = 0;
  pica_counts(nullptr, &n);
  // Draws left out do not enter the draw count.
  EXPECT_EQ(n, 0u);
  // A draw elsewhere ends the right eye's run.
  pica_write_reg_full(0x043, f24_bits(160.0f));
  // This draw goes through and clears the mark, so the next one at 200 is kept and counts as the
  // first draw of the top screen.
  pica_write_reg_full(0x22E, 1);
  pica_write_reg_full(0x043, f24_bits(200.0f));
  pica_write_reg_full(0x22E, 1);
  EXPECT_EQ(draws.draws.size(), 2u);
  EXPECT_FALSE(g_pica_eyes.right_eye_marked);
  EXPECT_EQ(g_pica_eyes.top_draws, 1u);
}

TEST_F(PicaPorts, FirstDrawNotesOnceEach) {
  DrawRecorder draws;
  CaptureStderr();
  pica_write_reg_full(0x0E0, 5);
  // The register holds the address divided by 8: 0x03000000 x 8 is the 18000000 in the notes.
  pica_write_reg_full(0x11D, 0x03000000);
  pica_write_reg_full(0x22E, 1);
  // Repeats the same state, which must not print a second fog note.
  pica_write_reg_full(0x22E, 1);
  pica_write_reg_full(0x0E0, 7);
  pica_write_reg_full(0x22E, 1);
  pica_write_reg_full(0x0E0, 0);
  pica_write_reg_full(0x105, 1);
  pica_write_reg_full(0x116, 3);
  // Together with the stencil bit set above, the next draw shows two new features at once and
  // prints a note for each.
  pica_write_reg_full(0x080, 1u << 10);
  pica_write_reg_full(0x22E, 1);
  pica_write_reg_full(0x22E, 1);
  std::string err = GetCapturedStderr();
  // The list number is 0 because the registers are written directly, outside any run.
  EXPECT_EQ(err,
            "pica: first draw with fog, list 0, color buffer 18000000, 0x0E0=00000005 "
            "0x105=00000000 0x106=00000000\n"
            "pica: first draw with gas (not implemented), list 0, color buffer 18000000, "
            "0x0E0=00000007 0x105=00000000 0x106=00000000\n"
            "pica: first draw with stencil, list 0, color buffer 18000000, 0x0E0=00000000 "
            "0x105=00000001 0x106=00000000\n"
            "pica: first draw with a procedural texture (not implemented), list 0, color buffer "
            "18000000, 0x080=00000400 0x0A8=00000000\n");
  // A feature marked as not implemented is only noted; its draw still reaches the recorder.
  EXPECT_EQ(draws.draws.size(), 5u);
}

TEST_F(PicaPorts, TestSwitchesChangeRegistersForTheDrawOnly) {
  setenv("ZUM_TEST_FOG", "1", 1);
  setenv("ZUM_TEST_STENCIL", "1", 1);
  // The reset follows setenv so that the switches are in place when the state starts over.
  pica_reset_for_tests();
  DrawRecorder draws;
  pica_write_reg_full(0x0E0, 0x12345670);
  pica_write_reg_full(0x107, 1);  // depth test on
  pica_write_reg_full(0x22E, 1);
  pica_write_reg_full(0x107, 0);
  pica_write_reg_full(0x22E, 1);
  unsetenv("ZUM_TEST_FOG");
  unsetenv("ZUM_TEST_STENCIL");
  ASSERT_EQ(draws.draws.size(), 2u);
  // Fog replaces only the low three bits, 0 becoming 5, and keeps the rest of the game's value.
  EXPECT_EQ(draws.draws[0].reg_0e0, 0x12345675u);
  EXPECT_EQ(draws.draws[0].reg_0e1, 0xFFu);
  EXPECT_EQ(draws.draws[0].reg_105, 0xFF00FF21u);
  EXPECT_EQ(draws.draws[0].reg_106, 0x00000300u);
  EXPECT_EQ(draws.draws[1].reg_0e0, 0x12345670u);  // fog only with the depth test
  EXPECT_EQ(draws.draws[1].reg_105, 0xFF00FF21u);
  // The registers have their own values again after the draw, so the game's later masked writes
  // build on what it wrote itself.
  EXPECT_EQ(PicaRegisterFile[0x0E0], 0x12345670u);
  EXPECT_EQ(PicaRegisterFile[0x0E1], 0u);
  EXPECT_EQ(PicaRegisterFile[0x105], 0u);
  EXPECT_EQ(PicaRegisterFile[0x106], 0u);
  // Unlike the registers, the fog table is not put back: the test entries are still there after
  // both draws.
  EXPECT_EQ(PicaLookupTables.fog[0], 0x00FFE000u);
  EXPECT_EQ(PicaLookupTables.fog[126], 0x00FFE000u);
  EXPECT_EQ(PicaLookupTables.fog[127], 0x00FFF801u);
}

// ---------------------------------------------------------------------------
// The PICA section
// ---------------------------------------------------------------------------

// Offsets of the cursors in the section: registers, program, descriptors come first.
constexpr size_t kProgramIndexAt = (768 + 4096 + 128) * 4;
// Two 4-byte cursors, for program and descriptors, come before the 96 uniform vectors of 16 bytes:
// 19968 + 8 + 1536 = 21512.
constexpr size_t kUniformIndexAt = kProgramIndexAt + 8 + 96 * 16;
// The uniform cursor takes 24 bytes, with the index first and the word count at 20. The 16 fixed
// attributes of 16 bytes follow it, which gives 21792.
constexpr size_t kAttributeIndexAt = kUniformIndexAt + 24 + 16 * 16;
// The attribute cursor takes 20 bytes, with its word count at 16. Then come 24 lighting tables of
// 256 words and 128 fog words, 25088 bytes, which gives 46900.
constexpr size_t kLutEntryAt = kAttributeIndexAt + 20 + (24 * 256 + 128) * 4;
// Three last words, the lighting entry, the lighting table and the fog index, bring the section to
// 46912 bytes. A change to the saved layout has to be followed in all these offsets.
constexpr size_t kSectionSize = kLutEntryAt + 12;

std::vector<uint8_t> save_section() { return gt_save(pica_save_state); }

int load_section(const std::vector<uint8_t>& bytes, size_t n) {
  return gt_load(pica_load_state, bytes, n);
}

// Every array and cursor away from zero, through the ports.
void fill_state(std::mt19937& rng) {
  // These values go straight into the register file, so no write has a side effect. Draw triggers
  // and data ports are skipped, as is everything from 0x232 up; the loops below fill the ports.
  for (uint32_t reg = 0; reg < 0x300; ++reg) {
    if (reg != 0x22E && reg != 0x22F && (reg < 0x232 || reg > 0x2FF) && reg != 0x0E6 &&
        (reg < 0x0E8 || reg > 0x0EF) && (reg < 0x1C5 || reg > 0x1CF)) {
      PicaRegisterFile[reg] = rng();
    }
  }
  // Slightly more words than entries fill the whole memory and still leave the cursor off zero:
  // from index 0, 4100 words end at 4 and 130 descriptors end at 2.
  for (int i = 0; i < 4100; ++i) pica_write_reg_full(0x2CC, rng());
  for (int i = 0; i < 130; ++i) pica_write_reg_full(0x2D6, rng());
  pica_write_reg_full(0x2C0, 0);
  // 96 whole vectors and two words of another, so the section is saved with a vector half written.
  // The attributes below likewise end one word into a vector.
  for (int i = 0; i < 3 * 96 + 2; ++i) pica_write_reg_full(0x2C1, rng());
  pica_write_reg_full(0x232, 0);
  for (int i = 0; i < 3 * 12 + 1; ++i) pica_write_reg_full(0x233, rng());
  for (uint32_t t = 0; t < 24; ++t) {
    pica_write_reg_full(0x1C5, t << 8);
    // Table t gets t extra values that wrap to its start, so the entry cursor ends at 23 after the
    // last table.
    for (int i = 0; i < 256 + int(t); ++i) pica_write_reg_full(0x1C8, rng());
  }
  pica_write_reg_full(0x0E6, 0);
  for (int i = 0; i < 131; ++i) pica_write_reg_full(0x0E8, rng());
}

TEST_F(PicaPorts, SectionRoundTripIsByteIdentical) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(15);
  fill_state(rng);
  std::vector<uint8_t> saved = save_section();
  ASSERT_EQ(saved.size(), kSectionSize);
  // Clears everything first, so that the equal bytes below can only come from the load.
  pica_reset_for_tests();
  uint32_t shader_gen = PicaShaderMemory.generation.load();
  uint32_t table_gen = PicaLookupTables.generation.load();
  ASSERT_EQ(load_section(saved, saved.size()), 0);
  EXPECT_EQ(save_section(), saved);
  // Loading replaces the program and the tables, so the generations have to rise for anything that
  // compares them to notice the change.
  EXPECT_GT(PicaShaderMemory.generation.load(), shader_gen);
  EXPECT_GT(PicaLookupTables.generation.load(), table_gen);
  // The half-written uniform and attribute vectors go on where they were.
  pica_write_reg_full(0x2C1, f24_words(1, 2, 3, 4)[2]);
  // Two words were pending in the saved section; this third one completes the vector, and the
  // count returns to 0.
  EXPECT_EQ(g_pica_ports.uniform_count, 0u);
}

TEST_F(PicaPorts, LoadDropsPendingImmediateVertices) {
  // Saved before the vertex is sent, so the section holds no trace of it.
  std::vector<uint8_t> saved = save_section();
  DrawRecorder draws;
  pica_write_reg_full(0x232, 0xF);
  write_all(0x233, f24_words(1, 1, 1, 1));
  ASSERT_EQ(g_pica_immediate.count, 1u);
  ASSERT_EQ(load_section(saved, saved.size()), 0);
  EXPECT_EQ(g_pica_immediate.count, 0u);
  pica_write_reg_full(0x040, 1);
  // A write outside the data registers would draw a vertex that was still waiting.
  EXPECT_TRUE(draws.draws.empty());
}

TEST_F(PicaPorts, DamagedSectionChangesNothing) {
  std::mt19937 rng(1);
  fill_state(rng);
  std::vector<uint8_t> other = save_section();
  pica_reset_for_tests();
  // The generator runs on instead of starting again, so the live state differs from the damaged
  // section and even a partial load would show.
  fill_state(rng);
  std::vector<uint8_t> live = save_section();
  // The cuts fall at nothing, inside the first word, just before the first cursors, just before
  // the last ones, and one byte short of complete.
  for (size_t n : {size_t(0), size_t(1), kProgramIndexAt, kLutEntryAt, kSectionSize - 1}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(load_section(other, n), -1);
    EXPECT_EQ(save_section(), live);
  }
}

TEST_F(PicaPorts, LoadedCursorsAreMaskedBeforeUse) {
  std::vector<uint8_t> section = save_section();
  // Overwrites one word of an otherwise valid section, so the load succeeds and only the cursor
  // values are out of range.
  auto put = [&](size_t at, uint32_t v) { memcpy(&section[at], &v, 4); };
  put(kProgramIndexAt, 0xFFFFF123);       // program index
  put(kProgramIndexAt + 4, 0xFFFFFF85);   // descriptor index
  put(kUniformIndexAt, 0x1234);           // uniform index
  put(kUniformIndexAt + 20, 0x40000000);  // uniform word count
  put(kAttributeIndexAt, 0x7777777A);     // attribute index
  put(kAttributeIndexAt + 16, 5);         // attribute word count
  put(kLutEntryAt, 0xABCDE);              // lighting entry
  put(kLutEntryAt + 4, 0x3F7);            // lighting table
  put(kLutEntryAt + 8, 0xFFFFFFFF);       // fog index
  ASSERT_EQ(load_section(section, section.size()), 0);
  EXPECT_EQ(g_pica_ports.program_index, 0x123u);
  // Each index keeps just its low bits: 0xFFFFFF85 becomes 5 with seven bits, and the table number
  // 0x3F7 further down becomes 0x17 with five.
  EXPECT_EQ(g_pica_ports.descriptor_index, 0x05u);
  EXPECT_EQ(g_pica_ports.uniform_index, 0x34u);
  EXPECT_EQ(g_pica_ports.uniform_count, 0u);
  EXPECT_EQ(g_pica_ports.attribute_index, 0xAu);
  // A word count of 5 is not cut to its low two bits, which would give 1; it becomes 0, and the
  // vector starts afresh.
  EXPECT_EQ(g_pica_ports.attribute_count, 0u);
  EXPECT_EQ(g_pica_ports.lut_entry, 0xDEu);
  EXPECT_EQ(g_pica_ports.lut_table, 0x17u);
  EXPECT_EQ(g_pica_ports.fog_index, 0x7Fu);
  // Each port writes where its masked cursor points.
  pica_write_reg_full(0x2CC, 1);
  pica_write_reg_full(0x2D6, 2);
  pica_write_reg_full(0x1C8, 3);
  pica_write_reg_full(0x0E8, 4);
  write_all(0x233, f24_words(1, 2, 3, 4));
  EXPECT_EQ(PicaShaderMemory.program[0x123], 1u);
  EXPECT_EQ(PicaShaderMemory.descriptors[0x05], 2u);
  EXPECT_EQ(PicaLookupTables.lighting[0x17][0xDE], 3u);
  EXPECT_EQ(PicaLookupTables.fog[0x7F], 4u);
  // This also relies on the count of 0: the three words form one whole vector, and it goes to the
  // masked index 0xA.
  EXPECT_EQ(vec(g_pica_ports.fixed_attributes[10]), (std::vector<float>{1, 2, 3, 4}));
}

}  // namespace
