// An RGBA picture as PNG file bytes, for the texture-pack tests and the fuzz
// seeds; empty when libpng refuses it.
#pragma once

#include <png.h>

#include <cstdint>
#include <vector>

namespace qmtest {

inline std::vector<uint8_t> png_bytes(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) return {};
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace qmtest
