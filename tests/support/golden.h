// Golden pictures of PICA scenes: a scene folder (tools/mkscenes) is run on a
// renderer, its picture read back from guest memory and detiled, and
// compared with the folder's expected.png. The renderer is a parameter, so
// every renderer is held to the same corpus. ZUM_GOLDEN_BLESS=1 writes the
// expected pictures (and the folders' inputs) anew instead of comparing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/mkscenes/pica_scene.h"

namespace qmtest {

struct GoldenRenderer {
  const char* name;
  void (*begin)();   // after guest memory and the registers are set, before the list
  void (*finish)();  // after the list: what it drew must be in guest memory
  int tolerance;     // largest difference allowed per channel
};

// The corpus folder of the source tree and its scene folders, sorted.
std::string golden_scene_root();
std::vector<std::string> golden_scene_names();
bool golden_blessing();

// Sets guest memory from the scene, runs its list on the renderer and
// returns the picture (RGBA8, stored row 0 first). Guest memory must be
// reserved.
std::vector<uint8_t> golden_render(const PicaScene& scene, const GoldenRenderer& renderer);

// Compares with <folder>/expected.png; "" when it matches, else what
// differs (and <build>/golden/<renderer>/<scene>-actual.png and -diff.png
// are written). Blessing writes expected.png and returns "".
std::string golden_check(const std::string& folder, const PicaScene& scene,
                         const std::vector<uint8_t>& picture, const GoldenRenderer& renderer);

bool golden_png_read(const std::string& path, uint32_t* width, uint32_t* height,
                     std::vector<uint8_t>* rgba);
bool golden_png_write(const std::string& path, uint32_t width, uint32_t height,
                      const std::vector<uint8_t>& rgba);

}  // namespace qmtest
