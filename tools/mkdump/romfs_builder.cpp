/*
 * Builds the RomFS level 3 image, with its directory and file tables, from a tree held in memory.
 * Callers add directories, files or a whole host folder, and build then lays out the result
 * without changing the tree. Directories and files refer to each other by index into dirs_ and
 * files_, with index 0 as the root. build turns these indices into byte offsets in a first pass
 * and writes the entries in a second, because links may point to entries that come later.
 */
#include "tools/mkdump/romfs_builder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace mkdump {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Decodes UTF-8 by the lead byte: C3 A9 gives 3 << 6 | 0x29 = 0xE9. Code points above 0xFFFF
// become a surrogate pair, so 0x1F600 turns into D83D DE00. Malformed input is not rejected, and a
// sequence cut off by the end of the string keeps the bits read so far.
std::u16string utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = s[i];
    uint32_t cp = b;
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (more) cp = b & (0x3F >> more);
    ++i;
    for (; more > 0 && i < s.size(); --more, ++i) cp = cp << 6 | (uint8_t(s[i]) & 0x3F);
    if (cp > 0xFFFF) {
      out.push_back(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

// Rotates right by 5 before mixing in each UTF-16 unit. The seed is the parent's metadata offset,
// not its index, so offsets must be final before hashing.
uint32_t name_hash(uint32_t parent_offset, const std::u16string& name) {
  uint32_t h = parent_offset ^ 123456789u;
  for (char16_t c : name) h = ((h >> 5) | (h << 27)) ^ uint32_t(c);
  return h;
}

uint32_t align4(size_t v) { return uint32_t((v + 3) & ~size_t(3)); }

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(b[at + i]) << (8 * i);
  return v;
}

void put_name(Bytes& b, size_t at, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    b[at + 2 * i] = uint8_t(name[i]);
    b[at + 2 * i + 1] = uint8_t(name[i] >> 8);
  }
}

}  // namespace

// Gives 3 for 0 to 2, the next odd number below 19 (4 gives 5), and from there the first number
// with no prime factor up to 17 (20 gives 23). A result need not be prime: 361 is 19 * 19 and
// passes.
uint32_t romfs_bucket_count(uint64_t n) {
  if (n < 3) return 3;
  if (n < 19) return uint32_t(n | 1);
  for (uint64_t c = n;; ++c) {
    if (c % 2 && c % 3 && c % 5 && c % 7 && c % 11 && c % 13 && c % 17) return uint32_t(c);
  }
}

RomfsTree::RomfsTree() { dirs_.push_back(Dir{}); }

// Walks the path from the root and creates the directories it lacks. Empty parts are skipped, so
// "/a//b/" and "a/b" lead to the same index, and an empty path gives the root.
uint32_t RomfsTree::dir_of(const std::string& path) {
  uint32_t at = 0;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    auto& kids = dirs_[at].dirs;
    auto it =
        std::find_if(kids.begin(), kids.end(), [&](uint32_t k) { return dirs_[k].name == part; });
    if (it != kids.end()) {
      at = *it;
      continue;
    }
    const uint32_t child = uint32_t(dirs_.size());
    dirs_.push_back(Dir{part, at, {}, {}});
    // Goes through dirs_ again because the push_back may have moved the elements and left kids
    // dangling.
    dirs_[at].dirs.push_back(child);
    at = child;
  }
  return at;
}

void RomfsTree::add_dir(const std::string& path) { dir_of(path); }

// Creates missing parent directories. Names are not compared with existing files, so adding a path
// twice makes two entries.
void RomfsTree::add_file(const std::string& path, Bytes data) {
  const size_t slash = path.rfind('/');
  const uint32_t parent = slash == std::string::npos ? 0 : dir_of(path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  dirs_[parent].files.push_back(uint32_t(files_.size()));
  files_.push_back(File{name, parent, std::move(data)});
}

// Walks the folder with an explicit stack, where rel is empty or ends in a slash. A failure leaves
// what was added before it in the tree.
bool RomfsTree::add_folder(const std::string& folder, std::string* why) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::path, std::string>> pending{{fs::path(folder), ""}};
  while (!pending.empty()) {
    auto [path, rel] = pending.back();
    pending.pop_back();
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path, ec)) entries.push_back(e);
    if (ec) {
      if (why) *why = "cannot read " + path.string();
      return false;
    }
    // The iteration order of a directory is unspecified; sorting makes the image the same from run
    // to run.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename() < b.path().filename();
    });
    std::vector<std::pair<fs::path, std::string>> sub;
    for (const auto& e : entries) {
      const std::string child = rel + e.path().filename().string();
      if (e.is_directory()) {
        // Registers the directory at once, so that an empty one is kept too.
        add_dir(child);
        sub.push_back({e.path(), child + "/"});
        continue;
      }
      std::ifstream in(e.path(), std::ios::binary);
      if (!in) {
        if (why) *why = "cannot read " + e.path().string();
        return false;
      }
      add_file(child, Bytes(std::istreambuf_iterator<char>(in), {}));
    }
    // Pushed in reverse so that the first name is popped first.
    pending.insert(pending.end(), sub.rbegin(), sub.rend());
  }
  return true;
}

