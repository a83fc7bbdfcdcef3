// Scene folders: writing, reading, detiling, and the command-list builder.
#include "tools/mkscenes/pica_scene.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Eight digits are fixed so that the caller can cut "0x" with substr(2) and get file names of
// equal length.
std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08" PRIX32, v);
  return b;
}

// Shifts put the low byte first whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(words[i] >> (8 * k));
  }
  return out;
}

// False means that the file didn't open; an empty file gives true and an empty vector.
bool read_file(const std::filesystem::path& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

// A file name of the folder: no directories, nothing hidden.
bool plain_name(const std::string& n) {
  // The leading-dot rule also turns away "." and "..".
  return !n.empty() && n[0] != '.' && n.find('/') == std::string::npos;
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8. On failure *out keeps its
// old value.
bool parse_number(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 0);
  // A character left over, as in "12x", fails here; a number too long for 64 bits saturates and
  // fails the range check.
  if (*end != 0 || v > 0xFFFFFFFFull) return false;
  *out = uint32_t(v);
  return true;
}

// Rebiases the exponent of a 32-bit float and drops the low mantissa bits, which rounds toward
// zero. With 16 mantissa bits and bias 63, 1.0 gives exponent 63 and 0x3F0000; -1.0 adds bit 23
// and gives 0xBF0000.
uint32_t short_float(float v, int mantissa_bits, int exponent_bits, int bias) {
  // Negative zero compares equal too, so it loses its sign here.
  if (v == 0) return 0;
  uint32_t bits;
  memcpy(&bits, &v, 4);
  const uint32_t sign = bits >> 31;
  int exponent = int(bits >> 23 & 0xFF) - 127 + bias;
  const int max_exponent = (1 << exponent_bits) - 1;
  // Values too small for a normal number become a signed zero; no subnormals are made.
  if (exponent <= 0) return sign << (mantissa_bits + exponent_bits);
  // The all-ones exponent is never produced: with 5 exponent bits the highest is 30.
  if (exponent >= max_exponent) exponent = max_exponent - 1;
  return sign << (mantissa_bits + exponent_bits) | uint32_t(exponent) << mantissa_bits |
         (bits & 0x7FFFFF) >> (23 - mantissa_bits);
}

// Bits of x go to the even positions and bits of y to the odd ones, so the two entries add without
// carries and number the 64 pixels of a tile uniquely: x = 3, y = 3 gives 5 + 10 = 15.
constexpr uint8_t kMortonX[8] = {0, 1, 4, 5, 16, 17, 20, 21};
constexpr uint8_t kMortonY[8] = {0, 2, 8, 10, 32, 34, 40, 42};
// Bytes per pixel, indexed by picture format 0 to 4.
constexpr uint32_t kBytes[5] = {4, 3, 2, 2, 2};

// Repeats the top bits in the gap below, so that full scale reaches 255: for 5 bits, 16 becomes
// 128 | 4 = 132 and 31 becomes 255. One bit needs its own case because 2 * bits - 8 would be a
// negative shift.
inline uint8_t expand(uint32_t v, int bits) {
  return uint8_t(bits == 1   ? v * 255
                 : bits == 4 ? v * 17
                             : (v << (8 - bits)) | (v >> (2 * bits - 8)));
}

}  // namespace

uint32_t pica_scene_f24(float v) { return short_float(v, 16, 7, 63); }
uint32_t pica_scene_f16(float v) { return short_float(v, 10, 5, 15); }
uint32_t pica_scene_f20(float v) { return short_float(v, 12, 7, 63); }

// The text is in the order that the reader parses, with each block's file queued as its line is
// written. Block addresses must differ, as they name the files: 0x14100000 gives
// memory-14100000.bin.
std::vector<PicaSceneFile> pica_scene_files(const PicaScene& s) {
  std::ostringstream text;
  text << "# " << s.description << "\n";
  for (const PicaSceneFill& f : s.fills) {
    text << "fill " << hex(f.address) << " " << hex(f.size) << " " << hex(f.value) << "\n";
  }
  std::vector<PicaSceneFile> files;
  // Holds the first place; its bytes are filled in at the end, once the text is complete.
  files.push_back({"scene.txt", {}});
  for (const PicaSceneBlock& b : s.memory) {
    const std::string name = "memory-" + hex(b.address).substr(2) + ".bin";
    text << "memory " << hex(b.address) << " " << name << "\n";
    files.push_back({name, b.bytes});
  }
  text << "list " << hex(s.list_address) << " list.bin\n";
  files.push_back({"list.bin", bytes_of(s.list)});
  text << "picture " << hex(s.picture_address) << " " << s.picture_format << " " << s.picture_width
       << " " << s.picture_height << "\n";
  const std::string t = text.str();
  files[0].bytes.assign(t.begin(), t.end());
  return files;
}

