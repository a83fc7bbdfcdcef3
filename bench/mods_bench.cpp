// The texture-pack listing the menu makes: 100 packs of 5000 images each, all
// named in the order key (goal: 10 ms or less, as named packs are never counted).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "mods/mods.h"
#include "settings/settings.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds a tree of texture packs on disk once, then times listing it. The PackTree constructor
// points the mod paths at a temporary folder, fills each pack with empty files and saves the pack
// names as the order in the settings file. The timed passes list from that state and check the
// pack count.
constexpr int kPacks = 100;
constexpr int kFilesPerPack = 5000;

struct PackTree {
  std::string root;
  PackTree() {
    root = qmtest::make_program_temp_dir("mods_bench");
    if (root.empty()) return;
    std::filesystem::create_directories(root + "/user/qm");
    std::string settings = root + "/user/qm/settings.ini";
    std::string base = root + "/user/qm/..";
    SetModPaths(base.c_str(), settings.c_str(), "");
    std::vector<std::string> order;
    for (int p = 0; p < kPacks; p++) {
      std::string name = "pack" + std::to_string(p);
      std::string folder = TexturePacksFolder() + name + "/";
      std::filesystem::create_directories(folder);
      for (int f = 0; f < kFilesPerPack; f++) {
        std::string file = folder + "tex1_64x64_" + std::to_string(f) + "_12.png";
        // Closed at once, so the 500 000 files never hold more than one descriptor.
        close(open(file.c_str(), O_WRONLY | O_CREAT, 0644));
      }
      order.push_back(name);
    }
    IniDocument doc(settings);
    doc.SetStringList("texture_packs", "order", order);
    doc.Save();
  }
};

void BM_ListTexturePacksAllNamed(benchmark::State& state) {
  // Static, as the library may call this function several times to settle its iteration count.
  static PackTree tree;
  for (auto _ : state) {
    std::vector<ModEntry> list = ListTexturePacks();
    if (list.size() != size_t(kPacks)) state.SkipWithError("wrong pack count");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListTexturePacksAllNamed)->Unit(benchmark::kMillisecond);

}  // namespace
