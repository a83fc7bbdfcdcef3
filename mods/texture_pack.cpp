// Texture pack workers and the renderers' side of texture packs: lookups,
// fetches, uploads and the memory kept for replacements. Slow work (legacy
// hashes, PNG files, GPU textures) happens on a few detached workers so that
// a draw never waits for a file.
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hle/hle.h"
#include "mods/texture_pack_internal.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

// Finds replacement pictures for guest textures, loads them on worker threads and hands them to
// the renderer. TexturePackLookup turns texture data into a pack key, at once or through the hash
// queue; the key's entry then goes from Idle to Queued to Loaded or Failed as RunLoadJob reads the
// PNG. TexturePackFetch hands out the pixels or a ready GPU texture, and TexturePackUploaded must
// follow so that the picture can be trimmed back to Idle. The queues, caches and entries sit in
// one TexturePackShared under its lock, which jobs drop while they hash, read files or create
// textures.
std::atomic<uint32_t> TextureDumpGeneration{0};

namespace {

constexpr uint32_t kMaxPngSide = 16384;
// Limit on the decoded RGBA size: 8192x8192 gives exactly 256 MiB and passes, while 16384x16384
// keeps to the side limit but would need 1 GiB.
constexpr uint64_t kMaxPngPicture = 256ull << 20;
constexpr uint64_t kMaxPngFile = 512ull << 20;
constexpr uint32_t kUnreadableNamed = 8;

using Held = std::unique_lock<TexturePackMutex>;

// The create callback in force: none in the synchronous mode, which is set
// at start, after the renderer may already have registered.
TextureCreateFn ActiveCreate(const TexturePackShared& s) {
  return s.sync.load(std::memory_order_relaxed) ? nullptr : s.create;
}

void Trace(const TexturePackShared& s, uint32_t w, uint32_t h, uint32_t format, uint64_t hash,
           uint64_t key) {
  if (!s.trace.load(std::memory_order_relaxed) || (w < 128 && h < 128)) return;
  char as[32] = "";
  if (key && key != hash) snprintf(as, sizeof as, " as %016llX", (unsigned long long)key);
  fprintf(stderr, "texpack: %s tex1_%ux%u_%016llX_%d.png%s\n", key ? "found  " : "no file", w, h,
          (unsigned long long)hash, int(format), as);
}

// Needs the lock. Only a new key at the limit causes the clearing. If all entries are pending the
// map grows past the limit, since dropping one would let its texture be queued twice.
void CacheLookup(TexturePackShared& s, uint64_t lookup_key, LookupCacheEntry value) {
  if (s.lookups.size() >= s.limits.lookup_entries && !s.lookups.count(lookup_key)) {
    // Resolved answers are cheap to work out again; pending ones have a job
    // on the way that will look for them.
    std::erase_if(s.lookups, [](const auto& kv) { return !kv.second.pending; });
  }
  s.lookups[lookup_key] = value;
}

// Puts the key in the load queue unless it waits there already: one job per
// key at a time. A trimmed entry's key can still wait there from a GPU
// request; that one job then loads the picture.
void PushLoad(TexturePackShared& s, uint64_t key, ReplacementEntry& e) {
  if (e.in_load_queue) return;
  e.in_load_queue = true;
  s.load_queue.push_back(key);
  s.wake.notify_one();
}

// Acts on Idle entries only, so it can be called on each draw: an entry that is queued or loaded
// is left alone, and a Failed one is not read again.
void QueueLoad(TexturePackShared& s, uint64_t key) {
  ReplacementEntry& e = s.entries[key];
  if (e.state != ReplacementState::Idle) return;
  e.state = ReplacementState::Queued;
  PushLoad(s, key, e);
}

// Called with the lock held. A key of 0, meaning no file for this hash, is cached too, so the
// texture is not hashed again on the next draw.
void Resolved(TexturePackShared& s, uint64_t lookup_key, uint32_t w, uint32_t h, uint32_t format,
              uint64_t hash, uint64_t* key_out) {
  uint64_t key = ResolveTextureHash(hash);
  Trace(s, w, h, format, hash, key);
  CacheLookup(s, lookup_key, {key, false});
  if (key) QueueLoad(s, key);
  if (key_out) *key_out = key;
}

void RunHashJob(TexturePackShared& s, Held& held) {
  TextureJob job = std::move(s.hash_queue.front());
  s.hash_queue.pop_front();
  s.hash_queue_bytes -= job.bytes.size();
  held.unlock();
  uint64_t hash = TextureLegacyHash(job.bytes.data(), job.width, job.height, job.format);
  // Frees the copy before the lock is taken back, so nobody waits for it.
  job.bytes = std::vector<uint8_t>();
  held.lock();
  Resolved(s, job.key, job.width, job.height, job.format, hash, nullptr);
}

}  // namespace

