// Sequences of the game's steps made from seeds (draws into targets of every
// colour format, with a depth buffer, two in one list, large ones; textures
// sampled; the CPU's writes, its flushes, the host's writes and reads,
// frees, fills, VBlanks, work elsewhere long enough for the renderers to
// land pictures on their own, transfers in every mode, copies with gaps, DMA,
// CPU reads, quick saves and loads; through the game's GX queue or not) run
// on the software renderer and on Vulkan or OpenGL, each in a child of this
// program. Every read is compared with the software renderer's bytes, byte
// by byte, allowing only what the README allows the hardware renderers; the
// software child's judge works those allowances out as it runs the sequence.
// So is the screen: after each transfer and VBlank, the picture a hardware
// renderer's presenter would take for a buffer, against that buffer's bytes.
// A failing sequence is shrunk and printed with its seed.
//
// QM_SEQUENCE_SEED and QM_SEQUENCE_COUNT choose the seeds (the first and how
// many); without them a fixed set runs, after the crafted sequences. The
// seeds are run in parts, a case each.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "render/pica_routes.h"
#include "tests/gpu/gx_model.h"
#include "tests/render/capture_pixels.h"
#include "tests/render/gx_queue_steps.h"
#include "tests/render/sequences/judge.h"
#include "tests/render/sequences/steps.h"
#include "tests/render/sequences/worlds.h"
#include "tests/support/child.h"
#include "tests/support/sanitizer.h"

namespace {

using namespace qmtest::sequences;

// The road x shape table's columns: a GX step of none of the shapes, each
// shape, any other step (and the landing after the last).
constexpr int SHAPE_PLAIN = 0, SHAPE_OTHER = SHAPE_COUNT + 1, SHAPE_COLUMNS = SHAPE_COUNT + 2;
using ShapeTable = std::array<std::array<uint64_t, SHAPE_COLUMNS>, PICA_ROUTE_COUNT>;

// ---------------------------------------------------------------------------
// The child: one renderer, the sequences of a file
// ---------------------------------------------------------------------------
// A GX command on the software renderer against the plain model of the GX
// commands: the model, given guest memory as the command finds it, says
// what every judged byte and every byte it writes holds afterwards.
class GxModelCheck {
 public:
  // Before the step: false when it gives the GPU no GX command.
  bool before(const Step& s) {
    GxCommand c{};
    if (!gx_command_of(s, &c)) return false;
    model_ = gx_model_run(c, gx_model_guest_memory());
    before_.clear();
    for (const Judged& j : judged_ranges())
      before_.emplace_back(guest_ptr(j.start), guest_ptr(j.end));
    return true;
  }
  // After it: "" when guest memory is what the model says, else where not.
  std::string after(const Step& s) {
    const std::vector<Judged>& ranges = judged_ranges();
    uint32_t apart = 0, first = 0;
    uint8_t got_first = 0, want_first = 0;
    auto compare = [&](uint32_t a, uint8_t want) {
      const uint8_t got = *guest_ptr(a);
      if (got != want && apart++ == 0) first = a, got_first = got, want_first = want;
    };
    for (const GxModelByte& b : model_.written) {
      size_t r = 0;
      while (r < ranges.size() && !(b.address >= ranges[r].start && b.address < ranges[r].end)) ++r;
      if (r < ranges.size())
        before_[r][b.address - ranges[r].start] = b.value;
      else
        compare(b.address, b.value);
    }
    for (size_t r = 0; r < ranges.size(); ++r) {
      const uint8_t* now = guest_ptr(ranges[r].start);
      if (memcmp(now, before_[r].data(), before_[r].size()) == 0) continue;
      for (uint32_t i = 0; i < before_[r].size(); ++i) compare(ranges[r].start + i, before_[r][i]);
    }
    if (!apart) return "";
    char line[160];
    snprintf(line, sizeof line,
             "%u bytes apart from the GX model, the first at %08x: %02x where %02x", apart, first,
             got_first, want_first);
    return step_line(s) + ": " + line;
  }

 private:
  GxModelResult model_;
  std::vector<std::vector<uint8_t>> before_;
};

// The screen after each transfer and VBlank. On a hardware renderer: the
// picture its presenter would take for each buffer a transfer of the
// sequence writes (the capture, while valid), as the buffer's bytes, up to
// the last whole pixel inside its memory region. On the software renderer:
// what the judge lets the screen show (ScreenRecord).
class ScreenLooks {
 public:
  void start(const Sequence& q) {
    buffers_ = screen_buffers(q);
    looks_.clear();
  }
  void hardware(uint32_t step) {
    for (const auto& [address, bytes] : buffers_) {
      qmtest::screen::CapturePicture p;
      if (!qmtest::screen::read_capture(address, &p)) continue;
      const uint32_t pixel = format_bytes(p.format);
      p.bytes.resize(uint32_t(guest_memory_fit(address, p.bytes.size())) / pixel * pixel);
      looks_.push_back({step, address, std::move(p.bytes), {}, {}, {}, {}});
    }
  }
  const std::vector<Observation>& looks() const { return looks_; }

 private:
  std::map<uint32_t, uint32_t> buffers_;
  std::vector<Observation> looks_;
};

// QM_TEST_ROAD: "inline" or "queued" runs only the sequences whose GX
// commands take that road (under OpenGL the GX thread keeps the renderer's
// context once it has run a command, so a child takes one road); otherwise
// each sequence takes its own.
TEST(ScreenSequencesChild, DISABLED_Run) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  const std::string kind = getenv("QM_TEST_RENDERER");
  const std::string folder = getenv("QM_TEST_FOLDER");
  const std::string road = getenv("QM_TEST_ROAD") ? getenv("QM_TEST_ROAD") : "";
  const bool started = road == "queued" ? qmtest::screen::start_queued_renderer(kind)
                                        : qmtest::screen::start_renderer(kind);
  if (!started) return;
  const bool software = kind == "software";
  std::string errors;
  std::vector<Sequence> sequences =
      parse_sequences(qmtest::read_file(folder + "/sequences.txt"), &errors);
  ASSERT_EQ(errors, "");
  if (!road.empty())
    sequences.erase(
        std::remove_if(sequences.begin(), sequences.end(),
                       [&](const Sequence& q) { return q.queued != (road == "queued"); }),
        sequences.end());
  Judge judge;
  GxModelCheck model;
  ScreenLooks screen;
  ScreenRecord shown;
  std::string observed, resolved, worlds;
  uint64_t loose = 0;
  pica_routes_reset();
  // The roads each step moved, by the step's shapes.
  ShapeOf shape_of;
  ShapeTable by_shape{};
  uint64_t routes_before[PICA_ROUTE_COUNT], routes_after[PICA_ROUTE_COUNT];
  auto tally = [&](uint32_t shapes, bool gx) {
    pica_routes_read(routes_after);
    for (int route = 0; route < PICA_ROUTE_COUNT; ++route) {
      if (routes_after[route] == routes_before[route]) continue;
      if (!shapes) ++by_shape[route][gx ? SHAPE_PLAIN : SHAPE_OTHER];
      for (int b = 0; b < SHAPE_COUNT; ++b)
        if (shapes >> b & 1) ++by_shape[route][1 + b];
    }
  };
  for (size_t n = 0; n < sequences.size(); ++n) {
    Sequence& q = sequences[n];
    set_queued(q.queued);
    start_sequence(q);
    shape_of.start();
    if (software) judge.start();
    screen.start(q);
    shown.start(q);
    const uint64_t errors_before = judge.errors();
    std::vector<Observation> seen;
    for (uint32_t i = 0; i < q.steps.size(); ++i) {
      Step& s = q.steps[i];
      if (s.fill == Fill::Same || s.fill == Fill::Under || s.fill == Fill::Mark) {
        ASSERT_TRUE(software) << "an unresolved fill reached the " << kind << " child";
        s.bytes = judge.resolve(s);
        s.fill = Fill::Given;
      }
      if (software) {
        const bool gx = model.before(s);
        judge.step(s, i, &seen);
        if (gx) {
          const std::string apart = model.after(s);
          EXPECT_EQ(apart, "") << "seed " << q.seed << ", step " << i + 1;
        }
        if (screen_due(s)) shown.after(judge, i);
        continue;
      }
      GxCommand command{};
      const bool gx = gx_command_of(s, &command);
      pica_routes_read(routes_before);
      run_step(s);
      tally(shape_of.step(s), gx);
      if (s.op == Op::Dma || s.op == Op::Read || s.op == Op::Send)
        seen.push_back({i, s.to, qmtest::get_guest(s.to, s.size), {}, {}, {}, {}});
      if (screen_due(s)) screen.hardware(i);
    }
    const uint32_t end = uint32_t(q.steps.size());
    if (software) {
      judge.finish(end, &seen);
      loose += judge.loose();
      // Each seed's line: the bytes read that may hold anything before the
      // worlds and after, the screens' bytes so, and what each kind moved.
      // QM_SEQUENCE_NO_WORLDS: the judge's bytes that may hold anything stay
      // so, to measure what the worlds narrow.
      if (!getenv("QM_SEQUENCE_NO_WORLDS")) {
        const WorldsVerdict w = judge_by_worlds(q, judge.world_seeds(), &seen, &shown.looks());
        worlds += std::to_string(q.seed) + " " + std::to_string(w.loose_before) + " " +
                  std::to_string(w.loose_after) + " " + std::to_string(w.screen_before) + " " +
                  std::to_string(w.screen_after);
        for (uint64_t apart : w.apart) worlds += " " + std::to_string(apart);
        worlds += "\n";
        for (const std::string& why : w.why) worlds += "  " + why + "\n";
      } else {
        uint64_t any = 0, screen_any = 0;
        for (const Observation& o : seen)
          for (const ByteSet& a : o.allowed) any += a.any;
        for (const Observation& o : shown.looks())
          for (const ByteSet& a : o.allowed) screen_any += a.any;
        worlds += std::to_string(q.seed) + " " + std::to_string(any) + " " + std::to_string(any) +
                  " " + std::to_string(screen_any) + " " + std::to_string(screen_any) + "\n";
      }
      if (judge.errors() != errors_before)
        printf("the judge disallowed the software renderer's own bytes in seed %llu\n",
               (unsigned long long)q.seed);
    } else {
      pica_routes_read(routes_before);
      land_everything();
      tally(0, false);
      for (const Judged& j : judged_ranges())
        seen.push_back({end, j.start, qmtest::get_guest(j.start, j.end - j.start), {}, {}, {}, {}});
    }
    write_observations(&observed, seen, software);
    write_observations(&observed, software ? shown.looks() : screen.looks(), software);
    resolved += sequence_text(q);
    printf("sequence %zu\n", n);
    fflush(stdout);
  }
  qmtest::write_file(folder + "/" + kind + road + ".bin", observed);
  if (!software) {
    uint64_t counts[PICA_ROUTE_COUNT];
    pica_routes_read(counts);
    std::string routes;
    for (uint64_t c : counts) routes += std::to_string(c) + "\n";
    qmtest::write_file(folder + "/" + kind + road + ".routes", routes);
    std::string shapes;
    for (const auto& row : by_shape)
      for (uint64_t c : row) shapes += std::to_string(c) + "\n";
    qmtest::write_file(folder + "/" + kind + road + ".shapes", shapes);
  }
  if (software) {
    qmtest::write_file(folder + "/resolved.txt", resolved);
    qmtest::write_file(folder + "/worlds.txt", worlds);
    std::string met;
    for (int op = 0; op < OP_COUNT; ++op)
      met += std::string(op_name(Op(op))) + " " + std::to_string(judge.met()[op]) + "\n";
    qmtest::write_file(folder + "/met.txt", met);
  }
  if (qmtest::screen::vk_device) {
    EXPECT_EQ(qmtest::screen::vk_device->validation_messages.load(), 0)
        << "the validation layer spoke";
  }
  EXPECT_EQ(judge.errors(), 0u) << "the judge disallowed the software renderer's own bytes";
  printf("ran %zu sequences, %llu bytes judged loosely\n", sequences.size(),
         (unsigned long long)loose);
}

