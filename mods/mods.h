// Game mods and texture packs: everything of this subsystem that other
// subsystems use.
#pragma once

#include <cstdint>

void SetModPaths(const char* base, const char* settings_path, const char* exe_dir);
void StartGameModsEntry(int texture_pack_given);
void TexturePackAdd(const char* folder);
void TexturePackStart();
int TexturePacksActive();
void TexturePackStats(uint32_t* indexed, uint32_t* loaded, uint32_t* unreadable);
uint32_t TexturesDumpedCount();
int LoadModExheader(uint8_t buffer[2048]);
int LoadModCode(uint8_t** code, uint32_t* size, uint32_t max_size);
int BuildLayeredFS(const char* dump_path, uint64_t l3_offset, uint64_t l3_size);
bool LayeredFSActive();
uint64_t LayeredFSSize();
uint64_t LayeredFSRead(uint64_t offset, uint64_t size, void* dst);
void NoteRomFSRead(uint64_t offset, uint64_t size);
void ReportGameRomFSReadFailure(uint64_t offset, uint64_t size);
