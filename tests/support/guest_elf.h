// The sections and symbols of a guest program's ELF file (32-bit,
// little-endian), for the tools and tests that look into a test title.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qmtest {

constexpr uint32_t kElfWrite = 1, kElfAlloc = 2;  // section flags

struct GuestElfSection {
  std::string name;
  uint32_t flags, address, size;
};

struct GuestElf {
  bool ok = false;  // the file was read and is a 32-bit little-endian ELF file
  std::vector<GuestElfSection> sections;
  std::vector<std::pair<std::string, uint32_t>> symbols;
};

inline GuestElf read_guest_elf(const std::string& path) {
  std::vector<uint8_t> b;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
  }
  GuestElf elf;
  static const uint8_t kIdent[6] = {0x7F, 'E', 'L', 'F', 1, 1};  // 32-bit, little-endian
  if (b.size() < 52 || memcmp(b.data(), kIdent, sizeof kIdent) != 0) return elf;
  const auto u32 = [&](size_t at) {
    return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 |
                                    uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24
                              : 0;
  };
  const auto u16 = [&](size_t at) {
    return at + 2 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 : 0;
  };
  // A name at an offset into a string table, cut at the file's end.
  const auto text = [&](uint32_t table, uint32_t at) {
    const size_t from = size_t(table) + at;
    if (from >= b.size()) return std::string();
    const char* s = reinterpret_cast<const char*>(b.data() + from);
    return std::string(s, strnlen(s, b.size() - from));
  };
  const uint32_t shoff = u32(0x20), shentsize = u16(0x2E), shnum = u16(0x30), shstrndx = u16(0x32);
  const auto header = [&](uint32_t i) { return size_t(shoff) + size_t(i) * shentsize; };
  const uint32_t names = u32(header(shstrndx) + 0x10);
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t sh = header(i);
    elf.sections.push_back({text(names, u32(sh)), u32(sh + 8), u32(sh + 0xC), u32(sh + 0x14)});
    if (u32(sh + 4) != 2) continue;  // SHT_SYMTAB
    const uint32_t off = u32(sh + 0x10), size = u32(sh + 0x14);
    const uint32_t strings = u32(header(u32(sh + 0x18)) + 0x10);
    for (uint32_t at = off; at + 16 <= off + size && at + 16 <= b.size(); at += 16)
      elf.symbols.emplace_back(text(strings, u32(at)), u32(at + 4));
  }
  elf.ok = true;
  return elf;
}

}  // namespace qmtest
