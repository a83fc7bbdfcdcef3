// Texture packs and dumping: declarations shared by the files of this area
// and its tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mods/mods.h"

// ---------------------------------------------------------------------------
// Formats and hashes
// ---------------------------------------------------------------------------
uint32_t TexturePlainBytes(uint32_t format);  // bytes per texel of the plain picture
uint64_t TextureGuestBytes(uint32_t width, uint32_t height, uint32_t format);
// The RGB of texel (x, y) of an ETC1 colour word (little-endian block bytes).
void DecodeEtc1Block(uint64_t word, int x, int y, uint8_t rgb[3]);
// Whole 8x8 tiles into a picture of width x height texels (the caller zeroes
// it). rgba: RGBA8 for every format, else the hash's plain-picture bytes;
// reverse_rows puts the guest's first row last.
void DetileTexture(const uint8_t* data, uint32_t width, uint32_t height, uint32_t format,
                   bool rgba, bool reverse_rows, uint8_t* picture);

// ---------------------------------------------------------------------------
// Registration and the index (filled on the main thread at start, read-only after)
// ---------------------------------------------------------------------------
struct TextureFileName {
  uint32_t width = 0, height = 0, format = 0;
  uint64_t hash = 0;
};
// "tex1_<width>x<height>_<hash>_<format>" at the start of a file name, with
// decimal fields that fit 32 bits and 1 to 16 hex digits; the rest is not read.
bool ParseTextureFileName(const char* name, TextureFileName* out);
// Just "tex1_<width>x<height>" (both numbers present).
bool ParseTextureFileSize(const char* name, uint32_t* width, uint32_t* height);
bool PackJsonBool(const std::string& text, const char* key, bool def);
uint64_t ResolveTextureHash(uint64_t hash);
const std::string* TexturePackFilePath(uint64_t key);  // null when not indexed
size_t TexturePackIndexSize();
bool TexturePackUseNewHash();
bool TexturePackFlipPngFiles();
void TexturePackIndexReset();

// ---------------------------------------------------------------------------
// Replacement pictures
// ---------------------------------------------------------------------------
struct PackPicture {
  std::vector<uint8_t> pixels;  // RGBA8
  uint32_t width = 0, height = 0;
};
// A PNG file as RGBA8 rows; flip puts the file's first row last. False for a
// file that cannot be read or decoded, or whose header gives a side above
// 16384 or a picture above 256 MiB.
bool ReadPackPng(const std::string& path, bool flip, PackPicture* out);
// Halves the picture up to `passes` times (alpha-weighted 2x2 averages),
// only while both sides and their halves are even, and never below the game
// texture's own size from the file name, or 8x8 when the name gives none.
void ShrinkPackPicture(PackPicture& picture, const std::string& path, int passes);

// ---------------------------------------------------------------------------
// Workers, queues and the replacement entries
// ---------------------------------------------------------------------------
// The texture-pack lock; it knows its holder so that tests can check which
// callbacks run under it.
class TexturePackMutex {
 public:
  void lock() {
    m_.lock();
    owner_.store(Self(), std::memory_order_relaxed);
  }
  void unlock() {
    owner_.store(0, std::memory_order_relaxed);
    m_.unlock();
  }
  bool HeldHere() const { return owner_.load(std::memory_order_relaxed) == Self(); }

 private:
  static uintptr_t Self() {
    static thread_local char tag;
    return uintptr_t(&tag);
  }
  std::mutex m_;
  std::atomic<uintptr_t> owner_{0};
};

struct TextureJob {  // a hash job or a dump job: the texture's own bytes
  uint64_t key = 0;
  uint32_t width = 0, height = 0, format = 0;
  std::vector<uint8_t> bytes;
};

