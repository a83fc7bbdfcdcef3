// The per-draw debug dump and the draw statistics: which draws the switches
// pick and the lines they print.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gpu/pica_draw_util.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Fake clock in seconds, handed to the debug code by the reset calls below. It sits at namespace
// scope so that a lambda without captures can read it, and a test moves time just by assigning to
// it.
double g_now = 100;

// Each switch these tests set must be listed here: SetUp, TearDown and the filter loop clear only
// these names, so one left out would leak from one test into the next.
const char* const kSwitches[] = {"ZUM_DRAWSTAT",    "ZUM_DRAWDBG",     "ZUM_DRAWDBG_TEX",
                                 "ZUM_DRAWDBG_LIST", "ZUM_DRAWDBG_BOX", "ZUM_DRAWDBG_UNI",
                                 "ZUM_DRAWDBG_UNIL", "ZUM_DRAWDBG_RAW", "ZUM_DRAWDBG_VS"};

struct DrawDebug : PicaFixture {
  void SetUp() override {
    PicaFixture::SetUp();
    // Values from the shell that runs the tests would change which draws print, so they go before
    // the reset that has the switches read again.
    for (const char* n : kSwitches) unsetenv(n);
    g_now = 100;
    pica_draw_debug_reset_for_tests([] { return g_now; });
    pica_draw_reset_for_tests();
    g_pica_run.list_address.store(0);
  }
  void TearDown() override {
    for (const char* n : kSwitches) unsetenv(n);
    // The null clock drops the lambda over g_now. The switches are already unset here, so a later
    // read finds none of them.
    pica_draw_debug_reset_for_tests(nullptr);
    PicaFixture::TearDown();
  }
  // The switches as given, read again at the next draw.
  void switches(std::vector<std::pair<const char*, const char*>> set) {
    // This only adds to the environment: a switch set by an earlier call stays set unless the
    // caller unsets it first, as the loop in FiltersPickDraws does.
    for (auto& [name, value] : set) setenv(name, value, 1);
    pica_draw_debug_reset_for_tests([] { return g_now; });
  }
};

// A draw's sets as the draw entry leaves them: count entries of the index
// list over the given shaded positions.
void set_draw(const std::vector<std::array<float, 4>>& positions, std::vector<uint32_t> indices) {
  // Indices refer to places in the distinct list, not to vertex numbers in the guest buffer.
  // Numbers and slots start out equal to the place, and a test that needs other vertex numbers
  // overwrites them after this call. Nothing is checked against the array sizes, so keep the lists
  // short.
  PicaDrawSet& d = g_pica_draw;
  d.distinct = uint32_t(positions.size());
  for (uint32_t i = 0; i < d.distinct; ++i) {
    d.numbers[i] = d.slots[i] = i;
    d.shaded[i] = PicaVertexOut{};
    // Sixteen bytes are the four floats x, y, z, w; the assignment above has already cleared what
    // the previous draw left in the other outputs.
    memcpy(d.shaded[i].pos, positions[i].data(), 16);
  }
  d.count = uint32_t(indices.size());
  std::copy(indices.begin(), indices.end(), d.indices);
}

