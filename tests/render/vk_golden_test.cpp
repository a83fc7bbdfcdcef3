// The scene corpus through the real front end with the Vulkan renderer on:
// the same pictures as the software rasteriser's, within one step of the
// target's format per channel. Only scenes whose fragments are the primary
// colour run until the renderer's fragment shader does the PICA's combiners.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"
#include "tests/render/pipeline_double.h"
#include "tests/render/vk_renderer.h"
#include "tests/support/golden.h"

namespace {

using qmtest::GoldenRenderer;
using qmtest::VkRenderer;

qmtest::VkTestDevice* g_dev = nullptr;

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

struct VkGolden : testing::TestWithParam<std::string> {
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    g_dev = VkRenderer::open_device();
    ASSERT_TRUE(g_dev->error.empty()) << g_dev->error;
    setenv("ZUM_VK_CPU_VS", "1", 1);      // the front end shades the vertices
    setenv("ZUM_VK_SYNC_PIPES", "1", 1);  // every pipeline made when drawn
    setenv("ZUM_VK_NOSPEC", "1", 1);
    testing::internal::CaptureStderr();
    int r = VkRenderer::start();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << err;
    pica_vk_state.store(1);
  }
  static void TearDownTestSuite() {
    VkRenderer::stop();
    pica_vk_state.store(-1);
    video_vk_destroy_caches();
    for (const char* s : {"ZUM_VK_CPU_VS", "ZUM_VK_SYNC_PIPES", "ZUM_VK_NOSPEC"}) unsetenv(s);
    delete g_dev;
  }
};

TEST_P(VkGolden, MatchesTheSoftwareRasteriser) {
  int messages = g_dev->validation_messages.load();
  const std::string folder = qmtest::golden_scene_root() + "/" + GetParam();
  PicaScene scene;
  std::string error;
  ASSERT_TRUE(pica_scene_read(folder, &scene, &error)) << error;
  const GoldenRenderer& vulkan = renderer_for(scene.picture_format);
  const std::vector<uint8_t> picture = qmtest::golden_render(scene, vulkan);
  EXPECT_EQ(qmtest::golden_check(folder, scene, picture, vulkan), "") << scene.description;
  EXPECT_EQ(g_dev->validation_messages.load(), messages) << "the validation layer spoke";
}

// Scenes drawn with the primary colour alone.
INSTANTIATE_TEST_SUITE_P(Corpus, VkGolden,
                         testing::Values("clipped_triangles", "gouraud_triangle", "indexed_strip",
                                         "rgb565_scissor_fan"),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
