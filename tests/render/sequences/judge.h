// The judge: it follows a sequence as the software renderer runs it and
// works out, for every byte each read finds, the values a hardware renderer
// may find there within the limits the README states; then a hardware
// renderer's reads are held against them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/render/sequences/sequence.h"
#include "tests/render/sequences/steps.h"

namespace qmtest::sequences {

// The values a byte may hold; `any` when more were needed than it keeps.
struct ByteSet {
  uint8_t n = 0;
  bool any = false;
  // Room for the averages a halving transfer makes of inputs of a few
  // values each; the set stays 64 bytes.
  uint8_t v[62] = {};

  static ByteSet of(uint8_t x) {
    ByteSet s;
    s.add(x);
    return s;
  }
  bool has(uint8_t x) const;
  void add(uint8_t x);
  void add(const ByteSet& o);
  bool meets(const ByteSet& o) const;
  bool single() const { return !any && n == 1; }
};

// What an earlier read of the hardware found at one byte: one of `values`.
struct Term {
  uint32_t read, offset;
  ByteSet values;
};
using Clause = std::vector<Term>;

// One read's bytes: the software renderer's, and the others allowed (empty
// on the hardware side). Some values are allowed only as far as what the
// hardware found before allows them: `guarded[i]` where clause `guard[i] -
// 1` holds.
struct Observation {
  uint32_t step, address;
  std::vector<uint8_t> bytes;
  std::vector<ByteSet> allowed;
  std::vector<uint32_t> guard;
  std::vector<ByteSet> guarded;
  std::vector<Clause> clauses;
};

// What the judge knows of a byte beside the software renderer's value.
//  h: what guest memory may hold on a hardware renderer now;
//  p: the byte of the picture still on its way there (pic), o: what guest
//     memory may have held when that picture was made (for a screen
//     picture: its marks);
//  g: what a GPU reader may still see of it (the last it saw) after the
//     game's CPU wrote it without a flush.
//  seen, o_seen: 1 + the read whose found byte h (o) is, what the
//     hardware found deciding which of its values it is; offset: its byte;
//  clause: 1 + the clause of the judge's under which the picture may land
//     after a flush that may have changed bytes (MAYBE_KEPT).
struct Cell {
  ByteSet h, p, o, g;
  uint16_t pic = 0, under = 0;  // the pending picture, and an older one of the same list
  uint8_t flags = 0;
  uint32_t seen = 0, o_seen = 0, offset = 0, o_offset = 0, clause = 0;
  uint32_t lost = 0;  // 1 + the lost-write seed of the game's write not flushed yet
};
enum : uint8_t {
  WRITTEN = 1,     // guest memory under the picture changed since it was made
  UNFLUSHED = 2,   // the game's CPU wrote the byte and has not flushed it yet
  KEPT = 4,        // a flush that changed what the picture was made over covered it
  MAYBE_KEPT = 8,  // ... or may have
  HOSTED = 16,     // the host wrote it for the game since the picture: it stands
  // Written and not flushed when a landing may have come over it (a GPU
  // step read it through the CPU's road; two pictures of one list held
  // over it): the write may be lost under the picture, flushed or not. So
  // may a byte a flush may have left to the picture, when a GPU step read
  // it: a later flush cannot take that landing back.
  LOST = 32,
  // A landing may have come over the write since it was made (a VBlank's of
  // a picture whose bytes looked unchanged, a GPU step's, a churn's).
  MET = 64,
};

// Where a sequence's worlds (tests/render/sequences/worlds.h) may part from
// the software run, as the judge found while it followed it.
struct WorldSeeds {
  // For each write that met a picture: its step and the bytes the picture
  // lands over if it comes first: those it may reach before the write's
  // flush (a flush that surely changed the picture's bytes, with nothing
  // landing it before, keeps the write).
  struct Lost {
    uint32_t step;
    std::vector<Span> bytes;
  };
  std::vector<Lost> lost;
  // Depth buffers drawn while no transfer or copy has read them: the first
  // draw's step and the buffer.
  struct Depth {
    uint32_t step;
    Span buffer;
  };
  std::vector<Depth> depths;
  // Every write of the game's CPU: a GPU step may not see it until its flush.
  struct Write {
    uint32_t step;
    Span bytes;
  };
  std::vector<Write> writes;
  // Two targets of one list that overlap: the step.
  std::vector<uint32_t> twos;
  // Flushes that changed (or may have changed) bytes a picture on its way
  // was made over: guest memory's bytes stand over their range under it.
  struct Kept {
    uint32_t step;  // the flush
    uint32_t made;  // the step that made the picture
    std::vector<Span> bytes;
  };
  std::vector<Kept> kept;
};

// What GPU steps made in guest memory so far (targets drawn, copies and
// transfers the GPU may make): the renderers make a transfer or a copy on
// the GPU only out of such bytes; out of others the CPU makes it, and it
// reads guest memory as the game's CPU left it. Nothing is forgotten, so a
// transfer it calls the GPU's may still be the CPU's.
class GpuMade {
 public:
  void start() { spans_.clear(); }
  // Whether the transfer or copy `s` reads bytes a GPU step made.
  bool reads(const Step& s) const;
  // Follows step `s`; a transfer or a copy: whether the GPU may make it.
  bool step(const Step& s);

