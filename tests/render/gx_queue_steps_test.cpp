// A picture drawn through the game's GX queue and the GX thread, then read by
// the game's InvalidateDataCache, read by the host for the game, or partly
// freed by the kernel, while the GX thread is busy with long lists elsewhere
// and while it is idle; every kind of GX command through the queue; and a
// VBlank's landing of a picture the GPU may still be at work on. On
// the software renderer, on Vulkan (lavapipe) and on OpenGL (llvmpipe through
// EGL), each in a child of this program, the bytes each read gives compared
// with the software renderer's.
#include "tests/render/gx_queue_steps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace qmtest::screen;

constexpr uint32_t SIDE = 64, BYTES = SIDE * SIDE * 4;  // an RGBA8 target, four pages
constexpr uint32_t FREED = BYTES / 2;                   // its last two pages are freed
// The inline picture the software child holds the queued ones to.
constexpr uint32_t REFERENCE = 0x14400000;
// Each run draws into a target of its own, none of them near BUSY_TARGET.
constexpr uint32_t FIRST_TARGET = 0x14480000, TARGET_STRIDE = 0x10000;
// A busy run whose read outlasted the busy work runs again on a new target
// with twice the lists, this many times in all (the queue holds 15).
constexpr int ATTEMPTS = 3;
constexpr int FIRST_BUSY_LISTS = 3;

const std::vector<PicaSceneBox> PICTURE = {{1, 2, 9, 12, 6}, {10, 1, 15, 5, 5}, {3, 13, 14, 15, 1}};

// What the game's CPU left in guest memory before the GPU's work.
std::vector<uint8_t> pattern(uint32_t size) { return qmtest::random_bytes(size, 11); }
void prepare(uint32_t address, uint32_t size) {
  qmtest::put_guest(address, pattern(size));
  flush_data_cache(address, size);
}

// Where two byte strings part: "N of M bytes apart, the first at +offset".
std::string apart(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
  if (want.size() != got.size()) return "sizes differ";
  size_t n = 0, first = 0;
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i] != got[i] && n++ == 0) first = i;
  if (!n) return "";
  char line[96];
  snprintf(line, sizeof line, "%zu of %zu bytes apart, the first at +%zx", n, want.size(), first);
  return line;
}

std::vector<uint8_t> part(const std::vector<uint8_t>& v, uint32_t from, uint32_t to) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + to);
}

// ---------------------------------------------------------------------------
// Reads of a drawn target meeting the GX thread
// ---------------------------------------------------------------------------
enum class Reader { Invalidate, HostRead, Free };

struct Case {
  const char* name;
  Reader reader;
  bool busy;
};
const Case CASES[] = {
    {"InvalidateWhileBusy", Reader::Invalidate, true},
    {"InvalidateWhileIdle", Reader::Invalidate, false},
    {"HostReadWhileBusy", Reader::HostRead, true},
    {"HostReadWhileIdle", Reader::HostRead, false},
    {"FreeWhileBusy", Reader::Free, true},
    {"FreeWhileIdle", Reader::Free, false},
};

struct Outcome {
  std::vector<uint8_t> read;                 // the target as the read left it
  std::vector<uint8_t> settled;              // and once all GX work is done, read again
  GxQueueGame::GxWork at_start{}, at_end{};  // GX work outstanding then
};

Outcome run(GxQueueGame& game, const Case& c, uint32_t target, int busy_lists) {
  prepare(target, BYTES);
  game.queue_scene(pica_scene_flat_boxes("picture", target, SIDE, SIDE, 0, PICTURE));
  EXPECT_TRUE(game.wait_done());
  if (c.busy)
    game.busy_elsewhere(busy_lists);
  else
    game.wait_asleep();
  Outcome r;
  r.at_start = game.outstanding();
  switch (c.reader) {
    case Reader::Invalidate:
      invalidate_data_cache(target, BYTES);
      break;
    case Reader::HostRead:
      pica_game_read(target, BYTES);
      break;
    case Reader::Free:
      kernel_free_memory(target + FREED, BYTES - FREED);
      invalidate_data_cache(target, BYTES);
      break;
  }
  // Nothing is queued meanwhile: work outstanding now was outstanding
  // throughout the read.
  r.at_end = game.outstanding();
  r.read = qmtest::get_guest(target, BYTES);
  EXPECT_TRUE(game.wait_done());
  invalidate_data_cache(target, BYTES);
  r.settled = qmtest::get_guest(target, BYTES);
  return r;
}

