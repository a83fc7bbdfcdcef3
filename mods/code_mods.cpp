// What the enabled game mods change of the game's code at boot: a mod's own
// ExHeader, a whole replacement code.bin, and IPS and BPS patches over the code.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/mods.h"
#include "mods/patches_internal.h"

namespace {

// An ExHeader is 2 KiB; a file this size is no ExHeader and is not read.
constexpr uint64_t kExheaderFileLimit = uint64_t(16) << 20;
// A BPS may carry every byte of new code besides its actions.
constexpr uint64_t kPatchFileLimit = uint64_t(256) << 20;

struct PatchFile {
  std::string path;
  bool bps;
};

// Within one mod, in the order they apply.
constexpr struct {
  const char* name;
  bool bps;
} kPatchNames[] = {
    {"exefs/code.ips", false},
    {"exefs/code.bps", true},
    {"code.ips", false},
    {"code.bps", true},
};

bool RegularFileLargerThan(const std::string& path, uint64_t limit) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit;
}

int DoesNotFit(const std::string& path) {
  fprintf(stderr, "qm: %s does not fit the game's code\n", path.c_str());
  return -1;
}

}  // namespace

int LoadModExheaderFrom(const std::vector<std::string>& roots, uint8_t* buffer, uint32_t capacity) {
  std::vector<uint8_t> bytes;
  for (const std::string& root : roots) {
    const std::string path = root + "exheader.bin";
    if (!ReadFileBytes(path.c_str(), bytes, kExheaderFileLimit) || bytes.size() < 512) continue;
    memcpy(buffer, bytes.data(), std::min<size_t>(bytes.size(), capacity));
    fprintf(stderr, "qm: exheader from %s\n", root.c_str());
    return 1;
  }
  return 0;
}

int LoadModCodeFrom(const std::vector<std::string>& roots, uint8_t** code, uint32_t* size,
                    uint32_t max_size) {
  if (roots.empty()) return 0;
  // The boot's buffer holds the code and the room after it (the BSS); nothing
  // handed back may be longer than that.
  const uint64_t code_size = *size;
  const uint64_t carried = std::max<uint64_t>(max_size, code_size);
  const uint64_t room = carried - code_size;

  std::vector<uint8_t> work;
  uint64_t new_size = code_size;
  bool replaced = false;
  for (size_t m = 0; m < roots.size() && !replaced; ++m) {
    for (const char* name : {"exefs/code.bin", "code.bin"}) {
      const std::string path = roots[m] + name;
      if (!ReadFileBytes(path.c_str(), work, carried)) {
        if (RegularFileLargerThan(path, carried)) return DoesNotFit(path);
        continue;
      }
      fprintf(stderr, "qm: code.bin from %s (%zu bytes)\n", roots[m].c_str(), work.size());
      // The read stops at what the boot holds. A file longer than the game's
      // code takes that much of the room; the rest stays room for patches.
      new_size = work.size();
      work.resize(std::min(work.size() + room, carried), 0);
      replaced = true;
      break;
    }
  }

  std::vector<PatchFile> patches;
  for (auto root = roots.rbegin(); root != roots.rend(); ++root) {
    for (const auto& p : kPatchNames) {
      std::string path = *root + p.name;
      if (PathExists(path)) patches.push_back({std::move(path), p.bps});
    }
  }
  // Every BPS applies to the code as it was made for, before any IPS changes it.
  std::stable_partition(patches.begin(), patches.end(), [](const PatchFile& p) { return p.bps; });
  if (patches.empty() && !replaced) return 0;

  if (!replaced) work.assign(*code, *code + carried);
  std::vector<uint8_t> patch;
  for (const PatchFile& p : patches) {
    bool applied = ReadFileBytes(p.path.c_str(), patch, kPatchFileLimit) &&
                   (p.bps ? ApplyBpsPatch(patch, work, carried) : ApplyIpsPatch(patch, work));
    if (!applied) return DoesNotFit(p.path);
    fprintf(stderr, "qm: code patched by %s\n", p.path.c_str());
  }
  // Bytes a patch wrote into the room after the old end reach guest memory too.
  if (!patches.empty()) new_size = work.size();

  auto* out = static_cast<uint8_t*>(malloc(work.empty() ? 1 : work.size()));
  if (!out) return -1;
  if (!work.empty()) memcpy(out, work.data(), work.size());
  free(*code);
  *code = out;
  *size = uint32_t(new_size);
  return 1;
}

int LoadModExheader(uint8_t* buffer, uint32_t capacity) {
  return LoadModExheaderFrom(ActiveGameModPaths(), buffer, capacity);
}

int LoadModCode(uint8_t** code, uint32_t* size, uint32_t max_size) {
  return LoadModCodeFrom(ActiveGameModPaths(), code, size, max_size);
}
