// The scene corpus through the real front end twice: with the OpenGL renderer
// on llvmpipe (in a child of this program, which writes its pictures) and with
// the Vulkan renderer on lavapipe (here). The pictures read back from guest
// memory are compared in the target format's own steps: every channel equal,
// or one step apart on the few pixels where the two GPUs round an
// interpolated colour apart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/gpu_internal.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "render/vsgen_internal.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"
#include "tests/render/vk_renderer.h"
#include "tests/support/child.h"
#include "tests/support/golden.h"

namespace {

using qmtest::GoldenRenderer;

std::vector<uint8_t> render(const std::string& name, const GoldenRenderer& renderer,
                            PicaScene* scene) {
  std::string error;
  EXPECT_TRUE(pica_scene_read(qmtest::golden_scene_root() + "/" + name, scene, &error)) << error;
  if (!error.empty()) return {};
  return qmtest::golden_render(*scene, renderer);
}

// Each scene's picture (RGBA8 as read back and detiled) into the folder
// QM_TEST_GL_PICTURES names, drawn by the OpenGL renderer.
TEST(GlVkGoldenChild, DISABLED_WriteOpenGlPictures) {
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  setenv("QM_TEST_GL_PICA_SHADERS", "1", 1);
  setenv("ZUM_NO_PRELOAD", "1", 1);
  ASSERT_EQ(qmtest::gl_start_renderer(), 0);
  pica_vk_host.uses_opengl = [] { return 1; };
  pica_vk_host.gl_init = pica_gl_start;
  const GoldenRenderer opengl = {"opengl",
                                 [] { pica_gl_reset_after_load(); },
                                 [] {
                                   pica_gl_flush();
                                   pica_gl_write_back_all();
                                 },
                                 0};
  const std::string out = getenv("QM_TEST_GL_PICTURES");
  for (const std::string& name : qmtest::golden_scene_names()) {
    const uint64_t draws = pica_vk_stats.draws.load();
    PicaScene scene;
    const std::vector<uint8_t> picture = render(name, opengl, &scene);
    ASSERT_GT(pica_vk_stats.draws.load(), draws) << name << ": not drawn by the OpenGL renderer";
    std::ofstream(out + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
    // The parent judges the child by these lines as they come.
    printf("drawn: %s\n", name.c_str());
    fflush(stdout);
  }
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Bits per channel of each colour format; the detiled pictures widen them to
// 8 bits by repeating the top bits, so a shift gives the stored value back.
// Formats without alpha read 255 there on both sides.
constexpr int kBits[5][4] = {{8, 8, 8, 8}, {8, 8, 8, 8}, {5, 5, 5, 1}, {5, 6, 5, 8}, {4, 4, 4, 4}};

struct Difference {
  size_t pixels = 0;  // pixels with any channel apart
  int steps = 0;      // the largest distance of a channel, in the format's steps
  size_t first = 0;
};

Difference compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t format) {
  Difference d;
  const int(&bits)[4] = kBits[format <= 4 ? format : 0];
  for (size_t i = 0; i + 4 <= a.size(); i += 4) {
    int most = 0;
    for (int c = 0; c < 4; ++c)
      most = std::max(most, std::abs((a[i + c] >> (8 - bits[c])) - (b[i + c] >> (8 - bits[c]))));
    if (most && d.pixels++ == 0) d.first = i / 4;
    d.steps = std::max(d.steps, most);
  }
  return d;
}

TEST(GlVkGolden, BothRenderersDrawTheCorpusAlike) {
  const std::string folder = qmtest::make_temp_dir("gl_vk_golden");
  qmtest::ChildCommand child = qmtest::own_test_command(
      "GlVkGoldenChild.DISABLED_WriteOpenGlPictures", {{"QM_TEST_GL_PICTURES", folder}});
  // llvmpipe compiles the shaders on the processor, several times slower
  // under a sanitizer and again on a busy machine: a hang is a scene that
  // never ends, not a corpus slower than some total. Under ThreadSanitizer
  // on two busy cores the start and the slowest scene took 7 s, the corpus
  // 17 to 43 s and the Vulkan half 15 to 24 s. Only a scene drawn counts as
  // progress, as a stuck child may still log; the total leaves half of the
  // program's 300 s under CTest to the Vulkan half, so that a stuck child
  // fails here and not by CTest's timeout.
  child.progress = "drawn: ";
  child.quiet_s = 60;
  child.timeout_s = 150;
  qmtest::ChildResult r = qmtest::run_own_test(child);
  if (r.output.find("no surfaceless EGL display") != std::string::npos) GTEST_SKIP() << "no OpenGL";
  const char* why = r.quiet       ? "the child drew no scene within its quiet bound\n"
                    : r.timed_out ? "the child outran its total bound\n"
                                  : "";
  ASSERT_EQ(r.exit_code, 0) << why << r.output;

  ASSERT_EQ(native_reserve_guest_memory(), 0);
  static qmtest::VkTestDevice* dev = qmtest::VkRenderer::open_device();
  ASSERT_TRUE(dev->error.empty()) << dev->error;
  setenv("ZUM_VK_CPU_VS", "1", 1);
  setenv("ZUM_VK_SYNC_PIPES", "1", 1);
  setenv("ZUM_VSGEN_SYNC", "1", 1);
  vsgen_reset_switches_for_tests();
  ASSERT_EQ(qmtest::VkRenderer::start(), 0);
  pica_vk_state.store(1);
  const GoldenRenderer vulkan = {"vulkan",
                                 [] {
                                   pica_vk_drop_targets(0);
                                   native_mark_all_pages_written();
                                 },
                                 [] { pica_vk_write_back_overlapping(0, 0xFFFFFFFF, nullptr); },
                                 0};

  for (const std::string& name : qmtest::golden_scene_names()) {
    PicaScene scene;
    const std::vector<uint8_t> drawn = render(name, vulkan, &scene);
    const std::vector<uint8_t> opengl = read_file(folder + "/" + name);
    ASSERT_EQ(opengl.size(), drawn.size()) << name;
    const uint32_t format = scene.picture_format, width = scene.picture_width;
    const Difference d = compare(opengl, drawn, format);
    // Interpolated colours that land on a rounding edge may round apart: a
    // few pixels, never a whole area.
    const size_t area = size_t(width) * scene.picture_height;
    EXPECT_TRUE(d.steps <= 1 && d.pixels <= area / 100)
        << name << ": " << d.pixels << " of " << area << " pixels apart, by up to " << d.steps
        << " step(s), first at x " << d.first % width << ", stored row " << d.first / width;
    printf("%-24s format %u: %zu of %zu pixels apart, by up to %d step\n", name.c_str(), format,
           d.pixels, area, d.steps);
  }
  EXPECT_EQ(dev->validation_messages.load(), 0) << "the validation layer spoke";

  qmtest::VkRenderer::stop();
  pica_vk_state.store(-1);
  vsgen_module_reset_for_tests(
      [](VkShaderModule m) { vkDestroyShaderModule(dev->device, m, nullptr); });
  video_vk_destroy_caches();
  delete dev;
}

}  // namespace
