// Mod folders, the game-mod list with its order in settings.ini, and the
// start-time choice of the active mods and packs.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "mods/mods.h"
#include "mods/mods_internal.h"
#include "settings/settings.h"

// Merges what lies on disk with what the settings file remembers. Folder names are scanned,
// sorted, put into the saved order and turned into ModEntry lists, which are built anew on each
// request rather than cached. A menu edit takes such a list, changes it and writes the whole of it
// back, so the next request sees the change. StartGameMods freezes the choice for the run in
// g_active, which later edits leave alone. SetModPaths has to run before all this, because the
// folders and the settings file are found through g_paths.
const char* const kGameModsSection = "game_mods";
const char* const kTexturePacksSection = "texture_packs";

namespace {

// Set once at start, read-only afterwards (the scanner thread reads them too).
struct ModPaths {
  std::string base;      // absolute, normal, ending in "/"
  std::string settings;  // settings.ini as given
  std::string program;   // the executable's folder as given
};
ModPaths g_paths;

// Written once by StartGameMods before any thread that reads them starts.
struct ActiveSet {
  std::vector<std::string> mod_paths;
  std::string summary;
};
ActiveSet g_active;

// Any of these directly in a folder makes it a mod's root.
const char* const kModMarkerNames[] = {"romfs",        "romfs_ext",  "exefs",
                                       "code.bin",     "code.ips",   "code.bps",
                                       "exheader.bin", "banner.bnr", "icon.bin"};
// Levels searched below the mod's own folder: with 3, the content may sit in mod/a/b/c/ but not in
// mod/a/b/c/d/. The limit also ends the search when a link leads back to a parent, since the
// listing follows links to folders.
constexpr int kRootSearchDepth = 3;

// Names differing only in ASCII case compare as equal, and a name that is the start of another
// comes first: "Mod" < "mod2". Letters are compared as unsigned, so UTF-8 bytes sort after ASCII.
bool FoldedLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    unsigned char x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The path is returned even when the folder could not be made; callers get no sign of the failure.
std::string MakeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return path;
}

// The folder must end in "/", as the marker is appended directly. A marker counts whether it is a
// file or a folder.
bool IsModRoot(const std::string& folder) {
  for (const char* marker : kModMarkerNames) {
    if (PathExists(folder + marker)) return true;
  }
  return false;
}

// Depth first in name order, so a/deep/romfs wins over b/romfs.
std::string FindRootBelow(const std::string& folder, int levels_left) {
  if (levels_left == 0) return "";
  for (const std::string& sub : ListFolderSorted(folder)) {
    std::string candidate = folder + sub + "/";
    if (IsModRoot(candidate)) return candidate;
    std::string deeper = FindRootBelow(candidate, levels_left - 1);
    if (!deeper.empty()) return deeper;
  }
  return "";
}

std::string FindModRoot(const std::string& mod_folder) {
  if (IsModRoot(mod_folder)) return mod_folder;
  return FindRootBelow(mod_folder, kRootSearchDepth);
}

}  // namespace

void SetModPaths(const char* base, const char* settings_path, const char* exe_dir) {
  std::error_code ec;
  // Null arguments become empty strings. The base is normalised as text only, so "a/../b" becomes
  // "b" without checking whether a is a link.
  std::filesystem::path abs = std::filesystem::absolute(base ? base : "", ec);
  g_paths.base = ec ? std::string() : abs.lexically_normal().string();
  // The folder functions append "mods/..." directly and rely on this slash.
  if (!g_paths.base.empty() && g_paths.base.back() != '/') g_paths.base += '/';
  g_paths.settings = settings_path ? settings_path : "";
  g_paths.program = exe_dir ? exe_dir : "";
}

const std::string& ModSettingsPath() { return g_paths.settings; }
const std::string& ModProgramFolder() { return g_paths.program; }
std::string ModsBaseFolder() { return g_paths.base; }
std::string GameModsFolder() { return MakeFolder(g_paths.base + "mods/game/"); }
std::string TexturePacksFolder() { return MakeFolder(g_paths.base + "mods/textures/"); }

