// No texture packs, no code or RomFS changes from game mods.
#include <string>

#include "mods/mods.h"
#include "stubs/recorder.h"

int TexturePackAdd(const char* path) {
  std::string line = std::string("TexturePackAdd ") + path;
  stub_record(line.c_str());
  return -1;
}
void TexturePackStart() { stub_record("TexturePackStart"); }
int TexturePacksActive() { return 0; }
void TexturePackStats(uint32_t* a, uint32_t* b, uint32_t* c) {
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
}
uint32_t TexturesDumpedCount() { return 0; }
int BuildLayeredFS(const char*, uint64_t, uint64_t) { return 0; }
bool LayeredFSActive() { return false; }
uint64_t LayeredFSSize() { return 0; }
uint64_t LayeredFSRead(uint64_t, uint64_t, void*) { return 0; }
void NoteRomFSRead(uint64_t, uint64_t) {}
void ReportGameRomFSReadFailure(uint64_t, uint64_t) {}
