// The layered RomFS image: the game's own level-3 tree, the game mods' romfs/
// and romfs_ext/ folders laid over it, and the new metadata. Only the head
// (header and tables) is held in memory; file data stays where it is.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/layered_fs_internal.h"
#include "mods/mods.h"
#include "mods/mods_internal.h"
#include "mods/patches_internal.h"
#include "runtime/runtime.h"

namespace {

// A patched file is held in memory whole.
constexpr uint64_t kPatchedFileLimit = uint64_t(1) << 30;

// Rounds up to the next multiple of a, which need not be a power of two: Align(13, 4) is 16 / 4 *
// 4 = 16, and Align(12, 4) stays 12.
uint64_t Align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

void StubPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v) {
  StubPut32(p, uint32_t(v));
  StubPut32(p + 4, uint32_t(v >> 32));
}

// No terminator is written, because the entry stores the name's length in bytes. The caller's
// table must have room for two bytes per unit, and its zero fill serves as the padding after the
// name.
void PutName(uint8_t* p, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    p[2 * i] = uint8_t(name[i]);
    p[2 * i + 1] = uint8_t(name[i] >> 8);
  }
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// An empty result means the path does not resolve. ModBounds relies on that: an empty target is
// let through as dangling, an empty base contains nothing.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// A mod's folders may hold links, but a link must not reach out of the mod:
// a downloaded mod would otherwise hand any file the user can read to the game.
class ModBounds {
 public:
  ModBounds(const std::string& root, const std::string& folder)
      : root_(RealPath(root)), folder_(RealPath(folder)) {}

  // True for an entry that is no link or whose target lies inside the mod
  // (or inside the folder itself, when the folder is a link of its own).
  bool Allows(const WalkEntry& e) const {
    if (!e.link) return true;
    const std::string target = RealPath(e.path);
    if (target.empty()) return true;  // dangling: skipped later as no file
    if (Inside(target, root_) || Inside(target, folder_)) return true;
    fprintf(stderr, "qm: %s leads outside its mod, skipped\n", e.path.c_str());
    return false;
  }

