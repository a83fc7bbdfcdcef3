// Render targets and write-back on a real (lavapipe) device: guest bytes up
// to the GPU and back, byte for byte, in every format, depth format, factor
// and depth-blit mode; eviction, the depth window, fills, the resolution
// change, waits for the drawing batch, transfer copies and surface dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "render/pica_guest_pictures.h"
#include "render/pica_routes.h"
#include "runtime/runtime.h"
#include "tests/render/vk_renderer.h"
#include "tests/render/vk_suite.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::get_guest;
using qmtest::put_guest;
using qmtest::random_bytes;
using qmtest::VkRenderer;

const char* const SWITCHES[] = {"ZUM_VK_DEPTH",    "ZUM_VK_NO_DEPTH_BLIT", "ZUM_VK_NO_DEPTH_WINDOW",
                                "ZUM_VK_DUMPSURF", "ZUM_VK_DUMPSURF_SEQ",  "ZUM_VK_HASH_CHECK",
                                "ZUM_VK_SYNC"};

constexpr uint32_t COLOUR = 0x18000000;  // VRAM, guest 0x1F000000
constexpr uint32_t DEPTH = 0x18200000;

uint32_t guest_of(uint32_t physical) { return pica_vk_guest_address(physical); }

// How many bytes of guest memory at `address` differ from `want`.
size_t bytes_apart(uint32_t address, const std::vector<uint8_t>& want) {
  size_t apart = 0;
  for (size_t i = 0; i < want.size(); ++i) apart += guest_ptr(address)[i] != want[i];
  return apart;
}

// Framebuffer registers of a draw.
void set_framebuffer(uint32_t colour, int colour_format, uint32_t depth, int depth_format,
                     uint32_t width, uint32_t height) {
  PicaRegisterFile[0x11D] = colour / 8;
  PicaRegisterFile[0x11C] = depth / 8;
  PicaRegisterFile[0x11E] = width | (height - 1) << 12;
  PicaRegisterFile[0x117] = uint32_t(colour_format) << 16;
  PicaRegisterFile[0x116] = uint32_t(depth_format);
}

// Fence waits seen through the renderer's table.
PicaVkFunctions g_real;
std::vector<VkFence> g_waited;
int g_clears = 0;
VKAPI_ATTR VkResult VKAPI_CALL counting_wait(VkDevice d, uint32_t n, const VkFence* f, VkBool32 all,
                                             uint64_t timeout) {
  g_waited.push_back(f[0]);
  return g_real.WaitForFences(d, n, f, all, timeout);
}
VKAPI_ATTR void VKAPI_CALL counting_clear(VkCommandBuffer cb, VkImage i, VkImageLayout l,
                                          const VkClearColorValue* c, uint32_t n,
                                          const VkImageSubresourceRange* r) {
  ++g_clears;
  g_real.CmdClearColorImage(cb, i, l, c, n, r);
}

// Buffers made and not yet destroyed through the renderer's table.
int g_live_buffers = 0;
int g_buffer_budget = 1 << 30;  // more live buffers than this: no host memory
VKAPI_ATTR VkResult VKAPI_CALL counting_create_buffer(VkDevice d, const VkBufferCreateInfo* info,
                                                      const VkAllocationCallbacks* a, VkBuffer* b) {
  if (g_live_buffers >= g_buffer_budget) return VK_ERROR_OUT_OF_HOST_MEMORY;
  const VkResult r = g_real.CreateBuffer(d, info, a, b);
  if (r == VK_SUCCESS) ++g_live_buffers;
  return r;
}
VKAPI_ATTR void VKAPI_CALL counting_destroy_buffer(VkDevice d, VkBuffer b,
                                                   const VkAllocationCallbacks* a) {
  if (b) --g_live_buffers;
  g_real.DestroyBuffer(d, b, a);
}

class TargetsTest : public qmtest::VkSuite {
 protected:
  void SetUp() override {
    VkSuite::SetUp();
    if (HasFatalFailure()) return;
    for (const char* s : SWITCHES) unsetenv(s);
    g_waited.clear();
    g_clears = 0;
    g_buffer_budget = 1 << 30;
    pica_vk_set_resolution(1, 1);
  }
  void TearDown() override {
    VkRenderer::stop();
    pica_vk_set_resolution(1, 1);
    for (const char* s : SWITCHES) unsetenv(s);
    VkSuite::TearDown();
  }

  // The renderer started with the switches as set; its lines kept.
  static void start(std::string* lines = nullptr) {
    testing::internal::CaptureStderr();
    int r = VkRenderer::start();
    std::string out = testing::internal::GetCapturedStderr();
    if (lines) *lines = out;
    ASSERT_EQ(r, 0) << out;
    g_real = pica_vk_fn;
    pica_vk_fn.WaitForFences = counting_wait;
    pica_vk_fn.CmdClearColorImage = counting_clear;
    pica_vk_fn.CreateBuffer = counting_create_buffer;
    pica_vk_fn.DestroyBuffer = counting_destroy_buffer;
  }

  // n 1024x1024 colour targets at `base`, 4 MiB apart, uploaded from random
  // pictures and drawn in one batch (its end's lines in *out), then zeroed
  // in guest memory, as the game may write them before the pictures land.
  // With a D24S8 buffer at `depth` (its picture last), the last target's
  // draw tests it, and a transfer has read it.
  static std::vector<std::vector<uint8_t>> draw_large_targets(uint32_t n,
                                                              std::string* out = nullptr,
                                                              uint32_t base = COLOUR,
                                                              uint32_t depth = 0) {
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint32_t> buffers;
    for (uint32_t i = 0; i < n; ++i) {
      pictures.push_back(random_bytes(1024u * 1024 * 4, 20 + i));
      buffers.push_back(base + i * 0x400000);
    }
    if (depth) {
      pictures.push_back(random_bytes(1024u * 1024 * 4, 20 + n));
      if (!pica_vk.depth_has_stencil)
        for (size_t i = 3; i < pictures.back().size(); i += 4) pictures.back()[i] = 0;
      buffers.push_back(depth);
    }
    auto set_up = [&](uint32_t i) {
      set_framebuffer(buffers[i], 0, i + 1 == n ? depth : 0, 3, 1024, 1024);
      EXPECT_EQ(pica_vk_setup_targets(), 0);
    };
    for (uint32_t i = 0; i < buffers.size(); ++i) put_guest(guest_of(buffers[i]), pictures[i]);
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < n; ++i) {  // uploads: two a batch fit the upload ring
      set_up(i);
      if (i % 2 || i + 1 == n) pica_vk_end_batch();
    }
    testing::internal::GetCapturedStderr();
    for (uint32_t i = 0; i < n; ++i) {  // all drawn in one batch
      set_up(i);
      mark_drawn(true);
    }
    testing::internal::CaptureStderr();
    pica_vk_end_batch();
    const std::string lines = testing::internal::GetCapturedStderr();
    if (out) *out = lines;
    for (uint32_t b : buffers) memset(guest_ptr(guest_of(b)), 0, 1u << 22);
    return pictures;
  }

  // What a draw into the current targets leaves for the batch end.
  static void mark_drawn(bool depth_read) {
    PicaVkTargets& t = pica_vk_targets;
    t.colour->drawn_serial = pica_vk_batch.serial;
    if (t.depth) {
      t.depth->drawn_serial = pica_vk_batch.serial;
      t.depth->depth_read = depth_read;
    }
  }
};

