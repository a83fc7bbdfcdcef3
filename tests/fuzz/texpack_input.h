// The texture-pack target's input, shared with its seeds: up to eight
// entries, each a kind byte (0 texture file, 1 pack.json, 2 folder, 3 link),
// a name (a length byte, then the bytes; '/' makes sub-folders, and "." and
// ".." parts become "_") and its content (a 16-bit length, then the bytes: a
// pack.json's text, a link's target); the rest of the input is the PNG that
// every texture file holds.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace qmfuzz {

enum : uint8_t { kTexpackTexture = 0, kTexpackJson = 1, kTexpackFolder = 2, kTexpackLink = 3 };
constexpr size_t kTexpackEntries = 8;

struct TexpackEntry {
  uint8_t kind = 0;
  std::string name;
  std::vector<uint8_t> content;
};

struct TexpackInput {
  std::vector<TexpackEntry> entries;
  std::vector<uint8_t> png;
};

// A relative path whose parts are never empty, "." or "..".
inline std::string texpack_safe_name(const uint8_t* p, size_t n) {
  std::string out, part;
  auto flush = [&] {
    if (part.empty()) return;
    if (part == "." || part == "..") part = "_";
    out += (out.empty() ? "" : "/") + part;
    part.clear();
  };
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == '/') {
      flush();
    } else {
      part += p[i] ? char(p[i]) : '_';
    }
  }
  flush();
  return out.empty() ? "_" : out;
}

inline TexpackInput read_texpack_input(const uint8_t* data, size_t size) {
  ByteReader in(data, size);
  TexpackInput t;
  const size_t count = in.take<uint8_t>() % (kTexpackEntries + 1);
  for (size_t i = 0; i < count; ++i) {
    TexpackEntry e;
    e.kind = in.take<uint8_t>() & 3;
    size_t n;
    const uint8_t* name = in.bytes(in.take<uint8_t>() % 64, &n);
    e.name = texpack_safe_name(name, n);
    const uint8_t* content = in.bytes(in.take<uint16_t>() % 4096, &n);
    e.content.assign(content, content + n);
    t.entries.push_back(std::move(e));
  }
  size_t n;
  const uint8_t* png = in.bytes(in.left(), &n);
  t.png.assign(png, png + n);
  return t;
}

inline std::vector<uint8_t> texpack_input_bytes(const TexpackInput& t) {
  std::vector<uint8_t> out = {uint8_t(t.entries.size())};
  for (const TexpackEntry& e : t.entries) {
    out.push_back(e.kind);
    out.push_back(uint8_t(e.name.size()));
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.push_back(uint8_t(e.content.size()));
    out.push_back(uint8_t(e.content.size() >> 8));
    out.insert(out.end(), e.content.begin(), e.content.end());
  }
  out.insert(out.end(), t.png.begin(), t.png.end());
  return out;
}

// Makes the entries below root (an entry whose place is taken is left out).
inline void lay_out_texpack(const TexpackInput& t, const std::string& root) {
  namespace fs = std::filesystem;
  for (const TexpackEntry& e : t.entries) {
    const std::string path = root + "/" + e.name;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    switch (e.kind) {
      case kTexpackTexture:
        write_file(path, t.png.data(), t.png.size());
        break;
      case kTexpackJson:
        write_file(fs::path(path).parent_path() / "pack.json", e.content.data(), e.content.size());
        break;
      case kTexpackFolder:
        fs::create_directories(path, ec);
        break;
      default: {
        std::string target(e.content.begin(), e.content.end());
        for (char& c : target) c = c ? c : '_';
        const int made = symlink(target.c_str(), path.c_str());
        (void)made;
        break;
      }
    }
  }
}

}  // namespace qmfuzz
