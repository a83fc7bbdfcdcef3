// Texture dumping: every texture the renderers draw with is written once per
// dump generation as a PNG named by its texture hash, into a folder that is
// itself a ready texture pack.
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "mods/texture_pack_internal.h"

namespace {

// Turns textures offered by the drawing side into PNG files in the dump folder. SetTextureDumping
// readies the folder, clears the records of what was seen and starts the workers; TexturePackDump
// then copies new textures into a queue, and RunTextureDumpJob hashes, de-tiles and writes them on
// a worker. Duplicates are cut twice, by lookup key before the copy and by content hash before the
// file is made. The queue and both records are shared under the lock of TexturePackShared, which
// is dropped for copying, hashing and file work.
constexpr uint32_t kFailuresNamed = 4;

using Held = std::unique_lock<TexturePackMutex>;

// Writes bytes to path through "<path><tmp_suffix>" and a rename; nothing is
// left under either name on a failure.
bool WriteFileReplacing(const std::string& path, const char* tmp_suffix, const void* data,
                        size_t size) {
  std::string tmp = path + tmp_suffix;
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  // The call stands left of the && so that the file is flushed and closed even after an earlier
  // step failed. Only a fully written file is renamed, so an older one at path stays whole until
  // then.
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

std::string PackJsonText(bool flip, bool new_hash) {
  std::string t;
  t += "{\n";
  t += "    \"author\": \"Quillmere\",\n";
  t += "    \"version\": \"1.0.0\",\n";
  t += "    \"description\": \"Textures dumped from Brambleton\",\n";
  t += "    \"options\": {\n";
  t += std::string("        \"flip_png_files\": ") + (flip ? "true" : "false") + ",\n";
  t += std::string("        \"use_new_hash\": ") + (new_hash ? "true" : "false") + "\n";
  t += "    }\n";
  t += "}\n";
  return t;
}

// v & (v - 1) clears the lowest set bit: 64 & 63 is 0, while 96 & 95 leaves 64.
bool PowerOfTwoFrom8(uint32_t v) { return v >= 8 && (v & (v - 1)) == 0; }

// The picture as a PNG in memory; flip writes the guest's first row first.
bool EncodePng(const std::vector<uint8_t>& picture, uint32_t w, uint32_t h, bool flip,
               std::vector<uint8_t>* out) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_int_32 stride = png_int_32(w * 4);
  // A negative stride tells libpng that the rows are stored bottom up, so the buffer's first row
  // becomes the last row of the PNG.
  if (!flip) stride = -stride;
  png_alloc_size_t size = 0;
  // Without a buffer libpng only reports the size needed; the second call writes and sets size to
  // what it used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.data(), stride, nullptr)) {
    return false;
  }
  out->resize(size);
  bool ok = png_image_write_to_memory(&image, out->data(), &size, 0, picture.data(), stride,
                                      nullptr) != 0;
  out->resize(size);
  return ok;
}

}  // namespace

void SetTextureDumping(bool on) {
  TexturePackShared& s = TexturePackState();
  if (!on) {
    if (s.dumping.exchange(false)) {
      TextureDumpGeneration.store(0);
      fprintf(stderr, "qm: texture dumping off (%u textures dumped)\n", s.dumped.load());
    }
    return;
  }
  if (s.dumping.load()) return;
  if (s.dump_folder.empty()) s.dump_folder = TextureDumpFolder();
  if (!s.dump_folder.empty() && s.dump_folder.back() != '/') s.dump_folder += '/';
  std::error_code ec;
  std::filesystem::create_directories(s.dump_folder, ec);
  struct stat st;
  if (ec || stat(s.dump_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "qm: could not make %s for dumping textures\n", s.dump_folder.c_str());
    return;
  }
  std::string pack_json = s.dump_folder + "pack.json";
  if (stat(pack_json.c_str(), &st) != 0) {
    // A pack.json that cannot be written costs only the options: dumping goes on.
    std::string text = PackJsonText(TexturePackFlipPngFiles(), TexturePackUseNewHash());
    WriteFileReplacing(pack_json, ".tmp", text.data(), text.size());
  }
  {
    Held held(s.lock);
    // Forgetting both records lets textures from an earlier round be offered and hashed again.
    s.dump_keys_seen.clear();
    s.dump_hashes_seen.clear();
    StartTexturePackWorkersLocked(s);
  }
  s.dumping.store(true);
  // 0 stands for off and the counter keeps rising, so turning dumping on, off and on gives 1, 0
  // and 2.
  TextureDumpGeneration.store(++s.dump_counter);
  fprintf(stderr, "qm: dumping textures to %s\n", s.dump_folder.c_str());
}