// ---------------------------------------------------------------------------

TEST_F(TargetsTest, GuestBytesComeBackUnchangedThroughTheGpu) {
  const uint32_t W = 40, H = 24;  // whole tiles, not square
  struct Mode {
    const char* depth;
    int factor;
    bool blit;
  } modes[] = {
      {"d32s8", 1, true}, {"d32s8", 2, true}, {"d32s8", 2, false},
      {"d24s8", 1, true}, {"d24s8", 2, true}, {"d24s8", 2, false},
      {"d32", 1, true},   {"d32", 2, true},   {"d32", 2, false},
  };
  for (const Mode& m : modes) {
    setenv("ZUM_VK_DEPTH", m.depth, 1);
    if (m.blit)
      unsetenv("ZUM_VK_NO_DEPTH_BLIT");
    else
      setenv("ZUM_VK_NO_DEPTH_BLIT", "1", 1);
    pica_vk_set_resolution(m.factor, 1);
    start();
    testing::internal::CaptureStderr();
    for (int format = 0; format <= 4; ++format) {
      SCOPED_TRACE(std::string(m.depth) + " x" + std::to_string(m.factor) +
                   (m.blit ? " blit" : " no blit") + " format " + std::to_string(format));
      const int depth_format = format % 4;
      const uint32_t colour_size = W * H * pica_vk_colour_bytes(format);
      const uint32_t depth_size = W * H * pica_vk_depth_bytes(depth_format);
      // Each format at its own addresses: a new pair of targets.
      const uint32_t colour = COLOUR + uint32_t(format) * 0x10000;
      const uint32_t depth = DEPTH + uint32_t(format) * 0x10000;
      std::vector<uint8_t> c = random_bytes(colour_size, 100 + format);
      std::vector<uint8_t> d = random_bytes(depth_size, 200 + format);
      if (depth_format == 3 && !pica_vk.depth_has_stencil)
        for (size_t i = 3; i < d.size(); i += 4) d[i] = 0;  // no stencil to keep
      put_guest(guest_of(colour), c);
      put_guest(guest_of(depth), d);
      set_framebuffer(colour, format, depth, depth_format, W, H);
      ASSERT_EQ(pica_vk_setup_targets(), 0);
      mark_drawn(true);
      pica_vk_end_batch();
      memset(guest_ptr(guest_of(colour)), 0, colour_size);
      memset(guest_ptr(guest_of(depth)), 0, depth_size);
      pica_vk_write_back_overlapping(guest_of(colour), guest_of(colour) + colour_size, nullptr);
      pica_vk_write_back_overlapping(guest_of(depth), guest_of(depth) + depth_size, nullptr);
      EXPECT_EQ(get_guest(guest_of(colour), colour_size), c);
      EXPECT_EQ(get_guest(guest_of(depth), depth_size), d);
    }
    testing::internal::GetCapturedStderr();
    VkRenderer::stop();
  }
}

TEST_F(TargetsTest, ColourFormatAboveFourIsRgba8AndBadFramebuffersDropTheDraw) {
  start();
  set_framebuffer(COLOUR, 6, 0, 0, 16, 8);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  EXPECT_EQ(pica_vk_targets.colour->format, 0);
  EXPECT_EQ(pica_vk_targets.depth, nullptr);
  // Outside VRAM and FCRAM, or no width: nothing made.
  int count = pica_vk_targets.count;
  set_framebuffer(0x10000000, 0, 0, 0, 16, 8);
  EXPECT_EQ(pica_vk_setup_targets(), -1);
  set_framebuffer(COLOUR, 0, 0, 0, 0, 8);
  EXPECT_EQ(pica_vk_setup_targets(), -1);
  EXPECT_EQ(pica_vk_targets.count, count);
  // Same address, another size or format: another record.
  set_framebuffer(COLOUR, 0, 0, 0, 16, 16);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  set_framebuffer(COLOUR, 3, 0, 0, 16, 16);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  EXPECT_EQ(pica_vk_targets.count, count + 2);
  pica_vk_end_batch();
}

TEST_F(TargetsTest, TooLargeForTheDeviceOrNoImageDropsTheDraw) {
  start();
  pica_vk.max_image_size = 64;
  testing::internal::CaptureStderr();
  set_framebuffer(COLOUR, 0, 0, 0, 72, 8);
  EXPECT_EQ(pica_vk_setup_targets(), -1);
  EXPECT_EQ(pica_vk_targets.count, 0);
  pica_vk.max_image_size = 4096;
  // Images that cannot be made leave no record with null handles.
  pica_vk_fn.CreateImage = [](VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*,
                              VkImage*) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; };
  set_framebuffer(COLOUR, 0, 0, 0, 16, 8);
  EXPECT_EQ(pica_vk_setup_targets(), -1);
  EXPECT_EQ(pica_vk_targets.count, 0);
  pica_vk_fn.CreateImage = g_real.CreateImage;
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("pica_vk: target 1f000000 of 72x8 is too large at 1x, draw dropped\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("pica_vk: no image for the colour target 1f000000 (16x8), draw dropped\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  pica_vk_end_batch();
}

