// mkdump: builds a test game dump from parts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/mkdump/mkdump.h"

namespace {

// Goes to stderr and leaves the exit code to main, which returns 2 after it for an unknown option
// or a missing --out.
void usage() {
  fprintf(stderr,
          "usage: mkdump --out FILE [options]\n"
          "  --code FILE          .code contents (default: --code-size bytes of test pattern)\n"
          "  --code-size N        size of the generated .code (default 65536)\n"
          "  --compress-code      store .code backward-LZ compressed\n"
          "  --romfs FILE         RomFS level 3 contents (default: --romfs-size bytes of pattern)\n"
          "  --romfs-size N       size of the generated RomFS data (default 8192)\n"
          "  --ncch               a bare NCCH instead of an NCSD image\n"
          "  --partition N        NCSD partition 0 offset in bytes (default 0x4000)\n"
          "  --program-id N       program id (default 00040000000A7200)\n"
          "  --product TEXT       product code (default CTR-P-AQME)\n"
          "  --text-addr N        code address (default 0x00100000)\n"
          "  --text-pages N, --text-bytes N   ExHeader text size (default: the code's)\n"
          "  --rodata-addr N, --rodata-pages N, --data-addr N, --data-pages N\n"
          "  --stack-size N, --bss-size N, --priority N, --remaster N\n"
          "  --encrypted          clear the not-encrypted flag and break the ExHeader hash\n"
          "  --z3ds FRAME_SIZE    write the Z3DS compressed form with frames of this size\n"
          "  --checksums          Z3DS seek table entries carry checksums\n");
}

// Replaces *out with the whole file, read in 64 KiB pieces. An empty file succeeds with empty
// contents; after a read error *out may hold the part read so far.
bool read_file(const char* path, mkdump::Bytes* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error, and only ferror tells them apart.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

}  // namespace

// Exits with 2 for a bad command line, 1 when reading, building or writing fails, and 0 on
// success. The loop only records options; files are read and patterns generated after it, so the
// order of options does not matter and a repeated one takes its last value. The --encrypted option
// changes just the flag and the hash, while the contents stay plain.
int main(int argc, char** argv) {
  mkdump::Recipe recipe;
  std::string out_path;
  const char* code_file = nullptr;
  const char* romfs_file = nullptr;
  size_t code_size = 65536, romfs_size = 8192, frame_size = 0;
  bool checksums = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the argument it returns, so the loop does not take that value for an option.
    // The pointer is into argv and stays valid for the rest of main.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "mkdump: %s needs a value\n", a.c_str());
        exit(2);
      }
      return argv[++i];
    };
    // Base 0 takes the base from the prefix: 0x4000 and 16384 are the same, and 010 is 8. The
    // program id is instead parsed as hexadecimal with or without a prefix.
    auto number = [&]() { return strtoull(value(), nullptr, 0); };
    if (a == "--out")
      out_path = value();
    else if (a == "--code")
      code_file = value();
    else if (a == "--code-size")
      code_size = number();
    else if (a == "--compress-code")
      recipe.compress_code = true;
    else if (a == "--romfs")
      romfs_file = value();
    else if (a == "--romfs-size")
      romfs_size = number();
    else if (a == "--ncch")
      recipe.ncsd = false;
    else if (a == "--partition")
      recipe.ncsd_partition_offset = uint32_t(number());
    else if (a == "--program-id")
      recipe.program_id = strtoull(value(), nullptr, 16);
    else if (a == "--product")
      recipe.product_code = value();
    else if (a == "--text-addr")
      recipe.text_addr = uint32_t(number());
    else if (a == "--text-pages")
      recipe.text_pages = uint32_t(number());
    else if (a == "--text-bytes")
      recipe.text_bytes = uint32_t(number());
    else if (a == "--rodata-addr")
      recipe.rodata_addr = uint32_t(number());
    else if (a == "--rodata-pages")
      recipe.rodata_pages = uint32_t(number());
    else if (a == "--data-addr")
      recipe.data_addr = uint32_t(number());
    else if (a == "--data-pages")
      recipe.data_pages = uint32_t(number());
    else if (a == "--stack-size")
      recipe.stack_size = uint32_t(number());
    else if (a == "--bss-size")
      recipe.bss_size = uint32_t(number());
    else if (a == "--priority")
      recipe.priority = uint8_t(number());
    else if (a == "--remaster")
      recipe.remaster = uint16_t(number());
    else if (a == "--encrypted")
      recipe.no_crypto_flag = false, recipe.exheader_hash_ok = false;
    else if (a == "--z3ds")
      frame_size = number();
    else if (a == "--checksums")
      checksums = true;
    else {
      usage();
      return 2;
    }
  }
  if (out_path.empty()) {
    usage();
    return 2;
  }
  // Reads only when a path was given; without one the condition is false and the pattern below
  // fills the code.
  if (code_file ? !read_file(code_file, &recipe.code) : false) {
    fprintf(stderr, "mkdump: cannot read %s\n", code_file);
    return 1;
  }
  // The code uses seed 1 and the RomFS data seed 2, so the two differ even at equal sizes.
  if (!code_file) recipe.code = mkdump::pattern(code_size, 1);
  if (romfs_file ? !read_file(romfs_file, &recipe.romfs_level3) : false) {
    fprintf(stderr, "mkdump: cannot read %s\n", romfs_file);
    return 1;
  }
  if (!romfs_file) recipe.romfs_level3 = mkdump::pattern(romfs_size, 2);

  mkdump::Bytes image;
  std::string why;
  if (!mkdump::build_dump(recipe, &image, nullptr, &why)) {
    fprintf(stderr, "mkdump: %s\n", why.c_str());
    return 1;
  }
  // A frame size of 0, also the default, leaves the image uncompressed.
  if (frame_size) image = mkdump::z3ds_wrap(image, frame_size, checksums);
  // A failed Z3DS wrap returns no bytes, so it is caught here and reported like a failed write,
  // without creating the file.
  if (image.empty() || !mkdump::write_file(out_path, image)) {
    fprintf(stderr, "mkdump: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
