// The OpenGL renderer's parts that need no driver: the table limits, the
// reading of a damaged program cache, the fragment key and the vertex path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_gl_internal.h"
#include "tests/render/gl_cache_file.h"

namespace {

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------
int lines(const std::string& text, const std::string& line) {
  int n = 0;
  // Stepping on by one character lets overlapping matches count too, and the search may hit
  // anywhere in the text, so a bare prefix such as "pica_gl:" counts each message that holds it.
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// Expecting slot i for the i-th new key holds only if both tables start empty, so a test that adds
// programs or translations earlier in the same process would break this one.
TEST(GlTables, LimitsAndProbing) {
  // Keys chosen so that many share a slot and runs wrap past the last one.
  auto key = [](int i) { return (uint64_t(i) << 32) | 2u; };
  testing::internal::CaptureStderr();
  for (int i = 0; i < PICA_GL_TABLE_MAX; ++i) ASSERT_EQ(pica_gl_find_or_add_program(0, key(i), 0, nullptr), i);
  // The second pass adds nothing: each key must be found again at its first slot, even with the
  // table full and long probe runs.
  for (int i = 0; i < PICA_GL_TABLE_MAX; ++i) ASSERT_EQ(pica_gl_find_or_add_program(0, key(i), 0, nullptr), i);
  // With no slot left, a request for a new key answers 0 and the lower-level lookup -1. These
  // three misses together may print the message below only once.
  EXPECT_EQ(pica_gl_request_program(1, 5, 1, nullptr), 0u);
  EXPECT_EQ(pica_gl_request_program(1, 6, 1, nullptr), 0u);
  EXPECT_EQ(pica_gl_find_or_add_program(1, 7, 0, nullptr), -1);
  EXPECT_EQ(pica_gl_program_table_count(), PICA_GL_TABLE_MAX);

  const char text[] = "void main() {}";
  // Both halves of the key carry i, so 77 sits in slot 77. The length 14 leaves out the
  // terminating zero of the text.
  for (int i = 0; i < PICA_GL_TABLE_MAX; ++i)
    ASSERT_EQ(pica_gl_add_translation(uint64_t(i) << 32 | uint64_t(i), text, 14), i);
  EXPECT_EQ(pica_gl_add_translation(1ull << 60, text, 14), -1);
  EXPECT_EQ(pica_gl_add_translation(1ull << 61, text, 14), -1);
  // A full table still has to find a key it already holds; only new keys are turned away.
  EXPECT_EQ(pica_gl_add_translation(uint64_t(77) << 32 | 77, text, 14), 77);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err, "pica_gl: the program table is full (16384): new effects draw with their "
                       "generic program\n"),
            1)
      << err;
  EXPECT_EQ(lines(err, "pica_gl: the translation table is full (16384): new vertex shaders run "
                       "in the interpreter\n"),
            1)
      << err;
  // Five refusals, three programs and two translations, leave two lines in total, so nothing else
  // may be reported under this prefix.
  EXPECT_EQ(lines(err, "pica_gl:"), 2) << err;
}

// ---------------------------------------------------------------------------
// The program cache file, damaged every way.
// ---------------------------------------------------------------------------
const char kIdentity[256] = "vsgen fuzz|0123|(z)|Mesa|llvmpipe|4.5";

// Records as text, so what a reader delivered compares with what was written.
std::string describe(const PicaGlCacheProgram& p) {
  // Each number ends in a separator, and the raw binary comes last because its bytes could look
  // like one.
  std::string s = std::to_string(p.kind_class) + "/" + std::to_string(p.translation_key) + "/" +
                  std::to_string(p.fragment_key) + "/" + std::to_string(p.flags) + "/" +
                  std::to_string(p.has_constants) + "/" + std::to_string(p.binary_format) + "/";
  for (uint32_t w : p.words) s += std::to_string(w) + ",";
  return s + std::string(static_cast<const char*>(p.binary), p.binary_size);
}

