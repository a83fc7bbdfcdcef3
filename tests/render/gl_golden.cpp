// The scene corpus through the real front end with the OpenGL renderer on
// llvmpipe (EGL, no display): the pictures read back from guest memory equal
// the software rasteriser's, within one step of the target's format per
// channel where the formats do not allow the same bytes. The vertex paths
// (shaded by the front end, the GPU interpreter, translated shaders) and the
// two draw-data modes give identical bytes: each runs in a child of this
// program with its switches, writing its pictures for the parent to compare.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gpu/gpu_internal.h"
#include "render/pica_gl_internal.h"
#include "render/pica_vk_internal.h"
#include "runtime/runtime.h"
#include "tests/render/gl_renderer.h"
#include "tests/support/child.h"
#include "tests/support/golden.h"
#include "tests/support/wait_for.h"

namespace {

using qmtest::GoldenRenderer;

void gl_begin() {
  // Guest memory was written behind the renderer's back, as by a loaded state.
  pica_gl_reset_after_load();
}

void gl_finish() {
  pica_gl_flush();
  pica_gl_write_back_all();
}

// One step of the target's own format per channel: 8-bit channels differ by
// 1 at most, five-bit ones by 9, four-bit ones by 17.
const GoldenRenderer kOpenGl[3] = {{"opengl", gl_begin, gl_finish, 1},
                                   {"opengl", gl_begin, gl_finish, 9},
                                   {"opengl", gl_begin, gl_finish, 17}};
const GoldenRenderer& renderer_for(uint32_t format) {
  return kOpenGl[format <= 1 ? 0 : format <= 3 ? 1 : 2];
}

int g_started = -3;

void start_once() {
  if (g_started != -3) return;
  ASSERT_EQ(native_reserve_guest_memory(), 0);
  setenv("QM_TEST_GL_PICA_SHADERS", "1", 1);
  setenv("ZUM_NO_PRELOAD", "1", 1);
  g_started = qmtest::gl_start_renderer();
  // The front end reaches the renderer through the interface.
  pica_vk_host.uses_opengl = [] { return 1; };
  pica_vk_host.gl_init = pica_gl_start;
}

// Every scene but the one of logic operations, which this renderer draws as
// copies (the software rasteriser does them).
std::vector<std::string> corpus() {
  std::vector<std::string> names;
  for (const std::string& n : qmtest::golden_scene_names())
    if (n != "rgba4_mask_logic") names.push_back(n);
  return names;
}

struct GlGolden : testing::TestWithParam<std::string> {
  void SetUp() override {
    start_once();
    if (g_started == -2) GTEST_SKIP() << "no OpenGL";
    ASSERT_EQ(g_started, 0);
  }
};

std::vector<uint8_t> render(const std::string& name, PicaScene* scene) {
  const std::string folder = qmtest::golden_scene_root() + "/" + name;
  std::string error;
  EXPECT_TRUE(pica_scene_read(folder, scene, &error)) << error;
  return qmtest::golden_render(*scene, renderer_for(scene->picture_format));
}

TEST_P(GlGolden, MatchesTheSoftwareRasteriser) {
  PicaScene scene;
  const uint64_t draws = pica_vk_stats.draws.load();
  const std::vector<uint8_t> picture = render(GetParam(), &scene);
  EXPECT_GT(pica_vk_stats.draws.load(), draws) << "drawn by the OpenGL renderer";
  const std::string folder = qmtest::golden_scene_root() + "/" + GetParam();
  EXPECT_EQ(qmtest::golden_check(folder, scene, picture, renderer_for(scene.picture_format)), "")
      << scene.description;
}

// Scenes whose vertex shaders and programs differ in what they carry:
// colours, texture coordinates, normals and quaternions, fog, blending and
// strips (each path compiles its own programs: a few scenes keep it short).
std::vector<std::string> path_scenes() {
  return {"gouraud_triangle", "textured_quad", "lit_sphere", "fog_floor", "alpha_blending",
          "indexed_strip"};
}

// The picture of the scene QM_TEST_GL_SCENE names into the folder
// QM_TEST_GL_PICTURES names. With QM_TEST_GL_TRANSLATED the scene runs until
// its translated programs are ready, and the run says how many translations
// it made. Each drawing says so: the parent judges the child by that.
TEST(GlGoldenChild, DISABLED_WritePictures) {
  start_once();
  ASSERT_EQ(g_started, 0);
  const std::string out = getenv("QM_TEST_GL_PICTURES");
  const std::string name = getenv("QM_TEST_GL_SCENE");
  const bool translated = getenv("QM_TEST_GL_TRANSLATED") != nullptr;
  PicaScene scene;
  std::vector<uint8_t> picture = render(name, &scene);
  printf("drawn: %s\n", name.c_str());
  fflush(stdout);
  if (translated) {
    // Compiles run on the worker; ready programs are taken at the next draw.
    for (int round = 0; round < 3; ++round) {
      qmtest::wait_for(
          [] {
            for (int i = 0; i < pica_gl_program_table_count(); ++i)
              if (pica_gl_program(i)->state.load() == 0) return false;
            return true;
          },
          60000);
      picture = render(name, &scene);
      printf("drawn: %s, round %d\n", name.c_str(), round + 1);
      fflush(stdout);
    }
  }
  std::ofstream(out + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
  int ready_translated = 0;
  for (int i = 0; i < pica_gl_program_table_count(); ++i)
    ready_translated += pica_gl_program(i)->kind >= 2 && pica_gl_program(i)->state.load() == 2;
  printf("translated programs ready: %d\n", ready_translated);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The same bytes whichever way the vertices and the draw data reach the GPU,
// a scene a case: each child starts the renderer and compiles its programs
// anew, which a busy machine makes long.
class GlGoldenPaths : public testing::TestWithParam<std::string> {};

TEST_P(GlGoldenPaths, EveryVertexPathAndBufferModeGivesTheSameBytes) {
  const std::string& name = GetParam();
  struct Run {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
  } runs[] = {
      {"shaded by the front end", {{"ZUM_GL_CPU_VS", "1"}}},
      {"GPU interpreter, mapped per draw",
       {{"ZUM_VK_NO_VSGEN", "1"}, {"ZUM_GL_NO_PERSISTENT", "1"}}},
      {"translated", {{"QM_TEST_GL_TRANSLATED", "1"}}},
  };
  const std::string root = qmtest::make_temp_dir("gl_paths");
  std::vector<std::string> folders;
  for (const Run& run : runs) {
    const std::string folder = root + "/" + std::to_string(folders.size());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    auto env = run.env;
    env.push_back({"QM_TEST_GL_PICTURES", folder});
    env.push_back({"QM_TEST_GL_SCENE", name});
    qmtest::ChildCommand c = qmtest::own_test_command("GlGoldenChild.DISABLED_WritePictures", env);
    // Judged by its drawings: starting the renderer and compiling its programs
    // is the long part, many times longer on a busy machine.
    c.quiet_s = 120;
    c.progress = "drawn: ";
    c.timeout_s = 3600;
    qmtest::ChildResult r = qmtest::run_own_test(c);
    if (r.output.find("no surfaceless EGL display") != std::string::npos) GTEST_SKIP();
    ASSERT_EQ(r.exit_code, 0) << run.what << "\n" << r.output;
    if (env.front().first == "QM_TEST_GL_TRANSLATED") {
      EXPECT_EQ(r.output.find("translated programs ready: 0\n"), std::string::npos)
          << run.what << " used no translated program\n" << r.output;
    }
    folders.push_back(folder);
  }
  const std::vector<uint8_t> first = read_file(folders[0] + "/" + name);
  ASSERT_FALSE(first.empty()) << name;
  for (size_t i = 1; i < folders.size(); ++i)
    EXPECT_EQ(read_file(folders[i] + "/" + name), first) << name << ": " << runs[i].what;
}

INSTANTIATE_TEST_SUITE_P(Scenes, GlGoldenPaths, testing::ValuesIn(path_scenes()),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

INSTANTIATE_TEST_SUITE_P(Corpus, GlGolden, testing::ValuesIn(corpus()),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
