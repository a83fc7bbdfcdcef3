// Offsets of RomFS reads turned back into file names: the list of every file
// of the image (built once), the "where:" line when the game has read a
// whole file (stage files go on to the scene tracker), and the wording of
// failed reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "game/game.h"
#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "runtime/runtime.h"

namespace {

// Longest directory and file chains FindRomFSFile follows.
constexpr uint32_t kChainLimit = 100000;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Only the presence of each variable counts, so one set to an empty value is on as well. read_log
// widens the notes from stage files to the whole list.
struct Switches {
  bool read_log;
  bool list_files;
};

Switches& switches() {
  static Switches s{getenv("ZUM_QM_READ_LOG") != nullptr, getenv("ZUM_QM_LIST_FILES") != nullptr};
  return s;
}

struct Notes {
  std::mutex build_lock;
  std::atomic<bool> built{false};
  std::vector<RomFSFileEntry> list;
  std::atomic<uint32_t> failures{0};
  std::atomic<int64_t (*)()> clock{SteadyNs};
};
Notes g_notes;
// Guards the progress fields of the list's entries.
std::mutex qm_read_note_lock;

bool ReadHeader(uint8_t header[kRomFSHeaderSize]) { return ReadRomFS(0, kRomFSHeaderSize, header); }

// Walks the directory tree with a stack of its own instead of recursion, so deep nesting costs
// heap and not call stack. A header or table that fails a check leaves the list empty; a bad entry
// further in ends only its own chain, and what was gathered stays.
void BuildRomFSFileList(std::vector<RomFSFileEntry>* list) {
  uint8_t h[kRomFSHeaderSize];
  if (!ReadHeader(h)) return;
  const uint64_t dir_size = RomFSWord(h + 16), file_size = RomFSWord(h + 32);
  if (dir_size < 1 || dir_size > kRomFSTableLimit || file_size < 1 || file_size > kRomFSTableLimit)
    return;
  const uint64_t image = RomFSImageSize();
  if (dir_size > image || file_size > image) return;
  std::vector<uint8_t> dirs(dir_size), files(file_size);
  if (!ReadRomFS(RomFSWord(h + 12), dir_size, dirs.data()) ||
      !ReadRomFS(RomFSWord(h + 28), file_size, files.data()))
    return;
  const uint64_t data_offset = RomFSWord(h + 36);

  // Each entry is taken once: links back into the walk end there, and the
  // one limit bounds the whole walk however the chains are tied.
  std::vector<bool> dir_seen(dirs.size()), file_seen(files.size());
  uint32_t entries = 0;
  uint64_t path_bytes = 0;
  auto name_of = [](const std::vector<uint8_t>& table, uint64_t entry, uint64_t head) {
    // The name's length in bytes is the last word of the fixed part. Callers have checked that
    // entry + head fits in the table, so the subtraction below cannot wrap.
    const uint64_t len = RomFSWord(table.data() + entry + head - 4);
    if (len > table.size() - entry - head) return std::string();
    return Utf16ToUtf8(RomFSNameUnits(table.data() + entry + head, len));
  };
  struct Pending {
    uint32_t entry;
    std::string path;
  };
  std::vector<Pending> stack{{0, ""}};
  dir_seen[0] = true;
  while (!stack.empty() && entries < kRomFSEntryLimit) {
    const Pending p = std::move(stack.back());
    stack.pop_back();
    ++entries;
    if (uint64_t(p.entry) + kRomFSDirEntrySize > dirs.size()) continue;
    const uint8_t* e = dirs.data() + p.entry;
    // In a directory entry the word at 12 is its first file and the word at 8 its first child
    // directory; in both tables the word at 4 leads to the next sibling.
    for (uint32_t f = RomFSWord(e + 12); f != kRomFSNone && entries < kRomFSEntryLimit;) {
      if (uint64_t(f) + kRomFSFileEntrySize > files.size() || file_seen[f]) break;
      file_seen[f] = true;
      ++entries;
      const uint8_t* fe = files.data() + f;
      const uint64_t size = RomFSWord64(fe + 16);
      uint64_t offset, end;
      // Empty files are left out, as no read can fall inside them. The end is worked out only to
      // prove that offset + size does not wrap, which NoteRomFSRead relies on when it adds them
      // again.
      if (size > 0 && !__builtin_add_overflow(data_offset, RomFSWord64(fe + 8), &offset) &&
          !__builtin_add_overflow(offset, size, &end)) {
        RomFSFileEntry entry;
        const std::string name = name_of(files, f, kRomFSFileEntrySize);
        entry.offset = offset;
        entry.size = size;
        entry.path = p.path + name;
        // Directory paths end in a slash, so this matches files directly inside StageData and
        // nothing deeper. The length test asks for at least one character before the extension.
        entry.stage = p.path == "StageData/" && name.size() >= 5 &&
                      name.compare(name.size() - 4, 4, ".szs") == 0;
        path_bytes += entry.path.size();
        if (path_bytes > kRomFSPathBytesLimit) break;
        list->push_back(std::move(entry));
      }
      f = RomFSWord(fe + 4);
    }
    for (uint32_t c = RomFSWord(e + 8); c != kRomFSNone && path_bytes <= kRomFSPathBytesLimit;) {
      if (uint64_t(c) + kRomFSDirEntrySize > dirs.size() || dir_seen[c]) break;
      dir_seen[c] = true;
      std::string path = p.path + name_of(dirs, c, kRomFSDirEntrySize) + "/";
      path_bytes += path.size();
      stack.push_back({c, std::move(path)});
      c = RomFSWord(dirs.data() + c + 4);
    }
  }
  // EntryAt does a binary search and needs this order. Entries with equal offsets stay in the
  // order of the walk, and EntryAt then picks the last of them.
  std::stable_sort(
      list->begin(), list->end(),
      [](const RomFSFileEntry& a, const RomFSFileEntry& b) { return a.offset < b.offset; });
  if (switches().list_files) {
    for (const RomFSFileEntry& e : *list) {
      fprintf(stderr, "romfs: %010llx %9llu %s\n", (unsigned long long)e.offset,
              (unsigned long long)e.size, e.path.c_str());
    }
  }
}

// The first caller builds the list under build_lock, and the second test keeps those who waited
// from building it again. The release store pairs with the acquire load, so a thread that sees
// built also sees the finished list.
std::vector<RomFSFileEntry>& List() {
  if (!g_notes.built.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(g_notes.build_lock);
    if (!g_notes.built.load(std::memory_order_relaxed)) {
      BuildRomFSFileList(&g_notes.list);
      // Set even when the build gave up, so an unreadable image is tried once and not on each
      // read, until ResetRomFSReadNotes.
      g_notes.built.store(true, std::memory_order_release);
    }
  }
  return g_notes.list;
}

// The last entry whose offset is not above the given one, or null.
RomFSFileEntry* EntryAt(std::vector<RomFSFileEntry>& list, uint64_t offset) {
  // With entries at 100 and 200, offset 150 stops the search at 200 and the entry at 100 is
  // returned; offset 50 gives null. The entry's size is not looked at, so callers must check that
  // the offset lies inside it.
  auto it = std::upper_bound(list.begin(), list.end(), offset,
                             [](uint64_t v, const RomFSFileEntry& e) { return v < e.offset; });
  return it == list.begin() ? nullptr : &*(it - 1);
}

// One metadata table as FindRomFSFile reads it, entry by entry.
struct ChainTable {
  uint64_t at, size;
  uint32_t head;  // the entry's fixed part; its name follows
};

// The entry at offset within the table (its fixed part) and its name.
bool ReadChainEntry(const ChainTable& t, uint32_t offset, std::vector<uint8_t>* entry,
                    std::u16string* name) {
  if (uint64_t(offset) + t.head > t.size) return false;
  entry->resize(t.head);
  if (!ReadRomFS(t.at + offset, t.head, entry->data())) return false;
  const uint32_t len = RomFSWord(entry->data() + t.head - 4);
  if (!name) return true;
  if (len > t.size - offset - t.head) return false;
  std::vector<uint8_t> raw(len);
  if (!ReadRomFS(t.at + offset + t.head, len, raw.data())) return false;
  *name = RomFSNameUnits(raw.data(), len);
  return true;
}

// Follows a sibling chain from first to the entry named wanted. An empty
// name (a leading or doubled "/") matches nothing; a chain that comes back
// on itself ends.
bool FindInChain(const ChainTable& t, uint32_t first, const std::string& wanted,
                 std::vector<uint8_t>* found) {
  const std::u16string units = Utf8ToUtf16(wanted);
  if (units.empty()) return false;
  std::unordered_set<uint32_t> seen;
  std::u16string name;
  // The found buffer doubles as the cursor: it holds the entry just read, whose word at 4 is the
  // next sibling. It may hold some other entry after a failure, so it counts only when true is
  // returned.
  for (uint32_t e = first; e != kRomFSNone; e = RomFSWord(found->data() + 4)) {
    if (seen.size() >= kChainLimit || !seen.insert(e).second || !ReadChainEntry(t, e, found, &name))
      return false;
    if (name == units) return true;
  }
  return false;
}

}  // namespace