// ---------------------------------------------------------------------------
// The parent
// ---------------------------------------------------------------------------
// What a batch of sequences gave on the software renderer and on each
// hardware renderer asked for.
struct Outcome {
  std::string error;               // a child failed
  std::vector<Sequence> resolved;  // as the software child ran them
  double software_seconds = 0, verdict_seconds = 0;
  uint64_t loose = 0;                        // bytes read that were allowed any value
  uint64_t screen_loose = 0;                 // ... and bytes of the screen's buffers
  uint64_t screen_before_worlds = 0;         // ... those before the worlds narrowed them
  std::vector<uint64_t> loose_each;          // ... per sequence
  uint64_t loose_before_worlds = 0;          // ... by the judge, before the worlds narrowed them
  uint64_t worlds_apart[Limit::KINDS] = {};  // ... of which a world of each kind moved
  std::string worlds_left;                   // per seed, what the worlds left so, and why
  uint64_t loose_after_worlds = 0;           // ... how many bytes read
  uint64_t screen_after_worlds = 0;          // ... and of the screens' buffers
  std::array<uint64_t, OP_COUNT> met{};
  struct Renderer {
    bool unavailable = false;                         // no such renderer here
    std::vector<std::string> verdicts;                // "" for each sequence that passed
    double seconds = 0;                               // its children's time
    std::array<uint64_t, PICA_ROUTE_COUNT> routes{};  // the roads its children took
    ShapeTable shapes{};  // ... by the shapes of the steps that took them
  };
  std::map<std::string, Renderer> on;
};

qmtest::ChildResult run_child(const std::string& kind, const std::string& folder,
                              const std::string& tmp, const std::string& road = "") {
  qmtest::ChildCommand c =
      qmtest::own_test_command("ScreenSequencesChild.DISABLED_Run", {{"QM_TEST_RENDERER", kind},
                                                                     {"QM_TEST_FOLDER", folder},
                                                                     {"QM_TEST_ROAD", road},
                                                                     {"TMPDIR", tmp}});
  c.timeout_s = 3600;
  // Each sequence says so when it is done: a stuck child is ended early.
  c.quiet_s = 300;
  c.progress = "sequence ";
  return qmtest::run_own_test(c);
}

