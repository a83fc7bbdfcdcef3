// The translator on the CPU: which form a program gets and why, its block
// table, the dispatcher's labels, the text of instructions and outputs, the
// output buffer, and golden texts of a few programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/render/vsgen_util.h"

using namespace vsgen_test;

namespace {

// Fixture of all the tests here. SetUp gives each one cleared shader memory and registers and no
// forced dispatcher. The variable goes first and the reset second, the order the tests that set it
// use too, since a change to the environment is meant to count from the reset on.
struct Vsgen : testing::Test {
  void SetUp() override {
    reset_pica();
    unsetenv("ZUM_VSGEN_FLAT");
    vsgen_reset_switches_for_tests();
  }
  // Clip_z picks the dialect: "(z)" yields the GL text with its CLIP_Z, null the Vulkan text with
  // "#version 450". A failed translation gives an empty string. The result is a copy, so a later
  // translation leaves it alone, and OutputTail can hold both texts at once.
  std::string translate(const char* clip_z, const char** label) {
    if (vsgen_translate(clip_z, label) != 0) return "";
    return vsgen_text(nullptr);
  }
};

// One block of the table as the half-open span [start, end) of program words. A one-word
// subroutine at word 3 is (3,4).
struct Range {
  uint16_t start, end;
  int depth, jumps;
};

// Writes the blocks in table order with no separator, so one string comparison checks spans,
// depths, jump flags and order together. A top block with a jump reads "(0,4096,d0,j)".
std::string ranges_text(const std::vector<Range>& r) {
  std::string s;
  for (const Range& x : r) {
    s += "(" + std::to_string(x.start) + "," + std::to_string(x.end) + ",d" +
         std::to_string(x.depth) + (x.jumps ? ",j" : "") + ")";
  }
  return s;
}
// Reads the translator's global table, so it describes the last analysis and has to be called
// before the next one.
std::string table_text() {
  std::vector<Range> r;
  for (int i = 0; i < vsgen_range_count; ++i) {
    r.push_back({vsgen_ranges[i].start, vsgen_ranges[i].end, vsgen_ranges[i].depth,
                 vsgen_ranges[i].has_jumps});
  }
  return ranges_text(r);
}

// A chain of n subroutines each calling the next (n levels below the top).
std::string nested_calls(int n) {
  // The top call is word 0 and END word 1, which puts subroutine sk at word k + 1. Each is one
  // word long, so nested_calls(8) ends with s8 at word 9, the block (9,10,d8).
  std::string s = "call s1, 1\nend\n";
  for (int k = 1; k < n; ++k) s += "s" + std::to_string(k) + ": call s" + std::to_string(k + 1) + ", 1\n";
  s += "s" + std::to_string(n) + ": mov r0, v0\n";
  return s;
}

// The ninth level is an empty call: it still ends the program, so the
// structured form cannot say it.
std::string empty_call_nine_deep() {
  std::string s = nested_calls(8);
  // The 14 is the length of "s8: mov r0, v0", so this search text must stay in step with what
  // nested_calls(8) writes.
  return s.replace(s.find("s8: mov r0, v0"), 14, "s8: call 100, 0");
}

// Word i jumps to label ti at word n + i, or every jump goes to t0. That gives n jumps with either
// n targets or one, which shows that the limit of 64 counts distinct targets and not jumps.
std::string forward_jumps(int n, bool same_target) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "jmpc cx, t" + std::to_string(same_target ? 0 : i) + "\n";
  for (int i = 0; i < n; ++i) s += "t" + std::to_string(i) + ": nop\n";
  return s + "end\n";
}

// Each call names its own one-word block from word 1000 up, beyond the calls themselves, so n
// calls make n + 1 blocks with the whole program counted. The blocks hold the END words that
// reset_pica put there.
std::string many_calls(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "call " + std::to_string(1000 + i) + ", 1\n";
  return s + "end\n";
}

// The label also fixes the expected result: "not generated" means -1, and any other means 0. An
// empty ranges string skips the table comparison, as for the 512 blocks.
struct FormCase {
  const char* name;
  std::string program;
  uint32_t entry;
  const char* label;
  std::string ranges;  // structured only
};

