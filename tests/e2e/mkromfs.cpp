// Packs a folder into the file-data level (level 3) of a 3DS RomFS: the
// header, the directory and file hash tables and metadata, and the file data.
//   qm_e2e_mkromfs <folder> <output>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

struct Dir {
  std::u16string name;
  uint32_t parent = 0;  // index
  std::vector<uint32_t> dirs, files;
  uint32_t offset = 0;
};

struct File {
  std::u16string name;
  uint32_t parent = 0;
  std::vector<uint8_t> data;
  uint32_t offset = 0;
  uint64_t data_offset = 0;
};

std::vector<Dir> g_dirs;
std::vector<File> g_files;

std::u16string to_u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

bool scan(const fs::path& path, uint32_t index) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path, ec)) entries.push_back(e);
  if (ec) return false;
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    if (e.is_directory()) {
      uint32_t child = uint32_t(g_dirs.size());
      g_dirs.push_back(Dir{to_u16(name), index, {}, {}, 0});
      g_dirs[index].dirs.push_back(child);
      if (!scan(e.path(), child)) return false;
    } else {
      File f;
      f.name = to_u16(name);
      f.parent = index;
      FILE* in = fopen(e.path().c_str(), "rb");
      if (!in) return false;
      uint8_t buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, in)) > 0) f.data.insert(f.data.end(), buf, buf + n);
      fclose(in);
      g_dirs[index].files.push_back(uint32_t(g_files.size()));
      g_files.push_back(std::move(f));
    }
  }
  return true;
}

uint32_t bucket_count(size_t n) { return n < 3 ? 3 : uint32_t(n | 1); }

uint32_t name_hash(uint32_t parent_offset, const std::u16string& name) {
  uint32_t h = parent_offset ^ 123456789u;
  for (char16_t c : name) h = ((h >> 5) | (h << 27)) ^ uint32_t(c);
  return h;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

void put_name(std::vector<uint8_t>& b, size_t at, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    b[at + 2 * i] = uint8_t(name[i]);
    b[at + 2 * i + 1] = uint8_t(name[i] >> 8);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: qm_e2e_mkromfs <folder> <output>\n");
    return 2;
  }
  g_dirs.push_back(Dir{});
  if (!scan(argv[1], 0)) {
    fprintf(stderr, "qm_e2e_mkromfs: cannot read %s\n", argv[1]);
    return 1;
  }
  uint32_t dir_meta = 0;
  for (Dir& d : g_dirs) {
    d.offset = dir_meta;
    dir_meta += 0x18 + align(uint32_t(d.name.size() * 2), 4);
  }
  uint32_t file_meta = 0;
  uint64_t data = 0;
  for (File& f : g_files) {
    f.offset = file_meta;
    file_meta += 0x20 + align(uint32_t(f.name.size() * 2), 4);
    f.data_offset = data;
    data = (data + f.data.size() + 15) / 16 * 16;
  }
  const uint32_t dir_buckets = bucket_count(g_dirs.size());
  const uint32_t file_buckets = bucket_count(g_files.size());
  const uint32_t dir_hash_off = 0x28;
  const uint32_t dir_meta_off = dir_hash_off + dir_buckets * 4;
  const uint32_t file_hash_off = dir_meta_off + dir_meta;
  const uint32_t file_meta_off = file_hash_off + file_buckets * 4;
  const uint32_t data_off = align(file_meta_off + file_meta, 16);

  std::vector<uint8_t> out(data_off + data, 0);
  const uint32_t header[10] = {0x28,          dir_hash_off,  dir_buckets * 4, dir_meta_off,  dir_meta,
                               file_hash_off, file_buckets * 4, file_meta_off, file_meta, data_off};
  for (int i = 0; i < 10; ++i) put32(out, size_t(i) * 4, header[i]);
  for (uint32_t i = 0; i < dir_buckets; ++i) put32(out, dir_hash_off + i * 4, kNone);
  for (uint32_t i = 0; i < file_buckets; ++i) put32(out, file_hash_off + i * 4, kNone);

  for (size_t i = 0; i < g_dirs.size(); ++i) {
    const Dir& d = g_dirs[i];
    const Dir& parent = g_dirs[d.parent];
    uint32_t sibling = kNone;
    if (i != 0) {
      auto it = std::find(parent.dirs.begin(), parent.dirs.end(), uint32_t(i));
      if (it + 1 != parent.dirs.end()) sibling = g_dirs[*(it + 1)].offset;
    }
    size_t at = dir_meta_off + d.offset;
    uint32_t bucket = name_hash(parent.offset, d.name) % dir_buckets;
    put32(out, at + 0x00, parent.offset);
    put32(out, at + 0x04, sibling);
    put32(out, at + 0x08, d.dirs.empty() ? kNone : g_dirs[d.dirs[0]].offset);
    put32(out, at + 0x0C, d.files.empty() ? kNone : g_files[d.files[0]].offset);
    uint32_t head = 0;
    for (int k = 0; k < 4; ++k) head |= uint32_t(out[dir_hash_off + bucket * 4 + k]) << (8 * k);
    put32(out, at + 0x10, head);
    put32(out, dir_hash_off + bucket * 4, d.offset);
    put32(out, at + 0x14, uint32_t(d.name.size() * 2));
    put_name(out, at + 0x18, d.name);
  }
  for (size_t i = 0; i < g_files.size(); ++i) {
    const File& f = g_files[i];
    const Dir& parent = g_dirs[f.parent];
    auto it = std::find(parent.files.begin(), parent.files.end(), uint32_t(i));
    uint32_t sibling = it + 1 != parent.files.end() ? g_files[*(it + 1)].offset : kNone;
    size_t at = file_meta_off + f.offset;
    uint32_t bucket = name_hash(parent.offset, f.name) % file_buckets;
    put32(out, at + 0x00, parent.offset);
    put32(out, at + 0x04, sibling);
    put32(out, at + 0x08, uint32_t(f.data_offset));
    put32(out, at + 0x0C, uint32_t(f.data_offset >> 32));
    put32(out, at + 0x10, uint32_t(f.data.size()));
    put32(out, at + 0x14, 0);
    uint32_t head = 0;
    for (int k = 0; k < 4; ++k) head |= uint32_t(out[file_hash_off + bucket * 4 + k]) << (8 * k);
    put32(out, at + 0x18, head);
    put32(out, file_hash_off + bucket * 4, f.offset);
    put32(out, at + 0x1C, uint32_t(f.name.size() * 2));
    put_name(out, at + 0x20, f.name);
    std::copy(f.data.begin(), f.data.end(), out.begin() + data_off + long(f.data_offset));
  }
  FILE* o = fopen(argv[2], "wb");
  if (!o || fwrite(out.data(), 1, out.size(), o) != out.size() || fclose(o) != 0) {
    fprintf(stderr, "qm_e2e_mkromfs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
