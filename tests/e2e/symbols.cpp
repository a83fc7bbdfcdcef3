// Writes a header of #defines with the addresses of named functions in a
// guest ELF file, for a native module that stands in for those functions.
//   qm_e2e_symbols <elf> <header> <symbol>...
// Each symbol becomes "#define GUEST_<symbol> 0x<address>" (Thumb functions
// keep bit 0 of their address set). A missing symbol is an error.
#include <cstdint>
#include <cstdio>
#include <string>

#include "tests/support/guest_elf.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: qm_e2e_symbols <elf> <header> <symbol>...\n");
    return 2;
  }
  const qmtest::GuestElf elf = qmtest::read_guest_elf(argv[1]);
  if (!elf.ok) {
    fprintf(stderr, "qm_e2e_symbols: %s is not a 32-bit little-endian ELF file\n", argv[1]);
    return 1;
  }
  std::string out = "// Made by qm_e2e_symbols from the guest program; do not edit.\n#pragma once\n";
  for (int i = 3; i < argc; ++i) {
    bool found = false;
    for (const auto& [name, value] : elf.symbols) {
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
