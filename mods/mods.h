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
// Texture packs and dumping seen from the renderers
// ---------------------------------------------------------------------------
// Thread rules. Lookups, fetches, uploads and dump offers come from the one
// renderer thread (the GX thread) and never wait for a file or a hash: slow
// work runs on the texture-pack workers. The callbacks below are the
// renderer's own:
//  - TextureCreateFn makes a sampled GPU texture (with a full mip chain) from
//    RGBA8 pixels, rows in plain-picture order (the guest's last row first),
//    and returns a non-zero handle, or 0 when it cannot. It is called on a
//    worker thread, without the texture-pack lock, while the renderer draws
//    on its own thread.
//  - TextureReleaseFn destroys such a texture (0 is ignored). It is called
//    on the renderer thread, from inside TexturePackFetch or
//    TexturePackUploaded, with the texture-pack lock held: it must not call
//    back into this module.
typedef uint64_t (*TextureCreateFn)(const uint8_t* rgba, uint32_t width, uint32_t height);
typedef void (*TextureReleaseFn)(uint64_t handle);
// Registered once at renderer set-up; ignored in the synchronous mode
// (ZUM_TEXPACK_SYNC), where no ready-made GPU textures exist.
void TexturePackSetGpuCallbacks(TextureCreateFn create, TextureReleaseFn release);

// Asked for each new texture of the renderer's cache while TexturePacksActive:
// data is the texture in guest memory, format 0-13, id the renderer's own
// content hash of its bytes. Returns the replacement key, or 0. pending is
// set while the answer is being worked out: ask again on a later draw.
// A returned key has its load queued already.
uint64_t TexturePackLookup(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format,
                           uint64_t id, int* pending);
// For a key from a lookup, on each draw until it gives 1 or 2:
//  -1  no such replacement or its file is unreadable: drop the key;
//   0  not ready: ask again later;
//   1  pixels ready (RGBA8, plain-picture order, width x height): they stay
//      the module's and valid until TexturePackUploaded of this key;
//   2  a ready-made GPU texture: *gpu_handle now belongs to the caller, who
//      frees it as its renderer does; pixels, width and height are set too.
// want_gpu 0 asks for pixels only (pictures the caller works on itself).
int TexturePackFetch(uint64_t key, int want_gpu, uint64_t* gpu_handle, const uint8_t** pixels,
                     uint32_t* width, uint32_t* height);
// The caller has copied the fetched picture into its own texture; the module
// keeps the pixels for re-uploads within its memory cap. Call it for every
// fetch that gave 1 or 2.
void TexturePackUploaded(uint64_t key);
// Offered once per renderer cache entry and dump generation (when
// TextureDumpGeneration is not 0 and differs from the entry's), with the
// same arguments as the lookup.
void TexturePackDump(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format,
                     uint64_t id);
// The current dump generation, 0 while dumping is off; read without a lock.
extern std::atomic<uint32_t> TextureDumpGeneration;

// CityHash64 (version 1.1) of a byte range: the texture-pack hash.
uint64_t CityHash64(const void* data, size_t size);
// Guest texture formats 0-13: bits per texel in guest memory (0 for others).
uint32_t TextureFormatBits(uint32_t format);
// The hash of a guest texture rearranged into its plain picture (de-tiled,
// converted, rows reversed); the default hash of texture packs.
uint64_t TextureLegacyHash(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format);