// Builds a valid cache file in memory next to the text of each record, in the form scan()
// produces, so the two lists compare directly. A change to the record text here has to be made in
// scan() as well.
struct SmallCache {
  std::string file;
  std::vector<std::string> records;  // in file order
  SmallCache() {
    qmtest::GlCacheWriter e(kIdentity);
    // The count goes ahead of its records and must match the loop below; the same holds for the 3
    // before the programs.
    e.u32(2);
    const char* texts[2] = {"#version 330 core\nvoid main() {}\n", "void main() { x; }"};
    for (int i = 0; i < 2; ++i) {
      e.translation(0x1000 + i, texts[i]);
      records.push_back("t" + std::to_string(0x1000 + i) + ":" + texts[i]);
    }
    e.u32(3);
    for (uint32_t i = 0; i < 3; ++i) {
      PicaGlCacheProgram p{};
      p.kind_class = i;
      // Program 2 names the second translation written above. Program 1 is the one with a top-bit
      // fragment key, a flag and non-zero words, so each of those fields is seen both set and
      // clear.
      p.translation_key = i == 2 ? 0x1001 : 0;
      p.fragment_key = i == 1 ? 0x8000000000000123ull : i & 1;
      p.flags = i & 1;
      p.has_constants = i == 1;
      for (int w = 0; w < PICA_GL_WORDS; ++w) p.words[w] = i == 1 ? uint32_t(w * 3 + 1) : 0;
      // Sizes are 5, 12 and 19 bytes, each with its own letter, so a binary read at a wrong offset
      // or length shows up. The string lives for one pass of the loop, so p must be written and
      // described before the pass ends.
      std::string binary(5 + 7 * i, char('a' + i));
      p.binary_format = 0x8000 + i;
      p.binary_size = uint32_t(binary.size());
      p.binary = binary.data();
      e.program(p);
      records.push_back("p" + describe(p));
    }
    file = e.bytes;
  }
};

struct Scan {
  int result;
  std::vector<std::string> records;
};

// Takes its bytes by value because it appends to them and hands the buffer to fmemopen; the
// caller's copy stays as it was.
Scan scan(std::string bytes) {
  Scan s;
  PicaGlCacheSink sink;
  sink.translation = [&](uint64_t key, const char* text, uint32_t length) {
    s.records.push_back("t" + std::to_string(key) + ":" + std::string(text, length));
  };
  sink.program = [&](const PicaGlCacheProgram& p) {
    s.records.push_back("p" + describe(p));
    return true;
  };
  bytes.push_back(0);  // fmemopen wants room; the size below excludes it
  FILE* f = fmemopen(bytes.data(), bytes.size() - 1, "rb");
  s.result = pica_gl_scan_program_cache(f, kIdentity, sink);
  fclose(f);
  return s;
}

// What was delivered must be the file's first records, unchanged.
void expect_leading_records(const Scan& s, const std::vector<std::string>& all,
                            const std::string& where) {
  // The size check must come first, as it keeps all[i] in range. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  ASSERT_LE(s.records.size(), all.size()) << where;
  for (size_t i = 0; i < s.records.size(); ++i) ASSERT_EQ(s.records[i], all[i]) << where;
}

TEST(GlProgramCache, EveryPrefixAndRandomDamage) {
  SmallCache cache;
  Scan whole = scan(cache.file);
  EXPECT_EQ(whole.result, 0);
  EXPECT_EQ(whole.records, cache.records);

  for (size_t n = 0; n < cache.file.size(); ++n) {
    Scan s = scan(cache.file.substr(0, n));
    // The first 264 bytes come before the translation count. A file cut within them gives -1; one
    // cut anywhere later gives 1, with the records before the cut still delivered.
    ASSERT_EQ(s.result, n < 264 ? -1 : 1) << n;
    expect_leading_records(s, cache.records, "prefix " + std::to_string(n));
  }

  // The fixed seed makes each round repeatable, so a reported round number leads back to the same
  // damage.
  std::mt19937 random(35);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = cache.file;
    // One to three bytes change per round. The XOR value runs from 1 to 255, so a single step does
    // alter its byte, though two steps on one byte can cancel out. The result is therefore left
    // unchecked, and only the delivered records count.
    const int flips = 1 + int(random() % 3);
    for (int k = 0; k < flips; ++k)
      bytes[random() % bytes.size()] ^= char(1 + random() % 255);
    Scan s = scan(bytes);
    expect_leading_records(s, cache.records, "round " + std::to_string(round));
  }

  // Counts that promise more than the file holds stop before any allocation.
  std::string huge = cache.file;
  // This equals the translation table's limit, so a check for counts above the limit would let it
  // through; the size of the file has to rule it out.
  const uint32_t many = 16384;
  memcpy(&huge[264], &many, 4);
  Scan s = scan(huge);
  EXPECT_EQ(s.result, 1);
  EXPECT_TRUE(s.records.empty());
}

