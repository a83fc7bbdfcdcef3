// Texture pack registration: the process-wide index from texture hash to the
// PNG file that replaces it, and the first pack's options.
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/mods_internal.h"
#include "mods/texture_pack_internal.h"

namespace {

struct IndexedTexture {
  std::string path;
  uint64_t pack;  // registration number of the pack that supplied it
};

struct PackIndex {
  std::unordered_map<uint64_t, IndexedTexture> textures;
  std::vector<std::string> folders;
  bool use_new_hash = false;
  bool flip_png_files = true;
};

// Never destroyed: workers read it until the process ends.
PackIndex& Index() {
  static PackIndex* index = new PackIndex;
  return *index;
}

// Alternative names that some textures go by: {hash, first, second}.
constexpr uint64_t kAliases[9][3] = {
    {0x0FF65C8E661011ECull, 0x56FE01C8009B7DD6ull, 0xFF6F671C72BFFFBDull},
    {0x1FD6F94901729614ull, 0x6D4B30277557A3CBull, 0x1B8721A987DB59D7ull},
    {0x22696E785E259786ull, 0x0A535304AFA8FF72ull, 0x4AD910FA88999906ull},
    {0x6E0391D509FEC4DEull, 0x47A85B5F586311D5ull, 0x5CBC7999B9277E5Bull},
    {0x9AEE430EC9AF4DA7ull, 0x98FECB9CBB1B53ABull, 0xF719232EB8B36E7Eull},
    {0xCAFAFD8ABE93EC4Bull, 0xD69D91D5805083CFull, 0x8CBB99E9708B35AEull},
    {0xD04F0586B12CBAB5ull, 0xE964A30BE89A69E6ull, 0xFCDCC2C7F4228F05ull},
    {0xD18E646E9775E0CCull, 0x159B71CD9086BEDCull, 0xF6FDF25679B2B316ull},
    {0xD6A7A5871C01ED1Full, 0x899A8FC266947786ull, 0x0E0A2E641CA605A1ull},
};

bool ParseDecimal(const char*& p, uint32_t* out) {
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + uint64_t(*p - '0');
    if (v > UINT32_MAX) return false;
    ++p;
  }
  *out = uint32_t(v);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex64(const char*& p, uint64_t* out) {
  uint64_t v = 0;
  int n = 0;
  for (int d; (d = HexDigit(*p)) >= 0; ++p) {
    if (++n > 16) return false;
    v = v << 4 | uint64_t(d);
  }
  *out = v;
  return n > 0;
}

bool NameEndsWith(const char* s, size_t n, const char* tail) {
  size_t t = strlen(tail);
  return n >= t && memcmp(s + n - t, tail, t) == 0;
}

// A texture file name: ".png" in lower case, the four numbers, and no lower
// mip level.
bool IsTextureFile(const char* name, TextureFileName* parsed) {
  size_t n = strlen(name);
  if (n <= 4 || !NameEndsWith(name, n, ".png")) return false;
  if (!ParseTextureFileName(name, parsed)) return false;
  const char* mip = strstr(name, "_mip");
  return !mip || strncmp(mip, "_mip0.", 6) == 0;
}

// A link counts only when it resolves to somewhere inside the pack: a pack
// from the internet must not serve files from elsewhere on the machine.
bool LinkStaysInside(const std::string& path, const std::string& root_real) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return false;
  size_t n = root_real.size();
  return strncmp(buf, root_real.c_str(), n) == 0 && (buf[n] == '/' || root_real == "/");
}

struct PackWalk {
  std::string root_real;  // resolved, for the link test
  std::string pack_json;
  int pack_json_depth = INT_MAX;
  uint64_t number = 0;
};

// Every texture file of the pack, in the order the file system lists them;
// the shallowest pack.json is remembered.
void WalkPack(const std::string& root, PackWalk& w) {
  PackIndex& index = Index();
  // Paths come as the folder exactly as passed in, joined with the place in the pack.
  WalkFolderTree(root, [&](const WalkEntry& e) {
    if (!e.regular) return true;
    if (e.link && !LinkStaysInside(e.path, w.root_real)) return true;
    if (strcmp(e.name, "pack.json") == 0) {
      if (e.depth < w.pack_json_depth) {
        w.pack_json = e.path;
        w.pack_json_depth = e.depth;
      }
      return true;
    }
    TextureFileName parsed;
    if (!IsTextureFile(e.name, &parsed) || index.textures.count(parsed.hash)) return true;
    index.textures.emplace(parsed.hash, IndexedTexture{e.path, w.number});
    return true;
  });
}

}  // namespace

