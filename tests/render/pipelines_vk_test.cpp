// Pipelines from keys on a real (lavapipe) device, with the validation layer:
// every shape of key the draws make, one of them drawing, the Vulkan 1.1
// mode's render pass, and the cache files written and read back by the
// driver's own pipeline cache. Few pipelines: specialisation is off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "tests/render/vk_renderer.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::VkRenderer;
using qmtest::VkTestDevice;

class VkPipelineTest : public ::testing::Test {
 public:
  static VkTestDevice* dev;
  static void SetUpTestSuite() {
    setenv("ZUM_VK_NOSPEC", "1", 1);
    dev = VkRenderer::open_device();
  }
  static void TearDownTestSuite() {
    pica_vk_wait_saver();
    pica_vk_reset_pipelines_for_tests();
    VkRenderer::stop();
    video_vk_destroy_caches();
    delete dev;
    unsetenv("ZUM_VK_NOSPEC");
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(dev->error.empty()) << dev->error;
    messages_ = dev->validation_messages.load();
    ASSERT_EQ(VkRenderer::start(), 0);
    pica_vk_reread_key_switches();
  }
  void TearDown() override {
    pica_vk_wait_saver();
    pica_vk_reset_pipelines_for_tests();
    pica_vk_static_ds = 0;
    pica_vk_vk11_mode.store(0);
    VkRenderer::stop();
    EXPECT_EQ(dev->validation_messages.load(), messages_) << "the validation layer spoke";
  }

  // A key as the draws build it, for a CPU- or GPU-shaded draw.
  static PipelineKey key(bool gpu_fetch, bool depth, bool blend) {
    memset(PicaRegisterFile, 0, sizeof PicaRegisterFile);
    PicaRegisterFile[0x113] = 0xF;
    PicaRegisterFile[0x107] = 0xF00 | 1 | 5 << 4 | 1 << 12;  // mask, test, less-or-equal, write
    PicaRegisterFile[0x114] = PicaRegisterFile[0x115] = 3;
    PicaRegisterFile[0x105] = 0xFF00FF01 | 2 << 4;  // stencil on, equal
    PicaRegisterFile[0x106] = 0x321;
    PicaRegisterFile[0x040] = 1;
    if (blend) {
      PicaRegisterFile[0x100] = 0x100;
      PicaRegisterFile[0x101] = 0x76760000 | 1 << 8;  // src alpha, one minus src alpha
    }
    static RenderTarget depth_target;
    depth_target = RenderTarget{};
    depth_target.is_depth = 1;
    depth_target.format = 3;
    pica_vk_targets.depth = depth ? &depth_target : nullptr;
    PipelineKey k;
    pica_vk_build_pipeline_key(
        &k, pica_vk.module[gpu_fetch ? PICA_VK_MODULE_INTERPRETER : PICA_VK_MODULE_PASSTHROUGH],
        gpu_fetch);
    pica_vk_targets.depth = nullptr;
    return k;
  }

 private:
  int messages_ = 0;
};

VkTestDevice* VkPipelineTest::dev = nullptr;

TEST_F(VkPipelineTest, EveryShapeOfKeyMakesAPipeline) {
  for (int static_ds = 0; static_ds < 2; ++static_ds) {
    pica_vk_static_ds = static_ds;
    for (int shape = 0; shape < 8; ++shape) {
      const PipelineKey k = key(shape & 1, shape & 2, shape & 4);
      EXPECT_EQ(k.ds_state != 0, static_ds != 0);
      EXPECT_EQ(k.spec[SC_ON], 0u);
      PipelineRecord* r = pica_vk_find_or_queue_pipeline(k, 1, 0);
      ASSERT_NE(r, nullptr);
      EXPECT_NE(r->pipeline, VK_NULL_HANDLE) << "static " << static_ds << " shape " << shape;
    }
  }
  EXPECT_EQ(pica_vk_pipeline_table_count(), 16);
}

TEST_F(VkPipelineTest, APipelineFromTheTableDraws) {
  RenderTarget* target = VkRenderer::make_target(0x1F000000, false);
  ASSERT_NE(target, nullptr);
  const float green[4] = {0, 1, 0, 1};
  VkRenderer::write_vertices(green);
  DrawRecord* d = VkRenderer::add_draw(target, nullptr, 0);
  // Compiled by a worker while the GX thread waits for it.
  const PipelineKey k = key(false, false, false);
  PipelineRecord* r = pica_vk_find_or_queue_pipeline(k, 0, 0);
  ASSERT_NE(r, nullptr);
  while (!pica_vk_pipeline_ready(k)) usleep(1000);
  ASSERT_NE(r->pipeline, VK_NULL_HANDLE);
  d->pipeline = r->pipeline;
  pica_vk_end_batch();
  std::string pixels = VkRenderer::read_image(target->image.image, 16, 16);
  for (size_t i = 0; i < pixels.size(); i += 4)
    ASSERT_EQ(pixels.substr(i, 4), std::string("\x00\xff\x00\xff", 4)) << i;
}

TEST_F(VkPipelineTest, RenderPassOfTheVulkan11Mode) {
  pica_vk_vk11_mode.store(1);
  pica_vk_static_ds = 1;
  for (bool depth : {false, true}) {
    PipelineRecord* r = pica_vk_find_or_queue_pipeline(key(true, depth, true), 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->pipeline, VK_NULL_HANDLE);
  }
}

TEST_F(VkPipelineTest, CacheFilesOfThisDriverComeBack) {
  qmtest::TempDir dir("pipelines");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  unsetenv("ZUM_NO_PRELOAD");  // the test renderer starts without the files
  for (int shape = 0; shape < 3; ++shape)
    pica_vk_find_or_queue_pipeline(key(shape & 1, shape & 2, false), 1, 0);
  pica_vk_saver.last_hand_over = -1e9;
  pica_vk_offer_to_saver();
  pica_vk_wait_saver();

  std::vector<uint8_t> data;
  testing::internal::CaptureStderr();
  pica_vk_read_pipeline_cache_file(&data);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_GE(data.size(), 32u);  // lavapipe keeps only the header

  // The next run: its set-up reads both files and compiles the pipelines.
  pica_vk_reset_pipelines_for_tests();
  testing::internal::CaptureStderr();
  VkRenderer::lend_device();
  pica_vk_reset_for_tests();
  ASSERT_EQ(pica_vk_init(), 0);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("pica_vk: preloaded 0 vertex shaders and 3 pipelines in "), std::string::npos)
      << out;
  ASSERT_EQ(pica_vk_pipeline_table_count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_NE(pica_vk_pipelines.records[i].pipeline, VK_NULL_HANDLE);

  // Another GPU's cache data is left out.
  std::string bytes(reinterpret_cast<const char*>(data.data()), data.size());
  bytes[8] ^= 0x55;
  FILE* f = fopen("zum_pipelines.bin", "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  testing::internal::CaptureStderr();
  pica_vk_read_pipeline_cache_file(&data);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pica_vk: zum_pipelines.bin is another GPU's or driver's: its pipelines are compiled "
            "again\n");
  EXPECT_TRUE(data.empty());
  setenv("ZUM_NO_PRELOAD", "1", 1);
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