bool ReadPackPng(const std::string& path, bool flip, PackPicture* out) {
  std::vector<uint8_t> file;
  if (!ReadFileBytes(path.c_str(), file, kMaxPngFile)) return false;
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return false;
  // The header is checked first: a damaged or hostile size would otherwise
  // allocate gigabytes on a worker.
  uint64_t bytes = uint64_t(image.width) * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.width > kMaxPngSide ||
      image.height > kMaxPngSide || bytes > kMaxPngPicture) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  out->width = image.width;
  out->height = image.height;
  out->pixels.assign(size_t(bytes), 0);
  png_int_32 stride = png_int_32(image.width * 4);
  // A negative stride stores the file's top row last. For a file that EncodePng wrote with the
  // same flip setting, the guest's first row ends up last in pixels either way.
  bool ok = png_image_finish_read(&image, nullptr, out->pixels.data(), flip ? -stride : stride,
                                  nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// Halves the picture up to the given number of times, averaging 2x2 blocks. It stops before a side
// falls below the size given in the file name, or below 8 when the name gives none.
void ShrinkPackPicture(PackPicture& p, const std::string& path, int passes) {
  uint32_t min_w = 8, min_h = 8;
  size_t slash = path.rfind('/');
  uint32_t nw = 0, nh = 0;
  if (ParseTextureFileSize(path.c_str() + (slash == std::string::npos ? 0 : slash + 1), &nw,
                           &nh) &&
      nw && nh) {
    min_w = nw;
    min_h = nh;
  }
  for (int pass = 0; pass < passes; ++pass) {
    // The halves must be even too: 100x64 stops at 50x32 rather than 25x16.
    uint32_t w = p.width / 2, h = p.height / 2;
    if ((p.width | p.height | w | h) & 1) return;
    if (w < min_w || h < min_h) return;
    std::vector<uint8_t> out(size_t(w) * h * 4);
    const uint8_t* src = p.pixels.data();
    size_t row = size_t(p.width) * 4;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* t[4] = {src + 2 * y * row + 8 * x, src + 2 * y * row + 8 * x + 4,
                               src + (2 * y + 1) * row + 8 * x,
                               src + (2 * y + 1) * row + 8 * x + 4};
        // Colours are weighted by alpha so that clear pixels do not darken edges. One opaque pixel
        // of red 200 beside three clear ones gives (200 * 255 + 127) / 255 = 200, with alpha (255
        // + 2) / 4 = 64.
        uint32_t alpha = t[0][3] + t[1][3] + t[2][3] + t[3][3];
        uint8_t* o = &out[(size_t(y) * w + x) * 4];
        for (int ch = 0; ch < 3; ++ch) {
          if (alpha == 4 * 255) {
            // Opaque: (sum * 255 + 510) / 1020 is (sum + 2) / 4 exactly.
            o[ch] = uint8_t((t[0][ch] + t[1][ch] + t[2][ch] + t[3][ch] + 2) / 4);
          } else if (alpha) {
            uint32_t sum = 0;
            for (auto* q : t) sum += uint32_t(q[ch]) * q[3];
            o[ch] = uint8_t((sum + alpha / 2) / alpha);
          } else {
            o[ch] = uint8_t((t[0][ch] + t[1][ch] + t[2][ch] + t[3][ch] + 2) / 4);
          }
        }
        o[3] = alpha ? uint8_t((alpha + 2) / 4) : 0;
      }
    }
    // The src pointer leads into the old pixels, so they may be replaced only once the pass is
    // done.
    p.pixels = std::move(out);
    p.width = w;
    p.height = h;
  }
}

