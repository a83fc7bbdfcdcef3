// Textures of the Vulkan draw on a real (lavapipe) device: levels and sampler
// keys, decode and upload of every level, the change test, replacing an image
// in use against overwriting it, sampling render targets, the retry when the
// upload room runs out, texture-pack replacements (pixels and ready-made GPU
// textures made on another thread), the cache's bound and texture dumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu.h"
#include "runtime/runtime.h"
#include "tests/render/vk_suite.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::VkRenderer;
using qmtest::VkTestDevice;

// SetUp and TearDown both unset these, so neither the caller's environment nor a test that stopped
// half way can switch something on for the next one. A test that sets a further variable needs it
// listed here.
const char* const SWITCHES[] = {"ZUM_VK_NOMIP",      "ZUM_VK_HASH_CHECK", "ZUM_VK_DUMPTEX",
                                "ZUM_TEXPACK_TRACE", "ZUM_VK_TEXDBG",     "ZUM_TEX_TRACE"};

constexpr uint32_t TEX = 0x20100000;  // FCRAM, guest 0x14100000
// The texture registers take physical addresses, while writing the bytes and looking an image up
// in the cache take guest addresses; this joins the two.
uint32_t guest_of(uint32_t physical) { return pica_vk_guest_address(physical); }

// Unit u on with a texture of w x h in format at the physical address.
void set_unit(int unit, uint32_t physical, uint32_t w, uint32_t h, int format,
              uint32_t max_level = 0, uint32_t params = 0) {
  // One row for each unit. The first column is not written by set_unit, so those registers keep
  // the zero from SetUp. Unit 0's last register, 0x08E, does not follow on from its others, hence
  // a table and not a sum.
  static const uint16_t REGS[3][6] = {{0x081, 0x082, 0x083, 0x084, 0x085, 0x08E},
                                      {0x091, 0x092, 0x093, 0x094, 0x095, 0x096},
                                      {0x099, 0x09A, 0x09B, 0x09C, 0x09D, 0x09E}};
  // Only adds the unit's bit: units set up earlier stay on, and a test that wants one off clears
  // the bit itself after this call.
  PicaRegisterFile[0x080] |= 1u << unit;
  PicaRegisterFile[REGS[unit][1]] = w << 16 | h;
  PicaRegisterFile[REGS[unit][2]] = params;
  PicaRegisterFile[REGS[unit][3]] = max_level << 16;
  // The register counts in units of 8 bytes, so TEX, 0x20100000, is stored as 0x04020000. An
  // address that is not a multiple of 8 would lose its low bits.
  PicaRegisterFile[REGS[unit][4]] = physical / 8;
  PicaRegisterFile[REGS[unit][5]] = uint32_t(format);
}

// Sum over the levels, each half as wide and high as the one before. For 32x16 at 32 bits with 2
// levels: 2048 + 512 = 2560. The bits are multiplied in before the division by 8, so 4-bit formats
// do not round to nothing.
uint32_t texture_bytes(uint32_t w, uint32_t h, int bits, int levels) {
  uint32_t n = 0;
  for (int l = 0; l < levels; ++l) n += (w >> l) * (h >> l) * uint32_t(bits) / 8;
  return n;
}

// The seed makes the bytes repeatable; writing an address again needs another seed, or nothing
// changes. The store through guest_ptr goes past the page tracking, so the pages are marked by
// hand, with an exclusive end.
void put_random(uint32_t address, uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint32_t i = 0; i < n; ++i) guest_ptr(address)[i] = uint8_t(rng());
  native_mark_pages_written(address, address + n);
}

// The expected pixels come from the renderer's own decoder. Comparisons with it therefore test the
// choice of address, size and level and the copy to the image, not whether the decoder itself is
// right.
std::string decoded(uint32_t address, int format, uint32_t w, uint32_t h) {
  std::string out(size_t(w) * h * 4, '\0');
  pica_decode_texture(address, format, int(w), int(h), reinterpret_cast<uint32_t*>(out.data()));
  return out;
}

// Captured sampler create infos.
PicaVkFunctions g_real;
std::vector<VkSamplerCreateInfo> g_samplers;
// Notes the request, then passes it on to the real function, so the samplers in the descriptors
// stay valid ones.
VKAPI_ATTR VkResult VKAPI_CALL capture_sampler(VkDevice d, const VkSamplerCreateInfo* si,
                                               const VkAllocationCallbacks* a, VkSampler* s) {
  g_samplers.push_back(*si);
  return g_real.CreateSampler(d, si, a, s);
}
float g_fake_aniso = 0;  // 0: the device's own
// Starts from the device's real properties and replaces one limit, so everything else the renderer
// reads is still true of the device.
VKAPI_ATTR void VKAPI_CALL fake_properties(VkPhysicalDevice p, VkPhysicalDeviceProperties* out) {
  g_real.GetPhysicalDeviceProperties(p, out);
  if (g_fake_aniso > 0) out->limits.maxSamplerAnisotropy = g_fake_aniso;
}

