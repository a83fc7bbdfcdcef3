// GX fills, transfers and screen captures against the Vulkan renderer on a
// real (lavapipe) device, through the GX command runner: what the GPU keeps
// must reach guest memory as the CPU would have written it, and a load
// must leave no GPU copy behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"
#include "tests/render/transfer_cases.h"
#include "tests/render/vk_suite.h"

#if defined(__SANITIZE_THREAD__)
// lavapipe's own threads share memory through its own primitives, which the
// sanitizer does not see; only this program's races count.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libvulkan_lvp.so\nrace:libLLVM\n";
}
#endif

namespace {

using qmtest::get_guest;
using qmtest::put_guest;
using qmtest::random_bytes;
using qmtest::VkRenderer;

constexpr uint32_t TARGET = 0x1F000000;   // physical 0x18000000
constexpr uint32_t TEXTURE = 0x1F100000;  // copies land here
constexpr uint32_t SMALL = 0x1F200000;    // and down-scales here
constexpr uint32_t TARGET2 = 0x1F300000;
constexpr uint32_t SCREEN = 0x14000000;  // screen framebuffers (FCRAM)

// The target registers of a colour buffer at that guest address, no depth.
void set_target(uint32_t guest, int format, uint32_t w, uint32_t h) {
  memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
  const uint32_t physical = guest >= 0x1F000000 ? guest - 0x07000000 : guest + 0x0C000000;
  PicaRegisterFile[0x11D] = physical / 8;
  PicaRegisterFile[0x11E] = w | (h - 1) << 12;
  PicaRegisterFile[0x117] = uint32_t(format) << 16;
}

// The copy image that stands for `address`, if any.
GuestAlias* alias_at(uint32_t address) {
  for (GuestAlias& a : pica_vk_aliases)
    if (a.image.image && a.address == address) return &a;
  return nullptr;
}

// GX commands as the game sends them.
void fill(uint32_t start, uint32_t end, uint32_t value, int width) {
  const uint32_t control = uint32_t(width == 2 ? 0 : width == 3 ? 1 : 2) << 8 | 1;
  qmtest::run_gx(2, {start, value, end, 0, 0, 0, control});
}
void texture_copy(uint32_t from, uint32_t to, uint32_t size, uint32_t in_line, uint32_t out_line) {
  qmtest::run_gx(4, {from, to, size, in_line, out_line, 8});
}
void display_transfer(uint32_t from, uint32_t to, uint32_t in_size, uint32_t out_size,
                      uint32_t flags) {
  qmtest::run_gx(3, {from, to, in_size, out_size, flags});
}

// Guest regions the tests use, saved so that the same sequence can run again
// on the CPU from the same memory.
struct Regions {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> saved;
  void save(uint32_t address, size_t n) { saved.emplace_back(address, get_guest(address, n)); }
  void restore() const {
    for (const auto& [address, bytes] : saved) put_guest(address, bytes);
  }
};

PicaVkFunctions g_real;
std::atomic<int> g_clears{0}, g_copies{0};
VKAPI_ATTR void VKAPI_CALL counting_clear(VkCommandBuffer cb, VkImage i, VkImageLayout l,
                                          const VkClearColorValue* c, uint32_t n,
                                          const VkImageSubresourceRange* r) {
  ++g_clears;
  g_real.CmdClearColorImage(cb, i, l, c, n, r);
}
VKAPI_ATTR void VKAPI_CALL counting_copy(VkCommandBuffer cb, VkImage s, VkImageLayout sl, VkImage d,
                                         VkImageLayout dl, uint32_t n, const VkImageCopy* r) {
  ++g_copies;
  g_real.CmdCopyImage(cb, s, sl, d, dl, n, r);
}

class TransfersTest : public qmtest::VkSuite {
 protected:
  void SetUp() override {
    VkSuite::SetUp();
    if (HasFatalFailure()) return;
    unsetenv("ZUM_VK_NO_GPUCOPY");
    unsetenv("ZUM_VK_TRACE");
    pica_vk_set_resolution(1, 1);
    // Guest memory as a program of this test alone finds it: nothing an
    // earlier test left there (a picture it landed) passes for this one's.
    memset(guest_ptr(TARGET), 0, 6 << 20);
    memset(guest_ptr(SCREEN), 0, 8 << 20);
    start();
  }
  void TearDown() override {
    VkRenderer::stop();
    pica_vk_state.store(-1);
    pica_vk_set_resolution(1, 1);
    VkSuite::TearDown();
  }

  static void start() {
    testing::internal::CaptureStderr();
    int r = VkRenderer::start();
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << out;
    pica_vk_state.store(1);
    g_real = pica_vk_fn;
    pica_vk_fn.CmdClearColorImage = counting_clear;
    pica_vk_fn.CmdCopyImage = counting_copy;
    g_clears = g_copies = 0;
  }

  // The renderer on or off (the CPU does every GX command then).
  static void renderer(bool on) { pica_vk_state.store(on ? 1 : 0); }

  // The engine's bytes of the 400x240 copy into the texture and its 2x2
  // down-scale, made again on the CPU from the saved regions.
  static std::vector<uint8_t> engine_down_scale(const Regions& r, uint32_t size, uint32_t small) {
    r.restore();
    renderer(false);
    texture_copy(TARGET, TEXTURE, size, 800, 800);
    display_transfer(TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, 0x2000020);
    renderer(true);
    return get_guest(SMALL, small);
  }

  // A render target of w x h holding those guest bytes on the GPU, synced,
  // and drawn in a submitted batch (so it is written back when read).
  static RenderTarget* target_with(uint32_t guest, int format, uint32_t w, uint32_t h,
                                   const std::vector<uint8_t>& bytes) {
    put_guest(guest, bytes);
    return draw_into(guest, format, w, h);
  }
  static RenderTarget* draw_into(uint32_t guest, int format, uint32_t w, uint32_t h) {
    set_target(guest, format, w, h);
    EXPECT_EQ(pica_vk_setup_targets(), 0);
    RenderTarget* t = pica_vk_targets.colour;
    if (t) t->drawn_serial = pica_vk_batch.serial;
    pica_vk_end_list();
    return t;
  }

  // A 64 x 64 target shown in RGB8 in the shared cases' screen buffer.
  static void shown_64(uint32_t seed) {
    using namespace qmtest::transfer_cases;
    target_with(SCREEN_FIRST, 0, 64, 64, random_bytes(64 * 64 * 4, seed));
    display_transfer(SCREEN_FIRST, SCREEN_BUFFER, SCREEN_SIZE_64, SCREEN_SIZE_64, RGB8_OUTPUT);
    ASSERT_EQ(find(SCREEN_BUFFER), 1) << "no screen picture to start with";
  }

