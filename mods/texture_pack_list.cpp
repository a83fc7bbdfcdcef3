// Texture pack discovery (user packs and the packs that come with the
// program) and the pack list, the twin of the game-mod list.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "mods/mods.h"
#include "mods/mods_internal.h"

namespace {

// True when the folder holds, directly, a regular file (links followed) with a
// texture extension. Stops at the first one.
bool HoldsImages(const std::string& folder) {
  FolderReader reader(folder);
  const char* name;
  unsigned char type;
  while (reader.Next(&name, &type)) {
    if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;
    if (!HasExtension(name, TextureFileExtensions())) continue;
    struct stat st;
    if (type == DT_REG || (stat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)))
      return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& TextureFileExtensions() {
  static const std::vector<std::string> exts = {".png", ".dds", ".ktx"};
  return exts;
}

bool HasExtension(const std::string& file_name, const std::vector<std::string>& exts) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  size_t len = file_name.size() - dot;
  for (const std::string& ext : exts) {
    if (ext.size() != len) continue;
    size_t i = 0;
    while (i < len && AsciiLower(file_name[dot + i]) == (unsigned char)ext[i]) i++;
    if (i == len) return true;
  }
  return false;
}

void WalkFolderTree(const std::string& folder, const std::function<bool(const WalkEntry&)>& visit) {
  struct Pending {
    std::string path;
    int depth;
  };
  std::vector<Pending> stack{{folder.empty() || folder.back() == '/' ? folder : folder + "/", 0}};
  bool top = true;
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    FolderReader reader(cur.path);
    if (!reader.Opened()) {
      // Folders it may not read are skipped; anything else ends the walk.
      if (top || reader.Error() != EACCES) return;
      continue;
    }
    top = false;
    const char* name;
    unsigned char type;
    while (reader.Next(&name, &type)) {
      std::string path = cur.path + name;
      bool regular = type == DT_REG;
      bool enter = type == DT_DIR;
      bool directory = enter, link = type == DT_LNK;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        struct stat st;
        // A link to a folder is never entered; a link to a file counts as that file.
        if (type == DT_UNKNOWN && lstat(path.c_str(), &st) == 0) {
          link = S_ISLNK(st.st_mode);
          enter = directory = S_ISDIR(st.st_mode);
          regular = S_ISREG(st.st_mode);
        }
        if (link) {
          bool found = stat(path.c_str(), &st) == 0;
          regular = found && S_ISREG(st.st_mode);
          directory = found && S_ISDIR(st.st_mode);
        }
      }
      if (!visit(WalkEntry{path, name, cur.depth + 1, regular, link, directory})) return;
      if (enter) stack.push_back({path + "/", cur.depth + 1});
    }
    if (reader.Error() != 0) return;
  }
}

int CountFilesByExtension(const std::string& folder, const std::vector<std::string>& exts) {
  int count = 0;
  WalkFolderTree(folder, [&](const WalkEntry& e) {
    if (e.regular && (exts.empty() || HasExtension(e.name, exts))) count++;
    return true;
  });
  return count;
}

std::string IncludedTexturePackFolder() {
  const std::string& program = ModProgramFolder();
  for (const std::string& candidate :
       {program + "textures/", program + "../share/kestrin-recomp/textures/"}) {
    if (!IsDirectory(candidate)) continue;
    char resolved[PATH_MAX];
    if (!realpath(candidate.c_str(), resolved)) return "";
    std::string folder = resolved;
    if (folder.back() != '/') folder += '/';
    return folder;
  }
  return "";
}

std::vector<std::string> FindTexturePacks(const std::string& root) {
  std::vector<std::string> packs;
  for (const std::string& n : ListFolderSorted(root)) {
    std::string dir = root + n;
    // Images and sub-folders are looked for only as far as the answer needs.
    if (PathExists(dir + "/pack.json") || HoldsImages(dir)) {
      packs.push_back(n);
      continue;
    }
    std::vector<std::string> subs = ListFolderSorted(dir);
    if (subs.empty()) {
      packs.push_back(n);
      continue;
    }
    // A collection: each sub-folder is a pack, taken as it is.
    for (const std::string& s : subs) packs.push_back(n + "/" + s);
  }
  return packs;
}

std::vector<ModEntry> ListTexturePacks() {
  std::string user = TexturePacksFolder();
  std::string included = IncludedTexturePackFolder();
  std::vector<std::string> names = FindTexturePacks(user);
  // A user pack shadows an included pack of the same name.
  std::unordered_set<std::string> included_only;
  if (!included.empty()) {
    std::unordered_set<std::string> user_names(names.begin(), names.end());
    for (std::string& n : FindTexturePacks(included)) {
      if (user_names.count(n)) continue;
      included_only.insert(n);
      names.push_back(std::move(n));
    }
  }
  auto folder_of = [&](const std::string& name) {
    return (included_only.count(name) ? included : user) + name + "/";
  };
  ModListSettings settings = ReadModListSettings(kTexturePacksSection);
  // New packs, smallest first: only they are counted, never the named ones.
  auto by_image_count = [&](std::vector<std::string>& fresh) {
    std::vector<std::pair<int, std::string>> counted;
    for (std::string& n : fresh) {
      counted.emplace_back(CountFilesByExtension(folder_of(n), TextureFileExtensions()),
                           std::move(n));
    }
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < counted.size(); i++) fresh[i] = std::move(counted[i].second);
  };
  std::unordered_set<std::string> disabled(settings.disabled.begin(), settings.disabled.end());
  std::vector<ModEntry> list;
  for (std::string& name : ArrangeListNames(names, settings.order, by_image_count)) {
    ModEntry e;
    e.path = folder_of(name);
    e.enabled = !disabled.count(name);
    e.included = included_only.count(name) != 0;
    e.name = std::move(name);
    list.push_back(std::move(e));
  }
  return list;
}

void SaveTexturePackList(const std::vector<ModEntry>& list) {
  SaveModList(kTexturePacksSection, list);
}

void SetTexturePackEnabled(const std::string& name, bool enabled) {
  SwitchListEntry(ListTexturePacks(), kTexturePacksSection, name, enabled);
}

void MoveTexturePack(const std::string& name, int delta) {
  MoveListEntry(ListTexturePacks(), kTexturePacksSection, name, delta);
}