Bytes RomfsTree::build() const {
  // Metadata order: the root, then the children of each directory together,
  // in the order their parents are visited depth first.
  std::vector<uint32_t> dir_order{0}, file_order;
  // With a and b under the root and c in a, directories are stored as root, a, b, c, while files
  // follow the visits: root, a, c, b.
  std::vector<uint32_t> visit{0};
  while (!visit.empty()) {
    const uint32_t d = visit.back();
    visit.pop_back();
    for (uint32_t f : dirs_[d].files) file_order.push_back(f);
    for (uint32_t c : dirs_[d].dirs) dir_order.push_back(c);
    visit.insert(visit.end(), dirs_[d].dirs.rbegin(), dirs_[d].dirs.rend());
  }
  std::vector<uint32_t> dir_off(dirs_.size()), file_off(files_.size());
  std::vector<uint64_t> data_off(files_.size());
  uint32_t dir_meta = 0, file_meta = 0;
  for (uint32_t d : dir_order) {
    dir_off[d] = dir_meta;
    // A name takes two bytes per unit, padded to 4: "abc" needs 6, rounded to 8, for an entry of
    // 0x20 bytes.
    dir_meta += 0x18 + align4(utf16(dirs_[d].name).size() * 2);
  }
  uint64_t data = 0;
  for (uint32_t f : file_order) {
    file_off[f] = file_meta;
    file_meta += 0x20 + align4(utf16(files_[f].name).size() * 2);
    data_off[f] = data;
    // File data starts on 16-byte steps: files of 20 and 5 bytes lie at 0 and 32. An empty file
    // takes no room and shares its offset with the next.
    data += (files_[f].data.size() + 15) / 16 * 16;
  }
  const uint32_t dir_buckets = romfs_bucket_count(dirs_.size());
  const uint32_t file_buckets = romfs_bucket_count(files_.size());
  const uint32_t dir_hash_off = 0x28;
  const uint32_t dir_meta_off = dir_hash_off + dir_buckets * 4;
  const uint32_t file_hash_off = dir_meta_off + dir_meta;
  const uint32_t file_meta_off = file_hash_off + file_buckets * 4;
  // For a tree with only the root, the tables start at 0x28, 0x34, 0x4C and 0x58, and the data at
  // 0x60.
  const uint32_t data_start = (file_meta_off + file_meta + 15) / 16 * 16;

  Bytes out(data_start + data, 0);
  const uint32_t header[10] = {0x28,      dir_hash_off,  dir_buckets * 4,  dir_meta_off,
                               dir_meta,  file_hash_off, file_buckets * 4, file_meta_off,
                               file_meta, data_start};
  for (int i = 0; i < 10; ++i) put32(out, size_t(i) * 4, header[i]);
  // Bytes of 0xFF make each empty bucket read as kNone, which also ends the chains built below.
  std::fill(out.begin() + dir_hash_off, out.begin() + dir_meta_off, 0xFF);
  std::fill(out.begin() + file_hash_off, out.begin() + file_meta_off, 0xFF);

  for (uint32_t d : dir_order) {
    const Dir& dir = dirs_[d];
    const std::u16string name = utf16(dir.name);
    const Dir& parent = dirs_[dir.parent];
    uint32_t sibling = kNone;
    // The root is in no directory's list, so searching for it would yield end() and the step past
    // it would be invalid.
    if (d != 0) {
      auto it = std::find(parent.dirs.begin(), parent.dirs.end(), d);
      if (it + 1 != parent.dirs.end()) sibling = dir_off[*(it + 1)];
    }
    const size_t at = dir_meta_off + dir_off[d];
    const size_t bucket = dir_hash_off + name_hash(dir_off[dir.parent], name) % dir_buckets * 4;
    put32(out, at + 0x00, dir_off[dir.parent]);
    put32(out, at + 0x04, sibling);
    put32(out, at + 0x08, dir.dirs.empty() ? kNone : dir_off[dir.dirs[0]]);
    put32(out, at + 0x0C, dir.files.empty() ? kNone : file_off[dir.files[0]]);
    // Inserts at the head of the bucket's chain: the old head must be read as this entry's link
    // before the next line overwrites it.
    put32(out, at + 0x10, get32(out, bucket));
    put32(out, bucket, dir_off[d]);
    put32(out, at + 0x14, uint32_t(name.size() * 2));
    put_name(out, at + 0x18, name);
  }
  for (uint32_t f : file_order) {
    const File& file = files_[f];
    const std::u16string name = utf16(file.name);
    const Dir& parent = dirs_[file.parent];
    auto it = std::find(parent.files.begin(), parent.files.end(), f);
    const uint32_t sibling = it + 1 != parent.files.end() ? file_off[*(it + 1)] : kNone;
    const size_t at = file_meta_off + file_off[f];
    const size_t bucket = file_hash_off + name_hash(dir_off[file.parent], name) % file_buckets * 4;
    put32(out, at + 0x00, dir_off[file.parent]);
    put32(out, at + 0x04, sibling);
    // The offset is 64 bits wide, low word first, and counts from data_start.
    put32(out, at + 0x08, uint32_t(data_off[f]));
    put32(out, at + 0x0C, uint32_t(data_off[f] >> 32));
    put32(out, at + 0x10, uint32_t(file.data.size()));
    put32(out, at + 0x14, uint32_t(uint64_t(file.data.size()) >> 32));
    put32(out, at + 0x18, get32(out, bucket));
    put32(out, bucket, file_off[f]);
    put32(out, at + 0x1C, uint32_t(name.size() * 2));
    put_name(out, at + 0x20, name);
    // The gaps up to the next 16-byte step keep the zeros the buffer was created with.
    std::copy(file.data.begin(), file.data.end(), out.begin() + long(data_start + data_off[f]));
  }
  return out;
}

}  // namespace mkdump