// Every case, its read written to the folder; the software child holds the
// picture to the inline one (reference).
void run_reads(GxQueueGame& game, const std::string& folder,
               const std::vector<uint8_t>* reference) {
  uint32_t target = FIRST_TARGET;
  std::map<Reader, std::vector<uint8_t>> first_read;
  int overlapped = 0;
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    Outcome r;
    int runs = 0;
    for (int lists = FIRST_BUSY_LISTS; runs < ATTEMPTS; lists *= 2) {
      r = run(game, c, target, lists);
      target += TARGET_STRIDE;
      ++runs;
      if (!c.busy || r.at_end.total() > 0) break;
    }
    printf(
        "%s: GX thread busy %d and %d queued when the read began, %d and %d when it ended "
        "(run %d)\n",
        c.name, r.at_start.busy, r.at_start.queued, r.at_end.busy, r.at_end.queued, runs);
    if (c.busy) {
      EXPECT_GT(r.at_end.total(), 0)
          << "no read overlapped the busy work in " << ATTEMPTS << " runs";
      overlapped += r.at_end.total() > 0;
    } else {
      EXPECT_EQ(r.at_start.total(), 0) << "the GX thread was not idle";
      EXPECT_EQ(r.at_end.total(), 0);
    }
    EXPECT_EQ(apart(r.read, r.settled), "") << "bytes changed after the read";
    if (c.reader == Reader::Free) {
      EXPECT_EQ(apart(std::vector<uint8_t>(BYTES - FREED), part(r.read, FREED, BYTES)), "")
          << "the freed part";
    }
    const uint32_t kept = c.reader == Reader::Free ? FREED : BYTES;
    if (reference) {
      EXPECT_EQ(apart(part(*reference, 0, kept), part(r.read, 0, kept)), "")
          << "the queued picture against the inline one";
    }
    auto [same, fresh] = first_read.try_emplace(c.reader, r.read);
    if (!fresh) {
      EXPECT_EQ(apart(same->second, r.read), "") << "busy and idle reads differ";
    }
    qmtest::write_file(folder + "/" + c.name, std::string(r.read.begin(), r.read.end()));
  }
  printf("%d reads overlapped busy GX work\n", overlapped);
}

// ---------------------------------------------------------------------------
// Every kind of GX command, one after another
// ---------------------------------------------------------------------------
constexpr uint32_t STEPS_AREA = 0x14600000;
constexpr uint32_t STEPS_TARGET = STEPS_AREA;                 // 64 x 64 RGBA8, drawn
constexpr uint32_t STEPS_FILLED = STEPS_AREA + 0x4000;        // fill of buffer 0
constexpr uint32_t STEPS_FILLED_1 = STEPS_AREA + 0x8000;      // fill of buffer 1
constexpr uint32_t STEPS_SHOWN = STEPS_AREA + 0x9000;         // the target in RGB8
constexpr uint32_t STEPS_COPY = STEPS_AREA + 0xD000;          // TextureCopy of the target
constexpr uint32_t STEPS_DMA = STEPS_AREA + 0x11000;          // DMA of the target
constexpr uint32_t STEPS_WRITTEN = STEPS_AREA + 0x15000;      // the CPU's, flushed by the queue
constexpr uint32_t STEPS_WRITTEN_DMA = STEPS_AREA + 0x16000;  // and copied by DMA
constexpr uint32_t STEPS_END = STEPS_AREA + 0x17000;