 private:
  // A plain prefix test is not enough: "/mods/ab" starts with "/mods/a" but lies beside it, so the
  // character after the base must be a slash. The base "/" already ends in one and is handled
  // apart.
  static bool Inside(const std::string& path, const std::string& base) {
    return !base.empty() && path.compare(0, base.size(), base) == 0 &&
           (path.size() == base.size() || path[base.size()] == '/' || base == "/");
  }
  std::string root_, folder_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Format helpers
// ---------------------------------------------------------------------------
uint32_t RomFSBucketCount(uint64_t n) {
  // Small counts become odd and at least 3 (8 gives 9). From 19 on it is the first number not
  // below n that no prime up to 17 divides: 20 gives 23. The result need not be prime, as 361 = 19
  // * 19 passes. Layout sizes the hash tables with this function before the table writers fill
  // them, so both must use the same counts.
  if (n < 3) return 3;
  if (n < 19) return uint32_t(n | 1);
  for (uint64_t c = n;; ++c) {
    if (c % 2 && c % 3 && c % 5 && c % 7 && c % 11 && c % 13 && c % 17) return uint32_t(c);
  }
}

// The parent's offset seeds the hash, so equal names in different directories usually land in
// different buckets. Offsets must therefore be final before any name is hashed. Each step rotates
// right by 5 bits and mixes in one UTF-16 unit.
uint32_t RomFSNameHash(uint32_t parent_offset, const std::u16string& name) {
  uint32_t h = parent_offset ^ 123456789u;
  for (char16_t unit : name) h = (h >> 5 | h << 27) ^ uint32_t(unit);
  return h;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = uint8_t(text[i++]);
    if (b < 0x80) {
      out.push_back(char16_t(b));
      continue;
    }
    uint32_t value;
    int follow;
    if ((b & 0xE0) == 0xC0) {
      value = b & 0x1F;
      follow = 1;
    } else if ((b & 0xF0) == 0xE0) {
      value = b & 0x0F;
      follow = 2;
    } else {
      value = b & 0x07;
      follow = 3;
    }
    // Each following byte adds six bits; a sequence cut off by the end of the text ends with what
    // it has.
    for (; follow > 0 && i < n; --follow) value = value << 6 | (uint8_t(text[i++]) & 0x3F);
    // Values past 16 bits become a surrogate pair. For 0x1F600 the high half is 0xD800 | (0xF600
    // >> 10) = 0xD83D and the low half 0xDC00 | 0x200 = 0xDE00. The low half needs no subtraction,
    // since 0x10000 has no bits among the lowest ten.
    if (value > 0xFFFF) {
      out.push_back(char16_t(0xD800 | ((value - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 | (value & 0x3FF)));
    } else {
      out.push_back(char16_t(value));
    }
  }
  return out;
}

std::string Utf16ToUtf8(const char16_t* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t v = units[i];
    // A high surrogate joins with the low one after it, and the index steps over both. A surrogate
    // on its own falls through to the three-byte form, which Utf8ToUtf16 turns back into the same
    // unit, so such a game name survives the trip into name16.
    if (v >= 0xD800 && v <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      v = (v - 0xD800) * 0x400 + (units[++i] - 0xDC00) + 0x10000;
    }
    if (v < 0x80) {
      out.push_back(char(v));
    } else if (v < 0x800) {
      out.push_back(char(0xC0 | v >> 6));
      out.push_back(char(0x80 | (v & 0x3F)));
    } else if (v < 0x10000) {
      out.push_back(char(0xE0 | v >> 12));
      out.push_back(char(0x80 | (v >> 6 & 0x3F)));
      out.push_back(char(0x80 | (v & 0x3F)));
    } else {
      out.push_back(char(0xF0 | v >> 18));
      out.push_back(char(0x80 | (v >> 12 & 0x3F)));
      out.push_back(char(0x80 | (v >> 6 & 0x3F)));
      out.push_back(char(0x80 | (v & 0x3F)));
    }
  }
  return out;
}

std::u16string RomFSNameUnits(const uint8_t* bytes, uint64_t length) {
  // Length counts bytes; an odd last byte is dropped.
  std::u16string units(size_t(length / 2), u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = char16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return units;
}

bool IsMusicFile(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  for (char& c : ext) c = char(AsciiLower(uint8_t(c)));
  return ext == ".wav" || ext == ".ogg" || ext == ".mp3" || ext == ".flac";
}

// ---------------------------------------------------------------------------
// The build
// ---------------------------------------------------------------------------
LayeredFS::~LayeredFS() {
  if (cached_fd_ >= 0) close(cached_fd_);
  dump_close(dump_);
}

// File paths carry no trailing slash ("/sound/a.bcwav") while directory paths do ("/sound/"), the
// root being "/". A removed file is no longer found here, although its node still exists.
LayeredFS::FileNode* LayeredFS::FindFile(const std::string& path) const {
  auto it = file_map_.find(path);
  return it == file_map_.end() ? nullptr : it->second;
}

LayeredFS::DirNode* LayeredFS::FindDir(const std::string& path) const {
  auto it = dir_map_.find(path);
  return it == dir_map_.end() ? nullptr : it->second;
}

// Links the node into its parent but leaves dir_map_ to the caller, since LoadGameTree's nodes get
// their path only later. Parents, maps and lists keep raw pointers to the node, so the store must
// never move its elements.
LayeredFS::DirNode* LayeredFS::NewDir(DirNode* parent, std::string name, std::string path) {
  DirNode& d = dir_store_.emplace_back();
  d.name = std::move(name);
  d.path = std::move(path);
  // The root is its own parent, which makes its table entry name its own offset as the parent's.
  d.parent = parent ? parent : &d;
  if (parent) parent->dirs.push_back(&d);
  return &d;
}

// The caller enters the file in file_map_ and sets its source and size. The position in
// parent->files decides the order of the file in the new tables.
LayeredFS::FileNode* LayeredFS::NewFile(DirNode* parent, std::string name, std::string path) {
  FileNode& f = file_store_.emplace_back();
  f.name = std::move(name);
  f.path = std::move(path);
  f.parent = parent;
  parent->files.push_back(&f);
  return &f;
}

// On failure the dump stays with the object and is closed by the destructor.
bool LayeredFS::Open(const char* dump_path, uint64_t l3_offset, uint64_t l3_size) {
  dump_ = dump_open(dump_path);
  l3_offset_ = l3_offset;
  l3_size_ = l3_size;
  return dump_ && ReadGameRomFS(0, kRomFSHeaderSize, game_header_) &&
         RomFSWord(game_header_) == kRomFSHeaderSize;
}

std::string LayeredFS::ReadRomFSName(uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes;
  for (const GameTable* t : {&game_dirs_, &game_files_}) {
    // The length is compared first so that the subtraction after it cannot wrap. A name lying
    // wholly inside a loaded table is taken from memory; anything else costs a read of the dump.
    if (offset >= t->at && length <= t->bytes.size() &&
        offset - t->at <= t->bytes.size() - length) {
      return Utf16ToUtf8(RomFSNameUnits(t->bytes.data() + (offset - t->at), length));
    }
  }
  bytes.assign(size_t(std::min<uint64_t>(length, kRomFSTableLimit)), 0);
  ReadGameRomFS(offset, bytes.size(), bytes.data());  // a failed read leaves zeros
  return Utf16ToUtf8(RomFSNameUnits(bytes.data(), bytes.size()));
}

// Each table is read with one request: entry by entry, a compressed dump
// would decompress the same frames thousands of times.
bool LayeredFS::LoadGameTree() {
  // The game's two hash tables are not read: Layout builds new ones, because offsets and bucket
  // counts change with the files added or removed.
  const uint8_t* h = game_header_;
  const uint64_t dir_size = RomFSWord(h + 16), file_size = RomFSWord(h + 32);
  // The directory table must hold at least the root's entry, while the file table may be empty.
  if (dir_size < kRomFSDirEntrySize || dir_size > kRomFSTableLimit || file_size > kRomFSTableLimit)
    return false;
  game_dirs_.at = RomFSWord(h + 12);
  game_files_.at = RomFSWord(h + 28);
  game_data_offset_ = RomFSWord(h + 36);
  for (GameTable* t : {&game_dirs_, &game_files_}) {
    const uint64_t size = t == &game_dirs_ ? dir_size : file_size;
    if (size > l3_size_ || t->at > l3_size_ - size) return false;  // before allocating for it
    t->bytes.resize(size);
    t->seen.assign(t->bytes.size(), false);
    if (!ReadGameRomFS(t->at, t->bytes.size(), t->bytes.data())) return false;
  }

  root_ = NewDir(nullptr, "", "/");
  // Marking the root as seen makes a child link back to offset 0 fail as a cycle.
  game_dirs_.seen[0] = true;
  game_entries_ = 1;
  // An explicit stack keeps a deeply nested image from exhausting the call stack. A directory is
  // popped only after its parent was loaded, which LoadDirectory needs to build the path.
  std::vector<Pending> stack{{root_, 0}}, children;
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    children.clear();
    if (!LoadDirectory(p.dir, p.entry, &children)) return false;
    // Depth first, siblings in the game's order.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  // Names, sizes and offsets now live in the nodes, so the raw tables can be released.
  game_dirs_ = {};
  game_files_ = {};
  return true;
}

// Loads one directory entry: its name and path, its files, and nodes for its
// subdirectories (returned for the caller to load in turn). False when an
// entry lies outside its table, is met twice (a cycle) or the walk grows past
// its limits.
bool LayeredFS::LoadDirectory(DirNode* dir, uint32_t entry, std::vector<Pending>* children) {
  const std::vector<uint8_t>& dirs = game_dirs_.bytes;
  const std::vector<uint8_t>& files = game_files_.bytes;
  // Widened to 64 bits, so an entry offset near the 32-bit limit cannot wrap past the check. Once
  // it has passed, the subtraction in the name check below cannot go negative either.
  if (uint64_t(entry) + kRomFSDirEntrySize > dirs.size()) return false;
  const uint8_t* e = dirs.data() + entry;
  const uint32_t name_len = RomFSWord(e + 20);
  if (name_len > dirs.size() - entry - kRomFSDirEntrySize) return false;
  dir->name = ReadRomFSName(game_dirs_.at + entry + kRomFSDirEntrySize, name_len);
  if (dir != root_) dir->path = dir->parent->path + dir->name + "/";
  // Paths repeat those of their parents, so in a deep tree their total length grows much faster
  // than the number of entries. This limit bounds the memory they take, apart from the limit on
  // entries.
  path_bytes_ += dir->path.size();
  if (path_bytes_ > kRomFSPathBytesLimit) return false;
  dir_map_[dir->path] = dir;

  // Files form a linked list: the directory's word at 12 names the first, each file's word at 4
  // the next. The range check comes before the lookup in seen, which it keeps in bounds.
  for (uint32_t f = RomFSWord(e + 12); f != kRomFSNone;) {
    if (uint64_t(f) + kRomFSFileEntrySize > files.size() || game_files_.seen[f] ||
        ++game_entries_ > kRomFSEntryLimit)
      return false;
    game_files_.seen[f] = true;
    const uint8_t* fe = files.data() + f;
    const uint32_t len = RomFSWord(fe + 28);
    if (len > files.size() - f - kRomFSFileEntrySize) return false;
    const uint64_t data_offset = RomFSWord64(fe + 8), size = RomFSWord64(fe + 16);
    // The data offset is a free 64-bit value from the image, so the addition is checked for
    // overflow. The result counts from the start of the level-3 image, and the whole file must end
    // within it.
    uint64_t at;
    if (__builtin_add_overflow(game_data_offset_, data_offset, &at) || size > l3_size_ ||
        at > l3_size_ - size)
      return false;
    std::string name = ReadRomFSName(game_files_.at + f + kRomFSFileEntrySize, len);
    std::string path = dir->path + name;
    path_bytes_ += path.size();
    if (path_bytes_ > kRomFSPathBytesLimit) return false;
    FileNode* node = NewFile(dir, std::move(name), path);
    node->source = SourceKind::Game;
    node->game_offset = at;
    node->size = size;
    file_map_[std::move(path)] = node;
    f = RomFSWord(fe + 4);
  }

  for (uint32_t c = RomFSWord(e + 8); c != kRomFSNone;) {
    if (uint64_t(c) + kRomFSDirEntrySize > dirs.size() || game_dirs_.seen[c] ||
        ++game_entries_ > kRomFSEntryLimit)
      return false;
    game_dirs_.seen[c] = true;
    // The child joins its parent's list at once, in sibling order, but has no name, path or map
    // entry until LoadDirectory is called for it.
    children->push_back({NewDir(dir, "", ""), c});
    c = RomFSWord(dirs.data() + c + 4);
  }
  return true;
}

void LayeredFS::ApplyRomfsFolder(const std::string& root) {
  const std::string folder = root + "romfs/";
  const ModBounds bounds(root, folder);
  WalkFolderTree(folder, [&](const WalkEntry& e) {
    if (!bounds.Allows(e)) return true;
    const std::string rel = e.path.substr(folder.size());
    const std::string p = "/" + rel;
    const size_t slash = rel.rfind('/');
    // For "sound/a.bcwav" the parent is "/sound/". A folder that was refused never entered
    // dir_map_, so whatever the walk reports below it finds no parent and is skipped too. This
    // needs the walk to report a folder before its contents.
    DirNode* parent = FindDir(slash == std::string::npos ? "/" : "/" + rel.substr(0, slash + 1));
    if (!parent) return true;
    if (e.directory) {
      // A folder of the game's name merges with it; links to folders add an
      // empty one (their contents are not taken).
      std::string key = p + "/";
      if (!FindDir(key)) {
        DirNode* d = NewDir(parent, e.name, key);
        dir_map_[std::move(key)] = d;
      }
      return true;
    }
    if (!e.regular) return true;
    if (IsMusicFile(e.name)) {
      // "/sound/a.ogg" stands for "/sound/a.bcwav". Here the pairing is only noted; ConvertMusic
      // runs once the folders of all mods are applied. A mod applied later overwrites the note, so
      // the one earlier in the list wins.
      std::string target = p.substr(0, p.rfind('.')) + ".bcwav";
      if (FindFile(target)) {
        music_map_[std::move(target)] = e.path;
      } else {
        fprintf(stderr, "qm: music: %s: the game has no %s to play it in place of\n", rel.c_str(),
                target.c_str());
      }
      return true;
    }
    // stat follows links, so the size is the target's, and a dangling link ends here. This size
    // goes into the file table and fixes where the following files lie.
    struct stat st;
    if (stat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    music_map_.erase(p);  // a plain .bcwav cancels the music of the mods behind
    FileNode* node = FindFile(p);
    if (!node) {
      node = NewFile(parent, e.name, p);
      file_map_[p] = node;
    }
    // A replaced file keeps its node and thus its place in the directory. Bytes patched in for a
    // mod applied earlier are dropped.
    node->source = SourceKind::DiskFile;
    node->disk_path = e.path;
    node->memory = {};
    node->size = uint64_t(st.st_size);
    return true;
  });
}

void LayeredFS::ApplyRomfsExtFolder(const std::string& root) {
  const std::string folder = root + "romfs_ext/";
  const ModBounds bounds(root, folder);
  WalkFolderTree(folder, [&](const WalkEntry& e) {
    if (!e.regular || !bounds.Allows(e)) return true;
    const std::string p = "/" + e.path.substr(folder.size());
    if (p.size() > 4 && EndsWith(p, ".stub")) {
      // "/a/b.bin.stub" removes "/a/b.bin".
      const std::string target = p.substr(0, p.size() - 5);
      FileNode* node = FindFile(target);
      if (!node) {
        fprintf(stderr, "qm: romfs_ext: no file %s to remove\n", target.c_str());
        return true;
      }
      // The node stays in its parent's list, where the layout steps over it. With the path gone
      // from file_map_, a mod applied later that brings the same file gets a new node.
      node->source = SourceKind::Removed;
      node->size = 0;
      node->memory = {};
      file_map_.erase(target);
      return true;
    }
    if (p.size() < 4) return true;
    const bool bps = EndsWith(p, ".bps");
    if (!bps && !EndsWith(p, ".ips")) {
      fprintf(stderr, "qm: romfs_ext: unknown file %s\n", p.c_str());
      return true;
    }
    const std::string target = p.substr(0, p.size() - 4);
    FileNode* node = FindFile(target);
    if (!node) {
      fprintf(stderr, "qm: romfs_ext: no file %s to patch\n", target.c_str());
      return true;
    }
    ApplyPatch(p, e.path, node, bps);
    return true;
  });
}

// Gives the file as the layers applied so far have left it, so patches of several mods build on
// each other, and a mod's patch applies to the file from its own romfs/ folder.
bool LayeredFS::CurrentBytes(const FileNode* node, std::vector<uint8_t>* out) {
  switch (node->source) {
    case SourceKind::Memory:
      *out = node->memory;
      return true;
    case SourceKind::DiskFile:
      return ReadFileBytes(node->disk_path.c_str(), *out, kPatchedFileLimit);
    case SourceKind::Game:
      // Checked before the buffer is sized from the image's value.
      if (node->size > kPatchedFileLimit) return false;
      out->resize(size_t(node->size));
      return ReadGameRomFS(node->game_offset, node->size, out->data());
    case SourceKind::Removed:
      break;
  }
  return false;
}

void LayeredFS::ApplyPatch(const std::string& rel_path, const std::string& host_path,
                           FileNode* target, bool bps) {
  std::vector<uint8_t> patch, data;
  if (!ReadFileBytes(host_path.c_str(), patch, kPatchedFileLimit)) return;
  // The patch works on a copy, and the node changes only after success; a patch that fails leaves
  // the file as it was.
  if (!CurrentBytes(target, &data)) {
    fprintf(stderr, "qm: romfs_ext: %s skipped: %s cannot be read\n", rel_path.c_str(),
            target->path.c_str());
    return;
  }
  const bool ok = bps ? ApplyBpsPatch(patch, data, kPatchedFileLimit) : ApplyIpsPatch(patch, data);
  if (!ok) {
    fprintf(stderr, "qm: romfs_ext: %s does not fit %s\n", rel_path.c_str(), target->path.c_str());
    return;
  }
  // A BPS that shrinks its file leaves the old length behind it: the file is
  // the patch's target, not the target padded with zeros.
  if (bps && BpsTargetSize(patch) < data.size()) data.resize(size_t(BpsTargetSize(patch)));
  target->source = SourceKind::Memory;
  target->memory = std::move(data);
  target->size = target->memory.size();
  target->disk_path.clear();
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------
void LayeredFS::AddDirectory(DirNode* dir) {
  dir->name16 = Utf8ToUtf16(dir->name);
  // The offset is taken before the table grows by this entry. A five-letter name is 10 bytes,
  // padded to 12, so its entry takes 24 + 12 = 36. The cast to 32 bits is covered by Layout, which
  // gives up when the tables reach past that range.
  dir->meta_offset = uint32_t(dir_meta_size_);
  dir_list_.push_back(dir);
  dir_meta_size_ += kRomFSDirEntrySize + Align(dir->name16.size() * 2, 4);
}

// Files grouped by directory and directories numbered the root first, then
// the children of each directory together, both in depth-first visiting
// order; done with a stack, since a tree may be deep.
void LayeredFS::AssignMetadataOffsets(DirNode* root) {
  // The root itself was added by Layout. With A and B in the root, C in A and D in B, the
  // directories come out as root, A, B, C, D. The order of file_list_ is also the order of the
  // file data.
  std::vector<DirNode*> stack{root};
  while (!stack.empty()) {
    DirNode* d = stack.back();
    stack.pop_back();
    for (FileNode* f : d->files) {
      if (f->source == SourceKind::Removed) continue;
      f->name16 = Utf8ToUtf16(f->name);
      f->meta_offset = uint32_t(file_meta_size_);
      file_list_.push_back(f);
      file_meta_size_ += kRomFSFileEntrySize + Align(f->name16.size() * 2, 4);
    }
    for (DirNode* c : d->dirs) AddDirectory(c);
    stack.insert(stack.end(), d->dirs.rbegin(), d->dirs.rend());
  }
}

std::vector<uint8_t> LayeredFS::WriteDirectoryTable(std::vector<uint32_t>* hash) {
  const uint32_t buckets = RomFSBucketCount(dir_list_.size());
  hash->assign(buckets, kRomFSNone);
  std::vector<uint8_t> meta(dir_meta_size_, 0);
  // Sibling links are set for the whole tree first, since an entry stores its own next sibling but
  // only the parent knows the order.
  for (DirNode* d : dir_list_) {
    for (size_t i = 0; i < d->dirs.size(); ++i)
      d->dirs[i]->next_sibling = i + 1 < d->dirs.size() ? d->dirs[i + 1]->meta_offset : kRomFSNone;
  }
  for (DirNode* d : dir_list_) {
    uint8_t* e = meta.data() + d->meta_offset;
    const uint32_t parent = d->parent->meta_offset;
    uint32_t first_file = kRomFSNone;
    for (FileNode* f : d->files) {
      if (f->source != SourceKind::Removed) {
        first_file = f->meta_offset;
        break;
      }
    }
    // Each bucket is a chain: the entry stores the former head as its successor, then becomes the
    // head itself. The first entry of a bucket thus stores kRomFSNone, which ends the chain.
    uint32_t& head = (*hash)[RomFSNameHash(parent, d->name16) % buckets];
    StubPut32(e, parent);
    // The root is in nobody's child list, so its next_sibling was never set.
    StubPut32(e + 4, d == root_ ? kRomFSNone : d->next_sibling);
    StubPut32(e + 8, d->dirs.empty() ? kRomFSNone : d->dirs[0]->meta_offset);
    StubPut32(e + 12, first_file);
    StubPut32(e + 16, head);
    StubPut32(e + 20, uint32_t(d->name16.size() * 2));
    PutName(e + 24, d->name16);
    head = d->meta_offset;
  }
  return meta;
}

std::vector<uint8_t> LayeredFS::WriteFileTable(std::vector<uint32_t>* hash) {
  const uint32_t buckets = RomFSBucketCount(file_list_.size());
  hash->assign(buckets, kRomFSNone);
  std::vector<uint8_t> meta(file_meta_size_, 0);
  // Walking backwards, next is the nearest later file that remains, so links skip removed files.
  for (DirNode* d : dir_list_) {
    FileNode* next = nullptr;
    for (auto it = d->files.rbegin(); it != d->files.rend(); ++it) {
      if ((*it)->source == SourceKind::Removed) continue;
      (*it)->next_sibling = next ? next->meta_offset : kRomFSNone;
      next = *it;
    }
  }
  uint64_t data = 0;
  offset_map_.clear();
  for (FileNode* f : file_list_) {
    uint8_t* e = meta.data() + f->meta_offset;
    const uint32_t parent = f->parent->meta_offset;
    uint32_t& head = (*hash)[RomFSNameHash(parent, f->name16) % buckets];
    StubPut32(e, parent);
    StubPut32(e + 4, f->next_sibling);
    Put64(e + 8, data);
    Put64(e + 16, f->size);
    StubPut32(e + 24, head);
    StubPut32(e + 28, uint32_t(f->name16.size() * 2));
    PutName(e + 32, f->name16);
    head = f->meta_offset;
    // An empty file has the same data offset as the file after it. Leaving it out keeps the
    // offsets in the map strictly rising, with one owner for each.
    if (f->size > 0) offset_map_.emplace_back(data, f);
    // Data starts on 16-byte bounds: after a file of 20 bytes at 0 the next begins at 32.
    data += Align(f->size, 16);
  }
  data_size_ = data;
  return meta;
}

bool LayeredFS::Layout() {
  // The root must come first, so that its entry sits at offset 0, where a reader of the image
  // starts.
  AddDirectory(root_);
  AssignMetadataOffsets(root_);
  uint64_t data = 0;
  for (const FileNode* f : file_list_) {
    // The bound of 2^62 keeps Align itself from wrapping; the builtin then watches the sum.
    // WriteFileTable adds the same sizes again without checks.
    if (f->size > (uint64_t(1) << 62) || __builtin_add_overflow(data, Align(f->size, 16), &data))
      return false;
  }
  const uint64_t dir_hash_size = uint64_t(RomFSBucketCount(dir_list_.size())) * 4;
  const uint64_t file_hash_size = uint64_t(RomFSBucketCount(file_list_.size())) * 4;
  // With a 40-byte header and nothing but the root, the directory hash takes 12 bytes, its table
  // starts at 52 and ends at 76, the file hash ends at 88, and the data begins at 96.
  const uint64_t dir_meta_at = kRomFSHeaderSize + dir_hash_size;
  const uint64_t file_hash_at = dir_meta_at + dir_meta_size_;
  const uint64_t file_meta_at = file_hash_at + file_hash_size;
  const uint64_t data_at = Align(file_meta_at + file_meta_size_, 16);
  // The header stores table positions in 32 bits. The second test keeps the end of the image
  // within 64 bits.
  if (data_at > UINT32_MAX || data > UINT64_MAX - data_at) return false;

  std::vector<uint32_t> dir_hash, file_hash;
  const std::vector<uint8_t> dir_meta = WriteDirectoryTable(&dir_hash);
  const std::vector<uint8_t> file_meta = WriteFileTable(&file_hash);
  // The head ends exactly where file data begins; the zeros also fill the gap after the file
  // table.
  head_.assign(size_t(data_at), 0);
  const uint32_t header[10] = {kRomFSHeaderSize,          kRomFSHeaderSize,
                               uint32_t(dir_hash_size),   uint32_t(dir_meta_at),
                               uint32_t(dir_meta_size_),  uint32_t(file_hash_at),
                               uint32_t(file_hash_size),  uint32_t(file_meta_at),
                               uint32_t(file_meta_size_), uint32_t(data_at)};
  for (int i = 0; i < 10; ++i) StubPut32(head_.data() + 4 * i, header[i]);
  for (size_t i = 0; i < dir_hash.size(); ++i)
    StubPut32(head_.data() + kRomFSHeaderSize + 4 * i, dir_hash[i]);
  std::copy(dir_meta.begin(), dir_meta.end(), head_.begin() + long(dir_meta_at));
  for (size_t i = 0; i < file_hash.size(); ++i)
    StubPut32(head_.data() + file_hash_at + 4 * i, file_hash[i]);
  std::copy(file_meta.begin(), file_meta.end(), head_.begin() + long(file_meta_at));
  return true;
}

int LayeredFS::Build(const std::vector<std::string>& roots, const char* dump_path,
                     uint64_t l3_offset, uint64_t l3_size, std::unique_ptr<LayeredFS>* out) {
  // A result of 0 has two meanings: with *out empty no mod has a RomFS folder and the game's own
  // image serves, with *out set the layered one does. On -1 it is empty as well.
  out->reset();
  bool any = false;
  for (const std::string& root : roots)
    any = any || IsDirectory(root + "romfs") || IsDirectory(root + "romfs_ext");
  if (!any) return 0;

  auto fs = std::make_unique<LayeredFS>();
  if (!fs->Open(dump_path, l3_offset, l3_size) || !fs->LoadGameTree()) {
    fprintf(stderr, "qm: cannot read the RomFS for the game mods\n");
    return -1;
  }
  // The first mod of the list goes last, so that its files win.
  for (auto root = roots.rbegin(); root != roots.rend(); ++root) {
    // Within a mod, romfs/ goes first so that its romfs_ext/ can patch or remove what it just
    // brought.
    if (IsDirectory(*root + "romfs")) fs->ApplyRomfsFolder(*root);
    if (IsDirectory(*root + "romfs_ext")) fs->ApplyRomfsExtFolder(*root);
  }
  // Music waits until here because a later mod may still cancel or replace it, and it must precede
  // Layout, which fixes sizes and offsets.
  fs->ConvertMusic();
  if (!fs->Layout()) {
    fprintf(stderr, "qm: cannot read the RomFS for the game mods\n");
    return -1;
  }
  fprintf(stderr, "qm: RomFS with the game mods: %llu bytes\n", (unsigned long long)fs->Size());
  *out = std::move(fs);
  return 0;
}
