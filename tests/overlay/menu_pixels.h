// Drawing the in-game menu through a back end and probing the picture: the
// same frames and the same expectations for Vulkan and OpenGL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "overlay/menu_frame.h"
#include "overlay/overlay.h"
#include "tests/support/golden.h"

namespace qmtest {

constexpr int kMenuW = 820, kMenuH = 740;

inline double& FakeMenuTime() {
  static double t = 1000.0;
  return t;
}

// The game's menu with the FPS counter, two frames a second apart so that
// the fade-in has ended by the second; render draws one frame of the back end.
inline void ShowGameMenu(const std::function<void()>& render) {
  QM::menu_clock = [] { return FakeMenuTime(); };
  QM::Overlay& o = QM::Overlay::Get();
  o.SetLauncherView(LauncherView{});
  o.current_tab = 6;  // CHEATS: two rows, so the middle of the panel stays empty
  QM::MenuSettings s = o.GetSettings();
  s.show_fps = true;
  o.SetSettings(s);
  o.SetVisible(true);
  render();
  FakeMenuTime() += 1.0;
  render();
}

struct Rgb {
  int r, g, b;
};
// rgba rows top to bottom.
inline Rgb PixelAt(const std::vector<uint8_t>& rgba, int x, int y) {
  const uint8_t* p = &rgba[(size_t(y) * kMenuW + size_t(x)) * 4];
  return {p[0], p[1], p[2]};
}

// QM_TEST_MENU_PNG=<file> keeps the picture for a look.
inline void ExpectMenuPicture(const std::vector<uint8_t>& rgba) {
  ASSERT_EQ(rgba.size(), size_t(kMenuW) * kMenuH * 4);
  if (const char* keep = getenv("QM_TEST_MENU_PNG")) golden_png_write(keep, kMenuW, kMenuH, rgba);
  auto near = [](Rgb c, Rgb want, int tol) {
    return std::abs(c.r - want.r) <= tol && std::abs(c.g - want.g) <= tol &&
           std::abs(c.b - want.b) <= tol;
  };
  // Beside the window: the game's darkened backdrop over the cleared black.
  const Rgb side = PixelAt(rgba, 4, kMenuH / 2);
  EXPECT_TRUE(near(side, {6, 3, 1}, 3)) << side.r << "," << side.g << "," << side.b;
  // The middle of the short page: the panel's brown gradient half-way down.
  const Rgb mid = PixelAt(rgba, kMenuW / 2, kMenuH / 2 + 40);
  EXPECT_TRUE(near(mid, {46, 27, 16}, 8)) << mid.r << "," << mid.g << "," << mid.b;
  // The panel's gold border at the window's left edge.
  const float scale = QM::MenuScale(kMenuW, kMenuH, 1.34f);
  const int left = int(kMenuW / 2 - 390 * scale);
  int gold = 0;
  for (int x = left - 4; x <= left + 4; ++x) {
    const Rgb c = PixelAt(rgba, x, kMenuH / 2);
    if (c.r > 150 && c.g > 110 && c.b < 80) ++gold;
  }
  EXPECT_GT(gold, 0);
  // The FPS counter's box at the top centre is darker than the backdrop and
  // holds light text.
  int light = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = kMenuW / 2 - 30; x < kMenuW / 2 + 30; ++x)
      if (PixelAt(rgba, x, y).b > 150) ++light;
  EXPECT_GT(light, 5);
}

}  // namespace qmtest