TEST_F(TargetsTest, SixtyFifthTargetEvictsTheLeastRecentlySetUpAfterItsWriteBack) {
  start();
  const uint32_t W = 16, H = 8, size = W * H * 4;
  std::vector<uint8_t> first = random_bytes(size, 7);
  put_guest(guest_of(COLOUR), first);
  set_framebuffer(COLOUR, 0, 0, 0, W, H);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  RenderTarget* oldest = pica_vk_targets.colour;
  mark_drawn(false);
  pica_vk_end_batch();
  ASSERT_TRUE(oldest->wb_pending);
  // The game wrote over the target without flushing (yet): the picture
  // must not land over that now, nor be lost with the record.
  memset(guest_ptr(guest_of(COLOUR)), 0, size);
  for (uint32_t i = 1; i < 64; ++i) {
    set_framebuffer(COLOUR + i * 0x1000, 0, 0, 0, W, H);
    ASSERT_EQ(pica_vk_setup_targets(), 0);
    if (i % 16 == 0) pica_vk_end_batch();
  }
  ASSERT_EQ(pica_vk_targets.count, 64);
  set_framebuffer(COLOUR + 64 * 0x1000, 0, 0, 0, W, H);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  EXPECT_EQ(pica_vk_targets.colour, oldest);
  EXPECT_EQ(oldest->address, guest_of(COLOUR + 64 * 0x1000));
  EXPECT_EQ(pica_held_count(), 1u) << "held, still pending";
  EXPECT_EQ(get_guest(guest_of(COLOUR), std::min(size, 16u)), std::vector<uint8_t>(16, 0));
  pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + size, nullptr);
  EXPECT_EQ(get_guest(guest_of(COLOUR), size), first) << "landed when read";
  EXPECT_EQ(pica_held_count(), 0u);
  pica_vk_end_batch();
}

TEST_F(TargetsTest, DmaWriteBackWaitsForTheDrawingBatchAndStoresItsPicture) {
  start();
  const uint32_t W = 32, H = 16, size = W * H * 4;
  std::vector<uint8_t> picture = random_bytes(size, 9);
  put_guest(guest_of(COLOUR), picture);
  set_framebuffer(COLOUR, 0, 0, 0, W, H);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  RenderTarget* target = pica_vk_targets.colour;
  VkFence fence = pica_vk_batch.fence;
  mark_drawn(false);
  pica_vk_end_batch();
  memset(guest_ptr(guest_of(COLOUR)), 0, size);
  g_waited.clear();
  // A DMA reading the target. (One reading part of it lands that part only,
  // as the game wrote the rest since without flushing.)
  pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + size, nullptr);
  EXPECT_FALSE(target->wb_pending);
  ASSERT_EQ(g_waited.size(), 1u);
  EXPECT_EQ(g_waited[0], fence);
  EXPECT_EQ(get_guest(guest_of(COLOUR), size), picture);
  // Written back: the target matches guest memory and is not uploaded again.
  uint64_t uploads = pica_vk_stats.target_uploads.load();
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads);
  pica_vk_end_batch();
}

TEST_F(TargetsTest, FilledTargetIsClearedNotUploadedAgain) {
  start();
  const uint32_t W = 16, H = 8, size = W * H * 4;
  put_guest(guest_of(COLOUR), random_bytes(size, 3));
  set_framebuffer(COLOUR, 0, 0, 0, W, H);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  RenderTarget* t = pica_vk_targets.colour;
  pica_vk_end_batch();
  // A GX fill of 0x11223344 applied on the GPU as a clear and in guest memory.
  t->fill_pending = 1;
  t->fill_value = 0x11223344;
  t->fill_length = 4;
  t->fill_phase = 0;
  t->clear_pending = 1;
  const uint8_t rgba[4] = {0x11, 0x22, 0x33, 0x44};
  memcpy(t->clear_value, rgba, 4);
  std::vector<uint8_t> pattern(size);
  for (uint32_t i = 0; i < size; ++i) pattern[i] = uint8_t(0x11223344u >> (8 * (i % 4)));
  put_guest(guest_of(COLOUR), pattern);
  uint64_t uploads = pica_vk_stats.target_uploads.load();
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads);
  EXPECT_EQ(g_clears, 1);
  EXPECT_FALSE(t->clear_pending);
  mark_drawn(false);
  pica_vk_end_batch();
  memset(guest_ptr(guest_of(COLOUR)), 0, size);
  pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + size, nullptr);
  // The cleared picture is the fill: element bytes 44 33 22 11 read as R=0x11...
  EXPECT_EQ(get_guest(guest_of(COLOUR), size), pattern);
  // Guest bytes other than the pattern: uploaded after all.
  t->fill_pending = 1;
  t->clear_pending = 1;
  std::vector<uint8_t> other = random_bytes(size, 4);
  put_guest(guest_of(COLOUR), other);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads + 1);
  EXPECT_EQ(g_clears, 1);
  pica_vk_end_batch();
}