// Each file is written under a temporary name and then renamed, so a failed write leaves the file
// of that name as it was. Files renamed before the failure stay replaced.
bool pica_scene_write(const PicaScene& scene, const std::string& folder, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    *error = folder + ": " + ec.message();
    return false;
  }
  for (const PicaSceneFile& f : pica_scene_files(scene)) {
    const std::filesystem::path path = std::filesystem::path(folder) / f.name;
    const std::filesystem::path temporary = path.string() + ".tmp";
    {
      // The inner block closes the stream before the rename.
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(f.bytes.data()), std::streamsize(f.bytes.size()));
      // Flushing brings buffered write errors out now; a stream that failed to open also ends up
      // here.
      if (!out.flush()) {
        *error = temporary.string() + ": cannot write";
        std::filesystem::remove(temporary, ec);
        return false;
      }
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
      *error = path.string() + ": " + ec.message();
      // The message is built first because remove overwrites ec.
      std::filesystem::remove(temporary, ec);
      return false;
    }
  }
  return true;
}

// Parses into a local scene and moves it out at the very end, so *scene is untouched on failure.
bool pica_scene_read(const std::string& folder, PicaScene* scene, std::string* error) {
  const std::filesystem::path dir(folder);
  std::vector<uint8_t> text;
  if (!read_file(dir / "scene.txt", &text)) {
    *error = (dir / "scene.txt").string() + ": cannot read";
    return false;
  }
  PicaScene s;
  s.name = dir.filename().string();
  // A path with a trailing slash has an empty file name: "a/b/" takes "b" from its parent.
  if (s.name.empty()) s.name = dir.parent_path().filename().string();
  std::istringstream lines(std::string(text.begin(), text.end()));
  std::string line;
  int number = 0;
  bool have_list = false, have_picture = false;
  while (std::getline(lines, line)) {
    ++number;
    // The description must be taken before the next step cuts everything from '#' on.
    if (line.rfind("# ", 0) == 0 && s.description.empty() && number == 1)
      s.description = line.substr(2);
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    // Returns false so that a caller can set the error and leave in one statement.
    auto bad = [&](const char* why) {
      *error = (dir / "scene.txt").string() + ":" + std::to_string(number) + ": " + why;
      return false;
    };
    uint32_t n[4] = {};
    // The word count is part of the match, so a known item with too few or too many words is
    // reported as an unknown line.
    if (w[0] == "fill" && w.size() == 4) {
      if (!parse_number(w[1], &n[0]) || !parse_number(w[2], &n[1]) || !parse_number(w[3], &n[2])) {
        return bad("bad number");
      }
      s.fills.push_back({n[0], n[1], n[2]});
    } else if ((w[0] == "memory" || w[0] == "list") && w.size() == 3) {
      if (!parse_number(w[1], &n[0])) return bad("bad address");
      if (!plain_name(w[2])) return bad("file names stay inside the folder");
      std::vector<uint8_t> bytes;
      if (!read_file(dir / w[2], &bytes)) return bad("cannot read the file it names");
      if (w[0] == "memory") {
        s.memory.push_back({n[0], std::move(bytes)});
      } else {
        // Memory lines accumulate, while a later list line replaces an earlier one.
        if (bytes.size() % 4) return bad("a list is whole words");
        s.list_address = n[0];
        s.list.resize(bytes.size() / 4);
        memcpy(s.list.data(), bytes.data(), bytes.size());
        have_list = true;
      }
    } else if (w[0] == "picture" && w.size() == 5) {
      for (int i = 0; i < 4; ++i) {
        if (!parse_number(w[1 + i], &n[i])) return bad("bad number");
      }
      // Sides are whole 8-pixel tiles, which the detiler's index relies on.
      if (n[1] > 4 || n[2] == 0 || n[3] == 0 || n[2] % 8 || n[3] % 8 || n[2] > 1024 ||
          n[3] > 1024) {
        return bad("picture: format 0-4, sides multiples of 8 up to 1024");
      }
      s.picture_address = n[0];
      s.picture_format = n[1];
      s.picture_width = n[2];
      s.picture_height = n[3];
      have_picture = true;
    } else {
      return bad("unknown line");
    }
  }
  if (!have_list || !have_picture) {
    *error = (dir / "scene.txt").string() + ": needs a list and a picture";
    return false;
  }
  *scene = std::move(s);
  return true;
}

