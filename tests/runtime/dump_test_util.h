// Helpers shared by the dump reader and boot tests.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "tools/mkdump/mkdump.h"

// A temporary folder removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qm-dump-XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) {
      nftw(
          path_.c_str(),
          [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes to a file of this folder and gives its path.
  std::string put(const std::string& name, const mkdump::Bytes& data) const {
    std::string p = file(name);
    mkdump::write_file(p, data);
    return p;
  }

 private:
  std::string path_;
};

inline mkdump::Bytes build_or_die(const mkdump::Spec& spec, mkdump::Layout* layout = nullptr) {
  mkdump::Bytes out;
  std::string why;
  if (!mkdump::build_dump(spec, &out, layout, &why)) abort();
  return out;
}
