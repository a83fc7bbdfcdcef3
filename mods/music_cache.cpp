// Replacement music in the layered RomFS: every music file the mods bring is
// converted to the game's BCWAV once, kept in a cache folder under the user
// folder, and served in place of the track it replaces.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "mods/mods_internal.h"
#include "mods/music_internal.h"

namespace {

// The cache names' hash: FNV-1a with a start value of our own.
constexpr uint64_t kCacheHashStart = 0x71756d6d75736963ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr size_t kTrackHeadSize = 96;

std::atomic<int> g_hardware_threads{-1};  // tests; -1: ask the platform
std::atomic<int> g_workers_started{0};

struct MusicJob {
  LayeredFS::FileNode* target = nullptr;
  std::string music_path;
  std::string cache_name;
  std::string cache_path;
  bool loops = true;
  bool made_before = false;
  bool ok = false;
  std::string text;
  double seconds = 0;
};

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Up to size bytes from the start of a regular file; fewer when it is shorter.
size_t ReadFileStart(const std::string& path, uint8_t* dst, size_t size) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  size_t done = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (done < size) {
      ssize_t got = pread(fd, dst + done, size - done, off_t(done));
      if (got <= 0) break;
      done += size_t(got);
    }
  }
  close(fd);
  return done;
}

// A converted file this writer made whole: only then is it reused.
bool CacheFileUsable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  uint8_t head[kBcwavHeadSize];
  return ReadFileStart(path, head, sizeof head) == sizeof head &&
         BcwavHeadMatches(head, uint64_t(st.st_size));
}

void RunJobs(std::vector<MusicJob>& jobs, std::atomic<size_t>& next) {
  for (;;) {
    const size_t i = next.fetch_add(1);
    if (i >= jobs.size()) return;
    MusicJob& job = jobs[i];
    if (CacheFileUsable(job.cache_path)) {
      job.ok = job.made_before = true;
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    MusicResult r = ConvertMusicFile(job.music_path, job.loops, job.cache_path);
    job.ok = r.ok;
    job.text = std::move(r.text);
    job.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

}  // namespace

bool MusicTrackLoops(const uint8_t* head, size_t size) {
  if (size < kTrackHeadSize || memcmp(head, "CWAV", 4) != 0) return true;
  const uint64_t info = uint64_t(head[0x18]) | uint64_t(head[0x19]) << 8 |
                        uint64_t(head[0x1A]) << 16 | uint64_t(head[0x1B]) << 24;
  // The offset comes from a file a mod may have put there: 64-bit sums.
  if (info + 10 > kTrackHeadSize) return true;
  return head[info + 9] != 0;
}

std::string MusicCacheName(const std::string& key) {
  uint64_t h = kCacheHashStart;
  for (unsigned char c : key) {
    h ^= c;
    h *= kFnvPrime;
  }
  char name[32];
  snprintf(name, sizeof name, "%016llx.bcwav", (unsigned long long)h);
  return name;
}

std::string MusicCacheKey(const std::string& music_path, bool loops) {
  struct stat st;
  uint64_t size = UINT64_MAX;
  int64_t mtime_ns = INT64_MIN;
  if (stat(music_path.c_str(), &st) == 0) {
    size = uint64_t(st.st_size);
    mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return music_path + "|" + std::to_string(size) + "|" + std::to_string(mtime_ns) + "|" +
         (loops ? "1" : "0") + "|1";
}

void SetMusicHardwareThreadsForTests(int count) { g_hardware_threads.store(count); }
int MusicWorkersStartedForTests() { return g_workers_started.load(); }

void LayeredFS::ConvertMusic() {
  if (music_map_.empty()) return;
  const std::string folder = ModsBaseFolder() + "qm/music-cache/";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows as "could not be written"

  std::vector<MusicJob> jobs;
  for (const auto& [key, music_path] : music_map_) {
    FileNode* target = FindFile(key);
    if (!target) continue;  // removed by a later mod's stub
    uint8_t head[kTrackHeadSize];
    const size_t want = size_t(std::min<uint64_t>(kTrackHeadSize, target->size));
    size_t got = 0;
    switch (target->source) {
      case SourceKind::Game:
        got = ReadGameRomFS(target->game_offset, want, head) ? want : 0;
        break;
      case SourceKind::DiskFile:
        got = ReadFileStart(target->disk_path, head, want);
        break;
      case SourceKind::Memory:
        got = std::min(want, target->memory.size());
        memcpy(head, target->memory.data(), got);
        break;
      case SourceKind::Removed:
        break;
    }
    MusicJob job;
    job.target = target;
    job.music_path = music_path;
    job.loops = MusicTrackLoops(head, got);
    job.cache_name = MusicCacheName(MusicCacheKey(music_path, job.loops));
    job.cache_path = folder + job.cache_name;
    jobs.push_back(std::move(job));
  }

  const int override_threads = g_hardware_threads.load();
  const size_t hardware =
      override_threads >= 0 ? size_t(override_threads) : size_t(std::thread::hardware_concurrency());
  const size_t threads = std::min(hardware, jobs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t i = 1; i < threads; ++i) {
    try {
      workers.emplace_back(RunJobs, std::ref(jobs), std::ref(next));
    } catch (const std::system_error&) {
      break;  // the calling thread takes what is left
    }
  }
  g_workers_started.store(int(workers.size()));
  RunJobs(jobs, next);
  for (std::thread& w : workers) w.join();

  std::unordered_set<std::string> keep;
  for (MusicJob& job : jobs) {
    const std::string music = BaseName(job.music_path);
    struct stat st;
    if (job.ok && stat(job.cache_path.c_str(), &st) == 0) {
      job.target->source = SourceKind::DiskFile;
      job.target->disk_path = job.cache_path;
      job.target->memory = {};
      job.target->size = uint64_t(st.st_size);
      keep.insert(job.cache_name);
      if (job.made_before) {
        fprintf(stderr, "qm: music: %s in place of %s (made before)\n", music.c_str(),
                job.target->name.c_str());
      } else {
        fprintf(stderr, "qm: music: %s in place of %s: %s, made in %.1f s\n", music.c_str(),
                job.target->name.c_str(), job.text.c_str(), job.seconds);
      }
    } else {
      fprintf(stderr, "qm: music: %s %s: the game's %s plays\n", music.c_str(),
              job.ok ? "could not be written" : job.text.c_str(), job.target->name.c_str());
    }
  }

  // Everything else goes: old conversions, unfinished ".part" files and
  // whatever was put there. One level, and links are removed, not followed.
  FolderReader reader(folder);
  const char* name;
  unsigned char type;
  std::vector<std::string> remove_names;
  while (reader.Next(&name, &type)) {
    if (!keep.count(name)) remove_names.push_back(name);
  }
  for (const std::string& n : remove_names) remove((folder + n).c_str());
}
