// Writes a header of #defines with the addresses of named functions in a
// guest ELF file, for a native module that stands in for those functions.
//   qm_e2e_symbols <elf> <header> <symbol>...
// Each symbol becomes "#define GUEST_<symbol> 0x<address>" (Thumb functions
// keep bit 0 of their address set). A missing symbol is an error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                  uint32_t(b[at + 3]) << 24
                            : 0;
}
uint32_t u16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: qm_e2e_symbols <elf> <header> <symbol>...\n");
    return 2;
  }
  std::vector<uint8_t> elf;
  if (FILE* f = fopen(argv[1], "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) elf.insert(elf.end(), buf, buf + n);
    fclose(f);
  }
  if (elf.size() < 52 || memcmp(elf.data(), "\x7f" "ELF\x01\x01", 6) != 0) {
    fprintf(stderr, "qm_e2e_symbols: %s is not a 32-bit little-endian ELF file\n", argv[1]);
    return 1;
  }
  const uint32_t shoff = u32(elf, 0x20), shentsize = u16(elf, 0x2E), shnum = u16(elf, 0x30);
  std::vector<std::pair<std::string, uint32_t>> symbols;
  for (uint32_t i = 0; i < shnum; ++i) {
    const size_t sh = size_t(shoff) + size_t(i) * shentsize;
    if (u32(elf, sh + 4) != 2) continue;  // SHT_SYMTAB
    const uint32_t off = u32(elf, sh + 0x10), size = u32(elf, sh + 0x14), link = u32(elf, sh + 0x18);
    const size_t strsh = size_t(shoff) + size_t(link) * shentsize;
    const uint32_t stroff = u32(elf, strsh + 0x10), strsize = u32(elf, strsh + 0x14);
    for (uint32_t at = off; at + 16 <= off + size && at + 16 <= elf.size(); at += 16) {
      const uint32_t name = u32(elf, at);
      if (name >= strsize || size_t(stroff) + name >= elf.size()) continue;
      const char* s = reinterpret_cast<const char*>(elf.data() + stroff + name);
      const size_t max = elf.size() - (stroff + name);
      symbols.emplace_back(std::string(s, strnlen(s, max)), u32(elf, at + 4));
    }
  }
  std::string out = "// Made by qm_e2e_symbols from the guest program; do not edit.\n#pragma once\n";
  for (int i = 3; i < argc; ++i) {
    bool found = false;
    for (const auto& [name, value] : symbols) {
      if (name != argv[i]) continue;
      char line[160];
      snprintf(line, sizeof line, "#define GUEST_%s 0x%08xu\n", argv[i], value);
      out += line;
      found = true;
      break;
    }
    if (!found) {
      fprintf(stderr, "qm_e2e_symbols: no symbol %s in %s\n", argv[i], argv[1]);
      return 1;
    }
  }
  FILE* o = fopen(argv[2], "wb");
  if (!o) {
    fprintf(stderr, "qm_e2e_symbols: cannot write %s\n", argv[2]);
    return 1;
  }
  const bool ok = fwrite(out.data(), 1, out.size(), o) == out.size();
  if (fclose(o) != 0 || !ok) return 1;
  return 0;
}
