// Pictures held in host memory: what lands stamps its pages, what is held
// is counted while held and no longer once landed, so that the bound on
// held bytes never lands a picture that still fits under it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "render/pica_guest_pictures.h"
#include "render/render.h"
#include "runtime/runtime.h"

namespace {

class HeldPictures : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
  void SetUp() override {
    pica_held_drop_all();
    pica_pending_publish({});
  }
  void TearDown() override {
    pica_held_drop_all();
    pica_pending_publish({});
  }

  // Holds a picture of `value` bytes over [start, end), made over what
  // guest memory holds now; with `line` and `gap`, one that writes only
  // lines of `line` bytes with `gap` bytes between them, as a copy's.
  static void hold(uint32_t start, uint32_t end, uint8_t value, uint32_t line = 0,
                   uint32_t gap = 0) {
    take(make(start, end), value, line, gap);
  }
  // A picture made now, on its way; later held.
  static PicaPendingPicture make(uint32_t start, uint32_t end) {
    PicaPendingPicture p{start, end, 0};
    p.mark = pica_game_log_picture(start, end, &p.base);
    return p;
  }
  static void take(PicaPendingPicture p, uint8_t value, uint32_t line = 0, uint32_t gap = 0) {
    const uint32_t size = p.end - p.start, run = line ? line : size, stride = run + gap;
    pica_held_take(p.start, p.end, p.mark, p.base, [&](uint8_t* out) {
      for (uint32_t at = 0; at < size; at += stride)
        memset(out + at, value, std::min(run, size - at));
    });
    p.base.reset();
    publish();
  }
  // As a renderer does after every entry that may land a picture: the held
  // ones, and `others` still on their way.
  static void publish(const std::vector<PicaPendingPicture>& others = {}) {
    std::vector<PicaPendingPicture> pending = others;
    pica_held_pending(&pending);
    pica_pending_publish(pending);
  }
  static void land(uint32_t start, uint32_t end) {
    pica_held_land(start, end);
    publish();
  }
  static size_t count(uint32_t start, uint32_t end, uint8_t value) {
    return size_t(std::count(guest_ptr(start), guest_ptr(end), value));
  }
};

// Copies of the bytes elsewhere (texture caches, targets that sync with
// guest memory) learn of a landing by the page stamps: each page it writes
// is stamped, the first and the last.
TEST_F(HeldPictures, ALandingStampsThePagesItWrites) {
  constexpr uint32_t kStart = 0x14000800, kEnd = 0x14003800;
  memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
  hold(kStart, kEnd, 0x5C);
  const uint32_t before = native_page_generation();
  pica_held_land(kStart, kEnd);
  EXPECT_EQ(count(kStart, kEnd, 0x5C), kEnd - kStart);
  for (uint32_t at : {kStart, kStart + 0x1000, kEnd - 1})
    EXPECT_TRUE(native_pages_written_since(at, at + 1, before)) << std::hex << at;
  EXPECT_EQ(pica_held_count(), 0u);
}

// The bound counts what is held now: pictures that landed, whole or in part,
// no longer count, so a small picture held while far more than the bound
// comes and goes stays held (and the game's write under it, not flushed
// yet, stays too) until its own range is read.
TEST_F(HeldPictures, WhatLandedNoLongerCountsAgainstTheBound) {
  constexpr uint32_t kSmall = 0x14000000, kSmallEnd = kSmall + 0x1000;
  constexpr uint32_t kBig = 0x15000000, kBigBytes = 24u << 20;
  memset(guest_ptr(kSmall), 0xAB, kSmallEnd - kSmall);
  hold(kSmall, kSmallEnd, 0x5C);
  guest_ptr(kSmall)[0x10] = 0x77;  // the game's write, not flushed yet
  // 96 MiB in all, never more than 48 MiB held at once (96 MiB kept with
  // the bases): the second half of each goes when the next is taken.
  for (int i = 0; i < 4; ++i) {
    hold(kBig, kBig + kBigBytes, uint8_t(0x30 + i));
    pica_held_land(kBig, kBig + kBigBytes / 2);
    EXPECT_EQ(pica_held_count(), 2u) << i;
    pica_held_land(kBig + kBigBytes / 2, kBig + kBigBytes);
  }
  EXPECT_EQ(pica_held_count(), 1u);
  EXPECT_EQ(guest_ptr(kSmall)[0x10], 0x77) << "the small picture landed before its read";
  // Past the bound, the oldest lands at once.
  hold(kBig, kBig + (40u << 20), 0x40);
  hold(kBig + (40u << 20), kBig + (80u << 20), 0x41);
  EXPECT_EQ(pica_held_count(), 1u);
  EXPECT_EQ(count(kSmall, kSmallEnd, 0x5C), kSmallEnd - kSmall);
  EXPECT_EQ(count(kBig, kBig + (40u << 20), 0x40), 40u << 20);
}