// A 32x16 depth buffer lying inside a 64x32 one, four tiles in: its content
// comes from the larger target on the GPU, not from guest memory. When the
// game wrote the larger buffer since, the larger target is uploaded first,
// in a fresh batch when the open one has no staging room left.
TEST_F(TargetsTest, DepthWindowHoldsTheLargerTargetsTiles) {
  struct Row {
    const char* what;
    bool no_window, big_written;
  } rows[] = {{"window", false, false},
              {"ZUM_VK_NO_DEPTH_WINDOW", true, false},
              {"window of a larger buffer written since, no staging room", false, true}};
  for (const Row& row : rows) {
    const bool no_window = row.no_window;
    SCOPED_TRACE(row.what);
    if (no_window) setenv("ZUM_VK_NO_DEPTH_WINDOW", "1", 1);
    setenv("ZUM_VK_DEPTH", "d24s8", 1);
    start();
    const uint32_t big_size = 64 * 32 * 4, offset = 4 * 64 * 4;
    std::vector<uint8_t> big = random_bytes(big_size, 11);
    put_guest(guest_of(DEPTH), big);
    set_framebuffer(COLOUR, 0, DEPTH, 3, 64, 32);
    ASSERT_EQ(pica_vk_setup_targets(), 0);
    pica_vk_end_batch();
    // Guest memory of the window differs from the GPU copy, and the tracking
    // does not know: the larger target is not uploaded again.
    std::vector<uint8_t> stale = random_bytes(32 * 16 * 4, 12);
    if (row.big_written) {
      big = random_bytes(big_size, 13);
      put_guest(guest_of(DEPTH), big);
      native_mark_pages_written(guest_of(DEPTH), guest_of(DEPTH) + big_size);
      pica_vk_begin_batch();
      HostRing& up = pica_vk_batch.ring[PICA_VK_RING_UPLOAD];
      up.fill = up.size - 16;
    } else {
      memcpy(guest_ptr(guest_of(DEPTH) + offset), stale.data(), stale.size());
    }
    set_framebuffer(COLOUR + 0x10000, 0, DEPTH + offset, 3, 32, 16);
    ASSERT_EQ(pica_vk_setup_targets(), 0);
    RenderTarget* window = pica_vk_targets.depth;
    EXPECT_EQ(window->is_window, no_window ? 0 : 1);
    if (!no_window) {
      // Nor was a depth target made of guest memory's bytes there when the
      // larger one had no room at first.
      int plain = 0;
      for (int i = 0; i < pica_vk_targets.count; ++i) {
        const RenderTarget& r = pica_vk_targets.table[i];
        plain += r.is_depth && !r.is_window && r.address == window->address;
      }
      EXPECT_EQ(plain, 0);
    }
    pica_vk_end_batch();
    std::string depth =
        VkRenderer::read_image(window->image.image, 32, 16, VK_IMAGE_ASPECT_DEPTH_BIT);
    std::string stencil =
        VkRenderer::read_image(window->image.image, 32, 16, VK_IMAGE_ASPECT_STENCIL_BIT, 1);
    // Expected: the window read as a tiled 32x16 buffer of the larger
    // target's bytes at that offset (or of the stale bytes when uploaded).
    const uint8_t* source = no_window ? stale.data() : big.data() + offset;
    int wrong = 0;
    for (uint32_t y = 0; y < 16; ++y) {
      for (uint32_t x = 0; x < 32; ++x) {
        const uint8_t* e = source + pica_vk_tile_index(x, y, 32) * 4;
        uint32_t want = uint32_t(e[0]) | uint32_t(e[1]) << 8 | uint32_t(e[2]) << 16;
        uint32_t texel = (15 - y) * 32 + x;
        uint32_t got;
        memcpy(&got, depth.data() + texel * 4, 4);
        wrong += (got & 0xFFFFFF) != want || uint8_t(stencil[texel]) != e[3];
      }
    }
    EXPECT_EQ(wrong, 0);
    VkRenderer::stop();
    unsetenv("ZUM_VK_NO_DEPTH_WINDOW");
  }
}

TEST_F(TargetsTest, FactorTwoWithoutDepthBlitRemakesTheRingsAndSaysSo) {
  setenv("ZUM_VK_NO_DEPTH_BLIT", "1", 1);
  start();
  pica_vk_set_resolution(2, 1);
  set_framebuffer(COLOUR, 0, 0, 0, 16, 8);
  testing::internal::CaptureStderr();
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "pica_vk: 3D resolution 2x (download rings 11 MB each: depth written back at the "
            "internal resolution)\n");
  for (BatchSet& set : pica_vk_sets)
    EXPECT_EQ(set.ring[PICA_VK_RING_DOWNLOAD].size, 8u * 1024 * 1024 + 3840000);
  EXPECT_EQ(pica_vk_scale, 2);
  pica_vk_end_batch();
}

TEST_F(TargetsTest, DepthAtFactorThreeWithoutBlitTakesItsRingRoom) {
  setenv("ZUM_VK_NO_DEPTH_BLIT", "1", 1);
  start();
  pica_vk_set_resolution(3, 1);
  testing::internal::CaptureStderr();
  set_framebuffer(COLOUR, 0, DEPTH, 3, 400, 240);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  testing::internal::GetCapturedStderr();
  mark_drawn(true);
  HostRing& ring = pica_vk_batch.ring[PICA_VK_RING_DOWNLOAD];
  pica_vk_end_batch();
  EXPECT_EQ(ring.fill, 400u * 240 * 4 + 4320000u);
  EXPECT_EQ(pica_vk_targets.table[1].wb_scale, 3);
}

TEST_F(TargetsTest, DownloadsBeyondTheRingGetABufferOfTheirOwn) {
  start();
  // Four 1024x1024 colour targets: 16 MiB, twice the ring.
  std::string out;
  const std::vector<std::vector<uint8_t>> pictures = draw_large_targets(4, &out);
  EXPECT_EQ(out.find("not written back"), std::string::npos) << out;
  EXPECT_GT(pica_vk_sets[pica_vk_targets.table[3].wb_set].download_one_off_count, 0);
  pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + 0x1000000, nullptr);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(get_guest(guest_of(COLOUR) + i * 0x400000, 1u << 22), pictures[i]) << i;
}

// More targets drawn in one batch than its downloads have room for (the
// ring holds two 4 MiB pictures, the set's own buffers eight more): the rest
// are downloaded by a batch of their own, a depth buffer the game has read
// among them, and every picture lands.
TEST_F(TargetsTest, DownloadsPastTheRingAndTheSetsBuffersGoToABatchOfTheirOwn) {
  setenv("ZUM_VK_DEPTH", "d24s8", 1);
  const uint32_t base = 0x21000000;  // FCRAM: twelve 4 MiB buffers
  for (bool depth : {false, true}) {
    SCOPED_TRACE(depth ? "the last target with a depth buffer" : "colour targets");
    start();
    std::string out;
    const std::vector<std::vector<uint8_t>> pictures =
        draw_large_targets(11, &out, base, depth ? base + 11 * 0x400000 : 0);
    EXPECT_EQ(out.find("not written back"), std::string::npos) << out;
    pica_vk_write_back_overlapping(guest_of(base), guest_of(base) + 12 * 0x400000, nullptr);
    for (uint32_t i = 0; i < pictures.size(); ++i)
      EXPECT_EQ(bytes_apart(guest_of(base) + i * 0x400000, pictures[i]), 0u)
          << "of " << pictures[i].size() << " in " << i;
    VkRenderer::stop();
  }
}