namespace {

// Makes a GPU texture with the budget reserved under the lock first, so that
// workers running side by side cannot overshoot it. Drops the lock for the
// call; 0 when none was made.
uint64_t MakeGpuTexture(TexturePackShared& s, Held& held, const uint8_t* pixels, uint32_t w,
                        uint32_t h) {
  TextureCreateFn create = ActiveCreate(s);
  if (!create || s.premade_gpu_bytes > s.limits.gpu_budget) return 0;
  // Equals pixels.size() for this picture, which is the amount taken off again when the texture is
  // handed over or trimmed.
  uint64_t bytes = uint64_t(w) * h * 4;
  s.premade_gpu_bytes += bytes;
  held.unlock();
  uint64_t handle = create(pixels, w, h);
  held.lock();
  if (!handle) s.premade_gpu_bytes -= bytes;
  return handle;
}

// Serves a request made by TexturePackFetch. gpu_requested is cleared on every path, because the
// fetch answers 0 to a renderer that wants a GPU texture for as long as it is set. After a failed
// create, gpu_failed makes later fetches settle for the pixels.
void RunGpuRequest(TexturePackShared& s, Held& held, ReplacementEntry& e) {
  if (!e.gpu_requested || e.gpu || e.pixels.empty() || !ActiveCreate(s) ||
      s.premade_gpu_bytes > s.limits.gpu_budget) {
    e.gpu_requested = false;
    return;
  }
  e.busy = true;  // keeps trimming away from the pixels while the lock is dropped
  uint64_t handle = MakeGpuTexture(s, held, e.pixels.data(), e.width, e.height);
  e.busy = false;
  e.gpu_requested = false;
  if (handle) e.gpu = handle;
  else e.gpu_failed = true;
}

// One queue serves two purposes: a Queued entry gets its file read, while a Loaded one is there
// for a GPU texture only. The lock is held on entry and on return.
void RunLoadJob(TexturePackShared& s, Held& held) {
  uint64_t key = s.load_queue.front();
  s.load_queue.pop_front();
  ReplacementEntry& e = s.entries[key];  // entries are never erased, so the reference stays
  e.in_load_queue = false;
  if (e.state == ReplacementState::Loaded) {
    RunGpuRequest(s, held, e);
    return;
  }
  if (e.state != ReplacementState::Queued) return;  // trimmed or failed meanwhile
  const std::string* path = TexturePackFilePath(key);
  bool flip = TexturePackFlipPngFiles();
  int passes = s.scale.load(std::memory_order_relaxed);
  PackPicture pic;
  held.unlock();
  bool ok = path && ReadPackPng(*path, flip, &pic);
  if (ok && passes) ShrinkPackPicture(pic, *path, passes);
  held.lock();
  if (!ok) {
    // Final for this key: QueueLoad passes it by and TexturePackFetch answers -1.
    e.state = ReplacementState::Failed;
    uint32_t n = s.unreadable.fetch_add(1) + 1;
    if (n <= kUnreadableNamed) {
      fprintf(stderr, "qm: texture %s could not be read\n", path ? path->c_str() : "?");
    }
    return;
  }
  // Still Queued: nothing else moves an entry out of that state, and the key
  // is queued again only once it is Idle, so no other job loads it meanwhile.
  uint64_t handle = MakeGpuTexture(s, held, pic.pixels.data(), pic.width, pic.height);
  e.width = pic.width;
  e.height = pic.height;
  e.pixels = std::move(pic.pixels);
  // May be 0, when there is no create callback, the budget is used up or the call failed; the
  // pixels are then still there to upload.
  e.gpu = handle;
  e.state = ReplacementState::Loaded;
  s.loaded.fetch_add(1);
}

// Runs one job at a time, entering and leaving it with the lock held. Hash jobs go before loads
// and loads before dumps, so a waiting dump starts only when no replacement work is queued.
void Worker() {
  kernel_nice_helper_thread();
  TexturePackShared& s = TexturePackState();
  Held held(s.lock);
  for (;;) {
    void (*job)(TexturePackShared&, Held&) = nullptr;
    if (!s.paused) {
      if (!s.hash_queue.empty()) job = RunHashJob;
      else if (!s.load_queue.empty()) job = RunLoadJob;
      else if (!s.dump_queue.empty()) job = RunTextureDumpJob;
    }
    if (!job) {
      // No predicate is needed: the loop looks at the queues again after each wake, a spurious one
      // included.
      s.wake.wait(held);
      continue;
    }
    ++s.running_jobs;
    job(s, held);
    --s.running_jobs;
    s.idle.notify_all();
  }
}

// Trims the oldest resident pictures until the cap holds; the newest stays.
// A picture a worker reads, or one handed out and not yet uploaded, is kept.
void TrimResident(TexturePackShared& s) {
  auto it = s.resident.begin();
  while (s.resident_bytes > s.limits.resident_cap && it != s.resident.end() &&
         std::next(it) != s.resident.end()) {
    ReplacementEntry& e = s.entries[*it];
    if (e.busy) return;
    if (e.handed_out) {
      ++it;
      continue;
    }
    if (e.gpu) {
      if (s.release) s.release(e.gpu);
      // Taken off before the pixels are cleared, as their size is the amount that was reserved.
      s.premade_gpu_bytes -= e.pixels.size();
      e.gpu = 0;
    }
    s.resident_bytes -= e.pixels.size();
    e.gpu_requested = false;
    e.pixels = std::vector<uint8_t>();
    e.width = e.height = 0;
    // Back to Idle, so the next lookup or fetch of this key loads the file again.
    e.state = ReplacementState::Idle;
    e.resident = false;
    it = s.resident.erase(it);
  }
}

}  // namespace

