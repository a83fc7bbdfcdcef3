// A texture pack folder made from the input: texture files (all holding the
// input's PNG), folders, links that point anywhere and a pack.json. The
// index serves only files inside the pack, links resolved (a texture beside
// the pack that a link names stays out); each name it serves parses back to
// its hash. Every served PNG that reads gives a picture of its header's size
// within the limits, and halving keeps size and pixels in step.
//
// The input's layout is in texpack_input.h.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "mods/texture_pack_internal.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/texpack_input.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMaxSide = 16384;
constexpr uint64_t kMaxPicture = 256ull << 20;
// Pictures above this many texels are not decoded here: each would cost a
// large allocation per run for nothing the smaller ones do not reach.
constexpr uint64_t kDecodeTexels = 1u << 22;
// A texture beside the pack, which links in the pack may name.
constexpr const char* kOutsideName = "tex1_8x8_0123456789ABCDEF_0.png";
constexpr uint64_t kOutsideHash = 0x0123456789ABCDEFull;

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The PNG header's size, when the file has one.
bool png_size(const std::vector<uint8_t>& png, uint64_t* texels) {
  if (png.size() < 24 || memcmp(png.data() + 12, "IHDR", 4) != 0) return false;
  auto be = [&](size_t at) {
    return uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 |
           png[at + 3];
  };
  *texels = uint64_t(be(16)) * be(20);
  return true;
}

void check_served(const std::string& pack, const std::string& pack_real, uint64_t hash,
                  const std::vector<uint8_t>& png) {
  const std::string* path = TexturePackFilePath(hash);
  if (!path) return;
  QM_FUZZ_CHECK(path->compare(0, pack.size() + 1, pack + "/") == 0, "fuzz: %016llx served from %s",
                (unsigned long long)hash, path->c_str());
  const std::string real = resolved(*path);
  QM_FUZZ_CHECK(real.compare(0, pack_real.size() + 1, pack_real + "/") == 0,
                "fuzz: %016llx served from %s, which is %s", (unsigned long long)hash,
                path->c_str(), real.c_str());
  TextureFileName parsed;
  const std::string name = fs::path(*path).filename();
  QM_FUZZ_CHECK(ParseTextureFileName(name.c_str(), &parsed) && parsed.hash == hash,
                "fuzz: %s served as %016llx", name.c_str(), (unsigned long long)hash);

  uint64_t texels = 0;
  if (png_size(png, &texels) && texels > kDecodeTexels) return;
  PackPicture picture;
  if (!ReadPackPng(*path, TexturePackFlipPngFiles(), &picture)) return;
  QM_FUZZ_CHECK(picture.width && picture.height && picture.width <= kMaxSide &&
                    picture.height <= kMaxSide &&
                    uint64_t(picture.width) * picture.height * 4 <= kMaxPicture,
                "fuzz: a %ux%u picture was read", picture.width, picture.height);
  QM_FUZZ_CHECK(picture.pixels.size() == size_t(picture.width) * picture.height * 4,
                "fuzz: %zu bytes for %ux%u", picture.pixels.size(), picture.width, picture.height);
  ShrinkPackPicture(picture, *path, 2);
  QM_FUZZ_CHECK(picture.pixels.size() == size_t(picture.width) * picture.height * 4,
                "fuzz: halved to %zu bytes for %ux%u", picture.pixels.size(), picture.width,
                picture.height);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string outside = qmfuzz::scratch_file("outside");
  fs::create_directories(outside);
  const uint8_t bytes[] = {0x89, 'P', 'N', 'G'};
  qmfuzz::write_file(outside + "/" + kOutsideName, bytes, sizeof bytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qmfuzz::TexpackInput in = qmfuzz::read_texpack_input(data, size);
  static const std::string pack = qmfuzz::scratch_file("pack");
  std::error_code ec;
  fs::remove_all(pack, ec);
  fs::create_directories(pack, ec);
  qmfuzz::lay_out_texpack(in, pack);
  const std::string pack_real = resolved(pack);

  qmfuzz::StderrCapture quiet;
  TexturePackIndexReset();
  QM_FUZZ_CHECK(TexturePackAdd(pack.c_str()) == 0, "fuzz: the pack folder was not taken");
  check_served(pack, pack_real, kOutsideHash, in.png);
  for (const qmfuzz::TexpackEntry& e : in.entries) {
    TextureFileName parsed;
    const std::string name = fs::path(e.name).filename();
    if (ParseTextureFileName(name.c_str(), &parsed)) {
      check_served(pack, pack_real, parsed.hash, in.png);
      check_served(pack, pack_real, ResolveTextureHash(parsed.hash), in.png);
    }
    if (e.kind == qmfuzz::kTexpackJson) {
      const std::string text(e.content.begin(), e.content.end());
      PackJsonBool(text, "use_new_hash", false);
    }
  }
  TexturePackIndexReset();
  return 0;
}