// A texture pack scripted by the test.
struct FakePack {
  // What lookup answers once the pending rounds are used up.
  uint64_t key = 0;
  int pending_first = 0;  // lookups answered "pending" before the key
  // Calls seen so far; lookups also counts those answered "pending".
  int lookups = 0, fetches = 0, uploads = 0;
  std::vector<int> answers;  // fetch results in turn; the last repeats
  std::vector<uint8_t> pixels;
  uint32_t w = 0, h = 0;
  // Handle given out with a fetch result of 2.
  uint64_t premade = 0;
  // The want_gpu argument of the latest fetch; -1 until there was one.
  int want_gpu_seen = -1;
} g_pack;

// The default table with some entries replaced. The lambdas capture nothing and read g_pack when
// called, so a test may change its script before or after installing the table.
PicaVkTexturePacks fake_packs() {
  PicaVkTexturePacks p = pica_vk_default_packs();
  p.active = [] { return 1; };
  p.lookup = [](const uint8_t*, uint32_t, uint32_t, uint32_t, uint64_t, int* pending) -> uint64_t {
    ++g_pack.lookups;
    // With pending_first at 1, the first lookup reports pending with key 0 and the second returns
    // the key.
    if (g_pack.pending_first > 0) {
      --g_pack.pending_first;
      *pending = 1;
      return 0;
    }
    *pending = 0;
    return g_pack.key;
  };
  p.fetch = [](uint64_t, int want_gpu, uint64_t* gpu, const uint8_t** px, uint32_t* w,
               uint32_t* h) {
    size_t i = size_t(g_pack.fetches++);
    // Answers {0, 1} give 0 on the first fetch and 1 on the second and on later ones. A test that
    // lets a fetch happen has to fill answers, because size() - 1 wraps round on an empty vector.
    int r = g_pack.answers[std::min(i, g_pack.answers.size() - 1)];
    g_pack.want_gpu_seen = want_gpu;
    if (r == 1) *px = g_pack.pixels.data();
    if (r == 2) {
      *gpu = g_pack.premade;
      // The handle changes owner here, so it is given out once; a repeated answer of 2 would carry
      // handle 0.
      g_pack.premade = 0;
    }
    // The size goes with pixels (1) and with a ready texture (2); for "not ready" (0) and
    // "unknown" (-1) the outputs stay untouched.
    if (r > 0) *w = g_pack.w, *h = g_pack.h;
    return r;
  };
  p.uploaded = [](uint64_t) { ++g_pack.uploads; };
  p.dump_run = [] { return 0u; };
  p.icon_sheet_match = [](const uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; };
  p.icons_generation = [] { return 0u; };
  p.smooth_packs = [] { return 0; };
  return p;
}

// Each test runs on a freshly started renderer with cleared registers and an open batch. Texture
// packs are inactive until a test installs fake_packs() itself.
class TexturesTest : public qmtest::VkSuite {
 protected:
  void SetUp() override {
    VkSuite::SetUp();
    // A failed ASSERT in the base class only returns from that function; without this test the
    // renderer would be started after a failed setup.
    if (HasFatalFailure()) return;
    for (const char* s : SWITCHES) unsetenv(s);
    memset(PicaRegisterFile, 0, sizeof(uint32_t) * 0x100);
    g_samplers.clear();
    g_fake_aniso = 0;
    g_pack = FakePack{};
    testing::internal::CaptureStderr();
    ASSERT_EQ(VkRenderer::start(), 0);
    testing::internal::GetCapturedStderr();
    // The copy has to be taken before the hooks go in. Otherwise g_real would hold capture_sampler
    // and fake_properties themselves, and each would call itself without end.
    g_real = pica_vk_fn;
    pica_vk_fn.CreateSampler = capture_sampler;
    pica_vk_fn.GetPhysicalDeviceProperties = fake_properties;
    pica_vk_packs = fake_packs();
    pica_vk_packs.active = [] { return 0; };
    pica_vk_begin_batch();
  }
  void TearDown() override {
    // A test may stop on a failed ASSERT between ending one batch and beginning the next, so the
    // batch is not sure to be open here.
    if (pica_vk_batch.open) pica_vk_end_batch();
    VkRenderer::stop();
    // Undoes the anisotropy one of the tests sets, which is not part of what SetUp resets.
    pica_vk_set_resolution(1, 1);
    for (const char* s : SWITCHES) unsetenv(s);
    VkSuite::TearDown();
  }

  // An expect of 0 means the draw can go on with the returned info, 1 that it has to be retried.
  // Callers that expect 1 ignore the info.
  static VkDescriptorImageInfo resolve(int unit = 0, int expect = 0) {
    VkDescriptorImageInfo info{};
    EXPECT_EQ(pica_vk_resolve_texture_unit(unit, &info), expect);
    return info;
  }
  // Moves on to a batch in which no texture has been used or tested yet; the tests of changes,
  // replacing and eviction depend on that.
  static void next_batch() {
    pica_vk_end_batch();
    pica_vk_begin_batch();
  }
  // A running total, so tests compare it with a value read before, not with a fixed number.
  static uint64_t uploads() { return pica_vk_stats.texture_uploads.load(); }
};