// Read depth buffers each too large for the download ring (2040 x 1024: 10
// MB with their stencil), more of them than a set has buffers of its own,
// drawn in one batch: the ring stays empty while they are downloaded (the
// colour target, made last, comes after them), yet the batch has no room
// left for the last. It goes to a batch of its own, as when the ring is
// full; no idle wait finds room for it in this one. Every picture lands,
// each counted once as a depth download when it does.
TEST_F(TargetsTest, DepthDownloadsPastTheSetsBuffersWithTheRingEmptyGoToABatchOfTheirOwn) {
  setenv("ZUM_VK_DEPTH", "d24s8", 1);
  start();
  const uint32_t W = 2040, H = 1024, size = W * H * 4, n = PICA_VK_ONE_OFF_MAX + 1;
  ASSERT_GT(5ull * W * H, pica_vk_batch.ring[PICA_VK_RING_DOWNLOAD].size);
  const uint32_t base = 0x20800000;  // FCRAM: two colour buffers, then the depth buffers
  const uint32_t colours[2] = {base, base + size};
  auto depth_at = [&](uint32_t i) { return base + (2 + i) * size; };
  std::vector<std::vector<uint8_t>> pictures;
  for (uint32_t i = 0; i < n; ++i) {
    pictures.push_back(random_bytes(size, 100 + i));
    if (!pica_vk.depth_has_stencil)
      for (size_t k = 3; k < pictures.back().size(); k += 4) pictures.back()[k] = 0;
    put_guest(guest_of(depth_at(i)), pictures.back());
  }
  for (uint32_t c : colours) put_guest(guest_of(c), random_bytes(size, 99));
  // Uploads, two targets a batch: the depth buffers with the first colour
  // buffer, then the second, which takes the table's next record.
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i <= n; ++i) {
    set_framebuffer(i < n ? colours[0] : colours[1], 0, depth_at(i < n ? i : 0), 3, W, H);
    ASSERT_EQ(pica_vk_setup_targets(), 0) << i;
    pica_vk_end_batch();
  }
  testing::internal::GetCapturedStderr();
  for (uint32_t i = 0; i < n; ++i) {
    set_framebuffer(colours[1], 0, depth_at(i), 3, W, H);
    ASSERT_EQ(pica_vk_setup_targets(), 0) << i;
    mark_drawn(true);
  }
  const BatchSet& set = pica_vk_sets[pica_vk_batch.set];
  pica_routes_reset();
  testing::internal::CaptureStderr();
  pica_vk_end_batch();
  const std::string out = qmtest::without_slow_lists(testing::internal::GetCapturedStderr());
  EXPECT_EQ(out.find("not written back"), std::string::npos) << out;
  EXPECT_EQ(set.download_one_off_count, PICA_VK_ONE_OFF_MAX);
  for (uint32_t i = 0; i < n; ++i) memset(guest_ptr(guest_of(depth_at(i))), 0, size);
  pica_vk_write_back_overlapping(guest_of(depth_at(0)), guest_of(depth_at(n)), nullptr);
  for (uint32_t i = 0; i < n; ++i)
    EXPECT_EQ(bytes_apart(guest_of(depth_at(i)), pictures[i]), 0u) << "of " << size << " in " << i;
  uint64_t roads[PICA_ROUTE_COUNT];
  pica_routes_read(roads);
  EXPECT_EQ(roads[PICA_ROUTE_DEPTH_DOWNLOAD], n);
}

// An idle wait keeps a download buffer of a set's own while a pending
// picture lies in it; once the picture has landed, the next idle wait frees
// it, and no buffer is left behind.
TEST_F(TargetsTest, DownloadBuffersKeptForPendingPicturesAreFreedOnceTheyLand) {
  start();
  pica_vk_wait_idle();
  const int live = g_live_buffers;
  const std::vector<std::vector<uint8_t>> pictures = draw_large_targets(4);
  const BatchSet& set = pica_vk_sets[pica_vk_targets.table[3].wb_set];
  ASSERT_EQ(set.download_one_off_count, 2);
  pica_vk_wait_idle();
  EXPECT_EQ(set.download_one_off_count, 2) << "kept while pending";
  pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + 0x1000000, nullptr);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_EQ(bytes_apart(guest_of(COLOUR) + i * 0x400000, pictures[i]), 0u) << i;
  pica_vk_wait_idle();
  EXPECT_EQ(set.download_one_off_count, 0);
  EXPECT_EQ(g_live_buffers - live, 0) << "buffers left behind";
}

// A depth buffer the game reads whose download outgrows the ring (2040 x
// 1024: 10 MB with its stencil), drawn while the host's memory is taken by
// the buffers of the sets' earlier batches: the batch of its own that
// downloads it waits for the GPU to go idle, which frees them, and its
// picture lands.
TEST_F(TargetsTest, DownloadWithTheHostsMemoryInEarlierBatchesWaitsForThemToBeFreed) {
  setenv("ZUM_VK_DEPTH", "d24s8", 1);
  start();
  const uint32_t base = 0x21000000;   // FCRAM
  for (uint32_t i = 0; i < 4; ++i) {  // each batch's upload takes a buffer of its own
    const uint32_t size = 1536 * 1024 * 4;
    put_guest(guest_of(base + i * size), random_bytes(size, 80 + i));
    set_framebuffer(base + i * size, 0, 0, 0, 1536, 1024);
    ASSERT_EQ(pica_vk_setup_targets(), 0) << i;
    pica_vk_end_batch();
  }
  const uint32_t W = 2040, H = 1024, size = W * H * 4;
  const uint32_t colour = base + 0x2000000, depth = colour + 0x800000;
  std::vector<uint8_t> picture = random_bytes(size, 91);
  if (!pica_vk.depth_has_stencil)
    for (size_t i = 3; i < picture.size(); i += 4) picture[i] = 0;
  put_guest(guest_of(depth), picture);
  set_framebuffer(colour, 0, depth, 3, W, H);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  pica_vk_end_batch();
  g_buffer_budget = g_live_buffers;
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  mark_drawn(true);
  testing::internal::CaptureStderr();
  pica_vk_end_batch();
  const std::string out = qmtest::without_slow_lists(testing::internal::GetCapturedStderr());
  EXPECT_EQ(out.find("not written back"), std::string::npos) << out;
  memset(guest_ptr(guest_of(depth)), 0, size);
  pica_vk_write_back_overlapping(guest_of(depth), guest_of(depth) + size, nullptr);
  EXPECT_EQ(bytes_apart(guest_of(depth), picture), 0u) << "of " << size;
}