// What is left of a picture after a part landed is judged against the bytes
// it was made over there, not those under the part that landed: a flush of
// bytes the game left as they were is no write, and the picture lands.
TEST_F(HeldPictures, WhatIsLeftAfterAPartLandedIsJudgedAgainstItsOwnBase) {
  constexpr uint32_t kStart = 0x14000000, kHalf = kStart + 0x1000, kEnd = kStart + 0x2000;
  memset(guest_ptr(kStart), 0xAB, kHalf - kStart);
  memset(guest_ptr(kHalf), 0xCD, kEnd - kHalf);
  hold(kStart, kEnd, 0x5C);
  land(kStart, kHalf);
  ASSERT_EQ(count(kStart, kHalf, 0x5C), kHalf - kStart);
  pica_game_flushed(kHalf, kEnd);  // its bytes as they were
  land(kHalf, kEnd);
  EXPECT_EQ(count(kHalf, kEnd, 0x5C), kEnd - kHalf);
}

// The game's write under a held picture that it flushes before the picture
// lands keeps its bytes; the rest gets the picture.
TEST_F(HeldPictures, ALandingKeepsWhatTheGameFlushedSince) {
  constexpr uint32_t kStart = 0x14000000, kEnd = kStart + 0x1000;
  memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
  hold(kStart, kEnd, 0x5C);
  memset(guest_ptr(kStart + 0x100), 0x77, 0x100);
  pica_game_flushed(kStart + 0x100, kStart + 0x200);
  land(kStart, kEnd);
  EXPECT_EQ(count(kStart + 0x100, kStart + 0x200, 0x77), 0x100u);
  EXPECT_EQ(count(kStart, kEnd, 0x5C), kEnd - kStart - 0x100);
}

// Two pictures on their way, the newer over part of the older, then the
// game writes under both without flushing, then both are held. The newer
// writes its own bytes over the older one's when it lands: taking it lands
// nothing of the older one over the game's write, which its flush then
// keeps. Where the newer leaves bytes alone (the gaps of a copy's lines),
// the older one still lands.
TEST_F(HeldPictures, ANewerHeldPictureTakesOverTheOlderOnesBytesUnderIt) {
  constexpr uint32_t kStart = 0x14000000, kOverlap = kStart + 0x1000, kOlderEnd = kStart + 0x2000,
                     kEnd = kStart + 0x3000, kWrite = kStart + 0x1800;
  struct Case {
    const char* name;
    uint32_t line, gap;  // of the newer one (0: all of it)
  };
  for (const Case& c : {Case{"whole", 0, 0}, Case{"lines", 0x100, 0x100}}) {
    SCOPED_TRACE(c.name);
    memset(guest_ptr(kStart), 0xAB, kEnd - kStart);
    const PicaPendingPicture older = make(kStart, kOlderEnd), newer = make(kOverlap, kEnd);
    publish({older, newer});
    guest_ptr(kWrite)[0] = 0x3E;  // the game's write, not flushed yet
    take(older, 0x11);
    take(newer, 0x22, c.line, c.gap);
    EXPECT_EQ(guest_ptr(kWrite)[0], 0x3E) << "taking the newer one landed the older one";
    pica_game_flushed(kWrite, kWrite + 1);
    land(kStart, kEnd);
    EXPECT_EQ(guest_ptr(kWrite)[0], 0x3E);
    EXPECT_EQ(count(kStart, kOverlap, 0x11), kOverlap - kStart);
    const uint32_t stride = c.line ? c.line + c.gap : kEnd - kOverlap;
    const uint32_t run = c.line ? c.line : stride;
    for (uint32_t at = kOverlap; at < kEnd; at += stride) {
      const uint32_t written = count(at, at + run, 0x22) + (at <= kWrite && kWrite < at + run);
      EXPECT_EQ(written, run) << std::hex << at;
      if (run < stride) {
        EXPECT_EQ(count(at + run, at + stride, at < kOlderEnd ? 0x11 : 0xAB), stride - run)
            << std::hex << at;
      }
    }
    EXPECT_EQ(pica_held_count(), 0u);
  }
}