TexturePackShared& TexturePackState() {
  // Never deleted, because the detached workers may still use it while the process exits.
  static TexturePackShared* state = new TexturePackShared;
  return *state;
}

// Half the hardware threads less one, held between 2 and 4: 4 threads give 1 and so 2 workers, 8
// give 3, and 16 give 7 and so 4. A count of 0 means that the standard library could not tell.
unsigned TexturePackWorkerCount(unsigned hardware_threads) {
  if (hardware_threads <= 1) return 4;
  int n = int(hardware_threads / 2) - 1;
  return unsigned(n < 2 ? 2 : n > 4 ? 4 : n);
}

// The caller holds the lock, so new workers wait until it lets go. TexturePackStart and
// SetTextureDumping both call this, and whichever comes second finds workers set and starts none.
void StartTexturePackWorkersLocked(TexturePackShared& s) {
  if (s.workers) return;
  unsigned n = TexturePackWorkerCount(std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    try {
      std::thread(Worker).detach();
      ++s.workers;
    } catch (const std::system_error&) {
      fprintf(stderr, "qm: could not start a texture pack worker\n");
      break;
    }
  }
}

TextureJob CopyTextureJob(uint64_t key, const uint8_t* data, uint32_t width, uint32_t height,
                          uint32_t format, uint64_t size) {
  TextureJob job;
  job.key = key;
  job.width = width;
  job.height = height;
  job.format = format;
  job.bytes.assign(data, data + size);
  return job;
}

// Checks addresses only and touches no memory. A pointer inside the guest space must have its
// whole span end there too; one outside that space is accepted as it is.
bool TextureSpanReadable(const uint8_t* data, uint64_t size) {
  uintptr_t base = uintptr_t(native_guest_base), p = uintptr_t(data);
  if (!base || p < base || p - base >= NATIVE_GUEST_SPACE) return true;
  return (p - base) + size <= NATIVE_GUEST_SPACE;
}