void commands(void (*gx)(uint8_t, std::initializer_list<uint32_t>)) {
  prepare(STEPS_AREA, STEPS_END - STEPS_AREA);
  const PicaScene s = pica_scene_flat_boxes("steps", STEPS_TARGET, SIDE, SIDE, 0, PICTURE);
  for (const PicaSceneBlock& b : s.memory)
    memcpy(guest_ptr(b.address), b.bytes.data(), b.bytes.size());
  memcpy(guest_ptr(s.list_address), s.list.data(), s.list.size() * 4);
  gx(1, {s.list_address, uint32_t(s.list.size() * 4)});
  const uint32_t fill32 = 2u << 8 | 1;
  gx(2, {STEPS_FILLED, 0x11223344, STEPS_FILLED + 0x4000, 0, 0, 0, fill32});
  gx(2, {0, 0, 0, STEPS_FILLED_1, 0x55667788, STEPS_FILLED_1 + 0x1000, fill32 << 16});
  gx(3, {STEPS_TARGET, STEPS_SHOWN, SIDE << 16 | SIDE, SIDE << 16 | SIDE, 1u << 12});
  gx(4, {STEPS_TARGET, STEPS_COPY, BYTES, SIDE * 4 * 8 / 16, SIDE * 4 * 8 / 16, 8});
  gx(0, {STEPS_TARGET, STEPS_DMA, BYTES});
  cpu_write(STEPS_WRITTEN, 0x1000, 0x6B);
  gx(5, {STEPS_WRITTEN, 0x1000, 0, 0, 0, 0});
  gx(0, {STEPS_WRITTEN, STEPS_WRITTEN_DMA, 0x1000});
}

// ---------------------------------------------------------------------------
// A VBlank with the GX thread idle
// ---------------------------------------------------------------------------
// It lands a picture whose bytes are unchanged under it, however far the
// GPU has got with it: the step lets the GPU finish first, on the thread that
// holds the renderer. A large target, just drawn, keeps the GPU at work; its
// bytes are taken as the VBlank left them, with no read to land it.
constexpr uint32_t VBLANK_TARGET = 0x14A00000, VBLANK_SIDE = 1024, VBLANK_BOXES = 16;
constexpr uint32_t VBLANK_BYTES = VBLANK_SIDE * VBLANK_SIDE * 4;

std::vector<uint8_t> vblank_lands(GxQueueGame& game) {
  prepare(VBLANK_TARGET, VBLANK_BYTES);
  std::vector<PicaSceneBox> boxes;
  for (uint32_t i = 0; i < VBLANK_BOXES; ++i)
    boxes.push_back({0, 0, VBLANK_SIDE, VBLANK_SIDE, i % 7});
  game.queue_scene(
      pica_scene_flat_boxes("vblank", VBLANK_TARGET, VBLANK_SIDE, VBLANK_SIDE, 0, boxes));
  EXPECT_TRUE(game.wait_done());
  gx_road = run_gx_queued;
  vblank();
  gx_road = nullptr;
  EXPECT_FALSE(pica_vk_pictures_pending(VBLANK_TARGET, VBLANK_TARGET + VBLANK_BYTES))
      << "the picture is still on its way after the VBlank";
  return qmtest::get_guest(VBLANK_TARGET, VBLANK_BYTES);
}