// The sequences on the software renderer: "" with software.bin,
// resolved.txt and met.txt written, else why not.
std::string run_software(const std::vector<Sequence>& sequences, const std::string& folder,
                         const std::string& tmp) {
  std::string text;
  for (const Sequence& q : sequences) text += sequence_text(q);
  qmtest::write_file(folder + "/sequences.txt", text);
  const qmtest::ChildResult sw = run_child("software", folder, tmp);
  return sw.exit_code == 0 ? "" : "the software child failed:\n" + sw.output;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The sequences on the software renderer once, then on each of `kinds`,
// every read compared.
// The software renderer's part of a batch: the sequences resolved, its
// reads and allowances in the folder.
Outcome run_software_part(const std::vector<Sequence>& sequences, const std::string& folder,
                          const std::string& tmp) {
  Outcome o;
  auto started = std::chrono::steady_clock::now();
  o.error = run_software(sequences, folder, tmp);
  o.software_seconds = seconds_since(started);
  if (!o.error.empty()) return o;
  std::filesystem::rename(folder + "/resolved.txt", folder + "/sequences.txt");
  std::string errors;
  o.resolved = parse_sequences(qmtest::read_file(folder + "/sequences.txt"), &errors);
  if (!errors.empty()) {
    o.error = errors;
    return o;
  }
  std::istringstream worlds(qmtest::read_file(folder + "/worlds.txt"));
  for (std::string line; std::getline(worlds, line);) {
    if (line.rfind("  ", 0) == 0) {
      o.worlds_left += line + "\n";
      continue;
    }
    std::istringstream fields(line);
    uint64_t seed = 0, before = 0, after = 0, screen_before = 0, screen_after = 0;
    if (!(fields >> seed >> before >> after >> screen_before >> screen_after)) continue;
    o.loose_before_worlds += before;
    o.screen_before_worlds += screen_before;
    o.screen_after_worlds += screen_after;
    for (uint64_t& apart : o.worlds_apart) {
      uint64_t n = 0;
      if (fields >> n) apart += n;
    }
    o.loose_after_worlds += after;
    if (after || screen_after)
      o.worlds_left += "seed " + std::to_string(seed) + ": " + std::to_string(after) + " of " +
                       std::to_string(before) + " bytes read and " + std::to_string(screen_after) +
                       " of " + std::to_string(screen_before) +
                       " of the screens' buffers still anything\n";
  }
  std::istringstream met(qmtest::read_file(folder + "/met.txt"));
  std::string name;
  uint64_t count = 0;
  for (int op = 0; met >> name >> count && op < OP_COUNT; ++op) o.met[op] = count;
  return o;
}

// ... and each hardware renderer's, every read compared.
void run_hardware_part(const std::vector<std::string>& kinds, const std::string& folder,
                       const std::string& tmp, Outcome* out) {
  Outcome& o = *out;
  if (!o.error.empty()) return;
  const std::string want_data = qmtest::read_file(folder + "/software.bin");
  // Under OpenGL one child for each road; else one for both. The renderers'
  // children run side by side.
  auto roads_of = [](const std::string& kind) {
    return kind == "opengl" ? std::vector<std::string>{"inline", "queued"}
                            : std::vector<std::string>{""};
  };
  std::map<std::string, std::future<std::string>> running;
  for (const std::string& kind : kinds) {
    Outcome::Renderer* r = &o.on[kind];
    running[kind] = std::async(std::launch::async, [&, kind, r] {
      const auto began = std::chrono::steady_clock::now();
      std::string error;
      bool ran = false;
      for (const std::string& road : roads_of(kind)) {
        const qmtest::ChildResult hw = run_child(kind, folder, tmp, road);
        if (hw.output.find("unavailable: ") != std::string::npos) {
          r->unavailable = true;
          continue;
        }
        ran = true;
        if (hw.exit_code != 0) {
          error = "the " + kind + " child failed:\n" + hw.output;
          break;
        }
      }
      // A renderer one child has and another not is no machine's lack.
      if (r->unavailable && ran && error.empty())
        error = "the " + kind + " renderer was unavailable to one child and ran in another";
      r->seconds = seconds_since(began);
      return error;
    });
  }
  for (auto& [kind, f] : running) {
    const std::string error = f.get();
    if (o.error.empty()) o.error = error;
  }
  if (!o.error.empty()) return;
  // The software renderer's reads of each sequence are read once and held
  // against every renderer's.
  struct Got {
    Outcome::Renderer* r;
    std::vector<std::string> roads;
    std::string data[2];
    size_t at[2] = {};
  };
  std::vector<Got> gots;
  for (const std::string& kind : kinds) {
    Outcome::Renderer& r = o.on[kind];
    if (r.unavailable) continue;
    Got& g = gots.emplace_back();
    g.r = &r;
    g.roads = roads_of(kind);
    for (size_t i = 0; i < g.roads.size(); ++i) {
      const std::string name = folder + "/" + kind + g.roads[i];
      g.data[i] = qmtest::read_file(name + ".bin");
      std::istringstream routes(qmtest::read_file(name + ".routes"));
      uint64_t count = 0;
      for (int route = 0; route < PICA_ROUTE_COUNT && routes >> count; ++route)
        r.routes[route] += count;
      std::istringstream shapes(qmtest::read_file(name + ".shapes"));
      for (auto& row : r.shapes)
        for (uint64_t& c : row)
          if (shapes >> count) c += count;
      std::filesystem::remove(name + ".bin");
      std::filesystem::remove(name + ".routes");
      std::filesystem::remove(name + ".shapes");
    }
  }
  size_t want_at = 0;
  o.loose = 0;
  o.loose_each.assign(o.resolved.size(), 0);
  const auto judging = std::chrono::steady_clock::now();
  for (size_t n = 0; n < o.resolved.size(); ++n) {
    const Sequence& q = o.resolved[n];
    std::vector<Observation> want, got, want_screen, got_screen;
    const bool read = read_observations(want_data, &want_at, true, &want) &&
                      read_observations(want_data, &want_at, true, &want_screen);
    for (Observation& w : want_screen) {
      for (const ByteSet& a : w.allowed) o.screen_loose += a.any;
      if (getenv("QM_SEQUENCE_EXACT")) w.allowed.clear();
    }
    for (Observation& w : want) {
      for (const ByteSet& a : w.allowed) o.loose_each[n] += a.any;
      // QM_SEQUENCE_EXACT: every byte held to the software renderer's, to
      // measure what the stated limits cost.
      if (getenv("QM_SEQUENCE_EXACT")) {
        w.allowed.clear();
        w.guard.clear();
      }
    }
    o.loose += o.loose_each[n];
    for (Got& g : gots) {
      const size_t i = g.roads.size() == 2 && q.queued ? 1 : 0;
      if (!read || !read_observations(g.data[i], &g.at[i], false, &got) ||
          !read_observations(g.data[i], &g.at[i], false, &got_screen)) {
        g.r->verdicts.push_back("a child's file is cut short");
        continue;
      }
      const std::string verdict = judge_sequence(q, want, got);
      g.r->verdicts.push_back(verdict.empty() ? judge_screens(q, want_screen, got_screen)
                                              : verdict);
    }
  }
  o.verdict_seconds = seconds_since(judging);
  std::filesystem::remove(folder + "/software.bin");
}

Outcome run_batch(const std::vector<std::string>& kinds, const std::vector<Sequence>& sequences,
                  const std::string& folder, const std::string& tmp) {
  Outcome o = run_software_part(sequences, folder, tmp);
  run_hardware_part(kinds, folder, tmp, &o);
  return o;
}

// Smaller sequences than q: runs of steps left out, then single steps made
// smaller (fewer boxes, fewer bytes).
std::vector<Sequence> shrink_candidates(const Sequence& q, bool steps) {
  std::vector<Sequence> out;
  const size_t n = q.steps.size();
  if (steps) {
    for (size_t run = std::max<size_t>(n / 2, 1);; run /= 2) {
      for (size_t at = 0; at + run <= n; at += run) {
        Sequence c = q;
        c.steps.erase(c.steps.begin() + long(at), c.steps.begin() + long(at + run));
        out.push_back(c);
      }
      if (run == 1) break;
    }
    if (q.queued) {
      Sequence c = q;
      c.queued = false;
      out.push_back(c);
    }
    return out;
  }
  for (size_t i = 0; i < n; ++i) {
    const Step& s = q.steps[i];
    for (size_t b = 0; s.boxes.size() > 1 && b < s.boxes.size(); ++b) {
      Sequence c = q;
      c.steps[i].boxes.erase(c.steps[i].boxes.begin() + long(b));
      out.push_back(c);
    }
    const bool sized = s.op == Op::Write || s.op == Op::Host || s.op == Op::Flush ||
                       s.op == Op::GxFlush || s.op == Op::Service || s.op == Op::Free ||
                       s.op == Op::Read || s.op == Op::Dma || s.op == Op::Send;
    if (sized && s.size > 1) {
      const uint32_t half = s.size / 2;
      for (int side = 0; side < 2; ++side) {
        Sequence c = q;
        Step& t = c.steps[i];
        if (side == 1) {
          t.to += half;
          if (t.op == Op::Dma || t.op == Op::Send) t.from += half;
          if (t.fill == Fill::Given) t.bytes.erase(t.bytes.begin(), t.bytes.begin() + half);
          if (t.fill == Fill::Random) {
            t.bytes = random_fill(t.value, t.size);
            t.bytes.erase(t.bytes.begin(), t.bytes.begin() + half);
            t.fill = Fill::Given;
          }
        }
        t.size -= half;
        if (t.fill == Fill::Given) t.bytes.resize(t.size);
        out.push_back(c);
      }
    }
  }
  return out;
}

struct Found {
  Sequence sequence;
  std::string verdict;
  bool crafted = false;  // a hand-made sequence: its number is no seed

  std::string name() const {
    return (crafted ? "hand-made sequence " : "seed ") + std::to_string(sequence.seed);
  }
};

// Shrinks a failing sequence while it still fails: each round runs a batch
// of smaller candidates in one pair of children and keeps the first that
// fails.
Found shrink(const std::string& kind, Found f, const std::string& folder, const std::string& tmp) {
  for (bool steps = true;;) {
    const std::vector<Sequence> candidates = shrink_candidates(f.sequence, steps);
    Outcome o;
    if (!candidates.empty()) o = run_batch({kind}, candidates, folder, tmp);
    if (!o.error.empty()) {
      ADD_FAILURE() << "while shrinking: " << o.error;
      return f;
    }
    const std::vector<std::string>& verdicts = o.on[kind].verdicts;
    size_t i = 0;
    while (i < verdicts.size() && verdicts[i].empty()) ++i;
    if (i < verdicts.size()) {
      f = {o.resolved[i], verdicts[i]};
      steps = true;
      continue;
    }
    if (!steps) return f;
    steps = false;
  }
}

uint64_t setting(const char* name, uint64_t otherwise) {
  const char* v = getenv(name);
  return v && *v ? std::stoull(v, nullptr, 0) : otherwise;
}

// Sequences made by hand, one for each rule the judge holds the renderers
// to, and a fill over part of a picture held in host memory (by batch sets
// coming round, by a resolution change), a quick load over one, a GPU
// copy's output sampled after the game wrote and flushed part of it, and
// one sampled after a GPU down-scale wrote over its first rows from an
// address of its own, one read after more GPU copies than there are copy
// records took its record, a texture that ends where a target the game
// wrote into ends, a GPU copy scaled down 2x2 at a resolution above 1x, a
// transfer's tiled output 36 wide (ending in part of a tile) read and
// transferred again, a GPU copy still unread when the resolution changes (the
// change waits for a draw after the churn's list), and a large target the
// game wrote into held before more than the bound of held pictures, so it is
// the oldest and lands at once, and textures over a GPU copy's gap columns
// or the rows past its last one; two targets of one list held at a
// resolution change, the newer over the older, the smaller forgotten under a
// fill, then more held than the bound; and a held picture landed in part by a
// read, the game's flush of bytes it never changed over the piece left, and a
// read there; two targets of one byte size at one address halved 2x2 over
// their own bytes a row of tiles on, whose later pixels read earlier ones;
// a GPU copy the game wrote into without a flush, then a gapped copy over it
// that lands it whole (the write in its gap lost), then a flush there; a
// target shown on the screen over its own bytes, a little past its start;
// a buffer shown on the screen, then transferred into again from a target
// over it (the CPU's road), the screen's older picture gone; a target the
// game wrote into, landed in part by a read, then a flush of part of it that
// changed a byte only under the piece left and a write under the other piece
// (the pieces are one picture: the write stands); a GPU copy the game wrote
// into, a gapped copy over it, and a flush whose changed byte is a line's
// last, whole or into the gap (the older copy still lands in the gaps);
// a target drawn, written into and drawn again, then a target of another
// format and the same byte size drawn twice there and flushed after a
// write (the flush keeps what the first of those two draws found), copied
// and halved; two targets of one list, the game's write under one, then
// more held than the bound (the written one held among them, the oldest,
// lands over the write) and its flush; a target drawn, a copy elsewhere,
// the target drawn again, the game's write under it and its flush, then
// the target halved where a copy goes later, written and flushed there;
// a transfer out of a gapped GPU copy, a gapped copy over part of its
// output (which lands it whole), a copy over all of it (the gapped one
// forgotten), then the game's write and flush there; screen transfers of
// RGB8, RGB565 and RGB8 again into one buffer, then the game's write of a
// byte's newest mark (each picture of another format takes the older one's
// marks away first; numbered by the seed whose bytes make it that mark); a
// screen picture a GPU copy then writes over whole, the game's write and
// flush there and a halving of it (the marks leave with the picture); a GPU
// copy lying in a later gapped copy's gap, a copy over both (over part of the
// gapped one only), the game's write and flush across the first and the gap;
// a buffer shown from guest memory, the game's write there of what would be
// its mark, a larger screen picture over it and the game's write of that
// picture's mark (whether the first write loses a mark depends on the road
// the first transfer took; numbered by its seed too); two targets of one
// list at one address, the game's write of the bytes they left and a
// halving of them (the second landing last under the lost write); they run
// first.
std::vector<Sequence> crafted() {
  static const char* const kText = R"(sequence 1
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
flush to=0x14400000 size=0x4000
read to=0x14400000 size=0x4000
end
sequence 2
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
read to=0x14400000 size=0x4000
write to=0x14400000 size=0x100 fill=value value=0x33
read to=0x14400000 size=0x4000
end
sequence 3
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14400000 size=0x10 fill=value value=0x33
flush to=0x14402000 size=0x1000
read to=0x14402000 size=0x1000
flush to=0x14400000 size=0x10
read to=0x14400000 size=0x4000
end
sequence 4
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14401000 size=0x100 fill=value value=0x33
flush to=0x14401000 size=0x100
read to=0x14400000 size=0x4000
draw to=0x14400000 w=64 h=64 boxes=0,0,8,8,3
write to=0x14401000 size=0x100 fill=under
flush to=0x14401000 size=0x100
read to=0x14400000 size=0x4000
end
sequence 5
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14400100 size=0x10 fill=value value=0x33
churn value=batches
fill to=0x14402000 size=0x1000 width=0x20 value=0x11223344
read to=0x14400000 size=0x4000
end
sequence 6
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14400100 size=0x10 fill=value value=0x33
churn value=resolution
fill to=0x14402000 size=0x1000 width=0x20 value=0x11223344
read to=0x14400000 size=0x4000
end
sequence 7
save
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14400100 size=0x10 fill=value value=0x33
churn value=batches
load
read to=0x14400000 size=0x4000
end
sequence 8
save
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14400100 size=0x10 fill=value value=0x33
churn value=resolution
load
read to=0x14400000 size=0x4000
end
sequence 9
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14400000 to=0x14410000 size=0x4000 iwidth=0x800 width=0x800
write to=0x14410100 size=0x100 fill=value value=0x33
flush to=0x14410100 size=0x100
sample to=0x14420000 w=64 h=64 from=0x14410000 tw=64 th=64 boxes=0,0,64,64,0
read to=0x14420000 size=0x4000
end
sequence 10
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14400000 to=0x14410000 size=0x4000 iwidth=0x800 width=0x800
draw to=0x14404000 w=64 h=64 boxes=8,8,32,32,3
copy from=0x14404000 to=0x14420000 size=0x4000 iwidth=0x800 width=0x800
transfer from=0x14420000 tw=64 th=64 tfmt=0 w=64 h=64 to=0x1440f800 fmt=0 flags=0x2000020
sample to=0x14430000 w=64 h=64 from=0x14410000 tw=64 th=64 boxes=0,0,64,64,0
read to=0x14430000 size=0x4000
end
sequence 11
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14400000 to=0x14410000 size=0x4000 iwidth=0x800 width=0x800
copy from=0x14400000 to=0x14414000 size=0x4000 iwidth=0x800 width=0x800
copy from=0x14400000 to=0x14418000 size=0x4000 iwidth=0x800 width=0x800
copy from=0x14400000 to=0x1441c000 size=0x4000 iwidth=0x800 width=0x800
copy from=0x14400000 to=0x14420000 size=0x4000 iwidth=0x800 width=0x800
copy from=0x14400000 to=0x14424000 size=0x4000 iwidth=0x800 width=0x800
copy from=0x14400000 to=0x14428000 size=0x4000 iwidth=0x800 width=0x800
copy from=0x14400000 to=0x1442c000 size=0x4000 iwidth=0x800 width=0x800
copy from=0x14400000 to=0x14430000 size=0x4000 iwidth=0x800 width=0x800
read to=0x14410000 size=0x4000
end
sequence 12
draw to=0x14400000 w=64 h=64 boxes=0,0,64,64,5
write to=0x14400100 size=0x10 fill=value value=0x33
sample to=0x14420000 w=32 h=32 from=0x14403000 tw=32 th=32 boxes=0,0,32,32,0
read to=0x14420000 size=0x1000
end
sequence 13
churn value=resolution
draw to=0x14407e00 w=32 h=32 boxes=2,2,6,12,2
copy to=0x1440d200 from=0x14407e00 size=0x1000 width=0x400 iwidth=0x400
transfer to=0x14401000 from=0x1440d200 w=32 h=32 tw=32 th=32 flags=0x2000020
end
sequence 14
draw to=0x14400000 w=72 h=16 boxes=0,0,40,12,5
transfer from=0x14400000 to=0x14410000 tw=72 th=16 w=36 h=16 flags=0x20
read to=0x14410000 size=0x1000
transfer from=0x14410000 to=0x14411000 tw=36 th=16 w=36 h=16 flags=0x0
read to=0x14411000 size=0x1000
end
sequence 15
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14400000 to=0x14410000 size=0x4000 iwidth=0x800 width=0x800
churn value=resolution
draw to=0x14420000 w=64 h=64 boxes=0,0,16,16,3
read to=0x14410000 size=0x4000
end
sequence 16
large boxes=0,0,16,16,5
write to=0x15000100 size=0x10 fill=value value=0x33
churn value=held
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,3
read to=0x15000000 size=0x8000
end
sequence 17
draw to=0x14400000 w=32 h=32 boxes=8,6,11,7,0
write to=0x14410000 size=0x2000 fill=value value=0x33
flush to=0x14410000 size=0x2000
copy from=0x14400000 to=0x14410000 size=0x1000 iwidth=0x400 width=0x400 gap=0x400
sample to=0x14420000 w=64 h=64 from=0x14410000 tw=64 th=32 boxes=0,0,64,64,0
read to=0x14420000 size=0x4000
end
sequence 18
draw to=0x14400000 w=32 h=48 fmt=4 boxes=2,5,7,13,4
write to=0x14410000 size=0x1000 fill=value value=0x33
flush to=0x14410000 size=0x1000
copy from=0x14400000 to=0x14410000 size=0xc00 iwidth=0x200 width=0x200
sample to=0x14420000 w=64 h=64 from=0x14410000 tw=32 th=64 tfmt=4 boxes=0,0,64,64,0
read to=0x14420000 size=0x4000
end
sequence 19
draw to=0x14400000 w=64 h=64 boxes=13,7,14,11,0
copy to=0x1440d100 from=0x14400000 size=0x4000 width=0x800 iwidth=0x800
write to=0x1440d540 size=0x1 fill=bytes bytes=29
transfer to=0x1440d100 from=0x14414a00 w=72 h=64 tw=72 th=64 flags=0x2000020
flush to=0x1440d540 size=0x1
end
sequence 20
draw to=0x14412900 w=64 h=64 boxes=6,5,15,10,5
copy to=0x1440a800 from=0x14412900 size=0x4000 width=0x800 gap=0x300 iwidth=0x800
write to=0x1440fdd0 size=0x1 value=0x539583c6 fill=random
flush to=0x1440fcfd size=0x146
end
sequence 21
draw to=0x14401000 w=64 h=64 fmt=2 boxes=8,3,15,16,1
copy to=0x14405000 from=0x14401000 size=0x2000 width=0x400 gap=0x180 iwidth=0x400
write to=0x14407af0 size=0x1 fill=value
flush to=0x14407a00 size=0x100
end
sequence 22
draw to=0x14400000 w=64 h=64 fmt=2 boxes=0,0,16,16,5
write to=0x14400100 size=0x10 fill=mark
flush to=0x14400100 size=0x10
write to=0x14400100 size=0x10 fill=under
copy from=0x14400000 to=0x14410000 size=0x2000 iwidth=0x400 width=0x400
read to=0x14410000 size=0x2000
end
sequence 23
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
copy from=0x14400000 to=0x14410000 size=0x4000 iwidth=0x800 width=0x800
write to=0x14410100 size=0x10 fill=mark
flush to=0x14410100 size=0x10
write to=0x14410100 size=0x10 fill=under
sample to=0x14420000 w=64 h=64 from=0x14410000 tw=64 th=64 boxes=0,0,64,64,0
read to=0x14420000 size=0x4000
end
sequence 24
two to=0x14400000 w=64 h=64 from=0x14400000 tw=32 th=32 tfmt=3 boxes=0,0,16,16,5
write to=0x14400100 size=0x10 fill=value value=0x33
churn value=resolution
fill to=0x14400000 size=0x800 width=0x20 value=0x11223344
churn value=held
read to=0x14400000 size=0x4000
end
sequence 25
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
write to=0x14400100 size=0x10 fill=value value=0x33
churn value=resolution
read to=0x14400000 size=0x2000
flush to=0x14402000 size=0x1000
read to=0x14402000 size=0x2000
end
sequence 26
two to=0x14400000 from=0x14400000 w=64 h=64 fmt=3 tw=64 th=32 boxes=0,8,6,16,0
transfer to=0x14400800 from=0x14400000 w=64 h=32 tw=64 th=32 flags=0x2000020
end
sequence 27
draw to=0x1440ad00 w=32 h=32 boxes=2,3,4,15,2
copy to=0x14419200 from=0x1440ad00 size=0x1000 width=0x400 iwidth=0x400
write to=0x14419600 size=0x1 fill=bytes bytes=87
copy to=0x14419200 from=0x1440ad00 size=0x1000 width=0x400 gap=0x100 iwidth=0x400
write to=0x1441969c size=0x1 value=0xde63aa66 fill=random
flush to=0x14419587 size=0x12e
end
sequence 28
draw to=0x14410a00 w=64 h=48 boxes=1,1,6,4,1;4,1,16,16,2
transfer to=0x14410b70 from=0x14410a00 w=64 h=48 fmt=1 tw=64 th=48 flags=0x1000
read to=0x14410a00 size=0x3000
end
sequence 29
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5;14,0,16,16,2
copy from=0x14400000 to=0x14400010 size=0x4000 iwidth=0x800 width=0x800
read to=0x14400000 size=0x4100
end
sequence 30
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5;0,0,16,4,2
copy from=0x14400000 to=0x14400800 size=0x4000 iwidth=0x800 width=0x800
read to=0x14400000 size=0x4800
end
sequence 31
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5;14,0,16,16,2;0,0,16,4,3
copy from=0x14400000 to=0x14400100 size=0x4000 iwidth=0x800 width=0x800 gap=0x100
read to=0x14400000 size=0x4800
end
sequence 32
draw to=0x14408000 w=8 h=8 boxes=0,0,16,16,5;0,0,8,8,2
copy from=0x14408000 to=0x14410000 size=0x100 width=0x100 iwidth=0x100
copy from=0x0 to=0x14410000 size=0x100
read to=0x14410000 size=0x100
end
sequence 33
draw to=0x14408000 w=8 h=8 boxes=0,0,16,16,5;0,0,8,8,2
copy from=0x14408000 to=0x14411000 size=0x100 width=0x100 iwidth=0x100
copy from=0x1f5ff800 to=0x14410000 size=0x4000
read to=0x14411000 size=0x100
end
sequence 34
draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5
transfer from=0x14400000 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x1000
draw to=0x1441ff00 w=64 h=64 boxes=0,0,64,64,2
transfer from=0x1441ff00 tw=64 th=64 w=64 h=64 to=0x14420000 flags=0x1000
vblank
end
sequence 35
draw to=0x1441f000 w=32 h=32 boxes=5,12,15,15,7
write to=0x1441f5c0 size=0x1 value=0x5fcc0fc8 fill=random
read to=0x1441f2d2 size=0x1
flush to=0x1441f000 size=0x800
write to=0x1441f000 size=0x1 value=0x5a4ad79d fill=random
end
sequence 36
draw to=0x14406a00 w=32 h=32 fmt=3 boxes=13,9,14,11,0
copy to=0x14419400 from=0x14406a00 size=0x800 width=0x200 iwidth=0x200
write to=0x14419764 size=0x1 value=0x82f69b80 fill=random
draw to=0x1440aa00 w=64 h=64 fmt=2 boxes=8,5,14,11,5
copy to=0x14417800 from=0x1440aa00 size=0x2000 width=0x400 gap=0x100 iwidth=0x400
write to=0x144185ff size=0x1 value=0xf118c353 fill=random
flush to=0x14417800 size=0x2700
end
sequence 37
draw to=0x14406f00 w=64 h=48 boxes=7,11,11,16,6
copy to=0x1440af00 from=0x14406f00 size=0x3000 width=0x800 iwidth=0x800
write to=0x1440af00 size=0x1 value=0x9c0056f8 fill=random
draw to=0x14411800 w=64 h=64 fmt=2 boxes=14,9,15,11,0
copy to=0x1440af00 from=0x14411800 size=0x2000 width=0x400 gap=0x80 iwidth=0x400
write to=0x1440c07f size=0x1 value=0xf7ba9516 fill=random
flush to=0x1440c07f size=0x2 busy=1
end
sequence 38
draw to=0x1441e300 w=64 h=64 fmt=3 boxes=14,5,16,10,1
write to=0x1441ea25 size=0xd value=0xc280695d fill=random
draw to=0x1441e300 w=64 h=64 fmt=3 boxes=7,6,16,14,7
depth to=0x1441e300 from=0x14406400 w=64 h=32 boxes=8,14,16,15,2
depth to=0x1441e300 from=0x14406400 w=64 h=32 boxes=12,13,13,15,6
write to=0x1441eea6 size=0x1 value=0x55b51ec9 fill=random
flush to=0x1441e800 size=0x800
copy to=0x14410100 from=0x1441e300 size=0x2000 width=0x800 iwidth=0x800
transfer to=0x1f5ff860 from=0x14410100 w=64 h=32 tw=64 th=32 flags=0x2000020
end
sequence 39 queued
two to=0x14409200 from=0x14419600 w=64 h=64 tw=64 th=32 boxes=5,0,10,16,0
write to=0x14419600 size=0xa00 value=0x996deea5 fill=random
churn value=held
read to=0x14409200 size=0x4000 busy=1
flush to=0x14419000 size=0x2000
end
sequence 40
draw to=0x14400000 w=64 h=64 boxes=13,10,16,13,6
copy to=0x1441c100 from=0x1441c100 size=0x4000 width=0x800 iwidth=0x800
sample to=0x14400000 from=0x1441c100 w=64 h=64 tw=64 th=64 boxes=2,13,15,16,1
write to=0x14400eef size=0x1 value=0x96584e69 fill=random
gxflush to=0x14400ee0 size=0x20
transfer to=0x1441c100 from=0x14400000 w=64 h=64 fmt=4 tw=64 th=64 flags=0x2004000
draw to=0x14404000 w=64 h=48 boxes=13,7,16,9,7
copy to=0x1441c100 from=0x14404000 size=0x3000 width=0x800 iwidth=0x800
write to=0x1441c100 size=0x1 fill=bytes bytes=aa
flush to=0x1441c100 size=0x200 busy=1
end
sequence 41
draw to=0x1440fb00 w=32 h=32 boxes=7,14,15,15,0
draw to=0x14416700 w=64 h=64 fmt=3 boxes=14,5,15,11,5
copy to=0x14408c00 from=0x14416700 size=0x2000 width=0x3f0 gap=0x180 iwidth=0x3f0
transfer to=0x14401c00 from=0x14408c00 w=88 h=64 tw=88 th=64 tfmt=2 flags=0x2000220
sample to=0x1441d500 from=0x14408c00 w=64 h=64 tw=64 th=64 tfmt=3 boxes=0,0,16,16,0
copy to=0x14401c00 from=0x1440fb00 size=0x1000 width=0x400 gap=0x200 iwidth=0x400
draw to=0x1441d500 w=64 h=64 boxes=2,5,12,12,0
copy to=0x14401c00 from=0x1441d500 size=0x4000 width=0x800 iwidth=0x800
write to=0x1440326d size=0x1 value=0x9573213c fill=random
flush to=0x14403000 size=0x400 busy=1
sample to=0x1441d500 from=0x14401c00 w=64 h=64 tw=64 th=64 boxes=0,0,16,16,0
end
sequence 9021321
transfer to=0x14400700 from=0x14419b00 w=64 h=32 fmt=1 tw=64 th=32 flags=0x1000
draw to=0x14419b00 w=64 h=32 boxes=8,10,11,11,4
transfer to=0x14400700 from=0x14419b00 w=64 h=32 fmt=2 tw=64 th=32 flags=0x2000
transfer to=0x14400700 from=0x14419b00 w=64 h=32 fmt=1 tw=64 th=32 flags=0x1000
write to=0x14400a41 size=0x1 fill=bytes bytes=97
end
sequence 43
draw to=0x14412a00 w=64 h=64 boxes=8,4,13,5,7
transfer to=0x14407200 from=0x14412a00 w=64 h=64 fmt=1 tw=64 th=64 flags=0x1000
copy to=0x14407200 from=0x14412a00 size=0x4000 width=0x800 iwidth=0x800
write to=0x144097d0 size=0x1 value=0x724b774b fill=random
flush to=0x14409700 size=0x100
transfer to=0x14401000 from=0x14407200 w=64 h=64 tw=64 th=64 flags=0x2000020
end
sequence 9048901
draw to=0x14421d00 w=32 h=32 boxes=9,5,11,7,6
copy to=0x14418940 from=0x14421d00 size=0x1000 width=0x400 iwidth=0x400
draw to=0x14409300 w=32 h=32 boxes=12,15,16,16,4
copy to=0x14415d00 from=0x14409300 size=0x1000 width=0x400 gap=0x1020 iwidth=0x400
draw to=0x14404f00 w=64 h=64 boxes=15,6,16,7,3
copy to=0x14415d00 from=0x14404f00 size=0x4000 width=0x800 iwidth=0x800
write to=0x14419aa0 size=0x1 fill=bytes bytes=ad
flush to=0x144198c1 size=0x210
transfer to=0x1440f600 from=0x14415d00 w=64 h=64 fmt=4 tw=64 th=64 flags=0x2004020
end
sequence 9050010
transfer to=0x1440b800 from=0x14407900 w=64 h=48 fmt=1 tw=64 th=48 flags=0x1000
write to=0x1440b87b size=0x1 fill=value
draw to=0x14415500 w=64 h=64 boxes=10,5,16,6,4
transfer to=0x1440b800 from=0x14415500 w=64 h=64 fmt=1 tw=64 th=64 flags=0x1000
write to=0x1440b87b size=0x1 fill=bytes bytes=01
end
sequence 44
two to=0x14403300 from=0x14403300 w=64 h=64 fmt=2 tw=64 th=32 boxes=2,12,13,15,1;13,12,14,15,7;3,15,12,16,4
write to=0x14403300 size=0xd00 fill=same
transfer to=0x144153a0 from=0x14403300 w=57 h=58 fmt=1 tw=32 th=64 tfmt=3 flags=0x2001300
read to=0x144153a0 size=0x800
end
)";
  std::string errors;
  std::vector<Sequence> out = parse_sequences(kText, &errors);
  EXPECT_EQ(errors, "");
  return out;
}