void TexturePackStart() {
  TexturePackShared& s = TexturePackState();
  std::string settings = qm_settings_path();
  IniDocument ini;
  if (!settings.empty()) ini = IniDocument::Load(settings);
  // Comes before the index check, so dumping works without a texture pack installed.
  if (!settings.empty() && ini.GetBool("native", "dump_textures", false)) SetTextureDumping(true);
  if (TexturePackIndexSize() == 0 || s.active.load()) return;

  s.sync.store(getenv("ZUM_TEXPACK_SYNC") != nullptr);
  s.trace.store(getenv("ZUM_TEXPACK_TRACE") != nullptr);
  if (!settings.empty()) {
    const int detail = NativeTextureDetail(ini);
    const char* size = nullptr;
    // The scale is a number of halvings: two passes leave a quarter of each side, one pass leaves
    // half.
    if (detail >= 4) {
      s.scale.store(2);
      size = "a quarter";
    } else if (detail >= 2) {
      s.scale.store(1);
      size = "half";
    }
    if (size) fprintf(stderr, "qm: texture packs at %s size\n", size);
  }
  {
    Held held(s.lock);
    StartTexturePackWorkersLocked(s);
  }
  // Set last, so lookups begin once the mode and the scale are in place.
  s.active.store(true);
}

int TexturePacksActive() { return TexturePackState().active.load() ? 1 : 0; }

void TexturePackStats(uint32_t* indexed, uint32_t* loaded, uint32_t* unreadable) {
  TexturePackShared& s = TexturePackState();
  if (indexed) *indexed = uint32_t(TexturePackIndexSize());
  if (loaded) *loaded = s.loaded.load();
  if (unreadable) *unreadable = s.unreadable.load();
}

void TexturePackSetGpuCallbacks(TextureCreateFn create, TextureReleaseFn release) {
  TexturePackShared& s = TexturePackState();
  Held held(s.lock);
  if (s.sync.load()) return;
  s.create = create;
  s.release = release;
}

// Returns the pack key, or 0. With pending set to 1 the 0 means ask again on a later draw; with
// pending at 0 it means there is no replacement.
uint64_t TexturePackLookup(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format,
                           uint64_t id, int* pending) {
  if (pending) *pending = 0;
  TexturePackShared& s = TexturePackState();
  if (!s.active.load(std::memory_order_relaxed) || format > 13 || width == 0 || height == 0 ||
      width % 8 || height % 8) {
    return 0;
  }
  uint64_t size = TextureGuestBytes(width, height, format);
  if (!data || !TextureSpanReadable(data, size)) return 0;
  uint64_t lookup_key = TextureLookupKey(id, width, height, format);

  Held held(s.lock);
  auto it = s.lookups.find(lookup_key);
  if (it != s.lookups.end()) {
    if (it->second.pending) {
      if (pending) *pending = 1;
      return 0;
    }
    // Brings back a picture that was trimmed after the answer was cached.
    if (it->second.key) QueueLoad(s, it->second.key);
    return it->second.key;
  }
  bool new_hash = TexturePackUseNewHash();
  // The new hash runs over the guest bytes as they lie and is worked out here. The legacy one has
  // to de-tile the whole picture first, so outside the synchronous mode it goes to a worker.
  if (new_hash || s.sync.load(std::memory_order_relaxed)) {
    held.unlock();
    uint64_t hash = new_hash ? CityHash64(data, size)
                             : TextureLegacyHash(data, width, height, format);
    held.lock();
    uint64_t key = 0;
    Resolved(s, lookup_key, width, height, format, hash, &key);
    return key;
  }
  if (pending) *pending = 1;
  // Past the queue's share of memory the answer stays pending, uncached: the
  // renderer asks again on a later draw.
  if (s.hash_queue_bytes + size > s.limits.queue_bytes) return 0;
  // Marked pending before the lock is dropped for the copy, so another draw of the same texture
  // finds the entry and does not queue a second job.
  CacheLookup(s, lookup_key, {0, true});
  held.unlock();
  TextureJob job = CopyTextureJob(lookup_key, data, width, height, format, size);
  held.lock();
  s.hash_queue_bytes += size;
  s.hash_queue.push_back(std::move(job));
  s.wake.notify_one();
  return 0;
}

