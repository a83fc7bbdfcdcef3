// Worlds: a sequence run again on the software renderer with limits the
// README states applied to steps they meet, as a hardware renderer may take
// them. Where the judge can no longer tell which values a byte may hold (a
// step averaging bytes of many values each), the byte is held to what the
// worlds give instead: a value is allowed because a world the limits name
// gives it, not because the set of values outgrew its room.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/render/sequences/judge.h"
#include "tests/render/sequences/sequence.h"

namespace qmtest::sequences {

// One limit at one step (or at every step it meets).
struct Limit {
  enum Kind : uint8_t {
    // The game's write not flushed yet is lost under the picture it lies
    // over: a read or a CPU transfer landed the picture first.
    LOST_WRITE,
    // A depth buffer's draws reach guest memory only once a transfer or a
    // copy has read it: until then its bytes are those from before them,
    // and the GPU tests against its own (UNREAD_DEPTH), or starts again
    // from guest memory's bytes at each draw (UNREAD_DEPTH_RETAKEN).
    UNREAD_DEPTH,
    // The GPU sees the game's write only once it is flushed: until then its
    // textures, transfers and copies read what the bytes held before, and a
    // target drawn again keeps its own image's bytes where the draw leaves
    // them, which lands over the write.
    UNSEEN_WRITE,
    // Two overlapping targets of one list: the later one starts from guest
    // memory without the earlier one's pixels, and either lands last.
    TWO_APART,
    // A flush that changed bytes a picture on its way was made over keeps
    // guest memory's bytes over its range: those the picture was made over,
    // with what the game wrote since. Guest memory held them as no picture
    // landed since its last read (KEPT_FLUSH), or as the software renderer
    // left them, every older picture landed (KEPT_FLUSH_LANDED).
    KEPT_FLUSH,
    KEPT_FLUSH_LANDED,
    UNREAD_DEPTH_RETAKEN,
  };
  static constexpr int KINDS = 7;
  static const char* kind_name(Kind k);

  Kind kind = LOST_WRITE;
  // The step it applies to (a write, a depth buffer's first draw, a list of
  // two targets, a flush); every one of its kind the seeds name when `all`.
  uint32_t step = 0;
  bool all = false;
  // TWO_APART: the first target lands last.
  bool first_last = false;
  std::string name() const;
  bool operator==(const Limit& o) const {
    return kind == o.kind && step == o.step && all == o.all && first_last == o.first_last;
  }
};

// A world: the limits it applies at once.
struct World {
  std::vector<Limit> limits;
  std::string name() const;
};

// The worlds of one limit each that a sequence's seeds name: each write
// lost, or unseen by the GPU, on its own and all of them at once; each
// unread depth buffer; each list of two overlapping targets, either landing
// last; each kept flush, in both of its forms, and all at once.
std::vector<World> worlds_of(const WorldSeeds& seeds);

// The reads of `q` (its fills resolved) in world `w`, as a hardware child
// makes them: DMA, read and send steps, then every judged range once all
// has landed. With `screens`, what the screen may show of each of its
// buffers after each transfer and VBlank where that changed: guest
// memory's bytes, and a second look where a GPU reader may still find
// what they held before the game's writes not flushed yet.
std::vector<Observation> run_world(const Sequence& q, const WorldSeeds& seeds, const World& w,
                                   std::vector<Observation>* screens = nullptr);

// What the worlds left of the bytes a sequence's reads let hold anything.
struct WorldsVerdict {
  uint64_t loose_before = 0;  // bytes read that could hold anything
  uint64_t loose_after = 0;   // ... still, after the worlds
  uint64_t screen_before = 0, screen_after = 0;  // ... and bytes the screen could show
  uint64_t worlds = 0;        // the runs it took
  std::vector<World> run;     // ... their worlds
  // Of the bytes read before, how many a world with a limit of each kind moved.
  uint64_t apart[Limit::KINDS] = {};
  std::vector<std::string> why;  // for each left, what it is
};
// Holds each byte of `seen`, and of the screen's `screens` (what the
// software child records of it, ScreenRecord), that may hold anything to
// the values the worlds of `seeds` give there (the software renderer's one
// among them): those of one limit, and where a world moves such a byte,
// every world of limits that may hold together (of all the sequence's, or
// past `most_joined` such worlds, up to `most_moving` of those whose worlds
// move a read or a look at the screen). Past that a byte a world moves stays
// anything, told in `why`.
constexpr size_t kMostJoinedWorlds = 256, kMostMovingWorlds = 1024;
WorldsVerdict judge_by_worlds(const Sequence& q, const WorldSeeds& seeds,
                              std::vector<Observation>* seen,
                              std::vector<Observation>* screens = nullptr,
                              size_t most_joined = kMostJoinedWorlds,
                              size_t most_moving = kMostMovingWorlds);

}  // namespace qmtest::sequences
