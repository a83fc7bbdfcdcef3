// The cheat, job-queue and vsync callbacks on fixture guest memory.
#include "tests/game/game_test_util.h"
#include "tests/support/pending_picture.h"

namespace {

using namespace gametest;

// These are bits of the extras mask, so several cheats can be on together.
constexpr int kStopTimer = 1 << 7;
constexpr int kInfiniteLives = 1 << 8;

class Cheats : public GameTest {};

// --- stop the timer ------------------------------------------------------------------

TEST_F(Cheats, TimerSetUpHoldsTwentyTwoTicksPerUnitUpToTheCap) {
  // 400 gives 400 * 22 = 8800, and 1000 would give 22000, which is cut to the cap of 21978, or 999
  // * 22. The last start times 22 is 2^32 + 18, so a product kept in 32 bits would come out as 18
  // instead of the cap.
  const struct {
    int32_t start;
    int32_t hold;
  } cases[] = {
      {400, 8800}, {1000, 21978}, {0, 0}, {-5, 0}, {195225787, 21978},  // 22 times it passes 2^32
  };
  for (int extras : {0, kStopTimer}) {  // recorded whatever the setting
    qm_extras_mask.store(extras);
    for (const auto& c : cases) {
      // A value that no row expects, so that a hold of 0 has to be written and cannot be left
      // over.
      qm_timer_hold.store(1234);
      cpu().r[0] = uint32_t(c.start);
      qm_cheat_timer_note_start(&t);
      EXPECT_EQ(qm_timer_hold.load(), c.hold) << c.start;
      // The callback only notes the start; the game goes on to use r0 itself.
      EXPECT_EQ(cpu().r[0], uint32_t(c.start));
    }
  }
}

TEST_F(Cheats, TimerStepMadeWithNothingOnlyWhileTheCheatIsOn) {
  cpu().r[0] = 22;
  qm_cheat_timer_freeze_step(&t);
  EXPECT_EQ(cpu().r[0], 22u);
  // A second bit is set too, so the callback has to test its own bit and not compare the whole
  // mask.
  qm_extras_mask.store(kStopTimer | kInfiniteLives);
  qm_cheat_timer_freeze_step(&t);
  EXPECT_EQ(cpu().r[0], 0u);
}

// The record in r0 keeps its count at 0x18 and a second word at 0x1C. While the hold is 0, the
// callback learns it from their sum, 300 + 500 = 800, and raises the count to match. Once there is
// a hold, it lifts a lower count up to it and leaves a higher one. A negative word teaches it
// nothing.
TEST_F(Cheats, TimerHoldLearnsAndHolds) {
  constexpr uint32_t kTimer = kHeap + 0x100;
  struct Case {
    const char* name;
    int extras;
    uint32_t timer;
    int32_t hold_before;
    int32_t count, extra;
    int32_t hold_after, count_after;
  };
  const Case cases[] = {
      {"learns the sum", kStopTimer, kTimer, 0, 300, 500, 800, 800},
      {"learns at most the cap", kStopTimer, kTimer, 0, 20000, 5000, 21978, 21978},
      {"both words 0", kStopTimer, kTimer, 0, 0, 0, 0, 0},
      {"a negative count", kStopTimer, kTimer, 0, -1, 500, 0, -1},
      {"a negative second word", kStopTimer, kTimer, 0, 300, -1, 0, 300},
      {"raises a count below the hold", kStopTimer, kTimer, 8800, 8000, 0, 8800, 8800},
      {"leaves a count above it", kStopTimer, kTimer, 8800, 9000, 0, 8800, 9000},
      {"cheat off", 0, kTimer, 8800, 8000, 0, 8800, 8000},
      {"record 0", kStopTimer, 0, 8800, 8000, 0, 8800, 8000},
      {"record below the game's memory", kStopTimer, 0x000FFF00, 8800, 8000, 0, 8800, 8000},
      // The second word would lie past the game's memory.
      {"record at the top", kStopTimer, 0x1FFFFFE8, 8800, 8000, 0, 8800, 8000},
  };
  for (const Case& c : cases) {
    qm_extras_mask.store(c.extras);
    qm_timer_hold.store(c.hold_before);
    put(kTimer + 0x18, uint32_t(c.count));
    put(kTimer + 0x1C, uint32_t(c.extra));
    // Plants the same words at the refused addresses too, so that a callback without the range
    // check would turn 8000 into 8800 and fail the row.
    if (c.timer != kTimer) {
      put(c.timer + 0x18, uint32_t(c.count));
      put(c.timer + 0x1C, uint32_t(c.extra));
    }
    cpu().r[0] = c.timer;
    qm_cheat_timer_hold(&t);
    EXPECT_EQ(qm_timer_hold.load(), c.hold_after) << c.name;
    EXPECT_EQ(int32_t(word(c.timer + 0x18)), c.count_after) << c.name;
    // Clears the words after each row, since some of them lie outside the game's own memory, where
    // no later test would expect them.
    put(c.timer + 0x18, 0);
    put(c.timer + 0x1C, 0);
  }
}

// --- infinite lives --------------------------------------------------------------------

// The path from the global at 0x28E68C to the player records.
struct LivesPath {
  static constexpr uint32_t kGlobal = 0x28E68C;
  // Where each pointer of the path is stored and what it holds.
  uint32_t g = kHeap, o[6] = {}, base = kHeap + 0x1000;
  uint32_t index = 2;
  LivesPath() {
    // Blocks 0x100 apart, which keeps the words of the path from falling on each other.
    for (int i = 0; i < 6; ++i) o[i] = kHeap + 0x100 * uint32_t(i + 1);
  }
  // Records are 96 bytes long, so index 2 gives 0x08001000 + 0xC0 = 0x080010C0, the address in the
  // log line.
  uint32_t record() const { return base + index * 96; }
  // Writes the path as far as its pointers lead into the game's memory.
  void write() const {
    // The offset read from g and then from each link in turn; o[i] is stored at offset i of the
    // block before it, so the order here is the order of the path.
    static constexpr uint32_t kOffsets[] = {0, 0x14, 0x1C, 0x90, 0x1B0, 0x20};
    put(kGlobal, g);
    uint32_t at = g;
    for (int i = 0; i < 6; ++i) {
      // A spoilt link is stored but not followed, so the test itself does not write where the
      // callback must not read.
      if (!qm_guest_readable(at, kOffsets[i])) return;
      put(at + kOffsets[i], o[i]);
      at = o[i];
    }
    if (!qm_guest_readable(at, 8)) return;
    put(at + 4, base);
    put(at + 8, index);
  }
};

// The lives are a half-word at 0x3E of the record. With the cheat on, the callback adds one, 3 to
// 4, and the log line gives the count from before.
TEST_F(Cheats, LifeKeptThroughThePath) {
  LivesPath path;
  path.write();
  put_half(path.record() + 0x3E, 3);
  EXPECT_EQ(captured([&] { qm_cheat_keep_life(&t); }), "");  // switched off
  EXPECT_EQ(half(path.record() + 0x3E), 3);

  qm_extras_mask.store(kInfiniteLives);
  EXPECT_EQ(captured([&] { qm_cheat_keep_life(&t); }),
            "[cheats] a life kept (3 lives, record 080010c0)\n");
  EXPECT_EQ(half(path.record() + 0x3E), 4);
}

// Each row breaks the path in one place, and the callback has to give up silently there. The
// fourth link is itself in range, but 0x1FFFFFF0 + 0x1B0 passes the top at 0x20000000. With
// 0xFFFFFFF8, adding 8 wraps round to 0 in 32 bits. Index 8 would still point into mapped memory,
// so the limit on the index has to refuse it.
TEST_F(Cheats, LifeLeftAloneWhenThePathLeadsNowhere) {
  qm_extras_mask.store(kInfiniteLives);
  struct Case {
    const char* name;
    void (*spoil)(LivesPath&);
  };
  const Case cases[] = {
      {"global 0", [](LivesPath& p) { p.g = 0; }},
      {"global above the game's memory", [](LivesPath& p) { p.g = 0x20000000; }},
      {"first link 0", [](LivesPath& p) { p.o[0] = 0; }},
      {"second link low", [](LivesPath& p) { p.o[1] = 0x000FF000; }},
      {"third link high", [](LivesPath& p) { p.o[2] = 0x20000000; }},
      {"fourth link: offset past the top", [](LivesPath& p) { p.o[3] = 0x1FFFFFF0; }},
      {"fifth link 0", [](LivesPath& p) { p.o[4] = 0; }},
      {"sixth link high", [](LivesPath& p) { p.o[5] = 0xFFFFFFF8; }},
      {"index 8", [](LivesPath& p) { p.index = 8; }},
      {"base 0", [](LivesPath& p) { p.base = 0; }},
      {"record past the top",
       [](LivesPath& p) {
         p.base = 0x1FFFFFD0;
         p.index = 0;
       }},
  };
  for (const Case& c : cases) {
    LivesPath path;
    path.write();
    put_half(path.record() + 0x3E, 3);
    // The good path is written first and the spoilt copy over it, so the intact record with its 3
    // lives is still there to show a stray write.
    LivesPath spoilt = path;
    c.spoil(spoilt);
    spoilt.write();
    EXPECT_EQ(captured([&] { qm_cheat_keep_life(&t); }), "") << c.name;
    EXPECT_EQ(half(path.record() + 0x3E), 3) << c.name;
    // Where the spoilt link leaves the record's address unchanged, that record holds 3 and not 0,
    // and has been checked already.
    if (spoilt.record() != path.record()) {
      EXPECT_EQ(half(spoilt.record() + 0x3E), 0) << c.name;
    }
    memset(native_guest_base + kHeap, 0, 0x2000);
  }
}

// --- the job-queue mend ----------------------------------------------------------------------

class JobQueue : public GameTest {
 protected:
  static constexpr uint32_t kRequest = kHeap + 0x400;

