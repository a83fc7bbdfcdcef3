/*
 * Draws a PICA scene from guest memory and holds the picture against a stored PNG. A scene's
 * fills, blocks and command list go into guest memory, the list runs between the renderer's two
 * hooks, and the picture is detiled from guest memory into RGBA8 bytes. Those bytes then either
 * replace expected.png, when blessing is on, or are compared with it pixel by pixel within the
 * renderer's tolerance. A mismatch leaves two pictures in the build folder and comes back as text,
 * so an empty string means success.
 */
#include "tests/support/golden.h"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "runtime/runtime.h"

namespace qmtest {

std::string golden_scene_root() { return std::string(QM_SOURCE_DIR) + "/tests/scenes"; }

std::vector<std::string> golden_scene_names() {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec passed, a folder that cannot be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(golden_scene_root(), ec)) {
    if (e.is_directory() && std::filesystem::exists(e.path() / "scene.txt")) {
      names.push_back(e.path().filename().string());
    }
  }
  // Directory iteration has no set order; sorting keeps the list the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

bool golden_blessing() {
  const char* b = getenv("ZUM_GOLDEN_BLESS");
  // Unset, empty and exactly "0" mean compare; any other value, even "no", blesses.
  return b && *b && strcmp(b, "0") != 0;
}

std::vector<uint8_t> golden_render(const PicaScene& scene, const GoldenRenderer& renderer) {
  pica_reset_for_tests();
  for (const PicaSceneFill& f : scene.fills) {
    uint8_t* p = guest_ptr(f.address);
    // Whole words only: a size of 10 writes 8 bytes and leaves the last 2 as they were.
    for (uint32_t i = 0; i + 4 <= f.size; i += 4) memcpy(p + i, &f.value, 4);
  }
  // Blocks go in after the fills, so where they overlap the block's bytes stand.
  for (const PicaSceneBlock& b : scene.memory) {
    memcpy(guest_ptr(b.address), b.bytes.data(), b.bytes.size());
  }
  const uint32_t size = uint32_t(scene.list.size() * 4);
  memcpy(guest_ptr(scene.list_address), scene.list.data(), size);
  renderer.begin();
  pica_run_list(reinterpret_cast<const uint32_t*>(guest_ptr(scene.list_address)),
                scene.list_address, size);
  // Must come before the detiling, which reads guest memory and not the renderer's own target.
  renderer.finish();
  return pica_scene_detile(guest_ptr(scene.picture_address), scene.picture_format,
                           scene.picture_width, scene.picture_height);
}

bool golden_png_read(const std::string& path, uint32_t* width, uint32_t* height,
                     std::vector<uint8_t>* rgba) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Set before the size is taken: PNG_IMAGE_SIZE depends on the format, here 4 bytes a pixel, and
  // libpng converts to it.
  image.format = PNG_FORMAT_RGBA;
  rgba->resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  *width = image.width;
  *height = image.height;
  return true;
}

bool golden_png_write(const std::string& path, uint32_t width, uint32_t height,
                      const std::vector<uint8_t>& rgba) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // Written beside the target and renamed over it, so a failed write leaves the old picture whole.
  const std::string temporary = path + ".tmp";
  if (!png_image_write_to_file(&image, temporary.c_str(), 0, rgba.data(), 0, nullptr)) {
    std::filesystem::remove(temporary, ec);
    return false;
  }
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

std::string golden_check(const std::string& folder, const PicaScene& scene,
                         const std::vector<uint8_t>& picture, const GoldenRenderer& renderer) {
  const std::string expected_path = folder + "/expected.png";
  const uint32_t w = scene.picture_width, h = scene.picture_height;
  if (golden_blessing()) {
    return golden_png_write(expected_path, w, h, picture) ? "" : expected_path + ": cannot write";
  }
  uint32_t ew = 0, eh = 0;
  std::vector<uint8_t> expected;
  if (!golden_png_read(expected_path, &ew, &eh, &expected)) {
    return expected_path + ": cannot read (ZUM_GOLDEN_BLESS=1 writes it)";
  }
  // The loop below indexes both pictures alike, so their sizes must agree first.
  if (ew != w || eh != h) {
    return "expected " + std::to_string(ew) + "x" + std::to_string(eh) + ", drew " +
           std::to_string(w) + "x" + std::to_string(h);
  }
  std::vector<uint8_t> diff(picture.size(), 0);
  size_t differing = 0, first = 0;
  int worst = 0;
  for (size_t i = 0; i < picture.size(); i += 4) {
    int d = 0;
    for (int c = 0; c < 4; ++c)
      d = std::max(d, std::abs(int(picture[i + c]) - int(expected[i + c])));
    // A pixel is judged by its worst channel: with a tolerance of 2, differences of 1, 0, 3, 0
    // give 3 and count once.
    if (d > renderer.tolerance) {
      if (differing++ == 0) first = i / 4;
      diff[i] = 255;
    }
    worst = std::max(worst, d);
    // Opaque alpha everywhere, so matching pixels show black and differing ones red.
    diff[i + 3] = 255;
  }
  if (differing == 0) return "";
  const std::string out = std::string(QM_BUILD_DIR) + "/golden/" + renderer.name + "/" + scene.name;
  golden_png_write(out + "-actual.png", w, h, picture);
  golden_png_write(out + "-diff.png", w, h, diff);
  return std::to_string(differing) + " pixels differ (largest difference " + std::to_string(worst) +
         ", first at x " + std::to_string(first % w) + ", stored row " + std::to_string(first / w) +
         "); see " + out + "-actual.png";
}

}  // namespace qmtest
