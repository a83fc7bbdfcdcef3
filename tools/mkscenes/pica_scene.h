// PICA scenes: a command list, the guest memory it reads and the picture it
// draws, stated completely so that any renderer can be held to the same
// expected picture. A scene lives in a folder:
//
//   scene.txt        one item per line ('#' starts a comment):
//                      fill <address> <bytes> <32-bit value>   (memory set first)
//                      memory <address> <file>                 (then these blocks)
//                      list <address> <file>                   (the list to run)
//                      picture <address> <format> <width> <height>
//                    addresses are guest addresses; format is the colour
//                    buffer's (0 RGBA8, 1 RGB8, 2 RGB5A1, 3 RGB565, 4 RGBA4)
//   *.bin            the list and the memory blocks, little-endian
//   expected.png     the picture, RGBA, stored row 0 at the top
//
// The scenes of the corpus are built by code (pica_scene_corpus) and written
// out with the mkscenes tool; tests check that the folders still match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PicaSceneFill {
  uint32_t address, size, value;
};
struct PicaSceneBlock {
  uint32_t address;
  std::vector<uint8_t> bytes;
};
struct PicaScene {
  std::string name;
  std::string description;  // one line
  std::vector<PicaSceneFill> fills;
  std::vector<PicaSceneBlock> memory;
  uint32_t list_address = 0;
  std::vector<uint32_t> list;
  uint32_t picture_address = 0, picture_format = 0, picture_width = 0, picture_height = 0;
};

// The folder's files as text and bytes, by file name (scene.txt first).
struct PicaSceneFile {
  std::string name;
  std::vector<uint8_t> bytes;
};
std::vector<PicaSceneFile> pica_scene_files(const PicaScene& scene);
// Writes the files into folder (made if missing); false with error set.
bool pica_scene_write(const PicaScene& scene, const std::string& folder, std::string* error);
bool pica_scene_read(const std::string& folder, PicaScene* scene, std::string* error);

// Every scene of the corpus, built by code.
std::vector<PicaScene> pica_scene_corpus();

// A box in sixteenths of the buffer (x0 < x1 and y0 < y1 in 0..16, y from
// the bottom of clip space), flat in a colour whose channels are 0 or 255
// (rgb: bit 2 red, bit 1 green, bit 0 blue; alpha 255).
struct PicaSceneBox {
  uint32_t x0, y0, x1, y1, rgb;
};
// Flat boxes drawn into a width x height colour buffer of the given format
// at `colour`: pictures that every renderer draws to the same bytes. The
// scene's fills are not part of what the list draws.
PicaScene pica_scene_flat_boxes(const char* name, uint32_t colour, uint32_t width, uint32_t height,
                                uint32_t format, const std::vector<PicaSceneBox>& boxes);

// The same boxes taken from a texture that guest memory holds at `texture`
// (texture format: 0 RGBA8, 1 RGB8, 2 RGB5A1, 3 RGB565, 4 RGBA4), sampled
// nearest where each box lies in the buffer (a texture of half the size
// gives each texel to 2 x 2 pixels): every pixel is one texel.
PicaScene pica_scene_sampled_boxes(const char* name, uint32_t colour, uint32_t width,
                                   uint32_t height, uint32_t texture, uint32_t texture_width,
                                   uint32_t texture_height, const std::vector<PicaSceneBox>& boxes,
                                   uint32_t format = 0, uint32_t texture_format = 0);

// Flat boxes depth-tested (less) against the D24S8 buffer at `depth` and
// written there: a box lies at depth (1 + rgb) x step, so a box of a lower
// colour number hides one of a higher where they meet.
PicaScene pica_scene_depth_boxes(const char* name, uint32_t colour, uint32_t depth, uint32_t width,
                                 uint32_t height, uint32_t format,
                                 const std::vector<PicaSceneBox>& boxes, float step = 1.0f / 16);

// The picture of a scene read from guest-format pixels: RGBA8 bytes, stored
// row 0 first (the tiled buffer detiled).
std::vector<uint8_t> pica_scene_detile(const uint8_t* pixels, uint32_t format, uint32_t width,
                                       uint32_t height);

// ---------------------------------------------------------------------------
// Building command lists
// ---------------------------------------------------------------------------
uint32_t pica_scene_f24(float v);  // nearest float24, rounding toward zero
uint32_t pica_scene_f16(float v);
uint32_t pica_scene_f20(float v);

class PicaListBuilder {
 public:
  // One register write (byte mask 0xF by default).
  void write(uint32_t reg, uint32_t value, uint32_t mask = 0xF);
  // Values into consecutive registers from reg.
  void consecutive(uint32_t reg, const std::vector<uint32_t>& values);
  // Values all into one register (the data ports).
  void repeat(uint32_t reg, const std::vector<uint32_t>& values);
  // The list's words, padded to 8 bytes.
  const std::vector<uint32_t>& words() const { return words_; }

 private:
  void command(uint32_t reg, uint32_t mask, bool consecutive, const std::vector<uint32_t>& values);
  std::vector<uint32_t> words_;
};