// ---------------------------------------------------------------------------
// The draw's no-depth-write flag and fragment key
// ---------------------------------------------------------------------------
TEST(GlDrawProgram, NoDepthWriteFlag) {
  // Only the low 24 bits of the two float registers count: 0xFFBF0000 reads as 0xBF0000, and
  // 0x800000 has just the sign bit set, which is still a zero offset.
  struct Case {
    uint32_t r6d, r4d, r4e;
    int flag;
  } cases[] = {
      {1, 0xBF0000, 0, 1},           // scale -1, offset 0, w-buffer off
      {0, 0xBF0000, 0, 0},           // w-buffer on
      {1, 0x3F0000, 0, 0},           // scale +1
      {1, 0xBF0000, 1, 0},           // an offset
      {1, 0xFFBF0000, 0x800000, 1},  // bits above the fields, and offset -0
  };
  // The register file is shared by the whole process, so the old values are put back at the end.
  // EXPECT in the loop, unlike ASSERT, lets a failing case still reach that.
  uint32_t saved[3] = {PicaRegisterFile[0x06D], PicaRegisterFile[0x04D], PicaRegisterFile[0x04E]};
  for (const Case& c : cases) {
    PicaRegisterFile[0x06D] = c.r6d;
    PicaRegisterFile[0x04D] = c.r4d;
    PicaRegisterFile[0x04E] = c.r4e;
    EXPECT_EQ(pica_gl_no_depth_write(), c.flag) << std::hex << c.r6d << " " << c.r4d << " " << c.r4e;
  }
  PicaRegisterFile[0x06D] = saved[0];
  PicaRegisterFile[0x04D] = saved[1];
  PicaRegisterFile[0x04E] = saved[2];
}

TEST(GlDrawProgram, FragmentKey) {
  uint32_t words[PICA_GL_WORDS] = {1};
  const uint64_t key = pica_gl_fragment_key(words, 0);
  EXPECT_NE(key, pica_gl_fragment_key(words, 1));  // equal words, other flag
  EXPECT_EQ(key, pica_gl_fragment_key(words, 0));
  EXPECT_TRUE(key >> 63);
  EXPECT_TRUE(pica_gl_fragment_key(words, 1) >> 63);
  // Flips one bit in each word in turn, so a word left out of the key would be caught. The top bit
  // checked above is set for either flag.
  for (int i = 0; i < PICA_GL_WORDS; ++i) {
    uint32_t changed[PICA_GL_WORDS] = {1};
    changed[i] ^= 0x40;
    EXPECT_NE(pica_gl_fragment_key(changed, 0), key) << i;
  }
}

// ---------------------------------------------------------------------------
// GPU or CPU fetch
// ---------------------------------------------------------------------------
PicaAttributeStream stream(uint32_t address, uint32_t stride, int type, int count, int attribute,
                           int loader) {
  return {address, stride, uint8_t(type), uint8_t(count), uint8_t(attribute), uint8_t(loader)};
}

std::vector<uint32_t> dense(uint32_t first, int n) {
  std::vector<uint32_t> v;
  for (int i = 0; i < n; ++i) v.push_back(first + uint32_t(i));
  return v;
}

// Works through the packing by hand. Vertices 2 to 5 of loader 0 span 0x1000 + 2 * 16 = 0x1020 to
// 0x1060, or 0x40 bytes. Loader 1 starts at 0x2002 + 2 * 6 = 0x200E, rounded down to 0x200C, and
// ends at 0x2026, so 0x1A bytes round up to 0x1C. Together they make 0x5C.
TEST(GlVertexPath, GpuFetchPacksBuffers) {
  const PicaAttributeStream entries[3] = {stream(0x1000, 16, 3, 3, 0, 0),
                                          stream(0x100C, 16, 1, 4, 1, 0),
                                          stream(0x2002, 6, 2, 3, 2, 1)};
  float defaults[16][4] = {};
  defaults[2][3] = 9.0f;
  std::vector<uint32_t> vertices = {5, 2, 3};
  PicaGlFetch f;
  pica_gl_plan_fetch(&f, entries, 3, defaults, 3, vertices.data(), 3, true);
  ASSERT_EQ(f.gpu, 1);
  EXPECT_EQ(f.min, 2u);
  EXPECT_EQ(f.used, 3);
  EXPECT_EQ(f.buffer_start[0], 0x1020u);
  EXPECT_EQ(f.buffer_length[0], 0x40u);
  EXPECT_EQ(f.buffer_packed[0], 0u);
  EXPECT_EQ(f.buffer_start[1], 0x200Cu);
  EXPECT_EQ(f.buffer_length[1], 0x1Cu);
  EXPECT_EQ(f.buffer_packed[1], 0x40u);
  EXPECT_EQ(f.data_size, 0x5Cu);
  // Each row is offset, stride, format and zero. The format is 0x100 + count * 16 + type, so three
  // components of type 3 give 0x133. Attribute 2 sits at 0x42: its buffer is packed at 0x40, and
  // the rounding left 2 bytes in front.
  const uint32_t fa[4][4] = {{0, 16, 0x133, 0}, {0xC, 16, 0x141, 0}, {0x42, 6, 0x132, 0}, {}};
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(f.fa[i][c], fa[i][c]) << i << " " << c;
  EXPECT_EQ(f.fdef[2][3], 9.0f);
  // Attributes past the three in use fetch nothing and get 1 as their fourth default component.
  for (int i = 3; i < 12; ++i) {
    EXPECT_EQ(f.fa[i][2], 0u);
    EXPECT_EQ(f.fdef[i][3], 1.0f);
  }
}