  void SetUp() override {
    GameTest::SetUp();
    t.slot = 5;
    kernel_set_current_thread(&t);
    // The lookup entry gets an object instead of a queue and finds the queue through this word.
    put(kQueueObject + 0x68, kQueue);
  }
  // The enqueue as far as its check: the note at the entry, then the game
  // clears the request's link, then the check with queue and request in r4, r5.
  std::string enqueue(uint32_t request, bool through_object = false) {
    // The two entries differ in what r0 holds, the object or the queue itself, and must leave the
    // same note for the check.
    if (through_object) {
      cpu().r[0] = kQueueObject;
      cpu().r[1] = request;
      qm_jobq_note_lookup(&t);
    } else {
      cpu().r[0] = kQueue;
      cpu().r[1] = request;
      qm_jobq_note_enqueue(&t);
    }
    // Clearing the link of a request that is still listed cuts off what follows it: a, b, request,
    // c would end at the request. The note has to be taken before this, while the link to c can
    // still be read.
    put(request + 0x14, 0);
    cpu().r[4] = kQueue;
    cpu().r[5] = request;
    return captured([&] { qm_jobq_mend_double_queue(&t); });
  }
};

// The mend joins the request's neighbours: with two ahead of it, b is linked to c, and with none
// ahead, the queue's head moves on to a. The helper stops before the game appends the request, so
// the expected lists do not contain it.
TEST_F(JobQueue, RequestStillQueuedIsTakenOutOfItsPlace) {
  const uint32_t a = queue_entry(0), b = queue_entry(1), c = queue_entry(2);
  struct Case {
    std::vector<uint32_t> before;
    bool through_object;
    std::vector<uint32_t> after;
    const char* line;
  };
  const Case cases[] = {
      {{kRequest, a, b},
       false,
       {a, b},
       "qm: a job request queued while still queued (08000400 in 08000100's list, 0 ahead of "
       "it): hung at the end once (the freeze at 0x1FB114)\n"},
      {{a, b, kRequest, c},
       true,
       {a, b, c},
       "qm: a job request queued while still queued (08000400 in 08000100's list, 2 ahead of "
       "it): hung at the end once (the freeze at 0x1FB114)\n"},
      {{a, b, kRequest},
       false,
       {a, b},
       "qm: a job request queued while still queued (08000400 in 08000100's list, 2 ahead of "
       "it): hung at the end once (the freeze at 0x1FB114)\n"},
      {{a, b, c}, false, {a, b, c}, ""},  // not listed: a plain enqueue
      {{}, false, {}, ""},
  };
  for (const Case& k : cases) {
    make_queue_list(k.before);
    EXPECT_EQ(enqueue(kRequest, k.through_object), k.line);
    EXPECT_EQ(queue_list(), k.after);
  }
}

TEST_F(JobQueue, CycleEndsTheWalk) {
  const uint32_t a = queue_entry(0), b = queue_entry(1);
  make_queue_list({a, b});
  // The request is not in this loop, so a walk that waited for the end of the list would never
  // return. The callback has to give up and leave the links as they are.
  put(b + 0x14, a);  // a -> b -> a -> ...
  EXPECT_EQ(enqueue(kRequest), "");
  EXPECT_EQ(word(kQueue + 0x2C), a);
  EXPECT_EQ(word(b + 0x14), a);
}

TEST_F(JobQueue, CheckReachedByAnotherPathLeavesNoteAndList) {
  make_queue_list({queue_entry(0), kRequest, queue_entry(1)});
  cpu().r[0] = kQueue;
  cpu().r[1] = kRequest;
  qm_jobq_note_enqueue(&t);
  put(kRequest + 0x14, 0);
  // One pair has the wrong queue and the other the wrong request, since the note counts only when
  // both agree. A mismatch must not use it up either.
  for (auto [r4, r5] : {std::pair{kQueue + 4, kRequest}, std::pair{kQueue, kRequest + 4}}) {
    cpu().r[4] = r4;
    cpu().r[5] = r5;
    qm_jobq_mend_double_queue(&t);
    EXPECT_EQ(word(queue_entry(0) + 0x14), kRequest);
  }
  // The note is still there for the matching check.
  cpu().r[4] = kQueue;
  cpu().r[5] = kRequest;
  captured([&] { qm_jobq_mend_double_queue(&t); });
  EXPECT_EQ(word(queue_entry(0) + 0x14), queue_entry(1));
}

TEST_F(JobQueue, NothingOffGuestThreadsOrWithBadPointers) {
  make_queue_list({kRequest, queue_entry(0)});
  kernel_set_current_thread(nullptr);
  EXPECT_EQ(enqueue(kRequest), "");
  kernel_set_current_thread(&t);
  // A lookup through an object outside the game's memory notes nothing.
  cpu().r[0] = 0x20000000;
  cpu().r[1] = kRequest;
  qm_jobq_note_lookup(&t);
  // Whatever word lies at that place is used as the queue, so the check would match if the lookup
  // had made a note from it.
  cpu().r[4] = word(0x20000000 + 0x68);
  cpu().r[5] = kRequest;
  qm_jobq_mend_double_queue(&t);
  // A request outside it clears the slot's note.
  make_queue_list({kRequest, queue_entry(0)});
  cpu().r[0] = kQueue;
  cpu().r[1] = kRequest;
  qm_jobq_note_enqueue(&t);
  // The refused request wipes the good note made just before it. The check then names that earlier
  // queue and request, and still has to find nothing to mend.
  cpu().r[1] = 0x000FF000;
  qm_jobq_note_enqueue(&t);
  cpu().r[4] = kQueue;
  cpu().r[5] = kRequest;
  qm_jobq_mend_double_queue(&t);
  EXPECT_EQ(queue_list(), (std::vector<uint32_t>{kRequest, queue_entry(0)}));
}

TEST_F(JobQueue, TwentyLinesAtMost) {
  std::string out;
  for (int i = 0; i < 21; ++i) {
    make_queue_list({queue_entry(0), kRequest});
    out += enqueue(kRequest);
    // The limit is on the log alone: the 21st request is taken out like the others.
    EXPECT_EQ(queue_list(), std::vector<uint32_t>{queue_entry(0)});
  }
  EXPECT_EQ(lines_of(out).size(), 20u);
}

// --- vsync override and the quick load ---------------------------------------------------------

TEST_F(Cheats, VsyncOverrideWritesItsCountOnEveryCallAndSaysSoOnce) {
  ScopedEnv env("ZUM_QM_VSYNC", "2");
  qm_install_vsync_override();
  constexpr uint32_t kController = kHeap + 0x100;
  put(kController + 0x5C, 1);
  cpu().r[0] = kController;
  EXPECT_EQ(captured([&] { qm_vsync_override(&t); }),
            "vsync: frame controller 08000100, 1 vblanks a frame -> 2\n");
  EXPECT_EQ(word(kController + 0x5C), 2u);
  put(kController + 0x5C, 1);
  EXPECT_EQ(captured([&] { qm_vsync_override(&t); }), "");
  EXPECT_EQ(word(kController + 0x5C), 2u);
}

// The game layer's writes, a half-word and a word, stand over a picture on
// its way there; the picture still reaches the bytes beside them.
TEST_F(Cheats, WritesStandOverAPictureOnItsWay) {
  LivesPath path;
  path.write();
  put_half(path.record() + 0x3E, 3);
  qm_extras_mask.store(kInfiniteLives);
  const uint32_t life = path.record() + 0x3E;
  // The picture covers 18 bytes: eight before the lives, the half-word itself and eight after. The
  // new count of 4 has to survive as the bytes 4, 0, lowest first.
  EXPECT_EQ(qmtest::land_picture_after(life - 8, life + 10,
                                       [&] { captured([&] { qm_cheat_keep_life(&t); }); }),
            qmtest::picture_around(8, {4, 0}, 8));

  ScopedEnv env("ZUM_QM_VSYNC", "2");
  qm_install_vsync_override();
  constexpr uint32_t kCount = kHeap + 0x100 + 0x5C;
  put(kCount, 1);
  cpu().r[0] = kHeap + 0x100;
  // The same with a word: eight bytes, then 2 in four bytes, then eight more, 20 in all.
  EXPECT_EQ(qmtest::land_picture_after(kCount - 8, kCount + 12,
                                       [&] { captured([&] { qm_vsync_override(&t); }); }),
            qmtest::picture_around(8, {2, 0, 0, 0}, 8));
}

// The start of 400 leaves a hold of 8800 and the push leaves one call waiting, so both zeros below
// come from the reset. A hold kept over a load would be applied to a timer from another moment of
// the game.
TEST_F(Cheats, QuickLoadForgetsTheHoldAndTheQueuedCalls) {
  cpu().r[0] = 400;
  qm_cheat_timer_note_start(&t);
  qm_guest_call_push(0x00100001, 1, 2, 3.0f);
  qm_hooks_reset_after_load();
  EXPECT_EQ(qm_timer_hold.load(), 0);
  EXPECT_EQ(qm_guest_call_pending(), 0u);
}

}  // namespace
