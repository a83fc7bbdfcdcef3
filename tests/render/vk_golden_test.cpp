// The scene corpus through the real front end with the Vulkan renderer on:
// the same pictures as the software rasteriser's, within one step of the
// target's format per channel, with specialised pipelines and with the
// generic ones that read the registers; vertices shaded on the GPU draw
// the same bytes whether the GPU or the CPU fetched their attributes; and
// the same pictures with the vertices shaded by the GPU interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "gpu/gpu_internal.h"
#include "render/vsgen_internal.h"
#include "runtime/runtime.h"
#include "tests/render/pipeline_double.h"
#include "tests/render/vk_renderer.h"
#include "tests/support/golden.h"

namespace {

using qmtest::GoldenRenderer;
using qmtest::VkRenderer;

qmtest::VkTestDevice* g_dev = nullptr;

// One device for the program, opened by the first suite.
struct DeviceEnvironment : testing::Environment {
  void TearDown() override {
    VkRenderer::stop();
    pica_vk_state.store(-1);
    if (g_dev && g_dev->error.empty())
      vsgen_module_reset_for_tests(
          [](VkShaderModule m) { vkDestroyShaderModule(g_dev->device, m, nullptr); });
    video_vk_destroy_caches();
    delete g_dev;
    g_dev = nullptr;
  }
};
testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new DeviceEnvironment);

const char* const kSwitches[] = {"ZUM_VK_CPU_VS", "ZUM_VK_SYNC_PIPES", "ZUM_VK_NOSPEC",
                                 "ZUM_VSGEN_SYNC", "ZUM_VK_CPU_FETCH"};

// The renderer set up anew with these switches on; every pipeline and
// vertex shader is made when a draw first needs it.
void start_renderer(std::initializer_list<const char*> on) {
  if (!g_dev) {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    g_dev = VkRenderer::open_device();
  }
  ASSERT_TRUE(g_dev->error.empty()) << g_dev->error;
  for (const char* s : kSwitches) unsetenv(s);
  setenv("ZUM_VK_SYNC_PIPES", "1", 1);
  setenv("ZUM_VSGEN_SYNC", "1", 1);
  for (const char* s : on) setenv(s, "1", 1);
  vsgen_reset_switches_for_tests();
  testing::internal::CaptureStderr();
  int r = VkRenderer::start();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(r, 0) << err;
  pica_vk_state.store(1);
}

void stop_renderer() {
  VkRenderer::stop();
  pica_vk_state.store(-1);
  for (const char* s : kSwitches) unsetenv(s);
  vsgen_reset_switches_for_tests();
}

void vulkan_begin() {
  // Guest memory was written behind the renderer's back: nothing it holds is current.
  pica_vk_drop_targets(0);
  native_mark_all_pages_written();
}

void vulkan_finish() { pica_vk_write_back_overlapping(0, 0xFFFFFFFF, nullptr); }

// One step of the target's own format per channel: 8-bit channels differ by
// 1 at most, five-bit ones by 9, four-bit ones by 17.
const GoldenRenderer kVulkan[3] = {{"vulkan", vulkan_begin, vulkan_finish, 1},
                                   {"vulkan", vulkan_begin, vulkan_finish, 9},
                                   {"vulkan", vulkan_begin, vulkan_finish, 17}};
const GoldenRenderer& renderer_for(uint32_t format) {
  return kVulkan[format <= 1 ? 0 : format <= 3 ? 1 : 2];
}

std::string folder_of(const std::string& name) {
  return qmtest::golden_scene_root() + "/" + name;
}

// Draws the scene and compares it with the software rasteriser's picture.
std::vector<uint8_t> draw_and_check(const std::string& name) {
  const int messages = g_dev->validation_messages.load();
  PicaScene scene;
  std::string error;
  EXPECT_TRUE(pica_scene_read(folder_of(name), &scene, &error)) << error;
  if (!error.empty()) return {};
  const GoldenRenderer& vulkan = renderer_for(scene.picture_format);
  std::vector<uint8_t> picture = qmtest::golden_render(scene, vulkan);
  EXPECT_EQ(qmtest::golden_check(folder_of(name), scene, picture, vulkan), "")
      << scene.description;
  EXPECT_EQ(g_dev->validation_messages.load(), messages) << "the validation layer spoke";
  return picture;
}

// Every scene but the one of logic operations, which this renderer draws as
// copies.
std::vector<std::string> scenes_it_draws() {
  std::vector<std::string> names = qmtest::golden_scene_names();
  names.erase(std::remove(names.begin(), names.end(), "rgba4_mask_logic"), names.end());
  return names;
}

std::string param_name(const testing::TestParamInfo<std::string>& p) { return p.param; }

// The pipelines games get: the draw's state built into each one.
struct VkGolden : testing::TestWithParam<std::string> {
  static void SetUpTestSuite() { start_renderer({"ZUM_VK_CPU_VS"}); }
  static void TearDownTestSuite() { stop_renderer(); }
};

TEST_P(VkGolden, MatchesTheSoftwareRasteriser) { draw_and_check(GetParam()); }

struct VkGoldenTextures : testing::Test {
  static void SetUpTestSuite() { start_renderer({"ZUM_VK_CPU_VS"}); }
  static void TearDownTestSuite() { stop_renderer(); }
};

