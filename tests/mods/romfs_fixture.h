// Game dumps holding a RomFS image made by the test builder, mod folders, and
// a reader of level-3 images written apart from the runtime's own code: it
// lists an image's tree in metadata order and checks every entry can be
// found again through the hash tables.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/layered_fs_internal.h"
#include "tests/support/child.h"
#include "tools/mkdump/mkdump.h"
#include "tools/mkdump/romfs_builder.h"

namespace romfstest {

using mkdump::Bytes;

inline Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string S(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct GameDumpFile {
  std::string path;
  uint64_t l3_offset = 0;
  uint64_t l3_size = 0;
};

// A dump holding level3 as its RomFS: an NCSD image, or its Z3DS form.
inline GameDumpFile WriteGameDump(const std::string& path, const Bytes& level3, bool compressed) {
  mkdump::Recipe recipe;
  recipe.code = mkdump::pattern(0x1000, 3);
  recipe.romfs_level3 = level3;
  Bytes image;
  mkdump::Layout layout;
  std::string why;
  EXPECT_TRUE(mkdump::build_dump(recipe, &image, &layout, &why)) << why;
  EXPECT_TRUE(mkdump::write_file(path, compressed ? mkdump::z3ds_wrap(image, 0x4000) : image));
  return {path, layout.level3, level3.size()};
}

// A bare level-3 image as a plain file (the image starts at offset 0).
// Files are written anew rather than truncated: rewriting a file in place
// makes some file systems flush it on close, which slows loops of rewrites.
inline bool WriteNew(const std::string& path, const Bytes& bytes) {
  unlink(path.c_str());
  return mkdump::write_file(path, bytes);
}

inline GameDumpFile WriteLevel3File(const std::string& path, const Bytes& level3) {
  EXPECT_TRUE(WriteNew(path, level3));
  return {path, 0, level3.size()};
}

// The runtime's layered image over the given mod roots, its lines kept in *err.
inline int BuildFromMods(const std::vector<std::string>& roots, const GameDumpFile& game,
                         std::string* err) {
  testing::internal::CaptureStderr();
  const int rc = BuildLayeredFSFrom(roots, game.path.c_str(), game.l3_offset, game.l3_size);
  *err = testing::internal::GetCapturedStderr();
  return rc;
}

inline void PutFile(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  EXPECT_TRUE(WriteNew(path, bytes)) << path;
}

inline uint32_t Word(const Bytes& b, uint64_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
inline void SetWord(Bytes& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The header field i (0..9) of an image.
inline uint32_t Field(const Bytes& image, int i) { return Word(image, uint64_t(i) * 4); }

struct Listing {
  std::string text;  // one line per entry: "/d/" for directories, "/d/f=content" for files
  std::map<std::string, Bytes> files;
  std::string problems;  // empty when the tables are consistent
};

// Walks the image from the root (directories in metadata order, each one's
// files first, then its subdirectories) and looks every entry up again by
// its name hash.
inline Listing ListImage(const Bytes& image) {
  Listing out;
  const uint32_t dir_hash = Field(image, 1), dir_buckets = Field(image, 2) / 4,
                 dir_meta = Field(image, 3);
  const uint32_t file_hash = Field(image, 5), file_buckets = Field(image, 6) / 4;
  const uint32_t file_meta = Field(image, 7), data = Field(image, 9);
  auto name_at = [&](uint64_t at) {
    std::u16string units;
    const uint32_t len = Word(image, at - 4);
    for (uint32_t i = 0; i + 1 < len; i += 2)
      units.push_back(char16_t(image[at + i] | image[at + i + 1] << 8));
    return units;
  };
  auto narrow = [](const std::u16string& u) {
    std::string s;
    for (char16_t c : u) s.push_back(c < 0x80 ? char(c) : '?');
    return s;
  };
  auto hash = [](uint32_t parent, const std::u16string& name) {
    uint32_t h = parent ^ 123456789u;
    for (char16_t c : name) h = ((h >> 5) | (h << 27)) ^ c;
    return h;
  };
  auto check_chain = [&](uint32_t table, uint32_t buckets, uint32_t meta, uint32_t next_field,
                         uint32_t off, uint32_t parent, const std::u16string& name,
                         const std::string& what) {
    uint32_t at = Word(image, table + hash(parent, name) % buckets * 4);
    for (int guard = 0; at != 0xFFFFFFFF && guard < 100000; ++guard) {
      if (at == off) return;
      at = Word(image, meta + at + next_field);
    }
    out.problems += what + " is not in its hash chain\n";
  };
  std::vector<std::pair<uint32_t, std::string>> stack{{0, "/"}};
  while (!stack.empty()) {
    auto [d, path] = stack.back();
    stack.pop_back();
    out.text += path + "\n";
    const uint64_t e = dir_meta + d;
    check_chain(dir_hash, dir_buckets, dir_meta, 16, d, Word(image, e), name_at(e + 24), path);
    for (uint32_t f = Word(image, e + 12); f != 0xFFFFFFFF; f = Word(image, file_meta + f + 4)) {
      const uint64_t fe = file_meta + f;
      if (Word(image, fe) != d) out.problems += path + ": a file names another parent\n";
      const std::u16string name = name_at(fe + 32);
      const std::string fpath = path + narrow(name);
      const uint64_t at = data + (Word(image, fe + 8) | uint64_t(Word(image, fe + 12)) << 32);
      const uint64_t size = Word(image, fe + 16) | uint64_t(Word(image, fe + 20)) << 32;
      if (at % 16) out.problems += fpath + " is not 16-aligned\n";
      Bytes bytes(image.begin() + long(at), image.begin() + long(at + size));
      out.text += fpath + "=" + S(bytes) + "\n";
      out.files[fpath] = bytes;
      check_chain(file_hash, file_buckets, file_meta, 24, f, d, name, fpath);
    }
    std::vector<std::pair<uint32_t, std::string>> children;
    for (uint32_t c = Word(image, e + 8); c != 0xFFFFFFFF; c = Word(image, dir_meta + c + 4)) {
      if (Word(image, dir_meta + c) != d) out.problems += path + ": a child names another parent\n";
      children.push_back({c, path + narrow(name_at(dir_meta + c + 24)) + "/"});
    }
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return out;
}

}  // namespace romfstest