TEST(GlVertexPath, WhenCpuFetch) {
  float defaults[16][4] = {};
  const PicaAttributeStream one[1] = {stream(0x1000, 12, 3, 3, 0, 0)};
  // Ten vertices, 0 to 8 and then 200: a span of 201 for so few is too sparse for the GPU path.
  std::vector<uint32_t> ten = dense(0, 9);
  ten.push_back(200);
  // Most rows sit beside a limit. From 0xFFFFFF00, 16 vertices of 16 bytes end exactly at 2^32,
  // and a 17th goes past it. With stride 0x10000000, index 16 wraps back to the base address.
  // Indices 0 and 0xFFFFFFFF span 2^32, which is zero in 32 bits.
  struct Case {
    const char* what;
    std::vector<PicaAttributeStream> entries;
    int count;  // -1 immediate mode
    int attributes;
    std::vector<uint32_t> vertices;
    bool try_gpu;
    int gpu;
  } cases[] = {
      {"dense", {one[0]}, 1, 1, dense(0, 10), true, 1},
      {"no unique vertex", {one[0]}, 1, 1, {}, true, 1},
      {"12 attributes", {one[0]}, 1, 12, dense(0, 10), true, 1},
      {"13 attributes", {one[0]}, 1, 13, dense(0, 10), true, 0},
      {"immediate mode", {}, -1, 1, dense(0, 10), true, 0},
      {"indices 0 and 200 of 10", {one[0]}, 1, 1, ten, true, 0},
      {"span of 72 for 2 vertices", {one[0]}, 1, 1, {0, 71}, true, 1},
      {"span of 73 for 2 vertices", {one[0]}, 1, 1, {0, 72}, true, 0},
      {"translation switched to CPU fetch", {one[0]}, 1, 1, dense(0, 10), false, 0},
      {"misaligned address", {stream(0x1002, 12, 3, 3, 0, 0)}, 1, 1, dense(0, 4), true, 0},
      {"misaligned stride", {stream(0x1000, 6, 3, 1, 0, 0)}, 1, 1, dense(0, 4), true, 0},
      {"odd 16-bit address", {stream(0x1001, 6, 2, 1, 0, 0)}, 1, 1, dense(0, 4), true, 0},
      {"bytes anywhere", {stream(0x1001, 3, 0, 3, 0, 0)}, 1, 1, dense(0, 4), true, 1},
      {"repeated attribute",
       {stream(0x1000, 16, 3, 2, 0, 0), stream(0x1008, 16, 3, 2, 0, 0)}, 2, 1, dense(0, 4), true,
       0},
      {"range ending at 2^32", {stream(0xFFFFFF00, 16, 3, 4, 0, 0)}, 1, 1, dense(0, 16), true, 1},
      {"range past 2^32", {stream(0xFFFFFF00, 16, 3, 4, 0, 0)}, 1, 1, dense(0, 17), true, 0},
      {"stride wrapping 32 bits", {stream(0x10, 0x10000000, 3, 1, 0, 0)}, 1, 1, dense(0, 17), true,
       0},
      {"span wrapping 32 bits", {one[0]}, 1, 1, {0, 0xFFFFFFFF}, true, 0},
  };
  for (const Case& c : cases) {
    PicaGlFetch f;
    pica_gl_plan_fetch(&f, c.entries.data(), c.count, defaults, c.attributes, c.vertices.data(),
                       int(c.vertices.size()), c.try_gpu);
    EXPECT_EQ(f.gpu, c.gpu) << c.what;
    // The rest describes the CPU layout alone: four components of type 3 per attribute, 16 bytes
    // each, packed per vertex and counted from vertex 0. Ten vertices with 13 attributes take 16 *
    // 13 * 10 = 2080 bytes.
    if (f.gpu) continue;
    EXPECT_EQ(f.min, 0u) << c.what;
    EXPECT_EQ(f.data_size, 16u * uint32_t(c.attributes) * uint32_t(c.vertices.size())) << c.what;
    // All 12 slots are filled whatever the attribute count, so with one attribute slot 11 still
    // has offset 176 beside a stride of 16.
    for (uint32_t i = 0; i < 12; ++i) {
      EXPECT_EQ(f.fa[i][0], 16 * i) << c.what;
      EXPECT_EQ(f.fa[i][1], 16u * uint32_t(c.attributes)) << c.what;
      EXPECT_EQ(f.fa[i][2], 0x143u) << c.what;
      EXPECT_EQ(f.fdef[i][3], 0.0f) << c.what;
    }
  }
}

}  // namespace