  static int live_aliases() {
    int n = 0;
    for (const GuestAlias& a : pica_vk_aliases) n += a.image.image != VK_NULL_HANDLE;
    return n;
  }
  static int live_captures() {
    int n = 0;
    for (const ScreenCapture& c : pica_vk_captures.slot) n += c.image.image != VK_NULL_HANDLE;
    return n;
  }
  static int find(uint32_t address, uint32_t* w = nullptr, uint32_t* h = nullptr) {
    VkImageView view;
    uint32_t cw = 0, ch = 0;
    pica_vk_lock_captures(1);
    int r = pica_vk_find_capture(address, &view, &cw, &ch);
    pica_vk_lock_captures(0);
    if (w) *w = cw;
    if (h) *h = ch;
    return r;
  }
};

// Largest difference between two byte strings.
int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = a.size() == b.size() ? 0 : 256;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// ---------------------------------------------------------------------------
// Fills
// ---------------------------------------------------------------------------

TEST_F(TransfersTest, FilledTargetsWriteBackThePattern) {
  struct Case {
    const char* what;
    int format;  // of the target
    uint32_t value;
    int width;
    bool cleared;  // on the GPU rather than uploaded
  } cases[] = {
      {"RGBA8 by 4", 0, 0x11223344, 4, true},
      {"RGB8 by 3", 1, 0x00A0B0C0, 3, true},
      {"RGB565 by 2", 3, 0x0000F81F, 2, true},
      {"RGBA8 by 2", 0, 0x00005A3C, 2, true},
      {"RGB565 by 4, halves differ", 3, 0x12345678, 4, false},
  };
  const uint32_t W = 64, H = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t size = W * H * pica_vk_colour_bytes(c.format);
    RenderTarget* t = target_with(TARGET, c.format, W, H, random_bytes(size, 7));
    ASSERT_NE(t, nullptr);
    fill(TARGET, TARGET + size, c.value, c.width);
    const std::vector<uint8_t> pattern = get_guest(TARGET, size);
    EXPECT_EQ(t->clear_pending, c.cleared ? 1 : 0);
    const uint64_t uploads = pica_vk_stats.target_uploads.load();
    g_clears = 0;
    // The next list draws into it: cleared (or uploaded), drawn, written back.
    draw_into(TARGET, c.format, W, H);
    EXPECT_EQ(g_clears.load(), c.cleared ? 1 : 0);
    EXPECT_EQ(pica_vk_stats.target_uploads.load() - uploads, c.cleared ? 0u : 1u);
    memset(guest_ptr(TARGET), 0xEE, size);  // only the write-back can bring the pattern
    pica_vk_write_back_range(TARGET, TARGET + size);
    EXPECT_EQ(get_guest(TARGET, size), pattern);
  }
}

TEST_F(TransfersTest, ThreeByteFillsFromBeforeATarget) {
  const uint32_t W = 16, H = 16, size = W * H * 3;
  RenderTarget* t = target_with(TARGET, 1, W, H, random_bytes(size, 3));
  ASSERT_NE(t, nullptr);
  // From one byte before to the target's end: the last value would end one
  // byte past it and is not written, so the target's last byte is not
  // filled and the target is no clear.
  fill(TARGET - 1, TARGET + size, 0x00123456, 3);
  EXPECT_EQ(t->clear_pending, 0);
  EXPECT_EQ(guest_ptr(TARGET + size - 1)[0], random_bytes(size, 3)[size - 1]);
  // One value longer fills it all, the pattern a byte into its values.
  fill(TARGET - 1, TARGET + size + 2, 0x00123456, 3);
  EXPECT_EQ(t->clear_pending, 1);
  EXPECT_EQ(t->fill_pending, 1);
  EXPECT_EQ(t->fill_phase, 1u);
  // Ending on a whole value from the target's start: the pattern from its first byte.
  fill(TARGET, TARGET + size, 0x00123456, 3);
  EXPECT_EQ(t->fill_pending, 1);
  EXPECT_EQ(t->fill_phase, 0u);
  EXPECT_EQ(t->fill_length, 3u);
}

// ---------------------------------------------------------------------------
// TextureCopy and DisplayTransfer
// ---------------------------------------------------------------------------

TEST_F(TransfersTest, TextureCopyOfA400x240TargetMakesA400x256Alias) {
  const uint32_t size = 400 * 240 * 4;
  const std::vector<uint8_t> scene = random_bytes(size, 11);
  RenderTarget* t = target_with(TARGET, 0, 400, 240, scene);
  ASSERT_NE(t, nullptr);
  memset(guest_ptr(TEXTURE), 0, size);
  texture_copy(TARGET, TEXTURE, size, 800, 800);
  const GuestAlias* a = &pica_vk_aliases[0];
  ASSERT_TRUE(a->valid && a->dirty);
  EXPECT_EQ(a->address, TEXTURE);
  EXPECT_EQ(a->width, 400u);
  EXPECT_EQ(a->height, 256u);
  EXPECT_EQ(a->size, size);
  EXPECT_EQ(get_guest(TEXTURE, 16), std::vector<uint8_t>(16, 0)) << "the CPU copy ran";
  // Image rows 0-15 are clear, rows 16-255 the target's image.
  std::string alias = VkRenderer::read_image(a->image.image, 400, 256);
  std::string target = VkRenderer::read_image(t->image.image, 400, 240);
  EXPECT_EQ(alias.substr(0, 400 * 16 * 4), std::string(400 * 16 * 4, '\0'));
  EXPECT_TRUE(alias.substr(400 * 16 * 4) == target);
  pica_vk_write_back_range(TEXTURE, TEXTURE + 1);
  EXPECT_EQ(a->dirty, 0);
  EXPECT_EQ(get_guest(TEXTURE, size), scene);
}

// A copy sampled as a texture is looked at each time: once the game wrote
// and flushed some of its bytes, it is no longer the texture, and its
// picture lands around those bytes (the batch that made it ended first).
TEST_F(TransfersTest, ACopySampledAfterTheGameWroteItLandsAroundTheGamesBytes) {
  const uint32_t size = 64 * 64 * 4;
  const std::vector<uint8_t> scene = random_bytes(size, 12);
  ASSERT_NE(target_with(TARGET, 0, 64, 64, scene), nullptr);
  memset(guest_ptr(TEXTURE), 0, size);
  texture_copy(TARGET, TEXTURE, size, 64 * 4 * 8 / 16, 64 * 4 * 8 / 16);
  const GuestAlias& a = pica_vk_aliases[0];
  ASSERT_TRUE(a.valid && a.dirty);
  VkImageView view = VK_NULL_HANDLE;
  int extra = 0, replaced = 0;
  const auto resolve = [&] {
    return pica_vk_resolve_texture_view(TEXTURE, 64, 64, 0, 1, size, &view, &extra, &replaced);
  };
  ASSERT_EQ(resolve(), 0);
  EXPECT_EQ(view, a.image.view);
  ASSERT_EQ(resolve(), 0) << "unchanged, sampled again";
  EXPECT_EQ(view, a.image.view);
  memset(guest_ptr(TEXTURE + 0x1000), 0x5A, 0x800);
  pica_game_flushed(TEXTURE + 0x1000, TEXTURE + 0x1800);
  EXPECT_EQ(resolve(), 1) << "its batch is still open: the draw starts a new one";
  pica_vk_end_list();
  pica_vk_begin_batch();  // as the draw's second try does
  ASSERT_EQ(resolve(), 0);
  pica_vk_end_list();
  EXPECT_NE(view, a.image.view);
  EXPECT_FALSE(a.valid);
  std::vector<uint8_t> want = scene;
  memset(want.data() + 0x1000, 0x5A, 0x800);
  EXPECT_EQ(get_guest(TEXTURE, size), want);
}

// What InvalidateDataCache asks of the renderer: a drawn target and a copy
// made on the GPU are on their way to guest memory until they land there.
TEST_F(TransfersTest, PicturesArePendingUntilTheyLand) {
  const uint32_t size = 400 * 240 * 4;
  ASSERT_NE(target_with(TARGET, 0, 400, 240, random_bytes(size, 5)), nullptr);
  EXPECT_EQ(pica_vk_pictures_pending(TARGET + size - 1, TARGET + size), 1);
  EXPECT_EQ(pica_vk_pictures_pending(TARGET + size, TEXTURE), 0);
  texture_copy(TARGET, TEXTURE, size, 800, 800);
  ASSERT_EQ(get_guest(TEXTURE, 16), std::vector<uint8_t>(16, 0)) << "the copy ran on the CPU";
  EXPECT_EQ(pica_vk_pictures_pending(TEXTURE, TEXTURE + 1), 1);
  pica_vk_write_back_range(TEXTURE, TEXTURE + size);
  EXPECT_EQ(pica_vk_pictures_pending(TEXTURE, TEXTURE + size), 0);
  EXPECT_EQ(pica_vk_pictures_pending(TARGET, TARGET + size), 1);
  pica_vk_write_back_range(TARGET, TARGET + 1);
  EXPECT_EQ(pica_vk_pictures_pending(TARGET, TARGET + size), 0);
}

