// The roads each hardware renderer takes, counted exactly: a few fixed
// sequences of the game's steps (in the text the sequence tests print and
// QM_SEQUENCE_FILE takes), run on Vulkan (lavapipe) and on OpenGL (llvmpipe),
// each renderer in a child of this program, and every road's count held to
// the figure the steps give. The GX commands run on the calling thread, so
// that no figure depends on the GX thread's timing. A road counted for work
// that was not done, twice for one piece of work, or a landing counted under
// a cause other than the one that made it, changes a figure here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "render/pica_routes.h"
#include "tests/render/screen_steps.h"
#include "tests/render/sequences/steps.h"
#include "tests/support/child.h"

namespace {

using namespace qmtest::sequences;

using Roads = std::vector<std::pair<PicaRoute, uint64_t>>;  // every road not named: 0

struct Case {
  const char* name;
  const char* steps;  // one step a line, as sequence_text writes them
  void (*more)();     // work done after the steps, or none
  Roads vulkan, opengl;
};

// Where the steps put things: 64 x 64 RGBA8 targets A 0x14400000, B
// 0x14404000, X 0x14408000 and Y 0x1440c000 (0x4000 bytes each), a copy
// output C 0x14410000, a down-scale's output D 0x14418000, a screen buffer S
// 0x14420000 and a 64 x 64 D24S8 depth buffer Z 0x14428000; the churns' own
// objects lie outside the arena (steps.cpp). Every scene's list also names
// a depth buffer at 0x1F200000 that its boxes neither test nor write: one
// more target record for each size drawn.
constexpr uint32_t X = 0x14408000, Y = 0x1440c000, C = 0x14410000;

// One list of two draws that sample the copy at C: into X, then into Y
// with a second unit on a part of X, which the list drew. The second draw
// cannot sample X as it stands: it is tried again after the batch ends,
// X's picture lands for the texture, and C is chosen again.
void two_draws_sampling_the_copy() {
  using namespace qmtest::screen;
  PicaScene s = pica_scene_sampled_boxes("copy", X, 64, 64, C, 64, 64, {{0, 0, 16, 16, 0}});
  draw_again_into(&s, Y, 1, [](PicaListBuilder& l) {
    l.write(0x091, 0);
    l.write(0x092, 32u << 16 | 32);
    l.write(0x093, 0);
    l.write(0x095, (X + 0x1000 + 0x0C000000) / 8);
    l.write(0x096, 0);
    l.write(0x080, 3);
  });
  run_scene(s);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // A drawn (one list: its picture is on its way) and copied whole, a
      // row of its tiles a line, into C: the GPU copies it. A draw samples
      // C's image (guest memory there unchanged since). C halved 2x2 into
      // D: a copy image of whole tiles without gaps, so the GPU scales it.
      // A shown on the screen buffer S in RGB565, then again in RGB8: two
      // screen pictures; the first one's marks are taken away, which lands
      // nothing. Each of the five reads lands the one picture there.
      {"the GPU's roads",
       R"(draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14400000 to=0x14410000 size=0x4000 iwidth=0x800 width=0x800
sample to=0x14404000 w=64 h=64 from=0x14410000 tw=64 th=64 boxes=0,0,16,16,0
transfer from=0x14410000 tw=64 th=64 w=64 h=64 to=0x14418000 flags=0x2000020
transfer from=0x14400000 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x2000
transfer from=0x14400000 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x1000
read to=0x14420000 size=0x3000
read to=0x14418000 size=0x1000
read to=0x14410000 size=0x4000
read to=0x14404000 size=0x4000
read to=0x14400000 size=0x4000
)",
       nullptr,
       {{PICA_ROUTE_GPU_TEXTURE_COPY, 1},
        {PICA_ROUTE_COPY_SAMPLED, 1},
        {PICA_ROUTE_GPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_GPU_SCREEN_TRANSFER, 2},
        {PICA_ROUTE_LAND_READ, 5}},
       {{PICA_ROUTE_GPU_TEXTURE_COPY, 1},
        {PICA_ROUTE_COPY_SAMPLED, 1},
        {PICA_ROUTE_GPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_GPU_SCREEN_TRANSFER, 2},
        {PICA_ROUTE_LAND_READ, 5}}},
      // What a GPU down-scale lands on its way lands for a read, as what a
      // CPU transfer reads or writes over does. A drawn, copied whole into
      // C on the GPU; a 64 x 64 target drawn at D. C halved into D: the GPU
      // scales it, and its 0x1000 bytes of output cover the start of that
      // target, whose picture lands first so that the rest keeps it (land
      // read 1). The game writes into the copy at C and flushes it. C
      // halved again, into 0x1441c000, where nothing lies: the down-scale
      // finds the copy's bytes changed and lands its picture around the
      // flushed ones (land read 2, land around game 1), then leaves the
      // halving to the CPU. No read follows: every landing is a halving's.
      {"what a GPU down-scale lands",
       R"(draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14400000 to=0x14410000 size=0x4000 iwidth=0x800 width=0x800
draw to=0x14418000 w=64 h=64 boxes=0,0,16,16,3
transfer from=0x14410000 tw=64 th=64 w=64 h=64 to=0x14418000 flags=0x2000020
write to=0x14410100 size=0x10 fill=value value=0x33
flush to=0x14410100 size=0x10
transfer from=0x14410000 tw=64 th=64 w=64 h=64 to=0x1441c000 flags=0x2000020
)",
       nullptr,
       {{PICA_ROUTE_GPU_TEXTURE_COPY, 1},
        {PICA_ROUTE_GPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_CPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_LAND_READ, 2},
        {PICA_ROUTE_LAND_AROUND_GAME, 1}},
       {{PICA_ROUTE_GPU_TEXTURE_COPY, 1},
        {PICA_ROUTE_GPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_CPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_LAND_READ, 2},
        {PICA_ROUTE_LAND_AROUND_GAME, 1}}},
      // What neither renderer takes: a transfer from no target into a
      // 240 x 320 buffer, which the GX runner skips (nobody shows the
      // bottom screen); one into an output format that does not exist,
      // which it refuses; a copy from an address of no memory, which moves
      // nothing. None of them is the CPU's work. A drawn, then transferred
      // into RGB5A1 (a screen picture is RGB8 or RGB565): A lands for the
      // CPU's transfer. A drawn again, written and flushed in part, then
      // copied whole: the renderer finds A's bytes changed, A lands around
      // the flushed ones for the copy's read, and the CPU copies.
      {"the CPU's roads",
       R"(transfer from=0x14600000 tw=240 th=320 w=240 h=320 to=0x14700000 flags=0x1000
transfer from=0x14600000 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x7000
copy from=0x0 to=0x14410000 size=0x100
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
transfer from=0x14400000 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x3000
draw to=0x14400000 w=64 h=64 boxes=0,0,8,8,3
write to=0x14401000 size=0x100 fill=value value=0x33
flush to=0x14401000 size=0x100
copy from=0x14400000 to=0x14410000 size=0x4000 iwidth=0x800 width=0x800
)",
       nullptr,
       {{PICA_ROUTE_CPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_CPU_TEXTURE_COPY, 1},
        {PICA_ROUTE_LAND_READ, 2},
        {PICA_ROUTE_LAND_AROUND_GAME, 1}},
       {{PICA_ROUTE_CPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_CPU_TEXTURE_COPY, 1},
        {PICA_ROUTE_LAND_READ, 2},
        {PICA_ROUTE_LAND_AROUND_GAME, 1}}},
      // A CPU transfer that writes no byte is no work of the CPU's. Each of
      // these is refused by the renderer's GPU roads (no copy image or
      // target at its input) and goes to the CPU: from an address of no
      // memory, raw and converted; into one; into an output 0 pixels wide;
      // a horizontal halving of an output size 1 pixel wide, of which no
      // column is left. Only the last, the same halving of a size 2 pixels
      // wide, writes (a column of 64): the one transfer counted.
      {"CPU transfers that write nothing",
       R"(transfer from=0x0 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x1000
transfer from=0x0 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x8
transfer from=0x14400000 tw=64 th=64 w=64 h=64 to=0x0 flags=0x1000
transfer from=0x14400000 tw=64 th=64 w=0 h=64 to=0x14420000 flags=0x1000
transfer from=0x14400000 tw=64 th=64 w=1 h=64 to=0x14420000 flags=0x1001000
transfer from=0x14400000 tw=64 th=64 w=2 h=64 to=0x14420000 flags=0x1001000
)",
       nullptr,
       {{PICA_ROUTE_CPU_DISPLAY_TRANSFER, 1}},
       {{PICA_ROUTE_CPU_DISPLAY_TRANSFER, 1}}},
      // Depth buffer Z drawn; a copy (the CPU's: the GPU copies no depth)
      // reads it, so from the next list on each list that draws Z ends
      // with its depth read from the GPU. Vulkan downloads it then and
      // lands it when read: the first read lands one; of the two lists
      // before the second read the later download supersedes the earlier,
      // which never reaches guest memory; the host then writes all of Z
      // over the last one, which lands nothing. OpenGL stores the depth in
      // guest memory at each such list's end (four of them) and has
      // nothing left to land at the reads.
      {"depth written back",
       R"(depth to=0x14400000 from=0x14428000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14428000 to=0x14410000 size=0x4000
depth to=0x14400000 from=0x14428000 w=64 h=64 boxes=2,2,8,8,3
read to=0x14428000 size=0x4000
depth to=0x14400000 from=0x14428000 w=64 h=64 boxes=4,4,12,12,2
depth to=0x14400000 from=0x14428000 w=64 h=64 boxes=6,6,14,14,1
read to=0x14428000 size=0x4000
depth to=0x14400000 from=0x14428000 w=64 h=64 boxes=1,1,3,3,0
host to=0x14428000 size=0x4000 fill=value value=0x44
read to=0x14428000 size=0x4000
)",
       nullptr,
       {{PICA_ROUTE_CPU_TEXTURE_COPY, 1},
        {PICA_ROUTE_DEPTH_DOWNLOAD, 2},
        {PICA_ROUTE_LAND_READ, 2}},
       {{PICA_ROUTE_CPU_TEXTURE_COPY, 1}, {PICA_ROUTE_DEPTH_DOWNLOAD, 4}}},
      // Z drawn, read by a copy, drawn again: Vulkan downloads it at the
      // list's end, OpenGL stores it. The game's CPU writes into Z, and the
      // resolution changes: Vulkan holds Z's picture, which reaches guest
      // memory when Z is read; A's colour picture, unchanged, lands at the
      // change on both.
      {"a depth picture held",
       R"(depth to=0x14400000 from=0x14428000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14428000 to=0x14410000 size=0x4000
depth to=0x14400000 from=0x14428000 w=64 h=64 boxes=2,2,8,8,3
write to=0x14428100 size=0x10 fill=value value=0x33
churn value=resolution
read to=0x14428000 size=0x4000
)",
       nullptr,
       {{PICA_ROUTE_CPU_TEXTURE_COPY, 1},
        {PICA_ROUTE_DEPTH_DOWNLOAD, 1},
        {PICA_ROUTE_LAND_READ, 1},
        {PICA_ROUTE_LAND_RESOLUTION, 1},
        {PICA_ROUTE_HELD_TAKE, 1},
        {PICA_ROUTE_HELD_LAND, 1}},
       {{PICA_ROUTE_CPU_TEXTURE_COPY, 1},
        {PICA_ROUTE_DEPTH_DOWNLOAD, 1},
        {PICA_ROUTE_LAND_RESOLUTION, 1}}},
      // A held depth picture landed in pieces is one depth download. Z
      // drawn, read by a transfer (the CPU's: Z is no colour target), drawn
      // again: Vulkan downloads it at the list's end, OpenGL stores it
      // there. The game's CPU writes into Z and the resolution changes: A's
      // picture lands, and Vulkan holds Z's. Reads of Z's second and
      // fourth quarters land those pieces, a read of all of Z the two
      // left: four pieces landed for reads, one download, counted as the
      // first piece lands. OpenGL has nothing held to land.
      {"a depth picture landed in pieces",
       R"(depth to=0x14400000 from=0x14428000 w=64 h=64 boxes=0,0,16,16,5
transfer from=0x14428000 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x0
depth to=0x14400000 from=0x14428000 w=64 h=64 boxes=2,2,8,8,3
write to=0x14428100 size=0x10 fill=value value=0x33
churn value=resolution
read to=0x14429000 size=0x1000
read to=0x1442b000 size=0x1000
read to=0x14428000 size=0x4000
)",
       nullptr,
       {{PICA_ROUTE_CPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_DEPTH_DOWNLOAD, 1},
        {PICA_ROUTE_LAND_READ, 4},
        {PICA_ROUTE_LAND_RESOLUTION, 1},
        {PICA_ROUTE_HELD_TAKE, 1},
        {PICA_ROUTE_HELD_LAND, 4}},
       {{PICA_ROUTE_CPU_DISPLAY_TRANSFER, 1},
        {PICA_ROUTE_DEPTH_DOWNLOAD, 1},
        {PICA_ROUTE_LAND_RESOLUTION, 1}}},
      // A drawn and written by the game's CPU (not flushed); the
      // resolution changes (at the churn's draw into a target of its own,
      // drawn at the new one): A's picture is held. The fill over A's
      // third quarter lands the held part there first; the read lands the
      // two parts left. B drawn and written, the resolution changes back:
      // the churn target's picture of the first change lands, B is held;
      // the host writes all of B, so the held picture lands nothing.
      {"held pictures",
       R"(draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14400100 size=0x10 fill=value value=0x33
churn value=resolution
fill to=0x14402000 size=0x1000 width=0x20 value=0x11223344
read to=0x14400000 size=0x4000
draw to=0x14404000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14404100 size=0x10 fill=value value=0x33
churn value=resolution
host to=0x14404000 size=0x4000 fill=value value=0x44
read to=0x14404000 size=0x4000
)",
       nullptr,
       {{PICA_ROUTE_LAND_READ, 2},
        {PICA_ROUTE_LAND_RESOLUTION, 1},
        {PICA_ROUTE_LAND_FILL, 1},
        {PICA_ROUTE_HELD_TAKE, 2},
        {PICA_ROUTE_HELD_LAND, 3}},
       {{PICA_ROUTE_LAND_READ, 2},
        {PICA_ROUTE_LAND_RESOLUTION, 1},
        {PICA_ROUTE_LAND_FILL, 1},
        {PICA_ROUTE_HELD_TAKE, 2},
        {PICA_ROUTE_HELD_LAND, 3}}},
      // The churn's own 32 x 32 target drawn and written by the game's CPU;
      // the resolution changes at the churn's draw into it: the change
      // holds its picture, then that draw reads the target's bytes, and
      // the held picture lands for the draw, not for the change.
      {"a landing after a nested cause",
       R"(draw to=0x14800000 w=32 h=32 boxes=0,0,16,16,5
write to=0x14800100 size=0x10 fill=value value=0x33
churn value=resolution
)",
       nullptr,
       {{PICA_ROUTE_LAND_DRAW, 1}, {PICA_ROUTE_HELD_TAKE, 1}, {PICA_ROUTE_HELD_LAND, 1}},
       {{PICA_ROUTE_LAND_DRAW, 1}, {PICA_ROUTE_HELD_TAKE, 1}, {PICA_ROUTE_HELD_LAND, 1}}},
      // Vulkan: 13 lists of the churn, one more than its batch sets, bring
      // A's set round (the churn target's own pictures are superseded list
      // by list): A lands. B, written by the game's CPU, is held when its
      // set comes round, and lands when read. OpenGL has no batch sets:
      // both pictures wait for their reads.
      {"batch sets come round",
       R"(draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
churn value=batches
draw to=0x14404000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14404100 size=0x10 fill=value value=0x33
churn value=batches
read to=0x14404000 size=0x4000
read to=0x14400000 size=0x4000
)",
       nullptr,
       {{PICA_ROUTE_LAND_READ, 1},
        {PICA_ROUTE_LAND_SET_REUSE, 1},
        {PICA_ROUTE_HELD_TAKE, 1},
        {PICA_ROUTE_HELD_LAND, 1}},
       {{PICA_ROUTE_LAND_READ, 2}}},
      // Five 64 x 64 targets drawn (six records with the scenes' depth
      // buffer of that size, which every one of these draws sets up), then
      // 60 more 32 x 32 ones and their depth buffer in one list: 67 for 64
      // records. The three set up least recently, A and the next two,
      // give up theirs, and their pictures land.
      {"target records taken",
       R"(draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
draw to=0x14404000 w=64 h=64 boxes=0,0,16,16,5
draw to=0x14408000 w=64 h=64 boxes=0,0,16,16,5
draw to=0x1440c000 w=64 h=64 boxes=0,0,16,16,5
draw to=0x14410000 w=64 h=64 boxes=0,0,16,16,5
churn value=targets
)",
       nullptr,
       {{PICA_ROUTE_LAND_EVICTION, 3}},
       {{PICA_ROUTE_LAND_EVICTION, 3}}},
      // Nine GPU copies of one target into nine outputs, eight copy
      // records: the ninth takes the first's, whose picture lands.
      {"copy records taken",
       "churn value=copies\n",
       nullptr,
       {{PICA_ROUTE_GPU_TEXTURE_COPY, 9}, {PICA_ROUTE_LAND_COPY_REUSE, 1}},
       {{PICA_ROUTE_GPU_TEXTURE_COPY, 9}, {PICA_ROUTE_LAND_COPY_REUSE, 1}}},
      // A drawn, then a VBlank with the GPU done: A lands. Drawn again, a
      // quick save lands it; drawn again, a quick load finds it on its way.
      {"VBlank, save and load",
       R"(draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
vblank
draw to=0x14400000 w=64 h=64 boxes=0,0,8,8,3
save
draw to=0x14400000 w=64 h=64 boxes=0,0,4,4,2
load
)",
       nullptr,
       {{PICA_ROUTE_LAND_VBLANK, 1}, {PICA_ROUTE_LAND_SAVE, 1}, {PICA_ROUTE_LOAD_DROPPED, 1}},
       {{PICA_ROUTE_LAND_VBLANK, 1}, {PICA_ROUTE_LAND_SAVE, 1}, {PICA_ROUTE_LOAD_DROPPED, 1}}},
      // 17 large targets drawn and each written by the game's CPU, the
      // resolution changed (at the next draw): all 17 are held, each
      // keeping 8 MiB (its 4 MiB picture and the 4 MiB it was made over).
      // Past the bound of 64 MiB the oldest lands at once: after the ninth
      // and each one after, nine in all, during the change.
      {"the bound of what is held",
       R"(churn value=held
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
)",
       nullptr,
       {{PICA_ROUTE_LAND_RESOLUTION, 9},
        {PICA_ROUTE_HELD_TAKE, 17},
        {PICA_ROUTE_HELD_LAND, 9},
        {PICA_ROUTE_HELD_BOUND, 9}},
       {{PICA_ROUTE_LAND_RESOLUTION, 9},
        {PICA_ROUTE_HELD_TAKE, 17},
        {PICA_ROUTE_HELD_LAND, 9},
        {PICA_ROUTE_HELD_BOUND, 9}}},
      // A drawn, written and flushed in part by the game; a draw samples A:
      // A lands for the draw, around the flushed bytes.
      {"a draw's texture over a picture",
       R"(draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14401000 size=0x100 fill=value value=0x33
flush to=0x14401000 size=0x100
sample to=0x14404000 w=64 h=64 from=0x14400000 tw=64 th=64 boxes=0,0,16,16,0
)",
       nullptr,
       {{PICA_ROUTE_LAND_DRAW, 1}, {PICA_ROUTE_LAND_AROUND_GAME, 1}},
       {{PICA_ROUTE_LAND_DRAW, 1}, {PICA_ROUTE_LAND_AROUND_GAME, 1}}},
      // A drawn and copied on the GPU into C, then one list (see
      // two_draws_sampling_the_copy) whose two draws each sample C once:
      // the second is set up twice, and lands X's picture for its other
      // texture.
      {"a draw tried again",
       R"(draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14400000 to=0x14410000 size=0x4000 iwidth=0x800 width=0x800
)",
       two_draws_sampling_the_copy,
       {{PICA_ROUTE_GPU_TEXTURE_COPY, 1}, {PICA_ROUTE_COPY_SAMPLED, 2}, {PICA_ROUTE_LAND_DRAW, 1}},
       {{PICA_ROUTE_GPU_TEXTURE_COPY, 1}, {PICA_ROUTE_COPY_SAMPLED, 2}, {PICA_ROUTE_LAND_DRAW, 1}}},
  };
  return all;
}