namespace {

// Past "tex1_<width>x<height>", or null.
const char* ParseSize(const char* name, uint32_t* width, uint32_t* height) {
  if (strncmp(name, "tex1_", 5) != 0) return nullptr;
  const char* p = name + 5;
  if (!ParseDecimal(p, width) || *p++ != 'x') return nullptr;
  return ParseDecimal(p, height) ? p : nullptr;
}

}  // namespace

bool ParseTextureFileSize(const char* name, uint32_t* width, uint32_t* height) {
  return ParseSize(name, width, height) != nullptr;
}

bool ParseTextureFileName(const char* name, TextureFileName* out) {
  TextureFileName f;
  const char* p = ParseSize(name, &f.width, &f.height);
  if (!p || *p++ != '_') return false;
  if (!ParseHex64(p, &f.hash) || *p++ != '_') return false;
  if (!ParseDecimal(p, &f.format)) return false;
  *out = f;
  return true;
}

bool PackJsonBool(const std::string& text, const char* key, bool def) {
  std::string quoted = std::string("\"") + key + "\"";
  size_t at = text.find(quoted);
  if (at == std::string::npos) return def;
  size_t colon = text.find(':', at);
  if (colon == std::string::npos) return def;
  size_t v = text.find_first_not_of(" \t\n\r", colon + 1);
  if (v == std::string::npos) return def;
  if (text.compare(v, 4, "true") == 0) return true;
  if (text.compare(v, 5, "false") == 0) return false;
  return def;
}

int TexturePackAdd(const char* folder) {
  struct stat st;
  if (!folder || stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "qm: texture pack %s not found\n", folder ? folder : "");
    return -1;
  }
  PackIndex& index = Index();
  size_t before = index.textures.size();
  PackWalk walk;
  char real[PATH_MAX];
  walk.root_real = realpath(folder, real) ? real : folder;
  walk.number = index.folders.size();
  WalkPack(folder, walk);

  const char* suffix = "";
  if (index.folders.empty()) {
    index.use_new_hash = false;
    index.flip_png_files = true;
    if (!walk.pack_json.empty()) {
      std::string text = ReadTextFile(walk.pack_json);
      index.use_new_hash = PackJsonBool(text, "use_new_hash", false);
      index.flip_png_files = PackJsonBool(text, "flip_png_files", true);
    }
    suffix = index.use_new_hash ? " (new hash)" : " (legacy hash)";
  }
  index.folders.push_back(folder);
  fprintf(stderr, "qm: texture pack %s: %zu textures%s\n", folder, index.textures.size() - before,
          suffix);
  return 0;
}

uint64_t ResolveTextureHash(uint64_t hash) {
  const auto& textures = Index().textures;
  auto own = textures.find(hash);
  uint64_t r = own != textures.end() ? hash : 0;
  uint64_t r_pack = own != textures.end() ? own->second.pack : 0;
  for (const auto& row : kAliases) {
    if (row[0] != hash) continue;
    for (int i = 1; i <= 2; ++i) {
      auto alt = textures.find(row[i]);
      if (alt == textures.end()) continue;
      if (r == 0 || alt->second.pack < r_pack) {
        r = row[i];
        r_pack = alt->second.pack;
      }
    }
  }
  return r;
}

const std::string* TexturePackFilePath(uint64_t key) {
  const auto& textures = Index().textures;
  auto it = textures.find(key);
  return it == textures.end() ? nullptr : &it->second.path;
}

size_t TexturePackIndexSize() { return Index().textures.size(); }
bool TexturePackUseNewHash() { return Index().use_new_hash; }
bool TexturePackFlipPngFiles() { return Index().flip_png_files; }

void TexturePackIndexReset() { Index() = PackIndex(); }