// The key of a renderer's texture for lookups and dump offers.
inline uint64_t TextureLookupKey(uint64_t id, uint32_t width, uint32_t height, uint32_t format) {
  return id ^ (uint64_t(height) << 20) ^ (uint64_t(width) << 40) ^ format;
}
// A job with its own copy of the texture's size bytes.
TextureJob CopyTextureJob(uint64_t key, const uint8_t* data, uint32_t width, uint32_t height,
                          uint32_t format, uint64_t size);

enum class ReplacementState : uint32_t { Idle = 0, Queued = 1, Loaded = 2, Failed = 3 };

struct ReplacementEntry {
  ReplacementState state = ReplacementState::Idle;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  uint64_t gpu = 0;
  bool resident = false;
  bool gpu_requested = false;
  bool gpu_failed = false;
  bool busy = false;        // a worker reads the pixels without the lock
  bool in_load_queue = false;  // the key waits in the load queue (never twice)
  bool handed_out = false;  // a fetch gave out the pixels; its upload is still to come
};

struct LookupCacheEntry {
  uint64_t key = 0;
  bool pending = false;
};

struct TexturePackLimits {
  uint64_t resident_cap = 0x20000000;  // pixels kept after upload
  uint64_t gpu_budget = 0x0FFFFFFF;    // new GPU textures only while premade bytes are at most this
  uint64_t queue_bytes = 256ull << 20; // texture copies held by the hash queue, and by the dump queue
  size_t lookup_entries = 1u << 18;    // resolved lookups kept before they are shed
};

// Everything guarded by the lock, plus the words read without it. Never
// destroyed: detached workers may still run while static destructors do.
struct TexturePackShared {
  TexturePackMutex lock;
  std::condition_variable_any wake;
  std::condition_variable_any idle;  // a job ended (tests wait on it)

  std::unordered_map<uint64_t, LookupCacheEntry> lookups;
  std::unordered_map<uint64_t, ReplacementEntry> entries;
  std::deque<TextureJob> hash_queue;
  std::deque<uint64_t> load_queue;
  std::deque<TextureJob> dump_queue;
  uint64_t hash_queue_bytes = 0;
  uint64_t dump_queue_bytes = 0;
  std::list<uint64_t> resident;  // oldest first
  uint64_t resident_bytes = 0;
  uint64_t premade_gpu_bytes = 0;
  TextureCreateFn create = nullptr;
  TextureReleaseFn release = nullptr;
  std::unordered_set<uint64_t> dump_keys_seen;
  std::unordered_set<uint64_t> dump_hashes_seen;
  TexturePackLimits limits;
  int workers = 0;
  int running_jobs = 0;
  bool paused = false;  // tests hold the workers

  std::atomic<bool> active{false};
  std::atomic<bool> sync{false};
  std::atomic<int> scale{0};  // halvings of loaded pictures
  std::atomic<uint32_t> loaded{0};
  std::atomic<uint32_t> unreadable{0};
  std::atomic<bool> trace{false};

  std::atomic<bool> dumping{false};
  std::atomic<uint32_t> dump_counter{0};
  std::atomic<uint32_t> dumped{0};
  std::atomic<uint32_t> dump_failures{0};
  std::string dump_folder;  // set before the first switch-on; read by workers after
};

TexturePackShared& TexturePackState();
// Starts the workers unless they run already; call with the lock held.
void StartTexturePackWorkersLocked(TexturePackShared& s);
unsigned TexturePackWorkerCount(unsigned hardware_threads);
// The next dump job, run by a worker with the lock held on entry and exit.
void RunTextureDumpJob(TexturePackShared& s, std::unique_lock<TexturePackMutex>& held);
// Whether [data, data + size) may be read: a span that starts in the guest
// space must end inside it.
bool TextureSpanReadable(const uint8_t* data, uint64_t size);

// Test controls.
void TexturePackTestReset();  // back to the state at program start; workers are kept
void TexturePackSetLimits(const TexturePackLimits& limits);
void TexturePackPauseWorkers(bool paused);
bool TexturePackWaitIdle(double timeout_s);  // queues empty and no job running
void TextureDumpResetFolder();