const std::vector<RomFSFileEntry>& RomFSFileList() { return List(); }

// Credits a read to the one file in which it starts; bytes past that file's end are not passed on
// to the next. Completion is judged by counting bytes, so a file read in pieces is reported with
// its last piece.
void NoteRomFSRead(uint64_t offset, uint64_t size) {
  std::vector<RomFSFileEntry>& list = List();
  if (list.empty() || size == 0) return;
  RomFSFileEntry* e = EntryAt(list, offset);
  if (!e || !(e->stage || switches().read_log) || offset - e->offset >= e->size) return;
  const uint64_t end = e->offset + e->size;
  const uint64_t read_end = size < end - offset ? offset + size : end;

  std::lock_guard<std::mutex> hold(qm_read_note_lock);
  const int64_t now = g_notes.clock.load(std::memory_order_relaxed)();
  // Reading from the first byte again starts a new pass, so a file loaded twice is reported twice
  // and an abandoned pass does not spill into the next.
  if (!e->in_progress || offset == e->offset) {
    e->in_progress = true;
    e->read_start = now;
    e->bytes_read = 0;
    e->furthest = e->offset;
  }
  // A piece read again within the pass counts once.
  if (read_end > e->furthest) {
    // For a file at 0, reads of 0-100 and then 50-150 add 100 and 150 - 100 = 50, giving 150.
    // Bytes skipped over and read later are not added, as they lie below furthest.
    e->bytes_read += read_end - std::max(offset, e->furthest);
    e->furthest = read_end;
  }
  if (e->bytes_read < e->size) return;
  e->in_progress = false;
  const double ms = double(now - e->read_start) / 1e6;
  const double mb = double(e->size) / 1048576.0;
  // A file taken in one read has the same start and end time, so it gets the line without a
  // duration.
  if (ms >= 1.0) {
    fprintf(stderr, "where: %s, %.1f MB, read in %.0f ms\n", e->path.c_str(), mb, ms);
  } else {
    fprintf(stderr, "where: %s, %.1f MB\n", e->path.c_str(), mb);
  }
  qm_scene_from_path(e->path.c_str());
}

