// Packs a folder into the file-data level (level 3) of a 3DS RomFS: the
// header, the directory and file hash tables and metadata, and the file data.
//   qm_e2e_mkromfs <folder> <output>
#include <cstdio>
#include <string>

#include "tools/mkdump/mkdump.h"
#include "tools/mkdump/romfs_builder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: qm_e2e_mkromfs <folder> <output>\n");
    return 2;
  }
  mkdump::RomfsTree tree;
  std::string why;
  if (!tree.add_folder(argv[1], &why)) {
    fprintf(stderr, "qm_e2e_mkromfs: %s\n", why.c_str());
    return 1;
  }
  if (!mkdump::write_file(argv[2], tree.build())) {
    fprintf(stderr, "qm_e2e_mkromfs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