// A picture that reached guest memory needs no copy of the bytes it was
// made over: once the entry that landed it is done (here a quick save's),
// no target keeps one.
TEST_F(TargetsTest, LandedPicturesKeepNoCopyOfTheBytesTheyWereMadeOver) {
  start();
  draw_large_targets(3);
  EXPECT_GE(pica_picture_base_bytes(), 3u << 22) << "on their way, with their bases";
  const int state = pica_vk_state.exchange(1);  // the interface's entries on
  pica_vk_write_back_all();
  pica_vk_state.store(state);
  EXPECT_EQ(pica_picture_base_bytes(), 0u);
}

// Targets set up in one batch whose uploads outgrow its staging room (three
// 4 MiB pictures; a 4 MiB colour and depth picture whose stencil bytes come
// last): the batch so far goes to the GPU and the set-up goes on in a fresh
// one. Every target then holds its guest bytes, as its write-back shows.
TEST_F(TargetsTest, UploadsBeyondTheBatchsStagingRoomGoOnInAFreshBatch) {
  setenv("ZUM_VK_DEPTH", "d24s8", 1);
  start();
  struct Case {
    const char* what;
    uint32_t colours;
    bool depth;
  } cases[] = {{"three colour targets", 3, false}, {"a colour and a D24S8 target", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t size = 1024u * 1024 * 4;
    std::vector<uint32_t> buffers;
    for (uint32_t i = 0; i < c.colours; ++i) buffers.push_back(COLOUR + i * 0x400000);
    if (c.depth) buffers.push_back(COLOUR + c.colours * 0x400000);
    std::vector<std::vector<uint8_t>> pictures;
    for (uint32_t i = 0; i < buffers.size(); ++i) {
      pictures.push_back(random_bytes(size, 40 + i));
      put_guest(guest_of(buffers[i]), pictures.back());
    }
    uint32_t first_serial = 0;
    for (uint32_t i = 0; i < c.colours; ++i) {
      set_framebuffer(buffers[i], 0, c.depth ? buffers.back() : 0, 3, 1024, 1024);
      ASSERT_EQ(pica_vk_setup_targets(), 0) << i;
      if (i == 0) first_serial = pica_vk_batch.serial;
      EXPECT_TRUE(pica_vk_targets.colour->guest_synced) << i;
      if (c.depth) {
        EXPECT_TRUE(pica_vk_targets.depth->guest_synced);
      }
      mark_drawn(true);
    }
    if (c.colours > 1) {
      EXPECT_GT(pica_vk_batch.serial, first_serial) << "a fresh batch";
    }
    pica_vk_end_batch();
    for (uint32_t b : buffers) memset(guest_ptr(guest_of(b)), 0, size);
    pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + 0x1000000, nullptr);
    for (uint32_t i = 0; i < buffers.size(); ++i)
      EXPECT_EQ(bytes_apart(guest_of(buffers[i]), pictures[i]), 0u) << "of " << size << " in " << i;
    VkRenderer::stop();
    start();
  }
}

// A batch whose uploads took only buffers of their own, all eight of them,
// has no room for another large one, though its ring is empty: the set-up
// goes on in a fresh batch.
TEST_F(TargetsTest, UploadPastTheBatchsOwnStagingBuffersGoesOnInAFreshBatch) {
  start();
  const uint32_t W = 1536, H = 1024, size = W * H * 4;  // more than half the upload ring
  const std::vector<uint8_t> picture = random_bytes(size, 60);
  put_guest(guest_of(COLOUR), picture);
  pica_vk_begin_batch();
  const uint32_t serial = pica_vk_batch.serial;
  const uint64_t half = pica_vk_batch.ring[PICA_VK_RING_UPLOAD].size / 2;
  VkBuffer buffer;
  VkDeviceSize offset;
  for (int i = 0; i < PICA_VK_ONE_OFF_MAX; ++i)
    ASSERT_NE(pica_vk_staging_alloc(half + 16, &buffer, &offset), nullptr) << i;
  ASSERT_EQ(pica_vk_batch.ring[PICA_VK_RING_UPLOAD].fill, 0u);
  set_framebuffer(COLOUR, 0, 0, 0, W, H);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pica_vk_setup_targets(), 0);
  const std::string out = qmtest::without_slow_lists(testing::internal::GetCapturedStderr());
  EXPECT_EQ(out, "");
  EXPECT_GT(pica_vk_batch.serial, serial) << "a fresh batch";
  ASSERT_NE(pica_vk_targets.colour, nullptr);
  mark_drawn(false);
  pica_vk_end_batch();
  memset(guest_ptr(guest_of(COLOUR)), 0, size);
  pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + size, nullptr);
  EXPECT_EQ(bytes_apart(guest_of(COLOUR), picture), 0u) << "of " << size;
}

// The host's memory taken by the buffers of the sets' earlier batches, each
// of which uploaded a large target: a fresh batch finds no buffer for the
// next large upload until the GPU is idle and those buffers are freed.
TEST_F(TargetsTest, UploadWithTheHostsMemoryInEarlierBatchesWaitsForThemToBeFreed) {
  start();
  const uint32_t W = 1536, H = 1024, size = W * H * 4;  // more than half the upload ring
  const uint32_t base = 0x21000000;                     // FCRAM
  for (uint32_t i = 0; i < 4; ++i) {
    put_guest(guest_of(base + i * size), random_bytes(size, 80 + i));
    set_framebuffer(base + i * size, 0, 0, 0, W, H);
    ASSERT_EQ(pica_vk_setup_targets(), 0) << i;
    pica_vk_end_batch();
  }
  g_buffer_budget = g_live_buffers;
  const std::vector<uint8_t> picture = random_bytes(size, 90);
  put_guest(guest_of(base + 4 * size), picture);
  set_framebuffer(base + 4 * size, 0, 0, 0, W, H);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pica_vk_setup_targets(), 0);
  const std::string out = qmtest::without_slow_lists(testing::internal::GetCapturedStderr());
  EXPECT_EQ(out, "");
  ASSERT_NE(pica_vk_targets.colour, nullptr);
  mark_drawn(false);
  pica_vk_end_batch();
  memset(guest_ptr(guest_of(base + 4 * size)), 0, size);
  pica_vk_write_back_overlapping(guest_of(base + 4 * size), guest_of(base + 5 * size), nullptr);
  EXPECT_EQ(bytes_apart(guest_of(base + 4 * size), picture), 0u) << "of " << size;
}