// A 2x2 down-scale made on the GPU is on its way to guest memory from the
// moment the DisplayTransfer returns: the kernel's free (InvalidateDataCache
// goes the same way) finds it pending and lands it before it returns.
TEST_F(TransfersTest, ADownScaleIsPendingUntilTheFreeLandsIt) {
  const uint32_t size = 400 * 240 * 4, small = 200 * 128 * 4;
  const std::vector<uint8_t> scene = random_bytes(size, 19);
  Regions r;
  put_guest(SMALL, std::vector<uint8_t>(small, 0x77));
  r.save(TEXTURE, 400 * 256 * 4);
  r.save(SMALL, small);
  target_with(TARGET, 0, 400, 240, scene);
  texture_copy(TARGET, TEXTURE, size, 800, 800);
  display_transfer(TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, 0x2000020);
  ASSERT_TRUE(pica_vk_aliases[1].valid) << "down-scaled on the CPU";
  EXPECT_EQ(pica_vk_pictures_pending(SMALL + small - 1, SMALL + small), 1);
  gx_land_pictures(SMALL, SMALL + small);
  const std::vector<uint8_t> landed = get_guest(SMALL, small);

  // The engine truncates each 2x2 mean: the GPU does too.
  EXPECT_EQ(max_difference(landed, engine_down_scale(r, size, small)), 0);
}