// ---------------------------------------------------------------------------
// The child: the cases on one renderer
// ---------------------------------------------------------------------------
// Each case starts as a generated sequence does (nothing on the GPU, the
// resolution 1x, the arena's bytes made from its number); its roads are
// counted from there to its last step, then whatever is left lands. Prints
// a line a step with the roads it took, then "roads <case> <count>...".
TEST(SequenceRoutesChild, DISABLED_Run) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  if (!qmtest::screen::start_renderer(getenv("QM_TEST_RENDERER"))) return;
  // Nobody shows the bottom screen: the GX runner skips a picture for it.
  video_set_bottom_elsewhere(0);
  set_queued(false);
  const std::vector<Case>& all = cases();
  for (size_t n = 0; n < all.size(); ++n) {
    std::string errors;
    std::vector<Sequence> parsed = parse_sequences(
        "sequence " + std::to_string(n + 1) + "\n" + all[n].steps + "end\n", &errors);
    ASSERT_EQ(errors, "") << all[n].name;
    ASSERT_EQ(parsed.size(), 1u);
    const Sequence& q = parsed[0];
    start_sequence(q);
    pica_routes_reset();
    uint64_t before[PICA_ROUTE_COUNT] = {};
    auto took = [&](const std::string& what) {
      uint64_t now[PICA_ROUTE_COUNT];
      pica_routes_read(now);
      std::string line = "  " + what + ":";
      for (int r = 0; r < PICA_ROUTE_COUNT; ++r)
        if (now[r] != before[r])
          line += std::string(" ") + pica_route_name(r) + " +" + std::to_string(now[r] - before[r]);
      printf("%s\n", line.c_str());
      fflush(stdout);
      for (int r = 0; r < PICA_ROUTE_COUNT; ++r) before[r] = now[r];
    };
    printf("case %zu, %s\n", n + 1, all[n].name);
    fflush(stdout);
    for (const Step& s : q.steps) {
      run_step(s);
      took(step_line(s));
    }
    if (all[n].more) {
      all[n].more();
      took("and more");
    }
    std::string line = "roads " + std::to_string(n + 1);
    for (uint64_t c : before) line += " " + std::to_string(c);
    printf("%s\n", line.c_str());
    fflush(stdout);
    // Nothing left for the GPU to do when the process ends.
    land_everything();
  }
  if (qmtest::screen::vk_device) {
    pica_vk_fn.DeviceWaitIdle(pica_vk.device);
    EXPECT_EQ(qmtest::screen::vk_device->validation_messages.load(), 0)
        << "the validation layer spoke";
  }
}