// Large steps come in about one sequence in twelve, and most before any
// picture: a window of 500 seeds makes one that meets a picture only about
// eight times in nine. Every run asked that each kind of step met one gets
// this hand-made one, in its first part.
Sequence large_over_a_picture() {
  std::string errors;
  const std::vector<Sequence> q = parse_sequences(
      "sequence 1\n"
      "draw to=0x14400000 w=64 h=64 boxes=0,0,16,16,5\n"
      "large boxes=0,0,16,16,3\n"
      "read to=0x14400000 size=0x4000\n"
      "end\n",
      &errors);
  EXPECT_EQ(errors, "");
  return q.empty() ? Sequence{} : q[0];
}

// The seeds CI runs; under a sanitizer, whose builds check the memory and
// threads of the same steps at several times the cost, the first 250.
constexpr uint64_t FIRST_SEED = 1, SEEDS = qmtest::kUnderSanitizer ? 250 : 1000;
// Sequences a pair of children runs at a time, and failures shrunk.
constexpr size_t BATCH = 250, SHRUNK = 3;
// The seeds chosen are run in this many parts, a case each, so that ctest runs
// them side by side and each stays well inside its bound on a busy machine;
// the hand-made sequences go with the first. Over this many seeds or more
// every road a renderer has and every kind of step meeting a picture on its
// way must show: some show only a few times in 1000 seeds, so a part of 250
// is too few, and ScreenSequenceTotals checks the parts together.
constexpr uint64_t PARTS = 4, ALL_MET_OVER = 500;

