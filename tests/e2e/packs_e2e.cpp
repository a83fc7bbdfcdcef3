// Texture packs through the running executable on both hardware renderers:
// the draw title's cube with a pack in the user's folder that replaces its
// texture, the same pack switched off in settings.ini, and texture dumping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "mods/mods.h"
#include "tests/e2e/held_window.h"
#include "tests/guest/titles/draw_texture.h"
#include "tests/support/child.h"
#include "tests/support/golden.h"
#include "tests/support/sanitizer.h"

namespace {

using e2e::Picture;
using e2e::Presenter;

const std::string kGolden = QM_SOURCE_DIR "/tests/e2e/golden/window_stacked.png";

// The cube's texture, the picture's top row first.
std::vector<uint8_t> CubeTexture() {
  std::vector<uint8_t> rgba;
  for (uint32_t y = 0; y < DRAW_TEX_SIZE; ++y) {
    for (uint32_t x = 0; x < DRAW_TEX_SIZE; ++x) {
      uint8_t rgb[3];
      draw_texel_rgb(x, y, rgb);
      rgba.insert(rgba.end(), {rgb[0], rgb[1], rgb[2], 255});
    }
  }
  return rgba;
}

// Its texture hash (the legacy one, which a pack without pack.json uses): the
// hash of the plain picture, whose rows run from the top of the picture and
// whose RGBA8 texels keep their guest byte order, A, B, G, R.
uint64_t CubeTextureHash() {
  std::vector<uint8_t> plain = CubeTexture();
  for (size_t i = 0; i < plain.size(); i += 4) {
    const uint8_t r = plain[i], g = plain[i + 1], b = plain[i + 2];
    plain[i] = 255, plain[i + 1] = b, plain[i + 2] = g, plain[i + 3] = r;
  }
  return CityHash64(plain.data(), plain.size());
}

std::string Hex(uint64_t v) {
  char text[17];
  snprintf(text, sizeof text, "%016llX", (unsigned long long)v);
  return text;
}

// The replacement: twice the size, magenta. On the cube it stays without
// green whatever the face's colour; nothing of the game's picture is so.
bool Magenta(const uint8_t* p) { return p[1] < 16 && p[0] > 64 && p[2] > 64; }

const Presenter& presenter(int i) {
  return i == 0 ? e2e::vulkan_renderer() : e2e::opengl_renderer();
}

class E2ePacks : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (qmtest::kUnderSanitizer) GTEST_SKIP() << "the guest's interpreter is too slow there";
    ASSERT_TRUE(qmtest::golden_png_read(kGolden, &golden_.w, &golden_.h, &golden_.rgba)) << kGolden;
    dir_ = qmtest::make_temp_dir("e2e-packs");
    pack_ = dir_ + "/user/mods/textures/cube/";
    std::filesystem::create_directories(pack_);
    std::vector<uint8_t> magenta;
    for (int i = 0; i < 64 * 64; ++i) magenta.insert(magenta.end(), {255, 0, 255, 255});
    ASSERT_TRUE(qmtest::golden_png_write(pack_ + "tex1_32x32_" + Hex(CubeTextureHash()) + "_0.png",
                                         64, 64, magenta));
  }

  e2e::HeldRun Run(const std::string& settings, const std::function<bool(const Picture&)>& shown) {
    std::filesystem::create_directories(dir_ + "/user/qm");
    qmtest::write_file(dir_ + "/user/qm/settings.ini", settings);
    const Presenter& r = presenter(GetParam());
    qmtest::ChildCommand cmd = e2e::held_title_command(dir_, "stacked", r);
    e2e::HeldRun run = e2e::run_held(cmd, dir_, shown);
    EXPECT_TRUE(run.held) << "exit " << run.result.exit_code << "\n"
                          << run.log << run.result.output;
    EXPECT_EQ(run.result.exit_code, 0) << run.log << run.result.output;
    EXPECT_NE(run.log.find(r.line), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(r.renderer), std::string::npos) << run.log;
    return run;
  }

  Picture golden_;
  std::string dir_, pack_;
};