// An entry that lands or drops pictures publishes what is left pending when
// it returns: InvalidateDataCache and the free never wait on the GX thread
// for a picture already in guest memory or one that will never come.
TEST_F(TransfersTest, EntriesThatLandOrDropPicturesPublishWhatIsLeft) {
  const uint32_t size = 400 * 240 * 4;
  struct Case {
    const char* entry;
    std::function<void()> run;
    int target_pending, copy_pending;  // after it
  } cases[] = {
      {"forget_range over the copy", [&] { pica_vk_forget_range(gx_plan_texture_copy(TARGET, TEXTURE, size, 800, 800).write_lines); }, 1,
       0},
      {"retire_write_backs once the GPU is done",
       [] {
         pica_vk_wait_idle();
         pica_vk_retire_write_backs();
       },
       0, 1},
      {"reset_after_load", [] { pica_vk_reset_after_load(); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    target_with(TARGET, 0, 400, 240, random_bytes(size, 23));
    texture_copy(TARGET, TEXTURE, size, 800, 800);
    ASSERT_TRUE(pica_vk_aliases[0].valid) << "copied on the CPU";
    ASSERT_EQ(pica_vk_pictures_pending(TARGET, TARGET + size), 1);
    ASSERT_EQ(pica_vk_pictures_pending(TEXTURE, TEXTURE + size), 1);
    c.run();
    EXPECT_EQ(pica_vk_pictures_pending(TARGET, TARGET + size), c.target_pending);
    EXPECT_EQ(pica_vk_pictures_pending(TEXTURE, TEXTURE + size), c.copy_pending);
    VkRenderer::stop();
    start();
  }
}

// A copy made on the GPU in a batch whose work never ran (its submit
// failed, or that of a part kicked early) is forgotten: nothing stands for
// the destination, whose guest bytes stay as they were rather than taking
// an image the copy never reached.
TEST_F(TransfersTest, CopiesOfALostBatchAreForgotten) {
  const uint32_t size = 400 * 240 * 4;
  const std::vector<uint8_t> scene = random_bytes(size, 13), old(size, 0x55);
  for (const bool kicked : {false, true}) {
    SCOPED_TRACE(kicked ? "a kicked part lost" : "the batch's submit failed");
    target_with(TARGET, 0, 400, 240, scene);
    put_guest(TEXTURE, old);
    texture_copy(TARGET, TEXTURE, size, 800, 800);
    ASSERT_TRUE(pica_vk_aliases[0].valid);
    testing::internal::CaptureStderr();
    VkRenderer::lose_batch(kicked);
    EXPECT_EQ(qmtest::without_slow_lists(testing::internal::GetCapturedStderr()),
              "pica_vk: submit failed (-2)\n");
    EXPECT_EQ(live_aliases(), 0);
    pica_vk_write_back_all();
    EXPECT_TRUE(get_guest(TEXTURE, size) == old);
    // Nothing stands for the copy: a down-scale of it runs on the CPU.
    EXPECT_EQ(
        pica_vk_display_transfer(TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, 0x2000020), 0);
    VkRenderer::stop();
    start();
    pica_vk_reread_switches();  // the submit line again
  }
}

TEST_F(TransfersTest, GpuCopiesWriteBackWhatTheCpuWouldHaveWritten) {
  const uint32_t size = 400 * 240 * 4, small = 200 * 128 * 4;
  const uint32_t with_gap = 800 | 16 << 16;  // 408 wide
  const std::vector<uint8_t> scene = random_bytes(size, 5);
  Regions r;
  // The 400x256 texture's rows past the copy are read by the down-scale too.
  const uint32_t texture_bytes = 400 * 256 * 4 + 30 * 16 * 16;
  put_guest(TEXTURE, std::vector<uint8_t>(texture_bytes, 0));
  put_guest(SMALL, std::vector<uint8_t>(small, 0x77));
  r.save(TEXTURE, texture_bytes);
  r.save(SMALL, small);
  // Each chain: a TextureCopy (with and without an output gap), then the
  // 2x2 down-scale of the 400x256 texture.
  for (uint32_t out_line : {800u, with_gap}) {
    SCOPED_TRACE(out_line);
    r.restore();
    target_with(TARGET, 0, 400, 240, scene);
    texture_copy(TARGET, TEXTURE, size, 800, out_line);
    ASSERT_TRUE(pica_vk_aliases[0].valid);
    const bool scaled = out_line == 800;
    if (scaled) {
      display_transfer(TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, 0x2000020);
      ASSERT_TRUE(pica_vk_aliases[1].valid);
    }
    pica_vk_write_back_all();
    const std::vector<uint8_t> gpu_copy = get_guest(TEXTURE, r.saved[0].second.size());
    const std::vector<uint8_t> gpu_small = get_guest(SMALL, small);

    r.restore();
    renderer(false);
    texture_copy(TARGET, TEXTURE, size, 800, out_line);
    if (scaled) display_transfer(TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, 0x2000020);
    renderer(true);
    EXPECT_TRUE(get_guest(TEXTURE, gpu_copy.size()) == gpu_copy);
    if (scaled) {
      EXPECT_EQ(max_difference(get_guest(SMALL, small), gpu_small), 0);
    }
    VkRenderer::stop();
    start();
  }
}

// The 400x256 texture's rows past a 400x240 copy are read by its 2x2
// down-scale. The GPU clears them in its image: it takes the down-scale
// only where guest memory holds zeros there; other bytes, even all alike,
// send it to the CPU, and guest memory gets the engine's bytes either way.
TEST_F(TransfersTest, ADownScaleOnTheGpuOnlyWhereTheRowsPastTheCopyAreZeros) {
  const uint32_t size = 400 * 240 * 4, texture_bytes = 400 * 256 * 4, small = 200 * 128 * 4;
  const std::vector<uint8_t> scene = random_bytes(size, 29);
  struct Case {
    uint8_t past;  // every byte of the rows past the copy
    bool gpu;
  };
  for (const Case& c : {Case{0x00, true}, Case{0x11, false}}) {
    SCOPED_TRACE(testing::Message() << "rows past of 0x" << std::hex << int(c.past));
    Regions r;
    put_guest(TEXTURE, std::vector<uint8_t>(texture_bytes, c.past));
    put_guest(SMALL, std::vector<uint8_t>(small, 0x77));
    r.save(TEXTURE, texture_bytes);
    r.save(SMALL, small);
    target_with(TARGET, 0, 400, 240, scene);
    texture_copy(TARGET, TEXTURE, size, 800, 800);
    ASSERT_TRUE(pica_vk_aliases[0].valid) << "copied on the CPU";
    display_transfer(TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, 0x2000020);
    EXPECT_EQ(pica_vk_aliases[1].valid, c.gpu);
    pica_vk_write_back_all();
    const std::vector<uint8_t> landed = get_guest(SMALL, small);

    const std::vector<uint8_t> engine = engine_down_scale(r, size, small);
    size_t apart = 0;
    for (uint32_t i = 0; i < small; ++i) apart += landed[i] != engine[i];
    EXPECT_EQ(apart, 0u) << "bytes apart from the engine's of " << small;
    VkRenderer::stop();
    start();
  }
}

// What a GPU down-scale makes stale: every copy image its output reaches.
TEST_F(TransfersTest, AGpuDownScaleMakesStaleEveryCopyImageItsOutputReaches) {
  using namespace qmtest::transfer_cases;
  const uint32_t size = 400 * 240 * 4, texture_bytes = 400 * 256 * 4;
  for (const DownScaleStale& c : DOWN_SCALE_STALE) {
    SCOPED_TRACE(c.name);
    const uint32_t older = uint32_t(int32_t(SMALL) + c.older);
    put_guest(TEXTURE, std::vector<uint8_t>(texture_bytes, 0));
    target_with(TARGET2, 0, 8, 8, random_bytes(8 * 8 * 4, 31));
    texture_copy(TARGET2, older, 8 * 8 * 4, 16, 16);
    target_with(TARGET, 0, 400, 240, random_bytes(size, 32));
    texture_copy(TARGET, TEXTURE, size, 800, 800);
    ASSERT_TRUE(alias_at(older) && alias_at(older)->valid) << "the older copy on the CPU";
    display_transfer(TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, 0x2000020);
    ASSERT_TRUE(alias_at(SMALL) && alias_at(SMALL)->valid) << "down-scaled on the CPU";
    EXPECT_EQ(alias_at(older)->valid, c.stale ? 0 : 1);
    VkRenderer::stop();
    start();
  }
}

// What a copy makes stale: the copy images it writes into, as far as it moves.
TEST_F(TransfersTest, ACopyMakesStaleOnlyTheCopyImagesItWritesInto) {
  using namespace qmtest::transfer_cases;
  for (const CopyCut& c : COPY_CUT) {
    SCOPED_TRACE(c.name);
    const uint32_t older = uint32_t(int32_t(TEXTURE) + c.older);
    target_with(TARGET2, 0, 8, 8, random_bytes(8 * 8 * 4, 33));
    texture_copy(TARGET2, older, 8 * 8 * 4, 16, 16);
    ASSERT_TRUE(alias_at(older) && alias_at(older)->valid) << "the older copy on the CPU";
    texture_copy(c.source, TEXTURE, c.size, 0, 0);
    EXPECT_EQ(alias_at(older)->valid, c.stale ? 0 : 1);
    VkRenderer::stop();
    start();
  }
}

// A copy with output gaps into the same texture each frame writes every byte
// the last one would: that one never reaches guest memory (no wait for the
// GPU), and guest memory gets the newest.
TEST_F(TransfersTest, GappedCopiesIntoOneTextureSupersedeTheLastUnread) {
  const uint32_t size = 400 * 240 * 4, with_gap = 800 | 16 << 16;
  const uint32_t texture_bytes = 408 * 240 * 4;
  put_guest(TEXTURE, std::vector<uint8_t>(texture_bytes, 0));
  target_with(TARGET, 0, 400, 240, random_bytes(size, 6));
  texture_copy(TARGET, TEXTURE, size, 800, with_gap);
  const std::vector<uint8_t> second = random_bytes(size, 7);
  target_with(TARGET, 0, 400, 240, second);
  texture_copy(TARGET, TEXTURE, size, 800, with_gap);
  EXPECT_EQ(get_guest(TEXTURE, texture_bytes), std::vector<uint8_t>(texture_bytes, 0))
      << "the first copy was written back";
  pica_vk_write_back_all();
  const std::vector<uint8_t> gpu = get_guest(TEXTURE, texture_bytes);
  put_guest(TEXTURE, std::vector<uint8_t>(texture_bytes, 0));
  renderer(false);
  texture_copy(TARGET, TEXTURE, size, 800, with_gap);
  renderer(true);
  EXPECT_TRUE(get_guest(TEXTURE, texture_bytes) == gpu);
}

TEST_F(TransfersTest, TransfersThatStayOnTheCpu) {
  const uint32_t size = 400 * 240 * 4;
  const std::vector<uint8_t> scene = random_bytes(size, 9);
  struct Case {
    const char* what;
    uint32_t size, in_line, out_line;
  } copies[] = {
      {"another size", size - 4 * 400 * 8, 800, 800},
      {"an input gap", size, 800 | 1 << 16, 800},
      {"a line that is not a tile row", size, 400, 400},
      {"an output gap of 0xFFFF (32K wide)", size, 800, 800 | 0xFFFFu << 16},
  };
  for (const Case& c : copies) {
    SCOPED_TRACE(c.what);
    target_with(TARGET, 0, 400, 240, scene);
    memset(guest_ptr(TEXTURE), 0, 64);
    texture_copy(TARGET, TEXTURE, c.size, c.in_line, c.out_line);
    EXPECT_EQ(live_aliases(), 0);
    EXPECT_NE(get_guest(TEXTURE, 64), std::vector<uint8_t>(64, 0)) << "no CPU copy";
  }
  // The game rewrote the target's memory since its last sync: the CPU copies
  // the new bytes, not the stale GPU picture.
  target_with(TARGET, 0, 400, 240, scene);
  pica_vk_write_back_range(TARGET, TARGET + size);
  const std::vector<uint8_t> rewritten = random_bytes(size, 10);
  put_guest(TARGET, rewritten);
  texture_copy(TARGET, TEXTURE, size, 800, 800);
  EXPECT_EQ(live_aliases(), 0);
  EXPECT_EQ(get_guest(TEXTURE, size), rewritten);

  // Down-scales of the 400x256 alias: only the 2x2 pattern of RGBA8.
  target_with(TARGET, 0, 400, 240, scene);
  texture_copy(TARGET, TEXTURE, size, 800, 800);
  ASSERT_EQ(live_aliases(), 1);
  for (uint32_t flags : {0x2000021u, 0x2000022u, 0x2001020u, 0x1000020u, 0x0000020u}) {
    display_transfer(TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, flags);
    EXPECT_EQ(live_aliases(), 1) << std::hex << flags;
  }
  display_transfer(TEXTURE, SMALL, 256u << 16 | 400, 256u << 16 | 400, 0x2000020);
  ASSERT_EQ(live_aliases(), 2);
  const GuestAlias& small = pica_vk_aliases[1];
  EXPECT_EQ(small.width, 200u);
  EXPECT_EQ(small.height, 128u);
  // Down-scaled destinations are listed once, on the GPU or not.
  EXPECT_EQ(pica_vk_listed_textures.count, 1);
  EXPECT_EQ(pica_vk_listed_textures.address[0], SMALL);
}

TEST_F(TransfersTest, RoundRobinWritesBackTheAliasItTakesOver) {
  const uint32_t W = 32, H = 32, size = W * H * 4, line = W * 8 * 4 / 16;
  const std::vector<uint8_t> scene = random_bytes(size, 21);
  target_with(TARGET, 0, W, H, scene);
  for (uint32_t i = 0; i < 8; ++i) {
    memset(guest_ptr(TEXTURE + i * 0x10000), 0, size);
    texture_copy(TARGET, TEXTURE + i * 0x10000, size, line, line);
  }
  ASSERT_EQ(live_aliases(), 8);
  EXPECT_EQ(get_guest(TEXTURE, size), std::vector<uint8_t>(size, 0));
  texture_copy(TARGET, TEXTURE + 8 * 0x10000, size, line, line);
  EXPECT_EQ(pica_vk_aliases[0].address, TEXTURE + 8 * 0x10000);
  EXPECT_EQ(pica_vk_alias_round_robin, 1);
  EXPECT_EQ(get_guest(TEXTURE, size), scene) << "the picture it held was lost";
  texture_copy(TARGET, TEXTURE + 9 * 0x10000, size, line, line);
  EXPECT_EQ(pica_vk_aliases[1].address, TEXTURE + 9 * 0x10000);
}

// Copies made on the GPU in a part of a batch that never went out (its
// submit failed): a ninth copy in the batch takes the first one's place
// after the game wrote under it. The batch ends before that copy's picture
// is read back, and forgets its copies: no picture comes from images the
// copies never reached, and guest memory keeps its bytes.
TEST_F(TransfersTest, ACopyTakenOverInItsLostBatchIsNotReadBack) {
  const uint32_t W = 32, H = 32, size = W * H * 4, line = W * 8 * 4 / 16;
  target_with(TARGET, 0, W, H, random_bytes(size, 41));
  const std::vector<uint8_t> old(size, 0x55);
  for (uint32_t i = 0; i < 8; ++i) put_guest(TEXTURE + i * 0x10000, old);
  testing::internal::CaptureStderr();
  video_vk_calls.queue_submit = VkRenderer::failing_submit;
  texture_copy(TARGET, TEXTURE, size, line, line);
  video_vk_calls.queue_submit = vkQueueSubmit;
  for (uint32_t i = 1; i < 8; ++i) texture_copy(TARGET, TEXTURE + i * 0x10000, size, line, line);
  ASSERT_EQ(live_aliases(), 8);
  std::vector<uint8_t> want = old;
  memset(want.data() + 0x400, 0xA5, 0x100);
  memcpy(guest_ptr(TEXTURE + 0x400), want.data() + 0x400, 0x100);
  pica_game_flushed(TEXTURE + 0x400, TEXTURE + 0x500);
  texture_copy(TARGET, TEXTURE + 8 * 0x10000, size, line, line);
  EXPECT_EQ(qmtest::without_slow_lists(testing::internal::GetCapturedStderr()),
            "pica_vk: submit failed (-2)\n");
  EXPECT_EQ(pica_vk_aliases[0].address, TEXTURE + 8 * 0x10000);
  pica_vk_write_back_all();
  EXPECT_TRUE(get_guest(TEXTURE, size) == want);
  for (uint32_t i = 1; i < 8; ++i) EXPECT_TRUE(get_guest(TEXTURE + i * 0x10000, size) == old) << i;
}

// The game's effect chain: render, copy the picture into a texture, clear
// the target, render again. The clear must not reach the copy.
TEST_F(TransfersTest, ClearAfterACopyKeepsTheCopiedPicture) {
  const uint32_t W = 64, H = 64, size = W * H * 4, line = W * 8 * 4 / 16;
  const std::vector<uint8_t> scene = random_bytes(size, 31);
  target_with(TARGET, 0, W, H, scene);
  memset(guest_ptr(TEXTURE), 0, size);
  texture_copy(TARGET, TEXTURE, size, line, line);
  ASSERT_EQ(live_aliases(), 1);
  fill(TARGET, TARGET + size, 0xFF0000FF, 4);
  g_clears = 0;
  draw_into(TARGET, 0, W, H);
  EXPECT_EQ(g_clears.load(), 1);
  pica_vk_write_back_range(TEXTURE, TEXTURE + size);
  EXPECT_EQ(get_guest(TEXTURE, size), scene);
}

// ---------------------------------------------------------------------------
// Screen captures
// ---------------------------------------------------------------------------

constexpr uint32_t TOP_FLAGS = 0x1000;  // RGBA8 in, RGB8 out
constexpr uint32_t TOP_SIZE = 400u << 16 | 240;
constexpr uint32_t BOTTOM_SIZE = 320u << 16 | 240;

TEST_F(TransfersTest, TopScreenIsCapturedButNotItsFlippedTwin) {
  target_with(TARGET, 0, 240, 400, random_bytes(240 * 400 * 4, 1));
  memset(guest_ptr(SCREEN), 0x55, 240 * 400 * 3);
  display_transfer(TARGET, SCREEN, TOP_SIZE, TOP_SIZE, TOP_FLAGS);
  uint32_t w, h;
  ASSERT_EQ(find(SCREEN, &w, &h), 1);
  EXPECT_EQ(w, 240u);
  EXPECT_EQ(h, 400u);
  // Only marked (its lowest bit flipped) for the picture to come: the CPU
  // transfer did not run.
  EXPECT_EQ(guest_ptr(SCREEN)[0], 0x55 ^ 1) << "the CPU transfer ran";
  display_transfer(TARGET, SCREEN, TOP_SIZE, TOP_SIZE, TOP_FLAGS | 1);
  EXPECT_EQ(find(SCREEN), 0);
  // The CPU carried the flipped one out: its first pixel is the input's
  // last row's first (row 7 of its tile, element 42), blue, green, red.
  const std::vector<uint8_t> input = random_bytes(240 * 400 * 4, 1);
  const uint32_t element = (399 & ~7u) * 240 + 42;
  EXPECT_EQ(get_guest(SCREEN, 3),
            std::vector<uint8_t>(input.begin() + element * 4 + 1, input.begin() + element * 4 + 4));
  display_transfer(TARGET, SCREEN, TOP_SIZE, TOP_SIZE, TOP_FLAGS);
  EXPECT_EQ(find(SCREEN), 1);
  // Any write into the framebuffer invalidates it until the next capture.
  fill(SCREEN, SCREEN + 64, 0, 4);
  EXPECT_EQ(find(SCREEN), 0);
}

// A transfer into a shown buffer ends its screen picture whichever road takes
// it, the CPU's over its own input too.
TEST_F(TransfersTest, ATransferOverItsOwnInputEndsTheBuffersScreenPicture) {
  using namespace qmtest::transfer_cases;
  for (const OverOwnInput& c : OVER_OWN_INPUT) {
    SCOPED_TRACE(c.name);
    shown_64(3);
    target_with(c.input, 0, 64, 64, random_bytes(64 * 64 * 4, 4));
    display_transfer(c.input, SCREEN_BUFFER, SCREEN_SIZE_64, SCREEN_SIZE_64, RGB8_OUTPUT);
    EXPECT_EQ(find(SCREEN_BUFFER), c.captured ? 1 : 0);
    pica_vk_write_back_all();
    memset(guest_ptr(SCREEN), 0, 0x60000);
  }
}

// A GPU copy over the whole of a screen picture supersedes it: the marks it
// left in guest memory go (a byte still holding one gets its old value
// back), so what a later flush keeps there is never a shade off.
TEST_F(TransfersTest, ACopyOverAScreenPictureTakesItsMarksAway) {
  using namespace qmtest::transfer_cases;
  const uint32_t out = 64 * 64 * 3, size = 64 * 64 * 4, line = 64 * 8 * 4 / 16;
  memset(guest_ptr(SCREEN_BUFFER), 0x54, size);
  shown_64(3);
  ASSERT_EQ(guest_ptr(SCREEN_BUFFER)[0], 0x55) << "the screen picture left no mark";
  target_with(TARGET, 0, 64, 64, random_bytes(size, 9));
  texture_copy(TARGET, SCREEN_BUFFER, size, line, line);
  EXPECT_EQ(find(SCREEN_BUFFER), 0);
  EXPECT_EQ(get_guest(SCREEN_BUFFER, out), std::vector<uint8_t>(out, 0x54));
  pica_vk_write_back_all();
  EXPECT_EQ(get_guest(SCREEN_BUFFER, size), random_bytes(size, 9)) << "the copy's picture";
}

// The game's side writing a shown buffer ends its screen picture.
TEST_F(TransfersTest, WritesOfTheGamesSideEndTheBuffersScreenPicture) {
  using namespace qmtest::transfer_cases;
  for (const GameSideWrite& c : GAME_SIDE_WRITES) {
    SCOPED_TRACE(c.name);
    shown_64(5);
    c.write();
    EXPECT_EQ(find(SCREEN_BUFFER), c.ends ? 0 : 1);
    pica_vk_write_back_all();
  }
}

// The game wrote a drawn target and flushed all of it: guest memory is the
// newer picture. A transfer and a copy out of it take the game's bytes, and
// the picture, landing around what the game flushed, leaves none of its own.
TEST_F(TransfersTest, ATargetTheGameWroteIsReadFromGuestMemory) {
  const uint32_t size = 240 * 400 * 4, out = 240 * 400 * 3;
  const std::vector<uint8_t> game = random_bytes(size, 22);
  const auto run = [&] {
    display_transfer(TARGET, SCREEN, TOP_SIZE, TOP_SIZE, TOP_FLAGS);
    texture_copy(TARGET, TEXTURE, size, 240 * 4 * 8 / 16, 240 * 4 * 8 / 16);
    pica_vk_write_back_range(SCREEN, SCREEN + out);
    pica_vk_write_back_range(TEXTURE, TEXTURE + size);
  };
  renderer(false);
  put_guest(TARGET, game);
  run();
  const std::vector<uint8_t> transferred = get_guest(SCREEN, out);
  renderer(true);
  ASSERT_NE(target_with(TARGET, 0, 240, 400, random_bytes(size, 21)), nullptr);
  memset(guest_ptr(SCREEN), 0, out);
  memset(guest_ptr(TEXTURE), 0, size);
  put_guest(TARGET, game);
  pica_game_flushed(TARGET, TARGET + size);
  run();
  EXPECT_EQ(find(SCREEN), 0) << "captured from the image";
  EXPECT_EQ(get_guest(SCREEN, out), transferred);
  EXPECT_EQ(get_guest(TEXTURE, size), game);
  pica_vk_write_back_range(TARGET, TARGET + size);
  EXPECT_EQ(get_guest(TARGET, size), game);
}

// The same with the copy alone: guest memory is its source, and the picture
// never lands over the game's flushed bytes, neither the copy's nor the
// target's.
TEST_F(TransfersTest, ACopyOfATargetTheGameRewroteTakesTheGamesBytes) {
  const uint32_t size = 240 * 400 * 4, line = 240 * 4 * 8 / 16;
  const std::vector<uint8_t> game = random_bytes(size, 23);
  ASSERT_NE(target_with(TARGET, 0, 240, 400, random_bytes(size, 24)), nullptr);
  memset(guest_ptr(TEXTURE), 0, size);
  put_guest(TARGET, game);
  pica_game_flushed(TARGET, TARGET + size);
  texture_copy(TARGET, TEXTURE, size, line, line);
  pica_vk_write_back_range(TEXTURE, TEXTURE + size);
  EXPECT_EQ(get_guest(TEXTURE, size), game);
  pica_vk_write_back_range(TARGET, TARGET + size);
  EXPECT_EQ(get_guest(TARGET, size), game);
}

// A screen transfer first ends the batch that drew its picture; when that
// batch is lost, the picture's GPU copy goes with it and the transfer runs
// on the CPU from guest memory.
TEST_F(TransfersTest, ScreenTransferAfterALostBatchRunsOnTheCpu) {
  put_guest(TARGET, random_bytes(240 * 400 * 4, 3));
  set_target(TARGET, 0, 240, 400);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  pica_vk_targets.colour->drawn_serial = pica_vk_batch.serial;  // drawn in the open batch
  memset(guest_ptr(SCREEN), 0x55, 240 * 400 * 3);
  testing::internal::CaptureStderr();
  video_vk_calls.queue_submit = VkRenderer::failing_submit;
  display_transfer(TARGET, SCREEN, TOP_SIZE, TOP_SIZE, TOP_FLAGS);
  video_vk_calls.queue_submit = vkQueueSubmit;
  EXPECT_EQ(qmtest::without_slow_lists(testing::internal::GetCapturedStderr()),
            "pica_vk: submit failed (-2)\n");
  EXPECT_EQ(find(SCREEN), 0);
  EXPECT_NE(guest_ptr(SCREEN)[0], 0x55) << "the CPU transfer ran";
}

// A 64 x 64 RGBA8 target filled with 0x11223344 (R 0x11, G 0x22, B 0x33,
// A 0x44): the bytes its readers leave in guest memory.
constexpr uint32_t FILL_VALUE = 0x11223344, FILL_SIDE = 64, FILL_BYTES = FILL_SIDE * FILL_SIDE * 4;
constexpr uint32_t FILL_SIZE_WORD = FILL_SIDE << 16 | FILL_SIDE,
                   FILL_PIXELS = FILL_SIDE * FILL_SIDE;
std::vector<uint8_t> repeated(std::initializer_list<uint8_t> unit, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), unit);
  return out;
}
const std::vector<uint8_t> FILLED = repeated({0x44, 0x33, 0x22, 0x11}, FILL_PIXELS);
const std::vector<uint8_t> FILLED_RGB8 = repeated({0x33, 0x22, 0x11}, FILL_PIXELS);
size_t bytes_apart(uint32_t address, const std::vector<uint8_t>& want) {
  size_t apart = 0;
  for (size_t i = 0; i < want.size(); ++i) apart += guest_ptr(address)[i] != want[i];
  return apart;
}