// Whether the renderer has the road at all: only Vulkan has batch sets that
// come round; "land other" is the landing none of the others named. Past the
// bound of what is held lies only a held churn's work, a step about 1 seed
// in 100 makes: asked only of a run that made one.
bool route_expected(const std::string& kind, int route, bool held_churn) {
  if (route == PICA_ROUTE_LAND_OTHER) return false;
  if (route == PICA_ROUTE_LAND_SET_REUSE) return kind == "vulkan";
  if (route == PICA_ROUTE_HELD_BOUND) return held_churn;
  return true;
}

bool has_held_churn(const std::vector<std::vector<Sequence>>& batches) {
  for (const std::vector<Sequence>& batch : batches)
    for (const Sequence& q : batch)
      for (const Step& s : q.steps)
        if (s.op == Op::Churn && s.value == uint32_t(Churn::Held)) return true;
  return false;
}

// The roads each renderer's children took, as a table; over ALL_MET_OVER
// seeds or more every road the renderer has must have been taken.
void check_routes(const std::vector<std::string>& kinds,
                  std::map<std::string, std::array<uint64_t, PICA_ROUTE_COUNT>>& routes,
                  std::map<std::string, bool>& judged, uint64_t count, bool held_churn) {
  std::string table = "roads taken:\n";
  char cell[64];
  snprintf(cell, sizeof cell, "%-22s", "");
  table += cell;
  for (const std::string& kind : kinds) {
    snprintf(cell, sizeof cell, " %10s", kind.c_str());
    table += cell;
  }
  table += "\n";
  for (int route = 0; route < PICA_ROUTE_COUNT; ++route) {
    snprintf(cell, sizeof cell, "%-22s", pica_route_name(route));
    table += cell;
    for (const std::string& kind : kinds) {
      if (!judged[kind])
        snprintf(cell, sizeof cell, " %10s", "-");
      else
        snprintf(cell, sizeof cell, " %10llu", (unsigned long long)routes[kind][route]);
      table += cell;
    }
    table += "\n";
  }
  printf("%s", table.c_str());
  fflush(stdout);
  if (count < ALL_MET_OVER) return;
  for (const std::string& kind : kinds) {
    if (!judged[kind]) continue;
    for (int route = 0; route < PICA_ROUTE_COUNT; ++route) {
      if (!route_expected(kind, route, held_churn)) continue;
      EXPECT_GT(routes[kind][route], 0u)
          << kind << " never took the road \"" << pica_route_name(route) << "\"";
    }
  }
}