// The first 20 failures are written, then only those whose number divides by 100: 21 to 99 are
// silent and 100 is the next line.
void ReportRomFSReadFailure(uint64_t offset, uint64_t size, const char* reason) {
  const uint32_t n = g_notes.failures.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n > 20 && n % 100 != 0) return;
  if (!reason || !*reason) reason = "no reason given";
  std::string place = "the RomFS's own tables";
  std::vector<RomFSFileEntry>& list = List();
  if (const RomFSFileEntry* e = EntryAt(list, offset)) {
    char text[64];
    if (offset - e->offset < e->size) {
      snprintf(text, sizeof text, " at %llu of its %llu bytes",
               (unsigned long long)(offset - e->offset), (unsigned long long)e->size);
      place = e->path + text;
    } else {
      place = "the RomFS between files, after " + e->path;
    }
  }
  char tail[80] = "";
  if (n == 20) {
    snprintf(tail, sizeof tail, " (20 failed reads: from here on every 100th is written)");
  } else if (n > 20) {
    snprintf(tail, sizeof tail, " (failed read %u)", n);
  }
  fprintf(
      stderr,
      "fs: a read of the game file failed: %llu bytes of %s (%s); the game got nothing for it%s\n",
      (unsigned long long)size, place.c_str(), reason, tail);
}

