#include "tests/render/sequences/steps.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "tests/gpu/gx_model.h"
#include "tests/render/gx_queue_steps.h"

namespace qmtest::sequences {

using namespace qmtest::screen;

namespace {

struct Run {
  int factor = 1;  // the resolution the sequence set last
  bool queued = false;
  std::unique_ptr<GxQueueGame> game;        // the game's queue, made at its first use
  std::unique_ptr<GuestCaller> caller;      // a service's requests
  std::vector<std::vector<uint8_t>> saved;  // the quick save's judged bytes
};
Run g_run;

void churn(Churn kind) {
  const std::vector<PicaSceneBox> box = {{2, 2, 14, 14, 5}};
  switch (kind) {
    case Churn::Batches:  // more command lists than Vulkan has batch sets
      for (int i = 0; i < 13; ++i) draw(CHURN_TARGETS, 32, 32, box);
      break;
    case Churn::Targets: {
      // A table of 64 targets full: in one list, so that no batch set
      // coming round lands the older targets before their records are taken.
      PicaScene s = pica_scene_flat_boxes("targets", CHURN_TARGETS, 32, 32, 0, box);
      for (uint32_t i = 1; i < 60; ++i) draw_again_into(&s, CHURN_TARGETS + i * PAGE, 1);
      run_scene(s);
      break;
    }
    case Churn::Copies:  // more copy outputs than are kept: copies the GPU makes
      draw(CHURN_TARGETS, 32, 32, box);
      for (uint32_t i = 0; i < 9; ++i)
        texture_copy(CHURN_TARGETS, CHURN_COPIES + i * PAGE, PAGE, 32 * 4 * 8);
      break;
    case Churn::Resolution:
      g_run.factor = g_run.factor == 1 ? 2 : 1;
      pica_vk_set_resolution(g_run.factor, 1);
      draw(CHURN_TARGETS, 32, 32, box);
      break;
    case Churn::Held: {
      // One list, then a byte of each written by the game's CPU, so that
      // the resolution change holds them all: more than the bound. A band
      // of each is drawn: what is held is the whole target whatever is drawn.
      const std::vector<PicaSceneBox> band = {{0, 0, 16, 1, 3}};
      PicaScene s = pica_scene_flat_boxes("held", HELD, LARGE_SIDE, LARGE_SIDE, 0, band);
      for (uint32_t i = 1; i < HELD_COUNT; ++i) draw_again_into(&s, HELD + i * LARGE_BYTES, 1);
      run_scene(s);
      for (uint32_t i = 0; i < HELD_COUNT; ++i) ++*guest_ptr(HELD + i * LARGE_BYTES + 0x100);
      g_run.factor = g_run.factor == 1 ? 2 : 1;
      pica_vk_set_resolution(g_run.factor, 1);
      break;
    }
    case Churn::Depths: {
      // Bytes of their own first: no earlier sequence's. Then a list into
      // the first colour buffer with each depth buffer, a copy that reads
      // each (the renderers write them back from then on), and a list into
      // the second colour buffer (its record after theirs) with each again:
      // their downloads take the batch's room before the colour's.
      const uint32_t bytes = DEPTHS_W * DEPTHS_H * 4;
      for (uint32_t i = 0; i < DEPTHS_COUNT + 2; ++i) {
        const uint32_t at = DEPTHS + i * DEPTHS_STRIDE;
        memset(guest_ptr(at), i < 2 ? 0 : 0xFF, bytes);
        native_mark_pages_written(at, at + bytes);
      }
      for (uint32_t pass = 0; pass < 2; ++pass) {
        const uint32_t colour = DEPTHS + pass * DEPTHS_STRIDE;
        // A band at each end: the bytes the sequence moves out lie there,
        // and the rows between cost the software run and judge nothing.
        const uint32_t rgb = pass ? 1 : 5;
        const std::vector<PicaSceneBox> bands = {{0, 0, 16, 1, rgb}, {0, 15, 16, 16, rgb}};
        PicaScene s = pica_scene_depth_boxes("depths", colour, depths_buffer(0), DEPTHS_W, DEPTHS_H,
                                             0, bands);
        for (uint32_t i = 1; i < DEPTHS_COUNT; ++i)
          draw_again_into(&s, colour, bands.size(), [i](PicaListBuilder& again) {
            again.write(0x11C, (depths_buffer(i) + 0x0C000000) / 8);
          });
        run_scene(s);
        if (pass == 0)
          for (uint32_t i = 0; i < DEPTHS_COUNT; ++i)
            texture_copy(depths_buffer(i), CHURN_COPIES + i * PAGE, 0x100);
      }
      break;
    }
  }
}

// A band into each of the first n held targets, then the depth draw, in one
// command list: the held targets' records come before the depth buffer's
// when the list makes them, so that their downloads take the batch's room
// first.
void draw_depth_after_held(const Step& s) {
  const std::vector<PicaSceneBox> band = {{0, 0, 16, 1, 3}};
  PicaScene list = pica_scene_flat_boxes("held", HELD, LARGE_SIDE, LARGE_SIDE, 0, band);
  for (uint32_t i = 1; i < s.value && i < HELD_COUNT; ++i)
    draw_again_into(&list, HELD + i * LARGE_BYTES, 1);
  const PicaScene depth = pica_scene_depth_boxes("depth", s.to, s.from, s.w, s.h, s.fmt, s.boxes);
  // The depth scene's vertices are written last: the bands draw whatever
  // they find there, into targets nobody judges.
  list.memory.insert(list.memory.end(), depth.memory.begin(), depth.memory.end());
  list.list.insert(list.list.end(), depth.list.begin(), depth.list.end());
  run_scene(list);
}

// Boxes drawn into each large target by one command list.
void draw_large(const std::vector<PicaSceneBox>& boxes) {
  PicaScene s = pica_scene_flat_boxes("large", LARGE, LARGE_SIDE, LARGE_SIDE, 0, boxes);
  for (uint32_t i = 1; i < LARGE_COUNT; ++i)
    draw_again_into(&s, large_target(i).start, boxes.size());
  run_scene(s);
}

// Two targets in one command list: the first list's state, then the second
// target's address, size and format and its draw.
void draw_two(const Step& s) {
  PicaScene a = pica_scene_flat_boxes("two", s.to, s.w, s.h, s.fmt, s.boxes);
  draw_again_into(&a, s.from, s.boxes.size(), [&s](PicaListBuilder& again) {
    again.write(0x117, s.tfmt << 16);
    again.write(0x11E, s.tw | (s.th - 1) << 12);
    again.write(0x041, pica_scene_f24(float(s.tw) / 2));
    again.write(0x043, pica_scene_f24(float(s.th) / 2));
  });
  run_scene(a);
}

void quick_save() {
  // What a quick save's quiesce does: every picture lands before the copy.
  land_everything();
  g_run.saved.clear();
  for (const Judged& j : judged_ranges())
    g_run.saved.emplace_back(guest_ptr(j.start), guest_ptr(j.end));
}

void quick_load() {
  if (g_run.saved.empty()) return;
  const std::vector<Judged>& ranges = judged_ranges();
  for (size_t i = 0; i < ranges.size(); ++i) {
    memcpy(guest_ptr(ranges[i].start), g_run.saved[i].data(), g_run.saved[i].size());
    native_mark_pages_written(ranges[i].start, ranges[i].end);
  }
  pica_vk_reset_after_load();
}

uint32_t fill_control(uint32_t width) {
  return (width == 16 ? 0u : width == 24 ? 1u : 2u) << 8 | 1;
}

}  // namespace

Span large_target(uint32_t i) { return {LARGE + i * LARGE_BYTES, LARGE + (i + 1) * LARGE_BYTES}; }

const std::vector<Judged>& judged_ranges() {
  static const std::vector<Judged> ranges = [] {
    std::vector<Judged> r = {{ARENA, ARENA_END}, {VRAM_WINDOW, VRAM_END}};
    for (uint32_t i = 0; i < LARGE_COUNT; ++i) {
      const Span t = large_target(i);
      r.push_back({t.start, t.start + LARGE_WINDOW});
      r.push_back({t.end - LARGE_WINDOW, t.end});
    }
    return r;
  }();
  return ranges;
}

Sides gx_sides(const Step& s) {
  GxCommand c{};
  if (!gx_command_of(s, &c)) return {};
  const GxModelResult r = gx_model_run(c, gx_model_guest_memory());
  return {{r.read.start, r.read.end}, {r.write[0].start, r.write[0].end}};
}

uint32_t screen_bytes(const Step& s) {
  if (s.op != Op::Transfer) return 0;
  const uint32_t in_format = (s.flags >> 8) & 7, out_format = (s.flags >> 12) & 7;
  const bool made = in_format == 0 && (out_format == 1 || (out_format == 2 && s.th == s.h)) &&
                    !(s.flags & 0x300002B) && s.tw == s.w && s.th >= s.h && s.w && s.h;
  return made ? s.w * s.h * format_bytes(out_format) : 0;
}

std::map<uint32_t, uint32_t> screen_buffers(const Sequence& q) {
  std::map<uint32_t, uint32_t> out;
  for (const Step& s : q.steps) {
    if (s.op != Op::Transfer) continue;
    const uint32_t pixel = format_bytes(s.flags >> 12 & 7);
    const uint32_t inside = uint32_t(guest_memory_fit(s.to, screen_bytes(s))) / pixel * pixel;
    out[s.to] = std::max(out[s.to], inside);
  }
  return out;
}

const char* shape_name(int shape) {
  static const char* const kNames[SHAPE_COUNT] = {
      "part tiles", "odd",     "narrow",    "halving edge", "fast edge",  "offset",     "gaps",
      "cut",        "overlap", "past copy", "downloads",    "copy again", "into target"};
  return shape >= 0 && shape < SHAPE_COUNT ? kNames[shape] : "?";
}

namespace {

// Bytes from a side's first byte to past its last pixel's: tiled or linear.
uint64_t side_reach(bool tiled, uint64_t w, uint64_t h, uint64_t bpp) {
  if (!w || !h) return 0;
  if (!tiled) return w * h * bpp;
  return (((h - 1) & ~uint64_t(7)) * w + ((w - 1) & ~uint64_t(7)) * 8 + 64) * bpp;
}

bool meets(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) {
  return a < b_end && b < a_end;
}

}  // namespace

void ShapeOf::start() {
  depths_.clear();
  copies_.clear();
  targets_.clear();
}

uint32_t ShapeOf::step(const Step& s) {
  uint32_t bits = 0;
  auto cut = [&bits](uint32_t start, uint64_t bytes) {
    if (bytes > guest_memory_room(start)) bits |= SHAPE_CUT;
  };
  auto read_from = [&](uint32_t from) {
    for (const Span& d : depths_)
      if (from > d.start && from < d.end) bits |= SHAPE_OFFSET;
  };
  auto into_target = [&](uint64_t to, uint64_t end) {
    for (const Span& t : targets_)
      if (meets(to, end, t.start, t.end)) bits |= SHAPE_INTO_TARGET;
  };
  switch (s.op) {
    case Op::Draw:
      targets_.push_back({s.to, s.to + s.w * s.h * format_bytes(s.fmt)});
      break;
    case Op::Two:
      targets_.push_back({s.to, s.to + s.w * s.h * format_bytes(s.fmt)});
      targets_.push_back({s.from, s.from + s.tw * s.th * format_bytes(s.tfmt)});
      break;
    case Op::Depth:
      targets_.push_back({s.to, s.to + s.w * s.h * format_bytes(s.fmt)});
      depths_.push_back({s.from, s.from + s.w * s.h * 4});
      if (s.value) bits |= SHAPE_DOWNLOADS;
      break;
    case Op::Churn:
      if (s.value == uint32_t(Churn::Depths)) bits |= SHAPE_DOWNLOADS;
      break;
    case Op::Transfer: {
      const uint32_t in_format = (s.flags >> 8) & 7, out_format = (s.flags >> 12) & 7;
      const uint32_t scale = (s.flags >> 24) & 3, sx = scale ? 2 : 1, sy = scale == 2 ? 2 : 1;
      const bool flip = s.flags & 1, linear = s.flags & 2, keep = s.flags & 0x20;
      const bool out_tiled = linear != keep;
      const uint32_t layout_w = scale ? s.w / 2 : s.w, out_h = scale == 2 ? s.h / 2 : s.h;
      if ((s.tw | s.th | s.w | s.h) % 8) bits |= SHAPE_PART_TILES;
      if ((s.tw | s.th | s.w | s.h) & 1) bits |= SHAPE_ODD;
      if (out_tiled && layout_w && layout_w < 8) bits |= SHAPE_NARROW;
      if (scale) {
        const uint32_t x_end = std::min(layout_w, (s.tw + sx - 1) / sx);
        const uint32_t y_end = std::min(out_h, (s.th + sy - 1) / sy);
        if (x_end * sx > s.tw || y_end * sy > s.th) bits |= SHAPE_HALVING_EDGE;
      }
      const bool to_rgb8 = in_format == 0 && out_format == 1 && !linear && !keep && !scale &&
                           !flip && s.w == s.tw && s.w % 8 == 0 && s.th >= s.h && s.h % 8;
      const bool halved = in_format == 0 && out_format == 0 && !linear && keep && scale == 2 &&
                          !flip && !(s.flags & 8) && s.w == s.tw && s.h == s.th &&
                          (s.tw % 16 || s.th % 16);
      if (to_rgb8 || halved) bits |= SHAPE_FAST_EDGE;
      const uint64_t in = side_reach(!linear, s.tw, s.th, format_bytes(in_format));
      const uint64_t out = side_reach(out_tiled, layout_w, out_h, format_bytes(out_format));
      cut(s.from, in);
      cut(s.to, out);
      if (meets(s.from, s.from + in, s.to, s.to + out)) bits |= SHAPE_OVERLAP;
      read_from(s.from);
      into_target(s.to, s.to + out);
      for (const Span& c : copies_)
        if (scale && s.from == c.start && in > c.end - c.start) bits |= SHAPE_PAST_PICTURE;
      break;
    }
    case Op::Copy: {
      const bool lined = s.iwidth && s.width;
      if (lined && (s.igap || s.gap)) bits |= SHAPE_GAPS;
      if (lined ? s.size % s.width || s.size % s.iwidth : s.size % 16) bits |= SHAPE_PART_TILES;
      if (s.size & 1) bits |= SHAPE_ODD;
      auto extent = [&](uint32_t width, uint32_t gap) {
        return lined && s.size ? uint64_t(s.size) + uint64_t(gap) * ((s.size - 1) / width)
                               : uint64_t(s.size);
      };
      const uint64_t in = extent(s.iwidth, s.igap), out = extent(s.width, s.gap);
      cut(s.from, in);
      cut(s.to, out);
      if (meets(s.from, s.from + in, s.to, s.to + out)) bits |= SHAPE_OVERLAP;
      read_from(s.from);
      into_target(s.to, s.to + out);
      for (const Span& c : copies_)
        if (c.start == s.to) bits |= SHAPE_COPY_AGAIN;
      copies_.push_back({s.to, s.to + s.size});
      break;
    }
    case Op::Dma:
      cut(s.from, s.size);
      cut(s.to, s.size);
      if (s.size & 1) bits |= SHAPE_ODD;
      if (meets(s.from, uint64_t(s.from) + s.size, s.to, uint64_t(s.to) + s.size))
        bits |= SHAPE_OVERLAP;
      read_from(s.from);
      into_target(s.to, uint64_t(s.to) + s.size);
      break;
    case Op::Fill:
      cut(s.to, s.size);
      if (s.size % (s.width / 8 ? s.width / 8 : 1)) bits |= SHAPE_PART_TILES;
      break;
    default:
      break;
  }
  return bits;
}

bool gx_command_of(const Step& s, GxCommand* command) {
  GxCommand c{};
  auto set = [&c](uint8_t id, std::initializer_list<uint32_t> params) {
    c.id = id;
    int i = 0;
    for (uint32_t p : params) c.p[i++] = p;
  };
  switch (s.op) {
    case Op::Transfer:
      set(3, {s.from, s.to, s.th << 16 | s.tw, s.h << 16 | s.w, s.flags});
      break;
    case Op::Copy:
      set(4, {s.from, s.to, s.size, s.iwidth / 16 | (s.igap / 16) << 16,
              s.width / 16 | (s.gap / 16) << 16, 8});
      break;
    case Op::Dma:
      set(0, {s.from, s.to, s.size});
      break;
    case Op::Fill:
      set(2, {s.to, s.value, s.to + s.size, 0, 0, 0, fill_control(s.width)});
      break;
    default:
      return false;
  }
  *command = c;
  return true;
}

void set_queued(bool queued) {
  g_run.queued = queued;
  if (queued && !g_run.game) {
    g_run.game = std::make_unique<GxQueueGame>();
    // What a step meets is the GX thread at work on many draws, not their
    // pixels: a 16 x 16 target keeps the software run's cost down.
    g_run.game->busy_side(16);
  }
  gx_road = queued ? run_gx_queued : nullptr;
}

void land_everything() {
  // Through the GX thread, which under OpenGL holds the renderer's context.
  if (g_run.queued)
    gx_land_pictures(0, 0xFFFFFFFFu);
  else
    pica_vk_write_back_all();
}

void start_sequence(const Sequence& q) {
  pica_reset_for_tests();
  pica_vk_reset_after_load();
  g_run.factor = 1;
  pica_vk_set_resolution(1, 1);
  g_run.saved.clear();
  g_run.caller = std::make_unique<GuestCaller>();
  uint32_t n = 0;
  for (const Judged& j : judged_ranges()) {
    const std::vector<uint8_t> bytes =
        random_fill(uint32_t(q.seed * 2654435761u + n++), j.end - j.start);
    memcpy(guest_ptr(j.start), bytes.data(), bytes.size());
    native_mark_pages_written(j.start, j.end);
  }
}

void run_step(const Step& s) {
  // Through the GX thread, a step that meets it at work elsewhere: it is
  // let finish after the step, as the game waits for its own commands.
  struct Busy {
    explicit Busy(bool on) : on(on && g_run.game) {
      if (this->on) g_run.game->busy_elsewhere(1);
    }
    ~Busy() {
      if (on) g_run.game->wait_done();
    }
    bool on;
  } busy(s.busy != 0);
  switch (s.op) {
    case Op::Draw:
      run_scene(pica_scene_flat_boxes("boxes", s.to, s.w, s.h, s.fmt, s.boxes));
      break;
    case Op::Depth:
      if (s.value)
        draw_depth_after_held(s);
      else
        run_scene(pica_scene_depth_boxes("depth", s.to, s.from, s.w, s.h, s.fmt, s.boxes));
      break;
    case Op::Two:
      draw_two(s);
      break;
    case Op::Sample:
      // A colour buffer's format number is the texture format's of the same
      // bytes.
      run_scene(pica_scene_sampled_boxes("sample", s.to, s.w, s.h, s.from, s.tw, s.th, s.boxes,
                                         s.fmt, s.tfmt));
      break;
    case Op::Large:
      draw_large(s.boxes);
      break;
    case Op::Write: {
      const std::vector<uint8_t> b = written_bytes(s);
      memcpy(guest_ptr(s.to), b.data(), b.size());
      break;
    }
    case Op::Flush:
      flush_data_cache(s.to, s.size);
      break;
    case Op::GxFlush:
      gx_cache_flush(s.to, s.size);
      break;
    case Op::Host: {
      const std::vector<uint8_t> b = written_bytes(s);
      pica_game_write(s.to, b.data(), b.size());
      break;
    }
    case Op::Service:
      service_fills(s.to, s.size);
      break;
    case Op::Free:
      free_memory(s.to, s.to + s.size);
      break;
    case Op::VBlank:
      vblank();
      break;
    case Op::Churn:
      churn(Churn(s.value));
      break;
    case Op::Transfer:
    case Op::Copy:
    case Op::Dma:
    case Op::Fill: {
      GxCommand c{};
      gx_command_of(s, &c);
      gx(c.id, {c.p[0], c.p[1], c.p[2], c.p[3], c.p[4], c.p[5], c.p[6]});
      break;
    }
    case Op::Read:
      invalidate_data_cache(s.to, s.size);
      break;
    case Op::Send:
      if (s.value == 0)
        fs_round_trip(*g_run.caller, s.from, s.size, s.to);
      else
        socket_round_trip(*g_run.caller, s.from, s.size, s.to);
      break;
    case Op::Save:
      quick_save();
      break;
    case Op::Load:
      quick_load();
      break;
  }
}

}  // namespace qmtest::sequences