 private:
  std::vector<Span> spans_;
};

class Judge {
 public:
  Judge();
  // Before the first step of each sequence, with guest memory as it starts.
  void start();
  // The bytes a Same, Under or Mark fill stands for, now.
  std::vector<uint8_t> resolve(const Step& s);
  // Runs the step on the software renderer and follows it; the reads it
  // makes are added to `seen`.
  void step(const Step& s, uint32_t index, std::vector<Observation>* seen);
  // After the last step: every picture lands; each judged range is read.
  void finish(uint32_t index, std::vector<Observation>* seen);
  // What the screen may show of [address, +size) after step `index`: what
  // a GPU reader may find there, the software renderer's byte among it.
  // Nothing lands.
  Observation shown(uint32_t index, uint32_t address, uint32_t size) const;

  // Reads whose bytes may hold anything, and software bytes the judge
  // itself did not allow (its own error), so far.
  uint64_t loose() const { return loose_; }
  uint64_t errors() const { return errors_; }
  // Per kind of step, how many met a picture still on its way.
  const std::array<uint64_t, OP_COUNT>& met() const { return met_; }
  // Where the worlds of the sequence so far may part from its software run.
  const WorldSeeds& world_seeds() const { return seeds_; }
  // Tests: the cell of a judged byte.
  const Cell* cell_at(uint32_t address) const;

 private:
  struct Picture {
    uint32_t start, end;
    bool screen;
    uint32_t step;  // the step that made it
    // The target it is a draw into (its size and format; 0 for a transfer's
    // or a copy's), and the step whose guest memory it was made over: a
    // target drawn again while its picture is surely on its way goes on
    // with that picture, so a flush keeps what the first of those draws
    // found. Once a step may have landed it, a draw starts a new one.
    uint64_t target;
    uint32_t made;
    bool may_have_landed;
    // A screen picture's output format: one over it of another format, or
    // of another size, marks every byte afresh.
    uint32_t format;
  };
  Cell* cell(uint32_t a);
  uint16_t new_picture(uint32_t start, uint32_t end, bool screen, uint64_t target = 0);
  ByteSet landing(const Cell& c) const;
  ByteSet gpu_view(const Cell& c) const;
  // A read of [start, end): the pictures there land; the values it may find.
  // `unseen`: a GPU reader that may miss the game's writes not flushed yet.
  std::vector<ByteSet> read(uint32_t start, uint32_t end, bool gpu, bool unseen = true);
  // Unflushed writes under these pictures may be lost: a landing of part
  // of one may land all of it.
  void lost_under(const std::set<uint16_t>& pictures);
  void flushed(uint32_t start, uint32_t end);
  void replace(uint32_t a, const ByteSet& now, bool host);
  bool pending_in(uint32_t start, uint32_t end);
  bool pending_anywhere();
  void gpu_step(const Step& s, uint32_t from, uint32_t from_end,
                const std::vector<std::pair<uint32_t, uint32_t>>& outputs, bool whole, bool screen);
  bool guarded_landing(const Cell& c) const;
  template <typename Allowed>
  Observation observe(uint32_t index, uint32_t address, uint32_t size, Allowed allowed,
                      const std::vector<const Cell*>* guards = nullptr);

  std::vector<std::vector<Cell>> cells_;  // per judged range
  std::vector<Picture> pictures_;
  std::vector<std::vector<ByteSet>> saved_;
  // Depth buffers as the renderers' tables may hold them: once a transfer or
  // copy has read one, its later draws reach guest memory.
  struct DepthBuffer {
    uint32_t start, end;
    bool read;
  };
  std::vector<DepthBuffer> depths_;
  std::vector<Clause> clauses_;
  void forget_depths(uint32_t start, uint32_t end);
  void landed_where_unchanged();
  WorldSeeds seeds_;
  GpuMade made_;
  bool by_gpu_ = true;  // the step's reads are the GPU's
  uint32_t step_ = 0;   // the step being followed
  uint64_t loose_ = 0, errors_ = 0;
  std::array<uint64_t, OP_COUNT> met_{};
};

// What the software child records of the screen: after each transfer and
// VBlank, what the judge lets the screen show of each buffer a screen
// picture of the sequence may lie in (screen_buffers), where it changed.
class ScreenRecord {
 public:
  void start(const Sequence& q);
  void after(const Judge& judge, uint32_t step);
  std::vector<Observation>& looks() { return looks_; }

 private:
  std::map<uint32_t, uint32_t> buffers_;
  std::map<uint32_t, Observation> last_;
  std::vector<Observation> looks_;
};

// The hardware's reads of one sequence against the software's: "" when
// every byte is allowed, else where the first read parts.
std::string judge_sequence(const Sequence& q, const std::vector<Observation>& want,
                           const std::vector<Observation>& got);

// The screen against guest memory: each picture the hardware's presenter
// would have taken for a buffer (`got`: its bytes, as the buffer holds them)
// against what the software child last recorded of that buffer by then
// (`want`: from its address, at each VBlank and transfer where it changed).
// "" when every byte is allowed, else where the first picture parts.
std::string judge_screens(const Sequence& q, const std::vector<Observation>& want,
                          const std::vector<Observation>& got);

// The reads' file: for each sequence its reads (the step, the address, the
// bytes; on the software side each byte's other allowed values too).
void write_observations(std::string* out, const std::vector<Observation>& seen, bool software);
// The next sequence's reads; false when the file is cut short.
bool read_observations(const std::string& data, size_t* at, bool software,
                       std::vector<Observation>* out);

}  // namespace qmtest::sequences
