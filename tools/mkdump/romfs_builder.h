// Builder of RomFS level-3 images for test dumps: a tree of folders and files
// laid out the way the runtime's own images are (directories numbered the
// root first, then each directory's children together, depth first; files
// grouped by directory in that order; data 16-aligned).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkdump {

using Bytes = std::vector<uint8_t>;

class RomfsTree {
 public:
  RomfsTree();
  // Paths are relative to the root, "/"-separated; missing parents are made.
  // Children keep the order in which they were first added.
  void add_dir(const std::string& path);
  void add_file(const std::string& path, Bytes data);
  // The whole folder, each directory's entries in name order; false with why.
  bool add_folder(const std::string& folder, std::string* why);

  size_t dir_count() const { return dirs_.size(); }  // the root included
  size_t file_count() const { return files_.size(); }

  // The level-3 image: header, hash tables, metadata and file data.
  Bytes build() const;

 private:
  struct Dir {
    std::string name;
    uint32_t parent = 0;
    std::vector<uint32_t> dirs, files;
  };
  struct File {
    std::string name;
    uint32_t parent = 0;
    Bytes data;
  };
  uint32_t dir_of(const std::string& path);  // made when missing
  std::vector<Dir> dirs_;
  std::vector<File> files_;
};

// Hash-table buckets for n entries.
uint32_t romfs_bucket_count(uint64_t n);

}  // namespace mkdump