// Phase 0 is the call before shading and phase 1 the one after it. Stderr capture does not nest,
// so this must not be called between a CaptureStderr and its GetCapturedStderr.
std::string debug_output(int count, int topology, int phase) {
  CaptureStderr();
  pica_draw_debug(count, topology, phase);
  return GetCapturedStderr();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string line_starting(const std::string& text, const std::string& start) {
  // The text is found anywhere, not just at a line start, so callers pass the leading spaces to
  // tell "    raw:" from other text. The result has no newline, and a missing line gives an empty
  // string.
  size_t at = text.find(start);
  if (at == std::string::npos) return "";
  return text.substr(at, text.find('\n', at) - at);
}

TEST_F(DrawDebug, NothingWithoutSwitches) {
  set_draw({{0, 0, 0, 1}}, {0, 0, 0});
  EXPECT_EQ(debug_output(3, 0, 0), "");
  EXPECT_EQ(debug_output(3, 0, 1), "");
}

TEST_F(DrawDebug, StatisticsCountDrawsPerShaderUpTo64Keys) {
  switches({{"ZUM_DRAWSTAT", "1"}});
  // The key printed below is made of the top byte of the list address (14), register 0x229 (2) and
  // the low bits of the entry register: 0x7F000ABC shows as abc.
  g_pica_run.list_address.store(0x14123456);
  PicaRegisterFile[0x229] = 2;
  PicaRegisterFile[0x2BA] = 0x7F000ABC;
  // The first draw prints at once: nothing was printed before.
  EXPECT_EQ(debug_output(3, 0, 0), "drawstat: 14/2/abc:1\n");

  CaptureStderr();
  // Keys 0 to 0x3f fill the 64 places and key 0x40 finds none. Odd entries draw twice, so a count
  // of 2 tells a real tally from a mere mark that the key was seen.
  for (int i = 0; i < 65; ++i) {
    PicaRegisterFile[0x2BA] = uint32_t(i);
    for (int k = 0; k <= i % 2; ++k) pica_draw_debug(3, 0, 0);
  }
  EXPECT_EQ(GetCapturedStderr(), "") << "less than 0.1 s since the last line";

  // An eighth of a second is exact in binary and past the 0.1 s interval, so this draw prints the
  // line.
  g_now = 100.125;
  PicaRegisterFile[0x2BA] = 64;  // the 65th key: the table is still full
  const std::string line = debug_output(3, 0, 0);
  // One colon follows "drawstat" and one stands in each of the 64 keys, which makes 65.
  EXPECT_EQ(count_of(line, ":"), 65u) << line;
  EXPECT_NE(line.find("drawstat: 14/2/0:1 14/2/1:2 14/2/2:1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" 14/2/3f:2\n"), std::string::npos) << line;
  EXPECT_EQ(line.find("/40:"), std::string::npos) << line;

  // Emptied: the 65th key counts now.
  g_now = 100.25;
  EXPECT_EQ(debug_output(3, 0, 0), "drawstat: 14/2/40:1\n");
}

TEST_F(DrawDebug, DumpsTheFirst400DrawsOfAnyTarget) {
  // Target 0 matches any colour target. The clock stands still here, so it is the count that stops
  // the dump: 401 draws give 400 headers.
  switches({{"ZUM_DRAWDBG", "0"}});
  set_draw({{0, 0, 0, 1}}, {0, 0, 0});
  CaptureStderr();
  for (int i = 0; i < 401; ++i) pica_draw_debug(3, 0, 0);
  EXPECT_EQ(count_of(GetCapturedStderr(), "drawdbg: "), 400u);
}

TEST_F(DrawDebug, DelayCountsFromWhenTheSwitchIsRead) {
  // The fields are target, entry point and delay in seconds, where -1 takes any entry point. Read
  // at 100 s, a delay of 5 opens the dump at 105 s, that moment included.
  switches({{"ZUM_DRAWDBG", "0,-1,5"}});
  set_draw({{0, 0, 0, 1}}, {0, 0, 0});
  EXPECT_EQ(debug_output(3, 0, 0), "");  // reads the switch at 100 s
  g_now = 104.9;
  EXPECT_EQ(debug_output(3, 0, 0), "");
  g_now = 105;
  EXPECT_NE(debug_output(3, 0, 0), "");
}

TEST_F(DrawDebug, FiltersPickDraws) {
  uint32_t* r = PicaRegisterFile;
  // Address registers hold the physical address divided by 8, while the switches take guest
  // addresses in hex.
  r[0x11D] = 0x18000000 / 8;  // colour target at guest 0x1F000000
  r[0x2BA] = 0x40;
  r[0x095] = 0x20200000 / 8;  // texture unit 1 at guest 0x14200000
  g_pica_run.list_address.store(0x14300000);
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    bool dumped;
  } cases[] = {
      {"the target", {{"ZUM_DRAWDBG", "1f000000"}}, true},
      {"another target", {{"ZUM_DRAWDBG", "1f100000"}}, false},
      {"the entry point", {{"ZUM_DRAWDBG", "0,40"}}, true},
      {"another entry point", {{"ZUM_DRAWDBG", "0,41"}}, false},
      {"no draws left", {{"ZUM_DRAWDBG", "0,-1,0,0"}}, false},
      {"a texture of unit 1", {{"ZUM_DRAWDBG", "0"}, {"ZUM_DRAWDBG_TEX", "14200000"}}, true},
      {"a texture range", {{"ZUM_DRAWDBG", "0"}, {"ZUM_DRAWDBG_TEX", "14100000-14200001"}}, true},
      {"a range that ends at it", {{"ZUM_DRAWDBG", "0"}, {"ZUM_DRAWDBG_TEX", "14100000-14200000"}},
       false},
      {"the list", {{"ZUM_DRAWDBG", "0"}, {"ZUM_DRAWDBG_LIST", "14300000"}}, true},
      {"another list", {{"ZUM_DRAWDBG", "0"}, {"ZUM_DRAWDBG_LIST", "14300004-14400000"}}, false},
      {"filters without the dump switch", {{"ZUM_DRAWDBG_LIST", "14300000"}}, false},
  };
  set_draw({{0, 0, 0, 1}}, {0, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the texture or list filter of the previous case would still apply to the next
    // one.
    for (const char* n : kSwitches) unsetenv(n);
    switches(c.set);
    EXPECT_EQ(debug_output(3, 0, 0).find("drawdbg: ") == 0, c.dumped);
  }

  // The flag of a ZUM_SKIP_DUMP frame forces a dump without the switches.
  for (const char* n : kSwitches) unsetenv(n);
  switches({});
  g_pica_draw.dump = 1;
  EXPECT_EQ(debug_output(3, 0, 0).find("drawdbg: "), 0u);
}

TEST_F(DrawDebug, DumpLines) {
  // The uniform range is in decimal and runs past the last uniform, c95, so only c94 and c95 may
  // be printed.
  switches({{"ZUM_DRAWDBG", "0"}, {"ZUM_DRAWDBG_UNIL", "94,100"}, {"ZUM_DRAWDBG_VS", "1"}});
  uint32_t* r = PicaRegisterFile;
  for (uint32_t i = 0x040; i < 0x300; ++i) r[i] = i;  // each register shows its number
  // The registers set from here on need real values, so they no longer show their own number; a
  // field such as cull=40 still names register 0x040.
  r[0x095] = 0x20200000 / 8;
  r[0x09D] = 0x18000000 / 8;
  r[0x2BA] = 0xFFC;  // the program words wrap at 4096
  r[0x242] = 2;
  // Each word carries its own index, so the dump from 0xffc shows the wrap: four words up to
  // a0000fff, then eight from a0000000.
  for (uint32_t i = 0; i < 4096; ++i) PicaShaderMemory.program[i] = 0xA0000000 | i;
  PicaFloatUniforms[95][0] = 1.5f;
  // The index list is reversed on purpose: the vertex lines must follow it, so the second vertex,
  // with the colour and texture coordinate set below, prints first.
  set_draw({{1, 2, 3, 4}, {5, 6, 7, 8}}, {1, 0});
  g_pica_draw.shaded[1].color[0] = 0.5f;
  g_pica_draw.shaded[1].tc0[1] = 0.25f;

  const std::string before = debug_output(2, 1, 0);
  EXPECT_EQ(line_starting(before, "drawdbg:"),
            "drawdbg: n=2 topo=1 nattr=1 entry=ffc idx[0..2]=1,0,0");
  EXPECT_EQ(line_starting(before, "    tex1"),
            "    tex1 dim=92 addr=14200000 fmt=96 param=93 lod=94  tex2 dim=9a addr=1f000000 fmt=9e "
            "param=9b lod=9c  t0 param=83 lod=84");
  EXPECT_EQ(line_starting(before, "    regs"),
            "    regs cull=40 vp=41,43 scissor=65 tex=80 t0 dim=82 addr=85 fmt=8e blend=100/101 "
            "alpha=104 stencil=105 depth=107 lighting=8f tev0=c0,c1,c2,c3 dscale=4d dofs=4e wbuf=6d");
  EXPECT_EQ(line_starting(before, "    tev"),
            "    tev [c0 c1 c2 c3 c4] [c8 c9 ca cb cc] [d0 d1 d2 d3 d4] [d8 d9 da db dc] "
            "[f0 f1 f2 f3 f4] [f8 f9 fa fb fc] buf=e0 lightcfg=1c3,1c4,1c6,1d0 lutsel=1d1,1d2,1d3 "
            "nlights=1c2");
  EXPECT_EQ(line_starting(before, "    attr"),
            "    attr base=200 fmt=201,202 buf0=[203 204 205] buf1=[206 207 208] buf2=[209 20a 20b] "
            "buf3=[20c 20d 20e] ib=227 first=22a vsin=2b9 perm=2bb,2bc scissor=66,67 vpxy=68 "
            "imm_attrs=2 fb=11c,11d,11e,117");
  EXPECT_EQ(line_starting(before, "    uni:"), "    uni: c94=(0 0 0 0) c95=(1.5 0 0 0)");
  EXPECT_EQ(line_starting(before, "    vs@"),
            "    vs@ffc: a0000ffc a0000ffd a0000ffe a0000fff a0000000 a0000001 a0000002 a0000003 "
            "a0000004 a0000005 a0000006 a0000007");
  EXPECT_NE(before.find("\n    swz10-17: 00000000"), std::string::npos);
  EXPECT_NE(before.find("\n    cf8-9: (0 0 0 0) (0 0 0 0)\n    cf0-7: (0 0 0 0)"), std::string::npos);
  EXPECT_NE(before.find(" outmap=50,51,52 outmask=2bd\n"), std::string::npos);
  EXPECT_EQ(before.find("    pos "), std::string::npos) << "no vertices before shading";

  // Once shaded: the vertex lines, the first three entries of the index list.
  const std::string after = debug_output(2, 1, 1);
  EXPECT_EQ(count_of(after, "    pos "), 2u);
  EXPECT_NE(after.find("    pos 5 6 7 8 col 0.5 0 0 0 uv 0 0.25\n    pos 1 2 3 4 col 0 0 0 0 uv 0 0\n"),
            std::string::npos)
      << after;
}

TEST_F(DrawDebug, RawVertexData) {
  switches({{"ZUM_DRAWDBG", "0"}, {"ZUM_DRAWDBG_RAW", "1"}});
  set_up_pass_through(4);  // loader 0: 16 bytes a vertex at kDrawBuffer
  set_draw({{0, 0, 0, 1}, {0, 0, 0, 1}}, {0, 1});
  // The two distinct vertices now stand for vertices 2 and 3 of the buffer, so a dump that read by
  // place instead of by vertex number would show the wrong bytes.
  g_pica_draw.numbers[0] = 2;
  g_pica_draw.numbers[1] = 3;
  // This is 32-bit FNV-1a over the 16 bytes of each distinct vertex, in the order of the set.
  uint32_t hash = 0x811C9DC5u;
  for (uint32_t n : {2u, 3u}) {
    for (int k = 0; k < 16; ++k) hash = (hash ^ guest_ptr(kDrawBuffer + 16 * n)[k]) * 16777619u;
  }
  std::string out = debug_output(2, 0, 0);
  char want[96];
  snprintf(want, sizeof want, "    raw: vbase=%08x stride=16 nv=2 hash=%08x", kDrawBuffer, hash);
  EXPECT_EQ(line_starting(out, "    raw:"), want);
  // Vertex 2 is (2, 4, 0, 1) as floats.
  EXPECT_EQ(line_starting(out, "    raw["), "    raw[0]: 40000000 40800000 00000000 3f800000");
  // Both vertices go into the hash, but with the switch at 1 only one is printed.
  EXPECT_EQ(count_of(out, "    raw["), 1u);

  // The stride is in bits 16 to 23. At 0 there are no bytes to hash, so the hash stays at its
  // start value, 811c9dc5.
  PicaRegisterFile[0x205] &= ~(0xFFu << 16);  // stride 0
  out = debug_output(2, 0, 0);
  snprintf(want, sizeof want, "    raw: vbase=%08x stride=0 nv=2 hash=811c9dc5", kDrawBuffer);
  EXPECT_EQ(line_starting(out, "    raw:"), want);
}

TEST_F(DrawDebug, BoxLinesOnlyOnceShaded) {
  switches({{"ZUM_DRAWDBG", "0"}, {"ZUM_DRAWDBG_BOX", "1"}, {"ZUM_DRAWDBG_UNI", "2,3"}});
  set_up_pass_through(4);  // model positions (n, 2n, 0, 1) for vertex n
  uint32_t* r = PicaRegisterFile;
  r[0x2BA] = 0x12;
  r[0x085] = 0x20100000 / 8;
  r[0x100] = 0xE40100;
  r[0x107] = 0x1F41;
  r[0x06D] = 1;
  r[0x04D] = f24_bits(-1.0f);
  r[0x04E] = f24_bits(0.5f);
  r[0x116] = 3;
  PicaFloatUniforms[3][3] = 2.0f;
  // Divided by w, the first two positions are (0.5, 1) and (-1, 1), both with z/w 0.25, which
  // gives the box from (-1, 1) to (0.5, 1) and w from 2 to 4. The third has w 0 and must not widen
  // it.
  set_draw({{1, 2, 0.5f, 2}, {-4, 4, 1, 4}, {9, 9, 9, 0}}, {0, 1, 2});
  // The model range comes from these buffer vertices, not from the shaded positions: vertices 1 to
  // 3 give x from 1 to 3 and y from 2 to 6.
  g_pica_draw.numbers[0] = 1;
  g_pica_draw.numbers[1] = 3;
  g_pica_draw.numbers[2] = 2;

  EXPECT_EQ(debug_output(3, 0, 0).find("drawdbg: "), 0u) << "before shading: the dump";
  const std::string out = debug_output(3, 0, 1);
  EXPECT_EQ(out,
            "box: tgt=1f000000 entry=12 n=3 tex0=14100000 box=[-1.00 1.00]-[0.50 1.00] w=[2.0 4.0] "
            "blend=e40100 depth=1f41 z/w=[0.250000 0.250000] map 1 scale -1 offset 0.5 dfmt 3\n"
            "box:   c2=(0 0 0 0)\n"
            "box:   c3=(0 0 0 2)\n"
            "box:   model x[1.00 3.00] y[2.00 6.00] z[0.00 0.00] stride=16 fmt=f\n");

  // Nothing in front of the eye: the start values.
  set_draw({{1, 1, 1, 0}, {1, 1, 1, 1e-7f}}, {0, 1, 0});
  const std::string empty = debug_output(3, 0, 1);
  EXPECT_NE(empty.find("box=[1000000015047466219876688855040.00 "), std::string::npos) << empty;
  EXPECT_NE(empty.find("w=[1000000015047466219876688855040.0 -1000000015047466219876688855040.0]"),
            std::string::npos)
      << empty;

  // A position attribute that is not float x3 or x4 has no model range.
  r[0x201] = 0xA;  // s16 x3
  const std::string model = line_starting(debug_output(3, 0, 1), "box:   model");
  EXPECT_EQ(model.find("box:   model x[1000000015047466219876688855040.00 "), 0u) << model;
  EXPECT_NE(model.find("fmt=a"), std::string::npos) << model;
}

TEST_F(DrawDebug, RealDrawsReachTheDump) {
  // Through the draw entry: the software path calls it once shaded.
  DrawCallRecorder rec;
  // The table is copied so that only the debug entry changes and the other calls stay as they
  // were.
  PicaDrawCalls calls = pica_draw_calls();
  calls.draw_debug = pica_draw_debug;
  pica_set_draw_calls(&calls);
  switches({{"ZUM_DRAWDBG", "0"}});
  set_up_pass_through(8);
  CaptureStderr();
  // Two vertices from number 5 on: the index list still reads 0,1 because it counts places in the
  // distinct set, while the positions (n, 2n, 0, 1) show that vertices 5 and 6 were fetched.
  draw(2, 0, 5);
  const std::string out = GetCapturedStderr();
  EXPECT_EQ(line_starting(out, "drawdbg:"), "drawdbg: n=2 topo=0 nattr=1 entry=0 idx[0..2]=0,1,0");
  EXPECT_NE(out.find("    pos 5 10 0 1 col "), std::string::npos) << out;
  EXPECT_NE(out.find("    pos 6 12 0 1 col "), std::string::npos) << out;
}

}  // namespace
