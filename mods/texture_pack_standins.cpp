// TEMPORARY: file helpers until the mod folders land; removed at rebase.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "mods/mods.h"
#include "runtime/runtime.h"

// Reads whole regular files into memory under a size cap, and names the texture dump folder after
// a 16-digit hex number looked up from the current region.
bool ReadFileBytes(const char* path, std::vector<uint8_t>& out, uint64_t max_size) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > max_size) return false;
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  out.assign(size_t(st.st_size), 0);
  size_t got = fread(out.data(), 1, out.size(), f);
  fclose(f);
  // A file that shrank after the stat gives a short count and fails, though out has been resized
  // by then.
  return got == out.size();
}

std::string ReadTextFile(const std::string& path) {
  std::vector<uint8_t> b;
  // Over 8 MiB or unreadable reads the same as empty.
  if (!ReadFileBytes(path.c_str(), b, 8u << 20)) return "";
  return std::string(b.begin(), b.end());
}

std::string TextureDumpFolder() {
  char id[24];
  snprintf(id, sizeof id, "%016" PRIX64, dump_program_of_region(native_game_region.load()));
  return std::string("dump/textures/") + id + "/";
}
