// The scene corpus drawn by the software rasteriser: every scene matches its
// expected picture exactly, and draws the same bytes with 1, 2 and 4
// workers. ZUM_GOLDEN_BLESS=1 rewrites the folders and their pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::GoldenRenderer;

void no_step() {}

// software_begin is a plain function without arguments, so the worker count reaches it through
// this global. Set it before each golden_render call.
int g_workers = 1;
void software_begin() { pica_pool_set_workers_for_tests(g_workers); }

const GoldenRenderer kSoftware = {"software", software_begin, no_step, 0};

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty vector, so a
// missing file fails any comparison with non-empty bytes.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Golden : testing::Test {
  // GoldenScene inherits this, so both suites reserve guest memory; a second call in the same
  // process has to return 0 as well.
  static void SetUpTestSuite() { ASSERT_EQ(native_reserve_guest_memory(), 0); }
};

// The folders hold exactly what the corpus builds (blessing writes them).
TEST_F(Golden, SceneFoldersMatchTheCorpus) {
  const std::vector<PicaScene> corpus = pica_scene_corpus();
  // Guards against a corpus that is empty or cut short, for which the loop below would pass
  // without comparing much.
  ASSERT_GE(corpus.size(), 12u);
  std::vector<std::string> built;
  for (const PicaScene& scene : corpus) {
    built.push_back(scene.name);
    const std::string folder = qmtest::golden_scene_root() + "/" + scene.name;
    if (qmtest::golden_blessing()) {
      std::string error;
      ASSERT_TRUE(pica_scene_write(scene, folder, &error)) << error;
    }
    for (const PicaSceneFile& f : pica_scene_files(scene)) {
      EXPECT_TRUE(file_bytes(std::filesystem::path(folder) / f.name) == f.bytes)
          << folder << "/" << f.name << " differs from what the corpus builds";
    }
  }
  // Vectors compare in order, so the corpus may list its scenes freely, but golden_scene_names has
  // to return sorted names. A leftover folder that no scene builds fails here too.
  std::sort(built.begin(), built.end());
  EXPECT_EQ(qmtest::golden_scene_names(), built);
}

struct GoldenScene : Golden, testing::WithParamInterface<std::string> {};

TEST_P(GoldenScene, MatchesItsPictureWithOneTwoAndFourWorkers) {
  const std::string folder = qmtest::golden_scene_root() + "/" + GetParam();
  PicaScene scene;
  std::string error;
  // The scene comes from its folder, not from the corpus in memory, so the stored files and their
  // reader are part of what is tested.
  ASSERT_TRUE(pica_scene_read(folder, &scene, &error)) << error;
  g_workers = 1;
  const std::vector<uint8_t> one = qmtest::golden_render(scene, kSoftware);
  // Only the one-worker picture is held against the stored one; the other worker counts are then
  // compared with it byte by byte.
  EXPECT_EQ(qmtest::golden_check(folder, scene, one, kSoftware), "") << scene.description;
  for (int workers : {2, 4}) {
    g_workers = workers;
    EXPECT_TRUE(qmtest::golden_render(scene, kSoftware) == one) << workers << " workers";
  }
  pica_pool_set_workers_for_tests(1);
}

// The folder names are listed before any test runs, so a folder first created by a blessing run
// gets its picture test on the next start. Each name becomes a test name and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Corpus, GoldenScene, testing::ValuesIn(qmtest::golden_scene_names()),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });
// Without this, googletest reports a failure when there are no scene folders yet, as before a
// first blessing.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(GoldenScene);

// A scene folder is outside input: its lines are checked, and file names
// cannot leave the folder.
TEST(SceneFolder, DamagedFoldersAreRefusedWithTheLine) {
  const std::string dir = qmtest::make_temp_dir("scene");
  // The explicit length matters: the text is all zero bytes, and streaming it as a string would
  // write nothing.
  std::ofstream(dir + "/list.bin", std::ios::binary).write("\0\0\0\0", 4);
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"list 0x14000000 list.bin\n", "needs a list and a picture"},
      {"list 0x14000000 ../list.bin\npicture 0 0 8 8\n", ":1: file names stay inside the folder"},
      {"list 0x14000000 list.bin\npicture 0 7 8 8\n", ":2: picture: format 0-4"},
      {"list 0x14000000 list.bin\npicture 0 0 12 8\n", ":2: picture: format 0-4"},
      {"fill 0x1 0x2\n", ":1: unknown line"},
      {"fill 0x1 0x2 0x100000000\n", ":1: bad number"},
      {"memory 0x14000000 missing.bin\n", ":1: cannot read the file it names"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir + "/scene.txt", std::ios::trunc) << c.text;
    PicaScene s;
    std::string error;
    EXPECT_FALSE(pica_scene_read(dir, &s, &error)) << c.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  std::ofstream(dir + "/scene.txt", std::ios::trunc)
      << "# a scene\nfill 0x1F000000 0x100 0xFF\nlist 0x14000000 list.bin # the list\n"
         "picture 0x1F000000 3 8 16\n";
  PicaScene s;
  std::string error;
  ASSERT_TRUE(pica_scene_read(dir, &s, &error)) << error;
  EXPECT_EQ(s.description, "a scene");
  EXPECT_EQ(s.list.size(), 1u);
  EXPECT_EQ(s.picture_format, 3u);
  EXPECT_EQ(s.picture_height, 16u);
}

}  // namespace
