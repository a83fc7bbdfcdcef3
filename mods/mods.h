// Game mods and texture packs: everything of this subsystem that other
// subsystems use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

void SetModPaths(const char* base, const char* settings_path, const char* exe_dir);
void StartGameModsEntry(int texture_pack_given);
int TexturePackAdd(const char* folder);  // 0, or -1 when it is not a folder
void TexturePackStart();
int TexturePacksActive();
void TexturePackStats(uint32_t* indexed, uint32_t* loaded, uint32_t* unreadable);
uint32_t TexturesDumpedCount();
int LoadModExheader(uint8_t* buffer, uint32_t capacity);  // 1 when a mod's ExHeader was copied in
// 1: *code is a new malloc'd buffer of at most max_size bytes (the old one
// freed) and *size its new length; 0: no mod changes the code; -1: a patch
// does not fit. On 0 and -1 nothing given has been touched.
int LoadModCode(uint8_t** code, uint32_t* size, uint32_t max_size);
int BuildLayeredFS(const char* dump_path, uint64_t l3_offset, uint64_t l3_size);
bool LayeredFSActive();
uint64_t LayeredFSSize();
uint64_t LayeredFSRead(uint64_t offset, uint64_t size, void* dst);
void NoteRomFSRead(uint64_t offset, uint64_t size);
void ReportGameRomFSReadFailure(uint64_t offset, uint64_t size);

// ---------------------------------------------------------------------------
// Mod folders and the two ordered lists (menu and launcher)
// ---------------------------------------------------------------------------
// One game mod or texture pack of a list; list order is precedence.
struct ModEntry {
  std::string name;  // the name the settings lists know it by
  std::string path;  // its content folder, ending in "/"; empty for a mod without a root
  bool enabled = false;
  bool included = false;  // a pack that comes with the program
};

std::string ModsBaseFolder();
std::string GameModsFolder();      // made when missing
std::string TexturePacksFolder();  // made when missing
std::string TextureDumpFolder();   // not made
std::vector<ModEntry> ListGameMods();
std::vector<ModEntry> ListTexturePacks();
void SetGameModEnabled(const std::string& name, bool enabled);
void SetTexturePackEnabled(const std::string& name, bool enabled);
void MoveGameMod(const std::string& name, int delta);  // -1 up, +1 down
void MoveTexturePack(const std::string& name, int delta);
std::string DescribeGameMod(const ModEntry& entry);
std::string DescribeTexturePack(const ModEntry& entry);
const std::vector<std::string>& ActiveGameModPaths();
const std::string& ModsSummaryText();  // as recorded at start
std::string BuildModsSummary();        // from the lists now
void SetTextureDumping(bool on);
void OpenWithDesktop(const std::string& path);  // xdg-open, not waited for
bool PathExists(const std::string& path);       // anything at all, links followed
// Reads a whole regular file into out. A file larger than max_size, or one that
// is not a regular file, counts as unreadable: false, out left as it was. An
// empty file gives true and an empty out; a short read false, out keeping the size.
bool ReadFileBytes(const char* path, std::vector<uint8_t>& out, uint64_t max_size);
// The first 8 MiB of a regular file; "" when it cannot be read.
std::string ReadTextFile(const std::string& path);

// ---------------------------------------------------------------------------
// Texture packs and dumping seen from the renderers (GX thread)
// ---------------------------------------------------------------------------
// Makes a GPU texture from RGBA8 pixels: an opaque handle, 0 on failure.
typedef uint64_t (*TextureCreateFn)(const uint8_t* rgba, uint32_t width, uint32_t height);
typedef void (*TextureReleaseFn)(uint64_t handle);
void TexturePackSetGpuCallbacks(TextureCreateFn create, TextureReleaseFn release);
// The replacement key of a texture, or 0; pending is set while the answer is
// still being worked out (ask again on a later draw).
uint64_t TexturePackLookup(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format,
                           uint64_t id, int* pending);
// -1 no replacement, 0 not ready, 1 pixels (the module's), 2 a GPU texture the caller now owns.
int TexturePackFetch(uint64_t key, int want_gpu, uint64_t* gpu_handle, const uint8_t** pixels,
                     uint32_t* width, uint32_t* height);
void TexturePackUploaded(uint64_t key);
void TexturePackDump(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format,
                     uint64_t id);
// The current dump generation, 0 while dumping is off; read without a lock.
extern std::atomic<uint32_t> TextureDumpGeneration;
// CityHash64 (version 1.1) of a byte range: the texture-pack hash.
uint64_t CityHash64(const void* data, size_t size);