// Beside the roads: how many sequences have steps of each shape, and for
// each renderer the steps that took each road, by their shapes.
void print_shapes(const std::vector<std::string>& kinds, const std::vector<uint64_t>& sequences,
                  uint64_t count, std::map<std::string, ShapeTable>& shapes,
                  std::map<std::string, bool>& judged) {
  auto column = [](int c) {
    return c == SHAPE_PLAIN ? "plain" : c == SHAPE_OTHER ? "other" : shape_name(c - 1);
  };
  char cell[64];
  std::string table = "sequences with steps of each shape, of " + std::to_string(count) + ":";
  for (int b = 0; b < SHAPE_COUNT; ++b)
    table += std::string(b ? ", " : " ") + shape_name(b) + " " + std::to_string(sequences[b]);
  table += "\n";
  for (const std::string& kind : kinds) {
    if (!judged[kind]) continue;
    table += "roads taken on " + kind + ", by the shape of the step (a step counts once a road):\n";
    snprintf(cell, sizeof cell, "%-22s", "");
    table += cell;
    for (int c = 0; c < SHAPE_COLUMNS; ++c) {
      snprintf(cell, sizeof cell, " %12s", column(c));
      table += cell;
    }
    table += "\n";
    for (int route = 0; route < PICA_ROUTE_COUNT; ++route) {
      snprintf(cell, sizeof cell, "%-22s", pica_route_name(route));
      table += cell;
      for (int c = 0; c < SHAPE_COLUMNS; ++c) {
        snprintf(cell, sizeof cell, " %12llu", (unsigned long long)shapes[kind][route][c]);
        table += cell;
      }
      table += "\n";
    }
  }
  printf("%s", table.c_str());
  fflush(stdout);
}

