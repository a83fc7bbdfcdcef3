// The judge of the generated sequences, on the software renderer: for steps
// made by hand, the values it allows a byte to end with are those the
// README's limits give, no more; and a hardware read with one byte outside
// them gets a verdict, whatever class of rule the byte falls under and
// wherever in the read it lies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tests/render/screen_steps.h"
#include "tests/render/sequences/judge.h"
#include "tests/render/sequences/steps.h"
#include "tests/render/sequences/worlds.h"
#include "tests/support/child.h"

namespace {

using namespace qmtest::sequences;

constexpr uint32_t T = ARENA;             // a 64 x 64 RGBA8 target
constexpr uint32_t B = ARENA + 0x8000;    // the game's 32 x 32 RGBA8 buffer
constexpr uint32_t S = ARENA + 0xA000;    // a screen buffer, 64 x 64 RGB8
constexpr uint32_t T2 = ARENA + 0x10000;  // a second 64 x 64 RGBA8 target
constexpr uint32_t D = ARENA + 0x20000;   // a 64 x 64 D24S8 depth buffer

class SequenceJudge : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    ASSERT_TRUE(qmtest::screen::start_renderer("software"));
  }

  // Runs the steps through the judge (fills resolved as the software child
  // does); `peek` sees guest memory after each step, and `seed` chooses the
  // bytes guest memory starts from.
  std::vector<Observation> run(std::vector<Step> steps,
                               const std::function<void(uint32_t)>& peek = {}, uint64_t seed = 7) {
    Sequence q;
    q.seed = seed;
    start_sequence(q);
    judge_.start();
    std::vector<Observation> seen;
    for (uint32_t i = 0; i < steps.size(); ++i) {
      Step& s = steps[i];
      if (s.fill == Fill::Same || s.fill == Fill::Under || s.fill == Fill::Mark) {
        s.bytes = judge_.resolve(s);
        s.fill = Fill::Given;
      }
      judge_.step(s, i, &seen);
      if (peek) peek(i);
    }
    judge_.finish(uint32_t(steps.size()), &seen);
    q.steps = steps;
    sequence_ = q;
    EXPECT_EQ(judge_.errors(), 0u) << "the judge disallowed the software renderer's own bytes";
    return seen;
  }

  // The screen's looks as the software child records them, for the steps
  // of `text`; the reads go to `seen`.
  std::vector<Observation> screen_looks(const std::string& text, std::vector<Observation>* seen,
                                        uint64_t seed = 7);

  // Runs `text`; the hardware's reads find the first step's picture at the
  // target's bytes 0x100-0x10f (which the next step must change) and the
  // software renderer's bytes elsewhere: allowed, or not.
  void expect_picture_at_0x100(const std::string& text, bool allowed);

  Judge judge_;
  Sequence sequence_;
};

std::vector<Step> steps(const std::string& text) {
  std::string errors;
  const std::vector<Sequence> q = parse_sequences("sequence 1\n" + text + "end\n", &errors);
  EXPECT_EQ(errors, "");
  return q.empty() ? std::vector<Step>{} : q[0].steps;
}

// The last read of `address` before the end's.
const Observation* last_read(const std::vector<Observation>& seen, uint32_t end_step,
                             uint32_t address, uint32_t* index) {
  const Observation* found = nullptr;
  for (const Observation& o : seen)
    if (o.step < end_step && address >= o.address && address < o.address + o.bytes.size()) {
      found = &o;
      *index = address - o.address;
    }
  return found;
}

std::string values(const ByteSet& s) {
  if (s.any) return "anything";
  std::string out;
  for (uint8_t i = 0; i < s.n; ++i) {
    char x[4];
    snprintf(x, sizeof x, "%02x ", s.v[i]);
    out += x;
  }
  return out;
}

// A class of rule, made by hand: the steps, the byte looked at (its last
// read before the end), which step's guest bytes hold the value that byte
// must end with and which the value it must not (a value another rule, or
// a looser judge, would allow), and whether another value is allowed too.
struct Case {
  const char* name;
  std::string text;
  uint32_t address;
  int right_after, wrong_after;  // step index; -1: the bytes before the first step
  bool exact;                    // the right value is the only one allowed
  uint32_t wrong_address = 0;    // where the wrong value lies, when not at `address`
};