// ---------------------------------------------------------------------------
// The parent
// ---------------------------------------------------------------------------
class SequenceRoutes : public testing::TestWithParam<const char*> {};

TEST_P(SequenceRoutes, CountEveryRoadOfFixedSequencesExactly) {
  const std::string kind = GetParam();
  qmtest::ChildCommand c;
  c.args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
            "--gtest_filter=SequenceRoutesChild.DISABLED_Run"};
  c.env = {{"QM_TEST_RENDERER", kind}};
  c.timeout_s = 600;
  const qmtest::ChildResult child = qmtest::run_child(c);
  if (child.output.find("unavailable: ") != std::string::npos)
    GTEST_SKIP() << kind << " is not on this machine";
  ASSERT_TRUE(child.exit_code == 0 &&
              child.output.find("[  PASSED  ] 1 test.") != std::string::npos)
      << child.output;
  const std::vector<Case>& all = cases();
  std::vector<std::vector<uint64_t>> got(all.size());
  std::istringstream lines(child.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string head;
    size_t n = 0;
    if (!(words >> head >> n) || head != "roads" || n < 1 || n > all.size()) continue;
    for (uint64_t count; words >> count;) got[n - 1].push_back(count);
  }
  for (size_t n = 0; n < all.size(); ++n) {
    SCOPED_TRACE("case " + std::to_string(n + 1) + ", " + all[n].name);
    ASSERT_EQ(got[n].size(), size_t(PICA_ROUTE_COUNT)) << child.output;
    uint64_t want[PICA_ROUTE_COUNT] = {};
    for (const auto& [road, count] : kind == "vulkan" ? all[n].vulkan : all[n].opengl)
      want[road] = count;
    std::string apart;
    for (int r = 0; r < PICA_ROUTE_COUNT; ++r)
      if (got[n][r] != want[r])
        apart += std::string("\n  ") + pica_route_name(r) + ": " + std::to_string(got[n][r]) +
                 " where " + std::to_string(want[r]);
    // The child's lines of the case: each step with the roads it took.
    const std::string from = "case " + std::to_string(n + 1) + ",";
    const size_t at = child.output.find(from);
    const size_t end = child.output.find("roads " + std::to_string(n + 1), at);
    EXPECT_EQ(apart, "") << "\n"
                         << (at == std::string::npos ? std::string()
                                                     : child.output.substr(at, end - at));
  }
}

INSTANTIATE_TEST_SUITE_P(Renderers, SequenceRoutes, testing::Values("vulkan", "opengl"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

}  // namespace