// A pass of the open batch into the target, standing in for a draw: the
// whole image green.
void draw_green_in_open_batch(RenderTarget* t) {
  VkClearColorValue green{};
  green.float32[1] = green.float32[3] = 1.0f;
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkCommandBuffer cb = pica_vk_batch.draw_cb;
  g_real.CmdClearColorImage(cb, t->image.image, VK_IMAGE_LAYOUT_GENERAL, &green, 1, &range);
  pica_vk_memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT);
  t->drawn_serial = pica_vk_batch.serial;
}

// A fill over a target the open batch uploaded or drew into (a state the
// end of every command list keeps the GX queue out of): the clear it stands
// for comes after that, whichever reader comes next.
TEST_F(TransfersTest, AFillOverATargetOfTheOpenBatchClearsAfterWhatTheBatchDidThere) {
  const uint32_t line = FILL_SIDE * 8 * 4 / 16;
  struct Case {
    const char* reader;
    bool drawn;  // else only uploaded
    uint32_t read_at;
    const std::vector<uint8_t>& want;
    std::function<void()> read;
  } cases[] = {
      {"TextureCopy", true, TEXTURE, FILLED,
       [&] { texture_copy(TARGET, TEXTURE, FILL_BYTES, line, line); }},
      {"TextureCopy of an upload", false, TEXTURE, FILLED,
       [&] { texture_copy(TARGET, TEXTURE, FILL_BYTES, line, line); }},
      {"screen transfer", true, SCREEN, FILLED_RGB8,
       [] { display_transfer(TARGET, SCREEN, FILL_SIZE_WORD, FILL_SIZE_WORD, TOP_FLAGS); }},
      {"draw", true, TARGET, FILLED, [] { draw_into(TARGET, 0, FILL_SIDE, FILL_SIDE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    put_guest(TARGET, random_bytes(FILL_BYTES, 41));
    set_target(TARGET, 0, FILL_SIDE, FILL_SIDE);
    ASSERT_EQ(pica_vk_setup_targets(), 0);
    if (c.drawn) draw_green_in_open_batch(pica_vk_targets.colour);
    fill(TARGET, TARGET + FILL_BYTES, FILL_VALUE, 4);
    c.read();
    pica_vk_write_back_all();
    EXPECT_EQ(bytes_apart(c.read_at, c.want), 0u) << "of " << c.want.size();
    VkRenderer::stop();
    start();
  }
}

VKAPI_ATTR VkResult VKAPI_CALL failing_first_submit(VkQueue, uint32_t, const VkSubmitInfo*,
                                                    VkFence) {
  video_vk_calls.queue_submit = vkQueueSubmit;
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// The batch that holds a filled target's clear is lost, the capture's own
// submit is not: the target goes with the batch, and the screen is
// transferred on the CPU from the filled bytes.
TEST_F(TransfersTest, AFilledTargetWhoseClearIsLostIsShownFromGuestMemory) {
  ASSERT_NE(target_with(TARGET, 0, FILL_SIDE, FILL_SIDE, random_bytes(FILL_BYTES, 42)), nullptr);
  fill(TARGET, TARGET + FILL_BYTES, FILL_VALUE, 4);
  testing::internal::CaptureStderr();
  video_vk_calls.queue_submit = failing_first_submit;
  display_transfer(TARGET, SCREEN, FILL_SIZE_WORD, FILL_SIZE_WORD, TOP_FLAGS);
  video_vk_calls.queue_submit = vkQueueSubmit;
  EXPECT_NE(testing::internal::GetCapturedStderr().find("pica_vk: submit failed (-2)"),
            std::string::npos);
  pica_vk_write_back_all();
  EXPECT_EQ(bytes_apart(SCREEN, FILLED_RGB8), 0u) << "of " << FILLED_RGB8.size();
}

TEST_F(TransfersTest, BottomScreenIsReadBackOnlyFromATallerTarget) {
  const std::vector<uint8_t> scene = random_bytes(240 * 400 * 4, 2);
  target_with(TARGET, 0, 240, 400, scene);
  display_transfer(TARGET, SCREEN, TOP_SIZE, BOTTOM_SIZE, TOP_FLAGS);
  ASSERT_EQ(find(SCREEN), 1);
  static BottomScreenImage picture;
  pica_vk_wait_idle();
  ASSERT_EQ(pica_vk_read_bottom_capture(SCREEN, &picture), 1);
  // Screen pixel (x, y) is the target's pixel at column 239 - y, row x.
  int wrong = 0;
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      uint8_t rgba[4];
      pica_vk_decode_target_pixel(0, 0, &scene[pica_vk_tile_index(239 - y, x, 240) * 4], rgba);
      rgba[3] = 255;
      wrong += memcmp(&picture.rgba[(y * 320 + x) * 4], rgba, 4) != 0;
    }
  EXPECT_EQ(wrong, 0);

  // A target only as tall as the screen: captured, never read back.
  VkRenderer::stop();
  start();
  target_with(TARGET, 0, 240, 320, random_bytes(240 * 320 * 4, 3));
  display_transfer(TARGET, SCREEN, BOTTOM_SIZE, BOTTOM_SIZE, TOP_FLAGS);
  EXPECT_EQ(find(SCREEN), 1);
  pica_vk_wait_idle();
  EXPECT_EQ(pica_vk_read_bottom_capture(SCREEN, &picture), 0);
}

TEST_F(TransfersTest, BottomPictureBufferIsTheTaggedOneElseTheNewest) {
  PicaVkCaptures& c = pica_vk_captures;
  for (int i = 0; i < 2; ++i) {
    c.picture[i] = static_cast<uint8_t*>(malloc(PICA_VK_READBACK_BYTES));
    memset(c.picture[i], 10 * (i + 1), PICA_VK_READBACK_BYTES);
  }
  c.picture_tag[0] = 0xA000;
  c.picture_sequence[0] = 3;
  c.picture_tag[1] = 0xB000;
  c.picture_sequence[1] = 4;
  c.sequence = 4;
  static BottomScreenImage picture;
  struct Case {
    uint32_t address;
    uint8_t red;
  } cases[] = {{0xA000, 10}, {0xB000, 20}, {0xC000, 20}};
  for (const Case& k : cases) {
    ASSERT_EQ(pica_vk_read_bottom_capture(k.address, &picture), 1);
    EXPECT_EQ(picture.rgba[0], k.red) << std::hex << k.address;
  }
  // A finished read-back replaces the buffer with its tag, else the older one.
  c.readback[0].buffer.mapped = static_cast<uint8_t*>(calloc(1, PICA_VK_READBACK_BYTES));
  c.readback[0].address = 0xB000;
  pica_vk_take_bottom_readback(0);
  EXPECT_EQ(c.picture_sequence[1], 5u);
  EXPECT_EQ(c.picture[1][0], 0);
  c.readback[0].address = 0xD000;
  pica_vk_take_bottom_readback(0);
  EXPECT_EQ(c.picture_tag[0], 0xD000u);
  EXPECT_EQ(c.picture_sequence[0], 6u);
  free(c.readback[0].buffer.mapped);
  c.readback[0].buffer.mapped = nullptr;
}

TEST(BottomScreenRotation, ScreenPixelsComeFromColumnsAndRowsReversed) {
  std::vector<uint8_t> readback(PICA_VK_READBACK_BYTES);
  for (uint32_t row = 0; row < 320; ++row)
    for (uint32_t col = 0; col < 240; ++col) {
      uint8_t* p = &readback[(row * 240 + col) * 4];
      p[0] = uint8_t(col), p[1] = uint8_t(row), p[2] = uint8_t(row >> 8), p[3] = 7;
    }
  static BottomScreenImage out;
  pica_vk_rotate_bottom(readback.data(), &out);
  auto at = [&](uint32_t x, uint32_t y) { return &out.rgba[(y * 320 + x) * 4]; };
  EXPECT_EQ(at(0, 0)[0], 239);
  EXPECT_EQ(at(0, 0)[1] | at(0, 0)[2] << 8, 319);
  EXPECT_EQ(at(319, 239)[0], 0);
  EXPECT_EQ(at(319, 239)[1] | at(319, 239)[2] << 8, 0);
  int wrong = 0;
  for (uint32_t y = 0; y < 240; ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      const uint8_t* p = at(x, y);
      wrong += p[0] != 239 - y || uint32_t(p[1] | p[2] << 8) != 319 - x || p[3] != 255;
    }
  EXPECT_EQ(wrong, 0);
}

TEST_F(TransfersTest, NinthFramebufferIsNotCaptured) {
  target_with(TARGET, 0, 240, 400, random_bytes(240 * 400 * 4, 4));
  for (uint32_t i = 0; i < 8; ++i) {
    display_transfer(TARGET, SCREEN + i * 0x80000, TOP_SIZE, TOP_SIZE, TOP_FLAGS);
    EXPECT_EQ(find(SCREEN + i * 0x80000), 1);
  }
  memset(guest_ptr(SCREEN + 8 * 0x80000), 0x55, 16);
  display_transfer(TARGET, SCREEN + 8 * 0x80000, TOP_SIZE, TOP_SIZE, TOP_FLAGS);
  EXPECT_EQ(find(SCREEN + 8 * 0x80000), 0);
  EXPECT_NE(get_guest(SCREEN + 8 * 0x80000, 16), std::vector<uint8_t>(16, 0x55))
      << "the CPU transfer did not run";
  EXPECT_EQ(find(SCREEN), 1) << "a slot was evicted";
}

// What the GPU keeps reaches guest memory as the CPU transfers would have
// left it: when read, before a save state, and at a change of resolution; a
// load drops it all without touching the loaded memory.
TEST_F(TransfersTest, GuestMemoryGetsEveryPictureButNotAfterALoad) {
  const uint32_t top = 240 * 400 * 3, bottom = 240 * 320 * 2;
  const uint32_t size = 240 * 400 * 4;
  const std::vector<uint8_t> scene = random_bytes(size, 8);
  const std::vector<uint8_t> scene2 = random_bytes(240 * 320 * 4, 12);
  Regions r;
  put_guest(SCREEN, std::vector<uint8_t>(0x100000, 0x33));
  put_guest(TEXTURE, std::vector<uint8_t>(size, 0x44));
  r.save(SCREEN, 0x100000);
  r.save(TEXTURE, size);
  const uint32_t line = 240 * 8 * 4 / 16;
  auto sequence = [&](bool cpu) {
    target_with(TARGET2, 0, 240, 320, scene2);
    target_with(TARGET, 0, 240, 400, scene);
    display_transfer(TARGET, SCREEN, TOP_SIZE, TOP_SIZE, TOP_FLAGS);
    // RGB565 from a target as tall as the screen; the runner would skip the
    // CPU transfer of a bottom screen nobody looks at.
    if (cpu)
      gx_display_transfer_cpu(TARGET2, SCREEN + 0x80000, BOTTOM_SIZE, BOTTOM_SIZE, 0x2000);
    else
      display_transfer(TARGET2, SCREEN + 0x80000, BOTTOM_SIZE, BOTTOM_SIZE, 0x2000);
    texture_copy(TARGET, TEXTURE, size, line, line);
  };
  r.restore();
  renderer(false);
  sequence(true);
  renderer(true);
  const std::vector<uint8_t> cpu_top = get_guest(SCREEN, top);
  const std::vector<uint8_t> cpu_bottom = get_guest(SCREEN + 0x80000, bottom);
  const std::vector<uint8_t> cpu_texture = get_guest(TEXTURE, size);

  struct Case {
    const char* what;
    std::function<void()> act;
    bool written;
  } cases[] = {
      {"range write-backs",
       [] {
         pica_vk_write_back_range(SCREEN, SCREEN + 1);
         pica_vk_write_back_range(SCREEN + 0x80000 + 100, SCREEN + 0x80000 + 101);
         pica_vk_write_back_range(TEXTURE, TEXTURE + 1);
       },
       true},
      {"the write-back before a save state", [] { pica_vk_write_back_all(); }, true},
      {"a change of resolution",
       [] {
         pica_vk_set_resolution(2, 1);
         pica_vk_end_list();  // the factor changes between batches
         set_target(TARGET, 0, 240, 400);
         pica_vk_setup_targets();
         pica_vk_end_list();
       },
       true},
      {"a load", [] { pica_vk_reset_after_load(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r.restore();
    sequence(false);
    ASSERT_EQ(find(SCREEN), 1);
    ASSERT_EQ(find(SCREEN + 0x80000), 1);
    ASSERT_EQ(live_aliases(), 1);
    // Marked for the picture to come, which is not there yet.
    EXPECT_EQ(get_guest(SCREEN, 16), std::vector<uint8_t>(16, 0x33 ^ 1));
    const std::vector<uint8_t> loaded_screen = get_guest(SCREEN, top);
    const std::vector<uint8_t> loaded_texture = get_guest(TEXTURE, size);
    c.act();
    if (c.written) {
      EXPECT_TRUE(get_guest(SCREEN, top) == cpu_top);
      EXPECT_TRUE(get_guest(SCREEN + 0x80000, bottom) == cpu_bottom);
      EXPECT_TRUE(get_guest(TEXTURE, size) == cpu_texture);
    } else {
      EXPECT_TRUE(get_guest(SCREEN, top) == loaded_screen);
      EXPECT_TRUE(get_guest(TEXTURE, size) == loaded_texture);
    }
    const bool dropped = c.written ? std::string(c.what) == "a change of resolution" : true;
    if (dropped) {
      EXPECT_EQ(live_aliases(), 0);
      EXPECT_EQ(live_captures(), 0);
      if (!c.written) {
        EXPECT_EQ(pica_vk_targets.count, 0);
      }
    }
    VkRenderer::stop();
    pica_vk_set_resolution(1, 1);
    start();
  }
}

// The presenter holds the capture lock while it records and submits a frame:
// the end of a list meanwhile still publishes what is pending, the screen
// picture among it, without waiting for the lock.
TEST_F(TransfersTest, ListsEndWhileThePresenterHoldsTheCaptures) {
  target_with(TARGET, 0, 240, 400, random_bytes(240 * 400 * 4, 8));
  display_transfer(TARGET, SCREEN, TOP_SIZE, TOP_SIZE, TOP_FLAGS);
  ASSERT_EQ(find(SCREEN), 1);
  std::atomic<bool> locked{false}, release{false}, ended{false};
  std::thread presenter([&] {
    pica_vk_lock_captures(1);
    locked = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pica_vk_lock_captures(0);
  });
  while (!locked) std::this_thread::yield();
  std::thread gx_thread([&] {
    pica_vk_end_list();
    ended = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool ended_under_the_lock = ended;
  const int pending = pica_vk_pictures_pending(SCREEN, SCREEN + 1);
  release = true;
  presenter.join();
  gx_thread.join();
  EXPECT_TRUE(ended_under_the_lock) << "the list's end waited for the presenter";
  EXPECT_EQ(pending, 1) << "the screen picture was not published as pending";
  pica_vk_write_back_range(SCREEN, SCREEN + 1);
  EXPECT_EQ(pica_vk_pictures_pending(SCREEN, SCREEN + 240 * 400 * 3), 0);
}

// The presenter's capture calls on this thread while another runs the GX
// commands that make, invalidate and read back captures.
TEST_F(TransfersTest, PresenterReadsCapturesBesideTheGxThread) {
  target_with(TARGET, 0, 240, 400, random_bytes(240 * 400 * 4, 6));
  std::atomic<bool> done{false};
  std::thread gx_thread([&] {
    for (int i = 0; i < 40; ++i) {
      display_transfer(TARGET, SCREEN, TOP_SIZE, TOP_SIZE, TOP_FLAGS);
      display_transfer(TARGET, SCREEN + 0x80000, TOP_SIZE, BOTTOM_SIZE, TOP_FLAGS);
      if (i % 5 == 0) fill(SCREEN, SCREEN + 64, 0, 4);
      if (i % 7 == 0) pica_vk_write_back_range(SCREEN + 0x80000, SCREEN + 0x80001);
    }
    done = true;
  });
  static BottomScreenImage picture;
  int found = 0, pictures = 0;
  while (!done) {
    VkImageView view;
    uint32_t w, h;
    pica_vk_lock_captures(1);
    found += pica_vk_find_capture(SCREEN, &view, &w, &h);
    pica_vk_lock_captures(0);
    pictures += pica_vk_read_bottom_capture(SCREEN + 0x80000, &picture);
  }
  gx_thread.join();
  pica_vk_wait_idle();
  EXPECT_EQ(pica_vk_read_bottom_capture(SCREEN + 0x80000, &picture), 1);
  EXPECT_EQ(find(SCREEN + 0x80000), 1);
  (void)found;
  (void)pictures;
}

}  // namespace