TEST_P(E2ePacks, TheReplacementShowsWhereTheCubeIs) {
  // Where the cube and the band are in the game's own picture: the top
  // screen's pixels that stand out from its background, and their bounds (the
  // cube's darkest checks are near the background).
  const uint8_t* background = golden_.at(2, 2);
  size_t drawn = 0;
  uint32_t x0 = golden_.w, y0 = golden_.h, x1 = 0, y1 = 0;
  for (uint32_t y = 0; y < golden_.h / 2; ++y) {
    for (uint32_t x = 0; x < golden_.w; ++x) {
      const uint8_t* g = golden_.at(x, y);
      bool stands_out = false;
      for (int c = 0; c < 3; ++c) stands_out |= std::abs(g[c] - background[c]) > 24;
      if (!stands_out) continue;
      ++drawn;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  size_t inside = 0, outside = 0;
  auto count = [&](const Picture& got) {
    inside = outside = 0;
    if (got.w != golden_.w || got.h != golden_.h) return;
    for (uint32_t y = 0; y < got.h; ++y) {
      for (uint32_t x = 0; x < got.w; ++x) {
        if (Magenta(got.at(x, y))) ++(x >= x0 && x <= x1 && y >= y0 && y <= y1 ? inside : outside);
      }
    }
  };
  count(golden_);
  ASSERT_EQ(inside + outside, 0u) << "the game's own picture has the replacement's colour";
  ASSERT_GT(drawn, 10000u);
  e2e::HeldRun run = Run("[native]\n", [&](const Picture& got) {
    count(got);
    return inside * 2 >= drawn;
  });
  EXPECT_NE(run.log.find("qm: texture pack " + pack_ + ": 1 textures (legacy hash)"),
            std::string::npos)
      << run.log;
  // Most of the cube shows it (the band hides a part of it), nothing else does.
  if (inside * 2 < drawn || outside) {
    ADD_FAILURE() << inside << " pixels of the replacement's colour where the cube is, " << outside
                  << " elsewhere, against " << drawn << " drawn; the window was "
                  << e2e::keep_actual(run.picture,
                                      std::string("packs-") + presenter(GetParam()).name);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/user/dump")) << "dumping is off";
}

TEST_P(E2ePacks, PackSwitchedOffShowsTheGamesTextureAndDumpsIt) {
  const Presenter& r = presenter(GetParam());
  e2e::HeldRun run =
      Run("[native]\ndump_textures=true\n\n[texture_packs]\ndisabled=cube\n",
          [&](const Picture& got) { return e2e::channels_off(got, golden_, r.tolerance) == 0; });
  EXPECT_EQ(run.log.find("qm: texture pack "), std::string::npos) << run.log;
  const size_t off = e2e::channels_off(run.picture, golden_, r.tolerance);
  EXPECT_EQ(off, 0u) << "the window was "
                     << e2e::keep_actual(run.picture, std::string("packs-off-") + r.name);

  // The dump folder: a pack.json and the cube's texture, the PNG's first row
  // the texture's first in guest memory, which is the picture's last.
  std::vector<std::string> files;
  const std::string dumps = dir_ + "/user/dump/textures";
  if (std::filesystem::is_directory(dumps)) {
    for (const auto& f : std::filesystem::recursive_directory_iterator(dumps)) {
      if (f.is_regular_file()) files.push_back(f.path().filename().string());
    }
  }
  std::sort(files.begin(), files.end());
  const std::string name = "tex1_32x32_" + Hex(CubeTextureHash()) + "_0_mip0.png";
  ASSERT_EQ(files, (std::vector<std::string>{"pack.json", name})) << run.log;
  Picture dumped;
  std::string path;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dumps)) {
    if (f.path().filename() == name) path = f.path().string();
  }
  ASSERT_TRUE(qmtest::golden_png_read(path, &dumped.w, &dumped.h, &dumped.rgba)) << path;
  std::vector<uint8_t> want = CubeTexture(), flipped;
  for (int y = DRAW_TEX_SIZE - 1; y >= 0; --y) {
    flipped.insert(flipped.end(), want.begin() + y * DRAW_TEX_SIZE * 4,
                   want.begin() + (y + 1) * DRAW_TEX_SIZE * 4);
  }
  EXPECT_EQ(dumped.w, uint32_t(DRAW_TEX_SIZE));
  EXPECT_EQ(dumped.h, uint32_t(DRAW_TEX_SIZE));
  EXPECT_EQ(dumped.rgba, flipped);
}

INSTANTIATE_TEST_SUITE_P(E2ePacks, E2ePacks, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(presenter(info.param).name);
                         });

}  // namespace