// The caller must supply width x height pixels in the given format, with width a multiple of 8.
std::vector<uint8_t> pica_scene_detile(const uint8_t* pixels, uint32_t format, uint32_t width,
                                       uint32_t height) {
  std::vector<uint8_t> out(size_t(width) * height * 4);
  const uint32_t bytes = kBytes[format <= 4 ? format : 0];
  for (uint32_t row = 0; row < height; ++row) {
    for (uint32_t x = 0; x < width; ++x) {
      // Whole tiles to the left count 64 pixels each and each full row of tiles counts 8 x width.
      // For width 64, x = 10, row = 9: 64 + 512 + 4 + 2 = 582.
      const uint32_t index =
          (x >> 3) * 64 + (row & ~7u) * width + kMortonX[x & 7] + kMortonY[row & 7];
      const uint8_t* p = pixels + size_t(index) * bytes;
      uint8_t* o = &out[(size_t(row) * width + x) * 4];
      // Used by the 16-bit formats alone, but harmless for the others, whose pixels have at least
      // two bytes.
      const uint32_t v = uint32_t(p[0] | p[1] << 8);
      switch (format) {
        case 0:
          // The stored word is little-endian with red on top, so alpha comes first in memory.
          o[0] = p[3], o[1] = p[2], o[2] = p[1], o[3] = p[0];
          break;
        case 1:
          o[0] = p[2], o[1] = p[1], o[2] = p[0], o[3] = 255;
          break;
        case 2:
          o[0] = expand(v >> 11, 5), o[1] = expand(v >> 6 & 31, 5), o[2] = expand(v >> 1 & 31, 5);
          o[3] = expand(v & 1, 1);
          break;
        case 3:
          o[0] = expand(v >> 11, 5), o[1] = expand(v >> 5 & 63, 6), o[2] = expand(v & 31, 5);
          o[3] = 255;
          break;
        default:
          o[0] = expand(v >> 12, 4), o[1] = expand(v >> 8 & 15, 4), o[2] = expand(v >> 4 & 15, 4);
          o[3] = expand(v & 15, 4);
          break;
      }
    }
  }
  return out;
}

// The first value goes before the header and the rest after it. Three values into consecutive
// registers from 0x203 give the header 0x802F0203: count 2 at bit 20, mask 15 at bit 16 and the
// top bit set. An empty vector emits nothing.
void PicaListBuilder::command(uint32_t reg, uint32_t mask, bool consecutive,
                              const std::vector<uint32_t>& values) {
  // At most 256 values per command: the extra count has 8 bits.
  for (size_t first = 0; first < values.size(); first += 256) {
    const size_t n = std::min<size_t>(256, values.size() - first);
    // A later piece of a consecutive run starts 256 registers further on; a repeated one stays on
    // the same register.
    const uint32_t r = consecutive ? reg + uint32_t(first) : reg;
    words_.push_back(values[first]);
    words_.push_back(r | (mask & 15) << 16 | uint32_t(n - 1) << 20 | (consecutive ? 1u << 31 : 0));
    for (size_t i = 1; i < n; ++i) words_.push_back(values[first + i]);
    // A command takes n + 1 words, so an even n needs a zero to start the next command on 8 bytes.
    if (words_.size() & 1) words_.push_back(0);
  }
}

// One value makes exactly two words, so no padding follows.
void PicaListBuilder::write(uint32_t reg, uint32_t value, uint32_t mask) {
  command(reg, mask, false, {value});
}
void PicaListBuilder::consecutive(uint32_t reg, const std::vector<uint32_t>& values) {
  command(reg, 0xF, true, values);
}
// 300 values become commands of 256 and 44, both on the same register.
void PicaListBuilder::repeat(uint32_t reg, const std::vector<uint32_t>& values) {
  command(reg, 0xF, false, values);
}
