// The list the GPU interpreter's benchmarks run: a 64x64 target and one box
// of 6 vertices drawn again and again by a three-word program (two MOVs and
// END), as a game's small draws are before their program's translation
// exists.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/mkscenes/pica_scene.h"

namespace qmbench {

// The box scene with its draw command given `draws` times in a row.
inline PicaScene interp_list_scene(int draws) {
  PicaScene scene = pica_scene_flat_boxes("interp_list", 0x1F000000, 64, 64, 0, {{2, 2, 6, 6, 4}});
  std::vector<uint32_t> list;
  bool repeated = false;
  for (size_t i = 0; i + 1 < scene.list.size();) {
    const uint32_t header = scene.list[i + 1], extra = header >> 20 & 0xFF;
    const size_t words = (2 + extra + 1) & ~size_t(1);
    list.insert(list.end(), scene.list.begin() + long(i), scene.list.begin() + long(i + words));
    const uint32_t reg = header & 0xFFFF;
    if (!repeated && extra == 0 && (reg == 0x22E || reg == 0x22F)) {
      repeated = true;
      for (int k = 1; k < draws; ++k) list.insert(list.end(), {scene.list[i], header});
    }
    i += words;
  }
  scene.list = list;
  return scene;
}

}  // namespace qmbench