// Staging that cannot be had even in a fresh batch (no memory for a buffer
// of its own): the draw is dropped with a line, and the target, never given
// its bytes, is uploaded at its next set-up, in the same batch. The batch the
// first try ended may be lost to a failed submit, with the target's first
// layout change: the target is then made again.
TEST_F(TargetsTest, UploadWithoutMemoryDropsTheDrawAndIsTriedAgain) {
  const uint32_t W = 1536, H = 1024, size = W * H * 4;  // more than half the upload ring
  for (bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "the batch it ended lost" : "the batch it ended submitted");
    start();
    const std::vector<uint8_t> picture = random_bytes(size, 50);
    put_guest(guest_of(COLOUR), picture);
    set_framebuffer(COLOUR + 0x800000, 0, 0, 0, 16, 8);  // the batch holds another upload
    ASSERT_EQ(pica_vk_setup_targets(), 0);
    pica_vk_fn.CreateBuffer = [](VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                 VkBuffer*) { return VK_ERROR_OUT_OF_HOST_MEMORY; };
    if (lost)
      video_vk_calls.queue_submit = [](VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
      };
    set_framebuffer(COLOUR, 0, 0, 0, W, H);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pica_vk_setup_targets(), -1);
    const std::string out = qmtest::without_slow_lists(testing::internal::GetCapturedStderr());
    pica_vk_fn.CreateBuffer = g_real.CreateBuffer;
    video_vk_calls.queue_submit = vkQueueSubmit;
    EXPECT_NE(out.find("pica_vk: no staging room to upload the colour target 1f000000 "
                       "(1536x1024), draw dropped\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(pica_vk_targets.colour, nullptr);
    RenderTarget* t = pica_vk_find_or_make_target(guest_of(COLOUR), W, H, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->guest_synced);
    const uint64_t uploads = pica_vk_stats.target_uploads.load();
    ASSERT_EQ(pica_vk_setup_targets(), 0);
    EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads + 1);
    mark_drawn(false);
    pica_vk_end_batch();
    memset(guest_ptr(guest_of(COLOUR)), 0, size);
    pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + size, nullptr);
    EXPECT_EQ(bytes_apart(guest_of(COLOUR), picture), 0u) << "of " << size;
    VkRenderer::stop();
  }
}

// Whatever frees the objects of the set whose batch drew them, or writes its
// ring again, pending pictures in the ring and in a download buffer of the
// set's own land whole.
TEST_F(TargetsTest, PendingPicturesLandWhateverFreesOrReusesTheirSet) {
  // Every set's batch in turn draws a small target, whose download takes
  // the start of the set's ring again.
  auto reuse = [] {
    for (int i = 0; i < PICA_VK_SETS; ++i) {
      set_framebuffer(COLOUR + 0xC00000, 0, 0, 0, 16, 8);  // past the three
      ASSERT_EQ(pica_vk_setup_targets(), 0);
      mark_drawn(false);
      pica_vk_end_batch();
    }
  };
  struct Row {
    const char* path;
    std::function<void()> run;
  } rows[] = {
      {"an idle wait", [] { pica_vk_wait_idle(); }},
      {"a full deferred-destroy list",
       [] {
         pica_vk_begin_batch();
         for (int i = 0; i <= PICA_VK_DEFERRED_MAX; ++i) {
           GpuImage image;
           ASSERT_EQ(pica_vk_create_image(&image, 4, 4, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                          VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT),
                     0);
           pica_vk_defer_destroy(image);
         }
         pica_vk_end_batch();
       }},
      {"the set's reuse", reuse},
      {"an idle wait, then the set's reuse",
       [&] {
         pica_vk_wait_idle();
         reuse();
       }},
      {"a resolution change",
       [] {
         pica_vk_set_resolution(2, 1);
         set_framebuffer(COLOUR + 0xC00000, 0, 0, 0, 16, 8);  // past the three
         ASSERT_EQ(pica_vk_setup_targets(), 0);
         pica_vk_end_batch();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    start();
    pica_vk_set_resolution(1, 1);
    const std::vector<std::vector<uint8_t>> pictures = draw_large_targets(3);
    row.run();
    if (HasFatalFailure()) return;
    pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + 0xC00000, nullptr);
    for (uint32_t i = 0; i < 3; ++i)
      EXPECT_EQ(get_guest(guest_of(COLOUR) + i * 0x400000, 1u << 22), pictures[i]) << i;
  }
}

TEST_F(TargetsTest, FailedSubmitLeavesTheTargetToBeUploadedAgain) {
  start();
  put_guest(guest_of(COLOUR), random_bytes(16 * 8 * 4, 5));
  set_framebuffer(COLOUR, 0, 0, 0, 16, 8);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  mark_drawn(false);
  video_vk_calls.queue_submit = [](VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  };
  testing::internal::CaptureStderr();
  pica_vk_end_batch();
  testing::internal::GetCapturedStderr();
  video_vk_calls.queue_submit = vkQueueSubmit;
  EXPECT_FALSE(pica_vk_targets.table[0].wb_pending);
  uint64_t uploads = pica_vk_stats.target_uploads.load();
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  EXPECT_EQ(pica_vk_stats.target_uploads.load(), uploads + 1);
  pica_vk_end_batch();
}

// A transfer result on the GPU: an image at the factor, written back into
// the alias's own format and tiling.
class AliasTest : public TargetsTest {
 protected:
  // An RGBA8 image w*f x h*f whose 1x pixel (x, y), rows as the GPU holds
  // them, is `rgba` at (x + y * w).
  static void fill_image(GuestAlias* a, const std::vector<uint8_t>& rgba, uint32_t f) {
    ASSERT_EQ(
        pica_vk_create_image(&a->image, a->width * f, a->height * f, 1, VK_FORMAT_R8G8B8A8_UNORM,
                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                 VK_IMAGE_USAGE_SAMPLED_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT),
        0);
    const uint32_t W = a->width * f, H = a->height * f;
    qmtest::VkBufferRes staging =
        dev->make_buffer(uint64_t(W) * H * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    uint8_t* out = static_cast<uint8_t*>(staging.mapped);
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x)
        memcpy(out + (uint64_t(y) * W + x) * 4, &rgba[(uint64_t(y / f) * a->width + x / f) * 4], 4);
    dev->run([&](VkCommandBuffer cb) {
      VkImageMemoryBarrier b{};
      b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
      b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = a->image.image;
      b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                           0, nullptr, 0, nullptr, 1, &b);
      VkBufferImageCopy copy{};
      copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      copy.imageExtent = {W, H, 1};
      vkCmdCopyBufferToImage(cb, staging.buffer, a->image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &copy);
    });
    dev->destroy(staging);
  }
};