INSTANTIATE_TEST_SUITE_P(Corpus, VkGolden, testing::ValuesIn(scenes_it_draws()), param_name);

// The largest difference of any channel; 256 when the sizes differ.
int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 256;
  int most = 0;
  for (size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
  return most;
}

// The textured quad with unit 0's texture in every format, from the same
// bytes, against the software rasteriser drawing it in this process.
TEST_F(VkGoldenTextures, EveryTextureFormatAsTheSoftwareRasteriserDrawsIt) {
  PicaScene scene;
  std::string error;
  ASSERT_TRUE(pica_scene_read(folder_of("textured_quad"), &scene, &error)) << error;
  uint32_t* format_word = nullptr;
  for (size_t i = 0; i + 1 < scene.list.size();) {
    const uint32_t header = scene.list[i + 1], extra = header >> 20 & 0xFF;
    if ((header & 0xFFFF) == 0x08E && extra == 0) format_word = &scene.list[i];
    i += (2 + extra + 1) & ~size_t(1);
  }
  ASSERT_NE(format_word, nullptr) << "the scene sets no texture format";
  for (PicaSceneBlock& b : scene.memory) {
    if (b.address != 0x14200000) continue;
    uint32_t x = 0x9E3779B9;  // any bytes decode to some texel in every format
    for (uint8_t& byte : b.bytes) byte = uint8_t((x = x * 1664525 + 1013904223) >> 24);
  }
  const int messages = g_dev->validation_messages.load();
  const qmtest::GoldenRenderer software = {"software", [] {}, [] {}, 0};
  std::vector<uint8_t> first;
  for (uint32_t format = 0; format < 14; ++format) {
    SCOPED_TRACE("texture format " + std::to_string(format));
    *format_word = format;
    pica_vk_state.store(0);
    const std::vector<uint8_t> expected = qmtest::golden_render(scene, software);
    if (format == 0) first = expected;
    else EXPECT_NE(expected, first) << "the format does not show in the picture";
    pica_vk_state.store(1);
    const std::vector<uint8_t> drawn = qmtest::golden_render(scene, kVulkan[0]);
    EXPECT_LE(largest_difference(expected, drawn), 1);
  }
  EXPECT_EQ(g_dev->validation_messages.load(), messages) << "the validation layer spoke";
}

// The generic pipeline, which reads combiners, textures, lighting and fog
// from the register copy.
struct VkGoldenGeneric : VkGolden {
  static void SetUpTestSuite() { start_renderer({"ZUM_VK_CPU_VS", "ZUM_VK_NOSPEC"}); }
};

TEST_P(VkGoldenGeneric, MatchesTheSoftwareRasteriser) { draw_and_check(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Corpus, VkGoldenGeneric,
                         testing::Values("clipped_triangles", "combiner_stages", "etc1_texture",
                                         "fog_floor", "gouraud_triangle", "indexed_strip",
                                         "lit_sphere", "rgb565_scissor_fan"),
                         param_name);

// Vertices shaded by the translated shaders on the GPU.
struct VkGoldenGpuShaded : VkGolden {
  static void SetUpTestSuite() { start_renderer({}); }
};

TEST_P(VkGoldenGpuShaded, FetchedOnTheGpuOrTheCpuTheSameBytes) {
  const std::vector<uint8_t> gpu_fetched = draw_and_check(GetParam());
  // The scene's shader has a translation, and its attributes are ones the
  // GPU fetches from the game's bytes.
  EXPECT_NE(vsgen_module_for_draw(pica_vk.device), VK_NULL_HANDLE);
  const uint32_t vertices[3] = {0, 1, 2};
  PicaGlFetch plan{};
  pica_vk_plan_fetch(vertices, 3, true, &plan);
  EXPECT_EQ(plan.gpu, 1);

  setenv("ZUM_VK_CPU_FETCH", "1", 1);
  pica_vk_reset_draw_state();
  const std::vector<uint8_t> cpu_fetched = draw_and_check(GetParam());
  unsetenv("ZUM_VK_CPU_FETCH");
  pica_vk_reset_draw_state();
  EXPECT_TRUE(gpu_fetched == cpu_fetched);
}

INSTANTIATE_TEST_SUITE_P(Corpus, VkGoldenGpuShaded, testing::ValuesIn(scenes_it_draws()),
                         param_name);

// Translations made so far dropped, so that the switch below is read again.
void forget_translations() {
  vsgen_module_reset_for_tests(
      [](VkShaderModule m) { vkDestroyShaderModule(g_dev->device, m, nullptr); });
}

// Vertices shaded on the GPU by the interpreter, as every draw is until its
// program's translation exists.
struct VkGoldenInterpreted : VkGolden {
  static void SetUpTestSuite() {
    setenv("ZUM_VK_NO_VSGEN", "1", 1);
    start_renderer({});
    forget_translations();
  }
  static void TearDownTestSuite() {
    stop_renderer();
    unsetenv("ZUM_VK_NO_VSGEN");
    forget_translations();
  }
};

TEST_P(VkGoldenInterpreted, MatchesTheSoftwareRasteriser) {
  draw_and_check(GetParam());
  EXPECT_EQ(vsgen_module_for_draw(pica_vk.device), VK_NULL_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Corpus, VkGoldenInterpreted, testing::ValuesIn(scenes_it_draws()),
                         param_name);

}  // namespace