// ---------------------------------------------------------------------------
// The child: one renderer, every case
// ---------------------------------------------------------------------------
TEST(GxQueueStepsChild, DISABLED_Run) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  const std::string kind = getenv("QM_TEST_RENDERER");
  const std::string folder = getenv("QM_TEST_FOLDER");
  if (!start_queued_renderer(kind)) return;
  const bool software = kind == "software";
  // The software renderer also runs the steps inline on this thread, before
  // the GX thread exists, for the queued runs to be held to.
  std::vector<uint8_t> reference, inline_steps;
  if (software) {
    prepare(REFERENCE, BYTES);
    draw(REFERENCE, SIDE, SIDE, PICTURE);
    reference = qmtest::get_guest(REFERENCE, BYTES);
    ASSERT_NE(apart(pattern(BYTES), reference), "") << "nothing drawn";
    commands(qmtest::run_gx);
    inline_steps = qmtest::get_guest(STEPS_AREA, STEPS_END - STEPS_AREA);
  }
  GxQueueGame game;
  run_reads(game, folder, software ? &reference : nullptr);
  {
    SCOPED_TRACE("commands");
    commands(run_gx_queued);
    invalidate_data_cache(STEPS_AREA, STEPS_END - STEPS_AREA);
    const std::vector<uint8_t> steps = qmtest::get_guest(STEPS_AREA, STEPS_END - STEPS_AREA);
    if (software) {
      EXPECT_EQ(apart(inline_steps, steps), "") << "queued against inline";
    }
    qmtest::write_file(folder + "/Commands", std::string(steps.begin(), steps.end()));
  }
  {
    SCOPED_TRACE("a VBlank");
    const std::vector<uint8_t> landed = vblank_lands(game);
    qmtest::write_file(folder + "/VBlank", std::string(landed.begin(), landed.end()));
  }
  if (vk_device) {
    EXPECT_EQ(vk_device->validation_messages.load(), 0) << "the validation layer spoke";
  }
  // As the game process ends: the renderer's caches are written.
  pica_vk_wait_saver();
}

// ---------------------------------------------------------------------------
// The parent: the hardware renderers' bytes against the software renderer's
// ---------------------------------------------------------------------------
TEST(GxQueueSteps, ReadsFreesAndCommandsThroughTheGxThreadGiveTheSoftwareRenderersBytes) {
  std::map<std::string, std::string> folders;  // "" when the machine lacks it
  for (const char* kind : {"software", "vulkan", "opengl"}) {
    const std::string folder = qmtest::make_program_temp_dir("gx_queue_steps");
    qmtest::ChildCommand c = qmtest::own_test_command(
        "GxQueueStepsChild.DISABLED_Run", {{"QM_TEST_RENDERER", kind}, {"QM_TEST_FOLDER", folder}});
    c.timeout_s = 600;  // lavapipe with the validation layer, under a sanitizer
    c.cwd = folder;
    const qmtest::ChildResult child = qmtest::run_own_test(c);
    // The renderers' caches go into the current folder: a child's own, not
    // the one it was started in, which other programs share.
    EXPECT_FALSE(std::filesystem::exists(folder + "/zum_gl_programs.bin"))
        << kind << " child wrote its program cache where it was started";
    if (child.output.find("unavailable: ") != std::string::npos) {
      folders[kind] = "";
      continue;
    }
    if (child.exit_code != 0) {
      ADD_FAILURE() << kind << " child failed:\n" << child.output;
      folders[kind] = "";
      continue;
    }
    folders[kind] = folder;
  }
  ASSERT_FALSE(folders["software"].empty()) << "nothing to hold the others to";
  std::vector<std::string> names = {"Commands", "VBlank"};
  for (const Case& c : CASES) names.push_back(c.name);
  int compared = 0;
  for (const char* kind : {"vulkan", "opengl"}) {
    if (folders[kind].empty()) continue;
    ++compared;
    for (const std::string& name : names) {
      const std::string want = qmtest::read_file(folders["software"] + "/" + name);
      const std::string got = qmtest::read_file(folders[kind] + "/" + name);
      ASSERT_FALSE(want.empty()) << name;
      EXPECT_EQ(apart(std::vector<uint8_t>(want.begin(), want.end()),
                      std::vector<uint8_t>(got.begin(), got.end())),
                "")
          << name << " on " << kind;
    }
  }
  if (!compared) GTEST_SKIP() << "no hardware renderer on this machine";
}

}  // namespace
