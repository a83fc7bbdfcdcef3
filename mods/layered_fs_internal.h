// The layered RomFS: the game's level-3 image with the game mods' files laid
// over it, its reads, and the RomFS file list behind the read notes. Shared
// inside the mods subsystem and with its tests.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct GameDump;

// ---------------------------------------------------------------------------
// The level-3 format
// ---------------------------------------------------------------------------
constexpr uint32_t kRomFSNone = 0xFFFFFFFFu;
constexpr uint32_t kRomFSHeaderSize = 40;
constexpr uint32_t kRomFSDirEntrySize = 24;
constexpr uint32_t kRomFSFileEntrySize = 32;
// Metadata tables larger than this are damage, not a game.
constexpr uint64_t kRomFSTableLimit = uint64_t(64) << 20;
// Every walk of the game's metadata stops at this many entries.
constexpr uint32_t kRomFSEntryLimit = 1000000;
// And at this many bytes of path text in all.
constexpr uint64_t kRomFSPathBytesLimit = uint64_t(64) << 20;

uint32_t RomFSBucketCount(uint64_t entries);
uint32_t RomFSNameHash(uint32_t parent_offset, const std::u16string& name);
// No validation either way: the names are the game's and the mods' bytes.
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const char16_t* units, size_t count);
inline std::string Utf16ToUtf8(const std::u16string& units) {
  return Utf16ToUtf8(units.data(), units.size());
}
// UTF-16LE bytes as units; an odd last byte is dropped.
std::u16string RomFSNameUnits(const uint8_t* bytes, uint64_t length);
inline uint32_t RomFSWord(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t RomFSWord64(const uint8_t* p) {
  return RomFSWord(p) | uint64_t(RomFSWord(p + 4)) << 32;
}

// A replacement music file: .wav, .ogg, .mp3 or .flac, in any case.
bool IsMusicFile(const std::string& name);

// ---------------------------------------------------------------------------
// The image
// ---------------------------------------------------------------------------
class LayeredFS {
 public:
  enum class SourceKind : uint32_t { Game = 0, DiskFile = 1, Memory = 2, Removed = 3 };
  struct DirNode;
  struct FileNode {
    std::string name;  // UTF-8
    std::string path;  // "/sound/stream/title.bcwav"
    SourceKind source = SourceKind::Game;
    uint64_t game_offset = 0;  // from the start of the game's level 3
    std::string disk_path;
    std::vector<uint8_t> memory;
    uint64_t size = 0;
    DirNode* parent = nullptr;
    // Layout.
    std::u16string name16;
    uint32_t meta_offset = 0;
    uint32_t next_sibling = kRomFSNone;
    // Failed reads of the disk file, for the capped message (read mutex).
    uint32_t read_failures = 0;
  };
  struct DirNode {
    std::string name;
    std::string path;  // "/" for the root, else "/sound/stream/"
    std::vector<FileNode*> files;
    std::vector<DirNode*> dirs;
    DirNode* parent = nullptr;  // the root's is the root
    std::u16string name16;
    uint32_t meta_offset = 0;
    uint32_t next_sibling = kRomFSNone;
  };

  LayeredFS() = default;
  ~LayeredFS();
  LayeredFS(const LayeredFS&) = delete;
  LayeredFS& operator=(const LayeredFS&) = delete;

  // The whole build over the given mod roots (each ending in "/"): 0 with
  // *out set, 0 with *out null when no mod changes the RomFS, -1 after the
  // message when the game's RomFS cannot be read.
  static int Build(const std::vector<std::string>& roots, const char* dump_path, uint64_t l3_offset,
                   uint64_t l3_size, std::unique_ptr<LayeredFS>* out);

  // A range of the game's own level 3; false with the calling thread's
  // failure reason set.
  bool ReadGameRomFS(uint64_t offset, uint64_t size, void* dst);
  // The image's bytes from offset: the count produced (0 at or past the end).
  uint64_t Read(uint64_t offset, uint64_t size, void* dst);
  uint64_t Size() const { return head_.size() + data_size_; }

  // Replacement music, filled by the mods' romfs/ walks: RomFS path of the
  // .bcwav it replaces -> host path of the music file.
  void ConvertMusic();

  // For tests and for the music step.
  const std::vector<uint8_t>& Head() const { return head_; }
  FileNode* FindFile(const std::string& path) const;
  DirNode* FindDir(const std::string& path) const;
  DirNode* Root() const { return root_; }
  std::map<std::string, std::string>& MusicMap() { return music_map_; }
  const std::vector<std::pair<uint64_t, FileNode*>>& OffsetMap() const { return offset_map_; }
  uint32_t DiskOpens() const { return disk_opens_; }  // read mutex

 private:
  struct Pending {
    DirNode* dir;
    uint32_t entry;
  };
  bool Open(const char* dump_path, uint64_t l3_offset, uint64_t l3_size);
  bool LoadGameTree();
  bool LoadDirectory(DirNode* dir, uint32_t entry, std::vector<Pending>* children);
  std::string ReadRomFSName(uint64_t offset, uint64_t length);
  DirNode* NewDir(DirNode* parent, std::string name, std::string path);
  FileNode* NewFile(DirNode* parent, std::string name, std::string path);
  void ApplyRomfsFolder(const std::string& root);
  void ApplyRomfsExtFolder(const std::string& root);
  void ApplyPatch(const std::string& rel_path, const std::string& host_path, FileNode* target,
                  bool bps);
  bool CurrentBytes(const FileNode* node, std::vector<uint8_t>* out);
  void AddDirectory(DirNode* dir);
  void AssignMetadataOffsets(DirNode* root);
  std::vector<uint8_t> WriteDirectoryTable(std::vector<uint32_t>* hash);
  std::vector<uint8_t> WriteFileTable(std::vector<uint32_t>* hash);
  bool Layout();
  void ReadDiskFile(FileNode* file, uint64_t at, uint64_t n, uint8_t* dst);

  GameDump* dump_ = nullptr;
  uint64_t l3_offset_ = 0, l3_size_ = 0;
  uint8_t game_header_[kRomFSHeaderSize] = {};
  // The game's two metadata tables, read once; freed after the build.
  struct GameTable {
    uint64_t at = 0;  // in the level 3
    std::vector<uint8_t> bytes;
    std::vector<bool> seen;  // entry offsets met, so links back end the walk
  } game_dirs_, game_files_;
  uint32_t game_entries_ = 0;
  uint64_t game_data_offset_ = 0;
  uint64_t path_bytes_ = 0;

  // The tree: nodes live here, the tree and the maps point into it.
  std::deque<DirNode> dir_store_;
  std::deque<FileNode> file_store_;
  DirNode* root_ = nullptr;
  std::unordered_map<std::string, FileNode*> file_map_;
  std::unordered_map<std::string, DirNode*> dir_map_;
  std::map<std::string, std::string> music_map_;
  // Data offset -> file, ascending; files of size 0 have no entry.
  std::vector<std::pair<uint64_t, FileNode*>> offset_map_;

  std::vector<DirNode*> dir_list_;
  std::vector<FileNode*> file_list_;
  uint64_t dir_meta_size_ = 0, file_meta_size_ = 0;
  std::vector<uint8_t> head_;  // header and tables, padded to 16
  uint64_t data_size_ = 0;

  std::mutex read_mutex_;
  int cached_fd_ = -1;
  std::string cached_path_;
  uint32_t disk_opens_ = 0;
};

// ---------------------------------------------------------------------------
// The current image and the reads beside it
// ---------------------------------------------------------------------------
// BuildLayeredFS over a given list of mod roots.
int BuildLayeredFSFrom(const std::vector<std::string>& roots, const char* dump_path,
                       uint64_t l3_offset, uint64_t l3_size);
LayeredFS* CurrentLayeredFS();
void DropLayeredFS();  // tests
// The calling thread's last game-read failure ("" before the first).
const char* RomFSReadFailureReason();
// A quiet read of the RomFS image (layered, else the game's level 3 through
// the boot's dump): true only when every byte came from its source.
bool ReadRomFS(uint64_t offset, uint64_t size, void* dst);
uint64_t RomFSImageSize();

// ---------------------------------------------------------------------------
// The file list, read notes and failure reports
// ---------------------------------------------------------------------------
struct RomFSFileEntry {
  uint64_t offset = 0;  // in the image
  uint64_t size = 0;
  std::string path;  // "StageData/x.szs"
  bool stage = false;
  // The current pass over the file (qm_read_note_lock).
  int64_t read_start = 0;
  uint64_t bytes_read = 0;
  uint64_t furthest = 0;  // the image offset up to which bytes were counted
  bool in_progress = false;
};

void ReportRomFSReadFailure(uint64_t offset, uint64_t size, const char* reason);
// A whole file by its path from the root ("data/x.bin"): malloc'd, or null.
uint8_t* FindRomFSFile(const char* path, uint64_t* size);
// The list as built (built on first use).
const std::vector<RomFSFileEntry>& RomFSFileList();
// Tests: forget the list and the failure count; set the two switches and the
// clock (nanoseconds; null for the steady clock).
void ResetRomFSReadNotes();
void SetRomFSNoteSwitches(bool read_log, bool list_files);
void SetRomFSNoteClock(int64_t (*now_ns)());
