// Pixel cases of the presentation programs, shared by the Vulkan and OpenGL
// harnesses: small textures drawn into small targets and compared with CPU
// references of the same formulas.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "video/video.h"

namespace qmtest {

// RGBA8 input, rows top down.
struct Texture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  float at(int x, int y, int c) const { return rgba[size_t((y * w + x) * 4 + c)] / 255.0f; }
};

// Read-back result, rows from the first the target holds.
struct Picture {
  int w = 0, h = 0;
  std::vector<float> rgba;
  const float* px(int x, int y) const { return &rgba[size_t((y * w + x) * 4)]; }
};

enum class Target { RGBA8, RGBA16F, RGB10A2 };

struct ProgramCase {
  std::string name;
  int program = VIDEO_PROGRAM_PRESENT;
  std::vector<Texture> inputs;  // "tex", or "game" and "ui"
  std::vector<uint8_t> block;   // 64 or 80 bytes
  int out_w = 0, out_h = 0;
  Target target = Target::RGBA8;
  bool vulkan_only = false;
  // Runs the expectations on what was drawn.
  std::function<void(const Picture&)> check;
};

std::vector<ProgramCase> program_cases();

}  // namespace qmtest