// A copy's picture with gaps writes its lines only: a byte the game changed
// in a gap is none of the picture's, and a flush over it and over unchanged
// bytes of a line is no write, wherever the flush starts (inside the
// picture, at its first byte, before it: a game flushing its whole buffer).
// The lines stand while the picture is being made and once published, also
// once the picture is held, and once a part of it has landed (the piece
// left starts inside a line, yet its lines are the copy's).
TEST_F(HeldPictures, AFlushThatChangedOnlyACopysGapsIsNoWriteOverIt) {
  constexpr uint32_t kStart = 0x14000000, kLine = 0x100, kGap = 0x80, kLines = 8;
  constexpr uint32_t kEnd = kStart + kLines * (kLine + kGap) - kGap;
  constexpr uint32_t kGapByte = kStart + 5 * (kLine + kGap) + kLine + 0x10;
  const GxLines lines{kStart, kEnd, kLine, kLine + kGap};
  auto store = [](uint8_t* out) {
    for (uint32_t at = 0; at < kEnd - kStart; at += kLine + kGap) memset(out + at, 0x5C, kLine);
  };
  struct Flush {
    const char* name;
    uint32_t start, end;
  };
  const Flush flushes[] = {
      // Over the end of line 5, its gap (with the game's byte) and line 6's start.
      {"inside", kGapByte - 0x20, kGapByte + 0x90},
      {"from the first byte to inside", kStart, kGapByte + 0x90},
      {"from the first byte over all of it", kStart, kEnd},
      {"from before it to past it", kStart - 0x100, kEnd + 0x100},
  };
  enum class Way { MAKING, PENDING, HELD, HELD_PIECE };
  for (const Flush& f : flushes)
    for (const Way way : {Way::MAKING, Way::PENDING, Way::HELD, Way::HELD_PIECE}) {
      SCOPED_TRACE(testing::Message() << f.name << ", way " << int(way));
      memset(guest_ptr(kStart - 0x100), 0xAB, kEnd - kStart + 0x200);
      PicaPendingPicture p{kStart, kEnd, 0};
      p.mark = pica_game_log_picture(kStart, kEnd, &p.base, lines);
      p.lines = lines;
      if (way != Way::MAKING) publish({p});
      guest_ptr(kGapByte)[0] = 0x3E;  // the game's write, not flushed yet
      if (way == Way::HELD || way == Way::HELD_PIECE) {
        pica_held_take(kStart, kEnd, p.mark, p.base, store, lines);
        p.base.reset();
        publish();
        if (way == Way::HELD_PIECE) land(kStart, kStart + 0x40);
      }
      pica_game_flushed(f.start, f.end);
      if (way == Way::MAKING || way == Way::PENDING) {
        pica_store_picture(kStart, kEnd, p.mark, store, true);
        p.base.reset();
        publish();
      } else {
        land(kStart, kEnd);
      }
      EXPECT_EQ(guest_ptr(kGapByte)[0], 0x3E);
      EXPECT_EQ(count(kStart, kEnd, 0x5C), kLines * kLine) << "a flush kept the picture out";
    }
}