// Returns -1 for an unknown or unreadable key, 0 for not ready yet, 1 for pixels to upload and 2
// for a finished GPU texture. The pixels pointer leads into the entry's own memory, which is kept
// from trimming until TexturePackUploaded is called.
int TexturePackFetch(uint64_t key, int want_gpu, uint64_t* gpu_handle, const uint8_t** pixels,
                     uint32_t* width, uint32_t* height) {
  if (gpu_handle) *gpu_handle = 0;
  TexturePackShared& s = TexturePackState();
  Held held(s.lock);
  auto it = s.entries.find(key);
  if (it == s.entries.end() || it->second.state == ReplacementState::Failed) return -1;
  ReplacementEntry& e = it->second;
  if (e.state == ReplacementState::Idle) {
    QueueLoad(s, key);
    return 0;
  }
  if (e.state == ReplacementState::Queued) return 0;

  if (pixels) *pixels = e.pixels.data();
  if (width) *width = e.width;
  if (height) *height = e.height;
  if (e.gpu) {
    uint64_t handle = e.gpu;
    // The entry gives up the texture here: it goes to the caller with a 2, or to the release
    // callback when no GPU texture was wanted. Either way it no longer counts against the budget.
    e.gpu = 0;
    s.premade_gpu_bytes -= e.pixels.size();
    e.handed_out = true;
    if (want_gpu && gpu_handle) {
      *gpu_handle = handle;
      return 2;
    }
    if (s.release) s.release(handle);
    return 1;
  }
  if (want_gpu) {
    if (e.gpu_requested) return 0;
    // Answers 0 while a worker makes the texture. Where none can be made, the call falls through
    // and the renderer gets the pixels to upload itself.
    if (ActiveCreate(s) && !e.gpu_failed && s.premade_gpu_bytes <= s.limits.gpu_budget) {
      e.gpu_requested = true;
      PushLoad(s, key, e);
      return 0;
    }
  }
  e.handed_out = true;
  return 1;
}

void TexturePackUploaded(uint64_t key) {
  TexturePackShared& s = TexturePackState();
  Held held(s.lock);
  auto it = s.entries.find(key);
  if (it == s.entries.end()) return;
  ReplacementEntry& e = it->second;
  e.handed_out = false;
  // A picture is counted at its first upload after a load, so uploading it again does not add its
  // bytes twice.
  if (e.state != ReplacementState::Loaded || e.resident) return;
  e.resident = true;
  s.resident.push_back(key);
  s.resident_bytes += e.pixels.size();
  TrimResident(s);
}

void TexturePackSetLimits(const TexturePackLimits& limits) {
  TexturePackShared& s = TexturePackState();
  Held held(s.lock);
  s.limits = limits;
}

// Jobs already running finish; queued ones wait, and the queues still accept work.
void TexturePackPauseWorkers(bool paused) {
  TexturePackShared& s = TexturePackState();
  Held held(s.lock);
  s.paused = paused;
  if (!paused) s.wake.notify_all();
}

// False when the time runs out, as happens when the workers are paused with jobs still queued.
bool TexturePackWaitIdle(double timeout_s) {
  TexturePackShared& s = TexturePackState();
  Held held(s.lock);
  return s.idle.wait_for(held, std::chrono::duration<double>(timeout_s), [&] {
    return s.running_jobs == 0 && s.hash_queue.empty() && s.load_queue.empty() &&
           s.dump_queue.empty();
  });
}

void TexturePackTestReset() {
  TexturePackShared& s = TexturePackState();
  {
    Held held(s.lock);
    s.paused = true;
    // Jobs hold references into entries while the lock is dropped, so the clearing below has to
    // wait until none is running; paused keeps a new one from starting.
    s.idle.wait(held, [&] { return s.running_jobs == 0; });
    s.lookups.clear();
    s.entries.clear();
    s.hash_queue.clear();
    s.load_queue.clear();
    s.dump_queue.clear();
    s.hash_queue_bytes = s.dump_queue_bytes = 0;
    s.resident.clear();
    s.resident_bytes = s.premade_gpu_bytes = 0;
    s.create = nullptr;
    s.release = nullptr;
    s.dump_keys_seen.clear();
    s.dump_hashes_seen.clear();
    s.limits = TexturePackLimits();
    s.active = false;
    s.sync = false;
    s.scale = 0;
    s.loaded = 0;
    s.unreadable = 0;
    s.trace = false;
    s.dumping = false;
    s.dump_counter = 0;
    s.dumped = 0;
    s.dump_failures = 0;
    s.dump_folder.clear();
    TextureDumpGeneration = 0;
    // The workers stay alive and carry on from here, which is why their count is not reset.
    s.paused = false;
  }
  TexturePackIndexReset();
}
