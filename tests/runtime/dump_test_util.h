// Helpers shared by the dump reader and boot tests.
#pragma once

#include <stdlib.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tools/mkdump/mkdump.h"

// A temporary folder that can also take a file's bytes.
class TempDir : public qmtest::TempDir {
 public:
  TempDir() : qmtest::TempDir("dump") {}
  // Writes bytes to a file of this folder and gives its path.
  std::string put(const std::string& name, const mkdump::Bytes& data) const {
    std::string p = file(name);
    mkdump::write_file(p, data);
    return p;
  }
};

inline mkdump::Bytes build_or_die(const mkdump::Recipe& recipe, mkdump::Layout* layout = nullptr) {
  mkdump::Bytes out;
  std::string why;
  if (!mkdump::build_dump(recipe, &out, layout, &why)) abort();
  return out;
}