// Every kind of step must meet a picture still on its way somewhere.
void check_met(const std::array<uint64_t, OP_COUNT>& met, uint64_t count) {
  if (count < ALL_MET_OVER) return;
  for (int op = 0; op < OP_COUNT; ++op)
    EXPECT_GT(met[op], 0u) << "no " << op_name(Op(op)) << " step met a picture on its way";
}

// What a part met and took, for the check over the parts together: a file a
// part in the build's folder, with the switches that chose its seeds, so that
// only parts of one choice are added up.
struct PartCounts {
  uint64_t count = 0;
  bool held_churn = false;
  std::array<uint64_t, OP_COUNT> met{};
  std::map<std::string, std::array<uint64_t, PICA_ROUTE_COUNT>> routes;
  std::map<std::string, bool> judged;
};

std::string part_file(uint64_t part) {
  return std::string(QM_BUILD_DIR) + "/tests/screen_sequence_parts/part" +
         std::to_string(part + 1) + ".txt";
}

std::string parts_choice() {
  std::string choice = "choice";
  for (const char* name :
       {"QM_SEQUENCE_SEED", "QM_SEQUENCE_COUNT", "QM_SEQUENCE_FILE", "QM_SEQUENCE_RENDERERS"})
    choice += std::string(" ") + (getenv(name) ? getenv(name) : "-");
  return choice;
}

void write_part_counts(uint64_t part, const PartCounts& c) {
  std::string text = parts_choice() + "\nseeds " + std::to_string(c.count) + " " +
                     std::to_string(int(c.held_churn)) + "\nmet";
  for (uint64_t m : c.met) text += " " + std::to_string(m);
  for (const auto& [kind, routes] : c.routes) {
    text +=
        "\nroutes " + kind + " " + std::to_string(int(c.judged.count(kind) && c.judged.at(kind)));
    for (uint64_t r : routes) text += " " + std::to_string(r);
  }
  std::filesystem::create_directories(std::filesystem::path(part_file(part)).parent_path());
  qmtest::write_file(part_file(part), text + "\n");
}

// Adds a part's file to *c; "" when it is there and of this choice.
std::string add_part_counts(uint64_t part, PartCounts* c) {
  std::istringstream in(qmtest::read_file(part_file(part)));
  std::string line;
  if (!std::getline(in, line) || line != parts_choice())
    return "part " + std::to_string(part + 1) + " left no counts of this choice of seeds";
  std::string word, kind;
  uint64_t n = 0;
  int flag = 0;
  while (in >> word) {
    if (word == "seeds" && in >> n >> flag) {
      c->count += n;
      c->held_churn |= flag != 0;
    } else if (word == "met") {
      for (uint64_t& m : c->met)
        if (in >> n) m += n;
    } else if (word == "routes" && in >> kind >> flag) {
      c->judged[kind] = c->judged[kind] || flag != 0;
      for (uint64_t& r : c->routes[kind])
        if (in >> n) r += n;
    }
  }
  return "";
}