TEST_F(Vsgen, FormLabelAndBlockTable) {
  // In "jump to after the IF" the IF is word 1, its blocks are [2,3) and [3,4), and the jump goes
  // to word 4, outside both; a target of 2 or 3 gives the dispatcher. A LOOP's block includes its
  // last word, so a LOOP at 0 with last at 2 is (1,3), while an IF's blocks stop before their
  // labels. Empty blocks get no entry. The j flag belongs to the block holding the jump, not to
  // the one around it.
  const std::vector<FormCase> cases = {
      {"straight line", "mov r0, v0\nmov o0, r0\nend", 0, "structured", "(0,4096,d0)"},
      {"forward jump", "jmpc cx, skip\nmov r0, v0\nskip: mov o0, v0\nend", 0, "structured",
       "(0,4096,d0,j)"},
      {"jump to itself", "here: jmpc cx, here\nend", 0, "a backward jump", ""},
      {"jump backwards", "top: mov r0, v0\njmpc !cy, top\nend", 0, "a backward jump", ""},
      {"jump into then", "jmpc cx, in\nifc cx, else, endif\nin: mov r0, v0\nelse: mov r1, v0\n"
                         "endif: end",
       0, "a jump into an IF or LOOP", ""},
      {"jump into else", "jmpc cx, else\nifc cx, else, endif\nmov r0, v0\nelse: mov r1, v0\n"
                         "endif: end",
       0, "a jump into an IF or LOOP", ""},
      {"jump to after the IF", "jmpc cx, endif\nifc cx, else, endif\nmov r0, v0\nelse: mov r1, v0\n"
                               "endif: end",
       0, "structured", "(0,4096,d0,j)(2,3,d1)(3,4,d1)"},
      {"jump into a LOOP", "jmpc cx, body\nloop i0, last\nbody: nop\nlast: mov r0, v0\nend", 0,
       "a jump into an IF or LOOP", ""},
      {"empty then and else", "ifu b0, next, 0\nnext: end", 0, "structured", "(0,4096,d0)"},
      {"IF ending before itself", "nop\nifc cx, 0, 1\nend", 0, "an IF ending before itself", ""},
      {"LOOP ending before itself", "nop\nnop\nloop i0, 1\nend", 0, "a LOOP ending before itself",
       ""},
      {"eight deep", nested_calls(8), 0, "structured",
       "(0,4096,d0)(2,3,d1)(3,4,d2)(4,5,d3)(5,6,d4)(6,7,d5)(7,8,d6)(8,9,d7)(9,10,d8)"},
      {"nine deep", nested_calls(9), 0, "nesting deeper than 8", ""},
      {"empty call nine deep", empty_call_nine_deep(), 0, "nesting deeper than 8", ""},
      {"a block calling itself", "call sub, 2\nend\nsub: call sub, 2\nnop", 0,
       "nesting deeper than 8", ""},
      // S is called at depth 1 first, then from A at depth 2: one entry, depth 2.
      {"one subroutine, two callers", "call S, 1\ncall A, 1\nend\nS: mov r0, v0\nA: call S, 1", 0,
       "structured", "(0,4096,d0)(3,4,d2)(4,5,d1)"},
      {"code after END reached by a jump", "jmpc cx, later\nend\nlater: call sub, 1\nend\n"
                                           "sub: mov r0, v0",
       0, "structured", "(0,4096,d0,j)(4,5,d1)"},
      {"code after END not reached", "end\ncall sub, 1\nend\nsub: mov r0, v0", 0, "structured",
       "(0,4096,d0)"},
      {"entry point", "nop\nnop\nstart: mov o0, v0\nend", 2, "structured", "(2,4096,d0)"},
      {"entry point out of range", "end", 0x1000, "not generated", ""},
      {"64 jump targets", forward_jumps(64, false), 0, "structured", "(0,4096,d0,j)"},
      {"65 jump targets", forward_jumps(65, false), 0, "too many jumps", ""},
      {"100 jumps to one target", forward_jumps(100, true), 0, "structured", "(0,4096,d0,j)"},
      {"512 blocks", many_calls(511), 0, "structured", ""},
      {"513 blocks", many_calls(512), 0, "too many ranges", ""},
      // A jump past its block ends the block; only a target inside is kept.
      {"jump out of a block", "call sub, 3\nend\nsub: jmpc cx, 100\nmov r0, v0\nnop", 0,
       "structured", "(0,4096,d0)(2,5,d1,j)"},
      {"jump out of a loop", "loop i0, last\njmpc cx, after\nlast: mov r0, v0\nafter: end", 0,
       "structured", "(0,4096,d0)(1,3,d1,j)"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The programs share one memory, so words of a longer case, such as the 512 calls, must not
    // remain behind a shorter one.
    reset_pica();
    load(c.program, c.entry);
    const char* label = "";
    const int result = vsgen_translate("(z)", &label);
    EXPECT_STREQ(label, c.label);
    // A program the structured form can't express is still translated, as a dispatcher, and
    // returns 0. Of these cases just the entry point 0x1000 yields no text.
    EXPECT_EQ(result, std::string(c.label) == "not generated" ? -1 : 0);
    if (std::string(c.label) == "structured") {
      if (!c.ranges.empty()) {
        EXPECT_EQ(table_text(), c.ranges);
      }
      // Structured text is recognised by its functions, whose names start with f, and the
      // dispatcher by its switch over pc.
      EXPECT_NE(std::string(vsgen_text(nullptr)).find("int f"), std::string::npos);
    } else if (result == 0) {
      EXPECT_NE(std::string(vsgen_text(nullptr)).find("switch (pc)"), std::string::npos);
    }
  }
}

TEST_F(Vsgen, BlockTableCountsForTheLimits) {
  load(many_calls(511));
  ASSERT_EQ(vsgen_analyse(), 0);
  EXPECT_EQ(vsgen_range_count, 512);
  // An analysis after a failure starts from a clean table and reason.
  load(many_calls(600));
  // The analysis itself reports too many blocks as -1, whereas vsgen_translate turns the same
  // answer into a dispatcher and returns 0.
  EXPECT_EQ(vsgen_analyse(), -1);
  load("mov o0, v0\nend");
  EXPECT_EQ(vsgen_analyse(), 0);
  EXPECT_EQ(vsgen_failure, nullptr);
  EXPECT_EQ(vsgen_range_count, 1);
}

TEST_F(Vsgen, ForcedDispatcher) {
  // The value "0" forces the dispatcher as well: it is the presence of the variable that counts.
  // The program is a straight line, so no other reason could lead to this form.
  setenv("ZUM_VSGEN_FLAT", "0", 1);
  vsgen_reset_switches_for_tests();
  load("mov o0, v0\nend");
  const char* label = "";
  const std::string text = translate(nullptr, &label);
  EXPECT_STREQ(label, "dispatcher (ZUM_VSGEN_FLAT)");
  EXPECT_NE(text.find("switch (pc)"), std::string::npos);
  unsetenv("ZUM_VSGEN_FLAT");
}

TEST_F(Vsgen, LabelPass) {
  // CALL at 1 of [5, 7): T, T+NUM and p+1 become cases.
  load("mov r0, v0\ncall 5, 2\nend\nnop\nnop\nmov r1, v0\nmov r2, v0\nmov r3, v0\nend");
  ASSERT_EQ(vsgen_label_pass(), 0);
  EXPECT_EQ(vsgen_uses_stack, 1);
  // Word 0 is the entry, 2 the return address p+1, 5 the target T and 7 the end T+NUM, where the
  // dispatcher must be able to stop and return. Words 1 and 6 are reached only from the word
  // before them and need no case.
  for (uint32_t a : {0u, 2u, 5u, 7u}) EXPECT_EQ(vsgen_label[a], 1) << a;
  for (uint32_t a : {1u, 3u, 4u, 6u}) EXPECT_EQ(vsgen_label[a], 0) << a;
  // The walk also goes on past the subroutine's end into 7 and 8. Word 3 lies behind END and no
  // instruction leads to it, so it stays unvisited.
  for (uint32_t a : {0u, 1u, 2u, 5u, 6u, 7u, 8u}) EXPECT_EQ(vsgen_visited[a], 1) << a;
  EXPECT_EQ(vsgen_visited[3], 0);

  // Jumps and arithmetic alone need no stack.
  reset_pica();
  load("jmpc cx, t\nmov r0, v0\nt: jmpu b1, u\nmov r1, v0\nu: end");
  ASSERT_EQ(vsgen_label_pass(), 0);
  EXPECT_EQ(vsgen_uses_stack, 0);
  // Words 2 and 4 are the jump targets t and u, and 1 and 3 are where a jump not taken continues.
  for (uint32_t a : {0u, 1u, 2u, 3u, 4u}) EXPECT_EQ(vsgen_label[a], 1) << a;

  // An IF labels both blocks and its continuation; a LOOP its body and T+1.
  reset_pica();
  load("ifc cx, e, f\nmov r0, v0\ne: mov r1, v0\nf: loop i0, l\nl: mov r2, v0\nend");
  ASSERT_EQ(vsgen_label_pass(), 0);
  EXPECT_EQ(vsgen_uses_stack, 1);
  // The IF gives 1, 2 and 3: then, else and continuation. The LOOP sits at 3 with its last word T
  // = 4, so its body starts at 4 and the program goes on at 5.
  for (uint32_t a : {1u, 2u, 3u, 4u, 5u}) EXPECT_EQ(vsgen_label[a], 1) << a;

  // Program memory ends at word 4095, so an entry of 0x1000 is the first one out of range.
  PicaRegisterFile[0x2BA] = 0x1000;
  EXPECT_EQ(vsgen_label_pass(), -1);
}

// The text of one instruction as the translator writes it.
std::string instruction_text(const std::string& line) {
  reset_pica();
  const pica_asm::Program p = pica_asm::assemble(line);
  p.load(0);
  uint32_t before = 0;
  const char* label;
  // A trivial program is translated first to leave a valid text in the buffer. The instruction is
  // then appended, and what lies between the two lengths is its text alone.
  load("end");
  vsgen_translate(nullptr, &label);
  vsgen_text(&before);
  if (!p.descriptors.empty())  // else data() may be null, which memcpy must not get
    memcpy(PicaShaderMemory.descriptors, p.descriptors.data(), p.descriptors.size() * 4);
  vsgen_emit_instruction(p.words[0]);
  uint32_t after = 0;
  // The pointer is fetched again after the instruction is written, and the start is kept as an
  // offset, because the buffer may move when it grows.
  const char* t = vsgen_text(&after);
  return std::string(t + before, after - before);
}

TEST_F(Vsgen, InstructionText) {
  struct Case {
    const char* line;
    const char* text;
  };
  // Fixed uniforms read d.c[n] directly, relative ones go through cr, and an index on an input
  // register is dropped, as v15[aL] shows. Products use pmul4, also inside MAD. Results pass
  // through t_, and the mask applies on the write: o2.xw takes t_.xw. An empty mask removes a MOV
  // entirely but not a LITP, which still has to set cx and cy. With op6 the second line leaves cy
  // false.
  const Case cases[] = {
      {"mul r1, c10[a0x].x, -r3.yzwx",
       "    { PRECISE vec4 t_ = pmul4((cr(10u, a0x).xxxx), -(r3.yzwx)); r1.xyzw = t_.xyzw; }\n"},
      {"add o2.xw, c5, v1", "    { PRECISE vec4 t_ = ((d.c[5].xyzw) + (v1.xyzw)); o2.xw = t_.xw; }\n"},
      {"mov r0.y, v15[aL]", "    { PRECISE vec4 t_ = (v15.xyzw); r0.y = t_.y; }\n"},
      {"dphi r2, v1, c7[a0y].wzyx",
       "    { PRECISE vec4 t_ = vec4(dph((v1.xyzw), (cr(7u, a0y).wzyx))); r2.xyzw = t_.xyzw; }\n"},
      {"mov r0., v0", ""},
      {"mova a0.x, v2.y", "    { vec4 a_ = (v2.yyyy); a0x = mova_(a_.x); }\n"},
      {"mova a0.xy, v2", "    { vec4 a_ = (v2.xyzw); a0x = mova_(a_.x); a0y = mova_(a_.y); }\n"},
      {"cmp v0, lt, op6, r1",
       "    { vec4 a_ = (v0.xyzw), b_ = (r1.xyzw); cx = a_.x < b_.x; cy = a_.y != b_.y; }\n"
       "    cy = false;\n"},
      {"litp r0., v1",
       "    { vec4 a_ = (v1.xyzw); cx = a_.x >= 0.0; cy = a_.y >= 0.0;\n    }\n"},
      {"mad r3.z, v0, c2[aL], -r1",
       "    { PRECISE vec4 t_ = pmul4((v0.xyzw), (cr(2u, aL).xyzw)) + -(r1.xyzw); r3.z = t_.z; }\n"},
      {"madi o0, v0, r2, c9",
       "    { PRECISE vec4 t_ = pmul4((v0.xyzw), (r2.xyzw)) + (d.c[9].xyzw); o0.xyzw = t_.xyzw; }\n"},
      {".word 0x40000000", ""},  // opcode 0x10 means nothing
      {".word 0x7C000000", ""},  // 0x1F neither
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(instruction_text(c.line), c.text);
  }
}

TEST_F(Vsgen, OutputTail) {
  // o0 -> position x, y, z (no w); o1 enabled but o3 beyond the map count;
  // map register 2 names colour red again, which wins.
  reset_pica();
  // Two map registers count, so the third one, with the texture coordinates, is ignored although
  // it is filled in.
  PicaRegisterFile[0x04F] = 2;
  PicaRegisterFile[0x050] = pica_asm::map_word(0, 1, 2, 31);
  PicaRegisterFile[0x051] = pica_asm::map_word(8, 9, 10, 8);
  PicaRegisterFile[0x052] = pica_asm::map_word(12, 13, 14, 15);
  PicaRegisterFile[0x2BD] = 0b1011;
  load("end");
  PicaRegisterFile[0x04F] = 2;
  PicaRegisterFile[0x050] = pica_asm::map_word(0, 1, 2, 31);
  PicaRegisterFile[0x051] = pica_asm::map_word(8, 9, 10, 8);
  PicaRegisterFile[0x2BD] = 0b1011;
  const char* label;
  const std::string gl = translate("(z)", &label);
  // Position w is named by no map entry, so it takes the default 1.0, also where the transform
  // multiplies by it.
  EXPECT_NE(gl.find("PRECISE vec4 p_ = vec4((o0.x) * d.xf.x + (1.0) * d.xf.z, (o0.y) * d.xf.y + "
                    "(1.0) * d.xf.w, CLIP_Z(-(o0.z), 1.0), 1.0);"),
            std::string::npos)
      << gl;
  // The second map word names semantic 8 for both x and w. The later component wins, so red comes
  // from o1.w, and alpha, which is unnamed, becomes 1.0.
  EXPECT_NE(gl.find("v_col = vec4(c1_(o1.w), c1_(o1.y), c1_(o1.z), c1_(1.0));"), std::string::npos);
  EXPECT_NE(gl.find("v_uv01 = vec4(0.0, 0.0, 0.0, 0.0);"), std::string::npos);
  const std::string vk = translate(nullptr, &label);
  EXPECT_NE(vk.find("-(o0.z), 1.0);"), std::string::npos);
  EXPECT_EQ(vk.find("CLIP_Z"), std::string::npos);
  EXPECT_NE(vk.find("#version 450"), std::string::npos);
}

TEST_F(Vsgen, FetchesTwelveAttributesAtMost) {
  const char* label;
  // 12 and 13 lie on either side of the limit, and 16 is the largest count that the four-bit
  // field, holding the count minus one, can express.
  for (int n : {1, 12, 13, 16}) {
    reset_pica();
    load("end");
    set_attribute_count(n);
    const std::string text = translate("(z)", &label);
    size_t count = 0;
    // The "= " in the search text makes it count assignments from fetch and not other mentions of
    // the function.
    for (size_t at = text.find("= fetch("); at != std::string::npos; at = text.find("= fetch(", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, size_t(std::min(n, 12))) << n;
  }
  // The input map names the register of each attribute.
  reset_pica();
  load("end");
  set_attribute_count(2);
  // Each nibble names a register, lowest first: 3 sends attribute 0 to v3 and A sends attribute 1
  // to v10.
  PicaRegisterFile[0x2BB] = 0x000000A3;
  const std::string text = translate("(z)", &label);
  EXPECT_NE(text.find("v3 = fetch(0u);\n  v10 = fetch(1u);"), std::string::npos);
}

TEST_F(Vsgen, TextGrowsUntilItFits) {
  std::string big;
  // Each line becomes about 95 characters, so 4000 of them give some 380,000, well over the
  // 262,144 asked for below, while 4001 words still fit program memory.
  for (int i = 0; i < 4000; ++i) big += "mad r1.xyz, v0.wzyx, c50[a0x].yzwx, -r2.zyxw\n";
  load(big + "end");
  const char* label;
  ASSERT_EQ(vsgen_translate("(z)", &label), 0);
  uint32_t length = 0;
  const std::string text = vsgen_text(&length);
  EXPECT_GT(length, 4u * 65536u);
  // The string is built up to the first zero byte, so equal sizes show that the text has none
  // inside and that the reported length is right. The closing brace then shows that the end wasn't
  // cut off.
  EXPECT_EQ(text.size(), length);
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
}

std::atomic<int> g_allocations;
// Takes the place of the buffer's grow function and reports failure with null. The count proves
// that the translation really asked for memory.
void* failing_grow(void*, size_t) {
  g_allocations++;
  return nullptr;
}

TEST_F(Vsgen, AFailedAllocationIsNotGenerated) {
  load("mov o0, v0\nend");
  vsgen_set_allocator_for_tests(failing_grow);
  const char* label = "";
  EXPECT_EQ(vsgen_translate("(z)", &label), -1);
  EXPECT_STREQ(label, "not generated");
  EXPECT_GT(g_allocations.load(), 0);
  // Starts at 1 so that the check for 0 shows that vsgen_text wrote the length.
  uint32_t length = 1;
  EXPECT_STREQ(vsgen_text(&length), "");
  EXPECT_EQ(length, 0u);
  // Null brings back the normal allocator. The hook is global and would fail later tests too, so
  // the checks before this line are EXPECTs, which don't leave the test early. The same program
  // must then translate, as a failure may not stick.
  vsgen_set_allocator_for_tests(nullptr);
  EXPECT_EQ(vsgen_translate("(z)", &label), 0);
  EXPECT_STREQ(label, "structured");
}

// Golden texts; QM_BLESS_GOLDEN=1 writes them anew.
void check_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(QM_SOURCE_DIR) + "/tests/render/golden/" + name;
  // A blessing run writes the file and returns without comparing, so it passes whatever the text
  // is. Files are opened as binary both ways to keep line endings unchanged.
  if (getenv("QM_BLESS_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " missing (QM_BLESS_GOLDEN=1 writes it)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << name;
}

// Puts a forward jump, an IF with an else, a LOOP with a relative read, and a call into one
// program. The BREAKC is the last word of the LOOP, and the called block [13,15) ends in a BREAK
// with no LOOP around it.
const char* const kGoldenJumps =
    "mov r0, v0\n"
    "cmp c0, lt, ge, r0\n"
    "jmpc cx && !cy, skip\n"
    "mul r0.xy, c1, r0\n"
    "skip: dp4 o0.x, c2, r0\n"
    "ifu b1, else, endif\n"
    "mov o1, v1\n"
    "else: mov o1, c3\n"
    "endif: loop i0, last\n"
    "add r1, c4[aL], r1\n"
    "last: breakc cx\n"
    "call sub, subend\n"
    "end\n"
    "sub: mova a0.x, r1\n"
    "break\n"
    "subend: nop\n";

TEST_F(Vsgen, GoldenTexts) {
  const char* label;
  for (int flat = 0; flat < 2; ++flat) {
    if (flat) setenv("ZUM_VSGEN_FLAT", "1", 1);
    // Runs after the variable is set, so the second pass gets the dispatcher; the first relies on
    // SetUp having cleared it.
    vsgen_reset_switches_for_tests();
    for (int vk = 0; vk < 2; ++vk) {
      // Form and dialect go into the name, as in "flow_dispatcher_vk.vert", so two programs make
      // eight files.
      const std::string suffix = std::string(flat ? "_dispatcher" : "_structured") + (vk ? "_vk" : "_gl") + ".vert";
      reset_pica();
      load("mov o0, v0\nmov o1, v1\nend");
      check_golden("plain" + suffix, translate(vk ? nullptr : "(z)", &label));
      reset_pica();
      load(kGoldenJumps);
      check_golden("flow" + suffix, translate(vk ? nullptr : "(z)", &label));
    }
  }
  unsetenv("ZUM_VSGEN_FLAT");
}

// Random programs, runaways included, always analyse to one of the known
// answers within the table's limits.
TEST_F(Vsgen, RandomProgramsAlwaysTranslate) {
  const char* label;
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    reset_pica();
    // Every third seed may call itself or jump backwards and every fifth uses the inexact
    // operations, so seed 15 has both. Sizes run from 20 to 79 words, and odd seeds translate for
    // GL, even ones for Vulkan.
    RandomProgram gen(seed, seed % 3 == 0, seed % 5 == 0);
    load(gen.make(20 + int(seed % 60)));
    ASSERT_EQ(vsgen_translate(seed % 2 ? "(z)" : nullptr, &label), 0) << seed;
    // Holds also where the analysis gave up and the dispatcher was used: the count must not run
    // past the table.
    EXPECT_LE(vsgen_range_count, VSGEN_MAX_RANGES);
  }
}

}  // namespace