void TexturePackDump(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format,
                     uint64_t id) {
  TexturePackShared& s = TexturePackState();
  if (!s.dumping.load(std::memory_order_relaxed) || format > 13 || !PowerOfTwoFrom8(width) ||
      !PowerOfTwoFrom8(height)) {
    return;
  }
  uint64_t size = TextureGuestBytes(width, height, format);
  if (!data || !TextureSpanReadable(data, size)) return;
  uint64_t key = TextureLookupKey(id, width, height, format);
  {
    Held held(s.lock);
    if (s.dump_keys_seen.count(key)) return;
    // Past the queue's share of memory the offer is dropped unmarked.
    if (s.dump_queue_bytes + size > s.limits.queue_bytes) return;
  }
  TextureJob job = CopyTextureJob(key, data, width, height, format, size);
  Held held(s.lock);
  // The lock was dropped for the copy, so another thread may have queued the same key meanwhile;
  // the first to insert it wins.
  if (!s.dump_keys_seen.insert(key).second) return;
  s.dump_queue_bytes += size;
  s.dump_queue.push_back(std::move(job));
  s.wake.notify_one();
}

uint32_t TexturesDumpedCount() { return TexturePackState().dumped.load(); }

// Called with the lock held and dump_queue not empty; returns with the lock held.
void RunTextureDumpJob(TexturePackShared& s, Held& held) {
  TextureJob job = std::move(s.dump_queue.front());
  s.dump_queue.pop_front();
  s.dump_queue_bytes -= job.bytes.size();
  held.unlock();
  struct Relock {  // the copy goes first, then the lock comes back, on every path
    Held& held;
    ~Relock() { held.lock(); }
  } relock{held};
  TextureJob mine = std::move(job);
  if (!s.dumping.load()) return;

  uint64_t hash = TexturePackUseNewHash()
                      ? CityHash64(mine.bytes.data(), mine.bytes.size())
                      : TextureLegacyHash(mine.bytes.data(), mine.width, mine.height, mine.format);
  {
    // The caller's lock is open here, so a second lock object guards the set and is gone before
    // the slow work. Textures with different lookup keys but the same bytes meet at this test.
    Held again(s.lock);
    if (!s.dump_hashes_seen.insert(hash).second) return;
  }
  char name[80];
  snprintf(name, sizeof name, "tex1_%ux%u_%016llX_%d_mip0.png", mine.width, mine.height,
           (unsigned long long)hash, int(mine.format));
  std::string path = s.dump_folder + name;
  struct stat st;
  // A file that is already there counts as dumped and is not written over, so changes made to it
  // survive.
  if (lstat(path.c_str(), &st) == 0) {
    s.dumped.fetch_add(1);
    return;
  }
  std::vector<uint8_t> picture(size_t(mine.width) * mine.height * 4);
  DetileTexture(mine.bytes.data(), mine.width, mine.height, mine.format, true, false,
                picture.data());
  std::vector<uint8_t> png;
  if (EncodePng(picture, mine.width, mine.height, TexturePackFlipPngFiles(), &png) &&
      WriteFileReplacing(path, ".part", png.data(), png.size())) {
    s.dumped.fetch_add(1);
  } else if (s.dump_failures.fetch_add(1) < kFailuresNamed) {
    // fetch_add returns the count before the add, so 0 to 3 pass and four failures are named.
    fprintf(stderr, "qm: could not write %s\n", path.c_str());
  }
}
