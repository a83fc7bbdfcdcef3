// The one-line descriptions the menu shows under each game mod and texture
// pack, and the texture dump folder.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <string_view>

#include "mods/mods.h"
#include "mods/mods_internal.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

namespace {

const std::vector<std::string> kMusicExtensions = {".ogg", ".wav", ".mp3", ".flac"};
const std::vector<std::string> kFilePatchExtensions = {".ips", ".bps"};
const std::vector<std::string> kRemovedFileExtensions = {".stub"};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller checks IsHex first: any character that is not a digit or a to f falls to the last
// line and would give a meaningless number.
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  return unsigned(c - 'A' + 10);
}

// An empty folder gives the bare name, not a path from the root, and a folder that already ends in
// a slash does not get a second one.
std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The pack's own pack.json, else the shallowest one in its tree.
std::string FindPackDescription(const std::string& root) {
  std::string direct = Join(root, "pack.json");
  if (PathExists(direct)) return direct;
  std::string best;
  int best_depth = INT_MAX;
  WalkFolderTree(root, [&](const WalkEntry& e) {
    // Strictly less, so among files at the same depth the first one the walk meets stays.
    if (e.depth < best_depth && std::string_view(e.name) == "pack.json") {
      best = e.path;
      best_depth = e.depth;
    }
    return true;
  });
  return best;
}

}  // namespace

bool ModHasExefsFile(const std::string& root, const std::string& name) {
  return PathExists(Join(root, name)) || PathExists(Join(root, "exefs/" + name));
}

// A comma goes in wherever the digits left are a multiple of three: 1234567 has 6 left at i = 1
// and 3 left at i = 4, giving "1,234,567". The i > 0 test keeps "123" from starting with a comma.
// Zero takes the plural.
std::string CountText(uint64_t count, const char* singular, const char* plural) {
  if (count == 1) return std::string("1 ") + singular;
  std::string digits = std::to_string(count);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped + " " + plural;
}

// A text search, not a parser: it takes the first quoted match of the key at any depth. A missing
// key and a value that is not a string both give "", so callers cannot tell them from an empty
// value.
std::string JsonStringValue(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  // The 2 covers the key's quotes, so a colon inside the key itself is not taken for the
  // separator.
  size_t colon = json.find(':', at + key.size() + 2);
  if (colon == std::string::npos) return "";
  size_t i = json.find_first_not_of(" \t\n\r", colon + 1);
  if (i == std::string::npos || json[i] != '"') return "";
  std::string value;
  for (i++; i < json.size() && json[i] != '"'; i++) {
    char c = json[i];
    if (c != '\\' || i + 1 == json.size()) {
      value += c;  // a backslash that ends the text stands for itself
      continue;
    }
    // Stepping onto the escaped character here keeps an escaped quote from ending the loop.
    char e = json[++i];
    if (e == 'n') {
      value += '\n';
    } else if (e == 't') {
      value += '\t';
    } else if (e == 'u' && i + 4 < json.size() && IsHex(json[i + 1]) && IsHex(json[i + 2]) &&
               IsHex(json[i + 3]) && IsHex(json[i + 4])) {
      unsigned cp = 0;
      for (int k = 1; k <= 4; k++) cp = cp * 16 + HexValue(json[i + k]);
      AppendUtf8(value, cp);
      i += 4;
    } else {
      // Also \u without four hex digits: the letter u, the rest read as text.
      value += e;
    }
  }
  return value;
}

std::string DescribeGameMod(const ModEntry& entry) {
  if (entry.path.empty()) return "no mod files found: a mod has romfs, exefs or a code patch";
  const std::string& root = entry.path;
  std::string romfs = Join(root, "romfs"), romfs_ext = Join(root, "romfs_ext");
  int music = CountFilesByExtension(romfs, kMusicExtensions);
  // This total includes the music, which is subtracted below: 12 files with 3 tracks read "9
  // files, 3 music tracks".
  int all = CountFilesByExtension(romfs, {});
  int patches = CountFilesByExtension(romfs_ext, kFilePatchExtensions);
  int removed = CountFilesByExtension(romfs_ext, kRemovedFileExtensions);

  std::vector<std::string> pieces;
  // The two walks may see the tree change between them.
  if (all > music) pieces.push_back(CountText(uint64_t(all - music), "file", "files"));
  if (music > 0) pieces.push_back(CountText(uint64_t(music), "music track", "music tracks"));
  if (patches > 0) pieces.push_back(CountText(uint64_t(patches), "file patch", "file patches"));
  if (removed > 0) pieces.push_back(CountText(uint64_t(removed), "file removed", "files removed"));
  if (ModHasExefsFile(root, "code.bin")) pieces.push_back("new game code");
  if (ModHasExefsFile(root, "code.ips") || ModHasExefsFile(root, "code.bps"))
    pieces.push_back("code patch");
  if (PathExists(Join(root, "exheader.bin"))) pieces.push_back("exheader");
  if (pieces.empty()) return "changes nothing in the game";

  std::string joined;
  for (const std::string& p : pieces) joined += (joined.empty() ? "" : ", ") + p;
  // Read only once something was found, so a folder with just this file still reads "changes
  // nothing in the game".
  std::string patcher = ReadTextFile(Join(root, "patcher.json"));
  if (patcher.empty()) return joined;
  std::string seed = JsonStringValue(patcher, "GUI_MSG_NEW_FILE_CREATION");
  return (seed.empty() ? std::string("Randovania seed") : "Randovania seed " + seed) +
         ", for a new file: " + joined;
}

std::string DescribeTexturePack(const ModEntry& entry) {
  int n = CountFilesByExtension(entry.path, TextureFileExtensions());
  std::string text = n > 0 ? CountText(uint64_t(n), "texture", "textures") : "no textures found";
  if (entry.included) text += ", included with the game";
  std::string description = FindPackDescription(entry.path);
  if (description.empty()) return text;
  std::string json = ReadTextFile(description);
  std::string author = JsonStringValue(json, "author");
  std::string version = JsonStringValue(json, "version");
  // "unknown" here and "1.0.0" below count as not filled in and are left out.
  if (!author.empty() && author != "unknown") text += ", by " + author;
  if (!version.empty() && version != "1.0.0") text += ", v" + version;
  return text;
}

std::string TextureDumpFolder() {
  // Sixteen hex digits and the terminator need 17 bytes.
  char id[24];
  snprintf(id, sizeof id, "%016" PRIX64, dump_program_of_region(native_game_region.load()));
  return ModsBaseFolder() + "dump/textures/" + id + "/";
}