// ---------------------------------------------------------------------------
// Rules without a device

TEST(TextureRules, LevelsOfATexture) {
  // The count is max_level + 1, cut off where the shorter side reaches 8. So 16x1024 with
  // max_level 5 has only 16x1024 and 8x512, and 64x32 stops after 32, 16 and 8 at 3 levels. A 4x4
  // texture still has its one level.
  struct Case {
    uint32_t w, h, max_level;
    int levels;
  } cases[] = {
      {256, 256, 7, 6},  // the 8x8 level is the last
      {256, 256, 0, 1},  {16, 1024, 5, 2}, {8, 8, 3, 1},
      {4, 4, 0, 1},      {64, 32, 15, 3},  {1024, 1024, 15, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pica_vk_texture_levels(c.w, c.h, c.max_level), c.levels)
        << c.w << "x" << c.h << " max " << c.max_level;
}

// The extra levels are the whole doublings of the smaller side ratio, at most 6. For 128x64 over
// 32x32 the ratios are 4 and 2, which gives 1 extra and, with 3 base levels, 4 in all. The
// replacement's own size limits the total too: 1x64 gets 1 level although the base has 2.
TEST(TextureRules, ReplacementLevels) {
  struct Case {
    uint32_t w, h, W, H;
    int base_levels, extra;
    uint32_t levels;
  } cases[] = {
      {64, 64, 256, 256, 4, 2, 6},   // 4x: two levels above the base
      {64, 64, 64, 64, 4, 0, 4},     // same size
      {64, 64, 127, 256, 1, 0, 1},   // one side below 2x
      {32, 32, 128, 64, 3, 1, 4},    // the smaller ratio counts
      {8, 8, 8192, 8192, 1, 6, 7},   // 1024x: at most 6
      {16, 16, 1, 64, 2, 0, 1},      // a side below 2
  };
  for (const Case& c : cases) {
    int e = pica_vk_replacement_extra_levels(c.w, c.h, c.W, c.H);
    EXPECT_EQ(e, c.extra) << c.W << "x" << c.H << " over " << c.w << "x" << c.h;
    EXPECT_EQ(pica_vk_replacement_levels(e, c.base_levels, c.W, c.H), c.levels)
        << c.W << "x" << c.H << " over " << c.w << "x" << c.h;
  }
}

// The expected values show the key's layout: wrap S in bits 0-1, wrap T in 2-3, the two filters in
// 4 and 5, the mip filter in 6, the highest level in 7-10, the border colour in 11-12 and the
// anisotropy step from bit 13. A change of the layout has to change these numbers and the call of
// pica_vk_sampler_info below.
TEST(TextureRules, SamplerKeys) {
  auto key = [](uint32_t params, uint32_t lod, uint32_t border, int extra = 0, int replaced = 0,
                int smooth = 0, int aniso = 1, float device = 16, int nomip = 0) {
    // Filled by position: nomip stands before aniso in the struct but last among the lambda's
    // parameters. Swapping two of the integers would still compile.
    PicaVkSamplerInputs in{params, lod, border, extra, replaced, smooth, nomip, aniso, device};
    return pica_vk_sampler_key(in);
  };
  // In params, wrap S starts at bit 12 and wrap T at bit 8, so 0x2200 sets both to 2 while 0x3000
  // sets S alone. 0x6 turns on both linear filters.
  const uint32_t LINEAR = 0x6, REPEAT = 0x2200, BORDER = 0x1100, MIRROR_S = 0x3000;
  struct Case {
    const char* what;
    uint32_t key, expected;
  } cases[] = {
      {"nearest, clamp to edge", key(0, 0, 0), 0},
      {"linear with mip filter", key(LINEAR | 1u << 24, 0, 0), 0x70},
      {"repeat ignores the border", key(REPEAT, 0, 0xFF000000), 0xA},
      {"mirrored S", key(MIRROR_S, 0, 0), 0x3},
      {"border opaque black", key(BORDER, 0, 0xFF7F7F7F), 0x5 | 0x800},
      {"border opaque white", key(BORDER, 0, 0x80808080), 0x5 | 0x1000},
      {"border transparent", key(BORDER, 0, 0x7FFFFFFF), 0x5},
      {"T only at border", key(0x0100, 0, 0xFF000000), 0x4 | 0x800},
      {"wrap field 5 clamps to the border", key(0x5000, 0, 0xFF000000), 0x1 | 0x800},
      {"wrap field 7 repeats", key(0x7000, 0, 0), 0x2},
      {"max level 3 and 2 extra", key(0, 3u << 16, 0, 2), 5u << 7},
      {"LOD capped at 15", key(0, 15u << 16, 0, 6), 15u << 7},
      {"no mip: extra levels only", key(0, 7u << 16, 0, 2, 0, 0, 1, 16, 1), 2u << 7},
      {"smooth packs on a replacement", key(0, 0, 0, 0, 1, 1), 0x30},
      {"smooth packs on the base image", key(0, 0, 0, 0, 0, 1), 0},
      {"anisotropy 4", key(LINEAR, 0, 0, 0, 0, 0, 4, 2), 0x30 | 0x4000},
      {"anisotropy 16", key(LINEAR, 0, 0, 0, 0, 0, 16, 16), 0x30 | 0x8000},
      {"anisotropy 8", key(LINEAR, 0, 0, 0, 0, 0, 12, 16), 0x30 | 0x6000},
      {"anisotropy 2", key(LINEAR, 0, 0, 0, 0, 0, 3, 16), 0x30 | 0x2000},
      {"no anisotropy when nearest", key(0, 0, 0, 0, 0, 0, 16, 16), 0},
      {"no anisotropy without the feature", key(LINEAR, 0, 0, 0, 0, 0, 16, 1.0f), 0x30},
  };
  for (const Case& c : cases) EXPECT_EQ(c.key, c.expected) << c.what;

  VkSamplerCreateInfo si;
  // The key holds anisotropy 4, but the device limit passed is 2, so maxAnisotropy comes out as 2:
  // the limit is applied when the sampler info is made, not in the key. Bit 6 is clear, hence the
  // nearest mipmap mode.
  pica_vk_sampler_info(0x30 | 0x4000 | 5u << 7 | 0x5 | 0x800, 2.0f, &si);
  EXPECT_EQ(si.magFilter, VK_FILTER_LINEAR);
  EXPECT_EQ(si.mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
  EXPECT_EQ(si.addressModeU, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER);
  EXPECT_EQ(si.addressModeV, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER);
  EXPECT_EQ(si.addressModeW, VK_SAMPLER_ADDRESS_MODE_REPEAT);
  EXPECT_EQ(si.borderColor, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK);
  EXPECT_EQ(si.maxLod, 5.0f);
  EXPECT_EQ(si.minLod, 0.0f);
  EXPECT_TRUE(si.anisotropyEnable);
  EXPECT_EQ(si.maxAnisotropy, 2.0f);
}

// ---------------------------------------------------------------------------

TEST_F(TexturesTest, EveryLevelIsDecodedAndUploaded) {
  // The cases mix 32-, 16- and 4-bit formats with square and oblong sizes. The first asks for
  // max_level 3 but gets 2 levels, because its height of 16 reaches 8 after one halving.
  struct Case {
    int format;
    uint32_t w, h, max_level;
  } cases[] = {{0, 32, 16, 3}, {3, 16, 16, 1}, {12, 32, 32, 2}, {10, 8, 16, 0}};
  uint32_t physical = TEX;
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format));
    static const int BITS[14] = {32, 24, 16, 16, 16, 16, 16, 8, 8, 8, 4, 4, 4, 8};
    int levels = pica_vk_texture_levels(c.w, c.h, c.max_level);
    uint32_t size = texture_bytes(c.w, c.h, BITS[c.format], levels);
    uint32_t address = guest_of(physical);
    put_random(address, size, uint32_t(c.format) + 7);
    set_unit(0, physical, c.w, c.h, c.format, c.max_level);
    uint64_t before = uploads();
    VkDescriptorImageInfo info = resolve();
    // One upload is counted for the texture as a whole, however many levels it has.
    EXPECT_EQ(uploads(), before + 1);
    // The last argument picks the image: 0 for the base texture, 1 for its replacement.
    const GpuImage* image = pica_vk_cached_texture(address, c.w, c.h, c.format, levels, 0);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(info.imageView, image->view);
    EXPECT_NE(info.sampler, VK_NULL_HANDLE);
    // The upload belongs to the open batch, so that has to end before the image is read back.
    pica_vk_end_batch();
    uint32_t level_address = address;
    for (int l = 0; l < levels; ++l) {
      uint32_t w = c.w >> l, h = c.h >> l;
      EXPECT_EQ(VkRenderer::read_image(image->image, w, h, VK_IMAGE_ASPECT_COLOR_BIT, 4,
                                       uint32_t(l)),
                decoded(level_address, c.format, w, h))
          << "level " << l;
      // Levels lie one after another in guest memory with no gap: for 32x16 at 32 bits, level 1
      // starts 2048 bytes in.
      level_address += w * h * uint32_t(BITS[c.format]) / 8;
    }
    pica_vk_begin_batch();
    // The largest case takes 2560 bytes, so steps of 0x10000 keep the textures apart and one
    // case's random bytes never touch another's.
    physical += 0x10000;
  }
}

