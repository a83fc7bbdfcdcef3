// No RomFS changes from game mods.
#include <string>

#include "mods/mods.h"
#include "stubs/recorder.h"

int BuildLayeredFS(const char*, uint64_t, uint64_t) { return 0; }
bool LayeredFSActive() { return false; }
uint64_t LayeredFSSize() { return 0; }
uint64_t LayeredFSRead(uint64_t, uint64_t, void*) { return 0; }
void NoteRomFSRead(uint64_t, uint64_t) {}
void ReportGameRomFSReadFailure(uint64_t, uint64_t) {}