// The count is what the held pictures keep, each its bytes and its base,
// after every change: a newer picture cutting an older one to a piece or
// taking lines out of its middle, a fill forgetting those wholly under it.
TEST_F(HeldPictures, TheHeldCountIsWhatTheHeldPicturesKeep) {
  constexpr uint32_t kS = 0x14000000;
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Step {
    const char* name;
    std::function<void()> act;
    Ranges held;  // after it
  };
  auto forget = [](uint32_t start, uint32_t end) {
    pica_held_forget(start, end);
    publish();
  };
  memset(guest_ptr(kS - 0x1000), 0xAB, 0x5000);
  const Step steps[] = {
      {"an older picture", [] { hold(kS, kS + 0x2000, 0x11); }, {{kS, kS + 0x2000}}},
      {"a newer one over its second half",
       [] { hold(kS + 0x1000, kS + 0x3000, 0x22); },
       {{kS, kS + 0x1000}, {kS + 0x1000, kS + 0x3000}}},
      {"a copy's lines over the newer one's middle",
       [] { hold(kS + 0x1800, kS + 0x2800, 0x33, 0x100, 0x100); },
       {{kS, kS + 0x1000}, {kS + 0x1000, kS + 0x3000}, {kS + 0x1800, kS + 0x2800}}},
      {"a newer one over the older one's first half",
       [] { hold(kS - 0x800, kS + 0x800, 0x44); },
       {{kS - 0x800, kS + 0x800},
        {kS + 0x800, kS + 0x1000},
        {kS + 0x1000, kS + 0x3000},
        {kS + 0x1800, kS + 0x2800}}},
      {"the older one's piece forgotten under a fill",
       [&] { forget(kS + 0x800, kS + 0x1000); },
       {{kS - 0x800, kS + 0x800}, {kS + 0x1000, kS + 0x3000}, {kS + 0x1800, kS + 0x2800}}},
      {"a fill over part of one forgets none",
       [&] { forget(kS, kS + 0x2000); },
       {{kS - 0x800, kS + 0x800}, {kS + 0x1000, kS + 0x3000}, {kS + 0x1800, kS + 0x2800}}},
      {"all of them forgotten under a fill", [&] { forget(kS - 0x1000, kS + 0x4000); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    std::vector<PicaPendingPicture> held;
    pica_held_pending(&held);
    Ranges got;
    for (const PicaPendingPicture& p : held) got.push_back({p.start, p.end});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, step.held);
    uint64_t kept = 0;
    for (const auto& [start, end] : step.held) kept += 2 * uint64_t(end - start);
    EXPECT_EQ(pica_held_count(), step.held.size());
    EXPECT_EQ(pica_held_bytes(), kept);
  }
}

// Once the held pictures are gone, however they went, nothing is counted
// for them: two small pictures taken then are both held, the older one
// waiting for its read (the game's write under it, not flushed yet, stays).
TEST_F(HeldPictures, ATakeLandsNoOlderHeldPictureWhileTheCountIsUnderTheBound) {
  constexpr uint32_t kS = 0x14000000, kA = 0x14100000, kB = kA + 0x1000, kSmall = 0x100;
  constexpr uint32_t kBig = 0x15000000, kBigBytes = 2u << 20;
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"a newer picture over part of an older, both landed",
       [] {
         hold(kS, kS + 0x2000, 0x11);
         hold(kS + 0x1000, kS + 0x3000, 0x22);
         land(kS, kS + 0x3000);
       }},
      {"a copy's lines over an older picture, both landed",
       [] {
         hold(kS, kS + 0x2000, 0x11);
         hold(kS + 0x1000, kS + 0x3000, 0x22, 0x100, 0x100);
         land(kS, kS + 0x3000);
       }},
      // Together more than the bound, one at a time far less.
      {"40 pictures of 2 MiB, each forgotten under a fill",
       [] {
         for (int i = 0; i < 40; ++i) {
           hold(kBig, kBig + kBigBytes, uint8_t(i));
           pica_held_forget(kBig, kBig + kBigBytes);
           publish();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pica_held_drop_all();
    publish();
    memset(guest_ptr(kS), 0xAB, 0x3000);
    memset(guest_ptr(kA), 0xAB, kB + kSmall - kA);
    c.before();
    EXPECT_EQ(pica_held_count(), 0u);
    EXPECT_EQ(pica_held_bytes(), 0u);
    hold(kA, kA + kSmall, 0x5A);
    guest_ptr(kA)[0] = 0x77;  // the game's write, not flushed yet
    hold(kB, kB + kSmall, 0x5B);
    EXPECT_EQ(pica_held_count(), 2u);
    EXPECT_EQ(pica_held_bytes(), 4u * kSmall);
    EXPECT_EQ(count(kA, kA + kSmall, 0xAB), kSmall - 1) << "the older small picture landed";
    EXPECT_EQ(guest_ptr(kA)[0], 0x77);
  }
}

// What the held pictures keep in host memory (their bytes and the bases
// they were made over) stays under the bound, counted and on the heap; a
// piece left after a partial landing keeps only its own part of the base.
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
constexpr uint32_t kPictures = 0x14000000, kPictureBytes = 2u << 20;
// Room for what the module and the test keep whatever is held (scratch
// buffers the size of a picture and its base, grown as they are used): well
// under what one picture kept whole too many would add at each step.
constexpr size_t kKeptAnyway = 16u << 20;

TEST_F(HeldPictures, APieceLeftKeepsOnlyItsOwnPartOfTheBase) {
  constexpr uint32_t kLeft = 16;
  const size_t before = heap_in_use();
  for (uint32_t i = 0; i < 40; ++i) {  // each read but for its last bytes
    const uint32_t start = kPictures + i * kPictureBytes;
    hold(start, start + kPictureBytes, 0x5C);
    land(start, start + kPictureBytes - kLeft);
  }
  EXPECT_EQ(pica_held_count(), 40u);
  EXPECT_EQ(pica_held_bytes(), 40u * 2 * kLeft);
  EXPECT_EQ(pica_picture_base_bytes(), 40u * kLeft);
  EXPECT_LT(heap_in_use(), before + kKeptAnyway);
  pica_held_drop_all();
  publish();
  EXPECT_EQ(pica_picture_base_bytes(), 0u);
}

TEST_F(HeldPictures, TheBoundCountsTheBasesKept) {
  // 48 MiB of pictures, 96 MiB with their bases: the oldest land.
  const size_t before = heap_in_use();
  for (uint32_t i = 0; i < 24; ++i)
    hold(kPictures + i * kPictureBytes, kPictures + (i + 1) * kPictureBytes, 0x5C);
  EXPECT_LE(pica_held_bytes(), PICA_HELD_BYTES_MAX);
  EXPECT_EQ(pica_held_bytes(), pica_held_count() * 2 * kPictureBytes);
  EXPECT_EQ(pica_picture_base_bytes(), pica_held_count() * kPictureBytes);
  EXPECT_LT(heap_in_use(), before + PICA_HELD_BYTES_MAX + kKeptAnyway);
}

}  // namespace
