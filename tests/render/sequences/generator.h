// The generator of sequences: the places a seed lays out in the judged
// space, the helpers that make single steps there, and the runs of steps
// that reach one road through the renderers each. The runs live in files of
// their own beside this one (road_*.cpp), one file to a kind of work; a new
// run is a method there and a row of the table in generator.cpp.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tests/render/sequences/sequence.h"

namespace qmtest::sequences::gen {

struct Range {
  uint32_t start, end;
  uint32_t size() const { return end - start; }
};

struct Target {
  uint32_t address, w, h, format;
  Range range() const { return {address, address + w * h * format_bytes(format)}; }
};

// What a GPU-made copy leaves the renderers: an image of `w` x `h` pixels
// of `format` at `address`.
struct Image {
  uint32_t address, w, h, format;
  uint32_t bytes() const { return w * h * format_bytes(format); }
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) { place(); }

  Sequence make(uint64_t seed);

 private:
  // A run of steps and its weight in 1000 picks; what no run takes is a
  // single step.
  struct Road {
    uint32_t weight;
    std::vector<Step> (Generator::*make)();
  };
  static const std::vector<Road>& roads();

  // generator.cpp: the places, what lies where, pieces of them, and the
  // steps every run makes.
  uint32_t pick(uint32_t n) { return n ? uint32_t(rng_() % n) : 0; }
  bool chance(uint32_t percent) { return pick(100) < percent; }
  uint32_t format();
  static uint32_t gx_format(uint32_t colour);
  void place();
  Range any_object() { return objects_[pick(uint32_t(objects_.size()))]; }
  const Target& any_target() { return targets_[pick(uint32_t(targets_.size()))]; }
  const Target* rgba8_target(uint32_t w = 0);
  const Target* side_64();
  const Target* halvable_target();
  static Range judged_around(uint32_t a);
  Range piece(Range r);
  Range flushed();
  std::vector<PicaSceneBox> boxes(uint32_t most);
  Step draw(const Target& t);
  Step large();
  Step write_into(const Target& t);
  Step write_into_large();
  static Step churn_step(Churn kind);
  Step flush_of(const Range& r);
  static Step read_of(uint32_t start, uint32_t end);
  // The 2x2 down-scale of the w x h copy image at `from` into `to`.
  static Step halving_of(uint32_t from, uint32_t w, uint32_t h, uint32_t to);
  // The target shown in the screen's buffer, in RGB8 (1) or RGB565 (2).
  Step shown(const Target& t, uint32_t fmt) const;

  // road_steps.cpp: single steps of every kind.
  Step step();
  Step transfer(const Target* t = nullptr);
  Step transfer_over_itself();
  Step copy();
  Step fill();

  // road_late.cpp: pictures landing late around the game's writes, and
  // screen pictures' marks.
  std::vector<Step> run_of_four();
  std::vector<Step> mark_run();
  std::vector<Step> screen_old_value_run();

  // road_copies.cpp: copies the GPU makes and what reads them.
  Step gpu_copy(const Target& t, uint32_t to, uint32_t gap, Image* made);
  static uint32_t copy_extent(const Target& t, uint32_t gap);
  bool sample_of(const Image& texture, Step* s);
  Step transfer_of(const Image& in, Range out, Image* made);
  std::vector<Step> copy_run();
  std::vector<Step> host_under_run();
  std::vector<Step> same_size_run();
  std::vector<Step> gapped_over_older_run();
  std::vector<Step> last_line_run();
  std::vector<Step> copy_again_run();
  std::vector<Step> cpu_copy_into_target_run();

  // road_copies_over.cpp: copies over their own input, and copies that move
  // fewer bytes than their size over older GPU copies.
  std::vector<Step> copy_over_input_run();
  std::vector<Step> copy_cut_run();

  // road_copy_writes.cpp: the game's writes and flushes under GPU copies.
  std::vector<Step> line_end_flush_run();
  std::vector<Step> later_page_run();
  std::vector<Step> bases_apart_run();

  // road_transfers.cpp: transfers at the edges of the CPU's and the GPU's
  // routes, and down-scales.
  static uint32_t reach(bool tiled, uint32_t w, uint32_t h, uint32_t bpp);
  static uint32_t in_reach(const Step& s);
  static uint32_t out_reach(const Step& s);
  bool place_output(Step* s);
  void maybe_read_output(const Step& s, std::vector<Step>* out);
  std::vector<Step> placed_and_read(Step s);
  std::vector<Step> odd_transfer();
  std::vector<Step> fast_edge();
  std::vector<Step> halving_edge();
  std::vector<Step> downscale_run();
  void halve_then_look(uint32_t from, uint32_t w, uint32_t h, const Range& other,
                       std::vector<Step>* out);
  std::vector<Step> narrow_holes_run();
  std::vector<Step> downscale_over_itself_run();
  std::vector<Step> fast_over_itself_run();

  // road_depth.cpp: depth buffers drawn, read and drawn again.
  Step depth_draw(const Target& t);
  Step depth_read();
  std::vector<Step> depth_run();
  std::vector<Step> downloads_run();

  // road_region.cpp: work a region's end cuts, DMAs over themselves.
  std::vector<Step> region_run();
  std::vector<Step> dma_overlap_run();

  // road_held.cpp: pictures held in host memory.
  std::vector<Step> held_run();
  std::vector<Step> held_again_run();

  std::mt19937_64 rng_;
  std::vector<Target> targets_;
  std::vector<Range> objects_;
  Range copy_out_{}, copy_out2_{}, screen_{}, buffer_{}, scratch_{}, depth_{};
  Target vtarget_{};
  Range vtail_{};
  Range last_write_{};
  bool overlapped_ = false, large_ = false, same_size_ = false;
  uint32_t depth_colours_ = 0;  // the colours (so depths) depth draws took
};

}  // namespace qmtest::sequences::gen