TEST_F(AliasTest, WrittenBackInItsFormatAlsoWhenWiderThanTheCopyImage) {
  start();
  struct Case {
    uint32_t width, height;
    int format;
    uint32_t factor;
  } cases[] = {{64, 32, 0, 1}, {64, 32, 3, 2}, {1032, 16, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " format " + std::to_string(c.format));
    GuestAlias* a = &pica_vk_aliases[0];
    *a = GuestAlias{};
    a->address = guest_of(COLOUR);
    a->width = a->detile_width = c.width;
    a->height = a->detile_height = c.height;
    a->format = c.format;
    a->size = c.width * c.height * pica_vk_colour_bytes(c.format);
    a->valid = a->dirty = 1;
    pica_vk_scale = int(c.factor);
    std::vector<uint8_t> rgba = random_bytes(uint64_t(c.width) * c.height * 4, c.width);
    fill_image(a, rgba, c.factor);
    memset(guest_ptr(a->address), 0, a->size);
    pica_vk_write_back_overlapping(a->address, a->address + a->size, nullptr);
    EXPECT_EQ(a->dirty, 0);
    // Guest row i holds image row height - 1 - i.
    int wrong = 0;
    const uint32_t bpp = pica_vk_colour_bytes(c.format);
    for (uint32_t i = 0; i < c.height; ++i) {
      for (uint32_t j = 0; j < c.width; ++j) {
        uint8_t want[4] = {};
        pica_vk_encode_colour(c.format, &rgba[(uint64_t(c.height - 1 - i) * c.width + j) * 4],
                              want);
        wrong +=
            memcmp(guest_ptr(a->address) + pica_vk_tile_index(j, i, c.width) * bpp, want, bpp) != 0;
      }
    }
    EXPECT_EQ(wrong, 0);
    pica_vk_wait_idle();
    pica_vk_destroy_image(&a->image);
    pica_vk_scale = 1;
  }
  pica_vk_aliases[0] = GuestAlias{};
}

TEST_F(AliasTest, StaysDirtyWhileItCannotBeWrittenBack) {
  start();
  GuestAlias* a = &pica_vk_aliases[0];
  *a = GuestAlias{};
  a->address = guest_of(COLOUR);
  a->width = a->detile_width = 16;
  a->height = a->detile_height = 8;
  a->size = 16 * 8 * 4;
  a->valid = a->dirty = 1;
  std::vector<uint8_t> rgba = random_bytes(16 * 8 * 4, 1);
  fill_image(a, rgba, 1);
  pica_vk_fn.CreateBuffer = [](VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                               VkBuffer*) { return VK_ERROR_OUT_OF_HOST_MEMORY; };
  testing::internal::CaptureStderr();
  pica_vk_write_back_alias(a, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "pica_vk: alias write-back unavailable\n");
  EXPECT_EQ(a->dirty, 1);
  pica_vk_fn.CreateBuffer = g_real.CreateBuffer;
  // Submitting fails: still dirty.
  video_vk_calls.queue_submit = [](VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  };
  testing::internal::CaptureStderr();
  pica_vk_write_back_alias(a, 1);
  testing::internal::GetCapturedStderr();
  video_vk_calls.queue_submit = vkQueueSubmit;
  EXPECT_EQ(a->dirty, 1);
  // The next call delivers it.
  pica_vk_write_back_alias(a, 1);
  EXPECT_EQ(a->dirty, 0);
  EXPECT_EQ(get_guest(a->address, 4)[3], rgba[(7 * 16) * 4]);  // R of image row 7, column 0
  pica_vk_wait_idle();
  pica_vk_destroy_image(&a->image);
  *a = GuestAlias{};
}

TEST_F(TargetsTest, SurfaceDumpEqualsTheWrittenBackPicture) {
  qmtest::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  setenv("ZUM_VK_DUMPSURF", "1f000000", 1);
  start();
  const uint32_t W = 16, H = 8;
  std::vector<uint8_t> c = random_bytes(W * H * 4, 13);
  put_guest(guest_of(COLOUR), c);
  set_framebuffer(COLOUR, 0, 0, 0, W, H);
  ASSERT_EQ(pica_vk_setup_targets(), 0);
  mark_drawn(false);
  pica_vk_end_batch();
  pica_vk_write_back_overlapping(guest_of(COLOUR), guest_of(COLOUR) + 1, nullptr);
  std::ifstream ppm("surf_1f000000.ppm", std::ios::binary),
      pgm("surf_1f000000_a.pgm", std::ios::binary);
  std::stringstream p, a;
  p << ppm.rdbuf();
  a << pgm.rdbuf();
  std::string want_p = "P6 16 8 255\n", want_a = "P5 16 8 255\n";
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t rgba[4];
      pica_vk_decode_target_pixel(0, 0, &c[pica_vk_tile_index(x, y, W) * 4], rgba);
      want_p.append(reinterpret_cast<char*>(rgba), 3);
      want_a.push_back(char(rgba[3]));
    }
  }
  EXPECT_EQ(p.str(), want_p);
  EXPECT_EQ(a.str(), want_a);
  EXPECT_NE(access("surf_1f000000.ppm.tmp", F_OK), 0);
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace
