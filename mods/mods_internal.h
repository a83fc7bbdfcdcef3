// Declarations shared only inside the mods subsystem (and its tests).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mods/mods.h"

// The pair of name lists one settings section keeps for a list.
struct ModListSettings {
  std::vector<std::string> order;
  std::vector<std::string> disabled;
};

extern const char* const kGameModsSection;      // "game_mods"
extern const char* const kTexturePacksSection;  // "texture_packs"

inline unsigned char AsciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The settings file as given at start ("" when there is none).
const std::string& ModSettingsPath();
// The program's folder as given at start, ending in "/" or empty.
const std::string& ModProgramFolder();

// A folder, links followed.
bool IsDirectory(const std::string& path);

// The entries of one folder without "." and "..", in the order the file
// system gives them. Types are the DT_* values (DT_UNKNOWN or DT_LNK mean: ask stat).
class FolderReader {
 public:
  explicit FolderReader(const std::string& path);
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  bool Opened() const { return fd_ >= 0; }
  // 0, or the errno of the failed open or read.
  int Error() const { return error_; }
  // The next entry; false at the end or after a read error. name stays valid
  // until the next call.
  bool Next(const char** name, unsigned char* type);

 private:
  int fd_;
  int error_;
  size_t batch_;
  size_t pos_ = 0, len_ = 0;
  bool done_ = false;
  alignas(8) char buf_[32768];
};

// Names of the sub-folders (links to folders included), in ASCII case-folded order.
std::vector<std::string> ListFolderSorted(const std::string& folder);
ModListSettings ReadModListSettings(const std::string& section);
// Writes the list's "order" and "disabled" keys; false after a "qm: could not write" line.
bool SaveModList(const std::string& section, const std::vector<ModEntry>& list);
// Found names in list order: those the order key lacks first (in the order
// given, then put through sort_new when set), then the order key's own sequence.
std::vector<std::string> ArrangeListNames(
    const std::vector<std::string>& names, const std::vector<std::string>& order,
    const std::function<void(std::vector<std::string>&)>& sort_new);
// The menu's switch (every entry of the name; always saves) and move (the first
// entry of the name; saves only when it moved).
void SwitchListEntry(std::vector<ModEntry> list, const std::string& section,
                     const std::string& name, bool enabled);
void MoveListEntry(std::vector<ModEntry> list, const std::string& section, const std::string& name,
                   int delta);
void SaveGameModList(const std::vector<ModEntry>& list);
void SaveTexturePackList(const std::vector<ModEntry>& list);
void StartGameMods(bool texture_pack_given);

// True when the ASCII-lower-cased extension of a file name (from its last dot,
// none when that dot opens the name) is one of exts.
bool HasExtension(const std::string& file_name, const std::vector<std::string>& exts);
const std::vector<std::string>& TextureFileExtensions();  // ".png", ".dds", ".ktx"

// One entry met by WalkFolderTree: depth 1 for the folder's own entries.
struct WalkEntry {
  const std::string& path;  // full path of the entry
  const char* name;
  int depth;
  bool regular;            // a regular file (links followed)
  bool link;               // a symbolic link
  bool directory = false;  // a folder (links followed; a link is never entered)
};
// Recursive walk that never enters folders reached through links and skips
// folders it may not read; returning false from visit stops it.
void WalkFolderTree(const std::string& folder, const std::function<bool(const WalkEntry&)>& visit);
// Regular files at any depth whose extension is in exts (every one when exts is empty).
int CountFilesByExtension(const std::string& folder, const std::vector<std::string>& exts);

// The folder of packs that comes with the program, canonical and ending in "/", or "".
std::string IncludedTexturePackFolder();
// Pack names in one pack folder (ending in "/"), in the order found.
std::vector<std::string> FindTexturePacks(const std::string& root);

bool ModHasExefsFile(const std::string& root, const std::string& name);
std::string CountText(uint64_t count, const char* singular, const char* plural);
std::string JsonStringValue(const std::string& json, const std::string& key);