std::vector<std::string> ListFolderSorted(const std::string& folder) {
  std::vector<std::string> names;
  FolderReader reader(folder);
  std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  const char* name;
  unsigned char type;
  // A read error ends the listing with what was read so far.
  while (reader.Next(&name, &type)) {
    bool is_dir = type == DT_DIR;
    // The entry type alone does not settle these two cases. stat follows the link, so a link to a
    // folder is listed and a broken one is dropped.
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st;
      is_dir = stat((prefix + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) names.emplace_back(name);
  }
  // Names equal but for case keep the order the file system gave them.
  std::stable_sort(names.begin(), names.end(), FoldedLess);
  return names;
}

ModListSettings ReadModListSettings(const std::string& section) {
  ModListSettings s;
  // With no settings file both lists stay empty, which leaves all entries enabled and in name
  // order.
  if (g_paths.settings.empty()) return s;
  IniDocument doc = IniDocument::Load(g_paths.settings);
  s.order = doc.GetStringList(section, "order");
  s.disabled = doc.GetStringList(section, "disabled");
  return s;
}

// Names {a, b, c, d} with order {c, x, a, c} give {b, d, c, a}: b and d are new and go first, x is
// not found, and the second c was already used up. New arrivals thus take precedence over
// everything already ordered.
std::vector<std::string> ArrangeListNames(
    const std::vector<std::string>& names, const std::vector<std::string>& order,
    const std::function<void(std::vector<std::string>&)>& sort_new) {
  std::unordered_set<std::string> ordered(order.begin(), order.end());
  std::vector<std::string> result;
  for (const std::string& n : names) {
    if (!ordered.count(n)) result.push_back(n);
  }
  if (sort_new) sort_new(result);
  // Names of the order key select among the found names only, never form a
  // path; a hand-edited key naming one twice gives one entry.
  std::unordered_set<std::string> found(names.begin(), names.end());
  for (const std::string& n : order) {
    // erase returns 1 only the first time a found name is met, which handles unknown and repeated
    // names in one test.
    if (found.erase(n)) result.push_back(n);
  }
  return result;
}

// Both keys are replaced by what the list holds. A name whose folder has gone is therefore
// forgotten, and if the folder returns it counts as new: first in the list and enabled.
bool SaveModList(const std::string& section, const std::vector<ModEntry>& list) {
  std::vector<std::string> order, disabled;
  for (const ModEntry& e : list) {
    order.push_back(e.name);
    if (!e.enabled) disabled.push_back(e.name);
  }
  // Loaded afresh so the other sections, keys and comments survive.
  IniDocument doc = IniDocument::Load(g_paths.settings);
  doc.SetStringList(section, "order", order);
  doc.SetStringList(section, "disabled", disabled);
  if (g_paths.settings.empty() || !doc.Save()) {
    fprintf(stderr, "qm: could not write %s\n", g_paths.settings.c_str());
    return false;
  }
  return true;
}

void SwitchListEntry(std::vector<ModEntry> list, const std::string& section,
                     const std::string& name, bool enabled) {
  for (ModEntry& e : list) {
    if (e.name == name) e.enabled = enabled;
  }
  SaveModList(section, list);
}

void MoveListEntry(std::vector<ModEntry> list, const std::string& section, const std::string& name,
                   int delta) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const ModEntry& e) { return e.name == name; });
  if (it == list.end()) return;
  // Signed 64-bit positions let a move off the top show as -1 instead of wrapping to a huge index.
  int64_t from = it - list.begin();
  int64_t to = from + delta;
  if (to < 0 || to >= int64_t(list.size())) return;
  // The two entries trade places and nothing between them shifts: delta 2 on the first of {a, b,
  // c} gives {c, b, a}.
  std::swap(list[size_t(from)], list[size_t(to)]);
  SaveModList(section, list);
}

// A mod without a recognisable root stays in the list with an empty path, so it can still be
// shown, switched and moved; users of the path must test for that. Each call walks the mod folders
// again.
std::vector<ModEntry> ListGameMods() {
  std::string folder = GameModsFolder();
  std::vector<std::string> names = ListFolderSorted(folder);
  ModListSettings settings = ReadModListSettings(kGameModsSection);
  std::unordered_set<std::string> disabled(settings.disabled.begin(), settings.disabled.end());
  std::vector<ModEntry> list;
  for (std::string& name : ArrangeListNames(names, settings.order, nullptr)) {
    ModEntry e;
    e.path = FindModRoot(folder + name + "/");
    e.enabled = !disabled.count(name);
    // Moved only after the path and the disabled lookup have used the name.
    e.name = std::move(name);
    list.push_back(std::move(e));
  }
  return list;
}

void SaveGameModList(const std::vector<ModEntry>& list) { SaveModList(kGameModsSection, list); }

void SetGameModEnabled(const std::string& name, bool enabled) {
  SwitchListEntry(ListGameMods(), kGameModsSection, name, enabled);
}

void MoveGameMod(const std::string& name, int delta) {
  MoveListEntry(ListGameMods(), kGameModsSection, name, delta);
}

void StartGameMods(bool texture_pack_given) {
  // Cleared first so that a repeated call does not add the same mods twice. The paths are then
  // stored in list order, which is their precedence.
  g_active.mod_paths.clear();
  for (const ModEntry& e : ListGameMods()) {
    if (!e.enabled || e.path.empty()) continue;
    fprintf(stderr, "qm: game mod %s\n", e.path.c_str());
    g_active.mod_paths.push_back(e.path);
  }
  // Packs named on the command line replace the list for this run.
  if (!texture_pack_given) {
    for (const ModEntry& e : ListTexturePacks()) {
      if (e.enabled) TexturePackAdd(e.path.c_str());
    }
  }
  // A copy of the text as it stands now; BuildModsSummary called later follows menu edits, this
  // one does not.
  g_active.summary = BuildModsSummary();
}

void StartGameModsEntry(int texture_pack_given) { StartGameMods(texture_pack_given != 0); }

const std::vector<std::string>& ActiveGameModPaths() { return g_active.mod_paths; }
const std::string& ModsSummaryText() { return g_active.summary; }

// One line per enabled entry, mods before packs: mod A with its romfs directly inside and base
// "/u/" gives "mod:/u/mods/game/A/", a pack just its name. Swapping two enabled mods changes the
// text, while switching a mod without a root does not.
std::string BuildModsSummary() {
  std::string text;
  for (const ModEntry& e : ListGameMods()) {
    if (e.enabled && !e.path.empty()) text += "mod:" + e.path + "\n";
  }
  for (const ModEntry& e : ListTexturePacks()) {
    if (e.enabled) text += e.name + "\n";
  }
  return text;
}