void ReportGameRomFSReadFailure(uint64_t offset, uint64_t size) {
  ReportRomFSReadFailure(offset, size, dump_last_error());
}

// Looks the path up in the image's own tables, without the list. The path starts at the root and
// has no leading slash. The caller owns the result and frees it with free(); size_out must not be
// null and is written on success only.
uint8_t* FindRomFSFile(const char* path, uint64_t* size_out) {
  if (!path || !*path) return nullptr;
  uint8_t h[kRomFSHeaderSize];
  if (!ReadHeader(h)) return nullptr;
  const ChainTable dirs{RomFSWord(h + 12), RomFSWord(h + 16), kRomFSDirEntrySize};
  const ChainTable files{RomFSWord(h + 28), RomFSWord(h + 32), kRomFSFileEntrySize};

  const std::string text = path;
  std::vector<uint8_t> dir, file;
  if (!ReadChainEntry(dirs, 0, &dir, nullptr)) return nullptr;
  size_t start = 0;
  for (size_t slash; (slash = text.find('/', start)) != std::string::npos; start = slash + 1) {
    std::vector<uint8_t> child;
    if (!FindInChain(dirs, RomFSWord(dir.data() + 8), text.substr(start, slash - start), &child))
      return nullptr;
    dir = std::move(child);
  }
  if (!FindInChain(files, RomFSWord(dir.data() + 12), text.substr(start), &file)) return nullptr;
  // The size is the metadata's word: nothing is allocated for more than the image holds.
  const uint64_t size = RomFSWord64(file.data() + 16);
  uint64_t at;
  // Testing size first keeps the subtraction from wrapping: in an image of 1000 bytes a file of
  // 300 may start at 700 at most.
  if (__builtin_add_overflow(uint64_t(RomFSWord(h + 36)), RomFSWord64(file.data() + 8), &at) ||
      size > RomFSImageSize() || at > RomFSImageSize() - size)
    return nullptr;
  // An empty file still gets one byte, because malloc(0) may return null and null means failure
  // here.
  uint8_t* bytes = static_cast<uint8_t*>(malloc(size ? size_t(size) : 1));
  if (!bytes) return nullptr;
  if (size && !ReadRomFS(at, size, bytes)) {
    free(bytes);
    return nullptr;
  }
  *size_out = size;
  return bytes;
}

void ResetRomFSReadNotes() {
  std::lock_guard<std::mutex> hold(g_notes.build_lock);
  g_notes.list.clear();
  g_notes.built.store(false);
  g_notes.failures.store(0);
}

// list_files acts only while the list is built, so it has to be set before the first use or before
// the rebuild that follows ResetRomFSReadNotes.
void SetRomFSNoteSwitches(bool read_log, bool list_files) { switches() = {read_log, list_files}; }

void SetRomFSNoteClock(int64_t (*now_ns)()) { g_notes.clock.store(now_ns ? now_ns : SteadyNs); }