const Case CASES[] = {
    {"a flushed write stands",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400100 size=0x10 fill=value value=0x33\n"
     "flush to=0x14400100 size=0x10\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x104, 1, 0, true},
    {"a flush over bytes it did not change leaves the picture",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "flush to=0x14400000 size=0x4000\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x204, 0, -1, true},
    {"a flush is judged over its own range",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400000 size=0x10 fill=value value=0x33\n"
     "flush to=0x14402000 size=0x1000\n"
     "read to=0x14402000 size=0x1000\n",
     T + 0x2010, 0, -1, true},
    {"a read lands the picture once",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "read to=0x14400000 size=0x4000\n"
     "write to=0x14400000 size=0x100 fill=value value=0x33\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x10, 2, 0, true},
    {"a write before the renderer's own landing, flushed after it, stands",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400100 size=0x10 fill=value value=0x33\n"
     "vblank\n"
     "churn value=batches\n"
     "flush to=0x14400100 size=0x10\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x104, 1, 0, true},
    {"the host's write stands",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "host to=0x14400100 size=0x10 fill=value value=0x33\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x104, 1, 0, true},
    {"a fill stands",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "fill to=0x14400100 size=0x100 width=0x20 value=0x33333333\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x104, 1, 0, true},
    {"a free stands",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "free to=0x14401000 size=0x1000\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x1004, 1, 0, true},
    {"a DMA stands",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "dma from=0x14408000 to=0x14400100 size=0x100\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x104, 1, 0, true},
    {"a flushed write stands past a GPU read of it",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400100 size=0x10 fill=value value=0x33\n"
     "flush to=0x14400100 size=0x10\n"
     "copy from=0x14400100 to=0x14408000 size=0x100\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x104, 1, 0, true},
    {"a GPU reader sees what a read landed, not the picture before it",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400100 size=0x10 fill=value value=0x33\n"
     "flush to=0x14400100 size=0x10\n"
     "read to=0x14400000 size=0x4000\n"
     "copy from=0x14400100 to=0x14408000 size=0x100\n"
     "read to=0x14408000 size=0x100\n",
     B + 0x4, 4, 0, true, T + 0x104},
    {"the GPU sees a flushed write",
     "sample to=0x14410000 w=64 h=64 from=0x14408000 tw=32 th=32 boxes=0,0,16,16,0\n"
     "write to=0x14408000 size=0x1000 fill=value value=0x33\n"
     "flush to=0x14408000 size=0x1000\n"
     "sample to=0x14410000 w=64 h=64 from=0x14408000 tw=32 th=32 boxes=0,0,16,16,0\n"
     "read to=0x14410000 size=0x4000\n",
     T2 + 0x4, 3, 0, true},
    {"a byte in the second half of a read",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14403f00 size=0x10 fill=value value=0x33\n"
     "flush to=0x14403f00 size=0x10\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x3f04, 1, 0, true},
    {"a write never flushed may be lost under the picture, nothing else",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400100 size=0x10 fill=value value=0x33\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x104, 1, -1, false},
    {"a write over a screen picture stands",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "transfer from=0x14400000 to=0x1440a000 w=64 h=64 fmt=1 tw=64 th=64 flags=0x1000\n"
     "write to=0x1440a100 size=0x10 fill=value value=0x33\n"
     "read to=0x1440a000 size=0x3000\n",
     S + 0x104, 2, 1, true},
    {"a depth draw's colour target is exact",
     "depth to=0x14400000 from=0x14420000 w=64 h=64 boxes=0,0,16,16,0\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x104, 0, -1, true},
    {"a depth buffer a copy has read reaches guest memory from the next list on",
     "depth to=0x14400000 from=0x14420000 w=64 h=64 boxes=0,0,8,8,0\n"
     "copy from=0x14420000 to=0x14408000 size=0x100\n"
     "depth to=0x14400000 from=0x14420000 w=64 h=64 boxes=8,8,16,16,0\n"
     "read to=0x14420000 size=0x4000\n",
     D + 0x404, 2, -1, true},
    {"two targets of one list over the same bytes: either picture, not neither",
     "two to=0x14400000 w=64 h=64 from=0x14402000 tw=64 th=64 boxes=0,0,16,16,5\n"
     "read to=0x14400000 size=0x6000\n",
     T + 0x2004, 0, -1, true},
    {"a flush ends the GPU's view from before it",
     "sample to=0x14410000 w=64 h=64 from=0x14408000 tw=32 th=32 boxes=0,0,16,16,0\n"
     "write to=0x14408000 size=0x1000 fill=value value=0x33\n"
     "flush to=0x14408000 size=0x1000\n"
     "write to=0x14408000 size=0x1000 fill=value value=0x44\n"
     "sample to=0x14410000 w=64 h=64 from=0x14408000 tw=32 th=32 boxes=0,0,16,16,0\n"
     "read to=0x14410000 size=0x4000\n",
     T2 + 0x4, 4, 0, false},
    {"a raw copy moves bytes one by one, whatever scaling it names",
     "write to=0x14408000 size=0x1000 fill=value value=0x33\n"
     "transfer from=0x14408000 to=0x14410000 w=32 h=32 tw=32 th=32 flags=0x2000008\n"
     "read to=0x14410000 size=0x1000\n",
     T2 + 0x4, 1, -1, false},
    {"texels of a few values each are run in every world, not taken as anything",
     "draw to=0x14408000 w=32 h=32 boxes=0,0,32,32,5\n"
     "write to=0x14408000 size=0x1000 fill=value value=0x33\n"
     "sample to=0x14410000 w=64 h=64 from=0x14408000 tw=32 th=32 boxes=0,0,16,16,0\n"
     "read to=0x14410000 size=0x4000\n",
     T2 + 0x4, 2, -1, false},
    {"a halving transfer's output byte is run over its own channel's inputs, not taken as "
     "anything",
     "fill to=0x14400000 size=0x4000 width=0x20 value=0x33333333\n"
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400000 size=0x100 fill=value value=0x33\n"
     "transfer from=0x14400000 to=0x14410000 w=64 h=64 tw=64 th=64 flags=0x2000000\n"
     "read to=0x14410000 size=0x1000\n",
     T2 + 0x4, 3, -1, false},
    {"a picture in a copy's gaps stays on its way: the write under it, flushed after, stands",
     "draw to=0x14411000 w=32 h=32 boxes=0,0,16,16,5\n"
     "write to=0x14411100 size=0x10 fill=value value=0x33\n"
     "copy from=0x14408000 to=0x14410000 size=0x200 width=0x100 gap=0x2f00 iwidth=0x100\n"
     "flush to=0x14411100 size=0x10\n"
     "read to=0x14411000 size=0x1000\n",
     T2 + 0x1104, 1, 0, true},
    {"a rewrite of the one value a picture was made over is no write: the picture lands "
     "over the flush's range",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400000 size=0x10 fill=under\n"
     "flush to=0x14400000 size=0x1000\n"
     "read to=0x14400000 size=0x4000\n",
     T + 0x14, 0, -1, true},
    {"a transfer the CPU makes of bytes no GPU step made sees the game's write",
     "write to=0x14408000 size=0x1000 fill=value value=0x33\n"
     "transfer from=0x14408000 to=0x14410000 w=32 h=32 tw=32 th=32 flags=0x2000008\n"
     "read to=0x14410000 size=0x1000\n",
     T2 + 0x4, 1, -1, true, B + 0x4},
    {"a halving transfer's output byte keeps the averages of inputs of three values each",
     "fill to=0x14400000 size=0x4000 width=0x20 value=0x11111111\n"
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400000 size=0x100 fill=value value=0x33\n"
     "transfer from=0x14400000 to=0x14410000 w=64 h=64 tw=64 th=64 flags=0x2000000\n"
     "read to=0x14410000 size=0x1000\n",
     T2 + 0x4, 3, -1, false},
};

TEST_F(SequenceJudge, EachRuleAllowsWhatTheReadmeStatesAndARead) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> right, wrong;
    const uint32_t wrong_at = c.wrong_address ? c.wrong_address : c.address;
    auto at = [&](int step, uint32_t address, std::vector<uint8_t>* into) {
      return [step, address, into](uint32_t i) {
        if (int(i) == step) into->push_back(*guest_ptr(address));
      };
    };
    std::vector<uint8_t> first, first_wrong;
    // The bytes before the first step: those the sequence starts from.
    {
      Sequence q;
      q.seed = 7;
      start_sequence(q);
      first.push_back(*guest_ptr(c.address));
      first_wrong.push_back(*guest_ptr(wrong_at));
    }
    const std::vector<Step> made = steps(c.text);
    const std::vector<Observation> seen = run(made, [&](uint32_t i) {
      at(c.right_after, c.address, &right)(i);
      at(c.wrong_after, wrong_at, &wrong)(i);
    });
    if (c.right_after < 0) right = first;
    if (c.wrong_after < 0) wrong = first_wrong;
    ASSERT_EQ(right.size(), 1u);
    ASSERT_EQ(wrong.size(), 1u);
    ASSERT_NE(right[0], wrong[0]) << "the case cannot tell the two apart";
    uint32_t index = 0;
    const Observation* read = last_read(seen, uint32_t(made.size()), c.address, &index);
    ASSERT_NE(read, nullptr);
    const ByteSet& allowed = read->allowed[index];
    EXPECT_EQ(read->bytes[index], right[0]);
    EXPECT_FALSE(allowed.has(wrong[0])) << "allowed: " << values(allowed);
    if (c.exact) {
      EXPECT_TRUE(allowed.single()) << "allowed: " << values(allowed);
    }
    // The software's own reads pass; one byte wrong gets a verdict.
    std::vector<Observation> hardware = seen;
    for (Observation& o : hardware) o.allowed.clear();
    EXPECT_EQ(judge_sequence(sequence_, seen, hardware), "");
    hardware[size_t(read - seen.data())].bytes[index] = wrong[0];
    EXPECT_NE(judge_sequence(sequence_, seen, hardware), "");
  }
}

// Sequences made by hand, one for each rule: every byte each read finds is
// judged exactly, as nothing in them falls under a stated limit.
TEST_F(SequenceJudge, HandMadeSequencesAreJudgedExactly) {
  const char* const texts[] = {
      // A whole drawn target flushed, then read.
      "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
      "flush to=0x14400000 size=0x4000\n"
      "read to=0x14400000 size=0x4000\n",
      // Drawn, read, written without a flush, read.
      "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
      "read to=0x14400000 size=0x4000\n"
      "write to=0x14400000 size=0x100 fill=value value=0x33\n"
      "flush to=0x14400000 size=0x100\n"
      "read to=0x14400000 size=0x4000\n",
      // A page the game never wrote flushed beside a write it has not.
      "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
      "write to=0x14400000 size=0x10 fill=value value=0x33\n"
      "flush to=0x14402000 size=0x1000\n"
      "read to=0x14402000 size=0x1000\n"
      "flush to=0x14400000 size=0x10\n",
      // A second picture over a landed first: only its own making's bytes
      // count as unchanged.
      "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
      "write to=0x14401000 size=0x100 fill=value value=0x33\n"
      "flush to=0x14401000 size=0x100\n"
      "read to=0x14400000 size=0x4000\n"
      "draw to=0x14400000 w=64 h=64 boxes=0,0,8,8,3\n"
      "write to=0x14401000 size=0x100 fill=value value=0x44\n"
      "flush to=0x14401000 size=0x100\n"
      "read to=0x14400000 size=0x4000\n",
      // A copy into lines with gaps, its source just past the end of its
      // last line: the judge's runs must not write over that source.
      "copy from=0x14400f00 to=0x14400000 size=0x800 width=0x100 gap=0x100\n"
      "read to=0x14400000 size=0x1000\n",
      // A tiled output 36 wide ends in half a tile whose rows lie past
      // 36 x 8 pixels; read, then transferred again.
      "transfer from=0x14408000 to=0x14410000 tw=36 th=8 w=36 h=8 flags=0x2\n"
      "read to=0x14410000 size=0x800\n"
      "transfer from=0x14410000 to=0x14411000 tw=36 th=8 w=36 h=8 flags=0x0\n"
      "read to=0x14411000 size=0x800\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    for (const Observation& o : run(steps(text))) {
      for (size_t i = 0; i < o.allowed.size(); ++i) {
        ASSERT_TRUE(o.allowed[i].single()) << "step " << o.step << " at " << std::hex
                                           << o.address + i << " allows: " << values(o.allowed[i]);
      }
    }
  }
}

// Texels that may hold anything (a halving of a target written without a
// flush, which the GPU may make), sampled where the software renderer's
// texel repeats the byte the target held (the host wrote it there): the
// byte may hold anything too.
TEST_F(SequenceJudge, SourcesThatMayHoldAnythingReachBytesTheyLeaveAsTheyWere) {
  const std::vector<Observation> seen =
      run(steps("draw to=0x14408000 w=64 h=64 boxes=0,0,16,16,5\n"
                "write to=0x14408000 size=0x4000 fill=value value=0x33\n"
                "transfer from=0x14408000 to=0x14400000 w=32 h=32 tw=64 th=64 flags=0x2000000\n"
                "sample to=0x14410000 w=64 h=64 from=0x14400000 tw=32 th=32 boxes=0,0,16,16,0\n"
                "host to=0x14410000 size=0x4000 fill=same\n"
                "sample to=0x14410000 w=64 h=64 from=0x14400000 tw=32 th=32 boxes=0,0,16,16,0\n"
                "read to=0x14410000 size=0x4000\n"));
  uint32_t index = 0;
  const Observation* read = last_read(seen, 7, T2 + 0x4, &index);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->allowed[index].any) << "allowed: " << values(read->allowed[index]);
}

// Once the hardware has read a byte, what it found decides: a write the
// read lost (allowed, it was not flushed) leaves guest memory with the first
// picture's bytes, so the same bytes written again and flushed over a second
// picture changed them and stand; had the read found the write, the flush
// changed nothing and the second picture lands.
TEST_F(SequenceJudge, WhatAReadFoundDecidesALaterFlush) {
  std::vector<std::vector<uint8_t>> after;
  const std::vector<Observation> seen =
      run(steps("draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
                "write to=0x14400100 size=0x100 fill=value value=0x33\n"
                "read to=0x14400000 size=0x4000\n"
                "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,3\n"
                "write to=0x14400100 size=0x100 fill=value value=0x33\n"
                "flush to=0x14400100 size=0x100\n"
                "read to=0x14400000 size=0x4000\n"),
          [&](uint32_t) { after.emplace_back(guest_ptr(T), guest_ptr(T) + 0x4000); });
  ASSERT_GE(seen.size(), 3u);
  ASSERT_EQ(seen[0].address, T);
  ASSERT_EQ(seen[1].address, T);
  ASSERT_EQ(seen[2].address, ARENA);
  // The hardware's reads: at the written bytes the first finds `first`
  // (the write, or the first picture), the second and the end `last`.
  auto hardware = [&](bool lost_first, bool lost_last) {
    std::vector<Observation> h = seen;
    for (Observation& o : h) o.allowed.clear();
    for (uint32_t i = 0x100; i < 0x200; ++i) {
      h[0].bytes[i] = lost_first ? after[0][i] : 0x33;
      h[1].bytes[i] = h[2].bytes[i] = lost_last ? after[3][i] : 0x33;
    }
    return judge_sequence(sequence_, seen, h);
  };
  ASSERT_NE(after[0][0x104], 0x33);
  ASSERT_NE(after[3][0x104], 0x33);
  EXPECT_EQ(hardware(false, false), "");
  EXPECT_EQ(hardware(true, false), "");
  EXPECT_EQ(hardware(false, true), "") << "the flush changed nothing: the picture lands";
  EXPECT_NE(hardware(true, true), "") << "a flushed write lost";
}

// A VBlank lands a picture whose bytes under it are those it was made over,
// over the game's unflushed rewrite of them: a flush after a write
// elsewhere finds nothing on its way, and the rewritten bytes keep the
// picture's.
TEST_F(SequenceJudge, AVBlankMayLandAPictureOverARewriteOfItsOldBytes) {
  std::vector<std::vector<uint8_t>> after;
  const std::vector<Observation> seen =
      run(steps("draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
                "write to=0x14400100 size=0x10 fill=under\n"
                "vblank\n"
                "write to=0x14400200 size=0x10 fill=value value=0x33\n"
                "flush to=0x14400100 size=0x200\n"
                "read to=0x14400000 size=0x4000\n"),
          [&](uint32_t) { after.emplace_back(guest_ptr(T), guest_ptr(T) + 0x4000); });
  ASSERT_GE(seen.size(), 1u);
  ASSERT_EQ(seen[0].address, T);
  ASSERT_NE(after[0][0x104], after[1][0x104]);
  std::vector<Observation> hardware = seen;
  for (Observation& o : hardware) o.allowed.clear();
  for (uint32_t i = 0x100; i < 0x110; ++i) hardware[0].bytes[i] = after[0][i];
  EXPECT_EQ(judge_sequence(sequence_, seen, hardware), "");
}

void SequenceJudge::expect_picture_at_0x100(const std::string& text, bool allowed) {
  std::vector<std::vector<uint8_t>> after;
  const std::vector<Observation> seen =
      run(steps(text), [&](uint32_t) { after.emplace_back(guest_ptr(T), guest_ptr(T) + 0x4000); });
  ASSERT_NE(after[0][0x104], after[1][0x104]) << "the second step must change the picture's bytes";
  std::vector<Observation> hardware = seen;
  for (Observation& o : hardware) {
    o.allowed.clear();
    if (o.address > T + 0x100 || o.address + o.bytes.size() < T + 0x110) continue;
    for (uint32_t i = 0x100; i < 0x110; ++i) o.bytes[T + i - o.address] = after[0][i];
  }
  const std::string verdict = judge_sequence(sequence_, seen, hardware);
  if (allowed)
    EXPECT_EQ(verdict, "");
  else
    EXPECT_NE(verdict, "");
}

// A flush over the game's rewrite of a picture's old bytes changes nothing,
// and a GPU step reading the picture may land it then, over those bytes:
// a later flush that changed bytes elsewhere finds nothing on its way. With
// no GPU step between, that flush keeps guest memory's bytes over its range.
// A step between the others, and whether the picture is allowed.
struct PictureCase {
  const char* between;
  bool picture_allowed;
};

TEST_F(SequenceJudge, AGpuStepMayLandAPictureBeforeALaterFlushKeepsGuestMemory) {
  const PictureCase cases[] = {
      {"transfer from=0x14400000 to=0x1440a000 w=64 h=64 fmt=1 tw=64 th=64 flags=0x1000\n", true},
      {"copy from=0x14400000 to=0x14408000 size=0x1000\n", true},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.between);
    // The hardware's reads of the target find the picture at the rewritten
    // bytes.
    expect_picture_at_0x100(std::string("draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
                                        "write to=0x14400100 size=0x10 fill=under\n"
                                        "flush to=0x14400100 size=0x10\n"
                                        "write to=0x14400200 size=0x10 fill=value value=0x33\n") +
                                c.between +
                                "flush to=0x14400000 size=0x4000\n"
                                "read to=0x14400000 size=0x4000\n",
                            c.picture_allowed);
  }
}

// Work elsewhere that gives up every picture's GPU copy: one the game wrote
// under is held, and its later flush counts; past what may be held (the
// churn's large targets written under) the oldest lands at once, over the
// write not flushed yet.
TEST_F(SequenceJudge, PastTheHeldBoundAPictureMayLandOverAWriteNotFlushedYet) {
  const PictureCase cases[] = {
      {"held", true},
      {"resolution", false},
      {"targets", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.between);
    expect_picture_at_0x100(std::string("draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
                                        "write to=0x14400100 size=0x10 fill=value value=0x33\n"
                                        "churn value=") +
                                c.between +
                                "\n"
                                "flush to=0x14400100 size=0x10\n"
                                "read to=0x14400000 size=0x4000\n",
                            c.picture_allowed);
  }
}

// A transfer of a picture over a write the game never flushed: the hardware
// may land the picture under any of the written bytes and not the others.
// Each such mix, transferred, gives bytes the judge allows, however the
// transfer scales or converts (an output byte reads several input pixels,
// or channels that share bytes).
TEST_F(SequenceJudge, EveryMixOfLandedAndLostBytesTransfersToAllowedBytes) {
  struct Transfer {
    const char* name;
    const char* flags;
    uint32_t out_size;
  };
  const Transfer transfers[] = {
      {"RGBA8 halved both ways", "0x2000000", 0x1000},
      {"RGBA8 halved across", "0x1000000", 0x2000},
      {"RGBA8 to RGB565", "0x2000", 0x2000},
      {"RGBA8 to RGB5A1", "0x3000", 0x2000},
      {"RGBA4 to RGBA8 halved both ways", "0x2000400", 0x800},
  };
  for (const Transfer& t : transfers) {
    SCOPED_TRACE(t.name);
    char text[512];
    snprintf(text, sizeof text,
             "fill to=0x14400000 size=0x4000 width=0x20 value=0x33333333\n"
             "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
             "write to=0x14400000 size=0x100 fill=value value=0x33\n"
             "transfer from=0x14400000 to=0x14410000 w=64 h=64 tw=64 th=64 flags=%s\n"
             "read to=0x14410000 size=0x%x\n",
             t.flags, t.out_size);
    const std::vector<Step> made = steps(text);
    ASSERT_EQ(made.size(), 5u);
    std::vector<uint8_t> picture;
    const std::vector<Observation> seen = run(made, [&](uint32_t i) {
      if (i == 1) picture.assign(guest_ptr(T), guest_ptr(T) + 0x100);
    });
    uint32_t index = 0;
    const Observation* read = last_read(seen, 5, T2, &index);
    ASSERT_NE(read, nullptr);
    ASSERT_EQ(index, 0u);
    uint32_t mixed = 0;
    for (uint32_t trial = 0; trial < 16; ++trial) {
      // Which written bytes lost the write: a pattern per trial, all of
      // them in the first.
      Sequence q;
      q.seed = 7;
      start_sequence(q);
      for (size_t i = 0; i < 3; ++i) run_step(made[i]);
      uint32_t state = 0x9E3779B9u * (trial + 1);
      for (uint32_t i = 0; i < 0x100; ++i) {
        state = state * 1664525u + 1013904223u;
        if (trial == 0 || (state >> 31)) *guest_ptr(T + i) = picture[i];
      }
      native_mark_pages_written(T, T + 0x100);
      run_step(made[3]);
      std::vector<Observation> hardware = seen;
      for (Observation& o : hardware) o.allowed.clear();
      Observation& h = hardware[size_t(read - seen.data())];
      h.bytes.assign(guest_ptr(T2), guest_ptr(T2) + t.out_size);
      for (uint32_t i = 0; i < t.out_size; ++i) {
        EXPECT_FALSE(read->allowed[i].any) << "at " << std::hex << T2 + i;
        mixed += h.bytes[i] != read->bytes[i];
      }
      h.step = read->step;
      // Only this read is judged: the end's reads find the transfer's output
      // of the software's world.
      EXPECT_EQ(judge_sequence(sequence_, seen, hardware), "") << "trial " << trial;
    }
    EXPECT_GT(mixed, 0u) << "no mix moved an output byte";
  }
}

// A byte's values are kept apart up to what the set holds; past that it is
// anything, never a value it was not given before.
TEST(SequenceJudgeByteSet, KeepsWhatItWasGivenAndOnlyThat) {
  ByteSet s;
  for (uint8_t v : {1, 2, 3}) s.add(v);
  EXPECT_TRUE(s.has(3));
  EXPECT_FALSE(s.has(4));
  EXPECT_FALSE(s.any);
  for (uint8_t v = 10; v < 10 + sizeof s.v - 3; ++v) s.add(v);
  EXPECT_FALSE(s.any);
  EXPECT_FALSE(s.has(4));
  s.add(255);
  EXPECT_TRUE(s.any);
  EXPECT_TRUE(s.has(4));
}

// A screen transfer marks the bytes under it, the host's among them even
// where they equal an older screen picture's mark (the host wrote those
// marks): the game's later write of the new mark gets the picture.
// A screen transfer over a buffer whose last picture has another format
// takes that picture's marks away (a byte still holding one is unmarked)
// and marks every byte afresh: the game's write of a byte's new mark, not
// the older picture's, gets the picture.
TEST_F(SequenceJudge, AScreenTransferOfAnotherFormatMarksEveryByteAgain) {
  Sequence q;
  q.seed = 7;
  start_sequence(q);
  // Bytes at odd offsets: RGB565 flips 0x08 there, RGB8 0x01.
  std::string fresh, kept;
  for (uint32_t i = 0x101; i < 0x111; i += 2) {
    char x[8];
    snprintf(x, sizeof x, "%02x", *guest_ptr(S + i) ^ 0x01);
    fresh += x;
    snprintf(x, sizeof x, "%02x", *guest_ptr(S + i) ^ 0x08);
    kept += x;
  }
  for (const auto& [bytes, picture_allowed] : {std::pair{fresh, true}, std::pair{kept, false}}) {
    SCOPED_TRACE(bytes);
    std::vector<uint8_t> picture;
    std::string writes;
    for (uint32_t k = 0; k < 8; ++k)
    {
      char line[96];
      snprintf(line, sizeof line, "write to=0x%x size=0x1 fill=bytes bytes=%s\n", S + 0x101 + 2 * k,
               bytes.substr(2 * k, 2).c_str());
      writes += line;
    }
    const std::vector<Observation> seen =
        run(steps("draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
                  "transfer from=0x14400000 to=0x1440a000 w=64 h=64 fmt=2 tw=64 th=64 "
                  "flags=0x2000\n"
                  "transfer from=0x14400000 to=0x1440a000 w=64 h=64 fmt=1 tw=64 th=64 "
                  "flags=0x1000\n" +
                  writes + "read to=0x1440a000 size=0x3000\n"),
            [&](uint32_t i) {
              if (i == 2) picture.assign(guest_ptr(S + 0x100), guest_ptr(S + 0x110));
            });
    ASSERT_EQ(seen[0].address, S);
    std::vector<Observation> hardware = seen;
    for (Observation& o : hardware) o.allowed.clear();
    uint32_t apart = 0;
    for (uint32_t i = 1; i < 0x10; i += 2) {
      apart += hardware[0].bytes[0x100 + i] != picture[i];
      hardware[0].bytes[0x100 + i] = picture[i];
    }
    ASSERT_GT(apart, 0u) << "the case cannot tell the picture from the writes";
    if (picture_allowed)
      EXPECT_EQ(judge_sequence(sequence_, seen, hardware), "");
    else
      EXPECT_NE(judge_sequence(sequence_, seen, hardware), "");
  }
}

TEST_F(SequenceJudge, AScreenTransferMarksTheHostsBytesAgain) {
  Sequence q;
  q.seed = 7;
  start_sequence(q);
  std::string bytes;
  for (uint32_t i = 0x100; i < 0x110; ++i) {
    char x[3];
    snprintf(x, sizeof x, "%02x", *guest_ptr(S + i));
    bytes += x;
  }
  const std::string transfer =
      "transfer from=0x14400000 to=0x1440a000 w=64 h=64 fmt=1 tw=64 th=64 flags=0x1000\n";
  std::vector<uint8_t> picture;
  const std::vector<Observation> seen =
      run(steps("draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n" + transfer +
                "host to=0x1440a000 size=0x3000 fill=mark\n" + transfer +
                "write to=0x1440a100 size=0x10 fill=bytes bytes=" + bytes +
                "\n"
                "read to=0x1440a000 size=0x3000\n"),
          [&](uint32_t i) {
            if (i == 3) picture.assign(guest_ptr(S + 0x100), guest_ptr(S + 0x110));
          });
  ASSERT_EQ(seen[0].address, S);
  std::vector<Observation> hardware = seen;
  for (Observation& o : hardware) o.allowed.clear();
  uint32_t apart = 0;
  for (uint32_t i = 0; i < 0x10; ++i) {
    apart += hardware[0].bytes[0x100 + i] != picture[i];
    hardware[0].bytes[0x100 + i] = picture[i];
  }
  ASSERT_GT(apart, 0u) << "the case cannot tell the picture from the write";
  EXPECT_EQ(judge_sequence(sequence_, seen, hardware), "");
  hardware[0].bytes[0x100] ^= 0x80;
  EXPECT_NE(judge_sequence(sequence_, seen, hardware), "");
}

// ---------------------------------------------------------------------------
// Worlds
// ---------------------------------------------------------------------------
// A world of one stated limit, made by hand: the steps, the world, a byte
// and where the software run's guest memory holds what the byte ends with
// in that world (the byte at `holds_at`, 0: the same address, after step
// `holds_after`, -1: the bytes the sequence starts from).
struct WorldCase {
  const char* name;
  std::string text;
  World world;
  uint32_t address, size;
  uint32_t holds_at;
  int holds_after;
};

const WorldCase WORLD_CASES[] = {
    {"a write lost under the picture a read lands first",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "write to=0x14400100 size=0x10 fill=value value=0x33\n"
     "read to=0x14400000 size=0x4000\n",
     {{{Limit::LOST_WRITE, 1}}},
     T + 0x100,
     0x10,
     0,
     0},
    {"a write of a screen picture's mark, which the picture lands over",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "transfer from=0x14400000 to=0x1440a000 w=64 h=64 fmt=1 tw=64 th=64 flags=0x1000\n"
     "write to=0x1440a100 size=0x10 fill=mark\n"
     "read to=0x1440a000 size=0x3000\n",
     {{{Limit::LOST_WRITE, 2}}},
     S + 0x100,
     0x10,
     0,
     1},
    {"a write the GPU copies before its flush",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "save\n"
     "write to=0x14400100 size=0x10 fill=value value=0x33\n"
     "copy from=0x14400000 to=0x14410000 size=0x4000\n",
     {{{Limit::UNSEEN_WRITE, 2}}},
     T2 + 0x100,
     0x10,
     T + 0x100,
     1},
    {"a write under a target drawn again where the draw leaves it",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "save\n"
     "write to=0x14400100 size=0x10 fill=value value=0x33\n"
     "draw to=0x14400000 w=64 h=64 boxes=0,0,1,1,3\n",
     {{{Limit::UNSEEN_WRITE, 2}}},
     T + 0x100,
     0x10,
     0,
     1},
    {"a depth buffer a copy reads before its draws reach it",
     "depth to=0x14400000 from=0x14420000 w=64 h=64 boxes=0,0,16,16,3\n"
     "copy from=0x14420000 to=0x14410000 size=0x4000\n",
     {{{Limit::UNREAD_DEPTH, 0}}},
     T2,
     0x4000,
     D,
     -1},
    {"a flush that keeps what a copy the CPU made left under a GPU copy",
     "copy from=0x14408000 to=0x14410000 size=0x1000\n"
     "draw to=0x14400000 w=32 h=32 boxes=0,0,32,32,5\n"
     "copy from=0x14400000 to=0x14410000 size=0x1000\n"
     "write to=0x14410100 size=0x1 fill=bytes bytes=ee\n"
     "flush to=0x14410000 size=0x1000\n",
     {{{Limit::KEPT_FLUSH, 4}}},
     T2 + 0x200,
     0x200,
     0,
     0},
    {"a flush that keeps what a target held when drawn again after the host wrote under it",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
     "host to=0x14400000 size=0x1 fill=bytes bytes=71\n"
     "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,3\n"
     "write to=0x14402100 size=0x1 fill=bytes bytes=ee\n"
     "flush to=0x14402000 size=0x1000\n"
     "read to=0x14400000 size=0x4000\n",
     {{{Limit::KEPT_FLUSH, 4}}},
     T + 0x2200,
     0x100,
     0,
     1},
    {"a flush that keeps what a target drawn twice was made over, another's picture landed",
     "draw to=0x14400000 w=64 h=64 fmt=3 boxes=0,0,64,64,5\n"
     "draw to=0x14400000 w=64 h=32 boxes=0,0,64,32,3\n"
     "draw to=0x14400000 w=64 h=32 boxes=0,0,8,8,2\n"
     "write to=0x14401100 size=0x1 fill=bytes bytes=ee\n"
     "flush to=0x14401000 size=0x1000\n"
     "read to=0x14400000 size=0x4000\n",
     {{{Limit::KEPT_FLUSH_LANDED, 4}}},
     T + 0x1200,
     0x100,
     0,
     0},
    {"a flush that keeps what a target drawn twice was made over, a copy elsewhere between",
     "draw to=0x14400000 w=64 h=64 boxes=0,0,64,64,5\n"
     "copy from=0x14410000 to=0x14418000 size=0x1000\n"
     "draw to=0x14400000 w=64 h=64 boxes=0,0,8,8,3\n"
     "write to=0x14401100 size=0x1 fill=bytes bytes=ee\n"
     "flush to=0x14401000 size=0x1000\n"
     "read to=0x14400000 size=0x4000\n",
     {{{Limit::KEPT_FLUSH_LANDED, 4}}},
     T + 0x1200,
     0x100,
     0,
     -1},
    {"a flush that keeps a transfer a gapped copy over part of it landed, a copy over all after",
     "draw to=0x1440fb00 w=32 h=32 boxes=7,14,15,15,0\n"
     "draw to=0x14416700 w=64 h=64 fmt=3 boxes=14,5,15,11,5\n"
     "copy to=0x14408c00 from=0x14416700 size=0x2000 width=0x3f0 gap=0x180 iwidth=0x3f0\n"
     "transfer to=0x14401c00 from=0x14408c00 w=88 h=64 tw=88 th=64 tfmt=2 flags=0x2000220\n"
     "copy to=0x14401c00 from=0x1440fb00 size=0x1000 width=0x400 gap=0x200 iwidth=0x400\n"
     "draw to=0x1441d500 w=64 h=64 boxes=2,5,12,12,0\n"
     "copy to=0x14401c00 from=0x1441d500 size=0x4000 width=0x800 iwidth=0x800\n"
     "write to=0x1440326d size=0x1 fill=bytes bytes=ee\n"
     "flush to=0x14403000 size=0x400\n"
     "read to=0x14401c00 size=0x4000\n",
     {{{Limit::KEPT_FLUSH, 8}}},
     T + 0x3000,
     0x200,
     0,
     3},
    {"a flush that keeps what a copy in a gapped copy's gap was made over, both written over",
     "draw to=0x14421d00 w=32 h=32 boxes=9,5,11,7,6\n"
     "copy to=0x14418940 from=0x14421d00 size=0x1000 width=0x400 iwidth=0x400\n"
     "draw to=0x14409300 w=32 h=32 boxes=12,15,16,16,4\n"
     "copy to=0x14415d00 from=0x14409300 size=0x1000 width=0x400 gap=0x1020 iwidth=0x400\n"
     "draw to=0x14404f00 w=64 h=64 boxes=15,6,16,7,3\n"
     "copy to=0x14415d00 from=0x14404f00 size=0x4000 width=0x800 iwidth=0x800\n"
     "write to=0x14419aa0 size=0x1 fill=bytes bytes=ad\n"
     "flush to=0x144198c1 size=0x210\n"
     "read to=0x14415d00 size=0x4000\n",
     {{{Limit::KEPT_FLUSH, 7}}},
     0x14419900,
     0x40,
     0,
     -1},
};

TEST_F(SequenceJudge, EachWorldHoldsWhatItsLimitGives) {
  for (const WorldCase& c : WORLD_CASES) {
    SCOPED_TRACE(c.name);
    const uint32_t at = c.holds_at ? c.holds_at : c.address;
    std::vector<std::vector<uint8_t>> holds;
    if (c.holds_after < 0) {
      Sequence q;
      q.seed = 7;
      start_sequence(q);
      holds.emplace_back(guest_ptr(at), guest_ptr(at + c.size));
    }
    run(steps(c.text), [&](uint32_t i) {
      if (int(i) == c.holds_after) holds.emplace_back(guest_ptr(at), guest_ptr(at + c.size));
    });
    const std::vector<uint8_t> software(guest_ptr(c.address), guest_ptr(c.address + c.size));
    ASSERT_EQ(holds.size(), 1u);
    ASSERT_NE(holds[0], software) << "the case cannot tell the world from the software run";
    const WorldSeeds& seeds = judge_.world_seeds();
    bool named = false;
    for (const World& w : worlds_of(seeds)) named |= w.limits == c.world.limits;
    EXPECT_TRUE(named) << "the judge did not find the world " << c.world.name();
    const std::vector<Observation> world = run_world(sequence_, seeds, c.world);
    uint32_t index = 0;
    const Observation* end = last_read(world, UINT32_MAX, c.address, &index);
    ASSERT_NE(end, nullptr);
    ASSERT_LE(index + c.size, end->bytes.size());
    uint32_t apart = 0;
    for (uint32_t i = 0; i < c.size; ++i) apart += holds[0][i] != end->bytes[index + i];
    EXPECT_EQ(apart, 0u) << "of " << c.size << " bytes apart from what the world gives";
  }
}

// A renderer's fault that the worlds must not absorb, where the judge lets
// bytes hold anything: the sequence, and the steps changed to make guest
// memory as a renderer with the fault leaves it (and, where given, as one
// the README allows may leave it).
struct FaultCase {
  const char* name;
  std::string text;
  std::vector<std::pair<size_t, std::string>> fault, allowed;
};

// The steps of `text` with some (by index from 0) made other lines.
std::string edited(const std::string& text,
                   const std::vector<std::pair<size_t, std::string>>& lines) {
  std::string out;
  size_t at = 0;
  for (size_t i = 0; at < text.size(); ++i) {
    const size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    for (const auto& [index, other] : lines)
      if (index == i) line = other;
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

// A picture's last row (0x14403f00) landed with a write under it not
// flushed: its bytes may hold two values each, and a halving of a linear
// input reads each row with the next, so the bytes it makes of them may
// hold anything.
const std::string NOISE =
    "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
    "write to=0x14403f00 size=0x100 fill=value value=0x77\n"
    "read to=0x14400000 size=0x4000\n";
// The target drawn again in its top half: a picture over all of it, whose
// bottom half keeps what it may hold.
const std::string REDRAW = "draw to=0x14400000 w=64 h=64 boxes=0,8,16,16,3\n";
// The halving of two rows from `from` (one of them the noise's), then the
// bytes at `hide` filled so that only the halving shows them, and its read.
std::string halved(const char* from, const char* hide, const char* size) {
  return std::string("transfer from=") + from +
         " to=0x14410000 w=64 h=8 tw=64 th=8 flags=0x2000002\n"
         "fill to=" +
         hide + " size=" + size +
         " width=0x20 value=0x0\n"
         "read to=0x14410000 size=0x200\n";
}

const std::string LOST_FLUSHED =
    "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
    "write to=0x14402000 size=0x100 fill=value value=0x33\n"
    "write to=0x14402008 size=0x8 fill=value value=0x44\n"
    "flush to=0x14402008 size=0x8\n"
    "transfer from=0x14400000 to=0x14400000 w=64 h=64 tw=64 th=64 flags=0x2000000\n"
    "fill to=0x14402000 size=0x2000 width=0x20 value=0x0\n"
    "read to=0x14400000 size=0x1000\n";
const std::string UNSEEN_BY_CPU =
    "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
    "write to=0x14400000 size=0x100 fill=value value=0x33\n"
    "dma from=0x14400000 to=0x14418000 size=0x200\n"
    "write to=0x14418100 size=0x10 fill=value value=0x44\n"
    "transfer from=0x14418000 to=0x14410000 w=64 h=8 tw=64 th=8 flags=0x2000002\n"
    "fill to=0x14418000 size=0x800 width=0x20 value=0x0\n"
    "read to=0x14410000 size=0x200\n";
// The noise beside a depth buffer's first row (0x14420000).
const std::string DEPTH_NOISE =
    "draw to=0x1441c000 w=64 h=64 boxes=0,0,16,16,5\n"
    "write to=0x1441ff00 size=0x100 fill=value value=0x77\n"
    "read to=0x1441c000 size=0x4000\n"
    "depth to=0x14400000 from=0x14420000 w=64 h=64 boxes=8,0,16,8,0\n"
    "copy from=0x14420000 to=0x14408000 size=0x100\n"
    "depth to=0x14400000 from=0x14420000 w=64 h=64 boxes=0,8,8,16,0\n"
    "vblank\n";

const FaultCase FAULT_CASES[] = {
    {"a write flushed before anything could land its picture, lost",
     LOST_FLUSHED,
     {{2, "write to=0x14402008 size=0x8 fill=same"}},
     {{1, "write to=0x14402000 size=0x100 fill=same"}}},
    {"a transfer the CPU makes, missing the game's write",
     UNSEEN_BY_CPU,
     {{3, "write to=0x14418100 size=0x10 fill=same"}},
     {{1, "write to=0x14400000 size=0x100 fill=same"}}},
    {"a write made after its picture landed, lost with an earlier one",
     NOISE + REDRAW +
         "write to=0x14403e00 size=0x80 fill=value value=0x33\n"
         "read to=0x14403e00 size=0x100\n"
         "write to=0x14403e00 size=0x80 fill=value value=0x44\n"
         "flush to=0x14403e00 size=0x80\n" +
         halved("0x14403e00", "0x14403e00", "0x100"),
     {{4, "write to=0x14403e00 size=0x80 fill=same"},
      {6, "write to=0x14403e00 size=0x80 fill=same"}},
     {{4, "write to=0x14403e00 size=0x80 fill=same"}}},
    {"a write lost past the end of its picture",
     NOISE + REDRAW +
         "write to=0x14403f80 size=0x100 fill=value value=0x33\n"
         "read to=0x14403f00 size=0x100\n"
         "flush to=0x14403f80 size=0x100\n" +
         halved("0x14403f00", "0x14404000", "0x100"),
     {{4, "write to=0x14403f80 size=0x100 fill=same"}},
     {}},
    {"a quick save missing the game's write",
     NOISE +
         "write to=0x14404000 size=0x80 fill=value value=0x33\n"
         "save\n"
         "load\n"
         "flush to=0x14404000 size=0x80\n" +
         halved("0x14403f00", "0x14404000", "0x100"),
     {{3, "write to=0x14404000 size=0x80 fill=same"}},
     {}},
    {"a transfer missing the game's write after its flush",
     NOISE +
         "write to=0x14404000 size=0x80 fill=value value=0x33\n"
         "flush to=0x14404000 size=0x80\n" +
         halved("0x14403f00", "0x14404000", "0x100"),
     {{3, "write to=0x14404000 size=0x80 fill=same"}},
     {}},
    {"a depth buffer's draws kept from guest memory after a copy read it",
     DEPTH_NOISE + halved("0x1441ff00", "0x14420000", "0x4000"),
     {{6, "host to=0x14420000 size=0x100 fill=bytes bytes={D}"}},
     {}},
    {"a write over the host's bytes lost under the picture",
     NOISE + REDRAW +
         "host to=0x14403e00 size=0x80 fill=value value=0x55\n"
         "write to=0x14403e00 size=0x80 fill=value value=0x33\n"
         "copy from=0x14400000 to=0x14408000 size=0x100\n"
         "flush to=0x14403e00 size=0x80\n" +
         halved("0x14403e00", "0x14403e00", "0x100"),
     {{5, "write to=0x14403e00 size=0x80 fill=same"}},
     {}},
    {"a write over bytes a flush kept lost under the picture",
     NOISE + REDRAW +
         "write to=0x14403e00 size=0x80 fill=value value=0x33\n"
         "flush to=0x14403e00 size=0x80\n"
         "write to=0x14403e00 size=0x80 fill=value value=0x44\n"
         "copy from=0x14400000 to=0x14408000 size=0x100\n"
         "flush to=0x14403e00 size=0x80\n" +
         halved("0x14403e00", "0x14403e00", "0x100"),
     {{6, "write to=0x14403e00 size=0x80 fill=same"}},
     {}},
};

// Two forms of one limit at one step never hold in one world (a flush keeps
// guest memory's bytes as they were or as the software renderer left them,
// a depth buffer's draws test against the GPU's bytes or guest memory's),
// nor a limit at one step with its kind at every step.
void ExpectNoTwoFormsAtOnce(const WorldsVerdict& v) {
  auto family = [](Limit::Kind k) {
    return k == Limit::KEPT_FLUSH_LANDED      ? Limit::KEPT_FLUSH
           : k == Limit::UNREAD_DEPTH_RETAKEN ? Limit::UNREAD_DEPTH
                                              : k;
  };
  for (const World& w : v.run)
    for (size_t a = 0; a < w.limits.size(); ++a)
      for (size_t b = a + 1; b < w.limits.size(); ++b) {
        const Limit &x = w.limits[a], &y = w.limits[b];
        if (family(x.kind) != family(y.kind)) continue;
        EXPECT_TRUE(x.kind == y.kind && !x.all && !y.all && x.step != y.step) << w.name();
      }
}

TEST_F(SequenceJudge, FaultsOutsideTheWorldsGetAVerdict) {
  // {D}: the first row of the depth buffer as the sequences start.
  std::string depth;
  {
    Sequence q;
    q.seed = 7;
    start_sequence(q);
    for (uint32_t i = 0; i < 0x100; ++i) {
      char x[3];
      snprintf(x, sizeof x, "%02x", *guest_ptr(D + i));
      depth += x;
    }
  }
  auto resolved = [&](std::string text) {
    const size_t at = text.find("{D}");
    return at == std::string::npos ? text : text.replace(at, 3, depth);
  };
  for (const FaultCase& c : FAULT_CASES) {
    SCOPED_TRACE(c.name);
    auto reads = [&](const std::vector<std::pair<size_t, std::string>>& lines) {
      std::vector<Observation> r = run(steps(resolved(edited(c.text, lines))));
      for (Observation& o : r) o.allowed.clear();
      return r;
    };
    const std::vector<Observation> fault = reads(c.fault), allowed = reads(c.allowed);
    std::vector<Observation> seen = run(steps(c.text));
    // The judge alone lets the fault pass (where it parts from the software
    // renderer, the bytes may hold anything): the worlds must tell it.
    std::vector<Observation> exact = seen;
    for (Observation& o : exact) o.allowed.clear();
    ASSERT_NE(judge_sequence(sequence_, exact, fault), "") << "the case cannot tell the fault";
    ASSERT_EQ(judge_sequence(sequence_, seen, fault), "") << "the judge alone tells the fault";
    const WorldsVerdict v = judge_by_worlds(sequence_, judge_.world_seeds(), &seen);
    EXPECT_EQ(v.loose_after, 0u);
    ExpectNoTwoFormsAtOnce(v);
    if (!c.allowed.empty()) {
      EXPECT_EQ(judge_sequence(sequence_, seen, allowed), "");
    }
    const std::string verdict = judge_sequence(sequence_, seen, fault);
    EXPECT_NE(verdict, "");
    printf("%s: %s\n", c.name, verdict.c_str());
  }
}

// Two overlapping targets of one list (a 32 x 32 RGB565 one inside a 64 x 64
// RGBA8 one), each drawn alone from the bytes the sequence starts from: the
// overlap holds the one that lands last.
TEST_F(SequenceJudge, TwoTargetsApartHoldTheLastOnesPictureWhereTheyOverlap) {
  const std::string two =
      "two to=0x14400000 from=0x14401000 w=64 h=64 tw=32 th=32 tfmt=2 boxes=0,0,8,16,5\n";
  const std::string alone[2] = {"draw to=0x14400000 w=64 h=64 boxes=0,0,8,16,5\n",
                                "draw to=0x14401000 w=32 h=32 fmt=2 boxes=0,0,8,16,5\n"};
  std::vector<uint8_t> drawn[2];
  for (int t = 0; t < 2; ++t) {
    run(steps(alone[t]));
    drawn[t].assign(guest_ptr(T + 0x1000), guest_ptr(T + 0x1800));
  }
  run(steps(two));
  const std::vector<uint8_t> software(guest_ptr(T + 0x1000), guest_ptr(T + 0x1800));
  const WorldSeeds seeds = judge_.world_seeds();
  ASSERT_EQ(seeds.twos.size(), 1u);
  for (const bool first_last : {false, true}) {
    SCOPED_TRACE(first_last ? "the first lands last" : "the second lands last");
    const std::vector<uint8_t>& want = drawn[first_last ? 0 : 1];
    ASSERT_NE(want, software) << "the case cannot tell the world from the software run";
    const std::vector<Observation> world =
        run_world(sequence_, seeds, World{{{Limit::TWO_APART, 0, false, first_last}}});
    uint32_t index = 0;
    const Observation* end = last_read(world, UINT32_MAX, T + 0x1000, &index);
    ASSERT_NE(end, nullptr);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), end->bytes.begin() + index));
  }
}

// Where the judge lets a byte hold anything (a halving of a linear input, a
// target written without a flush, whose bytes each may hold a few values),
// the worlds hold it to what they give: the software's byte and the unseen
// write's among them; another is a verdict.
TEST_F(SequenceJudge, WorldsHoldTheBytesTheJudgeLetHoldAnything) {
  std::vector<std::vector<uint8_t>> after;
  std::vector<Observation> seen =
      run(steps("draw to=0x14408000 w=64 h=64 boxes=0,0,16,16,5\n"
                "write to=0x14408000 size=0x4000 fill=value value=0x33\n"
                "transfer from=0x14408000 to=0x14400000 w=32 h=32 tw=64 th=64 flags=0x2000002\n"
                "read to=0x14400000 size=0x1000\n"),
          [&](uint32_t) { after.emplace_back(guest_ptr(T), guest_ptr(T) + 0x1000); });
  ASSERT_EQ(seen.size(), 1u + judged_ranges().size());
  uint64_t read_any = 0, any = 0;
  for (const ByteSet& a : seen[0].allowed) read_any += a.any;
  for (const Observation& o : seen)
    for (const ByteSet& a : o.allowed) any += a.any;
  ASSERT_GT(read_any, 0u) << "the case must give the judge bytes of too many values";
  const WorldsVerdict v = judge_by_worlds(sequence_, judge_.world_seeds(), &seen);
  EXPECT_EQ(v.loose_before, any);
  EXPECT_EQ(v.loose_after, 0u);
  for (const Observation& o : seen)
    for (const ByteSet& a : o.allowed) ASSERT_FALSE(a.any);
  // Each byte holds a value of its own worlds' and no other: those of one
  // limit and of both at once.
  const WorldSeeds& seeds = judge_.world_seeds();
  World both;
  std::vector<std::vector<Observation>> worlds;
  for (const World& w : worlds_of(seeds)) {
    worlds.push_back(run_world(sequence_, seeds, w));
    both.limits.push_back(w.limits[0]);
  }
  ASSERT_EQ(both.limits.size(), 2u) << both.name();
  worlds.push_back(run_world(sequence_, seeds, both));
  for (uint32_t i = 0; i < 0x1000; ++i) {
    const ByteSet& a = seen[0].allowed[i];
    for (uint8_t k = 0; k < a.n; ++k) {
      bool given = a.v[k] == seen[0].bytes[i];
      for (const std::vector<Observation>& w : worlds) given = given || w[0].bytes[i] == a.v[k];
      EXPECT_TRUE(given) << "at " << i << ": " << values(a);
    }
  }
  // The unseen write's world: the transfer halves the bytes from before it.
  const std::vector<Observation> unseen =
      run_world(sequence_, judge_.world_seeds(), {{{Limit::UNSEEN_WRITE, 1}}});
  uint32_t apart = 0;
  for (uint32_t i = 0; i < 0x1000; ++i) {
    const ByteSet& a = seen[0].allowed[i];
    EXPECT_TRUE(a.has(seen[0].bytes[i]) && a.has(unseen[0].bytes[i])) << i;
    apart += seen[0].bytes[i] != unseen[0].bytes[i];
  }
  ASSERT_GT(apart, 0u);
  std::vector<Observation> hardware = seen;
  for (Observation& o : hardware) o.allowed.clear();
  EXPECT_EQ(judge_sequence(sequence_, seen, hardware), "");
  for (uint8_t v3 = 0;; ++v3) {
    if (seen[0].allowed[0].has(v3)) continue;
    hardware[0].bytes[0] = v3;
    break;
  }
  EXPECT_NE(judge_sequence(sequence_, seen, hardware), "");
}

// Two limits at once give a byte a value neither gives alone: a write lost
// under a picture a transfer lands first, then a flush that keeps guest
// memory's bytes under the next picture over that target. The worlds of one
// limit that move the byte are joined with the limits before them.
TEST_F(SequenceJudge, WorldsOfTwoLimitsAreRunWhereOneMovesAByte) {
  std::vector<Observation> seen = run(steps(
      "sample to=0x14401900 from=0x14400500 w=32 h=32 tw=32 th=32 boxes=5,5,8,10,7\n"
      "write to=0x14401e91 size=0x1 fill=bytes bytes=47\n"
      "transfer to=0x14414e00 from=0x14401900 w=32 h=32 tw=32 th=32\n"
      "draw to=0x14401900 w=32 h=32 boxes=3,6,12,12,3\n"
      "write to=0x14401900 size=0x1 fill=bytes bytes=d9\n"
      "flush to=0x14401800 size=0x800\n"
      "transfer to=0x14414e00 from=0x14401900 w=32 h=32 fmt=3 tw=32 th=32 flags=0x1003000\n"));
  const WorldSeeds seeds = judge_.world_seeds();
  const World both{{{Limit::KEPT_FLUSH_LANDED, 5}, {Limit::LOST_WRITE, 1}}};
  const std::vector<Observation> joined = run_world(sequence_, seeds, both);
  std::vector<std::vector<Observation>> singles;
  for (const World& w : worlds_of(seeds)) singles.push_back(run_world(sequence_, seeds, w));
  // A byte of the last transfer's output, read at the end, that only the
  // two limits together give.
  const size_t end = seen.size() - judged_ranges().size();
  uint32_t at = UINT32_MAX;
  for (uint32_t i = 0x14414e00 - ARENA; i < 0x14415000 - ARENA && at == UINT32_MAX; ++i) {
    bool alone = joined[end].bytes[i] == seen[end].bytes[i];
    for (const std::vector<Observation>& single : singles)
      alone = alone || single[end].bytes[i] == joined[end].bytes[i];
    if (!alone && seen[end].allowed[i].any) at = i;
  }
  ASSERT_NE(at, UINT32_MAX) << "no byte that only the two limits together give";
  const WorldsVerdict v = judge_by_worlds(sequence_, seeds, &seen);
  EXPECT_EQ(v.loose_after, 0u);
  ExpectNoTwoFormsAtOnce(v);
  EXPECT_FALSE(seen[end].allowed[at].any);
  EXPECT_TRUE(seen[end].allowed[at].has(joined[end].bytes[at]))
      << "allowed: " << values(seen[end].allowed[at]);
}

// Two lists of the same two overlapping targets, each landing in an order
// of its own: the first list's outer target lands last, late, over the
// game's write between the lists (lost), and the second list's inner target
// starts from the bytes that left and lands last. A halving of the inner
// target then averages bytes that no world of one limit gives, nor of two.
TEST_F(SequenceJudge, ListsOfTwoTargetsApartAreJoinedWithTheListsBefore) {
  std::vector<Observation> seen =
      run(steps("two to=0x14400000 from=0x14401000 w=64 h=64 tw=32 th=32 boxes=8,6,14,16,7\n"
                "write to=0x144017a3 size=0x1 fill=bytes bytes=4f\n"
                "two to=0x14400000 from=0x14401000 w=64 h=64 tw=32 th=32 boxes=11,9,16,12,3\n"
                "transfer to=0x1440a100 from=0x14401000 w=32 h=32 tw=32 th=32 "
                "flags=0x2000020\n"),
          {}, 602057);
  const WorldSeeds seeds = judge_.world_seeds();
  ASSERT_EQ(seeds.twos.size(), 2u);
  const World hardware{{{Limit::TWO_APART, 0, false, true},
                        {Limit::LOST_WRITE, 1},
                        {Limit::TWO_APART, 2, false, false}}};
  const std::vector<Observation> world = run_world(sequence_, seeds, hardware);
  // The transfer's output, read at the end: a byte that world gives, the
  // judge let hold anything, and neither the software run nor any world of
  // one limit gives.
  std::vector<std::vector<Observation>> singles;
  for (const World& w : worlds_of(seeds))
    if (w.limits.size() == 1 && !w.limits[0].all) singles.push_back(run_world(sequence_, seeds, w));
  const size_t end = seen.size() - judged_ranges().size();
  uint32_t at = UINT32_MAX;
  for (uint32_t i = 0x1440a100 - ARENA; i < 0x1440a500 - ARENA && at == UINT32_MAX; ++i) {
    bool alone = world[end].bytes[i] == seen[end].bytes[i];
    for (const std::vector<Observation>& single : singles)
      alone = alone || single[end].bytes[i] == world[end].bytes[i];
    if (!alone && seen[end].allowed[i].any) at = i;
  }
  ASSERT_NE(at, UINT32_MAX) << "no byte that only the lists apart together give";
  const WorldsVerdict v = judge_by_worlds(sequence_, seeds, &seen);
  EXPECT_EQ(v.loose_after, 0u);
  EXPECT_FALSE(seen[end].allowed[at].any);
  EXPECT_TRUE(seen[end].allowed[at].has(world[end].bytes[at]))
      << "at " << std::hex << ARENA + at << ": " << unsigned(world[end].bytes[at]) << " not among "
      << values(seen[end].allowed[at]);
}

// Three limits at once (a generated sequence, seed 8600288 of its day):
// two lists of the same two overlapping targets apart, the first list's
// first target landing last, and the game's write between them lost under
// the picture a read lands. A byte of the read after them that only all
// three together give is held to it, not left out as no world of one or two
// limits gives it.
TEST_F(SequenceJudge, EveryCombinationOfTheLimitsThatMeetASequenceIsAWorld) {
  const std::vector<Step> made = steps(
      "draw to=0x14400000 w=32 h=32 boxes=12,2,14,12,6;10,9,14,13,6;15,9,16,10,2\n"
      "transfer to=0x14403000 from=0x14400000 w=32 h=32 fmt=2 tw=32 th=32 flags=0x2000\n"
      "host to=0x1440416d size=0x1 fill=mark\n"
      "two to=0x14400000 from=0x14400000 w=64 h=48 tw=32 th=32 boxes=14,13,16,16,2;6,15,14,16,6\n"
      "draw to=0x1441f400 w=64 h=64 fmt=2 boxes=15,0,16,11,0;14,10,16,13,5;5,13,11,14,0\n"
      "transfer to=0x14404230 from=0x14400000 w=64 h=48 fmt=2 tw=64 th=48 flags=0x1002020\n"
      "read to=0x14404230 size=0xc00\n"
      "draw to=0x14400000 w=64 h=48 boxes=12,11,13,14,0;0,7,12,15,4\n"
      "transfer to=0x14400360 from=0x14400000 w=64 h=48 fmt=1 tw=64 th=48 flags=0x1000\n"
      "read to=0x14400000 size=0x3000\n"
      "draw to=0x14400000 w=64 h=48 boxes=9,2,12,13,0;7,0,12,14,3;4,6,16,8,0\n"
      "host to=0x14402190 size=0x800 fill=under\n"
      "copy to=0x14418400 from=0x14400000 size=0x3000 width=0x800 iwidth=0x800\n"
      "sample to=0x14400000 from=0x14418400 w=64 h=48 tw=64 th=48 boxes=2,6,3,9,6\n"
      "save\n"
      "free to=0x144035b0 size=0x400\n"
      "read to=0x14418260 size=0x4b0\n"
      "transfer to=0x14407c00 from=0x14400000 w=64 h=48 fmt=4 tw=64 th=48 flags=0x4000\n"
      "host to=0x14403000 size=0x1000 fill=mark\n"
      "two to=0x14400000 from=0x14400000 w=64 h=48 tw=32 th=32 boxes=15,7,16,15,7;1,2,4,15,4\n"
      "write to=0x14400000 size=0x1000 value=0x40651145 fill=random\n"
      "churn value=resolution\n"
      "fill to=0x1441f400 size=0x2000 width=0x10 value=0x91d572ae\n"
      "churn value=held\n"
      "read to=0x14400000 size=0x3000\n"
      "flush to=0x14400000 size=0x1382\n"
      "draw to=0x14406400 w=32 h=32 fmt=3 boxes=15,15,16,16,1\n"
      "draw to=0x14400000 w=32 h=32 boxes=7,5,12,6,2;9,13,15,16,4;3,3,7,15,2\n"
      "transfer to=0x14400370 from=0x14400000 w=32 h=32 fmt=1 tw=32 th=32 flags=0x1000\n"
      "read to=0x14400000 size=0x1000\n");
  ASSERT_EQ(made.size(), 30u);
  std::vector<Observation> seen = run(made, {}, 8600288);
  const Sequence& q = sequence_;
  const WorldSeeds seeds = judge_.world_seeds();
  ASSERT_EQ(q.steps[3].op, Op::Two);
  ASSERT_EQ(q.steps[19].op, Op::Two);
  ASSERT_EQ(q.steps[20].op, Op::Write);
  std::vector<std::vector<Observation>> fewer;
  for (const World& w : worlds_of(seeds)) fewer.push_back(run_world(sequence_, seeds, w));
  struct Given {
    size_t read, at;
    uint8_t value;
  };
  std::vector<Given> only_three;
  for (const bool second_first_last : {false, true}) {
    const World three{{{Limit::TWO_APART, 3, false, true},
                       {Limit::TWO_APART, 19, false, second_first_last},
                       {Limit::LOST_WRITE, 20}}};
    const std::vector<Observation> world = run_world(sequence_, seeds, three);
    // Of two of the three too.
    for (size_t a = 0; a < 3; ++a)
      for (size_t b = a + 1; b < 3; ++b)
        fewer.push_back(run_world(sequence_, seeds, {{three.limits[a], three.limits[b]}}));
    for (size_t r = 0; r < seen.size(); ++r)
      for (size_t i = 0; i < seen[r].bytes.size(); ++i) {
        if (!seen[r].allowed[i].any || world[r].bytes[i] == seen[r].bytes[i]) continue;
        bool alone = false;
        for (const std::vector<Observation>& f : fewer)
          alone = alone || f[r].bytes[i] == world[r].bytes[i];
        if (!alone) only_three.push_back({r, i, world[r].bytes[i]});
      }
  }
  ASSERT_FALSE(only_three.empty()) << "no byte that only the three limits together give";
  const WorldsVerdict v = judge_by_worlds(sequence_, seeds, &seen);
  EXPECT_EQ(v.loose_after, 0u);
  for (const Given& g : only_three) {
    const ByteSet& allowed = seen[g.read].allowed[g.at];
    EXPECT_TRUE(allowed.has(g.value) && !allowed.any)
        << "at " << std::hex << seen[g.read].address + g.at << ": " << unsigned(g.value)
        << " not among " << values(allowed);
  }
}

// Two targets of one list at one address, the game's write of the bytes
// they left, then a halving of them: with the second landing last and the
// write lost, the halving reads the second's bytes from before the list
// where only the first drew. Neither limit alone moves what the read finds
// (the write gives the first's bytes back, or the first lands over the
// second): only their join does, and it runs all the same.
TEST_F(SequenceJudge, AJoinOfLimitsIsRunWhereNoLimitAloneMovesAByte) {
  std::vector<Observation> seen = run(
      steps("two to=0x14403300 from=0x14403300 w=64 h=64 fmt=2 tw=64 th=32 "
            "boxes=2,12,13,15,1;13,12,14,15,7;3,15,12,16,4\n"
            "write to=0x14403300 size=0xd00 fill=same\n"
            "transfer to=0x144153a0 from=0x14403300 w=57 h=58 fmt=1 tw=32 th=64 tfmt=3 "
            "flags=0x2001300\n"
            "read to=0x144153a0 size=0x800\n"),
      {}, 44);
  const WorldSeeds seeds = judge_.world_seeds();
  const World join{{{Limit::TWO_APART, 0, false, false}, {Limit::LOST_WRITE, 1}}};
  const std::vector<Observation> world = run_world(sequence_, seeds, join);
  std::vector<std::vector<Observation>> alone;
  for (const World& w : worlds_of(seeds)) alone.push_back(run_world(sequence_, seeds, w));
  ASSERT_EQ(seen[0].step, 3u);  // the read; the end's looks follow
  size_t only_joined = 0;
  for (size_t i = 0; i < seen[0].bytes.size(); ++i) {
    if (world[0].bytes[i] == seen[0].bytes[i]) continue;
    bool single = false;
    for (const std::vector<Observation>& a : alone) single |= a[0].bytes[i] != seen[0].bytes[i];
    ASSERT_FALSE(single) << "a limit alone moves the byte at " << i;
    ++only_joined;
  }
  ASSERT_GT(only_joined, 0u) << "the join moves nothing";
  judge_by_worlds(sequence_, seeds, &seen);
  for (size_t i = 0; i < seen[0].bytes.size(); ++i) {
    const ByteSet& allowed = seen[0].allowed[i];
    EXPECT_TRUE(allowed.has(world[0].bytes[i]) && !allowed.any)
        << "at " << std::hex << seen[0].address + i << ": " << unsigned(world[0].bytes[i])
        << " not among " << values(allowed);
  }
}

// A transfer writing over part of a picture may land it whole first: the
// game's write elsewhere under it, not flushed yet, may be lost, whatever
// its flush says after.
TEST_F(SequenceJudge, ATransferOverPartOfAPictureMayLandItWhole) {
  std::vector<uint8_t> picture;
  const std::vector<Observation> seen =
      run(steps("draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
                "write to=0x14400100 size=0x10 fill=value value=0x33\n"
                "transfer from=0x14408000 to=0x14402000 w=32 h=32 tw=32 th=32 flags=0x8\n"
                "flush to=0x14400100 size=0x10\n"
                "read to=0x14400000 size=0x4000\n"),
          [&](uint32_t i) {
            if (i == 0) picture.assign(guest_ptr(T + 0x100), guest_ptr(T + 0x110));
          });
  ASSERT_EQ(seen[0].address, T);
  std::vector<Observation> hardware = seen;
  for (Observation& o : hardware) o.allowed.clear();
  for (uint32_t i = 0; i < 0x10; ++i) hardware[0].bytes[0x100 + i] = picture[i];
  ASSERT_NE(hardware[0].bytes, seen[0].bytes);
  EXPECT_EQ(judge_sequence(sequence_, seen, hardware), "");
  bool named = false;
  for (const World& w : worlds_of(judge_.world_seeds()))
    named |= w.limits[0].kind == Limit::LOST_WRITE && w.limits[0].step == 1;
  EXPECT_TRUE(named) << "the write's lost world was dropped at its flush";
}

// A generated sequence (seed 143 of its day) whose limits are too many for
// every combination within 256 worlds: a limit that moves a byte is joined
// with each other limit too, one that moves nothing alone (a write lost
// under a picture with the flush of another write kept).
TEST_F(SequenceJudge, PastTheBoundAMovingLimitIsJoinedWithEachOther) {
  const std::vector<Step> made = steps(
      "copy to=0x14405000 from=0x14403000 size=0x2000 width=0x800 iwidth=0x800\n"
      "transfer to=0x1440f100 from=0x14405000 w=64 h=32 tw=64 th=32 flags=0x2000020\n"
      "write to=0x1440f510 size=0x20 value=0xa29361b2 fill=random\n"
      "transfer to=0x1440f4f0 from=0x14400000 w=8 h=12 fmt=4 tw=8 th=12 flags=0x1004020\n"
      "gxflush to=0x1440f510 size=0x20\n"
      "read to=0x1440f100 size=0x800\n"
      "host to=0x1440d2a0 size=0x200 value=0xd2e78822 fill=random\n"
      "dma to=0x14400000 from=0x1441c600 size=0x1000\n"
      "draw to=0x14415100 w=64 h=48 boxes=14,8,15,12,5;10,6,15,12,2\n"
      "copy to=0x1440f100 from=0x14415100 size=0x3000 width=0x800 iwidth=0x800\n"
      "sample to=0x14400000 from=0x14410900 w=32 h=32 tw=32 th=32 boxes=3,7,13,9,0;9,8,11,14,7\n"
      "read to=0x1440f4d9 size=0x9\n"
      "transfer to=0x1440c480 from=0x14415100 w=64 h=14 fmt=1 tw=64 th=46 flags=0x1000\n"
      "write to=0x14403000 size=0x2000 value=0x554a4946 fill=random\n"
      "churn value=batches\n"
      "gxflush to=0x14403000 size=0x2000\n"
      "transfer to=0x14405000 from=0x14403000 w=64 h=32 tw=64 th=32\n"
      "copy to=0x14405000 from=0x14400000 size=0x2000\n"
      "dma to=0x1441c600 from=0x1441c620 size=0x800\n"
      "copy to=0x14405000 from=0x14415100 size=0x3000 width=0x800 iwidth=0x800\n"
      "write to=0x144073c4 size=0x28 value=0xb75e18e2 fill=random\n"
      "flush to=0x14407000 size=0x1000\n"
      "sample to=0x14415100 from=0x14405000 w=64 h=48 tw=64 th=48 boxes=0,0,16,16,0\n"
      "draw to=0x14403000 w=64 h=64 fmt=4 boxes=4,10,8,12,7;0,15,8,16,7;10,11,13,13,2\n"
      "write to=0x14415100 size=0x3000 value=0xa797af56 fill=random\n"
      "draw to=0x14415100 w=64 h=48 boxes=10,10,12,15,5;10,3,11,10,5\n"
      "copy to=0x14405000 from=0x14415100 size=0x3000 width=0x800 iwidth=0x800\n"
      "transfer to=0x1440f100 from=0x14405000 w=64 h=48 tw=64 th=48 flags=0x2000020\n"
      "transfer to=0x14405000 from=0x14400000 w=64 h=64 fmt=1 tw=64 th=64 tfmt=3 flags=0x1320\n");
  std::vector<Observation> seen = run(made, {}, 143);
  const WorldSeeds seeds = judge_.world_seeds();
  const World both{{{Limit::LOST_WRITE, 24}, {Limit::KEPT_FLUSH, 21}}};
  const std::vector<Observation> world = run_world(sequence_, seeds, both);
  std::vector<std::pair<size_t, size_t>> moved;
  for (size_t r = 0; r < seen.size(); ++r)
    for (size_t i = 0; i < seen[r].bytes.size(); ++i)
      if (seen[r].allowed[i].any && world[r].bytes[i] != seen[r].bytes[i]) moved.push_back({r, i});
  ASSERT_FALSE(moved.empty());
  const WorldsVerdict v = judge_by_worlds(sequence_, seeds, &seen, nullptr, 256, 256);
  EXPECT_EQ(v.loose_after, 0u);
  for (const auto& [r, i] : moved)
    EXPECT_TRUE(seen[r].allowed[i].has(world[r].bytes[i]) && !seen[r].allowed[i].any)
        << "at " << std::hex << seen[r].address + i << ": " << unsigned(world[r].bytes[i])
        << " not among " << values(seen[r].allowed[i]);
}

// Seed 9000371's steps: fourteen limits meet them.
const std::string FOURTEEN_LIMITS =
    "draw to=0x14416d00 w=32 h=32 boxes=6,13,12,15,7\n"
    "copy to=0x14401fc0 from=0x14416d00 size=0x1000 width=0x400 iwidth=0x400\n"
    "draw to=0x14411500 w=32 h=32 boxes=7,2,11,16,3\n"
    "copy to=0x14400f00 from=0x14411500 size=0x1000 width=0x400 gap=0x400 iwidth=0x400\n"
    "sample to=0x14411500 from=0x14401fc0 w=32 h=32 tw=32 th=32 boxes=0,0,16,16,0\n"
    "write to=0x14416ac0 size=0x380 value=0x151b4560 fill=random\n"
    "read to=0x14417570 size=0x100\n"
    "flush to=0x14416000 size=0xd00\n"
    "transfer to=0x14417d00 from=0x14416d00 w=32 h=32 fmt=1 tw=32 th=32 flags=0x1000\n"
    "flush to=0x144169e6 size=0x701\n"
    "churn value=targets\n"
    "flush to=0x144167c0 size=0x8c1\n"
    "transfer to=0x1441a9e0 from=0x14416d00 w=14 h=56 fmt=2 tw=14 th=32 flags=0x2002020\n"
    "draw to=0x14416d00 w=32 h=32 boxes=11,8,12,16,0;11,3,15,11,0\n"
    "transfer to=0x14416dc0 from=0x14416d00 w=32 h=32 fmt=1 tw=32 th=32 flags=0x1000\n"
    "read to=0x14416d00 size=0x1000\n"
    "draw to=0x14416d00 w=32 h=32 boxes=1,10,9,14,6;5,6,13,8,5\n"
    "copy to=0x14407100 from=0x14416d00 size=0xf80 width=0x400 iwidth=0x400\n"
    "transfer to=0x14400f00 from=0x14407100 w=32 h=32 tw=32 th=32 flags=0x2000020\n"
    "copy to=0x14400f00 from=0x14407100 size=0x1000\n"
    "sample to=0x1441c800 from=0x14407100 w=64 h=64 tw=32 th=32 boxes=5,7,12,12,0;10,9,13,10,2\n"
    "transfer to=0x14400f00 from=0x1f5ff7b0 w=32 h=40 tw=32 th=40 tfmt=2 flags=0x2000200\n"
    "read to=0x1f5f5a50 size=0x280\n"
    "depth to=0x1441c800 from=0x1440d100 w=64 h=64 boxes=6,14,14,15,1\n"
    "transfer to=0x14417d00 from=0x1440ee52 w=64 h=32 fmt=1 tw=64 th=32 flags=0x1000\n"
    "depth to=0x1441c800 from=0x1440d100 w=64 h=64 boxes=13,10,14,13,2\n"
    "draw to=0x1441c800 w=64 h=64 boxes=12,0,15,2,2;0,4,7,6,5\n"
    "read to=0x14416a90 size=0x4e0\n"
    "write to=0x14416d00 size=0x300 value=0x7b3e9c21 fill=random\n"
    "read to=0x14416d00 size=0x1000\n"
    "draw to=0x14416d00 w=32 h=32 boxes=5,7,9,10,7\n"
    "transfer to=0x14417d00 from=0x14416d00 w=32 h=32 fmt=1 tw=32 th=32 flags=0x1000\n";

// A generated sequence (seed 9000371) with fourteen limits: two writes each
// lost or unseen, alone and together, two kept flushes in both forms and
// together, an unread depth buffer in both forms: over 400 combinations
// that may hold at once, and of those of the limits whose worlds move a
// byte, with the joins of each with the others, over 256 too. Those run,
// the worlds settle every byte its reads and the screen may show.
TEST_F(SequenceJudge, FourteenLimitsJoinedEveryWaySettleEveryByte) {
  const std::string& text = FOURTEEN_LIMITS;
  std::vector<Observation> seen;
  std::vector<Observation> looks = screen_looks(text, &seen, 9000371);
  const WorldSeeds seeds = judge_.world_seeds();
  ASSERT_EQ(worlds_of(seeds).size(), 14u);
  const WorldsVerdict v = judge_by_worlds(sequence_, seeds, &seen, &looks);
  EXPECT_GT(v.loose_before, 0u);
  EXPECT_EQ(v.loose_after + v.screen_after, 0u) << ::testing::PrintToString(v.why);
}

// Past the bound for the joins of every limit that moves a byte (288 of
// them in these steps), those of the limits that move a byte that may hold
// anything alone are joined, each with each other limit and with every
// limit of the other kinds before it.
TEST_F(SequenceJudge, PastTheMovingBoundTheLimitsThatMoveALooseByteAreJoined) {
  const std::string& text = FOURTEEN_LIMITS;
  std::vector<Observation> seen;
  std::vector<Observation> looks = screen_looks(text, &seen, 9000371);
  const WorldSeeds seeds = judge_.world_seeds();
  const WorldsVerdict v = judge_by_worlds(sequence_, seeds, &seen, &looks, 256, 150);
  EXPECT_GT(v.loose_before, 0u);
  EXPECT_EQ(v.loose_after + v.screen_after, 0u) << ::testing::PrintToString(v.why);
  EXPECT_LE(v.worlds, 151u + worlds_of(seeds).size());
  ExpectNoTwoFormsAtOnce(v);
}

// A halving of rows a write not flushed lies under (the noise), whose
// bytes may hold anything, shown on the screen through a screen transfer
// (32 x 4 RGB8 at 0x1440a000); then the game writes the buffer's first
// bytes without a flush, and a VBlank. Both are filled over after, so that
// no read finds what they held.
const std::string SHOWN_NOISE =
    NOISE +
    "transfer from=0x14403e00 to=0x14410000 w=64 h=8 tw=64 th=8 flags=0x2000002\n"
    "transfer from=0x14410000 to=0x1440a000 w=32 h=4 tw=32 th=4 fmt=1 flags=0x1000\n"
    "fill to=0x14410000 size=0x800 width=0x20 value=0x0\n"
    "write to=0x1440a000 size=0x20 fill=value value=0x33\n"
    "vblank\n"
    "fill to=0x1440a000 size=0x180 width=0x20 value=0x0\n";

// Where the judge lets the screen show anything of a buffer, the worlds
// hold each byte to what they give, as they do a read's, also where no read
// may find anything: the picture the transfer made in each, and after the
// game's write not flushed yet, that picture still (the presenter reads as
// the GPU does) or the write. Another value is a verdict naming the step
// and the buffer.
TEST_F(SequenceJudge, WorldsHoldTheBytesTheScreenMayShow) {
  std::vector<Observation> seen;
  std::vector<Observation> looks = screen_looks(SHOWN_NOISE, &seen);
  constexpr uint32_t transfer = 4, vblank = 7, buffer = 0x1440a000, bytes = 32 * 4 * 3;
  uint64_t any = 0;
  for (const Observation& o : looks)
    for (const ByteSet& a : o.allowed) any += a.any;
  ASSERT_GT(any, 0u) << "the case must let the screen show anything";
  for (const Observation& o : seen)
    for (size_t i = 0; i < o.allowed.size(); ++i)
      ASSERT_FALSE(o.allowed[i].any) << "a read may find anything at " << std::hex << o.address + i;
  const std::vector<Observation> judged = looks;
  const WorldSeeds seeds = judge_.world_seeds();
  const WorldsVerdict v = judge_by_worlds(sequence_, seeds, &seen, &looks);
  EXPECT_EQ(v.screen_before, any);
  EXPECT_EQ(v.screen_after, 0u);
  for (const Observation& o : looks)
    for (const ByteSet& a : o.allowed) ASSERT_FALSE(a.any) << "at step " << o.step + 1;
  // A world moved what the screen shows: the limits are joined too.
  EXPECT_TRUE(std::any_of(v.run.begin(), v.run.end(),
                          [](const World& w) { return w.limits.size() > 1; }));
  auto look = [](const std::vector<Observation>& from, uint32_t step) {
    const Observation* found = nullptr;
    for (const Observation& o : from)
      if (o.address == buffer && o.step <= step) found = &o;
    return found;
  };
  // Each value allowed where the judge let the screen show anything is one
  // the software run or a world run shows at that step, its picture under
  // a write not flushed yet among them.
  std::vector<std::vector<Observation>> shown(1);
  run_world(sequence_, seeds, World{}, &shown[0]);
  for (const World& w : v.run) run_world(sequence_, seeds, w, &shown.emplace_back());
  for (size_t k = 0; k < looks.size(); ++k)
    for (size_t i = 0; i < looks[k].allowed.size(); ++i) {
      if (!judged[k].allowed[i].any) continue;
      const ByteSet& a = looks[k].allowed[i];
      for (uint8_t n = 0; n < a.n; ++n) {
        bool given = false;
        for (const std::vector<Observation>& l : shown) {
          // The run's looks that stand at the step: its last there.
          uint32_t last = 0;
          for (const Observation& o : l)
            if (o.address == looks[k].address && o.step <= looks[k].step) last = o.step;
          for (const Observation& o : l)
            given |= o.address == looks[k].address && o.step == last && o.bytes[i] == a.v[n];
        }
        EXPECT_TRUE(given) << "step " << looks[k].step + 1 << ", byte " << i << ": " << values(a);
      }
    }
  // What the lost write's world shows: the halving of the picture alone.
  std::vector<Observation> lost_looks;
  run_world(sequence_, seeds, {{{Limit::LOST_WRITE, 1}}}, &lost_looks);
  const Observation *lost = look(lost_looks, transfer), *software = look(judged, transfer);
  ASSERT_NE(lost, nullptr);
  ASSERT_NE(software, nullptr);
  ASSERT_EQ(lost->bytes.size(), bytes);
  ASSERT_NE(lost->bytes, software->bytes) << "the case cannot tell the world from the software run";
  // The picture under the write, and the write; a byte past the write that
  // the judge let show anything, with a value neither look allows.
  std::vector<uint8_t> written = lost->bytes;
  std::fill(written.begin(), written.begin() + 0x20, 0x33);
  uint32_t at = 0x20;
  while (at < bytes && !software->allowed[at].any) ++at;
  ASSERT_LT(at, bytes);
  std::vector<uint8_t> outside = lost->bytes;
  for (uint8_t x = 0;; ++x)
    if (!look(looks, transfer)->allowed[at].has(x) && !look(looks, vblank)->allowed[at].has(x)) {
      outside[at] = x;
      break;
    }
  struct Shown {
    const char* name;
    uint32_t step;
    std::vector<uint8_t> bytes;
    bool passes;
  };
  const Shown cases[] = {
      {"the software renderer's picture", transfer, software->bytes, true},
      {"the lost write's world's picture", transfer, lost->bytes, true},
      {"that picture over the write not flushed yet", vblank, lost->bytes, true},
      {"the software renderer's picture over it", vblank, software->bytes, true},
      {"the write over it", vblank, written, true},
      {"a byte no world gives", transfer, outside, false},
      {"a byte no world gives, later", vblank, outside, false},
  };
  for (const Shown& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string verdict =
        judge_screens(sequence_, looks, {{c.step, buffer, c.bytes, {}, {}, {}, {}}});
    if (c.passes) {
      EXPECT_EQ(verdict, "");
      continue;
    }
    EXPECT_NE(verdict.find("step " + std::to_string(c.step + 1) + " "), std::string::npos)
        << verdict;
    EXPECT_NE(verdict.find("1440a000"), std::string::npos) << verdict;
  }
  // With no world run, the software run's own looks stand: its picture
  // under the write not flushed yet too, but not the lost write's world's.
  setenv("QM_SEQUENCE_WORLDS", "none", 1);
  std::vector<Observation> alone = judged;
  judge_by_worlds(sequence_, seeds, &seen, &alone);
  unsetenv("QM_SEQUENCE_WORLDS");
  EXPECT_EQ(judge_screens(sequence_, alone, {{vblank, buffer, software->bytes, {}, {}, {}, {}}}),
            "");
  EXPECT_NE(judge_screens(sequence_, alone, {{vblank, buffer, lost->bytes, {}, {}, {}, {}}}), "");
}

// A screen byte the worlds cannot settle (the noise of nine writes, each
// lost or unseen on its own: more combinations of them than are run) fails
// the run: it is told with its step, its buffer and why.
TEST_F(SequenceJudge, AScreenByteTheWorldsLeaveFreeIsTold) {
  std::string writes;
  for (int k = 0; k < 9; ++k) {
    char line[96];
    snprintf(line, sizeof line, "write to=0x%08x size=0x10 fill=value value=0x%x\n",
             0x14403f00 + k * 0x18, 0x30 + k);
    writes += line;
  }
  std::vector<Observation> seen;
  std::vector<Observation> looks = screen_looks(
      "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n" + writes +
          "read to=0x14400000 size=0x4000\n"
          "transfer from=0x14403e00 to=0x14410000 w=64 h=8 tw=64 th=8 flags=0x2000002\n"
          "transfer from=0x14410000 to=0x1440a000 w=32 h=4 tw=32 th=4 fmt=1 flags=0x1000\n",
      &seen);
  const WorldsVerdict v = judge_by_worlds(sequence_, judge_.world_seeds(), &seen, &looks);
  ASSERT_GT(v.screen_after, 0u);
  uint64_t left = 0;
  for (const Observation& o : looks)
    for (const ByteSet& a : o.allowed) left += a.any;
  EXPECT_EQ(left, v.screen_after);
  bool told = false;
  for (const std::string& why : v.why)
    told |= why.find("screen") != std::string::npos && why.find("1440a000") != std::string::npos &&
            why.find("step 13:") != std::string::npos &&
            why.find("more combinations") != std::string::npos;
  EXPECT_TRUE(told) << ::testing::PrintToString(v.why);
}

std::vector<Observation> SequenceJudge::screen_looks(const std::string& text,
                                                    std::vector<Observation>* seen,
                                                    uint64_t seed) {
  Sequence q;
  q.steps = steps(text);
  ScreenRecord record;
  record.start(q);
  *seen = run(
      q.steps,
      [&](uint32_t i) {
        if (screen_due(q.steps[i])) record.after(judge_, i);
      },
      seed);
  return record.looks();
}

}  // namespace

// The screen against guest memory: what the software child records of a
// buffer at each transfer and VBlank, and a picture the presenter would
// take for it, stale or right, at each of those steps.
TEST_F(SequenceJudge, TheScreensPictureIsHeldToTheBuffersBytes) {
  constexpr uint32_t SCREEN = ARENA + 0x20000, BYTES = 64 * 64 * 3;
  struct ScreenCase {
    const char* name;
    std::string text;
    uint32_t step;        // the step after which the presenter looks
    uint32_t picture_of;  // the step whose bytes of the buffer it shows
    uint32_t address, size;
    bool passes;
  };
  // Shown, then transferred into again from a target over it, then a
  // VBlank; the game's write into a shown buffer, not flushed yet.
  const std::string again =
      "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
      "transfer from=0x14400000 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x1000\n"
      "draw to=0x1441ff00 w=64 h=64 boxes=0,0,64,64,2\n"
      "transfer from=0x1441ff00 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x1000\n"
      "vblank\n";
  const std::string written =
      "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
      "transfer from=0x14400000 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x1000\n"
      "write to=0x14420100 size=0x100 fill=value value=0x33\n"
      "vblank\n";
  const ScreenCase cases[] = {
      {"the picture a transfer made", again, 1, 1, SCREEN, BYTES, true},
      {"the newer picture", again, 3, 3, SCREEN, BYTES, true},
      {"the older picture after a transfer over it", again, 3, 1, SCREEN, BYTES, false},
      {"the older picture at a later VBlank", again, 4, 1, SCREEN, BYTES, false},
      {"a part of the picture", again, 4, 3, SCREEN, BYTES / 2, true},
      {"a picture larger than any transfer there made", again, 4, 3, SCREEN, BYTES + 3, false},
      {"a picture where no transfer made one", again, 1, 1, SCREEN + 0x100, 0x100, false},
      {"the picture over a write not flushed yet", written, 3, 1, SCREEN, BYTES, true},
      {"the write not flushed yet", written, 3, 3, SCREEN, BYTES, true},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Observation> want;
    std::vector<std::vector<uint8_t>> memory;
    const std::vector<Step> made = steps(c.text);
    run(made, [&](uint32_t i) {
      memory.push_back(qmtest::get_guest(c.address, c.size));
      if (made[i].op == Op::Transfer || made[i].op == Op::VBlank)
        want.push_back(judge_.shown(i, SCREEN, BYTES));
    });
    ASSERT_EQ(memory.size(), made.size());
    const std::vector<Observation> got = {
        {c.step, c.address, memory[c.picture_of], {}, {}, {}, {}}};
    const std::string verdict = judge_screens(sequence_, want, got);
    if (c.passes) {
      EXPECT_EQ(verdict, "");
    } else {
      EXPECT_NE(verdict, "");
      EXPECT_NE(verdict.find("step " + std::to_string(c.step + 1) + " "), std::string::npos)
          << verdict;
    }
  }
}