TEST_F(TexturesTest, UnitsWithoutAUsableTextureSampleTheBlankOne) {
  set_unit(0, TEX, 16, 16, 0);
  set_unit(1, 0x10000000, 16, 16, 0);  // neither VRAM nor FCRAM
  set_unit(2, TEX, 16, 16, 14);         // no such format
  // Has to follow set_unit, which has just turned the unit on.
  PicaRegisterFile[0x080] &= ~1u;       // unit 0 off
  for (int unit = 0; unit < 3; ++unit) {
    VkDescriptorImageInfo info = resolve(unit);
    // None of these is a retry: resolve() expects 0, and the blank view comes with a real sampler,
    // so the draw can go on.
    EXPECT_EQ(info.imageView, pica_vk.blank.view) << unit;
    EXPECT_NE(info.sampler, VK_NULL_HANDLE) << unit;
  }
  EXPECT_EQ(pica_vk_texture_cache_count(), 0u);
}

VKAPI_ATTR VkResult VKAPI_CALL failing_image(VkDevice, const VkImageCreateInfo*,
                                             const VkAllocationCallbacks*, VkImage*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// A failed image creation lets the draw go on with the blank texture and leaves no cache entry. An
// entry left behind would keep the texture blank; without one, the next use, even in the same
// batch, makes the image.
TEST_F(TexturesTest, ATextureWhoseImageCannotBeMadeIsTriedAgain) {
  put_random(guest_of(TEX), 16 * 16 * 4, 13);
  set_unit(0, TEX, 16, 16, 0);
  pica_vk_fn.CreateImage = failing_image;
  EXPECT_EQ(resolve().imageView, pica_vk.blank.view);
  EXPECT_EQ(pica_vk_texture_cache_count(), 0u);
  pica_vk_fn.CreateImage = g_real.CreateImage;
  VkImageView view = resolve().imageView;
  EXPECT_NE(view, pica_vk.blank.view);
  EXPECT_EQ(pica_vk_texture_cache_count(), 1u);
}

TEST_F(TexturesTest, UnchangedBytesAreNotHashedAgainUnlessTheCheckIsOn) {
  uint32_t address = guest_of(TEX);
  put_random(address, 16 * 16 * 4, 1);
  set_unit(0, TEX, 16, 16, 0);
  resolve();
  // The second counter grows by the size of a texture whose hashing the page tracking made
  // unnecessary, here 16 * 16 * 4 = 1024 bytes.
  uint64_t up = uploads(), skipped = pica_vk_stats.bytes_hashed_unneeded.load();
  resolve();  // same batch count: not even tested
  EXPECT_EQ(pica_vk_stats.bytes_hashed_unneeded.load(), skipped);
  next_batch();
  resolve();
  EXPECT_EQ(uploads(), up);
  EXPECT_EQ(pica_vk_stats.bytes_hashed_unneeded.load(), skipped + 1024);

  // A write the page tracking did not see: only the hash check finds it.
  guest_ptr(address)[5] ^= 0xFF;
  // Needed for the texture to be looked at again at all; the upload count then stays the same
  // because the tracking knows of no write.
  next_batch();
  resolve();
  EXPECT_EQ(uploads(), up);
  setenv("ZUM_VK_HASH_CHECK", "1", 1);
  // The renderer keeps the switches it has read, so setenv alone would have no effect.
  pica_vk_reread_pixel_switches();
  uint32_t reports = pica_vk_hash_check_reports.load();
  next_batch();
  testing::internal::CaptureStderr();
  resolve();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(uploads(), up + 1);
  EXPECT_EQ(pica_vk_hash_check_reports.load(), reports + 1);
  char line[128];
  snprintf(line, sizeof line,
           "pica_vk: hash check: the texture at %08x (1024 bytes) changed without a write the "
           "tracking saw\n",
           address);
  EXPECT_EQ(err, line);
  // Both steps are needed: TearDown clears the variable but does not have the switches read again.
  unsetenv("ZUM_VK_HASH_CHECK");
  pica_vk_reread_pixel_switches();
}

TEST_F(TexturesTest, AnImageInUseIsReplacedAndOneNotInUseOverwritten) {
  uint32_t address = guest_of(TEX);
  put_random(address, 16 * 16 * 4, 2);
  set_unit(0, TEX, 16, 16, 0);
  VkImageView first = resolve().imageView;
  // Changed while this batch's draws use the image: a new image.
  put_random(address, 16 * 16 * 4, 3);
  // A texture already tested in this batch is not tested again; this call makes the next resolve
  // look at the bytes without a new batch.
  pica_vk_textures_after_load();
  int deferred = pica_vk_sets[pica_vk_batch.set].deferred_count;
  VkImageView second = resolve().imageView;
  EXPECT_NE(second, first);
  // The draws recorded so far still use the old image, so it goes on the batch's deferred list
  // instead of being destroyed at once.
  EXPECT_EQ(pica_vk_sets[pica_vk_batch.set].deferred_count, deferred + 1);
  // Changed in a later batch: the same image takes the new bytes.
  next_batch();
  put_random(address, 16 * 16 * 4, 4);
  EXPECT_EQ(resolve().imageView, second);
  pica_vk_end_batch();
  EXPECT_EQ(VkRenderer::read_image(pica_vk_cached_texture(address, 16, 16, 0, 1, 0)->image, 16, 16),
            decoded(address, 0, 16, 16));
  pica_vk_begin_batch();
}

TEST_F(TexturesTest, ATargetDrawnInThisBatchIsSampledOrTheDrawRetries) {
  const uint32_t target_physical = 0x18000000;
  uint32_t address = guest_of(target_physical);
  RenderTarget* other = VkRenderer::make_target(address, false, 16);
  ASSERT_NE(other, nullptr);
  // Stands in for a real draw: the serial of the open batch marks the target as drawn in it.
  other->drawn_serial = pica_vk_batch.serial;
  set_unit(0, target_physical, 16, 16, 0);
  // Cleared first, so that the 1 read below can only come from this resolve.
  pica_vk_draw_samples_target = 0;
  EXPECT_EQ(resolve().imageView, other->image.view);
  EXPECT_EQ(pica_vk_draw_samples_target, 1);

  // In these cases the target's fresh pixels cannot be sampled as they are and guest memory does
  // not have them yet, so the draw has to be retried. The last case reads bytes 256 to 511 of the
  // target's 1024.
  struct Case {
    const char* what;
    uint32_t physical, w, h;
    int format;
    bool current;
  } retries[] = {
      {"the target being drawn into", target_physical, 16, 16, 0, true},
      {"another size", target_physical, 8, 8, 0, false},
      {"another format", target_physical, 16, 16, 3, false},
      {"a part of it", target_physical + 256, 8, 8, 0, false},
  };
  for (const Case& c : retries) {
    // Only the first case binds the target as the colour buffer; in the others the mismatch alone
    // has to cause the retry.
    pica_vk_targets.colour = c.current ? other : nullptr;
    set_unit(0, c.physical, c.w, c.h, c.format);
    resolve(0, 1);
  }
  pica_vk_targets.colour = nullptr;
  EXPECT_EQ(pica_vk_texture_cache_count(), 0u);

  // After the batch end the texture comes from guest memory.
  next_batch();
  set_unit(0, target_physical, 16, 16, 0);
  VkDescriptorImageInfo info = resolve();
  EXPECT_NE(info.imageView, other->image.view);
  EXPECT_EQ(pica_vk_texture_cache_count(), 1u);
}

TEST_F(TexturesTest, NoUploadRoomRetriesAndTheNextBatchUploads) {
  uint32_t address = guest_of(TEX);
  put_random(address, 64 * 64 * 4, 5);
  set_unit(0, TEX, 64, 64, 0);
  HostRing& up = pica_vk_batch.ring[PICA_VK_RING_UPLOAD];
  // Leaves 1024 bytes of the ring, while the 64x64 texture needs 16384.
  up.fill = up.size - 1024;
  uint64_t before = uploads();
  resolve(0, 1);
  EXPECT_EQ(uploads(), before);
  // Its image never got the bytes: a second use in the same batch retries
  // too, rather than sample it.
  resolve(0, 1);
  EXPECT_EQ(uploads(), before);
  next_batch();
  resolve();
  EXPECT_EQ(uploads(), before + 1);
  pica_vk_end_batch();
  EXPECT_EQ(VkRenderer::read_image(pica_vk_cached_texture(address, 64, 64, 0, 1, 0)->image, 64, 64),
            decoded(address, 0, 64, 64));
  pica_vk_begin_batch();

  // Larger than half the ring: staging of its own, no retry.
  put_random(address, 1024 * 1024 * 4, 6);
  // Two levels, 4 MiB + 1 MiB. The buffer made for them is counted in the batch's set.
  set_unit(0, TEX, 1024, 1024, 0, 1);
  resolve();
  EXPECT_EQ(pica_vk_sets[pica_vk_batch.set].one_off_count, 1);
}

TEST_F(TexturesTest, ReplacementPixelsGetTheirLevelsAndSampler) {
  uint32_t address = guest_of(TEX);
  put_random(address, 64 * 64 * 4 * 2, 7);
  set_unit(0, TEX, 64, 64, 0, 3, 0x6);  // 4 base levels, linear filters
  g_pack.key = 0xABCDEF;
  // The script for the first three resolves: lookup pending, then key known but fetch not ready
  // (0), then pixels (1). Until the last, the draw keeps the base image.
  g_pack.pending_first = 1;
  g_pack.answers = {0, 1};
  g_pack.w = g_pack.h = 256;
  g_pack.pixels.resize(256 * 256 * 4);
  // The four bytes of a pixel are equal, and since 256 % 251 is 5, each row starts 5 further on
  // than the last. A shifted or swapped row would show.
  for (size_t i = 0; i < g_pack.pixels.size(); ++i) g_pack.pixels[i] = uint8_t(i / 4 % 251);
  pica_vk_packs = fake_packs();
  setenv("ZUM_TEXPACK_TRACE", "1", 1);

  const GpuImage* base = nullptr;
  VkDescriptorImageInfo info = resolve();  // pending: the base image
  base = pica_vk_cached_texture(address, 64, 64, 0, 4, 0);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(info.imageView, base->view);
  EXPECT_EQ(g_pack.fetches, 0);
  info = resolve();  // the key now, not ready yet
  EXPECT_EQ(info.imageView, base->view);
  EXPECT_EQ(g_pack.lookups, 2);
  EXPECT_EQ(g_pack.fetches, 1);
  // The base image's sampler was made earlier; clearing the list leaves just the one made for the
  // replacement.
  g_samplers.clear();
  testing::internal::CaptureStderr();
  info = resolve();  // the pixels
  std::string err = testing::internal::GetCapturedStderr();
  const GpuImage* repl = pica_vk_cached_texture(address, 64, 64, 0, 4, 1);
  ASSERT_NE(repl->image, VK_NULL_HANDLE);
  EXPECT_EQ(info.imageView, repl->view);
  EXPECT_EQ(g_pack.uploads, 1);
  EXPECT_EQ(g_pack.want_gpu_seen, 1);
  char line[160];
  snprintf(line, sizeof line, "texpack: %08x 64x64 fmt 0 levels 4 -> 256x256 (6 levels) key %016llX\n",
           address, 0xABCDEFull);
  EXPECT_EQ(err, line);
  ASSERT_EQ(g_samplers.size(), 1u);
  EXPECT_EQ(g_samplers[0].maxLod, 5.0f);  // 3 + 2 extra levels
  resolve();  // kept: no further fetch
  EXPECT_EQ(g_pack.fetches, 2);
  pica_vk_end_batch();
  std::string level0 = VkRenderer::read_image(repl->image, 256, 256);
  EXPECT_EQ(level0, std::string(g_pack.pixels.begin(), g_pack.pixels.end()));
  // 256 >> 5 is 8, so level 5 is 8x8 with 256 bytes. Only the size is checked, since the pack
  // supplied level 0 alone.
  std::string level5 = VkRenderer::read_image(repl->image, 8, 8, VK_IMAGE_ASPECT_COLOR_BIT, 4, 5);
  EXPECT_EQ(level5.size(), 256u);

  // The base texture changes: the replacement goes and is asked for again.
  pica_vk_begin_batch();
  // New bytes in level 0 alone are enough to make the whole texture count as changed.
  put_random(address, 64 * 64 * 4, 8);
  testing::internal::CaptureStderr();
  resolve();
  err = testing::internal::GetCapturedStderr();
  snprintf(line, sizeof line, "texpack: %08x 64x64 fmt 0 changed: its replacement dropped\n",
           address);
  // Only the start is compared: the script's last answer repeats, so the same resolve may take the
  // pixels again and trace that too.
  EXPECT_EQ(err.substr(0, strlen(line)), line);
  EXPECT_EQ(g_pack.lookups, 3);
}

TEST_F(TexturesTest, AnUnknownReplacementIsNotAskedForAgain) {
  put_random(guest_of(TEX), 32 * 32 * 4, 9);
  set_unit(0, TEX, 32, 32, 0);
  g_pack.key = 77;
  g_pack.answers = {-1};
  pica_vk_packs = fake_packs();
  resolve();
  resolve();
  next_batch();
  resolve();
  // The answer -1 is remembered with the texture, in this batch and in the next; asking again for
  // every draw would cost a fetch each time.
  EXPECT_EQ(g_pack.fetches, 1);

  // 64 ready-made staging buffers in this batch: the base image this time.
  set_unit(0, TEX + 0x10000, 32, 32, 0);
  g_pack = FakePack{};
  g_pack.key = 78;
  g_pack.answers = {0};
  // Pretends the batch has used up its staging slots. The fetch is then put off, not given up:
  // once the count is back at 0, the same texture asks again.
  pica_vk_sets[pica_vk_batch.set].texture_staging_count = PICA_VK_TEXTURE_STAGING_MAX;
  resolve();
  EXPECT_EQ(g_pack.fetches, 0);
  pica_vk_sets[pica_vk_batch.set].texture_staging_count = 0;
  resolve();
  EXPECT_EQ(g_pack.fetches, 1);
}

TEST_F(TexturesTest, AReadyMadeTextureFromAnotherThreadIsTakenOver) {
  uint32_t address = guest_of(TEX);
  put_random(address, 32 * 32 * 4, 10);
  set_unit(0, TEX, 32, 32, 0, 2);  // 3 base levels
  std::vector<uint8_t> pixels(128 * 128 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
  uint64_t handle = 0;
  // Made on another thread, as a pack loader would. The join comes before handle is read, so the
  // two threads never touch it at once.
  std::thread worker([&] { handle = pica_vk_texture_create(pixels.data(), 128, 128); });
  worker.join();
  ASSERT_NE(handle, 0u);
  g_pack.key = 5;
  g_pack.answers = {2};
  g_pack.premade = handle;
  g_pack.w = g_pack.h = 128;
  pica_vk_packs = fake_packs();
  int staging = pica_vk_sets[pica_vk_batch.set].texture_staging_count;
  VkDescriptorImageInfo info = resolve();
  const GpuImage* repl = pica_vk_cached_texture(address, 32, 32, 0, 3, 1);
  ASSERT_NE(repl->image, VK_NULL_HANDLE);
  EXPECT_EQ(info.imageView, repl->view);
  // The texture's staging buffer passes to the batch that takes the texture over, and fills one of
  // its slots.
  EXPECT_EQ(pica_vk_sets[pica_vk_batch.set].texture_staging_count, staging + 1);
  EXPECT_EQ(g_pack.uploads, 1);
  pica_vk_end_batch();
  EXPECT_EQ(VkRenderer::read_image(repl->image, 128, 128),
            std::string(pixels.begin(), pixels.end()));
  pica_vk_begin_batch();

  // Width or height 0 with a texture: it is released, the base image used.
  pica_vk_texture_release(0);
  EXPECT_EQ(pica_vk_texture_create(pixels.data(), 0, 4), 0u);
}

TEST_F(TexturesTest, TheCacheStaysWithinItsBoundAndKeepsWhatTheBatchUses) {
  // At most 8 textures; with 1024 bytes each, the 512 MiB never matter, so the count alone
  // decides.
  pica_vk_set_texture_budget(8, 512 * PICA_VK_MIB);
  for (uint32_t i = 0; i < 12; ++i) {
    put_random(guest_of(TEX + i * 0x1000), 16 * 16 * 4, 20 + i);
    set_unit(0, TEX + i * 0x1000, 16, 16, 0);
    resolve();
  }
  // The bound gives way to the batch: evicting an image that recorded draws use would break them,
  // so 12 stay although 8 is the limit.
  EXPECT_EQ(pica_vk_texture_cache_count(), 12u);  // all in use by this batch
  next_batch();
  put_random(guest_of(TEX + 0x20000), 16 * 16 * 4, 40);
  set_unit(0, TEX + 0x20000, 16, 16, 0);
  // Adding a thirteenth texture brings the count down, now that the earlier twelve are no longer
  // in use. The new one itself has to survive.
  resolve();
  EXPECT_LE(pica_vk_texture_cache_count(), 8u);
  EXPECT_NE(pica_vk_cached_texture(guest_of(TEX + 0x20000), 16, 16, 0, 1, 0), nullptr);
  // Those evicted are made again on their next use.
  set_unit(0, TEX, 16, 16, 0);
  EXPECT_NE(resolve().imageView, pica_vk.blank.view);
}

TEST_F(TexturesTest, AnisotropyFollowsTheSettingUpToTheDeviceLimit) {
  // The setting below asks for 4, the device claims 2, and the sampler has to get the smaller.
  g_fake_aniso = 2.0f;
  pica_vk_set_resolution(1, 4);
  put_random(guest_of(TEX), 16 * 16 * 4, 11);
  // 0x6 selects linear filters; with nearest ones the key leaves anisotropy out and there would be
  // nothing to test.
  set_unit(0, TEX, 16, 16, 0, 0, 0x6);
  resolve();
  ASSERT_EQ(g_samplers.size(), 1u);
  EXPECT_TRUE(g_samplers[0].anisotropyEnable);
  EXPECT_EQ(g_samplers[0].maxAnisotropy, 2.0f);
  resolve();  // made once
  EXPECT_EQ(g_samplers.size(), 1u);
}

TEST_F(TexturesTest, TexturesAreDumpedWhole) {
  qmtest::TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The dump goes to the current folder, so the test works inside a temporary one.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  uint32_t address = guest_of(TEX);
  char name[16];
  snprintf(name, sizeof name, "%08x", address);
  // The variable names the texture to dump by its guest address in hex, the same text that appears
  // in the file name.
  setenv("ZUM_VK_DUMPTEX", name, 1);
  put_random(address, 16 * 8 * 4, 12);
  set_unit(0, TEX, 16, 8, 0);
  resolve();
  // Goes back before the next ASSERT can leave the test, or later tests would run in a folder that
  // is gone.
  ASSERT_EQ(chdir(cwd), 0);
  std::ifstream f(dir.path() + "/tex_" + name + "_00.pam", std::ios::binary);
  ASSERT_TRUE(f.good());
  std::stringstream ss;
  ss << f.rdbuf();
  std::string header = "P7\nWIDTH 16\nHEIGHT 8\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  std::string want = decoded(address, 0, 16, 8);
  std::string flipped;
  // The dump has its rows in reverse order, the last decoded one first; a row is 16 pixels of 4
  // bytes, so 64 bytes.
  for (int r = 7; r >= 0; --r) flipped += want.substr(size_t(r) * 64, 64);
  EXPECT_EQ(ss.str(), header + flipped);
  // No temporary file may stay behind next to the finished dump.
  EXPECT_FALSE(std::ifstream(dir.path() + "/tex_" + std::string(name) + "_00.pam.tmp").good());
}

}  // namespace