void run_sequences(const std::vector<std::string>& kinds, uint64_t part) {
  // A file of an earlier run is never taken for this one's.
  std::filesystem::remove(part_file(part));
  const uint64_t first_chosen = setting("QM_SEQUENCE_SEED", FIRST_SEED);
  uint64_t count = setting("QM_SEQUENCE_COUNT", SEEDS);
  const bool fixed = !getenv("QM_SEQUENCE_SEED");
  // QM_SEQUENCE_FILE: the sequences of that file (as the failures print
  // them) in place of the seeds'.
  std::vector<Sequence> given;
  if (const char* file = getenv("QM_SEQUENCE_FILE")) {
    std::string errors;
    given = parse_sequences(qmtest::read_file(file), &errors);
    ASSERT_EQ(errors, "");
    ASSERT_FALSE(given.empty()) << "no sequence in " << file;
    count = given.size();
  }
  const uint64_t all_seeds = count;
  // This part's share: seeds first to first + count, or the file's
  // sequences first - first_chosen on.
  const uint64_t first = first_chosen + count * part / PARTS;
  count = first_chosen + count * (part + 1) / PARTS - first;
  if (count == 0) {
    write_part_counts(part, {});
    GTEST_SKIP() << "no sequences in this part";
  }
  printf("part %llu of %llu: %s %llu-%llu\n", (unsigned long long)part + 1,
         (unsigned long long)PARTS, given.empty() ? "seeds" : "sequences of the file",
         (unsigned long long)(given.empty() ? first : first - first_chosen + 1),
         (unsigned long long)(given.empty() ? first + count - 1 : first - first_chosen + count));
  fflush(stdout);
  const qmtest::TempDir folder("screen_sequences");
  const qmtest::TempDir tmp("screen_sequences_tmp");
  std::map<std::string, std::vector<Found>> failed;
  std::map<std::string, bool> judged, unavailable;
  std::array<uint64_t, OP_COUNT> met{};
  std::map<std::string, std::array<uint64_t, PICA_ROUTE_COUNT>> routes;
  std::map<std::string, ShapeTable> shapes;
  std::vector<uint64_t> with_shape(SHAPE_COUNT);
  std::vector<uint64_t> starts;
  std::vector<std::vector<Sequence>> batches;
  std::vector<size_t> hand_made_of;
  for (uint64_t at = first; at < first + count; at += BATCH) {
    std::vector<Sequence> batch;
    if (at == first && part == 0 && fixed && given.empty()) batch = crafted();
    if (at == first && part == 0 && given.empty() && all_seeds >= ALL_MET_OVER) {
      batch.push_back(large_over_a_picture());
      batch.back().seed = batch.size();
    }
    hand_made_of.push_back(batch.size());
    for (uint64_t seed = at; seed < std::min(first + count, at + BATCH); ++seed)
      batch.push_back(given.empty() ? generate(seed) : given[seed - first_chosen]);
    starts.push_back(at);
    batches.push_back(std::move(batch));
  }
  // The software renderer's part of the next batch runs while the hardware
  // renderers run this one (the software child's judge works on one core
  // most of the time), each batch in one of two folders in turn.
  const std::string parts[2] = {folder.path() + "/a", folder.path() + "/b"};
  for (const std::string& p : parts) std::filesystem::create_directories(p);
  auto software_part = [&](size_t b) {
    return std::async(std::launch::async, run_software_part, std::cref(batches[b]), parts[b % 2],
                      tmp.path());
  };
  std::future<Outcome> next;
  if (!batches.empty()) next = software_part(0);
  for (size_t b = 0; b < batches.size(); ++b) {
    const uint64_t at = starts[b];
    const std::vector<Sequence>& batch = batches[b];
    const size_t hand_made = hand_made_of[b];
    Outcome o = next.get();
    if (b + 1 < batches.size()) next = software_part(b + 1);
    run_hardware_part(kinds, parts[b % 2], tmp.path(), &o);
    ASSERT_EQ(o.error, "");
    std::string counts;
    for (int op = 0; op < OP_COUNT; ++op) {
      met[op] += o.met[op];
      counts += std::string(" ") + op_name(Op(op)) + " " + std::to_string(o.met[op]);
    }
    std::string times;
    for (const std::string& kind : kinds) {
      const Outcome::Renderer& r = o.on[kind];
      char t[64];
      snprintf(t, sizeof t, ", %s %.1f s", kind.c_str(), r.seconds);
      times += r.unavailable ? ", no " + kind : t;
      judged[kind] = judged[kind] || !r.unavailable;
      unavailable[kind] = unavailable[kind] || r.unavailable;
      for (int route = 0; route < PICA_ROUTE_COUNT; ++route) {
        routes[kind][route] += r.routes[route];
        for (int c = 0; c < SHAPE_COLUMNS; ++c) shapes[kind][route][c] += r.shapes[route][c];
      }
      for (size_t i = 0; i < r.verdicts.size(); ++i)
        if (!r.verdicts[i].empty())
          failed[kind].push_back({o.resolved[i], r.verdicts[i], i < hand_made});
    }
    // Which sequences those bytes are in, so that a loose judge shows.
    std::string loose;
    for (size_t i = 0; i < o.loose_each.size() && i < o.resolved.size(); ++i)
      if (o.loose_each[i])
        loose += (loose.empty() ? " (" : ", ") + std::string(i < hand_made ? "hand-made " : "") +
                 std::to_string(o.resolved[i].seed) + ": " + std::to_string(o.loose_each[i]);
    if (!loose.empty()) loose += ")";
    // Which worlds gave those bytes values of their own.
    std::string moved;
    for (int k = 0; k < Limit::KINDS; ++k)
      moved += std::string(k ? ", " : "") + Limit::kind_name(Limit::Kind(k)) + " moved " +
               std::to_string(o.worlds_apart[k]);
    printf(
        "seeds %llu-%llu (%zu sequences): software %.1f s%s, verdicts %.1f s; %llu bytes read "
        "could hold anything before the worlds (%s), %llu after%s; %llu bytes of the screens' "
        "buffers could show anything before the worlds, %llu after; steps that met a picture on "
        "its way:%s\n%s",
        (unsigned long long)at, (unsigned long long)(std::min(first + count, at + BATCH) - 1),
        batch.size(), o.software_seconds, times.c_str(), o.verdict_seconds,
        (unsigned long long)o.loose_before_worlds, moved.c_str(), (unsigned long long)o.loose,
        loose.c_str(), (unsigned long long)o.screen_before_worlds,
        (unsigned long long)o.screen_loose, counts.c_str(), o.worlds_left.c_str());
    fflush(stdout);
    // A byte the worlds leave to hold anything is judged by nothing.
    if (!getenv("QM_SEQUENCE_NO_WORLDS") && !getenv("QM_SEQUENCE_EXACT")) {
      EXPECT_EQ(o.loose_after_worlds + o.screen_after_worlds, 0u)
          << "bytes still anything after the worlds, by read or picture and reason:\n"
          << o.worlds_left;
    }
  }
  for (const std::string& kind : kinds)
    EXPECT_FALSE(judged[kind] && unavailable[kind])
        << kind << " was unavailable in some batches and judged in others";
  const bool held_churn = has_held_churn(batches);
  write_part_counts(part, {count, held_churn, met, routes, judged});
  check_met(met, count);
  check_routes(kinds, routes, judged, count, held_churn);
  uint64_t total = 0;
  for (const std::vector<Sequence>& batch : batches)
    for (const Sequence& q : batch) {
      ++total;
      ShapeOf shape_of;
      shape_of.start();
      uint32_t all = 0;
      for (const Step& s : q.steps) all |= shape_of.step(s);
      for (int b = 0; b < SHAPE_COUNT; ++b) with_shape[b] += all >> b & 1;
    }
  print_shapes(kinds, with_shape, total, shapes, judged);
  const size_t shrunk = setting("QM_SEQUENCE_SHRUNK", SHRUNK);
  for (const std::string& kind : kinds) {
    const std::vector<Found>& f = failed[kind];
    std::string seeds;
    for (const Found& x : f)
      seeds += x.crafted ? " hand-made " + std::to_string(x.sequence.seed)
                         : " " + std::to_string(x.sequence.seed);
    for (size_t i = 0; i < f.size(); ++i) {
      if (i >= shrunk) {
        ADD_FAILURE() << f[i].name() << " on " << kind << ": " << f[i].verdict;
        continue;
      }
      const Found small = shrink(kind, f[i], folder.path(), tmp.path());
      ADD_FAILURE() << f[i].name() << " on " << kind << ": " << f[i].verdict << "\nshrunk from "
                    << f[i].sequence.steps.size() << " to " << small.sequence.steps.size()
                    << " steps: " << small.verdict << "\n"
                    << sequence_text(small.sequence);
    }
    EXPECT_TRUE(f.empty()) << f.size() << " of " << count << " sequences failed on " << kind
                           << "; their seeds:" << seeds;
  }
  bool any = false;
  for (const auto& [kind, j] : judged) any |= j;
  if (!any) GTEST_SKIP() << "no hardware renderer on this machine";
}

// A seed stands for its sequence: the same steps, and on the software
// renderer the same bytes and the same allowances, in every run; its text
// reads back as the same steps.
TEST(ScreenSequences, ASeedGivesTheSameSequenceAndTheSameSoftwareBytes) {
  std::vector<Sequence> sequences;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    sequences.push_back(generate(seed));
    EXPECT_EQ(sequence_text(generate(seed)), sequence_text(sequences.back())) << seed;
    std::string errors;
    const std::vector<Sequence> back = parse_sequences(sequence_text(sequences.back()), &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(sequence_text(back[0]), sequence_text(sequences.back())) << seed;
  }
  const qmtest::TempDir folder("screen_sequences"), tmp("screen_sequences_tmp");
  std::string runs[2][2];
  for (auto& run : runs) {
    ASSERT_EQ(run_software(sequences, folder.path(), tmp.path()), "");
    run[0] = qmtest::read_file(folder.path() + "/resolved.txt");
    run[1] = qmtest::read_file(folder.path() + "/software.bin");
    ASSERT_FALSE(run[1].empty());
  }
  EXPECT_TRUE(runs[0][0] == runs[1][0]) << "the resolved sequences differ";
  EXPECT_TRUE(runs[0][1] == runs[1][1]) << "the software bytes differ";
}

// QM_SEQUENCE_RENDERERS: vulkan, opengl or both, comma-separated.
std::vector<std::string> renderers() {
  std::vector<std::string> kinds;
  std::istringstream names(getenv("QM_SEQUENCE_RENDERERS") ? getenv("QM_SEQUENCE_RENDERERS")
                                                           : "vulkan,opengl");
  std::string kind;
  while (std::getline(names, kind, ',')) kinds.push_back(kind);
  return kinds;
}

// One run of the software renderer serves every renderer picked. A part a case.
class ScreenSequenceParts : public testing::TestWithParam<uint64_t> {};

TEST_P(ScreenSequenceParts, HardwareReadsAreTheSoftwareRenderersWithinTheStatedLimits) {
  run_sequences(renderers(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(ScreenSequences, ScreenSequenceParts, testing::Range(uint64_t(0), PARTS),
                         [](const testing::TestParamInfo<uint64_t>& p) {
                           return "Part" + std::to_string(p.param + 1);
                         });

// The parts together, after them (ctest runs the parts first, as a fixture of
// this case; so does the program, which runs it last): every road each
// renderer has taken, and every kind of step met a picture on its way. The
// parts' files are used once.
class ScreenSequenceTotals : public testing::TestWithParam<int> {};

TEST_P(ScreenSequenceTotals, EveryRoadTakenAndEveryStepMetOverTheParts) {
  PartCounts all;
  for (uint64_t part = 0; part < PARTS; ++part) {
    const std::string missing = add_part_counts(part, &all);
    ASSERT_EQ(missing, "") << "(the parts run first)";
  }
  for (uint64_t part = 0; part < PARTS; ++part) std::filesystem::remove(part_file(part));
  const std::vector<std::string> kinds = renderers();
  printf("over the %llu seeds or sequences of the parts together:\n",
         (unsigned long long)all.count);
  check_met(all.met, all.count);
  check_routes(kinds, all.routes, all.judged, all.count, all.held_churn);
  bool any = false;
  for (const auto& [kind, j] : all.judged) any |= j;
  if (!any) GTEST_SKIP() << "no hardware renderer on this machine";
}

INSTANTIATE_TEST_SUITE_P(ScreenSequences, ScreenSequenceTotals, testing::Values(0),
                         [](const testing::TestParamInfo<int>&) { return std::string("All"); });

}  // namespace
